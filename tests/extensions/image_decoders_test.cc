// The PNM and JPEG XL decoders: the header and raster rules case by case, then images made by
// netpbm, ImageMagick and cjxl decoded and compared with what those tools read back themselves.
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>

#include "image_test_util.h"

namespace {

using namespace image_test;
using namespace std::string_literals;

unsigned t255(unsigned sample) { return reference_tone(sample, 255); }

// ---------------------------------------------------------------------------------------------
// Rules, case by case

struct ppm_case {
    const char *name;
    std::string data;
    bool ok;
    unsigned width, height;
    std::vector<uint32_t> pixels; // checked when not empty
};

uint32_t grey(unsigned tone) { return rgb_pixel(tone, tone, tone); }

TEST(PpmDecoder, HeaderSeparatorAndSampleRules) {
    const std::string p6 = "P6\n1 1\n255\n";
    const ppm_case cases[] = {
        {"P6 one pixel", p6 + "\x01\x02\x03"s, true, 1, 1, {rgb_pixel(3, 6, 9)}},
        // Exactly one separator after maxval: a second space is the first sample (32 -> 99).
        {"P6 second space is a sample",
         "P6\n1 1\n255  \x02\x01"s,
         true,
         1,
         1,
         {rgb_pixel(t255(32), 6, 3)}},
        {"P6 maxval 256", "P6\n1 1\n256\n\x01\x01\x01\x01\x01\x01"s, false, 0, 0, {}},
        {"P6 maxval 0", "P6\n1 1\n0\n\x00\x00\x00"s, false, 0, 0, {}},
        {"P6 sample above maxval", "P6 1 1 100 \x64\x65\x00"s, false, 0, 0, {}},
        {"P6 sample equal to maxval", "P6 1 1 100 \x64\x64\x64"s, true, 1, 1, {grey(255)}},
        {"P6 short raster", "P6 2 1 255 \x01\x02\x03\x04\x05"s, false, 0, 0, {}},
        {"P6 no byte after maxval", "P6 1 1 255"s, false, 0, 0, {}},
        {"P6 tab before raster", "P6\t1\t1\t255\t\x00\x00\x00"s, true, 1, 1, {grey(0)}},
        {"P6 comment in header",
         "P6 #a comment\r1 # w\n1\n255\n\xff\xff\xff"s,
         true,
         1,
         1,
         {grey(255)}},
        {"P6 number right after magic", "P61 1 255 \x00\x00\x00"s, false, 0, 0, {}},
        {"P6 vertical tab separator", "P6\v1 1 255 \x00\x00\x00"s, false, 0, 0, {}},
        {"P6 form feed separator", "P6 1\f1 255 \x00\x00\x00"s, false, 0, 0, {}},
        {"P6 width 0", "P6 0 1 255 "s, false, 0, 0, {}},
        {"P6 64-bit overflow", "P6 18446744073709551616 1 255 \x00\x00\x00"s, false, 0, 0, {}},
        {"P6 ends inside comment", "P6 1 1 #255"s, false, 0, 0, {}},
        {"P3 two pixels",
         "P3\n2 1\n255\n0 128 255\n64 200 254\n"s,
         true,
         2,
         1,
         {rgb_pixel(0, 140, 255), rgb_pixel(79, 206, 254)}},
        {"P3 last digit at end of data", "P3 1 1 255 1 2 10"s, true, 1, 1, {rgb_pixel(3, 6, 23)}},
        {"P3 sample above maxval", "P3 1 1 15 15 15 16"s, false, 0, 0, {}},
        {"P3 too few samples", "P3 2 1 255 1 2 3 4 5"s, false, 0, 0, {}},
        {"P3 samples run together", "P3 1 1 1 0 11"s, false, 0, 0, {}},
        {"P3 letter in samples", "P3 1 1 255 1 x 3"s, false, 0, 0, {}},
        // Below maxval 28 the curve has no linear part, so sample 0 is not black.
        {"P3 maxval 1", "P3 1 2 1 0 1 0 1 1 1"s, true, 1, 2, {rgb_pixel(15, 255, 15), grey(255)}},
        {"PBM magic for PPM", "P1 1 1 1"s, false, 0, 0, {}},
        {"P5 not accepted", "P5 1 1 255 \x00"s, false, 0, 0, {}},
        {"one byte", "P"s, false, 0, 0, {}},
        {"lower-case p", "p6 1 1 255 \x00\x00\x00"s, false, 0, 0, {}},
    };
    for (const ppm_case &c : cases) {
        SCOPED_TRACE(c.name);
        pixmap_ptr pm = decode_ppm(c.data);
        ASSERT_EQ(pm != nullptr, c.ok);
        if (!pm)
            continue;
        EXPECT_EQ(pm->img_width, c.width);
        EXPECT_EQ(pm->img_height, c.height);
        EXPECT_EQ(pm->img_pixels_extra, nullptr);
        if (!c.pixels.empty()) {
            EXPECT_EQ(pixels_of(*pm), c.pixels);
        }
    }
}

// The table's fixed points at maxval 255, through one grey P6 pixel per sample.
TEST(PpmDecoder, ToneTableAt255) {
    const unsigned in[] = {0, 1, 2, 10, 64, 128, 200, 254, 255};
    const unsigned out[] = {0, 3, 6, 23, 79, 140, 206, 254, 255};
    std::string img = "P6 9 1 255\n";
    for (unsigned v : in)
        img += std::string(3, char(v));
    pixmap_ptr pm = decode_ppm(img);
    ASSERT_TRUE(pm);
    for (size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(pm->img_pixels[i], grey(out[i])) << "sample " << in[i];
        EXPECT_EQ(reference_tone(in[i], 255), out[i]) << "the test's reference, sample " << in[i];
    }
}

// Every sample of every maxval against the reference written from the curves' definitions.
TEST(PpmDecoder, ToneTableEveryMaxval) {
    for (unsigned m = 1; m <= 255; ++m) {
        std::string img = "P3 " + std::to_string(m + 1) + " 1 " + std::to_string(m) + "\n";
        for (unsigned s = 0; s <= m; ++s)
            img += std::to_string(s) + " 0 " + std::to_string(m - s) + "\n";
        pixmap_ptr pm = decode_ppm(img);
        ASSERT_TRUE(pm) << "maxval " << m;
        for (unsigned s = 0; s <= m; ++s)
            ASSERT_EQ(pm->img_pixels[s], rgb_pixel(reference_tone(s, m), reference_tone(0, m),
                                                   reference_tone(m - s, m)))
                << "maxval " << m << " sample " << s;
    }
}

// The P6 raster on both loops (the vector one runs where the processor has it): every pixel
// count from 1 to 40 (whole and partial steps of sixteen), maxvals that put the table's split at
// 128 on either side, every sample value, and one sample above maxval at each position of the
// last pixels, which must fail on both. The raster ends exactly at the end of the buffer, so a
// load past it would show under the address sanitizer.
TEST(PpmDecoder, P6LoopsAgreeOnEveryLengthAndSample) {
    struct portable_guard {
        bool was = image_decoders_portable_only(false);
        ~portable_guard() { image_decoders_portable_only(was); }
    } guard;
    uint32_t seed = 7;
    for (unsigned maxval : {255u, 200u, 128u, 127u, 5u}) {
        for (unsigned n = 1; n <= 40; ++n) {
            const std::string head =
                "P6 " + std::to_string(n) + " 1 " + std::to_string(maxval) + "\n";
            std::vector<unsigned> samples(3 * size_t(n));
            for (unsigned &v : samples) {
                seed = seed * 1103515245u + 12345u;
                v = (seed >> 16) % (maxval + 1);
            }
            std::vector<uint32_t> want;
            for (unsigned i = 0; i < n; ++i)
                want.push_back(rgb_pixel(reference_tone(samples[3 * i], maxval),
                                         reference_tone(samples[3 * i + 1], maxval),
                                         reference_tone(samples[3 * i + 2], maxval)));
            const auto image = [&](const std::vector<unsigned> &v) {
                std::string s = head;
                for (unsigned x : v)
                    s += char(uint8_t(x));
                return s;
            };
            for (bool portable : {false, true}) {
                image_decoders_portable_only(portable);
                const std::string what = "maxval " + std::to_string(maxval) + " pixels " +
                                         std::to_string(n) + (portable ? " portable" : "");
                const std::string ok = image(samples);
                std::vector<uint8_t> exact(ok.begin(), ok.end()); // nothing after the raster
                apc_pixmap *pm = apc_image_decode_ppm(exact.data(), exact.size());
                ASSERT_TRUE(pm) << what;
                EXPECT_EQ(std::vector<uint32_t>(pm->img_pixels, pm->img_pixels + n), want) << what;
                apc_image_free_pixels(pm);
                if (maxval == 255)
                    continue;
                for (size_t at = samples.size() > 6 ? samples.size() - 6 : 0; at < samples.size();
                     ++at) {
                    std::vector<unsigned> bad = samples;
                    bad[at] = maxval + 1;
                    const std::string b = image(bad);
                    std::vector<uint8_t> bytes(b.begin(), b.end());
                    apc_pixmap *fail = apc_image_decode_ppm(bytes.data(), bytes.size());
                    EXPECT_EQ(fail, nullptr) << what << " sample " << at << " above maxval";
                    apc_image_free_pixels(fail);
                }
            }
        }
    }
}

struct pbm_case {
    const char *name;
    std::string data;
    bool ok;
    unsigned width, height;
    const char *bits; // one character a pixel, row after row
};

TEST(PbmDecoder, HeaderSeparatorAndBitRules) {
    const pbm_case cases[] = {
        {"P1 separated", "P1\n3 2\n1 0 1\n0 1 1\n"s, true, 3, 2, "101011"},
        // Each 0 or 1 is one bit, with or without white space between them, as netpbm reads
        // them (and pnmtoplainpnm writes them).
        {"P1 run together", "P1\n4 1\n0101\n"s, true, 4, 1, "0101"},
        {"P1 runs and separators mixed", "P1 3 2\n10 1\n011"s, true, 3, 2, "101011"},
        {"P1 run with a 2 in it", "P1 4 1 0121"s, false, 0, 0, ""},
        {"P1 run too short", "P1 3 2 10101"s, false, 0, 0, ""},
        {"P1 bit right after height", "P1 2 1x10"s, false, 0, 0, ""},
        {"P1 vertical tab between bits", "P1 2 1 1\v0"s, false, 0, 0, ""},
        {"P1 value 2", "P1 2 1 1 2"s, false, 0, 0, ""},
        {"P1 too few", "P1 2 2 1 0 1"s, false, 0, 0, ""},
        {"P1 comments between bits", "P1 2 1 1#x\n0"s, true, 2, 1, "10"},
        {"P1 two digits are two bits", "P1 2 1 00 01"s, true, 2, 1, "00"},
        {"P4 padding bits ignored", "P4 3 2\n\xbf\x5f"s, true, 3, 2, "101010"},
        {"P4 width 8 exact", "P4 8 2\n\xa5\x0f"s, true, 8, 2, "1010010100001111"},
        {"P4 width 9 rows of two bytes", "P4 9 2\n\xff\x80\x00\x7f"s, true, 9, 2,
         "111111111000000000"},
        {"P4 short raster", "P4 9 2\n\xff\x80\x00"s, false, 0, 0, ""},
        {"P4 no byte after height", "P4 8 1"s, false, 0, 0, ""},
        {"P4 second space is data", "P4 8 1  "s, true, 8, 1, "00100000"},
        {"PPM magic for PBM", "P3 1 1 1 0 0 0"s, false, 0, 0, ""},
    };
    for (const pbm_case &c : cases) {
        SCOPED_TRACE(c.name);
        mask_ptr m = decode_pbm(c.data);
        ASSERT_EQ(m != nullptr, c.ok);
        if (!m)
            continue;
        ASSERT_EQ(m->mask_width, c.width);
        ASSERT_EQ(m->mask_height, c.height);
        std::string got;
        for (uint64_t k = 0; k < uint64_t(c.width) * c.height; ++k)
            got += mask_bit(*m, k) ? '1' : '0';
        EXPECT_EQ(got, c.bits);
        // The bits after the last pixel are zero.
        const uint64_t n = uint64_t(c.width) * c.height;
        for (uint64_t k = n; k < (n + 7) / 8 * 8; ++k)
            EXPECT_FALSE(mask_bit(*m, k));
    }
}

// Sizes: each side 1..8192, and never more pixels than the data holds, refused from the header.
TEST(PnmDecoders, SizeCaps) {
    const std::string row8192(8192 * 3, '\x10');
    EXPECT_TRUE(decode_ppm("P6 8192 1 255 " + row8192));
    EXPECT_FALSE(decode_ppm("P6 8193 1 255 " + row8192 + "xxx"));
    EXPECT_FALSE(decode_ppm("P6 1 8193 255 " + row8192 + "xxx"));
    EXPECT_TRUE(decode_pbm("P4 8192 1 " + std::string(1024, '\xff')));
    EXPECT_FALSE(decode_pbm("P4 8193 1 " + std::string(1025, '\xff')));
    EXPECT_FALSE(decode_pbm("P1 1 8193 " + std::string(8193 * 2, '1')));
    // A plain header whose samples cannot fit in what follows.
    EXPECT_FALSE(decode_ppm("P3 100 100 255 1 2 3"));
    EXPECT_FALSE(decode_pbm("P1 100 100 1 1 1"));
    // Plain bits may run together: one byte a bit is enough, one fewer is not.
    EXPECT_TRUE(decode_pbm("P1 100 100 " + std::string(10000, '1')));
    EXPECT_FALSE(decode_pbm("P1 100 100 " + std::string(9999, '1')));
}

// A P6 header of 65535 x 65535 fails without a large allocation: measured in a child process,
// whose peak resident size must stay small.
TEST(PnmDecoders, HugeHeaderAllocatesNothing) {
    const std::string bomb = "P6\n65535 65535\n255\n" + std::string(4096, '\x7f');
    const std::string bomb_pbm = "P4\n65535 65535\n" + std::string(4096, '\x7f');
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const bool refused = !decode_ppm(bomb) && !decode_pbm(bomb_pbm);
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    struct rusage ru {};
    ASSERT_EQ(wait4(pid, &status, 0, &ru), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the bomb decoded";
    EXPECT_LT(ru.ru_maxrss, 200 * 1024) << "peak RSS in KiB";
}

TEST(PnmDecoders, AllocatorsAndFree) {
    pixmap_ptr empty(apc_image_alloc_pixels(0, 5));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->img_pixels, nullptr);
    EXPECT_FALSE(apc_image_alloc_pixels(0x80000000u, 0x80000000u)); // 2^62 pixels
    mask_ptr m(apc_image_alloc_mask(9, 3));
    ASSERT_TRUE(m);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(m->mask_bits[i], 0);
    apc_image_free_pixels(nullptr);
    apc_image_free_mask(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Images made by netpbm and ImageMagick

class NetpbmImages : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char *tool : {"pnmtoplainpnm", "pamtopnm", "pamdepth", "pbmtext", "pamcut",
                                 "pamthreshold", "convert"})
            if (!have_tool(tool))
                GTEST_SKIP() << tool << " is missing (packages netpbm, imagemagick)";
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_TRUE(run("convert rose: '" + (dir_ / "rose.ppm") + "'"));
    }
    temp_dir dir_;
};

