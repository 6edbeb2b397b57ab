// The bridge's process-wide state shared between its files. The records other areas read (the
// connection record, the terminal size, the files directory) are the services' (stubs/stubs.h);
// the bridge fills them.
//
// File map (src/bridge/):
//   bridge_core.cc     life cycle, connect and disconnect, status, speeds, statistics, bell
//   known_hosts.cc     each server's section of the entry list, and its known SSH key
//   bridge_data.cc     the received-data path, speed emulation, ZMODEM start detection, sending,
//                      the ZMODEM hand-off and the upload slot
//   bridge_screen.cc   screen, cursor, palette, scrollback, font and pixel-layer export; the
//                      settings that rebuild the engine (size, screen mode, clear, font)
//   bridge_logs.cc     session log, the host's SSH debug log reads, ZEB debug log file, the
//                      host's files directory setter
//   audio_commands.cc  OSC 800 audio-command queue
//   key_events.cc      pressed-key bitmap and the engine's key-mode callback
//   mouse_bridge.cc    mouse-report modes and the engine's mouse hooks
//   console_hooks.cc   what the console calls outside itself (picture clear, tones, downloaded
//                      fonts, OSC 800), filled into the console's host hooks at init
//   stubs/             the application services below the connections (stubs/stubs.h)
//
// Lock order: g_lock is the outermost. With it held the bridge takes g_zmodem_lock, g_log_lock,
// g_pk_lock, g_audio_lock, the SSH debug log lock, the console lock and the connection layer's
// ring and send locks; none of those is ever held while g_lock is taken. g_pk_lock is also taken
// alone, and inside the key-report lock of key_events.cc, which is never taken with g_lock held
// and is held across the send of a key report (so before the send lock).
#ifndef QX_BRIDGE_INTERNAL_H
#define QX_BRIDGE_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "bridge/stubs/stubs.h"
#include "quillexcore/qx_export.h"
#include "runtime/log.h"

struct halcy_state;
struct screen_cell;

extern "C" {
// The WebSocket layer's log hook: appends "[ws] text\n" to the SSH debug log.
void websocket_bridge_log(const char *text);
// One time-stamped line in the ZEB debug log file when VANTREL_ZEB_DEBUG switched it on.
void zeb_debug_log(const char *format, ...) __attribute__((format(printf, 1, 2)));
// OSC 800 audio-command queue (audio_commands.cc).
void linux_audio_command(const char *text, size_t length);
}

// Names the entry after its server and, for SSH, fills the server key known from an earlier
// connect (known_hosts.cc). Called by quillex_connect with g_lock held.
void bridge_prepare_known_host(bbs_entry *e);

// ---- Bridge state (bridge_core.cc unless noted) ----

extern std::mutex g_lock;        // engine, scrollback, connection state, bridge settings
extern std::mutex g_zmodem_lock; // ZMODEM detection and upload slot (bridge_data.cc)
extern std::mutex g_audio_lock;  // audio-command queue (audio_commands.cc)
extern std::mutex g_log_lock;    // session log (bridge_logs.cc)

// Written under g_lock; atomic because the send, status and getter exports read them unlocked.
extern std::atomic<int32_t> g_initialized;
extern std::atomic<int32_t> g_connected;
// Under g_lock.
extern halcy_state *g_halcy;
extern screen_cell *g_scrollback;
extern int32_t g_screen_mode;
extern int32_t g_emulation;
extern char g_font_name[256];
extern int32_t g_bell_detected;
// A size the host set before quillex_init, which init then gives the console too.
extern bool g_size_set_before_init;

extern std::atomic<uint64_t> g_bytes_sent;
extern std::atomic<uint64_t> g_bytes_received;
extern std::atomic<int64_t> g_connect_time_ms;
extern std::atomic<int32_t> g_emulated_bps;
extern std::atomic<int32_t> g_host_bps;
// Host calls waiting for g_lock: every export that takes it counts itself here while it waits
// (host_lock), the screen copies among them.
extern std::atomic<int32_t> g_snapshot_waiting;
extern std::atomic<int32_t> g_key_modes;
// The engine's primary font number when valid, else -1; refreshed under g_lock whenever the
// engine or its fonts may have changed, so that the font getter never reads a replaced engine.
extern std::atomic<int32_t> g_engine_font_id;

// Holds of g_lock that quillex_process_data has taken, and the most of them that began while one
// host call waited for the lock (kept by host_lock for the tests).
extern std::atomic<uint64_t> g_process_holds;
extern std::atomic<uint64_t> g_overtaken_max;

inline void note_overtaken(uint64_t holds) {
    uint64_t seen = g_overtaken_max.load();
    while (holds > seen && !g_overtaken_max.compare_exchange_weak(seen, holds)) {
    }
}

