// UTF-8 to code page 437 and the column width over 64 MiB of mixed-script UTF-8, next to glibc's
// iconv (UTF-8 to CP437//TRANSLIT) and mbrtowc + wcwidth on the same bytes in the same run.
//
// The text is built from this machine's packages: the locale sources under
// /usr/share/i18n/locales (their <Uxxxx> escapes written out as the characters, which gives
// month and day names in every script, transliteration tables and plenty of ASCII) and toilet's
// output in its box-drawing, block, braille, circled and fullwidth fonts, about a fifth of the
// bytes. Sorted file names and fixed texts make every run see the same bytes.
#include "quillexcore/unicode.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <dirent.h>
#include <fstream>
#include <iconv.h>
#include <iterator>
#include <locale.h>
#include <string>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;
constexpr size_t corpus_size = 64u << 20;

std::string read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The locale source with every <Uxxxx> / <Uxxxxxxxx> escape replaced by the character itself.
std::string expand_escapes(const std::string &src) {
    std::string out;
    out.reserve(src.size());
    for (size_t i = 0; i < src.size();) {
        if (src.compare(i, 2, "<U") == 0) {
            size_t end = src.find('>', i + 2);
            size_t digits = end == std::string::npos ? 0 : end - i - 2;
            if ((digits == 4 || digits == 8) &&
                src.find_first_not_of("0123456789ABCDEFabcdef", i + 2) == end) {
                uint32_t cp =
                    static_cast<uint32_t>(std::stoul(src.substr(i + 2, digits), nullptr, 16));
                char buf[4];
                int n = cp ? utf8_putc(buf, sizeof buf, cp) : -2;
                if (n > 0) {
                    out.append(buf, static_cast<size_t>(n));
                    i = end + 1;
                    continue;
                }
            }
        }
        out += src[i++];
    }
    return out;
}

std::string toilet_output() {
    std::string all;
    const char *fonts[] = {"future",   "pagga",  "smblock",  "mono9",     "emboss", "emboss2",
                           "bigmono9", "circle", "wideterm", "smbraille", "letter"};
    const char *texts[] = {"Quillex BBS", "Welcome back, caller 1984", "Files & Doors 42"};
    for (const char *font : fonts) {
        for (const char *text : texts) {
            std::string cmd =
                std::string("toilet -w 200 -f ") + font + " '" + text + "' 2>/dev/null";
            FILE *p = popen(cmd.c_str(), "r");
            if (!p)
                continue;
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0)
                all.append(buf, n);
            pclose(p);
        }
    }
    return all;
}

// Empty when the machine lacks the locale sources or toilet.
const std::string &corpus() {
    static const std::string text = [] {
        std::string locales;
        const std::string dir = "/usr/share/i18n/locales";
        std::vector<std::string> names;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            std::string t = expand_escapes(read_all(dir + "/" + name));
            if (!t.empty() && t.find('\0') == std::string::npos && utf8_str_is_valid(t.c_str()))
                locales += t;
        }
        std::string art = toilet_output();
        if (locales.empty() || art.empty())
            return std::string();
        std::string block = locales;
        for (size_t n = art.size(); n * 4 < locales.size(); n += art.size())
            block += art;
        std::string t;
        t.reserve(corpus_size + block.size());
        while (t.size() < corpus_size)
            t += block;
        size_t cut = corpus_size;
        while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80)
            --cut; // end on a character boundary
        t.resize(cut);
        return t;
    }();
    return text;
}

double seconds_since(steady::time_point t) {
    return std::chrono::duration<double>(steady::now() - t).count();
}

