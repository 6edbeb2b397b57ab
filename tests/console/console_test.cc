// The console: cells, cursor, attribute, rectangles, fonts, input ring, pixel layer, video mode
// and the host accessors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "console_fixture.h"

namespace {

using namespace console_test;

// Each test begins from fresh_console's 80x25 grid with nothing marked dirty, and ends with the
// console torn down. Palette, fonts, input ring, pixel layer and video flags therefore never carry
// from one test into the next.
class Console : public ::testing::Test {
  protected:
    void SetUp() override { fresh_console(); }
    void TearDown() override { linux_vidkit_cleanup(); }

    // The reported corners are 0-based while gotoxy is 1-based, so cell (80,25) comes back as
    // 79,24. The ASSERT returns only from this helper, so after a failure the caller goes on with
    // the corners unset.
    static void dirty_region(int *x1, int *y1, int *x2, int *y2) {
        ASSERT_EQ(linux_vidkit_get_dirty_region(x1, y1, x2, y2), 1);
    }
};

// Writing into the very last cell wraps the cursor to column 1 but keeps it on row 25 without
// scrolling. The dirty rectangle is just that one cell, given 0-based as (79,24).
TEST_F(Console, PutchAtLastCellStaysOnLastRowWithoutScrolling) {
    vidkit_gotoxy(1, 1);
    vidkit_putch('T');
    // Clearing here keeps the 'T' at (1,1) out of the rectangle checked below, so the rectangle
    // reflects only the 'Z'.
    linux_vidkit_clear_dirty();
    vidkit_gotoxy(80, 25);
    EXPECT_EQ(vidkit_putch('Z'), 'Z');
    EXPECT_EQ(cell(80, 25).ch, 'Z');
    EXPECT_EQ(vidkit_wherex(), 1);
    EXPECT_EQ(vidkit_wherey(), 25);
    EXPECT_EQ(cell(1, 1).ch, 'T') << "nothing scrolled";
    int x1, y1, x2, y2;
    dirty_region(&x1, &y1, &x2, &y2);
    EXPECT_EQ(x1, 79);
    EXPECT_EQ(y1, 24);
    EXPECT_EQ(x2, 79);
    EXPECT_EQ(y2, 24);
}

// BEL (7) is handed back as written, but it fills no cell, moves no cursor and marks nothing
// dirty.
TEST_F(Console, PutchOfBelChangesNothing) {
    vidkit_gotoxy(5, 5);
    EXPECT_EQ(vidkit_putch(7), 7);
    EXPECT_EQ(cell(5, 5).ch, ' ');
    EXPECT_EQ(vidkit_wherex(), 5);
    EXPECT_EQ(linux_vidkit_is_dirty(), 0);
}

// A written cell captures the state in force at that moment: the attribute byte, the separate
// fg/bg values from setcolour, the underline flag and font 0. Here fg has bit 31 set and bg is
// plain 9.
TEST_F(Console, PutchTakesTheCurrentAttributeColoursAndUnderline) {
    vidkit_textattr(0x1E);
    vidkit_setcolour(0x80123456u, 9);
    vidkit_setunderline(1);
    vidkit_putch(0xDB);
    const screen_cell &c = cell(1, 1);
    EXPECT_EQ(c.ch, 0xDB);
    EXPECT_EQ(c.attr, 0x1E);
    EXPECT_EQ(c.fg, 0x80123456u);
    EXPECT_EQ(c.bg, 9u);
    EXPECT_EQ(c.flags, CELL_FLAG_UNDERLINE);
    EXPECT_EQ(c.cell_font, 0);
}

// x and y are range-checked apart, so a bad x does not stop a good y from applying. For example,
// from (10,10) the call (0,5) keeps x at 10 but moves y to 5, and (80,26) moves only x.
TEST_F(Console, GotoxyChecksEachCoordinateOnItsOwn) {
    struct {
        int x, y, want_x, want_y;
    } cases[] = {
        {0, 5, 10, 5},   // only the row moves
        {81, 0, 10, 10}, // nothing on an 80-column screen
        {80, 26, 80, 10},
        {1, 25, 1, 25},
    };
    for (const auto &c : cases) {
        // Resetting to (10,10) means every case is measured from the same known position.
        vidkit_gotoxy(10, 10);
        vidkit_gotoxy(c.x, c.y);
        EXPECT_EQ(vidkit_wherex(), c.want_x) << c.x << "," << c.y;
        EXPECT_EQ(vidkit_wherey(), c.want_y) << c.x << "," << c.y;
    }
}

// Each step is checked through clrscr, which fills cells with the current attribute and colours.
// The rows depend on their order, since each starts from the attribute left by the one before.
// Worked through: lowvideo clears bit 3 of 0x9E, giving 0x96 and fg 6. textcolor(0x23) replaces
// only the low nibble (0x93). textbackground(5) replaces the high nibble (0x53). normvideo
// restores 0x07 on 0.
TEST_F(Console, AttributeOperations) {
    struct step {
        void (*op)();
        uint8_t attr;
        uint32_t fg, bg;
    };
    vidkit_textattr(0x9E);
    text_info ti;
    vidkit_gettextinfo(&ti);
    EXPECT_EQ(ti.text_attr, 0x9E);
    const step steps[] = {
        {[] { vidkit_lowvideo(); }, 0x96, 6, 9},
        {[] { vidkit_highvideo(); }, 0x9E, 14, 9},
        {[] { vidkit_textcolor(0x23); }, 0x93, 3, 9},
        {[] { vidkit_textbackground(0x5); }, 0x53, 3, 5},
        {[] { vidkit_normvideo(); }, 0x07, 7, 0},
    };
    for (const step &s : steps) {
        s.op();
        vidkit_clrscr();
        EXPECT_EQ(cell(1, 1).attr, s.attr);
        EXPECT_EQ(cell(1, 1).fg, s.fg);
        EXPECT_EQ(cell(1, 1).bg, s.bg);
    }
    // attr2palette splits 0x9E into its low nibble 14 as foreground and its whole high nibble 9 as
    // background, and returns 1.
    uint32_t fg = 99, bg = 99;
    EXPECT_EQ(vidkit_attr2palette(0x9E, &fg, &bg), 1);
    EXPECT_EQ(fg, 14u);
    EXPECT_EQ(bg, 9u);
}

// The ring takes 256 pushes but holds only 255 bytes. While it is full, ungetch fails with -1.
// Reading back yields 0..254 and then nothing, so the byte 255 was dropped.
TEST_F(Console, InputRingHolds255Bytes) {
    for (int i = 0; i < 256; ++i)
        linux_vidkit_push_input(uint8_t(i));
    EXPECT_EQ(vidkit_ungetch('x'), -1);
    EXPECT_EQ(vidkit_kbhit(), 1);
    for (int i = 0; i < 255; ++i)
        ASSERT_EQ(vidkit_getch(), i);
    EXPECT_EQ(vidkit_kbhit(), 0);
    EXPECT_EQ(vidkit_ungetch('q'), 'q');
    const uint8_t more[] = {'a', 'b'};
    linux_vidkit_push_input_buffer(more, 2);
    // A null buffer and a negative count add nothing; the reads below prove it by ending at 'b'.
    linux_vidkit_push_input_buffer(nullptr, 5);
    linux_vidkit_push_input_buffer(more, -1);
    EXPECT_EQ(vidkit_getch(), 'q') << "ungetch appends after what is waiting";
    EXPECT_EQ(vidkit_getch(), 'a');
    EXPECT_EQ(vidkit_getch(), 'b');
    // With the ring empty, a wait with no timeout reports 0 at once.
    EXPECT_EQ(linux_kbwait(0), 0);
}

// Widths 0 and 1001 are refused with -1 and leave the grid alone. Shrinking to 40x10 keeps the
// top-left cell and loses the 'B' at (80,25). The cursor at (70,20) is clamped to (40,10). Growing
// again to 100x30 keeps 'A' and adds blank cells.
TEST_F(Console, ResizeKeepsTheTopLeftAndClampsTheCursor) {
    vidkit_gotoxy(1, 1);
    vidkit_putch('A');
    vidkit_gotoxy(80, 25);
    vidkit_putch('B');
    vidkit_gotoxy(70, 20);
    EXPECT_EQ(linux_vidkit_resize(0, 25), -1);
    EXPECT_EQ(linux_vidkit_resize(1001, 25), -1);
    EXPECT_EQ(linux_vidkit_resize(40, 10), 0);
    EXPECT_EQ(linux_vidkit_get_screen_width(), 40);
    EXPECT_EQ(linux_vidkit_get_screen_height(), 10);
    EXPECT_EQ(cell(1, 1).ch, 'A');
    EXPECT_EQ(vidkit_wherex(), 40);
    EXPECT_EQ(vidkit_wherey(), 10);
    EXPECT_EQ(linux_vidkit_resize(100, 30), 0);
    EXPECT_EQ(cell(1, 1).ch, 'A');
    EXPECT_EQ(cell(41, 1).ch, ' ') << "new cells are blank";
    EXPECT_EQ(cell(100, 30).ch, ' ');
}

// A layer of w x h pixels whose pixel (x, y) holds 0xFF000000 | (y << 12 | x) & 0xFFFFFF.
void draw_ramp(int w, int h) {
    // Values carry bit 31, which marks a direct colour. The layer stores them with alpha 0xFF,
    // which is why ramp() expects 0xFF000000 | (y << 12) | x. For example, pixel (5,3) is written
    // as 0x80003005 and read back as 0xFF003005.
    std::vector<uint32_t> px(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            px[size_t(y) * w + x] = 0x80000000u | uint32_t(y) << 12 | uint32_t(x);
    apc_pixmap pm = {px.data(), nullptr, uint32_t(w), uint32_t(h)};
    // Draws from (0,0) to (w-1,h-1) with zero source and mask offsets and no mask. On a console
    // with no layer, this creates a layer of exactly w by h.
    ASSERT_EQ(linux_vidkit_setpixels(0, 0, w - 1, h - 1, 0, 0, 0, 0, &pm, nullptr), 1);
}

// Reads the layer at 0-based (x,y), using the layer's width as the stride. There is no bounds
// check, so callers stay inside the layer.
uint32_t pixel(int x, int y) {
    return linux_vidkit_get_pixel_buffer()[size_t(y) * linux_vidkit_get_pixel_width() + x];
}

// The value draw_ramp leaves at (x,y). For example, (2,16) gives 0xFF010002. x stays below 4096 in
// every caller, so it never spills into y's bits.
uint32_t ramp(int x, int y) { return 0xFF000000u | uint32_t(y) << 12 | uint32_t(x); }

// Resizing to the current 80x25 leaves the layer as it is. Any real change of size frees the
// layer, after which it reports width 0 and no data.
TEST_F(Console, ResizeToTheSameSizeKeepsThePixelLayerAndARealResizeDropsIt) {
    draw_ramp(16, 16);
    EXPECT_EQ(linux_vidkit_resize(80, 25), 0);
    EXPECT_EQ(linux_vidkit_get_pixel_width(), 16);
    EXPECT_EQ(linux_vidkit_has_sixel_data(), 1);
    EXPECT_EQ(linux_vidkit_resize(81, 25), 0);
    EXPECT_EQ(linux_vidkit_get_pixel_buffer(), nullptr);
    EXPECT_EQ(linux_vidkit_get_pixel_width(), 0);
    EXPECT_EQ(linux_vidkit_has_sixel_data(), 0);
}

// clrscr zeroes the whole pixel layer and flags it as changed. It then reports no image data,
// homes the cursor and marks the full grid dirty.
TEST_F(Console, ClrscrOverAnImageEmptiesTheLayer) {
    draw_ramp(32, 32);
    // Clearing the pixel-dirty flag first makes the 1 checked below clrscr's doing alone.
    linux_vidkit_clear_pixel_dirty();
    vidkit_gotoxy(5, 5);
    vidkit_clrscr();
    EXPECT_EQ(pixel(31, 31), 0u);
    EXPECT_EQ(linux_vidkit_is_pixel_dirty(), 1);
    EXPECT_EQ(linux_vidkit_has_sixel_data(), 0);
    EXPECT_EQ(vidkit_wherex(), 1);
    EXPECT_EQ(vidkit_wherey(), 1);
    int x1, y1, x2, y2;
    dirty_region(&x1, &y1, &x2, &y2);
    EXPECT_EQ(x2, 79);
    EXPECT_EQ(y2, 24);
}

// With 8x16 cells, cell (3,2) covers pixels x 16..23, y 16..31. putch zeroes exactly that block,
// while the pixels to its left (15), right (24) and below (32) keep their ramp values.
TEST_F(Console, TextClearsThePixelsUnderItsCells) {
    draw_ramp(640, 400); // 80x25 cells of 8x16 pixels
    vidkit_gotoxy(3, 2);
    vidkit_putch('x');
    EXPECT_EQ(pixel(15, 16), ramp(15, 16)) << "cell (2,2) untouched";
    EXPECT_EQ(pixel(16, 16), 0u);
    EXPECT_EQ(pixel(23, 31), 0u);
    EXPECT_EQ(pixel(24, 31), ramp(24, 31));
    EXPECT_EQ(pixel(16, 32), ramp(16, 32));
    EXPECT_EQ(linux_vidkit_has_sixel_data(), 1);
}

// Moving text rows 3..10 up to row 2 across the full width shifts pixel rows 32..159 to 16..143.
// So (0,16) now holds ramp(0,32), and (5,143) holds ramp(5,159). Vacated text row 10, which is
// pixel rows 144..159, is zeroed.
TEST_F(Console, MovetextUpMovesThePixelRowsAndZeroesTheVacatedRow) {
    draw_ramp(640, 400);
    ASSERT_EQ(vidkit_movetext(1, 3, 80, 10, 1, 2), 1);
    EXPECT_EQ(pixel(0, 15), ramp(0, 15)) << "text row 1 untouched";
    EXPECT_EQ(pixel(0, 16), ramp(0, 32));
    EXPECT_EQ(pixel(5, 143), ramp(5, 159));
    for (int y = 144; y < 160; ++y)
        EXPECT_EQ(pixel(7, y), 0u) << y;
    EXPECT_EQ(pixel(0, 160), ramp(0, 160)) << "text row 11 untouched";
}

// Moving text rows 2..9 down to row 3 shifts pixel rows 16..143 to 32..159. The vacated text row
// 2, which is pixel rows 16..31, is left empty.
TEST_F(Console, MovetextDownMovesThePixelRowsAndZeroesTheVacatedRow) {
    draw_ramp(640, 400);
    ASSERT_EQ(vidkit_movetext(1, 2, 80, 9, 1, 3), 1);
    for (int y = 16; y < 32; ++y)
        EXPECT_EQ(pixel(3, y), 0u) << y;
    EXPECT_EQ(pixel(0, 32), ramp(0, 16));
    EXPECT_EQ(pixel(9, 159), ramp(9, 143));
    EXPECT_EQ(pixel(0, 160), ramp(0, 160));
}

// The text rectangle ends at column 79, so the move is not full width and the pixel rows stay
// where they are.
TEST_F(Console, MovetextNotAcrossTheFullWidthLeavesThePixels) {
    draw_ramp(640, 400);
    ASSERT_EQ(vidkit_movetext(1, 3, 79, 10, 1, 2), 1);
    EXPECT_EQ(pixel(0, 16), ramp(0, 16));
}

// Copying columns 1..3 of rows 1..2 ("abc", "efg") to (2,2) overlaps its own source. Row 3 still
// gets the original "efg", so the copy behaves as if read before writing. Row 1 is outside the
// destination and keeps "abcd". The dirty rectangle is the destination in 0-based terms, columns
// 1..3 and rows 1..2.
TEST_F(Console, MovetextMovesCellsAndKeepsTheSource) {
    const char *rows[] = {"abcd", "efgh", "ijkl"};
    for (int y = 0; y < 3; ++y) {
        vidkit_gotoxy(1, y + 1);
        for (const char *p = rows[y]; *p; ++p)
            vidkit_putch(*p);
    }
    linux_vidkit_clear_dirty();
    ASSERT_EQ(vidkit_movetext(1, 1, 3, 2, 2, 2), 1);
    EXPECT_EQ(row_text(1), "abcd");
    EXPECT_EQ(row_text(2), "eabc");
    EXPECT_EQ(row_text(3), "iefg");
    int x1, y1, x2, y2;
    dirty_region(&x1, &y1, &x2, &y2);
    EXPECT_EQ(x1, 1);
    EXPECT_EQ(y1, 1);
    EXPECT_EQ(x2, 3);
    EXPECT_EQ(y2, 2);
    // A destination partly off the screen takes only its on-screen part.
    ASSERT_EQ(vidkit_movetext(1, 1, 4, 1, 78, 25), 1);
    // Only columns 78..80 of row 25 exist, so "abc" lands there and 'd' is dropped.
    EXPECT_EQ(row_text(25), std::string(77, ' ') + "abc");
    // A source with x1 greater than x2 is refused with 0.
    EXPECT_EQ(vidkit_movetext(3, 1, 2, 1, 1, 1), 0);
}

// The second draw_ramp restores the pixels that putch cleared, so the scroll starts from a full
// ramp. The scroll moves pixel rows 16..399 to 0..383 and empties the bottom text row, pixels
// 384..399.
TEST_F(Console, WscrollMovesTextAndPixelsUpOneRow) {
    draw_ramp(640, 400);
    vidkit_gotoxy(1, 2);
    vidkit_putch('s');
    draw_ramp(640, 400);
    vidkit_wscroll();
    EXPECT_EQ(cell(1, 1).ch, 's');
    EXPECT_EQ(pixel(2, 0), ramp(2, 16));
    EXPECT_EQ(pixel(2, 383), ramp(2, 399));
    EXPECT_EQ(pixel(2, 384), 0u);
    EXPECT_EQ(pixel(2, 399), 0u);
}

// In an 80x50 mode the cells are 8 pixels high. Before the host sets its cell height, moving
// and scrolling must shift the pixels by the same 8 rows that printing clears under a cell, or
// an image would move two text rows for every row its text moves.
TEST_F(Console, EightPixelCellsMoveAndClearPixelsByTheSameHeight) {
    // All the expectations below use 8 pixel rows per text row. movetext rows 3..10 to row 2
    // shifts pixels 16..79 to 8..71 and clears 72..79. wscroll shifts 8..399 to 0..391. putch at
    // (3,2) clears x 16..23 and y 8..15.
    ASSERT_EQ(linux_vidkit_resize(80, 50), 0);
    // The host's cell height is still 0 here, so the 8-row height cannot have come from the host.
    ASSERT_EQ(linux_vidkit_get_char_pixel_height(), 0);
    draw_ramp(640, 400);
    ASSERT_EQ(vidkit_movetext(1, 3, 80, 10, 1, 2), 1);
    EXPECT_EQ(pixel(0, 7), ramp(0, 7)) << "text row 1 untouched";
    EXPECT_EQ(pixel(0, 8), ramp(0, 16)) << "row 3's first pixel row is now row 2's";
    EXPECT_EQ(pixel(5, 71), ramp(5, 79)) << "row 10's last pixel row is now row 9's";
    for (int y = 72; y < 80; ++y)
        EXPECT_EQ(pixel(3, y), 0u) << "vacated text row 10, pixel row " << y;
    EXPECT_EQ(pixel(0, 80), ramp(0, 80)) << "text row 11 untouched";

    draw_ramp(640, 400);
    vidkit_wscroll();
    EXPECT_EQ(pixel(2, 0), ramp(2, 8));
    EXPECT_EQ(pixel(2, 391), ramp(2, 399));
    EXPECT_EQ(pixel(2, 392), 0u);

    draw_ramp(640, 400);
    vidkit_gotoxy(3, 2);
    vidkit_putch('x');
    EXPECT_EQ(pixel(16, 7), ramp(16, 7));
    EXPECT_EQ(pixel(16, 8), 0u);
    EXPECT_EQ(pixel(23, 15), 0u);
    EXPECT_EQ(pixel(16, 16), ramp(16, 16)) << "text row 3 keeps its pixels";
}

// Pixel rows carried by text rows, straight through the console: vidkit_movetext across the
// screen's width (up and down, over its own rows or apart from them, from and to rows below the
// layer) and vidkit_wscroll, over layers that end inside a text row, at one, below the screen,
// past its width, within one row, and in blocks with empty rows between and a dot far off. The
// layer ends as the rows carry it (a row from beyond the layer comes in empty, one moved beyond
// it is gone, the rows left behind are empty, others keep theirs); the host's copy of the
// changed rectangle holds every pixel that changed; and the work is what the rows held, not
// the layer's width times the rows.
TEST_F(Console, PixelRowsGoWhereTheTextRowsCarryThem) {
    // An inclusive rectangle of pixels. Each pixel holds its own absolute position, so a moved row
    // can be told apart from every other row.
    struct block {
        int x1, y1, x2, y2;
    };
    const struct {
        const char *what;
        std::vector<block> blocks;
    } shapes[] = {
        {"an image ending inside text row 2", {{0, 0, 90, 29}}},
        {"an image ending inside text row 3", {{0, 0, 639, 40}}},
        {"an image ending at the end of text row 3", {{0, 0, 639, 47}}},
        {"an image taller than the screen", {{0, 0, 639, 450}}},
        {"an image wider than the screen", {{0, 0, 900, 100}}},
        {"an image within text row 1", {{3, 2, 50, 9}}},
        {"blocks with empty rows between and a dot far off",
         {{5, 3, 40, 20}, {100, 60, 300, 90}, {7, 200, 7, 200}, {1200, 700, 1200, 700}}},
    };
    // dy is the 1-based destination row of text row y1. The rows chosen cover overlapping moves,
    // moves clear of their source, and sources or destinations below the layer's bottom.
    const struct {
        const char *what;
        int y1, y2, dy; // text rows y1..y2 to dy; 0: vidkit_wscroll
    } moves[] = {
        {"up a row", 2, 25, 1},
        {"down a row", 1, 24, 2},
        {"up, apart from their old place", 10, 12, 2},
        {"down, apart from their old place", 2, 3, 20},
        {"from rows below the layer, up", 4, 6, 2},
        {"to rows below the layer", 2, 3, 10},
        {"the whole screen, by wscroll", 0, 0, 0},
    };
    // The move's work on a console without a layer: its cells.
    auto run = [](const auto &move) {
        // run returns how much linux_state.work grew during one move. Running it first on a
        // console with no layer gives the cost of the cells alone, which is subtracted later.
        const uint64_t work = linux_state.work;
        if (move.dy == 0)
            vidkit_wscroll();
        else
            EXPECT_EQ(vidkit_movetext(1, move.y1, 80, move.y2, 1, move.dy), 1);
        return linux_state.work - work;
    };
    for (const auto &shape : shapes) {
        for (const auto &move : moves) {
            SCOPED_TRACE(std::string(move.what) + " over " + shape.what);
            // The console is reset after the cells-only run, so the layered run starts from
            // identical text.
            fresh_console();
            const uint64_t cells = run(move);
            fresh_console();
            uint64_t drawn = 0;
            // The first block creates a layer reaching to (x2+1, y2+1) from the origin, and later
            // blocks grow it. drawn totals the pixels written, which becomes the work bound below.
            for (const block &b : shape.blocks) {
                const int w = b.x2 - b.x1 + 1, h = b.y2 - b.y1 + 1;
                std::vector<uint32_t> px(size_t(w) * h);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x)
                        px[size_t(y) * w + x] =
                            0x80000000u | uint32_t(b.y1 + y) << 12 | uint32_t(b.x1 + x);
                apc_pixmap pm = {px.data(), nullptr, uint32_t(w), uint32_t(h)};
                ASSERT_EQ(linux_vidkit_setpixels(b.x1, b.y1, b.x2, b.y2, 0, 0, 0, 0, &pm, nullptr),
                          1);
                drawn += uint64_t(w) * h;
            }
            // The layer is snapshotted before the move, both to build the expected result and to
            // find which pixels changed.
            const int lw = linux_vidkit_get_pixel_width(), lh = linux_vidkit_get_pixel_height();
            const uint32_t *layer = linux_vidkit_get_pixel_buffer();
            const std::vector<uint32_t> before(layer, layer + size_t(lw) * lh);
            // Clearing the dirty state means copy_dirty_pixels later reports only what the move
            // changed.
            linux_vidkit_clear_pixel_dirty();
            // The rows as text rows carry them: pixel rows [s, s + n) to d.
            const bool whole = move.dy == 0;
            // Text rows are 16 pixel rows tall here. For "up a row" (2..25 to 1) this gives s=16,
            // n=384 and d=0. For wscroll it gives s=16, d=0 and n=lh, and any source row at or
            // past lh reads as empty.
            const int64_t s = whole ? 16 : 16 * (move.y1 - 1), d = whole ? 0 : 16 * (move.dy - 1);
            const int64_t n = whole ? lh : 16 * (move.y2 - move.y1 + 1);
            std::vector<uint32_t> want = before;
            // A destination row takes source row y-d+s, or zero if that row lies past the layer. A
            // source row not overwritten becomes zero, and every other row keeps its pixels.
            // Example: "down, apart" over a layer 30 rows tall gives s=16, n=32, d=304. Rows
            // 304..335 lie past lh and are never visited, so the moved pixels are gone, and rows
            // 16..29 become zero.
            for (int64_t y = 0; y < lh; ++y) {
                const bool to = y >= d && y < d + n, from = y >= s && y < s + n;
                for (int x = 0; x < lw && (to || from); ++x) {
                    const int64_t src = y - d + s;
                    want[size_t(y) * lw + x] = to && src < lh ? before[size_t(src) * lw + x] : 0;
                }
            }
            // The bound ties the extra work to the pixels drawn and the rows moved, not to the
            // layer width times the rows. Otherwise a 1200-pixel-wide dot layer would cost far
            // more than the pixels it holds.
            const uint64_t cost = run(move) - cells;
            layer = linux_vidkit_get_pixel_buffer();
            // A move never resizes the layer; it only shifts rows inside it.
            ASSERT_EQ(linux_vidkit_get_pixel_width(), lw);
            ASSERT_EQ(linux_vidkit_get_pixel_height(), lh);
            const std::vector<uint32_t> got(layer, layer + size_t(lw) * lh);
            EXPECT_TRUE(got == want) << "the pixel rows did not go where the text carries them";
            // wscroll empties a layer no taller than a text row whole, and says it holds nothing.
            const bool holds = !(whole && lh <= 16);
            EXPECT_EQ(linux_vidkit_has_sixel_data(), holds ? 1 : 0);
            EXPECT_LE(cost, 2 * drawn + 2 * uint64_t(n) + 64) << "more than what the rows held";
            if (!holds)
                continue;
            // The copy goes into a buffer of the layer's size with stride lw and flag 0. It
            // returns the count copied along with the rectangle cx, cy, cw, ch.
            std::vector<uint32_t> copy(got.size());
            int cx, cy, cw, ch, olw, olh;
            const int copied = linux_vidkit_copy_dirty_pixels(copy.data(), lw, lh, lw, 0, &cx, &cy,
                                                              &cw, &ch, &olw, &olh);
            size_t changed = 0, outside = 0, miscopied = 0;
            for (int y = 0; y < lh; ++y) {
                for (int x = 0; x < lw; ++x) {
                    const size_t i = size_t(y) * lw + x;
                    // A pixel counts as inside only when something was copied. So if the copy
                    // returned nothing, every changed pixel is counted as outside.
                    const bool in = copied > 0 && x >= cx && x < cx + cw && y >= cy && y < cy + ch;
                    changed += before[i] != got[i] ? 1 : 0;
                    outside += before[i] != got[i] && !in ? 1 : 0;
                    miscopied += in && copy[i] != got[i] ? 1 : 0;
                }
            }
            EXPECT_EQ(outside, 0u) << outside << " of " << changed
                                   << " changed pixels lie outside the changed rectangle";
            EXPECT_EQ(miscopied, 0u);
        }
    }
}

// puttext reads (char, attribute) byte pairs and splits 0x9E into fg 14 and bg 9. gettext gives
// the same four bytes back.
TEST_F(Console, PuttextSplitsTheAttributeByte) {
    uint8_t pairs[] = {'A', 0x9E, 'B', 0x07};
    ASSERT_EQ(vidkit_puttext(5, 5, 6, 5, pairs), 1);
    EXPECT_EQ(cell(5, 5).ch, 'A');
    EXPECT_EQ(cell(5, 5).attr, 0x9E);
    EXPECT_EQ(cell(5, 5).fg, 14u);
    EXPECT_EQ(cell(5, 5).bg, 9u);
    EXPECT_EQ(cell(6, 5).fg, 7u);
    uint8_t back[4] = {};
    ASSERT_EQ(vidkit_gettext(5, 5, 6, 5, back), 1);
    EXPECT_EQ(memcmp(back, pairs, 4), 0);
}

// A null source, x1 greater than x2, and y1 greater than y2 are each refused with 0. A width from
// -2147483647 to 2147483647 does not fit an int, and neither does 2147483647 columns for movetext,
// so both are refused.
TEST_F(Console, RectangleArgumentChecks) {
    uint8_t pairs[4] = {};
    screen_cell cells[2] = {};
    EXPECT_EQ(vidkit_puttext(1, 1, 2, 1, nullptr), 0);
    EXPECT_EQ(vidkit_puttext(2, 1, 1, 1, pairs), 0);
    EXPECT_EQ(vidkit_puttext(1, 2, 1, 1, pairs), 0);
    EXPECT_EQ(vidkit_vmem_puttext(1, 1, 70000, 70000, cells), 0) << "4.9e9 cells overflow";
    EXPECT_EQ(vidkit_gettext(-2147483647, 1, 2147483647, 1, pairs), 0);
    EXPECT_EQ(vidkit_movetext(1, 1, 2147483647, 3, 1, 1), 0);
}

// The 2x2 rectangle at (79..80, 25..26) takes its source cells in row-major order. Row 26 does not
// exist, so src[2] and src[3] are skipped, and only row 25 (0-based 24) becomes dirty.
TEST_F(Console, CellsOffTheScreenAreSkippedAndTheDirtyRectangleStaysOnTheScreen) {
    screen_cell src[4];
    for (int i = 0; i < 4; ++i)
        src[i] = {7, uint8_t('a' + i), 0, 0, 7, 0};
    ASSERT_EQ(vidkit_vmem_puttext(79, 25, 80, 26, src), 1);
    EXPECT_EQ(cell(79, 25).ch, 'a');
    EXPECT_EQ(cell(80, 25).ch, 'b');
    int x1, y1, x2, y2;
    dirty_region(&x1, &y1, &x2, &y2);
    EXPECT_EQ(x1, 78);
    EXPECT_EQ(y1, 24);
    EXPECT_EQ(x2, 79);
    EXPECT_EQ(y2, 24) << "row 26 does not exist";
    screen_cell back[4] = {};
    back[2].ch = 'Q';
    ASSERT_EQ(vidkit_vmem_gettext(79, 25, 80, 26, back), 1);
    EXPECT_EQ(back[1].ch, 'b');
    EXPECT_EQ(back[2].ch, 'Q') << "off-screen positions are left untouched";
}

// Each 16-bit channel keeps its high byte, so (0x1234, 0x5678, 0x9ABC) becomes 0x12569A. Setting
// entry 1 to the value it already holds still returns 1 but marks nothing dirty. Index 65536 and
// uint32_t(-1) are refused with 0.
TEST_F(Console, SetpaletteMarksDirtyOnlyForAChange) {
    EXPECT_EQ(vidkit_setpalette(1, 0x0000, 0x0000, 0xAAAA), 1) << "already 0x0000AA";
    EXPECT_EQ(linux_vidkit_is_dirty(), 0);
    EXPECT_EQ(vidkit_setpalette(300, 0x1234, 0x5678, 0x9ABC), 1);
    EXPECT_EQ(linux_vidkit_get_palette()[300], 0x12569Au);
    EXPECT_EQ(linux_vidkit_is_dirty(), 1);
    EXPECT_EQ(vidkit_setpalette(65536, 1, 1, 1), 0);
    EXPECT_EQ(vidkit_setpalette(uint32_t(-1), 1, 1, 1), 0) << "a negative index is refused";
}

// The third argument selects a slot, since setfont(100,0,2) makes getfont(2) report 100. Slot 5
// and fonts 256 and -1 are refused. Setting slot 0 to font 2 also makes slot 1 and
// g_current_font_id report 2. getfont of an invalid slot gives -1.
TEST_F(Console, SetfontRules) {
    // Download slots carry no bitmap until one is put there.
    EXPECT_EQ(vidkit_setfont(100, 0, 2), 0);
    static unsigned char eight[2048];
    conio_fontdata[100].eight_by_eight = eight;
    EXPECT_EQ(vidkit_setfont(100, 0, 2), 1) << "an 8x8 bitmap alone is enough";
    // The bitmap pointer is cleared again right after the call, yet slot 2 goes on reporting 100.
    conio_fontdata[100].eight_by_eight = nullptr;
    EXPECT_EQ(vidkit_getfont(2), 100);
    EXPECT_EQ(vidkit_setfont(256, 0, 1), 0);
    EXPECT_EQ(vidkit_setfont(-1, 0, 1), 0);
    EXPECT_EQ(vidkit_setfont(3, 0, 5), 0);
    EXPECT_EQ(vidkit_setfont(2, 1, 0), 1);
    EXPECT_EQ(vidkit_getfont(0), 2);
    EXPECT_EQ(vidkit_getfont(1), 2);
    EXPECT_EQ(int(g_current_font_id), 2);
    EXPECT_EQ(vidkit_getfont(5), -1);
    EXPECT_EQ(vidkit_getfont(-1), -1);
}

// Every index from 0 up to CONIO_BUILTIN_FONTS-1 is accepted into slot 1.
TEST_F(Console, EveryBuiltInFontCanBeSelected) {
    for (int f = 0; f < CONIO_BUILTIN_FONTS; ++f)
        EXPECT_EQ(vidkit_setfont(f, 0, 1), 1) << "font " << f;
}

// current_mode follows the grid size and the host's cell height. 80x25 reports 2 on its own and 66
// with a height of 14, 80x50 reports 19, and 132x37 reports 39. A size outside the table such as
// 81x25 reports 3. A video_mode of -1 means no override, and 147 overrides everything. Each case
// sets all three inputs, so none inherits from the one before.
TEST_F(Console, CurrentVideoModeRule) {
    struct {
        int w, h, cph, override_mode, want;
    } cases[] = {
        {80, 25, 0, -1, 2},   // the first row of 80x25
        {80, 25, 14, -1, 66}, // the row whose character height is the host's
        {80, 50, 0, -1, 19},   {132, 37, 0, -1, 39}, {81, 25, 0, -1, 3}, // no row of this size
        {80, 25, 0, 147, 147},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(linux_vidkit_resize(c.w, c.h), 0);
        linux_vidkit_set_char_pixel_height(c.cph);
        linux_state.video_mode = c.override_mode;
        text_info ti;
        vidkit_gettextinfo(&ti);
        EXPECT_EQ(ti.current_mode, c.want) << c.w << "x" << c.h << " h" << c.cph;
    }
}

TEST_F(Console, CursorTypes) {
    vidkit_setcursortype(0);
    EXPECT_EQ(linux_vidkit_get_cursor_start(), 255);
    EXPECT_EQ(linux_vidkit_get_cursor_end(), 0);
    EXPECT_EQ(linux_vidkit_is_cursor_visible(), 0);
    vidkit_setcursortype(1);
    EXPECT_EQ(linux_vidkit_get_cursor_start(), 0);
    EXPECT_EQ(linux_vidkit_get_cursor_end(), 15);
    EXPECT_EQ(linux_vidkit_is_cursor_visible(), 1);
    ASSERT_EQ(linux_vidkit_resize(80, 50), 0);
    EXPECT_EQ(linux_vidkit_get_cursor_end(), 15) << "the solid cursor keeps its lines";
    vidkit_setcursortype(2);
    EXPECT_EQ(linux_vidkit_get_cursor_start(), 7) << "mode 19's cursor lines";
    EXPECT_EQ(linux_vidkit_get_cursor_end(), 7);
    linux_vidkit_set_char_pixel_height(20);
    vidkit_setcursortype(1);
    EXPECT_EQ(linux_vidkit_get_cursor_end(), 19);
}

TEST_F(Console, CustomCursorScalesByTheCellHeight) {
    // Start 7 and end 8 over a range of 8 are scaled to 16-pixel cells, giving 14 and 16. Next, -1
    // leaves the start at 14, while end 3 with range 0 is taken as given. Blink and visibility
    // both become 0. getcustomcursor reports the current cell height of 16 as the range.
    linux_vidkit_set_custom_cursor(7, 8, 8, -1, -1);
    EXPECT_EQ(linux_vidkit_get_cursor_start(), 14);
    EXPECT_EQ(linux_vidkit_get_cursor_end(), 16);
    linux_vidkit_set_custom_cursor(-1, 3, 0, 0, 0);
    EXPECT_EQ(linux_vidkit_get_cursor_start(), 14);
    EXPECT_EQ(linux_vidkit_get_cursor_end(), 3);
    EXPECT_EQ(linux_vidkit_get_cursor_blinks(), 0);
    EXPECT_EQ(linux_vidkit_is_cursor_visible(), 0);
    int start, end, range, blink, visible;
    vidkit_getcustomcursor(&start, &end, &range, &blink, &visible);
    EXPECT_EQ(range, 16);
    EXPECT_EQ(end, 3);
}

TEST_F(Console, VideoModeOverrideSetsTheModePalette) {
    linux_vidkit_set_video_mode(147);
    const uint32_t *pal = linux_vidkit_get_palette();
    EXPECT_EQ(pal[0], 0x000000u);
    EXPECT_EQ(pal[1], 0xFFFFFFu);
    EXPECT_EQ(pal[2], 0x813338u);
    EXPECT_EQ(pal[15], 0xB2B2B2u);
    EXPECT_EQ(linux_vidkit_get_cursor_start(), 0);
    EXPECT_EQ(linux_vidkit_get_cursor_end(), 7);
    EXPECT_EQ(linux_vidkit_mode_no_blink(), 1);
    EXPECT_EQ(linux_vidkit_get_mode_char_height(), 8);
    linux_vidkit_set_video_mode(150);
    EXPECT_EQ(pal[0], 0x005181u);
    EXPECT_EQ(pal[9], 0x60B7E7u);
    linux_vidkit_set_video_mode(254); // Prestel palette: not applied, CGA instead
    EXPECT_EQ(pal[1], 0x0000AAu);
    EXPECT_EQ(pal[6], 0xAA5500u);
    EXPECT_EQ(linux_vidkit_mode_no_blink(), 0);
    vidkit_setvideoflags(4);
    EXPECT_EQ(linux_vidkit_mode_no_blink(), 1);
    linux_vidkit_set_video_mode(-1);
    EXPECT_EQ(linux_vidkit_get_mode_char_height(), 0);
}

// Both accessors return 0 even though they work: get fills 16 entries and set applies them. A null
// buffer also returns 0.
TEST_F(Console, ModePaletteAccessorsReportNoSuccess) {
    uint32_t pal[16];
    EXPECT_EQ(vidkit_get_modepalette(pal), 0);
    EXPECT_EQ(pal[4], 0xAA0000u);
    pal[4] = 0x123456;
    EXPECT_EQ(vidkit_set_modepalette(pal), 0);
    EXPECT_EQ(linux_vidkit_get_palette()[4], 0x123456u);
    EXPECT_EQ(vidkit_get_modepalette(nullptr), 0);
}

// A value with bit 31 set resolves to its low 24 bits. A small value is a palette index, so 4
// gives 0xAA0000 and 0x7F00000C gives entry 12, 0xFF5555. The other rows pin down what the host
// sees for the remaining forms.
TEST_F(Console, ForegroundColourForTheHost) {
    struct {
        uint32_t fg, want;
    } cases[] = {
        {0x80ABCDEFu, 0xABCDEF}, {4, 0xAA0000},           {0x00050000u, 0xAAAAAA},
        {0x01000000u, 0x000000}, {0x7F00000Cu, 0xFF5555},
    };
    for (const auto &c : cases) {
        vidkit_setcolour(c.fg, 0);
        EXPECT_EQ(linux_vidkit_get_fg_color(), c.want) << std::hex << c.fg;
    }
}

TEST_F(Console, HooksForTheEngine) {
    // map_rgb keeps the high byte of each 16-bit channel and sets bit 31. So (0xFFFF, 0x8000,
    // 0x00FF) gives 0x80FF8000.
    EXPECT_EQ(vidkit_map_rgb(0xFFFF, 0x8000, 0x00FF), 0x80FF8000u);
    EXPECT_EQ(vidkit_map_rgb(0, 0, 0), 0x80000000u);
    EXPECT_EQ(vidkit_cputs(nullptr), 0);
    // From column 78, 'a' and 'b' fill 78..79, BEL prints nothing and 'c' takes column 80. The
    // line then wraps, so 'd' lands at (1,2) and the cursor ends at column 2.
    vidkit_gotoxy(78, 1);
    EXPECT_EQ(vidkit_cputs("ab\acd"), 5) << "the count includes the BEL, which prints nothing";
    EXPECT_EQ(row_text(1), std::string(77, ' ') + "abc");
    EXPECT_EQ(row_text(2), "d");
    EXPECT_EQ(vidkit_wherex(), 2);
    int start = -1, end = -1, range = -1, blink = -1, visible = -1;
    vidkit_setcustomcursor(2, 5, 0, 0, 1);
    vidkit_getcustomcursor(&start, &end, &range, &blink, &visible);
    EXPECT_EQ(start, 2);
    EXPECT_EQ(end, 5);
    EXPECT_EQ(range, 16) << "no cell height set";
    EXPECT_EQ(blink, 0);
    EXPECT_EQ(visible, 1);
    // The reported range follows the host's cell height once it is set, from the default 16 to 20.
    linux_vidkit_set_char_pixel_height(20);
    vidkit_getcustomcursor(nullptr, nullptr, &range, nullptr, nullptr);
    EXPECT_EQ(range, 20);
    uint32_t px = 0x80010203u;
    apc_pixmap pm = {&px, nullptr, 1, 1};
    // A 1x1 direct-colour drawing at (3,4) on a console with no layer creates one, and the pixel
    // is stored with alpha 0xFF.
    EXPECT_EQ(vidkit_setpixels(3, 4, 3, 4, 0, 0, 0, 0, &pm, nullptr), 1);
    EXPECT_EQ(pixel(3, 4), 0xFF010203u);
    // A downloaded font is handed over with its name; nothing is kept, nothing leaks.
    vidkit_replace_font(45, strdup("Remote Defined Font"), static_cast<uint8_t *>(calloc(4096, 1)),
                        4096);
    EXPECT_EQ(conio_fontdata[45].eight_by_sixteen, nullptr);
}

// ---- pixel layer

TEST_F(Console, FirstImageCreatesALayerOfItsExtent) {
    // A first drawing away from the origin still makes the layer start at (0,0). So
    // (10,20)..(109,69) yields a 110x70 layer, and the uncovered pixels such as (9,20) are left
    // empty.
    std::vector<uint32_t> px(100 * 50, 0x80FF0000u);
    apc_pixmap pm = {px.data(), nullptr, 100, 50};
    ASSERT_EQ(linux_vidkit_setpixels(10, 20, 109, 69, 0, 0, 0, 0, &pm, nullptr), 1);
    EXPECT_EQ(linux_vidkit_get_pixel_width(), 110);
    EXPECT_EQ(linux_vidkit_get_pixel_height(), 70);
    EXPECT_EQ(linux_vidkit_has_sixel_data(), 1);
    EXPECT_EQ(pixel(10, 20), 0xFFFF0000u);
    EXPECT_EQ(pixel(9, 20), 0u);
    std::vector<uint32_t> dst(110 * 70);
    int ox, oy, ow, oh, lw, lh;
    ASSERT_EQ(
        linux_vidkit_copy_dirty_pixels(dst.data(), 110, 70, 110, 0, &ox, &oy, &ow, &oh, &lw, &lh),
        110 * 70)
        << "growing marks the whole layer";
    EXPECT_EQ(dst[20 * 110 + 10], 0xFFFF0000u);
    // The first copy took the dirty state with it, so a second copy with flag 0 finds nothing.
    EXPECT_EQ(
        linux_vidkit_copy_dirty_pixels(dst.data(), 110, 70, 110, 0, &ox, &oy, &ow, &oh, &lw, &lh),
        0);
    // A second drawing marks only its own rectangle.
    ASSERT_EQ(linux_vidkit_setpixels(20, 30, 29, 34, 0, 0, 0, 0, &pm, nullptr), 1);
    // The drawing's 10x5 rectangle takes the top-left of the 100x50 pixmap, and only those 50
    // pixels are reported, at (20,30).
    ASSERT_EQ(
        linux_vidkit_copy_dirty_pixels(dst.data(), 110, 70, 110, 0, &ox, &oy, &ow, &oh, &lw, &lh),
        50);
    EXPECT_EQ(ox, 20);
    EXPECT_EQ(oy, 30);
    EXPECT_EQ(ow, 10);
    EXPECT_EQ(oh, 5);
}

// A 9001-pixel-wide first drawing creates no layer and returns 0. Once a 32x4 layer exists, the
// same drawing succeeds but is cut to the layer's 32 columns and to rows 0..1, leaving row 2 on
// the ramp.
TEST_F(Console, DrawingBeyondTheLimitDrawsOnlyInsideTheLayer) {
    std::vector<uint32_t> px(9001 * 2, 0x80000001u);
    apc_pixmap pm = {px.data(), nullptr, 9001, 2};
    EXPECT_EQ(linux_vidkit_setpixels(0, 0, 9000, 1, 0, 0, 0, 0, &pm, nullptr), 0) << "no layer yet";
    draw_ramp(32, 4);
    ASSERT_EQ(linux_vidkit_setpixels(0, 0, 9000, 1, 0, 0, 0, 0, &pm, nullptr), 1);
    EXPECT_EQ(linux_vidkit_get_pixel_width(), 32);
    EXPECT_EQ(pixel(31, 1), 0xFF000001u);
    EXPECT_EQ(pixel(31, 2), ramp(31, 2));
}

// A negative destination x, source x or destination y each leave the layer unchanged, yet every
// call still reports 1.
TEST_F(Console, NegativeStartsDrawNothing) {
    draw_ramp(16, 16);
    std::vector<uint32_t> px(16 * 16, 0x80000001u);
    apc_pixmap pm = {px.data(), nullptr, 16, 16};
    EXPECT_EQ(linux_vidkit_setpixels(-4, 0, 10, 10, 0, 0, 0, 0, &pm, nullptr), 1);
    EXPECT_EQ(linux_vidkit_setpixels(0, 0, 10, 10, -1, 0, 0, 0, &pm, nullptr), 1);
    EXPECT_EQ(linux_vidkit_setpixels(0, -3, 10, 10, 0, 0, 0, 0, &pm, nullptr), 1);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            ASSERT_EQ(pixel(x, y), ramp(x, y)) << x << "," << y;
}

// The 8x8 mask with no bits set blocks drawing only in its own 8x8 corner. Columns and rows past
// the mask draw normally, so (8,7) and (7,8) take the new colour.
TEST_F(Console, MaskCoversOnlyItsOwnArea) {
    draw_ramp(16, 16);
    std::vector<uint32_t> px(16 * 16, 0x80000001u);
    apc_pixmap pm = {px.data(), nullptr, 16, 16};
    uint8_t bits[8] = {}; // 8x8 mask, nothing drawn inside it
    apc_mask mask = {bits, 8, 8};
    ASSERT_EQ(linux_vidkit_setpixels(0, 0, 15, 15, 0, 0, 0, 0, &pm, &mask), 1);
    EXPECT_EQ(pixel(7, 7), ramp(7, 7));
    EXPECT_EQ(pixel(8, 7), 0xFF000001u);
    EXPECT_EQ(pixel(7, 8), 0xFF000001u);
    // Bit k = y * width + x, most significant first.
    bits[0] = 0x40; // (1, 0)
    bits[7] = 0x01; // (7, 7)
    ASSERT_EQ(linux_vidkit_setpixels(0, 0, 7, 7, 0, 0, 0, 0, &pm, &mask), 1);
    EXPECT_EQ(pixel(1, 0), 0xFF000001u);
    EXPECT_EQ(pixel(0, 0), ramp(0, 0));
    EXPECT_EQ(pixel(7, 7), 0xFF000001u);
    EXPECT_EQ(pixel(6, 7), ramp(6, 7));
}

// Without bit 31, a value is looked up in the palette by its low 16 bits. So 5 gives 0xAA00AA, and
// 0x0001000C gives entry 12, 0xFF5555, both with alpha 0xFF. A null pixmap is refused with 0.
TEST_F(Console, PaletteIndexPixelsTakeThePaletteColour) {
    uint32_t px[2] = {5, 0x0001000C}; // bits 16-23 are no part of the index
    apc_pixmap pm = {px, nullptr, 2, 1};
    ASSERT_EQ(linux_vidkit_setpixels(0, 0, 1, 0, 0, 0, 0, 0, &pm, nullptr), 1);
    EXPECT_EQ(pixel(0, 0), 0xFFAA00AAu);
    EXPECT_EQ(pixel(1, 0), 0xFFFF5555u);
    EXPECT_EQ(linux_vidkit_setpixels(0, 0, 1, 0, 0, 0, 0, 0, nullptr, nullptr), 0);
}

// Masked rows against the rule pixel by pixel: a set bit draws, a clear bit keeps the layer, a
// column past the mask's width draws. The mask starts at every bit offset within a byte, the
// rows mix runs of full, empty and partial bytes, and the pixels are palette indexes, direct
// colours or both.
TEST_F(Console, MaskedRowsDrawExactlyTheSetBits) {
    // The image is 70 pixels wide over a 96-bit mask, which is 12 bytes per row for 3 rows. With a
    // start column of 40, image columns 56..69 fall past the mask's width and always draw.
    constexpr int W = 70, H = 3, MW = 96;
    struct {
        const char *what;
        uint32_t (*value)(int x, int y);
    } sources[] = {
        {"palette indexes", [](int x, int y) { return uint32_t(x * 3 + y) & 0xFF; }},
        {"direct colours", [](int x, int y) { return 0x80000000u | uint32_t(x << 8 | y); }},
        {"both",
         [](int x, int y) {
             return x % 5 == 0 ? uint32_t(x + y) & 0xF : 0x80000000u | uint32_t(x << 8 | y);
         }},
    };
    // Runs of full bytes ending in partial or empty ones, partial bytes between empty ones; each
    // row starts at a different place in the pattern.
    const uint8_t pattern[] = {0xFF, 0xFF, 0x5A, 0x00, 0xFF, 0x81, 0x00, 0x00, 0xFF,
                               0xFF, 0xFF, 0x7E, 0x00, 0x01, 0xFF, 0xFE, 0x80, 0xFF};
    // Each row starts five pattern entries further on than the row above. So row 1 begins at
    // pattern[(12+5) % 18], which is pattern[17].
    std::vector<uint8_t> bits(size_t(MW) / 8 * H);
    for (size_t i = 0; i < bits.size(); ++i)
        bits[i] = pattern[(i + i / (MW / 8) * 5) % sizeof pattern];
    const apc_mask mask = {bits.data(), MW, H};
    // bit() is the reference rule. A column past MW always draws; otherwise bit k = my*MW + mx is
    // read highest bit first.
    auto bit = [&](int mx, int my) {
        const size_t k = size_t(my) * MW + size_t(mx);
        return mx >= MW || (bits[k >> 3] & (0x80 >> (k & 7))) != 0;
    };
    const uint32_t *palette = linux_vidkit_get_palette();
    for (const auto &s : sources) {
        std::vector<uint32_t> px(size_t(W) * H);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                px[size_t(y) * W + x] = s.value(x, y);
        const apc_pixmap pm = {px.data(), nullptr, W, H};
        // The start columns cover bit offsets 0, 1, 3 and 7 within a byte, a byte boundary at 8,
        // one past it at 9, and 40, which runs the image off the mask's end.
        for (int mask_x : {0, 1, 3, 7, 8, 9, 40}) {
            // A fresh console per case makes each drawing land on a plain W x H ramp layer.
            fresh_console();
            draw_ramp(W, H);
            ASSERT_EQ(linux_vidkit_setpixels(0, 0, W - 1, H - 1, 0, 0, mask_x, 0, &pm, &mask), 1);
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    const uint32_t v = px[size_t(y) * W + x];
                    const uint32_t drawn =
                        (((v & 0x80000000u) ? v : palette[v & 0xFFFF]) & 0xFFFFFF) | 0xFF000000u;
                    ASSERT_EQ(pixel(x, y), bit(mask_x + x, y) ? drawn : ramp(x, y))
                        << s.what << ", mask from column " << mask_x << ", at " << x << "," << y;
                }
        }
    }
}

