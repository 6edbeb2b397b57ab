// The transfer family's life cycle, settings, getters, cancel request, log reads and upload
// batch. The transfers themselves are in transfer_zmodem.cc and transfer_xmodem.cc.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "quillex/conn_internal.h"
#include "transfer/transfer_internal.h"

// Exposes the transfer family's C-callable entry points and the helpers the transfer code shares.
// Every read or write of g_transfer's shared fields and of the upload batch holds the recursive
// xfer_lock, so a getter on one thread sees consistent values while a transfer updates them on
// another. quillex_transfer_init must run first: it prepares the ZMODEM state and raises the
// initialized mark, which transfer_refusal, quillex_set_download_dir and quillex_transfer_cancel
// check. A transfer starts only through transfer_claim_idle. Upload paths are queued into a fixed
// batch that the transfer code reads back by index.
std::atomic<bool> g_transfer_initialized{false};

namespace {

// 8 CAN, then 10 BS to rub them out on a remote that echoes.
const uint8_t cancel_seq[18] = {0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x08,
                                0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08};

// A fixed table of queued paths in which only the first count entries are valid. Adding stops at
// UPLOAD_BATCH_MAX, and clearing only sets count back to zero.
struct upload_batch {
    char paths[UPLOAD_BATCH_MAX][TRANSFER_PATH_SIZE];
    int count;
};

upload_batch g_upload_batch; // under xfer_lock

using lock_guard = std::lock_guard<std::recursive_mutex>;

// Copies at most size-1 characters, always adds the terminator and returns the length copied. For
// example, "report.zip" into a 5-byte buffer gives "repo" and returns 4. A null buffer or a size
// below 1 returns 0 and writes nothing.
int copy_text(const char *text, char *buffer, int size) {
    if (buffer == nullptr || size < 1)
        return 0;
    size_t n = strnlen(text, size_t(size) - 1);
    memcpy(buffer, text, n);
    buffer[n] = '\0';
    return int(n);
}

} // namespace

// ---- Shared by the transfer exports ----

int transfer_refusal() {
    // The checks run in a fixed order, so an uninitialized system reports -1 even when
    // disconnected. A result of 0 means a transfer may go ahead.
    if (!g_transfer_initialized.load()) {
        transfer_log('E', "Transfer system not initialized");
        return -1;
    }
    if (!conn_connected()) {
        transfer_log('E', "Not connected");
        return -2;
    }
    return 0;
}

bool transfer_claim_idle() {
    lock_guard guard(g_transfer.xfer_lock);
    // Both tests run under the lock: the state must be idle and the atomic claim must succeed, so
    // two callers racing here cannot both start. The log opens only for the winner.
    if (g_transfer.xfer_state == TRANSFER_IDLE && transfer_claim()) {
        transfer_log_begin();
        return true;
    }
    transfer_log('E', "Transfer already in progress");
    return false;
}

void transfer_set_error(const char *format, ...) {
    lock_guard guard(g_transfer.xfer_lock);
    va_list args;
    va_start(args, format);
    // vsnprintf cuts an over-long message to fit xfer_error. Any non-empty result makes
    // transfer_error_set report true.
    vsnprintf(g_transfer.xfer_error, sizeof g_transfer.xfer_error, format, args);
    va_end(args);
}

bool transfer_error_set() {
    lock_guard guard(g_transfer.xfer_lock);
    return g_transfer.xfer_error[0] != '\0';
}

void transfer_set_state(transfer_state state) {
    lock_guard guard(g_transfer.xfer_lock);
    g_transfer.xfer_state = state;
}

// The copy is made under the lock, so a concurrent clear or add cannot change the path while it is
// being copied. An index outside 0..count-1 returns false and leaves out untouched.
bool transfer_batch_path(int index, char *out, size_t size) {
    lock_guard guard(g_transfer.xfer_lock);
    if (index < 0 || index >= g_upload_batch.count)
        return false;
    snprintf(out, size, "%s", g_upload_batch.paths[index]);
    return true;
}

int transfer_batch_count() {
    lock_guard guard(g_transfer.xfer_lock);
    return g_upload_batch.count;
}

// ---- Exports ----

