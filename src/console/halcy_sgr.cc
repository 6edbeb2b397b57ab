// The current rendition of new text and how the remote changes it: SGR with the legacy sixteen
// colours, bright colours, reverse video and concealment, the 256-colour and direct-colour forms
// in both notations, and the palette strings OSC 4, OSC 104 and the OSC 10 / 11 queries.
//
// The legacy attribute keeps the console's PC colour order (0 black, 1 blue, 2 green, 3 cyan,
// 4 red, 5 magenta, 6 brown, 7 white); SGR numbers are in ANSI order and are mapped on the way in.
// Under reverse video the two colour words, and the attribute's two colour fields, are stored
// exchanged, so that the stored foreground is what the console shows as foreground.
//
// Reverse video and the renditions that re-derive a colour from the attribute (SGR 1, 2, 22, 5,
// 6, 25): the attribute behaves as the PC's does. Its bit 3 brightens the shown foreground and
// its bit 7 (when backgrounds may be bright) the shown background, whichever logical colour they
// hold; this is what ANSI art drawn for PC screens expects, and ansilove draws it so. The bright
// colour forms 90-97 and 100-107 name a logical colour, so under reverse video they brighten the
// word that shows that colour.
#include <stdlib.h>
#include <string.h>

#include <cstdio>
#include <string>

#include "console/halcy_internal.h"
#include "runtime/runtime_internal.h"

namespace {

// SGR colour number (ANSI order) to the attribute's PC order.
constexpr uint8_t pc_colour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr int VIDEO_NO_BRIGHT_FG = 0x2; // video flag: bold does not brighten the foreground
constexpr int VIDEO_BRIGHT_BG = 0x4;    // video flag: blink brightens the background instead

constexpr uint32_t TELETEXT_CELL = 0x02000000;
constexpr uint32_t PRESTEL_CELL = 0x40000000;
constexpr uint32_t TELETEXT_DOUBLE = 0x01000000;
constexpr uint32_t MODE_DOUBLE_HEIGHT = 0x80;

// Room for a colour text of the given length: the engine's own room for the foreground or the
// background text when it fits, else the heap (NULL when that fails).
char *text_room(halcy_state *e, bool foreground, size_t length) {
    char *room = e->ext_text_room[foreground ? 0 : 1];
    return length < sizeof e->ext_text_room[0] ? room : static_cast<char *>(malloc(length + 1));
}

// The pieces joined by ';' as the new text of the foreground or background.
char *join_text(halcy_state *e, bool foreground, const std::string_view *pieces, int count) {
    size_t length = size_t(count > 0 ? count - 1 : 0);
    for (int i = 0; i < count; ++i)
        length += pieces[i].size();
    char *t = text_room(e, foreground, length);
    if (!t)
        return nullptr;
    char *w = t;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            *w++ = ';';
        memcpy(w, pieces[i].data(), pieces[i].size());
        w += pieces[i].size();
    }
    *w = 0;
    return t;
}

void fg_from_attr(halcy_state *e) {
    e->term_fg = e->term_attr & 0x0Fu;
    halcy_drop_ext_text(e, &e->fg_ext_text);
}

void bg_from_attr(halcy_state *e) {
    e->term_bg = (e->term_attr >> 4) & 0x0Fu;
    halcy_drop_ext_text(e, &e->bg_ext_text);
}

// A palette number from the remote, shifted by the palette offset; false when it would lie past
// the console's 65536 entries (such a number sets no colour).
bool palette_colour(uint64_t c, uint32_t *out) {
    const uint32_t offset = halcy_palette_offset();
    if (c > 65535u - offset)
        return false;
    *out = uint32_t(c) + offset;
    return true;
}

uint32_t direct_colour(uint64_t r, uint64_t g, uint64_t b) {
    return vidkit_map_rgb(uint16_t((r & 0xFF) << 8), uint16_t((g & 0xFF) << 8),
                          uint16_t((b & 0xFF) << 8));
}

bool has_colon(std::string_view t) { return t.find(':') != std::string_view::npos; }

// Parameters first..last as they stand in the parameter bytes, when that is also their texts joined
// by ';': all received (not defaulted), without leading zeros, within the inline parameters. The
// items of the parameter bytes follow one another separated by single ';'.
bool contiguous_texts(const esc_sequence *seq, int first, int last, std::string_view *out) {
    constexpr int inline_count = int(sizeof seq->inline_params / sizeof seq->inline_params[0]);
    if (first < 0 || last >= seq->param_count || last >= inline_count || first > last)
        return false;
    for (int i = first; i <= last; ++i) {
        const esc_param &p = seq->inline_params[i];
        if (p.defaulted || (p.len > 1 && seq->param_str[p.off] == '0'))
            return false;
        if (i < last && size_t(p.off) + p.len + 1 != seq->inline_params[i + 1].off)
            return false;
    }
    const esc_param &a = seq->inline_params[first], &b = seq->inline_params[last];
    *out = seq->param_str.substr(a.off, size_t(b.off) + b.len - a.off);
    return true;
}

