// Life cycle, connect and disconnect, status, statistics and speed settings of the bridge.
#include "bridge_test_util.h"

#include <cstring>

using namespace bridge_test;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

namespace {

TEST_F(BridgeTest, InitTwiceKeepsTheOneEngine) {
    halcy_state *engine = g_halcy;
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(quillex_init(), 1);
    EXPECT_EQ(g_halcy, engine);
}

// Every refusal happens before anything is sent on the network, and leaves the record alone.
TEST_F(BridgeTest, ConnectRefusesBadArguments) {
    const std::string host65(65, 'h');
    const std::string user31(31, 'u');
    const std::string pass129(129, 'p');
    struct row {
        const char *name;
        const char *host;
        int port;
        int protocol;
        const char *user;
        const char *password;
        const char *message;
    } rows[] = {
        {"null host", nullptr, 23, 4, nullptr, nullptr, "Host string is NULL"},
        {"port 0", "127.0.0.1", 0, 4, nullptr, nullptr, "Invalid port number: 0 (must be 1-65535)"},
        {"port 65536", "127.0.0.1", 65536, 4, nullptr, nullptr,
         "Invalid port number: 65536 (must be 1-65535)"},
        {"host of 65 characters", host65.c_str(), 23, 4, nullptr, nullptr,
         "Host name too long: 65 characters (max 64)"},
        {"SSH user of 31 characters", "127.0.0.1", 22, 5, user31.c_str(), nullptr,
         "SSH username too long: 31 characters (max 30)"},
        {"SSH password of 129 characters", "127.0.0.1", 22, 5, "bob", pass129.c_str(),
         "SSH password too long: 129 characters (max 128)"},
    };
    memset(&g_bbs_config, 0, sizeof g_bbs_config);
    g_bbs_config.port = 4242;
    for (const row &r : rows) {
        CaptureStderr();
        EXPECT_EQ(quillex_connect(r.host, r.port, r.protocol, r.user, r.password), 0) << r.name;
        std::string err = GetCapturedStderr();
        EXPECT_NE(err.find(std::string("Quillex-Bridge ERROR: ") + r.message), std::string::npos)
            << r.name << "\n"
            << err;
        EXPECT_EQ(err.find("Connecting to"), std::string::npos) << r.name;
        EXPECT_EQ(g_bbs_config.port, 4242) << r.name;
    }
}

TEST(BridgeLifeCycle, ConnectBeforeInitIsRefused) {
    quillex_destroy();
    CaptureStderr();
    EXPECT_EQ(quillex_connect("127.0.0.1", 23, 4, nullptr, nullptr), 0);
    EXPECT_NE(GetCapturedStderr().find("Quillex-Bridge ERROR: Not initialized"), std::string::npos);
}

// Limits are inclusive: a 30-character user and a 128-character password are taken whole, and
// the password does not stay in memory after the attempt.
TEST_F(BridgeTest, SshCredentialsAtTheLimitAreStoredWholeAndThePasswordWiped) {
    const std::string user30(30, 'u');
    const std::string pass128(128, 'p');
    CaptureStderr();
    quillex_connect("127.0.0.1", 22, 5, user30.c_str(), pass128.c_str());
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("Quillex-Bridge: SSH password set (length=128)"), std::string::npos) << err;
    EXPECT_STREQ(g_bbs_config.user, user30.c_str());
    EXPECT_EQ(g_bbs_config.connection_type, 5);
    const char zeros[sizeof g_bbs_config.password] = {};
    EXPECT_EQ(memcmp(g_bbs_config.password, zeros, sizeof zeros), 0);
    char log[512];
    quillex_get_ssh_debug_log(log, sizeof log);
    EXPECT_NE(std::string(log).find("Password: provided"), std::string::npos) << log;
    EXPECT_EQ(std::string(log).find("pppp"), std::string::npos) << log;
}

