// gpu_bridge.cc - the GPU imports of the module "quarn".
// Every GPU import is linked, so modules built against the full interface load. The bridge's
// start (loading the WebGPU library) is not built yet: gpu_start behaves as when the library
// cannot be loaded, which leaves the bridge off for good and makes each import do nothing.
#include "gpu_bridge.h"

#include <cstring>
#include <mutex>

using wrt::Val;

namespace {

const gpu_host *g_host;
std::mutex g_lock; // the GPU lock
bool g_lock_ready;
std::mutex g_dt_lock; // the direct-present request lock
bool g_dt_lock_ready;
int g_state;               // 0 never started, 1 running, -1 failed or stopped; GPU lock
char g_error[512];         // last error text; GPU lock
uint8_t g_dt_want[32];     // last surface request; g_dt_lock
uint32_t g_dt_want_serial; // g_dt_lock

void gpu_log_line(const char *text) {
    if (g_host && g_host->gpu_log)
        g_host->gpu_log(text);
}

// Keeps the text as the last error and logs it unchanged; GPU lock held.
void set_error_text(const char *text) {
    size_t n = strnlen(text, sizeof g_error - 1);
    memcpy(g_error, text, n);
    g_error[n] = 0;
    gpu_log_line(g_error);
}

// The lazy start, GPU lock held: true when the bridge runs. Until the WebGPU library is
// driven, the start ends as it does when "libwgpu_native.so" cannot be loaded.
bool gpu_start() {
    if (g_state != 0)
        return g_state == 1;
    g_state = -1;
    set_error_text("this Vantrel has no GPU support installed (libwgpu_native.so)");
    return false;
}

const char *host_gpu_available(void *, const Val *, Val *r) {
    std::lock_guard<std::mutex> hold(g_lock);
    r->i32 = gpu_start() ? 1 : 0;
    return nullptr;
}

// Copies up to max bytes of the last error (no NUL); it never starts the GPU.
const char *host_gpu_error(void *, const Val *a, Val *r) {
    int32_t max = a[1].i32;
    r->i32 = 0;
    if (max <= 0)
        return nullptr;
    std::unique_lock<std::mutex> hold(g_lock);
    size_t n = strnlen(g_error, sizeof g_error);
    if (n > size_t(max))
        n = size_t(max);
    uint8_t *p = g_host->wasm_ptr(uint32_t(a[0].i32), n);
    if (!p) {
        hold.unlock();
        return g_host->trap("gpu_error: buffer out of bounds");
    }
    memcpy(p, g_error, n);
    r->i32 = int32_t(n);
    return nullptr;
}

// Acts only on a running bridge, and never starts it.
const char *host_gpu_release(void *, const Val *, Val *) {
    std::lock_guard<std::mutex> hold(g_lock);
    return nullptr;
}

// Every other import: start the bridge when it was never tried; with the bridge off the
// import does nothing and, when it has a result, returns 0.
const char *host_gpu_off(void *, const Val *, Val *r) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!gpu_start())
        r->i32 = 0;
    return nullptr;
}

struct gpu_import {
    const char *name;
    int nparams, nresults;
    wrt::HostFunc fn;
};

const gpu_import k_gpu_imports[] = {
    {"gpu_available", 0, 1, host_gpu_available},
    {"gpu_error", 2, 1, host_gpu_error},
    {"gpu_buffer", 2, 1, host_gpu_off},
    {"gpu_buffer_write", 4, 0, host_gpu_off},
    {"gpu_buffer_read", 4, 1, host_gpu_off},
    {"gpu_texture", 4, 1, host_gpu_off},
    {"gpu_texture_write", 7, 0, host_gpu_off},
    {"gpu_sampler", 2, 1, host_gpu_off},
    {"gpu_shader", 2, 1, host_gpu_off},
    {"gpu_render_pipeline", 4, 1, host_gpu_off},
    {"gpu_compute_pipeline", 2, 1, host_gpu_off},
    {"gpu_bind_group", 4, 1, host_gpu_off},
    {"gpu_release", 1, 0, host_gpu_release},
    {"gpu_screen", 2, 1, host_gpu_off},
    {"gpu_pass", 4, 0, host_gpu_off},
    {"gpu_compute_pass", 0, 0, host_gpu_off},
    {"gpu_pipeline", 1, 0, host_gpu_off},
    {"gpu_bind", 2, 0, host_gpu_off},
    {"gpu_vertices", 3, 0, host_gpu_off},
    {"gpu_indices", 3, 0, host_gpu_off},
    {"gpu_draw", 4, 0, host_gpu_off},
    {"gpu_draw_indexed", 5, 0, host_gpu_off},
    {"gpu_dispatch", 3, 0, host_gpu_off},
    {"gpu_end", 0, 0, host_gpu_off},
    {"gpu_submit", 0, 0, host_gpu_off},
    {"gpu_present", 1, 0, host_gpu_off},
    {"gpu_features", 0, 1, host_gpu_off},
    {"gpu_texture_mips", 5, 1, host_gpu_off},
    {"gpu_texture_write_mip", 8, 0, host_gpu_off},
    {"gpu_generate_mips", 1, 0, host_gpu_off},
    {"gpu_sampler_ex", 4, 1, host_gpu_off},
    {"gpu_draw_indirect", 4, 0, host_gpu_off},
    {"gpu_render_pipeline_targets", 6, 1, host_gpu_off},
    {"gpu_pass_targets", 5, 0, host_gpu_off},
    {"gpu_viewport", 4, 0, host_gpu_off},
    {"gpu_scissor", 4, 0, host_gpu_off},
    {"gpu_time_pass", 1, 0, host_gpu_off},
    {"gpu_times", 2, 1, host_gpu_off},
    {"gpu_bundle_begin", 3, 0, host_gpu_off},
    {"gpu_bundle_end", 0, 1, host_gpu_off},
    {"gpu_bundle_run", 1, 0, host_gpu_off},
};
static_assert(sizeof k_gpu_imports / sizeof k_gpu_imports[0] == 41, "41 GPU imports");

} // namespace

bool gpu_register(const gpu_host *host, gpu_definer define) {
    g_host = host;
    g_lock_ready = true; // the locks are static objects, ready from the start
    {
        std::lock_guard<std::mutex> hold(g_dt_lock);
        g_dt_lock_ready = true;
    }
    for (const gpu_import &g : k_gpu_imports)
        if (!define("quarn", g.name, g.nparams, g.nresults, g.fn))
            return false;
    return true;
}

bool gpu_frames_pending() {
    if (!g_lock_ready)
        return false;
    std::lock_guard<std::mutex> hold(g_lock);
    return false; // no read-back is ever in flight while the bridge is off
}

void gpu_poll_frames() {
    if (!g_lock_ready)
        return;
    std::lock_guard<std::mutex> hold(g_lock);
}

void gpu_set_surface(const uint8_t *bytes, uint32_t length) {
    std::lock_guard<std::mutex> hold(g_dt_lock);
    if (!g_dt_lock_ready)
        return;
    memset(g_dt_want, 0, sizeof g_dt_want);
    memcpy(g_dt_want, bytes, length < sizeof g_dt_want ? length : sizeof g_dt_want);
    g_dt_want_serial++;
}
