// The same bytes end in the same state however they reach the engine. The reference is the
// stream fed one byte at a time with every count carried out step by step (halcy_folds_off);
// against it, each input is also fed
//   - whole, with the folds of large counts and without them;
//   - in pieces cut at points the input chooses;
//   - through writes that may stop (halcy_write_some), at a bound the stream does not reach and
//     at two low work bounds the input chooses, their replies sent through a sink as they are
//     made;
//   - when the input asks, through the bridge at a low hold bound (the bytes put straight into
//     the receive ring, quillex_process_data called until nothing waits) against one direct
//     write of the same bytes into the bridge's own engine under the bridge lock.
// The cells, the cursor, the scrollback, the pixel layer, the palette, the engine's rendition,
// modes, margins, saved cursor and tab stops, the replies to the remote and the requested line
// speed must be the same; on a difference the first place where the states part is printed and
// the target traps.
//
// Input layout:
//   byte 0: bits 0-2 the size (1x1, 2x2, 80x1, 12x5, 12x5 at the top left of an 80x25 console,
//           80x25, 200x60, 12x5 at the bottom right of an 80x25 console), bits 3-5 the emulation
//           (0-5; 6 and 7 are ANSI-BBS), bit 6 a scrollback of 7 rows instead of 300, bit 7 the
//           bridge comparison as well (ANSI-BBS only, at the size's terminal without the console
//           around it);
//   byte 1: bits 0-2 and 3-5 the two work bounds of the stopping writes, bits 6-7 the bridge's
//           hold bound;
//   byte 2: the seed of the points the pieces are cut at;
//   the rest: the bytes.
//
// Left out (the input is rejected before anything is compared, from what the whole write with
// the folds showed): a stream whose counted sequences ask for more steps than a few thousand
// screens of cells (carried out one at a time they would take seconds), one whose work passes a
// few million units, and one whose macro replays come near the budget of one write (a write fed
// one byte at a time has a budget per byte, so past it the ways differ by design).
// The bridge comparison is left out for a stream that hands an APC string to its handler (the
// bridge's image and query commands act outside the engine, and its stops behind a command
// have no counterpart in a direct write), that holds a ZMODEM header start (ZPAD ZDLE: the bridge
// hands the rest to a transfer) or a QUARN frame opener (the filter takes the frame out), that
// asks for a line speed (the bridge then paces its reads), or whose replies pass what the
// connection's reply queue holds. A stream that ends in the start of a QUARN opener is compared
// with a direct write of the bytes before it: the filter holds those bytes for the next batch.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_ring.h"
#include "console/halcy_internal.h"
#include "runtime/log.h"
#include "screen_state.h"

namespace {

using screen_state::state;

struct geometry {
    int width, height, x, y;  // the terminal and its place on the console
    int console_w, console_h; // 0: the terminal's size
};
constexpr geometry geometries[8] = {
    {1, 1, 1, 1, 0, 0},    {2, 2, 1, 1, 0, 0},   {80, 1, 1, 1, 0, 0},   {12, 5, 1, 1, 0, 0},
    {12, 5, 1, 1, 80, 25}, {80, 25, 1, 1, 0, 0}, {200, 60, 1, 1, 0, 0}, {12, 5, 69, 21, 80, 25}};

constexpr uint64_t stop_bounds[8] = {1, 3, 16, 100, 700, 5000, 50000, uint64_t(1) << 20};
constexpr uint64_t hold_bounds[4] = {1, 64, 4096, 100000};

constexpr int EMULATIONS = 6;
constexpr uint64_t MACRO_REPLAY_MOST = uint64_t(1) << 20; // a macro's longest replay, and more
constexpr uint64_t WORK_LIMIT = uint64_t(4) << 20;
constexpr uint64_t STEP_CELLS = uint64_t(32) << 20;
constexpr size_t BRIDGE_REPLIES_MOST = 32 * 1024;
// The most writes one stopping feed may take: a lower bound is raised to keep to it.
constexpr uint64_t STOPPING_CALLS_MOST = 50000;

// QX_FUZZ_VERBOSE set: a line per input on what was compared, or why it was left out.
const bool g_verbose = getenv("QX_FUZZ_VERBOSE") != nullptr;

bool g_ready = [] {
    // The console's and the bridge's information lines would bury a failure's report.
    for (int id = 0; id < qx_log::SOURCE_COUNT; ++id)
        qx_log::set_threshold(qx_log::source(id), qx_log::WARNING);
    return true;
}();

// Where the replies of the running feed go.
std::string *g_replies = nullptr;
void collect_reply(const char *text, size_t length, void *) { g_replies->append(text, length); }

// The console brought to its load-time state at the geometry's size, and a new engine on it.
// The scrollback ring of every run (halcy_init clears what it uses): one block for the process,
// whose zeroing would otherwise cost a run more than its bytes do.
screen_cell *scrollback_ring() {
    static std::vector<screen_cell> ring(size_t(300) * 200);
    return ring.data();
}

struct engine_run {
    halcy_state *e = nullptr;
    char reply[256] = {};
    state out;

