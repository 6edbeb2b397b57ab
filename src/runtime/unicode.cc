// Unicode display widths, the UTF-8 codec and conversions to and from code page 437 and Latin-1.
//
// The whole-string functions measure the text once with strlen and then work on the known
// length: runs of ASCII are handled eight bytes at a time, and only the other characters are
// decoded. The width and code page 437 lookups are tables built at compile time (pages of 256
// code points), so a character costs one or two loads instead of a search.
#include "quillexcore/unicode.h"

#include <array>
#include <cstring>

// ---- Code page 437 ------------------------------------------------------------------------

// The standard mapping, except that bytes below 0x20 show the PC glyphs (none for the bytes a
// terminal acts on), 0x7C shows a broken bar, and five bytes hold alternate glyphs: 0xE1 beta
// (not sharp s), 0xE2 small gamma, 0xE6 small mu (not the micro sign), 0xE9 small theta and
// 0xFE the halfwidth black square. 0xB1 and 0xB2 keep the standard medium and dark shades, so
// the three shade bytes stay distinct.
// Exported through the declaration in unicode.h, which carries the visibility; constexpr so
// that the lookup index below can be built from it at compile time.
extern "C" constexpr uint32_t cp437_unicode_tbl[256] = {
    0,      0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0,      // 00
    0,      0,      0,      0x2642, 0,      0,      0x266B, 0x263C, // 08
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8, // 10
    0x2191, 0x2193, 0x2192, 0,      0x221F, 0x2194, 0x25B2, 0x25BC, // 18
    0,      0,      0,      0,      0,      0,      0,      0,      // 20
    0,      0,      0,      0,      0,      0,      0,      0,      // 28
    0,      0,      0,      0,      0,      0,      0,      0,      // 30
    0,      0,      0,      0,      0,      0,      0,      0,      // 38
    0,      0,      0,      0,      0,      0,      0,      0,      // 40
    0,      0,      0,      0,      0,      0,      0,      0,      // 48
    0,      0,      0,      0,      0,      0,      0,      0,      // 50
    0,      0,      0,      0,      0,      0,      0,      0,      // 58
    0,      0,      0,      0,      0,      0,      0,      0,      // 60
    0,      0,      0,      0,      0,      0,      0,      0,      // 68
    0,      0,      0,      0,      0,      0,      0,      0,      // 70
    0,      0,      0,      0,      0x00A6, 0,      0,      0,      // 78
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, // D8
    0x03B1, 0x03B2, 0x03B3, 0x03C0, 0x03A3, 0x03C3, 0x03BC, 0x03C4, // E0
    0x03A6, 0x03B8, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0xFFED, 0x00A0, // F8
};

