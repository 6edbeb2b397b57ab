// Pictures of the console for tests that compare with a renderer: a small PNG decoder (zlib
// inflates, the filters and the pixel formats are undone here), a glyph atlas cut out of a
// rendered probe, and the console's cells drawn with that atlas and a palette.
//
// Header-only, so that any test binary can draw cells the same way; link it with zlib (-lz).
#ifndef QX_TESTS_CONSOLE_CELL_IMAGE_H
#define QX_TESTS_CONSOLE_CELL_IMAGE_H

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "quillexcore/vidkit.h"

namespace cell_image {

// 0xRRGGBB pixels, row-major.
struct rgb_image {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

inline std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline uint32_t be32(const unsigned char *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline int paeth(int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Decodes a non-interlaced PNG of grey, RGB, palette (1, 2, 4 or 8 bits), grey with alpha or RGBA
// (8 bits per channel; alpha is ignored). Empty error on success.
inline rgb_image png_decode(const std::string &file, std::string *error) {
    rgb_image img;
    const auto *d = reinterpret_cast<const unsigned char *>(file.data());
    if (file.size() < 8 || memcmp(d, "\x89PNG\r\n\x1a\n", 8) != 0) {
        *error = "not a PNG file";
        return img;
    }
    int depth = 0, type = -1, interlace = 0;
    std::vector<uint32_t> palette;
    std::string idat;
    for (size_t i = 8; i + 12 <= file.size();) {
        const uint32_t n = be32(d + i);
        const std::string tag(file.data() + i + 4, 4);
        if (i + 12 + n > file.size()) {
            *error = "truncated chunk " + tag;
            return img;
        }
        const unsigned char *body = d + i + 8;
        if (tag == "IHDR") {
            img.width = int(be32(body));
            img.height = int(be32(body + 4));
            depth = body[8];
            type = body[9];
            interlace = body[12];
        } else if (tag == "PLTE") {
            for (uint32_t k = 0; k + 2 < n; k += 3)
                palette.push_back(uint32_t(body[k]) << 16 | uint32_t(body[k + 1]) << 8 |
                                  body[k + 2]);
        } else if (tag == "IDAT") {
            idat.append(reinterpret_cast<const char *>(body), n);
        }
        i += 12 + n;
    }
    const int channels = type == 0   ? 1
                         : type == 2 ? 3
                         : type == 3 ? 1
                         : type == 4 ? 2
                         : type == 6 ? 4
                                     : 0;
    if (channels == 0 || interlace != 0 || (type != 3 && depth != 8) || img.width <= 0 ||
        img.height <= 0) {
        *error = "unsupported PNG form";
        return img;
    }
    const size_t bits = size_t(channels) * size_t(depth);
    const size_t stride = (size_t(img.width) * bits + 7) / 8;
    const size_t bpp = std::max<size_t>(1, bits / 8);
    std::vector<unsigned char> raw((stride + 1) * size_t(img.height));
    uLongf raw_len = uLongf(raw.size());
    if (uncompress(raw.data(), &raw_len, reinterpret_cast<const Bytef *>(idat.data()),
                   uLong(idat.size())) != Z_OK ||
        raw_len != raw.size()) {
        *error = "bad image data";
        return img;
    }
    std::vector<unsigned char> prev(stride, 0), line(stride);
    img.pixels.resize(size_t(img.width) * size_t(img.height));
    for (int y = 0; y < img.height; ++y) {
        const unsigned char *src = raw.data() + size_t(y) * (stride + 1);
        const int filter = src[0];
        for (size_t x = 0; x < stride; ++x) {
            const int a = x >= bpp ? line[x - bpp] : 0, b = prev[x],
                      c = x >= bpp ? prev[x - bpp] : 0;
            int v = src[1 + x];
            switch (filter) {
            case 1: v += a; break;
            case 2: v += b; break;
            case 3: v += (a + b) / 2; break;
            case 4: v += paeth(a, b, c); break;
            default: break;
            }
            line[x] = static_cast<unsigned char>(v);
        }
        for (int x = 0; x < img.width; ++x) {
            uint32_t px;
            if (type == 3) {
                const size_t bit = size_t(x) * size_t(depth);
                const unsigned idx = (line[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
                px = idx < palette.size() ? palette[idx] : 0;
            } else {
                const unsigned char *p = line.data() + size_t(x) * size_t(channels);
                px = channels <= 2 ? uint32_t(p[0]) * 0x010101u
                                   : uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
            }
            img.pixels[size_t(y) * size_t(img.width) + size_t(x)] = px;
        }
        prev.swap(line);
    }
    error->clear();
    return img;
}

// Glyph bitmaps of one cell size: glyph[b][y * width + x] is 1 where character b has ink.
struct glyph_atlas {
    int width = 8, height = 16;
    std::array<std::vector<uint8_t>, 256> glyph;
    std::array<bool, 256> present{};
};

// Cuts an atlas out of a rendered probe: character b was drawn at cell (b % per_row, b / per_row)
// of the image; a pixel is ink where it differs from the background colour. Characters listed
// in `skipped` were not drawn.
inline glyph_atlas atlas_from_probe(const rgb_image &probe, int per_row, uint32_t background,
                                    const std::vector<int> &skipped, int width = 8,
                                    int height = 16) {
    glyph_atlas a;
    a.width = width;
    a.height = height;
    for (int b = 0; b < 256; ++b) {
        bool skip = false;
        for (int s : skipped)
            skip |= s == b;
        const int cx = (b % per_row) * width, cy = (b / per_row) * height;
        if (skip || cx + width > probe.width || cy + height > probe.height)
            continue;
        a.glyph[b].resize(size_t(width) * size_t(height));
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                a.glyph[b][size_t(y) * size_t(width) + size_t(x)] =
                    probe.at(cx + x, cy + y) != background;
        a.present[b] = true;
    }
    return a;
}

// The colour a cell's colour word shows: a direct colour, or a palette entry.
inline uint32_t word_colour(uint32_t word, const uint32_t *palette) {
    return (word & 0x80000000u) ? (word & 0xFFFFFFu) : palette[word & 0xFFFFu];
}

// Draws rows x cols cells (row-major, `stride` cells per row) with the atlas: ink in the
// foreground colour, the rest in the background colour. A character missing from the atlas is
// drawn as a solid block of a colour no palette uses (0xFF00FF), so that it shows in a diff.
inline rgb_image render_cells(const screen_cell *cells, int cols, int rows, int stride,
                              const glyph_atlas &atlas, const uint32_t *palette) {
    rgb_image img;
    img.width = cols * atlas.width;
    img.height = rows * atlas.height;
    img.pixels.resize(size_t(img.width) * size_t(img.height));
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const screen_cell &cell = cells[size_t(r) * size_t(stride) + size_t(c)];
            const uint32_t fg = word_colour(cell.fg, palette), bg = word_colour(cell.bg, palette);
            const std::vector<uint8_t> &g = atlas.glyph[cell.ch];
            for (int y = 0; y < atlas.height; ++y) {
                for (int x = 0; x < atlas.width; ++x) {
                    const uint32_t px = !atlas.present[cell.ch]                          ? 0xFF00FFu
                                        : g[size_t(y) * size_t(atlas.width) + size_t(x)] ? fg
                                                                                         : bg;
                    img.pixels[size_t(r * atlas.height + y) * size_t(img.width) +
                               size_t(c * atlas.width + x)] = px;
                }
            }
        }
    }
    return img;
}

// The first differing pixel of two images, as "x,y (cell): ours vs theirs", or ""; *count is
// the number of differing pixels in the part both images cover.
inline std::string first_difference(const rgb_image &ours, const rgb_image &theirs, long *count,
                                    int cell_w = 8, int cell_h = 16) {
    std::string where;
    *count = 0;
    for (int y = 0; y < ours.height && y < theirs.height; ++y) {
        for (int x = 0; x < ours.width && x < theirs.width; ++x) {
            if (ours.at(x, y) != theirs.at(x, y)) {
                if (where.empty()) {
                    char b[96];
                    snprintf(b, sizeof b, "pixel %d,%d (cell %d,%d): ours %06X, theirs %06X", x, y,
                             x / cell_w + 1, y / cell_h + 1, ours.at(x, y), theirs.at(x, y));
                    where = b;
                }
                ++*count;
            }
        }
    }
    return where;
}

} // namespace cell_image

#endif
