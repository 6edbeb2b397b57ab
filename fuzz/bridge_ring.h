// The bridge fed without a socket round trip, for the fuzz targets that run its whole receive
// path thousands of times a second: the library is connected once by raw TCP to a loopback peer
// of ours that never sends, and each input's bytes are put straight into the receive ring
// (conn_inbuf_deliver, as the connection's input thread does) while quillex_process_data takes
// them. The peer's end reads what the library sends back: the replies, in the order the remote
// gets them.
#ifndef QX_FUZZ_BRIDGE_RING_H
#define QX_FUZZ_BRIDGE_RING_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bridge/bridge_internal.h"
#include "console/halcy_internal.h"
#include "extensions/extensions_internal.h"
#include "quillex/conn_internal.h"
#include "quillexcore/quillex.h"

namespace bridge_ring {

inline int g_peer = -1;

inline double monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) * 1e-6;
}

inline double thread_cpu_ms() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) * 1e-6;
}

// The library initialised and connected to a silent listener of ours (once per process).
inline bool start() {
    char dir[] = "/tmp/qx_bridge_ring_XXXXXX";
    if (!mkdtemp(dir))
        return false;
    quillex_set_files_dir(dir);
    if (quillex_init() != 1)
        return false;
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return false;
    if (quillex_connect("127.0.0.1", ntohs(a.sin_port), QUILLEX_PROTO_RAW, "", "") != 1)
        return false;
    g_peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    close(listener);
    return g_peer >= 0;
}

// What the library sent since the last read, appended to *into (dropped when into is null).
inline void read_sent(std::string *into) {
    char buf[65536];
    for (;;) {
        const ssize_t n = recv(g_peer, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        if (into)
            into->append(buf, size_t(n));
    }
}

// Marks the end of the replies queued so far with bytes no reply holds, and reads what was sent
// up to the mark into *into. False when the mark did not arrive within the time (a reply
// dropped by a full queue takes nothing else with it, so the mark still comes; a connection
// gone does not).
inline bool read_replies(std::string *into, double wait_ms = 3000) {
    static const char mark[] = "\xff\x00QX-REPLIES-END\x00\xff";
    const std::string m(mark, sizeof mark - 1);
    if (!conn_queue_reply(m.data(), m.size()))
        return false;
    const double until = monotonic_ms() + wait_ms;
    std::string got;
    while (monotonic_ms() < until) {
        pollfd p = {g_peer, POLLIN, 0};
        poll(&p, 1, 10);
        read_sent(&got);
        const size_t at = got.find(m);
        if (at != std::string::npos) {
            into->append(got, 0, at);
            return true;
        }
    }
    return false;
}

// A fresh engine, console and layer at the given size, with the stream's state dropped (the
// bytes held behind a stop, a ZMODEM header's start, a QUARN opener's start): every input starts
// where the one before it started.
inline void fresh_terminal(int width, int height) {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        bridge_reset_pacing();
        bridge_reset_zmodem();
        // The QUARN filter keeps the start of an opener that ends a batch for the next one.
        quarn_session_reset();
        g_host_bps.store(0);
        // At the size the console has, a new engine is what a change of size would give (it
        // clears the screen and its scrollback), less two new grids: at 1000 x 1000 those cost
        // most of an input's time. The layer goes as a resize drops it.
        if (g_halcy != nullptr && width == g_term_width.load() && height == g_term_height.load() &&
            width == linux_vidkit_get_screen_width() &&
            height == linux_vidkit_get_screen_height()) {
            halcy_end(g_halcy, 0);
            g_halcy = nullptr;
            linux_vidkit_lock();
            vdk_drop_pixel_layer();
            linux_vidkit_unlock();
            g_halcy = bridge_new_engine(g_scrollback, width, height);
            bridge_note_engine_font();
            if (g_halcy != nullptr)
                return;
        }
    }
    quillex_set_terminal_size(width < 1000 ? width + 1 : width - 1, height);
    quillex_set_terminal_size(width, height);
}

// One call of the host's run loop; a transfer start is not taken (the detection is cleared and
// the stream goes on).
inline int process_once() {
    const int r = quillex_process_data();
    if (r == PROCESS_ZMODEM_DOWNLOAD || r == PROCESS_ZMODEM_UPLOAD_READY)
        bridge_reset_zmodem();
    return r;
}

// Whether the stream has been taken to its end: nothing in the ring, nothing held, no command's
// work running.
inline bool drained() { return quillex_data_waiting() == 0 && apc_deferred() == APC_DEFERRED_NONE; }

} // namespace bridge_ring

#endif
