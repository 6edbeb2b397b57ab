// qxhost over SSH against the real OpenSSH server: the login with user and password, the size
// and terminal type the remote shell sees, the identification line in the server's log, and the
// report of a refused password.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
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

// Runs qxhost with the arguments, bounded by timeout(1); as `user` when one is named.
run_result run_qxhost(const std::vector<std::string> &args, const std::string &dir,
                      const char *user = nullptr) {
    std::vector<std::string> full = {"/usr/bin/timeout", "60", k_qxhost, "--lib", k_library};
    if (user != nullptr)
        full.insert(full.begin(), {"/usr/bin/setpriv", std::string("--reuid=") + user,
                                   std::string("--regid=") + user, "--init-groups"});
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

// The end of qxhost's diagnostics, for a failure message.
std::string err_tail(const run_result &r) {
    return "\n--- qxhost stderr (last 3000 bytes) ---\n" +
           r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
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
    // The run ends when the shell has answered the last line (a quiet spell is no proof of that
    // on a loaded machine, where the login alone may take seconds: a login shell was seen still
    // reading its start-up files after 8 s on two busy cores, so the bound is generous).
    for (const char *a : {"--size", "100x30", "--send", "1000:stty size\\r", "--send",
                          "1500:echo TERM=$TERM; echo END-$((6*7))\\r", "--until", "END-42",
                          "--timeout", "45", "--text"})
        args.push_back(a);
    args.push_back(text);
    const run_result r = run_qxhost(args, dir);
    ASSERT_EQ(r.status, 0) << err_tail(r);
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

std::string fingerprint_hex(const std::string &openssh_form) {
    // "SHA1:" and unpadded Base64 of the 20 bytes, as ssh-keygen prints it.
    std::string b64 = openssh_form.substr(openssh_form.find(':') + 1);
    while (b64.size() % 4 != 0)
        b64 += '=';
    const std::string out = run_command("printf '%s' '" + b64 + "' | base64 -d | xxd -p");
    return out.substr(0, out.find('\n'));
}

// Trust on first use: the first connect stores the key's SHA-1 (as ssh-keygen gives it) under
// the server's section; the same key connects again; another key on the same server is refused
// before anything reaches the terminal and before any login (the server's log holds none); so is
// a stored line that cannot be read, with its own status text; without the stored line the new
// key is accepted.
TEST_F(QxhostSsh, ServerKeysAreTrustedOnFirstUseAndAChangeIsRefused) {
    if (access("/usr/bin/xxd", X_OK) != 0)
        GTEST_SKIP() << "xxd is missing (apt-get install xxd)";
    ASSERT_TRUE(sshd.start()) << sshd.errors();
    const std::string list = dir + "/quillex.lst";
    const std::string section = "[127.0.0.1:" + std::to_string(sshd.port()) + "]";
    const std::string first_sha1 = keygen_fingerprint(sshd.host_key() + ".pub", "sha1");
    const std::string first_sha256 = keygen_fingerprint(sshd.host_key() + ".pub", "sha256");
    const std::string sha1 = fingerprint_hex(first_sha1);
    ASSERT_EQ(sha1.size(), 40u) << sha1;
    // Ends once the shell has printed the marker (or after 45 s).
    auto session = [&](const std::string &marker) {
        std::vector<std::string> args = login(kPassword);
        const std::string text = dir + "/screen.txt";
        std::filesystem::remove(text);
        for (const std::string &a :
             {std::string("--send"), "800:echo " + marker + "-$((6*7))\\r", std::string("--until"),
              marker + "-42", std::string("--timeout"), std::string("45"), std::string("--text"),
              text})
            args.push_back(a);
        run_result r = run_qxhost(args, dir);
        r.out = slurp(text);
        return r;
    };

    run_result r = session("FIRST");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("FIRST-42"), std::string::npos) << r.out << err_tail(r);
    const std::string stored = slurp(list);
    EXPECT_NE(stored.find(section), std::string::npos) << stored;
    EXPECT_NE(stored.find("SSHFingerprint=" + sha1), std::string::npos) << stored;
    struct stat st;
    ASSERT_EQ(stat(list.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    r = session("AGAIN");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("AGAIN-42"), std::string::npos) << r.out << err_tail(r);
    EXPECT_EQ(slurp(list), stored);

    // The same server with another host key.
    const int port = sshd.port();
    const std::string keys_dir = dir + "/keys";
    std::filesystem::create_directory(keys_dir);
    sshd_options other;
    other.port = port;
    other.host_key = make_host_key(keys_dir, "other_ecdsa");
    ASSERT_TRUE(sshd.start(other)) << sshd.errors();
    const std::string new_sha256 = keygen_fingerprint(other.host_key + ".pub", "sha256");
    r = session("CHANGED");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty()) << r.out; // no screen: nothing reached the terminal
    EXPECT_NE(r.err.find("Quillex-Stubs WARN: dlgkit.list: Fingerprint Changed -> Disconnect"),
              std::string::npos)
        << r.err;
    // The status text names the known and the offered key.
    EXPECT_NE(r.err.find("Disconnected: server key changed (known " + first_sha1 + " " +
                         first_sha256 + ", offered " +
                         keygen_fingerprint(other.host_key + ".pub", "sha1") + " " + new_sha256 +
                         ")"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(slurp(list), stored);
    // The server never saw a login: not even its request, let alone an accepted one or a shell.
    const std::string server_log = sshd.log();
    EXPECT_NE(server_log.find("Connection from 127.0.0.1"), std::string::npos) << server_log;
    for (const char *login : {"userauth-request", "Accepted", "Starting session"})
        EXPECT_EQ(server_log.find(login), std::string::npos) << login << "\n" << server_log;

    // A stored line that is not a fingerprint is not replaced by whatever key is offered.
    std::string edited = stored;
    const size_t at = edited.find("SSHFingerprint=");
    const size_t line_end = edited.find('\n', at) + 1;
    std::string junk = edited;
    junk.replace(at, line_end - at, "SSHFingerprint=0123-not-a-fingerprint\n");
    { std::ofstream(list, std::ios::trunc) << junk; }
    r = session("JUNK");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(
        r.err.find("Disconnected: the server key stored for 127.0.0.1:" + std::to_string(port) +
                   " cannot be read; remove its SSHFingerprint line from quillex.lst"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(slurp(list), junk);
    EXPECT_EQ(sshd.log().find("userauth-request"), std::string::npos) << sshd.log();

    // The user removes the line: the new key is accepted and stored.
    edited.erase(at, line_end - at);
    { std::ofstream(list, std::ios::trunc) << edited; }
    r = session("ACCEPTED");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("ACCEPTED-42"), std::string::npos) << r.out << err_tail(r);
    EXPECT_NE(slurp(list).find("SSHFingerprint=" + fingerprint_hex(keygen_fingerprint(
                                                       other.host_key + ".pub", "sha1"))),
              std::string::npos)
        << slurp(list);
}

// A list of known keys that the user may not read (a root-owned 0600 file left by a run under
// sudo) is no first connect: the server's key is treated as changed, the host's answer to the
// choice disconnects before any login, the status text says that the list could not be read and
// where it is, and the file stays as it was. qxhost runs as a test user for this.
TEST_F(QxhostSsh, AListTheUserMayNotReadIsNoFirstConnect) {
    if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "setpriv is missing (package util-linux)";
    ASSERT_TRUE(sshd.start()) << sshd.errors();
    const std::string files = dir + "/files", list = files + "/quillex.lst";
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(files.c_str(), 0755), 0);
    run_command("chown " + std::string(kUser) + ": '" + files + "'");
    const std::string stored =
        "[another.example:22]\nSSHFingerprint=" + std::string(40, 'a') + "\n";
    { std::ofstream(list) << stored; }
    ASSERT_EQ(chmod(list.c_str(), 0600), 0);
    std::vector<std::string> args = login(kPassword);
    args.back() = files; // in place of the folder that login() names last
    for (const char *a :
         {"--send", "800:echo IN-$((6*7))\\r", "--until", "IN-42", "--timeout", "45"})
        args.push_back(a);
    const run_result r = run_qxhost(args, dir, kUser);
    EXPECT_EQ(r.status, 1) << err_tail(r);
    EXPECT_NE(r.err.find("Quillex-Stubs WARN: dlgkit.list: Fingerprint Changed -> Disconnect"),
              std::string::npos)
        << err_tail(r);
    EXPECT_NE(r.err.find("Disconnected: the list of known server keys could not be read "
                         "(Permission denied): " +
                         list),
              std::string::npos)
        << err_tail(r);
    const std::string server_log = sshd.log();
    EXPECT_NE(server_log.find("Connection from 127.0.0.1"), std::string::npos) << server_log;
    for (const char *login : {"userauth-request", "Accepted", "Starting session"})
        EXPECT_EQ(server_log.find(login), std::string::npos) << login << "\n" << server_log;
    struct stat st;
    ASSERT_EQ(stat(list.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(slurp(list), stored);
}

} // namespace
