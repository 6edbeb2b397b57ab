// The same bytes give the same screen however they reach the engine: one at a time with every
// count carried out step by step (the reference), whole, whole without the folds of large counts,
// and through writes that may stop, cut by a work bound anywhere from every step to a hold's
// worth, with their replies sent as they are made. Cells, cursor, scrollback, pixels and the
// replies to the remote are compared byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_fixture.h"
#include "engine_snapshot.h"
#include "stream_text.h"

namespace {

using namespace console_test;
using namespace stream_text;

const std::string ESC = "\x1b";
const std::string ST = "\x1b\\";

// A macro whose body is given as bytes and stored in the hexadecimal form.
std::string define_hex(int slot, const std::string &body) {
    return ESC + "P" + std::to_string(slot) + ";0;1!z" + hex(body) + ST;
}

struct row {
    const char *what;
    int width, height;        // the terminal
    int console_w, console_h; // the console it sits in (0: the terminal's size)
    std::string bytes;
};

struct outcome {
    snapshot screen;
    std::string replies;
};

// The replies a write that may stop sends as it makes them.
std::string *g_sent = nullptr;
void collect_reply(const char *text, size_t length, void *) { g_sent->append(text, length); }

enum class feed { one_byte_unfolded, whole, whole_unfolded, stopping };

outcome play(const row &r, feed how, uint64_t bound = 0) {
    fresh_console(r.console_w ? r.console_w : r.width, r.console_h ? r.console_h : r.height);
    engine_fixture e(r.width, r.height, 1000, std::max(132, r.width));
    outcome out;
    std::vector<char> reply(1 << 16);
    halcy_folds_off = how == feed::one_byte_unfolded || how == feed::whole_unfolded;
    const auto *p = reinterpret_cast<const uint8_t *>(r.bytes.data());
    if (how == feed::one_byte_unfolded) {
        for (char b : r.bytes) {
            e.write(std::string(1, b), reply.data(), reply.size());
            out.replies += reply.data();
        }
    } else if (how != feed::stopping) {
        e.write(r.bytes, reply.data(), reply.size());
        out.replies = reply.data();
    } else {
        g_sent = &out.replies;
        halcy_reply_to = {reply.data(), collect_reply, nullptr};
        size_t at = 0;
        for (int calls = 0; (at < r.bytes.size() || halcy_work_pending(e.get())) && calls < 4000000;
             ++calls) {
            linux_state.work_stop_at = linux_state.work + bound;
            size_t consumed = 0;
            bool stopped = false;
            reply[0] = 0;
            halcy_write_some(e.get(), p + at, r.bytes.size() - at, reply.data(), reply.size(),
                             nullptr, &consumed, &stopped);
            linux_state.work_stop_at = UINT64_MAX;
            out.replies += reply.data(); // nothing: the replies went to the sender
            at += consumed;
        }
        halcy_reply_to = {};
        EXPECT_EQ(at, r.bytes.size());
        EXPECT_FALSE(halcy_work_pending(e.get()));
    }
    halcy_folds_off = false;
    out.screen = snap(e);
    return out;
}

std::vector<row> rows() {
    std::vector<row> rows;
    const std::string top = "top line\r\nworld";
    // A repeat of a control byte does what the text output does with each copy: BS and CR move
    // the cursor, LF goes down and scrolls, TAB goes from stop to stop.
    for (const char *count : {"1", "7", "81", "500", "1500", "4300", "9999"}) {
        const std::string n = count;
        rows.push_back({"REP of BS", 80, 25, 0, 0, top + "\b" + csi(n + "b")});
        rows.push_back({"REP of CR", 80, 25, 0, 0, top + "\r" + csi(n + "b") + "x"});
        rows.push_back({"REP of LF", 12, 5, 0, 0, top + "\n" + csi(n + "b") + "y"});
        rows.push_back({"REP of LF in a region", 80, 25, 0, 0,
                        csi("5;9r") + csi("7;3H") + top + "\n" + csi(n + "b") + "y"});
        rows.push_back({"REP of LF below a region", 80, 25, 0, 0,
                        csi("5;9r") + csi("12;3H") + "\n" + csi(n + "b") + "y"});
        rows.push_back({"REP of TAB", 200, 60, 0, 0, "x\t" + csi(n + "b") + "z"});
        rows.push_back({"REP of TAB with a stop added", 80, 25, 0, 0,
                        csi("1;68H") + ESC + "H" + csi("H") + "x\t" + csi(n + "b") + "z"});
        rows.push_back({"REP of TAB with side margins", 80, 25, 0, 0,
                        csi("?69h") + csi("5;60s") + csi("3;20r") + "x\t" + csi(n + "b")});
        // On one row the line that scrolls out is the one just written.
        rows.push_back({"REP on one row", 80, 1, 0, 0, "a" + csi(n + "b")});
        rows.push_back({"REP on one row, delayed wrap", 80, 1, 0, 0,
                        csi("?7h") + csi("=5h") + "a" + csi(n + "b")});
        rows.push_back({"REP on 1x1", 1, 1, 0, 0, "a" + csi(n + "b") + "b"});
        rows.push_back({"REP on 2x1", 2, 1, 0, 0, "a" + csi(n + "b")});
        rows.push_back({"REP on a region of one row", 80, 25, 0, 0,
                        csi("4;4r") + csi("4;1H") + "a" + csi(n + "b")});
        rows.push_back({"REP in 12x5 inside 80x25", 12, 5, 80, 25, "qq" + csi(n + "b")});
        rows.push_back({"REP of text on 2x2", 2, 2, 0, 0, "ab" + csi(n + "b") + "c"});
    }
    // A macro that begins with a repeat repeats the byte printed before the invocation.
    const std::string rep5 = define_hex(0, csi("5b"));
    rows.push_back({"a macro beginning with REP", 80, 25, 0, 0, rep5 + "X" + invoke(0)});
    rows.push_back({"two such invocations in a row", 80, 25, 0, 0,
                    rep5 + "X" + invoke(0) + invoke(0) + "Y" + invoke(0)});
    rows.push_back({"a nested macro beginning with REP", 80, 25, 0, 0,
                    rep5 + define_hex(1, invoke(0) + "Z" + csi("3b")) + "X" + invoke(1)});
    rows.push_back({"a macro of repeats of line feeds", 12, 5, 0, 0,
                    define_hex(2, csi("40b") + "w\n") + "a\n" + times(invoke(2), 20)});
    // A reset gives the whole rendition back at once: what follows it in the same write.
    rows.push_back({"RIS after a direct colour", 80, 25, 0, 0,
                    csi("48;2;1;2;3m") + "HELLO" + ESC + "c" + "X"});
    rows.push_back({"RIS after a 256-colour background, many clears", 80, 25, 0, 0,
                    csi("48;5;113m") + times(csi("2J"), 262) + ESC + "c" + "A"});
    rows.push_back({"RIS after underline", 80, 25, 0, 0, csi("4;31m") + "u" + ESC + "c" + "v"});
    // Found by fuzzing: an ESC inside a sixel image that begins no string end is shown with the
    // bytes after it as glyphs, and the image goes on after them: its next band is drawn over
    // those glyphs, however the bytes are cut.
    rows.push_back(
        {"an ESC and a CSI inside a sixel image", 12, 5, 0, 0, ESC + "Pq" + ESC + "[!4~-"});
    rows.push_back({"an ESC and controls inside a sixel image", 80, 25, 0, 0,
                    ESC + "Pq" + ESC + std::string("\x0b\x00", 2) + "#1~~"});
    rows.push_back({"an ESC and C1 bytes inside a sixel image, between text", 80, 25, 0, 0,
                    "a" + ESC + "Pq" + ESC + "\x87\x87" + "b~~-~"});
    // A raster fill of a whole console's pixel area is cut into pieces by a write that may stop,
    // done before anything after the image.
    rows.push_back({"a raster fill larger than a hold, then text", 200, 60, 0, 0,
                    ESC + "Pq\";;999;9999" + ESC + "\\" + "after" + csi("5n")});
    rows.push_back({"a raster fill below drawn bands, scrolling the image", 12, 5, 0, 0,
                    ESC + "Pq\"1;1;50;200#1;2;0;100;0#1!50~-!50~" + ESC + "\\" + "tail\r\n"});
    // Replies past any fixed buffer: every one reaches the remote, in order.
    rows.push_back({"a macro of 2000 screen clears and cursor reports", 80, 25, 0, 0,
                    define_hex(3, csi("2J") + csi("6n")) + "\x1b[" + "H" + times(invoke(3), 2000)});
    rows.push_back({"200 cursor reports", 80, 25, 0, 0, times("ab" + csi("6n"), 200)});
    rows.push_back({"long tab-stop reports", 200, 60, 0, 0,
                    times(ESC + "H" + csi("C"), 199) + times(csi("2$w"), 30)});
    return rows;
}

TEST(SameScreen, EveryWayOfFeedingTheBytesGivesTheReferenceScreen) {
    for (const row &r : rows()) {
        SCOPED_TRACE(std::string(r.what) + " at " + std::to_string(r.width) + "x" +
                     std::to_string(r.height) + ": " + std::to_string(r.bytes.size()) + " bytes");
        const outcome want = play(r, feed::one_byte_unfolded);
        struct way {
            const char *name;
            feed how;
            uint64_t bound;
        } ways[] = {{"whole", feed::whole, 0},
                    {"whole without folds", feed::whole_unfolded, 0},
                    {"stopping at every step", feed::stopping, 1},
                    {"stopping every 700 units", feed::stopping, 700},
                    {"stopping every 50000 units", feed::stopping, 50000},
                    {"stopping every hold", feed::stopping, uint64_t(1) << 20}};
        for (const way &w : ways) {
            SCOPED_TRACE(w.name);
            const outcome got = play(r, w.how, w.bound);
            EXPECT_TRUE(got.screen == want.screen)
                << "differs in " << first_difference(got.screen, want.screen);
            EXPECT_EQ(got.replies.size(), want.replies.size());
            EXPECT_TRUE(got.replies == want.replies) << "the replies differ";
        }
    }
}

} // namespace