// The layer grows to take a drawing below or beside it: the pixels drawn before keep their
// place and the new area starts empty.
TEST_F(Console, GrowingTheLayerKeepsItsPixelsInPlace) {
    // One pixel drawn outside the 16x16 ramp grows the layer to reach it. "Taller only" at (3,40)
    // gives 16x41, and "wider only" at (40,3) gives 41x16.
    struct {
        const char *what;
        int x, y; // one pixel drawn here
    } cases[] = {
        {"taller only", 3, 40},
        {"wider only", 40, 3},
        {"both", 40, 40},
    };
    for (const auto &c : cases) {
        fresh_console();
        draw_ramp(16, 16);
        uint32_t one = 0x80123456u;
        const apc_pixmap pm = {&one, nullptr, 1, 1};
        ASSERT_EQ(linux_vidkit_setpixels(c.x, c.y, c.x, c.y, 0, 0, 0, 0, &pm, nullptr), 1);
        EXPECT_EQ(linux_vidkit_get_pixel_width(), std::max(16, c.x + 1)) << c.what;
        EXPECT_EQ(linux_vidkit_get_pixel_height(), std::max(16, c.y + 1)) << c.what;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                ASSERT_EQ(pixel(x, y), ramp(x, y)) << c.what << " at " << x << "," << y;
        EXPECT_EQ(pixel(c.x, c.y), 0xFF123456u) << c.what;
        EXPECT_EQ(pixel(c.x - 1, c.y), 0u) << c.what;
        // In the grown layer's last row, column 0 is new and empty when the layer grew taller.
        // When it did not, that row is still ramp row 15.
        EXPECT_EQ(pixel(0, std::max(16, c.y + 1) - 1), c.y >= 16 ? 0u : ramp(0, 15)) << c.what;
    }
}

