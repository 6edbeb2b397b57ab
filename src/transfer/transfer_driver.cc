// The transfer record, the cancel test with its deadlines, the progress callbacks, the starts of
// a ZMODEM and an X/YMODEM session, telnet binary forcing and the tidy-up at a transfer's end.
#include <time.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <cstring>

#include "bridge/bridge_internal.h"
#include "quillex/conn_internal.h"
#include "quillex/telnet_io.h"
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

namespace {

// Telnet binary mode forced on for this transfer, and which directions were on before it, so that
// the end of the transfer switches off only what the transfer switched on.
bool g_restore_binary_mode = false;
bool g_binary_rx_was_on = false; // the peer already sent binary (WILL BINARY agreed)
bool g_binary_tx_was_on = false; // we already sent binary (DO BINARY agreed)

std::atomic<bool> g_transfer_running{false};

constexpr int64_t EOF_WAIT_SIZE_LIMIT = 0x6D00000; // 109 MiB
// The end-of-file deadline falls this long after the announced wait.
constexpr int EOF_GRACE_SECS = 5;

bool ssh_link() {
    int32_t type = g_bbs_config.connection_type;
    return type == CONN_TYPE_SSH || type == CONN_TYPE_SSHNA;
}

bool telnet_family() { return conn_api.binary_mode_off == telnet_binary_mode_off; }

uint8_t option_state(const uint8_t &entry) { return std::atomic_ref<const uint8_t>(entry).load(); }

// Forces telnet binary mode on for a link that does not run it in both directions yet.
void force_binary_mode() {
    if (conn_binary_mode())
        return;
    transfer_log('I', "Forcing Telnet binary mode for the duration of the transfer");
    g_binary_rx_was_on = option_state(telnet_remote_option[telnet::BINARY]) == telnet::WILL;
    g_binary_tx_was_on = option_state(telnet_local_option[telnet::BINARY]) == telnet::DO;
    conn_binary_mode_on();
    g_restore_binary_mode = true;
}

// Switches off again only the directions the transfer switched on.
void restore_binary_mode() {
    if (!g_restore_binary_mode)
        return;
    g_restore_binary_mode = false;
    if (!conn_connected())
        return;
    if (!telnet_family()) {
        conn_binary_mode_off();
        return;
    }
    if (!g_binary_rx_was_on)
        request_telnet_opt(telnet::DONT, telnet::BINARY);
    if (!g_binary_tx_was_on)
        request_telnet_opt(telnet::WONT, telnet::BINARY);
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

void zmodem_progress_cb(void *, int64_t position) {
    zmodem_state &zm = g_transfer.zm;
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
    const bool ssh = ssh_link();
    if (ssh) {
        zm.send_timeout = zm.recv_timeout = 30;
        transfer_log('I', "ZMODEM session started for SSH (IAC and CR escaped, 30s timeouts)");
    } else {
        zm.send_timeout = zm.recv_timeout = 10;
        transfer_log('I', "ZMODEM session started for Telnet (IAC and CR escaped, 10s timeouts)");
        force_binary_mode();
    }
    diag_begin();
    const bool binary = ssh || option_state(telnet_local_option[telnet::BINARY]) == telnet::DO;
    transfer_log('G',
                 "Link: %s, binary mode %s, IAC escaping %s, CR escaping %s, timeouts %us, uploads "
                 "up to %s blocks",
                 ssh ? "SSH" : "Telnet", binary ? "on" : "not agreed yet",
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
    const bool ssh = ssh_link();
    const uint32_t timeout = ssh ? 30 : 10;
    xm.ack_timeout = xm.send_timeout = xm.recv_timeout = timeout;
    if (mode & XM_128B) {
        xm.block_size = 128;
        if (mode & XM_SEND)
            xm.max_block_size = 128;
    }
    if (!ssh)
        force_binary_mode();
    transfer_log('I', "X/YMODEM session started: mode=0x%lx block_size=%u %s", mode, xm.block_size,
                 ssh ? "(SSH)" : "(Telnet)");
}

void transfer_tidy_up(bool zmodem) {
    if (zmodem)
        diag_end();
    g_last_progress_ms = 0;
    transfer_flush_or_drop();
    transfer_io_end();
    restore_binary_mode();
}
