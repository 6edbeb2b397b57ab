// The terminal engine's record, life cycle, byte loop, control-string collection and text output
// with the line-wrap rule. The engine has no lock of its own: the host bridge calls it with its
// bridge lock held, and console operations take the console lock inside.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <new>

#include "console/halcy_internal.h"
#include "quillexcore/runtime_base.h"

relaxed<int32_t> puttext_can_move{0};
relaxed<int32_t> hold_update{0};
relaxed<int32_t> _wscroll{0};
relaxed<bool> halcy_folds_off{false};
relaxed<uint64_t> halcy_count_steps{0};

const int32_t halcy_tabs[HALCY_TAB_STOPS] = {1,  9,  17, 25,  33,  41,  49,  57,  65, 73,
                                             81, 89, 97, 105, 113, 121, 129, 137, 145};

namespace {

enum : uint8_t {
    NUL = 0x00,
    BEL = 0x07,
    BS = 0x08,
    TAB = 0x09,
    LF = 0x0A,
    FF = 0x0C,
    CR = 0x0D,
    ESC = 0x1B,
    DEL = 0x7F
};

const char da_reply_text[] = "\x1b[=72;97;108;99;121;1;324c";

bool origin(const halcy_state *e) { return e->mode_flags & MODE_ORIGIN; }

struct stop_table {
    bool stop[256];
};

// Bytes that end a printable run inside halcy_puts.
constexpr stop_table make_puts_stops() {
    stop_table t{};
    t.stop[BEL] = t.stop[BS] = t.stop[TAB] = t.stop[LF] = t.stop[CR] = true;
    return t;
}
constexpr stop_table puts_stops = make_puts_stops();

// ---- control strings

// A string's buffer doubles as it fills, until it outgrows CTRL_STRING_JUMP: then it takes the
// limit at once. A buffer that large is mapped afresh by the allocator and never grows again,
// while doubling on the way would copy up to half the limit within one write (with the bridge
// lock held), and pages of it that are never written cost nothing.
constexpr uint64_t CTRL_STRING_JUMP = uint64_t(1) << 20;

uint64_t grown_cap(uint64_t doubled) {
    return doubled > CTRL_STRING_JUMP && doubled <= CTRL_STRING_MAX ? CTRL_STRING_MAX : doubled;
}

// Stores one byte of a control string, keeping the text NUL-terminated and growing the buffer
// as it fills; a string that would outgrow the limit, or cannot grow, loses its text. Returns
// false when the byte could not be stored because the buffer was lost.
bool ctrl_store(halcy_state *e, uint8_t b) {
    if (!e->ctrl_string)
        return false;
    e->ctrl_string[e->ctrl_string_len++] = b;
    e->ctrl_string[e->ctrl_string_len] = 0;
    if (e->ctrl_string_len + 1 >= e->ctrl_string_cap) {
        const uint64_t cap = grown_cap(e->ctrl_string_cap * 2);
        void *grown = cap > CTRL_STRING_MAX ? nullptr : realloc(e->ctrl_string, cap);
        if (!grown) {
            free(e->ctrl_string);
            e->ctrl_string = nullptr;
            e->ctrl_string_len = e->ctrl_string_cap = 0;
            return false;
        }
        e->ctrl_string = static_cast<uint8_t *>(grown);
        e->ctrl_string_cap = cap;
    }
    return true;
}

// Bytes that a run of APC, OSC or PM text stops at: BEL and ESC end the string and the other
// C0 controls (but BS to CR) and DEL drop it; above 0x7F an OSC string goes on and the others are
// dropped. Index 0 is for OSC, 1 for APC and PM.
struct string_stop_table {
    bool stop[2][256];
};
constexpr string_stop_table make_string_stops() {
    string_stop_table t{};
    for (int k = 0; k < 2; ++k)
        for (int b = 0; b < 256; ++b)
            t.stop[k][b] = (b < 0x20 && !(b >= BS && b <= CR)) || b == DEL || (k == 1 && b >= 0x80);
    return t;
}
constexpr string_stop_table string_stops = make_string_stops();

// Stores n bytes of a control string at once: the text, buffer and loss are those of storing
// them with ctrl_store one at a time.
void ctrl_store_run(halcy_state *e, const uint8_t *p, size_t n) {
    if (!e->ctrl_string)
        return;
    const uint64_t len = e->ctrl_string_len + n;
    uint64_t cap = e->ctrl_string_cap;
    while (len + 1 >= cap && cap <= CTRL_STRING_MAX)
        cap = grown_cap(cap * 2);
    if (cap != e->ctrl_string_cap) {
        void *grown = cap > CTRL_STRING_MAX ? nullptr : realloc(e->ctrl_string, cap);
        if (!grown) {
            free(e->ctrl_string);
            e->ctrl_string = nullptr;
            e->ctrl_string_len = e->ctrl_string_cap = 0;
            return;
        }
        e->ctrl_string = static_cast<uint8_t *>(grown);
        e->ctrl_string_cap = cap;
    }
    memcpy(e->ctrl_string + e->ctrl_string_len, p, n);
    e->ctrl_string_len = len;
    e->ctrl_string[len] = 0;
}

// The length of the run of bytes from p that an APC, OSC or PM string stores as they come.
size_t ctrl_string_run(const halcy_state *e, const uint8_t *p, size_t n) {
    const bool *stop = string_stops.stop[e->ctrl_string_type == CTRL_OSC ? 0 : 1];
    size_t k = 0;
    while (k < n && !stop[p[k]])
        ++k;
    return k;
}

void ctrl_empty_text(halcy_state *e) {
    if (e->ctrl_string)
        e->ctrl_string[0] = 0;
    e->ctrl_string_len = 0;
    e->dcs_prefix = 0;
}

bool is_dcs_param(uint8_t b) { return b >= 0x30 && b <= 0x3B && b != ':'; }

// Reads up to three decimal numbers separated by ';' from text[0, end); missing ones are 0 and
// long digit strings saturate.
void read_three_numbers(const uint8_t *text, uint64_t end, uint64_t out[3]) {
    out[0] = out[1] = out[2] = 0;
    int k = 0;
    for (uint64_t i = 0; i < end && k < 3; ++i) {
        const uint8_t b = text[i];
        if (b == ';') {
            ++k;
        } else if (b >= '0' && b <= '9') {
            const uint64_t d = b - '0';
            out[k] = out[k] > (UINT64_MAX - d) / 10 ? UINT64_MAX : out[k] * 10 + d;
        }
    }
}

// After each stored DCS byte: decides whether the string is a sixel image or a macro definition.
// The parameter prefix examined so far is remembered, so that each byte costs constant time
// however long the string grows; the result is the same as examining the whole text each time.
void dcs_examine(halcy_state *e) {
    const uint8_t *t = e->ctrl_string;
    const uint64_t len = e->ctrl_string_len;
    if (!t)
        return;
    if (e->sixel.sixel_state == 1 || e->macro_state == 1) {
        while (e->dcs_prefix < len && is_dcs_param(t[e->dcs_prefix]))
            ++e->dcs_prefix;
    }
    const uint64_t p = e->dcs_prefix;
    const bool stopped = p < len;
    // From state 2 on, the image's bytes go to sixel_take and never reach here.
    if (e->sixel.sixel_state == 1 && stopped) {
        if (t[p] == 'q' && sixel_begin(e)) {
            ctrl_empty_text(e);
            e->sixel.sixel_state = 2;
            e->macro_state = 0;
        } else {
            e->sixel.sixel_state = 0;
        }
    }
    if (e->macro_state == 1 && e->ctrl_string_len > e->dcs_prefix) {
        const uint64_t q = e->dcs_prefix;
        if (t[q] != '!') {
            e->macro_state = 0;
        } else if (q + 1 < e->ctrl_string_len) {
            uint64_t n[3];
            read_three_numbers(t, q, n);
            if (t[q + 1] == 'z' && n[0] < MACRO_SLOTS && n[1] < 2 && n[2] < 2) {
                memcpy(e->macro_def, n, sizeof n);
                ctrl_empty_text(e);
                e->macro_state = 2;
            } else {
                e->macro_state = 0;
            }
        }
    } else if (e->macro_state == 2) {
        parse_macro_string(e);
    }
}

// One byte of an APC, DCS, OSC or PM string.
void ctrl_string_byte(halcy_state *e, uint8_t b) {
    const int type = e->ctrl_string_type;
    if (b == BEL) {
        if (type == CTRL_OSC) {
            // BEL ends an OSC string exactly as ST does.
            halcy_flush_text(e);
            halcy_dispatch(e, "\\", 1);
        } else {
            ctrl_string_drop(e);
        }
        return;
    }
    if (b == ESC) {
        halcy_flush_text(e);
        e->esc_len = 1;
        return;
    }
    const bool forbidden = b <= 0x06 || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F) ||
                           b == DEL || (b >= 0x80 && type != CTRL_OSC);
    if (forbidden) {
        ctrl_string_drop(e);
        return;
    }
    ctrl_store(e, b);
    if (type == CTRL_DCS)
        dcs_examine(e);
}