// Each PPM as netpbm writes it binary (pamtopnm) and plain (pnmtoplainpnm): both decode to the
// same pixmap, and every pixel is netpbm's sample through the tone curve.
TEST_F(NetpbmImages, PpmBinaryAndPlainAgreeWithNetpbmSamples) {
    const std::string rose = dir_ / "rose.ppm";
    const struct {
        const char *name;
        std::string make; // writes PAM/PNM to standard output
    } images[] = {
        {"rose maxval 255", "pamtopnm '" + rose + "'"},
        {"rose maxval 15", "pamdepth 15 '" + rose + "'"},
        {"rose maxval 100", "pamdepth 100 '" + rose + "'"},
        {"rose maxval 1", "pamdepth 1 '" + rose + "'"},
        {"cut of 13 x 7", "pamcut -left 30 -top 11 -width 13 -height 7 '" + rose + "'"},
    };
    for (const auto &img : images) {
        SCOPED_TRACE(img.name);
        const std::string bin = dir_ / "bin.ppm";
        ASSERT_TRUE(run(img.make + " | pamtopnm > '" + bin + "'"));
        std::string plain_text;
        ASSERT_TRUE(run("pnmtoplainpnm '" + bin + "'", &plain_text));
        const plain_pnm ref = parse_plain(plain_text);
        ASSERT_EQ(ref.magic, "P3");
        ASSERT_EQ(ref.samples.size(), size_t(ref.width) * ref.height * 3);

        pixmap_ptr from_bin = decode_ppm(read_file(bin));
        pixmap_ptr from_plain = decode_ppm(plain_text);
        ASSERT_TRUE(from_bin);
        ASSERT_TRUE(from_plain);
        ASSERT_EQ(from_bin->img_width, ref.width);
        ASSERT_EQ(from_bin->img_height, ref.height);
        EXPECT_EQ(pixels_of(*from_bin), pixels_of(*from_plain));
        std::vector<uint32_t> want;
        for (size_t i = 0; i < ref.samples.size(); i += 3)
            want.push_back(rgb_pixel(reference_tone(ref.samples[i], ref.maxval),
                                     reference_tone(ref.samples[i + 1], ref.maxval),
                                     reference_tone(ref.samples[i + 2], ref.maxval)));
        EXPECT_EQ(pixels_of(*from_bin), want);
    }
}

