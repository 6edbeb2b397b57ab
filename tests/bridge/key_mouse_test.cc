// Key-event and mouse reports: the encoder's table, the remote's modes as the engine passes them
// on, and the reports reaching a real program behind a pseudo-terminal (socat with cat -v).
#include "bridge_test_util.h"

#include <fstream>
#include <sstream>

using namespace bridge_test;

namespace {

struct encode_case {
    const char *name;
    int mode, sgr, type, button, x, y;
    std::string want; // empty: nothing reported
};

TEST(MouseEncode, ReportTable) {
    const encode_case cases[] = {
        {"x10 press at 1,1", 1000, 0, MOUSE_PRESS, 0, 1, 1, "\x1b[M !!"},
        {"x10 release uses 3", 1000, 0, MOUSE_RELEASE, 0, 1, 1, "\x1b[M#!!"},
        {"sgr release of button 2", 1000, 1, MOUSE_RELEASE, 2, 10, 5, "\x1b[<2;10;5m"},
        {"sgr press at 10,5", 1000, 1, MOUSE_PRESS, 0, 10, 5, "\x1b[<0;10;5M"},
        {"sgr motion without button, 1003", 1003, 1, MOUSE_MOTION, -1, 300, 2, "\x1b[<35;300;2M"},
        {"x10 column beyond 222 stays 255", 1003, 0, MOUSE_MOTION, -1, 300, 2, "\x1b[MC\xff\""},
        {"x10 column of 1000000 does not wrap", 1000, 0, MOUSE_PRESS, 1, 1000000, 223,
         "\x1b[M!\xff\xff"},
        {"positions below 1", 1000, 1, MOUSE_PRESS, 0, -5, 0, "\x1b[<0;1;1M"},
        {"x10 positions below 1", 1000, 0, MOUSE_PRESS, 0, 0, -7, "\x1b[M !!"},
        {"wheel up press 1002", 1002, 0, MOUSE_PRESS, 3, 2, 2, "\x1b[M`\"\""},
        {"wheel down press sgr", 1000, 1, MOUSE_PRESS, 4, 2, 3, "\x1b[<65;2;3M"},
        {"wheel release", 1002, 1, MOUSE_RELEASE, 3, 2, 2, ""},
        {"mode 9 press", 9, 1, MOUSE_PRESS, 1, 4, 4, "\x1b[<1;4;4M"},
        {"mode 9 release", 9, 1, MOUSE_RELEASE, 1, 4, 4, ""},
        {"mode 9 wheel", 9, 1, MOUSE_PRESS, 3, 4, 4, ""},
        {"1000 motion", 1000, 1, MOUSE_MOTION, 0, 4, 4, ""},
        {"1002 motion with button", 1002, 1, MOUSE_MOTION, 1, 4, 4, "\x1b[<33;4;4M"},
        {"1002 motion without button", 1002, 1, MOUSE_MOTION, -1, 4, 4, ""},
        {"1003 motion with wheel", 1003, 0, MOUSE_MOTION, 4, 4, 4, "\x1b[MD$$"},
        {"button 5", 1003, 1, MOUSE_PRESS, 5, 4, 4, ""},
        {"press of no button", 1000, 1, MOUSE_PRESS, -1, 4, 4, ""},
        {"unknown type", 1000, 1, 7, 0, 4, 4, ""},
        {"mode off", 0, 1, MOUSE_PRESS, 0, 4, 4, ""},
        {"mode 1006 alone", 1006, 1, MOUSE_PRESS, 0, 4, 4, ""},
    };
    for (const encode_case &c : cases) {
        char buf[32];
        int n = mouse_encode(buf, sizeof buf, c.mode, c.sgr, c.type, c.button, c.x, c.y);
        EXPECT_EQ(std::string(buf, size_t(n > 0 ? n : 0)), c.want) << c.name;
    }
    char small[8];
    EXPECT_EQ(mouse_encode(small, 5, 1000, 0, MOUSE_PRESS, 0, 1, 1), 0) << "x10 needs 6 bytes";
    EXPECT_EQ(mouse_encode(small, sizeof small, 1000, 1, MOUSE_PRESS, 0, 10, 5), 0)
        << "an sgr report that does not fit is not sent cut";
    EXPECT_EQ(mouse_encode(nullptr, 32, 1000, 1, MOUSE_PRESS, 0, 1, 1), 0);
}

// Writes `script` to a file of the test's own and returns its path.
std::string script_file(const std::string &script) {
    static int serial = 0;
    const std::string path = testing::TempDir() + "/pty_peer_" + std::to_string(getpid()) + "_" +
                             std::to_string(++serial) + ".sh";
    std::ofstream(path) << script << "\n";
    return path;
}

// A socat server on a free loopback port running `script` under sh behind a raw pty.
struct pty_peer {
    uint16_t port = free_port();
    std::string path;
    peer_process process;
    explicit pty_peer(const std::string &script)
        : path(script_file(script)),
          process({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                   "EXEC:sh " + path + ",pty,raw,echo=0"},
                  60) {}
    ~pty_peer() { unlink(path.c_str()); }
};

bool have_socat() { return have_program("/usr/bin/socat"); }

// Processes batches until `done` holds or `ms` passed.
template <typename F> bool process_while_not(F done, int ms = 5000) {
    auto start = steady::now();
    while (!done()) {
        if (seconds_since(start) * 1000 > ms)
            return false;
        quillex_wait_for_data(10);
        quillex_process_data();
    }
    return true;
}

// The whole screen as text, rows joined by newlines.
std::string screen_text_all() {
    std::string out;
    for (int y = 1; y <= quillex_get_screen_height(); ++y)
        out += screen_row(y, quillex_get_screen_width()) + "\n";
    return out;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class ReportPeerTest : public BridgeTest {
  protected:
    void TearDown() override {
        quillex_mouse_set_enabled(0);
        BridgeTest::TearDown();
    }
    // Connects to the pty peer and processes until `ready` holds.
    template <typename F> void start(pty_peer &peer, F ready) {
        ASSERT_TRUE(peer.process.started());
        ASSERT_TRUE(peer.process.wait_listening(peer.port));
        ASSERT_TRUE(connect_raw(peer.port));
        ASSERT_TRUE(process_while_not(ready)) << screen_text_all();
    }
    // Sends one mouse event and waits for cat -v's echo of `want` on the screen.
    void click_shows(int type, int button, int x, int y, const std::string &want) {
        EXPECT_GT(quillex_mouse_event(type, button, x, y), 0) << want;
        EXPECT_TRUE(process_while_not([&] {
            return screen_text_all().find(want) != std::string::npos;
        })) << "wanted "
            << want << " on\n"
            << screen_text_all();
    }
};

// The remote switches on press-and-release tracking with SGR encoding; cat -v shows what the
// host's clicks and wheel turns sent.
TEST_F(ReportPeerTest, SgrClicksAndWheelReachThePeer) {
    if (!have_socat())
        GTEST_SKIP() << "socat missing";
    quillex_mouse_set_enabled(1);
    pty_peer peer("printf '\\033[?1000h\\033[?1006hready\\r\\n'; exec cat -v");
    start(peer, [] { return quillex_mouse_mode() == 0x10000 + 1000; });
    click_shows(MOUSE_PRESS, 0, 10, 5, "^[[<0;10;5M");
    click_shows(MOUSE_RELEASE, 0, 10, 5, "^[[<0;10;5m");
    click_shows(MOUSE_PRESS, 3, 7, 2, "^[[<64;7;2M");
    click_shows(MOUSE_PRESS, 4, 7, 2, "^[[<65;7;2M");
    EXPECT_EQ(quillex_mouse_event(MOUSE_RELEASE, 3, 7, 2), 0) << "a wheel has no release";
    EXPECT_EQ(quillex_mouse_event(MOUSE_MOTION, 0, 8, 2), 0) << "mode 1000 reports no motion";
}

TEST_F(ReportPeerTest, X10ClicksAndModesOffReachThePeerAsAsked) {
    if (!have_socat())
        GTEST_SKIP() << "socat missing";
    quillex_mouse_set_enabled(1);
    // Press-and-release tracking; then, on the first line the peer reads, tracking off.
    pty_peer peer("printf '\\033[?1000hready\\r\\n'; read line; printf '\\033[?1000loff\\r\\n'; "
                  "exec cat -v");
    start(peer, [] { return quillex_mouse_mode() == 1000; });
    // X10: ESC [ M, then the code + 32 and each position + 32; cat -v shows ESC as ^[.
    EXPECT_EQ(quillex_mouse_event(MOUSE_PRESS, 0, 10, 5), 6);
    EXPECT_EQ(quillex_mouse_event(MOUSE_PRESS, 3, 11, 5), 6);
    EXPECT_EQ(quillex_send_string("\n"), 1);
    ASSERT_TRUE(process_while_not([] { return quillex_mouse_mode() == 0; }));
    // Reporting is off now: nothing is sent, so the peer never echoes it.
    EXPECT_EQ(quillex_mouse_event(MOUSE_PRESS, 1, 3, 3), 0);
    EXPECT_EQ(quillex_send_string("end\n"), 4);
    ASSERT_TRUE(process_while_not([] {
        return screen_text_all().find("end") != std::string::npos;
    })) << screen_text_all();
    const std::string screen = screen_text_all();
    EXPECT_EQ(screen.find("^["), std::string::npos) << "the first reports went to `read`\n"
                                                    << screen;
    EXPECT_NE(screen.find("off"), std::string::npos);
}

TEST_F(ReportPeerTest, X10BytesAsCatShowsThem) {
    if (!have_socat())
        GTEST_SKIP() << "socat missing";
    quillex_mouse_set_enabled(1);
    pty_peer peer("printf '\\033[?1002hready\\r\\n'; exec cat -v");
    start(peer, [] { return quillex_mouse_mode() == 1002; });
    click_shows(MOUSE_PRESS, 0, 10, 5, "^[[M *%");
    click_shows(MOUSE_RELEASE, 0, 10, 5, "^[[M#*%");
    click_shows(MOUSE_PRESS, 3, 10, 5, "^[[M`*%");
    click_shows(MOUSE_PRESS, 4, 10, 5, "^[[Ma*%");
    // Column 300 cannot be carried by one byte: it goes as 255 (cat -v: M-^?), not wrapped.
    click_shows(MOUSE_MOTION, 1, 300, 5, "^[[MAM-^?%");
}

TEST_F(BridgeTest, MouseReportsOnlyWhileTheHostAndTheRemoteAskForThem) {
    auto peer = std::make_unique<playing_peer>("\x1b[?1003h\x1b[?1006h", 1500);
    quillex_mouse_set_enabled(1);
    ASSERT_TRUE(connect_raw(peer->port()));
    ASSERT_TRUE(process_while_not([] { return quillex_mouse_mode() == 0x10000 + 1003; }));
    EXPECT_EQ(quillex_mouse_event(MOUSE_MOTION, -1, 300, 2), 12);
    quillex_mouse_set_enabled(0);
    EXPECT_EQ(quillex_mouse_mode(), 0);
    EXPECT_EQ(quillex_mouse_event(MOUSE_PRESS, 0, 1, 1), 0);
    quillex_mouse_set_enabled(1);
    EXPECT_EQ(quillex_mouse_mode(), 0) << "switching off forgot the remote's modes";
    EXPECT_EQ(quillex_mouse_event(MOUSE_PRESS, 0, 1, 1), 0);
    connection_stats st{};
    quillex_get_connection_stats(&st);
    EXPECT_EQ(st.bytes_sent, 12u) << "mouse reports are counted with the bytes sent";
    quillex_disconnect();
    peer.reset();
    EXPECT_EQ(quillex_mouse_event(MOUSE_PRESS, 0, 1, 1), 0);
    quillex_mouse_set_enabled(0);
    EXPECT_EQ(int32_t(vdk_api.mouse_available), 1) << "set once the host switched reports on";
}

TEST_F(BridgeTest, ModesOfAnEarlierSessionAreForgottenOnConnect) {
    quillex_mouse_set_enabled(1);
    {
        auto peer = std::make_unique<playing_peer>("\x1b[?1000h", 1000);
        ASSERT_TRUE(connect_raw(peer->port()));
        ASSERT_TRUE(process_while_not([] { return quillex_mouse_mode() == 1000; }));
        quillex_disconnect();
    }
    // A mode that reached the bridge after the disconnect (as the engine's hook would pass it)
    // must not outlive the next connect either.
    ASSERT_NE(g_halcy, nullptr);
    ASSERT_NE(g_halcy->mouse_change_cb, nullptr);
    g_halcy->mouse_change_cb(1002, 1, nullptr);
    EXPECT_EQ(quillex_mouse_mode(), 1002);
    auto peer = std::make_unique<playing_peer>("", 1000);
    ASSERT_TRUE(connect_raw(peer->port()));
    EXPECT_EQ(quillex_mouse_mode(), 0);
    EXPECT_EQ(quillex_mouse_event(MOUSE_PRESS, 0, 1, 1), 0);
    quillex_mouse_set_enabled(0);
}

// Key events: a press and a release once each, the 70-key release and the mode switch, checked
// on what the program behind the pty wrote to a file.
TEST_F(ReportPeerTest, KeyEventsReachThePeerOnceEach) {
    if (!have_socat())
        GTEST_SKIP() << "socat missing";
    const std::string capture = testing::TempDir() + "/keys_" + std::to_string(getpid());
    unlink(capture.c_str());
    pty_peer peer("printf '\\033[=1hready\\r\\n'; exec cat > " + capture);
    start(peer, [] { return quillex_get_key_modes() == 1; });
    EXPECT_EQ(quillex_key_event(65, 1), 1);
    EXPECT_EQ(quillex_key_event(65, 1), 0) << "already reported pressed";
    EXPECT_EQ(quillex_key_event(65, 0), 1);
    EXPECT_EQ(quillex_key_event(65, 0), 0) << "already reported released";
    EXPECT_EQ(quillex_key_event(0, 1), 0);
    EXPECT_EQ(quillex_key_event(1024, 1), 0);
    EXPECT_EQ(quillex_key_event(-3, 1), 0);
    std::string want = "\x1b[=65K\x1b[=65k";
    for (int code = 1; code <= 70; ++code)
        EXPECT_EQ(quillex_key_event(code * 14, 1), 1) << code; // 14 .. 980
    quillex_key_release_all();
    quillex_key_release_all(); // nothing left to release
    std::string first = "\x1b[=", second = "\x1b[=";
    for (int code = 1; code <= 70; ++code) {
        std::string &r = code <= 64 ? first : second;
        r += (r.size() > 3 ? ";" : "") + std::to_string(code * 14);
    }
    for (int code = 1; code <= 70; ++code)
        want += "\x1b[=" + std::to_string(code * 14) + "K";
    want += first + "k" + second + "k";
    EXPECT_EQ(quillex_key_event(980, 0), 0) << "released by release_all";
    auto deadline = steady::now() + 5s;
    while (slurp(capture).size() < want.size() && steady::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(slurp(capture), want);
    quillex_disconnect();
    unlink(capture.c_str());
}

// The remote switching key reports off forgets the held keys without sending releases; a key
// pressed after it comes back on is reported again.
TEST_F(BridgeTest, KeyModeChangeForgetsHeldKeys) {
    auto peer = std::make_unique<playing_peer>("\x1b[=1h", 1500);
    ASSERT_TRUE(connect_raw(peer->port()));
    ASSERT_TRUE(process_while_not([] { return quillex_get_key_modes() == 1; }));
    EXPECT_EQ(quillex_key_event(7, 1), 1);
    halcy_state *e = g_halcy;
    ASSERT_NE(e->key_mode_cb, nullptr);
    e->key_mode_cb(0, e->key_mode_cb_data); // as the engine does on CSI = 1 l
    EXPECT_EQ(quillex_key_event(7, 0), 0) << "forgotten: no release";
    EXPECT_EQ(quillex_key_event(7, 1), 1);
    std::this_thread::sleep_for(200ms);
    quillex_disconnect();
    EXPECT_EQ(quillex_get_key_modes(), 0);
    EXPECT_EQ(quillex_key_event(7, 0), 0);
    peer.reset();
}

TEST_F(BridgeTest, ReleaseAllOfEveryCodeSendsEachOnce) {
    auto peer = std::make_unique<playing_peer>("\x1b[=1h", 3000);
    ASSERT_TRUE(connect_raw(peer->port()));
    ASSERT_TRUE(process_while_not([] { return quillex_get_key_modes() == 1; }));
    for (int code = 1; code <= 1023; ++code)
        ASSERT_EQ(quillex_key_event(code, 1), 1);
    connection_stats before{};
    quillex_get_connection_stats(&before);
    quillex_key_release_all();
    connection_stats after{};
    quillex_get_connection_stats(&after);
    std::this_thread::sleep_for(300ms);
    quillex_disconnect();
    const std::string got = peer->received();
    peer.reset();
    // 1023 presses, then 16 release reports (15 of 64 codes and one of 63), every code once.
    const std::string releases = got.substr(got.rfind('K') + 1);
    EXPECT_EQ(after.bytes_sent - before.bytes_sent, releases.size());
    std::vector<int> seen(1024, 0);
    int reports = 0;
    std::istringstream in(releases);
    std::string report;
    while (std::getline(in, report, 'k')) {
        ASSERT_EQ(report.substr(0, 3), "\x1b[=");
        ++reports;
        std::istringstream codes(report.substr(3));
        std::string code;
        int count = 0;
        while (std::getline(codes, code, ';')) {
            ++seen[size_t(std::stoi(code))];
            ++count;
        }
        EXPECT_EQ(count, reports < 16 ? 64 : 63);
    }
    EXPECT_EQ(reports, 16);
    for (int code = 1; code <= 1023; ++code)
        EXPECT_EQ(seen[size_t(code)], 1) << code;
}

} // namespace