TEST_F(BridgeTest, OtherProtocolNumbersConnectByTelnetWithoutCredentials) {
    quillex_connect("127.0.0.1", 23, 7, "someone", "secret");
    EXPECT_EQ(g_bbs_config.connection_type, 3);
    EXPECT_STREQ(g_bbs_config.user, "");
    // Named after the server: the section its known keys are kept under.
    EXPECT_STREQ(g_bbs_config.entry_name, "127.0.0.1:23");
    EXPECT_EQ(g_bbs_config.hidepopups, 1);
    EXPECT_EQ(g_bbs_config.base_palette[6], 0xAA5500u);
    EXPECT_STREQ(g_bbs_config.font, "Codepage 437 English");
}

// Each server has its own section in the entry list: "host:port" when that fits the 30
// characters of the name, else "server-" and the start of the SHA-1 of "host:port" in hex
// (worked out with sha1sum).
TEST_F(BridgeTest, EntriesAreNamedAfterTheirServer) {
    const std::string long_host = std::string(32, 'a') + ".example";
    struct {
        std::string host;
        int port;
        const char *name;
    } cases[] = {
        {"127.0.0.1", 2222, "127.0.0.1:2222"},
        {"::1", 22, "[::1]:22"},
        {"bbs.example.org", 65535, "bbs.example.org:65535"},
        {long_host, 2222, "server-66857d34324f954248c486c"},
    };
    for (const auto &c : cases) {
        quillex_connect(c.host.c_str(), c.port, 7, nullptr, nullptr);
        EXPECT_STREQ(g_bbs_config.entry_name, c.name) << c.host;
        quillex_disconnect();
    }
}

