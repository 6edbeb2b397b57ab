// Internal interface of the console area: the console state and its unlocked helpers, the
// video-mode and palette tables, and the terminal engine's record and cross-file functions.
//
// File map (src/console/):
//   halcy_internal.h   this header: records, globals and helpers shared between the files below
//   vidkit.cc          console cells, cursor, attribute, rectangles, fonts, input ring, life cycle
//   vidkit_pixels.cc   pixel layer, host accessors, video-mode rule, palette and cursor shape
//   vidkit_tables.cc   vparams, palettes, dac_default, the CGA colours and find_vmode
//   vidkit_vmem.cc     the reference-counted cell ring and load_vmode
//   conio_fonts.h      the font table record; conio_fonts_*.cc hold the generated table and glyphs
//   halcy_core.cc      engine record, life cycle, the emulations' table, the byte loop, control
//                      strings, text output, wrap
//   halcy_ansi.cc      the ANSI-BBS emulation's byte rules: escape collection and its grammar,
//                      the ground state's quick loop
//   halcy_petscii.cc   PETSCII (Commodore); halcy_atascii.cc ATASCII (Atari 8-bit); halcy_vt52.cc
//                      VT52 (Atari ST); halcy_teletext.cc Prestel and BBC Mode 7
//   vidkit_cp.cc       code-page conversions; vidkit_cp_tables.cc their generated tables
//   halcy_cursor.cc    coordinate frames, cursor moves, tabs, erase, scroll, scrollback ring
//   halcy_dispatch.cc  do_ansi: ESC and CSI sequences, parameters, control-string ends, soft fonts
//   halcy_sgr.cc       SGR, reverse video, 256 and direct colours, the palette strings (OSC 4/104/10/11)
//   halcy_modes.cc     DEC private and engine modes, saving and restoring them, every report
//   halcy_music.cc     ANSI music: collecting and parsing music strings, the note queue and
//                      the thread that plays it through the tone interface
//   halcy_sixel.cc     the sixel decoder: images drawn band by band into the pixel layer
//   halcy_macro.cc     macro definitions (plain and hexadecimal) and their replay
//   console_host.cc    the print path vidkit_cputs, the pixel, colour and cursor hooks, and what
//                      the console calls outside itself through the host hooks (console_host.h):
//                      picture clear, tones, downloaded fonts, OSC 800
#ifndef QX_CONSOLE_HALCY_INTERNAL_H
#define QX_CONSOLE_HALCY_INTERNAL_H

#include <semaphore.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <mutex>
#include <thread>
#include <memory>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "console/conio_fonts.h"
#include "runtime/log.h"
#include "quillexcore/halcy.h"
#include "quillexcore/link_list.h"
#include "quillexcore/vidkit.h"
#include "quillexcore/vidkit_tables.h"