// The texts of parameters first..last joined by ';'.
char *joined_texts(halcy_state *e, bool foreground, const esc_sequence *seq, int first, int last) {
    std::string_view whole;
    if (contiguous_texts(seq, first, last, &whole))
        return join_text(e, foreground, &whole, 1);
    char scratch[5][24];
    std::string_view pieces[5];
    int n = 0;
    for (int i = first; i <= last && n < 5; ++i, ++n)
        pieces[n] = seq_param_text(seq, i, scratch[n]);
    return join_text(e, foreground, pieces, n);
}

// The semicolon forms 38;5;n and 38;2;r;g;b (48 alike) as nearly every sender writes them: the
// item at first is two digits, the next one the single digit mode and the colour items up to last
// are received decimal numbers of one to three digits without a leading zero, all within the
// inline parameters and one after another. Their text is then the parameter bytes from first to
// last, which is returned; the general reading below gives the same colour and text.
bool plain_colour_items(const esc_sequence *seq, int first, int last, std::string_view *text) {
    if (last >= seq->param_count || last >= ESC_INLINE_PARAMS)
        return false;
    const esc_param *p = seq->inline_params;
    const char *s = seq->param_str.data();
    if (p[first].len != 2 || p[first].defaulted || p[first + 1].len != 1 ||
        p[first + 1].defaulted || p[first + 1].off != p[first].off + 3)
        return false;
    for (int k = first + 2; k <= last; ++k) {
        const esc_param &q = p[k];
        if (q.defaulted || q.len == 0 || q.len > 3 || q.off != p[k - 1].off + p[k - 1].len + 1 ||
            (q.len > 1 && s[q.off] == '0'))
            return false;
        for (int c = 0; c < q.len; ++c)
            if (unsigned(uint8_t(s[q.off + c])) - '0' > 9)
                return false;
    }
    *text = std::string_view(s + p[first].off, size_t(p[last].off) + p[last].len - p[first].off);
    return true;
}

// Sets the foreground or background to the colour of a plain 38/48 form (see plain_colour_items):
// the palette entry v[0] (mode 5) or the direct colour v[0..2] (mode 2), with whole as its text.
// The caller has dropped the old text. A palette number beyond the console's sets nothing.
void set_plain_colour(halcy_state *e, bool to_foreground, bool direct, const uint64_t *v,
                      std::string_view whole) {
    uint32_t colour = 0;
    if (direct)
        colour = direct_colour(v[0], v[1], v[2]);
    else if (!palette_colour(v[0], &colour))
        return;
    (to_foreground ? e->term_fg : e->term_bg) = colour;
    // join_text of the one piece, with the copy of a form's few bytes (16 at most in the plain
    // shape) done in two overlapping words rather than by a call.
    const size_t n = whole.size();
    char *t = text_room(e, to_foreground, n);
    if (t) {
        const char *from = whole.data();
        if (n >= 8 && n <= 16) {
            memcpy(t, from, 8);
            memcpy(t + n - 8, from + n - 8, 8);
        } else if (n >= 4 && n < 8) {
            memcpy(t, from, 4);
            memcpy(t + n - 4, from + n - 4, 4);
        } else {
            memcpy(t, from, n);
        }
        t[n] = 0;
    }
    (to_foreground ? e->fg_ext_text : e->bg_ext_text) = t;
}

// One channel of an "rgb:" colour text widened to 16 bits; false for a bad channel.
bool parse_channel(std::string_view t, uint16_t *out) {
    if (t.empty() || t.size() > 4)
        return false;
    uint32_t v = 0;
    for (char c : t) {
        const int d = qx_runtime::hex_value(c);
        if (d < 0)
            return false;
        v = v << 4 | uint32_t(d);
    }
    switch (t.size()) {
    case 1: v = v * 0x1111; break;
    case 2: v = v * 0x101; break;
    case 3: v = v << 4 | (v & 0xF); break;
    default: break;
    }
    *out = uint16_t(v);
    return true;
}

// "rgb:" r "/" g "/" b; false when the text is not exactly three good channels.
bool parse_rgb_spec(std::string_view spec, uint16_t rgb[3]) {
    spec.remove_prefix(4);
    for (int k = 0; k < 3; ++k) {
        const size_t slash = spec.find('/');
        const std::string_view ch = k < 2 ? spec.substr(0, slash) : spec;
        if ((k < 2 && slash == std::string_view::npos) || !parse_channel(ch, &rgb[k]))
            return false;
        if (k < 2)
            spec.remove_prefix(slash + 1);
    }
    return true;
}

