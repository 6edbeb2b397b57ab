// The console's pixel layer, the host's accessors, the video-mode rule with the mode palette and
// the cursor shape. Drawing, clearing, copying and the shape and palette changes take the console
// lock; the plain getters do not (the host groups them under linux_vidkit_lock).
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>

#include "console/halcy_internal.h"

namespace {

console_state &con = linux_state;

const video_mode_row *row_of_mode(int mode) {
    for (const video_mode_row &r : vparams)
        if (r.mode == mode)
            return &r;
    return nullptr;
}

const video_mode_row *row_of_size(int cols, int rows) {
    for (const video_mode_row &r : vparams)
        if (r.cols == cols && r.rows == rows)
            return &r;
    return nullptr;
}

bool rect_empty(const pixel_rect &r) { return r.x2 < r.x1 || r.y2 < r.y1; }

// Joins a rectangle to r, replacing it when it is empty.
void rect_union(pixel_rect &r, int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
    if (rect_empty(r)) {
        r.x1 = int32_t(x1);
        r.y1 = int32_t(y1);
        r.x2 = int32_t(x2);
        r.y2 = int32_t(y2);
    } else {
        r.x1 = int32_t(std::min<int64_t>(r.x1, x1));
        r.y1 = int32_t(std::min<int64_t>(r.y1, y1));
        r.x2 = int32_t(std::max<int64_t>(r.x2, x2));
        r.y2 = int32_t(std::max<int64_t>(r.y2, y2));
    }
}

// Joins a rectangle to layer_rect, and to the rows the host's copy of the layer has to bring up
// to date.
void layer_rect_union(int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
    rect_union(con.layer_rect, x1, y1, x2, y2);
    rect_union(con.layer_view_rect, x1, y1, x2, y2);
}

void set_rect_empty(pixel_rect &r) {
    r.x1 = 0;
    r.y1 = 0;
    r.x2 = -1;
    r.y2 = -1;
}

// The layer's memory. A large layer is a mapping of its own, laid out for the largest layer
// (LAYER_MAX_SIDE storage rows of LAYER_MAX_SIDE pixels): fresh pages read as zero and cost
// nothing until written, and unmapping gives back only what was touched. So clearing a large
// layer that a remote drew a few pixels into (at a far corner, to make it 8192 x 8192) takes
// fresh pages for it instead of writing a quarter of a gigabyte of zeros; and growing it, wider
// or taller, moves nothing. Small layers come from the heap, their rows the layer's width apart.
constexpr size_t MAPPED_MIN_BYTES = size_t(1) << 20;
// A layer taller than this is mapped however narrow: its rows are a page or more apart once it
// is, and moving them there from the heap would write a fresh page for each.
constexpr int64_t HEAP_MAX_ROWS = 512;
constexpr size_t MAPPED_PIXELS = size_t(LAYER_MAX_SIDE) * LAYER_MAX_SIDE;
constexpr size_t PAGE_PIXELS = 4096 / sizeof(uint32_t);
// The work of writing a page of the block for the first time (a fault, and the kernel zeroing
// the page): about 1.7 us, what writing two thousand pixels costs.
constexpr uint64_t PAGE_WORK = 2048;
// The work of giving back a written page when the block is mapped fresh: about 0.3 us.
constexpr uint64_t PAGE_RELEASE_WORK = 384;

bool mapped_for(int64_t w, int64_t h) {
    return uint64_t(w) * uint64_t(h) * sizeof(uint32_t) >= MAPPED_MIN_BYTES || h > HEAP_MAX_ROWS;
}

// A zeroed block of `pixels` (MAPPED_PIXELS when mapped). NULL when memory ran out.
uint32_t *layer_alloc(size_t pixels, bool mapped) {
    if (!mapped)
        return static_cast<uint32_t *>(calloc(pixels, sizeof(uint32_t)));
    void *p = mmap(nullptr, pixels * sizeof(uint32_t), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint32_t *>(p);
}

void layer_release(uint32_t *px, size_t pixels, bool mapped) {
    if (!px)
        return;
    if (mapped)
        munmap(px, pixels * sizeof(uint32_t));
    else
        free(px);
}

// Every pixel row is its own storage row again; the written pages are forgotten (the block is
// fresh, or from the heap).
void rows_in_order() {
    for (int y = 0; y < LAYER_MAX_SIDE; ++y)
        con.layer_row_at[y] = uint16_t(y);
    con.layer_in_order = true;
}
void pages_forgotten() {
    std::fill_n(con.layer_pages, console_state::LAYER_PAGE_WORDS, 0);
    con.layer_pages_touched = 0;
}

// Pixel row y as stored.
uint32_t *row_px(int64_t y) {
    return con.layer_pixels + size_t(con.layer_row_at[y]) * size_t(con.layer_pitch);
}

bool page_touched(size_t page) {
    return !con.layer_mapped || (con.layer_pages[page / 64] >> (page % 64) & 1);
}

// Pixels [a, b) of the block are about to be written: marks their pages and returns the work of
// those written for the first time.
uint64_t touch(size_t a, size_t b) {
    if (!con.layer_mapped || b <= a)
        return 0;
    uint64_t fresh = 0;
    for (size_t page = a / PAGE_PIXELS, last = (b - 1) / PAGE_PIXELS; page <= last; ++page) {
        uint64_t &word = con.layer_pages[page / 64];
        const uint64_t bit = uint64_t(1) << (page % 64);
        if (!(word & bit)) {
            word |= bit;
            ++fresh;
        }
    }
    con.layer_pages_touched += fresh;
    return fresh * PAGE_WORK;
}

// Zeroes pixels [a, b) of the block, passing over the pages never written (they read as zero
// already, and writing zeros would fault them in); returns the pixels written.
uint64_t zero_block(size_t a, size_t b) {
    uint64_t zeroed = 0;
    while (a < b) {
        const size_t page = a / PAGE_PIXELS, page_end = std::min(b, (page + 1) * PAGE_PIXELS);
        if (page_touched(page)) {
            memset(con.layer_pixels + a, 0, (page_end - a) * sizeof(uint32_t));
            zeroed += page_end - a;
        }
        a = page_end;
    }
    return zeroed;
}

// Copies n pixels of the block from pixel `at` on out to dst: the pages never written are
// zeros, written as such without reading them (a read would fault in a page of zeros for each).
void copy_out(uint32_t *dst, size_t at, size_t n) {
    if (!con.layer_mapped) {
        memcpy(dst, con.layer_pixels + at, n * sizeof(uint32_t));
        return;
    }
    for (const size_t end = at + n; at < end;) {
        const size_t page = at / PAGE_PIXELS, stop = std::min(end, (page + 1) * PAGE_PIXELS);
        if (page_touched(page))
            memcpy(dst, con.layer_pixels + at, (stop - at) * sizeof(uint32_t));
        else
            memset(dst, 0, (stop - at) * sizeof(uint32_t));
        dst += stop - at;
        at = stop;
    }
}

// Where pixel row y's columns start in the block.
size_t row_start(int64_t y) { return size_t(con.layer_row_at[y]) * size_t(con.layer_pitch); }

// The layer's rows hold nothing any more.
void rows_emptied() {
    std::fill_n(con.layer_row_begin, LAYER_MAX_SIDE, 0);
    std::fill_n(con.layer_row_end, LAYER_MAX_SIDE, 0);
}

// Columns [x1, x2] of rows [y1, y2] were drawn.
void rows_drawn(int64_t y1, int64_t y2, int64_t x1, int64_t x2) {
    for (int64_t y = std::max<int64_t>(y1, 0); y <= y2 && y < LAYER_MAX_SIDE; ++y) {
        int32_t &b = con.layer_row_begin[y], &e = con.layer_row_end[y];
        if (e <= b) {
            b = int32_t(x1);
            e = int32_t(x2 + 1);
        } else {
            b = std::min<int32_t>(b, int32_t(x1));
            e = std::max<int32_t>(e, int32_t(x2 + 1));
        }
    }
}

// Row y's drawn columns [*b, *e) within the layer; empty when *e <= *b.
void drawn_span(int64_t y, int32_t *b, int32_t *e) {
    *b = std::max<int32_t>(con.layer_row_begin[y], 0);
    *e = std::min<int32_t>(con.layer_row_end[y], con.layer_width);
}

// Zeroes columns [x1, x2) of row y as far as the row has drawn there, narrowing its drawn
// columns when the cleared part reaches one of their ends; returns the work (a pixel a pixel
// zeroed, and a little for every page looked at).
uint64_t clear_row_span(int64_t y, int64_t x1, int64_t x2) {
    int32_t b, e;
    drawn_span(y, &b, &e);
    const int64_t lo = std::max<int64_t>(x1, b), hi = std::min<int64_t>(x2, e);
    if (hi <= lo)
        return 0;
    const size_t at = row_start(y);
    const uint64_t work = zero_block(at + size_t(lo), at + size_t(hi)) +
                          uint64_t(hi - lo + int64_t(PAGE_PIXELS) - 1) / PAGE_PIXELS;
    int32_t &rb = con.layer_row_begin[y], &re = con.layer_row_end[y];
    // An empty row is (0, 0): a drawn row's end is at least 1, so an end of 0 alone says empty.
    if (lo == b && hi == e)
        rb = re = 0;
    else if (lo == b)
        rb = int32_t(hi);
    else if (hi == e)
        re = int32_t(lo);
    return work;
}

// The rows a move of the layer changed, joined to layer_rect once at the end: each row's
// columns as they were drawn before and after, which hold every pixel that changed.
struct changed_rows {
    int64_t x1 = INT64_MAX, y1 = INT64_MAX, x2 = -1, y2 = -1;
    void add(int64_t y, int32_t b, int32_t e) {
        if (e <= b)
            return;
        x1 = std::min<int64_t>(x1, b);
        x2 = std::max<int64_t>(x2, e - 1);
        y1 = std::min(y1, y);
        y2 = std::max(y2, y);
    }
    void report() const {
        if (x2 < x1)
            return;
        layer_rect_union(x1, y1, x2, y2);
        con.layer_dirty = 1;
    }
};

// The rows of [y1, y2) within the layer that hold something lie in [*lo, *hi) (none when
// *lo == *hi); returns the work of the search. A row holds nothing exactly when its end is 0,
// so rows are passed over eight at a time: the thousands of empty rows under a large, nearly
// empty layer cost next to nothing.
uint64_t drawn_bounds(int64_t y1, int64_t y2, int64_t *lo, int64_t *hi) {
    y1 = std::max<int64_t>(y1, 0);
    y2 = std::min<int64_t>(y2, con.layer_height);
    const int32_t *end = con.layer_row_end;
    auto empty8 = [end](int64_t y) {
        int32_t any = 0;
        for (int k = 0; k < 8; ++k)
            any |= end[y + k];
        return any == 0;
    };
    int64_t a = y1, b = std::max(y1, y2);
    while (a + 8 <= b && empty8(a))
        a += 8;
    while (a < b && end[a] == 0)
        ++a;
    while (b - 8 >= a && empty8(b - 8))
        b -= 8;
    while (b > a && end[b - 1] == 0)
        --b;
    *lo = a;
    *hi = b;
    return uint64_t(std::max<int64_t>(y2 - y1, 0)) / 8 + 1;
}

// Empties rows [y1, y2) of the layer, joining what they held to `changed`; returns the work.
uint64_t empty_rows(int64_t y1, int64_t y2, changed_rows &changed) {
    int64_t lo, hi;
    uint64_t work = drawn_bounds(y1, y2, &lo, &hi);
    for (int64_t y = lo; y < hi; ++y) {
        int32_t b, e;
        drawn_span(y, &b, &e);
        changed.add(y, b, e);
        work += 1 + clear_row_span(y, b, e);
    }
    return work;
}

// Scratch rows for the block's rearrangements (console lock held): which pixel row each storage
// row holds, and one row of pixels.
uint16_t g_held_by[LAYER_MAX_SIDE];
uint32_t g_spare_row[LAYER_MAX_SIDE];

void note_holders() {
    for (int64_t y = 0; y < con.layer_height; ++y)
        g_held_by[con.layer_row_at[y]] = uint16_t(y);
}

// Grows the layer to at least w x h pixels, lock held; the old rows keep their place.
void grow_layer(int64_t w, int64_t h) {
    if (w < 1 || w > LAYER_MAX_SIDE || h < 1 || h > LAYER_MAX_SIDE)
        return;
    const int nw = int(std::max<int64_t>(w, con.layer_width));
    const int nh = int(std::max<int64_t>(h, con.layer_height));
    if (con.layer_pixels && nw == con.layer_width && nh == con.layer_height)
        return;
    const size_t old = size_t(con.layer_width) * size_t(con.layer_height);
    const size_t want = size_t(nw) * size_t(nh);
    if (con.layer_pixels && con.layer_mapped) {
        // The block has room for any layer: nothing moves.
    } else if (con.layer_pixels && nw == con.layer_width && !mapped_for(nw, nh)) {
        // Only taller, and still small: realloc keeps the rows (rows past the old height are
        // their own storage rows).
        auto *px = static_cast<uint32_t *>(realloc(con.layer_pixels, want * sizeof(uint32_t)));
        if (!px) {
            vdk_log(qx_log::ERR, "Failed to allocate pixel buffer %dx%d\n", nw, nh);
            return;
        }
        console_charge(want - old);
        memset(px + old, 0, (want - old) * sizeof(uint32_t));
        con.layer_pixels = px;
        con.layer_capacity = want;
    } else {
        const bool mapped = mapped_for(nw, nh);
        const size_t capacity = mapped ? MAPPED_PIXELS : want;
        uint32_t *px = layer_alloc(capacity, mapped);
        if (!px) {
            vdk_log(qx_log::ERR, "Failed to allocate pixel buffer %dx%d\n", nw, nh);
            return;
        }
        if (!mapped)
            console_charge(want);
        uint32_t *const was = con.layer_pixels;
        const bool was_mapped = con.layer_mapped;
        const size_t was_capacity = con.layer_capacity;
        const int32_t was_pitch = con.layer_pitch;
        // The old layer came from the heap: HEAP_MAX_ROWS rows at most.
        const size_t was_rows =
            was ? size_t(std::min<int64_t>(con.layer_height, HEAP_MAX_ROWS)) : 0;
        uint16_t old_at[HEAP_MAX_ROWS];
        std::copy_n(con.layer_row_at, was_rows, old_at);
        // A small layer from the heap moves into the new block row by row, in order, as far as
        // each row holds something: a few hundred rows at most.
        con.layer_pixels = px;
        con.layer_mapped = mapped;
        con.layer_capacity = capacity;
        con.layer_pitch = mapped ? LAYER_MAX_SIDE : nw;
        pages_forgotten();
        rows_in_order();
        if (was) {
            uint64_t work = uint64_t(was_rows);
            for (size_t y = 0; y < was_rows; ++y) {
                int32_t b, e;
                drawn_span(int64_t(y), &b, &e);
                if (e <= b)
                    continue;
                const size_t to = y * size_t(con.layer_pitch) + size_t(b), n = size_t(e - b);
                work += n + touch(to, to + n);
                memcpy(px + to, was + size_t(old_at[y]) * size_t(was_pitch) + size_t(b),
                       n * sizeof(uint32_t));
            }
            console_charge(work);
            layer_release(was, was_capacity, was_mapped);
        }
    }
    con.layer_width = nw;
    con.layer_height = nh;
    layer_rect_union(0, 0, nw - 1, nh - 1);
    con.layer_dirty = 1;
}

// Puts a block from the heap in order for the host: pixel row y at y * width, the layer's rows
// one after another. A row's columns go from storage row to storage row along each cycle of the
// row map (the first row of a cycle through a spare row). The host's call, not the engine's
// work: nothing is charged.
void put_layer_in_order() {
    if (!con.layer_pixels)
        return;
    const int64_t h = con.layer_height;
    if (!con.layer_in_order) {
        uint16_t *const at = con.layer_row_at;
        uint16_t *const held_by = g_held_by;
        note_holders();
        for (int64_t y0 = 0; y0 < h; ++y0) {
            if (at[y0] == y0)
                continue;
            // Storage row y0 holds pixel row q: its columns go to the spare row.
            const int64_t q = held_by[y0];
            int32_t qb, qe;
            drawn_span(q, &qb, &qe);
            const size_t base0 = size_t(y0) * size_t(con.layer_pitch);
            if (qe > qb)
                memcpy(g_spare_row + qb, con.layer_pixels + base0 + qb,
                       size_t(qe - qb) * sizeof(uint32_t));
            for (int64_t i = y0;;) {
                // Storage row i takes pixel row i, from storage row j.
                const int64_t j = at[i], was = held_by[i];
                const size_t base = size_t(i) * size_t(con.layer_pitch);
                int32_t ob, oe, b, e;
                drawn_span(was, &ob, &oe);
                drawn_span(i, &b, &e);
                if (oe > ob)
                    zero_block(base + size_t(ob), base + size_t(oe));
                if (e > b) {
                    touch(base + size_t(b), base + size_t(e));
                    const uint32_t *from =
                        j == y0 ? g_spare_row : con.layer_pixels + size_t(j) * con.layer_pitch;
                    memcpy(con.layer_pixels + base + b, from + b, size_t(e - b) * sizeof(uint32_t));
                }
                at[i] = uint16_t(i);
                held_by[i] = uint16_t(i);
                if (j == y0)
                    break;
                i = j;
            }
        }
        con.layer_in_order = true;
    }
}

void view_release() {
    if (con.layer_view)
        munmap(con.layer_view, size_t(con.layer_view_width) * LAYER_MAX_SIDE * sizeof(uint32_t));
    con.layer_view = nullptr;
    con.layer_view_width = 0;
}

// Brings the host's copy of a mapped layer up to date and returns it; NULL when memory ran out.
// Each row's columns drawn now are copied, and those the copy held beyond them zeroed: the work
// follows what is and was drawn, not the layer's size. A layer of another width gets a fresh
// copy (laid out for the tallest layer of that width, its pages taken as they are written).
uint32_t *layer_view_now() {
    const int64_t w = con.layer_width, h = con.layer_height;
    if (con.layer_view && con.layer_view_width != w)
        view_release();
    if (!con.layer_view) {
        void *p = mmap(nullptr, size_t(w) * LAYER_MAX_SIDE * sizeof(uint32_t),
                       PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED)
            return nullptr;
        con.layer_view = static_cast<uint32_t *>(p);
        con.layer_view_width = int32_t(w);
        std::fill_n(con.layer_view_begin, LAYER_MAX_SIDE, 0);
        std::fill_n(con.layer_view_end, LAYER_MAX_SIDE, 0);
        rect_union(con.layer_view_rect, 0, 0, w - 1, h - 1);
    }
    // Only the rows changed since the last copy: every change to the layer joins its rectangle.
    if (rect_empty(con.layer_view_rect))
        return con.layer_view;
    const int64_t y_begin = std::max<int64_t>(con.layer_view_rect.y1, 0);
    const int64_t y_end = std::min<int64_t>(int64_t(con.layer_view_rect.y2) + 1, h);
    set_rect_empty(con.layer_view_rect);
    for (int64_t y = y_begin; y < y_end; ++y) {
        int32_t b, e;
        drawn_span(y, &b, &e);
        int32_t &vb = con.layer_view_begin[y], &ve = con.layer_view_end[y];
        uint32_t *const row = con.layer_view + size_t(y) * size_t(w);
        if (e <= b) {
            if (ve > vb)
                memset(row + vb, 0, size_t(ve - vb) * sizeof(uint32_t));
            vb = ve = 0;
            continue;
        }
        if (ve > vb) {
            if (vb < b)
                memset(row + vb, 0, size_t(std::min(ve, b) - vb) * sizeof(uint32_t));
            if (ve > e)
                memset(row + std::max(vb, e), 0, size_t(ve - std::max(vb, e)) * sizeof(uint32_t));
        }
        copy_out(row + b, row_start(y) + size_t(b), size_t(e - b));
        vb = b;
        ve = e;
    }
    return con.layer_view;
}

// The mode number the console's size gives, preferring a row whose character height is the
// host's cell height when use_cell_height is set; 3 when no row has the size.
int mode_by_size(bool use_cell_height) {
    const int cols = con.screen_width, rows = con.screen_height;
    const int cph = con.char_pixel_height;
    if (use_cell_height && cph > 0) {
        for (const video_mode_row &r : vparams)
            if (r.cols == cols && r.rows == rows && r.charheight == cph)
                return r.mode;
    }
    const video_mode_row *r = row_of_size(cols, rows);
    return r ? r->mode : 3;
}

void apply_mode_palette_locked() {
    const video_mode_row *row = con.video_mode >= 0 ? row_of_mode(con.video_mode) : nullptr;
    if (row && (row->palette == 3 || row->palette == 4)) {
        for (int i = 0; i < 16; ++i) {
            uint32_t d = palettes[row->palette][i];
            if (d < DAC_ENTRIES)
                con.palette[i] = uint32_t(dac_default[d][0]) << 16 |
                                 uint32_t(dac_default[d][1]) << 8 | dac_default[d][2];
        }
    } else {
        memcpy(con.palette, cga_colours, sizeof cga_colours);
    }
    con.cells_dirty = 1;
}

// The drawn value of an image pixel: its colour, or the palette's for an index, with alpha 0xFF.
uint32_t drawn_pixel(uint32_t v) {
    const uint32_t rgb = (v & 0x80000000u) ? v : con.palette[v & 0xFFFF];
    return (rgb & 0xFFFFFF) | 0xFF000000u;
}

// n pixels of an unmasked row. Decoded images hold direct colours only, decoded sixel bands
// palette indexes only: such a row is checked and drawn in blocks of eight, which the compiler
// turns into vector instructions, so that a full-screen image is drawn close to memory speed.
void put_row(uint32_t *__restrict dst, const uint32_t *__restrict src, size_t n) {
    constexpr size_t BLOCK = 8;
    const size_t whole = n - n % BLOCK;
    uint32_t all = 0x80000000u, any = 0;
    for (size_t i = 0; i < whole; i += BLOCK) {
        uint32_t block_all = 0x80000000u, block_any = 0;
        for (size_t k = 0; k < BLOCK; ++k) {
            block_all &= src[i + k];
            block_any |= src[i + k];
        }
        all &= block_all;
        any |= block_any;
    }
    for (size_t i = whole; i < n; ++i) {
        all &= src[i];
        any |= src[i];
    }
    if (all & 0x80000000u) {
        for (size_t i = 0; i < whole; i += BLOCK)
            for (size_t k = 0; k < BLOCK; ++k)
                dst[i + k] = (src[i + k] & 0xFFFFFF) | 0xFF000000u;
        for (size_t i = whole; i < n; ++i)
            dst[i] = (src[i] & 0xFFFFFF) | 0xFF000000u;
    } else if (!(any & 0x80000000u)) {
        const uint32_t *palette = con.palette;
        auto put = [&](size_t i) { dst[i] = (palette[src[i] & 0xFFFF] & 0xFFFFFF) | 0xFF000000u; };
        for (size_t i = 0; i < whole; i += BLOCK)
            for (size_t k = 0; k < BLOCK; ++k)
                put(i + k);
        for (size_t i = whole; i < n; ++i)
            put(i);
    } else {
        for (size_t i = 0; i < n; ++i)
            dst[i] = drawn_pixel(src[i]);
    }
}

// n pixels of a row through mask row my from column mx on: a position outside the mask draws.
// The mask is read a byte at a time where its bits are byte-aligned: runs of full bytes are drawn
// as plain rows, empty bytes skipped.
void put_masked_row(uint32_t *dst, const uint32_t *src, size_t n, const apc_mask *mask, uint32_t mx,
                    uint32_t my) {
    const size_t inside = mx < mask->mask_width ? std::min<size_t>(n, mask->mask_width - mx) : 0;
    const uint64_t bit0 = uint64_t(my) * mask->mask_width + mx;
    const uint8_t *const bits = mask->mask_bits;
    auto one = [&](size_t i) {
        const uint64_t k = bit0 + i;
        if (bits[k >> 3] & (0x80 >> (k & 7)))
            dst[i] = drawn_pixel(src[i]);
    };
    size_t i = 0;
    for (; i < inside && ((bit0 + i) & 7); ++i)
        one(i);
    while (i + 8 <= inside) {
        const uint8_t *b = bits + ((bit0 + i) >> 3);
        if (*b == 0xFF) {
            size_t run = 8;
            while (i + run + 8 <= inside && b[run / 8] == 0xFF)
                run += 8;
            put_row(dst + i, src + i, run);
            i += run;
            continue;
        }
        if (*b)
            for (size_t k = 0; k < 8; ++k)
                if (*b & (0x80 >> k))
                    dst[i + k] = drawn_pixel(src[i + k]);
        i += 8;
    }
    for (; i < inside; ++i)
        one(i);
    if (inside < n)
        put_row(dst + inside, src + inside, n - inside);
}

} // namespace

int vdk_current_video_mode() {
    if (con.video_mode >= 0)
        return con.video_mode;
    return mode_by_size(true);
}

// The character cell in pixels: the override mode's row, else the first row of the screen's
// size, else 8 wide and the host's cell height (16 when not set).
void vdk_cell_pixel_size(int *cw, int *chh) {
    const int cph = con.char_pixel_height;
    const int fallback_h = cph > 0 ? cph : 16;
    const video_mode_row *row = con.video_mode >= 0 ? row_of_mode(con.video_mode) : nullptr;
    if (row) {
        *cw = row->charwidth > 0 ? row->charwidth : 8;
        *chh = row->charheight > 0 ? row->charheight : fallback_h;
        return;
    }
    row = row_of_size(con.screen_width, con.screen_height);
    if (row) {
        *cw = row->charwidth;
        *chh = row->charheight > 0 ? row->charheight : fallback_h;
        return;
    }
    *cw = 8;
    *chh = fallback_h;
}

void vdk_clear_pixels_under(int x1, int y1, int x2, int y2) {
    if (!con.layer_pixels || !con.layer_has_data)
        return;
    int cw, chh;
    vdk_cell_pixel_size(&cw, &chh);
    const int64_t lw = con.layer_width, lh = con.layer_height;
    const int64_t px1 = std::max<int64_t>(0, int64_t(cw) * (int64_t(x1) - 1));
    const int64_t px2 = std::min<int64_t>(int64_t(cw) * x2 - 1, lw - 1);
    const int64_t py1 = std::max<int64_t>(0, int64_t(chh) * (int64_t(y1) - 1));
    const int64_t py2 = std::min<int64_t>(int64_t(chh) * y2 - 1, lh - 1);
    if (px2 < px1 || py2 < py1)
        return;
    // Only what each row has drawn needs zeroing: the rows under a line of text over a large,
    // nearly empty layer cost a look each, not a screen's width of pixels.
    uint64_t cleared = 0;
    for (int64_t y = py1; y <= py2; ++y)
        cleared += clear_row_span(y, px1, px2 + 1);
    console_charge(uint64_t(py2 - py1 + 1) + cleared);
    layer_rect_union(px1, py1, px2, py2);
    con.layer_dirty = 1;
    vdk_layer_changed();
}

void vdk_drop_pixel_layer() {
    vdk_layer_changed();
    view_release();
    layer_release(con.layer_pixels, con.layer_capacity, con.layer_mapped);
    con.layer_mapped = false;
    con.layer_drawn = 0;
    rows_emptied();
    rows_in_order();
    pages_forgotten();
    con.layer_pixels = nullptr;
    con.layer_capacity = 0;
    con.layer_pitch = 0;
    con.layer_width = 0;
    con.layer_height = 0;
    con.layer_dirty = 0;
    con.layer_has_data = 0;
    set_rect_empty(con.layer_rect);
}

void vdk_clear_layer_whole() {
    if (!con.layer_pixels)
        return;
    const size_t pixels = size_t(con.layer_width) * size_t(con.layer_height);
    con.layer_drawn = 0;
    rows_emptied();
    rows_in_order();
    if (con.layer_mapped) {
        // Fresh pages in place of the old, at the same address: the old pages' unmapping costs
        // the pages that were written, at about a sixth of what writing them first cost, and the
        // page tables that a full read of the layer filled. Zeroing the block would write every
        // page of it.
        void *p =
            mmap(con.layer_pixels, con.layer_capacity * sizeof(uint32_t), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
        if (p != MAP_FAILED) {
            console_charge(con.layer_pages_touched * PAGE_RELEASE_WORK + pixels / 1024);
            pages_forgotten();
            return;
        }
        // The block stays: its written pages are zeroed.
        uint64_t work = 0;
        for (size_t word = 0; word < console_state::LAYER_PAGE_WORDS; ++word)
            for (uint64_t bits = con.layer_pages[word]; bits; bits &= bits - 1) {
                const size_t page = word * 64 + size_t(__builtin_ctzll(bits));
                memset(con.layer_pixels + page * PAGE_PIXELS, 0, 4096);
                work += PAGE_PIXELS;
            }
        console_charge(work);
        return;
    }
    console_charge(pixels);
    memset(con.layer_pixels, 0, pixels * sizeof(uint32_t));
}

void vdk_move_layer_rows(int64_t src, int64_t dst, int64_t n) {
    if (!con.layer_pixels || n <= 0 || src == dst)
        return;
    const int64_t lh = con.layer_height, delta = src - dst;
    changed_rows changed;
    // Each destination row in the layer takes its source row's drawn columns (none for a source
    // outside the layer) and loses what it held outside them: only the destination rows between
    // the first and the last that hold something or take something need a look.
    const int64_t t1 = std::max<int64_t>(dst, 0), t2 = std::min<int64_t>(dst + n, lh);
    int64_t a1, b1, a2, b2;
    uint64_t work = drawn_bounds(t1, t2, &a1, &b1) + drawn_bounds(t1 + delta, t2 + delta, &a2, &b2);
    int64_t lo = a1, hi = b1;
    if (a2 < b2) {
        lo = a1 < b1 ? std::min(a1, a2 - delta) : a2 - delta;
        hi = a1 < b1 ? std::max(b1, b2 - delta) : b2 - delta;
    }
    // A destination row trades storage rows with its source: it takes the source's pixels where
    // they are, and the source row takes what the destination held, which a later destination
    // trades on in turn or, once no destination is left to take it, the emptying of the source
    // rows below clears. The rows go in the order that reaches every source row before it is a
    // destination. Rows that hold nothing need no trade: their storage rows are all zero.
    uint16_t *const at = con.layer_row_at;
    int32_t *const rb = con.layer_row_begin, *const re = con.layer_row_end;
    for (int64_t i = 0; i < hi - lo; ++i) {
        const int64_t t = delta > 0 ? lo + i : hi - 1 - i, s = t + delta;
        ++work;
        int32_t ob, oe, sb = 0, se = 0;
        drawn_span(t, &ob, &oe);
        if (s >= 0 && s < lh)
            drawn_span(s, &sb, &se);
        if (oe <= ob && se <= sb)
            continue;
        if (se <= sb) {
            work += clear_row_span(t, ob, oe);
        } else {
            std::swap(at[t], at[s]);
            std::swap(rb[t], rb[s]);
            std::swap(re[t], re[s]);
            con.layer_in_order = false;
            // The source row's pixels left it: it changed where they were.
            changed.add(s, sb, se);
        }
        changed.add(t, ob, oe);
        changed.add(t, sb, se);
    }
    // The source rows that no destination row wrote over: what they held went with the move.
    const int64_t v1 = delta > 0 ? std::max(src, dst + n) : src;
    const int64_t v2 = delta > 0 ? src + n : std::min(dst, src + n);
    work += empty_rows(v1, v2, changed);
    console_charge(work);
    changed.report();
}

void vdk_empty_layer_rows(int64_t y1, int64_t y2) {
    if (!con.layer_pixels)
        return;
    changed_rows changed;
    console_charge(empty_rows(y1, y2, changed));
    changed.report();
}

void vdk_widen_layer_rect_whole() {
    layer_rect_union(0, 0, LAYER_WHOLE, LAYER_WHOLE);
    con.layer_dirty = 1;
}

void vdk_apply_mode_cursor_locked() {
    const int mode = vdk_current_video_mode();
    const video_mode_row *row = row_of_mode(mode);
    int start, end;
    if (row && row->curs_start >= 0 && row->curs_end >= 0 && row->curs_end >= row->curs_start) {
        start = row->curs_start;
        end = row->curs_end;
    } else if (con.char_pixel_height > 0) {
        const int h = con.char_pixel_height;
        end = h - 1;
        start = h == 1 ? 0 : h - 2;
    } else {
        const int m = con.video_mode >= 0 ? int(con.video_mode) : mode_by_size(false);
        start = 14;
        end = 15;
        for (const video_mode_row &r : vparams) {
            if (r.mode == m && r.charheight > 0) {
                end = r.charheight - 1;
                start = r.charheight == 1 ? 0 : r.charheight - 2;
                break;
            }
        }
    }
    if (start == con.mode_cursor_start && end == con.mode_cursor_end)
        return;
    con.mode_cursor_start = start;
    con.mode_cursor_end = end;
    if (con.cursor_type == VDK_NORMALCURSOR) {
        con.cursor_start = start;
        con.cursor_end = end;
    }
    con.cells_dirty = 1;
}

// ---------------------------------------------------------------------------------------------
// Pixel layer

namespace {

// linux_vidkit_setpixels with the console lock held, drawing only the rectangle's rows from its
// first + skip on, at most `rows` of them (the mask and source rows advance with them), and no
// more once the work of the rows drawn reaches `budget`. Returns the rows that count as done:
// `rows`, or fewer when the budget ended the band; 0 when nothing can be drawn.
uint32_t setpixels_locked(int x1, int y1, int x2, int y2, int src_x, int src_y, int mask_x,
                          int mask_y, const apc_pixmap *pixmap, const apc_mask *mask, uint32_t skip,
                          uint32_t rows, uint64_t budget) {
    grow_layer(int64_t(x2) + 1, int64_t(y2) + 1);
    if (!con.layer_pixels)
        return 0;
    uint32_t done = rows;
    const uint32_t lw = uint32_t(con.layer_width), lh = uint32_t(con.layer_height);
    const uint32_t iw = pixmap->img_width, ih = pixmap->img_height;
    const bool masked = mask && mask->mask_bits;
    // Every comparison is unsigned: a negative start lies beyond any size and draws nothing.
    // Each row runs from x1 while x <= x2, x < the layer's width and the source column < the
    // image's width: the same number of columns in every row.
    const uint32_t ux1 = uint32_t(x1), usx = uint32_t(src_x);
    uint64_t run = 0;
    if (ux1 <= uint32_t(x2) && ux1 < lw && usx < iw)
        run = std::min({uint64_t(uint32_t(x2)) - ux1 + 1, uint64_t(lw - ux1), uint64_t(iw - usx)});
    int64_t last_x = -1, last_y = -1;
    // The pages each row writes first: a row of a picture one pixel wide down a tall mapped
    // layer is a page of its own, and costs its fault more than its pixel.
    uint64_t page_work = 0;
    if (y2 >= y1 && uint32_t(y1) < lh) {
        // Layer and source rows in 64 bits: skipping never wraps a start back into range. The
        // mask row steps in 32 bits, as it does row by row in one call.
        uint64_t y = uint64_t(uint32_t(y1)) + skip, sy = uint64_t(uint32_t(src_y)) + skip;
        uint32_t my = uint32_t(mask_y) + skip;
        const uint64_t end = y + rows;
        for (; sy < ih && y <= uint64_t(uint32_t(y2)) && y < lh && y < end; ++y, ++sy, ++my) {
            last_y = int64_t(y);
            if (run == 0)
                continue;
            const uint32_t *src = pixmap->img_pixels + size_t(sy) * iw + usx;
            const size_t at = row_start(int64_t(y)) + ux1;
            page_work += touch(at, at + size_t(run));
            uint32_t *dst = con.layer_pixels + at;
            if (masked && my < mask->mask_height)
                put_masked_row(dst, src, size_t(run), mask, uint32_t(mask_x), my);
            else
                put_row(dst, src, size_t(run));
            last_x = int64_t(ux1) + int64_t(run) - 1;
            rows_drawn(int64_t(y), int64_t(y), int64_t(ux1), last_x);
            const uint64_t spent =
                uint64_t(y - (uint64_t(uint32_t(y1)) + skip) + 1) * run + page_work;
            if (spent >= budget && y + 1 < end) {
                done = uint32_t(y - (uint64_t(uint32_t(y1)) + skip) + 1);
                break;
            }
        }
    }
    console_charge(page_work);
    if (last_x >= x1 && last_y >= y1 && x1 >= 0 && y1 >= 0) {
        const uint64_t drawn =
            uint64_t(last_x - x1 + 1) * uint64_t(last_y - (int64_t(y1) + skip) + 1);
        console_charge(drawn);
        con.layer_drawn += drawn;
        layer_rect_union(x1, int64_t(y1) + skip, last_x, last_y);
        con.layer_dirty = 1;
    }
    con.layer_has_data = 1;
    return done;
}

} // namespace

uint32_t vdk_setpixels_rows(int x1, int y1, int x2, int y2, int src_x, int src_y, int mask_x,
                            int mask_y, const apc_pixmap *pixmap, const apc_mask *mask,
                            uint32_t skip, uint32_t rows, uint64_t budget) {
    if (!pixmap || !pixmap->img_pixels)
        return 0;
    console_guard g;
    return setpixels_locked(x1, y1, x2, y2, src_x, src_y, mask_x, mask_y, pixmap, mask, skip, rows,
                            budget);
}

uint64_t vdk_draw_page_work(int x1, int y1, int x2, int y2) {
    if (x1 < 0 || y1 < 0 || x2 < x1 || y2 < y1 || x1 >= LAYER_MAX_SIDE || y1 >= LAYER_MAX_SIDE)
        return 0;
    x2 = std::min(x2, LAYER_MAX_SIDE - 1);
    y2 = std::min(y2, LAYER_MAX_SIDE - 1);
    console_guard g;
    const int64_t nw = std::max<int64_t>(con.layer_width, x2 + 1);
    const int64_t nh = std::max<int64_t>(con.layer_height, y2 + 1);
    if (!mapped_for(nw, nh))
        return 0;
    // A layer that is not mapped yet will be, with every page fresh and its rows LAYER_MAX_SIDE
    // apart.
    const bool fresh = !con.layer_pixels || !con.layer_mapped;
    const size_t pitch = fresh ? size_t(LAYER_MAX_SIDE) : size_t(con.layer_pitch);
    uint64_t pages = 0;
    for (int64_t y = y1; y <= y2; ++y) {
        const size_t at = (y < con.layer_height && !fresh ? row_start(y) : size_t(y) * pitch) + x1;
        for (size_t page = at / PAGE_PIXELS, last = (at + size_t(x2 - x1)) / PAGE_PIXELS;
             page <= last; ++page)
            pages += fresh || !page_touched(page);
    }
    return pages * PAGE_WORK;
}

void vdk_copy_layer_pixels(uint32_t *dst, size_t count) {
    const size_t w = size_t(std::max<int32_t>(con.layer_width, 0));
    if (!con.layer_pixels || w == 0)
        return;
    count = std::min(count, w * size_t(std::max<int32_t>(con.layer_height, 0)));
    for (size_t y = 0; y * w < count; ++y)
        copy_out(dst + y * w, row_start(int64_t(y)), std::min(w, count - y * w));
}

const uint32_t *vdk_layer_row(int y) {
    if (!con.layer_pixels || y < 0 || y >= con.layer_height)
        return nullptr;
    return row_px(y);
}

int linux_vidkit_setpixels(int x1, int y1, int x2, int y2, int src_x, int src_y, int mask_x,
                           int mask_y, const apc_pixmap *pixmap, const apc_mask *mask) noexcept {
    if (!pixmap || !pixmap->img_pixels)
        return 0;
    console_guard g;
    return setpixels_locked(x1, y1, x2, y2, src_x, src_y, mask_x, mask_y, pixmap, mask, 0,
                            UINT32_MAX, UINT64_MAX) != 0;
}

void linux_vidkit_clear_pixels(void) noexcept {
    console_guard g;
    vdk_layer_changed();
    if (!con.layer_pixels)
        return;
    vdk_clear_layer_whole();
    layer_rect_union(0, 0, con.layer_width - 1, con.layer_height - 1);
    con.layer_dirty = 1;
    con.layer_has_data = 0;
}

int linux_vidkit_has_sixel_data(void) noexcept { return int(uint32_t(con.layer_has_data)); }
int linux_vidkit_is_pixel_dirty(void) noexcept { return int(uint32_t(con.layer_dirty)); }

void linux_vidkit_clear_pixel_dirty(void) noexcept {
    con.layer_dirty = 0;
    set_rect_empty(con.layer_rect);
}

// The host reads the block as the layer's rows one after another: a block from the heap is put
// in order here, and a mapped one is copied so, under the console lock that the caller holds.
uint32_t *linux_vidkit_get_pixel_buffer(void) noexcept {
    if (!con.layer_pixels)
        return nullptr;
    if (con.layer_mapped)
        return layer_view_now();
    put_layer_in_order();
    return con.layer_pixels;
}
int linux_vidkit_get_pixel_width(void) noexcept { return con.layer_width; }
int linux_vidkit_get_pixel_height(void) noexcept { return con.layer_height; }

int linux_vidkit_copy_dirty_pixels(uint32_t *dst, int width, int height, int stride, int full,
                                   int *out_x, int *out_y, int *out_w, int *out_h, int *out_layer_w,
                                   int *out_layer_h) noexcept {
    console_guard g;
    const int lw = con.layer_width, lh = con.layer_height;
    if (out_layer_w)
        *out_layer_w = lw;
    if (out_layer_h)
        *out_layer_h = lh;
    int *outs[] = {out_x, out_y, out_w, out_h};
    for (int *o : outs)
        if (o)
            *o = 0;
    if (!con.layer_pixels || !con.layer_has_data || lw == 0 || lh == 0) {
        con.layer_dirty = 0;
        set_rect_empty(con.layer_rect);
        return 0;
    }
    if (!dst || width != lw || height != lh || stride < lw)
        return dst ? -1 : 0;
    int64_t x1 = 0, y1 = 0, x2 = lw - 1, y2 = lh - 1;
    if (!full) {
        if (!con.layer_dirty)
            return 0;
        if (!rect_empty(con.layer_rect)) {
            x1 = std::max<int64_t>(con.layer_rect.x1, 0);
            y1 = std::max<int64_t>(con.layer_rect.y1, 0);
            x2 = std::min<int64_t>(con.layer_rect.x2, lw - 1);
            y2 = std::min<int64_t>(con.layer_rect.y2, lh - 1);
            if (x2 < x1 || y2 < y1) {
                con.layer_dirty = 0;
                set_rect_empty(con.layer_rect);
                return 0;
            }
        }
    }
    for (int64_t y = y1; y <= y2; ++y)
        copy_out(dst + y * stride + x1, row_start(y) + size_t(x1), size_t(x2 - x1 + 1));
    if (out_x)
        *out_x = int(x1);
    if (out_y)
        *out_y = int(y1);
    if (out_w)
        *out_w = int(x2 - x1 + 1);
    if (out_h)
        *out_h = int(y2 - y1 + 1);
    con.layer_dirty = 0;
    set_rect_empty(con.layer_rect);
    return int((x2 - x1 + 1) * (y2 - y1 + 1));
}

// ---------------------------------------------------------------------------------------------
// Cells, cursor and dirty state

int linux_vidkit_get_screen_width(void) noexcept { return con.screen_width; }
int linux_vidkit_get_screen_height(void) noexcept { return con.screen_height; }
int linux_vidkit_get_cursor_x(void) noexcept { return con.cursor_x; }
int linux_vidkit_get_cursor_y(void) noexcept { return con.cursor_y; }
int linux_vidkit_get_cursor_type(void) noexcept { return con.cursor_type; }
int linux_vidkit_get_cursor_start(void) noexcept { return con.cursor_start; }
int linux_vidkit_get_cursor_end(void) noexcept { return con.cursor_end; }
int linux_vidkit_get_cursor_blinks(void) noexcept { return int(uint32_t(con.cursor_blinks)); }
int linux_vidkit_get_char_pixel_height(void) noexcept { return con.char_pixel_height; }

int linux_vidkit_is_cursor_visible(void) noexcept {
    return con.cursor_visible && con.cursor_end >= con.cursor_start;
}

// A colour index is taken from the low 16 bits only: bits 24-30 of a colour word carry marks
// that are no part of the index, and the palette has 65536 entries.
uint32_t linux_vidkit_get_fg_color(void) noexcept {
    const uint32_t v = vidkit_fg;
    if (v & 0x80000000u)
        return v & 0xFFFFFF;
    if (v & 0x00FF0000u)
        return con.palette[7];
    return con.palette[v & 0xFFFF];
}

void linux_vidkit_set_custom_cursor(int start, int end, int range, int blinks,
                                    int visible) noexcept {
    console_guard g;
    const int h = con.char_pixel_height > 0 ? int(con.char_pixel_height) : 16;
    const int s = range != 0 ? h / range : 1;
    if (start >= 0)
        con.cursor_start = start * s;
    if (end >= 0)
        con.cursor_end = end * s;
    if (blinks >= 0)
        con.cursor_blinks = uint32_t(blinks);
    if (visible >= 0)
        con.cursor_visible = uint32_t(visible);
    con.cells_dirty = 1;
}

int linux_vidkit_is_dirty(void) noexcept { return int(uint32_t(con.cells_dirty)); }

void linux_vidkit_clear_dirty(void) noexcept {
    con.cells_dirty = 0;
    con.cell_rect.x1 = con.screen_width;
    con.cell_rect.x2 = 0;
    con.cell_rect.y1 = con.screen_height;
    con.cell_rect.y2 = 0;
}

int linux_vidkit_get_dirty_region(int *x1, int *y1, int *x2, int *y2) noexcept {
    if (!con.cells_dirty)
        return 0;
    if (x1)
        *x1 = con.cell_rect.x1;
    if (y1)
        *y1 = con.cell_rect.y1;
    if (x2)
        *x2 = con.cell_rect.x2;
    if (y2)
        *y2 = con.cell_rect.y2;
    return 1;
}

// The grid is flat except while the engine holds the console with its rows turned; a caller
// inside such a hold (the engine's own thread) gets it put in order first.
screen_cell *linux_vidkit_get_screen_buffer(void) noexcept {
    if (vdk_held_by_caller())
        vdk_flatten_rows();
    return con.cells;
}
uint32_t *linux_vidkit_get_palette(void) noexcept { return con.palette; }
void linux_vidkit_lock(void) noexcept {
    if (con.console_lock.try_lock())
        return;
    vdk_host_waiting.fetch_add(1, std::memory_order_acq_rel);
    con.console_lock.lock();
    vdk_host_waiting.fetch_sub(1, std::memory_order_acq_rel);
    vdk_host_entries.fetch_add(1, std::memory_order_acq_rel);
}
void linux_vidkit_unlock(void) noexcept { con.console_lock.unlock(); }

// ---------------------------------------------------------------------------------------------
// Video mode and cursor shape

void linux_vidkit_apply_mode_palette(void) noexcept {
    console_guard g;
    apply_mode_palette_locked();
}

void linux_vidkit_set_video_mode(int mode) noexcept {
    con.video_mode = mode;
    linux_vidkit_apply_mode_palette();
    linux_vidkit_apply_mode_cursor();
    vdk_log(qx_log::INFO, "Video mode override set to %d\n", mode);
}

int linux_vidkit_get_video_mode(void) noexcept { return con.video_mode; }

int linux_vidkit_mode_no_blink(void) noexcept {
    if (linux_video_flags & (0x4u | 0x10u))
        return 1;
    const video_mode_row *row = row_of_mode(vdk_current_video_mode());
    return row && (row->flags & VMODE_FLAG_NO_BLINK) ? 1 : 0;
}

int linux_vidkit_get_mode_char_height(void) noexcept {
    const video_mode_row *row = con.video_mode >= 0 ? row_of_mode(con.video_mode) : nullptr;
    return row ? row->charheight : 0;
}

void linux_vidkit_set_char_pixel_height(int height) noexcept {
    con.char_pixel_height = height;
    linux_vidkit_apply_mode_cursor();
}

void linux_vidkit_apply_mode_cursor(void) noexcept {
    console_guard g;
    vdk_apply_mode_cursor_locked();
}

int vidkit_get_modepalette(uint32_t *out) noexcept {
    if (out) {
        console_guard g;
        memcpy(out, con.palette, 16 * sizeof(uint32_t));
    }
    return 0;
}

int vidkit_set_modepalette(const uint32_t *in) noexcept {
    if (in) {
        console_guard g;
        memcpy(con.palette, in, 16 * sizeof(uint32_t));
    }
    return 0;
}
