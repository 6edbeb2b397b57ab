/* The terminal engine: turns the bytes received from the remote system into changes of the
 * console (vidkit.h). One engine record per terminal; the host bridge creates it with halcy_init,
 * feeds it with halcy_write under its bridge lock and destroys it with halcy_end. Positions are
 * 1-based (column, row). */
#ifndef QUILLEXCORE_HALCY_H
#define QUILLEXCORE_HALCY_H

#include <stddef.h>
#include <stdint.h>

#include "quillexcore/qx_export.h"
#include "quillexcore/vidkit.h"

QX_EXTERN_C_BEGIN

typedef struct halcy_state halcy_state;

typedef enum halcy_emulation {
    EMU_ANSI = 0,
    EMU_PETSCII = 1,
    EMU_ATASCII = 2,
    EMU_PRESTEL = 3,
    EMU_BEEB7 = 4,
    EMU_ATARIST_VT52 = 5
} halcy_emulation;

/* Coordinate frames of coord_conv_xy and coord_get_xy. */
enum { FRAME_SCREEN = 0, FRAME_TERMINAL = 1, FRAME_MARGINS = 2, FRAME_CURRENT = 3 };

/* region_change_hook operations; 0x7FFFFFFF in a coordinate means up to the screen's edge. */
enum { REGION_CLEAR = 0, REGION_SCROLL_UP = 1, REGION_SCROLL_DOWN = 2 };
#define REGION_TO_EDGE 0x7FFFFFFF

/* Every hook runs on the thread that runs halcy_write, with the bridge lock held and the console
 * lock not held, except the OSC, cell, region and write-end hooks: they run for every OSC string,
 * printed run, scroll, clear and call, with the console lock held, and must not call the console
 * (nor wait for a thread that may be waiting for it). */

/* A completed APC string (NUL-terminated, freed by the engine afterwards); reply and reply_size
 * are those of the running halcy_write; data is the slot's data pointer. */
typedef void (*apc_text_handler)(const char *text, size_t length, char *reply, size_t reply_size,
                                 void *data);
/* A completed OSC string that the engine does not consume itself: length bytes at text, which
 * need not be followed by a NUL. */
typedef void (*osc_text_handler)(halcy_state *engine, const char *text, size_t length);
/* count (at least 1) printable bytes that occupy screen cells (x, y) .. (x + count - 1, y), one
 * byte a cell: text printed on one row. Within halcy_write, runs printed one after another on a
 * row may come in one call, made before the next scroll or clear, before a control string's
 * handler runs and before halcy_write returns. */
typedef void (*cell_write_hook)(halcy_state *engine, int x, int y, const uint8_t *bytes,
                                size_t count);
/* A screen rectangle (inclusive) was cleared or scrolled. */
typedef void (*region_change_hook)(halcy_state *engine, int op, int x1, int y1, int x2, int y2);
/* The outermost halcy_write is about to return, with the cell and region hooks set: they have
 * heard of everything it did, so what they gathered can be handed on at once. */
typedef void (*write_end_hook)(halcy_state *engine);
/* Switch a mouse-report mode on or off. */
typedef void (*mouse_change_fn)(int mode, int on, void *data);
/* Whether a mouse-report mode is on (non-zero). */
typedef int (*mouse_query_fn)(int mode, void *data);
/* The key-event mode changed. */
typedef void (*key_mode_fn)(int on, void *data);

/* Life cycle and input. */
QX_EXPORT halcy_state *halcy_init(int height, int width, int term_x, int term_y,
                                  int scrollback_lines, int scrollback_width,
                                  screen_cell *scrollback_cells, int emulation) QX_NOEXCEPT;
QX_EXPORT void halcy_start(halcy_state *engine) QX_NOEXCEPT;
/* length -1: bytes is NUL-terminated. Returns the length of the text in reply after the call. */
QX_EXPORT int halcy_write(halcy_state *engine, const void *bytes, int length, char *reply,
                          size_t reply_size, int *speed_out) QX_NOEXCEPT;
QX_EXPORT void halcy_end(halcy_state *engine, int free_fonts) QX_NOEXCEPT;
QX_EXPORT int halcy_openlog(halcy_state *engine, const char *path, int mode) QX_NOEXCEPT;
QX_EXPORT void halcy_closelog(halcy_state *engine) QX_NOEXCEPT;
QX_EXPORT void halcy_reset(halcy_state *engine) QX_NOEXCEPT;
QX_EXPORT void setwindow(halcy_state *engine) QX_NOEXCEPT;
QX_EXPORT void halcy_puts(halcy_state *engine, const char *text) QX_NOEXCEPT;
QX_EXPORT void advance_char(halcy_state *engine, int *x, int *y, int move) QX_NOEXCEPT;

/* Cursor, erase, scroll, tabs and scrollback. */
QX_EXPORT void coord_conv_xy(halcy_state *engine, int from, int to, int *x, int *y) QX_NOEXCEPT;
QX_EXPORT void coord_get_xy(halcy_state *engine, int frame, int *x, int *y) QX_NOEXCEPT;
QX_EXPORT void halcy_gotoxy(halcy_state *engine, int x, int y) QX_NOEXCEPT;
QX_EXPORT void adjust_currpos(halcy_state *engine, int dx, int dy, int scroll) QX_NOEXCEPT;
QX_EXPORT void do_tab(halcy_state *engine) QX_NOEXCEPT;
QX_EXPORT void halcy_clreol(halcy_state *engine) QX_NOEXCEPT;
QX_EXPORT void clear2bol(halcy_state *engine) QX_NOEXCEPT;
QX_EXPORT void halcy_clrblk(halcy_state *engine, int x1, int y1, int x2, int y2) QX_NOEXCEPT;
QX_EXPORT void halcy_scrollup(halcy_state *engine) QX_NOEXCEPT;
QX_EXPORT void scrolldown(halcy_state *engine) QX_NOEXCEPT;
QX_EXPORT void cond_scrollup(halcy_state *engine) QX_NOEXCEPT;
QX_EXPORT void dellines(halcy_state *engine, int n) QX_NOEXCEPT;
QX_EXPORT void halcy_clearscreen(halcy_state *engine) QX_NOEXCEPT;

/* Tab stops and the rendition of new text. Colours are legacy colour numbers 0-7 in the PC order
 * (0 black, 1 blue, 2 green, 3 cyan, 4 red, 5 magenta, 6 brown, 7 white). */
QX_EXPORT void delete_tabstop(halcy_state *engine, int column) QX_NOEXCEPT;
QX_EXPORT void set_attr(halcy_state *engine, int colour, int to_background) QX_NOEXCEPT;
QX_EXPORT void set_negative(halcy_state *engine, int on) QX_NOEXCEPT;
QX_EXPORT void set_bright_fg(halcy_state *engine, int colour) QX_NOEXCEPT;
QX_EXPORT void set_bright_bg(halcy_state *engine, int colour) QX_NOEXCEPT;
/* Sets a console palette entry (16-bit channels) and keeps the engine's default foreground and
 * background colours, which the remote may query, in step. */
QX_EXPORT void halcy_setpalette(halcy_state *engine, uint32_t index, uint16_t red, uint16_t green,
                                uint16_t blue) QX_NOEXCEPT;

QX_EXTERN_C_END

#endif
