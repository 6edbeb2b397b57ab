// Media commands whose cost is the remote's choice run in the background: what a host's screen
// copy waits meanwhile (three three-minute tones; a three-minute sound file sent whole and a
// 45 MB cache store), what the mixer then plays, and what the commands right after a store read.
//
// A copy waits for the bridge lock, so its wall time shows what the lock holds cost on a loaded
// machine too; the thread CPU time of each quillex_process_data call is what the processing
// itself cost while it held the lock, which a busy machine does not inflate.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include "audio_test_util.h"
#include "ext_bridge.h"
#include "extensions/audio_internal.h"
#include "quillexcore/checksums.h"

namespace {

using namespace ext_test;
using clock_type = std::chrono::steady_clock;

std::string b64(const void *data, size_t n) {
    std::string out((n + 2) / 3 * 4 + 1, '\0');
    const int k = b64_encode(out.data(), out.size(), static_cast<const char *>(data), n);
    out.resize(k > 0 ? size_t(k) : 0);
    return out;
}

double thread_cpu_ms() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) * 1e-6;
}

// A clip as channel 2 plays it alone: at -12 dB, no fades, through the mixer's soft clip.
std::vector<int16_t> as_played(const int16_t *clip, size_t samples) {
    const float gain = powf(10.0f, -12.0f / 20.0f);
    std::vector<int16_t> out(samples);
    for (size_t i = 0; i < samples; ++i)
        out[i] = xp_mixer_soft_clip(int32_t(float((int32_t(clip[i]) * 32767) >> 15) * gain));
    return out;
}

// Stereo frames of a pattern no tone makes.
std::vector<int16_t> ramp_pcm(size_t frames) {
    std::vector<int16_t> pcm(frames * 2);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = int16_t((i * 7919) % 50000 - 25000);
    return pcm;
}

struct hold_figures {
    std::vector<double> copy_ms; // wall time of every screen copy, sorted
    double call_cpu_ms = 0;      // the longest quillex_process_data, in thread CPU time
    bool done = false;
    double p99() const { return copy_ms.empty() ? 1e9 : copy_ms[copy_ms.size() * 99 / 100]; }
    double longest() const { return copy_ms.empty() ? 1e9 : copy_ms.back(); }
};

