/* Text trimming, backslash escapes, byte counts and durations with unit suffixes, number-to-text
 * conversion, and small clock, process and error helpers. */
#ifndef QUILLEXCORE_RUNTIME_STRINGS_H
#define QUILLEXCORE_RUNTIME_STRINGS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "quillexcore/qx_export.h"

QX_EXTERN_C_BEGIN

/* In-place text helpers; each returns its argument (NULL for NULL where it can). */
QX_EXPORT char *skipsp(char *text) QX_NOEXCEPT;
QX_EXPORT char *truncsp(char *text) QX_NOEXCEPT;
QX_EXPORT char *truncnl(char *text) QX_NOEXCEPT;
QX_EXPORT char *truncsp_lines(char *text) QX_NOEXCEPT;
QX_EXPORT char *lastchar(const char *text) QX_NOEXCEPT;
QX_EXPORT char *strupr(char *text) QX_NOEXCEPT;
QX_EXPORT char *strlwr(char *text) QX_NOEXCEPT;
QX_EXPORT char *strrev(char *text) QX_NOEXCEPT;

/* Backslash escapes. Numeric escapes are \xHH (up to two hex digits) and up to three DECIMAL
 * digits. */
QX_EXPORT char c_unescape_char(char c) QX_NOEXCEPT;
QX_EXPORT char c_unescape_char_ptr(const char *p, char **next) QX_NOEXCEPT;
QX_EXPORT char *c_unescape_str(char *text) QX_NOEXCEPT;
QX_EXPORT char *c_unescape_printable(char *text) QX_NOEXCEPT;
QX_EXPORT const char *c_escape_char(char c) QX_NOEXCEPT;
QX_EXPORT char *c_escape_str(const char *text, char *out, size_t size,
                             bool controls_only) QX_NOEXCEPT;

/* Byte counts (K, M, G, T, P, E = powers of 1024) and durations (Y, W, D, H, M suffixes). */
QX_EXPORT int64_t parse_byte_count(const char *text, uint64_t unit) QX_NOEXCEPT;
QX_EXPORT char *byte_count_to_str(int64_t count, char *buffer, size_t size) QX_NOEXCEPT;
QX_EXPORT char *byte_estimate_to_str(int64_t count, char *buffer, size_t size, uint64_t unit,
                                     int precision) QX_NOEXCEPT;
QX_EXPORT double parse_duration(const char *text) QX_NOEXCEPT;
QX_EXPORT char *duration_to_str(char *buffer, size_t size, double seconds) QX_NOEXCEPT;
QX_EXPORT char *duration_to_vstr(char *buffer, size_t size, double seconds) QX_NOEXCEPT;
QX_EXPORT char *duration_estimate_to_str(char *buffer, size_t size, int precision, double seconds,
                                         int unit) QX_NOEXCEPT;
QX_EXPORT char *duration_estimate_to_vstr(char *buffer, size_t size, int precision, double seconds,
                                          int unit) QX_NOEXCEPT;

/* Numbers to text, without a bound: the buffer must hold 23 bytes. Radix 8, 10 or 16. */
QX_EXPORT char *itoa(int value, char *buffer, int radix) QX_NOEXCEPT;
QX_EXPORT char *ltoa(long value, char *buffer, int radix) QX_NOEXCEPT;
QX_EXPORT char *ultoa(unsigned long value, char *buffer, int radix) QX_NOEXCEPT;
QX_EXPORT char *_i64toa(int64_t value, char *buffer, int radix) QX_NOEXCEPT;
QX_EXPORT char *_ui64toa(uint64_t value, char *buffer, int radix) QX_NOEXCEPT;

/* Clocks, processes and errors. */
QX_EXPORT int64_t xp_timer64(void) QX_NOEXCEPT;
QX_EXPORT int64_t xp_fast_timer64(void) QX_NOEXCEPT;
QX_EXPORT void xp_randomize(void) QX_NOEXCEPT;
QX_EXPORT bool check_pid(pid_t pid) QX_NOEXCEPT;
QX_EXPORT bool terminate_pid(pid_t pid) QX_NOEXCEPT;
QX_EXPORT int get_errno(void) QX_NOEXCEPT;
QX_EXPORT char *safe_strerror(int error, char *buffer, size_t size) QX_NOEXCEPT;
QX_EXPORT void *realloc_or_free(void *block, size_t size) QX_NOEXCEPT;

QX_EXTERN_C_END

#endif
