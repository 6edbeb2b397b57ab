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
// The commands run on the data-processing thread under the bridge lock; nothing is answered to the
// remote, and a command that fails draws and stores nothing (a load still empties its slot).
//
// What a remote's bytes make expensive does not run under the lock. A command whose work is large
// (a source of more than INLINE_SOURCE_BYTES, any JPEG XL, a zoomed or mirrored picture of more
// than INLINE_PIXELS) becomes an image_job: its cache files are read on the cache queue, after
// the stores that came before it, and it is decoded and composed on the image queue. The command
// then asks the engine to stop right after its APC string, so the bridge holds the bytes behind
// it, and the job's result is put in place (the slot filled, or the final copy into the layer)
// when the bridge resumes: the remote's order holds without reordering anything. A final copy of
// more than INLINE_PIXELS goes into the layer in bands of that size, one a call with the stream
// still waiting, so a host's screen copy never waits for more than one band; a Copy of a large
// rectangle stops the feed after it. The small commands of one batch together do at most
// BATCH_PIXELS here; past that, their work goes to the background too (a Copy stops the feed).
// A macro's replay inside the bridge's feed cannot stop: a command it replays is done here when
// it is small and fits what the batch may still do, and is dropped otherwise (logged once for a
// run of drops), so that no replay holds the lock for long. A command not run from the bridge's
// feed at all does its work where it is.
//
// Slots and the stored mask are shared with the jobs that read them, so replacing or freeing them
// never frees what a job still reads; a cancelled job keeps its inputs until it is dropped.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "console/halcy_internal.h"
#include "extensions/extensions_internal.h"
#include "quillexcore/checksums.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Shared records

struct pixmap_free {
    void operator()(apc_pixmap *p) const { apc_image_free_pixels(p); }
};
struct mask_free {
    void operator()(apc_mask *m) const { apc_image_free_mask(m); }
};
using pixmap_ref = std::shared_ptr<apc_pixmap>;
using mask_ref = std::shared_ptr<apc_mask>;

// A new record shared from here on; NULL (the record freed) when the share cannot be had.
pixmap_ref share(apc_pixmap *p) {
    if (p == nullptr)
        return nullptr;
    try {
        return pixmap_ref(p, pixmap_free());
    } catch (...) { // the constructor has freed p
        return nullptr;
    }
}
mask_ref share(apc_mask *m) {
    if (m == nullptr)
        return nullptr;
    try {
        return mask_ref(m, mask_free());
    } catch (...) {
        return nullptr;
    }
}

cache_bytes_ref share_bytes(uint8_t *data, size_t length) {
    if (data == nullptr)
        return nullptr;
    try {
        return std::make_shared<const cache_bytes>(data, length);
    } catch (...) {
        free(data);
        return nullptr;
    }
}

// The two slots and the stored mask (data thread). A job that reads one holds its own share.
pixmap_ref pixmap_buffer[2];
mask_ref mask_buffer;

// Holds a reference until the image queue drops it: what it may be the last owner of (a picture
// of up to 256 MB) is freed there, since giving that much back to the system takes tens of
// milliseconds.
class release_job : public media_job {
  public:
    explicit release_job(std::shared_ptr<void> what) : what_(std::move(what)) {}
    media_queue run() override {
        what_.reset();
        return MEDIA_DONE;
    }

  private:
    std::shared_ptr<void> what_;
};

// Drops a reference off the bridge lock (data thread); here when it cannot be queued.
void release_later(std::shared_ptr<void> what) {
    if (!what)
        return;
    try {
        media_submit(MEDIA_IMAGE, std::make_shared<release_job>(std::move(what)));
    } catch (...) {
    }
}

// Empties a slot, or gives it a new picture; the old one is freed off the lock.
void set_slot(unsigned n, pixmap_ref pm) {
    std::shared_ptr<void> old = std::move(pixmap_buffer[n]);
    pixmap_buffer[n] = std::move(pm);
    release_later(std::move(old));
}

// What a command does itself under the bridge lock; more goes to the background queues.
constexpr size_t INLINE_SOURCE_BYTES = size_t(64) << 10; // bytes of an image or mask source
constexpr uint64_t INLINE_PIXELS = IMAGE_BAND_PIXELS; // pixels composed, or copied into the layer
// Pixels that the commands of one batch may compose, and copy into or out of the layer, on the
// data thread all together: many small commands in a batch, or a macro that replays one many
// times, must not add up to a long hold either. What does not fit goes to the background (the
// stream waits for it), or, in a replay, where the stream cannot wait, is dropped.
constexpr uint64_t BATCH_PIXELS = IMAGE_BATCH_PIXELS;
uint64_t g_batch_left = BATCH_PIXELS; // what this batch may still do here (data thread)
// What reading a cache file here counts against the batch, in pixels: its system calls cost about
// what composing as many pixels does. Each read is small, but a macro may replay a Load of a
// small file a hundred thousand times in one call.
constexpr uint64_t FILE_READ_PIXELS = IMAGE_FILE_READ_PIXELS;

