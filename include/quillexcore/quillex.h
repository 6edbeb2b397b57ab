/* The host bridge: the exported quillex_ family through which a desktop host drives the core.
 *
 * Threads: the bridge starts none; every export runs on the caller's thread. A host typically
 * runs a processing thread (quillex_wait_for_data, quillex_process_data), a render thread (the
 * screen exports) and its input thread (the send exports). The bridge lock serialises the engine;
 * the getters marked "no lock" may return a value one batch old. */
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

QX_EXPORT int quillex_init(void) QX_NOEXCEPT; /* 1 ready, 0 failed */
QX_EXPORT void quillex_destroy(void) QX_NOEXCEPT;
/* 1 connected, 0 not. Blocks until the connection is up or has failed. Host names over 64
 * characters, SSH user names over 30 and passwords over 128 are refused, as is a second connect
 * while one is pending. */
QX_EXPORT int quillex_connect(const char *host, int port, int protocol, const char *user,
                              const char *password) QX_NOEXCEPT;
/* Also aborts a connect pending on another thread (it then returns 0). */
QX_EXPORT void quillex_disconnect(void) QX_NOEXCEPT;
QX_EXPORT int quillex_is_connected(void) QX_NOEXCEPT;
QX_EXPORT int quillex_get_status_info(char *buffer, int size) QX_NOEXCEPT; /* characters copied */
QX_EXPORT void quillex_set_ssh_blank_login(int on) QX_NOEXCEPT;
QX_EXPORT void quillex_set_hide_status_line(int on) QX_NOEXCEPT;
QX_EXPORT void quillex_push_input(const uint8_t *bytes, int length) QX_NOEXCEPT;
QX_EXPORT void quillex_set_emulated_bps(int bps) QX_NOEXCEPT;
QX_EXPORT int quillex_get_effective_bps(void) QX_NOEXCEPT;
QX_EXPORT int
quillex_get_connection_stats(connection_stats *stats) QX_NOEXCEPT; /* 1, or 0 for NULL */
QX_EXPORT int quillex_check_bell(void) QX_NOEXCEPT;

/* ---- Received data and sending ---- */

enum {
    PROCESS_ZMODEM_DOWNLOAD = -100,
    PROCESS_ZMODEM_UPLOAD_READY = -101,
    PROCESS_THROTTLED = -102
};

QX_EXPORT int quillex_wait_for_data(int milliseconds) QX_NOEXCEPT;
QX_EXPORT int quillex_data_waiting(void) QX_NOEXCEPT;
/* Bytes handed on, 0, or one of the PROCESS_ values. */
QX_EXPORT int quillex_process_data(void) QX_NOEXCEPT;
QX_EXPORT int quillex_send_data(const uint8_t *bytes, int length) QX_NOEXCEPT;
QX_EXPORT int quillex_send_key(int byte) QX_NOEXCEPT;
QX_EXPORT int quillex_send_string(const char *text) QX_NOEXCEPT;

QX_EXPORT int quillex_is_zmodem_detected(void) QX_NOEXCEPT;
QX_EXPORT int quillex_get_zmodem_buffer(uint8_t *buffer, int size) QX_NOEXCEPT;
QX_EXPORT void quillex_clear_zmodem_detected(void) QX_NOEXCEPT;
QX_EXPORT int quillex_push_zmodem_buffer(void) QX_NOEXCEPT;
/* Paths of 512 characters or more are refused. */
QX_EXPORT void quillex_queue_upload(const char *path) QX_NOEXCEPT;
QX_EXPORT int quillex_is_upload_queued(void) QX_NOEXCEPT;
QX_EXPORT int quillex_is_upload_ready(void) QX_NOEXCEPT;
QX_EXPORT int quillex_get_queued_upload(char *buffer, int size) QX_NOEXCEPT;
QX_EXPORT void quillex_clear_upload_queue(void) QX_NOEXCEPT;

QX_EXPORT int quillex_check_audio_command(void) QX_NOEXCEPT;
/* Characters copied; -1 when the next command does not fit (it stays queued). */
QX_EXPORT int quillex_get_audio_command(char *buffer, int size) QX_NOEXCEPT;

/* ---- Screen, scrollback, font and pixel layer ---- */

/* Screen word: bits 0-7 character, 8-15 attribute, 16-19 foreground index, 23 underline,
 * 24-27 background index. RGB arrays hold 0x00RRGGBB per cell. */
typedef struct scrollback_info {
    uint32_t lines_filled;
    uint32_t capacity;
    uint32_t line_width;
} scrollback_info;

QX_EXPORT int quillex_get_screen_buffer(uint32_t *words, int count) QX_NOEXCEPT;
QX_EXPORT int quillex_get_screen_buffer_rgb(uint32_t *words, uint32_t *fg_rgb, uint32_t *bg_rgb,
                                            int count) QX_NOEXCEPT;