// ---------------------------------------------------------------------------------------------
// Values that a host thread may read without the console lock while the engine writes them.
// Every access is a relaxed atomic load or store, which costs a plain move on x86-64, so the
// unlocked getters of the console are free of data races.
template <class T> class relaxed {
  public:
    constexpr relaxed(T v = T()) noexcept : v_(v) {}
    relaxed(const relaxed &) = delete;
    relaxed &operator=(const relaxed &o) noexcept { return *this = T(o); }
    operator T() const noexcept { return v_.load(std::memory_order_relaxed); }
    relaxed &operator=(T v) noexcept {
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

constexpr int LAYER_WHOLE = 0x3FFFFFFF;
constexpr int LAYER_MAX_SIDE = 8192;
constexpr int CONSOLE_MAX_SIDE = 1000;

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
    // pixel layer over the text: layer_pixels is its block of storage rows, layer_pitch pixels
    // apart, and layer_row_at says which storage row holds each pixel row of the layer (see
    // layer_row_at below); NULL without a layer.
    uint32_t *layer_pixels = nullptr;
    relaxed<int32_t> layer_width{0};
    relaxed<int32_t> layer_height{0};
    relaxed<uint32_t> layer_dirty{0};
    relaxed<uint32_t> layer_has_data{0};
    pixel_rect layer_rect{0, 0, -1, -1};
    // Counts the layer's changes other than drawing into it: dropped, cleared (whole or under
    // text), resized, scrolled. A drawing prepared against one count is not put in place once
    // the count has moved on, so it cannot undo such a change that came after its command.
    relaxed<uint64_t> layer_generation{0};
    relaxed<int32_t> char_pixel_height{0};
    relaxed<int32_t> video_mode{-1};
    // cursor shape
    relaxed<int32_t> cursor_start{14};
    relaxed<int32_t> cursor_end{15};
    relaxed<uint32_t> cursor_blinks{1};
    int32_t mode_cursor_start = 14;
    int32_t mode_cursor_end = 15;
    // The work done since the console started, in units of about one cell written, moved, read
    // or cleared, one pixel drawn, moved or cleared, or one byte taken by the engine's stoppable
    // loop: what a stretch under the lock cost, whatever the bytes that asked for it. Only the
    // thread doing the work writes it (relaxed: a test reads it between calls).
    relaxed<uint64_t> work{0};
    // The count at which the engine's stoppable write (halcy_write_some) ends between two steps,
    // the rest of the bytes and any replay left for the next call; UINT64_MAX: it never does.
    relaxed<uint64_t> work_stop_at{UINT64_MAX};
    // The monotonic time (ns) past which that write also ends, whatever the count says: the
    // count is only as good as the places that charge it, and work a change forgets to charge
    // must still end the hold. Read every HOLD_CLOCK_STEPS steps; UINT64_MAX: never.
    relaxed<uint64_t> work_deadline_ns{UINT64_MAX};
    // Pixels drawn into the layer since it was last cleared whole: what clearing it costs.
    uint64_t layer_drawn = 0;
    // The layer's block is a mapping of its own (a large layer), not from the heap.
    bool layer_mapped = false;
    // For each pixel row of the layer, the columns [begin, end) outside which it holds nothing
    // (empty when end <= begin): what widening the layer copies, scrolling moves and clearing
    // under text zeroes, rather than every row whole.
    int32_t layer_row_begin[LAYER_MAX_SIDE] = {};
    int32_t layer_row_end[LAYER_MAX_SIDE] = {};
    // The storage row of each pixel row of the layer: a scroll moves these indexes and clears
    // only the rows that come in empty, not the pixels of every row it moves (a line feed over
    // a layer 8192 rows tall moved a quarter of a gigabyte). Rows past the layer's height are
    // their own storage rows; a storage row holds nothing outside its pixel row's drawn columns,
    // so the empty rows' storage is interchangeable. A block from the heap is put in order (each
    // row its own) only when the host asks for the block itself (linux_vidkit_get_pixel_buffer);
    // a mapped one never is (the host gets a copy in order).
    uint16_t layer_row_at[LAYER_MAX_SIDE] = {};
    bool layer_in_order = true; // layer_row_at is the identity
    // Pixels from one storage row to the next: the layer's width for a layer from the heap;
    // LAYER_MAX_SIDE for a mapped one, so that widening it moves nothing.
    int32_t layer_pitch = 0;
    // Pixels the block holds (a mapped layer's block is laid out for the largest layer).
    size_t layer_capacity = 0;
    // The 4 KiB pages of a mapped block that were ever written since it was mapped fresh: a page
    // that was not reads as zero and costs a fault when first written, which is what a picture
    // one pixel wide down a tall layer costs per row; clearing passes over such pages.
    static constexpr size_t LAYER_PAGE_WORDS =
        size_t(LAYER_MAX_SIDE) * LAYER_MAX_SIDE * sizeof(uint32_t) / 4096 / 64;
    uint64_t layer_pages[LAYER_PAGE_WORDS] = {};
    uint64_t layer_pages_touched = 0; // pages set in layer_pages
    // The host's copy of a mapped layer, its rows the layer's width apart, for
    // linux_vidkit_get_pixel_buffer: brought up to date there, the rows changed since the last
    // copy, each as far as it was or is drawn. Packing the block itself for the host would make
    // the next widening move every row back in the engine's own step.
    uint32_t *layer_view = nullptr;
    int32_t layer_view_width = 0;
    int32_t layer_view_begin[LAYER_MAX_SIDE] = {}; // each view row's columns that may be nonzero
    int32_t layer_view_end[LAYER_MAX_SIDE] = {};
    pixel_rect layer_view_rect{0, 0, -1, -1}; // the rows changed since the copy was made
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

// Adds n units to the work done (see console_state::work).
inline void console_charge(uint64_t n) { linux_state.work = linux_state.work + n; }
// Steps of the engine's stoppable loop between two reads of the clock against work_deadline_ns.
constexpr uint32_t HOLD_CLOCK_STEPS = 64;
// What every step of that loop costs besides what it charges: a step that changes nothing still
// reads its bytes and decides.
constexpr uint64_t STEP_WORK = 8;
// Whether the stoppable write is past its deadline; when it is, the work count's stop is brought
// forward to the count reached, so that every check of the count stops the write from here on.
bool console_hold_overdue();
// For tests: every count is carried out one step at a time (a REP prints each copy, SU scrolls
// once per line, CHT tabs once per stop), so that what the folds of large counts give can be
// compared with what the steps give. Off in the library's use.
extern relaxed<bool> halcy_folds_off;
// For tests: the steps the counted sequences asked for (a REP's copies, an SU's or SD's lines,
// a CHT's stops), added up as each is carried out and before any fold: what carrying them out
// with the folds off would cost, so that a test can leave out a stream that would take too long
// that way before it feeds the stream so.
extern relaxed<uint64_t> halcy_count_steps;
inline void halcy_count_asked(uint64_t n) {
    const uint64_t s = halcy_count_steps;
    halcy_count_steps = n > UINT64_MAX - s ? UINT64_MAX : s + n;
}
extern vdk_api_record vdk_api;
extern text_info vdk_textinfo;
extern relaxed<uint32_t> linux_video_flags;
extern relaxed<int32_t> linux_default_font;
extern relaxed<int32_t> linux_current_font[4];
extern relaxed<uint32_t> vidkit_fg;
extern relaxed<uint32_t> vidkit_bg;
extern relaxed<int32_t> g_moving_text;

// The primary font number the host reads, which setting font slot 1 updates (vidkit.cc).
extern relaxed<int32_t> g_current_font_id;

// ---------------------------------------------------------------------------------------------
// Holding the console lock across a stretch of engine work.
//
// A batch of received text is thousands of console operations; taking the lock for each one cost
// the engine a fifth of its time. The engine instead holds the lock for the whole batch
// (console_hold), and every console operation called on the holding thread runs without locking
// again. Another thread that locks the console sees the screen before or after the batch, never a
// state in the middle of it, so it can see nothing that it could not see with one lock per
// operation. The hold is let go around every call into code outside the engine and the console
// (hooks, the host's callbacks: console_hold_pause), which are called without the console lock;
// only the OSC, cell and region hooks, which must not call the console, run within it.
//
// vdk_hold_owner is the holding thread (no thread when nobody holds); it is written only by the
// holder while the lock is held, so a thread reads its own id there exactly when it holds.
extern std::atomic<std::thread::id> vdk_hold_owner;

inline bool vdk_held_by_caller() {
    return vdk_hold_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

// Host threads waiting in linux_vidkit_lock, and how many times one got the lock after waiting:
// the engine lets a waiting host in before it takes its next hold.
extern std::atomic<int32_t> vdk_host_waiting;
extern std::atomic<uint64_t> vdk_host_entries;

// Takes the hold (nested holds on the holding thread only count up) and lets it go; the first
// lets a host thread waiting for the console lock in first.
void vdk_hold_begin();
void vdk_hold_end();
// Lets go of the calling thread's hold whatever its depth; returns the depth to give back to
// vdk_hold_resume (0 when the thread held nothing, and resuming 0 takes nothing).
int vdk_hold_suspend();
void vdk_hold_resume(int depth);

class console_hold {
  public:
    console_hold() { vdk_hold_begin(); }
    ~console_hold() { vdk_hold_end(); }
    console_hold(const console_hold &) = delete;
    console_hold &operator=(const console_hold &) = delete;
};

// Around a call out of the engine: the console lock is free while it runs.
class console_hold_pause {
  public:
    console_hold_pause() : depth_(vdk_hold_suspend()) {}
    ~console_hold_pause() { vdk_hold_resume(depth_); }
    console_hold_pause(const console_hold_pause &) = delete;
    console_hold_pause &operator=(const console_hold_pause &) = delete;

  private:
    int depth_;
};

// The lock of one console operation: taken unless the calling thread holds the console already.
class console_guard {
  public:
    console_guard() : took_(!vdk_held_by_caller()) {
        if (took_)
            linux_state.console_lock.lock();
    }
    ~console_guard() {
        if (took_)
            linux_state.console_lock.unlock();
    }
    console_guard(const console_guard &) = delete;
    console_guard &operator=(const console_guard &) = delete;

  private:
    bool took_;
};

// The host is told of every clear screen, with the console lock held (console_host.cc).
void console_host_screen_cleared();

// The console's lines on standard error: "Quillex-VDK[ ERROR| WARN]: text".
#define vdk_log(level, ...) qx_log::line(qx_log::VDK, (level), __VA_ARGS__)
// Whether the debug log switch (VANTREL_ZEB_DEBUG) is on; read once.
bool vdk_debug_enabled();

// Prints n bytes at the cursor as n vidkit_putch calls would, under one console lock hold:
// BEL is skipped, the cursor advances and wraps at the screen's last column. Returns n.
size_t vidkit_write_run(const uint8_t *text, size_t n);
// vidkit_write_run for a caller that holds the console (console_hold) and a text without BEL
// that ends short of the last column of the cursor's row and leaves the cursor at column limit
// at most: written without the lock test and the wrap, and true. False, nothing done, for any
// other text.
bool vidkit_write_row_held(const uint8_t *text, size_t n, int limit);
// For a caller that holds the console (console_hold): the characters of the n cells of screen
// row y from column x, which must lie on the screen, into out.
void vidkit_row_bytes_held(int x, int y, int n, uint8_t *out);
// The stamp of screen row y (0 for a row off the screen): every write to the row's cells gives it
// a new stamp, one never given before, except that a move of rows straight up or down gives each
// row the stamp of the row whose cells it takes (in the columns moved). A row whose stamp is the
// same as when it was read shows the same cells there, as far as the console's own functions
// go. (A stamp may also change when the row was not written: rows far down share one.)
uint64_t vidkit_row_stamp(int y);
// For a caller that holds the console (console_hold), when the rectangle is the screen's width
// from its top row down to row y2 (at least 2, and fewer rows below it than half its own), and no
// pixel layer has something drawn: scrolls the rectangle up by one row as
// vidkit_movetext(1, 2, w, y2, 1, 1) and then vidkit_fill_cells(1, y2, w, y2, blank) do, after
// copying, when save is not null, save_n cells of the top row from column save_x into save (which
// must lie on the screen); true. False, nothing done, otherwise.
bool vidkit_scroll_screen_up_held(int x1, int y1, int x2, int y2, const screen_cell *blank,
                                  screen_cell *save, int save_x, int save_n);
// Writes copies of one cell over a screen rectangle as vidkit_vmem_puttext of a block of them
// would (clipped, dirty, pixels under it cleared). Returns 1, or 0 for an empty rectangle.
int vidkit_fill_cells(int x1, int y1, int x2, int y2, const screen_cell *cell);
// Scrolls a screen rectangle of at least two rows by k rows (up, or down), in one pass, as k
// scrolls of one row do, each a vidkit_movetext of the rows that stay and a vidkit_fill_cells of
// the row it leaves with the blank: the cells, and the pixels, which move with the rows only when
// the rectangle spans the screen's width. Rectangles of one row, and a k below 1, do nothing.
void vidkit_scroll_rows(int x1, int y1, int x2, int y2, int k, bool up, const screen_cell *blank);
// Sets the colours of new text as vidkit_textattr(attr) and then vidkit_setcolour(fg, bg) would
// (the underline stays), under one console lock hold. Inline: the teletext emulations give the
// row state's colours at every cursor move and row evaluation. The _held forms here are for a
// caller that holds the console (console_hold): they skip the test of who holds it.
inline void vidkit_set_colours_held(uint8_t attr, uint32_t fg, uint32_t bg) {
    console_attr &a = linux_state.cur_attr;
    a.attr = attr;
    a.fg = fg;
    a.bg = bg;
    vidkit_fg = fg;
    vidkit_bg = bg;
}
inline void vidkit_set_colours(uint8_t attr, uint32_t fg, uint32_t bg) {
    console_guard g;
    vidkit_set_colours_held(attr, fg, bg);
}
// Sets the rendition of new text as vidkit_set_colours and vidkit_setunderline(underline) in
// turn would, under one console lock hold. Inline: the engine sets the pen after every
// rendition.
inline void vidkit_set_pen_held(uint8_t attr, uint32_t fg, uint32_t bg, int underline) {
    vidkit_set_colours_held(attr, fg, bg);
    console_attr &a = linux_state.cur_attr;
    if (underline & 0xFF)
        a.flags |= CELL_FLAG_UNDERLINE;
    else
        a.flags &= uint8_t(~CELL_FLAG_UNDERLINE);
}
inline void vidkit_set_pen(uint8_t attr, uint32_t fg, uint32_t bg, int underline) {
    console_guard g;
    vidkit_set_pen_held(attr, fg, bg, underline);
}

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
// Clears every pixel of the layer (the caller marks the change); console lock held. It costs what
// was drawn since the last such clear, not the layer's size.
void vdk_clear_layer_whole();
// Moves pixel rows [src, src + n) of the layer to dst as text rows carry the picture over them:
// a row coming from outside the layer comes in empty, one moved outside it is gone, and the
// source rows that no destination row writes over are emptied. Only the columns each row has
// drawn are copied or cleared, and charged; the changed rectangle takes those columns of the
// rows that changed. The caller counts the change (vdk_layer_changed). Console lock held.
void vdk_move_layer_rows(int64_t src, int64_t dst, int64_t n);
// Empties pixel rows [y1, y2) of the layer (rows outside it are skipped) in the same way.
void vdk_empty_layer_rows(int64_t y1, int64_t y2);
// Marks the whole pixel layer changed; console lock held.
void vdk_widen_layer_rect_whole();
// linux_vidkit_setpixels in bands: grows the layer for the whole rectangle as that call does, but
// draws only `rows` of the rectangle's rows from its first + skip on, and no more rows once the
// work of those drawn reaches `budget` (at least one row). Returns the rows that count as done
// (the rows asked for, unless the budget ended the band first; 0 when nothing could be drawn).
// Drawing every band gives what one call gives, while each band holds the console lock only for
// its own rows.
uint32_t vdk_setpixels_rows(int x1, int y1, int x2, int y2, int src_x, int src_y, int mask_x,
                            int mask_y, const apc_pixmap *pixmap, const apc_mask *mask,
                            uint32_t skip, uint32_t rows, uint64_t budget);
// What drawing rows [y1, y2] of columns [x1, x2] into the layer would cost in work, besides the
// pixels themselves: the pages of the layer's block it would write first. Console lock held.
uint64_t vdk_draw_page_work(int x1, int y1, int x2, int y2);
// Pixel row y of the layer as it is stored (layer_width pixels), NULL without a layer or outside
// it; console lock held. The way to read the layer inside the library: the block itself is in
// order only after linux_vidkit_get_pixel_buffer.
const uint32_t *vdk_layer_row(int y);
// Copies the layer's first `count` pixels (at most its width x height), row after row, to dst;
// console lock held. The pages of the block never written are copied as zeros unread.
void vdk_copy_layer_pixels(uint32_t *dst, size_t count);
// The layer's change count (see console_state::layer_generation). Changes come under the bridge
// lock, so a reader holding it sees a settled value.
inline uint64_t vdk_layer_generation() { return linux_state.layer_generation; }
// Counts one change of the layer other than drawing; console lock held.
inline void vdk_layer_changed() { linux_state.layer_generation = linux_state.layer_generation + 1; }
// Puts the cell grid's rows back in order after whole-screen scrolls during a hold; console lock
// held.
void vdk_flatten_rows();

// ---------------------------------------------------------------------------------------------
// Tables (vidkit_tables.cc)

constexpr int VPARAMS_ROWS = 60;
constexpr int DAC_ENTRIES = 282;
constexpr int MODE_PALETTES = 9;
extern const video_mode_row vparams[VPARAMS_ROWS];
extern const uint32_t palettes[MODE_PALETTES][16];
extern const uint8_t (&dac_default)[DAC_ENTRIES][3];
extern const uint32_t cga_colours[16];

// ---------------------------------------------------------------------------------------------
// Terminal engine
//
// How the engine meets the console. The console positions absolutely and ignores its window; the
// engine keeps every position it hands the console in its own current frame (the terminal, or
// the scroll region in origin mode) and converts to screen coordinates itself. Engine code never
// calls vidkit_gotoxy, vidkit_wherex or vidkit_wherey directly: it uses halcy_cursor_get and
// halcy_cursor_set, which convert. After every printed run and every wrap the console cursor is
// where the engine's position says, so a run may be cut anywhere without changing the result.
//
// How a sequence reaches the dispatcher. The ANSI-BBS escape rule collects the bytes after ESC
// (ansi_escape_state); once the grammar says the sequence is complete it calls do_ansi with the
// reply buffer, speed pointer and the last printed byte; do_ansi empties the collector and
// esc_len. A sequence that lies complete in the input is carried out from there. do_ansi
// reaches the running call's context through engine->call when it needs to feed bytes again
// (macros): halcy_feed runs the byte loop without the per-call prologue, so re-entered bytes
// continue from the real cursor. halcy_write itself detects nesting and does the same.

// mode_flags bits
constexpr uint32_t MODE_AUTOWRAP = 0x1;
constexpr uint32_t MODE_ORIGIN = 0x2;
constexpr uint32_t MODE_SIXEL_SCROLL = 0x4;
constexpr uint32_t MODE_LR_MARGINS = 0x8;
constexpr uint32_t MODE_BRACKETED_PASTE = 0x10;
constexpr uint32_t MODE_BACKARROW_BS = 0x20;

// last_column_flags bits
constexpr uint32_t LCF_WRAP_PENDING = 0x1;
constexpr uint32_t LCF_DELAYED_WRAP = 0x2;
constexpr uint32_t LCF_LOCKED = 0x4;

enum { CTRL_NONE = 0, CTRL_APC = 1, CTRL_DCS = 2, CTRL_OSC = 3, CTRL_PM = 4, CTRL_SOS = 5 };

constexpr int ESCBUF_SIZE = 1024;
constexpr int ESC_MAX = 1023; // an unfinished sequence of this many bytes is printed as text
constexpr int TEXT_BUF_SIZE = 2048;
constexpr int TEXT_FLUSH_AT = 1023;
constexpr uint64_t CTRL_STRING_START = 1024;
constexpr uint32_t CELL_RUN_MAX = 512;
// A control string's buffer doubles up to this size; a longer string loses its text and is not
// handed on. One remote string may not claim more memory than any command it carries needs.
constexpr uint64_t CTRL_STRING_MAX = uint64_t(64) << 20;
constexpr int FONT_DL_BUF = 4097;
constexpr int MUSIC_BUF = 1024;
// The most notes the music queue holds: background notes can be sent faster than they play.
constexpr int MUSIC_QUEUE_MAX = 4096;
constexpr int MACRO_SLOTS = 64;
constexpr int HALCY_TAB_STOPS = 19;
constexpr int DA_REPLY_SIZE = 1024;

extern const int32_t halcy_tabs[HALCY_TAB_STOPS];

// One queued ANSI-music note.
struct music_note {
    int32_t note;   // -1 for a pause
    int32_t length; // 1-64, a quarter is 4
    int32_t dotted;
    int32_t tempo;      // quarter notes per minute
    int32_t style;      // 0 normal, 1 legato, 2 staccato
    int32_t foreground; // the writer waits for it
};

// The sixel decoder's state (halcy_sixel.cc). Reset zeroes the record after freeing the two
// buffers.
struct halcy_sixel {
    int32_t sixel_state;   // 0 none, 1 DCS being examined, 2 decoding
    uint32_t *band_pixels; // the band: band_w x band_h palette indexes
    uint8_t *band_mask;    // one bit per band pixel, mask_stride bytes a row; set = paint
    int32_t aspect, hsize; // pixel rows per sixel bit, pixel columns per sixel column
    int32_t bgselect;
    uint32_t repeat;
    int32_t left, x, y;  // pixels of the layer
    int32_t max_x;       // the band's last painted column, -1 when nothing is painted
    int32_t first_max_x; // the last column the band's first pass painted, -1 before
    uint32_t colour, bgcolour;
    uint64_t width, height; // raster size (0: not given); height counts down per band
    int32_t cell_w, cell_h, band_w, band_h, mask_stride;
    int32_t saved_hold, saved_cursor_x, saved_cursor_y, saved_cursor_shape;
    bool seen_data, first_pass, alloc_failed;
    // An image whose end a write that may stop does a piece at a time before any other byte:
    // the rows of its raster fill from fill_next down to fill_y1 (columns left to fill_x2), then
    // the rest of its end.
    bool ending;
    int32_t fill_x2, fill_y1, fill_next;
    // the command being read: '!', '"', '#' or 0, and its numbers
    uint8_t cmd;
    uint8_t nparams;
    bool param_seen;
    uint64_t params[5];
};

// A remembered SGR sequence that begins with a reset (see do_sgr): its parameter bytes (up to 16,
// packed into two words) with their count and what else its effect depends on, and the
// rendition it leaves. Two entries share a 64-byte line; a sequence has a set of two entries.
constexpr size_t SGR_MEMO_KEY = 16;
constexpr int SGR_MEMO_SETS = 64;
struct sgr_memo_key {
    uint64_t w0, w1;
    // The byte count (0: no key, an empty entry) in bits 0-7; the normal attribute in 8-15, the
    // two video flags SGR reads in 16-17, the double-height mode in bit 18.
    uint32_t meta;
    bool operator==(const sgr_memo_key &o) const {
        return w0 == o.w0 && w1 == o.w1 && meta == o.meta;
    }
};
struct sgr_memo_entry {
    uint64_t w0, w1;
    uint32_t meta;
    uint8_t attr, negative, underline;
    uint32_t fg, bg;
    // Without a branch per word: the two entries of a set are tested side by side.
    bool holds(const sgr_memo_key &k) const {
        return ((w0 ^ k.w0) | (w1 ^ k.w1) | (meta ^ k.meta)) == 0;
    }
};
static_assert(sizeof(sgr_memo_entry) == 32);

// The running halcy_write call: where replies go and where a requested line speed is written.
struct halcy_call {
    char *reply;
    size_t reply_size;
    int *speed_out;
    uint64_t replay_left; // bytes macros may still replay during this call
    // Teletext: the mark of this call that its stored rows carry while the screen shows them
    // (0 until the first is given).
    uint64_t rows_mark = 0;
    // The caller lets the byte loop stop after an APC string whose handler asks for it
    // (halcy_write_some); `stop` is that request. Bytes fed again inside the call (`nested` of
    // them run now: macro replays, hooks) are never cut, so a handler called from them cannot
    // stop the call.
    bool may_stop = false;
    bool stop = false;
    uint32_t nested = 0;
    // The nesting at which a macro invoked in a call that may stop is replayed step by step from
    // the engine's replay stack (so that the call can end inside it and the next one go on):
    // 0 from the call's own bytes, 1 from the bytes of a replay on that stack.
    uint32_t frame_level = 0;
    // A call that may stop went on with the replays of one that stopped, and its own bytes begin
    // a write of their own: they get a fresh budget once those replays have run.
    bool fresh_bytes = false;
    // The steps the stoppable loop has taken (the clock is read every HOLD_CLOCK_STEPS of them).
    uint32_t steps = 0;
};

// The bytes macro invocations may replay in one top-level halcy_write, nested ones included. A
// write that may stop and stopped is one write with the calls that go on with it.
constexpr uint64_t MACRO_REPLAY_BUDGET = uint64_t(4) << 20;

// ---- Emulations
//
// What differs per emulation lives behind one table of operations per emulation (emu_table,
// halcy_core.cc), chosen once at creation; the byte loop, the text output and the cursor
// functions call through it and never ask which emulation runs. Each family of emulations keeps
// its own state in a record of its own inside the engine (below), which no other family reads or
// writes: ANSI-BBS its escape collector, ATASCII its tab map, teletext its row and memory state,
// VT52 its sequence collector.
struct halcy_emu_ops {
    // The byte loop's rule while an escape sequence is collected (esc_len != 0): takes one or
    // more of the n bytes at p (n >= 1) and returns how many it took.
    size_t (*escape)(halcy_state *e, const uint8_t *p, size_t n);
    // The byte loop's rule outside any sequence, string, music or font download: takes one or
    // more of the n bytes at p (n >= 1) and returns how many. Text it collects keeps the rule
    // that the text buffer is flushed before a byte once it holds TEXT_FLUSH_AT bytes.
    size_t (*plain)(halcy_state *e, const uint8_t *p, size_t n);
    // The emulation's own part of halcy_reset (its family's state) and of halcy_init (after the
    // reset); NULL: nothing.
    void (*reset)(halcy_state *e);
    void (*start)(halcy_state *e);
    // Teletext only (NULL otherwise): re-evaluate row y after printing or advancing at (x, y),
    // giving the engine's colours to the console again; start a new row with the teletext
    // defaults; recompute the row state at the cursor after a cursor move.
    void (*fix_line)(halcy_state *e, int x, int y);
    void (*row_defaults)(halcy_state *e);
    void (*cursor_moved)(halcy_state *e);
    // Whether reset switches autowrap on (all but VT52).
    bool autowrap;
    // Prestel: a wrap on the bottom row goes to the top row without scrolling.
    bool wrap_to_top;
    // Teletext: relative vertical moves wrap around the region instead of stopping.
    bool vertical_wrap;
};

// The operations of the given emulation (ANSI-BBS for an unknown number).
const halcy_emu_ops *halcy_emu_for(int emulation);

// A macro being replayed step by step across calls: its block (the slot's, or taken out of the
// slot when the slot was emptied meanwhile), its length and how far the replay has gone.
struct macro_frame {
    const uint8_t *block;
    uint64_t length, pos;
    uint32_t slot;
    // The last printed byte at the invocation, which the replay's first byte sees (a repeat at
    // its start repeats it), and whether the replay has begun.
    uint8_t last_char;
    bool begun;
};

// ANSI-BBS: the escape sequence being collected. The grammar is followed as the bytes arrive, so
// each byte costs the same however long the sequence already is; phase is where it stands after
// the len bytes in buf.
enum esc_phase : uint8_t {
    ESC_PHASE_START,     // nothing collected yet
    ESC_PHASE_INTER,     // ESC followed by intermediates, waiting for a final
    ESC_PHASE_CSI,       // '[' alone
    ESC_PHASE_PARAMS,    // '[' and parameter bytes 0x30-0x3B
    ESC_PHASE_PRIVATE,   // '[', a private marker and parameter bytes 0x30-0x3F
    ESC_PHASE_CSI_INTER, // CSI intermediates, waiting for a final
};
struct ansi_escape_state {
    uint8_t buf[ESCBUF_SIZE]; // the bytes after ESC, NUL-terminated
    uint16_t len;
    esc_phase phase;
};

// ATASCII: byte t - 1 of the map is set for each tab stop t.
struct atascii_state {
    uint8_t tab_map[ESCBUF_SIZE];
};

// Teletext (Prestel, BBC Mode 7): the held mosaic (bit 7 clear: a separated one), Prestel's
// terminal memory and its programming sequence, the bytes of a BBC sequence, and the one row
// buffer that re-evaluating a row works in.
// The attribute state of a teletext row in effect before one of its cells.
struct teletext_row_state {
    uint32_t modes; // the teletext bits of mode_flags
    uint32_t fg, bg;
    uint8_t attr;
    uint8_t held;
    uint16_t zero; // always 0: the record has no padding (a state is copied as its 16 bytes)
};

// The frame a row of teletext_state::stored was evaluated in. blank: not valid, but cleared
// by a scroll (it may show a row of blanks, whose evaluation is known). single: whether the
// row shows or carries no double height, when known (0 not known, 1 it does not, 2 it does).
// shown_mark, shown_stamp: the screen showed the stored cells within the write of that mark
// (halcy_call::rows_mark, never 0) when the console's stamp of the row was that one.
struct teletext_stored_row {
    bool valid;
    uint8_t negative;
    int sx1, count, first_col;
    bool blank;
    uint8_t single;
    uint64_t shown_stamp;
    uint64_t shown_mark;
};

struct teletext_state {
    uint8_t held_mosaic;
    uint8_t memory[7][16];
    int32_t prog_state;
    uint8_t slot;
    uint8_t collected[16]; // a memory slot being programmed, or a BBC sequence
    uint8_t collected_len;
    screen_cell row[CONSOLE_MAX_SIDE];
    // Rows as they were last evaluated, with the state before each of their cells and at their
    // end, so that a change re-evaluates only from the changed cell onward. A stored row counts
    // while the screen still holds it. Screen row sy is kept in slot stored_slot[sy - 1] (a
    // scroll moves the slots with the rows). Sized for the screen on first use.
    std::unique_ptr<teletext_stored_row[]> stored;       // by slot
    std::unique_ptr<screen_cell[]> stored_cells;         // stored_rows x stored_width
    std::unique_ptr<teletext_row_state[]> stored_states; // stored_rows x (stored_width + 1)
    std::unique_ptr<int[]> stored_slot;                  // stored_rows
    int stored_rows, stored_width;
    // The cursor's row while it stays there: only its cells from live_x (the column of its last
    // evaluation, current frame) onward can have changed since.
    bool live;
    int live_sy, live_x;
    // Whether a run of text may be printed whole, fix_line seeing it at its last cell; else
    // each byte is printed and fix_line called after it.
    bool runs_whole;
    // Within a write, text and control cells put on the live row may leave the row's
    // evaluation for later (halcy_teletext_settle): the screen's cells from index pend_lo on
    // may still show what was printed, and the stored row is as it was before. pend_y is the
    // row (current frame), pend_first_col and pend_count its first column and width. With
    // state_stale the engine's row state waits too: it must become the state before the cell
    // at index pend_state_x, or with stale_from_left the one read from the cells to its left.
    // no_defer: the next evaluation may not wait.
    bool pending, state_stale, stale_from_left, no_defer;
    int pend_lo, pend_y, pend_first_col, pend_count, pend_state_x;
    // While the row waits, text and control cells put on it may go to put_cells instead of the
    // console (pend_sx1 and pend_sy: the row's first cell on the screen): with put_held, the
    // cells from index put_lo to put_hi there are newer than the screen's, and the settle
    // takes them from there.
    bool put_held;
    int pend_sx1, pend_sy, put_lo, put_hi;
    screen_cell put_cells[CONSOLE_MAX_SIDE];
    // pend_clean: the screen showed the stored row when the wait began and nothing but the
    // held cells changed the row since, so the settle need not read the screen. shown_sy: the
    // screen row the last settle left showing its stored row (0 for none).
    bool pend_clean;
    int shown_sy;
    // settled_sy: the screen row the last settle evaluated over a screen that showed its stored
    // row (pend_clean), which then shows its stored cells whole (0 for none).
    int settled_sy;
    // The byte loop may evaluate the cells it writes on the waiting row as it writes them, where
    // it starts from a known state: with ev_on the stored row's cells from index ev_lo to
    // ev_x - 1 and the states before them are final, and ev_st is the state before the cell at
    // ev_x (the settle goes on from there). While pend_clean the screen does not show them yet.
    bool ev_on;
    int ev_lo, ev_x;
    teletext_row_state ev_st;
    // pend_whole: the wait began on a row of blanks that the screen shows as they were cleared,
    // not evaluated (the stored row holds their evaluation): once anything is printed or
    // evaluated there, the settle puts the whole row.
    bool pend_whole;
    // Evaluates the whole row after every printed byte, without the known row (the plain form
    // the faster one must match; for tests).
    bool whole_rows;
    // The marks given to writes so far (see teletext_stored_row::shown_mark).
    uint64_t marks_given;
    // The row the last scroll cleared (0 for none) and the blank it took, while the console's
    // stamp of the row is cleared_stamp within the write of mark cleared_mark.
    int cleared_sy;
    uint64_t cleared_stamp, cleared_mark;
    screen_cell cleared_cell;
};

// VT52: the bytes after ESC.
struct vt52_state {
    uint64_t len;
    uint8_t buf[ESCBUF_SIZE];
};

// One parameter: its item of the parameter bytes (the text is the item without its leading
// zeros), or, once seq_default gave it a value, that value in decimal.
struct esc_param {
    uint16_t off, len;
    bool defaulted;
    uint64_t value;
};

// The most parameters a sequence can carry: every byte of the longest sequence a ';'. The first
// ESC_INLINE_PARAMS live in the sequence record; the rest in the engine's parameter room, which
// holds all a sequence can carry, so that no sequence needs memory beyond what the engine has.
constexpr int ESC_INLINE_PARAMS = 16;
constexpr int ESC_PARAM_ROOM = ESC_MAX;

struct halcy_state {
    // terminal place, fonts and emulation
    int32_t term_x, term_y;
    int32_t font_select_result;
    int32_t font_slots[4];
    int32_t emulation;
    int32_t term_height, term_width;
    // scroll region, terminal frame
    int32_t top_margin, bottom_margin, left_margin, right_margin;
    int32_t quiet;
    // scrollback ring (cells owned by the caller of halcy_init)
    screen_cell *scrollback_cells;
    int32_t scrollback_filled, scrollback_lines, scrollback_width;
    char da_reply[DA_REPLY_SIZE];
    uint32_t saved_modes, saved_modes_mask;
    int32_t started;
    // rendition of new text
    uint8_t reverse_on, negative, underline, term_attr;
    uint32_t term_fg, term_bg;
    uint32_t default_fg_rgb, default_bg_rgb;
    uint32_t mode_flags;
    int32_t saved_cursor_x, saved_cursor_y;
    // escape sequence and control string collectors
    int32_t esc_len;
    int32_t ctrl_string_type;
    uint8_t *ctrl_string;
    uint64_t ctrl_string_len, ctrl_string_cap;
    uint8_t *ctrl_spare; // a buffer of CTRL_STRING_START bytes kept for the next string
    // ANSI music
    int32_t music_mode;
    char music_buf[MUSIC_BUF];
    int32_t music_collecting;
    int32_t music_tempo, music_octave, music_length, music_style, music_foreground;
    std::atomic<int32_t> music_thread_started;
    link_list note_queue;
    sem_t note_thread_ended, note_done;
    std::atomic<bool> music_stopping; // halcy_end: the thread plays no further note
    uint32_t music_fg_owed;           // foreground notes queued and not yet waited for
    uint32_t music_len;               // characters in music_buf
    bool music_dropping;              // the queue filled: notes are dropped until it half drains
    // scrollback positions and the cursor between calls
    int32_t scrollback_pos, scrollback_start;
    // cells at the front of ring rows that may hold something: every cell past them, in every
    // row, is zero (the ring is zeroed whole when the engine starts)
    int32_t scrollback_used_width;
    int32_t term_cursor_x, term_cursor_y;
    // terminal log
    int32_t log_mode;
    FILE *log_file;
    // font download
    uint8_t font_dl_buf[FONT_DL_BUF];
    int32_t font_dl_received, font_dl_slot, font_dl_size;
    int32_t literal_mode, literal_pending;
    int32_t cursor_shape;
    char *fg_ext_text, *bg_ext_text;
    int32_t *tabs;
    int32_t tab_count;
    uint32_t last_column_flags;
    halcy_sixel sixel;
    // hook slots
    apc_text_handler apc_cb;
    void *apc_cb_data;
    mouse_change_fn mouse_change_cb;
    void *mouse_change_cb_data;
    mouse_query_fn mouse_query_cb;
    void *mouse_query_cb_data;
    // macros
    char *macros[MACRO_SLOTS];
    uint64_t macro_lengths[MACRO_SLOTS];
    uint64_t macro_running;
    int32_t macro_state;
    uint64_t macro_def[3];   // Pn, Pd, Pe of a definition being received
    uint64_t macro_orphaned; // slots whose running macro's bytes were freed while replayed
    // Replays of a call that may stop, innermost last: they run before the call's own bytes go
    // on, and one the call ended inside goes on first in the next call.
    macro_frame replay_stack[MACRO_SLOTS];
    uint32_t replay_depth;
    // What a write that may stop left of its replay budget and of its bytes when it ended: the
    // write that goes on with its replays, and the one given the bytes it did not take, spend
    // the same budget, so that a stop never hands a write's macros a fresh one.
    uint64_t replay_left;
    size_t write_left;
    void (*text_hook)(const char *text);
    int32_t alt_colour_order;
    // key-event modes and the remaining hook slots
    uint8_t key_mode1, key_mode2;
    key_mode_fn key_mode_cb;
    void *key_mode_cb_data;
    osc_text_handler osc_cb;
    cell_write_hook cell_cb;
    region_change_hook region_cb;
    write_end_hook write_end_cb;
    uint8_t cell_hooks_enabled;
    // Cells printed during a halcy_write that the cell hook has not heard of yet: runs that
    // follow each other on a row reach it in one call (see halcy_tell_cells).
    int32_t cell_run_x, cell_run_y; // the first cell, in the screen frame
    uint32_t cell_run_len;
    uint8_t cell_run_bytes[CELL_RUN_MAX];

    // --- kept by the implementation between calls
    const halcy_emu_ops *emu;
    // each family's own state
    ansi_escape_state ansi;
    atascii_state atascii;
    teletext_state teletext;
    vt52_state vt52;
    // Parameters beyond the first ESC_INLINE_PARAMS of the sequences being carried out. A
    // sequence fed again while another is carried out (from a hook or a macro) takes its room
    // after the other's; param_room_used counts what is taken.
    uint32_t param_room_used;
    esc_param param_room[ESC_PARAM_ROOM];
    halcy_call *call;  // the running halcy_write, NULL between calls
    uint8_t last_char; // the last printed byte, for the repeat sequence
    // A repeat (REP) that a write that may stop prints a piece at a time, before any other byte:
    // rep_left copies of rep_char, then rep_push lines pushed into the scrollback, then
    // rep_after more copies.
    uint64_t rep_left, rep_push, rep_after;
    uint8_t rep_char;
    uint8_t current_mode;   // the console's video mode at the start of the call
    uint8_t normal_attr;    // the console's normal attribute at the start of the call
    bool music_thread_made; // the queue and semaphores exist and need tearing down
    uint64_t dcs_prefix;    // leading parameter bytes of the DCS text already examined
    uint32_t text_len;
    uint8_t text[TEXT_BUF_SIZE]; // the per-call text buffer
    // Room for short colour texts, so that the colour forms of SGR need no allocation; longer
    // texts are on the heap. halcy_drop_ext_text frees either kind.
    char ext_text_room[2][48];
    alignas(64) sgr_memo_entry sgr_memo[SGR_MEMO_SETS][2];
};

// Process-wide flags that halcy_write raises for its duration; nothing outside the engine reads
// them.
extern relaxed<int32_t> puttext_can_move;
extern relaxed<int32_t> hold_update;
extern relaxed<int32_t> _wscroll;

// ---- halcy_core.cc
// The byte loop without the per-call prologue and epilogue; flushes the text buffer at the end.
// Used for bytes fed again while a call runs (SOS end, macros): such a feed is never cut.
void halcy_feed(halcy_state *e, const uint8_t *bytes, size_t length);
// halcy_write for a caller that can keep bytes for later (the bridge): the byte loop stops right
// after an APC string whose handler asks for it (halcy_stop_after_apc), and between two of its
// steps once the console's work count reaches work_stop_at. *consumed receives the bytes taken
// and *stopped whether the loop stopped (also when that was after the last byte); the engine is
// then exactly as after a halcy_write of the consumed bytes alone (text printed, cursor kept, the
// log holding what was taken), save for a macro replay the loop stopped in, which stays on the
// replay stack and goes on first in the next call (with no bytes, a call only goes on with it).
// The rest is fed with a later call. Result: the reply length, as for halcy_write.
int halcy_write_some(halcy_state *e, const uint8_t *bytes, size_t length, char *reply,
                     size_t reply_size, int *speed_out, size_t *consumed, bool *stopped) noexcept;
// Hands the text buffer to the text output (text_hook or halcy_puts) and empties it.
void halcy_flush_text(halcy_state *e);
// Hands the cells printed but not yet told to the cell hook. Called before anything that may act
// on what the hook was told: a scroll or clear, a control string's end, the end of halcy_write.
void halcy_tell_cells(halcy_state *e);
// Prints n bytes with the line-wrap rule (halcy_puts without the NUL terminator).
void halcy_puts_n(halcy_state *e, const uint8_t *text, size_t n);
// Starts a control string of the given type: any old buffer is freed, a new one of 1024 bytes
// made (length 0). False when it cannot be allocated (the string is then collected without a
// buffer, which stores nothing).
bool ctrl_string_start(halcy_state *e, int type);
// Ends or aborts the control string: type 0, buffer freed, length and capacity 0, sixel state 0.
void ctrl_string_drop(halcy_state *e);
// Takes back a control string's buffer (of cap bytes) once its text is no longer needed: one of
// the starting size is kept for the next string, which then needs no allocation.
void ctrl_string_recycle(halcy_state *e, uint8_t *text, uint64_t cap);
// Appends n bytes to the text buffer (cut where it is full).
void halcy_text_append(halcy_state *e, const uint8_t *p, size_t n);
// Prints a run with the line-wrap rule; plain: the run holds none of BEL, BS, TAB, LF and CR
// and is printed by the byte loop within halcy_write's console hold.
void halcy_puts_run(halcy_state *e, const uint8_t *text, size_t n, bool plain);
// For the byte loop: the console column up to which a plain run from the console cursor goes the
// common way of halcy_puts_run (it ends short of the next right edge, with no log or teletext row
// to tell), to be handed to vidkit_write_row_held; 0 when none does. The column stays right while
// only such runs and renditions follow (both leave the edges, hooks and log as they are, and the
// runs leave the cursor short of the same edge). With a cell hook, the runs written so are told
// with halcy_cells_printed_held.
int halcy_plain_limit(const halcy_state *e);
// For the byte loop, within halcy_write's console hold: the cells of screen row y from column x
// up to end_x (excluded), just written by vidkit_write_row_held, are added to the cells the cell
// hook is to hear of, as halcy_puts_run adds the runs it prints. Their bytes are read back from
// the console. Returns whether the hook was called (for cells printed earlier) on the way.
bool halcy_cells_printed_held(halcy_state *e, int x, int y, int end_x);
// For the ground state of the byte loop, with ESC ] just read: when the n bytes at p hold an OSC
// string's text and its end (BEL or ESC \) with no byte between that the string's byte rule
// drops it at or that opens an escape inside it, the string is carried out as the escape
// collector and that rule would carry it out, and the number of bytes taken returned; else 0
// and nothing done.
size_t halcy_take_osc(halcy_state *e, const uint8_t *p, size_t n);
// Appends one byte that the byte loop acts on outside the text buffer to the text log.
void halcy_log_byte(halcy_state *e, uint8_t b);
// Carries out the sequence whose len bytes after ESC lie at body with the running call's reply
// buffer, speed pointer and last printed byte; the last printed byte becomes 0.
void halcy_dispatch(halcy_state *e, const char *body, size_t len);

// ---- halcy_ansi.cc
// The ANSI-BBS emulation's operations, and its escape and plain rules on their own.
extern const halcy_emu_ops ansi_ops;
size_t ansi_escape(halcy_state *e, const uint8_t *p, size_t n);
size_t ansi_plain(halcy_state *e, const uint8_t *p, size_t n);
// Empties the escape collector.
void ansi_escape_clear(halcy_state *e);

// ---- The other families' operations: halcy_petscii.cc, halcy_atascii.cc, halcy_vt52.cc and
// halcy_teletext.cc (Prestel and BBC Mode 7)
extern const halcy_emu_ops petscii_ops;
extern const halcy_emu_ops atascii_ops;
extern const halcy_emu_ops vt52_ops;
extern const halcy_emu_ops prestel_ops;
extern const halcy_emu_ops beeb7_ops;
// Teletext: evaluates the row whose evaluation printing left for later (nothing when none);
// halcy_write calls it once its bytes are taken, before anything reads the screen.
void halcy_teletext_settle(halcy_state *e);
// Teletext: prints a run of text (n bytes) on the row whose evaluation waits, as the general
// print loop would, without the console; false, nothing printed, when the run holds a control
// character or does not lie inside that row short of its last cell.
bool halcy_teletext_print(halcy_state *e, const uint8_t *text, size_t n);
// Teletext: scrolls the region up when the cursor lies in it (as cond_scrollup), and the rows
// kept of the screen move with it.
void halcy_teletext_scrollup(halcy_state *e);
// Whether escape bytes form a complete, incomplete or invalid sequence.
enum esc_class { ESC_INCOMPLETE, ESC_COMPLETE, ESC_INVALID };
// One step of the grammar: byte b follows the bytes that left *phase. Incomplete: *phase is
// where the grammar stands with b; complete or invalid: b decided the sequence (*phase is left).
esc_class esc_step(esc_phase *phase, uint8_t b);
// The class of a whole buffer of bytes after ESC, as the steps over its bytes give it.
esc_class esc_classify(const uint8_t *buf, size_t len);
// The length of the escape sequence that the bytes after ESC at p complete, when the whole of it
// lies within the n bytes, holds no NUL and is at most ESC_MAX bytes long; else 0. Feeding those
// bytes one at a time would collect exactly them and then find the sequence complete.
size_t esc_complete_length(const uint8_t *p, size_t n);
// The right edges, bottom row, last row and left and top columns in the current frame.
bool halcy_at_right_edge(const halcy_state *e, int x);
int halcy_bottom_row(const halcy_state *e);
int halcy_last_row(const halcy_state *e);
int halcy_left_col(const halcy_state *e);
int halcy_top_row(const halcy_state *e);

// ---- halcy_cursor.cc and the frame arithmetic the hot paths share
//
// Frame conversions are a pair of offsets worked out from the engine's fields where they are
// needed; they are small enough to be inlined into every caller, which is what makes them cheap
// on the print path (a conversion per printed run).

inline int halcy_clamp_int(int64_t v) {
    return int(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v);
}

// The offset that takes a position in the given frame to the screen frame.
inline void halcy_frame_offset(const halcy_state *e, int frame, int64_t *dx, int64_t *dy) {
    if (frame == FRAME_CURRENT)
        frame = (e->mode_flags & MODE_ORIGIN) ? FRAME_MARGINS : FRAME_TERMINAL;
    int64_t ox = 0, oy = 0;
    if (frame == FRAME_MARGINS) {
        ox += e->left_margin - 1;
        oy += e->top_margin - 1;
    }
    if (frame == FRAME_MARGINS || frame == FRAME_TERMINAL) {
        ox += e->term_x - 1;
        oy += e->term_y - 1;
    }
    *dx = ox;
    *dy = oy;
}

// The console cursor (vidkit_wherex and vidkit_wherey, read as they read it: without the lock)
// converted to the given frame.
inline void halcy_cursor_in(const halcy_state *e, int frame, int *x, int *y) {
    int64_t dx, dy;
    halcy_frame_offset(e, frame, &dx, &dy);
    *x = halcy_clamp_int(int64_t(linux_state.cursor_x) - dx);
    *y = halcy_clamp_int(int64_t(linux_state.cursor_y) - dy);
}

// The console cursor in the current frame, and moving it there (a coordinate off the screen is
// ignored by the console).
inline void halcy_cursor_get(const halcy_state *e, int *x, int *y) {
    halcy_cursor_in(e, FRAME_CURRENT, x, y);
}

inline void halcy_cursor_set(const halcy_state *e, int x, int y) {
    int64_t dx, dy;
    halcy_frame_offset(e, FRAME_CURRENT, &dx, &dy);
    vidkit_gotoxy(halcy_clamp_int(x + dx), halcy_clamp_int(y + dy));
}
// The blank cell of the engine's erase operations.
screen_cell halcy_blank_cell(const halcy_state *e);
// Tells the region hook, when enabled, of a cleared or scrolled screen rectangle.
void halcy_region_notify(halcy_state *e, int op, int x1, int y1, int x2, int y2);
// The region scrolled n times, up (halcy_scrollup) or down (scrolldown), in one pass: the lines
// leaving the top go to the scrollback in their order, and a count past what can still change
// the region and the scrollback does what the largest that can does.
void halcy_scroll_n(halcy_state *e, uint64_t n, bool up);
// Pushes the region's top line, as it shows now, n times into the scrollback (at most as many
// times as the ring has rows): what n scrolls of a region whose lines are all alike push.
void halcy_push_top_line(halcy_state *e, uint64_t n);
// do_tab n times, the scrolls it causes done in one pass at the end, whole lines of tabs
// stepped over at once.
void halcy_tab_n(halcy_state *e, uint64_t n);
// The region's width and height.
inline int halcy_region_width(const halcy_state *e) { return e->right_margin - e->left_margin + 1; }
inline int halcy_region_height(const halcy_state *e) {
    return e->bottom_margin - e->top_margin + 1;
}

// ---- Scanning the input sixteen bytes at a time
//
// The byte loop's two hot scans, the run of text up to the next byte it acts on and the run of
// parameter bytes of a CSI sequence, are short and of varying length; testing byte by byte costs
// a mispredicted branch at the end of every run. Where SSE2 is there (every x86-64), sixteen
// bytes are tested at once and the end is found from a bit mask. Only bytes at hand are read.

// The number of bytes from p (at most n) before the first NUL, BEL, FF or ESC; *controls is set
// when one of BS, TAB, LF or CR lies among them (it is left alone otherwise).
inline size_t halcy_text_run(const uint8_t *p, size_t n, bool *controls) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i below_space = _mm_set1_epi8(0x1F);
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        // Every byte the loop looks at is below 0x20; a chunk without one is plain text.
        if (!_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, below_space), v)))
            continue;
        const unsigned stops = unsigned(
            _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_setzero_si128()),
                                                        _mm_cmpeq_epi8(v, _mm_set1_epi8(0x07))),
                                           _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x0C)),
                                                        _mm_cmpeq_epi8(v, _mm_set1_epi8(0x1B))))));
        const unsigned ctl = unsigned(
            _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x08)),
                                                        _mm_cmpeq_epi8(v, _mm_set1_epi8(0x09))),
                                           _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x0A)),
                                                        _mm_cmpeq_epi8(v, _mm_set1_epi8(0x0D))))));
        if (stops) {
            const unsigned k = unsigned(__builtin_ctz(stops));
            if (ctl & ((1u << k) - 1))
                *controls = true;
            return i + k;
        }
        if (ctl)
            *controls = true;
    }
