// The host's run loop: waiting for received bytes, processing one batch of them into the terminal
// engine (speed emulation, ZMODEM start detection, session log, QUARN filter, replies), the send
// exports, the ZMODEM hand-off and the upload slot.
//
// The road of one batch (quillex_process_data, g_lock held throughout):
//   conn_recv_upto (receive filter) -> count, session log -> quarn_stream_feed -> feed_terminal
//   -> ZMODEM scan of the terminal run -> halcy_write_some -> replies queued for the remote.
// Replies never wait for the remote here: the connection layer takes each whole or drops it,
// and sends them in the order they came (the extensions' answers among them) as the remote
// reads.
// The ZMODEM scan looks only at the runs the QUARN filter hands on, so bytes inside a module
// frame can never be taken for a transfer start.
//
// A command whose work runs in the background (a large image) has the engine stop right after
// its APC string. The rest of the batch is then held, run by run as the QUARN filter handed it
// on, and the stream waits: the next calls read nothing new until the command's result is in
// place, then feed the held runs (scan included) before anything else. So the remote's order
// holds with the work off the lock, and a host's screen copy gets in between two large drawings.
//
// What bounds one hold of g_lock: the work done in it, not the bytes read. The engine counts
// cells written, moved, read or cleared, pixels drawn, moved or cleared, notes queued and bytes
// taken (console_state::work), and a call stops between two steps of its byte loop once the hold
// has done HOLD_WORK units. The rest of the batch is held as behind a command, and a macro replay
// it stopped in stays on the engine's replay stack: the next call goes on with the replay, then
// the held runs, then what is new. The replay and the rest of its run keep the run's one budget
// of replayed bytes, so a stop lets a replay do no more than the same run unbounded. One step is itself bounded by the screen, the scrollback and
// the pixel layer: a counted sequence does at most what its largest effective count does, in one
// pass, and clearing the layer costs what was drawn since its last clear. So a hold does at most
// HOLD_WORK units plus one step; the image commands' work is bounded on its own (at most
// BATCH_PIXELS of composing and copying a batch, bands of a large copy one a call).
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "bridge/bridge_internal.h"
#include "console/halcy_internal.h"
#include "extensions/extensions_internal.h"
#include "morv3/morv3_internal.h"
#include "quillex/conn_internal.h"
#include "runtime/runtime_internal.h"
#include "quillexcore/quillex.h"

std::mutex g_zmodem_lock;

