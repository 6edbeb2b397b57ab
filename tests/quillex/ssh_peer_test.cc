// SSH logins against the real OpenSSH server, through conn_connect and the rings: password,
// keyboard-interactive and the "none" login, refusals, the pseudo-terminal, the identification
// line, end of file, and the server-key check.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "conn_test_util.h"
#include "quillex/ssh_internal.h"
#include "sshd_peer.h"

extern "C" int32_t ssh_blank_login;
extern "C" int32_t ssh_offer_key;

namespace {

using namespace conn_test;
using namespace sshd_test;

std::string g_debug_log;

class SshLogin : public ::testing::Test {
  protected:
    sshd_peer sshd;

    void SetUp() override {
        const std::string why = why_not_runnable();
        if (!why.empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(ensure_users());
        init_crypt();
        ssh_blank_login = 0;
        ssh_offer_key = 0;
        ssh_debug_clear_log();
    }
    void TearDown() override {
        conn_close();
        ssh_blank_login = 0;
        ssh_offer_key = 0;
    }

    bbs_entry entry(const char *user = kUser, const char *password = kPassword,
                    int type = CONN_TYPE_SSH) {
        bbs_entry e = make_entry(type, static_cast<uint16_t>(sshd.port()));
        snprintf(e.user, sizeof e.user, "%s", user);
        snprintf(e.password, sizeof e.password, "%s", password);
        return e;
    }

    // Reads the terminal until `marker` shows up or `ms` pass.
    static std::string read_until(const std::string &marker, int ms = 10000) {
        std::string out;
        char buf[4096];
        const auto start = steady::now();
        while (out.find(marker) == std::string::npos && seconds_since(start) * 1000 < ms) {
            int n = conn_recv_upto(buf, sizeof buf, 100);
            if (n > 0)
                out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

    static void type_line(const std::string &line) {
        ASSERT_EQ(conn_send(line.data(), line.size(), 1000), static_cast<int>(line.size()));
    }
};

TEST_F(SshLogin, PasswordLoginGetsThePseudoTerminalOfTheSetSize) {
    ASSERT_TRUE(sshd.start()) << sshd.errors();
    g_term_width.store(100);
    g_term_height.store(30);
    bbs_entry e = entry();
    ASSERT_EQ(conn_connect(&e), 0) << sshd.log();
    type_line("stty size; echo TERM=$TERM; echo END-$((6*7))\n");
    const std::string out = read_until("END-42");
    g_term_width.store(80);
    g_term_height.store(24);

    EXPECT_NE(out.find("30 100"), std::string::npos) << out;
    EXPECT_NE(out.find("TERM=quillex"), std::string::npos) << out;
    conn_close();
    EXPECT_NE(sshd.log().find("remote software version cryptlib(MORV)"), std::string::npos)
        << sshd.log();
}

std::string debug_log() {
    static char text[16384];
    ssh_debug_get_log(text, sizeof text);
    return text;
}

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// What the application's password prompt answers (the bridge's record), for the re-ask.
struct prompt_answer {
    explicit prompt_answer(const char *password) {
        memset(&g_bbs_config, 0, sizeof g_bbs_config);
        snprintf(g_bbs_config.password, sizeof g_bbs_config.password, "%s", password);
    }
    ~prompt_answer() { memset(&g_bbs_config, 0, sizeof g_bbs_config); }
};

// A refused password is asked for again; the prompt here answers with the same wrong one (as the
// bridge's does), so the login ends when the server has had enough, with the refusal as reason.
TEST_F(SshLogin, WrongPasswordIsRetriedUntilTheServerGivesUpAndFails) {
    sshd_options o;
    o.max_auth_tries = 3;
    ASSERT_TRUE(sshd.start(o)) << sshd.errors();
    prompt_answer answer("not-the-password");
    bbs_entry e = entry(kUser, "not-the-password");
    const auto start = steady::now();
    EXPECT_EQ(conn_connect(&e), 1);
    EXPECT_LT(seconds_since(start), 20.0);
    const std::string log = debug_log();
    EXPECT_NE(log.find("[dlgkitmsg] Error -22 activating session"), std::string::npos) << log;
    EXPECT_NE(log.find("refused password"), std::string::npos) << log;
    EXPECT_EQ(count_of(sshd.log(), "Failed password for qxtest"), 3u) << sshd.log();
    EXPECT_EQ(sshd.log().find("Accepted"), std::string::npos);
}

// The same with no answer at all from the prompt: one attempt, and the server's wish for a
// password is the reason.
TEST_F(SshLogin, WrongPasswordWithNothingToAskFailsAfterOneAttempt) {
    ASSERT_TRUE(sshd.start()) << sshd.errors();
    bbs_entry e = entry(kUser, "not-the-password");
    EXPECT_EQ(conn_connect(&e), 1);
    const std::string log = debug_log();
    EXPECT_NE(log.find("[dlgkitmsg] Error -50 activating session"), std::string::npos) << log;
    EXPECT_NE(log.find("[dlgkitmsg detail] Error -50 activating session\r\n\r\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(count_of(sshd.log(), "Failed password for qxtest"), 1u) << sshd.log();
}

TEST_F(SshLogin, WrongThenRightPasswordLogsIn) {
    ASSERT_TRUE(sshd.start()) << sshd.errors();
    prompt_answer answer(kPassword);
    bbs_entry e = entry(kUser, "wrong-first");
    ASSERT_EQ(conn_connect(&e), 0) << debug_log();
    type_line("echo IN-$((6*7))\n");
    EXPECT_NE(read_until("IN-42").find("IN-42"), std::string::npos);
    conn_close();
    const std::string log = sshd.log();
    EXPECT_EQ(count_of(log, "Failed password for qxtest"), 1u) << log;
    EXPECT_EQ(count_of(log, "Accepted password for qxtest"), 1u) << log;
}

TEST_F(SshLogin, KeyboardInteractiveAnswersThePromptWithThePassword) {
    sshd_options o;
    o.password = false;
    o.keyboard_interactive = true;
    ASSERT_TRUE(sshd.start(o)) << sshd.errors();
    bbs_entry e = entry();
    ASSERT_EQ(conn_connect(&e), 0) << debug_log() << sshd.log();
    type_line("echo KBD-$((6*7))\n");
    EXPECT_NE(read_until("KBD-42").find("KBD-42"), std::string::npos);
    conn_close();
    EXPECT_NE(sshd.log().find("Accepted keyboard-interactive/pam for qxtest"), std::string::npos)
        << sshd.log();
}

// Type 6 logs in without password or key; the blank login gives it the blank user.
TEST_F(SshLogin, TypeSixLogsInAsTheBlankUserWithoutAPassword) {
    sshd_options o;
    o.permit_empty = true;
    ASSERT_TRUE(sshd.start(o)) << sshd.errors();
    char saved_user[sizeof ssh_blank_user];
    memcpy(saved_user, ssh_blank_user, sizeof saved_user);
    snprintf(ssh_blank_user, sizeof ssh_blank_user, "%s", kBlankUser);
    ssh_blank_login = 1;
    bbs_entry e = entry("", "", CONN_TYPE_SSHNA);
    const uint8_t connected = conn_connect(&e);
    memcpy(ssh_blank_user, saved_user, sizeof saved_user);
    ASSERT_EQ(connected, 0) << debug_log() << sshd.log();
    type_line("echo WHO=$(whoami)\n");
    EXPECT_NE(read_until("WHO=qxblank").find("WHO=qxblank"), std::string::npos);
    conn_close();
    EXPECT_NE(sshd.log().find("Accepted none for qxblank"), std::string::npos) << sshd.log();
    EXPECT_EQ(sshd.log().find("method password"), std::string::npos) << sshd.log();
}

// A board that wants real credentials: type 6 is refused, and with the blank login on the user
// is told what to do.
TEST_F(SshLogin, RefusedBlankLoginShowsTheCredentialsHint) {
    ASSERT_TRUE(sshd.start()) << sshd.errors();
    struct {
        int type;
        const char *error;
    } cases[] = {{CONN_TYPE_SSHNA, "Error -21 activating session"},
                 {CONN_TYPE_SSH, "Error -50 activating session"}};
    for (const auto &c : cases) {
        ssh_debug_clear_log();
        ssh_blank_login = 1;
        bbs_entry e = entry("", "", c.type);
        EXPECT_EQ(conn_connect(&e), 1) << c.type;
        const std::string log = debug_log();
        EXPECT_NE(log.find(c.error), std::string::npos) << log;
        EXPECT_NE(log.find("[dlgkitmsg] This board wants an SSH username/password: tick Save "
                           "credentials and enter them"),
                  std::string::npos)
            << log;
    }
}

TEST_F(SshLogin, AServerThatRefusesATerminalStillRunsTheShell) {
    sshd_options o;
    o.tty = false;
    ASSERT_TRUE(sshd.start(o)) << sshd.errors();
    bbs_entry e = entry();
    ASSERT_EQ(conn_connect(&e), 0) << debug_log();
    type_line("echo NOTTY-$((6*7)); tty\n");
    const std::string out = read_until("not a tty");
    EXPECT_NE(out.find("NOTTY-42"), std::string::npos) << out;
    EXPECT_NE(out.find("not a tty"), std::string::npos) << out;
}

// The remote shell's exit ends the connection once everything it printed has been read.
TEST_F(SshLogin, RemoteExitDeliversTheLastOutputAndEndsTheConnection) {
    ASSERT_TRUE(sshd.start()) << sshd.errors();
    bbs_entry e = entry();
    ASSERT_EQ(conn_connect(&e), 0) << debug_log();
    type_line("seq 1 20000 | tail -c 3000000; exit\n");
    std::string out;
    char buf[4096];
    const auto start = steady::now();
    while (seconds_since(start) < 15 && (conn_connected() || conn_data_waiting() != 0)) {
        int n = conn_recv_upto(buf, sizeof buf, 100);
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
    }
    EXPECT_FALSE(conn_connected());
    EXPECT_NE(out.find("\r\n19999\r\n20000\r\n"), std::string::npos) << out.size();
}

// The server's processes vanish while we send: the connection ends, and the process is not
// killed by a broken pipe. The clock starts once the killed processes have truly exited (on a
// loaded machine that took seconds, and until then the connection is rightly open); the client
// then notices within a bound far below what a wait for a network time-out would take.
TEST_F(SshLogin, APeerThatVanishesWhileWeSendEndsTheConnectionQuietly) {
    ASSERT_TRUE(sshd.start()) << sshd.errors();
    bbs_entry e = entry();
    ASSERT_EQ(conn_connect(&e), 0) << debug_log();
    type_line("cat > /dev/null\n");
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        const std::string block(4096, 'x');
        while (!stop.load())
            conn_send(block.data(), block.size(), 100);
    });
    std::this_thread::sleep_for(300ms);
    const auto kill_time = steady::now();
    const bool vanished = sshd.kill_sessions();
    const double exited_after = seconds_since(kill_time);
    const auto start = steady::now();
    while (conn_connected() && seconds_since(start) < 15)
        std::this_thread::sleep_for(10ms);
    const double noticed_after = seconds_since(start);
    stop.store(true);
    sender.join();
    EXPECT_TRUE(vanished) << "the server's processes were still there a minute after SIGKILL";
    EXPECT_FALSE(conn_connected());
    printf("the server's processes exited %.3f s after SIGKILL; the client noticed %.3f s later\n",
           exited_after, noticed_after);
}

// ---- The server's key and the list of known keys ----

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string status_note() {
    char note[256];
    conn_status_note_get(note, sizeof note);
    return note;
}

// A files folder of its own, named as the list's place for the connection's key check.
class SshKnownKeys : public SshLogin {
  protected:
    std::string files_dir, list;

    void SetUp() override {
        SshLogin::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        char tmpl[] = "/tmp/qx_sshknown_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        files_dir = tmpl;
        list = files_dir + "/quillex.lst";
        snprintf(settings.list_path, sizeof settings.list_path, "%s", list.c_str());
    }
    void TearDown() override {
        SshLogin::TearDown();
        settings.list_path[0] = '\0';
        conn_status_note(nullptr);
        if (!files_dir.empty())
            std::filesystem::remove_all(files_dir);
    }

    // Connects with nothing known in the entry (as the bridge hands it over when it found no
    // key); a connect that gets in shows that the shell answers, and ends.
    bool connect_once(const char *marker) {
        bbs_entry e = entry();
        ssh_debug_clear_log();
        conn_status_note(nullptr);
        if (conn_connect(&e) != 0)
            return false;
        type_line(std::string("echo ") + marker + "-$((6*7))\n");
        const std::string want = std::string(marker) + "-42";
        EXPECT_NE(read_until(want).find(want), std::string::npos) << debug_log();
        conn_close();
        return true;
    }
};

// Only a list that does not exist makes a first connect. A list that is there but cannot be
// opened (a link that points at itself, or at a file that does not exist; a files folder that is
// a link to a folder that does not exist, as one on a drive not mounted) or read (a folder in
// its place) is no first connect: the server's key is treated like a stored key that cannot be
// read, so the changed-key choice comes up before any login (the stub answers Disconnect), the
// status text says that the list could not be read, why and where, and the list stays as it was
// (nothing is made through the link). Tests run as root, who may read any file whatever its
// mode; a list the user may not read is tried through qxhost run as a test user. A files folder
// that is a plain file holds no list: a first connect, whose key cannot be stored.
TEST_F(SshKnownKeys, AListThatIsThereButCannotBeReadIsNoFirstConnect) {
    ASSERT_TRUE(sshd.start()) << sshd.errors();
    const std::string key_sha1 = key_sha1_hex(sshd.host_key() + ".pub");
    ASSERT_EQ(key_sha1.size(), 40u);
    struct Row {
        const char *what;
        std::function<std::string()> make; // makes the list's place; its path
        bool connects;
        const char *note_has; // in the status text
    };
    const std::string blocker = files_dir + "/a-plain-file", gone = files_dir + "/gone.lst";
    const Row rows[] = {
        {"a folder in its place", [&] { return mkdir(list.c_str(), 0700) == 0 ? list : ""; }, false,
         "(Is a directory): "},
        {"a link to itself", [&] { return symlink(list.c_str(), list.c_str()) == 0 ? list : ""; },
         false, "(Too many levels of symbolic links): "},
        {"a link to a file that does not exist",
         [&] { return symlink(gone.c_str(), list.c_str()) == 0 ? list : ""; }, false,
         "(a symbolic link to a file or folder that does not exist): "},
        {"the files folder is a link to a folder that does not exist",
         [&] {
             return symlink(gone.c_str(), blocker.c_str()) == 0 ? blocker + "/quillex.lst" : "";
         },
         false, "(a symbolic link to a file or folder that does not exist): "},
        {"no list", [&] { return list; }, true, ""},
        {"the files folder is a plain file",
         [&] {
             std::ofstream(blocker) << "not a folder";
             return blocker + "/quillex.lst";
         },
         true, "the server's identity could not be remembered"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::filesystem::remove_all(list);
        std::filesystem::remove_all(blocker);
        const std::string place = r.make();
        ASSERT_FALSE(place.empty());
        snprintf(settings.list_path, sizeof settings.list_path, "%s", place.c_str());
        const size_t log_from = sshd.log().size();
        const bool connected = connect_once("IN");
        EXPECT_EQ(connected, r.connects) << debug_log();
        const std::string note = status_note();
        EXPECT_NE(note.find(r.note_has), std::string::npos) << note;
        if (r.connects) {
            if (place == list) {
                EXPECT_NE(read_text(list).find("SSHFingerprint=" + key_sha1 + "\n"),
                          std::string::npos)
                    << read_text(list);
            }
            continue;
        }
        const std::string server_saw = sshd.log_of_connect(log_from);
        EXPECT_NE(server_saw.find("Connection from 127.0.0.1"), std::string::npos) << server_saw;
        EXPECT_EQ(server_saw.find("userauth-request"), std::string::npos) << server_saw;
        EXPECT_EQ(server_saw.find("Accepted"), std::string::npos) << server_saw;
        EXPECT_NE(debug_log().find("[dlgkit.list] Fingerprint Changed -> Disconnect"),
                  std::string::npos)
            << debug_log();
        EXPECT_EQ(note.rfind("the list of known server keys could not be read (", 0), 0u) << note;
        EXPECT_NE(note.find("): " + place), std::string::npos) << note;
        // Left as it was: still the folder, or the link (to nothing, if it was), in the list's
        // place or the files folder's.
        struct stat st;
        ASSERT_EQ(lstat(place == list ? list.c_str() : blocker.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode));
        EXPECT_NE(access(gone.c_str(), F_OK), 0) << "a list was made through the link";
    }
}

// The key a server is known by is asked for first, as OpenSSH does with its known hosts: a
// server that keeps its pinned key and adds one of another type (which the client would
// otherwise prefer) is the same server. A server that no longer has the pinned key is a change,
// also when it offers another key of the pinned type, or keys of other types only. A list of an
// older version, without the key's type, keeps the usual order. Each row pins the key of a first
// server (a first connect) and then meets the same port with the second server's keys.
TEST_F(SshKnownKeys, AServerThatAddsAKeyOfAnotherTypeIsStillKnown) {
    const std::string keys_dir = files_dir + "/keys";
    ASSERT_TRUE(std::filesystem::create_directory(keys_dir));
    std::map<std::string, std::string> key; // name -> private key file
    for (const auto &[name, type] :
         std::vector<std::pair<std::string, const char *>>{{"ed25519", "ed25519"},
                                                           {"rsa", "rsa"},
                                                           {"ecdsa", "ecdsa"},
                                                           {"new-ed25519", "ed25519"},
                                                           {"new-ecdsa", "ecdsa"}}) {
        key[name] = make_host_key(keys_dir, name, type);
        ASSERT_FALSE(key[name].empty()) << name;
    }
    struct Row {
        const char *what;
        const char *pinned;      // the first server's key
        const char *type_stored; // the key's type as the first connect stores it
        bool old_list;           // the type line is removed, as in a list of an older version
        std::vector<const char *> then; // the second server's keys
        bool connects;
    };
    const Row rows[] = {
        {"Ed25519 pinned, ECDSA added",
         "ed25519",
         "ssh-ed25519",
         false,
         {"ed25519", "new-ecdsa"},
         true},
        {"RSA pinned, ECDSA and Ed25519 added",
         "rsa",
         "ssh-rsa",
         false,
         {"new-ecdsa", "rsa", "new-ed25519"},
         true},
        {"ECDSA pinned, Ed25519 added",
         "ecdsa",
         "ecdsa-sha2-nistp256",
         false,
         {"new-ed25519", "ecdsa"},
         true},
        {"Ed25519 pinned, the server has only an ECDSA key",
         "ed25519",
         "ssh-ed25519",
         false,
         {"new-ecdsa"},
         false},
        {"Ed25519 pinned, the server has another Ed25519 key and an ECDSA key",
         "ed25519",
         "ssh-ed25519",
         false,
         {"new-ed25519", "new-ecdsa"},
         false},
        {"old list: ECDSA pinned, Ed25519 added",
         "ecdsa",
         "",
         true,
         {"ecdsa", "new-ed25519"},
         true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::filesystem::remove(list);
        sshd_options first;
        first.host_key = key[r.pinned];
        first.rsa_sha1_host_key = true;
        ASSERT_TRUE(sshd.start(first)) << sshd.errors();
        ASSERT_TRUE(connect_once("FIRST")) << debug_log();
        std::string stored = read_text(list);
        ASSERT_NE(stored.find("SSHFingerprint=" + key_sha1_hex(key[r.pinned] + ".pub") + "\n"),
                  std::string::npos)
            << stored;
        const std::string type_line = "SSHKeyType=" + std::string(r.type_stored) + "\n";
        if (r.old_list) {
            const size_t at = stored.find("SSHKeyType=");
            if (at != std::string::npos)
                stored.erase(at, stored.find('\n', at) + 1 - at);
            std::ofstream(list, std::ios::trunc) << stored;
        } else {
            EXPECT_NE(stored.find(type_line), std::string::npos) << stored;
        }

        sshd_options then;
        then.port = sshd.port();
        then.host_key = key[r.then[0]];
        for (size_t i = 1; i < r.then.size(); ++i)
            then.more_host_keys.push_back(key[r.then[i]]);
        then.rsa_sha1_host_key = true;
        ASSERT_TRUE(sshd.start(then)) << sshd.errors();
        const size_t log_from = sshd.log().size();
        EXPECT_EQ(connect_once("THEN"), r.connects) << debug_log();
        const std::string server_saw = sshd.log_of_connect(log_from);
        const bool asked = debug_log().find("Fingerprint Changed") != std::string::npos;
        EXPECT_EQ(asked, !r.connects) << debug_log();
        if (!r.connects) {
            EXPECT_EQ(server_saw.find("userauth-request"), std::string::npos) << server_saw;
        }
        // Known or refused, the list is not rewritten.
        EXPECT_EQ(read_text(list), stored);
    }
}

} // namespace
