// ini writer: setters of every value type, section and key operations, sorting.
//
// Every setter builds its value text and ends in set_line(), which replaces the key's line only
// when the value differs and otherwise inserts a new line at the end of the section, so that the
// rest of the text keeps its layout. Sections are located by header position: operations that
// act on "a section" act on that header's own block, never on the first header of that name.
#include "quillexcore/ini_writer.h"
#include "quillexcore/runtime_base.h"
#include "quillexcore/runtime_strings.h"
#include "quillexcore/sockets.h"
#include "runtime/ini_internal.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

extern "C" {
// All zero and null. The setters then use their fallbacks: "=" and ":" separators, "|" between
// bits, no key padding or prefix, and no separator line before new headers.
QX_EXPORT ini_write_style default_style = {0, nullptr, nullptr, nullptr, nullptr, nullptr};
QX_EXPORT ini_write_style ini_style = {0, nullptr, nullptr, nullptr, nullptr, nullptr};
}

using namespace qx_ini;

namespace {

// default_style is process-wide; reads and the setter take this lock so that a style set while
// another thread writes is seen whole.
std::mutex style_mutex;

// A caller's style is used as given. Only the shared default needs the lock, and it is returned by
// value, so a later iniSetDefaultStyle does not change a write already under way.
ini_write_style resolve(const ini_write_style *style) {
    if (style)
        return *style;
    std::lock_guard<std::mutex> lock(style_mutex);
    return default_style;
}

const char *or_default(const char *text, const char *fallback) { return text ? text : fallback; }

// A null *list is replaced by a new empty list. The result is false only when strListInit fails.
bool ensure_list(string_list *list) { return *list || (*list = strListInit()) != nullptr; }

std::string header_line(const char *name) {
    std::string line = "[" + std::string(name) + "]";
    // The header is cut to line_examined characters so that it stays within the part of a line the
    // readers examine.
    if (line.size() > line_examined)
        line.resize(line_examined);
    return line;
}

// Inserts a new header (after the style's separator line when the list is not empty) before
// the end marker, or at the end. Returns the header's index, npos when memory ran out.
size_t insert_header(string_list *list, const char *name, const ini_write_style &st) {
    if (!ensure_list(list))
        return npos;
    // append_point keeps new sections before the end marker, so the text after the marker stays
    // last.
    size_t at = append_point(*list);
    // The separator line goes in only when the list already has lines. The bool then serves as a 0
    // or 1 index offset for the header.
    bool separator = line_count(*list) > 0 && st.section_separator;
    if (separator && !strListInsert(list, st.section_separator, at))
        return npos;
    if (!strListInsert(list, header_line(name).c_str(), at + separator)) {
        // Removing the separator again leaves the list as it was when the header insert fails.
        if (separator)
            strListDelete(list, at);
        return npos;
    }
    return at + separator;
}

size_t add_section(string_list *list, const char *section, const ini_write_style &st) {
    // A null section means the root block, which starts at index 0; nothing is inserted.
    if (!section)
        return 0;
    size_t h = find_header(*list, section);
    return h != npos ? h : insert_header(list, section, st);
}

std::string key_text(const ini_write_style &st, const char *key, const char *sep) {
    std::string k = key;
    // With key_len 8, "port" is padded to "port    " before the separator. Longer keys are kept
    // whole.
    if (st.key_len > 0 && k.size() < static_cast<size_t>(st.key_len))
        k.append(static_cast<size_t>(st.key_len) - k.size(), ' ');
    return or_default(st.key_prefix, "") + k + sep;
}

// Where a new key line goes: the end of the section, moved back over lines that are exactly
// empty; directly after a header that has no lines.
size_t insert_point(const string_list list, size_t first) {
    // If a section ends with "a=1", "", "" before the next header, the new key goes right after
    // "a=1", keeping the blank lines. Lines of spaces are not skipped, only exactly empty ones.
    size_t end = section_end(list, first);
    while (end > first && list[end - 1][0] == '\0')
        --end;
    return end;
}

// First line of the section for the writer: 0 for the root, after the header otherwise; npos
// when the named section is missing.
size_t writer_first(const string_list list, const char *section) {
    if (!section)
        return 0;
    size_t h = find_header(list, section);
    return h == npos ? npos : h + 1;
}

// value_text is the text after the separator (for the literal form: quoted and escaped).
char *set_line(string_list *list, const char *section, const char *key,
               const std::string &value_text, bool literal, const ini_write_style *style) {
    if (!list)
        return nullptr;
    ini_write_style st = resolve(style);
    // The section is added before the key is checked, so a null key still creates the section and
    // then returns nullptr.
    if (!ensure_list(list) || add_section(list, section, st) == npos || !key)
        return nullptr;
    std::string line = key_text(st, key,
                                literal ? or_default(st.literal_separator, ":")
                                        : or_default(st.value_separator, "=")) +
                       value_text;
    // The whole line is cut to line_examined, which shortens the value when key and value are too
    // long.
    if (line.size() > line_examined)
        line.resize(line_examined);
    // The first line is looked up again after add_section, which may have just created the header.
    size_t first = writer_first(*list, section);
    if (first == npos)
        return nullptr;
    key_line kl;
    size_t at = find_key(*list, first, key, &kl);
    if (at != npos) {
        if (!literal) {
            char current[value_max + 1];
            // The current value is compared in its plain form. When it already equals the new
            // text, the line and its layout are left alone and the existing line is returned.
            if (value_text == copy_value(kl, false, current))
                return (*list)[at];
        }
        // A literal line is always rewritten: comparing its quoted form with a value read
        // literally never matches, and a line with another separator must not be kept.
        return strListReplace(*list, at, line.c_str());
    }
    // A new key goes to insert_point, and the inserted line is returned.
    return strListInsert(list, line.c_str(), insert_point(*list, first));
}

char *set_plain(string_list *list, const char *section, const char *key, const char *value,
                const ini_write_style *style) {
    return set_line(list, section, key, value ? value : "", false, style);
}

char *set_literal(string_list *list, const char *section, const char *key, const char *value,
                  const ini_write_style *style) {
    // The escaped text and its two quotes stay within 1023 characters.
    char escaped[value_max - 1];
    c_escape_str(value ? value : "", escaped, sizeof escaped, false);
    // The quoted text is written with the literal separator, ":" by default, and set_line always
    // rewrites a literal line.
    return set_line(list, section, key, std::string("\"") + escaped + "\"", true, style);
}

template <typename... Args>
char *set_format(string_list *list, const char *section, const char *key,
                 const ini_write_style *style, const char *format, Args... args) {
    char text[value_max + 1];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    safe_snprintf(text, sizeof text, format, args...);
#pragma GCC diagnostic pop
    return set_plain(list, section, key, text, style);
}

// Values that plain reading would change: a control byte (leading or trailing white space
// included), 0xFF (where the reader ends a value), a leading or trailing space.
bool needs_literal(const char *value) {
    // A null or empty value is written plainly. "a\tb" and " x" are written literally; "x" is
    // written plainly.
    if (!value || !*value)
        return false;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p; ++p)
        if (*p < 0x20 || *p == 0xFF)
            return true;
    return value[0] == ' ' || value[strlen(value) - 1] == ' ';
}

