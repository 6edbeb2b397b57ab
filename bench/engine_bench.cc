// Terminal-engine throughput against libvterm on the same bytes: each iteration feeds a corpus
// in 4096-byte chunks, as the host bridge does, to our 80x25 engine and to an 80x25 libvterm with
// its screen layer, a no-op damage callback and a scrollback callback that copies every line
// into a 1000-line ring (the duties our dirty rectangle and scrollback ring carry).
//
// Corpora: the GPL-3 licence text as it is (LF only, so lines wrap and scroll a lot); a text made
// from it with one word per CRLF line (every few bytes a scroll); the five ANSI art files of the
// ansilove package, each cut at 0x1A (16-colour SGR, cursor moves, CP437 glyphs); img2txt output
// (16 colours with bold and blink, a save and restore at every line end) and chafa output with
// 256 colours and with direct colours (ASCII symbols, so that both terminals take each byte as a
// character) of a picture ansilove draws from one of the art files. The last four are made when
// the benchmark starts, from the installed packages ansilove, caca-utils and chafa.
//
// BM_HostCopyWait measures how long a host thread copying the screen waits for the console lock
// while the engine writes (see there).
//
// Counters: halcy_MBps, libvterm_MBps and ratio (ours / libvterm). For instructions per byte,
// run under callgrind with --toggle-collect=halcy_write (or vterm_input_write); the number of
// bytes fed to each is printed at exit.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <glob.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console/halcy_internal.h"

extern char **environ;

