// gpu_pipelines.cc - render and compute pipelines from the module's descriptions, bind groups
// on a pipeline's automatic layouts, and mipmap generation on the GPU.
//
// The description records lie in module memory (little-endian 32-bit fields); they are copied
// out before use, so another module thread cannot change them while the bridge reads them.
#include <cstring>
#include <string>

#include "gpu_internal.h"

namespace gpu {

namespace {

// A program that fills one mip level from the level above: one triangle over the whole target,
// each pixel the mean of the 2 x 2 source texels under it (an odd last column or row is
// averaged with itself).
const char kMipWgsl[] = R"(@group(0) @binding(0) var src: texture_2d<f32>;
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
  let a = f32((i * 2u) & 2u);
  let b = f32(i & 2u);
  return vec4<f32>(2.0 * a - 1.0, 2.0 * b - 1.0, 0.0, 1.0);
}
@fragment fn fs(@builtin(position) pos: vec4<f32>) -> @location(0) vec4<f32> {
  let last = vec2<i32>(textureDimensions(src, 0)) - vec2<i32>(1, 1);
  let p = vec2<i32>(pos.xy) * 2;
  let s = textureLoad(src, min(p, last), 0) + textureLoad(src, min(p + vec2<i32>(1, 0), last), 0) +
          textureLoad(src, min(p + vec2<i32>(0, 1), last), 0) + textureLoad(src, min(p + vec2<i32>(1, 1), last), 0);
  return s * 0.25;
}
)";

WGPUShaderModule g_mip_shader;
WGPURenderPipeline g_mip_pipelines[5]; // by format code 0, 1, 2 and 4

// Reads four bytes as a little-endian value whatever the host's byte order; for example bytes 01
// 02 00 00 give 0x0201, which is 513.
uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Ten consecutive 32-bit fields as they lie in module memory, so format sits at byte offset 20,
// where host_gpu_render_pipeline reads it directly. buffers and attributes are module addresses of
// the 8-byte buffer records and the 16-byte attribute records.
struct pipeline_desc {
    uint32_t topology, cull, blend, depth_compare, depth_write, format, buffer_count,
        attribute_count, buffers, attributes;
};
static_assert(sizeof(pipeline_desc) == 40, "the module's render pipeline description");

// Codes 1 to 5 pick a format; 0 and any unknown code fall back to Float32.
WGPUVertexFormat vertex_format(uint32_t f) {
    switch (f) {
    case 1: return WGPUVertexFormat_Float32x2;
    case 2: return WGPUVertexFormat_Float32x3;
    case 3: return WGPUVertexFormat_Float32x4;
    case 4: return WGPUVertexFormat_Unorm8x4;
    case 5: return WGPUVertexFormat_Uint32;
    default: return WGPUVertexFormat_Float32;
    }
}

// Code 0 and any unknown code give Always, which render_pipeline also uses for a depth-only
// pipeline that asked for no comparison.
WGPUCompareFunction compare_of(uint32_t c) {
    switch (c) {
    case 1: return WGPUCompareFunction_Less;
    case 2: return WGPUCompareFunction_LessEqual;
    case 3: return WGPUCompareFunction_Greater;
    default: return WGPUCompareFunction_Always;
    }
}

