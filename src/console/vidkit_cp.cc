// Conversions between the console's code pages and Unicode. Each page of the table fills five
// operation slots; the exported functions pick the page and call through them.
//
// Speed: a byte converts to UTF-8 through a per-page table of ready encoded forms, and a code
// point finds its byte through a per-page index of the Basic Multilingual Plane built from the
// reverse table on first use (the index gives what the binary search gives); runs of ASCII that
// a page keeps as they are move sixteen bytes at a time, and UTF-8 of characters up to three
// bytes long is decoded sixteen bytes at a time (thirty-two where the processor has AVX2).
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QX_CP_WIDE 1
#endif

#include "console/vidkit_cp.h"

namespace {

constexpr uint32_t NUL_CPOINT = 0xFFFE;

// A result the caller frees. A large one is asked to be backed by huge pages where the system
// has them only on request: filling fresh memory otherwise costs a page fault per 4 KiB, which
// for texts of many megabytes takes longer than the conversion itself.
void *new_result(size_t size) {
    void *p = malloc(size);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr size_t HUGE_FROM = size_t(8) << 20;
    constexpr uintptr_t HUGE_PAGE = uintptr_t(2) << 20;
    if (p && size >= HUGE_FROM) {
        const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
        const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + size) & ~(HUGE_PAGE - 1);
        if (end > start)
            madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
    }
#endif
    return p;
}

// ---- UTF-8 forms of every byte of every page

struct utf8_form {
    uint8_t bytes[4];
    uint32_t length; // 0: the byte's code point cannot be encoded
};

int encode(uint32_t cp, uint8_t out[4]) {
    if (cp < 0x80) {
        out[0] = uint8_t(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = uint8_t(0xC0 | cp >> 6);
        out[1] = uint8_t(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = uint8_t(0xE0 | cp >> 12);
        out[1] = uint8_t(0x80 | (cp >> 6 & 0x3F));
        out[2] = uint8_t(0x80 | (cp & 0x3F));
        return 3;
    }
    if (cp <= 0x10FFFF) {
        out[0] = uint8_t(0xF0 | cp >> 18);
        out[1] = uint8_t(0x80 | (cp >> 12 & 0x3F));
        out[2] = uint8_t(0x80 | (cp >> 6 & 0x3F));
        out[3] = uint8_t(0x80 | (cp & 0x3F));
        return 4;
    }
    return 0;
}

// What a page's string conversion turns each byte into.
uint32_t string_cpoint(const codepage_def *cp, uint8_t b) {
    if (cp->to_utf8 == ftstr_to_utf8)
        return cp->forward[b];
    if (b == 0)
        return NUL_CPOINT;
    return cpoint_from_cptable(cp, b);
}

struct page_forms {
    utf8_form form[256];
    uint32_t longest; // the longest form's length (at least 1)
    bool ascii_same;  // 0x01-0x7F (but a broken bar) encode as themselves
};

struct all_forms {
    page_forms page[CODEPAGE_COUNT];
};

const all_forms &forms() {
    static const all_forms f = [] {
        all_forms t{};
        for (int p = 0; p < CODEPAGE_COUNT; ++p) {
            const codepage_def *cp = &vidkit_cp[p];
            t.page[p].longest = 1;
            for (int b = 0; b < 256; ++b) {
                t.page[p].form[b].length =
                    uint32_t(encode(string_cpoint(cp, uint8_t(b)), t.page[p].form[b].bytes));
                t.page[p].longest = std::max(t.page[p].longest, t.page[p].form[b].length);
            }
            t.page[p].ascii_same = cp->to_utf8 == cpstr_to_utf8;
        }
        return t;
    }();
    return f;
}

// One pass over the bytes into room for the longest form of each: a table load and a
// four-byte store per byte, sixteen bytes at once where they are plain ASCII the page keeps as
// they are. The room is given back once the length is known.
char *bytes_to_utf8(const codepage_def *cp, const uint8_t *bytes, size_t length,
                    size_t *out_length) {
    const page_forms &pf = forms().page[cp->number];
    if (length > (SIZE_MAX - 8) / 4)
        return nullptr;
    // Every form is stored as four bytes, so the room for the last one reaches three further.
    auto *out = static_cast<uint8_t *>(new_result(length * pf.longest + 4));
    if (!out)
        return nullptr;
    uint8_t *w = out;
    size_t i = 0;
#if defined(__SSE2__)
    const bool bar = cp->broken_bar != 0;
    const __m128i zero = _mm_setzero_si128(), pipe = _mm_set1_epi8('|');
#endif
    while (i < length) {
#if defined(__SSE2__)
        if (pf.ascii_same && i + 16 <= length) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
            __m128i stop = _mm_or_si128(v, _mm_cmpeq_epi8(v, zero));
            if (bar)
                stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, pipe));
            if (!_mm_movemask_epi8(stop)) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(w), v);
                w += 16;
                i += 16;
                continue;
            }
        }
        // Up to sixteen bytes through the table before the next look for plain ASCII.
        const size_t end = std::min(length, i + 16);
