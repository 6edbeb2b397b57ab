// do_ansi: the interpreter of one complete escape sequence of the ANSI-BBS emulation. It parses
// the parameters, carries out cursor, erase, edit, scroll, tab, font and speed sequences itself,
// hands SGR to halcy_sgr.cc and modes and reports to halcy_modes.cc, and ends control strings by
// passing their text to the part of the system that owns it.
//
// Every count and coordinate from the remote is a u64 here. Each is bounded before it reaches an
// int or a loop: a count that repeats an operation is cut where further repetitions change
// nothing (scrolling a region that is already blank, tabbing past every stop), and positions are
// clamped to the window before they are converted.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "console/halcy_internal.h"
#include "quillexcore/checksums.h"

namespace {

// Any cursor distance beyond this is as far as the largest console reaches.
constexpr uint64_t MOVE_MAX = 1u << 20;

// The quick parameter readers take values below this bound, where v * 10 + 9 cannot overflow and
// no value reaches the all-ones mark of an omitted parameter; longer numbers go the general way.
constexpr uint64_t QUICK_VALUE_LIMIT = 100000000000000000ull;

constexpr char font_prefix[] = "Halcy:Font:";
constexpr char remote_font_name[] = "Remote Defined Font";

bool origin(const halcy_state *e) { return e->mode_flags & MODE_ORIGIN; }
void clear_wrap(halcy_state *e) { e->last_column_flags &= ~LCF_WRAP_PENDING; }

uint64_t bounded(uint64_t v, uint64_t max) { return v < max ? v : max; }

// Parameter index with its default applied, as the handlers read it.
uint64_t arg(esc_sequence *seq, int index, uint64_t def) {
    seq_default(seq, index, def);
    const uint64_t v = seq_param(seq, index);
    return v == PARAM_OMITTED ? def : v;
}

// The region's right column and the margins in the current frame, and the cursor's place.
int right_col(const halcy_state *e) { return origin(e) ? halcy_region_width(e) : e->right_margin; }
int left_col(const halcy_state *e) { return origin(e) ? 1 : e->left_margin; }

struct cursor_pos {
    int x, y;   // current frame
    int sx, sy; // screen
    int mx, my; // margins frame
};

cursor_pos where(const halcy_state *e) {
    cursor_pos c;
    halcy_cursor_get(e, &c.x, &c.y);
    c.sx = vidkit_wherex();
    c.sy = vidkit_wherey();
    halcy_cursor_in(e, FRAME_MARGINS, &c.mx, &c.my);
    return c;
}

bool in_region(const halcy_state *e, const cursor_pos &c) {
    return c.mx >= 1 && c.my >= 1 && c.mx <= halcy_region_width(e) &&
           c.my <= halcy_region_height(e);
}

// The region in screen coordinates.
struct screen_rect {
    int left, top, right, bottom;
};

screen_rect region_on_screen(const halcy_state *e) {
    return {e->left_margin + e->term_x - 1, e->top_margin + e->term_y - 1,
            e->right_margin + e->term_x - 1, e->bottom_margin + e->term_y - 1};
}

// Blanks a screen rectangle and tells the region hook, so that nothing kept per cell outlives
// the text.
void fill_blank(halcy_state *e, int x1, int y1, int x2, int y2) {
    const screen_cell blank = halcy_blank_cell(e);
    vidkit_fill_cells(x1, y1, x2, y2, &blank);
    halcy_region_notify(e, REGION_CLEAR, x1, y1, x2, y2);
}

// The console's erase from its cursor to the screen's right edge, told to the region hook.
void clear_to_screen_edge(halcy_state *e) {
    const int sx = vidkit_wherex(), sy = vidkit_wherey();
    vidkit_clreol();
    halcy_region_notify(e, REGION_CLEAR, sx, sy, REGION_TO_EDGE, sy);
}

// clear2bol, told to the region hook.
void clear_to_line_start(halcy_state *e) {
    int x, y;
    halcy_cursor_get(e, &x, &y);
    int x1 = 1, y1 = y;
    coord_conv_xy(e, FRAME_CURRENT, FRAME_SCREEN, &x1, &y1);
    clear2bol(e);
    if (x >= 1)
        halcy_region_notify(e, REGION_CLEAR, x1, y1, vidkit_wherex(), y1);
}

// ---- parameters

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads decimal digits from p up to the first non-digit, saturating at the largest u64.
uint64_t read_decimal(const char *p, const char *end) {
    uint64_t v = 0;
    for (; p < end && is_digit(*p); ++p)
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, unsigned(*p - '0'), &v))
            return UINT64_MAX;
    return v;
}

// The place of parameter index, taking room for it when needed; NULL when the engine's parameter
// room has none left.
esc_param *param_slot(esc_sequence *seq, int index) {
    if (index < ESC_INLINE_PARAMS)
        return &seq->inline_params[index];
    const int k = index - ESC_INLINE_PARAMS;
    if (k >= seq->more_room)
        return nullptr;
    if (k >= seq->more_used) {
        *seq->room_used += uint32_t(k + 1 - seq->more_used);
        seq->more_used = k + 1;
    }
    return &seq->more_params[k];
}

const esc_param *param_at(const esc_sequence *seq, int index) {
    if (index < 0 || index >= seq->param_count)
        return nullptr;
    return index < ESC_INLINE_PARAMS ? &seq->inline_params[index]
                                     : &seq->more_params[index - ESC_INLINE_PARAMS];
}

// ---- tab stops

void add_tabstop(halcy_state *e, int column) {
    int i = 0;
    while (i < e->tab_count && e->tabs[i] < column)
        ++i;
    if (i < e->tab_count && e->tabs[i] == column)
        return;
    auto *grown =
        static_cast<int32_t *>(realloc(e->tabs, sizeof(int32_t) * size_t(e->tab_count + 1)));
    if (!grown)
        return;
    e->tabs = grown;
    memmove(e->tabs + i + 1, e->tabs + i, sizeof(int32_t) * size_t(e->tab_count - i));
    e->tabs[i] = column;
    ++e->tab_count;
}

// ---- ESC sequences

void save_cursor(halcy_state *e) { halcy_cursor_get(e, &e->saved_cursor_x, &e->saved_cursor_y); }

// ESC 8 and CSI u: only a stored place that lies on the terminal (and in the region in origin
// mode) is restored.
void restore_cursor(halcy_state *e) {
    const int x = e->saved_cursor_x, y = e->saved_cursor_y;
    if (y < 1 || y > e->term_height || x < 1 || x > e->term_width)
        return;
    if (origin(e) && (y > halcy_region_height(e) || x > halcy_region_width(e)))
        return;
    halcy_cursor_set(e, x, y);
}

void start_string(halcy_state *e, int type) {
    ctrl_string_start(e, type);
    if (type == CTRL_DCS) {
        e->sixel.sixel_state = 1;
        e->macro_state = 1;
    }
}

void font_command(halcy_state *e, const char *text, size_t length);
void end_control_string(halcy_state *e, char *reply, size_t reply_size);

void full_reset(halcy_state *e) {
    vidkit_clrscr();
    halcy_region_notify(e, REGION_CLEAR, 1, 1, REGION_TO_EDGE, REGION_TO_EDGE);
    halcy_reset(e);
    // The reset rendition reaches the console at once, underline included, as a write would give
    // it at its start: text after the reset in the same write looks as it would in the next.
    vidkit_set_pen(e->term_attr, e->term_fg, e->term_bg, e->underline);
    halcy_gotoxy(e, 1, 1);
}

void esc_final(halcy_state *e, uint8_t final, char *reply, size_t reply_size) {
    switch (final) {
    case '7': save_cursor(e); break;    // DECSC
    case '8': restore_cursor(e); break; // DECRC
    case 'E':                           // NEL
        clear_wrap(e);
        adjust_currpos(e, INT_MIN, 1, 1);
        break;
    case 'H': { // HTS
        int x, y;
        halcy_cursor_get(e, &x, &y);
        add_tabstop(e, x);
        break;
    }
    case 'M': // RI
        clear_wrap(e);
        adjust_currpos(e, 0, -1, 1);
        break;
    case 'P': start_string(e, CTRL_DCS); break;
    case 'X': start_string(e, CTRL_SOS); break;
    case ']': start_string(e, CTRL_OSC); break;
    case '^': start_string(e, CTRL_PM); break;
    case '_': start_string(e, CTRL_APC); break;
    case '\\': // ST
        if (e->ctrl_string_type != CTRL_NONE)
            end_control_string(e, reply, reply_size);
        break;
    case 'c': full_reset(e); break; // RIS
    default: break;
    }
}

// ---- CSI: cursor

// CUU, CUD, CUF, CUB and their ECMA-48 twins: a relative move of n (0 moves nothing).
void move_rel(halcy_state *e, esc_sequence *seq, int dx_sign, int dy_sign) {
    const int n = int(bounded(arg(seq, 0, 1), MOVE_MAX));
    if (n == 0 && dy_sign != 0)
        return;
    adjust_currpos(e, dx_sign * n, dy_sign * n, 0);
}

void cursor_line(halcy_state *e, esc_sequence *seq, int sign) {
    const int n = int(bounded(arg(seq, 0, 1), MOVE_MAX));
    adjust_currpos(e, INT_MIN, sign * n, 0);
}

void cursor_column(halcy_state *e, esc_sequence *seq) {
    const uint64_t n = arg(seq, 0, 1);
    if (n < 1 || n > uint64_t(halcy_window_width(e)))
        return;
    int x, y;
    halcy_cursor_get(e, &x, &y);
    halcy_cursor_set(e, int(n), y);
}

void cursor_position(halcy_state *e, esc_sequence *seq) {
    clear_wrap(e);
    const uint64_t row = std::clamp<uint64_t>(arg(seq, 0, 1), 1, uint64_t(halcy_window_height(e)));
    const uint64_t col = std::clamp<uint64_t>(arg(seq, 1, 1), 1, uint64_t(halcy_window_width(e)));
    halcy_cursor_set(e, int(col), int(row));
}

void line_position(halcy_state *e, esc_sequence *seq) {
    const uint64_t row = std::clamp<uint64_t>(arg(seq, 0, 1), 1, uint64_t(halcy_window_height(e)));
    int x, y;
    halcy_cursor_get(e, &x, &y);
    halcy_cursor_set(e, x, int(row));
}

// Tabs n times from the cursor, as n TAB bytes printed do (after the wrap pending is cleared):
// each either reaches the next stop or starts a new line, which may scroll. Once the region and
// the scrollback hold only blank lines, further tabs only walk the cursor round the same cycle of
// stops on each new line, so a count beyond that is folded to the same place in the cycle.
void tab_forward(halcy_state *e, uint64_t n) {
    halcy_count_asked(n);
    const int lx = left_col(e), rx = right_col(e);
    uint64_t period = 1; // the stops of a line started at its left column, and the wrap
    for (int i = 0; i < e->tab_count; ++i)
        period += e->tabs[i] > lx && e->tabs[i] <= rx;
    const uint64_t lines = uint64_t(halcy_region_height(e)) + uint64_t(e->term_height) +
                           uint64_t(std::max(e->scrollback_lines, 0)) + 1;
    const uint64_t limit = (uint64_t(e->tab_count) + 1) * lines;
    if (n > limit && !halcy_folds_off)
        n = limit + (n - limit) % period;
    halcy_tab_n(e, n);
}

// CHT.
void forward_tab(halcy_state *e, esc_sequence *seq) {
    clear_wrap(e);
    tab_forward(e, arg(seq, 0, 1));
}

// CBT: each step goes to the stop before the cursor (the left margin where that lies left of it
// and the cursor does not), and once no stop is left the cursor no longer moves. The stops are
// walked down from the cursor's once, not searched again for every step.
void backward_tab(halcy_state *e, esc_sequence *seq) {
    uint64_t n = bounded(arg(seq, 0, 1), uint64_t(e->tab_count) + 1);
    const int lm = left_col(e);
    int x, y;
    halcy_cursor_get(e, &x, &y);
    const int from = x;
    // The stops below the cursor's column are tabs[0, i).
    int i = int(std::lower_bound(e->tabs, e->tabs + e->tab_count, x) - e->tabs);
    console_charge(n + uint64_t(e->tab_count));
    for (; n > 0 && i > 0; --n) {
        int t = e->tabs[--i];
        if (t < lm && x >= lm)
            t = lm;
        x = t;
        // The next step looks below the column the cursor now has.
        i = int(std::lower_bound(e->tabs, e->tabs + i + 1, x) - e->tabs);
    }
    if (x != from)
        halcy_cursor_set(e, x, y);
}

// ---- CSI: erase

