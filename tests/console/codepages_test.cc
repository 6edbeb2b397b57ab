// The code pages against glibc's iconv, byte by byte, with the deliberate differences listed;
// round trips; the string conversions and their refusals.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "console/vidkit_cp.h"

namespace {

// The code point iconv gives for one byte of a character set, or U+FFFD where it refuses it.
uint32_t iconv_cpoint(const char *charset, uint8_t b) {
    iconv_t cd = iconv_open("UTF-32LE", charset);
    if (cd == iconv_t(-1))
        return 0xFFFFFFFF;
    char in[1] = {char(b)};
    uint32_t out = 0;
    char *ip = in, *op = reinterpret_cast<char *>(&out);
    size_t il = 1, ol = sizeof out;
    const size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    return r == size_t(-1) || ol != 0 ? 0xFFFD : out;
}

struct page_case {
    const char *charset; // iconv's name
    int cp;              // our page
    // Bytes where we differ on purpose, with our code point.
    std::map<int, uint32_t> deviations;
};

std::map<int, uint32_t> c1_unassigned() {
    std::map<int, uint32_t> m;
    for (int b = 0x80; b <= 0x9F; ++b)
        m[b] = 0xFFFD;
    return m;
}

std::map<int, uint32_t> with(std::map<int, uint32_t> m, std::map<int, uint32_t> more) {
    for (auto &kv : more)
        m[kv.first] = kv.second;
    return m;
}

const std::map<int, uint32_t> bar = {{0x7C, 0x00A6}};

std::vector<page_case> pages() {
    return {
        {"IBM437", 0, bar},
        {"CP1251", 1, {{0x98, 0xFFFD}}},
        {"KOI8-R", 3, bar},
        {"KOI8-U", 9, bar},
        {"ISO-8859-1", 17, c1_unassigned()},
        {"ISO-8859-2", 4, with(c1_unassigned(), bar)},
        {"ISO-8859-4", 5, c1_unassigned()},
        {"ISO-8859-5", 11, with(c1_unassigned(), bar)},
        {"ISO-8859-7", 16, c1_unassigned()},
        {"ISO-8859-8", 8, c1_unassigned()},
        {"ISO-8859-9", 7, c1_unassigned()},
        {"ISO-8859-15", 10, c1_unassigned()},
        // CP866M: the maths signs of code page 437 where 866 has its Ukrainian letters.
        {"CP866", 6,
         with(bar, {{0xF2, 0x2265},
                    {0xF3, 0x2264},
                    {0xF4, 0x2320},
                    {0xF5, 0x2321},
                    {0xF6, 0x00F7},
                    {0xF7, 0x2248},
                    {0xFC, 0x045F},
                    {0xFD, 0x00B2}})},
        {"CP850", 12, {}},
        {"CP865", 14, {}},
        // ARMSCII-8: 0x80-0x9F hold no characters (glibc passes them through as C1 controls).
        {"ARMSCII-8", 21, with(c1_unassigned(), bar)},
    };
}

TEST(CodePages, EveryByteAsIconvHasItSaveTheListedDeviations) {
    for (const page_case &pc : pages()) {
        ASSERT_NE(iconv_cpoint(pc.charset, 'A'), 0xFFFFFFFFu) << "iconv lacks " << pc.charset;
        for (int b = 1; b < 256; ++b) {
            auto dev = pc.deviations.find(b);
            const uint32_t want =
                dev != pc.deviations.end() ? dev->second : iconv_cpoint(pc.charset, uint8_t(b));
            EXPECT_EQ(cpoint_from_cpchar(pc.cp, uint8_t(b)), want)
                << pc.charset << " byte 0x" << std::hex << b;
        }
    }
}

// A code point that one byte alone maps to comes back to that byte, through the single-character
// function and through the string conversions.
TEST(CodePages, RoundTripsForEveryUniquelyMappedCodePoint) {
    for (int cp = 0; cp < CODEPAGE_COUNT; ++cp) {
        std::map<uint32_t, int> count;
        for (int b = 0; b < 256; ++b)
            ++count[cpoint_from_cpchar(cp, uint8_t(b))];
        int checked = 0;
        for (int b = 1; b < 256; ++b) {
            const uint32_t c = cpoint_from_cpchar(cp, uint8_t(b));
            if (c == 0xFFFD || count[c] != 1)
                continue;
            ++checked;
            EXPECT_EQ(cpchar_from_unicode_cpoint(cp, c, '?'), b)
                << vidkit_cp[cp].name << " byte 0x" << std::hex << b;
            const char one = char(b);
            size_t n = 0;
            char *u = cp_to_utf8(cp, &one, 1, &n);
            ASSERT_NE(u, nullptr);
            size_t m = 0;
            char *back = utf8_to_cp(cp, u, '?', n, &m);
            ASSERT_NE(back, nullptr) << vidkit_cp[cp].name << " byte 0x" << std::hex << b;
            EXPECT_EQ(m, 1u);
            EXPECT_EQ(uint8_t(back[0]), b) << vidkit_cp[cp].name << " byte 0x" << std::hex << b;
            free(u);
            free(back);
        }
        // The full-table pages repeat most characters (inverse and shifted copies).
        EXPECT_GT(checked, vidkit_cp[cp].to_utf8 == ftstr_to_utf8 ? 5 : 90) << vidkit_cp[cp].name;
    }
}

// The reverse table holds each code point once, in order, and its bytes show that code point.
TEST(CodePages, ReverseTablesAreSortedUniqueAndTrue) {
    for (int cp = 0; cp < CODEPAGE_COUNT; ++cp) {
        const codepage_def &d = vidkit_cp[cp];
        EXPECT_EQ(d.number, cp);
        for (size_t i = 0; i < d.reverse_count; ++i) {
            if (i) {
                EXPECT_LT(d.reverse[i - 1].cpoint, d.reverse[i].cpoint) << d.name << " " << i;
            }
            const uint32_t c = d.reverse[i].cpoint;
            const uint8_t b = d.reverse[i].byte;
            EXPECT_NE(c, 0xFFFDu);
            EXPECT_TRUE(cpoint_from_cpchar(cp, b) == c || cpoint_from_cpchar_ext(cp, b) == c)
                << d.name << " U+" << std::hex << c;
        }
    }
}

std::string utf8_of(int cp, const std::string &bytes) {
    size_t n = 0;
    char *u = cp_to_utf8(cp, bytes.data(), bytes.size(), &n);
    if (!u)
        return "<null>";
    std::string s(u, n);
    EXPECT_EQ(strlen(u) <= n, true);
    free(u);
    return s;
}

std::string cp_of(int cp, const std::string &utf8, char dflt = '?') {
    size_t n = 0;
    char *b = utf8_to_cp(cp, utf8.data(), dflt, utf8.size(), &n);
    if (!b)
        return "<null>";
    std::string s(b, n);
    free(b);
    return s;
}

TEST(CodePages, StringAndCharacterEdgeCases) {
    EXPECT_EQ(utf8_of(0, "|"), "\xC2\xA6");
    EXPECT_EQ(utf8_of(1, "|"), "|");
    EXPECT_EQ(utf8_of(0, std::string(1, '\0')), "\xEF\xBF\xBE");
    EXPECT_EQ(utf8_of(0, ""), "");
    EXPECT_EQ(utf8_of(0, "A\xB0\xDB z"), "A\xE2\x96\x91\xE2\x96\x88 z");
    EXPECT_EQ(cp_of(0, "\xEF\xBF\xBE"), "<null>");
    EXPECT_EQ(cp_of(0, "\xEF\xBF\xBF"), "<null>");
    EXPECT_EQ(cpchar_from_unicode_cpoint(0, 0x2591, '?'), 0xB0);
    EXPECT_EQ(cpchar_from_unicode_cpoint(0, 0x4E00, '?'), '?');
    EXPECT_EQ(cpchar_from_unicode_cpoint(24, 0x41, '?'), 0x41);
    EXPECT_EQ(cpchar_from_unicode_cpoint(25, 0x41, '?'), 0x61);
    EXPECT_EQ(cpchar_from_unicode_cpoint(25, 0x0D, '?'), '?');
    EXPECT_EQ(cpchar_from_unicode_cpoint(23, 0x41, '?'), 0x41);
    // ATASCII's editing keys.
    EXPECT_EQ(cpchar_from_unicode_cpoint(23, 0x07, '?'), 0xFD);
    EXPECT_EQ(cpchar_from_unicode_cpoint(23, 0x08, '?'), 0x7E);
    EXPECT_EQ(cpchar_from_unicode_cpoint(23, 0x09, '?'), 0x7F);
    EXPECT_EQ(cpchar_from_unicode_cpoint(23, 0x0D, '?'), 0x9B);
    EXPECT_EQ(cpchar_from_unicode_cpoint(23, 0x7F, '?'), 0xFE);
    EXPECT_EQ(cpoint_from_cpchar(23, 0x00), 0x2665u);
    EXPECT_EQ(cpoint_from_cpchar(23, 0x1B), 0x1Bu);
    EXPECT_EQ(cpoint_from_cpchar_ext(23, 0x1B), 0x241Bu);
    EXPECT_EQ(cpoint_from_cpchar_ext(0, 0x01), 0x263Au);
    EXPECT_EQ(cpoint_from_cpchar(0, 0x01), 1u);
    EXPECT_EQ(cpoint_from_cpchar_ext(3, 0x01), 0xFFFDu);
    EXPECT_EQ(cpoint_from_cpchar_ext(28, 0x01), 0x21E7u);
    // Prestel mosaics are sextants: 0xA1 the top left one, 0xFF all six.
    EXPECT_EQ(cpoint_from_cpchar(26, 0xA1), 0x1FB00u);
    EXPECT_EQ(cpoint_from_cpchar(26, 0xFF), 0x2588u);
    EXPECT_EQ(cpoint_from_cpchar(26, 0xB5), 0x258Cu);
    EXPECT_EQ(cpoint_from_cpchar(26, 0x23), 0xA3u);
    // Unknown pages.
    EXPECT_EQ(utf8_of(29, "A"), "<null>");
    EXPECT_EQ(utf8_of(-1, "A"), "<null>");
    EXPECT_EQ(cp_of(29, "A"), "<null>");
    EXPECT_EQ(cpchar_from_unicode_cpoint(29, 0x41, '?'), '?');
    EXPECT_EQ(cpoint_from_cpchar(29, 0x41), 0u);
    EXPECT_EQ(cpoint_from_cpchar_ext(29, 0x41), 0u);
    // A character the page lacks takes the default byte; a NUL stays a NUL.
    EXPECT_EQ(cp_of(0, std::string("a\xE4\xB8\x80\0b", 6), '#'), std::string("a#\0b", 4));
    EXPECT_EQ(cp_of(1, "\xD0\x96\xC2\xA6"), "\xC6\xA6");
}

TEST(CodePages, MalformedUtf8IsRefusedWhole) {
    const char *bad[] = {
        "\xC3",             // cut off
        "\xE2\x96",         // cut off
        "\xC3\x28",         // bad continuation
        "\x80",             // continuation first
        "\xF8\x88\x80\x80", // five-byte lead
        "\xFF",             //
        "\xC0\x9B",         // overlong ESC
        "\xE0\x80\xAF",     // overlong '/'
        "\xED\xA0\x80",     // surrogate
        "\xF4\x90\x80\x80", // above U+10FFFF
        "ok\xEF\xBF\xBE",   // U+FFFE
        "\xEF\xBF\xBF",     // U+FFFF
        "\xE0\x9F\xBF",     // overlong U+07FF
        "\xED\xBF\xBF",     // last surrogate
        "\xE2\x28\x91",     // bad second byte of three
        "\xE2\x96\x28",     // bad third byte
        "\xC3\xC3",         // a lead where a continuation belongs
    };
    // Alone (the sequence ends the text), and with text after it and around it, at and after a
    // sixteen-byte run of ASCII: the ways through the decoder differ.
    const std::string before[] = {"", "", "\xC3\xA9\xE2\x96\x91", "0123456789abcdef\xC3\xA9"};
    const std::string after[] = {"", "xyz", "\xE2\x96\x91\xC3\xA9", "0123456789abcdefgh"};
    for (const char *s : bad)
        for (size_t k = 0; k < std::size(before); ++k)
            EXPECT_EQ(cp_of(0, before[k] + s + after[k]), "<null>") << s << " placement " << k;
    // The edges of what is accepted, mid-text too.
    const struct {
        const char *utf8, *bytes;
    } good[] = {
        {"\xED\x9F\xBF", "?"},    // U+D7FF, below the surrogates
        {"\xEE\x80\x80", "?"},    // U+E000, above them
        {"\xEF\xBF\xBD", "?"},    // U+FFFD
        {"\xE0\xA0\x80", "?"},    // U+0800, the shortest three-byte form
        {"\xC2\x80", "?"},        // U+0080
        {"\xDF\xBF", "?"},        // U+07FF
        {"\xE2\x94\x80", "\xC4"}, // U+2500 box drawing
        {"\xC2\xA0", "\xFF"},     // no-break space
    };
    for (const auto &g : good)
        for (size_t k = 0; k < std::size(before); ++k) {
            const std::string want_before = cp_of(0, before[k]), want_after = cp_of(0, after[k]);
            EXPECT_EQ(cp_of(0, before[k] + g.utf8 + after[k]), want_before + g.bytes + want_after)
                << g.utf8 << " placement " << k;
        }
    size_t n = 99;
    EXPECT_EQ(utf8_to_cp(0, "\xC3", '?', 1, &n), nullptr);
    EXPECT_EQ(n, 99u);
    EXPECT_EQ(cp_of(0, "\xF0\x9F\x98\x80"), "?");
    EXPECT_EQ(cp_of(0, "\xE2\x96\x91\xC3\xA9"), "\xB0\x82");
}

// Long texts go sixteen bytes at a time: a malformed sequence is refused at every offset in such
// a run (across its edges too), and the edge cases that are accepted convert as they do alone.
TEST(CodePages, LongTextsRefuseMalformedUtf8AtEveryOffset) {
    // One-, two- and three-byte characters mixed, 48 bytes.
    std::string mixed;
    while (mixed.size() < 48)
        mixed += std::string("a\xC3\xA9\xE2\x96\x91z").substr(0, 48 - mixed.size());
    ASSERT_EQ(mixed.size(), 48u);
    const std::string ascii(48, 'q');
    // Runs of continuation bytes as long as a whole block or two among them.
    const std::string bad[] = {"\xC3\x28",
                               "\x80",
                               "\xBF\xBF",
                               "\xC0\x9B",
                               "\xE0\x80\xAF",
                               "\xED\xA0\x80",
                               "\xEF\xBF\xBE",
                               "\xEF\xBF\xBF",
                               "\xE2\x28\x91",
                               "\xE2\x96\x28",
                               "\xC3\xC3",
                               "\xF8\x88\x80\x80",
                               "\xFF",
                               "\xF4\x90\x80\x80",
                               "\xA9",
                               std::string(16, '\x80'),
                               std::string(17, '\xBF'),
                               std::string(40, '\x9A')};
    const std::string *const texts[] = {&mixed, &ascii};
    for (const std::string *text : texts)
        for (const std::string &s : bad)
            for (size_t at = 0; at <= 40; ++at) {
                // Cut only between characters of the text, so that the fault is the sequence.
                if (at < text->size() && (uint8_t((*text)[at]) & 0xC0) == 0x80)
                    continue;
                const std::string t = text->substr(0, at) + s + text->substr(at);
                EXPECT_EQ(cp_of(0, t), "<null>") << s << " at " << at;
            }
    const struct {
        const char *utf8, *bytes;
    } good[] = {
        {"\xED\x9F\xBF", "?"},    {"\xEE\x80\x80", "?"}, {"\xEF\xBF\xBD", "?"},
        {"\xE0\xA0\x80", "?"},    {"\xC2\x80", "?"},     {"\xDF\xBF", "?"},
        {"\xE2\x94\x80", "\xC4"}, {"\xC2\xA0", "\xFF"},  {"\xF0\x9F\x98\x80", "?"},
    };
    for (const auto &g : good)
        for (size_t at = 0; at <= 40; ++at) {
            if (at < mixed.size() && (uint8_t(mixed[at]) & 0xC0) == 0x80)
                continue;
            const std::string head = mixed.substr(0, at), tail = mixed.substr(at);
            EXPECT_EQ(cp_of(0, head + g.utf8 + tail), cp_of(0, head) + g.bytes + cp_of(0, tail))
                << g.utf8 << " at " << at;
        }
}

// Long mixed texts convert as their characters one by one do (the sixteen-byte runs agree with
// the byte rules at every alignment).
TEST(CodePages, LongTextsMatchCharacterByCharacter) {
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (int cp : {0, 1, 3, 4, 17, 21, 23, 24, 26, 28}) {
        std::string bytes;
        for (int i = 0; i < 5000; ++i) {
            const uint32_t r = next() >> 16;
            bytes += char(r % 7 ? 0x20 + r % 0x5F : 1 + r % 255);
        }
        size_t n = 0;
        char *u = cp_to_utf8(cp, bytes.data(), bytes.size(), &n);
        ASSERT_NE(u, nullptr);
        std::string each;
        for (char c : bytes)
            each += utf8_of(cp, std::string(1, c));
        EXPECT_EQ(std::string(u, n), each) << vidkit_cp[cp].name;
        std::string back = cp_of(cp, std::string(u, n), '\x01');
        std::string back_each;
        for (char c : bytes) {
            const std::string one = cp_of(cp, utf8_of(cp, std::string(1, c)), '\x01');
            back_each += one == "<null>" ? "" : one;
        }
        if (back != "<null>") {
            EXPECT_EQ(back, back_each) << vidkit_cp[cp].name;
        }
        free(u);
    }
}

// What a text converts to by the plain reading of UTF-8, one character after the other, each
// through the single-character function; nothing when the text is malformed or holds U+FFFE or
// U+FFFF.
std::optional<std::string> plain_reading(int cp, const std::string &s, char dflt) {
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const uint8_t b = uint8_t(s[i]);
        uint32_t c;
        size_t n;
        if (b < 0x80) {
            c = b;
            n = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            c = b & 0x1F;
            n = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            c = b & 0x0F;
            n = 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            c = b & 0x07;
            n = 4;
        } else {
            return std::nullopt;
        }
        if (i + n > s.size())
            return std::nullopt;
        for (size_t k = 1; k < n; ++k) {
            if ((uint8_t(s[i + k]) & 0xC0) != 0x80)
                return std::nullopt;
            c = c << 6 | (uint8_t(s[i + k]) & 0x3F);
        }
        if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE ||
            c == 0xFFFF)
            return std::nullopt;
        out += char(cpchar_from_unicode_cpoint(cp, c, dflt));
        i += n;
    }
    return out;
}

