// Standard-input records, the coalescing queue, the main loop's delivery and its ends, and
// the tick scheduler, driven through the command module probe.
#include <gtest/gtest.h>

#include <chrono>

#include "harness.h"

namespace {

struct In {
    uint8_t kind, aux;
    uint16_t value;
    int16_t x, y;
};
std::string records(const std::vector<In> &v) {
    std::string s;
    for (const In &r : v)
        s += rec(r.kind, r.aux, r.value, r.x, r.y);
    return s;
}
std::string show(const Rec &r) {
    return std::to_string(r.val(0)) + "," + std::to_string(r.val(1)) + "," +
           std::to_string(r.val(2)) + "," + std::to_string(r.val(3)) + "," +
           std::to_string(r.val(4));
}

// Starts the probe with data tracing on and makes it sleep in a data call, so that the
// records written next wait in the queue together.
void start_busy(Quarn &q, int32_t trace, int sleep_ms = 400) {
    q.start_module();
    q.write(cmd(OP_TRACE, {trace | TRACE_DATA}) + cmd(OP_SLEEP, {sleep_ms}));
    ASSERT_EQ(q.log('D').val(0), 36); // the sleep has begun (tracing starts after its command)
}

struct MergeCase {
    const char *name;
    std::vector<In> sent;
    std::vector<std::string> delivered; // kind,aux,value,x,y of each quarn_on_input
};

const MergeCase kMerges[] = {
    {"kind 3 adds both amounts", {{3, 0, 0, 100, -5}, {3, 0, 0, 200, 5}}, {"3,0,0,300,0"}},
    {"kind 3 keeps a sum past 16 bits apart",
     {{3, 0, 0, 20000, 0}, {3, 0, 0, 20000, 0}},
     {"3,0,0,20000,0", "3,0,0,20000,0"}},
    {"kind 3 keeps a negative sum past 16 bits apart",
     {{3, 0, 0, 1, -20000}, {3, 0, 0, 1, -20000}},
     {"3,0,0,1,-20000", "3,0,0,1,-20000"}},
    {"kind 3 sums at the range's edge merge",
     {{3, 0, 0, 32000, -32000}, {3, 0, 0, 767, -768}},
     {"3,0,0,32767,-32768"}},
    {"kind 12 with another y stays apart",
     {{12, 0, 5, 1, 1}, {12, 0, 5, 2, 2}},
     {"12,0,5,1,1", "12,0,5,2,2"}},
    {"kind 12 with the same value and y keeps the last x in the first's place",
     {{12, 1, 5, 1, 7}, {12, 2, 5, 9, 7}, {12, 3, 5, 4, 7}, {20, 0, 0, 0, 0}},
     {"12,1,5,4,7", "20,0,0,0,0"}},
    {"kind 13 with the same value and aux takes x and y",
     {{13, 1, 5, 1, 2}, {13, 1, 5, 3, 4}},
     {"13,1,5,3,4"}},
    {"kind 13 with another aux stays apart",
     {{13, 1, 5, 1, 2}, {13, 2, 5, 3, 4}},
     {"13,1,5,1,2", "13,2,5,3,4"}},
    {"kind 13 with another value stays apart",
     {{13, 1, 5, 1, 2}, {13, 1, 6, 3, 4}},
     {"13,1,5,1,2", "13,1,6,3,4"}},
    {"other kinds never merge", {{20, 1, 2, 3, 4}, {20, 1, 2, 3, 4}}, {"20,1,2,3,4", "20,1,2,3,4"}},
    {"only the tail takes a merge",
     {{3, 0, 0, 100, 0}, {20, 0, 0, 0, 0}, {3, 0, 0, 50, 0}},
     {"3,0,0,100,0", "20,0,0,0,0", "3,0,0,50,0"}},
    {"kind, aux and value arrive unsigned, x and y signed",
     {{200, 255, 65535, -1, -32768}},
     {"200,255,65535,-1,-32768"}},
};

class Merge : public ::testing::TestWithParam<MergeCase> {};
void PrintTo(const MergeCase &c, std::ostream *os) { *os << c.name; }

TEST_P(Merge, DeliveredRecords) {
    const MergeCase &c = GetParam();
    Quarn q;
    start_busy(q, 0);
    q.write(records(c.sent));
    q.close_input();
    std::vector<std::string> got;
    for (const Rec &r : q.drain())
        if (r.kind == 4 && r.tag() == 'I')
            got.push_back(show(r));
    EXPECT_EQ(got, c.delivered);
    EXPECT_EQ(q.wait_exit(), 0);
    EXPECT_EQ(q.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, Merge, ::testing::ValuesIn(kMerges), [](const auto &info) {
    std::string n;
    for (const char *p = info.param.name; *p; p++)
        n += isalnum(uint8_t(*p)) ? *p : '_';
    return n;
});

// A record already taken by the main loop is never merged into.
TEST(Queue, NoMergeIntoTakenRecord) {
    Quarn q;
    start_busy(q, 0);
    q.write(rec(3, 0, 0, 100, 0) + cmd(OP_SLEEP, {300})); // taken together after the first sleep
    EXPECT_EQ(q.log('I').val(3), 100);
    EXPECT_EQ(q.log('D').val(0), 36); // second sleep begun; the batch is taken
    q.write(rec(3, 0, 0, 5, 0));
    EXPECT_EQ(q.log('I').val(3), 5);
    q.close_input();
    EXPECT_EQ(q.wait_exit(), 0);
}

// Input records, then a quit record, then a resize: all three delivered in order, then the
// process ends with 0 without calling quarn_update.
TEST(MainLoop, QuitAfterTheWholeBatch) {
    Quarn q;
    start_busy(q, TRACE_UPDATE);
    q.write(records({{20, 0, 0, 1, 1}, {6, 0, 0, 0, 0}, {8, 0, 0, 10, 20}}));
    std::string tags;
    for (const Rec &r : q.drain())
        if (r.kind == 4)
            tags += r.tag();
    EXPECT_EQ(tags, "UIZ"); // the sleep's batch gets its update; the quit batch none
    EXPECT_EQ(q.wait_exit(), 0);
}

// The record that comes right before the end of input is delivered, at rate 0 too.
TEST(MainLoop, LastRecordBeforeEndOfInput) {
    Quarn q;
    q.start_module();
    q.write(rec(21, 0, 0, 4, 4));
    q.close_input();
    std::vector<Rec> all = q.drain();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(show(all.back()), "21,0,0,4,4");
    EXPECT_EQ(q.wait_exit(), 0);
}

struct DataCase {
    const char *name;
    int32_t alloc_mode;
    std::string payload; // the data record after the mode is set
    std::string tags;    // A alloc, D on_data, F1 free of the module's buffer, F2 of a high pointer
};

const DataCase kData[] = {
    {"empty data record", 0, "", "A0 D0 F1"},
    {"allocation returns 0", 1, "abc", "A3"},
    {"pointer too high for the payload", 2, "123456789", "A9 F2"},
    {"pointer whose payload just fits", 2, "12345678", "A8 D8 F2"},
};

class Data : public ::testing::TestWithParam<DataCase> {};
void PrintTo(const DataCase &c, std::ostream *os) { *os << c.name; }

TEST_P(Data, AllocDataFree) {
    const DataCase &c = GetParam();
    Quarn q;
    q.start_module();
    q.write(cmd(OP_TRACE, {TRACE_ALLOC | TRACE_FREE | TRACE_DATA}) +
            cmd(OP_ALLOC_MODE, {c.alloc_mode}) +
            rec(7, 0, uint16_t(c.payload.size()), 0, 0, c.payload));
    q.close_input();
    std::string tags;
    for (const Rec &r : q.drain())
        if (r.kind == 4 && (r.tag() == 'A' || r.tag() == 'D' || r.tag() == 'F'))
            tags += (tags.empty() ? "" : " ") + std::string(1, r.tag()) + std::to_string(r.val(0));
    // Tracing starts inside the trace command's own on_data call: its quarn_free is traced,
    // then the mode command goes through the module's buffer.
    EXPECT_EQ(tags, "F1 A36 D36 F1 " + c.tags);
    EXPECT_EQ(q.wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Data, ::testing::ValuesIn(kData), [](const auto &info) {
    std::string n;
    for (const char *p = info.param.name; *p; p++)
        n += isalnum(uint8_t(*p)) ? *p : '_';
    return n;
});

TEST(MainLoop, LargestDataRecordArrivesWhole) {
    Quarn q;
    q.start_module("probe", false, true);
    std::string body;
    for (int i = 0; i < 65535 - 36; i++)
        body += char(i * 7 + i / 251);
    q.write(cmd(OP_STORE_WRITE, {int32_t(body.size()), BUF_OWN}, body));
    EXPECT_EQ(q.result(), 0);
    EXPECT_EQ(read_file(q.dir() + "/store"), body);
    q.close_input();
    EXPECT_EQ(q.wait_exit(), 0);
}

// Scale goes to quarn_on_scale only when not 0 and new; every resize reaches quarn_on_resize
// with its size sign-extended.
TEST(MainLoop, ResizeAndScale) {
    Quarn q;
    q.start_module();
    q.write(
        records({{8, 0, 2, 100, 50}, {8, 0, 2, 200, 100}, {8, 0, 0, 300, 150}, {8, 0, 3, -1, -2}}));
    q.close_input();
    std::string seen;
    for (const Rec &r : q.drain())
        if (r.kind == 4 && (r.tag() == 'S' || r.tag() == 'Z'))
            seen += std::string(1, r.tag()) + std::to_string(r.val(0)) +
                    (r.tag() == 'Z' ? "x" + std::to_string(r.val(1)) : "") + " ";
    EXPECT_EQ(seen, "S2 Z100x50 Z200x100 Z300x150 S3 Z-1x-2 ");
    EXPECT_EQ(q.wait_exit(), 0);
}

// A trap in an export other than quarn_update is reported and the loop goes on.
TEST(MainLoop, TrapsOutsideUpdateAreReported) {
    Quarn q;
    q.start_module();
    q.write(cmd(OP_TRACE, {TRACE_FREE | TRACE_UPDATE}) + cmd(OP_TRAP_INPUT, {1}) +
            rec(20, 0, 0, 0, 0) + cmd(OP_TRAP_INPUT, {0}) + rec(21, 0, 0, 0, 0) + cmd(OP_TRAP));
    EXPECT_EQ(q.log('I').val(0), 21);
    EXPECT_EQ(q.log('F').val(0), 1); // quarn_free after the trapping quarn_on_data
    EXPECT_EQ(q.log('U').tag(), 'U');
    q.close_input();
    EXPECT_EQ(q.wait_exit(), 0);
    EXPECT_EQ(q.err(), "quarnhost: quarn_on_input: RuntimeError: unreachable\n"
                       "quarnhost: quarn_on_data: RuntimeError: unreachable\n");
}

TEST(MainLoop, TrapInUpdateEndsWithStatus1) {
    Quarn q;
    q.start_module();
    q.write(cmd(OP_TRAP_UPDATE, {1}));
    EXPECT_EQ(q.wait_exit(), 1);
    EXPECT_EQ(q.err(), "quarnhost: quarn_update: RuntimeError: unreachable\n");
}

struct QuitCase {
    int32_t code;
    int status;
};
class Quit : public ::testing::TestWithParam<QuitCase> {};

TEST_P(Quit, ModuleCodeBecomesStatus) {
    Quarn q;
    q.start_module();
    q.write(cmd(OP_SEND_ROOM) + cmd(OP_QUIT, {GetParam().code}) + cmd(OP_SEND_ROOM));
    EXPECT_EQ(q.result(), 0);
    EXPECT_EQ(q.wait_exit(), GetParam().status);
    Rec r;
    EXPECT_FALSE(q.next(&r, 200)) << "nothing runs after quit";
}

INSTANTIATE_TEST_SUITE_P(Codes, Quit,
                         ::testing::Values(QuitCase{0, 0}, QuitCase{7, 7}, QuitCase{125, 125},
                                           QuitCase{126, 1}, QuitCase{-1, 1}));

TEST(Rooms, SendRoomIsReplacedNotAdded) {
    Quarn q;
    q.start_module();
    q.write(cmd(OP_SEND, {1}) + cmd(OP_SEND_ROOM));
    EXPECT_EQ(q.result(), 0);
    EXPECT_EQ(q.result(), 0);
    q.write(rec(10, 0, 64, 0, 0) + cmd(OP_SEND_ROOM) + cmd(OP_SEND, {4096}) + cmd(OP_SEND, {1}));
    EXPECT_EQ(q.result(), 4096);
    EXPECT_EQ(q.result(), 4096);
    EXPECT_EQ(q.result(), 0);
    q.write(rec(10, 0, 100, 0, 0) + rec(10, 0, 1, 0, 0) + cmd(OP_SEND_ROOM));
    EXPECT_EQ(q.result(), 64);
    q.write(rec(9, 0, 300, 0, 0) + rec(9, 0, 20, 0, 0) + cmd(OP_AUDIO_ROOM));
    EXPECT_EQ(q.result(), 20);
    q.close_input();
    EXPECT_EQ(q.wait_exit(), 0);
}

TEST(Surface, LongRequestEndsTheInput) {
    Quarn q;
    q.start_module();
    q.write(rec(16, 0, 8, 0, 0, "12345678") + cmd(OP_CPU_COUNT));
    EXPECT_GE(q.result(), 1); // a short request is taken and the input goes on
    q.write(rec(16, 0, 300, 0, 0) + std::string(300, 'x') + cmd(OP_CPU_COUNT));
    EXPECT_EQ(q.wait_exit(), 0);
    Rec r;
    while (q.next(&r, 100))
        EXPECT_NE(r.tag(), 'R') << "a record after the long request was read";
}

// Counts quarn_update calls (traced) within a window.
int updates_within(Quarn &q, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int n = 0;
    Rec r;
    for (;;) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                           end - std::chrono::steady_clock::now())
                           .count());
        if (left <= 0 || !q.next(&r, left))
            return n;
        n += r.kind == 4 && r.tag() == 'U';
    }
}

