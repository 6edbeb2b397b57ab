// gpu_direct.cc - presenting the screen texture straight into the host's window. The host names
// an X11 window and a rectangle in it (a surface request on standard input); the bridge makes a
// child window of its own there, a WebGPU surface on it, and at each present that asks for it
// draws the screen into the surface with a small blit pipeline. Whenever any of this is missing
// or fails, the frame goes through the read-back as usual, so a module never needs to know.
//
// Xlib is loaded at run time, at the first request that names a window. Its default error
// handler ends the process; a window id from the host that does not exist (or has died) would
// then end quarnhost, so the bridge installs a handler of its own that only counts errors, and
// a request whose window calls fail falls back to the frame file.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "gpu_internal.h"

namespace gpu {

namespace {

// ---- the requests (input thread: g_dt_lock only) ----

std::mutex g_dt_lock;
uint8_t g_dt_want[32];     // the last request; g_dt_lock
uint32_t g_dt_want_serial; // requests received; g_dt_lock

struct surface_request {
    uint32_t kind; // 2 = an X11 window
    uint32_t spare;
    uint64_t parent; // 0 = no window
    int32_t x, y, width, height;
};
static_assert(sizeof(surface_request) == 32, "the surface request record");
constexpr uint32_t kX11Window = 2;

// ---- state of the presentation in force (GPU lock) ----

surface_request g_dt_have; // kind 0 = none
uint32_t g_dt_have_serial; // the serial the request in force was taken at
bool g_dt_asked;           // OUT_WANT_DIRECT sent

// Xlib's types as we use them: a display is opaque, a window an XID.
using x_display = void;
using x_window = unsigned long;
using x_error_handler = int (*)(x_display *, void *event);
struct xlib {
    void *lib;
    x_display *(*OpenDisplay)(const char *name);
    int (*InitThreads)();
    x_window (*CreateSimpleWindow)(x_display *, x_window parent, int x, int y, unsigned width,
                                   unsigned height, unsigned border_width, unsigned long border,
                                   unsigned long background);
    int (*MapRaised)(x_display *, x_window);
    int (*UnmapWindow)(x_display *, x_window);
    int (*MoveResizeWindow)(x_display *, x_window, int x, int y, unsigned width, unsigned height);
    int (*DestroyWindow)(x_display *, x_window);
    int (*Flush)(x_display *);
    x_error_handler (*SetErrorHandler)(x_error_handler);
    int (*Sync)(x_display *, int discard);
};
xlib g_x11;
bool g_x11_threads; // XInitThreads called
x_display *g_dt_dpy;
x_window g_dt_xwin;
// X errors seen since the handler was installed. Errors arrive inside Xlib calls, which the
// bridge makes with the GPU lock held, but the graphics driver may use the same display from a
// thread of its own.
std::atomic<unsigned> g_x_errors;

WGPUSurface g_dt_surface;
bool g_dt_configured;
int32_t g_dt_w, g_dt_h;
WGPUTextureFormat g_dt_format;
WGPUShaderModule g_dt_shader;
WGPUSampler g_dt_sampler;
WGPURenderPipeline g_dt_pipeline;
WGPUTextureFormat g_dt_pipeline_format;

// The blit: three vertices cover the target; the texture is shown upright and opaque (the
// window never shows the screen's alpha).
const char kDirectWgsl[] = R"(@group(0) @binding(0) var src: texture_2d<f32>;
@group(0) @binding(1) var smp: sampler;
struct V { @builtin(position) pos: vec4<f32>, @location(0) uv: vec2<f32> };
@vertex fn vs(@builtin(vertex_index) i: u32) -> V {
  let q = vec2<f32>(f32((i << 1u) & 2u), f32(i & 2u));
  var o: V;
  o.pos = vec4<f32>(q * 2.0 - 1.0, 0.0, 1.0);
  o.uv = vec2<f32>(q.x, 1.0 - q.y);
  return o;
}
@fragment fn fs(v: V) -> @location(0) vec4<f32> {
  return vec4<f32>(textureSampleLevel(src, smp, v.uv, 0.0).rgb, 1.0);
}
)";

int on_x_error(x_display *, void *) {
    g_x_errors.fetch_add(1);
    return 0;
}

// Loads libX11.so.6 and resolves what the bridge uses; false (nothing kept) when any is missing.
bool load_xlib() {
    if (g_x11.lib)
        return true;
    void *lib = dlopen("libX11.so.6", RTLD_NOW);
    if (!lib)
        return false;
    xlib x{};
    x.lib = lib;
    bool ok = true;
    auto resolve = [&](auto &fn, const char *name) {
        void *p = dlsym(lib, name);
        ok = ok && p;
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
    };
    resolve(x.OpenDisplay, "XOpenDisplay");
    resolve(x.InitThreads, "XInitThreads");
    resolve(x.CreateSimpleWindow, "XCreateSimpleWindow");
    resolve(x.MapRaised, "XMapRaised");
    resolve(x.UnmapWindow, "XUnmapWindow");
    resolve(x.MoveResizeWindow, "XMoveResizeWindow");
    resolve(x.DestroyWindow, "XDestroyWindow");
    resolve(x.Flush, "XFlush");
    resolve(x.SetErrorHandler, "XSetErrorHandler");
    resolve(x.Sync, "XSync");
    if (!ok) {
        dlclose(lib);
        return false;
    }
    g_x11 = x;
    if (!g_x11_threads) {
        g_x11.InitThreads(); // before any other Xlib call
        g_x11_threads = true;
    }
    g_x11.SetErrorHandler(on_x_error);
    return true;
}

// Sends what Xlib holds and waits for the server's answers; false when any request since
// errors_before failed.
bool x_round_trip(unsigned errors_before) {
    g_x11.Flush(g_dt_dpy);
    g_x11.Sync(g_dt_dpy, 0);
    return g_x_errors.load() == errors_before;
}

void release_blit() {
    if (g_dt_pipeline)
        w.RenderPipelineRelease(g_dt_pipeline);
    if (g_dt_shader)
        w.ShaderModuleRelease(g_dt_shader);
    if (g_dt_sampler)
        w.SamplerRelease(g_dt_sampler);
    g_dt_pipeline = nullptr;
    g_dt_shader = nullptr;
    g_dt_sampler = nullptr;
}

bool names_window(const surface_request &r) { return r.kind == kX11Window && r.parent != 0; }

// The same parent as the request in force: only the child window moves (or hides).
bool move_child(const surface_request &r) {
    unsigned errors = g_x_errors.load();
    if (r.width < 1 || r.height < 1) {
        g_x11.UnmapWindow(g_dt_dpy, g_dt_xwin);
    } else {
        g_x11.MoveResizeWindow(g_dt_dpy, g_dt_xwin, r.x, r.y, unsigned(r.width),
                               unsigned(r.height));
        g_x11.MapRaised(g_dt_dpy, g_dt_xwin);
    }
    return x_round_trip(errors);
}

// A new parent: the child window in it and a surface on the child.
bool embed(const surface_request &r) {
    // X window ids are 32-bit on the wire: a larger id would name another window.
    if (r.parent > 0xFFFFFFFFu || !load_xlib())
        return false;
    if (!g_dt_dpy)
        g_dt_dpy = g_x11.OpenDisplay(nullptr); // kept for later requests
    if (!g_dt_dpy)
        return false;
    unsigned errors = g_x_errors.load();
    x_window child = g_x11.CreateSimpleWindow(g_dt_dpy, x_window(r.parent), r.x, r.y,
                                              unsigned(r.width > 1 ? r.width : 1),
                                              unsigned(r.height > 1 ? r.height : 1), 0, 0, 0);
    if (!child)
        return false;
    g_x11.MapRaised(g_dt_dpy, child);
    if (!x_round_trip(errors))
        return false; // never made (a parent that does not exist): nothing to destroy
    g_dt_xwin = child;
    WGPUSurfaceSourceXlibWindow source{};
    source.chain.sType = WGPUSType_SurfaceSourceXlibWindow;
    source.display = g_dt_dpy;
    source.window = child;
    WGPUSurfaceDescriptor d{};
    d.nextInChain = &source.chain;
    g_dt_surface = w.InstanceCreateSurface(g_instance, &d);
    return g_dt_surface != nullptr;
}

// Takes a request into force.
void take_request(const surface_request &r) {
    if (!names_window(r)) {
        if (names_window(g_dt_have))
            dt_drop_all();
        g_dt_have = surface_request{};
        return;
    }
    if (names_window(g_dt_have) && g_dt_have.parent == r.parent && g_dt_xwin) {
        if (move_child(r)) {
            g_dt_have = r;
            return;
        }
    } else {
        dt_drop_all();
        if (embed(r)) {
            g_dt_have = r;
            char line[160];
            snprintf(line, sizeof line, "QUARN GPU: presenting straight into the window (%dx%d)",
                     r.width, r.height);
            log_text(line);
            return;
        }
    }
    dt_drop_all();
    log_text("QUARN GPU: can't present into the window; through the frame buffer");
}

// Configures the surface for the size in force; false leaves this frame to the read-back.
bool configure_surface() {
    if (g_dt_configured && g_dt_w == g_dt_have.width && g_dt_h == g_dt_have.height)
        return true;
    if (g_dt_configured)
        w.SurfaceUnconfigure(g_dt_surface);
    g_dt_configured = false;
    WGPUSurfaceCapabilities caps{};
    if (w.SurfaceGetCapabilities(g_dt_surface, g_adapter, &caps) != WGPUStatus_Success)
        return false;
    // The first plain 8-bit format listed: the blit writes the screen's bytes as they are, which
    // an sRGB format would convert.
    WGPUTextureFormat format = WGPUTextureFormat_Undefined;
    for (size_t i = 0; i < caps.formatCount && format == WGPUTextureFormat_Undefined; i++)
        if (caps.formats[i] == WGPUTextureFormat_RGBA8Unorm ||
            caps.formats[i] == WGPUTextureFormat_BGRA8Unorm)
            format = caps.formats[i];
    // Modes that do not wait for the vertical sync first.
    bool mailbox = false, immediate = false;
    for (size_t i = 0; i < caps.presentModeCount; i++) {
        mailbox |= caps.presentModes[i] == WGPUPresentMode_Mailbox;
        immediate |= caps.presentModes[i] == WGPUPresentMode_Immediate;
    }
    w.SurfaceCapabilitiesFreeMembers(caps);
    if (format == WGPUTextureFormat_Undefined)
        return false;
    WGPUSurfaceConfiguration c{};
    c.device = g_device;
    c.format = format;
    c.usage = WGPUTextureUsage_RenderAttachment;
    c.width = uint32_t(g_dt_have.width);
    c.height = uint32_t(g_dt_have.height);
    c.alphaMode = WGPUCompositeAlphaMode_Auto;
    c.presentMode = mailbox     ? WGPUPresentMode_Mailbox
                    : immediate ? WGPUPresentMode_Immediate
                                : WGPUPresentMode_Fifo;
    scope_push();
    w.SurfaceConfigure(g_dt_surface, &c);
    if (!scope_pop("direct present: the swapchain"))
        return false;
    g_dt_configured = true;
    g_dt_w = g_dt_have.width;
    g_dt_h = g_dt_have.height;
    g_dt_format = format;
    return true;
}

// The blit pipeline for the surface's format, with its shader and sampler; nullptr leaves this
// frame to the read-back (the next present tries again).
WGPURenderPipeline blit_pipeline() {
    if (g_dt_pipeline && g_dt_pipeline_format != g_dt_format) {
        w.RenderPipelineRelease(g_dt_pipeline);
        g_dt_pipeline = nullptr;
    }
    if (g_dt_pipeline)
        return g_dt_pipeline;
    if (!g_dt_shader) {
        WGPUShaderSourceWGSL wgsl{};
        wgsl.chain.sType = WGPUSType_ShaderSourceWGSL;
        wgsl.code = {kDirectWgsl, sizeof kDirectWgsl - 1};
        WGPUShaderModuleDescriptor d{};
        d.nextInChain = &wgsl.chain;
        g_dt_shader = w.DeviceCreateShaderModule(g_device, &d);
    }
    if (!g_dt_sampler) {
        WGPUSamplerDescriptor d{};
        d.addressModeU = d.addressModeV = d.addressModeW = WGPUAddressMode_ClampToEdge;
        d.magFilter = d.minFilter = WGPUFilterMode_Linear;
        d.mipmapFilter = WGPUMipmapFilterMode_Nearest;
        d.lodMinClamp = 0.0f;
        d.lodMaxClamp = 1.0f;
        d.maxAnisotropy = 1;
        g_dt_sampler = w.DeviceCreateSampler(g_device, &d);
    }
    if (!g_dt_shader || !g_dt_sampler)
        return nullptr;
    WGPUColorTargetState target{};
    target.format = g_dt_format;
    target.writeMask = WGPUColorWriteMask_All;
    WGPUFragmentState fragment{};
    fragment.module = g_dt_shader;
    fragment.entryPoint = {"fs", 2};
    fragment.targetCount = 1;
    fragment.targets = &target;
    WGPURenderPipelineDescriptor p{};
    p.vertex.module = g_dt_shader;
    p.vertex.entryPoint = {"vs", 2};
    p.primitive.topology = WGPUPrimitiveTopology_TriangleList;
    p.primitive.frontFace = WGPUFrontFace_CCW;
    p.primitive.cullMode = WGPUCullMode_None;
    p.multisample.count = 1;
    p.multisample.mask = 0xFFFFFFFFu;
    p.fragment = &fragment;
    scope_push();
    WGPURenderPipeline pipe = w.DeviceCreateRenderPipeline(g_device, &p);
    g_dt_pipeline_format = g_dt_format;
    if (!scope_pop("direct present: the blit") || !pipe) {
        if (pipe)
            w.RenderPipelineRelease(pipe);
        return nullptr;
    }
    return g_dt_pipeline = pipe;
}

// The surface's next texture, or nullptr; an outdated or lost surface is configured again at
// the next present.
WGPUTexture current_texture() {
    WGPUSurfaceTexture st{};
    w.SurfaceGetCurrentTexture(g_dt_surface, &st);
    if (st.status == WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal ||
        st.status == WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal)
        return st.texture;
    if (st.texture)
        w.TextureRelease(st.texture);
    if (st.status == WGPUSurfaceGetCurrentTextureStatus_Outdated ||
        st.status == WGPUSurfaceGetCurrentTextureStatus_Lost)
        g_dt_configured = false;
    return nullptr;
}

// Records the blit of the screen into the surface texture on the shared encoder.
bool draw_blit(const gpu_object *screen, WGPURenderPipeline pipe, WGPUTexture texture) {
    WGPUCommandEncoder enc = shared_encoder();
    if (!enc)
        return false;
    WGPUTextureView view = w.TextureCreateView(texture, nullptr);
    WGPUBindGroupLayout layout = w.RenderPipelineGetBindGroupLayout(pipe, 0);
    WGPUBindGroupEntry entries[2] = {};
    entries[0].binding = 0;
    entries[0].size = WGPU_WHOLE_SIZE;
    entries[0].textureView = screen->view;
    entries[1].binding = 1;
    entries[1].size = WGPU_WHOLE_SIZE;
    entries[1].sampler = g_dt_sampler;
    WGPUBindGroupDescriptor bd{};
    bd.layout = layout;
    bd.entryCount = 2;
    bd.entries = entries;
    WGPUBindGroup bg = w.DeviceCreateBindGroup(g_device, &bd);
    WGPURenderPassColorAttachment color{};
    color.view = view;
    color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
    color.loadOp = WGPULoadOp_Clear;
    color.storeOp = WGPUStoreOp_Store;
    color.clearValue = {0, 0, 0, 0};
    WGPURenderPassDescriptor pd{};
    pd.colorAttachmentCount = 1;
    pd.colorAttachments = &color;
    WGPURenderPassEncoder pass = w.CommandEncoderBeginRenderPass(enc, &pd);
    w.RenderPassEncoderSetPipeline(pass, pipe);
    w.RenderPassEncoderSetBindGroup(pass, 0, bg, 0, nullptr);
    w.RenderPassEncoderDraw(pass, 3, 1, 0, 0);
    w.RenderPassEncoderEnd(pass);
    w.RenderPassEncoderRelease(pass);
    w.BindGroupRelease(bg);
    w.BindGroupLayoutRelease(layout);
    w.TextureViewRelease(view);
    return true;
}

} // namespace

