// Telnet over TLS and WebSocket (plain and secure) against real peers on loopback: socat's
// OPENSSL-LISTEN, websockify, the real telnetd, and a scripted WebSocket server (ws_peer.py) for
// the frame edge cases. Certificates are made by the test with openssl.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <list>
#include <map>
#include <mutex>

#include "conn_test_util.h"
#include "quillex/tls_link.h"
#include "quillexcore/quillex.h"
#include "tls_test_certs.h"

using namespace conn_test;
using std::string;
using tls_test::Certs;
using tls_test::run;

namespace {

// The scripted peer sits beside this file. Not __FILE__: a compiler cache may have made it relative.
const string k_dir_of_this_file = QX_TEST_SOURCE_DIR;

string read_file(const string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

size_t count_of(const string &text, const string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

bool have_tools() {
    return have_program("/usr/bin/openssl") && have_program("/usr/bin/socat") &&
           have_program("/usr/bin/python3");
}

// Diagnostics of the WebSocket layer, collected.
std::mutex g_log_lock;
string g_ws_log;
void collect_ws_log(const char *line) {
    std::lock_guard<std::mutex> guard(g_log_lock);
    g_ws_log += line;
    g_ws_log += '\n';
}
string ws_log() {
    std::lock_guard<std::mutex> guard(g_log_lock);
    return g_ws_log;
}
string tls_log() {
    static char buf[65536];
    int n = ssh_debug_get_log(buf, sizeof buf);
    return n > 0 ? string(buf, static_cast<size_t>(n)) : string();
}

// A TLS server on loopback (socat OPENSSL-LISTEN) that runs `command` for each client. Once the
// command's output ends, socat sends close_notify and ends the connection `linger_s` seconds
// later at the latest (0: socat's own half second), sooner when the client closes.
class TlsPeer {
  public:
    TlsPeer(const string &cert, uint16_t port, const string &command, int linger_s = 0)
        : port_(port), proc_(socat_args(cert, port, command, linger_s), 60) {
        listening_ = proc_.wait_listening(port_);
    }
    bool listening() const { return listening_; }

  private:
    static std::vector<string> socat_args(const string &cert, uint16_t port, const string &command,
                                          int linger_s) {
        std::vector<string> args = {"/usr/bin/socat"};
        if (linger_s != 0) {
            args.push_back("-t");
            args.push_back(std::to_string(linger_s));
        }
        args.push_back("OPENSSL-LISTEN:" + std::to_string(port) +
                       ",reuseaddr,fork,bind=127.0.0.1,cert=" + Certs::get().pem(cert) +
                       ",verify=0");
        args.push_back("SYSTEM:" + command);
        return args;
    }
    uint16_t port_;
    peer_process proc_;
    bool listening_ = false;
};

class TlsWsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!have_tools())
            return;
        Certs &c = Certs::get();
        // The test CA stands for the system store.
        setenv("SSL_CERT_FILE", c.crt("ca").c_str(), 1);
        setenv("SSL_CERT_DIR", c.dir.c_str(), 1);
        linux_set_files_dir(c.dir.c_str());
    }
    void SetUp() override {
        if (!have_tools())
            GTEST_SKIP() << "openssl, socat or python3 is not installed";
        ASSERT_TRUE(Certs::get().ok) << "openssl could not make the test certificates";
        websocket_log_cb = collect_ws_log;
        {
            std::lock_guard<std::mutex> guard(g_log_lock);
            g_ws_log.clear();
        }
        ssh_debug_clear_log();
    }
    void TearDown() override { conn_close(); }

