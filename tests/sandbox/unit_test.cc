// In-process checks of quarnhost's routines that a module cannot reach alone: the module
// reader on malformed bytes, publish_frame with a row pitch (the GPU read-back path), the
// wake event, and wasm_ptr's 64-bit range arithmetic.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "sandbox_internal.h"

namespace {

std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v)
        s += char(b);
    return s;
}
const std::string kHead = bytes({0, 'a', 's', 'm', 1, 0, 0, 0});

// type (i32 i32)->i32; import "q" "f" func 0; import "e" "m" memory shared 1..4; func 1 of
// type 0; export "g" func 1, export "m2" memory 0
const std::string kModule = kHead + bytes({1, 7, 1, 0x60, 2, 0x7f, 0x7f, 1, 0x7f}) +
                            bytes({2, 15, 2, 1, 'q', 1, 'f', 0, 0, 1, 'e', 1, 'm', 2, 3, 1, 4}) +
                            bytes({3, 2, 1, 0}) +
                            bytes({7, 10, 2, 1, 'g', 0, 1, 2, 'm', '2', 2, 0});

TEST(ModuleInfo, ReadsImportsAndExports) {
    wrt::ModuleInfo info;
    std::string err;
    ASSERT_TRUE(wrt::read_module_info(reinterpret_cast<const uint8_t *>(kModule.data()),
                                      kModule.size(), &info, &err))
        << err;
    ASSERT_EQ(info.imports.size(), 2u);
    EXPECT_EQ(info.imports[0].module, "q");
    EXPECT_EQ(info.imports[0].name, "f");
    EXPECT_EQ(info.imports[0].func.params.size(), 2u);
    EXPECT_EQ(info.imports[1].kind, wrt::ExternKind::memory);
    EXPECT_TRUE(info.imports[1].memory.shared);
    EXPECT_TRUE(info.imports[1].memory.has_max);
    EXPECT_EQ(info.imports[1].memory.min, 1u);
    EXPECT_EQ(info.imports[1].memory.max, 4u);
    ASSERT_EQ(info.exports.size(), 2u);
    EXPECT_EQ(info.exports[0].name, "g");
    EXPECT_EQ(info.exports[0].func.results.size(), 1u);
    EXPECT_EQ(info.exports[1].kind, wrt::ExternKind::memory);
}

TEST(ModuleInfo, MalformedBytesAreRefused) {
    const std::string cases[] = {
        "",
        bytes({0, 'a', 's', 'x', 1, 0, 0, 0}),
        kHead + bytes({1, 100, 1}), // section past the end
        kHead + bytes({1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                       0x80}),                          // endless LEB
        kHead + bytes({2, 5, 1, 1, 'q', 1, 'f', 0, 9}), // import of an unknown type
        kHead + bytes({1, 4, 1, 0x60, 0, 0}) +
            bytes({7, 5, 1, 1, 'g', 0, 7}),    // export of no function
        kHead + bytes({2, 4, 1, 200, 'q', 0}), // name longer than the section
        kModule.substr(0, kModule.size() - 3),
    };
    for (const std::string &c : cases) {
        wrt::ModuleInfo info;
        std::string err;
        EXPECT_FALSE(wrt::read_module_info(reinterpret_cast<const uint8_t *>(c.data()), c.size(),
                                           &info, &err))
            << testing::PrintToString(c);
    }
}

// Runs f with standard output going to a pipe; returns what was written.
template <class F> std::string capture_stdout(F f) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    int saved = dup(1);
    dup2(p[1], 1);
    f();
    dup2(saved, 1);
    close(saved);
    close(p[1]);
    std::string out;
    char b[4096];
    ssize_t n;
    while ((n = read(p[0], b, sizeof b)) > 0)
        out.append(b, size_t(n));
    close(p[0]);
    return out;
}