#else
        const size_t end = length;
#endif
        for (; i < end; ++i) {
            const utf8_form &f = pf.form[bytes[i]];
            if (f.length == 0) {
                free(out);
                return nullptr;
            }
            memcpy(w, f.bytes, 4);
            w += f.length;
        }
    }
    *w = 0;
    const size_t total = size_t(w - out);
    if (out_length)
        *out_length = total;
    // Hand back the room the text did not take, when that is much.
    if (total + 1 < (length * pf.longest + 4) / 2) {
        if (auto *shrunk = static_cast<uint8_t *>(realloc(out, total + 1)))
            out = shrunk;
    }
    return reinterpret_cast<char *>(out);
}

// ---- Code point to byte: the reverse table, with an index of the Basic Multilingual Plane

int reverse_search(const codepage_def *cp, uint32_t cpoint) {
    const cp_pair *end = cp->reverse + cp->reverse_count;
    const cp_pair *it = std::lower_bound(cp->reverse, end, cpoint,
                                         [](const cp_pair &a, uint32_t c) { return a.cpoint < c; });
    return it != end && it->cpoint == cpoint ? it->byte : -1;
}

constexpr int INDEX_BLOCKS = 16;

// For each 256-code-point block of the plane that the page maps anything in, the byte of each
// code point (-1: none); blocks beyond INDEX_BLOCKS are left to the binary search. Block 0 maps
// nothing, for the blocks the page has no character in.
struct page_index {
    uint8_t top[256];  // block number, 0 none, 0xFF: search
    int16_t low[0x80]; // what the page's code-point operation gives below 0x80 (-1: the default)
    // The same for U+0000..U+07FF, the characters of one or two UTF-8 bytes (below 0x80 as
    // low).
    int16_t short_form[0x800];
    int16_t block[INDEX_BLOCKS + 1][256];
    // What a string conversion gives for each code point of the plane in one step: the entry of
    // code point c is text_block[text_top[c >> 8]][c & 0xFF] (0xFF in text_top: search), its
    // byte, TEXT_NONE (the default byte) or TEXT_REFUSED (surrogates, U+FFFE and U+FFFF). The
    // first eight blocks hold short_form, then come one that maps nothing, one of surrogates,
    // the block of U+FF00-U+FFFF and the others of block.
    bool searches; // whether text_top sends a block to the search
    uint8_t text_top[256];
    uint16_t text_block[11 + INDEX_BLOCKS][256];
};

constexpr uint16_t TEXT_NONE = 0x100, TEXT_REFUSED = 0x200;

page_index cp_index[CODEPAGE_COUNT];
std::once_flag cp_index_made[CODEPAGE_COUNT];

int lookup(const codepage_def *cp, const page_index &x, uint32_t cpoint);

void make_index(const codepage_def *cp) {
    page_index &x = cp_index[cp->number];
    memset(x.top, 0, sizeof x.top);
    std::fill(std::begin(x.block[0]), std::end(x.block[0]), int16_t(-1));
    int used = 0;
    for (size_t i = 0; i < cp->reverse_count; ++i) {
        const uint32_t c = cp->reverse[i].cpoint;
        if (c >= 0x10000)
            break;
        uint8_t &t = x.top[c >> 8];
        if (t == 0) {
            if (used == INDEX_BLOCKS) {
                t = 0xFF;
                continue;
            }
            t = uint8_t(++used);
            std::fill(std::begin(x.block[used]), std::end(x.block[used]), int16_t(-1));
        }
        if (t != 0xFF)
            x.block[t][c & 0xFF] = cp->reverse[i].byte;
    }
    for (uint32_t c = 0; c < 0x80; ++c) {
        const int found = reverse_search(cp, c);
        if (cp->from_cpoint == ft_from_unicode_cpoint)
            x.low[c] = int16_t(found);
        else if (cp->from_cpoint == fb_cptable_from_unicode_cpoint)
            x.low[c] = int16_t(found >= 0 ? found : int(c));
        else
            x.low[c] = int16_t(c);
        x.short_form[c] = x.low[c];
    }
    for (uint32_t c = 0x80; c < 0x800; ++c)
        x.short_form[c] = int16_t(lookup(cp, x, c));
    const auto entry = [](int b) { return b >= 0 ? uint16_t(b) : TEXT_NONE; };
    for (int c = 0; c < 0x800; ++c)
        x.text_block[c >> 8][c & 0xFF] = entry(x.short_form[c]);
    std::fill(std::begin(x.text_block[8]), std::end(x.text_block[8]), TEXT_NONE);
    std::fill(std::begin(x.text_block[9]), std::end(x.text_block[9]), TEXT_REFUSED);
    for (int b = 1; b <= used; ++b)
        for (int c = 0; c < 256; ++c)
            x.text_block[10 + b][c] = entry(x.block[b][c]);
    x.searches = false;
    for (int h = 0; h < 256; ++h) {
        x.text_top[h] = h < 8              ? uint8_t(h)
                        : x.top[h] == 0xFF ? uint8_t(0xFF)
                        : x.top[h] == 0    ? uint8_t(8)
                                           : uint8_t(10 + x.top[h]);
        if (h >= 0xD8 && h <= 0xDF)
            x.text_top[h] = 9;
        x.searches |= x.text_top[h] == 0xFF;
    }
    if (x.text_top[0xFF] != 0xFF) {
        memcpy(x.text_block[10], x.text_block[x.text_top[0xFF]], sizeof x.text_block[10]);
        x.text_block[10][0xFE] = x.text_block[10][0xFF] = TEXT_REFUSED;
        x.text_top[0xFF] = 10;
    }
}

