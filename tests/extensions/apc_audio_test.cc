// The APC sound commands without a connection: the duration and volume items, Synth, Copy,
// Queue, Flush, Volume, LoadBlob of sox-made files, the hostile table (huge T, bad F, a 1 Hz
// file, a hundred Waits), the memory budget, and the Waits that keep later commands without
// blocking.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio_test_util.h"
#include "extensions/audio_internal.h"
#include "quillexcore/checksums.h"
#include "stderr_lines.h"

namespace {

using namespace audio_test;
using namespace std::chrono_literals;

void cmd(const std::string &text) { audio_apc_handler(text.data(), text.size()); }

class ApcAudio : public ::testing::Test {
  protected:
    void SetUp() override {
        audio_apc_set_enabled(true);
        audio_apc_cleanup();
    }
    void TearDown() override {
        audio_apc_cleanup();
        audio_apc_set_enabled(false);
    }
};

// Pulls until every channel is idle (or `limit` frames); the frames that carried sound.
size_t play_out(size_t limit = 44100 * 30) {
    std::vector<int16_t> buf(4096 * 2);
    size_t total = 0;
    for (size_t done = 0; done < limit; done += 4096) {
        size_t got = xp_mixer_pull(buf.data(), 4096);
        total += got;
        if (got == 0)
            break;
    }
    return total;
}

std::string b64(const std::vector<uint8_t> &data) {
    std::string out((data.size() + 2) / 3 * 4 + 1, '\0');
    int n = b64_encode(out.data(), out.size(), reinterpret_cast<const char *>(data.data()),
                       data.size());
    out.resize(size_t(std::max(n, 0)));
    return out;
}

long peak_rss_kb() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

TEST(ApcAudioItems, Durations) {
    struct {
        const char *text;
        bool periods;
        double freq;
        size_t frames;
    } cases[] = {
        {"100", false, 0, 4410},
        {"100ms", false, 0, 4410},
        {"2205f", false, 0, 2205},
        {"1s", false, 0, 0},
        {"", false, 0, 0},
        {"ms", false, 0, 0},
        {"10p", true, 440, 1002},
        {"10p", false, 440, 0},
        {"10p", true, 0, 0},
        {"10p", true, -5, 0},
        {"1", false, 0, 44},
        {"1.5", false, 0, 66},
        {"-100", false, 0, 0},
        {"100 ", false, 0, 0},
        {"7f;", false, 0, 0},
        {"0", false, 0, 0},
        {"99999999999999999999", false, 0, size_t(1e15)},
    };
    for (auto c : cases)
        EXPECT_EQ(apc_parse_duration(c.text, strlen(c.text), c.periods, c.freq), c.frames)
            << c.text;
    EXPECT_EQ(apc_parse_duration(nullptr, 0, false, 0), 0u);
}

TEST(ApcAudioItems, Volumes) {
    struct {
        const char *text;
        float db;
    } cases[] = {
        {"50", -6.0206f}, {"-6dB", -6.0f}, {"-6db", -6.0f}, {"3DB", 3.0f},     {"0", -60.0f},
        {"-5", -60.0f},   {"250", 0.0f},   {"100", 0.0f},   {"", 0.0f},        {"loud", 0.0f},
        {"10", -20.0f},   {"nan", 0.0f},   {"infdB", 0.0f}, {"-6dBx", -60.0f},
    };
    for (auto c : cases)
        EXPECT_NEAR(apc_parse_volume(c.text, strlen(c.text)), c.db, 0.001) << c.text;
}

TEST_F(ApcAudio, SynthMakesThePeriodsOfItsFrequency) {
    cmd("Synth;S=1;W=SIN;F=440;T=10p");
    EXPECT_EQ(audio_apc_patch_frames(1), 1002u);
    cmd("Synth;S=2;W=SIN;T=10p;F=440"); // T before F: no period length yet
    EXPECT_EQ(audio_apc_patch_frames(2), 0u);
    cmd("Synth;S=3;W=SILENCE;T=2205f");
    EXPECT_EQ(audio_apc_patch_frames(3), 2205u);
    cmd("Synth;S=4;W=TRIANGLE;F=440;T=100");
    cmd("Synth;S=4;F=440;T=100");
    cmd("Synth;S=256;W=SIN;F=440;T=100");
    cmd("Synthx;S=4;W=SIN;F=440;T=100");
    EXPECT_EQ(audio_apc_patch_frames(4), 0u);
    cmd("Synth;S=5;W=SQ;F=220;T=100;T=200"); // the last occurrence counts
    EXPECT_EQ(audio_apc_patch_frames(5), 8820u);
}

// Remote numbers that would exhaust memory or break the arithmetic are refused before anything
// is allocated; the peak RSS stays low.
TEST_F(ApcAudio, HostileSynthsAreRefused) {
    const long before = peak_rss_kb();
    const char *refused[] = {
        "Synth;S=1;W=SIN;F=440;T=2000000000f", "Synth;S=1;W=SIN;F=440;T=2147483647f",
        "Synth;S=1;W=SIN;F=0.0001;T=100p",     "Synth;S=1;W=SIN;F=nan;T=100",
        "Synth;S=1;W=SIN;F=-440;T=100",        "Synth;S=1;W=SIN;F=inf;T=100",
        "Synth;S=1;W=SIN;F=0;T=100",           "Synth;S=1;W=SAW;F=1e300;T=100",
        "Synth;S=1;W=SIN;F=22051;T=100",       "Synth;S=1;W=SIN;F=440;T=181s",
    };
    for (const char *c : refused) {
        cmd(c);
        EXPECT_EQ(audio_apc_patch_frames(1), 0u) << c;
    }
    cmd("Synth;S=1;W=SIN;F=22050;T=1f");
    EXPECT_EQ(audio_apc_patch_frames(1), 1u);
    cmd("Synth;S=1;W=SILENCE;F=nan;T=180000ms"); // three minutes of silence is allowed
    EXPECT_EQ(audio_apc_patch_frames(1), 7938000u);
    EXPECT_LT(peak_rss_kb() - before, 100 * 1024);
}

TEST_F(ApcAudio, QueueEmptiesThePatchAndCopyKeepsOne) {
    cmd("Synth;S=1;W=SIN;F=441;T=4410f");
    cmd("Copy;S=1;D=2");
    EXPECT_EQ(audio_apc_patch_frames(2), 4410u);
    cmd("Queue;C=2;S=1");
    EXPECT_EQ(audio_apc_patch_frames(1), 0u);
    cmd("Queue;C=3;S=1");                      // nothing left to queue
    ASSERT_GE(audio_apc_channel_stream(3), 0); // opened by the Queue, though nothing came
    EXPECT_EQ(xp_audio_is_idle(audio_apc_channel_stream(3)), 1);
    EXPECT_EQ(xp_audio_is_idle(audio_apc_channel_stream(2)), 0);
    EXPECT_EQ(play_out(), 4410u);
    cmd("Queue;C=2;S=2");
    EXPECT_EQ(play_out(), 4410u);
    cmd("Copy;S=2;D=3"); // the source is empty now
    EXPECT_EQ(audio_apc_patch_frames(3), 0u);
    for (const char *bad : {"Queue;C=1;S=2", "Queue;C=16;S=2", "Queue;S=2", "Queue;C=2;S=300"})
        cmd(bad);
    EXPECT_EQ(audio_apc_channel_stream(16), -1);
}

// The channel plays at -12 dB: a full-scale clip leaves the mixer as 8061.
TEST_F(ApcAudio, ChannelsOpenAtMinusTwelveDecibels) {
    std::vector<int16_t> pcm(100 * 2, 32767);
    cmd("LoadBlob;S=9;" + b64(make_wav(pcm, 2, 44100)));
    ASSERT_EQ(audio_apc_patch_frames(9), 100u);
    cmd("Queue;C=5;S=9");
    std::vector<int16_t> out(100 * 2);
    EXPECT_EQ(xp_mixer_pull(out.data(), 100), 100u);
    EXPECT_EQ(out[0], 8061);
    EXPECT_EQ(out[199], 8061);
    // V, VL and VR: the sides of the buffer.
    cmd("LoadBlob;S=9;" + b64(make_wav(pcm, 2, 44100)));
    cmd("Queue;C=5;S=9;V=-6dB;VR=12dB");
    xp_mixer_pull(out.data(), 100);
    EXPECT_EQ(out[0], xp_mixer_soft_clip(int32_t(32766 * powf(10, -18 / 20.0f))));
    EXPECT_EQ(out[1], xp_mixer_soft_clip(32766));
}

TEST_F(ApcAudio, VolumeSetsOrRampsAndKeepsTheSideNotGiven) {
    cmd("Volume;C=4;VL=-3dB");
    const int s = audio_apc_channel_stream(4);
    ASSERT_GE(s, 0);
    float l, r;
    xp_audio_get_volume(s, &l, &r);
    EXPECT_EQ(l, -3.0f);
    EXPECT_EQ(r, -12.0f);
    cmd("Volume;C=4;T=100"); // no volume: nothing
    cmd("Volume;C=4;V=50;T=4410f");
    std::vector<int16_t> buf(4096 * 2);
    xp_mixer_pull(buf.data(), 2048);
    xp_audio_get_volume(s, &l, &r);
    EXPECT_GT(l, -6.0206f);
    EXPECT_LT(l, -3.0f);
    xp_mixer_pull(buf.data(), 4096);
    xp_audio_get_volume(s, &l, &r);
    EXPECT_NEAR(l, -6.0206f, 0.001);
    EXPECT_NEAR(r, -6.0206f, 0.001);
}

TEST_F(ApcAudio, FlushFadesOutIntoSilenceOrClearsAtOnce) {
    cmd("Synth;S=1;W=SQ;F=441;T=44100f");
    cmd("Queue;C=2;S=1");
    std::vector<int16_t> buf(1000 * 2);
    xp_mixer_pull(buf.data(), 1000);
    cmd("Flush;C=2;O=2205f");
    // The square fades out over 2205 frames, then the silence buffer ends the queue.
    EXPECT_EQ(play_out(), 2205u);
    cmd("Synth;S=1;W=SQ;F=441;T=44100f");
    cmd("Queue;C=2;S=1");
    cmd("Flush;C=2");
    EXPECT_EQ(xp_audio_is_idle(audio_apc_channel_stream(2)), 1);
    cmd("Flush;C=2;O=999999999f"); // a fade beyond a clip is bounded, not allocated
    EXPECT_LE(xp_mixer_held_bytes(), MAX_CLIP_FRAMES * 4);
}

TEST_F(ApcAudio, DisabledCommandsDoNothing) {
    audio_apc_set_enabled(false);
    cmd("Synth;S=1;W=SIN;F=440;T=100");
    EXPECT_EQ(audio_apc_patch_frames(1), 0u);
    audio_apc_set_enabled(true);
    cmd("Synth;S=1;W=SIN;F=440;T=100");
    EXPECT_EQ(audio_apc_patch_frames(1), 4410u);
}

// Sound files made by sox, sent as Base64: the counts of the resampling formula.
TEST_F(ApcAudio, LoadBlobOfSoxFiles) {
    if (!have_program("sox") || !have_program("soxi"))
        GTEST_SKIP() << "sox missing";
    temp_dir dir;
    int slot = 10;
    for (const char *ext : {"wav", "flac", "ogg"}) {
        SCOPED_TRACE(ext);
        const std::string f = dir / (std::string("t.") + ext);
        run("sox -n -r 22050 -c 1 '" + f + "' synth 0.25 sine 440");
        const long frames = atol(run("soxi -s '" + f + "'").c_str());
        cmd("LoadBlob;S=" + std::to_string(slot) + ";" + b64(read_file(f)));
        EXPECT_EQ(audio_apc_patch_frames(slot), size_t((frames * 44100 + 11025) / 22050));
        ++slot;
    }
    // A failed load keeps the old patch; so do bad Base64 and a missing slot.
    cmd("LoadBlob;S=10;" + b64(std::vector<uint8_t>(100, 'x')));
    cmd("LoadBlob;S=10;!!!not base64");
    cmd("LoadBlob;S=10;");
    EXPECT_GT(audio_apc_patch_frames(10), 0u);
    cmd("LoadBlob;" + b64(make_wav({1, 2}, 1, 8000)));
    cmd("LoadBlob;S=999;" + b64(make_wav({1, 2}, 1, 8000)));
}

TEST_F(ApcAudio, OneHertzFileIsBounded) {
    const long before = peak_rss_kb();
    cmd("LoadBlob;S=1;" + b64(make_wav(std::vector<int16_t>(1000, 100), 1, 1)));
    EXPECT_EQ(audio_apc_patch_frames(1), 0u); // 1000 s at 44100 Hz: refused
    cmd("LoadBlob;S=1;" + b64(make_wav(std::vector<int16_t>(3, 100), 1, 1)));
    EXPECT_EQ(audio_apc_patch_frames(1), 132300u);
    EXPECT_LT(peak_rss_kb() - before, 100 * 1024);
}

// Four three-minute clips fit the budget; a fifth does not, until one has been played and freed.
TEST_F(ApcAudio, PatchesAndQueuesShareOneBudget) {
    for (int s = 0; s < 5; ++s)
        cmd("Synth;S=" + std::to_string(s) + ";W=SILENCE;T=180000");
    for (int s = 0; s < 4; ++s)
        EXPECT_EQ(audio_apc_patch_frames(s), 7938000u) << s;
    EXPECT_EQ(audio_apc_patch_frames(4), 0u);
    cmd("Copy;S=0;D=4");
    EXPECT_EQ(audio_apc_patch_frames(4), 0u);
    cmd("Queue;C=2;S=0"); // still held by the mixer
    cmd("Synth;S=4;W=SILENCE;T=180000");
    EXPECT_EQ(audio_apc_patch_frames(4), 0u);
    cmd("Flush;C=2");
    cmd("Synth;S=4;W=SILENCE;T=180000");
    EXPECT_EQ(audio_apc_patch_frames(4), 7938000u);
}

// A Wait keeps the commands after it, in order, until the channel has played out; nothing
// blocks.
TEST_F(ApcAudio, WaitKeepsLaterCommandsUntilTheChannelPlayedOut) {
    cmd("Synth;S=1;W=SIN;F=441;T=8820f");
    cmd("Synth;S=2;W=SIN;F=441;T=4410f");
    cmd("Queue;C=2;S=1");
    auto t0 = std::chrono::steady_clock::now();
    cmd("Wait;C=2");
    cmd("Queue;C=3;S=2");
    cmd("Update;C=3");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
    EXPECT_TRUE(audio_apc_waiting());
    EXPECT_EQ(audio_apc_deferred(), 2u);
    EXPECT_EQ(audio_apc_patch_frames(2), 4410u); // not queued yet
    audio_apc_poll();
    EXPECT_EQ(audio_apc_deferred(), 2u);
    std::vector<int16_t> buf(8820 * 2);
    EXPECT_EQ(xp_mixer_pull(buf.data(), 8820), 8820u); // channel 2 plays out
    audio_apc_poll();
    EXPECT_EQ(audio_apc_deferred(), 2u); // 100 ms more after the channel drained
    std::this_thread::sleep_for(120ms);
    audio_apc_poll();
    EXPECT_EQ(audio_apc_deferred(), 0u);
    EXPECT_FALSE(audio_apc_waiting());
    EXPECT_EQ(audio_apc_patch_frames(2), 0u);
    EXPECT_EQ(xp_mixer_pull(buf.data(), 8820), 4410u);
}

TEST_F(ApcAudio, WaitOnALoopOrAnIdleChannelEndsAfterItsSettle) {
    cmd("Synth;S=1;W=SIN;F=441;T=441f");
    cmd("Queue;C=2;S=1;L");
    cmd("Wait;C=2");
    cmd("Synth;S=3;W=SIN;F=441;T=441f");
    EXPECT_EQ(audio_apc_deferred(), 1u);
    std::this_thread::sleep_for(120ms);
    audio_apc_poll();
    EXPECT_EQ(audio_apc_deferred(), 0u);
    EXPECT_EQ(audio_apc_patch_frames(3), 441u);
    cmd("Wait;C=1"); // no mixer stream on channel 1: no wait
    cmd("Wait;C=99");
    EXPECT_FALSE(audio_apc_waiting());
}

// A hundred Waits in one batch return at once, keep the rest of the commands within their
// bounds, and never hold anything past the ten seconds one Wait could last.
TEST_F(ApcAudio, HundredWaitsAreBounded) {
    cmd("Synth;S=1;W=SIN;F=441;T=441f");
    cmd("Queue;C=2;S=1;L"); // never plays out
    cmd("Volume;C=2;V=10");
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
        cmd("Wait;C=2");
        cmd("Synth;S=" + std::to_string(i + 2) + ";W=SIN;F=441;T=441f");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
    EXPECT_EQ(audio_apc_deferred(), 199u);
    // Every settle is 100 ms: the kept commands drain while the poll runs.
    auto deadline = std::chrono::steady_clock::now() + 12s;
    while (audio_apc_deferred() > 0 && std::chrono::steady_clock::now() < deadline) {
        audio_apc_poll();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(audio_apc_deferred(), 0u);
    EXPECT_LE(std::chrono::steady_clock::now() - t0, 10500ms);
    EXPECT_EQ(audio_apc_patch_frames(101), 441u);
    // More kept commands than there is room for: the waiting ends at once.
    cmd("Wait;C=2");
    for (int i = 0; i < 300; ++i)
        cmd("Copy;S=2;D=" + std::to_string(100 + i % 100));
    EXPECT_LE(audio_apc_deferred(), 256u);
}

TEST_F(ApcAudio, CleanupForgetsEverything) {
    cmd("Synth;S=1;W=SIN;F=441;T=441f");
    cmd("Synth;S=2;W=SIN;F=441;T=441f");
    cmd("Queue;C=2;S=1;L");
    cmd("Wait;C=2");
    cmd("Queue;C=3;S=2");
    audio_apc_cleanup();
    // Clips made in the background are let go by their threads once stopped.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!media_idle(MEDIA_SOUND) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(audio_apc_patch_frames(2), 0u);
    EXPECT_EQ(audio_apc_deferred(), 0u);
    EXPECT_FALSE(audio_apc_waiting());
    EXPECT_EQ(audio_apc_channel_stream(2), -1);
    std::vector<int16_t> buf(64);
    EXPECT_EQ(xp_mixer_pull(buf.data(), 32), 0u);
    EXPECT_EQ(xp_mixer_held_bytes(), 0u);
    EXPECT_EQ(audio_apc_budget_used(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Clips made in the background keep the commands' order.

// One clip as the channel (at -12 dB, no fades) plays it: the mixer's gain and soft clip.
std::vector<int16_t> as_played(const std::vector<int16_t> &clip) {
    const float gain = powf(10.0f, -12.0f / 20.0f);
    std::vector<int16_t> out(clip.size());
    for (size_t i = 0; i < clip.size(); ++i)
        out[i] = xp_mixer_soft_clip(int32_t(float((int32_t(clip[i]) * 32767) >> 15) * gain));
    return out;
}

std::vector<int16_t> tone(unsigned shape, double hz, size_t frames) {
    std::vector<int16_t> pcm(frames * 2);
    xptone_makewave(pcm.data(), int(frames), shape, hz);
    return pcm;
}

// Stereo frames of a pattern no tone makes (for a sound file).
std::vector<int16_t> ramp_pcm(size_t frames) {
    std::vector<int16_t> pcm(frames * 2);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = int16_t((i * 7919) % 50000 - 25000);
    return pcm;
}

// Long clips (three seconds: more than a batch may make on the data thread) are made in the
// background; the Queue, Copy, Flush and Synth after them in the same batch act on what the
// commands before them made, and channel 2 plays exactly that, clip after clip.
TEST_F(ApcAudio, CommandsAfterALongClipActOnIt) {
    constexpr size_t LONG = 3 * 44100, SHORT = 4410;
    const std::string long_wav = b64(make_wav(ramp_pcm(LONG), 2, 44100));
    const std::string garbage = b64(std::vector<uint8_t>(100000, 'g'));
    struct order_case {
        const char *what;
        std::vector<std::string> commands;
        std::vector<std::vector<int16_t>> played; // channel 2, in order
    } cases[] = {
        {"a Queue right after a long Synth of the same slot plays the new tone",
         {"Synth;S=1;W=SQ;F=441;T=4410f", "Synth;S=1;W=SINE_SAW_HARM;F=440;T=132300f",
          "Queue;C=2;S=1"},
         {tone(TONE_SINE_SAW_HARM, 440, LONG)}},
        {"the harmonic sine the same way",
         {"Synth;S=1;W=SQ;F=441;T=4410f", "Synth;S=1;W=SINE_HARM;F=523;T=132300f", "Queue;C=2;S=1"},
         {tone(TONE_SINE_HARM, 523, LONG)}},
        {"a Flush right after the Queue drops the new tone",
         {"Synth;S=1;W=SIN;F=440;T=132300f", "Queue;C=2;S=1", "Flush;C=2"},
         {}},
        {"a Copy of the slot copies the new tone",
         {"Synth;S=1;W=SQ;F=441;T=4410f", "Synth;S=1;W=SAW;F=330;T=132300f", "Copy;S=1;D=2",
          "Queue;C=2;S=2", "Queue;C=2;S=1"},
         {tone(TONE_SAW, 330, LONG), tone(TONE_SAW, 330, LONG)}},
        {"a short Synth replaces a long one not read yet",
         {"Synth;S=1;W=SIN;F=440;T=132300f", "Synth;S=1;W=SIN;F=880;T=4410f", "Queue;C=2;S=1"},
         {tone(TONE_SIN, 880, SHORT)}},
        {"a Queue between two Synths of one slot plays the first, the next Queue the second",
         {"Synth;S=1;W=SIN;F=440;T=132300f", "Queue;C=2;S=1", "Synth;S=1;W=SINE_SAW;F=220;T=4410f",
          "Queue;C=2;S=1"},
         {tone(TONE_SIN, 440, LONG), tone(TONE_SINE_SAW, 220, SHORT)}},
        {"a long sound file loaded is what the Queue plays",
         {"Synth;S=1;W=SQ;F=441;T=4410f", "LoadBlob;S=1;" + long_wav, "Queue;C=2;S=1"},
         {ramp_pcm(LONG)}},
        {"a long blob that is no sound file leaves the slot's old clip",
         {"Synth;S=1;W=SQ;F=441;T=4410f", "LoadBlob;S=1;" + garbage, "Queue;C=2;S=1"},
         {tone(TONE_SQ, 441, SHORT)}},
    };
    for (const order_case &c : cases) {
        SCOPED_TRACE(c.what);
        audio_apc_cleanup();
        for (const std::string &command : c.commands)
            cmd(command);
        audio_apc_settle(); // the clips are finished and the commands behind them ran
        std::vector<int16_t> want;
        for (const auto &clip : c.played) {
            const std::vector<int16_t> mixed = as_played(clip);
            want.insert(want.end(), mixed.begin(), mixed.end());
        }
        std::vector<int16_t> got(want.size() + 4096 * 2);
        for (size_t at = 0; at < got.size() / 2; at += 4096)
            xp_mixer_pull(got.data() + at * 2, int(std::min<size_t>(4096, got.size() / 2 - at)));
        size_t wrong = 0, first_wrong = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            const int16_t expected = i < want.size() ? want[i] : 0;
            if (got[i] != expected && wrong++ == 0)
                first_wrong = i;
        }
        EXPECT_EQ(wrong, 0u) << "first at frame " << first_wrong / 2 << " of " << want.size() / 2;
    }
}

// A session reset stops the clips being made at once, without waiting for them, and their memory
// comes back as each stops (at its next look at its cancel flag).
TEST_F(ApcAudio, CleanupStopsTheClipsBeingMade) {
    for (int s = 0; s < 3; ++s)
        cmd("Synth;S=" + std::to_string(s) + ";W=SINE_SAW_HARM;F=440;T=180000");
    cmd("Queue;C=2;S=0");
    EXPECT_EQ(audio_apc_deferred(), 4u) << "three tones being made and the Queue behind them";
    const auto t0 = std::chrono::steady_clock::now();
    audio_apc_cleanup();
    const auto took = std::chrono::steady_clock::now() - t0;
    // Held against one of the tones made here to its end, on the same machine under the same
    // load: making the three takes three times that.
    std::vector<int16_t> one(size_t(7938000) * 2);
    const auto t1 = std::chrono::steady_clock::now();
    xptone_makewave(one.data(), 7938000, TONE_SINE_SAW_HARM, 440);
    const auto tone = std::chrono::steady_clock::now() - t1;
    EXPECT_LT(took, tone / 2) << "three three-minute tones were made to the end";
    // The tones stop at their next look at the cancel flag: made to the end, the three would keep
    // the queue busy for twice the baseline after it.
    while (!media_idle(MEDIA_SOUND) && std::chrono::steady_clock::now() - t1 < tone + tone / 2)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(media_idle(MEDIA_SOUND)) << "the tones were not stopped";
    EXPECT_EQ(audio_apc_deferred(), 0u);
    EXPECT_EQ(xp_mixer_held_bytes(), 0u);
    EXPECT_EQ(audio_apc_budget_used(), 0u);
    // Nothing is held any more: four three-minute clips fit the budget again.
    for (int s = 0; s < 4; ++s)
        cmd("Synth;S=" + std::to_string(s) + ";W=SILENCE;T=180000");
    for (int s = 0; s < 4; ++s)
        EXPECT_EQ(audio_apc_patch_frames(s), 7938000u) << s;
}

// While a Wait holds the line, a remote that asks for clip after clip gets no more than the
// budget's worth made.
TEST_F(ApcAudio, ClipsBehindAWaitStayWithinTheBudget) {
    const long before = peak_rss_kb();
    cmd("Synth;S=0;W=SIN;F=441;T=441f");
    cmd("Queue;C=2;S=0;L");
    cmd("Synth;S=1;W=SIN;F=441;T=44100f");
    cmd("Queue;C=2;S=1;X;I=10");
    cmd("Wait;C=2"); // a crossfade out of a loop that nothing pulls: the Wait lasts
    ASSERT_TRUE(audio_apc_waiting());
    for (int s = 2; s < 202; ++s)
        cmd("Synth;S=" + std::to_string(s) + ";W=SILENCE;T=180000");
    // Each clip waits in the line behind the Wait; four of 31.75 MB fit the 128 MB.
    EXPECT_EQ(audio_apc_deferred(), 4u);
    audio_apc_settle(); // the four are made
    EXPECT_LT(peak_rss_kb() - before, 200 * 1024);
}

// Keeps the sound queue busy until let go (at most 10 s), so that the clips queued behind it are
// still being made while the commands after them arrive.
class queue_gate {
  public:
    queue_gate() : job_(std::make_shared<waiting>()) {
        EXPECT_TRUE(media_submit(MEDIA_SOUND, job_));
    }
    ~queue_gate() { open(); }
    queue_gate(const queue_gate &) = delete;
    queue_gate &operator=(const queue_gate &) = delete;
    void open() {
        job_->go.store(true);
        media_wait(*job_);
    }

  private:
    struct waiting : media_job {
        std::atomic<bool> go{false};
        media_queue run() override {
            const auto limit = std::chrono::steady_clock::now() + 10s;
            while (!go.load() && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(1ms);
            return MEDIA_DONE;
        }
    };
    std::shared_ptr<waiting> job_;
};

std::string three_minutes(int slot) {
    return "Synth;S=" + std::to_string(slot) + ";W=SILENCE;T=180000";
}

// A clip being made for slot 1 (held behind the gate), a Queue waiting for it, and 300 Volumes
// behind them: the line's 256 entries take the clip, the Queue and 254 of them; the rest find no
// room.
void fill_the_line(queue_gate &gate) {
    cmd("Synth;S=1;W=SIN;F=441;T=132300f");
    cmd("Queue;C=2;S=1");
    for (int i = 0; i < 300; ++i)
        cmd("Volume;C=2;V=50");
    EXPECT_EQ(audio_apc_deferred(), 256u);
    gate.open();
}

// Commands dropped for lack of memory or of room in the line are logged once for each run of
// them, in the commands' order: a run ends when a command of the same word is carried out after
// its first drop, not when one that came before it is carried out late.
TEST_F(ApcAudio, DropsAreLoggedOncePerRun) {
    struct drop_case {
        const char *what;
        std::function<void()> commands;
        size_t lines;
    } cases[] = {
        {"six three-minute clips: four fit, two are dropped",
         [] {
             for (int s = 0; s < 6; ++s)
                 cmd(three_minutes(s));
         },
         1},
        {"a Synth carried out after a run ends it; the next drop begins another",
         [] {
             for (int s = 0; s < 6; ++s)
                 cmd(three_minutes(s));
             cmd("Queue;C=2;S=0");
             audio_apc_settle();
             cmd("Flush;C=2");
             cmd(three_minutes(6));
             cmd(three_minutes(7));
             EXPECT_EQ(audio_apc_patch_frames(6), 7938000u);
         },
         2},
        {"clips put after a drop that came after them do not end its run",
         [] {
             for (int s = 0; s < 5; ++s)
                 cmd(three_minutes(s));
             audio_apc_settle();
             cmd(three_minutes(5));
         },
         1},
        {"a Copy and a Synth past the budget: a run for each word",
         [] {
             for (int s = 0; s < 4; ++s)
                 cmd(three_minutes(s));
             audio_apc_settle();
             cmd("Copy;S=0;D=9");
             cmd(three_minutes(9));
             cmd("Copy;S=1;D=9");
         },
         2},
        {"Volumes that find the line full: the ones waiting ahead of them do not end the run",
         [] {
             queue_gate gate;
             fill_the_line(gate);
         },
         1},
        {"the waiting Volumes of a second full line are carried out after its drops: a new run",
         [] {
             for (int round = 0; round < 2; ++round) {
                 queue_gate gate;
                 fill_the_line(gate);
                 audio_apc_settle();
             }
         },
         2},
    };
    for (const drop_case &c : cases) {
        SCOPED_TRACE(c.what);
        audio_apc_cleanup();
        std::vector<std::string> log;
        {
            stderr_lines err;
            c.commands();
            audio_apc_settle();
            log = err.lines();
        }
        const auto dropped = std::count_if(log.begin(), log.end(), [](const std::string &l) {
            return l.find("dropped") != std::string::npos;
        });
        EXPECT_EQ(size_t(dropped), c.lines);
        for (const std::string &l : log)
            printf("  %s\n", l.c_str());
    }
}

} // namespace
