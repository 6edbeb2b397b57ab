// The final state of a stream does not depend on how its bytes reach the engine. Each stream is
// played one byte at a time with every count carried out step by step (the reference) and then
// whole, whole without the folds, one byte at a time with the folds, cut at every place (short
// streams) or at random places, through writes that may stop at bounds from every step to a
// hold's worth, and as the replay of a macro; cells with their colours and attributes, cursor,
// scrollback, pixel layer and the replies must come out the same.
//
// The generated streams are seeded; a failure prints the seed, the terminal and the stream.
// QX_FEED_STREAMS sets how many streams each terminal gets (a few by default), QX_FEED_SEED the
// first seed.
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
                return !difference(play(t, all, g), play(t, all, {way::one_byte_unfolded, 0, {}, ""}))
                            .empty();
            };
            pieces = shrink(pieces, differs);
            std::string shown;
            for (const std::string &piece : pieces)
                shown += "\"" + quote(piece) + "\" ";
            const std::string all = joined(pieces);
            const feed g = f.how == way::cuts ? cut_between(pieces, f.name) : f;
            found.push_back("  shrunk to " + shown + "(" + std::to_string(all.size()) +
                            " bytes): " +
                            difference(play(t, all, g),
                                       play(t, all, {way::one_byte_unfolded, 0, {}, ""})));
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
};

TEST(AnyFeed, GeneratedAnsiStreamsEndAlike) {
    const uint64_t streams = env_number("QX_FEED_STREAMS", 3);
    const uint64_t first = env_number("QX_FEED_SEED", 1);
    const int tokens = int(env_number("QX_FEED_TOKENS", 12));
    const uint64_t only = env_number("QX_FEED_TERMINAL", 0);
    for (size_t ti = 0; ti < sizeof terminals / sizeof terminals[0]; ++ti) {
        const terminal &t = terminals[ti];
        if (only && only != ti + 1)
            continue;
        for (uint64_t seed = first; seed < first + streams; ++seed) {
            stream_generator g(seed * 7919 + uint64_t(t.width) * 31 + uint64_t(t.height));
            const std::string bytes = g.stream(EMU_ANSI, tokens);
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
    for (int emu : {EMU_PETSCII, EMU_ATASCII, EMU_PRESTEL, EMU_BEEB7, EMU_ATARIST_VT52}) {
        for (terminal t : {terminal{40, 25}, terminal{40, 24, 80, 25}, terminal{12, 5}}) {
            t.emulation = emu;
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
    for (const feed &f : {feed{way::one_byte_unfolded, 0, {}, "reference"},
                          feed{way::whole, 0, {}, "whole"},
                          feed{way::stopping, 1, {}, "stopping 1"}}) {
        const outcome o = play(t, bytes, f);
        printf("%s: cursor %d,%d, scrollback %d, replies \"%s\"\n", f.name.c_str(),
               o.screen.cursor_x, o.screen.cursor_y, o.screen.scrollback_filled,
               quote(o.replies).c_str());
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
