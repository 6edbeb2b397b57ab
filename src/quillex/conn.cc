// The connection record, the table of connection types, connect and close, and the send and
// receive calls every other part of the core uses, with the lifetime guard of the rings.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quillex/conn_internal.h"
#include "quillex/telnet_io.h"
#include "quillexcore/runtime_base.h"
#include "quillexcore/runtime_strings.h"
#include "runtime/runtime_internal.h"

extern "C" {
QX_EXPORT conn_api_record conn_api;
QX_EXPORT conn_buffer conn_inbuf;
QX_EXPORT conn_buffer conn_outbuf;

const char *const conn_types_enum[CONN_TYPE_COUNT + 1] = {
    "Unknown", "RLogin",  "RLoginReversed", "Telnet",     "Raw",   "SSH",
    "SSHNA",   "Modem",   "Serial",         "NoRTS",      "Shell", "MBBSGhost",
    "TelnetS", "Vantrel", "WebSocket",      "WebSocketS", nullptr};

const char *const conn_types[CONN_TYPE_COUNT + 1] = {
    "Unknown",       "RLogin",  "RLogin Reversed", "Telnet",           "Raw",   "SSH",
    "SSH (no auth)", "Modem",   "Serial",          "3-wire (No RTS)",  "Shell", "MBBS GHost",
    "TelnetS",       "Vantrel", "WebSocket",       "Secure WebSocket", nullptr};

const uint16_t conn_ports[CONN_TYPE_COUNT] = {0, 513, 513, 23,    0,   22, 22, 0,
                                              0, 0,   0,   65535, 992, 0,  80, 443};
}

