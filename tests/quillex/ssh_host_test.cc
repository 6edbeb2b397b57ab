// SSH the way a host drives it, through the quillex_ exports only, against the real OpenSSH
// server: bytes held inside the session reach the screen at once, and connects and closes
// stand up to sends, keys and disconnects from other threads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quillexcore/quillex.h"
#include "sshd_peer.h"

namespace {

using namespace sshd_test;
using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point t) {
    return std::chrono::duration<double>(steady::now() - t).count();
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double k_slowdown = 10;
#else
constexpr double k_slowdown = 1;
#endif

std::string screen_text() {
    const int w = quillex_get_screen_width(), h = quillex_get_screen_height();
    std::vector<uint32_t> words(static_cast<size_t>(w * h));
    quillex_get_screen_buffer(words.data(), w * h);
    std::string out;
    for (int i = 0; i < w * h; ++i) {
        out += static_cast<char>(words[static_cast<size_t>(i)] & 0xFF);
        if (i % w == w - 1)
            out += '\n';
    }
    return out;
}

uint64_t bytes_received() {
    connection_stats st{};
    quillex_get_connection_stats(&st);
    return st.bytes_received;
}

// The connection's socket, found by the server's port among the process's descriptors; -1 if
// there is none.
int socket_to_port(int port) {
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
            return fd;
    }
    return -1;
}

// Bytes that have arrived on a TCP socket, read by the kernel or not.
uint64_t arrived_on(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 ? info.tcpi_bytes_received : 0;
}

// The time this process's threads have spent ready to run while another task had the CPU, in
// milliseconds (the second figure of each thread's schedstat), summed over the threads.
double waited_for_cpu_ms() {
    double sum = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(entry.path() / "schedstat");
        unsigned long long ran_ns = 0, waited_ns = 0;
        if (in >> ran_ns >> waited_ns)
            sum += double(waited_ns) / 1e6;
    }
    return sum;
}

class SshHost : public ::testing::Test {
  protected:
    sshd_peer sshd;
    std::string shared_dir; // a folder the test user can read

