// The image decoders: PPM (P3, P6) and JPEG XL into an apc_pixmap, PBM (P1, P4) into an apc_mask.
// Pure functions of their input bytes; libjxl is loaded at run time, the first time someone asks
// whether JPEG XL is supported, and is reached only through the entry points resolved then.
//
// Every image the remote sends is at most IMAGE_MAX_SIDE pixels on each side, checked from the
// header before anything is allocated: nothing larger fits the pixel layer, and a small file
// that claims a huge size must not make the host allocate gigabytes. A PNM header must also
// describe no more pixels than its data can hold.
#include <dlfcn.h>
#include <jxl/decode.h>
#include <jxl/resizable_parallel_runner.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "extensions/extensions_internal.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QX_P6_VBMI 1
#endif

namespace {

// ---------------------------------------------------------------------------------------------
// PNM

bool pnm_space(uint8_t c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

struct pnm_reader {
    const uint8_t *p, *end;
};

// Skips separators: TAB, LF, CR, space, and "#" comments to the next CR or LF. True when there
// was at least one.
bool pnm_skip_separators(pnm_reader &r) {
    bool separated = false;
    while (r.p < r.end) {
        if (pnm_space(*r.p)) {
            ++r.p;
        } else if (*r.p == '#') {
            while (r.p < r.end && *r.p != '\n' && *r.p != '\r')
                ++r.p;
        } else {
            break;
        }
        separated = true;
    }
    return separated;
}

// One number: at least one separator, then one or more digits. False on a missing separator or
// digit, on 64-bit overflow, or when the data ends before the digits.
bool pnm_read_number(pnm_reader &r, uint64_t *out) {
    if (!pnm_skip_separators(r) || r.p == r.end || *r.p < '0' || *r.p > '9')
        return false;
    uint64_t v = 0;
    for (; r.p < r.end && *r.p >= '0' && *r.p <= '9'; ++r.p) {
        const uint64_t digit = uint64_t(*r.p - '0');
        if (v > (UINT64_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *out = v;
    return true;
}

// "P" and the digit, width and height in 1..IMAGE_MAX_SIDE.
bool pnm_header(pnm_reader &r, char kind, uint32_t *w, uint32_t *h) {
    if (r.end - r.p < 2 || r.p[0] != 'P' || r.p[1] != uint8_t(kind))
        return false;
    r.p += 2;
    uint64_t width, height;
    if (!pnm_read_number(r, &width) || !pnm_read_number(r, &height))
        return false;
    if (width < 1 || width > IMAGE_MAX_SIDE || height < 1 || height > IMAGE_MAX_SIDE)
        return false;
    *w = uint32_t(width);
    *h = uint32_t(height);
    return true;
}

// A binary raster follows exactly one whitespace byte after the last header number.
bool pnm_raster_start(pnm_reader &r) {
    if (r.p == r.end || !pnm_space(*r.p))
        return false;
    ++r.p;
    return true;
}

size_t pnm_left(const pnm_reader &r) { return size_t(r.end - r.p); }

// One bit of a plain PBM: each 0 or 1 is a bit, with or without separators before it, as netpbm
// reads them and pnmtoplainpnm writes them ("0101" is four bits). False on any other byte, or
// when the data ends first.
bool pbm_read_bit(pnm_reader &r, bool *bit) {
    pnm_skip_separators(r);
    if (r.p == r.end || (*r.p != '0' && *r.p != '1'))
        return false;
    *bit = *r.p++ == '1';
    return true;
}

// Each separated number of a plain PPM takes at least two bytes (a separator and a digit); a bit
// of a plain PBM at least one.
constexpr size_t PLAIN_SAMPLE_MIN_BYTES = 2;

constexpr uint32_t DIRECT_COLOUR = 0x80000000u;
// Marks a table entry for a sample above maxval; never part of a stored pixel.
constexpr uint32_t SAMPLE_INVALID = 0x40000000u;

// The samples' BT.709 transfer to sRGB, per channel position: red[i] | green[i] | blue[i] is the
// pixel for samples up to maxval; entries above maxval carry SAMPLE_INVALID.
struct tone_table {
    uint32_t red[256], green[256], blue[256];
    uint8_t byte[256]; // the 8-bit value alone (0 above maxval)
};

void make_tone_table(unsigned maxval, tone_table *t) {
    constexpr double slope_709 = 0.22154406753006375; // 0.018 / (1.099 * 0.018^0.45 - 0.099)
    constexpr double slope_srgb = 12.919990891366469;
    const double m = double(maxval);
    const double t1 = std::floor(m * 0.018 + 0.5) / slope_709;
    for (unsigned i = 0; i < 256; ++i) {
        uint32_t e = SAMPLE_INVALID;
        if (i <= maxval) {
            const double v = double(i) / m;
            const double lin =
                double(i) < t1 ? slope_709 * v : std::pow((v + 0.099) / 1.099, 2.2222222222222223);
            const double out = lin < 0.0031308 ? slope_srgb * lin
                                               : 1.055 * std::pow(lin, 0.4166666666666667) - 0.055;
            e = out > 1 ? 255 : uint32_t(out * 255 + 0.5);
        }
        const uint32_t flag = e & SAMPLE_INVALID;
        const uint32_t v8 = e & 0xFF;
        t->red[i] = DIRECT_COLOUR | flag | v8 << 16;
        t->green[i] = flag | v8 << 8;
        t->blue[i] = flag | v8;
        t->byte[i] = uint8_t(v8);
    }
}

// The portable P6 loop: the sample check is folded into one OR over the image, and four pixels
// go per step with nothing between them but table look-ups: the loop is bound by its loads, six
// a pixel.
bool ppm_binary_portable(const uint8_t *__restrict s, uint32_t *__restrict d, size_t n,
                         const tone_table &t) {
    const uint32_t *__restrict red = t.red, *__restrict green = t.green, *__restrict blue = t.blue;
    uint32_t seen = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4, s += 12) {
        const uint32_t v0 = red[s[0]] | green[s[1]] | blue[s[2]];
        const uint32_t v1 = red[s[3]] | green[s[4]] | blue[s[5]];
        const uint32_t v2 = red[s[6]] | green[s[7]] | blue[s[8]];
        const uint32_t v3 = red[s[9]] | green[s[10]] | blue[s[11]];
        seen |= v0 | v1 | v2 | v3;
        d[i] = v0;
        d[i + 1] = v1;
        d[i + 2] = v2;
        d[i + 3] = v3;
    }
    for (; i < n; ++i, s += 3) {
        const uint32_t v = red[s[0]] | green[s[1]] | blue[s[2]];
        seen |= v;
        d[i] = v;
    }
    return !(seen & SAMPLE_INVALID);
}

#ifdef QX_P6_VBMI
// Output byte k of sixteen pixels takes sample byte: blue, green, red of pixel k / 4, then the
// mark (any index; the byte is replaced).
struct p6_spread_index {
    uint8_t at[64];
    constexpr p6_spread_index() : at{} {
        for (unsigned k = 0; k < 64; ++k) {
            const unsigned p = k / 4, c = k % 4;
            at[k] = uint8_t(c == 3 ? 0 : 3 * p + 2 - c);
        }
    }
};
constexpr p6_spread_index P6_SPREAD;

// Sixteen pixels a step where the processor has byte permutes across a 64-byte register: the 48
// sample bytes are mapped through the 256-byte table with two two-register permutes (bit 7 of
// the sample picks which), spread to the pixels' byte order, and the top byte set to the
// direct-colour mark. The last step loads and stores only what is left, so nothing outside the
// raster or the pixmap is touched.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) bool
ppm_binary_vbmi(const uint8_t *s, uint32_t *d, size_t n, const tone_table &t, unsigned maxval) {
    const __m512i t0 = _mm512_loadu_si512(t.byte), t1 = _mm512_loadu_si512(t.byte + 64);
    const __m512i t2 = _mm512_loadu_si512(t.byte + 128), t3 = _mm512_loadu_si512(t.byte + 192);
    const __m512i spread = _mm512_loadu_si512(P6_SPREAD.at);
    const __m512i mark = _mm512_set1_epi32(int(DIRECT_COLOUR));
    const __m512i top = _mm512_set1_epi8(char(uint8_t(maxval)));
    constexpr __mmask64 colour_bytes = 0x7777777777777777ull;
#define P6_PIXELS(raw)                                                                             \
    _mm512_mask_permutexvar_epi8(mark, colour_bytes, spread,                                       \
                                 _mm512_mask_blend_epi8(_mm512_movepi8_mask(raw),                  \
                                                        _mm512_permutex2var_epi8(t0, raw, t1),     \
                                                        _mm512_permutex2var_epi8(t2, raw, t3)))
    constexpr __mmask64 samples = (__mmask64(1) << 48) - 1;
    __mmask64 bad = 0;
    size_t i = 0;
    // Whole 64-byte loads while at least 64 sample bytes are left (22 pixels); the last 16 bytes
    // of each load belong to the next step and are ignored.
    for (; n - i >= 22; i += 16, s += 48) {
        const __m512i raw = _mm512_loadu_si512(s);
        bad |= _mm512_mask_cmpgt_epu8_mask(samples, raw, top);
        _mm512_storeu_si512(d + i, P6_PIXELS(raw));
    }
    for (; i < n; i += 16, s += 48) {
        const size_t k = std::min<size_t>(16, n - i);
        const __mmask64 in = (__mmask64(1) << (3 * k)) - 1;
        const __m512i raw = _mm512_maskz_loadu_epi8(in, s);
        bad |= _mm512_mask_cmpgt_epu8_mask(in, raw, top);
        _mm512_mask_storeu_epi32(d + i, __mmask16((1u << k) - 1), P6_PIXELS(raw));
    }
#undef P6_PIXELS
    return bad == 0;
}

bool p6_vbmi_usable() {
    static const bool usable = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vbmi");
    }();
    return usable;
}
#endif

std::atomic<bool> g_portable_only{false};

// P6 raster: three bytes a pixel, each at most maxval.
bool ppm_binary_pixels(pnm_reader &r, unsigned maxval, const tone_table &t, apc_pixmap *pm) {
    const size_t n = size_t(pm->img_width) * pm->img_height;
    if (pnm_left(r) / 3 < n)
        return false;
#ifdef QX_P6_VBMI
    if (p6_vbmi_usable() && !g_portable_only.load(std::memory_order_relaxed))
        return ppm_binary_vbmi(r.p, pm->img_pixels, n, t, maxval);
#else
    (void)maxval;
#endif
    return ppm_binary_portable(r.p, pm->img_pixels, n, t);
}

bool ppm_plain_pixels(pnm_reader &r, unsigned maxval, const tone_table &t, apc_pixmap *pm) {
    const size_t n = size_t(pm->img_width) * pm->img_height;
    if (pnm_left(r) / (3 * PLAIN_SAMPLE_MIN_BYTES) < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        uint64_t rgb[3];
        for (uint64_t &c : rgb)
            if (!pnm_read_number(r, &c) || c > maxval)
                return false;
        pm->img_pixels[i] = t.red[rgb[0]] | t.green[rgb[1]] | t.blue[rgb[2]];
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// libjxl, resolved once

struct jxl_binding {
    decltype(&JxlDecoderCloseInput) CloseInput;
    decltype(&JxlDecoderCreate) Create;
    decltype(&JxlDecoderDestroy) Destroy;
    decltype(&JxlDecoderGetBasicInfo) GetBasicInfo;
    decltype(&JxlDecoderImageOutBufferSize) ImageOutBufferSize;
    decltype(&JxlDecoderProcessInput) ProcessInput;
    decltype(&JxlDecoderReleaseInput) ReleaseInput;
    decltype(&JxlDecoderSetImageOutBuffer) SetImageOutBuffer;
    decltype(&JxlDecoderSetInput) SetInput;
    decltype(&JxlDecoderSubscribeEvents) SubscribeEvents;
    bool jxl_ok;
    decltype(&JxlDecoderSetParallelRunner) SetParallelRunner;
    decltype(&JxlResizableParallelRunner) Runner;
    decltype(&JxlResizableParallelRunnerCreate) RunnerCreate;
    decltype(&JxlResizableParallelRunnerDestroy) RunnerDestroy;
    decltype(&JxlResizableParallelRunnerSetThreads) RunnerSetThreads;
    decltype(&JxlResizableParallelRunnerSuggestThreads) RunnerSuggestThreads;
    bool jxl_threads_ok;
};

jxl_binding g_jxl;
pthread_once_t g_jxl_once = PTHREAD_ONCE_INIT;

const char *const k_versions[] = {".0.12", ".0.11", ".0.10", ".0.9", ".0.8", ".0.7"};

// base.so, then base.so.<version> newest first, then the same versioned names from the library
// folder beside the core.
void *open_library(const char *base) {
    char name[64];
    snprintf(name, sizeof name, "%s.so", base);
    if (void *h = dlopen(name, RTLD_NOW))
        return h;
    for (const char *v : k_versions) {
        snprintf(name, sizeof name, "%s.so%s", base, v);
        if (void *h = dlopen(name, RTLD_NOW))
            return h;
    }
    for (const char *v : k_versions) {
        snprintf(name, sizeof name, "%s.so%s", base, v);
        if (void *h = apc_dlopen_bundled(name))
            return h;
    }
    return nullptr;
}

// Resolves one entry point into slot; false when the library lacks it.
template <typename F> bool resolve(void *lib, const char *symbol, F *slot) {
    void *p = dlsym(lib, symbol);
    *slot = reinterpret_cast<F>(p);
    return p != nullptr;
}

void load_jxl() {
    jxl_binding b{};
    void *lib = open_library("libjxl");
    if (!lib)
        return;
    const bool all = resolve(lib, "JxlDecoderCloseInput", &b.CloseInput) &&
                     resolve(lib, "JxlDecoderCreate", &b.Create) &&
                     resolve(lib, "JxlDecoderDestroy", &b.Destroy) &&
                     resolve(lib, "JxlDecoderGetBasicInfo", &b.GetBasicInfo) &&
                     resolve(lib, "JxlDecoderImageOutBufferSize", &b.ImageOutBufferSize) &&
                     resolve(lib, "JxlDecoderProcessInput", &b.ProcessInput) &&
                     resolve(lib, "JxlDecoderReleaseInput", &b.ReleaseInput) &&
                     resolve(lib, "JxlDecoderSetImageOutBuffer", &b.SetImageOutBuffer) &&
                     resolve(lib, "JxlDecoderSetInput", &b.SetInput) &&
                     resolve(lib, "JxlDecoderSubscribeEvents", &b.SubscribeEvents);
    if (!all) {
        dlclose(lib);
        return;
    }
    b.jxl_ok = true;
    // Without the threads library (or any of its entry points) decoding runs on this thread.
    void *threads = nullptr;
    if (resolve(lib, "JxlDecoderSetParallelRunner", &b.SetParallelRunner) &&
        (threads = open_library("libjxl_threads")) != nullptr) {
        b.jxl_threads_ok =
            resolve(threads, "JxlResizableParallelRunner", &b.Runner) &&
            resolve(threads, "JxlResizableParallelRunnerCreate", &b.RunnerCreate) &&
            resolve(threads, "JxlResizableParallelRunnerDestroy", &b.RunnerDestroy) &&
            resolve(threads, "JxlResizableParallelRunnerSetThreads", &b.RunnerSetThreads) &&
            resolve(threads, "JxlResizableParallelRunnerSuggestThreads", &b.RunnerSuggestThreads);
        if (!b.jxl_threads_ok)
            dlclose(threads);
    }
    g_jxl = b;
}

const jxl_binding *jxl() {
    pthread_once(&g_jxl_once, load_jxl);
    return g_jxl.jxl_ok ? &g_jxl : nullptr;
}

// One decode's libjxl objects, released whatever way the decode ends.
struct jxl_session {
    const jxl_binding &api;
    JxlDecoder *dec = nullptr;
    void *runner = nullptr;
    uint8_t *rgb = nullptr;
    apc_pixmap *pm = nullptr;
    explicit jxl_session(const jxl_binding &b) : api(b) {}
    ~jxl_session() {
        free(rgb);
        apc_image_free_pixels(pm);
        if (runner)
            api.RunnerDestroy(runner);
        if (dec) {
            api.ReleaseInput(dec);
            api.Destroy(dec);
        }
    }
    jxl_session(const jxl_session &) = delete;
    jxl_session &operator=(const jxl_session &) = delete;
};

// A decode that may be given up: asked between the decoder's steps and before each of its tasks.
struct jxl_stop {
    bool (*stopped)(const void *ctx);
    const void *ctx;
    bool now() const { return stopped != nullptr && stopped(ctx); }
};

// The runner a decode that may be given up hands libjxl: the tasks go to libjxl_threads' runner
// when there is one (else they run here, one after another), each skipped once the decode is to
// be given up, and the run then fails, which ends the decode with an error.
struct stoppable_runner {
    const jxl_binding *api;
    void *threads; // the resizable runner, or NULL
    jxl_stop stop;
};

struct runner_call {
    void *jpegxl_opaque;
    JxlParallelRunInit init;
    JxlParallelRunFunction func;
    const jxl_stop *stop;
};

JxlParallelRetCode call_init(void *opaque, size_t threads) {
    const auto *c = static_cast<const runner_call *>(opaque);
    return c->init(c->jpegxl_opaque, threads);
}

void call_task(void *opaque, uint32_t value, size_t thread) {
    const auto *c = static_cast<const runner_call *>(opaque);
    if (!c->stop->now())
        c->func(c->jpegxl_opaque, value, thread);
}

JxlParallelRetCode run_stoppable(void *runner_opaque, void *jpegxl_opaque, JxlParallelRunInit init,
                                 JxlParallelRunFunction func, uint32_t start, uint32_t end) {
    const auto *r = static_cast<const stoppable_runner *>(runner_opaque);
    if (r->stop.now())
        return JXL_PARALLEL_RET_RUNNER_ERROR;
    if (r->threads != nullptr) {
        runner_call c{jpegxl_opaque, init, func, &r->stop};
        const JxlParallelRetCode ret =
            r->api->Runner(r->threads, &c, call_init, call_task, start, end);
        return ret != 0 ? ret : r->stop.now() ? JXL_PARALLEL_RET_RUNNER_ERROR : 0;
    }
    if (const JxlParallelRetCode ret = init(jpegxl_opaque, 1); ret != 0)
        return ret;
    for (uint32_t v = start; v < end; ++v) {
        if (r->stop.now())
            return JXL_PARALLEL_RET_RUNNER_ERROR;
        func(jpegxl_opaque, v, 0);
    }
    return 0;
}

// Rows of the RGB-to-pixel conversion between looks at the stop.
constexpr size_t CONVERT_ROWS_PER_LOOK = 256;

// The output buffer and the pixmap for a w x h image, checked against the size libjxl asks for.
// An animation asks once per frame: its buffer is given again, and the last frame is the image.
bool jxl_out_buffer(jxl_session &s, const JxlPixelFormat &fmt, uint32_t w, uint32_t h) {
    const uint64_t want = uint64_t(w) * h * 3;
    size_t size = 0;
    if (want == 0 || s.api.ImageOutBufferSize(s.dec, &fmt, &size) != JXL_DEC_SUCCESS ||
        size != want)
        return false;
    if (!s.rgb) {
        s.rgb = static_cast<uint8_t *>(malloc(size));
        s.pm = apc_image_alloc_pixels(w, h);
        if (!s.rgb || !s.pm)
            return false;
    }
    return s.api.SetImageOutBuffer(s.dec, &fmt, s.rgb, size) == JXL_DEC_SUCCESS;
}

apc_pixmap *jxl_decode(const jxl_binding &api, const uint8_t *data, size_t length,
                       const jxl_stop &stop) {
    const JxlPixelFormat fmt = {3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    stoppable_runner stoppable{&api, nullptr, stop}; // outlives the decoder
    jxl_session s(api);
    if (!(s.dec = api.Create(nullptr)))
        return nullptr;
    if (api.jxl_threads_ok)
        s.runner = api.RunnerCreate(nullptr);
    if (stop.stopped != nullptr && api.SetParallelRunner != nullptr) {
        stoppable.threads = s.runner;
        if (api.SetParallelRunner(s.dec, run_stoppable, &stoppable) != JXL_DEC_SUCCESS)
            return nullptr;
    } else if (s.runner != nullptr &&
               api.SetParallelRunner(s.dec, api.Runner, s.runner) != JXL_DEC_SUCCESS) {
        api.RunnerDestroy(s.runner);
        s.runner = nullptr;
    }
    if (api.SetInput(s.dec, data, length) != JXL_DEC_SUCCESS)
        return nullptr;
    api.CloseInput(s.dec);
    if (api.SubscribeEvents(s.dec, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS)
        return nullptr;
    uint32_t w = 0, h = 0;
    for (;;) {
        if (stop.now())
            return nullptr;
        const JxlDecoderStatus st = api.ProcessInput(s.dec);
        if (st == JXL_DEC_BASIC_INFO) {
            JxlBasicInfo info;
            if (api.GetBasicInfo(s.dec, &info) != JXL_DEC_SUCCESS)
                return nullptr;
            // The size check comes before libjxl decodes a single group of pixels.
            if (info.xsize < 1 || info.xsize > IMAGE_MAX_SIDE || info.ysize < 1 ||
                info.ysize > IMAGE_MAX_SIDE)
                return nullptr;
            w = info.xsize;
            h = info.ysize;
            if (s.runner)
                api.RunnerSetThreads(s.runner, api.RunnerSuggestThreads(w, h));
        } else if (st == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
            if (!jxl_out_buffer(s, fmt, w, h))
                return nullptr;
        } else if (st == JXL_DEC_FULL_IMAGE) {
            continue;
        } else if (st == JXL_DEC_SUCCESS) {
            break;
        } else {
            return nullptr;
        }
    }
    if (!s.rgb || !s.pm)
        return nullptr;
    const uint8_t *p = s.rgb;
    uint32_t *px = s.pm->img_pixels;
    for (uint32_t y = 0; y < h; ++y) {
        if (y % CONVERT_ROWS_PER_LOOK == 0 && stop.now())
            return nullptr;
        for (uint32_t x = 0; x < w; ++x, p += 3)
            *px++ = DIRECT_COLOUR | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
    apc_pixmap *out = s.pm;
    s.pm = nullptr;
    return out;
}

} // namespace

apc_pixmap *apc_image_alloc_pixels(uint32_t width, uint32_t height) {
    const uint64_t n = uint64_t(width) * height;
    if (n >= uint64_t(1) << 62)
        return nullptr;
    auto *pm = static_cast<apc_pixmap *>(calloc(1, sizeof(apc_pixmap)));
    if (!pm)
        return nullptr;
    pm->img_width = width;
    pm->img_height = height;
    if (n != 0 && !(pm->img_pixels = static_cast<uint32_t *>(malloc(n * sizeof(uint32_t))))) {
        free(pm);
        return nullptr;
    }
    return pm;
}

apc_mask *apc_image_alloc_mask(uint32_t width, uint32_t height) {
    const uint64_t bytes = (uint64_t(width) * height + 7) / 8;
    auto *m = static_cast<apc_mask *>(calloc(1, sizeof(apc_mask)));
    if (!m)
        return nullptr;
    m->mask_width = width;
    m->mask_height = height;
    if (bytes != 0 && !(m->mask_bits = static_cast<uint8_t *>(calloc(bytes, 1)))) {
        free(m);
        return nullptr;
    }
    return m;
}

void apc_image_free_pixels(apc_pixmap *pixmap) {
    if (!pixmap)
        return;
    free(pixmap->img_pixels);
    free(pixmap->img_pixels_extra);
    free(pixmap);
}

void apc_image_free_mask(apc_mask *mask) {
    if (!mask)
        return;
    free(mask->mask_bits);
    free(mask);
}

bool image_decoders_portable_only(bool on) {
    return g_portable_only.exchange(on, std::memory_order_relaxed);
}

apc_pixmap *apc_image_decode_ppm(const uint8_t *data, size_t length) {
    if (!data || length < 2 || data[0] != 'P' || (data[1] != '3' && data[1] != '6'))
        return nullptr;
    const bool plain = data[1] == '3';
    pnm_reader r{data, data + length};
    uint32_t w, h;
    uint64_t maxval;
    if (!pnm_header(r, data[1], &w, &h) || !pnm_read_number(r, &maxval) || maxval < 1 ||
        maxval > 255)
        return nullptr;
    if (!plain && !pnm_raster_start(r))
        return nullptr;
    // Before the pixmap is allocated: the data must be able to hold every pixel.
    const size_t n = size_t(w) * h;
    if (pnm_left(r) / (plain ? 3 * PLAIN_SAMPLE_MIN_BYTES : 3) < n)
        return nullptr;
    tone_table t;
    make_tone_table(unsigned(maxval), &t);
    apc_pixmap *pm = apc_image_alloc_pixels(w, h);
    if (!pm)
        return nullptr;
    const bool ok = plain ? ppm_plain_pixels(r, unsigned(maxval), t, pm)
                          : ppm_binary_pixels(r, unsigned(maxval), t, pm);
    if (!ok) {
        apc_image_free_pixels(pm);
        return nullptr;
    }
    return pm;
}

apc_mask *apc_image_decode_pbm(const uint8_t *data, size_t length) {
    if (!data || length < 2 || data[0] != 'P' || (data[1] != '1' && data[1] != '4'))
        return nullptr;
    const bool plain = data[1] == '1';
    pnm_reader r{data, data + length};
    uint32_t w, h;
    if (!pnm_header(r, data[1], &w, &h))
        return nullptr;
    if (!plain && !pnm_raster_start(r))
        return nullptr;
    const size_t row_bytes = (size_t(w) + 7) / 8;
    if (plain ? pnm_left(r) < size_t(w) * h : pnm_left(r) / row_bytes < h)
        return nullptr;
    apc_mask *m = apc_image_alloc_mask(w, h);
    if (!m)
        return nullptr;
    if (plain) {
        const size_t n = size_t(w) * h;
        for (size_t k = 0; k < n; ++k) {
            bool bit;
            if (!pbm_read_bit(r, &bit)) {
                apc_image_free_mask(m);
                return nullptr;
            }
            if (bit)
                m->mask_bits[k / 8] |= uint8_t(0x80 >> (k % 8));
        }
        return m;
    }
    // The mask's bits run on from row to row; a P4 row starts on a byte. When the width is a
    // multiple of 8 the rows are the mask, byte for byte.
    if (w % 8 == 0) {
        memcpy(m->mask_bits, r.p, row_bytes * h);
        return m;
    }
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t *row = r.p + size_t(y) * row_bytes;
        const uint64_t base = uint64_t(y) * w;
        for (uint32_t x = 0; x < w; ++x) {
            if (row[x / 8] & (0x80 >> (x % 8))) {
                const uint64_t k = base + x;
                m->mask_bits[k / 8] |= uint8_t(0x80 >> (k % 8));
            }
        }
    }
    return m;
}

bool apc_image_jxl_supported() { return jxl() != nullptr; }

apc_pixmap *apc_image_decode_jxl(const uint8_t *data, size_t length) {
    return apc_image_decode_jxl_stoppable(data, length, nullptr, nullptr);
}

apc_pixmap *apc_image_decode_jxl_stoppable(const uint8_t *data, size_t length,
                                           bool (*stopped)(const void *ctx), const void *ctx) {
    const jxl_binding *api = jxl();
    if (!api || !data || length == 0)
        return nullptr;
    return jxl_decode(*api, data, length, jxl_stop{stopped, ctx});
}
