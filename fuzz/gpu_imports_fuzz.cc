// Fuzz target: quarnhost's GPU imports called with random handles, pointers and sizes against the
// test double of the WebGPU library. A module can pass any i32 to any import; nothing may crash,
// read outside its memory, break the bridge's accounting (the byte budget, the table) or misuse
// the library (the double reports use after release, double release, wrong callback modes).
//
// Input: a sequence of steps. A step byte below 0xE0 calls import (byte % 41) with its arguments
// drawn from the input; 0xE0 to 0xE7 sends a surface request (parents that exist or not, any
// rectangle, any payload length), 0xE8 to 0xEF polls the frames as the scheduler does; a byte of
// 0xF0 or more copies the next bytes into module memory. The Xlib double stands in for an X
// server, and publication reads every byte of the frame it is given.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fake_wgpu.h"
#include "fake_x11.h"
#include "gpu_bridge.h"
#include "gpu_internal.h"

namespace {

std::vector<uint8_t> g_mem(1 << 16);
uint8_t *mem_ptr(uint32_t off, uint64_t len) {
    return uint64_t(off) + len <= g_mem.size() ? g_mem.data() + off : nullptr;
}
const char *trap_text(const char *t) { return t; }
const uint32_t kCapW = 320, kCapH = 200;
volatile uint32_t g_sink;
// Touches every byte the frame file would receive, so that a read past the mapped range shows.
void publish(const uint8_t *p, uint32_t w, uint32_t h, uint32_t, uint32_t pitch) {
    if (w < 1 || h < 1 || w > kCapW || h > kCapH || pitch < w * 4) {
        fprintf(stderr, "publish: a frame of %ux%u, pitch %u\n", w, h, pitch);
        abort();
    }
    uint32_t sum = 0;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w * 4; x++)
            sum += p[size_t(y) * pitch + x];
    g_sink = sum;
}
void capacity(uint32_t *w, uint32_t *h) { *w = kCapW, *h = kCapH; }
bool log_line(const char *) { return true; }
void want_direct(uint8_t) {}
const gpu_host k_host = {mem_ptr, trap_text, publish, capacity, log_line, want_direct};
bool define(const char *, const char *, int, int, wrt::HostFunc) { return true; }

struct Import {
    const char *name;
    int nparams;
};
const Import k_imports[41] = {
    {"gpu_available", 0},
    {"gpu_error", 2},
    {"gpu_buffer", 2},
    {"gpu_buffer_write", 4},
    {"gpu_buffer_read", 4},
    {"gpu_texture", 4},
    {"gpu_texture_write", 7},
    {"gpu_sampler", 2},
    {"gpu_shader", 2},
    {"gpu_render_pipeline", 4},
    {"gpu_compute_pipeline", 2},
    {"gpu_bind_group", 4},
    {"gpu_release", 1},
    {"gpu_screen", 2},
    {"gpu_pass", 4},
    {"gpu_compute_pass", 0},
    {"gpu_pipeline", 1},
    {"gpu_bind", 2},
    {"gpu_vertices", 3},
    {"gpu_indices", 3},
    {"gpu_draw", 4},
    {"gpu_draw_indexed", 5},
    {"gpu_dispatch", 3},
    {"gpu_end", 0},
    {"gpu_submit", 0},
    {"gpu_present", 1},
    {"gpu_features", 0},
    {"gpu_texture_mips", 5},
    {"gpu_texture_write_mip", 8},
    {"gpu_generate_mips", 1},
    {"gpu_sampler_ex", 4},
    {"gpu_draw_indirect", 4},
    {"gpu_render_pipeline_targets", 6},
    {"gpu_pass_targets", 5},
    {"gpu_viewport", 4},
    {"gpu_scissor", 4},
    {"gpu_time_pass", 1},
    {"gpu_times", 2},
    {"gpu_bundle_begin", 3},
    {"gpu_bundle_end", 0},
    {"gpu_bundle_run", 1},
};
wrt::HostFunc g_fns[41];
fake::State *g_fake;
fake_x11::State *g_x11;

struct Reader {
    const uint8_t *p;
    size_t n;
    uint8_t byte() { return n ? (n--, *p++) : 0; }
    uint32_t word() {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v |= uint32_t(byte()) << (8 * i);
        return v;
    }
    // Arguments that hit the interesting places: small values, handles, memory addresses (some
    // near the end of memory), sizes around the limits, anything.
    int32_t arg() {
        switch (byte() % 6) {
        case 0: return int8_t(byte());
        case 1: return byte() % 12;
        case 2: return int32_t(byte() | byte() << 8);
        case 3: return int32_t(g_mem.size()) - (byte() % 64);
        case 4:
            return (int32_t[]){0,
                               1,
                               4,
                               8,
                               16,
                               17,
                               256,
                               4095,
                               4096,
                               8192,
                               8193,
                               1 << 20,
                               (1 << 20) + 1,
                               1 << 28,
                               (1 << 28) + 1,
                               -1}[byte() % 16];
        default: return int32_t(word());
        }
    }
};

