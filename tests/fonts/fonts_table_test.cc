// The built-in font table: rows, descriptions, code pages, sizes, and glyphs checked against
// bitmaps read by hand from the Debian source fonts (xxd of the PSF files, the component
// placements of the pixel TrueType faces) or worked out from the character sets' definitions.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "console/conio_fonts.h"

namespace {

struct expected_row {
    int font;
    const char *desc;
    int cp;
    bool has16, has14, has8, has20;
};

// The table as the console's font list defines it.
const expected_row kRows[] = {
    {0, "Codepage 437 English", 0, true, true, true, true},
    {1, "Codepage 1251 Cyrillic, (swiss)", 1, true, false, false, false},
    {2, "Russian koi8-r", 3, true, true, true, false},
    {3, "ISO-8859-2 Central European", 4, true, true, true, false},
    {4, "ISO-8859-4 Baltic wide (VGA 9bit mapped)", 5, true, false, false, false},
    {5, "Codepage 866 (c) Russian", 6, true, false, false, false},
    {6, "ISO-8859-9 Turkish", 7, true, false, false, false},
    {7, "haik8 codepage (use only with armscii8 screenmap)", 22, true, true, true, false},
    {8, "ISO-8859-8 Hebrew", 8, true, true, true, false},
    {9, "Ukrainian font koi8-u", 9, true, true, true, false},
    {10, "ISO-8859-15 West European, (thin)", 10, true, false, false, false},
    {11, "ISO-8859-4 Baltic (VGA 9bit mapped)", 5, true, true, true, false},
    {12, "Russian koi8-r (b)", 3, true, false, false, false},
    {13, "ISO-8859-4 Baltic wide", 5, true, false, false, false},
    {14, "ISO-8859-5 Cyrillic", 11, true, true, true, false},
    {15, "ARMSCII-8 Character set", 21, true, true, true, false},
    {16, "ISO-8859-15 West European", 10, true, true, true, false},
    {17, "Codepage 850 Multilingual Latin I, (thin)", 12, true, false, true, false},
    {18, "Codepage 850 Multilingual Latin I", 12, true, true, true, false},
    {19, "Codepage 865 Norwegian, (thin)", 14, true, false, true, false},
    {20, "Codepage 1251 Cyrillic", 1, true, true, true, false},
    {21, "ISO-8859-7 Greek", 16, true, true, true, false},
    {22, "Russian koi8-r (c)", 3, true, false, false, false},
    {23, "ISO-8859-4 Baltic", 5, true, true, true, false},
    {24, "ISO-8859-1 West European", 17, true, true, true, false},
    {25, "Codepage 866 Russian", 18, true, true, true, false},
    {26, "Codepage 437 English, (thin)", 0, true, false, true, false},
    {27, "Codepage 866 (b) Russian", 18, true, false, false, false},
    {28, "Codepage 865 Norwegian", 14, true, true, true, false},
    {29, "Ukrainian font cp866u", 19, true, true, true, false},
    {30, "ISO-8859-1 West European, (thin)", 17, true, false, false, false},
    {31, "Codepage 1131 Belarusian, (swiss)", 20, true, false, false, false},
    {32, "Commodore 64 (UPPER)", 24, true, false, true, false},
    {33, "Commodore 64 (Lower)", 25, true, false, true, false},
    {34, "Commodore 128 (UPPER)", 24, true, false, true, false},
    {35, "Commodore 128 (Lower)", 25, true, false, true, false},
    {36, "Atari", 23, true, false, true, false},
    {37, "P0T NOoDLE (Amiga)", 17, true, true, false, false},
    {38, "mO'sOul (Amiga)", 17, true, false, true, false},
    {39, "MicroKnight Plus (Amiga)", 17, true, false, false, false},
    {40, "Topaz Plus (Amiga)", 17, true, false, false, false},
    {41, "MicroKnight (Amiga)", 17, true, false, true, false},
    {42, "Topaz (Amiga)", 17, true, true, false, false},
    {43, "Prestel", 26, true, false, false, true},
    {44, "Atari ST", 28, true, false, true, false},
};

constexpr int kGlyphBytes16 = 16, kGlyphBytes14 = 14, kGlyphBytes8 = 8, kGlyphBytes20 = 40;

std::vector<unsigned char> glyph(const unsigned char *data, int bytes_per_glyph, int ch) {
    const unsigned char *g = data + ch * bytes_per_glyph;
    return std::vector<unsigned char>(g, g + bytes_per_glyph);
}

std::vector<unsigned char> g16(int font, int ch) {
    return glyph(conio_fontdata[font].eight_by_sixteen, kGlyphBytes16, ch);
}
std::vector<unsigned char> g14(int font, int ch) {
    return glyph(conio_fontdata[font].eight_by_fourteen, kGlyphBytes14, ch);
}
std::vector<unsigned char> g8(int font, int ch) {
    return glyph(conio_fontdata[font].eight_by_eight, kGlyphBytes8, ch);
}
std::vector<unsigned char> g20(int font, int ch) {
    return glyph(conio_fontdata[font].twelve_by_twenty, kGlyphBytes20, ch);
}

bool blank(const std::vector<unsigned char> &g) {
    for (unsigned char b : g)
        if (b != 0)
            return false;
    return true;
}

std::vector<unsigned char> repeat(unsigned char value, int n) {
    return std::vector<unsigned char>(n, value);
}

TEST(FontTable, BuiltInRowsMatchTheFontList) {
    ASSERT_EQ(sizeof(kRows) / sizeof(kRows[0]), static_cast<size_t>(CONIO_BUILTIN_FONTS));
    for (const expected_row &r : kRows) {
        SCOPED_TRACE("font " + std::to_string(r.font));
        const font_entry &e = conio_fontdata[r.font];
        ASSERT_NE(e.desc, nullptr);
        EXPECT_STREQ(e.desc, r.desc);
        EXPECT_EQ(e.cp, r.cp);
        EXPECT_EQ(e.eight_by_sixteen != nullptr, r.has16);
        EXPECT_EQ(e.eight_by_fourteen != nullptr, r.has14);
        EXPECT_EQ(e.eight_by_eight != nullptr, r.has8);
        EXPECT_EQ(e.twelve_by_twenty != nullptr, r.has20);
    }
}

TEST(FontTable, EveryBuiltInFontHasEightBySixteenAndOnlyZeroAndPrestelHaveTwelveByTwenty) {
    for (int f = 0; f < CONIO_BUILTIN_FONTS; f++) {
        SCOPED_TRACE("font " + std::to_string(f));
        EXPECT_NE(conio_fontdata[f].eight_by_sixteen, nullptr);
        EXPECT_EQ(conio_fontdata[f].twelve_by_twenty != nullptr, f == 0 || f == 43);
    }
}

TEST(FontTable, SlotsAndEndRowAreEmpty) {
    for (int f = CONIO_BUILTIN_FONTS; f < CONIO_FONT_ROWS; f++) {
        SCOPED_TRACE("row " + std::to_string(f));
        const font_entry &e = conio_fontdata[f];
        EXPECT_EQ(e.eight_by_sixteen, nullptr);
        EXPECT_EQ(e.eight_by_fourteen, nullptr);
        EXPECT_EQ(e.eight_by_eight, nullptr);
        EXPECT_EQ(e.twelve_by_twenty, nullptr);
        EXPECT_EQ(e.desc, nullptr);
        EXPECT_EQ(e.cp, 0);
    }
}

TEST(FontTable, OnlyFonts32And34ShareBitmaps) {
    const font_entry &c64 = conio_fontdata[32], &c128 = conio_fontdata[34];
    EXPECT_EQ(c64.eight_by_sixteen, c128.eight_by_sixteen);
    EXPECT_EQ(c64.eight_by_eight, c128.eight_by_eight);
    std::set<const unsigned char *> seen;
    for (int f = 0; f < CONIO_BUILTIN_FONTS; f++) {
        if (f == 34)
            continue;
        const font_entry &e = conio_fontdata[f];
        for (const unsigned char *p :
             {e.eight_by_sixteen, e.eight_by_fourteen, e.eight_by_eight, e.twelve_by_twenty}) {
            if (p != nullptr) {
                EXPECT_TRUE(seen.insert(p).second)
                    << "font " << f << " reuses another font's array";
            }
        }
    }
}

// Every font draws something for every printable ASCII position: a code page mapped to a
// missing glyph would leave a blank there.
TEST(FontTable, PrintableAsciiIsNeverBlank) {
    for (int f = 0; f < CONIO_BUILTIN_FONTS; f++) {
        for (int ch = 0x21; ch <= 0x7E; ch++) {
            SCOPED_TRACE("font " + std::to_string(f) + " byte " + std::to_string(ch));
            const font_entry &e = conio_fontdata[f];
            EXPECT_FALSE(blank(g16(f, ch)));
            if (e.eight_by_fourteen) {
                EXPECT_FALSE(blank(g14(f, ch)));
            }
            if (e.eight_by_eight) {
                EXPECT_FALSE(blank(g8(f, ch)));
            }
            if (e.twelve_by_twenty) {
                EXPECT_FALSE(blank(g20(f, ch)));
            }
        }
    }
}

// Code page 437 is complete in every size: only NUL, space and 0xFF (no-break space) are
// blank.
TEST(Cp437, EveryGlyphIsDrawnInEverySize) {
    for (int ch = 0; ch < 256; ch++) {
        SCOPED_TRACE("byte " + std::to_string(ch));
        bool want_blank = ch == 0x00 || ch == 0x20 || ch == 0xFF;
        EXPECT_EQ(blank(g16(0, ch)), want_blank);
        EXPECT_EQ(blank(g14(0, ch)), want_blank);
        EXPECT_EQ(blank(g8(0, ch)), want_blank);
        EXPECT_EQ(blank(g20(0, ch)), want_blank);
    }
}

TEST(Cp437, GlyphsMatchTheVgaSourceFont) {
    // Uni2-VGA16.psf, glyph 0x41 ('A').
    EXPECT_EQ(g16(0, 'A'),
              (std::vector<unsigned char>{0x00, 0x00, 0x10, 0x38, 0x6C, 0xC6, 0xC6, 0xFE, 0xC6,
                                          0xC6, 0xC6, 0xC6, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(g14(0, 'A'), (std::vector<unsigned char>{0x00, 0x00, 0x10, 0x38, 0x6C, 0xC6, 0xC6,
                                                       0xFE, 0xC6, 0xC6, 0xC6, 0xC6, 0x00, 0x00}));
    EXPECT_EQ(g8(0, 'A'),
              (std::vector<unsigned char>{0x38, 0x6C, 0xC6, 0xFE, 0xC6, 0xC6, 0xC6, 0x00}));
    // 'a' (Uni2-VGA16 glyph 0x61).
    EXPECT_EQ(g16(0, 'a'),
              (std::vector<unsigned char>{0x00, 0x00, 0x00, 0x00, 0x00, 0x78, 0x0C, 0x7C, 0xCC,
                                          0xCC, 0xCC, 0x76, 0x00, 0x00, 0x00, 0x00}));
    // 0xDB full block, 0xB0 light shade, 0xB1 medium shade.
    EXPECT_EQ(g16(0, 0xDB), repeat(0xFF, 16));
    EXPECT_EQ(g14(0, 0xDB), repeat(0xFF, 14));
    EXPECT_EQ(g8(0, 0xDB), repeat(0xFF, 8));
    std::vector<unsigned char> light16, medium16, light8;
    for (int i = 0; i < 8; i++) {
        light16.insert(light16.end(), {0x11, 0x44});
        medium16.insert(medium16.end(), {0x55, 0xAA});
    }
    for (int i = 0; i < 4; i++)
        light8.insert(light8.end(), {0x22, 0x88});
    EXPECT_EQ(g16(0, 0xB0), light16);
    EXPECT_EQ(g16(0, 0xB1), medium16);
    EXPECT_EQ(g8(0, 0xB0), light8);
    // NUL and space are blank.
    EXPECT_EQ(g16(0, 0x00), repeat(0x00, 16));
    EXPECT_EQ(g8(0, 0x20), repeat(0x00, 8));
    // 0x01 is the smiling face (FullCyrSlav-VGA16.psf, glyph 0x86).
    EXPECT_EQ(g16(0, 0x01),
              (std::vector<unsigned char>{0x00, 0x00, 0x7E, 0x81, 0xA5, 0x81, 0x81, 0xA5, 0x99,
                                          0x81, 0x81, 0x7E, 0x00, 0x00, 0x00, 0x00}));
}

// Code page 437's '|' stands for the broken bar, and the font draws it so (Uni2-VGA16 glyph
// 0x1F); a page without that flag keeps the solid bar (glyph 0x7C).
TEST(Cp437, BarIsBrokenWhereTheCodePageSaysSo) {
    EXPECT_EQ(g16(0, 0x7C),
              (std::vector<unsigned char>{0x00, 0x00, 0x18, 0x18, 0x18, 0x18, 0x00, 0x18, 0x18,
                                          0x18, 0x18, 0x18, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(g16(24, 0x7C),
              (std::vector<unsigned char>{0x00, 0x00, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18,
                                          0x18, 0x18, 0x18, 0x00, 0x00, 0x00, 0x00}));
}

// The widest console-setup files let the up arrow stand in for the triangle and single lines
// for double ones; code page 437 needs the real glyphs (FullCyrSlav-VGA16.psf glyphs 0xB9,
// 0xBA, 0xC6, 0xC9; FullCyrSlav-Terminus20x10.psf glyph 0xBA).
TEST(Cp437, TrianglesAndDoubleLinesAreTheirOwnGlyphs) {
    EXPECT_EQ(g16(0, 0x1E),
              (std::vector<unsigned char>{0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x38, 0x38, 0x7C,
                                          0x7C, 0xFE, 0xFE, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(g16(0, 0x1F),
              (std::vector<unsigned char>{0x00, 0x00, 0xFE, 0xFE, 0x7C, 0x7C, 0x38, 0x38, 0x10,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(g16(0, 0xBA), repeat(0x36, 16));
    EXPECT_EQ(g16(0, 0xC9),
              (std::vector<unsigned char>{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3F, 0x30, 0x37,
                                          0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36}));
    std::vector<unsigned char> double_vertical;
    for (int i = 0; i < 20; i++)
        double_vertical.insert(double_vertical.end(), {0x0A, 0x00});
    EXPECT_EQ(g20(0, 0xBA), double_vertical);
    EXPECT_NE(g8(0, 0xBA), g8(0, 0xB3)) << "8 rows: double and single vertical lines differ";
}

// Terminus 20x10 'A' (Uni3-Terminus20x10.psf glyph 0x41) set one column in from the left of
// the 12-pixel cell; the pixels sit in bits 15-4 of each big-endian row pair.
TEST(Cp437, TwelveByTwentyGlyphs) {
    std::vector<unsigned char> a;
    auto rows = [&a](int n, unsigned char hi, unsigned char lo) {
        for (int i = 0; i < n; i++)
            a.insert(a.end(), {hi, lo});
    };
    rows(3, 0x00, 0x00);
    rows(1, 0x1F, 0x00);
    rows(5, 0x20, 0x80);
    rows(1, 0x3F, 0x80);
    rows(6, 0x20, 0x80);
    rows(4, 0x00, 0x00);
    EXPECT_EQ(g20(0, 'A'), a);
    std::vector<unsigned char> full;
    for (int i = 0; i < 20; i++)
        full.insert(full.end(), {0xFF, 0xF0});
    EXPECT_EQ(g20(0, 0xDB), full);
    for (int f : {0, 43})
        for (int ch = 0; ch < 256; ch++)
            for (int row = 0; row < 20; row++)
                ASSERT_EQ(g20(f, ch)[2 * row + 1] & 0x0F, 0)
                    << "font " << f << " byte " << ch << " row " << row;
}

// The same letter drawn by the same face must appear wherever a code page places it: this
// catches a code page whose bytes are mapped to the wrong characters.
TEST(CodePages, LettersLandWhereEachCodePagePutsThem) {
    struct same {
        int font_a, ch_a, font_b, ch_b;
    };
    const same cases[] = {
        {2, 0xC1, 0, 'a'},    // KOI8-R 0xC1 is Cyrillic a, drawn as the Latin one
        {20, 0xE0, 0, 'a'},   // CP1251 0xE0 is Cyrillic a
        {25, 0xA0, 0, 'a'},   // CP866 0xA0 is Cyrillic a
        {14, 0xD0, 0, 'a'},   // ISO-8859-5 0xD0 is Cyrillic a
        {24, 0xE9, 0, 0x82},  // ISO-8859-1 0xE9 and CP437 0x82 are both e acute
        {18, 0x82, 0, 0x82},  // CP850 keeps CP437's e acute
        {28, 0x9B, 18, 0x9B}, // CP865 0x9B and CP850 0x9B are both o slash
        {0, 0xE1, 24, 0xDF},  // CP437 0xE1 and ISO-8859-1 0xDF are both sharp s
        {16, 0xA4, 20, 0x88}, // ISO-8859-15 0xA4 and CP1251 0x88 are both the euro sign
    };
    for (const same &c : cases) {
        SCOPED_TRACE("font " + std::to_string(c.font_a) + " byte " + std::to_string(c.ch_a));
        EXPECT_EQ(g16(c.font_a, c.ch_a), g16(c.font_b, c.ch_b));
    }
    // Hebrew alef at ISO-8859-8 0xE0 (Hebrew-VGA16.psf glyph 0x9E).
    EXPECT_EQ(g16(8, 0xE0),
              (std::vector<unsigned char>{0x00, 0x00, 0x00, 0x00, 0xC6, 0xC6, 0x66, 0x76, 0xDC,
                                          0xCC, 0xC6, 0xC6, 0x00, 0x00, 0x00, 0x00}));
    // The C1 range of an ISO page holds no characters.
    for (int ch = 0x80; ch < 0xA0; ch++)
        EXPECT_TRUE(blank(g16(24, ch))) << "byte " << ch;
}

// Commodore 64 'A' (fonts-sixtyfour C-64-Regular.ttf, pixel runs of glyph "A"); the 16-row
// form shows every row twice. The lower-case set has 'a' at 0x41 and 'A' at 0x61.
TEST(HomeComputers, CommodoreGlyphs) {
    const std::vector<unsigned char> a8 = {0x18, 0x3C, 0x66, 0x7E, 0x66, 0x66, 0x66, 0x00};
    EXPECT_EQ(g8(32, 'A'), a8);
    std::vector<unsigned char> a16;
    for (unsigned char b : a8)
        a16.insert(a16.end(), {b, b});
    EXPECT_EQ(g16(32, 'A'), a16);
    EXPECT_EQ(g8(33, 0x61), a8);
    EXPECT_NE(g8(33, 0x41), a8);
    EXPECT_EQ(g8(33, 0x41), g8(36, 'a')) << "the Atari font takes its letters from the same face";
    // PETSCII 0xC1-0xDF repeat 0x61-0x7F; control bytes are blank.
    for (int ch = 0; ch < 32; ch++) {
        EXPECT_EQ(g8(32, 0xC0 + ch), g8(32, 0x60 + ch)) << "byte " << (0xC0 + ch);
        EXPECT_TRUE(blank(g8(32, ch)));
        EXPECT_TRUE(blank(g8(32, 0x80 + ch)));
    }
}

// ATASCII draws bytes 0x80-0xFF as the inverse video of 0x00-0x7F.
TEST(HomeComputers, AtariUpperHalfIsInverse) {
    for (int ch = 0; ch < 128; ch++) {
        std::vector<unsigned char> lo = g8(36, ch), hi = g8(36, ch + 128);
        for (size_t i = 0; i < lo.size(); i++)
            ASSERT_EQ(hi[i], static_cast<unsigned char>(~lo[i])) << "byte " << ch;
    }
    EXPECT_EQ(g8(36, 0xA0), repeat(0xFF, 8)) << "inverse space";
}

// Prestel mosaics: two columns by three bands (16 rows: 5, 6, 5; 20 rows: 7, 6, 7); bit 0 of
// the character is the top left cell, bit 6 the bottom right.
TEST(HomeComputers, PrestelMosaics) {
    std::vector<unsigned char> top_left = repeat(0x00, 16);
    for (int r = 0; r < 5; r++)
        top_left[r] = 0xF0;
    EXPECT_EQ(g16(43, 0xA1), top_left);
    EXPECT_EQ(g16(43, 0xB5), repeat(0xF0, 16)) << "left column";
    EXPECT_EQ(g16(43, 0xEA), repeat(0x0F, 16)) << "right column";
    EXPECT_EQ(g16(43, 0xFF), repeat(0xFF, 16));
    EXPECT_TRUE(blank(g16(43, 0xA0)));
    std::vector<unsigned char> middle_right = repeat(0x00, 40);
    for (int r = 7; r < 13; r++) {
        middle_right[2 * r] = 0x03;
        middle_right[2 * r + 1] = 0xF0;
    }
    EXPECT_EQ(g20(43, 0xA8), middle_right);
    // The UK set: 0x23 is the pound sign, 0x5F the hash, and 0xC0-0xDF repeat the letters.
    EXPECT_EQ(g16(43, 0x5F), g16(0, '#'));
    EXPECT_NE(g16(43, 0x23), g16(0, '#'));
    EXPECT_EQ(g16(43, 0xC1), g16(43, 0x41));
}

} // namespace
