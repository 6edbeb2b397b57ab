/* The in-memory console: a grid of character cells with colours, a cursor, a dirty rectangle, a
 * 65536-entry palette and a pixel layer over the text, behind a conio-style interface. The
 * terminal engine draws through the vidkit_ entry points; each has a linux_ back-end twin with
 * the same behaviour. The host bridge reads the console through the linux_vidkit_ accessors.
 * Coordinates are 1-based (column, row) of the whole screen; rectangles are inclusive.
 *
 * There is one console per process, and any thread may call in. Each comment ends with what the
 * call takes: "Console lock" operations hold it for their run (inside halcy_write they use the
 * hold the engine already has); "No lock" ones take none, and their getters read one value
 * each, so a group of reads that must agree goes between linux_vidkit_lock and
 * linux_vidkit_unlock. That lock is not recursive: call no "Console lock" operation while
 * holding it. The keyboard input ring has a lock of its own ("Input-ring lock"), never held
 * together with the console lock. */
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

/* ---- Life cycle (host bridge) ---- */

/* Creates the 80x25 grid of blank cells and the back-end table: 0, or -1 when out of
 * memory. Console lock. */
QX_EXPORT int initvidkit(int mode) QX_NOEXCEPT;
/* Logs only. */
QX_EXPORT void suspendvidkit(void) QX_NOEXCEPT;
/* Resizes the grid to width x height (1-1000 each), keeping the top-left overlap and dropping
 * the pixel layer: 0 (also when unchanged), -1 refused or out of memory. Console lock. */
QX_EXPORT int linux_vidkit_resize(int width, int height) QX_NOEXCEPT;
/* Frees the grid and pixel layer and returns every console value to its start value (the
 * input ring keeps its bytes). Console lock. */
QX_EXPORT void linux_vidkit_cleanup(void) QX_NOEXCEPT;

/* ---- Cursor and screen ---- */

/* Cursor column to x when 1..width, row to y when 1..height (each checked alone). Console
 * lock. */
QX_EXPORT void vidkit_gotoxy(int x, int y) QX_NOEXCEPT;
/* Cursor column. No lock. */
QX_EXPORT int vidkit_wherex(void) QX_NOEXCEPT;
/* Cursor row. No lock. */
QX_EXPORT int vidkit_wherey(void) QX_NOEXCEPT;
/* Writes ch at the cursor with the current rendition and advances: past the right edge to
 * column 1 of the next row, and on the last row to column 1 of that same row (the console never
 * scrolls). BEL is skipped, and nothing is written while the cursor is off the screen. Returns
 * ch. Console lock. */
QX_EXPORT int vidkit_putch(int ch) QX_NOEXCEPT;
/* Blanks every cell, clears the pixel layer and puts the cursor at (1, 1). Console lock. */
QX_EXPORT void vidkit_clrscr(void) QX_NOEXCEPT;
/* Blanks from the cursor to the end of its row. Console lock. */
QX_EXPORT void vidkit_clreol(void) QX_NOEXCEPT;
/* Scrolls the whole screen and the pixel layer up a row; the last row becomes blank. Console
 * lock. */
QX_EXPORT void vidkit_wscroll(void) QX_NOEXCEPT;
/* Deletes the cursor's row: the rows below move up, the last becomes blank. Console lock. */
QX_EXPORT void vidkit_delline(void) QX_NOEXCEPT;
/* Inserts a blank row at the cursor: the rows from there move down. Console lock. */
QX_EXPORT void vidkit_insline(void) QX_NOEXCEPT;
/* Fills ti with the screen size (also as the window), cursor, attribute and video mode
 * (nothing for NULL). Console lock. */
QX_EXPORT void vidkit_gettextinfo(text_info *ti) QX_NOEXCEPT;
/* Records the window in the console's text info, which nothing reads: nothing is clipped to
 * it, and vidkit_gettextinfo gives the whole screen as the window. No lock. */
QX_EXPORT void vidkit_window(int left, int top, int right, int bottom) QX_NOEXCEPT;
/* VDK_ cursor type: none, a solid block or the video mode's shape. Console lock. */
QX_EXPORT void vidkit_setcursortype(int type) QX_NOEXCEPT;
/* The size of a video mode (40x25, 80x25 to 80x60): a blank grid when the size changes; the
 * cursor goes home. Console lock. */
