// The software mixer and the tone generator: exact levels, fades, loops, crossfades, ramps,
// drains, the tone shapes and their de-click, and a pull thread against the data thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "extensions/audio_internal.h"
#include "malloc_counter.h"

QX_MALLOC_COUNTER_DEFINE

namespace {

// A malloc'd stereo buffer of n frames, every sample v.
int16_t *constant(size_t n, int16_t v) {
    auto *p = static_cast<int16_t *>(malloc(n * 4));
    for (size_t i = 0; i < n * 2; ++i)
        p[i] = v;
    return p;
}

std::vector<int16_t> pull(size_t frames, size_t *supplied = nullptr) {
    std::vector<int16_t> out(frames * 2, 12345);
    size_t got = xp_mixer_pull(out.data(), frames);
    if (supplied != nullptr)
        *supplied = got;
    return out;
}

// Opens streams for one test and closes them at its end.
struct streams {
    std::vector<int> ids;
    int open(float db) {
        int i = xp_audio_open(db, db);
        EXPECT_GE(i, 0);
        ids.push_back(i);
        return i;
    }
    ~streams() {
        for (int i : ids)
            xp_audio_close(i);
        xp_mixer_reap();
    }
};

append_opts opts(size_t fade_in, size_t fade_out, bool loop = false, bool crossfade = false) {
    return append_opts{0.0f, 0.0f, fade_in, fade_out, crossfade, loop};
}

TEST(FadeTable, QuarterSineFromZeroToFullScale) {
    const int16_t *t = xp_fade_gain_table();
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[1023], 32767);
    for (int i : {1, 100, 512, 1000, 1022})
        EXPECT_EQ(t[i], int(sin(i / 1023.0 * M_PI / 2) * 32767 + 0.5)) << i;
    for (int i = 1; i < 1024; ++i)
        EXPECT_GE(t[i], t[i - 1]) << i;
}

// The soft clip is tanh(a / 32767) * 32767 truncated, for every accumulated value: a sweep over
// the table, the plateau at 32766 and beyond, on both signs.
TEST(Mixer, SoftClipIsTheTanhCurveEverywhere) {
    auto exact = [](int32_t a) { return int(tanh(double(a) / 32767) * 32767); };
    for (int32_t a = -700000; a <= 700000; a += 7)
        ASSERT_EQ(xp_mixer_soft_clip(a), exact(a)) << a;
    for (int32_t a : {0, 1, -1, 181697, 181698, 181699, 624000, 625000, INT32_MAX, INT32_MIN,
                      INT32_MIN + 1, 2000000000, -2000000000})
        ASSERT_EQ(xp_mixer_soft_clip(a), std::clamp(exact(a), -32768, 32767)) << a;
    EXPECT_EQ(xp_mixer_soft_clip(32766), 24954);
    EXPECT_EQ(xp_mixer_soft_clip(INT32_MAX), 32767);
    EXPECT_EQ(xp_mixer_soft_clip(INT32_MIN), -32767);
}

struct level_case {
    const char *name;
    std::vector<float> stream_db; // one full-scale buffer per stream
    int16_t expect;
};

TEST(Mixer, FullScaleLevelsThroughTheSoftClip) {
    const level_case cases[] = {
        {"0 dB", {0.0f}, 24954},
        {"-12 dB", {-12.0f}, 8061},
        {"two streams at 0 dB", {0.0f, 0.0f}, 31588},
    };
    for (const level_case &c : cases) {
        SCOPED_TRACE(c.name);
        streams s;
        for (float db : c.stream_db)
            ASSERT_EQ(xp_audio_append(s.open(db), constant(64, 32767), 64, nullptr), 1);
        size_t supplied;
        std::vector<int16_t> out = pull(64, &supplied);
        EXPECT_EQ(supplied, 64u);
        for (int16_t v : out)
            ASSERT_EQ(v, c.expect);
    }
}

TEST(Mixer, SilenceWhenNothingPlays) {
    streams s;
    s.open(0.0f);
    size_t supplied = 99;
    std::vector<int16_t> out = pull(256, &supplied);
    EXPECT_EQ(supplied, 0u);
    for (int16_t v : out)
        ASSERT_EQ(v, 0);
}

