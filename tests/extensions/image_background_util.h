// Image commands whose work runs in the background, played through the bridge by a loopback peer
// while a host thread copies the screen every 2 ms, and the same bytes run synchronously for
// comparison: the layer and the screen the two give, and what the copies waited.
#ifndef QX_TESTS_EXTENSIONS_IMAGE_BACKGROUND_UTIL_H
#define QX_TESTS_EXTENSIONS_IMAGE_BACKGROUND_UTIL_H

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/bridge_internal.h"
#include "console/halcy_internal.h"
#include "media_hold_util.h"

namespace image_background {

using namespace media_hold;

// A P6 of w x h pixels whose colour changes with the position (seed varies the picture).
inline std::string pattern_ppm(unsigned w, unsigned h, unsigned seed) {
    std::string s = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            s += {char(x * 3 + seed), char(y * 5 + seed * 7), char((x ^ y) + seed * 13)};
    return s;
}

inline std::string b64_of(const std::string &bytes) { return b64(bytes.data(), bytes.size()); }

// What the host sees of the pixel layer as one number (FNV-1a of its size and pixels, read under
// the console lock); 0 when it shows nothing (no layer, or nothing drawn since it was cleared).
inline uint64_t layer_hash() {
    if (!linux_vidkit_has_sixel_data())
        return 0;
    linux_vidkit_lock();
    const uint32_t *px = linux_vidkit_get_pixel_buffer();
    const uint32_t w = uint32_t(linux_vidkit_get_pixel_width());
    const uint32_t h = uint32_t(linux_vidkit_get_pixel_height());
    uint64_t x = 14695981039346656037ull;
    auto mix = [&x](uint32_t v) {
        for (int k = 0; k < 4; ++k, v >>= 8) {
            x ^= v & 0xFF;
            x *= 1099511628211ull;
        }
    };
    mix(w);
    mix(h);
    if (px != nullptr)
        for (size_t i = 0, n = size_t(w) * h; i < n; ++i)
            mix(px[i]);
    linux_vidkit_unlock();
    return x;
}

inline int layer_width() { return linux_vidkit_get_pixel_width(); }

// A fresh console, engine and session, as after the host's start.
inline void fresh_session() {
    quillex_disconnect();
    quillex_destroy();
    EXPECT_EQ(quillex_init(), 1);
}

// Every screen row as text.
inline std::vector<std::string> screen_text() {
    std::vector<std::string> rows;
    for (int y = 1; y <= quillex_get_screen_height(); ++y)
        rows.push_back(screen_row(y, quillex_get_screen_width()));
    return rows;
}

// A part of a stream, and what the host does after it has been processed; the peer sends it
// `pause_ms` after the part before it (0: with it).
struct piece {
    std::string bytes;
    std::function<void()> then;
    int pause_ms = 0;
};

inline std::string joined(const std::vector<piece> &pieces) {
    std::string all;
    for (const piece &p : pieces)
        all += p.bytes;
    return all;
}

// Whether the stream is waiting behind a command: its work runs, or its result waits for the
// next call (processing thread, between calls).
inline bool stream_waits() { return apc_deferred() != APC_DEFERRED_NONE; }

class ImageBackground : public MediaBackground {
  protected:
    // Plays the pieces' bytes through the bridge and processes them while a host thread copies
    // the screen every 2 ms, until done() holds (asked between calls) or `limit` passes. A
    // piece's `then` runs between two calls once the stream has stopped behind a command of
    // that piece (or, for a piece with no such command, once it was processed). Every result of
    // quillex_process_data lands in results_.
    hold_figures play(const std::vector<piece> &pieces, const std::function<bool()> &done,
                      std::chrono::seconds limit, bool fresh = true) {
        if (fresh)
            fresh_session();
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
        // The limit only catches a stream that is never carried out: under a sanitizer, on two
        // loaded cores, sixteen bands of a large layer took over a minute.
        limit = std::max(limit, std::chrono::seconds(300));
#endif
        const std::string bytes = joined(pieces);
        // The peer sends the pieces (pausing where a piece says so), then keeps the connection
        // until the test is done with it.
        std::vector<std::pair<int, std::string>> parts;
        for (const piece &p : pieces)
            parts.emplace_back(p.pause_ms, p.bytes);
        auto over = std::make_shared<std::atomic<bool>>(false);
        struct end_peer {
            std::shared_ptr<std::atomic<bool>> flag;
            ~end_peer() { flag->store(true); }
        };
        scripted_peer peer([parts, over, limit](int fd) {
            for (const auto &[pause, text] : parts) {
                if (pause > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                send_text(fd, text);
            }
            const auto end = clock_type::now() + limit;
            char buf[4096];
            while (!over->load() && clock_type::now() < end)
                if (wait_readable(fd, 20) && recv(fd, buf, sizeof buf, 0) <= 0)
                    break;
        });
        const end_peer ending{over}; // ends the peer before it is joined
        hold_figures f;
        results_.clear();
        waiting_while_busy_.clear();
        saw_wait_ = false;
        if (!connect_raw(peer.port())) {
            ADD_FAILURE() << "no connection";
            return f;
        }
        screen_copier copier(f);
        // Where each piece ends in the stream, and the next piece whose action is due.
        std::vector<uint64_t> ends;
        uint64_t at = 0;
        for (const piece &p : pieces)
            ends.push_back(at += p.bytes.size());
        size_t next = 0;
        const auto deadline = clock_type::now() + limit;
        while (clock_type::now() < deadline && !f.done) {
            quillex_wait_for_data(10);
            const int r = timed_call(f);
            if (r != 0)
                results_.push_back(r);
            saw_wait_ = saw_wait_ || stream_waits();
            if (apc_deferred() == APC_DEFERRED_BUSY)
                waiting_while_busy_.push_back(quillex_data_waiting());
            // A piece's action is due once the bytes up to its end have been received and the
            // stream waits behind a command (or nothing of it is left to process), and the
            // processing has gone past the piece before it: on a loaded machine a command at the
            // end of that piece can still hold the stream when this piece arrives.
            connection_stats st{};
            quillex_get_connection_stats(&st);
            const auto past_the_piece_before = [&] {
                const uint64_t processed =
                    st.bytes_received - uint64_t(std::max(quillex_data_waiting(), 0));
                return next == 0 || processed > ends[next - 1];
            };
            while (next < pieces.size() && st.bytes_received >= ends[next] &&
                   (stream_waits() || quillex_data_waiting() == 0) && past_the_piece_before()) {
                if (pieces[next].then)
                    pieces[next].then();
                ++next;
            }
            f.done = done();
        }
        copier.finish();
        if (!f.done) {
            connection_stats st{};
            quillex_get_connection_stats(&st);
            printf("not done: %llu of %zu bytes received, %d waiting, command work %d, image queue "
                   "%s, cache queue %s\n",
                   static_cast<unsigned long long>(st.bytes_received), bytes.size(),
                   quillex_data_waiting(), int(apc_deferred()),
                   media_idle(MEDIA_IMAGE) ? "idle" : "busy",
                   media_idle(MEDIA_CACHE) ? "idle" : "busy");
        }
        return f;
    }

    // Everything of `total` bytes was processed and nothing waits: no held bytes, no command's
    // work, nothing on the image queue.
    static bool all_processed(uint64_t total) {
        connection_stats st{};
        quillex_get_connection_stats(&st);
        return st.bytes_received >= total && quillex_data_waiting() == 0 && !stream_waits() &&
               media_idle(MEDIA_IMAGE) && media_idle(MEDIA_CACHE);
    }

    // The layer and screen the same pieces give run synchronously: on a fresh console and engine,
    // each piece's bytes go through the exported halcy_write, which never stops, so each command
    // runs linux_apc_handler's work where it stands; the host's actions come between the pieces.
    struct picture {
        uint64_t layer;
        int width;
        std::vector<std::string> screen;
    };
    picture synchronous(const std::vector<piece> &pieces) {
        fresh_session();
        for (const piece &p : pieces) {
            {
                std::lock_guard<std::mutex> guard(g_lock);
                linux_apc_attach(g_halcy);
                halcy_write(g_halcy, p.bytes.data(), int(p.bytes.size()), nullptr, 0, nullptr);
            }
            if (p.then)
                p.then();
        }
        media_quiesce(); // stores the bytes queued
        return {layer_hash(), layer_width(), screen_text()};
    }

    picture bridge_picture() { return {layer_hash(), layer_width(), screen_text()}; }

    std::vector<int> results_;
    std::vector<int> waiting_while_busy_; // quillex_data_waiting while a command's work ran
    bool saw_wait_ = false;               // the stream waited behind a command at least once
};

} // namespace image_background

#endif
