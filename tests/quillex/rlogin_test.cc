// The plain-socket transport's handshakes against scripted peers inside the test: the exact
// RLogin hello, the GHost exchange, and a peer that resets the connection.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "conn_test_util.h"

namespace {

using namespace conn_test;

struct hello_case {
    const char *name;
    int type;
    const char *user;
    const char *password;
    int bpsrate;
    int screen_mode;
    const char *term_override;
    std::string expected;
};

TEST(RLogin, HelloBytesAreExact) {
    using namespace std::string_literals;
    const hello_case cases[] = {
        {"normal: password field first", CONN_TYPE_RLOGIN, "U", "P", 0, 0, "",
         "\0P\0U\0quillex/115200\0"s},
        {"reversed: user field first", CONN_TYPE_RLOGIN_REVERSED, "U", "P", 0, 0, "",
         "\0U\0P\0quillex/115200\0"s},
        {"speed and PETSCII screen mode", CONN_TYPE_RLOGIN, "guest", "sysop", 9600, 18, "",
         "\0sysop\0guest\0PETSCII/9600\0"s},
        {"terminal override, empty names", CONN_TYPE_RLOGIN, "", "", 0, 21, "vt100",
         "\0\0\0vt100/115200\0"s},
    };
    for (const hello_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string seen;
        {
            scripted_peer peer([&](int fd) {
                seen = read_some(fd, c.expected.size(), 3000);
                send_text(fd, std::string(1, '\0'));
                read_some(fd, 1, 3000); // until the client closes
            });
            bbs_entry entry = make_entry(c.type, peer.port());
            snprintf(entry.user, sizeof entry.user, "%s", c.user);
            snprintf(entry.password, sizeof entry.password, "%s", c.password);
            snprintf(entry.term_override, sizeof entry.term_override, "%s", c.term_override);
            entry.bpsrate = c.bpsrate;
            entry.screen_mode = c.screen_mode;
            ASSERT_EQ(conn_connect(&entry), 0);
            char reply = 'x';
            EXPECT_EQ(conn_recv_upto(&reply, 1, 3000), 1);
            EXPECT_EQ(reply, '\0');
            conn_close();
        }
        EXPECT_EQ(seen, c.expected);
    }
}

// One GHost server script: what it answers to the PING and to the login line. An empty optional
// means it stays silent; `hang_up` closes the connection instead of answering the PING.
struct ghost_case {
    const char *name;
    std::string ping_reply;
    bool hang_up;
    std::optional<std::string> login_reply;
    const char *program;
    uint8_t result;         // conn_connect's result
    std::string login_line; // what the server must have received after the PING ("" if none)
    double min_s, max_s;    // time conn_connect takes
    std::string after;      // bytes that must reach conn_inbuf after the handshake
};

TEST(GHost, ScriptedServerTable) {
    const ghost_case cases[] = {
        {"ERROR reply of nine bytes, OK answer", "\r\nERROR\r\n", false, "OK\r\n", "", 0,
         "MBBS: P 2 'U' 999 GR\r\n", 0, 0.5, ""},
        {"program name given", "ERROR\r\n", false, "OK\r\n", "GAME", 0,
         "MBBS: GAME 2 'U' 999 GR\r\n", 0, 0.5, ""},
        {"ten bytes without ERROR fail", "0123456789", false, std::nullopt, "", 1, "", 0, 0.5, ""},
        {"silence before any byte fails", "", false, std::nullopt, "", 1, "", 0.9, 1.6, ""},
        {"a byte then a second of silence passes", "?", false, "OK\r\n", "", 0,
         "MBBS: P 2 'U' 999 GR\r\n", 0.9, 1.6, ""},
        {"silence after the login line connects after a second", "ERROR\r\n", false, "", "", 0,
         "MBBS: P 2 'U' 999 GR\r\n", 0.9, 1.6, ""},
        {"ten bytes without OK fail", "ERROR\r\n", false, "0123456789", "", 1,
         "MBBS: P 2 'U' 999 GR\r\n", 0, 0.5, ""},
        {"hang-up after the PING fails", "", true, std::nullopt, "", 1, "", 0, 0.5, ""},
        {"bytes behind OK reach the reader", "ERROR\r\n", false, "OK\r\nWelcome!", "", 0,
         "MBBS: P 2 'U' 999 GR\r\n", 0, 0.5, "Welcome!"},
    };
    for (const ghost_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string ping_seen, login_seen;
        int fds_before = count_open_fds();
        {
            scripted_peer peer([&](int fd) {
                ping_seen = read_some(fd, 14, 3000);
                if (c.hang_up)
                    return;
                send_text(fd, c.ping_reply);
                // Up to the end of the login line (or the client giving up).
                while (login_seen.find("\r\n") == std::string::npos) {
                    std::string more = read_some(fd, 1, 3000);
                    if (more.empty())
                        return;
                    login_seen += more;
                }
                if (c.login_reply)
                    send_text(fd, *c.login_reply);
                read_some(fd, 1, 5000); // until the client closes
            });
            bbs_entry entry = make_entry(CONN_TYPE_MBBS_GHOST, peer.port());
            snprintf(entry.user, sizeof entry.user, "U");
            snprintf(entry.password, sizeof entry.password, "P");
            snprintf(entry.ghost_program, sizeof entry.ghost_program, "%s", c.program);
            auto start = steady::now();
            EXPECT_EQ(conn_connect(&entry), c.result);
            double elapsed = seconds_since(start);
            EXPECT_GE(elapsed, c.min_s);
            EXPECT_LE(elapsed, c.max_s);
            if (c.result == 0) {
                EXPECT_TRUE(conn_connected());
                EXPECT_EQ(recv_all(c.after.size(), 1000), c.after);
            } else {
                // A failed handshake leaves no socket, ring or scratch buffer behind.
                EXPECT_EQ(rlogin_sock, -1);
                EXPECT_EQ(conn_inbuf.buf, nullptr);
                EXPECT_EQ(conn_outbuf.buf, nullptr);
                EXPECT_EQ(conn_api.rd_buf, nullptr);
                EXPECT_EQ(conn_api.wr_buf, nullptr);
            }
            conn_close();
        }
        EXPECT_EQ(ping_seen, "\r\nMBBS: PING\r\n");
        EXPECT_EQ(login_seen, c.login_line);
        EXPECT_EQ(count_open_fds(), fds_before);
    }
}

TEST(GHost, LongestFieldsKeepTheLineEnd) {
    std::string login_seen;
    const std::string user(30, 'u');
    {
        scripted_peer peer([&](int fd) {
            read_some(fd, 14, 3000);
            send_text(fd, "ERROR\r\n");
            while (login_seen.find("\r\n") == std::string::npos) {
                std::string more = read_some(fd, 1, 3000);
                if (more.empty())
                    return;
                login_seen += more;
            }
            send_text(fd, "OK\r\n");
            read_some(fd, 1, 3000);
        });
        bbs_entry entry = make_entry(CONN_TYPE_MBBS_GHOST, peer.port());
        snprintf(entry.user, sizeof entry.user, "%s", user.c_str());
        memset(entry.password, 'p', sizeof entry.password - 1);
        ASSERT_EQ(conn_connect(&entry), 0);
        conn_close();
    }
    EXPECT_EQ(login_seen, "MBBS: " + std::string(128, 'p') + " 2 '" + user + "' 999 GR\r\n");
}

TEST(PlainTransport, PeerResetWhileSendingDoesNotKillTheProcess) {
    scripted_peer peer([](int fd) {
        read_some(fd, 1000, 2000);
        linger hard{1, 0}; // close with RST
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    });
    bbs_entry entry = make_entry(CONN_TYPE_RAW, peer.port());
    ASSERT_EQ(conn_connect(&entry), 0);
    const std::string data = random_bytes(1 << 20, 5);
    auto start = steady::now();
    while (conn_connected() && seconds_since(start) < 5)
        conn_send(data.data(), data.size(), 100);
    // Still here: the send to a reset peer raised no SIGPIPE.
    EXPECT_FALSE(conn_connected());
    EXPECT_EQ(conn_state(conn_api.output_thread_running), 2);
    conn_close();
}

} // namespace

