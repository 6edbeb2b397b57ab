// The listener set on loopback with clients made here: PROXY header fixtures (versions 1 and 2,
// good and refused), the one-second budget for a whole header, waits interrupted by signals,
// descriptors above 1023, list entries, Unix sockets and the callbacks.
#include "quillexcore/multisock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netdb.h>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "rt_test_util.h"
#include "socat_peer.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Each entry is the level passed to the log callback and the formatted text. The mutex keeps the
// helpers below from reading while a line is added.
std::mutex g_log_mutex;
std::vector<std::pair<int, std::string>> g_log;

// vsnprintf cuts any message at 1023 characters.
int capture_log(int level, const char *format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.emplace_back(level, text);
    return 0;
}

void clear_log() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.clear();
}

// The level of the first logged line that contains text, or -1.
int logged(const std::string &text) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    // This returns the first match, so a text logged twice reports the earlier line's level.
    for (auto &l : g_log)
        if (l.second.find(text) != std::string::npos)
            return l.first;
    return -1;
}

std::string log_text() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    std::string all;
    for (auto &l : g_log)
        all += std::to_string(l.first) + " " + l.second + "\n";
    return all;
}

uint16_t local_port(int sock) {
    socket_address a{};
    socklen_t len = sizeof a;
    getsockname(sock, &a.addr, &len);
    return inet_addrport(&a);
}

std::string addr_text(const socket_address &a) {
    char text[64] = "";
    inet_addrtop(&a, text, sizeof text);
    return text;
}

// This returns -1 when the connect fails, and closes the socket it made.
int connect_to(int family, uint16_t port) {
    sockaddr_storage ss;
    socklen_t len = rt_test::loopback_address(family, port, &ss);
    int s = socket(family, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        close(s);
        return -1;
    }
    return s;
}

