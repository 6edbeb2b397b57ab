// The image commands of the "Quillex:" family: load PPM, PBM and JPEG XL images into two slots and
// a stored mask, draw images into the console's pixel layer with cropping, mirroring, zoom and a
// mask, and copy a rectangle of the layer into a slot and paste a slot back.
//
// Commands (after "Quillex:"; items are separated by ";"; numbers are decimal):
//   C;LoadPPM[;B=n...][;name]        C;LoadPPMBlob[;B=n...][;base64]     slot n (default 0)
//   C;LoadJXL[;B=n...][;name]        C;LoadJXLBlob[;B=n...][;base64]
//       The last B= counts. A B= item that ends the text only empties slot n; otherwise slot n
//       (0 or 1) is emptied and, when a source follows, filled with its image.
//   C;LoadPBM;name                   C;LoadPBMBlob;base64                the stored mask
//   C;DrawPPM[;options];name         C;DrawPPMBlob[;options];base64      likewise DrawJXL
//   P;Paste[;options]                draws slot B (options as for Draw, plus B=)
//   P;Copy[;options]                 copies a rectangle of the pixel layer into slot B
//
// Draw options: SX= SY= SW= SH= (source rectangle; SW and SH 0 mean "to the image's edge"),
// DX= DY= (destination, may be negative: the image is cropped at the layer's edge), ZX= ZY=
// (zoom, 1..64), FX FY (mirror left-right, top-bottom), MX= MY= (offset into the mask), MW= MH=
// (size of an inline mask), MASK=base64 (inline mask bits), MFILE=name (a PBM cache file as the
// mask), MBUF (the stored mask). In Draw the first item that is no option is the image source;
// in Paste and Copy every item must be an option.
//
// Copy has no syntax of its own: it mirrors Paste. Its options are parsed as Paste's; SX, SY, SW
// and SH select the rectangle of the pixel layer (SW and SH 0, the default, mean the rest of the
// layer from SX, SY) and B the slot (0 or 1); the other options are accepted and have no effect.
// The slot is emptied first; a rectangle that starts outside the layer, or a layer that does not
// exist, leaves it empty. Each copied pixel is stored as a direct colour, 0x80000000 | RGB, so
// an undrawn pixel of the layer (0) becomes black when pasted.
//
// Everything runs on the data-processing thread under the bridge lock; nothing is answered to the
// remote, and a command that fails draws and stores nothing (a load still empties its slot).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "extensions/extensions_internal.h"
#include "quillexcore/checksums.h"

namespace {

apc_pixmap *pixmap_buffer[2];
apc_mask *mask_buffer;

constexpr uint32_t ZOOM_MAX = 64;
constexpr int64_t DEST_MAX = 8191;

// The text after the command word: [p, end).
struct cursor {
    const char *p, *end;
    bool at_end() const { return p == end; }
    bool at(char c) const { return p < end && *p == c; }
    bool starts(const char *word, size_t n) const {
        return size_t(end - p) >= n && memcmp(p, word, n) == 0;
    }
    bool starts(const char *word) const { return starts(word, strlen(word)); }
    // The position of the next c at or after p, or end.
    const char *find(char c) const {
        const void *q = memchr(p, c, size_t(end - p));
        return q ? static_cast<const char *>(q) : end;
    }
};

// Digits from p, saturated: a value beyond the type's range is as useless as its maximum.
uint32_t parse_unsigned(const char *p, const char *end) {
    uint64_t v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p)
        v = std::min<uint64_t>(v * 10 + uint64_t(*p - '0'), UINT32_MAX);
    return uint32_t(v);
}

int32_t parse_signed(const char *p, const char *end) {
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+'))
        negative = *p++ == '-';
    int64_t v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p)
        v = std::min<int64_t>(v * 10 + (*p - '0'), INT32_MAX);
    return int32_t(negative ? -v : v);
}

// Base64 of n characters into a new buffer of ((n + 3) / 4) * 3 + 1 bytes; NULL on a decoding
// error. An empty text decodes to nothing.
uint8_t *decode_base64(const char *text, size_t n, size_t *out_len) {
    const size_t size = (n + 3) / 4 * 3 + 1;
    auto *buf = static_cast<uint8_t *>(malloc(size));
    if (!buf)
        return nullptr;
    const int got = n == 0 ? 0 : b64_decode(reinterpret_cast<char *>(buf), size, text, n);
    if (got < 0) {
        free(buf);
        return nullptr;
    }
    *out_len = size_t(got);
    return buf;
}