namespace {

using clock_type = std::chrono::steady_clock;

// What conn_connect installs for a type, and what the rest of the core may ask about it. A type
// without a connect operation is refused.
struct type_ops {
    int (*connect)(bbs_entry *);
    int (*close)();
    void (*binary_on)();
    void (*binary_off)();
    // The agreed binary directions, and switching off those of a saved state that were off; a
    // type without them has one binary switch (conn_api.binary_mode).
    int (*binary_state)();
    void (*binary_restore)(int saved);
    conn_capabilities caps;
};

// An SSH channel is 8-bit clean and slow to start; every other link may run telnet (a raw or
// RLogin peer may be a telnet server too), so a transfer forces binary mode on it.
constexpr conn_capabilities k_ssh_caps = {"SSH", 30, false};
constexpr conn_capabilities k_stream_caps = {"Telnet", 10, true};

constexpr type_ops plain(int (*connect)(bbs_entry *), int (*close)()) {
    return {connect, close, nullptr, nullptr, nullptr, nullptr, k_stream_caps};
}
constexpr type_ops telnet_family(int (*connect)(bbs_entry *), int (*close)()) {
    return {connect,
            close,
            telnet_binary_mode_on,
            telnet_binary_mode_off,
            telnet_binary_state,
            telnet_binary_restore,
            k_stream_caps};
}
constexpr type_ops ssh(int (*connect)(bbs_entry *), int (*close)()) {
    return {connect, close, nullptr, nullptr, nullptr, nullptr, k_ssh_caps};
}

const type_ops k_type_ops[CONN_TYPE_COUNT] = {
    plain(nullptr, nullptr),                           // Unknown
    plain(rlogin_connect, rlogin_close),               // RLogin
    plain(rlogin_connect, rlogin_close),               // RLogin Reversed
    telnet_family(telnet_connect, rlogin_close),       // Telnet
    plain(rlogin_connect, rlogin_close),               // Raw
    ssh(ssh_connect, ssh_close),                       // SSH
    ssh(ssh_connect, ssh_close),                       // SSH (no auth)
    plain(modem_connect, modem_close),                 // Modem
    plain(modem_connect, serial_close),                // Serial
    plain(modem_connect, serial_close),                // 3-wire
    plain(pty_connect, pty_close),                     // Shell
    plain(rlogin_connect, rlogin_close),               // MBBS GHost
    telnet_family(telnets_connect, telnets_close),     // TelnetS
    plain(nullptr, nullptr),                           // Vantrel
    telnet_family(websocket_connect, websocket_close), // WebSocket
    telnet_family(websocket_connect, websocket_close), // Secure WebSocket
};

// The row of the last conn_connect.
std::atomic<const type_ops *> g_type{&k_type_ops[0]};

// Binary mode forced on by a transfer, and the directions that were on before it.
bool g_transfer_forced_binary = false;
int g_binary_before = 0;

// ---- Protocol answers (see conn_internal.h) ----
//
// Whole answers, in order, waiting for the output thread. A reader that finds the queue full
// drops its answer: waiting would hand the peer a way to stall the thread that runs the filter.
std::mutex g_answer_lock;
uint8_t g_answers[CONN_ANSWER_QUEUE_SIZE];
size_t g_answer_len = 0;
std::atomic<bool> g_answers_waiting{false};
// Writes to the remote that are waiting for it to take bytes (conn_remote_wait).
std::atomic<int> g_remote_waits{0};

// Answers dropped since the output thread last took any: one run of drops, counted by cause. A
// remote that reads in bursts has a run in each stall; a remote that reads everything can still
// send, in one batch, requests for more answers than the queue holds before the output thread
// has run. Every run is logged once, with its counts, when it ends (the remote takes answers
// again, or the connection closes).
struct dropped_answers {
    size_t not_taken = 0; // while a write waited for the remote
    size_t too_many = 0;  // while nothing waited for it: the queue filled faster than it was sent
};
dropped_answers g_answers_dropped;

void log_dropped_answers(const dropped_answers &d) {
    if (d.not_taken == 1)
        conn_diag(qx_log::WARNING, "conn: 1 protocol answer was dropped: the remote system did "
                                   "not take it in time\n");
    else if (d.not_taken > 1)
        conn_diag(qx_log::WARNING,
                  "conn: %zu protocol answers were dropped: the remote system did not take them "
                  "in time\n",
                  d.not_taken);
    if (d.too_many == 1)
        conn_diag(qx_log::WARNING,
                  "conn: 1 protocol answer was dropped: the remote system asked for more answers "
                  "at once than the %zu-byte answer queue holds\n",
                  CONN_ANSWER_QUEUE_SIZE);
    else if (d.too_many > 1)
        conn_diag(qx_log::WARNING,
                  "conn: %zu protocol answers were dropped: the remote system asked for more "
                  "answers at once than the %zu-byte answer queue holds\n",
                  d.too_many, CONN_ANSWER_QUEUE_SIZE);
}

void replies_clear();

void answers_clear() {
    replies_clear();
    dropped_answers dropped;
    {
        std::lock_guard<std::mutex> guard(g_answer_lock);
        g_answer_len = 0;
        dropped = std::exchange(g_answers_dropped, dropped_answers{});
        g_answers_waiting.store(false);
    }
    log_dropped_answers(dropped);
}

// ---- Lifetime guard (see conn_internal.h) ----
//
// The state and the user count are a Dekker pair: a user counts itself in and then reads the
// state; the closer changes the state and then reads the count. With sequentially consistent
// operations one of the two always sees the other, so no user slips in after the closer has
// found the count at zero.
enum guard_state : int { GUARD_CLOSED, GUARD_CONNECTING, GUARD_OPEN };
std::atomic<int> g_guard_state{GUARD_CLOSED};
std::atomic<int> g_guard_users{0};
thread_local bool t_connecting = false; // this thread runs the connect operation
thread_local int t_guard_refs = 0;

bool guard_closed();

// A lock that a caller waits for only until its own deadline, or until the connection closes.
// (Made of a mutex and a condition variable rather than std::timed_mutex, whose timed wait the
// thread sanitizer cannot follow.)
class deadline_lock {
  public:
    bool acquire(std::chrono::steady_clock::time_point deadline, bool no_wait) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (busy_) {
            if (no_wait || guard_closed())
                return false;
            if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && busy_)
                return false;
        }
        busy_ = true;
        return true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            busy_ = false;
        }
        cv_.notify_one();
    }
    void wake_all() {
        std::lock_guard<std::mutex> lock(mutex_);
        cv_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool busy_ = false;
};

// Serialises senders, so the bytes of one call are never interleaved with another's even when a
// large call is queued in pieces.
deadline_lock g_send_lock;
// Serialises readers: the receive filter and the held-back bytes below belong to one reader.
deadline_lock g_recv_lock;
// Filtered bytes that did not fit the reader's destination, and bytes a reader gave back
// (conn_unread), delivered first by the next reads.
std::vector<uint8_t> g_surplus;
size_t g_surplus_pos = 0;
std::atomic<size_t> g_surplus_len{0};

bool guard_closed() { return g_guard_state.load() == GUARD_CLOSED; }

// A ring's mutex exists once the ring has been created for the first time.
bool ring_ready(conn_buffer *ring) {
    return std::atomic_ref<int32_t>(ring->sync_ready).load() != 0;
}

class guard_ref {
  public:
    guard_ref() : held_(conn_guard_enter()) {}
    ~guard_ref() {
        if (held_)
            conn_guard_leave();
    }
    guard_ref(const guard_ref &) = delete;
    guard_ref &operator=(const guard_ref &) = delete;
    explicit operator bool() const { return held_; }

  private:
    bool held_;
};

// Refuses new users, wakes the waiting ones and returns once none is left (apart from the calling
// thread's own references). Every user's waits end within a millisecond of a wake-up, so this is
// bounded.
void guard_close() {
    g_guard_state.store(GUARD_CLOSED);
    while (g_guard_users.load() > t_guard_refs) {
        conn_wake_ring(&conn_inbuf);
        conn_wake_ring(&conn_outbuf);
        g_send_lock.wake_all();
        g_recv_lock.wake_all();
        usleep(1000);
    }
}