namespace {

struct cp_byte {
    uint32_t cp;
    uint8_t byte;
};

// Look-alikes chosen by hand. Together with the generated list below they are consulted before
// the exact matches of the table, so where both know a code point this list decides.
// clang-format off
constexpr cp_byte bestfit_by_hand[] = {
    // Latin-1 signs. The yen sign has its own byte (0x9D); 0x9E is the peseta sign.
    {0x00A0, 0x20}, {0x00A1, 0xAD}, {0x00A2, 0x9B}, {0x00A3, 0x9C}, {0x00A5, 0x9D},
    {0x00A6, 0x7C}, {0x00A7, 0x15}, {0x00A8, '"'}, {0x00AD, '-'}, {0x00B0, 0xF8},
    {0x00B3, '3'}, {0x00B4, '\''}, {0x00B8, ','}, {0x00B9, '1'}, {0x00D7, 'x'},
    // The standard characters of the bytes that hold alternate glyphs.
    {0x00DF, 0xE1}, {0x0393, 0xE2}, {0x00B5, 0xE6}, {0x0398, 0xE9}, {0x25A0, 0xFE},
    // Letters without a decomposition.
    {0x00D0, 'D'}, {0x00D8, 'O'}, {0x00F0, 'd'}, {0x00F8, 'o'}, {0x0110, 'D'}, {0x0111, 'd'},
    {0x0126, 'H'}, {0x0127, 'h'}, {0x0131, 'i'}, {0x0141, 'L'}, {0x0142, 'l'}, {0x0166, 'T'},
    {0x0167, 't'},
    // Spaces, dashes, quotes and primes.
    {0x2000, ' '}, {0x2001, ' '}, {0x2002, ' '}, {0x2003, ' '}, {0x2004, ' '}, {0x2005, ' '},
    {0x2006, ' '}, {0x2007, ' '}, {0x2008, ' '}, {0x2009, ' '}, {0x200A, ' '}, {0x2010, '-'},
    {0x2011, '-'}, {0x2012, '-'}, {0x2013, '-'}, {0x2014, '-'}, {0x2015, '-'}, {0x2018, '\''},
    {0x2019, '\''}, {0x201A, ','}, {0x201B, '\''}, {0x201C, '"'}, {0x201D, '"'}, {0x201E, '"'},
    {0x201F, '"'}, {0x2022, 0xF9}, {0x202F, ' '}, {0x2032, '\''}, {0x2033, '"'}, {0x2039, '<'},
    {0x203A, '>'}, {0x203C, 0x13}, {0x205F, ' '}, {0x2212, '-'}, {0x3000, ' '},
    // Block elements: eighths round to the half or the full block, quadrants to the half that
    // holds them, the two diagonal quadrant pairs to the medium shade.
    {0x2581, 0xDC}, {0x2582, 0xDC}, {0x2583, 0xDC}, {0x2585, 0xDC}, {0x2586, 0xDB},
    {0x2587, 0xDB}, {0x2589, 0xDB}, {0x258A, 0xDB}, {0x258B, 0xDD}, {0x258D, 0xDD},
    {0x258E, 0xDD}, {0x258F, 0xDD}, {0x2594, 0xDF}, {0x2595, 0xDE}, {0x2596, 0xDC},
    {0x2597, 0xDC}, {0x2598, 0xDF}, {0x2599, 0xDB}, {0x259A, 0xB1}, {0x259B, 0xDB},
    {0x259C, 0xDB}, {0x259D, 0xDF}, {0x259E, 0xB1}, {0x259F, 0xDB},
    // Shapes and card suits.
    {0x25AA, 0xFE}, {0x25B6, 0x10}, {0x25C0, 0x11}, {0x25C6, 0x04}, {0x2661, 0x03},
    {0x2662, 0x04}, {0x2664, 0x06}, {0x2667, 0x05}, {0x266A, 0x0E},
    // Fullwidth signs (the fullwidth ASCII forms are mapped by range).
    {0xFFE0, 0x9B}, {0xFFE1, 0x9C}, {0xFFE2, 0xAA}, {0xFFE5, 0x9D},
};
// clang-format on

// Box drawing and Latin letters with marks, derived from the character names and decompositions.
constexpr cp_byte bestfit_generated[] = {
#include "runtime/cp437_bestfit.inc"
};

// Ranges that map to ASCII by an offset: fullwidth ASCII, circled digits and letters.
struct cp_shift {
    uint32_t first, last;
    uint8_t to_first;
};
constexpr cp_shift bestfit_ranges[] = {
    {0xFF01, 0xFF5E, '!'}, {0x2460, 0x2468, '1'}, {0x24B6, 0x24CF, 'A'},
    {0x24D0, 0x24E9, 'a'}, {0x24EA, 0x24EA, '0'},
};

// Code point -> byte for the Basic Multilingual Plane, in pages of 256 code points; the pages
// that hold no mapping share nothing (page_of is 0).
constexpr size_t cp437_max_pages = 16;
struct cp437_index {
    std::array<uint8_t, 256> page_of{};
    std::array<std::array<uint8_t, 256>, cp437_max_pages + 1> pages{};
    size_t used = 1;

