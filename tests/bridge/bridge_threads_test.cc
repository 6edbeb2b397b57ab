// The bridge driven from several threads as a host does: a connect pending without the bridge
// lock, disconnect and destroy racing it, the processing thread giving way to screen copies,
// sends that block outside the lock, sends racing disconnects, and a UI thread's life-cycle and
// setting calls against a busy processing thread. Run under ThreadSanitizer and
// AddressSanitizer. QX_STRESS_SECONDS sets the length of each timed stress (default 3),
// QX_STRESS_ROUNDS the rounds of the UI thread's (default 1000).
#include "bridge_test_util.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

#include "extensions/extensions_internal.h"
#include "hostile_streams.h"

using namespace bridge_test;

namespace {

double stress_seconds() {
    const char *v = getenv("QX_STRESS_SECONDS");
    double s = v != nullptr ? atof(v) : 0;
    return s > 0 ? s : 3;
}

// A loopback server for any number of connections: it sends `flood` over and over (when not
// empty) and reads what arrives unless `read` is false. Stopped and joined by its destructor.
class sink_server {
  public:
    explicit sink_server(std::string flood = "", bool read = true)
        : flood_(std::move(flood)), read_(read) {
        listen_fd_ = listen_loopback(64, &port_);
        thread_ = std::thread([this] { run(); });
    }
    ~sink_server() {
        stop_.store(true);
        thread_.join();
        for (int fd : clients_)
            close(fd);
        close(listen_fd_);
    }
    uint16_t port() const { return port_; }

  private:
    void run() {
        std::vector<char> buf(65536);
        while (!stop_.load()) {
            std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}};
            for (int fd : clients_)
                fds.push_back(
                    {fd, short((read_ ? POLLIN : 0) | (flood_.empty() ? 0 : POLLOUT)), 0});
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (c >= 0)
                    clients_.push_back(c);
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                int fd = fds[i].fd;
                bool gone = fds[i].revents & (POLLHUP | POLLERR);
                if (!gone && (fds[i].revents & POLLIN))
                    gone = recv(fd, buf.data(), buf.size(), 0) == 0;
                if (!gone && (fds[i].revents & POLLOUT))
                    gone =
                        send(fd, flood_.data(), flood_.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN;
                if (gone) {
                    close(fd);
                    clients_.erase(std::find(clients_.begin(), clients_.end(), fd));
                }
            }
        }
    }
    std::string flood_;
    bool read_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> clients_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Latency bounds hold for an optimised build; the sanitizers slow a batch down tenfold or more.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr double k_slowdown = 10;
#else
constexpr double k_slowdown = 1;
#endif

