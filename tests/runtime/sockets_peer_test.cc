// Readiness tests, connect and retry_bind against socat listeners on 127.0.0.1 and ::1,
// including a descriptor above 1023 and waits interrupted by signals.
#include "quillexcore/runtime_base.h"
#include "quillexcore/sockets.h"

#include "socat_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <utility>
#include <vector>

namespace {

using rt_test::socat_peer;

class PeerTest : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        // Skipping in SetUp ends the test before its body runs, so hosts without socat report
        // skipped tests rather than failures.
        if (!rt_test::have_program("socat"))
            GTEST_SKIP() << "socat is not installed (Debian package socat)";
    }
    int family() const { return GetParam(); }
};

// The name generator labels the two instances v4 and v6 instead of numeric indices.
INSTANTIATE_TEST_SUITE_P(Loopback, PeerTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto &info) { return info.param == AF_INET6 ? "v6" : "v4"; });

// Checks of an idle connection (the peer sends nothing and keeps it open).
void expect_idle(int s) {
    // Each flag starts at the opposite of the expected answer, so a socket_check that returns true
    // without writing it still fails.
    bool r = true, w = true;
    long double t0 = xp_timer();
    EXPECT_TRUE(socket_check(s, &r, nullptr, 200));
    // An idle socket must wait out the whole 200 ms; the bound is 0.19 s, which leaves room for
    // timer rounding.
    EXPECT_GE(xp_timer() - t0, 0.19L);
    EXPECT_FALSE(r);
    EXPECT_TRUE(socket_check(s, nullptr, &w, 200));
    EXPECT_TRUE(w);
    // The comma operator sets both flags, again to the opposite of what the check should report.
    r = true, w = false;
    EXPECT_TRUE(socket_check(s, &r, &w, 200));
    EXPECT_FALSE(r);
    EXPECT_TRUE(w);
    EXPECT_FALSE(socket_recvdone(s, 200));
    EXPECT_FALSE(socket_readable(s, 100));
    EXPECT_TRUE(socket_writable(s, 100));
}

TEST_P(PeerTest, IdlePeer) {
    // The inner quotes keep "sleep 10" as one SYSTEM argument, so the peer holds the connection
    // open without writing anything.
    socat_peer peer(family(), "'sleep 10'");
    int s = peer.connect_client();
    ASSERT_GE(s, 0);
    expect_idle(s);
    close(s);
}

TEST_P(PeerTest, ClosingPeer) {
    // The peer runs true, which exits at once, so the client sees an orderly close with no data.
    socat_peer peer(family(), "true");
    int s = peer.connect_client();
    ASSERT_GE(s, 0);
    bool r = true;
    // The test expects socket_check to return false with r false at end of file; the close is
    // reported by socket_recvdone and socket_readable instead.
    EXPECT_FALSE(socket_check(s, &r, nullptr, 5000));
    EXPECT_FALSE(r);
    EXPECT_TRUE(socket_recvdone(s, 5000));
    EXPECT_TRUE(socket_readable(s, 5000)); // end of file counts as readable
    close(s);
}

TEST_P(PeerTest, DataWaiting) {
    socat_peer peer(family(), "'printf x; sleep 10'");
    int s = peer.connect_client();
    ASSERT_GE(s, 0);
    // Waiting for readability first makes sure the byte has arrived before the checks with a 1 s
    // limit.
    ASSERT_TRUE(socket_readable(s, 5000));
    bool r = false, w = false;
    EXPECT_TRUE(socket_check(s, &r, &w, 1000));
    EXPECT_TRUE(r);
    EXPECT_TRUE(w);
    EXPECT_FALSE(socket_recvdone(s, 1000)); // data is not the end
    char c = 0;
    EXPECT_EQ(recv(s, &c, 1, 0), 1); // the peek left the byte in place
    EXPECT_EQ(c, 'x');
    close(s);
}

