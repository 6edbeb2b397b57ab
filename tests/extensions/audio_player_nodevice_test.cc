// The audio-file player when OpenAL cannot open its output (a back end that does not exist): the
// failed open is reported once and never tried again, also after a new init.
#include <gtest/gtest.h>

#include <cstdlib>

#include "quillexcore/audio_player.h"

namespace {

class no_output : public ::testing::Environment {
  public:
    void SetUp() override {
        setenv("ALSOFT_DRIVERS", "bogus", 1);
        unsetenv("ALSOFT_CONF");
    }
};
const auto *const k_env = ::testing::AddGlobalTestEnvironment(new no_output);

TEST(AudioPlayerNoDevice, FailedOpenIsNeverRetried) {
    const int16_t pcm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(audio_bridge_play_pcm(0, pcm, 4, 44100, 2), 0); // before init
    ASSERT_EQ(audio_bridge_init(), 1); // the default device is named; opening it fails
    EXPECT_EQ(audio_bridge_load_clip(0, pcm, 4, 44100, 2), 1); // kept until a device opens
    testing::internal::CaptureStderr();
    EXPECT_EQ(audio_bridge_play_pcm(0, pcm, 4, 44100, 2), 0);
    EXPECT_EQ(audio_bridge_play_clip(0, 1.0f), 0);
    EXPECT_EQ(audio_bridge_queue_pcm(1, pcm, 4, 44100, 2), 0);
    EXPECT_EQ(audio_bridge_play_file(2, "/usr/share/sounds/alsa/Noise.wav", 0), 0);
    EXPECT_EQ(audio_bridge_load_clip(1, pcm, 4, 44100, 2), 0);
    audio_bridge_shutdown();
    ASSERT_EQ(audio_bridge_init(), 1);
    EXPECT_EQ(audio_bridge_play_pcm(0, pcm, 4, 44100, 2), 0);
    EXPECT_EQ(audio_bridge_is_playing(0), 0);
    audio_bridge_set_volume(0, 0.5f);
    audio_bridge_stop_all();
    audio_bridge_shutdown();
    const std::string err = testing::internal::GetCapturedStderr();
    size_t n = 0;
    for (size_t p = err.find("audio_bridge: alcOpenDevice failed\n"); p != std::string::npos;
         p = err.find("audio_bridge: alcOpenDevice failed\n", p + 1))
        ++n;
    EXPECT_EQ(n, 1u) << err;
}

} // namespace
