// The QUARN stream filter on its own: frames made from real binaries of the machine, fed split at
// every offset and in random pieces, come out of the queue intact while the terminal text around
// them passes unchanged; the edge cases of the deframer; the QUARN queue's limits and the poll
// convention.
#include "ext_test_util.h"

#include <random>

using namespace ext_test;

namespace {

const char *const k_ls = "/usr/bin/ls";
const char *const k_libc = "/lib/x86_64-linux-gnu/libc.so.6";

// The session is reset both before and after each test, so a queued message or a half-read frame
// from one test cannot reach the next.
class QuarnFilter : public ::testing::Test {
  protected:
    void SetUp() override { quarn_session_reset(); }
    void TearDown() override { quarn_session_reset(); }
};

// A queued message is the payload with a 0x01 byte put in front, so the payload "xyz" is queued as
// the four bytes "\x01xyz".
std::string tagged(const std::string &payload) { return "\x01" + payload; }

TEST_F(QuarnFilter, RealBinaryFramesSplitAtEveryOffset) {
    // The assertions below require each slice to contain CAN 'B', ESC and '=', so the escaping and
    // the ZMODEM-like bytes are exercised inside real frames.
    const std::string a = binary_slice(k_ls, 1500), b = binary_slice(k_libc, 1500, 3);
    ASSERT_FALSE(a.empty()) << "no slice of " << k_ls << " holds CAN 'B', ESC and '='";
    ASSERT_FALSE(b.empty()) << "no slice of " << k_libc << " holds CAN 'B', ESC and '='";
    // Terminal text with escape sequences, a near-opener that is an ordinary APC string, and CAN
    // 'B' outside the frames too.
    const std::string t1 = "Hello \x1b[1;33mart\x1b[0m \x18 stays\r\n";
    // t2 carries an APC string that starts like the opener but is an ordinary APC string, so it
    // must reach the terminal unchanged. t2 also ends on a lone ESC that t3's "[2J" completes.
    const std::string t2 = "\r\nmiddle \x1b_Vantrel:QUARN;Binx\x1b\\ text \x1b";
    const std::string t3 = "[2Jtail\x1b_Vantrel:QU";
    const std::string batch = t1 + frame(a) + t2 + frame(b, 7) + t3 + "ARN;Query\x1b\\";
    const std::string text = t1 + t2 + t3 + "ARN;Query\x1b\\";
    // Each split runs from 0 to batch.size() inclusive, so it covers an empty first piece and an
    // empty second piece. The reset inside the loop keeps one iteration's held bytes from carrying
    // over into the next.
    for (size_t split = 0; split <= batch.size(); ++split) {
        quarn_session_reset();
        runs r;
        feed(batch.substr(0, split), &r);
        feed(batch.substr(split), &r);
        ASSERT_EQ(r.text, text) << "split at " << split;
        auto msgs = quarn_messages();
        ASSERT_EQ(msgs.size(), 2u) << "split at " << split;
        ASSERT_EQ(msgs[0], tagged(a)) << "split at " << split;
        ASSERT_EQ(msgs[1], tagged(b)) << "split at " << split;
    }
}

TEST_F(QuarnFilter, FullSizeFramesInRandomPieces) {
    const std::string ls = read_file(k_ls), libc = read_file(k_libc);
    ASSERT_GT(ls.size(), 70000u);
    ASSERT_GT(libc.size(), 200000u);
    const std::string a = ls.substr(0, 66047), b = libc.substr(100000, 66047);
    const std::string c = libc.substr(200000, 66048); // one byte too many: dropped
    const std::string batch =
        "before" + frame(a) + "\x1b[0m between " + frame(c) + frame(b, 3) + "after\x1b_other\x1b\\";
    // The oversized frame c disappears entirely: none of its bytes reach the terminal and it
    // queues nothing, while b, which follows it directly, still arrives.
    const std::string text = "before\x1b[0m between after\x1b_other\x1b\\";
    // The fixed seed makes the piece sizes, and therefore any failure, reproducible.
    std::mt19937 rng(19);
    for (int round = 0; round < 25; ++round) {
        quarn_session_reset();
        runs r;
        for (size_t pos = 0; pos < batch.size();) {
            // Rounds 0 to 4 use pieces of 1 to 7 bytes and the later rounds use pieces of up to
            // 9000 bytes. The min below trims the last piece to what is left of the batch.
            size_t n = std::uniform_int_distribution<size_t>(1, round < 5 ? 7 : 9000)(rng);
            n = std::min(n, batch.size() - pos);
            feed(batch.substr(pos, n), &r);
            pos += n;
        }
        ASSERT_EQ(r.text, text) << "round " << round;
        auto msgs = quarn_messages();
        ASSERT_EQ(msgs.size(), 2u) << "round " << round;
        EXPECT_EQ(msgs[0], tagged(a));
        EXPECT_EQ(msgs[1], tagged(b));
    }
}

// Each case feeds its batches in order into a single session and then compares the joined terminal
// text and the queue. The name field becomes the test's parameter name.
struct edge_case {
    const char *name;
    std::vector<std::string> batches;
    std::string terminal;              // what fn receives, joined
    std::vector<std::string> messages; // queued, in order
};

class QuarnFilterEdges : public QuarnFilter, public ::testing::WithParamInterface<edge_case> {};

TEST_P(QuarnFilterEdges, TerminalTextAndMessages) {
    const edge_case &c = GetParam();
    runs r;
    for (const auto &b : c.batches)
        feed(b, &r);
    EXPECT_EQ(r.text, c.terminal);
    EXPECT_EQ(quarn_messages(), c.messages);
}

// T builds the same expected message as tagged, and ST is the ESC '\' terminator that closes a
// frame.
const std::string O = k_opener;
std::string T(const std::string &payload) { return "\x01" + payload; }
const std::string ST = "\x1b\\";

INSTANTIATE_TEST_SUITE_P(
    Cases, QuarnFilterEdges,
    ::testing::Values(
        edge_case{
            "OpenerSplitAfterEsc", {"ab\x1b", O.substr(1) + "xyz" + ST + "cd"}, "abcd", {T("xyz")}},
        edge_case{"OpenerSplitByteByByte",
                  [] {
                      // Every byte of the opener, the payload and the terminator becomes its own
                      // batch, so the deframer must carry its state across each byte.
                      std::vector<std::string> v;
                      for (char ch : O + "q" + ST)
                          v.emplace_back(1, ch);
                      return v;
                  }(),
                  "",
                  {T("q")}},
        edge_case{"NearOpenerReachesTerminalWhole",
                  {"x" + O.substr(0, O.size() - 1) + "x" + "body" + ST},
                  "x" + O.substr(0, O.size() - 1) + "xbody" + ST,
                  {}},
        edge_case{"NearOpenerHeldAcrossBatches",
                  {"x" + O.substr(0, 9), O.substr(9, 5), "!rest"},
                  "x" + O.substr(0, 14) + "!rest",
                  {}},
        edge_case{"LoneEscAtBatchEndWaitsForTheNext", {"ab\x1b", "[1m"}, "ab\x1b[1m", {}},
        edge_case{"EscFollowedByOtherByteDropsTheFrame", {O + "abc\x1bXtext"}, "Xtext", {}},
        edge_case{"EscEscAbortsAndStartsAMatch", {O + "abc\x1b" + O + "d" + ST}, "", {T("d")}},
        edge_case{
            "EqualsEscapes", {O + "=\x7d=\x5b=A" + ST}, "", {std::string("\x01=\x1b\x01", 4)}},
        edge_case{"EqualsWrapsModulo256", {O + "=\x10" + ST}, "", {T("\xd0")}},
        edge_case{"PendingEqualsAtTheEndDropsTheFrame", {O + "ab=" + ST + "t"}, "t", {}},
        edge_case{"EscRightAfterEqualsStillEscapes", {O + "ab=\x1bZ"}, "Z", {}},
        edge_case{"EmptyFrameQueuesNothing", {O + ST + "t"}, "t", {}},
        edge_case{"NulBytesAreKept",
                  {O + std::string("a\0b", 3) + ST},
                  "",
                  {std::string("\x01"
                               "a\0b",
                               4)}},
        edge_case{"FrameSpansManyBatches", {O + "ab", "cd", "e", "\x1b", "\\z"}, "z", {T("abcde")}},
        edge_case{"OtherApcAndCanBPassUntouched",
                  {"**\x18"
                   "B00\x1b_Quillex:Q;JXL\x1b\\"},
                  "**\x18"
                  "B00\x1b_Quillex:Q;JXL\x1b\\",
                  {}}),
    [](const ::testing::TestParamInfo<edge_case> &i) { return std::string(i.param.name); });

TEST_F(QuarnFilter, LongestFrameIsKeptAndOneMoreByteDropsIt) {
    runs r;
    // The first frame is kept. The 66048-byte frame that follows is dropped, yet the "after"
    // behind it still reaches the terminal.
    feed(frame(std::string(66047, 'k')), &r);
    feed(frame(std::string(66048, 'k')) + "after", &r);
    EXPECT_EQ(r.text, "after");
    auto msgs = quarn_messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].size(), 66048u);
}

