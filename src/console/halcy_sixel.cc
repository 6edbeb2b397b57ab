// The sixel decoder. An image (DCS P1 ; P2 ; P3 q, the sixel data, ST) is painted one band of six
// sixel rows at a time into a private buffer of palette indexes, where a marker value stands for
// a pixel left clear, and every finished band goes to the console's pixel layer in one
// vidkit_setpixels call, with a one-bit mask built from the markers when the band has any. The
// colour registers are console palette entries above the ones dac_default fills.
//
// The data is decoded straight from the input as it arrives (sixel_take): a command's numbers
// are collected across writes and the command acts at the first byte after them, which is what
// holding the text back until a data character arrives gives.
//
// Every number from the remote is clamped before it sizes or addresses anything: the pixel sizes
// to 1-10, repeat counts to 32767, register numbers to the palette, percentages to 100; positions
// are clipped to the band, and the band and the raster fill to the console's pixel area.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "console/halcy_internal.h"

namespace {

constexpr int32_t MAX_PIXEL_SIZE = 10;
constexpr uint64_t MAX_REPEAT = 0x7FFF;
constexpr uint32_t REGISTER_BASE = DAC_ENTRIES;
constexpr uint32_t REGISTER_BASE_EXTENDED = DAC_ENTRIES + 16;
constexpr uint64_t MAX_REGISTER = 65535 - REGISTER_BASE_EXTENDED;
// Columns beyond the band are not drawn; the position stops counting here.
constexpr int64_t X_LIMIT = int64_t(1) << 30;
constexpr int MAX_PARAMS = int(sizeof(halcy_sixel::params) / sizeof(uint64_t));

bool is_data(uint8_t b) { return b >= '?' && b <= '~'; }

// Bytes of the image that are neither data nor a command: skipped. Anything else (ESC, BEL, the
// bytes that abort a control string) is left to the control-string rules.
bool is_skipped(uint8_t b) { return (b >= 0x20 && b <= 0x7E) || (b >= 0x08 && b <= 0x0D); }

uint64_t add_digit(uint64_t v, uint8_t digit) {
    return v > (UINT64_MAX - 9) / 10 ? UINT64_MAX : v * 10 + digit;
}

int32_t pixel_size(uint64_t v) { return int32_t(std::clamp<uint64_t>(v, 1, MAX_PIXEL_SIZE)); }

// Rows of pixels per sixel bit for the DCS's first parameter.
int32_t aspect_of(uint64_t p1) {
    if (p1 == 2)
        return 5;
    if (p1 == 3 || p1 == 4)
        return 3;
    if (p1 >= 7 && p1 <= 9)
        return 1;
    return 2;
}

// The screen row of the scroll region's bottom, which the image scrolls the text at.
int region_bottom_row(const halcy_state *e) { return e->bottom_margin + e->term_y - 1; }
int region_top_row(const halcy_state *e) { return e->top_margin + e->term_y - 1; }

// A band pixel that no sixel has painted: left as it is in the layer. Palette indexes, all the
// band holds otherwise, stay below 65536, so bit 31 marks it.
constexpr uint32_t CLEAR = 0xFFFFFFFFu;

// Paints one sixel over columns [x0, x1) of the band (x1 within the band): the set bits in the
// drawing colour, and on the first pass the clear bits in the background colour, or left clear
// when P2 asks for a transparent background. Each row of the block is one run.
void paint_run(halcy_sixel &s, int32_t x0, int32_t x1, unsigned bits) {
    const size_t w = size_t(s.band_w);
    const int32_t a = s.aspect;
    const uint32_t zero = s.bgselect == 0 ? s.bgcolour : CLEAR;
    console_charge(uint64_t(x1 - x0) * uint64_t(s.band_h));
    for (int32_t k = 0; k < 6; ++k) {
        const bool set = bits >> k & 1;
        if (!set && !s.first_pass)
            continue;
        const uint32_t value = set ? s.colour : zero;
        for (int32_t r = k * a, end = r + a; r < end; ++r) {
            uint32_t *row = s.band_pixels + size_t(r) * w;
            std::fill(row + x0, row + x1, value);
        }
    }
}

// A run of data characters one pixel wide each, from the band's column s.x on, with A pixel rows
// per bit (0: s.aspect) and the first pass or a later one fixed for the whole run. Each
// character is one column of stores; a later pass stores only its set bits. Stops at the first
// byte that is not data or at the band's right edge; returns the bytes taken.
template <int A, bool FIRST> size_t paint_columns(halcy_sixel &s, const uint8_t *p, size_t n) {
    const size_t w = size_t(s.band_w);
    const int32_t a = A ? A : s.aspect;
    const uint32_t colour = s.colour;
    const uint32_t zero = s.bgselect == 0 ? s.bgcolour : CLEAR;
    const int32_t x0 = s.x;
    const size_t room = x0 < s.band_w ? size_t(s.band_w - x0) : 0;
    const size_t end = std::min(n, room);
    uint32_t *const first_col = s.band_pixels + (room ? x0 : 0);
    size_t i = 0;
    for (; i < end; ++i) {
        const unsigned bits = unsigned(p[i]) - '?';
        if (bits > 63)
            break;
        uint32_t *const col = first_col + i;
        if (FIRST) {
            for (int32_t k = 0; k < 6; ++k) {
                const uint32_t value = (bits >> k & 1) ? colour : zero;
                for (int32_t r = 0; r < a; ++r)
                    col[size_t(k * a + r) * w] = value;
            }
        } else {
            for (unsigned b = bits; b; b &= b - 1) {
                const int32_t r0 = __builtin_ctz(b) * a;
                for (int32_t r = 0; r < a; ++r)
                    col[size_t(r0 + r) * w] = colour;
            }
        }
    }
    if (i) {
        const int32_t last = x0 + int32_t(i) - 1;
        s.max_x = std::max(s.max_x, last);
        if (FIRST)
            s.first_max_x = std::max(s.first_max_x, last);
    }
    s.x = x0 + int32_t(i);
    return i;
}

template <int A> size_t paint_columns_pass(halcy_sixel &s, const uint8_t *p, size_t n) {
    return s.first_pass ? paint_columns<A, true>(s, p, n) : paint_columns<A, false>(s, p, n);
}

// The data characters after the first of a run: one pixel wide each while they land inside the
// band (the common case, specialised for the usual pixel heights); the rest, beyond the band's
// right edge, only move the position. Returns the bytes taken.
size_t paint_data_run(halcy_sixel &s, const uint8_t *p, size_t n) {
    if (!s.band_pixels || s.hsize != 1)
        return 0;
    size_t i;
    switch (s.aspect) {
    case 1: i = paint_columns_pass<1>(s, p, n); break;
    case 2: i = paint_columns_pass<2>(s, p, n); break;
    default: i = paint_columns_pass<0>(s, p, n); break;
    }
    console_charge(uint64_t(i) * uint64_t(s.band_h));
    const size_t start = i;
    while (i < n && is_data(p[i]))
        ++i;
    s.x = int32_t(std::min<int64_t>(int64_t(s.x) + int64_t(i - start), X_LIMIT));
    return i;
}

// Band rows [r0, r1) over columns [x0, x1) hold a clear pixel.
bool band_has_clear(const halcy_sixel &s, int32_t r0, int32_t r1, int32_t x0, int32_t x1) {
    uint32_t any = 0;
    for (int32_t r = r0; r < r1; ++r) {
        const uint32_t *row = s.band_pixels + size_t(r) * size_t(s.band_w);
        for (int32_t x = x0; x < x1; ++x)
            any |= row[x];
    }
    return any >> 31;
}

// The mask rows [r0, r1) over columns [x0, x1), built from the band in one pass: a bit is set
// where a pixel is painted.
void build_mask(halcy_sixel &s, int32_t r0, int32_t r1, int32_t x0, int32_t x1) {
    for (int32_t r = r0; r < r1; ++r) {
        const uint32_t *px = s.band_pixels + size_t(r) * size_t(s.band_w);
        uint8_t *mask = s.band_mask + size_t(r) * size_t(s.mask_stride);
        int32_t x = x0;
        auto one = [&](int32_t c) {
            const uint8_t bit = uint8_t(0x80u >> (c & 7));
            mask[c >> 3] = (px[c] >> 31) ? mask[c >> 3] & uint8_t(~bit) : mask[c >> 3] | bit;
        };
        for (; x < x1 && (x & 7); ++x)
            one(x);
        for (; x + 8 <= x1; x += 8) {
            unsigned clear = 0;
            for (int32_t k = 0; k < 8; ++k)
                clear |= (px[x + k] >> 31) << (7 - k);
            mask[x >> 3] = uint8_t(~clear);
        }
        for (; x < x1; ++x)
            one(x);
    }
}

// Hands the band's painted columns to the pixel layer and empties the band. A band with no
// clear pixel goes without a mask.
void flush_band(halcy_sixel &s) {
    if (s.max_x < s.left || !s.band_pixels)
        return;
    const int32_t x0 = s.left, x1 = s.max_x + 1;
    // A band scrolled partly above the layer's top keeps its lower rows; one reaching below the
    // console's pixel area (a band taller than the rows left under a short region) loses those
    // below it.
    const int32_t skip = s.y < 0 ? -s.y : 0;
    const int64_t bottom = std::min<int64_t>(
        {int64_t(s.y) + s.band_h, int64_t(linux_state.screen_height) * s.cell_h, LAYER_MAX_SIDE});
    if (int64_t(s.y) + skip < bottom) {
        const int32_t r1 = int32_t(bottom - s.y);
        apc_pixmap pixmap = {s.band_pixels, nullptr, uint32_t(s.band_w), uint32_t(s.band_h)};
        apc_mask mask = {s.band_mask, uint32_t(s.mask_stride) * 8, uint32_t(s.band_h)};
        // On a first pass with a background colour every pixel of the columns it reached is
        // painted.
        const bool opaque = s.bgselect == 0 && s.first_max_x >= s.max_x;
        const bool masked = !opaque && band_has_clear(s, skip, r1, x0, x1);
        if (masked)
            build_mask(s, skip, r1, x0, x1);
        vidkit_setpixels(s.left, s.y + skip, s.max_x, int(bottom - 1), s.left, skip, s.left, skip,
                         &pixmap, masked ? &mask : nullptr);
    }
    static_assert(CLEAR == 0xFFFFFFFFu, "the band is cleared bytewise");
    console_charge(uint64_t(x1 - x0) * uint64_t(s.band_h));
    for (int32_t r = 0; r < s.band_h; ++r)
        memset(s.band_pixels + size_t(r) * size_t(s.band_w) + x0, 0xFF,
               size_t(x1 - x0) * sizeof(uint32_t));
    s.max_x = -1;
    s.first_max_x = -1;
}

// The first data character: the band, all clear, and its mask, sized from the console's pixel
// width.
bool allocate_band(halcy_sixel &s) {
    const size_t w = size_t(s.band_w), h = size_t(s.band_h);
    s.mask_stride = int32_t((w + 7) / 8);
    s.band_pixels = static_cast<uint32_t *>(malloc(w * h * sizeof(uint32_t)));
    s.band_mask = static_cast<uint8_t *>(calloc(size_t(s.mask_stride) * h, 1));
    if (s.band_pixels && s.band_mask) {
        console_charge(w * h);
        memset(s.band_pixels, 0xFF, w * h * sizeof(uint32_t));
        return true;
    }
    free(s.band_pixels);
    free(s.band_mask);
    s.band_pixels = nullptr;
    s.band_mask = nullptr;
    return false;
}

// One data character (value 0-63), drawn as often as a pending repeat count says: the columns it
// covers inside the band are painted as one run each row.
//
// Nothing is painted ahead of a band's first column when raster sizes are given: every pixel
// such a step could paint is repainted by that column's own first-pass sixel right after.
void draw(halcy_sixel &s, unsigned value) {
    if (!s.seen_data) {
        s.seen_data = true;
        if (!allocate_band(s)) {
            qx_log::line(qx_log::PLAIN, qx_log::ERR, "Error allocating memory for sixel data\n");
            s.alloc_failed = true;
        }
    }
    if (s.alloc_failed)
        return;
    const int64_t count = int64_t(std::max<uint32_t>(s.repeat, 1)) * s.hsize;
    s.repeat = 0;
    const int32_t x0 = s.x;
    if (x0 < s.band_w) {
        const int32_t x1 = int32_t(std::min<int64_t>(x0 + count, s.band_w));
        paint_run(s, x0, x1, value);
        s.max_x = std::max(s.max_x, x1 - 1);
        if (s.first_pass)
            s.first_max_x = std::max(s.first_max_x, x1 - 1);
    }
    s.x = int32_t(std::min<int64_t>(x0 + count, X_LIMIT));
}

// '-': the band is drawn and the next one starts below it, scrolling the text up when it would
// not fit above the region's bottom; with image scrolling off it is drawn over the same rows.
void next_band(halcy_state *e) {
    halcy_sixel &s = e->sixel;
    flush_band(s);
    const int64_t limit = int64_t(region_bottom_row(e)) * s.cell_h;
    const int64_t top = int64_t(region_top_row(e) - 1) * s.cell_h;
    s.x = s.left;
    s.first_pass = true;
    if (int64_t(s.y) + 2 * s.band_h - 1 >= limit && !(e->mode_flags & MODE_SIXEL_SCROLL))
        return;
    s.y += s.band_h;
    s.height -= std::min<uint64_t>(s.height, 6);
    while (int64_t(s.y) + s.band_h - 1 >= limit && int64_t(s.y) - s.cell_h >= top) {
        halcy_scrollup(e);
        s.y -= s.cell_h;
    }
}

// A command's numbers are complete: it acts.
void finish_command(halcy_state *e) {
    halcy_sixel &s = e->sixel;
    const int n = s.param_seen ? s.nparams + 1 : 0;
    const uint64_t *v = s.params;
    switch (s.cmd) {
    case '!': s.repeat = uint32_t(std::min(v[0], MAX_REPEAT)); break;
    case '"':
        if (s.seen_data)
            break;
        s.width = s.height = 0;
        if (n >= 1) {
            s.aspect = pixel_size(v[0]);
            s.band_h = 6 * s.aspect;
        }
        if (n >= 2)
            s.hsize = pixel_size(v[1]);
        if (n >= 3)
            s.width = v[2];
        if (n >= 4)
            s.height = v[3];
        break;
    case '#': {
        const uint32_t base =
            (vdk_api.options & VDK_OPT_EXTENDED_PALETTE) ? REGISTER_BASE_EXTENDED : REGISTER_BASE;
        const uint32_t entry = base + uint32_t(std::min(v[0], MAX_REGISTER));
        s.colour = entry;
        if (n >= 2 && v[1] == 2) {
            auto channel = [](uint64_t percent) {
                return uint16_t(std::min<uint64_t>(percent, 100) * 65535 / 100);
            };
            vidkit_setpalette(entry, channel(v[2]), channel(v[3]), channel(v[4]));
        }
        break;
    }
    default: break;
    }
    s.cmd = 0;
}

void start_command(halcy_sixel &s, uint8_t cmd) {
    s.cmd = cmd;
    s.nparams = 0;
    s.param_seen = false;
    memset(s.params, 0, sizeof s.params);
}

// The position below the image in screen cells, and the cursor put there (scrolling the region
// when that row lies below it).
void cursor_below_image(halcy_state *e) {
    const halcy_sixel &s = e->sixel;
    const int bottom = region_bottom_row(e);
    int col = int(s.left / s.cell_w) + 1;
    int row = int(std::max(s.y - 1, 0) / s.cell_h) + 2;
    for (int n = std::min(row - bottom, e->term_height); n > 0; --n)
        halcy_scrollup(e);
    row = std::min(row, bottom);
    col = std::min(col, int(linux_state.screen_width));
    coord_conv_xy(e, FRAME_SCREEN, FRAME_CURRENT, &col, &row);
    halcy_cursor_set(e, col, row);
}

// The raster size declared more rows than the bands drew: the rest is filled with the background
// colour, clipped to the console's pixel area. The rows to fill, left to fill_x2 and from
// fill_y1 down to fill_next; false when none.
bool plan_fill(halcy_sixel &s, uint64_t rows) {
    const int64_t area_w = std::min<int64_t>(s.band_w, LAYER_MAX_SIDE);
    const int64_t area_h =
        std::min<int64_t>(int64_t(linux_state.screen_height) * s.cell_h, LAYER_MAX_SIDE);
    const int64_t x2 =
        std::min<int64_t>(int64_t(s.left) + int64_t(std::min<uint64_t>(s.width, X_LIMIT)), area_w) -
        1;
    const int64_t y1 = std::max<int64_t>(s.y, 0);
    const int64_t y2 =
        std::min<int64_t>(int64_t(s.y) + int64_t(std::min<uint64_t>(rows, X_LIMIT)), area_h) - 1;
    if (x2 < s.left || y2 < y1)
        return false;
    s.fill_x2 = int32_t(x2);
    s.fill_y1 = int32_t(y1);
    s.fill_next = int32_t(y2);
    return true;
}

// Fills up to `rows` of the planned rows, a row at a time and the bottom row first (the layer
// grows once to take the whole fill, not once per row); false once every row is filled.
bool fill_rows(halcy_sixel &s, uint64_t rows) {
    const size_t w = size_t(s.fill_x2 - s.left + 1);
    auto *row = static_cast<uint32_t *>(malloc(w * sizeof(uint32_t)));
    if (!row) {
        s.fill_next = s.fill_y1 - 1;
        return false;
    }
    std::fill(row, row + w, s.bgcolour);
    apc_pixmap pixmap = {row, nullptr, uint32_t(w), 1};
    for (; rows > 0 && s.fill_next >= s.fill_y1; --rows, --s.fill_next)
        vidkit_setpixels(s.left, s.fill_next, s.fill_x2, s.fill_next, 0, 0, 0, 0, &pixmap, nullptr);
    free(row);
    return s.fill_next >= s.fill_y1;
}

// The end of an image after its fill: the cursor below the image or back where it was, its
// shape restored, the buffers freed.
void end_rest(halcy_state *e) {
    halcy_sixel &s = e->sixel;
    if ((e->mode_flags & MODE_SIXEL_SCROLL) && s.seen_data) {
        cursor_below_image(e);
    } else {
        int x = s.saved_cursor_x, y = s.saved_cursor_y;
        coord_conv_xy(e, FRAME_SCREEN, FRAME_CURRENT, &x, &y);
        halcy_cursor_set(e, x, y);
    }
    halcy_cursor_in(e, FRAME_TERMINAL, &e->term_cursor_x, &e->term_cursor_y);
    e->cursor_shape = s.saved_cursor_shape;
    vidkit_setcursortype(s.saved_cursor_shape);
    free(s.band_pixels);
    free(s.band_mask);
    s = halcy_sixel{};
}

} // namespace