// ED. Rows are cleared by the console from the window's first column to the screen's edge.
void erase_display(halcy_state *e, esc_sequence *seq) {
    clear_wrap(e);
    const uint64_t n = arg(seq, 0, 0);
    int x, y;
    halcy_cursor_get(e, &x, &y);
    if (n == 0) {
        clear_to_screen_edge(e);
        for (int row = y + 1; row <= halcy_window_height(e); ++row) {
            halcy_cursor_set(e, 1, row);
            clear_to_screen_edge(e);
        }
        halcy_cursor_set(e, x, y);
    } else if (n == 1) {
        clear_to_line_start(e);
        for (int row = 1; row < y; ++row) {
            halcy_cursor_set(e, 1, row);
            clear_to_screen_edge(e);
        }
        halcy_cursor_set(e, x, y);
    } else if (n == 2) {
        halcy_clearscreen(e);
        halcy_cursor_set(e, 1, 1);
    }
}

// EL.
void erase_line(halcy_state *e, esc_sequence *seq) {
    clear_wrap(e);
    const uint64_t n = arg(seq, 0, 0);
    if (n == 0) {
        clear_to_screen_edge(e);
    } else if (n == 1) {
        clear_to_line_start(e);
    } else if (n == 2) {
        int x, y;
        halcy_cursor_get(e, &x, &y);
        halcy_cursor_set(e, 1, y);
        clear_to_screen_edge(e);
        halcy_cursor_set(e, x, y);
    }
}

// ECH: blanks without moving the cursor; an explicit 0 erases nothing.
void erase_chars(halcy_state *e, esc_sequence *seq) {
    clear_wrap(e);
    const cursor_pos c = where(e);
    const int64_t room = int64_t(halcy_window_width(e)) - c.x + 1;
    if (room <= 0)
        return;
    const int n = int(bounded(arg(seq, 0, 1), uint64_t(room)));
    if (n > 0)
        fill_blank(e, c.sx, c.sy, c.sx + n - 1, c.sy);
}

// ---- CSI: editing inside the region