unsigned long ms_left(clock_type::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    return left.count() > 0 ? static_cast<unsigned long>(left.count()) : 0;
}

// Waiting for room is pointless once the output thread has ended (nobody empties the ring) or
// the connection is closing; waiting for data likewise once the input thread has ended.
bool send_stop() { return guard_closed() || conn_state(conn_api.output_thread_running) == 2; }
bool recv_stop() { return guard_closed() || conn_state(conn_api.input_thread_running) == 2; }

// ---- Replies (see conn_internal.h) ----
//
// Raw reply bytes waiting for room in conn_outbuf, from g_reply_head on, in the order they were
// queued. Whoever holds g_send_lock moves them on: a send before its own bytes, or anyone who
// finds the lock free (the queuer, the output thread once it has sent). A holder looks again
// after it lets the lock go, so a reply queued while the lock was held is not left behind.
std::mutex g_reply_lock;
std::vector<uint8_t> g_replies;
size_t g_reply_head = 0;
std::atomic<bool> g_replies_waiting{false};
// Replies dropped since replies last moved on: one run of drops, logged when it ends.
size_t g_replies_dropped = 0;
// The pieces moved on, before the send filter (g_send_lock).
uint8_t g_reply_piece[CONN_RING_SIZE];

void log_dropped_replies(size_t n) {
    if (n == 1)
        conn_diag(qx_log::WARNING,
                  "conn: 1 reply to the remote system was dropped: it did not take the replies "
                  "before it in time (the %zu-byte reply queue was full)\n",
                  CONN_REPLY_QUEUE_SIZE);
    else if (n > 1)
        conn_diag(qx_log::WARNING,
                  "conn: %zu replies to the remote system were dropped: it did not take the "
                  "replies before them in time (the %zu-byte reply queue was full)\n",
                  n, CONN_REPLY_QUEUE_SIZE);
}

void replies_clear() {
    size_t dropped;
    std::vector<uint8_t> old;
    {
        std::lock_guard<std::mutex> guard(g_reply_lock);
        old.swap(g_replies); // a long list's buffer is freed, not kept
        g_reply_head = 0;
        g_replies_waiting.store(false);
        dropped = std::exchange(g_replies_dropped, 0);
    }
    log_dropped_replies(dropped);
}

// Copies up to n waiting reply bytes into dst without taking them (g_send_lock held).
size_t replies_peek(uint8_t *dst, size_t n) {
    std::lock_guard<std::mutex> guard(g_reply_lock);
    const size_t count = std::min(n, g_replies.size() - g_reply_head);
    memcpy(dst, g_replies.data() + g_reply_head, count);
    return count;
}

// Takes n peeked bytes (g_send_lock held): replies move on again, so a run of drops ends here;
// its count is returned for the log.
size_t replies_take(size_t n) {
    std::lock_guard<std::mutex> guard(g_reply_lock);
    g_reply_head += n;
    if (g_reply_head >= g_replies.size()) {
        g_replies.clear();
        g_reply_head = 0;
        g_replies_waiting.store(false);
    }
    return std::exchange(g_replies_dropped, 0);
}

size_t outbuf_room() {
    pthread_mutex_lock(&conn_outbuf.mutex);
    const size_t room = conn_outbuf.buf != nullptr ? conn_buf_free(&conn_outbuf) : 0;
    pthread_mutex_unlock(&conn_outbuf.mutex);
    return room;
}

// Moves waiting replies into conn_outbuf through the send filter, a piece at a time as the ring
// has room for the filter's output (at most twice its input); with `wait`, waits for room until
// the deadline. No piece is begun once the deadline has passed, but the first: a remote that reads
// as fast as replies are queued (another thread's, or the filter's own) never keeps the caller
// past it. g_send_lock and a guard reference held. True when none is left waiting.
bool replies_move_locked(clock_type::time_point deadline, bool wait) {
    conn_filter_fn tx = conn_api.tx_parse_cb;
    const size_t growth = tx != nullptr ? 2 : 1;
    for (bool first = true; g_replies_waiting.load(); first = false) {
        if (!first && clock_type::now() >= deadline)
            return false;
        const size_t room = outbuf_room() / growth;
        const size_t n = room != 0 ? replies_peek(g_reply_piece, room) : 0;
        if (n == 0) {
            if (!g_replies_waiting.load())
                break;
            const unsigned long left = ms_left(deadline);
            if (!wait || left == 0 || send_stop())
                return false;
            pthread_mutex_lock(&conn_outbuf.mutex);
            conn_buf_wait_until(&conn_outbuf, growth, left, 1, send_stop);
            pthread_mutex_unlock(&conn_outbuf.mutex);
            continue;
        }
        const uint8_t *src = g_reply_piece;
        size_t len = n;
        uint8_t *out = nullptr;
        if (tx != nullptr) {
            out = tx(src, n, &len);
            if (out == nullptr)
                conn_diag(qx_log::ERR,
                          "conn: the send filter could not allocate its output; %zu bytes of "
                          "replies not sent\n",
                          n);
            src = out;
        }
        if (src != nullptr) {
            // The room found stays: only the output thread takes from the ring meanwhile, and
            // every other writer waits for g_send_lock.
            pthread_mutex_lock(&conn_outbuf.mutex);
            if (conn_outbuf.buf != nullptr)
                conn_buf_put(&conn_outbuf, src, len);
            pthread_mutex_unlock(&conn_outbuf.mutex);
        }
        free(out);
        log_dropped_replies(replies_take(n));
    }
    return true;
}