bool sixel_begin(halcy_state *e) {
    if (find_vmode(vdk_current_video_mode()) < 0)
        return false;
    halcy_sixel &s = e->sixel;
    free(s.band_pixels);
    free(s.band_mask);
    s = halcy_sixel{};
    uint64_t p[3] = {0, 0, 0};
    for (uint64_t i = 0, k = 0; i < e->dcs_prefix && k < 3; ++i) {
        const uint8_t b = e->ctrl_string[i];
        if (b == ';')
            ++k;
        else if (b >= '0' && b <= '9')
            p[k] = add_digit(p[k], uint8_t(b - '0'));
    }
    s.aspect = aspect_of(p[0]);
    s.band_h = 6 * s.aspect;
    s.bgselect = int32_t(std::min<uint64_t>(p[1], 1));
    s.hsize = 1;
    s.first_pass = true;
    s.max_x = -1;
    s.first_max_x = -1;
    vdk_cell_pixel_size(&s.cell_w, &s.cell_h);
    s.cell_w = std::max(s.cell_w, 1);
    s.cell_h = std::max(s.cell_h, 1);
    s.band_w =
        int32_t(std::min<int64_t>(int64_t(linux_state.screen_width) * s.cell_w, LAYER_MAX_SIDE));
    vidkit_attr2palette(e->term_attr, &s.colour, &s.bgcolour);
    s.saved_cursor_x = vidkit_wherex();
    s.saved_cursor_y = vidkit_wherey();
    if (e->mode_flags & MODE_SIXEL_SCROLL) {
        s.left = int32_t(std::clamp<int64_t>(int64_t(s.saved_cursor_x - 1) * s.cell_w, 0, X_LIMIT));
        s.y = int32_t(std::clamp<int64_t>(int64_t(s.saved_cursor_y - 1) * s.cell_h, 0, X_LIMIT));
    }
    s.x = s.left;
    s.saved_cursor_shape = e->cursor_shape;
    e->cursor_shape = VDK_NOCURSOR;
    vidkit_setcursortype(VDK_NOCURSOR);
    halcy_gotoxy(e, 1, 1);
    s.saved_hold = hold_update;
    hold_update = 1;
    return true;
}

