// Sixel decoding against libsixel on the same bytes: each iteration feeds snake.six (600x450,
// from the libsixel-examples package) in 4096-byte chunks, as the host bridge does, to our engine
// on a 100x40 console with image scrolling off, which decodes into its band, builds a mask for
// a band that leaves pixels clear and copies each band into the console's pixel layer; and hands
// the same bytes to libsixel's sixel_decode_raw, which decodes into one image of palette indexes.
//
// Counters: ours_MBps, libsixel_MBps, ours_Mpixps, libsixel_Mpixps and ratio (ours / libsixel).
#include <benchmark/benchmark.h>
#include <sixel.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "console/halcy_internal.h"

namespace {

const char *const snake_path = "/usr/share/doc/libsixel-examples/examples/images/snake.six";

void BM_SixelVsLibsixel(benchmark::State &state) {
    std::ifstream in(snake_path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) {
        state.SkipWithError("snake.six missing (package libsixel-examples)");
        return;
    }
    linux_vidkit_cleanup();
    initvidkit(0);
    linux_vidkit_resize(100, 40);
    halcy_state *e = halcy_init(40, 100, 1, 1, 0, 0, nullptr, EMU_ANSI);
    halcy_start(e);
    halcy_write(e, "\x1b[?80h", 6, nullptr, 0, nullptr);
    sixel_allocator_t *alloc = nullptr;
    sixel_allocator_new(&alloc, nullptr, nullptr, nullptr, nullptr);
    std::vector<unsigned char> copy(bytes.begin(), bytes.end());
    double ours_s = 0, theirs_s = 0;
    int width = 0, height = 0;
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        const auto t0 = clock::now();
        for (size_t o = 0; o < bytes.size(); o += 4096) {
            const size_t n = std::min<size_t>(4096, bytes.size() - o);
            halcy_write(e, bytes.data() + o, int(n), nullptr, 0, nullptr);
        }
        const auto t1 = clock::now();
        unsigned char *pixels = nullptr, *palette = nullptr;
        int colours = 0;
        sixel_decode_raw(copy.data(), int(copy.size()), &pixels, &width, &height, &palette,
                         &colours, alloc);
        const auto t2 = clock::now();
        sixel_allocator_free(alloc, pixels);
        sixel_allocator_free(alloc, palette);
        ours_s += std::chrono::duration<double>(t1 - t0).count();
        theirs_s += std::chrono::duration<double>(t2 - t1).count();
    }
    sixel_allocator_unref(alloc);
    halcy_end(e, 0);
    linux_vidkit_cleanup();
    const double n = double(state.iterations());
    const double mb = double(bytes.size()) * n / 1e6, mpix = double(width) * height * n / 1e6;
    state.counters["ours_MBps"] = mb / ours_s;
    state.counters["libsixel_MBps"] = mb / theirs_s;
    state.counters["ours_Mpixps"] = mpix / ours_s;
    state.counters["libsixel_Mpixps"] = mpix / theirs_s;
    state.counters["ratio"] = theirs_s / ours_s;
    state.SetLabel("snake.six");
}
BENCHMARK(BM_SixelVsLibsixel)->Unit(benchmark::kMillisecond);

} // namespace