QX_EXPORT int quillex_is_screen_dirty(void) QX_NOEXCEPT;
QX_EXPORT int quillex_get_dirty_region(int *x1, int *y1, int *x2, int *y2) QX_NOEXCEPT;
QX_EXPORT int quillex_get_palette(uint32_t *out16) QX_NOEXCEPT;
QX_EXPORT int quillex_get_screen_width(void) QX_NOEXCEPT;
QX_EXPORT int quillex_get_screen_height(void) QX_NOEXCEPT;
QX_EXPORT int quillex_get_cursor_x(void) QX_NOEXCEPT;
QX_EXPORT int quillex_get_cursor_y(void) QX_NOEXCEPT;
QX_EXPORT int quillex_is_cursor_visible(void) QX_NOEXCEPT;
QX_EXPORT int quillex_get_cursor_type(void) QX_NOEXCEPT;
QX_EXPORT int quillex_get_cursor_start(void) QX_NOEXCEPT;
QX_EXPORT int quillex_get_cursor_end(void) QX_NOEXCEPT;
QX_EXPORT int quillex_get_cursor_blinks(void) QX_NOEXCEPT;
QX_EXPORT uint32_t quillex_get_vidkit_fg(void) QX_NOEXCEPT;

QX_EXPORT int quillex_get_scrollback_info(scrollback_info *info) QX_NOEXCEPT;
QX_EXPORT int quillex_get_scrollback_buffer(int first_line, int lines, uint32_t *words,
                                            int count) QX_NOEXCEPT;
QX_EXPORT int quillex_get_scrollback_buffer_rgb(int first_line, int lines, uint32_t *words,
                                                uint32_t *fg_rgb, uint32_t *bg_rgb,
                                                int count) QX_NOEXCEPT;

QX_EXPORT void quillex_set_terminal_size(int width, int height) QX_NOEXCEPT;
QX_EXPORT void quillex_set_screen_mode(int index) QX_NOEXCEPT;
QX_EXPORT void quillex_clear_screen(void) QX_NOEXCEPT;
QX_EXPORT int quillex_set_font(const char *description) QX_NOEXCEPT;
QX_EXPORT int quillex_set_font_by_id(int id) QX_NOEXCEPT;
QX_EXPORT int quillex_get_current_font_id(void) QX_NOEXCEPT;
/* Byte 0 glyph width (8), byte 1 glyph height h, then 256 glyphs of h rows; 2 + 256 * h bytes. */
QX_EXPORT int quillex_get_font_bitmap(uint8_t *buffer, int size) QX_NOEXCEPT;

QX_EXPORT int quillex_has_sixel_data(void) QX_NOEXCEPT;
QX_EXPORT int quillex_is_sixel_dirty(void) QX_NOEXCEPT;
QX_EXPORT int quillex_get_sixel_dimensions(int *width, int *height) QX_NOEXCEPT;
QX_EXPORT int quillex_get_sixel_buffer(uint32_t *pixels, int count) QX_NOEXCEPT;
QX_EXPORT int quillex_copy_sixel_pixels(uint32_t *pixels, int width, int height, int stride,
                                        int full, int *out_x, int *out_y, int *out_w, int *out_h,
                                        int *out_layer_w, int *out_layer_h) QX_NOEXCEPT;
QX_EXPORT int quillex_debug_dump_screen(const char *path, int rows) QX_NOEXCEPT;

/* ---- Logs and files directory ---- */

QX_EXPORT void quillex_set_logging_enabled(int on) QX_NOEXCEPT;
/* Bytes copied; bytes beyond size stay for the next read. */
QX_EXPORT int quillex_get_logged_data(uint8_t *buffer, int size) QX_NOEXCEPT;
QX_EXPORT int quillex_get_ssh_debug_log(char *buffer, int size) QX_NOEXCEPT;
QX_EXPORT void quillex_clear_ssh_debug_log(void) QX_NOEXCEPT;
QX_EXPORT void quillex_set_files_dir(const char *path) QX_NOEXCEPT;

/* ---- Key-event and mouse reports ---- */

/* Bit 0: the remote wants key press and release reports; bit 1: its second key mode. 0 when not
 * connected. */
QX_EXPORT int quillex_get_key_modes(void) QX_NOEXCEPT;
/* Reports key `code` (1..1023) pressed (non-zero) or released as ESC [ = code K or k; 1 when a
 * report was made, 0 when reporting is off, the code is out of range or the key's state did not
 * change. */
QX_EXPORT int quillex_key_event(int code, int pressed) QX_NOEXCEPT;
/* Releases every key reported pressed (ascending, up to 64 codes a report). */
QX_EXPORT void quillex_key_release_all(void) QX_NOEXCEPT;

/* Mouse event types and buttons of quillex_mouse_event: buttons 0, 1, 2, wheel up 3 and down 4;
 * for motion a negative button means none held. */
enum { MOUSE_PRESS = 0, MOUSE_RELEASE = 1, MOUSE_MOTION = 2 };

/* The host's switch for mouse reports, off at start; switching off forgets the remote's modes. */
QX_EXPORT void quillex_mouse_set_enabled(int on) QX_NOEXCEPT;
/* 0 when off; else the remote's tracking mode (0, 9, 1000, 1002, 1003), plus 0x10000 with SGR. */
QX_EXPORT int quillex_mouse_mode(void) QX_NOEXCEPT;
/* Sends the report of one event at a 1-based cell in the remote's form; the bytes sent, 0 when
 * the remote's mode does not report it. */
QX_EXPORT int quillex_mouse_event(int type, int button, int x, int y) QX_NOEXCEPT;

QX_EXTERN_C_END

#endif
