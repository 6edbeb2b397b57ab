/* Video-mode lookup and the reference-counted ring of screen cells with its mode loader. */
#ifndef QUILLEXCORE_VIDKIT_TABLES_H
#define QUILLEXCORE_VIDKIT_TABLES_H

#include <stdint.h>

#include "quillexcore/qx_export.h"
#include "quillexcore/vidkit.h"

QX_EXTERN_C_BEGIN

/* One row of the video-mode table. */
typedef struct video_mode_row {
    int32_t mode;
    int32_t palette;
    int32_t cols;
    int32_t rows;
    int32_t curs_start;
    int32_t curs_end;
    int32_t charheight;
    int32_t charwidth;
    int32_t default_attr;
    int32_t flags;
    int32_t aspect_width;
    int32_t aspect_height;
    int32_t xres;
    int32_t yres;
} video_mode_row;

/* Video-mode flag bit: the mode shows bright backgrounds instead of blinking. */
enum { VMODE_FLAG_NO_BLINK = 0x10 };

/* A ring of rows x columns cells; row `top_row` of the ring is shown as screen row 0. */
typedef struct video_memory {
    screen_cell *cells;
    int32_t count;
    int32_t refcount;
    int32_t top_row;
    int32_t width;
    int32_t height;
} video_memory;

/* What load_vmode fills from a mode row. */
typedef struct video_state {
    int32_t rows;
    int32_t cols;
    int32_t curs_start;
    int32_t curs_end;
    int32_t default_attr;
    uint32_t palette[16];
    int32_t charheight;
    int32_t charwidth;
    int32_t mode;
    int32_t aspect_width;
    int32_t aspect_height;
    int32_t xres;
    int32_t yres;
    uint32_t mode_flags; /* the row's flag bits 0x01, 0x02, 0x04, 0x08, 0x10 */
    uint32_t vflags;     /* 0x2 from the row's 0x20, 0x4 from its 0x40 */
    uint8_t *hack_font1;
    uint8_t *hack_font2;
    uint8_t *hack_font3;
    uint8_t *hack_font4;
    video_memory *vmem;
} video_state;

/* Row index of the first row with that mode number (65 is looked up as 3), or -1. */
QX_EXPORT int find_vmode(int mode) QX_NOEXCEPT;

QX_EXPORT screen_cell *vmem_cell_ptr(video_memory *vmem, int x, int y) QX_NOEXCEPT;
QX_EXPORT int vmem_cell_offset(video_memory *vmem, int x, int y) QX_NOEXCEPT;
QX_EXPORT screen_cell *vmem_next_ptr(video_memory *vmem, screen_cell *cell) QX_NOEXCEPT;
QX_EXPORT screen_cell *vmem_next_row_ptr(video_memory *vmem, screen_cell *cell) QX_NOEXCEPT;
QX_EXPORT screen_cell *vmem_prev_row_ptr(video_memory *vmem, screen_cell *cell) QX_NOEXCEPT;
QX_EXPORT int vmem_next_offset(video_memory *vmem, int offset) QX_NOEXCEPT;
QX_EXPORT int vmem_next_row_offset(video_memory *vmem, int offset) QX_NOEXCEPT;
QX_EXPORT int vmem_prev_row_offset(video_memory *vmem, int offset) QX_NOEXCEPT;
QX_EXPORT video_memory *get_vmem(video_state *state) QX_NOEXCEPT;
QX_EXPORT void release_vmem(video_memory *vmem) QX_NOEXCEPT;
QX_EXPORT int load_vmode(video_state *state, int mode) QX_NOEXCEPT;

QX_EXTERN_C_END

#endif
