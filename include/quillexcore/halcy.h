/* The terminal engine: turns the bytes received from the remote system into changes of the
 * console (vidkit.h). One engine record per terminal; the host bridge creates it with halcy_init,
 * feeds it with halcy_write under its bridge lock and destroys it with halcy_end. Positions are
 * 1-based (column, row).
 *
 * Threads: the engine has no lock of its own. One record is used from one thread at a time: the
 * bridge's engine belongs to the bridge, so a host that drives the core through the quillex_
 * exports does not call these functions on it. An engine draws through the console operations,
 * which take the console lock (halcy_write takes it once for the whole call); so none of these
 * may be called between linux_vidkit_lock and linux_vidkit_unlock. Given a NULL engine the
 * functions below do nothing and return 0 (coord_get_xy gives the console cursor as it is). */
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

/* ---- Life cycle and input ---- */

/* A new engine for a terminal of width x height cells placed at (term_x, term_y) on the console,
 * in emulation (a halcy_emulation), with the caller's scrollback ring of scrollback_lines x
 * scrollback_width cells (may be NULL; it stays the caller's and is zeroed). Starts the engine's
 * music thread. NULL when out of memory. */
QX_EXPORT halcy_state *halcy_init(int height, int width, int term_x, int term_y,
                                  int scrollback_lines, int scrollback_width,
                                  screen_cell *scrollback_cells, int emulation) QX_NOEXCEPT;
/* First use: start colours and cursor, window, a cleared screen and the cursor home; later calls
 * do nothing. halcy_write, halcy_openlog, halcy_closelog and halcy_clearscreen call it. */
QX_EXPORT void halcy_start(halcy_state *engine) QX_NOEXCEPT;
/* Runs length bytes from the remote (length -1: a NUL-terminated text) through the engine: the
 * length of the text in reply after the call (0 for a NULL reply), which holds the replies to
 * the remote's queries, each dropped whole when it does not fit. A line speed the remote asks
 * for goes to *speed_out (else left alone). Hooks run on this thread; a write that queues
 * foreground music waits until those notes have played. */
QX_EXPORT int halcy_write(halcy_state *engine, const void *bytes, int length, char *reply,
                          size_t reply_size, int *speed_out) QX_NOEXCEPT;
/* Stops the music thread (queued notes are dropped), closes the log and frees the engine;
 * free_fonts non-zero also frees every font downloaded into slots 45-255. */
QX_EXPORT void halcy_end(halcy_state *engine, int free_fonts) QX_NOEXCEPT;
/* Appends to the file at path what the engine prints (mode 1) or every byte written to it
 * (mode 2), closing a log already open first: 1 opened, 0 for a NULL engine or path or a file
 * that cannot be opened (no log is open then, also not the earlier one). */
QX_EXPORT int halcy_openlog(halcy_state *engine, const char *path, int mode) QX_NOEXCEPT;
/* Closes the log file of halcy_openlog. */
QX_EXPORT void halcy_closelog(halcy_state *engine) QX_NOEXCEPT;
/* Back to the start state: modes, margins, tab stops, colours, macros, music settings and
 * pending sequences; the scrollback is forgotten, the screen is not cleared. */
QX_EXPORT void halcy_reset(halcy_state *engine) QX_NOEXCEPT;
/* Sets the console window to the terminal's area, or in origin mode to the scroll region. */
QX_EXPORT void setwindow(halcy_state *engine) QX_NOEXCEPT;
/* Prints text at the cursor with the wrap and scroll rules; BS, TAB, LF and CR move the cursor,
 * BEL is skipped, escape sequences are not interpreted. */
QX_EXPORT void halcy_puts(halcy_state *engine, const char *text) QX_NOEXCEPT;
/* Moves the position (*x, *y) one cell on as printing does, wrapping (and scrolling) at the
 * right edge when autowrap is on; move non-zero also puts the cursor there. */
QX_EXPORT void advance_char(halcy_state *engine, int *x, int *y, int move) QX_NOEXCEPT;

/* ---- Cursor, erase, scroll, tabs and scrollback ---- */

/* Converts the position (*x, *y) from frame `from` to frame `to` (FRAME_ values); either pointer
 * may be NULL. */
