/* ini text reader. A text is a string_list of lines (one entry per line, as iniReadFile gives
 * it); the iniRead forms read an open, seekable stream instead, rewinding it for every call.
 *
 * Lines: blank; comment (first non-blank character ';'); section header ("[name]", the name up
 * to the last ']'); end marker "!eof" (every lookup stops there); key line (key, then the first
 * '=' or ':', then the value); anything else is ignored. Section names may hold alternatives
 * separated by '|'. A NULL section means the lines before the first header; a NULL list is an
 * empty text. Values copied out hold at most 1023 characters and end at their first byte 0xFF;
 * caller buffers hold INI_MAX_VALUE_LEN + 1 bytes.
 *
 * Plain reading cuts trailing white space. Literal reading (the string readers) of a ':' line
 * keeps trailing blanks, drops the surrounding double quotes and decodes backslash escapes: the
 * form the writer uses for values that plain reading would change. */
#ifndef QUILLEXCORE_INI_READER_H
#define QUILLEXCORE_INI_READER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>

#include "quillexcore/qx_export.h"
#include "quillexcore/string_list.h"

QX_EXTERN_C_BEGIN

#define INI_MAX_VALUE_LEN 1023
#define INI_MAX_LINE_LEN 2047

typedef struct ini_named_string {
    char *name;
    char *value;
} ini_named_string;

/* One section of iniParseSections: its name (a heap copy, iniParsedRootValue for the lines
 * before the first header, NULL once taken with cut) and its lines that are neither blank nor
 * comments. The lines point into the source list, which must outlive the parsed sections. */
typedef struct ini_parsed_section {
    char *name;
    string_list lines;
} ini_parsed_section;

QX_EXPORT extern const char iniParsedRootValue[];

/* String readers: the buffer when the value is found and not empty, else the default (copied
 * into the buffer too when both are given). iniGetString/iniGetValue with a NULL buffer return
 * a pointer into the list's own line. */
QX_EXPORT char *iniReadString(FILE *stream, const char *section, const char *key, const char *deflt,
                              char *value) QX_NOEXCEPT;
QX_EXPORT char *iniGetString(const string_list list, const char *section, const char *key,
                             const char *deflt, char *value) QX_NOEXCEPT;
QX_EXPORT char *iniReadValue(FILE *stream, const char *section, const char *key, const char *deflt,
                             char *value) QX_NOEXCEPT;
QX_EXPORT char *iniGetValue(const string_list list, const char *section, const char *key,
                            const char *deflt, char *value) QX_NOEXCEPT;
/* Into a caller buffer of any size (cut to size - 1 characters). */
QX_EXPORT char *iniReadSString(FILE *stream, const char *section, const char *key,
                               const char *deflt, char *value, size_t size) QX_NOEXCEPT;
QX_EXPORT char *iniGetSString(const string_list list, const char *section, const char *key,
                              const char *deflt, char *value, size_t size) QX_NOEXCEPT;
/* NULL when there is no key line; otherwise as iniReadString/iniReadValue. */
QX_EXPORT char *iniReadExistingString(FILE *stream, const char *section, const char *key,
                                      const char *deflt, char *value) QX_NOEXCEPT;
QX_EXPORT char *iniGetExistingString(const string_list list, const char *section, const char *key,
                                     const char *deflt, char *value) QX_NOEXCEPT;
QX_EXPORT char *iniReadExistingValue(FILE *stream, const char *section, const char *key,
                                     const char *deflt, char *value) QX_NOEXCEPT;
QX_EXPORT char *iniGetExistingValue(const string_list list, const char *section, const char *key,
                                    const char *deflt, char *value) QX_NOEXCEPT;

QX_EXPORT bool iniSectionExists(const string_list list, const char *section) QX_NOEXCEPT;
QX_EXPORT bool iniKeyExists(const string_list list, const char *section,
                            const char *key) QX_NOEXCEPT;
QX_EXPORT bool iniValueExists(const string_list list, const char *section,
                              const char *key) QX_NOEXCEPT;
/* Copies of the section's non-blank lines (comments included), header excluded. */
QX_EXPORT string_list iniGetSection(const string_list list, const char *section) QX_NOEXCEPT;

/* The value split at any of the separator characters ("," when NULL), pieces trimmed, empty
 * pieces skipped. NULL when there is neither value nor default. */
QX_EXPORT string_list iniReadStringList(FILE *stream, const char *section, const char *key,
                                        const char *sep, const char *deflt) QX_NOEXCEPT;
QX_EXPORT string_list iniGetStringList(const string_list list, const char *section, const char *key,
                                       const char *sep, const char *deflt) QX_NOEXCEPT;
/* Divided at every separator, empty items kept, nothing trimmed, padded to `min_count` items. */
QX_EXPORT string_list iniGetSparseStringList(const string_list list, const char *section,
                                             const char *key, const char *sep, const char *deflt,
                                             unsigned min_count) QX_NOEXCEPT;
QX_EXPORT string_list iniFreeStringList(string_list list) QX_NOEXCEPT;

/* Section names in text order, filtered by a prefix (letter case ignored; NULL or "" keeps
 * all). Note the pairing: on a stream the plain name drops repeats; on a list the plain name
 * keeps them. */
QX_EXPORT string_list iniReadSectionList(FILE *stream, const char *prefix) QX_NOEXCEPT;
QX_EXPORT string_list iniReadSectionListWithDupes(FILE *stream, const char *prefix) QX_NOEXCEPT;
QX_EXPORT string_list iniGetSectionList(const string_list list, const char *prefix) QX_NOEXCEPT;
QX_EXPORT string_list iniGetSectionListWithDupes(const string_list list,
                                                 const char *prefix) QX_NOEXCEPT;
QX_EXPORT size_t iniReadSectionCount(FILE *stream, const char *prefix) QX_NOEXCEPT;
QX_EXPORT size_t iniGetSectionCount(const string_list list, const char *prefix) QX_NOEXCEPT;

QX_EXPORT string_list iniReadKeyList(FILE *stream, const char *section) QX_NOEXCEPT;
QX_EXPORT string_list iniGetKeyList(const string_list list, const char *section) QX_NOEXCEPT;

/* The key lines of a section as (key, literal value) pairs, ended by a NULL pointer. */
QX_EXPORT ini_named_string **iniReadNamedStringList(FILE *stream, const char *section) QX_NOEXCEPT;
QX_EXPORT ini_named_string **iniGetNamedStringList(const string_list list,
                                                   const char *section) QX_NOEXCEPT;
QX_EXPORT ini_named_string **iniFreeNamedStringList(ini_named_string **list) QX_NOEXCEPT;

QX_EXPORT ini_parsed_section **iniParseSections(const string_list list) QX_NOEXCEPT;
QX_EXPORT string_list iniGetParsedSectionList(ini_parsed_section **parsed,
                                              const char *prefix) QX_NOEXCEPT;
QX_EXPORT string_list iniGetParsedSection(ini_parsed_section **parsed, const char *name,
                                          bool cut) QX_NOEXCEPT;
QX_EXPORT ini_parsed_section **iniFreeParsedSections(ini_parsed_section **parsed) QX_NOEXCEPT;

QX_EXTERN_C_END

#endif