class MediaBackground : public ApcBridge {
  protected:
    void TearDown() override {
        quillex_set_apc_audio_enabled(0);
        ApcBridge::TearDown();
    }
    // Plays bytes to the bridge and processes them until done() holds (asked between calls, on
    // this thread), or `limit` passes, while a host thread copies the screen every 2 ms.
    hold_figures process_while_copying(const std::string &bytes, const std::function<bool()> &done,
                                       std::chrono::seconds limit) {
        playing_peer peer(bytes, int(limit.count()) * 1000);
        hold_figures f;
        if (!connect_raw(peer.port())) {
            ADD_FAILURE() << "no connection";
            return f;
        }
        std::atomic<bool> stop{false};
        std::thread copier([&] {
            std::vector<uint32_t> words(80 * 25), fg(80 * 25), bg(80 * 25);
            while (!stop.load()) {
                const auto t0 = clock_type::now();
                quillex_get_screen_buffer_rgb(words.data(), fg.data(), bg.data(), 80 * 25);
                f.copy_ms.push_back(
                    std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
                std::this_thread::sleep_for(2ms);
            }
        });
        const auto deadline = clock_type::now() + limit;
        while (clock_type::now() < deadline && !f.done) {
            quillex_wait_for_data(10);
            const double c0 = thread_cpu_ms();
            quillex_process_data();
            f.call_cpu_ms = std::max(f.call_cpu_ms, thread_cpu_ms() - c0);
            f.done = done();
        }
        stop.store(true);
        copier.join();
        std::sort(f.copy_ms.begin(), f.copy_ms.end());
        return f;
    }
    static bool background_idle() { return media_idle(MEDIA_SOUND) && media_idle(MEDIA_CACHE); }
    // The goal is the 99th percentile under 50 ms; the longest copy gets a wide margin for a
    // loaded machine. The processing's own CPU time per call is what held the lock: making the
    // clips or writing the file there cost hundreds of milliseconds a call; `call_limit_ms` says
    // what a call may cost without them.
    static void expect_no_hold(const hold_figures &f, double call_limit_ms) {
        EXPECT_TRUE(f.done) << "the commands were not carried out in time";
        printf("screen copies: %zu, p99 %.1f ms, longest %.1f ms; longest processing call %.1f ms"
               " of CPU\n",
               f.copy_ms.size(), f.p99(), f.longest(), f.call_cpu_ms);
        EXPECT_LT(f.p99(), 50.0);
        EXPECT_LT(f.longest(), 500.0);
        EXPECT_LT(f.call_cpu_ms, call_limit_ms);
    }
};

// Three three-minute tones (7.9 million frames each: the sine, the harmonic sine and the
// harmonic sine-saw) and a Queue of the last one right after its Synth: no screen copy waits for
// them, and the host's audio thread then pulls exactly that new tone.
TEST_F(MediaBackground, ThreeLongSynthsHoldNoCopyAndTheQueuedToneIsTheNewOne) {
    constexpr size_t FRAMES = 7938000, COMPARED = 44100;
    const std::string bytes = apc("Quillex:A;Synth;S=3;W=SQ;F=441;T=100") + // an old tone in slot 3
                              apc("Quillex:A;Synth;S=1;W=SIN;F=440;T=180000") +
                              apc("Quillex:A;Synth;S=2;W=SINE_HARM;F=440;T=180000") +
                              apc("Quillex:A;Synth;S=3;W=SINE_SAW_HARM;F=440;T=180000") +
                              apc("Quillex:A;Queue;C=2;S=3") + "after the tones";
    quillex_set_apc_audio_enabled(1);

    std::atomic<bool> stop{false};
    std::vector<int16_t> pulled;
    std::thread puller([&] {
        std::vector<int16_t> period(1024 * 2);
        auto next = clock_type::now();
        while (!stop.load()) {
            quillex_apc_audio_pull(period.data(), 1024);
            pulled.insert(pulled.end(), period.begin(), period.end());
            next += std::chrono::microseconds(1024 * 1000000LL / 44100);
            std::this_thread::sleep_until(next);
        }
    });
    const hold_figures f = process_while_copying(
        bytes,
        [] {
            return screen_row(1, 15) == "after the tones" && audio_apc_deferred() == 0 &&
                   background_idle();
        },
        60s);
    // A second of the tone, pulled in real time.
    std::this_thread::sleep_for(1200ms);
    stop.store(true);
    puller.join();
    expect_no_hold(f, 50.0);
    EXPECT_EQ(audio_apc_patch_frames(1), FRAMES);
    EXPECT_EQ(audio_apc_patch_frames(2), FRAMES);
    EXPECT_EQ(audio_apc_patch_frames(3), 0u) << "queued";

    // The clip starts at the start of a pull; the periods before it are silent.
    size_t onset = 0;
    while (onset + 2048 <= pulled.size() &&
           std::all_of(pulled.begin() + long(onset), pulled.begin() + long(onset + 2048),
                       [](int16_t v) { return v == 0; }))
        onset += 2048;
    ASSERT_GE(pulled.size(), onset + COMPARED * 2) << "the tone did not play long enough";
    std::vector<int16_t> wave(FRAMES * 2);
    xptone_makewave(wave.data(), int(FRAMES), TONE_SINE_SAW_HARM, 440);
    const std::vector<int16_t> want = as_played(wave.data(), COMPARED * 2);
    size_t wrong = 0;
    for (size_t i = 0; i < want.size(); ++i)
        wrong += pulled[onset + i] != want[i];
    EXPECT_EQ(wrong, 0u) << "the pulled frames are not the new tone";
}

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
    expect_no_hold(f, 50.0);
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

// A P6 of w x h pixels of one colour.
std::string flat_ppm(unsigned w, unsigned h, char r, char g, char b) {
    std::string s = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (unsigned i = 0; i < w * h; ++i)
        s += {r, g, b};
    return s;
}

// The pixel layer's pixel at x, y (0 when there is none).
uint32_t layer_pixel(int x, int y) {
    linux_vidkit_lock();
    const uint32_t *px = linux_vidkit_get_pixel_buffer();
    const int w = linux_vidkit_get_pixel_width(), h = linux_vidkit_get_pixel_height();
    const uint32_t v = px != nullptr && x < w && y < h ? px[size_t(y) * size_t(w) + size_t(x)] : 0;
    linux_vidkit_unlock();
    return v;
}

// Each file below was already in the cache with older content; a store replaces it with content
// too long to be written on the data thread, and the command right after it, on the same thread
// with no wait in between, finds the new file.
TEST_F(MediaBackground, ReadsRightAfterAStoreFindTheNewFile) {
    const std::vector<uint8_t> short_wav = audio_test::make_wav(ramp_pcm(441), 2, 44100);
    const std::vector<uint8_t> long_wav = audio_test::make_wav(ramp_pcm(30000), 2, 44100);
    const std::string red = flat_ppm(1, 1, char(255), 0, 0);
    const std::string green = flat_ppm(200, 200, 0, char(255), 0);
    struct read_case {
        const char *what;
        std::string file, old_bytes, new_bytes, command;
        std::function<void()> check;
    } cases[] = {
        {"a Load loads the new sound", "tone.wav", std::string(short_wav.begin(), short_wav.end()),
         std::string(long_wav.begin(), long_wav.end()), "Quillex:A;Load;S=1;tone.wav",
         [] { EXPECT_EQ(audio_apc_patch_frames(1), 30000u); }},
        {"a draw draws the new picture", "img.ppm", red, green, "Quillex:C;DrawPPM;img.ppm",
         [] { EXPECT_EQ(layer_pixel(0, 0) & 0xFFFFFF, 0x00FF00u); }},
        {"the picture channel finds a file that was not there before", "new.ppm", "", green,
         "Vantrel:Pic;Show;id=1;name=new.ppm;rect=1,1,9,9",
         [this] {
             EXPECT_EQ(
                 drain(quillex_pic_poll),
                 std::vector<std::string>{"Show;id=1;rect=1,1,9,9;path=" + cache_ + "/new.ppm"});
         }},
    };
    quillex_set_apc_audio_enabled(1);
    for (const read_case &c : cases) {
        SCOPED_TRACE(c.what);
        linux_apc_session_reset();
        if (!c.old_bytes.empty())
            write_file(cache_ + "/" + c.file, c.old_bytes);
        for (const std::string &text :
             {"Quillex:C;S;" + c.file + ";" + b64(c.new_bytes.data(), c.new_bytes.size()),
              c.command})
            linux_apc_handler(text.c_str(), text.size(), nullptr, 0, nullptr);
        c.check();
    }
    linux_apc_session_reset();
    // A list right after a store, through the bridge: the reply holds the new file and its sum.
    unsigned char digest[16];
    char hex[33];
    MD5_calc(digest, green.data(), green.size());
    const outcome o = exchange(apc("Quillex:C;S;g.ppm;" + b64(green.data(), green.size())) +
                               apc("Quillex:C;L;g.*"));
    EXPECT_EQ(o.replies,
              "\x1b_Quillex:C;L\ng.ppm\t" + std::string(MD5_hex(hex, digest)) + "\n\x1b\\");
}

} // namespace