#endif
    for (; i < n; ++i) {
        const uint8_t b = p[i];
        if (b == 0x00 || b == 0x07 || b == 0x0C || b == 0x1B)
            break;
        if (b == 0x08 || b == 0x09 || b == 0x0A || b == 0x0D)
            *controls = true;
    }
    return i;
}

// The number of bytes from p (at most n) that are decimal digits or ';'.
inline size_t halcy_digits_run(const char *p, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        // '0'..';' without ':'; the range test is an unsigned "at most 11" after taking '0' off.
        const __m128i off = _mm_sub_epi8(v, _mm_set1_epi8('0'));
        const __m128i in_range = _mm_cmpeq_epi8(_mm_min_epu8(off, _mm_set1_epi8(11)), off);
        const __m128i good = _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(':')), in_range);
        const unsigned bad = ~unsigned(_mm_movemask_epi8(good)) & 0xFFFFu;
        if (bad)
            return i + unsigned(__builtin_ctz(bad));
    }
#endif
    for (; i < n; ++i) {
        const unsigned d = unsigned(uint8_t(p[i])) - '0';
        if (d > 9 && p[i] != ';')
            break;
    }
    return i;
}

// ---- halcy_dispatch.cc
// Interprets the complete sequence that the ANSI-BBS collector holds. The collector and esc_len
// are emptied before the sequence acts, so bytes fed again meanwhile (a macro) collect anew.
void do_ansi(halcy_state *e, char *reply, size_t reply_size, int *speed_out, uint8_t last_char);
// The same for a sequence that is not in the collector: body holds the len bytes after ESC (no
// NUL among them) and stays unchanged while the sequence acts. The collector and esc_len are left
// as they are.
void do_ansi_bytes(halcy_state *e, const char *body, size_t len, char *reply, size_t reply_size,
                   int *speed_out, uint8_t last_char);
