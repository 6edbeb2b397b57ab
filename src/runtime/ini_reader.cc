// ini reader: line rules, section and key lookup, the string, list, section and key readers in
// their stream and in-memory forms, and the parsed-section index.
//
// Both forms walk lines through one "line source" (a list index or an fgets buffer), so the
// rules cannot drift apart between them. Lines are examined in place; only values that leave a
// call are copied.
#include "quillexcore/ini_reader.h"
#include "quillexcore/runtime_strings.h"
#include "runtime/ini_internal.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

// Its address, not its contents, marks the root record of a parsed-section index: every check
// compares the pointer, and the free paths skip it because it is never allocated.
extern "C" QX_EXPORT const char iniParsedRootValue[] = "";

namespace qx_ini {

// Returns the suffix after leading whitespace; an all-blank view gives an empty view pointing at
// its end.
std::string_view trim_left(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && is_space(s[i]))
        ++i;
    return s.substr(i);
}

std::string_view trim_right(std::string_view s) {
    size_t n = s.size();
    while (n > 0 && is_space(s[n - 1]))
        --n;
    return s.substr(0, n);
}

// The size check comes first, so strncasecmp reads exactly a.size() bytes of each view and never
// past either one, even though views need not be NUL-terminated.
bool equal_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// An empty prefix matches any text, which is how a NULL prefix lists every section.
bool prefix_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// The '!' must stand in the first column (" !eof" is no marker), while trailing whitespace and any
// letter case are allowed, so "!EOF \r\n" matches.
bool is_end_marker(std::string_view line) {
    return !line.empty() && line[0] == '!' && equal_nocase(trim_right(line), "!eof");
}

// Unlike the end marker, leading blanks are allowed here, so "  [x" also ends a section.
bool starts_section(std::string_view line) {
    std::string_view s = trim_left(line);
    return !s.empty() && s[0] == '[';
}

// Only the first 1023 characters are looked at, and the last ']' closes the name: "  [ Main ] ; c"
// gives "Main", "[a]b]" gives "a]b" and "[]" gives an empty name with true. Since s[0] is '[',
// close is at least 1.
bool header_name(std::string_view line, std::string_view *name) {
    std::string_view s = trim_left(line.substr(0, header_examined));
    if (s.empty() || s[0] != '[')
        return false;
    size_t close = s.rfind(']');
    if (close == std::string_view::npos)
        return false;
    *name = trim(s.substr(1, close - 1));
    return true;
}

namespace {

// Calls f(alternative) for each non-empty, trimmed '|' alternative until f returns true.
template <typename F> bool any_alternative(std::string_view names, F f) {
    // For "a | b||c" f sees "a", "b" and "c"; empty pieces are skipped, and text without '|' is
    // tried once as a whole.
    while (true) {
        size_t bar = names.find('|');
        std::string_view alt = trim(names.substr(0, bar));
        if (!alt.empty() && f(alt))
            return true;
        if (bar == std::string_view::npos)
            return false;
        names.remove_prefix(bar + 1);
    }
}

} // namespace

// Both sides may hold '|' alternatives and any equal pair matches: header "Net|Network" matches
// wanted "network" when case is ignored.
bool names_match(std::string_view header, std::string_view wanted, bool case_sensitive) {
    return any_alternative(header, [&](std::string_view h) {
        return any_alternative(wanted, [&](std::string_view w) {
            return case_sensitive ? h == w : equal_nocase(h, w);
        });
    });
}

namespace {

size_t find_separator(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == '=' || s[i] == ':')
            return i;
    return std::string_view::npos;
}

enum class line_role { key, section_end, other };

// What a line means to a key lookup, found without measuring the whole line: the end of the
// section (a '[' line or the end marker), a key line (its key is stored), or anything else.
line_role scan_line(const char *line, std::string_view *key) {
    // The end-marker check runs only when the first byte is '!', so ordinary lines are not
    // measured whole; every scan below stops at line_examined characters.
    if (line[0] == '!' && is_end_marker(examined(line)))
        return line_role::section_end;
    size_t i = 0;
    while (i < line_examined && is_space(line[i]))
        ++i;
    // Blank lines, lines of only spaces up to the limit, and ';' comments are neither keys nor
    // section ends.
    if (i == line_examined || !line[i] || line[i] == ';')
        return line_role::other;
    if (line[i] == '[')
        return line_role::section_end;
    size_t start = i;
    // No separator within the examined characters makes the line "other", so it neither matches a
    // key nor ends the section.
    while (i < line_examined && line[i] && line[i] != '=' && line[i] != ':')
        ++i;
    if (i == line_examined || !line[i])
        return line_role::other;
    *key = trim_right(std::string_view(line + start, i - start));
    return line_role::key;
}

} // namespace