const page_index &index_of(const codepage_def *cp) {
    std::call_once(cp_index_made[cp->number], make_index, cp);
    return cp_index[cp->number];
}

// The reverse table's byte for a code point, -1 when it has none.
int lookup(const codepage_def *cp, const page_index &x, uint32_t cpoint) {
    if (cpoint >= 0x10000)
        return reverse_search(cp, cpoint);
    const uint8_t t = x.top[cpoint >> 8];
    if (t == 0xFF)
        return reverse_search(cp, cpoint);
    return x.block[t][cpoint & 0xFF];
}

// What the page's code-point operation gives, -1 for the default byte.
inline int to_byte(const codepage_def *cp, const page_index &x, uint32_t cpoint) {
    if (cpoint < 0x80)
        return x.low[cpoint];
    return lookup(cp, x, cpoint);
}

// ---- UTF-8 decoding

// The code point of the character at p (n bytes at hand, p[0] >= 0x80) and its length in *len;
// false for a byte that cannot lead, a bad or missing continuation, an overlong form, a
// surrogate, a code point above U+10FFFF, and U+FFFE and U+FFFF.
inline bool decode(const uint8_t *p, size_t n, uint32_t *cpoint, size_t *len) {
    const uint8_t b = p[0];
    uint32_t c;
    size_t k;
    uint32_t least;
    if ((b & 0xE0) == 0xC0) {
        c = b & 0x1F;
        k = 2;
        least = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        c = b & 0x0F;
        k = 3;
        least = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        c = b & 0x07;
        k = 4;
        least = 0x10000;
    } else {
        return false;
    }
    if (k > n)
        return false;
    for (size_t i = 1; i < k; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return false;
        c = c << 6 | (p[i] & 0x3F);
    }
    // Overlong forms and surrogates would let a text carry a control byte or half a pair that a
    // check of the text never saw.
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF)
        return false;
    *cpoint = c;
    *len = k;
    return true;
}

// What decoding a character needs to know of its lead byte.
struct lead_byte {
    uint16_t bits;   // the lead's bits of the code point, in place
    uint16_t least;  // the least code point of the length (overlong forms are refused)
    uint16_t checks; // the bits of the next two bytes that must be 10 in each continuation
    uint8_t length;  // 1 to 3; 0: the character is longer, or the byte cannot lead one
    uint8_t shift;   // how far the bits of the next two bytes are shifted down
};

struct lead_bytes {
    lead_byte b[256];
};

constexpr lead_bytes make_leads() {
    lead_bytes t{};
    for (uint32_t v = 0; v < 0x80; ++v)
        t.b[v] = {uint16_t(v), 0, 0, 1, 12};
    for (uint32_t v = 0xC2; v < 0xE0; ++v)
        t.b[v] = {uint16_t((v & 0x1F) << 6), 0, 0xC0, 2, 6};
    for (uint32_t v = 0xE0; v < 0xF0; ++v)
        t.b[v] = {uint16_t((v & 0x0F) << 12), 0x800, 0xC0C0, 3, 0};
    return t;
}

constexpr lead_bytes lead_of = make_leads();

// What a string conversion gives for a code point of the plane: its byte, or default_byte where
// the page has none; a refused code point makes *bad nonzero. search: whether the page's index
// sends a block to the search.
template <bool search>
__attribute__((always_inline)) inline uint8_t text_byte(const codepage_def *cp, const page_index &x,
                                                        uint32_t c, uint8_t default_byte,
                                                        uint32_t *bad) {
    const uint32_t t = x.text_top[c >> 8];
    uint32_t entry;
    if (search && t == 0xFF) {
        const int b = lookup(cp, x, c);
        entry = b >= 0 ? uint32_t(b) : TEXT_NONE;
        *bad |= uint32_t(c >= 0xFFFE);
    } else {
        entry = x.text_block[t][c & 0xFF];
    }
    *bad |= entry & TEXT_REFUSED;
    return (entry & TEXT_NONE) ? default_byte : uint8_t(entry);
}

// The byte of the character of one to three bytes at p (lead its lead byte's entry; four bytes
// may be read) without a branch on its length; a malformed, overlong or refused character makes
// *bad nonzero.
template <bool search>
__attribute__((always_inline)) inline uint8_t
short_char(const codepage_def *cp, const page_index &x, const uint8_t *p, const lead_byte &lead,
           uint8_t default_byte, uint32_t *bad) {
    uint32_t v;
    memcpy(&v, p, 4);
    // The six bits of the second byte above those of the third, shifted down as far as the
    // length asks (a character of one byte keeps none).
    const uint32_t rest = ((v >> 2) & 0xFC0) | ((v >> 16) & 0x3F);
    const uint32_t c = lead.bits | (rest >> lead.shift);
    *bad |= (((v >> 8) ^ 0x8080) & lead.checks) | uint32_t(c < lead.least);
    return text_byte<search>(cp, x, c, default_byte, bad);
}

