/* The host bridge: the exported quillex_ family through which a desktop host drives the core.
 *
 * Threads: the bridge starts none; every export runs on the caller's thread. A host typically
 * runs a processing thread (quillex_wait_for_data, quillex_process_data), a render thread (the
 * screen exports) and its input thread (the send exports). Each export's comment ends with what
 * it takes, so the host knows what it may wait for:
 *   Bridge lock   the lock that serialises the engine; these exports wait for the processing
 *                 thread. quillex_process_data holds it for one stretch of a batch whose work is
 *                 bounded whatever the remote sends: about a millisecond of screen, scrollback
 *                 and pixel work and one step more (a step over a pixel layer 8192 pixels wide
 *                 takes some tens of milliseconds); the heavy work of a command (decoding images
 *                 and sounds, writing cache files, walking the cache for a list) runs in the
 *                 background while the stream waits at the command with the lock free. Before
 *                 each stretch it gives way, for up to 20 ms, to any export waiting for the lock,
 *                 so such an export waits at most for the stretch in progress (and for the other
 *                 exports waiting with it), never for a run of them. Besides,
 *                 quillex_disconnect and quillex_destroy wait, with the lock held, for the
 *                 connection's threads to end (milliseconds), so the exports behind them wait for
 *                 that too; quillex_connect waits for the connection and quillex_destroy for the
 *                 background work to stop, both with the lock free.
 *   Console lock  the console's lock alone. The engine holds it while it runs the terminal
 *                 bytes of a batch (one write, normally the whole batch, let go only around its
 *                 calls out: hooks, music), so these exports may wait for that part of the batch
 *                 in progress, never for its reading, scanning or replies.
 *   Own lock      a short lock of the export's own (ZMODEM slot, audio queue, session log, key
 *                 state, SSH debug log, input ring, receive buffer, files directory); never
 *                 waits for a batch.
 *   Send          queues bytes for the remote without the bridge lock; waits at most about 1 s
 *                 in all, for its turn behind other threads' sends and for room in the send
 *                 buffer.
 *   No lock       takes no lock and never waits. The value may change right after the call;
 *                 read while a batch is processed, it may be one from part-way through it.
 * Any export may be called from any of the host's threads. */
#ifndef QUILLEXCORE_QUILLEX_H
#define QUILLEXCORE_QUILLEX_H

#include <stdint.h>

#include "quillexcore/qx_export.h"

QX_EXTERN_C_BEGIN

/* ---- Life cycle, connection and status ---- */

/* Filled by quillex_get_connection_stats; times are milliseconds since the epoch. */
typedef struct connection_stats {
    uint64_t bytes_sent;
    uint64_t bytes_received;
    int64_t connect_time_ms;
    int64_t now_ms;
} connection_stats;

/* Protocol numbers of quillex_connect; any other value connects by telnet. */
enum {
    QUILLEX_PROTO_RAW = 4,
    QUILLEX_PROTO_SSH = 5,
    QUILLEX_PROTO_TELNETS = 12,
    QUILLEX_PROTO_WEBSOCKET = 14,
    QUILLEX_PROTO_WEBSOCKETS = 15
};

/* Creates the console (80x25, or the size set before), the scrollback and the engine. 1 ready
 * (also when already initialised), 0 failed (a later call tries again). Bridge lock. */
QX_EXPORT int quillex_init(void) QX_NOEXCEPT;
/* Closes an open connection (a pending connect gives up), ends the engine, resets the console,
 * counters, queues and session log; the size returns to 80x24. The transfer system, the players,
 * the files directory and the SSH debug log stay. Bridge lock. */
QX_EXPORT void quillex_destroy(void) QX_NOEXCEPT;
/* Connects to host:port by protocol and blocks until the connection is up or has failed: 1
 * connected, 0 not. 0 also before quillex_init, while connected or while another connect is
 * pending, for a NULL host, a port outside 1-65535, a host name over 64 characters, an SSH user
 * name over 30 or a password over 128. User and password are used for SSH only. Bridge lock,
 * released while the connection is being made. */
