// gpu_draw.c - a test module that draws a pattern with the GPU imports and presents it, or
// publishes the same picture from its own memory with present. Driven by commands in data
// records: a 32-bit opcode and eight 32-bit arguments. It answers through log records: a tag
// byte followed by little-endian 32-bit values.
//
// The picture: a frame of the clear colour 0xFF203040 around a rectangle inset by 16 columns and
// 8 rows, in which pixel (x, y) has red x, green y and blue x ^ y (each & 255).
#include <stdint.h>

#define IMPORT(n) __attribute__((import_module("quarn"), import_name(n)))
#define EXPORT(n) __attribute__((export_name(n)))

IMPORT("log") void q_log(uint32_t text, int32_t len);
IMPORT("present") void q_present(uint32_t px, int32_t w, int32_t h, int32_t flags);
IMPORT("gpu_available") int32_t q_gpu_available(void);
IMPORT("gpu_error") int32_t q_gpu_error(uint32_t buf, int32_t max);
IMPORT("gpu_screen") int32_t q_gpu_screen(int32_t w, int32_t h);
IMPORT("gpu_shader") int32_t q_gpu_shader(uint32_t src, int32_t len);
IMPORT("gpu_render_pipeline")
int32_t q_gpu_render_pipeline(int32_t shader, uint32_t vs, uint32_t fs, uint32_t desc);
IMPORT("gpu_pass") void q_gpu_pass(int32_t target, int32_t depth, int32_t clear, int32_t flags);
IMPORT("gpu_pipeline") void q_gpu_pipeline(int32_t pipeline);
IMPORT("gpu_scissor") void q_gpu_scissor(int32_t x, int32_t y, int32_t w, int32_t h);
IMPORT("gpu_draw") void q_gpu_draw(int32_t vertices, int32_t instances, int32_t first, int32_t fi);
IMPORT("gpu_present") void q_gpu_present(int32_t flags);
__attribute__((import_module("wasi_snapshot_preview1"), import_name("clock_time_get"))) int32_t
wasi_clock(int32_t id, int64_t prec, uint32_t out);

#define A(p) ((uint32_t)(uintptr_t)(p))

enum { OP_SETUP = 1, OP_DRAW, OP_BENCH_GPU, OP_BENCH_CPU, OP_ERROR };
#define CLEAR 0xFF203040u
#define INSET_X 16
#define INSET_Y 8

static const char wgsl[] =
    "@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {\n"
    "  let q = vec2<f32>(f32((i << 1u) & 2u), f32(i & 2u));\n"
    "  return vec4<f32>(q * 2.0 - 1.0, 0.0, 1.0);\n"
    "}\n"
    "@fragment fn fs(@builtin(position) p: vec4<f32>) -> @location(0) vec4<f32> {\n"
    "  let x = u32(p.x);\n"
    "  let y = u32(p.y);\n"
    "  return vec4<f32>(f32(x & 255u), f32(y & 255u), f32((x ^ y) & 255u), 255.0) / 255.0;\n"
    "}\n";
static const char names[] = "vs\0fs";
// topology, cull, blend, depth compare, depth write, format (BGRA8), no vertex buffers
static const uint32_t desc[10] = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0};

static uint8_t inbox[4096];
static uint8_t out[512];
static uint32_t pixels[640 * 480];
static int32_t screen, pipeline, width, height;

static void put(uint8_t *p, int32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}
static int32_t get(const uint8_t *p) {
    return (int32_t)(p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24);
}
static void report(char tag, int n, int32_t a, int32_t b, int32_t c) {
    int32_t v[3] = {a, b, c};
    out[0] = (uint8_t)tag;
    for (int i = 0; i < n; i++)
        put(out + 1 + 4 * i, v[i]);
    q_log(A(out), 1 + 4 * n);
}
static int64_t now_ns(void) {
    static uint64_t t;
    wasi_clock(1, 0, A(&t));
    return (int64_t)t;
}

static void draw(void) {
    q_gpu_pass(screen, 0, (int32_t)CLEAR, 1);
    q_gpu_scissor(INSET_X, INSET_Y, width - 2 * INSET_X, height - 2 * INSET_Y);
    q_gpu_pipeline(pipeline);
    q_gpu_draw(3, 1, 0, 0);
}

// The same picture in memory, as the frame file stores a BGRA8 screen's bytes.
static void fill(void) {
    for (int32_t y = 0; y < height; y++)
        for (int32_t x = 0; x < width; x++) {
            int inside =
                x >= INSET_X && x < width - INSET_X && y >= INSET_Y && y < height - INSET_Y;
            uint32_t b = (uint32_t)(x ^ y) & 255, g = (uint32_t)y & 255, r = (uint32_t)x & 255;
            pixels[y * width + x] = inside ? (b | g << 8 | r << 16 | 0xFF000000u) : CLEAR;
        }
}

static void command(const uint8_t *p) {
    int32_t op = get(p), a[8];
    for (int i = 0; i < 8; i++)
        a[i] = get(p + 4 + 4 * i);
    switch (op) {
    case OP_SETUP: // width, height
        width = a[0], height = a[1];
        if (width < 1 || height < 1 || width * height > 640 * 480) {
            report('R', 3, 0, 0, 0);
            break;
        }
        {
            int32_t on = q_gpu_available();
            if (on) {
                screen = q_gpu_screen(width, height);
                int32_t sh = q_gpu_shader(A(wgsl), (int32_t)sizeof wgsl - 1);
                pipeline = q_gpu_render_pipeline(sh, A(names), A(names + 3), A(desc));
            }
            report('R', 3, on, screen, pipeline);
        }
        break;
    case OP_DRAW: // present flags
        draw();
        q_gpu_present(a[0]);
        report('R', 1, 1, 0, 0);
        break;
    case OP_BENCH_GPU: { // frames, present flags
        int64_t t = now_ns();
        for (int32_t f = 0; f < a[0]; f++) {
            draw();
            q_gpu_present(a[1]);
        }
        int64_t d = now_ns() - t;
        report('N', 2, (int32_t)d, (int32_t)(d >> 32), 0);
        break;
    }
    case OP_BENCH_CPU: { // frames: the picture is made once, then published each frame
        fill();
        int64_t t = now_ns();
        for (int32_t f = 0; f < a[0]; f++)
            q_present(A(pixels), width, height, 0);
        int64_t d = now_ns() - t;
        report('N', 2, (int32_t)d, (int32_t)(d >> 32), 0);
        break;
    }
    case OP_ERROR: { // the last GPU error as an 'E' log
        int32_t n = q_gpu_error(A(out + 1), (int32_t)sizeof out - 1);
        out[0] = 'E';
        q_log(A(out), 1 + n);
        break;
    }
    }
}

EXPORT("quarn_init") int32_t quarn_init(void) { return 0; }
EXPORT("quarn_update") void quarn_update(void) {}
EXPORT("quarn_alloc") uint32_t quarn_alloc(int32_t len) {
    return len <= (int32_t)sizeof inbox ? A(inbox) : 0;
}
EXPORT("quarn_free") void quarn_free(uint32_t p) { (void)p; }
EXPORT("quarn_on_resize") void quarn_on_resize(int32_t w, int32_t h) {
    (void)w;
    (void)h;
}
EXPORT("quarn_on_data") void quarn_on_data(const uint8_t *p, int32_t len) {
    if (len >= 36)
        command(p);
}
