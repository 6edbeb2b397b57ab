// gpu_passes.cc - the imports of passes, draws, bundles, timestamps and presentation, and the
// scheduler's and the input thread's entry points into the bridge.
//
// What these imports record is not built yet. Each one already makes the checks that come
// before anything else (memory ranges and list lengths trap, whether the library is there or
// not); then pass_work() stands in for the work: it takes the GPU lock, starts the bridge
// like every other import and does nothing more.
#include <cstring>

#include "gpu_internal.h"

namespace gpu {

namespace {

std::mutex g_dt_lock;      // the direct-present request lock
uint8_t g_dt_want[32];     // last surface request; g_dt_lock
uint32_t g_dt_want_serial; // g_dt_lock

// Stand-in for the recording and presentation work of these imports.
const char *pass_work(Val *r) {
    std::lock_guard<std::mutex> hold(g_lock);
    gpu_start();
    if (r)
        r->i32 = 0;
    return nullptr;
}

} // namespace

const char *host_gpu_screen(void *, const Val *, Val *r) { return pass_work(r); }
const char *host_gpu_present(void *, const Val *, Val *) { return pass_work(nullptr); }
const char *host_gpu_pass(void *, const Val *, Val *) { return pass_work(nullptr); }

const char *host_gpu_pass_targets(void *, const Val *a, Val *) {
    uint32_t count = u32(a[1]);
    if (count > 8)
        return trap("gpu_pass_targets: 0 to 8 targets");
    if (count > 0 && !module_range(u32(a[0]), count * 4ull))
        return trap("gpu_pass_targets: targets out of bounds");
    return pass_work(nullptr);
}

const char *host_gpu_compute_pass(void *, const Val *, Val *) { return pass_work(nullptr); }
const char *host_gpu_pipeline(void *, const Val *, Val *) { return pass_work(nullptr); }
const char *host_gpu_bind(void *, const Val *, Val *) { return pass_work(nullptr); }
const char *host_gpu_vertices(void *, const Val *, Val *) { return pass_work(nullptr); }
const char *host_gpu_indices(void *, const Val *, Val *) { return pass_work(nullptr); }
const char *host_gpu_draw(void *, const Val *, Val *) { return pass_work(nullptr); }
const char *host_gpu_draw_indexed(void *, const Val *, Val *) { return pass_work(nullptr); }
const char *host_gpu_draw_indirect(void *, const Val *, Val *) { return pass_work(nullptr); }
const char *host_gpu_dispatch(void *, const Val *, Val *) { return pass_work(nullptr); }
const char *host_gpu_viewport(void *, const Val *, Val *) { return pass_work(nullptr); }
const char *host_gpu_scissor(void *, const Val *, Val *) { return pass_work(nullptr); }
const char *host_gpu_end(void *, const Val *, Val *) { return pass_work(nullptr); }
const char *host_gpu_submit(void *, const Val *, Val *) { return pass_work(nullptr); }
const char *host_gpu_time_pass(void *, const Val *, Val *) { return pass_work(nullptr); }

const char *host_gpu_times(void *, const Val *a, Val *r) {
    int32_t count = a[1].i32;
    r->i32 = 0;
    if (count <= 0)
        return nullptr;
    uint32_t n = count < 32 ? uint32_t(count) : 32;
    if (!module_range(u32(a[0]), n * 4ull))
        return trap("gpu_times: buffer out of bounds");
    return pass_work(r);
}

const char *host_gpu_bundle_begin(void *, const Val *a, Val *) {
    uint32_t count = u32(a[1]);
    if (count > 8)
        return trap("gpu_bundle_begin: 0 to 8 targets");
    if (count > 0 && !module_range(u32(a[0]), count * 4ull))
        return trap("gpu_bundle_begin: formats out of bounds");
    return pass_work(nullptr);
}

const char *host_gpu_bundle_end(void *, const Val *, Val *r) { return pass_work(r); }
const char *host_gpu_bundle_run(void *, const Val *, Val *) { return pass_work(nullptr); }

} // namespace gpu

using namespace gpu;

bool gpu_frames_pending() {
    std::lock_guard<std::mutex> hold(g_lock);
    return false; // no read-back is in flight until presentation is built
}

void gpu_poll_frames() { std::lock_guard<std::mutex> hold(g_lock); }

void gpu_set_surface(const uint8_t *bytes, uint32_t length) {
    std::lock_guard<std::mutex> hold(g_dt_lock);
    memset(g_dt_want, 0, sizeof g_dt_want);
    memcpy(g_dt_want, bytes, length < sizeof g_dt_want ? length : sizeof g_dt_want);
    g_dt_want_serial++;
}
