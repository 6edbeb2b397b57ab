// Image commands whose work runs in the background keep the remote's order: the stream waits
// behind them, so what comes after a draw (a store read, text, a clear screen, another draw, a
// ZMODEM start) acts after it, and what the host does meanwhile (a resize, a disconnect) is not
// undone when the draw's work ends; a Copy read in bands sees a host's change of the layer whole.
// Each stream is played by a loopback peer through the bridge while a host thread copies the
// screen, and compared with the same bytes run synchronously.
#include "image_background_util.h"

namespace {

using namespace image_background;

// Pictures large enough to be decoded in the background (over 64 KiB of P6) or composed there
// (a zoom of over a million pixels), small enough for ThreadSanitizer.
const std::string k_big_a = pattern_ppm(160, 150, 1);
const std::string k_big_b = pattern_ppm(150, 160, 2);

std::string draw_blob(const std::string &options, const std::string &ppm) {
    return apc("Quillex:C;DrawPPMBlob;" + options + b64_of(ppm));
}

struct order_case {
    const char *what;
    std::function<void(const std::string &cache)> setup; // before each run
    std::vector<piece> pieces;
    bool acts_while_waiting; // the first piece's action must come while the stream waits
    bool draws;              // something shows in the layer at the end
};

TEST_F(ImageBackground, CommandsAfterABackgroundDrawActAfterIt) {
    bool waited = false;
    const std::function<void()> resize = [&waited] {
        waited = stream_waits();
        quillex_set_terminal_size(100, 30);
    };
    const std::function<void()> clear = [&waited] {
        waited = stream_waits();
        quillex_clear_screen();
    };
    const order_case cases[] = {
        {"a draw of a file right after its store reads the new file",
         [](const std::string &cache) { write_file(cache + "/pic.ppm", k_big_b); },
         {{apc("Quillex:C;S;pic.ppm;" + b64_of(k_big_a)) +
               apc("Quillex:C;DrawPPM;DX=4;DY=4;pic.ppm") + "after the draw",
           nullptr}},
         false,
         true},
        {"text, a clear screen and an overlapping draw after a draw",
         nullptr,
         {{draw_blob("", k_big_a) + "text\r\n\x1b[2J" + draw_blob("DX=100;DY=50;", k_big_b) +
               "after both",
           nullptr}},
         false,
         true},
        {"a zoomed paste, then text over it and a mirrored paste",
         nullptr,
         {{apc("Quillex:C;LoadPPMBlob;B=1;" + b64_of(pattern_ppm(40, 30, 5))) +
               apc("Quillex:P;Paste;B=1;ZX=30;ZY=40") + "over the paste\r\n" +
               apc("Quillex:P;Paste;B=1;FX;FY;ZX=26;ZY=41;DX=-7") + "end",
           nullptr}},
         false,
         true},
        {"a resize while a draw waits: the draw is not put on the new layer",
         nullptr,
         {{draw_blob("DX=8;", k_big_a), resize}, {"after the resize", nullptr}},
         true,
         false},
        {"a clear screen while a draw waits: the draw is not put back",
         nullptr,
         {{draw_blob("", k_big_a), clear}, {"held behind the draw", nullptr}},
         true,
         false},
    };
    for (const order_case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.setup)
            c.setup(cache_);
        waited = false;
        const uint64_t total = joined(c.pieces).size();
        const hold_figures f = play(
            c.pieces, [total] { return all_processed(total); }, 60s);
        ASSERT_TRUE(f.done) << "the stream was not carried out in time";
        EXPECT_TRUE(saw_wait_) << "no command's work ran in the background";
        if (c.acts_while_waiting) {
            EXPECT_TRUE(waited) << "the host's call did not come while the draw waited";
        }
        for (int n : waiting_while_busy_)
            EXPECT_GT(n, 0) << "a waiting stream must count as data waiting";
        const picture bridge = bridge_picture();
        if (c.setup)
            c.setup(cache_);
        const picture sync = synchronous(c.pieces);
        EXPECT_EQ(sync.layer != 0, c.draws);
        EXPECT_EQ(bridge.layer, sync.layer) << "the layer differs from the synchronous one";
        EXPECT_EQ(bridge.screen, sync.screen);
    }
}