TEST_P(PeerTest, DescriptorAbove1023) {
    rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    // Descriptor 1500 needs a soft limit above it, and the soft limit can be raised to 2048 only
    // when the hard limit allows it.
    if (rl.rlim_max < 2048)
        GTEST_SKIP() << "the hard descriptor limit is below 2048";
    rlimit raised = rl;
    if (raised.rlim_cur < 2048)
        raised.rlim_cur = 2048;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    {
        socat_peer idle(family(), "'sleep 10'");
        int s = idle.connect_client();
        ASSERT_GE(s, 0);
        // dup2 moves the connection to descriptor 1500, above 1023, and the original is closed so
        // only 1500 refers to it.
        ASSERT_EQ(dup2(s, 1500), 1500);
        close(s);
        expect_idle(1500);
        close(1500);
    }
    {
        socat_peer data(family(), "'printf x; sleep 10'");
        int s = data.connect_client();
        ASSERT_GE(s, 0);
        ASSERT_EQ(dup2(s, 1500), 1500);
        close(s);
        bool r = false;
        EXPECT_TRUE(socket_readable(1500, 5000));
        EXPECT_TRUE(socket_check(1500, &r, nullptr, 1000));
        EXPECT_TRUE(r);
        close(1500);
    }
    // Restores the limits that were read before the test changed them.
    setrlimit(RLIMIT_NOFILE, &rl);
}

// Adds O_NONBLOCK while keeping the other file status flags; errors from socket and fcntl are not
// checked.
int nonblocking_socket(int family) {
    int s = socket(family, SOCK_STREAM, 0);
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    return s;
}

TEST_P(PeerTest, NonblockingConnectResults) {
    sockaddr_storage ss;
    {
        socat_peer peer(family(), "'sleep 10'");
        // wait_listening reads the kernel socket tables instead of connecting, because socat
        // serves one connection and a probe would use it up.
        ASSERT_TRUE(peer.wait_listening());
        socklen_t len = rt_test::loopback_address(family(), peer.port(), &ss);
        int s = nonblocking_socket(family());
        // The last argument is the timeout; a result of 0 means the connection was made.
        EXPECT_EQ(nonblocking_connect(s, reinterpret_cast<sockaddr *>(&ss), len, 5), 0);
        close(s);
    }
    // Nobody listens: the refusal is reported, not a connection.
    socklen_t len = rt_test::loopback_address(family(), rt_test::free_port(family()), &ss);
    // Nothing binds the port that free_port returns, so the connect is expected to be refused.
    int s = nonblocking_socket(family());
    EXPECT_EQ(nonblocking_connect(s, reinterpret_cast<sockaddr *>(&ss), len, 5), ECONNREFUSED);
    close(s);
}

// A listener whose one-place accept queue is full drops further handshakes, so a connect to it
// can only time out.
TEST_P(PeerTest, NonblockingConnectTimesOut) {
    int l = socket(family(), SOCK_STREAM, 0);
    sockaddr_storage ss;
    socklen_t len = rt_test::loopback_address(family(), 0, &ss);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&ss), len), 0);
    // With a backlog of 0, the three filler connects below fill the accept queue, so the kernel
    // gives the next handshake no answer.
    ASSERT_EQ(listen(l, 0), 0);
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&ss), &len), 0);
    std::vector<int> fillers;
    // The results of these non-blocking connects are ignored; they only occupy the queue.
    for (int i = 0; i < 3; ++i) {
        int f = nonblocking_socket(family());
        connect(f, reinterpret_cast<sockaddr *>(&ss), len);
        fillers.push_back(f);
    }
    // The 100 ms pause gives the filler handshakes time to settle before the timed connect starts.
    usleep(100000);
    int s = nonblocking_socket(family());
    long double t0 = xp_timer();
    EXPECT_EQ(nonblocking_connect(s, reinterpret_cast<sockaddr *>(&ss), len, 1), ETIMEDOUT);
    long double took = xp_timer() - t0;
    // With a 1 s timeout the call must take about a second, and clearly less than three.
    EXPECT_GE(took, 0.99L);
    EXPECT_LT(took, 3.0L);
    close(s);
    for (int f : fillers)
        close(f);
    close(l);
}

// Entries stored by collect_log as a level and formatted text; each test that reads it clears it
// first.
std::vector<std::pair<int, std::string>> g_log;

