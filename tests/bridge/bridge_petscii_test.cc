// A Commodore board through the bridge: the host's screen modes 9 to 11 run the PETSCII
// emulation on video modes 147 to 149, and what the board sends (colour codes, reverse, the case
// switch) reaches the host through the exported screen words, colours and font.
#include "bridge_test_util.h"

using namespace bridge_test;

namespace {

struct exported {
    std::vector<uint32_t> words, fg, bg;
    int width = 0;
    uint32_t word(int x, int y) const { return words[size_t((y - 1) * width + (x - 1))]; }
    uint32_t fg_at(int x, int y) const { return fg[size_t((y - 1) * width + (x - 1))]; }
    uint32_t bg_at(int x, int y) const { return bg[size_t((y - 1) * width + (x - 1))]; }
};

exported screen() {
    exported s;
    s.width = quillex_get_screen_width();
    const int n = s.width * quillex_get_screen_height();
    s.words.resize(size_t(n));
    s.fg.resize(size_t(n));
    s.bg.resize(size_t(n));
    EXPECT_EQ(quillex_get_screen_buffer_rgb(s.words.data(), s.fg.data(), s.bg.data(), n), n);
    return s;
}

uint8_t ch_of(uint32_t w) { return uint8_t(w & 0xFF); }
uint8_t attr_of(uint32_t w) { return uint8_t(w >> 8 & 0xFF); }

// Plays the bytes to the bridge in the given host screen mode and processes them.
void play(int screen_mode, const std::string &bytes, playing_peer &peer) {
    quillex_set_screen_mode(screen_mode);
    ASSERT_EQ(quillex_connect("127.0.0.1", peer.port(), QUILLEX_PROTO_RAW, nullptr, nullptr), 1);
    ASSERT_TRUE(wait_waiting(int(bytes.size())));
    process_until(bytes.size());
}

TEST_F(BridgeTest, PetsciiColourCodesReverseAndCaseSwitchReachTheExportedCells) {
    // Clear, red A, reverse B, reverse off, lower-case set, c; CR; upper-case set, D.
    const std::string board = "\x93\x1c"
                              "A\x12"
                              "B\x92\x0e"
                              "c\r\x8e"
                              "D";
    struct row {
        int screen_mode, video_mode;
        uint8_t red; // the colour the red code sets in this mode
        int lower_font, upper_font;
    } rows[] = {{9, 147, 2, 33, 32}, {10, 148, 2, 35, 34}, {11, 149, 4, 35, 34}};
    for (const row &r : rows) {
        SCOPED_TRACE("screen mode " + std::to_string(r.screen_mode));
        playing_peer peer(board, 2000);
        play(r.screen_mode, board, peer);
        EXPECT_EQ(linux_vidkit_get_video_mode(), r.video_mode);
        uint32_t pal[16];
        ASSERT_EQ(quillex_get_palette(pal), 1);
        const exported s = screen();
        // Red A: the colour index in the word, and the mode palette's colour in the RGB array.
        EXPECT_EQ(ch_of(s.word(1, 1)), 'A');
        EXPECT_EQ(attr_of(s.word(1, 1)) & 0x0F, r.red);
        EXPECT_EQ(s.word(1, 1) >> 16 & 0x0F, r.red);
        EXPECT_EQ(s.fg_at(1, 1), pal[r.red]);
        // Reverse B: the nibbles exchanged, so the red is now the background.
        EXPECT_EQ(ch_of(s.word(2, 1)), 'B');
        EXPECT_EQ(attr_of(s.word(2, 1)) >> 4 & 0x0F, r.red);
        EXPECT_EQ(s.bg_at(2, 1), pal[r.red]);
        EXPECT_EQ(s.word(2, 1) >> 24 & 0x0F, r.red);
        // c after reverse off: red on the normal background again.
        EXPECT_EQ(ch_of(s.word(3, 1)), 'c');
        EXPECT_EQ(attr_of(s.word(3, 1)) & 0x0F, r.red);
        EXPECT_EQ(ch_of(s.word(1, 2)), 'D') << "CR went to the start of the next row";
        // The case switch: the last one (upper case) is the font the host draws with.
        EXPECT_EQ(quillex_get_current_font_id(), r.upper_font);
        quillex_disconnect();
    }
}

TEST_F(BridgeTest, PetsciiLowerCaseSetIsTheExportedFontAcrossBatches) {
    const std::string board = "\x0e"
                              "hello";
    playing_peer peer(board, 2000);
    play(9, board, peer);
    EXPECT_EQ(quillex_get_current_font_id(), 33);
    // The C64's lower-case set is a font of its own: its glyphs are what the host gets.
    std::vector<uint8_t> lower(2 + 256 * 16), upper(2 + 256 * 16);
    const int got = quillex_get_font_bitmap(lower.data(), int(lower.size()));
    ASSERT_GT(got, 2);
    ASSERT_EQ(quillex_set_font_by_id(32), 1);
    ASSERT_EQ(quillex_get_font_bitmap(upper.data(), int(upper.size())), got);
    EXPECT_NE(lower, upper) << "fonts 32 and 33 draw differently";
    quillex_disconnect();
}

TEST_F(BridgeTest, AnsiScreenModesKeepTheAnsiEmulation) {
    const std::string board = "\x1b[31mA\x1e"
                              "B";
    playing_peer peer(board, 2000);
    play(0, board, peer);
    const exported s = screen();
    EXPECT_EQ(ch_of(s.word(1, 1)), 'A');
    EXPECT_EQ(attr_of(s.word(1, 1)) & 0x0F, 4) << "SGR 31 is red in ANSI";
    int bx = 0;
    for (int x = 1; x <= 3; ++x)
        if (ch_of(s.word(x, 1)) == 'B')
            bx = x;
    ASSERT_NE(bx, 0);
    EXPECT_EQ(attr_of(s.word(bx, 1)) & 0x0F, 4) << "0x1E is no colour code outside PETSCII";
    quillex_disconnect();
}

} // namespace
