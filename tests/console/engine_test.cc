// The engine's life cycle, scrollback ring, text flushing, control-string examination, font
// download, replies, log and the music thread's shutdown.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "console_fixture.h"

namespace {

using namespace console_test;

class Engine : public ::testing::Test {
  protected:
    void SetUp() override { fresh_console(); }
    void TearDown() override { linux_vidkit_cleanup(); }
};

std::string numbered_lines(int n) {
    std::string s;
    char line[16];
    for (int i = 0; i < n; ++i) {
        snprintf(line, sizeof line, "L%04d\r\n", i);
        s += line;
    }
    return s;
}

TEST_F(Engine, ThousandScrollsFillTheRingWithTheNewestLineLast) {
    engine_fixture e;
    // Starting cleared the terminal: 24 blank lines are already in the ring.
    ASSERT_EQ(e->scrollback_filled, 24);
    e.write(numbered_lines(1100));
    // Line i reaches the bottom row and leaves the top 23 lines later.
    EXPECT_EQ(e->scrollback_filled, 1000);
    EXPECT_EQ(e.scrollback(0).substr(0, 5), "L1076");
    EXPECT_EQ(e.scrollback(999).substr(0, 5), "L0077");
    EXPECT_EQ(e->scrollback_pos, 101);
    EXPECT_EQ(e->scrollback_start, 101);
    EXPECT_EQ(row_text(1), "L1077");
    EXPECT_EQ(row_text(23), "L1099");
    EXPECT_EQ(row_text(24), "");
}

TEST_F(Engine, SavedRowsNarrowerThanTheRingEndInZeroCells) {
    engine_fixture e(80, 24, 1000, 132);
    vidkit_textattr(0x1F);
    e.write("\xdb" + std::string(79, 'x') + "\r\n");
    halcy_scrollup(e.get());
    const int row = (e->scrollback_pos + 999) % 1000;
    EXPECT_EQ(e.ring_cell(row, 0).ch, 0xDB);
    EXPECT_EQ(e.ring_cell(row, 79).ch, 'x');
    EXPECT_EQ(e.ring_cell(row, 0).attr, 7) << "the engine's attribute, not the console's";
    const screen_cell zero{};
    for (int x = 80; x < 132; ++x)
        ASSERT_EQ(memcmp(&e.ring_cell(row, x), &zero, sizeof zero), 0) << "cell " << x;
}

TEST_F(Engine, BatchesWriteNothingToStandardError) {
    if (vdk_debug_enabled())
        GTEST_SKIP() << "VANTREL_ZEB_DEBUG is on: the console's diagnostics are wanted";
    engine_fixture e;
    e->font_slots[1] = 3; // a font the call swaps into slot 2 and back
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 50; ++i)
        e.write(numbered_lines(30));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    EXPECT_EQ(vidkit_getfont(2), 0) << "the console's slot is restored after the call";
}

TEST_F(Engine, StartTakesTheAttributeNibblesAsColours) {
    vidkit_textattr(0x1E); // yellow on blue
    engine_fixture e;
    e.write("A");
    EXPECT_EQ(cell(1, 1).attr, 0x1E);
    EXPECT_EQ(cell(1, 1).fg, 14u);
    EXPECT_EQ(cell(1, 1).bg, 1u);
    EXPECT_EQ(cell(2, 1).bg, 1u) << "the start clear used the same colours";
}

TEST_F(Engine, CommodoreModesStartWithAttribute15) {
    linux_vidkit_set_video_mode(148);
    engine_fixture e;
    EXPECT_EQ(e->term_attr, 15);
    EXPECT_EQ(e->term_fg, 15u);
}

TEST_F(Engine, ResetLoadsTheDefaultColoursIntoTheExtendedPalette) {
    engine_fixture e;
    const uint32_t *pal = linux_vidkit_get_palette();
    EXPECT_EQ(pal[16 + 1], 0xA80000u);
    EXPECT_EQ(pal[16 + 67], 0x5F87AFu);
    EXPECT_EQ(pal[16 + 281], 0x6DFFFFu);
    EXPECT_EQ(pal[298], 0u);
    EXPECT_EQ(e->default_fg_rgb, 0xA8A8A8u);
    EXPECT_EQ(e->default_bg_rgb, 0u);
}

TEST_F(Engine, ResetSwitchesTheMouseModesOffInOrder) {
    engine_fixture e;
    static std::vector<int> seen;
    seen.clear();
    e->mouse_change_cb = [](int mode, int on, void *) { seen.push_back(on ? -mode : mode); };
    halcy_reset(e.get());
    EXPECT_EQ(seen, (std::vector<int>{9, 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1015}));
    // A hook that removes itself stops the walk.
    seen.clear();
    e->mouse_change_cb_data = e.get();
    e->mouse_change_cb = [](int mode, int, void *data) {
        seen.push_back(mode);
        static_cast<halcy_state *>(data)->mouse_change_cb = nullptr;
    };
    halcy_reset(e.get());
    EXPECT_EQ(seen, (std::vector<int>{9}));
}

TEST_F(Engine, EmulationSpecificStart) {
    {
        engine_fixture vt52(80, 24);
        EXPECT_EQ(vt52->mode_flags & MODE_AUTOWRAP, MODE_AUTOWRAP);
    }
    std::vector<screen_cell> ring(1000 * 132);
    halcy_state *e = halcy_init(24, 80, 1, 1, 1000, 132, ring.data(), EMU_ATARIST_VT52);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->mode_flags & MODE_AUTOWRAP, 0u);
    EXPECT_EQ(vidkit_getvideoflags() & 4, 4);
    halcy_end(e, 0);
    e = halcy_init(25, 40, 1, 1, 0, 0, nullptr, EMU_PRESTEL);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->cursor_shape, 0);
    EXPECT_EQ(linux_vidkit_get_cursor_type(), 0);
    EXPECT_EQ(e->scrollback_cells, nullptr);
    halcy_end(e, 0);
    e = halcy_init(24, 80, 1, 1, 0, 0, nullptr, EMU_ATASCII);
    ASSERT_NE(e, nullptr);
    // ATASCII keeps its tab stops as a map of its own: byte t-1 for stop t.
    EXPECT_EQ(e->atascii.tab_map[0], 1);
    EXPECT_EQ(e->atascii.tab_map[8], 1);
    EXPECT_EQ(e->atascii.tab_map[144], 1);
    EXPECT_EQ(e->atascii.tab_map[1], 0);
    halcy_end(e, 0);
}

// Each emulation's own way to put a letter at column 10 of row 5 works whole, split after its
// first byte and fed one byte per call: what a family keeps between calls (its collector, its
// state) survives a split.
TEST_F(Engine, EveryEmulationPositionsTheCursorAcrossSplits) {
    const std::string down4 = std::string(4, '\x11'), right9 = std::string(9, '\x1d');
    const struct {
        int emulation;
        const char *name;
        std::string bytes;
    } emulations[] = {
        {EMU_ANSI, "ANSI", "\x1b[5;10HX"},
        {EMU_PETSCII, "PETSCII", "\x13" + down4 + right9 + "X"},
        {EMU_ATASCII, "ATASCII", std::string(4, '\x1d') + std::string(9, '\x1f') + "X"},
        {EMU_PRESTEL, "Prestel", "\x1e" + std::string(4, '\x0a') + std::string(9, '\x09') + "X"},
        {EMU_BEEB7, "BBC Mode 7", "\x1c\x24\x29X"},
        {EMU_ATARIST_VT52, "VT52", "\x1bY\x24\x29X"},
    };
    for (const auto &emu : emulations) {
        for (int how = 0; how < 3; ++how) {
            fresh_console();
            halcy_state *e = halcy_init(24, 80, 1, 1, 0, 0, nullptr, emu.emulation);
            ASSERT_NE(e, nullptr);
            const std::string &b = emu.bytes;
            if (how == 0) {
                halcy_write(e, b.data(), int(b.size()), nullptr, 0, nullptr);
            } else if (how == 1) {
                halcy_write(e, b.data(), 1, nullptr, 0, nullptr);
                halcy_write(e, b.data() + 1, int(b.size() - 1), nullptr, 0, nullptr);
            } else {
                for (char c : b)
                    halcy_write(e, &c, 1, nullptr, 0, nullptr);
            }
            EXPECT_EQ(row_text(1), "") << emu.name << ", way " << how;
            EXPECT_EQ(row_text(5), "         X") << emu.name << ", way " << how;
            halcy_end(e, 0);
        }
    }
}

TEST_F(Engine, TheDeviceAttributeReplyIsBuiltAtCreation) {
    engine_fixture e;
    EXPECT_STREQ(e->da_reply, "\x1b[=72;97;108;99;121;1;324c");
    EXPECT_EQ(e->font_select_result, 99);
    EXPECT_EQ(e->tab_count, 19);
    EXPECT_EQ(e->tabs[18], 145);
}

TEST_F(Engine, ReplyBufferIsEmptiedAndNeverWrittenBeyondItsSize) {
    engine_fixture e;
    char reply[4] = {'x', 'y', 'z', 0};
    EXPECT_EQ(e.write("abc", reply, sizeof reply), 0);
    EXPECT_EQ(reply[0], 0);
    char sentinel = 'S';
    EXPECT_EQ(e.write("d", &sentinel, 0), 0);
    EXPECT_EQ(sentinel, 'S') << "a zero-size buffer is left alone";
    EXPECT_EQ(halcy_write(e.get(), "efg", -1, nullptr, 0, nullptr), 0);
    EXPECT_EQ(row_text(1), "abcdefg");
    EXPECT_EQ(halcy_write(nullptr, "x", 1, nullptr, 0, nullptr), 0);
}

TEST_F(Engine, CursorIsKeptInTheTerminalFrameBetweenCalls) {
    engine_fixture e(40, 10, 100, 132, 5, 3);
    e.write("ab\r\ncd");
    EXPECT_EQ(e->term_cursor_x, 3);
    EXPECT_EQ(e->term_cursor_y, 2);
    vidkit_gotoxy(70, 20); // someone else moved the console cursor
    e.write("e");
    EXPECT_EQ(cell(7, 4).ch, 'e');
}