// Volumes far outside any sensible range (and NaN) give bounded output, never a wrapped sum or an
// out-of-range conversion (UBSan watches the latter).
TEST(Mixer, ExtremeVolumesStayInRange) {
    streams s;
    for (float db : {1000.0f, INFINITY, NAN, -INFINITY}) {
        int i = s.open(db);
        append_opts o = opts(0, 0);
        o.volume_left = o.volume_right = db;
        xp_audio_append(i, constant(128, 32767), 128, &o);
    }
    for (int i = 0; i < 28; ++i)
        xp_audio_append(s.open(1000.0f), constant(128, -32768), 128, nullptr);
    std::vector<int16_t> out = pull(128);
    for (int16_t v : out)
        EXPECT_LE(std::abs(int(v)), 32767);
}

// The fade lengths share a buffer that is too short for both in proportion: 100 and 100 on 150
// frames play exactly as 75 and 75.
TEST(Mixer, FadesLongerThanTheBufferShareItInProportion) {
    std::vector<int16_t> outs[2];
    const size_t fades[2][2] = {{100, 100}, {75, 75}};
    for (int k = 0; k < 2; ++k) {
        streams s;
        append_opts o = opts(fades[k][0], fades[k][1]);
        ASSERT_EQ(xp_audio_append(s.open(0.0f), constant(150, 20000), 150, &o), 1);
        outs[k] = pull(150);
    }
    EXPECT_EQ(outs[0], outs[1]);
    // And not as a split the other way round.
    streams s;
    append_opts o = opts(100, 50);
    xp_audio_append(s.open(0.0f), constant(150, 20000), 150, &o);
    EXPECT_NE(pull(150), outs[0]);
}

TEST(Mixer, FirstFadedInAndLastFadedOutFramesAreSilent) {
    streams s;
    append_opts o = opts(50, 50);
    ASSERT_EQ(xp_audio_append(s.open(0.0f), constant(400, 30000), 400, &o), 1);
    size_t supplied;
    std::vector<int16_t> out = pull(400, &supplied);
    EXPECT_EQ(supplied, 400u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[798], 0);
    EXPECT_EQ(out[799], 0);
    EXPECT_GT(out[2], 0);
    EXPECT_GT(out[796], 0);
    EXPECT_LT(out[2], out[100]);   // rising
    EXPECT_EQ(out[400], out[402]); // full gain in the middle
}

TEST(Mixer, BufferAfterBufferContinuesInTheSamePull) {
    streams s;
    int i = s.open(0.0f);
    xp_audio_append(i, constant(100, 1000), 100, nullptr);
    xp_audio_append(i, constant(50, 2000), 50, nullptr);
    size_t supplied;
    std::vector<int16_t> out = pull(200, &supplied);
    EXPECT_EQ(supplied, 150u);
    EXPECT_EQ(out[99 * 2], out[0]);
    EXPECT_GT(out[100 * 2], out[99 * 2]);
    EXPECT_EQ(out[150 * 2], 0);
    EXPECT_EQ(xp_audio_is_idle(i), 1);
}

// A long pull is mixed in pieces of the accumulator; it must equal small pulls of the same span.
TEST(Mixer, LongPullEqualsShortPulls) {
    std::vector<int16_t> whole, pieces;
    for (int k = 0; k < 2; ++k) {
        streams s;
        int i = s.open(-3.0f);
        const size_t n = 20000;
        auto *tone = static_cast<int16_t *>(malloc(n * 4));
        xptone_makewave(tone, int(n), TONE_SIN, 440);
        append_opts o = opts(3000, 5000);
        xp_audio_append(i, tone, n, &o);
        xp_audio_append(i, constant(7000, 9000), 7000, nullptr);
        if (k == 0) {
            whole = pull(30000);
        } else {
            for (int j = 0; j < 30; ++j) {
                std::vector<int16_t> p = pull(1000);
                pieces.insert(pieces.end(), p.begin(), p.end());
            }
        }
    }
    EXPECT_EQ(whole, pieces);
}

