// What a reader, the remote and the next byte can see of an engine and the console after a
// stream, for the fuzz targets that compare two ways of feeding the same bytes: the cells, the
// cursor, the scrollback in reading order, the pixel layer, the palette, the engine's rendition,
// modes, margins and tab stops, and the replies sent. On a difference the first place where two
// states part is printed.
#ifndef QX_FUZZ_SCREEN_STATE_H
#define QX_FUZZ_SCREEN_STATE_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console/halcy_internal.h"

namespace screen_state {

// The palette entries compared: the mode's sixteen, the 256 of the extended palette after them
// and some room; the rest of the 65536 is reached only by the same OSC 4 numbers.
constexpr size_t PALETTE_COMPARED = 512;
// Larger layers (only a picture command makes one) are compared by a hash.
constexpr size_t PIXELS_KEPT = size_t(4) << 20;

// A snapshot copied out of the console and an engine so that two runs can be compared after both
// have moved on; every container holds its own copy. take() fills everything except replies and
// speed, which the caller sets from what its writes returned.
struct state {
    int screen_w = 0, screen_h = 0;
    std::vector<screen_cell> cells;
    int cursor_x = 0, cursor_y = 0;
    int scrollback_filled = 0, scrollback_w = 0;
    // Row 0 is the row most recently pushed into the ring, so two runs compare equal only if they
    // scrolled the same rows in the same order, whatever their ring positions.
    std::vector<screen_cell> scrollback; // the filled rows, newest first
    int layer_w = 0, layer_h = 0, layer_data = 0;
    // Left empty when the layer has more than PIXELS_KEPT pixels; pixel_hash below is filled
    // whenever a pixel buffer exists.
    std::vector<uint32_t> pixels;
    uint64_t pixel_hash = 0;
    std::vector<uint32_t> palette;
    // The engine: what the next byte sees.
    uint32_t mode_flags = 0, wrap_pending = 0;
    int margins[4] = {};
    // Filled in this order by take() and printed in this order by first_difference().
    uint32_t rendition[6] = {}; // attribute, fg, bg, reverse, negative, underline
    int saved_cursor[2] = {};
    int cursor_shape = 0;
    std::vector<int32_t> tabs;
    std::string replies;
    int speed = -1;
};

// Only nonzero pixels enter the hash, and each is mixed with its index, so moving a pixel changes
// the hash. An all-zero layer hashes to the starting value whatever its size; layer_w and layer_h
// are compared on their own.
inline uint64_t hash_pixels(const uint32_t *px, size_t n) {
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < n; ++i)
        if (px[i] != 0)
            h = (h ^ (i * 0x9E3779B97F4A7C15ull ^ px[i])) * 1099511628211ull;
    return h;
}

