// The console's pixel layer against a plain model of it: a width, a height and every pixel in
// order. Each case draws a layer of one shape, then runs a list of steps (drawing, clearing
// under text, scrolls of every kind, widening and growing, clearing whole, the host reading the
// whole block), and after every step compares the console with the model four ways: each row
// as the library reads it, the copy of the whole layer the bridge hands the host, a host's mirror
// kept up to date through the changed rectangle alone, and the block the host reads whole (at the
// end, and wherever a step asks for it, since asking for it puts the rows of a small layer in
// order, and brings the copy kept for the host of a large one up to date).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "console_fixture.h"

namespace {

using namespace console_test;

struct block {
    int x1, y1, x2, y2;
};

// A distinct colour for every place, stored as the layer stores it (alpha 0xFF).
uint32_t colour_at(int x, int y) {
    return 0xFF000000u | ((uint32_t(y) * 2654435761u ^ uint32_t(x) * 40503u) & 0xFFFFFFu) | 1u;
}

int cell_w() {
    int cw, ch;
    vdk_cell_pixel_size(&cw, &ch);
    return cw;
}
int cell_h() {
    int cw, ch;
    vdk_cell_pixel_size(&cw, &ch);
    return ch;
}

// The layer as it should be.
struct model {
    int64_t w = 0, h = 0;
    bool has_data = false;
    std::vector<uint32_t> px;

    uint32_t &at(int64_t x, int64_t y) { return px[size_t(y * w + x)]; }