TEST(Mixer, LoopPlaysUntilFinishThenFadesOutTheRest) {
    streams s;
    int i = s.open(0.0f);
    append_opts o = opts(0, 30, true);
    auto *p = static_cast<int16_t *>(malloc(100 * 4));
    for (int k = 0; k < 200; ++k)
        p[k] = int16_t(1000 + k / 2 * 10);
    ASSERT_EQ(xp_audio_append(i, p, 100, &o), 1);
    size_t supplied;
    std::vector<int16_t> out = pull(1000, &supplied);
    EXPECT_EQ(supplied, 1000u);
    EXPECT_EQ(out[0], out[200]);          // frame 0 of the next pass
    EXPECT_EQ(out[99 * 2], out[199 * 2]); // and its last frame
    EXPECT_EQ(xp_audio_is_idle(i), 0);

    pull(90); // 90 frames into the eleventh pass: 10 remain, fewer than the fade-out
    xp_audio_finish(i);
    out = pull(100, &supplied);
    EXPECT_EQ(supplied, 10u);
    EXPECT_EQ(out[9 * 2], 0); // the last frame of the pass is silent
    EXPECT_GT(out[0], 0);
    EXPECT_EQ(xp_audio_is_idle(i), 1);
}

TEST(Mixer, FinishMidPassPlaysTheRestWithItsFadeOut) {
    streams s;
    int i = s.open(0.0f);
    append_opts o = opts(0, 30, true);
    ASSERT_EQ(xp_audio_append(i, constant(100, 10000), 100, &o), 1);
    pull(120); // 20 into the second pass: 80 remain
    xp_audio_finish(i);
    size_t supplied;
    std::vector<int16_t> out = pull(200, &supplied);
    EXPECT_EQ(supplied, 80u);
    EXPECT_EQ(out[0], out[2 * 40]); // full gain before the fade-out
    EXPECT_LT(out[2 * 75], out[2 * 40]);
    EXPECT_EQ(out[2 * 79], 0);
    // Finishing refuses new buffers (their frames are freed: ASan's leak check watches).
    EXPECT_EQ(xp_audio_append(i, constant(10, 1), 10, nullptr), 0);
}

TEST(Mixer, CrossfadeFadesTheOldBufferOutWhileTheNewOneFadesIn) {
    streams s;
    int i = s.open(0.0f);
    ASSERT_EQ(xp_audio_append(i, constant(100000, 10000), 100000, nullptr), 1);
    std::vector<int16_t> before = pull(1000);
    append_opts o = opts(4410, 0, false, true);
    ASSERT_EQ(xp_audio_append(i, constant(20000, 10000), 20000, &o), 1);
    std::vector<int16_t> out = pull(8000);
    // The sum of a sine-shaped fade-out and fade-in never steps; it stays near the level.
    int max_step = 0;
    for (size_t k = 2; k < out.size(); k += 2)
        max_step = std::max(max_step, std::abs(out[k] - out[k - 2]));
    EXPECT_LE(max_step, 40);
    EXPECT_EQ(out[2 * 5000], before[0]); // after the crossfade only the new buffer plays
    // The old buffer has gone: the new one alone supplies what is left of its 20000 frames.
    size_t supplied;
    pull(20000, &supplied);
    EXPECT_EQ(supplied, 20000u - 8000u);
}

TEST(Mixer, RampReachesItsTargetAndSetVolumeCancelsIt) {
    streams s;
    int i = s.open(-12.0f);
    xp_audio_ramp_volume(i, 44100, 0.0f, -24.0f);
    float l = 0, r = 0, last_l = -100, last_r = 100;
    for (int k = 0; k < 43; ++k) {
        pull(1024);
        xp_audio_get_volume(i, &l, &r);
        EXPECT_GE(l, last_l);
        EXPECT_LE(r, last_r);
        if (k == 21) { // half way: between the ends, in amplitude as in dB
            EXPECT_GT(l, -12.0f);
            EXPECT_LT(l, -1.0f);
            EXPECT_LT(r, -12.5f);
            EXPECT_GT(r, -23.0f);
        }
        last_l = l;
        last_r = r;
    }
    pull(1024); // 44032 + 1024 > 44100
    xp_audio_get_volume(i, &l, &r);
    EXPECT_EQ(l, 0.0f);
    EXPECT_EQ(r, -24.0f);

    xp_audio_ramp_volume(i, 44100, -60.0f, -60.0f);
    pull(1024);
    xp_audio_set_volume(i, -6.0f, -3.0f);
    pull(1024);
    xp_audio_get_volume(i, &l, &r);
    EXPECT_EQ(l, -6.0f);
    EXPECT_EQ(r, -3.0f);
    xp_audio_ramp_volume(i, 0, -1.0f, -2.0f); // no frames: at once
    xp_audio_get_volume(i, &l, &r);
    EXPECT_EQ(l, -1.0f);
    EXPECT_EQ(r, -2.0f);
}