double copy_ms() {
    static thread_local std::vector<uint32_t> w(1000 * 1000), fg(1000 * 1000), bg(1000 * 1000);
    auto t0 = steady::now();
    quillex_get_screen_buffer_rgb(w.data(), fg.data(), bg.data(), int(w.size()));
    return seconds_since(t0) * 1000;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

// The processing loop of a host, until stop is set.
void process_loop(const std::atomic<bool> &stop) {
    while (!stop.load()) {
        quillex_wait_for_data(5);
        if (quillex_process_data() == PROCESS_ZMODEM_DOWNLOAD)
            quillex_push_zmodem_buffer();
    }
}

// While a connect waits for a silent listener without the bridge lock: screen copies go through,
// a second connect is refused at once, and a disconnect ends the connect within about a second.
TEST_F(BridgeTest, PendingConnectLeavesTheLockFreeAndIsAbortedByDisconnect) {
    silent_listener silent;
    std::atomic<int> result{-1};
    std::thread a(
        [&] { result = quillex_connect("127.0.0.1", silent.port(), 4, nullptr, nullptr); });
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(result.load(), -1) << "the connect did not stay pending";
    EXPECT_LT(copy_ms(), 5.0);
    auto t0 = steady::now();
    EXPECT_EQ(quillex_connect("127.0.0.1", silent.port(), 4, nullptr, nullptr), 0);
    EXPECT_LT(seconds_since(t0), 0.1);
    char status[64];
    EXPECT_EQ(quillex_get_status_info(status, sizeof status), 12);
    playing_peer peer("ok");
    t0 = steady::now();
    quillex_disconnect();
    EXPECT_LT(seconds_since(t0), 1.2);
    // The disconnect returns only once the connect it aborted has given up: a new connect is not
    // refused as one in progress.
    EXPECT_TRUE(connect_raw(peer.port()));
    a.join();
    EXPECT_EQ(result.load(), 0);
}

TEST_F(BridgeTest, DestroyDuringAPendingConnectAbortsIt) {
    silent_listener silent;
    std::atomic<int> result{-1};
    std::thread a(
        [&] { result = quillex_connect("127.0.0.1", silent.port(), 4, nullptr, nullptr); });
    std::this_thread::sleep_for(300ms);
    playing_peer peer("ok");
    auto t0 = steady::now();
    quillex_destroy();
    EXPECT_LT(seconds_since(t0), 1.2);
    EXPECT_EQ(g_halcy, nullptr);
    ASSERT_EQ(quillex_init(), 1);
    EXPECT_TRUE(connect_raw(peer.port()));
    a.join();
    EXPECT_EQ(result.load(), 0);
}

bool connect_has_begun() {
    char log[64];
    quillex_get_ssh_debug_log(log, sizeof log);
    return strstr(log, "=== SSH Connection Attempt ===") != nullptr;
}

// A disconnect that lands at any moment of a connect that has begun -- also just before the
// connection layer clears its stop flag -- never leaves a connection open behind its back.
// (The connect has begun once it wrote its first log line, which it does under the bridge lock.)
TEST_F(BridgeTest, DisconnectRacingConnectNeverLeavesAConnection) {
    sink_server server;
    std::mt19937 rng(7);
    const auto end = steady::now() + std::chrono::duration<double>(stress_seconds());
    int rounds = 0, won_by_connect = 0;
    while (steady::now() < end) {
        std::atomic<int> result{-1};
        const int delay_us = int(rng() % 1000);
        quillex_clear_ssh_debug_log();
        std::thread a(
            [&] { result = quillex_connect("127.0.0.1", server.port(), 4, nullptr, nullptr); });
        while (!connect_has_begun())
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        quillex_disconnect();
        a.join();
        ASSERT_EQ(g_connected.load(), 0)
            << "round " << rounds << ", connect gave " << result.load();
        won_by_connect += result.load();
        ++rounds;
    }
    EXPECT_GT(rounds, 10);
    RecordProperty("rounds", rounds);
    RecordProperty("connect_first", won_by_connect);
}

// Stress 1: a pending connect against copies, second connects, disconnects and destroys.
TEST_F(BridgeTest, StressPendingConnectAgainstOtherExports) {
    silent_listener silent;
    std::mt19937 rng(11);
    const auto end = steady::now() + std::chrono::duration<double>(stress_seconds());
    int rounds = 0;
    while (steady::now() < end) {
        std::atomic<int> result{-1};
        std::thread a(
            [&] { result = quillex_connect("127.0.0.1", silent.port(), 4, nullptr, nullptr); });
        // Let A's connect be the pending one; a second connect from here must then be refused.
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 50));
        for (int i = 0; i < 5; ++i) {
            copy_ms();
            quillex_connect("127.0.0.1", silent.port(), 4, nullptr, nullptr);
            char status[64];
            quillex_get_status_info(status, sizeof status);
            quillex_is_connected();
        }
        if (rng() % 2)
            quillex_disconnect();
        else
            quillex_destroy();
        a.join();
        EXPECT_EQ(result.load(), 0);
        quillex_init();
        ++rounds;
    }
    EXPECT_GT(rounds, 0);
}

// Stress 2: under a saturated stream, screen copies from a render thread are let in within the
// give-way bound, and processing keeps going while copies run back to back.
TEST_F(BridgeTest, StressScreenCopiesGetInUnderASaturatedStream) {
    std::string flood;
    for (int i = 0; i < 64; ++i)
        flood += "\x1b[1;3" + std::to_string(i % 8) + "mline of text " + std::to_string(i) + "\r\n";
    sink_server server(flood);
    ASSERT_TRUE(connect_raw(server.port()));
    std::atomic<bool> stop{false};
    std::thread processing(process_loop, std::cref(stop));
    std::vector<double> lat;
    connection_stats st0{}, st1{};
    quillex_get_connection_stats(&st0);
    const auto end = steady::now() + std::chrono::duration<double>(stress_seconds());
    while (steady::now() < end)
        lat.push_back(copy_ms());
    quillex_get_connection_stats(&st1);
    stop.store(true);
    processing.join();
    const double p99 = percentile(lat, 0.99);
    RecordProperty("copies", int(lat.size()));
    RecordProperty("copy_p99_us", int(p99 * 1000));
    EXPECT_LT(p99, 25.0 * k_slowdown);
    // With copies back to back, each batch still gets its turn after at most 20 ms. A slow batch
    // (a sanitizer build on a loaded machine) shrinks the next one down to 512 bytes, so the floor
    // counts the smallest batches, with a factor 4 for scheduling delays: a starved processing
    // thread moves far less.
    const double min_batches = stress_seconds() / 0.020;
    EXPECT_GT(double(st1.bytes_received - st0.bytes_received), min_batches * 512 / 4);
}