namespace {

constexpr size_t BATCH_MAX = 4096;
constexpr size_t PACED_MAX = 4080;
constexpr size_t TAIL_EXTRA = 16;
constexpr size_t QUERY_PEEK_SIZE = 32768;
// The reply buffer each engine write is given: its replies go to the remote's queue as they are
// made (engine_replies_queued), so the buffer only marks which writes they belong to.
constexpr size_t ENGINE_REPLY_SIZE = 256;
constexpr size_t ZCAPTURE_SIZE = 4096;
// An unfinished header at the end of a run is held for the next batch; beyond this many bytes of
// ZPAD before it the excess is ordinary text.
constexpr size_t CARRY_MAX = 32;
constexpr size_t UPLOAD_PATH_SIZE = 512;

constexpr uint8_t ENQ = 0x05;
constexpr uint8_t BEL = 0x07;
constexpr uint8_t ESC = 0x1B;

// Speed emulation and look-ahead (g_lock).
double g_bps_credit = 0;
int64_t g_bps_last_ms = 0;
int64_t g_query_scan_waiting = -1;
uint8_t g_query_peek[QUERY_PEEK_SIZE];

// Unpaced batches are taken in pieces of at most this many bytes (g_lock). A screen copy waits
// for the batch in progress, and at large sizes the engine needs milliseconds for 4096 bytes of
// scrolling text; so a batch that took long halves the next one (down to 512 bytes) and a quick
// one doubles it back (up to 4096), keeping the copy's wait near half a millisecond.
constexpr size_t BATCH_MIN = 512;
constexpr int64_t BATCH_SLOW_US = 500;
constexpr int64_t BATCH_FAST_US = 200;
size_t g_batch_limit = BATCH_MAX;

// The work one call may do under the lock before the engine stops (see above): about a
// millisecond of cell and pixel work, several times what a batch of plain text costs.
constexpr uint64_t HOLD_WORK = uint64_t(1) << 20;
std::atomic<uint64_t> g_hold_work{HOLD_WORK};
// The most work a call did under the lock since a test last asked.
std::atomic<uint64_t> g_hold_work_max{0};

// The backstop of a hold: the work count is only as good as the places that charge it, so a call
// also stops once it has gone on this long, whatever the count says. Ten times what a hold's work
// takes on a quiet machine: it ends only work that nothing charged (or a machine too loaded to
// matter), and a stop anywhere shows the same screen.
constexpr uint64_t HOLD_TIME_NS = 10'000'000;
std::atomic<uint64_t> g_hold_time{HOLD_TIME_NS};

// The work count when the running call took g_lock (g_lock).
uint64_t g_hold_start = 0;

uint64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// A call took g_lock: the engine stops once the call has done the hold's work, or gone on for
// the hold's time.
void begin_hold() {
    g_hold_start = linux_state.work;
    const uint64_t limit = g_hold_work.load();
    linux_state.work_stop_at =
        limit > UINT64_MAX - g_hold_start ? UINT64_MAX : g_hold_start + limit;
    // (No bound at all, as some tests ask for, has no backstop either.)
    const uint64_t time = g_hold_time.load(), now = monotonic_ns();
    linux_state.work_deadline_ns =
        limit == UINT64_MAX || time > UINT64_MAX - now ? UINT64_MAX : now + time;
}

// The call lets go of g_lock (called with it held): the stop is lifted, so that a write from
// elsewhere never stops, and the work counted.
void end_hold() {
    const uint64_t done = linux_state.work - g_hold_start;
    linux_state.work_stop_at = UINT64_MAX;
    linux_state.work_deadline_ns = UINT64_MAX;
    uint64_t seen = g_hold_work_max.load();
    while (done > seen && !g_hold_work_max.compare_exchange_weak(seen, done)) {
    }
}

// The hold of one call: ends it at the call's return unless it was ended before an unlock.
struct hold_meter {
    std::unique_lock<std::mutex> &lock;
    explicit hold_meter(std::unique_lock<std::mutex> &l) : lock(l) { begin_hold(); }
    ~hold_meter() {
        if (lock.owns_lock())
            end_hold();
    }
};

// The last unpaced batch filled its limit (g_lock): under a saturated stream the ring very likely
// holds the next one, so the next call takes it without looking first.
bool g_last_batch_full = false;

// A host waiting for data sleeps on the receive ring and is woken by the input thread's put, in
// steps of at most this long so that the end of its wait and a disconnect are seen.
constexpr int64_t WAIT_STEP_MS = 10;

// The start of a ZMODEM header cut off by the end of a run, fed in front of the next run (g_lock).
uint8_t g_carry[CARRY_MAX];
size_t g_carry_len = 0;

// Runs held behind a command the stream waits for (g_lock): the rest of the run the engine
// stopped in and every later run of its batch, in order, not yet scanned or fed. They come from
// one batch (with at most a carry and an opener the QUARN filter held over before it), and
// feeding them holds at most what is left of them, so they fit HELD_MAX. Runs beyond
// HELD_RUNS_MAX (a batch of tiny QUARN frames) join the last one.
constexpr size_t HELD_MAX = 2 * BATCH_MAX;
constexpr size_t HELD_RUNS_MAX = 512;
uint8_t g_held[HELD_MAX];
size_t g_held_len = 0;
size_t g_held_ends[HELD_RUNS_MAX];
size_t g_held_runs = 0;
// The engine stopped: the stream waits for the command's result, then for the held runs.
bool g_stream_stopped = false;
// What quillex_data_waiting counts for the waiting stream (no lock): the held bytes, and one for
// the stop itself while the stream waits.
std::atomic<size_t> g_held_waiting{0};

// A remote can send upload-ready headers back to back, each a return of its own: their lines are
// logged a run at a time.
qx_log::run_log g_header_log(qx_log::BRIDGE, qx_log::INFO, "ZMODEM headers detected");

// ZMODEM hand-off and the upload slot (g_zmodem_lock).
int32_t g_zmodem_detected = 0;
int32_t g_zmodem_upload_ready = 0;
uint8_t g_zmodem_buffer[ZCAPTURE_SIZE];
int32_t g_zmodem_buffer_len = 0;
char g_upload_queued_file[UPLOAD_PATH_SIZE];
int32_t g_upload_file_queued = 0;

} // namespace

// The per-batch record handed through the QUARN filter to feed_terminal: the requested speed,
// and the ZMODEM cut, which only the bridge reads. (The replies go out as they are made.)
struct reply_accumulator {
    int32_t speed;
    int32_t zmodem; // 0, or the header type found (a value >= 0)
    bool cut;       // a header was found: later bytes are captured, not fed
    bool logged;    // its lines were logged (see g_header_log)
    uint8_t capture[ZCAPTURE_SIZE];
    size_t capture_len;
};

