// Media commands whose cost is the remote's choice run in the background: what a host's screen
// copy waits while three three-minute tones are made, what the mixer then plays, what the
// commands right after a store read, and a disconnect while tones are being made.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include "media_hold_util.h"

namespace {

using namespace media_hold;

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

    paced_puller puller;
    const hold_figures f = process_while_copying(
        bytes,
        [] {
            return screen_row(1, 15) == "after the tones" && audio_apc_deferred() == 0 &&
                   background_idle();
        },
        60s);
    // A second of the tone, pulled in real time.
    std::this_thread::sleep_for(1200ms);
    const std::vector<int16_t> &pulled = puller.stop();
    expect_no_hold(f);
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

// A disconnect while three-minute tones and a copy of one are being made stops them: it returns
// without making them to the end, the next session starts with nothing held, and a tone made
// then plays.
TEST_F(MediaBackground, DisconnectStopsTheClipsBeingMade) {
    std::string bytes;
    for (int s = 1; s <= 3; ++s)
        bytes += apc("Quillex:A;Synth;S=" + std::to_string(s) + ";W=SINE_SAW_HARM;F=440;T=180000");
    bytes += apc("Quillex:A;Copy;S=1;D=4") + apc("Quillex:A;Queue;C=2;S=4") + "sent";
    quillex_set_apc_audio_enabled(1);
    {
        playing_peer peer(bytes);
        ASSERT_TRUE(connect_raw(peer.port()));
        const auto deadline = clock_type::now() + 10s;
        while (screen_row(1, 4) != "sent" && clock_type::now() < deadline) {
            quillex_wait_for_data(10);
            quillex_process_data();
        }
        ASSERT_EQ(screen_row(1, 4), "sent");
        EXPECT_EQ(audio_apc_deferred(), 5u) << "three tones, the Copy and the Queue wait";
        const auto t0 = clock_type::now();
        quillex_disconnect();
        const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
        // What the disconnect is held against: one of the tones made here to its end, on the same
        // machine under the same load; waiting for the three and the copy takes over three times
        // that.
        std::vector<int16_t> one(size_t(7938000) * 2);
        const auto t1 = clock_type::now();
        xptone_makewave(one.data(), 7938000, TONE_SINE_SAW_HARM, 440);
        const double tone_ms =
            std::chrono::duration<double, std::milli>(clock_type::now() - t1).count();
        printf("disconnect took %.0f ms; one tone made here %.0f ms\n", ms, tone_ms);
        EXPECT_LT(ms, tone_ms / 2) << "the disconnect waited for the clips to be made";
    }
    EXPECT_EQ(audio_apc_deferred(), 0u);
    EXPECT_EQ(xp_mixer_held_bytes(), 0u);
    const std::string next = apc("Quillex:A;Synth;S=1;W=SIN;F=441;T=441f") +
                             apc("Quillex:A;Queue;C=2;S=1") + apc("Quillex:A;Update;C=2");
    playing_peer peer(next);
    ASSERT_TRUE(connect_raw(peer.port()));
    std::vector<int16_t> buf(441 * 2);
    int played = 0;
    const auto deadline = clock_type::now() + 5s;
    while (played == 0 && clock_type::now() < deadline) {
        quillex_wait_for_data(10);
        quillex_process_data();
        played = quillex_apc_audio_pull(buf.data(), 441);
    }
    EXPECT_EQ(played, 441);
    quillex_disconnect();
}

} // namespace