#if defined(__SSE2__)
// The characters of sixteen bytes of text that starts a character, decoded at once.
struct block_chars {
    // The code point of the character that starts at each byte (a continuation byte's own
    // value at the others, which every page maps or lacks without refusing it).
    alignas(16) uint16_t cpoint[16];
    // How many characters start before each byte (where its character's byte goes), byte j
    // of the sixteen in byte j % 8 of the first or second word. Held in registers: the bytes
    // of the text stored meanwhile could alias an array.
    uint64_t rank[2];
    uint32_t count; // the characters that start in the block
    uint32_t end;   // where the block's last character ends (16 to 18)
};

// Decodes the sixteen bytes at p (eighteen may be read) when every character that starts there
// is one to three bytes long; false when a byte leads a longer one or cannot lead (0xC0, 0xC1,
// 0xF0-0xFF), which the caller then takes character by character. A continuation byte where
// none belongs, a missing one, an overlong three-byte form, a surrogate, U+FFFE and U+FFFF make
// *bad nonzero.
__attribute__((always_inline)) inline bool decode_block(const uint8_t *p, block_chars *out,
                                                        uint32_t *bad) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2));
    // With the top bit flipped the bytes compare as signed numbers in their unsigned order.
    const __m128i u = _mm_xor_si128(v0, _mm_set1_epi8(int8_t(0x80)));
    const __m128i ge80 = _mm_cmpgt_epi8(u, _mm_set1_epi8(-1));
    const __m128i geC0 = _mm_cmpgt_epi8(u, _mm_set1_epi8(0x3F));
    const __m128i geC2 = _mm_cmpgt_epi8(u, _mm_set1_epi8(0x41));
    const __m128i geE0 = _mm_cmpgt_epi8(u, _mm_set1_epi8(0x5F));
    const __m128i geF0 = _mm_cmpgt_epi8(u, _mm_set1_epi8(0x6F));
    if (_mm_movemask_epi8(_mm_or_si128(geF0, _mm_andnot_si128(geC2, geC0))))
        return false;
    // From here geC0 marks the leads of two and three bytes, geE0 those of three.
    const __m128i cont = _mm_andnot_si128(geC0, ge80);
    const __m128i top2 = _mm_set1_epi8(int8_t(0xC0)), ten = _mm_set1_epi8(int8_t(0x80));
    const __m128i cont1 = _mm_cmpeq_epi8(_mm_and_si128(v1, top2), ten);
    const __m128i cont2 = _mm_cmpeq_epi8(_mm_and_si128(v2, top2), ten);
    // Inside the block each continuation byte must be one that a lead before it asks for and
    // the other way round; a lead near the end must find its continuations after the block.
    const __m128i wanted = _mm_or_si128(_mm_slli_si128(geC0, 1), _mm_slli_si128(geE0, 2));
    __m128i wrong = _mm_xor_si128(cont, wanted);
    wrong = _mm_or_si128(wrong, _mm_andnot_si128(cont1, geC0));
    wrong = _mm_or_si128(wrong, _mm_andnot_si128(cont2, geE0));
    // The code points, eight bytes to a register: the lead's bits above the six of each
    // continuation, or the byte itself.
    const __m128i zero = _mm_setzero_si128(), six = _mm_set1_epi8(0x3F);
    const __m128i c1 = _mm_and_si128(v1, six), c2 = _mm_and_si128(v2, six);
    const __m128i lead_bits = _mm_set1_epi16(0x7C0), top5 = _mm_set1_epi16(int16_t(0xF800));
    const __m128i surrogate = _mm_set1_epi16(int16_t(0xD800)), last = _mm_set1_epi16(-1);
    const __m128i one = _mm_set1_epi16(1);
    __m128i refused = zero;
    const auto half = [&](__m128i b0, __m128i b1, __m128i b2, __m128i lead, __m128i three) {
        const __m128i cp3 =
            _mm_or_si128(_mm_slli_epi16(b0, 12), _mm_or_si128(_mm_slli_epi16(b1, 6), b2));
        const __m128i cp2 = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(b0, 6), lead_bits), b1);
        const __m128i cp23 = _mm_xor_si128(cp2, _mm_and_si128(_mm_xor_si128(cp2, cp3), three));
        // Three bytes that encode below U+0800 or a surrogate, U+FFFE or U+FFFF.
        const __m128i top = _mm_and_si128(cp3, top5);
        const __m128i no =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(top, zero), _mm_cmpeq_epi16(top, surrogate)),
                         _mm_cmpeq_epi16(_mm_or_si128(cp3, one), last));
        refused = _mm_or_si128(refused, _mm_and_si128(three, no));
        return _mm_xor_si128(b0, _mm_and_si128(_mm_xor_si128(b0, cp23), lead));
    };
    _mm_store_si128(reinterpret_cast<__m128i *>(out->cpoint),
                    half(_mm_unpacklo_epi8(v0, zero), _mm_unpacklo_epi8(c1, zero),
                         _mm_unpacklo_epi8(c2, zero), _mm_unpacklo_epi8(geC0, geC0),
                         _mm_unpacklo_epi8(geE0, geE0)));
    _mm_store_si128(reinterpret_cast<__m128i *>(out->cpoint + 8),
                    half(_mm_unpackhi_epi8(v0, zero), _mm_unpackhi_epi8(c1, zero),
                         _mm_unpackhi_epi8(c2, zero), _mm_unpackhi_epi8(geC0, geC0),
                         _mm_unpackhi_epi8(geE0, geE0)));
    *bad |= uint32_t(_mm_movemask_epi8(_mm_or_si128(wrong, refused)));
    // The characters before each byte: a running sum of the starts, shifted by one.
    __m128i rank = _mm_slli_si128(_mm_andnot_si128(cont, _mm_set1_epi8(1)), 1);
    rank = _mm_add_epi8(rank, _mm_slli_si128(rank, 1));
    rank = _mm_add_epi8(rank, _mm_slli_si128(rank, 2));
    rank = _mm_add_epi8(rank, _mm_slli_si128(rank, 4));
    rank = _mm_add_epi8(rank, _mm_slli_si128(rank, 8));
    out->rank[0] = uint64_t(_mm_cvtsi128_si64(rank));
    out->rank[1] = uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(rank, rank)));
    const uint32_t leads = uint32_t(_mm_movemask_epi8(geC0));
    const uint32_t threes = uint32_t(_mm_movemask_epi8(geE0));
    out->count = uint32_t(out->rank[1] >> 56) + (~uint32_t(_mm_movemask_epi8(cont)) >> 15 & 1);
    out->end = 16 + (threes >> 14 & 1) + (leads >> 15 & 1) + (threes >> 15 & 1);
    return true;
}
#endif