// ICH: the blanks are printed by the console, as text is, so they take the console's rendition.
void insert_chars(halcy_state *e, esc_sequence *seq) {
    uint64_t n = arg(seq, 0, 1);
    if (n == 0)
        n = 1;
    clear_wrap(e);
    const cursor_pos c = where(e);
    if (!in_region(e, c))
        return;
    const int cols = right_col(e) - c.x + 1;
    const int k = int(bounded(n, uint64_t(cols)));
    const int srm = region_on_screen(e).right;
    if (k < cols)
        vidkit_movetext(c.sx, c.sy, srm - k, c.sy, c.sx + k, c.sy);
    // Cells moved sideways leave what was kept for them behind.
    halcy_region_notify(e, REGION_CLEAR, c.sx, c.sy, srm, c.sy);
    static const uint8_t spaces[64] = {
        ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
        ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
        ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
        ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    for (int left = k; left > 0; left -= int(sizeof spaces))
        vidkit_cputs_n(spaces, size_t(std::min<int>(left, int(sizeof spaces))));
    halcy_cursor_set(e, c.x, c.y);
}

// DCH.
void delete_chars(halcy_state *e, esc_sequence *seq) {
    clear_wrap(e);
    const cursor_pos c = where(e);
    if (!in_region(e, c))
        return;
    const int cols = right_col(e) - c.x + 1;
    const int k = int(bounded(arg(seq, 0, 1), uint64_t(cols)));
    if (k == 0)
        return;
    const int srm = region_on_screen(e).right;
    if (k < cols)
        vidkit_movetext(c.sx + k, c.sy, srm, c.sy, c.sx, c.sy);
    halcy_region_notify(e, REGION_CLEAR, c.sx, c.sy, srm, c.sy);
    halcy_cursor_set(e, right_col(e) - k + 1, c.y);
    halcy_clreol(e);
    halcy_cursor_set(e, c.x, c.y);
}

// IL.
void insert_lines(halcy_state *e, esc_sequence *seq) {
    const cursor_pos c = where(e);
    if (!in_region(e, c))
        return;
    const int rows = halcy_region_height(e) - c.my + 1;
    const int k = int(bounded(arg(seq, 0, 1), uint64_t(rows)));
    if (k == 0)
        return;
    const screen_rect r = region_on_screen(e);
    // The rows below move down k as k insertions of one row would move them, with their pixel
    // rows across the layer's width: the k rows opened are emptied whole, also when fewer than k
    // rows (or none) move, where the erase below clears pixels only up to the terminal's width.
    const screen_cell blank = halcy_blank_cell(e);
    vidkit_scroll_rows(r.left, c.sy, r.right, r.bottom, k, false, &blank);
    halcy_region_notify(e, REGION_CLEAR, r.left, c.sy, r.right, r.bottom);
    for (int row = c.my; row < c.my + k; ++row) {
        halcy_gotoxy(e, 1, row);
        halcy_clreol(e);
    }
    halcy_gotoxy(e, c.mx, c.my);
}

// DL, or the start of a music string when the music mode asks for a bare CSI M.
void delete_lines(halcy_state *e, esc_sequence *seq) {
    if (e->music_mode == 2 && seq->param_str.empty()) {
        music_start(e, 'M');
        return;
    }
    const cursor_pos c = where(e);
    if (!in_region(e, c))
        return;
    dellines(e, int(bounded(arg(seq, 0, 1), uint64_t(halcy_region_height(e)))));
}

// SU and SD, in one pass whatever the count.
void scroll_lines(halcy_state *e, esc_sequence *seq, bool up) {
    halcy_scroll_n(e, arg(seq, 0, 1), up);
}

// SL and SR: the region's columns move sideways; the columns left behind become blank.
void scroll_columns(halcy_state *e, esc_sequence *seq, bool left) {
    const int width = halcy_region_width(e);
    const int n = int(bounded(arg(seq, 0, 1), uint64_t(width)));
    if (n == 0)
        return;
    const screen_rect r = region_on_screen(e);
    halcy_region_notify(e, REGION_CLEAR, r.left, r.top, r.right, r.bottom);
    if (left) {
        if (n < width)
            vidkit_movetext(r.left + n, r.top, r.right, r.bottom, r.left, r.top);
        fill_blank(e, r.right - n + 1, r.top, r.right, r.bottom);
    } else {
        if (n < width)
            vidkit_movetext(r.left, r.top, r.right - n, r.bottom, r.left + n, r.top);
        fill_blank(e, r.left, r.top, r.left + n - 1, r.bottom);
    }
}

// Prints n copies of b through the text output, a buffer at a time.
void print_copies(halcy_state *e, uint8_t b, uint64_t count) {
    while (count > 0) {
        const uint32_t k = uint32_t(bounded(count, TEXT_FLUSH_AT));
        memset(e->text, b, k);
        e->text_len = k;
        halcy_flush_text(e);
        count -= k;
    }
}

// The cursor in the current frame, to tell whether a step moved it.
bool cursor_is(const halcy_state *e, int x, int y) {
    int cx, cy;
    halcy_cursor_get(e, &cx, &cy);
    return cx == x && cy == y;
}

// REP of a control byte: what the text output does with n of them (each clears the wrap pending
// first). A BS stops moving the cursor at the edge it reaches and a CR after the first; a line
// feed outside the region steps down until it stops or enters the region, and inside the region
// the line feeds go down to the bottom row and scroll once each past it, which one move by the
// count does in one pass; tabs go the way of CHT.
void repeat_control(halcy_state *e, uint8_t b, uint64_t n) {
    clear_wrap(e);
    switch (b) {
    case 0x08: // BS
    case 0x0D: // CR
        for (; n > 0; --n) {
            int x, y;
            halcy_cursor_get(e, &x, &y);
            adjust_currpos(e, b == 0x08 ? -1 : INT_MIN, 0, 0);
            if (cursor_is(e, x, y))
                break;
        }
        return;
    case 0x0A: // LF
        for (; n > 0; --n) {
            if (in_region(e, where(e))) {
                // Scrolls past what the region and the scrollback can show change nothing more.
                const uint64_t most = 2 * uint64_t(halcy_region_height(e)) +
                                      uint64_t(std::max(e->scrollback_lines, 0)) + 1;
                adjust_currpos(e, 0, int(bounded(n, std::min<uint64_t>(most, INT_MAX))), 1);
                return;
            }
            int x, y;
            halcy_cursor_get(e, &x, &y);
            adjust_currpos(e, 0, 1, 1);
            if (cursor_is(e, x, y))
                return;
        }
        return;
    case 0x09: tab_forward(e, n); return; // TAB
    default: return;                      // BEL: the text output skips it
    }
}

// REP: the last printed byte again, n times, through the text output. For a count beyond what
// fills the region and the scrollback with copies, only the remainder modulo the region's width
// changes where the cursor ends, so the count is folded to that. Once the region shows nothing
// but lines of copies, with the cursor on its bottom row, each further line of copies scrolls a
// line like the others into the scrollback and writes the same line again: those lines are only
// pushed into the scrollback, in one pass, and the rest printed. That needs a region of two rows
// at least: in a region of one row the line that scrolls out is the one just written, while the
// row the fold would push has just been blanked.
void repeat_char(halcy_state *e, esc_sequence *seq, uint8_t last_char) {
    uint64_t n = arg(seq, 0, 1);
    if (last_char == 0 || n < 1)
        return;
    halcy_count_asked(n);
    const bool fold = !halcy_folds_off;
    if (fold && !e->text_hook && halcy_is_line_control(last_char)) {
        repeat_control(e, last_char, n);
        return;
    }
    const uint64_t width = uint64_t(std::max(halcy_region_width(e), 1));
    const uint64_t lines =
        uint64_t(e->term_height) + uint64_t(std::max(e->scrollback_lines, 0)) + 1;
    const uint64_t limit = width * lines;
    if (fold && n > limit)
        n = limit + (n - limit) % width;
    // The plain way of printing only: wrapping into the region's next line or scrolling it, and
    // nothing outside the console that hears of printed cells.
    const cursor_pos c = where(e);
    const bool plain = (e->mode_flags & MODE_AUTOWRAP) && in_region(e, c) && !e->emu->fix_line &&
                       !e->emu->wrap_to_top && !e->cell_hooks_enabled && e->text_len == 0 &&
                       halcy_region_height(e) >= 2 && fold;
    // The rest of the cursor's line, the lines down to the bottom row, and as many more as the
    // region has rows: then every line and every pixel row the region's scrolls move has been
    // written or moved out.
    const uint64_t settled = uint64_t(halcy_region_width(e) - c.mx + 1) +
                             width * (2 * uint64_t(halcy_region_height(e)) + 1);
    const bool whole = plain && n >= settled + width;
    if (halcy_repeat_deferred(e)) {
        // The stoppable loop prints it a piece at a time before anything else.
        e->rep_char = last_char;
        e->rep_left = whole ? settled : n;
        e->rep_push = whole ? (n - settled) / width : 0;
        e->rep_after = whole ? (n - settled) % width : 0;
        return;
    }
    if (!whole) {
        print_copies(e, last_char, n);
        return;
    }
    print_copies(e, last_char, settled);
    n -= settled;
    halcy_push_top_line(e, n / width);
    print_copies(e, last_char, n % width);
}

// ---- CSI: margins, tabs, colour, fonts, speed

void set_top_bottom(halcy_state *e, esc_sequence *seq) {
    clear_wrap(e);
    const uint64_t top = arg(seq, 0, 1);
    const uint64_t bottom = arg(seq, 1, uint64_t(e->term_height));
    if (top < 1 || top >= bottom || bottom > uint64_t(e->term_height))
        return;
    e->top_margin = int(top);
    e->bottom_margin = int(bottom);
    setwindow(e);
    halcy_cursor_set(e, 1, 1);
}

// CSI s: the left and right margins while that mode is on, else the cursor save.
void set_left_right(halcy_state *e, esc_sequence *seq) {
    if (!(e->mode_flags & MODE_LR_MARGINS)) {
        save_cursor(e);
        return;
    }
    uint64_t left = arg(seq, 0, 1);
    uint64_t right = arg(seq, 1, uint64_t(e->term_width));
    if (left == 0)
        left = uint64_t(e->left_margin);
    if (right == 0)
        right = uint64_t(e->right_margin);
    if (left < 1 || left >= right || right > uint64_t(e->term_width))
        return;
    e->left_margin = int(left);
    e->right_margin = int(right);
    setwindow(e);
    halcy_cursor_set(e, 1, 1);
}

void clear_tabs(halcy_state *e, esc_sequence *seq) {
    const uint64_t n = arg(seq, 0, 0);
    if (n == 0) {
        int x, y;
        halcy_cursor_get(e, &x, &y);
        delete_tabstop(e, x);
    } else if (n == 3 || n == 5) {
        e->tab_count = 0;
    }
}

// CSI Ps; r; g; b t: a direct colour for the background (0) or foreground (1), written into the
// word that shows it under reverse video.
void direct_colour(halcy_state *e, esc_sequence *seq) {
    if (seq->param_count < 4)
        return;
    for (int i = 0; i < 4; ++i)
        if (seq_param(seq, i) == PARAM_OMITTED)
            return;
    const uint64_t which = seq_param(seq, 0);
    if (which > 1)
        return;
    const uint32_t rgb =
        vidkit_map_rgb(uint16_t(seq_param(seq, 1) << 8), uint16_t(seq_param(seq, 2) << 8),
                       uint16_t(seq_param(seq, 3) << 8));
    const bool to_fg = (which == 1) != (e->negative != 0);
    (to_fg ? e->term_fg : e->term_bg) = rgb;
    vidkit_setcolour(e->term_fg, e->term_bg);
}

void select_font(halcy_state *e, esc_sequence *seq) {
    const uint64_t slot = arg(seq, 0, 0);
    const uint64_t font = arg(seq, 1, 0);
    if (slot > 3)
        return;
    // Every font number above 255 fails as 256 does.
    const int f = int(bounded(font, 256));
    if (vidkit_setfont(f, 0, int(slot) + 1)) {
        e->font_select_result = 0;
        e->font_slots[slot] = f;
    } else {
        e->font_select_result = 1;
    }
}

void cursor_style(halcy_state *e, esc_sequence *seq) {
    const uint64_t n = arg(seq, 0, 1);
    int shape = VDK_SOLIDCURSOR;
    bool blink = true;
    if (n == 2) {
        blink = false;
    } else if (n == 3) {
        shape = VDK_NORMALCURSOR;
    } else if (n == 4) {
        shape = VDK_NORMALCURSOR;
        blink = false;
    }
    e->cursor_shape = shape;
    vidkit_setcursortype(shape);
    if (vdk_api.options & VDK_OPT_CUSTOM_CURSOR) {
        int start, end, range, old_blink, visible;
        vidkit_getcustomcursor(&start, &end, &range, &old_blink, &visible);
        vidkit_setcustomcursor(start, end, range, blink ? 1 : 0, 1);
    }
}

// CSI Ps1; Ps2 * r: the line speed the host bridge applies after the batch.
void line_speed(esc_sequence *seq, int *speed_out) {
    static const int speeds[12] = {0,    300,   600,   1200,  2400,  4800,
                                   9600, 19200, 38400, 57600, 76800, 115200};
    const uint64_t ps1 = arg(seq, 0, 0);
    const uint64_t ps2 = arg(seq, 1, 0);
    if (ps1 > 1 || ps2 > 11 || !speed_out)
        return;
    *speed_out = speeds[ps2];
}

// CSI slot; size = {: the next 4096, 3584 or 2048 bytes are a font of 256 glyphs.
void font_download_start(halcy_state *e, esc_sequence *seq) {
    if (!parse_parameters(seq))
        return;
    const uint64_t slot = arg(seq, 0, 255);
    const uint64_t size = arg(seq, 1, 0);
    if (slot > 255)
        return;
    e->font_dl_slot = int(slot);
    e->font_dl_received = 0;
    e->font_dl_size = size == 0 ? 4096 : size == 1 ? 3584 : size == 2 ? 2048 : 0;
}

void music_mode(halcy_state *e, esc_sequence *seq) {
    if (!parse_parameters(seq))
        return;
    const uint64_t m = arg(seq, 0, 0);
    if (m <= 2)
        e->music_mode = int(m);
}

// ---- CSI dispatch

struct csi_context {
    halcy_state *e;
    char *reply;
    size_t reply_size;
    int *speed_out;
    uint8_t last_char;
};

void csi_plain(const csi_context &c, esc_sequence *seq) {
    halcy_state *e = c.e;
    switch (seq->final_byte) {
    case '@': insert_chars(e, seq); break; // ICH
    case 'A':
        clear_wrap(e);
        move_rel(e, seq, 0, -1);
        break;                                // CUU
    case 'k': move_rel(e, seq, 0, -1); break; // VPB
    case 'B':
        clear_wrap(e);
        move_rel(e, seq, 0, 1);
        break;                               // CUD
    case 'e': move_rel(e, seq, 0, 1); break; // VPR
    case 'C': move_rel(e, seq, 1, 0); break; // CUF
    case 'a':
        clear_wrap(e);
        move_rel(e, seq, 1, 0);
        break;                                // HPR
    case 'D': move_rel(e, seq, -1, 0); break; // CUB
    case 'j':
        clear_wrap(e);
        move_rel(e, seq, -1, 0);
        break;                                // HPB
    case 'E': cursor_line(e, seq, 1); break;  // CNL
    case 'F': cursor_line(e, seq, -1); break; // CPL
    case 'G':
    case '`': cursor_column(e, seq); break; // CHA, HPA
    case 'H':
    case 'f': cursor_position(e, seq); break; // CUP, HVP
    case 'I':
    case 'Y': forward_tab(e, seq); break;   // CHT, CVT
    case 'J': erase_display(e, seq); break; // ED
    case 'K': erase_line(e, seq); break;    // EL
    case 'L': insert_lines(e, seq); break;  // IL
    case 'M': delete_lines(e, seq); break;  // DL
    case 'N':                               // music
        if (e->music_mode != 0)
            music_start(e, 'N');
        break;
    case '|': music_start(e, '|'); break;                                     // music
    case 'P': delete_chars(e, seq); break;                                    // DCH
    case 'S': scroll_lines(e, seq, true); break;                              // SU
    case 'T': scroll_lines(e, seq, false); break;                             // SD
    case 'X': erase_chars(e, seq); break;                                     // ECH
    case 'Z': backward_tab(e, seq); break;                                    // CBT
    case 'b': repeat_char(e, seq, c.last_char); break;                        // REP
    case 'c': report_device_attributes(e, seq, c.reply, c.reply_size); break; // DA
    case 'd': line_position(e, seq); break;                                   // VPA
    case 'g': clear_tabs(e, seq); break;                                      // TBC
    case 'm': do_sgr(e, seq); break;                                          // SGR
    case 'n': report_status(e, seq, c.reply, c.reply_size); break;            // DSR
    case 'r': set_top_bottom(e, seq); break;                                  // DECSTBM
    case 's': set_left_right(e, seq); break; // DECSLRM or save cursor
    case 't': direct_colour(e, seq); break;
    case 'u': restore_cursor(e); break; // restore cursor
    default: break;
    }
}

void csi_intermediate(const csi_context &c, esc_sequence *seq, uint8_t inter) {
    halcy_state *e = c.e;
    switch (inter << 8 | seq->final_byte) {
    case ' ' << 8 | '@': scroll_columns(e, seq, true); break;  // SL
    case ' ' << 8 | 'A': scroll_columns(e, seq, false); break; // SR
    case ' ' << 8 | 'D': select_font(e, seq); break;           // font selection
    case ' ' << 8 | 'd':                                       // remove one tab stop
        if (seq_param(seq, 0) != PARAM_OMITTED)
            delete_tabstop(e, int(bounded(seq_param(seq, 0), INT_MAX)));
        break;
    case ' ' << 8 | 'q': cursor_style(e, seq); break; // DECSCUSR
    case '$' << 8 | 'w':                              // DECRQPSR
        if (arg(seq, 0, 0) == 2)
            report_tab_stops(e, c.reply, c.reply_size);
        break;
    case '*' << 8 | 'r': line_speed(seq, c.speed_out); break;                        // DECSCS
    case '*' << 8 | 'y': report_rect_checksum(e, seq, c.reply, c.reply_size); break; // DECRQCRA
    case '*' << 8 | 'z': macro_invoke(e, seq_param(seq, 0), c.last_char); break;     // DECINVM
    default: break;
    }
}

// Private sequences parse their own parameters; an invalid text leaves them without effect.
void csi_private(const csi_context &c, esc_sequence *seq, uint8_t marker) {
    halcy_state *e = c.e;
    switch (marker << 8 | seq->final_byte) {
    case '?' << 8 | 'h':
    case '?' << 8 | 'l':
    case '?' << 8 | 's':
    case '?' << 8 | 'u': dec_private_modes(e, seq, seq->final_byte); break;
    case '=' << 8 | 'h': engine_modes(e, seq, true); break;
    case '=' << 8 | 'l': engine_modes(e, seq, false); break;
    case '?' << 8 | 'n': report_private_status(e, seq, c.reply, c.reply_size); break;
    case '=' << 8 | 'n': report_engine(e, seq, c.reply, c.reply_size); break;
    case '?' << 8 | 'S': report_geometry(e, seq, c.reply, c.reply_size); break;
    case '<' << 8 | 'c': report_capabilities(e, seq, c.reply, c.reply_size); break;
    case '=' << 8 | 'M': music_mode(e, seq); break;
    case '=' << 8 | '{': font_download_start(e, seq); break;
    default: break;
    }
}

// The final byte is the last; the intermediates are the run of 0x20-0x2F before it; everything
// before them is parameter bytes, which the parameter parser checks.
void do_csi(const csi_context &c, esc_sequence *seq, const char *body, size_t len) {
    if (len == 0 || uint8_t(body[len - 1]) < 0x40 || uint8_t(body[len - 1]) > 0x7E)
        return;
    size_t params_end = len - 1;
    while (params_end > 0 && uint8_t(body[params_end - 1]) >= 0x20 &&
           uint8_t(body[params_end - 1]) <= 0x2F)
        --params_end;
    seq->param_str = std::string_view(body, params_end);
    seq->seq_tail = std::string_view(body + params_end, len - params_end);
    seq->final_byte = uint8_t(body[len - 1]);
    const size_t n_inter = len - 1 - params_end;
    const uint8_t first = params_end ? uint8_t(body[0]) : 0;
    if (first >= '<' && first <= '?') {
        if (n_inter == 0)
            csi_private(c, seq, first);
        return;
    }
    if (n_inter > 1 || !parse_parameters(seq))
        return;
    if (n_inter == 0)
        csi_plain(c, seq);
    else
        csi_intermediate(c, seq, uint8_t(body[params_end]));
}

// ---- control strings

// DCS "Halcy:Font:" slot ":" Base64: a font for slots 45 to 255.
void font_command(halcy_state *e, const char *text, size_t length) {
    const char *p = text + (sizeof font_prefix - 1);
    const char *end = text + length;
    const char *digits_end = p;
    while (digits_end < end && is_digit(*digits_end))
        ++digits_end;
    const uint64_t slot = read_decimal(p, digits_end);
    e->font_dl_slot = int(bounded(slot, INT_MAX));
    if (slot < 45 || slot > 255 || digits_end >= end || *digits_end != ':')
        return;
    const char *b64 = digits_end + 1;
    if (b64 == end)
        return;
    const int n = b64_decode(reinterpret_cast<char *>(e->font_dl_buf), sizeof e->font_dl_buf, b64,
                             size_t(end - b64));
    if (n < 0)
        return;
    auto *block = static_cast<uint8_t *>(malloc(size_t(n) + 1));
    char *name = strdup(remote_font_name);
    if (!block || !name) {
        free(block);
        free(name);
        return;
    }
    memcpy(block, e->font_dl_buf, size_t(n));
    console_hold_pause outside;
    vidkit_replace_font(int(slot), name, block, n);
}

bool starts_with(const char *text, size_t length, const char *prefix) {
    const size_t n = strlen(prefix);
    return length >= n && memcmp(text, prefix, n) == 0;
}

void end_dcs(halcy_state *e, const char *text, size_t length, char *reply, size_t reply_size) {
    if (e->sixel.sixel_state == 2) {
        sixel_end(e, false);
    } else if (e->macro_state == 2) {
        macro_string_end(e);
    } else if (text && starts_with(text, length, font_prefix)) {
        font_command(e, text, length);
    } else if (text && starts_with(text, length, "$q")) {
        report_setting(e, text + 2, length - 2, reply, reply_size);
    }
    e->sixel.sixel_state = 0;
    e->macro_state = 0;
}

void end_osc(halcy_state *e, const char *text, size_t length, char *reply, size_t reply_size) {
    if (!text)
        return;
    if (osc_palette_string(e, text, length, reply, reply_size))
        return;
    // A string handed out of the engine costs what its handler does with it, more than its bytes.
    console_charge(HANDLER_WORK + length);
    if (starts_with(text, length, "800;")) {
        console_hold_pause outside;
        android_audio_command(text + 4, length - 4);
    } else if (e->osc_cb) {
        // Within the console hold (see halcy.h): letting go of it would undo the console's cheap
        // scroll for every hyperlink a line opens.
        e->osc_cb(e, text, length);
    }
}

// The APC text being handed to the APC callback on this thread, while the callback may take it.
thread_local char *t_apc_claimable = nullptr;
// The same text, and the call whose byte loop may stop right after it (NULL when it cannot).
thread_local const char *t_apc_stop_text = nullptr;
thread_local halcy_call *t_apc_stop_call = nullptr;
// The text came from bytes fed again inside a call that may stop (a macro replay).
thread_local bool t_apc_replayed = false;

// ST: the string's text is taken from the engine before it is handed on, so a hook that feeds
// the engine again, or starts a new string, cannot free it under the reader.
void end_control_string(halcy_state *e, char *reply, size_t reply_size) {
    // What the string's handlers do may depend on the cells printed so far.
    halcy_tell_cells(e);
    const int type = e->ctrl_string_type;
    char *text = reinterpret_cast<char *>(e->ctrl_string);
    const size_t length = text ? size_t(e->ctrl_string_len) : 0;
    const uint64_t cap = e->ctrl_string_cap;
    if (text)
        text[length] = 0;
    if (type == CTRL_DCS)
        end_dcs(e, text, length, reply, reply_size);
    e->ctrl_string = nullptr;
    ctrl_string_drop(e);
    if (type == CTRL_OSC)
        end_osc(e, text, length, reply, reply_size);
    else if (type == CTRL_APC && text && e->apc_cb) {
        console_charge(HANDLER_WORK + length);
        console_hold_pause outside;
        char *const outer = t_apc_claimable;
        const char *const outer_stop_text = t_apc_stop_text;
        halcy_call *const outer_stop_call = t_apc_stop_call;
        const bool outer_replayed = t_apc_replayed;
        halcy_call *const c = e->call;
        t_apc_claimable = text;
        t_apc_stop_text = text;
        // Only the outermost byte loop of a call that allows it stops: bytes fed again inside
        // the call (a macro, a hook) are never cut.
        t_apc_stop_call = c != nullptr && c->may_stop && c->nested == 0 ? c : nullptr;
        t_apc_replayed = c != nullptr && c->may_stop && c->nested != 0;
        e->apc_cb(text, length, reply, reply_size, e->apc_cb_data);
        if (t_apc_claimable == nullptr)
            text = nullptr; // the handler took the buffer
        t_apc_claimable = outer;
        t_apc_stop_text = outer_stop_text;
        t_apc_stop_call = outer_stop_call;
        t_apc_replayed = outer_replayed;
    }
    ctrl_string_recycle(e, reinterpret_cast<uint8_t *>(text), cap);
}

} // namespace

