// Real sixel streams drawn by the engine, compared pixel by pixel with libsixel's decoder run on
// the same bytes: the example streams shipped with libsixel, img2sixel's output with 16 and 256
// colours, and chafa's (transparent background). Colours may differ by 2 per channel (percentages
// are rounded to 8 bits differently).
#include <gtest/gtest.h>
#include <sixel.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "console_fixture.h"

namespace {

using namespace console_test;

const std::string EXAMPLES = "/usr/share/doc/libsixel-examples/examples/images/";

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The standard output of a command (empty when it cannot run).
std::string run(const std::string &command) {
    std::string out;
    FILE *f = popen(command.c_str(), "r");
    if (!f)
        return out;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        out.append(buf, n);
    pclose(f);
    return out;
}

bool have(const char *program) {
    return system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

struct decoded {
    int width = 0, height = 0, colours = 0;
    std::vector<uint8_t> index;
    std::vector<uint8_t> palette; // RGB per register
};

bool libsixel_decode(const std::string &stream, decoded *out) {
    sixel_allocator_t *alloc = nullptr;
    if (SIXEL_FAILED(sixel_allocator_new(&alloc, nullptr, nullptr, nullptr, nullptr)))
        return false;
    std::vector<unsigned char> bytes(stream.begin(), stream.end());
    unsigned char *pixels = nullptr, *palette = nullptr;
    const SIXELSTATUS st = sixel_decode_raw(bytes.data(), int(bytes.size()), &pixels, &out->width,
                                            &out->height, &palette, &out->colours, alloc);
    if (SIXEL_SUCCEEDED(st)) {
        out->index.assign(pixels, pixels + size_t(out->width) * size_t(out->height));
        out->palette.assign(palette, palette + size_t(out->colours) * 3);
    }
    sixel_allocator_free(alloc, pixels);
    sixel_allocator_free(alloc, palette);
    sixel_allocator_unref(alloc);
    return SIXEL_SUCCEEDED(st);
}

struct comparison {
    long compared = 0, differing = 0, undrawn = 0;
};

// Our layer against libsixel's image. Where ours drew nothing (a transparent background), the
// pixel is counted as undrawn rather than compared.
comparison compare_layer(const decoded &ref) {
    comparison c;
    const uint32_t *layer = linux_vidkit_get_pixel_buffer();
    const int lw = linux_vidkit_get_pixel_width(), lh = linux_vidkit_get_pixel_height();
    for (int y = 0; y < ref.height; ++y) {
        for (int x = 0; x < ref.width; ++x) {
            const uint32_t v = (layer && x < lw && y < lh) ? layer[size_t(y) * size_t(lw) + x] : 0;
            if (v == 0) {
                ++c.undrawn;
                continue;
            }
            const uint8_t *rgb = &ref.palette[size_t(ref.index[size_t(y) * ref.width + x]) * 3];
            const int got[3] = {int(v >> 16 & 0xFF), int(v >> 8 & 0xFF), int(v & 0xFF)};
            ++c.compared;
            for (int k = 0; k < 3; ++k) {
                if (abs(got[k] - rgb[k]) > 2) {
                    ++c.differing;
                    break;
                }
            }
        }
    }
    return c;
}

class SixelPeer : public ::testing::Test {
  protected:
    void SetUp() override { fresh_console(100, 40); }
    void TearDown() override { linux_vidkit_cleanup(); }

    // Draws the stream in 4096-byte writes on a 100 x 40 terminal with image scrolling off and
    // compares the layer with libsixel's decoding. transparent: the stream's background is left
    // undrawn, so pixels nothing painted are not compared.
    void check(const std::string &what, const std::string &stream, bool transparent) {
        ASSERT_GT(stream.size(), 10u) << what;
        decoded ref;
        ASSERT_TRUE(libsixel_decode(stream, &ref)) << what;
        engine_fixture e(100, 40);
        e.write("\x1b[?80h");
        for (size_t at = 0; at < stream.size(); at += 4096)
            e.write(stream.substr(at, 4096));
        EXPECT_EQ(e->sixel.sixel_state, 0) << what;
        const comparison c = compare_layer(ref);
        const long all = long(ref.width) * ref.height;
        EXPECT_EQ(c.differing, 0) << what << ": " << c.compared << " compared";
        if (transparent)
            EXPECT_GT(c.compared, all / 4) << what;
        else
            EXPECT_EQ(c.undrawn, 0) << what << " (" << ref.width << "x" << ref.height << ")";
    }
};

TEST_F(SixelPeer, ExampleStreamsMatchLibsixel) {
    for (const char *name : {"snake.six", "map8.six"}) {
        const std::string stream = read_file(EXAMPLES + name);
        if (stream.empty())
            GTEST_SKIP() << EXAMPLES << name << " missing (package libsixel-examples)";
        check(name, stream, false);
    }
}

TEST_F(SixelPeer, Img2sixelOutputMatchesLibsixel) {
    if (!have("img2sixel"))
        GTEST_SKIP() << "img2sixel missing (package libsixel-bin)";
    for (const char *image : {"snake.png", "egret.jpg"}) {
        const std::string path = EXAMPLES + image;
        if (access(path.c_str(), R_OK) != 0)
            GTEST_SKIP() << path << " missing (package libsixel-examples)";
        // Scaled down, and at the image's own size (600 x 450, which fits the console).
        for (const char *size : {"-w 320", ""}) {
            for (const char *colours : {"-p 16", "-p 256"}) {
                const std::string options = std::string(size) + " " + colours;
                const std::string stream = run("timeout 20 img2sixel " + options + " " + path);
                check(std::string(image) + " " + options, stream, false);
            }
        }
    }
}

TEST_F(SixelPeer, ChafaOutputWithTransparentBackgroundMatchesLibsixel) {
    if (!have("chafa"))
        GTEST_SKIP() << "chafa missing";
    const std::string path = EXAMPLES + "snake.png";
    if (access(path.c_str(), R_OK) != 0)
        GTEST_SKIP() << path << " missing (package libsixel-examples)";
    const std::string stream = run("timeout 20 chafa -f sixels -s 40x12 " + path);
    ASSERT_NE(stream.find("\x1bP0;1;0q"), std::string::npos) << "a transparent background";
    // chafa wraps the image in cursor controls; only the image is compared.
    const size_t begin = stream.find("\x1bP"), end = stream.find("\x1b\\", begin);
    ASSERT_NE(end, std::string::npos);
    check("chafa", stream.substr(begin, end + 2 - begin), true);
}

} // namespace
