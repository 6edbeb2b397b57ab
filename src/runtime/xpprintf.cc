// Positional printf: a heap block holding the format with every conversion handled so far
// replaced by its output, one conversion at a time.
//
// Each conversion is formatted on its own with a step format rebuilt from its parsed parts, the
// length modifier chosen from the type code, so that the value handed to snprintf always has
// the C type the step format names (a "%ls" or "%Ld" from the caller cannot make snprintf read
// a wide string or a long long where a char pointer or an int was passed). Output inserted into
// the text has its '%' doubled, so that the final "%%" -> "%" pass leaves it as it was.
#include "quillexcore/xpprintf.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct header {
    size_t pending; // offset of the pending conversion from the block start; 0 = none
    size_t length;  // text length
};

constexpr size_t text_offset = sizeof(header);

header *hdr(char *state) { return reinterpret_cast<header *>(state); }
char *text_of(char *state) { return state + text_offset; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One conversion as written.
struct conversion {
    size_t start = 0, end = 0; // offsets in the text: '%' .. one past the conversion character
    bool has_position = false;
    int position = 0; // -1 when written wrongly (more than 5 digits, leading 0)
    std::string flags, width, precision;
    bool star_width = false, star_precision = false, has_precision = false;
    std::string length;
    char conv = 0;
    int code = 0;
};

int type_code(const std::string &len, char c) {
    switch (c) {
    case 'd':
    case 'i':
        if (len.empty() || len == "h" || len == "hh" || len == "L")
            return 1;
        if (len == "l" || len == "z")
            return 4;
        if (len == "ll")
            return 6;
        return len == "j" ? 12 : 14;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
        if (len.empty() || len == "h" || len == "hh" || len == "L")
            return 2;
        if (len == "l" || len == "t")
            return 5;
        if (len == "ll")
            return 7;
        return len == "j" ? 13 : 15;
    case 'c':
    case 'C': return 3;
    case 's':
    case 'S': return 8;
    case 'a':
    case 'A':
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G': return len == "L" ? 10 : 9;
    case 'p': return 11;
    default: return 0;
    }
}

conversion parse(const char *text, size_t start) {
    conversion c;
    c.start = start;
    size_t i = start + 1;
    size_t j = i;
    while (is_digit(text[j]))
        ++j;
    if (j > i && text[j] == '$') {
        c.has_position = true;
        c.position =
            (j - i > 5 || text[i] == '0') ? -1 : atoi(std::string(text + i, j - i).c_str());
        i = j + 1;
    }
    while (text[i] && strchr(" #'+-0", text[i]))
        c.flags += text[i++];
    if (text[i] == '*') {
        c.star_width = true;
        ++i;
    } else {
        while (is_digit(text[i]))
            c.width += text[i++];
    }
    if (text[i] == '.') {
        c.has_precision = true;
        ++i;
        if (text[i] == '*') {
            c.star_precision = true;
            ++i;
        } else {
            while (is_digit(text[i]))
                c.precision += text[i++];
        }
    }
    for (const char *m : {"hh", "h", "ll", "l", "L", "j", "t", "z"}) {
        size_t n = strlen(m);
        if (strncmp(text + i, m, n) == 0) {
            c.length = m;
            i += n;
            break;
        }
    }
    c.conv = text[i];
    c.end = text[i] ? i + 1 : i;
    c.code = c.conv ? type_code(c.length, c.conv) : 0;
    return c;
}

// The first conversion at or after `from`; npos when none. "%%" pairs are skipped.
size_t find_conversion(const char *text, size_t from) {
    for (size_t k = from; text[k]; ++k) {
        if (text[k] != '%')
            continue;
        if (text[k + 1] == '%') {
            ++k;
            continue;
        }
        return k;
    }
    return std::string::npos;
}

// The format a single value is printed with: no position, no '*', the length modifier that
// matches the type code, 'S' and 'C' as the plain text and character conversions they stand for.
std::string step_format(const conversion &c) {
    std::string f = "%" + c.flags + c.width;
    if (c.has_precision)
        f += "." + c.precision;
    switch (c.code) {
    case 1:
    case 2:
        if (c.length == "h" || c.length == "hh")
            f += c.length;
        break;
    case 4:
    case 5: f += "l"; break;
    case 6:
    case 7: f += "ll"; break;
    case 10: f += "L"; break;
    case 12:
    case 13: f += "j"; break;
    case 14: f += "t"; break;
    case 15: f += "z"; break;
    default: break;
    }
    f += c.conv == 'S' ? 's' : c.conv == 'C' ? 'c' : c.conv;
    return f;
}

// A value of one of the type codes.
struct value {
    int code = 0;
    long long i = 0;          // codes 1, 3, 4, 6, 12, 14
    unsigned long long u = 0; // codes 2, 5, 7, 13, 15
    const char *s = nullptr;  // code 8
    std::string owned;        // text made by a conversion (code 8 with has_owned)
    bool has_owned = false;
    double d = 0;       // code 9
    long double ld = 0; // code 10
    void *p = nullptr;  // code 11
};

bool is_signed_code(int c) { return c == 1 || c == 3 || c == 4 || c == 6 || c == 12 || c == 14; }
bool is_unsigned_code(int c) { return c == 2 || c == 5 || c == 7 || c == 13 || c == 15; }
bool is_integer_code(int c) { return is_signed_code(c) || is_unsigned_code(c); }

bool read_value(va_list *ap, int code, value *v) {
    v->code = code;
    switch (code) {
    case 1:
    case 3: v->i = va_arg(*ap, int); return true;
    case 2: v->u = va_arg(*ap, unsigned); return true;
    case 4: v->i = va_arg(*ap, long); return true;
    case 5: v->u = va_arg(*ap, unsigned long); return true;
    case 6: v->i = va_arg(*ap, long long); return true;
    case 7: v->u = va_arg(*ap, unsigned long long); return true;
    case 8: v->s = va_arg(*ap, const char *); return true;
    case 9: v->d = va_arg(*ap, double); return true;
    case 10: v->ld = va_arg(*ap, long double); return true;
    case 11: v->p = va_arg(*ap, void *); return true;
    case 12: v->i = va_arg(*ap, intmax_t); return true;
    case 13: v->u = va_arg(*ap, uintmax_t); return true;
    case 14: v->i = va_arg(*ap, ptrdiff_t); return true;
    case 15: v->u = va_arg(*ap, size_t); return true;
    default: return false;
    }
}

// Range of an integer code, as long double for the float conversions.
void integer_range(int code, long double *lo, long double *hi) {
    switch (code) {
    case 1:
    case 3: *lo = INT_MIN, *hi = INT_MAX; break;
    case 2: *lo = 0, *hi = UINT_MAX; break;
    case 4:
    case 6:
    case 12:
    case 14:
        *lo = static_cast<long double>(LLONG_MIN), *hi = static_cast<long double>(LLONG_MAX);
        break;
    default: *lo = 0, *hi = static_cast<long double>(ULLONG_MAX); break;
    }
}

// A floating value to an integer code: truncated when it fits, else the most negative value of
// the target (0 for an unsigned one); 64-bit unsigned targets take values from 2^63 upward
// through the subtraction of 2^63.
void float_to_integer(long double f, int to, value *out) {
    long double lo, hi;
    integer_range(to, &lo, &hi);
    long double t = std::trunc(f);
    bool fits = t >= lo && t <= hi;
    if (is_signed_code(to)) {
        out->i = fits ? static_cast<long long>(t) : static_cast<long long>(lo);
        if (to == 1 || to == 3)
            out->i = static_cast<int>(out->i);
        return;
    }
    if (!fits) {
        out->u = 0;
        return;
    }
    const long double two63 = 9223372036854775808.0L;
    if (t >= two63)
        out->u = static_cast<unsigned long long>(t - two63) + (1ULL << 63);
    else
        out->u = static_cast<unsigned long long>(t);
}

long double as_float(const value &v) {
    if (v.code == 9)
        return v.d;
    if (v.code == 10)
        return v.ld;
    if (is_signed_code(v.code))
        return static_cast<long double>(v.i);
    if (is_unsigned_code(v.code))
        return static_cast<long double>(v.u);
    if (v.code == 8)
        return v.s ? strtold(v.s, nullptr) : 0;
    return static_cast<long double>(reinterpret_cast<uintptr_t>(v.p));
}

std::string number_text(const value &v) {
    char buf[128];
    switch (v.code) {
    case 1:
    case 3: snprintf(buf, sizeof buf, "%d", static_cast<int>(v.i)); break;
    case 2: snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(v.u)); break;
    case 4:
    case 14: snprintf(buf, sizeof buf, "%ld", static_cast<long>(v.i)); break;
    case 5: snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(v.u)); break;
    case 6:
    case 12: snprintf(buf, sizeof buf, "%lld", v.i); break;
    case 7:
    case 13: snprintf(buf, sizeof buf, "%llu", v.u); break;
    case 9: snprintf(buf, sizeof buf, "%f", v.d); break;
    case 10: snprintf(buf, sizeof buf, "%Lf", v.ld); break;
    case 11: snprintf(buf, sizeof buf, "%p", v.p); break;
    case 15: snprintf(buf, sizeof buf, "%zu", static_cast<size_t>(v.u)); break;
    default: buf[0] = '\0'; break;
    }
    return buf;
}