// The common form of a CSI sequence whose bytes after ESC ('[' first) lie at body, of which avail
// are at hand: when the bytes hold it complete, it is carried out as do_ansi_bytes would and its
// length (bytes after ESC) returned; otherwise nothing is done and the result is 0.
size_t do_csi_quick(halcy_state *e, const char *body, size_t avail, char *reply, size_t reply_size,
                    int *speed_out, uint8_t last_char);

// From inside the APC callback, on its thread: takes the buffer of the text being handed to it
// (text must be the callback's own text pointer), which the engine then neither reuses nor frees;
// the caller frees it with free(). NULL otherwise, or when it was taken already. A handler that
// keeps a long string for later work takes it instead of copying it while the bridge lock is held.
char *halcy_take_apc_text(const char *text) noexcept;
// From inside the APC callback, on its thread: asks the running halcy_write_some to stop right
// after this string (text must be the callback's own text pointer, as for halcy_take_apc_text).
// True when it will; false when the call cannot stop there (an exported halcy_write, a string
// ended by bytes fed again inside the call, or a handler not called from the engine).
bool halcy_stop_after_apc(const char *text) noexcept;
// From inside the APC callback, on its thread: whether the string came from bytes fed again
// inside a call that could otherwise stop (a macro replayed in halcy_write_some), so that its
// handler knows the call goes on after it whatever it asks: a long replay of cheap strings must
// not add up to a long call.
bool halcy_apc_replayed(const char *text) noexcept;

