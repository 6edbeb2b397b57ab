// The console's text screen: the cell grid, cursor, drawing attribute, dirty rectangle, the
// rectangle operations, font slots, the keyboard input ring and the console's life cycle.
// Every operation that touches cells, the cursor or the attribute holds the console lock for its
// whole run; the lock is not recursive, so nothing here calls another locking entry point while
// holding it.
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <climits>
#include <cstddef>
#include <thread>
#include <vector>

#include "console/halcy_internal.h"
#include "runtime/runtime_internal.h"

console_state linux_state;
vdk_api_record vdk_api;
text_info vdk_textinfo;
relaxed<uint32_t> linux_video_flags{0};
relaxed<int32_t> linux_default_font{0};
relaxed<int32_t> linux_current_font[4];
relaxed<uint32_t> vidkit_fg{7};
relaxed<uint32_t> vidkit_bg{0};
relaxed<int32_t> g_moving_text{0};
relaxed<int32_t> g_current_font_id{0};

namespace {

console_state &con = linux_state;

// Keyboard input ring: at most 255 bytes waiting, guarded by its own mutex, which is never held
// together with the console lock.
std::mutex input_mutex;
uint8_t input_buffer[256];
unsigned input_head = 0; // next write
unsigned input_tail = 0; // next read
bool input_mutex_initialized = false;

constexpr screen_cell default_cell = {7, ' ', 0, 0, 7, 0};

// The blank written by every clearing operation: the current attribute and colours, flags
// without underline.
screen_cell blank_cell() {
    return {con.cur_attr.attr,
            ' ',
            0,
            static_cast<uint8_t>(con.cur_attr.flags & ~CELL_FLAG_UNDERLINE),
            con.cur_attr.fg,
            con.cur_attr.bg};
}

// Scrolling the whole screen while the engine holds the console (console_hold) turns the rows
// instead of moving them: screen row 1 then lies at grid row row_base (0-based) and the rows
// follow it round the grid. The grid is put back in order (row_base 0) before the hold is let go
// and before anything that treats the grid as one flat block, so that outside a hold, and to
// every other thread, the grid is flat as always. Under the console lock.
int row_base = 0;

// Each row's stamp (see vidkit_row_stamp), by 0-based grid row, so that rows that turn (see
// row_base) take their stamps along at no cost: every scroll of the whole screen is one. The
// screen is at most CONSOLE_MAX_SIDE rows. last_stamp: the newest stamp given.
uint64_t row_stamps[CONSOLE_MAX_SIDE];
uint64_t last_stamp;

inline __attribute__((always_inline)) screen_cell *cell_at(int x, int y) {
    int row = y - 1 + row_base;
    if (row >= con.screen_height)
        row -= con.screen_height;
    return con.cells + static_cast<ptrdiff_t>(row) * con.screen_width + (x - 1);
}

// Puts the grid's rows back in order: grid row r takes what screen row r + 1 shows. Each row is
// moved once along the cycles of the rotation, with one row kept aside per cycle.
void flatten_rows() {
    if (row_base == 0)
        return;
    const int w = con.screen_width, h = con.screen_height, k = row_base;
    row_base = 0;
    std::rotate(row_stamps, row_stamps + k, row_stamps + h);
    if (!con.cells)
        return;
    console_charge(uint64_t(w) * uint64_t(h));
    const size_t row_bytes = size_t(w) * sizeof(screen_cell);
    screen_cell aside[CONSOLE_MAX_SIDE];
    auto row = [&](int r) { return con.cells + size_t(r) * size_t(w); };
    const int cycles = std::gcd(h, k);
    for (int start = 0; start < cycles; ++start) {
        memcpy(aside, row(start), row_bytes);
        int r = start;
        for (;;) {
            int next = r + k;
            if (next >= h)
                next -= h;
            if (next == start)
                break;
            memcpy(row(r), row(next), row_bytes);
            r = next;
        }
        memcpy(row(r), aside, row_bytes);
    }
}

bool on_screen(int x, int y) {
    return x >= 1 && x <= con.screen_width && y >= 1 && y <= con.screen_height;
}

// The stamp of screen row y0 (0-based, on the screen).
inline uint64_t &stamp_of(int y0) {
    int row = y0 + row_base;
    if (row >= con.screen_height)
        row -= con.screen_height;
    return row_stamps[row];
}

// Rows y1 to y2 (0-based, on the screen) were written: new stamps.
inline void rows_written(int y1, int y2) {
    for (int y = y1; y <= y2; ++y)
        stamp_of(y) = ++last_stamp;
}

// The grid was rewritten whole and is in order again (a new grid, a fill of every cell): every
// row is new.
void grid_renewed() {
    row_base = 0;
    for (uint64_t &stamp : row_stamps)
        stamp = ++last_stamp;
}

// Rows y1 to y2 (1-based, on the screen) took the cells of the rows dy below them (dy < 0: above),
// in the order the rows were moved (from the far end of the move): the stamps go with them.
void rows_moved(int y1, int y2, int dy) {
    if (y2 + std::max(dy, 0) > con.screen_height || y1 + std::min(dy, 0) < 1) {
        rows_written(y1 - 1, y2 - 1);
        return;
    }
    // (Grid rows stepped through once, turned round at the end: see stamp_of.)
    const int h = con.screen_height;
    int to = int(&stamp_of(dy > 0 ? y1 - 1 : y2 - 1) - row_stamps);
    int from = to + dy;
    from += from >= h ? -h : from < 0 ? h : 0;
    if (dy > 0) {
        for (int n = y2 - y1 + 1; n > 0; --n) {
            row_stamps[to] = row_stamps[from];
            to = to + 1 == h ? 0 : to + 1;
            from = from + 1 == h ? 0 : from + 1;
        }
    } else {
        for (int n = y2 - y1 + 1; n > 0; --n) {
            row_stamps[to] = row_stamps[from];
            to = to == 0 ? h - 1 : to - 1;
            from = from == 0 ? h - 1 : from - 1;
        }
    }
}

// Joins a 0-based inclusive rectangle to the dirty rectangle, and gives its rows new stamps when
// they were written (rows moved straight up or down took theirs along). The rectangle is clipped
// to the screen first, so the host is never told of cells outside the grid.
inline void join_dirty(int x1, int y1, int x2, int y2, bool written) {
    x1 = std::max(x1, 0);
    y1 = std::max(y1, 0);
    x2 = std::min(x2, con.screen_width - 1);
    y2 = std::min(y2, con.screen_height - 1);
    if (x2 < x1 || y2 < y1)
        return;
    if (written)
        rows_written(y1, y2);
    con.cells_dirty = 1;
    dirty_rect &r = con.cell_rect;
    r.x1 = std::min<int32_t>(r.x1, x1);
    r.x2 = std::max<int32_t>(r.x2, x2);
    r.y1 = std::min<int32_t>(r.y1, y1);
    r.y2 = std::max<int32_t>(r.y2, y2);
}

// The rectangle's rows were written.
void dirty_union(int x1, int y1, int x2, int y2) { join_dirty(x1, y1, x2, y2, true); }

// The rectangle's rows keep the stamps they have.
void dirty_rect_union(int x1, int y1, int x2, int y2) { join_dirty(x1, y1, x2, y2, false); }

void dirty_all() {
    rows_written(0, con.screen_height - 1);
    con.cells_dirty = 1;
    con.cell_rect.x1 = 0;
    con.cell_rect.y1 = 0;
    con.cell_rect.x2 = con.screen_width - 1;
    con.cell_rect.y2 = con.screen_height - 1;
}

// The rectangle checks shared by the rectangle operations: corners in order and a cell count
// that fits a 32-bit signed integer.
inline bool rect_ok(int x1, int y1, int x2, int y2) {
    if (x2 < x1 || y2 < y1)
        return false;
    int64_t w = int64_t(x2) - x1 + 1;
    int64_t h = int64_t(y2) - y1 + 1;
    return w <= INT32_MAX && h <= INT32_MAX && w * h <= INT32_MAX;
}

// The on-screen part of a rectangle; false when nothing of it is on the screen.
inline bool clip_to_screen(int x1, int y1, int x2, int y2, int *cx1, int *cy1, int *cx2, int *cy2) {
    *cx1 = std::max(x1, 1);
    *cy1 = std::max(y1, 1);
    *cx2 = std::min(x2, int(con.screen_width));
    *cy2 = std::min(y2, int(con.screen_height));
    return *cx1 <= *cx2 && *cy1 <= *cy2;
}

screen_cell *new_grid(int width, int height, const screen_cell &fill) {
    size_t n = size_t(width) * size_t(height);
    auto *grid = static_cast<screen_cell *>(malloc(n * sizeof(screen_cell)));
    if (grid)
        std::fill_n(grid, n, fill);
    return grid;
}

// Copies of one cell over count cells. Four cells are 48 bytes, three whole 16-byte words, so the
// copies are stored four at a time from a block made once: a few wide stores per four cells where
// a cell at a time costs three narrow ones per cell (a blank row at every scroll).
void fill_row(screen_cell *to, size_t count, const screen_cell &c) {
    console_charge(count);
    if (count < 8) {
        std::fill_n(to, count, c);
        return;
    }
    const screen_cell four[4] = {c, c, c, c};
    unsigned char block[sizeof four];
    memcpy(block, four, sizeof four);
    size_t i = 0;
    for (; i + 4 <= count; i += 4)
        memcpy(to + i, block, sizeof block);
    std::fill_n(to + i, count - i, c);
}

void blank_row(int y, int x1, int x2) {
    fill_row(cell_at(x1, y), size_t(x2 - x1 + 1), blank_cell());
}

// Writes one run of pairs or cells into the on-screen part of a rectangle, then marks it dirty
// and clears the pixels under it unless a move is in progress. put_row(sx, sy, first cell, count)
// fills count cells of one screen row from source position (sx, sy), 0-based within the
// rectangle; put(sx, sy, cell) fills one cell; get_rect is its reverse.
template <class PutRow> void put_rect_rows(int x1, int y1, int x2, int y2, PutRow put_row) {
    if (!con.cells)
        return;
    int cx1, cy1, cx2, cy2;
    if (clip_to_screen(x1, y1, x2, y2, &cx1, &cy1, &cx2, &cy2)) {
        console_charge(uint64_t(cx2 - cx1 + 1) * uint64_t(cy2 - cy1 + 1));
        for (int y = cy1; y <= cy2; ++y)
            put_row(cx1 - x1, y - y1, cell_at(cx1, y), size_t(cx2 - cx1 + 1));
    }
    dirty_union(x1 - 1, y1 - 1, x2 - 1, y2 - 1);
    if (!g_moving_text)
        vdk_clear_pixels_under(x1, y1, x2, y2);
}

template <class Put> void put_rect(int x1, int y1, int x2, int y2, Put put) {
    put_rect_rows(x1, y1, x2, y2, [&](int sx, int sy, screen_cell *c, size_t n) {
        for (size_t k = 0; k < n; ++k)
            put(sx + int(k), sy, c + k);
    });
}

// get_rect by row segments: get(sx, sy, first cell, count) reads count cells of one screen row
// into source position (sx, sy).
template <class Get> void get_rows(int x1, int y1, int x2, int y2, Get get) {
    if (!con.cells)
        return;
    int cx1, cy1, cx2, cy2;
    if (!clip_to_screen(x1, y1, x2, y2, &cx1, &cy1, &cx2, &cy2))
        return;
    console_charge(uint64_t(cx2 - cx1 + 1) * uint64_t(cy2 - cy1 + 1));
    for (int y = cy1; y <= cy2; ++y)
        get(cx1 - x1, y - y1, cell_at(cx1, y), size_t(cx2 - cx1 + 1));
}

template <class Get> void get_rect(int x1, int y1, int x2, int y2, Get get) {
    get_rows(x1, y1, x2, y2, [&](int sx, int sy, const screen_cell *cells, size_t n) {
        for (size_t i = 0; i < n; ++i)
            get(sx + int(i), sy, cells[i]);
    });
}

// Moves the cells of a rectangle to (dx, dy), lock held. When both rectangles lie on the screen
// the rows are moved in place in an order that respects the overlap, which gives the cells a
// copy-out and put-back gives; otherwise the result is built from a snapshot of the screen, and
// a destination cell whose source lies off the screen becomes a zeroed cell.
void move_cells(int x1, int y1, int x2, int y2, int dx, int dy) {
    const int rw = x2 - x1 + 1;
    const int rh = y2 - y1 + 1;
    console_charge(uint64_t(rw) * uint64_t(rh));
    const int64_t dx2 = int64_t(dx) + rw - 1;
    const int64_t dy2 = int64_t(dy) + rh - 1;
    const int w = con.screen_width, h = con.screen_height;
    const bool whole_rows = x1 == 1 && dx == 1 && rw == w && rh == h - 1;
    bool stamped = false; // (the rows moved straight up or down took their stamps along)
    if (whole_rows && vdk_held_by_caller() && ((y1 == 2 && dy == 1) || (y1 == 1 && dy == 2))) {
        // The whole screen scrolls by one row during a hold: the rows turn (see row_base). The
        // row left behind keeps what it showed, as with a move: that is the row that turns
        // round to the other end, so it is copied there.
        const size_t row_bytes = size_t(w) * sizeof(screen_cell);
        const int kept = y1 == 2 ? h : 1;
        const screen_cell *was = cell_at(1, kept);
        const uint64_t was_stamp = stamp_of(kept - 1);
        row_base = y1 == 2 ? (row_base + 1 == h ? 0 : row_base + 1)
                           : (row_base == 0 ? h - 1 : row_base - 1);
        memcpy(cell_at(1, kept), was, row_bytes);
        stamp_of(kept - 1) = was_stamp;
        stamped = true;
    } else if (on_screen(x1, y1) && on_screen(x2, y2) && on_screen(dx, dy) && dx2 <= w &&
               dy2 <= h) {
        // Row by row also when the rows are whole: one move per row is quicker than one move of
        // the block, which the C library takes with a string instruction that is slow to start.
        // The rows are stepped through as offsets into the grid, turned round at its end (see
        // row_base), worked out once rather than at every row.
        const size_t row_bytes = size_t(rw) * sizeof(screen_cell);
        const ptrdiff_t grid = ptrdiff_t(w) * h;
        const bool down = dy > y1;
        const ptrdiff_t step = down ? -ptrdiff_t(w) : ptrdiff_t(w);
        const int r0 = down ? rh - 1 : 0;
        screen_cell *const cells = con.cells;
        ptrdiff_t to = cell_at(dx, dy + r0) - cells, from = cell_at(x1, y1 + r0) - cells;
        for (int n = rh;;) {
            memmove(cells + to, cells + from, row_bytes);
            if (--n == 0)
                break;
            to += step;
            from += step;
            if (down) {
                to += to < 0 ? grid : 0;
                from += from < 0 ? grid : 0;
            } else {
                to -= to >= grid ? grid : 0;
                from -= from >= grid ? grid : 0;
            }
        }
        if (dx == x1) {
            rows_moved(dy, dy + rh - 1, y1 - dy);
            stamped = true;
        }
    } else {
        flatten_rows();
        const size_t total = size_t(con.screen_width) * con.screen_height;
        std::vector<screen_cell> snap(con.cells, con.cells + total);
        int cx1, cy1, cx2, cy2;
        if (dx2 <= INT_MAX && dy2 <= INT_MAX &&
            clip_to_screen(dx, dy, int(dx2), int(dy2), &cx1, &cy1, &cx2, &cy2)) {
            for (int y = cy1; y <= cy2; ++y) {
                for (int x = cx1; x <= cx2; ++x) {
                    int64_t sx = int64_t(x) - dx + x1;
                    int64_t sy = int64_t(y) - dy + y1;
                    bool src_on =
                        sx >= 1 && sx <= con.screen_width && sy >= 1 && sy <= con.screen_height;
                    *cell_at(x, y) = src_on
                                         ? snap[size_t(sy - 1) * con.screen_width + size_t(sx - 1)]
                                         : screen_cell{};
                }
            }
        }
    }
    (stamped ? dirty_rect_union : dirty_union)(dx - 1, dy - 1,
                                               int(std::min<int64_t>(dx2, INT_MAX)) - 1,
                                               int(std::min<int64_t>(dy2, INT_MAX)) - 1);
}

// Moves the pixel rows under text rows y1..y2 to the rows under dy, lock held, as the text
// carries them: rows that come in from below the layer are empty, rows moved below it are gone,
// and the rows left behind are emptied. Uses the same cell height as clearing under text does,
// so that an image keeps its place relative to the text it scrolls with.
void move_pixel_rows(int y1, int y2, int dy) {
    int cw, h;
    vdk_cell_pixel_size(&cw, &h);
    const int64_t lh = con.layer_height;
    const int64_t s = int64_t(h) * (y1 - 1);
    const int64_t d = int64_t(h) * (dy - 1);
    // A move from or to above the screen's top, which the engine never makes, leaves the pixels.
    if (s < 0 || d < 0 || (s >= lh && d >= lh))
        return;
    vdk_move_layer_rows(s, d, int64_t(h) * (int64_t(y2) - y1 + 1));
    vdk_layer_changed();
}

const char *cursor_type_name(int type) {
    switch (type) {
    case VDK_NOCURSOR: return "NOCURSOR";
    case VDK_SOLIDCURSOR: return "SOLIDCURSOR";
    case VDK_NORMALCURSOR: return "NORMALCURSOR";
    default: return "?";
    }
}

bool font_has_bitmap(int font) {
    const font_entry &f = conio_fontdata[font];
    return f.eight_by_sixteen || f.eight_by_fourteen || f.eight_by_eight;
}

bool ring_full() { return ((input_head + 1) & 0xFF) == input_tail; }

bool ring_push(uint8_t b) {
    if (ring_full())
        return false;
    input_buffer[input_head] = b;
    input_head = (input_head + 1) & 0xFF;
    return true;
}

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void fill_backend_ops() {
    void *ops[] = {
        (void *)linux_clreol,        (void *)linux_puttext,      (void *)linux_vmem_puttext,
        (void *)linux_gettext,       (void *)linux_vmem_gettext, (void *)linux_textattr,
        (void *)linux_kbhit,         (void *)linux_kbwait,       (void *)linux_delay,
        (void *)linux_wherex,        (void *)linux_wherey,       (void *)linux_putch,
        (void *)linux_gotoxy,        (void *)linux_clrscr,       (void *)linux_gettextinfo,
        (void *)linux_setcursortype, (void *)linux_getch,        (void *)linux_getche,
        (void *)linux_beep,          (void *)linux_highvideo,    (void *)linux_lowvideo,
        (void *)linux_normvideo,     (void *)linux_textmode,     (void *)linux_ungetch,
        (void *)linux_movetext,      (void *)linux_wscroll,      (void *)linux_window,
        (void *)linux_delline,       (void *)linux_insline,      (void *)linux_textbackground,
        (void *)linux_textcolor,     (void *)linux_settitle,     (void *)linux_setname,
        (void *)linux_setfont,       (void *)linux_getfont,      (void *)linux_setvideoflags,
        (void *)linux_getvideoflags, (void *)linux_setpalette,   (void *)linux_attr2palette,
    };
    static_assert(sizeof(ops) == sizeof(vdk_api.backend_ops));
    memcpy(vdk_api.backend_ops, ops, sizeof(ops));
}

} // namespace

