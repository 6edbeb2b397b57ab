// The OpenAL audio-file player, heard through OpenAL Soft's wave-file writer (never a sound
// card): real sound files from Debian packages (an alsa-utils WAV, a freedesktop Ogg Vorbis
// sound, an MP3 that lame makes of the WAV), loops, the clip pool, streams, the snapshot ring,
// volumes, and stops racing new files.
//
// The writer runs in real time and starts every file with 1024 silent frames; the device stays
// open (writing silence) until audio_bridge_shutdown, so durations are measured as the span from
// the first to the last sample that is not silent.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "audio_test_util.h"
#include "extensions/audio_internal.h"
#include "quillexcore/audio_player.h"

namespace {

using namespace audio_test;
using namespace std::chrono_literals;

const char *const k_wav = "/usr/share/sounds/alsa/Rear_Left.wav";
const char *const k_oga = "/usr/share/sounds/freedesktop/stereo/dialog-warning.oga";
const char *const k_short_oga = "/usr/share/sounds/freedesktop/stereo/dialog-information.oga";

// One wave-writer configuration for the whole process (OpenAL reads it once).
class wave_output : public ::testing::Environment {
  public:
    static std::string dir, file;
    void SetUp() override {
        char tmpl[] = "/tmp/qx_openal_XXXXXX";
        dir = mkdtemp(tmpl);
        file = dir + "/out.wav";
        const std::string conf = dir + "/alsoft.conf";
        const std::string text = "[general]\ndrivers = wave\nsample-type = int16\n"
                                 "frequency = 44100\nchannels = stereo\ndither = false\n"
                                 "output-limiter = false\n[wave]\nfile = " +
                                 file + "\n";
        write_file(conf, text.data(), text.size());
        setenv("ALSOFT_CONF", conf.c_str(), 1);
        unsetenv("ALSOFT_DRIVERS");
    }
    void TearDown() override { run("rm -rf '" + dir + "'"); }
};
std::string wave_output::dir, wave_output::file;
const auto *const k_env = ::testing::AddGlobalTestEnvironment(new wave_output);

// Runs `play` between init and shutdown and returns what the device wrote, as 44100 Hz stereo.
template <typename F> std::vector<int16_t> capture(F play) {
    unlink(wave_output::file.c_str());
    EXPECT_EQ(audio_bridge_init(), 1);
    play();
    audio_bridge_shutdown();
    return sox_pcm(wave_output::file);
}

bool wait_until_quiet(int channel, int ms = 10000) {
    auto start = std::chrono::steady_clock::now();
    while (audio_bridge_is_playing(channel)) {
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(ms))
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

double span_seconds(const std::vector<int16_t> &pcm) {
    auto [first, last] = active_span(pcm);
    return first < 0 ? 0.0 : double(last - first + 1) / 44100.0;
}

std::vector<int16_t> stereo_ramp(int frames, int step) {
    std::vector<int16_t> pcm(size_t(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        pcm[size_t(i) * 2] = int16_t((i * step) % 30000 + 1000);
        pcm[size_t(i) * 2 + 1] = int16_t(-((i * step) % 30000) - 1000);
    }
    return pcm;
}

class AudioPlayer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have_program("sox"))
            GTEST_SKIP() << "sox missing";
    }
};

TEST_F(AudioPlayer, FilesPlayForTheirDuration) {
    if (!file_exists(k_wav) || !file_exists(k_oga) || !have_program("lame"))
        GTEST_SKIP() << "alsa-utils, sound-theme-freedesktop or lame missing";
    temp_dir dir;
    const std::string ogg = dir / "warning.ogg", mp3 = dir / "rear_left.mp3";
    run("cp '" + std::string(k_oga) + "' '" + ogg + "'");
    run("lame --quiet '" + std::string(k_wav) + "' '" + mp3 + "'");
    for (const std::string &f : {std::string(k_wav), ogg, mp3}) {
        SCOPED_TRACE(f);
        const double want = span_seconds(sox_pcm(f));
        ASSERT_GT(want, 0.3);
        std::vector<int16_t> out = capture([&] {
            ASSERT_EQ(audio_bridge_play_file(2, f.c_str(), 0), 1);
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(audio_bridge_is_playing(2), 1);
            EXPECT_TRUE(wait_until_quiet(2));
        });
        const double got = span_seconds(out);
        printf("%s: %.3f s played, %.3f s in the file\n", f.c_str(), got, want);
        EXPECT_NEAR(got, want, want * 0.05);
    }
}