// A hook that feeds the engine again while a call runs continues at the real cursor and replies
// into the running call's buffer; it neither moves the cursor back to where the call began nor
// empties the replies gathered so far.
TEST_F(Engine, WriteFromAHookContinuesAtTheCursorWithTheRunningReplies) {
    engine_fixture e;
    static std::vector<int> nested_results;
    nested_results.clear();
    e->osc_cb = [](halcy_state *engine, const char *, size_t) {
        nested_results.push_back(halcy_write(engine, "Q\x1b[6n", -1, nullptr, 0, nullptr));
    };
    e.write("\x1b[3;1H");
    char reply[64];
    e.write("ABC\x1b[5n\x1b]9;x\x1b\\D", reply, sizeof reply);
    EXPECT_EQ(row_text(3), "ABCQD");
    EXPECT_EQ(std::string(reply), "\x1b[0n\x1b[3;5R");
    EXPECT_EQ(nested_results, std::vector<int>{10}) << "the running call's reply length";
    EXPECT_EQ(vidkit_wherex(), 6);
    EXPECT_EQ(vidkit_wherey(), 3);
}

TEST_F(Engine, TextHookReceivesTheBufferedRuns) {
    engine_fixture e;
    static std::vector<std::string> runs;
    runs.clear();
    e->text_hook = [](const char *text) { runs.push_back(text); };
    e.write("abc\x1b[mdef");
    EXPECT_EQ(runs, (std::vector<std::string>{"abc", "def"}));
    runs.clear();
    e.write(std::string(3000, 'q'));
    ASSERT_EQ(runs.size(), 3u) << "the buffer is handed on once it holds 1023 bytes";
    EXPECT_EQ(runs[0].size(), 1023u);
    EXPECT_EQ(runs[1].size(), 1023u);
    EXPECT_EQ(runs[2].size(), 954u);
    EXPECT_EQ(row_text(1), "") << "nothing reached the screen";
}

TEST_F(Engine, CellHookGetsScreenPositions) {
    engine_fixture e(40, 10, 100, 132, 5, 3);
    e.record_hooks();
    e.write("ab");
    ASSERT_EQ(e.cells.size(), 2u);
    EXPECT_EQ(e.cells[0].x, 5);
    EXPECT_EQ(e.cells[0].y, 3);
    EXPECT_EQ(e.cells[0].ch, 'a');
    EXPECT_EQ(e.cells[1].x, 6);
    e.cells.clear();
    e->cell_hooks_enabled = 0;
    e.write("c");
    EXPECT_TRUE(e.cells.empty());
    e->cell_hooks_enabled = 1;
    halcy_clearscreen(e.get());
    ASSERT_FALSE(e.regions.empty());
    const region_event r = e.regions.back();
    EXPECT_EQ(r.op, REGION_CLEAR);
    EXPECT_EQ(r.x1, 1);
    EXPECT_EQ(r.x2, REGION_TO_EDGE);
    EXPECT_EQ(r.y2, REGION_TO_EDGE);
}