// The state of engine e over the console (the caller holds no console lock).
inline state take(const halcy_state *e) {
    state s;
    // Every console read sits between this lock and the unlock below, so the cells, cursor, layer
    // and palette come from one moment.
    linux_vidkit_lock();
    s.screen_w = linux_vidkit_get_screen_width();
    s.screen_h = linux_vidkit_get_screen_height();
    const screen_cell *c = linux_vidkit_get_screen_buffer();
    s.cells.assign(c, c + size_t(s.screen_w) * size_t(s.screen_h));
    s.cursor_x = linux_vidkit_get_cursor_x();
    s.cursor_y = linux_vidkit_get_cursor_y();
    s.layer_w = linux_vidkit_get_pixel_width();
    s.layer_h = linux_vidkit_get_pixel_height();
    s.layer_data = linux_vidkit_has_sixel_data();
    // With no pixel buffer, pixels stays empty and pixel_hash stays 0.
    if (const uint32_t *px = linux_vidkit_get_pixel_buffer()) {
        const size_t n = size_t(s.layer_w) * size_t(s.layer_h);
        s.pixel_hash = hash_pixels(px, n);
        if (n <= PIXELS_KEPT)
            s.pixels.assign(px, px + n);
    }
    const uint32_t *pal = linux_vidkit_get_palette();
    // Copies the first PALETTE_COMPARED entries, so the console palette must hold at least that
    // many.
    s.palette.assign(pal, pal + PALETTE_COMPARED);
    linux_vidkit_unlock();
    // The engine fields are read after the console lock is released.
    s.scrollback_filled = e->scrollback_filled;
    s.scrollback_w = e->scrollback_width;
    const int lines = e->scrollback_lines, w = e->scrollback_width;
    for (int k = 0; k < e->scrollback_filled; ++k) {
        // Walks the ring backwards from the slot before scrollback_pos. With 100 lines and
        // scrollback_pos 3, k = 0 gives row 2, and k = 3 gives -1 % 100 = -1, then (-1 + 100) %
        // 100 = 99. The second modulo is needed because % keeps the sign of a negative operand.
        const int row = ((e->scrollback_pos - 1 - k) % lines + lines) % lines;
        const screen_cell *r = e->scrollback_cells + size_t(row) * size_t(w);
        s.scrollback.insert(s.scrollback.end(), r, r + w);
    }
    s.mode_flags = e->mode_flags;
    // Only the wrap-pending bit of last_column_flags is kept; the other bits of that field are not
    // compared.
    s.wrap_pending = e->last_column_flags & LCF_WRAP_PENDING;
    s.margins[0] = e->top_margin;
    s.margins[1] = e->bottom_margin;
    s.margins[2] = e->left_margin;
    s.margins[3] = e->right_margin;
    s.rendition[0] = e->term_attr;
    s.rendition[1] = e->term_fg;
    s.rendition[2] = e->term_bg;
    s.rendition[3] = e->reverse_on;
    s.rendition[4] = e->negative;
    s.rendition[5] = e->underline;
    s.saved_cursor[0] = e->saved_cursor_x;
    s.saved_cursor[1] = e->saved_cursor_y;
    s.cursor_shape = e->cursor_shape;
    // A null tab array leaves tabs empty, which compares equal to another null array but not to an
    // allocated one with no stops set.
    if (e->tabs)
        s.tabs.assign(e->tabs, e->tabs + e->tab_count);
    return s;
}