// One byte of an SOS string. ESC is stored; ESC X and ESC \ end the string, and the two bytes
// are then fed again so that ESC \ is a string end and ESC X opens a new string.
void sos_byte(halcy_state *e, uint8_t b) {
    if (!e->ctrl_string) {
        ctrl_string_drop(e);
        return;
    }
    if ((b == 'X' || b == '\\') && e->ctrl_string_len > 0 &&
        e->ctrl_string[e->ctrl_string_len - 1] == ESC) {
        ctrl_string_drop(e);
        if (e->call && e->call->reply) {
            const uint8_t again[2] = {ESC, b};
            halcy_feed(e, again, 2);
        }
        return;
    }
    if (!ctrl_store(e, b))
        ctrl_string_drop(e);
}

void font_download_byte(halcy_state *e, uint8_t b) {
    if (e->font_dl_received >= 0 && e->font_dl_received < int32_t(FONT_DL_BUF))
        e->font_dl_buf[e->font_dl_received++] = b;
    if (e->font_dl_received < e->font_dl_size && e->font_dl_received < int32_t(FONT_DL_BUF))
        return;
    const int size = e->font_dl_received;
    auto *block = static_cast<uint8_t *>(malloc(size_t(size)));
    if (block) {
        memcpy(block, e->font_dl_buf, size_t(size));
        if (e->font_dl_slot >= 45 && e->font_dl_slot <= 255) {
            console_hold_pause outside;
            vidkit_replace_font(e->font_dl_slot, strdup("Remote Defined Font"), block, size);
        } else
            free(block);
    }
    e->font_dl_size = 0;
}

// ---- the emulations

// Indexed by halcy_emulation.
const halcy_emu_ops *const emu_table[] = {
    &ansi_ops,    // EMU_ANSI
    &petscii_ops, // EMU_PETSCII
    &atascii_ops, // EMU_ATASCII
    &prestel_ops, // EMU_PRESTEL
    &beeb7_ops,   // EMU_BEEB7
    &vt52_ops,    // EMU_ATARIST_VT52
};

void free_sixel(halcy_state *e) {
    free(e->sixel.band_pixels);
    free(e->sixel.band_mask);
    e->sixel = halcy_sixel{};
}

void free_ext_texts(halcy_state *e) {
    halcy_drop_ext_text(e, &e->fg_ext_text);
    halcy_drop_ext_text(e, &e->bg_ext_text);
}

// The attribute new text starts with: the console's, or 15 in the Commodore modes.
uint8_t console_start_attr() {
    text_info ti;
    vidkit_gettextinfo(&ti);
    return (ti.current_mode >= 147 && ti.current_mode <= 149) ? 15 : ti.text_attr;
}

// Whether the run printing of halcy_puts must go byte by byte: a teletext emulation re-evaluates
// the row after every byte.
bool print_per_byte(const halcy_state *e) { return e->emu->fix_line != nullptr; }

// Whether the next piece of a run must go byte by byte: as print_per_byte at the run's start,
// except that a teletext row that allows it takes a piece whole (its evaluation replays the
// bytes). Asked for each piece: a teletext row may need it only until its first evaluation.
bool piece_per_byte(const halcy_state *e, bool per_byte) {
    return per_byte &&
           !(e->emu->fix_line && e->teletext.runs_whole && !(e->cell_hooks_enabled && e->cell_cb));
}

// The nearest right edge at or after column x in the current frame, or INT_MAX when x lies
// beyond every edge.
int next_right_edge(const halcy_state *e, int x) {
    const int rm = origin(e) ? e->right_margin - e->left_margin + 1 : e->right_margin;
    if (x <= rm)
        return rm;
    if (!origin(e) && x <= e->term_width)
        return e->term_width;
    return INT_MAX;
}