// Stress 3: a peer that stops reading fills the send path; sends then wait up to a second each,
// outside the bridge lock, and screen copies and processing are not held up by them.
TEST_F(BridgeTest, StressSendsToAStalledPeerDoNotBlockCopies) {
    sink_server server("\x1b[6n\x05 text \x1b[c\r\n", false);
    ASSERT_TRUE(connect_raw(server.port()));
    std::atomic<bool> stop{false};
    std::thread processing(process_loop, std::cref(stop));
    std::thread sender([&] {
        const std::string chunk(8192, 's');
        while (!stop.load())
            quillex_send_string(chunk.c_str());
    });
    std::vector<double> lat;
    const auto end = steady::now() + std::chrono::duration<double>(stress_seconds());
    while (steady::now() < end) {
        lat.push_back(copy_ms());
        std::this_thread::sleep_for(2ms);
    }
    stop.store(true);
    processing.join();
    sender.join();
    EXPECT_LT(percentile(lat, 0.99), 25.0 * k_slowdown);
    EXPECT_LT(*std::max_element(lat.begin(), lat.end()), 500.0 * k_slowdown);
}

// A telnet board that floods requests and never reads the answers: the answers are queued for
// the output thread without waiting, and once the queue is full the rest are dropped, so neither
// the processing thread nor screen copies nor a disconnect wait on the board.
TEST_F(BridgeTest, TelnetAnswersToABoardThatNeverReadsDoNotBlock) {
    const struct {
        const char *name;
        std::string request;
    } floods[] = {
        {"DO NAWS", "\xff\xfd\x1f"},
        {"TTYPE SEND", "\xff\xfa\x18\x01\xff\xf0"},
        {"WILL/WONT ECHO", "\xff\xfb\x01\xff\xfc\x01"},
    };
    for (const auto &f : floods) {
        SCOPED_TRACE(f.name);
        // Each request comes with one byte of text, which the received-bytes count sees.
        std::string flood;
        while (flood.size() < 60000)
            flood += f.request + "x";
        sink_server server(flood, false);
        ASSERT_EQ(quillex_connect("127.0.0.1", server.port(), 3, nullptr, nullptr), 1);
        std::atomic<bool> stop{false};
        std::atomic<double> longest_batch_ms{0};
        std::thread processing([&] {
            while (!stop.load()) {
                quillex_wait_for_data(5);
                const auto t0 = steady::now();
                quillex_process_data();
                const double ms = seconds_since(t0) * 1000;
                if (ms > longest_batch_ms.load())
                    longest_batch_ms.store(ms);
            }
        });
        std::vector<double> lat;
        connection_stats st0{}, st1{};
        quillex_get_connection_stats(&st0);
        const auto end = steady::now() + 1500ms;
        while (steady::now() < end) {
            lat.push_back(copy_ms());
            std::this_thread::sleep_for(1ms);
        }
        quillex_get_connection_stats(&st1);
        // The requests kept coming in: far more of them than the answer queue can hold.
        EXPECT_GT(st1.bytes_received - st0.bytes_received, 20000u);
        const auto t0 = steady::now();
        quillex_disconnect();
        const double disconnect_ms = seconds_since(t0) * 1000;
        stop.store(true);
        processing.join();
        // Copies stay under 50 ms; the longest copy and the longest batch only have to show that
        // none waited on the board, where a send waits up to a second (a loaded machine may hold
        // any thread up for a while: a batch of 180 ms was seen on two busy cores).
        EXPECT_LT(percentile(lat, 0.99), 50.0 * k_slowdown);
        EXPECT_LT(*std::max_element(lat.begin(), lat.end()), 500.0 * k_slowdown);
        EXPECT_LT(disconnect_ms, 100.0 * k_slowdown);
        EXPECT_LT(longest_batch_ms.load(), 500.0 * k_slowdown);
    }
}