QX_EXPORT void coord_conv_xy(halcy_state *engine, int from, int to, int *x, int *y) QX_NOEXCEPT;
/* The console cursor converted to `frame`; either pointer may be NULL. */
QX_EXPORT void coord_get_xy(halcy_state *engine, int frame, int *x, int *y) QX_NOEXCEPT;
/* Cursor to (x, y) of the margins frame. */
QX_EXPORT void halcy_gotoxy(halcy_state *engine, int x, int y) QX_NOEXCEPT;
/* Moves the cursor by (dx, dy); INT_MIN goes to the first column or row. With scroll non-zero a
 * move past the region's bottom or top scrolls the region. */
QX_EXPORT void adjust_currpos(halcy_state *engine, int dx, int dy, int scroll) QX_NOEXCEPT;
/* Cursor to the next tab stop; past the line's last stop, to the start of the next line
 * (scrolling at the region's bottom). */
QX_EXPORT void do_tab(halcy_state *engine) QX_NOEXCEPT;
/* Blanks from the cursor to the line's right edge (the region's in origin mode). */
QX_EXPORT void halcy_clreol(halcy_state *engine) QX_NOEXCEPT;
/* Blanks from the line's left edge to the cursor. */
QX_EXPORT void clear2bol(halcy_state *engine) QX_NOEXCEPT;
/* Blanks the screen rectangle (x1, y1)-(x2, y2); nothing when x2 < x1 or y2 < y1. */
QX_EXPORT void halcy_clrblk(halcy_state *engine, int x1, int y1, int x2, int y2) QX_NOEXCEPT;
/* Scrolls the region up a line; its top line goes into the scrollback ring, if any. */
QX_EXPORT void halcy_scrollup(halcy_state *engine) QX_NOEXCEPT;
/* Scrolls the region down a line; its top line becomes blank. */
QX_EXPORT void scrolldown(halcy_state *engine) QX_NOEXCEPT;
/* halcy_scrollup, only when the cursor lies in the scroll region. */
QX_EXPORT void cond_scrollup(halcy_state *engine) QX_NOEXCEPT;
/* Deletes n lines at the cursor within the region; blank lines come in at its bottom. Nothing
 * for n < 1 or a cursor outside the region. */
QX_EXPORT void dellines(halcy_state *engine, int n) QX_NOEXCEPT;
/* Pushes the terminal's rows into the scrollback ring (if any), clears the console (pixel layer
 * included) and puts the cursor at the top left. */
QX_EXPORT void halcy_clearscreen(halcy_state *engine) QX_NOEXCEPT;

/* ---- Tab stops and the rendition of new text ----
 * Colours are legacy colour numbers 0-7 in the PC order (0 black, 1 blue, 2 green, 3 cyan, 4 red,
 * 5 magenta, 6 brown, 7 white). */

/* Removes the tab stop at column, if there is one. */
QX_EXPORT void delete_tabstop(halcy_state *engine, int column) QX_NOEXCEPT;
/* Foreground (to_background 0) or background colour of new text, colour 0-7 (higher bits are
 * ignored). */
QX_EXPORT void set_attr(halcy_state *engine, int colour, int to_background) QX_NOEXCEPT;
/* Reverse video for new text on (non-zero) or off: foreground and background swap. */
QX_EXPORT void set_negative(halcy_state *engine, int on) QX_NOEXCEPT;
/* Bright foreground colour 0-7 for new text. */
QX_EXPORT void set_bright_fg(halcy_state *engine, int colour) QX_NOEXCEPT;
/* Bright background colour 0-7 for new text (the attribute's bit 7, which blinks where the
 * video mode does not show bright backgrounds). */
QX_EXPORT void set_bright_bg(halcy_state *engine, int colour) QX_NOEXCEPT;
/* Sets a console palette entry (16-bit channels) and keeps the engine's default foreground and
 * background colours, which the remote may query, in step. Indexes above 65535 are refused. */
QX_EXPORT void halcy_setpalette(halcy_state *engine, uint32_t index, uint16_t red, uint16_t green,
                                uint16_t blue) QX_NOEXCEPT;

QX_EXTERN_C_END

#endif
