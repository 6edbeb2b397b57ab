// The attack table (tests/bridge/attack_streams.h) at full size: control strings and cache files
// of 63 MiB (a string past the engine's bound of 64 MiB is dropped unread). Each row is played
// through quillex_process_data by a loopback peer with the host's threads beside it
// (tests/bridge/attack_play.h), then played again with a hang-up from another thread: the longest
// call's thread CPU and wall time, the work the counter saw in it and the most in one call, the
// longest wait of the screen copy, the connection check, the scrollback copy, the pixel copy and
// the terminal-size or mode change, and how long the hang-up took. The attack test judges the
// rows by ratios; the milliseconds are here.
#include <benchmark/benchmark.h>

#include "../tests/bridge/attack_play.h"
#include "../tests/bridge/attack_streams.h"

namespace {

const std::vector<attack_play::row> &attack_table() {
    static const std::vector<attack_play::row> r = attack_streams::attack_rows(size_t(63) << 20);
    return r;
}

void BM_BridgeAttackHold(benchmark::State &state) {
    const attack_play::row &r = attack_table()[size_t(state.range(0))];
    state.SetLabel(std::string(r.what) + " " + std::to_string(r.width) + "x" +
                   std::to_string(r.height));
    attack_play::played p, hung;
    for (auto _ : state) {
        p = attack_play::play(r, uint64_t(1) << 20);
        hung = attack_play::play(r, uint64_t(1) << 20, p.call_wall_ms / 2);
    }
    if (!p.done)
        state.SkipWithError("the stream was not processed in time");
    state.counters["bytes"] = double(p.bytes);
    state.counters["calls"] = double(p.calls);
    state.counters["call_cpu_longest_ms"] = p.call_cpu_ms;
    state.counters["call_longest_ms"] = p.call_wall_ms;
    state.counters["work_most_in_a_call"] = double(p.most_work);
    state.counters["work_in_longest_call"] = double(p.longest_call_work);
    state.counters["copy_wait_longest_ms"] = p.copy_wait_ms;
    state.counters["connected_wait_longest_ms"] = p.connected_wait_ms;
    state.counters["scrollback_wait_longest_ms"] = p.scrollback_wait_ms;
    state.counters["pixels_wait_longest_ms"] = p.pixels_wait_ms;
    state.counters["resize_wait_longest_ms"] = p.resize_wait_ms;
    state.counters["hang_up_ms"] = hung.disconnect_ms;
    state.counters["hang_up_call_cpu_ms"] = hung.disconnect_call_cpu_ms;
    state.counters["stream_ms"] = p.stream_ms;
}
BENCHMARK(BM_BridgeAttackHold)
    ->DenseRange(0, int(attack_streams::attack_rows(0).size()) - 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
