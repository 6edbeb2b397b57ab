// qxhost's screen output: text, a per-cell dump, a PNG drawn with the exported font and colours,
// and 24-bit colour terminal output for the interactive mode.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "qxhost.h"

namespace {

// Code page 437 as Unicode; 0x00-0x1F and 0x7F are the glyphs the VGA font draws for them.
const uint16_t k_cp437[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9, 0x2642,
    0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC, 0x0020, 0x0021, 0x0022, 0x0023,
    0x0024, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B,
    0x003C, 0x003D, 0x003E, 0x003F, 0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, 0x0050, 0x0051, 0x0052, 0x0053,
    0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, 0x006A, 0x006B,
    0x006C, 0x006D, 0x006E, 0x006F, 0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302, 0x00C7, 0x00FC, 0x00E9, 0x00E2,
    0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2,
    0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566,
    0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0,
    0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A,
    0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Encodes a code point as one to three UTF-8 bytes; there is no four-byte branch, and none is
// needed because every table entry is 16 bits. For example 0x263A gives E2 98 BA.
void put_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | cp >> 6);
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xE0 | cp >> 12);
        out += char(0x80 | (cp >> 6 & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// The reflected CRC-32 with polynomial 0xEDB88320, computed bit by bit, as PNG chunks need. The
// value is inverted on the way in and out, so passing an earlier result as `crc` continues that
// checksum, and the default 0 starts a new one.
uint32_t crc32_of(const uint8_t *d, size_t n, uint32_t crc = 0) {
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) {
        crc ^= d[i];
        for (int k = 0; k < 8; ++k)
            crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

// Writes the most significant byte first, which is the order PNG lengths and the zlib Adler-32
// trailer use.
void put_be32(std::vector<uint8_t> &out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(uint8_t(v >> s));
}

// A PNG chunk is length, four-byte type, data, then CRC. `start` is taken after the length because
// the CRC covers only the type and the data.
void put_chunk(std::vector<uint8_t> &out, const char *type, const std::vector<uint8_t> &data) {
    put_be32(out, uint32_t(data.size()));
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, crc32_of(out.data() + start, out.size() - start));
}

// A zlib stream of stored (uncompressed) deflate blocks: no compression library needed.
std::vector<uint8_t> zlib_stored(const std::vector<uint8_t> &raw) {
    // 0x78 0x01 is a zlib header for deflate with a 32K window; as a 16-bit value it is 30721 = 31
    // * 991, which passes the header check.
    std::vector<uint8_t> z = {0x78, 0x01};
    size_t pos = 0;
    // A do-while, so an empty `raw` still yields one final zero-length block. Each stored block
    // holds at most 65535 bytes, so 150000 bytes become 65535, 65535 and 18930.
    do {
        size_t n = std::min<size_t>(raw.size() - pos, 65535);
        // The header byte carries BFINAL in bit 0 and BTYPE 00 (stored). LEN then follows
        // little-endian, then NLEN as its ones' complement.
        z.push_back(pos + n == raw.size() ? 1 : 0);
        z.push_back(uint8_t(n));
        z.push_back(uint8_t(n >> 8));
        z.push_back(uint8_t(~n));
        z.push_back(uint8_t(~n >> 8));
        z.insert(z.end(), raw.begin() + long(pos), raw.begin() + long(pos + n));
        pos += n;
    } while (pos < raw.size());
    // The Adler-32 of the uncompressed bytes ends the zlib stream.
    uint32_t a = 1, b = 0;
    for (uint8_t c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    put_be32(z, b << 16 | a);
    return z;
}

} // namespace

std::string cp437_utf8(uint8_t ch) {
    std::string s;
    put_utf8(s, k_cp437[ch]);
    return s;
}

// Only the low byte of each word is the character. `words` must hold width * height entries.
std::string screen_text(const screen_copy &s) {
    std::string out;
    for (int y = 0; y < s.height; ++y) {
        for (int x = 0; x < s.width; ++x)
            put_utf8(out, k_cp437[s.words[size_t(y * s.width + x)] & 0xFF]);
        out += '\n';
    }
    return out;
}

// `cell` fits the widest entry: a space, then three values of up to 8 hex digits and two slashes,
// which is 27 bytes plus NUL.
std::string screen_cells(const screen_copy &s) {
    std::string out;
    char cell[32];
    for (int y = 0; y < s.height; ++y) {
        for (int x = 0; x < s.width; ++x) {
            size_t i = size_t(y * s.width + x);
            snprintf(cell, sizeof cell, "%s%08x/%06x/%06x", x ? " " : "", s.words[i], s.fg[i],
                     s.bg[i]);
            out += cell;
        }
        out += '\n';
    }
    return out;
}

// Each cell becomes 8 by `font.height` pixels. Returns false for an empty font or screen, or when
// the file cannot be opened, written or closed.
bool write_png(const char *path, const screen_copy &s, const font_bitmap &font) {
    const int gh = font.height;
    if (gh <= 0 || s.width <= 0 || s.height <= 0)
        return false;
    const int pw = s.width * 8, ph = s.height * gh;
    std::vector<uint8_t> raw;
    // Each scanline is one filter byte plus 3 bytes per pixel. An 80x25 screen with a 16-row font
    // is 640x400 pixels, or 400 * 1921 = 768400 bytes.
    raw.reserve(size_t(ph) * (size_t(pw) * 3 + 1));
    for (int py = 0; py < ph; ++py) {
        raw.push_back(0); // filter: none
        const int row = py / gh, line = py % gh;
        for (int cx = 0; cx < s.width; ++cx) {
            const size_t i = size_t(row * s.width + cx);
            const uint32_t word = s.words[i];
            // Bit 7 of each glyph byte is the leftmost pixel, which the 0x80 >> bx mask below
            // reads.
            uint8_t bits = font.glyphs[size_t(word & 0xFF) * size_t(gh) + size_t(line)];
            // Word bit 0x800000 marks an underline, drawn by lighting all 8 pixels of the glyph's
            // last row.
            if ((word & 0x800000) && line == gh - 1)
                bits = 0xFF; // underline on the glyph's last row
            for (int bx = 0; bx < 8; ++bx) {
                uint32_t c = bits & (0x80 >> bx) ? s.fg[i] : s.bg[i];
                const int px = cx * 8 + bx;
                // The layer may be smaller than the image. A layer pixel replaces the cell colour
                // only where the layer covers it and is non-zero, and its alpha byte is not used.
                if (px < s.layer_width && py < s.layer_height) {
                    const uint32_t v = s.layer[size_t(py) * size_t(s.layer_width) + size_t(px)];
                    if (v != 0)
                        c = v;
                }
                // Colours are read as 0xRRGGBB; the top byte is dropped.
                raw.push_back(uint8_t(c >> 16));
                raw.push_back(uint8_t(c >> 8));
                raw.push_back(uint8_t(c));
            }
        }
    }
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<uint8_t> ihdr;
    put_be32(ihdr, uint32_t(pw));
    put_be32(ihdr, uint32_t(ph));
    // Bit depth 8, colour type 2 (truecolour), then compression, filter and interlace methods all
    // 0.
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0}); // 8-bit RGB
    put_chunk(png, "IHDR", ihdr);
    put_chunk(png, "IDAT", zlib_stored(raw));
    put_chunk(png, "IEND", {});
    FILE *f = fopen(path, "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(png.data(), 1, png.size(), f) == png.size();
    // The fclose result counts too, since buffered bytes can fail to reach the file only at close.
    return fclose(f) == 0 && ok;
}

// Hides the cursor and homes it, then writes each cell with a colour sequence only when fg or bg
// changes from the previous cell.
std::string screen_ansi(const screen_copy &s) {
    std::string out = "\x1b[?25l\x1b[H";
    char sgr[64];
    // 0xFFFFFFFF cannot equal a colour whose top byte is 0, so the first cell always emits its
    // colours.
    uint32_t last_fg = 0xFFFFFFFF, last_bg = 0xFFFFFFFF;
    for (int y = 0; y < s.height; ++y) {
        for (int x = 0; x < s.width; ++x) {
            const size_t i = size_t(y * s.width + x);
            if (s.fg[i] != last_fg || s.bg[i] != last_bg) {
                last_fg = s.fg[i];
                last_bg = s.bg[i];
                snprintf(sgr, sizeof sgr, "\x1b[38;2;%u;%u;%u;48;2;%u;%u;%um", last_fg >> 16,
                         last_fg >> 8 & 0xFF, last_fg & 0xFF, last_bg >> 16, last_bg >> 8 & 0xFF,
                         last_bg & 0xFF);
                out += sgr;
            }
            put_utf8(out, k_cp437[s.words[i] & 0xFF]);
        }
        // Each row ends with a reset and CR LF. The saved colours are cleared again so the next
        // row starts with its own sequence.
        out += "\x1b[0m\r\n";
        last_fg = last_bg = 0xFFFFFFFF;
    }
    // The cursor is placed at 1-based row;column and shown again only when the copy says it is
    // visible.
    snprintf(sgr, sizeof sgr, "\x1b[%d;%dH%s", s.cursor_y, s.cursor_x,
             s.cursor_visible ? "\x1b[?25h" : "");
    out += sgr;
    return out;
}
