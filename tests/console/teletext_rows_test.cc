// The teletext emulations evaluate a row from the changed cell onward and print runs of text
// whole; the screen must be exactly what evaluating the whole row after every printed byte
// gives. Generated streams of colour and mosaic codes, held mosaics, double height, separated
// mosaics, backgrounds, text, mosaic characters and cursor moves (or rows written as a board's
// page is) are fed over a screen of stale teletext cells, in one call, in chunks of varied size
// and a byte at a time; after every part the whole console (cells, cursor, the engine's colours) must equal that of the plain form, and
// after every write fed whole or in chunks each cell it changed must lie in the console's
// changed rectangle (text held back while a row waits is put there once).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console_fixture.h"

namespace {

using namespace console_test;

struct lcg {
    uint32_t s;
    uint32_t operator()(uint32_t n) {
        s = s * 1103515245u + 12345u;
        return (s >> 16) % n;
    }
};

// Stale cells of every kind: teletext cells with and without codes, double-height and
// separated marks, mosaic glyphs, and cells of no teletext emulation.
void stale_screen(lcg &r, int width, int height) {
    for (int y = 1; y <= height; ++y)
        for (int x = 1; x <= width; ++x) {
            screen_cell c{};
            c.attr = uint8_t(r(256));
            c.ch = uint8_t(r(4) == 0 ? 0xA0 + r(0x60) : 0x20 + r(0x60));
            c.fg = r(16);
            if (r(5) == 0)
                c.fg |= (0x40u + r(0x20)) << 24;
            c.bg = r(8);
            if (r(8) != 0)
                c.bg |= 0x02000000u | (r(2) ? 0x40000000u : 0);
            if (r(6) == 0)
                c.bg |= 0x01000000u;
            if (r(6) == 0)
                c.bg |= 0x20000000u;
            vidkit_vmem_puttext(x, y, x, y, &c);
        }
}

// How often the stream moves the cursor: with move_one_in n, only one in n of the moves drawn
// is kept (a space instead), so that the cursor stays long on a row (long rows are evaluated
// once they are left, or at the end of a write).
// With words, the stream is written as a board's page is: a code, a word or mosaics and a
// space, a new line now and then and few moves, so that rows are written from their first cell
// to their end, wrap, scroll (BBC Mode 7) and end in codes and text.
struct stream_kind {
    const char *name;
    uint32_t move_one_in;
    uint32_t seeds;
    bool words;
};

std::string word_stream(lcg &r, bool prestel, size_t size) {
    static const char *const words[] = {"the", "board", "files", "message", "sysop", "door", "a"};
    static const uint8_t codes[] = {0x48, 0x49, 0x4C, 0x4D, 0x58, 0x59, 0x5A,
                                    0x5C, 0x5D, 0x5E, 0x5F, 0x4A, 0x50};
    std::string s;
    while (s.size() < size) {
        const bool mosaic = r(3) == 0;
        uint8_t code = uint8_t((mosaic ? 0x51 : 0x41) + r(7));
        if (r(6) == 0)
            code = codes[r(sizeof codes)];
        if (prestel && r(8) == 0)
            s += std::string("\x1b") + char(code);
        else
            s += char(code + 0x40);
        if (mosaic) {
            for (uint32_t i = 0, n = 1 + r(7); i < n; ++i)
                s += char(0x20 + r(32) + (r(2) ? 0x40 : 0));
        } else {
            s += words[r(sizeof words / sizeof *words)];
        }
        if (r(4) != 0)
            s += ' ';
        if (r(8) == 0)
            s += "\r\n";
        if (r(30) == 0)
            s += prestel ? "\x0b" : "\x1c" + std::string(1, char(32 + r(26))) + char(32 + r(40));
        if (r(300) == 0)
            s += '\x0c';
    }
    return s;
}

// A stream weighted towards what changes the row state: codes as C1 bytes (and as ESC + letter
// under Prestel), text, mosaic characters, overprinting after cursor moves.
std::string teletext_stream(lcg &r, bool prestel, size_t size, const stream_kind &kind) {
    static const uint8_t codes[] = {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
                                    0x4C, 0x4D, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57,
                                    0x58, 0x59, 0x5A, 0x5C, 0x5D, 0x5E, 0x5F, 0x4A, 0x50};
    std::string s;
    while (s.size() < size) {
        switch (r(12)) {
        case 0:
        case 1:
        case 2: {
            const uint8_t code = codes[r(sizeof codes)];
            if (prestel && r(3) == 0)
                s += std::string("\x1b") + char(code);
            else
                s += char(code + 0x40);
            break;
        }
        case 3:
        case 4:
        case 5:
            for (uint32_t i = 0, n = 1 + r(8); i < n; ++i)
                s += char('A' + r(26) + (r(2) ? 0x20 : 0));
            break;
        case 6:
        case 7:
            for (uint32_t i = 0, n = 1 + r(6); i < n; ++i)
                s += char(0x20 + r(32) + (r(2) ? 0x40 : 0));
            break;
        case 8: s += char(0xA0 + r(0x60)); break;
        case 9: {
            if (kind.move_one_in > 1 && r(kind.move_one_in) != 0) {
                s += ' ';
                break;
            }
            static const char moves[] = {0x08, 0x09, 0x0A, 0x0B, 0x0D, 0x1E};
            s += moves[r(sizeof moves)];
            if (r(3) == 0)
                s += "\r\n";
            break;
        }
        case 10:
            if (kind.move_one_in > 1 && r(kind.move_one_in) != 0)
                s += char(0x20 + r(0x60));
            else if (!prestel && r(2) == 0)
                s += std::string("\x1c") + char(32 + r(26)) + char(32 + r(42));
            else if (!prestel)
                s += '\x7f';
            else
                s += std::string(r(6) + 1, '\x08');
            break;
        default:
            if (r(40) == 0)
                s += '\x0c';
            else
                s += ' ';
            break;
        }
    }
    return s;
}

struct snapshot {
    std::vector<screen_cell> cells;
    int cursor_x, cursor_y;
    uint8_t attr;
    uint32_t fg, bg, mode_flags;
    uint8_t held;
};

bool operator==(const snapshot &a, const snapshot &b) {
    return a.cells.size() == b.cells.size() &&
           memcmp(a.cells.data(), b.cells.data(), a.cells.size() * sizeof(screen_cell)) == 0 &&
           a.cursor_x == b.cursor_x && a.cursor_y == b.cursor_y && a.attr == b.attr &&
           a.fg == b.fg && a.bg == b.bg && a.mode_flags == b.mode_flags && a.held == b.held;
}

snapshot take(const halcy_state *e) {
    const int w = linux_vidkit_get_screen_width(), h = linux_vidkit_get_screen_height();
    snapshot s;
    s.cells.assign(linux_vidkit_get_screen_buffer(), linux_vidkit_get_screen_buffer() + w * h);
    s.cursor_x = vidkit_wherex();
    s.cursor_y = vidkit_wherey();
    s.attr = e->term_attr;
    s.fg = e->term_fg;
    s.bg = e->term_bg;
    s.mode_flags = e->mode_flags;
    s.held = e->teletext.held_mosaic;
    return s;
}

// The first differing cell, for the failure message.
std::string first_difference(const snapshot &a, const snapshot &b) {
    const int w = linux_vidkit_get_screen_width();
    for (size_t i = 0; i < a.cells.size() && i < b.cells.size(); ++i)
        if (memcmp(&a.cells[i], &b.cells[i], sizeof(screen_cell)) != 0) {
            const screen_cell &p = a.cells[i], &q = b.cells[i];
            char text[200];
            snprintf(text, sizeof text,
                     "cell (%d,%d): plain ch %02x attr %02x fg %08x bg %08x, got ch %02x attr "
                     "%02x fg %08x bg %08x",
                     int(i) % w + 1, int(i) / w + 1, p.ch, p.attr, p.fg, p.bg, q.ch, q.attr, q.fg,
                     q.bg);
            return text;
        }
    char text[160];
    snprintf(text, sizeof text, "cursor %d,%d / %d,%d, colours %x %x %x / %x %x %x", a.cursor_x,
             a.cursor_y, b.cursor_x, b.cursor_y, a.attr, a.fg, a.bg, b.attr, b.fg, b.bg);
    return text;
}

enum feeding { WHOLE, CHUNKS, BYTES };
const char *const feeding_names[] = {"whole parts", "chunks of 1 to 23 bytes", "a byte at a time"};

struct geometry {
    const char *name;
    int console_w, console_h;
    int width, height, term_x, term_y;
};

// Runs the stream's parts through a fresh engine over the same stale screen, fed one way, in
// Whether every cell that differs between before and the screen now lies in the changed
// rectangle the console reports (read and cleared as a host does after each write).
bool changes_reported(const std::vector<screen_cell> &before) {
    const int w = linux_vidkit_get_screen_width();
    const screen_cell *now = linux_vidkit_get_screen_buffer();
    int x1 = 0, y1 = 0, x2 = -1, y2 = -1;
    const bool dirty = linux_vidkit_get_dirty_region(&x1, &y1, &x2, &y2) != 0;
    linux_vidkit_clear_dirty();
    for (size_t i = 0; i < before.size(); ++i) {
        if (memcmp(&before[i], &now[i], sizeof(screen_cell)) == 0)
            continue;
        const int x = int(i) % w, y = int(i) / w;
        if (!dirty || x < x1 || x > x2 || y < y1 || y > y2)
            return false;
    }
    return true;
}

// the plain form (every row evaluated whole after every byte) or not (prepare, when given,
// changes the screen as a host may before each part, told the part's index); the snapshot
// after each part. Fed whole or in chunks,
// *unreported counts the writes after which a changed cell lay outside the console's changed
// rectangle.
std::vector<snapshot> run(int emulation, const geometry &g, uint32_t seed,
                          const std::vector<std::string> &parts, feeding how, bool plain,
                          int *unreported, void (*prepare)(size_t) = nullptr) {
    std::vector<snapshot> out;
    fresh_console(g.console_w, g.console_h);
    lcg r{seed};
    stale_screen(r, g.console_w, g.console_h);
    halcy_state *e = halcy_init(g.height, g.width, g.term_x, g.term_y, 0, 0, nullptr, emulation);
    if (!e)
        return out;
    halcy_start(e);
    e->teletext.whole_rows = plain;
    lcg cut{seed ^ 0x5A5A5A5Au};
    const int cells = linux_vidkit_get_screen_width() * linux_vidkit_get_screen_height();
    std::vector<screen_cell> before;
    const auto write_checked = [&](const char *p, size_t n) {
        before.assign(linux_vidkit_get_screen_buffer(), linux_vidkit_get_screen_buffer() + cells);
        linux_vidkit_clear_dirty();
        halcy_write(e, p, int(n), nullptr, 0, nullptr);
        if (!changes_reported(before))
            ++*unreported;
    };
    for (const std::string &p : parts) {
        if (prepare)
            prepare(out.size());
        if (how == BYTES) {
            for (char c : p)
                halcy_write(e, &c, 1, nullptr, 0, nullptr);
        } else if (how == CHUNKS) {
            for (size_t o = 0; o < p.size();) {
                const size_t n = std::min<size_t>(p.size() - o, 1 + cut(23));
                write_checked(p.data() + o, n);
                o += n;
            }
        } else {
            write_checked(p.data(), p.size());
        }
        out.push_back(take(e));
    }
    halcy_end(e, 0);
    return out;
}

// corner: the terminal starts at the console's first cell, so that the new-page and home codes
// (which go to the console's first cell) stay on it and the way the bytes are cut into calls may
// not change the screen either.
struct geometry_row {
    geometry g;
    bool corner;
};

// The parts over the stale screen of the seed through both forms, fed whole, in chunks and a
// byte at a time. (A function, so that a failing stream ends only itself.)
void check_parts(int emulation, const geometry_row &gr, const std::string &name, uint32_t seed,
                 const std::vector<std::string> &parts, void (*prepare)(size_t) = nullptr) {
    const geometry &g = gr.g;
    std::vector<snapshot> whole;
    for (feeding how : {WHOLE, CHUNKS, BYTES}) {
        SCOPED_TRACE(name + ", " + feeding_names[how]);
        int unreported = 0;
        const std::vector<snapshot> plain =
            run(emulation, g, seed, parts, how, true, &unreported, prepare);
        const std::vector<snapshot> got =
            run(emulation, g, seed, parts, how, false, &unreported, prepare);
        ASSERT_EQ(plain.size(), parts.size());
        ASSERT_EQ(got.size(), parts.size());
        EXPECT_EQ(unreported, 0) << "writes that changed cells outside the changed rectangle";
        for (size_t i = 0; i < parts.size(); ++i)
            ASSERT_TRUE(plain[i] == got[i])
                << "after part " << i << ": " << first_difference(plain[i], got[i]);
        if (how == WHOLE) {
            whole = got;
        } else if (gr.corner) {
            for (size_t i = 0; i < parts.size(); ++i)
                ASSERT_TRUE(whole[i] == got[i])
                    << "after part " << i
                    << ", against whole parts: " << first_difference(whole[i], got[i]);
        }
    }
}

// One stream (six parts) of the seed.
void check_stream(int emulation, const geometry_row &gr, const stream_kind &kind, uint32_t seed) {
    const std::string name = std::string(emulation == EMU_PRESTEL ? "Prestel" : "BBC Mode 7") +
                             ", " + gr.g.name + ", " + kind.name + ", seed " + std::to_string(seed);
    lcg r{seed * 7919u};
    std::vector<std::string> parts;
    for (int i = 0; i < 6; ++i)
        parts.push_back(kind.words ? word_stream(r, emulation == EMU_PRESTEL, 700)
                                   : teletext_stream(r, emulation == EMU_PRESTEL, 700, kind));
    check_parts(emulation, gr, name, seed, parts);
}

TEST(TeletextRows, EvaluationFromTheChangedCellGivesTheScreenOfWholeRowEvaluation) {
    const geometry_row geometries[] = {
        {{"40x25 on a 40x25 console", 40, 25, 40, 25, 1, 1}, true},
        {{"80x24 on an 80x25 console", 80, 25, 80, 24, 1, 1}, true},
        {{"12x6 placed at column 5, row 3 of a 30x10 console", 30, 10, 12, 6, 5, 3}, false},
    };
    const stream_kind kinds[] = {{"moves as drawn", 1, 40, false},
                                 {"one move in eight", 8, 16, false},
                                 {"rows of words", 0, 24, true}};
    for (const stream_kind &kind : kinds)
        for (int emulation : {EMU_PRESTEL, EMU_BEEB7})
            for (const geometry_row &gr : geometries)
                for (uint32_t seed = 1; seed <= kind.seeds; ++seed)
                    check_stream(emulation, gr, kind, seed);
}

// Every cell of console row y set to c.
void fill_row(int y, screen_cell c) {
    for (int x = 1; x <= linux_vidkit_get_screen_width(); ++x)
        vidkit_vmem_puttext(x, y, x, y, &c);
}

// Rows written in order from a state that is known (the cells are then evaluated as they are
// written), and changed afterwards: rewritten from their middle, ended in codes, followed by
// double height, scrolled, with cells held among the ones written in order, a carriage return
// and text in one run, hold and separated mosaics. Every form and every way of cutting the bytes
// gives the screen of the plain form.
TEST(TeletextRows, RowsWrittenInOrderThenChangedGiveThePlainScreen) {
    const auto letters = [](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s += char('a' + i % 26);
        return s;
    };
    const auto mosaics = [](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s += char(0x21 + (i * 7) % 31 + (i % 2 ? 0x40 : 0));
        return s;
    };
    const auto times = [](size_t n, const std::string &t) {
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s += t;
        return s;
    };
    // 40 cells: alpha and mosaic codes, text and mosaics.
    const std::string row =
        "\x81" + letters(12) + "\x92" + mosaics(8) + "\x83" + letters(9) + "\x95" + mosaics(7);
    const std::string tab = "\x09", esc = "\x1b";
    enum { PRESTEL = 1, BEEB = 2, BOTH = 3 };
    struct in_order_case {
        const char *name;
        int emulations;
        std::vector<std::string> parts;
        void (*prepare)(size_t) = nullptr;
    };
    // The second row's second cell belongs to no teletext emulation but carries an alpha code
    // in its colour word: after a mosaic code the state read from the cells (alpha) differs from
    // the row's evaluated one (mosaics).
    const auto odd_cell = [](size_t part) {
        screen_cell c{};
        c.attr = 7;
        c.ch = 'x';
        c.fg = 7u | 0x41u << 24;
        if (part == 0)
            vidkit_vmem_puttext(2, 2, 2, 2, &c);
    };
    // Before the second part the host changes a row that a scroll cleared (the bottom one; with
    // double height the top one, and a cell of the row below it to a form no evaluation
    // leaves): one cell, every cell to a blank carrying a code, every cell to a double-height
    // blank.
    const auto cleared_one_cell = [](size_t part) {
        screen_cell c = {7, 'x', 0, 0, 7, 0x02000000u};
        if (part == 1)
            vidkit_vmem_puttext(10, 25, 10, 25, &c);
    };
    const auto cleared_code_blanks = [](size_t part) {
        if (part == 1)
            fill_row(25, {7, ' ', 0, 0, 7u | 0x51u << 24, 0x02000000u});
    };
    const auto cleared_double_blanks = [](size_t part) {
        screen_cell raw = {0x12, 0xF1, 0, 0, 3, 0x02000000u};
        if (part != 1)
            return;
        fill_row(1, {7, ' ', 0, 0, 7, 0x03000000u});
        vidkit_vmem_puttext(5, 2, 5, 2, &raw);
    };
    // Before the second part the host changes a cell of a row that the first part left showing
    // its stored row, straight in the console's cells (no console function hears of it): a
    // code for alphanumerics in green.
    const auto raw_code_cell = [](size_t part) {
        if (part == 1)
            linux_vidkit_get_screen_buffer()[2 * linux_vidkit_get_screen_width() + 4] = {
                7, ' ', 0, 0, 7u | 0x42u << 24, 0x02000000u};
    };
    const in_order_case cases[] = {
        {"rewritten from the middle",
         BOTH,
         {"\x0c" + row + row + row,
          "\x1e" + times(10, tab) + "\x83XY\x1e\n" + times(20, tab) + "\x9e\x97" + mosaics(3) +
              "\x84xy",
          "\x0b" + times(5, tab) + "\x9a" + mosaics(4) + "\r\n" + row}},
        {"codes at the row's end",
         BOTH,
         {"\x0c" + letters(39) + "\x91" + mosaics(3) + "\r\n" + letters(38) + "\x82\x93" +
              mosaics(2),
          letters(40) + "\x84x\r\n\x96" + mosaics(37) + "\x9e" + mosaics(5),
          "\x1e" + row + letters(39) + "\x98" + letters(3)}},
        {"double height after an in-order row",
         BOTH,
         {"\x0c" + row + "\x8d" + letters(10) + "\r\n" + row,
          "\x0b\x0b" + times(3, tab) + "\x8c" + letters(5) + "\x0b\x0b\r" + row,
          "\x1e\n\x8d\x82" + letters(20) + "\r\n\n" + row}},
        {"scrolls (wraps to the top under Prestel)",
         BOTH,
         {"\x0c" + times(12, row), times(14, "\x82" + letters(20) + "\r\n") + row,
          row + "\n\n" + row + letters(20)}},
        {"codes held among the cells written in order",
         PRESTEL,
         {"\x0c\x81" + letters(5) + esc + "B" + letters(5) + esc + "Q" + mosaics(4) + esc + "^" +
              mosaics(3) + "\r\n" + row,
          letters(10) + esc + "D" + letters(28) + esc + "E" + "xyz"}},
        {"rubouts among the cells written in order",
         BEEB,
         {"\x0c\x81" + letters(5) + "\x7f" + letters(5) + "\x92" + mosaics(3) + "\x7f\x7f" +
              mosaics(4) + "\r\n" + row,
          letters(10) + "\x7f" + letters(29) + "\x7f\x85xyz"}},
        // (Row byte 0x38 is row 25, below the 80x24 terminal, where a backspace moves in the
        // terminal's frame.)
        {"rubouts of codes, of held cells, at the first and last cells and below the terminal",
         BEEB,
         {"\x0c\x1c\x22\x20\x81" + letters(3) + "\x91\x7f" + letters(3) + "\x92" + mosaics(3) +
              "\x7f\x7f\x7f\x7f" + mosaics(2) + "\x99\x9e" + mosaics(2) + "\x83\x7f" + mosaics(2) +
              "\r\x7f\x7f" + letters(2),
          "\x7f\x7f" + letters(39) + "\x7f\x7f\x93" + letters(3) + "\x7f\x85\x7f\x7fz\n\x7f" +
              letters(2),
          "\x1c\x38\x30" + letters(3) + "\r\x82" + letters(4) + "\x7f\x7f\x94" + mosaics(2) +
              "\x7f" + "\x1c\x38\x20\x7f" + letters(2) + "\x7f" + "\x1c\x21\x24\x7f\x7f\x7f"}},
        {"a carriage return and text in one run",
         BOTH,
         {"\x0c" + row + "\x0b\x85" + letters(10) + "\rXY\x93" + mosaics(5) + "\r\x82zz\n" + row}},
        {"hold, separated mosaics, backgrounds and bytes with bit 7",
         BOTH,
         {"\x0c" + times(3, "\x99\x9e" + mosaics(3) + "\x9a" + mosaics(2) + "\x83xyz\x9f\x93" +
                                mosaics(2) + "\x9c\x9d" + mosaics(2) + "\x88\x89\x98\x8c"),
          times(4, "\x91#_`\xc1\xdf\xe5\xa3" + mosaics(2) + "\x81#_`\xc1\xdf\xe5\xa3")}},
        {"addressed into a row written in order",
         BEEB,
         {"\x0c" + row + row,
          "\x1c\x20\x2a\x94" + mosaics(5) + "\x1c\x21\x20" + letters(45) + "\x1c\x20\x46\x82z"}},
        // (Row 25 lies below the 80x24 terminal: the last cell is printed by the console.)
        {"a row to its last cell, with and without NULs",
         BEEB,
         {"\x1c\x38\x20\x81x",
          "\x1c\x38\x20\x91" + std::string(30, '3') + std::string(1, '\0') + "#_`" +
              std::string(1, '\0') + "\x82" + letters(40) + "\x93#_`#3\x1c\x38\x20\x92#3",
          "\x1c\x38\x20\x91" + std::string(30, '3') + "\x82" + letters(40) + "\x93#_`#3"}},
        {"a row holding a cell of no teletext emulation",
         BEEB,
         {"\x1c\x21\x20\x91", "\x1c\x21\x23##__``\x1c\x21\x2a\x83#\x93#"},
         odd_cell},
        {"rubouts on a row holding a cell of no teletext emulation",
         BEEB,
         {"\x1c\x21\x20\x91", "\x1c\x21\x23" + mosaics(3) + "\x7f",
          "\x7f\x7f" + mosaics(2) + "\x7f\x7f"},
         odd_cell},
        {"a row shown in one write and changed in place by the host before the next",
         BEEB,
         {"\x0c\x1c\x22\x20\x81" + letters(20) + "\r\n" + letters(3) + "\x1c\x22\x29",
          letters(5) + "\r\n\x1c\x22\x2c" + letters(3)},
         raw_code_cell},
        {"rows addressed again after scrolls within one write",
         BEEB,
         {"\x0c" + times(3, "\x1c\x37\x20\x83" + letters(30) + "\n\n") + "\x1c\x35\x2a\x91" +
          mosaics(4) + "\x1c\x34\x22" + letters(3) + "\x1c\x36\x25\x7f\x7f" + letters(2) +
          "\x0b\x0b\x0b" + letters(4) + "\r\x0b\x0b" + letters(2)}},
        {"a cleared row with one cell changed",
         BEEB,
         {"\x0c\x1c\x38\x20\x81xyz\n", "\x82xyz\r\n\x83" + letters(45)},
         cleared_one_cell},
        {"a cleared row of blanks carrying a code",
         BEEB,
         {"\x0c\x1c\x38\x20\x81xyz\n", "\x82xyz\r\n\x83" + letters(45)},
         cleared_code_blanks},
        {"a rubout on a row a scroll cleared",
         BEEB,
         {"\x0c\x1c\x38\x25\x81xyz\x91\n\x7f", "\x7fxyz\x92\n\x7f\x7f"}},
        {"a cleared top row of double-height blanks",
         BEEB,
         {"\x0c\x1c\x20\x20\x81xyz\x0b", "\x82xyz" + letters(45)},
         cleared_double_blanks},
    };
    const geometry_row geometries[] = {
        {{"40x25 on a 40x25 console", 40, 25, 40, 25, 1, 1}, true},
        {{"80x24 on an 80x25 console", 80, 25, 80, 24, 1, 1}, true},
        {{"12x6 placed at column 5, row 3 of a 30x10 console", 30, 10, 12, 6, 5, 3}, false},
    };
    for (const in_order_case &c : cases)
        for (int emulation : {EMU_PRESTEL, EMU_BEEB7}) {
            if (!(c.emulations & (emulation == EMU_PRESTEL ? PRESTEL : BEEB)))
                continue;
            for (const geometry_row &gr : geometries)
                for (uint32_t seed : {3u, 11u})
                    check_parts(emulation, gr,
                                std::string(emulation == EMU_PRESTEL ? "Prestel" : "BBC Mode 7") +
                                    ", " + gr.g.name + ", " + c.name + ", seed " +
                                    std::to_string(seed),
                                seed, c.parts, c.prepare);
        }
}

// BBC cursor addressing may put the cursor on a console row below a terminal shorter than the
// console; a run that wraps there stays on that row, and the byte after the wrap lands at its
// first cell under the new row's defaults (alpha white, as the next write would find it). Fed
// whole, in chunks or a byte at a time, each form gives the same screen.
TEST(TeletextRows, WrapOnARowBelowTheTerminalDoesNotDependOnHowTheBytesAreCut) {
    const geometry g{"80x24 on an 80x25 console", 80, 25, 80, 24, 1, 1};
    // Row byte 0x38 is row 25, 0x39 row 26 (off the console); column byte 0x6A is column 75.
    const std::string row25 = "\x1c\x38\x6a";
    struct wrap_case {
        const char *name;
        std::string stream;
        uint8_t first_ch, first_attr; // the cell (1,25) after the stream; 0 to skip
    };
    const wrap_case cases[] = {
        {"mosaics across the edge", row25 + "\x91" + "3333333333", 0x33, 7},
        {"a byte with bit 7 right after the wrap", row25 + "\x91" + "33333\xf6", 0x76, 7},
        {"a code held under mosaics right after the wrap", row25 + "\x92\x9e" + "7777" + "\x97x",
         ' ', 7},
        {"colour across the edge", row25 + "\x82" + "abcdefgh", 'f', 7},
        {"a second wrap on the same row", row25 + "\x93" + std::string(90, '#') + "\x91" + "3", 0,
         0},
        {"row beyond the console", "\x1c\x39\x6a\x91" + std::string(12, '5'), 0, 0},
    };
    for (const wrap_case &c : cases)
        for (uint32_t seed : {3u, 11u}) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            const std::vector<std::string> parts{c.stream, "\x87" + c.stream};
            for (bool plain : {true, false}) {
                int unreported = 0;
                const std::vector<snapshot> whole =
                    run(EMU_BEEB7, g, seed, parts, WHOLE, plain, &unreported);
                ASSERT_EQ(whole.size(), parts.size());
                for (feeding how : {CHUNKS, BYTES}) {
                    const std::vector<snapshot> got =
                        run(EMU_BEEB7, g, seed, parts, how, plain, &unreported);
                    ASSERT_EQ(got.size(), parts.size());
                    for (size_t i = 0; i < parts.size(); ++i)
                        EXPECT_TRUE(whole[i] == got[i])
                            << feeding_names[how] << (plain ? ", plain" : "") << ", after part "
                            << i << ": " << first_difference(whole[i], got[i]);
                }
                EXPECT_EQ(unreported, 0);
                if (c.first_ch != 0) {
                    const screen_cell &first = whole[0].cells[24 * 80];
                    EXPECT_EQ(first.ch, c.first_ch);
                    EXPECT_EQ(first.attr, c.first_attr);
                }
            }
        }
}

} // namespace
