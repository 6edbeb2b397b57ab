// The SSH debug log, the ZEB debug log file and the files directory.
#include "bridge_test_util.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <spawn.h>
#include <sstream>

using namespace bridge_test;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

namespace {

// Reads the whole SSH debug log; the buffer is larger than the 16383-character cap the log tests
// expect, and the getter's return value is used as the length, so no terminator is searched for.
std::string ssh_log() {
    std::vector<char> buf(20000);
    int n = quillex_get_ssh_debug_log(buf.data(), int(buf.size()));
    return std::string(buf.data(), size_t(n));
}

// Returns the file's whole text; a file that cannot be opened reads as an empty string, which the
// link and foreign-file checks rely on.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The ZEB switch is decided once per process, so each case runs in a fresh copy of this test
// program: the helper test below (disabled in normal runs) acts on QX_ZEB_CASE. The exit status.
int in_child(const std::string &zeb_case, const std::vector<std::string> &env) {
    // Re-runs this same binary through /proc/self/exe, with only the hidden helper test selected,
    // so the child decides the debug switch afresh.
    std::vector<std::string> args = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=BridgeZebChild.DISABLED_Run"};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child's environment is exactly this list: nothing is inherited from the parent, so HOME
    // and XDG_CONFIG_HOME exist in the child only when a caller passes them.
    std::vector<std::string> envs = {"QX_ZEB_CASE=" + zeb_case};
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char *> envp;
    for (auto &e : envs)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    // 254 marks a failed spawn and 255 a child that did not exit normally; neither can be mistaken
    // for the helper's own codes 0, 1, 7 and 9.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
        return 254;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST(BridgeZebChild, DISABLED_Run) {
    std::string c = getenv("QX_ZEB_CASE") != nullptr ? getenv("QX_ZEB_CASE") : "";
    // Reads the switch twice with a change of the variable in between; the exit status is the
    // first reading (0 or 1) when both agree, and 7 when the second read noticed the change.
    if (c == "switch") {
        const char *v = getenv("VANTREL_ZEB_DEBUG");
        int first = zeb_debug_enabled() ? 1 : 0;
        // A later change of the variable has no effect.
        setenv("VANTREL_ZEB_DEBUG", first ? "0" : "1", 1);
        int second = zeb_debug_enabled() ? 1 : 0;
        (void)v;
        // _exit skips gtest's own teardown and exit code, so the parent sees exactly the value
        // chosen here.
        _exit(first == second ? first : 7);
    }
    if (c == "log") {
        zeb_debug_log("%s %d", getenv("QX_ZEB_TEXT"), 42);
        _exit(0);
    }
    // An unknown case name exits with 9, so a typo in the parent fails its comparison.
    _exit(9);
}

TEST(BridgeSshLog, StopsAt16383CharactersAnd1023ACall) {
    quillex_clear_ssh_debug_log();
    const std::string big(2000, 'b');
    ssh_debug_log("%s", big.c_str());
    // A single call keeps at most 1023 characters: 2000 'b's come back as 1023.
    EXPECT_EQ(ssh_log(), std::string(1023, 'b'));
    const std::string line(1000, 'l');
    // 1023 + 20 * 1000 is far past the cap, so the log must stop at exactly 16383 characters.
    for (int i = 0; i < 20; ++i)
        ssh_debug_log("%s", line.c_str());
    std::string log = ssh_log();
    EXPECT_EQ(log.size(), 16383u);
    // Once the log is full, further lines are dropped rather than pushing old text out.
    ssh_debug_log("more");
    EXPECT_EQ(ssh_log().size(), 16383u);
    char small[1] = {'x'};
    // The getter writes at most size - 1 characters plus a terminator and returns the count: size
    // 1 gives 0 and an empty string, size 6 gives 5 'b's.
    EXPECT_EQ(quillex_get_ssh_debug_log(small, 1), 0);
    EXPECT_EQ(small[0], '\0');
    char five[6];
    EXPECT_EQ(quillex_get_ssh_debug_log(five, 6), 5);
    EXPECT_STREQ(five, "bbbbb");
    quillex_clear_ssh_debug_log();
    EXPECT_EQ(ssh_log(), "");
}

TEST(BridgeSshLog, WebSocketLinesAndConnectAttempts) {
    quillex_clear_ssh_debug_log();
    websocket_bridge_log("handshake ok");
    // Lines from the WebSocket side get a "[ws] " prefix and a newline.
    EXPECT_EQ(ssh_log(), "[ws] handshake ok\n");
    ASSERT_EQ(quillex_init(), 1);
    quillex_connect("127.0.0.1", 1, 4, nullptr, nullptr);
    // The attempt empties the log first; raw TCP to a closed port fails.
    std::string log = ssh_log();
    EXPECT_EQ(
        log.rfind("=== SSH Connection Attempt ===\nHost: 127.0.0.1  Port: 1  Protocol: 4 (Raw)\n"
                  "Username: '(none)'  Password: none  Screen: 80x24\n",
                  0),
        0u)
        << log;
    EXPECT_NE(log.find("\n=== Connection FAILED ===\n"), std::string::npos) << log;
    quillex_destroy();
}

TEST(BridgeFilesDir, PathLengthLimit) {
    const std::string p511(511, 'd'), p512(512, 'e');
    quillex_set_files_dir("/tmp/qx-files-start");
    CaptureStderr();
    // The limit counts the length against 512: 512 characters is refused with a warning and the
    // previous directory stays; 511 is taken.
    quillex_set_files_dir(p512.c_str());
    EXPECT_NE(GetCapturedStderr().find(
                  "Quillex-Stubs WARN: linux_set_files_dir: path too long (512 >= 512)"),
              std::string::npos);
    EXPECT_STREQ(g_linux_files_dir, "/tmp/qx-files-start");
    quillex_set_files_dir(p511.c_str());
    EXPECT_EQ(std::string(g_linux_files_dir), p511);
    // Through this entry point a null path leaves the directory as it was, unlike
    // linux_set_files_dir(nullptr) in the next test.
    quillex_set_files_dir(nullptr);
    EXPECT_EQ(std::string(g_linux_files_dir), p511);
}

// NULL derives the directory from the environment and creates only its last level.
TEST(BridgeFilesDir, DefaultDirectoryFromTheEnvironment) {
    const std::string root = testing::TempDir() + "/qx_files_" + std::to_string(getpid());
    // Only HOME/.config and the XDG root are made here; the call under test must create the final
    // directory itself.
    mkdir(root.c_str(), 0700);
    mkdir((root + "/home").c_str(), 0700);
    mkdir((root + "/home/.config").c_str(), 0700);
    mkdir((root + "/xdg").c_str(), 0700);
    struct row {
        const char *xdg; // nullptr: unset
        const char *home;
        std::string want;
    } rows[] = {
        {"", "home", root + "/home/.config/Vantrel"},
        {nullptr, "home", root + "/home/.config/Vantrel"},
        {"xdg", "home", root + "/xdg/Vantrel"},
    };
    for (const row &r : rows) {
        // The first two rows show that an empty XDG_CONFIG_HOME is treated like an unset one and
        // falls back to HOME/.config.
        if (r.xdg == nullptr)
            unsetenv("XDG_CONFIG_HOME");
        else
            setenv("XDG_CONFIG_HOME", r.xdg[0] ? (root + "/" + r.xdg).c_str() : "", 1);
        setenv("HOME", (root + "/" + r.home).c_str(), 1);
        linux_set_files_dir(nullptr);
        EXPECT_EQ(std::string(g_linux_files_dir), r.want);
        struct stat st;
        ASSERT_EQ(stat(r.want.c_str(), &st), 0) << r.want;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    std::string cmd = "rm -rf '" + root + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST(BridgeZebLog, SwitchIsDecidedOnceFromTheEnvironment) {
    struct row {
        const char *value; // nullptr: unset
        int on;
    } rows[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"0yes", 0}, {"yes", 1}, {"1", 1}};
    for (const row &r : rows) {
        std::vector<std::string> env = {"XDG_CONFIG_HOME=/nonexistent-qx"};
        if (r.value != nullptr)
            env.push_back(std::string("VANTREL_ZEB_DEBUG=") + r.value);
        // Each row needs its own process because the switch is read once per process; the child's
        // exit status is the switch value.
        int status = in_child("switch", env);
        EXPECT_EQ(status, r.on) << (r.value ? r.value : "(unset)");
    }
}

TEST(BridgeZebLog, LinesGoToTheConfigDirectoryWithATime) {
    const std::string xdg = testing::TempDir() + "/qx_zeb_" + std::to_string(getpid());
    mkdir(xdg.c_str(), 0700);
    mkdir((xdg + "/Vantrel").c_str(), 0700);
    int status =
        in_child("log", {"VANTREL_ZEB_DEBUG=yes", "XDG_CONFIG_HOME=" + xdg, "QX_ZEB_TEXT=hello"});
    ASSERT_EQ(status, 0);
    std::string text = slurp(xdg + "/Vantrel/zeb_native_debug.log");
    // A 12-character "HH:MM:SS.mmm" time precedes the text, so the text starts at offset 12 and "
    // hello 42\n" makes the total 22.
    ASSERT_EQ(text.size(), 22u) << text; // "HH:MM:SS.mmm hello 42\n"
    EXPECT_EQ(text[2], ':');
    EXPECT_EQ(text[8], '.');
    EXPECT_EQ(text.substr(12), " hello 42\n");
    std::string cmd = "rm -rf '" + xdg + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

// The /tmp fallback never writes through a link, nor into a file another user owns.
TEST(BridgeZebLog, TmpFallbackRefusesLinksAndForeignFiles) {
    const char *path = "/tmp/zeb_native_debug.log";
    const std::string victim = testing::TempDir() + "/qx_zeb_victim_" + std::to_string(getpid());
    // The child gets neither HOME nor XDG_CONFIG_HOME, which sends its log line to the fixed /tmp
    // path.
    auto log_line = [] { return in_child("log", {"VANTREL_ZEB_DEBUG=1", "QX_ZEB_TEXT=secret"}); };
    unlink(path);
    { std::ofstream(victim) << "keep\n"; }
    // A link placed at the log path must be left alone: the victim file keeps its text.
    ASSERT_EQ(symlink(victim.c_str(), path), 0);
    ASSERT_EQ(log_line(), 0);
    EXPECT_EQ(slurp(victim), "keep\n");
    unlink(path);

    // Giving the file another owner needs root, so this case runs only as root.
    if (geteuid() == 0) {
        { std::ofstream(path) << "theirs\n"; }
        ASSERT_EQ(chown(path, 65534, 65534), 0);
        ASSERT_EQ(log_line(), 0);
        EXPECT_EQ(slurp(path), "theirs\n");
        unlink(path);
    }

    // With the path free, the log creates the file itself with mode 0600 and writes the line.
    ASSERT_EQ(log_line(), 0);
    struct stat st;
    ASSERT_EQ(lstat(path, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(slurp(path).find(" secret 42\n"), std::string::npos);
    unlink(path);
    unlink(victim.c_str());
}

} // namespace
