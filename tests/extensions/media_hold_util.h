// What a host's screen copy waits while the bridge processes media commands, and helpers for the
// media tests that run through the bridge.
//
// A copy waits for the bridge lock, so its wall time shows what the lock holds cost, on a loaded
// machine too; the thread CPU time of each quillex_process_data call is what the processing itself
// cost while it held the lock, which a busy machine does not inflate.
#ifndef QX_TESTS_EXTENSIONS_MEDIA_HOLD_UTIL_H
#define QX_TESTS_EXTENSIONS_MEDIA_HOLD_UTIL_H

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include "audio_test_util.h"
#include "ext_bridge.h"
#include "extensions/audio_internal.h"
#include "extensions/extensions_internal.h"
#include "quillexcore/checksums.h"

namespace media_hold {

using namespace ext_test;
using clock_type = std::chrono::steady_clock;

inline std::string b64(const void *data, size_t n) {
    std::string out((n + 2) / 3 * 4 + 1, '\0');
    const int k = b64_encode(out.data(), out.size(), static_cast<const char *>(data), n);
    out.resize(k > 0 ? size_t(k) : 0);
    return out;
}

inline double thread_cpu_ms() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) * 1e-6;
}

// A clip as channel 2 plays it alone: at -12 dB, no fades, through the mixer's soft clip.
inline std::vector<int16_t> as_played(const int16_t *clip, size_t samples) {
    const float gain = powf(10.0f, -12.0f / 20.0f);
    std::vector<int16_t> out(samples);
    for (size_t i = 0; i < samples; ++i)
        out[i] = xp_mixer_soft_clip(int32_t(float((int32_t(clip[i]) * 32767) >> 15) * gain));
    return out;
}

// Stereo frames of a pattern no tone makes.
inline std::vector<int16_t> ramp_pcm(size_t frames) {
    std::vector<int16_t> pcm(frames * 2);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = int16_t((i * 7919) % 50000 - 25000);
    return pcm;
}

// A pseudo-random file of n bytes (seeded by k).
inline std::string noise(size_t n, uint32_t k) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u ^ (k * 2654435761u);
    for (char &c : s) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = char(x);
    }
    return s;
}

// A macro (DCS Pn;0;1 ! z) whose body is `body`, written in hexadecimal and repeated `times`, and
// the sequence that replays it.
inline std::string macro(int slot, const std::string &body, int times) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char c : body)
        hex += {digits[c >> 4], digits[c & 15]};
    return "\x1bP" + std::to_string(slot) + ";0;1!z!" + std::to_string(times) + ";" + hex +
           ";\x1b\\";
}
inline std::string invoke(int slot) { return "\x1b[" + std::to_string(slot) + "*z"; }

struct hold_figures {
    std::vector<double> copy_ms; // wall time of every screen copy, sorted
    double call_cpu_ms = 0;      // the longest quillex_process_data, in thread CPU time
    image_work most{};           // the image work of one quillex_process_data at most, each kind
    uint64_t most_pixels = 0;    // layer pixels read and written and pixels composed in one call
    // The same work done while one screen copy was made, at most: the calls it waited for, and
    // perhaps one that began after it and before its figure was read.
    uint64_t copy_pixels = 0;
    media_inline_work most_media{}; // the sound and cache work of one call at most, each kind
    media_inline_work copy_media{}; // the same done while one screen copy was made, at most
    bool done = false;
    double p99() const { return copy_ms.empty() ? 1e9 : copy_ms[copy_ms.size() * 99 / 100]; }
    double longest() const { return copy_ms.empty() ? 1e9 : copy_ms.back(); }
};

// Layer pixels read and written and pixels composed where the stream is processed, all told.
inline uint64_t pixels_done() {
    const image_work w = image_work_done();
    return w.layer_read + w.layer_written + w.composed;
}

inline void keep_most(media_inline_work &most, const media_inline_work &before,
                      const media_inline_work &after) {
    most.steps = std::max(most.steps, after.steps - before.steps);
    most.bytes = std::max(most.bytes, after.bytes - before.bytes);
}

// One quillex_process_data on this thread, its thread CPU time and the image work it did noted
// in f; returns its result.
inline int timed_call(hold_figures &f) {
    const image_work w0 = image_work_done();
    const media_inline_work m0 = media_work_done();
    const double c0 = thread_cpu_ms();
    const int r = quillex_process_data();
    f.call_cpu_ms = std::max(f.call_cpu_ms, thread_cpu_ms() - c0);
    keep_most(f.most_media, m0, media_work_done());
    const image_work w1 = image_work_done();
    image_work &m = f.most;
    m.layer_read = std::max(m.layer_read, w1.layer_read - w0.layer_read);
    m.layer_written = std::max(m.layer_written, w1.layer_written - w0.layer_written);
    m.composed = std::max(m.composed, w1.composed - w0.composed);
    m.copy_pictures = std::max(m.copy_pictures, w1.copy_pictures - w0.copy_pictures);
    m.files_read = std::max(m.files_read, w1.files_read - w0.files_read);
    f.most_pixels = std::max(f.most_pixels, (w1.layer_read - w0.layer_read) +
                                                (w1.layer_written - w0.layer_written) +
                                                (w1.composed - w0.composed));
    return r;
}

// A host thread that copies the screen every 2 ms while a stream is processed, as a host drawing
// its window does, timing every copy into `f.copy_ms`; finish() stops it and sorts the times.
class screen_copier {
  public:
    explicit screen_copier(hold_figures &f) : f_(f), thread_([this] { run(); }) {}
    ~screen_copier() { finish(); }
    void finish() {
        if (!thread_.joinable())
            return;
        stop_.store(true);
        thread_.join();
        std::sort(f_.copy_ms.begin(), f_.copy_ms.end());
    }

