// Telnet over TLS and WebSocket receive throughput and cost. A socat OPENSSL-LISTEN peer serves
// a 256 MiB file; the connection (telnet over TLS) takes it out with conn_recv_upto, and in the
// same run `socat -u OPENSSL:127.0.0.1:P,verify=0 /dev/null` reads the same bytes from the same
// peer. WebSocket and secure WebSocket read the same file through websockify in front of socat.
// Each figure is MiB/s and processor seconds per GiB: our process's own (getrusage; the peers
// are other processes), and socat's from its wait status. The ratios: socat's time over ours
// (speed_vs_socat, at least 1 is the goal) and the processor time per GiB of wss over that of
// telnet over TLS (wss_cpu_vs_tls, framing and unmasking should add little).
//
// A single pass per transport lets one noisy moment of a shared machine decide a figure, so a
// run is made of rounds (the benchmark's iterations). Each round moves the whole file once over
// every transport, the compared pairs next to each other: socat, TLS, wss, ws, and the reverse
// order in the next round, so that no transport always goes first. Both ratios are computed
// within each round. Every counter is the median over the rounds, and NAME_min and NAME_max
// beside it are the smallest and largest per-round value; "rounds" is their number. The label
// is the load average before and after the rounds.
//
// The file holds letters only, so that telnet passes it byte for byte.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_peers.h"
#include "quillex/conn_internal.h"
#include "tls_test_certs.h"

namespace {

constexpr size_t k_total = size_t{256} << 20;
const char *const k_socat = "/usr/bin/socat";
const char *const k_websockify = "/usr/bin/websockify";

using steady = std::chrono::steady_clock;
using bench_peers::free_port;
using bench_peers::spawn_bounded;
using bench_peers::wait_listening;

double since(steady::time_point t) {
    return std::chrono::duration<double>(steady::now() - t).count();
}

double seconds_of(const rusage &ru) {
    return double(ru.ru_utime.tv_sec) + double(ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double own_cpu(int who = RUSAGE_SELF) {
    rusage ru{};
    getrusage(who, &ru);
    return seconds_of(ru);
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return "load " + one + " " + five + " " + fifteen;
}

// A long-lived peer, stopped by its pid.
struct peer {
    pid_t pid = -1;
    ~peer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            bench_peers::finish(pid);
        }
    }
};

// The file, the certificates and the peers, made once per run.
struct tls_setup {
    std::string error, file;
    uint16_t tls_port = 0, ws_port = 0, wss_port = 0;
    peer tls_peer, plain_peer, ws_front, wss_front;