TEST_F(AudioPlayer, LoopingFileRestartsUntilStopped) {
    if (!file_exists(k_short_oga))
        GTEST_SKIP() << "sound-theme-freedesktop missing";
    temp_dir dir;
    const std::string ogg = dir / "info.ogg";
    run("cp '" + std::string(k_short_oga) + "' '" + ogg + "'");
    const double once = double(sox_pcm(ogg).size() / 2) / 44100.0;
    ASSERT_LT(once, 0.1);
    std::vector<int16_t> out = capture([&] {
        ASSERT_EQ(audio_bridge_play_file(0, ogg.c_str(), 1), 1);
        std::this_thread::sleep_for(600ms);
        EXPECT_EQ(audio_bridge_is_playing(0), 1);
        audio_bridge_stop(0);
        EXPECT_EQ(audio_bridge_is_playing(0), 0);
    });
    // About 0.6 s of sound from a file of 0.06 s.
    EXPECT_GT(span_seconds(out), 6 * once);
}

TEST_F(AudioPlayer, UnknownExtensionEndsItsThreadAtOnce) {
    std::vector<int16_t> out = capture([] {
        ASSERT_EQ(audio_bridge_play_file(1, "/usr/share/sounds/whatever.flac", 0), 1);
        EXPECT_TRUE(wait_until_quiet(1, 1000));
        ASSERT_EQ(audio_bridge_play_file(1, "/nonexistent/file.wav", 0), 1);
        EXPECT_TRUE(wait_until_quiet(1, 1000));
        EXPECT_EQ(audio_bridge_play_file(1, nullptr, 0), 0);
        EXPECT_EQ(audio_bridge_play_file(7, k_wav, 0), 0);
    });
    EXPECT_EQ(active_span(out).first, -1);
}

TEST_F(AudioPlayer, PcmPlaysBitExactAtFullVolumeAndScaledBelow) {
    const std::vector<int16_t> pcm = stereo_ramp(4410, 7);
    for (float volume : {1.0f, 0.5f, 3.0f}) {
        SCOPED_TRACE(volume);
        std::vector<int16_t> out = capture([&] {
            audio_bridge_set_volume(3, volume);
            ASSERT_EQ(audio_bridge_play_pcm(3, pcm.data(), 4410, 44100, 2), 1);
            EXPECT_TRUE(wait_until_quiet(3, 5000)); // on a loaded machine well past 100 ms
        });
        auto [first, last] = active_span(out);
        ASSERT_GE(first, 0);
        ASSERT_GE(out.size(), size_t(first + 4410) * 2);
        const double gain = volume > 1 ? 1.0 : volume;
        int worst = 0;
        for (size_t i = 0; i < pcm.size(); ++i)
            worst = std::max(worst, std::abs(out[size_t(first) * 2 + i] - int(pcm[i] * gain)));
        EXPECT_LE(worst, volume == 1.0f || volume > 1 ? 0 : 1);
    }
}

