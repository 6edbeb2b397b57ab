// The video-mode, palette and colour tables, the mode lookup, the cell ring and the mode loader.
#include <gtest/gtest.h>

#include "console/halcy_internal.h"

namespace {

// find_vmode returns the row of the mode number within vparams, or -1 when no row matches. The
// cases include a negative number and 256, past the byte range.
TEST(VideoModes, LookupByModeNumber) {
    struct {
        int mode, row;
    } cases[] = {{65, 3},   {64, -1},  {19, 17}, {3, 3},    {0, 0},  {7, 4},    {66, 16}, {147, 38},
                 {254, 55}, {255, 59}, {41, 53}, {196, 50}, {4, -1}, {256, -1}, {-1, -1}};
    for (const auto &c : cases)
        EXPECT_EQ(find_vmode(c.mode), c.row) << "mode " << c.mode;
}

// The loop reads each row as fourteen int32_t values starting at mode. Adding, removing or
// reordering fields in video_mode_row means changing this count and these expected rows as well.
TEST(VideoModes, SelectedRowsAsTabled) {
    struct expect {
        int row;
        video_mode_row v;
    } cases[] = {
        {8, {11, 2, 40, 43, 7, 7, 8, 8, 0x07, 0x00, 4, 3, 320, 774}},
        {16, {66, 2, 80, 25, 12, 13, 14, 8, 0x07, 0x00, 4, 3, 640, 350}},
        {37, {19, 2, 80, 50, 7, 7, 8, 8, 0x07, 0x00, 4, 3, 640, 400}},
        {39, {148, 3, 40, 25, 0, 7, 8, 8, 0xBD, 0x14, 6, 5, 320, 200}},
        {41, {150, 4, 40, 24, 0, 7, 8, 8, 0x07, 0x00, 4, 3, 320, 192}},
        {47, {222, 2, 132, 34, 12, 13, 14, 8, 0x07, 0x00, 4, 3, 1056, 476}},
        {52, {40, 2, 132, 52, 14, 15, 16, 8, 0x07, 0x00, 5, 4, 1056, 832}},
        {53, {41, 2, 80, 25, 14, 15, 16, 9, 0x07, 0x60, 4, 3, 720, 400}},
        {55, {254, 5, 40, 25, 14, 15, 20, 12, 0x07, 0x00, 3077, 2400, 480, 500}},
        {58, {253, 8, 80, 25, 0, 15, 16, 8, 0x0F, 0x14, 4, 3, 640, 400}},
        {59, {255, 2, 80, 25, 14, 15, 16, 8, 0x07, 0x00, 0, 0, -1, -1}},
    };
    for (const auto &c : cases) {
        const video_mode_row &r = vparams[c.row];
        const int32_t *got = &r.mode, *want = &c.v.mode;
        for (int f = 0; f < 14; ++f)
            EXPECT_EQ(got[f], want[f]) << "row " << c.row << " field " << f;
    }
}

TEST(VideoModes, ModePalettes) {
    // There are nine palettes of sixteen entries each. Entries above 255 reach up to 281, the
    // highest index DefaultColours checks.
    const uint32_t want[9][16] = {
        {0, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7},
        {0, 7, 7, 7, 7, 7, 7, 7, 8, 15, 15, 15, 15, 15, 15, 15},
        {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15},
        {256, 257, 258, 259, 260, 261, 262, 263, 264, 265, 266, 267, 268, 269, 270, 271},
        {272, 273, 273, 273, 273, 273, 273, 273, 273, 273, 273, 273, 273, 273, 273, 273},
        {0, 21, 46, 51, 196, 201, 226, 15, 0, 21, 46, 51, 196, 201, 226, 15},
        {15, 196, 46, 226, 21, 201, 51, 274, 275, 276, 277, 278, 279, 280, 281, 0},
        {15, 196, 46, 0, 15, 196, 46, 0, 15, 196, 46, 0, 15, 196, 46, 0},
        {15, 0, 15, 0, 15, 0, 15, 0, 15, 0, 15, 0, 15, 0, 15, 0},
    };
    for (int p = 0; p < 9; ++p)
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(palettes[p][i], want[p][i]) << "palette " << p << " entry " << i;
}

TEST(VideoModes, DefaultColours) {
    struct {
        int index;
        uint8_t r, g, b;
    } cases[] = {
        {0, 0, 0, 0},         {1, 168, 0, 0},      {3, 168, 84, 0},      {8, 84, 84, 84},
        {11, 255, 255, 84},   {15, 255, 255, 255}, {16, 0, 0, 0},        {17, 0, 0, 95},
        {67, 95, 135, 175},   {196, 255, 0, 0},    {231, 255, 255, 255}, {232, 8, 8, 8},
        {255, 238, 238, 238}, {256, 0, 0, 0},      {258, 129, 51, 56},   {265, 85, 56, 0},
        {271, 178, 178, 178}, {272, 0, 81, 129},   {273, 96, 183, 231},  {274, 182, 182, 182},
        {281, 109, 255, 255},
    };
    for (const auto &c : cases) {
        // Each checked row of dac_default holds red, green and blue in that order.
        EXPECT_EQ(dac_default[c.index][0], c.r) << c.index;
        EXPECT_EQ(dac_default[c.index][1], c.g) << c.index;
        EXPECT_EQ(dac_default[c.index][2], c.b) << c.index;
    }
}

TEST(VideoMemory, LoadModeSetsTheStateFromTheRow) {
    video_state st{};
    // Mode 4 has no row, so the load fails and leaves vmem unset.
    EXPECT_EQ(load_vmode(&st, 4), -1);
    EXPECT_EQ(st.vmem, nullptr);
    // find_vmode(64) gives -1, yet load_vmode accepts 64. The state then matches row 37 (mode 19,
    // 80 by 50, cell height 8). palette[1] of 4 is entry 1 of palette 2, the number in that row's
    // second field.
    ASSERT_EQ(load_vmode(&st, 64), 0);
    EXPECT_EQ(st.mode, 19);
    EXPECT_EQ(st.cols, 80);
    EXPECT_EQ(st.rows, 50);
    EXPECT_EQ(st.charheight, 8);
    EXPECT_EQ(st.curs_start, 7);
    EXPECT_EQ(st.palette[1], 4u);
    ASSERT_NE(st.vmem, nullptr);
    // The cell count is 80 x 50 = 4000.
    EXPECT_EQ(st.vmem->count, 4000);
    EXPECT_EQ(st.vmem->refcount, 1);

    // Row 59 gives -1 for both resolution fields. The cell height 16 gives 25 x 16 = 400 lines,
    // and the aspect of 0:0 is replaced by the resolution itself.
    ASSERT_EQ(load_vmode(&st, 255), 0);
    EXPECT_EQ(st.xres, 640) << "80 columns of 8 pixels when the row gives none";
    EXPECT_EQ(st.yres, 400);
    EXPECT_EQ(st.aspect_width, 640);
    EXPECT_EQ(st.aspect_height, 400);

    ASSERT_EQ(load_vmode(&st, 41), 0);
    EXPECT_EQ(st.vflags, 0x6u);
    EXPECT_EQ(st.mode_flags, 0u);
    EXPECT_EQ(st.charwidth, 9);

    // palette[15] of 271 is the last entry of palette 3, the number in row 39's second field.
    ASSERT_EQ(load_vmode(&st, 148), 0);
    EXPECT_EQ(st.vflags, 0u);
    EXPECT_EQ(st.mode_flags, 0x14u);
    EXPECT_EQ(st.default_attr, 0xBD);
    EXPECT_EQ(st.palette[15], 271u);

    // Row 8 has 43 rows of 8 pixels, which is 344, yet its tabled height of 774 is used as it
    // stands.
    ASSERT_EQ(load_vmode(&st, 11), 0);
    EXPECT_EQ(st.yres, 774) << "kept as tabled";
    release_vmem(st.vmem);
}

TEST(VideoMemory, RingArithmeticWraps) {
    video_state st{};
    // The 80 x 25 mode gives a ring of 2000 cells.
    ASSERT_EQ(load_vmode(&st, 3), 0); // 80 x 25
    video_memory *vm = st.vmem;
    // With top_row 0, the cell at column 5 of row 2 is 2 x 80 + 5 = 165.
    EXPECT_EQ(vmem_cell_offset(vm, 5, 2), 165);
    vm->top_row = 24;
    // With top_row 24, screen row 0 is ring row 24, which starts at 24 x 80 = 1920.
    EXPECT_EQ(vmem_cell_offset(vm, 0, 0), 1920);
    EXPECT_EQ(vmem_cell_offset(vm, 3, 1), 3) << "row 1 of the screen is ring row 0";
    EXPECT_EQ(vmem_cell_ptr(vm, 3, 1), vm->cells + 3);
    // 1999 + 1 wraps to 0. One row on from 1930 is 2010 mod 2000 = 10, and one row back from 10
    // wraps to 1930.
    EXPECT_EQ(vmem_next_offset(vm, 1999), 0);
    EXPECT_EQ(vmem_next_row_offset(vm, 1930), 10);
    EXPECT_EQ(vmem_prev_row_offset(vm, 10), 1930);
    EXPECT_EQ(vmem_next_ptr(vm, vm->cells + 1999), vm->cells);
    EXPECT_EQ(vmem_next_row_ptr(vm, vm->cells + 1930), vm->cells + 10);
    EXPECT_EQ(vmem_prev_row_ptr(vm, vm->cells + 10), vm->cells + 1930);

    // get_vmem returns the same memory and adds a reference. Each release_vmem drops one, and
    // release_vmem accepts nullptr. The last call drops the reference taken by load_vmode.
    EXPECT_EQ(get_vmem(&st), vm);
    EXPECT_EQ(vm->refcount, 2);
    release_vmem(vm);
    EXPECT_EQ(vm->refcount, 1);
    release_vmem(nullptr);
    release_vmem(vm);
}

} // namespace
