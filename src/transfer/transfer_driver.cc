// The transfer record, the cancel test with its deadlines, the progress callbacks, the starts of
// a ZMODEM and an X/YMODEM session on the link's terms, and the tidy-up at a transfer's end.
#include <time.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <cstring>

#include "quillex/conn_internal.h"
#include "transfer/transfer_internal.h"

transfer_session g_transfer;

std::atomic<bool> g_zmodem_8k{false};
long g_xm_mode = 0;
int64_t g_last_progress_ms = 0;
int64_t g_progress_high_water = -1;
bool g_eof_delivered = false;
int g_eof_wait_secs = 0;
int64_t g_eof_deadline = 0;
bool g_eof_completed_on_timeout = false;
int64_t g_zfin_deadline = 0;
int64_t g_rx_moved_ms = 0;
int64_t g_rx_idle_ms = 0;
bool g_rx_stalled = false;

namespace {
int64_t g_rx_position = -1; // the received file position last seen by the stall watch
} // namespace

namespace {

std::atomic<bool> g_transfer_running{false};

constexpr int64_t EOF_WAIT_SIZE_LIMIT = 0x6D00000; // 109 MiB
// The end-of-file deadline falls this long after the announced wait.
constexpr int EOF_GRACE_SECS = 5;

// Binary mode for the transfer, when the link's type asks for it (the connection layer restores
// at the end only what it switched on).
void force_binary_mode() {
    if (conn_transfer_binary_begin())
        transfer_log('I', "Forcing Telnet binary mode for the duration of the transfer");
}

} // namespace

int64_t transfer_now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool transfer_claim() {
    bool expected = false;
    return g_transfer_running.compare_exchange_strong(expected, true);
}

void transfer_release() {
    transfer_log_end();
    g_transfer_running.store(false);
}

bool transfer_cancel_requested() {
    std::lock_guard<std::recursive_mutex> guard(g_transfer.xfer_lock);
    return g_transfer.xfer_cancel != 0;
}

bool transfer_cancel_check() {
    const int64_t now = transfer_now_ms();
    if (g_zfin_deadline != 0 && now > g_zfin_deadline)
        return true;
    if (g_eof_deadline != 0 && now > g_eof_deadline) {
        if (!g_eof_completed_on_timeout) {
            g_eof_completed_on_timeout = true;
            transfer_log('W',
                         "No acknowledgement of ZEOF after %d seconds. The whole file was sent, so "
                         "this counts as delivered -- closing instead of re-sending it.",
                         g_eof_wait_secs);
        }
        return true;
    }
    if (g_rx_moved_ms != 0 && now - g_rx_moved_ms > g_rx_idle_ms) {
        if (!g_rx_stalled) {
            g_rx_stalled = true;
            transfer_log('E',
                         "No progress in the file for %d seconds - giving up. The board keeps the "
                         "transfer open without sending file data.",
                         int(g_rx_idle_ms / 1000));
        }
        return true;
    }
    if (g_last_progress_ms != 0 && now - g_last_progress_ms > WATCHDOG_MS) {
        transfer_log('E',
                     "IDLE WATCHDOG: no transfer progress for %d seconds - giving up. The board "
                     "stopped answering; if the file shows as received on the board, it arrived "
                     "and only the handshake was lost.",
                     int(WATCHDOG_MS / 1000));
        return true;
    }
    return transfer_cancel_requested();
}

void transfer_reset_eof_state() {
    g_eof_delivered = false;
    g_eof_wait_secs = 0;
    g_eof_deadline = 0;
    g_eof_completed_on_timeout = false;
    g_progress_high_water = -1;
}

// ---- Progress ----