TEST_F(AudioPlayer, StreamQueuesFourBuffersAndPlaysThemInOrder) {
    const std::vector<int16_t> pcm = stereo_ramp(4410 * 6, 3);
    std::vector<int16_t> out = capture([&] {
        for (int b = 0; b < 4; ++b)
            ASSERT_EQ(audio_bridge_queue_pcm(4, pcm.data() + b * 4410 * 2, 4410, 44100, 2), 1);
        EXPECT_EQ(audio_bridge_queue_pcm(4, pcm.data(), 4410, 44100, 2), 0); // all busy
        for (int b = 4; b < 6; ++b) {
            auto start = std::chrono::steady_clock::now();
            while (audio_bridge_queue_pcm(4, pcm.data() + b * 4410 * 2, 4410, 44100, 2) == 0) {
                ASSERT_LT(std::chrono::steady_clock::now() - start, 3s);
                std::this_thread::sleep_for(5ms);
            }
        }
        EXPECT_TRUE(wait_until_quiet(4, 3000));
    });
    auto [first, last] = active_span(out);
    ASSERT_GE(first, 0);
    EXPECT_EQ(last - first + 1, 4410 * 6);
    ASSERT_GE(out.size(), size_t(first) * 2 + pcm.size());
    EXPECT_EQ(memcmp(out.data() + first * 2, pcm.data(), pcm.size() * 2), 0);
}

TEST_F(AudioPlayer, SnapshotGivesTheOldestFramesOfTheRing) {
    capture([] {
        const std::vector<int16_t> pcm = stereo_ramp(3000, 1);
        ASSERT_EQ(audio_bridge_play_pcm(5, pcm.data(), 3000, 44100, 2), 1);
        std::vector<int16_t> snap(2048 * 2);
        ASSERT_EQ(audio_bridge_get_pcm_snapshot(5, snap.data(), 100), 100);
        // The ring holds the last 2048 of 3000 frames: the oldest is frame 952.
        for (int i = 0; i < 100; ++i) {
            EXPECT_EQ(snap[size_t(i) * 2], pcm[size_t(952 + i) * 2]);
            EXPECT_EQ(snap[size_t(i) * 2 + 1], pcm[size_t(952 + i) * 2 + 1]);
        }
        EXPECT_EQ(audio_bridge_get_pcm_snapshot(5, snap.data(), 5000), 2048);
        EXPECT_EQ(audio_bridge_get_pcm_snapshot(5, nullptr, 10), 0);
        EXPECT_EQ(audio_bridge_get_pcm_snapshot(5, snap.data(), 0), 0);
        EXPECT_EQ(audio_bridge_get_pcm_snapshot(-1, snap.data(), 10), 0);
        // Mono frames go to both sides.
        const int16_t mono[] = {11, 22, 33};
        ASSERT_EQ(audio_bridge_play_pcm(6, mono, 3, 8000, 1), 1);
        ASSERT_EQ(audio_bridge_get_pcm_snapshot(6, snap.data(), 2048), 2048);
        EXPECT_EQ(snap[2045 * 2], 11);
        EXPECT_EQ(snap[2045 * 2 + 1], 11);
        EXPECT_EQ(snap[2047 * 2 + 1], 33);
        EXPECT_EQ(audio_bridge_play_pcm(6, nullptr, 3, 8000, 1), 0);
        EXPECT_EQ(audio_bridge_play_pcm(6, mono, 0, 8000, 1), 0);
        EXPECT_EQ(audio_bridge_play_pcm(6, mono, 3, 0, 1), 0); // no rate OpenAL takes
    });
}

// Nine clips at once: the ninth takes over the pool source in turn (the first); a clip stored
// before the device opens plays once the first playback opens it.
TEST_F(AudioPlayer, ClipPoolTakesOverInTurnAndKeepsPendingClips) {
    std::vector<int16_t> tone(44100 * 2);
    xptone_makewave(tone.data(), 44100, TONE_SIN, 441);
    std::vector<int16_t> out = capture([&] {
        for (int c = 0; c < 9; ++c)
            ASSERT_EQ(audio_bridge_load_clip(c, tone.data(), 44100, 44100, 2), 1);
        EXPECT_EQ(audio_bridge_load_clip(16, tone.data(), 44100, 44100, 2), 0);
        EXPECT_EQ(audio_bridge_load_clip(0, tone.data(), 44100, 0, 2), 0);
        EXPECT_EQ(audio_bridge_play_clip(9, 1.0f), 0); // never loaded
        for (int c = 0; c < 8; ++c)
            ASSERT_EQ(audio_bridge_play_clip(c, 0.1f), 1);
        for (int s = 0; s < 8; ++s)
            EXPECT_EQ(audio_player_pool_clip(s), s);
        ASSERT_EQ(audio_bridge_play_clip(8, 0.1f), 1);
        EXPECT_EQ(audio_player_pool_clip(0), 8);
        EXPECT_EQ(audio_player_pool_clip(1), 1);
        std::this_thread::sleep_for(100ms);
    });
    EXPECT_GE(active_span(out).first, 0);
    // Reloading a clip while it plays detaches it first.
    capture([&] {
        ASSERT_EQ(audio_bridge_load_clip(2, tone.data(), 44100, 44100, 2), 1);
        ASSERT_EQ(audio_bridge_play_clip(2, 1.0f), 1);
        ASSERT_EQ(audio_bridge_load_clip(2, tone.data(), 4410, 22050, 1), 1);
        ASSERT_EQ(audio_bridge_play_clip(2, 1.0f), 1);
    });
}

