// The hostile streams whose work outgrew their bytes (tests/bridge/hostile_streams.h), each
// played at full size (macros of a megabyte) by a loopback peer through quillex_process_data
// while a host thread copies the screen every 2 ms and a UI thread asks quillex_is_connected and
// sets the terminal size (unchanged) every 5 ms: the longest and the 99th-percentile wait of a
// copy and of a UI call, the longest call, the most work one call did, and the time the stream
// took to be processed. The hold tests count the work; the milliseconds are here.
//
// BridgeCacheList plays the cache streams of the same header the same way: lists of a cache of
// 30,000 files, alone and replayed 20 and 200 times by a macro, a replayed list of a pattern that
// walks 27,000 files in 900 folders, and a list right behind a 45 MB store.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/bridge/hostile_streams.h"
#include "bridge/bridge_internal.h"
#include "console/halcy_internal.h"
#include "extensions/extensions_internal.h"
#include "quillexcore/quillex.h"

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_since(steady::time_point t) {
    return std::chrono::duration<double, std::milli>(steady::now() - t).count();
}

double thread_cpu_ms() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) * 1e-6;
}

const std::vector<hostile_streams::row> &rows() {
    static const std::vector<hostile_streams::row> r = hostile_streams::hostile_rows(0xFFFFF);
    return r;
}

// A peer on 127.0.0.1 that sends `bytes` once the library has connected, then reads what it is
// sent until it is let go.
class sender {
  public:
    explicit sender(const std::string &bytes) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listener_, 1);
        getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, bytes] {
            fd_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd_ < 0)
                return;
            size_t at = 0;
            std::vector<char> buf(65536);
            while (!stop_.load()) {
                pollfd p{fd_, short(POLLIN | (at < bytes.size() ? POLLOUT : 0)), 0};
                if (poll(&p, 1, 20) <= 0)
                    continue;
                if (p.revents & POLLIN) {
                    const ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
                    if (n == 0)
                        break;
                    received_.fetch_add(n > 0 ? size_t(n) : 0);
                }
                if ((p.revents & POLLOUT) && at < bytes.size()) {
                    const ssize_t n = send(fd_, bytes.data() + at, bytes.size() - at,
                                           MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n < 0 && errno != EAGAIN)
                        break;
                    at += size_t(std::max<ssize_t>(n, 0));
                }
            }
        });
    }
    ~sender() {
        stop_.store(true);
        thread_.join();
        if (fd_ >= 0)
            close(fd_);
        close(listener_);
    }
    uint16_t port() const { return port_; }
    size_t received() const { return received_.load(); }

  private:
    int listener_ = -1, fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> received_{0};
    std::thread thread_;
};

// The host's other threads while a stream is processed: a render thread copying the screen every
// 2 ms and a UI thread asking whether the connection is up and setting the terminal size (as it
// is) every 5 ms, each keeping how long its calls took.
class host_threads {
  public:
    host_threads(int width, int height)
        : copier_([this, width, height] {
              std::vector<uint32_t> words(size_t(width) * height), fg(words.size()),
                  bg(words.size());
              while (!stop_.load()) {
                  const auto t0 = steady::now();
                  quillex_get_screen_buffer_rgb(words.data(), fg.data(), bg.data(),
                                                int(words.size()));
                  note(copies_, ms_since(t0));
                  std::this_thread::sleep_for(2ms);
              }
          }),
          ui_thread_([this, width, height] {
              while (!stop_.load()) {
                  auto t0 = steady::now();
                  quillex_is_connected();
                  note(ui_waits_, ms_since(t0));
                  t0 = steady::now();
                  quillex_set_terminal_size(width, height);
                  note(ui_waits_, ms_since(t0));
                  std::this_thread::sleep_for(5ms);
              }
          }) {}
    ~host_threads() { finish(); }
    void finish() {
        if (!stop_.exchange(true)) {
            copier_.join();
            ui_thread_.join();
        }
    }
    // The longest and the 99th-percentile time of the copies and of the UI calls.
    void report(benchmark::State &state) {
        finish();
        put(state, copies_, "copy_wait");
        put(state, ui_waits_, "ui_wait");
    }

  private:
    void note(std::vector<double> &v, double ms) {
        std::lock_guard<std::mutex> guard(mutex_);
        v.push_back(ms);
    }
    void put(benchmark::State &state, std::vector<double> &v, const std::string &name) {
        std::sort(v.begin(), v.end());
        state.counters[name + "_longest_ms"] = v.empty() ? 0 : v.back();
        state.counters[name + "_p99_ms"] = v.empty() ? 0 : v[v.size() * 99 / 100];
    }
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<double> copies_, ui_waits_;
    std::thread copier_, ui_thread_;
};