// Copies n bytes, n at most 16, with a few fixed-size moves: the runs between renditions are a
// handful of bytes, for which calling memcpy costs more than the copy.
inline void copy_short(uint8_t *dst, const uint8_t *src, size_t n) {
    if (n >= 8) {
        uint64_t a, b;
        memcpy(&a, src, 8);
        memcpy(&b, src + n - 8, 8);
        memcpy(dst, &a, 8);
        memcpy(dst + n - 8, &b, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        memcpy(&a, src, 4);
        memcpy(&b, src + n - 4, 4);
        memcpy(dst, &a, 4);
        memcpy(dst + n - 4, &b, 4);
    } else if (n >= 2) {
        uint16_t a, b;
        memcpy(&a, src, 2);
        memcpy(&b, src + n - 2, 2);
        memcpy(dst, &a, 2);
        memcpy(dst + n - 2, &b, 2);
    } else if (n == 1) {
        dst[0] = src[0];
    }
}

// cells_printed_at for the runs that are not short ones continuing the cells not yet told.
// Returns whether the hook was called.
__attribute__((noinline)) bool cells_printed_slow(halcy_state *e, int sx, int sy,
                                                  const uint8_t *bytes, size_t n) {
    uint32_t len = e->cell_run_len;
    bool called = false;
    if (len && (sy != e->cell_run_y || int64_t(sx) != int64_t(e->cell_run_x) + len ||
                n > CELL_RUN_MAX - len)) {
        halcy_tell_cells(e);
        called = true;
        len = 0;
    }
    if (!e->call || n > CELL_RUN_MAX) {
        e->cell_cb(e, sx, sy, bytes, n);
        return true;
    }
    if (len == 0) {
        e->cell_run_x = sx;
        e->cell_run_y = sy;
    }
    memcpy(e->cell_run_bytes + len, bytes, n);
    e->cell_run_len = len + uint32_t(n);
    return called;
}

// A run of n bytes printed from screen cell (sx, sy): the cell hook hears of it at once outside
// halcy_write, and within one as part of the row's run of cells not yet told. Returns whether the
// hook may have been called.
inline bool cells_printed_at(halcy_state *e, int sx, int sy, const uint8_t *bytes, size_t n) {
    const uint32_t len = e->cell_run_len;
    if (len && sy == e->cell_run_y && int64_t(sx) == int64_t(e->cell_run_x) + len && n <= 16 &&
        n <= CELL_RUN_MAX - len) {
        copy_short(e->cell_run_bytes + len, bytes, n);
        e->cell_run_len = len + uint32_t(n);
        return false;
    }
    return cells_printed_slow(e, sx, sy, bytes, n);
}

// cells_printed_at for a run about to be printed from (x, y) in the current frame.
inline void cells_printed(halcy_state *e, int x, int y, const uint8_t *bytes, size_t n) {
    int64_t dx, dy;
    halcy_frame_offset(e, FRAME_CURRENT, &dx, &dy);
    cells_printed_at(e, halcy_clamp_int(x + dx), halcy_clamp_int(y + dy), bytes, n);
}

// An OSC string of k bytes at p, its end at hand: ESC ] opens the string, the run is stored as
// the string's byte rule stores it, and BEL or ST ends it as the dispatcher ends it.
__attribute__((noinline)) void osc_string_whole(halcy_state *e, const uint8_t *p, size_t k) {
    ctrl_string_start(e, CTRL_OSC);
    e->last_char = 0;
    if (k)
        ctrl_store_run(e, p, k);
    halcy_dispatch(e, "\\", 1);
}

} // namespace

void halcy_tell_cells(halcy_state *e) {
    const uint32_t n = e->cell_run_len;
    if (n == 0)
        return;
    e->cell_run_len = 0;
    // The cells were printed while the hook was enabled.
    if (e->cell_cb)
        e->cell_cb(e, e->cell_run_x, e->cell_run_y, e->cell_run_bytes, n);
}

size_t halcy_take_osc(halcy_state *e, const uint8_t *p, size_t n) {
    const bool *stop = string_stops.stop[0];
    size_t k = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time up to the first C0 control or DEL; the table decides from there.
    const __m128i below_space = _mm_set1_epi8(0x1F);
    for (; k + 16 <= n; k += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k));
        const unsigned found =
            unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, below_space), v),
                                                    _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)))));
        if (found) {
            k += unsigned(__builtin_ctz(found));
            break;
        }
    }
#endif
    while (k < n && !stop[p[k]])
        ++k;
    size_t taken;
    if (k < n && p[k] == BEL)
        taken = k + 1;
    else if (k + 1 < n && p[k] == ESC && p[k + 1] == '\\')
        taken = k + 2;
    else
        return 0;
    e->esc_len = 0;
    // A hyperlink (OSC 8) is neither a palette string nor any other the engine consumes itself,
    // and with no string, image or buffer open, opening, storing and ending it leaves nothing of
    // its own behind: what remains is telling the cells printed so far and handing the text to
    // the hook. The hook reads the text where it lies in the input, which stays in place for the
    // whole write (the hook's text has its length, not a NUL, at its end).
    if (k >= 2 && p[0] == '8' && p[1] == ';' && k < CTRL_STRING_START && e->ctrl_spare &&
        !e->ctrl_string && e->ctrl_string_type == CTRL_NONE && e->sixel.sixel_state == 0) {
        e->ctrl_string_len = e->ctrl_string_cap = 0;
        e->dcs_prefix = 0;
        e->last_char = 0;
        halcy_tell_cells(e);
        console_charge(HANDLER_WORK + k);
        if (e->osc_cb)
            e->osc_cb(e, reinterpret_cast<const char *>(p), k);
        e->last_char = 0;
        return taken;
    }
    osc_string_whole(e, p, k);
    return taken;
}

const halcy_emu_ops *halcy_emu_for(int emulation) {
    constexpr int count = int(sizeof emu_table / sizeof emu_table[0]);
    return emulation >= 0 && emulation < count ? emu_table[emulation] : &ansi_ops;
}

// ---------------------------------------------------------------------------------------------
// Text and sequences for the emulations' byte rules

void halcy_text_append(halcy_state *e, const uint8_t *p, size_t n) {
    n = std::min<size_t>(n, TEXT_BUF_SIZE - 1 - e->text_len);
    memcpy(e->text + e->text_len, p, n);
    e->text_len += uint32_t(n);
}

void halcy_log_byte(halcy_state *e, uint8_t b) {
    if (e->log_mode == 1 && e->log_file)
        fputc(b, e->log_file);
}

void halcy_dispatch(halcy_state *e, const char *body, size_t len) {
    halcy_call *c = e->call;
    do_ansi_bytes(e, body, len, c ? c->reply : nullptr, c ? c->reply_size : 0,
                  c ? c->speed_out : nullptr, e->last_char);
    e->last_char = 0;
}

// ---------------------------------------------------------------------------------------------
// Frames and edges in the current frame

bool halcy_at_right_edge(const halcy_state *e, int x) {
    const int rm = origin(e) ? e->right_margin - e->left_margin + 1 : e->right_margin;
    return x == rm || (!origin(e) && x == e->term_width);
}

int halcy_bottom_row(const halcy_state *e) {
    return origin(e) ? e->bottom_margin - e->top_margin + 1 : e->bottom_margin;
}

int halcy_last_row(const halcy_state *e) {
    return origin(e) ? e->bottom_margin - e->top_margin + 1 : e->term_height;
}

int halcy_left_col(const halcy_state *e) { return origin(e) ? 1 : e->left_margin; }
int halcy_top_row(const halcy_state *e) { return origin(e) ? 1 : e->top_margin; }

// ---------------------------------------------------------------------------------------------
// Control strings

bool ctrl_string_start(halcy_state *e, int type) {
    // A string opened inside an image ends the image first.
    if (e->sixel.sixel_state == 2)
        sixel_end(e, true);
    ctrl_string_recycle(e, e->ctrl_string, e->ctrl_string_cap);
    e->ctrl_string =
        e->ctrl_spare ? e->ctrl_spare : static_cast<uint8_t *>(malloc(CTRL_STRING_START));
    e->ctrl_spare = nullptr;
    e->ctrl_string_len = 0;
    e->ctrl_string_cap = e->ctrl_string ? CTRL_STRING_START : 0;
    if (e->ctrl_string)
        e->ctrl_string[0] = 0;
    e->dcs_prefix = 0;
    e->ctrl_string_type = type;
    return e->ctrl_string != nullptr;
}