// The value keeps its trailing whitespace and newline; trimming is left to copy_value, which
// chooses it by reading form. sep_offset counts from the untrimmed line: "  k = v" gives key "k",
// value "v", sep_offset 4.
bool parse_key_line(std::string_view line, key_line *out) {
    std::string_view s = trim_left(line);
    if (s.empty() || s[0] == ';' || s[0] == '[')
        return false;
    size_t sep = find_separator(s);
    if (sep == std::string_view::npos)
        return false;
    out->key = trim_right(s.substr(0, sep));
    out->value = trim_left(s.substr(sep + 1));
    out->sep = s[sep];
    out->sep_offset = static_cast<size_t>(s.data() - line.data()) + sep;
    return true;
}

char *copy_value(const key_line &kl, bool literal, char *out) {
    // Literal reading applies only to ':' lines; an '=' line is always read plainly, even by the
    // literal readers.
    bool lit = literal && kl.sep == ':';
    std::string_view v = kl.value;
    // Literal form strips only trailing CR and LF, keeping trailing spaces; plain form trims all
    // trailing whitespace.
    if (lit) {
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n'))
            v.remove_suffix(1);
    } else {
        v = trim_right(v);
    }
    size_t n = 0;
    // The copy stops after value_max characters or at a 0xFF byte, whichever comes first, so out
    // needs value_max + 1 bytes.
    while (n < v.size() && n < value_max && static_cast<unsigned char>(v[n]) != 0xFF) {
        out[n] = v[n];
        ++n;
    }
    out[n] = '\0';
    if (lit) {
        // A leading quote keeps the text up to the last quote after it: `"a b" ;x` has its last
        // quote at index 4, so len = 4 - 1 = 3 and out becomes "a b". Without a closing quote
        // everything after the opening one is kept. Since out[0] is '"', n is at least 1 and n - 1
        // cannot wrap.
        if (out[0] == '"') {
            const char *last = strrchr(out + 1, '"');
            size_t len = last ? static_cast<size_t>(last - (out + 1)) : n - 1;
            memmove(out, out + 1, len);
            out[len] = '\0';
        }
        c_unescape_str(out);
    }
    return out;
}

// A NULL list counts as zero lines.
size_t line_count(const string_list list) {
    size_t n = 0;
    if (list)
        while (list[n])
            ++n;
    return n;
}

// The case-sensitive pass runs first so an exact spelling wins over an earlier header differing
// only in case: with "[main]" at 2 and "[Main]" at 5, wanted "Main" gives 5. Each pass stops at
// the end marker.
size_t find_header(const string_list list, const char *section) {
    if (!list || !section)
        return npos;
    for (bool case_sensitive : {true, false}) {
        for (size_t i = 0; list[i]; ++i) {
            std::string_view v = examined(list[i]);
            if (is_end_marker(v))
                break;
            std::string_view name;
            if (header_name(v, &name) && names_match(name, section, case_sensitive))
                return i;
        }
    }
    return npos;
}

// The first matching key line wins, so a duplicate key further down is never seen; keys compare
// ignoring case. first may equal the line count: list[first] is then the NULL terminator and the
// loop ends at once.
size_t find_key(const string_list list, size_t first, const char *key, key_line *out) {
    if (!list || !key)
        return npos;
    std::string_view want(key);
    for (size_t i = first; list[i]; ++i) {
        std::string_view k;
        line_role role = scan_line(list[i], &k);
        if (role == line_role::section_end)
            return npos;
        // scan_line only locates the key; parse_key_line then splits the examined line in full for
        // the caller.
        if (role == line_role::key && equal_nocase(k, want) &&
            parse_key_line(examined(list[i]), out))
            return i;
    }
    return npos;
}

