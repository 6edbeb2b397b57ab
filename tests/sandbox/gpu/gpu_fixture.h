// gpu_fixture.h - drives the GPU bridge in-process: a module memory of our own behind the
// sandbox's service table, the imports called by name, traps, log lines and published frames
// recorded. The bridge starts at most once per process, so every case that involves a start
// runs in a child process of its own (in_child / in_children).
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "fake_wgpu.h"
#include "fake_x11.h"
#include "gpu_bridge.h"
#include "gpu_internal.h"

namespace gpu_test {

inline std::vector<uint8_t> g_memory(1 << 20);
inline std::vector<std::string> g_log;

// A published frame as the frame file holds it: rows of width x 4 bytes, without padding.
struct Frame {
    uint32_t width, height, flags, pitch;
    std::vector<uint8_t> pixels;
};
inline std::vector<Frame> g_published;
inline uint32_t g_cap_w = 640, g_cap_h = 480; // the frame file's capacity
inline std::vector<uint8_t> g_want_direct;    // the values sent with OUT_WANT_DIRECT

inline uint8_t *t_wasm_ptr(uint32_t offset, uint64_t length) {
    if (uint64_t(offset) + length > g_memory.size())
        return nullptr;
    return g_memory.data() + offset;
}
inline const char *t_trap(const char *text) { return text; }
inline void t_publish(const uint8_t *p, uint32_t w, uint32_t h, uint32_t flags, uint32_t pitch) {
    Frame f{w, h, flags, pitch, {}};
    for (uint32_t y = 0; y < h; y++)
        f.pixels.insert(f.pixels.end(), p + size_t(y) * pitch, p + size_t(y) * pitch + w * 4);
    g_published.push_back(std::move(f));
}
inline void t_capacity(uint32_t *w, uint32_t *h) { *w = g_cap_w, *h = g_cap_h; }
inline bool t_log(const char *text) {
    g_log.push_back(text);
    return true;
}
inline void t_want_direct(uint8_t on) { g_want_direct.push_back(on); }
inline const gpu_host g_host_table = {t_wasm_ptr, t_trap, t_publish,
                                      t_capacity, t_log,  t_want_direct};

inline bool t_define(const char *, const char *, int, int, wrt::HostFunc) { return true; }

struct Result {
    int32_t value = 0;
    std::string trap; // empty when the call returned normally
};

// Calls a GPU import with i32 arguments.
inline Result call(const char *name, std::initializer_list<int64_t> args = {}) {
    wrt::HostFunc fn = gpu_import(name);
    EXPECT_NE(fn, nullptr) << name;
    std::vector<wrt::Val> a;
    for (int64_t v : args)
        a.push_back(wrt::I32(int32_t(v)));
    a.resize(8);
    wrt::Val r = wrt::I32(-12345);
    Result out;
    if (const char *t = fn(nullptr, a.data(), &r))
        out.trap = t;
    out.value = r.i32;
    return out;
}
inline int32_t value(const char *name, std::initializer_list<int64_t> args = {}) {
    Result r = call(name, args);
    EXPECT_EQ(r.trap, "") << name;
    return r.value;
}

inline std::string last_error() {
    char buf[600] = {};
    uint32_t at = uint32_t(g_memory.size()) - 600;
    Result r = call("gpu_error", {at, 512});
    memcpy(buf, g_memory.data() + at, size_t(r.value));
    return buf;
}
inline int log_count(const std::string &line) {
    int n = 0;
    for (const std::string &l : g_log)
        n += l == line;
    return n;
}
inline std::string log_text() {
    std::string s;
    for (const std::string &l : g_log)
        s += l + "\n";
    return s;
}

// Module memory helpers.
inline void put32(uint32_t at, uint32_t v) { memcpy(&g_memory[at], &v, 4); }
inline void put_bytes(uint32_t at, const std::string &s) {
    memcpy(&g_memory[at], s.data(), s.size());
}
inline uint32_t end_of_memory() { return uint32_t(g_memory.size()); }

enum Library { NO_LIBRARY, DOUBLE, DOUBLE_MISSING_ONE };

// Registers the bridge and loads a variant of the double; returns its state (nullptr for none).
inline fake::State *load(Library lib) {
    gpu_register(&g_host_table, t_define);
    const char *path = lib == DOUBLE               ? QX_FAKE_WGPU_DIR "/libwgpu_native.so"
                       : lib == DOUBLE_MISSING_ONE ? QX_FAKE_WGPU_MISSING_DIR "/libwgpu_native.so"
                                                   : nullptr;
    if (!path)
        return nullptr;
    void *h = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    EXPECT_NE(h, nullptr) << dlerror();
    auto state = h ? reinterpret_cast<fake::State *(*)()>(dlsym(h, "fake_state")) : nullptr;
    return state ? state() : nullptr;
}

// Loads the Xlib double, so that the bridge's dlopen of "libX11.so.6" finds it.
inline fake_x11::State *load_x11() {
    void *h = dlopen(QX_FAKE_X11_DIR "/libX11.so.6", RTLD_NOW | RTLD_GLOBAL);
    EXPECT_NE(h, nullptr) << dlerror();
    auto state = h ? reinterpret_cast<fake_x11::State *(*)()>(dlsym(h, "fake_x11_state")) : nullptr;
    return state ? state() : nullptr;
}

// Objects most pass and presentation cases need, made through the imports; 0 on failure.
// They use module memory from 0x80000 on.
inline int32_t make_shader() {
    put_bytes(0x80000, "@vertex fn vs() {} @fragment fn fs() {} @compute fn main() {}");
    return value("gpu_shader", {0x80000, 60});
}
// A render pipeline with one colour target of this format code.
inline int32_t make_render_pipeline(int32_t shader, uint32_t format = 0) {
    put_bytes(0x80100, std::string("vs\0fs\0", 6));
    uint32_t desc[10] = {0, 0, 0, 0, 0, format, 0, 0, 0, 0};
    memcpy(&g_memory[0x80200], desc, sizeof desc);
    return value("gpu_render_pipeline", {shader, 0x80100, 0x80103, 0x80200});
}
inline int32_t make_compute_pipeline(int32_t shader) {
    put_bytes(0x80300, std::string("main\0", 5));
    return value("gpu_compute_pipeline", {shader, 0x80300});
}
// A bind group of group 0 with the whole buffer at binding 0.
inline int32_t make_bind_group(int32_t pipeline, int32_t buffer) {
    uint32_t entry[5] = {0, 0, uint32_t(buffer), 0, 0};
    memcpy(&g_memory[0x80400], entry, sizeof entry);
    return value("gpu_bind_group", {pipeline, 0, 0x80400, 1});
}

// The end of a case with the double: the bridge stops, and nothing may be left alive, nor may
// the double have seen any misuse.
inline void finish(fake::State *s) {
    gpu_stop();
    if (!s)
        return;
    EXPECT_EQ(s->live(), "") << "objects left alive";
    std::string problems;
    for (const std::string &p : s->problems)
        problems += p + "\n";
    EXPECT_EQ(problems, "") << "misuse seen by the double";
}

// Runs body in a child process (a fresh bridge); its test failures fail the parent test.
inline void in_children(const std::vector<std::pair<std::string, std::function<void()>>> &cases) {
    std::vector<pid_t> pids;
    fflush(stdout);
    fflush(stderr);
    for (const auto &c : cases) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            c.second();
            fflush(stdout);
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        pids.push_back(pid);
    }
    for (size_t i = 0; i < pids.size(); i++) {
        int status = 0;
        waitpid(pids[i], &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "case: " << cases[i].first;
    }
}
inline void in_child(const std::string &name, const std::function<void()> &body) {
    in_children({{name, body}});
}

} // namespace gpu_test
