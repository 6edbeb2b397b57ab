// Plays one stream through the bridge as a desktop host drives it, and times what the host's
// threads see: a loopback peer sends the bytes, the processing thread calls quillex_process_data
// until they are all taken, and beside it host threads copy the screen every 2 ms, ask whether
// the connection is up every 2 ms, copy a screen's height of scrollback and the pixel layer (into
// a mirror of the layer's size, as a host keeps one) every 5 ms, and, where the row asks for it,
// change the terminal's size every few milliseconds. Each call's thread CPU and wall time is
// measured, and so is the longest wait of every host call for the locks. With a hang-up time
// (hang_up_ms >= 0), a host thread calls quillex_disconnect during the first call that has run
// that long (none when no call does) and its wait is measured, with the thread CPU of the calls it
// waited for; the stream then ends there.
//
// Shared by the attack test (judged by ratios of thread CPU within one run) and the benchmark
// (which reports the milliseconds).
#ifndef QX_TESTS_BRIDGE_ATTACK_PLAY_H
#define QX_TESTS_BRIDGE_ATTACK_PLAY_H

#include <arpa/inet.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/bridge_internal.h"
#include "console/halcy_internal.h"
#include "extensions/extensions_internal.h"
#include "quillexcore/extensions.h"
#include "quillexcore/quillex.h"

namespace attack_play {

// What the host does beside the stream.
struct host_plan {
    // Host screen-mode index given before the stream (quillex_set_screen_mode), or -1.
    int screen_mode = -1;
    // A host thread sets the terminal size to (resize_w, resize_h) and back every resize_ms.
    int resize_w = 0, resize_h = 0, resize_ms = 10;
    // A host thread switches the screen mode between the Commodore one (index 9, PETSCII) and
    // the first every resize_ms.
    bool flip_modes = false;
    // The APC sound commands are enabled (quillex_set_apc_audio_enabled).
    bool audio = false;
};

// A row's bytes are made when it is played (`make`), so that a table of long rows costs no
// memory until then.
struct row {
    row(const char *what_, int width_, int height_, std::string bytes_, host_plan host_ = {})
        : what(what_), width(width_), height(height_), make([b = std::move(bytes_)] { return b; }),
          host(host_) {}
    row(const char *what_, int width_, int height_, std::function<std::string()> make_,
        host_plan host_ = {})
        : what(what_), width(width_), height(height_), make(std::move(make_)), host(host_) {}
    const char *what;
    int width, height; // the terminal
    std::function<std::string()> make;
    host_plan host;
};

struct played {
    bool done = false; // every byte was taken (or, with a hang-up, the hang-up came)
    size_t calls = 0;
    double call_cpu_ms = 0;         // the longest call's thread CPU
    double call_wall_ms = 0;        // the longest call's wall time
    uint64_t most_work = 0;         // the most work the counter saw in one call
    uint64_t longest_call_work = 0; // what it saw in the call of the most thread CPU
    // resize_wait_ms: the terminal-size or screen-mode change.
    double copy_wait_ms = 0, connected_wait_ms = 0, scrollback_wait_ms = 0, pixels_wait_ms = 0,
           resize_wait_ms = 0;
    // The hang-up: how long quillex_disconnect took (-1: none was made), and the thread CPU of
    // the call it came during.
    double disconnect_ms = -1, disconnect_call_cpu_ms = 0;
    double stream_ms = 0;
    size_t bytes = 0; // the stream's length
};

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline double ms_since(steady::time_point t) {
    return std::chrono::duration<double, std::milli>(steady::now() - t).count();
}

inline double thread_cpu_ms() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) * 1e-6;
}

inline int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(steady::now().time_since_epoch())
        .count();
}

inline void note_max(std::atomic<double> &m, double v) {
    double seen = m.load();
    while (v > seen && !m.compare_exchange_weak(seen, v)) {
    }
}

// A peer on 127.0.0.1 that sends `bytes` once the library has connected, then keeps its end open
// until it is destroyed (or the library closes the connection).
class sender {
  public:
    explicit sender(const std::string &bytes) : bytes_(bytes) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            pollfd p{listener_, POLLIN, 0};
            while (!stop_.load() && poll(&p, 1, 20) == 0) {
            }
            if (stop_.load())
                return;
            fd_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            for (size_t at = 0; fd_ >= 0 && at < bytes_.size() && !stop_.load();) {
                pollfd w{fd_, POLLOUT, 0};
                if (poll(&w, 1, 20) <= 0)
                    continue;
                const ssize_t n =
                    send(fd_, bytes_.data() + at, bytes_.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                if (n <= 0)
                    break;
                at += size_t(n);
            }
            char sink[4096];
            while (fd_ >= 0 && !stop_.load()) {
                pollfd r{fd_, POLLIN, 0};
                if (poll(&r, 1, 20) > 0 && recv(fd_, sink, sizeof sink, 0) <= 0)
                    break;
            }
        });
    }
    ~sender() {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
        if (listener_ >= 0)
            close(listener_);
    }
    uint16_t port() const { return port_; }

  private:
    const std::string &bytes_;
    int listener_ = -1, fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A fresh folder for the APC cache of one play, removed afterwards with what the remote stored.