// With no layer, the call returns 0 and reports a layer width of 0. A buffer sized 32x16 against
// the 16x16 layer, or a stride of 8 below the width, each return -1, and the dirty state is kept.
// A null buffer returns 0.
TEST_F(Console, CopyDirtyPixelsResults) {
    std::vector<uint32_t> dst(64 * 64);
    int ox = -1, oy, ow, oh, lw = -1, lh = -1;
    EXPECT_EQ(
        linux_vidkit_copy_dirty_pixels(dst.data(), 16, 16, 16, 1, &ox, &oy, &ow, &oh, &lw, &lh), 0)
        << "no layer";
    EXPECT_EQ(lw, 0);
    draw_ramp(16, 16);
    EXPECT_EQ(
        linux_vidkit_copy_dirty_pixels(dst.data(), 32, 16, 32, 0, &ox, &oy, &ow, &oh, &lw, &lh),
        -1);
    EXPECT_EQ(linux_vidkit_is_pixel_dirty(), 1) << "a size mismatch keeps the dirty state";
    EXPECT_EQ(linux_vidkit_copy_dirty_pixels(nullptr, 32, 16, 32, 0, &ox, &oy, &ow, &oh, &lw, &lh),
              0);
    EXPECT_EQ(
        linux_vidkit_copy_dirty_pixels(dst.data(), 16, 16, 8, 0, &ox, &oy, &ow, &oh, &lw, &lh), -1)
        << "stride below the width";
    // A stride of 20 is accepted, so pixel (5,3) lands at 3*20+5. The copy returns 256 and clears
    // the dirty state.
    ASSERT_EQ(
        linux_vidkit_copy_dirty_pixels(dst.data(), 16, 16, 20, 0, &ox, &oy, &ow, &oh, &lw, &lh),
        256);
    EXPECT_EQ(dst[3 * 20 + 5], ramp(5, 3));
    EXPECT_EQ(linux_vidkit_is_pixel_dirty(), 0);
    EXPECT_EQ(
        linux_vidkit_copy_dirty_pixels(dst.data(), 16, 16, 16, 0, &ox, &oy, &ow, &oh, &lw, &lh), 0);
    // Flag 1 copies the whole layer even when nothing is dirty. Once the layer is cleared, it
    // finds no data and returns 0.
    EXPECT_EQ(
        linux_vidkit_copy_dirty_pixels(dst.data(), 16, 16, 16, 1, &ox, &oy, &ow, &oh, &lw, &lh),
        256);
    linux_vidkit_clear_pixels();
    EXPECT_EQ(linux_vidkit_has_sixel_data(), 0);
    EXPECT_EQ(
        linux_vidkit_copy_dirty_pixels(dst.data(), 16, 16, 16, 1, &ox, &oy, &ow, &oh, &lw, &lh), 0)
        << "no data";
}

