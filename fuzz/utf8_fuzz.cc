// UTF-8 decoding of text from a remote: validity must agree with the well-formed byte sequences
// of the Unicode standard (its table of lead and continuation byte ranges, a formulation
// independent of the decoder's), decoded characters must re-encode to the same bytes, and no
// converter may write past an exactly sized buffer (the address sanitizer watches heap blocks).
#include "quillexcore/unicode.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Length of the well-formed sequence at p, or 0 when the bytes there are ill-formed.
size_t well_formed(const uint8_t *p, size_t len) {
    struct row {
        uint8_t lo, hi, c1lo, c1hi;
        size_t n;
    };
    static const row rows[] = {
        {0x00, 0x7F, 0, 0, 1},       {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
        {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
        {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
    };
    for (const row &r : rows) {
        if (p[0] < r.lo || p[0] > r.hi)
            continue;
        if (len < r.n)
            return 0;
        if (r.n > 1 && (p[1] < r.c1lo || p[1] > r.c1hi))
            return 0;
        for (size_t i = 2; i < r.n; ++i)
            if (p[i] < 0x80 || p[i] > 0xBF)
                return 0;
        return r.n;
    }
    return 0;
}

char *heap_copy(const uint8_t *data, size_t size) {
    char *s = static_cast<char *>(malloc(size + 1));
    memcpy(s, data, size);
    s[size] = 0;
    return s;
}

char map_some(uint32_t cp) { return cp % 3 == 0 ? '#' : 0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t control = data[0];
    size_t out_size = control % 64; // 0 to 63 bytes of output room
    ++data;
    --size;
    size_t len = strnlen(reinterpret_cast<const char *>(data), size);

    // Character by character against the standard's table, up to the first NUL.
    bool valid = true;
    for (size_t i = 0; i < len;) {
        uint32_t cp = 0;
        int n = utf8_getc(reinterpret_cast<const char *>(data + i), len - i, &cp);
        size_t want = well_formed(data + i, len - i);
        if ((n > 0) != (want > 0) || (n > 0 && static_cast<size_t>(n) != want))
            abort();
        if (n <= 0) {
            valid = false;
            break;
        }
        char again[4];
        if (utf8_putc(again, sizeof again, cp) != n || memcmp(again, data + i, n) != 0)
            abort();
        i += static_cast<size_t>(n);
    }
    char *text = heap_copy(data, len);
    if (utf8_str_is_valid(text) != valid)
        abort();
    if (utf8_str_total_width(text, 0) !=
        utf8_str_count_width(text, 1, 1, 0) + 2 * utf8_str_count_width(text, 2, 2, 0))
        abort();

    // Converters into exactly sized heap buffers.
    char *out = static_cast<char *>(malloc(out_size ? out_size : 1));
    size_t count = 0;
    int r = utf8_to_cp437_str(text, out, out_size, 0, &count);
    if (out_size && (strlen(out) != count || count >= out_size))
        abort();
    if (valid && r < 0)
        abort();
    utf8_to_latin1_str(text, out, out_size, 0, &count);
    size_t copied = utf8_strlcpy(out, text, out_size);
    if (copied > len || (out_size && strlen(out) >= out_size))
        abort();
    free(out);

    // In place: never longer, and only ASCII left after replacing with ASCII bytes.
    char *work = heap_copy(data, len);
    utf8_replace_chars(work, control & 64 ? map_some : nullptr, '?', control & 128 ? '_' : 0,
                       control & 1 ? '!' : 0);
    for (const char *p = work; *p; ++p)
        if (static_cast<unsigned char>(*p) >= 0x80)
            abort();
    if (strlen(work) > len)
        abort();
    memcpy(work, text, len + 1);
    utf8_normalize_str(work);
    if (strlen(work) > len || (valid && !utf8_str_is_valid(work)))
        abort();
    free(work);

    // Code page 437 bytes to UTF-8 and back: every byte returns, except 0xFF (no-break space),
    // which comes back as a plain space.
    size_t big = len * 3 + 1;
    char *u = static_cast<char *>(malloc(big));
    if (cp437_to_utf8_str(text, u, big, 0x80) < 0)
        abort();
    char *back = static_cast<char *>(malloc(len + 1));
    utf8_to_cp437_str(u, back, len + 1, 0, &count);
    if (count != len)
        abort();
    for (size_t i = 0; i < len; ++i) {
        unsigned char want = static_cast<unsigned char>(text[i]) == 0xFF ? ' ' : text[i];
        if (static_cast<unsigned char>(back[i]) != want)
            abort();
    }
    free(back);
    free(u);
    if (out_size) {
        char *small = static_cast<char *>(malloc(out_size));
        int rs = cp437_to_utf8_str(text, small, out_size, 0);
        if (rs >= static_cast<int>(out_size) || strlen(small) >= out_size)
            abort();
        free(small);
    }
    free(text);
    return 0;
}