void ctrl_string_drop(halcy_state *e) {
    // An image cut off mid-stream still gets its end: cursor shown and back in place, buffers
    // freed.
    if (e->sixel.sixel_state == 2)
        sixel_end(e, true);
    e->ctrl_string_type = CTRL_NONE;
    ctrl_string_recycle(e, e->ctrl_string, e->ctrl_string_cap);
    e->ctrl_string = nullptr;
    e->ctrl_string_len = e->ctrl_string_cap = 0;
    e->dcs_prefix = 0;
    e->sixel.sixel_state = 0;
}

void ctrl_string_recycle(halcy_state *e, uint8_t *text, uint64_t cap) {
    if (text && cap == CTRL_STRING_START && !e->ctrl_spare)
        e->ctrl_spare = text;
    else
        free(text);
}

// ---------------------------------------------------------------------------------------------
// Life cycle

halcy_state *halcy_init(int height, int width, int term_x, int term_y, int scrollback_lines,
                        int scrollback_width, screen_cell *scrollback_cells,
                        int emulation) noexcept {
    auto *e = new (std::nothrow) halcy_state{};
    if (!e)
        return nullptr;
    e->term_y = term_y;
    e->term_height = std::max(height, 1);
    e->term_x = term_x;
    e->term_width = std::max(width, 1);
    if (scrollback_cells && scrollback_lines > 0 && scrollback_width > 0) {
        e->scrollback_lines = scrollback_lines;
        e->scrollback_width = scrollback_width;
        e->scrollback_cells = scrollback_cells;
    }
    e->emulation = emulation;
    e->emu = halcy_emu_for(emulation);
    e->log_mode = 0;
    e->log_file = nullptr;
    e->last_column_flags = 0;
    halcy_reset(e);
    if (e->scrollback_cells)
        memset(e->scrollback_cells, 0,
               size_t(e->scrollback_lines) * size_t(e->scrollback_width) * sizeof(screen_cell));
    e->scrollback_used_width = 0;
    memcpy(e->da_reply, da_reply_text, sizeof da_reply_text);
    if (e->music_thread_started == 0)
        music_thread_start(e);
    if (e->emu->start)
        e->emu->start(e);
    return e;
}

void halcy_start(halcy_state *e) noexcept {
    if (!e || e->started)
        return;
    e->term_attr = console_start_attr();
    // The start colours are the attribute's nibbles, palette indexes 0-15 of the video mode,
    // as every later colour change sets them.
    e->term_fg = e->term_attr & 0x0Fu;
    e->term_bg = (e->term_attr >> 4) & 0x0Fu;
    free_ext_texts(e);
    vidkit_textattr(e->term_attr);
    vidkit_setcolour(e->term_fg, e->term_bg);
    vidkit_setcursortype(e->cursor_shape);
    e->started = 1;
    setwindow(e);
    halcy_clearscreen(e);
    halcy_gotoxy(e, 1, 1);
}

void halcy_reset(halcy_state *e) noexcept {
    if (!e)
        return;
    const int slot1 = vidkit_getfont(1);
    for (int32_t &f : e->font_slots)
        f = slot1;
    e->top_margin = 1;
    e->bottom_margin = e->term_height;
    e->left_margin = 1;
    e->right_margin = e->term_width;
    ansi_escape_clear(e);
    e->saved_cursor_x = e->saved_cursor_y = 0;
    e->esc_len = 0;
    ctrl_string_drop(e);
    e->music_buf[0] = 0;
    e->music_style = 0;
    e->music_foreground = 1;
    e->music_mode = 1;
    e->music_collecting = 0;
    e->music_tempo = 120;
    e->music_octave = 4;
    e->music_length = 4;
    // The whole history is forgotten with the position: a reader walks back from the position,
    // so keeping the old fill count would show stale rows as the newest lines.
    e->scrollback_pos = 0;
    e->scrollback_filled = 0;
    e->scrollback_start = 0;
    e->cursor_shape = VDK_NORMALCURSOR;
    e->mode_flags = MODE_SIXEL_SCROLL | MODE_BACKARROW_BS;
    if (e->emu->autowrap)
        e->mode_flags |= MODE_AUTOWRAP;
    e->term_cursor_x = e->term_cursor_y = 1;

    free(e->tabs);
    e->tabs = static_cast<int32_t *>(malloc(sizeof halcy_tabs));
    e->tab_count = e->tabs ? HALCY_TAB_STOPS : 0;
    if (e->tabs)
        memcpy(e->tabs, halcy_tabs, sizeof halcy_tabs);

    e->reverse_on = e->negative = 0;
    e->font_select_result = 99;
    e->saved_modes = e->saved_modes_mask = 0;
    e->underline = 0;

    e->term_attr = console_start_attr();
    e->term_fg = e->term_attr & 0x0Fu;
    e->term_bg = (e->term_attr >> 4) & 0x0Fu;

    e->literal_mode = e->literal_pending = 0;
    if (e->last_column_flags & LCF_LOCKED)
        e->last_column_flags &= ~LCF_WRAP_PENDING;
    else
        e->last_column_flags &= ~(LCF_WRAP_PENDING | LCF_DELAYED_WRAP);
    free_ext_texts(e);
    free_sixel(e);
    macro_free_all(e);
    e->rep_left = e->rep_push = e->rep_after = 0;

    setwindow(e);

    if (e->emu->reset)
        e->emu->reset(e);

    if (vdk_api.options & VDK_OPT_EXTENDED_PALETTE) {
        for (int i = 0; i < DAC_ENTRIES; ++i)
            vidkit_setpalette(uint32_t(16 + i), uint16_t(dac_default[i][0] * 257),
                              uint16_t(dac_default[i][1] * 257), uint16_t(dac_default[i][2] * 257));
        auto rgb = [](int i) {
            return uint32_t(dac_default[i][0]) << 16 | uint32_t(dac_default[i][1]) << 8 |
                   dac_default[i][2];
        };
        e->default_fg_rgb = rgb(7);
        e->default_bg_rgb = rgb(0);
    }

    static const int mouse_modes[] = {9, 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1015};
    for (int m : mouse_modes) {
        if (!e->mouse_change_cb)
            break;
        console_hold_pause outside;
        e->mouse_change_cb(m, 0, e->mouse_change_cb_data);
    }
}

