// The GPU bridge on a real WebGPU library: Dawn's C API behind our test shim, on lavapipe
// (scripts/setup.d/webgpu.sh). It checks what the double cannot: that our declarations match a
// real library's layouts and numbers, that real validation accepts what the bridge builds, that
// the mipmap program compiles, and real values and pixels. Without the stack every test reports
// itself skipped.
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>

#include "gpu_fixture.h"

using namespace gpu_test;

namespace {

const std::string kStack = QX_WEBGPU_STACK;
const std::string kShim = std::string(QX_WEBGPU_SHIM_DIR) + "/libwgpu_native.so";

bool stack_present() {
    struct stat st;
    return stat(kShim.c_str(), &st) == 0 && stat((kStack + "/lvp.json").c_str(), &st) == 0;
}
#define REQUIRE_STACK()                                                                            \
    if (!stack_present())                                                                          \
    GTEST_SKIP() << "the real WebGPU stack is not set up (run scripts/setup.d/webgpu.sh, then "    \
                    "reconfigure): real-library tier skipped"

// In the child: lavapipe through the Vulkan loader, then the shim under the bare name.
void load_real(bool as_discrete_gpu) {
    setenv("VK_ICD_FILENAMES", (kStack + "/lvp.json").c_str(), 1);
    char dir[] = "/tmp/qx_xdg_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("XDG_RUNTIME_DIR", dir, 1);
    if (as_discrete_gpu)
        setenv("QUARN_TEST_ADAPTER_TYPE", "1", 1);
    gpu_register(&g_host_table, t_define);
    ASSERT_NE(dlopen(kShim.c_str(), RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
}

// Waits (bounded) for a flag a library callback sets.
void pump(const bool *done) {
    int64_t start = gpu::now_ns();
    while (!*done && gpu::now_ns() - start < 10'000'000'000ll) {
        gpu::w.DevicePoll(gpu::g_device, 1, nullptr);
        gpu::w.InstanceProcessEvents(gpu::g_instance);
    }
    ASSERT_TRUE(*done) << "the library did not answer";
}

void submit(WGPUCommandEncoder enc) {
    WGPUCommandBuffer cb = gpu::w.CommandEncoderFinish(enc, nullptr);
    gpu::w.QueueSubmit(gpu::g_queue, 1, &cb);
    gpu::w.CommandBufferRelease(cb);
    gpu::w.CommandEncoderRelease(enc);
}

// The recording of passes is not the bridge's yet: the tests submit its shared encoder.
void submit_shared_encoder() {
    ASSERT_NE(gpu::g_encoder, nullptr);
    submit(gpu::g_encoder);
    gpu::g_encoder = nullptr;
}

// Copies one level of a texture back (4 bytes per texel).
std::vector<uint8_t> read_level(int32_t handle, uint32_t level, uint32_t w, uint32_t h) {
    WGPUBufferDescriptor bd{};
    bd.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
    bd.size = 256ull * h;
    WGPUBuffer buf = gpu::w.DeviceCreateBuffer(gpu::g_device, &bd);
    WGPUCommandEncoder enc = gpu::w.DeviceCreateCommandEncoder(gpu::g_device, nullptr);
    WGPUTexelCopyTextureInfo src{static_cast<WGPUTexture>(gpu::g_objects[handle].object),
                                 level,
                                 {0, 0, 0},
                                 WGPUTextureAspect_All};
    WGPUTexelCopyBufferInfo dst{{0, 256, h}, buf};
    WGPUExtent3D extent{w, h, 1};
    gpu::w.CommandEncoderCopyTextureToBuffer(enc, &src, &dst, &extent);
    submit(enc);
    static bool done;
    done = false;
    gpu::w.BufferMapAsync(buf, WGPUMapMode_Read, 0, size_t(bd.size),
                          {nullptr, WGPUCallbackMode_AllowProcessEvents,
                           [](WGPUMapAsyncStatus, WGPUStringView, void *, void *) { done = true; },
                           nullptr, nullptr});
    pump(&done);
    std::vector<uint8_t> out;
    if (const uint8_t *p =
            static_cast<const uint8_t *>(gpu::w.BufferGetConstMappedRange(buf, 0, size_t(bd.size))))
        for (uint32_t y = 0; y < h; y++)
            out.insert(out.end(), p + y * 256, p + y * 256 + w * 4);
    gpu::w.BufferUnmap(buf);
    gpu::w.BufferRelease(buf);
    return out;
}

std::string logged() { return log_text(); }

TEST(GpuReal, ProcessorAdapterIsRefused) {
    REQUIRE_STACK();
    in_child("no override", [] {
        load_real(false);
        EXPECT_EQ(value("gpu_available"), 0);
        EXPECT_EQ(last_error(),
                  "only software rendering here, so the module draws on the processor");
        bool adapter_line = false;
        for (const std::string &l : g_log)
            adapter_line |=
                l.rfind("QUARN GPU: ", 0) == 0 && l.size() > 43 &&
                l.compare(l.size() - 43, 43, " -- software rendering, not a graphics card") == 0;
        EXPECT_TRUE(adapter_line) << logged();
        EXPECT_EQ(log_count("only software rendering here, so the module draws on the processor"),
                  1);
        gpu_stop();
    });
}

TEST(GpuReal, BackendVariableStillStarts) {
    REQUIRE_STACK();
    in_child("vulkan extras", [] {
        setenv("QUARN_GPU_BACKEND", "vulkan", 1);
        load_real(true);
        EXPECT_EQ(value("gpu_available"), 1) << logged();
        EXPECT_NE(value("gpu_features") & 0x16F, 0);
        gpu_stop();
    });
}

TEST(GpuReal, BufferRoundTrip) {
    REQUIRE_STACK();
    in_child("round trip", [] {
        load_real(true);
        ASSERT_EQ(value("gpu_available"), 1) << logged();
        int32_t b = value("gpu_buffer", {64, 0});
        ASSERT_GT(b, 0) << logged();
        put_bytes(100, "quarn GPU bytes!");
        call("gpu_buffer_write", {b, 16, 100, 16});
        memset(&g_memory[300], '#', 8);
        EXPECT_EQ(value("gpu_buffer_read", {b, 16, 300, 5}), 5) << logged();
        EXPECT_EQ(std::string(reinterpret_cast<char *>(&g_memory[300]), 6), "quarn#");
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
        int32_t t = value("gpu_texture_mips", {8, 8, 0, 1, 0});
        std::vector<uint8_t> px(4 * 4 * 4, 7);
        memcpy(&g_memory[5000], px.data(), px.size());
        call("gpu_texture_write_mip", {t, 1, 0, 0, 4, 4, 5000, 0});
        call("gpu_texture_write", {t, 2, 2, 4, 4, 5000, 400});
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
        put_bytes(3000, std::string("vs\0fs\0\0", 7));
        uint32_t bufs[] = {8, 0, 4, 1};
        memcpy(&g_memory[3100], bufs, sizeof bufs);
        uint32_t attrs[] = {0, 1, 0, 0, /**/ 1, 4, 0, 1};
        memcpy(&g_memory[3200], attrs, sizeof attrs);
        uint32_t desc[] = {0, 1, 1, 2, 1, 1, 2, 2, 3100, 3200};
        memcpy(&g_memory[3300], desc, sizeof desc);
        EXPECT_GT(value("gpu_render_pipeline", {sh, 3000, 3003, 3300}), 0) << logged();
        for (uint32_t blend : {0u, 2u, 3u}) {
            desc[2] = blend, desc[3] = 0, desc[5] = 0;
            memcpy(&g_memory[3300], desc, sizeof desc);
            EXPECT_GT(value("gpu_render_pipeline", {sh, 3000, 3003, 3300}), 0) << blend << "\n"
                                                                               << logged();
        }
        uint32_t formats[] = {4};
        memcpy(&g_memory[3400], formats, sizeof formats);
        EXPECT_GT(value("gpu_render_pipeline_targets", {sh, 3000, 3003, 3300, 3400, 1}), 0)
            << logged();
        EXPECT_GT(value("gpu_render_pipeline_targets", {sh, 3000, 3006, 3300, 0, 0}), 0)
            << "depth only\n"
            << logged();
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
        int32_t buf = value("gpu_buffer", {64, 8});
        uint32_t in[16];
        for (uint32_t i = 0; i < 16; i++)
            in[i] = i * 10;
        memcpy(&g_memory[2100], in, sizeof in);
        call("gpu_buffer_write", {buf, 0, 2100, 64});
        uint32_t entry[] = {0, 0, uint32_t(buf), 0, 32}; // the first 8 values only
        memcpy(&g_memory[2200], entry, sizeof entry);
        int32_t bg = value("gpu_bind_group", {cp, 0, 2200, 1});
        ASSERT_GT(bg, 0) << logged();

        WGPUCommandEncoder enc = gpu::w.DeviceCreateCommandEncoder(gpu::g_device, nullptr);
        WGPUComputePassEncoder pass = gpu::w.CommandEncoderBeginComputePass(enc, nullptr);
        gpu::w.ComputePassEncoderSetPipeline(
            pass, static_cast<WGPUComputePipeline>(gpu::g_objects[cp].object));
        gpu::w.ComputePassEncoderSetBindGroup(
            pass, 0, static_cast<WGPUBindGroup>(gpu::g_objects[bg].object), 0, nullptr);
        gpu::w.ComputePassEncoderDispatchWorkgroups(pass, 1, 1, 1);
        gpu::w.ComputePassEncoderEnd(pass);
        gpu::w.ComputePassEncoderRelease(pass);
        submit(enc);

        EXPECT_EQ(value("gpu_buffer_read", {buf, 0, 2300, 64}), 64) << logged();
        for (uint32_t i = 0; i < 16; i++) {
            uint32_t got;
            memcpy(&got, &g_memory[2300 + 4 * i], 4);
            EXPECT_EQ(got, i < 8 ? i * 20 + 1 : i * 10) << i;
        }
        gpu_stop();
    });
}

// The mip levels as the bridge's program computes them: each texel the mean of the 2 x 2 texels
// above it (the last column or row repeated), stored as 8-bit unsigned normalised values.
std::vector<std::vector<uint8_t>> expected_levels(const std::vector<uint8_t> &base, uint32_t side,
                                                  uint32_t levels) {
    std::vector<std::vector<uint8_t>> out{base};
    for (uint32_t l = 1, s = side; l < levels; l++) {
        uint32_t n = s / 2 ? s / 2 : 1;
        std::vector<uint8_t> next(n * n * 4);
        const std::vector<uint8_t> &src = out.back();
        for (uint32_t y = 0; y < n; y++)
            for (uint32_t x = 0; x < n; x++)
                for (int c = 0; c < 4; c++) {
                    double sum = 0;
                    for (uint32_t dy = 0; dy < 2; dy++)
                        for (uint32_t dx = 0; dx < 2; dx++) {
                            uint32_t sx = std::min(2 * x + dx, s - 1),
                                     sy = std::min(2 * y + dy, s - 1);
                            sum += src[(sy * s + sx) * 4 + c] / 255.0;
                        }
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
        ASSERT_EQ(gpu::g_objects[t].levels, 4);
        std::vector<uint8_t> checker(side * side * 4);
        for (uint32_t y = 0; y < side; y++)
            for (uint32_t x = 0; x < side; x++) {
                const uint8_t a[4] = {255, 20, 40, 255}, b[4] = {1, 0, 0, 255};
                memcpy(&checker[(y * side + x) * 4], (x + y) % 2 ? b : a, 4);
            }
        memcpy(&g_memory[4000], checker.data(), checker.size());
        call("gpu_texture_write", {t, 0, 0, side, side, 4000, 0});
        call("gpu_generate_mips", {t});
        EXPECT_EQ(last_error(), "") << logged();
        submit_shared_encoder();
        std::vector<std::vector<uint8_t>> want = expected_levels(checker, side, 4);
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

} // namespace