// Compares the raw bytes, so any padding bytes in screen_cell count as well as the fields.
inline bool same_cell(const screen_cell &a, const screen_cell &b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

inline std::string cell_text(const screen_cell &c) {
    char t[96];
    snprintf(t, sizeof t, "ch %02x attr %02x font %u flags %02x fg %08x bg %08x", c.ch, c.attr,
             c.cell_font, c.flags, c.fg, c.bg);
    return t;
}

inline bool same(const state &a, const state &b) {
    // The empty check keeps memcmp from receiving a data() pointer of an empty vector. Sizes must
    // match first, so a different length counts as a difference.
    auto bytes_equal = [](const auto &x, const auto &y) {
        return x.size() == y.size() &&
               (x.empty() || memcmp(x.data(), y.data(), x.size() * sizeof x[0]) == 0);
    };
    // scrollback_w is not compared here; it is used only to place a differing scrollback cell in
    // the report.
    return a.screen_w == b.screen_w && a.screen_h == b.screen_h && bytes_equal(a.cells, b.cells) &&
           a.cursor_x == b.cursor_x && a.cursor_y == b.cursor_y &&
           a.scrollback_filled == b.scrollback_filled && bytes_equal(a.scrollback, b.scrollback) &&
           a.layer_w == b.layer_w && a.layer_h == b.layer_h && a.layer_data == b.layer_data &&
           a.pixel_hash == b.pixel_hash && bytes_equal(a.pixels, b.pixels) &&
           bytes_equal(a.palette, b.palette) && a.mode_flags == b.mode_flags &&
           a.wrap_pending == b.wrap_pending &&
           memcmp(a.margins, b.margins, sizeof a.margins) == 0 &&
           memcmp(a.rendition, b.rendition, sizeof a.rendition) == 0 &&
           memcmp(a.saved_cursor, b.saved_cursor, sizeof a.saved_cursor) == 0 &&
           a.cursor_shape == b.cursor_shape && a.tabs == b.tabs && a.replies == b.replies &&
           a.speed == b.speed;
}

// Where a and b first differ ("" when they do not).
inline std::string first_difference(const state &a, const state &b) {
    // The checks below run in a fixed order and report only the first one that fails, starting
    // with the screen size, because the cell loop indexes both vectors with a's length.
    if (same(a, b))
        return "";
    char t[256];
    if (a.screen_w != b.screen_w || a.screen_h != b.screen_h) {
        snprintf(t, sizeof t, "screen size %dx%d against %dx%d", a.screen_w, a.screen_h, b.screen_w,
                 b.screen_h);
        return t;
    }
    for (size_t i = 0; i < a.cells.size(); ++i)
        if (!same_cell(a.cells[i], b.cells[i])) {
            // Columns and rows are reported 1-based. On an 80-column screen, index 165 becomes
            // column 6, row 3.
            snprintf(t, sizeof t, "cell (%d,%d): ", int(i % size_t(a.screen_w)) + 1,
                     int(i / size_t(a.screen_w)) + 1);
            return t + cell_text(a.cells[i]) + " against " + cell_text(b.cells[i]);
        }
    if (a.cursor_x != b.cursor_x || a.cursor_y != b.cursor_y) {
        snprintf(t, sizeof t, "cursor (%d,%d) against (%d,%d)", a.cursor_x, a.cursor_y, b.cursor_x,
                 b.cursor_y);
        return t;
    }
    if (a.scrollback_filled != b.scrollback_filled) {
        snprintf(t, sizeof t, "scrollback rows %d against %d", a.scrollback_filled,
                 b.scrollback_filled);
        return t;
    }
    // The row is counted from the newest, with 0 the newest, matching the order take() stored them
    // in.
    for (size_t i = 0; i < a.scrollback.size(); ++i)
        if (!same_cell(a.scrollback[i], b.scrollback[i])) {
            snprintf(t, sizeof t,
                     "scrollback row %d (0 newest), column %d: ", int(i / size_t(a.scrollback_w)),
                     int(i % size_t(a.scrollback_w)) + 1);
            return t + cell_text(a.scrollback[i]) + " against " + cell_text(b.scrollback[i]);
        }
    if (a.layer_w != b.layer_w || a.layer_h != b.layer_h || a.layer_data != b.layer_data) {
        snprintf(t, sizeof t, "pixel layer %dx%d (data %d) against %dx%d (data %d)", a.layer_w,
                 a.layer_h, a.layer_data, b.layer_w, b.layer_h, b.layer_data);
        return t;
    }
    // For a layer larger than PIXELS_KEPT both pixel vectors are empty, so the loop finds nothing
    // and only the hash is reported.
    if (a.pixel_hash != b.pixel_hash || a.pixels != b.pixels) {
        for (size_t i = 0; i < a.pixels.size() && i < b.pixels.size(); ++i)
            if (a.pixels[i] != b.pixels[i]) {
                // Unlike the cell and scrollback positions above, pixel coordinates are 0-based.
                snprintf(t, sizeof t, "pixel (%d,%d) of the %dx%d layer: %08x against %08x",
                         int(i % size_t(a.layer_w)), int(i / size_t(a.layer_w)), a.layer_w,
                         a.layer_h, a.pixels[i], b.pixels[i]);
                return t;
            }
        return "pixels (by hash)";
    }
    for (size_t i = 0; i < a.palette.size(); ++i)
        if (a.palette[i] != b.palette[i]) {
            snprintf(t, sizeof t, "palette entry %zu: %06x against %06x", i, a.palette[i],
                     b.palette[i]);
            return t;
        }
    if (a.mode_flags != b.mode_flags || a.wrap_pending != b.wrap_pending) {
        snprintf(t, sizeof t, "modes %x (wrap pending %u) against %x (wrap pending %u)",
                 a.mode_flags, a.wrap_pending, b.mode_flags, b.wrap_pending);
        return t;
    }
    if (memcmp(a.margins, b.margins, sizeof a.margins) != 0) {
        snprintf(t, sizeof t, "margins t%d b%d l%d r%d against t%d b%d l%d r%d", a.margins[0],
                 a.margins[1], a.margins[2], a.margins[3], b.margins[0], b.margins[1], b.margins[2],
                 b.margins[3]);
        return t;
    }
    if (memcmp(a.rendition, b.rendition, sizeof a.rendition) != 0) {
        snprintf(t, sizeof t,
                 "rendition attr %02x fg %x bg %x rev %u neg %u ul %u against attr %02x fg %x bg "
                 "%x rev %u neg %u ul %u",
                 a.rendition[0], a.rendition[1], a.rendition[2], a.rendition[3], a.rendition[4],
                 a.rendition[5], b.rendition[0], b.rendition[1], b.rendition[2], b.rendition[3],
                 b.rendition[4], b.rendition[5]);
        return t;
    }
    if (memcmp(a.saved_cursor, b.saved_cursor, sizeof a.saved_cursor) != 0 ||
        a.cursor_shape != b.cursor_shape) {
        snprintf(t, sizeof t, "saved cursor (%d,%d) shape %d against (%d,%d) shape %d",
                 a.saved_cursor[0], a.saved_cursor[1], a.cursor_shape, b.saved_cursor[0],
                 b.saved_cursor[1], b.cursor_shape);
        return t;
    }
    if (a.tabs != b.tabs) {
        snprintf(t, sizeof t, "tab stops (%zu against %zu)", a.tabs.size(), b.tabs.size());
        return t;
    }
    if (a.replies != b.replies) {
        // Stops at the length of the common prefix, or at the end of the shorter reply.
        size_t i = 0;
        while (i < a.replies.size() && i < b.replies.size() && a.replies[i] == b.replies[i])
            ++i;
        // Shows at most 40 bytes of each reply from the first differing byte, with bytes outside
        // printable ASCII written as \xNN. An escape followed by "[0n" prints as \x1B[0n.
        auto shown = [i](const std::string &r) {
            std::string out;
            for (size_t k = i; k < r.size() && k < i + 40; ++k) {
                const unsigned char ch = static_cast<unsigned char>(r[k]);
                if (ch >= 0x20 && ch < 0x7F)
                    out += char(ch);
                else {
                    char x[8];
                    snprintf(x, sizeof x, "\\x%02X", ch);
                    out += x;
                }
            }
            return out;
        };
        snprintf(t, sizeof t, "replies (%zu against %zu bytes) from byte %zu: ", a.replies.size(),
                 b.replies.size(), i);
        return t + std::string("\"") + shown(a.replies) + "\" against \"" + shown(b.replies) + "\"";
    }
    if (a.speed != b.speed) {
        snprintf(t, sizeof t, "requested speed %d against %d", a.speed, b.speed);
        return t;
    }
    // Returned when same() reports a difference that none of the checks above names.
    return "somewhere the search above does not look";
}

// The screens of a and b side by side as text (NUL shown as '.', other control bytes as '?'),
// for a report; rows past `most` are left out.
inline std::string screens_text(const state &a, const state &b, int most = 30) {
    // Each row is cut at 100 columns so that the two screens printed side by side stay readable.
    auto row = [](const state &s, int y) {
        std::string r;
        for (int x = 0; x < s.screen_w && x < 100; ++x) {
            const uint8_t ch = s.cells[size_t(y) * size_t(s.screen_w) + size_t(x)].ch;
            r += ch == 0 ? '.' : ch < 0x20 || ch >= 0x7F ? '?' : char(ch);
        }
        return r;
    };
    std::string out;
    // Prints only the rows that both screens have, and at most `most` of them.
    for (int y = 0; y < a.screen_h && y < b.screen_h && y < most; ++y)
        out += "  |" + row(a, y) + "|   |" + row(b, y) + "|\n";
    return out;
}

} // namespace screen_state

#endif
