// The ANSI-BBS emulation's byte rules: what each byte does outside a sequence, how the bytes after
// ESC are collected and classified, and the ground state's quick loop, which prints runs and
// carries out whole sequences straight from the input. The dispatcher that interprets a complete
// sequence is halcy_dispatch.cc.
//
// The collector follows the escape grammar as the bytes arrive (ansi_escape_state keeps its
// length and where the grammar stands), so a sequence that arrives in many pieces costs what it
// costs in one: each byte is looked at once, and runs of parameter bytes are taken whole.
#include <string.h>

#include <algorithm>

#include "console/halcy_internal.h"

namespace {

enum : uint8_t { NUL = 0x00, BEL = 0x07, FF = 0x0C, ESC = 0x1B };

bool in(uint8_t b, uint8_t lo, uint8_t hi) { return b >= lo && b <= hi; }

// Bytes that end a run of plain ANSI-BBS text: NUL, BEL, FF and ESC. Everything else, control
// characters included, goes into the text buffer and is printed or acted on by halcy_puts.
struct stop_table {
    bool stop[256];
};
constexpr stop_table make_stops() {
    stop_table t{};
    t.stop[NUL] = t.stop[BEL] = t.stop[FF] = t.stop[ESC] = true;
    return t;
}
constexpr stop_table ansi_stops = make_stops();

void dispatch_collected(halcy_state *e) {
    halcy_call *c = e->call;
    do_ansi(e, c ? c->reply : nullptr, c ? c->reply_size : 0, c ? c->speed_out : nullptr,
            e->last_char);
    e->last_char = 0;
}

// The collected bytes are no sequence: ESC and they are shown as glyphs. A last byte that is
// itself ESC is not shown but starts a new sequence.
void collected_invalid(halcy_state *e, bool last_is_esc) {
    ansi_escape_state &s = e->ansi;
    const uint8_t esc = ESC;
    halcy_text_append(e, &esc, 1);
    halcy_text_append(e, s.buf, last_is_esc ? s.len - 1u : s.len);
    ansi_escape_clear(e);
    e->esc_len = 0;
    if (last_is_esc) {
        halcy_flush_text(e);
        e->esc_len = 1;
    }
}

// One byte of a sequence being collected: a NUL adds nothing; a complete sequence is carried out;
// one that cannot be completed, or that reaches ESC_MAX bytes unfinished, is shown. Returns
// whether the sequence is still being collected. The collector holds fewer than ESC_MAX bytes on
// entry: the byte that reaches the limit decides the sequence.
bool collect_byte(halcy_state *e, uint8_t b) {
    ansi_escape_state &s = e->ansi;
    if (b == NUL)
        return true;
    s.buf[s.len++] = b;
    s.buf[s.len] = 0;
    const esc_class c = esc_step(&s.phase, b);
    if (c == ESC_COMPLETE) {
        dispatch_collected(e);
        return false;
    }
    if (c == ESC_INCOMPLETE && s.len < ESC_MAX)
        return true;
    collected_invalid(e, b == ESC);
    return false;
}

// The ground state with nothing pending: no string, escape, music or font download being
// collected, no literal byte due, nothing in the text buffer and no text hook. There the byte
// loop's rules come down to: printable runs go to the text output, and an ESC opens a sequence.
inline bool ground(const halcy_state *e) {
    return e->ctrl_string_type == CTRL_NONE && e->font_dl_size == 0 && e->esc_len == 0 &&
           !e->music_collecting && !e->literal_pending && e->text_len == 0 && !e->text_hook;
}

// Runs printed straight from the input while a cell hook is set: they lie on one row, one after
// another, from column x up to the console cursor, with nothing but renditions between them, so
// the cells still hold their bytes. They are added to the cells the hook is to hear of
// (halcy_cells_printed_held) once, before anything that may act on those cells or reach a hook.
struct printed_streak {
    int x = 0, y = 0; // x 0: none yet; below 0: none, as no cell hook is set