namespace {

constexpr int cols = 80, rows = 25, ring_lines = 1000, ring_width = 132;

uint64_t halcy_bytes_fed = 0, vterm_bytes_fed = 0;

struct fed_report {
    ~fed_report() {
        if (halcy_bytes_fed || vterm_bytes_fed)
            fprintf(stderr,
                    "engine_bench: bytes fed to halcy_write %llu, to vterm_input_write %llu\n",
                    (unsigned long long)halcy_bytes_fed, (unsigned long long)vterm_bytes_fed);
    }
} report_at_exit;

std::string licence() {
    std::ifstream f("/usr/share/common-licenses/GPL-3", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string one_word_per_line(const std::string &text) {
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

// Runs a program bounded by timeout(1) without a shell and returns its standard output ("" on
// failure).
std::string capture(std::vector<std::string> args) {
    args.insert(args.begin(), {"timeout", "60"});
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0)
        return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    pid_t pid;
    const int rc = posix_spawnp(&pid, "timeout", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string out;
    if (rc == 0) {
        char buf[65536];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            out.append(buf, size_t(n));
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            out.clear();
    }
    close(fds[0]);
    return out;
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

const char *const art_dir = "/usr/share/doc/ansilove/examples";

std::string ansilove_art() {
    glob_t g;
    std::string all;
    if (glob((std::string(art_dir) + "/*/*.ans").c_str(), 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) {
            const std::string art = read_file(g.gl_pathv[i]);
            all += art.substr(0, art.find('\x1a'));
        }
        globfree(&g);
    }
    return all;
}

// A picture for the image converters: ansilove's drawing of one of its art files, in a directory
// of its own that is removed at exit.
const std::string &picture() {
    struct picture_dir {
        std::string dir, png;
        ~picture_dir() {
            if (!png.empty())
                unlink(png.c_str());
            if (!dir.empty())
                rmdir(dir.c_str());
        }
    };
    static picture_dir made;
    static const std::string path = [] {
        char tmpl[] = "/tmp/qx_bench_XXXXXX";
        if (!mkdtemp(tmpl))
            return std::string();
        made.dir = tmpl;
        made.png = made.dir + "/picture.png";
        capture({"ansilove", "-q", "-b", "8", "-o", made.png,
                 std::string(art_dir) + "/nail/n-silove.ans"});
        return read_file(made.png).empty() ? std::string() : made.png;
    }();
    return path;
}

std::string converted(std::vector<std::string> args) {
    if (picture().empty())
        return "";
    args.push_back(picture());
    return capture(args);
}

constexpr int corpus_count = 6;
const char *const corpus_names[corpus_count] = {"GPL-3 as is",  "GPL-3, one word per CRLF line",
                                                "ansilove art", "img2txt -f ansi",
                                                "chafa -c 256", "chafa -c full"};

const std::string &corpus(int which) {
    static const std::string plain = licence();
    static const std::string scroll = one_word_per_line(plain);
    static const std::string art = ansilove_art();
    static const std::string img2txt = converted({"img2txt", "-W", "80", "-f", "ansi"});
    static const std::string chafa256 =
        converted({"chafa", "-f", "symbols", "--symbols", "ascii", "-c", "256", "-s", "80x40"});
    static const std::string chafafull =
        converted({"chafa", "-f", "symbols", "--symbols", "ascii", "-c", "full", "-s", "80x40"});
    const std::string *all[corpus_count] = {&plain, &scroll, &art, &img2txt, &chafa256, &chafafull};
    return *all[which];
}

class halcy_peer {
  public:
    halcy_peer() : ring_(size_t(ring_lines) * ring_width) {
        linux_vidkit_cleanup();
        initvidkit(0);
        e_ = halcy_init(rows, cols, 1, 1, ring_lines, ring_width, ring_.data(), EMU_ANSI);
        halcy_start(e_);
    }
    ~halcy_peer() {
        halcy_end(e_, 0);
        linux_vidkit_cleanup();
    }
    // Feeds the bytes in 4096-byte batches; returns the longest batch in microseconds.
    double feed(const std::string &bytes) {
        char reply[256];
        double longest = 0;
        for (size_t o = 0; o < bytes.size(); o += 4096) {
            const int n = int(std::min<size_t>(4096, bytes.size() - o));
            const auto t0 = std::chrono::steady_clock::now();
            halcy_write(e_, bytes.data() + o, n, reply, sizeof reply, &speed_);
            const auto t1 = std::chrono::steady_clock::now();
            longest = std::max(longest, std::chrono::duration<double, std::micro>(t1 - t0).count());
            halcy_bytes_fed += uint64_t(n);
        }
        return longest;
    }

  private:
    std::vector<screen_cell> ring_;
    halcy_state *e_;
    int speed_ = -1;
};

class vterm_peer {
  public:
    vterm_peer() : ring_(size_t(ring_lines) * ring_width) {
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
    void feed(const std::string &bytes) {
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

void BM_EngineVsLibvterm(benchmark::State &state) {
    const std::string &bytes = corpus(int(state.range(0)));
    if (bytes.empty()) {
        state.SkipWithError(
            "the corpus could not be made (base-files, ansilove, caca-utils, chafa)");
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
    state.SetLabel(corpus_names[state.range(0)]);
}
BENCHMARK(BM_EngineVsLibvterm)->DenseRange(0, corpus_count - 1)->Unit(benchmark::kMillisecond);

// Ours alone, for profiling and callgrind runs of the engine by itself.
void BM_EngineOnly(benchmark::State &state) {
    const std::string &bytes = corpus(int(state.range(0)));
    if (bytes.empty()) {
        state.SkipWithError(
            "the corpus could not be made (base-files, ansilove, caca-utils, chafa)");
        return;
    }
    halcy_peer ours;
    for (auto _ : state)
        ours.feed(bytes);
    state.SetBytesProcessed(int64_t(bytes.size()) * state.iterations());
    state.SetLabel(corpus_names[state.range(0)]);
}
BENCHMARK(BM_EngineOnly)->DenseRange(0, corpus_count - 1)->Unit(benchmark::kMillisecond);

// Long SGR sequences (900 to 1020 bytes each, just under the longest an escape sequence may be,
// each followed by one letter) over 4 MiB, written whole and in pieces of 4096 and 512 bytes (the
// host bridge's largest and smallest batch). Nearly every piece ends inside a sequence, which is
// then collected across two writes; the pieces must cost about what the whole does.
const std::string &long_sgr_stream() {
    static const std::string bytes = [] {
        std::string out;
        uint32_t seed = 12345;
        auto next = [&seed](uint32_t n) {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 16) % n;
        };
        static const char *const renditions[] = {"0",  "1",  "4",  "5",  "7",     "22",   "24",
                                                 "25", "27", "39", "49", "38;5;", "48;5;"};
        while (out.size() < (size_t(4) << 20)) {
            std::string seq = "\x1b[0";
            const size_t target = 900 + next(121);
            while (seq.size() < target) {
                const char *r = renditions[next(sizeof renditions / sizeof *renditions)];
                std::string item = r;
                if (item.back() == ';')
                    item += std::to_string(next(256));
                else if (next(2))
                    item = std::to_string(30 + next(8)) + ";" + std::to_string(40 + next(8));
                if (seq.size() + 1 + item.size() > target)
                    break;
                seq += ";" + item;
            }
            out += seq + "m" + char('a' + next(26));
        }
        return out;
    }();
    return bytes;
}

void BM_EngineSplitSgr(benchmark::State &state) {
    const std::string &bytes = long_sgr_stream();
    const size_t piece = state.range(0) ? size_t(state.range(0)) : bytes.size();
    linux_vidkit_cleanup();
    initvidkit(0);
    std::vector<screen_cell> ring(size_t(ring_lines) * ring_width);
    halcy_state *e = halcy_init(rows, cols, 1, 1, ring_lines, ring_width, ring.data(), EMU_ANSI);
    halcy_start(e);
    char reply[256];
    int speed = -1;
    for (auto _ : state) {
        for (size_t o = 0; o < bytes.size(); o += piece) {
            const size_t n = std::min(piece, bytes.size() - o);
            halcy_write(e, bytes.data() + o, int(n), reply, sizeof reply, &speed);
        }
    }
    halcy_end(e, 0);
    linux_vidkit_cleanup();
    state.SetBytesProcessed(int64_t(bytes.size()) * state.iterations());
    state.SetLabel(state.range(0) ? std::to_string(piece) + "-byte writes" : "whole");
}
BENCHMARK(BM_EngineSplitSgr)->Arg(0)->Arg(4096)->Arg(512)->Unit(benchmark::kMillisecond);

// A host thread copying the screen while the engine writes, as the host's screen export does:
// it takes the console lock, copies every cell and the dirty rectangle, lets go and starts again.
// The engine holds the console lock for each 4096-byte batch, so a copy waits at most for the
// rest of one batch. Counters: the longest and the 99th-percentile wait for the lock, the
// longest single batch, and the number of copies.
void BM_HostCopyWait(benchmark::State &state) {
    const std::string &bytes = corpus(int(state.range(0)));
    if (bytes.empty()) {
        state.SkipWithError(
            "the corpus could not be made (base-files, ansilove, caca-utils, chafa)");
        return;
    }
    using clock = std::chrono::steady_clock;
    halcy_peer ours;
    std::atomic<bool> done{false};
    std::vector<double> waits;
    std::thread host([&] {
        std::vector<screen_cell> copy;
        while (!done.load(std::memory_order_relaxed)) {
            const auto t0 = clock::now();
            linux_vidkit_lock();
            const auto t1 = clock::now();
            const screen_cell *cells = linux_vidkit_get_screen_buffer();
            copy.assign(cells, cells + size_t(linux_vidkit_get_screen_width()) *
                                           size_t(linux_vidkit_get_screen_height()));
            int x1, y1, x2, y2;
            linux_vidkit_get_dirty_region(&x1, &y1, &x2, &y2);
            linux_vidkit_clear_dirty();
            linux_vidkit_unlock();
            waits.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            std::this_thread::yield();
        }
    });
    double longest_batch = 0;
    for (auto _ : state)
        longest_batch = std::max(longest_batch, ours.feed(bytes));
    done.store(true);
    host.join();
    std::sort(waits.begin(), waits.end());
    state.counters["max_wait_us"] = waits.empty() ? 0 : waits.back();
    state.counters["p99_wait_us"] = waits.empty() ? 0 : waits[waits.size() * 99 / 100];
    state.counters["max_batch_us"] = longest_batch;
    state.counters["copies"] = double(waits.size());
    state.SetLabel(corpus_names[state.range(0)]);
}
BENCHMARK(BM_HostCopyWait)
    ->DenseRange(0, corpus_count - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
