// The Commodore 64 and 128 emulation (PETSCII): colour codes that depend on the video mode, reverse
// mode, cursor and editing keys, and the switch between the upper-case and lower-case character
// sets through the font of slot 1. Printable bytes are written as cells at once, one cell per
// byte, without the text buffer; PETSCII opens no escape sequence.
#include <string.h>

#include <algorithm>
#include <climits>

#include "console/halcy_internal.h"

namespace {

bool origin(const halcy_state *e) { return e->mode_flags & MODE_ORIGIN; }

// The edge column and the last row in the current frame.
int edge_col(const halcy_state *e) {
    return origin(e) ? e->right_margin - e->left_margin + 1 : e->term_width;
}
int last_row(const halcy_state *e) { return halcy_last_row(e); }

bool printable(uint8_t b) { return (b >= 0x20 && b <= 0x7F) || b >= 0xA0; }

// The colour a colour code sets in the Commodore 64 modes (147, 148) and in the others.
struct colour_code {
    uint8_t byte, c64, other;
};
constexpr colour_code colour_codes[] = {
    {0x05, 1, 15}, {0x1C, 2, 4},   {0x1E, 5, 2},  {0x1F, 6, 1},  {0x81, 8, 5},   {0x90, 0, 0},
    {0x95, 9, 6},  {0x96, 10, 12}, {0x97, 11, 3}, {0x98, 12, 8}, {0x99, 13, 10}, {0x9A, 14, 9},
    {0x9B, 15, 7}, {0x9C, 4, 13},  {0x9E, 7, 14}, {0x9F, 3, 11},
};

struct colour_map {
    int16_t c64[256], other[256];
};
constexpr colour_map make_colour_map() {
    colour_map m{};
    for (int i = 0; i < 256; ++i)
        m.c64[i] = m.other[i] = -1;
    for (const colour_code &c : colour_codes) {
        m.c64[c.byte] = c.c64;
        m.other[c.byte] = c.other;
    }
    return m;
}
constexpr colour_map colours = make_colour_map();

bool c64_mode(const halcy_state *e) { return e->current_mode == 147 || e->current_mode == 148; }

void set_colour(halcy_state *e, int colour) {
    e->term_attr = uint8_t((e->term_attr & 0xF0) | colour);
    e->term_fg = e->term_attr & 0x0Fu;
    e->term_bg = (e->term_attr >> 4) & 0x0Fu;
    halcy_drop_ext_text(e, &e->fg_ext_text);
    halcy_drop_ext_text(e, &e->bg_ext_text);
    vidkit_textattr(e->term_attr);
}

void select_set(halcy_state *e, bool lower) {
    const bool c64 = e->current_mode == 147;
    const int font = lower ? (c64 ? 33 : 35) : (c64 ? 32 : 34);
    vidkit_setfont(font, 0, 1);
    e->font_slots[0] = font;
}

// Writes the printable bytes at p (all on the cursor's row, up to the edge and the console's
// last column; console_end: the last one lands in that column) as cells and advances after each,
// as one cell and one advance per byte would.
void write_cells(halcy_state *e, const uint8_t *p, size_t n, bool console_end) {
    const uint8_t a = e->term_attr;
    const uint8_t attr = e->reverse_on ? uint8_t(a << 4 | a >> 4) : a;
    uint8_t pairs[2 * 256];
    int x, y;
    halcy_cursor_get(e, &x, &y);
    for (size_t i = 0; i < n; ++i) {
        pairs[2 * i] = p[i];
        pairs[2 * i + 1] = attr;
    }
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

void cursor_right(halcy_state *e) {
    int x, y;
    halcy_cursor_get(e, &x, &y);
    if (x < edge_col(e)) {
        halcy_cursor_set(e, x + 1, y);
        return;
    }
    if (y >= last_row(e)) {
        cond_scrollup(e);
        halcy_cursor_set(e, 1, y);
    } else {
        halcy_cursor_set(e, 1, y + 1);
    }
}

void cursor_left(halcy_state *e) {
    int x, y;
    halcy_cursor_get(e, &x, &y);
    if (x > 1)
        halcy_cursor_set(e, x - 1, y);
    else if (y > 1)
        halcy_cursor_set(e, edge_col(e), y - 1);
}

// The cells right of the cursor up to the edge move one column left and the edge cell is
// cleared; the cursor stays.
void delete_under_cursor(halcy_state *e) {
    int x, y;
    halcy_cursor_get(e, &x, &y);
    const int edge = edge_col(e);
    if (x < edge) {
        int sx = x + 1, sy = y, ex = edge, ey = y;
        coord_conv_xy(e, FRAME_CURRENT, FRAME_SCREEN, &sx, &sy);
        coord_conv_xy(e, FRAME_CURRENT, FRAME_SCREEN, &ex, &ey);
        vidkit_movetext(sx, sy, ex, ey, sx - 1, sy);
    }
    halcy_cursor_set(e, edge, y);
    halcy_clreol(e);
    halcy_cursor_set(e, x, y);
}

void delete_key(halcy_state *e) {
    int x, y;
    halcy_cursor_get(e, &x, &y);
    if (x > 1) {
        halcy_cursor_set(e, x - 1, y);
    } else if (y > 1) {
        // At the start of a row the key joins the row above: the cursor goes back to its last
        // column and the character there is deleted.
        halcy_cursor_set(e, edge_col(e), y - 1);
    } else {
        return;
    }
    delete_under_cursor(e);
}

void insert_key(halcy_state *e) {
    int x, y;
    halcy_cursor_get(e, &x, &y);
    const int edge = edge_col(e);
    if (x < edge) {
        int sx = x, sy = y, ex = edge - 1, ey = y;
        coord_conv_xy(e, FRAME_CURRENT, FRAME_SCREEN, &sx, &sy);
        coord_conv_xy(e, FRAME_CURRENT, FRAME_SCREEN, &ex, &ey);
        vidkit_movetext(sx, sy, ex, ey, sx + 1, sy);
    }
    vidkit_putch(' ');
    halcy_cursor_set(e, x, y);
}

void control_byte(halcy_state *e, uint8_t b) {
    const int colour = c64_mode(e) ? colours.c64[b] : colours.other[b];
    if (colour >= 0) {
        set_colour(e, colour);
        return;
    }
    switch (b) {
    case 0x07:
        if (!e->quiet)
            vidkit_putch(7);
        break;
    case 0x0D: e->reverse_on = 0; [[fallthrough]];
    case 0x8D: adjust_currpos(e, INT_MIN, 0, 0); [[fallthrough]];
    case 0x11: adjust_currpos(e, 0, 1, 1); break;
    case 0x91: adjust_currpos(e, 0, -1, 0); break;
    case 0x1D: cursor_right(e); break;
    case 0x9D: cursor_left(e); break;
    case 0x12: e->reverse_on = 1; break;
    case 0x92: e->reverse_on = 0; break;
    case 0x93: halcy_clearscreen(e); [[fallthrough]];
    case 0x13: adjust_currpos(e, INT_MIN, INT_MIN, 0); break;
    case 0x0E: select_set(e, true); break;
    case 0x8E: select_set(e, false); break;
    case 0x14: delete_key(e); break;
    case 0x94: insert_key(e); break;
    default: break; // ESC among them: PETSCII has no sequences
    }
}

size_t petscii_plain(halcy_state *e, const uint8_t *p, size_t n) {
    if (!printable(p[0])) {
        control_byte(e, p[0]);
        return 1;
    }
    // A run of printable bytes up to the edge of the cursor's row is written at once. Where the
    // terminal reaches past the console's right edge, an advance to a column beyond the console
    // leaves the console cursor where it was (the console ignores a position off its screen) and
    // the next byte is written there: the run ends in the console's last column, so that the
    // next one starts from the cursor as the console keeps it, as when each byte comes in a
    // write of its own.
    int x, y;
    halcy_cursor_get(e, &x, &y);
    const int edge = std::max(edge_col(e), x);
    size_t room = std::min<size_t>(size_t(int64_t(edge) - x + 1), 256);
    // (The console's cursor lies on its screen: at least one column is left.)
    const size_t console_room = size_t(linux_state.screen_width - linux_state.cursor_x + 1);
    if (console_room < room)
        room = console_room;
    const size_t limit = std::min(n, room);
    size_t k = 1;
    while (k < limit && printable(p[k]))
        ++k;
    write_cells(e, p, k, k == console_room);
    return k;
}

// PETSCII never opens a sequence; an escape left open from elsewhere ends quietly.
size_t petscii_escape(halcy_state *e, const uint8_t *, size_t) {
    e->esc_len = 0;
    return 0;
}

} // namespace

const halcy_emu_ops petscii_ops = {
    .escape = petscii_escape,
    .plain = petscii_plain,
    .reset = nullptr,
    .start = nullptr,
    .fix_line = nullptr,
    .row_defaults = nullptr,
    .cursor_moved = nullptr,
    .autowrap = true,
    .wrap_to_top = false,
    .vertical_wrap = false,
};
