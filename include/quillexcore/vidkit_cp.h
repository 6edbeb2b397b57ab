/* Conversions between the console's code pages (numbered 0 to 28 as the code-page table) and
 * Unicode: whole strings to and from UTF-8, single characters to and from code points. */
#ifndef QUILLEXCORE_VIDKIT_CP_H
#define QUILLEXCORE_VIDKIT_CP_H

#include <stddef.h>
#include <stdint.h>

#include "quillexcore/qx_export.h"

QX_EXTERN_C_BEGIN

/* The bytes of code page cp as a new NUL-terminated UTF-8 string (the caller frees it); its
 * length goes to *out_length when out_length is not NULL. NUL bytes become U+FFFE. NULL for an
 * unknown page or a failed allocation. */
QX_EXPORT char *cp_to_utf8(int cp, const char *bytes, size_t length,
                           size_t *out_length) QX_NOEXCEPT;
/* length bytes of UTF-8 as a new NUL-terminated string of code-page bytes, one per character,
 * default_byte for a character the page lacks. NULL for an unknown page, malformed UTF-8
 * (overlong forms and surrogates included), U+FFFE or U+FFFF, or a failed allocation. */
QX_EXPORT char *utf8_to_cp(int cp, const char *utf8, char default_byte, size_t length,
                           size_t *out_length) QX_NOEXCEPT;
/* The byte of code page cp for a code point; default_byte when the page has none. */
QX_EXPORT uint8_t cpchar_from_unicode_cpoint(int cp, uint32_t code_point,
                                             char default_byte) QX_NOEXCEPT;
/* The code point of a byte of code page cp (0 for an unknown page). */
QX_EXPORT uint32_t cpoint_from_cpchar(int cp, uint8_t byte) QX_NOEXCEPT;
/* The same, with the control range shown as the glyphs a font of the page draws there. */
QX_EXPORT uint32_t cpoint_from_cpchar_ext(int cp, uint8_t byte) QX_NOEXCEPT;

QX_EXTERN_C_END

#endif
