// Reading an ini file: a generated 1 MiB file of 1,000 sections and 20,000 keys is read into
// memory (iniReadFile), indexed (iniFastParseSections) and every key is looked up, against
// libinih parsing the same file with a handler that stores every key in a hash map. Both run
// in each iteration on the same page-cached file; the counters give each one's time and the
// ratio (inih's time over ours: above 1 means ours is faster). Times are the thread's CPU time.
#include "quillexcore/ini_files.h"

#include <benchmark/benchmark.h>
#include <ini.h>

#include <ctime>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <unordered_map>

namespace {

constexpr int k_sections = 1000;
constexpr int k_keys = 20;

struct bench_file {
    std::string path;
    ~bench_file() {
        if (!path.empty())
            unlink(path.c_str());
    }
};

// Lines stay below inih's 200-character line limit.
const std::string &ini_path() {
    static bench_file file;
    if (!file.path.empty())
        return file.path;
    char name[] = "/tmp/qx_ini_bench_XXXXXX";
    int fd = mkstemp(name);
    FILE *f = fdopen(fd, "w");
    unsigned x = 2463534242u;
    for (int s = 0; s < k_sections; ++s) {
        fprintf(f, "[section_%04d]\n", s);
        for (int k = 0; k < k_keys; ++k) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            fprintf(f, "key_%02d = value %08x of section %04d, some text here\n", k, x, s);
        }
        fputs("\n", f);
    }
    fclose(f);
    file.path = name;
    return file.path;
}

// The names looked up, made once outside the timed part.
struct names {
    char section[k_sections][16];
    char key[k_keys][8];
    names() {
        for (int s = 0; s < k_sections; ++s)
            snprintf(section[s], sizeof section[s], "section_%04d", s);
        for (int k = 0; k < k_keys; ++k)
            snprintf(key[k], sizeof key[k], "key_%02d", k);
    }
};

// Ours: the file into a list, the index, every key looked up. Returns the keys found.
size_t read_ours(const char *path) {
    static const names n;
    FILE *f = fopen(path, "r");
    string_list list = iniReadFile(f);
    fclose(f);
    ini_fast_index *index = iniFastParseSections(list, false);
    size_t found = 0;
    char value[INI_MAX_VALUE_LEN + 1];
    for (int s = 0; s < k_sections; ++s) {
        string_list lines = iniGetFastParsedSection(index, n.section[s], false);
        for (int k = 0; k < k_keys; ++k)
            found += iniGetValue(lines, nullptr, n.key[k], nullptr, value) != nullptr;
    }
    iniFreeFastParse(index);
    strListFree(&list);
    return found;
}

using store = std::unordered_map<std::string, std::string>;

int store_key(void *user, const char *section, const char *name, const char *value) {
    std::string k = section;
    k += '\0';
    k += name;
    static_cast<store *>(user)->emplace(std::move(k), value);
    return 1;
}

size_t read_inih(const char *path) {
    store keys;
    keys.reserve(k_sections * k_keys);
    ini_parse(path, store_key, &keys);
    return keys.size();
}

// Thread CPU time: steadier than the wall clock on a busy machine, and both readers run on this
// one thread without waiting for anything but the page-cached file.
double cpu_now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <typename F> double seconds(F f, size_t *found) {
    double t0 = cpu_now();
    *found = f();
    return cpu_now() - t0;
}

void BM_IniReadLookupVsInih(benchmark::State &state) {
    const std::string &path = ini_path();
    double ours = 0, inih = 0;
    size_t ours_found = 0, inih_found = 0;
    for (auto _ : state) {
        double a = seconds([&] { return read_ours(path.c_str()); }, &ours_found);
        double b = seconds([&] { return read_inih(path.c_str()); }, &inih_found);
        ours += a;
        inih += b;
        state.SetIterationTime(a);
    }
    if (ours_found != size_t{k_sections} * k_keys || inih_found != ours_found)
        state.SkipWithError("not every key was found");
    double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours / n * 1e3;
    state.counters["inih_ms"] = inih / n * 1e3;
    state.counters["ratio_x"] = inih / ours;
    FILE *f = fopen(path.c_str(), "r");
    fseek(f, 0, SEEK_END);
    state.SetBytesProcessed(static_cast<int64_t>(ftell(f)) * state.iterations());
    fclose(f);
}
BENCHMARK(BM_IniReadLookupVsInih)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