namespace {

// The engine's replies, queued for the remote whole or dropped (g_lock held): nothing here waits
// for the remote.
void queue_replies(const char *data, size_t length) {
    if (length != 0 && conn_queue_reply(data, length))
        g_bytes_sent.fetch_add(uint64_t(length));
}

void send_engine_reply(const char *text, size_t length, void *) { queue_replies(text, length); }

// While the engine writes, each reply it makes goes to the remote's queue at once: no reply waits
// behind (or is lost to) a buffer of fixed size, and the engine's replies keep their order with
// the answers the extensions queue during the same write.
struct engine_replies_queued {
    explicit engine_replies_queued(const char *buffer) {
        halcy_reply_to = {buffer, send_engine_reply, nullptr};
    }
    ~engine_replies_queued() { halcy_reply_to = {}; }
    engine_replies_queued(const engine_replies_queued &) = delete;
    engine_replies_queued &operator=(const engine_replies_queued &) = delete;
};

void note_held() { g_held_waiting.store(g_stream_stopped ? g_held_len + 1 : 0); }

// Keeps a run behind the stopped engine (g_lock); join: the rest of the run held last.
void hold_run(const uint8_t *data, size_t length, bool join = false) {
    const size_t n = std::min(length, HELD_MAX - g_held_len);
    if (n > 0) {
        memcpy(g_held + g_held_len, data, n);
        g_held_len += n;
        if (!(join && g_held_runs > 0) && g_held_runs < HELD_RUNS_MAX)
            ++g_held_runs;
        g_held_ends[g_held_runs - 1] = g_held_len;
    }
    note_held();
}

// Hands one run to the engine and gathers its replies. False when the engine stopped after a
// command's APC string: the bytes after it are held, and so is everything after them.
// An empty run goes on with a macro replay the engine stopped in.
bool feed_engine(reply_accumulator *acc, const uint8_t *data, size_t length) {
    if (g_halcy == nullptr || (length == 0 && !halcy_work_pending(g_halcy)))
        return true;
    char reply[ENGINE_REPLY_SIZE] = {};
    int speed = -1;
    size_t consumed = 0;
    bool stopped = false;
    int n;
    {
        const engine_replies_queued queued(reply);
        n = halcy_write_some(g_halcy, data, length, reply, sizeof reply, &speed, &consumed,
                             &stopped);
    }
    if (consumed > 0 && memchr(data, BEL, consumed) != nullptr)
        g_bell_detected = 1;
    if (speed >= 0)
        acc->speed = speed;
    if (n > 0)
        queue_replies(reply, std::min(size_t(n), sizeof reply));
    if (!stopped)
        return true;
    g_stream_stopped = true;
    hold_run(data + consumed, length - consumed);
    return false;
}

void capture_append(reply_accumulator *acc, const uint8_t *data, size_t length) {
    size_t n = std::min(length, ZCAPTURE_SIZE - acc->capture_len);
    memcpy(acc->capture + acc->capture_len, data, n);
    acc->capture_len += n;
}

// A ZMODEM header start: ZPAD, ZDLE, then 'B' (hex header, after "**") or 'A'/'C' (binary).
// Requiring the ZPAD keeps a lone CAN before a capital letter -- a glyph in CP437 art -- from
// being taken for a transfer.
bool header_at(const uint8_t *d, size_t len, size_t p) {
    return p >= 1 && p + 1 < len && d[p] == ZDLE && d[p - 1] == ZPAD &&
           (d[p + 1] == 'A' || d[p + 1] == 'B' || d[p + 1] == 'C');
}

// The frame type after ZDLE at p: the two hex digits of a hex header, the byte of a binary one;
// -1 when the run ends first; -2 when the hex digits are not hex (not a header).
int header_type(const uint8_t *d, size_t len, size_t p) {
    if (d[p + 1] == 'B') {
        if (p + 3 >= len)
            return -1;
        int hi = qx_runtime::hex_value(char(d[p + 2])), lo = qx_runtime::hex_value(char(d[p + 3]));
        return hi < 0 || lo < 0 ? -2 : hi * 16 + lo;
    }
    return p + 2 < len ? d[p + 2] : -1;
}

void log_header(const uint8_t *d, size_t len, size_t p, size_t start, int type) {
    bridge_log(qx_log::INFO,
               "ZMODEM header detected: ZDLE(0x18) + '%c'(0x%02x) at position %d, "
               "buflen=%d\n",
               d[p + 1], d[p + 1], int(p), int(len));
    if (start != p)
        bridge_log(qx_log::INFO,
                   "  Backed up to include %d ZPAD byte(s), new start position: "
                   "%d\n",
                   int(p - start), int(start));
    if (d[p + 1] == 'B')
        bridge_log(qx_log::INFO, "  ZHEX frame type: 0x%02x (from '%c%c')\n", type, d[p + 2],
                   d[p + 3]);
    else
        bridge_log(qx_log::INFO, "  ZBIN frame type: 0x%02x\n", type);
    if (p + 7 < len)
        bridge_log(qx_log::INFO, "  Following bytes: %02x %02x %02x %02x %02x %02x\n", d[p + 2],
                   d[p + 3], d[p + 4], d[p + 5], d[p + 6], d[p + 7]);
    bridge_log(qx_log::INFO, "ZMODEM detected at position %d, frame type 0x%02x\n", int(start),
               type);
}

// Scans one terminal run for a ZMODEM header and feeds the engine what lies before it.
void scan_and_feed(reply_accumulator *acc, const uint8_t *d, size_t len) {
    size_t from = 0;
    for (;;) {
        const uint8_t *hit =
            len > from ? static_cast<const uint8_t *>(memchr(d + from, ZDLE, len - from)) : nullptr;
        if (hit == nullptr)
            break;
        size_t p = size_t(hit - d);
        if (!header_at(d, len, p) && !(p + 1 == len && p >= 1 && d[p - 1] == ZPAD)) {
            from = p + 1;
            continue;
        }
        int type = p + 1 == len ? -1 : header_type(d, len, p);
        if (type == -2) {
            from = p + 1;
            continue;
        }
        size_t start = p;
        while (start > 0 && d[start - 1] == ZPAD)
            --start;
        if (type == -1) {
            // The header is not complete yet: hold its bytes until the next batch.
            size_t keep_from = std::max(start, len - std::min(len - start, CARRY_MAX));
            if (!feed_engine(acc, d, keep_from)) {
                hold_run(d + keep_from, len - keep_from, true); // scanned again when fed
                return;
            }
            g_carry_len = len - keep_from;
            memcpy(g_carry, d + keep_from, g_carry_len);
            return;
        }
        if (!feed_engine(acc, d, start)) {
            hold_run(d + start, len - start, true); // the header is found again when fed
            return;
        }
        acc->logged = g_header_log.admit();
        if (acc->logged)
            log_header(d, len, p, start, type);
        acc->cut = true;
        acc->zmodem = type;
        capture_append(acc, d + start, len - start);
        return;
    }
    feed_engine(acc, d, len);
}

// The stream_feed_fn given to the QUARN filter: one run of terminal bytes.
void feed_terminal(const uint8_t *data, size_t length, void *ctx) {
    auto *acc = static_cast<reply_accumulator *>(ctx);
    if (acc->cut) {
        capture_append(acc, data, length);
        return;
    }
    if (g_stream_stopped) {
        hold_run(data, length);
        return;
    }
    if (g_carry_len == 0) {
        scan_and_feed(acc, data, length);
        return;
    }
    // Bytes held from the last batch go in front of this run.
    uint8_t joined[CARRY_MAX + BATCH_MAX + TAIL_EXTRA];
    size_t n = std::min(length, sizeof joined - g_carry_len);
    memcpy(joined, g_carry, g_carry_len);
    memcpy(joined + g_carry_len, data, n);
    n += g_carry_len;
    g_carry_len = 0;
    scan_and_feed(acc, joined, n);
}

// Look-ahead for a query the remote waits on: the offset after the last complete one in the
// copy, or 0. The answer must not wait for the line-speed credit, or the remote times out.
size_t scan_queries(const uint8_t *d, size_t n) {
    size_t end = 0, i = 0;
    while (i < n) {
        uint8_t c = d[i];
        if (c == ENQ) {
            end = ++i;
            continue;
        }
        if (c != ESC) {
            ++i;
            continue;
        }
        if (i + 1 >= n)
            break;
        uint8_t kind = d[i + 1];
        if (kind == '[') {
            size_t j = i + 2;
            while (j < n && d[j] >= 0x30 && d[j] <= 0x3F)
                ++j;
            bool dollar = false;
            while (j < n && d[j] >= 0x20 && d[j] <= 0x2F)
                dollar |= d[j++] == '$';
            if (j >= n)
                break;
            uint8_t final = d[j];
            if (final == 'c' || final == 'n' || final == 't' || (final == 'p' && dollar))
                end = j + 1;
            i = j + 1;
        } else if (kind == ']' || kind == '_' || kind == 'P') {
            size_t j = i + 2;
            bool done = false;
            while (j < n) {
                if (d[j] == BEL) {
                    done = true;
                    ++j;
                    break;
                }
                if (d[j] == ESC) {
                    if (j + 1 >= n)
                        break;
                    j += 2;
                    if (d[j - 1] == '\\') {
                        done = true;
                        break;
                    }
                    continue;
                }
                ++j;
            }
            if (!done)
                break;
            end = j;
            i = j;
        } else {
            i += 1;
        }
    }
    return end;
}

// The read of a paced batch (steps of the speed emulation); g_lock held. Returns the count read,
// or a result for the caller to return (0 or less, or PROCESS_THROTTLED).
int paced_read(uint8_t *batch, int bps, bool *ready) {
    *ready = false;
    const int64_t now = bridge_monotonic_ms();
    const int64_t elapsed = g_bps_last_ms != 0 && g_bps_last_ms <= now ? now - g_bps_last_ms : 0;
    g_bps_last_ms = now;
    const double rate = bps / 10.0;
    g_bps_credit =
        std::min(std::max(1.0, rate * 0.05), g_bps_credit + double(elapsed) * rate / 1000);

    // Look-ahead: a waiting query is taken with everything before it, whatever the credit.
    if (conn_guard_enter()) {
        pthread_mutex_lock(&conn_inbuf.mutex);
        const size_t held = conn_inbuf.buf != nullptr ? conn_buf_bytes(&conn_inbuf) : 0;
        size_t copied = 0;
        const bool rescan = int64_t(held) != g_query_scan_waiting;
        if (rescan && held != 0)
            copied = conn_buf_peek(&conn_inbuf, g_query_peek, sizeof g_query_peek);
        pthread_mutex_unlock(&conn_inbuf.mutex);
        conn_guard_leave();
        if (rescan) {
            size_t end = scan_queries(g_query_peek, copied);
            if (end != 0) {
                size_t want = conn_api.rx_parse_cb != nullptr ? end * 2 : end;
                int got = conn_recv_upto(batch, std::min(want, PACED_MAX), 0);
                if (got > 0)
                    *ready = true;
                return got;
            }
            g_query_scan_waiting = int64_t(held);
        }
    }
    if (g_bps_credit < 1.0)
        return PROCESS_THROTTLED;
    size_t take = std::min(size_t(g_bps_credit), PACED_MAX);
    int got = conn_recv_upto(batch, take, 0);
    if (got > 0) {
        g_bps_credit -= got;
        *ready = true;
    }
    return got;
}

// A batch ending in (or near) ZPAD or ZDLE may hold the start of a header: read up to 16 more
// bytes so that the scan sees it whole. This holds for unpaced batches too: the scan wants the
// ZPAD and the ZDLE in one batch, and a header cut at the 4096th byte would otherwise be missed.
size_t read_tail(uint8_t *batch, size_t count) {
    size_t first = count >= 3 ? count - 3 : 0;
    for (size_t i = first; i < count; ++i) {
        if (batch[i] != ZPAD && batch[i] != ZDLE)
            continue;
        if (conn_data_waiting() == 0)
            continue;
        int more = conn_recv_upto(batch + count, TAIL_EXTRA, 0);
        return more > 0 ? count + size_t(more) : count;
    }
    return count;
}

void log_osc800(const uint8_t *d, size_t n) {
    static const char k_osc800[] = "\x1b]800;";
    for (size_t i = 0; i + 6 <= n; ++i) {
        if (memcmp(d + i, k_osc800, 6) != 0)
            continue;
        zeb_debug_log("quillex_process_data: ESC]800; FOUND at offset %d in %d-byte buffer", int(i),
                      int(n));
        char hex[2 * 128 + 1];
        size_t k = 0;
        for (size_t j = i; j < n && k < 128; ++j, ++k)
            snprintf(hex + 2 * k, 3, "%02x", d[j]);
        hex[2 * k] = '\0';
        zeb_debug_log("quillex_process_data: hex from ESC: %s", hex);
        return;
    }
}

void adapt_batch_limit(int64_t feed_us, size_t count) {
    if (feed_us > BATCH_SLOW_US && g_batch_limit > BATCH_MIN)
        g_batch_limit /= 2;
    else if (feed_us < BATCH_FAST_US && count >= g_batch_limit && g_batch_limit < BATCH_MAX)
        g_batch_limit *= 2;
}

// After the feed: key modes, the remote's requested speed and the engine's font.
void after_feed(const reply_accumulator &acc) {
    g_key_modes.store(g_halcy != nullptr ? (g_halcy->key_mode2 << 1) | g_halcy->key_mode1 : 0);
    if (acc.speed >= 0)
        g_host_bps.store(acc.speed);
    bridge_note_engine_font();
}

// A header cut the batch: hand the capture to the host (g_lock held).
int hand_off_zmodem(const reply_accumulator &acc) {
    std::lock_guard<std::mutex> guard(g_zmodem_lock);
    memcpy(g_zmodem_buffer, acc.capture, acc.capture_len);
    g_zmodem_buffer_len = int32_t(acc.capture_len);
    if (acc.zmodem == ZRINIT) {
        if (acc.logged)
            bridge_log(qx_log::INFO, "ZRINIT detected - BBS ready to receive upload\n");
        g_zmodem_upload_ready = 1;
        g_zmodem_detected = 0;
        return PROCESS_ZMODEM_UPLOAD_READY;
    }
    if (acc.logged)
        bridge_log(qx_log::INFO, "ZRQINIT detected - BBS wants to send download\n");
    g_zmodem_detected = 1;
    g_zmodem_upload_ready = 0;
    return PROCESS_ZMODEM_DOWNLOAD;
}

void start_feed(reply_accumulator *acc) {
    acc->speed = -1;
    acc->zmodem = 0;
    acc->cut = false;
    acc->logged = false;
    acc->capture_len = 0;
    linux_apc_attach(g_halcy);
    if (g_halcy->key_mode_cb != keyev_mode_change) {
        g_halcy->key_mode_cb = keyev_mode_change;
        g_halcy->key_mode_cb_data = nullptr;
    }
    mouse_bridge_attach(g_halcy);
}

// The stream waits behind a command (g_lock held; lock is g_lock). While the command's work runs
// nothing new is read (an idle call); once it is finished its result is put in place and the
// held runs are fed, in order, before anything new. After a large copy into the layer the call
// ends there, so the screen copies waiting get in first. False when nothing was held: the call
// goes on to read. Else true with the call's result in *result: the bytes fed, 0, or a ZMODEM
// result when the held runs hold a header.
bool resume_stream(int *result) {
    *result = 0;
    switch (apc_deferred()) {
    case APC_DEFERRED_BUSY: linux_apc_poll(); return true;
    case APC_DEFERRED_READY:
        if (apc_deferred_finish()) {
            linux_apc_poll();
            return true;
        }
        break;
    case APC_DEFERRED_NONE: break;
    }
    // The held runs are fed from a copy: the engine may stop again among them, and what is left
    // then is held anew.
    uint8_t runs[HELD_MAX];
    size_t ends[HELD_RUNS_MAX];
    const size_t total = g_held_len, count = g_held_runs;
    memcpy(runs, g_held, total);
    memcpy(ends, g_held_ends, count * sizeof *ends);
    g_held_len = 0;
    g_held_runs = 0;
    g_stream_stopped = false;
    note_held();
    const bool replaying = halcy_work_pending(g_halcy);
    if (total == 0 && !replaying)
        return false;

    reply_accumulator acc;
    start_feed(&acc);
    // A replay or a repeat the engine stopped in goes on first.
    if (replaying && !feed_engine(&acc, nullptr, 0)) {
        for (size_t r = 0, from = 0; r < count; from = ends[r++])
            hold_run(runs + from, ends[r] - from);
    } else {
        size_t from = 0;
        for (size_t r = 0; r < count; ++r) {
            feed_terminal(runs + from, ends[r] - from, &acc);
            from = ends[r];
        }
    }
    after_feed(acc);
    if (acc.cut) {
        *result = hand_off_zmodem(acc);
        return true;
    }
    linux_apc_poll();
    const size_t fed = total - (g_stream_stopped ? g_held_len : 0);
    *result = int(fed);
    return true;
}

} // namespace

