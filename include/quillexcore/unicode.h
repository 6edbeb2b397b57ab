/* Unicode display widths, UTF-8 decoding and encoding with precise error codes, whole-string
 * checks, and conversions between UTF-8 and code page 437 or Latin-1. No state of their own;
 * callable from any thread. */
#ifndef QUILLEXCORE_UNICODE_H
#define QUILLEXCORE_UNICODE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "quillexcore/qx_export.h"

QX_EXTERN_C_BEGIN

/* Byte -> code point of code page 437, where 0 means the byte stands for itself. Bytes below 0x20
 * hold the PC glyphs, except the ones terminals act on (NUL, BEL to LF, FF, CR, ESC) and DEL. */
QX_EXPORT extern const uint32_t cp437_unicode_tbl[256];

/* U+200B-U+200D, U+FE00-U+FE0F and U+FEFF. */
QX_EXPORT bool unicode_is_zerowidth(uint32_t cp) QX_NOEXCEPT;
/* Screen columns: 0 for U+0000, zerowidth_width for a zero-width code point, 2 for a wide one and
 * 1 for every other (unassigned and control code points included). */
QX_EXPORT size_t unicode_width(uint32_t cp, size_t zerowidth_width) QX_NOEXCEPT;
/* The Latin-1 byte, or 0 when there is none. */
QX_EXPORT char unicode_to_latin1(uint32_t cp) QX_NOEXCEPT;
/* The code page 437 byte, or 0 when there is none: ASCII stands for itself, look-alikes map to
 * the nearest glyph, and everything else to the byte whose cp437_unicode_tbl entry it is. */
QX_EXPORT char unicode_to_cp437(uint32_t cp) QX_NOEXCEPT;

/* The length a lead byte announces (1 to 4), or 0 for a byte that cannot start a sequence. */
QX_EXPORT int utf8_decode_firstbyte(char byte) QX_NOEXCEPT;
/* Bytes consumed (1 to 4), storing the code point when out_cp is not NULL; 0 for length 0;
 * -1 the sequence is cut off by length; -2 an invalid lead byte, a surrogate or a code point
 * above U+10FFFF; -3 a continuation byte that is not 10xxxxxx; -4 an overlong form. */
QX_EXPORT int utf8_getc(const char *text, size_t length, uint32_t *out_cp) QX_NOEXCEPT;
/* Bytes written (1 to 4); -1 when size is too small; -2 for a surrogate or a code point above
 * U+10FFFF. With out NULL: the length the code point needs (or -2). Writes no NUL. */
QX_EXPORT int utf8_putc(char *out, size_t size, uint32_t cp) QX_NOEXCEPT;

/* The length of src up to its NUL or its first invalid lead byte. Whole sequences are copied while
 * they fit with the NUL; dst is always terminated (nothing happens for size 0). */
QX_EXPORT size_t utf8_strlcpy(char *dst, const char *src, size_t size) QX_NOEXCEPT;
QX_EXPORT bool utf8_str_is_valid(const char *text) QX_NOEXCEPT;
/* The sum of the widths, up to the first sequence that does not decode. */
QX_EXPORT size_t utf8_str_total_width(const char *text, size_t zerowidth_width) QX_NOEXCEPT;
/* The number of characters whose width w is min_width <= w <= max_width, up to the first sequence
 * that does not decode. */
QX_EXPORT size_t utf8_str_count_width(const char *text, size_t min_width, size_t max_width,
                                      size_t zerowidth_width) QX_NOEXCEPT;

/* Replaces typographic characters by ASCII in place (the text never grows) and returns text. */
QX_EXPORT char *utf8_normalize_str(char *text) QX_NOEXCEPT;
/* Replaces, in place, every non-ASCII character by one byte and returns text. map (may be NULL)
 * gives the byte for a code point, 0 for none; then a zero-width character becomes zerowidth and
 * any other unsupported; a byte that does not start a decodable character becomes error. A
 * replacement of 0 drops the character (or the byte). Replacements are single bytes, so the text
 * never grows. */
QX_EXPORT char *utf8_replace_chars(char *text, char (*map)(uint32_t cp), char unsupported,
                                   char zerowidth, char error) QX_NOEXCEPT;

/* Convert NUL-terminated UTF-8 character by character, dropping characters that have no byte,
 * until the input ends, a sequence fails to decode or the output is full. The output is always
 * NUL-terminated (for size > 0); out_count receives the bytes written. The result is the last
 * utf8_getc result: positive after a complete conversion, negative at a bad sequence, 0 for an
 * empty input. ignored is not used. */
QX_EXPORT int utf8_to_cp437_str(const char *utf8, char *out, size_t size, char ignored,
                                size_t *out_count) QX_NOEXCEPT;
QX_EXPORT int utf8_to_latin1_str(const char *utf8, char *out, size_t size, char ignored,
                                 size_t *out_count) QX_NOEXCEPT;

/* Bytes below min_byte are copied; from min_byte on, a byte is encoded as UTF-8 (for code page
 * 437 only when its table entry is not 0). Returns the bytes written (without the NUL), -1 when
 * the output is full (it then holds the whole characters that fitted) or the utf8_putc error.
 * The output always ends with a NUL inside the buffer (for size > 0). */
QX_EXPORT int cp437_to_utf8_str(const char *text, char *out, size_t size,
                                unsigned char min_byte) QX_NOEXCEPT;
/* The same for Latin-1; out_length (may be NULL) receives the bytes written. */
QX_EXPORT int latin1_to_utf8_str(const char *text, char *out, size_t size, unsigned char min_byte,
                                 size_t *out_length) QX_NOEXCEPT;

QX_EXTERN_C_END

#endif
