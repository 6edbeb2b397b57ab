// The attack table: streams a hostile remote can send, each with the terminal size and what the
// host does beside it, to find calls of quillex_process_data that hold the bridge lock long. The
// attack test plays them and judges each call's thread CPU against a hold of well-charged work at
// the same size; the benchmark reports the milliseconds.
//
// `big` is the length of the long control strings and of the files stored in the APC cache
// (16 MiB in the test's release build, less under a sanitizer, 64 MiB in the benchmark).
#ifndef QX_TESTS_BRIDGE_ATTACK_STREAMS_H
#define QX_TESTS_BRIDGE_ATTACK_STREAMS_H

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "../console/stream_text.h"
#include "attack_play.h"
#include "hostile_streams.h"

namespace attack_streams {

using attack_play::host_plan;
using attack_play::row;
using stream_text::apc;
using stream_text::csi;
using stream_text::hex;
using stream_text::invoke;
using stream_text::times;

using hostile_streams::b64;
using hostile_streams::ESC;
using hostile_streams::macro;
using hostile_streams::ST;
inline const std::string BEL = "\x07";

inline std::string cup(int row, int col) {
    return csi(std::to_string(row) + ";" + std::to_string(col) + "H");
}

// A picture one pixel wide and the layer's whole height (8192) drawn at column x: drawn at
// x = 0 and at x = 8191, it makes every pixel row of the layer span the layer's whole width
// with two pixels drawn in it.
inline std::string column_at(int x) {
    std::string ppm = "P6\n1 8192\n255\n";
    for (int y = 0; y < 8192; ++y)
        ppm += std::string("\xff\x40\x10", 3);
    return apc("Quillex:C;DrawPPMBlob;DX=" + std::to_string(x) + ";DY=0;" + b64(ppm));
}
inline std::string both_edges() { return column_at(0) + column_at(8191); }

// Tab stops at every column of a terminal `width` wide.
inline std::string stops_everywhere(int width) {
    std::string out = csi("3g");
    for (int x = 1; x <= width; ++x)
        out += csi(std::to_string(x) + "G") + ESC + "H";
    return out + csi("1G");
}

// Stores `count` files of `bytes` each into cache folder `dir` (at the root when empty).
inline std::string cache_files(const std::string &dir, size_t count, size_t bytes) {
    const std::string body = b64(std::string(bytes, 'q'));
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out += apc("Quillex:C;S;" + (dir.empty() ? "" : dir + "/") + "f" + std::to_string(i) + ";" +
                   body);
    return out;
}

inline std::vector<row> attack_rows(size_t big) {
    std::vector<row> rows;
    const size_t whole = 0xFFFFF; // a macro's most
    const std::pair<int, int> sizes[] = {{80, 25}, {200, 60}, {500, 500}, {1000, 1000}};

    // ---- The pixel layer's rows drawn across its whole width (two pixels each, at its edges),
    // then the text scrolled over it: each scroll moves every pixel row under the screen across
    // the drawn width, however few pixels were drawn.
    const std::string edges = both_edges();
    for (const auto &[w, h] : sizes) {
        rows.push_back({"line feeds at the bottom over a layer drawn at both edges", w, h,
                        edges + cup(h, 1) + std::string(16, '\n')});
        rows.push_back({"IL at the top over a layer drawn at both edges", w, h,
                        edges + cup(1, 1) + times(csi("L"), 8)});
        rows.push_back({"RI at the top over a layer drawn at both edges", w, h,
                        edges + cup(1, 1) + times(ESC + "M", 8)});
    }
    rows.push_back({"DL at the top over a layer drawn at both edges", 500, 500,
                    edges + cup(1, 1) + times(csi("M"), 8)});
    rows.push_back({"SU over a layer drawn at both edges", 500, 500, edges + times(csi("S"), 8)});
    rows.push_back({"a two-row region at the bottom over a layer drawn at both edges", 500, 500,
                    edges + csi("499;500r") + cup(500, 1) + std::string(64, '\n')});
    rows.push_back({"left and right margins over a layer drawn at both edges", 500, 500,
                    edges + csi("?69h") + csi("1;2s") + cup(500, 1) + std::string(64, '\n')});
    // The two pictures alone: a pixel each in every row of a fresh layer.
    rows.push_back({"a layer drawn at both edges", 80, 25, edges});
    rows.push_back({"a picture one pixel wide down a fresh layer", 80, 25, column_at(4000)});
    // Rows drawn at both edges of a layer half the largest width, then a picture at the last
    // column: widening the layer copies every row's drawn span.
    rows.push_back({"a layer widened under rows drawn at both edges", 80, 25,
                    column_at(0) + column_at(4095) + column_at(8191)});
    // Eight such pictures a page of pixels apart, replayed in one go: every page of the layer.
    {
        std::string columns;
        for (int x = 0; x < 8192; x += 1024)
            columns += column_at(x);
        rows.push_back({"a replay of eight pictures one pixel wide a page apart", 80, 25,
                        macro(9, columns, columns.size()) + invoke(9)});
    }
    // A layer grown to 8192 x 8192 by two dots (its whole area dirty for the host's copy), then
    // text: the processing thread waits for the console lock while the host copies the layer.
    rows.push_back({"text lines while the host copies a large layer", 80, 25,
                    apc("Quillex:C;DrawPPMBlob;DX=8191;DY=8191;" +
                        b64(std::string("P6\n1 1\n255\n\xff\x80\x10", 14))) +
                        times("text lines while the host copies the layer\r\n", 40960)});
    rows.push_back({"screen clears of a layer whose pages the scrolls all wrote", 200, 60,
                    times(edges + cup(60, 1) + "\n\n" + csi("2J"), 4)});
    rows.push_back({"line feeds over a layer drawn at both edges, the host resizing", 200, 60,
                    edges + cup(60, 1) + times("\n", 64), host_plan{-1, 500, 500, 10}});

    // ---- Control strings of every kind, `big` bytes long, each ended once.
    using maker = std::function<std::string()>;
    const auto string_row = [&](const char *what, std::string head, char fill, std::string tail) {
        rows.push_back({what, 80, 25, maker([=] { return head + std::string(big, fill) + tail; })});
    };
    string_row("a long APC of no known kind", ESC + "_", 'x', ST);
    string_row("a long APC image blob", ESC + "_Quillex:C;DrawPPMBlob;", 'A', ST);
    string_row("a long APC cache store", ESC + "_Quillex:C;S;long;", 'A', ST);
    string_row("a long APC sound command", ESC + "_Quillex:A;", 'x', ST);
    string_row("a long APC feature query", ESC + "_Quillex:Q;", 'x', ST);
    string_row("a long APC link request", ESC + "_Driftmark:Link;", 'x', ST);
    string_row("a long APC user-interface message", ESC + "_Driftmark:UI;", 'x', ST);
    string_row("a long OSC title", ESC + "]0;", 'x', BEL);
    string_row("a long OSC 52 clipboard", ESC + "]52;c;", 'A', BEL);
    string_row("a long OSC 8 link", ESC + "]8;;http://h/", 'x', ST);
    string_row("a long OSC 777 notification", ESC + "]777;notify;t;", 'x', ST);
    string_row("a long OSC 800 sound command", ESC + "]800;", 'x', ST);
    string_row("a long DCS setting request", ESC + "P$q", 'x', ST);
    string_row("a long DCS font download", ESC + "PHalcy:Font:45:", 'A', ST);
    string_row("a long PM", ESC + "^", 'x', ST);
    string_row("a long SOS", ESC + "X", 'x', ST);
    // The palette strings the engine carries out itself, one entry after another.
    rows.push_back({"a long OSC 4 palette list", 80, 25, maker([big] {
                        return ESC + "]4;" + times("1;rgb:12/34/56;", big / 15) + ST;
                    })});
    rows.push_back({"a long OSC 104 palette reset list", 80, 25,
                    maker([big] { return ESC + "]104;" + times("1;", big / 2) + ST; })});

    // ---- The APC cache: a list hashes the files it has no sum for, and a pattern that names a
    // folder keeps no sums at all. Files of `big` bytes in all, then lists of them; and many
    // files of a byte each, then lists of them.
    const size_t file_bytes = std::clamp<size_t>(big, 1, size_t(4) << 20);
    const size_t files = big / file_bytes;
    rows.push_back({"cache lists of a folder of large files", 80, 25, maker([=] {
                        return cache_files("d", files, file_bytes) +
                               times(apc("Quillex:C;L;d/*"), 8);
                    })});
    rows.push_back({"cache lists of the root's large files", 80, 25, maker([=] {
                        return cache_files("", files, file_bytes) + times(apc("Quillex:C;L"), 8);
                    })});
    const size_t many = std::clamp<size_t>(big / 800, 1000, 80000);
    rows.push_back({"cache lists of a folder of many small files", 80, 25, maker([=] {
                        return cache_files("d", many, 1) + times(apc("Quillex:C;L;d/*"), 8);
                    })});
    rows.push_back({"cache lists of the root's many small files", 80, 25, maker([=] {
                        return cache_files("", many, 1) + times(apc("Quillex:C;L"), 8);
                    })});
    // A replay drops a list while stores are being written: a list outside it first has the
    // stream wait for them.
    const std::string list_d = apc("Quillex:C;L;d/*");
    rows.push_back(
        {"a replay of cache lists of a folder of files", 80, 25,
         cache_files("d", 64, 16384) + list_d + macro(9, list_d, 256 * list_d.size()) + invoke(9)});

    // ---- Tab stops at every column, and the moves over them (as many as fill a few dozen holds,
    // since each of these can take the most a step may).
    for (const auto &[w, h] : sizes) {
        const std::string stops = stops_everywhere(w);
        // Each CBT walks back over every stop, looking for the next one from the last stop on.
        const std::string back = csi(std::to_string(w) + "G") + csi("9999Z");
        const size_t backs = size_t(4) * 1000 * 1000 * 1000 / (size_t(w) * size_t(w) * 32);
        rows.push_back({"a replay of CBT over a stop at every column", w, h,
                        stops + macro(9, back, std::min(backs, whole / back.size()) * back.size()) +
                            invoke(9)});
        rows.push_back({"a replay of tabs over a stop at every column", w, h,
                        stops + macro(9, "\t", whole) + invoke(9)});
        rows.push_back({"a replay of CHT over a stop at every column", w, h,
                        stops + macro(9, csi("999999999I"), 64 * 12) + invoke(9)});
    }

    // ---- Counted sequences at the largest sizes, each as often as fills a few dozen holds.
    for (const auto &[w, h] : {std::pair{500, 500}, std::pair{1000, 1000}}) {
        const auto replay = [](const std::string &body, size_t count) {
            return macro(9, body, count * body.size()) + invoke(9);
        };
        rows.push_back({"a replay of SU", w, h, replay(csi("999999999S"), 64)});
        rows.push_back({"a replay of REP", w, h, replay("a" + csi("999999999b"), 64)});
        rows.push_back(
            {"a replay of DECRQCRA over the screen", w, h,
             replay(csi("1;1;1;1;" + std::to_string(h) + ";" + std::to_string(w) + "*y"), 64)});
        rows.push_back({"a replay of ED 2", w, h, replay(csi("2J"), 64)});
        rows.push_back({"a replay of line feeds", w, h, replay("\n", 4096)});
        rows.push_back({"a replay of text lines", w, h, replay("a line of text\r\n", 4096)});
    }

    // ---- Sixel images.
    for (const auto &[w, h] : sizes) {
        const int px = std::min(8192, w * 8);
        rows.push_back({"a tall sixel image at the bottom", w, h,
                        cup(h, 1) + ESC + "P0;1;0q#1;2;100;0;0" +
                            times("#1!" + std::to_string(px) + "~-", 800) + ST});
    }
    {
        rows.push_back({"sixel colour registers defined", 80, 25, maker([big] {
                            std::string regs;
                            for (int i = 0; regs.size() < std::min<size_t>(big, size_t(4) << 20);
                                 ++i)
                                regs += "#" + std::to_string(i % 60000) + ";2;1;2;3";
                            return ESC + "Pq" + regs + "~" + ST;
                        })});
    }

    // ---- Music, literal NULs, the emulations the host chooses.
    const std::string fg_music = csi("|") + "MFT255L64" + times("C", 1000) + "\x0e";
    rows.push_back({"foreground ANSI music, replayed", 80, 25,
                    ESC + "P0;0;1!z" + hex(fg_music) + ST + times(invoke(0), 4)});
    rows.push_back({"foreground ANSI music, 100 strings", 80, 25, times(fg_music, 100)});
    rows.push_back({"background ANSI music past the queue's bound", 80, 25,
                    times(csi("|") + "MBT255L64" + times("C", 1000) + "\x0e", 64)});
    rows.push_back({"a replay of NULs in literal mode", 80, 25,
                    csi("=255h") + macro(9, std::string(1, '\0'), whole) + invoke(9)});
    rows.push_back({"a replay of NULs in literal mode", 1000, 1000,
                    csi("=255h") + macro(9, std::string(1, '\0'), whole) + invoke(9)});
    const size_t petscii = std::max<size_t>(big / 16, 1 << 16);
    rows.push_back(
        {"PETSCII screen clears", 80, 25, std::string(petscii, '\x93'), host_plan{9, 0, 0, 10}});
    rows.push_back(
        {"PETSCII lines", 80, 25, times("petscii text\r", petscii / 13), host_plan{9, 0, 0, 10}});
    rows.push_back(
        {"PETSCII cursor downs", 80, 25, std::string(petscii, '\x11'), host_plan{9, 0, 0, 10}});
    rows.push_back(
        {"PETSCII inserts", 80, 25, "a" + std::string(petscii, '\x94'), host_plan{9, 0, 0, 10}});

    // ---- The host changing the terminal's size while text scrolls.
    rows.push_back({"text lines, the host resizing between 80x25 and 1000x1000", 80, 25,
                    times("text scrolling while the host resizes\r\n", big / 16 / 39),
                    host_plan{-1, 1000, 1000, 10}});
    rows.push_back({"text lines over a layer drawn at both edges, the host resizing", 80, 25,
                    edges + times("text scrolling while the host resizes\r\n", 4096),
                    host_plan{-1, 1000, 1000, 10}});

    rows.push_back({"text lines, the host switching to PETSCII and back", 80, 25,
                    times("text scrolling while the host switches modes\r\n", 40960),
                    host_plan{-1, 0, 0, 10, true}});

    // ---- Sequences the tables elsewhere do not replay, each 64 times at the largest size.
    {
        const int w = 1000, h = 1000;
        const std::string stops = stops_everywhere(w);
        const std::pair<const char *, std::string> sweep[] = {
            {"a replay of RIS", ESC + "c"},
            {"a replay of SL", csi("1 @")},
            {"a replay of SR", csi("1 A")},
            {"a replay of ED 1 from the last cell", cup(h, w) + csi("1J")},
            {"a replay of IL 999 at the top", cup(1, 1) + csi("999L")},
            {"a replay of DL 999 at the top", cup(1, 1) + csi("999M")},
            {"a replay of EL 2 on every row", times(csi("K") + csi("2K") + "\n", 64)},
            {"a replay of font selections", csi("0;5 D") + csi("0;0 D")},
            {"a replay of geometry and engine reports", csi("?1;1S") + csi("=2n") + csi("c")},
        };
        for (const auto &[what, body] : sweep)
            rows.push_back({what, w, h, macro(9, body, 64 * body.size()) + invoke(9)});
        rows.push_back({"a replay of tab-stop reports over a stop at every column", w, h,
                        stops + macro(9, csi("2$w"), 4096 * 4) + invoke(9)});
    }
    {
        // Soft fonts: a download of 4096 bytes, replayed as often as a macro holds.
        const std::string font = csi("=45;0{") + std::string(4096, 'x');
        rows.push_back({"a replay of font downloads", 80, 25, macro(9, font, whole) + invoke(9)});
    }
    // ---- Sound commands: two seconds of every wave, replayed.
    for (const char *wave : {"SIN", "SAW", "SQ"}) {
        const std::string synth =
            apc(std::string("Quillex:A;Synth;S=1;W=") + wave + ";F=440;T=2000ms");
        rows.push_back({"a replay of two-second tones", 80, 25,
                        macro(9, synth, 512 * synth.size()) + invoke(9),
                        host_plan{-1, 0, 0, 10, false, true}});
    }

    // ---- Links on every cell, then edits of the rows they are on.
    {
        std::string links = csi("?7l");
        for (int y = 1; y <= 256; ++y)
            links += cup(y, 1) + ESC + "]8;;http://r/" + std::to_string(y) + ST + "a" + csi("511b");
        links += ESC + "]8;;" + ST;
        const std::pair<const char *, std::string> edits[] = {
            {"a replay of IL over links on every cell", cup(1, 1) + csi("255L")},
            {"a replay of ICH over links on every cell", cup(1, 1) + csi("511@")},
            {"a replay of SL over links on every cell", csi("1 @")},
            {"a replay of ED 0 over links on every cell", cup(1, 1) + csi("J")},
        };
        for (const auto &[what, edit] : edits)
            rows.push_back({what, 512, 256, links + macro(9, edit, whole) + invoke(9)});
    }
    return rows;
}

} // namespace attack_streams

#endif