// A parameter value that was omitted (an empty item, or one beginning with ':').
constexpr uint64_t PARAM_OMITTED = UINT64_MAX;

// The parsed form of one sequence. It lives while the sequence is carried out and points into
// the bytes of the sequence. Parameters from the seventeenth on take the engine's parameter room
// (more_params, room for more_room of them, of which more_used are taken and counted in
// *room_used); a sequence whose parameters do not fit there is dropped, as one whose parameter
// storage cannot be had.
struct esc_sequence {
    uint8_t c1_byte;            // the first byte after ESC; 0 when it is an intermediate
    uint8_t final_byte;         // of a CSI sequence
    std::string_view seq_tail;  // intermediates and final
    std::string_view param_str; // parameter bytes as received, a private marker included
    int param_count;            // -1: the parameter text is invalid
    esc_param inline_params[ESC_INLINE_PARAMS];
    esc_param *more_params;
    int more_room, more_used; // more_room 0: no room (the other two are then not used)
    uint32_t *room_used;
};

// One parameter split at ':'. count is the number of values; the first SUB_PARAMS_KEPT are kept.
constexpr int SUB_PARAMS_KEPT = 8;
struct sub_params {
    int count;
    uint64_t values[SUB_PARAMS_KEPT];
};

// Fills param_count and the parameters from param_str; false (count -1) for an invalid text.
bool parse_parameters(esc_sequence *seq);
// Splits parameter index at ':'; false when there is no such parameter.
bool parse_sub_parameters(sub_params *sub, const esc_sequence *seq, int index);
// Gives parameter index the value when it is omitted or missing (nothing for an invalid text).
void seq_default(esc_sequence *seq, int index, uint64_t value);
// The value of parameter index, PARAM_OMITTED when omitted or missing.
inline uint64_t seq_param(const esc_sequence *seq, int index) {
    if (index < 0 || index >= seq->param_count)
        return PARAM_OMITTED;
    return index < ESC_INLINE_PARAMS ? seq->inline_params[index].value
                                     : seq->more_params[index - ESC_INLINE_PARAMS].value;
}
// The text of parameter index ("" when missing); scratch holds a defaulted value's digits.
std::string_view seq_param_text(const esc_sequence *seq, int index, char (&scratch)[24]);
// The window (current frame): the region in origin mode, else the terminal.
int halcy_window_width(const halcy_state *e);
int halcy_window_height(const halcy_state *e);

