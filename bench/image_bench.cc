// A 1920 x 1080 P6 image decoded and drawn into the pixel layer at zoom 1, next to a plain memcpy
// of the same raster bytes, in one run: each iteration times both (processor time of this
// thread), alternating, and the counters give MiB/s of raster bytes for each and their ratio (goal: decode and draw at least 0.25x
// memcpy). A second case draws the same image zoomed 2 x 2 and mirrored (one temporary pixmap
// four times the size), and a third runs the whole command, "C;DrawPPMBlob" with the image in
// Base64, through the APC dispatcher. The last compares a Copy read in bands with one read whole.
#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "extensions/extensions_internal.h"
#include "quillexcore/checksums.h"

namespace {

constexpr unsigned k_width = 1920, k_height = 1080;

// This thread's processor time in seconds: on a busy machine it tells the two loops' costs apart
// better than the wall clock does.
double cpu_now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// A photograph-like raster: smooth gradients with a little noise, every sample value in use.
std::string p6_image(unsigned w, unsigned h) {
    std::string s = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    const size_t header = s.size();
    s.resize(header + size_t(w) * h * 3);
    uint32_t seed = 12345;
    uint8_t *p = reinterpret_cast<uint8_t *>(s.data() + header);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            seed = seed * 1103515245u + 12345u;
            const unsigned noise = (seed >> 16) & 15;
            *p++ = uint8_t((x * 255 / w + noise) & 0xFF);
            *p++ = uint8_t((y * 255 / h + noise) & 0xFF);
            *p++ = uint8_t(((x + y) * 255 / (w + h) + noise) & 0xFF);
        }
    return s;
}

struct console_once {
    console_once() { initvidkit(0); }
};

void decode_and_draw(const std::string &img, const draw_opts &o) {
    apc_pixmap *pm =
        apc_image_decode_ppm(reinterpret_cast<const uint8_t *>(img.data()), img.size());
    if (!pm)
        std::abort();
    draw_opts d = o;
    d.SW = pm->img_width;
    d.SH = pm->img_height;
    draw_pixels(pm, d);
    apc_image_free_pixels(pm);
}

void run_against_memcpy(benchmark::State &state, const draw_opts &o) {
    static console_once console;
    const std::string img = p6_image(k_width, k_height);
    const size_t raster = size_t(k_width) * k_height * 3;
    const char *src = img.data() + (img.size() - raster);
    std::vector<char> dst(raster);
    decode_and_draw(img, o); // the layer reaches its size once
    double draw_s = 0, copy_s = 0;
    for (auto _ : state) {
        double t0 = cpu_now();
        decode_and_draw(img, o);
        draw_s += cpu_now() - t0;
        t0 = cpu_now();
        memcpy(dst.data(), src, raster);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        copy_s += cpu_now() - t0;
    }
    const double mib = double(raster) / (1 << 20) * double(state.iterations());
    state.counters["draw_MiB_s"] = mib / draw_s;
    state.counters["memcpy_MiB_s"] = mib / copy_s;
    state.counters["draw_over_memcpy"] = copy_s / draw_s;
    state.counters["draw_ms"] = draw_s * 1000 / double(state.iterations());
}

void BM_ImageP6DecodeDrawVsMemcpy(benchmark::State &state) {
    draw_opts o{};
    run_against_memcpy(state, o);
}
BENCHMARK(BM_ImageP6DecodeDrawVsMemcpy)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_ImageP6DecodeDrawZoom2Mirrored(benchmark::State &state) {
    draw_opts o{};
    o.ZX = o.ZY = 2;
    o.flags = DRAW_FLIP_X;
    run_against_memcpy(state, o);
}
BENCHMARK(BM_ImageP6DecodeDrawZoom2Mirrored)->Unit(benchmark::kMillisecond)->MinTime(2);