// PBM: netpbm's P4 against its plain form. netpbm writes plain bits without separators; they
// decode to the same mask as the binary form, and so do the same bits with spaces between them.
TEST_F(NetpbmImages, PbmBinaryAndPlainAgreeWithNetpbmBits) {
    const struct {
        const char *name;
        std::string make;
    } images[] = {
        {"text 'hello'", "pbmtext hello"},
        {"grey pattern 64 x 8", "pbmmake -g 64 8"},
        {"rose thresholded",
         "ppmtopgm '" + (dir_ / "rose.ppm") + "' | pamthreshold 2>/dev/null | pamtopnm"},
    };
    for (const auto &img : images) {
        SCOPED_TRACE(img.name);
        const std::string bin = dir_ / "bin.pbm";
        ASSERT_TRUE(run(img.make + " > '" + bin + "'"));
        std::string netpbm_plain;
        ASSERT_TRUE(run("pnmtoplainpnm '" + bin + "'", &netpbm_plain));
        const plain_pnm ref = parse_plain(netpbm_plain);
        ASSERT_EQ(ref.magic, "P1");
        ASSERT_EQ(ref.samples.size(), size_t(ref.width) * ref.height);

        mask_ptr from_bin = decode_pbm(read_file(bin));
        ASSERT_TRUE(from_bin);
        ASSERT_EQ(from_bin->mask_width, ref.width);
        ASSERT_EQ(from_bin->mask_height, ref.height);
        for (size_t k = 0; k < ref.samples.size(); ++k)
            ASSERT_EQ(mask_bit(*from_bin, k), ref.samples[k] == 1) << "bit " << k;

        mask_ptr from_netpbm_plain = decode_pbm(netpbm_plain);
        ASSERT_TRUE(from_netpbm_plain) << "netpbm's bits without separators";
        std::string separated =
            "P1\n" + std::to_string(ref.width) + " " + std::to_string(ref.height) + "\n";
        for (unsigned bit : ref.samples)
            separated += bit ? "1 " : "0 ";
        mask_ptr from_plain = decode_pbm(separated);
        ASSERT_TRUE(from_plain);
        const size_t bytes = (size_t(ref.width) * ref.height + 7) / 8;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(from_plain->mask_bits), bytes),
                  std::string(reinterpret_cast<char *>(from_bin->mask_bits), bytes));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(from_netpbm_plain->mask_bits), bytes),
                  std::string(reinterpret_cast<char *>(from_bin->mask_bits), bytes));
    }
}