void send_all(int s, const std::string &bytes) {
    // An ASSERT in a void helper returns only from this helper, so a short send fails the test
    // while the caller carries on.
    ASSERT_EQ(send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

// True when the peer has closed the connection (end of file or reset) within two seconds.
bool closed_by_peer(int s) {
    // This is false if nothing becomes readable in two seconds, and also if a byte of data arrives
    // instead of end of file or a reset.
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1)
        return false;
    char c;
    return recv(s, &c, 1, 0) <= 0;
}

// Up to want bytes, waiting at most two seconds for each piece.
std::string recv_some(int s, size_t want) {
    std::string got;
    char buf[256];
    pollfd p{s, POLLIN, 0};
    // Data may arrive in pieces; each poll waits up to two seconds for the next one. The result
    // can exceed want, because whole reads are appended.
    while (got.size() < want && poll(&p, 1, 2000) == 1) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// A set with one IPv4 loopback listener on a port the kernel picks.
struct loopback_set {
    // The set is created before the constructor body runs, so the xpms_add calls there have it.
    // Each added listener gets its own kernel-chosen port.
    xpms_set *set = xpms_create(0, 0, capture_log);
    uint16_t port = 0;
    explicit loopback_set(int count = 1) {
        for (int i = 0; i < count; ++i)
            EXPECT_TRUE(xpms_add(set, AF_INET, SOCK_STREAM, 0, "127.0.0.1", 0, "Test", nullptr,
                                 nullptr, nullptr, nullptr));
        // port stays 0 if no listener was added, which the tests check before connecting.
        if (set->sock_count)
            port = local_port(set->socks[0].sock);
    }
    ~loopback_set() { xpms_destroy(set, nullptr, nullptr); }
    uint16_t port_of(size_t i) const { return local_port(set->socks[i].sock); }
};

std::string v2(const std::string &after_signature) {
    // The length of 12 is needed because the signature holds a NUL byte, which would end a plain C
    // string early.
    return std::string("\r\n\r\n\0\r\nQUIT\n", 12) + after_signature;
}

// Each value keeps only its low 8 bits as a char, so 0xFF and 255 give the same byte.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list)
        s += static_cast<char>(b);
    return s;
}

// ---- PROXY header fixtures ------------------------------------------------------------------

struct header_case {
    const char *name;
    std::string header;
    const char *address; // nullptr: refused
    uint16_t port;
    const char *log; // a line that must have been logged
};

std::vector<header_case> header_cases() {
    const std::string v4_addrs = bytes({192, 0, 2, 1, 198, 51, 100, 2, 0x9C, 0x40, 0, 23});
    // Two 16-byte IPv6 addresses follow, then the ports. The v2 IPv6 case expects 2001:db8::1 and
    // port 65535.
    std::string v6_addrs = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    v6_addrs += bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
    v6_addrs += bytes({0xFF, 0xFF, 0, 23});
    std::string padded = "PROXY TCP4 192.0.2.1 198.51.100.2 40000 23";
    // Spaces fill the line so that it is exactly 107 bytes including "\r\n", and it must still
    // parse. The case of 107 bytes without a LF shows that a longer search fails.
    padded += std::string(107 - 2 - padded.size(), ' ') + "\r\n";
    return {
        {"v1 TCP4", "PROXY TCP4 192.0.2.1 198.51.100.2 40000 23\r\n", "192.0.2.1", 40000,
         "* HAPROXY Source [192.0.2.1]"},
        {"v1 TCP6", "PROXY TCP6 2001:db8::1 2001:db8::2 65535 23\r\n", "2001:db8::1", 65535,
         "* HAPROXY Proto TCP6"},
        {"v1 line of 107 bytes", padded, "192.0.2.1", 40000, "* HAPROXY PROTO v1"},
        {"v1 port 0", "PROXY TCP4 192.0.2.1 198.51.100.2 0 23\r\n", nullptr, 0,
         "* HAPROXY Source port out of range"},
        {"v1 port 65536", "PROXY TCP4 192.0.2.1 198.51.100.2 65536 23\r\n", nullptr, 0,
         "* HAPROXY Source port out of range"},
        {"v1 port of 30 digits",
         "PROXY TCP4 192.0.2.1 198.51.100.2 " + std::string(30, '9') + " 23\r\n", nullptr, 0,
         "* HAPROXY Source port out of range"},
        {"v1 no port", "PROXY TCP4 192.0.2.1 198.51.100.2\r\n", nullptr, 0,
         "* HAPROXY Couldnt find port"},
        {"v1 no address end", "PROXY TCP4 192.0.2.1\r\n", nullptr, 0,
         "* HAPROXY Couldnt find IP address"},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", nullptr, 0, "* HAPROXY Unknown Protocol"},
        {"v1 bad IPv4", "PROXY TCP4 300.0.2.1 198.51.100.2 40000 23\r\n", nullptr, 0,
         "* HAPROXY Unable to parse IPv4 address [300.0.2.1]"},
        {"v1 IPv6 under TCP4", "PROXY TCP4 2001:db8::1 2001:db8::2 40000 23\r\n", nullptr, 0,
         "* HAPROXY Unable to parse IPv4 address [2001:db8::1]"},
        {"107 bytes without LF", "PROXY TCP4 " + std::string(96, '1'), nullptr, 0,
         "* HAPROXY looking for version - failed"},
        {"NUL byte", std::string("PROXY \0TCP4 192.0.2.1 198.51.100.2 1 2\r\n", 40), nullptr, 0,
         "* HAPROXY looking for version - failed [50524f585920]"},
        {"not a header", "GET / HTTP/1.0\r\n", nullptr, 0,
         "Unknown HAProxy Initialisation - is HAProxy used?"},
        {"nothing", "", nullptr, 0, "multisock read_socket() - remote closed the connection"},
        {"no line end", "PROXY TCP4", nullptr, 0, "* HAPROXY looking for version - failed"},
        {"v2 IPv4", v2(bytes({0x21, 0x11, 0, 12}) + v4_addrs), "192.0.2.1", 40000,
         "* HAPROXY Address Length [12]"},
        {"v2 IPv6", v2(bytes({0x21, 0x21, 0, 36}) + v6_addrs), "2001:db8::1", 65535,
         "* HAPROXY PROTO v2"},
        {"v2 IPv4 length 15", v2(bytes({0x21, 0x11, 0, 15}) + v4_addrs + bytes({1, 0, 0})), nullptr,
         0, "IPv4 address length is incorrect"},
        {"v2 IPv4 length 8", v2(bytes({0x21, 0x11, 0, 8}) + v4_addrs.substr(0, 8)), nullptr, 0,
         "IPv4 address length is incorrect"},
        {"v2 IPv6 length 12", v2(bytes({0x21, 0x21, 0, 12}) + v4_addrs), nullptr, 0,
         "IPv6 address length is incorrect."},
        {"v2 length 65535", v2(bytes({0x21, 0x11, 0xFF, 0xFF})), nullptr, 0,
         "IPv4 address length is incorrect"},
        {"v2 Unix family", v2(bytes({0x21, 0x31, 0, 216}) + std::string(216, 'u')), nullptr, 0,
         "* HAPROXY Unknown Family [3]"},
        {"v2 health check", v2(bytes({0x20, 0x00, 0, 0})), nullptr, 0,
         "* HAPROXY health check - we are alive!"},
        {"v2 version 1", v2(bytes({0x11, 0x11, 0, 12}) + v4_addrs), nullptr, 0,
         "* HAPROXY invalid version [1]"},
        {"v2 command 2", v2(bytes({0x22, 0x11, 0, 12}) + v4_addrs), nullptr, 0,
         "* HAPROXY invalid command [2]"},
        {"v2 bad signature", std::string("\r\n\r\n\0\r\nQUAT\n", 12) + bytes({0x21}), nullptr, 0,
         "incomplete v2 setup [0d0a0d0a000d0a51554154"},
        {"v2 cut after signature", v2(""), nullptr, 0,
         "* HAPROXY looking for Verson/Command - failed"},
        {"v2 cut in family", v2(bytes({0x21})), nullptr, 0,
         "* HAPROXY looking for Protocol/Family - failed"},
        {"v2 cut in length", v2(bytes({0x21, 0x11, 0})), nullptr, 0,
         "* HAPROXY looking for address length - failed"},
        {"v2 cut in addresses", v2(bytes({0x21, 0x11, 0, 12}) + v4_addrs.substr(0, 7)), nullptr, 0,
         "* HAPROXY looking for IPv4 address - failed"},
    };
}

TEST(MultisockProxy, HeaderFixtures) {
    loopback_set ls;
    ASSERT_NE(ls.port, 0);
    for (const header_case &c : header_cases()) {
        SCOPED_TRACE(c.name);
        clear_log();
        int client = connect_to(AF_INET, ls.port);
        ASSERT_GE(client, 0);
        // Data follows a good header; a refused one is all the client sends.
        send_all(client, c.header + (c.address ? "hello" : ""));
        // Half-closing the write side lets the reader see end of file instead of waiting out its
        // budget, which is what keeps each case under 1.5 s.
        shutdown(client, SHUT_WR);
        socket_address addr;
        // Filling addr with 0xAA makes any field that accept failed to write stand out in the
        // comparisons.
        memset(&addr, 0xAA, sizeof addr);
        socklen_t len = sizeof addr;
        void *data = &addr;
        auto t0 = steady::now();
        int fd = xpms_accept(ls.set, &addr, &len, 5000, XPMS_ACCEPT_FLAG_HAPROXY, &data);
        EXPECT_LT(steady::now() - t0, 1500ms); // everything was sent: no waiting
        EXPECT_EQ(data, nullptr);              // the socket's callback data
        if (c.address) {
            ASSERT_GE(fd, 0) << log_text();
            EXPECT_EQ(addr_text(addr), c.address);
            EXPECT_EQ(inet_addrport(&addr), c.port);
            // The length must fit the family in the header, not the IPv4 loopback link it came
            // over.
            EXPECT_EQ(len,
                      addr.addr.sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
            EXPECT_EQ(recv_some(fd, 5), "hello"); // nothing after the header was consumed
            // The line about working out the client address is logged at level 7 for every
            // accepted header.
            EXPECT_EQ(logged("Working out client address from HAProxy PROTO"), 7);
            close(fd);
        } else {
            EXPECT_EQ(fd, -1);
            // A refused header also closes the connection on the listener's side.
            EXPECT_TRUE(closed_by_peer(client));
        }
        EXPECT_GE(logged(c.log), 0) << log_text();
        close(client);
    }
}

TEST(MultisockProxy, LogLevels) {
    loopback_set ls;
    struct {
        std::string header;
        const char *line;
        int level;
    } cases[] = {
        {"PROXY TCP4 192.0.2.1 198.51.100.2 0 23\r\n", "Source port out of range", 3},
        {v2(bytes({0x20, 0x00, 0, 0})), "health check - we are alive!", 6},
        {"PROXY TCP4 192.0.2.1 198.51.100.2 40000 23\r\n", "* HAPROXY Source [192.0.2.1]", 6},
        {"x", "multisock read_socket() - remote closed the connection", 4},
    };
    for (auto &c : cases) {
        clear_log();
        int client = connect_to(AF_INET, ls.port);
        send_all(client, c.header);
        shutdown(client, SHUT_WR);
        int fd = xpms_accept(ls.set, nullptr, nullptr, 5000, XPMS_ACCEPT_FLAG_HAPROXY, nullptr);
        if (fd >= 0)
            close(fd);
        EXPECT_EQ(logged(c.line), c.level) << log_text();
        // Every line about the connection starts with its descriptor.
        std::lock_guard<std::mutex> lock(g_log_mutex);
        for (auto &l : g_log)
            EXPECT_TRUE(l.second.size() > 4 && isdigit(l.second[0]) && isdigit(l.second[3]) &&
                        l.second[4] == ' ')
                << l.second;
        close(client);
    }
}

TEST(MultisockProxy, WithoutTheFlagThePeerAddressIsReturned) {
    loopback_set ls;
    int client = connect_to(AF_INET, ls.port);
    send_all(client, "PROXY TCP4 192.0.2.1 198.51.100.2 40000 23\r\n");
    socket_address addr{};
    socklen_t len = sizeof addr;
    // With flag 0 no header is read. The address is the client's own, and the PROXY line stays
    // unread on the socket.
    int fd = xpms_accept(ls.set, &addr, &len, 5000, 0, nullptr);
    ASSERT_GE(fd, 0);
    socket_address mine{};
    socklen_t mine_len = sizeof mine;
    getsockname(client, &mine.addr, &mine_len);
    EXPECT_EQ(len, mine_len);
    EXPECT_TRUE(inet_addrmatch(&addr, &mine));
    EXPECT_EQ(inet_addrport(&addr), inet_addrport(&mine));
    // The header is the caller's to read.
    EXPECT_EQ(recv_some(fd, 6).substr(0, 6), "PROXY ");
    close(fd);
    close(client);
}

// A client that trickles half a header, or sends nothing, holds the accepting thread for the
// header's one-second budget at most; the next listener's client is then served.
TEST(MultisockProxy, HalfHeadersDoNotHoldUpOtherListeners) {
    loopback_set ls(2);
    ASSERT_EQ(ls.set->sock_count, 2u);
    // slow and quiet both wait on listener 0; good is on listener 1 with a complete header.
    int slow = connect_to(AF_INET, ls.port_of(0));
    int quiet = connect_to(AF_INET, ls.port_of(0));
    int good = connect_to(AF_INET, ls.port_of(1));
    ASSERT_TRUE(slow >= 0 && quiet >= 0 && good >= 0);
    send_all(slow, "PROXY TCP4 192.0.2.7 ");
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        // One byte every 200 ms keeps each single read from timing out. Only a budget for the
        // whole header ends this client.
        for (int i = 0; i < 50 && !stop; ++i) { // up to 10 s, one byte every 200 ms
            std::this_thread::sleep_for(200ms);
            send(slow, "1", 1, MSG_NOSIGNAL);
        }
    });
    send_all(good, "PROXY TCP4 192.0.2.9 198.51.100.2 4242 23\r\n");

    auto t0 = steady::now();
    int got = -1, attempts = 0;
    socket_address addr{};
    // Each failed accept is a refused slow or quiet client. At most five calls, within 15 s
    // overall, are allowed to reach the good one.
    while (got < 0 && attempts++ < 5 && steady::now() - t0 < 15s) {
        socklen_t len = sizeof addr;
        got = xpms_accept(ls.set, &addr, &len, 5000, XPMS_ACCEPT_FLAG_HAPROXY, nullptr);
    }
    auto took = steady::now() - t0;
    // Stopping the trickler before join keeps the thread from sending for the rest of its ten
    // seconds. MSG_NOSIGNAL keeps a send to the closed socket from raising SIGPIPE.
    stop = true;
    trickle.join();
    ASSERT_GE(got, 0) << log_text();
    EXPECT_EQ(addr_text(addr), "192.0.2.9");
    // Two one-second budgets (the trickler and the quiet client) and slack for a busy machine;
    // without the budget the trickler alone would hold the thread for ten seconds.
    EXPECT_LT(took, 5s);
    // The quiet client, which sent nothing, ends with this "No data?" line.
    EXPECT_GE(logged("multisock read_socket() - No data?"), 0);
    EXPECT_TRUE(closed_by_peer(slow));
    close(got);
    for (int s : {slow, quiet, good})
        close(s);
}