// The whole command as the remote sends it: Base64 decoding, PPM decoding and drawing.
void BM_ImageDrawPPMBlobCommand(benchmark::State &state) {
    static console_once console;
    const std::string img = p6_image(k_width, k_height);
    std::string text((img.size() + 2) / 3 * 4 + 1, '\0');
    text.resize(size_t(b64_encode(text.data(), text.size(), img.data(), img.size())));
    text = "Quillex:C;DrawPPMBlob;" + text;
    for (auto _ : state)
        linux_apc_handler(text.c_str(), text.size(), nullptr, 0, nullptr);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size_t(k_width) * k_height * 3));
}
BENCHMARK(BM_ImageDrawPPMBlobCommand)->Unit(benchmark::kMillisecond)->MinTime(2);

// A Copy of a 4096 x 4096 layer: one band of it (the most a call reads while the stream waits)
// and the whole layer (what reading it in one hold would cost), each into a new picture as the
// command makes it, timed in the same run (thread CPU); and the band's pixels taken into memory
// touched before (a picture kept for reuse) and into fresh memory, to show what the first touch
// of a band's memory costs on this machine.
void BM_ImageCopyBandVsWhole(benchmark::State &state) {
    static console_once console;
    constexpr uint32_t side = 4096, band_rows = uint32_t(IMAGE_BAND_PIXELS / side);
    {
        const std::string img = p6_image(128, 128);
        apc_pixmap *pm =
            apc_image_decode_ppm(reinterpret_cast<const uint8_t *>(img.data()), img.size());
        if (!pm)
            std::abort();
        draw_opts o{};
        o.SW = o.SH = 128;
        o.ZX = o.ZY = side / 128;
        draw_pixels(pm, o);
        apc_image_free_pixels(pm);
    }
    const std::string band = "Quillex:P;Copy;B=0;SH=" + std::to_string(band_rows);
    const std::string whole = "Quillex:P;Copy;B=0";
    std::vector<uint32_t> kept(IMAGE_BAND_PIXELS);
    auto take = [](uint32_t *d) {
        const uint32_t *s = linux_vidkit_get_pixel_buffer();
        for (size_t i = 0; i < IMAGE_BAND_PIXELS; ++i)
            d[i] = 0x80000000u | (s[i] & 0xFFFFFFu);
        benchmark::DoNotOptimize(d);
        benchmark::ClobberMemory();
    };
    double band_s = 0, whole_s = 0, touched_s = 0, fresh_s = 0;
    for (auto _ : state) {
        double t0 = cpu_now();
        linux_apc_handler(band.c_str(), band.size(), nullptr, 0, nullptr);
        band_s += cpu_now() - t0;
        t0 = cpu_now();
        linux_apc_handler(whole.c_str(), whole.size(), nullptr, 0, nullptr);
        whole_s += cpu_now() - t0;
        t0 = cpu_now();
        take(kept.data());
        touched_s += cpu_now() - t0;
        t0 = cpu_now();
        // Mapped anew each time: the allocator would hand back the block it just took back.
        constexpr size_t bytes = IMAGE_BAND_PIXELS * sizeof(uint32_t);
        void *fresh =
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (fresh == MAP_FAILED)
            std::abort();
        take(static_cast<uint32_t *>(fresh));
        munmap(fresh, bytes);
        fresh_s += cpu_now() - t0;
    }
    const double n = double(state.iterations());
    state.counters["band_ms"] = band_s * 1000 / n;
    state.counters["whole_ms"] = whole_s * 1000 / n;
    state.counters["whole_over_band"] = whole_s / band_s;
    state.counters["band_touched_ms"] = touched_s * 1000 / n;
    state.counters["band_fresh_ms"] = fresh_s * 1000 / n;
    state.counters["fresh_over_touched"] = fresh_s / touched_s;
}
BENCHMARK(BM_ImageCopyBandVsWhole)->Unit(benchmark::kMillisecond)->MinTime(2);

} // namespace
