// The GPU bridge on a real WebGPU library: Dawn's C API behind our test shim, on lavapipe
// (scripts/setup.d/webgpu.sh). It checks what the double cannot: that our declarations match a
// real library's layouts and numbers, that real validation accepts what the bridge builds, that
// the mipmap program compiles, and real values and pixels. Without the stack every test reports
// itself skipped.
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>

#include "gpu_fixture.h"
#include "xvfb.h"
// After GoogleTest's headers, whose names Xlib's macros (None, Bool) would change.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace gpu_test;

namespace {

// Directory of the real stack; it must hold the lavapipe manifest lvp.json, which both
// stack_present and load_real read.
const std::string kStack = QX_WEBGPU_STACK;
// Full path of the test shim, built under the name libwgpu_native.so.
const std::string kShim = std::string(QX_WEBGPU_SHIM_DIR) + "/libwgpu_native.so";

// Checks only that the two files exist, not that they load. A half-finished setup still passes
// here and fails later, inside the child.
bool stack_present() {
    struct stat st;
    return stat(kShim.c_str(), &st) == 0 && stat((kStack + "/lvp.json").c_str(), &st) == 0;
}
// The macro expands to a bare if with no braces, so it must stand alone at the top of a test body.
// GTEST_SKIP returns from the enclosing function, which ends the test before any child is started.
#define REQUIRE_STACK()                                                                            \
    if (!stack_present())                                                                          \
    GTEST_SKIP() << "the real WebGPU stack is not set up (run scripts/setup.d/webgpu.sh, then "    \
                    "reconfigure): real-library tier skipped"

// In the child: lavapipe through the Vulkan loader, then the shim under the bare name.
void load_real(bool as_discrete_gpu) {
    // Overwrites any ICD list the environment already has, so the Vulkan loader finds lavapipe
    // alone.
    setenv("VK_ICD_FILENAMES", (kStack + "/lvp.json").c_str(), 1);
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array. Each child
    // gets a fresh, empty runtime directory.
    char dir[] = "/tmp/qx_xdg_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("XDG_RUNTIME_DIR", dir, 1);
    // Only the true case sets the override. ProcessorAdapterIsRefused passes false, so the bridge
    // sees the software adapter and refuses it.
    if (as_discrete_gpu)
        setenv("QUARN_TEST_ADAPTER_TYPE", "1", 1);
    // A software GPU on two loaded cores may take longer than the library's 5 s to compile a
    // pipeline: the cases judge what it draws, not its speed.
    gpu::g_wait_ns = 120'000'000'000ll;
    // Registration and the wait come before the dlopen. Loading the shim by its full path with
    // RTLD_GLOBAL puts it in the process before anything asks for it.
    gpu_register(&g_host_table, t_define);
    ASSERT_NE(dlopen(kShim.c_str(), RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
}

// Waits (bounded) for a flag a library callback sets.
void pump(const bool *done) {
    // A callback made with WGPUCallbackMode_AllowProcessEvents runs only inside
    // InstanceProcessEvents, so the loop has to keep calling it. The 120 s bound matches the
    // pipeline wait set in load_real.
    int64_t start = gpu::now_ns();
    while (!*done && gpu::now_ns() - start < 120'000'000'000ll) {
        gpu::w.DevicePoll(gpu::g_device, 1, nullptr);
        gpu::w.InstanceProcessEvents(gpu::g_instance);
    }
    // A fatal assertion here returns only from pump, so the caller goes on after a timeout.
    ASSERT_TRUE(*done) << "the library did not answer";
}

// Consumes the encoder: both it and the finished command buffer are released here, so enc must not
// be used after this call.
void submit(WGPUCommandEncoder enc) {
    WGPUCommandBuffer cb = gpu::w.CommandEncoderFinish(enc, nullptr);
    gpu::w.QueueSubmit(gpu::g_queue, 1, &cb);
    gpu::w.CommandBufferRelease(cb);
    gpu::w.CommandEncoderRelease(enc);
}

// Copies one level of a texture back (4 bytes per texel).
std::vector<uint8_t> read_level(int32_t handle, uint32_t level, uint32_t w, uint32_t h) {
    // bytesPerRow is fixed at 256, the row alignment WebGPU requires for texture-to-buffer copies.
    // That limits w to 64 texels. For level 1 of an 8 x 8 texture (4 x 4) the buffer is 1024
    // bytes, and each row keeps its first 16 bytes.
    WGPUBufferDescriptor bd{};
    bd.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
    bd.size = 256ull * h;
    WGPUBuffer buf = gpu::w.DeviceCreateBuffer(gpu::g_device, &bd);
    WGPUCommandEncoder enc = gpu::w.DeviceCreateCommandEncoder(gpu::g_device, nullptr);
    // The handle must name a texture in gpu::g_objects; the stored object is cast without a check.
    WGPUTexelCopyTextureInfo src{static_cast<WGPUTexture>(gpu::g_objects[handle].object),
                                 level,
                                 {0, 0, 0},
                                 WGPUTextureAspect_All};
    // Copies from offset 0 with rows 256 bytes apart and h rows per image, matching the buffer
    // size above.
    WGPUTexelCopyBufferInfo dst{{0, 256, h}, buf};
    WGPUExtent3D extent{w, h, 1};
    gpu::w.CommandEncoderCopyTextureToBuffer(enc, &src, &dst, &extent);
    submit(enc);
    // The callback is a captureless lambda, so it can only reach a static. The flag is reset
    // before each mapping so a previous read cannot satisfy the wait.
    static bool done;
    done = false;
    gpu::w.BufferMapAsync(buf, WGPUMapMode_Read, 0, size_t(bd.size),
                          {nullptr, WGPUCallbackMode_AllowProcessEvents,
                           [](WGPUMapAsyncStatus, WGPUStringView, void *, void *) { done = true; },
                           nullptr, nullptr});
    pump(&done);
    std::vector<uint8_t> out;
    // If the mapped range is null the result stays empty, which the callers' size assertions
    // catch. Otherwise the padding is stripped so the result is packed at w * 4 bytes per row.
    if (const uint8_t *p =
            static_cast<const uint8_t *>(gpu::w.BufferGetConstMappedRange(buf, 0, size_t(bd.size))))
        for (uint32_t y = 0; y < h; y++)
            out.insert(out.end(), p + y * 256, p + y * 256 + w * 4);
    gpu::w.BufferUnmap(buf);
    gpu::w.BufferRelease(buf);
    return out;
}

// Shorthand for the log text appended to failure messages.
std::string logged() { return log_text(); }

// Without the discrete-GPU override, lavapipe is presented as a processor. The bridge must then
// report no GPU, give the reason once, and log the adapter line.
TEST(GpuReal, ProcessorAdapterIsRefused) {
    REQUIRE_STACK();
    in_child("no override", [] {
        load_real(false);
        EXPECT_EQ(value("gpu_available"), 0);
        EXPECT_EQ(last_error(),
                  "only software rendering here, so the module draws on the processor");
        // Looks for a line that starts with "QUARN GPU: " and ends with the 43-character suffix
        // below. rfind(prefix, 0) == 0 is the starts-with test; the size check keeps compare's
        // position from underflowing.
        bool adapter_line = false;
        for (const std::string &l : g_log)
            adapter_line |=
                l.rfind("QUARN GPU: ", 0) == 0 && l.size() > 43 &&
                l.compare(l.size() - 43, 43, " -- software rendering, not a graphics card") == 0;
        EXPECT_TRUE(adapter_line) << logged();
        // Exactly one such line, so the refusal is not repeated in the log.
        EXPECT_EQ(log_count("only software rendering here, so the module draws on the processor"),
                  1);
        gpu_stop();
    });
}

TEST(GpuReal, BackendVariableStillStarts) {
    REQUIRE_STACK();
    in_child("vulkan extras", [] {
        // The backend variable is set before load_real; the library must still start with it.
        setenv("QUARN_GPU_BACKEND", "vulkan", 1);
        load_real(true);
        EXPECT_EQ(value("gpu_available"), 1) << logged();
        // Only requires that at least one bit of this mask is set in the reported features.
        EXPECT_NE(value("gpu_features") & 0x16F, 0);
        gpu_stop();
    });
}

TEST(GpuReal, BufferRoundTrip) {
    REQUIRE_STACK();
    in_child("round trip", [] {
        load_real(true);
        ASSERT_EQ(value("gpu_available"), 1) << logged();
        // A 64-byte buffer whose handle must be positive; 0 is the failure value throughout these
        // cases.
        int32_t b = value("gpu_buffer", {64, 0});
        ASSERT_GT(b, 0) << logged();
        // "quarn GPU bytes!" is exactly 16 bytes, the length written at buffer offset 16.
        put_bytes(100, "quarn GPU bytes!");
        call("gpu_buffer_write", {b, 16, 100, 16});
        // Filling 300..307 with '#' first shows the read stops at its length: after a 5-byte read,
        // byte 305 must still be '#'.
        memset(&g_memory[300], '#', 8);
        EXPECT_EQ(value("gpu_buffer_read", {b, 16, 300, 5}), 5) << logged();
        EXPECT_EQ(std::string(reinterpret_cast<char *>(&g_memory[300]), 6), "quarn#");
        // Offset 60 plus length 8 is 68, past the 64-byte buffer, so the read returns 0 and sets
        // an error.
        EXPECT_EQ(value("gpu_buffer_read", {b, 60, 300, 8}), 0) << "a read past the end is refused";
        EXPECT_NE(last_error().find("GPU: "), std::string::npos);
        gpu_stop();
    });
}

TEST(GpuReal, ResourcesTheLibraryAccepts) {
    REQUIRE_STACK();
    in_child("resources", [] {
        load_real(true);
        ASSERT_EQ(value("gpu_available"), 1) << logged();
        // Every format code from 0 to 6 must give a texture the library accepts. Code 6 is paired
        // with a different usage argument from the rest.
        for (int32_t code = 0; code <= 6; code++)
            EXPECT_GT(value("gpu_texture", {16, 8, code, code == 6 ? 1 : 3}), 0)
                << "format code " << code << "\n"
                << logged();
        EXPECT_GT(value("gpu_texture", {16, 8, 0, 4}), 0) << "storage\n" << logged();
        for (int32_t code : {0, 1, 2, 4})
            EXPECT_GT(value("gpu_texture_mips", {16, 8, code, 1, 0}), 0) << code << "\n"
                                                                         << logged();
        EXPECT_GT(value("gpu_sampler_ex", {1, 1, 1, 64}), 0) << logged();
        EXPECT_GT(value("gpu_sampler_ex", {1, 3, 0, 8}), 0) << logged();
        EXPECT_GT(value("gpu_sampler", {0, 2}), 0) << logged();
        // An 8 x 8 texture with mips; 64 bytes of 7 go through the mip write and then the plain
        // write, and real validation must accept both.
        int32_t t = value("gpu_texture_mips", {8, 8, 0, 1, 0});
        std::vector<uint8_t> px(4 * 4 * 4, 7);
        memcpy(&g_memory[5000], px.data(), px.size());
        call("gpu_texture_write_mip", {t, 1, 0, 0, 4, 4, 5000, 0});
        call("gpu_texture_write", {t, 2, 2, 4, 4, 5000, 400});
        // "this is not WGSL" is 16 bytes, the length passed. The bridge must return 0 and log a
        // line starting with the shader-failed prefix.
        put_bytes(6000, "this is not WGSL");
        EXPECT_EQ(value("gpu_shader", {6000, 16}), 0);
        bool failed_line = false;
        for (const std::string &l : g_log)
            failed_line |= l.rfind("QUARN GPU: shader failed -- GPU: ", 0) == 0;
        EXPECT_TRUE(failed_line) << logged();
        EXPECT_EQ(log_count("GPU: "), 0);
        gpu_stop();
    });
}

TEST(GpuReal, RenderPipelines) {
    REQUIRE_STACK();
    in_child("render pipelines", [] {
        load_real(true);
        ASSERT_EQ(value("gpu_available"), 1) << logged();
        // Positions come from location 0 and colours from location 1; the tables below tell the
        // bridge how to feed them.
        const std::string wgsl = R"(
struct VOut { @builtin(position) pos: vec4<f32>, @location(0) c: vec4<f32> };
@vertex fn vs(@location(0) p: vec2<f32>, @location(1) c: vec4<f32>) -> VOut {
  var o: VOut; o.pos = vec4<f32>(p, 0.0, 1.0); o.c = c; return o;
}
@fragment fn fs(v: VOut) -> @location(0) vec4<f32> { return v.c; }
)";
        put_bytes(1000, wgsl);
        int32_t sh = value("gpu_shader", {1000, int64_t(wgsl.size())});
        ASSERT_GT(sh, 0) << logged();
        // Seven bytes hold three names: "vs" at 3000, "fs" at 3003 and an empty string at 3006.
        // The depth-only case below uses that empty string as its fragment name.
        put_bytes(3000, std::string("vs\0fs\0\0", 7));
        uint32_t bufs[] = {8, 0, 4, 1};
        memcpy(&g_memory[3100], bufs, sizeof bufs);
        uint32_t attrs[] = {0, 1, 0, 0, /**/ 1, 4, 0, 1};
        memcpy(&g_memory[3200], attrs, sizeof attrs);
        // The last two entries are the guest addresses of the buffer table (3100) and the
        // attribute table (3200) just written.
        uint32_t desc[] = {0, 1, 1, 2, 1, 1, 2, 2, 3100, 3200};
        memcpy(&g_memory[3300], desc, sizeof desc);
        EXPECT_GT(value("gpu_render_pipeline", {sh, 3000, 3003, 3300}), 0) << logged();
        for (uint32_t blend : {0u, 2u, 3u}) {
            // Entry 2 takes each blend value in turn while entries 3 and 5 are zeroed. The
            // descriptor is copied back each time because the bridge reads guest memory, not this
            // array.
            desc[2] = blend, desc[3] = 0, desc[5] = 0;
            memcpy(&g_memory[3300], desc, sizeof desc);
            EXPECT_GT(value("gpu_render_pipeline", {sh, 3000, 3003, 3300}), 0) << blend << "\n"
                                                                               << logged();
        }
        // One target format code at 3400, with a count of 1 in the call.
        uint32_t formats[] = {4};
        memcpy(&g_memory[3400], formats, sizeof formats);
        EXPECT_GT(value("gpu_render_pipeline_targets", {sh, 3000, 3003, 3300, 3400, 1}), 0)
            << logged();
        // Fragment name at 3006 (empty) and no target list at all; the case is labelled depth
        // only.
        EXPECT_GT(value("gpu_render_pipeline_targets", {sh, 3000, 3006, 3300, 0, 0}), 0)
            << "depth only\n"
            << logged();
        // A name the shader does not define must make the pipeline call fail with 0.
        put_bytes(3500, std::string("nothere\0", 8));
        EXPECT_EQ(value("gpu_render_pipeline", {sh, 3500, 3003, 3300}), 0) << "no such entry point";
        gpu_stop();
    });
}

TEST(GpuReal, ComputeThroughPipelineAndBindGroup) {
    REQUIRE_STACK();
    in_child("compute", [] {
        load_real(true);
        ASSERT_EQ(value("gpu_available"), 1) << logged();
        const std::string wgsl = R"(
@group(0) @binding(0) var<storage, read_write> v: array<u32>;
@compute @workgroup_size(8) fn main(@builtin(global_invocation_id) id: vec3<u32>) {
  v[id.x] = v[id.x] * 2u + 1u;
}
)";
        put_bytes(1000, wgsl);
        int32_t sh = value("gpu_shader", {1000, int64_t(wgsl.size())});
        put_bytes(2000, std::string("main\0", 5));
        int32_t cp = value("gpu_compute_pipeline", {sh, 2000});
        ASSERT_GT(cp, 0) << logged();
        // 64 bytes hold 16 u32 values, set to i * 10.
        int32_t buf = value("gpu_buffer", {64, 8});
        uint32_t in[16];
        for (uint32_t i = 0; i < 16; i++)
            in[i] = i * 10;
        memcpy(&g_memory[2100], in, sizeof in);
        call("gpu_buffer_write", {buf, 0, 2100, 64});
        // The binding covers only 32 bytes, the first 8 values. One workgroup of 8 invocations
        // touches indices 0 to 7 only.
        uint32_t entry[] = {0, 0, uint32_t(buf), 0, 32}; // the first 8 values only
        memcpy(&g_memory[2200], entry, sizeof entry);
        int32_t bg = value("gpu_bind_group", {cp, 0, 2200, 1});
        ASSERT_GT(bg, 0) << logged();

        // The order the bridge expects: open the pass, set the pipeline, bind group 0, dispatch,
        // then submit, before reading back.
        call("gpu_compute_pass");
        call("gpu_pipeline", {cp});
        call("gpu_bind", {0, bg});
        call("gpu_dispatch", {1, 1, 1});
        call("gpu_submit");

        EXPECT_EQ(value("gpu_buffer_read", {buf, 0, 2300, 64}), 64) << logged();
        for (uint32_t i = 0; i < 16; i++) {
            uint32_t got;
            memcpy(&got, &g_memory[2300 + 4 * i], 4);
            // Bound values become i * 20 + 1 (index 3: 30 * 2 + 1 = 61); the unbound half keeps i
            // * 10.
            EXPECT_EQ(got, i < 8 ? i * 20 + 1 : i * 10) << i;
        }
        gpu_stop();
    });
}

// The mip levels as the bridge's program computes them: each texel the mean of the 2 x 2 texels
// above it (the last column or row repeated), stored as 8-bit unsigned normalised values.
std::vector<std::vector<uint8_t>> expected_levels(const std::vector<uint8_t> &base, uint32_t side,
                                                  uint32_t levels) {
    // Level 0 is the input itself; each further level halves the side, never going below 1.
    std::vector<std::vector<uint8_t>> out{base};
    for (uint32_t l = 1, s = side; l < levels; l++) {
        // Side 8 gives 4, 2, then 1; with side 1, s / 2 is 0, so n stays 1.
        uint32_t n = s / 2 ? s / 2 : 1;
        std::vector<uint8_t> next(n * n * 4);
        const std::vector<uint8_t> &src = out.back();
        for (uint32_t y = 0; y < n; y++)
            for (uint32_t x = 0; x < n; x++)
                for (int c = 0; c < 4; c++) {
                    double sum = 0;
                    for (uint32_t dy = 0; dy < 2; dy++)
                        for (uint32_t dx = 0; dx < 2; dx++) {
                            // Clamping to s - 1 repeats the last column or row when 2 * x + 1 runs
                            // past an odd or unit side.
                            uint32_t sx = std::min(2 * x + dx, s - 1),
                                     sy = std::min(2 * y + dy, s - 1);
                            sum += src[(sy * s + sx) * 4 + c] / 255.0;
                        }
                    // The mean is rounded to the nearest byte. For a texel covering two 255s and
                    // two 1s: (1 + 1 + 1/255 + 1/255) / 4 * 255 = 128.
                    next[(y * n + x) * 4 + c] = uint8_t(std::lround(sum * 0.25 * 255.0));
                }
        out.push_back(next);
        s = n;
    }
    return out;
}

TEST(GpuReal, MipsOfACheckerTexture) {
    REQUIRE_STACK();
    in_child("mips", [] {
        load_real(true);
        ASSERT_EQ(value("gpu_available"), 1) << logged();
        const uint32_t side = 8;
        int32_t t = value("gpu_texture_mips", {side, side, 0, 1, 0});
        ASSERT_GT(t, 0) << logged();
        // An 8 x 8 texture gets 4 levels: 8, 4, 2 and 1.
        ASSERT_EQ(gpu::g_objects[t].levels, 4);
        std::vector<uint8_t> checker(side * side * 4);
        for (uint32_t y = 0; y < side; y++)
            for (uint32_t x = 0; x < side; x++) {
                const uint8_t a[4] = {255, 20, 40, 255}, b[4] = {1, 0, 0, 255};
                // Even x + y takes colour a and odd takes b, so every 2 x 2 block holds two of
                // each. Each lower level is therefore uniform: 128, 10, 20, 255.
                memcpy(&checker[(y * side + x) * 4], (x + y) % 2 ? b : a, 4);
            }
        memcpy(&g_memory[4000], checker.data(), checker.size());
        call("gpu_texture_write", {t, 0, 0, side, side, 4000, 0});
        // Mips come from level 0 as written above. The submit must come before read_level copies
        // anything back.
        call("gpu_generate_mips", {t});
        EXPECT_EQ(last_error(), "") << logged();
        call("gpu_submit");
        std::vector<std::vector<uint8_t>> want = expected_levels(checker, side, 4);
        // The 1 x 1 level comes back as exactly 4 bytes once the row padding is stripped.
        std::vector<uint8_t> last = read_level(t, 3, 1, 1);
        ASSERT_EQ(last.size(), 4u);
        for (int c = 0; c < 4; c++)
            EXPECT_NEAR(last[c], want[3][c], 1) << "channel " << c;
        EXPECT_NEAR(last[0], 128, 1);
        EXPECT_NEAR(last[1], 10, 1);
        EXPECT_NEAR(last[2], 20, 1);
        EXPECT_EQ(last[3], 255);
        std::vector<uint8_t> level1 = read_level(t, 1, 4, 4);
        ASSERT_EQ(level1.size(), want[1].size());
        for (size_t i = 0; i < level1.size(); i++)
            EXPECT_NEAR(level1[i], want[1][i], 1) << i;
        gpu_stop();
    });
}

// ---- passes, bundles, timestamps and presentation ----

// A pipeline that paints pixel (x, y) with red x, green y and blue x ^ y (each & 255) into a BGRA8
// target; its vertex stage covers the target with one triangle, or takes positions from a vertex
// buffer of float pairs (with_buffer).
int32_t pattern_pipeline(bool with_buffer = false) {
    // The full entry point maps vertex 0, 1, 2 to q = (0, 0), (2, 0), (0, 2), which is clip (-1,
    // -1), (3, -1), (-1, 3). That one triangle covers the whole target. The fragment position is a
    // pixel centre, x + 0.5, which u32 truncates back to x.
    const std::string wgsl = R"(
@vertex fn full(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
  let q = vec2<f32>(f32((i << 1u) & 2u), f32(i & 2u));
  return vec4<f32>(q * 2.0 - 1.0, 0.0, 1.0);
}
@vertex fn at(@location(0) p: vec2<f32>) -> @builtin(position) vec4<f32> {
  return vec4<f32>(p, 0.0, 1.0);
}
@fragment fn fs(@builtin(position) p: vec4<f32>) -> @location(0) vec4<f32> {
  let x = u32(p.x);
  let y = u32(p.y);
  return vec4<f32>(f32(x & 255u), f32(y & 255u), f32((x ^ y) & 255u), 255.0) / 255.0;
}
)";
    put_bytes(10000, wgsl);
    int32_t sh = value("gpu_shader", {10000, int64_t(wgsl.size())});
    // Three names in 11 bytes: "full" at 12000, "at" at 12005 and "fs" at 12008. with_buffer
    // chooses the vertex stage by address.
    put_bytes(12000, std::string("full\0at\0fs\0", 11));
    uint32_t buf[] = {8, 0};
    memcpy(&g_memory[12100], buf, sizeof buf);
    uint32_t attr[] = {0, 1, 0, 0};
    memcpy(&g_memory[12200], attr, sizeof attr);
    // Entries 6 and 7 switch with with_buffer; entries 8 and 9 point at the buffer and attribute
    // tables above.
    uint32_t desc[] = {0,     0,    0, 0, 0, 1, with_buffer ? 1u : 0u, with_buffer ? 1u : 0u,
                       12100, 12200};
    memcpy(&g_memory[12300], desc, sizeof desc);
    return value("gpu_render_pipeline", {sh, with_buffer ? 12005 : 12000, 12008, 12300});
}