// A Copy of a large rectangle reads the layer in bands, a call each, with the stream waiting; a
// host call that changes the layer between two bands makes the Copy read the layer again as it is
// then (as though the call had come first), never rows of two different layers or rows beyond a
// resized one: a cleared layer (the screen cleared, a new screen mode) gives a black picture of
// the layer's size, a dropped one (the terminal resized, the session ended) an empty slot, and no
// change the picture. Reading again is still done in bands: no call reads more than a band of the
// layer, nor writes more (the paste before the Copy goes in bands too), whatever a band costs on
// the machine. A host that clears the screen again and again while the Copy is read cannot keep
// the stream waiting for ever.
TEST_F(ImageBackground, AHostChangeBetweenTheBandsOfACopyIsSeenWhole) {
    std::atomic<bool> stop_clearing{false};
    std::thread clearer;
    enum class result { empty, black, picture };
    struct change_case {
        const char *what;
        int zoom; // of the 128 x 128 picture pasted into the layer
        std::function<void()> change;
        result slot; // slot 0 at the end
        bool banded; // no call may read more than a band of the layer
    } cases[] = {
        {"the layer cleared", 16, [] { linux_vidkit_clear_pixels(); }, result::black, true},
        {"the terminal resized", 16, [] { quillex_set_terminal_size(100, 30); }, result::empty,
         true},
        {"nothing changed", 32, [] {}, result::picture, true},
        {"a large layer cleared", 32, [] { linux_vidkit_clear_pixels(); }, result::black, true},
        {"the screen of a large layer cleared", 32, [] { quillex_clear_screen(); }, result::black,
         true},
        {"the screen mode set", 16, [] { quillex_set_screen_mode(0); }, result::black, true},
        {"the session ended", 16, [] { quillex_disconnect(); }, result::empty, true},
        {"the screen cleared from another thread again and again", 32,
         [&] {
             clearer = std::thread([&] {
                 while (!stop_clearing.load()) {
                     quillex_clear_screen();
                     std::this_thread::sleep_for(200us);
                 }
             });
         },
         result::black, false},
    };
    for (const change_case &c : cases) {
        SCOPED_TRACE(c.what);
        stop_clearing.store(false);
        bool waited = false;
        const std::string zoom = std::to_string(c.zoom);
        const std::vector<piece> pieces = {
            {apc("Quillex:C;LoadPPMBlob;B=1;" + b64_of(pattern_ppm(128, 128, 7))) +
                 apc("Quillex:P;Paste;B=1;ZX=" + zoom + ";ZY=" + zoom),
             nullptr},
            {apc("Quillex:P;Copy;B=0") + "after the copy",
             [&] {
                 waited = stream_waits();
                 c.change();
             },
             300},
        };
        const uint64_t total = joined(pieces).size();
        const hold_figures f = play(
            pieces, [total] { return all_processed(total); }, 60s);
        stop_clearing.store(true);
        if (clearer.joinable())
            clearer.join();
        printf("%s: screen copies %zu, longest %.1f ms; longest processing call %.1f ms of CPU; "
               "in one call at most %llu layer pixels read, %llu written (a band: %llu)\n",
               c.what, f.copy_ms.size(), f.longest(), f.call_cpu_ms,
               static_cast<unsigned long long>(f.most.layer_read),
               static_cast<unsigned long long>(f.most.layer_written),
               static_cast<unsigned long long>(IMAGE_BAND_PIXELS));
        ASSERT_TRUE(f.done);
        EXPECT_TRUE(waited) << "the change did not come while the Copy's bands were read";
        EXPECT_GT(f.most.layer_read, 0u) << "no read of the layer was counted";
        EXPECT_LE(f.most.layer_written, IMAGE_BAND_PIXELS) << "the paste went in whole";
        if (c.banded) {
            EXPECT_LE(f.most.layer_read, IMAGE_BAND_PIXELS) << "the layer was read in one hold";
        }
        const apc_pixmap *pm = image_slot(0);
        const uint32_t side = 128 * uint32_t(c.zoom);
        EXPECT_EQ(pm != nullptr ? pm->img_width : 0, c.slot == result::empty ? 0 : side);
        if (pm == nullptr)
            continue;
        EXPECT_EQ(pm->img_height, side);
        size_t not_black = 0;
        for (size_t i = 0; i < size_t(pm->img_width) * pm->img_height; ++i)
            not_black += pm->img_pixels[i] != 0x80000000u;
        // The pattern has no black pixel.
        if (c.slot == result::black) {
            EXPECT_EQ(not_black, 0u) << "rows of the layer before the change";
        } else {
            EXPECT_EQ(not_black, size_t(side) * side) << "rows of a cleared layer";
        }
    }
    quillex_set_terminal_size(80, 24);
}

