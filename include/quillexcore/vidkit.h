/* The in-memory console: a grid of character cells with colours, a cursor, a dirty rectangle, a
 * 65536-entry palette and a pixel layer over the text, behind a conio-style interface. The
 * terminal engine draws through the vidkit_ entry points; each has a linux_ back-end twin with
 * the same behaviour. The host bridge reads the console through the linux_vidkit_ accessors.
 * Coordinates are 1-based (column, row) of the whole screen; rectangles are inclusive. */
#ifndef QUILLEXCORE_VIDKIT_H
#define QUILLEXCORE_VIDKIT_H

#include <stddef.h>
#include <stdint.h>

#include "quillexcore/qx_export.h"

QX_EXTERN_C_BEGIN

/* One character cell (12 bytes). fg/bg: bit 31 set means 0xRRGGBB in bits 0-23, else a palette
 * index in bits 0-15 (bits 24-30 may carry marks the engine adds). */
typedef struct screen_cell {
    uint8_t attr;      /* legacy PC attribute: bits 0-3 fg, 4-6 bg, 7 blink */
    uint8_t ch;        /* character in the active code page */
    uint8_t cell_font; /* font slot; the console writes 0 */
    uint8_t flags;     /* bit 0 CELL_FLAG_UNDERLINE, others carried */
    uint32_t fg;
    uint32_t bg;
} screen_cell;

enum { CELL_FLAG_UNDERLINE = 0x01 };

/* Cursor types for vidkit_setcursortype. */
enum { VDK_NOCURSOR = 0, VDK_SOLIDCURSOR = 1, VDK_NORMALCURSOR = 2 };

/* Console option bits (vdk_api options). */
enum { VDK_OPT_CUSTOM_CURSOR = 0x80, VDK_OPT_EXTENDED_PALETTE = 0x1000 };

typedef struct text_info {
    uint8_t win_left, win_top, win_right, win_bottom;
    uint8_t text_attr, normal_attr, current_mode;
    uint8_t screen_rows, screen_cols;
    uint8_t cursor_x, cursor_y;
} text_info;

/* An image for linux_vidkit_setpixels: a pixel with bit 31 set is 0xRRGGBB, else a palette index
 * in bits 0-15. */
typedef struct apc_pixmap {
    uint32_t *img_pixels;
    uint32_t *img_pixels_extra; /* freed by the image's owner; never filled here */
    uint32_t img_width;
    uint32_t img_height;
} apc_pixmap;

/* A one-bit mask, most significant bit first; bit k = y * mask_width + x; 1 = draw. */
typedef struct apc_mask {
    uint8_t *mask_bits;
    uint32_t mask_width;
    uint32_t mask_height;
} apc_mask;

/* Life cycle (host bridge). */
QX_EXPORT int initvidkit(int mode) QX_NOEXCEPT;
QX_EXPORT void suspendvidkit(void) QX_NOEXCEPT;
QX_EXPORT int linux_vidkit_resize(int width, int height) QX_NOEXCEPT;
QX_EXPORT void linux_vidkit_cleanup(void) QX_NOEXCEPT;

/* Cursor and screen. */
QX_EXPORT void vidkit_gotoxy(int x, int y) QX_NOEXCEPT;
QX_EXPORT int vidkit_wherex(void) QX_NOEXCEPT;
QX_EXPORT int vidkit_wherey(void) QX_NOEXCEPT;
QX_EXPORT int vidkit_putch(int ch) QX_NOEXCEPT;
QX_EXPORT void vidkit_clrscr(void) QX_NOEXCEPT;
QX_EXPORT void vidkit_clreol(void) QX_NOEXCEPT;
QX_EXPORT void vidkit_wscroll(void) QX_NOEXCEPT;
QX_EXPORT void vidkit_delline(void) QX_NOEXCEPT;
QX_EXPORT void vidkit_insline(void) QX_NOEXCEPT;
QX_EXPORT void vidkit_gettextinfo(text_info *ti) QX_NOEXCEPT;
QX_EXPORT void vidkit_window(int left, int top, int right, int bottom) QX_NOEXCEPT;
QX_EXPORT void vidkit_setcursortype(int type) QX_NOEXCEPT;
QX_EXPORT void vidkit_textmode(int mode) QX_NOEXCEPT;

