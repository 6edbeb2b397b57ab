// The teletext emulations: Prestel viewdata and BBC Micro Mode 7. A row is drawn from left to
// right, and control codes placed in it (serial attributes) change colour, switch mosaic
// graphics, flashing, double height, concealment and held mosaics for the rest of the row; every
// row starts in white on black. Each control code stays in its cell (in bits 24-30 of the cell's
// foreground word), so that a row can be evaluated again from its cells whenever one changes.
//
// Row evaluation works in the one row buffer of the engine (teletext_state::row): printing and
// advancing re-evaluate a row after every piece (or, within a write, once the cursor leaves the
// row), so an allocation there would cost one per piece.
#include <string.h>

#include <algorithm>
#include <climits>

#include "console/halcy_internal.h"

namespace {

// Marks in the colour words.
constexpr uint32_t CODE_SHIFT = 24;
constexpr uint32_t CODE_MASK = 0x7Fu << CODE_SHIFT;
constexpr uint32_t TT_CELL = 0x02000000;
constexpr uint32_t TT_PRESTEL = 0x40000000;
constexpr uint32_t TT_DOUBLE = 0x01000000;
constexpr uint32_t TT_SEPARATED = 0x20000000;

// Teletext bits of mode_flags.
constexpr uint32_t TM_MOSAIC = 0x40;
constexpr uint32_t TM_DOUBLE = 0x80;
constexpr uint32_t TM_CONCEAL = 0x100;
constexpr uint32_t TM_SEPARATED = 0x200;
constexpr uint32_t TM_HOLD = 0x400;
constexpr uint32_t TM_ALL = TM_MOSAIC | TM_DOUBLE | TM_CONCEAL | TM_SEPARATED | TM_HOLD;

constexpr uint32_t OPT_PRESTEL_REVEAL = 0x10000; // vdk_api option bit cleared by a new page

enum : uint8_t { NUL = 0x00, ENQ = 0x05, BEL = 0x07, ESC = 0x1B };

bool prestel(const halcy_state *e) { return e->emulation == EMU_PRESTEL; }

uint32_t cell_marks(const halcy_state *e) { return TT_CELL | (prestel(e) ? TT_PRESTEL : 0); }

// The marks term_bg carries besides its colour.
uint32_t bg_marks(const halcy_state *e) {
    return cell_marks(e) | ((e->mode_flags & TM_DOUBLE) ? TT_DOUBLE : 0) |
           ((e->mode_flags & TM_SEPARATED) ? TT_SEPARATED : 0);
}

void give_colours(halcy_state *e) { vidkit_set_colours(e->term_attr, e->term_fg, e->term_bg); }

// Both colour words from the attribute, with the marks.
void recompute(halcy_state *e) {
    e->term_fg = e->term_attr & 0x0Fu;
    e->term_bg = ((e->term_attr >> 4) & 0x0Fu) | bg_marks(e);
}

void row_defaults_quiet(halcy_state *e) {
    e->term_attr = 7;
    e->mode_flags &= ~TM_ALL;
    e->term_fg = 7;
    e->term_bg = cell_marks(e);
    e->teletext.held_mosaic = 0;
}

void row_defaults(halcy_state *e) {
    row_defaults_quiet(e);
    give_colours(e);
}

void teletext_colour(halcy_state *e, bool alpha, int colour) {
    if (!e->negative) {
        e->term_attr = uint8_t((e->term_attr & 0xF0) | (colour & 7));
        e->term_fg = e->term_attr & 0x0Fu;
        halcy_drop_ext_text(e, &e->fg_ext_text);
    } else {
        e->term_attr = uint8_t((e->term_attr & 0x8F) | (colour & 7) << 4);
        e->term_bg = ((e->term_attr >> 4) & 0x0Fu) | bg_marks(e);
        halcy_drop_ext_text(e, &e->bg_ext_text);
    }
    if (alpha) {
        e->mode_flags &= ~(TM_MOSAIC | TM_CONCEAL | TM_HOLD);
        e->teletext.held_mosaic = 0;
    } else {
        e->mode_flags &= ~TM_CONCEAL;
        e->mode_flags |= TM_MOSAIC;
        if (!(e->mode_flags & TM_HOLD))
            e->teletext.held_mosaic = 0;
    }
}

constexpr int code_colours[7] = {4, 2, 14, 1, 5, 3, 15}; // red green yellow blue magenta cyan white

// The background colour through the engine's background routine (which marks teletext cells).
void background(halcy_state *e, int colour) {
    set_attr(e, colour, !e->negative);
    if (e->mode_flags & TM_SEPARATED)
        e->term_bg |= TT_SEPARATED;
}

void apply_before(halcy_state *e, uint8_t code) {
    uint32_t &m = e->mode_flags;
    switch (code) {
    case 0x49: // steady
        e->term_attr &= 0x7F;
        recompute(e);
        break;
    case 0x4C: // normal height
        e->teletext.held_mosaic = 0;
        m &= ~(TM_DOUBLE | TM_HOLD);
        e->term_bg &= ~TT_DOUBLE;
        break;
    case 0x58: // conceal
        e->term_attr |= 8;
        m |= TM_CONCEAL;
        break;
    case 0x59: // contiguous mosaics
        if (!(m & TM_HOLD))
            e->teletext.held_mosaic = 0;
        m &= ~TM_SEPARATED;
        e->term_bg &= ~TT_SEPARATED;
        break;
    case 0x5A: // separated mosaics
        if (!(m & TM_HOLD))
            e->teletext.held_mosaic = 0;
        m |= TM_SEPARATED;
        e->term_bg |= TT_SEPARATED;
        break;
    case 0x5C: background(e, 0); break;
    case 0x5D: background(e, e->term_attr & 7); break;
    case 0x5E: m |= TM_HOLD; break;
    default: break;
    }
}

void apply_after(halcy_state *e, uint8_t code) {
    uint32_t &m = e->mode_flags;
    if (code >= 0x41 && code <= 0x47)
        teletext_colour(e, true, code_colours[code - 0x41]);
    else if (code >= 0x51 && code <= 0x57)
        teletext_colour(e, false, code_colours[code - 0x51]);
    switch (code) {
    case 0x48: // flash
        e->term_attr |= 0x80;
        recompute(e);
        break;
    case 0x4D: // double height
        e->teletext.held_mosaic = 0;
        m &= ~TM_HOLD;
        m |= TM_DOUBLE;
        e->term_bg |= TT_DOUBLE;
        break;
    case 0x5F: // release mosaics
        m &= ~TM_HOLD;
        e->teletext.held_mosaic = 0;
        break;
    default: break;
    }
    e->term_bg |= cell_marks(e);
}

// The glyph and separated mark a held mosaic shows.
inline void held_shown(uint8_t held, uint8_t &ch, uint32_t &bg) {
    ch = uint8_t(held | 0x80);
    if (held & 0x80)
        bg &= ~TT_SEPARATED;
    else
        bg |= TT_SEPARATED;
}

void show_held(uint8_t held, screen_cell *c) { held_shown(held, c->ch, c->bg); }

uint8_t as_held(const halcy_state *e, uint8_t glyph) {
    return (e->mode_flags & TM_SEPARATED) ? uint8_t(glyph & 0x7F) : glyph;
}

// The row's cells in the screen frame: row y and the columns of the region (current frame).
struct row_span {
    int sy, sx1, sx2; // screen row and columns
    int first_col;    // the current-frame column of the first cell
};

// The current-frame column of a row's first cell.
int first_col_of(const halcy_state *e) {
    return (e->mode_flags & MODE_ORIGIN) ? 1 : e->left_margin;
}

// (Inline where it is used: it runs at every row transition, and a span built in memory and
// read back whole stalls.)
__attribute__((always_inline)) inline row_span span_of(const halcy_state *e, int y) {
    // (As coord_conv_xy converts, inline: this runs for every evaluation.)
    int64_t cx, cy, tx, ty;
    halcy_frame_offset(e, FRAME_CURRENT, &cx, &cy);
    halcy_frame_offset(e, FRAME_TERMINAL, &tx, &ty);
    const int sy = halcy_clamp_int(int64_t(y) + cy);
    const int sx = halcy_clamp_int(int64_t(e->left_margin) + tx);
    row_span s;
    s.sy = sy;
    s.sx1 = sx;
    s.sx2 = sx + std::min(halcy_region_width(e), CONSOLE_MAX_SIDE) - 1;
    s.first_col = first_col_of(e);
    return s;
}

teletext_row_state row_state(const halcy_state *e) {
    return {e->mode_flags & TM_ALL,  e->term_fg, e->term_bg, e->term_attr,
            e->teletext.held_mosaic, 0};
}

void set_row_state(halcy_state *e, const teletext_row_state &s) {
    e->mode_flags = (e->mode_flags & ~TM_ALL) | s.modes;
    e->term_attr = s.attr;
    e->term_fg = s.fg;
    e->term_bg = s.bg;
    e->teletext.held_mosaic = s.held;
}

// (Field by field: a state put together on the stack and compared as bytes is read back wider
// than it was written, which stalls.)
bool same_state(const teletext_row_state &a, const teletext_row_state &b) {
    return a.modes == b.modes && a.fg == b.fg && a.bg == b.bg && a.attr == b.attr &&
           a.held == b.held && a.zero == b.zero;
}

bool same_cell(const screen_cell &a, const screen_cell &b) { return memcmp(&a, &b, sizeof a) == 0; }

// A control cell's evaluation (see evaluate_cell). What the cell shows follows from the row
// state alone, never from what an earlier evaluation left in it: rows are evaluated again from
// any cell on, and a cell evaluated twice must show what a row written afresh shows. In hold
// mode with a mosaic held the cell shows that mosaic with its own separated mark; otherwise it
// is blank (the code as a character, which the font draws blank, under hold; a space, as a new
// control cell is written, outside it) with the separated mark of the mode.
bool evaluate_control_cell(halcy_state *e, screen_cell &c, uint8_t code, bool *double_changed) {
    const screen_cell old = c;
    apply_before(e, code);
    const uint32_t m = e->mode_flags;
    c.attr = e->term_attr;
    c.fg = e->term_fg | uint32_t(code) << CODE_SHIFT;
    c.bg = e->term_bg & ~(TT_DOUBLE | TT_SEPARATED);
    if (m & TM_DOUBLE)
        c.bg |= TT_DOUBLE;
    if (m & TM_SEPARATED)
        c.bg |= TT_SEPARATED;
    const uint8_t held = e->teletext.held_mosaic;
    if ((m & TM_HOLD) && held)
        show_held(held, &c);
    else
        c.ch = (m & TM_HOLD) ? uint8_t(code - 0x40) : uint8_t(' ');
    apply_after(e, code);
    if ((old.bg ^ c.bg) & TT_DOUBLE)
        *double_changed = true;
    return !same_cell(old, c);
}

// Evaluates a cell without a control code (a teletext cell) with the row state st, which then
// holds the state after it. Returns whether the cell changed; *double_changed is set when its
// double-height mark changed.
inline bool evaluate_plain_cell(teletext_row_state &st, screen_cell &c, bool *double_changed) {
    const uint32_t m = st.modes;
    uint32_t bg = st.bg & ~(TT_DOUBLE | TT_SEPARATED);
    if (m & TM_DOUBLE)
        bg |= TT_DOUBLE;
    if (m & TM_SEPARATED)
        bg |= TT_SEPARATED;
    uint8_t ch = c.ch;
    if ((m & TM_MOSAIC) && !(ch >= 0xC0 && ch <= 0xDF)) {
        if ((ch & 0xA0) == 0x20 && ch < 0x80)
            ch |= 0x80;
        if (ch >= 0xA0)
            st.held = (m & TM_SEPARATED) ? uint8_t(ch & 0x7F) : ch;
    } else if (ch >= 0xA0) {
        ch &= 0x7F;
    }
    if ((c.bg ^ bg) & TT_DOUBLE)
        *double_changed = true;
    const bool changed = c.attr != st.attr || c.fg != st.fg || c.bg != bg || c.ch != ch;
    c.attr = st.attr;
    c.fg = st.fg;
    c.bg = bg;
    c.ch = ch;
    return changed;
}

// Evaluates one cell with the row state st, which then holds the state after it (a control
// cell is evaluated with the engine's state, which is left at the state after it too). Returns
// whether the cell changed; *double_changed is set when its double-height mark changed.
inline bool evaluate_cell(halcy_state *e, teletext_row_state &st, screen_cell &c,
                          bool *double_changed) {
    if (!(c.bg & TT_CELL))
        return false;
    const uint8_t code = uint8_t((c.fg & CODE_MASK) >> CODE_SHIFT);
    if (!code)
        return evaluate_plain_cell(st, c, double_changed);
    set_row_state(e, st);
    const bool changed = evaluate_control_cell(e, c, code, double_changed);
    st = row_state(e);
    return changed;
}

// Evaluates one row from the row defaults. states (when given) receives the state before each
// cell and, at [count], the state at the row's end; *at the state before the cell at index
// at_index (the end when it lies outside the row). Returns whether a cell changed;
// *double_changed whether a cell's double-height mark changed or the row left double height on.
// The engine is left in the state at the row's end.
bool evaluate_row(halcy_state *e, screen_cell *row, int count, teletext_row_state *states,
                  int64_t at_index, teletext_row_state *at, bool *double_changed) {
    row_defaults_quiet(e);
    teletext_row_state st = row_state(e);
    bool changed = false, dbl = false;
    for (int i = 0; i < count; ++i) {
        if (states)
            states[i] = st;
        if (at && i == at_index)
            *at = st;
        changed |= evaluate_cell(e, st, row[i], &dbl);
    }
    if (states)
        states[count] = st;
    if (at && (at_index < 0 || at_index >= count))
        *at = st;
    set_row_state(e, st);
    if (st.modes & TM_DOUBLE)
        dbl = true;
    *double_changed = dbl;
    return changed;
}

bool row_on_screen(const row_span &s) {
    return s.sx2 >= s.sx1 && s.sy >= 1 && s.sy <= linux_vidkit_get_screen_height();
}

int span_count(const row_span &s) { return s.sx2 - s.sx1 + 1; }

// ---- stored rows

// The most cells the stored rows take (a teletext page has 1000; far larger screens are
// evaluated whole every time rather than holding megabytes).
constexpr size_t STORE_MAX_CELLS = size_t(1) << 18;

// Room for every row of the screen at the given width; false when there is none (the rows are
// then evaluated whole every time).
bool store_room(halcy_state *e, int count) {
    teletext_state &t = e->teletext;
    const int rows = linux_vidkit_get_screen_height();
    if (rows <= t.stored_rows && count <= t.stored_width)
        return true;
    const int r = std::max(rows, t.stored_rows), w = std::max(count, t.stored_width);
    if (r < 1 || size_t(r) * size_t(w + 1) > STORE_MAX_CELLS)
        return false;
    t.stored.reset(new (std::nothrow) teletext_stored_row[size_t(r)]());
    t.stored_cells.reset(new (std::nothrow) screen_cell[size_t(r) * size_t(w)]);
    t.stored_states.reset(new (std::nothrow) teletext_row_state[size_t(r) * size_t(w + 1)]());
    t.stored_slot.reset(new (std::nothrow) int[size_t(r)]);
    t.live = false;
    if (!t.stored || !t.stored_cells || !t.stored_states || !t.stored_slot) {
        t.stored.reset();
        t.stored_cells.reset();
        t.stored_states.reset();
        t.stored_slot.reset();
        t.stored_rows = t.stored_width = 0;
        return false;
    }
    for (int i = 0; i < r; ++i)
        t.stored_slot[i] = i;
    t.stored_rows = r;
    t.stored_width = w;
    return true;
}

screen_cell *stored_cells(teletext_state &t, int sy) {
    return t.stored_cells.get() + size_t(t.stored_slot[sy - 1]) * size_t(t.stored_width);
}

teletext_row_state *stored_states(teletext_state &t, int sy) {
    return t.stored_states.get() + size_t(t.stored_slot[sy - 1]) * size_t(t.stored_width + 1);
}

teletext_stored_row &stored_record(const teletext_state &t, int sy) {
    return t.stored[t.stored_slot[sy - 1]];
}

// Whether row s was stored in the same frame (room for it assumed).
__attribute__((always_inline)) inline bool stored_fits(const halcy_state *e, const row_span &s) {
    const teletext_stored_row &r = stored_record(e->teletext, s.sy);
    return r.valid && r.sx1 == s.sx1 && r.count == span_count(s) && r.first_col == s.first_col &&
           r.negative == e->negative;
}

// Whether stored rows may be marked as shown in this call: within a write that runs no host
// code (no text hook, no cell hooks), in which the engine alone writes to the console.
bool may_mark(const halcy_state *e) { return e->call && !e->text_hook && !e->cell_hooks_enabled; }

// This write's mark, given at its first use.
uint64_t write_mark(halcy_state *e) {
    if (!e->call->rows_mark)
        e->call->rows_mark = ++e->teletext.marks_given;
    return e->call->rows_mark;
}

// Screen row sy (its record valid) shows its stored cells: noted with this write's mark and the
// console's stamp of the row.
void mark_shown(halcy_state *e, int sy) {
    if (!may_mark(e))
        return;
    teletext_stored_row &r = stored_record(e->teletext, sy);
    r.shown_mark = write_mark(e);
    r.shown_stamp = vidkit_row_stamp(sy);
}

// Whether screen row sy is known to show its stored cells: it did within this write, and the
// console has not written to it since (a scroll of the region moves the stamps with the rows,
// as it moves the stored rows). (Not the waiting row, whose stored cells the byte loop
// may have changed ahead of the screen.)
bool known_shown(const halcy_state *e, int sy) {
    const teletext_state &t = e->teletext;
    if (!may_mark(e) || (t.pending && sy == t.pend_sy))
        return false;
    const teletext_stored_row &r = stored_record(t, sy);
    return r.valid && r.shown_mark != 0 && r.shown_mark == e->call->rows_mark &&
           r.shown_stamp == vidkit_row_stamp(sy);
}

// The record of a row just stored for span s (single: as teletext_stored_row).
void note_stored(halcy_state *e, const row_span &s, uint8_t single) {
    stored_record(e->teletext, s.sy) = {
        true, uint8_t(e->negative), s.sx1, span_count(s), s.first_col, false, single, 0, 0};
}

void store_row(halcy_state *e, const row_span &s, const screen_cell *row) {
    memcpy(stored_cells(e->teletext, s.sy), row, size_t(span_count(s)) * sizeof *row);
    note_stored(e, s, 0);
}

// Screen rows top to bottom (region columns left to right) moved by one row, up (the top row
// gone, bottom cleared) or down: the stored rows move with them. A row that lay only partly in
// the region no longer counts, nor does the cleared one.
void stored_rows_scrolled(halcy_state *e, int left, int top, int right, int bottom, bool up) {
    teletext_state &t = e->teletext;
    t.live = false;
    if (!t.stored)
        return;
    top = std::max(top, 1);
    bottom = std::min(bottom, t.stored_rows);
    if (top > bottom)
        return;
    int *slot = t.stored_slot.get();
    if (up)
        std::rotate(slot + top - 1, slot + top, slot + bottom);
    else
        std::rotate(slot + top - 1, slot + bottom - 1, slot + bottom);
    for (int sy = top; sy <= bottom; ++sy) {
        teletext_stored_row &r = stored_record(t, sy);
        if (r.sx1 < left || int64_t(r.sx1) + r.count - 1 > right)
            r.valid = false;
    }
    teletext_stored_row &cleared = stored_record(t, up ? bottom : top);
    cleared.valid = false;
    cleared.blank = true;
}

// Whether the console's pixel layer holds anything. An evaluation that changes a cell puts the
// whole row back, and the console clears the pixels under every cell it is given: the whole
// row. The stored rows' shortcuts (only the changed cells put, evaluations that wait and are
// made once for many pieces, a run printed whole and replayed) give the same cells but would
// clear fewer pixels, so over a layer with data every row is evaluated in the plain form. (Only
// the emulation that draws into the layer can give it data, and teletext draws none, so within
// a write this changes at most from true to false, at a clear screen that forgets every stored
// row: the shortcuts then start afresh.)
bool pixels_under_rows() { return linux_state.layer_has_data != 0; }

// Whether rows may be stored: not in the plain form, not while an extended colour text is held
// (the evaluation of a colour code drops it, which must then happen as often as ever), and not
// over pixels (see pixels_under_rows).
bool may_store(const halcy_state *e) {
    return !e->teletext.whole_rows && !e->fg_ext_text && !e->bg_ext_text && !pixels_under_rows();
}

// ---- evaluation

void settle_row(halcy_state *e);

// Evaluates the rows below y from their own cells, one after the other, while each ends in
// double height or had a double-height mark change.
void cascade_below(halcy_state *e, int y, bool store) {
    const int bottom_y = halcy_bottom_row(e);
    teletext_state &t = e->teletext;
    screen_cell *row = t.row;
    for (++y; y <= bottom_y; ++y) {
        const row_span s = span_of(e, y);
        if (!row_on_screen(s))
            break;
        const int count = span_count(s);
        memset(row, 0, size_t(count) * sizeof *row);
        vidkit_vmem_gettext(s.sx1, s.sy, s.sx2, s.sy, row);
        bool dbl = false;
        const bool keep = store && store_room(e, count);
        evaluate_row(e, row, count, keep ? stored_states(t, s.sy) : nullptr, -1, nullptr, &dbl);
        vidkit_vmem_puttext(s.sx1, s.sy, s.sx2, s.sy, row);
        if (keep)
            store_row(e, s, row);
        if (!dbl)
            break;
    }
}

// Re-evaluates row s whole (row holds its cells), puts back the engine state before the cell
// at column x and cascades a change of double height to the rows below; with store the row is
// stored.
void fix_whole_row(halcy_state *e, int x, int y, const row_span &s, screen_cell *row, bool store) {
    teletext_state &t = e->teletext;
    const int count = span_count(s);
    const uint32_t other_modes = e->mode_flags & ~TM_ALL;
    teletext_row_state at;
    bool dbl = false;
    if (evaluate_row(e, row, count, store ? stored_states(t, s.sy) : nullptr,
                     int64_t(x) - s.first_col, &at, &dbl))
        vidkit_vmem_puttext(s.sx1, s.sy, s.sx2, s.sy, row);
    if (store)
        store_row(e, s, row);
    // (The rows below are evaluated in the row buffer.)
    if (dbl)
        cascade_below(e, y, store);
    e->mode_flags = other_modes;
    set_row_state(e, at);
}

// Evaluates the stored row again after its cell i changed: from i to the right while the state
// entering a cell differs from the one it was last evaluated with (past that point every cell
// is as that evaluation left it). Returns the last index evaluated.
int evaluate_from(halcy_state *e, screen_cell *cells, teletext_row_state *states, int count, int i,
                  bool *dbl) {
    teletext_row_state st = states[i];
    int j = i;
    for (; j < count; ++j) {
        if (j > i) {
            if (same_state(st, states[j])) {
                set_row_state(e, st);
                return j - 1;
            }
            states[j] = st;
        }
        evaluate_cell(e, st, cells[j], dbl);
    }
    states[count] = st;
    set_row_state(e, st);
    return count - 1;
}

// The loops that evaluate many cells keep the row state in locals (modes, fg, sbg, attr, held)
// so that it stays in registers; these are the steps they share.

// The background a plain cell takes from the running state.
inline uint32_t running_plain_bg(uint32_t modes, uint32_t sbg) {
    uint32_t bg = sbg & ~(TT_DOUBLE | TT_SEPARATED);
    if (modes & TM_DOUBLE)
        bg |= TT_DOUBLE;
    if (modes & TM_SEPARATED)
        bg |= TT_SEPARATED;
    return bg;
}

// How a foreground colour code's own cell shows (ch holds a space, bg the running background):
// the held mosaic, or under hold its own character.
inline void colour_code_shows(uint8_t code, uint32_t modes, uint8_t held, uint8_t &ch,
                              uint32_t &bg) {
    if ((modes & TM_HOLD) && held)
        held_shown(held, ch, bg);
    else if (modes & TM_HOLD)
        ch = uint8_t(code - 0x40);
}

// What a foreground colour code sets for the cells after it (apply_after; apply_before leaves
// the state alone for it): the colour, then alphanumerics or mosaics.
inline void after_colour_code(uint8_t code, uint32_t marks, uint32_t &modes, uint32_t &fg,
                              uint32_t &sbg, uint8_t &attr, uint8_t &held) {
    attr = uint8_t((attr & 0xF0) | (code_colours[(code & 0x0F) - 1] & 7));
    fg = attr & 0x0Fu;
    if (code < 0x50) {
        modes &= ~(TM_MOSAIC | TM_CONCEAL | TM_HOLD);
        held = 0;
    } else {
        modes = (modes & ~TM_CONCEAL) | TM_MOSAIC;
        if (!(modes & TM_HOLD))
            held = 0;
    }
    sbg |= marks;
}

// Any other code: the engine's own evaluation, with the locals as the row state.
inline void control_cell_on_locals(halcy_state *e, screen_cell &c, uint8_t code, bool *d,
                                   uint32_t &modes, uint32_t &fg, uint32_t &sbg, uint8_t &attr,
                                   uint8_t &held) {
    set_row_state(e, {modes, fg, sbg, attr, held, 0});
    evaluate_control_cell(e, c, code, d);
    const teletext_row_state now = row_state(e);
    modes = now.modes;
    fg = now.fg;
    sbg = now.bg;
    attr = now.attr;
    held = now.held;
}

// The settle's evaluation of the stored row from index lo, with st the state entering that
// cell: every cell up to index changed, then on while the state entering a cell differs from
// the one it was last evaluated with (as evaluate_from); the cells are taken from row. Returns
// the index past the last cell evaluated, or -1 minus it when a cell's double-height mark
// changed. (evaluate_cell's work, with what the plain cells take from the state worked out
// once per state.)
int settle_cells(halcy_state *e, const screen_cell *row, screen_cell *cells,
                 teletext_row_state *states, int lo, teletext_row_state st, int changed,
                 int count) {
    // The state in locals (st's fields), so that they stay in registers.
    uint32_t modes = st.modes, fg = st.fg, sbg = st.bg;
    uint8_t attr = st.attr, held = st.held;
    const auto plain_bg = [&] { return running_plain_bg(modes, sbg); };
    uint32_t bg = plain_bg(), dbl = 0;
    // Colour codes are worked out here where they only set the foreground (see
    // teletext_colour).
    const bool quick_codes = !e->negative && !e->fg_ext_text;
    const uint32_t marks = cell_marks(e);
    int j = lo;
    for (; j < count; ++j) {
        teletext_row_state &was = states[j];
        if (j > changed && was.held == held && was.modes == modes && was.fg == fg &&
            was.bg == sbg && was.attr == attr)
            break;
        was = {modes, fg, sbg, attr, held, 0};
        const screen_cell &in = row[j];
        const uint32_t in_bg = in.bg, in_fg = in.fg;
        if (!(in_bg & TT_CELL)) {
            cells[j] = in;
            continue;
        }
        const uint8_t code = uint8_t((in_fg & CODE_MASK) >> CODE_SHIFT);
        if (!code) {
            // (The cell's fields are written one by one: a cell put together on the stack and
            // then copied whole is read back wider than it was written, which stalls.)
            uint8_t ch = in.ch;
            if ((modes & TM_MOSAIC) && !(ch >= 0xC0 && ch <= 0xDF)) {
                if ((ch & 0xA0) == 0x20 && ch < 0x80)
                    ch |= 0x80;
                if (ch >= 0xA0)
                    held = (modes & TM_SEPARATED) ? uint8_t(ch & 0x7F) : ch;
            } else if (ch >= 0xA0) {
                ch &= 0x7F;
            }
            dbl |= in_bg ^ bg;
            screen_cell &out = cells[j];
            out.cell_font = in.cell_font;
            out.flags = in.flags;
            out.attr = attr;
            out.fg = fg;
            out.bg = bg;
            out.ch = ch;
            continue;
        }
        if (quick_codes && ((code >= 0x41 && code <= 0x47) || (code >= 0x51 && code <= 0x57))) {
            // A colour code, the common kind, on the locals: evaluate_control_cell's work
            // (apply_before leaves the state alone for it).
            uint8_t ch = ' ';
            uint32_t cbg = bg;
            colour_code_shows(code, modes, held, ch, cbg);
            dbl |= in_bg ^ cbg;
            screen_cell &out = cells[j];
            out.cell_font = in.cell_font;
            out.flags = in.flags;
            out.attr = attr;
            out.fg = fg | uint32_t(code) << CODE_SHIFT;
            out.bg = cbg;
            out.ch = ch;
            after_colour_code(code, marks, modes, fg, sbg, attr, held);
            bg = plain_bg();
            continue;
        }
        screen_cell c = in;
        bool d = false;
        control_cell_on_locals(e, c, code, &d, modes, fg, sbg, attr, held);
        bg = plain_bg();
        if (d)
            dbl |= TT_DOUBLE;
        cells[j] = c;
    }
    if (j == count)
        states[count] = {modes, fg, sbg, attr, held, 0};
    return (dbl & TT_DOUBLE) ? -j - 1 : j;
}

// After text or a control cell was put on a stored row, the cells that changed lie between
// index lo and the column x: the one-byte-at-a-time evaluation is replayed on them, each cell
// in turn as though printed alone and the row evaluated after it (a cell after the first was
// printed in the colours that evaluation left), so the row ends as that would leave it. The
// screen's cells lo..x are in the row buffer.
void fix_stored_row(halcy_state *e, int x, int y, const row_span &s, int lo) {
    teletext_state &t = e->teletext;
    const int count = span_count(s);
    screen_cell *cells = stored_cells(t, s.sy);
    teletext_row_state *states = stored_states(t, s.sy);
    const uint32_t other_modes = e->mode_flags & ~TM_ALL;
    const int hi = int(std::clamp<int64_t>(int64_t(x) - s.first_col, -1, count - 1));
    int first = -1, last = -1;
    bool dbl = false;
    int d = lo;
    while (d <= hi && same_cell(t.row[d], cells[d]))
        ++d;
    if (d <= hi) {
        first = d;
        stored_record(t, s.sy).single = 0;
        for (int c = d; c <= hi; ++c) {
            screen_cell printed = t.row[c];
            if (c > d) {
                const teletext_row_state &p = states[c - 1];
                printed.attr = p.attr;
                printed.fg = p.fg;
                printed.bg = p.bg;
            }
            cells[c] = printed;
            last = std::max(last, evaluate_from(e, cells, states, count, c, &dbl));
        }
        vidkit_vmem_puttext(s.sx1 + first, s.sy, s.sx1 + last, s.sy, cells + first);
    }
    // As a whole evaluation would, a row that ends in double height evaluates the rows below.
    if (states[count].modes & TM_DOUBLE)
        dbl = true;
    // The state before the cell at x, or at the row's end when x lies outside it.
    const int64_t xi = int64_t(x) - s.first_col;
    const teletext_row_state at = states[xi >= 0 && xi < count ? xi : count];
    if (dbl)
        cascade_below(e, y, true);
    e->mode_flags = other_modes;
    set_row_state(e, at);
}

void forget_row(halcy_state *e) {
    settle_row(e);
    e->teletext.live = false;
    e->teletext.runs_whole = false;
}

// ---- evaluation left for later
//
// Printing text and control cells evaluates the row after every piece: the cells to the right
// of a new control code change colour until the row's state settles again. Within a write,
// while the cursor stays on the live row, that evaluation may wait until the cursor leaves the
// row or the write ends, with the row evaluated once: a cell's evaluation depends only on the
// state entering it and its own contents, so one evaluation of the final row gives what one
// after every piece gives. The state at the cursor (the engine's and the console's colours)
// waits too: text printed meanwhile is evaluated again whatever colours it was printed in, and
// a control cell's evaluation takes only its code, so the state is needed once the row is
// evaluated. What does not wait is double height: a row that holds it makes the rows below be
// evaluated at the moment it does, so a row with double height (or a new double-height code)
// is evaluated at once as before.

// Whether the stored row (cells and states) shows or carries no double height (noted in its
// record until its cells change).
bool stored_single_height(teletext_state &t, int sy, int count) {
    teletext_stored_row &r = stored_record(t, sy);
    if (r.single)
        return r.single == 1;
    const screen_cell *cells = stored_cells(t, sy);
    const teletext_row_state *states = stored_states(t, sy);
    uint32_t marks = 0, modes = states[count].modes;
    for (int i = 0; i < count; ++i) {
        marks |= cells[i].bg;
        modes |= states[i].modes;
    }
    const bool single = !(marks & TT_DOUBLE) && !(modes & TM_DOUBLE);
    r.single = single ? 1 : 2;
    return single;
}

// The state at the cursor (the engine's row state and the console's colours) from the cells of
// row s to its left, count of them. (See state_from_left.)
void state_from_cells(halcy_state *e, const row_span &s, int count) {
    teletext_state &t = e->teletext;
    const uint32_t other_modes = e->mode_flags & ~TM_ALL;
    row_defaults_quiet(e);
    if (count > 0 && row_on_screen(s)) {
        const screen_cell *row = t.row;
        if ((t.live && t.live_sy == s.sy) ||
            (t.stored && s.sy <= t.stored_rows && span_count(s) <= t.stored_width &&
             stored_fits(e, s) && known_shown(e, s.sy))) {
            // The stored row is what the screen holds. Where all the cells to the left are
            // teletext cells, the state read from them is the one the evaluation noted.
            row = stored_cells(t, s.sy);
            int i = 0;
            while (i < count && (row[i].bg & TT_CELL))
                ++i;
            if (i == count) {
                e->mode_flags = other_modes;
                set_row_state(e, stored_states(t, s.sy)[count]);
                give_colours(e);
                return;
            }
        } else {
            memset(t.row, 0, size_t(count) * sizeof *t.row);
            vidkit_vmem_gettext(s.sx1, s.sy, s.sx1 + count - 1, s.sy, t.row);
        }
        for (int i = 0; i < count; ++i) {
            const screen_cell &c = row[i];
            const uint8_t code = uint8_t((c.fg & CODE_MASK) >> CODE_SHIFT);
            if (code) {
                apply_before(e, code);
                apply_after(e, code);
            } else if (c.ch >= 0xA0) {
                e->teletext.held_mosaic = as_held(e, c.ch);
            }
        }
    }
    give_colours(e);
}

} // namespace