// Moves waiting replies on when g_send_lock is free, without waiting for anything: for room, or
// for the lock, whose holder moves them on itself before it lets go. It goes on as room frees
// until the deadline: a send's own, so that the send returns by it; now for a caller that only
// passes by (one piece).
void replies_move_now(clock_type::time_point deadline) {
    do {
        if (!g_replies_waiting.load())
            return;
        guard_ref ref;
        if (!ref || !ring_ready(&conn_outbuf))
            return;
        if (!g_send_lock.acquire(clock_type::now(), true))
            return;
        const bool all = replies_move_locked(deadline, false);
        g_send_lock.release();
        // Room freed while the lock was held (the output thread found it taken) is used now.
        if (all || outbuf_room() < (conn_api.tx_parse_cb != nullptr ? 2 : 1))
            return;
    } while (clock_type::now() < deadline);
}

// Queues the bytes (after the send filter when `filtered`): piece by piece as room frees until
// the deadline, or, with `whole`, all at once when there is room for all of them, else none.
int send_common(const void *data, size_t n, unsigned int timeout_ms, bool filtered, bool whole) {
    if (data == nullptr || n == 0)
        return 0;
    guard_ref ref;
    if (!ref || !ring_ready(&conn_outbuf))
        return 0;
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    if (!g_send_lock.acquire(deadline, timeout_ms == 0))
        return 0;
    // The replies queued before this call go first; while they do not all fit in time, nothing
    // of this call goes.
    if (!replies_move_locked(deadline, true)) {
        g_send_lock.release();
        return 0;
    }

    const auto *src = static_cast<const uint8_t *>(data);
    size_t len = n;
    uint8_t *out = nullptr;
    conn_filter_fn tx = filtered ? conn_api.tx_parse_cb : nullptr;
    if (tx != nullptr) {
        out = tx(src, n, &len);
        if (out == nullptr) {
            g_send_lock.release();
            conn_diag(
                qx_log::ERR,
                "conn_send: the send filter could not allocate its output; %zu bytes not sent\n",
                n);
            return 0;
        }
        src = out;
    }

    // Queue what fits, then wait for room and queue more, until all is in or the deadline passes.
    // A whole send waits for room for all and then puts it in one go: the ring's lock is held
    // from the measure to the put, and the send lock keeps other senders out meanwhile.
    size_t queued = 0;
    pthread_mutex_lock(&conn_outbuf.mutex);
    for (;;) {
        if (conn_outbuf.buf == nullptr || (whole && len > conn_outbuf.bufsize))
            break;
        if (!whole || conn_buf_free(&conn_outbuf) >= len)
            queued += conn_buf_put(&conn_outbuf, src + queued, len - queued);
        if (queued == len)
            break;
        unsigned long left = ms_left(deadline);
        if (left == 0 || send_stop())
            break;
        conn_buf_wait_until(&conn_outbuf, whole ? len : 1, left, 1, send_stop);
    }
    pthread_mutex_unlock(&conn_outbuf.mutex);
    g_send_lock.release();
    free(out);
    replies_move_now(deadline); // those queued while this call held the lock
    return static_cast<int>(std::min<size_t>(queued, INT_MAX));
}

// Called only while the guard is closed and so no reader holds g_recv_lock.
void surplus_clear() {
    g_recv_lock.acquire(clock_type::now(), false);
    g_surplus.clear();
    g_surplus_pos = 0;
    g_surplus_len.store(0);
    g_recv_lock.release();
}

// With g_recv_lock held.
size_t surplus_take(uint8_t *dst, size_t n) {
    size_t count = std::min(n, g_surplus.size() - g_surplus_pos);
    memcpy(dst, g_surplus.data() + g_surplus_pos, count);
    g_surplus_pos += count;
    if (g_surplus_pos == g_surplus.size()) {
        g_surplus.clear();
        g_surplus_pos = 0;
    }
    g_surplus_len.store(g_surplus.size() - g_surplus_pos);
    return count;
}

