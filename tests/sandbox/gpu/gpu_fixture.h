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
#include "gpu_bridge.h"
#include "gpu_internal.h"

namespace gpu_test {

inline std::vector<uint8_t> g_memory(1 << 20);
inline std::vector<std::string> g_log;
inline int g_frames;

inline uint8_t *t_wasm_ptr(uint32_t offset, uint64_t length) {
    if (uint64_t(offset) + length > g_memory.size())
        return nullptr;
    return g_memory.data() + offset;
}
inline const char *t_trap(const char *text) { return text; }
inline void t_publish(const uint8_t *, uint32_t, uint32_t, uint32_t, uint32_t) { g_frames++; }
inline void t_capacity(uint32_t *w, uint32_t *h) { *w = 640, *h = 480; }
inline bool t_log(const char *text) {
    g_log.push_back(text);
    return true;
}
inline void t_want_direct(uint8_t) {}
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