size_t sixel_take(halcy_state *e, const uint8_t *p, size_t n) {
    halcy_sixel &s = e->sixel;
    size_t i = 0;
    while (i < n) {
        const uint8_t b = p[i];
        if (is_data(b)) {
            if (s.cmd)
                finish_command(e);
            draw(s, b - '?');
            // The bulk of an image: runs of data characters, each one pixel wide.
            ++i;
            i += paint_data_run(s, p + i, n - i);
            // A repeat paints a band's width for a few bytes: a write that may stop does so
            // between two of them once it has done its share of work.
            if (linux_state.work >= linux_state.work_stop_at)
                break;
            continue;
        }
        if (!is_skipped(b))
            break;
        ++i;
        if (s.cmd) {
            if (b >= '0' && b <= '9') {
                s.param_seen = true;
                if (s.nparams < MAX_PARAMS)
                    s.params[s.nparams] = add_digit(s.params[s.nparams], uint8_t(b - '0'));
                continue;
            }
            if (b == ';') {
                s.param_seen = true;
                if (s.nparams < MAX_PARAMS)
                    ++s.nparams;
                continue;
            }
            finish_command(e);
        }
        switch (b) {
        case '!':
        case '"':
        case '#': start_command(s, b); break;
        case '$':
            s.first_pass = false;
            s.x = s.left;
            break;
        case '-':
            if (!s.alloc_failed)
                next_band(e);
            if (linux_state.work >= linux_state.work_stop_at)
                return i;
            break;
        default: break;
        }
    }
    return i;
}

