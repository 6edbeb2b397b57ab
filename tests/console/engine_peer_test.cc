// The engine against libvterm on real text, and the engine against itself on the same bytes cut
// into calls at random places.
#include <gtest/gtest.h>
#include <vterm.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "console_fixture.h"

namespace {

using namespace console_test;

const char *const corpus_path = "/usr/share/common-licenses/GPL-3";

// Reads the whole file as raw bytes through its stream buffer; a path that cannot be opened yields
// an empty string, which the tests take as the signal to skip.
std::string read_file(const char *path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// ---- libvterm

struct vterm_peer {
    VTerm *vt;
    VTermScreen *screen;
    // Only the newest 1000 scrolled-off lines are kept, the same count as the engine fixture's
    // ring, while total_pushed counts every line so the test can tell that the ring has wrapped.
    std::deque<std::string> pushed; // newest last, at most 1000
    long total_pushed = 0;

    // UTF-8 decoding is turned off, so each input byte stays one character and narrowing a cell's
    // first code point to char gives back that byte.
    vterm_peer(int rows, int cols) {
        vt = vterm_new(rows, cols);
        vterm_set_utf8(vt, 0);
        screen = vterm_obtain_screen(vt);
        // The callback table is a function-local static shared by every peer; which peer a pushed
        // line belongs to comes only from the user pointer passed below.
        static const VTermScreenCallbacks cbs = [] {
            VTermScreenCallbacks c{};
            // Each line that scrolls off the top becomes a string of its cells' first code points,
            // with empty cells as spaces, the same rule our_row uses for the engine. Returning 1
            // tells libvterm the line was taken.
            c.sb_pushline = [](int cols, const VTermScreenCell *cells, void *user) {
                auto *p = static_cast<vterm_peer *>(user);
                std::string s;
                for (int i = 0; i < cols; ++i)
                    s += cells[i].chars[0] ? char(cells[i].chars[0]) : ' ';
                p->pushed.push_back(s);
                if (p->pushed.size() > 1000)
                    p->pushed.pop_front();
                ++p->total_pushed;
                return 1;
            };
            return c;
        }();
        vterm_screen_set_callbacks(screen, &cbs, this);
        vterm_screen_reset(screen, 1);
    }
    ~vterm_peer() { vterm_free(vt); }

    // y is 1-based like the engine's rows and is shifted to libvterm's 0-based row; x is already
    // 0-based.
    std::string row(int y, int cols) const {
        std::string s;
        for (int x = 0; x < cols; ++x) {
            VTermScreenCell c;
            vterm_screen_get_cell(screen, VTermPos{y - 1, x}, &c);
            s += c.chars[0] ? char(c.chars[0]) : ' ';
        }
        return s;
    }
};

// Walks the console's whole width and maps character 0 to a space, so engine blanks compare equal
// to libvterm's empty cells.
std::string our_row(int y) {
    std::string s;
    for (int x = 1; x <= linux_vidkit_get_screen_width(); ++x)
        s += cell(x, y).ch ? char(cell(x, y).ch) : ' ';
    return s;
}

TEST(AgainstLibvterm, LicenceTextLeavesTheSameScreenAndScrollback) {
    const std::string text = read_file(corpus_path);
    if (text.empty())
        GTEST_SKIP() << corpus_path << " is missing (Debian package base-files)";
    fresh_console(80, 25);
    {
        engine_fixture e(80, 25, 1000, 132);
        vterm_peer vt(25, 80);
        // Both sides get the same 4096-byte pieces in the same order; a 10000-byte text, for
        // example, is fed as 4096, 4096 and 1808 bytes.
        for (size_t o = 0; o < text.size(); o += 4096) {
            const size_t n = std::min<size_t>(4096, text.size() - o);
            e.write(text.substr(o, n));
            vterm_input_write(vt.vt, text.data() + o, n);
        }
        for (int y = 1; y <= 25; ++y)
            EXPECT_EQ(our_row(y), vt.row(y, 80)) << "row " << y;
        VTermPos pos;
        vterm_state_get_cursorpos(vterm_obtain_state(vt.vt), &pos);
        // libvterm's cursor position is 0-based and vidkit_wherex/vidkit_wherey are 1-based, hence
        // the +1.
        EXPECT_EQ(vidkit_wherex(), pos.col + 1);
        EXPECT_EQ(vidkit_wherey(), pos.row + 1);
        // With fewer than 1000 pushed lines the ring would not be full and the loop below would
        // read lines neither side has.
        ASSERT_GE(vt.total_pushed, 1000) << "the text must scroll more than the ring holds";
        ASSERT_EQ(e->scrollback_filled, 1000);
        for (int k = 0; k < 1000; ++k) {
            // The reader's rule: the k-th newest line is ring row (pos - 1 - k) mod lines.
            const int row = ((e->scrollback_pos - 1 - k) % 1000 + 1000) % 1000;
            std::string ours;
            for (int x = 0; x < 80; ++x)
                ours += e.ring_cell(row, x).ch ? char(e.ring_cell(row, x).ch) : ' ';
            ASSERT_EQ(ours, vt.pushed[vt.pushed.size() - 1 - size_t(k)]) << "scrollback line " << k;
            // The ring is 132 columns wide but the terminal is 80, so the cells past column 80 of
            // every stored line must stay empty.
            for (int x = 80; x < 132; ++x)
                ASSERT_EQ(e.ring_cell(row, x).ch, 0) << "line " << k << " cell " << x;
        }
    }
    // The inner block ends first, so the engine fixture and the peer are destroyed before the
    // console is cleaned up.
    linux_vidkit_cleanup();
}

// ---- split invariance

struct snapshot {
    std::vector<screen_cell> cells;
    std::vector<screen_cell> ring;
    // ctrl_type and esc_len record any control string or escape sequence still open when the bytes
    // end, so a splitting that leaves the parser elsewhere is caught.
    int cursor_x, cursor_y, sb_pos, sb_filled, sb_start, ctrl_type, esc_len;
    uint32_t lcf;
    std::string reply;

    bool operator==(const snapshot &o) const {
        // Cells are compared byte for byte with memcmp; only the screen sizes are checked, because
        // run always stores exactly 200 x 132 ring cells.
        return cells.size() == o.cells.size() &&
               memcmp(cells.data(), o.cells.data(), cells.size() * sizeof(screen_cell)) == 0 &&
               memcmp(ring.data(), o.ring.data(), ring.size() * sizeof(screen_cell)) == 0 &&
               cursor_x == o.cursor_x && cursor_y == o.cursor_y && sb_pos == o.sb_pos &&
               sb_filled == o.sb_filled && sb_start == o.sb_start && ctrl_type == o.ctrl_type &&
               esc_len == o.esc_len && lcf == o.lcf && reply == o.reply;
    }
};

// The licence text with sequences, control strings, controls and invalid sequences spread over it.
std::string mixed_corpus(const std::string &text) {
    // The two adjacent literals near the end join into one entry, so the table has 14 entries.
    static const char *const inserts[] = {
        "\x1b[1;31m",
        "\x1b]0;a title\x07",
        "\x1b_apc text\x1b\\",
        "\x1bXsos\x1bXsos2\x1b\\",
        "\x1b[12\x01",
        "\t\tx\b\by",
        "\r",
        "\x07",
        "\x1b(B",
        "\x1bP1;0;0!zAB\x1b\\",
        "\x1b^pm\x7f"
        "after",
        "\x1b]osc\xe9\x1b\\",
        "\x1b\x1b[m",
        "\xb0\xb1\xb2\xdb",
    };
    std::string out;
    size_t line = 0, start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n')
            continue;
        out.append(text, start, i + 1 - start);
        start = i + 1;
        if (++line % 5 == 0)
            out += inserts[(line / 5) % (sizeof inserts / sizeof *inserts)];
    }
    // Any text after the last newline is appended with no insert after it.
    out.append(text, start, std::string::npos);
    return out;
}

class SplitInvariance : public ::testing::Test {
  protected:
    void TearDown() override { linux_vidkit_cleanup(); }

