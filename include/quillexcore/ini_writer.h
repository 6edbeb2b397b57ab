/* ini text writer: sets keys to values of many types in a text held as a string_list, adds,
 * renames, removes and sorts sections, removes keys and values. Lines that are not touched keep
 * their layout; new lines follow a write style. The list is saved with iniWriteFile
 * (ini_files.h).
 *
 * Every setter takes the address of the list (a NULL list is created), the section (NULL for
 * the lines before the first header), the key, the value and a style (NULL for default_style);
 * it returns the written line, or the unchanged existing line when the value is already there,
 * or NULL when the key is NULL or memory ran out. */
#ifndef QUILLEXCORE_INI_WRITER_H
#define QUILLEXCORE_INI_WRITER_H

#include <netinet/in.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "quillexcore/ini_reader.h"
#include "quillexcore/qx_export.h"
#include "quillexcore/string_list.h"

QX_EXTERN_C_BEGIN

/* Layout of new lines; a NULL string means the default. */
typedef struct ini_write_style {
    int key_len;                   /* the key is left-justified in at least this many columns */
    const char *key_prefix;        /* written before the key; default none */
    const char *section_separator; /* a line written before a new header; default none */
    const char *value_separator;   /* plain form; default "=" */
    const char *bit_separator;     /* between bit-field names; default "|" */
    const char *literal_separator; /* literal (quoted, escaped) form; default ":" */
} ini_write_style;

/* Rows of the named setters and readers; each table ends with a row whose name is NULL. */
typedef struct ini_named_value {
    const char *name;
    int value;
} ini_named_value;

typedef struct ini_named_ulong_value {
    const char *name;
    unsigned long value;
} ini_named_ulong_value;

typedef struct ini_named_float_value {
    const char *name;
    double value;
} ini_named_float_value;

typedef struct ini_bit_desc {
    unsigned bit;
    const char *name;
} ini_bit_desc;

/* The style used when a setter is given none (process-wide; set it before threads write), and
 * a second style with every field unset. */
QX_EXPORT extern ini_write_style default_style;
QX_EXPORT extern ini_write_style ini_style;
QX_EXPORT void iniSetDefaultStyle(ini_write_style style) QX_NOEXCEPT;

/* Literal form when the value holds a control byte or 0xFF, or begins or ends with a space. */
QX_EXPORT char *iniSetString(string_list *list, const char *section, const char *key,
                             const char *value, const ini_write_style *style) QX_NOEXCEPT;
QX_EXPORT char *iniSetStringLiteral(string_list *list, const char *section, const char *key,
                                    const char *value, const ini_write_style *style) QX_NOEXCEPT;
QX_EXPORT char *iniSetValue(string_list *list, const char *section, const char *key,
                            const char *value, const ini_write_style *style) QX_NOEXCEPT;
QX_EXPORT char *iniSetInteger(string_list *list, const char *section, const char *key, int value,
                              const ini_write_style *style) QX_NOEXCEPT;
QX_EXPORT char *iniSetUInteger(string_list *list, const char *section, const char *key,
                               unsigned value, const ini_write_style *style) QX_NOEXCEPT;
QX_EXPORT char *iniSetShortInt(string_list *list, const char *section, const char *key, short value,
                               const ini_write_style *style) QX_NOEXCEPT;
QX_EXPORT char *iniSetUShortInt(string_list *list, const char *section, const char *key,
                                unsigned short value, const ini_write_style *style) QX_NOEXCEPT;
QX_EXPORT char *iniSetLongInt(string_list *list, const char *section, const char *key, long value,
                              const ini_write_style *style) QX_NOEXCEPT;
QX_EXPORT char *iniSetULongInt(string_list *list, const char *section, const char *key,
                               unsigned long value, const ini_write_style *style) QX_NOEXCEPT;
QX_EXPORT char *iniSetHexInt(string_list *list, const char *section, const char *key,
                             unsigned value, const ini_write_style *style) QX_NOEXCEPT;
QX_EXPORT char *iniSetHexInt64(string_list *list, const char *section, const char *key,
                               uint64_t value, const ini_write_style *style) QX_NOEXCEPT;
QX_EXPORT char *iniSetFloat(string_list *list, const char *section, const char *key, double value,
                            const ini_write_style *style) QX_NOEXCEPT;
QX_EXPORT char *iniSetBytes(string_list *list, const char *section, const char *key, unsigned unit,
                            int64_t value, const ini_write_style *style) QX_NOEXCEPT;
QX_EXPORT char *iniSetDuration(string_list *list, const char *section, const char *key,
                               double value, const ini_write_style *style) QX_NOEXCEPT;