void check_accounting() {
    uint64_t sum = 0;
    int used = 0;
    for (int h = 1; h < gpu::kObjects; h++)
        if (gpu::g_objects[h].kind != gpu::K_FREE)
            sum += gpu::g_objects[h].bytes, used++;
    if (sum != gpu::g_total_bytes || sum > gpu::kBudget || gpu::g_objects[0].kind != gpu::K_FREE) {
        fprintf(stderr, "accounting broken: %llu bytes in %d entries, total %llu\n",
                (unsigned long long)sum, used, (unsigned long long)gpu::g_total_bytes);
        abort();
    }
    if (gpu::g_screen != 0 && !gpu::object_of(gpu::g_screen, gpu::K_TEXTURE)) {
        fprintf(stderr, "the screen handle %d is no texture\n", gpu::g_screen);
        abort();
    }
    if (!g_fake->problems.empty()) {
        fprintf(stderr, "the double saw misuse: %s\n", g_fake->problems[0].c_str());
        abort();
    }
    if (!g_x11->problems.empty()) {
        fprintf(stderr, "the Xlib double saw misuse: %s\n", g_x11->problems[0].c_str());
        abort();
    }
}

// A surface request: kind 0 to 2, a parent that exists (0x1000), does not (0x9999) or none, any
// rectangle, and a payload of any length up to 40 bytes.
void surface_request(Reader &in) {
    uint8_t r[40] = {};
    uint32_t kind = in.byte() % 3;
    uint64_t parent = (uint64_t[]){0, 0x1000, 0x9999}[in.byte() % 3];
    memcpy(r, &kind, 4);
    memcpy(r + 8, &parent, 8);
    for (int i = 0; i < 4; i++) {
        int32_t v = in.arg() % 400;
        memcpy(r + 16 + 4 * i, &v, 4);
    }
    gpu_set_surface(r, in.byte() % 41);
}

// Back to an empty table and no recorded work between inputs.
void reset() {
    std::lock_guard<std::mutex> hold(gpu::g_lock);
    gpu::end_passes();
    gpu::dt_drop_all();
    gpu::release_frames();
    if (gpu::g_bundle)
        gpu::w.RenderBundleEncoderRelease(gpu::g_bundle);
    gpu::g_bundle = nullptr;
    if (gpu::g_encoder) {
        WGPUCommandBuffer cb = gpu::w.CommandEncoderFinish(gpu::g_encoder, nullptr);
        gpu::w.QueueSubmit(gpu::g_queue, 1, &cb);
        gpu::w.CommandBufferRelease(cb);
        gpu::w.CommandEncoderRelease(gpu::g_encoder);
        gpu::g_encoder = nullptr;
    }
    for (int h = 1; h < gpu::kObjects; h++)
        if (gpu::g_objects[h].kind != gpu::K_FREE)
            gpu::release_entry(h);
    gpu::g_screen = 0;
    gpu::g_time_next = -1;
    gpu::g_times_used = 0;
    g_fake->rec = fake::Record{};
    g_x11->calls.clear();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    void *x11 = dlopen(QX_FAKE_X11_PATH, RTLD_NOW | RTLD_GLOBAL);
    if (!x11) {
        fprintf(stderr, "%s\n", dlerror());
        abort();
    }
    g_x11 = reinterpret_cast<fake_x11::State *(*)()>(dlsym(x11, "fake_x11_state"))();
    gpu_register(&k_host, define);
    void *lib = dlopen(QX_FAKE_WGPU_PATH, RTLD_NOW | RTLD_GLOBAL);
    if (!lib) {
        fprintf(stderr, "%s\n", dlerror());
        abort();
    }
    g_fake = reinterpret_cast<fake::State *(*)()>(dlsym(lib, "fake_state"))();
    g_fake->record_calls = false;
    for (int i = 0; i < 41; i++)
        g_fns[i] = gpu_import(k_imports[i].name);
    wrt::Val none[8], r;
    if (g_fns[0](nullptr, none, &r) || r.i32 != 1)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader in{data, size};
    while (in.n) {
        uint8_t step = in.byte();
        if (step >= 0xE0 && step < 0xE8) {
            surface_request(in);
            continue;
        }
        if (step >= 0xE8 && step < 0xF0) {
            gpu_poll_frames();
            continue;
        }
        if (step >= 0xF0) {
            size_t len = in.byte();
            uint32_t at = in.word() % uint32_t(g_mem.size());
            for (size_t i = 0; i < len && in.n && at + i < g_mem.size(); i++)
                g_mem[at + i] = in.byte();
            continue;
        }
        const Import &imp = k_imports[step % 41];
        wrt::Val a[8], r = wrt::I32(0);
        for (int i = 0; i < imp.nparams; i++)
            a[i] = wrt::I32(in.arg());
        g_fns[step % 41](nullptr, a, &r);
        check_accounting();
    }
    reset();
    check_accounting();
    return 0;
}
