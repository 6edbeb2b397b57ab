// A whole module session: a shared memory, module threads working on it with atomics, data and
// audio records, an asset, the store and frames, checked byte for byte on standard output and
// in the frame file. Also the module-thread limit.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

// The picture probe.c's threads draw (its pattern()), written out here from its definition.
uint32_t pixel(int x, int y, int seed) {
    return (uint32_t(x * 7 + seed) & 0xff) | (uint32_t(y * 13) & 0xff) << 8 |
           (uint32_t(x ^ y) & 0xff) << 16 | 0xff000000u;
}

TEST(Module, WholeSession) {
    Quarn q;
    FrameSpec f;
    f.cap_w = 64;
    f.cap_h = 48;
    q.start_module("probe", true, true, f);
    std::string asset;
    for (int i = 0; i < 300; i++)
        asset += char('A' + i % 23);
    std::string name(64, 'f');
    write_file(q.dir() + "/assets/" + name + ".bin", asset);
    std::string stored = "saved game: level 3";

    q.write(rec(10, 0, 2, 0, 0) + rec(9, 0, 1000, 0, 0) + // 128 bytes to send, 1000 audio frames
            cmd(OP_RENDER, {4, 40, 30, 9, 1}) +           // 4 threads draw 40x30, then present
            cmd(OP_WORK, {8, 100000}) +                   // 8 threads x 100000 atomic increments
            cmd(OP_ASSET_READ, {100, 50}, name) +         // bytes 100 to 149 of the asset
            cmd(OP_STORE_WRITE, {int32_t(stored.size())}, stored) + cmd(OP_STORE_READ, {100}) +
            cmd(OP_SEND, {100}) + cmd(OP_SEND, {100}) + // the second does not fit the room
            cmd(OP_AUDIO_WRITE, {600}) + cmd(OP_AUDIO_WRITE, {600}) + rec(8, 0, 2, 320, 200) +
            rec(3, 0, 0, 4, 5) + rec(3, 0, 0, -1, 1) + rec(6, 0, 0, 0, 0));

    std::vector<Rec> out = q.drain();
    EXPECT_EQ(q.wait_exit(), 0);
    EXPECT_EQ(q.err(), "");

    std::string send_bytes, audio_bytes;
    for (int i = 0; i < 100; i++)
        send_bytes += char(i * 31 + 7);
    for (int i = 0; i < 600 * 4; i++)
        audio_bytes += char(i * 3 + 1);
    auto r = [](int32_t v) {
        std::string s = "R";
        for (int i = 0; i < 4; i++)
            s += char(uint32_t(v) >> (8 * i));
        return s;
    };
    auto t = [](int32_t id) {
        std::string s = "T";
        for (int i = 0; i < 4; i++)
            s += char(uint32_t(id) >> (8 * i));
        return s;
    };
    struct Want {
        uint8_t kind;
        uint16_t value;
        std::string payload;
        int16_t x = 0, y = 0;
    };
    std::vector<Want> want = {
        {4, 9, std::string("H\1\0\0\0\1\0\0\0", 9)},
        {4, 5, t(2)},
        {4, 5, t(3)},
        {4, 5, t(4)},
        {4, 5, t(5)},
        {4, 5, r(30)}, // rows drawn
        {5, 1, ""},    // the frame
    };
    for (int id = 6; id < 14; id++)
        want.push_back({4, 5, t(id)});
    want.push_back({4, 5, r(800000)});
    want.push_back({4, 5, r(50)});
    want.push_back({4, 51, "B" + asset.substr(100, 50)});
    want.push_back({4, 5, r(0)});
    want.push_back({4, 5, r(int32_t(stored.size()))});
    want.push_back({4, uint16_t(stored.size() + 1), "B" + stored});
    want.push_back({1, 100, send_bytes});
    want.push_back({4, 5, r(100)});
    want.push_back({4, 5, r(0)}); // 28 bytes of room left
    want.push_back({2, 600, audio_bytes});
    want.push_back({4, 5, r(600)});
    want.push_back({2, 400, audio_bytes.substr(0, 1600)});
    want.push_back({4, 5, r(400)});
    want.push_back({4, 5, std::string("S\2\0\0\0", 5)});
    want.push_back({4, 9, std::string("Z\x40\1\0\0\xc8\0\0\0", 9)});
    want.push_back({4, 21, std::string("I\3\0\0\0\0\0\0\0\0\0\0\0\3\0\0\0\6\0\0\0", 21)});
    // The two relative moves are merged when the second is queued before the module takes the
    // first, which depends on scheduling; unmerged they must be the two moves as sent.
    if (out.size() == want.size() + 1) {
        const Rec &first = out[out.size() - 2], &second = out.back();
        ASSERT_EQ(first.tag(), 'I');
        ASSERT_EQ(second.tag(), 'I');
        EXPECT_EQ(std::vector<int32_t>({first.val(0), first.val(3), first.val(4)}),
                  std::vector<int32_t>({3, 4, 5}));
        EXPECT_EQ(std::vector<int32_t>({second.val(0), second.val(3), second.val(4)}),
                  std::vector<int32_t>({3, -1, 1}));
        want.back() = {first.kind, first.value, first.payload, first.x, first.y};
        want.push_back({second.kind, second.value, second.payload, second.x, second.y});
    }
    ASSERT_EQ(out.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(out[i].kind, want[i].kind);
        EXPECT_EQ(out[i].aux, 0);
        EXPECT_EQ(out[i].value, want[i].value);
        EXPECT_EQ(out[i].x, want[i].x);
        EXPECT_EQ(out[i].y, want[i].y);
        EXPECT_EQ(out[i].payload, want[i].payload);
    }

    std::string frame = q.frame();
    ASSERT_EQ(frame.size(), 64u + 64 * 48 * 4);
    EXPECT_EQ(frame.substr(0, 8), std::string("VAFB\1\0\0\0", 8));
    EXPECT_EQ(le32(frame, 8), 40u);
    EXPECT_EQ(le32(frame, 12), 30u);
    EXPECT_EQ(le32(frame, 16), 2u);
    EXPECT_EQ(le32(frame, 20), 1u);
    EXPECT_EQ(le32(frame, 24), 1u);
    size_t bad = 0;
    for (int y = 0; y < 30; y++)
        for (int x = 0; x < 40; x++)
            bad += le32(frame, 64 + size_t(y * 40 + x) * 4) != pixel(x, y, 9);
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(frame.substr(64 + 40 * 30 * 4),
              std::string(64 * 48 * 4 - 40 * 30 * 4, '\0')); // untouched
    EXPECT_EQ(read_file(q.dir() + "/store"), stored);
}