#if defined(QX_CP_WIDE)
// The same for thirty-two bytes at once where the processor has AVX2 (thirty-four may be read).
struct wide_chars {
    alignas(32) uint16_t cpoint[32]; // as in block_chars
    uint64_t rank[4];                // byte j's rank in byte j % 8 of word j / 8
    uint32_t count, end;             // end: 32 to 34
};

// Every byte moved up by n places across the two lanes, zeros coming in.
template <int n> __attribute__((target("avx2"), always_inline)) inline __m256i up(__m256i v) {
    return _mm256_alignr_epi8(v, _mm256_permute2x128_si256(v, v, 0x08), 16 - n);
}

__attribute__((target("avx2"), always_inline)) inline bool
decode_wide(const uint8_t *p, wide_chars *out, uint32_t *bad) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 1));
    const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 2));
    const __m256i u = _mm256_xor_si256(v0, _mm256_set1_epi8(int8_t(0x80)));
    const __m256i ge80 = _mm256_cmpgt_epi8(u, _mm256_set1_epi8(-1));
    const __m256i geC0 = _mm256_cmpgt_epi8(u, _mm256_set1_epi8(0x3F));
    const __m256i geC2 = _mm256_cmpgt_epi8(u, _mm256_set1_epi8(0x41));
    const __m256i geE0 = _mm256_cmpgt_epi8(u, _mm256_set1_epi8(0x5F));
    const __m256i geF0 = _mm256_cmpgt_epi8(u, _mm256_set1_epi8(0x6F));
    if (_mm256_movemask_epi8(_mm256_or_si256(geF0, _mm256_andnot_si256(geC2, geC0))))
        return false;
    const __m256i cont = _mm256_andnot_si256(geC0, ge80);
    const __m256i top2 = _mm256_set1_epi8(int8_t(0xC0)), ten = _mm256_set1_epi8(int8_t(0x80));
    const __m256i cont1 = _mm256_cmpeq_epi8(_mm256_and_si256(v1, top2), ten);
    const __m256i cont2 = _mm256_cmpeq_epi8(_mm256_and_si256(v2, top2), ten);
    const __m256i wanted = _mm256_or_si256(up<1>(geC0), up<2>(geE0));
    __m256i wrong = _mm256_xor_si256(cont, wanted);
    wrong = _mm256_or_si256(wrong, _mm256_andnot_si256(cont1, geC0));
    wrong = _mm256_or_si256(wrong, _mm256_andnot_si256(cont2, geE0));
    const __m256i zero = _mm256_setzero_si256(), six = _mm256_set1_epi8(0x3F);
    const __m256i c1 = _mm256_and_si256(v1, six), c2 = _mm256_and_si256(v2, six);
    const __m256i lead_bits = _mm256_set1_epi16(0x7C0);
    const __m256i top5 = _mm256_set1_epi16(int16_t(0xF800));
    const __m256i surrogate = _mm256_set1_epi16(int16_t(0xD800));
    const __m256i last = _mm256_set1_epi16(-1), one = _mm256_set1_epi16(1);
    __m256i refused = zero;
    // Sixteen bytes widened to one register of code points.
    const auto half = [&](int h) __attribute__((target("avx2"), always_inline)) {
        const auto wide = [h](__m256i v) __attribute__((target("avx2"), always_inline)) {
            return h ? _mm256_extracti128_si256(v, 1) : _mm256_castsi256_si128(v);
        };
        const __m256i b0 = _mm256_cvtepu8_epi16(wide(v0)), b1 = _mm256_cvtepu8_epi16(wide(c1));
        const __m256i b2 = _mm256_cvtepu8_epi16(wide(c2));
        const __m256i lead = _mm256_cvtepi8_epi16(wide(geC0));
        const __m256i three = _mm256_cvtepi8_epi16(wide(geE0));
        const __m256i cp3 = _mm256_or_si256(_mm256_slli_epi16(b0, 12),
                                            _mm256_or_si256(_mm256_slli_epi16(b1, 6), b2));
        const __m256i cp2 =
            _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi16(b0, 6), lead_bits), b1);
        const __m256i cp23 =
            _mm256_xor_si256(cp2, _mm256_and_si256(_mm256_xor_si256(cp2, cp3), three));
        const __m256i top = _mm256_and_si256(cp3, top5);
        const __m256i no = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi16(top, zero), _mm256_cmpeq_epi16(top, surrogate)),
            _mm256_cmpeq_epi16(_mm256_or_si256(cp3, one), last));
        refused = _mm256_or_si256(refused, _mm256_and_si256(three, no));
        return _mm256_xor_si256(b0, _mm256_and_si256(_mm256_xor_si256(b0, cp23), lead));
    };
    _mm256_store_si256(reinterpret_cast<__m256i *>(out->cpoint), half(0));
    _mm256_store_si256(reinterpret_cast<__m256i *>(out->cpoint + 16), half(1));
    *bad |= uint32_t(_mm256_movemask_epi8(_mm256_or_si256(wrong, refused)));
    // A running sum of the starts in each lane, the first lane's total added to the second,
    // less the byte's own start.
    const __m256i starts = _mm256_andnot_si256(cont, _mm256_set1_epi8(1));
    __m256i sum = _mm256_add_epi8(starts, _mm256_slli_si256(starts, 1));
    sum = _mm256_add_epi8(sum, _mm256_slli_si256(sum, 2));
    sum = _mm256_add_epi8(sum, _mm256_slli_si256(sum, 4));
    sum = _mm256_add_epi8(sum, _mm256_slli_si256(sum, 8));
    sum = _mm256_add_epi8(
        sum, _mm256_shuffle_epi8(_mm256_permute2x128_si256(sum, sum, 0x08), _mm256_set1_epi8(15)));
    const __m256i rank = _mm256_sub_epi8(sum, starts);
    out->rank[0] = uint64_t(_mm256_extract_epi64(rank, 0));
    out->rank[1] = uint64_t(_mm256_extract_epi64(rank, 1));
    out->rank[2] = uint64_t(_mm256_extract_epi64(rank, 2));
    out->rank[3] = uint64_t(_mm256_extract_epi64(rank, 3));
    const uint32_t leads = uint32_t(_mm256_movemask_epi8(geC0));
    const uint32_t threes = uint32_t(_mm256_movemask_epi8(geE0));
    out->count = uint32_t(_mm256_extract_epi8(sum, 31));
    out->end = 32 + (threes >> 30 & 1) + (leads >> 31 & 1) + (threes >> 31 & 1);
    return true;
}
#endif

