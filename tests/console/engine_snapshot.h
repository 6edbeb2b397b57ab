// What a reader can see of the engine and the console after a stream, byte for byte: the cells,
// the cursor, the scrollback in reading order and the pixel layer, for tests that compare two
// ways of feeding the same bytes.
#ifndef QX_TESTS_CONSOLE_ENGINE_SNAPSHOT_H
#define QX_TESTS_CONSOLE_ENGINE_SNAPSHOT_H

#include <string>
#include <vector>

#include "console_fixture.h"

namespace console_test {

// Everything a reader can see of the engine and the console, byte for byte.
struct snapshot {
    std::vector<uint8_t> cells;
    int cursor_x, cursor_y;
    int scrollback_filled;
    std::vector<uint8_t> scrollback; // the filled rows, newest first
    int layer_w, layer_h, layer_data;
    std::vector<uint32_t> pixels;
    bool operator==(const snapshot &) const = default;
};

inline snapshot snap(const engine_fixture &e) {
    snapshot s;
    const size_t n = size_t(linux_vidkit_get_screen_width()) * linux_vidkit_get_screen_height();
    const auto *p = reinterpret_cast<const uint8_t *>(linux_vidkit_get_screen_buffer());
    s.cells.assign(p, p + n * sizeof(screen_cell));
    s.cursor_x = linux_vidkit_get_cursor_x();
    s.cursor_y = linux_vidkit_get_cursor_y();
    s.scrollback_filled = e->scrollback_filled;
    const int lines = e->scrollback_lines, w = e->scrollback_width;
    for (int k = 0; k < e->scrollback_filled; ++k) {
        const int row = ((e->scrollback_pos - 1 - k) % lines + lines) % lines;
        const auto *c = reinterpret_cast<const uint8_t *>(&e.ring_cell(row, 0));
        s.scrollback.insert(s.scrollback.end(), c, c + size_t(w) * sizeof(screen_cell));
    }
    linux_vidkit_lock();
    s.layer_w = linux_vidkit_get_pixel_width();
    s.layer_h = linux_vidkit_get_pixel_height();
    s.layer_data = linux_vidkit_has_sixel_data();
    if (const uint32_t *px = linux_vidkit_get_pixel_buffer())
        s.pixels.assign(px, px + size_t(s.layer_w) * size_t(s.layer_h));
    linux_vidkit_unlock();
    return s;
}

// Where two snapshots first differ, for the failure message.
inline std::string first_difference(const snapshot &a, const snapshot &b) {
    if (a.cells != b.cells) {
        for (size_t i = 0; i < a.cells.size(); ++i)
            if (a.cells[i] != b.cells[i])
                return "cell " + std::to_string(i / sizeof(screen_cell));
    }
    if (a.cursor_x != b.cursor_x || a.cursor_y != b.cursor_y)
        return "cursor " + std::to_string(a.cursor_x) + "," + std::to_string(a.cursor_y) +
               " against " + std::to_string(b.cursor_x) + "," + std::to_string(b.cursor_y);
    if (a.scrollback_filled != b.scrollback_filled || a.scrollback != b.scrollback)
        return "scrollback (" + std::to_string(a.scrollback_filled) + " and " +
               std::to_string(b.scrollback_filled) + " rows)";
    if (a.pixels != b.pixels || a.layer_w != b.layer_w || a.layer_h != b.layer_h)
        return "pixels";
    return a.layer_data != b.layer_data ? "layer flag" : "nothing";
}

} // namespace console_test

#endif
