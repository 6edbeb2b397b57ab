// gpu_resources.cc - buffers, textures and their uploads, samplers, shader modules and the
// capability word. Each creation runs inside a validation error scope; objects live in the
// bridge's table until gpu_release, within the bridge's 512 MiB budget.
#include <cstdlib>
#include <cstring>

#include "gpu_internal.h"

namespace gpu {

namespace {

// Every buffer can be copied to and from, which the writes through the queue and the read-back
// copy below rely on; the low five bits add vertex, index, uniform, storage and indirect use, and
// higher bits are ignored. For example, bits 12 give a uniform and storage buffer.
WGPUBufferUsage buffer_usage(uint32_t bits) {
    WGPUBufferUsage u = WGPUBufferUsage_CopySrc | WGPUBufferUsage_CopyDst;
    if (bits & 1)
        u |= WGPUBufferUsage_Vertex;
    if (bits & 2)
        u |= WGPUBufferUsage_Index;
    if (bits & 4)
        u |= WGPUBufferUsage_Uniform;
    if (bits & 8)
        u |= WGPUBufferUsage_Storage;
    if (bits & 16)
        u |= WGPUBufferUsage_Indirect;
    return u;
}

WGPUTextureUsage texture_usage(int32_t code, uint32_t flags) {
    if (code == 6) // depth: drawn into, maybe sampled, never copied
        return WGPUTextureUsage_RenderAttachment |
               ((flags & 1) ? WGPUTextureUsage_TextureBinding : 0);
    // Every other format can be copied either way; flag 1 adds sampling, flag 2 drawing into it,
    // flag 4 storage use, so flags 3 make a sampled render target.
    WGPUTextureUsage u = WGPUTextureUsage_CopySrc | WGPUTextureUsage_CopyDst;
    if (flags & 1)
        u |= WGPUTextureUsage_TextureBinding;
    if (flags & 2)
        u |= WGPUTextureUsage_RenderAttachment;
    if (flags & 4)
        u |= WGPUTextureUsage_StorageBinding;
    return u;
}

// Lock, lazy start; false when the bridge does not run.
bool running() { return gpu_start(); }

} // namespace

const char *host_gpu_buffer(void *, const Val *a, Val *r) {
    // The size is read as unsigned, so a negative argument becomes a size above 2 GiB and is
    // refused by the kMaxBuffer test rather than wrapping.
    uint64_t size = u32(a[0]);
    r->i32 = 0;
    std::lock_guard<std::mutex> hold(g_lock);
    if (!running())
        return nullptr;
    if (size < 1 || size > kMaxBuffer || g_total_bytes + size > kBudget) {
        set_error_text("buffer too big");
        return nullptr;
    }
    WGPUBufferDescriptor d{};
    d.usage = buffer_usage(u32(a[1]));
    d.size = size;
    scope_push();
    WGPUBuffer b = w.DeviceCreateBuffer(g_device, &d);
    // A descriptor the library refuses is caught by the scope; whatever buffer came back is
    // released, so a failure leaves no object and the result stays 0.
    if (!scope_pop("buffer") || !b) {
        if (b)
            w.BufferRelease(b);
        return nullptr;
    }
    int32_t h = new_handle(K_BUFFER, b, size);
    // When the table has no free handle, the new buffer is released and 0 is returned.
    if (!h)
        w.BufferRelease(b);
    r->i32 = h;
    return nullptr;
}

const char *host_gpu_buffer_write(void *, const Val *a, Val *) {
    int32_t offset = a[1].i32, length = a[3].i32;
    if (length <= 0 || offset < 0)
        return nullptr;
    // Module memory is checked before the lock is taken, so a trap never leaves the lock held;
    // zero or negative lengths and offsets were already returned quietly.
    const uint8_t *data = module_range(u32(a[2]), uint32_t(length));
    if (!data)
        return trap("gpu_buffer_write: data out of bounds");
    std::lock_guard<std::mutex> hold(g_lock);
    if (!running())
        return nullptr;
    gpu_object *b = object_of(a[0].i32, K_BUFFER);
    if (!b) {
        set_error_text("gpu_buffer_write: not a buffer");
        return nullptr;
    }
    // The range against the buffer's size is the library's to check (an uncaptured error).
    w.QueueWriteBuffer(g_queue, static_cast<WGPUBuffer>(b->object), uint64_t(offset), data,
                       size_t(length));
    return nullptr;
}

const char *host_gpu_buffer_read(void *, const Val *a, Val *r) {
    int32_t offset = a[1].i32, length = a[3].i32;
    r->i32 = 0;
    if (length <= 0 || offset < 0)
        return nullptr;
    uint8_t *dst = module_range(u32(a[2]), uint32_t(length));
    if (!dst)
        return trap("gpu_buffer_read: buffer out of bounds");
    std::lock_guard<std::mutex> hold(g_lock);
    if (!running())
        return nullptr;
    gpu_object *b = object_of(a[0].i32, K_BUFFER);
    if (!b) {
        set_error_text("gpu_buffer_read: not a buffer");
        return nullptr;
    }
    // The temporary buffer is rounded up to a multiple of 4 (length 5 gives 8), and the copy uses
    // that rounded size, so the source must also hold those extra bytes; only length bytes reach
    // module memory.
    uint64_t size = (uint64_t(uint32_t(length)) + 3) & ~uint64_t(3);
    WGPUBufferDescriptor d{};
    d.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
    d.size = size;
    scope_push();
    WGPUBuffer tmp = w.DeviceCreateBuffer(g_device, &d);
    if (!scope_pop("read buffer") || !tmp) {
        if (tmp)
            w.BufferRelease(tmp);
        return nullptr;
    }
    // A copy the library refuses (a range past the buffer's end, an offset that is not a
    // multiple of 4) is a failed read, not a read of whatever the temporary buffer held.
    scope_push();
    // A private encoder is used and submitted at once so that the wait below can map its result.
    WGPUCommandEncoder enc = w.DeviceCreateCommandEncoder(g_device, nullptr);
    w.CommandEncoderCopyBufferToBuffer(enc, static_cast<WGPUBuffer>(b->object), uint64_t(offset),
                                       tmp, 0, size);
    WGPUCommandBuffer cb = w.CommandEncoderFinish(enc, nullptr);
    w.QueueSubmit(g_queue, 1, &cb);
    w.CommandBufferRelease(cb);
    w.CommandEncoderRelease(enc);
    if (!scope_pop("read buffer")) {
        w.BufferRelease(tmp);
        return nullptr;
    }
    wait_flags *f = flags_new();
    w.BufferMapAsync(tmp, WGPUMapMode_Read, 0, size_t(size),
                     {nullptr, WGPUCallbackMode_AllowProcessEvents, on_map, f, nullptr});
    // The result stays 0 when the mapping fails or its range cannot be had; the temporary buffer
    // is released on every path.
    if (wait_and_drop(f)) {
        if (const void *p = w.BufferGetConstMappedRange(tmp, 0, size_t(size))) {
            memcpy(dst, p, size_t(length));
            r->i32 = length;
        }
        w.BufferUnmap(tmp);
    }
    w.BufferRelease(tmp);
    return nullptr;
}

int32_t make_texture(int32_t width, int32_t height, int32_t code, WGPUTextureUsage usage,
                     int32_t levels) {
    // The byte estimate stays 0 for a code outside 0 to 6 or a side outside 1 to 8192, and that 0
    // is the refusal below. A mip chain adds a third, its approximate total: a 256 x 256 texture
    // of a 4-byte format counts 262144 bytes, 349525 with mips.
    uint64_t bytes = 0;
    if (code >= 0 && code <= 6 && width >= 1 && width <= 8192 && height >= 1 && height <= 8192) {
        bytes = uint64_t(width) * uint64_t(height) * format_bytes(code);
        if (levels >= 2)
            bytes += bytes / 3;
    }
    if (!bytes || g_total_bytes + bytes > kBudget) {
        set_error_text("texture too big, or not a format QUARN knows");
        return 0;
    }
    // Levels below 1 count as one level, after the estimate has already treated them as no chain.
    if (levels < 1)
        levels = 1;
    WGPUTextureDescriptor d{};
    d.usage = usage;
    d.dimension = WGPUTextureDimension_2D;
    d.size = {uint32_t(width), uint32_t(height), 1};
    d.format = format_of(code);
    d.mipLevelCount = uint32_t(levels);
    d.sampleCount = 1;
    scope_push();
    WGPUTexture t = w.DeviceCreateTexture(g_device, &d);
    // The view is made in the same scope as the texture, so the failure of either one is caught as
    // one refused creation.
    WGPUTextureView v = t ? w.TextureCreateView(t, nullptr) : nullptr;
    bool ok = scope_pop("texture") && t && v;
    int32_t h = ok ? new_handle(K_TEXTURE, t, bytes) : 0;
    if (!h) {
        if (v)
            w.TextureViewRelease(v);
        if (t)
            w.TextureRelease(t);
        return 0;
    }
    // The table entry carries the size, format and level count that texture_write and gpu_present
    // check against.
    gpu_object &e = g_objects[h];
    e.view = v;
    e.width = width;
    e.height = height;
    e.format = code;
    e.levels = levels;
    return h;
}

const char *host_gpu_texture(void *, const Val *a, Val *r) {
    r->i32 = 0;
    std::lock_guard<std::mutex> hold(g_lock);
    if (!running())
        return nullptr;
    int32_t code = a[2].i32;
    r->i32 = make_texture(a[0].i32, a[1].i32, code, texture_usage(code, u32(a[3])), 1);
    return nullptr;
}

const char *host_gpu_texture_mips(void *, const Val *a, Val *r) {
    int32_t width = a[0].i32, height = a[1].i32, code = a[2].i32, levels = a[4].i32;
    uint32_t flags = u32(a[3]);
    r->i32 = 0;
    std::lock_guard<std::mutex> hold(g_lock);
    if (!running())
        return nullptr;
    // Depth code 6 and non-positive sides are refused here; sides above 8192 are left for
    // make_texture to refuse.
    if (code == 6 || width <= 0 || height <= 0) {
        set_error_text("gpu_texture_mips: not for a depth buffer");
        return nullptr;
    }
    // Counts the levels of a full chain down to 1 x 1 from the longer side: 1000 gives 1000, 500,
    // 250, 125, 62, 31, 15, 7, 3, 1, so full is 10.
    int32_t full = 1;
    for (uint32_t side = uint32_t(width > height ? width : height); side > 1; side >>= 1)
        full++;
    // A level count of 0, a negative one or one past the full chain asks for the full chain.
    if (levels < 1 || levels > full)
        levels = full;
    // The storage flag forces a single level, overriding the count just chosen.
    if (flags & 4)
        levels = 1;
    WGPUTextureUsage usage = texture_usage(code, flags);
    // For these four codes a texture with mips gets sampling and drawing into it whatever flags
    // were passed.
    if (levels >= 2 && (code == 0 || code == 1 || code == 2 || code == 4))
        usage |= WGPUTextureUsage_TextureBinding | WGPUTextureUsage_RenderAttachment;
    r->i32 = make_texture(width, height, code, usage, levels);
    return nullptr;
}

namespace {

// The upload behind both write imports: the lock and the start come before the checks, so the
// pixel range is tested last and the lock is released before a trap.
const char *texture_write(int32_t handle, int32_t level, int32_t x, int32_t y, int32_t width,
                          int32_t height, uint32_t pixels, int32_t pitch) {
    // A unique lock, so the lock can be dropped before the trap below.
    std::unique_lock<std::mutex> hold(g_lock);
    if (!running())
        return nullptr;
    gpu_object *t = object_of(handle, K_TEXTURE);
    if (!t || level < 0 || level >= t->levels) {
        set_error_text("gpu_texture_write: not a texture, or no such level");
        return nullptr;
    }
    // A level's size halves per level and stays at least 1: width 100 at level 3 is 12.
    int64_t lw = t->width >> level, lh = t->height >> level;
    if (lw < 1)
        lw = 1;
    if (lh < 1)
        lh = 1;
    // The sums are taken in 64 bits so that x plus width cannot wrap past the test.
    if (x < 0 || y < 0 || width <= 0 || height <= 0 || int64_t(x) + width > lw ||
        int64_t(y) + height > lh) {
        set_error_text("gpu_texture_write: outside the texture");
        return nullptr;
    }
    // A pitch of 0 or less means tightly packed rows: 10 pixels of a 4-byte format make a 40-byte
    // row.
    uint64_t row = pitch > 0 ? uint64_t(pitch) : uint64_t(width) * format_bytes(t->format);
    uint64_t size = row * uint64_t(height);
    const uint8_t *p = module_range(pixels, size);
    if (!p) {
        hold.unlock();
        return trap("gpu_texture_write: pixels out of bounds");
    }
    WGPUTexelCopyTextureInfo dst{static_cast<WGPUTexture>(t->object),
                                 uint32_t(level),
                                 {uint32_t(x), uint32_t(y), 0},
                                 WGPUTextureAspect_All};
    // The rows start at offset 0 of the pixels, and the image is exactly height rows.
    WGPUTexelCopyBufferLayout layout{0, uint32_t(row), uint32_t(height)};
    WGPUExtent3D extent{uint32_t(width), uint32_t(height), 1};
    w.QueueWriteTexture(g_queue, &dst, p, size_t(size), &layout, &extent);
    return nullptr;
}

} // namespace

const char *host_gpu_texture_write(void *, const Val *a, Val *) {
    // Writes to level 0; the mip variant below takes the level as its second argument and shifts
    // the rest by one.
    return texture_write(a[0].i32, 0, a[1].i32, a[2].i32, a[3].i32, a[4].i32, u32(a[5]), a[6].i32);
}

const char *host_gpu_texture_write_mip(void *, const Val *a, Val *) {
    return texture_write(a[0].i32, a[1].i32, a[2].i32, a[3].i32, a[4].i32, a[5].i32, u32(a[6]),
                         a[7].i32);
}

// Wrap 1 repeats, 2 mirrors, anything else clamps to the edge; filter 1 and mip filter 1 are
// linear, anything else nearest.
int32_t make_sampler(int32_t filter, int32_t wrap, int32_t mip_filter, int32_t anisotropy,
                     float lod_max) {
    WGPUAddressMode mode = wrap == 1   ? WGPUAddressMode_Repeat
                           : wrap == 2 ? WGPUAddressMode_MirrorRepeat
                                       : WGPUAddressMode_ClampToEdge;
    WGPUSamplerDescriptor d{};
    d.addressModeU = d.addressModeV = d.addressModeW = mode;
    d.magFilter = d.minFilter = filter == 1 ? WGPUFilterMode_Linear : WGPUFilterMode_Nearest;
    d.mipmapFilter = mip_filter == 1 ? WGPUMipmapFilterMode_Linear : WGPUMipmapFilterMode_Nearest;
    d.lodMinClamp = 0.0f;
    d.lodMaxClamp = lod_max;
    d.maxAnisotropy = 1;
    // Anisotropy is used only when both filters are linear, capped at 16; otherwise it stays 1.
    if (filter == 1 && mip_filter == 1 && anisotropy > 0)
        d.maxAnisotropy = uint16_t(anisotropy < 16 ? anisotropy : 16);
    scope_push();
    WGPUSampler s = w.DeviceCreateSampler(g_device, &d);
    int32_t h = scope_pop("sampler") && s ? new_handle(K_SAMPLER, s, 0) : 0;
    if (!h && s)
        w.SamplerRelease(s);
    return h;
}

const char *host_gpu_sampler(void *, const Val *a, Val *r) {
    r->i32 = 0;
    std::lock_guard<std::mutex> hold(g_lock);
    if (running())
        r->i32 = make_sampler(a[0].i32, a[1].i32, 0, 1, 1.0f);
    return nullptr;
}

const char *host_gpu_sampler_ex(void *, const Val *a, Val *r) {
    r->i32 = 0;
    std::lock_guard<std::mutex> hold(g_lock);
    if (running())
        r->i32 = make_sampler(a[0].i32, a[1].i32, a[2].i32, a[3].i32, 32.0f);
    return nullptr;
}

const char *host_gpu_shader(void *, const Val *a, Val *r) {
    int32_t length = a[1].i32;
    r->i32 = 0;
    // Sources of 0 bytes or over 1 MiB return 0 without an error text.
    if (length < 1 || length > (1 << 20))
        return nullptr;
    const uint8_t *src = module_range(u32(a[0]), uint32_t(length));
    if (!src)
        return trap("gpu_shader: source out of bounds");
    std::lock_guard<std::mutex> hold(g_lock);
    if (!running())
        return nullptr;
    // A copy of our own, ended with a NUL: the text is cut at its first NUL, and another module
    // thread cannot change it while the library reads it.
    char *copy = static_cast<char *>(malloc(size_t(length) + 1));
    if (!copy)
        return nullptr;
    memcpy(copy, src, size_t(length));
    copy[length] = 0;
    WGPUShaderSourceWGSL wgsl{};
    wgsl.chain.sType = WGPUSType_ShaderSourceWGSL;
    // strlen, not length, gives the text's size, which cuts it at the first NUL.
    wgsl.code = {copy, strlen(copy)};
    WGPUShaderModuleDescriptor d{};
    d.nextInChain = &wgsl.chain;
    scope_push();
    WGPUShaderModule m = w.DeviceCreateShaderModule(g_device, &d);
    // The copy is freed only after the library has made the module from it.
    int32_t h = scope_pop("shader") && m ? new_handle(K_SHADER, m, 0) : 0;
    if (!h && m)
        w.ShaderModuleRelease(m);
    free(copy);
    r->i32 = h;
    return nullptr;
}

const char *host_gpu_features(void *, const Val *, Val *r) {
    r->i32 = 0;
    std::lock_guard<std::mutex> hold(g_lock);
    if (!running())
        return nullptr;
    // The base word, with a bit added for each optional device capability; the result is 0 when
    // the bridge does not run.
    int32_t f = 0x16F;
    if (g_has_first_instance)
        f |= 0x10;
    if (g_has_timestamps)
        f |= 0x80;
    if (g_has_f16)
        f |= 0x200;
    r->i32 = f;
    return nullptr;
}

} // namespace gpu
