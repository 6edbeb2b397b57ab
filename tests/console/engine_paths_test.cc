// The engine's quick routes give what its general routes give.
//
//  - The console turns its rows instead of moving them when the whole screen scrolls while the
//    engine holds the console; every read, during and after the hold, sees what moving the rows
//    gives.
//  - A stream fed whole (the ground loop, sequences straight from the input, the quick CSI reader,
//    remembered SGR renditions, plain runs printed in one piece) leaves the same screen, cursor,
//    dirty rectangle, scrollback, rendition, replies and hook calls as the same stream fed one byte
//    at a time with the remembered renditions forgotten before every byte (every sequence then
//    goes through the escape buffer, the general parameter reader and the SGR parameters).
//  - A remembered SGR rendition is reused only where the sequence would set the same one.
//  - The console's lean entries (a run written within its row by a holder of the console, blank
//    fills four cells at a time, the whole-screen scroll with its scrollback copy) give what the
//    general ones give.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <glob.h>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "console_fixture.h"

namespace {

using namespace console_test;

// ---------------------------------------------------------------------------------------------
// Turned rows

bool same_cells(const screen_cell &a, const screen_cell &b) {
    return a.attr == b.attr && a.ch == b.ch && a.cell_font == b.cell_font && a.flags == b.flags &&
           a.fg == b.fg && a.bg == b.bg;
}

struct console_record {
    std::vector<std::vector<screen_cell>> reads; // everything read back, in order
    std::vector<screen_cell> cells;
    int cursor_x = 0, cursor_y = 0;
    int dirty = 0, x1 = 0, y1 = 0, x2 = 0, y2 = 0;

