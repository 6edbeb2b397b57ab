// Mouse reports: the remote's report modes (learned through the engine's mouse hooks) and the
// X10 and SGR reports of the host's mouse events.
#include <atomic>
#include <cstdio>

#include "bridge/bridge_internal.h"
#include "console/halcy_internal.h"
#include "quillex/conn_internal.h"
#include "quillexcore/quillex.h"

namespace {

std::atomic<int32_t> g_mode{0};    // 9, 1000, 1002 or 1003 while the remote asked; else 0
std::atomic<int32_t> g_sgr{0};     // SGR (1006) encoding asked for
std::atomic<int32_t> g_enabled{0}; // the host wants mouse reports

constexpr int MOUSE_SGR = 1006;
constexpr int REPORT_SIZE = 32;

bool tracking_mode(int mode) { return mode == 9 || mode == 1000 || mode == 1002 || mode == 1003; }

// The report code of an event, or -1 when the event is not reported in this mode.
int report_code(int mode, int type, int button) {
    if (button > 4)
        return -1;
    if (mode == 9)
        return type == MOUSE_PRESS && button >= 0 && button <= 2 ? button : -1;
    if (mode != 1000 && mode != 1002 && mode != 1003)
        return -1;
    if (type == MOUSE_PRESS || type == MOUSE_RELEASE) {
        if (button >= 0 && button <= 2)
            return button;
        if (button >= 3 && type == MOUSE_PRESS)
            return button + 61;
        return -1;
    }
    if (type != MOUSE_MOTION || mode == 1000)
        return -1;
    if (button >= 0)
        return button + 32;
    return mode == 1003 ? 35 : -1;
}

// An X10 coordinate byte: positions beyond what one byte can carry stay at the last one (255)
// instead of wrapping round to a small column.
uint8_t x10_position(int value) {
    int v = value - 1;
    if (v < 0)
        v = 0;
    if (v > 222)
        v = 222;
    return uint8_t(v + 33);
}

void mouse_state_change(int mode, int on, void *) {
    if (on != 0) {
        if (tracking_mode(mode))
            g_mode.store(mode);
        else if (mode == MOUSE_SGR)
            g_sgr.store(1);
        return;
    }
    if (mode == MOUSE_SGR) {
        g_sgr.store(0);
        return;
    }
    int expected = mode;
    g_mode.compare_exchange_strong(expected, 0);
}

int mouse_state_query(int mode, void *) {
    if (mode == MOUSE_SGR)
        return g_sgr.load() != 0 ? 1 : 0;
    return tracking_mode(mode) && g_mode.load() == mode ? 1 : 0;
}

} // namespace

int mouse_encode(char *buffer, size_t size, int mode, int sgr, int type, int button, int x, int y) {
    if (buffer == nullptr || size == 0)
        return 0;
    const int code = report_code(mode, type, button);
    if (code < 0)
        return 0;
    const bool release = type == MOUSE_RELEASE && button >= 0 && button <= 2;
    if (sgr != 0) {
        const int n = snprintf(buffer, size, "\x1b[<%d;%d;%d%c", code, x < 1 ? 1 : x, y < 1 ? 1 : y,
                               release ? 'm' : 'M');
        return n < 0 || size_t(n) >= size ? 0 : n;
    }
    if (size < 6)
        return 0;
    buffer[0] = '\x1b';
    buffer[1] = '[';
    buffer[2] = 'M';
    buffer[3] = char(release ? 35 : code + 32);
    buffer[4] = char(x10_position(x));
    buffer[5] = char(x10_position(y));
    return 6;
}

void mouse_bridge_attach(halcy_state *engine) {
    if (engine == nullptr || g_enabled.load() == 0)
        return;
    vdk_api.mouse_available = 1;
    if (engine->mouse_change_cb != mouse_state_change) {
        engine->mouse_change_cb = mouse_state_change;
        engine->mouse_change_cb_data = nullptr;
        engine->mouse_query_cb = mouse_state_query;
        engine->mouse_query_cb_data = nullptr;
    }
}

void mouse_bridge_reset() {
    g_mode.store(0);
    g_sgr.store(0);
}

void quillex_mouse_set_enabled(int on) noexcept {
    g_enabled.store(on != 0 ? 1 : 0);
    if (on == 0)
        mouse_bridge_reset();
}

int quillex_mouse_mode(void) noexcept {
    if (g_enabled.load() == 0)
        return 0;
    return g_mode.load() + (g_sgr.load() != 0 ? 0x10000 : 0);
}

// Only sent while connected (a disconnect racing on another thread finds the connection layer's
// guard closed), and counted with the other bytes sent.
int quillex_mouse_event(int type, int button, int x, int y) noexcept {
    if (g_enabled.load() == 0 || !g_connected.load())
        return 0;
    char report[REPORT_SIZE];
    const int length =
        mouse_encode(report, sizeof report, g_mode.load(), g_sgr.load(), type, button, x, y);
    if (length <= 0)
        return 0;
    // Whole or not at all, as a key report: the remote would read what follows a cut one as its
    // rest.
    if (conn_send_whole(report, size_t(length), 1000) <= 0)
        return 0;
    g_bytes_sent.fetch_add(uint64_t(length));
    return length;
}
