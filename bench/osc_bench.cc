// Hyperlinks on the received-data path: ansilove's example art (16 MiB) replayed by socat
// through quillex_process_data, next to the same art with a hyperlink open over every line, in
// one run. With a link open the engine tells the link map of every printed run, scroll and clear,
// so this is the link map's whole cost on the host's road (goal: within 5% of the plain replay).
// Two linked forms: one URI on every line (its id is reused), and sixteen URIs in turn (a new id
// for every line, so ids are recycled and the cells of each recycled id cleared).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_peers.h"
#include "console/halcy_internal.h"
#include "extensions/extensions_internal.h"
#include "quillexcore/extensions.h"
#include "quillexcore/quillex.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr size_t k_art_size = size_t{16} << 20;
const char *const k_socat = "/usr/bin/socat";
const char *const k_art_dir = "/usr/share/doc/ansilove/examples";

double since(steady::time_point t) {
    return std::chrono::duration<double>(steady::now() - t).count();
}

// CPU seconds of the calling thread, which runs the processing: on a loaded machine this moves
// much less than the wall time.
double thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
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

// Every line of the art inside a link: opened after each line feed, closed before each CR LF.
std::string linked_corpus(const std::string &art, int uris) {
    std::string out;
    out.reserve(art.size() * 2);
    int line = 0;
    auto open = [&] {
        out += "\x1b]8;;https://bbs.example/line/" + std::to_string(line++ % uris) + "\x1b\\";
    };
    open();
    for (size_t i = 0; i < art.size(); ++i) {
        if (art[i] == '\r' && i + 1 < art.size() && art[i + 1] == '\n') {
            out += "\x1b]8;;\x1b\\\r\n";
            ++i;
            open();
        } else {
            out += art[i];
        }
    }
    return out;
}

// One replay of the file by socat through the bridge; its seconds (negative when it stalled),
// and the processing thread's CPU seconds in *cpu.
double replay(const std::string &path, size_t size, double *cpu) {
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
        connection_stats st{};
        const double c0 = thread_cpu();
        auto t0 = steady::now(), last = t0;
        uint64_t seen = 0;
        for (;;) {
            quillex_wait_for_data(20);
            quillex_process_data();
            quillex_get_connection_stats(&st);
            if (st.bytes_received >= size) {
                s = since(t0);
                *cpu = thread_cpu() - c0;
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

// Rates are of the art's own bytes, so that the link sequences' extra bytes count as cost.
void report_rates(benchmark::State &state, size_t art_size, double plain_s, double one_s,
                  double many_s) {
    const double mib = double(art_size) / (1 << 20) * double(state.iterations());
    state.counters["plain_art_MiB_s"] = mib / plain_s;
    state.counters["one_link_art_MiB_s"] = mib / one_s;
    state.counters["sixteen_links_art_MiB_s"] = mib / many_s;
    state.counters["one_link_over_plain_pct"] = (one_s / plain_s - 1) * 100;
    state.counters["sixteen_links_over_plain_pct"] = (many_s / plain_s - 1) * 100;
}

void BM_LinksInArtReplay(benchmark::State &state) {
    if (access(k_socat, X_OK) != 0) {
        state.SkipWithError("socat is not installed (package socat)");
        return;
    }
    const std::string art = art_corpus();
    if (art.empty()) {
        state.SkipWithError("ansilove's example art is not installed (package ansilove)");
        return;
    }
    const std::string one = linked_corpus(art, 1), many = linked_corpus(art, 16);
    const std::string art_path = "/tmp/qx_osc_bench_art.ans", one_path = "/tmp/qx_osc_bench_one",
                      many_path = "/tmp/qx_osc_bench_many";
    std::ofstream(art_path, std::ios::binary) << art;
    std::ofstream(one_path, std::ios::binary) << one;
    std::ofstream(many_path, std::ios::binary) << many;
    double plain_s = 0, one_s = 0, many_s = 0, plain_cpu = 0, one_cpu = 0, many_cpu = 0;
    for (auto _ : state) {
        bench_peers::quiet_stderr quiet;
        double pc = 0, oc = 0, mc = 0;
        const double p = replay(art_path, art.size(), &pc);
        const double o = replay(one_path, one.size(), &oc);
        const double m = replay(many_path, many.size(), &mc);
        if (p < 0 || o < 0 || m < 0) {
            state.SkipWithError("a replay stalled");
            break;
        }
        plain_s += p;
        one_s += o;
        many_s += m;
        plain_cpu += pc;
        one_cpu += oc;
        many_cpu += mc;
        state.SetIterationTime(o);
    }
    unlink(art_path.c_str());
    unlink(one_path.c_str());
    unlink(many_path.c_str());
    report_rates(state, art.size(), plain_s, one_s, many_s);
    state.counters["one_link_cpu_over_plain_pct"] = (one_cpu / plain_cpu - 1) * 100;
    state.counters["sixteen_links_cpu_over_plain_pct"] = (many_cpu / plain_cpu - 1) * 100;
    state.counters["link_bytes_pct"] = double(one.size() - art.size()) / double(one.size()) * 100;
}
BENCHMARK(BM_LinksInArtReplay)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The engine and the link map alone, without the connection: the same three streams fed to an
// 80x25 engine in 4096-byte batches, the OSC extension attached before each batch as the bridge
// does. Shows what the links cost the engine, apart from what the extra bytes cost the road.
double engine_feed(const std::string &bytes) {
    std::vector<screen_cell> ring(size_t(500) * 132);
    linux_vidkit_cleanup();
    initvidkit(0);
    halcy_state *e = halcy_init(25, 80, 1, 1, 500, 132, ring.data(), EMU_ANSI);
    halcy_start(e);
    osc_ext_session_reset();
    char reply[256];
    int speed = -1;
    const auto t0 = steady::now();
    for (size_t o = 0; o < bytes.size(); o += 4096) {
        osc_ext_attach(e);
        halcy_write(e, bytes.data() + o, int(std::min<size_t>(4096, bytes.size() - o)), reply,
                    sizeof reply, &speed);
    }
    const double s = since(t0);
    halcy_end(e, 0);
    osc_ext_session_reset();
    linux_vidkit_cleanup();
    return s;
}

void BM_LinksInArtEngine(benchmark::State &state) {
    const std::string art = art_corpus();
    if (art.empty()) {
        state.SkipWithError("ansilove's example art is not installed (package ansilove)");
        return;
    }
    const std::string one = linked_corpus(art, 1), many = linked_corpus(art, 16);
    double plain_s = 0, one_s = 0, many_s = 0;
    for (auto _ : state) {
        bench_peers::quiet_stderr quiet;
        const double p = engine_feed(art), o = engine_feed(one), m = engine_feed(many);
        plain_s += p;
        one_s += o;
        many_s += m;
        state.SetIterationTime(o);
    }
    report_rates(state, art.size(), plain_s, one_s, many_s);
}
BENCHMARK(BM_LinksInArtEngine)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
