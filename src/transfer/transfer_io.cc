// Bytes in and out of a running transfer: the staging buffer flushed with one conn_send, the
// receive look-ahead filled in chunks, the engine callbacks built on them, and the hand-back of
// bytes read past the end of a transfer.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "quillex/conn_internal.h"
#include "transfer/transfer_internal.h"

namespace {

// Staging of outgoing bytes (transfer thread only).
uint8_t g_tx_buf[TX_BUF_SIZE];
size_t g_tx_buf_len = 0;

// Look-ahead of received bytes (transfer thread only): [g_rx_pending_pos, g_rx_pending_len).
uint8_t g_rx_pending[RX_LOOKAHEAD_SIZE];
size_t g_rx_pending_len = 0;
size_t g_rx_pending_pos = 0;
// The cancel test found nothing since the current chunk arrived: the cancel callback answers
// false from memory until the chunk is used up. A positive answer is never remembered, so a
// deadline that the driver resets cannot linger.
bool g_rx_clear_checked = false;
// Running count of receive calls made while the link was down (for the error line).
unsigned g_recv_down_calls = 0;

// conn_connected(), inline: it is asked once per byte sent.
inline bool link_up() {
    return conn_state(conn_api.input_thread_running) == 1 &&
           conn_state(conn_api.output_thread_running) == 1;
}

constexpr unsigned RECV_TIMEOUT_CAP_SECS = 4000000;
// Longest single wait on the connection: a cancel request from another thread is seen within it.
constexpr unsigned RECV_SLICE_MS = 50;
constexpr unsigned DATA_WAIT_STEP_MS = 10;

// Flush (staged bytes present, connected): one conn_send, and the staged length becomes 0
// whatever happens.
void flush_tx() {
    size_t len = g_tx_buf_len;
    g_tx_buf_len = 0;
    if (len == 0)
        return;
    int sent = conn_send(g_tx_buf, len, 120000);
    if (sent <= 0)
        transfer_log('E', "flush_tx: conn_send accepted 0 of %zu bytes - dropping (link is dead)",
                     len);
    else if (static_cast<size_t>(sent) < len)
        transfer_log('E',
                     "flush_tx: short write -- conn_send queued %d of >=%zu bytes; connection has "
                     "stalled, abandoning the staged bytes",
                     sent, len);
}

// Takes a chunk into the look-ahead; its first byte.
int take_chunk(int got) {
    g_rx_pending_len = static_cast<size_t>(got);
    g_rx_pending_pos = 1;
    g_rx_clear_checked = false;
    g_diag.last_rx_ms = transfer_now_ms();
    return g_rx_pending[0];
}

// Fills the look-ahead from the connection, waiting up to timeout_secs for the first byte.
// Returns the first byte, or -1 at the deadline, on a read error, when the connection dropped
// or when the host asked to cancel. What is already there is taken without a wait; before any
// wait the staged bytes (and the gathered debug lines) go out.
int refill(unsigned timeout_secs) {
    if (link_up()) {
        int got = conn_recv_upto(g_rx_pending, sizeof g_rx_pending, 0);
        if (got > 0)
            return take_chunk(got);
    }
    transfer_flush_or_drop();
    transfer_log_flush();
    if (!conn_connected()) {
        transfer_log('E', "recv_byte: conn_connected() returned false! (call #%u)",
                     ++g_recv_down_calls);
        return -1;
    }
    const int64_t deadline =
        transfer_now_ms() + int64_t(std::min(timeout_secs, RECV_TIMEOUT_CAP_SECS)) * 1000;
    for (;;) {
        int64_t left = deadline - transfer_now_ms();
        unsigned wait =
            left <= 0 ? 0u : static_cast<unsigned>(std::min<int64_t>(left, RECV_SLICE_MS));
        int got = conn_recv_upto(g_rx_pending, sizeof g_rx_pending, wait);
        if (got > 0)
            return take_chunk(got);
        if (got < 0 || left <= 0 || !conn_connected() || transfer_cancel_requested())
            return -1;
    }
}

} // namespace

void transfer_flush_or_drop() {
    if (g_tx_buf_len == 0)
        return;
    if (conn_connected())
        flush_tx();
    else
        g_tx_buf_len = 0;
}

void transfer_io_begin() {
    g_tx_buf_len = 0;
    g_rx_pending_len = g_rx_pending_pos = 0;
    g_rx_clear_checked = false;
}