    engine_run(const geometry &g, int emulation, int sb_lines) {
        linux_vidkit_cleanup();
        initvidkit(0);
        const int cw = g.console_w ? g.console_w : g.width;
        const int ch = g.console_h ? g.console_h : g.height;
        if (cw != 80 || ch != 25)
            linux_vidkit_resize(cw, ch);
        const int sb_w = g.width > 132 ? g.width : 132;
        e = halcy_init(g.height, g.width, g.x, g.y, sb_lines, sb_w, scrollback_ring(), emulation);
        if (e)
            halcy_start(e);
        g_replies = &out.replies;
        halcy_reply_to = {reply, collect_reply, nullptr};
    }
    ~engine_run() {
        halcy_reply_to = {};
        g_replies = nullptr;
        halcy_folds_off = false;
        halcy_end(e, 0);
    }
    engine_run(const engine_run &) = delete;
    engine_run &operator=(const engine_run &) = delete;

    void write(const uint8_t *p, size_t n) {
        halcy_write(e, p, int(n), reply, sizeof reply, &out.speed);
    }
    // Writes that may stop, each allowed `bound` units of work, until every byte is taken and no
    // replay or repeat is left. False when that did not happen.
    bool write_stopping(const uint8_t *p, size_t n, uint64_t bound) {
        size_t at = 0;
        for (uint64_t calls = 0; at < n || halcy_work_pending(e); ++calls) {
            if (calls > 50 * STOPPING_CALLS_MOST)
                return false;
            linux_state.work_stop_at =
                bound == UINT64_MAX ? UINT64_MAX : uint64_t(linux_state.work) + bound;
            size_t consumed = 0;
            bool stopped = false;
            halcy_write_some(e, p + at, n - at, reply, sizeof reply, &out.speed, &consumed,
                             &stopped);
            linux_state.work_stop_at = UINT64_MAX;
            if (consumed > n - at)
                return false;
            at += consumed;
        }
        return true;
    }
    const state &finish() {
        std::string replies = std::move(out.replies);
        const int speed = out.speed;
        out = screen_state::take(e);
        out.replies = std::move(replies);
        out.speed = speed;
        return out;
    }
};

[[noreturn]] void differs(const char *way, const std::string &where, const uint8_t *header) {
    fprintf(stderr,
            "SAME SCREEN: %s differs from one byte at a time without folds\n"
            "  size %dx%d on a %dx%d console, emulation %d, scrollback %d rows, header %02x %02x "
            "%02x\n  first difference: %s\n",
            way, geometries[header[0] & 7].width, geometries[header[0] & 7].height,
            geometries[header[0] & 7].console_w ? geometries[header[0] & 7].console_w
                                                : geometries[header[0] & 7].width,
            geometries[header[0] & 7].console_h ? geometries[header[0] & 7].console_h
                                                : geometries[header[0] & 7].height,
            (header[0] >> 3 & 7) < EMULATIONS ? header[0] >> 3 & 7 : 0,
            (header[0] & 0x40) ? 7 : 300, header[0], header[1], header[2], where.c_str());
    __builtin_trap();
}

// QX_FUZZ_ALL_WAYS set: every way that differs is reported before the target traps (to tell,
// for a find, which ways of feeding share it).
const bool g_all_ways = getenv("QX_FUZZ_ALL_WAYS") != nullptr;
bool g_differed = false;

void expect_same(const char *way, const state &got, const state &want, const uint8_t *header) {
    const std::string where = screen_state::first_difference(got, want);
    if (!where.empty() && g_all_ways) {
        fprintf(stderr, "SAME SCREEN: %s differs: %s\n", way, where.c_str());
        g_differed = true;
        return;
    }
    if (!where.empty()) {
        fprintf(stderr, "%s (left) against one byte at a time (right):\n%s", way,
                screen_state::screens_text(got, want).c_str());
        differs(way, where, header);
    }
}

// ---- The bridge against a direct write into its own engine

int g_apc_strings = 0;
void count_apc(const char *, size_t, char *, size_t, void *) { ++g_apc_strings; }
void queue_reply(const char *text, size_t length, void *) {
    if (g_replies)
        g_replies->append(text, length);
    conn_queue_reply(text, length);
}

state bridge_state() {
    std::lock_guard<std::mutex> guard(g_lock);
    return screen_state::take(g_halcy);
}

void bridge_compare(const geometry &g, uint64_t hold, const uint8_t *p, size_t n,
                    const uint8_t *header) {
    static const bool started = bridge_ring::start();
    if (!started)
        __builtin_trap();
    for (size_t i = 0; i + 1 < n; ++i)
        if (p[i] == '*' && p[i + 1] == 0x18) {
            if (g_verbose)
                fprintf(stderr, "  bridge: left out (a ZMODEM header start)\n");
            return;
        }
    // The QUARN filter takes a module's frames out of the stream, and holds the start of an
    // opener that ends a batch until the next batch shows whether it is one.
    static const char opener[] = "\x1b_Vantrel:QUARN;Bin;";
    const size_t opener_len = sizeof opener - 1;
    const std::string_view stream(reinterpret_cast<const char *>(p), n);
    if (stream.find(std::string_view(opener, opener_len)) != std::string_view::npos) {
        if (g_verbose)
            fprintf(stderr, "  bridge: left out (a QUARN frame opener)\n");
        return;
    }
    size_t held = 0;
    for (size_t k = std::min(n, opener_len - 1); k > 0 && held == 0; --k)
        if (memcmp(p + n - k, opener, k) == 0)
            held = k;
    bridge_ring::read_sent(nullptr);

    // Directly: one halcy_write of every byte into the bridge's engine, its hooks attached as a
    // batch attaches them, the APC handler replaced by a counter.
    linux_vidkit_cleanup();
    initvidkit(0);
    bridge_ring::fresh_terminal(g.width, g.height);
    state direct;
    std::string counted;
    int speed = -1;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        linux_apc_attach(g_halcy);
        g_halcy->apc_cb = count_apc;
        g_halcy->key_mode_cb = keyev_mode_change;
        g_halcy->key_mode_cb_data = nullptr;
        mouse_bridge_attach(g_halcy);
        g_apc_strings = 0;
        char reply[256] = {};
        g_replies = &counted;
        halcy_reply_to = {reply, queue_reply, nullptr};
        // What the bridge gives the engine: the bytes before an opener's start it holds.
        halcy_write(g_halcy, p, int(n - held), reply, sizeof reply, &speed);
        halcy_reply_to = {};
        g_replies = nullptr;
        direct = screen_state::take(g_halcy);
    }
    if (!bridge_ring::read_replies(&direct.replies)) {
        fprintf(stderr, "SAME SCREEN: the direct write's replies did not reach the peer\n");
        __builtin_trap();
    }
    if (g_apc_strings > 0 || speed > 0 || counted.size() > BRIDGE_REPLIES_MOST) {
        if (g_verbose)
            fprintf(stderr, "  bridge: left out (%d APC strings, speed %d, %zu reply bytes)\n",
                    g_apc_strings, speed, counted.size());
        return;
    }