void halcy_end(halcy_state *e, int free_fonts) noexcept {
    if (!e)
        return;
    if (e->log_file) {
        fclose(e->log_file);
        e->log_file = nullptr;
        e->log_mode = 0;
    }
    if (free_fonts) {
        for (int i = 45; i <= 255; ++i) {
            font_entry &f = conio_fontdata[i];
            free(f.eight_by_sixteen);
            free(f.eight_by_fourteen);
            free(f.eight_by_eight);
            free(f.twelve_by_twenty);
            free(f.desc);
            f.eight_by_sixteen = f.eight_by_fourteen = f.eight_by_eight = f.twelve_by_twenty =
                nullptr;
            f.desc = nullptr;
        }
    }
    music_thread_stop(e);
    // An image still coming is dropped as it stands: ending it would draw its last band, move the
    // cursor below it and scroll for it on a console that the next engine (after a new size or
    // connection) takes over. Only the cursor it hid is shown again.
    if (e->sixel.sixel_state == 2)
        vidkit_setcursortype(e->sixel.saved_cursor_shape);
    free(e->ctrl_string);
    free(e->ctrl_spare);
    free(e->tabs);
    free_ext_texts(e);
    free_sixel(e);
    halcy_pending_drop(e);
    macro_free_all(e);
    delete e;
}

void setwindow(halcy_state *e) noexcept {
    if (!e)
        return;
    if (origin(e))
        vidkit_window(e->left_margin + e->term_x - 1, e->top_margin + e->term_y - 1,
                      e->right_margin + e->term_x - 1, e->bottom_margin + e->term_y - 1);
    else
        vidkit_window(e->term_x, e->term_y, e->term_x + e->term_width - 1,
                      e->term_y + e->term_height - 1);
}

int halcy_openlog(halcy_state *e, const char *path, int mode) noexcept {
    if (!e || !path)
        return 0;
    halcy_start(e);
    // A second open replaces the first log: the first file is closed, also when the new one
    // then cannot be opened, so no log stays open unseen.
    halcy_closelog(e);
    FILE *f = fopen(path, "ab");
    if (!f)
        return 0;
    e->log_file = f;
    e->log_mode = mode;
    return 1;
}

void halcy_closelog(halcy_state *e) noexcept {
    if (!e)
        return;
    halcy_start(e);
    if (e->log_file)
        fclose(e->log_file);
    e->log_file = nullptr;
    e->log_mode = 0;
}

// ---------------------------------------------------------------------------------------------
// halcy_write and the byte loop

namespace {

// A piece of a repeat left to print (see halcy_state::rep_left), the lines it pushes once its
// first part is printed.
void repeat_piece(halcy_state *e) {
    if (e->rep_left == 0) {
        halcy_push_top_line(e, e->rep_push);
        e->rep_left = e->rep_after;
        e->rep_push = e->rep_after = 0;
        return;
    }
    const uint64_t k = std::min<uint64_t>(
        {e->rep_left, halcy_run_piece(halcy_is_line_control(e->rep_char)), TEXT_FLUSH_AT});
    memset(e->text, e->rep_char, size_t(k));
    e->text_len = uint32_t(k);
    halcy_flush_text(e);
    e->rep_left -= k;
}

// One step of the byte loop: takes one or more of the n bytes at p (n >= 1) and returns how many.
// With a repeat left to print, it prints a piece of that instead and takes none.
inline size_t feed_step(halcy_state *e, const uint8_t *p, size_t n) {
    if (e->rep_left | e->rep_push | e->rep_after | e->sixel.ending) [[unlikely]] {
        if (e->sixel.ending)
            sixel_end_piece(e);
        else
            repeat_piece(e);
        return 0;
    }
    if (e->text_len >= TEXT_FLUSH_AT)
        halcy_flush_text(e);
    const uint8_t b = p[0];
    if (e->ctrl_string_type != CTRL_NONE && e->esc_len == 0) {
        // Text before a string's byte is printed first: a sequence found invalid inside the
        // string leaves its bytes there as glyphs, and the string's next byte (a sixel band
        // drawn over those cells, say) comes after them.
        if (e->text_len)
            halcy_flush_text(e);
        if (e->sixel.sixel_state == 2) {
            // Image data is decoded straight from the input, a run at a time.
            if (const size_t k = sixel_take(e, p, n))
                return k;
        }
        const int type = e->ctrl_string_type;
        if (type != CTRL_SOS && type != CTRL_DCS) {
            // The text of an APC, OSC or PM string is taken a run at a time, up to the byte that
            // ends or drops it.
            if (const size_t k = ctrl_string_run(e, p, n)) {
                ctrl_store_run(e, p, k);
                return k;
            }
        }
        if (type == CTRL_SOS)
            sos_byte(e, b);
        else
            ctrl_string_byte(e, b);
        return 1;
    }
    if (e->font_dl_size != 0) {
        font_download_byte(e, b);
        return 1;
    }
    // The step that ends an APC string takes nothing after its final byte.
    if (e->esc_len != 0)
        return e->emu->escape(e, p, n);
    if (e->music_collecting) {
        music_collect_byte(e, b);
        return 1;
    }
    return e->emu->plain(e, p, n);
}

// The byte loop for bytes fed again inside a call (and for calls that do not stop): every byte is
// taken, the text buffer flushed at the end.
void feed_all(halcy_state *e, const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n;)
        i += feed_step(e, p + i, n - i);
    halcy_flush_text(e);
}

// Finishes a repeat left by a write that may stop (in a write that does not).
void repeat_all(halcy_state *e) {
    while (e->rep_left | e->rep_push | e->rep_after | e->sixel.ending)
        e->sixel.ending ? sixel_end_piece(e) : repeat_piece(e);
}

// Whether a call that may stop has done the work one stretch under the lock may do, counting the
// bytes just taken and the step itself; it then stops. Every so many steps the clock is read as
// well (console_hold_overdue), so that work that nothing charged still ends the stretch.
inline bool work_done(halcy_state *e, size_t taken) {
    console_charge(taken + STEP_WORK);
    if (++e->call->steps % HOLD_CLOCK_STEPS == 0)
        console_hold_overdue();
    if (linux_state.work < linux_state.work_stop_at)
        return false;
    e->call->stop = true;
    return true;
}

// Runs the replays on the engine's stack, innermost first, each a step at a time; a step may put
// another replay on top. Stoppable: false when the call stopped between two steps (the replays
// left go on in the next call).
template <bool Stoppable> bool run_replays(halcy_state *e) {
    halcy_call *const c = e->call;
    while (e->replay_depth > 0) {
        const uint32_t at = e->replay_depth - 1;
        const macro_frame f = e->replay_stack[at];
        if (f.pos >= f.length) {
            // As when the replay was fed in one go inside its invocation: its text is printed
            // before the bytes after it, and the invocation's end forgets the last printed byte.
            halcy_flush_text(e);
            e->last_char = 0;
            macro_frame_done(e);
            continue;
        }
        if (!f.begun) {
            // As when the replay is fed inside its invocation: its first byte follows the byte
            // printed before the invocation (a repeat there repeats it).
            e->replay_stack[at].begun = true;
            e->last_char = f.last_char;
        }
        // Its bytes were fed again inside the call: an APC string among them cannot stop it.
        ++c->nested;
        c->frame_level = 1;
        const size_t k = feed_step(e, f.block + f.pos, size_t(f.length - f.pos));
        c->frame_level = 0;
        --c->nested;
        e->replay_stack[at].pos += k;
        if constexpr (Stoppable) {
            if (work_done(e, k))
                return false;
        }
    }
    return true;
}

// The byte loop of a call: the replays left by the last call first, then the bytes, each
// invocation's replay before the bytes after it. Stoppable: the call lets an APC handler end it
// after its string, and ends itself once it has done the work of one stretch under the lock
// (the checks are compiled into the bridge's feed alone). Returns the bytes taken; the text
// buffer is flushed.
template <bool Stoppable> size_t feed_loop(halcy_state *e, const uint8_t *p, size_t n) {
    size_t i = 0;
    if constexpr (!Stoppable)
        repeat_all(e);
    for (;;) {
        if (e->replay_depth > 0 && !run_replays<Stoppable>(e))
            break;
        if (i >= n && !(e->rep_left | e->rep_push | e->rep_after | e->sixel.ending))
            break;
        if constexpr (Stoppable) {
            if (e->call->fresh_bytes && i < n) {
                e->call->fresh_bytes = false;
                e->call->replay_left = MACRO_REPLAY_BUDGET;
            }
        }
        const size_t k = feed_step(e, p + i, n - i);
        i += k;
        if constexpr (Stoppable) {
            if (e->call->stop || work_done(e, k))
                break;
        }
    }
    halcy_flush_text(e);
    return i;
}

int write_call(halcy_state *e, const uint8_t *p, size_t n, char *reply, size_t reply_size,
               int *speed_out, bool may_stop, size_t *consumed, bool *stopped) {
    if (e->call) {
        // Fed again while a call runs (a hook or a replay): continue from the real cursor with
        // the running call's reply buffer.
        console_hold hold;
        halcy_feed(e, p, n);
        *consumed = n;
        *stopped = false;
        halcy_call *c = e->call;
        return c->reply && c->reply_size ? int(strnlen(c->reply, c->reply_size)) : 0;
    }

    if (!e->started)
        halcy_start(e);

    // One console lock hold for the whole call (see console_hold); hooks run outside it.
    console_hold hold;

    int saved_fonts[4];
    for (int i = 0; i < 4; ++i) {
        saved_fonts[i] = vidkit_getfont(i + 1);
        vidkit_setfont(e->font_slots[i], 0, i + 1);
    }
    const int saved_move = puttext_can_move, saved_hold = hold_update;
    puttext_can_move = 1;
    hold_update = 1;

    halcy_call call = {reply, reply_size, speed_out, MACRO_REPLAY_BUDGET};
    call.may_stop = may_stop;
    if (may_stop) {
        // Going on with a write that stopped: with its replays, or with the bytes it left (which
        // the caller gives first). Bytes of a new write after those replays start afresh.
        const bool pending = halcy_work_pending(e);
        if (pending || e->write_left > 0)
            call.replay_left = e->replay_left;
        call.fresh_bytes = pending && e->write_left == 0;
    }
    if (reply && reply_size)
        reply[0] = 0;
    else
        call.reply = nullptr;
    e->call = &call;

    text_info ti;
    vidkit_gettextinfo(&ti);
    e->current_mode = ti.current_mode;
    e->normal_attr = ti.normal_attr;
    setwindow(e);

    int cx = e->term_cursor_x, cy = e->term_cursor_y;
    coord_conv_xy(e, FRAME_TERMINAL, FRAME_CURRENT, &cx, &cy);
    halcy_cursor_set(e, cx, cy);
    vidkit_textattr(e->term_attr);
    vidkit_setcolour(e->term_fg, e->term_bg);
    vidkit_setcursortype(e->cursor_shape);

    size_t taken = 0;
    if (n || halcy_work_pending(e)) {
        // A call that may stop logs what it took, once it knows.
        if (!may_stop && e->log_mode == 2 && e->log_file)
            fwrite(p, 1, n, e->log_file);
        if (e->emu->cursor_moved)
            e->emu->cursor_moved(e);
        taken = may_stop ? feed_loop<true>(e, p, n) : feed_loop<false>(e, p, n);
        if (may_stop && taken && e->log_mode == 2 && e->log_file)
            fwrite(p, 1, taken, e->log_file);
        if (e->emu->fix_line)
            halcy_teletext_settle(e);
    }
    *consumed = taken;
    *stopped = call.stop;
    if (may_stop) {
        e->replay_left = call.replay_left;
        if (n > 0)
            e->write_left = call.stop ? n - taken : 0;
    }

    halcy_tell_cells(e);
    if (e->cell_hooks_enabled && e->write_end_cb)
        e->write_end_cb(e);
    halcy_cursor_in(e, FRAME_TERMINAL, &cx, &cy);
    e->term_cursor_x = cx;
    e->term_cursor_y = cy;

    hold_update = saved_hold;
    puttext_can_move = saved_move;
    vidkit_gotoxy(vidkit_wherex(), vidkit_wherey());
    vidkit_setcursortype(e->cursor_shape);
    for (int i = 0; i < 4; ++i)
        vidkit_setfont(saved_fonts[i], 0, i + 1);

    e->call = nullptr;
    return call.reply ? int(strnlen(reply, reply_size)) : 0;
}

} // namespace

int halcy_write(halcy_state *e, const void *bytes, int length, char *reply, size_t reply_size,
                int *speed_out) noexcept {
    if (!e)
        return 0;
    const auto *p = static_cast<const uint8_t *>(bytes);
    const size_t n = !p           ? 0
                     : length < 0 ? strlen(static_cast<const char *>(bytes))
                                  : size_t(length);
    size_t consumed;
    bool stopped;
    return write_call(e, p, n, reply, reply_size, speed_out, false, &consumed, &stopped);
}

int halcy_write_some(halcy_state *e, const uint8_t *bytes, size_t length, char *reply,
                     size_t reply_size, int *speed_out, size_t *consumed, bool *stopped) noexcept {
    *consumed = 0;
    *stopped = false;
    if (!e)
        return 0;
    return write_call(e, bytes, bytes ? length : 0, reply, reply_size, speed_out, true, consumed,
                      stopped);
}

void halcy_pending_drop(halcy_state *e) {
    sixel_end_piece(e, true);
    macro_replay_drop(e);
    e->write_left = 0;
    e->rep_left = e->rep_push = e->rep_after = 0;
}

bool halcy_repeat_deferred(const halcy_state *e) {
    const halcy_call *c = e->call;
    return c && c->may_stop && c->nested == c->frame_level;
}

// What a line costs besides the scroll of the screen and of the pixel rows under it: the
// scrollback row it pushes, its cells.
constexpr uint64_t LINE_EXTRA_WORK = 1024;

namespace {

// The work left before the stoppable write ends, and the lines it pays for (at least one): a line
// costs a scroll of the screen and of the pixel rows under it.
uint64_t work_left() {
    const uint64_t work = linux_state.work, stop = linux_state.work_stop_at;
    return stop > work ? stop - work : 0;
}

uint64_t lines_left(uint64_t left) {
    const console_state &c = linux_state;
    const uint64_t w = uint64_t(std::max<int32_t>(c.screen_width, 1));
    const uint64_t h = uint64_t(std::max<int32_t>(c.screen_height, 1));
    // Over a pixel layer a line also moves the drawn pixels of the rows under the screen: at most
    // their whole width, and never more than was drawn (a few far dots on a large layer cost
    // next to nothing).
    const uint64_t pixels =
        c.layer_has_data ? std::min<uint64_t>(uint64_t(c.layer_width) * h * 16, c.layer_drawn) : 0;
    const uint64_t line = w * h + pixels + LINE_EXTRA_WORK;
    return std::max<uint64_t>(1, left / line);
}

uint64_t screen_columns() { return uint64_t(std::max<int32_t>(linux_state.screen_width, 1)); }

} // namespace