// What the board sent after the transfer's last byte (the next menu, a prompt) was read into the
// look-ahead with the transfer's bytes. It goes back to the connection layer, in front of anything
// newer, where the terminal's next read finds it -- or the next transfer's, when the board starts
// one at once.
void transfer_io_end() {
    if (g_rx_pending_pos < g_rx_pending_len)
        conn_unread(g_rx_pending + g_rx_pending_pos, g_rx_pending_len - g_rx_pending_pos);
    g_tx_buf_len = 0;
    g_rx_pending_len = g_rx_pending_pos = 0;
    g_rx_clear_checked = false;
}

// ---- Engine callbacks ----

int zmodem_send_byte_cb(void *, uint8_t byte, unsigned) {
    if (!link_up())
        return -1;
    g_tx_buf[g_tx_buf_len++] = byte;
    if (g_tx_buf_len == sizeof g_tx_buf)
        transfer_flush_or_drop();
    return 0;
}

// Bytes the engine codes in bulk go into the staging buffer as byte sends would, with a flush
// each time it fills.
int zmodem_send_run_cb(void *, const uint8_t *data, size_t n, unsigned) {
    if (!link_up())
        return -1;
    while (n != 0) {
        size_t k = std::min(n, sizeof g_tx_buf - g_tx_buf_len);
        memcpy(g_tx_buf + g_tx_buf_len, data, k);
        g_tx_buf_len += k;
        data += k;
        n -= k;
        if (g_tx_buf_len == sizeof g_tx_buf) {
            transfer_flush_or_drop();
            if (n != 0 && !link_up())
                return -1;
        }
    }
    return 0;
}

// The hot path: one array read while the look-ahead holds bytes.
int zmodem_recv_byte_cb(void *, unsigned timeout_secs) {
    if (g_rx_pending_pos < g_rx_pending_len)
        return g_rx_pending[g_rx_pending_pos++];
    return refill(timeout_secs);
}

// The engine's view of the look-ahead for decoding whole runs; never waits (the engine's byte
// reads do the waiting).
size_t zmodem_recv_peek_cb(void *, const uint8_t **data) {
    *data = g_rx_pending + g_rx_pending_pos;
    return g_rx_pending_len - g_rx_pending_pos;
}

void zmodem_recv_skip_cb(void *, size_t n) {
    g_rx_pending_pos += std::min(n, g_rx_pending_len - g_rx_pending_pos);
}

bool zmodem_is_connected_cb(void *) {
    if (conn_connected())
        return true;
    transfer_log('E', "is_connected_cb: returning FALSE!");
    return false;
}

bool zmodem_is_cancelled_cb(void *) {
    if (g_rx_clear_checked && g_rx_pending_pos < g_rx_pending_len)
        return false;
    bool cancelled = transfer_cancel_check();
    g_rx_clear_checked = !cancelled;
    return cancelled;
}

bool zmodem_data_waiting_cb(void *, unsigned timeout_secs) {
    if (g_rx_pending_pos < g_rx_pending_len)
        return true;
    // A look without waiting (the sender checking its back channel between subpackets) needs no
    // flush: nothing is waited for, and the staged bytes go out with the next flush.
    if (timeout_secs != 0) {
        transfer_flush_or_drop();
        transfer_log_flush();
    }
    if (!conn_connected())
        return false;
    const int64_t limit = int64_t(std::min(timeout_secs, RECV_TIMEOUT_CAP_SECS)) * 1000;
    for (int64_t waited = 0; waited < limit; waited += DATA_WAIT_STEP_MS) {
        if (conn_data_waiting() != 0)
            return true;
        if (transfer_cancel_requested())
            return false;
        usleep(DATA_WAIT_STEP_MS * 1000);
    }
    return conn_data_waiting() != 0;
}

// Inside a frame that goes on (after a ZCRCG or ZCRCQ subpacket) the receiver waits for nothing
// in particular, so the bytes stay staged until the buffer fills or the sender waits for input:
// one conn_send per 16 KiB instead of one per subpacket. Every other flush goes out at once.
int zmodem_flush_cb(zmodem_state *zm) {
    if (zm != nullptr && zm->frame_in_transit && conn_connected())
        return 0;
    transfer_flush_or_drop();
    return 0;
}

int xmodem_flush_cb(xmodem_state *) {
    transfer_flush_or_drop();
    return 0;
}