// Takes g_lock for an export. While the call waits it counts in g_snapshot_waiting, and
// quillex_process_data gives way before each hold while the count is above 0 (up to 20 ms), so a
// host call waits at most for the hold in progress, however tightly the processing thread loops:
// a mutex lets a thread that unlocks and locks again at once win over a waiter for as long as it
// keeps doing so (a disconnect waited seconds behind a processing loop that had nothing to
// process, and so took and let go of the lock back to back).
inline std::unique_lock<std::mutex> host_lock() {
    g_snapshot_waiting.fetch_add(1);
    const uint64_t holds = g_process_holds.load();
    std::unique_lock<std::mutex> lock(g_lock);
    g_snapshot_waiting.fetch_sub(1);
    note_overtaken(g_process_holds.load() - holds);
    return lock;
}
// Takes g_lock again for a call that let it go meanwhile, the same way.
inline void host_relock(std::unique_lock<std::mutex> &lock) {
    g_snapshot_waiting.fetch_add(1);
    const uint64_t holds = g_process_holds.load();
    lock.lock();
    g_snapshot_waiting.fetch_sub(1);
    note_overtaken(g_process_holds.load() - holds);
}

constexpr int SCROLLBACK_ROWS = 1000;
constexpr size_t SCROLLBACK_MAX_BYTES = 104857600;
constexpr int CONSOLE_SIDE_MAX = 1000;

// The bridge's lines on standard error: "Quillex-Bridge[ ERROR| WARN]: text".
#define bridge_log(level, ...) qx_log::line(qx_log::BRIDGE, (level), __VA_ARGS__)

// Milliseconds since the epoch (CLOCK_REALTIME); milliseconds and microseconds of the monotonic
// clock.
int64_t bridge_epoch_ms();
int64_t bridge_monotonic_ms();
int64_t bridge_monotonic_us();

// Scrollback row width for a terminal width: max(132, width).
inline int scrollback_cols(int width) { return width > 132 ? width : 132; }

// Creates and starts an engine of the bridge's size and emulation on `scrollback` (g_lock held);
// NULL on failure.
halcy_state *bridge_new_engine(screen_cell *scrollback, int width, int height);
// Refreshes g_engine_font_id from the engine (g_lock held).
void bridge_note_engine_font();

// ---- console_hooks.cc ----
// Fills the console's host hooks with the bridge's answers (quillex_init).
void bridge_install_console_hooks();
// Ends the runs of the lines that the remote's OSC 800 commands and fonts cause, and of the audio
// queue's drops, writing their counts (the session ends).
void bridge_end_log_runs();

// ---- bridge_data.cc ----
// Resets the speed-emulation credit and the look-ahead state, and drops the bytes held behind a
// command the stream waits for (g_lock held).
void bridge_reset_pacing();
// Drops the bytes held behind a command the stream waits for, and the macro replay the engine
// stopped in (g_lock held): the session ends.
void bridge_drop_held();
// For tests: the work one quillex_process_data call may do under the lock before the engine
// stops (UINT64_MAX: no bound), and the most work a call did since the last take (which resets it).
void bridge_set_hold_work(uint64_t units);
uint64_t bridge_take_hold_work_max();
// For tests: how long (ns, monotonic) one such call may go on before the engine stops whatever
// its work count says (UINT64_MAX: no limit).
void bridge_set_hold_time(uint64_t ns);
// For tests: the most holds of quillex_process_data that began while one host call waited for
// g_lock since the last take (which resets it). A call let in within one hold sees none, or one
// that began as it came; more only when it was not scheduled within the give-way's 20 ms.
uint64_t bridge_take_overtaken_max();
// Clears the ZMODEM detection, capture and upload slot (takes g_zmodem_lock).
void bridge_reset_zmodem();

// ---- audio_commands.cc ----
void audio_queue_clear(); // takes g_audio_lock
// Ends the run of logged drops, writing its count.
void audio_queue_end_drop_run();

// ---- bridge_logs.cc ----
// Appends a received batch to the session log when logging is on (takes g_log_lock).
void session_log_append(const uint8_t *data, size_t length);
// Empties the session log and switches it off (takes g_log_lock).
void session_log_reset();
// Whether the ZEB debug log file is on, and its path (both decided once).
bool zeb_debug_enabled();
const char *zeb_debug_logpath();

// ---- key_events.cc ----
// The engine's key-mode callback: forgets every held key without sending (takes g_pk_lock).
void keyev_mode_change(int on, void *data);
// Clears the pressed-key bitmap (takes g_pk_lock).
void keyev_clear_pressed();

// ---- mouse_bridge.cc ----
// Installs the mouse hooks into the engine while the host has mouse reports on (g_lock held).
void mouse_bridge_attach(halcy_state *engine);
// Switches the remote's mouse-report modes off.
void mouse_bridge_reset();
// The report of one mouse event in `mode` (SGR form when sgr is non-zero) into buffer; its
// length, 0 when the event is not reported or does not fit.
int mouse_encode(char *buffer, size_t size, int mode, int sgr, int type, int button, int x, int y);

#endif
