// The body of the per-emulation fuzz targets (petscii, atascii, vt52, prestel, beeb7): every
// byte a board of that kind sends goes through halcy_write. Input layout:
//   byte 0: bit 0 a reply buffer, bits 1-2 the terminal's place and size on the 80x25 console,
//           bit 3 the Commodore 64 video mode (147) instead of the console's own;
//   byte 1: the reply buffer's size less one; byte 2: the size of each write less one;
//   the rest: the bytes, fed in writes of that size.
// The reply buffer is a heap block of exactly its size, so the address sanitizer sees any write
// past it. After each write the reply is NUL-terminated inside it, the cursor is on the screen
// and each family's collector holds no more than its longest sequence.
//
// One engine per geometry, brought back to its start before each input (console cleared,
// halcy_reset), so that a crash reproduces from its input alone.
#ifndef QX_FUZZ_HALCY_EMULATION_FUZZ_H
#define QX_FUZZ_HALCY_EMULATION_FUZZ_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "console/halcy_internal.h"

namespace emulation_fuzz {

struct geometry {
    int width, height, x, y;
};
constexpr geometry geometries[4] = {
    {80, 24, 1, 1}, {80, 25, 1, 1}, {40, 10, 5, 3}, {12, 4, 70, 22}};

inline void check(bool ok) {
    if (!ok)
        abort();
}

inline int run(int emulation, const uint8_t *data, size_t size) {
    // The console's notes (a video mode set for every input) would drown the fuzzer's output.
    static const bool console_ready = [] {
        for (int id = 0; id < qx_log::SOURCE_COUNT; ++id)
            qx_log::set_threshold(qx_log::source(id), qx_log::WARNING);
        return initvidkit(0) == 0;
    }();
    static halcy_state *engines[4];
    if (size < 3 || !console_ready)
        return 0;
    const uint8_t flags = data[0];
    const size_t reply_size = size_t(data[1]) + 1;
    const size_t step = size_t(data[2]) + 1;
    data += 3;
    size -= 3;
    const int k = (flags >> 1) & 3;
    const geometry &g = geometries[k];
    const int mode = (flags & 8) ? 147 : -1;
    if (linux_vidkit_get_video_mode() != mode)
        linux_vidkit_set_video_mode(mode);
    if (!engines[k]) {
        engines[k] = halcy_init(g.height, g.width, g.x, g.y, 0, 0, nullptr, emulation);
        if (engines[k])
            halcy_start(engines[k]);
    }
    halcy_state *e = engines[k];
    if (!e)
        return 0;
    vidkit_setvideoflags(0);
    vidkit_textattr(7);
    vidkit_clrscr();
    e->text_len = 0;
    e->last_char = 0;
    e->last_column_flags = 0;
    halcy_reset(e);
    halcy_gotoxy(e, 1, 1);

    char *reply = (flags & 1) ? static_cast<char *>(malloc(reply_size)) : nullptr;
    for (size_t o = 0; o < size; o += step) {
        const size_t n = size - o < step ? size - o : step;
        const int len = halcy_write(e, data + o, int(n), reply, reply ? reply_size : 0, nullptr);
        if (reply)
            check(len >= 0 && size_t(len) < reply_size && reply[len] == 0);
        const int x = vidkit_wherex(), y = vidkit_wherey();
        check(x >= 1 && x <= linux_vidkit_get_screen_width() && y >= 1 &&
              y <= linux_vidkit_get_screen_height());
        check(e->esc_len >= 0 && e->esc_len < ESCBUF_SIZE);
        check(e->vt52.len <= 3 && e->teletext.collected_len <= 16);
    }
    free(reply);
    return 0;
}

} // namespace emulation_fuzz

#endif