/* Attribute and colours. */
QX_EXPORT void vidkit_textattr(int attr) QX_NOEXCEPT;
QX_EXPORT void vidkit_textcolor(int colour) QX_NOEXCEPT;
QX_EXPORT void vidkit_textbackground(int colour) QX_NOEXCEPT;
QX_EXPORT void vidkit_highvideo(void) QX_NOEXCEPT;
QX_EXPORT void vidkit_lowvideo(void) QX_NOEXCEPT;
QX_EXPORT void vidkit_normvideo(void) QX_NOEXCEPT;
QX_EXPORT void vidkit_setcolour(uint32_t fg, uint32_t bg) QX_NOEXCEPT;
QX_EXPORT void vidkit_setunderline(int on) QX_NOEXCEPT;
QX_EXPORT int vidkit_attr2palette(uint8_t attr, uint32_t *fg, uint32_t *bg) QX_NOEXCEPT;
QX_EXPORT int vidkit_attrfont(void) QX_NOEXCEPT;
QX_EXPORT int vidkit_setpalette(uint32_t index, uint16_t r, uint16_t g, uint16_t b) QX_NOEXCEPT;
QX_EXPORT void vidkit_setvideoflags(int flags) QX_NOEXCEPT;
QX_EXPORT int vidkit_getvideoflags(void) QX_NOEXCEPT;

/* Rectangles. pairs: (character, attribute) bytes row by row. */
QX_EXPORT int vidkit_puttext(int x1, int y1, int x2, int y2, void *pairs) QX_NOEXCEPT;
QX_EXPORT int vidkit_gettext(int x1, int y1, int x2, int y2, void *pairs) QX_NOEXCEPT;
QX_EXPORT int vidkit_vmem_puttext(int x1, int y1, int x2, int y2, screen_cell *cells) QX_NOEXCEPT;
QX_EXPORT int vidkit_vmem_gettext(int x1, int y1, int x2, int y2, screen_cell *cells) QX_NOEXCEPT;
QX_EXPORT int vidkit_movetext(int x1, int y1, int x2, int y2, int dx, int dy) QX_NOEXCEPT;
QX_EXPORT void vidkit_clear_pixel_rect(int x1, int y1, int x2, int y2) QX_NOEXCEPT;

/* Fonts. */
QX_EXPORT int vidkit_setfont(int font, int force, int slot) QX_NOEXCEPT;
QX_EXPORT int vidkit_getfont(int slot) QX_NOEXCEPT;

/* Keyboard input ring (255 bytes). */
QX_EXPORT int vidkit_kbhit(void) QX_NOEXCEPT;
QX_EXPORT int vidkit_getch(void) QX_NOEXCEPT;
QX_EXPORT int vidkit_getche(void) QX_NOEXCEPT;
QX_EXPORT int vidkit_ungetch(int byte) QX_NOEXCEPT;
QX_EXPORT void linux_vidkit_push_input(uint8_t byte) QX_NOEXCEPT;
QX_EXPORT void linux_vidkit_push_input_buffer(const uint8_t *data, int len) QX_NOEXCEPT;
QX_EXPORT void vidkit_delay(long ms) QX_NOEXCEPT;

/* Log-only operations. */
QX_EXPORT void vidkit_settitle(const char *text) QX_NOEXCEPT;
QX_EXPORT void vidkit_setname(const char *text) QX_NOEXCEPT;
QX_EXPORT void vidkit_beep(void) QX_NOEXCEPT;