size_t section_start(const string_list list, const char *section, bool *found) {
    size_t n = line_count(list);
    *found = list != nullptr;
    if (!section)
        return 0;
    size_t h = find_header(list, section);
    if (h == npos) {
        *found = false;
        return n;
    }
    // Returning the line count rather than h + 1 gives every reader an empty range: find_key
    // starts on the terminator and section_end returns at once.
    if (h + 1 >= n || starts_section(examined(list[h + 1])))
        return n; // a section without lines is located at the end of the text
    return h + 1;
}

size_t section_end(const string_list list, size_t first) {
    size_t n = line_count(list);
    for (size_t i = first; i < n; ++i) {
        std::string_view v = examined(list[i]);
        if (is_end_marker(v) || starts_section(v))
            return i;
    }
    return n;
}

size_t append_point(const string_list list) {
    size_t n = line_count(list);
    for (size_t i = 0; i < n; ++i)
        if (is_end_marker(examined(list[i])))
            return i;
    return n;
}

// out is written only when a key line was found; on false it is left as it was.
bool list_value(const string_list list, const char *section, const char *key, bool literal,
                char *out) {
    bool found = false;
    size_t first = section_start(list, section, &found);
    key_line kl;
    if (!found || find_key(list, first, key, &kl) == npos)
        return false;
    copy_value(kl, literal, out);
    return true;
}

namespace {

// Stream lines arrive through a 2048-byte fgets buffer: a longer line comes as several pieces,
// each handled as a line.
struct stream_lines {
    // fgets keeps at most 2047 characters plus the NUL, so each piece fits buf.
    FILE *f;
    char buf[stream_piece];
    bool next(std::string_view *line) {
        if (!fgets(buf, sizeof buf, f))
            return false;
        *line = std::string_view(buf, strlen(buf));
        return true;
    }
};

// Leaves the stream just after the matching header (or at the start for the root section).
bool stream_seek_section(stream_lines &in, const char *section) {
    // Rewinding first makes the result independent of where the stream was left; the root section
    // then simply starts at the top.
    rewind(in.f);
    if (!section)
        return true;
    for (bool case_sensitive : {true, false}) {
        // Each pass rescans from the start, so the ignoring-case pass also sees headers the exact
        // pass went by.
        rewind(in.f);
        std::string_view line, name;
        while (in.next(&line)) {
            if (is_end_marker(line))
                break;
            if (header_name(line, &name) && names_match(name, section, case_sensitive))
                return true;
        }
    }
    return false;
}

// Calls f(key_line) for each key line of the section the stream is positioned in, until f
// returns true; true when it did.
template <typename F> bool stream_each_key(stream_lines &in, F f) {
    // Blank and comment lines are skipped; a '[' line or the end marker ends the section, as
    // find_key does for lists.
    std::string_view line;
    key_line kl;
    while (in.next(&line)) {
        if (is_end_marker(line) || starts_section(line))
            return false;
        if (parse_key_line(line, &kl) && f(kl))
            return true;
    }
    return false;
}

} // namespace

// The stream is left just past the matching key line, or wherever the scan stopped.
bool stream_value(FILE *stream, const char *section, const char *key, bool literal, char *out) {
    if (!stream || !key)
        return false;
    stream_lines in{stream, {}};
    if (!stream_seek_section(in, section))
        return false;
    return stream_each_key(in, [&](const key_line &kl) {
        if (!equal_nocase(kl.key, key))
            return false;
        copy_value(kl, literal, out);
        return true;
    });
}

} // namespace qx_ini

using namespace qx_ini;