namespace {

void teletext_fix_line(halcy_state *e, int x, int y);

// Puts the cells the byte loop evaluated on the waiting row on the screen (while pend_clean
// they are in the stored row only), before the screen is to show the row.
void show_evaluated(teletext_state &t) {
    if (!t.ev_on || t.ev_lo >= t.ev_x)
        return;
    vidkit_vmem_puttext(t.pend_sx1 + t.ev_lo, t.pend_sy, t.pend_sx1 + t.ev_x - 1, t.pend_sy,
                        stored_cells(t, t.pend_sy) + t.ev_lo);
    t.ev_lo = t.ev_x;
}

// Puts the cells held aside for the waiting row on the screen, before anything else is printed
// there or the row is read whole.
void put_held_cells(halcy_state *e) {
    teletext_state &t = e->teletext;
    // (Called before the console prints on the waiting row.)
    show_evaluated(t);
    t.pend_clean = false;
    if (!t.put_held)
        return;
    t.put_held = false;
    vidkit_vmem_puttext(t.pend_sx1 + t.put_lo, t.pend_sy, t.pend_sx1 + t.put_hi, t.pend_sy,
                        t.put_cells + t.put_lo);
}

// Holds cells lo..hi (indexes in the waiting row) aside.
void note_held(teletext_state &t, int lo, int hi) {
    if (!t.put_held) {
        t.put_held = true;
        t.put_lo = lo;
        t.put_hi = hi;
        return;
    }
    t.put_lo = std::min(t.put_lo, lo);
    t.put_hi = std::max(t.put_hi, hi);
}

} // namespace