QX_EXPORT void vidkit_textmode(int mode) QX_NOEXCEPT;

/* ---- Attribute and colours of new text ---- */

/* Attribute byte of new text; its nibbles become the colour indexes. Console lock. */
QX_EXPORT void vidkit_textattr(int attr) QX_NOEXCEPT;
/* Foreground colour index 0-15 of new text. Console lock. */
QX_EXPORT void vidkit_textcolor(int colour) QX_NOEXCEPT;
/* Background colour index 0-15 of new text. Console lock. */
QX_EXPORT void vidkit_textbackground(int colour) QX_NOEXCEPT;
/* Bright foreground for new text. Console lock. */
QX_EXPORT void vidkit_highvideo(void) QX_NOEXCEPT;
/* Normal-intensity foreground for new text. Console lock. */
QX_EXPORT void vidkit_lowvideo(void) QX_NOEXCEPT;
/* Attribute 7 (light grey on black) for new text. Console lock. */
QX_EXPORT void vidkit_normvideo(void) QX_NOEXCEPT;
/* Foreground and background of new text as they are (a palette index, or 0xRRGGBB with bit 31
 * set); the attribute stays. Console lock. */
QX_EXPORT void vidkit_setcolour(uint32_t fg, uint32_t bg) QX_NOEXCEPT;
/* Underline of new text on (low byte non-zero) or off. Console lock. */
QX_EXPORT void vidkit_setunderline(int on) QX_NOEXCEPT;
/* The attribute's foreground (bits 0-3) and background (bits 4-7) indexes into fg and bg
 * (either may be NULL); always 1. No lock. */
QX_EXPORT int vidkit_attr2palette(uint8_t attr, uint32_t *fg, uint32_t *bg) QX_NOEXCEPT;
/* The font slot of new cells: always 0. No lock. */
QX_EXPORT int vidkit_attrfont(void) QX_NOEXCEPT;
/* Palette entry index (0-65535) from 16-bit channels: 1, or 0 for a larger index; a changed
 * entry marks the whole screen changed. Console lock. */
QX_EXPORT int vidkit_setpalette(uint32_t index, uint16_t r, uint16_t g, uint16_t b) QX_NOEXCEPT;
/* Video flags (bit 0x4 or 0x10: bright backgrounds instead of blinking). No lock. */
QX_EXPORT void vidkit_setvideoflags(int flags) QX_NOEXCEPT;
/* The video flags. No lock. */
QX_EXPORT int vidkit_getvideoflags(void) QX_NOEXCEPT;

/* ---- Rectangles; pairs are (character, attribute) bytes, row by row ---- */

/* Writes pairs row by row into the rectangle's cells on the screen (pairs of cells off it are
 * skipped): 1, or 0 for NULL or a reversed or oversized rectangle. Console lock. */
QX_EXPORT int vidkit_puttext(int x1, int y1, int x2, int y2, void *pairs) QX_NOEXCEPT;
/* Reads the rectangle's cells on the screen as pairs (others are left untouched): 1 or 0 as
 * vidkit_puttext. Console lock. */
QX_EXPORT int vidkit_gettext(int x1, int y1, int x2, int y2, void *pairs) QX_NOEXCEPT;
/* As vidkit_puttext with whole cells. Console lock. */
QX_EXPORT int vidkit_vmem_puttext(int x1, int y1, int x2, int y2, screen_cell *cells) QX_NOEXCEPT;
/* As vidkit_gettext with whole cells. Console lock. */
QX_EXPORT int vidkit_vmem_gettext(int x1, int y1, int x2, int y2, screen_cell *cells) QX_NOEXCEPT;
/* Copies the rectangle's cells to (dx, dy) (the source keeps its cells); a full-width vertical
 * move takes the pixel rows along: 1, or 0 for a reversed or oversized rectangle. Console lock. */
QX_EXPORT int vidkit_movetext(int x1, int y1, int x2, int y2, int dx, int dy) QX_NOEXCEPT;
/* Clears the pixel layer under a rectangle of cells. Console lock. */
QX_EXPORT void vidkit_clear_pixel_rect(int x1, int y1, int x2, int y2) QX_NOEXCEPT;

/* ---- Fonts ---- */

