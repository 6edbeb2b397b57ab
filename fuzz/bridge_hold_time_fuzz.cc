// No quillex_process_data call holds the bridge lock for long, judged by time: the thread CPU
// time of each call against what a hold of honest work costs in this process, not by the work
// count (which is what is under test: work a change forgets to charge, or one step the count
// lets cost far more than a hold, shows here and not there).
//
// At start-up, for each size, the CPU of calls that each do a full hold (the bridge's work
// bound) of honest work is measured: plain text replayed from a macro, lines ending in CR LF
// from the bottom row (scrolling, whose moves of cells weigh most at large sizes) and lines
// ending in CR (the byte loop alone). The dearer of the two is the hold's cost at that size: in
// this build the sanitizers and coverage make a unit of the byte loop's work cost about thirty
// times a unit of moved cells, so a calibration on scrolling alone would make honest text look
// slow. A call may take DEFAULT_FACTOR times that (QX_FUZZ_HOLD_FACTOR, when set, instead), and
// never less than FLOOR_MS; over that, the call's CPU, the work count it did, the size and the
// limit are printed and the target traps.
//
// The bridge is fed without a socket (bridge_ring.h): each input's bytes go straight into the
// receive ring and quillex_process_data is called until nothing waits. Each input starts on a
// fresh engine, console and layer. The hold's work bound is the bridge's own; its time backstop
// (which ends a hold after 10 ms whatever the count says) is off, since it would hide uncharged
// work behind its 10 ms, unless QX_FUZZ_HOLD_BACKSTOP is set (to tell, for a find, whether the
// backstop bounds it). QX_FUZZ_HOLD_LIMIT_MS, when set, is the limit at every size, without the
// calibration (to reproduce or profile a find against a fixed figure). A requested line speed is
// not followed (the pacing only makes batches smaller and slower). An input still not processed
// after INPUT_MS of wall time is left there: every call so far was checked, and the seed corpus
// (megabyte-long replays) must pass in CI's short run.
//
// Input layout: byte 0, bits 0-2: the size (80x25, 200x60, 500x500, 1000x1000, 12x5, 132x50,
// 80x1, 1x1); the rest: the bytes the remote sends.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bridge_ring.h"