size_t halcy_run_piece(bool controls) {
    const uint64_t lines = lines_left(work_left());
    return size_t(controls ? lines : screen_columns() * lines);
}

size_t halcy_text_piece(const uint8_t *p, size_t n, bool *controls, bool *cut) {
    const uint64_t left = work_left();
    const uint64_t lines = lines_left(left);
    // No more is looked at than a piece may hold, so a long run is scanned once however many
    // pieces it is taken in.
    const size_t avail = size_t(std::min<uint64_t>(n, screen_columns() * lines));
    size_t k = halcy_text_run(p, avail, controls);
    *cut = k == avail && avail < n;
    if (*controls) {
        // Each line feed or tab may start a line, and every control byte moves the cursor.
        const uint64_t most = std::max<uint64_t>(1, left / CONTROL_WORK);
        uint64_t starts = 0, moves = 0;
        size_t m = 0;
        for (; m < k; ++m) {
            const uint8_t b = p[m];
            if (b >= BS && b <= CR && b != 0x0B && b != FF) {
                if ((b == LF || b == TAB) && ++starts > lines)
                    break;
                if (++moves > most)
                    break;
            }
        }
        if (m < k) {
            k = m;
            *cut = true;
        }
    }
    return k;
}

bool console_hold_overdue() {
    const uint64_t deadline = linux_state.work_deadline_ns;
    if (deadline == UINT64_MAX)
        return false;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    if (uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec) < deadline)
        return false;
    // Every check of the count stops the write from here on.
    linux_state.work_stop_at = std::min<uint64_t>(linux_state.work_stop_at, linux_state.work);
    return true;
}

void halcy_feed(halcy_state *e, const uint8_t *p, size_t n) {
    halcy_call *const c = e->call;
    if (c)
        ++c->nested;
    feed_all(e, p, n);
    if (c)
        --c->nested;
}

void halcy_flush_text(halcy_state *e) {
    if (e->text_len == 0)
        return;
    const uint32_t n = e->text_len;
    e->text_len = 0;
    if (e->text_hook) {
        // The hook takes a NUL-terminated text; the buffer never holds a NUL byte.
        e->text[n] = 0;
        console_hold_pause outside;
        e->text_hook(reinterpret_cast<const char *>(e->text));
        return;
    }
    // halcy_puts may act on the buffer's bytes only through the console, which never calls
    // back into the engine, so printing straight from the buffer is safe.
    halcy_puts_n(e, e->text, n);
}

// ---------------------------------------------------------------------------------------------
// Text output

void halcy_puts(halcy_state *e, const char *text) noexcept {
    if (!e || !text)
        return;
    halcy_puts_n(e, reinterpret_cast<const uint8_t *>(text), strlen(text));
}

// Prints a run with the line-wrap rule. Printable bytes go to the console in runs that end at a
// right edge or a control character (a teletext emulation takes them one by one while it asks
// for it), and a cell hook hears of each run (see cells_printed). The result is that of handing
// each byte to the console in turn.
void halcy_puts_n(halcy_state *e, const uint8_t *text, size_t n) {
    halcy_puts_run(e, text, n, false);
}

namespace {

// Kept out of line, so that the common run above costs a small call.
__attribute__((noinline)) void puts_run_general(halcy_state *e, const uint8_t *text, size_t n,
                                                bool plain);

} // namespace

// halcy_puts_n, told whether the text holds none of BEL, BS, TAB, LF and CR (plain): a plain
// text is printed in chunks cut only at the right edges, without looking at its bytes again.
// Plain runs come from the byte loop alone, which runs within halcy_write's console hold.
void halcy_puts_run(halcy_state *e, const uint8_t *text, size_t n, bool plain) {
    if (plain && n && !print_per_byte(e) && !(e->log_mode == 1 && e->log_file)) {
        // The common run: plain text that ends short of the next right edge, and at the latest
        // in the console's last column (see puts_run_general; a run the console takes as a row
        // ends short of it). The console's own advance takes the cursor to where the general
        // loop would leave it, and nothing scrolls; a cell hook hears of the run as the general
        // loop would tell it.
        int x, y;
        halcy_cursor_get(e, &x, &y);
        const int edge = next_right_edge(e, x);
        if (edge != INT_MAX && int64_t(n) <= int64_t(edge) - x) {
            const bool hook = e->cell_hooks_enabled && e->cell_cb;
            if (!hook && vidkit_write_row_held(text, n, INT_MAX))
                return;
            if (int64_t(linux_state.cursor_x) + int64_t(n) <=
                int64_t(linux_state.screen_width) + 1) {
                if (hook)
                    cells_printed(e, x, y, text, n);
                if (!hook || !vidkit_write_row_held(text, n, INT_MAX))
                    vidkit_cputs_n(text, n);
                return;
            }
        }
    }
    puts_run_general(e, text, n, plain);
}

int halcy_plain_limit(const halcy_state *e) {
    if (print_per_byte(e) || (e->log_mode == 1 && e->log_file))
        return 0;
    int x, y;
    halcy_cursor_get(e, &x, &y);
    const int edge = next_right_edge(e, x);
    if (edge == INT_MAX)
        return 0;
    // x + n <= edge in the current frame is cursor_x + n <= edge + dx on the screen.
    int64_t dx, dy;
    halcy_frame_offset(e, FRAME_CURRENT, &dx, &dy);
    const int64_t limit = int64_t(edge) + dx;
    // A cell hook is told of such runs at the console's columns (halcy_cells_printed_held). Those
    // are the screen cells the general loop names by way of the current frame as long as neither
    // conversion meets the bounds of an int; far frames take the general loop.
    constexpr int64_t near = int64_t{1} << 29;
    if (e->cell_hooks_enabled && e->cell_cb &&
        (dx < -near || dx > near || dy < -near || dy > near || limit > near ||
         linux_state.cursor_y > near))
        return 0;
    return int(std::clamp<int64_t>(limit, 0, INT_MAX));
}