QX_EXPORT int quillex_connect(const char *host, int port, int protocol, const char *user,
                              const char *password) QX_NOEXCEPT;
/* Closes the connection and forgets the session's extension state and key and mouse modes.
 * Also aborts a connect pending on another thread (it then returns 0) and waits until it has
 * given up. Bridge lock. */
QX_EXPORT void quillex_disconnect(void) QX_NOEXCEPT;
/* 1 while connected and both connection threads run, else 0. Bridge lock. */
QX_EXPORT int quillex_is_connected(void) QX_NOEXCEPT;
/* Copies the state as text, cut to size - 1 characters and a NUL: "Not initialized",
 * "Connected to HOST:PORT (WxH)", "Connected to HOST:PORT (WxH); NOTE" (what the connection
 * reported, such as a server identity that could not be remembered), "Disconnected", or
 * "Disconnected: REASON" (why the last connect failed, such as a changed server key). The
 * characters copied, 0 for NULL or size < 1. Bridge lock, then own lock. */
QX_EXPORT int quillex_get_status_info(char *buffer, int size) QX_NOEXCEPT;
/* SSH login without user name and password (non-zero) or not, from the next connect. Bridge
 * lock. */
QX_EXPORT void quillex_set_ssh_blank_login(int on) QX_NOEXCEPT;
/* Hides the connection layer's status line (non-zero, the default) or not, from the next
 * connect. Bridge lock. */
QX_EXPORT void quillex_set_hide_status_line(int on) QX_NOEXCEPT;
/* Appends bytes to the console's input ring (255 bytes waiting at most; the rest is dropped).
 * A byte that arrives while a connect waits for the server aborts that connect. Own lock. */
QX_EXPORT void quillex_push_input(const uint8_t *bytes, int length) QX_NOEXCEPT;
/* Paces received data to this line speed in bit/s; 0 or less switches the host's pacing off
 * (a speed the remote asked for then applies). No lock. */
QX_EXPORT void quillex_set_emulated_bps(int bps) QX_NOEXCEPT;
/* The speed that paces received data: the host's when set, else the remote's, else 0. No
 * lock. */
QX_EXPORT int quillex_get_effective_bps(void) QX_NOEXCEPT;
/* Copies the bytes sent and received and the time of the last connect (zeros after
 * quillex_destroy) into stats, each read on its own: 1, or 0 for NULL. No lock. */
QX_EXPORT int quillex_get_connection_stats(connection_stats *stats) QX_NOEXCEPT;
/* 1 when a BEL byte reached the engine since the last call (the flag is then cleared), else 0.
 * Bridge lock. */
QX_EXPORT int quillex_check_bell(void) QX_NOEXCEPT;

/* ---- Received data and sending ---- */

/* Negative results of quillex_process_data: -100 a ZMODEM download began (repeated until
 * quillex_push_zmodem_buffer or quillex_clear_zmodem_detected), -101 the remote is ready to
 * receive an upload (once per batch that says so), -102 the emulated line speed allows no byte
 * yet. */
enum {
    PROCESS_ZMODEM_DOWNLOAD = -100,
    PROCESS_ZMODEM_UPLOAD_READY = -101,
    PROCESS_THROTTLED = -102
};

/* Waits until received bytes wait or milliseconds pass (0 or less: looks once): the bytes
 * waiting, or 0 at the time-out or when not connected. Bridge lock for each look, not while
 * sleeping. */
QX_EXPORT int quillex_wait_for_data(int milliseconds) QX_NOEXCEPT;
/* Received bytes waiting to be processed, 0 when not connected. Own lock. */
QX_EXPORT int quillex_data_waiting(void) QX_NOEXCEPT;
/* Processes one batch of received bytes through the engine and sends its replies: the bytes
 * handed on, or one of the PROCESS_ values; 0 when not connected, when nothing was waiting or
 * when the batch held only telnet commands. Bridge lock; the replies go out after it. */
QX_EXPORT int quillex_process_data(void) QX_NOEXCEPT;
/* Queues length bytes for the remote through the protocol's send filter: the bytes queued
 * (after the filter), 0 for NULL, length < 1 or no room within 1 s, -1 when not connected.
 * Send. */
QX_EXPORT int quillex_send_data(const uint8_t *bytes, int length) QX_NOEXCEPT;
/* Queues the low 8 bits of byte as quillex_send_data does; -1 when not connected. Send. */
QX_EXPORT int quillex_send_key(int byte) QX_NOEXCEPT;
/* Queues a NUL-terminated text as quillex_send_data does; 0 for an empty text, -1 when not
 * connected or for NULL. Send. */
QX_EXPORT int quillex_send_string(const char *text) QX_NOEXCEPT;

/* 1 while a detected ZMODEM download waits for the host (quillex_process_data gives -100), else
 * 0. Own lock. */
QX_EXPORT int quillex_is_zmodem_detected(void) QX_NOEXCEPT;
/* Copies up to size of the bytes captured from the detected header on (4096 at most; the
 * capture stays): the count, 0 for NULL or size < 1. Own lock. */
QX_EXPORT int quillex_get_zmodem_buffer(uint8_t *buffer, int size) QX_NOEXCEPT;
/* Forgets the detection, the capture and the upload-ready flag. Own lock. */
QX_EXPORT void quillex_clear_zmodem_detected(void) QX_NOEXCEPT;
/* Call after -100, before quillex_zmodem_receive: drops the capture, clears the detection and
 * discards about 4 KiB at most of received bytes already waiting. Always 0. Own lock; do not
 * call quillex_process_data meanwhile. */
QX_EXPORT int quillex_push_zmodem_buffer(void) QX_NOEXCEPT;
/* Notes a path in the upload slot, kept for the host's own use (no transfer reads it). Paths of
 * 512 characters or more are refused, as is NULL. Own lock. */
QX_EXPORT void quillex_queue_upload(const char *path) QX_NOEXCEPT;
/* 1 while a path is in the upload slot, else 0. Own lock. */
QX_EXPORT int quillex_is_upload_queued(void) QX_NOEXCEPT;
/* 1 once the remote said it is ready to receive (-101), until a clear, a download start or
 * quillex_destroy; else 0. Own lock. */
QX_EXPORT int quillex_is_upload_ready(void) QX_NOEXCEPT;
/* The path in the upload slot, cut to size - 1 characters and a NUL: the characters copied, 0
 * for NULL, size < 1 or no path. Own lock. */
QX_EXPORT int quillex_get_queued_upload(char *buffer, int size) QX_NOEXCEPT;
/* Empties the upload slot and clears the upload-ready flag. Own lock. */
QX_EXPORT void quillex_clear_upload_queue(void) QX_NOEXCEPT;

/* 1 when an OSC 800 audio command waits (up to 64 are kept; more are dropped), else 0. No
 * lock. */
QX_EXPORT int quillex_check_audio_command(void) QX_NOEXCEPT;
/* Takes the oldest command (1 to 4095 characters) with a NUL: the characters copied; 0 when
 * none waits or for NULL or size < 1; -1 when it does not fit (it stays queued). Own lock. */
QX_EXPORT int quillex_get_audio_command(char *buffer, int size) QX_NOEXCEPT;

/* ---- Screen, scrollback, font and pixel layer ---- */

/* Screen word: bits 0-7 character, 8-15 attribute (its blink bit 7 cleared in a mode that shows
 * bright backgrounds instead of blinking), 16-19 foreground index, 23 underline, 24-27
 * background index. The indexes give the legacy 16-colour view: for a palette colour, the
 * attribute's nibble, bold or blink bit included, so in a blinking mode a blinking cell's
 * background index is 8-15 while its RGB entry holds the colour without the blink; for a true
 * colour on screen, the nearest of palette entries 0-15. RGB arrays hold the colours shown,
 * 0x00RRGGBB per cell. */
typedef struct scrollback_info {
    uint32_t lines_filled;
    uint32_t capacity;
    uint32_t line_width;
} scrollback_info;