namespace {

// Copies the default into the buffer when both exist and are distinct, and returns it.
char *take_default(const char *deflt, char *value) {
    // Copies at most value_max characters; memmove tolerates the two overlapping. The default
    // pointer itself is returned, not the buffer, which bounded_string relies on to tell a default
    // from a found value.
    if (deflt && value && deflt != value) {
        size_t n = strnlen(deflt, value_max);
        memmove(value, deflt, n);
        value[n] = '\0';
    }
    return const_cast<char *>(deflt);
}

// must_exist yields NULL only when there is no key line; a key whose value is empty still falls
// back to the default.
char *stream_string(FILE *stream, const char *section, const char *key, const char *deflt,
                    char *value, bool literal, bool must_exist) {
    char local[value_max + 1];
    bool found = stream_value(stream, section, key, literal, local);
    if (!found && must_exist)
        return nullptr;
    if (found && local[0] && value) {
        // value must hold value_max + 1 bytes. With a NULL value a found value cannot leave the
        // call, so the default pointer is returned.
        strcpy(value, local);
        return value;
    }
    return take_default(deflt, value);
}

// Same rules as stream_string, except that a NULL value buffer still returns the found text: a
// pointer into the caller's own line.
char *list_string(const string_list list, const char *section, const char *key, const char *deflt,
                  char *value, bool literal, bool must_exist) {
    bool found = false;
    size_t first = section_start(list, section, &found);
    key_line kl;
    if (found && find_key(list, first, key, &kl) == npos)
        found = false;
    if (!found && must_exist)
        return nullptr;
    if (found) {
        char local[value_max + 1];
        char *out = value ? value : local;
        if (copy_value(kl, literal, out)[0]) {
            if (value)
                return value;
            // The raw rest of the line, after an opening quote of the literal form.
            const char *p = kl.value.data();
            // That pointer is the raw text after the separator (after the opening quote in literal
            // form), neither trimmed nor unescaped, running to the end of the line.
            if (literal && kl.sep == ':' && *p == '"')
                ++p;
            return const_cast<char *>(p);
        }
    }
    return take_default(deflt, value);
}

// Copies at most size - 1 characters: size 4 and "abcdef" give "abc". No text empties the buffer
// and gives NULL.
char *bounded_string(char *value, size_t size, const char *deflt, const char *found) {
    if (!found) {
        value[0] = '\0';
        return nullptr;
    }
    size_t n = strnlen(found, size - 1);
    memmove(value, found, n);
    value[n] = '\0';
    return found == deflt ? const_cast<char *>(deflt) : value;
}

// Splits at any separator character; empty pieces skipped, pieces trimmed.
string_list split_trimmed(const char *text, const char *sep) {
    string_list out = strListInit();
    if (!out)
        return nullptr;
    if (!sep)
        sep = ",";
    std::string_view rest(text);
    while (!rest.empty()) {
        // rest views a NUL-terminated string, so strcspn stops at its end; the clamp keeps len
        // within the view.
        size_t len = strcspn(rest.data(), sep);
        if (len > rest.size())
            len = rest.size();
        // Only zero-length pieces are skipped; a piece of blanks trims to an empty entry, so "a,
        // ,b" gives "a", "", "b" while "a,,b" gives "a", "b". A failed append ends the split with
        // the pieces so far.
        if (len > 0) {
            std::string piece(trim(rest.substr(0, len)));
            if (!strListAppend(&out, piece.c_str(), STR_LIST_LAST_INDEX))
                break;
        }
        // The separator is stepped over only when there is one; the last piece runs to the end.
        rest.remove_prefix(len < rest.size() ? len + 1 : len);
    }
    return out;
}

string_list string_list_value(bool found, const char *value, const char *sep, const char *deflt) {
    // An empty found value uses the default; with no default the result is NULL, not an empty
    // list.
    const char *text = found && value[0] ? value : deflt;
    return text ? split_trimmed(text, sep) : nullptr;
}

// Section names, in text order, from a line walker: each(f) calls f(line) until the end.
template <typename Walk>
string_list section_names(Walk each, const char *prefix, bool dupes, size_t *count) {
    // In counting mode no list is built and out stays NULL.
    string_list out = count ? nullptr : strListInit();
    if (!count && !out)
        return nullptr;
    size_t n = 0;
    std::string_view want = prefix ? prefix : "";
    each([&](std::string_view line) {
        std::string_view name;
        // Returning true stops the walk, so headers after the end marker are neither listed nor
        // counted.
        if (is_end_marker(line))
            return true;
        if (!header_name(line, &name) || !prefix_nocase(name, want))
            return false;
        // Counting happens before the duplicate check, so counts include repeated names.
        ++n;
        if (count)
            return false;
        std::string copy(name);
        if (!dupes && strListFind(out, copy.c_str(), false) >= 0)
            return false;
        // A failed append stops the walk and returns the list built so far.
        return !strListAppend(&out, copy.c_str(), STR_LIST_LAST_INDEX);
    });
    if (count)
        *count = n;
    return out;
}

auto list_walker(const string_list list) {
    return [list](auto f) {
        for (size_t i = 0; list && list[i]; ++i)
            if (f(examined(list[i])))
                return;
    };
}

// The rewind means section lists always cover the whole stream from its start, whatever position
// the caller left.
auto stream_walker(FILE *stream) {
    return [stream](auto f) {
        if (!stream)
            return;
        rewind(stream);
        stream_lines in{stream, {}};
        std::string_view line;
        while (in.next(&line))
            if (f(line))
                return;
    };
}

bool append_key(string_list *out, const key_line &kl) {
    // The key view is not NUL-terminated, so it is copied before appending.
    std::string key(kl.key);
    return strListAppend(out, key.c_str(), STR_LIST_LAST_INDEX) != nullptr;
}

// Adds one (key, literal value) pair; false when memory ran out.
bool add_named(std::vector<ini_named_string *> &out, const key_line &kl) {
    // Values are read in literal form, which only ':' lines use.
    char value[value_max + 1];
    copy_value(kl, true, value);
    auto *rec = static_cast<ini_named_string *>(malloc(sizeof(ini_named_string)));
    if (!rec)
        return false;
    rec->name = strndup(kl.key.data(), kl.key.size());
    rec->value = strdup(value);
    // The record is stored before the duplicates are checked so that named_array frees it, with
    // any half-made copies, on failure.
    out.push_back(rec);
    return rec->name && rec->value;
}

ini_named_string **named_array(std::vector<ini_named_string *> &recs, bool complete) {
    // On success the records move into a NULL-terminated array, which the caller frees with
    // iniFreeNamedStringList. An empty complete set still gives an array holding only NULL; a
    // failed malloc frees every record and gives NULL.
    if (complete) {
        auto **out = static_cast<ini_named_string **>(
            malloc((recs.size() + 1) * sizeof(ini_named_string *)));
        if (out) {
            std::copy(recs.begin(), recs.end(), out);
            out[recs.size()] = nullptr;
            return out;
        }
    }
    for (ini_named_string *r : recs) {
        if (r) {
            free(r->name);
            free(r->value);
            free(r);
        }
    }
    return nullptr;
}

} // namespace