  private:
    void run() {
        std::vector<uint32_t> words(80 * 25), fg(80 * 25), bg(80 * 25);
        while (!stop_.load()) {
            const auto t0 = clock_type::now();
            const uint64_t p0 = pixels_done();
            const media_inline_work m0 = media_work_done();
            quillex_get_screen_buffer_rgb(words.data(), fg.data(), bg.data(), 80 * 25);
            f_.copy_pixels = std::max(f_.copy_pixels, pixels_done() - p0);
            keep_most(f_.copy_media, m0, media_work_done());
            f_.copy_ms.push_back(
                std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
            std::this_thread::sleep_for(2ms);
        }
    }
    hold_figures &f_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One piece of a paced stream: sent `after` the piece before it, and then only once ready()
// holds, when given (asked on the peer's thread, so it must be safe there; at most 60 s).
struct timed_piece {
    std::chrono::milliseconds after{0};
    std::string bytes;
    std::function<bool()> ready;
};

// A peer that plays pieces at their times, then keeps the connection open until the test is done
// with it (or `hold_ms` passes).
class paced_peer {
  public:
    paced_peer(std::vector<timed_piece> pieces, int hold_ms)
        : stop_(std::make_shared<std::atomic<bool>>(false)),
          peer_([pieces = std::move(pieces), hold_ms, stop = stop_](int fd) {
              const auto start = clock_type::now();
              for (const timed_piece &p : pieces) {
                  std::this_thread::sleep_for(p.after);
                  const auto limit = clock_type::now() + 60s;
                  while (p.ready && !p.ready() && !stop->load() && clock_type::now() < limit)
                      std::this_thread::sleep_for(1ms);
                  send_text(fd, p.bytes);
              }
              char buf[4096];
              while (clock_type::now() - start < std::chrono::milliseconds(hold_ms) &&
                     !stop->load()) {
                  if (wait_readable(fd, 20) && recv(fd, buf, sizeof buf, 0) <= 0)
                      break;
              }
          }) {}
    ~paced_peer() { stop_->store(true); }
    paced_peer(const paced_peer &) = delete;
    paced_peer &operator=(const paced_peer &) = delete;
    uint16_t port() const { return peer_.port(); }

  private:
    std::shared_ptr<std::atomic<bool>> stop_;
    scripted_peer peer_;
};

class MediaBackground : public ApcBridge {
  protected:
    void TearDown() override {
        quillex_set_apc_audio_enabled(0);
        ApcBridge::TearDown();
    }
    // Plays bytes to the bridge and processes them until done() holds (asked between calls, on
    // this thread), or `limit` passes, while a host thread copies the screen every 2 ms.
    hold_figures process_while_copying(const std::string &bytes, const std::function<bool()> &done,
                                       std::chrono::seconds limit) {
        playing_peer peer(bytes, int(limit.count()) * 1000);
        return copy_while_processing(peer.port(), done, limit);
    }
    // The same with a peer that plays the pieces at their times.
    hold_figures process_while_copying(std::vector<timed_piece> pieces,
                                       const std::function<bool()> &done,
                                       std::chrono::seconds limit) {
        paced_peer peer(std::move(pieces), int(limit.count()) * 1000);
        return copy_while_processing(peer.port(), done, limit);
    }
    hold_figures copy_while_processing(uint16_t port, const std::function<bool()> &done,
                                       std::chrono::seconds limit) {
        hold_figures f;
        if (!connect_raw(port)) {
            ADD_FAILURE() << "no connection";
            return f;
        }
        screen_copier copier(f);
        const auto deadline = clock_type::now() + limit;
        while (clock_type::now() < deadline && !f.done) {
            quillex_wait_for_data(10);
            timed_call(f);
            f.done = done();
        }
        copier.finish();
        return f;
    }
    static bool background_idle() { return media_idle(MEDIA_SOUND) && media_idle(MEDIA_CACHE); }
    // What held the lock is counted, not timed: no call makes more clip frames or decodes more
    // sound samples, nor reads, decodes or writes more bytes, than one batch may where the
    // stream is processed (and a small store); making the clips or decoding and writing the
    // files there is tens of times that. A screen copy waits for the call in progress (the next
    // gives way to it), and one more may begin before its figure is read. The times are printed.
    static void expect_no_hold(const hold_figures &f) {
        EXPECT_TRUE(f.done) << "the commands were not carried out in time";
        printf("screen copies: %zu, p99 %.1f ms, longest %.1f ms; longest processing call %.1f ms"
               " of CPU; in one call at most %llu steps and %llu bytes, during one screen copy "
               "%llu and %llu\n",
               f.copy_ms.size(), f.p99(), f.longest(), f.call_cpu_ms,
               static_cast<unsigned long long>(f.most_media.steps),
               static_cast<unsigned long long>(f.most_media.bytes),
               static_cast<unsigned long long>(f.copy_media.steps),
               static_cast<unsigned long long>(f.copy_media.bytes));
        constexpr uint64_t steps = AUDIO_INLINE_STEPS;
        constexpr uint64_t bytes = AUDIO_INLINE_BYTES + CACHE_INLINE_STORE_B64;
        EXPECT_LE(f.most_media.steps, steps) << "clips were made where the stream is processed";
        EXPECT_LE(f.most_media.bytes, bytes) << "files were decoded where the stream is processed";
        EXPECT_LE(f.copy_media.steps, 2 * steps) << "a screen copy waited for the clips";
        EXPECT_LE(f.copy_media.bytes, 2 * bytes) << "a screen copy waited for the files";
    }
};

} // namespace media_hold

#endif
