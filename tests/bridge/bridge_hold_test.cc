// Hostile streams whose work outgrew their bytes, played through the bridge by a loopback peer
// while a host thread copies the screen every 2 ms: macros of one counted sequence invoked once
// and four times in one write, the same sequences sent directly after plain text at 80 x 25 and
// at 200 x 60 with a scroll region, and tiny drawings at the far corners of a large pixel layer
// followed by clears and resets, directly and replayed. For every row, no quillex_process_data
// call does more than one hold's work (the bound, one step past it), counted by the bridge's
// test hook; the screen, the scrollback and the pixel layer end as the same stream leaves them
// processed with no bound, and the calls do about as much work in all as with no bound. The longest screen-copy wait is printed (the benchmark times it).
//
// The macros repeat their sequence as often as a megabyte holds in the slow build of this file
// (QX_HOLD_FULL set), a sixteenth of that here; under a sanitizer, a sixteenth in the slow build
// and a sixty-fourth here (with fewer lines over the large layer).
#include "bridge_test_util.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "extensions/extensions_internal.h"
#include "hostile_streams.h"

#ifndef QX_HOLD_FULL
#define QX_HOLD_FULL 0
#endif

namespace hostile_streams {
// How GoogleTest names a row in its messages.
void PrintTo(const row &r, std::ostream *os) {
    *os << r.what << " at " << r.width << "x" << r.height << ", " << r.bytes.size() << " bytes";
}
} // namespace hostile_streams

using namespace bridge_test;
using namespace hostile_streams;

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr size_t MACRO_BYTES = QX_HOLD_FULL ? 0xFFFFF / 16 : 0xFFFFF / 64;
#else
constexpr size_t MACRO_BYTES = QX_HOLD_FULL ? 0xFFFFF : 0xFFFFF / 16;
#endif
constexpr uint64_t HOLD_WORK = uint64_t(1) << 20; // the bridge's bound of one hold

// Everything a reader sees: the cells, the cursor, the scrollback ring in reading order, and the
// pixel layer (as a hash).
struct picture {
    std::vector<uint8_t> cells;
    int cursor_x, cursor_y;
    std::vector<uint8_t> scrollback;
    int layer_w, layer_h;
    uint64_t layer;
    bool operator==(const picture &) const = default;
};

picture take_picture() {
    std::lock_guard<std::mutex> guard(g_lock);
    picture p;
    linux_vidkit_lock();
    const size_t n = size_t(linux_vidkit_get_screen_width()) * linux_vidkit_get_screen_height();
    const auto *c = reinterpret_cast<const uint8_t *>(linux_vidkit_get_screen_buffer());
    p.cells.assign(c, c + n * sizeof(screen_cell));
    p.cursor_x = linux_vidkit_get_cursor_x();
    p.cursor_y = linux_vidkit_get_cursor_y();
    p.layer_w = linux_vidkit_get_pixel_width();
    p.layer_h = linux_vidkit_get_pixel_height();
    uint64_t h = 14695981039346656037ull;
    if (const uint32_t *px = linux_vidkit_get_pixel_buffer(); px && linux_vidkit_has_sixel_data()) {
        for (size_t i = 0, m = size_t(p.layer_w) * size_t(p.layer_h); i < m; ++i)
            if (px[i] != 0)
                h = (h ^ (i * 0x9E3779B97F4A7C15ull ^ px[i])) * 1099511628211ull;
    }
    p.layer = h;
    linux_vidkit_unlock();
    const halcy_state *e = g_halcy;
    const int lines = e->scrollback_lines, w = e->scrollback_width;
    for (int k = 0; k < e->scrollback_filled; ++k) {
        const int row = ((e->scrollback_pos - 1 - k) % lines + lines) % lines;
        const auto *r = reinterpret_cast<const uint8_t *>(e->scrollback_cells + size_t(row) * w);
        p.scrollback.insert(p.scrollback.end(), r, r + size_t(w) * sizeof(screen_cell));
    }
    return p;
}

struct played {
    uint64_t most_work = 0;  // in one call
    uint64_t total_work = 0; // in all the calls
    double longest_copy = 0; // ms a screen copy waited
    size_t calls = 0;
    bool done = false;
    picture end;
};

class BridgeHold : public BridgeTest {
  protected:
    void TearDown() override {
        bridge_set_hold_work(HOLD_WORK);
        BridgeTest::TearDown();
    }

