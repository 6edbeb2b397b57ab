// gpu_passes.cc - how a module records GPU work: render and compute passes on the shared
// command encoder, the state and draw imports that go into the bundle being recorded or the open
// pass, dispatches, explicit submission, render bundles, and timestamps of chosen passes.
//
// At most one pass is open at a time; a bundle records independently of the passes, and while
// it records, the imports that a bundle takes send their work to it even when a render pass is
// open. Misuse sets the last-error text and records nothing; what the library itself refuses
// (incompatible formats, ranges past a buffer's end) comes back as an uncaptured error.
#include <cstring>

#include "gpu_internal.h"

namespace gpu {

// Set by submit_shared_encoder to the index that QueueSubmitForIndex returns, so it names the
// latest submission made through the shared encoder.
uint64_t g_last_submission;
// The slot that host_gpu_time_pass arms, or -1 for none; take_time_slot clears it whenever any
// pass begins, so arming a slot times only the next pass of either kind.
int32_t g_time_next = -1;
// Bit i of each mask stands for slot i, which is why slots stop at 31.
uint32_t g_times_used, g_times_valid;
float g_times_ms[32];

namespace {

// Builds the value from bytes in little-endian order whatever the host's byte order or the
// pointer's alignment: bytes 01 02 00 00 give 0x0201 = 513.
uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The pass flags' bits: clear the colour targets, clear the depth target.
constexpr uint32_t kClearColour = 1, kClearDepth = 2;

// The armed timestamp slot is consumed by every pass that begins; it times this pass when it
// is 0 to 31 and the device has timestamps.
bool take_time_slot(WGPUPassTimestampWrites *writes) {
    // The slot is read and cleared before it is checked, so an out-of-range slot, or one armed on
    // a device without timestamps, is still used up by this pass.
    int32_t slot = g_time_next;
    g_time_next = -1;
    if (slot < 0 || slot > 31 || !g_has_timestamps || !g_queries)
        return false;
    *writes = WGPUPassTimestampWrites{};
    writes->querySet = g_queries;
    // Each slot takes two queries, begin and end: slot 3 writes indices 6 and 7, slot 31 writes 62
    // and 63.
    writes->beginningOfPassWriteIndex = uint32_t(slot) * 2;
    writes->endOfPassWriteIndex = uint32_t(slot) * 2 + 1;
    g_times_used |= 1u << slot;
    return true;
}

// The clear colour is packed as 0xAARRGGBB: 0xFF336699 gives red 51/255 = 0.2, green 102/255 =
// 0.4, blue 153/255 = 0.6 and alpha 1.0.
WGPUColor clear_colour(uint32_t argb) {
    return {double((argb >> 16) & 0xFF) / 255.0, double((argb >> 8) & 0xFF) / 255.0,
            double(argb & 0xFF) / 255.0, double(argb >> 24) / 255.0};
}

// Where a texture is drawn into: its own view when it has one level; with more, a view of
// level 0 alone, made the first time and kept in its entry.
WGPUTextureView target_view(gpu_object *t) {
    // With one level the whole-texture view already covers level 0 alone.
    if (t->levels < 2)
        return t->view;
    // Made on first use and cached in second_view, so later passes into the same texture reuse it.
    if (!t->second_view) {
        WGPUTextureViewDescriptor d{};
        d.format = format_of(t->format);
        d.dimension = WGPUTextureViewDimension_2D;
        d.baseMipLevel = 0;
        d.mipLevelCount = 1;
        d.baseArrayLayer = 0;
        d.arrayLayerCount = 1;
        d.aspect = WGPUTextureAspect_All;
        t->second_view = w.TextureCreateView(static_cast<WGPUTexture>(t->object), &d);
    }
    return t->second_view;
}

void begin_render_pass(gpu_object *const *targets, uint32_t count, gpu_object *depth,
                       uint32_t clear, uint32_t flags) {
    // With no encoder no pass begins and g_render_pass is left as end_passes left it.
    WGPUCommandEncoder enc = shared_encoder();
    if (!enc)
        return;
    // Eight at most: host_gpu_pass passes one target and host_gpu_pass_targets traps above eight.
    WGPURenderPassColorAttachment colors[8];
    for (uint32_t i = 0; i < count; i++) {
        WGPURenderPassColorAttachment &c = colors[i];
        c = WGPURenderPassColorAttachment{};
        c.view = target_view(targets[i]);
        c.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
        // One flag and one clear colour apply to every colour target of the pass.
        c.loadOp = (flags & kClearColour) ? WGPULoadOp_Clear : WGPULoadOp_Load;
        c.storeOp = WGPUStoreOp_Store;
        c.clearValue = clear_colour(clear);
    }
    WGPURenderPassDepthStencilAttachment ds{};
    if (depth) {
        ds.view = depth->view;
        ds.depthLoadOp = (flags & kClearDepth) ? WGPULoadOp_Clear : WGPULoadOp_Load;
        ds.depthStoreOp = WGPUStoreOp_Store;
        // The depth target clears to 1.0 and is always stored, so a later pass may load it.
        ds.depthClearValue = 1.0f;
    }
    // Filled only when take_time_slot returns true; the descriptor points at it only then.
    WGPUPassTimestampWrites times;
    WGPURenderPassDescriptor d{};
    d.colorAttachmentCount = count;
    // A count of 0 is a depth-only pass; host_gpu_pass_targets refuses one with no depth either.
    d.colorAttachments = count ? colors : nullptr;
    d.depthStencilAttachment = depth ? &ds : nullptr;
    d.timestampWrites = take_time_slot(&times) ? &times : nullptr;
    // Left null when the library gives no pass, so the draw imports then find no pass to record
    // into.
    g_render_pass = w.CommandEncoderBeginRenderPass(enc, &d);
}

} // namespace

const char *host_gpu_pass(void *, const Val *a, Val *) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!gpu_start())
        return nullptr;
    // Any open pass is closed before the new one begins, even when the new one is then refused,
    // keeping at most one pass open.
    end_passes();
    gpu_object *target = object_of(a[0].i32, K_TEXTURE);
    if (!target) {
        set_error_text("gpu_pass: not a texture to draw into");
        return nullptr;
    }
    // A depth handle that is 0 or not a texture gives nullptr from object_of and the pass simply
    // has no depth target, rather than an error.
    begin_render_pass(&target, 1, object_of(a[1].i32, K_TEXTURE), u32(a[2]), u32(a[3]));
    return nullptr;
}

