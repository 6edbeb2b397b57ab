// The sound-file decoder of the APC sound commands: resampling to 44100 Hz stereo, files made by
// sox (WAV, FLAC, Ogg Vorbis) decoded from memory and from disk, the format query, and files
// whose numbers would make the decoder allocate without bound.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "audio_test_util.h"
#include "extensions/audio_internal.h"

namespace {

using namespace audio_test;

struct decoded {
    int16_t *frames = nullptr;
    size_t count = 0;
    ~decoded() { free(frames); }
};

TEST(Resample, TwentyTwoKilohertzMonoDoublesWithTheLastFrameHeld) {
    const int16_t in[] = {100, 300, -1000};
    decoded d;
    ASSERT_TRUE(resample_to_mixer(in, 3, 1, 22050, &d.frames, &d.count));
    ASSERT_EQ(d.count, 6u); // (3 * 44100 + 11025) / 22050
    const int16_t expect[] = {100, 200, 300, -350, -1000, -1000};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(d.frames[i * 2], expect[i]) << i;
        EXPECT_EQ(d.frames[i * 2 + 1], expect[i]) << i;
    }
}

TEST(Resample, StereoAtTheMixerRateIsCopiedAndExtraChannelsAreDropped) {
    std::vector<int16_t> three;
    for (int i = 0; i < 50; ++i)
        three.insert(three.end(), {int16_t(i), int16_t(-i), 9999});
    decoded d;
    ASSERT_TRUE(resample_to_mixer(three.data(), 50, 3, 44100, &d.frames, &d.count));
    ASSERT_EQ(d.count, 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(d.frames[i * 2], i);
        EXPECT_EQ(d.frames[i * 2 + 1], -i);
    }
}

TEST(Resample, ResultsBeyondThreeMinutesAreRefusedBeforeAllocating) {
    std::vector<int16_t> in(200, 1000);
    decoded d;
    // 200 frames at 1 Hz would be 200 seconds.
    EXPECT_FALSE(resample_to_mixer(in.data(), 200, 1, 1, &d.frames, &d.count));
    EXPECT_EQ(d.frames, nullptr);
    // 3 frames at 1 Hz: three seconds, allowed.
    ASSERT_TRUE(resample_to_mixer(in.data(), 3, 1, 1, &d.frames, &d.count));
    EXPECT_EQ(d.count, 132300u);
    free(d.frames); // a refused call below sets the result to NULL
    d.frames = nullptr;
    EXPECT_FALSE(resample_to_mixer(nullptr, 3, 1, 44100, &d.frames, &d.count));
    EXPECT_FALSE(resample_to_mixer(in.data(), 3, 1, 0, &d.frames, &d.count));
    EXPECT_FALSE(resample_to_mixer(in.data(), 3, 1, -44100, &d.frames, &d.count));
    EXPECT_FALSE(resample_to_mixer(in.data(), 3, 0, 44100, &d.frames, &d.count));
}

TEST(SoundFiles, LibraryAndFormatQuery) {
    ASSERT_TRUE(sndfile_available());
    struct {
        unsigned major, subtype;
        bool ok;
    } cases[] = {
        {0x01, 0x02, true},  // WAV, 16-bit PCM
        {0x01, 0x13, true},  // WAV, MS ADPCM
        {0x20, 0x60, true},  // Ogg Vorbis
        {0x17, 0x02, true},  // FLAC, 16-bit
        {0x01, 0x60, false}, // Vorbis in WAV does not exist
        {0, 2, false},       {4096, 2, false}, {1, 0, false}, {1, 65536, false},
    };
    for (auto c : cases)
        EXPECT_EQ(sndfile_format_available(c.major, c.subtype), c.ok)
            << c.major << ";" << c.subtype;
}

// Files from sox at 22050 Hz mono: the decoded count is (frames * 44100 + 11025) / 22050 of what
// soxi reports, and the tone keeps its level on both sides.
TEST(SoundFiles, SoxFilesDecodeToTheirFrameCounts) {
    if (!have_program("sox") || !have_program("soxi"))
        GTEST_SKIP() << "sox missing";
    temp_dir dir;
    for (const char *ext : {"wav", "flac", "ogg"}) {
        SCOPED_TRACE(ext);
        const std::string f = dir / (std::string("t.") + ext);
        run("sox -n -r 22050 -c 1 '" + f + "' synth 0.5 sine 440 vol 0.5");
        const long frames = atol(run("soxi -s '" + f + "'").c_str());
        ASSERT_GT(frames, 10000);
        std::vector<uint8_t> bytes = read_file(f);
        decoded m, d;
        ASSERT_TRUE(sndfile_decode_mem(bytes.data(), bytes.size(), &m.frames, &m.count));
        EXPECT_EQ(m.count, size_t((frames * 44100 + 11025) / 22050));
        ASSERT_TRUE(sndfile_decode(f.c_str(), &d.frames, &d.count));
        ASSERT_EQ(d.count, m.count);
        EXPECT_EQ(memcmp(d.frames, m.frames, d.count * 4), 0);
        int peak = 0;
        for (size_t i = 0; i < m.count; ++i) {
            ASSERT_EQ(m.frames[i * 2], m.frames[i * 2 + 1]);
            peak = std::max(peak, std::abs(int(m.frames[i * 2])));
        }
        EXPECT_NEAR(peak, 16384, 1200);
    }
}

