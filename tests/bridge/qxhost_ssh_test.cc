// qxhost over SSH against the real OpenSSH server: the login with user and password, the size
// and terminal type the remote shell sees, the identification line in the server's log, and the
// report of a refused password.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quillex/sshd_peer.h"

extern char **environ;

namespace {

using namespace sshd_test;

const char *const k_qxhost = QX_BUILD_DIR "/tools/qxhost/qxhost";
const char *const k_library = QX_BUILD_DIR "/lib/libquillexcore.so";

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct run_result {
    int status = -1;
    std::string out, err;
};

// Runs qxhost with the arguments, bounded by timeout(1).
run_result run_qxhost(const std::vector<std::string> &args, const std::string &dir) {
    std::vector<std::string> full = {"/usr/bin/timeout", "60", k_qxhost, "--lib", k_library};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : full)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out_path = dir + "/qxhost.out", err_path = dir + "/qxhost.err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    run_result r;
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0 &&
        waitpid(pid, &status, 0) == pid)
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    posix_spawn_file_actions_destroy(&fa);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
}

class QxhostSsh : public ::testing::Test {
  protected:
    sshd_peer sshd;
    std::string dir;

    void SetUp() override {
        std::string why = why_not_runnable();
        if (why.empty() && access(k_qxhost, X_OK) != 0)
            why = "qxhost is not built";
        if (!why.empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(ensure_users());
        char tmpl[] = "/tmp/qx_qxhost_ssh_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
    std::vector<std::string> login(const char *password) const {
        return {"--port",      std::to_string(sshd.port()),
                "--proto",     "5",
                "--user",      kUser,
                "--password",  password,
                "--files-dir", dir};
    }
};

TEST_F(QxhostSsh, ShellSeesTheSizeAndTerminalTypeAndTheServerOurLine) {
    ASSERT_TRUE(sshd.start()) << sshd.errors();
    std::vector<std::string> args = login(kPassword);
    const std::string text = dir + "/screen.txt";
    for (const char *a :
         {"--size", "100x30", "--send", "1000:stty size\\r", "--send", "1500:echo TERM=$TERM\\r",
          "--idle-exit", "800", "--timeout", "20", "--text"})
        args.push_back(a);
    args.push_back(text);
    const run_result r = run_qxhost(args, dir);
    ASSERT_EQ(r.status, 0) << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
    const std::string screen = slurp(text);
    EXPECT_NE(screen.find("\n30 100 "), std::string::npos) << screen;
    EXPECT_NE(screen.find("\nTERM=quillex "), std::string::npos) << screen;
    EXPECT_NE(sshd.log().find("Remote protocol version 2.0, remote software version "
                              "cryptlib(MORV)"),
              std::string::npos)
        << sshd.log();
}

TEST_F(QxhostSsh, WrongPasswordFailsWithTheActivationError) {
    sshd_options o;
    o.max_auth_tries = 3;
    ASSERT_TRUE(sshd.start(o)) << sshd.errors();
    std::vector<std::string> args = login("not-the-password");
    for (const char *a : {"--idle-exit", "500", "--timeout", "20"})
        args.push_back(a);
    const run_result r = run_qxhost(args, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Quillex-Stubs WARN: dlgkitmsg: Error -22 activating session\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("qxhost: could not connect to 127.0.0.1:"), std::string::npos);
    EXPECT_EQ(sshd.log().find("Accepted"), std::string::npos);
}

} // namespace