    void grow(int64_t nw, int64_t nh) {
        nw = std::max(nw, w);
        nh = std::max(nh, h);
        if (nw == w && nh == h)
            return;
        std::vector<uint32_t> next(size_t(nw * nh), 0);
        for (int64_t y = 0; y < h; ++y)
            std::copy_n(px.begin() + y * w, w, next.begin() + y * nw);
        px.swap(next);
        w = nw;
        h = nh;
    }
    void draw(const block &b) {
        grow(b.x2 + 1, b.y2 + 1);
        for (int y = b.y1; y <= b.y2; ++y)
            for (int x = b.x1; x <= b.x2; ++x)
                at(x, y) = colour_at(x, y);
        has_data = true;
    }
    // Inclusive pixel rectangle, clipped to the layer.
    void zero(int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
        for (int64_t y = std::max<int64_t>(y1, 0); y <= std::min(y2, h - 1); ++y)
            for (int64_t x = std::max<int64_t>(x1, 0); x <= std::min(x2, w - 1); ++x)
                at(x, y) = 0;
    }
    void zero_cells(int x1, int y1, int x2, int y2) {
        if (!has_data)
            return;
        const int64_t cw = cell_w(), ch = cell_h();
        zero(cw * (x1 - 1), ch * (y1 - 1), cw * x2 - 1, ch * y2 - 1);
    }
    // Rows [src, src + n) to dst: a row from outside the layer comes in empty, one moved outside
    // it is gone, and the source rows no destination row wrote over are emptied.
    void move(int64_t src, int64_t dst, int64_t n) {
        const std::vector<uint32_t> was = px;
        for (int64_t y = std::max<int64_t>(src, 0); y < std::min(src + n, h); ++y)
            std::fill_n(px.begin() + y * w, w, 0);
        for (int64_t y = std::max<int64_t>(dst, 0); y < std::min(dst + n, h); ++y) {
            const int64_t s = y - dst + src;
            for (int64_t x = 0; x < w; ++x)
                at(x, y) = s >= 0 && s < h ? was[size_t(s * w + x)] : 0;
        }
    }
    void empty(int64_t y1, int64_t y2) { zero(0, y1, w - 1, y2 - 1); }
    void clear_whole() {
        std::fill(px.begin(), px.end(), 0);
        has_data = false;
    }
};

enum class op { draw, clear_cells, movetext, scroll, wscroll, clear_whole, read_block };

struct step {
    op kind;
    int a = 0, b = 0, c = 0, d = 0; // a block, a cell rectangle, or movetext's y1, y2, dy
    int k = 0;                      // scroll: rows
    bool up = true;
};

step draw(int x1, int y1, int x2, int y2) { return {op::draw, x1, y1, x2, y2}; }
step clear_cells(int x1, int y1, int x2, int y2) { return {op::clear_cells, x1, y1, x2, y2}; }
step movetext(int y1, int y2, int dy) { return {op::movetext, y1, y2, dy}; }
step scroll(int x1, int y1, int x2, int y2, int k, bool up) {
    return {op::scroll, x1, y1, x2, y2, k, up};
}
step wscroll() { return {op::wscroll}; }
step clear_whole() { return {op::clear_whole}; }
step read_block() { return {op::read_block}; }

struct shape {
    const char *what;
    std::vector<block> blocks;
};

struct scenario {
    const char *what;
    std::vector<step> steps;
};

// The picture a block draws: each pixel the colour of its place in the layer.
std::vector<uint32_t> picture_of(const block &b) {
    const int w = b.x2 - b.x1 + 1, h = b.y2 - b.y1 + 1;
    std::vector<uint32_t> src(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            src[size_t(y) * w + x] = 0x80000000u | (colour_at(b.x1 + x, b.y1 + y) & 0xFFFFFF);
    return src;
}

void draw_block(const block &b) {
    const int w = b.x2 - b.x1 + 1, h = b.y2 - b.y1 + 1;
    std::vector<uint32_t> src = picture_of(b);
    apc_pixmap pm = {src.data(), nullptr, uint32_t(w), uint32_t(h)};
    ASSERT_EQ(linux_vidkit_setpixels(b.x1, b.y1, b.x2, b.y2, 0, 0, 0, 0, &pm, nullptr), 1);
}

// Carries out a step on the console and on the model.
void apply(const step &s, model &m) {
    const int sw = linux_vidkit_get_screen_width();
    const int64_t ch = cell_h();
    switch (s.kind) {
    case op::draw:
        draw_block({s.a, s.b, s.c, s.d});
        m.draw({s.a, s.b, s.c, s.d});
        break;
    case op::clear_cells:
        vidkit_clear_pixel_rect(s.a, s.b, s.c, s.d);
        m.zero_cells(s.a, s.b, s.c, s.d);
        break;
    case op::movetext: {
        ASSERT_EQ(vidkit_movetext(1, s.a, sw, s.b, 1, s.c), 1);
        const int64_t from = ch * (s.a - 1), to = ch * (s.c - 1);
        if (m.has_data && s.a != s.c && !(from >= m.h && to >= m.h))
            m.move(from, to, ch * (s.b - s.a + 1));
        break;
    }
    case op::scroll: {
        const screen_cell blank = {7, ' ', 0, 0, 7, 0};
        vidkit_scroll_rows(s.a, s.b, s.c, s.d, s.k, s.up, &blank);
        if (!m.has_data)
            break;
        const int k = std::min(s.k, s.d - s.b + 1);
        const int64_t top = ch * (s.b - 1), end = ch * s.d;
        if (s.a == 1 && s.c >= sw && top < m.h) {
            const int64_t shift = std::min(ch * k, end - top);
            if (s.up) {
                m.move(top + shift, top, end - top - shift);
                m.empty(end - shift, end);
            } else {
                m.move(top, top + shift, end - top - shift);
                m.empty(top, top + shift);
            }
        }
        const int edge = s.up ? s.d : s.b;
        m.zero_cells(s.a, edge, s.c, edge);
        break;
    }
    case op::wscroll:
        vidkit_wscroll();
        if (m.has_data) {
            if (ch >= m.h) {
                m.clear_whole();
            } else {
                m.move(ch, 0, m.h - ch);
                m.empty(m.h - ch, m.h);
            }
        }
        break;
    case op::clear_whole:
        linux_vidkit_clear_pixels();
        m.clear_whole();
        break;
    case op::read_block: break;
    }
}

// The host's copy of the layer, kept up to date as a host keeps it: the changed rectangle only,
// the whole layer when its size changed, nothing while the layer says it holds nothing.
struct host_mirror {
    int w = 0, h = 0;
    std::vector<uint32_t> px;

    void update() {
        const int lw = linux_vidkit_get_pixel_width(), lh = linux_vidkit_get_pixel_height();
        if (!linux_vidkit_has_sixel_data()) {
            std::fill(px.begin(), px.end(), 0);
        }
        int x, y, cw, chh, ow, oh;
        int full = 0;
        if (lw != w || lh != h) {
            w = lw;
            h = lh;
            px.assign(size_t(w) * size_t(h), 0);
            full = 1;
        }
        linux_vidkit_copy_dirty_pixels(px.data(), w, h, w, full, &x, &y, &cw, &chh, &ow, &oh);
    }
};

void expect_same(const model &m, const host_mirror &host, const std::string &where) {
    ASSERT_EQ(linux_vidkit_get_pixel_width(), m.w) << where;
    ASSERT_EQ(linux_vidkit_get_pixel_height(), m.h) << where;
    ASSERT_EQ(linux_vidkit_has_sixel_data(), m.has_data ? 1 : 0) << where;
    linux_vidkit_lock();
    int64_t wrong_rows = 0, first_wrong = -1;
    for (int64_t y = 0; y < m.h; ++y) {
        const uint32_t *row = vdk_layer_row(int(y));
        if (!row || !std::equal(row, row + m.w, m.px.begin() + y * m.w)) {
            if (first_wrong < 0)
                first_wrong = y;
            ++wrong_rows;
        }
    }
    // The copy the bridge hands the host (quillex_get_sixel_buffer): the whole layer, and a
    // count that ends inside a row.
    std::vector<uint32_t> copied(m.px.size() + 1, 0xDEADBEEF);
    vdk_copy_layer_pixels(copied.data(), copied.size());
    const size_t part = m.px.size() / 3 + 1;
    std::vector<uint32_t> prefix(part + 1, 0xDEADBEEF);
    if (!m.px.empty())
        vdk_copy_layer_pixels(prefix.data(), part);
    linux_vidkit_unlock();
    EXPECT_EQ(wrong_rows, 0) << where << ": rows as stored differ, the first at " << first_wrong;
    EXPECT_TRUE(std::equal(m.px.begin(), m.px.end(), copied.begin()) && copied.back() == 0xDEADBEEF)
        << where << ": the layer copied row by row differs";
    if (!m.px.empty()) {
        EXPECT_TRUE(std::equal(m.px.begin(), m.px.begin() + part, prefix.begin()) &&
                    prefix.back() == 0xDEADBEEF)
            << where << ": the first pixels copied differ";
    }
    if (m.has_data) {
        size_t wrong = 0;
        for (size_t i = 0; i < m.px.size(); ++i)
            wrong += host.px[i] != m.px[i] ? 1 : 0;
        EXPECT_EQ(wrong, 0u) << where << ": the host's mirror differs (a change outside the "
                             << "changed rectangle)";
    }
}

void expect_block(const model &m, const std::string &where) {
    linux_vidkit_lock();
    const uint32_t *block = linux_vidkit_get_pixel_buffer();
    const bool same = block && std::equal(m.px.begin(), m.px.end(), block);
    linux_vidkit_unlock();
    EXPECT_TRUE(same) << where << ": the block the host reads whole differs";
}

class LayerModel : public ::testing::Test {
  protected:
    void SetUp() override { fresh_console(); }
    void TearDown() override { linux_vidkit_cleanup(); }
};

TEST_F(LayerModel, EveryOperationLeavesWhatTheModelHolds) {
    const shape shapes[] = {
        {"a few dots far apart", {{3, 2, 3, 2}, {700, 150, 700, 150}, {8191, 699, 8191, 699}}},
        {"columns at both edges of the widest layer", {{0, 0, 0, 599}, {8191, 0, 8191, 599}}},
        {"full, from the heap, ending inside a text row", {{0, 0, 599, 379}}},
        {"full, mapped", {{0, 0, 899, 699}}},
        {"narrower than the screen", {{30, 40, 149, 129}}},
        {"wider than the screen, with empty rows", {{0, 10, 1499, 60}, {200, 150, 1300, 199}}},
        {"tall and narrow, ending inside a text row", {{5, 0, 14, 1002}}},
        {"small blocks with empty rows between, ending inside a text row",
         {{0, 0, 50, 20}, {10, 100, 60, 130}, {0, 395, 20, 397}}},
    };
    const scenario scenarios[] = {
        {"drawn over", {draw(10, 5, 40, 30)}},
        {"widened", {draw(8000, 3, 8191, 5), draw(1, 1, 1, 1)}},
        {"grown taller", {draw(2, 1500, 4, 1510)}},
        {"cleared under text", {clear_cells(3, 2, 20, 4)}},
        {"cleared under text to the screen's end", {clear_cells(1, 20, 80, 25)}},
        {"scrolled by wscroll", {wscroll(), wscroll()}},
        {"text rows moved up a row", {movetext(2, 25, 1)}},
        {"text rows moved down a row", {movetext(1, 24, 2)}},
        {"text rows moved apart", {movetext(2, 3, 20), movetext(10, 12, 2)}},
        {"a region scrolled up", {scroll(1, 5, 80, 20, 1, true)}},
        {"the screen scrolled up three rows", {scroll(1, 1, 80, 25, 3, true)}},
        {"a region scrolled down two rows", {scroll(1, 3, 80, 25, 2, false)}},
        {"a region between margins scrolled", {scroll(5, 1, 40, 25, 1, true)}},
        {"a two-row region scrolled at the bottom",
         {scroll(1, 24, 80, 25, 1, true), scroll(1, 24, 80, 25, 1, true),
          scroll(1, 24, 80, 25, 1, false)}},
        {"cleared whole, then drawn", {clear_whole(), draw(0, 0, 9, 9)}},
        {"read whole, scrolled, read, widened, moved",
         {read_block(), scroll(1, 1, 80, 25, 1, true), read_block(), draw(8191, 0, 8191, 2),
          movetext(2, 25, 1), read_block(), draw(3, 3, 5, 5)}},
        {"scrolled down, read whole, grown taller",
         {scroll(1, 1, 80, 25, 2, false), read_block(), draw(0, 2000, 3, 2003),
          scroll(1, 1, 80, 25, 1, true)}},
        {"read whole while narrow, then widened",
         {movetext(3, 25, 1), read_block(), draw(5000, 700, 5003, 703), wscroll()}},
    };
    for (const shape &sh : shapes) {
        for (const scenario &sc : scenarios) {
            const std::string what = std::string(sc.what) + ", over " + sh.what;
            SCOPED_TRACE(what);
            fresh_console();
            model m;
            host_mirror host;
            for (const block &b : sh.blocks) {
                draw_block(b);
                m.draw(b);
            }
            host.update();
            expect_same(m, host, "drawn");
            for (size_t i = 0; i < sc.steps.size(); ++i) {
                apply(sc.steps[i], m);
                host.update();
                const std::string where = "after step " + std::to_string(i + 1);
                expect_same(m, host, where);
                if (sc.steps[i].kind == op::read_block)
                    expect_block(m, where);
                if (HasFatalFailure())
                    return;
            }
            expect_block(m, "at the end");
        }
    }
}

// A long run of line feeds, with the host reading the whole block now and then: the rows go round
// the storage many times over.
TEST_F(LayerModel, ManyScrollsKeepTheRowsInPlace) {
    model m;
    host_mirror host;
    for (const block &b : {block{0, 0, 0, 419}, block{8191, 0, 8191, 419}, block{100, 7, 300, 9},
                           block{50, 390, 60, 395}}) {
        draw_block(b);
        m.draw(b);
    }
    host.update();
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE("scroll " + std::to_string(i + 1));
        const bool up = i % 7 != 3;
        apply(scroll(1, 1 + i % 3, 80, 25, 1 + i % 2, up), m);
        if (i % 5 == 2)
            apply(draw(i * 37, i * 9, i * 37 + 3, i * 9 + 40), m);
        host.update();
        expect_same(m, host, "after it");
        if (i % 10 == 9)
            expect_block(m, "read whole");
        if (HasFatalFailure())
            return;
    }
}

} // namespace