char *halcy_take_apc_text(const char *text) noexcept {
    if (text == nullptr || text != t_apc_claimable)
        return nullptr;
    t_apc_claimable = nullptr;
    return const_cast<char *>(text);
}

bool halcy_stop_after_apc(const char *text) noexcept {
    if (text == nullptr || text != t_apc_stop_text || t_apc_stop_call == nullptr)
        return false;
    t_apc_stop_call->stop = true;
    return true;
}

bool halcy_apc_replayed(const char *text) noexcept {
    return text != nullptr && text == t_apc_stop_text && t_apc_replayed;
}

// ---------------------------------------------------------------------------------------------
// Parameters

namespace {

// The common parameter text: decimal numbers separated by ';', none of them long. Returns false,
// having stored nothing that counts, at the first byte or value it leaves to the full parser.
bool parse_simple_parameters(esc_sequence *seq, const char *p, const char *const end) {
    const char *const base = seq->param_str.data();
    const char *item = p;
    uint64_t v = 0;
    bool digits = false;
    int count = 0;
    for (;; ++p) {
        if (p == end || *p == ';') {
            esc_param *slot = param_slot(seq, count);
            if (!slot)
                return false;
            *slot = {uint16_t(item - base), uint16_t(p - item), false, digits ? v : PARAM_OMITTED};
            ++count;
            if (p == end)
                break;
            item = p + 1;
            v = 0;
            digits = false;
            continue;
        }
        const unsigned d = unsigned(uint8_t(*p)) - '0';
        if (d > 9)
            return false;
        v = v * 10 + d;
        digits = true;
        if (v >= QUICK_VALUE_LIMIT)
            return false;
    }
    seq->param_count = count;
    return true;
}

} // namespace

