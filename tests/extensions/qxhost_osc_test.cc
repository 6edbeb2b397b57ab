// qxhost as the host: mouse clicks and wheel turns and key events sent to cat -v behind a pty,
// and the link under a cell of gcc's diagnostics and of ls's file names looked up afterwards.
#include "bridge/bridge_test_util.h"

#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

using namespace bridge_test;

namespace {

// Built qxhost binary; have_peers checks it is executable before either test runs.
const char *const k_qxhost = QX_BUILD_DIR "/tools/qxhost/qxhost";

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs qxhost (bounded by timeout) and returns its standard output.
std::string run_qxhost(std::vector<std::string> args) {
    // The output name depends only on the pid, so calls within one process reuse it; this works
    // because each call reads and unlinks the file before returning.
    const std::string out = testing::TempDir() + "/qxhost_osc_" + std::to_string(getpid());
    std::vector<std::string> full = {"/usr/bin/timeout", "60", k_qxhost};
    full.insert(full.end(), args.begin(), args.end());
    // argv points into the strings held by full, so full must outlive the spawn; posix_spawn needs
    // the trailing null.
    std::vector<char *> argv;
    for (auto &a : full)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // qxhost's standard output goes to the temporary file, truncated and private to the user; its
    // standard error is discarded.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // If the spawn fails, waitpid is skipped and status stays -1.
    int status = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0)
        waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&fa);
    std::string text = slurp(out);
    unlink(out.c_str());
    // Wrapped in timeout, a run over 60 seconds ends with a non-zero status and fails here,
    // printing whatever output was captured.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    return text;
}

// socat on a free loopback port running a script file under sh behind a pty.
struct script_peer {
    // Members are initialised in declaration order, so port and path are ready before process uses
    // them to build socat's listen and exec addresses.
    uint16_t port = free_port();
    std::string path;
    peer_process process;
    script_peer(const std::string &script, const std::string &pty_options)
        : path(write_script(script)),
          process({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                   "EXEC:sh " + path + ",pty," + pty_options},
                  60) {}
    // The destructor body runs before the members are destroyed, so the script is unlinked before
    // process is.
    ~script_peer() { unlink(path.c_str()); }
    static std::string write_script(const std::string &script) {
        // The counter gives each script in the process its own name; the first ends in "_1.sh".
        // The temporary ofstream flushes and closes at the end of its statement.
        static int serial = 0;
        const std::string p = testing::TempDir() + "/qxhost_osc_" + std::to_string(getpid()) + "_" +
                              std::to_string(++serial) + ".sh";
        std::ofstream(p) << script << "\n";
        return p;
    }
};

bool have_peers() { return have_program("/usr/bin/socat") && access(k_qxhost, X_OK) == 0; }