bool halcy_teletext_print(halcy_state *e, const uint8_t *text, size_t n) {
    teletext_state &t = e->teletext;
    if (!t.pending)
        return false;
    if (n == 1 && text[0] == '\r' && !(e->log_mode == 1 && e->log_file)) {
        // A carriage return alone, as the general loop takes it: the move (which settles the
        // row and may begin a wait at the cursor), then the row evaluated at the cursor. A
        // wait after the move is one that began at the cursor with the state the move read,
        // nothing printed since: that evaluation would only wait again, with that state (on a
        // row of blanks shown as cleared it puts their evaluation).
        e->last_column_flags &= ~LCF_WRAP_PENDING;
        adjust_currpos(e, INT_MIN, 0, 0);
        int x, y;
        halcy_cursor_get(e, &x, &y);
        if (!t.pending || t.pend_whole)
            teletext_fix_line(e, x, y);
        return true;
    }
    const int sx = linux_state.cursor_x, sy = linux_state.cursor_y;
    const int64_t xi = int64_t(sx) - t.pend_sx1;
    // The general loop would print the run whole and wait at each step (see defer_row): no
    // wrap, scroll or control character, and the cursor ends short of the row's last cell.
    bool fits = n != 0 && sy == t.pend_sy && xi >= t.pend_lo &&
                xi + int64_t(n) <= int64_t(t.pend_count) - 2 &&
                xi + t.pend_first_col >= int64_t(t.live_x) &&
                !(e->last_column_flags & LCF_WRAP_PENDING) && !(e->log_mode == 1 && e->log_file) &&
                !(e->cell_hooks_enabled && e->cell_cb);
    for (size_t i = 0; fits && i < n; ++i)
        fits = text[i] >= 0x20;
    if (!fits) {
        // A run that begins with a carriage return, line feed or backspace moves the cursor
        // first, and the move settles the row, held cells and all: nothing need be put before.
        if (n == 0 || (text[0] != '\r' && text[0] != '\n' && text[0] != '\b'))
            put_held_cells(e);
        return false;
    }
    // The cells as the console writes them (in its colours at the time; the settle evaluates
    // them again).
    const console_attr a = linux_state.cur_attr;
    const int lo = int(xi);
    screen_cell *c = t.put_cells + lo;
    for (size_t i = 0; i < n; ++i)
        c[i] = {a.attr, text[i], 0, a.flags, a.fg, a.bg};
    note_held(t, lo, lo + int(n) - 1);
    vidkit_gotoxy(sx + int(n), sy);
    t.live_x = lo + int(n) + t.pend_first_col;
    t.pend_state_x = lo + int(n);
    t.state_stale = true;
    t.stale_from_left = false;
    return true;
}