// The input is all but its final 'V', so the batch ends on ESC '_'. The test checks only that fn
// is called once and that it receives the caller's own buffer pointer.
TEST_F(QuarnFilter, TextWithoutOpenerIsHandedOnInPlaceInOneCall) {
    const std::string art = "\x1b[1;31mred\x1b[0m \x1b]0;title\x07 \x1b_Quillex:Q;JXL\x1b\\ \x1b_V";
    struct seen {
        const uint8_t *first = nullptr;
        int calls = 0;
    } s;
    quarn_stream_feed(
        reinterpret_cast<const uint8_t *>(art.data()), art.size() - 1,
        [](const uint8_t *d, size_t, void *ctx) {
            auto *p = static_cast<seen *>(ctx);
            if (p->calls++ == 0)
                p->first = d;
        },
        &s);
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(s.first, reinterpret_cast<const uint8_t *>(art.data()));
}

// After a reset, "abc" and ST are plain text because the partial frame was forgotten. The five
// opener bytes held before the second reset never reach the terminal.
TEST_F(QuarnFilter, SessionResetDropsHeldOpenerAndPartialFrame) {
    runs r;
    feed(O + "partial", &r);
    quarn_session_reset();
    feed("abc" + ST, &r);
    feed(O.substr(0, 5), &r);
    quarn_session_reset();
    feed("rest", &r);
    EXPECT_EQ(r.text, "abc" + ST + "rest");
    EXPECT_TRUE(quarn_messages().empty());
}

