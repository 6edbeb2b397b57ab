// SSH the way a host drives it, through the quillex_ exports only, against the real OpenSSH
// server: bytes held inside the session reach the screen at once, and connects and closes
// stand up to sends, keys and disconnects from other threads.
#include <gtest/gtest.h>

#include <sys/stat.h>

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
// empty, and must reach the screen without waiting for more traffic.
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
    // Time for the shell to start, then the burst, then nothing for longer than the test waits.
    const std::string command = "sleep 0.5; cat " + file + "; sleep 20\r";
    ASSERT_GT(quillex_send_string(command.c_str()), 0);
    steady::time_point burst_seen{}, mark_seen{};
    const uint64_t before = 0;
    const auto start = steady::now();
    while (seconds_since(start) < 10) {
        quillex_wait_for_data(1);
        if (quillex_process_data() <= 0)
            continue;
        if (burst_seen == steady::time_point{} && bytes_received() > before + 2000)
            burst_seen = steady::now();
        if (burst_seen != steady::time_point{} &&
            screen_text().find("BURST-END-MARK") != std::string::npos) {
            mark_seen = steady::now();
            break;
        }
    }
    ASSERT_NE(burst_seen, steady::time_point{}) << "no burst arrived";
    ASSERT_NE(mark_seen, steady::time_point{}) << "the end of the burst never reached the screen";
    const double ms = std::chrono::duration<double, std::milli>(mark_seen - burst_seen).count();
    EXPECT_LT(ms, 100.0 * k_slowdown);
    EXPECT_GE(bytes_received(), 100000u);
    printf("100 KB burst: from its first bytes to its last on the screen %.1f ms\n", ms);
}

// Connects and closes, with sends and keys from one thread, processing on another, and
// disconnects at random moments (often in the middle of a login) from a third.
TEST_F(SshHost, ConnectCloseCyclesAgainstSendsKeysAndDisconnects) {
    std::atomic<bool> stop{false};
    std::thread processing([&] {
        while (!stop.load()) {
            quillex_wait_for_data(5);
            quillex_process_data();
        }
    });
    std::thread sender([&] {
        const uint8_t bytes[] = {'e', 'c', 'h', 'o', '\r'};
        while (!stop.load()) {
            quillex_send_key('k');
            quillex_send_string("true\r");
            quillex_send_data(bytes, sizeof bytes);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::thread disconnector([&] {
        unsigned n = 0;
        while (!stop.load()) {
            // Now and then during a login, now and then during a session.
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + (n++ * 137) % 900));
            quillex_disconnect();
        }
    });
    int connected = 0;
    const int cycles = 200;
    const auto start = steady::now();
    for (int i = 0; i < cycles; ++i) {
        if (connect())
            ++connected;
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 7));
        quillex_disconnect();
    }
    stop.store(true);
    processing.join();
    sender.join();
    disconnector.join();
    printf("%d of %d cycles connected in %.1f s\n", connected, cycles, seconds_since(start));
    EXPECT_GE(connected, cycles / 10);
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