// With g_recv_lock held.
void surplus_keep(const uint8_t *data, size_t n) {
    try {
        g_surplus.assign(data, data + n);
        g_surplus_pos = 0;
        g_surplus_len.store(n);
    } catch (const std::bad_alloc &) {
        conn_diag(qx_log::ERR,
                  "conn_recv_upto: no memory to keep %zu filtered bytes; they are dropped\n", n);
    }
}

// Zeroes the record field by field: the flags are written atomically, since a disconnect on
// another thread may set `terminate` at any time.
void reset_record() {
    conn_api.connect = nullptr;
    conn_api.close = nullptr;
    conn_api.binary_mode_on = nullptr;
    conn_api.binary_mode_off = nullptr;
    conn_set_binary_mode(false);
    conn_api.rx_parse_cb = nullptr;
    conn_api.tx_parse_cb = nullptr;
    conn_api.nostatus = 0;
    conn_api.emulation = 0;
    conn_set_state(conn_api.input_thread_running, 0);
    conn_set_state(conn_api.output_thread_running, 0);
    std::atomic_ref<uint8_t>(conn_api.terminate).exchange(0);
    conn_api.rd_buf = nullptr;
    conn_api.rd_buf_size = 0;
    conn_api.wr_buf = nullptr;
    conn_api.wr_buf_size = 0;
}

bool inbuf_holds_data() {
    if (!ring_ready(&conn_inbuf))
        return false;
    pthread_mutex_lock(&conn_inbuf.mutex);
    bool held = conn_inbuf.buf != nullptr && conn_buf_bytes(&conn_inbuf) != 0;
    pthread_mutex_unlock(&conn_inbuf.mutex);
    return held;
}

// Whether a writer (the input thread) waits for room in conn_inbuf: it goes on only once a reader
// takes bytes, or the connection closes.
bool input_waits_for_room() {
    if (!ring_ready(&conn_inbuf))
        return false;
    size_t waiters = 0, wakeups = 0;
    pthread_mutex_lock(&conn_inbuf.mutex);
    const bool waits = conn_inbuf.buf != nullptr &&
                       conn_buf_wait_stats(&conn_inbuf, 1, &waiters, &wakeups) && waiters > 0;
    pthread_mutex_unlock(&conn_inbuf.mutex);
    return waits;
}

bool a_thread_runs() {
    return conn_state(conn_api.input_thread_running) == 1 ||
           conn_state(conn_api.output_thread_running) == 1;
}

// conn_recv_upto's work, with g_recv_lock held.
int recv_locked(uint8_t *out, size_t n, unsigned int timeout_ms) {
    if (g_surplus_len.load() != 0)
        return static_cast<int>(surplus_take(out, n));

    conn_filter_fn rx = conn_api.rx_parse_cb;
    // A filter may turn a byte into more than one, so with a filter only half of what the caller
    // can hold is taken from the ring. The telnet filter adds one byte at most (a CR held back
    // from the last chunk): it runs in the caller's buffer, and a chunk it leaves as it is (all
    // of a binary stream without 0xFF) is neither copied nor allocated for.
    const bool in_place = rx == telnet_rx_parse_cb && n > 1;
    size_t take = in_place ? n - 1 : (rx != nullptr && n > 1) ? n / 2 : n;
    size_t got = 0;
    sem_t *post = nullptr;
    pthread_mutex_lock(&conn_inbuf.mutex);
    if (conn_inbuf.buf != nullptr && conn_buf_wait_until(&conn_inbuf, 1, timeout_ms, 0, recv_stop))
        got = conn_buf_get_post_later(&conn_inbuf, out, take, &post);
    pthread_mutex_unlock(&conn_inbuf.mutex);
    if (post != nullptr)
        sem_post(post);
    if (got == 0 || rx == nullptr)
        return static_cast<int>(got);
    if (in_place)
        return static_cast<int>(telnet_rx_filter_in_place(out, got));

    size_t filtered_len = 0;
    uint8_t *filtered = rx(out, got, &filtered_len);
    if (filtered == nullptr) {
        conn_diag(qx_log::ERR,
                  "conn_recv_upto: the receive filter could not allocate its output; %zu bytes "
                  "dropped\n",
                  got);
        return 0;
    }
    size_t deliver = std::min(filtered_len, n);
    memcpy(out, filtered, deliver);
    if (filtered_len > deliver)
        surplus_keep(filtered + deliver, filtered_len - deliver);
    free(filtered);
    return static_cast<int>(deliver);
}

} // namespace

bool conn_guard_enter(void) {
    g_guard_users.fetch_add(1);
    int state = g_guard_state.load();
    if (state == GUARD_OPEN || (state == GUARD_CONNECTING && t_connecting)) {
        ++t_guard_refs;
        return true;
    }
    g_guard_users.fetch_sub(1);
    return false;
}

void conn_guard_leave(void) {
    --t_guard_refs;
    g_guard_users.fetch_sub(1);
}

