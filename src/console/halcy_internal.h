// Internal interface of the console area: the console state and its unlocked helpers, the
// video-mode and palette tables, and the terminal engine's record and cross-file functions.
//
// File map (src/console/):
//   halcy_internal.h   this header: records, globals and helpers shared between the files below
//   vidkit.cc          console cells, cursor, attribute, rectangles, fonts, input ring, life cycle
//   vidkit_pixels.cc   pixel layer, host accessors, video-mode rule, palette and cursor shape
//   vidkit_tables.cc   vparams, palettes, dac_default, the CGA colours and find_vmode
//   vidkit_vmem.cc     the reference-counted cell ring and load_vmode
//   conio_fonts.h      the font table record (the table itself is generated into files of its own)
//   halcy_core.cc      engine record, life cycle, byte loop, control strings, text output, wrap
//   halcy_cursor.cc    coordinate frames, cursor moves, tabs, erase, scroll, scrollback ring
//   halcy_dispatch.cc  do_ansi: the interpreter of complete escape sequences
//   halcy_music.cc     the music-note queue and its thread
#ifndef QX_CONSOLE_HALCY_INTERNAL_H
#define QX_CONSOLE_HALCY_INTERNAL_H

#include <semaphore.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <cstddef>
#include <mutex>

#include "console/conio_fonts.h"
#include "quillexcore/halcy.h"
#include "quillexcore/vidkit.h"
#include "quillexcore/vidkit_tables.h"

// ---------------------------------------------------------------------------------------------
// Values that a host thread may read without the console lock while the engine writes them.
// Every access is a relaxed atomic load or store, which costs a plain move on x86-64, so the
// unlocked getters of the console are free of data races.
template <class T>
class relaxed {
public:
    constexpr relaxed(T v = T()) noexcept : v_(v) {}
    relaxed(const relaxed &) = delete;
    relaxed &operator=(const relaxed &) = delete;
    operator T() const noexcept { return v_.load(std::memory_order_relaxed); }
    relaxed &operator=(T v) noexcept
    {
        v_.store(v, std::memory_order_relaxed);
        return *this;
    }

private:
    std::atomic<T> v_;
};
static_assert(sizeof(relaxed<int32_t>) == 4 && sizeof(relaxed<uint32_t>) == 4);
static_assert(sizeof(screen_cell) == 12, "the cell layout is part of the exported interface");
static_assert(sizeof(text_info) == 11);

// ---------------------------------------------------------------------------------------------
// Console state (vidkit.cc, vidkit_pixels.cc)

struct console_attr {
    uint8_t attr;
    uint8_t flags;
    uint32_t fg;
    uint32_t bg;
};

// 0-based inclusive rectangle of changed cells; empty after the host read it (x1 > x2).
struct dirty_rect {
    relaxed<int32_t> x1, x2, y1, y2;
};

// Inclusive pixel rectangle; (0, 0, -1, -1) is empty.
struct pixel_rect {
    relaxed<int32_t> x1, y1, x2, y2;
};

enum { LAYER_WHOLE = 0x3FFFFFFF, LAYER_MAX_SIDE = 8192, CONSOLE_MAX_SIDE = 1000 };

struct console_state {
    screen_cell *cells = nullptr; // row-major grid; written under console_lock
    relaxed<int32_t> screen_width{80};
    relaxed<int32_t> screen_height{25};
    relaxed<int32_t> cursor_x{1}; // 1-based
    relaxed<int32_t> cursor_y{1};
    relaxed<uint32_t> cursor_visible{1};
    relaxed<int32_t> cursor_type{VDK_NORMALCURSOR};
    console_attr cur_attr{7, 0, 7, 0};
    relaxed<uint32_t> cells_dirty{0};
    dirty_rect cell_rect;
    std::mutex console_lock; // plain, not recursive
    uint32_t palette[65536] = {0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA,
                               0xAA5500, 0xAAAAAA, 0x555555, 0x5555FF, 0x55FF55, 0x55FFFF,
                               0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF};
    // pixel layer over the text
    uint32_t *layer_pixels = nullptr;
    relaxed<int32_t> layer_width{0};
    relaxed<int32_t> layer_height{0};
    relaxed<uint32_t> layer_dirty{0};
    relaxed<uint32_t> layer_has_data{0};
    pixel_rect layer_rect{0, 0, -1, -1};
    relaxed<int32_t> char_pixel_height{0};
    relaxed<int32_t> video_mode{-1};
    // cursor shape
    relaxed<int32_t> cursor_start{14};
    relaxed<int32_t> cursor_end{15};
    relaxed<uint32_t> cursor_blinks{1};
    int32_t mode_cursor_start = 14;
    int32_t mode_cursor_end = 15;
};

// The console interface record: its mode, the mouse-available flag that the mouse bridge sets,
// the option bits the engine reads and the table of back-end operations.
struct vdk_api_record {
    relaxed<int32_t> console_mode{0};
    relaxed<int32_t> mouse_available{0};
    relaxed<uint64_t> options{0};
    void *backend_ops[39] = {};
};

extern console_state linux_state;
extern vdk_api_record vdk_api;
extern text_info vdk_textinfo;
extern relaxed<uint32_t> linux_video_flags;
extern relaxed<int32_t> linux_default_font;
extern relaxed<int32_t> linux_current_font[4];
extern relaxed<uint32_t> vidkit_fg;
extern relaxed<uint32_t> vidkit_bg;
extern relaxed<int32_t> g_moving_text;

// The host bridge's primary font number, which setting font slot 1 updates.
extern relaxed<int32_t> g_current_font_id;

// The picture channel is told of every clear screen, with the console lock held.
void pic_screen_cleared();

// One "Quillex-VDK"-style diagnostic line on standard error, cut at 511 characters.
void vdk_log(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Whether the debug log switch (VANTREL_ZEB_DEBUG) is on; read once.
bool vdk_debug_enabled();

// Prints n bytes at the cursor as n vidkit_putch calls would, under one console lock hold:
// BEL is skipped, the cursor advances and wraps at the screen's last column. Returns n.
size_t vidkit_write_run(const uint8_t *text, size_t n);
// Writes copies of one cell over a screen rectangle as vidkit_vmem_puttext of a block of them
// would (clipped, dirty, pixels under it cleared). Returns 1, or 0 for an empty rectangle.
int vidkit_fill_cells(int x1, int y1, int x2, int y2, const screen_cell *cell);

// Video-mode rules (vidkit_pixels.cc); the caller holds the console lock or accepts a value read
// between two changes.
int vdk_current_video_mode();
void vdk_cell_pixel_size(int *cw, int *chh);
// Recomputes the mode cursor; console lock held.
void vdk_apply_mode_cursor_locked();
// Clears the pixel layer under a 1-based cell rectangle; console lock held.
void vdk_clear_pixels_under(int x1, int y1, int x2, int y2);
// Frees the pixel layer and empties its fields; console lock held.
void vdk_drop_pixel_layer();
// Marks the whole pixel layer changed; console lock held.
void vdk_widen_layer_rect_whole();

// ---------------------------------------------------------------------------------------------
// Tables (vidkit_tables.cc)

enum { VPARAMS_ROWS = 60, DAC_ENTRIES = 282, MODE_PALETTES = 9 };
extern const video_mode_row vparams[VPARAMS_ROWS];
extern const uint32_t palettes[MODE_PALETTES][16];
extern const uint8_t (&dac_default)[DAC_ENTRIES][3];
extern const uint32_t cga_colours[16];

#endif