// ---- Waiting --------------------------------------------------------------------------------

void on_signal(int) {}

TEST(MultisockWait, SignalsDoNotCutTheWaitShort) {
    // sa is zero-filled, so its flags hold no SA_RESTART and its signal mask is empty.
    struct sigaction sa {
    }, old{};
    sa.sa_handler = on_signal; // no SA_RESTART: poll() returns EINTR
    sigaction(SIGUSR1, &sa, &old);
    loopback_set ls;
    pthread_t self = pthread_self();
    // Five signals 100 ms apart all land inside the 1.5 s wait, on the thread that is in
    // xpms_accept.
    std::thread signaller([self] {
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(100ms);
            pthread_kill(self, SIGUSR1);
        }
    });
    auto t0 = steady::now();
    int fd = xpms_accept(ls.set, nullptr, nullptr, 1500, 0, nullptr);
    auto took = steady::now() - t0;
    signaller.join();
    EXPECT_EQ(fd, -1);
    // The wait must not end early, so the lower bound allows only 50 ms of slack below the 1500 ms
    // timeout.
    EXPECT_GE(took, 1450ms);
    EXPECT_LT(took, 5s);

    // A connection that comes after the signals is still accepted within the same wait.
    std::thread late([&] {
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(100ms);
            pthread_kill(self, SIGUSR1);
        }
        // The connection is closed at once, but it stays queued on the listener, so accept still
        // returns a descriptor for it.
        close(connect_to(AF_INET, ls.port));
    });
    fd = xpms_accept(ls.set, nullptr, nullptr, 5000, 0, nullptr);
    late.join();
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        close(fd);
    // This puts back the handler that was in place before the test.
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(MultisockWait, EmptySetAndTimeouts) {
    // A null set, and a set with no listeners, both return -1 at once.
    EXPECT_EQ(xpms_accept(nullptr, nullptr, nullptr, 0, 0, nullptr), -1);
    xpms_set *set = xpms_create(0, 0, nullptr);
    EXPECT_EQ(xpms_accept(set, nullptr, nullptr, 0, 0, nullptr), -1);
    xpms_destroy(set, nullptr, nullptr);
    loopback_set ls;
    auto t0 = steady::now();
    EXPECT_EQ(xpms_accept(ls.set, nullptr, nullptr, 0, 0, nullptr), -1);
    // The 200 ms timeout is checked with 10 ms of slack; the zero timeout before it returns
    // without waiting.
    EXPECT_EQ(xpms_accept(ls.set, nullptr, nullptr, 200, 0, nullptr), -1);
    EXPECT_GE(steady::now() - t0, 190ms);
}

