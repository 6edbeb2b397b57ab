// The listener set with real peers on loopback: HAProxy in front of it sending PROXY headers
// (version 1 and 2, with version 2 health checks), and socat clients on IPv6 and IPv4.
#include "quillexcore/multisock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "rt_test_util.h"
#include "socat_peer.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// This guards g_log, which capture_log fills from inside xpms calls and which the test reads while
// counting.
std::mutex g_log_mutex;
std::vector<std::string> g_log;

// This is the log callback given to xpms_create. It ignores the level, and vsnprintf cuts any
// message at 1023 characters.
int capture_log(int, const char *format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.emplace_back(text);
    return 0;
}

// This counts the logged lines that contain text anywhere, adding one for each match.
int count_logged(const std::string &text) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    int n = 0;
    for (auto &l : g_log)
        n += l.find(text) != std::string::npos;
    return n;
}

std::string addr_text(const socket_address &a) {
    char text[64] = "";
    // text starts empty, so nothing is left over if inet_addrtop writes nothing.
    inet_addrtop(&a, text, sizeof text);
    return text;
}

uint16_t local_port(int sock) {
    socket_address a{};
    socklen_t len = sizeof a;
    // The local address of a socket gives the kernel-chosen port of a listener bound to port 0, or
    // the local port of an accepted or client socket.
    getsockname(sock, &a.addr, &len);
    return inet_addrport(&a);
}

