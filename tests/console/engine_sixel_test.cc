// Sixel images drawn by the engine into the console's pixel layer: the drawing rules, hostile
// numbers, and an image cut off part way.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "console_fixture.h"

namespace {

using namespace console_test;

class Sixel : public ::testing::Test {
  protected:
    void SetUp() override { fresh_console(); }
    void TearDown() override { linux_vidkit_cleanup(); }
};

const std::string DCS = "\x1bP", ST = "\x1b\\";

// The layer's pixel (x, y) without its alpha; -1 outside the layer or where nothing is drawn.
long px(int x, int y) {
    const uint32_t *b = linux_vidkit_get_pixel_buffer();
    if (!b || x < 0 || y < 0 || x >= linux_vidkit_get_pixel_width() ||
        y >= linux_vidkit_get_pixel_height())
        return -1;
    const uint32_t v = b[size_t(y) * size_t(linux_vidkit_get_pixel_width()) + size_t(x)];
    return v == 0 ? -1 : long(v & 0xFFFFFF);
}

long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

constexpr long RED = 0xFF0000, GREEN = 0x00FF00, BLUE = 0x0000FF, NONE = -1;
const std::string red = "#1;2;100;0;0", green = "#2;2;0;100;0", blue = "#3;2;0;0;100";

// The pixel checks of one image.
struct probe {
    int x, y;
    long rgb;
};

TEST_F(Sixel, ImagesPaintTheirBandsIntoThePixelLayer) {
    struct {
        const char *what;
        std::string before, image;
        std::vector<probe> probes;
    } cases[] = {
        {"one sixel, default aspect 2: one column of 12 rows",
         "",
         "q" + red + "~",
         {{0, 0, RED}, {0, 11, RED}, {0, 12, NONE}, {1, 0, NONE}}},
        {"aspect 1 from the first parameter", "", "9q" + red + "~", {{0, 5, RED}, {0, 6, NONE}}},
        {"aspect 5 from the first parameter", "", "2q" + red + "~", {{0, 29, RED}, {0, 30, NONE}}},
        {"a repeat count", "", "q" + green + "!5~", {{0, 0, GREEN}, {4, 11, GREEN}, {5, 0, NONE}}},
        {"raster attributes set the pixel's height and width",
         "",
         "q\"1;3" + red + "~~",
         {{5, 5, RED}, {6, 0, NONE}, {0, 6, NONE}}},
        {"the bits of one sixel: '@' is the top bit only, the rest the background (P2 0)",
         "",
         "q" + red + "@",
         {{0, 0, RED}, {0, 1, RED}, {0, 2, 0x000000}, {0, 11, 0x000000}}},
        {"the raster height left below the bands is filled with the background, raster wide",
         "",
         "q\"1;1;3;20" + red + "~",
         {{0, 5, RED},
          {1, 5, NONE},
          {0, 6, 0x000000},
          {2, 19, 0x000000},
          {3, 6, NONE},
          {0, 20, NONE}}},
        {"a raster fill larger than the console is cut at its edges",
         "",
         "q\"1;1;8000;8000" + red + "~",
         {{0, 5, RED}, {0, 6, 0x000000}, {639, 399, 0x000000}, {640, 6, NONE}, {0, 400, NONE}}},
        {"raster attributes after the first data character change nothing",
         "",
         "q" + red + "~\"5;5;100;50~",
         {{1, 11, RED}, {1, 12, NONE}, {2, 0, NONE}, {0, 12, NONE}}},
        {"'-' starts the next band below",
         "",
         "q" + red + "~-" + blue + "~",
         {{0, 11, RED}, {0, 12, BLUE}, {0, 23, BLUE}}},
        {"'$' goes back: the second pass only adds set bits",
         "",
         "q" + red + "@$" + blue + "A",
         {{0, 0, RED}, {0, 1, RED}, {0, 2, BLUE}, {0, 3, BLUE}, {0, 4, 0x000000}}},
        {"P2 1 keeps the pixels under clear bits",
         DCS + "q" + blue + "~" + ST + "\x1b[H",
         "0;1q" + red + "A",
         {{0, 0, BLUE}, {0, 1, BLUE}, {0, 2, RED}, {0, 3, RED}, {0, 4, BLUE}}},
        {"percentages above 100 count as 100", "", "q#1;2;250;0;0~", {{0, 0, RED}}},
        // A register number that would wrap the entry (register 0 at palette entry 298, as this
        // console has the extended palette) round to 0, the text background: the register is the
        // palette's last, and the background stays black.
        {"a register wrapping to entry 0 is the last one",
         "",
         "q#4294966998;2;0;100;0@",
         {{0, 0, GREEN}, {0, 1, GREEN}, {0, 2, 0x000000}, {0, 11, 0x000000}}},
        {"a repeat past the layer is clipped to the console's width",
         "",
         "q" + red + "!40000~",
         {{639, 0, RED}, {639, 11, RED}, {640, 0, NONE}}},
        {"single columns running past the right edge stop at it",
         "",
         "q" + red + "!636~~~~~~~",
         {{635, 0, RED}, {639, 0, RED}, {639, 11, RED}, {640, 0, NONE}}},
        {"'$' after columns past the edge goes back to the image's left",
         "",
         "q" + red + "!636~~~~~~~$" + green + "~",
         {{0, 0, GREEN}, {0, 11, GREEN}, {1, 0, RED}}},
        {"a later pass's repeat crossing the edge paints only its set bits",
         "",
         "q" + red + "!630~$" + green + "!635?!10A",
         {{629, 2, RED},
          {632, 2, NONE},
          {636, 0, NONE},
          {636, 2, GREEN},
          {639, 3, GREEN},
          {639, 4, NONE},
          {640, 2, NONE}}},
        {"a repeat three pixels wide crossing the edge",
         "",
         "q\"1;3" + red + "!213~~",
         {{638, 0, RED}, {639, 5, RED}, {639, 6, NONE}, {640, 0, NONE}}},
        {"columns one pixel high, first and later pass",
         "",
         "9q" + red + "@A$" + green + "?@",
         {{0, 0, RED},
          {1, 0, GREEN},
          {1, 1, RED},
          {1, 2, 0x000000},
          {1, 5, 0x000000},
          {1, 6, NONE}}},
        {"columns two pixels high, first and later pass",
         "",
         "q" + red + "@A$" + green + "?@",
         {{1, 0, GREEN},
          {1, 1, GREEN},
          {1, 2, RED},
          {1, 3, RED},
          {1, 4, 0x000000},
          {1, 11, 0x000000},
          {1, 12, NONE}}},
        {"columns three pixels high, first and later pass",
         "",
         "3q" + red + "@A$" + green + "?@",
         {{0, 2, RED},
          {1, 0, GREEN},
          {1, 2, GREEN},
          {1, 3, RED},
          {1, 5, RED},
          {1, 6, 0x000000},
          {1, 17, 0x000000},
          {1, 18, NONE}}},
        {"P2 1: runs and columns keep the pixels under clear bits",
         DCS + "q" + blue + "!8~" + ST + "\x1b[H",
         "0;1q" + red + "!3AAA",
         {{0, 0, BLUE}, {2, 2, RED}, {4, 3, RED}, {4, 4, BLUE}, {5, 2, BLUE}, {7, 11, BLUE}}},
        {"P2 1 with raster sizes: the first column's clear bits stay clear",
         DCS + "q" + blue + "!8~" + ST + "\x1b[H",
         "0;1q\"1;1;4;6" + red + "AA",
         {{0, 0, BLUE}, {0, 1, RED}, {0, 2, BLUE}, {1, 5, BLUE}, {2, 1, BLUE}}},
        {"an image started near the right edge is cut at it",
         "\x1b[1;78H",
         "q" + red + "!40~",
         {{615, 0, NONE}, {616, 0, RED}, {639, 11, RED}, {640, 0, NONE}}},
        {"a sixel numbered past the console's width draws nothing beyond it",
         "",
         "q" + red + "!639~" + green + "!3~",
         {{638, 0, RED}, {639, 0, GREEN}, {640, 0, NONE}}},
    };
    for (const auto &c : cases) {
        fresh_console();
        engine_fixture e;
        if (!c.before.empty())
            e.write(c.before);
        e.write(DCS + c.image + ST);
        for (const auto &p : c.probes)
            EXPECT_EQ(px(p.x, p.y), p.rgb) << c.what << " at " << p.x << "," << p.y;
        EXPECT_EQ(e->sixel.sixel_state, 0) << c.what;
    }
}

// Colour registers are palette entries from 298 on (this console has the extended palette), up
// to the palette's last; defining one leaves the entries below them (text colours, the mode
// palette) as they were.
TEST_F(Sixel, RegistersAreThePaletteEntriesAboveTheTextColours) {
    struct {
        std::string define;
        size_t entry;
        uint32_t rgb;
    } cases[] = {
        {"#0;2;0;100;0", 298, 0x00FF00},
        {"#3;2;100;0;0", 301, 0xFF0000},
        {"#65236;2;0;0;100", 65534, 0x0000FF},
        {"#65237;2;100;100;0", 65535, 0xFFFF00},
        {"#4294967295;2;0;100;100", 65535, 0x00FFFF},
        {"#18446744073709551615;2;100;0;100", 65535, 0xFF00FF},
    };
    for (const auto &c : cases) {
        fresh_console();
        engine_fixture e;
        const uint32_t *palette = linux_vidkit_get_palette();
        const std::vector<uint32_t> below(palette, palette + 298);
        e.write(DCS + "q" + c.define + "~" + ST);
        EXPECT_EQ(palette[c.entry] & 0xFFFFFF, c.rgb) << c.define;
        EXPECT_EQ(std::vector<uint32_t>(palette, palette + 298), below) << c.define;
    }
}

TEST_F(Sixel, ScrollingPlacesTheImageAtTheCursorAndTheCursorBelowIt) {
    engine_fixture e;
    e.write("\x1b[3;5H" + DCS + "q" + red + "~~-~" + ST);
    // Cell (5, 3) starts at pixel (32, 32); two bands of 12 rows end at pixel row 55, in text
    // row 4; the cursor goes to the row below it, in the image's first column.
    EXPECT_EQ(px(31, 32), NONE);
    EXPECT_EQ(px(32, 32), RED);
    EXPECT_EQ(px(32, 55), RED);
    EXPECT_EQ(vidkit_wherex(), 5);
    EXPECT_EQ(vidkit_wherey(), 5);
    EXPECT_EQ(int(linux_state.cursor_type), VDK_NORMALCURSOR);
}

TEST_F(Sixel, ATallImageScrollsTheTextOrOverdrawsItsLastBand) {
    // 30 bands of 12 rows: 360 pixel rows on a 24-row terminal of 16-pixel rows (384).
    std::string image = "q" + red;
    for (int i = 0; i < 40; ++i)
        image += "~-";
    for (bool scrolling : {true, false}) {
        fresh_console();
        engine_fixture e;
        e.write("top line\r\n");
        if (!scrolling)
            e.write("\x1b[?80h");
        e.write("\x1b[2;1H" + DCS + image + ST);
        if (scrolling) {
            EXPECT_NE(row_text(1), "top line") << "the text scrolled up";
            EXPECT_EQ(vidkit_wherey(), 24);
        } else {
            EXPECT_EQ(row_text(1), "top line") << "nothing scrolled";
            EXPECT_EQ(px(0, 383), RED) << "the bands stop at the terminal's bottom";
        }
        EXPECT_EQ(e->sixel.sixel_state, 0);
    }
}

// Numbers from the remote that would size or address memory: each image, ended or cut off, leaves
// the cursor shown where it was (image scrolling off), draws within the console's pixel area, and
// the process's peak memory grows by less than 64 MiB.
TEST_F(Sixel, HostileNumbersAreClampedBeforeTheyAllocate) {
    const long rss0 = peak_rss_kib();
    // Each image starts at cell (7, 4), pixel (48, 48). below: the row under the image, where
    // image scrolling puts the cursor (pixel sizes clamped to 1-10, so bands of 6 to 60 rows).
    struct {
        const char *image;
        int below;
    } cases[] = {
        {"q\"2147483647;100000;4294967295;4294967295#1~~~-~~~", 12}, // two bands of 60 rows
        {"q#4294967295;2;200;0;0~~", 5},
        {"q#18446744073709551615;2;99999999999999999999999;0;0~", 5},
        {"99999999999999999999999;99999999999999999999999q~", 5},
        {"q!4294967295~!18446744073709551616~-!99999999999999999999~", 6},
        {"q\"0;0;0;0~", 5},
        {"q\"1;1;8000;8000~", 5},
    };
    // Each image ends at ST, or is cut off by a CAN, which ends it without its raster fill; with
    // image scrolling off the cursor goes back where it was.
    for (bool scrolling : {false, true}) {
        for (const std::string &end : {ST, std::string("\x18")}) {
            for (const auto &c : cases) {
                const std::string what = c.image + std::string(end == ST ? " (ST)" : " (CAN)") +
                                         (scrolling ? " scrolling" : "");
                fresh_console();
                engine_fixture e;
                e.write(std::string(scrolling ? "" : "\x1b[?80h") + "\x1b[4;7H");
                e.write(DCS + c.image + end);
                EXPECT_EQ(e->sixel.sixel_state, 0) << what;
                EXPECT_EQ(e->sixel.band_pixels, nullptr) << what;
                EXPECT_LE(linux_vidkit_get_pixel_width(), 640) << what;
                EXPECT_LE(linux_vidkit_get_pixel_height(), 400) << what;
                EXPECT_EQ(vidkit_wherex(), 7) << what;
                EXPECT_EQ(vidkit_wherey(), scrolling ? c.below : 4) << what;
                EXPECT_EQ(int(linux_state.cursor_type), VDK_NORMALCURSOR) << what;
            }
        }
    }
    EXPECT_LT(peak_rss_kib() - rss0, 64 * 1024);
}

// A 4-row terminal at the console's bottom and bands of 60 pixel rows: scrolling by whole text
// rows cannot fit the second band, which is cut at the console's last pixel row.
TEST_F(Sixel, ABandTallerThanTheRowsLeftStaysInsideTheConsole) {
    engine_fixture e(12, 4, 100, 132, 70, 22);
    e.write(DCS + "q\"10;1" + red + "~-~" + ST);
    EXPECT_EQ(e->sixel.sixel_state, 0);
    EXPECT_LE(linux_vidkit_get_pixel_height(), 400);
    // The cursor's row below the image scrolled the region once more: the cut band's pixels
    // moved up one text row with it.
    EXPECT_EQ(px(552, 378), RED);
    EXPECT_GE(vidkit_wherey(), 22);
    EXPECT_LE(vidkit_wherey(), 25);
}

// CAN, SUB or a new control string inside an image end it as its own end does: the cursor shown
// where the image leaves it, the buffers freed, and the bytes after it printed there.
TEST_F(Sixel, AnImageCutOffEndsLikeAFinishedOne) {
    // A steady block cursor before the image: its shape, not the default one, comes back.
    const std::string image = "\x1b[2 q\x1b[3;5H" + DCS + "q" + red + "~~-~~";
    struct {
        const char *what;
        std::string cut;
        int ctrl_after;
    } cases[] = {
        {"ST", ST, CTRL_NONE},         {"CAN", "\x18", CTRL_NONE},
        {"SUB", "\x1a", CTRL_NONE},    {"a new DCS", "\x1bP", CTRL_DCS},
        {"an APC", "\x1b_", CTRL_APC},
    };
    for (bool scrolling : {true, false}) {
        for (const auto &c : cases) {
            fresh_console();
            engine_fixture e;
            if (!scrolling)
                e.write("\x1b[?80h");
            e.write(image);
            EXPECT_EQ(e->sixel.sixel_state, 2);
            EXPECT_EQ(int(linux_state.cursor_type), VDK_NOCURSOR) << "hidden while drawing";
            e.write(c.cut);
            EXPECT_EQ(e->ctrl_string_type, c.ctrl_after) << c.what;
            // A new DCS is examined afresh.
            EXPECT_EQ(e->sixel.sixel_state, c.ctrl_after == CTRL_DCS ? 1 : 0) << c.what;
            EXPECT_EQ(e->sixel.band_pixels, nullptr) << c.what;
            EXPECT_EQ(e->sixel.band_mask, nullptr) << c.what;
            EXPECT_EQ(int(linux_state.cursor_type), VDK_SOLIDCURSOR) << c.what;
            EXPECT_EQ(e->cursor_shape, VDK_SOLIDCURSOR) << c.what;
            // With scrolling the image starts at the cursor's cell, else at the layer's corner.
            const int ox = scrolling ? 32 : 0, oy = scrolling ? 32 : 0;
            EXPECT_EQ(px(ox, oy), RED) << c.what << ": the drawn bands stay";
            EXPECT_EQ(px(ox + 1, oy + 23), RED) << c.what << ": the band cut off is drawn";
            if (c.ctrl_after != CTRL_NONE)
                e.write(ST);
            e.write("Z");
            const int want_row = scrolling ? 5 : 3;
            EXPECT_EQ(row_text(want_row), std::string(4, ' ') + "Z")
                << c.what << (scrolling ? " (scrolling)" : " (no scrolling)");
        }
    }
}

// An engine ended while an image is still coming (for a new size or a new connection) leaves the
// console as it stands to the engine that follows: the band under way is not drawn, and nothing
// scrolls or moves for the image; only the cursor it hid is shown again. (Ending the image there
// scrolled the screen on the console the next engine had taken over.)
TEST_F(Sixel, AnEngineEndedDuringAnImageLeavesTheConsoleAsItStands) {
    for (bool scrolling : {true, false}) {
        SCOPED_TRACE(scrolling ? "image scrolling" : "no image scrolling");
        fresh_console();
        {
            engine_fixture e;
            if (!scrolling)
                e.write("\x1b[?80h");
            e.write("top line\x1b[24;3H" + DCS + "q" + red + "~~~~");
            ASSERT_EQ(e->sixel.sixel_state, 2);
            EXPECT_EQ(int(linux_state.cursor_type), VDK_NOCURSOR) << "hidden while drawing";
        }
        EXPECT_EQ(row_text(1), "top line") << "nothing scrolled";
        EXPECT_EQ(px(16, 23 * 16), NONE) << "the band under way is not drawn";
        EXPECT_EQ(px(0, 0), NONE);
        EXPECT_EQ(int(linux_state.cursor_type), VDK_NORMALCURSOR);
    }
}

TEST_F(Sixel, ImageBytesSplitAcrossWritesDrawTheSame) {
    const std::string stream = DCS + "q\"1;1;20;12#1;2;100;0;0!7~#2;2;0;100;0!13N-#1!20o" + ST;
    std::vector<long> whole;
    {
        engine_fixture e;
        e.write(stream);
        for (int y = 0; y < 14; ++y)
            for (int x = 0; x < 21; ++x)
                whole.push_back(px(x, y));
    }
    for (size_t chunk : {1u, 2u, 3u, 7u}) {
        fresh_console();
        engine_fixture e;
        for (size_t at = 0; at < stream.size(); at += chunk)
            e.write(stream.substr(at, chunk));
        std::vector<long> split;
        for (int y = 0; y < 14; ++y)
            for (int x = 0; x < 21; ++x)
                split.push_back(px(x, y));
        EXPECT_EQ(split, whole) << "chunks of " << chunk;
    }
    EXPECT_EQ(whole[0], RED);
    EXPECT_EQ(whole[7], GREEN);
}

} // namespace