// Evaluates the pending row from pend_lo on, as the evaluation after every piece would have
// left it, and puts what changed on the screen; a row with double height then evaluates the
// rows below. The engine's state is kept, or, when its evaluation waited too, becomes the one
// it waited for.
void halcy_teletext_settle(halcy_state *e) {
    teletext_state &t = e->teletext;
    if (!t.pending)
        return;
    t.pending = false;
    t.settled_sy = 0;
    // A wait begun at a cursor move that nothing was printed in since.
    if (!t.put_held && !t.state_stale) {
        if (!t.pend_whole) {
            t.shown_sy = t.pend_sy;
            return;
        }
        // A row of blanks that stays as it was cleared: its stored evaluation does not count.
        teletext_stored_row &r = stored_record(t, t.pend_sy);
        r.valid = false;
        r.blank = true;
        t.live = false;
        t.shown_sy = 0;
        return;
    }
    const row_span s = span_of(e, t.pend_y);
    const int count = span_count(s);
    const uint32_t saved_modes = e->mode_flags;
    const teletext_row_state saved = row_state(e);
    if (!t.live || s.sy != t.live_sy || !row_on_screen(s) || !stored_fits(e, s)) {
        // (Not reached: the frame does not change within a write.) The row evaluated whole.
        t.shown_sy = 0;
        put_held_cells(e);
        if (t.ev_on) {
            // Its stored cells were evaluated in place only in part.
            stored_record(t, t.pend_sy).valid = false;
            t.ev_on = false;
        }
        memset(t.row, 0, size_t(count) * sizeof *t.row);
        vidkit_vmem_gettext(s.sx1, s.sy, s.sx2, s.sy, t.row);
        bool dbl = false;
        if (evaluate_row(e, t.row, count, nullptr, -1, nullptr, &dbl))
            vidkit_vmem_puttext(s.sx1, s.sy, s.sx2, s.sy, t.row);
        t.live = false;
        if (dbl)
            cascade_below(e, t.pend_y, false);
        e->mode_flags = saved_modes;
        set_row_state(e, saved);
        t.state_stale = false;
        return;
    }
    screen_cell *cells = stored_cells(t, s.sy);
    teletext_row_state *states = stored_states(t, s.sy);
    const int lo = t.pend_lo;
    t.shown_sy = s.sy;
    const bool ev = t.ev_on;
    t.ev_on = false;
    if (!t.put_held && !ev && !t.pend_whole && !t.stale_from_left && t.pend_state_x == lo) {
        // Only the cell at lo can have changed (the cursor came no further, as after a carriage
        // return on a row whose wait began at the move): where it did not, the row stands.
        screen_cell c = {};
        vidkit_vmem_gettext(s.sx1 + lo, s.sy, s.sx1 + lo, s.sy, &c);
        if (same_cell(c, cells[lo])) {
            mark_shown(e, s.sy);
            e->mode_flags = saved_modes;
            if (t.state_stale) {
                t.state_stale = false;
                set_row_state(e, states[lo]);
                give_colours(e);
            }
            return;
        }
    }
    // Every cell from lo is evaluated up to the last one the screen shows changed, or that was
    // put aside for it (those are put even where they equal the stored cell: the screen may
    // still show text printed before them); after it, while the state entering a cell differs
    // from the one it was evaluated with. Cells the byte loop evaluated count as changed.
    int changed = ev ? std::max(lo, t.ev_x - 1) : lo;
    int j;
    if (t.pend_clean) {
        // The screen shows the stored cells: the held ones go over them, and they are
        // evaluated where they lie. The evaluation goes on after the cells the byte loop
        // evaluated, unless cells were held among them.
        int from = lo;
        teletext_row_state st = states[lo];
        if (ev && !(t.put_held && t.put_lo < t.ev_x)) {
            from = t.ev_x;
            st = t.ev_st;
        }
        if (t.put_held) {
            memcpy(cells + t.put_lo, t.put_cells + t.put_lo,
                   size_t(t.put_hi - t.put_lo + 1) * sizeof *cells);
            changed = std::max(changed, t.put_hi);
            t.put_held = false;
            // The row stays single height (as the wait began) unless a held cell brings a
            // double-height mark or code; the cells the byte loop evaluated bring neither.
            for (int k = t.put_lo; k <= t.put_hi; ++k)
                if ((cells[k].bg & TT_DOUBLE) || (cells[k].fg & CODE_MASK) == 0x4Du << CODE_SHIFT)
                    stored_record(t, s.sy).single = 0;
        }
        j = settle_cells(e, cells, cells, states, from, st, changed, count);
        t.settled_sy = s.sy;
    } else {
        stored_record(t, s.sy).single = 0;
        // (The cells the byte loop evaluated are on the screen: see show_evaluated.)
        memset(t.row + lo, 0, size_t(count - lo) * sizeof *t.row);
        vidkit_vmem_gettext(s.sx1 + lo, s.sy, s.sx2, s.sy, t.row + lo);
        if (t.put_held) {
            memcpy(t.row + t.put_lo, t.put_cells + t.put_lo,
                   size_t(t.put_hi - t.put_lo + 1) * sizeof *t.row);
            changed = std::max(changed, t.put_hi);
            t.put_held = false;
        }
        for (int k = count - 1; k > changed; --k)
            if (!same_cell(t.row[k], cells[k])) {
                changed = k;
                break;
            }
        j = settle_cells(e, t.row, cells, states, lo, states[lo], changed, count);
    }
    bool dbl = j < 0;
    if (dbl)
        j = -j - 1;
    if (t.pend_whole)
        vidkit_vmem_puttext(s.sx1, s.sy, s.sx2, s.sy, cells);
    else
        vidkit_vmem_puttext(s.sx1 + lo, s.sy, s.sx1 + j - 1, s.sy, cells + lo);
    mark_shown(e, s.sy);
    if (states[count].modes & TM_DOUBLE)
        dbl = true;
    if (dbl) {
        stored_record(t, s.sy).single = 0;
        cascade_below(e, t.pend_y, true);
    }
    e->mode_flags = saved_modes;
    if (!t.state_stale) {
        set_row_state(e, saved);
        return;
    }
    // The state the evaluation after the last piece would have left, with the console's
    // colours: before the cell at pend_state_x, or read from the cells to its left.
    t.state_stale = false;
    if (t.stale_from_left) {
        state_from_cells(e, s, t.pend_state_x);
    } else {
        set_row_state(e, states[t.pend_state_x]);
        give_colours(e);
    }
}