// Descriptors above 1023 (beyond what select() can take) for the listener, the accepted
// connection and the header reader.
TEST(MultisockWait, DescriptorsAbove1023) {
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    if (old.rlim_max < 1300)
        GTEST_SKIP() << "the descriptor limit " << old.rlim_max << " is below 1300";
    rlimit more = old;
    // 1300 leaves room above the 1100 fillers for the listener, the client and the accepted
    // socket.
    more.rlim_cur = 1300;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &more), 0);
    std::vector<int> fillers;
    int base = open("/dev/null", O_RDONLY);
    // open and dup always take the lowest free number. Filling up to 1100 therefore leaves only
    // higher numbers for the sockets made below.
    for (int fd = base; fd >= 0 && fd < 1100; fd = dup(base))
        fillers.push_back(fd);
    {
        loopback_set ls;
        ASSERT_EQ(ls.set->sock_count, 1u);
        EXPECT_GT(ls.set->socks[0].sock, 1023);
        int client = connect_to(AF_INET, ls.port);
        send_all(client, "PROXY TCP4 192.0.2.1 198.51.100.2 40000 23\r\nhi");
        socket_address addr{};
        socklen_t len = sizeof addr;
        int fd = xpms_accept(ls.set, &addr, &len, 5000, XPMS_ACCEPT_FLAG_HAPROXY, nullptr);
        EXPECT_GT(fd, 1023);
        EXPECT_EQ(addr_text(addr), "192.0.2.1");
        EXPECT_EQ(recv_some(fd, 2), "hi");
        close(fd);
        close(client);
    }
    // The fillers are closed and the old limit restored, so later tests get their usual descriptor
    // numbers.
    for (int fd : fillers)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
}