WGPUTexture direct_present_step(const gpu_object *screen) {
    if (!g_dt_asked) {
        g_dt_asked = true;
        if (g_host && g_host->gpu_want_direct)
            g_host->gpu_want_direct(1);
    }
    if (!locks_ready())
        return nullptr;
    surface_request want;
    uint32_t serial;
    {
        std::lock_guard<std::mutex> hold(g_dt_lock); // after the GPU lock
        memcpy(&want, g_dt_want, sizeof want);
        serial = g_dt_want_serial;
    }
    if (serial != g_dt_have_serial) {
        g_dt_have_serial = serial;
        take_request(want);
    }
    if (!names_window(g_dt_have) || g_dt_have.width < 1 || g_dt_have.height < 1 || !g_dt_surface)
        return nullptr;
    if (!configure_surface())
        return nullptr;
    WGPURenderPipeline pipe = blit_pipeline();
    if (!pipe)
        return nullptr;
    WGPUTexture texture = current_texture();
    if (!texture)
        return nullptr;
    if (!draw_blit(screen, pipe, texture)) {
        w.TextureRelease(texture);
        return nullptr;
    }
    return texture;
}

void direct_present_show(WGPUTexture texture) {
    w.SurfacePresent(g_dt_surface); // its result is not read: some libraries return none
    w.TextureRelease(texture);
}

