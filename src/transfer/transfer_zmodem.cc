// The ZMODEM exports: receive a batch into the download directory, send one file, send the
// upload batch. Each runs its transfer to the end on the calling thread.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "quillexcore/files.h"
#include "transfer/transfer_internal.h"

namespace {

using lock_guard = std::lock_guard<std::recursive_mutex>;

// Read in 64 KiB pieces: the engine takes a subpacket (1 to 8 KiB) at a time, and the stream's
// default buffer would make that one system call per 4 KiB.
constexpr size_t UPLOAD_READ_BUFFER = 65536;

// Returns null when either open or fdopen fails, closing the descriptor in the latter case. Full
// buffering with UPLOAD_READ_BUFFER is set before any read.
FILE *open_for_upload(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    FILE *fp = fdopen(fd, "rb");
    if (fp == nullptr) {
        close(fd);
        return nullptr;
    }
    setvbuf(fp, nullptr, _IOFBF, UPLOAD_READ_BUFFER);
    return fp;
}

// The name a file is offered under: what follows the last '/' or '\'.
const char *offered_name(const char *path) {
    // Used both as the name sent to the receiver and as the progress name in a batch.
    const char *name = path;
    for (const char *p = path; *p != '\0'; p++)
        if (*p == '/' || *p == '\\')
            name = p + 1;
    return name;
}

// A send's end-of-file wait ran out: the whole file went out, so it counts as delivered.
bool delivered_on_timeout() { return g_eof_completed_on_timeout && !transfer_cancel_requested(); }

// After the last file: the ZFIN exchange, briefly, since the data is already delivered.
void closing_exchange() {
    // The ZFIN wait gets one error, at most 5 of recv_timeout's units, and a deadline. All of
    // these are restored or cleared after the wait.
    zmodem_state &zm = g_transfer.zm;
    const uint32_t saved_errors = zm.max_errors;
    const uint32_t saved_timeout = zm.recv_timeout;
    zm.max_errors = 1;
    if (zm.recv_timeout > 5)
        zm.recv_timeout = 5;
    g_zfin_deadline = transfer_now_ms() + ZFIN_WAIT_MS;
    int r = zmodem_get_zfin(&zm);
    zm.max_errors = saved_errors;
    zm.recv_timeout = saved_timeout;
    g_zfin_deadline = 0;
    // Clears any cancel the shortened wait set on the engine, so the following outcome check does
    // not report it.
    zm.cancelled = false;
    if (r != ZFIN)
        transfer_log('W',
                     "No ZFIN from the receiver; the file was already delivered, closing anyway");
}

// The state every ZMODEM send starts from, with the watchdog running.
void start_file_watch() {
    // Called before every file, so each file's end-of-file state and stall clock start fresh.
    transfer_reset_eof_state();
    g_last_progress_ms = transfer_now_ms();
}

} // namespace