    // Plays the row's bytes and processes them to their end with a host thread copying the
    // screen every 2 ms; `bound` is the work one call may do.
    played play(const row &r, uint64_t bound) {
        played out;
        quillex_disconnect();
        quillex_destroy();
        EXPECT_EQ(quillex_init(), 1);
        quillex_set_terminal_size(r.width, r.height);
        bridge_set_hold_work(bound);
        playing_peer peer(r.bytes, 600000);
        if (!connect_raw(peer.port())) {
            ADD_FAILURE() << "no connection";
            return out;
        }
        std::atomic<bool> stop{false};
        std::atomic<double> longest{0};
        std::thread copier([&] {
            std::vector<uint32_t> words(size_t(r.width) * r.height), fg(words.size()),
                bg(words.size());
            while (!stop.load()) {
                const auto t0 = std::chrono::steady_clock::now();
                quillex_get_screen_buffer_rgb(words.data(), fg.data(), bg.data(),
                                              int(words.size()));
                const double ms =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
                if (ms > longest.load())
                    longest.store(ms);
                std::this_thread::sleep_for(2ms);
            }
        });
        (void)bridge_take_hold_work_max();
        const uint64_t work_before = linux_state.work;
        const auto deadline = std::chrono::steady_clock::now() + 300s;
        connection_stats st{};
        while (std::chrono::steady_clock::now() < deadline) {
            quillex_wait_for_data(10);
            quillex_process_data();
            ++out.calls;
            out.most_work = std::max(out.most_work, bridge_take_hold_work_max());
            quillex_get_connection_stats(&st);
            if (st.bytes_received >= r.bytes.size() && quillex_data_waiting() == 0 &&
                apc_deferred() == APC_DEFERRED_NONE) {
                out.done = true;
                break;
            }
        }
        out.total_work = linux_state.work - work_before;
        stop.store(true);
        copier.join();
        out.longest_copy = longest.load();
        out.end = take_picture();
        return out;
    }
};

// The steps past the bound that one call may take: each is bounded by the screen and its
// scrollback (a counted sequence in one pass, a few times over), by the screen's pixel rows across
// the layer's width (a scroll over a drawn layer), or by what was drawn (a clear).
uint64_t one_step(const row &r) {
    const uint64_t cells = uint64_t(std::max(r.width, 132)) * uint64_t(r.height + 1000 + 1);
    const uint64_t pixel_rows = uint64_t(r.height) * 16 * 8192;
    return 4 * cells + pixel_rows;
}

// One test per row, so that CTest can run the table in shards side by side: under the thread
// sanitizer, on two loaded cores, the whole table in one process outlasted its quarter hour.
class BridgeHoldRows : public BridgeHold, public ::testing::WithParamInterface<row> {};

TEST_P(BridgeHoldRows, NoCallDoesMoreThanAHoldAndTheScreenEndsAsUnbounded) {
    const row &r = GetParam();
    const played unbounded = play(r, UINT64_MAX);
    const played bounded = play(r, HOLD_WORK);
    ASSERT_TRUE(unbounded.done && bounded.done) << "the stream was not processed in time";
    printf("%-48s %dx%d %7zu B: %6zu calls, most work in a call %10llu (unbounded %12llu), "
           "in all %12llu (unbounded %12llu), longest copy wait %.1f ms (unbounded %.1f ms)\n",
           r.what, r.width, r.height, r.bytes.size(), bounded.calls,
           static_cast<unsigned long long>(bounded.most_work),
           static_cast<unsigned long long>(unbounded.most_work),
           static_cast<unsigned long long>(bounded.total_work),
           static_cast<unsigned long long>(unbounded.total_work), bounded.longest_copy,
           unbounded.longest_copy);
    EXPECT_LE(bounded.most_work, HOLD_WORK + one_step(r));
    EXPECT_TRUE(bounded.end == unbounded.end) << "the bound changed what the stream shows";
    // Stopping and going on costs next to nothing: a stream that does more work in all under the
    // bound did something the unbounded stream does not.
    EXPECT_LE(bounded.total_work, unbounded.total_work + unbounded.total_work / 8 + HOLD_WORK)
        << "the bound made the stream do more";
}

INSTANTIATE_TEST_SUITE_P(Table, BridgeHoldRows, ::testing::ValuesIn(hostile_rows(MACRO_BYTES)));

} // namespace