void bridge_drop_held() {
    if (g_halcy != nullptr)
        halcy_pending_drop(g_halcy);
    g_held_len = 0;
    g_held_runs = 0;
    g_stream_stopped = false;
    note_held();
}

void bridge_set_hold_work(uint64_t units) { g_hold_work.store(units); }

void bridge_set_hold_time(uint64_t ns) { g_hold_time.store(ns); }

uint64_t bridge_take_hold_work_max() { return g_hold_work_max.exchange(0); }

void bridge_reset_pacing() {
    g_batch_limit = BATCH_MAX;
    g_bps_credit = 0;
    g_bps_last_ms = 0;
    g_query_scan_waiting = -1;
    g_carry_len = 0;
    g_last_batch_full = false;
    bridge_drop_held();
}

void bridge_reset_zmodem() {
    std::lock_guard<std::mutex> guard(g_zmodem_lock);
    g_zmodem_detected = 0;
    g_zmodem_buffer_len = 0;
    g_zmodem_upload_ready = 0;
    g_upload_queued_file[0] = '\0';
    g_upload_file_queued = 0;
}

// ---------------------------------------------------------------------------------------------
// Run loop

// While the stream waits behind a command, what quillex_process_data can take is the held bytes
// once the command's work is finished (not the receive buffer, which it does not read then); the
// wait looks at the work every millisecond.
int quillex_wait_for_data(int milliseconds) noexcept {
    const int64_t start = bridge_monotonic_ms();
    const int64_t limit = milliseconds > 0 ? milliseconds : 0;
    for (;;) {
        size_t n;
        bool stopped;
        {
            const auto guard = host_lock();
            if (!g_connected.load())
                return 0;
            stopped = g_stream_stopped;
            if (!stopped)
                n = conn_data_waiting();
            else if (apc_deferred() == APC_DEFERRED_BUSY)
                n = 0;
            else
                n = g_held_waiting.load() + conn_data_waiting();
        }
        if (n > 0)
            return int(std::min<size_t>(n, INT_MAX));
        const int64_t waited = bridge_monotonic_ms() - start;
        if (waited >= limit)
            return 0;
        if (stopped) {
            usleep(1000);
            continue;
        }
        // The wait returns at once when nothing can bring data any more (the input side ended,
        // or the connection is closing); a millisecond's sleep then keeps this from spinning.
        const int64_t before = bridge_monotonic_us();
        if (conn_wait_data(unsigned(std::min(limit - waited, WAIT_STEP_MS))) == 0 &&
            bridge_monotonic_us() - before < 500)
            usleep(1000);
    }
}

