// The font table: 45 built-in fonts, slots 45-255 for downloaded fonts, and an empty end row.
#ifndef QX_CONSOLE_CONIO_FONTS_H
#define QX_CONSOLE_CONIO_FONTS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct font_entry {
    unsigned char *eight_by_sixteen;  // 256 x 16 bytes, or NULL
    unsigned char *eight_by_fourteen; // 256 x 14 bytes, or NULL
    unsigned char *eight_by_eight;    // 256 x 8 bytes, or NULL
    unsigned char *twelve_by_twenty;  // 256 x 20 rows of 2 bytes (12 pixels used), or NULL
    char *desc;
    int32_t cp; // index into the code-page table
} font_entry;

enum { CONIO_FONT_ROWS = 257, CONIO_BUILTIN_FONTS = 45 };

// Rows 0-44 point at constant glyph data; the pointers are not const because rows 45-255 hold
// downloaded fonts that the engine frees.
extern font_entry conio_fontdata[CONIO_FONT_ROWS];

#ifdef __cplusplus
}
#endif

#endif