const char *host_gpu_pass_targets(void *, const Val *a, Val *) {
    // The list is read from module memory before the GPU lock is taken; a bad range traps the
    // module, while a bad handle later only sets the error text.
    uint32_t count = u32(a[1]);
    if (count > 8)
        return trap("gpu_pass_targets: 0 to 8 targets");
    int32_t handles[8];
    if (count > 0) {
        // count * 4ull is computed in 64 bits; with count at most 8 the range is at most 32 bytes.
        const uint8_t *list = module_range(u32(a[0]), count * 4ull);
        if (!list)
            return trap("gpu_pass_targets: targets out of bounds");
        for (uint32_t i = 0; i < count; i++)
            handles[i] = int32_t(le32(list + 4 * i));
    }
    std::lock_guard<std::mutex> hold(g_lock);
    if (!gpu_start())
        return nullptr;
    end_passes();
    gpu_object *targets[8];
    // One handle that is not a texture refuses the whole pass.
    for (uint32_t i = 0; i < count; i++) {
        targets[i] = object_of(handles[i], K_TEXTURE);
        if (!targets[i]) {
            set_error_text("gpu_pass_targets: not a texture to draw into");
            return nullptr;
        }
    }
    gpu_object *depth = object_of(a[2].i32, K_TEXTURE);
    if (count == 0 && !depth) {
        set_error_text("gpu_pass_targets: no targets and no depth");
        return nullptr;
    }
    begin_render_pass(targets, count, depth, u32(a[3]), u32(a[4]));
    return nullptr;
}

const char *host_gpu_compute_pass(void *, const Val *, Val *) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!gpu_start())
        return nullptr;
    end_passes();
    // The compute pass goes onto the same shared encoder as render passes, after end_passes has
    // closed whichever was open.
    WGPUCommandEncoder enc = shared_encoder();
    if (!enc)
        return nullptr;
    WGPUPassTimestampWrites times;
    WGPUComputePassDescriptor d{};
    d.timestampWrites = take_time_slot(&times) ? &times : nullptr;
    g_compute_pass = w.CommandEncoderBeginComputePass(enc, &d);
    return nullptr;
}

