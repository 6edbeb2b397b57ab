// A three-minute sound file sent whole and a 45 MB cache store: what a host's screen copy waits
// while they are decoded and written in the background (over 100 MB through the bridge: slow).
#include "media_hold_util.h"

namespace {

using namespace media_hold;

// A three-minute WAV sent whole (42 MB of Base64) and a 45 MB cache store: no screen copy waits
// for their decoding and writing, and both arrive whole.
TEST_F(MediaBackground, LargeLoadBlobAndStoreHoldNoCopy) {
    constexpr size_t FRAMES = 7938000, STORED = size_t(45) << 20;
    const std::vector<int16_t> pcm = ramp_pcm(FRAMES);
    const std::vector<uint8_t> wav = audio_test::make_wav(pcm, 2, 44100);
    std::string big(STORED, '\0');
    uint32_t x = 2463534242u;
    for (char &c : big) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = char(x);
    }
    const std::string bytes = apc("Quillex:A;LoadBlob;S=7;" + b64(wav.data(), wav.size())) +
                              apc("Quillex:C;S;big.bin;" + b64(big.data(), big.size())) +
                              "after the files";
    quillex_set_apc_audio_enabled(1);
    const hold_figures f = process_while_copying(
        bytes,
        [] {
            return screen_row(1, 15) == "after the files" && audio_apc_deferred() == 0 &&
                   background_idle();
        },
        120s);
    expect_no_hold(f);
    std::string stored(STORED + 1, '\0');
    FILE *file = fopen((cache_ + "/big.bin").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    stored.resize(fread(stored.data(), 1, stored.size(), file));
    fclose(file);
    EXPECT_TRUE(stored == big) << "the stored file differs";
    ASSERT_EQ(audio_apc_patch_frames(7), FRAMES);
    // The clip is the file's frames (44100 Hz stereo: nothing to resample).
    const std::string queue = "Queue;C=2;S=7";
    audio_apc_handler(queue.data(), queue.size());
    std::vector<int16_t> got(4096 * 2);
    quillex_apc_audio_pull(got.data(), 4096);
    EXPECT_TRUE(got == as_played(pcm.data(), got.size()));
}

} // namespace
