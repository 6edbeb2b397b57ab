// The GPU bridge's bounded waits on the test double: an answer that never comes ends the wait
// after 5 s with its time-out message, and an answer that comes after the wait gave up lands in
// memory that is still the bridge's. The cases run at once, each in its own process.
#include "gpu_fixture.h"

using namespace gpu_test;

namespace {

int64_t elapsed_ms(int64_t since_ns) { return (gpu::now_ns() - since_ns) / 1000000; }

TEST(GpuWaits, EveryWaitEndsAfterFiveSeconds) {
    in_children({
        {"adapter never answers",
         [] {
             fake::State *s = load(DOUBLE);
             s->script.adapter = fake::ANSWER_NEVER;
             int64_t t = gpu::now_ns();
             EXPECT_EQ(value("gpu_available"), 0);
             EXPECT_GE(elapsed_ms(t), 5000);
             EXPECT_LT(elapsed_ms(t), 30000);
             EXPECT_EQ(last_error(), "there is no graphics card here that WebGPU can use");
             EXPECT_EQ(log_count("there is no graphics card here that WebGPU can use"), 1);
             finish(s);
         }},
        {"device never answers",
         [] {
             fake::State *s = load(DOUBLE);
             s->script.device = fake::ANSWER_NEVER;
             int64_t t = gpu::now_ns();
             EXPECT_EQ(value("gpu_available"), 0);
             EXPECT_GE(elapsed_ms(t), 5000);
             EXPECT_EQ(last_error(), "the graphics card wouldn't open a device");
             finish(s);
         }},
        {"scope never answers, then late",
         [] {
             fake::State *s = load(DOUBLE);
             ASSERT_EQ(value("gpu_available"), 1);
             s->inject("DevicePopErrorScope", fake::INJ_SILENT);
             s->inject("DeviceCreateBuffer", fake::INJ_VALIDATION);
             int64_t t = gpu::now_ns();
             EXPECT_EQ(value("gpu_buffer", {64, 0}), 0);
             EXPECT_GE(elapsed_ms(t), 5000);
             EXPECT_EQ(last_error(), "the GPU stopped answering");
             EXPECT_EQ(log_count("the GPU stopped answering"), 1);
             // The late answer (with the injected error) comes during the next wait.
             s->release_held();
             EXPECT_EQ(value("gpu_sampler", {0, 0}), 1);
             EXPECT_EQ(last_error(), "GPU: injected validation error in DeviceCreateBuffer");
             EXPECT_EQ(value("gpu_sampler", {0, 0}), 2);
             finish(s);
         }},
        {"map never answers, then late",
         [] {
             fake::State *s = load(DOUBLE);
             ASSERT_EQ(value("gpu_available"), 1);
             int32_t b = value("gpu_buffer", {64, 0});
             s->inject("BufferMapAsync", fake::INJ_SILENT | fake::INJ_MAP_ERROR);
             int64_t t = gpu::now_ns();
             EXPECT_EQ(value("gpu_buffer_read", {b, 0, 100, 8}), 0);
             EXPECT_GE(elapsed_ms(t), 5000);
             EXPECT_EQ(last_error(), "the GPU stopped answering");
             s->release_held();
             EXPECT_EQ(value("gpu_sampler", {0, 0}), 2);
             EXPECT_EQ(last_error(), "reading from the GPU: injected map failure");
             finish(s);
         }},
        {"a frame's slot never comes back, then late",
         [] {
             fake::State *s = load(DOUBLE);
             s->script.slow_gpu = true;
             ASSERT_EQ(value("gpu_available"), 1);
             int32_t screen = value("gpu_screen", {8, 2});
             s->inject("BufferMapAsync", fake::INJ_SILENT);
             call("gpu_pass", {screen, 0, 0xFF000001, 1});
             int64_t t = gpu::now_ns();
             call("gpu_present", {2});
             EXPECT_GE(elapsed_ms(t), 5000);
             EXPECT_EQ(last_error(), "the GPU stopped answering");
             EXPECT_TRUE(g_published.empty());
             EXPECT_TRUE(gpu_frames_pending()) << "the present went on; the slot stays in flight";
             // The next frame in that slot gives the stuck buffers up and uses new ones; their
             // late answer no longer counts.
             call("gpu_present", {2}); // the other slot
             size_t buffers = s->rec.buffers.size();
             t = gpu::now_ns();
             call("gpu_pass", {screen, 0, 0xFF000003, 1});
             call("gpu_present", {2});
             EXPECT_GE(elapsed_ms(t), 5000) << "it waited for the stuck slot once more";
             EXPECT_EQ(s->rec.buffers.size(), buffers + 2) << "new read-back and time buffers";
             s->release_held();
             gpu_poll_frames();
             ASSERT_EQ(g_published.size(), 2u);
             EXPECT_EQ(g_published[1].pixels[0], 3) << "the third frame, not the stuck first";
             EXPECT_FALSE(gpu_frames_pending());
             finish(s);
         }},
    });
}

} // namespace