namespace {

struct size2 {
    int width, height;
};
constexpr size2 sizes[8] = {{80, 25}, {200, 60}, {500, 500}, {1000, 1000},
                            {12, 5},  {132, 50}, {80, 1},    {1, 1}};

// Six: what the dearest honest work costs varies by about half between runs, and sequences the
// engine carries out without much effect (an unanswered DA2, a palette query) cost three to
// five holds a call here (measured on this target's seeds): a fault must stand clear.
constexpr double DEFAULT_FACTOR = 6;
double g_factor = DEFAULT_FACTOR;
constexpr double FLOOR_MS = 20;
constexpr int CALIBRATION_CALLS = 2;
constexpr double INPUT_MS = 500;

double g_limit_ms[8];
// QX_FUZZ_VERBOSE set: a line per input with its dearest call.
const bool g_verbose = getenv("QX_FUZZ_VERBOSE") != nullptr;

void drain_ring() {
    uint8_t scratch[4096];
    while (conn_data_waiting() > 0 && conn_recv_upto(scratch, sizeof scratch, 0) > 0) {
    }
}

struct call_record {
    double cpu_ms;
    uint64_t work;
};

// Processes the bytes to their end (or for INPUT_MS), calling check with each call's CPU and
// work. Returns whether the end was reached.
template <class Check> bool play(const uint8_t *p, size_t n, Check check) {
    size_t at = 0;
    (void)bridge_take_hold_work_max();
    const double start = bridge_ring::monotonic_ms();
    for (;;) {
        if (at < n)
            at += conn_inbuf_deliver(p + at, n - at, 0, nullptr);
        g_host_bps.store(0);
        const double c0 = bridge_ring::thread_cpu_ms();
        bridge_ring::process_once();
        const double cpu = bridge_ring::thread_cpu_ms() - c0;
        check(call_record{cpu, bridge_take_hold_work_max()});
        bridge_ring::read_sent(nullptr);
        if (at == n && bridge_ring::drained())
            return true;
        if (bridge_ring::monotonic_ms() - start > INPUT_MS) {
            drain_ring();
            return false;
        }
    }
}

// The CPU of the dearest call among CALIBRATION_CALLS (after two that warm the caches) that
// replay a line of plain text (the screen's width, at most 80) ending in `end`, from the bottom
// row, out of a macro invoked four times (the replay budget of a write): every call ends at the hold's work bound (a batch of text alone does not
// reach it at small sizes). *most_work: the most work one of them did.
double honest_hold(const size2 &z, const char *end, uint64_t *most_work) {
    bridge_ring::fresh_terminal(z.width, z.height);
    std::string line;
    while (line.size() + 11 <= size_t(std::min(z.width, 80)))
        line += "plain text ";
    if (line.empty())
        line = "p";
    line += end;
    std::string body;
    for (unsigned char c : line) {
        static const char digits[] = "0123456789ABCDEF";
        body += digits[c >> 4];
        body += digits[c & 15];
    }
    const std::string text = "\x1b[" + std::to_string(z.height) + ";1H\x1bP0;0;1!z!" +
                             std::to_string(0xFFFFF / line.size()) + ";" + body + ";\x1b\\" +
                             std::string("\x1b[0*z\x1b[0*z\x1b[0*z\x1b[0*z");
    double most = 0;
    *most_work = 0;
    size_t at = 0;
    (void)bridge_take_hold_work_max();
    for (int calls = 0;
         calls < CALIBRATION_CALLS + 2 && !(at == text.size() && bridge_ring::drained()); ++calls) {
        if (at < text.size())
            at += conn_inbuf_deliver(reinterpret_cast<const uint8_t *>(text.data()) + at,
                                     text.size() - at, 0, nullptr);
        const double c0 = bridge_ring::thread_cpu_ms();
        bridge_ring::process_once();
        const double cpu = bridge_ring::thread_cpu_ms() - c0;
        const uint64_t work = bridge_take_hold_work_max();
        if (calls >= 2) {
            most = std::max(most, cpu);
            *most_work = std::max(*most_work, work);
        }
    }
    drain_ring();
    return most;
}

// What a full hold of honest work costs at each size: the dearer of scrolling text (lines ending
// in CR LF, where the scrolls' moves of cells weigh most at large sizes) and text written over
// one line (ending in CR: the byte loop alone, which under the sanitizers and coverage costs
// about thirty times a moved cell per unit of work).
bool calibrate() {
    for (int s = 0; s < 8; ++s) {
        const size2 z = sizes[s];
        uint64_t work_scrolling = 0, work_over = 0;
        const double scrolling = honest_hold(z, "\r\n", &work_scrolling);
        const double over = honest_hold(z, "\r", &work_over);
        g_limit_ms[s] = std::max(FLOOR_MS, g_factor * std::max(scrolling, over));
        fprintf(stderr,
                "hold time: at %dx%d a hold of scrolling text took at most %.1f ms of "
                "CPU (work %llu), of text over one line %.1f ms (work %llu): the limit is "
                "%.1f ms\n",
                z.width, z.height, scrolling, static_cast<unsigned long long>(work_scrolling), over,
                static_cast<unsigned long long>(work_over), g_limit_ms[s]);
        // Each must have reached the hold's bound, or it measured less than a hold.
        if (std::min(work_scrolling, work_over) < (uint64_t(1) << 20)) {
            fprintf(stderr, "hold time: the calibration's calls ended short of the hold's work "
                            "bound (with QX_FUZZ_HOLD_BACKSTOP the hold's time ends them in this "
                            "build: set QX_FUZZ_HOLD_LIMIT_MS as well)\n");
            return false;
        }
    }
    bridge_ring::fresh_terminal(80, 25);
    return true;
}

bool start() {
    for (int id = 0; id < qx_log::SOURCE_COUNT; ++id)
        qx_log::set_threshold(qx_log::source(id), qx_log::WARNING);
    if (!bridge_ring::start())
        return false;
    if (!getenv("QX_FUZZ_HOLD_BACKSTOP"))
        bridge_set_hold_time(UINT64_MAX);
    if (const char *factor = getenv("QX_FUZZ_HOLD_FACTOR"))
        g_factor = strtod(factor, nullptr);
    if (const char *fixed = getenv("QX_FUZZ_HOLD_LIMIT_MS")) {
        for (double &limit : g_limit_ms)
            limit = strtod(fixed, nullptr);
        return true;
    }
    return calibrate();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = start();
    if (!ready)
        __builtin_trap();
    if (size < 1)
        return 0;
    const int s = data[0] & 7;
    const size2 z = sizes[s];
    bridge_ring::fresh_terminal(z.width, z.height);
    call_record dearest = {0, 0};
    uint64_t most_work = 0;
    size_t calls = 0;
    const bool ended = play(data + 1, size - 1, [&](const call_record &c) {
        ++calls;
        if (c.cpu_ms > dearest.cpu_ms)
            dearest = c;
        most_work = std::max(most_work, c.work);
        if (c.cpu_ms > g_limit_ms[s]) {
            fprintf(stderr,
                    "HOLD TIME: one quillex_process_data call took %.1f ms of CPU (limit %.1f ms) "
                    "and did %llu units of work, at %dx%d\n",
                    c.cpu_ms, g_limit_ms[s], static_cast<unsigned long long>(c.work), z.width,
                    z.height);
            __builtin_trap();
        }
    });
    if (g_verbose)
        fprintf(stderr,
                "hold time: %zu bytes at %dx%d, %s after %zu calls: the dearest call %.2f ms "
                "(its work %llu), the most work in a call %llu\n",
                size - 1, z.width, z.height, ended ? "ended" : "left", calls, dearest.cpu_ms,
                static_cast<unsigned long long>(dearest.work),
                static_cast<unsigned long long>(most_work));
    return 0;
}