void sixel_end(halcy_state *e, bool aborted) {
    halcy_sixel &s = e->sixel;
    if (s.sixel_state != 2) {
        s.sixel_state = 0;
        return;
    }
    if (s.cmd && !aborted)
        finish_command(e);
    flush_band(s);
    hold_update = s.saved_hold;
    if (s.seen_data) {
        s.x = s.left;
        s.y += s.band_h;
        s.height -= std::min<uint64_t>(s.height, 6);
    }
    if (!aborted && s.height && s.width && plan_fill(s, s.height)) {
        // A fill of up to the console's whole pixel area is a step no write may stop in: in one
        // that may stop, it goes a piece at a time before anything else.
        if (halcy_repeat_deferred(e)) {
            s.sixel_state = 0;
            s.ending = true;
            sixel_end_piece(e);
            return;
        }
        fill_rows(s, UINT64_MAX);
    }
    end_rest(e);
}

void sixel_end_piece(halcy_state *e, bool drop) {
    halcy_sixel &s = e->sixel;
    if (!s.ending)
        return;
    const uint64_t w = uint64_t(s.fill_x2 - s.left + 1);
    const uint64_t work = linux_state.work, stop = linux_state.work_stop_at;
    const uint64_t rows = std::max<uint64_t>(1, (stop > work ? stop - work : 0) / w);
    if (drop || !fill_rows(s, rows))
        end_rest(e);
}