uint64_t decimal(std::string_view t) {
    uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9')
            break;
        const uint64_t d = uint64_t(c - '0');
        if (v > (UINT64_MAX - d) / 10)
            return UINT64_MAX;
        v = v * 10 + d;
    }
    return v;
}

// The longest OSC 4 or OSC 104 string that is carried out: 13,201 entries of OSC 4 with four
// hexadecimal digits a channel take about 330 KB.
constexpr size_t PALETTE_STRING_MAX = size_t(1) << 20;
qx_log::run_log g_long_palette_log(qx_log::VDK, qx_log::WARNING, "long palette strings dropped");

// Takes the text up to the next ';' (or the end) off the front of rest.
std::string_view next_item(std::string_view *rest, bool *last) {
    const size_t semi = rest->find(';');
    *last = semi == std::string_view::npos;
    const std::string_view item = rest->substr(0, semi);
    rest->remove_prefix(*last ? rest->size() : semi + 1);
    return item;
}

// OSC 4: pairs of index and "rgb:" colour text. A bad index or a colour text without "rgb:"
// ends the list; a bad colour text skips its pair.
void osc_set_palette(halcy_state *e, std::string_view rest) {
    const uint32_t offset = halcy_palette_offset();
    bool last = rest.empty();
    while (!last) {
        const uint64_t index = decimal(next_item(&rest, &last));
        if (index > 13200 || last)
            return;
        const std::string_view spec = next_item(&rest, &last);
        if (spec.substr(0, 4) != "rgb:")
            return;
        uint16_t rgb[3];
        if (parse_rgb_spec(spec, rgb))
            halcy_setpalette(e, uint32_t(index) + offset, rgb[0], rgb[1], rgb[2]);
    }
}

void reset_entry(halcy_state *e, int k) {
    halcy_setpalette(e, uint32_t(k) + halcy_palette_offset(), uint16_t(dac_default[k][0] * 257),
                     uint16_t(dac_default[k][1] * 257), uint16_t(dac_default[k][2] * 257));
}

// OSC 104: every entry of the default table again, or the listed ones.
void osc_reset_palette(halcy_state *e, std::string_view text) {
    if (text.size() == 3) {
        for (int k = 0; k < DAC_ENTRIES; ++k)
            reset_entry(e, k);
        return;
    }
    if (text[3] != ';')
        return;
    std::string_view rest = text.substr(4);
    bool last = rest.empty();
    while (!last) {
        const std::string_view item = next_item(&rest, &last);
        const uint64_t k = decimal(item);
        if (!item.empty() && item[0] >= '0' && item[0] <= '9' && k < uint64_t(DAC_ENTRIES))
            reset_entry(e, int(k));
    }
}