// Float WAVs keep their level (libsndfile's 16-bit read alone gives near-silence for them).
TEST(SoundFiles, FloatWavKeepsItsLevel) {
    if (!have_program("sox"))
        GTEST_SKIP() << "sox missing";
    temp_dir dir;
    for (const char *bits : {"32", "64"}) {
        const std::string f = dir / (std::string("f") + bits + ".wav");
        run("sox -n -r 44100 -c 2 -e floating-point -b " + std::string(bits) + " '" + f +
            "' synth 0.1 sine 1000 vol 0.5");
        decoded d;
        ASSERT_TRUE(sndfile_decode(f.c_str(), &d.frames, &d.count));
        int peak = 0;
        for (size_t i = 0; i < d.count * 2; ++i)
            peak = std::max(peak, std::abs(int(d.frames[i])));
        EXPECT_NEAR(peak, 16384, 200) << bits;
    }
}

// A file is read a piece at a time and each piece resampled before the next is read: the result
// equals resampling all its frames at once, across piece boundaries, for rates far below and
// far above the mixer's, several channels, and a file that holds fewer frames than it claims.
TEST(SoundFiles, PiecewiseDecodeEqualsResamplingTheWholeFile) {
    struct {
        const char *name;
        uint32_t rate;
        int channels;
        size_t frames;
        int64_t declared; // what the header claims (-1: the frames it holds)
    } cases[] = {
        {"8 kHz mono", 8000, 1, 150000, -1},
        {"22.05 kHz stereo", 22050, 2, 100000, -1},
        {"44.1 kHz stereo", 44100, 2, 70000, -1},
        {"48 kHz, three channels", 48000, 3, 60000, -1},
        {"96 kHz stereo", 96000, 2, 100001, -1},
        {"1 Hz, three frames", 1, 1, 3, -1},
        {"2 GHz mono", 2000000000u, 1, 300000, -1},
        {"claims more frames than it holds", 32000, 2, 90000, 200000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int16_t> pcm(c.frames * size_t(c.channels));
        for (size_t i = 0; i < pcm.size(); ++i)
            pcm[i] = int16_t((i * 7919 + i / 977 * 31) % 60000 - 30000);
        const std::vector<uint8_t> wav = make_wav(pcm, c.channels, c.rate, c.declared);
        decoded whole, streamed;
        ASSERT_TRUE(resample_to_mixer(pcm.data(), c.frames, c.channels, int(c.rate), &whole.frames,
                                      &whole.count));
        ASSERT_TRUE(sndfile_decode_mem(wav.data(), wav.size(), &streamed.frames, &streamed.count));
        ASSERT_EQ(streamed.count, whole.count);
        size_t wrong = 0;
        for (size_t i = 0; i < whole.count * 2; ++i)
            wrong += streamed.frames[i] != whole.frames[i];
        EXPECT_EQ(wrong, 0u);
    }
}

TEST(SoundFiles, HostileFilesAreRefusedOrBounded) {
    std::vector<uint8_t> cut = make_wav({1}, 1, 8000);
    cut.resize(30);
    struct {
        const char *name;
        std::vector<uint8_t> bytes;
        bool ok;
        size_t count;
    } cases[] = {
        {"1 Hz, 3 frames", make_wav({1, 2, 3}, 1, 1), true, 132300},
        {"1 Hz, 200 frames", make_wav(std::vector<int16_t>(200, 5), 1, 1), false, 0},
        {"claims 2^28 frames", make_wav({1, 2, 3, 4}, 2, 44100, int64_t(1) << 28), true, 2},
        {"8 kHz stereo", make_wav({1, 2, 3, 4}, 2, 8000), true, 11},
        {"not a sound file", std::vector<uint8_t>(300, 'x'), false, 0},
        {"header cut short", cut, false, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        decoded d;
        EXPECT_EQ(sndfile_decode_mem(c.bytes.data(), c.bytes.size(), &d.frames, &d.count), c.ok);
        EXPECT_EQ(d.count, c.count);
        EXPECT_EQ(d.frames == nullptr, !c.ok);
    }
    decoded d;
    EXPECT_FALSE(sndfile_decode_mem(nullptr, 10, &d.frames, &d.count));
    EXPECT_FALSE(sndfile_decode("/nonexistent/x.wav", &d.frames, &d.count));
}

} // namespace