// The value as the type `to` expects.
value convert(const value &v, int to) {
    if (v.code == to)
        return v;
    value out;
    out.code = to;
    if (is_integer_code(to)) {
        if (v.code == 9 || v.code == 10) {
            float_to_integer(as_float(v), to, &out);
            return out;
        }
        if (v.code == 8) {
            if (to == 3)
                out.i = v.s ? static_cast<unsigned char>(v.s[0]) : 0;
            else if (v.s && is_signed_code(to))
                out.i = (to == 6 || to == 12) ? strtoll(v.s, nullptr, 0) : strtol(v.s, nullptr, 0);
            else if (v.s)
                out.u = (to == 7 || to == 13 || to == 15) ? strtoull(v.s, nullptr, 0)
                                                          : strtoul(v.s, nullptr, 0);
        } else {
            unsigned long long bits = is_signed_code(v.code) ? static_cast<unsigned long long>(v.i)
                                      : is_unsigned_code(v.code) ? v.u
                                                                 : reinterpret_cast<uintptr_t>(v.p);
            out.i = static_cast<long long>(bits);
            out.u = bits;
        }
        // Narrowed to the target's own width, as an ordinary integer conversion does.
        if (to == 1 || to == 3)
            out.i = static_cast<int>(out.i);
        else if (to == 2)
            out.u = static_cast<unsigned>(out.u);
        return out;
    }
    switch (to) {
    case 8:
        if (v.code == 11 || is_integer_code(v.code) || v.code == 9 || v.code == 10) {
            out.owned = number_text(v);
            out.has_owned = true;
        }
        return out;
    case 9: out.d = static_cast<double>(as_float(v)); return out;
    case 10: out.ld = v.code == 8 ? (v.s ? strtold(v.s, nullptr) : 0) : as_float(v); return out;
    case 11:
        if (v.code == 8)
            out.p = const_cast<char *>(v.s);
        else if (is_signed_code(v.code))
            out.p = reinterpret_cast<void *>(static_cast<uintptr_t>(v.i));
        else if (is_unsigned_code(v.code))
            out.p = reinterpret_cast<void *>(static_cast<uintptr_t>(v.u));
        else if (v.code == 9)
            memcpy(&out.p, &v.d, sizeof out.p);
        else if (v.code == 10)
            memcpy(&out.p, &v.ld, sizeof out.p);
        return out;
    default: return out;
    }
}