    // Through the bridge, at the low hold bound.
    linux_vidkit_cleanup();
    initvidkit(0);
    bridge_ring::fresh_terminal(g.width, g.height);
    bridge_set_hold_work(hold);
    if (const char *t = getenv("QX_FUZZ_HOLD_TIME_NS"))
        bridge_set_hold_time(strtoull(t, nullptr, 10));
    size_t at = 0;
    const double start = bridge_ring::monotonic_ms();
    for (uint64_t calls = 0;; ++calls) {
        if (at < n)
            at += conn_inbuf_deliver(p + at, n - at, 0, nullptr);
        bridge_ring::process_once();
        if (at == n && bridge_ring::drained())
            break;
        if (bridge_ring::monotonic_ms() - start > 60000) {
            fprintf(stderr,
                    "SAME SCREEN: the bridge did not take the stream to its end in a "
                    "minute (%llu calls, %zu of %zu bytes delivered)\n",
                    static_cast<unsigned long long>(calls), at, n);
            __builtin_trap();
        }
    }
    bridge_set_hold_work(uint64_t(1) << 20);
    if (g_verbose)
        fprintf(stderr, "  bridge: hold bound %llu, %zu reply bytes, %.1f ms\n",
                static_cast<unsigned long long>(hold), counted.size(),
                bridge_ring::monotonic_ms() - start);
    state bridged = bridge_state();
    if (!bridge_ring::read_replies(&bridged.replies)) {
        fprintf(stderr, "SAME SCREEN: the bridge's replies did not reach the peer\n");
        __builtin_trap();
    }
    const std::string where = screen_state::first_difference(bridged, direct);
    if (!where.empty()) {
        fprintf(stderr, "the bridge (left) against a direct write (right):\n%s",
                screen_state::screens_text(bridged, direct).c_str());
        fprintf(stderr,
                "SAME SCREEN: the bridge at a hold bound of %llu differs from a direct write\n"
                "  size %dx%d, header %02x %02x %02x\n  first difference: %s\n",
                static_cast<unsigned long long>(hold), g.width, g.height, header[0], header[1],
                header[2], where.c_str());
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4 || !g_ready)
        return 0;
    const uint8_t *header = data;
    const geometry &g = geometries[header[0] & 7];
    const int emulation = (header[0] >> 3 & 7) < EMULATIONS ? header[0] >> 3 & 7 : EMU_ANSI;
    const int sb_lines = (header[0] & 0x40) ? 7 : 300;
    const uint8_t *p = data + 3;
    const size_t n = size - 3;

