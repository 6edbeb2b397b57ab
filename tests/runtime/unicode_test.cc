// Widths, the UTF-8 codec and the code page 437 / Latin-1 conversions. Oracles: glibc's iconv
// (code page 437), python3's strict UTF-8 decoder (validity of random byte strings) and toilet's
// UTF-8 output (box drawing and blocks); every other expected value is literal.
#include "quillexcore/unicode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "rt_test_util.h"

namespace {

// Renders each byte as two lowercase hex digits, high nibble first, so failure messages and
// comparisons show raw bytes; for example byte 0xC3 gives d[12] then d[3], which is "c3".
std::string hex_of(const std::string &s) {
    static const char d[] = "0123456789abcdef";
    std::string h;
    // Iterating as unsigned char keeps c >> 4 within 0..15 for bytes of 0x80 and above; a signed
    // char would index d with a negative value.
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

// iconv from code page 437 of the given bytes.
std::string iconv_from_cp437(const std::string &bytes, const char *to, rt_test::temp_dir &dir) {
    // iconv reads the bytes from a file in the temporary directory. EXPECT rather than ASSERT lets
    // the caller go on with whatever output came back, and the caller then checks its size or
    // content.
    rt_test::write_file(dir / "in", bytes);
    int st = 0;
    std::string out =
        rt_test::run("iconv -f CP437 -t " + std::string(to) + " " + (dir / "in"), &st);
    EXPECT_EQ(st, 0);
    return out;
}

// Position k holds byte 0x80 + k, in order. The iconv comparisons rely on this to find the output
// for each byte by its offset.
std::string high_bytes() {
    std::string b;
    for (int i = 0x80; i <= 0xFF; ++i)
        b += static_cast<char>(i);
    return b;
}

// A four-byte buffer holds any scalar value. An empty string comes back whenever utf8_putc reports
// an error (-1 for no room, -2 for a surrogate or a value above U+10FFFF, as PutcCodes checks).
std::string utf8(uint32_t cp) {
    char buf[4];
    int n = utf8_putc(buf, sizeof buf, cp);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// One output byte per input byte plus the NUL is always enough, because each decoded character
// yields at most one code page byte and takes at least one input byte.
std::string to_cp437(const std::string &text, int *result = nullptr) {
    std::vector<char> out(text.size() + 1);
    size_t count = 0;
    int r = utf8_to_cp437_str(text.c_str(), out.data(), out.size(), '?', &count);
    if (result)
        *result = r;
    // The reported count must equal the position of the NUL, so no converted byte is itself a NUL
    // and the count never runs past the written text.
    EXPECT_EQ(strlen(out.data()), count);
    return std::string(out.data(), count);
}

// ---- Code page 437 table -----------------------------------------------------------------

TEST(Cp437Table, HighHalfEqualsIconvExceptTheAlternateGlyphs) {
    if (!rt_test::have_program("iconv"))
        GTEST_SKIP() << "iconv (libc-bin) is not installed";
    rt_test::temp_dir dir;
    // UTF-32BE gives exactly four bytes per input byte, so 128 bytes must come back as 512. The
    // ASSERT keeps the offset arithmetic below inside the buffer.
    std::string be = iconv_from_cp437(high_bytes(), "UTF-32BE", dir);
    ASSERT_EQ(be.size(), 128u * 4);
    // Bytes whose glyph deliberately differs from the standard one, with what they hold.
    const std::pair<int, uint32_t> alternates[] = {
        {0xE1, 0x03B2}, {0xE2, 0x03B3}, {0xE6, 0x03BC}, {0xE9, 0x03B8}, {0xFE, 0xFFED}};
    for (int b = 0x80; b <= 0xFF; ++b) {
        const unsigned char *p =
            reinterpret_cast<const unsigned char *>(be.data()) + (b - 0x80) * 4;
        // Assembles a big-endian value with p[0] most significant; for example bytes 00 00 25 91
        // give 0x2591.
        uint32_t standard = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (p[2] << 8) | p[3];
        uint32_t want = standard;
        // A byte missing from alternates keeps the iconv value as its expected value.
        for (auto &a : alternates)
            if (a.first == b)
                want = a.second;
        EXPECT_EQ(cp437_unicode_tbl[b], want) << "byte 0x" << std::hex << b;
    }
    // The three shades stay distinct (the standard mapping).
    EXPECT_EQ(cp437_unicode_tbl[0xB0], 0x2591u);
    EXPECT_EQ(cp437_unicode_tbl[0xB1], 0x2592u);
    EXPECT_EQ(cp437_unicode_tbl[0xB2], 0x2593u);
}

TEST(Cp437Table, LowHalfHoldsThePcGlyphs) {
    // Indexed by byte. The zero entries at 0x00, 0x07 to 0x0A, 0x0C, 0x0D and 0x1B cover all the
    // control bytes that NeverMakesControlBytesFromOtherCharacters forbids except 0x7F, which sits
    // in the range checked just below.
    const uint32_t glyphs[0x20] = {0,      0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0,
                                   0,      0,      0,      0x2642, 0,      0,      0x266B, 0x263C,
                                   0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
                                   0x2191, 0x2193, 0x2192, 0,      0x221F, 0x2194, 0x25B2, 0x25BC};
    for (int b = 0; b < 0x20; ++b)
        EXPECT_EQ(cp437_unicode_tbl[b], glyphs[b]) << "byte 0x" << std::hex << b;
    // Between 0x20 and 0x7F the table holds 0 everywhere except 0x7C, the byte that Cp437ToUtf8
    // later turns into two UTF-8 bytes.
    for (int b = 0x20; b < 0x80; ++b)
        EXPECT_EQ(cp437_unicode_tbl[b], b == 0x7C ? 0x00A6u : 0u) << "byte 0x" << std::hex << b;
}

// ---- unicode_to_cp437 and the converters ---------------------------------------------------

TEST(UnicodeToCp437, RowsAndLookAlikes) {
    // The rows cover ASCII passing through unchanged, direct table hits, several code points
    // folding onto one byte (0x03B2 and 0x00DF both give 0xE1; 0x25A0 and 0xFFED both give 0xFE),
    // and code points with no byte at all, which give 0. The rows with 0 include values past
    // U+10FFFF and 0xFFFFFFFF.
    const std::pair<uint32_t, unsigned char> cases[] = {
        {0x0000, 0},    {0x0001, 0x01}, {0x001B, 0x1B}, {0x0041, 'A'},  {0x007F, 0x7F},
        {0x00A0, 0x20}, {0x00A6, 0x7C}, {0x00A1, 0xAD}, {0x00A2, 0x9B}, {0x00A3, 0x9C},
        {0x00A5, 0x9D}, {0x20A7, 0x9E}, {0x00A7, 0x15}, {0x00B0, 0xF8}, {0x2018, '\''},
        {0x2019, '\''}, {0x201B, '\''}, {0x201A, ','},  {0x201C, '"'},  {0x201F, '"'},
        {0x2022, 0xF9}, {0x203C, 0x13}, {0x2000, ' '},  {0x2003, ' '},  {0x00C0, 0x85},
        {0x00C9, 0x90}, {0x00C3, 'A'},  {0x0107, 'c'},  {0x01D7, 0x9A}, {0xFF01, '!'},
        {0xFF21, 'A'},  {0xFF5E, '~'},  {0x2591, 0xB0}, {0x2592, 0xB1}, {0x2593, 0xB2},
        {0x263A, 0x01}, {0x03B2, 0xE1}, {0x00DF, 0xE1}, {0x0393, 0xE2}, {0x00B5, 0xE6},
        {0x0398, 0xE9}, {0x25A0, 0xFE}, {0xFFED, 0xFE}, {0x2500, 0xC4}, {0x2501, 0xCD},
        {0x2503, 0xBA}, {0x250F, 0xC9}, {0x251B, 0xBC}, {0x254B, 0xCE}, {0x250D, 0xD5},
        {0x2530, 0xD2}, {0x256D, 0xDA}, {0x2578, 0xCD}, {0x257D, 0xBA}, {0x2571, '/'},
        {0x2580, 0xDF}, {0x2588, 0xDB}, {0x2598, 0xDF}, {0x259F, 0xDB}, {0x24B7, 'B'},
        {0x2190, 0},    {0x4E00, 0},    {0x1F600, 0},   {0x110000, 0},  {0xFFFFFFFF, 0}};
    // The cast to unsigned char makes high results such as 0xE1 compare equal whether or not char
    // is signed.
    for (auto &c : cases)
        EXPECT_EQ(static_cast<unsigned char>(unicode_to_cp437(c.first)), c.second)
            << "U+" << std::hex << c.first;
}

// No look-alike may produce a byte that a terminal acts on.
TEST(UnicodeToCp437, NeverMakesControlBytesFromOtherCharacters) {
    // ASCII is left out because ASCII control code points map to themselves, as 0x001B does above.
    // The scan covers the rest of the BMP and the next two planes. ASSERT stops at the first hit
    // instead of printing thousands of failures.
    for (uint32_t cp = 0x80; cp < 0x30000; ++cp) {
        unsigned char b = static_cast<unsigned char>(unicode_to_cp437(cp));
        bool control = b == 0x07 || b == 0x08 || b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D ||
                       b == 0x1B || b == 0x7F;
        ASSERT_FALSE(control) << "U+" << std::hex << cp << " gives 0x" << int(b);
    }
}

// Code page 437 text converted to UTF-8 by iconv comes back byte for byte, except 0xFF (no-break
// space), which the look-alike rows turn into a plain space.
TEST(Utf8ToCp437, IconvTextComesBack) {
    if (!rt_test::have_program("iconv"))
        GTEST_SKIP() << "iconv (libc-bin) is not installed";
    rt_test::temp_dir dir;
    // The ASCII prefix checks that plain characters pass through alongside the high half.
    std::string text = "Box: ";
    text += high_bytes();
    std::string u = iconv_from_cp437(text, "UTF-8", dir);
    std::string want = text;
    // The last byte of text is 0xFF, because high_bytes ends there.
    want.back() = ' ';
    // Comparing hex forms makes a failure show which byte went wrong.
    EXPECT_EQ(hex_of(to_cp437(u)), hex_of(want));
}

TEST(Utf8ToCp437, ToiletBoxesAndBlocksBecomeBoxBytes) {
    if (!rt_test::have_program("toilet"))
        GTEST_SKIP() << "toilet is not installed";
    for (const char *font :
         {"future", "emboss", "emboss2", "pagga", "smblock", "mono9", "bigmono9"}) {
        int st = 0;
        std::string art =
            rt_test::run(std::string("toilet -f ") + font + " 'Quillex BBS 1984'", &st);
        ASSERT_EQ(st, 0) << font;
        // The text is checked as valid first, so every utf8_getc in the walk below is expected to
        // succeed.
        ASSERT_TRUE(utf8_str_is_valid(art.c_str())) << font;
        size_t boxes = 0;
        std::string out = to_cp437(art);
        // Walk both texts together: every character becomes exactly one byte here, because toilet
        // draws with ASCII, box drawing and block elements only.
        size_t i = 0, o = 0;
        while (i < art.size()) {
            uint32_t cp = 0;
            int n = utf8_getc(art.data() + i, art.size() - i, &cp);
            ASSERT_GT(n, 0);
            ASSERT_LT(o, out.size()) << font;
            unsigned char b = static_cast<unsigned char>(out[o]);
            // 0x2500 to 0x259F spans the box drawing and block ranges that UnicodeToCp437 maps to
            // bytes 0xB0 to 0xDF; any other character here is ASCII and must come out as the same
            // byte.
            if (cp >= 0x2500 && cp <= 0x259F) {
                ++boxes;
                EXPECT_TRUE(b >= 0xB0 && b <= 0xDF) << font << " U+" << std::hex << cp;
            } else {
                EXPECT_EQ(b, cp) << font;
            }
            i += static_cast<size_t>(n);
            ++o;
        }
        // Equal lengths at the end show that no extra byte was produced beyond one per character.
        EXPECT_EQ(o, out.size()) << font;
        // More than 20 box or block characters per font makes sure the font really drew with them,
        // not just with ASCII.
        EXPECT_GT(boxes, 20u) << font;
    }
}

TEST(Utf8ToCp437, ResultsCountsAndBounds) {
    // r starts at 99 so each check proves that the converter actually wrote a result.
    int r = 99;
    EXPECT_EQ(to_cp437("Hello", &r), "Hello");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(to_cp437(utf8(0x2591), &r), "\xB0");
    EXPECT_EQ(r, 3);
    EXPECT_EQ(to_cp437("", &r), "");
    EXPECT_EQ(r, 0);
    // The character 0x6F22 has no byte and is dropped instead of replaced, 0xE9 becomes 0x82, and
    // the result is 2.
    EXPECT_EQ(to_cp437("a" + utf8(0x6F22) + "b" + utf8(0xE9), &r), "ab\x82");
    EXPECT_EQ(r, 2);
    // The negative results match the utf8_getc codes for the same bytes: -3 for a bad continuation
    // byte, -1 for a cut sequence. The text before the bad sequence is still written.
    EXPECT_EQ(to_cp437("ab\xC3(cd", &r), "ab");
    EXPECT_EQ(r, -3);
    EXPECT_EQ(to_cp437("ab\xE2\x82", &r), "ab");
    EXPECT_EQ(r, -1);

    // Three bytes hold two characters and the NUL. The conversion still returns 1 and reports
    // count 2.
    char out[3] = {'x', 'x', 'x'};
    size_t count = 99;
    EXPECT_EQ(utf8_to_cp437_str("Hello", out, sizeof out, 0, &count), 1);
    EXPECT_STREQ(out, "He");
    EXPECT_EQ(count, 2u);
    out[0] = 'x';
    // With size 0 nothing is written, not even a NUL, and count is set to 0.
    EXPECT_EQ(utf8_to_cp437_str("Hello", out, 0, 0, &count), 0);
    EXPECT_EQ(out[0], 'x');
    EXPECT_EQ(count, 0u);
    // A null count pointer is accepted.
    EXPECT_EQ(utf8_to_cp437_str("Hi", out, sizeof out, 0, nullptr), 1);

    char l1[8];
    // Traced: the two bytes C3 A9 decode to 0xE9 and become one Latin-1 byte. The code point
    // 0x20AC has no Latin-1 byte and is dropped both times, so count is 2 and the result is 3.
    EXPECT_EQ(utf8_to_latin1_str(("\xC3\xA9" + utf8(0x20AC) + "x" + utf8(0x20AC)).c_str(), l1,
                                 sizeof l1, 0, &count),
              3);
    EXPECT_STREQ(l1, "\xE9x");
    EXPECT_EQ(count, 2u);
}

TEST(Cp437ToUtf8, MinByteFullOutputAndCounts) {
    char out[16];
    // The fourth argument is a minimum byte: bytes below it are copied unchanged. With 0x80, byte
    // 0x01 stays as it is; with 0, it goes through the table and becomes three bytes. The return
    // value is the output length in bytes.
    EXPECT_EQ(cp437_to_utf8_str("\x01", out, sizeof out, 0x80), 1);
    EXPECT_STREQ(out, "\x01");
    EXPECT_EQ(cp437_to_utf8_str("\x01", out, sizeof out, 0), 3);
    EXPECT_STREQ(out, "\xE2\x98\xBA");
    EXPECT_EQ(cp437_to_utf8_str("|\x1B\x07", out, sizeof out, 0), 4);
    EXPECT_STREQ(out, "\xC2\xA6\x1B\x07"); // 0x7C shows a broken bar; ESC and BEL stay
    // 1 + 3 × 3 = 10 bytes: the ASCII letter plus three three-byte shades.
    EXPECT_EQ(cp437_to_utf8_str("A\xB0\xB1\xB2", out, sizeof out, 0x80), 10);
    EXPECT_STREQ(out, "A\xE2\x96\x91\xE2\x96\x92\xE2\x96\x93");
    // Full: only whole characters, and the NUL inside the buffer.
    memset(out, 'x', sizeof out);
    // Six bytes fit one three-byte character and the NUL, but not a second character. The result
    // is -1, and only the first character is written.
    EXPECT_EQ(cp437_to_utf8_str("\xB0\xB0", out, 6, 0x80), -1);
    EXPECT_STREQ(out, "\xE2\x96\x91");
    EXPECT_EQ(cp437_to_utf8_str("ab", out, 2, 0x80), -1);
    EXPECT_STREQ(out, "a");
    // A zero size returns -1 here, while utf8_to_cp437_str returns 0 for a zero size.
    EXPECT_EQ(cp437_to_utf8_str("ab", out, 0, 0x80), -1);
    EXPECT_EQ(cp437_to_utf8_str("", out, 1, 0x80), 0);
    EXPECT_STREQ(out, "");

    size_t len = 99;
    // With minimum 0x80, each 0xE9 becomes two bytes, so 2 + 1 + 2 = 5, and len matches the return
    // value.
    EXPECT_EQ(latin1_to_utf8_str("\xE9t\xE9", out, sizeof out, 0x80, &len), 5);
    EXPECT_STREQ(out, "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(len, 5u);
    // With minimum 0xF0, 0xE9 falls below the minimum and is copied raw, so the output is the
    // input.
    EXPECT_EQ(latin1_to_utf8_str("\xE9t", out, sizeof out, 0xF0, &len), 2);
    EXPECT_STREQ(out, "\xE9t");
    // The second character would need two more bytes plus the NUL in a four-byte buffer. The call
    // fails with -1, but len still reports the two bytes written.
    EXPECT_EQ(latin1_to_utf8_str("\xE9\xE9", out, 4, 0x80, &len), -1);
    EXPECT_STREQ(out, "\xC3\xA9");
    EXPECT_EQ(len, 2u);
}

TEST(Cp437ToUtf8, HighHalfEqualsIconvExceptTheAlternateGlyphs) {
    if (!rt_test::have_program("iconv"))
        GTEST_SKIP() << "iconv (libc-bin) is not installed";
    rt_test::temp_dir dir;
    std::string want = iconv_from_cp437(high_bytes(), "UTF-8", dir);
    // at steps through iconv's UTF-8 output one character per input byte, in the same order as
    // high_bytes.
    size_t at = 0;
    for (int b = 0x80; b <= 0xFF; ++b) {
        uint32_t cp = 0;
        int n = utf8_getc(want.data() + at, want.size() - at, &cp);
        ASSERT_GT(n, 0);
        std::string standard = want.substr(at, static_cast<size_t>(n));
        at += static_cast<size_t>(n);
        std::string one(1, static_cast<char>(b));
        char out[8];
        // Minimum 0x80 makes every byte in the high half go through the table.
        ASSERT_GT(cp437_to_utf8_str(one.c_str(), out, sizeof out, 0x80), 0);
        if (b == 0xE1 || b == 0xE2 || b == 0xE6 || b == 0xE9 || b == 0xFE)
            EXPECT_NE(out, standard) << "byte 0x" << std::hex << b;
        else
            EXPECT_EQ(out, standard) << "byte 0x" << std::hex << b;
    }
    // The whole iconv output must be consumed: one character per byte, nothing left over.
    EXPECT_EQ(at, want.size());
}

// ---- UTF-8 codec ------------------------------------------------------------------------------

TEST(Utf8Codec, FirstByteLengths) {
    for (int b = 0; b < 256; ++b) {
        // Continuation bytes 0x80 to 0xBF and bytes 0xF8 to 0xFF give 0. Lead bytes 0xC0, 0xC1 and
        // 0xF5 to 0xF7 still report a length here, although utf8_getc rejects the sequences they
        // start.
        int want = b < 0x80 ? 1 : b < 0xC0 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : 0;
        EXPECT_EQ(utf8_decode_firstbyte(static_cast<char>(b)), want) << b;
    }
}

TEST(Utf8Codec, GetcCodes) {
    struct row {
        const char *bytes;
        size_t length;
        int result;
        uint32_t cp;
    };
    // length may be shorter than the string, which lets the table model a sequence cut off by the
    // buffer end. The last column is only checked when the result is positive.
    const row rows[] = {
        {"", 0, 0, 0},
        {"A", 1, 1, 0x41},
        {"\x7F", 1, 1, 0x7F},
        {"\xC2\x80", 2, 2, 0x80},
        {"\xC3\xA9", 2, 2, 0xE9},
        {"\xDF\xBF", 2, 2, 0x7FF},
        {"\xE0\xA0\x80", 3, 3, 0x800},
        {"\xE2\x82\xAC", 3, 3, 0x20AC},
        {"\xED\x9F\xBF", 3, 3, 0xD7FF},
        {"\xEE\x80\x80", 3, 3, 0xE000},
        {"\xEF\xBF\xBF", 3, 3, 0xFFFF},
        {"\xF0\x90\x80\x80", 4, 4, 0x10000},
        {"\xF0\x9F\x98\x80", 4, 4, 0x1F600},
        {"\xF4\x8F\xBF\xBF", 4, 4, 0x10FFFF},
        {"\xC3\xA9xyz", 5, 2, 0xE9}, // only the first character
        // -1: cut off by the length
        {"\xE2\x82", 2, -1, 0},
        {"\xC3", 1, -1, 0},
        {"\xF0\x9F\x98", 3, -1, 0},
        {"\xE2\x82\xAC", 2, -1, 0},
        // -2: invalid lead byte, surrogate, above U+10FFFF
        {"\x80", 1, -2, 0},
        {"\xBF\x80", 2, -2, 0},
        {"\xF8\x88\x80\x80\x80", 5, -2, 0},
        {"\xFF", 1, -2, 0},
        {"\xED\xA0\x80", 3, -2, 0},
        {"\xED\xBF\xBF", 3, -2, 0},
        {"\xF4\x90\x80\x80", 4, -2, 0},
        {"\xF5\x80\x80\x80", 4, -2, 0},
        {"\xF7\xBF\xBF\xBF", 4, -2, 0},
        // -3: a continuation byte that is not 10xxxxxx, even when the sequence is also cut
        {"\xC3(", 2, -3, 0},
        {"\xE2\x41\xAC", 3, -3, 0},
        {"\xE2\x41", 2, -3, 0},
        {"\xF0\x9F\x41\x80", 4, -3, 0},
        {"\xF0\x9F\x98\xC0", 4, -3, 0},
        // -4: overlong
        {"\xC0\x80", 2, -4, 0},
        {"\xC1\xBF", 2, -4, 0},
        {"\xE0\x80\x80", 3, -4, 0},
        {"\xE0\x9F\xBF", 3, -4, 0},
        {"\xF0\x80\x80\x80", 4, -4, 0},
        {"\xF0\x8F\xBF\xBF", 4, -4, 0},
        {"\xF0\x8D\xA0\x80", 4, -4, 0}, // a surrogate in a four-byte form is overlong first
    };
    for (const row &r : rows) {
        // cp is seeded with a marker but only compared on success, so these checks make no claim
        // about cp after a failure.
        uint32_t cp = 0xDEAD;
        EXPECT_EQ(utf8_getc(r.bytes, r.length, &cp), r.result) << hex_of(r.bytes);
        if (r.result > 0) {
            EXPECT_EQ(cp, r.cp) << hex_of(r.bytes);
        }
        // A null output pointer must give the same result code.
        EXPECT_EQ(utf8_getc(r.bytes, r.length, nullptr), r.result) << hex_of(r.bytes);
    }
}

TEST(Utf8Codec, PutcCodes) {
    struct row {
        uint32_t cp;
        size_t size;
        int result;
        const char *bytes;
    };
    // size is the room in the output buffer. -1 means too little room and -2 means a surrogate or
    // a value above U+10FFFF.
    const row rows[] = {
        {0x41, 1, 1, "A"},
        {0x00, 1, 1, ""},
        {0x7F, 4, 1, "\x7F"},
        {0x80, 2, 2, "\xC2\x80"},
        {0x7FF, 2, 2, "\xDF\xBF"},
        {0x800, 3, 3, "\xE0\xA0\x80"},
        {0xD7FF, 3, 3, "\xED\x9F\xBF"},
        {0xE000, 3, 3, "\xEE\x80\x80"},
        {0xFFFF, 3, 3, "\xEF\xBF\xBF"},
        {0x10000, 4, 4, "\xF0\x90\x80\x80"},
        {0x10FFFF, 4, 4, "\xF4\x8F\xBF\xBF"},
        {0x1F600, 3, -1, nullptr},
        {0xE9, 1, -1, nullptr},
        {0x41, 0, -1, nullptr},
        {0xD800, 4, -2, nullptr},
        {0xDFFF, 4, -2, nullptr},
        {0x110000, 4, -2, nullptr},
        {0xFFFFFFFF, 4, -2, nullptr},
    };
    for (const row &r : rows) {
        char out[4] = {'x', 'x', 'x', 'x'};
        EXPECT_EQ(utf8_putc(out, r.size, r.cp), r.result) << std::hex << r.cp;
        if (r.result > 0) {
            // For code point 0, strlen of "" is 0, so the expected string is built with length 1
            // to hold the single NUL byte written.
            EXPECT_EQ(std::string(out, static_cast<size_t>(r.result)),
                      std::string(r.bytes, r.cp ? strlen(r.bytes) : 1))
                << std::hex << r.cp;
        } else {
            // On every failure the buffer is left untouched.
            EXPECT_EQ(std::string(out, 4), "xxxx");
        }
    }
    // A null buffer with size 0 returns the length needed, unlike the 0x41 row with size 0, which
    // gives -1. A surrogate is still -2.
    EXPECT_EQ(utf8_putc(nullptr, 0, 0x1F600), 4);
    EXPECT_EQ(utf8_putc(nullptr, 0, 0xE9), 2);
    EXPECT_EQ(utf8_putc(nullptr, 0, 0xD800), -2);
}

TEST(Utf8Codec, EveryScalarValueRoundTrips) {
    for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        // Jumps over the surrogates. Because the increment runs after the body, 0xE000 itself is
        // tested in this same pass.
        if (cp == 0xD800)
            cp = 0xE000;
        char out[4];
        int n = utf8_putc(out, sizeof out, cp);
        // The expected length follows the encoding thresholds 0x80, 0x800 and 0x10000.
        ASSERT_EQ(n, cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4) << cp;
        uint32_t back = 0;
        ASSERT_EQ(utf8_getc(out, static_cast<size_t>(n), &back), n) << cp;
        ASSERT_EQ(back, cp);
    }
}

// Random byte strings built to hit every kind of sequence, checked against python3's strict
// decoder: validity, and the code points of the valid ones. No NUL bytes (the text functions
// stop there, the decoder would not).
TEST(Utf8Codec, ValidityAgreesWithPythonStrictDecoder) {
    if (!rt_test::have_program("python3"))
        GTEST_SKIP() << "python3 is not installed";
    // A fixed seed makes the samples the same on every run.
    std::mt19937 rng(1107);
    auto pick = [&](uint32_t lo, uint32_t hi) {
        return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
    };
    // Each entry matches the start of a row the GetcCodes table rejects as overlong, a surrogate,
    // above U+10FFFF, or a lone continuation byte.
    const char *tricky[] = {"\xC0",     "\xC1\xBF", "\xE0\x80", "\xE0\x9F", "\xED\xA0",
                            "\xED\xBF", "\xF0\x8F", "\xF4\x90", "\xF5",     "\xF7\xBF",
                            "\xF8",     "\xFF",     "\x80"};
    constexpr int count = 100000;
    std::vector<std::string> samples;
    std::ostringstream file;
    for (int i = 0; i < count; ++i) {
        std::string s;
        // Up to 12 pieces; zero pieces gives an empty string, which is valid.
        int pieces = static_cast<int>(pick(0, 12));
        for (int k = 0; k < pieces; ++k) {
            switch (pick(0, 9)) {
            case 0:
            case 1: s += static_cast<char>(pick(1, 0x7F)); break;
            case 2: s += utf8(pick(0x80, 0x7FF)); break;
            case 3: {
                uint32_t cp = pick(0x800, 0xFFFF);
                // Surrogate picks are shifted up by 0x800 into 0xE000 to 0xE7FF, so this case only
                // produces valid three-byte characters.
                s += cp >= 0xD800 && cp <= 0xDFFF ? utf8(cp + 0x800) : utf8(cp);
                break;
            }
            case 4: s += utf8(pick(0x10000, 0x10FFFF)); break;
            case 5: s += static_cast<char>(pick(0x80, 0xFF)); break;
            case 6: s += tricky[pick(0, sizeof tricky / sizeof *tricky - 1)]; break;
            case 7: { // a valid character cut short
                std::string c = utf8(pick(0x800, 0x10FFFF));
                // Keeps between one byte and all but one byte of the encoded character, so the
                // piece is never whole.
                s += c.substr(0, pick(1, static_cast<uint32_t>(c.size()) - 1));
                break;
            }
            // Cases 8 and 9 land here. With cases 0 and 1, about four pieces in ten are ASCII.
            default: s += static_cast<char>(pick(0x20, 0x7E)); break;
            }
        }
        samples.push_back(s);
        // One hex line per sample, in sample order, so the answers can be matched to the samples
        // line by line.
        file << hex_of(s) << '\n';
    }
    rt_test::temp_dir dir;
    rt_test::write_file(dir / "samples", file.str());
    // For each line, the script prints 1 and the code points in hex, or 0 if strict decoding
    // fails.
    rt_test::write_file(dir / "check.py", R"(import sys
out = []
for line in open(sys.argv[1]):
    b = bytes.fromhex(line.strip())
    try:
        t = b.decode('utf-8', 'strict')
        out.append('1 ' + ' '.join('%x' % ord(c) for c in t))
    except UnicodeDecodeError:
        out.append('0')
sys.stdout.write('\n'.join(out) + '\n')
)");
    int st = 0;
    std::istringstream answers(
        rt_test::run("python3 " + (dir / "check.py") + " " + (dir / "samples"), &st));
    ASSERT_EQ(st, 0);
    int valid = 0, mismatches = 0;
    for (const std::string &s : samples) {
        std::string line;
        // Reading exactly one answer per sample keeps the two lists aligned; running out of lines
        // fails at once.
        ASSERT_TRUE(std::getline(answers, line));
        std::istringstream f(line);
        int ok = 0;
        f >> ok;
        bool ours = utf8_str_is_valid(s.c_str());
        if (ours != (ok == 1)) {
            // Every mismatch is counted, but only the first five are printed.
            if (++mismatches <= 5)
                ADD_FAILURE() << hex_of(s) << ": ours " << ours << ", python " << ok;
            continue;
        }
        if (!ok)
            continue;
        ++valid;
        size_t i = 0;
        // Each code point that python reports must match the next utf8_getc result at the running
        // offset.
        for (std::string word; f >> word;) {
            uint32_t cp = 0;
            int n = utf8_getc(s.data() + i, s.size() - i, &cp);
            ASSERT_GT(n, 0) << hex_of(s);
            ASSERT_EQ(cp, std::stoul(word, nullptr, 16)) << hex_of(s);
            i += static_cast<size_t>(n);
        }
        // The decoded characters must use up the whole sample.
        EXPECT_EQ(i, s.size()) << hex_of(s);
    }
    EXPECT_EQ(mismatches, 0);
    // Both outcomes are well represented.
    EXPECT_GT(valid, count / 10);
    EXPECT_LT(valid, count * 9 / 10);
}

// ---- Widths -------------------------------------------------------------------------------

TEST(UnicodeWidth, WideRangeBoundaries) {
    // Inclusive pairs, sorted and non-overlapping, so the sum of their sizes below equals the
    // number of wide code points.
    const std::pair<uint32_t, uint32_t> wide[] = {
        {0x1100, 0x115F},   {0x2648, 0x2653},   {0x2E80, 0x3247},   {0x3250, 0x4DBF},
        {0x4E00, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7AF},   {0xF900, 0xFAFF},
        {0xFE10, 0xFE1F},   {0xFE30, 0xFE6F},   {0xFF01, 0xFF60},   {0xFFE0, 0xFFE6},
        {0x17000, 0x18CD5}, {0x1B000, 0x1B12F}, {0x1B170, 0x1B2FF}, {0x1F004, 0x1F004},
        {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F1E6, 0x1F265},
        {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393},
        {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4},
        {0x1F3F8, 0x1F53D}, {0x1F54B, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596},
        {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC},
        {0x1F6D0, 0x1F6DF}, {0x1F6EB, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0},
        {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF}};
    auto is_wide = [&](uint32_t cp) {
        for (auto &r : wide)
            if (cp >= r.first && cp <= r.second)
                return true;
        return false;
    };
    for (auto &r : wide) {
        // The first, middle and last code point of each range must take two columns.
        for (uint32_t cp : {r.first, (r.first + r.second) / 2, r.second})
            EXPECT_EQ(unicode_width(cp, 0), 2u) << std::hex << cp;
        // Just outside each range: one column, unless another wide range or a zero-width
        // code point sits there.
        for (uint32_t cp : {r.first - 1, r.second + 1}) {
            if (!is_wide(cp) && !unicode_is_zerowidth(cp)) {
                EXPECT_EQ(unicode_width(cp, 0), 1u) << std::hex << cp;
            }
        }
    }
    // Spot checks: 0x1F321 sits just past the range ending at 0x1F320, and 0x3248 falls in the gap
    // before 0x3250.
    EXPECT_EQ(unicode_width(0x4E00, 0), 2u);
    EXPECT_EQ(unicode_width(0x1F320, 0), 2u);
    EXPECT_EQ(unicode_width(0x1F321, 0), 1u);
    EXPECT_EQ(unicode_width(0x3248, 0), 1u);
    // An exhaustive count: the ranges above hold this many code points and nothing else is wide.
    size_t wide_count = 0;
    // Checks every code point, surrogates included.
    for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp)
        wide_count += unicode_width(cp, 0) == 2;
    size_t want = 0;
    for (auto &r : wide)
        want += r.second - r.first + 1;
    EXPECT_EQ(wide_count, want);
}

TEST(UnicodeWidth, ZeroWidthCombiningAndControls) {
    // The second argument of unicode_width is the width given to zero-width code points, as the 7
    // and 0 checks show.
    for (uint32_t cp : {0x200Bu, 0x200Cu, 0x200Du, 0xFE00u, 0xFE0Fu, 0xFEFFu}) {
        EXPECT_TRUE(unicode_is_zerowidth(cp)) << std::hex << cp;
        EXPECT_EQ(unicode_width(cp, 7), 7u) << std::hex << cp;
        EXPECT_EQ(unicode_width(cp, 0), 0u) << std::hex << cp;
    }
    // The neighbours of the zero-width code points, and a combining mark, are not zero-width.
    for (uint32_t cp : {0x200Au, 0x200Eu, 0xFDFFu, 0xFF00u, 0x0300u})
        EXPECT_FALSE(unicode_is_zerowidth(cp)) << std::hex << cp;
    // Code point 0 gives 0 even when the zero-width value is 5.
    EXPECT_EQ(unicode_width(0, 5), 0u);
    // Combining marks, controls, private use and unassigned code points take one column: only
    // the listed code points are zero-width.
    for (uint32_t cp : {0x0001u, 0x001Bu, 0x007Fu, 0x0085u, 0x0300u, 0x0301u, 0x036Fu, 0x0483u,
                        0x0591u, 0x20D0u, 0x20E3u, 0xFE20u, 0x0378u, 0xE000u, 0x10FFFFu})
        EXPECT_EQ(unicode_width(cp, 0), 1u) << std::hex << cp;
}

TEST(UnicodeWidth, StringTotalsAndCounts) {
    std::string zw = utf8(0x200B), han = utf8(0x6F22), smile = utf8(0x1F600), e = utf8(0x301);
    // Traced: 1 + 2 + 1 = 4 columns. The zero-width code point adds the last argument, so 1 + 0 +
    // 1 = 2 with 0 and 1 + 3 + 1 = 5 with 3. The combining mark counts one column, so "e" + 0x301
    // + 0x1F600 gives 1 + 1 + 2 = 4.
    EXPECT_EQ(utf8_str_total_width(("a" + han + "b").c_str(), 0), 4u);
    EXPECT_EQ(utf8_str_total_width(("a" + zw + "b").c_str(), 0), 2u);
    EXPECT_EQ(utf8_str_total_width(("a" + zw + "b").c_str(), 3), 5u);
    EXPECT_EQ(utf8_str_total_width(("e" + e + smile).c_str(), 0), 4u);
    EXPECT_EQ(utf8_str_total_width("ab\xC3(zz", 0), 2u); // stops at the bad sequence
    // Counting stops at the invalid byte, so only the first character's two columns are counted.
    EXPECT_EQ(utf8_str_total_width((han + "\xFF" + han).c_str(), 0), 2u);
    EXPECT_EQ(utf8_str_total_width("", 0), 0u);

    // Widths per character with zero-width value 0: 1, 2, 1, 2, 0, 1.
    std::string mixed = "a" + han + "b" + smile + zw + "\xC3\xA9";
    // The results fit a count of characters whose width lies in the inclusive range given by the
    // middle arguments. Range 2..2 finds 2 characters, 0..0 finds 1, 1..1 finds 3, and 0..2 finds
    // all 6. A zero-width value of 2 puts the zero-width character in range 2..2, giving 3.
    EXPECT_EQ(utf8_str_count_width(mixed.c_str(), 2, 2, 0), 2u);
    EXPECT_EQ(utf8_str_count_width(mixed.c_str(), 0, 0, 0), 1u);
    EXPECT_EQ(utf8_str_count_width(mixed.c_str(), 1, 1, 0), 3u);
    EXPECT_EQ(utf8_str_count_width(mixed.c_str(), 0, 2, 0), 6u);
    EXPECT_EQ(utf8_str_count_width(mixed.c_str(), 2, 2, 2), 3u);
    // Counting stops at the cut sequence, leaving the three characters before it, all within 1..2.
    EXPECT_EQ(utf8_str_count_width(("ab" + han + "\xE2\x82").c_str(), 1, 2, 0), 3u);
}

// ---- Whole strings -----------------------------------------------------------------------------

TEST(Utf8Strings, Strlcpy) {
    struct row {
        const char *src;
        size_t size;
        size_t result;
        const char *dst;
    };
    // result is the source length in bytes up to the first invalid lead byte; a sequence cut by
    // the NUL still counts. Size 3 cannot hold "h" plus the two-byte character plus the NUL, so
    // only "h" is copied.
    const row rows[] = {
        {"h\xC3\xA9llo", 3, 6, "h"},
        {"h\xC3\xA9llo", 4, 6, "h\xC3\xA9"},
        {"h\xC3\xA9llo", 7, 6, "h\xC3\xA9llo"},
        {"h\xC3\xA9llo", 1, 6, ""},
        {"ab\x80"
         "cd",
         16, 2, "ab"}, // an invalid lead byte ends the text
        {"ab\xF8\x88", 16, 2, "ab"},
        {"ab\xE2\x82", 16, 4, "ab"},     // a sequence cut by the NUL is not copied
        {"\xF0\x9F\x98\x80z", 4, 5, ""}, // a sequence that does not fit stops the copy
        {"\xF0\x9F\x98\x80z", 5, 5, "\xF0\x9F\x98\x80"},
        {"\xF0\x9F\x98\x80z", 6, 5, "\xF0\x9F\x98\x80z"},
    };
    for (const row &r : rows) {
        char dst[16];
        memset(dst, 'x', sizeof dst);
        EXPECT_EQ(utf8_strlcpy(dst, r.src, r.size), r.result) << hex_of(r.src);
        EXPECT_STREQ(dst, r.dst) << hex_of(r.src) << " size " << r.size;
    }
    char dst[4] = {'x', 'x', 'x', 'x'};
    // A zero size writes nothing and still returns the source length.
    EXPECT_EQ(utf8_strlcpy(dst, "abc", 0), 3u);
    EXPECT_EQ(dst[0], 'x');
}

TEST(Utf8Strings, IsValid) {
    EXPECT_TRUE(utf8_str_is_valid(""));
    EXPECT_TRUE(utf8_str_is_valid(("plain " + utf8(0xE9) + utf8(0x6F22) + utf8(0x1F600)).c_str()));
    EXPECT_FALSE(utf8_str_is_valid("\xED\xA0\x80"));
    EXPECT_FALSE(utf8_str_is_valid("\xF4\x90\x80\x80"));
    EXPECT_FALSE(utf8_str_is_valid("abc\xE2\x82"));
    EXPECT_FALSE(utf8_str_is_valid("\xC0\x80"));
}

TEST(Utf8Strings, NormalizeInPlace) {
    struct row {
        std::string in, out;
    };
    // Fullwidth characters become their ASCII form followed by a space, two bytes in place of
    // three, keeping the two columns that the wide table gives them. Zero-width code points are
    // removed. Every row's output is no longer than its input, which allows editing in place.
    const row rows[] = {
        {"\xE2\x80\x9C"
         "a\xE2\x80\x9D",
         "\"a\""},
        {utf8(0xA0) + utf8(0x2002) + utf8(0x2003), "   "},
        {"a" + utf8(0x200B) + utf8(0x200C) + utf8(0x200D) + utf8(0xFEFF) + "b", "ab"},
        {utf8(0x2010) + utf8(0x2011) + utf8(0x2012) + utf8(0x2013) + utf8(0x2043) + utf8(0x2212),
         "------"},
        {utf8(0x2018) + "q" + utf8(0x2019) + utf8(0x2032), "`q''"},
        {"wait" + utf8(0x2026), "wait..."},
        {"1" + utf8(0x2044) + "2", "1/2"},
        {utf8(0xFF21) + utf8(0xFF01) + utf8(0xFF40) + utf8(0xFF5E), "A ! ` ~ "},
        // Everything else stays, bad bytes included.
        {utf8(0x2014) + utf8(0xE9) + utf8(0x6F22) + utf8(0xFF5F),
         utf8(0x2014) + utf8(0xE9) + utf8(0x6F22) + utf8(0xFF5F)},
        {"x\xFF\xE2\x80y\xE2\x80", "x\xFF\xE2\x80y\xE2\x80"},
    };
    for (const row &r : rows) {
        // A writable copy with its NUL appended, because the function edits the text in place.
        std::vector<char> text(r.in.begin(), r.in.end());
        text.push_back(0);
        // The function returns the pointer it was given.
        EXPECT_EQ(utf8_normalize_str(text.data()), text.data());
        EXPECT_EQ(std::string(text.data()), r.out) << hex_of(r.in);
    }
}

// A mapping callback returning the replacement byte for a code point, or 0 when it has none.
char map_accents(uint32_t cp) { return cp == 0xE9 ? 'e' : cp == 0x6F22 ? 'H' : 0; }

TEST(Utf8Strings, ReplaceCharsInPlace) {
    struct row {
        std::string in;
        char (*map)(uint32_t);
        char unsupported, zerowidth, error;
        std::string out;
    };
    std::string e = utf8(0xE9), han = utf8(0x6F22), zw = utf8(0x200B), smile = utf8(0x1F600);
    // Columns after map: replacement for unsupported characters, for zero-width code points, and
    // for undecodable bytes. A 0 in any of them removes those characters. The map is consulted for
    // non-ASCII characters, but a zero-width code point still gets the zero-width replacement when
    // the map returns 0 for it.
    const row rows[] = {
        {"a" + e + zw + "b", nullptr, '?', '_', '!', "a?_b"},
        {"a" + e + zw + "b", nullptr, '?', 0, '!', "a?b"},
        {"a" + e + zw + "b", nullptr, 0, '_', '!', "a_b"},
        {"a" + e + zw + "b", nullptr, 0, 0, '!', "ab"},
        {e + han + zw + smile, map_accents, '?', '_', '!', "eH_?"},
        {e + han + zw + smile, map_accents, 0, 0, 0, "eH"},
        {"a\xFF"
         "b",
         nullptr, '?', '_', '!', "a!b"},
        {"a\xFF"
         "b",
         nullptr, '?', '_', 0, "ab"},
        // Each byte that does not start a decodable character is handled on its own.
        {"a\xE2\x82"
         "b",
         nullptr, '?', '_', '!', "a!!b"},
        {"a\xE2\x82"
         "b",
         nullptr, '?', '_', 0, "ab"},
        {"\xED\xA0\x80" + e, nullptr, '?', '_', '!', "!!!?"},
        {"abc", nullptr, 0, 0, 0, "abc"},
    };
    for (const row &r : rows) {
        // Exactly sized on the heap, so that writing past the text is caught.
        char *text = static_cast<char *>(malloc(r.in.size() + 1));
        memcpy(text, r.in.c_str(), r.in.size() + 1);
        EXPECT_EQ(utf8_replace_chars(text, r.map, r.unsupported, r.zerowidth, r.error), text);
        EXPECT_EQ(std::string(text), r.out) << hex_of(r.in);
        free(text);
    }
}

} // namespace