// Cleanup frees the grid and the layer, restores palette entry 2 and the video flags, and returns
// the cursor to column 1. The host foreground goes back to 0xAAAAAA.
TEST_F(Console, CleanupReturnsToLoadTimeValues) {
    vidkit_textattr(0x4F);
    vidkit_setpalette(2, 0xFFFF, 0, 0);
    vidkit_setvideoflags(0x10);
    vidkit_setcolour(3, 4);
    vidkit_gotoxy(9, 9);
    draw_ramp(8, 8);
    linux_vidkit_cleanup();
    EXPECT_EQ(linux_vidkit_get_screen_buffer(), nullptr);
    EXPECT_EQ(linux_vidkit_get_pixel_buffer(), nullptr);
    EXPECT_EQ(linux_vidkit_get_palette()[2], 0x00AA00u);
    EXPECT_EQ(vidkit_getvideoflags(), 0);
    EXPECT_EQ(vidkit_wherex(), 1);
    EXPECT_EQ(linux_vidkit_get_fg_color(), 0xAAAAAAu);
    // Without cells the operations change nothing and the rectangle ones still report 1.
    vidkit_putch('x');
    vidkit_clrscr();
    uint8_t pairs[2] = {'a', 7};
    EXPECT_EQ(vidkit_puttext(1, 1, 1, 1, pairs), 1);
    EXPECT_EQ(vidkit_movetext(1, 1, 2, 2, 3, 3), 1);
    // initvidkit brings back attribute 7 and a blank grid after cleanup.
    ASSERT_EQ(initvidkit(0), 0);
    text_info ti;
    vidkit_gettextinfo(&ti);
    EXPECT_EQ(ti.text_attr, 7);
    EXPECT_EQ(cell(1, 1).ch, ' ');
}

} // namespace