TEST(EscapeGrammar, Classification) {
    struct {
        const char *text;
        esc_class want;
    } cases[] = {
        {"", ESC_INCOMPLETE},      {"[", ESC_INCOMPLETE},    {"[1;31", ESC_INCOMPLETE},
        {"[1;31m", ESC_COMPLETE},  {"[?25h", ESC_COMPLETE},  {"[=5;1{", ESC_COMPLETE},
        {"[1:2;3H", ESC_COMPLETE}, {"[1?2H", ESC_INVALID},   {"[1 ", ESC_INCOMPLETE},
        {"[1 q", ESC_COMPLETE},    {"[1 \x01", ESC_INVALID}, {"[\x7f", ESC_INVALID},
        {"(", ESC_INCOMPLETE},     {"(B", ESC_COMPLETE},     {"# 8", ESC_COMPLETE},
        {"(\x7f", ESC_INVALID},    {"c", ESC_COMPLETE},      {"\\", ESC_COMPLETE},
        {"\x01", ESC_INVALID},     {"\x7f", ESC_INVALID},    {"\xb0", ESC_INVALID},
        {"[<0c", ESC_COMPLETE},    {"[<", ESC_INCOMPLETE},   {"[2*y", ESC_COMPLETE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(esc_classify(reinterpret_cast<const uint8_t *>(c.text), strlen(c.text)), c.want)
            << '"' << c.text << '"';
}

class DcsExamination : public Engine {
  protected:
    engine_fixture e;
    void open_dcs() {
        e.write("\x1bP");
        ASSERT_EQ(e->ctrl_string_type, CTRL_DCS);
        e->sixel.sixel_state = 1;
        e->macro_state = 1;
    }
};

TEST_F(DcsExamination, MacroDefinitionIsRecognisedByItsNumbers) {
    struct {
        const char *text;
        int macro_state, sixel_state;
        uint64_t pn, pd, pe;
        const char *left; // the text kept afterwards
    } cases[] = {
        {"5;1;0!z", 2, 0, 5, 1, 0, ""},
        {";;!z", 2, 0, 0, 0, 0, ""},
        {"63;0;1!zAB", 2, 0, 63, 0, 1, "AB"},
        {"64;0;0!z", 0, 0, 0, 0, 0, "64;0;0!z"},
        {"1;2;0!z", 0, 0, 0, 0, 0, "1;2;0!z"},
        {"1;0;0!x", 0, 0, 0, 0, 0, "1;0;0!x"},
        {"1;0;0!", 1, 0, 0, 0, 0, "1;0;0!"},
        {"1:0!z", 0, 0, 0, 0, 0, "1:0!z"},
        {"99999999999999999999999;0;0!z", 0, 0, 0, 0, 0, "99999999999999999999999;0;0!z"},
        {"12;1", 1, 1, 0, 0, 0, "12;1"},
        // A 'q' after the parameters starts an image; its text is decoded, not kept.
        {"0;1q", 0, 2, 0, 0, 0, ""},
        {"0;1:2q", 0, 0, 0, 0, 0, "0;1:2q"},
    };
    for (const auto &c : cases) {
        open_dcs();
        e.write(c.text);
        EXPECT_EQ(e->macro_state, c.macro_state) << c.text;
        EXPECT_EQ(e->sixel.sixel_state, c.sixel_state) << c.text;
        if (c.macro_state == 2) {
            EXPECT_EQ(e->macro_def[0], c.pn) << c.text;
            EXPECT_EQ(e->macro_def[1], c.pd) << c.text;
            EXPECT_EQ(e->macro_def[2], c.pe) << c.text;
        }
        EXPECT_EQ(std::string(reinterpret_cast<char *>(e->ctrl_string), e->ctrl_string_len), c.left)
            << c.text;
        e.write("\x1b\\");
        EXPECT_EQ(e->ctrl_string_type, 0);
    }
}

TEST_F(DcsExamination, ALongParameterPrefixCostsConstantTimePerByte) {
    open_dcs();
    const std::string digits(1 << 20, '7');
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i)
        e.write(digits.substr(size_t(i) << 18, size_t(1) << 18));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(s, 5.0);
    EXPECT_EQ(e->macro_state, 1);
    EXPECT_EQ(e->ctrl_string_len, uint64_t(1) << 20);
}

// A control string may grow to 64 MiB; one that reaches it loses its text, is not handed to the
// hook, and the bytes after its end print as usual.
TEST_F(Engine, ControlStringsStopGrowingAt64MiB) {
    engine_fixture e;
    static std::vector<size_t> lengths;
    lengths.clear();
    e->apc_cb = [](const char *, size_t n, char *, size_t, void *) { lengths.push_back(n); };
    struct {
        size_t length;
        bool handed_on;
    } cases[] = {{(size_t(64) << 20) - 1024, true},
                 {(size_t(64) << 20) - 2, true},
                 {(size_t(64) << 20) - 1, false},
                 {size_t(64) << 20, false}};
    const std::string chunk(1 << 20, 'x');
    for (const auto &c : cases) {
        lengths.clear();
        e.write("\x1b[1;1H\x1b_");
        for (size_t sent = 0; sent < c.length; sent += chunk.size())
            e.write(chunk.substr(0, std::min(chunk.size(), c.length - sent)));
        e.write("\x1b\\Z");
        if (c.handed_on) {
            ASSERT_EQ(lengths.size(), 1u) << c.length;
            EXPECT_EQ(lengths[0], c.length);
        } else {
            EXPECT_TRUE(lengths.empty()) << c.length;
        }
        EXPECT_EQ(e->ctrl_string_type, 0) << c.length;
        EXPECT_EQ(cell(1, 1).ch, 'Z') << c.length;
        EXPECT_EQ(cell(2, 1).ch, ' ') << c.length;
    }
}

// What the OSC and APC handlers and the cell and region hooks hear, in order, from a stream fed
// in pieces of the given size.
std::vector<std::string> *g_heard = nullptr;

// Where the terminal lies on the 80x25 console: its size and its first cell.
struct placement {
    int w = 80, h = 25, x = 1, y = 1;
};

std::vector<std::string> heard_from(const std::string &bytes, size_t piece, placement at = {}) {
    std::vector<std::string> heard;
    g_heard = &heard;
    {
        engine_fixture e(at.w, at.h, 100, 132, at.x, at.y);
        e->osc_cb = [](halcy_state *, const char *text, size_t length) {
            g_heard->push_back("osc " + std::string(text, length));
        };
        e->apc_cb = [](const char *text, size_t length, char *, size_t, void *) {
            g_heard->push_back("apc " + std::string(text, length));
        };
        e->cell_hooks_enabled = 1;
        e->cell_cb = [](halcy_state *, int x, int y, const uint8_t *text, size_t count) {
            for (size_t i = 0; i < count; ++i)
                g_heard->push_back("cell " + std::to_string(x + int(i)) + "," + std::to_string(y) +
                                   " " + char(text[i]));
        };
        e->region_cb = [](halcy_state *, int op, int x1, int y1, int x2, int y2) {
            g_heard->push_back("region " + std::to_string(op) + " " + std::to_string(x1) + "," +
                               std::to_string(y1) + "-" + std::to_string(x2) + "," +
                               std::to_string(y2));
        };
        for (size_t o = 0; o < bytes.size(); o += piece)
            e.write(bytes.substr(o, piece));
    }
    g_heard = nullptr;
    return heard;
}

// The text of APC, OSC and PM strings is taken a run at a time up to the byte that ends or drops
// the string: the handlers get the same texts, at the same points among the printed cells, however
// the stream is cut, and the texts keep exactly the bytes a string stores.
TEST_F(Engine, ControlStringTextIsTheSameWholeOrInPieces) {
    const std::string long_text(5000, 'y');
    struct {
        const char *what;
        std::string bytes;
        std::vector<std::string> strings; // what the handlers get, fed whole
    } cases[] = {
        {"links around text, ended by ST and by BEL",
         "a\x1b]8;;http://x/\x1b\\bc\x1b]8;;\x07"
         "d",
         {"osc 8;;http://x/", "osc 8;;"}},
        {"BS to CR and bytes above 0x7F stay in an OSC string",
         "\x1b]2;t\x08\x09\x0a\x0b\x0c\x0d\xc3\xa9!\x1b\\",
         {"osc 2;t\x08\x09\x0a\x0b\x0c\x0d\xc3\xa9!"}},
        {"other C0 controls and DEL drop an OSC string",
         "\x1b]2;ab\x01"
         "cd\x1b\\\x1b]2;e\x7f\x07",
         {}},
        {"a byte above 0x7F drops an APC string", "\x1b_Driftmark:Caps;Qu\xe9ry\x1b\\Z", {}},
        {"an APC string", "\x1b_some text;1\x1b\\Z", {"apc some text;1"}},
        {"a PM string reaches no handler", "\x1b^private\x1b\\after", {}},
        {"the buffer doubling at the first boundary",
         "\x1b]2;" + std::string(1021, 'x') + "\x07" + "\x1b]2;" + std::string(1020, 'w') + "\x07",
         {"osc 2;" + std::string(1021, 'x'), "osc 2;" + std::string(1020, 'w')}},
        {"a string that doubles its buffer thrice",
         "\x1b]0;" + long_text + "\x1b\\",
         {"osc 0;" + long_text}},
        {"an escape inside a string",
         "\x1b]0;ab\x1b[31mcd\x07"
         "ef\x1b_x\x1bXy\x1b\\",
         {"osc 0;abcd"}},
    };
    for (const auto &c : cases) {
        const std::vector<std::string> whole = heard_from(c.bytes, c.bytes.size());
        std::vector<std::string> strings;
        for (const std::string &h : whole)
            if (h.compare(0, 4, "osc ") == 0 || h.compare(0, 4, "apc ") == 0)
                strings.push_back(h);
        EXPECT_EQ(strings, c.strings) << c.what;
        for (size_t piece : {size_t(1), size_t(2), size_t(7), size_t(1000)})
            EXPECT_EQ(heard_from(c.bytes, piece), whole) << c.what << ", pieces of " << piece;
    }
    // The handlers hear of a string after the cells printed before it and before those after.
    EXPECT_EQ(heard_from("a\x1b]8;;http://x/\x1b\\bc\x1b]8;;\x07"
                         "d",
                         64),
              (std::vector<std::string>{"cell 1,1 a", "osc 8;;http://x/", "cell 2,1 b",
                                        "cell 3,1 c", "osc 8;;", "cell 4,1 d"}));
}

// The cell hook hears of every printed run at its screen cells, in order with the regions and the
// strings, however the stream is cut: runs written between renditions on a terminal placed away
// from the console's corner and in origin mode, runs reaching an edge, and runs whose cells are
// changed afterwards by an erase or by text printed over them.
TEST_F(Engine, CellHookHearsEachRunAtItsScreenCells) {
    const struct {
        const char *what;
        placement at;
        std::string bytes;
        std::vector<std::string> heard;
    } cases[] = {
        {"runs between renditions, terminal at 5,3",
         {40, 10, 5, 3},
         "ab\x1b[31mcd\x1b[0;1me",
         {"cell 5,3 a", "cell 6,3 b", "cell 7,3 c", "cell 8,3 d", "cell 9,3 e"}},
        {"origin mode inside left/right and top/bottom margins, terminal at 5,3",
         {40, 10, 5, 3},
         "\x1b[?69h\x1b[3;20s\x1b[2;6r\x1b[?6h\x1b[1;1H"
         "xy\x1b[1mz",
         {"cell 7,4 x", "cell 8,4 y", "cell 9,4 z"}},
        {"an erase to the line's start over the runs",
         {},
         "abcd\x1b[1K",
         {"cell 1,1 a", "cell 2,1 b", "cell 3,1 c", "cell 4,1 d", "region 0 1,1-5,1"}},
        {"text printed again over the last cells",
         {},
         "abc\x1b[32m\x1b[2Dxy",
         {"cell 1,1 a", "cell 2,1 b", "cell 3,1 c", "cell 2,1 x", "cell 3,1 y"}},
        {"a run to the right edge and the wrap after it, 12 columns at 60,20",
         {12, 4, 60, 20},
         "0123\x1b[1m456789AB\x1b[mC",
         {"cell 60,20 0", "cell 61,20 1", "cell 62,20 2", "cell 63,20 3", "cell 64,20 4",
          "cell 65,20 5", "cell 66,20 6", "cell 67,20 7", "cell 68,20 8", "cell 69,20 9",
          "cell 70,20 A", "cell 71,20 B", "cell 60,21 C"}},
        {"a line feed on the last row: cells, the scroll, the blank row, cells",
         {},
         "\x1b[25;1Hab\x1b[1m\r\ncd",
         {"cell 1,25 a", "cell 2,25 b", "region 1 1,1-80,25", "region 0 1,25-80,25", "cell 1,25 c",
          "cell 2,25 d"}},
        {"links opened and closed around runs",
         {},
         "a\x1b]8;;http://x/\x1b\\b\x1b[1mc\x1b]8;;\x07"
         "d",
         {"cell 1,1 a", "osc 8;;http://x/", "cell 2,1 b", "cell 3,1 c", "osc 8;;", "cell 4,1 d"}},
    };
    for (const auto &c : cases) {
        for (size_t piece : {c.bytes.size(), size_t(1), size_t(2), size_t(5)})
            EXPECT_EQ(heard_from(c.bytes, piece, c.at), c.heard)
                << c.what << ", pieces of " << piece;
    }
}

// A cell hook may change the engine's state when it hears of cells: the byte loop, which tells
// it of a row's earlier cells when a streak of runs that does not continue them ends before the
// next sequence, takes that sequence only if the engine is still in the ground state. Here the
// hook asks for the next byte to be printed as a glyph when it first hears of cells ("ab", told
// once "cd" is printed apart from them), so the ESC of the second cursor move is printed and
// the rest follows as text. Cut after "cd", the first write tells "ab" at its end.
TEST_F(Engine, CellHookThatLeavesTheGroundStateStopsTheByteLoop) {
    const std::string bytes = "ab\x1b[3Ccd\x1b[3Cef";
    for (size_t piece : {bytes.size(), size_t(9)}) {
        engine_fixture e;
        static bool asked;
        asked = false;
        e->cell_hooks_enabled = 1;
        e->cell_cb = [](halcy_state *engine, int, int, const uint8_t *, size_t) {
            if (!asked)
                engine->literal_pending = 1;
            asked = true;
        };
        for (size_t o = 0; o < bytes.size(); o += piece)
            e.write(bytes.substr(o, piece));
        std::string row;
        for (int x = 1; x <= 14; ++x)
            row += char(cell(x, 1).ch);
        EXPECT_EQ(row, "ab   cd\x1b[3Cef ") << "pieces of " << piece;
        EXPECT_EQ(vidkit_wherex(), 14) << "pieces of " << piece;
    }
}

TEST_F(Engine, FontDownloadTakesItsBytesWhateverTheirValue) {
    engine_fixture e;
    for (int slot : {45, 44}) {
        e->font_dl_slot = slot;
        e->font_dl_received = 0;
        e->font_dl_size = 2048;
        std::string bytes(2048, '\x1b');
        bytes[5] = '\0';
        e.write(bytes + "ok");
        EXPECT_EQ(e->font_dl_size, 0) << slot;
        EXPECT_EQ(e->font_dl_received, 2048) << slot;
    }
    EXPECT_EQ(row_text(1), "okok");
    EXPECT_EQ(e->esc_len, 0);
}

TEST_F(Engine, EndFreesDownloadedFontsOnlyWhenAsked) {
    auto *bitmap = static_cast<unsigned char *>(malloc(4096));
    conio_fontdata[45].eight_by_sixteen = bitmap;
    conio_fontdata[45].desc = strdup("Remote Defined Font");
    halcy_state *e = halcy_init(24, 80, 1, 1, 0, 0, nullptr, EMU_ANSI);
    halcy_end(e, 0);
    EXPECT_EQ(conio_fontdata[45].eight_by_sixteen, bitmap);
    e = halcy_init(24, 80, 1, 1, 0, 0, nullptr, EMU_ANSI);
    halcy_end(e, 1);
    EXPECT_EQ(conio_fontdata[45].eight_by_sixteen, nullptr);
    EXPECT_EQ(conio_fontdata[45].desc, nullptr);
    EXPECT_NE(conio_fontdata[0].eight_by_sixteen, nullptr) << "built-in fonts stay";
}

TEST_F(Engine, EndReturnsPromptlyWithNotesQueued) {
    // Fifty quarter notes at 120 beats a minute would play for 25 s. The median round must stay
    // under 100 ms; a single round may be slowed by a busy machine, never by a note (500 ms each).
    std::vector<double> took;
    for (int round = 0; round < 20; ++round) {
        halcy_state *e = halcy_init(24, 80, 1, 1, 0, 0, nullptr, EMU_ANSI);
        ASSERT_NE(e, nullptr);
        for (int i = 0; i < 50; ++i) {
            auto *n = static_cast<music_note *>(malloc(sizeof(music_note)));
            *n = {i, 4, 0, 120, 0, i % 2};
            ASSERT_NE(listAddNode(&e->note_queue, n, 0, list_last_node), nullptr);
        }
        const auto t0 = std::chrono::steady_clock::now();
        halcy_end(e, 0);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        EXPECT_LT(ms, 450.0) << "round " << round;
        took.push_back(ms);
    }
    std::sort(took.begin(), took.end());
    EXPECT_LT(took[took.size() / 2], 100.0);
}

TEST_F(Engine, TextLogKeepsPrintedRunsAndTheBytesOutsideThem) {
    char path[] = "/tmp/qxlogXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    for (int mode : {1, 2}) {
        ASSERT_EQ(truncate(path, 0), 0);
        engine_fixture e;
        ASSERT_EQ(halcy_openlog(e.get(), path, mode), 1);
        e.write("ab\x07"
                "c\x1b[1md\x0c");
        halcy_closelog(e.get());
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        if (mode == 1)
            EXPECT_EQ(ss.str(), "ab\x07"
                                "cd\x0c");
        else
            EXPECT_EQ(ss.str(), "ab\x07"
                                "c\x1b[1md\x0c");
    }
    EXPECT_EQ(halcy_openlog(nullptr, path, 1), 0);
    unlink(path);
    engine_fixture e;
    EXPECT_EQ(halcy_openlog(e.get(), "/nonexistent-dir/x.log", 1), 0);
    EXPECT_EQ(e->log_mode, 0);
}