// snprintf of one value of the step format's own type; false on a formatting failure.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename T> bool print(const std::string &fmt, T arg, std::string *out) {
    int n = snprintf(nullptr, 0, fmt.c_str(), arg);
    if (n < 0)
        return false;
    out->resize(static_cast<size_t>(n) + 1);
    snprintf(out->data(), out->size(), fmt.c_str(), arg);
    out->resize(static_cast<size_t>(n));
    return true;
}
#pragma GCC diagnostic pop

bool format_value(const conversion &c, const value &v, std::string *out) {
    std::string fmt = step_format(c);
    switch (c.code) {
    case 1:
    case 3: return print(fmt, static_cast<int>(v.i), out);
    case 2: return print(fmt, static_cast<unsigned>(v.u), out);
    case 4:
    case 14: return print(fmt, static_cast<long>(v.i), out);
    case 5: return print(fmt, static_cast<unsigned long>(v.u), out);
    case 6: return print(fmt, v.i, out);
    case 7: return print(fmt, v.u, out);
    case 8: {
        const char *s = v.has_owned ? v.owned.c_str() : v.s;
        return print(fmt, s ? s : "<null>", out);
    }
    case 9: return print(fmt, v.d, out);
    case 10: return print(fmt, v.ld, out);
    case 11: return print(fmt, v.p, out);
    case 12: return print(fmt, static_cast<intmax_t>(v.i), out);
    case 13: return print(fmt, static_cast<uintmax_t>(v.u), out);
    case 15: return print(fmt, static_cast<size_t>(v.u), out);
    default: return false;
    }
}

