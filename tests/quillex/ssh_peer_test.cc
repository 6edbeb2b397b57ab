// SSH logins against the real OpenSSH server, through conn_connect and the rings: password,
// keyboard-interactive and the "none" login, refusals, the pseudo-terminal, the identification
// line, end of file, and the server-key check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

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
// killed by a broken pipe.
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
    sshd.kill_sessions();
    const auto start = steady::now();
    while (conn_connected() && seconds_since(start) < 5)
        std::this_thread::sleep_for(10ms);
    stop.store(true);
    sender.join();
    EXPECT_FALSE(conn_connected());
}

} // namespace
