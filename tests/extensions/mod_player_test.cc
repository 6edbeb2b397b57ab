// The module player with real ProTracker modules from tecnoballz-data: pulled to the end, the
// frames rendered match the duration that the xmp player reports for the module; volume, restart,
// seek, stop and the refusals.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <vector>

#include "audio_test_util.h"
#include "quillexcore/mod_player.h"

namespace {

using namespace audio_test;

const char *const k_mod = "/usr/share/games/tecnoballz/musics/high-score.mod";

// The duration xmp reports for a module ("Duration     : 1min09s"), in seconds, or -1.
int xmp_duration(const char *path) {
    const std::string out = run(std::string("xmp --load-only --norc '") + path + "' 2>&1");
    const size_t at = out.find("Duration");
    const size_t colon = at != std::string::npos ? out.find(':', at) : std::string::npos;
    if (colon == std::string::npos)
        return -1;
    int minutes = 0, seconds = 0;
    if (sscanf(out.c_str() + colon + 1, " %dmin%ds", &minutes, &seconds) == 2)
        return minutes * 60 + seconds;
    if (sscanf(out.c_str() + colon + 1, " %ds", &seconds) == 1)
        return seconds;
    return -1;
}

// Frames until the pull gives -1 (at most `limit`); the RMS of the first `rms_frames`.
long pull_to_end(long limit, double *rms = nullptr, long rms_frames = 0) {
    std::vector<int16_t> buf(1024 * 2);
    long total = 0;
    double sum = 0;
    while (total < limit) {
        int r = quillex_mod_get_pcm(buf.data(), 1024);
        if (r < 0)
            break;
        EXPECT_EQ(r, 1024);
        for (size_t i = 0; i < buf.size() && total < rms_frames; i += 2)
            sum += double(buf[i]) * buf[i];
        total += r;
    }
    if (rms != nullptr)
        *rms = std::sqrt(sum / double(std::max(1L, std::min(total, rms_frames))));
    return total;
}

class ModPlayer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!file_exists(k_mod))
            GTEST_SKIP() << "tecnoballz-data missing";
    }
    void TearDown() override { quillex_mod_stop(); }
};

TEST_F(ModPlayer, PlaysOnceForTheDurationXmpReports) {
    if (!have_program("xmp"))
        GTEST_SKIP() << "xmp missing";
    const int seconds = xmp_duration(k_mod);
    ASSERT_GT(seconds, 10);
    quillex_mod_set_volume(1.0f);
    ASSERT_EQ(quillex_mod_load(k_mod), 1);
    EXPECT_EQ(quillex_mod_is_playing(), 1);
    double rms;
    const long frames = pull_to_end(long(seconds) * 44100 * 2, &rms, 44100 * 5);
    printf("%s: %ld frames rendered (%.3f s), xmp reports %d s\n", k_mod, frames, frames / 44100.0,
           seconds);
    EXPECT_NEAR(double(frames), seconds * 44100.0, seconds * 441.0);
    EXPECT_GT(rms, 500.0);
    // The end leaves the module loaded and playing until stop, load or restart.
    int16_t buf[64];
    EXPECT_EQ(quillex_mod_get_pcm(buf, 32), -1);
    EXPECT_EQ(quillex_mod_is_playing(), 1);
    quillex_mod_restart();
    EXPECT_EQ(quillex_mod_get_pcm(buf, 32), 32);
}

TEST_F(ModPlayer, VolumeScalesTheOutputAndIsClamped) {
    struct {
        float volume;
        double ratio; // of the RMS at full volume
    } cases[] = {{1.0f, 1.0}, {0.5f, 0.5}, {7.0f, 1.0}, {-1.0f, 0.0}, {0.25f, 0.25}};
    double full = 0;
    for (auto c : cases) {
        SCOPED_TRACE(c.volume);
        quillex_mod_set_volume(c.volume);
        ASSERT_EQ(quillex_mod_load(k_mod), 1);
        double rms;
        pull_to_end(44100 * 3, &rms, 44100 * 3);
        if (c.volume == 1.0f)
            full = rms;
        ASSERT_GT(full, 0);
        EXPECT_NEAR(rms / full, c.ratio, 0.05);
    }
    // A volume set while playing applies at once.
    quillex_mod_set_volume(1.0f);
    ASSERT_EQ(quillex_mod_load(k_mod), 1);
    quillex_mod_set_volume(0.0f);
    double rms;
    pull_to_end(44100, &rms, 44100);
    EXPECT_LT(rms, full * 0.01);
    quillex_mod_set_volume(1.0f);
}

TEST_F(ModPlayer, SeekNearTheEndLeavesTheRest) {
    const int seconds = 69; // high-score.mod
    ASSERT_EQ(quillex_mod_load(k_mod), 1);
    quillex_mod_seek((seconds - 10) * 1000);
    const long frames = pull_to_end(44100L * seconds);
    EXPECT_GT(frames, 44100L * 5);
    EXPECT_LT(frames, 44100L * 20); // seeking lands on the start of a pattern row
}

TEST_F(ModPlayer, RefusalsAndStop) {
    temp_dir dir;
    const std::string wav = dir / "not_a_module.wav";
    const std::vector<uint8_t> w = make_wav(std::vector<int16_t>(1000, 5), 1, 8000);
    write_file(wav, w.data(), w.size());
    int16_t buf[64];
    EXPECT_EQ(quillex_mod_load(nullptr), 0);
    EXPECT_EQ(quillex_mod_load(wav.c_str()), 0);
    EXPECT_EQ(quillex_mod_load("/nonexistent/x.mod"), 0);
    EXPECT_EQ(quillex_mod_is_playing(), 0);
    EXPECT_EQ(quillex_mod_get_pcm(buf, 32), -1);
    ASSERT_EQ(quillex_mod_load(k_mod), 1);
    EXPECT_EQ(quillex_mod_get_pcm(nullptr, 32), -1);
    EXPECT_EQ(quillex_mod_get_pcm(buf, 0), -1);
    EXPECT_EQ(quillex_mod_get_pcm(buf, INT_MAX), -1);
    EXPECT_EQ(quillex_mod_get_pcm(buf, 16), 16);
    // A failed load ends the module that played.
    EXPECT_EQ(quillex_mod_load(wav.c_str()), 0);
    EXPECT_EQ(quillex_mod_is_playing(), 0);
    ASSERT_EQ(quillex_mod_load(k_mod), 1);
    quillex_mod_stop();
    EXPECT_EQ(quillex_mod_is_playing(), 0);
    EXPECT_EQ(quillex_mod_get_pcm(buf, 16), -1);
    quillex_mod_stop(); // nothing loaded: nothing to do
    quillex_mod_restart();
    quillex_mod_seek(1000);
}

} // namespace