/* Copies the first count cells of the screen, row by row, as screen words (true colours mapped
 * to the nearest of palette entries 0-15) and clears the dirty state: the cells copied, 0 for
 * NULL or count < 1. Bridge lock, then console lock. */
QX_EXPORT int quillex_get_screen_buffer(uint32_t *words, int count) QX_NOEXCEPT;
/* As quillex_get_screen_buffer, and the cells' exact colours into fg_rgb and bg_rgb (each may
 * be NULL). Bridge lock, then console lock. */
QX_EXPORT int quillex_get_screen_buffer_rgb(uint32_t *words, uint32_t *fg_rgb, uint32_t *bg_rgb,
                                            int count) QX_NOEXCEPT;
/* 1 when cells, the palette or the cursor's shape changed since the last screen copy, else 0.
 * No lock. */
QX_EXPORT int quillex_is_screen_dirty(void) QX_NOEXCEPT;
/* The cells changed since the last screen copy as a 0-based inclusive rectangle (x1 > x2 when
 * only the cursor's shape changed): 1, or 0 when nothing changed (outputs untouched) or a
 * pointer is NULL. Console lock. */
QX_EXPORT int quillex_get_dirty_region(int *x1, int *y1, int *x2, int *y2) QX_NOEXCEPT;
/* Copies palette entries 0-15 (0x00RRGGBB) into out16: 1, or 0 for NULL. Console lock. */
QX_EXPORT int quillex_get_palette(uint32_t *out16) QX_NOEXCEPT;
/* Console width in cells. No lock. */
QX_EXPORT int quillex_get_screen_width(void) QX_NOEXCEPT;
/* Console height in cells. No lock. */
QX_EXPORT int quillex_get_screen_height(void) QX_NOEXCEPT;
/* 1-based cursor column. No lock. */
QX_EXPORT int quillex_get_cursor_x(void) QX_NOEXCEPT;
/* 1-based cursor row. No lock. */
QX_EXPORT int quillex_get_cursor_y(void) QX_NOEXCEPT;
/* 1 when the cursor is shown (visible, and its end row not above its start row), else 0. No
 * lock. */
QX_EXPORT int quillex_is_cursor_visible(void) QX_NOEXCEPT;
/* Cursor type: 0 none, 1 solid block, 2 the video mode's normal shape. No lock. */
QX_EXPORT int quillex_get_cursor_type(void) QX_NOEXCEPT;
/* First pixel row of the cursor within its cell. No lock. */
QX_EXPORT int quillex_get_cursor_start(void) QX_NOEXCEPT;
/* Last pixel row of the cursor within its cell. No lock. */
QX_EXPORT int quillex_get_cursor_end(void) QX_NOEXCEPT;
/* Non-zero when the cursor blinks. No lock. */
QX_EXPORT int quillex_get_cursor_blinks(void) QX_NOEXCEPT;
/* The foreground colour last given to vidkit_setcolour, as the ANSI engine does at each change
 * of rendition (PETSCII colour codes and vidkit_textattr leave it alone), as 0xRRGGBB: a true
 * colour as given, a palette index as its entry (entry 7 when any of bits 16-23 is set). No
 * lock. */
QX_EXPORT uint32_t quillex_get_vidkit_fg(void) QX_NOEXCEPT;

/* Rows stored (line 0 is the newest line that left the screen), the ring's capacity in rows
 * and its cells per row; zeros without engine. 1, or 0 for NULL. Bridge lock. */
QX_EXPORT int quillex_get_scrollback_info(scrollback_info *info) QX_NOEXCEPT;
/* Copies lines first_line, first_line + 1, ... (line_width cells each) as screen words, up to
 * count cells: the cells copied; 0 for NULL, count < 1, lines < 1 or a line not stored. The
 * indexes are the attribute's nibbles as on screen, but true colours are not mapped: a true
 * foreground keeps the attribute's nibble, a true background gives its low 4 bits. Bridge
 * lock. */
