// The console's own print path, pixel, colour and cursor hooks, and the calls it makes outside
// itself, which go through the host hooks (console_host.h).
#include "console/console_host.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "console/halcy_internal.h"

namespace {

std::atomic<const console_host_hooks *> g_hooks{nullptr};
std::atomic<void *> g_hooks_user{nullptr};

// The installed table and its user pointer; the table is NULL when none is installed.
const console_host_hooks *hooks(void *&user) {
    user = g_hooks_user.load(std::memory_order_acquire);
    return g_hooks.load(std::memory_order_acquire);
}

} // namespace

void console_set_host_hooks(const console_host_hooks *table, void *user) {
    g_hooks_user.store(user, std::memory_order_release);
    g_hooks.store(table, std::memory_order_release);
}

void console_host_screen_cleared() {
    void *user = nullptr;
    const console_host_hooks *h = hooks(user);
    if (h != nullptr && h->screen_cleared != nullptr)
        h->screen_cleared(user);
}

size_t vidkit_cputs_n(const uint8_t *text, size_t n) { return vidkit_write_run(text, n); }

// One console lock hold for the whole text, with the cells that one vidkit_putch per byte gives.
int vidkit_cputs(const char *text) noexcept {
    if (!text)
        return 0;
    const size_t n = strlen(text);
    vidkit_write_run(reinterpret_cast<const uint8_t *>(text), n);
    return int(n);
}

int vidkit_setpixels(int x1, int y1, int x2, int y2, int src_x, int src_y, int mask_x, int mask_y,
                     const apc_pixmap *pixmap, const apc_mask *mask) noexcept {
    return linux_vidkit_setpixels(x1, y1, x2, y2, src_x, src_y, mask_x, mask_y, pixmap, mask);
}

void vidkit_getcustomcursor(int *start, int *end, int *range, int *blink, int *visible) noexcept {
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

void vidkit_setcustomcursor(int start, int end, int range, int blink, int visible) noexcept {
    linux_vidkit_set_custom_cursor(start, end, range, blink, visible);
}

uint32_t vidkit_map_rgb(uint16_t r, uint16_t g, uint16_t b) noexcept {
    return 0x80000000u | uint32_t(r >> 8) << 16 | uint32_t(g >> 8) << 8 | uint32_t(b >> 8);
}

// A host that takes no downloaded fonts still owns what was handed over: freed here, since keeping
// it would leak one font per download.
void vidkit_replace_font(int slot, char *name, uint8_t *data, int size) noexcept {
    void *user = nullptr;
    const console_host_hooks *h = hooks(user);
    if (h != nullptr && h->replace_font != nullptr) {
        h->replace_font(user, slot, name, data, size);
        return;
    }
    free(name);
    free(data);
}

void android_audio_command(const char *text, size_t length) {
    void *user = nullptr;
    const console_host_hooks *h = hooks(user);
    if (h != nullptr && h->audio_command != nullptr)
        h->audio_command(user, text, length);
}

bool xptone_open() {
    void *user = nullptr;
    const console_host_hooks *h = hooks(user);
    return h != nullptr && h->tone_open != nullptr && h->tone_open(user);
}

bool xptone(double frequency, unsigned long duration_ms, unsigned shape) {
    void *user = nullptr;
    const console_host_hooks *h = hooks(user);
    return h != nullptr && h->tone != nullptr && h->tone(user, frequency, duration_ms, shape);
}

void xpbeep(double frequency, unsigned long duration_ms) {
    void *user = nullptr;
    const console_host_hooks *h = hooks(user);
    if (h != nullptr && h->beep != nullptr)
        h->beep(user, frequency, duration_ms);
}

bool xptone_close() {
    void *user = nullptr;
    const console_host_hooks *h = hooks(user);
    return h != nullptr && h->tone_close != nullptr && h->tone_close(user);
}

// With no tone device, nothing is playing: complete.
bool xptone_complete() {
    void *user = nullptr;
    const console_host_hooks *h = hooks(user);
    return h == nullptr || h->tone_complete == nullptr || h->tone_complete(user);
}

// Without a host nothing cancels the wait.
bool console_host_wait_cancelled() {
    void *user = nullptr;
    const console_host_hooks *h = hooks(user);
    return h != nullptr && h->wait_cancelled != nullptr && h->wait_cancelled(user);
}