// Processes what the peer sends until all of it (`total` bytes) was received and carried out, or
// ten minutes passed: the longest call (in time and in thread CPU) and the most work one call did.
struct processed {
    double call_ms = 0, call_cpu_ms = 0, total_ms = 0;
    uint64_t work = 0;
};
processed process_stream(size_t total) {
    processed p;
    (void)bridge_take_hold_work_max();
    const auto start = steady::now();
    connection_stats st{};
    while (ms_since(start) < 600000) {
        quillex_wait_for_data(10);
        const auto c0 = steady::now();
        const double cpu0 = thread_cpu_ms();
        quillex_process_data();
        p.call_cpu_ms = std::max(p.call_cpu_ms, thread_cpu_ms() - cpu0);
        p.call_ms = std::max(p.call_ms, ms_since(c0));
        p.work = std::max(p.work, bridge_take_hold_work_max());
        quillex_get_connection_stats(&st);
        if (st.bytes_received >= total && quillex_data_waiting() == 0 &&
            apc_deferred() == APC_DEFERRED_NONE)
            break;
    }
    p.total_ms = ms_since(start);
    return p;
}

void BM_BridgeHostileHold(benchmark::State &state) {
    const hostile_streams::row &r = rows()[size_t(state.range(0))];
    state.SetLabel(std::string(r.what) + " " + std::to_string(r.width) + "x" +
                   std::to_string(r.height) + ", " + std::to_string(r.bytes.size()) + " B");
    for (auto _ : state) {
        quillex_disconnect();
        quillex_destroy();
        quillex_init();
        quillex_set_terminal_size(r.width, r.height);
        sender peer(r.bytes);
        if (quillex_connect("127.0.0.1", peer.port(), QUILLEX_PROTO_RAW, nullptr, nullptr) != 1) {
            state.SkipWithError("no connection");
            return;
        }
        host_threads host(r.width, r.height);
        const processed p = process_stream(r.bytes.size());
        host.report(state);
        quillex_disconnect();
        state.counters["call_longest_ms"] = p.call_ms;
        state.counters["call_cpu_longest_ms"] = p.call_cpu_ms;
        state.counters["work_most_in_a_call"] = double(p.work);
        state.counters["stream_ms"] = p.total_ms;
    }
}
BENCHMARK(BM_BridgeHostileHold)
    ->DenseRange(0, int(hostile_streams::hostile_rows(0xFFFFF).size()) - 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

const std::vector<hostile_streams::cache_row> &cache_rows() {
    static const std::vector<hostile_streams::cache_row> r =
        hostile_streams::cache_rows(30000, 27000, 900, size_t(45) << 20);
    return r;
}

void BM_BridgeCacheList(benchmark::State &state) {
    const hostile_streams::cache_row &r = cache_rows()[size_t(state.range(0))];
    state.SetLabel(std::string(r.what) + ", " + std::to_string(r.files) + " files" +
                   (r.folders > 0 ? " in " + std::to_string(r.folders) + " folders" : "") +
                   (r.stored > 0 ? ", " + std::to_string(r.stored >> 20) + " MB stored" : ""));
    char dir[] = "/tmp/qx_cache_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("no folder");
        return;
    }
    const std::string cache = std::string(dir) + "/cache";
    if (!hostile_streams::make_cache(cache, r.files, r.folders)) {
        state.SkipWithError("the cache could not be made");
        return;
    }
    std::string bytes;
    if (r.stored > 0)
        bytes = hostile_streams::apc("Quillex:C;S;big.bin;" +
                                     hostile_streams::b64(std::string(r.stored, 'x')));
    bytes += r.bytes;
    for (auto _ : state) {
        quillex_disconnect();
        quillex_destroy();
        quillex_init();
        // The size the UI thread sets again and again: a new size would restart the engine.
        quillex_set_terminal_size(80, 25);
        quillex_set_apc_cache_dir(cache.c_str());
        sender peer(bytes);
        if (quillex_connect("127.0.0.1", peer.port(), QUILLEX_PROTO_RAW, nullptr, nullptr) != 1) {
            state.SkipWithError("no connection");
            break;
        }
        host_threads host(80, 25);
        const cache_list_work before = apc_cache_list_work();
        const processed p = process_stream(bytes.size());
        const auto state_start = steady::now();
        host.report(state);
        // The replies still on their way (as long as they keep arriving, two seconds at most).
        for (size_t seen = SIZE_MAX; seen != peer.received() && ms_since(state_start) < 2000;) {
            seen = peer.received();
            std::this_thread::sleep_for(100ms);
        }
        quillex_disconnect();
        const cache_list_work after = apc_cache_list_work();
        state.counters["call_longest_ms"] = p.call_ms;
        state.counters["stream_ms"] = p.total_ms;
        state.counters["reply_bytes"] = double(peer.received());
        state.counters["walks"] = double(after.walks - before.walks);
        state.counters["entries_walked"] = double(after.entries - before.entries);
    }
    quillex_set_apc_cache_dir(nullptr);
    quillex_destroy();
    std::system(("rm -rf " + std::string(dir)).c_str());
}
BENCHMARK(BM_BridgeCacheList)
    ->DenseRange(0, int(hostile_streams::cache_rows(0, 0, 0, 0).size()) - 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