// A peer that sends `greeting`, then reads nothing until start_reading(); from then on it keeps
// what arrives until the client closes.
class stalled_peer {
  public:
    explicit stalled_peer(std::string greeting)
        : state_(std::make_shared<state>()), peer_([greeting, s = state_](int fd) {
              send_text(fd, greeting);
              while (!s->reading.load() && !s->stop.load())
                  std::this_thread::sleep_for(5ms);
              std::vector<char> buf(65536);
              while (!s->stop.load()) {
                  if (!wait_readable(fd, 20))
                      continue;
                  const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
                  if (n <= 0)
                      break;
                  std::lock_guard<std::mutex> guard(s->lock);
                  s->got.append(buf.data(), size_t(n));
              }
          }) {}
    ~stalled_peer() { state_->stop.store(true); }
    uint16_t port() const { return peer_.port(); }
    void start_reading() { state_->reading.store(true); }
    std::string received() {
        std::lock_guard<std::mutex> guard(state_->lock);
        return state_->got;
    }

  private:
    struct state {
        std::atomic<bool> reading{false}, stop{false};
        std::mutex lock;
        std::string got;
    };
    std::shared_ptr<state> state_;
    scripted_peer peer_;
};

// Sends until a send finds no room within its second: the remote's buffers and the send ring
// are full. The bytes queued.
uint64_t fill_send_path() {
    const std::string chunk(65536, 's');
    uint64_t total = 0;
    for (int i = 0; i < 400; ++i) {
        const int n = quillex_send_string(chunk.c_str());
        total += uint64_t(std::max(n, 0));
        if (n < int(chunk.size()))
            return total;
    }
    ADD_FAILURE() << "the send path never filled";
    return total;
}

size_t count_of(const std::string &text, const std::string &piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

class KeyReportTest : public BridgeTest {
  protected:
    // Connects to the peer and waits until the remote's key-event reporting is on.
    void start(stalled_peer &peer) {
        ASSERT_TRUE(connect_raw(peer.port()));
        const auto start = steady::now();
        while (quillex_get_key_modes() != 1) {
            ASSERT_LT(seconds_since(start), 5.0) << "key reporting never came on";
            quillex_wait_for_data(10);
            quillex_process_data();
        }
    }
};

// A report that finds no room in the send path within its second was not made: the result is 0
// and the key keeps the state the remote knows of, so once the remote reads again the same press
// is reported, once.
TEST_F(KeyReportTest, AReportThatFindsNoRoomIsNotMade) {
    stalled_peer peer("\x1b[=1h");
    start(peer);
    const uint64_t filler = fill_send_path();
    EXPECT_EQ(quillex_key_event(5, 1), 0) << "the press could not be sent";
    peer.start_reading();
    const auto t0 = steady::now();
    while (peer.received().size() < filler && seconds_since(t0) < 10)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(peer.received().size(), filler);
    EXPECT_EQ(quillex_key_event(5, 1), 1) << "the unsent press was remembered as reported";
    EXPECT_EQ(quillex_key_event(5, 0), 1);
    const auto t1 = steady::now();
    while (count_of(peer.received(), "\x1b[=5k") == 0 && seconds_since(t1) < 5)
        std::this_thread::sleep_for(10ms);
    const std::string got = peer.received();
    EXPECT_EQ(count_of(got, "\x1b[=5K"), 1u);
    EXPECT_EQ(count_of(got, "\x1b[=5k"), 1u);
}

// A disconnect while a report waits for room ends the send: the report was not made.
TEST_F(KeyReportTest, AReportCutOffByADisconnectIsNotMade) {
    stalled_peer peer("\x1b[=1h");
    start(peer);
    fill_send_path();
    std::atomic<bool> entered{false};
    std::atomic<int> result{-1};
    std::thread key([&] {
        entered.store(true);
        result.store(quillex_key_event(6, 1));
    });
    while (!entered.load())
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);
    quillex_disconnect();
    key.join();
    EXPECT_EQ(result.load(), 0);
}