namespace {

void settle_row(halcy_state *e) { halcy_teletext_settle(e); }

// The waiting row's printing has reached column x, index xi of the row: the state there is
// read from the left when the row settles.
void wait_at(teletext_state &t, int x, int64_t xi) {
    show_evaluated(t);
    t.live_x = x;
    t.pend_state_x = int(xi);
    t.state_stale = true;
    t.stale_from_left = false;
    t.pend_clean = false;
}

// Row y (span s, count cells) begins to wait from index lo, nothing held yet.
void open_wait(teletext_state &t, const row_span &s, int y, int lo, int count) {
    t.pending = true;
    t.pend_lo = lo;
    t.pend_y = y;
    t.pend_sx1 = s.sx1;
    t.pend_sy = s.sy;
    t.put_held = false;
    t.ev_on = false;
    t.pend_whole = false;
    t.pend_first_col = s.first_col;
    t.pend_count = count;
    t.runs_whole = true;
}

// Printing at column x of row y (current frame) within a write: when the row is live, holds
// no double height and x lies inside it short of its last cell, the row's evaluation waits,
// and so does the state at x. Returns whether they wait.
bool defer_row(halcy_state *e, int x, int y) {
    teletext_state &t = e->teletext;
    if (t.no_defer)
        return false;
    if (t.pending) {
        // (Within the write that began the wait nothing else changes.)
        const int64_t xi = int64_t(x) - t.pend_first_col;
        if (y != t.pend_y || x < t.live_x || xi < t.pend_lo || xi >= t.pend_count - 1)
            return false;
        wait_at(t, x, xi);
        return true;
    }
    if (!e->call || (e->cell_hooks_enabled && e->cell_cb) || !may_store(e) || !t.live ||
        x < t.live_x || halcy_region_width(e) > CONSOLE_MAX_SIDE)
        return false;
    const row_span s = span_of(e, y);
    const int count = span_count(s);
    const int64_t xi = int64_t(x) - s.first_col;
    if (t.live_sy != s.sy || xi < 0 || xi >= count - 1 || !row_on_screen(s) || !stored_fits(e, s) ||
        !stored_single_height(t, s.sy, count))
        return false;
    const int lo = int(std::clamp<int64_t>(int64_t(t.live_x) - s.first_col, 0, count - 1));
    if (xi < lo)
        return false;
    open_wait(t, s, y, lo, count);
    wait_at(t, x, xi);
    return true;
}

// ---- the hooks of the engine

// Row y after printing or advancing at column x: the stored row evaluated from its changed
// cells on where the screen shows that only those changed, else the whole row.
void teletext_fix_line(halcy_state *e, int x, int y) {
    if (defer_row(e, x, y))
        return;
    teletext_state &t = e->teletext;
    const row_span s = span_of(e, y);
    if (!row_on_screen(s)) {
        forget_row(e);
        give_colours(e);
        return;
    }
    const int count = span_count(s);
    const int64_t xi = int64_t(x) - s.first_col;
    const bool was_pending = t.pending;
    settle_row(e);
    const bool store = may_store(e) && store_room(e, count);
    bool done = false;
    if (store && stored_fits(e, s)) {
        if (t.live && t.live_sy == s.sy && x >= t.live_x && xi >= 0 && xi < count) {
            // Only the cells from the last evaluated column to x can have changed. (Not so
            // with the cursor outside the row's cells: the console puts what is printed there
            // where its own cursor is, which may be a cell of the row.) None did where the
            // settle just evaluated the row over a screen that showed it as stored (the wrap
            // after a row the byte loop wrote): the screen shows the stored row.
            int lo = int(std::clamp<int64_t>(int64_t(t.live_x) - s.first_col, 0, count - 1));
            const int hi = int(std::clamp<int64_t>(xi, -1, count - 1));
            if (was_pending && t.settled_sy == s.sy)
                lo = hi + 1;
            if (hi >= lo)
                vidkit_vmem_gettext(s.sx1 + lo, s.sy, s.sx1 + hi, s.sy, t.row + lo);
            fix_stored_row(e, x, y, s, lo);
            done = true;
        } else {
            // The row evaluated before, with one byte printed at x since (the first after the
            // cursor came here): every other cell must be as stored.
            memset(t.row, 0, size_t(count) * sizeof *t.row);
            vidkit_vmem_gettext(s.sx1, s.sy, s.sx2, s.sy, t.row);
            // (Compared as two blocks of bytes, either side of the cell at x.)
            const screen_cell *kept = stored_cells(t, s.sy);
            const size_t left = size_t(std::clamp<int64_t>(xi, 0, count));
            const size_t right = std::min(size_t(count), left + (xi >= 0 ? 1 : 0));
            if (memcmp(t.row, kept, left * sizeof *kept) == 0 &&
                memcmp(t.row + right, kept + right, (size_t(count) - right) * sizeof *kept) == 0) {
                // The row is live from x on: its evaluation may wait from here.
                t.live = true;
                t.live_sy = s.sy;
                t.live_x = x;
                if (xi >= 0 && defer_row(e, x, y)) {
                    // With the cell at x as stored too, the screen shows the stored row.
                    t.pend_clean = xi < count && same_cell(t.row[xi], kept[xi]);
                    return;
                }
                fix_stored_row(e, x, y, s, int(std::clamp<int64_t>(xi, 0, count - 1)));
                done = true;
            }
        }
    }
    if (!done) {
        memset(t.row, 0, size_t(count) * sizeof *t.row);
        vidkit_vmem_gettext(s.sx1, s.sy, s.sx2, s.sy, t.row);
        fix_whole_row(e, x, y, s, t.row, store);
    }
    t.live = store;
    t.live_sy = s.sy;
    t.live_x = x;
    // A run of text may now be printed whole: its evaluation replays the cells one by one on
    // the stored row. Until the row is stored, its first evaluation must see the row as it
    // was, with only the first byte printed; and a cursor outside the row's cells (beyond the
    // terminal) prints cells the evaluation never sees, each in the colours left after the one
    // before.
    t.runs_whole = store && xi >= 0 && xi < count && halcy_region_width(e) <= CONSOLE_MAX_SIDE;
    give_colours(e);
}

// The state at the cursor, from the cells of its row to its left.
void state_from_left(halcy_state *e) {
    teletext_state &t = e->teletext;
    int x, y;
    halcy_cursor_get(e, &x, &y);
    if (t.pending) {
        // While the row's evaluation waits, so does the state read from its cells.
        const int64_t k = int64_t(x) - t.pend_first_col;
        if (y == t.pend_y && k > t.pend_lo && k < t.pend_count) {
            t.pend_state_x = int(k);
            t.state_stale = true;
            t.stale_from_left = true;
            return;
        }
        settle_row(e);
    }
    if (x <= first_col_of(e)) {
        // (No cell to the left: the row defaults.)
        row_defaults_quiet(e);
        give_colours(e);
        return;
    }
    const row_span s = span_of(e, y);
    state_from_cells(e, s, std::min(span_count(s), x - s.first_col));
}

// Copies of v over count places. With SSE2, 48 bytes (three 16-byte words made once) at a time:
// std::fill_n stores a record field by field, and a block copied with memcpy becomes a string
// instruction that is slow to start. (A row of blanks is stored at every scroll.)
template <class T> void fill_wide(T *to, int count, const T &v) {
    int i = 0;
#if defined(__SSE2__)
    static_assert(48 % sizeof(T) == 0, "whole records in 48 bytes");
    constexpr int k = int(48 / sizeof(T));
    T block[k];
    std::fill_n(block, k, v);
    __m128i words[3];
    memcpy(words, block, sizeof words);
    char *out = reinterpret_cast<char *>(to);
    for (; i + k <= count; i += k, out += 48) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), words[0]);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16), words[1]);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 32), words[2]);
    }
#endif
    std::fill_n(to + i, count - i, v);
}

// Row s (room for it stored) shows one blank cell over and over, as a scroll clears a row: its
// evaluation (each cell as evaluated from the row defaults, which no cell changes) is stored.
// *whole: the screen does not show the evaluation. False when the row shows anything else, or a
// blank whose evaluation would change its double-height mark (the rows below would then be
// evaluated too).
bool store_blank_row(halcy_state *e, const row_span &s, bool *whole) {
    teletext_state &t = e->teletext;
    const int count = span_count(s);
    screen_cell blank;
    if (s.sy == t.cleared_sy && may_mark(e) && t.cleared_mark == e->call->rows_mark &&
        t.cleared_stamp == vidkit_row_stamp(s.sy)) {
        // (The row as the last scroll cleared it.)
        blank = t.cleared_cell;
    } else {
        memset(t.row, 0, size_t(count) * sizeof *t.row);
        vidkit_vmem_gettext(s.sx1, s.sy, s.sx2, s.sy, t.row);
        blank = t.row[0];
        // (Every cell equals the one to its left: one comparison of the row with itself moved
        // by a cell.)
        if (memcmp(t.row + 1, t.row, size_t(count - 1) * sizeof *t.row) != 0)
            return false;
    }
    if (blank.ch != ' ' || (blank.fg & CODE_MASK) || (blank.bg & TT_DOUBLE))
        return false;
    // (The state row_defaults_quiet gives.)
    const teletext_row_state defaults = {0, 7, cell_marks(e), 7, 0, 0};
    screen_cell shown = blank;
    teletext_row_state st = defaults;
    bool dbl = false;
    if (blank.bg & TT_CELL)
        evaluate_plain_cell(st, shown, &dbl);
    fill_wide(stored_cells(t, s.sy), count, shown);
    note_stored(e, s, 1);
    fill_wide(stored_states(t, s.sy), count + 1, defaults);
    *whole = !same_cell(shown, blank);
    return true;
}