void osc_query_default(const halcy_state *e, char which, char *reply, size_t reply_size) {
    const uint32_t rgb = which == '0' ? e->default_fg_rgb : e->default_bg_rgb;
    char text[40];
    const int n =
        snprintf(text, sizeof text, "\x1b]1%c;rgb:%02x/%02x/%02x\x1b\\", which,
                 unsigned(rgb >> 16 & 0xFF), unsigned(rgb >> 8 & 0xFF), unsigned(rgb & 0xFF));
    halcy_reply(reply, reply_size, text, size_t(n));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Colour primitives

uint32_t halcy_palette_offset() { return (vdk_api.options & VDK_OPT_EXTENDED_PALETTE) ? 16 : 0; }

void halcy_drop_ext_text(halcy_state *e, char **text) {
    // Nearly every rendition change drops texts that were never set: no call to free then.
    if (*text == nullptr)
        return;
    if (*text != e->ext_text_room[0] && *text != e->ext_text_room[1])
        free(*text);
    *text = nullptr;
}

void set_attr(halcy_state *e, int colour, int to_background) noexcept {
    if (!e)
        return;
    colour &= 7;
    if (to_background) {
        e->term_attr = uint8_t((e->term_attr & 0x8F) | colour << 4);
        bg_from_attr(e);
    } else {
        e->term_attr = uint8_t((e->term_attr & 0xF8) | colour);
        fg_from_attr(e);
    }
    if (e->emulation == EMU_PRESTEL || e->emulation == EMU_BEEB7) {
        e->term_bg |= TELETEXT_CELL;
        if (e->emulation == EMU_PRESTEL)
            e->term_bg |= PRESTEL_CELL;
        if (e->mode_flags & MODE_DOUBLE_HEIGHT)
            e->term_bg |= TELETEXT_DOUBLE;
    }
}

void set_negative(halcy_state *e, int on) noexcept {
    if (!e || (e->negative != 0) == (on != 0))
        return;
    std::swap(e->term_fg, e->term_bg);
    const uint8_t a = e->term_attr;
    if (e->emulation == EMU_ATARIST_VT52)
        e->term_attr = uint8_t(a << 4 | a >> 4);
    else
        e->term_attr = uint8_t((a & 0x88) | (a & 0x07) << 4 | (a >> 4 & 0x07));
    e->negative = on ? 1 : 0;
}

void set_bright_fg(halcy_state *e, int colour) noexcept {
    if (!e)
        return;
    set_attr(e, colour, e->negative);
    e->term_attr |= 0x08;
    if (!e->negative)
        fg_from_attr(e);
    else
        e->term_bg = ((e->term_attr >> 4) & 0x07u) | 0x08u;
}

void set_bright_bg(halcy_state *e, int colour) noexcept {
    if (!e)
        return;
    set_attr(e, colour, !e->negative);
    e->term_attr |= 0x80;
    if (!e->negative)
        bg_from_attr(e);
    else
        e->term_fg = (e->term_attr & 0x07u) | 0x08u;
}

void halcy_setpalette(halcy_state *e, uint32_t index, uint16_t red, uint16_t green,
                      uint16_t blue) noexcept {
    if (!e)
        return;
    const uint32_t offset = halcy_palette_offset();
    const uint32_t rgb = uint32_t(red >> 8) << 16 | uint32_t(green >> 8) << 8 | uint32_t(blue >> 8);
    if (index == offset + 7)
        e->default_fg_rgb = rgb;
    if (index == offset)
        e->default_bg_rgb = rgb;
    vidkit_setpalette(index, red, green, blue);
}

// The colon form keeps its one parameter; the semicolon form consumes the parameters it reads.
// A semicolon form cut short consumes what is there, so that its numbers are not taken for
// renditions of their own.
void parse_extended_colour(const esc_sequence *seq, int *index, halcy_state *e,
                           bool to_foreground) {
    char *&text = to_foreground ? e->fg_ext_text : e->bg_ext_text;
    uint32_t &word = to_foreground ? e->term_fg : e->term_bg;
    halcy_drop_ext_text(e, &text);
    const int i = *index, n = seq->param_count;
    if (i + 2 < n && i + 2 < ESC_INLINE_PARAMS && seq->inline_params[i + 1].len == 1) {
        const char mode = seq->param_str[seq->inline_params[i + 1].off];
        const int last = mode == '5' ? i + 2 : i + 4;
        std::string_view whole;
        if ((mode == '5' || mode == '2') && plain_colour_items(seq, i, last, &whole)) {
            uint64_t v[3] = {};
            for (int k = i + 2; k <= last; ++k)
                v[k - i - 2] = seq->inline_params[k].value;
            *index = last;
            set_plain_colour(e, to_foreground, mode == '2', v, whole);
            return;
        }
    }
    char scratch[24];
    const std::string_view own = seq_param_text(seq, i, scratch);
    uint32_t colour = 0;
    sub_params sub;
    if (own.size() > 2 && own[2] == ':') {
        parse_sub_parameters(&sub, seq, i);
        bool ok = false;
        if (sub.count == 3 && sub.values[1] == 5)
            ok = palette_colour(sub.values[2], &colour);
        else if (sub.count == 5 && sub.values[1] == 2)
            ok = (colour = direct_colour(sub.values[2], sub.values[3], sub.values[4]), true);
        else if (sub.count >= 6 && sub.values[1] == 2)
            ok = (colour = direct_colour(sub.values[3], sub.values[4], sub.values[5]), true);
        if (ok) {
            word = colour;
            text = join_text(e, to_foreground, &own, 1);
        }
        return;
    }
    if (i + 1 >= n)
        return;
    char scratch1[24];
    const std::string_view kind = seq_param_text(seq, i + 1, scratch1);
    const uint64_t mode = seq_param(seq, i + 1);
    auto value = [&](int k) {
        const uint64_t v = seq_param(seq, k);
        return v == PARAM_OMITTED ? 0 : v;
    };
    if (mode == 5 && !has_colon(kind)) {
        if (i + 2 >= n) {
            *index = i + 1;
            return;
        }
        if (palette_colour(value(i + 2), &colour)) {
            word = colour;
            text = joined_texts(e, to_foreground, seq, i, i + 2);
        }
        *index = i + 2;
    } else if (mode == 5) {
        parse_sub_parameters(&sub, seq, i + 1);
        if (sub.count == 2 && palette_colour(sub.values[1], &colour)) {
            word = colour;
            text = joined_texts(e, to_foreground, seq, i, i + 1);
        }
        *index = i + 1;
    } else if (mode == 2 && !has_colon(kind)) {
        if (i + 4 >= n) {
            *index = n - 1;
            return;
        }
        word = direct_colour(value(i + 2), value(i + 3), value(i + 4));
        text = joined_texts(e, to_foreground, seq, i, i + 4);
        *index = i + 4;
    } else if (mode == 2) {
        parse_sub_parameters(&sub, seq, i + 1);
        bool ok = true;
        if (sub.count >= 5)
            colour = direct_colour(sub.values[2], sub.values[3], sub.values[4]);
        else if (sub.count == 4)
            colour = direct_colour(sub.values[1], sub.values[2], sub.values[3]);
        else
            ok = false;
        if (ok) {
            word = colour;
            text = joined_texts(e, to_foreground, seq, i, i + 1);
        }
        *index = i + 1;
    }
}

// ---------------------------------------------------------------------------------------------
// SGR

namespace {

// Hands the engine's rendition to the console. Out of line: inlined, the two colour words just
// stored would be read back as one wider load, which stalls. The _held form is for the renditions
// the byte loop carries out straight from the input, within halcy_write's console hold.
__attribute__((noinline)) void set_pen_of(const halcy_state *e) {
    vidkit_set_pen(e->term_attr, e->term_fg, e->term_bg, e->underline);
}
__attribute__((noinline)) void set_pen_of_held(const halcy_state *e) {
    vidkit_set_pen_held(e->term_attr, e->term_fg, e->term_bg, e->underline);
}

// Converters and many ANSI editors begin every SGR with a reset (0;1;33;44). After the reset the
// rendition no longer depends on what it was before, so the whole sequence comes to the same
// rendition every time its parameter bytes recur, as long as the few other things it reads are
// the same: the normal attribute, the video flags and the double-height mode (the teletext
// marks). Such sequences are remembered by their bytes, and a recurring one sets the rendition it
// set before without going through its parameters again. The extended colour forms (38, 48) are
// never remembered: they also leave colour texts.

// The key of the parameter bytes t of a sequence that begins with a reset (the caller knows it
// does); false when the bytes are more than a key holds. The words are the bytes of the text
// followed by zeros, so with the count they tell any two texts apart. readable bytes from the
// first one on may be read: with sixteen of them the words are one load and a mask, without a
// branch on the length, whose few common values would mispredict.
inline bool sgr_memo_key_of(const halcy_state *e, std::string_view t, size_t readable,
                            uint32_t flags, sgr_memo_key *k) {
    const size_t n = t.size();
    if (n == 0 || n > SGR_MEMO_KEY)
        return false;
    k->meta = uint32_t(n) | uint32_t(e->normal_attr) << 8 |
              (flags & (VIDEO_NO_BRIGHT_FG | VIDEO_BRIGHT_BG)) << 15 |
              ((e->mode_flags & MODE_DOUBLE_HEIGHT) ? 1u << 18 : 0);
#if defined(__SSE2__)
    if (readable >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t.data()));
        const __m128i keep =
            _mm_cmplt_epi8(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                           _mm_set1_epi8(char(n)));
        const __m128i w = _mm_and_si128(bytes, keep);
        k->w0 = uint64_t(_mm_cvtsi128_si64(w));
        k->w1 = uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(w, w)));
        return true;
    }