// The frame that took this texture was refused, so none of its commands ran and the screen still
// holds the last good frame. The texture gets that, so the window keeps it, and is presented as
// every texture taken from the surface must be.
void direct_present_again(const gpu_object *screen, WGPUTexture texture) {
    if (g_dt_pipeline && draw_blit(screen, g_dt_pipeline, texture))
        submit_shared_encoder();
    direct_present_show(texture);
}

void dt_drop_all() {
    if (g_dt_surface) {
        if (g_dt_configured)
            w.SurfaceUnconfigure(g_dt_surface);
        w.SurfaceRelease(g_dt_surface);
    }
    g_dt_surface = nullptr;
    g_dt_configured = false;
    if (g_dt_dpy && g_dt_xwin) {
        g_x11.DestroyWindow(g_dt_dpy, g_dt_xwin);
        g_x11.Flush(g_dt_dpy);
    }
    g_dt_xwin = 0;
    g_dt_have = surface_request{};
    release_blit();
}

} // namespace gpu

using namespace gpu;

void gpu_set_surface(const uint8_t *bytes, uint32_t length) {
    if (!locks_ready())
        return;
    std::lock_guard<std::mutex> hold(g_dt_lock);
    memset(g_dt_want, 0, sizeof g_dt_want);
    memcpy(g_dt_want, bytes, length < sizeof g_dt_want ? length : sizeof g_dt_want);
    g_dt_want_serial++;
}
