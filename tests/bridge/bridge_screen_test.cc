// Screen, scrollback, font and pixel export, and the settings that rebuild the engine.
#include "bridge_test_util.h"

#include <cstring>
#include <fstream>
#include <sstream>

using namespace bridge_test;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

namespace {

// The flag bit that marks a cell colour as 24-bit RGB rather than a palette index.
constexpr uint32_t RGB = 0x80000000u;

screen_cell cell(uint8_t ch, uint8_t attr, uint32_t fg, uint32_t bg, uint8_t flags = 0) {
    // Field order follows screen_cell: attribute, character, an unused zero byte, flags, then the
    // two colours.
    return screen_cell{attr, ch, 0, flags, fg, bg};
}

// Writes one cell through the console's text-block call, using 1-based coordinates as both
// corners.
void put_cell(int x, int y, screen_cell c) { vidkit_vmem_puttext(x, y, x, y, &c); }

struct copied {
    uint32_t word, fg, bg;
};

// Exports the whole screen and keeps only the first cell, the one every packing test writes to.
copied copy_first_cell() {
    const int n = quillex_get_screen_width() * quillex_get_screen_height();
    const size_t cells = static_cast<size_t>(n);
    std::vector<uint32_t> w(cells), fg(cells), bg(cells);
    EXPECT_EQ(quillex_get_screen_buffer_rgb(w.data(), fg.data(), bg.data(), n), n);
    return {w[0], fg[0], bg[0]};
}

// Words and colours worked by hand from the packing rule and the CGA palette.
TEST_F(BridgeTest, ScreenWordsPackTheCellAndItsColours) {
    struct row {
        const char *name;
        screen_cell c;
        int video_flags;
        uint32_t word, fg, bg;
    } rows[] = {
        {"index colours", cell('A', 0x1F, 15, 1), 0, 0x010F1F41, 0xFFFFFF, 0x0000AA},
        {"underline", cell('A', 0x1F, 15, 1, CELL_FLAG_UNDERLINE), 0, 0x018F1F41, 0xFFFFFF,
         0x0000AA},
        {"blink bit in a blinking mode", cell('A', 0x9F, 15, 9), 0, 0x090F9F41, 0xFFFFFF, 0x0000AA},
        {"bright background in a no-blink mode", cell('A', 0x9F, 15, 9), 4, 0x090F1F41, 0xFFFFFF,
         0x5555FF},
        {"RGB equal to palette 6", cell('A', 0x07, RGB | 0xAA5500, 0), 0, 0x00060741, 0xAA5500, 0},
        {"RGB tie between 0 and 1 takes 0", cell('A', 0x1F, RGB | 0x000055, 1), 0, 0x01001F41,
         0x000055, 0x0000AA},
        {"RGB background nearest 12", cell('B', 0x07, 7, RGB | 0xFF5050), 0, 0x0C070742, 0xAAAAAA,
         0xFF5050},
    };
    for (const row &r : rows) {
        vidkit_setvideoflags(r.video_flags);
        put_cell(1, 1, r.c);
        copied got = copy_first_cell();
        EXPECT_EQ(got.word, r.word) << r.name;
        EXPECT_EQ(got.fg, r.fg) << r.name;
        EXPECT_EQ(got.bg, r.bg) << r.name;
    }
    // The video flags are console state shared with later tests, so they are reset to 0.
    vidkit_setvideoflags(0);
}

TEST_F(BridgeTest, ShortCopyWritesCountWordsAndClearsAllDirtyState) {
    // Cell (80,25) lies beyond the first ten words, yet a 10-word copy still clears the whole
    // dirty state.
    put_cell(80, 25, cell('Z', 0x07, 7, 0));
    ASSERT_EQ(quillex_is_screen_dirty(), 1);
    std::vector<uint32_t> w(11, 0xDEADBEEF);
    EXPECT_EQ(quillex_get_screen_buffer(w.data(), 10), 10);
    // The eleventh word keeps its fill: the copy writes exactly the count asked for.
    EXPECT_EQ(w[10], 0xDEADBEEFu);
    EXPECT_EQ(quillex_is_screen_dirty(), 0);
    int x1, y1, x2, y2;
    EXPECT_EQ(quillex_get_dirty_region(&x1, &y1, &x2, &y2), 0);
    // A null buffer or a zero count copies nothing and returns 0; a null out-pointer makes the
    // region query return 0.
    EXPECT_EQ(quillex_get_screen_buffer(nullptr, 10), 0);
    EXPECT_EQ(quillex_get_screen_buffer(w.data(), 0), 0);
    EXPECT_EQ(quillex_get_dirty_region(nullptr, &y1, &x2, &y2), 0);
}

TEST_F(BridgeTest, DirtyRegionReportsTheChangedCells) {
    std::vector<uint32_t> w(80 * 25);
    // The full copy clears the dirty state, so the region afterwards covers only the two new
    // cells.
    quillex_get_screen_buffer(w.data(), 80 * 25);
    put_cell(5, 3, cell('a', 0x07, 7, 0));
    put_cell(9, 4, cell('b', 0x07, 7, 0));
    int x1 = -1, y1 = -1, x2 = -1, y2 = -1;
    ASSERT_EQ(quillex_get_dirty_region(&x1, &y1, &x2, &y2), 1);
    // The region is 0-based and inclusive: 1-based cells (5,3) and (9,4) give x 4..8 and y 2..3.
    EXPECT_EQ(x1, 4);
    EXPECT_EQ(y1, 2);
    EXPECT_EQ(x2, 8);
    EXPECT_EQ(y2, 3);
}

TEST_F(BridgeTest, PaletteAndConsoleGetters) {
    uint32_t pal[16];
    ASSERT_EQ(quillex_get_palette(pal), 1);
    EXPECT_EQ(pal[0], 0x000000u);
    EXPECT_EQ(pal[6], 0xAA5500u);
    EXPECT_EQ(pal[15], 0xFFFFFFu);
    EXPECT_EQ(quillex_get_palette(nullptr), 0);
    EXPECT_EQ(quillex_get_screen_width(), 80);
    EXPECT_EQ(quillex_get_screen_height(), 25);
    // The cursor getters return the same 1-based coordinates vidkit_gotoxy took.
    vidkit_gotoxy(7, 3);
    EXPECT_EQ(quillex_get_cursor_x(), 7);
    EXPECT_EQ(quillex_get_cursor_y(), 3);
}

// Three lines scrolled off: line 0 is the newest of them, 132 cells wide on 80 columns.
TEST_F(BridgeTest, ScrollbackLineZeroIsTheNewestLineThatLeftTheScreen) {
    std::string text;
    for (int i = 1; i <= 26; ++i)
        text += "line " + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\r\n";
    scrollback_info info{};
    ASSERT_EQ(quillex_get_scrollback_info(&info), 1);
    // A fresh engine has already pushed lines into the scrollback, so counts are compared with
    // this starting value.
    const uint32_t before = info.lines_filled; // the fresh engine's own clear screen
    playing_peer peer(text);
    ASSERT_TRUE(connect_raw(peer.port()));
    process_until(text.size());
    ASSERT_EQ(quillex_get_scrollback_info(&info), 1);
    // 26 lines plus the cursor's empty row on a 24-row terminal leave 3 lines scrolled off: 26 + 1
    // - 24 = 3.
    EXPECT_EQ(info.lines_filled, before + 3);
    EXPECT_EQ(info.capacity, 1000u);
    EXPECT_EQ(info.line_width, 132u);
    std::vector<uint32_t> w(132 * 3 + 1, 0xDEADBEEF);
    // The count returned is in cells: one line is 132 words, the scrollback width, even on an
    // 80-column screen.
    ASSERT_EQ(quillex_get_scrollback_buffer(0, 1, w.data(), int(w.size())), 132);
    std::string line0;
    for (int x = 0; x < 7; ++x)
        line0 += char(w[size_t(x)] & 0xFF);
    EXPECT_EQ(line0, "line 03");
    EXPECT_EQ(w[132], 0xDEADBEEFu);
    // Lines 1 and 2 follow, older first; asking past the filled lines gives what is there.
    ASSERT_EQ(quillex_get_scrollback_buffer(1, 2, w.data(), int(w.size())), 264);
    EXPECT_EQ(char(w[6] & 0xFF), '2');
    EXPECT_EQ(char(w[132 + 6] & 0xFF), '1');
    // Asking past the filled lines gives what is there.
    const int last = int(info.lines_filled) - 1;
    EXPECT_EQ(quillex_get_scrollback_buffer(last, 5, w.data(), int(w.size())), 132);
    struct bad {
        int first, lines;
    } bads[] = {{last + 1, 1}, {-1, 1}, {0, 0}};
    for (const bad &b : bads)
        EXPECT_EQ(quillex_get_scrollback_buffer(b.first, b.lines, w.data(), int(w.size())), 0)
            << b.first << "," << b.lines;
}

// More lines than the ring holds: the ring wraps, and line k is still the k-th newest line that
// left the screen, also for the lines stored before the wrap point.
TEST_F(BridgeTest, ScrollbackAcrossTheRingsWrap) {
    scrollback_info info{};
    ASSERT_EQ(quillex_get_scrollback_info(&info), 1);
    const int before = int(info.lines_filled); // the fresh engine's own clear screen
    // The wrap arithmetic below assumes the starting lines are fewer than the 77 that overflow the
    // ring.
    ASSERT_LE(before, 77);
    // 1100 lines "L0001".."L1100", each ended by CR LF: 1100 + 1 - 24 = 1077 of them scroll off.
    std::string text;
    char line[16];
    for (int i = 1; i <= 1100; ++i) {
        snprintf(line, sizeof line, "L%04d\r\n", i);
        text += line;
    }
    playing_peer peer(text);
    ASSERT_TRUE(connect_raw(peer.port()));
    process_until(text.size(), 10000);
    ASSERT_EQ(quillex_get_scrollback_info(&info), 1);
    // 1077 + before lines were pushed into a 1000-line ring, so it reports full.
    ASSERT_EQ(info.lines_filled, 1000u);
    std::vector<uint32_t> w(size_t(132) * 1000);
    ASSERT_EQ(quillex_get_scrollback_buffer(0, 1000, w.data(), int(w.size())), 132 * 1000);
    // Line k holds text line 1077 - k: "L1077" first, "L0078" last.
    int wrong = 0;
    for (int k = 0; k < 1000; ++k) {
        std::string got;
        for (int x = 0; x < 5; ++x)
            got += char(w[size_t(k) * 132 + size_t(x)] & 0xFF);
        // Worked: k = 0 holds "L1077", the last line to leave; k = 999 holds 1077 - 999 = "L0078";
        // the 77 older lines were overwritten.
        snprintf(line, sizeof line, "L%04d", 1077 - k);
        if (got != line && wrong++ < 5)
            ADD_FAILURE() << "line " << k << ": " << got << ", want " << line;
    }
    EXPECT_EQ(wrong, 0);
    // A window that starts after the wrap point: lines 990..999.
    std::vector<uint32_t> tail(132 * 10);
    ASSERT_EQ(quillex_get_scrollback_buffer(990, 10, tail.data(), int(tail.size())), 1320);
    EXPECT_EQ(char(tail[0] & 0xFF), 'L');
    EXPECT_EQ(std::string({char(tail[1] & 0xFF), char(tail[2] & 0xFF), char(tail[3] & 0xFF),
                           char(tail[4] & 0xFF)}),
              "0087");
    EXPECT_EQ(std::string({char(tail[132 * 9 + 3] & 0xFF), char(tail[132 * 9 + 4] & 0xFF)}), "78");
}

// In the scrollback the colours are packed from the attribute and the low bits of B, also for
// RGB cells (no nearest-colour mapping there).
TEST_F(BridgeTest, ScrolledRgbCellPacksAttributeAndLowBits) {
    put_cell(1, 1, cell('A', 0x1F, RGB | 0xAA5500, RGB | 0x000055));
    // On screen the RGB foreground maps to palette 6 and the RGB background to 0 by the
    // nearest-colour rule.
    EXPECT_EQ(copy_first_cell().word, 0x00061F41u);
    halcy_scrollup(g_halcy);
    uint32_t w[132];
    uint32_t fg[132], bg[132];
    ASSERT_EQ(quillex_get_scrollback_buffer_rgb(0, 1, w, fg, bg, 132), 132);
    // The scrollback word differs from the screen word: it keeps the attribute's 0x0F in the third
    // byte and takes 5 from the background's low bits 0x55, while the RGB arrays keep the exact
    // colours.
    EXPECT_EQ(w[0], 0x050F1F41u);
    EXPECT_EQ(fg[0], 0xAA5500u);
    EXPECT_EQ(bg[0], 0x000055u);
}

// A cell the engine printed with a bright or blinking background, copied from the screen and,
// after it scrolled off, from the scrollback: both words give the attribute's background nibble
// (the blink bit included) and the RGB arrays the colour shown, whichever order the remote set
// the blink bit and the colour in. SGR 5 in a blinking mode leaves the background word as it
// was, so the two orders leave different words in the cell.
TEST_F(BridgeTest, BlinkingAndBrightBackgroundsAgreeInWordsColoursAndScrollback) {
    struct row {
        const char *name;
        int video_flags;
        const char *sgr;
        uint32_t word, bg;
    } rows[] = {
        {"blink after the colour, blinking", 0, "\x1b[44;5m", 0x09079741, 0x0000AA},
        {"blink before the colour, blinking", 0, "\x1b[5;44m", 0x09079741, 0x0000AA},
        {"plain background, blinking", 0, "\x1b[44m", 0x01071741, 0x0000AA},
        {"bright form in a blinking mode does nothing", 0, "\x1b[104m", 0x00070741, 0x000000},
        {"blink after the colour, bright backgrounds", 4, "\x1b[44;5m", 0x09071741, 0x5555FF},
        {"blink before the colour, bright backgrounds", 4, "\x1b[5;44m", 0x09071741, 0x5555FF},
        {"bright form, bright backgrounds", 4, "\x1b[104m", 0x09071741, 0x5555FF},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        vidkit_setvideoflags(r.video_flags);
        const std::string text = std::string("\x1b[H\x1b[0m") + r.sgr + "A\x1b[0m";
        halcy_write(g_halcy, text.data(), int(text.size()), nullptr, 0, nullptr);
        const copied screen = copy_first_cell();
        EXPECT_EQ(screen.word, r.word);
        EXPECT_EQ(screen.fg, 0xAAAAAAu);
        EXPECT_EQ(screen.bg, r.bg);
        // Scrolling the line off must leave the word and colours exactly as the screen export gave
        // them.
        halcy_scrollup(g_halcy);
        uint32_t w[132], fg[132], bg[132];
        ASSERT_EQ(quillex_get_scrollback_buffer_rgb(0, 1, w, fg, bg, 132), 132);
        EXPECT_EQ(w[0], r.word);
        EXPECT_EQ(fg[0], 0xAAAAAAu);
        EXPECT_EQ(bg[0], r.bg);
    }
    vidkit_setvideoflags(0);
}

TEST_F(BridgeTest, TerminalSizeRules) {
    halcy_state *engine = g_halcy;
    // Width 1001 and height 0 are both refused: the width stays 80 and the engine pointer is
    // unchanged.
    quillex_set_terminal_size(1001, 25);
    quillex_set_terminal_size(80, 0);
    EXPECT_EQ(g_term_width.load(), 80);
    EXPECT_EQ(g_halcy, engine);
    // Setting the size already in use keeps the same engine.
    quillex_set_terminal_size(80, 24);
    EXPECT_EQ(g_halcy, engine);
    // A new size rebuilds the engine, and the scrollback line width follows the new width, 200.
    quillex_set_terminal_size(200, 60);
    EXPECT_EQ(quillex_get_screen_width(), 200);
    EXPECT_EQ(quillex_get_screen_height(), 60);
    ASSERT_NE(g_halcy, nullptr);
    EXPECT_EQ(g_halcy->term_width, 200);
    scrollback_info info{};
    quillex_get_scrollback_info(&info);
    EXPECT_EQ(info.line_width, 200u);
}

TEST_F(BridgeTest, ScreenModeTable) {
    struct row {
        int index, native, emulation, video_mode;
    } rows[] = {{0, 1, 0, -1},    {4, 10, 0, -1}, {9, 17, 1, 147}, {10, 18, 1, 148},
                {11, 19, 1, 149}, {12, 1, 0, -1}, {-3, 1, 0, -1}};
    for (const row &r : rows) {
        CaptureStderr();
        quillex_set_screen_mode(r.index);
        std::string err = GetCapturedStderr();
        EXPECT_EQ(g_screen_mode, r.native) << r.index;
        EXPECT_EQ(g_emulation, r.emulation) << r.index;
        EXPECT_EQ(linux_vidkit_get_video_mode(), r.video_mode) << r.index;
        ASSERT_NE(g_halcy, nullptr);
        EXPECT_EQ(g_halcy->emulation, r.emulation) << r.index;
        int shown = r.index >= 0 && r.index <= 11 ? r.index : 0;
        std::string want = "Screen mode set to: " + std::to_string(shown) + " -> native " +
                           std::to_string(r.native);
        EXPECT_NE(err.find(want), std::string::npos) << err;
    }
}

TEST_F(BridgeTest, ClearScreenGivesAFreshEngineAndEmptyScrollback) {
    // The cell is scrolled off so that the scrollback holds an 'A' before the clear.
    put_cell(1, 1, cell('A', 0x1F, RGB | 0xAA5500, 1));
    halcy_scrollup(g_halcy);
    quillex_clear_screen();
    scrollback_info info{};
    quillex_get_scrollback_info(&info);
    std::vector<uint32_t> w(size_t(info.lines_filled) * 132 + 1);
    int n = quillex_get_scrollback_buffer(0, int(info.lines_filled), w.data(), int(w.size()));
    // After the clear no scrollback cell may hold the 'A', and the screen starts blank.
    for (int i = 0; i < n; ++i)
        ASSERT_NE(w[size_t(i)] & 0xFF, uint32_t('A')) << i;
    EXPECT_EQ(copy_first_cell().word & 0xFF, uint32_t(' '));
}

TEST_F(BridgeTest, FontBitmapNeedsTheWholeFont) {
    std::vector<uint8_t> buf(4098, 0xEE);
    CaptureStderr();
    // The bitmap needs 2 header bytes plus 256 glyphs of 16 bytes, 4098 in all; one byte less is
    // refused with a message.
    EXPECT_EQ(quillex_get_font_bitmap(buf.data(), 4097), 0);
    EXPECT_NE(GetCapturedStderr().find("Font bitmap buffer too small: need 4098, have 4097"),
              std::string::npos);
    EXPECT_EQ(quillex_get_font_bitmap(buf.data(), 2), 0);
    ASSERT_EQ(quillex_get_font_bitmap(buf.data(), 4098), 4098);
    // The header gives glyph width 8 and height 16; glyph c starts at byte 2 + c * 16.
    EXPECT_EQ(buf[0], 8);
    EXPECT_EQ(buf[1], 16);
    // The VGA font's 'A'.
    const uint8_t glyph_a[16] = {0x00, 0x00, 0x10, 0x38, 0x6C, 0xC6, 0xC6, 0xFE,
                                 0xC6, 0xC6, 0xC6, 0xC6, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(memcmp(buf.data() + 2 + 'A' * 16, glyph_a, 16), 0);
    EXPECT_EQ(linux_vidkit_get_char_pixel_height(), 16);
}

TEST_F(BridgeTest, FontSelection) {
    EXPECT_EQ(quillex_set_font("No Such Font"), 0);
    EXPECT_EQ(quillex_set_font(nullptr), 0);
    EXPECT_NE(quillex_set_font("Russian koi8-r"), 0);
    EXPECT_EQ(quillex_get_current_font_id(), 2);
    EXPECT_STREQ(g_font_name, "Russian koi8-r");
    // Id 256 is out of range, and id 200 is in range but has no font loaded.
    EXPECT_EQ(quillex_set_font_by_id(256), 0);
    EXPECT_EQ(quillex_set_font_by_id(200), 0); // an empty download slot
    EXPECT_NE(quillex_set_font_by_id(3), 0);
    EXPECT_EQ(quillex_get_current_font_id(), 3);
    // Choosing a font by id leaves the stored name from the last by-name choice unchanged.
    EXPECT_STREQ(g_font_name, "Russian koi8-r");
    // A clear screen gives a fresh engine; the getter never reads the replaced one.
    quillex_clear_screen();
    // After the rebuild the id comes from the new engine, and any valid id will do.
    EXPECT_GE(quillex_get_current_font_id(), 0);
}

TEST(BridgeFonts, SetFontBeforeInitIsRefused) {
    quillex_destroy();
    EXPECT_EQ(quillex_set_font("Codepage 437 English"), 0);
}

TEST_F(BridgeTest, PixelLayerExports) {
    EXPECT_EQ(quillex_has_sixel_data(), 0);
    uint32_t px[4] = {};
    EXPECT_EQ(quillex_get_sixel_buffer(px, 4), 0);
    uint32_t image[4] = {RGB | 0x112233, RGB | 0x445566, RGB | 0x778899, RGB | 0xAABBCC};
    apc_pixmap pm{image, nullptr, 2, 2};
    // A 2x2 RGB pixmap is placed at the layer's origin; the layer can be larger than the image.
    ASSERT_NE(linux_vidkit_setpixels(0, 0, 1, 1, 0, 0, 0, 0, &pm, nullptr), 0);
    EXPECT_EQ(quillex_has_sixel_data(), 1);
    EXPECT_EQ(quillex_is_sixel_dirty(), 1);
    int w = 0, h = 0;
    ASSERT_EQ(quillex_get_sixel_dimensions(&w, &h), 1);
    ASSERT_GE(w, 2);
    ASSERT_GE(h, 2);
    EXPECT_EQ(quillex_get_sixel_dimensions(nullptr, &h), 0);
    std::vector<uint32_t> all(static_cast<size_t>(w * h));
    EXPECT_EQ(quillex_get_sixel_buffer(all.data(), w * h), w * h);
    EXPECT_EQ(all[0] & 0xFFFFFF, 0x112233u);
    // Row-major layout: the pixmap's bottom-right pixel sits at index w + 1.
    EXPECT_EQ(all[size_t(w) + 1] & 0xFFFFFF, 0xAABBCCu);
    // Reading the buffer clears the pixel layer's dirty flag.
    EXPECT_EQ(quillex_is_sixel_dirty(), 0);
    int ox, oy, ow, oh, lw, lh;
    // A null height out-pointer makes the whole copy fail with 0.
    EXPECT_EQ(quillex_copy_sixel_pixels(all.data(), w, h, w, 1, &ox, &oy, &ow, &oh, &lw, nullptr),
              0);
    EXPECT_GT(quillex_copy_sixel_pixels(all.data(), w, h, w, 1, &ox, &oy, &ow, &oh, &lw, &lh), 0);
    EXPECT_EQ(lw, w);
    EXPECT_EQ(lh, h);
}

TEST_F(BridgeTest, DebugDumpWritesCellsAndCursor) {
    put_cell(2, 1, cell('Q', 0x1E, 14, 1, CELL_FLAG_UNDERLINE));
    vidkit_gotoxy(3, 2);
    std::string path = testing::TempDir() + "/bridge_dump_" + std::to_string(getpid()) + ".txt";
    // A null path, a row count of 0 and an unwritable directory each make the dump return 0.
    EXPECT_EQ(quillex_debug_dump_screen(nullptr, 1), 0);
    EXPECT_EQ(quillex_debug_dump_screen(path.c_str(), 0), 0);
    EXPECT_EQ(quillex_debug_dump_screen("/nonexistent/dir/x", 1), 0);
    ASSERT_EQ(quillex_debug_dump_screen(path.c_str(), 1), 1);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string dump = ss.str();
    unlink(path.c_str());
    // Asking for 1 row writes only "Row 0"; cell 2 is listed as [01], so columns are 0-based.
    EXPECT_EQ(dump.rfind("Screen: 80x25\nPalette[0..15]: 000000 0000AA", 0), 0u) << dump;
    EXPECT_NE(dump.find("Row 0:\n"), std::string::npos);
    EXPECT_EQ(dump.find("Row 1:\n"), std::string::npos);
    EXPECT_NE(dump.find("  [01] ch=0x51 attr=0x1E fg=0x0000000E bg=0x00000001 flags=0x01\n"),
              std::string::npos);
    // The cursor line shows the 1-based position set by vidkit_gotoxy.
    EXPECT_NE(dump.find("\nCursor: type=2 visible=1 x=3 y=2\n"), std::string::npos) << dump;
}

// After destroy there is no console grid and no engine: every export that copies from them gives
// nothing (and the ones that take the console lock find a lock that still exists), the palette and
// the font are the defaults, and the settings that rebuild the engine build none.
TEST(BridgeNoConsole, ExportsAfterDestroyGiveNothingAndBuildNoEngine) {
    ASSERT_EQ(quillex_init(), 1);
    put_cell(1, 1, cell('A', 0x1F, 15, 1));
    quillex_destroy();
    std::vector<uint32_t> w(132 * 60, 0xDEADBEEF);
    EXPECT_EQ(quillex_get_screen_buffer(w.data(), int(w.size())), 0);
    // With no grid the copy returns 0 and leaves the buffer untouched.
    EXPECT_EQ(w[0], 0xDEADBEEFu);
    EXPECT_EQ(quillex_is_screen_dirty(), 0);
    int x1 = -1, y1 = -1, x2 = -1, y2 = -1;
    EXPECT_EQ(quillex_get_dirty_region(&x1, &y1, &x2, &y2), 0);
    uint32_t pal[16] = {};
    ASSERT_EQ(quillex_get_palette(pal), 1);
    EXPECT_EQ(pal[6], 0xAA5500u);
    // Nonzero starting values show that the call zeroes every field when there is no engine.
    scrollback_info info{7, 7, 7};
    ASSERT_EQ(quillex_get_scrollback_info(&info), 1);
    EXPECT_EQ(info.lines_filled + info.capacity + info.line_width, 0u);
    EXPECT_EQ(quillex_get_scrollback_buffer(0, 1, w.data(), int(w.size())), 0);
    EXPECT_EQ(quillex_get_sixel_buffer(w.data(), int(w.size())), 0);
    int ox, oy, ow = -1, oh = -1, lw = -1, lh = -1;
    EXPECT_EQ(quillex_copy_sixel_pixels(w.data(), 8, 8, 8, 1, &ox, &oy, &ow, &oh, &lw, &lh), 0);
    // All four output sizes are set to 0 rather than left at -1.
    EXPECT_EQ(ow + oh + lw + lh, 0);
    const uint8_t keys[] = {'k'};
    // Input pushed with no engine must simply be accepted.
    quillex_push_input(keys, 1);
    std::vector<uint8_t> font(4098);
    EXPECT_EQ(quillex_get_font_bitmap(font.data(), int(font.size())), 4098);
    EXPECT_EQ(quillex_get_current_font_id(), 0);
    const std::string dump =
        testing::TempDir() + "/bridge_dump_no_console_" + std::to_string(getpid()) + ".txt";
    ASSERT_EQ(quillex_debug_dump_screen(dump.c_str(), 25), 1);
    std::ifstream in(dump);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(dump.c_str());
    // The dump file is still written, but holds no row section.
    EXPECT_EQ(ss.str().find("Row 0:"), std::string::npos) << ss.str();
    quillex_clear_screen();
    quillex_set_screen_mode(0);
    // Clear screen and screen mode would normally rebuild the engine; after destroy neither builds
    // one.
    EXPECT_EQ(g_halcy, nullptr);
    EXPECT_EQ(quillex_process_data(), 0);
}

} // namespace