#endif
    unsigned char bytes[SGR_MEMO_KEY] = {};
    memcpy(bytes, t.data(), n);
    memcpy(&k->w0, bytes, 8);
    memcpy(&k->w1, bytes + 8, 8);
    return true;
}

inline sgr_memo_entry *sgr_memo_set(halcy_state *e, const sgr_memo_key &k) {
    const uint64_t h = (k.w0 ^ (k.w1 + k.meta) * 0x9E3779B97F4A7C15ull) * 0xC2B2AE3D27D4EB4Full;
    return e->sgr_memo[h >> 58];
}

// The entry of the set that holds the key, or NULL.
inline const sgr_memo_entry *sgr_memo_find(const sgr_memo_entry *set, const sgr_memo_key &k) {
    // The entry is picked by arithmetic: hits in either entry are common, and a branch on which
    // one would mispredict.
    const bool first = set[0].holds(k), second = set[1].holds(k);
    const sgr_memo_entry *m = set + size_t(!first);
    return (first | second) ? m : nullptr;
}

// Sets the rendition a remembered sequence left, as the sequence would; held: the caller holds
// the console.
template <bool held> inline void sgr_memo_apply(halcy_state *e, const sgr_memo_entry &m) {
    e->term_attr = m.attr;
    e->negative = m.negative;
    e->underline = m.underline;
    e->term_fg = m.fg;
    e->term_bg = m.bg;
    halcy_drop_ext_text(e, &e->fg_ext_text);
    halcy_drop_ext_text(e, &e->bg_ext_text);
    // From the entry, not from the fields just stored: reading two of those stores back as one
    // wider load stalls.
    if constexpr (held)
        vidkit_set_pen_held(m.attr, m.fg, m.bg, m.underline);
    else
        vidkit_set_pen(m.attr, m.fg, m.bg, m.underline);
}