QX_EXPORT int quillex_get_scrollback_buffer(int first_line, int lines, uint32_t *words,
                                            int count) QX_NOEXCEPT;
/* As quillex_get_scrollback_buffer, and the cells' exact colours into fg_rgb and bg_rgb (each
 * may be NULL). Bridge lock. */
QX_EXPORT int quillex_get_scrollback_buffer_rgb(int first_line, int lines, uint32_t *words,
                                                uint32_t *fg_rgb, uint32_t *bg_rgb,
                                                int count) QX_NOEXCEPT;

/* Terminal size, each side 1-1000 (other sizes are ignored). A new size starts a fresh engine:
 * screen content, modes and scrollback are lost. Before quillex_init it is kept for init.
 * Bridge lock. */
QX_EXPORT void quillex_set_terminal_size(int width, int height) QX_NOEXCEPT;
/* Host screen-mode index 0-11 (others count as 0); 9, 10 and 11 are the Commodore modes and
 * select PETSCII. Restarts the engine on a blank screen. Bridge lock. */
QX_EXPORT void quillex_set_screen_mode(int index) QX_NOEXCEPT;
/* Restarts the engine on a blank screen: content, modes and scrollback are cleared. Bridge
 * lock. */
QX_EXPORT void quillex_clear_screen(void) QX_NOEXCEPT;
/* Selects the font whose description equals the text: 1, or 0 before quillex_init, for NULL,
 * an unknown description or a font without glyphs. Bridge lock. */
QX_EXPORT int quillex_set_font(const char *description) QX_NOEXCEPT;
/* Selects font number id (0-255): 1, or 0 for another number or a font without glyphs. Bridge
 * lock. */
QX_EXPORT int quillex_set_font_by_id(int id) QX_NOEXCEPT;
/* The number of the font the screen shows. No lock. */
QX_EXPORT int quillex_get_current_font_id(void) QX_NOEXCEPT;
/* Copies the screen's font as byte 0 glyph width (8), byte 1 glyph height h, then 256 glyphs
 * of h rows: 2 + 256 * h bytes, or 0 for NULL or a buffer too small. Once it has found the
 * font it sets the console's cell height to h (and the cursor shape with it), also when the
 * buffer then proves too small. Bridge lock, and the console lock inside it for the height. */
QX_EXPORT int quillex_get_font_bitmap(uint8_t *buffer, int size) QX_NOEXCEPT;

/* 1 when the pixel layer over the text holds a picture (sixel or APC image), else 0. No
 * lock. */
QX_EXPORT int quillex_has_sixel_data(void) QX_NOEXCEPT;
/* 1 when the pixel layer changed since it was last copied, else 0. No lock. */
QX_EXPORT int quillex_is_sixel_dirty(void) QX_NOEXCEPT;
/* The pixel layer's size (0 x 0 without a layer): 1, or 0 for a NULL pointer. No lock. */
QX_EXPORT int quillex_get_sixel_dimensions(int *width, int *height) QX_NOEXCEPT;
/* Copies the first count pixels of the layer (0xAARRGGBB, 0 empty), row by row, and marks the
 * layer unchanged: the pixels copied, 0 for NULL, count < 1 or no picture. Console lock. */
QX_EXPORT int quillex_get_sixel_buffer(uint32_t *pixels, int count) QX_NOEXCEPT;
/* Copies the whole layer (full non-zero) or its changed rectangle into pixels, a buffer of the
 * layer's size (stride in pixels), at the same places, and marks the layer unchanged; the out
 * values give the rectangle and the layer's size. Pixels copied; 0 when nothing changed, no
 * picture (also marked unchanged), pixels is NULL or an out pointer is NULL; -1 when width,
 * height or stride do not fit the layer. Console lock. */
QX_EXPORT int quillex_copy_sixel_pixels(uint32_t *pixels, int width, int height, int stride,
                                        int full, int *out_x, int *out_y, int *out_w, int *out_h,
                                        int *out_layer_w, int *out_layer_h) QX_NOEXCEPT;