// The bytes of an image source: a cache file's content or decoded Base64; NULL when the name is
// refused, the file is missing or the Base64 is broken.
uint8_t *read_source(const char *text, size_t n, bool b64, size_t *length) {
    if (b64)
        return decode_base64(text, n, length);
    char path[CACHE_PATH_SIZE];
    if (!apc_cache_path_n(text, n, path, sizeof path))
        return nullptr;
    return read_cache_file(path, length);
}

apc_pixmap *decode_image(const char *text, size_t n, bool jxl, bool b64) {
    size_t length = 0;
    uint8_t *data = read_source(text, n, b64, &length);
    if (!data)
        return nullptr;
    apc_pixmap *pm = jxl ? apc_image_decode_jxl(data, length) : apc_image_decode_ppm(data, length);
    free(data);
    return pm;
}

apc_mask *decode_mask(const char *text, size_t n, bool b64) {
    size_t length = 0;
    uint8_t *data = read_source(text, n, b64, &length);
    if (!data)
        return nullptr;
    apc_mask *m = apc_image_decode_pbm(data, length);
    free(data);
    return m;
}

void set_slot(apc_pixmap **slot, apc_pixmap *pm) {
    apc_image_free_pixels(*slot);
    *slot = pm;
}

// ---------------------------------------------------------------------------------------------
// Options

enum class parse_mode { draw, paste };

// The options of one Draw, Paste or Copy. Owns mfile and the inline mask.
struct command_opts {
    draw_opts o{};
    ~command_opts() {
        free(o.mfile);
        apc_image_free_mask(o.mask);
    }
    command_opts() = default;
    command_opts(const command_opts &) = delete;
    command_opts &operator=(const command_opts &) = delete;
};

struct numeric_option {
    const char *key; // with its "="
    uint32_t draw_opts::*field;
};

const numeric_option k_numeric[] = {
    {"SX=", &draw_opts::SX}, {"SY=", &draw_opts::SY}, {"SW=", &draw_opts::SW},
    {"SH=", &draw_opts::SH}, {"MX=", &draw_opts::MX}, {"MY=", &draw_opts::MY},
    {"MW=", &draw_opts::MW}, {"MH=", &draw_opts::MH}, {"ZX=", &draw_opts::ZX},
    {"ZY=", &draw_opts::ZY}, {"B=", &draw_opts::B},
};

enum class item_result { taken, not_an_option, fail };

// A value that must end with ";" in Draw (the image source follows) and may also end the text
// in Paste: [p, *value_end).
bool text_value(const cursor &c, parse_mode mode, const char **value_end) {
    *value_end = c.find(';');
    return *value_end < c.end || mode == parse_mode::paste;
}

// One item at c.p (just after its ";"); c.p moves to the item's end (the next ";" or the end).
item_result parse_item(cursor &c, parse_mode mode, draw_opts &o) {
    const char *item_end = c.find(';');
    for (const numeric_option &n : k_numeric) {
        if (n.field == &draw_opts::B && mode != parse_mode::paste)
            continue;
        const size_t key_len = strlen(n.key);
        if (!c.starts(n.key, key_len - 1))
            continue;
        if (!c.starts(n.key, key_len))
            return item_result::fail; // a known option without its "="
        o.*n.field = parse_unsigned(c.p + key_len, item_end);
        c.p = item_end;
        return item_result::taken;
    }
    if (c.starts("DX") || c.starts("DY")) {
        if (!(c.starts("DX=") || c.starts("DY=")))
            return item_result::fail;
        (c.p[1] == 'X' ? o.DX : o.DY) = parse_signed(c.p + 3, item_end);
        c.p = item_end;
        return item_result::taken;
    }
    if (c.starts("FX") || c.starts("FY")) {
        o.flags |= c.p[1] == 'X' ? DRAW_FLIP_X : DRAW_FLIP_Y;
        c.p = item_end;
        return item_result::taken;
    }
    if (c.starts("MFILE")) {
        const char *value_end;
        if (!c.starts("MFILE=") || !text_value(c, mode, &value_end))
            return item_result::fail;
        const char *name = c.p + 6;
        char *copy = static_cast<char *>(malloc(size_t(value_end - name) + 1));
        if (!copy)
            return item_result::fail;
        memcpy(copy, name, size_t(value_end - name));
        copy[value_end - name] = '\0';
        free(o.mfile);
        o.mfile = copy;
        apc_image_free_mask(o.mask);
        o.mask = nullptr;
        o.masklen = 0;
        o.mbuf = false;
        c.p = value_end;
        return item_result::taken;
    }
    if (c.starts("MASK")) {
        const char *value_end;
        if (!c.starts("MASK=") || !text_value(c, mode, &value_end))
            return item_result::fail;
        free(o.mfile);
        o.mfile = nullptr;
        apc_image_free_mask(o.mask);
        o.mask = nullptr;
        o.mbuf = false;
        apc_mask *m = static_cast<apc_mask *>(calloc(1, sizeof(apc_mask)));
        if (!m)
            return item_result::fail;
        o.mask = m;
        size_t len = 0;
        m->mask_bits = decode_base64(c.p + 5, size_t(value_end - (c.p + 5)), &len);
        if (!m->mask_bits)
            return item_result::fail;
        o.masklen = len;
        c.p = value_end;
        return item_result::taken;
    }
    if (c.starts("MBUF")) {
        apc_image_free_mask(o.mask);
        o.mask = nullptr;
        o.masklen = 0;
        o.mbuf = true;
        c.p = item_end;
        return item_result::taken;
    }
    return item_result::not_an_option;
}