// The shared routine of both render-pipeline imports, after their own checks.
const char *render_pipeline(const Val *a, Val *r, const uint32_t *formats, uint32_t count) {
    // The handle result is zeroed first, so every early return (trap, failed start or bad shader)
    // leaves 0 for the module.
    r->i32 = 0;
    // a[1] and a[2] name the vertex and fragment entry points and a[3] is the address of the
    // 40-byte description; the return value is a trap message or nullptr.
    const uint8_t *raw = module_range(u32(a[3]), 40);
    const char *vs_name, *fs_name;
    size_t vs_len, fs_len;
    if (!raw || !module_name(u32(a[1]), &vs_name, &vs_len) ||
        !module_name(u32(a[2]), &fs_name, &fs_len))
        return trap("gpu_render_pipeline: description out of bounds");
    pipeline_desc d; // the fields are little-endian, as on the host
    memcpy(&d, raw, sizeof d);
    // These caps match the fixed buf_rec, buffers, attr_rec and attrs arrays below, and are
    // checked before any record is read.
    if (d.buffer_count > 4 || d.attribute_count > 16)
        return trap("gpu_render_pipeline: too many vertex buffers or attributes");
    // The names are copied into strings before the lock is taken; the descriptors point into these
    // strings, and an empty fragment name is tested when choosing the fragment stage.
    std::string vs(vs_name, vs_len), fs(fs_name, fs_len);

    // A unique_lock rather than a lock_guard, so the lock can be dropped before trapping on a bad
    // vertex layout.
    std::unique_lock<std::mutex> hold(g_lock);
    if (!gpu_start())
        return nullptr;
    gpu_object *shader = object_of(a[0].i32, K_SHADER);
    if (!shader) {
        set_error_text("gpu_render_pipeline: not a shader");
        return nullptr;
    }
    // The sizes are computed in 64 bits, so a count times the record size cannot wrap before
    // module_range checks it.
    const uint8_t *buf_raw =
        d.buffer_count ? module_range(d.buffers, d.buffer_count * 8ull) : nullptr;
    const uint8_t *attr_raw =
        d.attribute_count ? module_range(d.attributes, d.attribute_count * 16ull) : nullptr;
    if ((d.buffer_count && !buf_raw) || (d.attribute_count && !attr_raw)) {
        // The lock is released before the trap is returned.
        hold.unlock();
        return trap("gpu_render_pipeline: vertex layout out of bounds");
    }
    // Buffer records hold stride and step mode; attribute records hold shader location, format
    // code, offset and buffer index. They are copied out before use, like the description.
    uint32_t buf_rec[4][2], attr_rec[16][4];
    for (uint32_t i = 0; i < d.buffer_count; i++)
        for (int k = 0; k < 2; k++)
            buf_rec[i][k] = le32(buf_raw + i * 8 + k * 4);
    for (uint32_t i = 0; i < d.attribute_count; i++)
        for (int k = 0; k < 4; k++)
            attr_rec[i][k] = le32(attr_raw + i * 16 + k * 4);

    // Vertex buffers, each with the attributes that name it, in the records' order; an
    // attribute naming no buffer is dropped.
    WGPUVertexAttribute attrs[16];
    WGPUVertexBufferLayout buffers[4];
    size_t n_attr = 0;
    // Each buffer's attributes form a contiguous run of attrs because n_attr only grows. For
    // example, two buffers and attributes naming buffers 0, 1, 0 give buffer 0 attrs[0..1]
    // (records 0 and 2) and buffer 1 attrs[2]. attrs cannot overflow, since each record matches at
    // most one b.
    for (uint32_t b = 0; b < d.buffer_count; b++) {
        WGPUVertexBufferLayout &l = buffers[b];
        l = WGPUVertexBufferLayout{};
        // Step mode 0 is per vertex; any other value is per instance.
        l.stepMode = buf_rec[b][1] == 0 ? WGPUVertexStepMode_Vertex : WGPUVertexStepMode_Instance;
        l.arrayStride = buf_rec[b][0];
        l.attributes = attrs + n_attr;
        for (uint32_t i = 0; i < d.attribute_count; i++) {
            if (attr_rec[i][3] != b)
                continue;
            WGPUVertexAttribute &v = attrs[n_attr++];
            v = WGPUVertexAttribute{};
            v.format = vertex_format(attr_rec[i][1]);
            v.offset = attr_rec[i][2];
            v.shaderLocation = attr_rec[i][0];
            l.attributeCount++;
        }
    }

    WGPUBlendState blend;
    // Code 1 is straight alpha blending and code 2 is additive. Code 0 attaches no blend state at
    // all (see the targets loop); the replace state below is used only for other codes.
    if (d.blend == 1)
        blend = {
            {WGPUBlendOperation_Add, WGPUBlendFactor_SrcAlpha, WGPUBlendFactor_OneMinusSrcAlpha},
            {WGPUBlendOperation_Add, WGPUBlendFactor_One, WGPUBlendFactor_OneMinusSrcAlpha}};
    else if (d.blend == 2)
        blend = {{WGPUBlendOperation_Add, WGPUBlendFactor_One, WGPUBlendFactor_One},
                 {WGPUBlendOperation_Add, WGPUBlendFactor_One, WGPUBlendFactor_One}};
    else
        blend = {{WGPUBlendOperation_Add, WGPUBlendFactor_One, WGPUBlendFactor_Zero},
                 {WGPUBlendOperation_Add, WGPUBlendFactor_One, WGPUBlendFactor_Zero}};
    WGPUColorTargetState targets[8];
    // count is at most 8 here: the single-target import passes 1 and the targets import traps
    // above 8.
    for (uint32_t i = 0; i < count; i++) {
        targets[i] = WGPUColorTargetState{};
        targets[i].format = format_of(formats[i]);
        targets[i].blend = d.blend ? &blend : nullptr;
        targets[i].writeMask = WGPUColorWriteMask_All;
    }
    WGPUFragmentState fragment{};
    fragment.module = static_cast<WGPUShaderModule>(shader->object);
    fragment.entryPoint = {fs.data(), fs.size()};
    fragment.targetCount = count;
    // With no colour targets the target list is null.
    fragment.targets = count ? targets : nullptr;

    // The depth format is fixed at Depth32Float, and both stencil faces compare Always, so stencil
    // never rejects a fragment.
    WGPUDepthStencilState depth{};
    depth.format = WGPUTextureFormat_Depth32Float;
    depth.depthWriteEnabled = d.depth_write ? WGPUOptionalBool_True : WGPUOptionalBool_False;
    depth.depthCompare = compare_of(d.depth_compare);
    depth.stencilFront.compare = WGPUCompareFunction_Always;
    depth.stencilBack.compare = WGPUCompareFunction_Always;

    WGPURenderPipelineDescriptor p{};
    p.vertex.module = static_cast<WGPUShaderModule>(shader->object);
    p.vertex.entryPoint = {vs.data(), vs.size()};
    p.vertex.bufferCount = d.buffer_count;
    p.vertex.buffers = d.buffer_count ? buffers : nullptr;
    p.primitive.topology = d.topology == 1   ? WGPUPrimitiveTopology_TriangleStrip
                           : d.topology == 2 ? WGPUPrimitiveTopology_LineList
                           : d.topology == 3 ? WGPUPrimitiveTopology_PointList
                                             : WGPUPrimitiveTopology_TriangleList;
    p.primitive.frontFace = WGPUFrontFace_CCW;
    p.primitive.cullMode = d.cull == 1   ? WGPUCullMode_Back
                           : d.cull == 2 ? WGPUCullMode_Front
                                         : WGPUCullMode_None;
    // Depth state is attached when a comparison is requested or when there are no colour targets.
    // For example, count 0 with depth_compare 0 gives a depth-only pipeline whose compare is
    // Always.
    p.depthStencil = d.depth_compare != 0 || count == 0 ? &depth : nullptr;
    p.multisample.count = 1;
    p.multisample.mask = 0xFFFFFFFFu;
    // The fragment stage is dropped only when there are no targets and the fragment name is empty;
    // a depth-only pipeline that names a fragment entry keeps it.
    p.fragment = count == 0 && fs.empty() ? nullptr : &fragment;

    // Creation is bracketed by scope_push and scope_pop. A handle is made only if scope_pop
    // succeeds and a pipeline came back; otherwise any pipeline is released so nothing is kept.
    scope_push();
    WGPURenderPipeline pipe = w.DeviceCreateRenderPipeline(g_device, &p);
    int32_t h = scope_pop("render pipeline") && pipe ? new_handle(K_RENDER_PIPELINE, pipe, 0) : 0;
    if (!h && pipe)
        w.RenderPipelineRelease(pipe);
    r->i32 = h;
    return nullptr;
}

} // namespace

// The single-target import reads the format field at byte offset 20 itself and passes a
// one-element list. render_pipeline reads the description again and does the bounds check.
const char *host_gpu_render_pipeline(void *, const Val *a, Val *r) {
    // The one colour target's code is the description's format field; an unreadable
    // description traps inside render_pipeline before the code is used.
    uint32_t format = 0;
    if (const uint8_t *raw = module_range(u32(a[3]), 40))
        format = le32(raw + 20);
    return render_pipeline(a, r, &format, 1);
}

const char *host_gpu_render_pipeline_targets(void *, const Val *a, Val *r) {
    // a[4] is the address of a list of 32-bit format codes and a[5] is their count; a count of 0
    // is allowed and builds a pipeline with no colour targets.
    uint32_t count = u32(a[5]);
    r->i32 = 0;
    if (count > 8)
        return trap("gpu_render_pipeline_targets: 0 to 8 targets");
    uint32_t formats[8] = {};
    if (count > 0) {
        // The list size is computed in 64 bits before the bounds check.
        const uint8_t *list = module_range(u32(a[4]), count * 4ull);
        if (!list)
            return trap("gpu_render_pipeline_targets: formats out of bounds");
        for (uint32_t i = 0; i < count; i++)
            formats[i] = le32(list + i * 4);
    }
    return render_pipeline(a, r, formats, count);
}

// The compute import follows the render path: a[0] is the shader handle and a[1] the entry point
// name, copied before the lock. The handle is kept only when scope_pop reports success.
const char *host_gpu_compute_pipeline(void *, const Val *a, Val *r) {
    r->i32 = 0;
    const char *name;
    size_t len;
    if (!module_name(u32(a[1]), &name, &len))
        return trap("gpu_compute_pipeline: entry point out of bounds");
    std::string entry(name, len);
    std::lock_guard<std::mutex> hold(g_lock);
    if (!gpu_start())
        return nullptr;
    gpu_object *shader = object_of(a[0].i32, K_SHADER);
    if (!shader) {
        set_error_text("gpu_compute_pipeline: not a shader");
        return nullptr;
    }
    WGPUComputePipelineDescriptor d{};
    d.compute.module = static_cast<WGPUShaderModule>(shader->object);
    d.compute.entryPoint = {entry.data(), entry.size()};
    scope_push();
    WGPUComputePipeline pipe = w.DeviceCreateComputePipeline(g_device, &d);
    int32_t h = scope_pop("compute pipeline") && pipe ? new_handle(K_COMPUTE_PIPELINE, pipe, 0) : 0;
    if (!h && pipe)
        w.ComputePipelineRelease(pipe);
    r->i32 = h;
    return nullptr;
}

// a[0] is a render or compute pipeline handle, a[1] the group index, a[2] the address of 20-byte
// binding records and a[3] their count. Each record holds binding, kind, object handle, offset and
// size.
const char *host_gpu_bind_group(void *, const Val *a, Val *r) {
    uint32_t group = u32(a[1]);
    int32_t count = a[3].i32;
    r->i32 = 0;
    // A group index of 4 or more, or a count outside 1 to 16, returns 0 without a trap or error
    // text.
    if (group >= 4 || count < 1 || count > 16)
        return nullptr;
    const uint8_t *raw = module_range(u32(a[2]), uint64_t(count) * 20);
    if (!raw)
        return trap("gpu_bind_group: bindings out of bounds");
    uint32_t rec[16][5];
    for (int32_t i = 0; i < count; i++)
        for (int k = 0; k < 5; k++)
            rec[i][k] = le32(raw + i * 20 + k * 4);

    std::lock_guard<std::mutex> hold(g_lock);
    if (!gpu_start())
        return nullptr;
    // A render pipeline is tried first, then a compute pipeline, with the same handle.
    gpu_object *pipe = object_of(a[0].i32, K_RENDER_PIPELINE);
    if (!pipe)
        pipe = object_of(a[0].i32, K_COMPUTE_PIPELINE);
    if (!pipe) {
        set_error_text("gpu_bind_group: not a pipeline");
        return nullptr;
    }
    WGPUBindGroupEntry entries[16];
    // Any bad entry returns before the layout is fetched, so nothing has been created that needs
    // releasing.
    for (int32_t i = 0; i < count; i++) {
        WGPUBindGroupEntry &e = entries[i];
        e = WGPUBindGroupEntry{};
        e.binding = rec[i][0];
        e.size = WGPU_WHOLE_SIZE;
        int32_t handle = int32_t(rec[i][2]);
        // Kind 0 is a buffer, 1 a texture, and any other kind a sampler.
        if (rec[i][1] == 0) {
            gpu_object *b = object_of(handle, K_BUFFER);
            if (!b) {
                set_error_text("gpu_bind_group: not a buffer");
                return nullptr;
            }
            // The size is read as signed, so 0 or a negative value means the rest of the buffer.
            // For example, a 256-byte buffer bound at offset 64 with size 0 gets 192 bytes.
            int32_t size = int32_t(rec[i][4]);
            uint64_t offset = rec[i][3];
            e.buffer = static_cast<WGPUBuffer>(b->object);
            e.offset = offset;
            // The rest of the buffer; an offset past its end binds nothing, which the library
            // refuses, instead of a size wrapped round to almost 2^64.
            e.size = size > 0 ? uint64_t(size) : b->bytes > offset ? b->bytes - offset : 0;
        } else if (rec[i][1] == 1) {
            gpu_object *t = object_of(handle, K_TEXTURE);
            if (!t) {
                set_error_text("gpu_bind_group: not a texture");
                return nullptr;
            }
            // The texture's stored view is bound, not a new view.
            e.textureView = t->view;
        } else {
            gpu_object *s = object_of(handle, K_SAMPLER);
            if (!s) {
                set_error_text("gpu_bind_group: not a sampler");
                return nullptr;
            }
            e.sampler = static_cast<WGPUSampler>(s->object);
        }
    }
    // The layout comes from the pipeline's automatic layout for this group index.
    WGPUBindGroupLayout layout = pipe->kind == K_RENDER_PIPELINE
                                     ? w.RenderPipelineGetBindGroupLayout(
                                           static_cast<WGPURenderPipeline>(pipe->object), group)
                                     : w.ComputePipelineGetBindGroupLayout(
                                           static_cast<WGPUComputePipeline>(pipe->object), group);
    WGPUBindGroupDescriptor d{};
    d.layout = layout;
    d.entryCount = size_t(count);
    d.entries = entries;
    scope_push();
    WGPUBindGroup bg = w.DeviceCreateBindGroup(g_device, &d);
    bool ok = scope_pop("bind group") && bg;
    // This function's layout reference is released whether or not the bind group was created.
    if (layout)
        w.BindGroupLayoutRelease(layout);
    int32_t h = ok ? new_handle(K_BIND_GROUP, bg, 0) : 0;
    if (!h && bg)
        w.BindGroupRelease(bg);
    r->i32 = h;
    return nullptr;
}

