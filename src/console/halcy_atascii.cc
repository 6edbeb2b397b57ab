// The Atari 8-bit emulation (ATASCII): cursor and editing keys, a literal next byte after 0x1B,
// line and character insertion and deletion, and tab stops kept as a map of columns. Every other
// byte is written as one cell at once, without the text buffer; ATASCII opens no escape sequence.
#include <string.h>

#include <algorithm>
#include <climits>

#include "console/halcy_internal.h"

namespace {

constexpr uint8_t NORMAL = 7;  // term_attr in the normal state
constexpr uint8_t LITERAL = 1; // term_attr while the next byte is taken literally

bool origin(const halcy_state *e) { return e->mode_flags & MODE_ORIGIN; }

int edge_col(const halcy_state *e) {
    return origin(e) ? e->right_margin - e->left_margin + 1 : e->term_width;
}

// Bytes that act instead of being written, in the normal state.
constexpr bool acts(uint8_t b) {
    return (b >= 0x1B && b <= 0x1F) || b == 0x7D || b == 0x7E || b == 0x7F ||
           (b >= 0x9B && b <= 0x9F) || b >= 0xFD;
}

struct act_table {
    bool act[256];
};
constexpr act_table make_acts() {
    act_table t{};
    for (int b = 0; b < 256; ++b)
        t.act[b] = acts(uint8_t(b));
    return t;
}
constexpr act_table action = make_acts();

// The glyph a byte taken literally shows.
uint8_t literal_glyph(uint8_t b) {
    if (b < 0x20)
        return uint8_t(b + 0x40);
    if (b < 0x60)
        return uint8_t(b - 0x20);
    if (b >= 0x80 && b < 0xA0)
        return uint8_t(b + 0x40);
    if (b >= 0xA0 && b < 0xE0)
        return uint8_t(b - 0x20);
    return b;
}

// Writes bytes as cells of one attribute at the cursor, all on its row up to the edge and the
// console's last column (see run_room; console_end: the last one lands in that column), with an
// advance after each.
void write_cells(halcy_state *e, const uint8_t *p, size_t n, uint8_t attr, bool console_end) {
    uint8_t pairs[2 * 256];
    for (size_t i = 0; i < n; ++i) {
        pairs[2 * i] = p[i];
        pairs[2 * i + 1] = attr;
    }
    int x, y;
    halcy_cursor_get(e, &x, &y);
    int sx = x, sy = y;
    coord_conv_xy(e, FRAME_CURRENT, FRAME_SCREEN, &sx, &sy);
    vidkit_puttext(sx, sy, sx + int(n) - 1, sy, pairs);
    x += int(n) - 1;
    // The advance after the byte before the last one left the console cursor on the last one,
    // which matters where the advance after the last one goes off the console and is ignored.
    if (console_end && n > 1)
        halcy_cursor_set(e, x, y);
    advance_char(e, &x, &y, 1);
}

// The console's columns from its cursor to its last one (its cursor lies on its screen: at least
// one).
size_t console_room() { return size_t(linux_state.screen_width - linux_state.cursor_x + 1); }

// How many cells a run may write from the cursor: up to the edge (one where the cursor lies
// beyond it), 256 at most, and up to the console's last column. Where the terminal reaches
// past the console's right edge, an advance to a column beyond the console leaves the console
// cursor where it was (the console ignores a position off its screen) and the next byte is
// written there: a run ends in the console's last column, so that the next one starts from
// the cursor as the console keeps it, as it does when each byte comes in a write of its own.
size_t run_room(const halcy_state *e, int x) {
    const int edge = std::max(edge_col(e), x);
    const size_t room = std::min(size_t(int64_t(edge) - x + 1), size_t(256));
    return std::min(room, console_room());
}

void move_cells(halcy_state *e, int x1, int x2, int y, int to_x) {
    int sx = x1, sy = y, ex = x2, ey = y, tx = to_x, ty = y;
    coord_conv_xy(e, FRAME_CURRENT, FRAME_SCREEN, &sx, &sy);
    coord_conv_xy(e, FRAME_CURRENT, FRAME_SCREEN, &ex, &ey);
    coord_conv_xy(e, FRAME_CURRENT, FRAME_SCREEN, &tx, &ty);
    vidkit_movetext(sx, sy, ex, ey, tx, ty);
}

void tab(halcy_state *e) {
    int x, y;
    halcy_cursor_get(e, &x, &y);
    const int edge = std::min<int>(edge_col(e), ESCBUF_SIZE - 1);
    for (int c = std::max(x + 1, 1); c <= edge; ++c) {
        if (e->atascii.tab_map[c]) {
            halcy_cursor_set(e, c, y);
            return;
        }
    }
    if (y >= halcy_last_row(e)) {
        cond_scrollup(e);
        halcy_cursor_set(e, 1, y);
    } else {
        halcy_cursor_set(e, 1, y + 1);
    }
}

void backspace(halcy_state *e) {
    int x, y;
    halcy_cursor_get(e, &x, &y);
    if (x > 1)
        --x;
    else if (y > 1) {
        x = edge_col(e);
        --y;
    } else {
        return;
    }
    halcy_cursor_set(e, x, y);
    vidkit_putch(' ');
    halcy_cursor_set(e, x, y);
}

void insert_line(halcy_state *e) {
    int x, y;
    halcy_cursor_get(e, &x, &y);
    const int last = halcy_last_row(e);
    if (y < last) {
        int sx = 1, sy = y, ex = origin(e) ? halcy_region_width(e) : e->term_width, ey = last - 1;
        int tx = 1, ty = y + 1;
        coord_conv_xy(e, FRAME_CURRENT, FRAME_SCREEN, &sx, &sy);
        coord_conv_xy(e, FRAME_CURRENT, FRAME_SCREEN, &ex, &ey);
        coord_conv_xy(e, FRAME_CURRENT, FRAME_SCREEN, &tx, &ty);
        vidkit_movetext(sx, sy, ex, ey, tx, ty);
    }
    halcy_cursor_set(e, 1, y);
    halcy_clreol(e);
    halcy_cursor_set(e, 1, y);
}

void delete_char(halcy_state *e) {
    int x, y;
    halcy_cursor_get(e, &x, &y);
    const int edge = edge_col(e);
    if (x < edge)
        move_cells(e, x + 1, edge, y, x);
    halcy_cursor_set(e, edge, y);
    halcy_clreol(e);
    halcy_cursor_set(e, x, y);
}

void insert_char(halcy_state *e) {
    int x, y;
    halcy_cursor_get(e, &x, &y);
    const int edge = edge_col(e);
    if (x < edge)
        move_cells(e, x, edge - 1, y, x + 1);
    vidkit_putch(' ');
    halcy_cursor_set(e, x, y);
}

void set_tab(halcy_state *e, bool on) {
    int x, y;
    halcy_cursor_get(e, &x, &y);
    if (x >= 0 && x < ESCBUF_SIZE)
        e->atascii.tab_map[x] = on ? 1 : 0;
}

void act(halcy_state *e, uint8_t b) {
    int x, y;
    switch (b) {
    case 0x1B: e->term_attr = LITERAL; break;
    case 0x1C:
        halcy_cursor_get(e, &x, &y);
        halcy_cursor_set(e, x, std::max(y - 1, 1));
        break;
    case 0x1D:
        halcy_cursor_get(e, &x, &y);
        halcy_cursor_set(e, x, std::min(y + 1, halcy_last_row(e)));
        break;
    case 0x1E:
        halcy_cursor_get(e, &x, &y);
        halcy_cursor_set(e, std::max(x - 1, 1), y);
        break;
    case 0x1F:
        halcy_cursor_get(e, &x, &y);
        halcy_cursor_set(e, std::min(x + 1, edge_col(e)), y);
        break;
    case 0x7D: halcy_clearscreen(e); break;
    case 0x7E: backspace(e); break;
    case 0x7F: tab(e); break;
    case 0x9B: adjust_currpos(e, INT_MIN, 1, 1); break;
    case 0x9C:
        dellines(e, 1);
        adjust_currpos(e, INT_MIN, 0, 0);
        break;
    case 0x9D: insert_line(e); break;
    case 0x9E: set_tab(e, false); break;
    case 0x9F: set_tab(e, true); break;
    case 0xFD:
        if (!e->quiet)
            vidkit_putch(7);
        break;
    case 0xFE: delete_char(e); break;
    case 0xFF: insert_char(e); break;
    default: break;
    }
}

// The byte after 0x1B, taken literally (kept out of the common path below).
__attribute__((noinline)) void literal_byte(halcy_state *e, uint8_t b) {
    const uint8_t attr = e->term_attr;
    e->term_attr = NORMAL;
    // The literal state is no colour: only the literal byte's own cell takes attribute 1. A
    // write that begins in that state (the one before ended after the 0x1B) has handed it to
    // the console with the engine's colours, so the console is given the normal attribute again
    // before anything here or after it blanks a cell in the console's colours (a scroll at the
    // end of the line, the backspace, a clear screen), as in a write that holds the 0x1B too.
    vidkit_set_colours(NORMAL, e->term_fg, e->term_bg);
    if (b == 0x9B) {
        act(e, b);
    } else {
        const uint8_t glyph = literal_glyph(b);
        write_cells(e, &glyph, 1, attr, false);
    }
}

size_t atascii_plain(halcy_state *e, const uint8_t *p, size_t n) {
    const uint8_t b = p[0];
    if (e->term_attr != NORMAL) {
        literal_byte(e, b);
        return 1;
    }
    if (action.act[b]) {
        act(e, b);
        return 1;
    }
    int x, y;
    halcy_cursor_get(e, &x, &y);
    const size_t limit = std::min(n, run_room(e, x));
    size_t k = 1;
    while (k < limit && !action.act[p[k]])
        ++k;
    write_cells(e, p, k, NORMAL, k == console_room());
    return k;
}

size_t atascii_escape(halcy_state *e, const uint8_t *, size_t) {
    e->esc_len = 0;
    return 0;
}

// The tab map: column t is a stop when byte t - 1 is set, from the default stops (so the stop
// at column 9 sets byte 8, and a tab from column 1 goes to column 8).
void atascii_reset(halcy_state *e) {
    memset(e->atascii.tab_map, 0, sizeof e->atascii.tab_map);
    for (int i = 0; i < e->tab_count; ++i)
        if (e->tabs[i] >= 1 && e->tabs[i] <= int32_t(sizeof e->atascii.tab_map))
            e->atascii.tab_map[e->tabs[i] - 1] = 1;
    e->term_attr = NORMAL;
    e->term_fg = NORMAL;
    e->term_bg = 0;
}

} // namespace

const halcy_emu_ops atascii_ops = {
    .escape = atascii_escape,
    .plain = atascii_plain,
    .reset = atascii_reset,
    .start = nullptr,
    .fix_line = nullptr,
    .row_defaults = nullptr,
    .cursor_moved = nullptr,
    .autowrap = true,
    .wrap_to_top = false,
    .vertical_wrap = false,
};