// ---- Building the set ---------------------------------------------------------------------

TEST(MultisockAdd, ListEntries) {
    uint16_t p1 = rt_test::free_port(AF_INET6), p2 = rt_test::free_port(AF_INET);
    uint16_t p3 = rt_test::free_port(AF_INET6);
    xpms_set *set = xpms_create(0, 0, capture_log);
    clear_log();
    // The separators are a comma with a space, a tab, and two newlines. "::1" and "[::1]" have no
    // port, so both take the default p3.
    std::string list =
        "[::1]:" + std::to_string(p1) + ", 127.0.0.1:" + std::to_string(p2) + "\t::1\n\n[::1]";
    ASSERT_TRUE(xpms_add_chararray_list(set, AF_UNSPEC, SOCK_STREAM, 0, list.c_str(), p3, "Telnet",
                                        nullptr, nullptr, nullptr, nullptr));
    // "::1" and "[::1]" both take the default port: the second bind of it fails.
    ASSERT_EQ(set->sock_count, 3u) << log_text();
    EXPECT_EQ(set->socks[0].domain, AF_INET6);
    EXPECT_EQ(local_port(set->socks[0].sock), p1);
    EXPECT_EQ(set->socks[1].domain, AF_INET);
    EXPECT_EQ(local_port(set->socks[1].sock), p2);
    EXPECT_EQ(set->socks[2].domain, AF_INET6);
    EXPECT_EQ(local_port(set->socks[2].sock), p3);
    EXPECT_STREQ(set->socks[2].address, "::1");
    EXPECT_STREQ(set->socks[2].prot, "Telnet");
    // Each listener that opens logs a level-6 line naming the protocol, the address and the port.
    EXPECT_EQ(logged("Telnet listening on socket ::1 port " + std::to_string(p1)), 6);
    EXPECT_EQ(logged("Telnet listening on socket 127.0.0.1 port " + std::to_string(p2)), 6);
    xpms_destroy(set, nullptr, nullptr);

    set = xpms_create(0, 0, capture_log);
    uint16_t p4 = rt_test::free_port(AF_INET);
    EXPECT_TRUE(xpms_add_chararray_list(set, AF_INET, SOCK_STREAM, 0,
                                        ("localhost:" + std::to_string(p4)).c_str(), 23, "T",
                                        nullptr, nullptr, nullptr, nullptr));
    // localhost may resolve to more than one IPv4 address, so only at least one listener is
    // required.
    ASSERT_GE(set->sock_count, 1u);
    EXPECT_EQ(local_port(set->socks[0].sock), p4);
    clear_log();
    EXPECT_FALSE(xpms_add_chararray_list(set, AF_INET, SOCK_STREAM, 0, "127.0.0.1:70000", 23, "T",
                                         nullptr, nullptr, nullptr, nullptr));
    // A port above 65535 refuses the entry, logs at level 3, and makes the call return false.
    EXPECT_EQ(logged("port out of range in 127.0.0.1:70000"), 3);
    // A list of only separators holds no entry and adds nothing. A null list is refused too.
    EXPECT_FALSE(xpms_add_chararray_list(set, AF_INET, SOCK_STREAM, 0, " ,\n", 23, "T", nullptr,
                                         nullptr, nullptr, nullptr));
    EXPECT_FALSE(xpms_add_list(set, AF_INET, SOCK_STREAM, 0, nullptr, 23, "T", nullptr, nullptr,
                               nullptr, nullptr));
    clear_log();
    EXPECT_FALSE(xpms_add(set, 9999, SOCK_STREAM, 0, "127.0.0.1", 23, "T", nullptr, nullptr,
                          nullptr, nullptr)); // no such address family
    // The family's failure comes from getaddrinfo. The log line starts with "!", the protocol and
    // ERROR, gives the getaddrinfo code, and is logged at level 2.
    EXPECT_EQ(
        logged("!T ERROR " + std::to_string(EAI_FAMILY) + " calling getaddrinfo() on 127.0.0.1"), 2)
        << log_text();
    xpms_destroy(set, nullptr, nullptr);
}