// Items while the text continues with ";". True when the options parsed: c.p is then on the
// ";" of the first item that is no option, or at the end of the text (or on whatever else
// followed the last item).
bool parse_draw_opts(cursor &c, parse_mode mode, draw_opts &o) {
    while (c.at(';')) {
        cursor item{c.p + 1, c.end};
        const item_result r = parse_item(item, mode, o);
        if (r == item_result::fail)
            return false;
        if (r == item_result::not_an_option)
            return true;
        c.p = item.p;
    }
    return true;
}

// SW and SH default to the rest of the image from SX, SY.
void default_source_size(draw_opts &o, uint32_t width, uint32_t height) {
    if (o.SW == 0 && o.SX < width)
        o.SW = width - o.SX;
    if (o.SH == 0 && o.SY < height)
        o.SH = height - o.SY;
}

// The mask a command draws with, in o.use; false when the command must fail.
bool resolve_mask(draw_opts &o) {
    o.use = nullptr;
    if (o.mask) {
        // Sizes in 64 bits: MW x MH must not wrap below what the bits hold.
        const uint64_t source_bits = uint64_t(o.SW) * o.SH;
        if (o.masklen < (source_bits + 7) / 8)
            return false;
        const uint32_t mw = o.MW ? o.MW : o.SW, mh = o.MH ? o.MH : o.SH;
        if (mw > IMAGE_MAX_SIDE || mh > IMAGE_MAX_SIDE || o.masklen < (uint64_t(mw) * mh + 7) / 8)
            return false;
        o.mask->mask_width = mw;
        o.mask->mask_height = mh;
        o.use = o.mask;
    } else if (o.mfile) {
        apc_mask *m = decode_mask(o.mfile, strlen(o.mfile), false);
        if (!m || m->mask_width < o.SW || m->mask_height < o.SH) {
            apc_image_free_mask(m);
            return false;
        }
        o.mask = m;
        o.use = m;
    }
    if (o.mbuf) {
        apc_image_free_mask(o.mask);
        o.mask = nullptr;
        o.use = mask_buffer;
    }
    return true;
}

bool zoom_ok(const draw_opts &o) {
    return o.ZX >= 1 && o.ZX <= ZOOM_MAX && o.ZY >= 1 && o.ZY <= ZOOM_MAX;
}