/* Font number 0-255 (one with glyphs) into slot 1-4, or slot 0: the default and slot 1. 1, or
 * 0 for another number or slot or a font without glyphs; force is ignored. No lock. */
QX_EXPORT int vidkit_setfont(int font, int force, int slot) QX_NOEXCEPT;
/* The font number in slot 0 (the default) or 1-4, -1 for another slot. No lock. */
QX_EXPORT int vidkit_getfont(int slot) QX_NOEXCEPT;

/* ---- Keyboard input ring (255 bytes), with a lock of its own ---- */

/* 1 when a byte waits in the input ring, else 0. Input-ring lock. */
QX_EXPORT int vidkit_kbhit(void) QX_NOEXCEPT;
/* The next byte (0-255), waiting in 10 ms steps until one arrives. Input-ring lock, not
 * held while waiting. */
QX_EXPORT int vidkit_getch(void) QX_NOEXCEPT;
/* As vidkit_getch, then writes the byte at the cursor as vidkit_putch does. Input-ring lock,
 * then console lock. */
QX_EXPORT int vidkit_getche(void) QX_NOEXCEPT;
/* Appends byte behind the bytes waiting: byte, or -1 when the ring is full. Input-ring
 * lock. */
QX_EXPORT int vidkit_ungetch(int byte) QX_NOEXCEPT;
/* Appends one byte; dropped when the ring is full. Input-ring lock. */
QX_EXPORT void linux_vidkit_push_input(uint8_t byte) QX_NOEXCEPT;
/* Appends len bytes in order until the ring is full, the rest dropped; nothing for NULL or
 * len <= 0. Input-ring lock. */
QX_EXPORT void linux_vidkit_push_input_buffer(const uint8_t *data, int len) QX_NOEXCEPT;
/* Sleeps ms milliseconds (an hour at most; nothing for ms <= 0). No lock. */
QX_EXPORT void vidkit_delay(long ms) QX_NOEXCEPT;

/* ---- Log-only operations ---- */

/* Logs the text only. */
QX_EXPORT void vidkit_settitle(const char *text) QX_NOEXCEPT;
/* Logs the text only. */
QX_EXPORT void vidkit_setname(const char *text) QX_NOEXCEPT;
/* Logs only. */
QX_EXPORT void vidkit_beep(void) QX_NOEXCEPT;

/* ---- Back-end twins ---- */

/* Each of these behaves as the vidkit_ entry point of the same name: the same result, failure
 * value and lock. linux_kbwait(ms), which has no such twin, gives 1 when a byte waits in the
 * input ring within ms milliseconds (looked at every 10 ms), else 0; it takes the input ring's
 * lock, not held while it waits. */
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

/* ---- Pixel layer (0xAARRGGBB per pixel, 0 = empty) ---- */

/* Draws pixmap from (src_x, src_y) into layer pixels (x1, y1)-(x2, y2) through mask (may be
 * NULL; bit 1 draws) from (mask_x, mask_y), growing the layer (8192 x 8192 at most) as needed.
 * 1 drawn or clipped away, 0 for a NULL pixmap or pixels or no layer. Console lock. */
QX_EXPORT int linux_vidkit_setpixels(int x1, int y1, int x2, int y2, int src_x, int src_y,
                                     int mask_x, int mask_y, const apc_pixmap *pixmap,
                                     const apc_mask *mask) QX_NOEXCEPT;
/* Zeroes the whole layer. Console lock. */
QX_EXPORT void linux_vidkit_clear_pixels(void) QX_NOEXCEPT;
/* 1 when the layer holds a picture, else 0. No lock. */
QX_EXPORT int linux_vidkit_has_sixel_data(void) QX_NOEXCEPT;
/* 1 when the layer changed since it was last copied, else 0. No lock. */
QX_EXPORT int linux_vidkit_is_pixel_dirty(void) QX_NOEXCEPT;
/* Marks the layer unchanged: clears its changed flag and rectangle, which drawing writes under
 * the console lock. Takes no lock itself: call it holding the console lock (linux_vidkit_lock),
 * as the bridge's pixel copy does. */
QX_EXPORT void linux_vidkit_clear_pixel_dirty(void) QX_NOEXCEPT;
/* The layer's pixels for reading, its rows one after another, NULL without a layer. Takes no
 * lock itself: call it holding the console lock (linux_vidkit_lock), since it puts the rows in
 * order first (for a large layer, in a copy kept for the host, brought up to date as far as rows
 * were drawn since); the pixels are valid while the lock is held (drawing and scrolling may
 * move or replace them). */