std::vector<std::string> g_events;
// This records each callback in order; the data argument is the tag passed to xpms_add or
// xpms_destroy.
void on_created(int sock, void *data) {
    g_events.push_back("created " + std::to_string(sock) + " " + static_cast<const char *>(data));
}
void on_privilege(bool after) {
    g_events.push_back(after ? "privilege after" : "privilege before");
}
void on_closed(int sock, void *data) {
    g_events.push_back("closed " + std::to_string(sock) + " " + static_cast<const char *>(data));
}

TEST(MultisockAdd, CallbacksAndDestroy) {
    char tag[] = "tag", done[] = "done";
    xpms_set *set = xpms_create(0, 0, capture_log);
    g_events.clear();
    // Port 0: no privilege calls around a bind that works.
    ASSERT_TRUE(xpms_add(set, AF_INET, SOCK_STREAM, 0, "127.0.0.1", 0, "Tp", nullptr, on_created,
                         on_privilege, tag));
    int first = set->socks[0].sock;
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0], "created " + std::to_string(first) + " tag");
    // A port below 1024: before and after the bind, whether or not the bind works.
    g_events.clear();
    // Without root the bind to 1001 is expected to fail. The privilege calls still come in pairs,
    // and the first event is not checked.
    xpms_add(set, AF_INET, SOCK_STREAM, 0, "127.0.0.1", 1001, "Tp", nullptr, on_created,
             on_privilege, tag);
    ASSERT_EQ(g_events.size(), 3u);
    EXPECT_EQ(g_events[1], "privilege before");
    EXPECT_EQ(g_events[2], "privilege after");
    // A failed bind on port 0 (an address this machine does not have) also calls it after.
    g_events.clear();
    EXPECT_FALSE(xpms_add(set, AF_INET, SOCK_STREAM, 0, "192.0.2.1", 0, "Tp", nullptr, on_created,
                          on_privilege, tag));
    // The first of the two events is not checked; only the closing privilege call is.
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_EQ(g_events[1], "privilege after");
    // A datagram socket is kept without listening.
    ASSERT_TRUE(xpms_add(set, AF_INET, SOCK_DGRAM, 0, "127.0.0.1", 0, "Udp", nullptr, nullptr,
                         nullptr, nullptr));
    // The newest socket is the last entry of socks.
    xpms_socket *udp = &set->socks[set->sock_count - 1];
    int type = 0;
    socklen_t len = sizeof type;
    getsockopt(udp->sock, SOL_SOCKET, SO_TYPE, &type, &len);
    EXPECT_EQ(type, SOCK_DGRAM);
    int udp_sock = udp->sock;

    g_events.clear();
    clear_log();
    size_t open_count = set->sock_count;
    // on_closed is called once per socket, in the order the sockets were added, with the data
    // passed here.
    xpms_destroy(set, on_closed, done);
    EXPECT_EQ(g_events.size(), open_count);
    EXPECT_EQ(g_events[0], "closed " + std::to_string(first) + " done");
    char want[64];
    // The closing line uses the port given to xpms_add, 0, and not the one the kernel picked.
    snprintf(want, sizeof want, "%04d Udp closing socket 127.0.0.1 port 0", udp_sock);
    EXPECT_EQ(logged(want), 6) << log_text();
    // F_GETFD failing shows that destroy closed the descriptor.
    EXPECT_EQ(fcntl(first, F_GETFD), -1); // closed
    // A null set must be accepted without calling on_closed.
    xpms_destroy(nullptr, on_closed, done);
}

