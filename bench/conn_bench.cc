// Raw TCP receive throughput: a socat peer sends 256 MiB over loopback; the connection's input
// thread moves it into conn_inbuf and the reader takes it out with conn_recv_upto in 4 KiB reads.
// The same run times socat receiving the same file into /dev/null, and reports the ratio.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_peers.h"
#include "quillex/conn_internal.h"

namespace {

constexpr size_t k_total = size_t{256} << 20;
const char *const k_socat = "/usr/bin/socat";

using steady = std::chrono::steady_clock;
using bench_peers::finish;
using bench_peers::free_port;
using bench_peers::wait_listening;

pid_t spawn(const std::vector<std::string> &args) { return bench_peers::spawn_bounded(120, args); }

// The data both receivers get: a fixed pseudo-random file, made once per run and removed at exit.
struct temp_file {
    std::string path;
    ~temp_file() {
        if (!path.empty())
            unlink(path.c_str());
    }
};

std::string data_file() {
    static temp_file file;
    std::string &path = file.path;
    if (!path.empty())
        return path;
    char name[] = "/tmp/qx_conn_bench_XXXXXX";
    int fd = mkstemp(name);
    std::vector<uint32_t> block(1 << 18);
    uint32_t x = 2463534242u;
    for (size_t done = 0; done < k_total; done += block.size() * 4) {
        for (auto &w : block) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            w = x;
        }
        if (write(fd, block.data(), block.size() * 4) < 0)
            break;
    }
    close(fd);
    path = name;
    return path;
}

// Starts a socat that sends the file to the first client and closes.
pid_t start_sender(uint16_t port) {
    return spawn({k_socat, "-u", "OPEN:" + data_file(),
                  "TCP-LISTEN:" + std::to_string(port) + ",reuseaddr,bind=127.0.0.1"});
}

// Seconds for the connection to receive everything; 0 on failure.
double receive_with_conn(size_t *received) {
    uint16_t port = free_port();
    pid_t sender = start_sender(port);
    if (sender < 0 || !wait_listening(port))
        return 0;
    bbs_entry entry{};
    snprintf(entry.address, sizeof entry.address, "127.0.0.1");
    entry.port = port;
    entry.connection_type = CONN_TYPE_RAW;
    entry.hidepopups = 1;
    std::vector<char> buf(4096);
    auto start = steady::now();
    *received = 0;
    if (conn_connect(&entry) == 0) {
        while (*received < k_total) {
            int n = conn_recv_upto(buf.data(), buf.size(), 1000);
            if (n <= 0)
                break;
            *received += static_cast<size_t>(n);
        }
    }
    auto elapsed = steady::now() - start;
    conn_close();
    finish(sender);
    return std::chrono::duration<double>(elapsed).count();
}

// Seconds for `socat -u TCP:... /dev/null` to receive the same file.
double receive_with_socat() {
    uint16_t port = free_port();
    pid_t sender = start_sender(port);
    if (sender < 0 || !wait_listening(port))
        return 0;
    auto start = steady::now();
    pid_t receiver = spawn({k_socat, "-u", "TCP:127.0.0.1:" + std::to_string(port), "/dev/null"});
    finish(receiver);
    auto elapsed = steady::now() - start;
    finish(sender);
    return std::chrono::duration<double>(elapsed).count();
}

void BM_ConnRawReceive256MiB(benchmark::State &state) {
    if (access(k_socat, X_OK) != 0) {
        state.SkipWithError("socat is not installed (package socat)");
        return;
    }
    double conn_s = 0, socat_s = 0;
    size_t received = 0;
    for (auto _ : state) {
        double c = receive_with_conn(&received);
        double s = receive_with_socat();
        if (c <= 0 || s <= 0 || received != k_total) {
            state.SkipWithError("a transfer did not complete");
            return;
        }
        state.SetIterationTime(c);
        conn_s += c;
        socat_s += s;
    }
    double n = static_cast<double>(state.iterations());
    state.counters["conn_MiBps"] = static_cast<double>(k_total >> 20) / (conn_s / n);
    state.counters["socat_MiBps"] = static_cast<double>(k_total >> 20) / (socat_s / n);
    state.counters["ratio"] = socat_s / conn_s;
    state.SetBytesProcessed(static_cast<int64_t>(k_total) * state.iterations());
}
BENCHMARK(BM_ConnRawReceive256MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Ring hand-over between two threads: a producer puts 16 KiB chunks, the consumer takes reads of
// the given size, as the input thread and the reader do.
void BM_ConnRingHandover(benchmark::State &state) {
    const size_t read_size = static_cast<size_t>(state.range(0));
    const size_t total = read_size == 1 ? size_t{4} << 20 : size_t{256} << 20;
    conn_buffer ring{};
    create_conn_buf(&ring, 16384);
    for (auto _ : state) {
        std::thread producer([&] {
            std::vector<uint8_t> chunk(16384, 0x5a);
            size_t done = 0;
            while (done < total) {
                pthread_mutex_lock(&ring.mutex);
                conn_buf_wait_cond(&ring, 1, 1000, 1);
                done += conn_buf_put(&ring, chunk.data(), std::min(chunk.size(), total - done));
                pthread_mutex_unlock(&ring.mutex);
            }
        });
        std::vector<uint8_t> out(read_size);
        size_t got = 0;
        while (got < total) {
            pthread_mutex_lock(&ring.mutex);
            conn_buf_wait_cond(&ring, 1, 1000, 0);
            got += conn_buf_get(&ring, out.data(), read_size);
            pthread_mutex_unlock(&ring.mutex);
        }
        producer.join();
    }
    destroy_conn_buf(&ring);
    state.SetBytesProcessed(static_cast<int64_t>(total) * state.iterations());
}
BENCHMARK(BM_ConnRingHandover)->Arg(1)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