    static bool wait_ended(int ms) {
        auto start = steady::now();
        while (seconds_since(start) * 1000 < ms) {
            if (conn_state(conn_api.input_thread_running) == 2)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

// ---------------------------------------------------------------------------------------------
// The link's read with a pause, over a plain socket pair: what is at hand comes at once, pieces
// that arrive during the pause come in one read, and a read that may not wait never pauses. The
// pauses are long (1 s) so that a read that paused and one that did not stay far apart even when
// a loaded machine holds the threads off for a while.

TEST(LinkRecv, PauseGathersThePiecesThatArriveMeanwhile) {
    struct Row {
        const char *what;
        std::vector<std::pair<int, string>> sends; // ms after the read starts, bytes
        bool close_peer;                           // the peer then closes
        int wait_ms, pause_us;
        int want; // link_recv's result
        string want_bytes;
        double min_ms, max_ms; // how long the read takes
    };
    const Row rows[] = {
        {"bytes at hand", {{-1, "abc"}}, false, 3000, 1000000, 3, "abc", 0, 800},
        {"pieces during the pause",
         {{100, "x"}, {300, "yz"}},
         false,
         3000,
         1000000,
         3,
         "xyz",
         990,
         2900},
        {"nothing during the pause", {{1500, "late"}}, false, 3000, 100000, 4, "late", 1490, 2900},
        {"no wait, no pause", {}, false, 0, 1000000, 0, "", 0, 800},
        {"no pause asked", {{50, "q"}}, false, 3000, 0, 1, "q", 40, 1500},
        {"peer closed", {}, true, 3000, 1000000, -1, "", 0, 800},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        conn_link link;
        link.sock = pair[0];
        for (const auto &[at, bytes] : r.sends) {
            if (at < 0) {
                ASSERT_EQ(write(pair[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
            }
        }
        if (r.close_peer)
            close(pair[1]);
        // The clock starts when the read is about to begin, not when the peer thread is made:
        // a slow thread start must not let a piece arrive before the read has looked.
        std::promise<steady::time_point> go;
        std::thread peer([&, started = go.get_future()]() mutable {
            const auto start = started.get();
            for (const auto &[at, bytes] : r.sends) {
                if (at >= 0) {
                    std::this_thread::sleep_until(start + std::chrono::milliseconds(at));
                    EXPECT_EQ(write(pair[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
                }
            }
        });
        char buf[64];
        const auto start = steady::now();
        go.set_value(start);
        const int got = link_recv(link, buf, sizeof buf, r.wait_ms, r.pause_us);
        const double ms = seconds_since(start) * 1000;
        peer.join();
        EXPECT_EQ(got, r.want);
        EXPECT_EQ(string(buf, got > 0 ? size_t(got) : 0), r.want_bytes);
        EXPECT_GE(ms, r.min_ms);
        EXPECT_LE(ms, r.max_ms);
        close(pair[0]);
        if (!r.close_peer)
            close(pair[1]);
        link.sock = -1;
    }
}

// ---------------------------------------------------------------------------------------------
// Certificates: pinned at the first connect (verified or not), refused when the key changes.

TEST_F(TlsWsTest, CertificateTable) {
    struct Row {
        const char *what;
        const char *cert;
        const char *port_of; // rows with the same name share a port (and so a pin section)
        bool connects;
        const char *log_has;
        bool pins; // the list holds this certificate's pin for the port afterwards
    };
    const Row rows[] = {
        {"CA-signed, right address", "host", "host", true, "Certificate verified", true},
        {"CA-signed, other name", "other", "other", true, "trusted on first use", true},
        {"self-signed, first", "self", "self", true, "trusted on first use", true},
        {"self-signed, again", "self", "self", true, "matches", true},
        {"expired", "expired", "expired", true, "trusted on first use", true},
        {"self-signed, other key", "self2", "self", false, "refused", false},
    };
    std::map<string, uint16_t> ports;
    const string list = Certs::get().dir + "/quillex.lst";
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        ssh_debug_clear_log();
        // A new port for each server that has none yet; ports stay held, so no later row gets an
        // earlier row's port (and its pin) again.
        if (!ports.count(r.port_of))
            ports[r.port_of] = free_port();
        const uint16_t port = ports[r.port_of];
        TlsPeer peer(r.cert, port, "printf hello-tls; sleep 2");
        ASSERT_TRUE(peer.listening());
        bbs_entry e = make_entry(CONN_TYPE_TELNETS, port);
        e.defer_telnet_negotiation = 1;
        const uint8_t rc = conn_connect(&e);
        const string log = tls_log();
        EXPECT_EQ(rc, r.connects ? 0 : 1) << log;
        EXPECT_NE(log.find(r.log_has), string::npos) << log;
        const string pin = Certs::get().pin(r.cert);
        ASSERT_EQ(pin.size(), 64u);
        // Every connect logs the presented key's pin.
        EXPECT_NE(log.find(pin), string::npos) << log;
        if (r.connects) {
            EXPECT_EQ(recv_all(9, 3000), "hello-tls");
        }
        conn_close();
        const string section = tls_pin_section("127.0.0.1", port);
        const string stored = tls_pin_load(list.c_str(), section);
        if (r.pins) {
            EXPECT_EQ(stored, pin);
        } else {
            // Refused: the first pin stays, and the log names both.
            ASSERT_FALSE(r.connects);
            EXPECT_EQ(stored, Certs::get().pin("self"));
            EXPECT_NE(log.find(stored), string::npos) << log;
        }
    }
    struct stat st {};
    ASSERT_EQ(stat(list.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TlsWsTest, HandshakeFailureLeavesNoSocket) {
    // A plain TCP peer that answers the ClientHello with text.
    const int before = count_open_fds();
    {
        scripted_peer peer([](int fd) {
            read_some(fd, 1, 2000);
            send_text(fd, "this is not TLS\r\n");
            std::this_thread::sleep_for(200ms);
        });
        bbs_entry e = make_entry(CONN_TYPE_TELNETS, peer.port());
        EXPECT_EQ(conn_connect(&e), 1);
        conn_close();
    }
    EXPECT_EQ(count_open_fds(), before);
    EXPECT_NE(tls_log().find("activating TLS session"), string::npos) << tls_log();
    EXPECT_EQ(count_open_fds(), before);
}

TEST_F(TlsWsTest, BytesRightBeforeTheServerEndsTheSessionAllArrive) {
    // The server's last records and its close_notify come in the same reads: the records are
    // handed over first, then the connection ends by itself.
    const string file = Certs::get().dir + "/last.txt";
    string data;
    for (size_t i = 0; data.size() < 300000; ++i)
        data.push_back(i % 53 == 52 ? '\n' : static_cast<char>('A' + i % 26));
    std::ofstream(file, std::ios::binary) << data;
    // The server ends its sending half right after the data and reads on until the client
    // closes: the client's deferred telnet negotiation goes out once the first data has arrived,
    // which on a loaded machine can be after the server's end. A command that simply exits
    // would let that late write fail inside socat, which then drops the whole session and the
    // data it still holds for the client.
    const string serve = Certs::get().dir + "/serve_then_end.py";
    std::ofstream(serve) << "import socket, sys\n"
                            "data = open(sys.argv[1], 'rb').read()\n"
                            "out = socket.socket(fileno=sys.stdout.fileno())\n"
                            "out.sendall(data)\n"
                            "out.shutdown(socket.SHUT_WR)\n"
                            "while sys.stdin.buffer.read1(65536):\n"
                            "    pass\n";
    const uint16_t port = free_port();
    TlsPeer peer("host", port, "/usr/bin/python3 " + serve + " " + file, 30);
    ASSERT_TRUE(peer.listening());
    bbs_entry e = make_entry(CONN_TYPE_TELNETS, port);
    e.defer_telnet_negotiation = 1;
    ASSERT_EQ(conn_connect(&e), 0) << tls_log();
    string got;
    std::vector<char> buf(16384);
    for (auto start = steady::now(); got.size() < data.size() && seconds_since(start) < 10;) {
        int n = conn_recv_upto(buf.data(), buf.size(), 100);
        if (n > 0)
            got.append(buf.data(), static_cast<size_t>(n));
    }
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "the bytes differ";
    EXPECT_TRUE(wait_ended(5000)) << tls_log();
}

// ---------------------------------------------------------------------------------------------
// WebSocket frames against the scripted server.

struct FrameCase {
    const char *scenario;
    bool connects;
    string received;         // what the terminal reads
    std::vector<string> saw; // lines the server wrote about the client's frames
    const char *log_has;     // in the WebSocket log
    bool ends;               // the connection ends by itself
};

class WsFrames : public TlsWsTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(WsFrames, Scenario) {
    const FrameCase &c = GetParam();
    char tmpl[] = "/tmp/qx_ws_peer_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const string dir = tmpl;
    peer_process peer({"/usr/bin/python3", k_dir_of_this_file + "/ws_peer.py", dir + "/port",
                       dir + "/result", c.scenario},
                      30);
    for (int i = 0; i < 500 && access((dir + "/port").c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(10ms);
    const uint16_t port = static_cast<uint16_t>(atoi(read_file(dir + "/port").c_str()));
    ASSERT_NE(port, 0);
    bbs_entry e = make_entry(CONN_TYPE_WEBSOCKET, port);
    e.defer_telnet_negotiation = 1; // nothing but the test's own bytes goes out
    ASSERT_EQ(conn_connect(&e), c.connects ? 0 : 1) << ws_log();
    if (c.connects) {
        if (string(c.scenario) == "echo") {
            EXPECT_EQ(conn_send("abc", 3, 1000), 3);
            // The second piece is sent once the server has the first as a frame of its own (it
            // notes each data frame): a pause alone would let a slow output thread take both in
            // one frame.
            for (int i = 0; i < 500 && read_file(dir + "/result").find("MASKED") == string::npos;
                 ++i)
                std::this_thread::sleep_for(10ms);
            EXPECT_EQ(conn_send("def", 3, 1000), 3);
        }
        EXPECT_EQ(recv_all(c.received.size(), 3000, 65536), c.received);
        if (c.ends) {
            EXPECT_TRUE(wait_ended(3000));
        }
    }
    const string log = ws_log();
    EXPECT_NE(log.find(c.log_has), string::npos) << log;
    conn_close();
    // The server writes what it saw before it ends (once the connection is gone).
    for (int i = 0; i < 500 && !peer.exited(); ++i)
        std::this_thread::sleep_for(10ms);
    peer.stop();
    const string result = read_file(dir + "/result");
    for (const string &line : c.saw)
        EXPECT_NE(result.find(line + "\n"), string::npos) << result;
    // The request and its key: 16 random bytes in Base64.
    EXPECT_NE(result.find("REQUEST GET / HTTP/1.1\n"), string::npos) << result;
    const size_t k = result.find("KEY ");
    ASSERT_NE(k, string::npos);
    EXPECT_EQ(result.substr(k + 4, result.find('\n', k) - k - 4).size(), 24u);
    system(("rm -rf " + dir).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Table, WsFrames,
    ::testing::Values(
        FrameCase{"split", true, "hello", {}, "WebSocket established (ws)", false},
        FrameCase{"text_and_fragments",
                  true,
                  "text|frag1frag2|" + string(200, 'x') + string(7, 'y'),
                  {},
                  "established",
                  false},
        FrameCase{"ping", true, "after-ping", {"MASKED 1", "PONG abc"}, "established", false},
        FrameCase{"close", true, "bye", {"CLOSE 03e8"}, "Server sent CLOSE", true},
        FrameCase{"max_frame", true, string(1048576, 'm') + "tail", {}, "established", false},
        FrameCase{"oversize", true, "before|", {}, "Frame too large (1048577 bytes)", true},
        FrameCase{"long_control", true, "before|", {}, "Bad control frame 0x9 (126 bytes)", true},
        FrameCase{"fragmented_control", true, "before|", {}, "fragmented", true},
        FrameCase{"bad_opcode", true, "before|", {}, "Unknown opcode 0x3", true},
        FrameCase{"echo",
                  true,
                  "abcdef",
                  {"MASKED 1", "DATA 616263646566", "MASKS 2"},
                  "established",
                  false},
        FrameCase{"refused", false, "", {}, "Upgrade refused: HTTP/1.1 200 OK", false},
        FrameCase{"bad_accept",
                  false,
                  "",
                  {},
                  "Bad Sec-WebSocket-Accept (got dGhlIHNhbXBsZSBub25jZQ==",
                  false},
        FrameCase{"no_accept", false, "", {}, "No Sec-WebSocket-Accept in response", false},
        FrameCase{"many_headers", false, "", {}, "too many header lines", false}),
    [](const ::testing::TestParamInfo<FrameCase> &info) { return string(info.param.scenario); });

// ---------------------------------------------------------------------------------------------
// The request path the host sets (websocket_path), through the host exports against the scripted
// server, which serves one path and notes every request line and header it receives. A path that
// could end the request line early (a space) or the line itself (CR, LF), or that is no path, is
// refused before anything is sent: the server sees nothing of it, and the status text says why;
// a good path connects to the same server afterwards. The array is read within its 256 bytes,
// also when the host fills all of them without a NUL.

struct PathCase {
    const char *name;
    string path;         // the bytes written into websocket_path; 256 of them leave no NUL
    const char *refusal; // in the status text; nullptr: the path is the one requested
};

std::ostream &operator<<(std::ostream &os, const PathCase &c) { return os << c.name; }

class WsPath : public TlsWsTest, public ::testing::WithParamInterface<PathCase> {
  protected:
    static void set_path(const string &path) {
        memset(websocket_path, 0, sizeof websocket_path);
        memcpy(websocket_path, path.data(), std::min(path.size(), sizeof websocket_path));
    }
    void TearDown() override {
        quillex_disconnect();
        quillex_destroy();
        set_path("/");
        TlsWsTest::TearDown();
    }
};

TEST_P(WsPath, RefusedBeforeConnectingOrRequestedAsItIs) {
    const PathCase &c = GetParam();
    ASSERT_LE(c.path.size(), sizeof websocket_path);
    const string served = c.refusal != nullptr ? "/ok" : c.path.empty() ? "/" : c.path;
    char tmpl[] = "/tmp/qx_ws_path_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const string dir = tmpl;
    peer_process peer({"/usr/bin/python3", k_dir_of_this_file + "/ws_peer.py", dir + "/port",
                       dir + "/result", "path=" + served},
                      30);
    for (int i = 0; i < 500 && access((dir + "/port").c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(10ms);
    const int port = atoi(read_file(dir + "/port").c_str());
    ASSERT_NE(port, 0);
    ASSERT_EQ(quillex_init(), 1);
    set_path(c.path);
    char status[256] = "";
    if (c.refusal != nullptr) {
        EXPECT_EQ(quillex_connect("127.0.0.1", port, QUILLEX_PROTO_WEBSOCKET, "", ""), 0);
        quillex_get_status_info(status, sizeof status);
        EXPECT_EQ(string(status), string("Disconnected: WebSocket path refused: ") + c.refusal +
                                      "; a path begins with '/' and holds no spaces or control "
                                      "characters");
        EXPECT_NE(tls_log().find("Path refused: " + string(c.refusal)), string::npos) << tls_log();
        set_path("/ok");
    }
    EXPECT_EQ(quillex_connect("127.0.0.1", port, QUILLEX_PROTO_WEBSOCKET, "", ""), 1) << tls_log();
    quillex_disconnect();
    for (int i = 0; i < 500 && !peer.exited(); ++i)
        std::this_thread::sleep_for(10ms);
    peer.stop();
    const string result = read_file(dir + "/result");
    // One request reached the server, the good one, with nothing of the refused path in it.
    EXPECT_EQ(count_of(result, "REQUEST "), 1u) << result;
    EXPECT_NE(result.find("REQUEST GET " + served + " HTTP/1.1\n"), string::npos) << result;
    EXPECT_EQ(result.find("X-Injected"), string::npos) << result;
    EXPECT_NE(result.find("HEADER Upgrade: websocket\n"), string::npos) << result;
    system(("rm -rf " + dir).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Table, WsPath,
    ::testing::Values(PathCase{"CrLfHeader", "/a\r\nX-Injected: yes",
                               "it holds the control character 0x0D (byte 3)"},
                      PathCase{"LfHeader", "/a\nX-Injected: yes",
                               "it holds the control character 0x0A (byte 3)"},
                      PathCase{"Space", "/a X-Injected:yes", "it holds a space (byte 3)"},
                      PathCase{"Tab", "/a\tb", "it holds the control character 0x09 (byte 3)"},
                      PathCase{"Delete", "/a\x7f", "it holds the control character 0x7F (byte 3)"},
                      PathCase{"NoLeadingSlash", "ws/term", "it does not begin with '/'"},
                      PathCase{"UnterminatedWithASpaceAtItsEnd", "/" + string(254, 'p') + " ",
                               "it holds a space (byte 256)"},
                      PathCase{"Empty", "", nullptr},
                      PathCase{"WithQuery", "/ws/term?x=1&y=%20", nullptr},
                      PathCase{"UnterminatedFull", "/" + string(255, 'p'), nullptr}),
    [](const ::testing::TestParamInfo<PathCase> &info) { return string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Each transport through real peers: telnetd's view of the terminal, and a burst followed by
// silence reaching the reader at once.

enum class Transport { tls, ws, wss };

class Transports : public TlsWsTest, public ::testing::WithParamInterface<Transport> {
  protected:
    // Starts `backend` (a socat address serving each client) behind the transport under test;
    // the port to connect to. tls_block: the most the TLS front puts in one record (0: socat's
    // default).
    // Tests skip only when the front's program is missing: one that is installed but slow to
    // start on a loaded machine is waited for (a skip there would hide the transport's cases).
    void SetUp() override {
        TlsWsTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (GetParam() != Transport::tls && !have_program("/usr/bin/websockify"))
            GTEST_SKIP() << "websockify (package websockify) is not installed";
    }
    uint16_t start(const string &backend, size_t tls_block = 0) {
        const uint16_t inner = free_port();
        const Transport t = GetParam();
        procs_.emplace_back(std::vector<string>{
            "/usr/bin/socat",
            "TCP-LISTEN:" + std::to_string(inner) + ",reuseaddr,fork,bind=127.0.0.1", backend});
        if (!procs_.back().wait_listening(inner, 30000))
            return 0;
        // Picked only now that the inner peer listens: two ports picked one after the other can
        // be the same one, and the front's listen would then fail while the check below saw the
        // inner peer (a TLS client talking to the plain peer).
        const uint16_t port = free_port();
        if (t == Transport::tls) {
            std::vector<string> args = {"/usr/bin/socat"};
            if (tls_block != 0) {
                args.push_back("-b");
                args.push_back(std::to_string(tls_block));
            }
            args.push_back("OPENSSL-LISTEN:" + std::to_string(port) +
                           ",reuseaddr,fork,bind=127.0.0.1,cert=" + Certs::get().pem("host") +
                           ",verify=0");
            args.push_back("TCP:127.0.0.1:" + std::to_string(inner));
            procs_.emplace_back(args);
        } else {
            std::vector<string> args = {"/usr/bin/websockify"};
            if (t == Transport::wss) {
                args.push_back("--cert=" + Certs::get().crt("host"));
                args.push_back("--key=" + Certs::get().key("host"));
                args.push_back("--ssl-only");
            }
            args.push_back("127.0.0.1:" + std::to_string(port));
            args.push_back("127.0.0.1:" + std::to_string(inner));
            procs_.emplace_back(args);
        }
        return procs_.back().wait_listening(port, 60000) ? port : 0;
    }
    int type() const {
        switch (GetParam()) {
        case Transport::tls: return CONN_TYPE_TELNETS;
        case Transport::ws: return CONN_TYPE_WEBSOCKET;
        default: return CONN_TYPE_WEBSOCKETS;
        }
    }
    std::list<peer_process> procs_;
};

string read_until(const string &needle, int ms) {
    auto start = steady::now();
    string out;
    char buf[4096];
    while (seconds_since(start) * 1000 < ms && out.find(needle) == string::npos) {
        int n = conn_recv_upto(buf, sizeof buf, 50);
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

TEST_P(Transports, RealTelnetdSeesSizeAndTerminalType) {
    if (!have_program("/usr/sbin/telnetd"))
        GTEST_SKIP() << "telnetd (package inetutils-telnetd) is not installed";
    // telnetd starts the session without waiting for the window size: the script waits (at most
    // 10 s) until the size has come, rather than for a fixed second that a slow client overruns.
    const string script = Certs::get().dir + "/session.sh";
    std::ofstream(script) << "#!/bin/sh\ni=0\n"
                             "while [ \"$(stty size)\" = \"0 0\" ] && [ $i -lt 100 ]; do\n"
                             "    sleep 0.1; i=$((i + 1))\n"
                             "done\n"
                             "echo \"SIZE=$(stty size) TERM=$TERM\"; sleep 1\n";
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    const uint16_t port = start("EXEC:/usr/sbin/telnetd -h -E " + script + ",nofork");
    ASSERT_NE(port, 0) << "the peers did not listen";
    g_term_width.store(100);
    g_term_height.store(30);
    bbs_entry e = make_entry(type(), port);
    snprintf(e.term_override, sizeof e.term_override, "vt100");
    ASSERT_EQ(conn_connect(&e), 0) << ws_log() << tls_log();
    const string text = read_until("TERM=vt100", 20000);
    EXPECT_NE(text.find("SIZE=30 100 TERM=vt100"), string::npos) << text;
}

TEST_P(Transports, BurstThenSilenceArrivesAtOnce) {
    // A burst of text (no telnet command bytes), then nothing for a while: 100 KB, and one that
    // an input thread hands over in a single piece. Each read waits long, so the bytes must wake
    // it, whether they were held inside the session or handed over by an input thread that then
    // waits for the peer; the peer sends at once, so the first byte too comes soon after the
    // connect.
    for (size_t size : {size_t{100000}, size_t{3000}}) {
        SCOPED_TRACE(testing::Message() << "burst of " << size);
        const string file = Certs::get().dir + "/burst" + std::to_string(size) + ".txt";
        {
            string burst;
            for (size_t i = 0; burst.size() < size; ++i)
                burst.push_back(static_cast<char>('A' + i % 26));
            std::ofstream(file) << burst;
        }
        const uint16_t port = start("SYSTEM:cat " + file + "; sleep 90");
        ASSERT_NE(port, 0) << "the peers did not listen";
        bbs_entry e = make_entry(type(), port);
        e.defer_telnet_negotiation = 1;
        ASSERT_EQ(conn_connect(&e), 0) << ws_log() << tls_log();
        char buf[65536];
        size_t got = 0;
        steady::time_point first{};
        auto start_wait = steady::now();
        while (got < size && seconds_since(start_wait) < 80) {
            int n = conn_recv_upto(buf, sizeof buf, 30000);
            if (n > 0) {
                if (got == 0)
                    first = steady::now();
                got += static_cast<size_t>(n);
            }
        }
        conn_close();
        ASSERT_EQ(got, size);
        const double first_ms = std::chrono::duration<double>(first - start_wait).count() * 1000;
        const double ms = seconds_since(first) * 1000;
        printf("burst of %zu bytes: first byte %.1f ms after the connect, last byte %.1f ms "
               "after the first\n",
               size, first_ms, ms);
        // Bytes that wake no one wait for the next bytes or the read's end: 30 s here, ten times
        // what is allowed; the peer's start on two loaded cores took over a second.
        EXPECT_LT(first_ms, 3000.0);
        EXPECT_LT(ms, 3000.0);
    }
}

TEST_P(Transports, LongStreamArrivesWholeWhateverTheRecordAndReadSizes) {
    // 3 MiB of lines of letters in records of at most 1000 bytes (over TLS; websockify frames what
    // it reads), taken by reads of very different sizes: the reads that gather several records
    // and the large receive ring must give the bytes exactly once and in order.
    const string file = Certs::get().dir + "/stream.txt";
    string data;
    {
        uint32_t x = 2463534242u;
        while (data.size() < (size_t(3) << 20)) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            data.push_back(x % 61 == 0 ? '\n' : static_cast<char>('a' + x % 26));
        }
        std::ofstream(file, std::ios::binary) << data;
    }
    const uint16_t port = start("SYSTEM:cat " + file + "; sleep 10", 1000);
    ASSERT_NE(port, 0) << "the peers did not listen";
    bbs_entry e = make_entry(type(), port);
    e.defer_telnet_negotiation = 1;
    ASSERT_EQ(conn_connect(&e), 0) << ws_log() << tls_log();
    const size_t sizes[] = {1, 3, 700, 8192, 65536, 2, 16384};
    std::vector<char> buf(65536);
    string got;
    auto start_wait = steady::now();
    for (size_t i = 0; got.size() < data.size() && seconds_since(start_wait) < 30; ++i) {
        int n = conn_recv_upto(buf.data(), sizes[i % std::size(sizes)], 100);
        if (n > 0)
            got.append(buf.data(), static_cast<size_t>(n));
    }
    ASSERT_EQ(got.size(), data.size());
    size_t first_difference = 0;
    while (first_difference < got.size() && got[first_difference] == data[first_difference])
        ++first_difference;
    EXPECT_EQ(first_difference, data.size()) << "the streams differ from this byte on";
}

INSTANTIATE_TEST_SUITE_P(Each, Transports,
                         ::testing::Values(Transport::tls, Transport::ws, Transport::wss),
                         [](const ::testing::TestParamInfo<Transport> &info) {
                             return info.param == Transport::tls  ? string("tls")
                                    : info.param == Transport::ws ? string("ws")
                                                                  : string("wss");
                         });

// ---------------------------------------------------------------------------------------------
// The pin across certificate changes on one server (one port, so one pin): the first key is
// pinned although its certificate verified; a self-signed certificate, a CA-signed one for
// another name and an expired one, each with another key, are refused; a second CA-signed
// certificate with another key is taken and replaces the pin. Over telnet over TLS (socat) and
// secure WebSocket (websockify in front of socat), each restarted on the same port per row.

class PinChanges : public TlsWsTest, public ::testing::WithParamInterface<Transport> {
  protected:
    void SetUp() override {
        TlsWsTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (GetParam() == Transport::wss && !have_program("/usr/bin/websockify"))
            GTEST_SKIP() << "websockify (package websockify) is not installed";
    }
    // The server with `cert` on `port`: socat speaking TLS itself, or websockify with the
    // certificate in front of the plain socat on `inner`.
    std::unique_ptr<peer_process> serve(const string &cert, uint16_t port, uint16_t inner) {
        std::vector<string> args;
        if (GetParam() == Transport::tls)
            args = {"/usr/bin/socat",
                    "OPENSSL-LISTEN:" + std::to_string(port) +
                        ",reuseaddr,fork,bind=127.0.0.1,verify=0,cert=" + Certs::get().pem(cert),
                    "SYSTEM:printf hello-pin; sleep 2"};
        else // its report of each stop (a trace of the signal) goes to a file, not the output
            args = {"/bin/sh", "-c",
                    "exec /usr/bin/websockify --ssl-only --cert=" + Certs::get().crt(cert) +
                        " --key=" + Certs::get().key(cert) + " 127.0.0.1:" + std::to_string(port) +
                        " 127.0.0.1:" + std::to_string(inner) + " >>" + Certs::get().dir +
                        "/websockify.log 2>&1"};
        // The last row's server may take a moment to end (websockify's handlers too), and while
        // it listens a connect would reach the old certificate, or be reset when it ends.
        for (auto start = steady::now(); port_listening(port);) {
            if (seconds_since(start) > 30)
                return nullptr;
            std::this_thread::sleep_for(10ms);
        }
        auto p = std::make_unique<peer_process>(args, 60);
        if (!p->wait_listening(port, 60000))
            return nullptr;
        return p;
    }
    int type() const {
        return GetParam() == Transport::tls ? CONN_TYPE_TELNETS : CONN_TYPE_WEBSOCKETS;
    }
};

TEST_P(PinChanges, AChangedKeyIsTakenOnlyWithACertificateThatVerifies) {
    struct Row {
        const char *cert;
        bool connects;
        const char *log_has;
        const char *pinned; // the certificate whose key is pinned afterwards
    };
    const Row rows[] = {
        {"host", true, "key pin stored in", "host"},
        {"self", false, "; refused", "host"},
        {"other", false, "; refused", "host"},
        {"expired", false, "; refused", "host"},
        {"host2", true, "the certificate verified, so the pin is replaced", "host2"},
    };
    const string list = Certs::get().dir + "/quillex.lst";
    const uint16_t inner = free_port();
    std::unique_ptr<peer_process> backend;
    if (GetParam() == Transport::wss) {
        backend = std::make_unique<peer_process>(
            std::vector<string>{"/usr/bin/socat",
                                "TCP-LISTEN:" + std::to_string(inner) +
                                    ",reuseaddr,fork,bind=127.0.0.1",
                                "SYSTEM:printf hello-pin; sleep 2"},
            120);
        ASSERT_TRUE(backend->wait_listening(inner));
    }
    uint16_t port;
    do
        port = free_port();
    while (port == inner);
    const string section = tls_pin_section("127.0.0.1", port);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.cert);
        auto front = serve(r.cert, port, inner);
        ASSERT_NE(front, nullptr) << "the server did not listen, or the last one did not end";
        ssh_debug_clear_log();
        {
            std::lock_guard<std::mutex> guard(g_log_lock);
            g_ws_log.clear();
        }
        conn_status_note(nullptr);
        bbs_entry e = make_entry(type(), port);
        e.defer_telnet_negotiation = 1;
        const uint8_t failed = conn_connect(&e);
        const string log = tls_log() + ws_log();
        EXPECT_EQ(failed, r.connects ? 0 : 1) << log;
        EXPECT_NE(log.find(r.log_has), string::npos) << log;
        char note[256];
        conn_status_note_get(note, sizeof note);
        if (r.connects) {
            EXPECT_EQ(recv_all(9, 5000), "hello-pin");
            EXPECT_STREQ(note, "");
        } else {
            // Nothing of the server's reaches the reader, and the status text says why.
            EXPECT_EQ(conn_data_waiting(), 0u);
            EXPECT_NE(string(note).find("server certificate key changed and not verified"),
                      string::npos)
                << note;
            EXPECT_EQ(log.find("WebSocket established"), string::npos) << log;
        }
        conn_close();
        front->stop();
        EXPECT_EQ(tls_pin_load(list.c_str(), section), Certs::get().pin(r.pinned));
    }
}

INSTANTIATE_TEST_SUITE_P(Each, PinChanges, ::testing::Values(Transport::tls, Transport::wss),
                         [](const ::testing::TestParamInfo<Transport> &info) {
                             return info.param == Transport::tls ? string("tls") : string("wss");
                         });

// A list of pins that is there but cannot be read (a folder in its place: the read fails; a link
// that points at itself, or at a file that does not exist: the open fails) is no first connect:
// nothing is pinned, and only a certificate that verifies is taken. A refusal's status text,
// and an accepted connect's note, say that the list could not be read, why and where; the list
// stays as it was (a link to nothing still points at nothing).
TEST_F(TlsWsTest, AListThatCannotBeReadTakesOnlyACertificateThatVerifies) {
    char tmpl[] = "/tmp/qx_tls_files_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const string files = tmpl, list = files + "/quillex.lst", gone = files + "/gone.lst";
    struct files_folder { // the files folder of this test, until it ends
        explicit files_folder(const string &dir) { linux_set_files_dir(dir.c_str()); }
        ~files_folder() { linux_set_files_dir(Certs::get().dir.c_str()); }
    } in_files(files);
    enum place { folder, self_link, dangling_link };
    struct Row {
        const char *what;
        place in_place;
        const char *cert;
        bool connects;
        const char *why;
    };
    const char *const no_target = "a symbolic link to a file or folder that does not exist";
    const Row rows[] = {
        {"folder, self-signed", folder, "self", false, "Is a directory"},
        {"folder, CA-signed", folder, "host", true, "Is a directory"},
        {"link to itself, self-signed", self_link, "self", false,
         "Too many levels of symbolic links"},
        {"link to itself, CA-signed", self_link, "host", true, "Too many levels of symbolic links"},
        {"link to nothing, self-signed", dangling_link, "self", false, no_target},
        {"link to nothing, CA-signed", dangling_link, "host", true, no_target},
        // Another self-signed key next: a first connect would have pinned nothing to hold it to.
        {"link to nothing, another self-signed", dangling_link, "self2", false, no_target},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::filesystem::remove_all(list);
        switch (r.in_place) {
        case folder: ASSERT_EQ(mkdir(list.c_str(), 0700), 0); break;
        case self_link: ASSERT_EQ(symlink(list.c_str(), list.c_str()), 0); break;
        case dangling_link: ASSERT_EQ(symlink(gone.c_str(), list.c_str()), 0); break;
        }
        const uint16_t port = free_port();
        TlsPeer peer(r.cert, port, "printf hello-tls; sleep 2");
        ASSERT_TRUE(peer.listening());
        ssh_debug_clear_log();
        conn_status_note(nullptr);
        bbs_entry e = make_entry(CONN_TYPE_TELNETS, port);
        e.defer_telnet_negotiation = 1;
        const uint8_t failed = conn_connect(&e);
        const string log = tls_log();
        EXPECT_EQ(failed, r.connects ? 0 : 1) << log;
        char note[256];
        conn_status_note_get(note, sizeof note);
        const string reason =
            string("the list of known server keys could not be read (") + r.why + "): " + list;
        if (r.connects) {
            EXPECT_EQ(recv_all(9, 5000), "hello-tls");
            EXPECT_EQ(string(note), "the server's identity could not be remembered: " + reason);
        } else {
            EXPECT_EQ(conn_data_waiting(), 0u);
            EXPECT_EQ(string(note), reason);
        }
        EXPECT_NE(log.find(list + " could not be read (" + r.why + ")"), string::npos) << log;
        EXPECT_EQ(log.find("key pin stored"), string::npos) << log;
        conn_close();
        struct stat st {};
        ASSERT_EQ(lstat(list.c_str(), &st), 0);
        EXPECT_EQ(r.in_place == folder ? S_ISDIR(st.st_mode) : S_ISLNK(st.st_mode), true);
        EXPECT_NE(access(gone.c_str(), F_OK), 0) << "a pin list was made through the link";
    }
    std::filesystem::remove_all(files);
}

// A pin that cannot be stored (here the files directory lies under a plain file, so neither the
// list nor the folder can be made, even for root) does not stop the connection, but the log and,
// through the host exports, the status text say that the server's identity was not remembered;
// the note ends with the session.
TEST_F(TlsWsTest, APinThatCannotBeStoredIsSaidInTheLogAndTheStatusText) {
    const string blocker = Certs::get().dir + "/a-plain-file";
    std::ofstream(blocker) << "not a folder";
    const uint16_t port = free_port();
    TlsPeer peer("host", port, "printf hello-unpinned; sleep 3");
    ASSERT_TRUE(peer.listening());
    quillex_destroy();
    quillex_set_files_dir((blocker + "/files").c_str());
    ASSERT_EQ(quillex_init(), 1);
    ASSERT_EQ(quillex_connect("127.0.0.1", port, QUILLEX_PROTO_TELNETS, "", ""), 1) << tls_log();
    char status[256];
    quillex_get_status_info(status, sizeof status);
    const string log = tls_log();
    quillex_disconnect();
    char after[256];
    quillex_get_status_info(after, sizeof after);
    quillex_destroy();
    linux_set_files_dir(Certs::get().dir.c_str());
    EXPECT_NE(string(status).find("Connected to 127.0.0.1:" + std::to_string(port)), string::npos)
        << status;
    EXPECT_NE(string(status).find("; the server's identity could not be remembered"), string::npos)
        << status;
    EXPECT_NE(log.find("could not be stored in " + blocker + "/files/quillex.lst"), string::npos)
        << log;
    // The log says what happened to the pin, and only that.
    EXPECT_EQ(log.find("key pin stored"), string::npos) << log;
    EXPECT_STREQ(after, "Disconnected");
}

} // namespace