// Adds `piece` (after `sep` unless first) while the text stays below 1024 characters.
bool add_piece(std::string &text, const char *sep, const std::string &piece) {
    // With text of 3 characters, sep "," and a 1020-character piece, 3 + 1 + 1020 reaches 1024 and
    // is refused. The text is left unchanged, and callers stop adding.
    size_t add = (text.empty() ? 0 : strlen(sep)) + piece.size();
    if (text.size() + add >= value_max + 1)
        return false;
    if (!text.empty())
        text += sep;
    text += piece;
    return true;
}

// Deletes lines [from, to): one by one, or in one step without shrinking the array.
void delete_lines(string_list *list, size_t from, size_t to, bool fast) {
    if (fast) {
        // The fast form removes to - from lines in one call.
        strListFastDelete(*list, from, to - from);
        return;
    }
    // The index stays at from because each delete shifts the following lines up.
    for (size_t i = from; i < to; ++i)
        strListDelete(list, from);
}

bool remove_section(string_list *list, const char *section, bool fast) {
    if (!list || !*list)
        return false;
    size_t from, to;
    if (section) {
        // A named section runs from its header through the end of its body, so the header goes
        // too.
        from = find_header(*list, section);
        if (from == npos)
            return false;
        to = section_end(*list, from + 1);
    } else {
        // The root block exists only when the first line is not a header. An empty list or a root
        // with no lines (to == 0) removes nothing.
        if (!(*list)[0] || starts_section(examined((*list)[0])))
            return false;
        from = 0;
        to = section_end(*list, 0);
        if (to == 0)
            return false;
    }
    delete_lines(list, from, to, fast);
    return true;
}

