// Helpers shared by the console and engine tests: a fresh console per test, screen and
// scrollback rows as text, and an engine with its scrollback ring and recorded hook calls.
#ifndef QX_TESTS_CONSOLE_CONSOLE_FIXTURE_H
#define QX_TESTS_CONSOLE_CONSOLE_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/halcy_internal.h"

namespace console_test {

// Brings the console to its load-time state and creates a grid of the given size.
inline void fresh_console(int width = 80, int height = 25) {
    linux_vidkit_cleanup();
    ASSERT_EQ(initvidkit(0), 0);
    if (width != 80 || height != 25) {
        ASSERT_EQ(linux_vidkit_resize(width, height), 0);
    }
    linux_vidkit_clear_dirty();
}

inline const screen_cell &cell(int x, int y) {
    return linux_vidkit_get_screen_buffer()[(y - 1) * linux_vidkit_get_screen_width() + (x - 1)];
}

inline std::string trim_right(std::string s) {
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// Screen row y as text; NUL characters show as '.', trailing blanks are dropped.
inline std::string row_text(int y) {
    std::string s;
    for (int x = 1; x <= linux_vidkit_get_screen_width(); ++x) {
        const uint8_t ch = cell(x, y).ch;
        s += ch ? char(ch) : '.';
    }
    return trim_right(s);
}

struct region_event {
    int op, x1, y1, x2, y2;
};

// An engine over the console with a scrollback ring of its own and recorders for the hooks.
class engine_fixture {
  public:
    engine_fixture(int term_w = 80, int term_h = 24, int sb_lines = 1000, int sb_width = 132,
                   int term_x = 1, int term_y = 1)
        : ring_(size_t(sb_lines) * size_t(sb_width)) {
        e_ = halcy_init(term_h, term_w, term_x, term_y, sb_lines, sb_width, ring_.data(), EMU_ANSI);
        if (e_)
            halcy_start(e_);
    }
    ~engine_fixture() {
        auto &r = recorders();
        for (size_t i = r.size(); i-- > 0;)
            if (r[i].f == this)
                r.erase(r.begin() + long(i));
        halcy_end(e_, 0);
    }
    engine_fixture(const engine_fixture &) = delete;
    engine_fixture &operator=(const engine_fixture &) = delete;

    halcy_state *operator->() const { return e_; }
    halcy_state *get() const { return e_; }

    int write(const std::string &bytes, char *reply = nullptr, size_t reply_size = 0) {
        return halcy_write(e_, bytes.data(), int(bytes.size()), reply, reply_size, &speed_);
    }

    // The k-th newest saved line (0 = newest) by the reader's rule, as text over the ring's
    // width; zeroed cells show as '.'.
    std::string scrollback(int k) const {
        const int lines = e_->scrollback_lines, w = e_->scrollback_width;
        const int r = ((e_->scrollback_pos - 1 - k) % lines + lines) % lines;
        std::string s;
        for (int x = 0; x < w; ++x) {
            const uint8_t ch = ring_[size_t(r) * w + x].ch;
            s += ch ? char(ch) : '.';
        }
        return s;
    }
    const screen_cell &ring_cell(int row, int x) const {
        return ring_[size_t(row) * size_t(e_->scrollback_width) + size_t(x)];
    }

    void record_hooks() {
        e_->cell_hooks_enabled = 1;
        e_->region_cb = [](halcy_state *e, int op, int x1, int y1, int x2, int y2) {
            current(e)->regions.push_back({op, x1, y1, x2, y2});
        };
        // One event a cell, wherever the engine cut its runs.
        e_->cell_cb = [](halcy_state *e, int x, int y, const uint8_t *bytes, size_t count) {
            for (size_t i = 0; i < count; ++i)
                current(e)->cells.push_back({x + int(i), y, bytes[i]});
        };
        e_->text_hook = nullptr;
        recorders().push_back({e_, this});
    }

    struct cell_event {
        int x, y;
        uint8_t ch;
    };
    std::vector<region_event> regions;
    std::vector<cell_event> cells;
    int speed_ = -1;

  private:
    struct binding {
        halcy_state *e;
        engine_fixture *f;
    };
    static std::vector<binding> &recorders() {
        static std::vector<binding> r;
        return r;
    }
    static engine_fixture *current(halcy_state *e) {
        for (auto &b : recorders())
            if (b.e == e)
                return b.f;
        return nullptr;
    }

    std::vector<screen_cell> ring_;
    halcy_state *e_ = nullptr;
};

} // namespace console_test

#endif
