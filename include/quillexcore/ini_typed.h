/* ini typed readers: turn a value into a number, byte count, duration, address, float,
 * boolean, date, enumeration, named value, bit field or list, each as iniRead... on a stream
 * and iniGet... on a list; socket options from a section; the log level names.
 *
 * Unless noted, a missing key or an empty value gives the default. A value is "true" when its
 * first word is true, yes or on (letter case ignored). Numbers use base 0 (decimal, 0x hex,
 * leading 0 octal). */
#ifndef QUILLEXCORE_INI_TYPED_H
#define QUILLEXCORE_INI_TYPED_H

#include <netinet/in.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "quillexcore/ini_reader.h"
#include "quillexcore/ini_writer.h"
#include "quillexcore/qx_export.h"
#include "quillexcore/string_list.h"

QX_EXTERN_C_BEGIN

/* The names of the log levels 0 (Emergency) to 7 (Debug), ended by NULL. */
QX_EXPORT extern const char *const logLevelStringList[];
QX_EXPORT string_list iniLogLevelStringList(void) QX_NOEXCEPT;

QX_EXPORT int iniReadInteger(FILE *stream, const char *section, const char *key,
                             int deflt) QX_NOEXCEPT;
QX_EXPORT int iniGetInteger(const string_list list, const char *section, const char *key,
                            int deflt) QX_NOEXCEPT;
QX_EXPORT unsigned iniReadUInteger(FILE *stream, const char *section, const char *key,
                                   unsigned deflt) QX_NOEXCEPT;
QX_EXPORT unsigned iniGetUInteger(const string_list list, const char *section, const char *key,
                                  unsigned deflt) QX_NOEXCEPT;
QX_EXPORT short iniReadShortInt(FILE *stream, const char *section, const char *key,
                                short deflt) QX_NOEXCEPT;
QX_EXPORT short iniGetShortInt(const string_list list, const char *section, const char *key,
                               short deflt) QX_NOEXCEPT;
QX_EXPORT unsigned short iniReadUShortInt(FILE *stream, const char *section, const char *key,
                                          unsigned short deflt) QX_NOEXCEPT;
QX_EXPORT unsigned short iniGetUShortInt(const string_list list, const char *section,
                                         const char *key, unsigned short deflt) QX_NOEXCEPT;
QX_EXPORT long iniReadLongInt(FILE *stream, const char *section, const char *key,
                              long deflt) QX_NOEXCEPT;
QX_EXPORT long iniGetLongInt(const string_list list, const char *section, const char *key,
                             long deflt) QX_NOEXCEPT;
QX_EXPORT unsigned long iniReadULongInt(FILE *stream, const char *section, const char *key,
                                        unsigned long deflt) QX_NOEXCEPT;
QX_EXPORT unsigned long iniGetULongInt(const string_list list, const char *section, const char *key,
                                       unsigned long deflt) QX_NOEXCEPT;
QX_EXPORT int64_t iniReadInt64(FILE *stream, const char *section, const char *key,
                               int64_t deflt) QX_NOEXCEPT;
QX_EXPORT int64_t iniGetInt64(const string_list list, const char *section, const char *key,
                              int64_t deflt) QX_NOEXCEPT;
QX_EXPORT uint64_t iniReadUInt64(FILE *stream, const char *section, const char *key,
                                 uint64_t deflt) QX_NOEXCEPT;
QX_EXPORT uint64_t iniGetUInt64(const string_list list, const char *section, const char *key,
                                uint64_t deflt) QX_NOEXCEPT;
/* The default when the value lies outside min..max. */
QX_EXPORT int iniGetIntInRange(const string_list list, const char *section, const char *key,
                               int min, int deflt, int max) QX_NOEXCEPT;
/* The value clamped into min..max. */
QX_EXPORT int iniGetClampedInt(const string_list list, const char *section, const char *key,
                               int min, int deflt, int max) QX_NOEXCEPT;
QX_EXPORT int64_t iniReadBytes(FILE *stream, const char *section, const char *key, unsigned unit,
                               int64_t deflt) QX_NOEXCEPT;
QX_EXPORT int64_t iniGetBytes(const string_list list, const char *section, const char *key,
                              unsigned unit, int64_t deflt) QX_NOEXCEPT;
QX_EXPORT double iniReadDuration(FILE *stream, const char *section, const char *key,
                                 double deflt) QX_NOEXCEPT;
QX_EXPORT double iniGetDuration(const string_list list, const char *section, const char *key,
                                double deflt) QX_NOEXCEPT;
QX_EXPORT uint32_t iniReadIpAddress(FILE *stream, const char *section, const char *key,
                                    uint32_t deflt) QX_NOEXCEPT;
QX_EXPORT uint32_t iniGetIpAddress(const string_list list, const char *section, const char *key,
                                   uint32_t deflt) QX_NOEXCEPT;
