// The sixel decoder on its own. Input layout:
//   byte 0: bits 0-1 the terminal's place and size on the 80x25 console, bit 2 image scrolling
//           off, bit 3 end the image with CAN instead of ST;
//   byte 1: the size of each write less one;
//   the rest: the image's text after "ESC P": its parameters, 'q' and the sixel data.
// After the image ends the decoder must have freed its band and left the cursor on the screen;
// when the text holds no control bytes (so that it is all image), the cursor's shape must be
// back and the pixel layer no larger than the console.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "console/halcy_internal.h"
#include "runtime/log.h"

namespace {

struct geometry {
    int width, height, x, y;
};
constexpr geometry geometries[4] = {
    {80, 24, 1, 1}, {80, 25, 1, 1}, {40, 10, 5, 3}, {12, 4, 70, 22}};

bool console_ready = [] {
    // The console's information lines (a cursor shape change per image) would bury a failure's
    // report in the target's output.
    qx_log::set_threshold(qx_log::PLAIN, qx_log::NOTICE);
    initvidkit(0);
    return true;
}();

// One engine per geometry: creating one costs a thread.
halcy_state *engine_for(int k) {
    static halcy_state *engines[4];
    static std::vector<screen_cell> rings[4];
    if (!engines[k]) {
        const geometry &g = geometries[k];
        rings[k].resize(size_t(50) * 132);
        engines[k] = halcy_init(g.height, g.width, g.x, g.y, 50, 132, rings[k].data(), EMU_ANSI);
        if (engines[k])
            halcy_start(engines[k]);
    }
    return engines[k];
}

// Names the failed condition's line, since the fuzz build carries no variable information.
void check(bool ok, int line = __builtin_LINE()) {
    if (!ok) {
        fprintf(stderr, "sixel_fuzz: check on line %d failed\n", line);
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || !console_ready)
        return 0;
    const uint8_t flags = data[0];
    const size_t step = size_t(data[1]) + 1;
    data += 2;
    size -= 2;
    halcy_state *e = engine_for(flags & 3);
    if (!e)
        return 0;
    vidkit_clrscr();
    linux_vidkit_clear_pixels();
    halcy_reset(e);
    halcy_gotoxy(e, 1, 1);
    if (flags & 4)
        halcy_write(e, "\x1b[?80h", 6, nullptr, 0, nullptr);
    const int shape = e->cursor_shape;
    bool plain = true;
    for (size_t i = 0; i < size; ++i)
        plain =
            plain && ((data[i] >= 0x20 && data[i] < 0x7F) || data[i] == '\r' || data[i] == '\n');
    halcy_write(e, "\x1bP", 2, nullptr, 0, nullptr);
    for (size_t o = 0; o < size; o += step) {
        const size_t n = size - o < step ? size - o : step;
        halcy_write(e, data + o, int(n), nullptr, 0, nullptr);
    }
    if (flags & 8) {
        // A CAN that meets an unfinished escape sequence is shown with it, as any invalid
        // sequence is, and the string stays open; the CAN after it ends the image.
        if (e->esc_len != 0)
            halcy_write(e, "\x18", 1, nullptr, 0, nullptr);
        halcy_write(e, "\x18", 1, nullptr, 0, nullptr);
    } else
        halcy_write(e, "\x1b\\", 2, nullptr, 0, nullptr);
    check(e->sixel.sixel_state != 2 && e->sixel.band_pixels == nullptr &&
          e->sixel.band_mask == nullptr);
    const int x = vidkit_wherex(), y = vidkit_wherey();
    check(x >= 1 && x <= linux_vidkit_get_screen_width() && y >= 1 &&
          y <= linux_vidkit_get_screen_height());
    if (plain) {
        check(e->cursor_shape == shape);
        check(linux_vidkit_get_pixel_width() <= linux_vidkit_get_screen_width() * 8 &&
              linux_vidkit_get_pixel_height() <= linux_vidkit_get_screen_height() * 16);
    }
    return 0;
}