    // Adds the runs, if any; returns whether the hook was called on the way.
    bool end(halcy_state *e) {
        if (x <= 0)
            return false;
        const int from = x;
        x = 0;
        return halcy_cells_printed_held(e, from, y, linux_state.cursor_x);
    }
};

// The sequence whose bytes after ESC begin at body, when the avail bytes at hand hold it complete:
// it is carried out at once, straight from the input, and its length returned; else 0 and nothing
// changed. The caller has an escape open with nothing collected yet. Collecting the bytes would
// hand the same sequence to the dispatcher in the end. From the ground loop (streak given), a
// streak of printed runs ends before any sequence but a rendition is carried out; when that calls
// a cell hook that leaves the ground state, nothing is taken. It runs once for nearly every sequence of the input, so it is
// inlined into its two callers.
__attribute__((always_inline)) inline size_t
take_sequence(halcy_state *e, const uint8_t *body, size_t avail, printed_streak *streak = nullptr) {
    const char *text = reinterpret_cast<const char *>(body);
    const int32_t esc_len = e->esc_len;
    e->esc_len = 0;
    if (body[0] == '[' && avail > 2) {
        // A rendition (SGR) of digits and ';' only. One that begins with a reset ("0;", "0m", or
        // an omitted first parameter) may have been seen before: its rendition is then known
        // from its bytes alone. The common others are read straight from their bytes.
        const char *params = text + 1;
        const size_t limit = std::min<size_t>(avail, ESC_MAX) - 1;
        const size_t off = halcy_digits_run(params, limit);
        if (off < limit && params[off] == 'm') {
            const std::string_view t(params, off);
            const bool reset_first =
                params[0] == ';' || (params[0] == '0' && (params[1] == ';' || params[1] == 'm'));
            if ((reset_first && sgr_recall(e, t, limit)) || sgr_quick(e, t, limit)) {
                e->last_char = 0;
                return off + 2;
            }
        }
    }
    // Anything but a rendition may act on what the cell hook hears of. A hook called on the way
    // may have left the ground state; the byte loop then takes the sequence.
    if (streak && streak->end(e) && !ground(e)) {
        e->esc_len = esc_len;
        return 0;
    }
    // In the ground loop, an OSC string at hand whole (a hyperlink's start or end) is carried
    // out in one step.
    if (streak && body[0] == ']' && avail > 1) {
        const size_t k = halcy_take_osc(e, body + 1, avail - 1);
        if (k)
            return k + 1;
    }
    halcy_call *c = e->call;
    char *reply = c ? c->reply : nullptr;
    const size_t reply_size = c ? c->reply_size : 0;
    int *speed_out = c ? c->speed_out : nullptr;
    const uint8_t last = e->last_char;
    size_t k =
        body[0] == '[' ? do_csi_quick(e, text, avail, reply, reply_size, speed_out, last) : 0;
    if (!k) {
        k = esc_complete_length(body, avail);
        if (!k) {
            e->esc_len = esc_len;
            return 0;
        }
        do_ansi_bytes(e, text, k, reply, reply_size, speed_out, last);
    }
    e->last_char = 0;
    return k;
}

// One turn of the ground loop of a write that may stop is done (its bytes are charged with the
// step that took them); every HOLD_CLOCK_STEPS turns the clock is read. Whether the write goes
// on.
inline bool hold_goes_on(uint32_t *steps) {
    if (++*steps % HOLD_CLOCK_STEPS == 0)
        console_hold_overdue();
    return linux_state.work < linux_state.work_stop_at;
}

// The byte loop in the ground state: runs of printable bytes are printed straight from the input,
// and sequences complete in the input are carried out at once. Returns the number of bytes taken;
// the first byte not taken is a control byte the loop acts on or an escape not complete in the
// input. Without a text hook, printing a run as soon as it ends gives what collecting it in the
// text buffer and printing it at the next byte that flushes gives: the printed cells do not
// depend on where a run is cut, nothing happens between the end of the run and that byte, and
// the log receives the same bytes in the same order.
// MayStop: the write may stop once the console's work count reaches its stop (a bridge's write);
// the loop of a write that never stops carries none of those checks.
template <bool MayStop> size_t feed_ground_as(halcy_state *e, const uint8_t *p, size_t n) {
    size_t i = 0;
    // The column up to which plain runs are written straight to the console (halcy_plain_limit);
    // 0 until it is needed, and again after anything but such a run or a rendition. Whether a
    // cell hook is set is taken with it (only a hook or a sequence other than a rendition can
    // change that, and both end the column).
    int print_limit = 0;
    printed_streak streak;
    // A macro invoked here is replayed from the replay stack before the bytes after it.
    const uint32_t replays = e->replay_depth;
    uint32_t steps = 0;
    do {
        bool controls = false;
        bool cut = false;
        // A run may scroll at each line feed in it and at each wrap: in a write that may stop it
        // is taken in pieces of what the work left may scroll, so that the write can stop
        // between two of them.
        const size_t j = i + (MayStop ? halcy_text_piece(p + i, n - i, &controls, &cut)
                                      : halcy_text_run(p + i, n - i, &controls));
        if (j > i) {
            e->last_char = p[j - 1];
            if (!controls && print_limit == 0) {
                print_limit = halcy_plain_limit(e);
                // No streak is open here: anything that ends the column ends it first.
                streak.x = e->cell_hooks_enabled && e->cell_cb ? 0 : -1;
            }
            if (!controls && print_limit != 0 && vidkit_write_row_held(p + i, j - i, print_limit)) {
                if (streak.x == 0) {
                    // The run moved the cursor on by its length.
                    streak.x = linux_state.cursor_x - int(j - i);
                    streak.y = linux_state.cursor_y;
                }
                i = j;
                if (i == n)
                    break;
            } else {
                // The hook hears of the streak's cells before those of the run.
                streak.end(e);
                halcy_puts_run(e, p + i, j - i, !controls);
                print_limit = 0;
                i = j;
                // Printing changes none of what makes the ground state, unless a hook ran.
                if (i == n || (e->cell_hooks_enabled && !ground(e)))
                    return i;
                if (cut)
                    continue;
            }
        }
        if (p[i] != ESC)
            break;
        // What ESC does here (flush an empty buffer, open an escape) followed by the escape rule.
        e->esc_len = 1;
        const size_t k = i + 1 < n ? take_sequence(e, p + i + 1, n - i - 1, &streak) : 0;
        if (!k) {
            e->esc_len = 0;
            break;
        }
        i += 1 + k;
        // A CSI sequence with the final byte m is a rendition (or nothing), which leaves the
        // ground state, the cursor and the edges as they were.
        if (!(p[i - 1] == 'm' && k > 1 && p[i - k] == '[')) {
            print_limit = 0;
            if (i < n && (!ground(e) || e->replay_depth != replays ||
                          (e->rep_left | e->rep_push | e->rep_after | e->sixel.ending)))
                break;
        }
        // A write that may stop ends here once it has done its share of work (a macro's bytes
        // can be a megabyte of sequences and lines); every so many turns the clock is read (see
        // work_done).
    } while (i < n && (!MayStop || hold_goes_on(&steps)));
    streak.end(e);
    return i;
}

size_t feed_ground(halcy_state *e, const uint8_t *p, size_t n) {
    // Whether there is a bound is set for the whole write.
    return linux_state.work_stop_at == UINT64_MAX ? feed_ground_as<false>(e, p, n)
                                                  : feed_ground_as<true>(e, p, n);
}

// Writes one byte as a glyph at the cursor whatever its value (NUL-literal mode).
void put_literal(halcy_state *e, uint8_t b) {
    halcy_flush_text(e);
    screen_cell cell = {e->term_attr, b, uint8_t(vidkit_attrfont()), 0, e->term_fg, e->term_bg};
    int x, y, sx, sy;
    halcy_cursor_get(e, &x, &y);
    sx = x;
    sy = y;
    coord_conv_xy(e, FRAME_CURRENT, FRAME_SCREEN, &sx, &sy);
    vidkit_vmem_puttext(sx, sy, sx, sy, &cell);
    advance_char(e, &x, &y, 1);
    e->literal_pending = 0;
}

void plain_byte(halcy_state *e, uint8_t b) {
    if (e->literal_pending) {
        put_literal(e, b);
        return;
    }
    switch (b) {
    case NUL:
        if (e->literal_mode)
            e->literal_pending = 1;
        e->last_char = 0;
        break;
    case BEL:
        halcy_flush_text(e);
        halcy_log_byte(e, b);
        if (!e->quiet)
            vidkit_putch(BEL);
        e->last_char = 0;
        break;
    case FF:
        halcy_flush_text(e);
        halcy_log_byte(e, b);
        halcy_clearscreen(e);
        vidkit_gotoxy(1, 1);
        e->last_char = 0;
        break;
    case ESC:
        halcy_flush_text(e);
        e->esc_len = 1;
        break;
    default:
        halcy_text_append(e, &b, 1);
        e->last_char = b;
        break;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Escape grammar

esc_class esc_step(esc_phase *phase, uint8_t b) {
    switch (*phase) {
    case ESC_PHASE_START:
        if (in(b, 0x20, 0x2F)) {
            *phase = ESC_PHASE_INTER;
            return ESC_INCOMPLETE;
        }
        if (b == '[') {
            *phase = ESC_PHASE_CSI;
            return ESC_INCOMPLETE;
        }
        return in(b, 0x30, 0x7E) ? ESC_COMPLETE : ESC_INVALID;
    case ESC_PHASE_INTER:
        if (in(b, 0x20, 0x2F))
            return ESC_INCOMPLETE;
        return in(b, 0x30, 0x7E) ? ESC_COMPLETE : ESC_INVALID;
    case ESC_PHASE_CSI:
        // A private marker first lets the parameter bytes run up to '?'.
        if (in(b, '<', '?')) {
            *phase = ESC_PHASE_PRIVATE;
            return ESC_INCOMPLETE;
        }
        [[fallthrough]];
    case ESC_PHASE_PARAMS:
        if (in(b, 0x30, 0x3B)) {
            *phase = ESC_PHASE_PARAMS;
            return ESC_INCOMPLETE;
        }
        break;
    case ESC_PHASE_PRIVATE:
        if (in(b, 0x30, 0x3F))
            return ESC_INCOMPLETE;
        break;
    case ESC_PHASE_CSI_INTER: break;
    }
    // After the parameter bytes: intermediates, then a final.
    if (in(b, 0x20, 0x2F)) {
        *phase = ESC_PHASE_CSI_INTER;
        return ESC_INCOMPLETE;
    }
    return in(b, 0x40, 0x7E) ? ESC_COMPLETE : ESC_INVALID;
}

esc_class esc_classify(const uint8_t *buf, size_t len) {
    esc_phase phase = ESC_PHASE_START;
    for (size_t i = 0; i < len; ++i) {
        const esc_class c = esc_step(&phase, buf[i]);
        if (c != ESC_INCOMPLETE)
            return c;
    }
    return ESC_INCOMPLETE;
}

size_t esc_complete_length(const uint8_t *p, size_t n) {
    n = std::min<size_t>(n, ESC_MAX);
    esc_phase phase = ESC_PHASE_START;
    for (size_t i = 0; i < n; ++i) {
        // Parameter bytes are the bulk of long sequences: take a run of them at once.
        if (phase == ESC_PHASE_PARAMS) {
            i += halcy_digits_run(reinterpret_cast<const char *>(p + i), n - i);
            if (i == n)
                break;
        }
        const esc_class c = esc_step(&phase, p[i]);
        if (c == ESC_COMPLETE)
            return i + 1;
        if (c == ESC_INVALID)
            return 0;
    }
    return 0;
}

void ansi_escape_clear(halcy_state *e) {
    e->ansi.len = 0;
    e->ansi.buf[0] = 0;
    e->ansi.phase = ESC_PHASE_START;
}

// ---------------------------------------------------------------------------------------------
// The emulation's operations

size_t ansi_escape(halcy_state *e, const uint8_t *p, size_t n) {
    ansi_escape_state &s = e->ansi;
    // A whole sequence at hand is taken in one step, straight from the input.
    if (s.len == 0) {
        const size_t k = take_sequence(e, p, n);
        if (k)
            return k;
    }
    size_t i = 0;
    while (i < n) {
        if (s.phase == ESC_PHASE_PARAMS) {
            // Digits and ';' leave the sequence unfinished; a run of them is taken at once, short
            // of the byte that would reach the length limit, which decides the sequence.
            const size_t run = halcy_digits_run(reinterpret_cast<const char *>(p + i),
                                                std::min<size_t>(n - i, ESC_MAX - 1 - s.len));
            if (run) {
                memcpy(s.buf + s.len, p + i, run);
                s.len = uint16_t(s.len + run);
                s.buf[s.len] = 0;
                i += run;
                continue;
            }
        }
        if (!collect_byte(e, p[i++]))
            break;
    }
    return i;
}

size_t ansi_plain(halcy_state *e, const uint8_t *p, size_t n) {
    if (ground(e)) {
        // Runs and whole sequences in one step; a byte the ground loop leaves (a control byte it
        // does not take, an escape not complete in the input) goes to the byte rule.
        const size_t j = feed_ground(e, p, n);
        if (j)
            return j;
    } else if (!e->literal_pending && !ansi_stops.stop[p[0]]) {
        // Plain text: the whole run up to the next byte the loop acts on, keeping the rule that
        // the buffer is flushed once it holds TEXT_FLUSH_AT bytes.
        const size_t limit = std::min<size_t>(n, TEXT_FLUSH_AT - e->text_len);
        if (linux_state.work_stop_at != UINT64_MAX) {
            // In a write that may stop, a piece of what the work left pays for, printed at once
            // when it holds controls: a buffer of line feeds is a thousand scrolls.
            bool controls = false, cut = false;
            const size_t j = halcy_text_piece(p, limit, &controls, &cut);
            halcy_text_append(e, p, j);
            e->last_char = p[j - 1];
            if (controls)
                halcy_flush_text(e);
            return j;
        }
        size_t j = 1;
        while (j < limit && !ansi_stops.stop[p[j]])
            ++j;
        halcy_text_append(e, p, j);
        e->last_char = p[j - 1];
        return j;
    }
    plain_byte(e, p[0]);
    return 1;
}

const halcy_emu_ops ansi_ops = {
    .escape = ansi_escape,
    .plain = ansi_plain,
    .reset = nullptr,
    .start = nullptr,
    .fix_line = nullptr,
    .row_defaults = nullptr,
    .cursor_moved = nullptr,
    .autowrap = true,
    .wrap_to_top = false,
    .vertical_wrap = false,
};