// After a cursor move within a write, the wait may begin on the cursor's row at once: when the
// row was stored and the screen shows it as stored, it is live from the cursor on, and its
// evaluation waits as defer_row's would for the first piece printed there (the engine's state
// is the one state_from_left just read, so nothing is stale yet).
void begin_wait(halcy_state *e, bool after_settle = false) {
    teletext_state &t = e->teletext;
    if (t.pending || t.no_defer || !e->call || (e->cell_hooks_enabled && e->cell_cb) ||
        !may_store(e) || !t.stored || halcy_region_width(e) > CONSOLE_MAX_SIDE)
        return;
    int x, y;
    halcy_cursor_get(e, &x, &y);
    const row_span s = span_of(e, y);
    const int count = span_count(s);
    const int64_t xi = int64_t(x) - s.first_col;
    if (xi < 0 || xi >= count - 1 || !row_on_screen(s) || s.sy > t.stored_rows ||
        count > t.stored_width)
        return;
    bool whole = false;
    if (!stored_fits(e, s)) {
        if (!stored_record(t, s.sy).blank || !store_blank_row(e, s, &whole))
            return;
        if (!whole)
            mark_shown(e, s.sy);
    } else {
        if (!stored_single_height(t, s.sy, count))
            return;
        if ((!after_settle || s.sy != t.shown_sy) && !known_shown(e, s.sy)) {
            memset(t.row, 0, size_t(count) * sizeof *t.row);
            vidkit_vmem_gettext(s.sx1, s.sy, s.sx2, s.sy, t.row);
            if (memcmp(t.row, stored_cells(t, s.sy), size_t(count) * sizeof *t.row) != 0)
                return;
            mark_shown(e, s.sy);
        }
    }
    t.live = true;
    t.live_sy = s.sy;
    t.live_x = x;
    open_wait(t, s, y, int(xi), count);
    t.pend_whole = whole;
    t.pend_clean = true;
    t.pend_state_x = int(xi);
    t.state_stale = false;
    t.stale_from_left = false;
}

// After a cursor move (or at the start of a write, when the screen may have changed since):
// the row is no longer live, unless it shows what was stored.
void get_state(halcy_state *e) {
    // (A row the settle below leaves showing its stored row need not be read again.)
    e->teletext.shown_sy = 0;
    forget_row(e);
    state_from_left(e);
    begin_wait(e, true);
}

void teletext_row_defaults(halcy_state *e) {
    forget_row(e);
    row_defaults(e);
}

// ---- text, control cells and moves

// How many more bytes of text may join the text buffer before it is to be printed, SIZE_MAX
// when no bound applies. A byte takes the mosaic rule of the state in force when it joins,
// which must be that of the cell it lands on, as when each byte comes in a write of its own
// (the state at the cursor is read at the start of every write). The buffer holds printable
// bytes only (a carriage return or a rubout is printed at once: see common_byte, beeb7_plain),
// each landing one column after the one before, so every byte up to the row's end lands where
// the state holds. Past that the state is another: the right edge wraps to the next row and its
// defaults, where only the mosaic rule can tell a byte taken before from one taken there (the
// colours are the row's own either way); and the console's last column, where the cursor is
// beyond the terminal's edges (or the terminal reaches past the console), sends the cursor to
// the next screen row of the console's own accord, without the engine's wrap, so that the state
// there is only read once the buffer is printed.
size_t text_room(const halcy_state *e) {
    // (In screen columns: the margins lie in the terminal's frame, and the current frame's
    // edges fall on the same screen columns.)
    const int64_t at = int64_t(linux_state.cursor_x) + e->text_len; // where the next byte lands
    const int64_t ox = int64_t(e->term_x) - 1;
    const int64_t rm = e->right_margin + ox, tw = e->term_width + ox;
    const int64_t edge = at <= rm                                     ? rm
                         : !(e->mode_flags & MODE_ORIGIN) && at <= tw ? tw
                                                                      : INT64_MAX;
    const int64_t last = linux_state.screen_width;
    if (edge <= last)
        return (e->mode_flags & TM_MOSAIC) ? size_t(edge - at + 1) : SIZE_MAX;
    return size_t(std::max<int64_t>(last - at + 1, 1));
}

// Appends printable bytes to the text buffer under the mosaic rule.
void append_text(halcy_state *e, uint8_t b, bool substituted = false) {
    if ((e->mode_flags & TM_MOSAIC) && (substituted || ((b & 0xA0) == 0x20 && b < 0x80))) {
        b |= 0x80;
        e->teletext.held_mosaic = as_held(e, b);
    }
    // (The byte loop keeps the buffer below TEXT_FLUSH_AT, so there is room.)
    if (e->text_len < uint32_t(TEXT_BUF_SIZE - 1))
        e->text[e->text_len++] = b;
    e->last_char = b;
}

void control_cell(halcy_state *e, uint8_t code) {
    halcy_flush_text(e);
    apply_before(e, code);
    int x, y;
    halcy_cursor_get(e, &x, &y);
    screen_cell c = {
        e->term_attr, ' ', uint8_t(vidkit_attrfont()), 0, e->term_fg | uint32_t(code) << CODE_SHIFT,
        e->term_bg};
    const uint8_t held = e->teletext.held_mosaic;
    if ((e->mode_flags & TM_HOLD) && held)
        show_held(held, &c);
    int sx = x, sy = y;
    coord_conv_xy(e, FRAME_CURRENT, FRAME_SCREEN, &sx, &sy);
    teletext_state &t = e->teletext;
    // On the row whose evaluation waits, short of its last cell (a double-height code
    // excepted), the cell is held for the settle and the cursor steps on as advance_char and
    // state_from_left below would leave it: the evaluation and the state at the cursor wait.
    const int64_t xi = int64_t(sx) - t.pend_sx1;
    if (t.pending && code != 0x4D && sy == t.pend_sy && xi >= t.pend_lo &&
        xi <= int64_t(t.pend_count) - 2 && x >= t.live_x) {
        t.put_cells[xi] = c;
        note_held(t, int(xi), int(xi));
        e->esc_len = 0;
        apply_after(e, code);
        e->term_bg |= cell_marks(e);
        t.live_x = x;
        halcy_cursor_set(e, x + 1, y);
        t.pend_state_x = int(xi) + 1;
        t.state_stale = true;
        t.stale_from_left = true;
        return;
    }
    put_held_cells(e);
    vidkit_vmem_puttext(sx, sy, sx, sy, &c);
    e->esc_len = 0;
    apply_after(e, code);
    e->term_bg |= cell_marks(e);
    // (advance_char's row evaluation and the state read below give the console its colours.)
    // Double height makes the rows below be evaluated as the row changes: the row's
    // evaluation may not wait past it.
    e->teletext.no_defer = code == 0x4D;
    advance_char(e, &x, &y, 1);
    e->teletext.no_defer = false;
    // The state at the new cursor position includes this cell's effect.
    state_from_left(e);
}

// The region (on the screen) scrolled by one row: the stored rows move with it. The row it
// cleared holds the engine's blank over the region's columns, which store_blank_row need not
// read while the console does not write the row again within this write.
void region_scrolled(halcy_state *e, bool up) {
    const int dx = e->term_x - 1, dy = e->term_y - 1;
    stored_rows_scrolled(e, e->left_margin + dx, e->top_margin + dy, e->right_margin + dx,
                         e->bottom_margin + dy, up);
    teletext_state &t = e->teletext;
    t.cleared_sy = up ? e->bottom_margin + dy : e->top_margin + dy;
    if (!may_mark(e) || t.cleared_sy < 1 || t.cleared_sy > t.stored_rows) {
        t.cleared_sy = 0;
        return;
    }
    t.cleared_stamp = vidkit_row_stamp(t.cleared_sy);
    t.cleared_mark = write_mark(e);
    t.cleared_cell = halcy_blank_cell(e);
}

void move(halcy_state *e, int dx, int dy) {
    settle_row(e);
    int mx, my;
    halcy_cursor_in(e, FRAME_MARGINS, &mx, &my);
    const int rw = halcy_region_width(e), rh = halcy_region_height(e);
    mx += dx;
    my += dy;
    if (mx < 1) {
        mx = rw;
        --my;
    } else if (mx > rw) {
        mx = 1;
        ++my;
    }
    int sx = mx, sy;
    if (my < 1) {
        if (prestel(e)) {
            my = rh;
        } else {
            for (int n = std::min(1 - my, rh); n > 0; --n) {
                scrolldown(e);
                region_scrolled(e, false);
            }
            my = 1;
        }
    } else if (my > rh) {
        if (prestel(e)) {
            my = 1;
        } else {
            for (int n = std::min(my - rh, rh); n > 0; --n) {
                halcy_scrollup(e);
                region_scrolled(e, true);
            }
            my = rh;
        }
    }
    sy = my;
    coord_conv_xy(e, FRAME_MARGINS, FRAME_SCREEN, &sx, &sy);
    vidkit_gotoxy(sx, sy);
    get_state(e);
}

void set_cursor_shape(halcy_state *e, int shape) {
    e->cursor_shape = shape;
    vidkit_setcursortype(shape);
}

void new_page(halcy_state *e) {
    halcy_flush_text(e);
    forget_row(e);
    row_defaults(e);
    vdk_api.options = vdk_api.options & ~uint64_t(OPT_PRESTEL_REVEAL);
    halcy_clearscreen(e);
    // The stored rows are gone; the screen's rows are blanks (see store_blank_row).
    teletext_state &t = e->teletext;
    for (int i = 0; t.stored && i < t.stored_rows; ++i) {
        t.stored[i].valid = false;
        t.stored[i].blank = true;
    }
    t.live = false;
    vidkit_gotoxy(1, 1);
    // (The state at the first cell is the row defaults, as just given.)
    begin_wait(e);
}

void home(halcy_state *e) {
    halcy_flush_text(e);
    forget_row(e);
    vidkit_gotoxy(1, 1);
    row_defaults(e);
}

// The characters of a memory slot that are not '?', as one reply (dropped whole when it does
// not fit).
void reply_slot(halcy_state *e, int slot) {
    char text[17];
    size_t n = 0;
    for (uint8_t ch : e->teletext.memory[slot])
        if (ch != '?')
            text[n++] = char(ch);
    if (n && e->call)
        halcy_reply(e->call->reply, e->call->reply_size, text, n);
}

// Bytes outside a sequence that both emulations handle alike; false for the others.
bool common_byte(halcy_state *e, uint8_t b) {
    switch (b) {
    case NUL: halcy_flush_text(e); return true;
    case 0x08:
        halcy_flush_text(e);
        move(e, -1, 0);
        return true;
    case 0x09:
        halcy_flush_text(e);
        move(e, 1, 0);
        return true;
    case 0x0A:
        halcy_flush_text(e);
        move(e, 0, 1);
        return true;
    case 0x0B:
        halcy_flush_text(e);
        move(e, 0, -1);
        return true;
    case 0x0C: new_page(e); return true;
    case 0x0D:
        // Printed at once: the bytes after it land from the row's first cell on, whose state
        // is not the one they would take here (see text_room).
        halcy_text_append(e, &b, 1);
        halcy_flush_text(e);
        return true;
    case 0x1E: home(e); return true;
    default: break;
    }
    if (b >= 0x80 && b <= 0x9F) {
        control_cell(e, uint8_t(b - 0x40));
        return true;
    }
    return false;
}