// ---- halcy_sgr.cc
// Frees fg_ext_text or bg_ext_text (whichever *text is) and sets it to NULL.
void halcy_drop_ext_text(halcy_state *e, char **text);
// CSI ... m: the renditions and colours of new text; hands them to the console at the end.
void do_sgr(halcy_state *e, esc_sequence *seq);
// CSI params m, for parameter bytes that begin with a reset: when the engine remembers the
// rendition this sequence left, sets it as do_sgr would and returns true; else false, nothing
// changed. readable bytes from the first parameter byte on may be read.
bool sgr_recall(halcy_state *e, std::string_view params, size_t readable);
// CSI params m, for parameter bytes of decimal digits and ';' only: when every item is a number
// of up to three digits (sixteen at most) and every 38 and 48 one of the forms 38;5;n and
// 38;2;r;g;b with plain numbers, carries the sequence out as do_sgr would and returns true; else
// false, nothing changed. readable bytes from the first parameter byte on may be read; they
// include the final byte after the parameters.
// The byte loop calls these two within halcy_write's console hold, and they hand the rendition
// to the console without the lock test.
bool sgr_quick(halcy_state *e, std::string_view params, size_t readable);
// The 38 and 48 forms starting at parameter *index; advances *index past what they consumed.
void parse_extended_colour(const esc_sequence *seq, int *index, halcy_state *e, bool to_foreground);
// 16 when the console keeps the mode's colours apart from the remote's palette numbers, else 0.
uint32_t halcy_palette_offset();
// The palette strings handled by the engine (OSC 4, 104, 10;? and 11;?); false when the text is
// none of them and belongs to the OSC hook.
bool osc_palette_string(halcy_state *e, const char *text, size_t length, char *reply,
                        size_t reply_size);