QX_EXPORT uint32_t *linux_vidkit_get_pixel_buffer(void) QX_NOEXCEPT;
/* Layer width in pixels, 0 without a layer. No lock. */
QX_EXPORT int linux_vidkit_get_pixel_width(void) QX_NOEXCEPT;
/* Layer height in pixels, 0 without a layer. No lock. */
QX_EXPORT int linux_vidkit_get_pixel_height(void) QX_NOEXCEPT;
/* Copies the whole layer (full non-zero) or its changed rectangle into dst (the layer's size,
 * stride in pixels) and marks it unchanged: pixels copied, 0 when nothing changed, no picture or
 * dst is NULL, -1 when width, height or stride do not fit the layer. Console lock. */
QX_EXPORT int linux_vidkit_copy_dirty_pixels(uint32_t *dst, int width, int height, int stride,
                                             int full, int *out_x, int *out_y, int *out_w,
                                             int *out_h, int *out_layer_w,
                                             int *out_layer_h) QX_NOEXCEPT;

/* ---- Cells, cursor and dirty state ---- */

/* Screen width in cells. No lock. */
QX_EXPORT int linux_vidkit_get_screen_width(void) QX_NOEXCEPT;
/* Screen height in cells. No lock. */
QX_EXPORT int linux_vidkit_get_screen_height(void) QX_NOEXCEPT;
/* 1-based cursor column. No lock. */
QX_EXPORT int linux_vidkit_get_cursor_x(void) QX_NOEXCEPT;
/* 1-based cursor row. No lock. */
QX_EXPORT int linux_vidkit_get_cursor_y(void) QX_NOEXCEPT;
/* The VDK_ cursor type. No lock. */
QX_EXPORT int linux_vidkit_get_cursor_type(void) QX_NOEXCEPT;
/* First pixel row of the cursor within its cell. No lock. */
QX_EXPORT int linux_vidkit_get_cursor_start(void) QX_NOEXCEPT;
/* Last pixel row of the cursor within its cell. No lock. */
QX_EXPORT int linux_vidkit_get_cursor_end(void) QX_NOEXCEPT;
/* Non-zero when the cursor blinks. No lock. */
QX_EXPORT int linux_vidkit_get_cursor_blinks(void) QX_NOEXCEPT;
/* The cell height in pixels the host gave, 0 when none. No lock. */
QX_EXPORT int linux_vidkit_get_char_pixel_height(void) QX_NOEXCEPT;
/* 1 when the cursor is visible and its end row is not above its start row, else 0. No lock. */
QX_EXPORT int linux_vidkit_is_cursor_visible(void) QX_NOEXCEPT;
/* The foreground colour last given to vidkit_setcolour, as the ANSI engine does at each change
 * of rendition (PETSCII colour codes and vidkit_textattr leave it alone), as 0xRRGGBB: a true
 * colour as given, a palette index as its entry (entry 7 when any of bits 16-23 is set). No
 * lock. */
QX_EXPORT uint32_t linux_vidkit_get_fg_color(void) QX_NOEXCEPT;
/* Cursor shape: start and end rows in steps of (cell height / range) pixels (range 0: of one
 * pixel), blinking and visibility; a negative argument leaves its value. Console lock. */
QX_EXPORT void linux_vidkit_set_custom_cursor(int start, int end, int range, int blinks,
                                              int visible) QX_NOEXCEPT;
/* 1 when cells, the palette or the cursor's shape changed since the last clear, else 0. No
 * lock. */
QX_EXPORT int linux_vidkit_is_dirty(void) QX_NOEXCEPT;
/* Marks the screen unchanged: clears the changed flag and rectangle, which the console's
 * operations write under the console lock. Takes no lock itself: call it holding the console
 * lock (linux_vidkit_lock), as the bridge's screen copy does. */
QX_EXPORT void linux_vidkit_clear_dirty(void) QX_NOEXCEPT;
/* The changed cells as a 0-based inclusive rectangle (NULL pointers skipped): 1, or 0 when
 * nothing changed (outputs untouched). No lock. */
