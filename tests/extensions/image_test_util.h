// Helpers for the image tests: images made by real tools (netpbm, ImageMagick, libjxl's cjxl and
// djxl) in a temporary folder, plain PNM text read back as numbers, and owned decoder results.
#ifndef QX_TESTS_EXTENSIONS_IMAGE_TEST_UTIL_H
#define QX_TESTS_EXTENSIONS_IMAGE_TEST_UTIL_H

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "extensions/extensions_internal.h"

namespace image_test {

struct pixmap_free {
    void operator()(apc_pixmap *p) const { apc_image_free_pixels(p); }
};
struct mask_free {
    void operator()(apc_mask *m) const { apc_image_free_mask(m); }
};
using pixmap_ptr = std::unique_ptr<apc_pixmap, pixmap_free>;
using mask_ptr = std::unique_ptr<apc_mask, mask_free>;

inline const uint8_t *bytes_of(const std::string &s) {
    return reinterpret_cast<const uint8_t *>(s.data());
}
inline pixmap_ptr decode_ppm(const std::string &s) {
    return pixmap_ptr(apc_image_decode_ppm(bytes_of(s), s.size()));
}
inline mask_ptr decode_pbm(const std::string &s) {
    return mask_ptr(apc_image_decode_pbm(bytes_of(s), s.size()));
}
inline pixmap_ptr decode_jxl(const std::string &s) {
    return pixmap_ptr(apc_image_decode_jxl(bytes_of(s), s.size()));
}

inline std::vector<uint32_t> pixels_of(const apc_pixmap &p) {
    return std::vector<uint32_t>(p.img_pixels, p.img_pixels + size_t(p.img_width) * p.img_height);
}
inline bool mask_bit(const apc_mask &m, uint64_t k) {
    return (m.mask_bits[k / 8] >> (7 - k % 8)) & 1;
}

inline bool have_tool(const char *name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Runs a shell command; its standard output, and whether it exited with status 0.
inline bool run(const std::string &cmd, std::string *out = nullptr) {
    FILE *f = popen(cmd.c_str(), "r");
    if (!f)
        return false;
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    const int status = pclose(f);
    if (out)
        *out = std::move(text);
    return status == 0;
}

// A temporary folder, removed with everything in it.
class temp_dir {
  public:
    temp_dir() {
        char tmpl[] = "/tmp/qx_image_XXXXXX";
        if (mkdtemp(tmpl))
            path_ = tmpl;
    }
    ~temp_dir() {
        if (!path_.empty())
            run("rm -rf '" + path_ + "'");
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A plain PNM as netpbm writes it (no comments): magic, sizes, maxval for P2/P3, then the
// samples; bits of a P1 may run together, one character each.
struct plain_pnm {
    std::string magic;
    unsigned width = 0, height = 0, maxval = 1;
    std::vector<unsigned> samples;
};

inline plain_pnm parse_plain(const std::string &text) {
    plain_pnm p;
    std::istringstream in(text);
    in >> p.magic >> p.width >> p.height;
    if (p.magic == "P3" || p.magic == "P2")
        in >> p.maxval;
    if (p.magic == "P1") {
        char c;
        while (in >> c)
            if (c == '0' || c == '1')
                p.samples.push_back(unsigned(c - '0'));
    } else {
        unsigned v;
        while (in >> v)
            p.samples.push_back(v);
    }
    return p;
}

// The transfer from BT.709 samples to sRGB, written out from its definition in long double: the
// BT.709 curve inverted (linear below the threshold that the rounded 0.018 breakpoint gives in
// sample units), then the sRGB curve, rounded to 8 bits.
inline unsigned reference_tone(unsigned sample, unsigned maxval) {
    const long double m = maxval, v = sample / m;
    const long double slope709 = 0.018L / (1.099L * std::pow(0.018L, 0.45L) - 0.099L);
    const long double slope_srgb = (1.055L * std::pow(0.0031308L, 1 / 2.4L) - 0.055L) / 0.0031308L;
    const long double threshold = std::floor(m * 0.018L + 0.5L) / slope709;
    const long double lin =
        sample < threshold ? slope709 * v : std::pow((v + 0.099L) / 1.099L, 1 / 0.45L);
    const long double out =
        lin < 0.0031308L ? slope_srgb * lin : 1.055L * std::pow(lin, 1 / 2.4L) - 0.055L;
    return out > 1 ? 255u : unsigned(out * 255 + 0.5L);
}

inline uint32_t rgb_pixel(unsigned r, unsigned g, unsigned b) {
    return 0x80000000u | r << 16 | g << 8 | b;
}

} // namespace image_test

#endif