// Replaces text [from, to) with `with`, growing the block; NULL (old block freed) when out of
// memory.
char *splice(char *state, size_t from, size_t to, const std::string &with) {
    header *h = hdr(state);
    size_t old_len = h->length;
    size_t new_len = old_len - (to - from) + with.size();
    if (new_len > old_len) {
        auto *grown = static_cast<char *>(realloc(state, text_offset + new_len + 1));
        if (!grown) {
            free(state);
            return nullptr;
        }
        state = grown;
    }
    char *text = text_of(state);
    memmove(text + from + with.size(), text + to, old_len - to + 1);
    memcpy(text + from, with.data(), with.size());
    hdr(state)->length = new_len;
    return state;
}

void set_pending(char *state, size_t from) {
    size_t k = find_conversion(text_of(state), from);
    hdr(state)->pending = k == std::string::npos ? 0 : text_offset + k;
}

bool pending(char *state, conversion *c) {
    if (!state || hdr(state)->pending == 0)
        return false;
    size_t at = hdr(state)->pending - text_offset;
    if (text_of(state)[at] != '%')
        return false;
    *c = parse(text_of(state), at);
    return true;
}

std::string doubled_percent(const std::string &s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        out += ch;
        if (ch == '%')
            out += '%';
    }
    return out;
}

// One step with a value already read. The state may move; NULL when out of memory.
char *step(char *state, const value *given, bool have_value) {
    conversion c;
    if (!pending(state, &c))
        return state;
    if (c.star_width || c.star_precision) {
        // A '*' takes an int: it is written into the text, and the conversion stays pending.
        value w = have_value ? convert(*given, 1) : value{};
        size_t at = c.start + 1;
        const char *text = text_of(state);
        while (text[at] != '*')
            ++at;
        std::string digits = std::to_string(static_cast<int>(w.i));
        if (c.star_precision && !c.star_width && w.i < 0)
            return splice(state, at - 1, at + 1, ""); // a negative precision is no precision
        return splice(state, at, at + 1, digits);
    }
    std::string out;
    bool ok = have_value && c.code != 0;
    if (ok) {
        value v = convert(*given, c.code);
        ok = format_value(c, v, &out);
    }
    if (!ok)
        out = "<error>";
    std::string inserted = doubled_percent(out);
    state = splice(state, c.start, c.end, inserted);
    if (state)
        set_pending(state, c.start + inserted.size());
    return state;
}

} // namespace