// One pass of glibc's iconv over the corpus; false when it did not take every byte.
bool iconv_pass(const std::string &in, std::string &out, double *secs) {
    iconv_t cd = iconv_open("CP437//TRANSLIT", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    auto t0 = steady::now();
    char *src = const_cast<char *>(in.data());
    size_t left = in.size();
    char *dst = out.data();
    size_t room = out.size();
    size_t r = iconv(cd, &src, &left, &dst, &room);
    *secs = seconds_since(t0);
    iconv_close(cd);
    return r != static_cast<size_t>(-1) && left == 0;
}

bool have_corpus(benchmark::State &state) {
    if (corpus().empty()) {
        state.SkipWithError("needs the locale sources (package locales) and toilet");
        return false;
    }
    return true;
}

void report(benchmark::State &state, double ours_s, const char *peer, double peer_s) {
    double n = static_cast<double>(state.iterations());
    double mib = static_cast<double>(corpus().size()) / (1 << 20);
    state.counters["ours_MiBps"] = mib / (ours_s / n);
    state.counters[std::string(peer) + "_MiBps"] = mib / (peer_s / n);
    state.counters[std::string("ratio_vs_") + peer] = peer_s / ours_s;
    state.SetBytesProcessed(static_cast<int64_t>(corpus().size()) * state.iterations());
    // What the text is made of: the share of bytes outside ASCII.
    static const double non_ascii = [] {
        size_t n = 0;
        for (unsigned char c : corpus())
            n += c >= 0x80;
        return 100.0 * static_cast<double>(n) / static_cast<double>(corpus().size());
    }();
    state.counters["non_ascii_byte_pct"] = non_ascii;
}

void BM_Utf8ToCp437VsIconv64MiB(benchmark::State &state) {
    if (!have_corpus(state))
        return;
    const std::string &in = corpus();
    std::string ours(in.size() + 1, '\0'), theirs(in.size() * 4, '\0');
    double ours_s = 0, iconv_s = 0;
    for (auto _ : state) {
        size_t count = 0;
        auto t0 = steady::now();
        int r = utf8_to_cp437_str(in.c_str(), ours.data(), ours.size(), 0, &count);
        double o = seconds_since(t0);
        double i = 0;
        if (r <= 0 || !iconv_pass(in, theirs, &i)) {
            state.SkipWithError("a conversion stopped early");
            return;
        }
        benchmark::DoNotOptimize(count);
        state.SetIterationTime(o);
        ours_s += o;
        iconv_s += i;
    }
    report(state, ours_s, "iconv", iconv_s);
}
BENCHMARK(BM_Utf8ToCp437VsIconv64MiB)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The column width of the whole text; glibc's figure is mbrtowc + wcwidth per character in the
// C.UTF-8 locale, and iconv's conversion time is reported beside it as the yardstick.
void BM_Utf8WidthVsWcwidth64MiB(benchmark::State &state) {
    if (!have_corpus(state))
        return;
    const std::string &in = corpus();
    locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (!utf8_locale) {
        state.SkipWithError("no C.UTF-8 locale");
        return;
    }
    locale_t old = uselocale(utf8_locale);
    std::string theirs(in.size() * 4, '\0');
    double ours_s = 0, glibc_s = 0, iconv_s = 0;
    for (auto _ : state) {
        auto t0 = steady::now();
        size_t width = utf8_str_total_width(in.c_str(), 0);
        double o = seconds_since(t0);

        t0 = steady::now();
        size_t glibc_width = 0;
        mbstate_t st{};
        const char *p = in.data(), *end = p + in.size();
        while (p < end) {
            wchar_t wc;
            size_t n = mbrtowc(&wc, p, static_cast<size_t>(end - p), &st);
            if (n == 0 || n > 4)
                break;
            int w = wcwidth(wc);
            glibc_width += w > 0 ? static_cast<size_t>(w) : 0;
            p += n;
        }
        double g = seconds_since(t0);
        double i = 0;
        if (p != end || !iconv_pass(in, theirs, &i)) {
            state.SkipWithError("glibc stopped early");
            break;
        }
        benchmark::DoNotOptimize(width);
        benchmark::DoNotOptimize(glibc_width);
        state.SetIterationTime(o);
        ours_s += o;
        glibc_s += g;
        iconv_s += i;
    }
    uselocale(old);
    freelocale(utf8_locale);
    if (ours_s > 0) {
        report(state, ours_s, "wcwidth", glibc_s);
        double mib = static_cast<double>(in.size()) / (1 << 20);
        double n = static_cast<double>(state.iterations());
        state.counters["iconv_MiBps"] = mib / (iconv_s / n);
        state.counters["ratio_vs_iconv"] = iconv_s / ours_s;
    }
}
BENCHMARK(BM_Utf8WidthVsWcwidth64MiB)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace
