// The image commands under a desktop host's threads: the processing thread draws, copies and
// pastes images while a render thread copies the pixel layer out through the host's exports.
// Run under ThreadSanitizer in CI; QX_STRESS_SECONDS sets the length (default 2).
#include "ext_bridge.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include "quillexcore/checksums.h"

using namespace ext_test;

namespace {

int stress_seconds() {
    const char *s = getenv("QX_STRESS_SECONDS");
    int n = s != nullptr ? atoi(s) : 0;
    return n > 0 ? n : 2;
}

// A w x h P6 whose samples change with the pixel.
std::string ppm(unsigned w, unsigned h) {
    std::string s = "P6 " + std::to_string(w) + " " + std::to_string(h) + " 255\n";
    for (unsigned i = 0; i < w * h; ++i)
        s += {char(i), char(i * 3), char(i * 7)};
    return s;
}

class ImageThreads : public ApcBridge {};

TEST_F(ImageThreads, DrawsCopiesAndPastesAgainstLayerCopies) {
    write_file(cache_ + "/big.ppm", ppm(160, 90));
    const std::string small = ppm(17, 9);
    std::string b64((small.size() + 2) / 3 * 4 + 1, '\0');
    b64.resize(size_t(b64_encode(b64.data(), b64.size(), small.data(), small.size())));
    std::string round;
    for (int i = 0; i < 10; ++i) {
        // Each round reaches further, so that the layer grows (its buffer is replaced) while the
        // host copies it.
        round += apc("Quillex:C;DrawPPM;DX=" + std::to_string(i * 13) +
                     ";DY=" + std::to_string(i * 7) + ";big.ppm");
        round += apc("Quillex:C;DrawPPMBlob;FX;ZX=2;ZY=3;DX=-3;" + b64);
        round += apc("Quillex:P;Copy;SX=5;SY=5;SW=40;SH=30;B=1");
        round += apc("Quillex:P;Paste;B=1;FY;DX=" + std::to_string(200 + i) +
                     ";DY=" + std::to_string(i * 11));
    }
    const auto deadline = steady::now() + std::chrono::seconds(stress_seconds());
    std::atomic<bool> stop{false};
    std::atomic<long> copied{0};
    std::thread render([&] {
        std::vector<uint32_t> px;
        while (!stop.load()) {
            int w = 0, h = 0;
            quillex_get_sixel_dimensions(&w, &h);
            px.assign(size_t(w) * size_t(h) + 1, 0);
            int x, y, cw, ch, lw, lh;
            // The size may change between the two calls: the copy then answers -1.
            if (quillex_copy_sixel_pixels(px.data(), w, h, w, 1, &x, &y, &cw, &ch, &lw, &lh) > 0)
                copied.fetch_add(1);
            quillex_get_sixel_buffer(px.data(), int(px.size()));
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    int sessions = 0;
    while (steady::now() < deadline) {
        playing_peer peer(round, 20000);
        ASSERT_TRUE(connect_raw(peer.port()));
        process_until(round.size(), 20000);
        quillex_disconnect(); // frees the slots
        ++sessions;
    }
    stop.store(true);
    render.join();
    EXPECT_GT(sessions, 0);
    EXPECT_GT(copied.load(), 0);
    // The widest and lowest drawing: the 160 x 90 image at (9 * 13, 9 * 7).
    EXPECT_EQ(linux_vidkit_get_pixel_width(), 9 * 13 + 160);
    EXPECT_EQ(linux_vidkit_get_pixel_height(), 9 * 7 + 90);
}

} // namespace