    tls_setup() {
        for (const char *program : {k_socat, k_websockify, "/usr/bin/openssl"})
            if (access(program, X_OK) != 0) {
                error = std::string(program) + " is missing (packages socat, websockify, openssl)";
                return;
            }
        const tls_test::Certs &certs = tls_test::Certs::get();
        if (!certs.ok) {
            error = "openssl could not make the certificates";
            return;
        }
        // The test CA stands for the system store, so our client verifies the host and stores
        // no pin.
        setenv("SSL_CERT_FILE", certs.crt("ca").c_str(), 1);
        file = certs.dir + "/data.txt";
        bench_peers::write_letters(file, k_total);
        // One TLS peer serves every client: our connection and socat read from the same one.
        // What a client sends (telnet's option requests) is read and dropped: a peer that closes
        // with unread bytes resets the connection, and the reset throws away what it still had
        // to send.
        const std::string serve = "OPEN:" + file + "!!OPEN:/dev/null";
        tls_port = free_port();
        tls_peer.pid = spawn_bounded(
            900, {k_socat,
                  "OPENSSL-LISTEN:" + std::to_string(tls_port) +
                      ",reuseaddr,fork,bind=127.0.0.1,verify=0,cert=" + certs.pem("host"),
                  serve});
        // Behind websockify the file stays open at its end: websockify drops what it still
        // holds for its client when its target closes, so our side ends those connections.
        const uint16_t plain_port = free_port();
        plain_peer.pid = spawn_bounded(
            900,
            {k_socat, "TCP-LISTEN:" + std::to_string(plain_port) + ",reuseaddr,fork,bind=127.0.0.1",
             "OPEN:" + file + ",ignoreeof!!OPEN:/dev/null"});
        if (!wait_listening(tls_port) || !wait_listening(plain_port)) {
            error = "the socat peers did not start";
            return;
        }
        const std::string target = "127.0.0.1:" + std::to_string(plain_port);
        ws_port = free_port();
        ws_front.pid = spawn_bounded(
            900, {k_websockify, "127.0.0.1:" + std::to_string(ws_port), target}, {}, true);
        if (!wait_listening(ws_port)) {
            error = "websockify did not start";
            return;
        }
        wss_port = free_port();
        wss_front.pid = spawn_bounded(900,
                                      {k_websockify, "--ssl-only", "--cert=" + certs.crt("host"),
                                       "--key=" + certs.key("host"),
                                       "127.0.0.1:" + std::to_string(wss_port), target},
                                      {}, true);
        if (!wait_listening(wss_port))
            error = "websockify (wss) did not start";
    }
    ~tls_setup() {
        if (!file.empty())
            unlink(file.c_str());
    }
};

tls_setup &setup() {
    static tls_setup s;
    return s;
}

struct figures {
    double seconds = 0, cpu = 0;
    double reader_cpu = 0; // of that, the thread calling conn_recv_upto
};

// One whole file through a connection of the given type into conn_recv_upto; seconds 0 when it
// did not all arrive.
figures receive_with_conn(int type, uint16_t port) {
    bbs_entry entry{};
    snprintf(entry.address, sizeof entry.address, "127.0.0.1");
    entry.port = port;
    entry.connection_type = type;
    entry.hidepopups = 1;
    std::vector<char> buf(16384);
    size_t received = 0;
    const double cpu = own_cpu(), reader_cpu = own_cpu(RUSAGE_THREAD);
    const auto start = steady::now();
    if (conn_connect(&entry) == 0) {
        while (received < k_total) {
            int n = conn_recv_upto(buf.data(), buf.size(), 2000);
            if (n <= 0)
                break;
            received += static_cast<size_t>(n);
        }
    }
    figures f{since(start), own_cpu() - cpu, own_cpu(RUSAGE_THREAD) - reader_cpu};
    conn_close();
    if (received != k_total) {
        fprintf(stderr, "connection type %d: %zu of %zu bytes arrived\n", type, received, k_total);
        f.seconds = 0;
    }
    return f;
}

// socat reading the same file from the TLS peer into /dev/null; its processor time from its
// wait status (timeout and socat together).
figures receive_with_socat(uint16_t port) {
    const auto start = steady::now();
    pid_t pid = spawn_bounded(
        300,
        {k_socat, "-u", "OPENSSL:127.0.0.1:" + std::to_string(port) + ",verify=0", "/dev/null"});
    int status = 0;
    rusage ru{};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return {};
    return {since(start), seconds_of(ru)};
}

// The middle of the values (the mean of the two middle ones for an even count), the smallest and
// the largest.
struct spread {
    double median = 0, min = 0, max = 0;
};

spread spread_of(std::vector<double> v) {
    if (v.empty())
        return {};
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    const double median = v.size() % 2 != 0 ? v[m] : (v[m - 1] + v[m]) / 2;
    return {median, v.front(), v.back()};
}

void BM_TlsWsReceive256MiB(benchmark::State &state) {
    tls_setup &s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const std::string load_before = load_average();
    const double mib = double(k_total >> 20), gib = mib / 1024;
    // Per round, in the order of the counters.
    std::vector<std::pair<const char *, std::vector<double>>> rounds = {
        {"tls_MiBps", {}},
        {"socat_MiBps", {}},
        {"ws_MiBps", {}},
        {"wss_MiBps", {}},
        {"tls_cpu_s_GiB", {}},
        {"socat_cpu_s_GiB", {}},
        {"ws_cpu_s_GiB", {}},
        {"wss_cpu_s_GiB", {}},
        {"tls_reader_cpu_s_GiB", {}},
        {"wss_reader_cpu_s_GiB", {}},
        {"speed_vs_socat", {}},
        {"wss_cpu_vs_tls", {}},
    };
    bool forward = true;
    for (auto _ : state) {
        figures t, o, w, ws_tls;
        auto run_tls = [&] { t = receive_with_conn(CONN_TYPE_TELNETS, s.tls_port); };
        auto run_socat = [&] { o = receive_with_socat(s.tls_port); };
        auto run_ws = [&] { w = receive_with_conn(CONN_TYPE_WEBSOCKET, s.ws_port); };
        auto run_wss = [&] { ws_tls = receive_with_conn(CONN_TYPE_WEBSOCKETS, s.wss_port); };
        if (forward) {
            run_socat();
            run_tls();
            run_wss();
            run_ws();
        } else {
            run_ws();
            run_wss();
            run_tls();
            run_socat();
        }
        forward = !forward;
        if (t.seconds <= 0 || o.seconds <= 0 || w.seconds <= 0 || ws_tls.seconds <= 0) {
            state.SkipWithError("a transfer did not complete");
            return;
        }
        state.SetIterationTime(t.seconds);
        const double figure[] = {
            mib / t.seconds,       mib / o.seconds,
            mib / w.seconds,       mib / ws_tls.seconds,
            t.cpu / gib,           o.cpu / gib,
            w.cpu / gib,           ws_tls.cpu / gib,
            t.reader_cpu / gib,    ws_tls.reader_cpu / gib,
            o.seconds / t.seconds, ws_tls.cpu / t.cpu,
        };
        for (size_t i = 0; i < rounds.size(); ++i)
            rounds[i].second.push_back(figure[i]);
    }
    // Goals (medians): speed_vs_socat >= 1; wss_cpu_vs_tls <= 1.2.
    for (const auto &[name, values] : rounds) {
        const spread v = spread_of(values);
        state.counters[name] = v.median;
        state.counters[std::string(name) + "_min"] = v.min;
        state.counters[std::string(name) + "_max"] = v.max;
    }
    state.counters["rounds"] = double(state.iterations());
    state.SetLabel(load_before + " -> " + load_average().substr(5));
    state.SetBytesProcessed(static_cast<int64_t>(k_total) * state.iterations());
}
BENCHMARK(BM_TlsWsReceive256MiB)->UseManualTime()->Iterations(11)->Unit(benchmark::kMillisecond);

} // namespace