extern "C" {

QX_EXPORT char *iniReadString(FILE *stream, const char *section, const char *key, const char *deflt,
                              char *value) noexcept {
    return stream_string(stream, section, key, deflt, value, true, false);
}

QX_EXPORT char *iniGetString(const string_list list, const char *section, const char *key,
                             const char *deflt, char *value) noexcept {
    return list_string(list, section, key, deflt, value, true, false);
}

QX_EXPORT char *iniReadValue(FILE *stream, const char *section, const char *key, const char *deflt,
                             char *value) noexcept {
    return stream_string(stream, section, key, deflt, value, false, false);
}

QX_EXPORT char *iniGetValue(const string_list list, const char *section, const char *key,
                            const char *deflt, char *value) noexcept {
    return list_string(list, section, key, deflt, value, false, false);
}

QX_EXPORT char *iniReadSString(FILE *stream, const char *section, const char *key,
                               const char *deflt, char *value, size_t size) noexcept {
    // Without room for even a terminator the caller's buffer is returned untouched.
    if (!value || size == 0)
        return value;
    char local[value_max + 1];
    // The unbounded read goes into a full-size local buffer first; bounded_string then cuts it to
    // size.
    return bounded_string(value, size, deflt,
                          stream_string(stream, section, key, deflt, local, true, false));
}

QX_EXPORT char *iniGetSString(const string_list list, const char *section, const char *key,
                              const char *deflt, char *value, size_t size) noexcept {
    if (!value || size == 0)
        return value;
    char local[value_max + 1];
    return bounded_string(value, size, deflt,
                          list_string(list, section, key, deflt, local, true, false));
}

QX_EXPORT char *iniReadExistingString(FILE *stream, const char *section, const char *key,
                                      const char *deflt, char *value) noexcept {
    return stream_string(stream, section, key, deflt, value, true, true);
}

QX_EXPORT char *iniGetExistingString(const string_list list, const char *section, const char *key,
                                     const char *deflt, char *value) noexcept {
    return list_string(list, section, key, deflt, value, true, true);
}

QX_EXPORT char *iniReadExistingValue(FILE *stream, const char *section, const char *key,
                                     const char *deflt, char *value) noexcept {
    return stream_string(stream, section, key, deflt, value, false, true);
}

QX_EXPORT char *iniGetExistingValue(const string_list list, const char *section, const char *key,
                                    const char *deflt, char *value) noexcept {
    return list_string(list, section, key, deflt, value, false, true);
}

QX_EXPORT bool iniSectionExists(const string_list list, const char *section) noexcept {
    // A NULL section names the root, which exists for any non-NULL list.
    if (!list)
        return false;
    return !section || find_header(list, section) != npos;
}

// A key whose value is empty still counts here; iniValueExists is the check for a value.
QX_EXPORT bool iniKeyExists(const string_list list, const char *section, const char *key) noexcept {
    bool found = false;
    size_t first = section_start(list, section, &found);
    key_line kl;
    return found && find_key(list, first, key, &kl) != npos;
}

QX_EXPORT bool iniValueExists(const string_list list, const char *section,
                              const char *key) noexcept {
    char value[value_max + 1];
    // Plain reading trims the value, so a value of only blanks counts as no value.
    return list_value(list, section, key, false, value) && value[0];
}

QX_EXPORT string_list iniGetSection(const string_list list, const char *section) noexcept {
    // A NULL list gives NULL, but a missing section gives an empty list.
    if (!list)
        return nullptr;
    string_list out = strListInit();
    bool found = false;
    size_t first = section_start(list, section, &found);
    if (!out || !found)
        return out;
    size_t end = section_end(list, first);
    for (size_t i = first; i < end; ++i) {
        // Comment lines are kept and blank ones dropped; each kept line is copied whole, not just
        // its examined part.
        if (trim(examined(list[i])).empty())
            continue;
        if (!strListAppend(&out, list[i], STR_LIST_LAST_INDEX))
            break;
    }
    return out;
}

QX_EXPORT string_list iniReadStringList(FILE *stream, const char *section, const char *key,
                                        const char *sep, const char *deflt) noexcept {
    char value[value_max + 1];
    bool found = stream_value(stream, section, key, true, value);
    return string_list_value(found, value, sep, deflt);
}

QX_EXPORT string_list iniGetStringList(const string_list list, const char *section, const char *key,
                                       const char *sep, const char *deflt) noexcept {
    char value[value_max + 1];
    bool found = list_value(list, section, key, true, value);
    return string_list_value(found, value, sep, deflt);
}

QX_EXPORT string_list iniGetSparseStringList(const string_list list, const char *section,
                                             const char *key, const char *sep, const char *deflt,
                                             unsigned min_count) noexcept {
    char value[value_max + 1];
    bool found = list_value(list, section, key, true, value);
    // The text is copied into a std::string because strListDivide takes a writable pointer.
    std::string text = found && value[0] ? value : deflt ? deflt : "";
    string_list out = strListInit();
    if (!out)
        return nullptr;
    strListDivide(&out, text.data(), sep ? sep : ",");
    // The divided list is padded with empty strings until strListCount reaches min_count.
    while (strListCount(out) < min_count)
        if (!strListAppend(&out, "", STR_LIST_LAST_INDEX))
            break;
    return out;
}

QX_EXPORT string_list iniFreeStringList(string_list list) noexcept {
    // NULL is returned so a caller can clear its pointer in the same statement.
    strListFree(&list);
    return nullptr;
}

QX_EXPORT string_list iniReadSectionList(FILE *stream, const char *prefix) noexcept {
    return section_names(stream_walker(stream), prefix, false, nullptr);
}

QX_EXPORT string_list iniReadSectionListWithDupes(FILE *stream, const char *prefix) noexcept {
    return section_names(stream_walker(stream), prefix, true, nullptr);
}

QX_EXPORT string_list iniGetSectionList(const string_list list, const char *prefix) noexcept {
    return section_names(list_walker(list), prefix, true, nullptr);
}

QX_EXPORT string_list iniGetSectionListWithDupes(const string_list list,
                                                 const char *prefix) noexcept {
    return section_names(list_walker(list), prefix, false, nullptr);
}

QX_EXPORT size_t iniReadSectionCount(FILE *stream, const char *prefix) noexcept {
    size_t n = 0;
    // Counting mode builds no list.
    section_names(stream_walker(stream), prefix, true, &n);
    return n;
}

QX_EXPORT size_t iniGetSectionCount(const string_list list, const char *prefix) noexcept {
    size_t n = 0;
    section_names(list_walker(list), prefix, true, &n);
    return n;
}

QX_EXPORT string_list iniReadKeyList(FILE *stream, const char *section) noexcept {
    string_list out = strListInit();
    // A NULL stream or a missing section gives an empty list; keys come in text order with
    // duplicates kept.
    if (!out || !stream)
        return out;
    stream_lines in{stream, {}};
    if (stream_seek_section(in, section))
        stream_each_key(in, [&](const key_line &kl) { return !append_key(&out, kl); });
    return out;
}

QX_EXPORT string_list iniGetKeyList(const string_list list, const char *section) noexcept {
    string_list out = strListInit();
    bool found = false;
    size_t first = section_start(list, section, &found);
    if (!out || !found)
        return out;
    size_t end = section_end(list, first);
    key_line kl;
    for (size_t i = first; i < end; ++i)
        if (parse_key_line(examined(list[i]), &kl) && !append_key(&out, kl))
            break;
    return out;
}

QX_EXPORT ini_named_string **iniReadNamedStringList(FILE *stream, const char *section) noexcept {
    // A section present but holding no keys yields an array with only its NULL terminator.
    if (!stream)
        return nullptr;
    stream_lines in{stream, {}};
    if (!stream_seek_section(in, section))
        return nullptr;
    std::vector<ini_named_string *> recs;
    bool ok = true;
    // ok records the failure, and returning true on it stops the walk before any further
    // allocation.
    stream_each_key(in, [&](const key_line &kl) { return !(ok = add_named(recs, kl)); });
    return named_array(recs, ok);
}

QX_EXPORT ini_named_string **iniGetNamedStringList(const string_list list,
                                                   const char *section) noexcept {
    bool found = false;
    size_t first = section_start(list, section, &found);
    // Unlike the stream form, a section without lines gives NULL here, while one holding only
    // comments gives an empty array.
    if (!found || first >= line_count(list))
        return nullptr; // missing, or a section without any lines
    std::vector<ini_named_string *> recs;
    bool ok = true;
    size_t end = section_end(list, first);
    key_line kl;
    for (size_t i = first; i < end && ok; ++i)
        if (parse_key_line(examined(list[i]), &kl))
            ok = add_named(recs, kl);
    return named_array(recs, ok);
}

QX_EXPORT ini_named_string **iniFreeNamedStringList(ini_named_string **list) noexcept {
    for (size_t i = 0; list && list[i]; ++i) {
        free(list[i]->name);
        free(list[i]->value);
        free(list[i]);
    }
    free(list);
    return nullptr;
}

} // extern "C"