/* Back-end twins (the same behaviour as the vidkit_ entry point of the same name). */
QX_EXPORT void linux_clreol(void) QX_NOEXCEPT;
QX_EXPORT int linux_puttext(int x1, int y1, int x2, int y2, void *pairs) QX_NOEXCEPT;
QX_EXPORT int linux_vmem_puttext(int x1, int y1, int x2, int y2, screen_cell *cells) QX_NOEXCEPT;
QX_EXPORT int linux_gettext(int x1, int y1, int x2, int y2, void *pairs) QX_NOEXCEPT;
QX_EXPORT int linux_vmem_gettext(int x1, int y1, int x2, int y2, screen_cell *cells) QX_NOEXCEPT;
QX_EXPORT void linux_textattr(int attr) QX_NOEXCEPT;
QX_EXPORT int linux_kbhit(void) QX_NOEXCEPT;
QX_EXPORT int linux_kbwait(int ms) QX_NOEXCEPT;
QX_EXPORT void linux_delay(long ms) QX_NOEXCEPT;
QX_EXPORT int linux_wherex(void) QX_NOEXCEPT;
QX_EXPORT int linux_wherey(void) QX_NOEXCEPT;
QX_EXPORT int linux_putch(int ch) QX_NOEXCEPT;
QX_EXPORT void linux_gotoxy(int x, int y) QX_NOEXCEPT;
QX_EXPORT void linux_clrscr(void) QX_NOEXCEPT;
QX_EXPORT void linux_gettextinfo(text_info *ti) QX_NOEXCEPT;
QX_EXPORT void linux_setcursortype(int type) QX_NOEXCEPT;
QX_EXPORT int linux_getch(void) QX_NOEXCEPT;
QX_EXPORT int linux_getche(void) QX_NOEXCEPT;
QX_EXPORT void linux_beep(void) QX_NOEXCEPT;
QX_EXPORT void linux_highvideo(void) QX_NOEXCEPT;
QX_EXPORT void linux_lowvideo(void) QX_NOEXCEPT;
QX_EXPORT void linux_normvideo(void) QX_NOEXCEPT;
QX_EXPORT void linux_textmode(int mode) QX_NOEXCEPT;
QX_EXPORT int linux_ungetch(int byte) QX_NOEXCEPT;
QX_EXPORT int linux_movetext(int x1, int y1, int x2, int y2, int dx, int dy) QX_NOEXCEPT;
QX_EXPORT void linux_wscroll(void) QX_NOEXCEPT;
QX_EXPORT void linux_window(int left, int top, int right, int bottom) QX_NOEXCEPT;
QX_EXPORT void linux_delline(void) QX_NOEXCEPT;
QX_EXPORT void linux_insline(void) QX_NOEXCEPT;
QX_EXPORT void linux_textbackground(int colour) QX_NOEXCEPT;
QX_EXPORT void linux_textcolor(int colour) QX_NOEXCEPT;
QX_EXPORT void linux_settitle(const char *text) QX_NOEXCEPT;
QX_EXPORT void linux_setname(const char *text) QX_NOEXCEPT;
QX_EXPORT int linux_setfont(int font, int force, int slot) QX_NOEXCEPT;
QX_EXPORT int linux_getfont(int slot) QX_NOEXCEPT;
QX_EXPORT void linux_setvideoflags(int flags) QX_NOEXCEPT;
QX_EXPORT int linux_getvideoflags(void) QX_NOEXCEPT;
QX_EXPORT int linux_setpalette(uint32_t index, uint16_t r, uint16_t g, uint16_t b) QX_NOEXCEPT;
QX_EXPORT int linux_attr2palette(uint8_t attr, uint32_t *fg, uint32_t *bg) QX_NOEXCEPT;

/* Pixel layer (0xAARRGGBB per pixel, 0 = empty). */
QX_EXPORT int linux_vidkit_setpixels(int x1, int y1, int x2, int y2, int src_x, int src_y,
                                     int mask_x, int mask_y, const apc_pixmap *pixmap,
                                     const apc_mask *mask) QX_NOEXCEPT;
QX_EXPORT void linux_vidkit_clear_pixels(void) QX_NOEXCEPT;
QX_EXPORT int linux_vidkit_has_sixel_data(void) QX_NOEXCEPT;
QX_EXPORT int linux_vidkit_is_pixel_dirty(void) QX_NOEXCEPT;
QX_EXPORT void linux_vidkit_clear_pixel_dirty(void) QX_NOEXCEPT;
QX_EXPORT uint32_t *linux_vidkit_get_pixel_buffer(void) QX_NOEXCEPT;
QX_EXPORT int linux_vidkit_get_pixel_width(void) QX_NOEXCEPT;
QX_EXPORT int linux_vidkit_get_pixel_height(void) QX_NOEXCEPT;
QX_EXPORT int linux_vidkit_copy_dirty_pixels(uint32_t *dst, int width, int height, int stride,
                                             int full, int *out_x, int *out_y, int *out_w,
                                             int *out_h, int *out_layer_w,
                                             int *out_layer_h) QX_NOEXCEPT;

