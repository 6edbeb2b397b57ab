// ANSI music: strings parsed into notes that the engine's music thread plays through the tone
// interface. A recording tone double stands in for the host's tone device and records each tone
// and silence; a gate in it holds the music thread inside a note, so that tests can see whether a
// write waits for its notes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/console_host.h"
#include "console_fixture.h"
#include "stderr_lines.h"

namespace {

using namespace console_test;
using namespace std::chrono_literals;

struct tone_event {
    double hz;
    unsigned long ms;
    bool operator==(const tone_event &o) const {
        return ms == o.ms && (hz - o.hz < 0.001 && o.hz - hz < 0.001);
    }
};

std::ostream &operator<<(std::ostream &os, const tone_event &t) {
    return os << "(" << t.hz << " Hz, " << t.ms << " ms)";
}

struct tone_recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<tone_event> events;
    bool gate_open = true;
    unsigned held = 0;   // threads waiting at the closed gate
    bool device = false; // tone_open's answer: tones through xptone or through xpbeep
    std::atomic<bool> cancel{false};
    unsigned shapes_other_than_6 = 0;

    void record(double hz, unsigned long ms) {
        std::unique_lock<std::mutex> lock(m);
        ++held;
        cv.notify_all();
        cv.wait(lock, [this] { return gate_open; });
        --held;
        events.push_back({hz, ms});
        cv.notify_all();
    }
    // True once a thread waits at the gate with its note (false after ten seconds).
    bool wait_held() {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 10s, [&] { return held != 0; });
    }
    void open_gate(bool open) {
        std::lock_guard<std::mutex> lock(m);
        gate_open = open;
        cv.notify_all();
    }
    // The events once there are at least n of them (or after two seconds).
    std::vector<tone_event> wait_for(size_t n) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, 2s, [&] { return events.size() >= n; });
        return events;
    }
    std::vector<tone_event> snapshot() {
        std::lock_guard<std::mutex> lock(m);
        return events;
    }
};

tone_recorder *rec(void *user) { return static_cast<tone_recorder *>(user); }

const console_host_hooks k_tone_double = {
    nullptr,
    [](void *u) { return rec(u)->device; },
    [](void *u, double hz, unsigned long ms, unsigned shape) {
        if (shape != 6)
            ++rec(u)->shapes_other_than_6;
        rec(u)->record(hz, ms);
        return true;
    },
    [](void *u, double hz, unsigned long ms) { rec(u)->record(hz, ms); },
    [](void *) { return true; },
    [](void *) { return true; },
    nullptr,
    nullptr,
    [](void *u) { return rec(u)->cancel.load(); },
};

class Music : public ::testing::Test {
  protected:
    void SetUp() override {
        fresh_console();
        console_set_host_hooks(&k_tone_double, &tones);
    }
    void TearDown() override {
        console_set_host_hooks(nullptr, nullptr);
        linux_vidkit_cleanup();
    }
    tone_recorder tones;
};

double hz(int note) { return music_note_millihertz(note) / 1000.0; }

// One note at the default tempo 120 in quarter notes: 438 ms of tone, 62 of silence.
std::vector<tone_event> quarter(double frequency) { return {{frequency, 438}, {0, 62}}; }

