// Hostile streams whose work outgrew their bytes, played through the bridge by a loopback peer
// while a host thread copies the screen every 2 ms: macros of one counted sequence invoked once
// and four times in one write, the same sequences sent directly after plain text at 80 x 25 and
// at 200 x 60 with a scroll region, and tiny drawings at the far corners of a large pixel layer
// followed by clears and resets, directly and replayed. For every row, no quillex_process_data
// call does more than one hold's work (the bound, one step past it), counted by the bridge's
// test hook; the screen, the scrollback and the pixel layer end as the same stream leaves them
// processed with no bound, and the calls do about as much work in all as with no bound. The
// longest call takes about as much processor time as a hold of well-charged work, measured in the
// same run. A UI thread's calls (is the connection up, the terminal size as it is) and the screen
// copies each get the lock within one hold: counted by the bridge as the holds that began while
// one waited. The longest waits are printed (the benchmark times them).
//
// The macros repeat their sequence as often as a megabyte holds in the slow build of this file
// (QX_HOLD_FULL set), a sixteenth of that here; under a sanitizer, a sixteenth in the slow build
// and a sixty-fourth here (with fewer lines over the large layer).
#include "bridge_test_util.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <utility>

#include "extensions/extensions_internal.h"
#include "bridge_picture.h"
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

double thread_cpu_ms() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) * 1e-6;
}