TEST_F(BridgeTest, RawConnectSetsNoDelayCountsAndReportsStatus) {
    playing_peer peer("hello");
    ASSERT_TRUE(connect_raw(peer.port()));
    EXPECT_EQ(quillex_is_connected(), 1);
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(rlogin_sock_load(), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_NE(on, 0);
    process_until(5);
    connection_stats st{};
    ASSERT_EQ(quillex_get_connection_stats(&st), 1);
    EXPECT_EQ(st.bytes_received, 5u);
    EXPECT_GT(st.connect_time_ms, 1600000000000);
    EXPECT_GE(st.now_ms, st.connect_time_ms);
    EXPECT_EQ(screen_row(1, 5), "hello");

    char text[64];
    int n = quillex_get_status_info(text, sizeof text);
    std::string want = "Connected to 127.0.0.1:" + std::to_string(peer.port()) + " (80x24)";
    EXPECT_EQ(std::string(text), want);
    EXPECT_EQ(n, int(want.size()));
    EXPECT_EQ(quillex_connect("127.0.0.1", peer.port(), 4, nullptr, nullptr), 0);
    quillex_disconnect();
    EXPECT_EQ(quillex_is_connected(), 0);
}

TEST_F(BridgeTest, StatusTextIsCutToTheBuffer) {
    struct row {
        int size;
        int result;
        const char *text;
    } rows[] = {{1, 0, ""}, {6, 5, "Disco"}, {13, 12, "Disconnected"}, {64, 12, "Disconnected"}};
    for (const row &r : rows) {
        char buf[64];
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(quillex_get_status_info(buf, r.size), r.result) << r.size;
        EXPECT_STREQ(buf, r.text) << r.size;
    }
    EXPECT_EQ(quillex_get_status_info(nullptr, 10), 0);
    quillex_destroy();
    char buf[64];
    EXPECT_EQ(quillex_get_status_info(buf, sizeof buf), 15);
    EXPECT_STREQ(buf, "Not initialized");
}

// A disconnect with nothing connected only raises the abort flag: the next connect still works.
TEST_F(BridgeTest, DisconnectWhileNotConnectedLeavesTheNextConnectWorking) {
    quillex_disconnect();
    playing_peer peer("x");
    EXPECT_TRUE(connect_raw(peer.port()));
}

TEST_F(BridgeTest, RemoteCloseShowsInIsConnected) {
    // The peer closes a moment after the connection is up.
    auto peer = std::make_unique<playing_peer>("bye", 300);
    ASSERT_TRUE(connect_raw(peer->port()));
    process_until(3);
    auto start = steady::now();
    while (quillex_is_connected() == 1 && seconds_since(start) < 5)
        std::this_thread::sleep_for(5ms);
    EXPECT_GT(seconds_since(start), 0.1);
    EXPECT_EQ(quillex_is_connected(), 0);
    EXPECT_EQ(quillex_process_data(), 0);
}

TEST_F(BridgeTest, DestroyClearsStatisticsAndSize) {
    quillex_set_terminal_size(100, 30);
    playing_peer peer("12345678");
    ASSERT_TRUE(connect_raw(peer.port()));
    process_until(8);
    quillex_destroy();
    connection_stats st{};
    ASSERT_EQ(quillex_get_connection_stats(&st), 1);
    EXPECT_EQ(st.bytes_received, 0u);
    EXPECT_EQ(st.bytes_sent, 0u);
    EXPECT_EQ(st.connect_time_ms, 0);
    EXPECT_EQ(g_term_width.load(), 80);
    EXPECT_EQ(g_term_height.load(), 24);
    EXPECT_EQ(quillex_get_connection_stats(nullptr), 0);
}

TEST(BridgeLifeCycle, SizeSetBeforeInitIsTheConsoleAndTheEngineSize) {
    quillex_destroy();
    quillex_set_terminal_size(132, 50);
    ASSERT_EQ(quillex_init(), 1);
    EXPECT_EQ(quillex_get_screen_width(), 132);
    EXPECT_EQ(quillex_get_screen_height(), 50);
    EXPECT_EQ(g_halcy->term_width, 132);
    EXPECT_EQ(g_halcy->term_height, 50);
    quillex_destroy();
    // Without a size from the host, the console keeps its 80x25 and the engine 80x24.
    ASSERT_EQ(quillex_init(), 1);
    EXPECT_EQ(quillex_get_screen_height(), 25);
    EXPECT_EQ(g_halcy->term_height, 24);
    quillex_destroy();
}

TEST(BridgeSpeed, EffectiveSpeedPrefersTheHostsSetting) {
    quillex_set_emulated_bps(-5);
    EXPECT_EQ(g_emulated_bps.load(), 0);
    g_host_bps.store(1200);
    EXPECT_EQ(quillex_get_effective_bps(), 1200);
    quillex_set_emulated_bps(9600);
    EXPECT_EQ(quillex_get_effective_bps(), 9600);
    quillex_set_emulated_bps(0);
    g_host_bps.store(0);
    EXPECT_EQ(quillex_get_effective_bps(), 0);
}

TEST_F(BridgeTest, PushInputReachesTheConsoleRing) {
    while (vidkit_kbhit())
        vidkit_getch();
    const uint8_t keys[] = {'q', 0x1B};
    quillex_push_input(keys, 2);
    quillex_push_input(nullptr, 2);
    quillex_push_input(keys, 0);
    EXPECT_EQ(vidkit_getch(), 'q');
    EXPECT_EQ(vidkit_getch(), 0x1B);
    EXPECT_EQ(vidkit_kbhit(), 0);
}

} // namespace

namespace {

// A remote that sends its text and hangs up at once: the connect succeeds, the text reaches the
// screen, and the connection then shows as closed. Repeated, since the hang-up may land before
// or after the connection layer sees its threads start.
TEST_F(BridgeTest, RemoteThatHangsUpAtOnceStillDeliversItsText) {
    for (int round = 0; round < 50; ++round) {
        quillex_disconnect();
        quillex_clear_screen();
        auto peer = std::make_unique<playing_peer>("FULL HOUSE", 0);
        ASSERT_EQ(quillex_connect("127.0.0.1", peer->port(), 4, nullptr, nullptr), 1) << round;
        process_until(10);
        EXPECT_EQ(screen_row(1, 10), "FULL HOUSE") << round;
    }
}

} // namespace