// The pattern's bytes at (x, y) as BGRA8 stores them.
std::vector<uint8_t> pattern_at(uint32_t x, uint32_t y) {
    // BGRA8 stores blue first: blue x ^ y, then green y, red x, and alpha 255.
    return {uint8_t((x ^ y) & 255), uint8_t(y & 255), uint8_t(x & 255), 255};
}
std::vector<uint8_t> pixel(const Frame &f, uint32_t x, uint32_t y) {
    // Rows are width * 4 bytes apart, not pitch, so this expects the packed copy in Frame::pixels.
    const uint8_t *p = &f.pixels[(size_t(y) * f.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

TEST(GpuReal, ClearPassPresented) {
    REQUIRE_STACK();
    in_child("clear and present", [] {
        load_real(true);
        ASSERT_EQ(value("gpu_available"), 1) << logged();
        int32_t screen = value("gpu_screen", {100, 3});
        ASSERT_GT(screen, 0) << logged();
        // 0xFF204080 read as ARGB is stored as the BGRA bytes 0x80, 0x40, 0x20, 0xFF, which every
        // texel is checked against.
        call("gpu_pass", {screen, 0, 0xFF204080, 1});
        call("gpu_present", {3});
        ASSERT_EQ(g_published.size(), 1u) << logged();
        const Frame &f = g_published[0];
        EXPECT_EQ(f.width, 100u);
        EXPECT_EQ(f.height, 3u);
        // 512 is the 400 bytes of a 100-texel row rounded up to the next multiple of 256, while
        // the pixels kept are packed at 400 bytes per row.
        EXPECT_EQ(f.pitch, 512u);
        EXPECT_EQ(f.flags, 1u);
        ASSERT_EQ(f.pixels.size(), 100u * 3 * 4);
        for (uint32_t i = 0; i < 300; i++)
            ASSERT_EQ(pixel(f, i % 100, i / 100), (std::vector<uint8_t>{0x80, 0x40, 0x20, 0xFF}))
                << i;
        // Three more presents without waiting, then one that waits: the newest is shown.
        for (uint32_t c : {0xFF000001u, 0xFF000002u, 0xFF000003u}) {
            call("gpu_pass", {screen, 0, c, 1});
            call("gpu_present", {0});
        }
        call("gpu_pass", {screen, 0, 0xFF000004, 1});
        call("gpu_present", {2});
        // The first byte is blue, so the newest clear, 0xFF000004, shows as 4.
        EXPECT_EQ(g_published.back().pixels[0], 4);
        EXPECT_EQ(last_error(), "") << logged();
        gpu_stop();
    });
}

TEST(GpuReal, BundleDrawnTriangle) {
    REQUIRE_STACK();
    in_child("bundle triangle", [] {
        load_real(true);
        ASSERT_EQ(value("gpu_available"), 1) << logged();
        const uint32_t W = 64, H = 48;
        int32_t screen = value("gpu_screen", {W, H});
        int32_t pipe = pattern_pipeline(true);
        ASSERT_GT(pipe, 0) << logged();
        // Triangle A covers the lower left half; triangle B the top right corner.
        float verts[] = {-1, -1, 1, -1, -1, 1, /**/ 0.5f, 1, 1, 1, 1, 0.5f};
        int32_t vb = value("gpu_buffer", {sizeof verts, 1});
        memcpy(&g_memory[20000], verts, sizeof verts);
        call("gpu_buffer_write", {vb, 0, 20000, sizeof verts});
        // Uses the indirect draw layout: vertex count 3, instance count 1, first vertex 3, first
        // instance 0.
        uint32_t indirect[] = {3, 1, 3, 0}; // B: 3 vertices from vertex 3
        int32_t ib = value("gpu_buffer", {sizeof indirect, 16});
        memcpy(&g_memory[20100], indirect, sizeof indirect);
        call("gpu_buffer_write", {ib, 0, 20100, sizeof indirect});

        put32(20200, 1); // BGRA8
        // The bundle records the draw of A; the pass below replays it, then draws B through the
        // indirect buffer in the same pass.
        call("gpu_bundle_begin", {20200, 1, 0});
        call("gpu_pipeline", {pipe});
        call("gpu_vertices", {0, vb, 0});
        call("gpu_draw", {3, 1, 0, 0});
        int32_t bundle = value("gpu_bundle_end");
        ASSERT_GT(bundle, 0) << logged();

        call("gpu_pass", {screen, 0, 0xFF101010, 1});
        call("gpu_bundle_run", {bundle});
        call("gpu_pipeline", {pipe});
        call("gpu_vertices", {0, vb, 0});
        call("gpu_draw_indirect", {ib, 0, 1, 0});
        call("gpu_present", {2});
        EXPECT_EQ(last_error(), "") << logged();
        ASSERT_EQ(g_published.size(), 1u) << logged();
        const Frame &f = g_published[0];
        const std::vector<uint8_t> clear{0x10, 0x10, 0x10, 0xFF};
        // Clip space: y up; the frame: row 0 at the top.
        EXPECT_EQ(pixel(f, 2, H - 3), pattern_at(2, H - 3)) << "in A";
        EXPECT_EQ(pixel(f, W / 4, H * 3 / 4), pattern_at(W / 4, H * 3 / 4)) << "in A";
        EXPECT_EQ(pixel(f, W - 2, 1), pattern_at(W - 2, 1)) << "in B";
        EXPECT_EQ(pixel(f, W - 3, H - 3), clear) << "below B, right of A";
        EXPECT_EQ(pixel(f, 3, 2), clear) << "top left";
        // Pixel (38, 4) is clip (0.20, 0.81): x + y = 1.01, outside both A (below 0) and B (above
        // 1.5).
        EXPECT_EQ(pixel(f, W * 6 / 10, H / 10), clear) << "left of B";
        gpu_stop();
    });
}

// A frame whose commands the library refuses at the submission (a vertex buffer bound at offset
// 2) is not published: the frame file keeps the last good picture, the error names the cause,
// and the next good frame follows as usual.
TEST(GpuReal, RefusedFrameKeepsTheLastGoodOne) {
    REQUIRE_STACK();
    in_child("refused frame", [] {
        load_real(true);
        ASSERT_EQ(value("gpu_available"), 1) << logged();
        int32_t screen = value("gpu_screen", {16, 8});
        int32_t pipe = pattern_pipeline(true);
        ASSERT_GT(pipe, 0) << logged();
        int32_t vb = value("gpu_buffer", {64, 1});
        call("gpu_pass", {screen, 0, 0xFF204080, 1});
        call("gpu_present", {2});
        ASSERT_EQ(g_published.size(), 1u) << logged();
        EXPECT_EQ(last_error(), "") << logged();

        call("gpu_pass", {screen, 0, 0xFF000001, 1});
        call("gpu_pipeline", {pipe});
        // Offset 2 is not a multiple of 4, which WebGPU requires of vertex buffer offsets, so the
        // library refuses the frame at submission.
        call("gpu_vertices", {0, vb, 2});
        call("gpu_draw", {3, 1, 0, 0});
        call("gpu_present", {2});
        EXPECT_EQ(g_published.size(), 1u) << "the refused frame is published\n" << logged();
        const std::string error = last_error();
        EXPECT_EQ(error.rfind("GPU: ", 0), 0u) << error;
        // The message must quote the refused value, 2, in parentheses.
        EXPECT_NE(error.find("(2)"), std::string::npos)
            << "the offset, not the refused buffer: " << error;

        call("gpu_pass", {screen, 0, 0xFF000003, 1});
        call("gpu_present", {2});
        ASSERT_EQ(g_published.size(), 2u) << logged();
        // Blue is the first byte, so the clear 0xFF000003 reads 3, 0, 0, 0xFF; the count of 2
        // shows the refused frame was skipped.
        EXPECT_EQ(pixel(g_published[1], 5, 5), (std::vector<uint8_t>{3, 0, 0, 0xFF}));
        gpu_stop();
    });
}

TEST(GpuReal, TimedPass) {
    REQUIRE_STACK();
    in_child("timestamps", [] {
        load_real(true);
        ASSERT_EQ(value("gpu_available"), 1) << logged();
        ASSERT_NE(value("gpu_features") & 0x80, 0) << "the device has timestamps";
        int32_t screen = value("gpu_screen", {64, 48});
        int32_t pipe = pattern_pipeline();
        // Slot 3 is the one checked below, so the timed pass's value must land there.
        call("gpu_time_pass", {3});
        call("gpu_pass", {screen, 0, 0xFF000000, 1});
        call("gpu_pipeline", {pipe});
        call("gpu_draw", {3, 1, 0, 0});
        call("gpu_present", {2});
        EXPECT_EQ(last_error(), "") << logged();
        // Zeroing the 8 floats first means the -1 values must come from the bridge, not from
        // leftover memory.
        memset(&g_memory[30000], 0, 64);
        EXPECT_EQ(value("gpu_times", {30000, 8}), 8);
        float t[8];
        memcpy(t, &g_memory[30000], sizeof t);
        EXPECT_GE(t[3], 0.0f);
        EXPECT_LT(t[3], 5000.0f) << "milliseconds";
        // Slots with no timed pass read back as -1.
        for (int i : {0, 1, 2, 4, 5, 6, 7})
            EXPECT_EQ(t[i], -1.0f) << i;
        gpu_stop();
    });
}

// ---- presentation into a window, on an X server of the test's own ----

struct XWindow {
    // The test's own display connection and the top-level window the bridge is asked to put its
    // child into.
    Display *dpy = nullptr;
    Window parent = 0;
};
// Returns with parent 0 if the display cannot be opened; callers check dpy. XSync makes the window
// exist on the server before the bridge is given its id.
XWindow host_window(const std::string &display) {
    XWindow x;
    x.dpy = XOpenDisplay(display.c_str());
    if (!x.dpy)
        return x;
    x.parent = XCreateSimpleWindow(x.dpy, DefaultRootWindow(x.dpy), 0, 0, 200, 150, 0, 0, 0x808080);
    XMapWindow(x.dpy, x.parent);
    XSync(x.dpy, False);
    return x;
}
// Returns 0 unless the host window has exactly one child, which covers both no child yet and
// unexpected extra windows.
Window only_child(const XWindow &x) {
    Window root, parent, *children = nullptr, child = 0;
    unsigned n = 0;
    if (XQueryTree(x.dpy, x.parent, &root, &parent, &children, &n) && n == 1)
        child = children[0];
    if (children)
        XFree(children);
    return child;
}
// A 32-byte request: kind 2 at offset 0, four zero bytes, the parent window id at 8, then x, y,
// width and height as int32 at 16 to 31.
std::string surface_request(uint64_t parent, int32_t x, int32_t y, int32_t w, int32_t h) {
    std::string r(32, '\0');
    uint32_t kind = 2;
    memcpy(&r[0], &kind, 4);
    memcpy(&r[8], &parent, 8);
    int32_t v[4] = {x, y, w, h};
    memcpy(&r[16], v, 16);
    return r;
}

// Two statements without braces, so like REQUIRE_STACK it must stand alone in a test body. A
// missing Xvfb skips the test; one that fails to start is a fatal failure.
#define REQUIRE_XVFB(server)                                                                       \
    if (!Xvfb::installed())                                                                        \
        GTEST_SKIP() << "Xvfb is not installed: the window tier is skipped";                       \
    ASSERT_TRUE(server.start()) << "Xvfb did not start"

TEST(GpuReal, PresentIntoAChildOfARealWindow) {
    REQUIRE_STACK();
    Xvfb server;
    REQUIRE_XVFB(server);
    in_child("window", [&server] {
        // DISPLAY is set before the library loads, so it reaches the test's server.
        setenv("DISPLAY", server.display().c_str(), 1);
        // XInitThreads must be the first Xlib call for a display to be used from more than one
        // thread, so it comes before the host window is opened.
        XInitThreads();
        XWindow host = host_window(server.display());
        ASSERT_NE(host.dpy, nullptr);
        load_real(true);
        ASSERT_EQ(value("gpu_available"), 1) << logged();
        const uint32_t W = 64, H = 48;
        int32_t screen = value("gpu_screen", {W, H});
        int32_t pipe = pattern_pipeline();
        std::string req = surface_request(host.parent, 10, 20, W, H);
        gpu_set_surface(reinterpret_cast<const uint8_t *>(req.data()), 32);
        bool shown = false;
        int presents = 0;
        std::string why;
        // Up to 20 s of presents, since the child window may appear or take frames only after
        // several presents. A continue still counts as a present.
        for (int64_t start = gpu::now_ns(); !shown && gpu::now_ns() - start < 20'000'000'000ll;
             presents++) {
            call("gpu_pass", {screen, 0, 0xFF000000, 1});
            call("gpu_pipeline", {pipe});
            call("gpu_draw", {3, 1, 0, 0});
            call("gpu_present", {4});
            XSync(host.dpy, False);
            Window child = only_child(host);
            if (!child) {
                why = "no child window";
                continue;
            }
            XImage *img = XGetImage(host.dpy, child, 0, 0, W, H, AllPlanes, ZPixmap);
            if (!img) {
                why = "no image";
                continue;
            }
            // Upright and exact: (x, y) holds red x, green y, blue x ^ y, as drawn.
            shown = true;
            for (uint32_t y = 0; y < H && shown; y += 7)
                for (uint32_t x = 0; x < W && shown; x += 5) {
                    unsigned long p = XGetPixel(img, int(x), int(y));
                    // XGetPixel on this visual gives 0xRRGGBB. At (10, 14) the pattern is
                    // 0x0A0E04, since 10 ^ 14 is 4. Only every seventh row and fifth column are
                    // sampled.
                    unsigned long want = (x & 255) << 16 | (y & 255) << 8 | ((x ^ y) & 255);
                    if ((p & 0xFFFFFF) != want) {
                        shown = false;
                        char t[100];
                        snprintf(t, sizeof t, "(%u, %u) is %06lx, not %06lx", x, y, p & 0xFFFFFF,
                                 want);
                        why = t;
                    }
                }
            XDestroyImage(img);
        }
        EXPECT_TRUE(shown) << why << "\n" << logged();
        // The direct-presentation line appears once, however many presents the loop made.
        EXPECT_EQ(log_count("QUARN GPU: presenting straight into the window (64x48)"), 1)
            << logged();
        // Fewer frames published to the frame file than presents shows at least some went straight
        // into the window.
        EXPECT_LT(g_published.size(), size_t(presents)) << "frames went into the window";
        // The child sits where the request put it.
        XWindowAttributes a;
        ASSERT_TRUE(XGetWindowAttributes(host.dpy, only_child(host), &a));
        EXPECT_EQ(a.x, 10);
        EXPECT_EQ(a.y, 20);
        EXPECT_EQ(a.width, int(W));
        EXPECT_EQ(a.map_state, IsViewable);
        gpu_stop();
        XSync(host.dpy, False);
        // After gpu_stop and a sync, the host window must have no child left.
        EXPECT_EQ(only_child(host), 0u) << "the shut-down destroys the child window";
        XCloseDisplay(host.dpy);
    });
}

// The colour at (5, 5) of the host window's child, 0xRRGGBB; ~0 when there is no child or image.
unsigned long child_colour(const XWindow &host) {
    XSync(host.dpy, False);
    Window child = only_child(host);
    // ~0 has bits above the 24-bit mask, so it can never equal a masked colour and always reads as
    // not shown.
    if (!child)
        return ~0ul;
    XImage *img = XGetImage(host.dpy, child, 5, 5, 1, 1, AllPlanes, ZPixmap);
    if (!img)
        return ~0ul;
    unsigned long p = XGetPixel(img, 0, 0) & 0xFFFFFF;
    XDestroyImage(img);
    return p;
}

// Presents frames cleared to argb into the window until it shows them (20 s at most).
bool shows_after_presents(const XWindow &host, int32_t screen, uint32_t argb) {
    for (int64_t start = gpu::now_ns(); gpu::now_ns() - start < 20'000'000'000ll;) {
        call("gpu_pass", {screen, 0, argb, 1});
        call("gpu_present", {4});
        // The alpha byte is dropped before comparing: 0xFF204080 must show as 0x204080.
        if (child_colour(host) == (argb & 0xFFFFFF))
            return true;
    }
    return false;
}

// Refused frames presented into a window leave the last good frame there; the next good frame
// replaces it as usual.
TEST(GpuReal, RefusedFramesLeaveTheWindowAsItWas) {
    REQUIRE_STACK();
    Xvfb server;
    REQUIRE_XVFB(server);
    in_child("refused in a window", [&server] {
        setenv("DISPLAY", server.display().c_str(), 1);
        XInitThreads();
        XWindow host = host_window(server.display());
        ASSERT_NE(host.dpy, nullptr);
        load_real(true);
        ASSERT_EQ(value("gpu_available"), 1) << logged();
        int32_t screen = value("gpu_screen", {32, 16});
        int32_t pipe = pattern_pipeline(true);
        int32_t vb = value("gpu_buffer", {64, 1});
        std::string req = surface_request(host.parent, 0, 0, 32, 16);
        gpu_set_surface(reinterpret_cast<const uint8_t *>(req.data()), 32);
        // A good frame must be on screen first, so the refused frames have something to leave in
        // place.
        ASSERT_TRUE(shows_after_presents(host, screen, 0xFF204080)) << logged();
        for (int i = 0; i < 4; i++) {
            call("gpu_pass", {screen, 0, 0xFF00FF00, 1});
            call("gpu_pipeline", {pipe});
            call("gpu_vertices", {0, vb, 2});
            call("gpu_draw", {3, 1, 0, 0});
            call("gpu_present", {4});
            // Each refused frame is checked at once; the window must still show the earlier good
            // colour.
            EXPECT_EQ(child_colour(host), 0x204080u) << "after refused frame " << i;
        }
        EXPECT_NE(last_error().find("(2)"), std::string::npos) << logged();
        EXPECT_TRUE(shows_after_presents(host, screen, 0xFF102030)) << logged();
        gpu_stop();
        XCloseDisplay(host.dpy);
    });
}

TEST(GpuReal, AWindowThatDoesNotExistFallsBack) {
    REQUIRE_STACK();
    Xvfb server;
    REQUIRE_XVFB(server);
    in_child("bad window", [&server] {
        setenv("DISPLAY", server.display().c_str(), 1);
        load_real(true);
        ASSERT_EQ(value("gpu_available"), 1) << logged();
        int32_t screen = value("gpu_screen", {16, 16});
        // The parent id is one the test never created on its fresh server, so the bridge cannot
        // build its child there.
        std::string req = surface_request(0x7FFFF1, 0, 0, 16, 16);
        gpu_set_surface(reinterpret_cast<const uint8_t *>(req.data()), 32);
        call("gpu_pass", {screen, 0, 0xFF0000FF, 1});
        // No XInitThreads or host window here; the failed surface must send the frame through the
        // frame buffer and log that once.
        call("gpu_present", {6});
        EXPECT_EQ(log_count("QUARN GPU: can't present into the window; through the frame buffer"),
                  1)
            << logged();
        ASSERT_EQ(g_published.size(), 1u) << "through the frame file";
        // 0xFF0000FF as BGRA bytes is 0xFF, 0, 0, 0xFF: the fallback frame carries the drawn
        // colour.
        EXPECT_EQ(pixel(g_published[0], 3, 3), (std::vector<uint8_t>{0xFF, 0, 0, 0xFF}));
        gpu_stop();
    });
}

} // namespace