// This reads until at least want bytes arrive, the peer closes or errs, or three seconds pass with
// nothing to read. Whole reads are appended, so the result can be longer than want.
std::string recv_some(int s, size_t want) {
    std::string got;
    char buf[256];
    pollfd p{s, POLLIN, 0};
    while (got.size() < want && poll(&p, 1, 3000) == 1) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// haproxy in the foreground with a generated configuration, bounded by `timeout`, stopped by pid.
class haproxy_peer {
  public:
    haproxy_peer(const std::string &config, const rt_test::temp_dir &dir) {
        std::string path = dir / "haproxy.cfg";
        rt_test::write_file(path, config);
        // The child runs haproxy under "timeout 60", so a run that is never stopped still ends.
        // The "-db" flag keeps haproxy in the foreground, so pid_ stays the process to signal.
        pid_ = fork();
        if (pid_ == 0) {
            execlp("timeout", "timeout", "60", "haproxy", "-f", path.c_str(), "-db",
                   static_cast<char *>(nullptr));
            // If exec fails, the child leaves at once, without returning into the test program's
            // code.
            _exit(127);
        }
    }
    ~haproxy_peer() {
        // pid_ stays -1 when fork failed, and then there is nothing to stop or reap.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Copies are deleted so that only one destructor signals and waits for the process.
    haproxy_peer(const haproxy_peer &) = delete;
    haproxy_peer &operator=(const haproxy_peer &) = delete;

  private:
    pid_t pid_ = -1;
};

// Connects to haproxy's front end, retrying while it starts.
int connect_front(int family, uint16_t port) {
    // 500 tries at 10 ms apart give haproxy about five seconds to open its front end; -1 means it
    // never did.
    for (int attempt = 0; attempt < 500; ++attempt) {
        sockaddr_storage ss;
        socklen_t len = rt_test::loopback_address(family, port, &ss);
        int s = socket(family, SOCK_STREAM, 0);
        if (connect(s, reinterpret_cast<sockaddr *>(&ss), len) == 0)
            return s;
        close(s);
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

// server_option goes verbatim into haproxy's server line. v2 picks which log lines the end of the
// test checks.
struct proxy_case {
    const char *name;
    const char *server_option;
    int client_family;
    bool v2;
};

class MultisockHaproxy : public ::testing::TestWithParam<proxy_case> {};

// A client connects through haproxy; the connection that xpms_accept returns carries the client's
// own address and port (its getsockname), and the client's bytes follow the header untouched.
TEST_P(MultisockHaproxy, ClientAddressComesThrough) {
    if (!rt_test::have_program("haproxy"))
        GTEST_SKIP() << "haproxy is not installed";
    const proxy_case &c = GetParam();
    {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        g_log.clear();
    }
    xpms_set *set = xpms_create(0, 0, capture_log);
    ASSERT_TRUE(xpms_add(set, AF_INET, SOCK_STREAM, 0, "127.0.0.1", 0, "Proxied", nullptr, nullptr,
                         nullptr, nullptr));
    // The listener was added with port 0, so its real port is read back and written into haproxy's
    // backend line.
    uint16_t backend = local_port(set->socks[0].sock);
    uint16_t front = rt_test::free_port(c.client_family);
    std::string bind = c.client_family == AF_INET6 ? "[::1]:" : "127.0.0.1:";
    // "check check-send-proxy inter 200ms" makes haproxy open a health-check connection with a
    // PROXY header every 200 ms. That is why accept results below must be sorted out from the
    // proxied client.
    std::string config = "defaults\n"
                         "    mode tcp\n"
                         "    timeout connect 2s\n"
                         "    timeout client 10s\n"
                         "    timeout server 10s\n"
                         "frontend front\n"
                         "    bind " +
                         bind + std::to_string(front) +
                         "\n"
                         "    default_backend back\n"
                         "backend back\n"
                         "    server listener 127.0.0.1:" +
                         std::to_string(backend) + " " + c.server_option +
                         " check check-send-proxy inter 200ms\n";
    rt_test::temp_dir dir;
    haproxy_peer proxy(config, dir);
    int client = connect_front(c.client_family, front);
    ASSERT_GE(client, 0) << "haproxy did not start listening";
    socket_address mine{};
    socklen_t mine_len = sizeof mine;
    // haproxy reports the client's own local address and port as the source, so these are what the
    // accepted connection must carry.
    getsockname(client, &mine.addr, &mine_len);
    ASSERT_EQ(send(client, "hello", 5, MSG_NOSIGNAL), 5);

    // Health checks arrive in between; they never come back as connections.
    int fd = -1, health = 0, others = 0;
    socket_address addr{};
    auto t0 = steady::now();
    // Each xpms_accept waits up to 500 ms. A negative result (a timeout or a refused header)
    // counts as a health check. The loop gives up after 15 s without a match.
    while (fd < 0 && steady::now() - t0 < 15s) {
        socklen_t len = sizeof addr;
        int got = xpms_accept(set, &addr, &len, 500, XPMS_ACCEPT_FLAG_HAPROXY, nullptr);
        if (got < 0) {
            ++health;
            continue;
        }
        // Only the port tells the client's connection apart from haproxy's own check connections,
        // since on loopback both have the same address.
        if (inet_addrport(&addr) == inet_addrport(&mine)) {
            fd = got;
            // The returned length must be the one for the client's family, for example the IPv6
            // size when the client came in over [::1].
            EXPECT_EQ(len, mine_len);
        } else {
            ++others; // a version 1 check names haproxy's own connection
            close(got);
        }
    }
    ASSERT_GE(fd, 0) << "no proxied connection";
    EXPECT_EQ(addr.addr.sa_family, mine.addr.sa_family);
    EXPECT_TRUE(inet_addrmatch(&addr, &mine)) << addr_text(addr);
    // The source family follows the client's side of haproxy, not the IPv4 link between haproxy
    // and the listener.
    EXPECT_EQ(addr_text(addr), c.client_family == AF_INET6 ? "::1" : "127.0.0.1");
    EXPECT_EQ(recv_some(fd, 5), "hello");
    ASSERT_EQ(send(fd, "world", 5, MSG_NOSIGNAL), 5);
    EXPECT_EQ(recv_some(client, 5), "world");
    close(fd);
    close(client);

    // Version 2 checks are sent with a command that xpms_accept logs as a health check and answers
    // with -1. A version 1 check instead shows up as a parsed v1 header.
    if (c.v2) {
        // Wait for at least one more health check, which must be closed with -1.
        auto t1 = steady::now();
        // Every accept in this wait must return -1, because no client connects any more.
        while (count_logged("health check - we are alive!") == 0 && steady::now() - t1 < 10s)
            EXPECT_EQ(xpms_accept(set, nullptr, nullptr, 500, XPMS_ACCEPT_FLAG_HAPROXY, nullptr),
                      -1);
        EXPECT_GE(count_logged("health check - we are alive!"), 1);
        EXPECT_EQ(count_logged("HAPROXY invalid"), 0);
        EXPECT_EQ(count_logged("length is incorrect"), 0);
    } else {
        EXPECT_GE(count_logged("* HAPROXY PROTO v1"), 1);
    }
    std::printf("[ info ] %s: %d refused or health checks, %d other connections\n", c.name, health,
                others);
    xpms_destroy(set, nullptr, nullptr);
}

// The name lambda turns each case's name into the test's suffix, for example
// Versions/MultisockHaproxy.ClientAddressComesThrough/v2_ipv6.
INSTANTIATE_TEST_SUITE_P(Versions, MultisockHaproxy,
                         ::testing::Values(proxy_case{"v1_ipv4", "send-proxy", AF_INET, false},
                                           proxy_case{"v1_ipv6", "send-proxy", AF_INET6, false},
                                           proxy_case{"v2_ipv4", "send-proxy-v2", AF_INET, true},
                                           proxy_case{"v2_ipv6", "send-proxy-v2", AF_INET6, true}),
                         [](const ::testing::TestParamInfo<proxy_case> &info) {
                             return info.param.name;
                         });

// "[::1]:P1, 127.0.0.1:P2" listens on both; a socat client on each is accepted with its address.
TEST(MultisockSocat, ListenersOnIpv6AndIpv4) {
    if (!rt_test::have_program("socat"))
        GTEST_SKIP() << "socat is not installed";
    uint16_t p1 = rt_test::free_port(AF_INET6), p2 = rt_test::free_port(AF_INET);
    xpms_set *set = xpms_create(0, 0, capture_log);
    // Both entries carry their own port, so the default of 23 is never used.
    std::string list = "[::1]:" + std::to_string(p1) + ", 127.0.0.1:" + std::to_string(p2);
    ASSERT_TRUE(xpms_add_chararray_list(set, AF_UNSPEC, SOCK_STREAM, 0, list.c_str(), 23, "Socat",
                                        nullptr, nullptr, nullptr, nullptr));
    ASSERT_EQ(set->sock_count, 2u);
    const struct {
        const char *target;
        uint16_t port;
        const char *peer;
    } clients[] = {{"TCP6:[::1]:", p1, "::1"}, {"TCP4:127.0.0.1:", p2, "127.0.0.1"}};
    for (auto &cl : clients) {
        // socat pipes "hi\n" to the listener. Here "timeout 10" bounds the whole command and "-t
        // 5" bounds how long socat lingers after end of input.
        std::string cmd = "echo hi | timeout 10 socat -t 5 - " + std::string(cl.target) +
                          std::to_string(cl.port) + " >/dev/null";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        socket_address addr{};
        socklen_t len = sizeof addr;
        // data starts out pointing at addr, so the null check below shows that accept overwrote it
        // with the socket's callback data, which was added as nullptr.
        void *data = &addr;
        // Flag 0 means no PROXY header is read, so addr is the real peer address.
        int fd = xpms_accept(set, &addr, &len, 10000, 0, &data);
        EXPECT_GE(fd, 0) << cl.target;
        EXPECT_EQ(addr_text(addr), cl.peer);
        EXPECT_EQ(data, nullptr);
        if (fd >= 0) {
            // The accepted socket's local port shows which of the two listeners took the client.
            EXPECT_EQ(local_port(fd), cl.port);
            EXPECT_EQ(recv_some(fd, 3), "hi\n");
            close(fd);
        }
        // Zero from pclose means socat exited successfully.
        EXPECT_EQ(pclose(p), 0) << cl.target;
    }
    xpms_destroy(set, nullptr, nullptr);
}

} // namespace