// One pass over the parameter bytes: each is checked, items are cut at ';' and each item's value
// is read as the digits go by (up to its first ':'); an overflowing value makes the text invalid.
bool parse_parameters(esc_sequence *seq) {
    const char *const base = seq->param_str.data();
    const char *p = base, *const end = base + seq->param_str.size();
    seq->param_count = -1;
    if (p < end && *p >= '<' && *p <= '?')
        ++p;
    if (p < end && parse_simple_parameters(seq, p, end))
        return true;
    int count = 0;
    if (p < end) {
        enum { EMPTY, DIGITS, READ, OMITTED } state = EMPTY;
        const char *item = p;
        uint64_t v = 0;
        for (;; ++p) {
            const char c = p < end ? *p : ';';
            const unsigned d = unsigned(uint8_t(c)) - '0';
            if (d <= 9) {
                if (state <= DIGITS) {
                    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, d, &v))
                        return false;
                    state = DIGITS;
                }
            } else if (c == ':') {
                state = state == EMPTY ? OMITTED : state == DIGITS ? READ : state;
            } else if (c == ';') {
                const bool omitted = state == EMPTY || state == OMITTED;
                if (!omitted && v == UINT64_MAX)
                    return false;
                // More parameters than the room holds: the sequence is dropped.
                esc_param *slot = param_slot(seq, count);
                if (!slot)
                    return false;
                *slot = {uint16_t(item - base), uint16_t(p - item), false,
                         omitted ? PARAM_OMITTED : v};
                ++count;
                if (p >= end)
                    break;
                item = p + 1;
                v = 0;
                state = EMPTY;
            } else {
                return false;
            }
        }
    }
    seq->param_count = count;
    return true;
}