    // Feeds the pieces [cuts[i], cuts[i+1]) on a fresh console and engine and returns the state.
    snapshot run(const std::string &bytes, const std::vector<size_t> &cuts, uint32_t lcf,
                 bool margins) {
        fresh_console(80, 25);
        snapshot s;
        {
            // The engine is 24 rows inside a 25-row console, so the snapshot's 80 x 25 cells also
            // cover the row below the terminal.
            engine_fixture e(80, 24, 200, 132);
            e->last_column_flags = lcf;
            // Margins are set directly in the engine's fields before any byte is written, not
            // through escape sequences.
            if (margins) {
                e->top_margin = 3;
                e->bottom_margin = 20;
                e->left_margin = 5;
                e->right_margin = 70;
            }
            char reply[256];
            for (size_t i = 0; i + 1 < cuts.size(); ++i) {
                e.write(bytes.substr(cuts[i], cuts[i + 1] - cuts[i]), reply, sizeof reply);
                // The reply buffer is read as a NUL-terminated string after each piece, so the
                // concatenation across pieces must equal the single reply of the whole write.
                s.reply += reply;
            }
            const screen_cell *c = linux_vidkit_get_screen_buffer();
            s.cells.assign(c, c + 80 * 25);
            s.ring.clear();
            for (int r = 0; r < 200; ++r)
                for (int x = 0; x < 132; ++x)
                    s.ring.push_back(e.ring_cell(r, x));
            s.cursor_x = vidkit_wherex();
            s.cursor_y = vidkit_wherey();
            s.sb_pos = e->scrollback_pos;
            s.sb_filled = e->scrollback_filled;
            s.sb_start = e->scrollback_start;
            s.ctrl_type = e->ctrl_string_type;
            s.esc_len = e->esc_len;
            s.lcf = e->last_column_flags;
        }
        return s;
    }