const codepage_def *page(int cp) {
    return cp >= 0 && cp < CODEPAGE_COUNT ? &vidkit_cp[cp] : nullptr;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The operations

char *cpstr_to_utf8(const codepage_def *cp, const uint8_t *bytes, size_t length,
                    size_t *out_length) {
    return bytes_to_utf8(cp, bytes, length, out_length);
}

char *ftstr_to_utf8(const codepage_def *cp, const uint8_t *bytes, size_t length,
                    size_t *out_length) {
    return bytes_to_utf8(cp, bytes, length, out_length);
}

// One pass into room for one byte per input byte (a character is at least one byte long),
// given back once the length is known; malformed UTF-8 anywhere gives NULL.
//
// Text of one- to three-byte characters goes sixteen bytes at a time: the block is checked and
// the code point of every byte that starts a character computed at once (decode_block), then
// each byte's code point is looked up and stored at its character's place. Nothing branches on
// the characters' lengths or on where they start, so text that mixes lengths unpredictably
// costs no mispredicted branches, and the next block never waits for the look-ups of this one.
// Blocks with a four-byte character take each character on its own. Where the processor has
// AVX2 the blocks are thirty-two bytes long while at least sixty-four remain.
namespace {

// Where a conversion is: the next byte of text, the next of the result, and whether a
// malformed, overlong or refused character was seen (the conversion is then refused).
struct cursor {
    size_t i;
    uint8_t *w;
    uint32_t bad;
};

// Converts what comes next: a block of sixteen bytes, or one character near the end of the text
// or after a character of four bytes.
template <bool search>
__attribute__((always_inline)) inline void step(const codepage_def *cp, const page_index &x,
                                                const uint8_t *utf8, uint8_t default_byte,
                                                size_t length, bool ascii_same, cursor &k) {
    size_t &i = k.i;
    uint8_t *&w = k.w;
    uint32_t &bad = k.bad;
#if defined(__SSE2__)
    if (i + 32 <= length) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(utf8 + i));
        if (ascii_same && !_mm_movemask_epi8(v)) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(w), v);
            w += 16;
            i += 16;
            return;
        }
        block_chars chars;
        if (decode_block(utf8 + i, &chars, &bad)) {
            if (bad)
                return;
            // Every byte's code point is converted and stored at its rank: a continuation
            // byte's result is overwritten by the next character's (a later block's or the
            // final NUL for the last). decode_block has found the refused code points.
            uint32_t refused_again = 0;
#pragma GCC unroll 16
            for (int j = 0; j < 16; ++j)
                w[chars.rank[j / 8] >> (j % 8 * 8) & 0xFF] =
                    text_byte<search>(cp, x, chars.cpoint[j], default_byte, &refused_again);
            w += chars.count;
            i += chars.end;
            return;
        }
        // A block with a character of four bytes or a byte that cannot lead: every byte
        // but a continuation byte (0x80-0xBF) starts a character. Each must start where the
        // one before ended; one that is not one to three bytes long (or cannot lead) ends
        // the block and goes the long way.
        uint32_t starts =
            uint32_t(_mm_movemask_epi8(_mm_cmpgt_epi8(v, _mm_set1_epi8(int8_t(0xBF)))));
        size_t next = i;
        bool long_way = false;
        while (starts) {
            const size_t p = i + size_t(__builtin_ctz(starts));
            starts &= starts - 1;
            bad |= uint32_t(p != next);
            const lead_byte &lead = lead_of.b[utf8[p]];
            if (lead.length == 0) {
                long_way = true;
                break;
            }
            *w++ = short_char<search>(cp, x, utf8 + p, lead, default_byte, &bad);
            next = p + lead.length;
        }
        // No start at all: sixteen continuation bytes.
        bad |= uint32_t(next == i && !long_way);
        if (bad)
            return;
        i = next;
        if (!long_way)
            return;
    }
