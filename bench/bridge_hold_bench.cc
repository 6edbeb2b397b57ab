// The hostile streams whose work outgrew their bytes (tests/bridge/hostile_streams.h), each
// played at full size (macros of a megabyte) by a loopback peer through quillex_process_data
// while a host thread copies the screen every 2 ms: the longest and the 99th-percentile wait of a
// copy for the bridge lock, the longest call, the most work one call did, and the time the
// stream took to be processed. The hold tests count the work; the milliseconds are here.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// A peer on 127.0.0.1 that sends `bytes` once the library has connected, then waits.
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
            for (size_t at = 0; fd_ >= 0 && at < bytes.size();) {
                const ssize_t n = send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                at += size_t(n);
            }
        });
    }
    ~sender() {
        thread_.join();
        if (fd_ >= 0)
            close(fd_);
        close(listener_);
    }
    uint16_t port() const { return port_; }

  private:
    int listener_ = -1, fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

void BM_BridgeHostileHold(benchmark::State &state) {
    const hostile_streams::row &r = rows()[size_t(state.range(0))];
    state.SetLabel(std::string(r.what) + " " + std::to_string(r.width) + "x" +
                   std::to_string(r.height) + ", " + std::to_string(r.bytes.size()) + " B");
    double longest = 0, p99 = 0, call_ms = 0, call_cpu_ms = 0, total_ms = 0;
    uint64_t work = 0;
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
        std::atomic<bool> stop{false};
        std::vector<double> waits;
        std::thread copier([&] {
            std::vector<uint32_t> words(size_t(r.width) * r.height), fg(words.size()),
                bg(words.size());
            while (!stop.load()) {
                const auto t0 = steady::now();
                quillex_get_screen_buffer_rgb(words.data(), fg.data(), bg.data(),
                                              int(words.size()));
                waits.push_back(ms_since(t0));
                std::this_thread::sleep_for(2ms);
            }
        });
        (void)bridge_take_hold_work_max();
        const auto start = steady::now();
        connection_stats st{};
        while (ms_since(start) < 600000) {
            quillex_wait_for_data(10);
            const auto c0 = steady::now();
            const double cpu0 = thread_cpu_ms();
            quillex_process_data();
            call_cpu_ms = std::max(call_cpu_ms, thread_cpu_ms() - cpu0);
            call_ms = std::max(call_ms, ms_since(c0));
            work = std::max(work, bridge_take_hold_work_max());
            quillex_get_connection_stats(&st);
            if (st.bytes_received >= r.bytes.size() && quillex_data_waiting() == 0 &&
                apc_deferred() == APC_DEFERRED_NONE)
                break;
        }
        total_ms = ms_since(start);
        stop.store(true);
        copier.join();
        quillex_disconnect();
        std::sort(waits.begin(), waits.end());
        if (!waits.empty()) {
            longest = std::max(longest, waits.back());
            p99 = std::max(p99, waits[waits.size() * 99 / 100]);
        }
    }
    state.counters["copy_wait_longest_ms"] = longest;
    state.counters["copy_wait_p99_ms"] = p99;
    state.counters["call_longest_ms"] = call_ms;
    state.counters["call_cpu_longest_ms"] = call_cpu_ms;
    state.counters["work_most_in_a_call"] = double(work);
    state.counters["stream_ms"] = total_ms;
}
BENCHMARK(BM_BridgeHostileHold)
    ->DenseRange(0, int(hostile_streams::hostile_rows(0xFFFFF).size()) - 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
