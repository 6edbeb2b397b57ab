// gpu_present_bench - what quarnhost's GPU presentation adds per frame over the read-back
// itself, on the real WebGPU stack (Dawn's C API behind the test shim, on lavapipe), in one
// process and on the same 640x400 screen texture:
//   ReadBackAlone   the work any read-back needs, made with the library directly: a copy of
//                   the texture into a mappable buffer with 256-byte rows, a submission, the
//                   mapping and its wait, the rows copied into a frame, the unmapping;
//   GpuPresentWait  gpu_present with the wait flag through the bridge's import: the same copy,
//                   wait and publication of the frame, plus the bridge's own work (lock, slot,
//                   checks, its encoder and submission);
//   GpuDrawAndPresent  for scale: a pass with one full-screen draw, then the same present.
// The bridge's share per frame is GpuPresentWait minus ReadBackAlone.
// Needs QX_WEBGPU_SHIM (the shim's path) and VK_ICD_FILENAMES (lavapipe); without them it says
// so and measures nothing.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gpu_bridge.h"
#include "gpu_internal.h"

namespace {

constexpr uint32_t W = 640, H = 400;
std::vector<uint8_t> g_memory(1 << 20);
std::vector<uint8_t> g_frame(size_t(W) * H * 4); // stands for the frame file's pixels
int64_t g_published;

uint8_t *wasm_ptr(uint32_t off, uint64_t len) {
    return uint64_t(off) + len <= g_memory.size() ? g_memory.data() + off : nullptr;
}
const char *trap(const char *t) { return t; }
// As quarnhost's publish_frame copies a padded picture: row by row.
void publish(const uint8_t *p, uint32_t w, uint32_t h, uint32_t, uint32_t pitch) {
    for (uint32_t y = 0; y < h; y++)
        memcpy(&g_frame[size_t(y) * w * 4], p + size_t(y) * pitch, size_t(w) * 4);
    g_published++;
}
void capacity(uint32_t *w, uint32_t *h) { *w = W, *h = H; }
bool log_line(const char *t) {
    fprintf(stderr, "%s\n", t);
    return true;
}
void want_direct(uint8_t) {}
const gpu_host k_host = {wasm_ptr, trap, publish, capacity, log_line, want_direct};
bool define(const char *, const char *, int, int, wrt::HostFunc) { return true; }

int32_t call(const char *name, std::initializer_list<int32_t> args = {}) {
    wrt::Val a[8] = {}, r = wrt::I32(0);
    int i = 0;
    for (int32_t v : args)
        a[i++] = wrt::I32(v);
    gpu_import(name)(nullptr, a, &r);
    return r.i32;
}

int32_t g_screen, g_pipeline;

// The bridge on the real stack with a screen and a pipeline that paints a pattern; false when
// the stack is not there.
bool ready() {
    static int state = 0; // 0 not tried, 1 ready, -1 not available
    if (state)
        return state == 1;
    state = -1;
    const char *shim = getenv("QX_WEBGPU_SHIM");
    if (!shim || !getenv("VK_ICD_FILENAMES"))
        return false;
    setenv("QUARN_TEST_ADAPTER_TYPE", "1", 0);
    gpu_register(&k_host, define);
    if (!dlopen(shim, RTLD_NOW | RTLD_GLOBAL) || call("gpu_available") != 1)
        return false;
    g_screen = call("gpu_screen", {int32_t(W), int32_t(H)});
    const char wgsl[] =
        "@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {\n"
        "  let q = vec2<f32>(f32((i << 1u) & 2u), f32(i & 2u));\n"
        "  return vec4<f32>(q * 2.0 - 1.0, 0.0, 1.0);\n}\n"
        "@fragment fn fs(@builtin(position) p: vec4<f32>) -> @location(0) vec4<f32> {\n"
        "  let x = u32(p.x);\n  let y = u32(p.y);\n"
        "  return vec4<f32>(f32(x & 255u), f32(y & 255u), f32((x ^ y) & 255u), 255.0) / "
        "255.0;\n}\n";
    memcpy(&g_memory[1000], wgsl, sizeof wgsl);
    int32_t sh = call("gpu_shader", {1000, int32_t(sizeof wgsl - 1)});
    memcpy(&g_memory[9000], "vs\0fs", 6);
    uint32_t desc[10] = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    memcpy(&g_memory[9100], desc, sizeof desc);
    g_pipeline = call("gpu_render_pipeline", {sh, 9000, 9003, 9100});
    if (!g_screen || !g_pipeline)
        return false;
    call("gpu_pass", {g_screen, 0, int32_t(0xFF203040), 1});
    call("gpu_pipeline", {g_pipeline});
    call("gpu_draw", {3, 1, 0, 0});
    call("gpu_present", {2});
    state = g_published == 1 ? 1 : -1;
    return state == 1;
}

#define REQUIRE_READY(st)                                                                          \
    if (!ready()) {                                                                                \
        st.SkipWithError("no real WebGPU stack (QX_WEBGPU_SHIM, VK_ICD_FILENAMES)");               \
        return;                                                                                    \
    }

void ReadBackAlone(benchmark::State &st) {
    REQUIRE_READY(st);
    using gpu::w;
    std::lock_guard<std::mutex> hold(gpu::g_lock); // nothing else runs meanwhile
    const uint32_t pitch = (W * 4 + 255) / 256 * 256;
    WGPUBufferDescriptor bd{};
    bd.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
    bd.size = uint64_t(pitch) * H;
    WGPUBuffer buf = w.DeviceCreateBuffer(gpu::g_device, &bd);
    auto *tex = static_cast<WGPUTexture>(gpu::g_objects[g_screen].object);
    static bool done;
    for (auto _ : st) {
        WGPUCommandEncoder enc = w.DeviceCreateCommandEncoder(gpu::g_device, nullptr);
        WGPUTexelCopyTextureInfo src{tex, 0, {0, 0, 0}, WGPUTextureAspect_All};
        WGPUTexelCopyBufferInfo dst{{0, pitch, H}, buf};
        WGPUExtent3D extent{W, H, 1};
        w.CommandEncoderCopyTextureToBuffer(enc, &src, &dst, &extent);
        WGPUCommandBuffer cb = w.CommandEncoderFinish(enc, nullptr);
        uint64_t index = w.QueueSubmitForIndex(gpu::g_queue, 1, &cb);
        w.CommandBufferRelease(cb);
        w.CommandEncoderRelease(enc);
        done = false;
        w.BufferMapAsync(buf, WGPUMapMode_Read, 0, size_t(bd.size),
                         {nullptr, WGPUCallbackMode_AllowProcessEvents,
                          [](WGPUMapAsyncStatus, WGPUStringView, void *, void *) { done = true; },
                          nullptr, nullptr});
        while (!done) {
            w.DevicePoll(gpu::g_device, 1, &index);
            w.InstanceProcessEvents(gpu::g_instance);
        }
        const auto *p =
            static_cast<const uint8_t *>(w.BufferGetConstMappedRange(buf, 0, size_t(bd.size)));
        for (uint32_t y = 0; y < H; y++)
            memcpy(&g_frame[size_t(y) * W * 4], p + size_t(y) * pitch, size_t(W) * 4);
        w.BufferUnmap(buf);
    }
    w.BufferRelease(buf);
    st.counters["fps"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(ReadBackAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void GpuPresentWait(benchmark::State &st) {
    REQUIRE_READY(st);
    int64_t before = g_published;
    for (auto _ : st)
        call("gpu_present", {2});
    if (g_published - before != int64_t(st.iterations()))
        st.SkipWithError("not every frame was published");
    st.counters["fps"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(GpuPresentWait)->Unit(benchmark::kMillisecond)->UseRealTime();

void GpuDrawAndPresent(benchmark::State &st) {
    REQUIRE_READY(st);
    for (auto _ : st) {
        call("gpu_pass", {g_screen, 0, int32_t(0xFF203040), 1});
        call("gpu_pipeline", {g_pipeline});
        call("gpu_draw", {3, 1, 0, 0});
        call("gpu_present", {2});
    }
    st.counters["fps"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(GpuDrawAndPresent)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