    // Whole, through a write that may stop at a bound it does not reach: what the input asks for.
    state never_stopped;
    uint64_t work;
    {
        engine_run r(g, emulation, sb_lines);
        if (!r.e)
            return 0;
        halcy_count_steps = 0;
        const uint64_t work0 = linux_state.work;
        size_t consumed = 0;
        bool stopped = false;
        // A stream that does more work than the limit is left out: the write stops there rather
        // than do it all (a macro of raster fills does hundreds of millions of units).
        linux_state.work_stop_at = work0 + WORK_LIMIT + 1;
        halcy_write_some(r.e, p, n, r.reply, sizeof r.reply, &r.out.speed, &consumed, &stopped);
        linux_state.work_stop_at = UINT64_MAX;
        work = linux_state.work - work0;
        if (stopped && work > WORK_LIMIT)
            return -1;
        const uint64_t cells = uint64_t(g.width) * uint64_t(g.height);
        const uint64_t steps_most =
            std::min<uint64_t>(20000, std::max<uint64_t>(500, STEP_CELLS / cells));
        if (g_verbose)
            fprintf(stderr,
                    "input of %zu bytes at %dx%d, emulation %d: work %llu, count steps "
                    "%llu (at most %llu), replay budget left %llu\n",
                    n, g.width, g.height, emulation, static_cast<unsigned long long>(work),
                    static_cast<unsigned long long>(uint64_t(halcy_count_steps)),
                    static_cast<unsigned long long>(steps_most),
                    static_cast<unsigned long long>(r.e->replay_left));
        if (halcy_count_steps > steps_most || work > WORK_LIMIT ||
            r.e->replay_left <= MACRO_REPLAY_MOST)
            return -1;
        if (consumed != n || stopped || halcy_work_pending(r.e)) {
            fprintf(stderr,
                    "SAME SCREEN: a write that may stop, at a bound it did not reach, took "
                    "%zu of %zu bytes (stopped %d, work left %d)\n",
                    consumed, n, int(stopped), int(halcy_work_pending(r.e)));
            __builtin_trap();
        }
        never_stopped = r.finish();
    }