// The BBC Micro's character rom swaps three characters: # shows as _, _ as ` and ` as #.
// Returns whether b was one of them (and is now what is shown).
inline bool beeb_substitute(uint8_t &b) {
    switch (b) {
    case '#': b = '_'; return true;
    case '_': b = '`'; return true;
    case '`': b = '#'; return true;
    default: return false;
    }
}

// Whether byte b is text for this emulation (printable, not a code, not a BBC rubout).
inline bool is_text(uint8_t b, bool beeb) {
    return b >= 0x20 && !(b >= 0x80 && b <= 0x9F) && !(beeb && b == 0x7F);
}

// Whether a run of text written straight from the input goes on with the byte after i: there is
// one, the row has room for it (xi is its column), and it is text for this emulation.
inline bool text_follows(const uint8_t *p, size_t n, size_t i, int xi, int end, bool beeb) {
    return i + 1 != n && xi <= end && is_text(p[i + 1], beeb);
}

// direct_row's writing from a known state st (that before the cell at index xi; the engine's
// state equals it): bytes from p[i] on go to the stored row as the settle would evaluate them
// after the held route had put them there, with the states before them, and st becomes the
// state after them. Stops as that route does; i, xi, wrap and text as there. (No cell takes or
// loses a double-height mark: the row has none, nor does any code written here give it one.)
void write_evaluated(halcy_state *e, const uint8_t *p, size_t n, size_t &i, int &xi, int end,
                     int last, bool beeb, teletext_row_state &st, bool &wrap, bool &text) {
    teletext_state &t = e->teletext;
    screen_cell *cells = stored_cells(t, t.pend_sy);
    teletext_row_state *states = stored_states(t, t.pend_sy);
    const console_attr a = linux_state.cur_attr;
    const uint8_t font = uint8_t(vidkit_attrfont());
    const uint32_t marks = cell_marks(e);
    uint32_t modes = st.modes, fg = st.fg, sbg = st.bg;
    uint8_t attr = st.attr, held = st.held;
    const auto plain_bg = [&] { return running_plain_bg(modes, sbg); };
    uint32_t bg = plain_bg();
    for (; i < n && !wrap; ++i) {
        uint8_t b = p[i];
        if (b >= 0x80 && b <= 0x9F) {
            const uint8_t code = uint8_t(b - 0x40);
            if (code == 0x4D || xi > end)
                break;
            states[xi] = {modes, fg, sbg, attr, held, 0};
            if ((code >= 0x41 && code <= 0x47) || (code >= 0x51 && code <= 0x57)) {
                // A foreground colour code (as settle_cells works it out), its fields written
                // straight into the cell (see settle_cells).
                uint8_t ch = ' ';
                uint32_t cbg = bg;
                colour_code_shows(code, modes, held, ch, cbg);
                screen_cell &out = cells[xi];
                out.attr = attr;
                out.ch = ch;
                out.cell_font = font;
                out.flags = 0;
                out.fg = fg | uint32_t(code) << CODE_SHIFT;
                out.bg = cbg;
                after_colour_code(code, marks, modes, fg, sbg, attr, held);
            } else {
                screen_cell c = {attr, ' ', font, 0, fg | uint32_t(code) << CODE_SHIFT, bg};
                bool d = false;
                control_cell_on_locals(e, c, code, &d, modes, fg, sbg, attr, held);
                cells[xi] = c;
            }
            bg = plain_bg();
            wrap = xi == last;
            ++xi;
            text = false;
            continue;
        }
        if (b < 0x20 || (beeb && b == 0x7F) || xi > end)
            break;
        // A run of text up to the cell end: as the held route puts each byte (append_text's
        // mosaic rule), then as the settle evaluates it (evaluate_plain_cell).
        const bool separated = modes & TM_SEPARATED;
        screen_cell c = {attr, 0, 0, a.flags, fg, bg};
        const size_t stop = std::min(n, i + size_t(end - xi + 1));
        uint8_t put = 0;
        if (!(modes & TM_MOSAIC)) {
            // (Alphanumerics: the state stays as it is over the whole run.)
            const teletext_row_state now = {modes, fg, sbg, attr, held, 0};
            for (;;) {
                if (beeb)
                    beeb_substitute(b);
                put = b;
                states[xi] = now;
                c.ch = b >= 0xA0 ? uint8_t(b & 0x7F) : b;
                cells[xi++] = c;
                if (++i == stop || !is_text(p[i], beeb))
                    break;
                b = p[i];
            }
        } else {
            for (;;) {
                const bool substituted = beeb && beeb_substitute(b);
                put = b;
                if (substituted || ((b & 0xA0) == 0x20 && b < 0x80))
                    put = uint8_t(b | 0x80);
                states[xi] = {modes, fg, sbg, attr, held, 0};
                uint8_t ch = put;
                if (ch >= 0xC0 && ch <= 0xDF)
                    ch &= 0x7F;
                else if (ch >= 0xA0)
                    held = separated ? uint8_t(ch & 0x7F) : ch;
                c.ch = ch;
                cells[xi++] = c;
                if (++i == stop || !is_text(p[i], beeb))
                    break;
                b = p[i];
            }
        }
        --i; // (the loop's step goes past the last byte taken)
        wrap = xi - 1 == last;
        e->last_char = put;
        text = true;
    }
    st = {modes, fg, sbg, attr, held, 0};
}

// The byte loop's route for the row whose evaluation waits: printable bytes and control codes
// go straight to the held cells, as the text buffer, halcy_teletext_print and control_cell's
// held cells would put them (see there), without the text buffer and the console per piece.
// A byte or code that takes the row's last cell is held too, and then the general loop's step
// past that cell (advance_char: the row evaluated, the wrap) is taken; where the wait can begin
// on the row the cursor comes to, the route goes on there. Stops at any other byte and at a
// double-height code; returns the bytes taken (none when the route does not apply).
size_t direct_row(halcy_state *e, const uint8_t *p, size_t n, bool beeb) {
    teletext_state &t = e->teletext;
    if (e->text_len || e->text_hook ||
        (e->last_column_flags & (LCF_WRAP_PENDING | LCF_DELAYED_WRAP)) ||
        !(e->mode_flags & MODE_AUTOWRAP) || (e->log_mode == 1 && e->log_file) ||
        (e->cell_hooks_enabled && e->cell_cb))
        return 0;
    size_t i = 0;
    const bool quick_codes = !e->negative && !e->fg_ext_text;
    const bool ev_codes = quick_codes && !e->bg_ext_text;
    const uint32_t marks = cell_marks(e);
    while (t.pending && linux_state.cursor_y == t.pend_sy) {
        const int64_t x0 = int64_t(linux_state.cursor_x) - t.pend_sx1;
        const int last = t.pend_count - 1;
        if (x0 < t.pend_lo || x0 + t.pend_first_col < int64_t(t.live_x) || x0 > last)
            return i;
        const console_attr a = linux_state.cur_attr;
        // The last cell is taken on a row of the region only (the general loop's step past it
        // then stays within the region).
        int mx, my;
        halcy_cursor_in(e, FRAME_MARGINS, &mx, &my);
        const int end = my >= 1 && my <= halcy_region_height(e) ? last : last - 1;
        int xi = int(x0);
        if (beeb && i < n && p[i] == 0x7F) {
            // A rubout, as the general loop prints its backspace, space and backspace: the cell
            // to the left (at the row's first cell, that cell) takes a space in the console's
            // colours (held, without the mosaic rule), the cursor goes onto it, and the state
            // there is the one the row's evaluation gives before it (the general loop's row
            // evaluation after its second backspace leaves it so). Only where that cell may be
            // held and evaluated again, and on a row of the region (outside it the backspace
            // moves in the terminal's frame). Left of the wait's first cell the wait reaches
            // back to it while the screen shows the stored row there.
            const int at = x0 > 0 ? int(x0) - 1 : 0;
            if (!ev_codes || (a.bg & (TT_CELL | TT_DOUBLE)) != TT_CELL || my < 1 ||
                my > halcy_region_height(e) || mx < 1 || mx > halcy_region_width(e) ||
                (at < t.pend_lo && !t.pend_clean))
                return i;
            t.pend_lo = std::min(t.pend_lo, at);
            t.put_cells[at] = {a.attr, ' ', 0, a.flags, a.fg, a.bg};
            note_held(t, at, at);
            vidkit_gotoxy(t.pend_sx1 + at, t.pend_sy);
            t.live_x = std::min(t.live_x, at + t.pend_first_col);
            t.pend_state_x = at;
            t.state_stale = true;
            t.stale_from_left = false;
            ++i;
            continue;
        }
        bool text = false; // whether the last piece was text (else a control cell)
        bool wrap = false; // whether the last cell was taken
        // Where the state before the cursor's cell is known (the screen shows the stored row,
        // whose states hold it, or this route evaluated the cells up to the cursor) and the
        // engine's is that state, the cells are evaluated as they are written: what the
        // settle would make of them (and of their console colours) is known now.
        teletext_row_state st{};
        const bool evaluate =
            ev_codes && t.pend_clean && !t.put_held && (!t.ev_on || x0 == t.ev_x) &&
            (a.bg & (TT_CELL | TT_DOUBLE)) == TT_CELL &&
            (st = t.ev_on ? t.ev_st : stored_states(t, t.pend_sy)[x0],
             !(st.modes & TM_DOUBLE) && !(st.bg & TT_DOUBLE) && same_state(st, row_state(e)));
        if (evaluate)
            write_evaluated(e, p, n, i, xi, end, last, beeb, st, wrap, text);
        for (; !evaluate && i < n && !wrap; ++i) {
            uint8_t b = p[i];
            if (b >= 0x80 && b <= 0x9F) {
                const uint8_t code = uint8_t(b - 0x40);
                if (code == 0x4D || xi > end)
                    break;
                if (quick_codes &&
                    ((code >= 0x41 && code <= 0x47) || (code >= 0x51 && code <= 0x57))) {
                    // A foreground colour code: apply_before leaves the state alone, and
                    // apply_after is teletext_colour's foreground case.
                    screen_cell c = {e->term_attr,
                                     ' ',
                                     uint8_t(vidkit_attrfont()),
                                     0,
                                     e->term_fg | uint32_t(code) << CODE_SHIFT,
                                     e->term_bg};
                    uint32_t &m = e->mode_flags;
                    const uint8_t held = t.held_mosaic;
                    if ((m & TM_HOLD) && held)
                        show_held(held, &c);
                    t.put_cells[xi] = c;
                    e->term_attr =
                        uint8_t((e->term_attr & 0xF0) | (code_colours[(code & 0x0F) - 1] & 7));
                    e->term_fg = e->term_attr & 0x0Fu;
                    if (code < 0x50) {
                        m &= ~(TM_MOSAIC | TM_CONCEAL | TM_HOLD);
                        t.held_mosaic = 0;
                    } else {
                        m = (m & ~TM_CONCEAL) | TM_MOSAIC;
                        if (!(m & TM_HOLD))
                            t.held_mosaic = 0;
                    }
                    e->term_bg |= marks;
                    t.live_x = xi + t.pend_first_col;
                    wrap = xi == last;
                    ++xi;
                    text = false;
                    continue;
                }
                apply_before(e, code);
                screen_cell c = {e->term_attr,
                                 ' ',
                                 uint8_t(vidkit_attrfont()),
                                 0,
                                 e->term_fg | uint32_t(code) << CODE_SHIFT,
                                 e->term_bg};
                const uint8_t held = t.held_mosaic;
                if ((e->mode_flags & TM_HOLD) && held)
                    show_held(held, &c);
                t.put_cells[xi] = c;
                apply_after(e, code);
                e->term_bg |= cell_marks(e);
                t.live_x = xi + t.pend_first_col;
                wrap = xi == last;
                ++xi;
                text = false;
                continue;
            }
            if (b < 0x20 || (beeb && b == 0x7F) || xi > end)
                break;
            // A run of text, with the mode in locals (the cells written cannot move it).
            const bool mosaic = e->mode_flags & TM_MOSAIC;
            const bool separated = e->mode_flags & TM_SEPARATED;
            uint8_t held = t.held_mosaic;
            screen_cell c = {a.attr, 0, 0, a.flags, a.fg, a.bg};
            screen_cell *out = t.put_cells;
            for (;;) {
                const bool substituted = beeb && beeb_substitute(b);
                if (mosaic && (substituted || ((b & 0xA0) == 0x20 && b < 0x80))) {
                    b |= 0x80;
                    held = separated ? uint8_t(b & 0x7F) : b;
                }
                c.ch = b;
                out[xi] = c;
                wrap = xi == last;
                ++xi;
                if (wrap || !text_follows(p, n, i, xi, end, beeb))
                    break;
                b = p[++i];
            }
            t.held_mosaic = held;
            e->last_char = c.ch;
            text = true;
        }
        if (xi == x0)
            return i;
        if (evaluate) {
            if (!t.ev_on) {
                t.ev_on = true;
                t.ev_lo = int(x0);
            }
            t.ev_x = xi;
            t.ev_st = st;
            set_row_state(e, st);
        } else {
            note_held(t, int(x0), xi - 1);
        }
        t.state_stale = true;
        if (!wrap) {
            vidkit_gotoxy(t.pend_sx1 + xi, t.pend_sy);
            t.pend_state_x = xi;
            t.stale_from_left = !text;
            if (text)
                t.live_x = xi + t.pend_first_col;
            return i;
        }
        // The last cell taken: the general loop's step past it, as after printing the cell
        // (its row evaluation and the wrap), then the evaluation at the end of a printed run or
        // a control cell's state read after it.
        int x = last + t.pend_first_col, y = t.pend_y;
        t.pend_state_x = last;
        t.stale_from_left = false;
        t.live_x = x;
        advance_char(e, &x, &y, text ? 0 : 1);
        if (text) {
            // (On a row that shows its stored row the evaluation at x, the row's first cell,
            // would find nothing changed and wait with the state the wrap gave.)
            begin_wait(e);
            if (!t.pending)
                teletext_fix_line(e, x, y);
            else if (t.pend_whole)
                t.state_stale = true; // (that evaluation puts a row of blanks evaluated)
        } else {
            state_from_left(e);
        }
        begin_wait(e);
    }
    return i;
}

