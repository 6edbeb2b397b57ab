// What one stretch of engine work under the lock may do: counted sequences (SU, SD, CHT, REP)
// against the same steps done one at a time on a tiny screen, cells, scrollback and pixels
// alike; scrolls of one row and counted ones over pixel layers of many shapes, against each other
// and against the rows moved by hand; macro replays that a write may stop in and the next write
// goes on with, against one plain write of the same bytes; and the cost of clearing and of
// scrolling a large pixel layer drawn into a little.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "console_fixture.h"
#include "engine_snapshot.h"
#include "stream_text.h"

namespace {

using namespace console_test;
using namespace stream_text;

// A layer that reaches past the screen on the right and below, with a pattern of distinct pixels.
void draw_pattern(int w, int h) {
    std::vector<uint32_t> px(size_t(w) * size_t(h));
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = 0xFF000000u | uint32_t(i * 2654435761u >> 8);
    apc_pixmap pm = {px.data(), nullptr, uint32_t(w), uint32_t(h)};
    linux_vidkit_setpixels(0, 0, w - 1, h - 1, 0, 0, 0, 0, &pm, nullptr);
}

// Tab steps done one by one with the engine's own tab (an APC string "tabs N" asks for them).
void tab_steps(const char *text, size_t length, char *, size_t, void *data) {
    const std::string t(text, length);
    if (t.rfind("tabs ", 0) == 0)
        for (int n = std::stoi(t.substr(5)); n > 0; --n)
            do_tab(static_cast<halcy_state *>(data));
}

// Distinct text on every row, the cursor left at (x, y).
std::string filled(int x, int y) {
    std::string s;
    for (int r = 1; r <= 5; ++r)
        s += csi(std::to_string(r) + ";1H") + std::string(12, char('A' + r));
    return s + csi(std::to_string(y) + ";" + std::to_string(x) + "H");
}

constexpr int TERM_W = 12, TERM_H = 5, SB_LINES = 7, SB_WIDTH = 14;

class Bound : public ::testing::Test {
  protected:
    void SetUp() override { fresh_console(TERM_W, TERM_H + 1); }
    void TearDown() override { linux_vidkit_cleanup(); }