std::string_view seq_param_text(const esc_sequence *seq, int index, char (&scratch)[24]) {
    const esc_param *p = param_at(seq, index);
    if (!p)
        return {};
    if (p->defaulted) {
        const int n = snprintf(scratch, sizeof scratch, "%llu", (unsigned long long)p->value);
        return std::string_view(scratch, size_t(std::max(n, 0)));
    }
    std::string_view t = seq->param_str.substr(p->off, p->len);
    // Leading zeros go; an item of zeros alone keeps one.
    while (t.size() > 1 && t[0] == '0' && is_digit(t[1]))
        t.remove_prefix(1);
    return t;
}

// A parameter beyond what the parameter room holds is not added.
void seq_default(esc_sequence *seq, int index, uint64_t value) {
    if (seq->param_count < 0 || index < 0 || !param_slot(seq, index))
        return;
    while (seq->param_count < index) {
        *param_slot(seq, seq->param_count) = {0, 0, false, PARAM_OMITTED};
        ++seq->param_count;
    }
    if (seq->param_count == index) {
        *param_slot(seq, index) = {0, 0, true, value};
        ++seq->param_count;
        return;
    }
    esc_param *p = param_slot(seq, index);
    if (p->value == PARAM_OMITTED)
        *p = {0, 0, true, value};
}