class cache_folder {
  public:
    cache_folder() {
        char dir[] = "/tmp/qx_attack_cache_XXXXXX";
        if (mkdtemp(dir) != nullptr)
            path_ = dir;
        quillex_set_apc_cache_dir(path_.c_str());
    }
    ~cache_folder() {
        quillex_set_apc_cache_dir(nullptr);
        if (path_.empty())
            return;
        nftw(
            path_.c_str(),
            [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 64,
            FTW_DEPTH | FTW_PHYS);
        remove((path_.substr(0, path_.size()) + ".md5").c_str());
    }

  private:
    std::string path_;
};

// Plays the row with `bound` the work of one hold; see the file's comment.
inline played play(const row &r, uint64_t bound, double hang_up_ms = -1) {
    const bool hang_up = hang_up_ms >= 0;
    played out;
    const std::string bytes = r.make();
    quillex_disconnect();
    quillex_destroy();
    if (quillex_init() != 1)
        return out;
    quillex_set_terminal_size(r.width, r.height);
    // The screen mode outlives a destroy: every play sets it (0 is the library's first).
    quillex_set_screen_mode(std::max(r.host.screen_mode, 0));
    bridge_set_hold_work(bound);
    quillex_set_apc_audio_enabled(r.host.audio ? 1 : 0);
    const cache_folder cache;
    sender peer(bytes);
    if (peer.port() == 0 ||
        quillex_connect("127.0.0.1", peer.port(), QUILLEX_PROTO_RAW, nullptr, nullptr) != 1) {
        bridge_set_hold_work(uint64_t(1) << 20);
        return out;
    }
    std::atomic<bool> stop{false};
    std::atomic<double> copy_wait{0}, connected_wait{0}, scrollback_wait{0}, pixels_wait{0},
        resize_wait{0};
    std::atomic<int64_t> call_began_us{0}; // 0: no call runs
    const int most_w = std::max(r.width, r.host.resize_w),
              most_h = std::max(r.height, r.host.resize_h);

    std::vector<std::thread> host;
    host.emplace_back([&] {
        std::vector<uint32_t> words(size_t(most_w) * most_h), fg(words.size()), bg(words.size());
        while (!stop.load()) {
            const auto t0 = steady::now();
            quillex_get_screen_buffer_rgb(words.data(), fg.data(), bg.data(), int(words.size()));
            note_max(copy_wait, ms_since(t0));
            std::this_thread::sleep_for(2ms);
        }
    });
    host.emplace_back([&] {
        while (!stop.load()) {
            const auto t0 = steady::now();
            (void)quillex_is_connected();
            note_max(connected_wait, ms_since(t0));
            std::this_thread::sleep_for(2ms);
        }
    });
    host.emplace_back([&] {
        const size_t lines = size_t(most_h);
        std::vector<uint32_t> words(size_t(scrollback_cols(most_w)) * lines), fg(words.size()),
            bg(words.size());
        while (!stop.load()) {
            const auto t0 = steady::now();
            quillex_get_scrollback_buffer_rgb(0, int(lines), words.data(), fg.data(), bg.data(),
                                              int(words.size()));
            note_max(scrollback_wait, ms_since(t0));
            std::this_thread::sleep_for(5ms);
        }
    });
    host.emplace_back([&] {
        std::vector<uint32_t> mirror;
        int mw = 0, mh = 0;
        while (!stop.load()) {
            int x, y, w, h, lw = 0, lh = 0;
            auto t0 = steady::now();
            const int got = quillex_copy_sixel_pixels(mw ? mirror.data() : nullptr, mw, mh, mw, 0,
                                                      &x, &y, &w, &h, &lw, &lh);
            note_max(pixels_wait, ms_since(t0));
            if (got < 0 || (lw > 0 && (lw != mw || lh != mh))) {
                // A new size: a mirror of it (not timed, the host's own), and a full copy.
                mw = lw;
                mh = lh;
                mirror.assign(size_t(mw) * size_t(mh), 0);
                t0 = steady::now();
                quillex_copy_sixel_pixels(mirror.data(), mw, mh, mw, 1, &x, &y, &w, &h, &lw, &lh);
                note_max(pixels_wait, ms_since(t0));
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    if (r.host.flip_modes) {
        host.emplace_back([&] {
            bool petscii = false;
            while (!stop.load()) {
                petscii = !petscii;
                const auto t0 = steady::now();
                quillex_set_screen_mode(petscii ? 9 : 0);
                note_max(resize_wait, ms_since(t0));
                std::this_thread::sleep_for(std::chrono::milliseconds(r.host.resize_ms));
            }
        });
    }
    if (r.host.resize_w > 0) {
        host.emplace_back([&] {
            bool big = false;
            while (!stop.load()) {
                big = !big;
                const auto t0 = steady::now();
                quillex_set_terminal_size(big ? r.host.resize_w : r.width,
                                          big ? r.host.resize_h : r.height);
                note_max(resize_wait, ms_since(t0));
                std::this_thread::sleep_for(std::chrono::milliseconds(r.host.resize_ms));
            }
        });
    }
    std::atomic<bool> hung_up{false};
    // When the hang-up began and ended (us); the calls that ran meanwhile are those it waited for.
    std::atomic<int64_t> hang_up_from{INT64_MAX}, hang_up_to{INT64_MAX};
    if (hang_up) {
        host.emplace_back([&] {
            const int64_t after_us = std::max<int64_t>(int64_t(hang_up_ms * 1000), 1000);
            while (!stop.load()) {
                const int64_t began = call_began_us.load();
                if (began != 0 && now_us() - began >= after_us)
                    break;
                std::this_thread::sleep_for(100us);
            }
            if (stop.load())
                return;
            hang_up_from.store(now_us());
            const auto t0 = steady::now();
            quillex_disconnect();
            out.disconnect_ms = ms_since(t0);
            hang_up_to.store(now_us());
            hung_up.store(true);
        });
    }

    (void)bridge_take_hold_work_max();
    const auto start = steady::now();
    connection_stats st{};
    while (ms_since(start) < 600000) {
        quillex_wait_for_data(10);
        const auto w0 = steady::now();
        const double c0 = thread_cpu_ms();
        const int64_t began = now_us();
        call_began_us.store(began);
        quillex_process_data();
        call_began_us.store(0);
        const double cpu = thread_cpu_ms() - c0;
        out.call_wall_ms = std::max(out.call_wall_ms, ms_since(w0));
        const uint64_t work = bridge_take_hold_work_max();
        if (cpu > out.call_cpu_ms) {
            out.call_cpu_ms = cpu;
            out.longest_call_work = work;
        }
        ++out.calls;
        out.most_work = std::max(out.most_work, work);
        quillex_get_connection_stats(&st);
        if (began < hang_up_to.load() && now_us() > hang_up_from.load())
            out.disconnect_call_cpu_ms = std::max(out.disconnect_call_cpu_ms, cpu);
        if (hung_up.load() && !g_connected.load()) {
            out.done = true;
            break;
        }
        // The stream is taken whole (with a hang-up to come, only when none has begun). The
        // command put off is read under the bridge lock: a hang-up forgets it.
        const auto nothing_put_off = [] {
            const std::lock_guard<std::mutex> guard(g_lock);
            return apc_deferred() == APC_DEFERRED_NONE;
        };
        if (st.bytes_received >= bytes.size() && quillex_data_waiting() == 0 &&
            hang_up_from.load() == INT64_MAX && nothing_put_off()) {
            out.done = true;
            break;
        }
        if (!g_connected.load() && !hang_up)
            break;
    }
    out.stream_ms = ms_since(start);
    out.bytes = bytes.size();
    stop.store(true);
    for (std::thread &t : host)
        t.join();
    if (hang_up && !hung_up.load())
        out.done = true; // the stream ended before any call ran that long
    quillex_disconnect();
    bridge_set_hold_work(uint64_t(1) << 20);
    quillex_set_apc_audio_enabled(0);
    // Stores a hang-up cut short go on in the background: the cache folder is removed once they
    // have ended (a few seconds at most).
    for (int i = 0; i < 5000 && !media_idle(MEDIA_CACHE); ++i)
        std::this_thread::sleep_for(1ms);
    out.copy_wait_ms = copy_wait.load();
    out.connected_wait_ms = connected_wait.load();
    out.scrollback_wait_ms = scrollback_wait.load();
    out.pixels_wait_ms = pixels_wait.load();
    out.resize_wait_ms = resize_wait.load();
    return out;
}

} // namespace attack_play

#endif
