// halcy_write takes every byte the remote system sends. Input layout:
//   byte 0: bit 0 a reply buffer, bit 1 the hooks of the host side installed, bit 2 delayed
//           wrap, bits 3-4 the terminal's place and size on the 80x25 console, bits 5-7 the
//           emulation (0-5; 6 and 7 are ANSI-BBS as 0 is);
//   byte 1: the reply buffer's size less one; byte 2: the size of each write less one;
//   the rest: the bytes, fed in writes of that size.
// The reply buffer is a heap block of exactly its size, so the address sanitizer sees any write
// past it; after each write the reply must be NUL-terminated inside it and the cursor on the screen.
//
// Creating and ending an engine costs a thread, which would slow the fuzzer down twentyfold; so
// there is one engine per geometry and emulation, brought back to its start before each input: the console
// cleared to its normal attribute and video flags, everything halcy_reset leaves alone (pending
// font download, key modes, wrap flags, hooks) set back by hand, then halcy_reset. A crash found
// so reproduces from its input alone.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "console/halcy_internal.h"
#include "runtime/log.h"

namespace {

struct geometry {
    int width, height, x, y;
};
constexpr geometry geometries[4] = {
    {80, 24, 1, 1}, {80, 25, 1, 1}, {40, 10, 5, 3}, {12, 4, 70, 22}};

int mouse_query(int mode, void *) { return mode == 1000 || mode == 1006; }
void mouse_change(int, int, void *) {}
void key_mode(int, void *) {}
void osc_text(halcy_state *, const char *text, size_t n) {
    volatile char c = n ? text[n - 1] : 0;
    (void)c;
}
void apc_text(const char *text, size_t n, char *reply, size_t size, void *) {
    volatile char c = n ? text[n - 1] : 0;
    (void)c;
    if (reply && strnlen(reply, size) + 2 < size)
        strcat(reply, "ok");
}
// Every byte of a run is read, so that a run reaching past the engine's text shows.
volatile uint8_t run_sum;
void cell_write(halcy_state *, int, int, const uint8_t *bytes, size_t count) {
    if (count == 0)
        abort();
    uint8_t sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum = uint8_t(sum + bytes[i]);
    run_sum = sum;
}
void region_change(halcy_state *, int, int, int, int, int) {}

bool console_ready = [] {
    // The console's information lines (a cursor shape change per image) would bury a failure's
    // report in the target's output.
    qx_log::set_threshold(qx_log::PLAIN, qx_log::NOTICE);
    initvidkit(0);
    return true;
}();

constexpr int emulations = 6;

halcy_state *engine_for(const geometry &g, int emulation) {
    static halcy_state *engines[4 * emulations];
    static std::vector<screen_cell> rings[4 * emulations];
    const size_t k = size_t(&g - geometries) * emulations + size_t(emulation);
    if (!engines[k]) {
        rings[k].resize(size_t(50) * 132);
        engines[k] = halcy_init(g.height, g.width, g.x, g.y, 50, 132, rings[k].data(), emulation);
        if (engines[k])
            halcy_start(engines[k]);
    }
    return engines[k];
}

void start_again(halcy_state *e) {
    vidkit_setvideoflags(0);
    vidkit_textattr(7);
    vidkit_setunderline(0);
    vidkit_clrscr();
    e->font_dl_size = e->font_dl_received = 0;
    e->key_mode1 = e->key_mode2 = 0;
    e->last_column_flags = 0;
    e->last_char = 0;
    e->text_len = 0;
    e->mouse_query_cb = nullptr;
    e->mouse_change_cb = nullptr;
    e->key_mode_cb = nullptr;
    e->osc_cb = nullptr;
    e->apc_cb = nullptr;
    e->cell_cb = nullptr;
    e->region_cb = nullptr;
    e->cell_hooks_enabled = 0;
    halcy_reset(e);
    halcy_gotoxy(e, 1, 1);
}

void check(bool ok) {
    if (!ok)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || !console_ready)
        return 0;
    const uint8_t flags = data[0];
    const size_t reply_size = size_t(data[1]) + 1;
    const size_t step = size_t(data[2]) + 1;
    data += 3;
    size -= 3;
    const geometry &g = geometries[(flags >> 3) & 3];
    const int emulation = (flags >> 5) < emulations ? flags >> 5 : EMU_ANSI;

    halcy_state *e = engine_for(g, emulation);
    if (!e)
        return 0;
    start_again(e);
    if (flags & 2) {
        e->mouse_query_cb = mouse_query;
        e->mouse_change_cb = mouse_change;
        e->key_mode_cb = key_mode;
        e->osc_cb = osc_text;
        e->apc_cb = apc_text;
        e->cell_cb = cell_write;
        e->region_cb = region_change;
        e->cell_hooks_enabled = 1;
    }
    if (flags & 4)
        e->last_column_flags |= LCF_DELAYED_WRAP;
    char *reply = (flags & 1) ? static_cast<char *>(malloc(reply_size)) : nullptr;
    int speed = 0;
    for (size_t o = 0; o < size; o += step) {
        const size_t n = size - o < step ? size - o : step;
        const int len = halcy_write(e, data + o, int(n), reply, reply ? reply_size : 0, &speed);
        if (reply)
            check(len >= 0 && size_t(len) < reply_size && reply[len] == 0);
        const int x = vidkit_wherex(), y = vidkit_wherey();
        check(x >= 1 && x <= linux_vidkit_get_screen_width() && y >= 1 &&
              y <= linux_vidkit_get_screen_height());
        check(e->esc_len >= 0 && e->esc_len < ESCBUF_SIZE && e->tab_count >= 0);
        check(e->ansi.len < ESC_MAX && e->param_room_used == 0);
    }
    free(reply);
    return 0;
}