QX_EXPORT struct in6_addr iniReadIp6Address(FILE *stream, const char *section, const char *key,
                                            struct in6_addr deflt) QX_NOEXCEPT;
QX_EXPORT struct in6_addr iniGetIp6Address(const string_list list, const char *section,
                                           const char *key, struct in6_addr deflt) QX_NOEXCEPT;
QX_EXPORT double iniReadFloat(FILE *stream, const char *section, const char *key,
                              double deflt) QX_NOEXCEPT;
QX_EXPORT double iniGetFloat(const string_list list, const char *section, const char *key,
                             double deflt) QX_NOEXCEPT;
QX_EXPORT bool iniReadBool(FILE *stream, const char *section, const char *key,
                           bool deflt) QX_NOEXCEPT;
QX_EXPORT bool iniGetBool(const string_list list, const char *section, const char *key,
                          bool deflt) QX_NOEXCEPT;
/* Reads a date as the time_t it names: the layouts iniSetDateTime, ctime and people write
 * (local time unless an offset follows the clock time), ISO 8601, or a count of seconds such
 * as iniSetDateTime's "0x..." form. ISO 8601 is tried before the count, so a number whose
 * digits read as an ISO date is that date: 1712011512 is 1712-01-15 12:00 local time, not
 * 1712011512 seconds. "Never" and other texts without a digit give 0. A text that holds
 * digits yet is neither a date nor one number (a number followed by more text) gives the
 * default. No lock. */
QX_EXPORT time_t iniReadDateTime(FILE *stream, const char *section, const char *key,
                                 time_t deflt) QX_NOEXCEPT;
QX_EXPORT time_t iniGetDateTime(const string_list list, const char *section, const char *key,
                                time_t deflt) QX_NOEXCEPT;
/* A name of the list (exactly, then by prefix either way, letter case ignored) or an index. */
QX_EXPORT int iniReadEnum(FILE *stream, const char *section, const char *key,
                          const string_list names, int deflt) QX_NOEXCEPT;
QX_EXPORT int iniGetEnum(const string_list list, const char *section, const char *key,
                         const string_list names, int deflt) QX_NOEXCEPT;
/* A new array (the caller frees it) and its count; NULL with count 0 when empty. */
QX_EXPORT int *iniReadEnumList(FILE *stream, const char *section, const char *key,
                               const string_list names, unsigned *count, const char *sep,
                               const char *deflt) QX_NOEXCEPT;
QX_EXPORT int *iniGetEnumList(const string_list list, const char *section, const char *key,
                              const string_list names, unsigned *count, const char *sep,
                              const char *deflt) QX_NOEXCEPT;
QX_EXPORT int iniReadNamedInt(FILE *stream, const char *section, const char *key,
                              const ini_named_value *names, int deflt) QX_NOEXCEPT;
QX_EXPORT int iniGetNamedInt(const string_list list, const char *section, const char *key,
                             const ini_named_value *names, int deflt) QX_NOEXCEPT;
QX_EXPORT unsigned long iniReadNamedULongInt(FILE *stream, const char *section, const char *key,
                                             const ini_named_ulong_value *names,
                                             unsigned long deflt) QX_NOEXCEPT;
QX_EXPORT unsigned long iniGetNamedULongInt(const string_list list, const char *section,
                                            const char *key, const ini_named_ulong_value *names,
                                            unsigned long deflt) QX_NOEXCEPT;
QX_EXPORT double iniReadNamedFloat(FILE *stream, const char *section, const char *key,
                                   const ini_named_float_value *names, double deflt) QX_NOEXCEPT;
QX_EXPORT double iniGetNamedFloat(const string_list list, const char *section, const char *key,
                                  const ini_named_float_value *names, double deflt) QX_NOEXCEPT;
/* Names or numbers joined by '|'; an existing empty value gives 0. */
QX_EXPORT unsigned iniReadBitField(FILE *stream, const char *section, const char *key,
                                   const ini_bit_desc *bits, unsigned deflt) QX_NOEXCEPT;
QX_EXPORT unsigned iniGetBitField(const string_list list, const char *section, const char *key,
                                  const ini_bit_desc *bits, unsigned deflt) QX_NOEXCEPT;
QX_EXPORT int *iniReadIntList(FILE *stream, const char *section, const char *key, unsigned *count,
                              const char *sep, const char *deflt) QX_NOEXCEPT;
QX_EXPORT int *iniGetIntList(const string_list list, const char *section, const char *key,
                             unsigned *count, const char *sep, const char *deflt) QX_NOEXCEPT;

/* Applies the options of the socket option table that the section names; 0, or the failing
 * call's result with a message in the buffer. */
QX_EXPORT int iniGetSocketOptions(const string_list list, const char *section, int sock,
                                  char *error, size_t errlen) QX_NOEXCEPT;

QX_EXTERN_C_END

#endif
