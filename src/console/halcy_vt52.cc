// The Atari ST emulation with VT52 sequences: ESC and one command byte, "Y" with a row and a
// column byte, "b" and "c" with a colour byte. Text goes through the text buffer and the line-wrap
// rule as in ANSI-BBS; autowrap is off until ESC v.
//
// The collector holds at most the three bytes of the longest command: every command is decided
// by its first byte, so nothing after it is stored beyond what the command takes.
#include <string.h>

#include <algorithm>
#include <climits>

#include "console/halcy_internal.h"

namespace {

constexpr uint32_t MODE_KEYPAD_APPLICATION = 0x800;

enum : uint8_t { NUL = 0x00, BEL = 0x07, ESC = 0x1B };

constexpr const char commands[] = "ABCDEFGHIJKLMYZbcdefjklopqvw[\\=>\x1b";

// Bytes that go to the text buffer outside a sequence: BS, TAB, LF, CR and 0x20-0xFF.
struct class_table {
    bool text[256];
    bool controls[256]; // of those, the ones halcy_puts acts on
};
constexpr class_table make_classes() {
    class_table t{};
    for (int b = 0x20; b < 256; ++b)
        t.text[b] = true;
    for (int b : {0x08, 0x09, 0x0A, 0x0D})
        t.text[b] = t.controls[b] = true;
    return t;
}
constexpr class_table classes = make_classes();

void end_sequence(halcy_state *e) {
    e->vt52.len = 0;
    e->vt52.buf[0] = 0;
    e->esc_len = 0;
}

// The console gets the engine's rendition.
void give_colours(halcy_state *e) {
    vidkit_textattr(e->term_attr);
    vidkit_setcolour(e->term_fg, e->term_bg);
}

void set_nibble(halcy_state *e, uint8_t value, bool background) {
    // Under reverse video the halves are exchanged, so each colour goes to the other half.
    const bool high = background != (e->negative != 0);
    e->term_attr = high ? uint8_t((e->term_attr & 0x0F) | (value & 0x0F) << 4)
                        : uint8_t((e->term_attr & 0xF0) | (value & 0x0F));
    e->term_fg = e->term_attr & 0x0Fu;
    e->term_bg = (e->term_attr >> 4) & 0x0Fu;
    halcy_drop_ext_text(e, &e->fg_ext_text);
    halcy_drop_ext_text(e, &e->bg_ext_text);
    give_colours(e);
}

// Clears the rows from..to of the current frame from column 1; the cursor comes back.
void clear_rows(halcy_state *e, int from, int to) {
    int x, y;
    halcy_cursor_get(e, &x, &y);
    for (int row = from; row <= to; ++row) {
        halcy_cursor_set(e, 1, row);
        halcy_clreol(e);
    }
    halcy_cursor_set(e, x, y);
}

void insert_line(halcy_state *e) {
    int mx, my;
    halcy_cursor_in(e, FRAME_MARGINS, &mx, &my);
    const int rh = halcy_region_height(e);
    if (mx < 1 || my < 1 || mx > halcy_region_width(e) || my > rh)
        return;
    int x, y;
    halcy_cursor_get(e, &x, &y);
    if (my < rh) {
        const int top = e->top_margin + e->term_y - 1;
        const int left = e->left_margin + e->term_x - 1, right = e->right_margin + e->term_x - 1;
        const int row = top + my - 1, bottom = top + rh - 1;
        vidkit_movetext(left, row, right, bottom - 1, left, row + 1);
    }
    clear_rows(e, y, y);
}

void direct_cursor(halcy_state *e, uint8_t row_byte, uint8_t col_byte) {
    if (row_byte < 0x20 || col_byte < 0x20)
        return;
    int row = row_byte - 32, col = col_byte - 32;
    int x, y;
    coord_get_xy(e, FRAME_TERMINAL, &x, &y);
    // The terminal's own size bounds the position: a row beyond its last keeps the cursor's row,
    // a column beyond its last becomes the last.
    const int ty = row < e->term_height ? row + 1 : y;
    const int tx = std::min(col, e->term_width - 1) + 1;
    int sx = tx, sy = ty;
    coord_conv_xy(e, FRAME_TERMINAL, FRAME_SCREEN, &sx, &sy);
    vidkit_gotoxy(sx, sy);
}

void restore_cursor(halcy_state *e) {
    const int sx = e->saved_cursor_x, sy = e->saved_cursor_y;
    int tx = sx, ty = sy;
    coord_conv_xy(e, FRAME_SCREEN, FRAME_TERMINAL, &tx, &ty);
    if (tx < 1 || ty < 1 || tx > e->term_width || ty > e->term_height)
        return;
    if (e->mode_flags & MODE_ORIGIN) {
        int mx = sx, my = sy;
        coord_conv_xy(e, FRAME_SCREEN, FRAME_MARGINS, &mx, &my);
        if (mx < 1 || my < 1 || mx > halcy_region_width(e) || my > halcy_region_height(e))
            return;
    }
    vidkit_gotoxy(sx, sy);
}

// Carries out the collected command.
void act(halcy_state *e) {
    const uint8_t *b = e->vt52.buf;
    int x, y;
    switch (b[0]) {
    case 'A': adjust_currpos(e, 0, -1, 0); break;
    case 'B': adjust_currpos(e, 0, 1, 0); break;
    case 'C': adjust_currpos(e, 1, 0, 0); break;
    case 'D': adjust_currpos(e, -1, 0, 0); break;
    case 'E':
        halcy_clearscreen(e);
        vidkit_gotoxy(1, 1);
        break;
    case 'H': vidkit_gotoxy(1, 1); break;
    case 'I': adjust_currpos(e, 0, -1, 1); break;
    case 'J':
        halcy_clreol(e);
        halcy_cursor_get(e, &x, &y);
        clear_rows(e, y + 1, halcy_last_row(e));
        break;
    case 'K': halcy_clreol(e); break;
    case 'L': insert_line(e); break;
    case 'M': dellines(e, 1); break;
    case 'Y': direct_cursor(e, b[1], b[2]); break;
    case 'b': set_nibble(e, b[1], false); break;
    case 'c': set_nibble(e, b[1], true); break;
    case 'd':
        clear2bol(e);
        halcy_cursor_get(e, &x, &y);
        clear_rows(e, 1, y - 1);
        break;
    case 'e':
        e->cursor_shape = VDK_NORMALCURSOR;
        vidkit_setcursortype(VDK_NORMALCURSOR);
        break;
    case 'f':
        e->cursor_shape = VDK_NOCURSOR;
        vidkit_setcursortype(VDK_NOCURSOR);
        break;
    case 'j':
        e->saved_cursor_x = vidkit_wherex();
        e->saved_cursor_y = vidkit_wherey();
        break;
    case 'k': restore_cursor(e); break;
    case 'l':
        halcy_cursor_get(e, &x, &y);
        clear_rows(e, y, y);
        break;
    case 'o': clear2bol(e); break;
    case 'p':
        set_negative(e, 1);
        give_colours(e);
        break;
    case 'q':
        set_negative(e, 0);
        give_colours(e);
        break;
    case 'v': e->mode_flags |= MODE_AUTOWRAP; break;
    case 'w': e->mode_flags &= ~MODE_AUTOWRAP; break;
    case '=': e->mode_flags |= MODE_KEYPAD_APPLICATION; break;
    case '>': e->mode_flags &= ~MODE_KEYPAD_APPLICATION; break;
    default: break; // F, G, Z, [, \ and ESC: accepted, nothing to do
    }
}

size_t vt52_escape(halcy_state *e, const uint8_t *p, size_t n) {
    vt52_state &s = e->vt52;
    size_t i = 0;
    while (i < n) {
        const uint8_t b = p[i++];
        if (s.len == 0) {
            // A NUL where the command byte belongs is passed over.
            if (b == NUL)
                continue;
            if (!memchr(commands, b, sizeof commands - 1)) {
                end_sequence(e);
                return i;
            }
        }
        s.buf[s.len++] = b;
        s.buf[s.len] = 0;
        const uint8_t c = s.buf[0];
        const uint64_t need = c == 'Y' ? 3 : (c == 'b' || c == 'c') ? 2 : 1;
        if (s.len >= need) {
            act(e);
            end_sequence(e);
            return i;
        }
    }
    return i;
}

size_t vt52_plain(halcy_state *e, const uint8_t *p, size_t n) {
    const uint8_t b = p[0];
    if (classes.text[b]) {
        // A run of text; printed at once when nothing waits in the buffer.
        const size_t limit =
            e->text_len || e->text_hook ? std::min<size_t>(n, TEXT_FLUSH_AT - e->text_len) : n;
        size_t j = 0;
        bool controls = false;
        while (j < limit && classes.text[p[j]]) {
            controls |= classes.controls[p[j]];
            ++j;
        }
        e->last_char = p[j - 1];
        if (e->text_len || e->text_hook)
            halcy_text_append(e, p, j);
        else
            halcy_puts_run(e, p, j, !controls);
        return j;
    }
    switch (b) {
    case BEL:
        halcy_flush_text(e);
        halcy_log_byte(e, b);
        if (!e->quiet)
            vidkit_putch(BEL);
        break;
    case 0x0B:
    case 0x0C:
        halcy_flush_text(e);
        adjust_currpos(e, 0, 1, 1);
        break;
    case ESC:
        halcy_flush_text(e);
        e->vt52.len = 0;
        e->vt52.buf[0] = 0;
        e->esc_len = 1;
        break;
    default: break;
    }
    e->last_char = 0;
    return 1;
}

void vt52_reset(halcy_state *e) {
    e->vt52.len = 0;
    e->vt52.buf[0] = 0;
}

// The Atari ST shows bright backgrounds instead of blinking.
void vt52_start(halcy_state *) { vidkit_setvideoflags(vidkit_getvideoflags() | 4); }

} // namespace

const halcy_emu_ops vt52_ops = {
    .escape = vt52_escape,
    .plain = vt52_plain,
    .reset = vt52_reset,
    .start = vt52_start,
    .fix_line = nullptr,
    .row_defaults = nullptr,
    .cursor_moved = nullptr,
    .autowrap = false,
    .wrap_to_top = false,
    .vertical_wrap = false,
};