// ---------------------------------------------------------------------------------------------
// JPEG XL through libjxl

class JxlImages : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!apc_image_jxl_supported())
            GTEST_SKIP() << "libjxl is not loadable (package libjxl0.7)";
        for (const char *tool : {"cjxl", "djxl", "convert"})
            if (!have_tool(tool))
                GTEST_SKIP() << tool << " is missing (packages libjxl-tools, imagemagick)";
        ASSERT_FALSE(dir_.path().empty());
    }
    // cjxl of the PNG that `convert_args` makes, then djxl of it: our decode and djxl's PPM.
    void round_trip(const std::string &convert_args, const std::string &cjxl_args,
                    const std::string &png_format = "") {
        const std::string png = dir_ / "in.png", jxl = dir_ / "in.jxl", ref = dir_ / "ref.ppm";
        ASSERT_TRUE(run("convert " + convert_args + " '" + png_format + png + "'"));
        ASSERT_TRUE(run("cjxl " + cjxl_args + " '" + png + "' '" + jxl + "' 2>/dev/null"));
        ASSERT_TRUE(run("djxl '" + jxl + "' '" + ref + "' 2>/dev/null"));
        std::string plain;
        ASSERT_TRUE(run("pnmtoplainpnm '" + ref + "'", &plain));
        const plain_pnm want = parse_plain(plain);
        ASSERT_EQ(want.maxval, 255u);
        pixmap_ptr pm = decode_jxl(read_file(jxl));
        ASSERT_TRUE(pm);
        ASSERT_EQ(pm->img_width, want.width);
        ASSERT_EQ(pm->img_height, want.height);
        std::vector<uint32_t> expect;
        for (size_t i = 0; i + 2 < want.samples.size(); i += 3)
            expect.push_back(rgb_pixel(want.samples[i], want.samples[i + 1], want.samples[i + 2]));
        EXPECT_EQ(pixels_of(*pm), expect);
    }
    temp_dir dir_;
};