TEST(Mixer, BadIndexesAndMissingStreamsGiveTheDefaults) {
    float l = 7, r = 8;
    for (int bad : {-1, 32, 1000}) {
        EXPECT_EQ(xp_audio_is_idle(bad), 1);
        EXPECT_EQ(xp_audio_append(bad, constant(4, 1), 4, nullptr), 0);
        xp_audio_get_volume(bad, &l, &r);
        xp_audio_set_volume(bad, 1, 1);
        xp_audio_finish(bad);
        xp_audio_stop(bad);
        xp_audio_clear(bad);
        xp_audio_close(bad);
        EXPECT_TRUE(xp_audio_drain_done(bad));
    }
    EXPECT_EQ(l, 7);
    EXPECT_EQ(r, 8);
    streams s;
    int i = s.open(0.0f);
    EXPECT_EQ(xp_audio_append(i, nullptr, 4, nullptr), 0);
    EXPECT_EQ(xp_audio_append(i, constant(4, 1), 0, nullptr), 0);
    // Thirty-two streams at most.
    std::vector<int> all;
    for (int k = 0; k < 40; ++k) {
        int j = xp_audio_open(0, 0);
        if (j < 0)
            break;
        all.push_back(j);
    }
    EXPECT_EQ(all.size(), 31u);
    EXPECT_EQ(xp_audio_open(0, 0), -1);
    for (int j : all)
        xp_audio_close(j);
}

TEST(Mixer, StopClearAndIdle) {
    streams s;
    int i = s.open(0.0f);
    EXPECT_EQ(xp_audio_is_idle(i), 1);
    xp_audio_append(i, constant(1000, 5), 1000, nullptr);
    EXPECT_EQ(xp_audio_is_idle(i), 0);
    EXPECT_EQ(xp_mixer_held_bytes(), 4000u);
    xp_audio_clear(i);
    EXPECT_EQ(xp_audio_is_idle(i), 1);
    EXPECT_EQ(xp_mixer_held_bytes(), 0u);
    EXPECT_EQ(xp_audio_append(i, constant(1000, 5), 1000, nullptr), 1); // clear keeps it open
    xp_audio_stop(i);
    EXPECT_EQ(xp_audio_is_idle(i), 1);
    EXPECT_EQ(xp_audio_append(i, constant(10, 5), 10, nullptr), 0); // stop ends it
    size_t supplied;
    pull(64, &supplied);
    EXPECT_EQ(supplied, 0u);
}

TEST(Mixer, HeldBytesFollowTheBuffersUntilReaped) {
    streams s;
    int i = s.open(0.0f);
    xp_audio_append(i, constant(100, 5), 100, nullptr);
    xp_audio_append(i, constant(300, 5), 300, nullptr);
    EXPECT_EQ(xp_mixer_held_bytes(), 1600u);
    pull(150);
    EXPECT_EQ(xp_mixer_held_bytes(), 1600u); // ended in the pull, freed by the data thread
    xp_mixer_reap();
    EXPECT_EQ(xp_mixer_held_bytes(), 1200u);
}

TEST(Mixer, DrainReturnsAfterTheStreamPlayedOut) {
    using clock = std::chrono::steady_clock;
    streams s;
    int i = s.open(0.0f);
    // A looping buffer without crossfade would never end: drain only sleeps its 100 ms.
    append_opts loop = opts(0, 0, true);
    xp_audio_append(i, constant(100, 5), 100, &loop);
    auto t0 = clock::now();
    xp_audio_drain(i);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t0).count();
    EXPECT_GE(ms, 100);
    EXPECT_LT(ms, 2000);
    xp_audio_clear(i);

    // A pull thread plays 0.5 s of sound in real time; drain waits for it.
    xp_audio_append(i, constant(22050, 5), 22050, nullptr);
    std::atomic<bool> done{false};
    std::thread puller([&] {
        int16_t buf[1024 * 2];
        while (!done.load()) {
            xp_mixer_pull(buf, 1024);
            std::this_thread::sleep_for(std::chrono::milliseconds(23));
        }
    });
    t0 = clock::now();
    xp_audio_drain(i);
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t0).count();
    done.store(true);
    puller.join();
    EXPECT_EQ(xp_audio_is_idle(i), 1);
    EXPECT_GE(ms, 400);
    EXPECT_LT(ms, 5000);
    EXPECT_TRUE(xp_audio_drain_done(i));
}