// Headers before the end marker whose names begin with the prefix (all when NULL).
struct header_ref {
    size_t index;
    std::string name;
};
std::vector<header_ref> headers_with_prefix(const string_list list, const char *prefix) {
    std::vector<header_ref> out;
    // A null prefix becomes an empty one, which every name begins with.
    std::string_view want = prefix ? prefix : "";
    for (size_t i = 0; list && list[i]; ++i) {
        std::string_view v = examined(list[i]), name;
        // The scan stops at the end marker, so text after it is never taken as sections.
        if (is_end_marker(v))
            break;
        if (header_name(v, &name) && prefix_nocase(name, want))
            out.push_back({i, std::string(name)});
    }
    return out;
}

// Copies of the non-blank lines of [first, section end).
bool copy_block(const string_list list, size_t first, string_list *out) {
    size_t end = section_end(list, first);
    // Blank lines are dropped, so the sorted sections come out without gaps.
    for (size_t i = first; i < end; ++i)
        if (!trim(examined(list[i])).empty() && !strListAppend(out, list[i], STR_LIST_LAST_INDEX))
            return false;
    return true;
}

// Inserts copies of `lines` before the end marker (or at the end).
bool insert_block(string_list *list, const string_list lines) {
    size_t at = append_point(*list);
    // Lines are inserted at at, at + 1, and so on, which keeps their order before the end marker.
    for (size_t i = 0; lines && lines[i]; ++i)
        if (!strListInsert(list, lines[i], at + i))
            return false;
    return true;
}

bool append_section_block(string_list *list, const char *name, string_list lines, bool sort,
                          const ini_write_style &st) {
    // Sorting rearranges lines in place, so callers pass a copy they own.
    if (sort)
        strListSortAlphaCase(lines);
    size_t h = insert_header(list, name, st);
    if (h == npos)
        return false;
    for (size_t i = 0; lines && lines[i]; ++i)
        if (!strListInsert(list, lines[i], h + 1 + i))
            return false;
    return true;
}