// Remembers the rendition now set as the effect of the key: the newest entry of a set comes
// first, the older one moves second and the one before it is forgotten.
void sgr_memo_store(halcy_state *e, sgr_memo_entry *set, const sgr_memo_key &k) {
    set[1] = set[0];
    set[0] = {k.w0, k.w1, k.meta, e->term_attr, e->negative, e->underline, e->term_fg, e->term_bg};
}

} // namespace

namespace {

// One rendition number other than the extended colour forms 38 and 48 (an omitted one is 0).
inline void sgr_simple(halcy_state *e, uint64_t p, int flags) {
    switch (p) {
    case 0: {
        set_negative(e, 0);
        e->underline = 0;
        e->term_attr = e->normal_attr;
        vidkit_attr2palette(e->term_attr, &e->term_fg, &e->term_bg);
        halcy_drop_ext_text(e, &e->fg_ext_text);
        halcy_drop_ext_text(e, &e->bg_ext_text);
        break;
    }
    case 1:
        e->term_attr |= 0x08;
        if (!(flags & VIDEO_NO_BRIGHT_FG))
            fg_from_attr(e);
        break;
    case 2:
    case 22:
        e->term_attr &= 0xF7;
        if (!(flags & VIDEO_NO_BRIGHT_FG))
            fg_from_attr(e);
        break;
    case 4: e->underline = 1; break;
    case 5:
    case 6:
        e->term_attr |= 0x80;
        if (flags & VIDEO_BRIGHT_BG)
            bg_from_attr(e);
        break;
    case 7: set_negative(e, 1); break;
    case 8:
        // Concealed: the foreground takes the background's colour.
        e->term_attr = uint8_t((e->term_attr & 0x70) | (e->term_attr >> 4 & 0x07));
        e->term_fg = e->term_bg;
        halcy_drop_ext_text(e, &e->fg_ext_text);
        if (e->bg_ext_text) {
            const std::string_view bg_text(e->bg_ext_text);
            e->fg_ext_text = join_text(e, true, &bg_text, 1);
        }
        break;
    case 24: e->underline = 0; break;
    case 25:
        e->term_attr &= 0x7F;
        if (flags & VIDEO_BRIGHT_BG)
            bg_from_attr(e);
        break;
    case 27: set_negative(e, 0); break;
    case 30:
    case 31:
    case 32:
    case 33:
    case 34:
    case 35:
    case 36:
    case 37: set_attr(e, pc_colour[p - 30], e->negative); break;
    case 39: set_attr(e, 7, e->negative); break;
    case 40:
    case 41:
    case 42:
    case 43:
    case 44:
    case 45:
    case 46:
    case 47: set_attr(e, pc_colour[p - 40], !e->negative); break;
    case 49: set_attr(e, 0, !e->negative); break;
    case 90:
    case 91:
    case 92:
    case 93:
    case 94:
    case 95:
    case 96:
    case 97:
        if (!(flags & VIDEO_NO_BRIGHT_FG))
            set_bright_fg(e, pc_colour[p - 90]);
        break;
    case 100:
    case 101:
    case 102:
    case 103:
    case 104:
    case 105:
    case 106:
    case 107:
        if (flags & VIDEO_BRIGHT_BG)
            set_bright_bg(e, pc_colour[p - 100]);
        break;
    default: break;
    }
}

} // namespace

bool sgr_recall(halcy_state *e, std::string_view params, size_t readable) {
    sgr_memo_key key;
    if (!sgr_memo_key_of(e, params, readable, linux_video_flags, &key))
        return false;
    const sgr_memo_entry *m = sgr_memo_find(sgr_memo_set(e, key), key);
    if (!m)
        return false;
    sgr_memo_apply<true>(e, *m);
    return true;
}