/* Cells, cursor and dirty state. */
QX_EXPORT int linux_vidkit_get_screen_width(void) QX_NOEXCEPT;
QX_EXPORT int linux_vidkit_get_screen_height(void) QX_NOEXCEPT;
QX_EXPORT int linux_vidkit_get_cursor_x(void) QX_NOEXCEPT;
QX_EXPORT int linux_vidkit_get_cursor_y(void) QX_NOEXCEPT;
QX_EXPORT int linux_vidkit_get_cursor_type(void) QX_NOEXCEPT;
QX_EXPORT int linux_vidkit_get_cursor_start(void) QX_NOEXCEPT;
QX_EXPORT int linux_vidkit_get_cursor_end(void) QX_NOEXCEPT;
QX_EXPORT int linux_vidkit_get_cursor_blinks(void) QX_NOEXCEPT;
QX_EXPORT int linux_vidkit_get_char_pixel_height(void) QX_NOEXCEPT;
QX_EXPORT int linux_vidkit_is_cursor_visible(void) QX_NOEXCEPT;
QX_EXPORT uint32_t linux_vidkit_get_fg_color(void) QX_NOEXCEPT;
QX_EXPORT void linux_vidkit_set_custom_cursor(int start, int end, int range, int blinks,
                                              int visible) QX_NOEXCEPT;
QX_EXPORT int linux_vidkit_is_dirty(void) QX_NOEXCEPT;
QX_EXPORT void linux_vidkit_clear_dirty(void) QX_NOEXCEPT;
QX_EXPORT int linux_vidkit_get_dirty_region(int *x1, int *y1, int *x2, int *y2) QX_NOEXCEPT;
QX_EXPORT screen_cell *linux_vidkit_get_screen_buffer(void) QX_NOEXCEPT;
QX_EXPORT uint32_t *linux_vidkit_get_palette(void) QX_NOEXCEPT;
QX_EXPORT void linux_vidkit_lock(void) QX_NOEXCEPT;
QX_EXPORT void linux_vidkit_unlock(void) QX_NOEXCEPT;

/* Video mode and cursor shape. */
QX_EXPORT void linux_vidkit_set_video_mode(int mode) QX_NOEXCEPT;
QX_EXPORT int linux_vidkit_get_video_mode(void) QX_NOEXCEPT;
QX_EXPORT int linux_vidkit_mode_no_blink(void) QX_NOEXCEPT;
QX_EXPORT int linux_vidkit_get_mode_char_height(void) QX_NOEXCEPT;
QX_EXPORT void linux_vidkit_set_char_pixel_height(int height) QX_NOEXCEPT;
QX_EXPORT void linux_vidkit_apply_mode_cursor(void) QX_NOEXCEPT;
QX_EXPORT void linux_vidkit_apply_mode_palette(void) QX_NOEXCEPT;
QX_EXPORT int vidkit_get_modepalette(uint32_t *out) QX_NOEXCEPT;
QX_EXPORT int vidkit_set_modepalette(const uint32_t *in) QX_NOEXCEPT;

/* The engine's hooks into the console that the host side provides. */
QX_EXPORT int vidkit_cputs(const char *text) QX_NOEXCEPT;
QX_EXPORT int vidkit_setpixels(int x1, int y1, int x2, int y2, int src_x, int src_y, int mask_x,
                               int mask_y, const apc_pixmap *pixmap,
                               const apc_mask *mask) QX_NOEXCEPT;
/* 16-bit channels to an RGB colour value (bit 31 set). */
QX_EXPORT uint32_t vidkit_map_rgb(uint16_t r, uint16_t g, uint16_t b) QX_NOEXCEPT;
QX_EXPORT void vidkit_getcustomcursor(int *start, int *end, int *range, int *blink,
                                      int *visible) QX_NOEXCEPT;
QX_EXPORT void vidkit_setcustomcursor(int start, int end, int range, int blink,
                                      int visible) QX_NOEXCEPT;
/* A downloaded font for slot 45-255; takes ownership of name and data. */
QX_EXPORT void vidkit_replace_font(int slot, char *name, uint8_t *data, int size) QX_NOEXCEPT;

QX_EXTERN_C_END

#endif