TEST(Scheduler, RateZeroSleepsUntilARecord) {
    Quarn q;
    q.start_module();
    q.write(cmd(OP_TRACE, {TRACE_UPDATE}));
    EXPECT_EQ(q.log('U', 20000).tag(), 'U'); // the command's own batch
    EXPECT_EQ(updates_within(q, 400), 0);
    // Room and surface records do not wake the loop.
    q.write(rec(9, 0, 5, 0, 0) + rec(10, 0, 5, 0, 0) + rec(16, 0, 2, 0, 0, "ab"));
    EXPECT_EQ(updates_within(q, 400), 0);
    q.write(rec(20, 0, 0, 0, 0));
    EXPECT_EQ(q.log('U', 20000).tag(), 'U');
    EXPECT_EQ(updates_within(q, 400), 0);
    q.close_input();
    EXPECT_EQ(q.wait_exit(), 0);
}

TEST(Scheduler, TicksAtTheModulesRate) {
    Quarn q;
    q.start_module();
    q.write(cmd(OP_TRACE, {TRACE_UPDATE}) + cmd(OP_SET_TICK, {50}));
    Rec tick = q.next_of(3);
    EXPECT_EQ(tick.x, 50);
    // 50 ticks a second: never more (a late loop does not catch up), and not far fewer even on a
    // loaded machine.
    int n = updates_within(q, 1000);
    EXPECT_GE(n, 25);
    EXPECT_LE(n, 52);
    q.write(cmd(OP_SET_TICK, {0}));
    EXPECT_EQ(q.next_of(3).x, 0);
    updates_within(q, 100); // the updates of ticks already due
    EXPECT_EQ(updates_within(q, 400), 0);
    q.close_input();
    EXPECT_EQ(q.wait_exit(), 0); // ends at the next wake-up, whatever the rate
}

} // namespace