/* Writes the size, palette, the cells of the first rows rows and the cursor as text to path:
 * 1, or 0 for NULL, rows < 1 or a file that cannot be created. Console lock. */
QX_EXPORT int quillex_debug_dump_screen(const char *path, int rows) QX_NOEXCEPT;

/* ---- Logs and files directory ---- */

/* Session log of received bytes (64 KiB; what finds no room is not kept) on or off; off empties
 * it. Own lock. */
QX_EXPORT void quillex_set_logging_enabled(int on) QX_NOEXCEPT;
/* Takes the oldest logged bytes, up to size (the rest stay for the next read): the bytes
 * copied, 0 for NULL, size < 1 or an empty log. Own lock. */
QX_EXPORT int quillex_get_logged_data(uint8_t *buffer, int size) QX_NOEXCEPT;
/* Copies the SSH debug log (the last connect's steps and messages, 16383 characters at most),
 * cut to size - 1 characters and a NUL: the characters copied, 0 for NULL or size < 1. Own
 * lock. */
QX_EXPORT int quillex_get_ssh_debug_log(char *buffer, int size) QX_NOEXCEPT;
/* Empties the SSH debug log (each connect does so too). Own lock. */
QX_EXPORT void quillex_clear_ssh_debug_log(void) QX_NOEXCEPT;
/* The directory of the per-user files (known server keys, the SSH client key); set it before
 * connecting, also before quillex_init. NULL and paths of 512 characters or more are ignored.
 * Own lock. */
QX_EXPORT void quillex_set_files_dir(const char *path) QX_NOEXCEPT;

/* ---- Key-event and mouse reports ---- */

/* Bit 0: the remote wants key press and release reports; bit 1: its second key mode. 0 when not
 * connected. No lock. */
QX_EXPORT int quillex_get_key_modes(void) QX_NOEXCEPT;
/* Reports key `code` (1..1023) pressed (non-zero) or released as ESC [ = code K or k, queued
 * whole or not at all (the remote never receives a cut report): 1 when the report was queued
 * for the remote; 0 when reporting is off, the code is out of range, the key's state did not
 * change, or the report could not be queued within 1 s (other threads' key reports and sends
 * ahead of it, no room, the connection went), and the key then keeps the state last reported.
 * Send: the second covers both the wait behind other key exports, which keep the reports in
 * order, and the wait for room; the key state's own lock is not held while it sends. */
QX_EXPORT int quillex_key_event(int code, int pressed) QX_NOEXCEPT;
/* Releases every key reported pressed (ascending, up to 64 codes a report, each queued whole or
 * not at all); while reporting is off, or for a report that cannot be queued, the keys are only
 * forgotten. When other key exports keep it waiting for its turn for 1 s, nothing changes and
 * the keys stay as reported. Send, like quillex_key_event, with one second for all its reports. */
QX_EXPORT void quillex_key_release_all(void) QX_NOEXCEPT;

/* Mouse event types and buttons of quillex_mouse_event: buttons 0, 1, 2, wheel up 3 and down 4;
 * for motion a negative button means none held. */
enum { MOUSE_PRESS = 0, MOUSE_RELEASE = 1, MOUSE_MOTION = 2 };

/* The host's switch for mouse reports, off at start; switching off forgets the remote's modes.
 * No lock. */
QX_EXPORT void quillex_mouse_set_enabled(int on) QX_NOEXCEPT;
/* 0 when off; else the remote's tracking mode (0, 9, 1000, 1002, 1003), plus 0x10000 with SGR.
 * No lock. */
QX_EXPORT int quillex_mouse_mode(void) QX_NOEXCEPT;
/* Sends the report of one event at a 1-based cell in the remote's form, queued whole or not at
 * all; the bytes sent, 0 when the remote's mode does not report it, when off, not connected or
 * the report could not be queued within 1 s. Send. */
QX_EXPORT int quillex_mouse_event(int type, int button, int x, int y) QX_NOEXCEPT;

QX_EXTERN_C_END

#endif
