// Image commands that make the host allocate, decode and zoom hundreds of megabytes of pixels, as
// a hostile board would send them: a screen copy waits for none of that work, and the layer ends
// as the same commands leave it when each runs where it stands (slow: not run under
// ThreadSanitizer).
#include "image_background_util.h"

namespace {

using namespace image_background;

struct hold_case {
    const char *what;
    std::string stream;
    bool needs_jxl;
};

// What one processing call may put into the layer here: a band of a large picture, and a small
// paste done where it stands. Putting one 8192 x 8192 picture into the layer in one hold is 32
// times that.
constexpr uint64_t CALL_PIXELS = 2 * IMAGE_BAND_PIXELS;

// A lossless 8192 x 8192 JPEG XL of 21 KB (drawn whole, and loaded into a slot that is pasted
// whole, mirrored, and then a rectangle around its ramp plain), and ten 64-fold zooms of a
// 128 x 128 picture in one batch, each mirrored and cropped its own way so that the order shows
// in the last one.
TEST_F(ImageBackground, HugePicturesHoldNoScreenCopy) {
    const std::string jxl = read_file(QX_TEST_DATA_DIR "/images/grey_8192.jxl");
    ASSERT_FALSE(jxl.empty());
    std::string pastes = apc("Quillex:C;LoadPPMBlob;B=1;" + b64_of(pattern_ppm(128, 128, 3)));
    for (int i = 0; i < 10; ++i)
        pastes += apc("Quillex:P;Paste;B=1;ZX=64;ZY=64" + std::string(i % 2 ? ";FX" : "") +
                      std::string(i % 3 ? "" : ";FY") + ";DX=-" + std::to_string(i * 5) + ";DY=-" +
                      std::to_string(i * 3));
    const hold_case cases[] = {
        {"an 8192 x 8192 JPEG XL drawn",
         apc("Quillex:C;DrawJXLBlob;DX=-3;DY=-5;" + b64_of(jxl)) + "drawn", true},
        {"an 8192 x 8192 JPEG XL loaded, then pasted whole mirrored and a part of it plain",
         apc("Quillex:C;LoadJXLBlob;B=0;" + b64_of(jxl)) + apc("Quillex:P;Paste;B=0;FX;FY") +
             apc("Quillex:P;Paste;B=0;SX=280;SY=480;SW=120;SH=100;DX=40;DY=60") + "pasted",
         true},
        {"ten pastes zoomed 64 times in one batch", pastes + "zoomed", false},
    };
    const bool jxl_ok = apc_image_jxl_supported();
    for (const hold_case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_jxl && !jxl_ok) {
            printf("skipped \"%s\": libjxl is not loadable (package libjxl0.7)\n", c.what);
            continue;
        }
        const std::vector<piece> pieces = {{c.stream, nullptr}};
        const uint64_t total = c.stream.size();
        // A deadline for a hang, not a speed: ten pictures of 8192 x 8192 put into the layer in
        // bands took over two minutes on two loaded cores.
        const hold_figures f = play(
            pieces, [total] { return all_processed(total); }, 900s);
        printf("%s: screen copies %zu, longest %.1f ms, p99 %.1f ms; longest processing call "
               "%.1f ms of CPU; in one call at most %llu pixels, during one screen copy %llu\n",
               c.what, f.copy_ms.size(), f.longest(), f.p99(), f.call_cpu_ms,
               static_cast<unsigned long long>(f.most_pixels),
               static_cast<unsigned long long>(f.copy_pixels));
        ASSERT_TRUE(f.done) << "the commands were not carried out in time";
        // What a screen copy waited for is counted, not timed: the call in progress (the next
        // one gives way to it), and perhaps one more that began before its figure was read.
        EXPECT_GT(f.most_pixels, 0u) << "nothing was put into the layer where it was counted";
        EXPECT_LE(f.most_pixels, CALL_PIXELS) << "pixels put into the layer in one call";
        EXPECT_LE(f.copy_pixels, 2 * CALL_PIXELS) << "pixels put while one screen copy waited";
        const picture bridge = bridge_picture();
        const picture sync = synchronous(pieces);
        EXPECT_TRUE(saw_wait_) << "no command's work ran in the background";
        EXPECT_NE(sync.layer, 0u) << "nothing was drawn";
        EXPECT_EQ(bridge.width, sync.width);
        EXPECT_EQ(bridge.layer, sync.layer) << "the layer differs from the synchronous one";
        EXPECT_EQ(bridge.screen, sync.screen);
    }
}

// A disconnect while an 8192 x 8192 JPEG XL is being decoded gives the decode up: it returns in a
// fraction of the decode's time, and nothing is drawn.
TEST_F(ImageBackground, ADisconnectGivesUpAJpegXlDecode) {
    if (!apc_image_jxl_supported())
        GTEST_SKIP() << "libjxl is not loadable (package libjxl0.7)";
    const std::string jxl = read_file(QX_TEST_DATA_DIR "/images/grey_8192.jxl");
    ASSERT_FALSE(jxl.empty());
    const auto t0 = clock_type::now();
    apc_image_free_pixels(
        apc_image_decode_jxl(reinterpret_cast<const uint8_t *>(jxl.data()), jxl.size()));
    const double decode_ms =
        std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
    double disconnect_ms = -1;
    const std::vector<piece> pieces = {
        {apc("Quillex:C;DrawJXLBlob;" + b64_of(jxl)) + "held", [&disconnect_ms] {
             if (apc_deferred() != APC_DEFERRED_BUSY)
                 return;
             const auto d0 = clock_type::now();
             quillex_disconnect();
             disconnect_ms =
                 std::chrono::duration<double, std::milli>(clock_type::now() - d0).count();
         }}};
    const hold_figures f = play(
        pieces, [&disconnect_ms] { return disconnect_ms >= 0; }, 60s);
    ASSERT_TRUE(f.done) << "the disconnect did not come while the decode ran";
    printf("decode %.0f ms, disconnect during the decode %.0f ms\n", decode_ms, disconnect_ms);
    EXPECT_LT(disconnect_ms, decode_ms / 2);
    EXPECT_EQ(layer_width(), 0);
    EXPECT_FALSE(stream_waits());
}

} // namespace
