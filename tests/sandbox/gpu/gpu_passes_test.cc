// Recording on the test double: passes on the shared encoder, where each state and draw import
// sends its work (bundle, render pass, compute pass or nowhere), draws, bundles, submission and
// timestamps of chosen passes.
#include "gpu_fixture.h"

using namespace gpu_test;

namespace {

// Loads the test double and checks that the bridge reports the GPU as available before any
// recording starts. It returns the double's state so the test can read what was recorded.
fake::State *started() {
    fake::State *s = load(DOUBLE);
    EXPECT_EQ(value("gpu_available"), 1);
    return s;
}

// A texture that can be drawn into (flags: sampled + render attachment).
int32_t target(int32_t w = 16, int32_t h = 8, int32_t code = 0) {
    // The fourth argument 3 is the flags value the comment above describes. Width, height and
    // format code pass through as given.
    return value("gpu_texture", {w, h, code, 3});
}

// Needs at least one recorded pass. Callers use it right after the call that began the pass they
// want to inspect.
const fake::PassRecord &last_pass(fake::State *s) { return s->rec.passes.back(); }

// The lines the bridge logged since a mark: its error texts.
struct LogMark {
    // The position is taken when the mark is built, so assigning a fresh LogMark (as Bundles does)
    // moves the mark to the current end of the log.
    size_t at = g_log.size();
    std::string since() const {
        std::string t;
        // Each line gets a trailing newline, so n expected errors end in "\n" and no errors give
        // "".
        for (size_t i = at; i < g_log.size(); i++)
            t += g_log[i] + "\n";
        return t;
    }
};

// ---- where each import's work goes ----

enum Where { NONE, BUNDLE, RENDER, COMPUTE, ERROR };
// The order matters: each value indexes both Row::where and k_setup_names.
enum Setup { BUNDLE_ONLY, BUNDLE_AND_RENDER, RENDER_PASS, COMPUTE_PASS, NOTHING };
// These labels go into SCOPED_TRACE, so a failure names the setup it happened in.
const char *const k_setup_names[] = {"bundle only", "bundle and render pass", "render pass",
                                     "compute pass", "nothing open"};

// One import's expected routing across all five setups.
struct Row {
    // A label rather than the import itself: the two gpu_pipeline rows differ only in which
    // pipeline they pass.
    const char *import;
    // What goes where, per setup (in the order of Setup), and the error text for ERROR.
    Where where[5];
    // The exact log line expected in every ERROR column. Rows with no ERROR column leave it empty.
    const char *error;
};

// For each import under each setup, the command count rises by exactly one in the bundle, the
// pass, or neither, and the log gains the row's error text only where the table says ERROR.
TEST(GpuPasses, TargetPreferenceTable) {
    in_child("table", [] {
        fake::State *s = started();
        int32_t sh = make_shader();
        int32_t rp = make_render_pipeline(sh), cp = make_compute_pipeline(sh);
        // One buffer serves as the vertex source, index source, indirect source and bind group
        // contents for every call in the table.
        int32_t buf = value("gpu_buffer", {256, 1 | 2 | 16 | 8});
        int32_t bg = make_bind_group(rp, buf);
        int32_t tex = target();
        // Writes one format code of 0 to the list at 0x90000. Every gpu_bundle_begin in this test
        // reads that list.
        put32(0x90000, 0);
        call("gpu_bundle_begin", {0x90000, 1, 0});
        // Ending a bundle right away yields a handle for the gpu_bundle_run row. It also leaves
        // s->rec.bundles non-empty, which the read of bundles.back() in every setup relies on.
        int32_t bundle = value("gpu_bundle_end");
        // A zero handle from any of these would make the table meaningless, so the test stops and
        // prints the log.
        ASSERT_TRUE(sh && rp && cp && buf && bg && tex && bundle) << log_text();

        // In the bundle-and-render column, pipeline, bind, vertex, index and draw work goes to the
        // bundle. Viewport, scissor and bundle_run still go to the render pass, because a bundle
        // refuses them.
        const Row rows[] = {
            {"gpu_pipeline render",
             {BUNDLE, BUNDLE, RENDER, ERROR, ERROR},
             "gpu_pipeline: no pass, or the wrong kind of pipeline"},
            {"gpu_pipeline compute",
             {ERROR, ERROR, ERROR, COMPUTE, ERROR},
             "gpu_pipeline: no pass, or the wrong kind of pipeline"},
            {"gpu_bind", {BUNDLE, BUNDLE, RENDER, COMPUTE, NONE}, ""},
            {"gpu_vertices",
             {BUNDLE, BUNDLE, RENDER, ERROR, ERROR},
             "gpu_vertices: no pass, or not a buffer"},
            {"gpu_indices",
             {BUNDLE, BUNDLE, RENDER, ERROR, ERROR},
             "gpu_indices: no pass, or not a buffer"},
            {"gpu_draw", {BUNDLE, BUNDLE, RENDER, NONE, NONE}, ""},
            {"gpu_draw_indexed", {BUNDLE, BUNDLE, RENDER, NONE, NONE}, ""},
            {"gpu_draw_indirect",
             {BUNDLE, BUNDLE, RENDER, ERROR, ERROR},
             "gpu_draw_indirect: no pass, not a buffer, or the draws don't fit in it"},
            {"gpu_viewport",
             {ERROR, RENDER, RENDER, ERROR, ERROR},
             "gpu_viewport: not in a render pass, or an empty rectangle"},
            {"gpu_scissor",
             {ERROR, RENDER, RENDER, ERROR, ERROR},
             "gpu_scissor: not in a render pass, or a negative rectangle"},
            {"gpu_dispatch",
             {ERROR, ERROR, ERROR, COMPUTE, ERROR},
             "gpu_dispatch: not in a compute pass"},
            {"gpu_bundle_run",
             {ERROR, RENDER, RENDER, ERROR, ERROR},
             "gpu_bundle_run: no render pass, or not a bundle"},
        };
        // The body builds the setup, snapshots the counts, makes one call, compares the counts,
        // then tears the setup down. Each iteration therefore starts with nothing open.
        for (const Row &row : rows) {
            for (int setup = BUNDLE_ONLY; setup <= NOTHING; setup++) {
                SCOPED_TRACE(std::string(row.import) + ", " + k_setup_names[setup]);
                // Flags 1 opens the render pass with a colour clear, here to the colour 0.
                if (setup == BUNDLE_AND_RENDER || setup == RENDER_PASS)
                    call("gpu_pass", {tex, 0, 0, 1});
                if (setup == COMPUTE_PASS)
                    call("gpu_compute_pass");
                // The bundle begins after the pass, so in BUNDLE_AND_RENDER both are open at the
                // same time.
                if (setup == BUNDLE_ONLY || setup == BUNDLE_AND_RENDER)
                    call("gpu_bundle_begin", {0x90000, 1, 0});
                // With no pass open, passes.back() is a pass ended in an earlier iteration. Its
                // count is neither read nor compared.
                bool pass_open = setup != BUNDLE_ONLY && setup != NOTHING;
                size_t pass_cmds = pass_open ? s->rec.passes.back().commands.size() : 0;
                // Read in every setup. Without an open bundle, back() is the last ended bundle,
                // whose count must stay the same.
                size_t bundle_cmds = s->rec.bundles.back().commands.size();
                // Marked after the setup calls, so only the import under test can add log lines.
                LogMark mark;
                std::string name = row.import;
                if (name == "gpu_pipeline render")
                    call("gpu_pipeline", {rp});
                else if (name == "gpu_pipeline compute")
                    call("gpu_pipeline", {cp});
                else if (name == "gpu_bind")
                    call("gpu_bind", {0, bg});
                else if (name == "gpu_vertices")
                    call("gpu_vertices", {0, buf, 0});
                else if (name == "gpu_indices")
                    call("gpu_indices", {buf, 1, 0});
                else if (name == "gpu_draw")
                    call("gpu_draw", {3, 1, 0, 0});
                else if (name == "gpu_draw_indexed")
                    call("gpu_draw_indexed", {3, 1, 0, 0, 0});
                else if (name == "gpu_draw_indirect")
                    call("gpu_draw_indirect", {buf, 0, 1, 0});
                else if (name == "gpu_viewport")
                    call("gpu_viewport", {0, 0, 8, 8});
                else if (name == "gpu_scissor")
                    call("gpu_scissor", {0, 0, 8, 8});
                else if (name == "gpu_dispatch")
                    call("gpu_dispatch", {1, 1, 1});
                else if (name == "gpu_bundle_run")
                    call("gpu_bundle_run", {bundle});
                // The growth of the open pass and of the newest bundle caused by that single call.
                size_t to_pass = pass_open ? s->rec.passes.back().commands.size() - pass_cmds : 0;
                size_t to_bundle = s->rec.bundles.back().commands.size() - bundle_cmds;
                Where w = row.where[setup];
                // Exactly one command in the bundle for BUNDLE and none otherwise. This also
                // catches work sent to both the bundle and the pass.
                EXPECT_EQ(to_bundle, w == BUNDLE ? 1u : 0u);
                EXPECT_EQ(to_pass, w == RENDER || w == COMPUTE ? 1u : 0u);
                if (w == RENDER || w == COMPUTE) {
                    // Tells a render-pass command apart from a compute-pass one, since both are
                    // counted in to_pass.
                    EXPECT_EQ(s->rec.passes.back().compute, w == COMPUTE);
                }
                // An error import logs exactly its one line, and any other import logs nothing.
                EXPECT_EQ(mark.since(), w == ERROR ? std::string(row.error) + "\n" : "");
                // Closes whichever pass is open, and does nothing in BUNDLE_ONLY or NOTHING.
                call("gpu_end");
                // Ending and releasing the bundle stops the next iteration's gpu_bundle_begin from
                // failing with "already being recorded".
                if (setup == BUNDLE_ONLY || setup == BUNDLE_AND_RENDER)
                    call("gpu_release", {value("gpu_bundle_end")});
            }
        }
        // Submits everything the loop recorded on the shared encoder before the double's final
        // checks in finish.
        call("gpu_submit");
        finish(s);
    });
}

// ---- passes ----

TEST(GpuPasses, BeginningAPassEndsTheOpenOne) {
    // Only one pass is open at a time. Beginning any pass, even one that is refused, first ends
    // the open pass.
    in_child("pass over compute", [] {
        fake::State *s = started();
        int32_t tex = target();
        call("gpu_compute_pass");
        ASSERT_NE(gpu::g_compute_pass, nullptr);
        call("gpu_pass", {tex, 0, 0, 0});
        EXPECT_EQ(gpu::g_compute_pass, nullptr);
        EXPECT_NE(gpu::g_render_pass, nullptr);
        // The compute pass and the render pass are both recorded.
        EXPECT_EQ(s->rec.passes.size(), 2u);
        EXPECT_EQ(s->rec.passes[1].encoder, s->rec.passes[0].encoder) << "one shared encoder";

        call("gpu_compute_pass");
        EXPECT_EQ(gpu::g_render_pass, nullptr);
        EXPECT_NE(gpu::g_compute_pass, nullptr);
        LogMark mark;
        // 12345 is no texture handle, so the pass is refused after the compute pass has already
        // been ended.
        call("gpu_pass", {12345, 0, 0, 0});
        EXPECT_EQ(mark.since(), "gpu_pass: not a texture to draw into\n");
        EXPECT_EQ(gpu::g_compute_pass, nullptr) << "a refused pass still ends the open one";
        EXPECT_EQ(gpu::g_render_pass, nullptr);

        call("gpu_pass", {tex, 0, 0, 0});
        // The list at 0x90000 holds 0 here, since nothing wrote to it in this child. The refusal
        // also closes the render pass begun just before.
        call("gpu_pass_targets", {0x90000, 1, 0, 0, 0}); // a handle of 0 in the list
        EXPECT_EQ(last_error(), "gpu_pass_targets: not a texture to draw into");
        EXPECT_EQ(gpu::g_render_pass, nullptr);
        call("gpu_submit");
        finish(s);
    });
}

// Multiple colour targets, depth-only passes, and the two kinds of refusal: logged errors and
// traps.
TEST(GpuPasses, TargetsDepthOnlyAndRefusals) {
    in_child("targets", [] {
        fake::State *s = started();
        // b uses format code 4. depth uses code 6 with flags 0 and is only ever passed as the
        // depth argument.
        int32_t a = target(), b = target(16, 8, 4), depth = value("gpu_texture", {16, 8, 6, 0});
        put32(0x90000, uint32_t(a));
        put32(0x90004, uint32_t(b));
        // Arguments: list address, target count, depth handle, clear colour, flags.
        call("gpu_pass_targets", {0x90000, 2, depth, 0, 3});
        ASSERT_EQ(last_pass(s).colors.size(), 2u);
        // Each colour entry holds the bridge's object for its handle, in list order.
        EXPECT_EQ(last_pass(s).colors[0].texture, gpu::g_objects[a].object);
        EXPECT_EQ(last_pass(s).colors[1].texture, gpu::g_objects[b].object);
        EXPECT_TRUE(last_pass(s).has_depth);

        // A count of 0 with a depth texture is accepted. The depth view recorded is the depth
        // handle's object itself.
        call("gpu_pass_targets", {0x90000, 0, depth, 0, 2});
        EXPECT_TRUE(last_pass(s).colors.empty()) << "a depth-only pass";
        EXPECT_TRUE(last_pass(s).has_depth);
        EXPECT_EQ(last_pass(s).depth.view, gpu::g_objects[depth].object);

        size_t passes = s->rec.passes.size();
        // With neither targets nor depth, nothing is recorded. The pass opened before is still
        // closed.
        call("gpu_pass_targets", {0x90000, 0, 0, 0, 0});
        EXPECT_EQ(last_error(), "gpu_pass_targets: no targets and no depth");
        EXPECT_EQ(s->rec.passes.size(), passes);
        EXPECT_EQ(gpu::g_render_pass, nullptr);
        // 9999 is no texture. The pass still begins with the one colour target and no depth.
        call("gpu_pass_targets", {0x90000, 1, 9999, 0, 0});
        EXPECT_FALSE(last_pass(s).has_depth) << "a depth argument that is no texture is ignored";
        call("gpu_submit");

        // Counts outside 0 to 8 trap the call instead of logging an error.
        EXPECT_EQ(call("gpu_pass_targets", {0x90000, 9, 0, 0, 0}).trap,
                  "gpu_pass_targets: 0 to 8 targets");
        EXPECT_EQ(call("gpu_pass_targets", {0x90000, -1, 0, 0, 0}).trap,
                  "gpu_pass_targets: 0 to 8 targets");
        // Only 4 bytes remain before the end of memory, but 2 targets need 8, so the call traps.
        EXPECT_EQ(call("gpu_pass_targets", {end_of_memory() - 4, 2, 0, 0, 0}).trap,
                  "gpu_pass_targets: targets out of bounds");
        // A zero count reads nothing, so even an address at the very end of memory is accepted.
        EXPECT_EQ(call("gpu_pass_targets", {end_of_memory(), 0, depth, 0, 0}).trap, "")
            << "no list is read for a count of 0";
        call("gpu_submit");
        finish(s);
    });
}

// clear is the packed colour passed to gpu_pass. The other fields are the load ops and
// floating-point colour the double should record.
struct FlagsRow {
    uint32_t clear, flags;
    WGPULoadOp colour_load, depth_load;
    WGPUColor colour;
};

// Flags bit 0 picks Clear over Load for colour and bit 1 does the same for depth. Other bits have
// no effect, as the 0xFC row shows.
TEST(GpuPasses, FlagsAndClearColours) {
    in_child("flags", [] {
        fake::State *s = started();
        int32_t tex = target(), depth = value("gpu_texture", {16, 8, 6, 0});
        // The packed colour reads as 0xAARRGGBB over 255. For example, 0x80402010 gives a 128, r
        // 64, g 32, b 16. The clear colour is recorded even when the load op is Load.
        const FlagsRow rows[] = {
            {0xFF0000FF, 0, WGPULoadOp_Load, WGPULoadOp_Load, {0, 0, 1, 1}},
            {0xFF0000FF, 3, WGPULoadOp_Clear, WGPULoadOp_Clear, {0, 0, 1, 1}},
            {0x80402010,
             1,
             WGPULoadOp_Clear,
             WGPULoadOp_Load,
             {64 / 255.0, 32 / 255.0, 16 / 255.0, 128 / 255.0}},
            {0x00FF0000, 2, WGPULoadOp_Load, WGPULoadOp_Clear, {1, 0, 0, 0}},
            {0xFFFFFFFF, 0xFC, WGPULoadOp_Load, WGPULoadOp_Load, {1, 1, 1, 1}},
        };
        for (const FlagsRow &r : rows) {
            SCOPED_TRACE(r.flags);
            call("gpu_pass", {tex, depth, r.clear, r.flags});
            const fake::PassRecord &p = last_pass(s);
            ASSERT_EQ(p.colors.size(), 1u);
            EXPECT_EQ(p.colors[0].load, r.colour_load);
            EXPECT_EQ(p.colors[0].store, WGPUStoreOp_Store);
            // These fields are fixed for every pass: store, no depth slice, no resolve target.
            EXPECT_EQ(p.colors[0].depth_slice, WGPU_DEPTH_SLICE_UNDEFINED);
            EXPECT_EQ(p.colors[0].resolve_target, nullptr);
            EXPECT_DOUBLE_EQ(p.colors[0].clear.r, r.colour.r);
            EXPECT_DOUBLE_EQ(p.colors[0].clear.g, r.colour.g);
            EXPECT_DOUBLE_EQ(p.colors[0].clear.b, r.colour.b);
            EXPECT_DOUBLE_EQ(p.colors[0].clear.a, r.colour.a);
            ASSERT_TRUE(p.has_depth);
            EXPECT_EQ(p.depth.depthLoadOp, r.depth_load);
            EXPECT_EQ(p.depth.depthStoreOp, WGPUStoreOp_Store);
            // The depth clear value is always 1.0 and the stencil ops are left Undefined, whatever
            // the flags.
            EXPECT_EQ(p.depth.depthClearValue, 1.0f);
            EXPECT_EQ(p.depth.depthReadOnly, 0u);
            EXPECT_EQ(p.depth.stencilLoadOp, WGPULoadOp_Undefined);
            EXPECT_EQ(p.depth.stencilStoreOp, WGPUStoreOp_Undefined);
            EXPECT_EQ(p.depth.stencilClearValue, 0u);
            EXPECT_FALSE(p.has_occlusion);
        }
        // Opaque blue reaches the texture's bytes once submitted (BGRA8 is stored B, G, R, A).
        int32_t bgra = target(4, 2, 1);
        // Format code 1 is the BGRA8 texture named in the comment above. 0xFF0000FF with flags 1
        // clears it to a 255, b 255, which is stored as bytes 255, 0, 0, 255.
        call("gpu_pass", {bgra, 0, 0xFF0000FF, 1});
        call("gpu_submit");
        uint32_t w, h;
        // Reads the bytes at level 0. They are checked only after gpu_submit, when the recorded
        // clear has run.
        uint8_t *px =
            s->texture_bytes(static_cast<WGPUTexture>(gpu::g_objects[bgra].object), 0, &w, &h);
        ASSERT_NE(px, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(px, px + 4), (std::vector<uint8_t>{255, 0, 0, 255}));
        finish(s);
    });
}

// A texture with several levels is drawn through a level-0 view, made on first use and cached in
// second_view.
TEST(GpuPasses, TextureWithLevelsIsDrawnAtLevelZero) {
    in_child("mip target", [] {
        fake::State *s = started();
        int32_t t = value("gpu_texture_mips", {16, 16, 0, 3, 0});
        ASSERT_GT(t, 0);
        size_t views = s->rec.views.size();
        call("gpu_pass", {t, 0, 0xFF00FF00, 1});
        call("gpu_pass", {t, 0, 0xFF00FF00, 1});
        // Two passes add just one view, so the second pass reuses the cached one.
        ASSERT_EQ(s->rec.views.size(), views + 1) << "the level-0 view is made once and kept";
        const WGPUTextureViewDescriptor &v = s->rec.views.back();
        EXPECT_EQ(v.format, WGPUTextureFormat_RGBA8Unorm);
        EXPECT_EQ(v.dimension, WGPUTextureViewDimension_2D);
        EXPECT_EQ(v.baseMipLevel, 0u);
        EXPECT_EQ(v.mipLevelCount, 1u);
        EXPECT_EQ(v.baseArrayLayer, 0u);
        EXPECT_EQ(v.arrayLayerCount, 1u);
        EXPECT_EQ(v.aspect, WGPUTextureAspect_All);
        // The pass uses second_view, not the texture's own view.
        EXPECT_EQ(last_pass(s).colors[0].view, gpu::g_objects[t].second_view);
        call("gpu_submit");
        uint32_t w, h;
        auto *tex = static_cast<WGPUTexture>(gpu::g_objects[t].object);
        uint8_t *l0 = s->texture_bytes(tex, 0, &w, &h), *l1 = s->texture_bytes(tex, 1, &w, &h);
        // The texture is RGBA8, so byte 1 is green. 0xFF00FF00 with flags 1 clears green to 255 at
        // level 0 only.
        EXPECT_EQ(l0[1], 255) << "level 0 cleared";
        EXPECT_EQ(l1[1], 0) << "level 1 untouched";

        int32_t single = target();
        call("gpu_pass", {single, 0, 0, 0});
        // A single-level texture draws through its own view and never gets a second_view.
        EXPECT_EQ(last_pass(s).colors[0].view, gpu::g_objects[single].view);
        EXPECT_EQ(gpu::g_objects[single].second_view, nullptr);
        call("gpu_submit");
        finish(s);
    });
}

// ---- draws ----

TEST(GpuPasses, DrawsReachThePassUnchanged) {
    // Arguments reach the pass as given, and refused calls record nothing.
    in_child("draws", [] {
        fake::State *s = started();
        // The buffer is 100 bytes, which sets the sizes recorded below.
        int32_t tex = target(), buf = value("gpu_buffer", {100, 1 | 2});
        call("gpu_pass", {tex, 0, 0, 0});
        // Slot 3, offset 40: the recorded size is 100 − 40 = 60.
        call("gpu_vertices", {3, buf, 40});
        // Offset 120 gives a size of 0 and is still recorded. Refusing it is left to the library.
        call("gpu_vertices", {1, buf, 120}); // past the end: nothing bound, the library refuses
        // Index format code 1 records as 2 with size 100 − 8 = 92. Codes 0 and 7 both record as 1.
        call("gpu_indices", {buf, 1, 8});
        call("gpu_indices", {buf, 0, 0});
        call("gpu_indices", {buf, 7, 0});
        call("gpu_draw", {3, 2, 1, 4});
        // A count of −1 reaches the pass as the unsigned 4294967295.
        call("gpu_draw", {-1, 1, 0, 0});
        // The base vertex of −3 keeps its sign.
        call("gpu_draw_indexed", {6, 1, 2, -3, 5});
        // A negative x is allowed. The depth range 0 to 1 is appended to every viewport.
        call("gpu_viewport", {-5, 3, 10, 20});
        // A zero-width scissor is allowed. Only negative values are refused.
        call("gpu_scissor", {0, 2, 0, 7});
        EXPECT_EQ(last_pass(s).commands,
                  (std::vector<std::string>{
                      "SetVertexBuffer 3 40 60", "SetVertexBuffer 1 120 0", "SetIndexBuffer 2 8 92",
                      "SetIndexBuffer 1 0 100", "SetIndexBuffer 1 0 100", "Draw 3 2 1 4",
                      "Draw 4294967295 1 0 0", "DrawIndexed 6 1 2 -3 5",
                      "SetViewport -5 3 10 20 0 1", "SetScissorRect 0 2 0 7"}));
        LogMark mark;
        // Slot 3 was accepted above while 4 and −1 are refused. A negative offset and a non-buffer
        // handle are refused too.
        call("gpu_vertices", {4, buf, 0});
        call("gpu_vertices", {-1, buf, 0});
        call("gpu_vertices", {0, buf, -4});
        call("gpu_vertices", {0, 9999, 0});
        call("gpu_indices", {buf, 1, -1});
        // A viewport needs a positive width and height. A scissor is refused for any negative
        // value.
        call("gpu_viewport", {0, 0, 0, 10});
        call("gpu_viewport", {0, 0, 10, -1});
        call("gpu_scissor", {-1, 0, 1, 1});
        call("gpu_scissor", {0, 0, 1, -1});
        // Group indices 4 and −1 are refused with the same text as a bad bind group.
        call("gpu_bind", {4, 1});
        call("gpu_bind", {-1, 1});
        // Dispatch is refused inside a render pass.
        call("gpu_dispatch", {1, 1, 1});
        EXPECT_EQ(mark.since(), "gpu_vertices: no pass, or not a buffer\n"
                                "gpu_vertices: no pass, or not a buffer\n"
                                "gpu_vertices: no pass, or not a buffer\n"
                                "gpu_vertices: no pass, or not a buffer\n"
                                "gpu_indices: no pass, or not a buffer\n"
                                "gpu_viewport: not in a render pass, or an empty rectangle\n"
                                "gpu_viewport: not in a render pass, or an empty rectangle\n"
                                "gpu_scissor: not in a render pass, or a negative rectangle\n"
                                "gpu_scissor: not in a render pass, or a negative rectangle\n"
                                "gpu_bind: not a bind group\n"
                                "gpu_bind: not a bind group\n"
                                "gpu_dispatch: not in a compute pass\n");
        // Still the ten commands above, so no refused call left a command behind.
        EXPECT_EQ(last_pass(s).commands.size(), 10u) << "nothing recorded by the refusals";

        call("gpu_compute_pass");
        call("gpu_dispatch", {4, 2, 1});
        // The compute pass is a new pass, so its commands start empty.
        EXPECT_EQ(last_pass(s).commands, (std::vector<std::string>{"Dispatch 4 2 1"}));
        call("gpu_end");
        EXPECT_EQ(gpu::g_compute_pass, nullptr);
        // A second gpu_end with nothing open changes nothing.
        call("gpu_end"); // nothing open: nothing happens
        call("gpu_submit");
        finish(s);
    });
}

TEST(GpuPasses, IndirectDraws) {
    in_child("indirect", [] {
        fake::State *s = started();
        // The buffer is 40 bytes. Arguments are buffer, offset, draw count and indexed. A plain
        // draw takes 16 bytes and an indexed one 20.
        int32_t tex = target(), buf = value("gpu_buffer", {40, 16});
        call("gpu_pass", {tex, 0, 0, 0});
        LogMark mark;
        call("gpu_draw_indirect", {buf, 2, 1, 0});  // offset not a multiple of 4
        call("gpu_draw_indirect", {buf, 0, 3, 0});  // 48 bytes in a 40-byte buffer
        call("gpu_draw_indirect", {buf, -4, 1, 0}); // negative offset
        call("gpu_draw_indirect", {buf, 0, 0, 0});  // no draws
        // A count of 1 records a single draw. Larger counts record one multi-draw with the count.
        call("gpu_draw_indirect", {buf, 24, 1, 0}); // 24 + 16 = 40 fits, 28 would not
        call("gpu_draw_indirect", {buf, 28, 1, 0});
        call("gpu_draw_indirect", {buf, 0, 2, 1}); // two indexed draws: exactly 40 bytes
        call("gpu_draw_indirect", {buf, 4, 2, 1});
        // Far more indexed draws than 40 bytes can hold, so the call is refused.
        call("gpu_draw_indirect", {buf, 0, 0x7FFFFFFF, 1});
        call("gpu_draw_indirect", {buf, 20, 1, 1});
        // Two plain draws need 32 of the 40 bytes.
        call("gpu_draw_indirect", {buf, 0, 2, 0});
        const std::string refused =
            "gpu_draw_indirect: no pass, not a buffer, or the draws don't fit in it\n";
        // Seven refusals: offsets 2, −4 and 28, counts 3 and 0, indexed at offset 4, and the huge
        // count.
        EXPECT_EQ(mark.since(),
                  refused + refused + refused + refused + refused + refused + refused);
        EXPECT_EQ(last_pass(s).commands,
                  (std::vector<std::string>{"DrawIndirect 24", "MultiDrawIndexedIndirect 0 2",
                                            "DrawIndexedIndirect 20", "MultiDrawIndirect 0 2"}));
        call("gpu_end");
        // A bundle has no multi-draw: one draw per record.
        put32(0x90000, 0);
        call("gpu_bundle_begin", {0x90000, 1, 0});
        // Two plain draws at offset 4 become records at offsets 4 and 20, 16 bytes apart. Two
        // indexed draws at offset 0 become offsets 0 and 20.
        call("gpu_draw_indirect", {buf, 4, 2, 0});
        call("gpu_draw_indirect", {buf, 0, 2, 1});
        EXPECT_EQ(s->rec.bundles.back().commands,
                  (std::vector<std::string>{"DrawIndirect 4", "DrawIndirect 20",
                                            "DrawIndexedIndirect 0", "DrawIndexedIndirect 20"}));
        call("gpu_release", {value("gpu_bundle_end")});
        call("gpu_submit");
        finish(s);
    });
}

// ---- submission ----

TEST(GpuPasses, SubmitFinishesTheSharedEncoder) {
    // Submission ends the open pass, finishes and releases the shared encoder, and counts
    // submissions.
    in_child("submit", [] {
        fake::State *s = started();
        size_t calls = s->rec.calls.size();
        call("gpu_submit");
        // With nothing recorded, submit makes no library calls at all.
        EXPECT_EQ(s->rec.calls.size(), calls) << "no work, nothing submitted";
        int32_t tex = target();
        call("gpu_pass", {tex, 0, 0, 1});
        WGPUCommandEncoder first = gpu::g_encoder;
        call("gpu_submit");
        // After submit, the encoder and render pass are cleared and the submission count reaches
        // 1.
        EXPECT_EQ(gpu::g_encoder, nullptr);
        EXPECT_EQ(gpu::g_render_pass, nullptr);
        EXPECT_EQ(gpu::g_last_submission, 1u);
        // The last six library calls, in order: end and release the pass, finish, submit, then
        // release the command buffer and the encoder.
        std::vector<std::string> tail(s->rec.calls.end() - 6, s->rec.calls.end());
        EXPECT_EQ(tail,
                  (std::vector<std::string>{"RenderPassEncoderEnd", "RenderPassEncoderRelease",
                                            "CommandEncoderFinish", "QueueSubmitForIndex",
                                            "CommandBufferRelease", "CommandEncoderRelease"}));
        call("gpu_pass", {tex, 0, 0, 1});
        EXPECT_NE(gpu::g_encoder, first) << "the next pass makes a new encoder";
        // A bundle being recorded is left alone.
        put32(0x90000, 0);
        // The bundle begins while the pass from the previous gpu_pass is still open. Submit ends
        // that pass, leaves the bundle alone, and makes submission 2.
        call("gpu_bundle_begin", {0x90000, 1, 0});
        call("gpu_submit");
        EXPECT_NE(gpu::g_bundle, nullptr);
        EXPECT_EQ(gpu::g_last_submission, 2u);
        call("gpu_release", {value("gpu_bundle_end")});
        finish(s);
    });
}

// ---- bundles ----

TEST(GpuPasses, Bundles) {
    // Format codes 0 to 5 map in order to the six formats below. A third argument of 1 adds a
    // Depth32Float depth format.
    in_child("bundles", [] {
        fake::State *s = started();
        uint32_t codes[] = {0, 1, 2, 3, 4, 5};
        memcpy(&g_memory[0x90000], codes, sizeof codes);
        call("gpu_bundle_begin", {0x90000, 6, 1});
        const fake::Record::Bundle &b = s->rec.bundles.back();
        EXPECT_EQ(b.formats, (std::vector<WGPUTextureFormat>{
                                 WGPUTextureFormat_RGBA8Unorm, WGPUTextureFormat_BGRA8Unorm,
                                 WGPUTextureFormat_R8Unorm, WGPUTextureFormat_R32Float,
                                 WGPUTextureFormat_RGBA16Float, WGPUTextureFormat_RGBA32Float}));
        EXPECT_EQ(b.depth, WGPUTextureFormat_Depth32Float);
        EXPECT_EQ(b.samples, 1u);
        EXPECT_FALSE(b.depth_read_only);
        EXPECT_FALSE(b.stencil_read_only);
        LogMark mark;
        // Only one bundle records at a time. The refusal keeps the first bundle, which the next
        // gpu_bundle_end returns.
        call("gpu_bundle_begin", {0x90000, 1, 0});
        EXPECT_EQ(mark.since(), "gpu_bundle_begin: a bundle is already being recorded\n");
        int32_t h = value("gpu_bundle_end");
        EXPECT_GT(h, 0);
        EXPECT_EQ(gpu::g_objects[h].kind, uint32_t(gpu::K_BUNDLE));
        // The bundle object is recorded with 0 bytes.
        EXPECT_EQ(gpu::g_objects[h].bytes, 0u);

        // Zero colour formats are accepted when a depth format is asked for.
        call("gpu_bundle_begin", {0x90000, 0, 1});
        EXPECT_EQ(s->rec.bundles.back().formats.size(), 0u) << "depth only";
        call("gpu_release", {value("gpu_bundle_end")});

        mark = LogMark();
        // Code 6 and −1 are outside 0 to 5, so both are refused as not colour formats.
        put32(0x90100, 6);
        call("gpu_bundle_begin", {0x90100, 1, 0});
        put32(0x90100, uint32_t(-1));
        call("gpu_bundle_begin", {0x90100, 1, 0});
        // Zero formats with no depth is refused. The gpu_bundle_end that follows then has nothing
        // to end and returns 0.
        call("gpu_bundle_begin", {0x90000, 0, 0});
        EXPECT_EQ(value("gpu_bundle_end"), 0);
        // The double returns null for the next bundle-encoder creation, which the bridge logs as
        // "no bundle".
        s->inject("DeviceCreateRenderBundleEncoder", fake::INJ_NULL);
        call("gpu_bundle_begin", {0x90000, 1, 0});
        EXPECT_EQ(mark.since(), "gpu_bundle_begin: not a colour format\n"
                                "gpu_bundle_begin: not a colour format\n"
                                "gpu_bundle_begin: no targets and no depth\n"
                                "gpu_bundle_end: no bundle being recorded\n"
                                "gpu_bundle_begin: no bundle\n");
        EXPECT_EQ(gpu::g_bundle, nullptr);

        // A finish the library refuses still ends the recording.
        call("gpu_bundle_begin", {0x90000, 1, 0});
        // A validation error injected on finish makes gpu_bundle_end return 0 and log two lines.
        // g_bundle is cleared anyway, so a new bundle can begin.
        s->inject("RenderBundleEncoderFinish", fake::INJ_VALIDATION);
        mark = LogMark();
        EXPECT_EQ(value("gpu_bundle_end"), 0);
        EXPECT_EQ(mark.since(), "GPU: injected validation error in RenderBundleEncoderFinish\n"
                                "QUARN GPU: gpu_bundle_end failed -- GPU: injected validation "
                                "error in RenderBundleEncoderFinish\n");
        EXPECT_EQ(gpu::g_bundle, nullptr);
        call("gpu_bundle_begin", {0x90000, 1, 0});
        EXPECT_NE(gpu::g_bundle, nullptr) << "a new bundle can begin";
        h = value("gpu_bundle_end");
        EXPECT_GT(h, 0);

        // Running a bundle in a render pass.
        int32_t tex = target();
        call("gpu_pass", {tex, 0, 0, 0});
        call("gpu_bundle_run", {h});
        // A texture handle is refused as a bundle, leaving only the one ExecuteBundles command.
        call("gpu_bundle_run", {tex});
        EXPECT_EQ(last_error(), "gpu_bundle_run: no render pass, or not a bundle");
        EXPECT_EQ(last_pass(s).commands, (std::vector<std::string>{"ExecuteBundles 1"}));
        call("gpu_submit");
        // As with pass targets, more than 8 formats, or a list running past memory, traps instead
        // of logging.
        EXPECT_EQ(call("gpu_bundle_begin", {0x90000, 9, 0}).trap,
                  "gpu_bundle_begin: 0 to 8 targets");
        // 8 bytes remain but 3 codes need 12.
        EXPECT_EQ(call("gpu_bundle_begin", {end_of_memory() - 8, 3, 0}).trap,
                  "gpu_bundle_begin: formats out of bounds");
        finish(s);
    });
}

// ---- timestamps ----

TEST(GpuPasses, TimestampSlotsAreTakenByTheNextPass) {
    // gpu_time_pass arms one slot, and the next pass that begins takes it. Slot n uses timestamp
    // indices 2n and 2n+1, so slot 5 gives 10 and 11.
    in_child("time slots", [] {
        fake::State *s = started();
        int32_t tex = target();
        call("gpu_time_pass", {5});
        call("gpu_pass", {tex, 0, 0, 0});
        EXPECT_TRUE(last_pass(s).has_timestamps);
        EXPECT_EQ(last_pass(s).ts_begin, 10u);
        EXPECT_EQ(last_pass(s).ts_end, 11u);
        call("gpu_pass", {tex, 0, 0, 0});
        // The slot is used once, so a later pass has no timestamps until another is armed.
        EXPECT_FALSE(last_pass(s).has_timestamps) << "only the first pass is timed";
        call("gpu_time_pass", {31});
        call("gpu_compute_pass");
        EXPECT_TRUE(last_pass(s).has_timestamps);
        EXPECT_EQ(last_pass(s).ts_begin, 62u);
        // Slots outside 0 to 31 are ignored, and the pass gets no timestamps.
        for (int64_t slot : {32ll, -1ll, 0x7FFFFFFFll}) {
            call("gpu_time_pass", {slot});
            call("gpu_pass", {tex, 0, 0, 0});
            EXPECT_FALSE(last_pass(s).has_timestamps) << slot;
        }
        call("gpu_time_pass", {0});
        // The refused pass begins nothing, so slot 0 goes to the next pass.
        call("gpu_pass", {12345, 0, 0, 0}); // refused: no pass begins, the slot stays armed
        call("gpu_pass", {tex, 0, 0, 0});
        EXPECT_EQ(last_pass(s).ts_begin, 0u);
        EXPECT_TRUE(last_pass(s).has_timestamps);
        // One bit per slot used: 5, 31 and 0.
        EXPECT_EQ(gpu::g_times_used, (1u << 5) | (1u << 31) | 1u);
        call("gpu_submit");

        // gpu_times: at most 32 values, -1.0 where no time is valid.
        gpu::g_times_valid = 1u << 3;
        gpu::g_times_ms[3] = 2.5f;
        // Fills memory with 0x55 so the test can spot any bytes gpu_times did or did not write.
        memset(&g_memory[0x90000], 0x55, 200);
        // A request for 40 values is capped at 32. Every slot whose bit is clear reads −1.0.
        EXPECT_EQ(value("gpu_times", {0x90000, 40}), 32);
        for (int i = 0; i < 32; i++) {
            float f;
            memcpy(&f, &g_memory[0x90000 + 4 * i], 4);
            EXPECT_EQ(f, i == 3 ? 2.5f : -1.0f) << i;
        }
        // 32 floats fill bytes 0 to 127, so byte 128 keeps its fill.
        EXPECT_EQ(g_memory[0x90000 + 128], 0x55) << "nothing past 32 values";
        EXPECT_EQ(value("gpu_times", {0x90000, 2}), 2);
        EXPECT_EQ(value("gpu_times", {0x90000, 0}), 0);
        // Counts of zero or below write nothing and return 0.
        EXPECT_EQ(value("gpu_times", {0x90000, -5}), 0);
        // 3 floats need 12 bytes but only 8 remain, so it traps. 2 floats fit exactly.
        EXPECT_EQ(call("gpu_times", {end_of_memory() - 8, 3}).trap,
                  "gpu_times: buffer out of bounds");
        EXPECT_EQ(call("gpu_times", {end_of_memory() - 8, 2}).trap, "");
        finish(s);
    });
    in_child("no timestamps", [] {
        fake::State *s = load(DOUBLE);
        // The double is told to lack timestamp support before gpu_available is called.
        s->script.has_timestamps = false;
        EXPECT_EQ(value("gpu_available"), 1);
        int32_t tex = target();
        // Without timestamp support, arming a slot does nothing: no pass is timed, no bit is set,
        // and gpu_times returns 0 without writing.
        call("gpu_time_pass", {1});
        call("gpu_pass", {tex, 0, 0, 0});
        EXPECT_FALSE(last_pass(s).has_timestamps);
        EXPECT_EQ(gpu::g_times_used, 0u);
        memset(&g_memory[0x90000], 0x55, 8);
        EXPECT_EQ(value("gpu_times", {0x90000, 2}), 0);
        EXPECT_EQ(g_memory[0x90000], 0x55) << "nothing written";
        call("gpu_submit");
        finish(s);
    });
}

// Without a library every recording import does nothing, and the bridge never starts twice.
TEST(GpuPasses, NothingWithoutTheLibrary) {
    in_child("no library", [] {
        // This time the double is loaded as NO_LIBRARY, so the bridge has no GPU library behind
        // it.
        load(NO_LIBRARY);
        put32(0x90000, 1);
        for (const char *name :
             {"gpu_pass", "gpu_compute_pass", "gpu_pipeline", "gpu_bind", "gpu_vertices",
              "gpu_indices", "gpu_draw", "gpu_draw_indexed", "gpu_draw_indirect", "gpu_dispatch",
              "gpu_viewport", "gpu_scissor", "gpu_end", "gpu_submit", "gpu_time_pass",
              "gpu_bundle_end", "gpu_bundle_run", "gpu_screen", "gpu_present"}) {
            // Every import gets five arguments of 1, whatever it takes. None may trap, and each
            // must return 0 or −12345.
            Result r = call(name, {1, 1, 1, 1, 1});
            EXPECT_EQ(r.trap, "") << name;
            EXPECT_EQ(r.value == -12345 || r.value == 0, true) << name;
        }
        EXPECT_EQ(value("gpu_times", {0x90000, 4}), 0);
        // Called with a valid list of one entry, so nothing traps and nothing is drawn.
        call("gpu_pass_targets", {0x90000, 1, 0, 0, 0});
        call("gpu_bundle_begin", {0x90000, 1, 0});
        // Exactly one log line in the whole run: the missing-library message, despite all the
        // calls above.
        EXPECT_EQ(log_count("this Vantrel has no GPU support installed (libwgpu_native.so)"), 1);
        EXPECT_EQ(g_log.size(), 1u);
    });
}

} // namespace
