// The engine's positioning and screen-changing primitives: frame conversion, cursor moves with
// scrolling, tab stops, erasing, scrolling the region and the scrollback ring that keeps every
// line leaving the top of the region.
#include <string.h>

#include <algorithm>
#include <climits>

#include "console/halcy_internal.h"

namespace {

bool origin(const halcy_state *e) { return e->mode_flags & MODE_ORIGIN; }

int clamp_int(int64_t v) { return int(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

// The region in screen coordinates.
struct screen_region {
    int left, top, right, bottom;
};

screen_region region_on_screen(const halcy_state *e) {
    return {e->left_margin + e->term_x - 1, e->top_margin + e->term_y - 1,
            e->right_margin + e->term_x - 1, e->bottom_margin + e->term_y - 1};
}

bool cursor_in_region(const halcy_state *e) {
    int mx, my;
    halcy_cursor_in(e, FRAME_MARGINS, &mx, &my);
    return mx >= 1 && my >= 1 && mx <= halcy_region_width(e) && my <= halcy_region_height(e);
}

// The ring row written next.
screen_cell *ring_next_row(const halcy_state *e) {
    return e->scrollback_cells + size_t(e->scrollback_pos) * size_t(e->scrollback_width);
}

// Completes the ring row `dst` whose first `w` cells were just written, and moves the ring on.
// Every cell at or past scrollback_used_width is zero in every row, so only the cells between
// `w` and that width need clearing: a ring row of a terminal narrower than the ring is not
// written over its whole width on every line.
void ring_row_written(halcy_state *e, screen_cell *dst, int w) {
    if (e->scrollback_used_width > w) {
        console_charge(uint64_t(e->scrollback_used_width - w));
        memset(dst + w, 0, size_t(e->scrollback_used_width - w) * sizeof(screen_cell));
    } else
        e->scrollback_used_width = w;
    if (++e->scrollback_filled > e->scrollback_lines) {
        e->scrollback_filled = e->scrollback_lines;
        e->scrollback_start = (e->scrollback_start + 1) % e->scrollback_lines;
    }
    e->scrollback_pos = (e->scrollback_pos + 1) % e->scrollback_lines;
}

// The number of cells of a screen row that the ring keeps.
int ring_row_cells(const halcy_state *e) { return std::min(e->scrollback_width, e->term_width); }

// Copies screen row `row` (the terminal's full width) into the ring row written next.
void save_scrollback_row(halcy_state *e, int row) {
    if (!e->scrollback_cells)
        return;
    screen_cell *dst = ring_next_row(e);
    const int w = ring_row_cells(e);
    // A row that lies off the screen, wholly or in part, copies less, so it is cleared whole
    // first.
    const bool on_screen = row >= 1 && row <= linux_vidkit_get_screen_height() && e->term_x >= 1 &&
                           int64_t(e->term_x) + w - 1 <= linux_vidkit_get_screen_width();
    if (!on_screen)
        memset(dst, 0, size_t(e->scrollback_width) * sizeof(screen_cell));
    vidkit_vmem_gettext(e->term_x, row, e->term_x + w - 1, row, dst);
    ring_row_written(e, dst, w);
}

// Pushes into the ring the line that leaves the top of the region `r` when region row `row` of
// the screen has come up to it: the region's columns from that row, the rest of the terminal's
// width from the top row, which scrolling the region leaves where it is.
void save_line_leaving(halcy_state *e, const screen_region &r, int row) {
    save_scrollback_row(e, r.top);
    if (row == r.top || !e->scrollback_cells)
        return;
    // The row just pushed is the one before the ring's position; its region part is replaced.
    const int last = (e->scrollback_pos + e->scrollback_lines - 1) % e->scrollback_lines;
    screen_cell *dst = e->scrollback_cells + size_t(last) * size_t(e->scrollback_width);
    const int w = ring_row_cells(e);
    const int x1 = std::max(r.left, e->term_x), x2 = std::min(r.right, e->term_x + w - 1);
    if (x1 <= x2)
        vidkit_vmem_gettext(x1, row, x2, row, dst + (x1 - e->term_x));
}

// The scroll operations that a count from the remote can repeat stop mattering once the region
// and the whole ring have been filled with blank lines.
int64_t scroll_limit(const halcy_state *e) {
    return int64_t(halcy_region_height(e)) + e->scrollback_lines;
}

} // namespace

screen_cell halcy_blank_cell(const halcy_state *e) {
    return {e->term_attr, ' ', uint8_t(vidkit_attrfont()), 0, e->term_fg, e->term_bg};
}

void halcy_region_notify(halcy_state *e, int op, int x1, int y1, int x2, int y2) {
    // Called within the console hold (see halcy.h): letting go of it would also undo the
    // console's cheap scroll on every line.
    halcy_tell_cells(e);
    if (e->cell_hooks_enabled && e->region_cb)
        e->region_cb(e, op, x1, y1, x2, y2);
}

// ---------------------------------------------------------------------------------------------
// Frames

// A position goes to the screen frame and from there to the target frame.
void coord_conv_xy(halcy_state *e, int from, int to, int *x, int *y) noexcept {
    if (!e || from == to)
        return;
    int64_t fx, fy, tx, ty;
    halcy_frame_offset(e, from, &fx, &fy);
    halcy_frame_offset(e, to, &tx, &ty);
    if (x)
        *x = clamp_int(*x + fx - tx);
    if (y)
        *y = clamp_int(*y + fy - ty);
}

void coord_get_xy(halcy_state *e, int frame, int *x, int *y) noexcept {
    int cx = vidkit_wherex(), cy = vidkit_wherey();
    coord_conv_xy(e, FRAME_SCREEN, frame, &cx, &cy);
    if (x)
        *x = cx;
    if (y)
        *y = cy;
}

// ---------------------------------------------------------------------------------------------
// Cursor moves

void halcy_gotoxy(halcy_state *e, int x, int y) noexcept {
    if (!e)
        return;
    if (origin(e))
        halcy_cursor_set(e, x, y);
    else
        halcy_cursor_set(e, clamp_int(int64_t(e->left_margin) - 1 + x),
                         clamp_int(int64_t(e->top_margin) - 1 + y));
    halcy_cursor_in(e, FRAME_TERMINAL, &e->term_cursor_x, &e->term_cursor_y);
    if (e->emu->cursor_moved)
        e->emu->cursor_moved(e);
}

void adjust_currpos(halcy_state *e, int dx, int dy, int scroll) noexcept {
    if (!e)
        return;
    int mx, my;
    halcy_cursor_in(e, FRAME_MARGINS, &mx, &my);
    const int rw = halcy_region_width(e), rh = halcy_region_height(e);
    if (mx < 1 || my < 1 || mx > rw || my > rh) {
        // Outside the region the move happens in the terminal frame without scrolling; it stops
        // at a margin it would cross from the region's side.
        int tx, ty;
        halcy_cursor_in(e, FRAME_TERMINAL, &tx, &ty);
        int64_t nx = dx == INT_MIN ? 1 : int64_t(tx) + dx;
        int64_t ny = dy == INT_MIN ? 1 : int64_t(ty) + dy;
        if (tx <= e->right_margin && nx > e->right_margin)
            nx = e->right_margin;
        if (tx >= e->left_margin && nx < e->left_margin)
            nx = e->left_margin;
        if (ty <= e->bottom_margin && ny > e->bottom_margin)
            ny = e->bottom_margin;
        if (ty >= e->top_margin && ny < e->top_margin)
            ny = e->top_margin;
        // The move stays on the terminal: a line feed below the region stops at the terminal's
        // last row also when the console has rows beyond it.
        nx = std::clamp<int64_t>(nx, 1, e->term_width);
        ny = std::clamp<int64_t>(ny, 1, e->term_height);
        int sx = int(nx), sy = int(ny);
        coord_conv_xy(e, FRAME_TERMINAL, FRAME_SCREEN, &sx, &sy);
        vidkit_gotoxy(sx, sy);
        if (e->emu->cursor_moved)
            e->emu->cursor_moved(e);
        return;
    }
    int64_t nx = dx == INT_MIN ? 1 : int64_t(mx) + dx;
    int64_t ny;
    if (dy == INT_MIN) {
        ny = 1;
    } else {
        ny = int64_t(my) + dy;
        if (e->emu->vertical_wrap) {
            ny = ((ny - 1) % rh + rh) % rh + 1;
        } else if (!scroll) {
            ny = std::clamp<int64_t>(ny, 1, rh);
        } else {
            // Each line past the bottom scrolls the region up once, each line above the top
            // scrolls it down once. One line, a line feed at the bottom, is by far the most
            // common: it scrolls once without the count's folding.
            if (ny == int64_t(rh) + 1)
                halcy_scrollup(e);
            else if (ny > rh)
                halcy_scroll_n(e, uint64_t(ny - rh), true);
            else if (ny == 0)
                scrolldown(e);
            else if (ny < 1)
                halcy_scroll_n(e, uint64_t(1 - ny), false);
        }
    }
    nx = std::clamp<int64_t>(nx, 1, rw);
    ny = std::clamp<int64_t>(ny, 1, rh);
    halcy_gotoxy(e, int(nx), int(ny));
}

void do_tab(halcy_state *e) noexcept {
    if (!e)
        return;
    const int rx = origin(e) ? halcy_region_width(e) : e->right_margin;
    const int by = halcy_bottom_row(e);
    const int lx = halcy_left_col(e);
    int x, y;
    halcy_cursor_get(e, &x, &y);
    int t = 0;
    for (int i = 0; i < e->tab_count; ++i) {
        if (e->tabs[i] > x) {
            t = e->tabs[i];
            break;
        }
    }
    if (x <= rx) {
        if (t && t <= rx) {
            halcy_cursor_set(e, t, y);
            return;
        }
    } else {
        // Right of the region the line ends at the terminal's last column: a stop beyond it
        // counts as none, so the tab starts a new line instead of doing nothing.
        const int edge = origin(e) ? halcy_region_width(e) : e->term_width;
        if (x <= edge && t && t <= edge) {
            halcy_cursor_set(e, t, y);
            return;
        }
    }
    // A tab past the last stop of the line starts a new line.
    if (y == by)
        cond_scrollup(e);
    else if (y != halcy_last_row(e))
        ++y;
    halcy_cursor_set(e, lx, y);
}

void halcy_tab_n(halcy_state *e, uint64_t n) {
    // do_tab n times. The cursor's walk is followed here without the console; the scrolls that
    // new lines at the bottom cause move no cursor and come between no other change, so they are
    // counted and done at the end in one pass. A line started at the left column takes the same
    // number of tabs each time, so whole lines are stepped over at once.
    const int rx = origin(e) ? halcy_region_width(e) : e->right_margin;
    const int by = halcy_bottom_row(e);
    const int lx = halcy_left_col(e);
    const int last = halcy_last_row(e);
    const int edge = origin(e) ? halcy_region_width(e) : e->term_width;
    if (halcy_folds_off) {
        for (; n > 0; --n)
            do_tab(e);
        return;
    }
    const int32_t *const tabs = e->tabs, *const tabs_end = e->tabs + e->tab_count;
    int64_t dx, dy, mx0, my0; // current frame to the margins' frame
    halcy_frame_offset(e, FRAME_CURRENT, &dx, &dy);
    halcy_frame_offset(e, FRAME_MARGINS, &mx0, &my0);
    const auto in_region = [&](int x, int y) {
        const int64_t mx = x + dx - mx0, my = y + dy - my0;
        return mx >= 1 && my >= 1 && mx <= halcy_region_width(e) && my <= halcy_region_height(e);
    };
    const auto next_stop = [&](int x) {
        const int32_t *t = std::upper_bound(tabs, tabs_end, x);
        return t == tabs_end ? 0 : *t;
    };
    int x, y;
    halcy_cursor_get(e, &x, &y);
    uint64_t scrolls = 0;
    // One tab; true when it started a new line.
    const auto step = [&]() {
        const int t = next_stop(x);
        if (x <= rx ? t && t <= rx : x <= edge && t && t <= edge) {
            x = t;
            return false;
        }
        if (y == by)
            scrolls += in_region(x, y) ? 1 : 0;
        else if (y != last)
            ++y;
        x = lx;
        return true;
    };
    // The tabs of a line from the left column, and the column its last one leaves the cursor at.
    uint64_t period = 1;
    int line_end = lx;
    for (const int32_t *t = std::upper_bound(tabs, tabs_end, lx); t != tabs_end && *t <= rx; ++t) {
        ++period;
        line_end = *t;
    }
    const bool whole_lines = lx <= rx;
    bool at_line_start = false;
    while (n > 0) {
        if (at_line_start && whole_lines && n >= period) {
            uint64_t lines = n / period;
            n -= lines * period;
            while (lines > 0) {
                if (y == by) {
                    scrolls += in_region(line_end, y) ? lines : 0;
                    break;
                }
                if (y == last)
                    break;
                // Down a row per line until the bottom row or the last.
                const int stop = y < by ? by : last;
                const uint64_t take = std::min<uint64_t>(lines, uint64_t(stop - y));
                y += int(take);
                lines -= take;
            }
            continue;
        }
        at_line_start = step();
        --n;
    }
    if (scrolls)
        halcy_scroll_n(e, scrolls, true);
    halcy_cursor_set(e, x, y);
}

// ---------------------------------------------------------------------------------------------
// Erase

void halcy_clreol(halcy_state *e) noexcept {
    if (!e)
        return;
    const int edge = origin(e) ? halcy_region_width(e) : e->term_width;
    int x, y;
    halcy_cursor_get(e, &x, &y);
    if (x > edge)
        return;
    int x1 = x, y1 = y, x2 = edge, y2 = y;
    coord_conv_xy(e, FRAME_CURRENT, FRAME_SCREEN, &x1, &y1);
    coord_conv_xy(e, FRAME_CURRENT, FRAME_SCREEN, &x2, &y2);
    const screen_cell blank = halcy_blank_cell(e);
    vidkit_fill_cells(x1, y1, x2, y2, &blank);
    halcy_region_notify(e, REGION_CLEAR, x1, y1, x2, y2);
}

void clear2bol(halcy_state *e) noexcept {
    if (!e)
        return;
    int x, y;
    halcy_cursor_get(e, &x, &y);
    if (x < 1)
        return;
    int x1 = 1, y1 = y, x2 = x, y2 = y;
    coord_conv_xy(e, FRAME_CURRENT, FRAME_SCREEN, &x1, &y1);
    coord_conv_xy(e, FRAME_CURRENT, FRAME_SCREEN, &x2, &y2);
    const screen_cell blank = halcy_blank_cell(e);
    vidkit_fill_cells(x1, y1, x2, y2, &blank);
}

void halcy_clrblk(halcy_state *e, int x1, int y1, int x2, int y2) noexcept {
    if (!e || x2 < x1 || y2 < y1)
        return;
    const screen_cell blank = halcy_blank_cell(e);
    vidkit_fill_cells(x1, y1, x2, y2, &blank);
    halcy_region_notify(e, REGION_CLEAR, x1, y1, x2, y2);
}

// ---------------------------------------------------------------------------------------------
// Scroll

void halcy_scrollup(halcy_state *e) noexcept {
    if (!e)
        return;
    console_charge(SCROLL_WORK);
    const screen_region r = region_on_screen(e);
    // The move, the ring copy and the blank bottom row are one console call when the region is
    // the whole screen, or its width from the top down to all but a few rows (a terminal above a
    // status row). The hooks hear what the general way tells them, in its order: the cells
    // printed before the scroll, the scroll, and the clear of the bottom row. Neither hook may
    // call the console, so none can tell the console's steps apart.
    halcy_tell_cells(e);
    const screen_cell blank = halcy_blank_cell(e);
    screen_cell *dst = e->scrollback_cells ? ring_next_row(e) : nullptr;
    const int w = dst ? ring_row_cells(e) : 0;
    if (vidkit_scroll_screen_up_held(r.left, r.top, r.right, r.bottom, &blank, dst, e->term_x, w)) {
        if (dst)
            ring_row_written(e, dst, w);
        halcy_region_notify(e, REGION_SCROLL_UP, r.left, r.top, r.right, r.bottom);
        halcy_region_notify(e, REGION_CLEAR, r.left, r.bottom, r.right, r.bottom);
        return;
    }
    save_scrollback_row(e, r.top);
    vidkit_movetext(r.left, r.top + 1, r.right, r.bottom, r.left, r.top);
    halcy_region_notify(e, REGION_SCROLL_UP, r.left, r.top, r.right, r.bottom);
    halcy_clrblk(e, r.left, r.bottom, r.right, r.bottom);
}

void scrolldown(halcy_state *e) noexcept {
    if (!e)
        return;
    console_charge(SCROLL_WORK);
    const screen_region r = region_on_screen(e);
    vidkit_movetext(r.left, r.top, r.right, r.bottom - 1, r.left, r.top + 1);
    halcy_region_notify(e, REGION_SCROLL_DOWN, r.left, r.top, r.right, r.bottom);
    halcy_clrblk(e, r.left, r.top, r.right, r.top);
}

void halcy_scroll_n(halcy_state *e, uint64_t n, bool up) {
    halcy_count_asked(n);
    // Down, nothing reaches the scrollback: past the region's height nothing changes.
    if (!halcy_folds_off)
        n = std::min<uint64_t>(n,
                               up ? uint64_t(scroll_limit(e)) : uint64_t(halcy_region_height(e)));
    const int rh = halcy_region_height(e);
    if (n <= 1 || rh <= 1 || halcy_folds_off) {
        for (; n > 0; --n)
            up ? halcy_scrollup(e) : scrolldown(e);
        return;
    }
    const screen_region r = region_on_screen(e);
    const int k = int(std::min<uint64_t>(n, uint64_t(rh)));
    console_charge(SCROLL_WORK * n);
    halcy_tell_cells(e);
    if (up && e->scrollback_cells)
        for (int i = 0; i < k; ++i)
            save_line_leaving(e, r, r.top + i);
    const screen_cell blank = halcy_blank_cell(e);
    vidkit_scroll_rows(r.left, r.top, r.right, r.bottom, k, up, &blank);
    // The hooks hear each scroll as one scroll of a row would tell it.
    const int edge = up ? r.bottom : r.top;
    for (int i = 0; i < k; ++i) {
        halcy_region_notify(e, up ? REGION_SCROLL_UP : REGION_SCROLL_DOWN, r.left, r.top, r.right,
                            r.bottom);
        halcy_region_notify(e, REGION_CLEAR, r.left, edge, r.right, edge);
    }
    // Further scrolls of the blank region only push its top line, blank beside what lies left
    // and right of it, once per scroll; the ring holds at most scrollback_lines of them.
    if (up && e->scrollback_cells)
        for (uint64_t m = n - uint64_t(k); m > 0; --m)
            save_scrollback_row(e, r.top);
}

void halcy_push_top_line(halcy_state *e, uint64_t n) {
    if (!e->scrollback_cells)
        return;
    const screen_region r = region_on_screen(e);
    for (n = std::min<uint64_t>(n, uint64_t(std::max(e->scrollback_lines, 0))); n > 0; --n)
        save_scrollback_row(e, r.top);
}

void cond_scrollup(halcy_state *e) noexcept {
    if (e && cursor_in_region(e))
        halcy_scrollup(e);
}

void dellines(halcy_state *e, int n) noexcept {
    if (!e || n < 1 || !cursor_in_region(e))
        return;
    int mx, my;
    halcy_cursor_in(e, FRAME_MARGINS, &mx, &my);
    const screen_region r = region_on_screen(e);
    const int cy = vidkit_wherey();
    n = std::min(n, r.bottom - cy + 1);
    // The rows below move up n as n deletions of one row would move them, with their pixel rows
    // across the layer's width: the n rows left at the bottom are emptied whole, also when fewer
    // than n rows (or none) move up, where the erase below clears pixels only up to the
    // terminal's width.
    const screen_cell blank = halcy_blank_cell(e);
    vidkit_scroll_rows(r.left, cy, r.right, r.bottom, n, true, &blank);
    // The rows moved up leave what was kept for their cells behind.
    halcy_region_notify(e, REGION_CLEAR, r.left, cy, r.right, r.bottom);
    const int rh = halcy_region_height(e);
    for (int row = rh - n + 1; row <= rh; ++row) {
        halcy_gotoxy(e, 1, row);
        halcy_clreol(e);
    }
    halcy_gotoxy(e, mx, my);
}

void halcy_clearscreen(halcy_state *e) noexcept {
    if (!e)
        return;
    halcy_start(e);
    int x = 1, y = 1;
    coord_conv_xy(e, FRAME_MARGINS, FRAME_SCREEN, &x, &y);
    if (e->scrollback_cells)
        for (int i = 0; i < e->term_height; ++i)
            save_scrollback_row(e, y + i);
    vidkit_clrscr();
    halcy_region_notify(e, REGION_CLEAR, 1, 1, REGION_TO_EDGE, REGION_TO_EDGE);
    vidkit_gotoxy(1, 1);
}