int quillex_zmodem_receive(void) noexcept {
    transfer_log('D', "quillex_zmodem_receive called");
    if (int r = transfer_refusal())
        return r;
    // Busy returns -3 before any state is touched.
    if (!transfer_claim_idle())
        return -3;

    char dir[TRANSFER_DIR_SIZE];
    {
        lock_guard guard(g_transfer.xfer_lock);
        g_transfer.file_name[0] = '\0';
        g_transfer.xfer_progress = transfer_progress{0, 0};
        g_transfer.xfer_state = TRANSFER_RECEIVING;
        g_transfer.xfer_cancel = 0;
        g_transfer.xfer_error[0] = '\0';
    }
    // The session starts before the directory checks, so every failure path below also calls
    // transfer_tidy_up(true).
    zmodem_begin_session();
    {
        lock_guard guard(g_transfer.xfer_lock);
        memcpy(dir, g_transfer.download_dir, sizeof dir);
    }

    int result;
    // An empty directory gives -4 and a directory that cannot be created gives -5, both after the
    // session began.
    if (dir[0] == '\0') {
        transfer_log('E', "Download directory not set");
        transfer_set_state(TRANSFER_ERROR);
        transfer_set_error("Download directory not set");
        transfer_tidy_up(true);
        result = -4;
    } else if (mkpath_recursive(dir) != 0) {
        const char *why = strerror(errno);
        transfer_log('E', "Failed to create download directory: %s", why);
        transfer_set_state(TRANSFER_ERROR);
        transfer_set_error("Failed to create directory: %s", why);
        transfer_tidy_up(true);
        result = -5;
    } else {
        transfer_log('I', "Starting ZMODEM receive to: %s", dir);
        transfer_log('I', "Calling zmodem_recv_files...");
        uint64_t bytes = 0;
        // The stall watch uses recv_timeout, which also appears in the stall error text.
        transfer_watch_download(g_transfer.zm.recv_timeout);
        int n = zmodem_recv_files(&g_transfer.zm, dir, &bytes);
        transfer_log('I', "zmodem_recv_files returned: %d, bytes_received: %llu", n,
                     static_cast<unsigned long long>(bytes));
        transfer_tidy_up(true);
        lock_guard guard(g_transfer.xfer_lock);
        // Precedence: a cancel wins over a stall, a stall over success, and success over the
        // no-files error.
        if (g_transfer.xfer_cancel) {
            g_transfer.xfer_state = TRANSFER_CANCELLED;
            transfer_log('I', "ZMODEM receive cancelled");
        } else if (g_rx_stalled) {
            g_transfer.xfer_state = TRANSFER_ERROR;
            transfer_set_error("No progress in the file for %d seconds",
                               int(g_transfer.zm.recv_timeout));
        } else if (n > 0 || bytes > 0) {
            g_transfer.xfer_state = TRANSFER_COMPLETE;
            transfer_log('I', "ZMODEM receive complete: %d files, %llu bytes", n,
                         static_cast<unsigned long long>(bytes));
        } else {
            g_transfer.xfer_state = TRANSFER_ERROR;
            transfer_set_error("No files received - check BBS is sending");
            transfer_log('E', "ZMODEM receive: no files received");
        }
        // The count from zmodem_recv_files is returned whatever state was set, including after a
        // cancel or stall.
        result = n;
    }
    transfer_release();
    return result;
}

int quillex_zmodem_send(const char *path) noexcept {
    transfer_log('D', "quillex_zmodem_send called");
    if (int r = transfer_refusal())
        return r;
    // Only null is rejected here. An empty path fails at open and returns -5.
    if (path == nullptr) {
        transfer_log('E', "NULL file path");
        return -3;
    }
    if (!transfer_claim_idle())
        return -4;
    {
        lock_guard guard(g_transfer.xfer_lock);
        g_transfer.xfer_state = TRANSFER_SENDING;
        g_transfer.xfer_cancel = 0;
        g_transfer.xfer_progress = transfer_progress{0, 0};
        // Progress shows the full path here, while the batch shows only the offered name.
        snprintf(g_transfer.file_name, sizeof g_transfer.file_name, "%s", path);
        g_transfer.xfer_error[0] = '\0';
    }
    zmodem_begin_session();
    zmodem_state &zm = g_transfer.zm;
    transfer_log('I', "Starting ZMODEM send: %s", path);
    zm.current_file_num = zm.total_files = 1;

    FILE *fp = open_for_upload(path);
    if (fp == nullptr) {
        transfer_log('E', "Failed to open file: %s - %s", path, strerror(errno));
        transfer_set_state(TRANSFER_ERROR);
        transfer_set_error("Failed to open file: %s", path);
        transfer_tidy_up(true);
        transfer_release();
        return -5;
    }
    start_file_watch();
    uint64_t sent = 0;
    // The true flag is the one the batch passes for its first file only.
    int r = zmodem_send_file(&zm, offered_name(path), fp, true, nullptr, &sent);
    fclose(fp);

    bool success;
    // A file that finished by end-of-file timeout counts as sent whatever r says, and its ZFIN
    // exchange is skipped.
    if (delivered_on_timeout()) {
        zm.cancelled = false;
        transfer_log('I', "Treating transfer as complete: the whole file was delivered");
        success = true;
    } else {
        success = r == 1;
        // ZFIN is exchanged only after a clean success with no pending cancel.
        if (success && !transfer_cancel_requested())
            closing_exchange();
    }
    transfer_tidy_up(true);

    int result;
    {
        lock_guard guard(g_transfer.xfer_lock);
        if (g_transfer.xfer_cancel) {
            g_transfer.xfer_state = TRANSFER_CANCELLED;
            transfer_log('I', "ZMODEM send cancelled");
            // A cancel after a successful send still returns 0.
            result = success ? 0 : -6;
        } else if (success) {
            g_transfer.xfer_state = TRANSFER_COMPLETE;
            transfer_log('I', "ZMODEM send complete: %llu bytes",
                         static_cast<unsigned long long>(sent));
            result = 0;
        } else {
            g_transfer.xfer_state = TRANSFER_ERROR;
            transfer_set_error("ZMODEM send failed");
            transfer_log('E', "ZMODEM send failed");
            result = -6;
        }
    }
    transfer_release();
    return result;
}

