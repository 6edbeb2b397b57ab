// Key-event reports: press and release of numbered keys, sent as ESC [ = codes K (pressed) or k
// (released) while the remote has key-event reporting on, each state change once.
#include <algorithm>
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

// Reports go out in the order the key states change. g_pk_report_lock keeps that order: it is
// held from the state change to the end of its report's send, which may wait up to a second for
// room. g_pk_lock, which the engine's key-mode callback and disconnect take with g_lock held, is
// held only for the bitmap itself and never across a send. Order: g_pk_report_lock, g_pk_lock,
// and g_pk_report_lock before the send lock.
std::mutex g_pk_report_lock;
std::mutex g_pk_lock;                 // the bitmap and its generation; taken alone or inside g_lock
uint8_t g_pk_reported[KEY_CODES / 8]; // bit k: key k was reported pressed, not yet released
uint64_t g_pk_generation = 0;         // counts the clears of the whole bitmap

bool reported(int code) { return (g_pk_reported[code / 8] >> (code % 8)) & 1; }

void set_reported(int code, bool on) {
    const uint8_t bit = uint8_t(1u << (code % 8));
    if (on)
        g_pk_reported[code / 8] |= bit;
    else
        g_pk_reported[code / 8] &= uint8_t(~bit);
}

// Builds and sends one report of n codes (g_pk_report_lock held, g_pk_lock not): true when the
// whole report was queued for the remote. A report that would not fit is not sent at all
// rather than sent cut.
bool keyev_emit(const int *codes, int n, bool pressed) {
    if (n <= 0 || !g_connected.load())
        return false;
    char report[REPORT_SIZE];
    int length = snprintf(report, sizeof report, "\x1b[=");
    for (int i = 0; i < n; ++i) {
        const int room = REPORT_SIZE - length;
        const int piece =
            snprintf(report + length, size_t(room), "%s%u", i == 0 ? "" : ";", unsigned(codes[i]));
        if (piece < 0 || piece >= room)
            return false;
        length += piece;
    }
    if (length + 1 > REPORT_SIZE - 1)
        return false;
    report[length++] = pressed ? 'K' : 'k';
    const int sent = conn_send(report, size_t(length), 1000);
    if (sent > 0)
        g_bytes_sent.fetch_add(uint64_t(length));
    // conn_send counts the bytes after the send filter, which only ever adds some (a WebSocket
    // frame's header): fewer than the report's own length means it did not all go.
    return sent >= length;
}

bool reporting_on() { return g_connected.load() && (g_key_modes.load() & 1) != 0; }

} // namespace

void keyev_clear_pressed() {
    std::lock_guard<std::mutex> guard(g_pk_lock);
    memset(g_pk_reported, 0, sizeof g_pk_reported);
    ++g_pk_generation;
}

// The remote switched key-event reporting on or off: held keys are forgotten without sending.
void keyev_mode_change(int, void *) { keyev_clear_pressed(); }

int quillex_get_key_modes(void) noexcept { return g_connected.load() ? g_key_modes.load() : 0; }

int quillex_key_event(int code, int pressed) noexcept {
    if (!reporting_on() || code < 1 || code >= KEY_CODES)
        return 0;
    const bool down = pressed != 0;
    std::lock_guard<std::mutex> order(g_pk_report_lock);
    uint64_t generation;
    {
        std::lock_guard<std::mutex> guard(g_pk_lock);
        if (reported(code) == down)
            return 0;
        set_reported(code, down);
        generation = g_pk_generation;
    }
    if (keyev_emit(&code, 1, down))
        return 1;
    // Not reported: the key keeps the state the remote knows of, so the next press or release
    // is tried again, unless the bitmap was cleared meanwhile (mode change, disconnect).
    std::lock_guard<std::mutex> guard(g_pk_lock);
    if (g_pk_generation == generation)
        set_reported(code, !down);
    return 0;
}

// Every held key is released, in ascending order, at most 64 codes to a report; the bits are
// cleared first, whether or not the reports then go out.
void quillex_key_release_all(void) noexcept {
    std::lock_guard<std::mutex> order(g_pk_report_lock);
    int codes[KEY_CODES];
    int n = 0;
    {
        std::lock_guard<std::mutex> guard(g_pk_lock);
        for (int code = 0; code < KEY_CODES; ++code) {
            if (!reported(code))
                continue;
            set_reported(code, false);
            codes[n++] = code;
        }
    }
    if (!reporting_on())
        return;
    for (int i = 0; i < n; i += RELEASE_BATCH)
        keyev_emit(codes + i, std::min(RELEASE_BATCH, n - i), false);
}