/* In network byte order, as parseIPv4Address gives it. */
QX_EXPORT char *iniSetIpAddress(string_list *list, const char *section, const char *key,
                                uint32_t value, const ini_write_style *style) QX_NOEXCEPT;
QX_EXPORT char *iniSetIp6Address(string_list *list, const char *section, const char *key,
                                 const struct in6_addr *value,
                                 const ini_write_style *style) QX_NOEXCEPT;
QX_EXPORT char *iniSetBool(string_list *list, const char *section, const char *key, bool value,
                           const ini_write_style *style) QX_NOEXCEPT;
/* 0 writes "Never". */
QX_EXPORT char *iniSetDateTime(string_list *list, const char *section, const char *key,
                               bool include_time, time_t value,
                               const ini_write_style *style) QX_NOEXCEPT;
QX_EXPORT char *iniSetEnum(string_list *list, const char *section, const char *key,
                           const string_list names, unsigned value,
                           const ini_write_style *style) QX_NOEXCEPT;
QX_EXPORT char *iniSetEnumList(string_list *list, const char *section, const char *key,
                               const char *sep, const string_list names, const unsigned *values,
                               unsigned count, const ini_write_style *style) QX_NOEXCEPT;
QX_EXPORT char *iniSetNamedInt(string_list *list, const char *section, const char *key,
                               const ini_named_value *names, int value,
                               const ini_write_style *style) QX_NOEXCEPT;
QX_EXPORT char *iniSetNamedHexInt(string_list *list, const char *section, const char *key,
                                  const ini_named_ulong_value *names, unsigned value,
                                  const ini_write_style *style) QX_NOEXCEPT;
QX_EXPORT char *iniSetNamedLongInt(string_list *list, const char *section, const char *key,
                                   const ini_named_ulong_value *names, long value,
                                   const ini_write_style *style) QX_NOEXCEPT;
QX_EXPORT char *iniSetNamedFloat(string_list *list, const char *section, const char *key,
                                 const ini_named_float_value *names, double value,
                                 const ini_write_style *style) QX_NOEXCEPT;
QX_EXPORT char *iniSetBitField(string_list *list, const char *section, const char *key,
                               const ini_bit_desc *bits, unsigned value,
                               const ini_write_style *style) QX_NOEXCEPT;
QX_EXPORT char *iniSetStringList(string_list *list, const char *section, const char *key,
                                 const char *sep, const string_list value,
                                 const ini_write_style *style) QX_NOEXCEPT;
QX_EXPORT char *iniSetIntList(string_list *list, const char *section, const char *key,
                              const char *sep, const int *values, unsigned count,
                              const ini_write_style *style) QX_NOEXCEPT;

/* Sections. iniAddSection: index of the (new or existing) header; NULL section: 0. New headers
 * go before an end marker "!eof", never after it. */
QX_EXPORT size_t iniAddSection(string_list *list, const char *section,
                               const ini_write_style *style) QX_NOEXCEPT;
QX_EXPORT size_t iniAppendSection(string_list *list, const char *section,
                                  const ini_write_style *style) QX_NOEXCEPT;
QX_EXPORT size_t iniAppendSectionWithKeys(string_list *list, const char *section,
                                          const string_list keys,
                                          const ini_write_style *style) QX_NOEXCEPT;
QX_EXPORT size_t iniAppendSectionWithNamedStrings(string_list *list, const char *section,
                                                  ini_named_string **pairs,
                                                  const ini_write_style *style) QX_NOEXCEPT;
QX_EXPORT bool iniRenameSection(string_list *list, const char *section,
                                const char *newname) QX_NOEXCEPT;
QX_EXPORT bool iniRemoveSection(string_list *list, const char *section) QX_NOEXCEPT;
QX_EXPORT bool iniRemoveSectionFast(string_list *list, const char *section) QX_NOEXCEPT;
QX_EXPORT string_list iniCutSection(string_list *list, const char *section) QX_NOEXCEPT;
QX_EXPORT bool iniRemoveSections(string_list *list, const char *prefix) QX_NOEXCEPT;
QX_EXPORT bool iniRemoveKey(string_list *list, const char *section, const char *key) QX_NOEXCEPT;
QX_EXPORT bool iniRemoveValue(string_list *list, const char *section, const char *key) QX_NOEXCEPT;
/* Reads the value into the 1024-byte buffer, then deletes the key line; NULL when missing. */
QX_EXPORT char *iniPopKey(string_list *list, const char *section, const char *key,
                          char *value) QX_NOEXCEPT;
QX_EXPORT char *iniPopString(string_list *list, const char *section, const char *key,
                             char *value) QX_NOEXCEPT;
QX_EXPORT bool iniSortSections(string_list *list, const char *prefix, bool sort_keys) QX_NOEXCEPT;

QX_EXTERN_C_END

#endif