std::vector<tone_event> operator+(std::vector<tone_event> a, const std::vector<tone_event> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Notes in octave 4 (the default): a letter's semitone + 1 + 48.
constexpr int C4 = 49, D4 = 51, E4 = 53, F4 = 54;

TEST_F(Music, StringsPlayTheirNotesWithTheirTiming) {
    struct {
        const char *what;
        std::string bytes;
        std::vector<tone_event> want;
    } cases[] = {
        {"three quarter notes at tempo 120", "\x1b[|T120 L4 D E F\x0e",
         quarter(hz(D4)) + quarter(hz(E4)) + quarter(hz(F4))},
        {"a staccato eighth", "\x1b[|MS D8\x0e", {{hz(D4), 188}, {0, 62}}},
        {"a dotted quarter", "\x1b[|D.\x0e", {{hz(D4), 657}, {0, 93}}},
        // (An L first in a CSI | string would be the legato prefix.)
        {"L0 counts as 1", "\x1b[|T120 L0 D\x0e", {{hz(D4), 1750}, {0, 250}}},
        {"L100 counts as 64", "\x1b[|T120 L100 D\x0e", {{hz(D4), 28}, {0, 3}}},
        {"a note's own length", "\x1b[|D2\x0e", {{hz(D4), 875}, {0, 125}}},
        {"legato has no silence", "\x1b[|ML D\x0e", {{hz(D4), 500}}},
        {"the prefix L is legato and takes the 8 after it", "\x1b[|L8D\x0e", {{hz(D4), 500}}},
        {"O9 is octave 6, whose notes sound", "\x1b[|O9 D\x0e", quarter(hz(75))},
        {"< and > stay within the octaves", "\x1b[|O0<C>>>>>>>>C\x0e",
         quarter(hz(1)) + quarter(hz(73))},
        {"sharps and flats", "\x1b[|C#D-E+\x0e",
         quarter(hz(C4 + 1)) + quarter(hz(D4 - 1)) + quarter(hz(E4 + 1))},
        {"N34 is the A of 440 Hz", "\x1b[|N34\x0e", quarter(440.0)},
        {"N1 and N84 are the lowest and highest notes", "\x1b[|N1N84\x0e",
         quarter(65.406) + quarter(7902.2)},
        {"N0 and P are rests", "\x1b[|N0P4\x0e", quarter(0) + quarter(0)},
        {"N85 is silent", "\x1b[|N85\x0e", quarter(0)},
        {"a tempo past its range is 255",
         "\x1b[|T99999999999999999999999999 D\x0e",
         {{hz(D4), 206}, {0, 29}}},
        {"a tempo below its range is 32", "\x1b[|T1 L1 P\x0e", {{0, 6563}, {0, 937}}},
        {"lower-case letters", "\x1b[|t120 l4 d\x0e", quarter(hz(D4))},
        {"a byte outside the language abandons the string", "\x1b[|D X\x0e", {}},
        {"CSI | takes F as a prefix", "\x1b[|FD\x0e", quarter(hz(D4))},
        {"CSI N in music mode 1 plays F as a note", "\x1b[NFD\x0e",
         quarter(hz(F4)) + quarter(hz(D4))},
        {"CSI N in music mode 0 opens no string", "\x1b[=0M\x1b[NFD\x0e", {}},
        {"CSI M opens a string in music mode 2", "\x1b[=2M\x1b[MD\x0e", quarter(hz(D4))},
    };
    for (bool device : {false, true}) {
        for (const auto &c : cases) {
            {
                std::lock_guard<std::mutex> lock(tones.m);
                tones.events.clear();
                tones.device = device;
            }
            fresh_console();
            engine_fixture e;
            // Foreground notes (the default): the write returns once they have been played.
            e.write(c.bytes);
            EXPECT_EQ(tones.snapshot(), c.want) << c.what << (device ? " (tone device)" : "");
            EXPECT_EQ(e->music_collecting, 0) << c.what;
        }
    }
    EXPECT_EQ(tones.shapes_other_than_6, 0u);
}

TEST_F(Music, LongStringsAndNumbersStayBounded) {
    engine_fixture e;
    // 3000 notes in one string: the buffer keeps what fits, the rest is dropped, and the string
    // still ends at SO.
    e.write("\x1b[|MLT255L64" + std::string(3000, 'C') + "\x0e" + "ok");
    const size_t played = tones.snapshot().size();
    EXPECT_GT(played, 900u);
    EXPECT_LT(played, size_t(MUSIC_BUF));
    EXPECT_EQ(row_text(1), "ok");
    {
        std::lock_guard<std::mutex> lock(tones.m);
        tones.events.clear();
    }
    e.write("\x1b[|O99999999999999999999999999999999 L99999999999999999999 N999999999999999\x0e");
    EXPECT_EQ(tones.snapshot(), (std::vector<tone_event>{{0, 14}}))
        << "length 64 at the kept tempo 255 and legato, a silent note";
    EXPECT_EQ(e->music_octave, 6);
}

TEST_F(Music, ForegroundNotesMakeTheWriteWaitAndBackgroundNotesDoNot) {
    engine_fixture e;
    tones.open_gate(false);
    // Background: the write returns with the note not yet played.
    e.write("\x1b[|MB C\x0e" + std::string("x"));
    EXPECT_EQ(row_text(1), "x");
    EXPECT_TRUE(tones.snapshot().empty());
    tones.open_gate(true);
    EXPECT_EQ(tones.wait_for(2).size(), 2u);

    // Foreground: the write returns only after its notes were played.
    tones.open_gate(false);
    std::atomic<bool> returned{false};
    std::thread writer([&] {
        e.write("\x1b[|MF C D\x0e");
        returned = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(returned.load()) << "the write waits for its notes";
    tones.open_gate(true);
    writer.join();
    EXPECT_EQ(tones.snapshot().size(), 6u);
}

TEST_F(Music, AWaitForForegroundNotesEndsWhenTheConnectionGoes) {
    engine_fixture e;
    tones.open_gate(false);
    tones.cancel = true;
    const auto t0 = std::chrono::steady_clock::now();
    e.write("\x1b[|MF C D E\x0e");
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 1500.0) << "the write does not wait for notes held at the gate";
    tones.cancel = false;
    tones.open_gate(true);
    EXPECT_EQ(tones.wait_for(6).size(), 6u) << "the notes still play";
}

TEST_F(Music, EndIsPromptWithNotesQueuedAndOneHeldInTheDevice) {
    auto *e = new engine_fixture;
    tones.open_gate(false);
    (*e)->music_foreground = 0;
    e->write("\x1b[|" + std::string(200, 'C') + "\x0e");
    std::this_thread::sleep_for(50ms);
    std::thread release([&] {
        std::this_thread::sleep_for(100ms);
        tones.open_gate(true);
    });
    const auto t0 = std::chrono::steady_clock::now();
    delete e; // halcy_end: the thread ends after the note held at the gate
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    release.join();
    EXPECT_LT(ms, 1500.0);
    EXPECT_LE(tones.snapshot().size(), 4u) << "the queued notes were not played";
}

// Background notes can come far faster than they play. The queue holds MUSIC_QUEUE_MAX notes;
// the notes beyond are dropped until half of them have played, with one log line for each run
// of drops.
TEST_F(Music, BackgroundNotesBeyondTheQueueAreDroppedWithOneLineARun) {
    engine_fixture e;
    const std::string thousand = "\x1b[|MBMLT255L64" + std::string(1000, 'C') + "\x0e";
    stderr_lines err;
    tones.open_gate(false); // the music thread holds the first note it takes
    e.write(thousand);
    // Only once the thread holds its note is the count exact: a thread that a loaded machine
    // starts late takes its first note from a queue that is full already.
    EXPECT_TRUE(tones.wait_held()) << "the music thread took no note";
    for (int i = 1; i < 6; ++i)
        e.write(thousand);
    EXPECT_EQ(listCountNodes(&e->note_queue), MUSIC_QUEUE_MAX);
    tones.open_gate(true);
    // The queued notes play (legato: one tone a note), with the one the thread may have held.
    const size_t played = tones.wait_for(MUSIC_QUEUE_MAX).size();
    EXPECT_GE(played, size_t(MUSIC_QUEUE_MAX));
    EXPECT_LE(played, size_t(MUSIC_QUEUE_MAX + 1));
    // The queue has played out: the next notes are taken again, until it is full once more.
    for (int i = 0; i < 100 && listCountNodes(&e->note_queue) > 0; ++i)
        std::this_thread::sleep_for(10ms);
    tones.open_gate(false);
    for (int i = 0; i < 6; ++i)
        e.write(thousand);
    EXPECT_GE(listCountNodes(&e->note_queue), MUSIC_QUEUE_MAX - 1);
    EXPECT_LE(listCountNodes(&e->note_queue), MUSIC_QUEUE_MAX);
    const std::string line = "Quillex-VDK WARN: music: 4096 notes are waiting to play; further "
                             "notes are dropped until half of them have played";
    EXPECT_EQ(err.lines(), (std::vector<std::string>{line, line}));
    tones.open_gate(true);
}

} // namespace