    constexpr void set(uint32_t cp, uint8_t byte) {
        uint8_t &p = page_of[cp >> 8];
        if (!p) {
            if (used > cp437_max_pages)
                throw "cp437_index: too many pages"; // fails the constant evaluation
            p = static_cast<uint8_t>(used++);
        }
        pages[p][cp & 0xFF] = byte;
    }
    constexpr uint8_t get(uint32_t cp) const {
        return cp < 0x10000 ? pages[page_of[cp >> 8]][cp & 0xFF] : 0;
    }
};

// Lowest priority first, so that each later step overrides: exact table matches (the lowest
// byte wins), the look-alikes, then ASCII.
constexpr cp437_index build_cp437_index() {
    cp437_index idx;
    for (int b = 255; b >= 1; --b)
        if (cp437_unicode_tbl[b] && cp437_unicode_tbl[b] < 0x10000)
            idx.set(cp437_unicode_tbl[b], static_cast<uint8_t>(b));
    for (const cp_shift &r : bestfit_ranges)
        for (uint32_t cp = r.first; cp <= r.last; ++cp)
            idx.set(cp, static_cast<uint8_t>(r.to_first + (cp - r.first)));
    for (const cp_byte &m : bestfit_generated)
        idx.set(m.cp, m.byte);
    for (const cp_byte &m : bestfit_by_hand)
        idx.set(m.cp, m.byte);
    for (uint32_t cp = 1; cp < 0x80; ++cp)
        idx.set(cp, static_cast<uint8_t>(cp));
    return idx;
}
constexpr cp437_index cp437_lookup = build_cp437_index();
static_assert(cp437_lookup.get(0x2591) == 0xB0 && cp437_lookup.get(0x2593) == 0xB2);
static_assert(cp437_lookup.get(0xFF21) == 'A' && cp437_lookup.get(0x00C0) == 0x85);

// ---- Widths ---------------------------------------------------------------------------------

struct width_range {
    uint32_t first, last;
    uint8_t width; // 0: zero-width (the caller's value), 2: wide
};

// Sorted and disjoint. Everything outside is one column wide.
constexpr width_range width_ranges[] = {
    {0x1100, 0x115F, 2},   {0x200B, 0x200D, 0},   {0x2648, 0x2653, 2},   {0x2E80, 0x3247, 2},
    {0x3250, 0x4DBF, 2},   {0x4E00, 0xA4CF, 2},   {0xA960, 0xA97F, 2},   {0xAC00, 0xD7AF, 2},
    {0xF900, 0xFAFF, 2},   {0xFE00, 0xFE0F, 0},   {0xFE10, 0xFE1F, 2},   {0xFE30, 0xFE6F, 2},
    {0xFEFF, 0xFEFF, 0},   {0xFF01, 0xFF60, 2},   {0xFFE0, 0xFFE6, 2},   {0x17000, 0x18CD5, 2},
    {0x1B000, 0x1B12F, 2}, {0x1B170, 0x1B2FF, 2}, {0x1F004, 0x1F004, 2}, {0x1F0CF, 0x1F0CF, 2},
    {0x1F18E, 0x1F18E, 2}, {0x1F191, 0x1F19A, 2}, {0x1F1E6, 0x1F265, 2}, {0x1F300, 0x1F320, 2},
    {0x1F32D, 0x1F335, 2}, {0x1F337, 0x1F37C, 2}, {0x1F37E, 0x1F393, 2}, {0x1F3A0, 0x1F3CA, 2},
    {0x1F3CF, 0x1F3D3, 2}, {0x1F3E0, 0x1F3F0, 2}, {0x1F3F4, 0x1F3F4, 2}, {0x1F3F8, 0x1F53D, 2},
    {0x1F54B, 0x1F567, 2}, {0x1F57A, 0x1F57A, 2}, {0x1F595, 0x1F596, 2}, {0x1F5A4, 0x1F5A4, 2},
    {0x1F5FB, 0x1F64F, 2}, {0x1F680, 0x1F6C5, 2}, {0x1F6CC, 0x1F6CC, 2}, {0x1F6D0, 0x1F6DF, 2},
    {0x1F6EB, 0x1F6FF, 2}, {0x1F7E0, 0x1F7EB, 2}, {0x1F7F0, 0x1F7F0, 2}, {0x1F900, 0x1F9FF, 2},
    {0x1FA70, 0x1FAFF, 2},
};
constexpr size_t width_range_count = sizeof width_ranges / sizeof width_ranges[0];

constexpr bool width_ranges_sorted() {
    for (size_t i = 1; i < width_range_count; ++i)
        if (width_ranges[i].first <= width_ranges[i - 1].last)
            return false;
    return true;
}
static_assert(width_ranges_sorted());

// Per page of 256 code points below U+20000: 1 or 2 when the whole page has that width, 3 when
// the page is mixed and the ranges must be searched.
constexpr uint32_t width_paged_limit = 0x20000;
constexpr uint8_t width_mixed = 3;
constexpr std::array<uint8_t, width_paged_limit / 256> build_width_pages() {
    std::array<uint8_t, width_paged_limit / 256> pages{};
    for (uint32_t p = 0; p < pages.size(); ++p) {
        uint32_t lo = p * 256, hi = lo + 255;
        uint8_t cls = 1;
        for (const width_range &r : width_ranges) {
            if (r.last < lo || r.first > hi)
                continue;
            cls = (r.first <= lo && r.last >= hi && r.width == 2) ? 2 : width_mixed;
            if (cls == width_mixed)
                break;
        }
        pages[p] = cls;
    }
    return pages;
}
constexpr std::array<uint8_t, width_paged_limit / 256> width_pages = build_width_pages();

size_t search_width(uint32_t cp, size_t zerowidth_width) {
    size_t lo = 0, hi = width_range_count;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (cp < width_ranges[mid].first)
            hi = mid;
        else if (cp > width_ranges[mid].last)
            lo = mid + 1;
        else
            return width_ranges[mid].width ? width_ranges[mid].width : zerowidth_width;
    }
    return 1;
}

