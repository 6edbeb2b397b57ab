// Terminal modes and replies: the DEC private modes (CSI ? h / l), saving and restoring them
// (CSI ? s / u), the engine's own modes (CSI = h / l), and every report the remote can ask for:
// status, device attributes and capabilities, the engine's CSI = n reports, geometry, tab stops,
// the macro and rectangle checksums, and the setting requests (DCS $ q).
//
// Replies go into the running call's reply buffer (or to the sender its caller named for it),
// whole or not at all. Nothing the remote sent is
// echoed back: a reply carries only numbers and fixed texts.
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "console/halcy_internal.h"
#include "quillexcore/checksums.h"

namespace {

constexpr int mouse_modes[] = {9, 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1015};

// Every mode that can be saved, with its bit in saved_modes and saved_modes_mask.
constexpr int saveable_modes[] = {6, 7,    25,   31,   32,   33,   34,   35,   67,   69,   80,
                                  9, 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1015, 2004};

int saved_bit(int mode) {
    for (size_t i = 0; i < sizeof saveable_modes / sizeof *saveable_modes; ++i)
        if (saveable_modes[i] == mode)
            return int(i);
    return -1;
}

bool is_mouse_mode(int mode) { return mode == 9 || (mode >= 1000 && mode <= 1007) || mode == 1015; }

int video_flag_of(int mode) { return 1 << (mode - 31); }

// The remote's mode number as an int; numbers no mode uses become 0.
int mode_number(uint64_t v) { return v <= 65535 ? int(v) : 0; }

void set_flag(uint32_t &word, uint32_t bit, bool on) { word = on ? word | bit : word & ~bit; }

void set_video_flag(int flag, bool on) {
    const int flags = vidkit_getvideoflags();
    vidkit_setvideoflags(on ? flags | flag : flags & ~flag);
}

void mouse_change(halcy_state *e, int mode, bool on) {
    if (e->mouse_change_cb) {
        console_hold_pause outside;
        e->mouse_change_cb(mode, on ? 1 : 0, e->mouse_change_cb_data);
    }
}

bool mouse_query(halcy_state *e, int mode) {
    if (!e->mouse_query_cb)
        return false;
    console_hold_pause outside;
    return e->mouse_query_cb(mode, e->mouse_query_cb_data) != 0;
}

void set_cursor_shape(halcy_state *e, int shape) {
    e->cursor_shape = shape;
    vidkit_setcursortype(shape);
}

void set_dec_mode(halcy_state *e, int mode, bool on) {
    switch (mode) {
    case 6:
        e->last_column_flags &= ~LCF_WRAP_PENDING;
        set_flag(e->mode_flags, MODE_ORIGIN, on);
        setwindow(e);
        break;
    case 7:
        if (!on)
            e->last_column_flags &= ~LCF_WRAP_PENDING;
        set_flag(e->mode_flags, MODE_AUTOWRAP, on);
        break;
    case 25: set_cursor_shape(e, on ? VDK_NORMALCURSOR : VDK_NOCURSOR); break;
    case 31:
    case 32:
    case 33:
    case 34:
    case 35: set_video_flag(video_flag_of(mode), on); break;
    case 67: set_flag(e->mode_flags, MODE_BACKARROW_BS, on); break;
    case 69: set_flag(e->mode_flags, MODE_LR_MARGINS, on); break;
    case 80: set_flag(e->mode_flags, MODE_SIXEL_SCROLL, !on); break;
    case 2004: set_flag(e->mode_flags, MODE_BRACKETED_PASTE, on); break;
    default:
        if (is_mouse_mode(mode))
            mouse_change(e, mode, on);
        break;
    }
}

// The state a save records for a mode.
bool mode_state(halcy_state *e, int mode) {
    switch (mode) {
    case 6: return e->mode_flags & MODE_ORIGIN;
    case 7: return e->mode_flags & MODE_AUTOWRAP;
    case 25: return e->cursor_shape == VDK_NORMALCURSOR;
    case 31:
    case 32:
    case 33:
    case 34:
    case 35: return vidkit_getvideoflags() & video_flag_of(mode);
    case 67: return e->mode_flags & MODE_BACKARROW_BS;
    case 69: return e->mode_flags & MODE_LR_MARGINS;
    case 80: return e->mode_flags & MODE_SIXEL_SCROLL;
    case 2004: return e->mode_flags & MODE_BRACKETED_PASTE;
    default: return is_mouse_mode(mode) && mouse_query(e, mode);
    }
}

void save_mode(halcy_state *e, int mode) {
    const int bit = saved_bit(mode);
    if (bit < 0)
        return;
    e->saved_modes_mask |= 1u << bit;
    set_flag(e->saved_modes, 1u << bit, mode_state(e, mode));
}

bool saved(const halcy_state *e, int mode, bool *state) {
    const int bit = saved_bit(mode);
    if (bit < 0 || !(e->saved_modes_mask & (1u << bit)))
        return false;
    *state = e->saved_modes & (1u << bit);
    return true;
}

// Restores one listed mode from its saved state; the video flags are collected into *flags
// when the caller restores them together.
void restore_mode(halcy_state *e, int mode, int *flags) {
    bool on;
    if (!saved(e, mode, &on))
        return;
    switch (mode) {
    case 6:
        set_flag(e->mode_flags, MODE_ORIGIN, on);
        setwindow(e);
        break;
    case 7: set_flag(e->mode_flags, MODE_AUTOWRAP, on); break;
    case 25: set_cursor_shape(e, on ? VDK_NORMALCURSOR : VDK_NOCURSOR); break;
    case 31:
    case 32:
    case 33:
    case 34:
    case 35:
        if (flags)
            *flags = on ? *flags | video_flag_of(mode) : *flags & ~video_flag_of(mode);
        else
            set_video_flag(video_flag_of(mode), on);
        break;
    case 67: set_flag(e->mode_flags, MODE_BACKARROW_BS, on); break;
    case 69: set_flag(e->mode_flags, MODE_LR_MARGINS, on); break;
    case 80: set_flag(e->mode_flags, MODE_SIXEL_SCROLL, on); break;
    case 2004: set_flag(e->mode_flags, MODE_BRACKETED_PASTE, on); break;
    default:
        if (is_mouse_mode(mode))
            mouse_change(e, mode, on);
        break;
    }
}

void restore_all(halcy_state *e) {
    restore_mode(e, 6, nullptr);
    restore_mode(e, 7, nullptr);
    restore_mode(e, 80, nullptr);
    restore_mode(e, 25, nullptr);
    int flags = vidkit_getvideoflags();
    for (int m = 31; m <= 35; ++m)
        restore_mode(e, m, &flags);
    if (e->saved_modes_mask & (0x1Fu << saved_bit(31)))
        vidkit_setvideoflags(flags);
    for (int m : mouse_modes)
        restore_mode(e, m, nullptr);
    restore_mode(e, 67, nullptr);
    restore_mode(e, 69, nullptr);
    restore_mode(e, 2004, nullptr);
}

// Colours that were derived from the attribute are derived again after a mode change, which may
// have changed what the attribute means.
struct colour_refresh {
    bool fg, bg;
    explicit colour_refresh(const halcy_state *e) {
        uint32_t f, b;
        vidkit_attr2palette(e->term_attr, &f, &b);
        fg = e->term_fg == f;
        bg = e->term_bg == b;
    }
    void apply(halcy_state *e) const {
        uint32_t f, b;
        vidkit_attr2palette(e->term_attr, &f, &b);
        if (fg) {
            e->term_fg = f;
            halcy_drop_ext_text(e, &e->fg_ext_text);
        }
        if (bg) {
            e->term_bg = b;
            halcy_drop_ext_text(e, &e->bg_ext_text);
        }
    }
};

// One reply built piece by piece and appended whole by finish, as halcy_reply appends a reply
// (or drops it whole when it does not fit). Pieces past REPLY_TEXT_MAX drop it.
constexpr size_t REPLY_TEXT_MAX = 8192;
class reply_text {
  public:
    reply_text(char *reply, size_t size) : reply_(reply), size_(reply ? size : 0) {}
    reply_text(const reply_text &) = delete;
    reply_text &operator=(const reply_text &) = delete;