#endif
    const uint8_t b0 = utf8[i];
    const lead_byte &lead = lead_of.b[b0];
    if (lead.length != 0 && i + 4 <= length) {
        *w++ = short_char<search>(cp, x, utf8 + i, lead, default_byte, &bad);
        i += lead.length;
        return;
    }
    int b;
    if (b0 < 0x80) {
        b = x.low[b0];
        ++i;
    } else {
        uint32_t c;
        size_t n;
        if (!decode(utf8 + i, length - i, &c, &n)) {
            bad = 1;
            return;
        }
        b = to_byte(cp, x, c);
        i += n;
    }
    *w++ = b >= 0 ? uint8_t(b) : default_byte;
}

bool finish(const cursor &k, uint8_t *out, size_t *out_length) {
    if (k.bad)
        return false;
    *k.w = 0;
    *out_length = size_t(k.w - out);
    return true;
}

// The conversion into out (room for length + 1 bytes); false for malformed UTF-8.
template <bool search>
bool utf8_to_bytes(const codepage_def *cp, const page_index &x, const uint8_t *utf8,
                   uint8_t default_byte, size_t length, uint8_t *out, size_t *out_length) {
    const bool ascii_same = cp->from_cpoint == cptable_from_unicode_cpoint;
    cursor k{0, out, 0};
    while (k.i < length && !k.bad)
        step<search>(cp, x, utf8, default_byte, length, ascii_same, k);
    return finish(k, out, out_length);
}

#if defined(QX_CP_WIDE)
// Thirty-two bytes at the cursor (at least sixty-four left) the same way as sixteen; false
// when they hold a character of four bytes or a byte that cannot lead.
template <bool search>
__attribute__((target("avx2"), always_inline)) inline bool
wide_step(const codepage_def *cp, const page_index &x, const uint8_t *utf8, uint8_t default_byte,
          bool ascii_same, cursor &k) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(utf8 + k.i));
    if (ascii_same && !_mm256_movemask_epi8(v)) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(k.w), v);
        k.w += 32;
        k.i += 32;
        return true;
    }
    wide_chars chars;
    if (!decode_wide(utf8 + k.i, &chars, &k.bad))
        return false;
    if (k.bad)
        return true;
    uint32_t refused_again = 0;
#pragma GCC unroll 32
    for (int j = 0; j < 32; ++j)
        k.w[chars.rank[j / 8] >> (j % 8 * 8) & 0xFF] =
            text_byte<search>(cp, x, chars.cpoint[j], default_byte, &refused_again);
    k.w += chars.count;
    k.i += chars.end;
    return true;
}