int conn_refuse_type(int type) {
    const char *name = (type >= 0 && type < CONN_TYPE_COUNT) ? conn_types[type] : "Unknown";
    char title[64];
    safe_snprintf(title, sizeof title, "%s connections not supported.", name);
    dlgkitmsg(title, "`Connection type not supported`\n\n"
                     "The connection type of this entry is not supported by this build.\n"
                     "Either the protocol was disabled at compile time, or is\n"
                     "unsupported on this plattform.");
    return -1;
}

uint8_t conn_connect(bbs_entry *entry) {
    guard_close();
    reset_record();
    if (entry == nullptr) {
        conn_set_terminate();
        return 1;
    }
    conn_api.nostatus = entry->nostatus;
    conn_api.emulation = get_emulation(entry);

    int type = entry->connection_type;
    const type_ops &ops = (type >= 0 && type < CONN_TYPE_COUNT) ? k_type_ops[type] : k_type_ops[0];
    g_type.store(&ops);
    g_transfer_forced_binary = false;
    answers_clear();
    conn_api.connect = ops.connect;
    conn_api.close = ops.close;
    conn_api.binary_mode_on = ops.binary_on;
    conn_api.binary_mode_off = ops.binary_off;
    if (ops.connect == nullptr) {
        conn_refuse_type(type);
        conn_set_terminate();
        return 1;
    }

    surplus_clear();
    t_connecting = true;
    g_guard_state.store(GUARD_CONNECTING);
    int rc = ops.connect(entry);
    if (rc != 0) {
        conn_set_terminate();
        while (a_thread_runs())
            usleep(1000);
        t_connecting = false;
        g_guard_state.store(GUARD_CLOSED);
        return 1;
    }
    while (!conn_terminating() && (conn_state(conn_api.input_thread_running) == 0 ||
                                   conn_state(conn_api.output_thread_running) == 0))
        usleep(1000);
    t_connecting = false;
    // A remote that sends its text and hangs up at once (a full-house message, a file played by
    // a peer) ends the input thread before we got here, or while we look; what it sent is in
    // conn_inbuf and is handed to the reader as from any connection that closed, rather than
    // dropped with a failure. Terminate is read once: the judgement below must not see it set by
    // the input thread between two of its reads.
    if (conn_terminating()) {
        // A thread that ends by itself sets terminate before its state; wait for the input thread's
        // state to settle (it ends within about 100 ms of terminate) before judging how it ended.
        // An input thread that waits for room in conn_inbuf for what it read does not end before
        // the connection is closed: nobody reads during a connect. (A disconnect during the
        // connect of a board that sent at once waited out the whole second here.)
        for (int i = 0;
             i < 1000 && conn_state(conn_api.input_thread_running) == 1 && !input_waits_for_room();
             ++i)
            usleep(1000);
        if (conn_state(conn_api.input_thread_running) == 2 &&
            conn_state(conn_api.output_thread_running) != 0 && inbuf_holds_data()) {
            g_guard_state.store(GUARD_OPEN);
            return 0;
        }
        // The connection ended (or was aborted) while it started. The caller treats this as a failed
        // connect and will not close it, so release it here.
        g_guard_state.store(GUARD_CLOSED);
        conn_close();
        conn_set_terminate();
        return 1;
    }
    g_guard_state.store(GUARD_OPEN);
    return 0;
}

int conn_close(void) {
    guard_close();
    int rc = conn_api.close != nullptr ? conn_api.close() : 0;
    surplus_clear();
    answers_clear();
    return rc;
}

bool conn_queue_answer(const void *data, size_t n) {
    if (data == nullptr || n == 0)
        return true;
    // Nobody will send an answer for a connection that is not up (or no longer).
    if (guard_closed() || conn_terminating())
        return false;
    bool queued = false, was_empty = false;
    {
        std::lock_guard<std::mutex> guard(g_answer_lock);
        queued = n <= sizeof g_answers - g_answer_len;
        was_empty = g_answer_len == 0;
        if (queued) {
            memcpy(g_answers + g_answer_len, data, n);
            g_answer_len += n;
            g_answers_waiting.store(true);
        } else if (g_remote_waits.load() > 0) {
            ++g_answers_dropped.not_taken;
        } else {
            ++g_answers_dropped.too_many;
        }
    }
    // The output thread may be waiting for data in conn_outbuf: wake it to look at the answers
    // (once per queue it has emptied, so that a stream of answers does not pile up wake-ups).
    if (queued && was_empty && ring_ready(&conn_outbuf))
        sem_post(&conn_outbuf.in_sem);
    return queued;
}

