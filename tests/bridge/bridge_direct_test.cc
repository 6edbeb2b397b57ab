// The bridge against a direct write: a stream played by a loopback peer through
// quillex_process_data, with the work of a hold bounded low (the engine stops every few steps and
// goes on in the next call) and at its normal bound, shows what one halcy_write of the same bytes
// on the bridge's engine shows, and the peer receives every reply that write makes, in order.
#include "bridge_test_util.h"

#include <string>
#include <vector>

#include "../console/stream_text.h"
#include "bridge_picture.h"
#include "extensions/extensions_internal.h"

using namespace bridge_test;
using namespace stream_text;

namespace {

constexpr uint64_t HOLD_WORK = uint64_t(1) << 20; // the bridge's bound of one hold

const std::string ESC = "\x1b";
const std::string ST = "\x1b\\";

std::string define_hex(int slot, const std::string &body) {
    return ESC + "P" + std::to_string(slot) + ";0;1!z" + hex(body) + ST;
}

struct row {
    const char *what;
    int width, height;
    std::string bytes;
};

struct seen {
    picture screen;
    std::string replies;
};

// Sent by the test after the stream is processed: a send goes out behind every reply queued
// before it, so the peer has every reply once it has this.
const std::string MARK = "\x01\x02end of replies";

// A peer that sends the stream and reads what comes back up to the mark.
class replying_peer {
  public:
    explicit replying_peer(const std::string &bytes)
        : peer_([this, bytes](int fd) {
              send_text(fd, bytes);
              const auto start = steady::now();
              char buf[4096];
              while (seconds_since(start) < 120 &&
                     (got_.size() < MARK.size() ||
                      got_.compare(got_.size() - MARK.size(), MARK.size(), MARK) != 0)) {
                  if (!wait_readable(fd, 20))
                      continue;
                  const ssize_t n = recv(fd, buf, sizeof buf, 0);
                  if (n <= 0)
                      break;
                  got_.append(buf, size_t(n));
              }
          }) {}
    uint16_t port() const { return peer_.port(); }
    // What came back before the mark (waits for the peer to have read it).
    std::string replies() {
        peer_.join();
        const bool marked = got_.size() >= MARK.size() &&
                            got_.compare(got_.size() - MARK.size(), MARK.size(), MARK) == 0;
        EXPECT_TRUE(marked) << "the mark did not come back";
        return marked ? got_.substr(0, got_.size() - MARK.size()) : got_;
    }

  private:
    std::string got_;
    scripted_peer peer_;
};

class BridgeDirect : public BridgeTest {
  protected:
    void TearDown() override {
        bridge_set_hold_work(HOLD_WORK);
        BridgeTest::TearDown();
    }

    void fresh(const row &r) {
        quillex_disconnect();
        quillex_destroy();
        ASSERT_EQ(quillex_init(), 1);
        quillex_set_terminal_size(r.width, r.height);
    }

    seen through_bridge(const row &r, uint64_t bound) {
        seen out;
        fresh(r);
        bridge_set_hold_work(bound);
        replying_peer peer(r.bytes);
        if (!connect_raw(peer.port())) {
            ADD_FAILURE() << "no connection";
            return out;
        }
        // A short stream is taken in one batch, as a remote's burst would be.
        wait_waiting(int(std::min<size_t>(r.bytes.size(), 4096)));
        connection_stats st{};
        const auto start = steady::now();
        bool done = false;
        while (!done && seconds_since(start) < 120) {
            quillex_wait_for_data(10);
            quillex_process_data();
            quillex_get_connection_stats(&st);
            done = st.bytes_received >= r.bytes.size() && quillex_data_waiting() == 0 &&
                   apc_deferred() == APC_DEFERRED_NONE;
        }
        EXPECT_TRUE(done) << "the stream was not processed in time";
        out.screen = take_picture();
        EXPECT_EQ(
            quillex_send_data(reinterpret_cast<const uint8_t *>(MARK.data()), int(MARK.size())),
            int(MARK.size()));
        out.replies = peer.replies();
        quillex_disconnect();
        return out;
    }

    seen direct(const row &r) {
        seen out;
        fresh(r);
        std::vector<char> reply(1 << 20);
        {
            std::lock_guard<std::mutex> guard(g_lock);
            int speed = -1;
            halcy_write(g_halcy, r.bytes.data(), int(r.bytes.size()), reply.data(), reply.size(),
                        &speed);
        }
        out.screen = take_picture();
        out.replies = reply.data();
        return out;
    }
};

TEST_F(BridgeDirect, TheBridgeShowsAndAnswersWhatADirectWriteDoes) {
    const std::string rep5 = define_hex(0, csi("5b"));
    const row rows[] = {
        {"a macro beginning with REP", 80, 25,
         rep5 + "X" + invoke(0) + invoke(0) + "Y" + invoke(0)},
        {"a nested macro beginning with REP", 80, 25,
         rep5 + define_hex(1, invoke(0) + "Z" + csi("3b")) + "X" + invoke(1)},
        {"REP of BS after two lines", 80, 25, "top line\r\nworld\b" + csi("9999b")},
        {"REP of TAB", 200, 60, "x\t" + csi("30000b")},
        {"REP of LF", 12, 5, "top\r\nline\n" + csi("4000b") + "y"},
        {"REP on one row", 80, 1, "a" + csi("500b")},
        {"RIS after a 256-colour background and many clears", 80, 25,
         csi("48;5;113m") + times(csi("2J"), 262) + ESC + "c" + "A"},
        {"a macro of 2000 screen clears and cursor reports", 80, 25,
         define_hex(2, csi("2J") + csi("6n")) + times(invoke(2), 2000)},
        {"200 cursor reports in one batch", 80, 25, times("ab" + csi("6n"), 200)},
        {"tab-stop reports longer than a small buffer", 200, 60,
         times(ESC + "H" + csi("C"), 199) + times(csi("2$w"), 20)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const seen want = direct(r);
        for (uint64_t bound : {uint64_t(256), HOLD_WORK}) {
            SCOPED_TRACE("hold bound " + std::to_string(bound));
            const seen got = through_bridge(r, bound);
            EXPECT_TRUE(got.screen == want.screen) << "the screen differs";
            EXPECT_EQ(got.replies.size(), want.replies.size());
            EXPECT_TRUE(got.replies == want.replies) << "the replies differ";
        }
    }
}

} // namespace