// Log callback for retry_bind: it formats into 512 bytes, so longer messages are cut short, and it
// always returns 0.
int collect_log(int level, const char *format, ...) {
    char line[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    g_log.emplace_back(level, line);
    return 0;
}

TEST_P(PeerTest, RetryBindOnABusyPort) {
    // socat holds the port, so every bind of the same address in this test fails.
    socat_peer holder(family(), "'sleep 10'");
    ASSERT_TRUE(holder.wait_listening());
    int s = socket(family(), SOCK_STREAM, 0);
    sockaddr_storage ss;
    socklen_t len = rt_test::loopback_address(family(), holder.port(), &ss);
    g_log.clear();
    long double t0 = xp_timer();
    // Two retries one second apart give three bind attempts; each failure is logged, with a retry
    // notice after the first two.
    EXPECT_EQ(
        retry_bind(s, reinterpret_cast<sockaddr *>(&ss), len, 2, 1, "Test", nullptr, collect_log),
        -1);
    long double took = xp_timer() - t0;
    EXPECT_GE(took, 1.99L); // two sleeps, none after the last attempt
    EXPECT_LT(took, 3.5L);
    // Log lines start with the descriptor padded with zeros to four digits; for example,
    // descriptor 5 gives "0005".
    std::string sock = std::to_string(s);
    while (sock.size() < 4)
        sock = "0" + sock;
    // Only the IPv4 message names the port; for IPv6 the suffix is empty.
    std::string suffix = family() == AF_INET ? " to port " + std::to_string(holder.port()) : "";
    std::string error =
        sock + " !ERROR 98 binding Test socket" + suffix + ": Address already in use";
    // The failures that are retried are logged at level 4, and the final failure at level 2.
    std::vector<std::pair<int, std::string>> want = {
        {4, error}, {4, sock + " Will retry in 1 seconds (1 of 2)"},
        {4, error}, {4, sock + " Will retry in 1 seconds (2 of 2)"},
        {2, error},
    };
    EXPECT_EQ(g_log, want);
    close(s);
}

TEST_P(PeerTest, AddressFromTextReachesThePeer) {
    socat_peer peer(family(), "'printf y; sleep 10'");
    ASSERT_TRUE(peer.wait_listening());
    socket_address sa;
    // The loopback text matches the listener's family, so the parsed address reaches that same
    // socket.
    ASSERT_NE(inet_ptoaddr(rt_test::loopback_text(family()), &sa, sizeof sa), nullptr);
    inet_setaddrport(&sa, peer.port());
    int s = socket(family(), SOCK_STREAM, 0);
    // The length passed to connect follows the family, not the size of the whole socket_address.
    socklen_t len = family() == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    ASSERT_EQ(connect(s, &sa.addr, len), 0);
    char c = 0;
    EXPECT_EQ(recv(s, &c, 1, 0), 1);
    EXPECT_EQ(c, 'y');
    close(s);
}

// The empty handler exists only so that the signal interrupts poll instead of ending the process.
void on_usr1(int) {}

// A signal that interrupts the wait must not end it early nor report the socket ready.
TEST_P(PeerTest, InterruptedWaitGoesOn) {
    struct sigaction sa = {};
    sa.sa_handler = on_usr1; // no SA_RESTART: poll returns EINTR
    struct sigaction old;
    // The previous action is saved in old so that the end of the test can restore it.
    sigaction(SIGUSR1, &sa, &old);
    socat_peer peer(family(), "'sleep 10'");
    int s = peer.connect_client();
    ASSERT_GE(s, 0);
    // pthread_kill aims the signal at this thread, so it interrupts this thread's wait and not
    // some other thread.
    pthread_t self = pthread_self();
    std::atomic<bool> stop{false};
    std::thread pester([&] {
        // Up to five signals are sent 60 ms apart, all inside the 600 ms wait; stop ends the loop
        // once the wait is over.
        for (int i = 0; i < 5 && !stop; ++i) {
            usleep(60000);
            pthread_kill(self, SIGUSR1);
        }
    });
    long double t0 = xp_timer();
    EXPECT_FALSE(socket_readable(s, 600));
    EXPECT_FALSE(socket_recvdone(s, 1));
    long double took = xp_timer() - t0;
    // Taking at least 0.59 s shows that the signals neither cut the 600 ms wait short nor made it
    // report readiness.
    EXPECT_GE(took, 0.59L);
    stop = true;
    pester.join();
    sigaction(SIGUSR1, &old, nullptr);
    close(s);
}

} // namespace
