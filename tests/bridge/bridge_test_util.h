// Helpers for the bridge tests: an initialised bridge per test, loopback peers that play bytes
// to it, and a run loop that processes until the bytes have arrived.
#ifndef QX_TESTS_BRIDGE_TEST_UTIL_H
#define QX_TESTS_BRIDGE_TEST_UTIL_H

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_internal.h"
#include "console/halcy_internal.h"
#include "quillex/conn_test_util.h"
#include "quillexcore/quillex.h"

namespace bridge_test {

using namespace conn_test;
using namespace std::chrono_literals;

// A peer that sends `bytes` at once, then keeps the connection open until the client closes it
// (or `hold_ms` passes), reading whatever the client sends into received().
class playing_peer {
  public:
    explicit playing_peer(std::string bytes, int hold_ms = 10000)
        : received_(std::make_shared<std::string>()),
          stop_(std::make_shared<std::atomic<bool>>(false)),
          peer_([bytes, hold_ms, r = received_, stop = stop_](int fd) {
              send_text(fd, bytes);
              auto start = steady::now();
              char buf[4096];
              while (seconds_since(start) * 1000 < hold_ms && !stop->load()) {
                  if (!wait_readable(fd, 20))
                      continue;
                  ssize_t n = recv(fd, buf, sizeof buf, 0);
                  if (n <= 0)
                      break;
                  r->append(buf, size_t(n));
              }
          }) {}
    // The peer's end closes when the test is done with it.
    ~playing_peer() { stop_->store(true); }
    uint16_t port() const { return peer_.port(); }
    // What the client sent, once the client has closed the connection (waits for the peer's
    // thread, at most the hold time).
    const std::string &received() {
        peer_.join();
        return *received_;
    }

  private:
    std::shared_ptr<std::string> received_;
    std::shared_ptr<std::atomic<bool>> stop_;
    scripted_peer peer_;
};

// Waits until the receive ring holds at least `n` bytes (so that one batch sees them all).
inline bool wait_waiting(int n, int ms = 5000) {
    auto start = steady::now();
    while (quillex_data_waiting() < n) {
        if (seconds_since(start) * 1000 > ms)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Processes batches until `total` bytes were received or `ms` passed; the results in order.
inline std::vector<int> process_until(uint64_t total, int ms = 5000) {
    std::vector<int> results;
    auto start = steady::now();
    connection_stats st{};
    while (seconds_since(start) * 1000 < ms) {
        quillex_wait_for_data(10);
        int r = quillex_process_data();
        if (r != 0)
            results.push_back(r);
        quillex_get_connection_stats(&st);
        if (st.bytes_received >= total && quillex_data_waiting() == 0)
            break;
        if (r == PROCESS_THROTTLED)
            std::this_thread::sleep_for(1ms);
    }
    return results;
}

// The characters of screen row y (1-based), columns 1..n.
inline std::string screen_row(int y, int n) {
    int w = quillex_get_screen_width(), h = quillex_get_screen_height();
    std::vector<uint32_t> words(size_t(w * h));
    quillex_get_screen_buffer(words.data(), w * h);
    std::string out;
    for (int x = 0; x < n && x < w; ++x)
        out += char(words[size_t((y - 1) * w + x)] & 0xFF);
    return out;
}

// A host's UI thread while a stream is processed: every 5 ms it asks whether the connection is up
// and sets the terminal size as it is, both of which take the bridge lock, keeping the longest
// call. What the calls waited for is counted by the bridge (bridge_take_overtaken_max).
class ui_thread {
  public:
    ui_thread(int width, int height) : thread_([this, width, height] { run(width, height); }) {}
    ~ui_thread() { finish(); }
    void finish() {
        if (thread_.joinable()) {
            stop_.store(true);
            thread_.join();
        }
    }
    size_t calls() const { return calls_.load(); }
    double longest_ms() const { return longest_ms_; }

  private:
    template <class F> void timed(F &&f) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        longest_ms_ = std::max(longest_ms_, ms);
        calls_.fetch_add(1);
    }
    void run(int width, int height) {
        while (!stop_.load()) {
            timed([] { quillex_is_connected(); });
            timed([&] { quillex_set_terminal_size(width, height); });
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<size_t> calls_{0};
    double longest_ms_ = 0;
    std::thread thread_;
};

// Holds of the processing thread that began while one host call waited for the bridge lock, at
// most, on any machine: none, or one that began as the call came, and a little room for a call
// that was not scheduled within the 20 ms the processing thread gives way for.
constexpr uint64_t OVERTAKEN_MAX = 3;

// Initialises the bridge for each test and tears it down afterwards.
class BridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        quillex_destroy();
        ASSERT_EQ(quillex_init(), 1);
    }
    void TearDown() override {
        quillex_set_emulated_bps(0);
        quillex_disconnect();
        quillex_destroy();
    }
    // Connects by raw TCP to a loopback port.
    bool connect_raw(uint16_t port) {
        return quillex_connect("127.0.0.1", port, QUILLEX_PROTO_RAW, nullptr, nullptr) == 1;
    }
};

} // namespace bridge_test

#endif