const char *host_gpu_pipeline(void *, const Val *a, Val *) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!gpu_start())
        return nullptr;
    // The same handle is looked up as both kinds; an entry has one kind, so at most one of these
    // is non-null.
    gpu_object *render = object_of(a[0].i32, K_RENDER_PIPELINE);
    gpu_object *compute = object_of(a[0].i32, K_COMPUTE_PIPELINE);
    // A recording bundle takes precedence over an open render pass; a compute pipeline goes to a
    // compute pass only.
    if (g_bundle && render)
        w.RenderBundleEncoderSetPipeline(g_bundle, static_cast<WGPURenderPipeline>(render->object));
    else if (g_render_pass && render)
        w.RenderPassEncoderSetPipeline(g_render_pass,
                                       static_cast<WGPURenderPipeline>(render->object));
    else if (g_compute_pass && compute)
        w.ComputePassEncoderSetPipeline(g_compute_pass,
                                        static_cast<WGPUComputePipeline>(compute->object));
    else
        set_error_text("gpu_pipeline: no pass, or the wrong kind of pipeline");
    return nullptr;
}

const char *host_gpu_bind(void *, const Val *a, Val *) {
    uint32_t group = u32(a[0]);
    std::lock_guard<std::mutex> hold(g_lock);
    if (!gpu_start())
        return nullptr;
    gpu_object *g = object_of(a[1].i32, K_BIND_GROUP);
    // Groups 0 to 3 are accepted.
    if (!g || group >= 4) {
        set_error_text("gpu_bind: not a bind group");
        return nullptr;
    }
    WGPUBindGroup bg = static_cast<WGPUBindGroup>(g->object);
    // With neither a bundle nor a pass open, nothing is recorded and no error text is set.
    if (g_bundle)
        w.RenderBundleEncoderSetBindGroup(g_bundle, group, bg, 0, nullptr);
    else if (g_render_pass)
        w.RenderPassEncoderSetBindGroup(g_render_pass, group, bg, 0, nullptr);
    else if (g_compute_pass)
        w.ComputePassEncoderSetBindGroup(g_compute_pass, group, bg, 0, nullptr);
    return nullptr;
}

namespace {

// The bound range of a vertex or index buffer: from the offset to the buffer's end. An offset
// past the end binds nothing (the library refuses it) instead of a size wrapped round to almost
// 2^64.
uint64_t rest_of(const gpu_object *b, int32_t offset) {
    // A 256-byte buffer at offset 64 binds 192 bytes; at offset 300 it binds 0.
    return b->bytes > uint64_t(offset) ? b->bytes - uint64_t(offset) : 0;
}

} // namespace

const char *host_gpu_vertices(void *, const Val *a, Val *) {
    uint32_t slot = u32(a[0]);
    int32_t offset = a[2].i32;
    std::lock_guard<std::mutex> hold(g_lock);
    if (!gpu_start())
        return nullptr;
    gpu_object *b = object_of(a[1].i32, K_BUFFER);
    // Vertex slots 0 to 3 are accepted; a negative offset is refused here because it would become
    // a huge unsigned offset.
    if (!b || offset < 0 || slot >= 4 || (!g_bundle && !g_render_pass)) {
        set_error_text("gpu_vertices: no pass, or not a buffer");
        return nullptr;
    }
    WGPUBuffer buf = static_cast<WGPUBuffer>(b->object);
    if (g_bundle)
        w.RenderBundleEncoderSetVertexBuffer(g_bundle, slot, buf, uint64_t(offset),
                                             rest_of(b, offset));
    else
        w.RenderPassEncoderSetVertexBuffer(g_render_pass, slot, buf, uint64_t(offset),
                                           rest_of(b, offset));
    return nullptr;
}