namespace {

// The mipmap shader and the pipeline of one format; false (nothing kept) when either fails.
WGPURenderPipeline mip_pipeline(int32_t code) {
    // Pipelines are cached per format code and built at most once while cached. A shader made
    // below stays in g_mip_shader even if the pipeline then fails, so a later call reuses it.
    if (g_mip_pipelines[code])
        return g_mip_pipelines[code];
    if (!g_mip_shader) {
        WGPUShaderSourceWGSL wgsl{};
        wgsl.chain.sType = WGPUSType_ShaderSourceWGSL;
        // The length excludes the terminating NUL of the string literal.
        wgsl.code = {kMipWgsl, sizeof kMipWgsl - 1};
        WGPUShaderModuleDescriptor d{};
        d.nextInChain = &wgsl.chain;
        scope_push();
        WGPUShaderModule m = w.DeviceCreateShaderModule(g_device, &d);
        if (!scope_pop("mipmap shader") || !m) {
            if (m)
                w.ShaderModuleRelease(m);
            return nullptr;
        }
        g_mip_shader = m;
    }
    // There are no vertex buffers, blending or depth: the vertex shader derives its positions from
    // vertex_index. Vertices 0, 1 and 2 land at (-1,-1), (3,-1) and (-1,3), a triangle that covers
    // the whole target.
    WGPUColorTargetState target{};
    target.format = format_of(code);
    target.writeMask = WGPUColorWriteMask_All;
    WGPUFragmentState fragment{};
    fragment.module = g_mip_shader;
    // The lengths 2 match the entry names "fs" and "vs".
    fragment.entryPoint = {"fs", 2};
    fragment.targetCount = 1;
    fragment.targets = &target;
    WGPURenderPipelineDescriptor p{};
    p.vertex.module = g_mip_shader;
    p.vertex.entryPoint = {"vs", 2};
    p.primitive.topology = WGPUPrimitiveTopology_TriangleList;
    p.primitive.frontFace = WGPUFrontFace_CCW;
    p.primitive.cullMode = WGPUCullMode_None;
    p.multisample.count = 1;
    p.multisample.mask = 0xFFFFFFFFu;
    p.fragment = &fragment;
    scope_push();
    WGPURenderPipeline pipe = w.DeviceCreateRenderPipeline(g_device, &p);
    if (!scope_pop("mipmap pipeline") || !pipe) {
        if (pipe)
            w.RenderPipelineRelease(pipe);
        return nullptr;
    }
    return g_mip_pipelines[code] = pipe;
}

// A 2D view of exactly one mip level and layer; host_gpu_generate_mips uses it both as the sampled
// source and as the render target.
WGPUTextureView level_view(WGPUTexture t, int32_t code, uint32_t level) {
    WGPUTextureViewDescriptor d{};
    d.format = format_of(code);
    d.dimension = WGPUTextureViewDimension_2D;
    d.baseMipLevel = level;
    d.mipLevelCount = 1;
    d.baseArrayLayer = 0;
    d.arrayLayerCount = 1;
    d.aspect = WGPUTextureAspect_All;
    return w.TextureCreateView(t, &d);
}

} // namespace

