// Key-event reports: press and release of numbered keys, sent as ESC [ = codes K (pressed) or k
// (released) while the remote has key-event reporting on, each state change once.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "bridge/bridge_internal.h"
#include "quillex/conn_internal.h"
#include "quillexcore/quillex.h"

namespace {

constexpr int KEY_CODES = 1024;   // codes 1..1023; bit 0 is never set
constexpr int REPORT_SIZE = 1024; // a report holds at most 1023 bytes
constexpr int RELEASE_BATCH = 64; // codes per release report of release_all

std::mutex g_pk_lock;                 // the bitmap below; taken alone or inside g_lock
uint8_t g_pk_reported[KEY_CODES / 8]; // bit k: key k was reported pressed, not yet released

bool reported(int code) { return (g_pk_reported[code / 8] >> (code % 8)) & 1; }

void set_reported(int code, bool on) {
    const uint8_t bit = uint8_t(1u << (code % 8));
    if (on)
        g_pk_reported[code / 8] |= bit;
    else
        g_pk_reported[code / 8] &= uint8_t(~bit);
}

// Builds and sends one report of n codes (g_pk_lock held). A report that would not fit is not
// sent at all rather than sent cut.
void keyev_emit_locked(const int *codes, int n, bool pressed) {
    if (n <= 0 || !g_connected.load())
        return;
    char report[REPORT_SIZE];
    int length = snprintf(report, sizeof report, "\x1b[=");
    for (int i = 0; i < n; ++i) {
        const int room = REPORT_SIZE - length;
        const int piece =
            snprintf(report + length, size_t(room), "%s%u", i == 0 ? "" : ";", unsigned(codes[i]));
        if (piece < 0 || piece >= room)
            return;
        length += piece;
    }
    if (length + 1 > REPORT_SIZE - 1)
        return;
    report[length++] = pressed ? 'K' : 'k';
    const int sent = conn_send(report, size_t(length), 1000);
    if (sent > 0)
        g_bytes_sent.fetch_add(uint64_t(length));
}

bool reporting_on() { return g_connected.load() && (g_key_modes.load() & 1) != 0; }

} // namespace

void keyev_clear_pressed() {
    std::lock_guard<std::mutex> guard(g_pk_lock);
    memset(g_pk_reported, 0, sizeof g_pk_reported);
}

// The remote switched key-event reporting on or off: held keys are forgotten without sending.
void keyev_mode_change(int, void *) { keyev_clear_pressed(); }

int quillex_get_key_modes(void) noexcept { return g_connected.load() ? g_key_modes.load() : 0; }

int quillex_key_event(int code, int pressed) noexcept {
    if (!reporting_on() || code < 1 || code >= KEY_CODES)
        return 0;
    const bool down = pressed != 0;
    std::lock_guard<std::mutex> guard(g_pk_lock);
    if (reported(code) == down)
        return 0;
    set_reported(code, down);
    keyev_emit_locked(&code, 1, down);
    return 1;
}

// Every held key is released, in ascending order, at most 64 codes to a report; each code is
// collected once because its bit is cleared as it is taken.
void quillex_key_release_all(void) noexcept {
    std::lock_guard<std::mutex> guard(g_pk_lock);
    const bool send = reporting_on();
    int codes[RELEASE_BATCH];
    int n = 0;
    for (int code = 0; code < KEY_CODES; ++code) {
        if (!reported(code))
            continue;
        set_reported(code, false);
        codes[n++] = code;
        if (n == RELEASE_BATCH) {
            if (send)
                keyev_emit_locked(codes, n, false);
            n = 0;
        }
    }
    if (send)
        keyev_emit_locked(codes, n, false);
}