bool conn_queue_reply(const void *data, size_t n) {
    if (data == nullptr || n == 0)
        return true;
    {
        guard_ref ref;
        if (!ref || !ring_ready(&conn_outbuf) || conn_terminating())
            return false;
        std::lock_guard<std::mutex> guard(g_reply_lock);
        const size_t waiting = g_replies.size() - g_reply_head;
        bool queued = waiting == 0 ||
                      (waiting <= CONN_REPLY_QUEUE_SIZE && n <= CONN_REPLY_QUEUE_SIZE - waiting);
        if (queued) {
            try {
                if (g_reply_head != 0 && g_replies.size() + n > g_replies.capacity()) {
                    g_replies.erase(g_replies.begin(),
                                    g_replies.begin() + std::ptrdiff_t(g_reply_head));
                    g_reply_head = 0;
                }
                const auto *p = static_cast<const uint8_t *>(data);
                g_replies.insert(g_replies.end(), p, p + n);
            } catch (...) { // no memory for it
                queued = false;
            }
        }
        if (!queued) {
            ++g_replies_dropped;
            return false;
        }
        g_replies_waiting.store(true);
    }
    replies_move_now(clock_type::now());
    return true;
}

size_t conn_take_answers(uint8_t *dst, size_t n) {
    replies_move_now(clock_type::now());
    if (!g_answers_waiting.load())
        return 0;
    size_t count = 0;
    dropped_answers dropped;
    {
        std::lock_guard<std::mutex> guard(g_answer_lock);
        // Answers are a few bytes each and the queue is no larger than a scratch buffer, so the
        // whole queue moves at once; a smaller destination takes a leading part of it.
        count = std::min(n, g_answer_len);
        memcpy(dst, g_answers, count);
        memmove(g_answers, g_answers + count, g_answer_len - count);
        g_answer_len -= count;
        g_answers_waiting.store(g_answer_len != 0);
        // The remote takes answers again: a run of drops ends here.
        if (count != 0)
            dropped = std::exchange(g_answers_dropped, dropped_answers{});
    }
    log_dropped_answers(dropped);
    return count;
}

bool conn_answers_waiting(void) { return g_answers_waiting.load(); }

void conn_remote_wait::note(bool begins) { g_remote_waits.fetch_add(begins ? 1 : -1); }

const conn_capabilities *conn_caps(void) { return &g_type.load()->caps; }

bool conn_transfer_binary_begin(void) {
    const type_ops *ops = g_type.load();
    if (!ops->caps.transfer_forces_binary || conn_binary_mode())
        return false;
    g_binary_before = ops->binary_state != nullptr ? ops->binary_state() : 0;
    conn_binary_mode_on();
    g_transfer_forced_binary = true;
    return true;
}

void conn_transfer_binary_end(void) {
    if (!g_transfer_forced_binary)
        return;
    g_transfer_forced_binary = false;
    if (!conn_connected())
        return;
    const type_ops *ops = g_type.load();
    if (ops->binary_restore != nullptr)
        ops->binary_restore(g_binary_before);
    else
        conn_binary_mode_off();
}

bool conn_binary_sending(void) {
    const type_ops *ops = g_type.load();
    return ops->binary_state != nullptr ? (ops->binary_state() & 2) != 0 : conn_binary_mode();
}

bool conn_connected(void) {
    return conn_state(conn_api.input_thread_running) == 1 &&
           conn_state(conn_api.output_thread_running) == 1;
}

size_t conn_data_waiting(void) {
    guard_ref ref;
    if (!ref || !ring_ready(&conn_inbuf))
        return 0;
    pthread_mutex_lock(&conn_inbuf.mutex);
    size_t held = conn_buf_bytes(&conn_inbuf);
    pthread_mutex_unlock(&conn_inbuf.mutex);
    return held + g_surplus_len.load();
}

size_t conn_wait_data(unsigned int timeout_ms) {
    guard_ref ref;
    if (!ref || !ring_ready(&conn_inbuf))
        return 0;
    size_t held = g_surplus_len.load();
    if (held != 0)
        return held;
    pthread_mutex_lock(&conn_inbuf.mutex);
    if (conn_inbuf.buf != nullptr)
        held = conn_buf_wait_until(&conn_inbuf, 1, timeout_ms, 0, recv_stop) != 0
                   ? conn_buf_bytes(&conn_inbuf)
                   : 0;
    pthread_mutex_unlock(&conn_inbuf.mutex);
    return held + g_surplus_len.load();
}

int conn_recv_upto(void *dst, size_t n, unsigned int timeout_ms) {
    if (dst == nullptr || n == 0)
        return 0;
    n = std::min<size_t>(n, INT_MAX);
    guard_ref ref;
    if (!ref || !ring_ready(&conn_inbuf))
        return 0;
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    if (!g_recv_lock.acquire(deadline, timeout_ms == 0))
        return 0;
    int got = recv_locked(static_cast<uint8_t *>(dst), n,
                          timeout_ms == 0 ? 0 : static_cast<unsigned int>(ms_left(deadline)));
    g_recv_lock.release();
    return got;
}

