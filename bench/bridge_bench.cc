// The host's road, measured: ansilove's example art repeated to 64 MiB, played by socat over raw
// TCP and taken through quillex_process_data into the screen, next to the engine alone on the same
// bytes in the same run (the ratio is the bridge's cost); the screen copy's time while processing
// runs; and the copy latency seen by a 60 Hz render thread under a saturated replay.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_peers.h"
#include "bridge/bridge_internal.h"
#include "console/halcy_internal.h"
#include "quillexcore/quillex.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr size_t k_corpus_size = size_t{64} << 20;
const char *const k_socat = "/usr/bin/socat";
const char *const k_art_dir = "/usr/share/doc/ansilove/examples";

double since(steady::time_point t) {
    return std::chrono::duration<double>(steady::now() - t).count();
}

// The five example files (each up to its end-of-file mark) repeated to 64 MiB, written once.
const std::string &corpus_file() {
    static std::string path;
    if (!path.empty())
        return path;
    std::string art;
    for (const char *sub : {"burps/bs-alove.ans", "burps/bs-ansilove.ans", "cleaner/cl!-al02.ans",
                            "cleaner/cl!-al05.ans", "nail/n-silove.ans"}) {
        std::ifstream in(std::string(k_art_dir) + "/" + sub, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string one = ss.str();
        art += one.substr(0, one.find('\x1a')) + "\x1b[0m\r\n";
    }
    if (art.size() < 100)
        return path;
    std::string data;
    data.reserve(k_corpus_size);
    while (data.size() < k_corpus_size)
        data += art;
    data.resize(k_corpus_size);
    path = "/tmp/qx_bridge_bench_corpus.ans";
    std::ofstream(path, std::ios::binary) << data;
    return path;
}

std::string corpus_bytes() {
    std::ifstream in(corpus_file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// socat playing the corpus once to the first client, bounded by timeout(1).
struct socat_peer {
    uint16_t port = bench_peers::free_port();
    pid_t pid = bench_peers::spawn_bounded(
        300, {k_socat, "-u", "OPEN:" + corpus_file(),
              "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr"});
    ~socat_peer() { bench_peers::finish(pid); }
    // Connects the bridge, retrying while socat starts.
    bool connect() const {
        for (int i = 0; i < 200; ++i) {
            if (quillex_connect("127.0.0.1", port, QUILLEX_PROTO_RAW, nullptr, nullptr))
                return true;
            usleep(10000);
        }
        return false;
    }
};

// Processes until the whole corpus was received; false when it stalls for 10 s.
bool process_all() {
    connection_stats st{};
    auto last = steady::now();
    uint64_t seen = 0;
    while (true) {
        quillex_wait_for_data(20);
        quillex_process_data();
        quillex_get_connection_stats(&st);
        if (st.bytes_received >= k_corpus_size)
            return true;
        if (st.bytes_received != seen) {
            seen = st.bytes_received;
            last = steady::now();
        } else if (since(last) > 10) {
            return false;
        }
    }
}

// Seconds for the engine alone to take the corpus in 4096-byte writes (the bridge's batch size).
double engine_alone(const std::string &bytes) {
    initvidkit(0);
    std::vector<screen_cell> scrollback(size_t(132) * 1000);
    halcy_state *e = halcy_init(24, 80, 1, 1, 1000, 132, scrollback.data(), 0);
    halcy_start(e);
    char reply[256];
    int speed = -1;
    auto t0 = steady::now();
    for (size_t o = 0; o < bytes.size(); o += 4096)
        halcy_write(e, bytes.data() + o, int(std::min<size_t>(4096, bytes.size() - o)), reply,
                    sizeof reply, &speed);
    double s = since(t0);
    halcy_end(e, 0);
    linux_vidkit_cleanup();
    return s;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

bool have_inputs(benchmark::State &state) {
    if (access(k_socat, X_OK) != 0) {
        state.SkipWithError("socat is not installed (package socat)");
        return false;
    }
    if (corpus_file().empty()) {
        state.SkipWithError("ansilove's example art is not installed (package ansilove)");
        return false;
    }
    return true;
}

// (1) 64 MiB of art from socat through quillex_process_data, against the engine alone. Each run
// times both back to back, so the ratio of a run sees one load; the figures are the medians over
// the runs, with the load average beside them.
void BM_BridgeArtReplay64MiB(benchmark::State &state) {
    if (!have_inputs(state))
        return;
    const std::string bytes = corpus_bytes();
    std::vector<double> bridge_s, engine_s, overhead;
    for (auto _ : state) {
        bench_peers::quiet_stderr quiet;
        const double engine = engine_alone(bytes);
        quillex_init();
        socat_peer peer;
        if (!peer.connect()) {
            state.SkipWithError("could not connect to socat");
            break;
        }
        auto t0 = steady::now();
        bool whole = process_all();
        double s = since(t0);
        quillex_disconnect();
        quillex_destroy();
        if (!whole) {
            state.SkipWithError("the replay stalled");
            break;
        }
        state.SetIterationTime(s);
        bridge_s.push_back(s);
        engine_s.push_back(engine);
        overhead.push_back((s / engine - 1) * 100);
    }
    if (overhead.empty())
        return;
    const double mib = double(k_corpus_size) / (1 << 20);
    double load[3] = {};
    getloadavg(load, 3);
    state.SetBytesProcessed(int64_t(k_corpus_size) * state.iterations());
    state.counters["runs"] = double(overhead.size());
    state.counters["bridge_MiB_s"] = mib / percentile(bridge_s, 0.5);
    state.counters["engine_MiB_s"] = mib / percentile(engine_s, 0.5);
    state.counters["overhead_pct_median"] = percentile(overhead, 0.5);
    state.counters["overhead_pct_min"] = percentile(overhead, 0);
    state.counters["overhead_pct_max"] = percentile(overhead, 1);
    state.counters["load1"] = load[0];
}
BENCHMARK(BM_BridgeArtReplay64MiB)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

// (2) quillex_get_screen_buffer_rgb at 80x25 and 132x60 while the processing thread replays.
void BM_BridgeScreenCopyWhileProcessing(benchmark::State &state) {
    if (!have_inputs(state))
        return;
    const int w = int(state.range(0)), h = int(state.range(1));
    bench_peers::quiet_stderr quiet;
    quillex_set_terminal_size(w, h);
    quillex_init();
    socat_peer peer;
    if (!peer.connect()) {
        state.SkipWithError("could not connect to socat");
        quillex_destroy();
        return;
    }
    std::atomic<bool> done{false};
    std::thread processing([&] {
        process_all();
        done.store(true);
    });
    std::vector<uint32_t> words(size_t(w * h)), fg(size_t(w * h)), bg(size_t(w * h));
    std::vector<double> us;
    for (auto _ : state) {
        auto t0 = steady::now();
        benchmark::DoNotOptimize(
            quillex_get_screen_buffer_rgb(words.data(), fg.data(), bg.data(), w * h));
        us.push_back(since(t0) * 1e6);
        if (done.load())
            state.SkipWithError("the replay ended before the copies did");
    }
    processing.join();
    quillex_disconnect();
    quillex_destroy();
    double load[3] = {};
    getloadavg(load, 3);
    state.counters["copy_p50_us"] = percentile(us, 0.5);
    state.counters["copy_p99_us"] = percentile(us, 0.99);
    state.counters["load1"] = load[0];
}
BENCHMARK(BM_BridgeScreenCopyWhileProcessing)->Args({80, 25})->Args({132, 60})->Iterations(2000);

// (3) A render thread copying at 60 Hz under a saturated replay: the latency of its copies, and
// the replay's throughput with the copies going on.
void BM_BridgeRenderThreadUnderReplay(benchmark::State &state) {
    if (!have_inputs(state))
        return;
    std::vector<double> us;
    double total_s = 0;
    for (auto _ : state) {
        bench_peers::quiet_stderr quiet;
        quillex_init();
        socat_peer peer;
        if (!peer.connect()) {
            state.SkipWithError("could not connect to socat");
            break;
        }
        std::atomic<bool> done{false};
        std::thread render([&] {
            std::vector<uint32_t> words(80 * 25), fg(80 * 25), bg(80 * 25);
            while (!done.load()) {
                auto t0 = steady::now();
                quillex_get_screen_buffer_rgb(words.data(), fg.data(), bg.data(), 80 * 25);
                us.push_back(since(t0) * 1e6);
                std::this_thread::sleep_for(std::chrono::microseconds(16667));
            }
        });
        auto t0 = steady::now();
        process_all();
        double s = since(t0);
        done.store(true);
        render.join();
        quillex_disconnect();
        quillex_destroy();
        state.SetIterationTime(s);
        total_s += s;
    }
    state.counters["copies"] = double(us.size());
    state.counters["copy_p99_us"] = percentile(us, 0.99);
    state.counters["copy_max_us"] = us.empty() ? 0 : *std::max_element(us.begin(), us.end());
    state.counters["bridge_MiB_s"] =
        double(k_corpus_size) / (1 << 20) * double(state.iterations()) / total_s;
}
BENCHMARK(BM_BridgeRenderThreadUnderReplay)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

} // namespace