    void SetUp() override {
        const std::string why = why_not_runnable();
        if (!why.empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(ensure_users());
        ASSERT_TRUE(sshd.start()) << sshd.errors();
        char tmpl[] = "/tmp/qx_sshhost_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        shared_dir = tmpl;
        chmod(shared_dir.c_str(), 0755);
        // Server keys are kept in the files directory: the test's own, not the user's.
        quillex_set_files_dir(shared_dir.c_str());
        quillex_destroy();
        ASSERT_EQ(quillex_init(), 1);
    }
    void TearDown() override {
        quillex_disconnect();
        quillex_destroy();
        if (!shared_dir.empty())
            std::filesystem::remove_all(shared_dir);
    }
    bool connect() {
        return quillex_connect("127.0.0.1", sshd.port(), QUILLEX_PROTO_SSH, kUser, kPassword) == 1;
    }
};

// A burst followed by silence: the last bytes of it sit inside the session once the socket is
// empty, and must reach the screen without waiting for more traffic (which comes 2 min later) or
// for a wait of the input side to run out. What is timed is our part alone: from the arrival of
// the burst's last bytes on the connection's socket to the end of the burst on the screen, less
// the time this process's threads stood ready to run while others had the CPU. A loaded machine
// that left the server unscheduled took seconds to send the burst, and the CPU it kept from our
// threads is no cost of ours; a sleep on the way is (it is not subtracted), and so is the
// processing.
TEST_F(SshHost, BurstFollowedBySilenceReachesTheScreenAtOnce) {
    const std::string file = shared_dir + "/burst.txt";
    {
        std::ofstream out(file);
        std::string line(78, '.');
        for (size_t n = 0; n + 80 < 100000; n += 80)
            out << line << "\n";
        out << "BURST-END-MARK\n";
    }
    chmod(file.c_str(), 0644);
    ASSERT_TRUE(connect());
    const int sock = socket_to_port(sshd.port());
    ASSERT_GE(sock, 0) << "the connection's socket was not found";
    // Time for the shell to start, then the burst, then nothing for longer than the test waits.
    const std::string command = "sleep 0.5; cat " + file + "; sleep 120\r";
    ASSERT_GT(quillex_send_string(command.c_str()), 0);
    steady::time_point burst_seen{}, mark_seen{}, last_arrival{};
    double waited_at_arrival = 0, waited_at_mark = 0;
    uint64_t arrived = arrived_on(sock);
    const uint64_t before = 0;
    const auto start = steady::now();
    // A loaded machine may keep the server from starting the shell, or from sending the burst,
    // for seconds. The waits end well inside the silence after the burst, so that bytes held until
    // more traffic comes never reach the screen in time.
    while (burst_seen == steady::time_point{} ? seconds_since(start) < 60
                                              : seconds_since(burst_seen) < 30) {
        if (const uint64_t now = arrived_on(sock); now != arrived) {
            arrived = now;
            last_arrival = steady::now();
            waited_at_arrival = waited_for_cpu_ms();
        }
        quillex_wait_for_data(1);
        if (quillex_process_data() <= 0)
            continue;
        if (burst_seen == steady::time_point{} && bytes_received() > before + 2000)
            burst_seen = steady::now();
        if (burst_seen != steady::time_point{} &&
            screen_text().find("BURST-END-MARK") != std::string::npos) {
            mark_seen = steady::now();
            waited_at_mark = waited_for_cpu_ms();
            break;
        }
    }
    ASSERT_NE(burst_seen, steady::time_point{})
        << "no burst arrived: " << bytes_received() << " bytes processed, " << arrived
        << " on the socket; the screen:\n"
        << screen_text();
    ASSERT_NE(mark_seen, steady::time_point{})
        << "the end of the burst never reached the screen: " << bytes_received()
        << " bytes processed; the socket's last bytes came "
        << std::chrono::duration<double>(steady::now() - last_arrival).count() << " s ago";
    const double wall_ms =
        std::chrono::duration<double, std::milli>(mark_seen - last_arrival).count();
    // Threads that waited at the same time add up to more than the wall time: then it is 0.
    const double ours_ms = std::max(0.0, wall_ms - (waited_at_mark - waited_at_arrival));
    EXPECT_LT(ours_ms, 100.0 * k_slowdown)
        << wall_ms << " ms from the last bytes' arrival, of which our threads waited for a CPU "
        << waited_at_mark - waited_at_arrival << " ms";
    EXPECT_GE(bytes_received(), 100000u);
    printf("100 KB burst: from its first bytes to its last on the screen %.1f ms; from the last "
           "bytes' arrival %.1f ms, %.1f ms of it not spent waiting for a CPU\n",
           std::chrono::duration<double, std::milli>(mark_seen - burst_seen).count(), wall_ms,
           ours_ms);
}

// Connects and closes, with sends and keys from one thread, processing on another, and
// disconnects from a third: aimed in turn at a login under way (at a point that moves through
// the time a login takes on this machine), at a live session, and at any moment. A key pressed
// while a connect waits for the server ends the connect, so keys go only to live sessions in the
// aimed cycles, and everywhere in the others. The cycles go on until disconnects have landed both
// in logins and in live sessions several times (and at least a minimum number of cycles ran), so
// the races happen however fast or slow the machine logs in.
TEST_F(SshHost, ConnectCloseCyclesAgainstSendsKeysAndDisconnects) {
    enum aim : int { AT_LOGIN, AT_SESSION, ANYWHERE, NOWHERE };
    std::atomic<bool> stop{false};
    std::atomic<int> aimed{NOWHERE};
    std::atomic<bool> logging_in{false}, live{false}, keys_in_login{false};
    std::atomic<int> disconnects{0};   // made by the disconnector
    std::atomic<double> login_ms{0.0}; // the last login that nothing cut
    std::thread processing([&] {
        while (!stop.load()) {
            quillex_wait_for_data(5);
            quillex_process_data();
        }
    });
    std::thread sender([&] {
        const uint8_t bytes[] = {'e', 'c', 'h', 'o', '\r'};
        while (!stop.load()) {
            if (live.load() || keys_in_login.load()) {
                quillex_send_key('k');
                quillex_send_string("true\r");
                quillex_send_data(bytes, sizeof bytes);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::thread disconnector([&] {
        unsigned n = 0;
        auto wait_for = [&](const std::atomic<bool> &state, int aim) {
            while (!stop.load() && aimed.load() == aim && !state.load())
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            return !stop.load() && aimed.load() == aim;
        };
        while (!stop.load()) {
            const int aim = aimed.load();
            // A point within the login: a tenth of its time further on at each turn.
            const auto into_login = std::chrono::duration<double, std::milli>(
                login_ms.load() * double(n++ % 10) / 10.0);
            if (aim == AT_LOGIN && wait_for(logging_in, aim)) {
                std::this_thread::sleep_for(into_login);
            } else if (aim == AT_SESSION && wait_for(live, aim)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(n % 5));
            } else if (aim == ANYWHERE) {
                std::this_thread::sleep_for(into_login * 2);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            aimed.store(NOWHERE);
            disconnects.fetch_add(1); // counted first: the connect it cuts returns at once
            quillex_disconnect();
        }
    });
    // At least 150 cycles, or two minutes of them where logins are slow (a loaded machine); then
    // on until the disconnects have landed where they were aimed, within a cap.
    constexpr int min_cycles = 150, max_cycles = 900, wanted = 5;
    constexpr double min_seconds = 120, max_seconds = 400;
    int cycles = 0, connected = 0, cut_in_login = 0, cut_in_session = 0, cut_by_keys = 0;
    const auto start = steady::now();
    while (cycles < max_cycles && seconds_since(start) < max_seconds &&
           ((cycles < min_cycles && seconds_since(start) < min_seconds) || cut_in_login < wanted ||
            cut_in_session < wanted)) {
        const int aim = cycles % 3 == 0 ? AT_LOGIN : cycles % 3 == 1 ? AT_SESSION : ANYWHERE;
        const int before = disconnects.load();
        keys_in_login.store(aim == ANYWHERE);
        aimed.store(aim);
        const auto t0 = steady::now();
        logging_in.store(true);
        const bool up = connect();
        logging_in.store(false);
        if (up) {
            ++connected;
            if (disconnects.load() == before)
                login_ms.store(
                    std::chrono::duration<double, std::milli>(steady::now() - t0).count());
            live.store(true);
            if (aim == AT_SESSION) {
                // The session stays up, keys and sends going, until the disconnector ends it.
                const auto limit = steady::now() + std::chrono::seconds(10);
                while (disconnects.load() == before && steady::now() < limit)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                cut_in_session += disconnects.load() != before && quillex_is_connected() == 0;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(cycles % 7));
            }
            live.store(false);
        } else if (disconnects.load() != before) {
            ++cut_in_login; // a disconnect came while the connect was under way
        } else {
            ++cut_by_keys; // a key pressed while the connect waited for the server ends it
        }
        aimed.store(NOWHERE);
        quillex_disconnect();
        ++cycles;
    }
    stop.store(true);
    processing.join();
    sender.join();
    disconnector.join();
    printf("%d cycles in %.1f s: %d connected, %d cut during their login, %d cut in their session, "
           "%d ended by keys (a login took %.0f ms)\n",
           cycles, seconds_since(start), connected, cut_in_login, cut_in_session, cut_by_keys,
           login_ms.load());
    EXPECT_GE(cut_in_login, wanted) << "no disconnect landed in a login";
    EXPECT_GE(cut_in_session, wanted) << "no disconnect landed in a live session";
    // Every connection was released: the server has no session left. Its session processes end
    // once they see the connection gone, which on two loaded cores took up to 3.5 s; the wait
    // allows far more, and ends as soon as none is left.
    const auto drain = steady::now();
    int left = sshd.session_processes();
    while (left != 0 && seconds_since(drain) < 30) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        left = sshd.session_processes();
    }
    if (left == 0)
        printf("server sessions ended %.1f s after the last disconnect\n", seconds_since(drain));
    EXPECT_EQ(left, 0) << "still there " << seconds_since(drain) << " s after the last disconnect";
}

} // namespace
