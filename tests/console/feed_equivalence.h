// Plays one stream into a fresh engine in one of many ways and takes what a reader can see
// afterwards, for tests that compare the ways: one byte at a time with every count carried out
// step by step (the reference), whole, whole without the folds of large counts, in chunks cut at
// given places, through writes that may stop at a work bound (replies sent as they are made), and
// as the replay of a macro whose body is the stream.
#ifndef QX_TESTS_CONSOLE_FEED_EQUIVALENCE_H
#define QX_TESTS_CONSOLE_FEED_EQUIVALENCE_H

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "console_fixture.h"
#include "engine_snapshot.h"
#include "stream_text.h"

namespace feed_eq {

using console_test::snapshot;

// The terminal a stream is played into.
struct terminal {
    int width = 80, height = 25;
    int console_w = 0, console_h = 0; // 0: the terminal's size
    int x = 1, y = 1;                 // where the terminal sits in the console
    int emulation = EMU_ANSI;
    int sb_lines = 1000, sb_width = 0; // sb_width 0: max(132, width)
    bool layer = false;                // a pixel pattern is drawn before the stream
    bool hooks = false;                // cell and region hooks are set (they only count)
};

inline std::string describe(const terminal &t) {
    char text[160];
    snprintf(text, sizeof text, "%dx%d at %d,%d in %dx%d, emulation %d, scrollback %dx%d%s%s",
             t.width, t.height, t.x, t.y, t.console_w ? t.console_w : t.width,
             t.console_h ? t.console_h : t.height, t.emulation, t.sb_lines,
             t.sb_width ? t.sb_width : std::max(132, t.width), t.layer ? ", pixel layer" : "",
             t.hooks ? ", cell hooks" : "");
    return text;
}

struct outcome {
    snapshot screen;
    std::string replies;
    // With hooks: the screen as the cell and region hooks tell it (a byte per cell, a clear
    // blanks, a scroll moves the rows of its rectangle by one), which is what a hook that keeps
    // something per cell (the links) builds.
    std::string told;
    bool finished = true; // a stoppable feed ended with every byte taken and nothing pending
    uint64_t calls = 0;   // the writes made
};

enum class way {
    one_byte_unfolded, // the reference
    one_byte,
    whole,
    whole_unfolded,
    cuts,     // writes cut at the given places
    stopping, // writes that may stop, at a work bound
    macro,    // the stream as the body of a macro, replayed
    // Teletext: one write, and one byte at a time, with every row evaluated whole after every
    // printed byte (the plain form of the row evaluation)
    whole_rows_evaluated,
    one_byte_rows_evaluated,
};

// A way with its parameters.
struct feed {
    way how;
    uint64_t bound = 0;       // stopping
    std::vector<size_t> cuts; // cuts: the places (ascending)
    std::string name;
};

inline std::string quote(const std::string &bytes) {
    std::string s;
    for (unsigned char c : bytes) {
        if (c == 0x1b) {
            s += "\\e";
        } else if (c == '\\') {
            s += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            s += char(c);
        } else {
            char h[8];
            snprintf(h, sizeof h, "\\x%02x", c);
            s += h;
        }
    }
    return s;
}

// The macro slot that wraps a stream (the streams use the others).
constexpr int WRAP_SLOT = 63;

inline std::string wrapped_in_macro(const std::string &bytes) {
    return "\x1bP" + std::to_string(WRAP_SLOT) + ";0;1!z" + stream_text::hex(bytes) + "\x1b\\" +
           stream_text::invoke(WRAP_SLOT);
}

// The screen as the hooks of the engine being played tell it, and its size.
inline std::string g_told;
inline int g_told_w = 0, g_told_h = 0;

inline void told_cells(halcy_state *, int x, int y, const uint8_t *bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const int64_t cx = int64_t(x) + int64_t(i);
        if (y >= 1 && y <= g_told_h && cx >= 1 && cx <= g_told_w)
            g_told[size_t(y - 1) * g_told_w + size_t(cx - 1)] = char(bytes[i]);
    }
}

inline void told_region(halcy_state *, int op, int x1, int y1, int x2, int y2) {
    x1 = std::max(x1, 1);
    y1 = std::max(y1, 1);
    x2 = std::min(x2, g_told_w);
    y2 = std::min(y2, g_told_h);
    if (x1 > x2 || y1 > y2)
        return;
    const auto at = [](int x, int y) -> char & {
        return g_told[size_t(y - 1) * g_told_w + size_t(x - 1)];
    };
    if (op == REGION_CLEAR) {
        for (int y = y1; y <= y2; ++y)
            for (int x = x1; x <= x2; ++x)
                at(x, y) = ' ';
    } else if (op == REGION_SCROLL_UP) {
        for (int y = y1; y < y2; ++y)
            for (int x = x1; x <= x2; ++x)
                at(x, y) = at(x, y + 1);
    } else if (op == REGION_SCROLL_DOWN) {
        for (int y = y2; y > y1; --y)
            for (int x = x1; x <= x2; ++x)
                at(x, y) = at(x, y - 1);
    }
}