TEST(MultisockAdd, UnixSockets) {
    rt_test::temp_dir dir;
    xpms_set *set = xpms_create(0, 0, capture_log);
    // 108 characters do not fit with the NUL; 107 do.
    std::string base = dir.path() + "/";
    // sun_path holds 108 bytes, so a 108-character path leaves no room for the NUL. That case is
    // refused at level 3.
    std::string long108 = base + std::string(108 - base.size(), 's');
    std::string ok107 = base + std::string(107 - base.size(), 's');
    clear_log();
    EXPECT_FALSE(xpms_add(set, AF_UNIX, SOCK_STREAM, 0, long108.c_str(), 0, "Unix", nullptr,
                          nullptr, nullptr, nullptr));
    EXPECT_EQ(logged("!Unix ERROR " + long108 + " is too long for a portable AF_UNIX socket"), 3);
    EXPECT_TRUE(xpms_add(set, AF_UNIX, SOCK_STREAM, 0, ok107.c_str(), 0, "Unix", nullptr, nullptr,
                         nullptr, nullptr));
    xpms_destroy(set, nullptr, nullptr);

    // A socket file left behind is replaced; any other file at the path is kept, and the add fails.
    set = xpms_create(0, 0, capture_log);
    // The 107-character socket file from the first set is still on disk. This add only succeeds
    // because that file is replaced.
    EXPECT_TRUE(xpms_add(set, AF_UNIX, SOCK_STREAM, 0, ok107.c_str(), 0, "Unix", nullptr, nullptr,
                         nullptr, nullptr));
    std::string plain = dir / "plain";
    rt_test::write_file(plain, "keep me");
    // A regular file at the path is not removed, and the add fails.
    EXPECT_FALSE(xpms_add(set, AF_UNIX, SOCK_STREAM, 0, plain.c_str(), 0, "Unix", nullptr, nullptr,
                          nullptr, nullptr));
    EXPECT_EQ(rt_test::read_file(plain), "keep me");

    // A client on the Unix socket is accepted like any other.
    int client = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // The path is copied with its NUL, which just fits in sun_path.
    memcpy(un.sun_path, ok107.c_str(), ok107.size() + 1);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&un), sizeof un), 0);
    // The set holds only the Unix listener, so this accept can only return its client.
    int fd = xpms_accept(set, nullptr, nullptr, 5000, 0, nullptr);
    EXPECT_GE(fd, 0);
    close(fd);
    close(client);
    xpms_destroy(set, nullptr, nullptr);
}