bool sort_sections(string_list *list, const char *prefix, bool sort_keys) {
    // Every matching header is gathered with its index into the unchanged *list. The bodies are
    // copied from there later, so two sections with the same name stay two.
    std::vector<header_ref> heads = headers_with_prefix(*list, prefix);
    // The root block takes part only when all sections are sorted; with a prefix it stays where it
    // is.
    string_list root = prefix ? nullptr : iniGetSection(*list, nullptr);
    if (heads.empty() && strListIsEmpty(root)) {
        strListFree(&root);
        return true;
    }
    // strcmp orders names case-sensitively, and stable_sort keeps headers with equal names in
    // document order.
    std::stable_sort(heads.begin(), heads.end(), [](const header_ref &a, const header_ref &b) {
        return strcmp(a.name.c_str(), b.name.c_str()) < 0;
    });
    ini_write_style st = resolve(nullptr);
    // The result is built in a new list. The original is replaced only when every step succeeded,
    // so a failure leaves it untouched.
    string_list out = strListInit();
    bool ok = out != nullptr;
    if (ok && prefix) {
        // The other sections stay where they are; the matching ones move, sorted, to the end.
        ok = strListAppendList(&out, *list) == line_count(*list);
        std::vector<header_ref> gone = headers_with_prefix(out, prefix);
        // Deleting from the last match backwards keeps the indexes of the earlier matches valid.
        for (auto it = gone.rbegin(); ok && it != gone.rend(); ++it)
            delete_lines(&out, it->index, section_end(out, it->index + 1), false);
    } else if (ok) {
        // The end marker and whatever follows it are kept after the sorted text.
        size_t tail = append_point(*list);
        // The end marker and its tail are copied first. insert_block and insert_header then place
        // the root and the sections before it through append_point.
        for (size_t i = tail; ok && (*list)[i]; ++i)
            ok = strListAppend(&out, (*list)[i], STR_LIST_LAST_INDEX) != nullptr;
        if (ok && sort_keys)
            strListSortAlphaCase(root);
        ok = ok && insert_block(&out, root);
    }
    for (size_t k = 0; ok && k < heads.size(); ++k) {
        string_list lines = strListInit();
        // Bodies are read from the original list, which stays unchanged until the swap at the end.
        ok = lines && copy_block(*list, heads[k].index + 1, &lines) &&
             append_section_block(&out, heads[k].name.c_str(), lines, sort_keys, st);
        strListFree(&lines);
    }
    strListFree(&root);
    if (!ok) {
        strListFree(&out);
        return false;
    }
    // The old list is freed only after the new one is complete.
    strListFree(list);
    *list = out;
    return true;
}

char *pop_key(string_list *list, const char *section, const char *key, char *value, bool literal) {
    if (!list || !*list)
        return nullptr;
    // A missing section, or a key not found in it, returns nullptr and leaves value untouched.
    size_t first = writer_first(*list, section);
    key_line kl;
    size_t at = first == npos ? npos : find_key(*list, first, key, &kl);
    if (at == npos)
        return nullptr;
    // With a null value the line is still deleted, but nullptr is returned just as on a miss.
    if (value)
        copy_value(kl, literal, value);
    strListDelete(list, at);
    return value;
}

} // namespace