    // The snapshot after the setup bytes (with a pixel layer drawn first when asked) and then
    // the bytes under test.
    snapshot run(const std::string &setup, const std::string &bytes, bool pixels) {
        fresh_console(TERM_W, TERM_H + 1);
        engine_fixture e(TERM_W, TERM_H, SB_LINES, SB_WIDTH);
        e->apc_cb = tab_steps;
        e->apc_cb_data = e.get();
        e.write(setup);
        if (pixels)
            draw_pattern(TERM_W * 8 + 20, (TERM_H + 1) * 16 + 40);
        e.write(bytes);
        return snap(e);
    }
};

// A count does in one pass what the same number of single steps does: the screen, the cursor,
// the scrollback and the pixel layer end alike, whatever the region, the margins, the origin
// mode, and whether the count passes what can still change anything.
TEST_F(Bound, CountedSequencesDoWhatTheirStepsDo) {
    const std::string region = csi("2;4r");
    const std::string margins = csi("?69h") + csi("3;9s");
    const std::string origin = csi("?6h");
    struct row {
        const char *what;
        std::string setup, counted, steps;
    };
    std::vector<row> rows;
    for (int n : {2, 3, 5, 6, 9, 13, 40}) {
        const std::string k = std::to_string(n);
        rows.push_back({"SU on the whole screen", filled(3, 2), csi(k + "S"), times(csi("S"), n)});
        rows.push_back({"SU in a region", region + filled(3, 3), csi(k + "S"), times(csi("S"), n)});
        rows.push_back({"SU in a region with side margins", margins + region + filled(4, 3),
                        csi(k + "S"), times(csi("S"), n)});
        rows.push_back({"SD on the whole screen", filled(3, 2), csi(k + "T"), times(csi("T"), n)});
        rows.push_back({"SD with side margins", margins + region + filled(4, 3), csi(k + "T"),
                        times(csi("T"), n)});
        rows.push_back({"CHT from the middle", filled(5, 2), csi(k + "I"), apc("tabs " + k)});
        rows.push_back({"CHT in a region", region + filled(2, 3), csi(k + "I"), apc("tabs " + k)});
        rows.push_back({"CHT with side margins and origin mode",
                        margins + region + origin + filled(2, 1), csi(k + "I"), apc("tabs " + k)});
        rows.push_back(
            {"CHT below the region", region + filled(2, 5), csi(k + "I"), apc("tabs " + k)});
        rows.push_back({"CHT with every column a stop",
                        filled(1, 1) + times("\x1bH\x1b[C", 12) + filled(1, 4), csi(k + "I"),
                        apc("tabs " + k)});
        rows.push_back({"CBT from the right", filled(12, 2), csi(k + "Z"), times(csi("Z"), n)});
        rows.push_back({"CBT with every column a stop",
                        filled(1, 1) + times("\x1bH\x1b[C", 12) + filled(11, 4), csi(k + "Z"),
                        times(csi("Z"), n)});
        rows.push_back({"CBT with side margins and origin mode",
                        margins + region + origin + filled(6, 1), csi(k + "Z"),
                        times(csi("Z"), n)});
        rows.push_back({"CBT right of the left margin, stops left of it",
                        margins + region + filled(7, 3), csi(k + "Z"), times(csi("Z"), n)});
    }
    for (int n : {1, 11, 12, 13, 60, 61, 100, 155, 156, 157, 200, 1000, 1003}) {
        const std::string k = std::to_string(n);
        rows.push_back(
            {"REP on the whole screen", filled(4, 2), "x" + csi(k + "b"), std::string(n + 1, 'x')});
        rows.push_back({"REP in a region", region + filled(4, 3), "x" + csi(k + "b"),
                        std::string(n + 1, 'x')});
        rows.push_back({"REP with side margins", margins + region + filled(4, 3),
                        "x" + csi(k + "b"), std::string(n + 1, 'x')});
        rows.push_back({"REP without autowrap", csi("?7l") + filled(4, 2), "x" + csi(k + "b"),
                        std::string(n + 1, 'x')});
    }
    for (const row &r : rows) {
        for (bool pixels : {false, true}) {
            SCOPED_TRACE(std::string(r.what) + ", " + r.counted.substr(1) +
                         (pixels ? ", over a pixel layer" : ""));
            const snapshot want = run(r.setup, r.steps, pixels);
            const snapshot got = run(r.setup, r.counted, pixels);
            EXPECT_TRUE(got == want) << "differs in " << first_difference(got, want);
        }
    }
}

// ---- Pixel rows scrolled with their text

// A picture drawn in blocks (x1, y1, x2, y2, inclusive); the layer grows to hold them all.
struct layer_shape {
    const char *what;
    std::vector<std::array<int, 4>> blocks;
};

void draw_blocks(const layer_shape &shape) {
    for (const auto &b : shape.blocks) {
        const int w = b[2] - b[0] + 1, h = b[3] - b[1] + 1;
        std::vector<uint32_t> px(size_t(w) * size_t(h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                px[size_t(y) * w + x] = 0x80000000u | uint32_t(b[1] + y) << 12 | uint32_t(b[0] + x);
        apc_pixmap pm = {px.data(), nullptr, uint32_t(w), uint32_t(h)};
        linux_vidkit_setpixels(b[0], b[1], b[2], b[3], 0, 0, 0, 0, &pm, nullptr);
    }
}

// Text rows top..bottom (1-based) scrolled k rows up or down by hand, as the text carries the
// pixels under it (cells 8 x 16): across the full width the rows under them shift, a row coming
// from outside the rows or the layer is empty; within side margins left..right nothing moves
// and only the row the scroll leaves (the bottom one up, the top one down) is cleared under
// those columns.
std::vector<uint32_t> scrolled_by_hand(const std::vector<uint32_t> &px, int lw, int lh, int top,
                                       int bottom, int k, bool up, int left, int right) {
    std::vector<uint32_t> out = px;
    const int first = 16 * (top - 1), end = std::min(16 * bottom, lh);
    if (left == 0) {
        for (int y = first; y < end; ++y) {
            const int from = up ? y + 16 * k : y - 16 * k;
            for (int x = 0; x < lw; ++x)
                out[size_t(y) * lw + x] =
                    from >= first && from < end ? px[size_t(from) * lw + x] : 0;
        }
    } else {
        const int row = 16 * ((up ? bottom : top) - 1);
        for (int y = row; y < std::min(row + 16, lh); ++y)
            for (int x = 8 * (left - 1); x < std::min(8 * right, lw); ++x)
                out[size_t(y) * lw + x] = 0;
    }
    return out;
}

// A scroll of text rows, as single steps and as one counted sequence of the same effect.
struct scroll_kind {
    const char *what;
    std::string setup;
    std::function<std::string(int)> steps, counted;
    int top, bottom; // the rows that scroll
    bool up;
    int left = 0, right = 0; // side margins, 0 for the full width
    int most = 99;           // the largest count compared
};

// The counted form and single steps of every scroll move the pixel rows alike over layers of
// every shape: ending inside a text row (two line feeds at the bottom take all of it away, as
// SU 2 does, and leave no rows of it behind), exactly at one, at the terminal's last row, past
// the screen, narrower and wider than the screen, and in blocks with empty rows between. Both
// end as the rows moved by hand, and the host's copy of the changed rectangle holds every pixel
// that changed.
TEST_F(Bound, PixelRowsScrollAlikeInStepsAndCounted) {
    const layer_shape shapes[] = {
        {"an image ending inside text row 2", {{0, 0, 90, 29}}},
        {"an image ending at the end of text row 2", {{0, 0, 95, 31}}},
        {"a narrow image inside text row 1", {{4, 2, 39, 7}}},
        {"an image ending at the terminal's last row", {{0, 0, 95, 79}}},
        {"an image reaching past the screen", {{0, 0, 115, 135}}},
        {"an image wider than the screen, ending inside text row 4", {{0, 0, 199, 49}}},
        {"a narrow image as tall as the console", {{0, 0, 59, 95}}},
        {"blocks with empty rows between them",
         {{3, 5, 20, 12}, {50, 40, 150, 70}, {0, 75, 5, 75}}},
        {"a block and a dot far below and right of the screen",
         {{10, 20, 30, 40}, {299, 299, 299, 299}}},
    };
    auto n_times = [](const std::string &s) { return [s](int n) { return times(s, size_t(n)); }; };
    auto counted = [](const char *final) {
        return [final](int n) { return csi(std::to_string(n) + final); };
    };
    const std::string region = csi("2;4r");
    const std::string margins = csi("?69h") + csi("3;9s");
    const scroll_kind kinds[] = {
        {"LF at the bottom", filled(1, 5), n_times("\n"), counted("S"), 1, 5, true},
        {"SU", filled(3, 2), n_times(csi("S")), counted("S"), 1, 5, true},
        {"SU in a region", region + filled(3, 3), n_times(csi("S")), counted("S"), 2, 4, true},
        {"LF at the bottom of a region from row 2", csi("2;5r") + filled(1, 5), n_times("\n"),
         counted("S"), 2, 5, true},
        {"SD", filled(3, 2), n_times(csi("T")), counted("T"), 1, 5, false},
        {"RI at the top", filled(1, 1), n_times("\x1bM"), counted("T"), 1, 5, false},
        {"SD in a region", region + filled(3, 3), n_times(csi("T")), counted("T"), 2, 4, false},
        {"SU with side margins", margins + region + filled(4, 3), n_times(csi("S")), counted("S"),
         2, 4, true, 3, 9},
        {"SD with side margins", margins + region + filled(4, 3), n_times(csi("T")), counted("T"),
         2, 4, false, 3, 9},
        {"DL", filled(1, 2), n_times(csi("M")), counted("M"), 2, 5, true},
        {"DL in a region", region + filled(1, 2), n_times(csi("M")), counted("M"), 2, 4, true},
        {"IL", filled(1, 2), n_times(csi("L")), counted("L"), 2, 5, false},
        {"IL in a region", region + filled(1, 2), n_times(csi("L")), counted("L"), 2, 4, false},
    };
    struct outcome {
        snapshot end;
        std::vector<uint32_t> before;
        int copied, cx, cy, cw, ch;
        std::vector<uint32_t> copy;
    };
    auto play = [](const std::string &setup, const layer_shape &shape, const std::string &bytes) {
        outcome o;
        fresh_console(TERM_W, TERM_H + 1);
        engine_fixture e(TERM_W, TERM_H, SB_LINES, SB_WIDTH);
        e.write(setup);
        draw_blocks(shape);
        linux_vidkit_lock();
        linux_vidkit_clear_pixel_dirty();
        linux_vidkit_unlock();
        o.before = snap(e).pixels;
        e.write(bytes);
        o.end = snap(e);
        o.copy.assign(o.end.pixels.size(), 0);
        int lw, lh;
        o.copied =
            linux_vidkit_copy_dirty_pixels(o.copy.data(), o.end.layer_w, o.end.layer_h,
                                           o.end.layer_w, 0, &o.cx, &o.cy, &o.cw, &o.ch, &lw, &lh);
        return o;
    };
    for (const layer_shape &shape : shapes) {
        for (const scroll_kind &kind : kinds) {
            for (int k : {1, 2, 3, 5, 7}) {
                if (k > kind.most)
                    continue;
                SCOPED_TRACE(std::string(kind.what) + " by " + std::to_string(k) + " over " +
                             shape.what);
                const outcome steps = play(kind.setup, shape, kind.steps(k));
                const outcome count = play(kind.setup, shape, kind.counted(k));
                EXPECT_TRUE(count.end == steps.end)
                    << "differs in " << first_difference(count.end, steps.end);
                const int lw = steps.end.layer_w, lh = steps.end.layer_h;
                EXPECT_EQ(steps.end.pixels,
                          scrolled_by_hand(steps.before, lw, lh, kind.top, kind.bottom, k, kind.up,
                                           kind.left, kind.right))
                    << "the pixel rows did not move as the text carries them";
                for (const outcome *o : {&steps, &count}) {
                    const char *form = o == &steps ? "steps" : "counted";
                    size_t changed = 0, outside = 0, miscopied = 0;
                    for (int y = 0; y < lh; ++y) {
                        for (int x = 0; x < lw; ++x) {
                            const size_t i = size_t(y) * lw + x;
                            const bool in = o->copied > 0 && x >= o->cx && x < o->cx + o->cw &&
                                            y >= o->cy && y < o->cy + o->ch;
                            if (o->before[i] != o->end.pixels[i]) {
                                ++changed;
                                outside += in ? 0 : 1;
                            }
                            miscopied += in && o->copy[i] != o->end.pixels[i] ? 1 : 0;
                        }
                    }
                    EXPECT_EQ(outside, 0u) << form << ": " << outside << " of " << changed
                                           << " changed pixels lie outside the changed rectangle "
                                           << o->cx << "," << o->cy << " " << o->cw << "x" << o->ch;
                    EXPECT_EQ(miscopied, 0u) << form << ": the copy differs from the layer";
                }
            }
        }
    }
}

// A huge count costs what the largest effective one does: bounded by the screen and the
// scrollback, not by the count.
TEST_F(Bound, AHugeCountCostsWhatTheScreenHolds) {
    const int w = 200, h = 60, sb = 1000;
    fresh_console(w, h + 1);
    engine_fixture e(w, h, sb, w);
    const uint64_t screen_and_ring = uint64_t(w) * (h + sb + 2);
    struct row {
        const char *what;
        std::string setup, bytes;
    } rows[] = {
        {"SU in a region", csi("3;50r"), csi("999999999S")},
        {"SD in a region", csi("3;50r"), csi("999999999T")},
        {"CHT in a region", csi("3;50r") + csi("10;5H"), csi("999999999I")},
        {"CHT with a stop in every column", times("\x1bH\x1b[C", 200) + csi("3;50r"),
         csi("999999999I")},
        {"REP in a region", csi("3;50r") + csi("4;1H"), "a" + csi("999999999b")},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        e.write(r.setup);
        const uint64_t before = linux_state.work;
        e.write(r.bytes);
        EXPECT_LT(linux_state.work - before, 8 * screen_and_ring);
    }
}

// ---- Replays a write may stop in

std::string define(int slot, const std::string &body) {
    return "\x1bP" + std::to_string(slot) + ";0;0!z" + body + "\x1b\\";
}
std::string define_hex(int slot, const std::string &body) {
    return "\x1bP" + std::to_string(slot) + ";0;1!z" + body + "\x1b\\";
}

// Writes that may stop, each allowed `bound` units of work, until every byte is taken and no
// replay or repeat is left; the most work one of them did, and how many there were.
struct stoppable_run {
    size_t calls = 0;
    uint64_t most = 0;
};
stoppable_run write_stopping(engine_fixture &e, const std::string &bytes, uint64_t bound) {
    stoppable_run r;
    size_t at = 0;
    while ((at < bytes.size() || halcy_work_pending(e.get())) && r.calls < 1000000) {
        const uint64_t start = linux_state.work;
        linux_state.work_stop_at = start + bound;
        size_t consumed = 0;
        bool stopped = false;
        halcy_write_some(e.get(), reinterpret_cast<const uint8_t *>(bytes.data()) + at,
                         bytes.size() - at, nullptr, 0, nullptr, &consumed, &stopped);
        linux_state.work_stop_at = UINT64_MAX;
        r.most = std::max(r.most, linux_state.work - start);
        at += consumed;
        ++r.calls;
    }
    return r;
}

// A replay cut anywhere goes on in the next write, in order, before the bytes after its
// invocation: the screen, the scrollback and the pixels end as one plain write leaves them, and
// no write does much more than its bound.
TEST_F(Bound, AReplayCutAnywhereEndsAsOneWrite) {
    const std::string text80 = std::string(40, 'p') + "\r\n" + std::string(40, 'q') + "\r\n";
    struct row {
        const char *what;
        std::string bytes;
        uint64_t decoded = 0; // the longest hexadecimal definition, decoded in one step
    } rows[] = {
        {"text and scrolling", define(0, times(text80, 30)) + "<" + invoke(0) + ">" + invoke(0)},
        {"a macro of counted sequences, invoked four times",
         define_hex(1, "!2000;" + hex(csi("99I") + "a" + csi("99b") + csi("9S")) + ";") + "(" +
             invoke(1) + invoke(1) + "|" + invoke(1) + invoke(1) + ")",
         30000},
        {"a repeat right after a replay repeats nothing",
         define(2, "xyz") + invoke(2) + csi("5b") + "w" + csi("3b")},
        {"a replay ends inside a sequence that the bytes after it finish",
         define_hex(3, hex(times("ab\r\n", 200) + "\x1b[")) + invoke(3) + "7;3HZ"},
        {"macros invoking macros",
         define(4, times("four ", 40)) + define_hex(5, hex(invoke(4) + "five" + invoke(4))) +
             define_hex(6, "!30;" + hex(invoke(5) + "\r\n") + ";") + invoke(6) + "end"},
        {"a replay that redefines its own slot and resets the terminal",
         define_hex(7, hex(times("seven\r\n", 100) + define(7, "other") +
                           "\x1b"
                           "c" +
                           times("after\r\n", 100))) +
             invoke(7) + invoke(7)},
        {"screen clears and a rectangle checksum",
         define_hex(8, "!500;" + hex("\x1b[2J" + csi("1;1;1;5;1;12*y") + "x\r\n") + ";") +
             invoke(8) + "!"},
        {"repeats that wrap and scroll, in a replay and directly",
         define_hex(10, "!20;" + hex("r" + csi("70b") + "\r\n") + ";") + invoke(10) + "s" +
             csi("100b") + "t" + csi("3b")},
        {"a sixel image and a raster fill",
         define_hex(9, "!40;" + hex("\x1bPq\"1;1;60;40#1;2;100;0;0#1!60~-!60~\x1b\\") + ";") +
             invoke(9) + "done"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fresh_console(TERM_W, TERM_H + 1);
        snapshot want;
        {
            engine_fixture e(TERM_W, TERM_H, SB_LINES, SB_WIDTH);
            e.write(r.bytes);
            want = snap(e);
        }
        for (uint64_t bound : {uint64_t(1), uint64_t(64), uint64_t(4096)}) {
            SCOPED_TRACE("bound " + std::to_string(bound));
            fresh_console(TERM_W, TERM_H + 1);
            engine_fixture e(TERM_W, TERM_H, SB_LINES, SB_WIDTH);
            const stoppable_run run = write_stopping(e, r.bytes, bound);
            const snapshot got = snap(e);
            EXPECT_TRUE(got == want) << "differs in " << first_difference(got, want);
            EXPECT_FALSE(halcy_work_pending(e.get()));
            if (bound == 1) {
                EXPECT_GT(run.calls, 2u) << "the bound never cut the replay";
            }
            // One step past the bound at most: on this screen a step is at most a fill of its
            // pixel area (96 x 96) and a few hundred cells, or the decoding of a definition.
            EXPECT_LT(run.most, bound + 16384 + r.decoded);
        }
    }
}

// A replay left on the stack (here one whose macro gave its own slot a new body before the
// write stopped in it) is gone on with by the next plain write, or freed when the session drops
// it or the engine ends: the sanitizer build sees a leak otherwise.
TEST_F(Bound, ALeftReplayIsFinishedOrDropped) {
    const std::string bytes =
        define_hex(0, hex(define(0, "new") + times("abc\r\n", 300) + "old")) + invoke(0);
    for (int how = 0; how < 3; ++how) {
        SCOPED_TRACE(how);
        fresh_console(TERM_W, TERM_H + 1);
        engine_fixture e(TERM_W, TERM_H, SB_LINES, SB_WIDTH);
        // Writes that may stop take the bytes; the replay has hardly begun at the last one.
        for (size_t at = 0; at < bytes.size();) {
            size_t consumed = 0;
            bool stopped = false;
            linux_state.work_stop_at = linux_state.work + 64;
            halcy_write_some(e.get(), reinterpret_cast<const uint8_t *>(bytes.data()) + at,
                             bytes.size() - at, nullptr, 0, nullptr, &consumed, &stopped);
            linux_state.work_stop_at = UINT64_MAX;
            ASSERT_TRUE(stopped);
            at += consumed;
        }
        // Writes with no bytes go on with the replay until it has given its slot the new body and
        // printed lines down to the bottom row.
        const uint64_t defined = define(0, "new").size() + 2 * TERM_H * 5;
        while (e->replay_depth == 1 && e->replay_stack[0].pos < defined) {
            size_t consumed = 0;
            bool stopped = false;
            linux_state.work_stop_at = linux_state.work + 64;
            halcy_write_some(e.get(), nullptr, 0, nullptr, 0, nullptr, &consumed, &stopped);
            linux_state.work_stop_at = UINT64_MAX;
        }
        ASSERT_EQ(e->replay_depth, 1u);
        if (how == 0) {
            e.write("");
            EXPECT_EQ(e->replay_depth, 0u);
            EXPECT_EQ(row_text(TERM_H), "old");
            e.write("\r\n" + invoke(0));
            EXPECT_EQ(row_text(TERM_H), "new");
        } else if (how == 1) {
            macro_replay_drop(e.get());
            EXPECT_EQ(e->replay_depth, 0u);
            e.write(invoke(0));
            EXPECT_NE(row_text(TERM_H).find("new"), std::string::npos);
        }
        // how == 2: the engine ends with the replay left (the fixture's halcy_end).
    }
}

// ---- Clearing the pixel layer

// One pixel at the far corner makes the layer 8192 x 8192; a clear afterwards costs about what
// was drawn, not the quarter of a gigabyte, and leaves every pixel clear: the screen clear, ED 2,
// a reset and the host's clear alike.
TEST_F(Bound, ClearingALargeLayerCostsWhatWasDrawn) {
    const uint64_t whole = uint64_t(8192) * 8192;
    struct row {
        const char *what;
        std::string bytes; // empty: the host's clear
    } rows[] = {{"ED 2", csi("2J")},
                {"a reset", "\x1b"
                            "c"},
                {"form feed", "\x0c"},
                {"the host", ""}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fresh_console();
        engine_fixture e;
        uint32_t dot = 0xFF123456;
        apc_pixmap pm = {&dot, nullptr, 1, 1};
        const uint64_t start = linux_state.work;
        for (int k = 0; k < 20; ++k) {
            linux_vidkit_setpixels(8191, 8191, 8191, 8191, 0, 0, 0, 0, &pm, nullptr);
            linux_vidkit_setpixels(0, 0, 0, 0, 0, 0, 0, 0, &pm, nullptr);
            const uint64_t before = linux_state.work;
            if (r.bytes.empty())
                linux_vidkit_clear_pixels();
            else
                e.write(r.bytes);
            EXPECT_LT(linux_state.work - before, whole / 64) << "pass " << k;
        }
        EXPECT_EQ(linux_vidkit_get_pixel_width(), 8192);
        linux_vidkit_lock();
        const uint32_t *px = linux_vidkit_get_pixel_buffer();
        ASSERT_NE(px, nullptr);
        EXPECT_EQ(px[0], 0u);
        EXPECT_EQ(px[whole - 1], 0u);
        linux_vidkit_unlock();
        // The layer's growth itself cost its old rows, not its size.
        EXPECT_LT(linux_state.work - start, whole / 4);
    }
}

// Widening a large layer moves each row as far as it holds something: a dot at each far corner
// of a layer one column short of 8192, then one in the last column, copies a few pixels, not a
// quarter of a gigabyte, and every dot keeps its place; so do rows scrolled with the text.
TEST_F(Bound, WideningALargeLayerCopiesWhatWasDrawn) {
    fresh_console();
    engine_fixture e;
    uint32_t dot = 0xFF123456;
    apc_pixmap pm = {&dot, nullptr, 1, 1};
    linux_vidkit_setpixels(8190, 8191, 8190, 8191, 0, 0, 0, 0, &pm, nullptr);
    linux_vidkit_setpixels(0, 0, 0, 0, 0, 0, 0, 0, &pm, nullptr);
    linux_vidkit_setpixels(5, 40, 5, 40, 0, 0, 0, 0, &pm, nullptr);
    ASSERT_EQ(linux_vidkit_get_pixel_width(), 8191);
    // Text scrolling moves the rows under the screen: the dot at row 40 goes up a cell row.
    e.write(csi("25;1H") + "\n");
    const uint64_t before = linux_state.work;
    linux_vidkit_setpixels(8191, 8191, 8191, 8191, 0, 0, 0, 0, &pm, nullptr);
    EXPECT_LT(linux_state.work - before, uint64_t(1) << 16);
    ASSERT_EQ(linux_vidkit_get_pixel_width(), 8192);
    linux_vidkit_lock();
    const uint32_t *px = linux_vidkit_get_pixel_buffer();
    EXPECT_EQ(px[size_t(8191) * 8192 + 8190], dot);
    EXPECT_EQ(px[size_t(8191) * 8192 + 8191], dot);
    EXPECT_EQ(px[size_t(40 - 16) * 8192 + 5], dot) << "the scrolled row was not carried over";
    EXPECT_EQ(px[0], 0u) << "the top row scrolled away";
    linux_vidkit_unlock();
}

// A clear is charged for what was drawn since the last one: a large layer (a mapping of its own)
// gives its written pages back, at about a sixth of what writing them first cost (a page given
// back takes about 0.3 us, one written first 1.7 us and its pixels); a small one (from the heap)
// is zeroed whole. Every pixel is clear afterwards.
TEST_F(Bound, AClearIsChargedForWhatWasDrawn) {
    struct row {
        int side, draws;
        uint64_t least, most; // the charge of the clear
    } rows[] = {
        {1024, 1, 1024 * 1024 / 16, 1024 * 1024 / 2},
        // Drawing the same pixels again touches no more pages.
        {1024, 64, 1024 * 1024 / 16, 1024 * 1024 / 2},
        {200, 1, 200 * 200, 200 * 200 + 4096},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.side) + " pixels square, drawn " + std::to_string(r.draws) +
                     " times");
        fresh_console();
        engine_fixture e;
        std::vector<uint32_t> px(size_t(r.side) * r.side, 0xFF00FF00);
        apc_pixmap pm = {px.data(), nullptr, uint32_t(r.side), uint32_t(r.side)};
        for (int k = 0; k < r.draws; ++k)
            linux_vidkit_setpixels(0, 0, r.side - 1, r.side - 1, 0, 0, 0, 0, &pm, nullptr);
        const uint64_t before = linux_state.work;
        linux_vidkit_clear_pixels();
        EXPECT_GE(linux_state.work - before, r.least);
        EXPECT_LE(linux_state.work - before, r.most);
        linux_vidkit_lock();
        const uint32_t *p = linux_vidkit_get_pixel_buffer();
        EXPECT_TRUE(std::all_of(p, p + size_t(r.side) * r.side, [](uint32_t v) { return v == 0; }));
        linux_vidkit_unlock();
    }
}

// ---- Scrolling over a large layer

double thread_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// A kilobyte of line feeds at the bottom of an 80 x 24 terminal, over a layer whose one pixel
// lies at (x, y): the work counted, the thread's CPU time, and what the host's copy of the
// changed rectangle took afterwards. The copy's destination is a mapping of the layer's size
// (a quarter of a gigabyte for a far pixel), of which the copy touches only the rows it writes.
struct lines_over_a_dot {
    uint64_t work;
    double cpu;
    int copied, copy_w, copy_h;
    bool dot_kept;
};

lines_over_a_dot line_feeds_over_a_dot(int x, int y) {
    lines_over_a_dot r{};
    fresh_console();
    engine_fixture e;
    const uint32_t dot = 0xFF123456;
    uint32_t src = dot;
    apc_pixmap pm = {&src, nullptr, 1, 1};
    linux_vidkit_setpixels(x, y, x, y, 0, 0, 0, 0, &pm, nullptr);
    e.write(csi("24;1H"));
    linux_vidkit_lock();
    linux_vidkit_clear_pixel_dirty();
    linux_vidkit_unlock();
    const std::string lines(1024, '\n');
    const uint64_t work = linux_state.work;
    const double cpu = thread_cpu_seconds();
    e.write(lines);
    r.cpu = thread_cpu_seconds() - cpu;
    r.work = linux_state.work - work;
    const int lw = linux_vidkit_get_pixel_width(), lh = linux_vidkit_get_pixel_height();
    const size_t bytes = size_t(lw) * size_t(lh) * sizeof(uint32_t);
    void *m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) {
        ADD_FAILURE() << "no memory for the host's copy";
        return r;
    }
    int cx, cy, olw, olh;
    r.copied = linux_vidkit_copy_dirty_pixels(static_cast<uint32_t *>(m), lw, lh, lw, 0, &cx, &cy,
                                              &r.copy_w, &r.copy_h, &olw, &olh);
    munmap(m, bytes);
    linux_vidkit_lock();
    r.dot_kept = linux_vidkit_get_pixel_buffer()[size_t(y) * lw + x] == dot;
    linux_vidkit_unlock();
    return r;
}

// One pixel at the far corner makes the layer 8192 x 8192; line feeds at the bottom afterwards
// move and clear what the rows under the screen hold (nothing), so they cost about what they
// cost over a one-pixel layer, by the work count and by the thread's CPU time (the least of a
// few runs of each, side by side), and the host's copy of what changed stays within the rows
// under the screen, not the layer's quarter of a gigabyte.
TEST_F(Bound, LineFeedsOverAFarPixelCostWhatTheyMove) {
    lines_over_a_dot near{}, far{};
    double near_cpu = 1e9, far_cpu = 1e9;
    for (int round = 0; round < 5; ++round) {
        near = line_feeds_over_a_dot(0, 0);
        far = line_feeds_over_a_dot(8191, 8191);
        near_cpu = std::min(near_cpu, near.cpu);
        far_cpu = std::min(far_cpu, far.cpu);
    }
    printf("1 KiB of line feeds: work %llu over a pixel at the far corner, %llu at the near one; "
           "CPU %.3f ms and %.3f ms; the host copied %d pixels (%dx%d)\n",
           static_cast<unsigned long long>(far.work), static_cast<unsigned long long>(near.work),
           far_cpu * 1e3, near_cpu * 1e3, far.copied, far.copy_w, far.copy_h);
    ASSERT_EQ(linux_vidkit_get_pixel_width(), 8192);
    EXPECT_TRUE(far.dot_kept) << "a pixel below the screen's rows moved";
    EXPECT_LT(far.work, near.work + near.work / 2);
    EXPECT_LT(far_cpu, 3 * near_cpu);
    EXPECT_GT(far.copied, 0) << "the cleared bottom row is a change";
    EXPECT_LE(far.copied, 80 * 8 * 24 * 16);
}

// Scrolls of every kind over a layer whose rows are all drawn at both edges of the widest layer
// (two pixels a row, each row's drawn columns spanning 8192): a scroll trades the pixel rows under
// the screen and clears the rows that come in empty over the pages ever written there, so each
// costs about its cells, a little for every pixel row under the screen and two pages for each
// row emptied, not the span of every row it moves (which was 8192 a pixel row).
TEST_F(Bound, ScrollsOverRowsDrawnAtBothEdgesCostTheirRows) {
    struct row {
        const char *what;
        std::string (*bytes)(int w, int h);
    } rows[] = {
        {"line feeds at the bottom",
         [](int, int h) { return csi(std::to_string(h) + ";1H") + std::string(8, '\n'); }},
        {"IL at the top", [](int, int) { return csi("1;1H") + times(csi("L"), 8); }},
        {"RI at the top", [](int, int) { return csi("1;1H") + times("\x1bM", 8); }},
        {"DL at the top", [](int, int) { return csi("1;1H") + times(csi("M"), 8); }},
        {"SU", [](int, int) { return times(csi("S"), 8); }},
        {"SD", [](int, int) { return times(csi("T"), 8); }},
        {"a two-row region at the bottom",
         [](int, int h) {
             return csi(std::to_string(h - 1) + ";" + std::to_string(h) + "r") +
                    csi(std::to_string(h) + ";1H") + std::string(8, '\n');
         }},
        {"left and right margins",
         [](int, int h) {
             return csi("?69h") + csi("1;2s") + csi(std::to_string(h) + ";1H") +
                    std::string(8, '\n');
         }},
    };
    const std::pair<int, int> sizes[] = {{80, 25}, {500, 500}};
    for (const auto &[w, h] : sizes) {
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(r.what) + " at " + std::to_string(w) + "x" +
                         std::to_string(h));
            fresh_console(w, h);
            engine_fixture e(w, h);
            std::vector<uint32_t> column(8192, 0x80FF4010u);
            apc_pixmap pm = {column.data(), nullptr, 1, 8192};
            linux_vidkit_setpixels(0, 0, 0, 8191, 0, 0, 0, 0, &pm, nullptr);
            linux_vidkit_setpixels(8191, 0, 8191, 8191, 0, 0, 0, 0, &pm, nullptr);
            ASSERT_EQ(linux_vidkit_get_pixel_width(), 8192);
            const uint64_t before = linux_state.work;
            e.write(r.bytes(w, h));
            const uint64_t work = linux_state.work - before;
            const uint64_t under = std::min<uint64_t>(8192, uint64_t(h) * 16);
            const uint64_t per_scroll =
                4 * uint64_t(w) * uint64_t(h) + 4 * under + 16 * 2 * 1024 + 4096;
            EXPECT_LE(work, 8 * per_scroll);
            // The columns are whole below the screen's rows and at both edges of the rows the
            // scrolls left drawn.
            linux_vidkit_lock();
            const uint32_t *px = linux_vidkit_get_pixel_buffer();
            EXPECT_EQ(px[size_t(8191) * 8192], 0xFFFF4010u);
            EXPECT_EQ(px[size_t(8191) * 8192 + 8191], 0xFFFF4010u);
            linux_vidkit_unlock();
        }
    }
}