int quillex_transfer_init(void) noexcept {
    transfer_log('D', "quillex_transfer_init called");
    lock_guard guard(g_transfer.xfer_lock);
    // A repeated call still reports success, but it does not run zmodem_init again and leaves the
    // existing state as it is.
    if (g_transfer_initialized.load()) {
        transfer_log('I', "Transfer system already initialized");
        return 1;
    }
    zmodem_state &zm = g_transfer.zm;
    zmodem_init(&zm, &g_transfer, zmodem_lputs_cb, zmodem_progress_cb, zmodem_send_byte_cb,
                zmodem_recv_byte_cb, zmodem_is_connected_cb, zmodem_is_cancelled_cb,
                zmodem_data_waiting_cb, zmodem_flush_cb);
    zm.max_errors = 10;
    zm.escape_telnet_iac = true;
    // These are only defaults. zmodem_begin_session sets each session's timeouts from the link's
    // capabilities and turns on CR escaping as well.
    zm.send_timeout = zm.recv_timeout = 10;
    zm.recv_bufsize = 0;
    g_transfer.log_level = TRANSFER_LOG_LEVEL;
    zm.log_level = &g_transfer.log_level;
    g_transfer.xfer_state = TRANSFER_IDLE;
    g_transfer.xfer_cancel = 0;
    // The mark is raised last, after the state is set to idle and the cancel flag to 0, and all of
    // this happens under the lock.
    g_transfer_initialized.store(true);
    transfer_log('I', "Transfer system initialized successfully");
    return 1;
}

// The lock is a process-wide object and is never destroyed, so a getter or a transfer on another
// thread can never meet a destroyed lock; only the mark goes.
void quillex_transfer_cleanup(void) noexcept {
    transfer_log('D', "quillex_transfer_cleanup called");
    lock_guard guard(g_transfer.xfer_lock);
    // Only the mark is cleared. The state, the upload batch and the download directory stay as
    // they are.
    g_transfer_initialized.store(false);
}

void quillex_transfer_reset(void) noexcept {
    transfer_log('D', "quillex_transfer_reset called");
    lock_guard guard(g_transfer.xfer_lock);
    // Returns every value a getter reports to empty, and also the largest received block. The
    // running flag and the upload batch are left alone.
    g_transfer.xfer_state = TRANSFER_IDLE;
    g_transfer.xfer_cancel = 0;
    g_transfer.file_index = 0;
    g_transfer.file_count = 0;
    g_transfer.file_name[0] = '\0';
    g_transfer.xfer_error[0] = '\0';
    g_transfer.xfer_progress = transfer_progress{0, 0};
    g_diag.largest_rx.store(0);
}

void quillex_set_download_dir(const char *path) noexcept {
    transfer_log('D', "quillex_set_download_dir called");
    if (!g_transfer_initialized.load())
        return;
    if (path == nullptr) {
        transfer_log('E', "Download directory was not set");
        return;
    }
    // A longer path cut to fit would name another directory.
    if (strlen(path) >= TRANSFER_DIR_SIZE) {
        transfer_log('E', "Download directory was not set: the path is longer than %zu characters",
                     TRANSFER_DIR_SIZE - 1);
        return;
    }
    lock_guard guard(g_transfer.xfer_lock);
    snprintf(g_transfer.download_dir, sizeof g_transfer.download_dir, "%s", path);
    transfer_log('I', "Download directory set to: %s", g_transfer.download_dir);
}

int quillex_zmodem_set_8k(int flag) noexcept {
    transfer_log('D', "quillex_zmodem_set_8k called");
    // Only the flag is stored. zmodem_begin_session reads it when the next ZMODEM session starts,
    // so a session already running keeps its block size.
    g_zmodem_8k.store(flag != 0);
    return flag != 0 ? 1 : 0;
}

uint32_t quillex_zmodem_largest_rx_block(void) noexcept {
    transfer_log('D', "quillex_zmodem_largest_rx_block called");
    return g_diag.largest_rx.load();
}

void quillex_upload_queue_clear(void) noexcept {
    transfer_log('D', "quillex_upload_queue_clear called");
    {
        lock_guard guard(g_transfer.xfer_lock);
        g_upload_batch.count = 0;
    }
    transfer_log('I', "Upload queue cleared");
}