TEST(Mixer, PullAllocatesNothingAfterWarmUp) {
    if (!malloc_counter::available())
        GTEST_SKIP() << "allocation counting needs a build without sanitizers";
    streams s;
    for (int k = 0; k < 32 - 1; ++k) {
        int i = s.open(-6.0f);
        append_opts o = opts(100, 100, true);
        xp_audio_append(i, constant(3000, 1000), 3000, &o);
        xp_audio_append(i, constant(3000, 1000), 3000, nullptr);
    }
    xp_audio_ramp_volume(s.ids[0], 100000, 0, 0);
    int16_t buf[8192 * 2];
    xp_mixer_pull(buf, 8192);
    malloc_counter count;
    for (int k = 0; k < 100; ++k)
        xp_mixer_pull(buf, k % 2 ? 1024 : 8192);
    EXPECT_EQ(count.allocations(), 0u);
    EXPECT_EQ(count.frees(), 0u);
}

// Frames lent with an owner play like the mixer's own, are not counted as the mixer's, and are let
// go of where buffers are freed: a buffer that ends in a pull keeps its owner (the pull frees
// nothing) until the data thread reaps it; a clear lets go at once, and so does a refused append.
TEST(Mixer, LentBuffersAreLetGoOfByTheDataThreadNeverInThePull) {
    streams s;
    const int i = s.open(0.0f);
    auto lent = [](size_t frames, int16_t value, std::weak_ptr<std::vector<int16_t>> *seen) {
        auto owner = std::make_shared<std::vector<int16_t>>(frames * 2, value);
        *seen = owner;
        return owner;
    };
    std::weak_ptr<std::vector<int16_t>> ended, cleared, refused;
    auto a = lent(3000, 1000, &ended);
    ASSERT_EQ(xp_audio_append_shared(i, a->data(), 3000, nullptr, a), 1);
    a.reset();
    EXPECT_EQ(xp_mixer_held_bytes(), 0u) << "lent frames are their owner's to count";
    std::vector<int16_t> out(8192 * 2), own(8192 * 2);
    {
        malloc_counter count;
        EXPECT_EQ(xp_mixer_pull(out.data(), 8192), 3000);
        if (malloc_counter::available()) {
            EXPECT_EQ(count.frees(), 0u);
        }
    }
    EXPECT_FALSE(ended.expired()) << "let go of in the pull";
    xp_mixer_reap();
    EXPECT_TRUE(ended.expired());
    // The same frames as the mixer's own play the same.
    ASSERT_EQ(xp_audio_append(i, constant(3000, 1000), 3000, nullptr), 1);
    EXPECT_EQ(xp_mixer_pull(own.data(), 8192), 3000);
    EXPECT_TRUE(out == own);

    auto b = lent(3000, 5, &cleared);
    ASSERT_EQ(xp_audio_append_shared(i, b->data(), 3000, nullptr, b), 1);
    b.reset();
    xp_audio_clear(i);
    EXPECT_TRUE(cleared.expired());
    auto c = lent(10, 5, &refused);
    EXPECT_EQ(xp_audio_append_shared(MIXER_STREAMS, c->data(), 10, nullptr, c), 0);
    c.reset();
    EXPECT_TRUE(refused.expired());
}