const char *host_gpu_indices(void *, const Val *a, Val *) {
    int32_t offset = a[2].i32;
    // Format code 1 selects 32-bit indices; any other value, including garbage, selects 16-bit.
    WGPUIndexFormat format = a[1].i32 == 1 ? WGPUIndexFormat_Uint32 : WGPUIndexFormat_Uint16;
    std::lock_guard<std::mutex> hold(g_lock);
    if (!gpu_start())
        return nullptr;
    gpu_object *b = object_of(a[0].i32, K_BUFFER);
    if (!b || offset < 0 || (!g_bundle && !g_render_pass)) {
        set_error_text("gpu_indices: no pass, or not a buffer");
        return nullptr;
    }
    WGPUBuffer buf = static_cast<WGPUBuffer>(b->object);
    if (g_bundle)
        w.RenderBundleEncoderSetIndexBuffer(g_bundle, buf, format, uint64_t(offset),
                                            rest_of(b, offset));
    else
        w.RenderPassEncoderSetIndexBuffer(g_render_pass, buf, format, uint64_t(offset),
                                          rest_of(b, offset));
    return nullptr;
}

const char *host_gpu_draw(void *, const Val *a, Val *) {
    // Like host_gpu_draw_indexed, this records nothing and sets no error when neither a bundle nor
    // a render pass is open.
    uint32_t vertices = u32(a[0]), instances = u32(a[1]), first = u32(a[2]), first_i = u32(a[3]);
    std::lock_guard<std::mutex> hold(g_lock);
    if (!gpu_start())
        return nullptr;
    if (g_bundle)
        w.RenderBundleEncoderDraw(g_bundle, vertices, instances, first, first_i);
    else if (g_render_pass)
        w.RenderPassEncoderDraw(g_render_pass, vertices, instances, first, first_i);
    return nullptr;
}

const char *host_gpu_draw_indexed(void *, const Val *a, Val *) {
    // The base vertex, a[3], is signed and comes before the first instance, a[4].
    uint32_t indices = u32(a[0]), instances = u32(a[1]), first = u32(a[2]), first_i = u32(a[4]);
    int32_t base = a[3].i32;
    std::lock_guard<std::mutex> hold(g_lock);
    if (!gpu_start())
        return nullptr;
    if (g_bundle)
        w.RenderBundleEncoderDrawIndexed(g_bundle, indices, instances, first, base, first_i);
    else if (g_render_pass)
        w.RenderPassEncoderDrawIndexed(g_render_pass, indices, instances, first, base, first_i);
    return nullptr;
}

const char *host_gpu_draw_indirect(void *, const Val *a, Val *) {
    int32_t offset = a[1].i32, count = a[2].i32;
    bool indexed = a[3].i32 != 0;
    // 16 bytes are four u32 fields (vertex count, instance count, first vertex, first instance);
    // the indexed record adds a fifth, so 20.
    uint64_t record = indexed ? 20 : 16; // WebGPU's indirect draw records
    std::lock_guard<std::mutex> hold(g_lock);
    if (!gpu_start())
        return nullptr;
    gpu_object *b = object_of(a[0].i32, K_BUFFER);
    // The whole run must fit in 64-bit arithmetic, which cannot overflow from int32 inputs: three
    // indexed draws at offset 40 need 40 + 3 * 20 = 100 bytes. The offset must also be a multiple
    // of 4.
    if (!b || (!g_bundle && !g_render_pass) || offset < 0 || offset % 4 != 0 || count <= 0 ||
        uint64_t(offset) + uint64_t(count) * record > b->bytes) {
        set_error_text("gpu_draw_indirect: no pass, not a buffer, or the draws don't fit in it");
        return nullptr;
    }
    WGPUBuffer buf = static_cast<WGPUBuffer>(b->object);
    if (g_bundle) {
        // Bundles have no multi-draw: one draw per record.
        for (int32_t i = 0; i < count; i++) {
            // Record i starts i whole records past the offset: the third indexed record at offset
            // 40 is at 80.
            uint64_t at = uint64_t(offset) + uint64_t(i) * record;
            if (indexed)
                w.RenderBundleEncoderDrawIndexedIndirect(g_bundle, buf, at);
            else
                w.RenderBundleEncoderDrawIndirect(g_bundle, buf, at);
        }
    } else if (count == 1) {
        // A single draw uses the plain indirect call; only counts above one use the library's
        // multi-draw.
        if (indexed)
            w.RenderPassEncoderDrawIndexedIndirect(g_render_pass, buf, uint64_t(offset));
        else
            w.RenderPassEncoderDrawIndirect(g_render_pass, buf, uint64_t(offset));
    } else if (indexed) {
        w.RenderPassEncoderMultiDrawIndexedIndirect(g_render_pass, buf, uint64_t(offset),
                                                    uint32_t(count));
    } else {
        w.RenderPassEncoderMultiDrawIndirect(g_render_pass, buf, uint64_t(offset), uint32_t(count));
    }
    return nullptr;
}