namespace {

// A number of one to three digits without a leading zero at s[j] (j < n), where the n bytes at s
// are digits and ';' and the byte at s[n] may be read: its value and length, or false. Without a
// branch per digit: numbers of varying length would mispredict a loop over the bytes.
inline bool colour_number(const char *s, size_t j, size_t n, uint64_t *value, size_t *length) {
    const auto digit = [](char c) { return unsigned(uint8_t(c)) - '0'; };
    const unsigned d0 = digit(s[j]), d1 = digit(s[std::min(j + 1, n)]),
                   d2 = digit(s[std::min(j + 2, n)]), d3 = digit(s[std::min(j + 3, n)]);
    const bool two = d1 <= 9, three = two && d2 <= 9;
    if (d0 > 9 || (three && d3 <= 9) || (two && d0 == 0))
        return false;
    *value = three ? d0 * 100 + d1 * 10 + d2 : two ? d0 * 10 + d1 : d0;
    *length = 1 + size_t(two) + size_t(three);
    return true;
}

// A rendition made of nothing but extended colour forms in their plain shape (see
// plain_colour_items), at most two in a row, as picture converters write one before nearly every
// cell (38;2;r;g;b;48;2;r;g;b): read in one pass over the bytes and carried out as sgr_quick
// would. False, with nothing changed, for anything else. The n bytes at s are digits and ';',
// and the byte after them may be read.
bool sgr_colour_forms(halcy_state *e, const char *s, size_t n) {
    struct form {
        bool fg38, direct;
        uint16_t off, len;
        uint64_t v[3];
    };
    form forms[2];
    int count = 0;
    for (size_t i = 0;;) {
        // "38;2;" or "48;5;" and the like, and at least one byte after it.
        if (count == 2 || n - i < 6)
            return false;
        const char *f = s + i;
        if ((f[0] != '3' && f[0] != '4') || f[1] != '8' || f[2] != ';' ||
            (f[3] != '2' && f[3] != '5') || f[4] != ';')
            return false;
        form &fm = forms[count++];
        fm.fg38 = f[0] == '3';
        fm.direct = f[3] == '2';
        fm.off = uint16_t(i);
        size_t j = i + 5, len;
        if (!colour_number(s, j, n, &fm.v[0], &len))
            return false;
        j += len;
        if (fm.direct) {
            // ";g;b": each ';' lies within the bytes, and a number follows it.
            for (int k = 1; k < 3; ++k) {
                if (j + 1 >= n || !colour_number(s, j + 1, n, &fm.v[k], &len))
                    return false;
                j += 1 + len;
            }
        }
        fm.len = uint16_t(j - i);
        if (j == n)
            break;
        i = j + 1;
    }
    for (int k = 0; k < count; ++k) {
        const form &fm = forms[k];
        const bool to_foreground = fm.fg38 != (e->negative != 0);
        char **text = to_foreground ? &e->fg_ext_text : &e->bg_ext_text;
        if (*text)
            halcy_drop_ext_text(e, text);
        set_plain_colour(e, to_foreground, fm.direct, fm.v, std::string_view(s + fm.off, fm.len));
    }
    set_pen_of_held(e);
    return true;
}

} // namespace

namespace {

// A rendition of one or two numbers of up to three digits, the first not 0 and neither 38 nor
// 48 (1;33, 40), as ANSI art writes one every few cells: read straight and carried out as
// sgr_quick would, without the item table. False, with nothing changed, for anything else. The
// n bytes at s are digits and ';'.
bool sgr_short(halcy_state *e, const char *s, size_t n) {
    uint32_t v[2];
    int count = 0;
    for (size_t start = 0;;) {
        size_t end = start;
        uint32_t value = 0;
        for (; end < n && s[end] != ';'; ++end)
            value = value * 10 + uint32_t(s[end] - '0');
        if (end - start > 3)
            return false;
        v[count++] = value;
        if (end >= n)
            break;
        if (count == 2)
            return false;
        start = end + 1;
    }
    if (v[0] == 0 || v[0] == 38 || v[0] == 48 || (count == 2 && (v[1] == 38 || v[1] == 48)))
        return false;
    const int flags = int(uint32_t(linux_video_flags));
    for (int k = 0; k < count; ++k)
        sgr_simple(e, v[k], flags);
    set_pen_of_held(e);
    return true;
}

} // namespace

bool sgr_quick(halcy_state *e, std::string_view params, size_t readable) {
    // The items: where each lies in the bytes and its value. Only numbers of up to three digits
    // are taken here, sixteen items at most. The ends of the items are found from a mask of the
    // separators, and each value is worked out from its (at most three) digits without a branch
    // per digit: short items of varying length would mispredict a loop over the bytes.
    struct item {
        uint16_t off, len;
        uint32_t value;
    };
    item items[ESC_INLINE_PARAMS];
    const char *s = params.data();
    const size_t n = params.size();
    if ((n <= 7 && sgr_short(e, s, n)) || (s[0] != '0' && sgr_colour_forms(e, s, n)))
        return true;
    if (n > 63)
        return false;
    uint64_t ends = 0;
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= readable && i < n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        ends |= uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(';'))))) << i;
    }