TEST(QxhostOsc, ClicksWheelAndKeysReachCat) {
    if (!have_peers())
        GTEST_SKIP() << "socat or qxhost missing";
    // modes is printf text sent before "ready" to switch terminal modes on; events are appended as
    // qxhost arguments; want must appear in the screen text and absent must not. In the x10 case
    // each byte is 32 plus a value: '*' (42) and '%' (37) are column 10 and row 5, '#' (35) is
    // release code 3, and '`' (96) is wheel code 64.
    struct {
        const char *name;
        std::string modes;
        std::vector<std::string> events;
        std::vector<std::string> want, absent;
    } cases[] = {
        {"sgr",
         "\\033[?1000h\\033[?1006h",
         {"--mouse", "1000:0,0,10,5", "--mouse", "1100:0,3,10,5", "--mouse", "1200:0,4,10,5"},
         {"^[[<0;10;5M^[[<64;10;5M^[[<65;10;5M"},
         {}},
        {"x10",
         "\\033[?1000h",
         {"--mouse", "1000:0,0,10,5", "--mouse", "1100:1,0,10,5", "--mouse", "1200:0,3,10,5"},
         {"^[[M *%^[[M#*%^[[M`*%"},
         {}},
        {"off",
         "",
         {"--mouse", "1000:0,0,10,5", "--mouse", "1100:0,3,10,5", "--send", "1200:end"},
         {"end"},
         {"^["}},
        {"keys",
         "\\033[=1h",
         {"--key", "1000:65,1", "--key", "1050:65,1", "--key", "1100:65,0", "--key", "1150:66,1",
          "--key", "1160:67,1", "--release-all", "1200"},
         {"^[[=65K^[[=65k^[[=66K^[[=67K^[[=66;67k"},
         {}},
    };
    for (const auto &c : cases) {
        // cat -v shows ESC as ^[, so the reports become searchable text; raw,echo=0 keeps the pty
        // from echoing or altering the bytes.
        script_peer peer("printf '" + c.modes + "ready\\r\\n'; exec cat -v", "raw,echo=0");
        ASSERT_TRUE(peer.process.wait_listening(peer.port)) << c.name;
        const std::string text_file =
            testing::TempDir() + "/qxhost_osc_text_" + std::to_string(getpid());
        std::vector<std::string> args = {
            "--port", std::to_string(peer.port), "--idle-exit", "1000", "--timeout", "20", "--text",
            text_file};
        args.insert(args.end(), c.events.begin(), c.events.end());
        run_qxhost(args);
        const std::string screen = slurp(text_file);
        unlink(text_file.c_str());
        for (const auto &w : c.want)
            EXPECT_NE(screen.find(w), std::string::npos) << c.name << ": " << w << "\n" << screen;
        for (const auto &a : c.absent)
            EXPECT_EQ(screen.find(a), std::string::npos) << c.name << ": " << a << "\n" << screen;
    }
}

TEST(QxhostOsc, GccAndLsLinksLookedUp) {
    if (!have_peers() || !have_program("/usr/bin/gcc"))
        GTEST_SKIP() << "socat, gcc or qxhost missing";
    const std::string dir = testing::TempDir() + "/qxhost_links_" + std::to_string(getpid());
    ASSERT_EQ(system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "/files' && touch '" + dir +
                      "/files/alpha.txt'")
                         .c_str()),
              0);
    // The unused local makes gcc -Wall emit a warning whose option carries a hyperlink under
    // -fdiagnostics-urls=always.
    std::ofstream(dir + "/w.c") << "int f(void){int unused_x;return 0;}\n";
    // Line 1: gcc's "In function" line; line 2 the warning with its option link; then the
    // source lines; the last line before "done" is ls's.
    script_peer peer("cd " + dir +
                         " && gcc -Wall -fdiagnostics-urls=always -fdiagnostics-color=never "
                         "-c w.c -o /dev/null 2>&1; ls --hyperlink=always files; echo done",
                     "echo=0");
    ASSERT_TRUE(peer.process.wait_listening(peer.port));
    const std::string text_file = dir + "/screen.txt";
    const std::string out =
        run_qxhost({"--port", std::to_string(peer.port), "--idle-exit", "3000", "--timeout", "20",
                    "--text", text_file, "--link-at", "55,1", "--link-at", "50,1", "--link-at",
                    "0,4", "--link-at", "2,4"});
    const std::string screen = slurp(text_file);
    // If the screen has no newline, npos + 1 wraps to 0 and the search starts at the top.
    const size_t line2 = screen.find('\n') + 1;
    // The option's text takes columns 51 to 67 of line 2 (the screen text shows each of the
    // two quotes' three bytes as a glyph of its own).
    ASSERT_NE(screen.find("[-Wunused-variable]", line2), std::string::npos) << screen;
    // Column 55 lies inside the linked option text on row 1; column 50 is the '[' just before it,
    // so the check on the next line expects no link there.
    EXPECT_NE(out.find("link 55,1: https://gcc.gnu.org/onlinedocs/gcc/Warning-Options.html"
                       "#index-Wunused-variable\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("link 50,1: none\n"), std::string::npos) << out;
    // This only confirms that alpha.txt begins a line before rows 4 are checked.
    ASSERT_NE(screen.find("\nalpha.txt"), std::string::npos) << screen;
    EXPECT_NE(out.find("link 0,4: none\n"), std::string::npos) << out << screen;
    EXPECT_NE(out.find("link 2,4: none\n"), std::string::npos) << out;
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

} // namespace