namespace {

// While sending, reports each change of the block size and keeps the largest one sent.
void note_block_size(uint32_t block) {
    if (block == g_diag.last_block)
        return;
    char size[32];
    format_block_size(size, sizeof size, block);
    if (block < g_diag.last_block)
        transfer_log('G', "Block size dropped to %s after an error", size);
    else
        transfer_log('G', "Block size now %s", size);
    g_diag.last_block = block;
    g_diag.largest_tx = std::max(g_diag.largest_tx, block);
}

// The first time a sent file's last byte goes out: the receiver gets a time to acknowledge that
// grows with the size, and the idle watchdog gives way to that wait.
//
// The deadline, not the engine, ends that wait. The engine takes a time-out for a lost
// acknowledgement and streams the file again from the last acknowledged position, which is what
// the deadline exists to prevent; so the engine's own wait is set a second beyond the deadline,
// and the cancel poll it makes after every silent second ends it first.
void start_eof_wait(int64_t size) {
    g_eof_delivered = true;
    int wait = size < EOF_WAIT_SIZE_LIMIT ? 60 + 5 * int(size >> 20) : 600;
    g_eof_wait_secs = wait;
    g_last_progress_ms = 0;
    g_transfer.zm.recv_timeout = uint32_t(wait + EOF_GRACE_SECS + 1);
    g_eof_deadline = transfer_now_ms() + int64_t(wait + EOF_GRACE_SECS) * 1000;
    transfer_log('I',
                 "Whole file delivered (%lld bytes); waiting up to %d seconds for the receiver to "
                 "acknowledge",
                 static_cast<long long>(size), wait);
}

// The debug line "Progress: %lld / %lld - %s", put together by hand: it is written once per
// subpacket.
void log_progress(int64_t position, int64_t size, const char *name) {
    char pos_text[24], size_text[24];
    const size_t pos_len =
        size_t(std::to_chars(pos_text, pos_text + sizeof pos_text, position).ptr - pos_text);
    const size_t size_len =
        size_t(std::to_chars(size_text, size_text + sizeof size_text, size).ptr - size_text);
    std::string_view parts[] = {
        "Progress: ", {pos_text, pos_len}, " / ", {size_text, size_len}, " - ", name};
    char text[512];
    size_t used = 0;
    for (std::string_view part : parts) {
        size_t n = std::min(part.size(), sizeof text - 1 - used);
        memcpy(text + used, part.data(), n);
        used += n;
    }
    text[used] = '\0';
    transfer_log_text('D', text);
}

} // namespace

void transfer_watch_download(uint32_t idle_secs) {
    g_rx_position = -1;
    g_rx_stalled = false;
    g_rx_idle_ms = int64_t(idle_secs) * 1000;
    g_rx_moved_ms = transfer_now_ms();
}

void zmodem_progress_cb(void *, int64_t position) {
    zmodem_state &zm = g_transfer.zm;
    // Any move counts, also the step back to the start of the next file.
    if (g_rx_moved_ms != 0 && position != g_rx_position) {
        g_rx_position = position;
        g_rx_moved_ms = transfer_now_ms();
    }
    if (position > g_progress_high_water) {
        g_progress_high_water = position;
        if (g_last_progress_ms != 0)
            g_last_progress_ms = transfer_now_ms();
    }
    transfer_state state;
    {
        std::lock_guard<std::recursive_mutex> guard(g_transfer.xfer_lock);
        state = g_transfer.xfer_state;
        g_transfer.xfer_progress.bytes_done = position;
        g_transfer.xfer_progress.bytes_total = zm.current_file_size;
        if (zm.current_file_name[0] != '\0') {
            size_t n = strnlen(zm.current_file_name, TRANSFER_NAME_SIZE - 1);
            memcpy(g_transfer.file_name, zm.current_file_name, n);
            g_transfer.file_name[n] = '\0';
        }
    }
    if (g_diag.active) {
        if (position > g_diag.last_pos)
            g_diag.bytes_moved += uint64_t(position - g_diag.last_pos);
        g_diag.last_pos = position;
        if (state == TRANSFER_SENDING)
            note_block_size(zm.block_size);
    }
    if (state == TRANSFER_SENDING && !g_eof_delivered && zm.current_file_size > 0 &&
        position >= zm.current_file_size)
        start_eof_wait(zm.current_file_size);
    log_progress(position, zm.current_file_size, zm.current_file_name);
}