TEST_F(QuarnFilter, PollConventionKeepsWhatDoesNotFit) {
    runs r;
    // A payload of three NULs queues four bytes, 0x01 followed by the three NULs.
    feed(frame(std::string("\0\0\0", 3)), &r);
    char buf[8];
    EXPECT_EQ(quillex_quarn_poll(nullptr, 100), -1);
    EXPECT_EQ(quillex_quarn_poll(buf, 0), -1);
    EXPECT_EQ(quillex_quarn_poll(buf, 4), -1); // 4 bytes and the NUL need 5
    // Filling the buffer with 'z' first proves that the poll writes the NUL terminator as the
    // fifth byte.
    memset(buf, 'z', sizeof buf);
    EXPECT_EQ(quillex_quarn_poll(buf, 5), 4);
    EXPECT_EQ(std::string(buf, 5), std::string("\x01\0\0\0\0", 5));
    // When the queue is empty, the poll returns 0.
    EXPECT_EQ(quillex_quarn_poll(buf, 5), 0);
}

// Of the 4100 frames fed in one batch, the first 4096 are kept in order and the rest are dropped.
TEST_F(QuarnFilter, QueueHoldsAtMost4096Messages) {
    runs r;
    std::string batch;
    for (int i = 0; i < 4100; ++i)
        batch += frame("m" + std::to_string(i));
    feed(batch, &r);
    auto msgs = quarn_messages();
    ASSERT_EQ(msgs.size(), 4096u);
    EXPECT_EQ(msgs.front(), "\x01m0");
    EXPECT_EQ(msgs.back(), "\x01m4095");
}

TEST_F(QuarnFilter, QueueHoldsAtMost32MiB) {
    // 508 frames of 66047 bytes are 33,552,384 bytes with their lead bytes; the next one would
    // pass 32 MiB with its two bytes of room.
    runs r;
    const std::string f = frame(std::string(66047, 'q'));
    for (int i = 0; i < 510; ++i)
        feed(f, &r);
    int n = 0;
    // A buffer of 70000 bytes fits the largest message of 66048 bytes plus its NUL. The loop stops
    // at the first return of 0 or -1.
    std::vector<char> buf(70000);
    while (quillex_quarn_poll(buf.data(), int(buf.size())) > 0)
        ++n;
    EXPECT_EQ(n, 508);
}

} // namespace