namespace {

// recs and lines run in parallel, one entry per section. The line pointers point into the caller's
// list, not copies, so the index is valid only while that list lives and is unchanged.
struct parsed_builder {
    std::vector<ini_parsed_section *> recs;
    std::vector<std::vector<char *>> lines;

    // open takes ownership of name and frees it on failure, unless it is the root marker.
    bool open(char *name) {
        auto *rec = static_cast<ini_parsed_section *>(calloc(1, sizeof(ini_parsed_section)));
        if (!rec) {
            if (name != iniParsedRootValue)
                free(name);
            return false;
        }
        rec->name = name;
        recs.push_back(rec);
        lines.emplace_back();
        return true;
    }

    // Moves the collected line pointers into NULL-terminated arrays and the records into the
    // result; on failure frees everything.
    ini_parsed_section **finish(bool ok) {
        // calloc leaves the last slot NULL as the terminator and the slots not yet filled NULL.
        ini_parsed_section **out = nullptr;
        if (ok)
            out = static_cast<ini_parsed_section **>(
                calloc(recs.size() + 1, sizeof(ini_parsed_section *)));
        for (size_t i = 0; out && i < recs.size(); ++i) {
            auto **arr = static_cast<char **>(malloc((lines[i].size() + 1) * sizeof(char *)));
            if (!arr) {
                ok = false;
                break;
            }
            std::copy(lines[i].begin(), lines[i].end(), arr);
            arr[lines[i].size()] = nullptr;
            recs[i]->lines = arr;
            out[i] = recs[i];
        }
        if (out && ok)
            return out;
        free(out);
        // Every record is freed, including those already placed in out; a record whose array was
        // never allocated has NULL lines, and free(NULL) does nothing.
        for (ini_parsed_section *r : recs) {
            if (r->name != iniParsedRootValue)
                free(r->name);
            free(r->lines);
            free(r);
        }
        return nullptr;
    }
};

ini_parsed_section **parse_sections(const string_list list) {
    size_t n = line_count(list);
    size_t i = 0;
    // Leading blank lines are skipped; a list that is empty or only blank gives NULL.
    while (i < n && trim(examined(list[i])).empty())
        ++i;
    if (i == n)
        return nullptr;
    parsed_builder b;
    std::string_view name;
    bool ok = true;
    // When the first non-blank line is no header, even a comment, a root record is opened, so
    // b.lines.back() always exists by the time a body line is stored.
    if (!header_name(examined(list[i]), &name))
        ok = b.open(const_cast<char *>(iniParsedRootValue));
    for (; ok && i < n; ++i) {
        char *line = list[i];
        if (line[0] == '!' && is_end_marker(examined(line))) {
            // truncsp is applied to the caller's own line before parsing stops; lines after the
            // marker belong to no section.
            truncsp(line);
            break;
        }
        // Stored pointers skip leading blanks but keep everything to the end of the line.
        std::string_view v = trim_left(examined(line));
        if (v.empty() || v[0] == ';')
            continue;
        // Each header opens a new record with a heap copy of its name, so repeated names give
        // separate records. A '[' line without ']' is stored as a body line.
        if (header_name(v, &name)) {
            char *copy = strndup(name.data(), name.size());
            ok = copy && b.open(copy);
            continue;
        }
        b.lines.back().push_back(const_cast<char *>(v.data()));
    }
    return b.finish(ok);
}

} // namespace

