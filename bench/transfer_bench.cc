// ZMODEM throughput over loopback, the way a host runs it (quillex_connect, quillex_process_data
// until -100 or -101, the hand-off, the transfer export), next to lrzsz on the same file in the
// same run: a 50 MiB download from `sz` and a 50 MiB upload to `rz` (both behind socat), and `sz`
// to `rz` over socat in the matching direction. Counters: MiB/s of each and the ratio
// (ours / lrzsz; 1.0 or more means at least as fast). The library's diagnostic lines go to a file,
// as a host would keep them.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_peers.h"
#include "quillexcore/quillex.h"
#include "quillexcore/transfer.h"

namespace {

constexpr size_t k_size = size_t{50} << 20;
using steady = std::chrono::steady_clock;

bool have(const char *path) { return access(path, X_OK) == 0; }

using bench_peers::finish;
using bench_peers::free_port;
using bench_peers::wait_listening;

pid_t spawn(const std::vector<std::string> &args, const std::string &dir) {
    return bench_peers::spawn_bounded(120, args, dir, true);
}

// A scratch tree: src/ holds the 50 MiB file, the other folders receive it.
struct scratch {
    std::string root;
    scratch() {
        char tmpl[] = "/tmp/qx_transfer_bench_XXXXXX";
        root = mkdtemp(tmpl);
        for (const char *d : {"/src", "/ours", "/board", "/lrzsz"})
            mkdir((root + d).c_str(), 0755);
        std::vector<uint32_t> block(1 << 18);
        uint32_t x = 2463534242u;
        int fd = open((root + "/src/data.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (size_t done = 0; done < k_size; done += block.size() * 4) {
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
    }
    ~scratch() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    void clear(const char *dir) const { unlink((root + dir + "/data.bin").c_str()); }
    bool received(const char *dir) const {
        struct stat st;
        return stat((root + dir + "/data.bin").c_str(), &st) == 0 && size_t(st.st_size) == k_size;
    }
};

const scratch &files() {
    static scratch s;
    return s;
}

// The library's standard-error lines go to a file while one of our transfers runs.
struct stderr_to_file {
    int saved;
    explicit stderr_to_file(const std::string &path) {
        fflush(stderr);
        saved = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        close(fd);
    }
    ~stderr_to_file() {
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
    }
};

// Connects like a host and processes received data until quillex_process_data reports `code`.
bool connect_until(uint16_t port, int code) {
    if (quillex_connect("127.0.0.1", port, 4, "", "") != 1)
        return false;
    const auto start = steady::now();
    while (std::chrono::duration<double>(steady::now() - start).count() < 10) {
        if (quillex_wait_for_data(10) > 0 && quillex_process_data() == code)
            return true;
    }
    return false;
}

void ready_host() {
    static bool initialised = false;
    if (!initialised) {
        quillex_init();
        quillex_transfer_init();
        initialised = true;
    }
    quillex_transfer_reset();
}

// Seconds for our download from `sz`, or 0 on failure.
double ours_download() {
    const scratch &s = files();
    s.clear("/ours");
    ready_host();
    quillex_set_download_dir((s.root + "/ours").c_str());
    uint16_t port = free_port();
    pid_t peer =
        spawn({"/usr/bin/socat", "TCP-LISTEN:" + std::to_string(port) + ",reuseaddr,bind=127.0.0.1",
               "EXEC:sz -b -q data.bin"},
              s.root + "/src");
    if (peer < 0 || !wait_listening(port))
        return 0;
    double secs = 0;
    {
        stderr_to_file quiet(s.root + "/download.log");
        auto start = steady::now();
        if (connect_until(port, -100) && quillex_push_zmodem_buffer() == 0 &&
            quillex_zmodem_receive() == 1)
            secs = std::chrono::duration<double>(steady::now() - start).count();
        quillex_disconnect();
    }
    finish(peer);
    return s.received("/ours") ? secs : 0;
}

// Seconds for our upload to `rz`, or 0 on failure.
double ours_upload() {
    const scratch &s = files();
    s.clear("/board");
    ready_host();
    uint16_t port = free_port();
    pid_t peer =
        spawn({"/usr/bin/socat", "TCP-LISTEN:" + std::to_string(port) + ",reuseaddr,bind=127.0.0.1",
               "EXEC:rz -b -q"},
              s.root + "/board");
    if (peer < 0 || !wait_listening(port))
        return 0;
    double secs = 0;
    {
        stderr_to_file quiet(s.root + "/upload.log");
        auto start = steady::now();
        if (connect_until(port, -101) &&
            quillex_zmodem_send((s.root + "/src/data.bin").c_str()) == 0)
            secs = std::chrono::duration<double>(steady::now() - start).count();
        finish(peer); // rz has the whole file once it exits
        quillex_disconnect();
    }
    return s.received("/board") ? secs : 0;
}

// Seconds for lrzsz alone: `sz` and `rz` joined by two socats, the listening side running
// `listener` and the connecting side `client`.
double lrzsz(const std::string &listener, const std::string &client, bool listener_sends) {
    const scratch &s = files();
    s.clear("/lrzsz");
    const std::string listen_dir = s.root + (listener_sends ? "/src" : "/lrzsz");
    const std::string client_dir = s.root + (listener_sends ? "/lrzsz" : "/src");
    uint16_t port = free_port();
    pid_t server =
        spawn({"/usr/bin/socat", "TCP-LISTEN:" + std::to_string(port) + ",reuseaddr,bind=127.0.0.1",
               "EXEC:" + listener},
              listen_dir);
    if (server < 0 || !wait_listening(port))
        return 0;
    auto start = steady::now();
    pid_t other = spawn(
        {"/usr/bin/socat", "TCP:127.0.0.1:" + std::to_string(port), "EXEC:" + client}, client_dir);
    finish(other);
    finish(server);
    double secs = std::chrono::duration<double>(steady::now() - start).count();
    return s.received("/lrzsz") ? secs : 0;
}

void report(benchmark::State &state, double ours_s, double ref_s) {
    double n = double(state.iterations());
    double mib = double(k_size >> 20);
    state.counters["ours_MiBps"] = mib / (ours_s / n);
    state.counters["lrzsz_MiBps"] = mib / (ref_s / n);
    state.counters["ratio"] = ref_s / ours_s;
    state.SetBytesProcessed(int64_t(k_size) * state.iterations());
}

bool peers_missing(benchmark::State &state) {
    if (have("/usr/bin/socat") && have("/usr/bin/sz") && have("/usr/bin/rz"))
        return false;
    state.SkipWithError("socat and lrzsz are needed (apt-get install socat lrzsz)");
    return true;
}

// One direction through the exports next to lrzsz doing the same between its own two programs.
void compare(benchmark::State &state, double (*ours)(), const char *listener, const char *client,
             bool listener_sends) {
    if (peers_missing(state))
        return;
    double ours_s = 0, ref_s = 0;
    for (auto _ : state) {
        double a = ours();
        double b = lrzsz(listener, client, listener_sends);
        if (a <= 0 || b <= 0) {
            state.SkipWithError("a transfer did not complete");
            return;
        }
        state.SetIterationTime(a);
        ours_s += a;
        ref_s += b;
    }
    report(state, ours_s, ref_s);
}

void BM_TransferDownload50MiB(benchmark::State &state) {
    compare(state, ours_download, "sz -b -q data.bin", "rz -b -q", true);
}
BENCHMARK(BM_TransferDownload50MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_TransferUpload50MiB(benchmark::State &state) {
    compare(state, ours_upload, "rz -b -q", "sz -b -q data.bin", false);
}
BENCHMARK(BM_TransferUpload50MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