TEST(MultisockHelpers, BtoxAndReadSocket) {
    char text[256] = "x=";
    // btox appends hex after the text already there. Each byte gives two lowercase digits, for
    // example "\x00\x7f\xff" becomes "007fff".
    EXPECT_STREQ(btox(text, "\x00\x7f\xff", 3), "x=007fff");
    std::string many(300, '\xAB');
    text[0] = 0;
    // btox gets no buffer size. With 300 bytes it stops at 127 pairs, 254 characters plus the NUL,
    // inside the 256-byte buffer.
    btox(text, many.data(), many.size());
    EXPECT_EQ(strlen(text), 254u); // whole pairs, and the NUL, within 256 bytes
    EXPECT_EQ(std::string(text, 4), "abab");

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    clear_log();
    unsigned char b = 0;
    auto t0 = steady::now();
    // With nothing to read, read_socket gives up after about a second and logs "No data?" at level
    // 4, prefixed with the descriptor.
    EXPECT_FALSE(read_socket(sv[0], &b, capture_log));
    EXPECT_GE(steady::now() - t0, 900ms);
    char want[64];
    snprintf(want, sizeof want, "%04d multisock read_socket() - No data?", sv[0]);
    EXPECT_EQ(logged(want), 4);
    send(sv[1], "Z", 1, 0);
    EXPECT_TRUE(read_socket(sv[0], &b, capture_log));
    EXPECT_EQ(b, 'Z');
    // After the peer closes, the read fails. A null log callback is accepted.
    close(sv[1]);
    EXPECT_FALSE(read_socket(sv[0], &b, nullptr));
    close(sv[0]);
}

} // namespace