// While a report waits for room, the engine's key-mode change (made during a batch, with the
// bridge lock held) goes through at once instead of waiting for the send's second.
TEST_F(KeyReportTest, AWaitingReportDoesNotHoldUpTheKeyModeChange) {
    const struct {
        const char *name;
        std::function<void()> report;
    } cases[] = {
        {"a key press", [] { quillex_key_event(7, 1); }},
        {"the release of every key", [] { quillex_key_release_all(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        stalled_peer peer("\x1b[=1h");
        start(peer);
        ASSERT_EQ(quillex_key_event(9, 1), 1) << "sent while there is room";
        fill_send_path();
        std::atomic<bool> entered{false};
        std::atomic<steady::time_point> report_done{};
        std::thread reporter([&] {
            entered.store(true);
            c.report();
            report_done.store(steady::now());
        });
        while (!entered.load())
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(100ms);
        halcy_state *e = g_halcy;
        ASSERT_NE(e->key_mode_cb, nullptr);
        e->key_mode_cb(0, e->key_mode_cb_data); // as the engine does on CSI = 1 l
        const steady::time_point change_done = steady::now();
        reporter.join();
        // The send waits its whole second for room: the mode change finished long before.
        EXPECT_GT(std::chrono::duration<double>(report_done.load() - change_done).count(), 0.3);
        quillex_disconnect();
    }
}

// The free room of the send ring.
size_t send_room() {
    pthread_mutex_lock(&conn_outbuf.mutex);
    const size_t room = conn_buf_free(&conn_outbuf);
    pthread_mutex_unlock(&conn_outbuf.mutex);
    return room;
}

// With the send path full (the peer reads nothing, so nothing leaves the ring), leaves exactly
// `room` bytes free in the ring by adding filler or taking some of it out; the change in the
// bytes that will reach the peer.
int64_t leave_room(size_t room) {
    pthread_mutex_lock(&conn_outbuf.mutex);
    const size_t free = conn_buf_free(&conn_outbuf);
    int64_t change = 0;
    if (free > room) {
        const std::string more(free - room, 's');
        change = int64_t(conn_buf_put(&conn_outbuf, more.data(), more.size()));
    } else if (free < room) {
        std::vector<char> taken(room - free);
        change = -int64_t(conn_buf_get(&conn_outbuf, taken.data(), taken.size()));
    }
    pthread_mutex_unlock(&conn_outbuf.mutex);
    return change;
}

// Waits until the peer has received `bytes` bytes (or 20 s passed); what it received.
std::string received_all(stalled_peer &peer, uint64_t bytes) {
    const auto t0 = steady::now();
    while (peer.received().size() < bytes && seconds_since(t0) < 20)
        std::this_thread::sleep_for(10ms);
    return peer.received();
}

uint64_t bytes_sent() {
    connection_stats st{};
    quillex_get_connection_stats(&st);
    return st.bytes_sent;
}

// A key or mouse report that finds room for only part of it in the full send path is not
// queued at all: the call returns 0 and not one byte of it goes out, where its head alone would
// make the remote read the bytes after it as the report's rest. Threads pressing keys at the
// same time each wait their second side by side, the wait for their turn included, where they
// used to wait a second each behind one another (4 to 6 s for a few threads, a full second per
// thread ahead): the longest of 32 such calls stays within three times one call alone, measured
// here. Once the peer reads again, it has received the filler alone, and then the reports made
// after it, whole.
TEST_F(KeyReportTest, AReportThatDoesNotFitWholeIsNotQueuedAtAll) {
    stalled_peer peer("\x1b[=1h\x1b[?1000h");
    quillex_mouse_set_enabled(1);
    start(peer);
    const auto t_mode = steady::now();
    while (quillex_mouse_mode() != 1000 && seconds_since(t_mode) < 5) {
        quillex_wait_for_data(10);
        quillex_process_data();
    }
    ASSERT_EQ(quillex_mouse_mode(), 1000);
    fill_send_path();
    const int64_t changed = leave_room(3); // less than any report
    ASSERT_EQ(send_room(), 3u);
    const uint64_t queued = bytes_sent();

    const auto t0 = steady::now();
    EXPECT_EQ(quillex_key_event(65, 1), 0);
    const double one_call = seconds_since(t0);
    EXPECT_EQ(quillex_mouse_event(MOUSE_PRESS, 0, 1, 1), 0);
    EXPECT_EQ(send_room(), 3u) << "part of a report was queued";

    constexpr int threads = 32;
    std::vector<int> result(threads, -1);
    std::vector<double> took(threads, 0);
    std::atomic<bool> go{false};
    std::vector<std::thread> pressing;
    for (int i = 0; i < threads; ++i)
        pressing.emplace_back([&, i] {
            while (!go.load())
                std::this_thread::yield();
            const auto start = steady::now();
            result[size_t(i)] = quillex_key_event(100 + i, 1);
            took[size_t(i)] = seconds_since(start);
        });
    go.store(true);
    for (std::thread &t : pressing)
        t.join();
    const double longest = *std::max_element(took.begin(), took.end());
    printf("a refused key report alone: %.3f s; the longest of %d at once: %.3f s\n", one_call,
           threads, longest);
    for (int i = 0; i < threads; ++i)
        EXPECT_EQ(result[size_t(i)], 0) << "key " << 100 + i;
    EXPECT_LT(longest, 3 * one_call);
    EXPECT_EQ(send_room(), 3u) << "part of a report was queued";
    EXPECT_EQ(bytes_sent(), queued) << "a refused report was counted as sent";

    // The remote reads again: it received the filler, none of the refused reports, and then
    // the reports made now, whole.
    peer.start_reading();
    const uint64_t filler = uint64_t(int64_t(queued) + changed);
    ASSERT_EQ(received_all(peer, filler).size(), filler);
    EXPECT_EQ(quillex_key_event(65, 1), 1);
    EXPECT_EQ(quillex_mouse_event(MOUSE_PRESS, 0, 1, 1), 6);
    const std::string got = received_all(peer, filler + 12);
    const size_t first = got.find_first_not_of('s');
    EXPECT_EQ(first, filler) << "filler cut by " << got.substr(std::min(first, got.size()), 16);
    EXPECT_EQ(got.substr(std::min(first, got.size())), "\x1b[=65K\x1b[M !!");
}

// Stress 4: sends from one thread while another connects and disconnects, with processing and
// copies running: the sends never touch a connection that is being freed.
TEST_F(BridgeTest, StressSendsAgainstConnectAndDisconnect) {
    sink_server server("data \x1b[0m\r\n");
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread processing(process_loop, std::cref(stop));
    std::thread sender([&] {
        const uint8_t bytes[] = {'a', 'b', 'c'};
        while (!stop.load()) {
            int r = quillex_send_key('k');
            r += quillex_send_string("str");
            r += quillex_send_data(bytes, 3);
            if (r > 0)
                sent.fetch_add(r);
        }
    });
    std::thread render([&] {
        while (!stop.load()) {
            copy_ms();
            quillex_get_cursor_x();
            quillex_is_screen_dirty();
            std::this_thread::sleep_for(1ms);
        }
    });
    const auto end = steady::now() + std::chrono::duration<double>(stress_seconds());
    int cycles = 0;
    while (steady::now() < end) {
        if (quillex_connect("127.0.0.1", server.port(), 4, nullptr, nullptr))
            ++cycles;
        std::this_thread::sleep_for(std::chrono::milliseconds(cycles % 5));
        quillex_disconnect();
    }
    stop.store(true);
    processing.join();
    sender.join();
    render.join();
    EXPECT_GT(cycles, 10);
    EXPECT_GT(sent.load(), 0);
}

// Stress 5: the screen, scrollback, font and console exports from a render thread while another
// thread initialises, resizes, resets and destroys: no export reads a replaced engine, a freed
// grid or a destroyed lock, and a copy always has the size of a console that existed.
TEST(BridgeStress, ScreenExportsAgainstResizeResetAndDestroy) {
    quillex_destroy();
    std::atomic<bool> stop{false};
    std::atomic<long> copies{0}, odd_counts{0}, odd_fonts{0};
    std::thread render([&] {
        std::vector<uint32_t> w(100 * 30 + 1), fg(w.size()), bg(w.size());
        std::vector<uint8_t> font(2 + 256 * 16);
        while (!stop.load()) {
            const int n =
                quillex_get_screen_buffer_rgb(w.data(), fg.data(), bg.data(), int(w.size()));
            // 0 without a console; 80x25 after init, 100x30 and 80x24 after the resizes.
            if (n != 0 && n != 2000 && n != 3000 && n != 1920)
                odd_counts.fetch_add(1);
            const int id = quillex_get_current_font_id();
            if (id < 0 || id > 255)
                odd_fonts.fetch_add(1);
            quillex_get_font_bitmap(font.data(), int(font.size()));
            scrollback_info info{};
            quillex_get_scrollback_info(&info);
            quillex_get_scrollback_buffer(0, 1, w.data(), int(w.size()));
            uint32_t pal[16];
            quillex_get_palette(pal);
            int a, b, c, d;
            quillex_get_dirty_region(&a, &b, &c, &d);
            quillex_is_screen_dirty();
            quillex_get_cursor_x();
            quillex_get_screen_width();
            quillex_get_sixel_buffer(w.data(), int(w.size()));
            char status[64];
            quillex_get_status_info(status, sizeof status);
            copies.fetch_add(1);
        }
    });
    const auto end = steady::now() + std::chrono::duration<double>(stress_seconds());
    // At least five cycles whatever the time: a sanitizer build on a loaded machine needs a few
    // hundred milliseconds for one.
    int cycles = 0;
    while (steady::now() < end || cycles < 5) {
        ASSERT_EQ(quillex_init(), 1);
        quillex_set_terminal_size(100, 30);
        quillex_clear_screen();
        quillex_set_font_by_id(cycles % 4);
        quillex_set_terminal_size(80, 24);
        quillex_set_screen_mode(cycles % 2);
        quillex_destroy();
        ++cycles;
    }
    stop.store(true);
    render.join();
    EXPECT_GT(copies.load(), 0);
    EXPECT_EQ(odd_counts.load(), 0);
    EXPECT_EQ(odd_fonts.load(), 0);
}

// ---- The UI thread's calls against a busy processing thread

int stress_rounds() {
    const char *v = getenv("QX_STRESS_ROUNDS");
    const int n = v != nullptr ? atoi(v) : 0;
    return n > 0 ? n : 1000;
}

// The calls of the host's threads, each timed; a watchdog prints every thread's stack (through
// gdb, when it is installed) once a call has run for the limit, so that a call that blocks shows
// what it waits for while it still waits.
class call_log {
  public:
    static constexpr double LIMIT_S = 1.0;
    explicit call_log(int threads) : slots_(size_t(threads)) {
        watchdog_ = std::thread([this] { watch(); });
    }
    ~call_log() {
        stop_.store(true);
        watchdog_.join();
    }
    // Runs f as the call `name` of thread `slot`.
    template <class F> auto run(int slot, const char *name, F &&f) {
        slot_state &st = slots_[size_t(slot)];
        st.name.store(name);
        st.start_ns.store(now_ns());
        auto done = [&] {
            const double s = double(now_ns() - st.start_ns.load()) / 1e9;
            st.start_ns.store(0);
            std::lock_guard<std::mutex> guard(mutex_);
            ++calls_;
            if (s > longest_s_) {
                longest_s_ = s;
                longest_ = name;
            }
        };
        if constexpr (std::is_void_v<decltype(f())>) {
            f();
            done();
        } else {
            auto r = f();
            done();
            return r;
        }
    }
    double longest_s() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return longest_s_;
    }
    std::string longest() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return longest_;
    }
    long calls() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls_;
    }

  private:
    struct slot_state {
        std::atomic<const char *> name{""};
        std::atomic<int64_t> start_ns{0};
    };
    static int64_t now_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   steady::now().time_since_epoch())
            .count();
    }
    void watch() {
        bool dumped = false;
        while (!stop_.load()) {
            std::this_thread::sleep_for(50ms);
            for (const slot_state &st : slots_) {
                const int64_t t0 = st.start_ns.load();
                if (dumped || t0 == 0 || double(now_ns() - t0) / 1e9 < LIMIT_S)
                    continue;
                dumped = true;
                fprintf(stderr, "=== %s has run for %.1f s; the threads' stacks:\n", st.name.load(),
                        double(now_ns() - t0) / 1e9);
                if (system("command -v gdb >/dev/null 2>&1") == 0) {
                    const std::string cmd =
                        "gdb -p " + std::to_string(getpid()) +
                        " -batch -ex 'thread apply all bt 30' -ex 'print conn_api' 2>&1 | "
                        "grep -v '^\\[New LWP' >&2";
                    if (system(cmd.c_str()) != 0)
                        fprintf(stderr, "(gdb failed)\n");
                }
            }
        }
    }
    std::vector<slot_state> slots_;
    mutable std::mutex mutex_;
    double longest_s_ = 0;
    std::string longest_;
    long calls_ = 0;
    std::atomic<bool> stop_{false};
    std::thread watchdog_;
};