QX_EXPORT int linux_vidkit_get_dirty_region(int *x1, int *y1, int *x2, int *y2) QX_NOEXCEPT;
/* The grid, row by row; NULL before initvidkit and after linux_vidkit_cleanup. Read it only
 * while holding the console lock. No lock. */
QX_EXPORT screen_cell *linux_vidkit_get_screen_buffer(void) QX_NOEXCEPT;
/* The 65536-entry palette (0x00RRGGBB); read it while holding the console lock. No lock. */
QX_EXPORT uint32_t *linux_vidkit_get_palette(void) QX_NOEXCEPT;
/* Takes the console lock (a host waiting here goes before the engine's next write). It is not
 * recursive: call no console lock operation while holding it. */
QX_EXPORT void linux_vidkit_lock(void) QX_NOEXCEPT;
/* Releases the console lock. */
QX_EXPORT void linux_vidkit_unlock(void) QX_NOEXCEPT;

/* ---- Video mode and cursor shape ---- */

/* Video-mode override (-1 none); sets the mode's palette entries 0-15 and cursor shape, each
 * under the console lock. */
QX_EXPORT void linux_vidkit_set_video_mode(int mode) QX_NOEXCEPT;
/* The video-mode override, -1 when none. No lock. */
QX_EXPORT int linux_vidkit_get_video_mode(void) QX_NOEXCEPT;
/* 1 when attribute bit 7 shows a bright background instead of blinking (video flags or the
 * mode), else 0. No lock. */
QX_EXPORT int linux_vidkit_mode_no_blink(void) QX_NOEXCEPT;
/* The override mode's cell height, 0 without override. No lock. */
QX_EXPORT int linux_vidkit_get_mode_char_height(void) QX_NOEXCEPT;
/* The host's cell height in pixels; recomputes the mode's cursor shape under the console
 * lock. */
QX_EXPORT void linux_vidkit_set_char_pixel_height(int height) QX_NOEXCEPT;
/* Recomputes the cursor shape from the video mode. Console lock. */
QX_EXPORT void linux_vidkit_apply_mode_cursor(void) QX_NOEXCEPT;
/* Palette entries 0-15 from the video mode (else the CGA colours). Console lock. */
QX_EXPORT void linux_vidkit_apply_mode_palette(void) QX_NOEXCEPT;
/* Copies palette entries 0-15 into out (nothing for NULL); always 0. Console lock. */
QX_EXPORT int vidkit_get_modepalette(uint32_t *out) QX_NOEXCEPT;
/* Sets palette entries 0-15 from in (nothing for NULL; nothing marked changed); always 0.
 * Console lock. */
QX_EXPORT int vidkit_set_modepalette(const uint32_t *in) QX_NOEXCEPT;

/* ---- The engine's hooks into the console that the host side provides ---- */

/* Prints a NUL-terminated text at the cursor as vidkit_putch per byte would: its length, 0 for
 * NULL. Console lock, once. */
QX_EXPORT int vidkit_cputs(const char *text) QX_NOEXCEPT;
/* The engine's pixel drawing: linux_vidkit_setpixels. Console lock. */
QX_EXPORT int vidkit_setpixels(int x1, int y1, int x2, int y2, int src_x, int src_y, int mask_x,
                               int mask_y, const apc_pixmap *pixmap,
                               const apc_mask *mask) QX_NOEXCEPT;
/* 16-bit channels to an RGB colour value (bit 31 set). No lock. */
QX_EXPORT uint32_t vidkit_map_rgb(uint16_t r, uint16_t g, uint16_t b) QX_NOEXCEPT;
/* The cursor shape: start, end, range (the cell height, 16 when not given), blinking and
 * visibility; NULL pointers are skipped. No lock. */
QX_EXPORT void vidkit_getcustomcursor(int *start, int *end, int *range, int *blink,
                                      int *visible) QX_NOEXCEPT;
/* As linux_vidkit_set_custom_cursor. Console lock. */
QX_EXPORT void vidkit_setcustomcursor(int start, int end, int range, int blink,
                                      int visible) QX_NOEXCEPT;
/* A downloaded font for slot 45-255; takes ownership of name and data. The bridge does not use
 * downloaded fonts yet: it logs the call and frees both. No lock. */
QX_EXPORT void vidkit_replace_font(int slot, char *name, uint8_t *data, int size) QX_NOEXCEPT;

QX_EXTERN_C_END

#endif