// ---- halcy_modes.cc
// Appends a reply when the text in the buffer, the reply and a NUL fit; otherwise drops it whole.
// False when dropped or when there is no buffer. A reply to the buffer that halcy_reply_to names
// goes to its sender instead, as it is made.
bool halcy_reply(char *reply, size_t reply_size, const char *text, size_t length);
// What a reply costs the work count besides its bytes.
constexpr uint64_t REPLY_WORK = 512;
// What handing a control string to its handler outside the engine (APC, the OSC hook, OSC 800)
// costs besides its bytes.
constexpr uint64_t HANDLER_WORK = 2048;
// Where the replies written into one reply buffer go instead, as they are made: a caller that
// queues replies for the remote (the bridge) names its buffer here, on its thread, for the
// duration of its write. No reply then waits behind a buffer of fixed size, and the replies keep
// their order with the answers that the APC and OSC handlers queue meanwhile.
struct halcy_reply_sink {
    const char *buffer;
    void (*send)(const char *text, size_t length, void *ctx);
    void *ctx;
};
extern thread_local halcy_reply_sink halcy_reply_to;
// CSI ? Pm h / l / s / u (final is the final byte).
void dec_private_modes(halcy_state *e, esc_sequence *seq, uint8_t final);
// CSI = Pm h / l.
void engine_modes(halcy_state *e, esc_sequence *seq, bool set);
// The reports: CSI Ps c, CSI Ps n, CSI < Ps c, CSI = Ps n, CSI ? Ps n, CSI ? Ps; Ps S,
// CSI Ps $ w (tab stops), CSI ... * y (rectangle checksum), DCS $ q (setting request text).
void report_device_attributes(halcy_state *e, esc_sequence *seq, char *reply, size_t reply_size);
void report_status(halcy_state *e, esc_sequence *seq, char *reply, size_t reply_size);
void report_capabilities(halcy_state *e, esc_sequence *seq, char *reply, size_t reply_size);
void report_engine(halcy_state *e, esc_sequence *seq, char *reply, size_t reply_size);
void report_private_status(halcy_state *e, esc_sequence *seq, char *reply, size_t reply_size);
void report_geometry(halcy_state *e, esc_sequence *seq, char *reply, size_t reply_size);
void report_tab_stops(halcy_state *e, char *reply, size_t reply_size);
void report_rect_checksum(halcy_state *e, esc_sequence *seq, char *reply, size_t reply_size);
void report_setting(halcy_state *e, const char *request, size_t length, char *reply,
                    size_t reply_size);