int open_fds() {
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1)
            ++n;
    return n;
}

std::string file_text(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Opening a log while one is open closes the first file (its bytes flushed) and logs into the
// second only; a second open that fails leaves no log open at all.
TEST_F(Engine, OpeningASecondLogClosesTheFirst) {
    const std::string dir = testing::TempDir() + "qxlogs" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string first = dir + "/first.log", second = dir + "/second.log";
    engine_fixture e;
    const int fds = open_fds();
    ASSERT_EQ(halcy_openlog(e.get(), first.c_str(), 2), 1);
    e.write("one");
    ASSERT_EQ(halcy_openlog(e.get(), second.c_str(), 2), 1);
    EXPECT_EQ(open_fds(), fds + 1) << "the first log is still open";
    e.write("two");
    halcy_closelog(e.get());
    EXPECT_EQ(open_fds(), fds);
    EXPECT_EQ(file_text(first), "one");
    EXPECT_EQ(file_text(second), "two");

    ASSERT_EQ(halcy_openlog(e.get(), first.c_str(), 2), 1);
    e.write("+");
    EXPECT_EQ(halcy_openlog(e.get(), (dir + "/missing/x.log").c_str(), 2), 0);
    EXPECT_EQ(open_fds(), fds) << "the log open before the failed open is still open";
    EXPECT_EQ(e->log_mode, 0);
    e.write("three");
    EXPECT_EQ(file_text(first), "one+");
    unlink(first.c_str());
    unlink(second.c_str());
    rmdir(dir.c_str());
}

TEST_F(Engine, SetwindowSetsTheConsoleWindow) {
    engine_fixture e(40, 10, 100, 132, 5, 3);
    EXPECT_EQ(vdk_textinfo.win_left, 5);
    EXPECT_EQ(vdk_textinfo.win_top, 3);
    EXPECT_EQ(vdk_textinfo.win_right, 44);
    EXPECT_EQ(vdk_textinfo.win_bottom, 12);
    e->top_margin = 2;
    e->bottom_margin = 8;
    e->mode_flags |= MODE_ORIGIN;
    setwindow(e.get());
    EXPECT_EQ(vdk_textinfo.win_top, 4);
    EXPECT_EQ(vdk_textinfo.win_bottom, 10);
    EXPECT_EQ(vdk_textinfo.win_left, 5);
}

TEST_F(Engine, CoordinateFrames) {
    engine_fixture e(40, 10, 100, 132, 5, 3);
    e->top_margin = 2;
    e->left_margin = 4;
    struct {
        int from, to, x, y, want_x, want_y;
    } cases[] = {
        {FRAME_MARGINS, FRAME_SCREEN, 1, 1, 8, 4},   {FRAME_TERMINAL, FRAME_SCREEN, 1, 1, 5, 3},
        {FRAME_SCREEN, FRAME_MARGINS, 8, 4, 1, 1},   {FRAME_CURRENT, FRAME_SCREEN, 1, 1, 5, 3},
        {FRAME_MARGINS, FRAME_TERMINAL, 2, 3, 5, 4}, {FRAME_SCREEN, FRAME_SCREEN, 9, 9, 9, 9},
    };
    for (const auto &c : cases) {
        int x = c.x, y = c.y;
        coord_conv_xy(e.get(), c.from, c.to, &x, &y);
        EXPECT_EQ(x, c.want_x) << c.from << "->" << c.to;
        EXPECT_EQ(y, c.want_y) << c.from << "->" << c.to;
    }
    e->mode_flags |= MODE_ORIGIN;
    int x = 1, y = 1;
    coord_conv_xy(e.get(), FRAME_CURRENT, FRAME_SCREEN, &x, &y);
    EXPECT_EQ(x, 8) << "the current frame is the margins frame in origin mode";
    EXPECT_EQ(y, 4);
    coord_conv_xy(e.get(), FRAME_SCREEN, FRAME_TERMINAL, &x, nullptr);
    EXPECT_EQ(x, 4);
}

} // namespace