extern "C" {

QX_EXPORT ini_parsed_section **iniParseSections(const string_list list) noexcept {
    // An exception from the vectors turns into NULL instead of leaving the exported function.
    return no_throw<ini_parsed_section **>(nullptr, [&] { return parse_sections(list); });
}

QX_EXPORT string_list iniGetParsedSectionList(ini_parsed_section **parsed,
                                              const char *prefix) noexcept {
    string_list out = strListInit();
    std::string_view want = prefix ? prefix : "";
    for (size_t i = 0; out && parsed && parsed[i]; ++i) {
        const char *name = parsed[i]->name;
        // The root record and records whose name was cut are skipped; names come in text order,
        // duplicates kept.
        if (!name || name == iniParsedRootValue || !prefix_nocase(name, want))
            continue;
        if (!strListAppend(&out, name, STR_LIST_LAST_INDEX))
            break;
    }
    return out;
}

QX_EXPORT string_list iniGetParsedSection(ini_parsed_section **parsed, const char *name,
                                          bool cut) noexcept {
    for (size_t i = 0; parsed && parsed[i]; ++i) {
        ini_parsed_section *rec = parsed[i];
        if (!rec->name)
            continue;
        bool root = rec->name == iniParsedRootValue;
        // A NULL name selects the root record; any other name matches the first non-root record
        // equal to it ignoring case.
        if (name ? root || strcasecmp(rec->name, name) != 0 : !root)
            continue;
        // Cutting frees the name and sets it to NULL, so the record is found by no later lookup or
        // listing, while its lines array stays with the index and is freed by
        // iniFreeParsedSections.
        if (cut) {
            if (!root)
                free(rec->name);
            rec->name = nullptr;
        }
        return rec->lines;
    }
    return nullptr;
}

QX_EXPORT ini_parsed_section **iniFreeParsedSections(ini_parsed_section **parsed) noexcept {
    // A cut record's NULL name passes to free, which does nothing with it; the root marker is
    // never freed.
    for (size_t i = 0; parsed && parsed[i]; ++i) {
        if (parsed[i]->name != iniParsedRootValue)
            free(parsed[i]->name);
        free(parsed[i]->lines);
        free(parsed[i]);
    }
    free(parsed);
    return nullptr;
}

} // extern "C"