namespace {

// Bands of one picture drawn with a budget each (vdk_setpixels_rows, as the image commands draw
// a large picture, one band a call): a band ends once its work reaches the budget, counting the
// pages of the layer it writes first, so that a picture one pixel wide down a fresh tall layer,
// a fresh page a pixel, goes in many bands, and the same picture over pages already written in
// few. Every band keeps within the budget and one row's work past it, and all of them draw what
// one call draws.
TEST_F(LayerModel, BandsEndAtTheirBudgetCountingFreshPages) {
    constexpr uint64_t BUDGET = uint64_t(1) << 20;
    struct row {
        const char *what;
        block before; // drawn first (x2 < x1: nothing)
        block picture;
        size_t least_bands, most_bands;
    } rows[] = {
        {"a column down a fresh layer of 8192 rows", {1, 0, 0, 0}, {4000, 0, 4000, 8191}, 12, 20},
        {"the same column over pages written before",
         {4000, 0, 4000, 8191},
         {4000, 0, 4000, 8191},
         1,
         1},
        {"a column beside one written before, in the same pages",
         {4000, 0, 4000, 8191},
         {4001, 0, 4001, 8191},
         1,
         1},
        {"a wide band of rows", {1, 0, 0, 0}, {0, 0, 8191, 99}, 1, 3},
        {"a small picture from the heap", {1, 0, 0, 0}, {10, 10, 309, 209}, 1, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fresh_console();
        model m;
        if (r.before.x2 >= r.before.x1) {
            draw_block(r.before);
            m.draw(r.before);
        }
        const block &b = r.picture;
        const int w = b.x2 - b.x1 + 1, h = b.y2 - b.y1 + 1;
        std::vector<uint32_t> src = picture_of(b);
        apc_pixmap pm = {src.data(), nullptr, uint32_t(w), uint32_t(h)};
        size_t bands = 0;
        // A row's work: its pixels and the pages it may write first.
        const uint64_t row_work = uint64_t(w) + (uint64_t(w) / 1024 + 2) * 2048;
        for (uint32_t done = 0; done < uint32_t(h);) {
            const uint64_t before = linux_state.work;
            const uint32_t rows = vdk_setpixels_rows(b.x1, b.y1, b.x2, b.y2, 0, 0, 0, 0, &pm,
                                                     nullptr, done, uint32_t(h) - done, BUDGET);
            ASSERT_GT(rows, 0u);
            done += rows;
            ++bands;
            EXPECT_LE(linux_state.work - before, BUDGET + row_work) << "band " << bands;
        }
        m.draw(b);
        EXPECT_GE(bands, r.least_bands);
        EXPECT_LE(bands, r.most_bands);
        host_mirror host;
        host.update();
        expect_same(m, host, "drawn in bands");
        expect_block(m, "drawn in bands");
    }
}

} // namespace