// The bytes held behind a command the stream waits for count, whether or not its work is done
// yet (and the stop itself counts one): a host that ends its loop once the remote has gone and
// nothing waits must not leave them unfed.
int quillex_data_waiting(void) noexcept {
    if (!g_connected.load())
        return 0;
    return int(std::min<size_t>(conn_data_waiting() + g_held_waiting.load(), INT_MAX));
}

int quillex_process_data(void) noexcept {
    // Give way to screen copies waiting for the lock, for at most 20 ms.
    for (int i = 0; i < 200 && g_snapshot_waiting.load() > 0; ++i)
        usleep(100);

    std::unique_lock<std::mutex> lock(g_lock);
    g_process_holds.fetch_add(1);
    if (!g_connected.load() || g_halcy == nullptr)
        return 0;
    const hold_meter meter(lock);
    {
        std::lock_guard<std::mutex> guard(g_zmodem_lock);
        if (g_zmodem_detected)
            return PROCESS_ZMODEM_DOWNLOAD;
    }
    if (int result; g_stream_stopped && resume_stream(&result))
        return result;
    // Sound commands kept behind a Wait and clip-end notices are due when a channel plays out,
    // whether or not more data arrives.
    const bool full_before = g_last_batch_full;
    g_last_batch_full = false;
    if (!full_before && conn_data_waiting() == 0) {
        linux_apc_poll();
        return 0;
    }

    uint8_t batch[BATCH_MAX + TAIL_EXTRA];
    int got;
    const int bps = g_emulated_bps.load() > 0 ? g_emulated_bps.load() : g_host_bps.load();
    if (bps <= 0) {
        g_bps_credit = 0;
        g_bps_last_ms = 0;
        g_query_scan_waiting = -1;
        got = conn_recv_upto(batch, g_batch_limit, 0);
        if (got <= 0) {
            if (got == 0)
                linux_apc_poll();
            return got;
        }
        g_last_batch_full = size_t(got) >= g_batch_limit;
        got = int(read_tail(batch, size_t(got)));
    } else {
        bool ready;
        got = paced_read(batch, bps, &ready);
        if (!ready)
            return got;
        g_query_scan_waiting = -1;
        got = int(read_tail(batch, size_t(got)));
    }
    const size_t count = size_t(got);

    g_bytes_received.fetch_add(count);
    session_log_append(batch, count);
    if (zeb_debug_enabled())
        log_osc800(batch, count);

    reply_accumulator acc;
    const int64_t feed_start = bps <= 0 ? bridge_monotonic_us() : 0;
    start_feed(&acc);
    quarn_stream_feed(batch, count, feed_terminal, &acc);
    // A batch that stopped behind a command says nothing about the engine's pace.
    if (bps <= 0 && !g_stream_stopped)
        adapt_batch_limit(bridge_monotonic_us() - feed_start, count);
    after_feed(acc);
    if (acc.cut)
        return hand_off_zmodem(acc);
    linux_apc_poll();
    return got;
}