namespace {

using namespace conn_test;

// A disconnect requested while the handshake runs: the connect operation still succeeds, and
// conn_connect, seeing the request, must release the started connection itself, since the caller
// treats the result as a failed connect and closes nothing.
TEST(GHost, DisconnectDuringTheHandshakeLeavesNothingBehind) {
    int fds_before = count_open_fds();
    {
        scripted_peer peer([](int fd) {
            read_some(fd, 14, 3000);
            send_text(fd, "ERROR\r\n");
            while (!read_some(fd, 4096, 5000).empty()) {
            } // silent after the login line, until the client closes
        });
        bbs_entry entry = make_entry(CONN_TYPE_MBBS_GHOST, peer.port());
        std::thread disconnect([] {
            std::this_thread::sleep_for(300ms);
            conn_set_terminate();
        });
        EXPECT_EQ(conn_connect(&entry), 1);
        disconnect.join();
        EXPECT_FALSE(conn_connected());
        EXPECT_EQ(rlogin_sock, -1);
        EXPECT_EQ(conn_inbuf.buf, nullptr);
        EXPECT_EQ(conn_api.rd_buf, nullptr);
        EXPECT_NE(conn_state(conn_api.input_thread_running), 1);
        EXPECT_NE(conn_state(conn_api.output_thread_running), 1);
        char byte;
        EXPECT_EQ(conn_send("x", 1, 0), 0);
        EXPECT_EQ(conn_recv_upto(&byte, 1, 0), 0);
    }
    EXPECT_EQ(count_open_fds(), fds_before);
}

} // namespace