size_t prestel_plain(halcy_state *e, const uint8_t *p, size_t n) {
    size_t i = 0;
    // (direct_row takes nothing that begins with a control byte.)
    if (e->teletext.pending && p[0] >= 0x20)
        if (const size_t k = direct_row(e, p, n, false))
            return k;
    // A run of printable bytes into the text buffer, keeping its flush rule, and printed once
    // it reaches the end of the row (see text_room).
    const size_t room = text_room(e);
    const size_t end = std::min(n, room);
    while (i < end && p[i] >= 0x20 && !(p[i] >= 0x80 && p[i] <= 0x9F) &&
           e->text_len < uint32_t(TEXT_FLUSH_AT))
        append_text(e, p[i++]);
    if (i) {
        if (i == room)
            halcy_flush_text(e);
        return i;
    }
    const uint8_t b = p[0];
    if (common_byte(e, b))
        return 1;
    switch (b) {
    case ENQ: reply_slot(e, 0); break;
    case 0x11: set_cursor_shape(e, VDK_NORMALCURSOR); break;
    case 0x14: set_cursor_shape(e, VDK_NOCURSOR); break;
    case ESC:
        halcy_flush_text(e);
        e->teletext.prog_state = 0;
        e->esc_len = 1;
        break;
    default: break;
    }
    return 1;
}

void end_sequence(halcy_state *e) {
    e->esc_len = 0;
    e->teletext.prog_state = 0;
    e->teletext.collected_len = 0;
}

// One byte of a Prestel sequence: ESC and a control code, or the terminal-memory programming
// ESC 1 ESC 2 (ESC 3)... ENQ to read a slot or ... ESC 4 and sixteen bytes to write one.
void prestel_sequence_byte(halcy_state *e, uint8_t b) {
    teletext_state &t = e->teletext;
    if (t.prog_state == 0) {
        if (b == '1')
            t.prog_state = 1;
        else if (b >= 0x40 && b <= 0x5F)
            control_cell(e, b);
        else
            end_sequence(e);
        if (t.prog_state == 0)
            end_sequence(e);
        return;
    }
    if (b == NUL)
        return;
    switch (t.prog_state) {
    case 1:
        if (b == ESC) {
            t.prog_state = 2;
            return;
        }
        break;
    case 2:
        if (b == '2') {
            t.prog_state = 3;
            t.slot = 0;
            return;
        }
        break;
    case 3:
        if (b == ENQ) {
            reply_slot(e, t.slot);
            end_sequence(e);
            return;
        }
        if (b == ESC) {
            t.prog_state = 4;
            return;
        }
        break;
    case 4:
        if (b == '3') {
            if (++t.slot < 7) {
                t.prog_state = 3;
                return;
            }
            end_sequence(e);
            return;
        }
        if (b == '4') {
            t.prog_state = 5;
            t.collected_len = 0;
            return;
        }
        break;
    case 5:
        if ((b >= '1' && b <= '9') || b == ';' || b == '?' || b == ':') {
            t.collected[t.collected_len++] = b == ':' ? '0' : b;
            if (t.collected_len == 16) {
                memcpy(t.memory[t.slot], t.collected, 16);
                reply_slot(e, t.slot);
                end_sequence(e);
            }
            return;
        }
        break;
    default: break;
    }
    end_sequence(e);
}

size_t prestel_escape(halcy_state *e, const uint8_t *p, size_t n) {
    size_t i = 0;
    while (i < n && e->esc_len != 0)
        prestel_sequence_byte(e, p[i++]);
    return i;
}

size_t beeb7_plain(halcy_state *e, const uint8_t *p, size_t n) {
    size_t i = 0;
    // (As prestel_plain.)
    if (e->teletext.pending && p[0] >= 0x20)
        if (const size_t k = direct_row(e, p, n, true))
            return k;
    // (As prestel_plain.)
    const size_t room = text_room(e);
    const size_t end = std::min(n, room);
    while (i < end && p[i] >= 0x20 && p[i] != 0x7F && !(p[i] >= 0x80 && p[i] <= 0x9F) &&
           e->text_len < uint32_t(TEXT_FLUSH_AT)) {
        const uint8_t b = p[i++];
        switch (b) {
        case '#': append_text(e, '_', true); break;
        case '_': append_text(e, '`', true); break;
        case '`': append_text(e, '#', true); break;
        default: append_text(e, b); break;
        }
    }
    if (i) {
        if (i == room)
            halcy_flush_text(e);
        return i;
    }
    const uint8_t b = p[0];
    if (common_byte(e, b))
        return 1;
    switch (b) {
    case BEL:
        halcy_flush_text(e);
        if (!e->quiet)
            vidkit_putch(BEL);
        break;
    case 0x17:
    case 0x1C:
        halcy_flush_text(e);
        e->teletext.collected[0] = b;
        e->teletext.collected_len = 1;
        e->esc_len = 1;
        break;
    case 0x7F: {
        // Printed at once: the bytes after it land on the cell to the left, whose state may
        // not be the one they would take here (see text_room).
        static const uint8_t rubout[3] = {0x08, ' ', 0x08};
        halcy_text_append(e, rubout, 3);
        halcy_flush_text(e);
        break;
    }
    default: break;
    }
    return 1;
}

size_t beeb7_escape(halcy_state *e, const uint8_t *p, size_t n) {
    teletext_state &t = e->teletext;
    size_t i = 0;
    while (i < n) {
        const uint8_t opener = t.collected[0];
        const size_t want = opener == 0x17 ? 10 : opener == 0x1C ? 3 : 1;
        if (t.collected_len >= want) {
            end_sequence(e);
            return i;
        }
        t.collected[t.collected_len++] = p[i++];
        e->esc_len = t.collected_len;
        if (t.collected_len < want)
            continue;
        const uint8_t *c = t.collected;
        if (opener == 0x17) {
            static const uint8_t zeros[7] = {};
            if (c[1] == 1 && memcmp(c + 3, zeros, 7) == 0 && c[2] <= 1)
                set_cursor_shape(e, c[2] ? VDK_NORMALCURSOR : VDK_NOCURSOR);
        } else {
            vidkit_gotoxy(c[2] - 31, c[1] - 31);
            get_state(e);
        }
        end_sequence(e);
        return i;
    }
    return i;
}

void teletext_reset(halcy_state *e) {
    e->teletext.held_mosaic = 0;
    e->teletext.prog_state = 0;
    e->teletext.collected_len = 0;
    e->mode_flags &= ~TM_ALL;
    forget_row(e);
}

void prestel_start(halcy_state *e) {
    static const char initial[7][17] = {"????????????????", ":2:?4967?89:1???", ":1632?123?456???",
                                        ";???????????????", ";???????????????", ";???????????????",
                                        ";???????????????"};
    for (int i = 0; i < 7; ++i)
        memcpy(e->teletext.memory[i], initial[i], 16);
    set_cursor_shape(e, VDK_NOCURSOR);
}

} // namespace

void halcy_teletext_scrollup(halcy_state *e) {
    int mx, my;
    halcy_cursor_in(e, FRAME_MARGINS, &mx, &my);
    if (mx < 1 || my < 1 || mx > halcy_region_width(e) || my > halcy_region_height(e))
        return;
    settle_row(e);
    halcy_scrollup(e);
    region_scrolled(e, true);
}

const halcy_emu_ops prestel_ops = {
    .escape = prestel_escape,
    .plain = prestel_plain,
    .reset = teletext_reset,
    .start = prestel_start,
    .fix_line = teletext_fix_line,
    .row_defaults = teletext_row_defaults,
    .cursor_moved = get_state,
    .autowrap = true,
    .wrap_to_top = true,
    .vertical_wrap = true,
};

const halcy_emu_ops beeb7_ops = {
    .escape = beeb7_escape,
    .plain = beeb7_plain,
    .reset = teletext_reset,
    .start = nullptr,
    .fix_line = teletext_fix_line,
    .row_defaults = teletext_row_defaults,
    .cursor_moved = get_state,
    .autowrap = true,
    .wrap_to_top = false,
    .vertical_wrap = true,
};
