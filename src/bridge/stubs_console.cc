// The engine's hooks into the console that the host side provides: the print path, pixels,
// colours, the cursor shape and downloaded fonts, and the tone interface of the music thread,
// whose tones are only logged.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "console/halcy_internal.h"
#include "quillexcore/runtime_base.h"
#include "runtime/runtime_internal.h"

// The host bridge's primary font number, set by the console when font slot 1 changes. It belongs
// with the bridge's screen export and moves there when that is built.
relaxed<int32_t> g_current_font_id{0};

namespace {

void stub_log(const char *format, ...) __attribute__((format(printf, 1, 2)));
void stub_log(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    qx_runtime::stderr_vline(format, ap);
    va_end(ap);
}

} // namespace

size_t vidkit_cputs_n(const uint8_t *text, size_t n) { return vidkit_write_run(text, n); }

// One console lock hold for the whole text, with the cells that one vidkit_putch per byte gives.
int vidkit_cputs(const char *text) {
    if (!text)
        return 0;
    const size_t n = strlen(text);
    vidkit_write_run(reinterpret_cast<const uint8_t *>(text), n);
    return int(n);
}

int vidkit_setpixels(int x1, int y1, int x2, int y2, int src_x, int src_y, int mask_x, int mask_y,
                     const apc_pixmap *pixmap, const apc_mask *mask) {
    return linux_vidkit_setpixels(x1, y1, x2, y2, src_x, src_y, mask_x, mask_y, pixmap, mask);
}

void vidkit_getcustomcursor(int *start, int *end, int *range, int *blink, int *visible) {
    if (start)
        *start = linux_vidkit_get_cursor_start();
    if (end)
        *end = linux_vidkit_get_cursor_end();
    if (range) {
        const int h = linux_vidkit_get_char_pixel_height();
        *range = h > 0 ? h : 16;
    }
    if (blink)
        *blink = linux_vidkit_get_cursor_blinks();
    if (visible)
        *visible = linux_vidkit_is_cursor_visible();
}

void vidkit_setcustomcursor(int start, int end, int range, int blink, int visible) {
    linux_vidkit_set_custom_cursor(start, end, range, blink, visible);
}

uint32_t vidkit_map_rgb(uint16_t r, uint16_t g, uint16_t b) {
    return 0x80000000u | uint32_t(r >> 8) << 16 | uint32_t(g >> 8) << 8 | uint32_t(b >> 8);
}

// The console does not take downloaded fonts yet. The name and the glyphs were handed over, so
// they are freed here; keeping them would leak one font per download.
void vidkit_replace_font(int slot, char *name, uint8_t *data, int size) {
    (void)slot;
    (void)size;
    stub_log("Quillex-Stubs: vidkit_replace_font called (not implemented)\n");
    free(name);
    free(data);
}

bool xptone_open() { return false; }

bool xptone(double frequency, unsigned long duration_ms, unsigned shape) {
    stub_log("Quillex-Stubs: xptone: freq=%.2f dur=%lu vol=%u (not implemented)\n", frequency,
             duration_ms, shape);
    return false;
}

void xpbeep(double frequency, unsigned long duration_ms) {
    (void)frequency;
    (void)duration_ms;
    stub_log("Quillex-Stubs: xpbeep (not implemented)\n");
}

bool xptone_close() { return false; }

bool xptone_complete() { return true; }
