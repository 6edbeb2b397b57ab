/* Positional printf: builds a heap string from a printf format whose conversions may name their
 * argument by position ("%2$s"). xp_asprintf/xp_vasprintf are the usual entry points; the step
 * functions let a caller feed the values one conversion at a time, optionally converting each
 * to the type the conversion expects.
 *
 * A format must be all-positional or all-sequential; a gap in the positions, a mix of the two,
 * '*' in a positional format, %n, %jd and %td (no portable argument type) give NULL. */
#ifndef QUILLEXCORE_XPPRINTF_H
#define QUILLEXCORE_XPPRINTF_H

#include <stdarg.h>
#include <stddef.h>

#include "quillexcore/qx_export.h"

QX_EXTERN_C_BEGIN

/* Type codes of a conversion or of a value handed in. */
#define XP_PRINTF_TYPE_AUTO 0 /* as a value type: whatever the conversion expects */
#define XP_PRINTF_TYPE_INT 1
#define XP_PRINTF_TYPE_UINT 2
#define XP_PRINTF_TYPE_CHAR 3
#define XP_PRINTF_TYPE_LONG 4
#define XP_PRINTF_TYPE_ULONG 5
#define XP_PRINTF_TYPE_LONGLONG 6
#define XP_PRINTF_TYPE_ULONGLONG 7
#define XP_PRINTF_TYPE_CHARP 8
#define XP_PRINTF_TYPE_DOUBLE 9
#define XP_PRINTF_TYPE_LONGDOUBLE 10
#define XP_PRINTF_TYPE_VOIDP 11
#define XP_PRINTF_TYPE_INTMAX 12
#define XP_PRINTF_TYPE_UINTMAX 13
#define XP_PRINTF_TYPE_PTRDIFF 14
#define XP_PRINTF_TYPE_SIZET 15
/* Or-ed into a value's type code: convert the value to the type the conversion expects. */
#define XP_PRINTF_CONVERT 0x80000000u

QX_EXPORT char *xp_asprintf(const char *format, ...) QX_NOEXCEPT;
QX_EXPORT char *xp_vasprintf(const char *format, va_list args) QX_NOEXCEPT;
QX_EXPORT void xp_asprintf_free(char *text) QX_NOEXCEPT;

/* The step interface. The state may move: always continue with the returned pointer. */
QX_EXPORT char *xp_asprintf_start(const char *format) QX_NOEXCEPT;
QX_EXPORT int xp_printf_get_next(char *state) QX_NOEXCEPT;
QX_EXPORT int xp_printf_get_type(char *state) QX_NOEXCEPT;
QX_EXPORT char *xp_asprintf_next(char *state, unsigned type, ...) QX_NOEXCEPT;
QX_EXPORT char *xp_asprintf_end(char *state, size_t *length) QX_NOEXCEPT;

QX_EXTERN_C_END

#endif