bool vdk_debug_enabled() {
    static const bool on = [] {
        const char *v = getenv("VANTREL_ZEB_DEBUG");
        return v && *v && *v != '0';
    }();
    return on;
}

// ---------------------------------------------------------------------------------------------
// The engine's hold of the console lock

void vdk_flatten_rows() { flatten_rows(); }

std::atomic<std::thread::id> vdk_hold_owner{};

std::atomic<int32_t> vdk_host_waiting{0};
std::atomic<uint64_t> vdk_host_entries{0};

namespace {
int hold_depth = 0; // read and written only by the holding thread

// The console lock is not fair: a thread that lets it go and takes it again at once nearly always
// wins over a thread already waiting for it, so a host copying the screen could wait through
// any number of batches while received text streams in. Before taking its hold the engine lets a
// host thread that is waiting get in first: it gives way until one waiting thread has taken the
// lock or none waits. The bound keeps the engine going should the waiter be stuck behind another
// thread's long hold of the lock.
// A waiting host gets in within microseconds once the lock is free, so the engine yields at
// first; a host still waiting after that is behind another host thread's long hold (a copy of a
// large pixel layer takes tens of milliseconds), and yielding through it spun the engine's core
// for the whole bound: the engine sleeps between looks then.
void let_waiting_host_in() {
    if (vdk_host_waiting.load(std::memory_order_acquire) == 0)
        return;
    using clock = std::chrono::steady_clock;
    const uint64_t entries = vdk_host_entries.load(std::memory_order_acquire);
    const auto began = clock::now(), spin_until = began + std::chrono::microseconds(200),
               until = began + std::chrono::milliseconds(50);
    for (auto now = began;
         vdk_host_waiting.load(std::memory_order_acquire) != 0 &&
         vdk_host_entries.load(std::memory_order_acquire) == entries && now < until;
         now = clock::now()) {
        if (now < spin_until)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}
} // namespace

void vdk_hold_begin() {
    if (!vdk_held_by_caller()) {
        let_waiting_host_in();
        con.console_lock.lock();
        vdk_hold_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ++hold_depth;
}

void vdk_hold_end() {
    if (--hold_depth > 0)
        return;
    flatten_rows();
    vdk_hold_owner.store(std::thread::id(), std::memory_order_relaxed);
    con.console_lock.unlock();
}

int vdk_hold_suspend() {
    if (!vdk_held_by_caller())
        return 0;
    const int depth = hold_depth;
    hold_depth = 0;
    flatten_rows();
    vdk_hold_owner.store(std::thread::id(), std::memory_order_relaxed);
    con.console_lock.unlock();
    return depth;
}

void vdk_hold_resume(int depth) {
    if (depth <= 0)
        return;
    let_waiting_host_in();
    con.console_lock.lock();
    vdk_hold_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    hold_depth = depth;
}

namespace {

// A cell's first word (attribute, flags and foreground, the character put in at ch_shift) and
// its second (the background): the print paths store each cell as these two whole words, since
// storing the fields one by one costs several narrow stores per cell.
static_assert(offsetof(screen_cell, ch) == 1 && offsetof(screen_cell, flags) == 3 &&
              offsetof(screen_cell, fg) == 4 && offsetof(screen_cell, bg) == 8 &&
              sizeof(screen_cell) == 12);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr int ch_shift = 8;
inline uint64_t cell_head(const console_attr &a) {
    return uint64_t(a.attr) | uint64_t(a.flags) << 24 | uint64_t(a.fg) << 32;
}
#else
constexpr int ch_shift = 48;
inline uint64_t cell_head(const console_attr &a) {
    return uint64_t(a.attr) << 56 | uint64_t(a.flags) << 32 | uint64_t(a.fg);
}
#endif

// Columns x1 to x2 of row y (1-based, on the screen) were written: the changed rectangle grows
// by them (dirty_union's clipping has nothing to do, the segment lies on the screen) and, with
// pixels drawn, the pixels under them are cleared.
inline void row_cells_written(int x1, int x2, int y, bool pixels) {
    console_charge(uint64_t(x2 - x1 + 1));
    stamp_of(y - 1) = ++last_stamp;
    con.cells_dirty = 1;
    dirty_rect &r = con.cell_rect;
    r.x1 = std::min<int32_t>(r.x1, x1 - 1);
    r.x2 = std::max<int32_t>(r.x2, x2 - 1);
    r.y1 = std::min<int32_t>(r.y1, y - 1);
    r.y2 = std::max<int32_t>(r.y2, y - 1);
    if (pixels)
        vdk_clear_pixels_under(x1, y, x2, y);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Runs of text and blank fills for the engine

size_t vidkit_write_run(const uint8_t *text, size_t n) {
    console_guard g;
    if (!con.cells)
        return n;
    const int w = con.screen_width, h = con.screen_height;
    int x = con.cursor_x, y = con.cursor_y;
    if (!on_screen(x, y))
        return n;
    const console_attr a = con.cur_attr;
    // The words are made from the fields in registers (a cell built in memory and read back as
    // words stalls the store forwarding).
    const uint64_t head = cell_head(a);
    const uint32_t tail = a.bg;
    const bool pixels = con.layer_pixels && con.layer_has_data;
    size_t i = 0;
    while (i < n) {
        // One row segment: from x to the last column or the end of the run.
        const int start_x = x;
        auto *row = reinterpret_cast<unsigned char *>(cell_at(1, y));
        while (i < n && x <= w) {
            const uint8_t b = text[i++];
            if (b == 7)
                continue;
            const uint64_t first = head | uint64_t(b) << ch_shift;
            unsigned char *to = row + size_t(x - 1) * sizeof(screen_cell);
            memcpy(to, &first, sizeof first);
            memcpy(to + sizeof first, &tail, sizeof tail);
            ++x;
        }
        if (x > start_x)
            row_cells_written(start_x, x - 1, y, pixels);
        if (x > w) {
            x = 1;
            if (y < h)
                ++y;
        }
    }
    con.cursor_x = x;
    con.cursor_y = y;
    return n;
}

bool vidkit_write_row_held(const uint8_t *text, size_t n, int limit) {
    const int w = con.screen_width, h = con.screen_height;
    const int x = con.cursor_x, y = con.cursor_y;
    if (!con.cells || n == 0 || x < 1 || y < 1 || y > h ||
        int64_t(x) + int64_t(n) > std::min(w, limit))
        return false;
    const console_attr a = con.cur_attr;
    const uint64_t head = cell_head(a);
    const uint32_t tail = a.bg;
    auto *row = reinterpret_cast<unsigned char *>(cell_at(x, y));
    const auto put = [&](size_t i) {
        const uint64_t first = head | uint64_t(text[i]) << ch_shift;
        unsigned char *to = row + i * sizeof(screen_cell);
        memcpy(to, &first, sizeof first);
        memcpy(to + sizeof first, &tail, sizeof tail);
    };
    // Four cells at a time, and the last one to three as three writes of cells i, i + 1 and
    // i + 2 taken no further than the last cell (some written twice over): runs of a few cells
    // between two renditions are the common case, and a loop over their varying lengths would
    // mispredict its end.
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        put(i);
        put(i + 1);
        put(i + 2);
        put(i + 3);
    }
    if (i < n) {
        const size_t last = n - 1;
        put(i);
        put(std::min(i + 1, last));
        put(std::min(i + 2, last));
    }
    const int end_x = x + int(n);
    row_cells_written(x, end_x - 1, y, con.layer_pixels && con.layer_has_data);
    con.cursor_x = end_x;
    return true;
}

void vidkit_row_bytes_held(int x, int y, int n, uint8_t *out) {
    const screen_cell *row = cell_at(x, y);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        out[i] = row[i].ch;
        out[i + 1] = row[i + 1].ch;
        out[i + 2] = row[i + 2].ch;
        out[i + 3] = row[i + 3].ch;
    }
    for (; i < n; ++i)
        out[i] = row[i].ch;
}

uint64_t vidkit_row_stamp(int y) { return y >= 1 && y <= con.screen_height ? stamp_of(y - 1) : 0; }

bool vidkit_scroll_screen_up_held(int x1, int y1, int x2, int y2, const screen_cell *blank,
                                  screen_cell *save, int save_x, int save_n) {
    const int w = con.screen_width, h = con.screen_height;
    // Rows below the rectangle are moved back one by one: taken only when they are fewer than
    // half the rectangle's.
    if (!con.cells || h <= 1 || x1 != 1 || y1 != 1 || x2 != w ||
        (y2 != h && (y2 < 2 || y2 > h || 2 * (h - y2) >= y2)) || !blank ||
        (con.layer_pixels && con.layer_has_data) || !vdk_held_by_caller())
        return false;
    if (save && (save_x < 1 || save_n < 0 || int64_t(save_x) + save_n - 1 > w))
        return false;
    screen_cell *top = cell_at(1, 1);
    console_charge(uint64_t(save_n) + uint64_t(w) * uint64_t(h - y2 + 1));
    if (save)
        memcpy(save, top + (save_x - 1), size_t(save_n) * sizeof(screen_cell));
    // The rows turn (see row_base): the top row goes round to the bottom; the rows below the
    // rectangle, which turned with the others, go back down over it one by one; and the
    // rectangle's last row is blanked. The move would have left that row a copy of the row below
    // it only for the fill to write over it.
    row_base = row_base + 1 == h ? 0 : row_base + 1;
    screen_cell *last = top; // now the bottom row
    if (y2 < h) {
        const size_t row_bytes = size_t(w) * sizeof(screen_cell);
        for (int r = h; r > y2; --r) {
            memcpy(cell_at(1, r), cell_at(1, r - 1), row_bytes);
            stamp_of(r - 1) = stamp_of(r - 2);
        }
        last = cell_at(1, y2);
    }
    fill_row(last, size_t(w), *blank);
    rows_written(y2 - 1, y2 - 1);
    dirty_rect_union(0, 0, w - 1, y2 - 1);
    return true;
}

int vidkit_fill_cells(int x1, int y1, int x2, int y2, const screen_cell *cell) {
    if (!cell || !rect_ok(x1, y1, x2, y2))
        return 0;
    console_guard g;
    if (!con.cells)
        return 1;
    int cx1, cy1, cx2, cy2;
    if (clip_to_screen(x1, y1, x2, y2, &cx1, &cy1, &cx2, &cy2)) {
        for (int y = cy1; y <= cy2; ++y)
            fill_row(cell_at(cx1, y), size_t(cx2 - cx1 + 1), *cell);
    }
    dirty_union(x1 - 1, y1 - 1, x2 - 1, y2 - 1);
    if (!g_moving_text)
        vdk_clear_pixels_under(x1, y1, x2, y2);
    return 1;
}

namespace {

// The pixel rows of screen rows y1 to y2 after k moves of one row each, up or down (see
// move_pixel_rows), in one move: the rows' pixels shift by k rows' height, those that come in
// from beyond the rows (or the layer) are empty and those shifted past them are gone.
void shift_pixel_rows(int y1, int y2, int k, bool up) {
    int cw, h;
    vdk_cell_pixel_size(&cw, &h);
    const int64_t top = int64_t(h) * (y1 - 1), end = int64_t(h) * y2;
    if (top < 0 || top >= con.layer_height)
        return;
    const int64_t shift = std::min<int64_t>(int64_t(h) * k, end - top);
    if (up) {
        vdk_move_layer_rows(top + shift, top, end - top - shift);
        vdk_empty_layer_rows(end - shift, end);
    } else {
        vdk_move_layer_rows(top, top + shift, end - top - shift);
        vdk_empty_layer_rows(top, top + shift);
    }
    vdk_layer_changed();
}

} // namespace

void vidkit_scroll_rows(int x1, int y1, int x2, int y2, int k, bool up, const screen_cell *blank) {
    if (!blank || k < 1 || y2 <= y1 || !rect_ok(x1, y1, x2, y2))
        return;
    console_guard g;
    if (!con.cells)
        return;
    const int rows = y2 - y1 + 1;
    k = std::min(k, rows);
    // The cells: those that stay move once, the rows left are filled once.
    g_moving_text = 1;
    if (k < rows) {
        if (up)
            move_cells(x1, y1 + k, x2, y2, x1, y1);
        else
            move_cells(x1, y1, x2, y2 - k, x1, y1 + k);
    }
    const int f1 = up ? y2 - k + 1 : y1, f2 = up ? y2 : y1 + k - 1;
    int cx1, cy1, cx2, cy2;
    if (clip_to_screen(x1, f1, x2, f2, &cx1, &cy1, &cx2, &cy2)) {
        for (int y = cy1; y <= cy2; ++y)
            fill_row(cell_at(cx1, y), size_t(cx2 - cx1 + 1), *blank);
    }
    dirty_union(x1 - 1, f1 - 1, x2 - 1, f2 - 1);
    g_moving_text = 0;
    if (!con.layer_pixels || !con.layer_has_data)
        return;
    // Each one-row scroll moves the pixels when the rows span the screen's width, and clears
    // those under the row it fills: the same row every time.
    if (x1 == 1 && x2 >= con.screen_width)
        shift_pixel_rows(y1, y2, k, up);
    const int edge = up ? y2 : y1;
    vdk_clear_pixels_under(x1, edge, x2, edge);
}

// ---------------------------------------------------------------------------------------------
// Life cycle

int initvidkit(int mode) noexcept {
    vdk_log(qx_log::INFO, "initvidkit called with mode %d\n", mode);
    {
        console_guard g;
        input_mutex_initialized = true;
        free(con.cells);
        con.screen_width = 80;
        con.screen_height = 25;
        con.cells = new_grid(80, 25, default_cell);
        grid_renewed();
    }
    if (!con.cells) {
        vdk_log(qx_log::ERR, "Failed to allocate screen buffer\n");
        return -1;
    }
    vdk_textinfo = {1, 1, 80, 25, 7, 7, 3, 25, 80, 1, 1};
    vdk_api.console_mode = mode;
    vdk_api.mouse_available = 0;
    vdk_api.options = 0x10F2;
    fill_backend_ops();
    vdk_log(qx_log::INFO, "vidkit initialized successfully\n");
    return 0;
}

void suspendvidkit(void) noexcept { vdk_log(qx_log::INFO, "suspendvidkit called\n"); }

int linux_vidkit_resize(int width, int height) noexcept {
    vdk_log(qx_log::INFO, "Resizing terminal to %dx%d\n", width, height);
    if (width < 1 || width > CONSOLE_MAX_SIDE || height < 1 || height > CONSOLE_MAX_SIDE) {
        vdk_log(qx_log::ERR, "Invalid resize dimensions: %dx%d (max: %dx%d)\n", width, height,
                CONSOLE_MAX_SIDE, CONSOLE_MAX_SIDE);
        return -1;
    }
    {
        console_guard g;
        if (!(con.cells && width == con.screen_width && height == con.screen_height)) {
            screen_cell *grid = new_grid(width, height, blank_cell());
            if (!grid)
                return -1;
            if (con.cells) {
                const int cw = std::min<int>(width, con.screen_width);
                const int ch = std::min<int>(height, con.screen_height);
                for (int y = 0; y < ch; ++y)
                    memcpy(grid + size_t(y) * width, cell_at(1, y + 1),
                           size_t(cw) * sizeof(screen_cell));
            }
            free(con.cells);
            con.cells = grid;
            grid_renewed();
            con.screen_width = width;
            con.screen_height = height;
            vdk_drop_pixel_layer();
            con.cursor_x = std::min<int32_t>(std::max<int32_t>(con.cursor_x, 1), width);
            con.cursor_y = std::min<int32_t>(std::max<int32_t>(con.cursor_y, 1), height);
            vdk_apply_mode_cursor_locked();
            dirty_all();
            vdk_textinfo.screen_cols = uint8_t(width);
            vdk_textinfo.win_right = uint8_t(width);
            vdk_textinfo.screen_rows = uint8_t(height);
            vdk_textinfo.win_bottom = uint8_t(height);
            return 0;
        }
    }
    vdk_log(qx_log::INFO, "Screen size unchanged (%dx%d), skipping resize\n", width, height);
    return 0;
}

void linux_vidkit_cleanup(void) noexcept {
    {
        console_guard g;
        free(con.cells);
        con.cells = nullptr;
        grid_renewed();
        vdk_drop_pixel_layer();
        con.screen_width = 80;
        con.screen_height = 25;
        con.cursor_x = 1;
        con.cursor_y = 1;
        con.cursor_visible = 1;
        con.cursor_type = VDK_NORMALCURSOR;
        con.cur_attr = {7, 0, 7, 0};
        con.cells_dirty = 0;
        con.cell_rect.x1 = con.cell_rect.x2 = con.cell_rect.y1 = con.cell_rect.y2 = 0;
        memset(con.palette, 0, sizeof con.palette);
        memcpy(con.palette, cga_colours, sizeof cga_colours);
        con.char_pixel_height = 0;
        con.video_mode = -1;
        con.cursor_start = 14;
        con.cursor_end = 15;
        con.cursor_blinks = 1;
        con.mode_cursor_start = 14;
        con.mode_cursor_end = 15;
        linux_video_flags = 0;
        vidkit_fg = 7;
        vidkit_bg = 0;
        linux_default_font = 0;
        for (auto &f : linux_current_font)
            f = 0;
        g_moving_text = 0;
    }
    // The console lock is a std::mutex that lives as long as the library; only the marker of
    // the input ring's mutex is cleared, the ring's indexes stay.
    std::lock_guard<std::mutex> g(input_mutex);
    input_mutex_initialized = false;
}

// ---------------------------------------------------------------------------------------------
// Cursor and screen

void vidkit_gotoxy(int x, int y) noexcept {
    console_guard g;
    if (x >= 1 && x <= con.screen_width)
        con.cursor_x = x;
    if (y >= 1 && y <= con.screen_height)
        con.cursor_y = y;
}

int vidkit_wherex(void) noexcept { return con.cursor_x; }
int vidkit_wherey(void) noexcept { return con.cursor_y; }

int vidkit_putch(int ch) noexcept {
    if (ch == 7)
        return ch;
    uint8_t b = uint8_t(ch);
    vidkit_write_run(&b, 1);
    return ch;
}

void vidkit_clrscr(void) noexcept {
    console_guard g;
    if (!con.cells)
        return;
    // Every cell is the same blank, so the grid is in order whatever the rows' turn was.
    console_charge(uint64_t(con.screen_width) * uint64_t(con.screen_height));
    std::fill_n(con.cells, size_t(con.screen_width) * con.screen_height, blank_cell());
    grid_renewed();
    con.cursor_x = 1;
    con.cursor_y = 1;
    // A clear screen counts even when nothing is drawn yet: a drawing still being prepared
    // belongs to the screen before it.
    vdk_layer_changed();
    if (con.layer_has_data && con.layer_pixels) {
        vdk_clear_layer_whole();
        vdk_widen_layer_rect_whole();
        con.layer_has_data = 0;
    }
    console_host_screen_cleared();
    dirty_all();
}

void vidkit_clreol(void) noexcept {
    console_guard g;
    if (!con.cells || !on_screen(con.cursor_x, con.cursor_y))
        return;
    const int x = con.cursor_x, y = con.cursor_y, w = con.screen_width;
    blank_row(y, x, w);
    dirty_union(x - 1, y - 1, w - 1, y - 1);
    vdk_clear_pixels_under(x, y, w, y);
}

void vidkit_wscroll(void) noexcept {
    console_guard g;
    const int w = con.screen_width, h = con.screen_height;
    if (!con.cells || h <= 1)
        return;
    flatten_rows();
    console_charge(uint64_t(w) * uint64_t(h));
    memmove(cell_at(1, 1), cell_at(1, 2), size_t(w) * (h - 1) * sizeof(screen_cell));
    blank_row(h, 1, w);
    if (con.layer_pixels && con.layer_has_data) {
        int cw, ph;
        vdk_cell_pixel_size(&cw, &ph);
        const int64_t lh = con.layer_height;
        if (ph >= lh) {
            vdk_clear_layer_whole();
            vdk_widen_layer_rect_whole();
            con.layer_has_data = 0;
        } else {
            vdk_move_layer_rows(ph, 0, lh - ph);
            vdk_empty_layer_rows(lh - ph, lh);
        }
        vdk_layer_changed();
    }
    dirty_all();
}

void vidkit_delline(void) noexcept {
    console_guard g;
    const int w = con.screen_width, h = con.screen_height, cy = con.cursor_y;
    if (!con.cells || cy < 1 || cy > h)
        return;
    flatten_rows();
    if (cy < h)
        memmove(cell_at(1, cy), cell_at(1, cy + 1), size_t(w) * (h - cy) * sizeof(screen_cell));
    blank_row(h, 1, w);
    dirty_union(0, cy - 1, w - 1, h - 1);
}

void vidkit_insline(void) noexcept {
    console_guard g;
    const int w = con.screen_width, h = con.screen_height, cy = con.cursor_y;
    if (!con.cells || cy < 1 || cy > h)
        return;
    flatten_rows();
    if (cy < h)
        memmove(cell_at(1, cy + 1), cell_at(1, cy), size_t(w) * (h - cy) * sizeof(screen_cell));
    blank_row(cy, 1, w);
    dirty_union(0, cy - 1, w - 1, h - 1);
}

void vidkit_gettextinfo(text_info *ti) noexcept {
    if (!ti)
        return;
    console_guard g;
    ti->win_left = 1;
    ti->win_top = 1;
    ti->win_right = uint8_t(con.screen_width);
    ti->win_bottom = uint8_t(con.screen_height);
    ti->text_attr = con.cur_attr.attr;
    ti->normal_attr = 7;
    ti->current_mode = uint8_t(vdk_current_video_mode());
    ti->screen_rows = uint8_t(con.screen_height);
    ti->screen_cols = uint8_t(con.screen_width);
    ti->cursor_x = uint8_t(con.cursor_x);
    ti->cursor_y = uint8_t(con.cursor_y);
}

void vidkit_window(int left, int top, int right, int bottom) noexcept {
    vdk_textinfo.win_left = uint8_t(left);
    vdk_textinfo.win_top = uint8_t(top);
    vdk_textinfo.win_right = uint8_t(right);
    vdk_textinfo.win_bottom = uint8_t(bottom);
}

void vidkit_setcursortype(int type) noexcept {
    int old_type, start, end;
    {
        console_guard g;
        old_type = con.cursor_type;
        con.cursor_type = type;
        con.cursor_visible = type != VDK_NOCURSOR;
        if (type == VDK_NOCURSOR) {
            con.cursor_start = 255;
            con.cursor_end = 0;
        } else if (type == VDK_SOLIDCURSOR) {
            int h = con.char_pixel_height;
            if (h <= 0) {
                h = 16;
                const int mode = vdk_current_video_mode();
                for (const video_mode_row &r : vparams) {
                    if (r.mode == mode && r.charheight > 0) {
                        h = r.charheight;
                        break;
                    }
                }
            }
            con.cursor_start = 0;
            con.cursor_end = h - 1;
        } else {
            con.cursor_start = int32_t(con.mode_cursor_start);
            con.cursor_end = con.mode_cursor_end;
        }
        con.cells_dirty = 1;
        start = con.cursor_start;
        end = con.cursor_end;
    }
    if (old_type != type)
        qx_log::line(qx_log::PLAIN, qx_log::INFO,
                     "linux_setcursortype: %s(%d) -> %s(%d) curs_start=%d curs_end=%d\n",
                     cursor_type_name(old_type), old_type, cursor_type_name(type), type, start,
                     end);
}

void vidkit_textmode(int mode) noexcept {
    int w = 80, h = 25;
    switch (mode) {
    case 0:
    case 1:
    case 147:
    case 148: w = 40; break;
    case 16: h = 28; break;
    case 17: h = 30; break;
    case 18: h = 43; break;
    case 19: h = 50; break;
    case 20: h = 60; break;
    default: break;
    }
    bool failed = false;
    {
        console_guard g;
        if (w != con.screen_width || h != con.screen_height) {
            screen_cell *grid = new_grid(w, h, default_cell);
            if (grid) {
                free(con.cells);
                con.cells = grid;
                grid_renewed();
                con.screen_width = w;
                con.screen_height = h;
            } else {
                failed = true;
            }
        }
        con.cursor_x = 1;
        con.cursor_y = 1;
        vdk_apply_mode_cursor_locked();
        dirty_all();
        vdk_textinfo.screen_cols = uint8_t(con.screen_width);
        vdk_textinfo.screen_rows = uint8_t(con.screen_height);
    }
    if (failed)
        vdk_log(qx_log::ERR, "Failed to allocate screen buffer for %dx%d\n", w, h);
}

// ---------------------------------------------------------------------------------------------
// Attribute and colours: these change the current attribute only.

void vidkit_textattr(int attr) noexcept {
    console_guard g;
    con.cur_attr.attr = uint8_t(attr);
    con.cur_attr.fg = uint32_t(attr) & 0x0F;
    con.cur_attr.bg = (uint32_t(attr) >> 4) & 0x0F;
}

void vidkit_textcolor(int colour) noexcept {
    console_guard g;
    con.cur_attr.fg = uint32_t(colour) & 0x0F;
    con.cur_attr.attr = uint8_t((con.cur_attr.attr & 0xF0) | (colour & 0x0F));
}

void vidkit_textbackground(int colour) noexcept {
    console_guard g;
    con.cur_attr.bg = uint32_t(colour) & 0x0F;
    con.cur_attr.attr = uint8_t(((colour << 4) | (con.cur_attr.attr & 0x0F)) & 0xFF);
}

void vidkit_highvideo(void) noexcept {
    console_guard g;
    con.cur_attr.fg = (con.cur_attr.attr & 0x0F) | 8u;
    con.cur_attr.attr |= 8;
}

void vidkit_lowvideo(void) noexcept {
    console_guard g;
    con.cur_attr.fg = con.cur_attr.attr & 7u;
    con.cur_attr.attr &= 0xF7;
}

void vidkit_normvideo(void) noexcept {
    console_guard g;
    con.cur_attr.attr = 7;
    con.cur_attr.fg = 7;
    con.cur_attr.bg = 0;
}

void vidkit_setcolour(uint32_t fg, uint32_t bg) noexcept {
    console_guard g;
    con.cur_attr.fg = fg;
    con.cur_attr.bg = bg;
    vidkit_fg = fg;
    vidkit_bg = bg;
}

void vidkit_setunderline(int on) noexcept {
    console_guard g;
    if (on & 0xFF)
        con.cur_attr.flags |= CELL_FLAG_UNDERLINE;
    else
        con.cur_attr.flags &= uint8_t(~CELL_FLAG_UNDERLINE);
}

int vidkit_attr2palette(uint8_t attr, uint32_t *fg, uint32_t *bg) noexcept {
    if (fg)
        *fg = attr & 0x0Fu;
    if (bg)
        *bg = (attr >> 4) & 0x0Fu;
    return 1;
}

int vidkit_attrfont(void) noexcept { return 0; }

// The index is unsigned, so a negative number from a caller's arithmetic is refused with the
// numbers above 65535 instead of reaching before the table.
int vidkit_setpalette(uint32_t index, uint16_t r, uint16_t g, uint16_t b) noexcept {
    if (index > 65535)
        return 0;
    const uint32_t entry = uint32_t(r >> 8) << 16 | (g & 0xFF00u) | ((b >> 8) & 0xFFu);
    console_guard lk;
    if (con.palette[index] != entry) {
        con.palette[index] = entry;
        dirty_all();
    }
    return 1;
}

void vidkit_setvideoflags(int flags) noexcept { linux_video_flags = uint32_t(flags); }
int vidkit_getvideoflags(void) noexcept { return int(uint32_t(linux_video_flags)); }

// ---------------------------------------------------------------------------------------------
// Rectangles

int vidkit_puttext(int x1, int y1, int x2, int y2, void *pairs) noexcept {
    if (!pairs || !rect_ok(x1, y1, x2, y2))
        return 0;
    const auto *src = static_cast<const uint8_t *>(pairs);
    const size_t rw = size_t(x2 - x1 + 1);
    console_guard g;
    put_rect(x1, y1, x2, y2, [&](int sx, int sy, screen_cell *c) {
        const uint8_t *p = src + 2 * (size_t(sy) * rw + size_t(sx));
        c->ch = p[0];
        c->attr = p[1];
        c->fg = p[1] & 0x0Fu;
        c->bg = p[1] >> 4;
        c->flags = 0;
    });
    return 1;
}

int vidkit_gettext(int x1, int y1, int x2, int y2, void *pairs) noexcept {
    if (!pairs || !rect_ok(x1, y1, x2, y2))
        return 0;
    auto *dst = static_cast<uint8_t *>(pairs);
    const size_t rw = size_t(x2 - x1 + 1);
    console_guard g;
    get_rect(x1, y1, x2, y2, [&](int sx, int sy, const screen_cell &c) {
        uint8_t *p = dst + 2 * (size_t(sy) * rw + size_t(sx));
        p[0] = c.ch;
        p[1] = c.attr;
    });
    return 1;
}

int vidkit_vmem_puttext(int x1, int y1, int x2, int y2, screen_cell *cells) noexcept {
    if (!cells || !rect_ok(x1, y1, x2, y2))
        return 0;
    const size_t rw = size_t(x2 - x1 + 1);
    console_guard g;
    // Whole cells in order: each row's on-screen part is one copy.
    put_rect_rows(x1, y1, x2, y2, [&](int sx, int sy, screen_cell *c, size_t n) {
        memcpy(c, cells + size_t(sy) * rw + size_t(sx), n * sizeof(screen_cell));
    });
    return 1;
}

int vidkit_vmem_gettext(int x1, int y1, int x2, int y2, screen_cell *cells) noexcept {
    if (!cells || !rect_ok(x1, y1, x2, y2))
        return 0;
    const size_t rw = size_t(x2 - x1 + 1);
    console_guard g;
    get_rows(x1, y1, x2, y2, [&](int sx, int sy, const screen_cell *c, size_t n) {
        memcpy(cells + size_t(sy) * rw + size_t(sx), c, n * sizeof(screen_cell));
    });
    return 1;
}

int vidkit_movetext(int x1, int y1, int x2, int y2, int dx, int dy) noexcept {
    if (!rect_ok(x1, y1, x2, y2))
        return 0;
    console_guard g;
    if (!con.cells)
        return 1;
    g_moving_text = 1;
    move_cells(x1, y1, x2, y2, dx, dy);
    g_moving_text = 0;
    if (y1 != dy && x1 == 1 && dx == 1 && x2 >= con.screen_width && con.layer_pixels &&
        con.layer_has_data)
        move_pixel_rows(y1, y2, dy);
    return 1;
}

void vidkit_clear_pixel_rect(int x1, int y1, int x2, int y2) noexcept {
    console_guard g;
    vdk_clear_pixels_under(x1, y1, x2, y2);
}

// ---------------------------------------------------------------------------------------------
// Fonts. The slot changes are logged only with the debug switch on: the engine swaps its fonts
// into the slots at the start and end of every batch, and a line per batch would flood the log.

int vidkit_setfont(int font, int force, int slot) noexcept {
    const bool dbg = vdk_debug_enabled();
    if (dbg)
        vdk_log(qx_log::INFO, "linux_setfont: font=%d, force=%d, font_num=%d\n", font, force, slot);
    if (font < 0 || font > 255)
        return 0;
    if (!font_has_bitmap(font)) {
        if (dbg)
            vdk_log(qx_log::INFO, "linux_setfont: font %d has no bitmap data, rejecting\n", font);
        return 0;
    }
    if (slot == 0) {
        linux_default_font = font;
        slot = 1;
    }
    if (slot == 1) {
        linux_current_font[0] = font;
        g_current_font_id = font;
        if (dbg) {
            const char *desc = conio_fontdata[font].desc;
            vdk_log(qx_log::INFO, "linux_setfont: primary font now %d (%s)\n", font,
                    desc ? desc : "(null)");
        }
        return 1;
    }
    if (slot >= 2 && slot <= 4) {
        linux_current_font[slot - 1] = font;
        return 1;
    }
    return 0;
}

int vidkit_getfont(int slot) noexcept {
    if (slot == 0)
        return linux_default_font;
    if (slot >= 1 && slot <= 4)
        return linux_current_font[slot - 1];
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Keyboard input ring

int vidkit_kbhit(void) noexcept {
    std::lock_guard<std::mutex> g(input_mutex);
    return input_head != input_tail;
}

int vidkit_getch(void) noexcept {
    for (;;) {
        {
            std::lock_guard<std::mutex> g(input_mutex);
            if (input_head != input_tail) {
                uint8_t b = input_buffer[input_tail];
                input_tail = (input_tail + 1) & 0xFF;
                return b;
            }
        }
        sleep_ms(10);
    }
}

int vidkit_getche(void) noexcept {
    int b = vidkit_getch();
    if (b >= 0 && b != 7)
        vidkit_putch(b);
    return b;
}

int vidkit_ungetch(int byte) noexcept {
    std::lock_guard<std::mutex> g(input_mutex);
    return ring_push(uint8_t(byte)) ? byte : -1;
}

void linux_vidkit_push_input(uint8_t byte) noexcept {
    std::lock_guard<std::mutex> g(input_mutex);
    ring_push(byte);
}

void linux_vidkit_push_input_buffer(const uint8_t *data, int len) noexcept {
    if (!data || len <= 0)
        return;
    std::lock_guard<std::mutex> g(input_mutex);
    for (int i = 0; i < len && ring_push(data[i]); ++i) {
    }
}

int linux_kbwait(int ms) noexcept {
    int waited = 0;
    do {
        if (vidkit_kbhit())
            return 1;
        sleep_ms(10);
        waited += 10;
    } while (waited < ms);
    return vidkit_kbhit();
}

void vidkit_delay(long ms) noexcept {
    if (ms > 0)
        sleep_ms(std::min(ms, 3600000L));
}

// ---------------------------------------------------------------------------------------------
// Log-only operations

void vidkit_settitle(const char *text) noexcept {
    vdk_log(qx_log::INFO, "Set title: %s\n", text ? text : "(null)");
}

void vidkit_setname(const char *text) noexcept {
    vdk_log(qx_log::INFO, "Set name: %s\n", text ? text : "(null)");
}

void vidkit_beep(void) noexcept { vdk_log(qx_log::INFO, "Beep!\n"); }

// ---------------------------------------------------------------------------------------------
// Back-end twins

void linux_clreol(void) noexcept { vidkit_clreol(); }
int linux_puttext(int x1, int y1, int x2, int y2, void *p) noexcept {
    return vidkit_puttext(x1, y1, x2, y2, p);
}
int linux_vmem_puttext(int x1, int y1, int x2, int y2, screen_cell *c) noexcept {
    return vidkit_vmem_puttext(x1, y1, x2, y2, c);
}
int linux_gettext(int x1, int y1, int x2, int y2, void *p) noexcept {
    return vidkit_gettext(x1, y1, x2, y2, p);
}
int linux_vmem_gettext(int x1, int y1, int x2, int y2, screen_cell *c) noexcept {
    return vidkit_vmem_gettext(x1, y1, x2, y2, c);
}
void linux_textattr(int attr) noexcept { vidkit_textattr(attr); }
int linux_kbhit(void) noexcept { return vidkit_kbhit(); }
void linux_delay(long ms) noexcept { vidkit_delay(ms); }
int linux_wherex(void) noexcept { return vidkit_wherex(); }
int linux_wherey(void) noexcept { return vidkit_wherey(); }
int linux_putch(int ch) noexcept { return vidkit_putch(ch); }
void linux_gotoxy(int x, int y) noexcept { vidkit_gotoxy(x, y); }
void linux_clrscr(void) noexcept { vidkit_clrscr(); }
void linux_gettextinfo(text_info *ti) noexcept { vidkit_gettextinfo(ti); }
void linux_setcursortype(int type) noexcept { vidkit_setcursortype(type); }
int linux_getch(void) noexcept { return vidkit_getch(); }
int linux_getche(void) noexcept { return vidkit_getche(); }
void linux_beep(void) noexcept { vidkit_beep(); }
void linux_highvideo(void) noexcept { vidkit_highvideo(); }
void linux_lowvideo(void) noexcept { vidkit_lowvideo(); }
void linux_normvideo(void) noexcept { vidkit_normvideo(); }
void linux_textmode(int mode) noexcept { vidkit_textmode(mode); }
int linux_ungetch(int byte) noexcept { return vidkit_ungetch(byte); }
int linux_movetext(int x1, int y1, int x2, int y2, int dx, int dy) noexcept {
    return vidkit_movetext(x1, y1, x2, y2, dx, dy);
}
void linux_wscroll(void) noexcept { vidkit_wscroll(); }
void linux_window(int l, int t, int r, int b) noexcept { vidkit_window(l, t, r, b); }
void linux_delline(void) noexcept { vidkit_delline(); }
void linux_insline(void) noexcept { vidkit_insline(); }
void linux_textbackground(int colour) noexcept { vidkit_textbackground(colour); }
void linux_textcolor(int colour) noexcept { vidkit_textcolor(colour); }
void linux_settitle(const char *text) noexcept { vidkit_settitle(text); }
void linux_setname(const char *text) noexcept { vidkit_setname(text); }
int linux_setfont(int font, int force, int slot) noexcept {
    return vidkit_setfont(font, force, slot);
}
int linux_getfont(int slot) noexcept { return vidkit_getfont(slot); }
void linux_setvideoflags(int flags) noexcept { vidkit_setvideoflags(flags); }
int linux_getvideoflags(void) noexcept { return vidkit_getvideoflags(); }
int linux_setpalette(uint32_t i, uint16_t r, uint16_t g, uint16_t b) noexcept {
    return vidkit_setpalette(i, r, g, b);
}
int linux_attr2palette(uint8_t attr, uint32_t *fg, uint32_t *bg) noexcept {
    return vidkit_attr2palette(attr, fg, bg);
}