// What the board floods: text, queries that are answered, cache lists and small images.
std::string busy_flood() {
    using namespace hostile_streams;
    const std::string dot = dot_at(5, 5);
    std::string flood;
    for (int i = 0; i < 16; ++i) {
        flood += "\x1b[1;3" + std::to_string(i % 8) + "mline of text " + std::to_string(i) + "\r\n";
        if (i % 4 == 0)
            flood += "\x1b[6n\x1b[c";
        if (i % 8 == 0)
            flood += list() + dot_at(i * 3, i * 2);
    }
    return flood;
}

// A UI thread connects, disconnects, destroys, resizes and changes the screen mode, a hang-up
// thread disconnects now and then, a render thread copies the screen, while the processing thread
// works through a board's flood of text, answered queries, cache lists and images: a thousand
// rounds of connect, settings and hang-up or destroy, and every call returns within a second
// (the blocks this looks for lasted about a minute).
TEST(BridgeStress, UiCallsAgainstABusyProcessingThread) {
    char dir[] = "/tmp/qx_ui_stress_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string cache = std::string(dir) + "/cache";
    ASSERT_TRUE(hostile_streams::make_cache(cache, 20, 0));
    quillex_destroy();
    ASSERT_EQ(quillex_init(), 1);
    quillex_set_apc_cache_dir(cache.c_str());
    sink_server server(busy_flood());
    enum { UI, HANG_UP, PROCESSING, RENDER, SLOTS };
    call_log log(SLOTS);
    std::atomic<bool> stop{false};
    std::thread processing([&] {
        while (!stop.load()) {
            log.run(PROCESSING, "quillex_wait_for_data(5)",
                    [] { return quillex_wait_for_data(5); });
            const int r =
                log.run(PROCESSING, "quillex_process_data", [] { return quillex_process_data(); });
            if (r == PROCESS_ZMODEM_DOWNLOAD)
                quillex_push_zmodem_buffer();
        }
    });
    std::thread render([&] {
        std::vector<uint32_t> w(200 * 60);
        while (!stop.load()) {
            log.run(RENDER, "quillex_get_screen_buffer",
                    [&] { return quillex_get_screen_buffer(w.data(), int(w.size())); });
            std::this_thread::sleep_for(1ms);
        }
    });
    std::thread hang_up([&] {
        std::mt19937 rng(5);
        while (!stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 20));
            log.run(HANG_UP, "quillex_disconnect (hang-up thread)", [] { quillex_disconnect(); });
        }
    });
    (void)bridge_take_overtaken_max();
    std::mt19937 rng(23);
    const int sizes[][2] = {{80, 25}, {100, 30}, {132, 50}};
    const int rounds = stress_rounds();
    int connected = 0;
    for (int round = 0; round < rounds; ++round) {
        connected += log.run(UI, "quillex_connect", [&] {
            return quillex_connect("127.0.0.1", server.port(), QUILLEX_PROTO_RAW, nullptr, nullptr);
        });
        const unsigned what = rng() % 8;
        if (what == 0) { // a destroy right after the connect
            log.run(UI, "quillex_destroy", [] { quillex_destroy(); });
            log.run(UI, "quillex_init", [] { return quillex_init(); });
            quillex_set_apc_cache_dir(cache.c_str());
            continue;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        const int *size = sizes[rng() % 3];
        log.run(UI, "quillex_set_terminal_size",
                [&] { quillex_set_terminal_size(size[0], size[1]); });
        log.run(UI, "quillex_is_connected", [] { return quillex_is_connected(); });
        log.run(UI, "quillex_set_screen_mode", [&] { quillex_set_screen_mode(int(rng() % 12)); });
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
        if (what < 3) {
            log.run(UI, "quillex_destroy", [] { quillex_destroy(); });
            log.run(UI, "quillex_init", [] { return quillex_init(); });
            quillex_set_apc_cache_dir(cache.c_str());
        } else {
            log.run(UI, "quillex_disconnect", [] { quillex_disconnect(); });
        }
    }
    const uint64_t overtaken = bridge_take_overtaken_max();
    stop.store(true);
    processing.join();
    render.join();
    hang_up.join();
    quillex_disconnect();
    quillex_set_apc_cache_dir(nullptr);
    quillex_destroy();
    std::system(("rm -rf " + std::string(dir)).c_str());
    printf("%d rounds, %d connected, %ld calls; the longest: %s, %.3f s; processing holds begun "
           "while one call waited for the lock: %llu\n",
           rounds, connected, log.calls(), log.longest().c_str(), log.longest_s(),
           static_cast<unsigned long long>(overtaken));
    EXPECT_GT(connected, rounds / 4);
    EXPECT_LT(log.longest_s(), call_log::LIMIT_S) << log.longest();
    EXPECT_LE(overtaken, OVERTAKEN_MAX);
}

} // namespace