    void check(const std::string &bytes, int splittings, uint32_t lcf, bool margins,
               unsigned seed) {
        // The unsplit feeding is the reference that every splitting must reproduce.
        const snapshot whole = run(bytes, {0, bytes.size()}, lcf, margins);
        std::mt19937 rng(seed);
        for (int k = 0; k < splittings; ++k) {
            std::vector<size_t> cuts = {0, bytes.size()};
            // Mostly a few hundred cuts anywhere; every tenth splitting cuts a stretch into single
            // bytes, so that every collector is interrupted at every position.
            const int n = std::uniform_int_distribution<int>(1, 400)(rng);
            for (int i = 0; i < n; ++i)
                cuts.push_back(std::uniform_int_distribution<size_t>(1, bytes.size() - 1)(rng));
            if (k % 10 == 0) {
                // from is at most size - 600, so all 600 single-byte cuts stay inside the bytes.
                const size_t from =
                    std::uniform_int_distribution<size_t>(0, bytes.size() - 600)(rng);
                for (size_t p = from; p < from + 600; ++p)
                    cuts.push_back(p);
            }
            std::sort(cuts.begin(), cuts.end());
            cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
            const snapshot split = run(bytes, cuts, lcf, margins);
            // The fixed seed makes a failing splitting reproducible from its index k.
            ASSERT_TRUE(split == whole)
                << "splitting " << k << " with " << cuts.size() - 1 << " pieces";
        }
    }
};

TEST_F(SplitInvariance, ThousandSplittingsOfTheMixedTextGiveTheSameState) {
    const std::string text = read_file(corpus_path);
    if (text.empty())
        GTEST_SKIP() << corpus_path << " is missing (Debian package base-files)";
    check(mixed_corpus(text), 1000, 0, false, 1);
}

TEST_F(SplitInvariance, DelayedWrapAndMarginsKeepTheirStateAcrossCalls) {
    const std::string text = read_file(corpus_path);
    if (text.empty())
        GTEST_SKIP() << corpus_path << " is missing (Debian package base-files)";
    const std::string bytes = mixed_corpus(text.substr(0, 12000));
    // The same bytes are checked with delayed wrap alone, margins alone, and both together, each
    // with its own seed.
    check(bytes, 100, LCF_DELAYED_WRAP, false, 2);
    check(bytes, 100, 0, true, 3);
    check(bytes, 100, LCF_DELAYED_WRAP, true, 4);
}

} // namespace
