// What a reader of the bridge sees after a stream, for tests that compare two ways of feeding it:
// the cells, the cursor, the scrollback ring in reading order, and the pixel layer (as a hash).
#ifndef QX_TESTS_BRIDGE_BRIDGE_PICTURE_H
#define QX_TESTS_BRIDGE_BRIDGE_PICTURE_H

#include <mutex>
#include <vector>

#include "bridge/bridge_internal.h"
#include "console/halcy_internal.h"

namespace bridge_test {

// Everything a reader sees: the cells, the cursor, the scrollback ring in reading order, and the
// pixel layer (as a hash).
struct picture {
    std::vector<uint8_t> cells;
    int cursor_x, cursor_y;
    std::vector<uint8_t> scrollback;
    int layer_w, layer_h;
    uint64_t layer;
    bool operator==(const picture &) const = default;
};

inline picture take_picture() {
    std::lock_guard<std::mutex> guard(g_lock);
    picture p;
    linux_vidkit_lock();
    const size_t n = size_t(linux_vidkit_get_screen_width()) * linux_vidkit_get_screen_height();
    const auto *c = reinterpret_cast<const uint8_t *>(linux_vidkit_get_screen_buffer());
    p.cells.assign(c, c + n * sizeof(screen_cell));
    p.cursor_x = linux_vidkit_get_cursor_x();
    p.cursor_y = linux_vidkit_get_cursor_y();
    p.layer_w = linux_vidkit_get_pixel_width();
    p.layer_h = linux_vidkit_get_pixel_height();
    uint64_t h = 14695981039346656037ull;
    if (const uint32_t *px = linux_vidkit_get_pixel_buffer(); px && linux_vidkit_has_sixel_data()) {
        for (size_t i = 0, m = size_t(p.layer_w) * size_t(p.layer_h); i < m; ++i)
            if (px[i] != 0)
                h = (h ^ (i * 0x9E3779B97F4A7C15ull ^ px[i])) * 1099511628211ull;
    }
    p.layer = h;
    linux_vidkit_unlock();
    const halcy_state *e = g_halcy;
    const int lines = e->scrollback_lines, w = e->scrollback_width;
    for (int k = 0; k < e->scrollback_filled; ++k) {
        const int row = ((e->scrollback_pos - 1 - k) % lines + lines) % lines;
        const auto *r = reinterpret_cast<const uint8_t *>(e->scrollback_cells + size_t(row) * w);
        p.scrollback.insert(p.scrollback.end(), r, r + size_t(w) * sizeof(screen_cell));
    }
    return p;
}

} // namespace bridge_test

#endif