inline size_t width_of(uint32_t cp, size_t zerowidth_width) {
    if (cp < 0x1100)
        return cp ? 1 : 0;
    if (cp < width_paged_limit) {
        uint8_t cls = width_pages[cp >> 8];
        if (cls != width_mixed)
            return cls;
    }
    return search_width(cp, zerowidth_width);
}

// ---- UTF-8 ----------------------------------------------------------------------------------

inline int lead_length(unsigned char b) {
    if (b < 0x80)
        return 1;
    if ((b & 0xE0) == 0xC0)
        return 2;
    if ((b & 0xF0) == 0xE0)
        return 3;
    if ((b & 0xF8) == 0xF0)
        return 4;
    return 0;
}

// utf8_getc on unsigned bytes. The continuation bytes that are there are checked before a cut
// is reported, so a sequence already known to be bad is never reported as merely cut.
inline int decode(const unsigned char *p, size_t len, uint32_t *out_cp) {
    if (len == 0)
        return 0;
    unsigned char b0 = p[0];
    if (b0 < 0x80) {
        *out_cp = b0;
        return 1;
    }
    int n = lead_length(b0);
    if (n == 0)
        return -2;
    size_t have = len < static_cast<size_t>(n) ? len : static_cast<size_t>(n);
    uint32_t cp = b0 & (0x7F >> n);
    for (size_t i = 1; i < have; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return -3;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (have < static_cast<size_t>(n))
        return -1;
    static constexpr uint32_t min_cp[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_cp[n])
        return -4;
    // Like a strict decoder, refuse what no encoder may produce: surrogates (only a three-byte
    // form can carry one; a longer form is overlong) and code points above U+10FFFF.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        return -2;
    *out_cp = cp;
    return n;
}

inline int encoded_length(uint32_t cp) {
    if (cp < 0x80)
        return 1;
    if (cp < 0x800)
        return 2;
    if (cp < 0x10000)
        return (cp >= 0xD800 && cp <= 0xDFFF) ? -2 : 3;
    return cp <= 0x10FFFF ? 4 : -2;
}

// Writes the n-byte form of cp (n from encoded_length).
inline void encode(unsigned char *o, uint32_t cp, int n) {
    switch (n) {
    case 1: o[0] = static_cast<unsigned char>(cp); break;
    case 2:
        o[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        o[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        break;
    case 3:
        o[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        o[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        o[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        break;
    default:
        o[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
        o[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
        o[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        o[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        break;
    }
}

// The number of ASCII bytes at p, at most limit. Eight bytes at a time (unaligned loads through
// memcpy, which compile to one instruction), then byte by byte.
inline size_t ascii_run(const unsigned char *p, size_t limit) {
    size_t i = 0;
    for (; i + 8 <= limit; i += 8) {
        uint64_t v;
        memcpy(&v, p + i, 8);
        if (v & 0x8080808080808080ULL)
            break;
    }
    while (i < limit && p[i] < 0x80)
        ++i;
    return i;
}

const unsigned char *bytes(const char *s) { return reinterpret_cast<const unsigned char *>(s); }

// The shared loop of the two UTF-8 to 8-bit converters; to_byte gives 0 for "no byte".
template <typename ToByte>
int utf8_to_8bit(const char *utf8, char *out, size_t size, size_t *out_count, ToByte to_byte) {
    if (out_count)
        *out_count = 0;
    if (!utf8 || !out || size == 0)
        return 0;
    const unsigned char *p = bytes(utf8);
    const unsigned char *end = p + strlen(utf8);
    unsigned char *o = reinterpret_cast<unsigned char *>(out);
    unsigned char *const o_end = o + size - 1; // room for the NUL
    int last = 0;
    while (p < end && o < o_end) {
        // ASCII is copied as it is scanned, eight bytes at a time while both sides have room:
        // text of mixed scripts has many short runs, where a separate scan and copy cost more.
        if (*p < 0x80) {
            size_t room = static_cast<size_t>(o_end - o), left = static_cast<size_t>(end - p);
            size_t n = room < left ? room : left;
            const unsigned char *stop = p + n;
            while (stop - p >= 8) {
                uint64_t v;
                memcpy(&v, p, 8);
                if (v & 0x8080808080808080ULL)
                    break;
                memcpy(o, &v, 8);
                p += 8;
                o += 8;
            }
            while (p < stop && *p < 0x80)
                *o++ = *p++;
            last = 1;
            continue;
        }
        uint32_t cp = 0;
        last = decode(p, static_cast<size_t>(end - p), &cp);
        if (last < 0)
            break;
        p += last;
        if (uint8_t b = to_byte(cp))
            *o++ = b;
    }
    *o = 0;
    if (out_count)
        *out_count = static_cast<size_t>(o - reinterpret_cast<unsigned char *>(out));
    return last;
}

// The shared loop of the two 8-bit to UTF-8 converters; to_cp gives 0 for "copy the byte".
template <typename ToCp>
int eightbit_to_utf8(const char *text, char *out, size_t size, unsigned char min_byte,
                     size_t *out_length, ToCp to_cp) {
    if (out_length)
        *out_length = 0;
    if (!out || size == 0)
        return -1;
    unsigned char *o = reinterpret_cast<unsigned char *>(out);
    unsigned char *const o_end = o + size - 1; // room for the NUL
    int result = 0;
    for (const unsigned char *p = bytes(text ? text : ""); *p; ++p) {
        uint32_t cp = *p >= min_byte ? to_cp(*p) : 0;
        int n = cp ? encoded_length(cp) : 1;
        if (n < 0) {
            result = n;
            break;
        }
        if (n > o_end - o) {
            result = -1;
            break;
        }
        if (cp)
            encode(o, cp, n);
        else
            *o = *p;
        o += n;
    }
    *o = 0;
    size_t written = static_cast<size_t>(o - reinterpret_cast<unsigned char *>(out));
    if (out_length)
        *out_length = written;
    return result < 0 ? result : static_cast<int>(written);
}

} // namespace

extern "C" {

QX_EXPORT bool unicode_is_zerowidth(uint32_t cp) noexcept {
    return (cp >= 0x200B && cp <= 0x200D) || (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0xFEFF;
}

QX_EXPORT size_t unicode_width(uint32_t cp, size_t zerowidth_width) noexcept {
    return width_of(cp, zerowidth_width);
}

QX_EXPORT char unicode_to_latin1(uint32_t cp) noexcept {
    return cp < 256 ? static_cast<char>(cp) : 0;
}

QX_EXPORT char unicode_to_cp437(uint32_t cp) noexcept {
    return static_cast<char>(cp437_lookup.get(cp));
}

QX_EXPORT int utf8_decode_firstbyte(char byte) noexcept {
    return lead_length(static_cast<unsigned char>(byte));
}

QX_EXPORT int utf8_getc(const char *text, size_t length, uint32_t *out_cp) noexcept {
    uint32_t cp = 0;
    if (!text)
        return 0;
    int n = decode(bytes(text), length, &cp);
    if (n > 0 && out_cp)
        *out_cp = cp;
    return n;
}

QX_EXPORT int utf8_putc(char *out, size_t size, uint32_t cp) noexcept {
    int n = encoded_length(cp);
    if (n < 0 || !out)
        return n;
    if (size < static_cast<size_t>(n))
        return -1;
    encode(reinterpret_cast<unsigned char *>(out), cp, n);
    return n;
}

// A sequence cut by the NUL ends the length there and is not copied.
QX_EXPORT size_t utf8_strlcpy(char *dst, const char *src, size_t size) noexcept {
    const unsigned char *s = bytes(src ? src : "");
    size_t len = 0, copied = 0;
    bool copying = dst && size > 0;
    while (s[len]) {
        int n = lead_length(s[len]);
        if (n == 0)
            break;
        int have = 1;
        while (have < n && s[len + have])
            ++have;
        if (have < n) {
            len += have;
            break;
        }
        if (copying && copied + n < size) {
            memcpy(dst + copied, s + len, n);
            copied += n;
        } else {
            copying = false;
        }
        len += n;
    }
    if (dst && size > 0)
        dst[copied] = 0;
    return len;
}

QX_EXPORT bool utf8_str_is_valid(const char *text) noexcept {
    if (!text)
        return false;
    const unsigned char *p = bytes(text), *end = p + strlen(text);
    while (p < end) {
        p += ascii_run(p, static_cast<size_t>(end - p));
        if (p == end)
            break;
        uint32_t cp;
        int n = decode(p, static_cast<size_t>(end - p), &cp);
        if (n < 0)
            return false;
        p += n;
    }
    return true;
}

QX_EXPORT size_t utf8_str_count_width(const char *text, size_t min_width, size_t max_width,
                                      size_t zerowidth_width) noexcept {
    if (!text)
        return 0;
    const unsigned char *p = bytes(text), *end = p + strlen(text);
    bool count_ascii = min_width <= 1 && max_width >= 1;
    size_t count = 0;
    while (p < end) {
        size_t run = ascii_run(p, static_cast<size_t>(end - p));
        if (count_ascii)
            count += run;
        p += run;
        if (p == end)
            break;
        uint32_t cp;
        int n = decode(p, static_cast<size_t>(end - p), &cp);
        if (n < 0)
            break;
        p += n;
        size_t w = width_of(cp, zerowidth_width);
        if (w >= min_width && w <= max_width)
            ++count;
    }
    return count;
}

QX_EXPORT size_t utf8_str_total_width(const char *text, size_t zerowidth_width) noexcept {
    if (!text)
        return 0;
    const unsigned char *p = bytes(text), *end = p + strlen(text);
    size_t total = 0;
    while (p < end) {
        size_t run = ascii_run(p, static_cast<size_t>(end - p));
        total += run;
        p += run;
        if (p == end)
            break;
        uint32_t cp;
        int n = decode(p, static_cast<size_t>(end - p), &cp);
        if (n < 0)
            break;
        p += n;
        total += width_of(cp, zerowidth_width);
    }
    return total;
}

// Every replacement is no longer than what it replaces (a three-byte ellipsis becomes three dots,
// a three-byte fullwidth form a character and a space), so the text is rewritten in place.
QX_EXPORT char *utf8_normalize_str(char *text) noexcept {
    if (!text)
        return text;
    const unsigned char *r = bytes(text), *end = r + strlen(text);
    char *w = text;
    while (r < end) {
        uint32_t cp = 0;
        int n = *r < 0x80 ? 1 : decode(r, static_cast<size_t>(end - r), &cp);
        if (n <= 1) {
            *w++ = static_cast<char>(*r++);
            continue;
        }
        const char *repl = nullptr;
        char pair[2];
        size_t repl_len = 1;
        switch (cp) {
        case 0x00A0:
        case 0x2002:
        case 0x2003: repl = " "; break;
        case 0x200B:
        case 0x200C:
        case 0x200D:
        case 0xFEFF:
            repl = "";
            repl_len = 0;
            break;
        case 0x2010:
        case 0x2011:
        case 0x2012:
        case 0x2013:
        case 0x2043:
        case 0x2212: repl = "-"; break;
        case 0x2018: repl = "`"; break;
        case 0x2019:
        case 0x2032: repl = "'"; break;
        case 0x201C:
        case 0x201D: repl = "\""; break;
        case 0x2026:
            repl = "...";
            repl_len = 3;
            break;
        case 0x2044: repl = "/"; break;
        default:
            if (cp >= 0xFF01 && cp <= 0xFF5E) {
                pair[0] = static_cast<char>(cp - 0xFEE0);
                pair[1] = ' ';
                repl = pair;
                repl_len = 2;
            }
            break;
        }
        if (repl) {
            memmove(w, repl, repl_len);
        } else {
            memmove(w, r, static_cast<size_t>(n));
            repl_len = static_cast<size_t>(n);
        }
        w += repl_len;
        r += n;
    }
    *w = 0;
    return text;
}

// A byte that does not start a decodable character is handled on its own (replaced by error or
// dropped), and decoding resumes at the next byte.
QX_EXPORT char *utf8_replace_chars(char *text, char (*map)(uint32_t cp), char unsupported,
                                   char zerowidth, char error) noexcept {
    if (!text)
        return text;
    const unsigned char *r = bytes(text), *end = r + strlen(text);
    char *w = text;
    while (r < end) {
        size_t run = ascii_run(r, static_cast<size_t>(end - r));
        if (run) {
            memmove(w, r, run);
            w += run;
            r += run;
            continue;
        }
        uint32_t cp = 0;
        int n = decode(r, static_cast<size_t>(end - r), &cp);
        char repl;
        if (n < 0) {
            repl = error;
            n = 1;
        } else {
            repl = map ? map(cp) : 0;
            if (!repl)
                repl = unicode_is_zerowidth(cp) ? zerowidth : unsupported;
        }
        if (repl)
            *w++ = repl;
        r += n;
    }
    *w = 0;
    return text;
}

QX_EXPORT int utf8_to_cp437_str(const char *utf8, char *out, size_t size, char ignored,
                                size_t *out_count) noexcept {
    (void)ignored;
    return utf8_to_8bit(utf8, out, size, out_count,
                        [](uint32_t cp) { return cp437_lookup.get(cp); });
}

QX_EXPORT int utf8_to_latin1_str(const char *utf8, char *out, size_t size, char ignored,
                                 size_t *out_count) noexcept {
    (void)ignored;
    return utf8_to_8bit(utf8, out, size, out_count,
                        [](uint32_t cp) { return static_cast<uint8_t>(cp < 256 ? cp : 0); });
}

QX_EXPORT int cp437_to_utf8_str(const char *text, char *out, size_t size,
                                unsigned char min_byte) noexcept {
    return eightbit_to_utf8(text, out, size, min_byte, nullptr,
                            [](unsigned char b) { return cp437_unicode_tbl[b]; });
}

QX_EXPORT int latin1_to_utf8_str(const char *text, char *out, size_t size, unsigned char min_byte,
                                 size_t *out_length) noexcept {
    return eightbit_to_utf8(text, out, size, min_byte, out_length,
                            [](unsigned char b) { return static_cast<uint32_t>(b); });
}

} // extern "C"
