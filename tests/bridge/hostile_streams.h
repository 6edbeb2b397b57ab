// The hostile streams whose work outgrew their bytes, as the bridge's hold tests and benchmark
// play them: macros of one counted sequence (a repeat group decoding to about macro_bytes)
// invoked once and four times in one write, the same sequences sent directly after plain text at
// 80 x 25 and at 200 x 60 with a scroll region, sixel raster fills, counted scrolls inside left and
// right margins over links on every cell, and tiny drawings at the far corners of a large pixel
// layer followed by line feeds, clears and resets, directly and replayed. And the streams that
// make the file cache work, with the cache they find: lists of a large cache, alone and replayed
// by a macro of about sixty bytes, a replayed list of a pattern that walks folders, and a list
// right behind a large store.
#ifndef QX_TESTS_BRIDGE_HOSTILE_STREAMS_H
#define QX_TESTS_BRIDGE_HOSTILE_STREAMS_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "../console/stream_text.h"
#include "quillexcore/checksums.h"

namespace hostile_streams {

using stream_text::apc;
using stream_text::csi;
using stream_text::hex;
using stream_text::invoke;
using stream_text::times;
inline const std::string ESC = "\x1b";
inline const std::string ST = "\x1b\\";
// A hexadecimal macro repeating body as often as macro_bytes holds: a definition of a few dozen
// bytes.
inline std::string macro(int slot, const std::string &body, size_t macro_bytes) {
    return ESC + "P" + std::to_string(slot) + ";0;1!z!" +
           std::to_string(std::max<size_t>(1, macro_bytes / body.size())) + ";" + hex(body) + ";" +
           ST;
}
inline std::string b64(const std::string &bytes) {
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    out.resize(size_t(b64_encode(out.data(), out.size(), bytes.data(), bytes.size())));
    return out;
}
// A one-pixel picture drawn at (x, y) of the layer; at (8191, 8191) it makes the layer
// 8192 x 8192.
inline std::string dot_at(int x, int y) {
    return apc("Quillex:C;DrawPPMBlob;DX=" + std::to_string(x) + ";DY=" + std::to_string(y) + ";" +
               b64(std::string("P6\n1 1\n255\n\xff\x80\x10", 14)));
}

// Links on every cell of a width x height terminal, a link to each row (printed as a repeat, with
// autowrap off so that the last cell scrolls nothing), then left and right margins that leave the
// last column out and `scrolls` scrolls up by 999 lines. With links false every URI is a refused
// one of the same length: the same bytes and the same screen, without a link map.
inline std::string scrolls_over_links(int width, int height, int scrolls, bool links) {
    std::string out = csi("?7l");
    for (int y = 1; y <= height; ++y)
        out += csi(std::to_string(y) + ";1H") + ESC + "]8;;" + (links ? "http" : "ftp:") + "://r/" +
               std::to_string(y) + ST + "a" + csi(std::to_string(width - 1) + "b");
    out += ESC + "]8;;" + ST + csi("?69h") + csi("1;" + std::to_string(width - 1) + "s");
    return out + times(csi("999S"), size_t(scrolls));
}

struct row {
    const char *what;
    int width, height; // the terminal
    std::string bytes;
};

inline std::vector<row> hostile_rows(size_t macro_bytes) {
    std::vector<row> rows;
    const struct {
        const char *name;
        std::string seq;
    } counted[] = {
        {"CHT", csi("999999999I")},
        {"REP", "a" + csi("999999999b")},
        {"a sixel raster size alone", ESC + "Pq\"1;1;99999;99999" + ST},
        {"SU", csi("999999999S")},
        {"ED 2", csi("2J")},
        {"DECRQCRA over the screen", csi("1;1;1;1;25;80*y")},
    };
    for (const auto &c : counted) {
        rows.push_back({c.name, 80, 25, macro(0, c.seq, macro_bytes) + invoke(0)});
        rows.push_back({c.name, 80, 25, macro(0, c.seq, macro_bytes) + times(invoke(0), 4)});
    }
    // Found by a review: a macro invoking another as often as its bytes allow, each
    // invocation followed by a mark. A replay shares one budget of bytes with the write that
    // invoked it however many calls it spans (a stop never grants a fresh one): past it the
    // invocations are dropped and the marks stand together; with a budget per call every
    // invocation ran, and three levels of such macros replayed for days.
    const size_t budget_overruns = 3 * ((size_t(4) << 20) / macro_bytes);
    rows.push_back({"a macro invoking another past the replay budget", 80, 25,
                    macro(0, "ab", macro_bytes) +
                        macro(1, invoke(0) + "X", budget_overruns * (invoke(0).size() + 1)) +
                        invoke(1)});
    const std::string music = csi("|") + "MBT255L64" + times("CDEFGAB", 142) + "\x0e";
    const std::string music_macro = ESC + "P0;0;1!z" + hex(music) + ST;
    rows.push_back({"ANSI music, 1000 notes", 80, 25, music_macro + invoke(0)});
    rows.push_back({"ANSI music, 1000 notes", 80, 25, music_macro + times(invoke(0), 4)});

    const std::string plain = times("plain text ", 330) + "\r\n";
    const std::string region = csi("5;55r");
    for (const auto &c : counted) {
        if (c.seq != csi("999999999I") && c.seq != "a" + csi("999999999b") &&
            c.seq != csi("999999999S"))
            continue;
        const std::string batch = plain + times(c.seq, 4096 / c.seq.size());
        rows.push_back({c.name, 80, 25, times(batch, 4)});
        rows.push_back({c.name, 200, 60, region + times(batch, 4)});
    }
    rows.push_back({"sixel raster fills", 200, 60, times(counted[2].seq, 200)});
    // Found by a review: counted scrolls inside left and right margins over links on every cell,
    // each of which moved the link map's whole region once per line scrolled.
    rows.push_back({"SU within margins over links on every cell", 512, 256,
                    scrolls_over_links(512, 256, 200, true)});

    const std::string layer = dot_at(8191, 8191);
    // Lines over a large layer: each a scroll of megabytes of pixels, as many as the macros' size
    // allows (400 at a sixteenth of a megabyte).
    const size_t lines = std::clamp<size_t>(macro_bytes / 160, 24, 400);
    // Found by fuzzing: lines of text over a large layer, each line feed at the bottom a scroll
    // of the pixel rows under the screen across the layer's 8192 columns.
    rows.push_back({"text scrolling over a large layer", 80, 25,
                    layer + times("plain text over the layer\r\n", lines)});
    rows.push_back({"text scrolling over a large layer", 200, 60,
                    layer + csi("5;55r") + times("plain text over the layer\r\n", lines)});
    // A kilobyte of bare line feeds at the bottom over a large layer whose one pixel lies far
    // below the screen: each a scroll of what the rows under the screen hold, which is nothing,
    // not of those rows across the layer's 8192 columns, and no mark of the whole layer changed.
    rows.push_back({"line feeds over a large layer with one far pixel", 80, 25,
                    layer + csi("25;1H") + std::string(1024, '\n')});
    // Found by fuzzing: raster fills drawing the same screen area over and over into a large
    // layer, which a clear then zeroed whole.
    rows.push_back({"sixel raster fills over a large layer, cleared", 200, 60,
                    layer + times(times(counted[2].seq, 12) + csi("2J"), 8)});
    // Found by fuzzing: a layer one column short of 8192, widened by a dot in the last column
    // after every reset.
    rows.push_back({"a large layer widened after resets", 80, 25,
                    times(dot_at(8190, 8191) + dot_at(0, 0) + dot_at(8191, 8191) + ESC + "c", 20)});
    rows.push_back({"repeats scrolling over a large layer", 80, 25,
                    layer + times("a" + csi(std::to_string(lines * 10) + "b") + "\r\n", 4)});
    rows.push_back({"repeats scrolling over a large layer, replayed", 80, 25,
                    layer + macro(2, "a" + csi("400b") + "\r\n", 512) + invoke(2)});
    // Found by a review: a replay of one control byte, or of text lines ending in CR, was taken
    // in pieces of what the work left could scroll, and each piece scanned the rest of the
    // replay again (a third of a second a call at 80 x 25, half a minute at 500 x 500). Replays
    // of a whole megabyte whatever the table's size: their cost grew with the square of it, and
    // done right they take milliseconds.
    const size_t whole = 0xFFFFF;
    for (const auto &size : {std::pair{80, 25}, std::pair{200, 60}, std::pair{500, 500}}) {
        for (const char *byte : {"\b", "\r", "\t"})
            rows.push_back({"a replay of one control byte", size.first, size.second,
                            macro(9, byte, whole) + invoke(9)});
        rows.push_back({"a replay of text lines ending in CR", size.first, size.second,
                        macro(9, "a line of text\r", whole) + invoke(9)});
    }
    // Found by fuzzing: a sixel raster fill of a console's whole pixel area (65M pixels at
    // 1000 x 1000) was one step of the byte loop.
    for (const auto &size : {std::pair{500, 500}, std::pair{1000, 1000}})
        rows.push_back({"a sixel raster fill of the whole pixel area", size.first, size.second,
                        ESC + "Pq\";;9999;9999" + ST + "after"});
    // Found by a review: answers in a replay were charged as their bytes, not what sending them
    // costs (a tenth of a second a call); so was a query handed to the APC handler.
    rows.push_back({"a replay of engine reports", 80, 25, macro(9, csi("=1n"), whole) + invoke(9)});
    rows.push_back({"a replay of cursor reports", 80, 25, macro(9, csi("6n"), whole) + invoke(9)});
    rows.push_back(
        {"a replay of library queries", 80, 25, macro(9, apc("Quillex:Q;JXL"), whole) + invoke(9)});
    for (const std::string &clear : {csi("2J"), ESC + "c"}) {
        rows.push_back(
            {"layer cleared after a dot", 80, 25, layer + times(dot_at(3, 3) + clear, 80)});
        rows.push_back({"layer cleared after dots at opposite corners", 80, 25,
                        layer + times(dot_at(0, 0) + dot_at(8191, 8191) + clear, 60)});
        rows.push_back(
            {"layer cleared after a dot, replayed", 80, 25,
             layer + ESC + "P1;0;1!z!400;" + hex(dot_at(3, 3) + clear) + ";" + ST + invoke(1)});
    }
    return rows;
}

// ---- Streams that make the file cache work, and the cache they find.

inline std::string list(const std::string &pattern = "") {
    return apc("Quillex:C;L" + (pattern.empty() ? "" : ";" + pattern));
}
// A macro replaying s `count` times, invoked once: a definition of a few dozen bytes.
inline std::string replayed(const std::string &s, size_t count) {
    return macro(0, s, s.size() * count) + invoke(0);
}

struct cache_row {
    const char *what;
    int files;     // small files in the cache before the stream
    int folders;   // 0: all of them in the cache's root; else spread over this many folders two
                   // levels down (a square number: top folders, each with as many below)
    size_t stored; // bytes of a store the stream begins with (0: none)
    std::string bytes;
};

// The cache of a row: `files` files of 28 bytes each, in dir or spread over the folders.
inline bool make_cache(const std::string &dir, int files, int folders) {
    mkdir(dir.c_str(), 0755);
    int side = 1;
    while (side * side < folders)
        ++side;
    for (int i = 0; i < files; ++i) {
        std::string at = dir;
        if (folders > 0) {
            const int f = i % folders;
            at += "/d" + std::to_string(f / side);
            mkdir(at.c_str(), 0755);
            at += "/e" + std::to_string(f % side);
            mkdir(at.c_str(), 0755);
        }
        const std::string path = at + "/file" + std::to_string(i) + ".bin";
        const std::string body = "cache file " + std::to_string(1000000000 + i) + "....";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, body.data(), body.size()) != ssize_t(body.size()))
            return false;
        close(fd);
    }
    return true;
}

// Lists of a cache of `files` files (alone, and replayed 20 and 200 times by a macro of about 60
// bytes), a replayed list of a pattern that walks `tree_files` files in `tree_folders` folders,
// and a list right behind a store of `stored` bytes.
inline std::vector<cache_row> cache_rows(int files, int tree_files, int tree_folders,
                                         size_t stored) {
    return {
        {"a list of the cache", files, 0, 0, list()},
        {"a macro replaying a list 20 times", files, 0, 0, replayed(list(), 20)},
        {"a macro replaying a list 200 times", files, 0, 0, replayed(list(), 200)},
        {"a macro replaying a list of */*/* 20 times", tree_files, tree_folders, 0,
         replayed(list("*/*/*"), 20)},
        {"a list right behind a large store", 0, 0, stored, list()},
    };
}

} // namespace hostile_streams

#endif