// A host that reads the layer's block whole gets its rows packed to the layer's width; a picture
// that then widens the layer by a pixel must not move every row back out to the widest layer's
// stride in that one step (8192 rows drawn at both edges were a quarter of a gigabyte moved in
// one call, with no way for the bridge to stop it part-way). The pixels stay where they were.
TEST_F(Bound, WideningALayerTheHostReadWholeCostsItsRowsNotTheirPixels) {
    struct row {
        int width, height; // the layer drawn at both edges of its width, the host then reads it
    } rows[] = {{8191, 8192}, {4000, 8192}, {8191, 1024}};
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.width) + "x" + std::to_string(r.height));
        fresh_console(80, 25);
        std::vector<uint32_t> column(size_t(r.height), 0x80FF4010u);
        apc_pixmap pm = {column.data(), nullptr, 1, uint32_t(r.height)};
        linux_vidkit_setpixels(0, 0, 0, r.height - 1, 0, 0, 0, 0, &pm, nullptr);
        linux_vidkit_setpixels(r.width - 1, 0, r.width - 1, r.height - 1, 0, 0, 0, 0, &pm, nullptr);
        linux_vidkit_lock();
        ASSERT_NE(linux_vidkit_get_pixel_buffer(), nullptr);
        linux_vidkit_unlock();
        const uint64_t before = linux_state.work;
        uint32_t dot = 0x80102030u;
        apc_pixmap one = {&dot, nullptr, 1, 1};
        linux_vidkit_setpixels(8191, 0, 8191, 0, 0, 0, 0, 0, &one, nullptr);
        const uint64_t work = linux_state.work - before;
        ASSERT_EQ(linux_vidkit_get_pixel_width(), 8192);
        // A look at every row and a page's worth of faults is plenty; moving the rows' drawn
        // columns is width x height.
        EXPECT_LE(work, uint64_t(r.height) * 16 + 64 * 2048);
        linux_vidkit_lock();
        const uint32_t *px = linux_vidkit_get_pixel_buffer();
        const size_t last = size_t(r.height - 1) * 8192;
        EXPECT_EQ(px[0], 0xFFFF4010u);
        EXPECT_EQ(px[size_t(r.width - 1)], 0xFFFF4010u);
        EXPECT_EQ(px[last], 0xFFFF4010u);
        EXPECT_EQ(px[last + size_t(r.width - 1)], 0xFFFF4010u);
        EXPECT_EQ(px[last + 8191], 0u);
        EXPECT_EQ(px[8191], 0xFF102030u);
        linux_vidkit_unlock();
    }
}

} // namespace