// 64 module threads at once; the 65th spawn returns -1 without using an id; when threads have
// ended, spawning works again with the next id.
TEST(Module, ThreadLimit) {
    Quarn q;
    q.start_module();
    q.write(cmd(OP_HOLD, {64}));
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(q.log('T').val(0), 2 + i);
    EXPECT_EQ(q.result(30000), 64);
    q.write(cmd(OP_HOLD, {1}));
    EXPECT_EQ(q.log('T').val(0), -1);
    EXPECT_EQ(q.result(), 0);
    q.write(cmd(OP_RELEASE, {64}) + cmd(OP_SPAWN_RETRY));
    EXPECT_GE(q.result(30000), 64);
    EXPECT_EQ(q.result(30000), 66);
    q.close_input();
    EXPECT_EQ(q.wait_exit(), 0);
    EXPECT_EQ(q.err(), "");
}

// A module whose threads find no wasi_thread_start: the thread does nothing, the slot frees.
TEST(Module, ThreadWithoutStartExport) {
    Quarn q;
    std::string m = wat_module(q.dir(), "nostart", R"((module
    (import "env" "memory" (memory 1 1 shared))
    (import "wasi" "thread-spawn" (func $spawn (param i32) (result i32)))
    (import "quarn" "log" (func $log (param i32 i32)))
    (func (export "quarn_init") (result i32) (local $i i32) (local $id i32)
      ;; 100 spawns, one after another: each thread ends at once, so slots come back
      (loop $l
        (local.set $id (call $spawn (i32.const 0)))
        (if (i32.lt_s (local.get $id) (i32.const 0))
          (then (drop (memory.atomic.wait32 (i32.const 64) (i32.const 0) (i64.const 20000000)))))
        (if (i32.ge_s (local.get $id) (i32.const 0))
          (then (local.set $i (i32.add (local.get $i) (i32.const 1)))))
        (br_if $l (i32.lt_u (local.get $i) (i32.const 100))))
      (i32.store (i32.const 0) (local.get $id))
      (call $log (i32.const 0) (i32.const 4))
      (i32.const 0))
    (func (export "quarn_alloc") (param i32) (result i32) (i32.const 0))
    (func (export "quarn_free") (param i32))
    (func (export "quarn_on_resize") (param i32 i32))
    (func (export "quarn_on_data") (param i32 i32))
    (func (export "quarn_update"))))");
    q.make_frame();
    q.start({"-frame", q.frame_path(), "-module", m});
    Rec last = q.next_of(4, 60000);
    ASSERT_EQ(last.payload.size(), 4u);
    EXPECT_GE(le32(last.payload, 0), 101u); // ids from 2; failed spawns use none
    q.close_input();
    EXPECT_EQ(q.wait_exit(), 0);
    EXPECT_EQ(q.err(), "");
}

} // namespace
