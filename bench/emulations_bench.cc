// The home-computer and teletext emulations against the ANSI-BBS engine and libvterm, and the
// code-page conversions against glibc iconv.
//
// BM_Emulation/<n>: one emulation on a generated stream typical of it (its colour codes, cursor
// moves and text), fed in 4096-byte chunks as the host bridge feeds (5 and 6: the teletext
// streams again with every row evaluated whole after every byte); in the same run the
// ANSI-BBS engine and an 80x25 libvterm with its screen layer take the GPL-3 text. Counters:
// emu_MBps, ansi_gpl3_MBps, libvterm_gpl3_MBps and emu_vs_libvterm (emu_MBps /
// libvterm_gpl3_MBps).
//
// BM_CodepageVsIconv/<n>: 64 MiB of the page's bytes (all but NUL and those iconv refuses) to
// UTF-8 (cp_to_utf8) and back (utf8_to_cp), next to iconv converting the same bytes to UTF-8 and
// its UTF-8 back. Our conversions return a new string each call; iconv is measured writing into
// a new allocation each call (the same contract) and, for reference, into one buffer reused
// across calls. Times are thread CPU time. Counters: to_utf8_MBps, iconv_to_utf8_MBps,
// from_utf8_MBps, iconv_from_utf8_MBps (iconv into new allocations), to_ratio and from_ratio
// (iconv's time / ours, new allocations both), to_ratio_reused and from_ratio_reused (iconv into
// the reused buffer).
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console/halcy_internal.h"
#include "quillexcore/vidkit_cp.h"

