// Terminal-engine throughput against libvterm on the same bytes: each iteration feeds a corpus
// in 4096-byte chunks, as the host bridge does, to our 80x25 engine and to an 80x25 libvterm with
// its screen layer, a no-op damage callback and a scrollback callback that copies every line
// into a 1000-line ring (the duties our dirty rectangle and scrollback ring carry).
//
// Corpora: the GPL-3 licence text as it is (LF only, so lines wrap and scroll a lot), and a text
// made from it with one word per CRLF line (every few bytes a scroll).
//
// Counters: halcy_MBps, libvterm_MBps and ratio (ours / libvterm). For instructions per byte,
// run under callgrind with --toggle-collect=halcy_write (or vterm_input_write); the number of
// bytes fed to each is printed at exit.
#include <benchmark/benchmark.h>
#include <vterm.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console/halcy_internal.h"

namespace {

constexpr int cols = 80, rows = 25, ring_lines = 1000, ring_width = 132;

uint64_t halcy_bytes_fed = 0, vterm_bytes_fed = 0;

struct fed_report {
    ~fed_report()
    {
        if (halcy_bytes_fed || vterm_bytes_fed)
            fprintf(stderr, "engine_bench: bytes fed to halcy_write %llu, to vterm_input_write %llu\n",
                    (unsigned long long)halcy_bytes_fed, (unsigned long long)vterm_bytes_fed);
    }
} report_at_exit;

std::string licence()
{
    std::ifstream f("/usr/share/common-licenses/GPL-3", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string one_word_per_line(const std::string &text)
{
    std::string out, word;
    for (char c : text) {
        if (c == ' ' || c == '\n') {
            if (!word.empty())
                out += word + "\r\n";
            word.clear();
        } else {
            word += c;
        }
    }
    return out;
}

const std::string &corpus(int which)
{
    static const std::string plain = licence();
    static const std::string scroll = one_word_per_line(plain);
    return which == 0 ? plain : scroll;
}

class halcy_peer {
public:
    halcy_peer() : ring_(size_t(ring_lines) * ring_width)
    {
        linux_vidkit_cleanup();
        initvidkit(0);
        e_ = halcy_init(rows, cols, 1, 1, ring_lines, ring_width, ring_.data(), EMU_ANSI);
        halcy_start(e_);
    }
    ~halcy_peer()
    {
        halcy_end(e_, 0);
        linux_vidkit_cleanup();
    }
    void feed(const std::string &bytes)
    {
        char reply[256];
        for (size_t o = 0; o < bytes.size(); o += 4096) {
            const int n = int(std::min<size_t>(4096, bytes.size() - o));
            halcy_write(e_, bytes.data() + o, n, reply, sizeof reply, &speed_);
            halcy_bytes_fed += uint64_t(n);
        }
    }

private:
    std::vector<screen_cell> ring_;
    halcy_state *e_;
    int speed_ = -1;
};

class vterm_peer {
public:
    vterm_peer() : ring_(size_t(ring_lines) * ring_width)
    {
        vt_ = vterm_new(rows, cols);
        vterm_set_utf8(vt_, 0);
        VTermScreen *screen = vterm_obtain_screen(vt_);
        static const VTermScreenCallbacks cbs = [] {
            VTermScreenCallbacks c{};
            c.damage = [](VTermRect, void *) { return 1; };
            c.sb_pushline = [](int n, const VTermScreenCell *cells, void *user) {
                auto *p = static_cast<vterm_peer *>(user);
                n = std::min(n, ring_width);
                memcpy(&p->ring_[size_t(p->pos_) * ring_width], cells, size_t(n) * sizeof *cells);
                p->pos_ = (p->pos_ + 1) % ring_lines;
                return 1;
            };
            return c;
        }();
        vterm_screen_set_callbacks(screen, &cbs, this);
        vterm_screen_reset(screen, 1);
    }
    ~vterm_peer() { vterm_free(vt_); }
    void feed(const std::string &bytes)
    {
        for (size_t o = 0; o < bytes.size(); o += 4096) {
            const size_t n = std::min<size_t>(4096, bytes.size() - o);
            vterm_input_write(vt_, bytes.data() + o, n);
            vterm_bytes_fed += n;
        }
    }

private:
    VTerm *vt_;
    std::vector<VTermScreenCell> ring_;
    int pos_ = 0;
};

void BM_EngineVsLibvterm(benchmark::State &state)
{
    const std::string &bytes = corpus(int(state.range(0)));
    if (bytes.empty()) {
        state.SkipWithError("/usr/share/common-licenses/GPL-3 is missing");
        return;
    }
    halcy_peer ours;
    vterm_peer theirs;
    double ours_s = 0, theirs_s = 0;
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        auto t0 = clock::now();
        ours.feed(bytes);
        auto t1 = clock::now();
        theirs.feed(bytes);
        auto t2 = clock::now();
        ours_s += std::chrono::duration<double>(t1 - t0).count();
        theirs_s += std::chrono::duration<double>(t2 - t1).count();
    }
    const double mb = double(bytes.size()) * double(state.iterations()) / 1e6;
    state.counters["halcy_MBps"] = mb / ours_s;
    state.counters["libvterm_MBps"] = mb / theirs_s;
    state.counters["ratio"] = theirs_s / ours_s;
    state.SetLabel(state.range(0) == 0 ? "GPL-3 as is" : "GPL-3, one word per CRLF line");
}
BENCHMARK(BM_EngineVsLibvterm)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Ours alone, for profiling and callgrind runs of the engine by itself.
void BM_EngineOnly(benchmark::State &state)
{
    const std::string &bytes = corpus(int(state.range(0)));
    if (bytes.empty()) {
        state.SkipWithError("/usr/share/common-licenses/GPL-3 is missing");
        return;
    }
    halcy_peer ours;
    for (auto _ : state)
        ours.feed(bytes);
    state.SetBytesProcessed(int64_t(bytes.size()) * state.iterations());
}
BENCHMARK(BM_EngineOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