bool halcy_cells_printed_held(halcy_state *e, int x, int y, int end_x) {
    // The common streak fits the cells not yet told, once those are told if it does not continue
    // them (as cells_printed_slow tells them): its bytes are read straight into them.
    uint32_t len = e->cell_run_len;
    const int64_t n = int64_t(end_x) - x;
    if (e->call && n <= int64_t(CELL_RUN_MAX)) {
        bool told = false;
        if (len != 0 && (y != e->cell_run_y || int64_t(x) != int64_t(e->cell_run_x) + len ||
                         n > int64_t(CELL_RUN_MAX - len))) {
            halcy_tell_cells(e);
            told = true;
            len = 0;
        }
        if (len == 0) {
            e->cell_run_x = x;
            e->cell_run_y = y;
        }
        vidkit_row_bytes_held(x, y, int(n), e->cell_run_bytes + len);
        e->cell_run_len = len + uint32_t(n);
        return told;
    }
    uint8_t bytes[CELL_RUN_MAX];
    bool told = false;
    while (x < end_x) {
        const int k = std::min(end_x - x, int(CELL_RUN_MAX));
        vidkit_row_bytes_held(x, y, k, bytes);
        told |= cells_printed_at(e, x, y, bytes, size_t(k));
        x += k;
    }
    return told;
}

namespace {

// The general loop: controls, runs that reach a right edge, cell hooks, the log and the
// teletext rows.
void puts_run_general(halcy_state *e, const uint8_t *text, size_t n, bool plain) {
    // A teletext row whose evaluation waits may take the run without the console.
    if (e->emu->fix_line && e->teletext.pending && halcy_teletext_print(e, text, n))
        return;
    const int saved_wscroll = _wscroll;
    _wscroll = 0;
    if (e->log_mode == 1 && e->log_file)
        fwrite(text, 1, n, e->log_file);
    const bool per_byte = print_per_byte(e);
    int x, y;
    halcy_cursor_get(e, &x, &y);
    size_t i = 0;
    while (i < n) {
        const uint8_t b = text[i];
        if (puts_stops.stop[b]) {
            ++i;
            if (b == BEL)
                continue;
            console_charge(CONTROL_WORK);
            e->last_column_flags &= ~LCF_WRAP_PENDING;
            switch (b) {
            case BS: adjust_currpos(e, -1, 0, 0); break;
            case TAB: do_tab(e); break;
            case LF: adjust_currpos(e, 0, 1, 1); break;
            default: adjust_currpos(e, INT_MIN, 0, 0); break;
            }
            halcy_cursor_get(e, &x, &y);
            continue;
        }
        if ((e->last_column_flags & (LCF_WRAP_PENDING | LCF_DELAYED_WRAP)) ==
                (LCF_WRAP_PENDING | LCF_DELAYED_WRAP) &&
            halcy_at_right_edge(e, x)) {
            advance_char(e, &x, &y, 1);
            e->last_column_flags &= ~LCF_WRAP_PENDING;
        }
        size_t k = 1;
        if (!piece_per_byte(e, per_byte)) {
            const int edge = next_right_edge(e, x);
            size_t room = edge == INT_MAX ? SIZE_MAX : size_t(int64_t(edge) - x + 1);
            // With a wrap pending in delayed-wrap mode (cursor moves leave it set), the byte that
            // lands on the edge wraps before it is printed: it begins a piece of its own, where
            // that is checked.
            if ((e->last_column_flags & (LCF_WRAP_PENDING | LCF_DELAYED_WRAP)) ==
                    (LCF_WRAP_PENDING | LCF_DELAYED_WRAP) &&
                room > 1 && room != SIZE_MAX)
                --room;
            // A piece ends at the latest in the console's last column (see below). (The console's
            // cursor lies on its screen; were it past the last column, console_room would be 0
            // and the test below would leave room as it is.)
            const size_t console_room = size_t(linux_state.screen_width - linux_state.cursor_x + 1);
            if (console_room - 1 < room)
                room = console_room;
            const size_t end = std::min(n, i + std::min(room, n - i));
            size_t j = plain ? end : i + 1;
            while (j < end && !puts_stops.stop[text[j]])
                ++j;
            k = j - i;
        }
        if (e->cell_hooks_enabled && e->cell_cb) {
            // The run lies on one row and ends at the latest at a right edge, so its cells are
            // the k cells from its first one.
            // Called within the console hold (see halcy.h): letting go of it for every run
            // costs more than printing the run.
            cells_printed(e, x, y, text + i, k);
        }
        vidkit_cputs_n(text + i, k);
        i += k;
        // Every byte of the run but the last one advanced without reaching an edge. The last
        // one's advance away from an edge (the common case) is advance_char's first step.
        x = int(std::min<int64_t>(int64_t(x) + int64_t(k - 1), INT_MAX - 1));
        if (!e->emu->fix_line && !halcy_at_right_edge(e, x)) {
            ++x;
            // Where the terminal reaches past the console's right edge, the console's last
            // column is no edge of the engine's, yet after a byte there the console goes on to
            // column 1 of its next row by itself (the piece ended there: its cursor is in column
            // 1 only then). The engine's cursor is the console's (the next write starts where
            // the console left it), so the run goes on from there.
            if (linux_state.cursor_x == 1)
                halcy_cursor_get(e, &x, &y);
        } else {
            advance_char(e, &x, &y, 0);
            // A teletext row is evaluated where the next byte lands: the console's cursor, which
            // stays on the screen's last row where the wrap goes below it (as the next write
            // would find it).
            if (e->emu->fix_line)
                halcy_cursor_get(e, &x, &y);
        }
    }
    if (e->emu->fix_line)
        e->emu->fix_line(e, x, y);
    _wscroll = saved_wscroll;
}

} // namespace

void advance_char(halcy_state *e, int *px, int *py, int move) noexcept {
    if (!e || !px || !py)
        return;
    int x = *px, y = *py;
    if (e->emu->fix_line)
        e->emu->fix_line(e, x, y);
    if (!halcy_at_right_edge(e, x)) {
        if (x < INT_MAX)
            ++x;
        if (move)
            halcy_cursor_set(e, x, y);
    } else if (!(e->mode_flags & MODE_AUTOWRAP)) {
        halcy_cursor_set(e, x, y);
    } else if ((e->last_column_flags & LCF_DELAYED_WRAP) &&
               !(e->last_column_flags & LCF_WRAP_PENDING)) {
        e->last_column_flags |= LCF_WRAP_PENDING;
        halcy_cursor_set(e, x, y);
    } else if (y == halcy_bottom_row(e)) {
        if (e->emu->wrap_to_top) {
            y = halcy_top_row(e);
        } else {
            // The scroll is decided at the engine's position. After a run that ended in the
            // screen's last column the console's own advance has already moved its cursor to
            // the row below, which lies outside a terminal shorter than the console.
            halcy_cursor_set(e, x, y);
            // (A teletext emulation's kept rows move with the scroll.)
            if (e->emu->fix_line)
                halcy_teletext_scrollup(e);
            else
                cond_scrollup(e);
        }
        x = halcy_left_col(e);
        if (e->emu->row_defaults)
            e->emu->row_defaults(e);
        halcy_cursor_set(e, x, y);
    } else {
        if (e->emu->row_defaults)
            e->emu->row_defaults(e);
        x = halcy_left_col(e);
        if (y != halcy_last_row(e))
            ++y;
        // The console cursor always follows the engine's position, also where the console's own
        // advance would leave it elsewhere (margins narrower than the screen), so that a run may
        // be cut at any byte without changing where the next byte lands.
        halcy_cursor_set(e, x, y);
    }
    *px = x;
    *py = y;
}
