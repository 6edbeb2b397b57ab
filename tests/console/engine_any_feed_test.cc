// The final state of a stream does not depend on how its bytes reach the engine. Each stream is
// played one byte at a time with every count carried out step by step (the reference) and then
// whole, whole without the folds, one byte at a time with the folds, cut at every place (short
// streams) or at random places, through writes that may stop at bounds from every step to a
// hold's worth, and as the replay of a macro (teletext also with every row evaluated whole, the
// plain form of its row evaluation); cells with their colours and attributes, cursor,
// scrollback, pixel layer and the replies must come out the same, and with cell and region hooks
// set, the screen as the hooks tell it.
//
// The generated streams are seeded; a failure prints the seed, the terminal and the stream.
// QX_FEED_STREAMS sets how many streams each terminal gets (a few by default), QX_FEED_SEED the
// first seed, QX_FEED_TOKENS their length, QX_FEED_TERMINAL one terminal of the list (1-based),
// QX_FEED_EMULATION one of the other emulations, QX_FEED_MIX another kind of ANSI stream (sgr,
// sixel, links); QX_FEED_SHRINK=1 shrinks each stream that differs to the bytes that still do.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "feed_equivalence.h"
#include "stream_generator.h"

namespace {

using namespace feed_eq;
using stream_text::csi;

uint64_t env_number(const char *name, uint64_t fallback) {
    const char *v = getenv(name);
    return v && *v ? strtoull(v, nullptr, 10) : fallback;
}

std::vector<feed> every_way(const std::string &bytes, uint64_t seed, bool every_cut) {
    std::vector<feed> ways = {
        {way::whole, 0, {}, "whole"},
        {way::whole_unfolded, 0, {}, "whole without folds"},
        {way::one_byte, 0, {}, "one byte at a time with folds"},
        {way::stopping, 1, {}, "stopping at every step"},
        {way::stopping, 97, {}, "stopping every 97 units"},
        {way::stopping, 5000, {}, "stopping every 5000 units"},
        {way::stopping, uint64_t(1) << 20, {}, "stopping every hold"},
    };
    std::mt19937_64 rng(seed);
    for (int k = 0; k < 3 && bytes.size() > 1; ++k) {
        std::vector<size_t> cuts;
        for (size_t at = 0; at < bytes.size();) {
            at += 1 + rng() % std::max<size_t>(2, bytes.size() / 4);
            cuts.push_back(at);
        }
        ways.push_back({way::cuts, 0, cuts, "random cuts " + std::to_string(k)});
    }
    if (every_cut)
        for (size_t c = 1; c < bytes.size(); ++c)
            ways.push_back({way::cuts, 0, {c}, "cut at " + std::to_string(c)});
    return ways;
}

// Compares every way against the reference; the names of the ways that differ, with where.
std::vector<std::string> compare(const terminal &t, const std::string &bytes, uint64_t seed,
                                 bool with_macro) {
    std::vector<std::string> found;
    const outcome want = play(t, bytes, {way::one_byte_unfolded, 0, {}, "reference"});
    std::vector<feed> ways = every_way(bytes, seed, bytes.size() <= 160);
    if (with_macro && t.emulation == EMU_ANSI)
        ways.push_back({way::macro, 0, {}, "as a macro's replay"});
    if (t.emulation == EMU_PRESTEL || t.emulation == EMU_BEEB7) {
        ways.push_back({way::whole_rows_evaluated, 0, {}, "whole, rows evaluated whole"});
        ways.push_back(
            {way::one_byte_rows_evaluated, 0, {}, "one byte at a time, rows evaluated whole"});
    }
    for (const feed &f : ways) {
        const outcome got = play(t, bytes, f);
        const std::string d = difference(got, want);
        if (d.empty())
            continue;
        found.push_back(f.name + ": " + d);
        if (env_number("QX_FEED_SHRINK", 0)) {
            // The shortest stream (and cut) found that still differs.
            std::vector<std::string> pieces;
            if (f.how == way::cuts) {
                size_t at = 0;
                for (size_t c : f.cuts) {
                    c = std::min(c, bytes.size());
                    pieces.push_back(bytes.substr(at, c - at));
                    at = c;
                }
                pieces.push_back(bytes.substr(at));
            } else {
                pieces.push_back(bytes);
            }
            const auto differs = [&](const std::vector<std::string> &tried) {
                const std::string all = joined(tried);
                const feed g = f.how == way::cuts ? cut_between(tried, f.name) : f;
                return !difference(play(t, all, g),
                                   play(t, all, {way::one_byte_unfolded, 0, {}, ""}))
                            .empty();
            };
            pieces = shrink(pieces, differs);
            std::string shown;
            for (const std::string &piece : pieces)
                shown += "\"" + quote(piece) + "\" ";
            const std::string all = joined(pieces);
            const feed g = f.how == way::cuts ? cut_between(pieces, f.name) : f;
            found.push_back(
                "  shrunk to " + shown + "(" + std::to_string(all.size()) + " bytes): " +
                difference(play(t, all, g), play(t, all, {way::one_byte_unfolded, 0, {}, ""})));
        }
    }
    return found;
}

const terminal terminals[] = {
    {80, 25},
    {12, 5, 80, 25},
    {12, 5, 80, 25, 3, 4},
    {80, 1},
    {1, 1},
    {2, 2},
    {12, 5, 0, 0, 1, 1, EMU_ANSI, 7, 14},
    {12, 5, 0, 0, 1, 1, EMU_ANSI, 7, 14, true},
    {80, 25, 0, 0, 1, 1, EMU_ANSI, 1000, 0, false, true},
    {12, 5, 0, 0, 1, 1, EMU_ANSI, 7, 14, true, true},
    {200, 60},
    {80, 24, 80, 25},
    {80, 24, 80, 25, 1, 1, EMU_ANSI, 7, 14, false, true},
    {200, 60, 0, 0, 1, 1, EMU_ANSI, 1000, 0, true},
    {12, 5, 80, 25, 3, 4, EMU_ANSI, 7, 14, true},
    {80, 24, 80, 25, 1, 1, EMU_ANSI, 1000, 0, true},
    // A scrollback narrower than the terminal, and a terminal in the console's far corner.
    {80, 25, 0, 0, 1, 1, EMU_ANSI, 5, 40},
    {20, 6, 80, 25, 61, 20, EMU_ANSI, 9, 14},
    // Run only when chosen (QX_FEED_TERMINAL): every snapshot is twelve megabytes; a terminal
    // that reaches past the console's edge (the bridge never places one so).
    {1000, 1000},
    {20, 6, 80, 25, 70, 22, EMU_ANSI, 9, 14},
};
constexpr size_t TERMINALS_BY_DEFAULT = sizeof terminals / sizeof terminals[0] - 2;

// Streams written by hand at what each fast path assumes, with the terminal and the way that is
// compared with the reference. A row names the way; "every" compares all of them.
struct found_row {
    const char *what;
    terminal term;
    std::string bytes;
    const char *way_name; // a name from every_way(), "macro", or "every"
};

std::string xs(size_t n, char c = 'x') { return std::string(n, c); }

std::vector<found_row> found_rows() {
    const std::string ESC = "\x1b";
    const std::string ST = "\x1b\\";
    std::vector<found_row> rows = {
        // Delayed wrap: a cursor move that leaves the wrap pending set (CUB, CHA, CUF keep it)
        // then a run that reaches the right edge. Printed byte by byte the byte at the edge
        // wraps first; printed as one piece it lands in the last column and wraps after it.
        {"a pending wrap kept by CUB, then two bytes to the edge",
         {2, 2},
         csi("=4h") + "xx" + csi("D") + "AB",
         "whole"},
        {"the same on 80 columns", {80, 25}, csi("=4h") + xs(80) + csi("D") + "AB", "whole"},
        {"a pending wrap kept by CHA",
         {80, 25},
         csi("=5h") + xs(80) + csi("70G") + xs(11, 'y'),
         "whole"},
        {"a pending wrap kept by CUF into the middle",
         {12, 5},
         csi("=4h") + csi("1;12H") + "q" + csi("8D") + csi("3C") + "abcdefgh",
         "whole"},
        {"a literal byte written over a pending wrap wraps and leaves it pending",
         {2, 2},
         csi("=4h") + csi("=255h") + "ab" + std::string(1, '\0') + "Lcd",
         "whole"},
        {"a pending wrap, then a repeat reaching the edge (printed in one piece either way)",
         {80, 25},
         csi("=4h") + xs(80) + csi("5D") + "r" + csi("9b"),
         "every"},
        // ATASCII keeps its "next byte literal" state in the attribute the console is given at
        // the start of every write; a clear screen then takes that attribute for its blanks.
        {"ATASCII: ESC, a literal byte, a clear screen",
         {40, 25, 0, 0, 1, 1, EMU_ATASCII},
         "\x1bN}",
         "cut after the ESC"},
        {"ATASCII: ESC, a literal byte, a backspace",
         {40, 25, 0, 0, 1, 1, EMU_ATASCII},
         "ab\x1bN~",
         "cut after the ESC"},
        // Teletext over a pixel layer: a line that wraps under a graphics colour leaves the pixels
        // under the rest of the next row when its bytes come one at a time, and clears them when
        // they come in one write.
        {"Prestel: a graphics colour and a line that wraps, over a layer",
         {40, 25, 0, 0, 1, 1, EMU_PRESTEL, 7, 14, true},
         ESC + "V" + xs(40, 'o'),
         "whole"},
        {"BBC Mode 7: the same",
         {40, 25, 0, 0, 1, 1, EMU_BEEB7, 7, 14, true},
         "\x92" + xs(40, 'o'),
         "whole"},
        // The row evaluated whole after every byte (the plain form of the evaluation) clears the
        // pixels under the rest of the row, which the evaluation that goes on from the changed
        // cell leaves.
        {"Prestel: two bytes over a layer, rows evaluated whole",
         {40, 25, 0, 0, 1, 1, EMU_PRESTEL, 7, 14, true},
         "}\xfe",
         "one byte at a time, rows evaluated whole"},
        {"BBC Mode 7: the same with a new background and a mosaic glyph",
         {40, 25, 0, 0, 1, 1, EMU_BEEB7, 7, 14, true},
         "\x9c\xb9",
         "one byte at a time, rows evaluated whole"},
        // Teletext with a cell hook: in one write the hook hears the mosaic a graphics colour
        // would make of the byte, while the screen shows the byte that overwrote the colour.
        {"Prestel: a graphics colour overwritten after CR, with a cell hook",
         {12, 5, 0, 0, 1, 1, EMU_PRESTEL, 7, 14, false, true},
         ESC + "V\rj",
         "whole"},
        {"Prestel: the same with the code as a byte",
         {12, 5, 0, 0, 1, 1, EMU_PRESTEL, 7, 14, false, true},
         "\x94\ra",
         "whole"},
        {"BBC Mode 7: the same",
         {12, 5, 0, 0, 1, 1, EMU_BEEB7, 7, 14, false, true},
         "\x93\rv",
         "whole"},
        {"BBC Mode 7: a graphics colour rubbed out, with a cell hook",
         {12, 5, 0, 0, 1, 1, EMU_BEEB7, 7, 14, false, true},
         "\x91\x7f)",
         "whole"},
        {"BBC Mode 7: a line that wraps under a graphics colour, with a cell hook",
         {12, 5, 0, 0, 1, 1, EMU_BEEB7, 7, 14, false, true},
         "\x92" + xs(13, 'o'),
         "every"},
        // (A write replays at most 4 MiB of macros, by design: the fifth replay of a 1 MiB macro
        // is skipped in one write and made when each invocation comes in a write of its own. The
        // bound's own tests are in engine_bound_test.cc and the hostile tables.)
        // A terminal placed so that it reaches past the console's right edge (the bridge never
        // places one so): a line of text ended elsewhere when it was written whole. The engine's
        // cursor is the console's, which goes on to the next screen row after the console's last
        // column (text printed) or stays in it (a cell written and an advance off the screen).
        {"text across the console's edge",
         {20, 6, 80, 25, 70, 22, EMU_ANSI, 9, 14},
         xs(20, '1'),
         "whole"},
        {"the same with a cell hook",
         {20, 6, 80, 25, 70, 22, EMU_ANSI, 9, 14, false, true},
         xs(20, '1'),
         "every"},
        {"the same in PETSCII (a cell per byte)",
         {20, 6, 80, 25, 70, 22, EMU_PETSCII, 9, 14, false, true},
         xs(20, '1'),
         "every"},
        {"the same in ATASCII", {20, 6, 80, 25, 70, 22, EMU_ATASCII, 9, 14}, xs(20, '1'), "every"},
        {"the same in VT52 with wrapping on",
         {20, 6, 80, 25, 70, 22, EMU_ATARIST_VT52, 9, 14, false, true},
         ESC + "v" + xs(20, '1'),
         "every"},
        // Streams of our own that every way must end alike (none of them has shown a difference).
        {"whole-screen scrolls during a hold, then a checksum of the rows",
         {80, 24, 80, 25},
         stream_text::times("line\r\n", 30) + csi("1;1;1;1;24;80*y") + "tail",
         "every"},
        {"whole-screen scrolls with cell hooks and a link",
         {80, 24, 80, 25, 1, 1, EMU_ANSI, 7, 14, false, true},
         "\x1b]8;;http://a.example/\x1b\\" + stream_text::times("ab\r\n", 40) + "\x1b]8;;\x07" +
             csi("5T") + "end",
         "every"},
        {"remembered renditions across a video-flag change",
         {80, 25},
         csi("0;1;5;33;44m") + "a" + csi("?33h") + csi("0;1;5;33;44m") + "b" + csi("?33l") +
             csi("0;1;5;33;44m") + "c" + csi("?32h") + csi(";1;97m") + "d" + csi(";1;97m") + "e",
         "every"},
        {"a sixel image at the bottom scrolling the text",
         {12, 5, 0, 0, 1, 1, EMU_ANSI, 7, 14},
         "top\r\n\r\n\r\n\r\nbottom" + ESC + "Pq\"1;1;40;50#1;2;100;0;0#1!40~-!40~-!40~-" + ST +
             "after" + csi("2S"),
         "every"},
        {"REP after RIS, after a literal byte and after a link",
         {80, 25},
         "ab" + ESC + "c" + csi("5b") + csi("=255h") + std::string(1, '\0') + "q" + csi("4b") +
             "z\x1b]8;;http://a.example/\x07" + csi("3b") + "w" + csi("2b"),
         "every"},
        {"tabs set past the default stops, counted and cleared",
         {200, 60},
         csi("1;150H") + ESC + "H" + csi("1;199H") + ESC + "H" + csi("H") + csi("2500I") +
             csi("3g") + "t" + csi("9I") + "u",
         "every"},
        {"insert and delete in side margins with origin mode",
         {80, 25},
         csi("?69h") + csi("10;30s") + csi("5;15r") + csi("?6h") +
             stream_text::times("abc\r\n", 14) + csi("3;3H") + csi("4@") + csi("2P") + csi("3L") +
             csi("2M") + csi("7X") + csi("1J"),
         "every"},
        {"a macro redefining itself while it runs, invoked from another",
         {80, 25},
         ESC + "P1;0;1!z" + stream_text::hex("one" + ESC + "P1;0;0!zTWO" + ST + "uno") + ST + ESC +
             "P2;0;1!z" + stream_text::hex(stream_text::invoke(1) + "-" + stream_text::invoke(1)) +
             ST + stream_text::invoke(2) + stream_text::invoke(1),
         "every"},
    };
    return rows;
}

TEST(AnyFeed, StreamsWrittenByHandEndAlike) {
    for (const found_row &r : found_rows()) {
        SCOPED_TRACE(std::string(r.what) + ", " + describe(r.term) + ", " +
                     std::to_string(r.bytes.size()) + " bytes");
        const outcome want = play(r.term, r.bytes, {way::one_byte_unfolded, 0, {}, "reference"});
        std::vector<feed> ways = every_way(r.bytes, 1, r.bytes.size() <= 160);
        if (r.term.emulation == EMU_ANSI)
            ways.push_back({way::macro, 0, {}, "macro"});
        if (r.term.emulation == EMU_PRESTEL || r.term.emulation == EMU_BEEB7) {
            ways.push_back({way::whole_rows_evaluated, 0, {}, "whole, rows evaluated whole"});
            ways.push_back(
                {way::one_byte_rows_evaluated, 0, {}, "one byte at a time, rows evaluated whole"});
        }
        if (const size_t esc = r.bytes.find('\x1b'); esc != std::string::npos)
            ways.push_back({way::cuts, 0, {esc + 1}, "cut after the ESC"});
        for (const feed &f : ways) {
            if (std::string(r.way_name) != "every" && f.name != r.way_name)
                continue;
            const std::string d = difference(play(r.term, r.bytes, f), want);
            EXPECT_TRUE(d.empty()) << f.name << " against one byte at a time: " << d;
        }
    }
}

// The harness itself: the hooks' picture follows what is printed, cleared and moved sideways, and
// a write at a bound of one step stops many times, so that the comparisons above can fail.
TEST(AnyFeed, TheHarnessSeesTheHooksAndTheStops) {
    const terminal t{12, 5, 0, 0, 1, 1, EMU_ANSI, 7, 14, false, true};
    const std::string bytes = "hello\r\nworld" + csi("2;3H") + csi("2@") + csi("4;1H") + "z";
    const outcome o = play(t, bytes, {way::whole, 0, {}, "whole"});
    const std::vector<std::string> rows = {"hello       ", "wo          ", "            ",
                                           "z           ", "            "};
    for (int y = 0; y < 5; ++y)
        EXPECT_EQ(o.told.substr(size_t(y) * 12, 12), rows[size_t(y)]) << "row " << y + 1;
    const std::string lines = stream_text::times("ab\r\n" + csi("1m"), 20);
    const outcome stopped = play(t, lines, {way::stopping, 1, {}, "stopping at every step"});
    EXPECT_GE(stopped.calls, 40u);
    EXPECT_EQ(difference(stopped, play(t, lines, {way::whole, 0, {}, "whole"})), "");
}

TEST(AnyFeed, GeneratedAnsiStreamsEndAlike) {
    const uint64_t streams = env_number("QX_FEED_STREAMS", 3);
    const uint64_t first = env_number("QX_FEED_SEED", 1);
    const int tokens = int(env_number("QX_FEED_TOKENS", 12));
    const uint64_t only = env_number("QX_FEED_TERMINAL", 0);
    for (size_t ti = 0; ti < sizeof terminals / sizeof terminals[0]; ++ti) {
        const terminal &t = terminals[ti];
        if (only ? only != ti + 1 : ti >= TERMINALS_BY_DEFAULT)
            continue;
        for (uint64_t seed = first; seed < first + streams; ++seed) {
            stream_generator g(seed * 7919 + uint64_t(t.width) * 31 + uint64_t(t.height));
            const char *mix = getenv("QX_FEED_MIX");
            const std::string bytes = mix && std::string(mix) == "sixel" ? g.sixel_stream(tokens)
                                      : mix && std::string(mix) == "sgr" ? g.sgr_stream(tokens)
                                      : mix && std::string(mix) == "links"
                                          ? g.link_stream(tokens)
                                          : g.stream(EMU_ANSI, tokens);
            const std::vector<std::string> found = compare(t, bytes, seed, true);
            for (const std::string &f : found)
                ADD_FAILURE() << describe(t) << ", seed " << seed << ", " << bytes.size()
                              << " bytes \"" << quote(bytes) << "\"\n  " << f;
        }
    }
}

TEST(AnyFeed, GeneratedStreamsOfTheOtherEmulationsEndAlike) {
    const uint64_t streams = env_number("QX_FEED_STREAMS", 3);
    const uint64_t first = env_number("QX_FEED_SEED", 1);
    const int tokens = int(env_number("QX_FEED_TOKENS", 12));
    const uint64_t only = env_number("QX_FEED_EMULATION", 0);
    for (int emu : {EMU_PETSCII, EMU_ATASCII, EMU_PRESTEL, EMU_BEEB7, EMU_ATARIST_VT52}) {
        if (only && int(only) != emu)
            continue;
        for (terminal t : {terminal{40, 25}, terminal{40, 24, 80, 25}, terminal{12, 5},
                           terminal{40, 25, 0, 0, 1, 1, EMU_ANSI, 7, 14, true, true}}) {
            t.emulation = emu;
            // QX_FEED_LAYER and QX_FEED_HOOKS 0 take the layer or the hooks off the last one.
            if (t.layer && !env_number("QX_FEED_LAYER", 1))
                t.layer = false;
            if (t.hooks && !env_number("QX_FEED_HOOKS", 1))
                t.hooks = false;
            for (uint64_t seed = first; seed < first + streams; ++seed) {
                stream_generator g(seed * 104729 + uint64_t(emu));
                std::string bytes = g.stream(emu, tokens);
                if (emu == EMU_ATASCII && env_number("QX_FEED_NO_ATASCII_ESC", 0))
                    bytes.erase(std::remove(bytes.begin(), bytes.end(), '\x1b'), bytes.end());
                for (const std::string &f : compare(t, bytes, seed, false))
                    ADD_FAILURE() << describe(t) << ", seed " << seed << ", " << bytes.size()
                                  << " bytes \"" << quote(bytes) << "\"\n  " << f;
            }
        }
    }
}

} // namespace