// A ZMODEM start held behind a draw is still found when the held bytes are fed, after the text
// before it, and the bytes from its header on reach the capture, not the screen: whole in the
// held bytes, or cut at their end, its rest arriving in a later batch (the start is carried over).
TEST_F(ImageBackground, AZmodemStartHeldBehindADrawIsFound) {
    const std::string header = "**\x18"
                               "B00000000000000\r\n";
    const std::string before = draw_blob("", k_big_a) + "before the transfer";
    struct zmodem_case {
        const char *what;
        std::vector<piece> pieces;
    } cases[] = {
        {"whole", {{before + header + "not shown", nullptr}}},
        {"cut after its ZDLE",
         {{before + header.substr(0, 3), nullptr}, {header.substr(3) + "not shown", nullptr, 300}}},
    };
    for (const zmodem_case &c : cases) {
        SCOPED_TRACE(c.what);
        const hold_figures f = play(
            c.pieces, [] { return quillex_is_zmodem_detected() == 1; }, 60s);
        ASSERT_TRUE(f.done) << "no ZMODEM start found";
        EXPECT_TRUE(saw_wait_);
        EXPECT_NE(std::find(results_.begin(), results_.end(), PROCESS_ZMODEM_DOWNLOAD),
                  results_.end());
        std::string capture(64, '\0');
        capture.resize(size_t(quillex_get_zmodem_buffer(reinterpret_cast<uint8_t *>(capture.data()),
                                                        int(capture.size()))));
        EXPECT_EQ(capture.substr(0, header.size()), header);
        const picture bridge = bridge_picture();
        const picture sync = synchronous({{before, nullptr}});
        EXPECT_NE(sync.layer, 0u);
        EXPECT_EQ(bridge.layer, sync.layer);
        EXPECT_EQ(bridge.screen, sync.screen);
    }
}

// A disconnect while a draw's work runs: nothing is drawn later, the held text never appears,
// and the next session starts with nothing waiting and draws only its own pictures.
TEST_F(ImageBackground, ADisconnectWhileADrawWaitsLeavesNothingBehind) {
    bool disconnected = false;
    const std::vector<piece> first = {
        {apc("Quillex:C;LoadPPMBlob;B=0;" + b64_of(k_big_b)) +
             apc("Quillex:P;Paste;B=0;ZX=9;ZY=8") + "held",
         [&disconnected] {
             disconnected = stream_waits();
             quillex_disconnect();
         }},
    };
    const hold_figures f = play(
        first, [&disconnected] { return disconnected; }, 60s);
    ASSERT_TRUE(f.done);
    ASSERT_TRUE(disconnected) << "the disconnect did not come while the paste waited";
    // The paste's work ends on its own queue; a later call must not draw it.
    while (!media_idle(MEDIA_IMAGE) || !media_idle(MEDIA_CACHE))
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(quillex_process_data(), 0);
    EXPECT_EQ(quillex_data_waiting(), 0);
    EXPECT_FALSE(stream_waits());
    EXPECT_EQ(layer_width(), 0) << "the paste was drawn after the disconnect";
    EXPECT_EQ(screen_row(1, 4), "    ");
    EXPECT_EQ(image_slot(0), nullptr);

    const std::vector<piece> second = {{draw_blob("DX=2;", k_big_a) + "second session", nullptr}};
    const uint64_t total = joined(second).size();
    const hold_figures g = play(
        second, [total] { return all_processed(total); }, 60s, false);
    ASSERT_TRUE(g.done);
    const picture bridge = bridge_picture();
    const picture sync = synchronous(second);
    EXPECT_NE(sync.layer, 0u);
    EXPECT_EQ(bridge.layer, sync.layer);
    EXPECT_EQ(bridge.screen, sync.screen);
}

} // namespace
