// The host imports, called by the command module: results, records, traps and their texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "harness.h"

namespace {

// Formats at most the first four bytes as two lower-case hex digits each, so a 5-byte send payload
// shows as 8 digits; shorter strings give fewer digits, and an empty string gives "".
std::string hex4(const std::string &s) {
    char b[16];
    std::string out;
    for (size_t i = 0; i < s.size() && i < 4; i++)
        snprintf(b, sizeof b, "%02x", uint8_t(s[i])), out += b;
    return out;
}

// One output record as text: probe logs by tag, other records by kind.
std::string show(const Rec &r) {
    // Kinds 1 and 2 print their value and the start of the payload, as in "send 5 07264564"; an
    // unknown kind prints only its number, so an unexpected record still shows up in a failed
    // comparison.
    switch (r.kind) {
    case 1: return "send " + std::to_string(r.value) + " " + hex4(r.payload);
    case 2: return "audio " + std::to_string(r.value) + " " + hex4(r.payload);
    case 3: return "tick " + std::to_string(r.x);
    case 5: return "frame " + std::to_string(r.value);
    case 6: return "text " + std::to_string(r.x);
    case 7: return "mouse " + std::to_string(r.x);
    case 8:
        // The order is aux, value, x, then y, so the clamped case reads "rumble 3 65535 32767 0".
        return "rumble " + std::to_string(r.aux) + " " + std::to_string(r.value) + " " +
               std::to_string(r.x) + " " + std::to_string(r.y);
    case 4:
        // A result has one value, or a second one when the payload holds the tag plus two 4-byte
        // values (9 bytes), as in "R0,5".
        if (r.tag() == 'R')
            return "R" + std::to_string(r.val(0)) +
                   (r.payload.size() >= 9 ? "," + std::to_string(r.val(1)) : "");
        if (r.tag() == 'B')
            return "B" + r.payload.substr(1);
        // Any other probe log shows its value and, only when that value is nonzero, the first 8
        // payload bytes: "L4096:abcdefgh", but plain "L0".
        return "L" + std::to_string(r.value) + (r.value ? ":" + r.payload.substr(0, 8) : "");
    default: return "kind " + std::to_string(r.kind);
    }
}

// Builds a 64-character name of '0' with only the first character replaced; name64('a') is "a"
// followed by 63 zeros. The cases pass 'A', 'g' and 'X' to get names outside lower-case hex.
std::string name64(char first = 'a') {
    std::string n(64, '0');
    n[0] = first;
    return n;
}

struct Case {
    const char *name;
    std::string input;               // records after start-up
    std::vector<std::string> output; // every record after the start-up log
    std::string err;                 // traps, as the main loop reports them
    // Passed to start_module; false starts the module without an asset folder or without a store,
    // and the assets below are then not written.
    bool assets = true, store = true;
};

// Expected standard-error text per trap. Commands after a trap still run, as the "R64" and "R5"
// room results in the trap cases show, and the process still exits with 0.
const std::string kTrap = "quarnhost: quarn_on_data: ";
const int32_t kBad = int32_t(0xfffffff0u); // an address past the end of memory

// The room records scale as the results show: rec(10,0,n,...) grants 64 bytes per unit up to 4096,
// so 64 gives 4096 and leaves 4091 after a 5-byte send, while 1 gives 64. rec(9,0,n,...) grants n
// audio frames, and one write takes at most 8192, so 10000 of 20000 leaves 11808.
const Case kCases[] = {
    {"present with width 0 traps",
     cmd(OP_PRESENT, {0, 10, 0}),
     {},
     kTrap + "present: size out of range\n"},
    {"present with a negative height traps",
     cmd(OP_PRESENT, {10, -1, 0}),
     {},
     kTrap + "present: size out of range\n"},
    {"present at the capacity publishes", cmd(OP_PRESENT, {64, 48, 0}), {"frame 1"}, ""},
    {"present one wider than the capacity traps",
     cmd(OP_PRESENT, {65, 48, 0}),
     {},
     kTrap + "present: size out of range\n"},
    {"present one taller than the capacity traps",
     cmd(OP_PRESENT, {64, 49, 0}),
     {},
     kTrap + "present: size out of range\n"},
    {"present with pixels 4 bytes short of memory traps",
     cmd(OP_PRESENT, {8, 8, 0, BUF_END}),
     {},
     kTrap + "present: pixels out of bounds\n"},
    {"frame_capacity", cmd(OP_FRAME_CAPACITY), {"R64,48"}, ""},
    {"frame_capacity outside memory traps",
     cmd(OP_FRAME_CAPACITY, {BUF_END}),
     {},
     kTrap + "frame_capacity: pointer out of bounds\n"},
    {"log of 4097 bytes does nothing", cmd(OP_LOG, {4097}), {}, ""},
    {"log of 4096 bytes", cmd(OP_LOG, {4096}), {"L4096:abcdefgh"}, ""},
    {"log of 0 bytes", cmd(OP_LOG, {0}), {"L0"}, ""},
    {"log outside memory is dropped without a trap", cmd(OP_LOG, {10, BUF_END}), {}, ""},
    {"log with a negative length does nothing", cmd(OP_LOG, {-1}), {}, ""},
    {"set_tick clamps to 0 and 240",
     cmd(OP_SET_TICK, {1000}) + cmd(OP_SET_TICK, {-5}) + cmd(OP_SET_TICK, {60}) +
         cmd(OP_SET_TICK, {0}),
     {"tick 240", "tick 0", "tick 60", "tick 0"},
     ""},
    {"text_input", cmd(OP_TEXT_INPUT, {5}) + cmd(OP_TEXT_INPUT, {0}), {"text 1", "text 0"}, ""},
    {"mouse_mode outside 0 to 3 writes 0",
     cmd(OP_MOUSE_MODE, {4}) + cmd(OP_MOUSE_MODE, {3}) + cmd(OP_MOUSE_MODE, {-1}),
     {"mouse 0", "mouse 3", "mouse 0"},
     ""},
    {"pad_rumble clamps every field",
     cmd(OP_RUMBLE, {7, 40000, -3, 70000}) + cmd(OP_RUMBLE, {-1, 5, 6, -7}),
     {"rumble 3 65535 32767 0", "rumble 0 0 5 6"},
     ""},
    {"send without room", cmd(OP_SEND, {1}) + cmd(OP_SEND_ROOM), {"R0", "R0"}, ""},
    {"send within the room",
     rec(10, 0, 64, 0, 0) + cmd(OP_SEND, {5}) + cmd(OP_SEND_ROOM),
     {"send 5 07264564", "R5", "R4091"},
     ""},
    {"send of 4097 bytes returns 0 whatever the room",
     rec(10, 0, 65535, 0, 0) + cmd(OP_SEND, {4097}) + cmd(OP_SEND_ROOM),
     {"R0", "R4096"},
     ""},
    {"send outside memory traps and keeps the room",
     rec(10, 0, 1, 0, 0) + cmd(OP_SEND, {16, BUF_END}) + cmd(OP_SEND_ROOM),
     {"R64"},
     kTrap + "send: data out of bounds\n"},
    {"send beyond the room returns 0 before the range check",
     rec(10, 0, 1, 0, 0) + cmd(OP_SEND, {65, kBad}),
     {"R0"},
     ""},
    {"audio_write of 10000 frames in a room of 20000",
     rec(9, 0, 20000, 0, 0) + cmd(OP_AUDIO_WRITE, {10000}) + cmd(OP_AUDIO_ROOM),
     {"audio 8192 0104070a", "R8192", "R11808"},
     ""},
    {"audio_write takes at most the room",
     rec(9, 0, 3, 0, 0) + cmd(OP_AUDIO_WRITE, {10}) + cmd(OP_AUDIO_WRITE, {10}),
     {"audio 3 0104070a", "R3", "R0"},
     ""},
    {"audio_write of 0 frames", rec(9, 0, 5, 0, 0) + cmd(OP_AUDIO_WRITE, {0}), {"R0"}, ""},
    {"audio_write outside memory traps",
     rec(9, 0, 5, 0, 0) + cmd(OP_AUDIO_WRITE, {4, BUF_END}) + cmd(OP_AUDIO_ROOM),
     {"R5"},
     kTrap + "audio_write: frames out of bounds\n"},
    {"asset_size of a name with an upper-case letter",
     cmd(OP_ASSET_SIZE, {}, name64('A')),
     {"R0"},
     ""},
    {"asset_size of a name with a letter past f", cmd(OP_ASSET_SIZE, {}, name64('g')), {"R0"}, ""},
    {"asset_size of a missing file", cmd(OP_ASSET_SIZE, {}, name64('b')), {"R0"}, ""},
    {"asset_size of 64 MiB", cmd(OP_ASSET_SIZE, {}, name64('c')), {"R67108864"}, ""},
    {"asset_size of 64 MiB + 1", cmd(OP_ASSET_SIZE, {}, name64('d')), {"R0"}, ""},
    {"asset_size of a small file", cmd(OP_ASSET_SIZE, {}, name64('a')), {"R11"}, ""},
    {"asset_size without an asset folder",
     cmd(OP_ASSET_SIZE, {}, name64('a')),
     {"R0"},
     "",
     false,
     true},
    {"asset_read at an offset", cmd(OP_ASSET_READ, {2, 5}, name64('a')), {"R5", "Bllo w"}, ""},
    {"asset_read past the end", cmd(OP_ASSET_READ, {11, 5}, name64('a')), {"R0"}, ""},
    {"asset_read of the end's last bytes",
     cmd(OP_ASSET_READ, {8, 100}, name64('a')),
     {"R3", "Brld"},
     ""},
    {"asset_read with size 0 and a bad buffer",
     cmd(OP_ASSET_READ, {0, 0, kBad}, name64('a')),
     {"R0"},
     ""},
    {"asset_read with a negative offset", cmd(OP_ASSET_READ, {-1, 5}, name64('a')), {"R0"}, ""},
    {"asset_read with a bad name and a bad buffer",
     cmd(OP_ASSET_READ, {0, 5, kBad}, name64('X')),
     {"R0"},
     ""},
    {"asset_read into a bad buffer traps",
     cmd(OP_ASSET_READ, {0, 5, kBad}, name64('a')),
     {},
     kTrap + "asset_read: buffer out of bounds\n"},
    {"asset_read alternating between two assets",
     cmd(OP_ASSET_READ, {0, 3}, name64('a')) + cmd(OP_ASSET_READ, {0, 3}, name64('e')) +
         cmd(OP_ASSET_READ, {6, 5}, name64('a')),
     {"R3", "Bhel", "R3", "Bxyz", "R5", "Bworld"},
     ""},
    {"store without -store",
     cmd(OP_STORE_WRITE, {3}, "abc") + cmd(OP_STORE_READ, {10}),
     {"R-1", "R0"},
     "",
     true,
     false},
    {"store written, read, removed",
     cmd(OP_STORE_WRITE, {3}, "abc") + cmd(OP_STORE_READ, {10}) + cmd(OP_STORE_READ, {2}) +
         cmd(OP_STORE_WRITE, {0}) + cmd(OP_STORE_READ, {10}) + cmd(OP_STORE_WRITE, {0}),
     {"R0", "R3", "Babc", "R2", "Bab", "R0", "R0", "R0"},
     ""},
    {"store_write of 65537 bytes", cmd(OP_STORE_WRITE, {65537, kBad}), {"R-1"}, ""},
    {"store_write with a negative length", cmd(OP_STORE_WRITE, {-1, kBad}), {"R-1"}, ""},
    {"store_read of 0 or 65537 bytes",
     cmd(OP_STORE_READ, {0}) + cmd(OP_STORE_READ, {65537}),
     {"R0", "R0"},
     ""},
    {"store_read into a bad buffer traps",
     cmd(OP_STORE_READ, {16, BUF_END}),
     {},
     kTrap + "store_read: buffer out of bounds\n"},
    {"store_write from a bad buffer traps",
     cmd(OP_STORE_WRITE, {16, BUF_END}),
     {},
     kTrap + "store_write: data out of bounds\n"},
    {"gpu_error before any GPU use is empty", cmd(OP_GPU_ERROR, {10}), {"R0"}, ""},
    {"gpu_available without a WebGPU library",
     cmd(OP_GPU_AVAILABLE) + cmd(OP_GPU_AVAILABLE) + cmd(OP_GPU_BUFFER, {16, 8}) +
         cmd(OP_GPU_ERROR, {10}) + cmd(OP_GPU_ERROR, {0}),
     {"L61:this Van", "R0", "R0", "R0", "R10", "Bthis Vantr", "R0"},
     ""},
    {"a GPU import that starts the bridge logs once",
     cmd(OP_GPU_BUFFER, {16, 8}) + cmd(OP_GPU_AVAILABLE) + cmd(OP_GPU_ERROR, {100}),
     {"L61:this Van", "R0", "R0", "R61",
      "Bthis Vantrel has no GPU support installed (libwgpu_native.so)"},
     ""},
    {"gpu_error into a bad buffer traps",
     cmd(OP_GPU_AVAILABLE) + cmd(OP_GPU_ERROR, {10, BUF_END}),
     {"L61:this Van", "R0"},
     kTrap + "gpu_error: buffer out of bounds\n"},
    {"WASI writes to standard output are dropped",
     cmd(OP_WASI_WRITE, {1, 5}) + cmd(OP_WASI_WRITE, {2, 7}) + cmd(OP_WASI_WRITE, {3, 7}),
     {"R0,5", "R0,7", "R8,99"},
     ""},
    {"host checks follow memory growth",
     cmd(OP_MEMSIZE) + cmd(OP_GROW, {1}) + cmd(OP_FRAME_CAPACITY, {4194304 + 100}) +
         cmd(OP_MEMSIZE),
     {"R4194304", "R64", "R0,48", "R4259840"}, // the width went to the new page
     ""},
};

// Lets gtest name a failing parameter by its text instead of dumping the struct's bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Imports : public ::testing::TestWithParam<Case> {};

TEST_P(Imports, ResultsRecordsTraps) {
    const Case &c = GetParam();
    Quarn q;
    // The asset files are written only after start-up, so they must exist before the input below
    // reaches the module.
    q.start_module("probe", c.assets, c.store);
    if (c.assets) {
        std::string a = q.dir() + "/assets/";
        // Asset 'a' is the 11-byte "hello world" used by the size and read cases, e.g. offset 2
        // and size 5 gives "llo w".
        write_file(a + name64('a') + ".bin", "hello world");
        write_file(a + name64('e') + ".bin", "xyz");
        write_file(a + name64('c') + ".bin", "");
        write_file(a + name64('d') + ".bin", "");
        // truncate extends the empty files; 64 << 20 is 67108864, the largest size the "64 MiB"
        // case expects back, and asset 'd' is one byte over it, so its size reads as 0.
        ASSERT_EQ(truncate((a + name64('c') + ".bin").c_str(), 64 << 20), 0);
        ASSERT_EQ(truncate((a + name64('d') + ".bin").c_str(), (64 << 20) + 1), 0);
    }
    EXPECT_EQ(q.log('H').val(0), 1); // _initialize ran before quarn_init
    // All input is written at once and then closed, so the module reaches end of input and exits;
    // drain then returns every record it wrote.
    q.write(c.input);
    q.close_input();
    std::vector<std::string> got;
    for (const Rec &r : q.drain())
        got.push_back(show(r));
    EXPECT_EQ(got, c.output);
    EXPECT_EQ(q.wait_exit(), 0);
    // Compared exactly, so an unexpected trap or an extra line fails the case even when the
    // records match.
    EXPECT_EQ(q.err(), c.err);
}

// Test names may hold only letters, digits and underscores, so every other character becomes '_':
// "log of 0 bytes" becomes "log_of_0_bytes". The cast keeps isalnum's argument in unsigned-char
// range.
INSTANTIATE_TEST_SUITE_P(Cases, Imports, ::testing::ValuesIn(kCases), [](const auto &info) {
    std::string n;
    for (const char *p = info.param.name; *p; p++)
        n += isalnum(uint8_t(*p)) ? *p : '_';
    return n;
});

// Starts from an older, longer file, so a partial overwrite would leave trailing bytes; afterwards
// the file must equal "new" exactly, with no store.tmp left beside it.
TEST(Imports, StoreWriteReplacesTheWholeFile) {
    Quarn q;
    q.start_module("probe", false, true);
    write_file(q.dir() + "/store", "an older and longer store");
    q.write(cmd(OP_STORE_WRITE, {3}, "new"));
    // 0 reports success; the failing cases in the table return -1.
    EXPECT_EQ(q.result(), 0);
    EXPECT_EQ(read_file(q.dir() + "/store"), "new");
    EXPECT_NE(access((q.dir() + "/store.tmp").c_str(), F_OK), 0);
    q.close_input();
    EXPECT_EQ(q.wait_exit(), 0);
}

TEST(Imports, CpuCountAndTime) {
    Quarn q;
    q.start_module();
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    q.write(cmd(OP_CPU_COUNT) + cmd(OP_TIME_MS) + cmd(OP_SLEEP, {200}) + cmd(OP_TIME_MS));
    // The count is clamped to 1..64: a machine reporting 128 processors expects 64.
    EXPECT_EQ(q.result(), n < 1 ? 1 : n > 64 ? 64 : n);
    // Both values are read in output order; t0 is initialised before t1 because declarators in one
    // declaration run in sequence.
    int32_t t0 = q.result(), t1 = q.result();
    EXPECT_GE(t0, 0);
    EXPECT_LT(t0, 10000);
    // The sleep makes the gap at least 200 ms; the 2000 ms ceiling leaves room for a slow
    // scheduler.
    EXPECT_GE(t1 - t0, 200);
    EXPECT_LT(t1 - t0, 2000);
    q.close_input();
    EXPECT_EQ(q.wait_exit(), 0);
}

// Records still waiting in the batch being delivered count as pending.
TEST(Imports, InputPendingWhileRecordsWait) {
    Quarn q;
    q.start_module();
    q.write(cmd(OP_INPUT_PENDING));
    // With nothing queued, the query reports 0.
    EXPECT_EQ(q.result(), 0);
    q.write(cmd(OP_TRACE, {TRACE_DATA}) + cmd(OP_SLEEP, {300}));
    EXPECT_EQ(q.log('D').val(0), 36);
    // The first query must see record 20 still waiting behind it (1); that record is then
    // delivered and logged as 'I' with 20, and the last query finds nothing left (0).
    q.write(cmd(OP_INPUT_PENDING) + rec(20, 0, 0, 0, 0) + cmd(OP_INPUT_PENDING));
    EXPECT_EQ(q.result(), 1);
    EXPECT_EQ(q.log('I').val(0), 20);
    EXPECT_EQ(q.result(), 0);
    q.close_input();
    EXPECT_EQ(q.wait_exit(), 0);
}

TEST(Imports, InputPendingAfterEndOfInput) {
    Quarn q;
    q.start_module();
    q.write(cmd(OP_TRACE, {TRACE_DATA}) + cmd(OP_SLEEP, {300}) + cmd(OP_INPUT_PENDING));
    EXPECT_EQ(q.log('D').val(0), 36);
    q.close_input();
    // The result is read only after close_input, and it is 1, so end of input counts as pending.
    EXPECT_EQ(q.result(), 1);
    EXPECT_EQ(q.wait_exit(), 0);
}

TEST(Imports, WasiSleepWaitsOnTheClock) {
    Quarn q;
    q.start_module();
    q.write(cmd(OP_WASI_SLEEP, {50}));
    // One result log carries the four values checked below, in that order.
    Rec r = q.log('R');
    EXPECT_EQ(r.val(0), 0);  // success
    EXPECT_EQ(r.val(1), 1);  // one event
    EXPECT_EQ(r.val(2), 42); // its user data
    EXPECT_GE(r.val(3), 50); // milliseconds slept
    EXPECT_LT(r.val(3), 1000);
    q.close_input();
    EXPECT_EQ(q.wait_exit(), 0);
}

} // namespace