    bool operator==(const console_record &o) const {
        auto same = [](const std::vector<screen_cell> &a, const std::vector<screen_cell> &b) {
            if (a.size() != b.size())
                return false;
            for (size_t i = 0; i < a.size(); ++i)
                if (!same_cells(a[i], b[i]))
                    return false;
            return true;
        };
        if (reads.size() != o.reads.size())
            return false;
        for (size_t i = 0; i < reads.size(); ++i)
            if (!same(reads[i], o.reads[i]))
                return false;
        return same(cells, o.cells) && cursor_x == o.cursor_x && cursor_y == o.cursor_y &&
               dirty == o.dirty && x1 == o.x1 && y1 == o.y1 && x2 == o.x2 && y2 == o.y2;
    }
};

std::vector<screen_cell> whole_screen() {
    const screen_cell *c = linux_vidkit_get_screen_buffer();
    return std::vector<screen_cell>(c, c + size_t(linux_vidkit_get_screen_width()) *
                                               size_t(linux_vidkit_get_screen_height()));
}

// A random program of console operations on a w x h console, run inside one hold or without
// one. Whole-screen scrolls up and down are the most frequent operations, between writes, fills,
// rectangle copies, partial moves, the operations that treat the grid as one block, reads of
// rectangles and of the whole grid, and (inside the hold) pauses of the hold.
console_record run_console_program(unsigned seed, int w, int h, bool hold, int steps) {
    fresh_console(w, h);
    console_record rec;
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto random_cell = [&] {
        return screen_cell{uint8_t(pick(0, 255)), uint8_t(pick(33, 126)), 0,
                           uint8_t(pick(0, 1)),   uint32_t(pick(0, 300)), uint32_t(pick(0, 300))};
    };
    {
        std::unique_ptr<console_hold> held(hold ? new console_hold : nullptr);
        for (int step = 0; step < steps; ++step) {
            const int kind = pick(0, 19);
            if (kind <= 5) {
                vidkit_movetext(1, 2, w, h, 1, 1); // the whole screen up
            } else if (kind <= 7) {
                vidkit_movetext(1, 1, w, h - 1, 1, 2); // the whole screen down
            } else if (kind == 8) {
                vidkit_gotoxy(pick(1, w), pick(1, h));
                std::string text;
                for (int n = pick(1, 2 * w); n > 0; --n)
                    text += char(pick(33, 126));
                vidkit_cputs_n(reinterpret_cast<const uint8_t *>(text.data()), text.size());
            } else if (kind == 9) {
                const int x = pick(1, w), y = pick(1, h);
                const screen_cell c = random_cell();
                vidkit_fill_cells(x, y, pick(x, w), pick(y, h), &c);
            } else if (kind == 10) {
                vidkit_textattr(pick(0, 255));
                vidkit_gotoxy(pick(1, w), pick(1, h));
                vidkit_clreol();
            } else if (kind == 11) {
                const int x = pick(1, w), y = pick(1, h), x2 = pick(x, w), y2 = pick(y, h);
                std::vector<screen_cell> block(size_t(x2 - x + 1) * size_t(y2 - y + 1));
                for (screen_cell &c : block)
                    c = random_cell();
                vidkit_vmem_puttext(x, y, x2, y2, block.data());
            } else if (kind == 12) {
                // A move of part of the screen, also beyond its edge.
                const int x = pick(1, w), y = pick(1, h), x2 = pick(x, w), y2 = pick(y, h);
                vidkit_movetext(x, y, x2, y2, pick(0, w), pick(0, h));
            } else if (kind == 13) {
                const int x = pick(1, w), y = pick(1, h), x2 = pick(x, w), y2 = pick(y, h);
                std::vector<screen_cell> block(size_t(x2 - x + 1) * size_t(y2 - y + 1));
                vidkit_vmem_gettext(x, y, x2, y2, block.data());
                rec.reads.push_back(block);
            } else if (kind == 14) {
                rec.reads.push_back(whole_screen());
            } else if (kind == 15) {
                // Another thread's view: the hold let go for a moment (a hook's call).
                console_hold_pause outside;
                rec.reads.push_back(whole_screen());
            } else if (kind == 16) {
                vidkit_gotoxy(1, pick(1, h));
                if (pick(0, 1))
                    vidkit_delline();
                else
                    vidkit_insline();
            } else if (kind == 17) {
                vidkit_wscroll();
            } else if (kind == 18) {
                std::vector<uint8_t> pairs(2 * size_t(w));
                for (size_t i = 0; i < pairs.size(); ++i)
                    pairs[i] = uint8_t(pick(33, 255));
                const int y = pick(1, h);
                vidkit_puttext(1, y, w, y, pairs.data());
            } else if (pick(0, 9) == 0) {
                vidkit_clrscr();
            }
        }
    }
    rec.cells = whole_screen();
    rec.cursor_x = vidkit_wherex();
    rec.cursor_y = vidkit_wherey();
    rec.dirty = linux_vidkit_get_dirty_region(&rec.x1, &rec.y1, &rec.x2, &rec.y2);
    return rec;
}

class TurnedRows : public ::testing::Test {
  protected:
    void TearDown() override { linux_vidkit_cleanup(); }
};

TEST_F(TurnedRows, AScrollInsideTheHoldTurnsTheRowsAndAReaderSeesThemInOrder) {
    fresh_console(8, 4);
    for (int y = 1; y <= 4; ++y) {
        vidkit_gotoxy(1, y);
        const std::string row(8, char('A' + y - 1)); // rows AAAAAAAA, BBBBBBBB, ...
        vidkit_cputs_n(reinterpret_cast<const uint8_t *>(row.data()), row.size());
    }
    {
        console_hold hold;
        vidkit_movetext(1, 2, 8, 4, 1, 1);
        // The grid itself still has row A first, now overwritten with the row left behind (D):
        // the rows were turned, not moved.
        EXPECT_EQ(linux_state.cells[0].ch, 'D');
        EXPECT_EQ(linux_state.cells[8].ch, 'B');
        std::vector<screen_cell> row(8);
        vidkit_vmem_gettext(1, 1, 8, 1, row.data());
        EXPECT_EQ(row[0].ch, 'B');
        vidkit_vmem_gettext(1, 4, 8, 4, row.data());
        EXPECT_EQ(row[0].ch, 'D');
    }
    // After the hold the grid is in order: what moving the rows gives.
    EXPECT_EQ(row_text(1), "BBBBBBBB");
    EXPECT_EQ(row_text(2), "CCCCCCCC");
    EXPECT_EQ(row_text(3), "DDDDDDDD");
    EXPECT_EQ(row_text(4), "DDDDDDDD");
}

TEST_F(TurnedRows, RandomProgramsGiveTheCellsThatMovingTheRowsGives) {
    // Sizes whose row counts give the rotation one cycle or several (25 and 24 rows with turns
    // of 1 to 24, 6 rows), and a two-row screen.
    const int sizes[][2] = {{80, 25}, {80, 24}, {13, 6}, {5, 2}};
    unsigned seed = 1;
    for (const auto &size : sizes) {
        for (int round = 0; round < 40; ++round, ++seed) {
            const console_record moved = run_console_program(seed, size[0], size[1], false, 300);
            const console_record turned = run_console_program(seed, size[0], size[1], true, 300);
            ASSERT_TRUE(turned == moved) << size[0] << "x" << size[1] << " program " << seed;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The console's lean entries

// A pixel layer under the whole screen, every pixel set, so that clearing under cells shows.
void cover_with_pixels(int w, int h) {
    int cw = 0, ch = 0;
    vdk_cell_pixel_size(&cw, &ch);
    const int pw = w * cw, ph = h * ch;
    std::vector<uint32_t> px(size_t(pw) * size_t(ph), 0x80123456u);
    apc_pixmap pm = {px.data(), nullptr, uint32_t(pw), uint32_t(ph)};
    ASSERT_EQ(linux_vidkit_setpixels(0, 0, pw - 1, ph - 1, 0, 0, 0, 0, &pm, nullptr), 1);
}

struct console_after {
    std::vector<screen_cell> cells;
    std::vector<uint32_t> pixels;
    int cursor_x, cursor_y, dirty, x1, y1, x2, y2;
};

console_after console_now() {
    console_after a{};
    a.cells = whole_screen();
    if (const uint32_t *px = linux_vidkit_get_pixel_buffer())
        a.pixels.assign(px, px + size_t(linux_vidkit_get_pixel_width()) *
                                     size_t(linux_vidkit_get_pixel_height()));
    a.cursor_x = vidkit_wherex();
    a.cursor_y = vidkit_wherey();
    a.dirty = linux_vidkit_get_dirty_region(&a.x1, &a.y1, &a.x2, &a.y2);
    return a;
}

void expect_same_console(const console_after &a, const console_after &b, const std::string &what) {
    ASSERT_EQ(a.cells.size(), b.cells.size()) << what;
    for (size_t i = 0; i < a.cells.size(); ++i)
        ASSERT_TRUE(same_cells(a.cells[i], b.cells[i])) << what << ": cell " << i;
    EXPECT_TRUE(a.pixels == b.pixels) << what;
    EXPECT_EQ(a.cursor_x, b.cursor_x) << what;
    EXPECT_EQ(a.cursor_y, b.cursor_y) << what;
    EXPECT_EQ(a.dirty, b.dirty) << what;
    EXPECT_EQ(a.x1, b.x1) << what;
    EXPECT_EQ(a.y1, b.y1) << what;
    EXPECT_EQ(a.x2, b.x2) << what;
    EXPECT_EQ(a.y2, b.y2) << what;
}

class ConsoleEntries : public ::testing::Test {
  protected:
    void TearDown() override { linux_vidkit_cleanup(); }
};

// Runs of every length from the empty one to past the row's end, from the first, a middle, the
// second-last and the last column, with rows turned by an earlier scroll, an underlined pen and a
// pixel layer: the row writer leaves what the general run leaves, also where it hands over to it
// (a run that reaches the last column wraps to the next row, or stays on the bottom row).
TEST_F(ConsoleEntries, ARunWrittenWithinItsRowGivesWhatTheGeneralRunGives) {
    const int w = 20, h = 5;
    std::string text;
    for (int i = 0; i < 2 * w + 3; ++i)
        text += char(i % 3 ? 'a' + i % 26 : 0xB0 + i % 3); // CP437 shades among the letters
    unsigned runs = 0;
    for (bool pixels : {false, true}) {
        for (int y : {1, 3, h}) {
            for (int x : {1, 9, w - 1, w}) {
                for (size_t n = 0; n <= size_t(w) + 2; ++n) {
                    console_after got[2];
                    for (int way = 0; way < 2; ++way) {
                        fresh_console(w, h);
                        if (pixels)
                            cover_with_pixels(w, h);
                        {
                            console_hold hold;
                            vidkit_movetext(1, 2, w, h, 1, 1); // the rows turn
                            vidkit_gotoxy(x, y);
                            vidkit_set_pen(0x1E, 0x80102030u, 5, 1);
                            linux_vidkit_clear_dirty();
                            const auto *bytes = reinterpret_cast<const uint8_t *>(text.data());
                            if (way == 0)
                                vidkit_write_run(bytes, n);
                            else if (!vidkit_write_row_held(bytes, n, INT_MAX))
                                vidkit_write_run(bytes, n);
                            got[way] = console_now();
                        }
                    }
                    expect_same_console(got[0], got[1],
                                        "run of " + std::to_string(n) + " at " + std::to_string(x) +
                                            "," + std::to_string(y) +
                                            (pixels ? " over pixels" : ""));
                    if (HasFatalFailure())
                        return;
                    ++runs;
                }
            }
        }
    }
    EXPECT_EQ(runs, 2u * 3u * 4u * (size_t(w) + 3u));
}

// The whole-screen scroll of a holder of the console, and that of the rows above the last one,
// after 0 to h earlier turns of the rows and with saves of every width from every column: the
// same cells, dirty rectangle and saved cells as copying the top row out, moving the rows up and
// filling the region's bottom row. It refuses (false, nothing changed) a region short of the
// screen's width or below its top, one with as many rows below it as half its own, a save
// reaching past the screen, a pixel layer with something drawn and a caller without the hold.
TEST_F(ConsoleEntries, AWholeScreenScrollGivesWhatAMoveAndAFillGive) {
    const int w = 12, h = 5;
    const screen_cell blank = {0x5E, ' ', 1, 0, 0x80334455u, 0x80665544u};
    std::vector<screen_cell> start(size_t(w) * h);
    for (size_t i = 0; i < start.size(); ++i)
        start[i] = {uint8_t(i),     uint8_t('A' + i % 26), 0,
                    uint8_t(i % 3), uint32_t(i * 7),       uint32_t(i)};
    const auto fill_screen = [&] {
        fresh_console(w, h);
        ASSERT_EQ(vidkit_vmem_puttext(1, 1, w, h, start.data()), 1);
    };
    for (int bottom : {h, h - 1})
        for (int turns = 0; turns <= h; ++turns) {
            for (int save_x = 1; save_x <= w; ++save_x) {
                for (int n = 0; save_x + n - 1 <= w; ++n) {
                    console_after got[2];
                    std::vector<screen_cell> saved[2];
                    for (int way = 0; way < 2; ++way) {
                        fill_screen();
                        saved[way].assign(size_t(n) + 1, screen_cell{9, 9, 9, 9, 9, 9});
                        console_hold hold;
                        for (int t = 0; t < turns; ++t)
                            vidkit_movetext(1, 2, w, h, 1, 1);
                        linux_vidkit_clear_dirty();
                        if (way == 0) {
                            if (n > 0)
                                vidkit_vmem_gettext(save_x, 1, save_x + n - 1, 1, saved[0].data());
                            vidkit_movetext(1, 2, w, bottom, 1, 1);
                            vidkit_fill_cells(1, bottom, w, bottom, &blank);
                        } else {
                            ASSERT_TRUE(vidkit_scroll_screen_up_held(1, 1, w, bottom, &blank,
                                                                     saved[1].data(), save_x, n));
                        }
                        got[way] = console_now();
                    }
                    const std::string what = "rows 1-" + std::to_string(bottom) + ", " +
                                             std::to_string(turns) + " turns, save of " +
                                             std::to_string(n) + " from " + std::to_string(save_x);
                    expect_same_console(got[0], got[1], what);
                    for (size_t i = 0; i <= size_t(n); ++i)
                        ASSERT_TRUE(same_cells(saved[0][i], saved[1][i]))
                            << what << ": saved " << i;
                    if (HasFatalFailure())
                        return;
                }
            }
        }

    screen_cell out[w + 2];
    const struct {
        int x1, y1, x2, y2, save_x, save_n;
        const char *label;
    } refused[] = {
        {1, 1, w - 1, h, 1, 1, "region short of the right edge"},
        {1, 2, w, h, 1, 1, "region below the top"},
        {1, 1, w, h - 2, 1, 1, "region above the bottom by as many rows as half its own"},
        {1, 1, w, 1, 1, 1, "region of the top row"},
        {2, 1, w, h, 1, 1, "region right of the left edge"},
        {1, 1, w, h, 0, 1, "save from column 0"},
        {1, 1, w, h, 2, w, "save past the last column"},
    };
    for (const auto &r : refused) {
        fill_screen();
        console_hold hold;
        linux_vidkit_clear_dirty();
        EXPECT_FALSE(
            vidkit_scroll_screen_up_held(r.x1, r.y1, r.x2, r.y2, &blank, out, r.save_x, r.save_n))
            << r.label;
        const console_after after = console_now();
        EXPECT_TRUE(std::equal(after.cells.begin(), after.cells.end(), start.begin(), same_cells))
            << r.label;
        EXPECT_EQ(after.dirty, 0) << r.label;
    }
    fill_screen();
    EXPECT_FALSE(vidkit_scroll_screen_up_held(1, 1, w, h, &blank, nullptr, 1, 0))
        << "caller without the hold";
    cover_with_pixels(w, h);
    {
        console_hold hold;
        EXPECT_FALSE(vidkit_scroll_screen_up_held(1, 1, w, h, &blank, nullptr, 1, 0))
            << "pixel layer with something drawn";
    }
    EXPECT_TRUE(std::equal(start.begin(), start.end(), whole_screen().begin(), same_cells));
}

// A move of part of the rows' width, up or down by one or two rows, after 0 to h turns of the
// rows up or down within a hold (the rows then lie turned round in the grid): the same cells and
// dirty rectangle, during the hold and after it, as the same moves outside a hold, where the rows
// never turn.
TEST_F(ConsoleEntries, APartWidthMoveAfterTurnsGivesWhatItGivesWithoutThem) {
    const int w = 9, h = 5;
    std::vector<screen_cell> start(size_t(w) * h);
    for (size_t i = 0; i < start.size(); ++i)
        start[i] = {uint8_t(i), uint8_t('a' + i % 26), 0, 0, uint32_t(i * 3), uint32_t(i)};
    const struct {
        int x1, y1, x2, y2, dx, dy;
        const char *label;
    } moves[] = {
        {2, 2, 7, h, 2, 1, "columns 2-7 of rows 2-5 up a row"},
        {3, 1, 8, h - 1, 3, 2, "columns 3-8 of rows 1-4 down a row"},
        {1, 3, w - 1, h, 1, 1, "columns 1-8 of rows 3-5 up two rows"},
        {2, 1, 5, h - 2, 2, 3, "columns 2-5 of rows 1-3 down two rows"},
        {4, 2, 6, 4, 4, 2, "columns 4-6 of rows 2-4 in place"},
    };
    for (const bool turn_up : {true, false})
        for (int turns = 0; turns <= h; ++turns)
            for (const auto &m : moves) {
                console_after got[2][2]; // [outside a hold, within one][during, after]
                for (int held = 0; held < 2; ++held) {
                    fresh_console(w, h);
                    ASSERT_EQ(vidkit_vmem_puttext(1, 1, w, h, start.data()), 1);
                    {
                        std::unique_ptr<console_hold> hold(held ? new console_hold : nullptr);
                        for (int t = 0; t < turns; ++t) {
                            if (turn_up)
                                vidkit_movetext(1, 2, w, h, 1, 1);
                            else
                                vidkit_movetext(1, 1, w, h - 1, 1, 2);
                        }
                        // (Rows of their own again: a turn leaves a row showing what the next
                        // one shows.)
                        ASSERT_EQ(vidkit_vmem_puttext(1, 1, w, h, start.data()), 1);
                        linux_vidkit_clear_dirty();
                        ASSERT_EQ(vidkit_movetext(m.x1, m.y1, m.x2, m.y2, m.dx, m.dy), 1);
                        got[held][0] = console_now();
                    }
                    got[held][1] = console_now();
                }
                const std::string what = std::string(m.label) + " after " + std::to_string(turns) +
                                         (turn_up ? " turns up" : " turns down");
                expect_same_console(got[0][0], got[1][0], what + ", during the hold");
                expect_same_console(got[0][1], got[1][1], what + ", after the hold");
                if (HasFatalFailure())
                    return;
            }
}

// Row stamps: each writing operation gives the rows it writes stamps never seen before and leaves
// the others theirs; a move of rows straight up or down, partial width or whole, outside a hold or
// turning the rows within one, and the scroll of a holder give each row the stamp of the row whose
// cells it took (the scroll's cleared row a new one); a sideways move gives new ones. Rows off the
// screen have stamp 0.
TEST_F(ConsoleEntries, RowStampsChangeWithTheRowsWrittenAndGoWithRowsMovedStraight) {
    const int w = 12, h = 6;
    const screen_cell blank = {0x07, ' ', 0, 0, 7, 0};
    screen_cell cells[w * 2] = {};
    // Per row: NEW a stamp never seen before, SAME its own, or the row whose old stamp it takes.
    constexpr int NEW = -1, SAME = 0;
    const struct {
        const char *label;
        std::function<void()> op;
        bool held;
        int expect[h];
    } cases[] = {
        {"cells put on rows 2-3",
         [&] { vidkit_vmem_puttext(3, 2, 5, 3, cells); },
         false,
         {SAME, NEW, NEW, SAME, SAME, SAME}},
        {"cells put past the bottom row",
         [&] { vidkit_vmem_puttext(10, 6, 14, 7, cells); },
         false,
         {SAME, SAME, SAME, SAME, SAME, NEW}},
        {"a fill of row 4",
         [&] { vidkit_fill_cells(1, 4, w, 4, &blank); },
         false,
         {SAME, SAME, SAME, NEW, SAME, SAME}},
        {"text written on row 5",
         [&] {
             vidkit_gotoxy(4, 5);
             vidkit_putch('x');
         },
         false,
         {SAME, SAME, SAME, SAME, NEW, SAME}},
        {"the end of row 3 cleared",
         [&] {
             vidkit_gotoxy(4, 3);
             vidkit_clreol();
         },
         false,
         {SAME, SAME, NEW, SAME, SAME, SAME}},
        {"the screen cleared", [&] { vidkit_clrscr(); }, false, {NEW, NEW, NEW, NEW, NEW, NEW}},
        {"rows 3-6 moved up a row",
         [&] { vidkit_movetext(1, 3, w, 6, 1, 2); },
         false,
         {SAME, 3, 4, 5, 6, SAME}},
        {"columns 4-9 of rows 2-5 moved down a row",
         [&] { vidkit_movetext(4, 2, 9, 5, 4, 3); },
         false,
         {SAME, SAME, 2, 3, 4, 5}},
        {"columns 2-5 of rows 1-3 moved up two rows",
         [&] { vidkit_movetext(2, 3, 5, 5, 2, 1); },
         false,
         {3, 4, 5, SAME, SAME, SAME}},
        {"columns 1-6 of rows 2-3 moved sideways",
         [&] { vidkit_movetext(1, 2, 6, 3, 5, 2); },
         false,
         {SAME, NEW, NEW, SAME, SAME, SAME}},
        {"the whole screen moved up a row within a hold",
         [&] { vidkit_movetext(1, 2, w, h, 1, 1); },
         true,
         {2, 3, 4, 5, 6, SAME}},
        {"the whole screen moved down a row within a hold",
         [&] { vidkit_movetext(1, 1, w, h - 1, 1, 2); },
         true,
         {SAME, 1, 2, 3, 4, 5}},
        {"the whole screen moved up a row twice within a hold",
         [&] {
             vidkit_movetext(1, 2, w, h, 1, 1);
             vidkit_movetext(1, 2, w, h, 1, 1);
         },
         true,
         {3, 4, 5, 6, 6, SAME}},
        {"columns 2-5 of rows 2-6 moved up a row after the rows turned up within a hold",
         [&] {
             vidkit_movetext(1, 2, w, h, 1, 1);
             vidkit_movetext(2, 2, 5, h, 2, 1);
         },
         true,
         {3, 4, 5, 6, 6, SAME}},
        {"columns 2-5 of rows 1-5 moved down a row after the rows turned up within a hold",
         [&] {
             vidkit_movetext(1, 2, w, h, 1, 1);
             vidkit_movetext(2, 1, 5, h - 1, 2, 2);
         },
         true,
         {2, 2, 3, 4, 5, 6}},
        {"columns 2-5 of rows 2-6 moved up a row after the rows turned down within a hold",
         [&] {
             vidkit_movetext(1, 1, w, h - 1, 1, 2);
             vidkit_movetext(2, 2, 5, h, 2, 1);
         },
         true,
         {1, 2, 3, 4, 5, 5}},
        {"columns 2-5 of rows 1-5 moved down a row after the rows turned down within a hold",
         [&] {
             vidkit_movetext(1, 1, w, h - 1, 1, 2);
             vidkit_movetext(2, 1, 5, h - 1, 2, 2);
         },
         true,
         {SAME, 1, 1, 2, 3, 4}},
        {"the scroll of a holder",
         [&] { ASSERT_TRUE(vidkit_scroll_screen_up_held(1, 1, w, h, &blank, nullptr, 1, 0)); },
         true,
         {2, 3, 4, 5, 6, NEW}},
        {"the scroll of a holder, twice",
         [&] {
             ASSERT_TRUE(vidkit_scroll_screen_up_held(1, 1, w, h, &blank, nullptr, 1, 0));
             ASSERT_TRUE(vidkit_scroll_screen_up_held(1, 1, w, h, &blank, nullptr, 1, 0));
         },
         true,
         {3, 4, 5, 6, NEW, NEW}},
        {"the scroll of a holder above the last row",
         [&] { ASSERT_TRUE(vidkit_scroll_screen_up_held(1, 1, w, h - 1, &blank, nullptr, 1, 0)); },
         true,
         {2, 3, 4, 5, NEW, SAME}},
    };
    for (const auto &c : cases) {
        fresh_console(w, h);
        // Every row written once, so that each has a stamp of its own.
        for (int y = 1; y <= h; ++y)
            vidkit_fill_cells(1, y, w, y, &blank);
        uint64_t before[h];
        for (int y = 1; y <= h; ++y)
            before[y - 1] = vidkit_row_stamp(y);
        // The stamps are the same while the holder still holds the console (the rows may be
        // turned then) and after it let go (the rows put back in order).
        const auto check = [&](const char *when) {
            for (int y = 1; y <= h; ++y) {
                const uint64_t now = vidkit_row_stamp(y);
                const int want = c.expect[y - 1];
                if (want == NEW)
                    EXPECT_EQ(std::find(before, before + h, now), before + h)
                        << c.label << " (" << when << "): row " << y << " has a stamp seen before";
                else
                    EXPECT_EQ(now, before[(want == SAME ? y : want) - 1])
                        << c.label << " (" << when << "): row " << y;
            }
            EXPECT_EQ(vidkit_row_stamp(0), 0u) << c.label;
            EXPECT_EQ(vidkit_row_stamp(h + 1), 0u) << c.label;
        };
        {
            std::unique_ptr<console_hold> hold(c.held ? new console_hold : nullptr);
            c.op();
            check("during the hold");
        }
        check("after the hold");
    }
}

// Blank fills of every width from one cell to a whole row at every start column of a narrow
// screen, over a screen full of other cells: exactly the rectangle takes the cell.
TEST_F(ConsoleEntries, AFillCoversExactlyItsRectangle) {
    const int w = 23, h = 3;
    const screen_cell fill = {0x4F, 0xDB, 0, 1, 0x80ABCDEFu, 0x80010203u};
    for (int x1 = 1; x1 <= w; ++x1) {
        for (int x2 = x1; x2 <= w; ++x2) {
            fresh_console(w, h);
            std::vector<screen_cell> before(size_t(w) * h);
            for (size_t i = 0; i < before.size(); ++i)
                before[i] = {uint8_t(i), uint8_t('A' + i % 26), 0, 0, uint32_t(i), uint32_t(i + 1)};
            ASSERT_EQ(vidkit_vmem_puttext(1, 1, w, h, before.data()), 1);
            ASSERT_EQ(vidkit_fill_cells(x1, 2, x2, 3, &fill), 1);
            const std::vector<screen_cell> after = whole_screen();
            for (int y = 1; y <= h; ++y) {
                for (int x = 1; x <= w; ++x) {
                    const size_t i = size_t(y - 1) * w + size_t(x - 1);
                    const bool inside = y >= 2 && x >= x1 && x <= x2;
                    ASSERT_TRUE(same_cells(after[i], inside ? fill : before[i]))
                        << "fill " << x1 << ".." << x2 << ", cell " << x << "," << y;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Whole feed against byte-at-a-time feed

// An SGR-heavy stream in the styles of real generators: renditions that begin with a reset
// (img2txt, many ANSI editors), relative ones (ANSI art), the 256-colour and direct-colour forms
// in both notations, with leading zeros and omitted parameters; short runs of text with CP437
// glyphs, line ends with a saved and restored cursor, cursor moves, erasing, editing, scrolling
// both ways, repeats, video-flag modes, invalid sequences and long lines that wrap and scroll.
std::string sgr_heavy_stream(unsigned seed, size_t length) {
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto num = [&](int lo, int hi) { return std::to_string(pick(lo, hi)); };
    static const char *const fixed[] = {
        "\x1b[m",
        "\x1b[;1m",
        "\x1b[0m",
        "\x1b[00;31m",
        "\x1b[0;031;44m",
        "\x1b[1m",
        "\x1b[7m",
        "\x1b[27m",
        "\x1b[8m",
        "\x1b[22;25m",
        "\x1b[s\r\n\x1b[u",
        "\r\n",
        "\x1b[K",
        "\x1b[1K",
        "\x1b[2K",
        "\x1b[J",
        "\x1b[3@",
        "\x1b[2P",
        "\x1b[2X",
        "\x1b[L",
        "\x1b[M",
        "\x1b[S",
        "\x1b[T",
        "\x1b"
        "M",
        "\x1b"
        "D",
        "\x1b[5b",
        "\x1b[?32h",
        "\x1b[?32l",
        "\x1b[?33h",
        "\x1b[?33l",
        // Margins and origin mode, which move the right edges that end a printed run.
        "\x1b[?69h\x1b[5;60s",
        "\x1b[?69l",
        "\x1b[3;20r",
        "\x1b[r",
        "\x1b[?6h",
        "\x1b[?6l",
        "\x1b"
        "7",
        "\x1b"
        "8",
        "\t",
        "\b",
        "\x1b[12\x01",
        "\x1b[4m",
        "\x1b[24m",
        "\x1b[38:5:200m",
        "\x1b[38:2::10:20:30m",
        "\x1b[48;5:17m",
        "\x1b[0;38;5;9m",
        "\x1b[2;1m",
        "\x1b[0;;1m",
        "\x1b[0;1;5;7;35;42m",
        // Omitted and explicit zero parameters that mean different things.
        "\x1b[X",
        "\x1b[0X",
        "\x1b[G",
        "\x1b[0G",
        "\x1b[;10H",
        "\x1b[10;H",
        "\x1b[b",
        "\x1b[0b",
        "\x1b[;3X",
        "\x1b[4;;5H",
        // Control strings, which the bytes after them belong to until they end.
        "\x1b]0;a title\x07",
        "\x1b_apc text\x1b\\",
        "\x1bP1;0;0!zAB\x1b\\",
        "\x1b^pm\x7f",
        "\x1b]4;1;rgb:ff/80/00\x1b\\",
        "\x1bXsos\x1b\\",
    };
    std::string out;
    while (out.size() < length) {
        const int kind = pick(0, 15);
        if (kind <= 3) {
            std::string s = "\x1b[0";
            for (int n = pick(0, 3); n > 0; --n)
                s += ";" + std::to_string(
                               std::vector<int>{1, 5, 7, 4, 8, 22, 24, 25, 27}[size_t(pick(0, 8))]);
            s += ";" + num(30, 37) + ";" + (pick(0, 3) ? num(40, 47) : num(100, 107)) + "m";
            out += s;
        } else if (kind <= 5) {
            out += "\x1b[" + (pick(0, 1) ? num(90, 97) : num(30, 49)) + "m";
        } else if (kind == 6) {
            out += "\x1b[38;5;" + num(0, 255) + ";48;5;" + num(0, 255) + "m";
        } else if (kind == 7) {
            out += "\x1b[" + std::string(pick(0, 1) ? "38" : "48") + ";2;" + num(0, 255) + ";" +
                   num(0, 255) + ";" + num(0, 255) + "m";
        } else if (kind == 8) {
            out += fixed[pick(0, int(sizeof fixed / sizeof *fixed) - 1)];
        } else if (kind == 9) {
            out += "\x1b[" + num(1, 30) + ";" + num(1, 90) + "H";
        } else if (kind == 10) {
            out += "\x1b[" + num(1, 12) + std::string(1, "ABCD"[pick(0, 3)]);
        } else {
            // Text: printable ASCII and CP437 glyphs, now and then a whole line or more.
            const int n = pick(0, 6) ? pick(1, 6) : pick(60, 200);
            for (int i = 0; i < n; ++i)
                out += char(pick(0, 3) ? pick(0x20, 0x7E) : pick(0x80, 0xFF));
        }
    }
    return out;
}

// A stream in the style of picture converters (chafa, img2txt): rows of cells, each one after a
// rendition of direct or 256-colour forms for the foreground, the background or both, now and
// then a reset, reverse video (which swaps the colour each form sets) or its end; one to four
// symbols per rendition, ASCII or the UTF-8 bytes of half and full blocks. Among them the forms
// in shapes other than the plain one, which go the general way: leading zeros, numbers of four
// digits, omitted numbers, three forms in a row, a form followed by another item, a reset first.
std::string picture_stream(unsigned seed, size_t length) {
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto form = [&](bool fg) {
        const std::string head = fg ? "38;" : "48;";
        if (pick(0, 2))
            return head + "2;" + std::to_string(pick(0, 255)) + ";" + std::to_string(pick(0, 255)) +
                   ";" + std::to_string(pick(0, 255));
        return head + "5;" + std::to_string(pick(0, 255));
    };
    static const char *const odd[] = {"38;2;01;2;3",   "48;2;1;2;300",
                                      "38;2;1000;2;3", "48;5;0255",
                                      "38;2;1;;3",     "38;2;1;2",
                                      "48;5;",         "38;2;1;2;3;",
                                      "38;2;1;2;3;1",  "38;5;9;48;5;9;7",
                                      "0;38;2;9;9;9",  "38;2;1;2;3;;48;5;1",
                                      "38;5;65535",    "48;2;9;9;9;38;2;8;8;8;48;5;3",
                                      "38;05;1",       "48;2;1;2;3;4;5;6"};
    static const char *const symbols[] = {
        "\xe2\x96\x80", "\xe2\x96\x84", "\xe2\x96\x88", " ", "|", "#", "/"};
    std::string out;
    int column = 0;
    while (out.size() < length) {
        const int kind = pick(0, 19);
        if (kind <= 5)
            out += "\x1b[" + form(true) + "m";
        else if (kind <= 11)
            out += "\x1b[" + form(false) + "m";
        else if (kind <= 15)
            out += "\x1b[" + form(true) + ";" + form(false) + "m";
        else if (kind == 16)
            out += "\x1b[0m";
        else if (kind == 17)
            out += pick(0, 1) ? "\x1b[7m" : "\x1b[27m";
        else
            out += "\x1b[" + std::string(odd[pick(0, int(sizeof odd / sizeof *odd) - 1)]) + "m";
        for (int n = pick(1, 4); n > 0; --n, ++column)
            out += symbols[pick(0, int(sizeof symbols / sizeof *symbols) - 1)];
        if (column >= 80 || pick(0, 40) == 0) {
            out += pick(0, 1) ? "\x1b[0m\r\n" : "\n";
            column = 0;
        }
    }
    return out;
}

struct hook_call {
    int kind; // 0 cell, 1 region
    int a, b, c, d, e;
    bool operator==(const hook_call &o) const {
        return kind == o.kind && a == o.a && b == o.b && c == o.c && d == o.d && e == o.e;
    }
};

struct engine_record {
    std::vector<screen_cell> cells, ring;
    int cursor_x, cursor_y, dirty, x1, y1, x2, y2;
    int sb_pos, sb_filled;
    uint8_t attr, negative, underline;
    uint32_t fg, bg, lcf, video_flags;
    std::string fg_text, bg_text, replies;
    std::vector<hook_call> hooks;
};

void expect_same(const engine_record &a, const engine_record &b, const std::string &what) {
    ASSERT_EQ(a.cells.size(), b.cells.size());
    for (size_t i = 0; i < a.cells.size(); ++i)
        ASSERT_TRUE(same_cells(a.cells[i], b.cells[i]))
            << what << ": cell " << i % 80 + 1 << "," << i / 80 + 1;
    for (size_t i = 0; i < a.ring.size(); ++i)
        ASSERT_TRUE(same_cells(a.ring[i], b.ring[i])) << what << ": scrollback cell " << i;
    EXPECT_EQ(a.cursor_x, b.cursor_x) << what;
    EXPECT_EQ(a.cursor_y, b.cursor_y) << what;
    EXPECT_EQ(a.dirty, b.dirty) << what;
    EXPECT_EQ(a.x1, b.x1) << what;
    EXPECT_EQ(a.y1, b.y1) << what;
    EXPECT_EQ(a.x2, b.x2) << what;
    EXPECT_EQ(a.y2, b.y2) << what;
    EXPECT_EQ(a.sb_pos, b.sb_pos) << what;
    EXPECT_EQ(a.sb_filled, b.sb_filled) << what;
    EXPECT_EQ(a.attr, b.attr) << what;
    EXPECT_EQ(a.negative, b.negative) << what;
    EXPECT_EQ(a.underline, b.underline) << what;
    EXPECT_EQ(a.fg, b.fg) << what;
    EXPECT_EQ(a.bg, b.bg) << what;
    EXPECT_EQ(a.lcf, b.lcf) << what;
    EXPECT_EQ(a.video_flags, b.video_flags) << what;
    EXPECT_EQ(a.fg_text, b.fg_text) << what;
    EXPECT_EQ(a.bg_text, b.bg_text) << what;
    EXPECT_EQ(a.replies, b.replies) << what;
    ASSERT_EQ(a.hooks.size(), b.hooks.size()) << what;
    for (size_t i = 0; i < a.hooks.size(); ++i)
        ASSERT_TRUE(a.hooks[i] == b.hooks[i]) << what << ": hook call " << i;
}

std::vector<hook_call> *hook_log = nullptr;

enum class hooks { none, region, cell_and_region };

// Feeds the stream on a fresh 80x25 console to an 80x25 engine (so that line feeds at the bottom
// scroll the whole screen) in pieces of the given size: the host bridge's 4096 bytes, its
// smallest batch of 512, or one byte per call with the remembered renditions forgotten before
// each byte. With the cell hook come an OSC handler (its texts join the hook calls as kind 2:
// length and hash). pixels: one pixel is drawn in the console's pixel layer before every write
// that finds the layer empty (a clear of the screen empties it), so that fed byte at a time every
// scroll moves the rows the general way. rows: the engine's height; the console rows below it
// (a host's status row) are filled with cells of their own first, which must stay.
engine_record feed(const std::string &bytes, size_t piece, hooks with, uint32_t lcf,
                   bool pixels = false, int rows = 25) {
    fresh_console(80, 25);
    vidkit_setvideoflags(0);
    const auto draw_dot = [] {
        uint32_t dot = 0xFF00FF00u;
        const apc_pixmap one = {&dot, nullptr, 1, 1};
        EXPECT_EQ(linux_vidkit_setpixels(0, 0, 0, 0, 0, 0, 0, 0, &one, nullptr), 1);
    };
    if (pixels)
        draw_dot();
    engine_record r{};
    hook_log = &r.hooks;
    {
        engine_fixture e(80, rows, 100, 132);
        e->last_column_flags = lcf;
        if (rows < 25) {
            // After the engine's start, which clears the whole console.
            std::vector<screen_cell> below(size_t(80) * size_t(25 - rows));
            for (size_t i = 0; i < below.size(); ++i)
                below[i] = {uint8_t(0x1F + i % 7), uint8_t('a' + i % 26), 0, 0, uint32_t(i), 0};
            EXPECT_EQ(vidkit_vmem_puttext(1, rows + 1, 80, 25, below.data()), 1);
        }
        if (with != hooks::none) {
            e->cell_hooks_enabled = 1;
            e->region_cb = [](halcy_state *, int op, int x1, int y1, int x2, int y2) {
                hook_log->push_back({1, op, x1, y1, x2, y2});
            };
        }
        if (with == hooks::cell_and_region) {
            e->cell_cb = [](halcy_state *, int x, int y, const uint8_t *bytes, size_t count) {
                for (size_t i = 0; i < count; ++i)
                    hook_log->push_back({0, x + int(i), y, bytes[i], 0, 0});
            };
            e->osc_cb = [](halcy_state *, const char *text, size_t length) {
                const size_t h = std::hash<std::string_view>{}(std::string_view(text, length));
                hook_log->push_back({2, int(length), int(h & 0x7FFFFFFF), 0, 0, 0});
            };
        }
        char reply[256];
        const bool byte_at_a_time = piece == 1;
        for (size_t o = 0; o < bytes.size(); o += piece) {
            if (byte_at_a_time)
                memset(e->sgr_memo, 0, sizeof e->sgr_memo);
            if (pixels && !linux_state.layer_has_data)
                draw_dot();
            e.write(bytes.substr(o, piece), reply, sizeof reply);
            r.replies += reply;
        }
        r.cells = whole_screen();
        for (int row = 0; row < 100; ++row)
            for (int x = 0; x < 132; ++x)
                r.ring.push_back(e.ring_cell(row, x));
        r.cursor_x = vidkit_wherex();
        r.cursor_y = vidkit_wherey();
        r.dirty = linux_vidkit_get_dirty_region(&r.x1, &r.y1, &r.x2, &r.y2);
        r.sb_pos = e->scrollback_pos;
        r.sb_filled = e->scrollback_filled;
        r.attr = e->term_attr;
        r.negative = e->negative;
        r.underline = e->underline;
        r.fg = e->term_fg;
        r.bg = e->term_bg;
        r.lcf = e->last_column_flags;
        r.video_flags = uint32_t(vidkit_getvideoflags());
        r.fg_text = e->fg_ext_text ? e->fg_ext_text : "(none)";
        r.bg_text = e->bg_ext_text ? e->bg_ext_text : "(none)";
    }
    hook_log = nullptr;
    return r;
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class QuickRoutes : public ::testing::Test {
  protected:
    void TearDown() override {
        vidkit_setvideoflags(0);
        linux_vidkit_cleanup();
    }

    void compare(const std::string &bytes, const std::string &name) {
        const struct {
            hooks with;
            uint32_t lcf;
            const char *label;
        } configs[] = {
            {hooks::none, 0, "no hooks"},
            {hooks::region, 0, "region hook"},
            {hooks::cell_and_region, 0, "cell and region hooks"},
            {hooks::none, LCF_DELAYED_WRAP, "delayed wrap"},
        };
        for (const auto &c : configs) {
            const engine_record whole = feed(bytes, 4096, c.with, c.lcf);
            for (size_t piece : {size_t(1), size_t(512)}) {
                expect_same(whole, feed(bytes, piece, c.with, c.lcf),
                            name + ", " + c.label + ", pieces of " + std::to_string(piece));
                if (HasFatalFailure())
                    return;
            }
        }
    }
};

TEST_F(QuickRoutes, GeneratedSgrHeavyStreamsGiveWhatTheGeneralRoutesGive) {
    for (unsigned seed = 1; seed <= 6; ++seed) {
        const std::string bytes = sgr_heavy_stream(seed, 12000);
        compare(bytes, "stream " + std::to_string(seed));
        if (HasFatalFailure())
            return;
    }
}

TEST_F(QuickRoutes, PictureConverterStreamsGiveWhatTheGeneralRoutesGive) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
        const std::string bytes = picture_stream(seed, 12000);
        compare(bytes, "picture stream " + std::to_string(seed));
        if (HasFatalFailure())
            return;
    }
    // The streams drew in direct colours, foreground and background.
    const engine_record r = feed(picture_stream(1, 12000), 4096, hooks::none, 0);
    int direct_fg = 0, direct_bg = 0;
    for (const screen_cell &c : r.cells) {
        direct_fg += (c.fg & 0x80000000u) != 0;
        direct_bg += (c.bg & 0x80000000u) != 0;
    }
    EXPECT_GT(direct_fg, 0);
    EXPECT_GT(direct_bg, 0);
}

// A stream that scrolls a great deal: lines of 0 to 200 characters (some wrap) in changing
// colours, so that every new blank row has the colours of its moment, ended by CR LF, LF, IND or
// NEL; now and then a scroll by SU/SD or RI at the top, an erase of the screen (which saves rows)
// and, for a while, top/bottom or left/right margins (with the mode that allows them), under
// which the region scrolls alone.
std::string scrolling_stream(unsigned seed, size_t length, int rows = 25) {
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    static const char *const ends[] = {"\r\n", "\n",
                                       "\x1b"
                                       "D",
                                       "\x1b"
                                       "E"};
    const std::string bottom = "\x1b[" + std::to_string(rows) + ";1H";
    std::string out = bottom;
    while (out.size() < length) {
        const int kind = pick(0, 59);
        if (kind == 0)
            out += "\x1b[" + std::to_string(pick(1, 3)) + (pick(0, 1) ? "S" : "T");
        else if (kind == 1)
            out += "\x1b[1;1H\x1bM" + bottom;
        else if (kind == 2)
            out += "\x1b[2J" + bottom;
        else if (kind == 3) {
            const int top = pick(1, 12);
            out += "\x1b[" + std::to_string(top) + ";" + std::to_string(pick(top + 1, rows)) +
                   "r\x1b[99;1H";
        } else if (kind == 4)
            out += "\x1b[?69h\x1b[" + std::to_string(pick(1, 30)) + ";" +
                   std::to_string(pick(40, 80)) + "s\x1b[99;1H";
        else if (kind <= 9)
            out += "\x1b[r\x1b[?69h\x1b[1;80s\x1b[?69l" + bottom;
        else {
            if (pick(0, 2) == 0)
                out += "\x1b[" + std::to_string(pick(0, 1)) + ";" +
                       std::to_string(30 + pick(0, 7)) + ";" + std::to_string(40 + pick(0, 7)) +
                       "m";
            else if (pick(0, 4) == 0)
                out += "\x1b[48;2;" + std::to_string(pick(0, 255)) + ";9;" +
                       std::to_string(pick(0, 255)) + "m";
            const int n = pick(0, 4) ? pick(0, 80) : pick(81, 200);
            for (int i = 0; i < n; ++i)
                out += char('!' + pick(0, 93));
            out += ends[pick(0, 3)];
        }
    }
    return out;
}

// A whole-screen scroll is one console call that turns the rows, blanks the new bottom row and
// copies the leaving row into the ring, unless the pixel layer holds something; then it goes the
// general way (move, fill), as it does under margins. Both must leave the same screen, dirty
// rectangle and scrollback, whole and byte at a time, in a ring that wraps round, and tell a
// region hook the same scrolls and clears.
// Also for a terminal of 24 and of 18 rows above the console's last rows, where the one-call
// scroll moves those rows back under the scrolled ones.
TEST_F(QuickRoutes, WholeScreenScrollsGiveWhatTheGeneralScrollGives) {
    for (int rows : {25, 24, 18}) {
        for (unsigned seed = 1; seed <= 5; ++seed) {
            const std::string bytes = scrolling_stream(seed, 30000, rows);
            for (uint32_t lcf : {0u, uint32_t(LCF_DELAYED_WRAP)}) {
                const std::string name = std::to_string(rows) + " rows, scrolling stream " +
                                         std::to_string(seed) + (lcf ? ", delayed wrap" : "");
                engine_record general = feed(bytes, 1, hooks::region, lcf, true, rows);
                // The stream scrolled the whole terminal and the ring went round.
                int whole_screen_scrolls = 0;
                for (const hook_call &h : general.hooks)
                    whole_screen_scrolls += h.kind == 1 && h.a == REGION_SCROLL_UP && h.b == 1 &&
                                            h.c == 1 && h.d == 80 && h.e == rows;
                EXPECT_GT(whole_screen_scrolls, 200) << name;
                EXPECT_EQ(general.sb_filled, 100) << name;
                for (size_t piece : {size_t(4096), size_t(1)}) {
                    expect_same(general, feed(bytes, piece, hooks::region, lcf, false, rows),
                                name + ", region hook, pieces of " + std::to_string(piece));
                    if (HasFatalFailure())
                        return;
                }
                general.hooks.clear();
                for (size_t piece : {size_t(4096), size_t(1)}) {
                    expect_same(general, feed(bytes, piece, hooks::none, lcf, false, rows),
                                name + ", pieces of " + std::to_string(piece));
                    if (HasFatalFailure())
                        return;
                }
            }
        }
    }
}

// Text with hyperlinks around its lines and other OSC strings among it (titles ended by BEL, a
// colour query that replies, a string dropped by a control byte, one with an escape inside, an
// empty one, hyperlinks whose text does not fit a string's first buffer or that are cut by a
// control byte, strings that begin like a hyperlink but are none): printed runs, the strings and
// the hooks' calls come out the same whole, in the bridge's smallest batches and byte at a time
// (where no string is ever at hand whole).
std::string linked_stream(const std::string &text, unsigned seed) {
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Texts of 1024 and 1023 bytes: the first outgrows a string's first buffer.
    static const std::string long_uri = "https://bbs.example/" + std::string(1001, 'u');
    static const std::string others[] = {"\x1b]0;a title\x07",
                                         "\x1b]2;cut\x01off\x1b\\",
                                         "\x1b]2;x\x1b[1my\x1b\\",
                                         "\x1b]\x1b\\",
                                         "\x1b]8;id=1;ssh://h/\x1b\\",
                                         "\x1b]8;;" + long_uri + "\x1b\\",
                                         "\x1b]8;;" + long_uri.substr(0, 1020) + "\x07",
                                         "\x1b]8;;https://cut\x02/\x1b\\",
                                         "\x1b]8\x1b\\",
                                         "\x1b]80;;https://not.a/link\x07",
                                         "\x1b]8;;\x1b[31m\x1b\\"};
    std::string out;
    int line = 0;
    auto open = [&] {
        out += "\x1b]8;;https://bbs.example/" + std::to_string(line++ % 3) + "\x1b\\";
    };
    open();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            out += pick(0, 1) ? "\x1b]8;;\x1b\\" : "\x1b]8;;\x07";
            out += text[i];
            open();
        } else {
            out += text[i];
            if (pick(0, 60) == 0)
                out += others[pick(0, int(std::size(others)) - 1)];
            // Rarely enough that a batch's replies fit the reply buffer.
            if (pick(0, 3000) == 0)
                out += "\x1b]10;?\x1b\\";
        }
    }
    return out;
}

TEST_F(QuickRoutes, LinkedStreamsGiveWhatTheGeneralRoutesGive) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
        const std::string bytes = linked_stream(sgr_heavy_stream(seed, 12000), seed);
        compare(bytes, "linked stream " + std::to_string(seed));
        if (HasFatalFailure())
            return;
        // The handler heard the strings, the cell hook the text, and the palette query replied.
        const engine_record r = feed(bytes, 4096, hooks::cell_and_region, 0);
        int strings = 0, cells = 0;
        for (const hook_call &h : r.hooks) {
            strings += h.kind == 2;
            cells += h.kind == 0;
        }
        EXPECT_GT(strings, 100) << seed;
        EXPECT_GT(cells, 5000) << seed;
        EXPECT_NE(r.replies.find("\x1b]10;rgb:"), std::string::npos) << seed;
    }
}

TEST_F(QuickRoutes, AnsiloveArtGivesWhatTheGeneralRoutesGive) {
    glob_t g;
    std::string all;
    if (glob("/usr/share/doc/ansilove/examples/*/*.ans", 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) {
            const std::string art = read_file(g.gl_pathv[i]);
            all += art.substr(0, art.find('\x1a'));
        }
        globfree(&g);
    }
    if (all.empty())
        GTEST_SKIP() << "the ansilove example files are missing (Debian package ansilove)";
    compare(all, "ansilove art");
    if (HasFatalFailure())
        return;
    compare(linked_stream(all, 7), "ansilove art with links");
}

// count copies of each, joined by ';'.
std::string repeated(int count, const char *each) {
    std::string s;
    for (int i = 0; i < count; ++i)
        s += (i ? ";" : "") + std::string(each);
    return s;
}

// The quick CSI reader keeps up to sixteen parameters in place and leaves longer sequences to the
// general route; around that count both routes must give the same cells and rendition.
TEST_F(QuickRoutes, SequencesAroundTheInlineParameterCountGiveWhatTheGeneralRoutesGive) {
    const struct {
        std::string seq;
        const char *name;
    } cases[] = {
        {"\x1b[" + repeated(15, "1") + ";31m", "16 parameters, the last sets red"},
        {"\x1b[" + repeated(16, "1") + ";32m", "17 parameters, the last sets green"},
        {"\x1b[" + repeated(17, "1") + ";33m", "18 parameters"},
        {"\x1b[" + repeated(15, "1") + "m", "15 parameters"},
        {"\x1b[" + repeated(16, "1") + "m", "16 parameters"},
        {"\x1b[" + repeated(17, "1") + "m", "17 parameters"},
        {"\x1b[0;" + repeated(4, "38;2;1;2;3") + "m", "21 parameters of direct colours"},
        {"\x1b[0;7;" + repeated(3, "38;2;0;0;0;48;2;0;0;0") + "m",
         "32 parameters of direct colours"},
        {"\x1b[" + repeated(15, "") + ";5H", "16 parameters, all but the last omitted"},
        {"\x1b[" + repeated(16, "") + ";5H", "17 parameters, all but the last omitted"},
    };
    for (const auto &c : cases) {
        compare("ab" + c.seq + "cd" + c.seq + "\r\nef" + c.seq, c.name);
        if (HasFatalFailure())
            return;
    }
    // The sequence of 17 parameters ends with green on the console's pen.
    const engine_record r = feed("\x1b[" + repeated(16, "1") + ";32mX", 4096, hooks::none, 0);
    EXPECT_EQ(r.cells[0].ch, 'X');
    EXPECT_EQ(r.cells[0].attr & 0x0F, 0x0A) << "bright green foreground";
}

// Renditions read straight from their bytes: the extended colour forms as converters write them,
// next to every way a form may differ from its plain shape (leading zeros, numbers of four digits,
// omitted or missing items, an unknown mode, colour numbers that are themselves 38 or 48), mixed
// with reverse video and concealment, and numbers around the sixteen items and three digits the
// route takes. Each one is used three times, so that one remembered after the first use is also
// recalled.
TEST_F(QuickRoutes, RenditionsReadFromTheirBytesGiveWhatTheGeneralRoutesGive) {
    const struct {
        std::string params;
        const char *name;
    } cases[] = {
        {"38;5;16;48;5;244", "256 colours, both"},
        {"38;2;0;0;0;48;2;140;140;140", "direct colours, both"},
        {"0;38;5;9", "reset then a palette colour"},
        {"0;1;48;2;255;255;85", "reset, bold, a direct background"},
        {"38;5;38;48;5;48", "colour numbers 38 and 48"},
        {"38;2;38;48;5;1;48;5;2", "a direct colour whose red is 38"},
        {"38;05;9", "leading zero in the mode"},
        {"38;5;09", "leading zero in the colour"},
        {"038;5;9", "leading zero in 38"},
        {"48;2;1;02;3", "leading zero in a channel"},
        {"38;5;1000", "a colour of four digits"},
        {"38;2;300;256;999", "channels above 255"},
        {"38;5", "palette form cut short"},
        {"38;2;1;2", "direct form cut short"},
        {"48;7;1;2", "unknown mode"},
        {"38;5;;1", "omitted colour"},
        {"38;;5;1", "omitted mode"},
        {"7;38;5;100;48;5;200", "reverse video first"},
        {"38;5;100;7;48;5;200;27", "reverse video between and after"},
        {"48;5;17;8", "concealed after a palette background"},
        {"0;8;36;41", "concealed after a reset"},
        {"1;;31", "an omitted item in the middle"},
        {"31;", "an omitted last item"},
        {";", "two omitted items"},
        {"", "no items"},
        {"9999", "a number of four digits"},
        {"0;1;5;7;35;42", "reset with four renditions"},
        {"22;25;24;27;39;49", "the renditions that undo"},
        {"93;104", "bright colours"},
        {repeated(15, "1") + ";38;5;3", "sixteen items, the last three a palette colour"},
        {repeated(16, "1") + ";32", "seventeen items"},
        {repeated(14, "0") + ";38;2;1;2;3", "a direct colour past the sixteenth item"},
        {"48;2;0;0;0", "a direct black background"},
        {"38;5;0", "palette colour 0"},
        {"38;2;255;255;255;48;5;255", "the largest numbers of both forms"},
        {"48;5;7;38;2;9;99;199", "a palette background, then a direct foreground"},
        {"38;2;1;2;3;48;2;4;5;6;38;5;7", "three forms"},
        {"38;2;1;2;3;", "a form and an omitted item"},
        {"38;2;1;2;3;1", "a form and bold"},
        {"38;2;1;2;3;;48;5;1", "an omitted item between two forms"},
        {"38;2;1;2;3;48", "a form and a 48 alone"},
        {"48;2;1;2;3;4;5;6", "a direct form with three numbers more"},
        {"38;2;1000;2;3", "a channel of four digits"},
        {"38;2;1;2;3" + std::string(";48;2;4;5;6"), "direct foreground and background"},
        {"1;33", "bold and a colour"},
        {"107;107", "two numbers of three digits"},
        {"01;033", "two numbers with leading zeros"},
        {"5;1000", "a number of four digits second"},
        {"1;2;3", "three short numbers"},
        {"1;38", "a 38 alone second"},
        {"48;1", "a 48 alone first"},
        {"8;31", "concealed, then a colour"},
        {"2;22", "faint and normal"},
    };
    for (const char *modes : {"", "\x1b[?32h\x1b[?33h"}) {
        for (const auto &c : cases) {
            const std::string seq = "\x1b[" + c.params + "m";
            compare(std::string(modes) + "ab" + seq + "cd" + seq + "\r\nef" + seq + "gh",
                    std::string(c.name) + (*modes ? ", video flag modes set" : ""));
            if (HasFatalFailure())
                return;
        }
    }
    // Worked by hand: the palette offset of the console's extended palette is 16; direct colours
    // carry their channels below the top bit; the texts are the forms as received.
    const engine_record r =
        feed("\x1b[38;5;16;48;5;244mX\x1b[0;48;2;1;2;3mY", 4096, hooks::none, 0);
    EXPECT_EQ(r.cells[0].ch, 'X');
    EXPECT_EQ(r.cells[0].fg, 32u);
    EXPECT_EQ(r.cells[0].bg, 260u);
    EXPECT_EQ(r.cells[1].ch, 'Y');
    EXPECT_EQ(r.cells[1].fg, 7u);
    EXPECT_EQ(r.cells[1].bg, 0x80010203u);
    EXPECT_EQ(r.fg_text, "(none)");
    EXPECT_EQ(r.bg_text, "48;2;1;2;3");
}

// Long sequences collected across writes: the collector keeps its length and where the grammar
// stands between calls. Sequences of hundreds of parameters up to the longest an escape sequence
// may be, one byte longer (shown as text), with NUL bytes and intermediates inside, cut short by
// a bad byte or by ESC; fed whole, in pieces of 512 and 7 bytes and one byte at a time.
TEST_F(QuickRoutes, LongSequencesInPiecesGiveWhatTheWholeGives) {
    std::mt19937 rng(7);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // An SGR of about the given length in bytes (parameters only).
    auto long_sgr = [&](size_t length) {
        static const char *const items[] = {"0", "1",  "5",  "7",  "22",    "27",
                                            "",  "31", "42", "95", "38;5;", "48:5:"};
        std::string s = "0";
        while (s.size() < length) {
            std::string item = items[pick(0, int(sizeof items / sizeof *items) - 1)];
            if (!item.empty() && (item.back() == ';' || item.back() == ':'))
                item += std::to_string(pick(0, 255));
            s += ";" + item;
        }
        return s.substr(0, length);
    };
    std::string bytes;
    for (int i = 0; i < 60; ++i) {
        const int kind = pick(0, 9);
        if (kind <= 3) {
            bytes += "\x1b[" + long_sgr(size_t(pick(40, 1021)));
            if (!isdigit(uint8_t(bytes.back())) && bytes.back() != ';')
                bytes += '1';
            bytes += "m";
        } else if (kind == 4) {
            // The longest sequence (1021 parameter bytes and a final), and one byte longer,
            // which is no sequence and shows as text.
            bytes += "\x1b[" + std::string(1021 - 2, ';') + "1" + (pick(0, 1) ? "0m" : "00");
        } else if (kind == 5) {
            std::string s = "\x1b[" + long_sgr(size_t(pick(30, 300)));
            s.insert(size_t(pick(2, int(s.size()) - 1)), std::string(size_t(pick(1, 3)), '\0'));
            bytes += s + "m";
        } else if (kind == 6) {
            bytes +=
                "\x1b[?" + std::string(size_t(pick(0, 900)), ';') + "25" + (pick(0, 1) ? "l" : "h");
        } else if (kind == 7) {
            bytes +=
                "\x1b[" + long_sgr(size_t(pick(20, 500))) + (pick(0, 1) ? "\x01" : "\x1b[") + "x";
        } else if (kind == 8) {
            bytes += "\x1b[" + std::string(size_t(pick(10, 800)), '1') + " q\x1b[1 \x1b(B";
        } else {
            for (int n = pick(1, 120); n > 0; --n)
                bytes += char(pick(0x20, 0x7E));
        }
        if (pick(0, 3) == 0)
            bytes += "\r\n";
    }
    const engine_record whole = feed(bytes, bytes.size(), hooks::none, 0);
    for (size_t piece : {size_t(4096), size_t(512), size_t(7), size_t(1)}) {
        expect_same(whole, feed(bytes, piece, hooks::none, 0),
                    "long sequences, pieces of " + std::to_string(piece));
        if (HasFatalFailure())
            return;
    }
    // Something was drawn, with colours the long sequences set.
    int coloured = 0;
    for (const screen_cell &c : whole.cells)
        coloured += c.ch != ' ' && c.fg != 7;
    EXPECT_GT(coloured, 0);
}

// ---------------------------------------------------------------------------------------------
// Remembered renditions

// The rendition after the sequence, fed once to an engine that has never seen it.
struct rendition {
    uint8_t attr, negative, underline;
    uint32_t fg, bg;
    bool operator==(const rendition &o) const {
        return attr == o.attr && negative == o.negative && underline == o.underline && fg == o.fg &&
               bg == o.bg;
    }
};

rendition rendition_of(const engine_fixture &e) {
    return {e->term_attr, e->negative, e->underline, e->term_fg, e->term_bg};
}

TEST_F(QuickRoutes, ARememberedRenditionIsReusedOnlyWhereTheSequenceWouldSetIt) {
    // Each row: what comes before (a rendition, a mode), the sequence, and what changes between
    // its first and its second use. The second use must set what a fresh engine sets.
    const struct {
        const char *before;
        const char *sequence;
        const char *between;
        uint32_t fg_second, bg_second; // worked out by hand for the second use
    } cases[] = {
        // Bold after the colour brightens the foreground (4 red to 12), but not once ?32 is set.
        {"", "\x1b[0;31;1m", "\x1b[?32h", 4, 0},
        // Blink after the colour brightens the background (4 to 12) only while ?33 is set.
        {"", "\x1b[0;41;5m", "\x1b[?33h", 7, 12},
        {"\x1b[?33h", "\x1b[0;41;5m", "\x1b[?33l", 7, 4},
        // What came before does not matter after the reset: reverse video, colours, texts.
        {"\x1b[7;38;2;1;2;3;44m", "\x1b[0;32m", "\x1b[7;45m", 2, 0},
        {"", "\x1b[;7;31;42m", "\x1b[38;5;100m", 2, 4},
        {"", "\x1b[0m", "\x1b[1;4;5;7;31;46m", 7, 0},
        // The sequence's own reverse and conceal.
        {"", "\x1b[0;7;33;44m", "\x1b[0m", 1, 6},
        {"", "\x1b[0;36;41;8m", "\x1b[0m", 4, 4},
    };
    for (const auto &c : cases) {
        fresh_console(80, 25);
        vidkit_setvideoflags(0);
        rendition expected{};
        {
            // A fresh engine, in the state of the second use, sets the reference rendition.
            engine_fixture fresh(80, 25, 0, 0);
            fresh.write(std::string(c.before) + c.between + c.sequence);
            expected = rendition_of(fresh);
        }
        EXPECT_EQ(expected.fg, c.fg_second) << c.sequence << " after " << c.between;
        EXPECT_EQ(expected.bg, c.bg_second) << c.sequence << " after " << c.between;
        vidkit_setvideoflags(0);
        engine_fixture e(80, 25, 0, 0);
        e.write(std::string(c.before) + c.sequence); // remembered here
        e.write(c.between);
        e.write(c.sequence); // the second use
        EXPECT_TRUE(rendition_of(e) == expected) << c.sequence << " after " << c.between;
        EXPECT_EQ(e->fg_ext_text, nullptr);
        EXPECT_EQ(e->bg_ext_text, nullptr);
        // The console draws with it.
        e.write("x");
        const screen_cell &x = cell(vidkit_wherex() - 1, vidkit_wherey());
        EXPECT_EQ(x.fg, expected.fg) << c.sequence;
        EXPECT_EQ(x.bg, expected.bg) << c.sequence;
        EXPECT_EQ(x.attr, expected.attr) << c.sequence;
    }
}

} // namespace