TEST_F(AudioPlayer, PauseResumeAndStopAll) {
    capture([] {
        const std::vector<int16_t> pcm = stereo_ramp(44100, 1);
        ASSERT_EQ(audio_bridge_play_pcm(0, pcm.data(), 44100, 44100, 2), 1);
        ASSERT_EQ(audio_bridge_play_pcm(1, pcm.data(), 44100, 44100, 2), 1);
        audio_bridge_pause(0);
        EXPECT_EQ(audio_bridge_is_playing(0), 0);
        EXPECT_EQ(audio_bridge_is_playing(1), 1);
        audio_bridge_resume(0);
        EXPECT_EQ(audio_bridge_is_playing(0), 1);
        audio_bridge_seek(0, 0.5f);
        audio_bridge_stop_all();
        EXPECT_EQ(audio_bridge_is_playing(0), 0);
        EXPECT_EQ(audio_bridge_is_playing(1), 0);
    });
}

// Two threads stopping a channel while a third starts files on it: each thread is joined once.
TEST_F(AudioPlayer, StopsRacingNewFilesJoinEachThreadOnce) {
    if (!file_exists(k_wav))
        GTEST_SKIP() << "alsa-utils missing";
    capture([] {
        std::atomic<bool> done{false};
        auto stopper = [&] {
            while (!done.load())
                audio_bridge_stop(0);
        };
        std::thread a(stopper), b(stopper);
        for (int i = 0; i < 40; ++i) {
            audio_bridge_play_file(0, k_wav, i % 2);
            std::this_thread::sleep_for(2ms);
        }
        done.store(true);
        a.join();
        b.join();
        audio_bridge_stop(0);
        EXPECT_EQ(audio_bridge_is_playing(0), 0);
    });
}

// A host that exits, or unloads the library, while a file plays: the decode thread is ended
// before the code goes away, and the process ends normally.
TEST_F(AudioPlayer, ExitAndUnloadDuringPlaybackEndCleanly) {
    if (!file_exists(k_wav))
        GTEST_SKIP() << "alsa-utils missing";
    for (bool unload : {false, true}) {
        SCOPED_TRACE(unload ? "dlclose" : "exit");
        pid_t pid = fork();
        if (pid == 0) {
            alarm(
                120); // a hang, not a slow start: under a sanitizer on two loaded cores this took 20 s
            void *lib = dlopen(QX_BUILD_DIR "/lib/libquillexcore.so", RTLD_NOW | RTLD_LOCAL);
            if (lib == nullptr)
                _exit(3);
            auto init = reinterpret_cast<int (*)()>(dlsym(lib, "audio_bridge_init"));
            auto play = reinterpret_cast<int (*)(int, const char *, int)>(
                dlsym(lib, "audio_bridge_play_file"));
            if (init() != 1 || play(0, k_wav, 1) != 1)
                _exit(4);
            usleep(150000);
            if (unload) {
                dlclose(lib);
                usleep(200000);
                // Surviving the unload with the player's thread stopped is the point; the exit
                // handlers are the other case's. (A leak check at exit would only see what the
                // unloaded sound libraries' own initialisers allocated, under no module name.)
                _exit(0);
            }
            exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

} // namespace