#endif
    for (; i < n; ++i)
        ends |= uint64_t(s[i] == ';') << i;
    ends = (ends & ((uint64_t(1) << n) - 1)) | uint64_t(1) << n;
    int count = 0;
    for (size_t start = 0;;) {
        const size_t end = size_t(__builtin_ctzll(ends));
        ends &= ends - 1;
        const size_t len = end - start;
        if (len > 3)
            return false;
        // The byte after the items (the final) is there to be read.
        const uint32_t d0 = uint32_t(uint8_t(s[start])) - '0';
        const uint32_t d1 = uint32_t(uint8_t(s[std::min(start + 1, n)])) - '0';
        const uint32_t d2 = uint32_t(uint8_t(s[std::min(start + 2, n)])) - '0';
        const uint32_t v = len == 3   ? d0 * 100 + d1 * 10 + d2
                           : len == 2 ? d0 * 10 + d1
                           : len == 1 ? d0
                                      : 0;
        items[count++] = {uint16_t(start), uint16_t(len), v};
        if (end >= n)
            break;
        if (count == ESC_INLINE_PARAMS)
            return false;
        start = end + 1;
    }
    // Every 38 and 48 must be one of the plain forms, read as do_sgr reads them (a colour item
    // that is itself 38 or 48 belongs to its form); anything else is left to do_sgr.
    bool extended = false;
    for (int k = 0; k < count; ++k) {
        if (items[k].value != 38 && items[k].value != 48)
            continue;
        if (items[k].len != 2 || k + 2 >= count || items[k + 1].len != 1 ||
            (items[k + 1].value != 5 && items[k + 1].value != 2))
            return false;
        const int last = k + (items[k + 1].value == 5 ? 2 : 4);
        if (last >= count)
            return false;
        for (int c = k + 2; c <= last; ++c)
            if (items[c].len == 0 || (items[c].len > 1 && s[items[c].off] == '0'))
                return false;
        extended = true;
        k = last;
    }
    const int flags = int(uint32_t(linux_video_flags));
    sgr_memo_key key{};
    sgr_memo_entry *set = nullptr;
    // A sequence with an extended form is never remembered, so only the others are looked up.
    if (!extended && items[0].value == 0 &&
        sgr_memo_key_of(e, params, readable, uint32_t(flags), &key)) {
        set = sgr_memo_set(e, key);
        if (const sgr_memo_entry *m = sgr_memo_find(set, key)) {
            sgr_memo_apply<true>(e, *m);
            return true;
        }
    }
    for (int k = 0; k < count; ++k) {
        const uint32_t p = items[k].value;
        if (p != 38 && p != 48) {
            sgr_simple(e, p, flags);
            continue;
        }
        const bool to_foreground = (p == 38) != (e->negative != 0);
        const bool direct = items[k + 1].value == 2;
        const int last = k + (direct ? 4 : 2);
        const uint64_t v[3] = {items[k + 2].value, direct ? items[k + 3].value : 0,
                               direct ? items[k + 4].value : 0};
        halcy_drop_ext_text(e, to_foreground ? &e->fg_ext_text : &e->bg_ext_text);
        set_plain_colour(e, to_foreground, direct, v,
                         std::string_view(s + items[k].off, size_t(items[last].off) +
                                                                items[last].len - items[k].off));
        k = last;
    }
    if (set)
        sgr_memo_store(e, set, key);
    set_pen_of_held(e);
    return true;
}

void do_sgr(halcy_state *e, esc_sequence *seq) {
    const int flags = vidkit_getvideoflags();
    sgr_memo_key key{};
    sgr_memo_entry *set = nullptr;
    const uint64_t first = seq_param(seq, 0);
    if ((first == 0 || first == PARAM_OMITTED) &&
        sgr_memo_key_of(e, seq->param_str, seq->param_str.size(), uint32_t(flags), &key)) {
        set = sgr_memo_set(e, key);
        if (const sgr_memo_entry *m = sgr_memo_find(set, key)) {
            sgr_memo_apply<false>(e, *m);
            return;
        }
    }
    seq_default(seq, 0, 0);
    for (int i = 0; i < seq->param_count; ++i) {
        uint64_t p = seq_param(seq, i);
        if (p == PARAM_OMITTED)
            p = 0;
        if (p == 38 || p == 48) {
            set = nullptr;
            parse_extended_colour(seq, &i, e, (p == 38) != (e->negative != 0));
        } else {
            sgr_simple(e, p, flags);
        }
    }
    if (set)
        sgr_memo_store(e, set, key);
    set_pen_of(e);
}

// ---------------------------------------------------------------------------------------------
// Palette strings

bool osc_palette_string(halcy_state *e, const char *text, size_t length, char *reply,
                        size_t reply_size) {
    const std::string_view t(text, length);
    const bool set = t.substr(0, 2) == "4;", reset = t.substr(0, 3) == "104";
    if (set || reset) {
        // Every entry set three times over is a third of this; a longer list only repeats
        // entries, and parsing it at the string's end would be one step of a hundred
        // milliseconds and more under the lock.
        if (length > PALETTE_STRING_MAX) {
            if (g_long_palette_log.admit())
                vdk_log(qx_log::WARNING,
                        "palette string of %zu bytes dropped (more than %zu: it can only repeat "
                        "entries)\n",
                        length, PALETTE_STRING_MAX);
            return true;
        }
        // Each entry parsed and set costs about as much as a few dozen cells.
        console_charge(4 * length);
        if (set)
            osc_set_palette(e, t.substr(2));
        else
            osc_reset_palette(e, t);
        return true;
    }
    if (t == "10;?" || t == "11;?") {
        osc_query_default(e, t[1], reply, reply_size);
        return true;
    }
    return false;
}