// ---- halcy_music.cc
// A music-starting sequence was seen (opener: 'M', 'N' or '|'): the byte loop collects the string.
void music_start(halcy_state *e, uint8_t opener);
// The frequency of note n (1-84) in milli-hertz; 0 for a pause and for every other number.
uint32_t music_note_millihertz(int32_t n);
// Creates the note queue and its semaphores and starts playnote_thread; false when the thread
// cannot be started.
bool music_thread_start(halcy_state *e);
// Tells the thread to end, waits for it and frees the queue and semaphores.
void music_thread_stop(halcy_state *e);
// The byte loop's rule for one byte while a music string is collected.
void music_collect_byte(halcy_state *e, uint8_t b);

// ---- halcy_sixel.cc
// A DCS whose parameter prefix (the control string's first dcs_prefix bytes) is followed by 'q'
// is a sixel image: prepare the decoder. False when it cannot start.
bool sixel_begin(halcy_state *e);
// Decodes image bytes straight from the input while sixel_state is 2: takes bytes from p (at
// most n) up to the first one that is not the image's (ESC, BEL or a byte that aborts a control
// string) and returns how many it took.
size_t sixel_take(halcy_state *e, const uint8_t *p, size_t n);
// Ends the image: the last band drawn, the cursor shown and placed, its shape and the update hold
// restored, the buffers freed. aborted: the string was cut off (CAN, SUB, another string, reset),
// so its unfinished command and the raster fill are dropped. In a write that may stop, a raster
// fill larger than the work left leaves the image ending (sixel.ending): sixel_end_piece then
// does it a piece at a time, and the rest of the end after it.
void sixel_end(halcy_state *e, bool aborted);
// One piece of an image's end left by sixel_end (as many rows of its fill as the work left pays
// for, at least one); the rest of the end once the fill is done. drop: the fill is not done at
// all (a new session), only the rest.
void sixel_end_piece(halcy_state *e, bool drop = false);

// ---- halcy_macro.cc
// Consumes the DCS text of a macro definition collected so far.
void parse_macro_string(halcy_state *e);
// The definition's string ended: the last of its text is taken.
void macro_string_end(halcy_state *e);
// CSI n * z: replays macro n through the byte loop (n PARAM_OMITTED: nothing); last_char is the
// last printed byte at the invocation.
void macro_invoke(halcy_state *e, uint64_t n, uint8_t last_char);
// Empties every slot (reset, end). The bytes of a macro being replayed stay until its replay ends.
void macro_free_all(halcy_state *e);
// Ends the replays left on the replay stack, freeing what they alone kept (end of the engine, a
// new session).
void macro_replay_drop(halcy_state *e);
// Takes the stack's top replay out once it has run to its end; false when it has not.
bool macro_frame_done(halcy_state *e);

// ---- halcy_core.cc: work left for the next write
// Whether a write that may stop left work that the next write does before its bytes: a macro
// replay, a repeat.
inline bool halcy_work_pending(const halcy_state *e) {
    return e->replay_depth > 0 || e->rep_left > 0 || e->rep_push > 0 || e->rep_after > 0 ||
           e->sixel.ending;
}
// Drops that work (a new session), freeing what the replays alone kept.
void halcy_pending_drop(halcy_state *e);
// The bytes the text output acts on rather than prints: BEL (skipped), BS, TAB, LF and CR.
inline bool halcy_is_line_control(uint8_t b) {
    return b == 0x07 || (b >= 0x08 && b <= 0x0A) || b == 0x0D;
}
// Whether a repeat being dispatched now is to be printed a piece at a time by the stoppable
// loop (it is in a write that may stop, from the write's own bytes or a replay on the stack).
bool halcy_repeat_deferred(const halcy_state *e);
// The bytes of a run that a write that may stop prints at once: as many lines as the work left
// pays for, and at least one (a byte with controls, each of which may start a line, or a line's
// width without).
size_t halcy_run_piece(bool controls);
// What the text output charges for each BS, TAB, LF and CR it acts on (a cursor move at least).
constexpr uint64_t CONTROL_WORK = 32;
// What a scroll of the region by one line costs besides the cells and pixels it moves: the hooks
// told, the line pushed into the scrollback, the rows' bookkeeping. On a screen of one cell that
// is all a line costs.
constexpr uint64_t SCROLL_WORK = 64;
// For a write that may stop: the length of the piece of the text run at p (at most n bytes, up to
// the first NUL, BEL, FF or ESC) that one step takes, as many lines and cursor moves as the work
// left pays for, and at least one byte; no byte past the piece is looked at. *controls as
// halcy_text_run gives it for the piece; *cut whether the run goes on past it.
size_t halcy_text_piece(const uint8_t *p, size_t n, bool *controls, bool *cut);

// ---- console_host.cc: the print path, and the tone interface and OSC 800 passed on through the
// host hooks (the exported hooks vidkit_cputs and its siblings are declared in vidkit.h)
// Prints n bytes as n vidkit_putch calls would, under one console lock hold. Returns n.
size_t vidkit_cputs_n(const uint8_t *text, size_t n);
bool xptone_open();
bool xptone(double frequency, unsigned long duration_ms, unsigned shape);
void xpbeep(double frequency, unsigned long duration_ms);
bool xptone_close();
bool xptone_complete();
// Whether a write waiting for foreground notes is to stop waiting (the host's hook).
bool console_host_wait_cancelled();
// OSC 800: the text after "800;" and its length, passed on to the host.
extern "C" void android_audio_command(const char *text, size_t length);

#endif