// ---------------------------------------------------------------------------------------------
// Sending. No bridge lock: the connection layer's lifetime guard keeps a send that races a
// disconnect on another thread away from the freed rings.

int quillex_send_data(const uint8_t *bytes, int length) noexcept {
    if (bytes == nullptr || length < 1)
        return 0;
    if (!g_connected.load())
        return -1;
    int sent = conn_send(bytes, size_t(length), 1000);
    if (sent > 0)
        g_bytes_sent.fetch_add(uint64_t(sent));
    return sent;
}

int quillex_send_key(int byte) noexcept {
    uint8_t b = uint8_t(byte & 0xFF);
    if (!g_connected.load())
        return -1;
    int sent = conn_send(&b, 1, 1000);
    if (sent > 0)
        g_bytes_sent.fetch_add(uint64_t(sent));
    return sent;
}

int quillex_send_string(const char *text) noexcept {
    if (text == nullptr || !g_connected.load())
        return -1;
    size_t len = strlen(text);
    if (len > size_t(INT_MAX)) {
        bridge_log(qx_log::ERR, "String too long: %zu\n", len);
        return -1;
    }
    if (len == 0)
        return 0;
    int sent = conn_send(text, len, 1000);
    if (sent > 0)
        g_bytes_sent.fetch_add(uint64_t(sent));
    return sent;
}

