// The GPU imports as a module sees them: quarnhost registers them, and a module that calls them
// gets the bridge running on the test double (found through LD_LIBRARY_PATH, as a library
// beside the program or on the system would be).
#include <gtest/gtest.h>

#include <cstdlib>

#include "harness.h"

namespace {

TEST(GpuModule, ImportsReachTheBridge) {
    setenv("LD_LIBRARY_PATH", QX_FAKE_WGPU_DIR, 1);
    Quarn q;
    q.start_module();
    q.write(cmd(OP_GPU_AVAILABLE));
    EXPECT_EQ(q.log('Q').payload, "QUARN GPU: Fake GPU (test double) on Vulkan");
    EXPECT_EQ(q.result(), 1);
    q.write(cmd(OP_GPU_BUFFER, {16, 8}));
    EXPECT_EQ(q.result(), 1);
    q.write(cmd(OP_BENCH_GPU_BUFFERS, {1000, 64}));
    Rec n = q.log('N');
    EXPECT_EQ(n.val(2), 1000) << "every buffer made, and released again";
    q.write(cmd(OP_GPU_BUFFER, {0, 8}));
    EXPECT_EQ(q.log('b').payload, "buffer too big"); // logged before the import returns
    EXPECT_EQ(q.result(), 0);
    q.close_input();
    EXPECT_EQ(q.wait_exit(), 0);
    EXPECT_EQ(q.err(), "");
    unsetenv("LD_LIBRARY_PATH");
}

// The scheduler collects a frame that was still on its way when the module's update returned:
// the double's GPU finishes its work only after some polls that do not wait.
TEST(GpuModule, SchedulerPublishesFramesInFlight) {
    setenv("LD_LIBRARY_PATH", QX_FAKE_WGPU_DIR, 1);
    setenv("FAKE_WGPU_SLOW_POLLS", "20", 1);
    Quarn q;
    FrameSpec frame_file;
    frame_file.cap_w = 64, frame_file.cap_h = 32;
    q.start_module(path_of_module("gpu_draw"), false, false, frame_file);
    q.write(cmd(1, {64, 32})); // set-up
    Rec r = q.log('R');
    EXPECT_EQ(r.val(0), 1);
    EXPECT_GT(r.val(1), 0);
    q.write(cmd(2, {1})); // draw and present without waiting (frame flag 1)
    EXPECT_EQ(q.log('R').val(0), 1) << "the module's update returns first";
    Rec frame = q.next_of(5);
    EXPECT_EQ(frame.kind, 5) << "then the scheduler publishes the frame";
    std::string file = q.frame();
    EXPECT_EQ(le32(file, 8), 64u);
    EXPECT_EQ(le32(file, 12), 32u);
    EXPECT_EQ(le32(file, 20), 1u);
    // The double clears but does not draw: the picture is the module's clear colour.
    std::string px = file.substr(64, 64 * 32 * 4);
    std::string clear;
    for (int i = 0; i < 64 * 32; i++)
        clear += std::string("\x40\x30\x20\xFF", 4);
    EXPECT_EQ(px, clear);
    q.close_input();
    EXPECT_EQ(q.wait_exit(), 0);
    EXPECT_EQ(q.err(), "");
    unsetenv("FAKE_WGPU_SLOW_POLLS");
    unsetenv("LD_LIBRARY_PATH");
}

} // namespace

namespace {

// A module whose quarn_init calls one GPU import with a range outside its one-page memory: the
// import traps before anything else, whether or not a WebGPU library can be loaded.
struct TrapCase {
    const char *import;
    int results;
    std::vector<int32_t> args;
    const char *trap;
};

TEST(GpuModule, RangesTrapWithoutALibrary) {
    unsetenv("LD_LIBRARY_PATH");
    const TrapCase cases[] = {
        {"gpu_buffer_write", 0, {1, 0, 65533, 4}, "gpu_buffer_write: data out of bounds"},
        {"gpu_buffer_read", 1, {1, 0, 65533, 4}, "gpu_buffer_read: buffer out of bounds"},
        {"gpu_shader", 1, {65535, 2}, "gpu_shader: source out of bounds"},
        {"gpu_times", 1, {65532, 2}, "gpu_times: buffer out of bounds"},
        {"gpu_pass_targets", 0, {65533, 1, 0, 0, 0}, "gpu_pass_targets: targets out of bounds"},
        {"gpu_bundle_begin", 0, {65533, 1, 0}, "gpu_bundle_begin: formats out of bounds"},
        {"gpu_render_pipeline",
         1,
         {1, 0, 0, 65530},
         "gpu_render_pipeline: description out of bounds"},
        {"gpu_render_pipeline_targets",
         1,
         {1, 0, 0, 0, 65533, 1},
         "gpu_render_pipeline_targets: formats out of bounds"},
        {"gpu_compute_pipeline", 1, {1, 65536}, "gpu_compute_pipeline: entry point out of bounds"},
        {"gpu_bind_group", 1, {1, 0, 65530, 1}, "gpu_bind_group: bindings out of bounds"},
    };
    for (const TrapCase &c : cases) {
        std::string params, args;
        for (int32_t a : c.args)
            params += " i32", args += " (i32.const " + std::to_string(a) + ")";
        std::string wat = std::string("(module (import \"quarn\" \"") + c.import +
                          "\" (func $f (param" + params + ")" + (c.results ? " (result i32)" : "") +
                          "))\n"
                          "(import \"env\" \"memory\" (memory 1 16 shared))\n"
                          "(func (export \"quarn_init\") (result i32) (call $f" +
                          args + ")" + (c.results ? " drop" : "") +
                          " (i32.const 0))\n"
                          "(func (export \"quarn_update\"))\n"
                          "(func (export \"quarn_alloc\") (param i32) (result i32) (i32.const 0))\n"
                          "(func (export \"quarn_free\") (param i32))\n"
                          "(func (export \"quarn_on_resize\") (param i32 i32))\n"
                          "(func (export \"quarn_on_data\") (param i32 i32)))";
        Quarn q;
        q.make_frame();
        q.start({"-frame", q.frame_path(), "-module", wat_module(q.dir(), "m", wat)});
        q.close_input();
        EXPECT_EQ(q.wait_exit(), 1) << c.import;
        EXPECT_EQ(q.err(), std::string("quarnhost: quarn_init: ") + c.trap +
                               "\nquarnhost: quarn_init failed\n")
            << c.import;
    }
}

} // namespace