const char *host_gpu_dispatch(void *, const Val *a, Val *) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!gpu_start())
        return nullptr;
    // Dispatches go only to a compute pass; bundles and render passes never take them.
    if (!g_compute_pass) {
        set_error_text("gpu_dispatch: not in a compute pass");
        return nullptr;
    }
    w.ComputePassEncoderDispatchWorkgroups(g_compute_pass, u32(a[0]), u32(a[1]), u32(a[2]));
    return nullptr;
}

const char *host_gpu_viewport(void *, const Val *a, Val *) {
    int32_t x = a[0].i32, y = a[1].i32, width = a[2].i32, height = a[3].i32;
    std::lock_guard<std::mutex> hold(g_lock);
    if (!gpu_start())
        return nullptr;
    // Only an open render pass takes a viewport, never a bundle; width and height must be positive
    // and the depth range is fixed at 0 to 1.
    if (!g_render_pass || width <= 0 || height <= 0) {
        set_error_text("gpu_viewport: not in a render pass, or an empty rectangle");
        return nullptr;
    }
    w.RenderPassEncoderSetViewport(g_render_pass, float(x), float(y), float(width), float(height),
                                   0.0f, 1.0f);
    return nullptr;
}

const char *host_gpu_scissor(void *, const Val *a, Val *) {
    int32_t x = a[0].i32, y = a[1].i32, width = a[2].i32, height = a[3].i32;
    std::lock_guard<std::mutex> hold(g_lock);
    if (!gpu_start())
        return nullptr;
    // Zero width or height is allowed; negatives are refused, since the casts below would turn
    // them into values near 2^32.
    if (!g_render_pass || x < 0 || y < 0 || width < 0 || height < 0) {
        set_error_text("gpu_scissor: not in a render pass, or a negative rectangle");
        return nullptr;
    }
    w.RenderPassEncoderSetScissorRect(g_render_pass, uint32_t(x), uint32_t(y), uint32_t(width),
                                      uint32_t(height));
    return nullptr;
}

const char *host_gpu_end(void *, const Val *, Val *) {
    std::lock_guard<std::mutex> hold(g_lock);
    // Closes only passes; a bundle being recorded is left recording.
    if (gpu_start())
        end_passes();
    return nullptr;
}

void submit_shared_encoder() {
    // The encoder cannot be finished with a pass open, so passes are ended first, even when there
    // is no encoder.
    end_passes();
    if (!g_encoder)
        return;
    WGPUCommandBuffer cb = w.CommandEncoderFinish(g_encoder, nullptr);
    g_last_submission = w.QueueSubmitForIndex(g_queue, 1, &cb);
    // Both are released right after submission; the queue keeps the submitted work, and the next
    // pass gets a new encoder from shared_encoder.
    w.CommandBufferRelease(cb);
    w.CommandEncoderRelease(g_encoder);
    g_encoder = nullptr;
}

const char *host_gpu_submit(void *, const Val *, Val *) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (gpu_start())
        submit_shared_encoder();
    return nullptr;
}

const char *host_gpu_time_pass(void *, const Val *a, Val *) {
    std::lock_guard<std::mutex> hold(g_lock);
    // Any value is stored; take_time_slot ignores values outside 0 to 31 at the next pass but
    // still clears them.
    if (gpu_start())
        g_time_next = a[0].i32;
    return nullptr;
}

const char *host_gpu_times(void *, const Val *a, Val *r) {
    int32_t count = a[1].i32;
    r->i32 = 0;
    // A count of 0 or less returns 0 without touching module memory.
    if (count <= 0)
        return nullptr;
    // At most 32 values are written, one per slot, however large the module's buffer is.
    uint32_t n = count < 32 ? uint32_t(count) : 32;
    uint8_t *dst = module_range(u32(a[0]), n * 4ull);
    if (!dst)
        return trap("gpu_times: buffer out of bounds");
    std::lock_guard<std::mutex> hold(g_lock);
    // Without timestamps the result stays 0 and the buffer is left as it was.
    if (!gpu_start() || !g_has_timestamps)
        return nullptr;
    for (uint32_t i = 0; i < n; i++) {
        // A slot whose time is not valid reads as -1.0, which no real duration can be.
        float ms = (g_times_valid >> i) & 1 ? g_times_ms[i] : -1.0f;
        memcpy(dst + 4 * i, &ms, 4); // little-endian, as the module reads it
    }
    r->i32 = int32_t(n);
    return nullptr;
}