inline std::string *g_sent = nullptr;
inline void collect_reply(const char *text, size_t length, void *) { g_sent->append(text, length); }

// A pattern of distinct pixels that reaches past the screen on the right and below.
inline void draw_layer(int w, int h) {
    std::vector<uint32_t> px(size_t(w) * size_t(h));
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = 0xFF000000u | uint32_t(i * 2654435761u >> 8);
    apc_pixmap pm = {px.data(), nullptr, uint32_t(w), uint32_t(h)};
    linux_vidkit_setpixels(0, 0, w - 1, h - 1, 0, 0, 0, 0, &pm, nullptr);
}

inline snapshot take(const halcy_state *e) {
    snapshot s;
    const size_t n = size_t(linux_vidkit_get_screen_width()) * linux_vidkit_get_screen_height();
    const auto *p = reinterpret_cast<const uint8_t *>(linux_vidkit_get_screen_buffer());
    s.cells.assign(p, p + n * sizeof(screen_cell));
    s.cursor_x = linux_vidkit_get_cursor_x();
    s.cursor_y = linux_vidkit_get_cursor_y();
    s.scrollback_filled = e->scrollback_filled;
    const int lines = e->scrollback_lines, w = e->scrollback_width;
    for (int k = 0; k < e->scrollback_filled; ++k) {
        const int row = ((e->scrollback_pos - 1 - k) % lines + lines) % lines;
        const auto *c = reinterpret_cast<const uint8_t *>(e->scrollback_cells + size_t(row) * w);
        s.scrollback.insert(s.scrollback.end(), c, c + size_t(w) * sizeof(screen_cell));
    }
    linux_vidkit_lock();
    s.layer_w = linux_vidkit_get_pixel_width();
    s.layer_h = linux_vidkit_get_pixel_height();
    s.layer_data = linux_vidkit_has_sixel_data();
    if (const uint32_t *px = linux_vidkit_get_pixel_buffer())
        s.pixels.assign(px, px + size_t(s.layer_w) * size_t(s.layer_h));
    linux_vidkit_unlock();
    return s;
}

inline outcome play(const terminal &t, const std::string &stream, const feed &f) {
    const int cw = t.console_w ? t.console_w : t.width, ch = t.console_h ? t.console_h : t.height;
    console_test::fresh_console(cw, ch);
    const int sb_width = t.sb_width ? t.sb_width : std::max(132, t.width);
    std::vector<screen_cell> ring(size_t(t.sb_lines) * size_t(sb_width));
    halcy_state *e =
        halcy_init(t.height, t.width, t.x, t.y, t.sb_lines, sb_width, ring.data(), t.emulation);
    outcome out;
    if (!e) {
        ADD_FAILURE() << "no engine";
        return out;
    }
    halcy_start(e);
    if (t.hooks) {
        g_told_w = cw;
        g_told_h = ch;
        g_told.assign(size_t(cw) * size_t(ch), ' ');
        e->cell_hooks_enabled = 1;
        e->cell_cb = told_cells;
        e->region_cb = told_region;
    }
    e->teletext.whole_rows =
        f.how == way::whole_rows_evaluated || f.how == way::one_byte_rows_evaluated;
    if (t.layer)
        draw_layer(cw * 8 + 20, (ch + 1) * 16 + 40);
    const std::string bytes = f.how == way::macro ? wrapped_in_macro(stream) : stream;
    std::vector<char> reply(1 << 20);
    int speed = -1;
    auto write = [&](const char *p, size_t n) {
        reply[0] = 0;
        halcy_write(e, p, int(n), reply.data(), reply.size(), &speed);
        out.replies += reply.data();
        ++out.calls;
    };
    halcy_folds_off = f.how == way::one_byte_unfolded || f.how == way::whole_unfolded;
    switch (f.how) {
    case way::one_byte_unfolded:
    case way::one_byte:
    case way::one_byte_rows_evaluated:
        for (size_t i = 0; i < bytes.size(); ++i)
            write(bytes.data() + i, 1);
        break;
    case way::whole:
    case way::whole_unfolded:
    case way::whole_rows_evaluated:
    case way::macro: write(bytes.data(), bytes.size()); break;
    case way::cuts: {
        size_t at = 0;
        for (size_t c : f.cuts) {
            c = std::min(c, bytes.size());
            if (c > at) {
                write(bytes.data() + at, c - at);
                at = c;
            }
        }
        write(bytes.data() + at, bytes.size() - at);
        break;
    }
    case way::stopping: {
        g_sent = &out.replies;
        halcy_reply_to = {reply.data(), collect_reply, nullptr};
        const auto *p = reinterpret_cast<const uint8_t *>(bytes.data());
        size_t at = 0;
        for (uint64_t calls = 0; (at < bytes.size() || halcy_work_pending(e)) && calls < 20000000;
             ++calls) {
            linux_state.work_stop_at = linux_state.work + f.bound;
            size_t consumed = 0;
            bool stopped = false;
            reply[0] = 0;
            halcy_write_some(e, p + at, bytes.size() - at, reply.data(), reply.size(), &speed,
                             &consumed, &stopped);
            linux_state.work_stop_at = UINT64_MAX;
            out.replies += reply.data();
            at += consumed;
            ++out.calls;
        }
        halcy_reply_to = {};
        out.finished = at == bytes.size() && !halcy_work_pending(e);
        break;
    }
    }
    halcy_folds_off = false;
    out.screen = take(e);
    if (t.hooks)
        out.told = g_told;
    halcy_end(e, 0);
    return out;
}