namespace {

// For looking into one stream by hand: QX_SHOW_HEX holds its bytes in hexadecimal, QX_SHOW_W and
// QX_SHOW_H the terminal's size; the screen after the reference and after one whole write.
TEST(AnyFeed, DISABLED_Show) {
    const char *h = getenv("QX_SHOW_HEX");
    if (!h)
        GTEST_SKIP();
    std::string bytes;
    for (size_t i = 0; h[i] && h[i + 1]; i += 2)
        bytes += char(std::stoi(std::string(h + i, 2), nullptr, 16));
    terminal t;
    t.width = int(env_number("QX_SHOW_W", 80));
    t.height = int(env_number("QX_SHOW_H", 25));
    t.sb_lines = int(env_number("QX_SHOW_SB", 1000));
    t.emulation = int(env_number("QX_SHOW_EMU", EMU_ANSI));
    t.layer = env_number("QX_SHOW_LAYER", 0) != 0;
    const outcome ref = play(t, bytes, {way::one_byte_unfolded, 0, {}, "reference"});
    for (const feed &f :
         {feed{way::one_byte_unfolded, 0, {}, "reference"}, feed{way::whole, 0, {}, "whole"},
          feed{way::stopping, 1, {}, "stopping 1"},
          feed{way::whole_rows_evaluated, 0, {}, "whole, rows evaluated whole"},
          feed{way::one_byte_rows_evaluated, 0, {}, "one byte, rows evaluated whole"}}) {
        const outcome o = play(t, bytes, f);
        printf("%s: cursor %d,%d, scrollback %d, replies \"%s\"\n", f.name.c_str(),
               o.screen.cursor_x, o.screen.cursor_y, o.screen.scrollback_filled,
               quote(o.replies).c_str());
        size_t differing = 0, first = SIZE_MAX;
        for (size_t i = 0; i < o.screen.pixels.size() && i < ref.screen.pixels.size(); ++i)
            if (o.screen.pixels[i] != ref.screen.pixels[i]) {
                ++differing;
                first = std::min(first, i);
            }
        if (differing)
            printf("  %zu pixels differ from the reference, the first at %zu,%zu (%08x against "
                   "%08x)\n",
                   differing, first % size_t(o.screen.layer_w), first / size_t(o.screen.layer_w),
                   o.screen.pixels[first], ref.screen.pixels[first]);
        for (int y = 0; y < t.height; ++y) {
            std::string row;
            for (int x = 0; x < t.width; ++x) {
                screen_cell c;
                memcpy(&c, o.screen.cells.data() + (size_t(y) * t.width + x) * sizeof c, sizeof c);
                row += c.ch ? char(c.ch) : '.';
            }
            printf("  |%s|\n", row.c_str());
        }
    }
}

} // namespace