    // The reference: one byte at a time, every count step by step.
    state want;
    {
        engine_run r(g, emulation, sb_lines);
        halcy_folds_off = true;
        for (size_t i = 0; i < n; ++i)
            r.write(p + i, 1);
        halcy_folds_off = false;
        want = r.finish();
    }
    expect_same("a write that may stop, at a bound it did not reach,", never_stopped, want, header);
    {
        engine_run r(g, emulation, sb_lines);
        r.write(p, n);
        expect_same("one whole write", r.finish(), want, header);
    }
    {
        engine_run r(g, emulation, sb_lines);
        halcy_folds_off = true;
        r.write(p, n);
        halcy_folds_off = false;
        expect_same("one whole write without folds", r.finish(), want, header);
    }
    {
        // Pieces of 1 to 64 bytes, their lengths drawn from the seed.
        engine_run r(g, emulation, sb_lines);
        uint32_t x = 0x9E3779B9u ^ (uint32_t(header[2]) * 0x01000193u);
        const uint32_t most = 1u + (header[2] & 63u);
        for (size_t at = 0; at < n;) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            const size_t k = std::min<size_t>(n - at, 1 + x % most);
            r.write(p + at, k);
            at += k;
        }
        expect_same("writes in pieces", r.finish(), want, header);
    }
    for (int k = 0; k < 2; ++k) {
        uint64_t bound = stop_bounds[header[1] >> (3 * k) & 7];
        // Each stopping write takes a step at least: a bound so low that the feed would take
        // more writes than a fuzzer can wait for is raised.
        bound = std::max<uint64_t>(bound, work / STOPPING_CALLS_MOST);
        engine_run r(g, emulation, sb_lines);
        if (!r.write_stopping(p, n, bound)) {
            fprintf(stderr,
                    "SAME SCREEN: writes that may stop at a bound of %llu did not take "
                    "the stream to its end\n",
                    static_cast<unsigned long long>(bound));
            __builtin_trap();
        }
        char way[64];
        snprintf(way, sizeof way, "writes stopping every %llu units",
                 static_cast<unsigned long long>(bound));
        expect_same(way, r.finish(), want, header);
    }

    if (g_differed)
        __builtin_trap();
    if ((header[0] & 0x80) && emulation == EMU_ANSI) {
        const uint64_t hold =
            std::max<uint64_t>(hold_bounds[header[1] >> 6], work / STOPPING_CALLS_MOST);
        bridge_compare(g, hold, p, n, header);
    }
    return 0;
}
