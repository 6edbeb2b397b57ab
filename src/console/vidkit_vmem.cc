// A reference-counted ring of screen cells whose top row can rotate, and the loader that sets a
// video state from a row of the mode table. Ring arithmetic wraps by one addition or subtraction
// of the cell count; callers keep positions inside the ring.
#include <stdlib.h>

#include "console/halcy_internal.h"

// Adds the top row to the requested row, so row y is read from y + top_row, and wraps by
// subtracting the cell count once. Example with 80 x 25 (2000 cells), top_row 20, x 5, y 10: 5 +
// 800 + 1600 = 2405, which becomes 405.
int vmem_cell_offset(video_memory *vmem, int x, int y) noexcept {
    if (!vmem)
        return -1;
    int i = x + y * vmem->width + vmem->top_row * vmem->width;
    if (i >= vmem->count)
        i -= vmem->count;
    return i;
}

// The offset is not range-checked, so x and y must already lie on the screen.
screen_cell *vmem_cell_ptr(video_memory *vmem, int x, int y) noexcept {
    return vmem ? vmem->cells + vmem_cell_offset(vmem, x, y) : nullptr;
}

int vmem_next_offset(video_memory *vmem, int offset) noexcept {
    if (!vmem)
        return -1;
    // Steps one cell forward; the last cell (count - 1) wraps to 0.
    return ++offset >= vmem->count ? offset - vmem->count : offset;
}

int vmem_next_row_offset(video_memory *vmem, int offset) noexcept {
    if (!vmem)
        return -1;
    offset += vmem->width;
    return offset >= vmem->count ? offset - vmem->count : offset;
}

int vmem_prev_row_offset(video_memory *vmem, int offset) noexcept {
    if (!vmem)
        return -1;
    offset -= vmem->width;
    // Example with width 80 and 2000 cells: offset 40 gives -40, which wraps to 1960.
    return offset < 0 ? offset + vmem->count : offset;
}

screen_cell *vmem_next_ptr(video_memory *vmem, screen_cell *cell) noexcept {
    if (!vmem || !cell)
        return nullptr;
    // The pointer becomes an offset relative to this vmem's cells, so it must point into that same
    // array.
    return vmem->cells + vmem_next_offset(vmem, int(cell - vmem->cells));
}

screen_cell *vmem_next_row_ptr(video_memory *vmem, screen_cell *cell) noexcept {
    if (!vmem || !cell)
        return nullptr;
    return vmem->cells + vmem_next_row_offset(vmem, int(cell - vmem->cells));
}

screen_cell *vmem_prev_row_ptr(video_memory *vmem, screen_cell *cell) noexcept {
    if (!vmem || !cell)
        return nullptr;
    return vmem->cells + vmem_prev_row_offset(vmem, int(cell - vmem->cells));
}

video_memory *get_vmem(video_state *state) noexcept {
    if (!state || !state->vmem)
        return nullptr;
    // Each successful call adds one holder, so each one needs a matching release_vmem.
    ++state->vmem->refcount;
    return state->vmem;
}

void release_vmem(video_memory *vmem) noexcept {
    if (!vmem)
        return;
    // Only the last holder, with a refcount of 1 or less, frees the cells and the struct.
    if (vmem->refcount > 1) {
        --vmem->refcount;
        return;
    }
    free(vmem->cells);
    free(vmem);
}

int load_vmode(video_state *state, int mode) noexcept {
    if (!state)
        return -1;
    if (mode == 64)
        mode = 19;
    const int idx = find_vmode(mode);
    if (idx < 0)
        return -1;
    const video_mode_row &r = vparams[idx];
    // The old memory is let go first; if allocation then fails, state->vmem stays null and the
    // other state fields keep the previous mode's values.
    release_vmem(state->vmem);
    state->vmem = nullptr;
    auto *vm = static_cast<video_memory *>(calloc(1, sizeof(video_memory)));
    auto *cells =
        static_cast<screen_cell *>(calloc(size_t(r.rows) * size_t(r.cols), sizeof(screen_cell)));
    // free of a null pointer does nothing, so both can be freed whichever one failed.
    if (!vm || !cells) {
        free(vm);
        free(cells);
        return -1;
    }
    vm->cells = cells;
    vm->count = r.rows * r.cols;
    vm->refcount = 1;
    vm->top_row = 0;
    vm->width = r.cols;
    vm->height = r.rows;
    state->vmem = vm;

    state->rows = r.rows;
    state->cols = r.cols;
    state->curs_start = r.curs_start;
    state->curs_end = r.curs_end;
    state->default_attr = r.default_attr;
    for (int i = 0; i < 16; ++i)
        state->palette[i] = palettes[r.palette][i];
    state->charheight = r.charheight;
    state->charwidth = r.charwidth;
    state->mode = r.mode;
    // A table resolution of zero or less is derived from the cells, for example 80 columns x 8
    // pixels = 640.
    state->xres = r.xres > 0 ? r.xres : r.cols * r.charwidth;
    state->yres = r.yres > 0 ? r.yres : r.rows * r.charheight;
    if (r.aspect_width == 0 || r.aspect_height == 0) {
        state->aspect_width = state->xres;
        state->aspect_height = state->yres;
    } else {
        state->aspect_width = r.aspect_width;
        state->aspect_height = r.aspect_height;
    }
    // Only the low five bits go into mode_flags; vflags bits 0x2 and 0x4 are cleared first so a
    // previous mode's bits do not remain.
    state->mode_flags = uint32_t(r.flags) & (0x01u | 0x02u | 0x04u | 0x08u | 0x10u);
    state->vflags &= ~(0x2u | 0x4u);
    if (r.flags & 0x20)
        state->vflags |= 0x2;
    if (r.flags & 0x40)
        state->vflags |= 0x4;
    state->hack_font1 = state->hack_font2 = state->hack_font3 = state->hack_font4 = nullptr;
    return 0;
}