TEST(FrameFile, PublishWithARowPitch) {
    char path[] = "/tmp/qxframeXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    uint8_t head[64] = {};
    head[28] = 8, head[32] = 4; // capacity 8 x 4
    ASSERT_EQ(write(fd, head, 64), 64);
    ASSERT_EQ(ftruncate(fd, 64 + 8 * 4 * 4), 0);
    close(fd);
    ASSERT_EQ(frame_open(path), 0);
    EXPECT_EQ(g_cap_w, 8u);
    EXPECT_EQ(g_cap_h, 4u);
    uint8_t src[16 * 2];
    for (int i = 0; i < 32; i++)
        src[i] = uint8_t(i + 1);
    std::string out = capture_stdout([&] { publish_frame(src, 3, 2, 7, 16); });
    EXPECT_EQ(out, bytes({5, 0, 1, 0, 0, 0, 0, 0}));
    // Rows of 12 bytes, packed: source row 1 starts at byte 16.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(g_frame_pixels), 24),
              bytes({1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                     17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28}));
    uint32_t *h = reinterpret_cast<uint32_t *>(g_frame);
    EXPECT_EQ(h[2], 3u);
    EXPECT_EQ(h[3], 2u);
    EXPECT_EQ(h[4], 2u); // write sequence
    EXPECT_EQ(h[5], 1u); // flags & 1
    EXPECT_EQ(h[6], 1u);
    unlink(path);
}

TEST(FrameFile, CapacityPastSixtyFourBitsIsRefused) {
    char path[] = "/tmp/qxframeXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    uint8_t head[64] = {};
    for (int i = 28; i < 36; i++)
        head[i] = 0xff;
    ASSERT_EQ(write(fd, head, 64), 64);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);
    EXPECT_EQ(frame_open(path), EINVAL);
    unlink(path);
}

TEST(WakeEvent, WaitsAndClears) {
    wake_event e;
    event_init(&e);
    EXPECT_FALSE(event_wait(&e, 0)); // look only
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(event_wait(&e, 30000000));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
    event_signal(&e);
    EXPECT_TRUE(event_wait(&e, 0));
    EXPECT_FALSE(event_wait(&e, 0)); // cleared by the successful wait
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        event_signal(&e);
    });
    EXPECT_TRUE(event_wait(&e, -1));
    later.join();
}

TEST(Queue, MergeRules) {
    struct Case {
        record_header tail, next;
        bool merged;
        int16_t x, y;
    } cases[] = {
        {{3, 0, 0, 100, -5}, {3, 9, 9, 200, 5}, true, 300, 0},
        {{3, 0, 0, 20000, 0}, {3, 0, 0, 20000, 0}, false, 20000, 0},
        {{3, 0, 0, -32768, 0}, {3, 0, 0, 0, -1}, true, -32768, -1},
        {{12, 1, 5, 1, 7}, {12, 2, 5, 9, 7}, true, 9, 7},
        {{12, 1, 5, 1, 7}, {12, 1, 5, 9, 8}, false, 1, 7},
        {{13, 1, 5, 1, 2}, {13, 1, 5, 3, 4}, true, 3, 4},
        {{13, 1, 5, 1, 2}, {13, 2, 5, 3, 4}, false, 1, 2},
        {{12, 1, 5, 1, 7}, {13, 1, 5, 3, 7}, false, 1, 7},
        {{20, 1, 2, 3, 4}, {20, 1, 2, 3, 4}, false, 3, 4},
    };
    for (const Case &c : cases) {
        input_node n{c.tail, nullptr, nullptr};
        EXPECT_EQ(queue_merge(&n, c.next), c.merged) << int(c.tail.kind);
        EXPECT_EQ(n.h.x, c.x);
        EXPECT_EQ(n.h.y, c.y);
        EXPECT_EQ(n.h.aux, c.tail.aux); // identity fields stay the first record's
    }
}

// One engine for the process: the memory range checks against a real shared memory.
TEST(WasmPtr, RangesUseSixtyFourBitArithmetic) {
    std::string err;
    g_engine = wrt::engine_new(wrt::Config{}, &err);
    ASSERT_TRUE(g_engine) << err;
    wrt::MemoryType t;
    t.min = 1;
    t.max = 2;
    t.has_max = t.shared = true;
    g_memory = wrt::shared_memory_new(g_engine, t, &err);
    ASSERT_TRUE(g_memory) << err;
    uint8_t *base = wrt::memory_data(g_memory);
    EXPECT_EQ(wasm_ptr(0, 65536), base);
    EXPECT_EQ(wasm_ptr(65532, 4), base + 65532);
    EXPECT_EQ(wasm_ptr(65533, 4), nullptr);
    EXPECT_EQ(wasm_ptr(65536, 0), base + 65536);
    EXPECT_EQ(wasm_ptr(0xffffffffu, 2), nullptr); // would wrap in 32 bits
    EXPECT_EQ(wasm_ptr(16, uint64_t(1) << 33), nullptr);
    EXPECT_EQ(wasm_ptr(0, UINT64_MAX), nullptr);
}

} // namespace
