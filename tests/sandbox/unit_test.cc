// In-process checks of quarnhost's routines that a module cannot reach alone: the module
// reader on malformed bytes, publish_frame with a row pitch (the GPU read-back path), the
// escaping of standard-error lines, the wake event, the queue's byte count, and wasm_ptr's
// 64-bit range arithmetic.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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

// Tables are counted whether defined or imported: they share the entries an instance may have.
TEST(ModuleInfo, CountsTables) {
    // type ()->(); import "e" "t" table funcref 0; table section with two funcref tables
    const std::string m = kHead + bytes({1, 4, 1, 0x60, 0, 0}) +
                          bytes({2, 9, 1, 1, 'e', 1, 't', 1, 0x70, 0, 0}) +
                          bytes({4, 8, 2, 0x70, 0, 1, 0x70, 1, 1, 2});
    wrt::ModuleInfo info;
    std::string err;
    ASSERT_TRUE(
        wrt::read_module_info(reinterpret_cast<const uint8_t *>(m.data()), m.size(), &info, &err))
        << err;
    EXPECT_EQ(info.tables, 3u);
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

// Runs f with a standard stream (1 or 2) going to a pipe; returns what was written.
template <class F> std::string capture(int fd, F f) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    int saved = dup(fd);
    dup2(p[1], fd);
    f();
    dup2(saved, fd);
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
    std::string out = capture(1, [&] { publish_frame(src, 3, 2, 7, 16); });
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

// Text from the module reaches standard error with its control bytes, C1 controls, malformed
// UTF-8 and backslashes escaped; printable UTF-8 stays as it is.
TEST(FailLine, EscapesWhatCouldForgeALine) {
    struct Case {
        const char *message, *line;
    } cases[] = {
        {"plain text", "quarnhost: ctx: plain text\n"},
        {"a\nquarnhost: forged\x1b[31m", "quarnhost: ctx: a\\x0aquarnhost: forged\\x1b[31m\n"},
        {"tab\t cr\r del\x7f", "quarnhost: ctx: tab\\x09 cr\\x0d del\\x7f\n"},
        {"back\\slash", "quarnhost: ctx: back\\\\slash\n"},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
         "quarnhost: ctx: \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\n"},
        {"csi \xc2\x9b"
         "2J nel \xc2\x85",
         "quarnhost: ctx: csi \\xc2\\x9b2J nel \\xc2\\x85\n"},
        {"nbsp \xc2\xa0", "quarnhost: ctx: nbsp \xc2\xa0\n"},
        {"bad \xff \xc3 \x80", "quarnhost: ctx: bad \\xff \\xc3 \\x80\n"},
        {"overlong \xc0\x8a surrogate \xed\xa0\x80",
         "quarnhost: ctx: overlong \\xc0\\x8a surrogate \\xed\\xa0\\x80\n"},
        {"cut \xe2\x82", "quarnhost: ctx: cut \\xe2\\x82\n"},
        {"", "quarnhost: ctx\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(capture(2, [&] { fail("ctx", c.message); }), c.line) << c.message;
    std::string longer(5000, 'z');
    longer[4000] = '\n';
    std::string line = capture(2, [&] { fail("ctx", longer.c_str()); });
    EXPECT_EQ(line.size(), 11 + 5 + 5000 + 3 + 1);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

// The queue's byte count: an appended record adds its cost, a merged one adds nothing, and a
// delivered node gives its cost back.
TEST(Queue, CountsQueuedBytes) {
    event_init(&g_queue_event);
    auto node = [](uint8_t kind, uint16_t value) {
        auto *n = static_cast<input_node *>(calloc(1, sizeof(input_node)));
        n->h = {kind, 0, value, 1, 1};
        if (kind == IN_DATA)
            n->payload = static_cast<uint8_t *>(malloc(value + 1u));
        return n;
    };
    ASSERT_EQ(queued_bytes(), 0u);
    queue_push(node(IN_SUM_XY, 0));
    size_t one = queued_bytes();
    EXPECT_GE(one, sizeof(input_node));
    queue_push(node(IN_SUM_XY, 0)); // merges into the tail
    EXPECT_EQ(queued_bytes(), one);
    queue_push(node(IN_DATA, 1000));
    EXPECT_GE(queued_bytes(), 2 * one + 1000);
    for (input_node *n = queue_take(); n;) {
        input_node *next = n->next;
        queue_node_free(n);
        n = next;
    }
    EXPECT_EQ(queued_bytes(), 0u);
    g_pending.store(0);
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