namespace {

// The screen as the engine left it: every cell, the console's cursor and the engine's own cursor
// and pen.
struct engine_picture {
    std::vector<uint8_t> cells;
    int cursor_x, cursor_y, term_x, term_y;
    uint32_t attr, fg, bg;
    bool operator==(const engine_picture &) const = default;
};

engine_picture picture_of(const halcy_state *e) {
    const size_t n = size_t(linux_vidkit_get_screen_width()) * linux_vidkit_get_screen_height();
    const auto *p = reinterpret_cast<const uint8_t *>(linux_vidkit_get_screen_buffer());
    return {std::vector<uint8_t>(p, p + n * sizeof(screen_cell)),
            linux_vidkit_get_cursor_x(),
            linux_vidkit_get_cursor_y(),
            e->term_cursor_x,
            e->term_cursor_y,
            uint32_t(e->term_attr),
            uint32_t(e->term_fg),
            uint32_t(e->term_bg)};
}

// What the APC handler of the stop tests saw: each text, and whether its stop was granted.
std::vector<std::string> *g_stops = nullptr;

// Texts that begin with "stop" ask the running write to stop after them.
void stopping_handler(const char *text, size_t length, char *, size_t, void *) {
    const bool asks = length >= 4 && memcmp(text, "stop", 4) == 0;
    const bool granted = asks && halcy_stop_after_apc(text);
    g_stops->push_back(std::string(text, length) + (granted ? " granted" : ""));
}

std::string hex_of(const std::string &bytes) {
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
        snprintf(two, sizeof two, "%02X", c);
        out += two;
    }
    return out;
}

} // namespace

