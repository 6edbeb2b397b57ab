// The QUARN stream filter on the host's road: ansilove's example art (32 MiB) replayed by socat
// through quillex_process_data, next to the same art with QUARN frames mixed in (frames of real
// binaries of this machine, 10% of the bytes), in one run, while the host polls the module queue
// after every batch. The filter's own cost is the time quarn_stream_feed takes over the mixed
// bytes in the bridge's batches with a feed that does nothing; it is reported as a share of the
// mixed replay (goal: under 5%).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_peers.h"
#include "extensions/extensions_internal.h"
#include "quillexcore/quillex.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr size_t k_art_size = size_t{32} << 20;
constexpr size_t k_frame_payload = 4000;
const char *const k_socat = "/usr/bin/socat";
const char *const k_art_dir = "/usr/share/doc/ansilove/examples";

double since(steady::time_point t) {
    return std::chrono::duration<double>(steady::now() - t).count();
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string art_corpus() {
    std::string art;
    for (const char *sub : {"burps/bs-alove.ans", "burps/bs-ansilove.ans", "cleaner/cl!-al02.ans",
                            "cleaner/cl!-al05.ans", "nail/n-silove.ans"}) {
        std::string one = read_file(std::string(k_art_dir) + "/" + sub);
        art += one.substr(0, one.find('\x1a')) + "\x1b[0m\r\n";
    }
    if (art.size() < 100)
        return "";
    std::string data;
    data.reserve(k_art_size);
    while (data.size() < k_art_size)
        data += art;
    data.resize(k_art_size);
    return data;
}

std::string frame(const std::string &payload) {
    std::string out = "\x1b_Vantrel:QUARN;Bin;";
    for (char c : payload) {
        if (c == '=' || c == '\x1b') {
            out += '=';
            out += char(uint8_t(c) + 64);
        } else {
            out += c;
        }
    }
    return out + "\x1b\\";
}

// The art with a frame after every stretch of art, so that frames are 10% of the bytes. The
// payloads are consecutive pieces of /usr/bin/ls and libc.
std::string mixed_corpus(const std::string &art) {
    std::string bin = read_file("/usr/bin/ls") + read_file("/lib/x86_64-linux-gnu/libc.so.6");
    if (bin.size() < k_frame_payload)
        return "";
    const size_t frame_bytes = frame(bin.substr(0, k_frame_payload)).size();
    const size_t stretch = frame_bytes * 9; // art : frames = 9 : 1
    std::string out;
    out.reserve(art.size() + art.size() / 8);
    size_t b = 0;
    for (size_t a = 0; a < art.size(); a += stretch) {
        out.append(art, a, stretch);
        if (b + k_frame_payload > bin.size())
            b = 0;
        out += frame(bin.substr(b, k_frame_payload));
        b += k_frame_payload;
    }
    return out;
}

// One replay of the file by socat through the bridge, the host draining the QUARN queue after
// every batch; its seconds (negative when it stalled), and the modules polled.
double replay(const std::string &path, size_t size, int *modules) {
    const uint16_t port = bench_peers::free_port();
    pid_t pid = bench_peers::spawn_bounded(
        300, {k_socat, "-u", "OPEN:" + path,
              "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr"});
    quillex_init();
    bool connected = false;
    for (int i = 0; i < 200 && !connected; ++i) {
        connected = quillex_connect("127.0.0.1", port, QUILLEX_PROTO_RAW, nullptr, nullptr) != 0;
        if (!connected)
            usleep(10000);
    }
    double s = -1;
    if (connected) {
        std::vector<char> buf(70000);
        connection_stats st{};
        auto t0 = steady::now(), last = t0;
        uint64_t seen = 0;
        for (;;) {
            quillex_wait_for_data(20);
            quillex_process_data();
            while (quillex_quarn_poll(buf.data(), int(buf.size())) > 0)
                ++*modules;
            quillex_get_connection_stats(&st);
            if (st.bytes_received >= size) {
                s = since(t0);
                break;
            }
            if (st.bytes_received != seen) {
                seen = st.bytes_received;
                last = steady::now();
            } else if (since(last) > 10) {
                break;
            }
        }
    }
    quillex_disconnect();
    quillex_destroy();
    bench_peers::finish(pid);
    return s;
}

// quarn_stream_feed alone over the bytes, in the bridge's 4096-byte batches, with a feed that
// does nothing; the queue drained as the host would.
double filter_alone(const std::string &bytes) {
    quarn_session_reset();
    std::vector<char> buf(70000);
    size_t handed = 0;
    auto t0 = steady::now();
    for (size_t o = 0; o < bytes.size(); o += 4096) {
        quarn_stream_feed(
            reinterpret_cast<const uint8_t *>(bytes.data()) + o,
            std::min<size_t>(4096, bytes.size() - o),
            [](const uint8_t *, size_t n, void *ctx) { *static_cast<size_t *>(ctx) += n; },
            &handed);
        while (quillex_quarn_poll(buf.data(), int(buf.size())) > 0) {
        }
    }
    double s = since(t0);
    benchmark::DoNotOptimize(handed);
    return s;
}

void BM_QuarnFilterInArtReplay(benchmark::State &state) {
    if (access(k_socat, X_OK) != 0) {
        state.SkipWithError("socat is not installed (package socat)");
        return;
    }
    const std::string art = art_corpus();
    const std::string mixed = art.empty() ? "" : mixed_corpus(art);
    if (mixed.empty()) {
        state.SkipWithError("ansilove's example art is not installed (package ansilove)");
        return;
    }
    const std::string art_path = "/tmp/qx_apc_bench_art.ans",
                      mixed_path = "/tmp/qx_apc_bench_mixed";
    std::ofstream(art_path, std::ios::binary) << art;
    std::ofstream(mixed_path, std::ios::binary) << mixed;
    double plain_s = 0, mixed_s = 0, filter_s = 0;
    int modules = 0;
    for (auto _ : state) {
        bench_peers::quiet_stderr quiet;
        int ignored = 0;
        double p = replay(art_path, art.size(), &ignored);
        double m = replay(mixed_path, mixed.size(), &modules);
        if (p < 0 || m < 0) {
            state.SkipWithError("a replay stalled");
            break;
        }
        plain_s += p;
        mixed_s += m;
        filter_s += filter_alone(mixed);
        state.SetIterationTime(m);
    }
    unlink(art_path.c_str());
    unlink(mixed_path.c_str());
    const double n = double(state.iterations());
    state.counters["frame_share_pct"] =
        double(mixed.size() - art.size()) / double(mixed.size()) * 100;
    state.counters["modules_per_replay"] = double(modules) / n;
    state.counters["plain_MiB_s"] = double(art.size()) / (1 << 20) * n / plain_s;
    state.counters["mixed_MiB_s"] = double(mixed.size()) / (1 << 20) * n / mixed_s;
    state.counters["mixed_over_plain_pct"] = (mixed_s / plain_s - 1) * 100;
    state.counters["filter_MiB_s"] = double(mixed.size()) / (1 << 20) * n / filter_s;
    state.counters["filter_pct_of_replay"] = filter_s / mixed_s * 100;
}
BENCHMARK(BM_QuarnFilterInArtReplay)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
