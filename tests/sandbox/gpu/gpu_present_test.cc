// Presentation on the test double: the screen texture, gpu_present's read-back through two
// slots and publication, timestamps carried by frames, and the direct presentation into a host
// window (with the Xlib double standing in for an X server).
#include "gpu_fixture.h"

using namespace gpu_test;

namespace {

// Loads the test double, lets an optional script change the double's behaviour before any gpu call
// reaches it, and checks that the module reports the GPU as available. Every test starts here so
// that a failed start shows up at once rather than as a confusing later mismatch.
fake::State *started(const std::function<void(fake::Script &)> &script = nullptr) {
    fake::State *s = load(DOUBLE);
    if (script)
        script(s->script);
    EXPECT_EQ(value("gpu_available"), 1);
    return s;
}

// The screen cleared to a colour and presented; the frame's pixels are B, G, R, A bytes.
void clear_and_present(int32_t screen, uint32_t argb, uint32_t flags) {
    // The pass arguments are the screen handle, 0, the clear colour and 1; the same four-value
    // shape is used wherever a test clears the screen directly through gpu_pass.
    call("gpu_pass", {screen, 0, argb, 1});
    call("gpu_present", {flags});
}

// Builds the pixels a cleared frame should hold, one pixel at a time in byte order B, G, R, A. For
// example, 0xFF204080 gives 0x80, 0x40, 0x20, 0xFF for each pixel, so a 100 by 3 frame is 1200
// bytes with no row padding.
std::vector<uint8_t> solid(uint32_t w, uint32_t h, uint32_t argb) {
    std::vector<uint8_t> v;
    for (uint32_t i = 0; i < w * h; i++)
        v.insert(v.end(),
                 {uint8_t(argb), uint8_t(argb >> 8), uint8_t(argb >> 16), uint8_t(argb >> 24)});
    return v;
}

// The first blue byte of each published frame, which the tests use to tell frames apart.
std::vector<int> published_marks() {
    // A frame with no pixels is marked -1 so that an empty publication stays visible in the list
    // instead of being skipped. Because the colours the tests clear to keep their mark in the low
    // byte, the mark of 0xFF000002 is 2.
    std::vector<int> v;
    for (const Frame &f : g_published)
        v.push_back(f.pixels.empty() ? -1 : f.pixels[0]);
    return v;
}

// The frame buffer capacity is set to 1024 by 768 before the start, so the size checks in
// gpu_screen are measured against it.
TEST(GpuPresent, ScreenTexture) {
    in_child("screen", [] {
        g_cap_w = 1024, g_cap_h = 768;
        fake::State *s = started();
        // Asking twice for the same size must return the same handle, so a caller can ask every
        // frame without making a new texture each time.
        int32_t a = value("gpu_screen", {640, 480});
        ASSERT_GT(a, 0);
        EXPECT_EQ(value("gpu_screen", {640, 480}), a);
        const WGPUTextureDescriptor &d = s->rec.textures.back();
        EXPECT_EQ(d.format, WGPUTextureFormat_BGRA8Unorm);
        EXPECT_EQ(d.usage, WGPUTextureUsage_CopySrc | WGPUTextureUsage_TextureBinding |
                               WGPUTextureUsage_RenderAttachment);
        EXPECT_EQ(d.mipLevelCount, 1u);
        call("gpu_release", {a});
        // gpu_release on the screen handle leaves the object table entry as a texture, and its
        // pixels stay readable through the double.
        EXPECT_EQ(gpu::g_objects[a].kind, uint32_t(gpu::K_TEXTURE))
            << "the module cannot release it";
        auto *old = static_cast<WGPUTexture>(gpu::g_objects[a].object);
        uint32_t w, h;
        EXPECT_NE(s->texture_bytes(old, 0, &w, &h), nullptr);
        // A new size replaces the screen, and the old texture is released by the module itself,
        // which the following texture_bytes check confirms.
        int32_t b = value("gpu_screen", {800, 600});
        EXPECT_GT(b, 0);
        EXPECT_EQ(gpu::g_screen, b);
        EXPECT_EQ(s->texture_bytes(old, 0, &w, &h), nullptr) << "the old texture is released";
        EXPECT_EQ(gpu::g_objects[b].width, 800);
        // Each refused size is checked on its own: zero width, zero height, one pixel wider or
        // taller than 1024 by 768, and a negative width. Every one of them returns 0 and sets the
        // same error.
        for (auto wh : {std::pair{0, 480}, {640, 0}, {1025, 10}, {10, 769}, {-1, 10}}) {
            EXPECT_EQ(value("gpu_screen", {wh.first, wh.second}), 0);
            EXPECT_EQ(last_error(), "gpu_screen: bigger than the frame buffer holds");
        }
        EXPECT_EQ(gpu::g_screen, b) << "a refused size keeps the screen";
        // The bounds are inclusive, so exactly 1024 by 768 is accepted and becomes the screen.
        int32_t c = value("gpu_screen", {1024, 768});
        EXPECT_GT(c, 0) << "the capacity itself fits";
        EXPECT_EQ(gpu::g_screen, c);
        finish(s);
    });
}

// gpu_present is refused before any screen exists. The submit count and the empty publication list
// show that nothing reached the GPU and nothing was published.
TEST(GpuPresent, PresentWithoutAScreen) {
    in_child("no screen", [] {
        fake::State *s = started();
        int submits = s->rec.submits;
        call("gpu_present", {0});
        EXPECT_EQ(last_error(), "gpu_present: ask for the screen with gpu_screen first");
        EXPECT_EQ(s->rec.submits, submits);
        EXPECT_TRUE(g_published.empty());
        finish(s);
    });
}

// Rows in the copy to the read-back buffer must be padded to a multiple of 256 bytes, while the
// published frame keeps width, height and pitch in its header. A 100-pixel row is 400 bytes, which
// rounds up to 512; three rows need 1536 bytes.
TEST(GpuPresent, RowsArePaddedForTheCopyAndNotInTheFrame) {
    in_child("pitch", [] {
        fake::State *s = started();
        int32_t screen = value("gpu_screen", {100, 3});
        clear_and_present(screen, 0xFF204080, 1);
        ASSERT_EQ(s->rec.texture_copies.size(), 1u);
        const auto &c = s->rec.texture_copies[0];
        EXPECT_EQ(c.layout.bytesPerRow, 512u) << "400 raised to a multiple of 256";
        EXPECT_EQ(c.layout.rowsPerImage, 3u);
        EXPECT_EQ(c.layout.offset, 0u);
        EXPECT_EQ(c.src.mipLevel, 0u);
        EXPECT_EQ(c.src.aspect, WGPUTextureAspect_All);
        EXPECT_EQ(c.extent.width, 100u);
        EXPECT_EQ(c.extent.height, 3u);
        EXPECT_EQ(c.extent.depthOrArrayLayers, 1u);
        // The read-back buffer is the second-to-last buffer made, because the present makes it
        // just before the slot's timestamp buffer.
        const WGPUBufferDescriptor &rb = s->rec.buffers[s->rec.buffers.size() - 2];
        EXPECT_EQ(rb.size, 512u * 3) << "the read-back buffer";
        EXPECT_EQ(rb.usage, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
        // The whole padded buffer is mapped, not only the 400 visible bytes of each row.
        EXPECT_EQ(s->rec.maps.back().size, 512u * 3);
        ASSERT_EQ(g_published.size(), 1u) << "a fast GPU: collected at once";
        const Frame &f = g_published[0];
        EXPECT_EQ(f.width, 100u);
        EXPECT_EQ(f.height, 3u);
        EXPECT_EQ(f.pitch, 512u);
        EXPECT_EQ(f.flags, 1u);
        // The published pixels equal solid(100, 3, ...), which holds 400 bytes per row, so the
        // 512-byte pitch of the copy does not show up in the frame's pixel data.
        EXPECT_EQ(f.pixels, solid(100, 3, 0xFF204080));
        EXPECT_EQ(gpu::g_encoder, nullptr) << "submitted";
        // A width that is already a multiple of 64 pixels keeps its pitch; the buffer is reused.
        size_t buffers = s->rec.buffers.size();
        // 64 pixels is 256 bytes per row, already a multiple of 256, so the pitch stays 256 with
        // no padding.
        int32_t wide = value("gpu_screen", {64, 2});
        clear_and_present(wide, 0xFF000001, 0);
        EXPECT_EQ(s->rec.texture_copies.back().layout.bytesPerRow, 256u);
        // Flag 6 is used here; the tests elsewhere use 2 to make gpu_present wait and publish
        // before it returns, and 4 to ask for direct presentation.
        clear_and_present(wide, 0xFF000002, 6);
        // Two presents at the new size use both slots. Only the second slot needs new buffers, so
        // exactly two buffers are added.
        EXPECT_EQ(s->rec.buffers.size(), buffers + 2)
            << "the other slot's read-back and timestamp buffers; the first slot's is reused";
        // All three frames are published in the order they were presented. The first mark is 0x80,
        // the blue byte of 0xFF204080.
        EXPECT_EQ(published_marks(), (std::vector<int>{0x80, 1, 2}));
        EXPECT_EQ(g_published[1].flags, 0u);
        finish(s);
    });
}

// The slow GPU double leaves work unfinished until the module polls with a wait, so these tests
// can watch frames stay in flight between presents.
TEST(GpuPresent, ThreePresentsWithoutPolling) {
    in_child("three presents", [] {
        fake::State *s = started([](fake::Script &sc) { sc.slow_gpu = true; });
        int32_t screen = value("gpu_screen", {8, 2});
        // Both slots get their buffers first: making one waits for all the GPU's work.
        clear_and_present(screen, 0xFF00000A, 2);
        // Both warm-up presents use flag 2, so each one is collected before the next begins, and
        // afterwards both slots own their buffers.
        clear_and_present(screen, 0xFF00000B, 2);
        g_published.clear();
        s->rec.polls.clear();
        // The first frame's submission index is remembered so the test can later check that a
        // waiting poll named exactly that submission.
        clear_and_present(screen, 0xFF000001, 0);
        uint64_t first = gpu::g_last_submission;
        clear_and_present(screen, 0xFF000002, 0);
        // With two slots, two unpolled frames can be in flight at once without blocking.
        EXPECT_TRUE(g_published.empty()) << "both frames still travel";
        EXPECT_TRUE(gpu_frames_pending());
        gpu_poll_frames();
        EXPECT_TRUE(g_published.empty()) << "a poll does not wait";
        for (const auto &p : s->rec.polls)
            EXPECT_FALSE(p.wait) << "nothing waited yet";
        s->rec.polls.clear();
        clear_and_present(screen, 0xFF000003, 0); // reuses the first frame's slot
        bool waited_for_first = false;
        // A third present needs the first frame's slot, so it must wait for that frame's
        // submission to finish. The poll records show a waiting poll carrying that submission's
        // index.
        for (const auto &p : s->rec.polls)
            waited_for_first |= p.wait && p.has_index && p.index == first;
        EXPECT_TRUE(waited_for_first) << "a waiting poll for the first frame's submission";
        EXPECT_EQ(published_marks(), (std::vector<int>{1})) << "the first frame, published first";

        // A waiting present: the second frame is waited for; then the third and fourth are
        // ready together, and only the newer is shown.
        clear_and_present(screen, 0xFF000004, 2);
        // Marks 1, 2, 4: frame 3 was ready together with frame 4 and was dropped, so an older
        // frame never follows a newer one.
        EXPECT_EQ(published_marks(), (std::vector<int>{1, 2, 4}));
        EXPECT_FALSE(gpu_frames_pending());
        finish(s);
    });
}

// The flag under test is 2, which makes gpu_present return only after its own frame has been
// published.
TEST(GpuPresent, WaitAndPublishFlag) {
    in_child("wait flag", [] {
        fake::State *s = started([](fake::Script &sc) { sc.slow_gpu = true; });
        int32_t screen = value("gpu_screen", {8, 2});
        // These two presents only prepare buffers for both slots, and their frames are cleared
        // from the list before the checks begin.
        clear_and_present(screen, 0xFF00000A, 2); // both slots get their buffers
        clear_and_present(screen, 0xFF00000B, 2);
        g_published.clear();
        // A present without the flag leaves frame 7 in flight on the slow GPU.
        clear_and_present(screen, 0xFF000007, 0);
        EXPECT_TRUE(g_published.empty());
        // Frame 7 finishes while frame 9 is being waited for. Only the newest frame is published,
        // so frame 7 never appears.
        clear_and_present(screen, 0xFF000009, 2);
        EXPECT_EQ(published_marks(), (std::vector<int>{9}))
            << "the new picture is in the frame file when gpu_present returns; the older one, "
               "ready at the same time, is given up";
        EXPECT_FALSE(gpu_frames_pending());
        finish(s);
    });
}

// Publication never goes backwards in time: once a newer frame has been shown, an older frame that
// finishes later is thrown away.
TEST(GpuPresent, OlderFramesAreNeverShownAfterNewerOnes) {
    in_child("order", [] {
        fake::State *s = started([](fake::Script &sc) { sc.slow_gpu = true; });
        int32_t screen = value("gpu_screen", {8, 2});
        // A silent injection holds back the map callback of the next mapping, so the first frame's
        // read-back stays pending after the GPU is done.
        s->inject("BufferMapAsync", fake::INJ_SILENT); // the first frame's mapping lingers
        clear_and_present(screen, 0xFF000001, 0);
        clear_and_present(screen, 0xFF000002, 0);
        // A waiting device poll, sent straight through the library wrapper, lets the GPU finish
        // both submissions.
        gpu::w.DevicePoll(gpu::g_device, 1, nullptr); // the GPU finishes both
        gpu_poll_frames();
        EXPECT_EQ(published_marks(), (std::vector<int>{2}));
        EXPECT_TRUE(gpu_frames_pending());
        // Releasing the held callback finally completes the first frame's mapping. It arrives
        // after frame 2 was shown, so it is discarded and the slot becomes free.
        s->release_held();
        gpu_poll_frames();
        EXPECT_EQ(published_marks(), (std::vector<int>{2})) << "the older frame is not shown";
        EXPECT_FALSE(gpu_frames_pending());
        finish(s);
    });
}

// Each timed pass slot n uses the timestamp pair 2n and 2n+1, and its results go at offset n times
// 256 in the resolve buffer. Adjacent slots are resolved together as one run.
TEST(GpuPresent, TimestampRuns) {
    in_child("runs", [] {
        fake::State *s = started([](fake::Script &sc) {
            // Bit 1 makes pair 1 end before it begins, and the 2.0 period means each tick counts
            // as 2 ns.
            sc.backwards_pairs = 1u << 1;
            sc.timestamp_period = 2.0f;
        });
        int32_t screen = value("gpu_screen", {8, 2});
        // Slots 0, 1 and 5 each time one clear pass, leaving a gap between slot 1 and slot 5.
        for (int64_t slot : {0, 1, 5}) {
            call("gpu_time_pass", {slot});
            call("gpu_pass", {screen, 0, 0xFF000000, 1});
        }
        call("gpu_present", {0});
        // Slots 0 and 1 are adjacent and form one run of 4 queries starting at query 0. Slot 5
        // forms a second run of 2 queries starting at query 10, resolved at offset 5 times 256,
        // that is 1280.
        ASSERT_EQ(s->rec.resolves.size(), 2u) << "two runs: pairs 0 to 1, and 5";
        EXPECT_EQ(s->rec.resolves[0].first, 0u);
        EXPECT_EQ(s->rec.resolves[0].count, 4u);
        EXPECT_EQ(s->rec.resolves[0].offset, 0u);
        EXPECT_EQ(s->rec.resolves[1].first, 10u);
        EXPECT_EQ(s->rec.resolves[1].count, 2u);
        EXPECT_EQ(s->rec.resolves[1].offset, 5u * 256);
        // The copies into the slot's 512-byte timestamp buffer (the last two copies).
        ASSERT_GE(s->rec.copies.size(), 2u);
        // Each run is copied from the resolve buffer into the slot's own 512-byte buffer, which
        // packs 16 bytes per pair.
        const auto &c0 = s->rec.copies[s->rec.copies.size() - 2], &c1 = s->rec.copies.back();
        EXPECT_EQ(c0.src_offset, 0u);
        EXPECT_EQ(c0.dst_offset, 0u);
        EXPECT_EQ(c0.size, 32u);
        // For slot 5 the copy reads from 1280 (5 times 256), writes to 80 (5 times 16) and moves
        // 16 bytes, two 8-byte timestamps. The first run moves 32 bytes, four timestamps.
        EXPECT_EQ(c1.src_offset, 1280u);
        EXPECT_EQ(c1.dst_offset, 80u);
        EXPECT_EQ(c1.size, 16u);
        EXPECT_EQ(gpu::g_times_used, 0u);
        // After the frame is collected, g_times_used is back to 0, and only the pairs whose end is
        // not before their begin are marked valid.
        EXPECT_EQ(gpu::g_times_valid, (1u << 0) | (1u << 5)) << "pair 1 ends before it begins";
        memset(&g_memory[0x90000], 0, 32);
        // gpu_times writes 8 floats at the given guest address and returns how many it wrote; the
        // area is zeroed first so that every written value can be checked.
        EXPECT_EQ(value("gpu_times", {0x90000, 8}), 8);
        float t[8];
        memcpy(t, &g_memory[0x90000], sizeof t);
        // The double reports 150 ticks for each pair. At 2 ns per tick that is 300 ns, which the
        // division by 1e6 turns into 0.0003 ms.
        EXPECT_FLOAT_EQ(t[0], float(150 * 2.0 / 1e6)) << "150 ticks of 2 ns";
        EXPECT_FLOAT_EQ(t[5], float(150 * 2.0 / 1e6));
        // Slot 1 (backwards), unused slots and the slots past 5 all read -1, marking a time that
        // has no value.
        for (int i : {1, 2, 3, 4, 6, 7})
            EXPECT_EQ(t[i], -1.0f) << i;

        // A frame without timed passes maps no timestamps and keeps the times.
        size_t maps = s->rec.maps.size();
        call("gpu_present", {0});
        // Only the picture's read-back buffer is mapped, one map, and the earlier times stay
        // valid.
        EXPECT_EQ(s->rec.maps.size(), maps + 1);
        EXPECT_EQ(gpu::g_times_valid, (1u << 0) | (1u << 5));
        // Pairs 31 and 30: one run at the end of the resolve buffer.
        for (int64_t slot : {31, 30}) {
            // A compute pass can be timed just like a render pass.
            call("gpu_time_pass", {slot});
            call("gpu_compute_pass");
        }
        call("gpu_present", {0});
        // Slots 30 and 31 are adjacent, so they form one run: first query 60, 4 queries, at offset
        // 30 times 256. It sits at the end of the resolve buffer's 32 slots.
        EXPECT_EQ(s->rec.resolves.back().first, 60u);
        EXPECT_EQ(s->rec.resolves.back().count, 4u);
        EXPECT_EQ(s->rec.resolves.back().offset, 30u * 256);
        // The new frame's times replace the old mask completely instead of being added to it.
        EXPECT_EQ(gpu::g_times_valid, (1u << 30) | (1u << 31));
        finish(s);
    });
}

// Each child below injects one failure and then checks both the reported error and that later
// frames still work.
TEST(GpuPresent, FailedMaps) {
    in_child("map error", [] {
        fake::State *s = started();
        int32_t screen = value("gpu_screen", {8, 2});
        // A mapping that ends in error drops that frame, reports the library's text under the
        // prefix shown, and frees its slot.
        s->inject("BufferMapAsync", fake::INJ_MAP_ERROR);
        clear_and_present(screen, 0xFF000001, 0);
        EXPECT_TRUE(g_published.empty());
        EXPECT_EQ(last_error(), "reading the picture from the GPU: injected map failure");
        EXPECT_FALSE(gpu_frames_pending()) << "the slot is free again";
        clear_and_present(screen, 0xFF000002, 0);
        clear_and_present(screen, 0xFF000003, 0);
        EXPECT_EQ(published_marks(), (std::vector<int>{2, 3}));
        finish(s);
    });
    // An aborted mapping drops the frame without setting an error.
    in_child("map aborted", [] {
        fake::State *s = started();
        int32_t screen = value("gpu_screen", {8, 2});
        // Only the status differs from the error case above; the frame is still not published.
        s->inject("BufferMapAsync", fake::INJ_MAP_ABORTED);
        clear_and_present(screen, 0xFF000001, 0);
        EXPECT_TRUE(g_published.empty());
        EXPECT_EQ(last_error(), "") << "an aborted mapping is no error";
        finish(s);
    });
    // If the read-back buffer cannot be made, the present stops before submitting and logs its own
    // line after the library's validation text.
    in_child("no room", [] {
        fake::State *s = started();
        int32_t screen = value("gpu_screen", {8, 2});
        int submits = s->rec.submits;
        s->inject("DeviceCreateBuffer", fake::INJ_VALIDATION);
        size_t lines = g_log.size();
        clear_and_present(screen, 0xFF000001, 0);
        EXPECT_EQ(last_error(), "gpu_present: no room to read the picture back");
        EXPECT_EQ(g_log.back(), "gpu_present: no room to read the picture back");
        // Exactly two log lines are added, the library's text first, then the module's, and the
        // module's is also the last error.
        EXPECT_EQ(g_log.size(), lines + 2) << "the library's text, then ours:\n" << log_text();
        EXPECT_EQ(s->rec.submits, submits) << "nothing submitted";
        clear_and_present(screen, 0xFF000002, 0);
        EXPECT_EQ(published_marks(), (std::vector<int>{2}));
        finish(s);
    });
}

// A frame whose commands the library refuses at the submission (here a vertex buffer bound at
// an offset that is not a multiple of 4) is not published: the last good frame stays, nothing
// is read back, and the library's text is the error. The next good frame is shown as usual.
TEST(GpuPresent, RefusedFrameIsNotPublished) {
    // The whole refused-frame case runs once without waiting (flags 0) and once with the
    // wait-and-publish flag (flags 2).
    const char kRefused[] = "GPU: setVertexBuffer: offset 2 is not a multiple of 4";
    for (uint32_t flags : {0u, 2u})
        in_child("refused, flags " + std::to_string(flags), [&] {
            fake::State *s = started();
            int32_t screen = value("gpu_screen", {8, 2});
            int32_t vertices = value("gpu_buffer", {64, 1});
            clear_and_present(screen, 0xFF000001, flags);
            ASSERT_EQ(published_marks(), (std::vector<int>{1}));
            size_t maps = s->rec.maps.size();
            int submits = s->rec.submits;
            // The refused frame carries a timed pass, so the test can check that its times are
            // never marked valid.
            call("gpu_time_pass", {0});
            call("gpu_pass", {screen, 0, 0xFF000002, 1});
            // Binding the vertex buffer at offset 2, which is not a multiple of 4, is what the
            // library refuses when the frame is submitted.
            call("gpu_vertices", {0, vertices, 2});
            call("gpu_present", {flags});
            EXPECT_EQ(s->rec.submits, submits + 1) << "submitted and refused";
            EXPECT_EQ(s->rec.maps.size(), maps) << "nothing to read back";
            EXPECT_FALSE(gpu_frames_pending());
            EXPECT_EQ(published_marks(), (std::vector<int>{1})) << "the last good frame stays";
            EXPECT_EQ(last_error(), kRefused);
            EXPECT_EQ(log_count(kRefused), 1) << log_text();
            EXPECT_EQ(gpu::g_times_valid, 0u) << "no times from a frame that did not run";
            // Later frames add the waiting flag so each one is published before the next check.
            for (uint32_t mark : {3u, 4u})
                clear_and_present(screen, 0xFF000000 | mark, flags | 2);
            EXPECT_EQ(published_marks(), (std::vector<int>{1, 3, 4}));
            finish(s);
        });
}

// Before each publication the frame size is checked against the host's frame file. A frame that
// does not fit is dropped rather than written past the file's end.
TEST(GpuPresent, FramesNeverWritePastTheFrameFile) {
    in_child("capacity", [] {
        fake::State *s = started();
        // 64 by 48 fits the default capacity when gpu_screen checks it; the capacity is shrunk
        // only afterwards.
        int32_t screen = value("gpu_screen", {64, 48});
        g_cap_w = 32; // the host's frame file is smaller than the frame (it cannot happen
                      // through gpu_screen; the publication checks again all the same)
        clear_and_present(screen, 0xFF000001, 0);
        EXPECT_TRUE(g_published.empty());
        // Once the capacity is large enough again, the next frame is published normally.
        g_cap_w = 640;
        clear_and_present(screen, 0xFF000002, 0);
        EXPECT_EQ(published_marks(), (std::vector<int>{2}));
        finish(s);
    });
}

// A device lost while polling for a waiting present makes the GPU unavailable for good.
TEST(GpuPresent, DeviceLostDuringAPresent) {
    in_child("lost", [] {
        fake::State *s = started([](fake::Script &sc) { sc.slow_gpu = true; });
        int32_t screen = value("gpu_screen", {8, 2});
        clear_and_present(screen, 0xFF000001, 0);
        // The loss is injected into the device poll that the flag-2 present makes while waiting
        // for its frame.
        s->inject("DevicePoll", fake::INJ_LOSE_DEVICE);
        clear_and_present(screen, 0xFF000002, 2);
        EXPECT_EQ(last_error(), "the GPU went away: the device was lost for the test");
        EXPECT_EQ(value("gpu_available"), 0);
        EXPECT_FALSE(gpu_frames_pending());
        size_t calls = s->rec.calls.size();
        // After the loss, presents, screen requests and polls all return without making a single
        // library call.
        clear_and_present(screen, 0xFF000003, 2);
        EXPECT_EQ(value("gpu_screen", {8, 2}), 0);
        gpu_poll_frames();
        // The error stays the loss message; the later calls after the loss add no errors of their
        // own.
        EXPECT_EQ(s->rec.calls.size(), calls) << "nothing reaches the library any more";
        EXPECT_EQ(last_error(), "the GPU went away: the device was lost for the test");
        finish(s);
    });
}

// ---- direct presentation ----

// A surface request as the host sends it.
std::string request(uint32_t kind, uint64_t parent, int32_t x, int32_t y, int32_t w, int32_t h) {
    // Request layout used here: a 32-bit kind at byte 0, bytes 4 to 7 left zero, a 64-bit parent
    // window id at byte 8, and four 32-bit values x, y, width and height at bytes 16 to 31.
    std::string r(32, '\0');
    memcpy(&r[0], &kind, 4);
    memcpy(&r[8], &parent, 8);
    int32_t v[4] = {x, y, w, h};
    memcpy(&r[16], v, 16);
    return r;
}
// Hands the host's request bytes, with their length, to the module.
void send_request(const std::string &r) {
    gpu_set_surface(reinterpret_cast<const uint8_t *>(r.data()), uint32_t(r.size()));
}

// A started test double together with the Xlib double and a 64 by 48 screen, the setup every
// direct presentation test shares.
struct Direct {
    fake::State *s;
    fake_x11::State *x;
    int32_t screen;
};
// The Xlib double is loaded before the GPU double starts, and the screen is made last, once the
// GPU is available.
Direct direct_started(const std::function<void(fake::Script &)> &script = nullptr) {
    Direct d;
    d.x = load_x11();
    d.s = started(script);
    d.screen = value("gpu_screen", {64, 48});
    return d;
}

// True when the log contains the given line at least once.
bool logged(const std::string &line) { return log_count(line) > 0; }
const char kFallback[] = "QUARN GPU: can't present into the window; through the frame buffer";

// The two children check that the request for direct presentation is announced once, and that
// frames keep being read back until the host answers.
TEST(GpuDirect, AskedForOnceAndReadBackUntilARequestArrives) {
    in_child("want direct", [] {
        Direct d = direct_started();
        // Flag 4 asks for direct presentation. With no request yet, every frame is read back and
        // published, and no Xlib call is made.
        clear_and_present(d.screen, 0xFF000001, 4);
        clear_and_present(d.screen, 0xFF000002, 4);
        EXPECT_EQ(g_want_direct, (std::vector<uint8_t>{1})) << "sent once";
        EXPECT_EQ(published_marks(), (std::vector<int>{1, 2}));
        EXPECT_TRUE(d.x->calls.empty()) << "no Xlib without a request";
        clear_and_present(d.screen, 0xFF000003, 0);
        // A later present without flag 4 does not send the request again.
        EXPECT_EQ(g_want_direct.size(), 1u);
        finish(d.s);
    });
    in_child("only when asked", [] {
        Direct d = direct_started();
        // A request that is waiting is taken only by a present with flag 4, so this flag-0 frame
        // still goes through the frame file.
        send_request(request(2, 0x1000, 0, 0, 64, 48));
        clear_and_present(d.screen, 0xFF000001, 0);
        EXPECT_TRUE(g_want_direct.empty());
        EXPECT_TRUE(d.x->calls.empty()) << "a request is taken only by a present that asks";
        EXPECT_EQ(published_marks(), (std::vector<int>{1}));
        finish(d.s);
    });
}

// One child walks a single window through its whole life: created, shown, hidden, moved and
// resized, given a new parent, and dropped.
TEST(GpuDirect, RequestsForAWindow) {
    in_child("requests", [] {
        Direct d = direct_started();
        send_request(request(2, 0x1000, 10, 20, 64, 48));
        clear_and_present(d.screen, 0xFF000001, 4);
        // Window ids are printed in decimal: 4096 is the parent 0x1000, and 4194305 is the child
        // 0x400001. The child is created at the request's place and size.
        ASSERT_GE(d.x->calls.size(), 7u);
        // The first seven calls check the order: thread setup and the error handler come before
        // the display is opened, and the window is mapped and flushed, then synced, before the
        // surface is made.
        EXPECT_EQ(
            std::vector<std::string>(d.x->calls.begin(), d.x->calls.begin() + 7),
            (std::vector<std::string>{"XInitThreads", "XSetErrorHandler", "XOpenDisplay (null)",
                                      "XCreateSimpleWindow 4096 10 20 64 48 0",
                                      "XMapRaised 4194305", "XFlush", "XSync"}));
        EXPECT_EQ(d.x->problems, std::vector<std::string>{});
        EXPECT_TRUE(logged("QUARN GPU: presenting straight into the window (64x48)")) << log_text();
        ASSERT_EQ(d.s->rec.surfaces.size(), 1u);
        EXPECT_EQ(d.s->rec.surfaces[0].stype, uint32_t(WGPUSType_SurfaceSourceXlibWindow));
        EXPECT_NE(d.s->rec.surfaces[0].display, nullptr);
        EXPECT_EQ(d.s->rec.surfaces[0].window, 0x400001u);
        ASSERT_EQ(d.s->rec.configurations.size(), 1u);
        const WGPUSurfaceConfiguration &c = d.s->rec.configurations[0];
        EXPECT_EQ(c.format, WGPUTextureFormat_BGRA8Unorm);
        EXPECT_EQ(c.usage, WGPUTextureUsage_RenderAttachment);
        EXPECT_EQ(c.width, 64u);
        EXPECT_EQ(c.height, 48u);
        EXPECT_EQ(c.viewFormatCount, 0u);
        EXPECT_EQ(c.alphaMode, WGPUCompositeAlphaMode_Auto);
        EXPECT_EQ(c.presentMode, WGPUPresentMode_Fifo);
        EXPECT_EQ(d.s->rec.presents, 1);
        EXPECT_TRUE(g_published.empty()) << "drawn into the window, not read back";
        EXPECT_TRUE(d.s->rec.texture_copies.empty());
        // The blit: a pass clearing the surface texture, one pipeline, one bind group, 3 vertices.
        const fake::PassRecord &blit = d.s->rec.passes.back();
        ASSERT_EQ(blit.colors.size(), 1u);
        EXPECT_EQ(blit.colors[0].load, WGPULoadOp_Clear);
        EXPECT_EQ(blit.colors[0].clear.a, 0.0);
        EXPECT_EQ(blit.commands,
                  (std::vector<std::string>{"SetPipeline", "SetBindGroup 0", "Draw 3 1 0 0"}));
        const fake::RenderPipelineRecord &p = d.s->rec.render_pipelines.back();
        EXPECT_EQ(p.vertex_entry, "vs");
        EXPECT_EQ(p.fragment_entry, "fs");
        ASSERT_EQ(p.targets.size(), 1u);
        EXPECT_EQ(p.targets[0].format, WGPUTextureFormat_BGRA8Unorm);
        EXPECT_FALSE(p.targets[0].has_blend);
        EXPECT_FALSE(p.has_depth);
        EXPECT_TRUE(p.buffers.empty());
        const WGPUSamplerDescriptor &smp = d.s->rec.samplers.back();
        EXPECT_EQ(smp.addressModeU, WGPUAddressMode_ClampToEdge);
        EXPECT_EQ(smp.magFilter, WGPUFilterMode_Linear);
        EXPECT_EQ(smp.mipmapFilter, WGPUMipmapFilterMode_Nearest);
        EXPECT_EQ(smp.lodMaxClamp, 1.0f);
        EXPECT_EQ(smp.maxAnisotropy, 1u);

        // A second frame: nothing made again.
        size_t pipelines = d.s->rec.render_pipelines.size();
        clear_and_present(d.screen, 0xFF000002, 4);
        EXPECT_EQ(d.s->rec.presents, 2);
        EXPECT_EQ(d.s->rec.configurations.size(), 1u);
        EXPECT_EQ(d.s->rec.render_pipelines.size(), pipelines);

        // The same parent with width 0: the child hides and frames go to the frame file.
        d.x->calls.clear();
        // Width 0 with the same parent unmaps the child without destroying it, so later frames
        // fall back to the frame file.
        send_request(request(2, 0x1000, 5, 6, 0, 48));
        clear_and_present(d.screen, 0xFF000003, 4);
        EXPECT_EQ(d.x->calls,
                  (std::vector<std::string>{"XUnmapWindow 4194305", "XFlush", "XSync"}));
        EXPECT_EQ(published_marks(), (std::vector<int>{3}));
        EXPECT_EQ(d.s->rec.surfaces.size(), 1u) << "the surface stays";
        // A size again: the window comes back at its new place, the surface is configured anew.
        d.x->calls.clear();
        // A new size moves and resizes the same child, then maps it again. Because the size
        // changed, the surface is unconfigured once and configured at 32 by 16.
        send_request(request(2, 0x1000, 7, 8, 32, 16));
        clear_and_present(d.screen, 0xFF000004, 4);
        EXPECT_EQ(d.x->calls, (std::vector<std::string>{"XMoveResizeWindow 4194305 7 8 32 16",
                                                        "XMapRaised 4194305", "XFlush", "XSync"}));
        EXPECT_EQ(d.x->mapped.count(0x400001), 1u);
        EXPECT_EQ(d.s->rec.unconfigures, 1);
        ASSERT_EQ(d.s->rec.configurations.size(), 2u);
        EXPECT_EQ(d.s->rec.configurations[1].width, 32u);
        EXPECT_EQ(d.s->rec.configurations[1].height, 16u);
        EXPECT_EQ(d.s->rec.presents, 3);
        EXPECT_EQ(published_marks(), (std::vector<int>{3}));

        // A new parent: everything is made again there.
        d.x->calls.clear();
        // A different parent destroys the old child first (4194305), then creates a new one under
        // 8192, that is 0x2000, with a new surface.
        send_request(request(2, 0x2000, 0, 0, 16, 16));
        clear_and_present(d.screen, 0xFF000005, 4);
        EXPECT_EQ(d.x->calls[0], "XDestroyWindow 4194305");
        EXPECT_EQ(d.x->calls[2], "XCreateSimpleWindow 8192 0 0 16 16 0");
        EXPECT_EQ(d.s->rec.surfaces.size(), 2u);
        EXPECT_EQ(d.s->rec.presents, 4);

        // Kind 2 with parent 0 drops it all.
        send_request(request(2, 0, 0, 0, 16, 16));
        // With parent 0 the child 0x400002 is destroyed, the frame is read back and published, and
        // no surface present is added.
        clear_and_present(d.screen, 0xFF000006, 4);
        EXPECT_EQ(d.x->windows.count(0x400002), 0u) << "the child window is destroyed";
        EXPECT_EQ(published_marks(), (std::vector<int>{3, 6}));
        EXPECT_EQ(d.s->rec.presents, 4);
        EXPECT_EQ(d.x->problems, std::vector<std::string>{});
        finish(d.s);
    });
}

// These requests name no window, so the module makes no Xlib calls and keeps reading frames back.
TEST(GpuDirect, RequestsThatNameNoWindow) {
    in_child("no window", [] {
        Direct d = direct_started();
        std::string kind1 = request(1, 0x1000, 0, 0, 16, 16);
        // Cutting the request to 8 bytes keeps only the kind. The parent field is then absent and
        // counts as 0.
        std::string short8 = request(2, 0x1000, 0, 0, 16, 16).substr(0, 8);
        for (const std::string &r : {kind1, short8}) {
            send_request(r);
            clear_and_present(d.screen, 0xFF000001, 4);
        }
        EXPECT_TRUE(d.x->calls.empty()) << "an 8-byte payload has parent 0";
        EXPECT_EQ(g_published.size(), 2u);
        EXPECT_TRUE(d.s->rec.surfaces.empty());
        // A request with no size on a new parent: the window is made, frames use the file.
        send_request(request(2, 0x1000, 0, 0, 0, 0));
        clear_and_present(d.screen, 0xFF000002, 4);
        // A request with no size still creates the window, at 1 by 1. The surface is not
        // configured, so the frame is read back.
        EXPECT_EQ(d.x->calls[3], "XCreateSimpleWindow 4096 0 0 1 1 0");
        EXPECT_EQ(published_marks(), (std::vector<int>{1, 1, 2}));
        EXPECT_TRUE(d.s->rec.configurations.empty());
        finish(d.s);
    });
    // A request sent before the module is loaded is ignored, so the first direct present after
    // loading finds no request.
    in_child("before registration", [] {
        send_request(request(2, 0x1000, 0, 0, 16, 16)); // the bridge's locks do not exist yet
        Direct d = direct_started();
        clear_and_present(d.screen, 0xFF000001, 4);
        EXPECT_TRUE(d.x->calls.empty());
        finish(d.s);
    });
}

// Each child gives a window that cannot be presented into and expects the fallback log line and a
// read-back frame.
TEST(GpuDirect, Fallbacks) {
    in_child("bad parent", [] {
        Direct d = direct_started();
        // 0x9999 is a parent the Xlib double does not know, so making the child fails and this
        // frame falls back.
        send_request(request(2, 0x9999, 0, 0, 16, 16));
        clear_and_present(d.screen, 0xFF000001, 4);
        EXPECT_TRUE(logged(kFallback)) << log_text();
        EXPECT_TRUE(d.s->rec.surfaces.empty());
        EXPECT_EQ(published_marks(), (std::vector<int>{1}));
        EXPECT_FALSE(logged("QUARN GPU: presenting straight into the window (16x16)"));
        // A good parent afterwards works.
        send_request(request(2, 0x1000, 0, 0, 16, 16));
        clear_and_present(d.screen, 0xFF000002, 4);
        EXPECT_EQ(d.s->rec.presents, 1);
        EXPECT_EQ(published_marks(), (std::vector<int>{1}));
        finish(d.s);
    });
    // A parent id above 32 bits is refused before any Xlib call, instead of being cut down to a
    // valid-looking id.
    in_child("an id wider than X's", [] {
        Direct d = direct_started();
        send_request(request(2, 0x100001000ull, 0, 0, 16, 16)); // would be 0x1000 on the wire
        clear_and_present(d.screen, 0xFF000001, 4);
        EXPECT_EQ(log_count(kFallback), 1);
        EXPECT_TRUE(d.x->calls.empty());
        EXPECT_EQ(published_marks(), (std::vector<int>{1}));
        finish(d.s);
    });
    // When the parent disappears, the existing child goes with it; the next request for that
    // parent fails and the frame falls back.
    in_child("parent died", [] {
        Direct d = direct_started();
        send_request(request(2, 0x1000, 0, 0, 16, 16));
        clear_and_present(d.screen, 0xFF000001, 4);
        d.x->windows.clear(); // the host's window goes, and our child with it
        send_request(request(2, 0x1000, 4, 4, 16, 16));
        clear_and_present(d.screen, 0xFF000002, 4);
        EXPECT_EQ(log_count(kFallback), 1);
        EXPECT_EQ(published_marks(), (std::vector<int>{2}));
        finish(d.s);
    });
    // A missing display causes one fallback for each request, not for each frame. Both frames
    // after each request are still published, four in all.
    in_child("no display", [] {
        Direct d = direct_started();
        d.x->no_display = true;
        for (int i = 0; i < 2; i++) {
            send_request(request(2, 0x1000, 0, 0, 16, 16));
            clear_and_present(d.screen, 0xFF000001, 4);
            clear_and_present(d.screen, 0xFF000002, 4);
        }
        EXPECT_EQ(log_count(kFallback), 2) << "once per request";
        EXPECT_EQ(g_published.size(), 4u);
        finish(d.s);
    });
    // A null surface from the library makes the module destroy the child it just created; the
    // expectation of two remaining windows in the double reflects that.
    in_child("no surface", [] {
        Direct d = direct_started([](fake::Script &sc) { sc.surface_null = true; });
        send_request(request(2, 0x1000, 0, 0, 16, 16));
        clear_and_present(d.screen, 0xFF000001, 4);
        EXPECT_EQ(log_count(kFallback), 1);
        EXPECT_TRUE(d.x->windows.size() == 2) << "the child window is destroyed again";
        EXPECT_EQ(g_published.size(), 1u);
        finish(d.s);
    });
}

// One table row: the present modes the surface offers and the mode the module is expected to
// configure.
struct ModeRow {
    std::vector<WGPUPresentMode> offered;
    WGPUPresentMode chosen;
};

TEST(GpuDirect, PresentModeChoice) {
    // The rows expect Mailbox over Immediate and Immediate over Fifo. FifoRelaxed is not chosen
    // when Fifo is also offered, in whatever order the modes are listed.
    const ModeRow rows[] = {
        {{WGPUPresentMode_Fifo}, WGPUPresentMode_Fifo},
        {{WGPUPresentMode_Fifo, WGPUPresentMode_Mailbox}, WGPUPresentMode_Mailbox},
        {{WGPUPresentMode_Fifo, WGPUPresentMode_Immediate}, WGPUPresentMode_Immediate},
        {{WGPUPresentMode_Immediate, WGPUPresentMode_Mailbox, WGPUPresentMode_Fifo,
          WGPUPresentMode_FifoRelaxed},
         WGPUPresentMode_Mailbox},
        {{WGPUPresentMode_FifoRelaxed, WGPUPresentMode_Fifo}, WGPUPresentMode_Fifo},
    };
    // Each row runs in its own child with a fresh double, so no choice carries over between rows.
    for (const ModeRow &row : rows)
        in_child("modes", [row] {
            Direct d = direct_started([&](fake::Script &sc) { sc.present_modes = row.offered; });
            send_request(request(2, 0x1000, 0, 0, 16, 16));
            clear_and_present(d.screen, 0xFF000001, 4);
            ASSERT_EQ(d.s->rec.configurations.size(), 1u);
            EXPECT_EQ(d.s->rec.configurations[0].presentMode, row.chosen);
            finish(d.s);
        });
}

// One table row: the surface formats offered and the format the module should configure.
struct FormatRow {
    std::vector<WGPUTextureFormat> offered;
    WGPUTextureFormat chosen; // Undefined: never configured
};

TEST(GpuDirect, PlainFormatsBeforeSrgb) {
    // The first plain BGRA8 or RGBA8 format in the offered order wins over any sRGB one. With only
    // sRGB formats, or none, the surface is never configured.
    const FormatRow rows[] = {
        {{WGPUTextureFormat_BGRA8UnormSrgb, WGPUTextureFormat_BGRA8Unorm},
         WGPUTextureFormat_BGRA8Unorm},
        {{WGPUTextureFormat_RGBA8UnormSrgb, WGPUTextureFormat_RGBA8Unorm,
          WGPUTextureFormat_BGRA8Unorm},
         WGPUTextureFormat_RGBA8Unorm},
        {{WGPUTextureFormat_RGBA8UnormSrgb, WGPUTextureFormat_BGRA8UnormSrgb},
         WGPUTextureFormat_Undefined},
        {{}, WGPUTextureFormat_Undefined},
    };
    for (const FormatRow &row : rows)
        in_child("formats", [row] {
            Direct d = direct_started([&](fake::Script &sc) { sc.surface_formats = row.offered; });
            send_request(request(2, 0x1000, 0, 0, 16, 16));
            clear_and_present(d.screen, 0xFF000001, 4);
            clear_and_present(d.screen, 0xFF000002, 4);
            // With no usable format, both frames are read back, and the capabilities are read once
            // per present, two reads for two frames.
            if (row.chosen == WGPUTextureFormat_Undefined) {
                EXPECT_TRUE(d.s->rec.configurations.empty());
                EXPECT_EQ(published_marks(), (std::vector<int>{1, 2}));
                size_t reads = 0;
                for (const std::string &c : d.s->rec.calls)
                    reads += c == "SurfaceGetCapabilities";
                EXPECT_EQ(reads, 2u) << "each present tries again";
            } else {
                ASSERT_EQ(d.s->rec.configurations.size(), 1u);
                EXPECT_EQ(d.s->rec.configurations[0].format, row.chosen);
                EXPECT_EQ(d.s->rec.render_pipelines.back().targets[0].format, row.chosen)
                    << "the blit is made for the surface's format";
                EXPECT_TRUE(g_published.empty());
            }
            finish(d.s);
        });
}

// Seven frames meet the scripted statuses in order. Only the success statuses present into the
// window; every other status makes that frame be read back.
TEST(GpuDirect, SurfaceTextureStatuses) {
    in_child("statuses", [] {
        Direct d = direct_started([](fake::Script &sc) {
            // Frames 1, 3, 5 and 7 get a success status, optimal or suboptimal, and are presented.
            // Frames 2, 4 and 6 get Outdated, Lost and Timeout and are published through the frame
            // file.
            sc.texture_statuses = {WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal,
                                   WGPUSurfaceGetCurrentTextureStatus_Outdated,
                                   WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal,
                                   WGPUSurfaceGetCurrentTextureStatus_Lost,
                                   WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal,
                                   WGPUSurfaceGetCurrentTextureStatus_Timeout,
                                   WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal};
        });
        send_request(request(2, 0x1000, 0, 0, 16, 16));
        for (int frame = 1; frame <= 7; frame++)
            clear_and_present(d.screen, 0xFF000000 | uint32_t(frame), 4);
        EXPECT_EQ(published_marks(), (std::vector<int>{2, 4, 6}))
            << "outdated, lost and timed out: read back";
        // The four presents are frames 1, 3, 5 and 7. The two extra configurations follow Outdated
        // and Lost, while a suboptimal texture is presented without configuring again.
        EXPECT_EQ(d.s->rec.presents, 4);
        EXPECT_EQ(d.s->rec.configurations.size(), 3u)
            << "configured at first, and again after outdated and after lost, not after a "
               "time-out";
        EXPECT_EQ(d.s->rec.unconfigures, 0);
        finish(d.s);
    });
}

// A failure while setting up direct presentation sends only that frame to the read-back; the next
// present tries the setup again.
TEST(GpuDirect, FailuresLeaveTheFrameToTheReadBack) {
    in_child("swapchain", [] {
        Direct d = direct_started();
        send_request(request(2, 0x1000, 0, 0, 16, 16));
        // The injected error makes configuring the surface fail, which the module logs as a
        // swapchain failure.
        d.s->inject("SurfaceConfigure", fake::INJ_VALIDATION);
        clear_and_present(d.screen, 0xFF000001, 4);
        EXPECT_TRUE(logged("QUARN GPU: direct present: the swapchain failed -- GPU: injected "
                           "validation error in SurfaceConfigure"))
            << log_text();
        clear_and_present(d.screen, 0xFF000002, 4);
        EXPECT_EQ(published_marks(), (std::vector<int>{1}));
        // Frame 1 is published through the read-back; frame 2 configures again, presents, and is
        // not published.
        EXPECT_EQ(d.s->rec.presents, 1) << "the next present configures again";
        finish(d.s);
    });
    in_child("blit", [] {
        Direct d = direct_started();
        send_request(request(2, 0x1000, 0, 0, 16, 16));
        d.s->inject("DeviceCreateRenderPipeline", fake::INJ_VALIDATION);
        clear_and_present(d.screen, 0xFF000001, 4);
        EXPECT_TRUE(logged("QUARN GPU: direct present: the blit failed -- GPU: injected "
                           "validation error in DeviceCreateRenderPipeline"))
            << log_text();
        clear_and_present(d.screen, 0xFF000002, 4);
        EXPECT_EQ(published_marks(), (std::vector<int>{1}));
        EXPECT_EQ(d.s->rec.presents, 1) << "the next present makes the blit again";
        finish(d.s);
    });
    // A failed capabilities read sends frame 1 through the frame file; once it works again, frame
    // 2 is presented directly.
    in_child("capabilities", [] {
        Direct d = direct_started([](fake::Script &sc) { sc.capabilities_fail = true; });
        send_request(request(2, 0x1000, 0, 0, 16, 16));
        clear_and_present(d.screen, 0xFF000001, 4);
        d.s->script.capabilities_fail = false;
        clear_and_present(d.screen, 0xFF000002, 4);
        EXPECT_EQ(published_marks(), (std::vector<int>{1}));
        EXPECT_EQ(d.s->rec.presents, 1);
        finish(d.s);
    });
    // Timed passes in a directly presented frame are still resolved and collected, even though its
    // pixels are never read back.
    in_child("timestamps still travel", [] {
        Direct d = direct_started();
        send_request(request(2, 0x1000, 0, 0, 16, 16));
        call("gpu_time_pass", {2});
        clear_and_present(d.screen, 0xFF000001, 4);
        EXPECT_TRUE(g_published.empty());
        // Slot 2 alone becomes valid, one timed pass in the frame.
        EXPECT_EQ(gpu::g_times_valid, 1u << 2) << "a directly presented frame carries its times";
        finish(d.s);
    });
}

// A refused frame does not reach the window either: the surface texture it took is given the
// screen as the refused commands left it (the last good frame) in a submission of its own, and
// presented, so the window keeps that frame.
TEST(GpuDirect, RefusedFrameLeavesTheLastGoodOneInTheWindow) {
    // Offset 6 is not a multiple of 4, so the library refuses the frame's submission.
    in_child("refused", [] {
        Direct d = direct_started();
        int32_t vertices = value("gpu_buffer", {64, 1});
        send_request(request(2, 0x1000, 0, 0, 16, 16));
        clear_and_present(d.screen, 0xFF000001, 4);
        ASSERT_EQ(d.s->rec.presents, 1);
        int submits = d.s->rec.submits;
        size_t passes = d.s->rec.passes.size();
        // This frame is drawn with gpu_pass directly, so the refused commands and the blit share
        // one encoder.
        call("gpu_pass", {d.screen, 0, 0xFF000002, 1});
        call("gpu_vertices", {0, vertices, 6});
        call("gpu_present", {4});
        EXPECT_EQ(last_error(), "GPU: setVertexBuffer: offset 6 is not a multiple of 4");
        EXPECT_EQ(d.s->rec.submits, submits + 2) << "the refused frame, then the blit alone";
        // Three passes are added: two in the refused frame's encoder and the blit alone in a new
        // encoder, which the next check compares against the second of them.
        ASSERT_EQ(d.s->rec.passes.size(), passes + 3);
        const fake::PassRecord &again = d.s->rec.passes.back();
        EXPECT_NE(again.encoder, d.s->rec.passes[passes + 1].encoder) << "a new encoder";
        EXPECT_EQ(again.commands,
                  (std::vector<std::string>{"SetPipeline", "SetBindGroup 0", "Draw 3 1 0 0"}));
        EXPECT_EQ(d.s->rec.presents, 2);
        EXPECT_TRUE(g_published.empty());
        // A good frame after the refused one presents normally.
        clear_and_present(d.screen, 0xFF000003, 4);
        EXPECT_EQ(d.s->rec.presents, 3);
        EXPECT_EQ(last_error(), "GPU: setVertexBuffer: offset 6 is not a multiple of 4")
            << "the blit alone was not refused";
        finish(d.s);
    });
}

// Shutting down destroys the child window and unconfigures the surface, leaving nothing behind in
// the Xlib double.
TEST(GpuDirect, ShutDownDropsTheWindow) {
    in_child("stop", [] {
        Direct d = direct_started();
        send_request(request(2, 0x1000, 0, 0, 16, 16));
        clear_and_present(d.screen, 0xFF000001, 4);
        EXPECT_EQ(d.x->windows.count(0x400001), 1u);
        // The window and the unconfigure count are checked after finish, because the shutdown is
        // what removes them.
        finish(d.s); // the double checks that the surface is gone
        EXPECT_EQ(d.x->windows.count(0x400001), 0u);
        EXPECT_EQ(d.s->rec.unconfigures, 1);
    });
}

} // namespace