namespace {

// Thread CPU time: the machines these run on are often shared, and wall time would count the
// time other processes took.
struct bench_clock {
    using time_point = double;
    static double now() {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    }
};

double seconds(double a, double b) { return b - a; }

std::string gpl3() {
    std::ifstream f("/usr/share/common-licenses/GPL-3", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A small linear congruential generator: the streams are the same in every run.
struct lcg {
    uint32_t s = 20261214;
    uint32_t operator()(uint32_t n) {
        s = s * 1103515245u + 12345u;
        return (s >> 16) % n;
    }
};

const char *const words[] = {"the",   "board", "files", "message", "upload", "sysop", "door",
                             "games", "news",  "chat",  "menu",    "logoff", "new",   "scan"};
constexpr size_t word_count = sizeof words / sizeof *words;
constexpr size_t stream_size = size_t(1) << 20;

std::string petscii_stream() {
    static const uint8_t colours[] = {0x05, 0x1C, 0x1E, 0x1F, 0x81, 0x90, 0x95, 0x96,
                                      0x97, 0x98, 0x99, 0x9A, 0x9B, 0x9C, 0x9E, 0x9F};
    static const uint8_t moves[] = {0x11, 0x1D, 0x9D, 0x91};
    lcg r;
    std::string s = "\x93";
    while (s.size() < stream_size) {
        s += char(colours[r(sizeof colours)]);
        if (r(8) == 0)
            s += "\x12";
        s += words[r(word_count)];
        s += r(8) == 0 ? "\x92" : " ";
        if (r(6) == 0)
            s += char(moves[r(sizeof moves)]);
        if (r(10) == 0)
            s += "\r";
        if (r(400) == 0)
            s += "\x13";
    }
    return s;
}

std::string atascii_stream() {
    static const uint8_t moves[] = {0x1C, 0x1D, 0x1E, 0x1F, 0x7F};
    lcg r;
    std::string s = "\x7d";
    while (s.size() < stream_size) {
        s += words[r(word_count)];
        s += ' ';
        if (r(6) == 0)
            s += char(moves[r(sizeof moves)]);
        if (r(10) == 0)
            s += "\x9b";
        if (r(40) == 0)
            s += "\x1b\x1c";
    }
    return s;
}

std::string vt52_stream() {
    lcg r;
    std::string s = "\x1b"
                    "E\x1bv";
    while (s.size() < stream_size) {
        if (r(4) == 0)
            s += std::string("\x1bY") + char(32 + r(25)) + char(32 + r(80));
        s += std::string("\x1b"
                         "b") +
             char('0' + r(16));
        if (r(8) == 0)
            s += std::string("\x1b"
                             "c") +
                 char('0' + r(16));
        s += words[r(word_count)];
        s += ' ';
        if (r(10) == 0)
            s += "\r\n";
        if (r(50) == 0)
            s += "\x1bK";
    }
    return s;
}

// Teletext pages: colour and mosaic codes, mosaics, text, new lines and now and then a new page.
std::string teletext_stream(bool prestel) {
    lcg r;
    std::string s = "\x0c";
    while (s.size() < stream_size) {
        const bool mosaic = r(3) == 0;
        s += char((mosaic ? 0x91 : 0x81) + r(7));
        if (mosaic) {
            for (uint32_t i = 0, n = 2 + r(6); i < n; ++i)
                s += char(0x20 + r(32) + (r(2) ? 0x40 : 0));
        } else {
            s += words[r(word_count)];
        }
        s += ' ';
        if (r(8) == 0)
            s += "\r\n";
        if (!prestel && r(20) == 0)
            s += std::string("\x1c") + char(32 + r(25)) + char(32 + r(40));
        if (r(1000) == 0)
            s += "\x0c";
    }
    return s;
}

// plain: the teletext rows evaluated whole after every printed byte (the plain form the
// engine's evaluation from the changed cell must match), for the speed-up in the same run.
struct emulation_row {
    int emulation;
    const char *name;
    int width;
    bool plain;
};
constexpr emulation_row emulation_rows[] = {
    {EMU_PETSCII, "PETSCII", 40, false},
    {EMU_ATASCII, "ATASCII", 40, false},
    {EMU_ATARIST_VT52, "VT52", 80, false},
    {EMU_PRESTEL, "Prestel", 40, false},
    {EMU_BEEB7, "BBC Mode 7", 40, false},
    {EMU_PRESTEL, "Prestel, rows evaluated whole", 40, true},
    {EMU_BEEB7, "BBC Mode 7, rows evaluated whole", 40, true}};

const std::string &stream_of(int row) {
    static const std::string streams[] = {petscii_stream(), atascii_stream(), vt52_stream(),
                                          teletext_stream(true), teletext_stream(false)};
    return streams[row < 5 ? row : row - 2];
}

void feed(halcy_state *e, const std::string &bytes) {
    char reply[256];
    for (size_t o = 0; o < bytes.size(); o += 4096) {
        const int n = int(std::min<size_t>(4096, bytes.size() - o));
        halcy_write(e, bytes.data() + o, n, reply, sizeof reply, nullptr);
    }
}

void feed(VTerm *vt, const std::string &bytes) {
    for (size_t o = 0; o < bytes.size(); o += 4096)
        vterm_input_write(vt, bytes.data() + o, std::min<size_t>(4096, bytes.size() - o));
}

void BM_Emulation(benchmark::State &state) {
    static const std::string licence = gpl3();
    if (licence.empty()) {
        state.SkipWithError("/usr/share/common-licenses/GPL-3 is missing (package base-files)");
        return;
    }
    const emulation_row &row = emulation_rows[state.range(0)];
    const std::string &stream = stream_of(int(state.range(0)));
    linux_vidkit_cleanup();
    initvidkit(0);
    std::vector<screen_cell> ring(size_t(1000) * 132);
    halcy_state *emu = halcy_init(25, row.width, 1, 1, 0, 0, nullptr, row.emulation);
    halcy_state *ansi = halcy_init(25, 80, 1, 1, 1000, 132, ring.data(), EMU_ANSI);
    VTerm *vt = vterm_new(25, 80);
    vterm_set_utf8(vt, 0);
    VTermScreen *screen = vterm_obtain_screen(vt);
    static const VTermScreenCallbacks cbs = [] {
        VTermScreenCallbacks c{};
        c.damage = [](VTermRect, void *) { return 1; };
        return c;
    }();
    vterm_screen_set_callbacks(screen, &cbs, nullptr);
    vterm_screen_reset(screen, 1);
    if (!emu || !ansi) {
        state.SkipWithError("halcy_init failed");
        return;
    }
    halcy_start(emu);
    halcy_start(ansi);
    emu->teletext.whole_rows = row.plain;
    double emu_s = 0, ansi_s = 0, vterm_s = 0;
    for (auto _ : state) {
        const auto t0 = bench_clock::now();
        feed(emu, stream);
        const auto t1 = bench_clock::now();
        feed(ansi, licence);
        const auto t2 = bench_clock::now();
        feed(vt, licence);
        const auto t3 = bench_clock::now();
        emu_s += seconds(t0, t1);
        ansi_s += seconds(t1, t2);
        vterm_s += seconds(t2, t3);
    }
    const double it = double(state.iterations());
    const double emu_mbps = double(stream.size()) * it / 1e6 / emu_s;
    const double vterm_mbps = double(licence.size()) * it / 1e6 / vterm_s;
    state.counters["emu_MBps"] = emu_mbps;
    state.counters["ansi_gpl3_MBps"] = double(licence.size()) * it / 1e6 / ansi_s;
    state.counters["libvterm_gpl3_MBps"] = vterm_mbps;
    state.counters["emu_vs_libvterm"] = emu_mbps / vterm_mbps;
    state.SetLabel(row.name);
    vterm_free(vt);
    halcy_end(ansi, 0);
    halcy_end(emu, 0);
    linux_vidkit_cleanup();
}
BENCHMARK(BM_Emulation)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

struct page_row {
    int cp;
    const char *iconv_name;
};
constexpr page_row page_rows[] = {
    {0, "IBM437"}, {1, "CP1251"}, {3, "KOI8-R"}, {17, "ISO-8859-1"}, {4, "ISO-8859-2"}};

// iconv over the whole input in one call; returns the bytes written (0 on a failure).
size_t iconv_all(iconv_t cd, const std::string &in, std::vector<char> &out) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    char *op = out.data();
    size_t ol = out.size();
    if (iconv(cd, &ip, &il, &op, &ol) == size_t(-1) || il != 0)
        return 0;
    return size_t(op - out.data());
}

// iconv over the whole input into a new allocation of the given size, NUL-terminated and freed
// again, as a conversion that returns a new string does; returns the bytes written (0 on a
// failure).
size_t iconv_new(iconv_t cd, const std::string &in, size_t room) {
    char *out = static_cast<char *>(malloc(room));
    if (!out)
        return 0;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    char *op = out;
    size_t ol = room - 1;
    size_t n = 0;
    if (iconv(cd, &ip, &il, &op, &ol) != size_t(-1) && il == 0) {
        *op = 0;
        n = size_t(op - out);
    }
    benchmark::DoNotOptimize(out[n / 2]);
    free(out);
    return n;
}

void BM_CodepageVsIconv(benchmark::State &state) {
    const page_row &row = page_rows[state.range(0)];
    // 64 MiB of the bytes the page and iconv both map (NUL left out: we show it as U+FFFE).
    std::string bytes;
    {
        std::vector<uint8_t> mapped;
        iconv_t probe = iconv_open("UTF-8", row.iconv_name);
        if (probe == iconv_t(-1)) {
            state.SkipWithError("iconv lacks the character set");
            return;
        }
        for (int b = 1; b < 256; ++b) {
            char in = char(b), out[8];
            char *ip = &in, *op = out;
            size_t il = 1, ol = sizeof out;
            if (iconv(probe, &ip, &il, &op, &ol) != size_t(-1))
                mapped.push_back(uint8_t(b));
        }
        iconv_close(probe);
        lcg r;
        bytes.resize(size_t(64) << 20);
        for (char &c : bytes)
            c = char(mapped[r(uint32_t(mapped.size()))]);
    }
    size_t utf8_len = 0;
    char *utf8 = cp_to_utf8(row.cp, bytes.data(), bytes.size(), &utf8_len);
    if (!utf8) {
        state.SkipWithError("cp_to_utf8 failed");
        return;
    }
    const std::string utf8_text(utf8, utf8_len);
    free(utf8);
    iconv_t to = iconv_open("UTF-8", row.iconv_name), from = iconv_open(row.iconv_name, "UTF-8");
    std::vector<char> out(utf8_text.size() * 2 + 16);
    // iconv reads back its own UTF-8 of the same bytes (ours shows a few bytes as other
    // characters, which iconv would refuse for the page).
    const size_t iconv_utf8_len = iconv_all(to, bytes, out);
    const std::string iconv_utf8(out.data(), iconv_utf8_len);
    // Like with like: the conversions return a new string each call, so iconv's result goes
    // into a new allocation each call too (room for four bytes per input byte to UTF-8, one per
    // input byte back, as a caller of iconv must provide); iconv into one buffer reused across
    // calls is measured beside it.
    double ours_to = 0, ours_from = 0, iconv_to = 0, iconv_from = 0, reused_to = 0, reused_from = 0;
    for (auto _ : state) {
        const auto t0 = bench_clock::now();
        size_t n1 = 0, n2 = 0;
        char *a = cp_to_utf8(row.cp, bytes.data(), bytes.size(), &n1);
        const auto t1 = bench_clock::now();
        char *b = utf8_to_cp(row.cp, utf8_text.data(), '?', utf8_text.size(), &n2);
        const auto t2 = bench_clock::now();
        const size_t i1 = iconv_new(to, bytes, bytes.size() * 4 + 1);
        const auto t3 = bench_clock::now();
        const size_t i2 = iconv_new(from, iconv_utf8, iconv_utf8.size() + 1);
        const auto t4 = bench_clock::now();
        const size_t r1 = iconv_all(to, bytes, out);
        const auto t5 = bench_clock::now();
        const size_t r2 = iconv_all(from, iconv_utf8, out);
        const auto t6 = bench_clock::now();
        const char *failed = !a || n1 != utf8_text.size() ? "cp_to_utf8"
                             : !b || n2 != bytes.size()   ? "utf8_to_cp"
                             : i1 == 0 || r1 == 0         ? "iconv to UTF-8"
                             : i2 == 0 || r2 == 0         ? "iconv from UTF-8"
                                                          : nullptr;
        if (failed) {
            free(a);
            free(b);
            state.SkipWithError(failed);
            break;
        }
        benchmark::DoNotOptimize(a[n1 / 2] + b[n2 / 2]);
        free(a);
        free(b);
        ours_to += seconds(t0, t1);
        ours_from += seconds(t1, t2);
        iconv_to += seconds(t2, t3);
        iconv_from += seconds(t3, t4);
        reused_to += seconds(t4, t5);
        reused_from += seconds(t5, t6);
    }
    iconv_close(to);
    iconv_close(from);
    const double mb = double(bytes.size()) * double(state.iterations()) / 1e6;
    state.counters["to_utf8_MBps"] = mb / ours_to;
    state.counters["iconv_to_utf8_MBps"] = mb / iconv_to;
    state.counters["from_utf8_MBps"] = mb / ours_from;
    state.counters["iconv_from_utf8_MBps"] = mb / iconv_from;
    state.counters["to_ratio"] = iconv_to / ours_to;
    state.counters["from_ratio"] = iconv_from / ours_from;
    state.counters["to_ratio_reused"] = reused_to / ours_to;
    state.counters["from_ratio_reused"] = reused_from / ours_from;
    state.SetLabel(row.iconv_name);
}
BENCHMARK(BM_CodepageVsIconv)->DenseRange(0, 4)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