TEST_F(JxlImages, LosslessRoseEqualsDjxl) { round_trip("rose:", "-d 0"); }

TEST_F(JxlImages, LossyLogoEqualsDjxl) { round_trip("logo: -resize 40%", "-d 1"); }

// An image with alpha: the colour channels come through, the alpha is dropped.
TEST_F(JxlImages, AlphaDropped) {
    round_trip("-size 31x17 gradient:red-blue -alpha set -channel A -evaluate set 40% +channel "
               "-depth 8",
               "-d 0", "PNG32:");
}

// libjxl asks for an output buffer once per frame of an animation: the same buffer serves every
// frame (nothing leaks; the address sanitizer's leak check watches) and the last frame is the
// image.
TEST_F(JxlImages, AnimationGivesItsLastFrame) {
    const std::string jxl = QX_TEST_DATA_DIR "/images/anim_3frames.jxl";
    std::string info;
    if (have_tool("jxlinfo") && run("jxlinfo '" + jxl + "'", &info)) {
        EXPECT_NE(info.find("animation"), std::string::npos) << info;
    }
    pixmap_ptr pm = decode_jxl(read_file(jxl));
    ASSERT_TRUE(pm);
    ASSERT_EQ(pm->img_width, 20u);
    ASSERT_EQ(pm->img_height, 10u);
    EXPECT_EQ(pixels_of(*pm), std::vector<uint32_t>(200, rgb_pixel(0, 255, 0)));
}