extern "C" {

QX_EXPORT void iniSetDefaultStyle(ini_write_style style) noexcept {
    // The style is copied under the lock that resolve takes, so readers never see half of it.
    std::lock_guard<std::mutex> lock(style_mutex);
    default_style = style;
}

QX_EXPORT char *iniSetString(string_list *list, const char *section, const char *key,
                             const char *value, const ini_write_style *style) noexcept {
    // Only values that a plain read would change are quoted; all others keep the plain form.
    if (needs_literal(value))
        return set_literal(list, section, key, value, style);
    return set_plain(list, section, key, value, style);
}

QX_EXPORT char *iniSetStringLiteral(string_list *list, const char *section, const char *key,
                                    const char *value, const ini_write_style *style) noexcept {
    return set_literal(list, section, key, value, style);
}

QX_EXPORT char *iniSetValue(string_list *list, const char *section, const char *key,
                            const char *value, const ini_write_style *style) noexcept {
    return set_plain(list, section, key, value, style);
}

QX_EXPORT char *iniSetInteger(string_list *list, const char *section, const char *key, int value,
                              const ini_write_style *style) noexcept {
    return set_format(list, section, key, style, "%d", value);
}

QX_EXPORT char *iniSetUInteger(string_list *list, const char *section, const char *key,
                               unsigned value, const ini_write_style *style) noexcept {
    return set_format(list, section, key, style, "%u", value);
}

QX_EXPORT char *iniSetShortInt(string_list *list, const char *section, const char *key, short value,
                               const ini_write_style *style) noexcept {
    return set_format(list, section, key, style, "%d", static_cast<int>(value));
}

QX_EXPORT char *iniSetUShortInt(string_list *list, const char *section, const char *key,
                                unsigned short value, const ini_write_style *style) noexcept {
    return set_format(list, section, key, style, "%u", static_cast<unsigned>(value));
}

QX_EXPORT char *iniSetLongInt(string_list *list, const char *section, const char *key, long value,
                              const ini_write_style *style) noexcept {
    return set_format(list, section, key, style, "%ld", value);
}

QX_EXPORT char *iniSetULongInt(string_list *list, const char *section, const char *key,
                               unsigned long value, const ini_write_style *style) noexcept {
    return set_format(list, section, key, style, "%lu", value);
}

QX_EXPORT char *iniSetHexInt(string_list *list, const char *section, const char *key,
                             unsigned value, const ini_write_style *style) noexcept {
    // Values 0 to 9 are written in decimal and larger ones in hex: 9 gives "9", 10 gives "0xa".
    return set_format(list, section, key, style, value < 10 ? "%u" : "0x%x", value);
}

QX_EXPORT char *iniSetHexInt64(string_list *list, const char *section, const char *key,
                               uint64_t value, const ini_write_style *style) noexcept {
    return set_format(list, section, key, style, value < 10 ? "%" PRIu64 : "0x%" PRIx64, value);
}

QX_EXPORT char *iniSetFloat(string_list *list, const char *section, const char *key, double value,
                            const ini_write_style *style) noexcept {
    return set_format(list, section, key, style, "%g", value);
}

QX_EXPORT char *iniSetBytes(string_list *list, const char *section, const char *key, unsigned unit,
                            int64_t value, const ini_write_style *style) noexcept {
    // Zero is written as "0" with no unit suffix.
    if (value == 0)
        return set_plain(list, section, key, "0", style);
    // The three exact units keep the value unscaled and add a suffix: unit 1024 and value 5 give
    // "5K".
    switch (unit) {
    case 1024: return set_format(list, section, key, style, "%" PRId64 "K", value);
    case 1048576: return set_format(list, section, key, style, "%" PRId64 "M", value);
    case 1073741824: return set_format(list, section, key, style, "%" PRId64 "G", value);
    default: break;
    }
    // Other units are multiplied out: unit 512 and value 3 give 1536 bytes, formatted by
    // byte_count_to_str. A unit of 0 counts as 1.
    int64_t bytes = 0;
    if (__builtin_mul_overflow(value, static_cast<int64_t>(unit ? unit : 1), &bytes))
        return nullptr; // not representable as a byte count: nothing is written
    char text[64];
    return set_plain(list, section, key, byte_count_to_str(bytes, text, sizeof text), style);
}

QX_EXPORT char *iniSetDuration(string_list *list, const char *section, const char *key,
                               double value, const ini_write_style *style) noexcept {
    char text[64] = "0";
    // duration_to_str is called only for non-zero values, so zero stays "0".
    if (value != 0)
        duration_to_str(text, sizeof text, value);
    return set_plain(list, section, key, text, style);
}

QX_EXPORT char *iniSetIpAddress(string_list *list, const char *section, const char *key,
                                uint32_t value, const ini_write_style *style) noexcept {
    char text[INET_ADDRSTRLEN] = "";
    IPv4AddressToStr(value, text, sizeof text);
    return set_plain(list, section, key, text, style);
}

QX_EXPORT char *iniSetIp6Address(string_list *list, const char *section, const char *key,
                                 const struct in6_addr *value,
                                 const ini_write_style *style) noexcept {
    socket_address addr{};
    addr.in6.sin6_family = AF_INET6;
    // A null value leaves the address zeroed.
    if (value)
        addr.in6.sin6_addr = *value;
    char text[INET6_ADDRSTRLEN] = "";
    inet_addrtop(&addr, text, sizeof text);
    return set_plain(list, section, key, text, style);
}

QX_EXPORT char *iniSetBool(string_list *list, const char *section, const char *key, bool value,
                           const ini_write_style *style) noexcept {
    return set_plain(list, section, key, value ? "true" : "false", style);
}

QX_EXPORT char *iniSetDateTime(string_list *list, const char *section, const char *key,
                               bool include_time, time_t value,
                               const ini_write_style *style) noexcept {
    // Time 0 is written as the word "Never".
    if (value == 0)
        return set_plain(list, section, key, "Never", style);
    // ctime's month, day and year ("Jul  4 2024") and, when asked for, its clock time; the year
    // always with four digits, so that one below 1000 reads back as itself (ctime writes 995,
    // which reads as a clock time, and ends its text with a newline right after it).
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm;
    // A time that localtime_r cannot convert, or whose year falls outside 1 to 9999, is written as
    // hex seconds instead.
    if (!localtime_r(&value, &tm) || tm.tm_year + 1900 < 1 || tm.tm_year + 1900 > 9999)
        return set_format(list, section, key, style, "0x%llx",
                          static_cast<unsigned long long>(value));
    if (include_time)
        return set_format(list, section, key, style, "%s %2d %04d %02d:%02d:%02d",
                          months[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                          tm.tm_sec);
    return set_format(list, section, key, style, "%s %2d %04d", months[tm.tm_mon], tm.tm_mday,
                      tm.tm_year + 1900);
}

QX_EXPORT char *iniSetEnum(string_list *list, const char *section, const char *key,
                           const string_list names, unsigned value,
                           const ini_write_style *style) noexcept {
    // An index inside the names is written as the name. Anything else is written as a number,
    // which iniGetEnum reads back clamped to the last index.
    if (value < strListCount(names))
        return set_plain(list, section, key, names[value], style);
    return set_format(list, section, key, style, "%u", value);
}

QX_EXPORT char *iniSetEnumList(string_list *list, const char *section, const char *key,
                               const char *sep, const string_list names, const unsigned *values,
                               unsigned count, const ini_write_style *style) noexcept {
    std::string text;
    size_t n = strListCount(names);
    // A null values pointer or a count of 0 writes the key with an empty value. Pieces that no
    // longer fit are dropped, and the ones before them are still written.
    for (unsigned i = 0; values && i < count; ++i) {
        std::string piece = values[i] < n ? names[values[i]] : std::to_string(values[i]);
        if (!add_piece(text, sep ? sep : ",", piece))
            break;
    }
    return set_plain(list, section, key, text.c_str(), style);
}

QX_EXPORT char *iniSetNamedInt(string_list *list, const char *section, const char *key,
                               const ini_named_value *names, int value,
                               const ini_write_style *style) noexcept {
    // The first row with an equal value wins; when no row matches, the value is written in
    // decimal.
    for (const ini_named_value *row = names; row && row->name; ++row)
        if (row->value == value)
            return set_plain(list, section, key, row->name, style);
    return iniSetInteger(list, section, key, value, style);
}

QX_EXPORT char *iniSetNamedHexInt(string_list *list, const char *section, const char *key,
                                  const ini_named_ulong_value *names, unsigned value,
                                  const ini_write_style *style) noexcept {
    for (const ini_named_ulong_value *row = names; row && row->name; ++row)
        if (row->value == value)
            return set_plain(list, section, key, row->name, style);
    return iniSetHexInt(list, section, key, value, style);
}

QX_EXPORT char *iniSetNamedLongInt(string_list *list, const char *section, const char *key,
                                   const ini_named_ulong_value *names, long value,
                                   const ini_write_style *style) noexcept {
    for (const ini_named_ulong_value *row = names; row && row->name; ++row)
        if (row->value == static_cast<unsigned long>(value))
            return set_plain(list, section, key, row->name, style);
    return iniSetLongInt(list, section, key, value, style);
}

QX_EXPORT char *iniSetNamedFloat(string_list *list, const char *section, const char *key,
                                 const ini_named_float_value *names, double value,
                                 const ini_write_style *style) noexcept {
    for (const ini_named_float_value *row = names; row && row->name; ++row)
        if (row->value == value)
            return set_plain(list, section, key, row->name, style);
    return iniSetFloat(list, section, key, value, style);
}

QX_EXPORT char *iniSetBitField(string_list *list, const char *section, const char *key,
                               const ini_bit_desc *bits, unsigned value,
                               const ini_write_style *style) noexcept {
    // The style is resolved once for the bit separator and passed on as &st, so set_line uses that
    // same style.
    ini_write_style st = resolve(style);
    const char *sep = or_default(st.bit_separator, "|");
    std::string text;
    // With rows READ = 1 and WRITE = 2, the value 7 gives "READ|WRITE|0x4". Each row that matches
    // clears its bits from value.
    for (const ini_bit_desc *row = bits; row && row->name; ++row) {
        if (!(row->bit & value))
            continue;
        value &= ~row->bit;
        if (!add_piece(text, sep, row->name))
            break;
    }
    if (value) {
        char rest[16];
        snprintf(rest, sizeof rest, "0x%X", value);
        // Bits that no row names are added as one uppercase hex number. If it does not fit, it is
        // left out.
        add_piece(text, sep, rest);
    }
    return set_plain(list, section, key, text.c_str(), &st);
}

QX_EXPORT char *iniSetStringList(string_list *list, const char *section, const char *key,
                                 const char *sep, const string_list value,
                                 const ini_write_style *style) noexcept {
    char text[value_max + 1];
    // strListCombine joins the items into a fixed buffer of value_max + 1 bytes.
    strListCombine(value, text, sizeof text, sep ? sep : ",");
    return set_plain(list, section, key, text, style);
}

QX_EXPORT char *iniSetIntList(string_list *list, const char *section, const char *key,
                              const char *sep, const int *values, unsigned count,
                              const ini_write_style *style) noexcept {
    if (!sep)
        sep = ",";
    std::string text;
    for (unsigned i = 0; values && i < count; ++i) {
        char piece[32];
        snprintf(piece, sizeof piece, "%d", values[i]);
        if (i > 0) {
            // A list that does not fit is not written at all and nullptr is returned, unlike
            // iniSetEnumList, which keeps the pieces that fit.
            if (text.size() > 1004 || text.size() + strlen(sep) + strlen(piece) >= value_max + 1)
                return nullptr;
            text += sep;
        }
        text += piece;
    }
    return set_plain(list, section, key, text.c_str(), style);
}

QX_EXPORT size_t iniAddSection(string_list *list, const char *section,
                               const ini_write_style *style) noexcept {
    // A null section returns 0, the same index as the root block.
    if (!list || !section)
        return 0;
    return add_section(list, section, resolve(style));
}

QX_EXPORT size_t iniAppendSection(string_list *list, const char *section,
                                  const ini_write_style *style) noexcept {
    if (!list || !section)
        return 0;
    // A new header is always inserted, even when a section of that name already exists. npos means
    // memory ran out.
    return insert_header(list, section, resolve(style));
}

QX_EXPORT size_t iniAppendSectionWithKeys(string_list *list, const char *section,
                                          const string_list keys,
                                          const ini_write_style *style) noexcept {
    if (!list)
        return 0;
    // The keys are copied so that inserting them never touches the caller's list. The result is
    // the new line count, whether or not the insert succeeded.
    string_list copy = strListDup(keys);
    if (section)
        append_section_block(list, section, copy, false, resolve(style));
    else if (ensure_list(list))
        insert_block(list, copy);
    strListFree(&copy);
    return line_count(*list);
}

QX_EXPORT size_t iniAppendSectionWithNamedStrings(string_list *list, const char *section,
                                                  ini_named_string **pairs,
                                                  const ini_write_style *style) noexcept {
    // With a null section iniAppendSection returns 0, so the pairs go to the root. The result
    // counts the pairs written before the first failure.
    if (!list || iniAppendSection(list, section, style) == npos)
        return 0;
    size_t done = 0;
    for (; pairs && pairs[done]; ++done)
        if (!iniSetValue(list, section, pairs[done]->name, pairs[done]->value, style))
            break;
    return done;
}

QX_EXPORT bool iniRenameSection(string_list *list, const char *section,
                                const char *newname) noexcept {
    if (!list || !section || !newname)
        return false;
    // The case-insensitive check lets a section be renamed to another case of its own name.
    // Otherwise, a name already in use is refused.
    if (strcasecmp(section, newname) != 0 && find_header(*list, newname) != npos)
        return false;
    size_t h = find_header(*list, section);
    if (h == npos)
        return false;
    return strListReplace(*list, h, header_line(newname).c_str()) != nullptr;
}

QX_EXPORT bool iniRemoveSection(string_list *list, const char *section) noexcept {
    return remove_section(list, section, false);
}

QX_EXPORT bool iniRemoveSectionFast(string_list *list, const char *section) noexcept {
    return remove_section(list, section, true);
}

QX_EXPORT string_list iniCutSection(string_list *list, const char *section) noexcept {
    if (!list)
        return nullptr;
    // The section is copied before the fast removal. A missing section gives whatever
    // iniGetSection returns for it and removes nothing.
    string_list copy = iniGetSection(*list, section);
    iniRemoveSectionFast(list, section);
    return copy;
}

QX_EXPORT bool iniRemoveSections(string_list *list, const char *prefix) noexcept {
    if (!list)
        return false;
    return no_throw(false, [&] {
        std::vector<header_ref> heads = headers_with_prefix(*list, prefix);
        // Deleting from the last header backwards keeps the earlier indexes valid.
        for (auto it = heads.rbegin(); it != heads.rend(); ++it)
            delete_lines(list, it->index, section_end(*list, it->index + 1), false);
        return true;
    });
}

QX_EXPORT bool iniRemoveKey(string_list *list, const char *section, const char *key) noexcept {
    if (!list || !*list)
        return false;
    size_t first = writer_first(*list, section);
    if (first == npos)
        return false;
    bool removed = false;
    key_line kl;
    size_t at;
    // Every line with the key in the section is removed. The search resumes at the deleted index
    // because the following lines have moved up.
    while ((at = find_key(*list, first, key, &kl)) != npos) {
        if (!strListDelete(list, at))
            break;
        removed = true;
        first = at;
    }
    return removed;
}

QX_EXPORT bool iniRemoveValue(string_list *list, const char *section, const char *key) noexcept {
    if (!list || !*list)
        return false;
    size_t first = writer_first(*list, section);
    key_line kl;
    // On a match, the line is cut right after its separator, so the key stays with an empty value.
    size_t at = first == npos ? npos : find_key(*list, first, key, &kl);
    if (at == npos)
        return false;
    (*list)[at][kl.sep_offset + 1] = '\0';
    return true;
}

QX_EXPORT char *iniPopKey(string_list *list, const char *section, const char *key,
                          char *value) noexcept {
    return pop_key(list, section, key, value, false);
}

QX_EXPORT char *iniPopString(string_list *list, const char *section, const char *key,
                             char *value) noexcept {
    return pop_key(list, section, key, value, true);
}

QX_EXPORT bool iniSortSections(string_list *list, const char *prefix, bool sort_keys) noexcept {
    if (!list)
        return false;
    // An empty prefix counts as none, so the root block is sorted as well.
    if (prefix && !*prefix)
        prefix = nullptr;
    return no_throw(false, [&] { return sort_sections(list, prefix, sort_keys); });
}

} // extern "C"
