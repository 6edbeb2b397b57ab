// ANSI music as a hostile board sends it: the tone device's stand-in logs a run of notes by its
// first few and a count, and qxhost fed 5 MB of background notes by socat keeps its memory and
// its log bounded. The other lines a few bytes of the remote's can cause (OSC 800 audio commands,
// their queue's drops, downloaded fonts) are logged a run at a time in the same way.
#include "bridge_test_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "console/halcy_internal.h"
#include "stderr_lines.h"

using namespace bridge_test;

namespace {

const char *const k_qxhost = QX_BUILD_DIR "/tools/qxhost/qxhost";
const char *const k_socat = "/usr/bin/socat";

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The stand-in behind the tone interface, as the bridge installs it: a run of ten thousand notes
// gives its first four lines and a count each time the run doubles from 1024; the run ends at a
// pause of more than a second (the next note reports the whole run) or when the device is closed.
TEST(ToneStandIn, LogsTheFirstNotesOfARunAndThenCounts) {
    bridge_install_console_hooks();
    stderr_lines capture;
    for (int i = 0; i < 10000; ++i)
        xpbeep(440, 14);
    std::this_thread::sleep_for(1100ms);
    xptone(880, 100, 6);
    xptone_close();
    const std::vector<std::string> want = {
        "Quillex-Stubs: xpbeep (not implemented)",
        "Quillex-Stubs: xpbeep (not implemented)",
        "Quillex-Stubs: xpbeep (not implemented)",
        "Quillex-Stubs: xpbeep (not implemented)",
        "Quillex-Stubs: tones (not implemented): 1024 in this run so far",
        "Quillex-Stubs: tones (not implemented): 2048 in this run so far",
        "Quillex-Stubs: tones (not implemented): 4096 in this run so far",
        "Quillex-Stubs: tones (not implemented): 8192 in this run so far",
        "Quillex-Stubs: tones (not implemented): 10000 in the run, 9996 not logged",
        "Quillex-Stubs: xptone: freq=880.00 dur=100 vol=6 (not implemented)",
    };
    EXPECT_EQ(capture.lines(), want);
}

// Ten thousand of each line that the remote can cause with a few bytes, at once: the first four
// lines of the run, a count each time it doubles from 1024, and the whole run's count when the
// session ends it. A line after that begins a new run.
TEST(RemoteCausedLines, AreLoggedARunAtATime) {
    bridge_install_console_hooks();
    const struct {
        const char *name;
        std::function<void()> once;
        std::string line, subject;
    } cases[] = {
        {"OSC 800", [] { android_audio_command("x", 1); },
         "Quillex-Stubs: android_audio_command CALLED: len=1 cmd='x'",
         "Quillex-Stubs: android_audio_command calls"},
        {"font download",
         [] {
             vidkit_replace_font(45, strdup("Remote Defined Font"),
                                 static_cast<uint8_t *>(calloc(64, 1)), 64);
         },
         "Quillex-Stubs: vidkit_replace_font called (not implemented)",
         "Quillex-Stubs: font downloads (not implemented)"},
        {"audio queue full", [] { linux_audio_command("y", 1); },
         "Quillex-Bridge WARN: Audio command dropped (queue full): y",
         "Quillex-Bridge WARN: Audio commands dropped (queue full)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        audio_queue_clear();
        for (int i = 0; i < 64; ++i) // a full queue, so that the third case drops every command
            linux_audio_command("q", 1);
        bridge_end_log_runs();
        stderr_lines capture;
        for (int i = 0; i < 10000; ++i)
            c.once();
        bridge_end_log_runs();
        c.once();
        bridge_end_log_runs();
        // (OSC 800 fills the audio queue too, whose drops are the third case.)
        std::vector<std::string> got;
        for (const std::string &line : capture.lines())
            if (line == c.line || line.rfind(c.subject + ":", 0) == 0)
                got.push_back(line);
        const std::vector<std::string> want = {
            c.line,
            c.line,
            c.line,
            c.line,
            c.subject + ": 1024 in this run so far",
            c.subject + ": 2048 in this run so far",
            c.subject + ": 4096 in this run so far",
            c.subject + ": 8192 in this run so far",
            c.subject + ": 10000 in the run, 9996 not logged",
            c.line,
        };
        EXPECT_EQ(got, want);
    }
    audio_queue_clear();
}

// 5 MB of background strings of a thousand rests each, as the board sent them, played by socat
// to qxhost: the note queue stays bounded (so does the memory of the whole host) and the log
// holds a handful of lines where it held one for every note.
TEST(QxhostMusic, FloodOfBackgroundNotesStaysBounded) {
    if (access(k_socat, X_OK) != 0 || access(k_qxhost, X_OK) != 0)
        GTEST_SKIP() << "socat (package socat) or qxhost is missing";
    const std::string dir = testing::TempDir() + "/qx_music_" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string flood = dir + "/flood.bin", err = dir + "/qxhost.err";
    const std::string one = "\x1b[|MBT255L64" + std::string(1000, 'P') + "\x0e";
    std::string bytes;
    while (bytes.size() < (size_t(5) << 20))
        bytes += one;
    {
        std::ofstream f(flood, std::ios::binary);
        f << bytes;
    }
    const uint16_t port = free_port();
    peer_process peer({k_socat, "-u", "OPEN:" + flood,
                       "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr"},
                      120);
    ASSERT_TRUE(peer.wait_listening(port));

    std::vector<std::string> args = {
        "/usr/bin/timeout", "100", k_qxhost,    "--port", std::to_string(port),
        "--idle-exit",      "500", "--timeout", "90",     "--stats"};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir + "/qxhost.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    rusage usage{};
    ASSERT_EQ(wait4(pid, &status, 0, &usage), pid); // timeout's usage includes qxhost's
    const std::string out = slurp(dir + "/qxhost.out");
    const std::vector<std::string> log = lines_of(slurp(err));
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("bytes_received=" + std::to_string(bytes.size()) + " "), std::string::npos)
        << out;
    printf("peak RSS %ld KiB, %zu log lines\n", usage.ru_maxrss, log.size());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (A sanitizer's shadow memory and its quarantine of freed blocks make a sanitized qxhost's
    // resident size say nothing about what it holds.)
    EXPECT_LT(usage.ru_maxrss, 100 * 1024);
#endif
    EXPECT_LE(log.size(), 10000u);
}

} // namespace
