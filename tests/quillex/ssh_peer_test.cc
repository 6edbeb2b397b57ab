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

} // namespace
