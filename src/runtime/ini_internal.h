// ini runtime: the line rules shared by the reader (ini_reader.cc), the writer (ini_writer.cc),
// the typed readers (ini_typed.cc, with the date reader in ini_dates.cc) and the file functions
// (ini_files.cc).
//
// Lines are examined in place through views: an in-memory line through at most 2047 characters,
// a header for matching through at most 1023. Nothing here allocates.
#ifndef QX_RUNTIME_INI_INTERNAL_H
#define QX_RUNTIME_INI_INTERNAL_H

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "quillexcore/ini_reader.h"

namespace qx_ini {

constexpr size_t npos = static_cast<size_t>(-1);
constexpr size_t line_examined = INI_MAX_LINE_LEN; // characters of a line that are looked at
constexpr size_t header_examined = 1023;           // characters of a header line for matching
constexpr size_t value_max = INI_MAX_VALUE_LEN;    // characters of a value copied out
constexpr size_t stream_piece = 2048;              // fgets buffer of the stream readers

inline bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
std::string_view trim_left(std::string_view s);
std::string_view trim_right(std::string_view s);
inline std::string_view trim(std::string_view s) { return trim_right(trim_left(s)); }
bool equal_nocase(std::string_view a, std::string_view b);
bool prefix_nocase(std::string_view text, std::string_view prefix);

// The examined part of an in-memory line.
inline std::string_view examined(const char *line) {
    size_t n = 0;
    while (n < line_examined && line[n])
        ++n;
    return {line, n};
}

bool is_end_marker(std::string_view line);
// The first non-blank character is '['.
bool starts_section(std::string_view line);
// For a header line: its name (trimmed text after '[' up to the last ']'). False when the line
// is no header or holds no ']' (it names no section that can be found).
bool header_name(std::string_view line, std::string_view *name);
bool names_match(std::string_view header, std::string_view wanted, bool case_sensitive);

// A key line split into its parts: key trimmed, value from its first non-blank character to the
// end of the examined text, the separator character.
struct key_line {
    std::string_view key;
    std::string_view value;
    char sep;
    size_t sep_offset; // of the separator, from the start of the line
};
bool parse_key_line(std::string_view line, key_line *out);

// Reads a date text of the typed date readers (ini_dates.cc): true with the instant in *out, false
// for a text that is refused (the reader then gives its default).
bool parse_date_time(std::string_view text, time_t *out);

// Copies a value into out (value_max + 1 bytes) by plain or literal reading; returns out.
char *copy_value(const key_line &kl, bool literal, char *out);

// In-memory lookups. find_header: index of the matching header (case-sensitive pass, then one
// ignoring case), npos when none; it stops at the end marker. NULL section gives npos.
size_t line_count(const string_list list);
size_t find_header(const string_list list, const char *section);
// Index of the first key line of `key` from `first` (at most the line count) to the end of that
// section, npos when none.
size_t find_key(const string_list list, size_t first, const char *key, key_line *out);
// The first line of a section for the readers: 0 for the root, the line after the header, and
// the end of the text for a missing section or one without lines.
size_t section_start(const string_list list, const char *section, bool *found);
// End of a section's lines from its first line: the next '[' line, the end marker or the end.
size_t section_end(const string_list list, size_t first);
// Index of the first end-marker line, or the line count: where new sections go.
size_t append_point(const string_list list);

// Looks a key up and copies its value into the 1024-byte buffer; false when there is no key line.
bool list_value(const string_list list, const char *section, const char *key, bool literal,
                char *out);
bool stream_value(FILE *stream, const char *section, const char *key, bool literal, char *out);

// Runs f, turning a failed allocation inside the standard containers into the fallback result,
// so that no exception leaves an exported function.
template <typename T, typename F> T no_throw(T fallback, F f) {
    try {
        return f();
    } catch (...) {
        return fallback;
    }
}

// Replaces a named file whole: the text goes to a new file beside it, which is synced and then
// renamed over the old one, so that a full disk or a crash leaves either the old file byte for
// byte or the new one, never a mixture. The new file keeps the old one's permission bits (a new
// file gets 0666 less the umask). False, with errno set, when the old file was left in place.
bool replace_file(const char *path, const char *data, size_t len);
// The lines, each followed by "\n", as iniWriteFile writes them.
bool replace_file(const char *path, const string_list list);

} // namespace qx_ini

#endif