// A pull thread at 1024 frames against the data thread opening, queueing, ramping, finishing,
// clearing and closing streams.
TEST(MixerThreads, PullAgainstDataThreadOperations) {
    std::atomic<bool> done{false};
    std::atomic<size_t> pulls{0};
    std::thread puller([&] {
        std::vector<int16_t> buf(1024 * 2);
        while (!done.load()) {
            xp_mixer_pull(buf.data(), 1024);
            pulls.fetch_add(1);
        }
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int round = 0;
    while (std::chrono::steady_clock::now() < end || pulls.load() < 100) {
        int a = xp_audio_open(-12, -12), b = xp_audio_open(0, -3);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        for (int k = 0; k < 8; ++k) {
            append_opts o = opts(size_t(k * 100), 300, k == 3, k % 2 == 1);
            xp_audio_append(a, constant(2000, int16_t(1000 * k)), 2000, &o);
            xp_audio_append(b, constant(500, 7), 500, nullptr);
        }
        xp_audio_ramp_volume(a, 5000, 0, -20);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        xp_audio_is_idle(a);
        xp_audio_drain_done(b);
        if (round % 3 == 0)
            xp_audio_clear(a);
        else if (round % 3 == 1)
            xp_audio_finish(a);
        else
            xp_audio_stop(a);
        xp_audio_close(a);
        xp_audio_close(b);
        xp_mixer_reap();
        ++round;
    }
    done.store(true);
    puller.join();
    xp_mixer_reap();
    EXPECT_EQ(xp_mixer_held_bytes(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Tone generator

std::vector<int16_t> tone(int frames, unsigned shape, double hz) {
    std::vector<int16_t> out(size_t(frames) * 2, 4242);
    xptone_makewave(out.data(), frames, shape, hz);
    return out;
}

TEST(Tone, ZeroHertzAndUnknownShapesAreSilent) {
    for (auto [shape, hz] : {std::pair<unsigned, double>{TONE_SIN, 0.0},
                             {7u, 440.0},
                             {TONE_SQ, -440.0},
                             {TONE_SIN, NAN},
                             {TONE_SAW, INFINITY}}) {
        std::vector<int16_t> out = tone(500, shape, hz);
        for (int16_t v : out)
            ASSERT_EQ(v, 0) << shape << " " << hz;
    }
    std::vector<int16_t> none(4, 77);
    xptone_makewave(none.data(), 0, TONE_SIN, 440);
    EXPECT_EQ(none[0], 77);
}

// 440 Hz square (n = 4 half-waves faded): 2047, -3640, 8191, then full scale; the last sample of
// each faded half-wave already takes the next divisor.
TEST(Tone, SquareDeclickFadesTheFirstHalfWaves) {
    std::vector<int16_t> out = tone(4410, TONE_SQ, 440);
    std::vector<int> mono;
    for (size_t k = 0; k < out.size(); k += 2) {
        ASSERT_EQ(out[k], out[k + 1]);
        mono.push_back(out[k]);
    }
    // Half-wave boundaries of the square at 440 Hz: 44100 / 880 = 50.1 samples.
    std::vector<int> firsts, lasts;
    int start = 0;
    for (size_t k = 1; k < mono.size() && firsts.size() < 5; ++k) {
        if ((mono[k] > 0) != (mono[k - 1] > 0)) {
            firsts.push_back(mono[start]);
            lasts.push_back(mono[k - 1]);
            start = int(k);
        }
    }
    ASSERT_GE(firsts.size(), 5u);
    EXPECT_EQ(firsts[0], 2047);
    EXPECT_EQ(firsts[1], -3640);
    EXPECT_EQ(firsts[2], 8191);
    EXPECT_EQ(firsts[3], -32768);
    EXPECT_EQ(firsts[4], 32767);
    EXPECT_EQ(lasts[0], 3640);
    EXPECT_EQ(lasts[1], -8192);
    EXPECT_EQ(lasts[2], 32767);
    // The end fades out the same way, and the very last sample is silent.
    EXPECT_EQ(mono.back(), 0);
    EXPECT_LT(std::abs(mono[mono.size() - 20]), 32767 / 8);
    // Without the de-click the wave starts at full scale.
    EXPECT_EQ(tone(4410, TONE_SQ | TONE_NO_DECLICK, 440)[0], 32767);
}

TEST(Tone, ShapesStayInRangeAndHaveTheirFrequency) {
    const unsigned shapes[] = {TONE_SIN,          TONE_SAW,       TONE_SQ,
                               TONE_SINE_SAW,     TONE_SINE_HARM, TONE_SINE_SAW_CHORD,
                               TONE_SINE_SAW_HARM};
    for (unsigned shape : shapes) {
        std::vector<int16_t> out = tone(44100, shape, 441);
        int lo = 0, hi = 0;
        for (int16_t v : out) {
            lo = std::min(lo, int(v));
            hi = std::max(hi, int(v));
        }
        EXPECT_GT(hi - lo, 16000) << shape;
    }
    // A sine of 441 Hz repeats every 100 samples, away from the faded ends.
    std::vector<int16_t> s = tone(44100, TONE_SIN | TONE_NO_DECLICK, 441);
    for (int k = 1000; k < 1100; ++k)
        EXPECT_NEAR(s[2 * k], s[2 * (k + 100)], 2);
    EXPECT_NEAR(s[2 * 25], 32767, 1); // the peak a quarter period in
    // The saw falls from the top to the bottom in each period.
    std::vector<int16_t> saw = tone(1000, TONE_SAW | TONE_NO_DECLICK, 441);
    EXPECT_EQ(saw[0], 32767);
    EXPECT_LT(saw[2 * 99], -32000);
}

} // namespace