// Where two outcomes first differ, or "" when they do not.
inline std::string difference(const outcome &got, const outcome &want) {
    if (!got.finished)
        return "the stoppable feed did not finish";
    if (!(got.screen == want.screen)) {
        std::string d = console_test::first_difference(got.screen, want.screen);
        if (d.rfind("cell ", 0) == 0) {
            const size_t i = std::stoul(d.substr(5));
            const int w = linux_vidkit_get_screen_width();
            screen_cell a, b;
            memcpy(&a, got.screen.cells.data() + i * sizeof(screen_cell), sizeof a);
            memcpy(&b, want.screen.cells.data() + i * sizeof(screen_cell), sizeof b);
            char text[200];
            snprintf(text, sizeof text,
                     " (column %zu row %zu: ch %02x attr %02x flags %02x fg %08x bg %08x font %d "
                     "against ch %02x attr %02x flags %02x fg %08x bg %08x font %d)",
                     i % size_t(w) + 1, i / size_t(w) + 1, a.ch, a.attr, a.flags, a.fg, a.bg,
                     a.cell_font, b.ch, b.attr, b.flags, b.fg, b.bg, b.cell_font);
            d += text;
        }
        return d;
    }
    if (got.replies != want.replies)
        return "replies \"" + quote(got.replies.substr(0, 200)) + "\" against \"" +
               quote(want.replies.substr(0, 200)) + "\"";
    if (got.told != want.told) {
        for (size_t i = 0; i < got.told.size() && i < want.told.size(); ++i)
            if (got.told[i] != want.told[i])
                return "what the hooks told, at cell " + std::to_string(i) + ": '" +
                       quote(std::string(1, got.told[i])) + "' against '" +
                       quote(std::string(1, want.told[i])) + "'";
        return "what the hooks told";
    }
    return "";
}

} // namespace feed_eq

#endif

namespace feed_eq {

// Shrinks a stream cut into pieces (each piece one write for the cut way) while `differs` holds:
// chunks of every size are taken out of each piece, the largest first, until no single byte can
// go. For finding the short stream behind a difference.
template <class Differs>
std::vector<std::string> shrink(std::vector<std::string> pieces, Differs differs) {
    for (size_t chunk = 256; chunk >= 1; chunk /= 2) {
        bool again = true;
        while (again) {
            again = false;
            for (size_t p = 0; p < pieces.size(); ++p) {
                for (size_t at = 0; at < pieces[p].size();) {
                    std::vector<std::string> tried = pieces;
                    tried[p].erase(at, chunk);
                    if (differs(tried)) {
                        pieces = tried;
                        again = true;
                    } else {
                        at += chunk;
                    }
                }
            }
        }
        if (chunk == 1)
            break;
    }
    return pieces;
}

inline feed cut_between(const std::vector<std::string> &pieces, const std::string &name) {
    feed f{way::cuts, 0, {}, name};
    size_t at = 0;
    for (size_t i = 0; i + 1 < pieces.size(); ++i)
        f.cuts.push_back(at += pieces[i].size());
    return f;
}

inline std::string joined(const std::vector<std::string> &pieces) {
    std::string s;
    for (const std::string &p : pieces)
        s += p;
    return s;
}

} // namespace feed_eq
