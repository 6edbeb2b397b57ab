// qxhost: the functions it takes from libquillexcore.so and its screen output helpers.
//
// Files: qxhost.cc (options, loading the library, the processing, render and input threads),
// screen_out.cc (text, cell dump, PNG and 24-bit colour terminal output of a screen copy),
// host_channels.cc (the extension queues, QUARN modules written to files and run in quarnhost).
#ifndef QX_TOOLS_QXHOST_H
#define QX_TOOLS_QXHOST_H

#include <cstdint>
#include <string>
#include <vector>

#include "quillexcore/extensions.h"
#include "quillexcore/quillex.h"

// Every bridge function qxhost calls, as (result, name, parameters).
#define QXHOST_FUNCTIONS(X)                                                                        \
    X(int, quillex_init, (void))                                                                   \
    X(void, quillex_destroy, (void))                                                               \
    X(int, quillex_connect, (const char *, int, int, const char *, const char *))                  \
    X(void, quillex_disconnect, (void))                                                            \
    X(int, quillex_is_connected, (void))                                                           \
    X(int, quillex_get_status_info, (char *, int))                                                 \
    X(void, quillex_set_emulated_bps, (int))                                                       \
    X(int, quillex_get_connection_stats, (connection_stats *))                                     \
    X(int, quillex_check_bell, (void))                                                             \
    X(int, quillex_wait_for_data, (int))                                                           \
    X(int, quillex_data_waiting, (void))                                                           \
    X(int, quillex_process_data, (void))                                                           \
    X(int, quillex_send_data, (const uint8_t *, int))                                              \
    X(int, quillex_send_string, (const char *))                                                    \
    X(int, quillex_push_zmodem_buffer, (void))                                                     \
    X(void, quillex_clear_zmodem_detected, (void))                                                 \
    X(int, quillex_check_audio_command, (void))                                                    \
    X(int, quillex_get_audio_command, (char *, int))                                               \
    X(int, quillex_get_screen_buffer_rgb, (uint32_t *, uint32_t *, uint32_t *, int))               \
    X(int, quillex_is_screen_dirty, (void))                                                        \
    X(int, quillex_get_palette, (uint32_t *))                                                      \
    X(int, quillex_get_screen_width, (void))                                                       \
    X(int, quillex_get_screen_height, (void))                                                      \
    X(int, quillex_get_cursor_x, (void))                                                           \
    X(int, quillex_get_cursor_y, (void))                                                           \
    X(int, quillex_is_cursor_visible, (void))                                                      \
    X(void, quillex_set_terminal_size, (int, int))                                                 \
    X(void, quillex_set_screen_mode, (int))                                                        \
    X(int, quillex_get_font_bitmap, (uint8_t *, int))                                              \
    X(int, quillex_get_current_font_id, (void))                                                    \
    X(int, quillex_get_sixel_dimensions, (int *, int *))                                           \
    X(int, quillex_copy_sixel_pixels,                                                              \
      (uint32_t *, int, int, int, int, int *, int *, int *, int *, int *, int *))                  \
    X(void, quillex_set_apc_cache_dir, (const char *))                                             \
    X(void, quillex_set_apc_audio_enabled, (int))                                                  \
    X(int, quillex_apc_audio_pull, (int16_t *, int))                                               \
    X(void, quillex_quarn_set_modules, (const char *))                                             \
    X(int, quillex_quarn_poll, (void *, int))                                                      \
    X(void, quillex_wm_set_enabled, (int))                                                         \
    X(int, quillex_wm_poll, (void *, int))                                                         \
    X(int, quillex_pic_poll, (void *, int))                                                        \
    X(int, quillex_ui_poll, (void *, int))                                                         \
    X(void, quillex_mouse_set_enabled, (int))                                                      \
    X(int, quillex_mouse_event, (int, int, int, int))                                              \
    X(int, quillex_key_event, (int, int))                                                          \
    X(void, quillex_key_release_all, (void))                                                       \
    X(int, quillex_osc_link_at, (int, int, int, char *, int, int *, int *))                        \
    X(void, quillex_set_files_dir, (const char *))                                                 \
    X(void, quillex_set_ssh_blank_login, (int))

struct qxhost_api {
#define QXHOST_FIELD(ret, name, params) ret(*name) params;
    QXHOST_FUNCTIONS(QXHOST_FIELD)
#undef QXHOST_FIELD
};

// The extension settings and what qxhost does with the host queues.
struct channel_options {
    std::string cache_dir;  // --cache
    std::string quarn_caps; // --quarn-caps
    bool quarn_caps_set = false;
    bool wm = false;         // --wm
    bool apc_audio = false;  // --apc-audio
    std::string queue_log;   // --queues: every polled message as "<queue> <length>\n<bytes>\n"
    std::string quarn_dir;   // --quarn-dir: modules written there as module-<n>.wasm
    std::string quarnhost;   // --quarnhost: started on each module written
    std::string quarn_input; // --quarn-input: records written to each module's input
    int quarn_wait_s = 20;   // --quarn-wait: how long to wait for a module's first frame
};

// Applies the settings after quillex_init (host_channels.cc).
void channels_setup(const qxhost_api &api, const channel_options &o);
// Drains every host queue; called after each batch on the processing thread.
void channels_poll(const qxhost_api &api);
// Waits for the modules' first frames, ends them; the " key=value" summary for --stats.
std::string channels_finish(int wait_s);

// One copy of the screen as the exports give it.
struct screen_copy {
    int width = 0, height = 0;
    int cursor_x = 1, cursor_y = 1;
    bool cursor_visible = true;
    std::vector<uint32_t> words, fg, bg;
    // The pixel layer over the cells (0xAARRGGBB, 0 = nothing drawn), when copied.
    int layer_width = 0, layer_height = 0;
    std::vector<uint32_t> layer;
};

// The font as quillex_get_font_bitmap gives it: 8 pixels wide, `height` rows per glyph.
struct font_bitmap {
    int height = 0;
    std::vector<uint8_t> glyphs; // 256 * height bytes
};

// The character of a screen word as UTF-8 (code page 437 glyphs, control bytes as their symbols).
std::string cp437_utf8(uint8_t ch);
// One line per row, each cell's character as UTF-8, trailing blanks kept.
std::string screen_text(const screen_copy &s);
// One line per row: each cell's word and both colours in hexadecimal.
std::string screen_cells(const screen_copy &s);
// Renders the cells with the font and the RGB colours, and the pixel layer over them, into a PNG
// file; false when not written.
bool write_png(const char *path, const screen_copy &s, const font_bitmap &font);
// Draws the screen on a terminal that understands 24-bit colour sequences.
std::string screen_ansi(const screen_copy &s);

#endif
