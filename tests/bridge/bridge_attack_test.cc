// The attack table (tests/bridge/attack_streams.h) played through the bridge as a desktop host
// drives it (tests/bridge/attack_play.h): for every row, no quillex_process_data call takes more
// thread CPU than CPU_FACTOR times a hold of well-charged work at the row's size, measured in the
// same run (macros of screen clears, each call doing about one hold's work), and a hang-up from
// another thread waits for no call that took more (a row over the limit is played once more,
// and judged by the shorter of the two). The work counter is printed beside the times
// but not judged: the count is only as good as the places that charge it, and these rows look for
// the places it misses. The longest waits of the host's other calls are printed; the benchmark
// (BridgeAttackHold) reports them in milliseconds.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "attack_play.h"
#include "attack_streams.h"

namespace attack_play {
void PrintTo(const row &r, std::ostream *os) {
    *os << r.what << " at " << r.width << "x" << r.height;
}
} // namespace attack_play

namespace {

using attack_play::played;
using attack_play::row;
using attack_streams::attack_rows;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr size_t BIG = size_t(4) << 20;
constexpr double CPU_FACTOR = 25;
#else
constexpr size_t BIG = size_t(16) << 20;
constexpr double CPU_FACTOR = 10;
#endif
constexpr uint64_t HOLD_WORK = uint64_t(1) << 20; // the bridge's bound of one hold

const std::vector<row> &table() {
    static const std::vector<row> rows = attack_rows(BIG);
    return rows;
}

class BridgeAttack : public ::testing::TestWithParam<size_t> {
  protected:
    void TearDown() override {
        quillex_disconnect();
        quillex_destroy();
    }

    // The longest call's thread CPU for macros of screen clears at the given size: a hold of
    // work that every step charges.
    static double hold_cpu_ms(int width, int height) {
        static std::map<std::pair<int, int>, double> known;
        const auto key = std::pair{width, height};
        if (auto it = known.find(key); it != known.end())
            return it->second;
        const std::string clear = attack_streams::csi("2J");
        const uint64_t count = 8 * HOLD_WORK / (uint64_t(width) * uint64_t(height)) + 8;
        const row clears{"screen clears", width, height,
                         attack_streams::macro(0, clear, size_t(count) * clear.size()) +
                             stream_text::invoke(0)};
        const played p = attack_play::play(clears, HOLD_WORK);
        EXPECT_TRUE(p.done);
        EXPECT_GE(p.calls, 2u) << "the clears did not fill a hold";
        return known[key] = p.call_cpu_ms;
    }
};

TEST_P(BridgeAttack, NoCallHoldsTheLockLong) {
    const row &r = table()[GetParam()];
    const int w = std::max(r.width, r.host.resize_w), h = std::max(r.height, r.host.resize_h);
    const double hold_ms = hold_cpu_ms(w, h), limit_ms = CPU_FACTOR * hold_ms;
    const played p = attack_play::play(r, HOLD_WORK);
    // The hang-up comes during a call that has run half as long as the longest one above.
    const played hung = attack_play::play(r, HOLD_WORK, p.call_wall_ms / 2);
    printf("%-64s %4dx%-4d %9zu B: %6zu calls, longest call %8.2f ms CPU %8.2f ms wall "
           "(a hold of clears %.2f ms CPU), work in it %11llu, most in a call %11llu; "
           "waits: copy %.1f, connected %.1f, scrollback %.1f, pixels %.1f, resize %.1f ms; "
           "hang-up %.1f ms (the call it waited for %.2f ms CPU)\n",
           r.what, r.width, r.height, p.bytes, p.calls, p.call_cpu_ms, p.call_wall_ms, hold_ms,
           static_cast<unsigned long long>(p.longest_call_work),
           static_cast<unsigned long long>(p.most_work), p.copy_wait_ms, p.connected_wait_ms,
           p.scrollback_wait_ms, p.pixels_wait_ms, p.resize_wait_ms, hung.disconnect_ms,
           hung.disconnect_call_cpu_ms);
    fflush(stdout);
    ASSERT_TRUE(p.done) << "the stream was not processed in time";
    EXPECT_TRUE(hung.done) << "the hang-up did not end the stream";
    // One call of thousands can be slowed by the machine (an interrupt, another process's
    // cache traffic): a row over the limit is played once more, and a long call that is the
    // stream's own comes back.
    double longest_ms = p.call_cpu_ms, hung_ms = hung.disconnect_call_cpu_ms;
    if (longest_ms > limit_ms) {
        const played again = attack_play::play(r, HOLD_WORK);
        printf("    played again: longest call %.2f ms CPU\n", again.call_cpu_ms);
        longest_ms = std::min(longest_ms, again.call_cpu_ms);
    }
    if (hung_ms > limit_ms) {
        const played again = attack_play::play(r, HOLD_WORK, p.call_wall_ms / 2);
        printf("    hung up again: the call it waited for %.2f ms CPU\n",
               again.disconnect_call_cpu_ms);
        hung_ms = std::min(hung_ms, again.disconnect_call_cpu_ms);
    }
    EXPECT_LE(longest_ms, limit_ms)
        << "a call took " << longest_ms / hold_ms << " times a hold's processor time";
    EXPECT_LE(hung_ms, limit_ms) << "the hang-up waited for a call of " << hung_ms / hold_ms
                                 << " times a hold's processor time";
}

std::string row_name(const ::testing::TestParamInfo<size_t> &info) {
    const row &r = table()[info.param];
    std::string name;
    for (const char *p = r.what; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return std::to_string(info.param) + "_" + name + "_" + std::to_string(r.width) + "x" +
           std::to_string(r.height);
}

INSTANTIATE_TEST_SUITE_P(Table, BridgeAttack, ::testing::Range(size_t(0), table().size()),
                         row_name);

} // namespace