// ---------------------------------------------------------------------------------------------
// ZMODEM hand-off and upload slot

int quillex_is_zmodem_detected(void) noexcept {
    std::lock_guard<std::mutex> guard(g_zmodem_lock);
    return g_zmodem_detected ? 1 : 0;
}

int quillex_get_zmodem_buffer(uint8_t *buffer, int size) noexcept {
    if (buffer == nullptr || size < 1)
        return 0;
    std::lock_guard<std::mutex> guard(g_zmodem_lock);
    int n = std::min(size, g_zmodem_buffer_len);
    memcpy(buffer, g_zmodem_buffer, size_t(n));
    return n;
}

void quillex_clear_zmodem_detected(void) noexcept {
    {
        std::lock_guard<std::mutex> guard(g_zmodem_lock);
        g_zmodem_detected = 0;
        g_zmodem_buffer_len = 0;
        g_zmodem_upload_ready = 0;
    }
    bridge_log(qx_log::INFO, "ZMODEM detection cleared\n");
}

int quillex_push_zmodem_buffer(void) noexcept {
    {
        std::lock_guard<std::mutex> guard(g_zmodem_lock);
        if (g_zmodem_buffer_len > 0) {
            uint8_t b[4] = {};
            memcpy(b, g_zmodem_buffer, size_t(std::min(4, int(g_zmodem_buffer_len))));
            bridge_log(qx_log::INFO,
                       "Clearing %d bytes of ZMODEM buffer (ZRQINIT signal - not "
                       "pushing back)\n",
                       int(g_zmodem_buffer_len));
            bridge_log(qx_log::INFO, "  First bytes were: %02x %02x %02x %02x\n", b[0], b[1], b[2],
                       b[3]);
        }
        g_zmodem_buffer_len = 0;
        g_zmodem_detected = 0;
    }
    size_t waiting = conn_data_waiting();
    if (waiting == 0) {
        bridge_log(qx_log::INFO, "Connection buffer is empty - good\n");
        return 0;
    }
    bridge_log(qx_log::INFO, "Draining %zu bytes of stale data from connection buffer\n", waiting);
    size_t drained = 0;
    bool first = true;
    while (drained < ZCAPTURE_SIZE && conn_data_waiting() > 0) {
        uint8_t scratch[256] = {};
        int n = conn_recv_upto(scratch, sizeof scratch, 10);
        if (n <= 0)
            break;
        if (first)
            bridge_log(qx_log::INFO, "  First drained bytes: %02x %02x %02x %02x\n", scratch[0],
                       scratch[1], scratch[2], scratch[3]);
        first = false;
        drained += size_t(n);
    }
    bridge_log(qx_log::INFO, "Drained %zu total bytes\n", drained);
    return 0;
}

