// ini typed readers: numbers, byte counts, durations, addresses, floats, booleans, dates,
// enumerations, named values, bit fields and lists, each on a stream and on a list; the log
// level names; socket options from a section.
//
// Every reader pair shares one conversion; only the way the value text is fetched differs.
#include "quillexcore/ini_typed.h"
#include "quillexcore/runtime_base.h"
#include "quillexcore/runtime_strings.h"
#include "quillexcore/sockets.h"
#include "runtime/ini_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <vector>

using namespace qx_ini;

// Log level names in order, ended by a null entry so that strListCount and enum_parse can count
// them. iniLogLevelStringList returns this same array. Passing it to iniGetEnum reads "Warning" or
// "warn" as 4.
extern "C" QX_EXPORT const char *const logLevelStringList[] = {
    "Emergency", "Alert", "Critical", "Error", "Warning", "Notice", "Info", "Debug", nullptr};

namespace {

// The value text of a key: NULL when the key line is missing (*exists false) or its value is
// empty (*exists true). The stream form reads plainly into buf; the list form points into the
// list's own line, trailing blanks included.
const char *stream_text(FILE *stream, const char *section, const char *key, char *buf,
                        bool *exists = nullptr) {
    // A key that is found but has an empty value still sets *exists to true. The bit-field readers
    // rely on this to return 0 instead of the default.
    bool found = stream_value(stream, section, key, false, buf);
    if (exists)
        *exists = found;
    return found && buf[0] ? buf : nullptr;
}

const char *list_text(const string_list list, const char *section, const char *key,
                      bool *exists = nullptr) {
    bool found = false;
    // find_key is tried only when section_start reports the section exists, so callers see a
    // missing section exactly like a missing key.
    size_t first = section_start(list, section, &found);
    key_line kl;
    found = found && find_key(list, first, key, &kl) != npos;
    if (exists)
        *exists = found;
    // A value made only of blanks counts as empty here. Any other value is returned with the
    // line's trailing blanks still attached.
    if (!found || trim(kl.value).empty())
        return nullptr;
    return kl.value.data();
}

// At most 1023 characters of the text with trailing white space cut.
const char *copy_trimmed(const char *v, char *buf) {
    // strnlen caps the copy at value_max characters. With the terminator added below, the copy
    // fits the value_max + 1 byte buffers the callers pass in.
    std::string_view t = trim_right(std::string_view(v, strnlen(v, value_max)));
    memcpy(buf, t.data(), t.size());
    buf[t.size()] = '\0';
    return buf;
}

// Only a word that starts with a letter is tested, and the word ends at ';', space or tab. So "Yes
// ; note" is true, while "yesterday" and "1" return false and are left to numeric parsing.
bool true_word(const char *v) {
    if (!isalpha(static_cast<unsigned char>(v[0])))
        return false;
    size_t n = strcspn(v, "; \t");
    std::string_view w(v, n);
    return equal_nocase(w, "true") || equal_nocase(w, "yes") || equal_nocase(w, "on");
}

// conv is one of the strto* functions with base 0, so "0x1F" gives 31 and "017" gives 15. Text
// that is neither a true word nor a number gives 0, so "false" reads as 0 and not as the default.
template <typename T, typename Conv> T integer(const char *v, T deflt, Conv conv) {
    if (!v)
        return deflt;
    return true_word(v) ? T(1) : static_cast<T>(conv(v, nullptr, 0));
}

// "on" and "0x10" are true; "off", "no" and "0" are false. Any unrecognised word is false, not the
// default.
bool to_bool(const char *v, bool deflt) {
    if (!v)
        return deflt;
    return true_word(v) || strtol(v, nullptr, 0) != 0;
}

// Index of the first name in prefix relation with the text (the shorter decides), or -1.
template <typename Name> int prefix_index(size_t count, Name name, std::string_view text) {
    // Only the first min(name, text) characters are compared, case-insensitively. "deb" matches
    // "Debug", and "Debugging" matches it too. The first name in table order that matches wins.
    for (size_t i = 0; i < count; ++i) {
        std::string_view n = name(i);
        size_t len = std::min(n.size(), text.size());
        if (strncasecmp(n.data(), text.data(), len) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

int enum_parse(const char *v, const string_list names, int deflt) {
    if (!v)
        return deflt;
    // The text is cut at its first white space, so the list form's trailing blanks and a "Info ;
    // note" comment tail both compare as "Info".
    std::string text(v, strnlen(v, value_max));
    text.resize(strcspn(text.c_str(), " \t\n\v\f\r"));
    size_t count = strListCount(names);
    // With an empty names list the result is 0, not deflt.
    if (count == 0)
        return 0;
    // Exact matches are tried before prefixes. For names {"Error", "Err"}, the text "Err" must
    // find index 1, but the prefix pass would stop at "Error" first.
    for (size_t i = 0; i < count; ++i)
        if (strcasecmp(names[i], text.c_str()) == 0)
            return static_cast<int>(i);
    int p = prefix_index(
        count, [&](size_t i) { return std::string_view(names[i]); }, text);
    if (p >= 0)
        return p;
    // The numeric fallback accepts only a number followed by nothing but white space; any other
    // text gives deflt. A number past the end is clamped to the last index: with the eight log
    // levels, "12" gives 7.
    char *end = nullptr;
    unsigned long n = strtoul(text.c_str(), &end, 0);
    while (is_space(*end))
        ++end;
    if (*end)
        return deflt;
    return n >= count ? static_cast<int>(count - 1) : static_cast<int>(n);
}

template <typename Row, typename Num>
auto named_parse(const char *v, const Row *rows, Num number) -> decltype(rows->value) {
    size_t count = 0;
    while (rows && rows[count].name)
        ++count;
    // As in enum_parse, the exact pass comes first so that a name that is also a prefix of an
    // earlier row is still found.
    for (size_t i = 0; i < count; ++i)
        if (strcasecmp(rows[i].name, v) == 0)
            return rows[i].value;
    int p = prefix_index(
        count, [&](size_t i) { return std::string_view(rows[i].name); }, v);
    if (p >= 0)
        return rows[p].value;
    return number(v);
}

// strcasecmp compares the whole text, so v must carry no trailing blanks. The list readers pass it
// through copy_trimmed for this.
int named_int(const char *v, const ini_named_value *rows, int deflt) {
    if (!v)
        return deflt;
    return named_parse(v, rows, [](const char *t) {
        // A true word gives 1. Anything else goes to strtol with base 0, so text that is not a
        // number gives 0.
        return true_word(t) ? 1 : static_cast<int>(strtol(t, nullptr, 0));
    });
}

unsigned long named_ulong(const char *v, const ini_named_ulong_value *rows, unsigned long deflt) {
    if (!v)
        return deflt;
    return named_parse(v, rows,
                       [](const char *t) { return true_word(t) ? 1UL : strtoul(t, nullptr, 0); });
}

double named_float(const char *v, const ini_named_float_value *rows, double deflt) {
    if (!v)
        return deflt;
    // Floats have no true-word case: "yes" goes to strtod and gives 0.0.
    return named_parse(v, rows, [](const char *t) { return strtod(t, nullptr); });
}

// Items separated by '|', each a row name or a number; the OR of all. Works on a copy.
unsigned bit_parse(const char *v, const ini_bit_desc *rows) {
    unsigned out = 0;
    std::string_view rest(v);
    while (true) {
        // Each item is trimmed, so "READ | 0x10" ORs READ's bit with 16. An unknown name reaches
        // strtoul, gives 0 and adds nothing.
        size_t bar = rest.find('|');
        std::string item(trim(rest.substr(0, bar)));
        bool named = false;
        // The inner loop stops at the first row whose name matches, or at once when rows is null.
        for (const ini_bit_desc *r = rows; r && r->name && !named; ++r) {
            if (strcasecmp(r->name, item.c_str()) == 0) {
                out |= r->bit;
                named = true;
            }
        }
        if (!named)
            out |= static_cast<unsigned>(strtoul(item.c_str(), nullptr, 0));
        if (bar == std::string_view::npos)
            return out;
        rest.remove_prefix(bar + 1);
    }
}

unsigned bit_field(const char *v, bool exists, const ini_bit_desc *rows, unsigned deflt) {
    // A key that exists with an empty value clears every bit (0). Only a missing key returns
    // deflt.
    if (!exists)
        return deflt;
    return v ? bit_parse(v, rows) : 0;
}

// The value (or the default text) split at the separators, trimmed, empty pieces skipped; each
// piece converted. NULL with count 0 when there are no pieces.
template <typename Conv>
int *int_array(const char *v, unsigned *count, const char *sep, const char *deflt, Conv conv) {
    // count is zeroed first, so every path that returns nullptr leaves it at 0.
    if (count)
        *count = 0;
    // The default text is used only when the key is missing or empty, and it is split exactly like
    // a real value.
    const char *text = v ? v : deflt;
    if (!text)
        return nullptr;
    std::string copy(text);
    if (!sep)
        sep = ",";
    std::vector<int> values;
    size_t pos = 0;
    // The `<=` lets the loop check once more after a trailing separator. For "1,,2," the
    // zero-length pieces at 2 and 5 are skipped, giving {1, 2}.
    while (pos <= copy.size()) {
        size_t len = strcspn(copy.c_str() + pos, sep);
        std::string piece(trim(std::string_view(copy).substr(pos, len)));
        if (len > 0)
            values.push_back(conv(piece.c_str()));
        pos += len + 1;
    }
    if (values.empty())
        return nullptr;
    // The array is malloc'd and the caller releases it with free.
    auto *out = static_cast<int *>(malloc(values.size() * sizeof(int)));
    if (!out)
        return nullptr;
    memcpy(out, values.data(), values.size() * sizeof(int));
    if (count)
        *count = static_cast<unsigned>(values.size());
    return out;
}

int *enum_list(const char *v, const string_list names, unsigned *count, const char *sep,
               const char *deflt) {
    // The string and vector work can throw std::bad_alloc, which must not escape these noexcept
    // functions. no_throw is given nullptr as the result for that case.
    return no_throw<int *>(nullptr, [&] {
        // Each piece goes through enum_parse with a default of 0, so an unknown name in the list
        // becomes index 0.
        return int_array(v, count, sep, deflt,
                         [&](const char *piece) { return enum_parse(piece, names, 0); });
    });
}

int *int_list(const char *v, unsigned *count, const char *sep, const char *deflt) {
    return no_throw<int *>(nullptr, [&] {
        return int_array(v, count, sep, deflt, [](const char *piece) {
            // Base 10 here, unlike the scalar readers: "0x10" reads as 0 and "010" as 10.
            return static_cast<int>(strtol(piece, nullptr, 10));
        });
    });
}

// ---- dates ----------------------------------------------------------------------------

time_t date_time(const char *v, time_t deflt) {
    time_t t = 0;
    // When parse_date_time rejects the text, the default is returned rather than the partly set t.
    return v && parse_date_time(std::string_view(v, strnlen(v, value_max)), &t) ? t : deflt;
}

} // namespace

extern "C" {

QX_EXPORT string_list iniLogLevelStringList(void) noexcept {
    // string_list is a non-const type, but the array is constant data and callers must not change
    // it.
    return const_cast<string_list>(logLevelStringList);
}

// Each use defines a stream reader, which reads into a stack buffer, and a list reader. Both
// evaluate the same convert expression over v and deflt.
#define QX_INI_READERS(Name, Type, convert)                                                        \
    QX_EXPORT Type iniRead##Name(FILE *stream, const char *section, const char *key,               \
                                 Type deflt) noexcept {                                            \
        char buf[value_max + 1];                                                                   \
        const char *v = stream_text(stream, section, key, buf);                                    \
        return convert;                                                                            \
    }                                                                                              \
    QX_EXPORT Type iniGet##Name(const string_list list, const char *section, const char *key,      \
                                Type deflt) noexcept {                                             \
        const char *v = list_text(list, section, key);                                             \
        return convert;                                                                            \
    }

// Only the integer kinds go through integer(), so only they map a true word to 1. Duration, the
// addresses and Float pass the text straight to their parsers.
QX_INI_READERS(Integer, int, integer(v, deflt, strtol))
QX_INI_READERS(UInteger, unsigned, integer(v, deflt, strtoul))
QX_INI_READERS(ShortInt, short, static_cast<short>(integer<int>(v, deflt, strtol)))
QX_INI_READERS(UShortInt, unsigned short,
               static_cast<unsigned short>(integer<unsigned>(v, deflt, strtoul)))
QX_INI_READERS(LongInt, long, integer(v, deflt, strtol))
QX_INI_READERS(ULongInt, unsigned long, integer(v, deflt, strtoul))
QX_INI_READERS(Int64, int64_t, integer<int64_t>(v, deflt, strtoll))
QX_INI_READERS(UInt64, uint64_t, integer<uint64_t>(v, deflt, strtoull))
QX_INI_READERS(Duration, double, v ? parse_duration(v) : deflt)
QX_INI_READERS(IpAddress, uint32_t, v ? parseIPv4Address(v) : deflt)
QX_INI_READERS(Ip6Address, struct in6_addr, v ? parseIPv6Address(v) : deflt)
QX_INI_READERS(Float, double, v ? strtod(v, nullptr) : deflt)
QX_INI_READERS(Bool, bool, to_bool(v, deflt))
QX_INI_READERS(DateTime, time_t, date_time(v, deflt))

#undef QX_INI_READERS

QX_EXPORT int iniGetIntInRange(const string_list list, const char *section, const char *key,
                               int min, int deflt, int max) noexcept {
    // An out-of-range value gives deflt, not the nearer bound: with min 1 and max 10, "15" gives
    // deflt. deflt is returned as is, even when it lies outside the range.
    int v = iniGetInteger(list, section, key, deflt);
    return v < min || v > max ? deflt : v;
}

QX_EXPORT int iniGetClampedInt(const string_list list, const char *section, const char *key,
                               int min, int deflt, int max) noexcept {
    // With min 1 and max 10, "15" gives 10 and "-3" gives 1. A missing key yields deflt, which is
    // then clamped as well.
    int v = iniGetInteger(list, section, key, deflt);
    return v < min ? min : v > max ? max : v;
}

QX_EXPORT int64_t iniReadBytes(FILE *stream, const char *section, const char *key, unsigned unit,
                               int64_t deflt) noexcept {
    char buf[value_max + 1];
    const char *v = stream_text(stream, section, key, buf);
    // unit is handed to parse_byte_count together with the text, which turns the value into a
    // count.
    return v ? parse_byte_count(v, unit) : deflt;
}

QX_EXPORT int64_t iniGetBytes(const string_list list, const char *section, const char *key,
                              unsigned unit, int64_t deflt) noexcept {
    const char *v = list_text(list, section, key);
    return v ? parse_byte_count(v, unit) : deflt;
}

QX_EXPORT int iniReadEnum(FILE *stream, const char *section, const char *key,
                          const string_list names, int deflt) noexcept {
    char buf[value_max + 1];
    return enum_parse(stream_text(stream, section, key, buf), names, deflt);
}

QX_EXPORT int iniGetEnum(const string_list list, const char *section, const char *key,
                         const string_list names, int deflt) noexcept {
    return enum_parse(list_text(list, section, key), names, deflt);
}

QX_EXPORT int *iniReadEnumList(FILE *stream, const char *section, const char *key,
                               const string_list names, unsigned *count, const char *sep,
                               const char *deflt) noexcept {
    char buf[value_max + 1];
    return enum_list(stream_text(stream, section, key, buf), names, count, sep, deflt);
}

QX_EXPORT int *iniGetEnumList(const string_list list, const char *section, const char *key,
                              const string_list names, unsigned *count, const char *sep,
                              const char *deflt) noexcept {
    return enum_list(list_text(list, section, key), names, count, sep, deflt);
}

QX_EXPORT int iniReadNamedInt(FILE *stream, const char *section, const char *key,
                              const ini_named_value *names, int deflt) noexcept {
    char buf[value_max + 1];
    return named_int(stream_text(stream, section, key, buf), names, deflt);
}

QX_EXPORT int iniGetNamedInt(const string_list list, const char *section, const char *key,
                             const ini_named_value *names, int deflt) noexcept {
    // copy_trimmed writes into buf and returns it, so buf must stay alive until named_int returns.
    char buf[value_max + 1];
    const char *v = list_text(list, section, key);
    // Named values are compared whole: the trailing blanks of the line are not part of them.
    return named_int(v ? copy_trimmed(v, buf) : nullptr, names, deflt);
}

QX_EXPORT unsigned long iniReadNamedULongInt(FILE *stream, const char *section, const char *key,
                                             const ini_named_ulong_value *names,
                                             unsigned long deflt) noexcept {
    char buf[value_max + 1];
    return named_ulong(stream_text(stream, section, key, buf), names, deflt);
}

QX_EXPORT unsigned long iniGetNamedULongInt(const string_list list, const char *section,
                                            const char *key, const ini_named_ulong_value *names,
                                            unsigned long deflt) noexcept {
    char buf[value_max + 1];
    const char *v = list_text(list, section, key);
    return named_ulong(v ? copy_trimmed(v, buf) : nullptr, names, deflt);
}

QX_EXPORT double iniReadNamedFloat(FILE *stream, const char *section, const char *key,
                                   const ini_named_float_value *names, double deflt) noexcept {
    char buf[value_max + 1];
    return named_float(stream_text(stream, section, key, buf), names, deflt);
}

QX_EXPORT double iniGetNamedFloat(const string_list list, const char *section, const char *key,
                                  const ini_named_float_value *names, double deflt) noexcept {
    char buf[value_max + 1];
    const char *v = list_text(list, section, key);
    return named_float(v ? copy_trimmed(v, buf) : nullptr, names, deflt);
}

QX_EXPORT unsigned iniReadBitField(FILE *stream, const char *section, const char *key,
                                   const ini_bit_desc *bits, unsigned deflt) noexcept {
    char buf[value_max + 1];
    bool exists = false;
    // exists is needed because v alone cannot tell an empty value (0) from a missing key (deflt).
    const char *v = stream_text(stream, section, key, buf, &exists);
    return bit_field(v, exists, bits, deflt);
}

QX_EXPORT unsigned iniGetBitField(const string_list list, const char *section, const char *key,
                                  const ini_bit_desc *bits, unsigned deflt) noexcept {
    bool exists = false;
    const char *v = list_text(list, section, key, &exists);
    // bit_parse builds std::string items that can throw; no_throw turns a throw into deflt here.
    return no_throw(deflt, [&] { return bit_field(v, exists, bits, deflt); });
}

QX_EXPORT int *iniReadIntList(FILE *stream, const char *section, const char *key, unsigned *count,
                              const char *sep, const char *deflt) noexcept {
    char buf[value_max + 1];
    return int_list(stream_text(stream, section, key, buf), count, sep, deflt);
}

QX_EXPORT int *iniGetIntList(const string_list list, const char *section, const char *key,
                             unsigned *count, const char *sep, const char *deflt) noexcept {
    return int_list(list_text(list, section, key), count, sep, deflt);
}

QX_EXPORT int iniGetSocketOptions(const string_list list, const char *section, int sock,
                                  char *error, size_t errlen) noexcept {
    char err[256];
    int type = 0;
    socklen_t len = sizeof type;
    // The socket type lets options that name a type (o->type non-zero) be skipped on other
    // sockets.
    int result = getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &len);
    if (result != 0) {
        int e = errno;
        safe_snprintf(error, errlen, "%d (%s) getting socket type", e,
                      safe_strerror(e, err, sizeof err));
        return result;
    }
    socket_address addr{};
    len = sizeof addr;
    // The address family decides whether IPPROTO_IPV6 options apply: they are skipped unless the
    // socket is AF_INET6.
    result = getsockname(sock, &addr.addr, &len);
    if (result != 0) {
        int e = errno;
        safe_snprintf(error, errlen, "%d (%s) getting socket name", e,
                      safe_strerror(e, err, sizeof err));
        return result;
    }
    // Options are set in table order, and only those present in the section. The first failure
    // returns at once, and the options set before it stay applied.
    for (const socket_option_desc *o = getSocketOptionList(); o && o->name; ++o) {
        if (o->type && o->type != type)
            continue;
        if (o->level == IPPROTO_IPV6 && addr.addr.sa_family != AF_INET6)
            continue;
        if (!iniValueExists(list, section, o->name))
            continue;
        // The value is read with iniGetInteger, so "yes" or "on" sets 1 and a word that is not a
        // number sets 0.
        int value = iniGetInteger(list, section, o->name, 0);
        if (o->level == SOL_SOCKET && o->value == SO_LINGER) {
            // SO_LINGER needs a struct: a non-zero value turns lingering on for that many seconds,
            // and 0 turns it off.
            struct linger lg = {value != 0, value};
            result = setsockopt(sock, o->level, o->value, &lg, sizeof lg);
        } else {
            result = setsockopt(sock, o->level, o->value, &value, sizeof value);
        }
        if (result != 0) {
            int e = errno;
            safe_snprintf(error, errlen, "%d (%s) setting socket option (%s, %d) to %d", e,
                          safe_strerror(e, err, sizeof err), o->name, o->value, value);
            return result;
        }
    }
    return 0;
}

} // extern "C"