// A decode told to stop gives nothing, wherever the stop comes: before it begins, between the
// decoder's steps or among its tasks (a lossless 600 x 500 picture is several groups of pixels).
// One that is never told decodes as the plain decode does.
TEST_F(JxlImages, AStoppedDecodeGivesNothing) {
    const std::string png = dir_ / "in.png", jxl = dir_ / "in.jxl";
    ASSERT_TRUE(run("convert -size 600x500 gradient:navy-orange '" + png + "' && cjxl -d 0 '" +
                    png + "' '" + jxl + "' 2>/dev/null"));
    const std::string bytes = read_file(jxl);
    pixmap_ptr plain = decode_jxl(bytes);
    ASSERT_TRUE(plain);
    // Asked from libjxl's worker threads too.
    struct looks {
        std::atomic<size_t> asked{0};
        size_t stop_at = SIZE_MAX;
    };
    auto stopped = [](const void *ctx) {
        auto *l = static_cast<looks *>(const_cast<void *>(ctx));
        return l->asked.fetch_add(1) >= l->stop_at;
    };
    looks never;
    pixmap_ptr whole(
        apc_image_decode_jxl_stoppable(image_test::bytes_of(bytes), bytes.size(), stopped, &never));
    ASSERT_TRUE(whole);
    EXPECT_EQ(pixels_of(*whole), pixels_of(*plain));
    const size_t asked = never.asked.load();
    ASSERT_GE(asked, 8u) << "the decode asks too seldom to be stopped in its course";
    for (size_t at : {size_t(0), size_t(1), asked / 2, asked - 1}) {
        looks l;
        l.stop_at = at;
        pixmap_ptr pm(
            apc_image_decode_jxl_stoppable(image_test::bytes_of(bytes), bytes.size(), stopped, &l));
        EXPECT_FALSE(pm) << "stopped at look " << at << " of " << asked;
    }
}