// The w x h rectangle at (sx, sy) of src, zoomed and mirrored into a new W x H pixmap: output
// pixel (j, i) is source column sx + j / ZX (mirrored: sx + w - 1 - j / ZX) and row likewise.
// Each output row is built once and repeated ZY times.
apc_pixmap *zoomed_copy(const apc_pixmap *src, const draw_opts &o, uint32_t sx, uint32_t sy,
                        uint32_t w, uint32_t h) {
    const uint32_t W = o.ZX * w, H = o.ZY * h;
    apc_pixmap *out = apc_image_alloc_pixels(W, H);
    if (!out)
        return nullptr;
    const bool fx = o.flags & DRAW_FLIP_X, fy = o.flags & DRAW_FLIP_Y;
    for (uint32_t r = 0; r < h; ++r) {
        const uint32_t src_row = fy ? sy + h - 1 - r : sy + r;
        const uint32_t *s = src->img_pixels + size_t(src_row) * src->img_width + sx;
        uint32_t *d = out->img_pixels + size_t(r) * o.ZY * W;
        uint32_t *dp = d;
        for (uint32_t q = 0; q < w; ++q) {
            const uint32_t v = s[fx ? w - 1 - q : q];
            for (uint32_t k = 0; k < o.ZX; ++k)
                *dp++ = v;
        }
        for (uint32_t k = 1; k < o.ZY; ++k)
            memcpy(d + size_t(k) * W, d, size_t(W) * sizeof(uint32_t));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Commands

// Where the source text begins after the options of a Draw: the parser must stop on a ";" with
// at least one character after it.
void draw_command(const char *text, size_t length, size_t prefix, bool jxl, bool b64) {
    if (prefix > length)
        return;
    cursor c{text + prefix, text + length};
    command_opts opts;
    draw_opts &o = opts.o;
    if (!parse_draw_opts(c, parse_mode::draw, o) || !c.at(';') || c.end - c.p < 2)
        return;
    apc_pixmap *pm = decode_image(c.p + 1, size_t(c.end - c.p - 1), jxl, b64);
    if (!pm)
        return;
    default_source_size(o, pm->img_width, pm->img_height);
    if (resolve_mask(o) && pm->img_pixels && zoom_ok(o))
        draw_pixels(pm, o);
    apc_image_free_pixels(pm);
}

void paste_command(const char *text, size_t length, size_t prefix) {
    if (prefix > length)
        return;
    cursor c{text + prefix, text + length};
    command_opts opts;
    draw_opts &o = opts.o;
    if (!parse_draw_opts(c, parse_mode::paste, o) || !c.at_end() || o.B > 1)
        return;
    const apc_pixmap *pm = pixmap_buffer[o.B];
    if (!pm || !pm->img_pixels)
        return;
    default_source_size(o, pm->img_width, pm->img_height);
    if (resolve_mask(o) && zoom_ok(o))
        draw_pixels(pm, o);
}

// The rectangle of the layer as a new pixmap, read under the console lock; NULL when the layer
// does not exist or the rectangle starts outside it.
apc_pixmap *copy_layer(draw_opts &o) {
    linux_vidkit_lock();
    const uint32_t *layer = linux_vidkit_get_pixel_buffer();
    const int lw = linux_vidkit_get_pixel_width(), lh = linux_vidkit_get_pixel_height();
    apc_pixmap *pm = nullptr;
    if (layer && lw > 0 && lh > 0 && o.SX < uint32_t(lw) && o.SY < uint32_t(lh)) {
        default_source_size(o, uint32_t(lw), uint32_t(lh));
        const uint32_t w = std::min(o.SW, uint32_t(lw) - o.SX);
        const uint32_t h = std::min(o.SH, uint32_t(lh) - o.SY);
        if (w > 0 && h > 0 && (pm = apc_image_alloc_pixels(w, h)) != nullptr) {
            for (uint32_t y = 0; y < h; ++y) {
                const uint32_t *s = layer + size_t(o.SY + y) * uint32_t(lw) + o.SX;
                uint32_t *d = pm->img_pixels + size_t(y) * w;
                for (uint32_t x = 0; x < w; ++x)
                    d[x] = 0x80000000u | (s[x] & 0xFFFFFFu);
            }
        }
    }
    linux_vidkit_unlock();
    return pm;
}

void copy_command(const char *text, size_t length, size_t prefix) {
    if (prefix > length)
        return;
    cursor c{text + prefix, text + length};
    command_opts opts;
    draw_opts &o = opts.o;
    if (!parse_draw_opts(c, parse_mode::paste, o) || !c.at_end() || o.B > 1)
        return;
    set_slot(&pixmap_buffer[o.B], nullptr);
    pixmap_buffer[o.B] = copy_layer(o);
}

} // namespace

void draw_pixels(const apc_pixmap *pm, const draw_opts &o) {
    if (!pm || !pm->img_pixels || o.SX >= pm->img_width || o.SY >= pm->img_height)
        return;
    const uint32_t w = std::min(o.SW, pm->img_width - o.SX);
    const uint32_t h = std::min(o.SH, pm->img_height - o.SY);
    if (w == 0 || h == 0 || o.ZX == 0 || o.ZY == 0)
        return;
    const uint64_t W = uint64_t(o.ZX) * w, H = uint64_t(o.ZY) * h;
    if (W > IMAGE_MAX_SIDE || H > IMAGE_MAX_SIDE)
        return;
    const int64_t dx = o.DX, dy = o.DY;
    const int64_t crop_x = dx < 0 ? -dx : 0, crop_y = dy < 0 ? -dy : 0;
    if (crop_x >= int64_t(W) || crop_y >= int64_t(H) || dx > DEST_MAX || dy > DEST_MAX)
        return;
    const apc_pixmap *src = pm;
    apc_pixmap *temp = nullptr;
    int64_t sx = o.SX, sy = o.SY;
    if (o.ZX != 1 || o.ZY != 1 || (o.flags & (DRAW_FLIP_X | DRAW_FLIP_Y))) {
        if (!(temp = zoomed_copy(pm, o, o.SX, o.SY, w, h)))
            return;
        src = temp;
        sx = sy = 0;
    }
    const int64_t x1 = std::max<int64_t>(dx, 0), y1 = std::max<int64_t>(dy, 0);
    // A mask offset past the mask's edge selects only "outside" positions, which draw; clamping
    // it there keeps the sum from wrapping back into the mask.
    int64_t mx = int64_t(o.MX) + crop_x, my = int64_t(o.MY) + crop_y;
    if (o.use) {
        mx = std::min<int64_t>(mx, o.use->mask_width);
        my = std::min<int64_t>(my, o.use->mask_height);
    } else {
        mx = my = 0;
    }
    linux_vidkit_setpixels(int(x1), int(y1), int(x1 + int64_t(W) - 1 - crop_x),
                           int(y1 + int64_t(H) - 1 - crop_y), int(sx + crop_x), int(sy + crop_y),
                           int(mx), int(my), src, o.use);
    apc_image_free_pixels(temp);
}

void load_image_str_handler(const char *text, size_t length, size_t prefix, bool jxl, bool b64) {
    if (!text || prefix > length)
        return;
    cursor c{text + prefix, text + length};
    uint32_t slot = 0;
    while (c.starts(";B=")) {
        const char *item_end = cursor{c.p + 1, c.end}.find(';');
        slot = parse_unsigned(c.p + 3, item_end);
        c.p = item_end;
        if (c.at_end()) {
            if (slot <= 1)
                set_slot(&pixmap_buffer[slot], nullptr);
            return;
        }
    }
    if (slot > 1)
        return;
    set_slot(&pixmap_buffer[slot], nullptr);
    if (c.at(';') && c.end - c.p >= 2)
        pixmap_buffer[slot] = decode_image(c.p + 1, size_t(c.end - c.p - 1), jxl, b64);
}

void load_pbm_str_handler(const char *text, size_t length, size_t prefix, bool, bool b64) {
    if (!text || prefix > length)
        return;
    cursor c{text + prefix, text + length};
    if (!c.at(';') || c.end - c.p < 2)
        return;
    apc_image_free_mask(mask_buffer);
    mask_buffer = decode_mask(c.p + 1, size_t(c.end - c.p - 1), b64);
}

void draw_image_str_handler(const char *text, size_t length, size_t prefix, bool jxl, bool b64) {
    if (text)
        draw_command(text, length, prefix, jxl, b64);
}

void copy_pixels_str_handler(const char *text, size_t length, size_t prefix, bool, bool) {
    if (text)
        copy_command(text, length, prefix);
}

void paste_pixels_str_handler(const char *text, size_t length, size_t prefix, bool, bool) {
    if (text)
        paste_command(text, length, prefix);
}

void image_slots_free() {
    set_slot(&pixmap_buffer[0], nullptr);
    set_slot(&pixmap_buffer[1], nullptr);
    apc_image_free_mask(mask_buffer);
    mask_buffer = nullptr;
}

const apc_pixmap *image_slot(unsigned n) { return n <= 1 ? pixmap_buffer[n] : nullptr; }

const apc_mask *image_stored_mask() { return mask_buffer; }