std::string utf8_encode(uint32_t c) {
    std::string s;
    if (c < 0x80) {
        s += char(c);
    } else if (c < 0x800) {
        s += char(0xC0 | c >> 6);
        s += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += char(0xE0 | c >> 12);
        s += char(0x80 | (c >> 6 & 0x3F));
        s += char(0x80 | (c & 0x3F));
    } else {
        s += char(0xF0 | c >> 18);
        s += char(0x80 | (c >> 12 & 0x3F));
        s += char(0x80 | (c >> 6 & 0x3F));
        s += char(0x80 | (c & 0x3F));
    }
    return s;
}

// Random texts of every length up to 200 bytes and two longer ones, each at the end of its own
// allocation (at every alignment up to 80 bytes), convert on every page as the plain reading
// says: mixes of ASCII runs, characters of two, three and four bytes (the page's own ones among
// them) and, in half of them, a malformed or refused piece.
TEST(CodePages, RandomTextsConvertAsThePlainReadingAtEveryLengthAndAlignment) {
    uint32_t seed = 777;
    auto next = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    const char *const faults[] = {"\x80",
                                  "\xBF",
                                  "\xC3",
                                  "\xDF",
                                  "\xE2\x96",
                                  "\xE0\xA0",
                                  "\xEF",
                                  "\xF0\x9F\x98",
                                  "\xC0\xAF",
                                  "\xC1\xBF",
                                  "\xE0\x9F\xBF",
                                  "\xED\xA0\x80",
                                  "\xED\xBF\xBF",
                                  "\xEF\xBF\xBE",
                                  "\xEF\xBF\xBF",
                                  "\xF5\x80\x80\x80",
                                  "\xF4\x90\x80\x80",
                                  "\xFF",
                                  "\xF0\x8F\xBF\xBF"};
    // One character of the kind drawn: weights[k] is how likely kind k is in this text.
    const auto piece = [&](int cp, const uint32_t *weights) {
        uint32_t r = next(weights[0] + weights[1] + weights[2] + weights[3] + weights[4]);
        int kind = 0;
        while (r >= weights[kind])
            r -= weights[kind++];
        switch (kind) {
        case 0: return utf8_encode(next(0x80));
        case 1: return utf8_encode(0x80 + next(0x780));
        case 2: return utf8_encode(0x800 + next(0xF7FE - 0x800)); // no surrogate, U+FFFE or U+FFFF
        case 3: return utf8_encode(0x10000 + next(0x100000));
        default: {
            const uint32_t c = cpoint_from_cpchar(cp, uint8_t(0x80 + next(0x80)));
            return c == 0xFFFE || c == 0xFFFF ? std::string("?") : utf8_encode(c);
        }
        }
    };
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 200; ++n)
        lengths.push_back(n);
    for (size_t n : {333, 512})
        lengths.push_back(n);
    size_t refused = 0, converted = 0;
    for (int cp = 0; cp < CODEPAGE_COUNT; ++cp)
        for (size_t length : lengths)
            for (int round = 0; round < 8; ++round) {
                uint32_t weights[5];
                for (uint32_t &w : weights)
                    w = next(4) == 0 ? 0 : 1 + next(8);
                weights[0] += 1;
                std::vector<std::string> pieces;
                size_t size = 0;
                // Most texts end on a whole character, the others where the cut falls.
                const bool whole = next(4) != 0;
                while (size < length) {
                    pieces.push_back(piece(cp, weights));
                    if (whole && size + pieces.back().size() > length)
                        pieces.back() = std::string(length - size, 'z');
                    size += pieces.back().size();
                }
                if (length > 0 && next(2) == 0)
                    pieces.insert(pieces.begin() + next(uint32_t(pieces.size())),
                                  faults[next(std::size(faults))]);
                std::string text;
                for (const std::string &p : pieces)
                    text += p;
                text.resize(length);
                const std::optional<std::string> want = plain_reading(cp, text, '#');
                (want ? converted : refused) += 1;
                // Every alignment for the short texts, two for the others.
                for (size_t at = 0; at < (length <= 80 ? 16u : 2u); ++at) {
                    // The text ends where its allocation does, so a read past it is caught.
                    std::vector<char> buf(at + length);
                    std::copy(text.begin(), text.end(), buf.begin() + ptrdiff_t(at));
                    size_t n = 99999;
                    char *got = utf8_to_cp(cp, buf.data() + at, '#', length, &n);
                    if (!want) {
                        EXPECT_EQ(got, nullptr) << vidkit_cp[cp].name << " length " << length
                                                << " round " << round << " at " << at;
                        EXPECT_EQ(n, 99999u);
                    } else {
                        ASSERT_NE(got, nullptr) << vidkit_cp[cp].name << " length " << length
                                                << " round " << round << " at " << at;
                        EXPECT_EQ(std::string(got, n), *want)
                            << vidkit_cp[cp].name << " length " << length << " round " << round
                            << " at " << at;
                        EXPECT_EQ(got[n], '\0');
                    }
                    free(got);
                }
            }
    // Both outcomes are well represented.
    EXPECT_GT(refused, converted / 4);
    EXPECT_GT(converted, refused / 4);
}

} // namespace
