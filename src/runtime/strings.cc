// Trimming, escapes, byte counts and durations, number-to-text, clocks, processes, error texts.
#include "quillexcore/runtime_strings.h"
#include "runtime/runtime_internal.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

// The XSI variant of strerror_r returns an int status (0 on success) instead of a char pointer; it
// is declared here by its glibc symbol name so the int-returning form is called.
extern "C" int __xpg_strerror_r(int errnum, char *buf, size_t buflen);

namespace {

// Matches the same six characters as isspace in the C locale, but the result does not depend on
// the current locale.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Shortest "%.*g" text (at least six significant digits, as %g gives) that reads back as the
// same double, so that a stored duration is never rounded.
void format_exact(char *out, size_t size, double v) {
    char tmp[40];
    // Tries 6 to 17 significant digits and stops at the first that round-trips. 17 digits always
    // round-trip for a finite double, so tmp always holds the last text tried. A NaN never
    // compares equal, so it ends as the 17-digit text.
    for (int prec = 6; prec <= 17; ++prec) {
        snprintf(tmp, sizeof tmp, "%.*g", prec, v);
        if (strtod(tmp, nullptr) == v)
            break;
    }
    safe_snprintf(out, size, "%s", tmp);
}

// Appends a unit to an estimate: a final ".0" is cut, a one-letter suffix is appended as is, a
// word gets a space and a plural "s" unless the number is exactly "1".
void add_suffix(char *text, size_t size, const char *suffix) {
    // Only a text ending exactly in ".0" is cut. For example, "1.0" becomes "1", so the word check
    // below sees "1" and writes "1 hour". "1.05" and "1.00" are left as they are.
    char *dot = strstr(text, ".0");
    if (dot && dot[2] == '\0')
        *dot = '\0';
    size_t len = strlen(text);
    // A text already filling the buffer gets no suffix.
    if (len >= size)
        return;
    if (strlen(suffix) == 1)
        safe_snprintf(text + len, size - len, "%s", suffix);
    else
        safe_snprintf(text + len, size - len, " %s%s", suffix, strcmp(text, "1") ? "s" : "");
}

// duration_units is ordered from largest to smallest. duration_text relies on that to take the
// largest unit, and duration_estimate picks rows by their index. A year counts as 365 days.
struct unit_row {
    double seconds;
    const char *letter;
    const char *word;
};
const unit_row duration_units[] = {
    {31536000, "y", "year"}, {604800, "w", "week"}, {86400, "d", "day"},
    {3600, "h", "hour"},     {60, "m", "minute"},
};

char *duration_text(char *buffer, size_t size, double seconds, bool words) {
    char num[40];
    for (const unit_row &u : duration_units) {
        // The first unit that divides the value with no remainder is used. For example, 7200 gives
        // "2h" or "2 hours", while 90 gives no whole minute and falls through to "90s". Zero skips
        // every unit and prints "0s" or "0 seconds".
        if (seconds != 0 && std::fmod(seconds, u.seconds) == 0) {
            double q = seconds / u.seconds;
            format_exact(num, sizeof num, q);
            if (words)
                safe_snprintf(buffer, size, "%s %s%s", num, u.word, q == 1 ? "" : "s");
            else
                safe_snprintf(buffer, size, "%s%s", num, u.letter);
            return buffer;
        }
    }
    format_exact(num, sizeof num, seconds);
    if (words)
        safe_snprintf(buffer, size, "%s second%s", num, seconds == 1 ? "" : "s");
    else
        safe_snprintf(buffer, size, "%ss", num);
    return buffer;
}

char *duration_estimate(char *buffer, size_t size, int precision, double seconds, int unit,
                        bool words) {
    const unit_row *pick = nullptr;
    // A row is chosen either by the size of the value or because the caller forces it through
    // unit, which is given in seconds. Weeks are never chosen by size, only when unit is 604800. A
    // forced larger unit can yield a fraction such as "0.5 hours".
    if (seconds >= 31536000 || unit == 31536000)
        pick = &duration_units[0];
    else if (unit == 604800)
        pick = &duration_units[1];
    else if (seconds >= 86400 || unit == 86400)
        pick = &duration_units[2];
    else if (seconds >= 3600 || unit == 3600)
        pick = &duration_units[3];
    else if (seconds >= 60 || unit == 60)
        pick = &duration_units[4];
    // Values under a minute, with no unit forced, print as plain seconds with %g, and precision is
    // ignored.
    if (!pick) {
        if (words)
            safe_snprintf(buffer, size, "%g second%s", seconds, seconds == 1 ? "" : "s");
        else
            safe_snprintf(buffer, size, "%gs", seconds);
        return buffer;
    }
    // For example, 5400 seconds at precision 1 gives "1.5" and then "1.5h". 3600 seconds at
    // precision 1 gives "1.0", which add_suffix turns into "1 hour".
    safe_snprintf(buffer, size, "%1.*f", precision, seconds / pick->seconds);
    add_suffix(buffer, size, words ? pick->word : pick->letter);
    return buffer;
}

// Decodes backslash escapes in place. Each escape of two or more input bytes yields at most one
// output byte, so out never passes in and the shared buffer is safe to overwrite. With
// printable_only, decoded bytes that isprint rejects are dropped, but unescaped bytes are always
// kept.
char *unescape(char *text, bool printable_only) {
    if (!text)
        return nullptr;
    char *out = text;
    const char *in = text;
    while (*in) {
        if (*in != '\\') {
            *out++ = *in++;
            continue;
        }
        if (in[1] == '\0')
            break; // a backslash at the very end ends the text
        char *next = nullptr;
        char c = c_unescape_char_ptr(in + 1, &next);
        in = next;
        if (printable_only && !isprint(static_cast<unsigned char>(c)))
            continue;
        *out++ = c;
    }
    *out = '\0';
    return text;
}

template <typename T>
char *number_text(T value, char *buffer, int radix, const char *oct, const char *dec,
                  const char *hex) {
    // Any radix other than 8, 10 or 16 writes a message into the buffer instead of a number. For
    // example, radix 2 gives "bad radix: 2".
    const char *fmt = radix == 8 ? oct : radix == 10 ? dec : radix == 16 ? hex : nullptr;
    if (!fmt) {
        sprintf(buffer, "bad radix: %d", radix);
        return buffer;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    sprintf(buffer, fmt, value);
#pragma GCC diagnostic pop
    return buffer;
}

// Holds the clock id used by xp_fast_timer64; -1 means it has not been probed yet.
std::atomic<int> fast_clock{-1};

} // namespace

extern "C" {

QX_EXPORT char *skipsp(char *text) noexcept {
    if (!text)
        return nullptr;
    while (*text && is_space(*text))
        ++text;
    return text;
}

QX_EXPORT char *truncsp(char *text) noexcept {
    if (!text)
        return nullptr;
    size_t len = strlen(text);
    while (len > 0 && is_space(text[len - 1]))
        --len;
    text[len] = '\0';
    return text;
}

QX_EXPORT char *truncnl(char *text) noexcept {
    if (!text)
        return nullptr;
    size_t len = strlen(text);
    while (len > 0 && (text[len - 1] == '\r' || text[len - 1] == '\n'))
        --len;
    text[len] = '\0';
    return text;
}

// The text is copied first so the original bytes can still be read while the result is written
// back into the same buffer, which never grows.
QX_EXPORT char *truncsp_lines(char *text) noexcept {
    if (!text)
        return nullptr;
    char *src = strdup(text);
    // If the copy cannot be allocated, the text is returned unchanged.
    if (!src)
        return text;
    size_t out = 0;
    for (size_t i = 0; src[i]; ++i) {
        if (src[i] == '\n') {
            // At each newline, spaces, tabs, carriage returns and earlier newlines already written
            // are removed. As a result, blank lines collapse as well: "a \n\nb" becomes "a\nb".
            // Whitespace after the last newline is kept.
            while (out > 0 && (text[out - 1] == '\t' || text[out - 1] == '\n' ||
                               text[out - 1] == '\r' || text[out - 1] == ' '))
                --out;
            // A carriage return that stood just before the newline was stripped above, so it is
            // put back. For example, "a \r\n" becomes "a\r\n".
            if (i > 0 && src[i - 1] == '\r')
                text[out++] = '\r';
        }
        text[out++] = src[i];
    }
    text[out] = '\0';
    free(src);
    return text;
}

// For an empty text, this returns a pointer to the terminator itself.
QX_EXPORT char *lastchar(const char *text) noexcept {
    size_t len = strlen(text);
    return const_cast<char *>(len ? text + len - 1 : text);
}

QX_EXPORT char *strupr(char *text) noexcept {
    for (char *p = text; *p; ++p)
        *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    return text;
}

QX_EXPORT char *strlwr(char *text) noexcept {
    for (char *p = text; *p; ++p)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return text;
}

QX_EXPORT char *strrev(char *text) noexcept {
    size_t len = strlen(text);
    for (size_t i = 0; i < len / 2; ++i) {
        char t = text[i];
        text[i] = text[len - 1 - i];
        text[len - 1 - i] = t;
    }
    return text;
}

QX_EXPORT char c_unescape_char(char c) noexcept {
    switch (c) {
    case 'a': return 7;
    case 'b': return 8;
    case 'e': return 27;
    case 'f': return 12;
    case 'n': return 10;
    case 'r': return 13;
    case 't': return 9;
    case 'v': return 11;
    default: return c;
    }
}

QX_EXPORT char c_unescape_char_ptr(const char *p, char **next) noexcept {
    unsigned value = 0;
    // After an x, at most two hex digits are read. "\x41" gives 65, and an x with no hex digits
    // gives 0 with next pointing just past the x.
    if (*p == 'x') {
        ++p;
        for (int i = 0; i < 2 && qx_runtime::hex_value(*p) >= 0; ++i, ++p)
            value = value * 16 + static_cast<unsigned>(qx_runtime::hex_value(*p));
    } else if (*p >= '0' && *p <= '9') {
        for (int i = 0; i < 3 && *p >= '0' && *p <= '9'; ++i, ++p)
            value = value * 10 + static_cast<unsigned>(*p - '0');
    } else {
        value = static_cast<unsigned char>(c_unescape_char(*p));
        ++p;
    }
    if (next)
        *next = const_cast<char *>(p);
    // Only the low byte is kept, so "999" gives 999 & 0xFF = 231.
    return static_cast<char>(value & 0xFF);
}

QX_EXPORT char *c_unescape_str(char *text) noexcept { return unescape(text, false); }

QX_EXPORT char *c_unescape_printable(char *text) noexcept { return unescape(text, true); }

// Returns nullptr for every byte without a named escape. Callers then emit the byte as is or as
// \xHH; 0 and 1 are given hex forms directly.
QX_EXPORT const char *c_escape_char(char c) noexcept {
    switch (static_cast<unsigned char>(c)) {
    case 0: return "\\x00";
    case 1: return "\\x01";
    case 7: return "\\a";
    case 8: return "\\b";
    case 9: return "\\t";
    case 10: return "\\n";
    case 11: return "\\v";
    case 12: return "\\f";
    case 13: return "\\r";
    case 27: return "\\e";
    case 39: return "\\'";
    case 92: return "\\\\";
    case 34: return "\\\"";
    default: return nullptr;
    }
}

// The output is always terminated when size is at least 1, and at most size - 1 bytes of escaped
// text are written.
QX_EXPORT char *c_escape_str(const char *text, char *out, size_t size,
                             bool controls_only) noexcept {
    if (!out || size == 0)
        return out;
    size_t len = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        char hex[8];
        const char *piece = nullptr;
        size_t n = 1;
        bool control = *p < 32;
        // With controls_only, named escapes apply only to bytes below 32, so quotes and
        // backslashes pass through unchanged.
        if (controls_only ? control : true)
            piece = c_escape_char(static_cast<char>(*p));
        // Bytes with no named escape that are below 32 or above 126 become \xHH in upper-case hex.
        // For example, 0x7F gives "\x7F" in either mode.
        if (!piece && (*p < 32 || *p > 126)) {
            snprintf(hex, sizeof hex, "\\x%02X", *p);
            piece = hex;
        }
        if (piece)
            n = strlen(piece);
        // An escape is written whole or not at all: half of one would read back wrongly.
        if (len + n > size - 1)
            break;
        if (piece)
            memcpy(out + len, piece, n);
        else
            out[len] = static_cast<char>(*p);
        len += n;
    }
    out[len] = '\0';
    return out;
}

QX_EXPORT int64_t parse_byte_count(const char *text, uint64_t unit) noexcept {
    char *end = nullptr;
    double v = strtod(text, &end);
    while (is_space(*end))
        ++end;
    // Each letter falls through to every smaller one, so it multiplies by 1024 once per step down
    // to K. For example, "1.5M" gives 1.5 * 1024 * 1024 = 1572864. Space is allowed before the
    // letter, and any other or no letter means plain bytes.
    switch (toupper(static_cast<unsigned char>(*end))) {
    case 'E': v *= 1024.0; [[fallthrough]];
    case 'P': v *= 1024.0; [[fallthrough]];
    case 'T': v *= 1024.0; [[fallthrough]];
    case 'G': v *= 1024.0; [[fallthrough]];
    case 'M': v *= 1024.0; [[fallthrough]];
    case 'K': v *= 1024.0; break;
    default: break;
    }
    // The count is expressed in units of unit bytes and truncated. For example, "4K" with unit
    // 1024 gives 4, and "1500" with unit 1024 gives 1.
    if (unit > 1)
        v /= static_cast<double>(unit);
    // NaN, negative values and anything at or above 2^63 all return INT64_MAX.
    if (!(v >= 0) || v >= 9223372036854775808.0)
        return INT64_MAX;
    return static_cast<int64_t>(v);
}

QX_EXPORT char *byte_count_to_str(int64_t count, char *buffer, size_t size) noexcept {
    static const struct {
        int shift;
        char letter;
    } units[] = {{50, 'P'}, {40, 'T'}, {30, 'G'}, {20, 'M'}, {10, 'K'}};
    if (count > 0) {
        for (const auto &u : units) {
            // The largest unit that divides the count exactly is used. For example, 3145728 gives
            // "3M", while 1536 is not a whole K and prints "1536". Zero and negative counts print
            // as plain numbers.
            if (count % (int64_t{1} << u.shift) == 0) {
                // The quotient is whole by construction: print it as an integer, never rounded.
                safe_snprintf(buffer, size, "%" PRId64 "%c", count >> u.shift, u.letter);
                return buffer;
            }
        }
    }
    safe_snprintf(buffer, size, "%" PRId64, count);
    return buffer;
}

QX_EXPORT char *byte_estimate_to_str(int64_t count, char *buffer, size_t size, uint64_t unit,
                                     int precision) noexcept {
    static const struct {
        int shift;
        char letter;
    } units[] = {{40, 'T'}, {30, 'G'}, {20, 'M'}, {10, 'K'}};
    // Everything from 2^50 upward is shown in P regardless of unit.
    if (count >= (int64_t{1} << 50)) {
        safe_snprintf(buffer, size, "%1.*fP", precision,
                      static_cast<double>(count) / static_cast<double>(int64_t{1} << 50));
        return buffer;
    }
    for (const auto &u : units) {
        uint64_t p = uint64_t{1} << u.shift;
        // Units are tried largest first, so a count that reaches T wins before a forced smaller
        // unit. A unit equal to a power forces it for smaller counts: 512 with unit 1024 and
        // precision 1 gives "0.5K".
        if (count >= static_cast<int64_t>(p) || unit == p) {
            safe_snprintf(buffer, size, "%1.*f%c", precision,
                          static_cast<double>(count) / static_cast<double>(p), u.letter);
            return buffer;
        }
    }
    safe_snprintf(buffer, size, "%" PRId64, count);
    return buffer;
}

QX_EXPORT double parse_duration(const char *text) noexcept {
    char *end = nullptr;
    double v = strtod(text, &end);
    while (is_space(*end))
        ++end;
    // Suffix letters are case-insensitive, and M means minutes. For example, "2h" gives 7200. With
    // no letter, or with "s", the number is taken as seconds.
    switch (toupper(static_cast<unsigned char>(*end))) {
    case 'Y': return v * 31536000;
    case 'W': return v * 604800;
    case 'D': return v * 86400;
    case 'H': return v * 3600;
    case 'M': return v * 60;
    default: return v;
    }
}

QX_EXPORT char *duration_to_str(char *buffer, size_t size, double seconds) noexcept {
    return duration_text(buffer, size, seconds, false);
}

QX_EXPORT char *duration_to_vstr(char *buffer, size_t size, double seconds) noexcept {
    return duration_text(buffer, size, seconds, true);
}

QX_EXPORT char *duration_estimate_to_str(char *buffer, size_t size, int precision, double seconds,
                                         int unit) noexcept {
    return duration_estimate(buffer, size, precision, seconds, unit, false);
}

QX_EXPORT char *duration_estimate_to_vstr(char *buffer, size_t size, int precision, double seconds,
                                          int unit) noexcept {
    return duration_estimate(buffer, size, precision, seconds, unit, true);
}

QX_EXPORT char *itoa(int value, char *buffer, int radix) noexcept {
    return number_text(static_cast<unsigned>(value), buffer, radix, "%o", "%u", "%x");
}

QX_EXPORT char *ltoa(long value, char *buffer, int radix) noexcept {
    return number_text(static_cast<unsigned long>(value), buffer, radix, "%lo", "%lu", "%lx");
}

QX_EXPORT char *ultoa(unsigned long value, char *buffer, int radix) noexcept {
    return number_text(value, buffer, radix, "%lo", "%lu", "%lx");
}

// Only the decimal form is signed; octal and hex print the two's-complement bits.
QX_EXPORT char *_i64toa(int64_t value, char *buffer, int radix) noexcept {
    if (radix == 10)
        return number_text(static_cast<long>(value), buffer, radix, "%lo", "%ld", "%lx");
    return number_text(static_cast<unsigned long>(value), buffer, radix, "%lo", "%lu", "%lx");
}

QX_EXPORT char *_ui64toa(uint64_t value, char *buffer, int radix) noexcept {
    return number_text(static_cast<unsigned long>(value), buffer, radix, "%lo", "%lu", "%lx");
}

// Returns monotonic milliseconds, or -1 if the clock cannot be read.
QX_EXPORT int64_t xp_timer64(void) noexcept {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return -1;
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

QX_EXPORT int64_t xp_fast_timer64(void) noexcept {
    int id = fast_clock.load(std::memory_order_relaxed);
    // The first call probes for the coarse clock, then the raw one, then plain monotonic, and
    // caches the first that is available. Concurrent first calls may each probe and store.
    if (id < 0) {
        struct timespec res;
        if (clock_getres(CLOCK_MONOTONIC_COARSE, &res) == 0)
            id = CLOCK_MONOTONIC_COARSE;
        else if (clock_getres(CLOCK_MONOTONIC_RAW, &res) == 0)
            id = CLOCK_MONOTONIC_RAW;
        else
            id = CLOCK_MONOTONIC;
        fast_clock.store(id, std::memory_order_relaxed);
    }
    struct timespec ts;
    if (clock_gettime(id, &ts) != 0)
        return -1;
    // Only whole seconds are returned, unlike xp_timer64, which returns milliseconds.
    return static_cast<int64_t>(ts.tv_sec);
}

QX_EXPORT void xp_randomize(void) noexcept {
    uint32_t pid = static_cast<uint32_t>(getpid());
    // Swapping the bytes moves the fast-changing low bits of the pid to the top. There they do not
    // overlap the low bits of the time, which change every second.
    uint32_t swapped = __builtin_bswap32(pid);
    srand(swapped ^ static_cast<uint32_t>(time(nullptr)));
}

// Signal 0 performs only the existence and permission checks, so this is also false when the
// process exists but may not be signalled.
QX_EXPORT bool check_pid(pid_t pid) noexcept { return kill(pid, 0) == 0; }

QX_EXPORT bool terminate_pid(pid_t pid) noexcept { return kill(pid, SIGKILL) == 0; }

QX_EXPORT int get_errno(void) noexcept { return errno; }

QX_EXPORT char *safe_strerror(int error, char *buffer, size_t size) noexcept {
    if (!buffer || size == 0)
        return buffer;
    // The fallback text is written first, so the buffer holds a message even if the lookup fails.
    safe_snprintf(buffer, size, "Unknown error: %d", error);
    // glibc's XSI strerror_r writes its own "Unknown error N" even when it fails, so it gets a
    // scratch buffer and the text is taken only when the number is known.
    char scratch[256];
    // errno is saved and restored so that looking up a message does not change the caller's errno.
    int saved = errno;
    if (__xpg_strerror_r(error, scratch, sizeof scratch) == 0)
        safe_snprintf(buffer, size, "%s", scratch);
    errno = saved;
    return buffer;
}

QX_EXPORT void *realloc_or_free(void *block, size_t size) noexcept {
    if (size == 0) { // realloc(block, 0) frees the block itself: never free it twice
        free(block);
        return nullptr;
    }
    void *p = realloc(block, size);
    // On failure the old block is freed too, so after a null return the caller holds nothing, and
    // p = realloc_or_free(p, n) cannot leak.
    if (!p)
        free(block);
    return p;
}

} // extern "C"