void xmodem_progress_cb(void *, uint32_t, int64_t offset, int64_t size, time_t) {
    std::lock_guard<std::recursive_mutex> guard(g_transfer.xfer_lock);
    g_transfer.xfer_progress.bytes_done = offset;
    g_transfer.xfer_progress.bytes_total = size < 2147483647 ? size : 0;
}

// ---- Session starts ----

void zmodem_begin_session() {
    transfer_io_begin();
    transfer_reset_eof_state();
    zmodem_state &zm = g_transfer.zm;
    zmodem_init(&zm, &g_transfer, zmodem_lputs_cb, zmodem_progress_cb, zmodem_send_byte_cb,
                zmodem_recv_byte_cb, zmodem_is_connected_cb, zmodem_is_cancelled_cb,
                zmodem_data_waiting_cb, zmodem_flush_cb);
    zm.send_run = zmodem_send_run_cb;
    zm.recv_peek = zmodem_recv_peek_cb;
    zm.recv_skip = zmodem_recv_skip_cb;
    zm.max_errors = 10;
    zm.log_level = &g_transfer.log_level;
    zm.recv_bufsize = 0;
    if (g_zmodem_8k.load()) {
        zm.max_block_size = 8192;
        transfer_log('I', "ZMODEM 8K blocks enabled (uploads grow 1K -> %u)", zm.max_block_size);
    }
    zm.escape_telnet_iac = true;
    zm.escape_cr = true;
    const conn_capabilities *link = conn_caps();
    zm.send_timeout = zm.recv_timeout = link->transfer_timeout_s;
    transfer_log('I', "ZMODEM session started for %s (IAC and CR escaped, %us timeouts)",
                 link->link_name, link->transfer_timeout_s);
    force_binary_mode();
    diag_begin();
    const bool binary = !link->transfer_forces_binary || conn_binary_sending();
    transfer_log('G',
                 "Link: %s, binary mode %s, IAC escaping %s, CR escaping %s, timeouts %us, uploads "
                 "up to %s blocks",
                 link->link_name, binary ? "on" : "not agreed yet",
                 zm.escape_telnet_iac ? "on" : "off", zm.escape_cr ? "on" : "off", zm.recv_timeout,
                 zm.max_block_size >= 8192 ? "8K" : "1K");
}

void xmodem_begin_session(long mode) {
    g_xm_mode = mode;
    transfer_io_begin();
    transfer_reset_eof_state();
    xmodem_state &xm = g_transfer.xm;
    xmodem_init(&xm, &xm, &g_xm_mode, zmodem_lputs_cb, xmodem_progress_cb, zmodem_send_byte_cb,
                zmodem_recv_byte_cb, zmodem_is_connected_cb, zmodem_is_cancelled_cb,
                xmodem_flush_cb);
    xm.max_errors = 10;
    xm.log_level = &g_transfer.log_level;
    const conn_capabilities *link = conn_caps();
    xm.ack_timeout = xm.send_timeout = xm.recv_timeout = link->transfer_timeout_s;
    if (mode & XM_128B) {
        xm.block_size = 128;
        if (mode & XM_SEND)
            xm.max_block_size = 128;
    }
    force_binary_mode();
    transfer_log('I', "X/YMODEM session started: mode=0x%lx block_size=%u (%s)", mode,
                 xm.block_size, link->link_name);
}

void transfer_tidy_up(bool zmodem) {
    if (zmodem)
        diag_end();
    g_last_progress_ms = 0;
    g_rx_moved_ms = 0;
    transfer_flush_or_drop();
    transfer_io_end();
    conn_transfer_binary_end();
}