int quillex_zmodem_send_batch(void) noexcept {
    // The count is read before the refusal check, and an empty queue returns -3 without claiming.
    const int count = transfer_batch_count();
    transfer_log('D', "quillex_zmodem_send_batch called (%d files)", count);
    if (int r = transfer_refusal())
        return r;
    if (count == 0) {
        transfer_log('E', "Upload queue is empty");
        return -3;
    }
    if (!transfer_claim_idle())
        return -4;
    {
        lock_guard guard(g_transfer.xfer_lock);
        g_transfer.xfer_state = TRANSFER_SENDING;
        g_transfer.xfer_cancel = 0;
        g_transfer.xfer_progress = transfer_progress{0, 0};
        g_transfer.file_count = uint32_t(count);
        g_transfer.file_index = 0;
        g_transfer.file_name[0] = '\0';
        g_transfer.xfer_error[0] = '\0';
    }
    zmodem_begin_session();
    zmodem_state &zm = g_transfer.zm;
    zm.total_files = uint32_t(count);

    bool success = true;
    bool last_delivered_on_timeout = false;
    int files_done = 0;
    uint64_t total_bytes = 0;
    char path[TRANSFER_PATH_SIZE];
    for (int i = 1; i <= count; i++) {
        // Paths are fetched by 0-based index. A cancel or a failed lookup stops the batch as a
        // failure.
        if (transfer_cancel_requested() || !transfer_batch_path(i - 1, path, sizeof path)) {
            success = false;
            break;
        }
        transfer_log('I', "Batch send file %d/%d: %s", i, count, path);
        FILE *fp = open_for_upload(path);
        // One unopenable file stops the rest of the batch, with its error kept for the failure
        // message.
        if (fp == nullptr) {
            transfer_log('E', "Failed to open file: %s - %s", path, strerror(errno));
            transfer_set_error("Failed to open file: %s", path);
            success = false;
            break;
        }
        {
            lock_guard guard(g_transfer.xfer_lock);
            // Progress restarts per file, and file_index is 1-based against file_count.
            g_transfer.xfer_progress = transfer_progress{0, 0};
            g_transfer.file_index = i;
            snprintf(g_transfer.file_name, sizeof g_transfer.file_name, "%s", offered_name(path));
        }
        zm.current_file_num = uint32_t(i);
        start_file_watch();
        uint64_t sent = 0;
        int r = zmodem_send_file(&zm, offered_name(path), fp, i == 1, nullptr, &sent);
        fclose(fp);
        // Reflects only the latest file, so an earlier timeout completion does not skip the final
        // ZFIN.
        last_delivered_on_timeout = delivered_on_timeout();
        if (last_delivered_on_timeout) {
            zm.cancelled = false;
            transfer_log('I', "Treating '%s' as complete: the whole file was delivered",
                         offered_name(path));
        } else if (r != 1) {
            success = false;
            break;
        }
        files_done++;
        total_bytes += sent;
    }
    // ZFIN is skipped when the last file ended by timeout.
    if (success && !last_delivered_on_timeout && !transfer_cancel_requested())
        closing_exchange();
    transfer_tidy_up(true);

    int result;
    {
        lock_guard guard(g_transfer.xfer_lock);
        if (g_transfer.xfer_cancel) {
            g_transfer.xfer_state = TRANSFER_CANCELLED;
            transfer_log('I', "ZMODEM batch send cancelled after %d file(s)", files_done);
            // A cancel after clean files returns how many were sent. A cancel after a failure
            // returns -6.
            result = success ? files_done : -6;
        } else if (success) {
            g_transfer.xfer_state = TRANSFER_COMPLETE;
            transfer_log('I', "ZMODEM batch send complete: %d file(s), %llu bytes", files_done,
                         static_cast<unsigned long long>(total_bytes));
            result = files_done;
        } else {
            g_transfer.xfer_state = TRANSFER_ERROR;
            // An open failure's message is kept. Otherwise the generic one is set.
            if (g_transfer.xfer_error[0] == '\0')
                transfer_set_error("ZMODEM send failed");
            transfer_log('E', "ZMODEM batch send failed after %d file(s)", files_done);
            result = -6;
        }
    }
    transfer_release();
    return result;
}