bool parse_sub_parameters(sub_params *sub, const esc_sequence *seq, int index) {
    const esc_param *p = param_at(seq, index);
    if (!p || !sub)
        return false;
    char scratch[24];
    const std::string_view t = seq_param_text(seq, index, scratch);
    sub->count = 1;
    for (char ch : t)
        sub->count += ch == ':';
    const char *q = t.data(), *end = t.data() + t.size();
    // The first value starts at the item's second character; the others after each ':'.
    const char *start = t.empty() ? end : q + 1;
    int k = 0;
    for (;;) {
        const char *stop = start;
        while (stop < end && *stop != ':')
            ++stop;
        if (k < SUB_PARAMS_KEPT)
            sub->values[k] = read_decimal(start, stop);
        ++k;
        if (stop >= end)
            break;
        start = stop + 1;
    }
    for (; k < SUB_PARAMS_KEPT; ++k)
        sub->values[k] = 0;
    return true;
}

void delete_tabstop(halcy_state *e, int column) noexcept {
    if (!e)
        return;
    for (int i = 0; i < e->tab_count; ++i) {
        if (e->tabs[i] == column) {
            memmove(e->tabs + i, e->tabs + i + 1, sizeof(int32_t) * size_t(e->tab_count - i - 1));
            --e->tab_count;
            return;
        }
    }
}

int halcy_window_width(const halcy_state *e) {
    return origin(e) ? halcy_region_width(e) : e->term_width;
}
int halcy_window_height(const halcy_state *e) {
    return origin(e) ? halcy_region_height(e) : e->term_height;
}

// ---------------------------------------------------------------------------------------------
// The dispatcher

void do_ansi(halcy_state *e, char *reply, size_t reply_size, int *speed_out, uint8_t last_char) {
    char body[ESCBUF_SIZE];
    const size_t len = std::min<size_t>(e->ansi.len, ESC_MAX);
    memcpy(body, e->ansi.buf, len);
    body[len] = 0;
    ansi_escape_clear(e);
    e->esc_len = 0;
    do_ansi_bytes(e, body, len, reply, reply_size, speed_out, last_char);
}

// The common CSI form in one pass: '[', parameters of decimal digits and ';' only, no
// intermediates, a final byte. The bytes are checked against the grammar, cut into items and read
// as values while the end of the sequence is looked for, instead of a pass to find the end, one
// to find the intermediates and one to read the parameters. Anything else (':', a private marker,
// intermediates, more than 16 parameters, a long value, a sequence that is not complete within
// the bytes at hand or longer than an escape sequence may be) is left to the general route,
// which gives such sequences their meaning; for the common form both routes do the same.
size_t do_csi_quick(halcy_state *e, const char *body, size_t avail, char *reply, size_t reply_size,
                    int *speed_out, uint8_t last_char) {
    constexpr int inline_count = ESC_INLINE_PARAMS;
    const char *const params = body + 1;
    const size_t limit = std::min<size_t>(avail, ESC_MAX) - 1; // parameter bytes that may follow
    esc_sequence seq;
    size_t off = 0, item = 0;
    uint64_t v = 0;
    bool digits = false;
    int count = 0;
    for (;; ++off) {
        if (off >= limit)
            return 0;
        const unsigned d = unsigned(uint8_t(params[off])) - '0';
        if (d <= 9) {
            v = v * 10 + d;
            digits = true;
            if (v >= QUICK_VALUE_LIMIT)
                return 0;
            continue;
        }
        if (params[off] != ';')
            break;
        // The separator opens one more parameter: this one and the next must both fit.
        if (count + 1 >= inline_count)
            return 0;
        seq.inline_params[count++] = {uint16_t(item), uint16_t(off - item), false,
                                      digits ? v : PARAM_OMITTED};
        item = off + 1;
        v = 0;
        digits = false;
    }
    const char *const p = params + off;
    const uint8_t final = uint8_t(*p);
    if (final < 0x40 || final > 0x7E)
        return 0;
    if (off > 0)
        seq.inline_params[count++] = {uint16_t(item), uint16_t(off - item), false,
                                      digits ? v : PARAM_OMITTED};
    seq.c1_byte = '[';
    seq.final_byte = final;
    seq.param_str = std::string_view(params, off);
    seq.seq_tail = std::string_view(p, 1);
    seq.param_count = count;
    seq.more_room = 0; // sixteen parameters at most, all in the record
    csi_plain({e, reply, reply_size, speed_out, last_char}, &seq);
    return size_t(p - body) + 1;
}

void do_ansi_bytes(halcy_state *e, const char *body, size_t len, char *reply, size_t reply_size,
                   int *speed_out, uint8_t last_char) {
    if (len == 0)
        return;
    const uint8_t first = uint8_t(body[0]);
    if (first >= 0x20 && first <= 0x2F)
        return; // ESC with intermediates: consumed
    if (first == '[') {
        // Parameters beyond the sequence record's own take the room after those of any sequence
        // still being carried out, and give it back at the end.
        esc_sequence seq;
        seq.c1_byte = '[';
        seq.final_byte = 0;
        seq.param_count = 0;
        seq.more_params = e->param_room + e->param_room_used;
        seq.more_used = 0;
        seq.more_room = ESC_PARAM_ROOM - int(e->param_room_used);
        seq.room_used = &e->param_room_used;
        do_csi({e, reply, reply_size, speed_out, last_char}, &seq, body + 1, len - 1);
        e->param_room_used -= uint32_t(seq.more_used);
        return;
    }
    if (first >= 0x30 && first <= 0x7E && len == 1)
        esc_final(e, first, reply, reply_size);
}