int quillex_upload_queue_add(const char *path) noexcept {
    transfer_log('D', "quillex_upload_queue_add called");
    if (path == nullptr) {
        transfer_log('E', "upload_queue_add: NULL path");
        return -1;
    }
    // A longer path cut to fit would name another file.
    if (strlen(path) >= TRANSFER_PATH_SIZE) {
        transfer_log('E', "upload_queue_add: path longer than %zu characters",
                     TRANSFER_PATH_SIZE - 1);
        return -1;
    }
    lock_guard guard(g_transfer.xfer_lock);
    // A full queue refuses the path instead of overwriting one. Otherwise the call returns the new
    // count, which is 1-based: the third add returns 3.
    if (g_upload_batch.count >= UPLOAD_BATCH_MAX) {
        transfer_log('E', "upload_queue_add: queue full (max %d)", UPLOAD_BATCH_MAX);
        return -1;
    }
    snprintf(g_upload_batch.paths[g_upload_batch.count], TRANSFER_PATH_SIZE, "%s", path);
    int count = ++g_upload_batch.count;
    transfer_log('I', "Upload queued (%d): %s", count, path);
    return count;
}

int quillex_upload_queue_count(void) noexcept {
    transfer_log('D', "quillex_upload_queue_count called");
    return transfer_batch_count();
}

// The cancel sequence goes to the remote only while a transfer runs: sent to an idle session it
// would only put CANs and backspaces into whatever the board shows.
int quillex_transfer_cancel(void) noexcept {
    transfer_log('D', "quillex_transfer_cancel called");
    bool running;
    {
        lock_guard guard(g_transfer.xfer_lock);
        // The flag is raised even when no transfer is running. Only init or reset sets it back to
        // 0.
        g_transfer.xfer_cancel = 1;
        running = g_transfer.xfer_state == TRANSFER_RECEIVING ||
                  g_transfer.xfer_state == TRANSFER_SENDING;
    }
    // When the sequence is not sent, the function returns 0. Otherwise it returns conn_send's
    // result for the 18 bytes, with 1000 as the limit passed to it.
    if (!running || !g_transfer_initialized.load() || !conn_connected())
        return 0;
    return conn_send(cancel_seq, sizeof cancel_seq, 1000);
}

transfer_state quillex_get_transfer_state(void) noexcept {
    transfer_log('D', "quillex_get_transfer_state called");
    lock_guard guard(g_transfer.xfer_lock);
    return g_transfer.xfer_state;
}

int quillex_get_transfer_progress(transfer_progress *progress) noexcept {
    transfer_log('D', "quillex_get_transfer_progress called");
    if (progress == nullptr)
        return 0;
    lock_guard guard(g_transfer.xfer_lock);
    *progress = g_transfer.xfer_progress;
    return 1;
}

int quillex_get_transfer_file_index(int32_t *file_index, uint32_t *file_count) noexcept {
    transfer_log('D', "quillex_get_transfer_file_index called");
    if (file_index == nullptr || file_count == nullptr)
        return 0;
    lock_guard guard(g_transfer.xfer_lock);
    *file_index = g_transfer.file_index;
    *file_count = g_transfer.file_count;
    return 1;
}

int quillex_get_transfer_filename(char *buffer, int size) noexcept {
    transfer_log('D', "quillex_get_transfer_filename called");
    lock_guard guard(g_transfer.xfer_lock);
    return copy_text(g_transfer.file_name, buffer, size);
}

int quillex_get_transfer_error(char *buffer, int size) noexcept {
    transfer_log('D', "quillex_get_transfer_error called");
    lock_guard guard(g_transfer.xfer_lock);
    return copy_text(g_transfer.xfer_error, buffer, size);
}

int quillex_get_transfer_log(char *buffer, int size) noexcept {
    transfer_log('D', "quillex_get_transfer_log called");
    // uilog_take decides how much of the log goes into the buffer and what the return value
    // counts.
    return uilog_take(buffer, size);
}

void quillex_clear_transfer_log(void) noexcept {
    transfer_log('D', "quillex_clear_transfer_log called");
    uilog_clear();
}