TEST_F(JxlImages, BrokenAndTruncatedFail) {
    const std::string png = dir_ / "in.png", jxl = dir_ / "in.jxl";
    ASSERT_TRUE(
        run("convert rose: '" + png + "' && cjxl -d 0 '" + png + "' '" + jxl + "' 2>/dev/null"));
    const std::string good = read_file(jxl);
    ASSERT_TRUE(decode_jxl(good));
    EXPECT_FALSE(decode_jxl(good.substr(0, good.size() / 2)));
    EXPECT_FALSE(decode_jxl(good.substr(0, 12)));
    EXPECT_FALSE(decode_jxl("P6 1 1 255 \x01\x02\x03"));
    EXPECT_FALSE(decode_jxl(""));
}

// A small file that claims 20000 x 20000 fails at its header, in a child process whose peak
// resident size stays small.
TEST_F(JxlImages, BombAllocatesNothing) {
    const std::string bomb = read_file(QX_TEST_DATA_DIR "/images/bomb_20000.jxl");
    ASSERT_FALSE(bomb.empty());
    ASSERT_LT(bomb.size(), 100000u);
    std::string info;
    if (have_tool("jxlinfo")) {
        ASSERT_TRUE(run("jxlinfo " QX_TEST_DATA_DIR "/images/bomb_20000.jxl", &info));
        EXPECT_NE(info.find("20000x20000"), std::string::npos) << info;
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(decode_jxl(bomb) ? 1 : 0);
    int status = 0;
    struct rusage ru {};
    ASSERT_EQ(wait4(pid, &status, 0, &ru), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the bomb decoded";
    EXPECT_LT(ru.ru_maxrss, 200 * 1024) << "peak RSS in KiB";
}

} // namespace