const char *host_gpu_bundle_begin(void *, const Val *a, Val *) {
    uint32_t count = u32(a[1]);
    if (count > 8)
        return trap("gpu_bundle_begin: 0 to 8 targets");
    int32_t codes[8];
    if (count > 0) {
        // As with pass targets, the format list is read and bounds-checked before the lock, and a
        // bad range traps.
        const uint8_t *list = module_range(u32(a[0]), count * 4ull);
        if (!list)
            return trap("gpu_bundle_begin: formats out of bounds");
        for (uint32_t i = 0; i < count; i++)
            codes[i] = int32_t(le32(list + 4 * i));
    }
    bool depth = a[2].i32 != 0;
    std::lock_guard<std::mutex> hold(g_lock);
    if (!gpu_start())
        return nullptr;
    if (g_bundle) {
        set_error_text("gpu_bundle_begin: a bundle is already being recorded");
        return nullptr;
    }
    WGPUTextureFormat formats[8];
    for (uint32_t i = 0; i < count; i++) {
        // Only codes 0 to 5 are accepted as colour formats here, though format_of maps one more
        // code.
        if (codes[i] < 0 || codes[i] > 5) {
            set_error_text("gpu_bundle_begin: not a colour format");
            return nullptr;
        }
        formats[i] = format_of(codes[i]);
    }
    if (count == 0 && !depth) {
        set_error_text("gpu_bundle_begin: no targets and no depth");
        return nullptr;
    }
    WGPURenderBundleEncoderDescriptor d{};
    d.colorFormatCount = count;
    d.colorFormats = count ? formats : nullptr;
    // The depth format is fixed, so a bundle recorded with depth fits only passes whose depth
    // target is Depth32Float.
    d.depthStencilFormat = depth ? WGPUTextureFormat_Depth32Float : WGPUTextureFormat_Undefined;
    d.sampleCount = 1;
    // Until host_gpu_bundle_end, the state and draw imports send their work to g_bundle instead of
    // any open render pass.
    g_bundle = w.DeviceCreateRenderBundleEncoder(g_device, &d);
    if (!g_bundle)
        set_error_text("gpu_bundle_begin: no bundle");
    return nullptr;
}

const char *host_gpu_bundle_end(void *, const Val *, Val *r) {
    r->i32 = 0;
    std::lock_guard<std::mutex> hold(g_lock);
    if (!gpu_start())
        return nullptr;
    if (!g_bundle) {
        set_error_text("gpu_bundle_end: no bundle being recorded");
        return nullptr;
    }
    // The recording ends here whatever the outcome, so a new bundle can always begin.
    scope_push();
    // Finishing inside an error scope turns a validation failure into false from scope_pop rather
    // than an uncaptured error.
    WGPURenderBundle bundle = w.RenderBundleEncoderFinish(g_bundle, nullptr);
    w.RenderBundleEncoderRelease(g_bundle);
    g_bundle = nullptr;
    bool ok = scope_pop("gpu_bundle_end") && bundle;
    // A bundle is charged 0 bytes against the budget; if the table has no free handle it is
    // released and 0 is returned.
    int32_t h = ok ? new_handle(K_BUNDLE, bundle, 0) : 0;
    if (!h && bundle)
        w.RenderBundleRelease(bundle);
    r->i32 = h;
    return nullptr;
}

const char *host_gpu_bundle_run(void *, const Val *a, Val *) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!gpu_start())
        return nullptr;
    gpu_object *b = object_of(a[0].i32, K_BUNDLE);
    // Bundles run only in an open render pass; g_bundle is not checked, so while a bundle records,
    // this still goes to the open pass.
    if (!g_render_pass || !b) {
        set_error_text("gpu_bundle_run: no render pass, or not a bundle");
        return nullptr;
    }
    WGPURenderBundle bundle = static_cast<WGPURenderBundle>(b->object);
    w.RenderPassEncoderExecuteBundles(g_render_pass, 1, &bundle);
    return nullptr;
}

} // namespace gpu