struct played {
    uint64_t most_work = 0;  // in one call
    uint64_t total_work = 0; // in all the calls
    double longest_cpu = 0;  // ms of thread CPU one call took
    double total_cpu = 0;    // and all of them
    double longest_copy = 0; // ms a screen copy waited
    double longest_ui = 0;   // ms a UI call waited
    // Holds of the processing thread that began while one host call waited (at most).
    uint64_t overtaken = 0;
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
        ui_thread ui(r.width, r.height);
        (void)bridge_take_hold_work_max();
        (void)bridge_take_overtaken_max();
        const uint64_t work_before = linux_state.work;
        const auto deadline = std::chrono::steady_clock::now() + 300s;
        connection_stats st{};
        while (std::chrono::steady_clock::now() < deadline) {
            quillex_wait_for_data(10);
            const double cpu = thread_cpu_ms();
            quillex_process_data();
            const double took = thread_cpu_ms() - cpu;
            out.longest_cpu = std::max(out.longest_cpu, took);
            out.total_cpu += took;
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
        ui.finish();
        out.longest_copy = longest.load();
        out.longest_ui = ui.longest_ms();
        out.overtaken = bridge_take_overtaken_max();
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

// The processor time a call takes is the measure the work count does not share: the count is
// only as good as the places that charge it. A hold of work that is charged well (macros of
// screen clears at the row's size, each call doing about one hold's work) sets the time a hold
// takes in this process and build; a row's longest call may take CPU_FACTOR times that, for the
// different kinds of work, a sanitizer's uneven slowing of them, and a loaded machine's (on eight
// busy cores one call once took eleven times the hold measured before it; on a quiet one no row
// takes four). The faults this finds took a hundred times a hold and more.
// A unit of a row's work, over a stream of several holds, may take UNIT_FACTOR times a unit of
// clearing: an average over many calls, steadier than the longest one (no row takes three times
// it in release), while answers charged as their bytes took thirty and more. A sanitizer slows
// locks and small copies much more than clearing, whose fills it does not look into.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr double CPU_FACTOR = 50;
constexpr double UNIT_FACTOR = 40;
#else
constexpr double CPU_FACTOR = 25;
constexpr double UNIT_FACTOR = 8;
#endif

// One test per row, so that CTest can run the table in shards side by side: under the thread
// sanitizer, on two loaded cores, the whole table in one process outlasted its quarter hour.
class BridgeHoldRows : public BridgeHold, public ::testing::WithParamInterface<row> {
  protected:
    // The longest call's processor time for macros of screen clears at the given size.
    // What work that is charged well costs at the given size: the longest call's processor time
    // for macros of screen clears (about a hold each), and the processor time of a unit of their
    // work.
    struct hold_figures {
        double longest_ms, unit_ms;
    };
    hold_figures hold_cpu(int width, int height) {
        static std::map<std::pair<int, int>, hold_figures> known;
        const auto key = std::pair{width, height};
        if (auto it = known.find(key); it != known.end())
            return it->second;
        // Enough clears for eight holds.
        const std::string clear = csi("2J");
        const uint64_t count = 8 * HOLD_WORK / (uint64_t(width) * uint64_t(height)) + 8;
        const row clears{"screen clears", width, height,
                         macro(0, clear, size_t(count) * clear.size()) + invoke(0)};
        const played p = play(clears, HOLD_WORK);
        EXPECT_TRUE(p.done);
        EXPECT_GE(p.calls, 2u) << "the clears did not fill a hold";
        return known[key] = {p.longest_cpu,
                             p.total_cpu / double(std::max<uint64_t>(p.total_work, 1))};
    }
};

TEST_P(BridgeHoldRows, NoCallDoesMoreThanAHoldAndTheScreenEndsAsUnbounded) {
    const row &r = GetParam();
    const hold_figures hold = hold_cpu(r.width, r.height);
    const double hold_ms = hold.longest_ms;
    const played unbounded = play(r, UINT64_MAX);
    const played bounded = play(r, HOLD_WORK);
    ASSERT_TRUE(unbounded.done && bounded.done) << "the stream was not processed in time";
    printf("%-48s %dx%d %7zu B: %6zu calls, most work in a call %10llu (unbounded %12llu), "
           "in all %12llu (unbounded %12llu), longest copy wait %.1f ms (unbounded %.1f ms), "
           "longest call %.2f ms of CPU (a hold of clears %.2f ms), a unit of work %.2f ns of CPU "
           "(of clearing %.2f ns), longest UI call %.1f ms; holds begun while a host call "
           "waited: %llu\n",
           r.what, r.width, r.height, r.bytes.size(), bounded.calls,
           static_cast<unsigned long long>(bounded.most_work),
           static_cast<unsigned long long>(unbounded.most_work),
           static_cast<unsigned long long>(bounded.total_work),
           static_cast<unsigned long long>(unbounded.total_work), bounded.longest_copy,
           unbounded.longest_copy, bounded.longest_cpu, hold_ms,
           1e6 * bounded.total_cpu / double(std::max<uint64_t>(bounded.total_work, 1)),
           1e6 * hold.unit_ms, bounded.longest_ui,
           static_cast<unsigned long long>(bounded.overtaken));
    EXPECT_LE(bounded.most_work, HOLD_WORK + one_step(r));
    EXPECT_LE(bounded.longest_cpu, CPU_FACTOR * hold_ms)
        << "a call took " << bounded.longest_cpu / hold_ms << " times a hold's processor time";
    // A unit of the row's work costs about what a unit of clearing does: work that is charged
    // too little shows here whether or not it fills a call (a stream of several holds' work, so
    // that the calls' fixed costs do not count).
    if (bounded.total_work >= 8 * HOLD_WORK) {
        const double unit_ms = bounded.total_cpu / double(bounded.total_work);
        EXPECT_LE(unit_ms, UNIT_FACTOR * hold.unit_ms)
            << "a unit of work took " << unit_ms / hold.unit_ms
            << " times the processor time of a unit of clearing";
    }
    EXPECT_LE(bounded.overtaken, OVERTAKEN_MAX) << "a host call waited for more than a hold";
    EXPECT_TRUE(bounded.end == unbounded.end) << "the bound changed what the stream shows";
    // Stopping and going on costs next to nothing but putting the screen's rows back in order
    // once a call (the rows turn as the screen scrolls within a hold): a stream that does more
    // work in all under the bound did something the unbounded stream does not.
    const uint64_t reorder = uint64_t(bounded.calls) * uint64_t(r.width) * uint64_t(r.height);
    EXPECT_LE(bounded.total_work,
              unbounded.total_work + unbounded.total_work / 8 + HOLD_WORK + reorder)
        << "the bound made the stream do more";
}

INSTANTIATE_TEST_SUITE_P(Table, BridgeHoldRows, ::testing::ValuesIn(hostile_rows(MACRO_BYTES)));

} // namespace
