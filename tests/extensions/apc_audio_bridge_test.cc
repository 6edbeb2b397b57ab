// The APC sound commands through the bridge: a sox-made WAV stored in the cache and loaded by
// name, queued, then a hundred Waits and text behind them, while a host thread pulls the mixer in
// real time and another copies the screen. The Waits must hold neither the data processing nor
// the screen copies, and the clip-end notice arrives once the channel played out, with no more
// data from the remote.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "audio_test_util.h"
#include "ext_bridge.h"
#include "quillexcore/checksums.h"

namespace {

using namespace ext_test;
using clock_type = std::chrono::steady_clock;

std::string b64(const std::vector<uint8_t> &data) {
    std::string out(data.size() / 3 * 4 + 8, '\0');
    const int n = b64_encode(out.data(), out.size(), reinterpret_cast<const char *>(data.data()),
                             data.size());
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

class ApcAudioBridge : public ApcBridge {
  protected:
    void TearDown() override {
        quillex_set_apc_audio_enabled(0);
        ApcBridge::TearDown();
    }
};

TEST_F(ApcAudioBridge, WaitsHoldNeitherProcessingNorCopiesAndTheIdleNoticeArrives) {
    if (!audio_test::have_program("sox"))
        GTEST_SKIP() << "sox missing";
    audio_test::temp_dir dir;
    const std::string wav = dir / "tone.wav";
    audio_test::run("sox -n -r 22050 -c 1 '" + wav + "' synth 0.4 sine 441");
    const std::string wav_b64 = b64(audio_test::read_file(wav));
    ASSERT_FALSE(wav_b64.empty());

    std::string bytes = apc("Quillex:C;S;tone.wav;" + wav_b64) +
                        apc("Quillex:A;Load;S=1;tone.wav") + apc("Quillex:A;Queue;C=2;S=1") +
                        apc("Quillex:A;Update;C=2");
    for (int i = 0; i < 100; ++i)
        bytes += apc("Quillex:A;Wait;C=2");
    bytes += "after the waits";
    quillex_set_apc_audio_enabled(1);
    playing_peer peer(bytes);
    ASSERT_TRUE(connect_raw(peer.port()));

    std::atomic<bool> stop{false};
    paced_puller puller;
    std::vector<double> copy_ms;
    std::thread copier([&] {
        std::vector<uint32_t> words(80 * 25), fg(80 * 25), bg(80 * 25);
        while (!stop.load()) {
            auto t0 = clock_type::now();
            quillex_get_screen_buffer_rgb(words.data(), fg.data(), bg.data(), 80 * 25);
            copy_ms.push_back(
                std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
            std::this_thread::sleep_for(2ms);
        }
    });

    // The text behind the Waits reaches the screen long before the 0.4 s clip has played.
    const auto start = clock_type::now();
    double text_ms = -1;
    while (clock_type::now() - start < 3s) {
        quillex_wait_for_data(10);
        quillex_process_data();
        if (text_ms < 0 && screen_row(1, 15) == "after the waits")
            text_ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
    }
    stop.store(true);
    const std::vector<int16_t> &pulled = puller.stop();
    copier.join();
    quillex_disconnect();

    EXPECT_GE(text_ms, 0) << "the text behind the Waits never reached the screen";
    EXPECT_LT(text_ms, 1000);
    ASSERT_FALSE(copy_ms.empty());
    std::sort(copy_ms.begin(), copy_ms.end());
    // On a loaded machine: the 99th percentile under 50 ms, the longest under 500 ms.
    EXPECT_LT(copy_ms[copy_ms.size() * 99 / 100], 50.0);
    EXPECT_LT(copy_ms.back(), 500.0);

    // The clip played: 0.4 s of the file's tone (sox makes it at about -3 dB) at the channel's
    // -12 dB.
    const std::string stat = audio_test::run("sox '" + wav + "' -n stat 2>&1");
    const size_t at = stat.find("Maximum amplitude:");
    ASSERT_NE(at, std::string::npos) << stat;
    const double file_peak = atof(stat.c_str() + at + 18);
    size_t loud = 0;
    int peak = 0;
    for (int16_t v : pulled) {
        loud += std::abs(int(v)) > 1000;
        peak = std::max(peak, std::abs(int(v)));
    }
    EXPECT_NEAR(double(loud) / 2 / 44100, 0.4 * 0.9, 0.1); // |sin| > 0.12 about 92% of the time
    EXPECT_NEAR(peak, 32767 * file_peak * std::pow(10.0, -12.0 / 20), 250);
    // The notice for channel 2, sent while the connection was idle.
    EXPECT_NE(peer.received().find("\x1b[=7;2;0n"), std::string::npos);
}

} // namespace