// A write that may stop ends right after an APC string whose handler asks for it, and leaves the
// engine exactly as a plain write of the bytes it took would: the same cells, colours and cursors.
// The rest, fed later (again in pieces that stop), gives what one plain write of everything
// gives. A stop is refused inside a macro replay and in the exported halcy_write, which always
// takes every byte.
TEST_F(Engine, StoppingAfterAnApcStringLeavesTheEngineAsTheBytesBeforeIt) {
    const std::string macro_apc = hex_of("\x1b_stop in a macro\x1b\\M");
    struct stop_case {
        const char *what;
        std::string bytes;
        size_t split;          // the first write takes bytes [0, split); 0: all of them
        size_t first_consumed; // what the first stoppable write takes
        bool first_stopped;
        std::vector<std::string> heard; // the texts the handler gets
    } cases[] = {
        {"text around a stopping string", "ab\x1b_stop\x1b\\cd", 0, 10, true, {"stop"}},
        {"the string ends the bytes", "ab\x1b_stop\x1b\\", 0, 10, true, {"stop"}},
        {"a string that does not ask goes by",
         "x\x1b_go\x1b\\y\x1b_stop 2\x1b\\z",
         0,
         18,
         true,
         {"go", "stop 2"}},
        {"colours and a wrap before the stop",
         "\x1b[31;44m" + std::string(85, 'w') + "\x1b_stop\x1b\\\x1b[0mplain",
         0,
         101,
         true,
         {"stop"}},
        {"an unfinished sequence after the stop", "a\x1b_stop\x1b\\\x1b[3", 0, 9, true, {"stop"}},
        {"the string's ESC in the first write, its backslash in the next",
         "ab\x1b_stop\x1b\\cd",
         9,
         9,
         false,
         {"stop"}},
        {"a stopping string inside a macro does not cut the replay",
         "\x1bP0;0;1!z" + macro_apc + "\x1b\\<\x1b[0*z>",
         0,
         0,
         false,
         {"stop in a macro"}},
    };
    for (auto &c : cases)
        if (c.first_consumed == 0)
            c.first_consumed = c.bytes.size();
    for (const stop_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> stops;
        g_stops = &stops;
        // A plain write of everything: nothing stops it, and what it grants is nothing.
        engine_picture whole;
        {
            fresh_console();
            engine_fixture e;
            e->apc_cb = stopping_handler;
            e.write(c.bytes);
            whole = picture_of(e.get());
        }
        EXPECT_EQ(stops, c.heard) << "a plain write grants no stop";
        stops.clear();

        // Stoppable writes: the first one, then the rest until everything is taken.
        fresh_console();
        engine_picture after_first, at_end;
        std::vector<size_t> takes;
        {
            engine_fixture e;
            e->apc_cb = stopping_handler;
            const size_t first = c.split ? c.split : c.bytes.size();
            size_t consumed = 0;
            bool stopped = false;
            halcy_write_some(e.get(), reinterpret_cast<const uint8_t *>(c.bytes.data()), first,
                             nullptr, 0, nullptr, &consumed, &stopped);
            if (c.split) {
                EXPECT_EQ(consumed, first);
                EXPECT_FALSE(stopped);
                halcy_write_some(e.get(), reinterpret_cast<const uint8_t *>(c.bytes.data()) + first,
                                 c.bytes.size() - first, nullptr, 0, nullptr, &consumed, &stopped);
                consumed += first;
                EXPECT_TRUE(stopped) << "the backslash ends the string";
                EXPECT_EQ(consumed, c.bytes.size() - 2 /* "cd" */);
            } else {
                EXPECT_EQ(consumed, c.first_consumed);
                EXPECT_EQ(stopped, c.first_stopped);
            }
            after_first = picture_of(e.get());
            takes.push_back(consumed);
            for (size_t at = consumed; at < c.bytes.size(); at += consumed) {
                halcy_write_some(e.get(), reinterpret_cast<const uint8_t *>(c.bytes.data()) + at,
                                 c.bytes.size() - at, nullptr, 0, nullptr, &consumed, &stopped);
                ASSERT_TRUE(consumed > 0 || stopped) << "no progress";
                if (consumed == 0)
                    break;
            }
            at_end = picture_of(e.get());
        }
        EXPECT_EQ(at_end, whole) << "the pieces differ from one plain write";
        std::vector<std::string> granted = c.heard;
        if (c.first_stopped || c.split)
            granted.back() += " granted";
        EXPECT_EQ(stops, granted);
        stops.clear();

        // A plain write of the bytes the first stoppable write took gives its picture.
        fresh_console();
        {
            engine_fixture e;
            e->apc_cb = stopping_handler;
            e.write(c.bytes.substr(0, takes[0]));
            EXPECT_EQ(picture_of(e.get()), after_first);
        }
        g_stops = nullptr;
    }
}
