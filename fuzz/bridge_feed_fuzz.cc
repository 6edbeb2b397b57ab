// A received stream through the whole bridge: a loopback peer sends the input to the library's
// raw TCP connection and the host's run loop processes it (QUARN filter, ZMODEM scan, engine,
// APC and OSC extensions, macros), at 80 x 25 or at 200 x 60 as the first byte chooses. No
// quillex_process_data call may hold the bridge lock for more than one hold's work: the bound of
// a hold, one step of the byte loop past it (at most a screen's pixel rows across the widest
// layer, or a screen and its scrollback of cells), and what the image commands of one batch may
// draw. An input that makes one call do more, or take a second of CPU, is a failure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bridge/bridge_internal.h"
#include "console/halcy_internal.h"
#include "quillexcore/quillex.h"

namespace {

// One hold's bound (1 << 20) and one step past it (960 pixel rows of an 8192-wide layer: about
// 8M), and the 8M pixels a batch's image commands may draw, with room to spare; a sequence whose
// work grows with its count, or a clear of a large layer that costs its size (64M), is past it.
constexpr uint64_t HOLD_WORK_LIMIT = uint64_t(32) << 20;
constexpr double CALL_CPU_LIMIT_MS = 1000;

int g_peer = -1;
uint64_t g_sent = 0;

constexpr double INPUT_MS = 5000;

double wall_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) * 1e-6;
}

double thread_cpu_ms() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) * 1e-6;
}

uint64_t received() {
    connection_stats st{};
    quillex_get_connection_stats(&st);
    return st.bytes_received;
}

// The library connected to a listener of ours, whose accepted end is the peer.
bool connect_peer() {
    if (g_peer >= 0) {
        quillex_disconnect();
        close(g_peer);
        g_peer = -1;
    }
    g_sent = received();
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return false;
    if (quillex_connect("127.0.0.1", ntohs(a.sin_port), 4, "", "") != 1)
        return false;
    g_peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    close(listener);
    g_sent = received();
    return g_peer >= 0;
}

bool start() {
    char dir[] = "/tmp/qx_bridge_fuzz_XXXXXX";
    if (!mkdtemp(dir))
        return false;
    quillex_set_files_dir(dir);
    return quillex_init() == 1 && connect_peer();
}

// One call of the host's run loop, checked.
void process_once() {
    quillex_wait_for_data(2);
    const double c0 = thread_cpu_ms();
    const int r = quillex_process_data();
    const double cpu = thread_cpu_ms() - c0;
    const uint64_t work = bridge_take_hold_work_max();
    if (work > HOLD_WORK_LIMIT || cpu > CALL_CPU_LIMIT_MS) {
        fprintf(stderr, "one call held the lock for %llu units of work, %.0f ms of CPU\n",
                static_cast<unsigned long long>(work), cpu);
        __builtin_trap();
    }
    // A transfer start is not taken: the detection is cleared and the stream goes on.
    if (r == PROCESS_ZMODEM_DOWNLOAD || r == PROCESS_ZMODEM_UPLOAD_READY)
        bridge_reset_zmodem();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = start();
    if (!ready || size < 1)
        return 0;
    const bool large = data[0] & 1;
    ++data;
    --size;
    // A fresh engine, console and layer at the chosen size.
    quillex_set_terminal_size(large ? 201 : 81, large ? 60 : 25);
    quillex_set_terminal_size(large ? 200 : 80, large ? 60 : 25);
    (void)bridge_take_hold_work_max();

    // An input whose stream takes long to process (a megabyte of macro replays, say) is left
    // after a few seconds: every call so far was checked, and a new connection starts afresh.
    const double start_ms = wall_ms();
    size_t at = 0;
    for (int rounds = 0; rounds < 200000; ++rounds) {
        if (wall_ms() - start_ms > INPUT_MS) {
            if (!connect_peer())
                __builtin_trap();
            return 0;
        }
        if (at < size) {
            const ssize_t n = send(g_peer, data + at, size - at, MSG_NOSIGNAL);
            if (n > 0) {
                at += size_t(n);
                g_sent += uint64_t(n);
            }
        }
        process_once();
        if (at == size && received() >= g_sent && quillex_data_waiting() == 0)
            return 0;
    }
    fprintf(stderr, "the stream was not processed to its end\n");
    __builtin_trap();
}