// The same conversion for a processor with AVX2: thirty-two bytes at a time while they last.
template <bool search>
__attribute__((target("avx2"))) bool
utf8_to_bytes_wide(const codepage_def *cp, const page_index &x, const uint8_t *utf8,
                   uint8_t default_byte, size_t length, uint8_t *out, size_t *out_length) {
    const bool ascii_same = cp->from_cpoint == cptable_from_unicode_cpoint;
    cursor k{0, out, 0};
    while (k.i < length && !k.bad) {
        if (k.i + 64 <= length && wide_step<search>(cp, x, utf8, default_byte, ascii_same, k))
            continue;
        step<search>(cp, x, utf8, default_byte, length, ascii_same, k);
    }
    return finish(k, out, out_length);
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

} // namespace

char *utf8_to_cpstr(const codepage_def *cp, const uint8_t *utf8, uint8_t default_byte,
                    size_t length, size_t *out_length) {
    if (length == SIZE_MAX)
        return nullptr;
    auto *out = static_cast<uint8_t *>(new_result(length + 1));
    if (!out)
        return nullptr;
    const page_index &x = index_of(cp);
    size_t chars = 0;
    bool ok;
#if defined(QX_CP_WIDE)
    if (has_avx2())
        ok = x.searches ? utf8_to_bytes_wide<true>(cp, x, utf8, default_byte, length, out, &chars)
                        : utf8_to_bytes_wide<false>(cp, x, utf8, default_byte, length, out, &chars);
    else
#endif
        ok = x.searches ? utf8_to_bytes<true>(cp, x, utf8, default_byte, length, out, &chars)
                        : utf8_to_bytes<false>(cp, x, utf8, default_byte, length, out, &chars);
    if (!ok) {
        free(out);
        return nullptr;
    }
    if (out_length)
        *out_length = chars;
    if (chars + 1 < (length + 1) / 2) {
        if (auto *shrunk = static_cast<uint8_t *>(realloc(out, chars + 1)))
            out = shrunk;
    }
    return reinterpret_cast<char *>(out);
}

uint8_t cptable_from_unicode_cpoint(const codepage_def *cp, uint32_t cpoint, uint8_t default_byte) {
    if (cpoint < 0x80)
        return uint8_t(cpoint);
    const int b = lookup(cp, index_of(cp), cpoint);
    return b >= 0 ? uint8_t(b) : default_byte;
}

uint8_t fb_cptable_from_unicode_cpoint(const codepage_def *cp, uint32_t cpoint,
                                       uint8_t default_byte) {
    const int b = lookup(cp, index_of(cp), cpoint);
    if (b >= 0)
        return uint8_t(b);
    return cpoint < 0x80 ? uint8_t(cpoint) : default_byte;
}

uint8_t ft_from_unicode_cpoint(const codepage_def *cp, uint32_t cpoint, uint8_t default_byte) {
    const int b = lookup(cp, index_of(cp), cpoint);
    return b >= 0 ? uint8_t(b) : default_byte;
}

uint32_t cpoint_from_cptable(const codepage_def *cp, uint8_t byte) {
    if (byte >= 0x80)
        return cp->forward[byte - 0x80];
    if (byte == '|' && cp->broken_bar)
        return 0x00A6;
    return byte;
}

uint32_t cpoint_from_cptable_ext(const codepage_def *cp, uint8_t byte) {
    if (byte < 0x20)
        return cp->controls[byte];
    return cp->to_cpoint(cp, byte);
}

uint32_t ft_cpoint_from_cptable(const codepage_def *cp, uint8_t byte) { return cp->forward[byte]; }

uint32_t ft_cpoint_from_cptable_ext(const codepage_def *cp, uint8_t byte) {
    return cp->controls[byte];
}

// ---------------------------------------------------------------------------------------------
// Exports

char *cp_to_utf8(int cp, const char *bytes, size_t length, size_t *out_length) noexcept {
    const codepage_def *p = page(cp);
    if (!p || (!bytes && length))
        return nullptr;
    return p->to_utf8(p, reinterpret_cast<const uint8_t *>(bytes), length, out_length);
}

char *utf8_to_cp(int cp, const char *utf8, char default_byte, size_t length,
                 size_t *out_length) noexcept {
    const codepage_def *p = page(cp);
    if (!p || (!utf8 && length))
        return nullptr;
    return p->from_utf8(p, reinterpret_cast<const uint8_t *>(utf8), uint8_t(default_byte), length,
                        out_length);
}

uint8_t cpchar_from_unicode_cpoint(int cp, uint32_t code_point, char default_byte) noexcept {
    const codepage_def *p = page(cp);
    if (!p)
        return uint8_t(default_byte);
    return p->from_cpoint(p, code_point, uint8_t(default_byte));
}

uint32_t cpoint_from_cpchar(int cp, uint8_t byte) noexcept {
    const codepage_def *p = page(cp);
    return p ? p->to_cpoint(p, byte) : 0;
}

uint32_t cpoint_from_cpchar_ext(int cp, uint8_t byte) noexcept {
    const codepage_def *p = page(cp);
    return p ? p->to_cpoint_ext(p, byte) : 0;
}