extern "C" {

QX_EXPORT char *xp_asprintf_start(const char *format) noexcept {
    if (!format)
        return nullptr;
    size_t len = strlen(format);
    auto *state = static_cast<char *>(malloc(text_offset + len + 1));
    if (!state)
        return nullptr;
    hdr(state)->length = len;
    memcpy(text_of(state), format, len + 1);
    set_pending(state, 0);
    return state;
}

QX_EXPORT int xp_printf_get_next(char *state) noexcept {
    conversion c;
    if (!pending(state, &c))
        return -1;
    if (!c.has_position)
        return 0;
    return c.position >= 1 && c.position <= 99999 ? c.position : -1;
}

QX_EXPORT int xp_printf_get_type(char *state) noexcept {
    conversion c;
    if (!pending(state, &c))
        return 0;
    if (c.star_width || c.star_precision)
        return 1;
    return c.code;
}

QX_EXPORT char *xp_asprintf_next(char *state, unsigned type, ...) noexcept {
    conversion c;
    if (!pending(state, &c))
        return state;
    int expected = (c.star_width || c.star_precision) ? 1 : c.code;
    int code = static_cast<int>(type & ~XP_PRINTF_CONVERT);
    if (code == 0)
        code = expected;
    value v;
    bool have = false;
    if (code >= 1 && code <= 15) {
        va_list ap;
        va_start(ap, type);
        have = read_value(&ap, code, &v);
        va_end(ap);
    }
    return step(state, &v, have);
}

QX_EXPORT char *xp_asprintf_end(char *state, size_t *length) noexcept {
    if (!state)
        return nullptr;
    size_t len = hdr(state)->length;
    char *text = text_of(state);
    size_t out = 0;
    for (size_t i = 0; i < len; ++i) {
        state[out++] = text[i];
        if (text[i] == '%' && text[i + 1] == '%')
            ++i;
    }
    state[out] = '\0';
    if (length)
        *length = out;
    return state;
}

QX_EXPORT void xp_asprintf_free(char *text) noexcept { free(text); }

QX_EXPORT char *xp_vasprintf(const char *format, va_list args) noexcept {
    if (!format)
        return nullptr;
    // Look at every conversion first: all sequential or all positional, nothing unusable.
    std::vector<conversion> convs;
    for (size_t k = find_conversion(format, 0); k != std::string::npos;
         k = find_conversion(format, convs.back().end))
        convs.push_back(parse(format, k));
    size_t positional = 0;
    int highest = 0;
    for (const conversion &c : convs) {
        if (c.code == 0 || c.code == 12 || c.code == 13 || c.code == 14)
            return nullptr;
        if (c.has_position) {
            if (c.position < 1 || c.position > 99999 || c.star_width || c.star_precision)
                return nullptr;
            ++positional;
            highest = std::max(highest, c.position);
        }
    }
    if (positional != 0 && positional != convs.size())
        return nullptr; // a mix of positional and sequential conversions
    std::vector<value> table;
    va_list ap;
    va_copy(ap, args);
    if (positional) {
        // Every argument is read once, in order, by the type of the conversions that use it;
        // an argument no conversion names, or one named with two types, cannot be read safely.
        std::vector<int> types(static_cast<size_t>(highest) + 1, 0);
        for (const conversion &c : convs) {
            int &t = types[static_cast<size_t>(c.position)];
            if (t != 0 && t != c.code) {
                va_end(ap);
                return nullptr;
            }
            t = c.code;
        }
        table.resize(types.size());
        for (size_t n = 1; n < types.size(); ++n) {
            if (types[n] == 0) {
                va_end(ap);
                return nullptr;
            }
            read_value(&ap, types[n], &table[n]);
        }
    }
    char *state = xp_asprintf_start(format);
    conversion c;
    while (state && pending(state, &c)) {
        value v;
        if (positional) {
            v = table[static_cast<size_t>(c.position)];
        } else {
            int code = (c.star_width || c.star_precision) ? 1 : c.code;
            read_value(&ap, code, &v);
        }
        state = step(state, &v, true);
    }
    va_end(ap);
    return xp_asprintf_end(state, nullptr);
}

QX_EXPORT char *xp_asprintf(const char *format, ...) noexcept {
    va_list ap;
    va_start(ap, format);
    char *r = xp_vasprintf(format, ap);
    va_end(ap);
    return r;
}

} // extern "C"
