// The image commands as the dispatcher runs them: loads into the slots and the stored mask, the
// Draw options (crop, mirror, zoom, masks, negative destinations) and Copy and Paste, each case
// on a fresh console, read back from the pixel layer. Source images are small PPMs whose pixels
// are named by letters, so that every expected layer is written out row by row.
#include "ext_bridge.h"
#include "image_test_util.h"

#include <map>

#include "quillexcore/checksums.h"

using namespace ext_test;
using image_test::decode_ppm;
using image_test::pixmap_ptr;

namespace {

// Sizes the buffer at four characters for each started group of three bytes plus one spare, then
// cuts it to the count b64_encode returns; for five bytes that is (5 + 2) / 3 * 4 + 1 = 9 before
// the cut.
std::string b64(const std::string &bytes) {
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    out.resize(size_t(b64_encode(out.data(), out.size(), bytes.data(), bytes.size())));
    return out;
}

// A P6 of w x h pixels whose samples differ per pixel.
std::string test_ppm(unsigned w, unsigned h) {
    // Each sample depends on x, y or both, so the six pixels of the 3 x 2 image are all different:
    // pixel b at x=1, y=0 is (60, 30, 193) and pixel d at x=0, y=1 is (40, 80, 193).
    std::string s = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            s += {char(40 + 20 * x), char(30 + 50 * y), char(200 - 7 * (x + y))};
    return s;
}

// 3 x 2 pixels named a b c / d e f.
const std::string k_img = test_ppm(3, 2);
// Index i names decoded pixel i in row order, i = y * 3 + x, so 'e' is x=1, y=1.
const char k_names[] = "abcdef";

// Fixture that writes the source files into cache_ and builds letters_, the map that turns every
// expected layer value into a letter.
class ImageCommands : public ApcBridge {
  protected:
    void SetUp() override {
        ApcBridge::SetUp();
        // mask.pbm gives bits 101 / 011, which leave pixels b and d undrawn.
        write_file(cache_ + "/img.ppm", k_img);
        write_file(cache_ + "/mask.pbm", "P1 3 2\n1 0 1\n0 1 1\n");
        // small.pbm is 2 x 1, smaller than img.ppm, so drawing with it fails unless the source is
        // cut to its size.
        write_file(cache_ + "/small.pbm", "P1 2 1\n1 0\n");
        // One-row images for the zoom cap: 128 columns at zoom 64 make exactly 8192 pixels, and
        // 129 columns make 8256.
        write_file(cache_ + "/w128.ppm", test_ppm(128, 1));
        write_file(cache_ + "/w129.ppm", test_ppm(129, 1));
        pixmap_ptr src = decode_ppm(k_img);
        ASSERT_TRUE(src);
        // Keys carry an opaque top byte over the decoded pixel's low 24 bits, the form in which a
        // drawn pixel is matched here.
        for (int i = 0; i < 6; ++i)
            letters_[0xFF000000u | (src->img_pixels[i] & 0xFFFFFF)] = k_names[i];
        letters_[0xFF000000u] = 'K'; // black: an undrawn pixel copied and pasted
        // 0 is an undrawn layer pixel; any value not in the map shows as '?' in layer().
        letters_[0] = '.';
    }
    static void cmd(const std::string &text) {
        // Passes the text without its terminator straight to the handler, so each command runs at
        // once and no bridge is involved.
        linux_apc_handler(text.c_str(), text.size(), nullptr, 0, nullptr);
    }
    // The pixel layer as rows of letters; empty when there is no layer.
    std::vector<std::string> layer() {
        linux_vidkit_lock();
        // Read under the console lock so the buffer and its sizes belong to one state; a null
        // buffer yields no rows whatever the height.
        const uint32_t *px = linux_vidkit_get_pixel_buffer();
        const int w = linux_vidkit_get_pixel_width(), h = linux_vidkit_get_pixel_height();
        std::vector<std::string> rows;
        for (int y = 0; px && y < h; ++y) {
            std::string r;
            for (int x = 0; x < w; ++x) {
                // The index is computed in size_t so layers up to 8192 wide cannot overflow int.
                auto it = letters_.find(px[size_t(y) * size_t(w) + size_t(x)]);
                r += it == letters_.end() ? '?' : it->second;
            }
            rows.push_back(r);
        }
        linux_vidkit_unlock();
        return rows;
    }
    // A fresh console and empty slots, as after a new session.
    static void fresh() {
        // Destroying before init drops the layer, the slots and the stored mask from the previous
        // case.
        quillex_destroy();
        ASSERT_EQ(quillex_init(), 1);
    }
    // Pixel value to letter, filled once in SetUp.
    std::map<uint32_t, char> letters_;
};

using rows = std::vector<std::string>;

struct draw_case {
    const char *name;
    std::vector<std::string> commands; // after "Quillex:"
    // An empty list means layer() returns no rows: no layer, or a layer with no buffer.
    rows want;                         // the layer; empty: no layer
};

TEST_F(ImageCommands, DrawAndPasteGeometryTable) {
    const std::string blob = b64(k_img);
    // 0xac is bits 10101100; the first six, read as 3 x 2, are rows 101 and 011, and the last two
    // are padding.
    const std::string m101011 = b64("\xac"); // 3 x 2 bits 101 011
    // 0x80 is bits 10000000; only the first two are used, as a 2 x 1 mask.
    const std::string m10 = b64("\x80");     // 2 x 1 bits 10
    const draw_case cases[] = {
        {"plain", {"C;DrawPPM;img.ppm"}, {"abc", "def"}},
        {"destination", {"C;DrawPPM;DX=2;DY=1;img.ppm"}, {".....", "..abc", "..def"}},
        {"source column", {"C;DrawPPM;SX=1;SW=1;img.ppm"}, {"b", "e"}},
        {"source corner", {"C;DrawPPM;SX=1;SY=1;img.ppm"}, {"ef"}},
        {"source rectangle placed", {"C;DrawPPM;SW=2;SH=1;DX=1;DY=1;img.ppm"}, {"...", ".ab"}},
        {"source wider than the image", {"C;DrawPPM;SX=2;SW=50;img.ppm"}, {"c", "f"}},
        {"mirror left-right", {"C;DrawPPM;FX;img.ppm"}, {"cba", "fed"}},
        {"mirror top-bottom", {"C;DrawPPM;FY;img.ppm"}, {"def", "abc"}},
        {"mirror both, rest of item ignored", {"C;DrawPPM;FXyz;FY;img.ppm"}, {"fed", "cba"}},
        {"mirror with zoom 2", {"C;DrawPPM;FX;ZX=2;SH=1;img.ppm"}, {"ccbbaa"}},
        {"zoom 2 x 2", {"C;DrawPPM;ZX=2;ZY=2;img.ppm"}, {"aabbcc", "aabbcc", "ddeeff", "ddeeff"}},
        {"zoom 1 x 3 of a corner", {"C;DrawPPM;SX=2;SY=1;ZY=3;img.ppm"}, {"f", "f", "f"}},
        {"negative DX crops", {"C;DrawPPM;DX=-2;img.ppm"}, {"c", "f"}},
        {"negative DX of the whole width", {"C;DrawPPM;DX=-3;img.ppm"}, {}},
        {"negative DY crops", {"C;DrawPPM;DY=-1;DX=1;img.ppm"}, {".def"}},
        {"crop after mirror and zoom", {"C;DrawPPM;DX=-1;ZX=2;FX;img.ppm"}, {"cbbaa", "feedd"}},
        {"DX at its limit",
         {"C;DrawPPM;DX=8191;SW=1;SH=1;img.ppm"},
         {std::string(8191, '.') + "a"}},
        {"DX past its limit", {"C;DrawPPM;DX=8192;SW=1;SH=1;img.ppm"}, {}},
        {"huge negative DX", {"C;DrawPPM;DX=-99999999999;img.ppm"}, {}},
        {"SX outside", {"C;DrawPPM;SX=3;img.ppm"}, {}},
        {"SY outside", {"C;DrawPPM;SY=2;img.ppm"}, {}},
        {"huge SX", {"C;DrawPPM;SX=99999999999;img.ppm"}, {}},
        {"zoom 0", {"C;DrawPPM;ZX=0;img.ppm"}, {}},
        {"zoom 65", {"C;DrawPPM;ZY=65;img.ppm"}, {}},
        {"zoom 64 of 128 columns", {"C;DrawPPM;ZX=64;SX=127;w128.ppm"}, {std::string(64, '?')}},
        {"known option without =", {"C;DrawPPM;SX5;img.ppm"}, {}},
        {"options and no source", {"C;DrawPPM;SX=1"}, {}},
        {"empty source", {"C;DrawPPM;"}, {}},
        {"B= is no Draw option", {"C;DrawPPM;B=1;img.ppm"}, {}},
        {"a source that looks like an option", {"C;DrawPPM;SXfile.ppm"}, {}},
        {"missing file", {"C;DrawPPM;nothing.ppm"}, {}},
        {"name leaving the cache", {"C;DrawPPM;../img.ppm"}, {}},
        {"Base64 source", {"C;DrawPPMBlob;DX=1;" + blob}, {".abc", ".def"}},
        {"broken Base64", {"C;DrawPPMBlob;" + blob.substr(0, 8) + "!" + blob.substr(8)}, {}},
        {"Base64 of no image", {"C;DrawPPMBlob;" + b64("P6 1 1 255 ")}, {}},
        // Masks: inline bits, a size of their own, an offset, a PBM file and the stored mask.
        {"inline mask", {"C;DrawPPM;MASK=" + m101011 + ";img.ppm"}, {"a.c", ".ef"}},
        {"inline mask of its own size",
         {"C;DrawPPM;MW=2;MH=1;MASK=" + m10 + ";img.ppm"},
         {"a.c", "def"}},
        {"mask offset", {"C;DrawPPM;MX=1;MW=2;MH=1;MASK=" + m10 + ";img.ppm"}, {".bc", "def"}},
        {"huge mask offset",
         {"C;DrawPPM;MX=4294967295;MASK=" + m101011 + ";img.ppm"},
         {"abc", "def"}},
        {"mask offset with a crop", {"C;DrawPPM;DX=-1;MASK=" + m101011 + ";img.ppm"}, {".c", "ef"}},
        {"inline mask shorter than the source",
         {"C;DrawPPM;SW=100;MASK=" + m101011 + ";img.ppm"},
         {}},
        {"inline mask shorter than its size", {"C;DrawPPM;MW=9;MASK=" + m101011 + ";img.ppm"}, {}},
        {"mask size that wraps in 32 bits",
         {"C;DrawPPM;MW=65536;MH=65536;MASK=" + m101011 + ";img.ppm"},
         {}},
        {"empty inline mask", {"C;DrawPPM;MASK=;img.ppm"}, {}},
        {"broken inline mask", {"C;DrawPPM;MASK=*;img.ppm"}, {}},
        {"inline mask ends the text", {"C;DrawPPM;MASK=" + m101011}, {}},
        {"mask file", {"C;DrawPPM;MFILE=mask.pbm;img.ppm"}, {"a.c", ".ef"}},
        {"mask file smaller than the source", {"C;DrawPPM;MFILE=small.pbm;img.ppm"}, {}},
        {"mask file smaller, source cut to it",
         {"C;DrawPPM;SW=2;SH=1;MFILE=small.pbm;img.ppm"},
         {"a."}},
        {"missing mask file", {"C;DrawPPM;MFILE=none.pbm;img.ppm"}, {}},
        {"mask file replaces an inline mask",
         {"C;DrawPPM;MASK=" + b64("\xff") + ";MFILE=mask.pbm;img.ppm"},
         {"a.c", ".ef"}},
        {"stored mask", {"C;LoadPBM;mask.pbm", "C;DrawPPM;MBUF;img.ppm"}, {"a.c", ".ef"}},
        {"no stored mask", {"C;DrawPPM;MBUF;img.ppm"}, {"abc", "def"}},
        {"stored mask over an inline one",
         {"C;LoadPBMBlob;" + b64("P1 3 2 0 1 0 1 0 1"),
          "C;DrawPPM;MASK=" + m101011 + ";MBUF;img.ppm"},
         {".b.", "d.f"}},
        {"failed mask load leaves none",
         {"C;LoadPBM;mask.pbm", "C;LoadPBM;none", "C;DrawPPM;MBUF;img.ppm"},
         {"abc", "def"}},
        // Copy and Paste.
        {"copy then paste elsewhere",
         {"C;DrawPPM;img.ppm", "P;Copy;SX=1;SW=2;SH=2;B=1", "P;Paste;B=1;DX=4;DY=1"},
         {"abc...", "def.bc", "....ef"}},
        {"copy of undrawn pixels pastes black",
         {"C;DrawPPM;DX=1;img.ppm", "P;Copy;SW=2;SH=1", "P;Paste;DY=2"},
         {".abc", ".def", "Ka.."}},
        {"copy defaults to the rest of the layer",
         {"C;DrawPPM;img.ppm", "P;Copy;SX=1;SY=1", "P;Paste;DX=3"},
         {"abcef", "def.."}},
        {"paste mirrored and zoomed",
         {"C;DrawPPM;img.ppm", "P;Copy;SH=1", "P;Paste;FX;ZX=2;DY=2"},
         {"abc...", "def...", "ccbbaa"}},
        {"paste with an inline mask at the end",
         {"C;LoadPPMBlob;" + blob, "P;Paste;MASK=" + m101011},
         {"a.c", ".ef"}},
        {"paste of a loaded slot", {"C;LoadPPM;B=1;img.ppm", "P;Paste;B=1;DX=1"}, {".abc", ".def"}},
        {"paste of an empty slot", {"C;LoadPPM;img.ppm", "P;Paste;B=1"}, {}},
        {"paste of slot 2", {"C;LoadPPM;img.ppm", "P;Paste;B=2"}, {}},
        {"paste with an item that is no option", {"C;LoadPPM;img.ppm", "P;Paste;DX=1;img.ppm"}, {}},
        {"paste with text after the word", {"C;LoadPPM;img.ppm", "P;Pastex"}, {}},
        {"paste zoom 65", {"C;LoadPPM;img.ppm", "P;Paste;ZX=65"}, {}},
        {"copy with an item that is no option keeps the slot",
         {"C;LoadPPM;img.ppm", "C;DrawPPM;FX;img.ppm", "P;Copy;B=0;x", "P;Paste;DY=2"},
         {"cba", "fed", "abc", "def"}},
        {"copy outside the layer empties the slot",
         {"C;LoadPPM;img.ppm", "C;DrawPPM;img.ppm", "P;Copy;SX=3", "P;Paste;DY=2"},
         {"abc", "def"}},
        {"copy of slot 2 changes nothing",
         {"C;LoadPPM;img.ppm", "C;DrawPPM;FY;img.ppm", "P;Copy;B=2", "P;Paste;DY=2"},
         {"def", "abc", "abc", "def"}},
    };
    // Every case starts on a fresh console, so no layer, slot or stored mask carries over, and
    // SCOPED_TRACE names the case in any failure.
    for (const draw_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // Commands run in order, so a LoadPBM or Copy affects the later Draw or Paste of the same
        // case.
        for (const std::string &command : c.commands)
            cmd("Quillex:" + command);
        EXPECT_EQ(layer(), c.want);
    }
}

// Zoom 64 of 129 columns would be 8256 pixels wide: nothing is drawn. Of 128 it is exactly 8192.
TEST_F(ImageCommands, WidestZoom) {
    // Zoom 64 of 128 columns is 8192 wide, which the layer accepts.
    cmd("Quillex:C;DrawPPM;ZX=64;w128.ppm");
    EXPECT_EQ(linux_vidkit_get_pixel_width(), 8192);
    fresh();
    // 129 columns at zoom 64 would be 8256 wide, so nothing is drawn and the width stays 0.
    cmd("Quillex:C;DrawPPM;ZX=64;w129.ppm");
    EXPECT_EQ(linux_vidkit_get_pixel_width(), 0);
}

struct slot_case {
    const char *name;
    std::vector<std::string> commands;
    // Expected widths of slot 0 and slot 1; -1 when image_slot returns null.
    int slot0, slot1; // widths; -1 empty
};

TEST_F(ImageCommands, LoadsFillAndEmptyTheSlots) {
    // wide is 5 x 1, so a slot loaded from it can be told apart from img.ppm's width of 3.
    const std::string blob = b64(k_img), wide = b64(test_ppm(5, 1));
    const slot_case cases[] = {
        {"default slot", {"C;LoadPPM;img.ppm"}, 3, -1},
        {"slot 1 from Base64", {"C;LoadPPMBlob;B=1;" + wide}, -1, 5},
        {"last B counts", {"C;LoadPPMBlob;B=1;B=0;" + wide}, 5, -1},
        {"B alone empties", {"C;LoadPPM;B=1;img.ppm", "C;LoadPPM;B=1"}, -1, -1},
        {"B alone keeps the other slot", {"C;LoadPPM;img.ppm", "C;LoadPPM;B=1"}, 3, -1},
        {"B=2 changes nothing", {"C;LoadPPM;img.ppm", "C;LoadPPM;B=2;img.ppm"}, 3, -1},
        {"B=2 alone changes nothing", {"C;LoadPPM;img.ppm", "C;LoadPPM;B=2"}, 3, -1},
        {"failed decode empties",
         {"C;LoadPPM;img.ppm", "C;LoadPPMBlob;" + b64("P6 9 9 255 ")},
         -1,
         -1},
        {"missing file empties", {"C;LoadPPM;B=1;img.ppm", "C;LoadPPM;B=1;none.ppm"}, -1, -1},
        {"no source empties", {"C;LoadPPM;img.ppm", "C;LoadPPM"}, -1, -1},
        {"replaced", {"C;LoadPPM;img.ppm", "C;LoadPPMBlob;" + wide}, 5, -1},
        {"PPM bytes are no JPEG XL", {"C;LoadJXL;img.ppm"}, -1, -1},
    };
    for (const slot_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        for (const std::string &command : c.commands)
            cmd("Quillex:" + command);
        // A null slot counts as empty; otherwise its width tells which image it holds.
        const apc_pixmap *s0 = image_slot(0), *s1 = image_slot(1);
        EXPECT_EQ(s0 ? int(s0->img_width) : -1, c.slot0);
        EXPECT_EQ(s1 ? int(s1->img_width) : -1, c.slot1);
    }
    // The session's end frees the slots and the stored mask.
    cmd("Quillex:C;LoadPPM;img.ppm");
    cmd("Quillex:C;LoadPBM;mask.pbm");
    ASSERT_TRUE(image_slot(0) && image_stored_mask());
    // A session reset must leave both slots and the stored mask null.
    linux_apc_session_reset();
    EXPECT_FALSE(image_slot(0) || image_slot(1) || image_stored_mask());
}

TEST_F(ImageCommands, CopyStoresDirectColours) {
    // Nothing to copy yet: the slot is emptied and stays so.
    cmd("Quillex:C;LoadPPM;img.ppm");
    // With no layer there is nothing to copy, so slot 0 loses the image that was just loaded into
    // it.
    cmd("Quillex:P;Copy");
    EXPECT_EQ(image_slot(0), nullptr);
    // Draws at DX=1, making a 4 x 2 layer whose first column stays undrawn.
    cmd("Quillex:C;DrawPPM;DX=1;img.ppm");
    cmd("Quillex:P;Copy;B=1");
    const apc_pixmap *s = image_slot(1);
    ASSERT_TRUE(s);
    // The copy covers the whole layer by default: 4 x 2.
    ASSERT_EQ(s->img_width, 4u);
    ASSERT_EQ(s->img_height, 2u);
    pixmap_ptr src = decode_ppm(k_img);
    // An undrawn pixel is stored as 0x80000000, the value that pastes as black in the geometry
    // table.
    EXPECT_EQ(s->img_pixels[0], 0x80000000u);
    // Pixel 1 is layer column 1, row 0, where source pixel a was drawn.
    EXPECT_EQ(s->img_pixels[1], src->img_pixels[0]);
    // Pixel 7 is row 1, column 3 of the four-wide copy, where source pixel f (index 5) was drawn.
    EXPECT_EQ(s->img_pixels[7], src->img_pixels[5]);
}

TEST_F(ImageCommands, LoadPbmNeedsASource) {
    cmd("Quillex:C;LoadPBM;mask.pbm");
    ASSERT_TRUE(image_stored_mask());
    // A LoadPBM with no source, an empty source or text after the word keeps the stored mask.
    for (const char *keeps : {"Quillex:C;LoadPBM", "Quillex:C;LoadPBM;", "Quillex:C;LoadPBMx"}) {
        cmd(keeps);
        EXPECT_TRUE(image_stored_mask()) << keeps;
    }
    // A P4 row of 9 bits takes two bytes, so two raster bytes give a valid 9 x 1 mask.
    cmd("Quillex:C;LoadPBMBlob;" + b64("P4 9 1\n\xff\x80"));
    ASSERT_TRUE(image_stored_mask());
    EXPECT_EQ(image_stored_mask()->mask_width, 9u);
    // One raster byte is short of the two that a 9-bit row needs, so the decode fails and the
    // stored mask is cleared.
    cmd("Quillex:C;LoadPBMBlob;" + b64("P4 9 1\n\xff"));
    EXPECT_FALSE(image_stored_mask());
}

// Through the bridge: the commands arrive in APC strings from a loopback peer, get no answer,
// and the layer shows the drawing (the slots end with the session).
TEST_F(ImageCommands, ThroughTheBridge) {
    const std::string blob = b64(k_img);
    // DrawPPMBlob at DX=1 gives rows ".abc" and ".def"; the Copy takes "ab" from row 0 into slot
    // 1; the Paste puts it at DY=2 with zoom 2 in y, filling rows 2 and 3.
    outcome o =
        exchange(apc("Quillex:C;DrawPPMBlob;DX=1;" + blob) +
                 apc("Quillex:P;Copy;SX=1;SW=2;SH=1;B=1") + apc("Quillex:P;Paste;B=1;DY=2;ZY=2"));
    // Image commands send nothing back, so the peer receives no reply bytes.
    EXPECT_EQ(o.replies, "");
    EXPECT_EQ(layer(), (rows{".abc", ".def", "ab..", "ab.."}));
    // Slot 1 held the copy during the exchange and is empty once it is over.
    EXPECT_EQ(image_slot(1), nullptr);
}

} // namespace