    reply_text &add(std::string_view t) {
        if (fits_ && t.size() <= REPLY_TEXT_MAX - length_) {
            memcpy(text_ + length_, t.data(), t.size());
            length_ += t.size();
        } else {
            fits_ = false;
        }
        return *this;
    }
    reply_text &add(char c) { return add(std::string_view(&c, 1)); }
    reply_text &add_number(uint64_t v) {
        char digits[24];
        const int n = snprintf(digits, sizeof digits, "%llu", (unsigned long long)v);
        return add(std::string_view(digits, size_t(std::max(n, 0))));
    }
    // The length of the reply so far.
    size_t length() const { return length_; }
    void finish() {
        if (fits_)
            halcy_reply(reply_, size_, text_, length_);
    }

  private:
    char *reply_;
    size_t size_;
    // On the stack: the engine allocates nothing for what the remote asks.
    char text_[REPLY_TEXT_MAX];
    size_t length_ = 0;
    bool fits_ = true;
};

// printf into a small buffer, then append as one reply.
template <class... A>
void reply_format(char *reply, size_t reply_size, const char *format, A... args) {
    char text[128];
    const int n = snprintf(text, sizeof text, format, args...);
    if (n > 0 && size_t(n) < sizeof text)
        halcy_reply(reply, reply_size, text, size_t(n));
}

// A parameter with its default, for the reports.
uint64_t arg(esc_sequence *seq, int index, uint64_t def) {
    seq_default(seq, index, def);
    const uint64_t v = seq_param(seq, index);
    return v == PARAM_OMITTED ? def : v;
}

const video_mode_row *current_mode_row() {
    const int row = find_vmode(vdk_current_video_mode());
    return row >= 0 ? &vparams[row] : nullptr;
}

uint16_t macro_checksum(const halcy_state *e) {
    uint16_t crc = 0;
    static const char nul = 0;
    for (int i = 0; i < MACRO_SLOTS; ++i) {
        if (e->macros[i])
            crc = icrc16(crc, e->macros[i], size_t(e->macro_lengths[i]));
        crc = icrc16(crc, &nul, 1);
    }
    return crc;
}

void append_sgr_colour(reply_text &s, const char *ext, int colour, const char *const names[8]) {
    if (ext)
        s.add(';').add(ext);
    else if (names[colour])
        s.add(names[colour]);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Replies

thread_local halcy_reply_sink halcy_reply_to;

bool halcy_reply(char *reply, size_t reply_size, const char *text, size_t length) {
    if (!reply || reply_size == 0)
        return false;
    // Handing a reply on costs more than its bytes (the remote's queue is locked and told).
    console_charge(REPLY_WORK + length);
    if (halcy_reply_to.send && halcy_reply_to.buffer == reply) {
        halcy_reply_to.send(text, length, halcy_reply_to.ctx);
        return true;
    }
    const size_t used = strnlen(reply, reply_size);
    if (used >= reply_size || length >= reply_size - used)
        return false;
    memcpy(reply + used, text, length);
    reply[used + length] = 0;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Modes

void dec_private_modes(halcy_state *e, esc_sequence *seq, uint8_t final) {
    if (!parse_parameters(seq))
        return;
    if (final == 's') {
        if (seq->param_count == 0) {
            for (int m : saveable_modes)
                save_mode(e, m);
        }
        for (int i = 0; i < seq->param_count; ++i)
            save_mode(e, mode_number(seq_param(seq, i)));
        return;
    }
    // CSI ? u without parameters refreshes the colours as well: it may restore video flags.
    const colour_refresh refresh(e);
    if (final == 'u' && seq->param_count == 0) {
        restore_all(e);
    } else {
        for (int i = 0; i < seq->param_count; ++i) {
            const int mode = mode_number(seq_param(seq, i));
            if (final == 'u')
                restore_mode(e, mode, nullptr);
            else
                set_dec_mode(e, mode, final == 'h');
        }
    }
    refresh.apply(e);
}

void engine_modes(halcy_state *e, esc_sequence *seq, bool set) {
    if (!parse_parameters(seq))
        return;
    for (int i = 0; i < seq->param_count; ++i) {
        switch (mode_number(seq_param(seq, i))) {
        case 1:
            e->key_mode1 = set ? 1 : 0;
            if (e->key_mode_cb) {
                console_hold_pause outside;
                e->key_mode_cb(set ? 1 : 0, e->key_mode_cb_data);
            }
            break;
        case 2: e->key_mode2 = set ? 1 : 0; break;
        case 4:
            if (set)
                e->last_column_flags =
                    (e->last_column_flags | LCF_DELAYED_WRAP) & ~LCF_WRAP_PENDING;
            else if (!(e->last_column_flags & LCF_LOCKED))
                e->last_column_flags = 0;
            break;
        case 5:
            if (set)
                e->last_column_flags |= LCF_DELAYED_WRAP | LCF_LOCKED;
            break;
        case 255: e->literal_mode = set ? 1 : 0; break;
        default: break;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Reports

void report_device_attributes(halcy_state *e, esc_sequence *seq, char *reply, size_t reply_size) {
    if (arg(seq, 0, 0) != 0)
        return;
    halcy_reply(reply, reply_size, e->da_reply, strnlen(e->da_reply, sizeof e->da_reply));
}

void report_status(halcy_state *e, esc_sequence *seq, char *reply, size_t reply_size) {
    switch (arg(seq, 0, 0)) {
    case 5: halcy_reply(reply, reply_size, "\x1b[0n", 4); break;
    case 6: {
        int x, y;
        halcy_cursor_get(e, &x, &y);
        reply_format(reply, reply_size, "\x1b[%d;%dR", y, x);
        break;
    }
    case 255:
        reply_format(reply, reply_size, "\x1b[%d;%dR", halcy_window_height(e),
                     halcy_window_width(e));
        break;
    default: break;
    }
}

void report_capabilities(halcy_state *e, esc_sequence *seq, char *reply, size_t reply_size) {
    if (!parse_parameters(seq) || arg(seq, 0, 0) != 0)
        return;
    static const struct {
        uint64_t option;
        const char *text;
    } caps[] = {{0x2, ";1"},  {0x10, ";2"},  {0x20, ";3"},
                {0x40, ";4"}, {0x100, ";5"}, {0x1000, ";6"}};
    const uint64_t options = vdk_api.options;
    reply_text s(reply, reply_size);
    s.add("\x1b[<0");
    for (const auto &c : caps)
        if (options & c.option)
            s.add(c.text);
    if (vdk_api.mouse_available)
        s.add(";7");
    if (e->key_mode_cb)
        s.add(";8");
    s.add('c').finish();
}

void report_engine(halcy_state *e, esc_sequence *seq, char *reply, size_t reply_size) {
    if (!parse_parameters(seq) || seq->param_count > 1)
        return;
    switch (arg(seq, 0, 1)) {
    case 1:
        reply_format(reply, reply_size, "\x1b[=1;%u;%u;%u;%u;%u;%un", 45u,
                     unsigned(e->font_select_result), unsigned(uint8_t(e->font_slots[0])),
                     unsigned(uint8_t(e->font_slots[1])), unsigned(uint8_t(e->font_slots[2])),
                     unsigned(uint8_t(e->font_slots[3])));
        break;
    case 2: {
        reply_text s(reply, reply_size);
        s.add("\x1b[=2");
        const int flags = vidkit_getvideoflags();
        if (e->mode_flags & MODE_ORIGIN)
            s.add(";6");
        if (e->mode_flags & MODE_AUTOWRAP)
            s.add(";7");
        if (mouse_query(e, 9))
            s.add(";9");
        if (e->cursor_shape == VDK_NORMALCURSOR)
            s.add(";25");
        for (int m = 31; m <= 35; ++m)
            if (flags & video_flag_of(m))
                s.add(';').add_number(uint64_t(m));
        if (e->mode_flags & MODE_LR_MARGINS)
            s.add(";69");
        if (!(e->mode_flags & MODE_SIXEL_SCROLL))
            s.add(";80");
        for (int m : mouse_modes)
            if (m != 9 && mouse_query(e, m))
                s.add(';').add_number(uint64_t(m));
        s.add(s.length() == 4 ? ";n" : "n").finish();
        break;
    }
    case 3:
        if (const video_mode_row *row = current_mode_row())
            reply_format(reply, reply_size, "\x1b[=3;%u;%un", unsigned(row->charheight),
                         unsigned(row->charwidth));
        break;
    default: break;
    }
}

void report_private_status(halcy_state *e, esc_sequence *seq, char *reply, size_t reply_size) {
    if (!parse_parameters(seq))
        return;
    const int count = seq->param_count;
    const uint64_t ps = arg(seq, 0, 1);
    if (ps == 62 && count <= 1) {
        halcy_reply(reply, reply_size, "\x1b[32767*{", 9);
    } else if (ps == 63 && count <= 2) {
        // The id is echoed as a number only, and like the rectangle request's at most 65535.
        const uint64_t id = arg(seq, 1, 1);
        if (id <= 65535)
            reply_format(reply, reply_size, "\x1bP%u!~%04X\x1b\\", unsigned(id),
                         unsigned(macro_checksum(e)));
    }
}

void report_geometry(halcy_state *e, esc_sequence *seq, char *reply, size_t reply_size) {
    if (!parse_parameters(seq) || seq->param_count > 2)
        return;
    if (arg(seq, 0, 0) != 2 || arg(seq, 1, 0) != 1)
        return;
    if (const video_mode_row *row = current_mode_row())
        reply_format(reply, reply_size, "\x1b[?2;0;%u;%uS",
                     unsigned(e->term_width * row->charwidth),
                     unsigned(e->term_height * row->charheight));
}

void report_tab_stops(halcy_state *e, char *reply, size_t reply_size) {
    reply_text s(reply, reply_size);
    s.add("\x1bP2$u");
    for (int i = 0; i < e->tab_count && e->tabs[i] <= e->term_width; ++i) {
        if (i > 0)
            s.add('/');
        s.add_number(uint64_t(e->tabs[i]));
    }
    s.add("\x1b\\").finish();
}

// DECRQCRA. The rectangle is in screen positions; its part on the screen is read a row at a
// time, so the work and the memory follow the screen's size, never the remote's numbers. A
// rectangle with its corners swapped gets no reply; one wholly off the screen sums no cells.
void report_rect_checksum(halcy_state *e, esc_sequence *seq, char *reply, size_t reply_size) {
    (void)e;
    if (seq->param_count < 6)
        return;
    const uint64_t id = seq_param(seq, 0), page = seq_param(seq, 1);
    const uint64_t top = seq_param(seq, 2), left = seq_param(seq, 3);
    const uint64_t bottom = seq_param(seq, 4), right = seq_param(seq, 5);
    if (id > 65535 || page != 1 || top == PARAM_OMITTED || left == PARAM_OMITTED ||
        bottom == PARAM_OMITTED || right == PARAM_OMITTED || top > bottom || left > right)
        return;
    const uint64_t w = uint64_t(linux_vidkit_get_screen_width());
    const uint64_t h = uint64_t(linux_vidkit_get_screen_height());
    const uint64_t x1 = std::max<uint64_t>(left, 1), x2 = std::min(right, w);
    const uint64_t y1 = std::max<uint64_t>(top, 1), y2 = std::min(bottom, h);
    uint16_t crc = 0;
    // Each row is read and summed a piece at a time: the checksum runs on over the pieces.
    constexpr uint64_t piece = 64;
    screen_cell cells[piece];
    for (uint64_t y = y1; y <= y2; ++y) {
        for (uint64_t x = x1; x <= x2; x += piece) {
            const uint64_t n = std::min(piece, x2 - x + 1);
            std::fill(cells, cells + n, screen_cell{});
            vidkit_vmem_gettext(int(x), int(y), int(x + n - 1), int(y), cells);
            crc =
                icrc16(crc, reinterpret_cast<const char *>(cells), size_t(n) * sizeof(screen_cell));
            // The read is charged a unit a cell; summing its bytes costs several times that.
            console_charge(n * sizeof(screen_cell) / 2);
        }
    }
    reply_format(reply, reply_size, "\x1bP%u!~%04X\x1b\\", unsigned(id), unsigned(crc));
}

// DECRQSS. A request the engine does not know is answered "invalid" without its text: echoing
// the remote's bytes back would let it type into whatever reads the terminal's replies.
void report_setting(halcy_state *e, const char *request, size_t length, char *reply,
                    size_t reply_size) {
    const std::string_view r(request, length);
    static const char *const known[] = {"$|", "*|", "r", "s", "t", "m"};
    const char *match = nullptr;
    for (const char *k : known)
        if (r.substr(0, strlen(k)) == k)
            match = k;
    if (!match) {
        halcy_reply(reply, reply_size, "\x1bP0$r\x1b\\", 7);
        return;
    }
    if (r != match)
        return;
    if (r == "$|") {
        reply_format(reply, reply_size, "\x1bP1$r%d$|\x1b\\", e->term_width);
    } else if (r == "*|") {
        reply_format(reply, reply_size, "\x1bP1$r%d*|\x1b\\", e->term_height);
    } else if (r == "r") {
        reply_format(reply, reply_size, "\x1bP1$r%d;%dr\x1b\\", e->top_margin, e->bottom_margin);
    } else if (r == "s") {
        reply_format(reply, reply_size, "\x1bP1$r%d;%ds\x1b\\", e->left_margin, e->right_margin);
    } else if (r == "t") {
        reply_format(reply, reply_size, "\x1bP1$r%dt\x1b\\", e->term_height);
    } else {
        static const char *const fg_names[8] = {";30", ";34", ";32", ";36",
                                                ";31", ";35", ";33", nullptr};
        static const char *const bg_names[8] = {nullptr, ";44", ";42", ";46",
                                                ";41",   ";45", ";43", ";47"};
        const uint8_t a = e->term_attr;
        reply_text s(reply, reply_size);
        s.add("\x1bP1$r0");
        if (a & 0x08)
            s.add(";1");
        if (a & 0x80)
            s.add(";5");
        if (e->negative)
            s.add(";7");
        const int fg = e->negative ? a >> 4 & 7 : a & 7;
        const int bg = e->negative ? a & 7 : a >> 4 & 7;
        if (e->fg_ext_text && !e->bg_ext_text) {
            append_sgr_colour(s, nullptr, bg, bg_names);
            append_sgr_colour(s, e->fg_ext_text, fg, fg_names);
        } else {
            append_sgr_colour(s, e->fg_ext_text, fg, fg_names);
            append_sgr_colour(s, e->bg_ext_text, bg, bg_names);
        }
        s.add("m\x1b\\").finish();
    }
}