// Releases every cached mip pipeline and the mip shader and resets them to null, so a later
// mip_pipeline call rebuilds them.
void release_mip_state() {
    for (WGPURenderPipeline &p : g_mip_pipelines) {
        if (p)
            w.RenderPipelineRelease(p);
        p = nullptr;
    }
    if (g_mip_shader)
        w.ShaderModuleRelease(g_mip_shader);
    g_mip_shader = nullptr;
}

const char *host_gpu_generate_mips(void *, const Val *a, Val *) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!gpu_start())
        return nullptr;
    gpu_object *t = object_of(a[0].i32, K_TEXTURE);
    // Only format codes that have a slot in g_mip_pipelines are accepted, and a texture needs at
    // least two levels to have anything to fill.
    if (!t || t->levels < 2 ||
        !(t->format == 0 || t->format == 1 || t->format == 2 || t->format == 4)) {
        set_error_text(
            "gpu_generate_mips: not a texture with levels, in RGBA8, BGRA8, R8 or RGBA16F");
        return nullptr;
    }
    WGPURenderPipeline pipe = mip_pipeline(t->format);
    if (!pipe)
        return nullptr;
    // This is called before the shared encoder begins the render passes below.
    end_passes();
    WGPUCommandEncoder enc = shared_encoder();
    WGPUTexture tex = static_cast<WGPUTexture>(t->object);
    // The layout is fetched once and shared by every level's bind group.
    WGPUBindGroupLayout layout = w.RenderPipelineGetBindGroupLayout(pipe, 0);
    // The passes run in order on one encoder, each reading the level the previous pass wrote. For
    // example, 4 levels give passes 0→1, 1→2 and 2→3.
    for (int32_t i = 0; i + 1 < t->levels; i++) {
        WGPUTextureView src = level_view(tex, t->format, uint32_t(i));
        WGPUTextureView dst = level_view(tex, t->format, uint32_t(i + 1));
        WGPUBindGroupEntry entry{};
        entry.binding = 0;
        entry.size = WGPU_WHOLE_SIZE;
        entry.textureView = src;
        WGPUBindGroupDescriptor bd{};
        bd.layout = layout;
        bd.entryCount = 1;
        bd.entries = &entry;
        // Unlike the module's bind groups, this one is created without an error scope and is not
        // checked.
        WGPUBindGroup bg = w.DeviceCreateBindGroup(g_device, &bd);
        WGPURenderPassColorAttachment color{};
        color.view = dst;
        color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
        // Clearing is harmless because the full-target triangle overwrites every pixel.
        color.loadOp = WGPULoadOp_Clear;
        color.storeOp = WGPUStoreOp_Store;
        color.clearValue = {0, 0, 0, 0};
        WGPURenderPassDescriptor pd{};
        pd.colorAttachmentCount = 1;
        pd.colorAttachments = &color;
        WGPURenderPassEncoder pass = w.CommandEncoderBeginRenderPass(enc, &pd);
        w.RenderPassEncoderSetPipeline(pass, pipe);
        w.RenderPassEncoderSetBindGroup(pass, 0, bg, 0, nullptr);
        // Three vertices with no vertex buffers draw the one covering triangle.
        w.RenderPassEncoderDraw(pass, 3, 1, 0, 0);
        w.RenderPassEncoderEnd(pass);
        // The pass, bind group and both views are released on each iteration after the pass ends.
        w.RenderPassEncoderRelease(pass);
        w.BindGroupRelease(bg);
        w.TextureViewRelease(src);
        w.TextureViewRelease(dst);
    }
    w.BindGroupLayoutRelease(layout);
    return nullptr;
}

} // namespace gpu