bool conn_unread(const void *data, size_t n) {
    if (data == nullptr || n == 0)
        return true;
    guard_ref ref;
    if (!ref)
        return false;
    // Readers take their turns: this waits only for a read running on another thread.
    if (!g_recv_lock.acquire(clock_type::now() + std::chrono::seconds(5), false))
        return false;
    bool kept = true;
    try {
        const auto *p = static_cast<const uint8_t *>(data);
        g_surplus.erase(g_surplus.begin(), g_surplus.begin() + std::ptrdiff_t(g_surplus_pos));
        g_surplus.insert(g_surplus.begin(), p, p + n);
        g_surplus_pos = 0;
    } catch (const std::bad_alloc &) {
        conn_diag(qx_log::ERR,
                  "conn_unread: no memory to keep %zu received bytes; they are dropped\n", n);
        kept = false;
    }
    g_surplus_len.store(g_surplus.size() - g_surplus_pos);
    g_recv_lock.release();
    return kept;
}

int conn_send(const void *data, size_t n, unsigned int timeout_ms) {
    return send_common(data, n, timeout_ms, true, false);
}

int conn_send_whole(const void *data, size_t n, unsigned int timeout_ms) {
    return send_common(data, n, timeout_ms, true, true);
}

int conn_send_raw(const void *data, size_t n, unsigned int timeout_ms) {
    return send_common(data, n, timeout_ms, false, false);
}

void conn_binary_mode_on(void) {
    if (conn_api.binary_mode_on != nullptr)
        conn_api.binary_mode_on();
    conn_set_binary_mode(true);
}

void conn_binary_mode_off(void) {
    if (conn_api.binary_mode_off != nullptr)
        conn_api.binary_mode_off();
    conn_set_binary_mode(false);
}

void conn_drain_inbuf(void) {
    if (!ring_ready(&conn_inbuf))
        return;
    uint8_t scratch[1024];
    pthread_mutex_lock(&conn_inbuf.mutex);
    while (conn_buf_get(&conn_inbuf, scratch, sizeof scratch) != 0) {
    }
    pthread_mutex_unlock(&conn_inbuf.mutex);
}

// ---- The entry list ----

namespace {

// Whether a list that could not be opened for want of its name (ENOENT, ENOTDIR) is there all
// the same: its name is (a symbolic link to nothing, or a file made since), or a symbolic link to
// nothing stands on the way to it (a files folder linked to a drive that is not mounted). Such a
// list is out of reach, not new, and an impostor's key must not be taken as a first one. A name
// that is missing from a folder that exists is no list, and nor is a path through a plain file.
bool there_but_out_of_reach(const char *path) {
    struct stat st;
    if (lstat(path, &st) == 0)
        return true;
    if (errno != ENOENT)
        return errno != ENOTDIR;
    // The folders above, nearest first, up to the first that is there.
    std::string name(path);
    for (;;) {
        while (name.size() > 1 && name.back() == '/')
            name.pop_back();
        const size_t slash = name.rfind('/');
        if (slash == std::string::npos)
            return false; // in the working folder, which is there
        name.erase(slash == 0 ? 1 : slash);
        if (lstat(name.c_str(), &st) == 0)
            return S_ISLNK(st.st_mode) && stat(name.c_str(), &st) != 0;
        if (errno != ENOENT)
            return errno != ENOTDIR;
    }
}

} // namespace

conn_list_result conn_read_list(const char *path, char ***list, int *error) {
    *list = nullptr;
    *error = 0;
    if (path == nullptr || path[0] == '\0')
        return CONN_LIST_MISSING;
    FILE *f = fopen(path, "rbe");
    if (f == nullptr) {
        *error = errno;
        if (*error != ENOENT && *error != ENOTDIR)
            return CONN_LIST_UNREADABLE;
        return there_but_out_of_reach(path) ? CONN_LIST_UNREADABLE : CONN_LIST_MISSING;
    }
    errno = 0;
    *list = iniReadBBSList(f, true);
    const int read_error = errno;
    fclose(f);
    if (*list != nullptr)
        return CONN_LIST_READ;
    // A folder opens, and its read fails; so may a file on a failing disk.
    *error = read_error != 0 ? read_error : EIO;
    return CONN_LIST_UNREADABLE;
}

void conn_list_reason(int error, char *text, size_t size) {
    // A list that is there but gives ENOENT on opening is behind a link to nothing: its own
    // name's, or a folder's on its path.
    if (error == ENOENT || error == ENOTDIR)
        safe_snprintf(text, size, "a symbolic link to a file or folder that does not exist");
    else
        safe_strerror(error, text, size);
}

void conn_list_unreadable_text(char *text, size_t size, const char *path, int error) {
    char reason[128];
    conn_list_reason(error, reason, sizeof reason);
    safe_snprintf(text, size, "the list of known server keys could not be read (%s): %s", reason,
                  path);
}