// What was done on the data thread (image_work_done); written there only.
struct work_counters {
    std::atomic<uint64_t> layer_read{0}, layer_written{0}, composed{0}, copy_pictures{0},
        files_read{0};
} g_work;

void count(std::atomic<uint64_t> &counter, uint64_t n) {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
// Why a command was dropped, as the log says it.
constexpr const char *NO_MEMORY = "not enough memory";
constexpr const char *REPLAY_TOO_LONG = "a macro replays more image work than is done at once";
// The largest cache file an image is read from.
constexpr size_t SOURCE_FILE_MAX = size_t(1) << 31;
// Rows of a zoomed copy between looks at the job's cancel flag.
constexpr uint32_t COMPOSE_ROWS_PER_LOOK = 64;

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

bool zoom_ok(const draw_opts &o) {
    return o.ZX >= 1 && o.ZX <= ZOOM_MAX && o.ZY >= 1 && o.ZY <= ZOOM_MAX;
}

// The w x h rectangle at (sx, sy) of src, zoomed and mirrored into a new W x H pixmap: output
// pixel (j, i) is source column sx + j / ZX (mirrored: sx + w - 1 - j / ZX) and row likewise.
// Each output row is built once and repeated ZY times. NULL when memory is short or, now and
// then between rows, job (when given) was cancelled.
apc_pixmap *zoomed_copy(const apc_pixmap *src, const draw_opts &o, uint32_t sx, uint32_t sy,
                        uint32_t w, uint32_t h, const media_job *job) {
    const uint32_t W = o.ZX * w, H = o.ZY * h;
    apc_pixmap *out = apc_image_alloc_pixels(W, H);
    if (!out)
        return nullptr;
    const bool fx = o.flags & DRAW_FLIP_X, fy = o.flags & DRAW_FLIP_Y;
    for (uint32_t r = 0; r < h; ++r) {
        if (job != nullptr && r % COMPOSE_ROWS_PER_LOOK == 0 && job->cancelled()) {
            apc_image_free_pixels(out);
            return nullptr;
        }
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
// Drawing: planned, composed, then copied into the layer

// One drawing into the layer: what linux_vidkit_setpixels is given. The pixmap and mask are the
// owner's (the job, or the caller of draw_pixels) until the copy is made.
struct layer_copy {
    const apc_pixmap *src = nullptr; // the source image, or `zoomed` once composed
    const apc_mask *mask = nullptr;
    pixmap_ref zoomed;      // the zoomed or mirrored picture, when the options ask for one
    bool compose = false;   // that picture is still to be made
    uint32_t w = 0, h = 0;  // the source rectangle at SX, SY
    int64_t x1 = 0, y1 = 0; // destination of the picture's first pixel drawn
    int64_t W = 0, H = 0;   // the picture's size
    int64_t sx = 0, sy = 0; // where the picture starts in src
    int64_t crop_x = 0, crop_y = 0, mx = 0, my = 0;
    uint64_t pixels = 0;   // pixels the copy writes at most; 0 when nothing is drawn
    uint32_t rows_put = 0; // rows of the picture put so far (it may go in bands)
};

// Where drawing pm with o puts it; false when nothing is drawn. The zoomed or mirrored picture is
// not made here (c->compose says whether one is needed: W x H pixels).
bool plan_draw(const apc_pixmap *pm, const draw_opts &o, layer_copy *c) {
    if (!pm || !pm->img_pixels || o.SX >= pm->img_width || o.SY >= pm->img_height)
        return false;
    const uint32_t w = std::min(o.SW, pm->img_width - o.SX);
    const uint32_t h = std::min(o.SH, pm->img_height - o.SY);
    if (w == 0 || h == 0 || o.ZX == 0 || o.ZY == 0)
        return false;
    const uint64_t W = uint64_t(o.ZX) * w, H = uint64_t(o.ZY) * h;
    if (W > IMAGE_MAX_SIDE || H > IMAGE_MAX_SIDE)
        return false;
    const int64_t dx = o.DX, dy = o.DY;
    const int64_t crop_x = dx < 0 ? -dx : 0, crop_y = dy < 0 ? -dy : 0;
    if (crop_x >= int64_t(W) || crop_y >= int64_t(H) || dx > DEST_MAX || dy > DEST_MAX)
        return false;
    c->src = pm;
    c->mask = o.use;
    c->w = w;
    c->h = h;
    c->W = int64_t(W);
    c->H = int64_t(H);
    c->compose = o.ZX != 1 || o.ZY != 1 || (o.flags & (DRAW_FLIP_X | DRAW_FLIP_Y));
    c->sx = o.SX;
    c->sy = o.SY;
    c->crop_x = crop_x;
    c->crop_y = crop_y;
    c->x1 = std::max<int64_t>(dx, 0);
    c->y1 = std::max<int64_t>(dy, 0);
    // A mask offset past the mask's edge selects only "outside" positions, which draw; clamping
    // it there keeps the sum from wrapping back into the mask.
    c->mx = int64_t(o.MX) + crop_x;
    c->my = int64_t(o.MY) + crop_y;
    if (o.use) {
        c->mx = std::min<int64_t>(c->mx, o.use->mask_width);
        c->my = std::min<int64_t>(c->my, o.use->mask_height);
    } else {
        c->mx = c->my = 0;
    }
    c->pixels = uint64_t(c->W - crop_x) * uint64_t(c->H - crop_y);
    return true;
}

uint64_t compose_pixels(const layer_copy &c) {
    return c.compose ? uint64_t(c.W) * uint64_t(c.H) : 0;
}

// Makes the planned picture; false (nothing to draw) when it cannot be had.
bool compose(layer_copy *c, const draw_opts &o, const media_job *job) {
    if (!c->compose)
        return true;
    c->zoomed = share(zoomed_copy(c->src, o, o.SX, o.SY, c->w, c->h, job));
    c->compose = false;
    if (job == nullptr)
        count(g_work.composed, uint64_t(c->W) * uint64_t(c->H));
    if (!c->zoomed) {
        c->pixels = 0;
        return false;
    }
    c->src = c->zoomed.get();
    c->sx = c->sy = 0;
    return true;
}

// What copying the rest of the picture into the layer costs: its pixels, and the pages of the
// layer that it writes first (a picture one pixel wide down a tall layer writes a fresh page
// for each of its pixels, which costs two thousand times what the pixel does).
uint64_t put_cost(const layer_copy &c) {
    const uint32_t total = uint32_t(c.H - c.crop_y);
    if (c.pixels == 0 || c.rows_put >= total)
        return 0;
    const uint64_t per_row = uint64_t(c.W - c.crop_x);
    return per_row * (total - c.rows_put) + vdk_draw_page_work(int(c.x1), int(c.y1 + c.rows_put),
                                                               int(c.x1 + c.W - 1 - c.crop_x),
                                                               int(c.y1 + c.H - 1 - c.crop_y));
}

// Copies the next rows of the picture into the layer, as many as `pixels` units of work allow,
// counting the fresh pages of the layer they write (at least one row); true when rows remain.
// All the bands together draw what one call would.
bool put_rows(layer_copy &c, uint64_t pixels) {
    const uint32_t total = uint32_t(c.H - c.crop_y);
    if (c.pixels == 0 || c.compose || c.src == nullptr || c.rows_put >= total)
        return false;
    const uint64_t per_row = uint64_t(c.W - c.crop_x);
    const uint32_t rows = uint32_t(std::clamp<uint64_t>(pixels / per_row, 1, total - c.rows_put));
    const uint32_t done = vdk_setpixels_rows(int(c.x1), int(c.y1), int(c.x1 + c.W - 1 - c.crop_x),
                                             int(c.y1 + c.H - 1 - c.crop_y), int(c.sx + c.crop_x),
                                             int(c.sy + c.crop_y), int(c.mx), int(c.my), c.src,
                                             c.mask, c.rows_put, rows, pixels);
    // Nothing drawn (no memory for the layer) ends the picture here.
    const uint32_t took = done ? done : total - c.rows_put;
    c.rows_put += took;
    count(g_work.layer_written, uint64_t(took) * per_row);
    return c.rows_put < total;
}

// ---------------------------------------------------------------------------------------------
// The work of one command

enum class image_kind { load, load_mask, draw, paste, copy };

// Where a job's steps may run: on the data thread only while cheap (the rest waits for the
// queues), on the queues, or all of it on the data thread (when the stream cannot wait).
enum class run_mode { cheap_here, queued, all_here };

// One Load, LoadPBM, Draw or Paste: read its files, decode them, resolve the mask and compose the
// picture, in that order, as far as the run mode allows each step; the result is put in place on
// the data thread (put_in_place). Everything it reads it holds: file bytes, the Base64 text, the
// slot it pastes and the masks.
class image_job : public media_job {
  public:
    image_job(image_kind k, bool jpeg_xl) : kind(k), jxl(jpeg_xl) {}
    ~image_job() override { free(text_); }

    const image_kind kind;
    const bool jxl;
    bool queued = false;           // on a background queue (else finished on the data thread)
    bool replayed = false;         // replayed from a macro: the stream cannot wait for it
    const char *dropped = nullptr; // why the command was dropped (see note_image_drop)
    unsigned slot = 0;             // Load: the slot filled
    uint64_t generation = 0;       // Draw, Paste: the layer's change count when the command came

    // The source: a cache file, or Base64 (borrowed from the APC text until own_text).
    std::string path;
    const char *b64 = nullptr;
    size_t b64_len = 0;
    // Draw and Paste: the options (the masks are held below), the MFILE file, an inline mask
    // (its bits decoded, masklen bytes), the stored mask for MBUF, and a Paste's slot.
    draw_opts o{};
    std::string mask_path;
    bool mask_file = false;
    mask_ref inline_mask;
    size_t masklen = 0;
    mask_ref stored_mask;
    pixmap_ref image;

    // Results.
    pixmap_ref loaded;
    mask_ref loaded_mask;
    layer_copy copy;
    // Copy: the picture being filled from the layer (o.SX, o.SY on), its rows filled so far, and
    // how many times a change of the layer made it start again.
    pixmap_ref taken;
    uint32_t rows_taken = 0;
    uint32_t restarts = 0;

    // Makes the Base64 the job's own before the command returns: the APC text itself when the
    // engine lets it go, else a copy. False when memory is short.
    bool own_text() {
        if (b64 == nullptr || text_ != nullptr)
            return true;
        size_t at = 0;
        char *text = apc_take_text(b64, &at);
        if (text == nullptr) {
            text = static_cast<char *>(malloc(b64_len + 1));
            if (text == nullptr)
                return false;
            memcpy(text, b64, b64_len);
            at = 0;
        }
        text_ = text;
        b64 = text + at;
        return true;
    }

    // The queue that takes the next step, or MEDIA_DONE.
    media_queue next_queue() const {
        return stage_ == stage::read   ? MEDIA_CACHE
               : stage_ == stage::done ? MEDIA_DONE
                                       : MEDIA_IMAGE;
    }

    // On the cache queue the files are read; on the image queue the rest is done.
    media_queue run() override {
        if (stage_ == stage::read) {
            read_files(run_mode::queued);
            return next_queue();
        }
        advance(run_mode::queued);
        return MEDIA_DONE;
    }

    // The bytes the job holds for itself: the source read, or its Base64. (A Paste's slot is
    // shared with the slot, which keeps it while the stream waits.)
    size_t input_bytes() const {
        size_t n = source_ ? source_->length : 0;
        if (text_ != nullptr)
            n += b64_len;
        return n;
    }

    // Takes the steps the mode allows; true when the job is finished.
    bool advance(run_mode mode) {
        if (stage_ == stage::read && !read_files(mode))
            return false;
        if (stage_ == stage::decode && !decode(mode))
            return false;
        if (stage_ == stage::compose) {
            if (mode == run_mode::cheap_here && !afford_here())
                return false;
            compose(&copy, o, mode == run_mode::queued ? this : nullptr);
            stage_ = stage::done;
        }
        return stage_ == stage::done;
    }

  private:
    enum class stage { read, decode, compose, done };
    stage stage_ = stage::read;
    char *text_ = nullptr; // owned APC text or copy that b64 points into
    cache_bytes_ref source_;
    cache_bytes_ref mask_source_;

    void fail() {
        stage_ = stage::done;
        copy.pixels = 0;
    }

    // Whether composing and putting the drawing here fit what the batch may still do here, which
    // they then take. A drawing put in bands puts one band here; a replay puts all of it.
    bool afford_here() {
        const uint64_t composed = compose_pixels(copy);
        const uint64_t cost = put_cost(copy);
        const uint64_t put = replayed ? cost : std::min(cost, INLINE_PIXELS);
        if (composed > INLINE_PIXELS || composed + put > g_batch_left)
            return false;
        g_batch_left -= composed + put;
        return true;
    }

    // A cache file: read on the cache queue after the stores before it; on the data thread only
    // when nothing is pending there, the file is small and the read fits what the batch may still
    // do here (cheap), or, when the stream cannot wait, after its pending stores (all). False when
    // the read is left to the cache queue.
    bool read_one(const std::string &file, run_mode mode, cache_bytes_ref *out) {
        if (mode == run_mode::queued) {
            // What is read counts against the queues' bound from here until the job is finished.
            cache_read how;
            *out = cache_file_bytes_held(file.c_str(), SOURCE_FILE_MAX, *this, &how);
            if (how == CACHE_READ_NO_ROOM)
                dropped = NO_MEMORY;
            return true;
        }
        if (mode == run_mode::all_here) {
            count(g_work.files_read, 1);
            size_t length = 0;
            uint8_t *data = read_cache_file_max(file.c_str(), SOURCE_FILE_MAX, &length);
            *out = share_bytes(data, length);
            return true;
        }
        if (!media_idle(MEDIA_CACHE) || g_batch_left < FILE_READ_PIXELS)
            return false;
        g_batch_left -= FILE_READ_PIXELS;
        count(g_work.files_read, 1);
        bool too_long = false;
        cache_bytes_ref bytes = cache_file_bytes(file.c_str(), INLINE_SOURCE_BYTES, &too_long);
        if (too_long)
            return false;
        *out = std::move(bytes);
        return true;
    }

    bool read_files(run_mode mode) {
        if (!path.empty() && !source_) {
            if (!read_one(path, mode, &source_))
                return false;
            if (!source_)
                return fail(), true;
            path.clear();
        }
        if (mask_file && !mask_path.empty() && !mask_source_) {
            if (!read_one(mask_path, mode, &mask_source_))
                return false;
            mask_path.clear();
        }
        stage_ = stage::decode;
        return true;
    }

    static bool job_cancelled(const void *job) {
        return static_cast<const media_job *>(job)->cancelled();
    }

    // The source as a PPM or a JPEG XL; a JPEG XL decode on the queue is given up once the job
    // is cancelled (job given).
    apc_pixmap *decode_picture(const media_job *job) const {
        if (!jxl)
            return apc_image_decode_ppm(source_->data, source_->length);
        return apc_image_decode_jxl_stoppable(source_->data, source_->length,
                                              job ? job_cancelled : nullptr, job);
    }

    size_t source_bytes() const {
        return source_ ? source_->length : b64 != nullptr ? b64_len / 4 * 3 : 0;
    }

    // Decodes the source and the MFILE mask, resolves the mask and plans the drawing.
    bool decode(run_mode mode) {
        // A JPEG XL's header bounds its canvas, not its work (frames, layers, splines): it is
        // never decoded under the lock when the stream can wait.
        if (mode == run_mode::cheap_here &&
            (jxl || source_bytes() > INLINE_SOURCE_BYTES ||
             (mask_source_ && mask_source_->length > INLINE_SOURCE_BYTES)))
            return false;
        if (b64 != nullptr) {
            size_t length = 0;
            uint8_t *bytes = decode_base64(b64, b64_len, &length);
            source_ = share_bytes(bytes, length);
            free(text_);
            text_ = nullptr;
            b64 = nullptr;
            if (!source_)
                return fail(), true;
        }
        const media_job *const stoppable = mode == run_mode::queued ? this : nullptr;
        switch (kind) {
        case image_kind::load:
            if (source_)
                loaded = share(decode_picture(stoppable));
            source_.reset();
            stage_ = stage::done;
            return true;
        case image_kind::load_mask:
            if (source_)
                loaded_mask = share(apc_image_decode_pbm(source_->data, source_->length));
            source_.reset();
            stage_ = stage::done;
            return true;
        case image_kind::draw:
            if (!source_)
                return fail(), true;
            image = share(decode_picture(stoppable));
            source_.reset();
            if (!image)
                return fail(), true;
            break;
        case image_kind::paste: break;
        case image_kind::copy: return fail(), true; // never a background job
        }
        default_source_size(o, image->img_width, image->img_height);
        if (!resolve_mask() || !image->img_pixels || !zoom_ok(o) ||
            !plan_draw(image.get(), o, &copy))
            return fail(), true;
        stage_ = stage::compose;
        return true;
    }

    // The mask the drawing uses, in o.use; false when the command must fail. An inline mask
    // must hold the bits of the source rectangle and of its own size; an MFILE mask must exist
    // and cover the source rectangle; MBUF then takes the stored mask (which may be none).
    bool resolve_mask() {
        o.use = nullptr;
        if (inline_mask) {
            // Sizes in 64 bits: MW x MH must not wrap below what the bits hold.
            const uint64_t source_bits = uint64_t(o.SW) * o.SH;
            if (masklen < (source_bits + 7) / 8)
                return false;
            const uint32_t mw = o.MW ? o.MW : o.SW, mh = o.MH ? o.MH : o.SH;
            if (mw > IMAGE_MAX_SIDE || mh > IMAGE_MAX_SIDE || masklen < (uint64_t(mw) * mh + 7) / 8)
                return false;
            inline_mask->mask_width = mw;
            inline_mask->mask_height = mh;
            o.use = inline_mask.get();
        } else if (mask_file) {
            mask_ref m = mask_source_
                             ? share(apc_image_decode_pbm(mask_source_->data, mask_source_->length))
                             : nullptr;
            mask_source_.reset();
            if (!m || m->mask_width < o.SW || m->mask_height < o.SH)
                return false;
            inline_mask = std::move(m);
            o.use = inline_mask.get();
        }
        if (o.mbuf) {
            inline_mask.reset();
            o.use = stored_mask.get();
        }
        return true;
    }
};

// The command the received stream waits for (data thread): its job runs in the background and
// the bridge holds the bytes after its APC string until the result is put in place.
std::shared_ptr<image_job> g_deferred;

// An image command that found no room for its background work, or that a macro replays when its
// work is more than the batch may do here, does nothing, as when memory runs out (a Load still
// empties its slot); one log line for a run of such drops, which ends when an image command is
// carried out.
bool g_image_dropping = false;

void note_image_drop(const char *why) {
    if (!g_image_dropping)
        ext_log(qx_log::WARNING,
                "image command dropped: %s (more drops are not logged until one is carried out)\n",
                why);
    g_image_dropping = true;
}

// A Copy's rectangle clipped to the layer as it is (console lock held): false when the layer
// does not exist or the rectangle starts outside it. SW and SH 0 mean the rest of the layer from
// SX, SY.
bool copy_rect_locked(draw_opts o, uint32_t *w, uint32_t *h) {
    const int lw = linux_vidkit_get_pixel_width(), lh = linux_vidkit_get_pixel_height();
    if (!vdk_layer_row(0) || lw <= 0 || lh <= 0 || o.SX >= uint32_t(lw) || o.SY >= uint32_t(lh))
        return false;
    default_source_size(o, uint32_t(lw), uint32_t(lh));
    *w = std::min(o.SW, uint32_t(lw) - o.SX);
    *h = std::min(o.SH, uint32_t(lh) - o.SY);
    return *w > 0 && *h > 0;
}

// A Copy's rectangle planned against the layer as it is (console lock held): job.taken is a new
// picture of its size, clipped to the layer, and job.generation the layer's change count; false
// (nothing taken) when the layer does not exist, the rectangle starts outside it or memory ran
// out.
bool plan_copy_locked(image_job &job) {
    job.taken.reset();
    job.rows_taken = 0;
    job.generation = vdk_layer_generation();
    uint32_t w, h;
    if (!copy_rect_locked(job.o, &w, &h))
        return false;
    job.taken = share(apc_image_alloc_pixels(w, h));
    count(g_work.copy_pictures, uint64_t(w) * h);
    return job.taken != nullptr;
}

// Copies the next rows of a Copy's rectangle from the layer, as many as `pixels` pixels' worth
// (at least one row), each pixel stored as a direct colour (console lock held). False, copying
// nothing, when the layer was changed since the rectangle was planned.
bool take_rows_locked(image_job &job, uint64_t pixels) {
    apc_pixmap *pm = job.taken.get();
    const int lw = linux_vidkit_get_pixel_width(), lh = linux_vidkit_get_pixel_height();
    const uint32_t w = pm->img_width, h = pm->img_height;
    if (job.generation != vdk_layer_generation() || !vdk_layer_row(0) ||
        uint64_t(job.o.SX) + w > uint32_t(lw) || uint64_t(job.o.SY) + h > uint32_t(lh))
        return false;
    const uint32_t rows = uint32_t(std::clamp<uint64_t>(pixels / w, 1, h - job.rows_taken));
    for (uint32_t y = job.rows_taken; y < job.rows_taken + rows; ++y) {
        const uint32_t *s = vdk_layer_row(int(job.o.SY + y)) + job.o.SX;
        uint32_t *d = pm->img_pixels + size_t(y) * w;
        for (uint32_t x = 0; x < w; ++x)
            d[x] = 0x80000000u | (s[x] & 0xFFFFFFu);
    }
    job.rows_taken += rows;
    count(g_work.layer_read, uint64_t(rows) * w);
    return true;
}

// A Copy that the host's changes of the layer made start again this many times reads the layer
// whole at the next change, so that a host changing it between every two bands cannot keep the
// stream waiting without end.
constexpr uint32_t COPY_RESTARTS = 4;

// The next band of a Copy (the whole rectangle when `pixels` is UINT64_MAX): true while rows
// remain; the slot takes the picture once it is whole. A layer that the host changed between two
// bands is copied again from its first row, as it is now, as though the change had come before
// the Copy; still in bands, since a quarter of a gigabyte read in one hold is what the bands are
// there to avoid. The rows read before the change are freed off the lock.
bool take_band(image_job &job, uint64_t pixels) {
    pixmap_ref stale;
    linux_vidkit_lock();
    bool taken = job.taken != nullptr && take_rows_locked(job, pixels);
    if (!taken) {
        stale = std::move(job.taken);
        if (plan_copy_locked(job))
            taken = take_rows_locked(job, job.restarts++ < COPY_RESTARTS ? pixels : UINT64_MAX);
    }
    linux_vidkit_unlock();
    release_later(std::move(stale));
    if (taken && job.rows_taken < job.taken->img_height)
        return true;
    if (taken)
        set_slot(job.slot, std::move(job.taken));
    job.taken.reset();
    return false;
}

// Puts a finished job's result in place (data thread). A drawing whose layer was cleared, dropped
// or resized since its command came is not drawn: it would undo that change. In bands, a drawing
// is copied INLINE_PIXELS at a time, and the result is true while bands remain.
bool put_in_place(image_job &job, bool in_bands) {
    if (job.dropped != nullptr)
        note_image_drop(job.dropped);
    else
        g_image_dropping = false;
    switch (job.kind) {
    case image_kind::load: set_slot(job.slot, std::move(job.loaded)); return false;
    case image_kind::load_mask: mask_buffer = std::move(job.loaded_mask); return false;
    case image_kind::draw:
    case image_kind::paste:
        if (job.copy.pixels == 0 || job.generation != vdk_layer_generation())
            return false;
        return put_rows(job.copy, in_bands ? INLINE_PIXELS : UINT64_MAX);
    case image_kind::copy: return take_band(job, in_bands ? INLINE_PIXELS : UINT64_MAX);
    }
    return false;
}

// A finished job's result, put in place by its command. A large copy into the layer goes in
// bands when the stream can wait: one now, the others from the calls that follow, each after the
// screen copies waiting for the lock.
void finish_here(const std::shared_ptr<image_job> &job) {
    if (put_cost(job->copy) <= INLINE_PIXELS || !apc_stop_after()) {
        put_in_place(*job, false);
        return;
    }
    if (put_in_place(*job, true))
        g_deferred = job;
}

// A command whose work is not done at all: a Load still empties its slot.
void drop(image_job &job, const char *why) {
    job.queued = false;
    job.dropped = why;
    job.loaded.reset();
    job.loaded_mask.reset();
    job.copy.pixels = 0;
    put_in_place(job, false);
}

// Runs a command's job: what is cheap at once; the rest in the background while the stream
// waits, or here when it cannot wait. A replay cannot wait, and the rest is dropped rather than
// done under the lock, as is work that finds no room in the background.
void start(const std::shared_ptr<image_job> &job) {
    job->generation = vdk_layer_generation();
    job->replayed = apc_replayed();
    if (!job->advance(run_mode::cheap_here)) {
        if (job->replayed)
            return drop(*job, REPLAY_TOO_LONG);
        if (apc_stop_after() && job->own_text()) {
            job->held = job->input_bytes();
            job->queued = true;
            if (media_submit(job->next_queue(), job)) {
                g_deferred = job;
                return;
            }
            return drop(*job, NO_MEMORY);
        }
        job->advance(run_mode::all_here);
    }
    finish_here(job);
}

// The source after a command's options ([p, end), at least one character): a cache name or
// Base64. False when a cache name is refused.
bool set_source(image_job &job, const char *p, const char *end, bool b64) {
    if (b64) {
        job.b64 = p;
        job.b64_len = size_t(end - p);
        return true;
    }
    char path[CACHE_PATH_SIZE];
    if (!apc_cache_path_n(p, size_t(end - p), path, sizeof path))
        return false;
    job.path = path;
    return true;
}

// The parsed options' masks handed to the job: an inline mask, the MFILE name, MBUF.
bool take_masks(image_job &job, command_opts &opts) {
    draw_opts &o = opts.o;
    job.o = o;
    job.o.mfile = nullptr;
    job.o.mask = nullptr;
    job.o.use = nullptr;
    if (o.mask) {
        job.inline_mask = share(o.mask);
        o.mask = nullptr;
        if (!job.inline_mask)
            return false;
        job.masklen = o.masklen;
    } else if (o.mfile) {
        job.mask_file = true;
        char path[CACHE_PATH_SIZE];
        // A refused name is a missing file: the mask is not found and the command fails.
        if (apc_cache_path(o.mfile, path, sizeof path))
            job.mask_path = path;
    }
    if (o.mbuf)
        job.stored_mask = mask_buffer;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Commands

std::shared_ptr<image_job> new_job(image_kind kind, bool jxl) {
    try {
        return std::make_shared<image_job>(kind, jxl);
    } catch (...) {
        return nullptr;
    }
}

// Where the source text begins after the options of a Draw: the parser must stop on a ";" with
// at least one character after it.
void draw_command(const char *text, size_t length, size_t prefix, bool jxl, bool b64) {
    if (prefix > length)
        return;
    cursor c{text + prefix, text + length};
    command_opts opts;
    if (!parse_draw_opts(c, parse_mode::draw, opts.o) || !c.at(';') || c.end - c.p < 2)
        return;
    std::shared_ptr<image_job> job = new_job(image_kind::draw, jxl);
    if (!job || !set_source(*job, c.p + 1, c.end, b64) || !take_masks(*job, opts))
        return;
    start(job);
}

void paste_command(const char *text, size_t length, size_t prefix) {
    if (prefix > length)
        return;
    cursor c{text + prefix, text + length};
    command_opts opts;
    if (!parse_draw_opts(c, parse_mode::paste, opts.o) || !c.at_end() || opts.o.B > 1)
        return;
    const pixmap_ref &pm = pixmap_buffer[opts.o.B];
    if (!pm || !pm->img_pixels)
        return;
    std::shared_ptr<image_job> job = new_job(image_kind::paste, false);
    if (!job || !take_masks(*job, opts))
        return;
    job->image = pm;
    start(job);
}

// Reading the layer needs the console lock, which a screen copy needs too: a rectangle of more
// than INLINE_PIXELS is copied in bands of that size when the stream can wait, one now and one a
// call after it, so that a waiting copy gets in between two; one that ends what the batch may do
// here stops the feed after it. A replay cannot stop: it copies no more than the batch may still
// do, and a larger rectangle is dropped (its slot stays empty).
void copy_command(const char *text, size_t length, size_t prefix) {
    if (prefix > length)
        return;
    cursor c{text + prefix, text + length};
    command_opts opts;
    if (!parse_draw_opts(c, parse_mode::paste, opts.o) || !c.at_end() || opts.o.B > 1)
        return;
    set_slot(opts.o.B, nullptr);
    std::shared_ptr<image_job> job = new_job(image_kind::copy, false);
    if (!job)
        return;
    job->slot = opts.o.B;
    job->o = opts.o;
    job->o.mfile = nullptr; // the options' own; a Copy has no use for masks
    job->o.mask = nullptr;
    job->replayed = apc_replayed();
    // A replay that is dropped sets up nothing: a macro may replay a Copy of the whole layer a
    // hundred thousand times in one call, and a picture of the layer's size set up and freed each
    // time would hold the lock for seconds.
    linux_vidkit_lock();
    uint32_t w = 0, h = 0;
    const bool inside = copy_rect_locked(job->o, &w, &h);
    const uint64_t pixels = uint64_t(w) * h;
    const bool too_many = inside && job->replayed && pixels > g_batch_left;
    const bool planned = inside && !too_many && plan_copy_locked(*job);
    linux_vidkit_unlock();
    if (too_many)
        return note_image_drop(REPLAY_TOO_LONG);
    if (!planned)
        return;
    const bool bands = pixels > INLINE_PIXELS && !job->replayed && apc_stop_after();
    g_batch_left -= std::min(bands ? INLINE_PIXELS : pixels, g_batch_left);
    if (put_in_place(*job, bands))
        g_deferred = job;
    else if (g_batch_left == 0)
        apc_stop_after();
}

} // namespace

image_work image_work_done() {
    constexpr auto relaxed = std::memory_order_relaxed;
    return {g_work.layer_read.load(relaxed), g_work.layer_written.load(relaxed),
            g_work.composed.load(relaxed), g_work.copy_pictures.load(relaxed),
            g_work.files_read.load(relaxed)};
}

void draw_pixels(const apc_pixmap *pm, const draw_opts &o) {
    layer_copy c;
    if (plan_draw(pm, o, &c) && compose(&c, o, nullptr))
        put_rows(c, UINT64_MAX);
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
                set_slot(slot, nullptr);
            return;
        }
    }
    if (slot > 1)
        return;
    set_slot(slot, nullptr);
    if (!c.at(';') || c.end - c.p < 2)
        return;
    std::shared_ptr<image_job> job = new_job(image_kind::load, jxl);
    if (!job || !set_source(*job, c.p + 1, c.end, b64))
        return;
    job->slot = slot;
    start(job);
}

void load_pbm_str_handler(const char *text, size_t length, size_t prefix, bool, bool b64) {
    if (!text || prefix > length)
        return;
    cursor c{text + prefix, text + length};
    if (!c.at(';') || c.end - c.p < 2)
        return;
    mask_buffer.reset();
    std::shared_ptr<image_job> job = new_job(image_kind::load_mask, false);
    if (!job || !set_source(*job, c.p + 1, c.end, b64))
        return;
    start(job);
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

void image_cancel_deferred() {
    if (g_deferred) {
        g_deferred->cancel();
        g_deferred.reset();
    }
}

void image_new_batch() { g_batch_left = BATCH_PIXELS; }

void image_slots_free() {
    image_cancel_deferred();
    pixmap_buffer[0].reset();
    pixmap_buffer[1].reset();
    mask_buffer.reset();
    g_image_dropping = false; // a new session's first drop is logged
}

const apc_pixmap *image_slot(unsigned n) { return n <= 1 ? pixmap_buffer[n].get() : nullptr; }

const apc_mask *image_stored_mask() { return mask_buffer.get(); }

apc_deferred_state image_deferred() {
    if (!g_deferred)
        return APC_DEFERRED_NONE;
    return !g_deferred->queued || g_deferred->finished() ? APC_DEFERRED_READY : APC_DEFERRED_BUSY;
}

bool image_deferred_finish() {
    if (image_deferred() != APC_DEFERRED_READY)
        return false;
    if (put_in_place(*g_deferred, true))
        return true;
    release_later(std::move(g_deferred));
    return false;
}