// A path cut to 511 characters would name another file: it is refused instead.
void quillex_queue_upload(const char *path) noexcept {
    if (path == nullptr) {
        bridge_log(qx_log::ERR, "Upload file path is NULL\n");
        return;
    }
    size_t len = strlen(path);
    if (len >= UPLOAD_PATH_SIZE) {
        bridge_log(qx_log::ERR, "Upload file path too long: %zu characters (max %zu)\n", len,
                   UPLOAD_PATH_SIZE - 1);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(g_zmodem_lock);
        memcpy(g_upload_queued_file, path, len + 1);
        g_upload_file_queued = 1;
    }
    bridge_log(qx_log::INFO, "File queued for upload: %s\n", path);
}

int quillex_is_upload_queued(void) noexcept {
    std::lock_guard<std::mutex> guard(g_zmodem_lock);
    return g_upload_file_queued ? 1 : 0;
}

int quillex_is_upload_ready(void) noexcept {
    std::lock_guard<std::mutex> guard(g_zmodem_lock);
    return g_zmodem_upload_ready ? 1 : 0;
}

int quillex_get_queued_upload(char *buffer, int size) noexcept {
    if (buffer == nullptr || size < 1)
        return 0;
    std::lock_guard<std::mutex> guard(g_zmodem_lock);
    if (!g_upload_file_queued || g_upload_queued_file[0] == '\0')
        return 0;
    size_t n = std::min(strlen(g_upload_queued_file), size_t(size) - 1);
    memcpy(buffer, g_upload_queued_file, n);
    buffer[n] = '\0';
    return int(n);
}

void quillex_clear_upload_queue(void) noexcept {
    {
        std::lock_guard<std::mutex> guard(g_zmodem_lock);
        g_upload_queued_file[0] = '\0';
        g_upload_file_queued = 0;
        g_zmodem_upload_ready = 0;
    }
    bridge_log(qx_log::INFO, "Upload queue cleared\n");
}
