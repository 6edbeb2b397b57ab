// The XMODEM and YMODEM exports. The receive holds the whole receiving loop: YMODEM headers with
// their fallbacks (YMODEM-g to CRC, CRC to checksum, YMODEM to XMODEM), the destination and its
// temporary ".part" file, the data blocks, and putting each file in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "quillexcore/files.h"
#include "transfer/transfer_internal.h"

namespace {

using lock_guard = std::lock_guard<std::recursive_mutex>;

// Returns a pointer into `path` just past its last '/' or '\', so "dl/sub\a.txt" gives "a.txt".
// With no separator it returns the whole path, and with a trailing separator it returns an empty
// string.
const char *base_name(const char *path) {
    const char *name = path;
    for (const char *p = path; *p != '\0'; p++)
        if (*p == '/' || *p == '\\')
            name = p + 1;
    return name;
}

// Used only for log text. The YMODEM bit is checked first, so a mode with both protocol bits is
// named YMODEM.
const char *protocol_name(long mode) {
    if (mode & XM_YMODEM)
        return (mode & XM_GMODE) ? "YMODEM-g" : "YMODEM";
    return (mode & XM_GMODE) ? "XMODEM-g" : "XMODEM";
}

// The checksum fallbacks run only when CRC is on and streaming is off. A streaming mode is never
// moved down to checksum here: it first loses its G bit, or it aborts.
bool crc_without_streaming(long mode) { return (mode & XM_CRC) && !(mode & XM_GMODE); }

// What the receive knows about the file being received.
struct incoming_file {
    // Starts as dir/name or the fallback path. xmodem_unique_path may rewrite it to a numbered
    // variant, and place_file may renumber it again at the final move. Logs and progress read the
    // final value.
    char dest[TRANSFER_PATH_SIZE];
    // Nonzero sizes also trim the data written per block in receive_blocks.
    int64_t size; // 0 = not given
    // Zero leaves the received file's date as the move left it.
    time_t mtime;
};

// Why the loop over files stops.
enum class next_step { next_file, end };

// The state of one receive across its files.
struct receive_run {
    const char *path_arg; // the host's destination (XMODEM), may be NULL
    // Copied from download_dir under the lock once per receive, so a change to that setting during
    // the run has no effect on it.
    char dir[TRANSFER_DIR_SIZE];
    // Counts only files actually moved into place. It becomes the receive's return value.
    int received = 0;
    // Once set, fetch_header makes a single attempt, and silence then ends the batch without a
    // cancel.
    bool last_file = false; // the sender announced its last file
    // Taken from each header, with 0 raised to 1. Decremented after each YMODEM file, and it sets
    // last_file when it reaches 1 or less.
    uint32_t files_remaining = 0;
    int64_t bytes_remaining = 0;
    // Shared by headers and data. After an XMODEM fallback it already holds the sender's block 1.
    uint8_t block[XMODEM_MAX_BLOCK];
    // Read and cleared by the first pass of receive_blocks, which then skips fetching a block. It
    // also stops receive_file from NAKing for block 1.
    bool block1_in_hand = false; // a fallback to XMODEM already received block 1
};

xmodem_state &xm() { return g_transfer.xm; }

void cancel_sequence() { xmodem_cancel(&xm()); }

// The fallback destination of a YMODEM receive that met an XMODEM sender.
bool xmodem_dat_path(const receive_run &run, char *out, size_t size) {
    // A non-empty host path wins. Otherwise the file goes to XMODEM.DAT in the download directory.
    // Returns false when snprintf truncated.
    int n = run.path_arg != nullptr && run.path_arg[0] != '\0'
                ? snprintf(out, size, "%s", run.path_arg)
                : snprintf(out, size, "%s/XMODEM.DAT", run.dir);
    return n >= 0 && size_t(n) < size;
}

enum class header_result { file, xmodem_fallback, end };

// Reads and acknowledges a YMODEM header block; fills `file` for the file it announces.
header_result fetch_header(receive_run &run, incoming_file &file) {
    transfer_log('I', "Fetching YMODEM header block");
    xmodem_state &x = xm();
    // Example: with max_errors 10 this gives 11 attempts, but only 1 once the last file was
    // announced.
    const uint32_t attempts = run.last_file ? 1 : x.max_errors + 1;
    int r = XM_BLOCK_NOTHING;
    for (uint32_t a = 1; a <= attempts; a++) {
        if (x.cancelled) {
            cancel_sequence();
            return header_result::end;
        }
        // Each attempt NAKs block 0, which asks the sender for the header again.
        xmodem_put_nak(&x, 0);
        r = xmodem_get_block(&x, run.block, 0);
        if (r == 0)
            break;
        // A streaming timeout drops only the G bit. CRC stays as it was, and the loop still counts
        // this as a failed attempt.
        if (r == XM_BLOCK_NOTHING && (g_xm_mode & XM_GMODE)) {
            g_xm_mode &= ~XM_GMODE;
            transfer_log('W', "YMODEM-g timed out, falling back to %s",
                         (g_xm_mode & XM_CRC) ? "CRC-16" : "Checksum");
        } else if (r == XM_BLOCK_GOT_1_FOR_0) {
            transfer_log('W', "Sender is XMODEM, not YMODEM \xe2\x80\x94 falling back");
            g_xm_mode = (g_xm_mode & ~XM_YMODEM) | XM_XMODEM | XM_CRC;
            if (!xmodem_dat_path(run, file.dest, sizeof file.dest)) {
                transfer_log('E', "Destination path too long");
                cancel_sequence();
                return header_result::end;
            }
            file.size = 0;
            file.mtime = 0;
            run.block1_in_hand = true;
            return header_result::xmodem_fallback;
        }
        // After the announced last file, one failure ends the loop, and the r != 0 check below
        // reports the end of the batch.
        if (run.last_file)
            break;
        // Integer division: with max_errors 10, checksum takes over from attempt 4 on (4 > 3).
        if (a > x.max_errors / 3 && crc_without_streaming(g_xm_mode)) {
            transfer_log('I', "Falling back to 8-bit Checksum mode");
            g_xm_mode &= ~XM_CRC;
        }
        // Attempts run to max_errors + 1, so the final failure always lands here. The loop
        // therefore exits with r nonzero only by the last_file break.
        if (a > x.max_errors) {
            cancel_sequence();
            return header_result::end;
        }
    }
    if (r != 0) {
        if (run.last_file)
            transfer_log('I', "No YMODEM header block after transfer, assuming end of batch");
        return header_result::end;
    }
    // Streaming modes never ACK. The header is ACKed before it is parsed, so a termination block
    // is acknowledged too.
    if (!(g_xm_mode & XM_GMODE))
        xmodem_put_ack(&x);

    ymodem_header hdr;
    // A header the parser rejects is treated as the end of the batch rather than an error.
    if (!ymodem_parse_header(run.block, x.block_size, &hdr)) {
        transfer_log('I', "Received YMODEM termination block");
        return header_result::end;
    }
    // An empty parsed name cancels the whole batch instead of skipping that one file.
    if (hdr.name[0] == '\0') {
        transfer_log('E', "Refusing the file name offered by the sender");
        cancel_sequence();
        return header_result::end;
    }
    file.size = hdr.size;
    file.mtime = hdr.mtime;
    // A header that reports 0 files still counts this file as one to come.
    run.files_remaining = hdr.files_remaining == 0 ? 1 : hdr.files_remaining;
    // Keeps the remaining byte total at least as large as this file.
    run.bytes_remaining = std::max(hdr.bytes_remaining, hdr.size);
    // The parsed name is joined under dir. A result too long for dest cancels rather than
    // truncating.
    int n = snprintf(file.dest, sizeof file.dest, "%s/%s", run.dir, hdr.name);
    if (n < 0 || size_t(n) >= sizeof file.dest) {
        transfer_log('E', "Destination path too long: %s/%s", run.dir, hdr.name);
        cancel_sequence();
        return header_result::end;
    }
    transfer_log('I', "Incoming: %s (%ld bytes, %u file(s) to come)", file.dest, long(file.size),
                 run.files_remaining);
    return header_result::file;
}

enum class data_result { complete, failed, abort_all };

// Receives the data blocks of one file into fp. `written` gets the bytes written.
data_result receive_blocks(receive_run &run, const incoming_file &file, FILE *fp,
                           int64_t *written) {
    xmodem_state &x = xm();
    // The sequence number expected next. It advances only on a good block.
    unsigned block = 1;
    uint32_t errors = 0;
    *written = 0;
    for (;;) {
        {
            lock_guard guard(g_transfer.xfer_lock);
            g_transfer.xfer_progress.bytes_done = *written;
            // A total of 2147483647 bytes or more, or an unknown size, is reported as 0.
            g_transfer.xfer_progress.bytes_total = file.size < 2147483647 ? file.size : 0;
        }
        // Checked once per block, so a local cancel takes effect between blocks.
        if (zmodem_is_cancelled_cb(nullptr)) {
            transfer_log('W', "Cancelled locally");
            cancel_sequence();
            return data_result::abort_all;
        }
        int r = 0;
        // The fallback's block 1 is used as received, with r left at 0, and nothing is read this
        // pass.
        if (run.block1_in_hand)
            run.block1_in_hand = false;
        else
            r = xmodem_get_block(&x, run.block, block);
        if (r == 0) {
            if (!(g_xm_mode & XM_GMODE))
                xmodem_put_ack(&x);
            size_t len = x.block_size;
            // With a known size, block padding is cut. Example: size 1000 with 1024-byte blocks
            // writes 1000 bytes, and any further block has left 0 and fails the file.
            if (file.size > 0) {
                int64_t left = file.size - *written;
                if (left <= 0) {
                    transfer_log('W', "Sender sent more bytes than its header specified");
                    // Fails only this file: finish_file removes the .part, and YMODEM goes on to
                    // the next header.
                    return data_result::failed;
                }
                len = size_t(std::min<int64_t>(left, int64_t(len)));
            }
            if (fwrite(run.block, 1, len, fp) != len) {
                transfer_log('E', "Error writing %u bytes at offset %ld", unsigned(len),
                             long(*written));
                cancel_sequence();
                return data_result::abort_all;
            }
            *written += int64_t(len);
            block++;
            continue;
        }
        // EOT is ACKed even in streaming modes, where data blocks are not.
        if (r == XM_BLOCK_EOT) {
            xmodem_put_ack(&x);
            return data_result::complete;
        }
        // A remote cancel marks the session cancelled, and for YMODEM the next header fetch then
        // returns end.
        if (r == XM_BLOCK_CANCELLED) {
            x.cancelled = true;
            return data_result::failed;
        }
        // The count covers the whole file. Good blocks never reset it.
        errors++;
        // Streaming has no retransmission, so the first bad block aborts the entire receive.
        if (g_xm_mode & XM_GMODE) {
            transfer_log('E', "Too many errors (%u) in streaming mode", errors);
            return data_result::abort_all;
        }
        if (errors > x.max_errors) {
            transfer_log('E', "Too many errors (%u)", errors);
            cancel_sequence();
            return data_result::failed;
        }
        // Checksum is tried only while block 1 has not arrived. A repeated block 0 (the header) is
        // not counted as a reason to switch.
        if (block == 1 && r != XM_BLOCK_GOT_0_FOR_1 && errors > x.max_errors / 3 &&
            crc_without_streaming(g_xm_mode)) {
            transfer_log('I', "Falling back to 8-bit Checksum mode (error=%d)", r);
            g_xm_mode &= ~XM_CRC;
        }
        // Requests the block still expected, either again or for the first time.
        xmodem_put_nak(&x, block);
    }
}

// Ends a file: cuts it to the announced size, closes it, and puts it in place or removes it.
void finish_file(receive_run &run, incoming_file &file, FILE *fp, const char *part, bool success,
                 int64_t written, time_t started) {
    // Flushes first so ftruncate and fclose see every buffered byte.
    fflush(fp);
    int64_t size = file.size;
    // After this, `size` is the byte count shown in the log: the announced size when that is
    // smaller, otherwise what was written.
    if (size > 0 && size < written) {
        transfer_log('I', "Truncating file to %ld bytes", long(size));
        if (ftruncate(fileno(fp), off_t(size)) != 0)
            transfer_log('E', "Error %d truncating file", errno);
    } else {
        size = written;
    }
    // Closed before the move, and also on failure paths, so the stream is never left open.
    fclose(fp);
    if (success) {
        // With overwrite the move replaces the destination. Otherwise a name that appeared
        // meanwhile is renumbered, and file.dest is updated to the name used.
        int err = place_file(part, file.dest, sizeof file.dest, (g_xm_mode & XM_OVERWRITE) != 0);
        if (err == 0) {
            if (file.mtime != 0)
                setfdate(file.dest, file.mtime);
            // Rounded up to at least 1 second, so 5000 bytes in under a second reports 5000 CPS
            // and never divides by zero.
            unsigned long secs = static_cast<unsigned long>(time(nullptr) - started);
            if (secs == 0)
                secs = 1;
            transfer_log('I', "Received %s: %ld bytes in %lus (%lu CPS)", base_name(file.dest),
                         long(size), secs, static_cast<unsigned long>(size) / secs);
            run.received++;
            return;
        }
        transfer_log('E', "Could not put %s in place as %s (error %d)", part, file.dest, err);
        // A failed move falls through to the failure log below and deletes the .part, so the
        // received data is lost.
        transfer_set_error("Received the file but could not save it as %s", base_name(file.dest));
    }
    transfer_log('E', "Transfer %s", xm().cancelled ? "cancelled" : "failed");
    unlink(part);
}

// Receives the file described by `file`: destination checks, the ".part" file, the blocks, the
// end. Returns whether the loop over files goes on.
next_step receive_file(receive_run &run, incoming_file &file) {
    // Checked before naming. A directory at the destination stops the whole receive.
    if (isdir(file.dest)) {
        transfer_log('E', "%s is an existing directory", file.dest);
        cancel_sequence();
        return next_step::end;
    }
    // The free name is chosen before the .part exists, so the .part is named after the final name.
    // place_file checks again at the move.
    if (!(g_xm_mode & XM_OVERWRITE) && !xmodem_unique_path(file.dest, sizeof file.dest)) {
        transfer_log('E', "No free name left for %s", file.dest);
        transfer_set_error("No free name left for %s", base_name(file.dest));
        cancel_sequence();
        return next_step::end;
    }
    // Only a warning here: if the directory is still missing, creating the .part fails below and
    // ends the receive.
    if (run.dir[0] != '\0' && mkpath_recursive(run.dir) != 0)
        transfer_log('W', "Could not create download directory %s", run.dir);
    char part[TRANSFER_PATH_SIZE];
    int n = snprintf(part, sizeof part, "%s.part", file.dest);
    // A path too long for `part` leaves fp null. create_unique_file may renumber it, for example
    // "a.txt.part" to "a.txt (1).part".
    FILE *fp = n >= 0 && size_t(n) < sizeof part ? create_unique_file(part, sizeof part) : nullptr;
    if (fp == nullptr) {
        transfer_log('E', "Error %d creating %s", errno, part);
        transfer_set_error("Cannot create %s", base_name(file.dest));
        cancel_sequence();
        return next_step::end;
    }
    {
        lock_guard guard(g_transfer.xfer_lock);
        snprintf(g_transfer.file_name, sizeof g_transfer.file_name, "%s", base_name(file.dest));
        g_transfer.xfer_progress = transfer_progress{0, file.size < 2147483647 ? file.size : 0};
        // file_index is 1-based, and file_count shows the remaining count from the header, not a
        // batch total.
        g_transfer.file_index = run.received + 1;
        g_transfer.file_count = run.files_remaining;
    }
    transfer_log('I', "Receiving %s via %s %s", file.dest, protocol_name(g_xm_mode),
                 (g_xm_mode & XM_CRC) ? "CRC-16" : "Checksum");
    const time_t started = time(nullptr);
    // The NAK for block 1 starts the sender's data. It is skipped when that block already arrived
    // during the fallback.
    if (!run.block1_in_hand)
        xmodem_put_nak(&xm(), 1);

    int64_t written = 0;
    data_result r = receive_blocks(run, file, fp, &written);
    finish_file(run, file, fp, part, r == data_result::complete, written, started);
    // XMODEM carries one file, so the loop ends after it. In YMODEM a file that merely failed
    // still leads to the next header.
    if (r == data_result::abort_all || !(g_xm_mode & XM_YMODEM))
        return next_step::end;

    if (run.files_remaining <= 1)
        run.last_file = true;
    if (run.files_remaining > 0)
        run.files_remaining--;
    // Clamped so an oversized file cannot drive the remainder below zero.
    run.bytes_remaining = run.bytes_remaining > file.size ? run.bytes_remaining - file.size : 0;
    return next_step::next_file;
}

void run_receive(receive_run &run) {
    // Each pass starts from a zeroed file record. Losing the connection ends the loop between
    // files.
    while (zmodem_is_connected_cb(nullptr)) {
        incoming_file file{};
        if (g_xm_mode & XM_YMODEM) {
            header_result h = fetch_header(run, file);
            if (h == header_result::end)
                return;
        } else {
            // Reached only in XMODEM mode, where the entry checks require a path. A YMODEM
            // fallback ends the loop after its file.
            snprintf(file.dest, sizeof file.dest, "%s", run.path_arg);
        }
        if (receive_file(run, file) == next_step::end)
            return;
    }
}

} // namespace

int quillex_xmodem_receive(const char *path, int mode) noexcept {
    transfer_log('D', "quillex_xmodem_receive called: mode=0x%x path=%s", unsigned(mode),
                 path != nullptr && path[0] != '\0' ? path : "(none)");
    // Any refusal code is returned before the transfer is claimed.
    if (int r = transfer_refusal())
        return r;
    if (!(mode & (XM_XMODEM | XM_YMODEM))) {
        transfer_log('E', "Neither XMODEM nor YMODEM requested (mode=0x%x)", unsigned(mode));
        return -6;
    }
    const bool no_path = path == nullptr || path[0] == '\0';
    // Error -7 comes before claiming. The checks go from -6 for the mode to -7 for the path to -3
    // for busy.
    if ((mode & XM_XMODEM) && no_path) {
        transfer_log(
            'E',
            "XMODEM receive needs a destination path \xe2\x80\x94 the protocol has no filename");
        return -7;
    }
    if (!transfer_claim_idle())
        return -3;

    static receive_run run; // 5 KiB of buffers: kept off the host thread's stack
    // Resets counters, flags and buffers left over from the previous receive.
    run = receive_run{};
    run.path_arg = no_path ? nullptr : path;
    {
        lock_guard guard(g_transfer.xfer_lock);
        g_transfer.xfer_progress = transfer_progress{0, 0};
        g_transfer.xfer_state = TRANSFER_RECEIVING;
        g_transfer.xfer_cancel = 0;
        g_transfer.file_index = 0;
        g_transfer.file_count = 0;
        g_transfer.file_name[0] = '\0';
        g_transfer.xfer_error[0] = '\0';
        // Copied under the same lock as the state reset.
        memcpy(run.dir, g_transfer.download_dir, sizeof run.dir);
    }
    if (run.dir[0] != '\0' && mkpath_recursive(run.dir) != 0) {
        const char *why = strerror(errno);
        transfer_log('E', "Failed to create download directory: %s", why);
        transfer_set_state(TRANSFER_ERROR);
        transfer_set_error("Failed to create directory: %s", why);
        transfer_release();
        return -5;
    }
    // A pure YMODEM receive needs a directory. A run with the XMODEM bit may go on without one,
    // writing to the host path.
    if (run.dir[0] == '\0' && (mode & XM_YMODEM) && !(mode & XM_XMODEM)) {
        transfer_log('E', "Download directory not set");
        transfer_set_state(TRANSFER_ERROR);
        transfer_set_error("Download directory not set");
        transfer_release();
        return -4;
    }

    xmodem_begin_session(long(mode) | XM_RECV);
    run_receive(run);
    // Tidy-up runs before the outcome is decided under the lock.
    transfer_tidy_up(false);

    int result;
    {
        lock_guard guard(g_transfer.xfer_lock);
        // A cancel after some files still returns the count. Otherwise the results are -8 for no
        // files or the positive count.
        if (g_transfer.xfer_cancel) {
            g_transfer.xfer_state = TRANSFER_CANCELLED;
            transfer_log('I', "X/YMODEM receive cancelled");
            result = run.received > 0 ? run.received : -8;
        } else if (run.received > 0) {
            g_transfer.xfer_state = TRANSFER_COMPLETE;
            transfer_log('I', "X/YMODEM receive complete: %d file(s)", run.received);
            result = run.received;
        } else {
            g_transfer.xfer_state = TRANSFER_ERROR;
            // Keeps a more specific message set earlier, such as a naming or save failure.
            if (g_transfer.xfer_error[0] == '\0')
                transfer_set_error("No files received \xe2\x80\x94 is the BBS sending %s?",
                                   (mode & XM_YMODEM) ? "YMODEM" : "XMODEM");
            transfer_log('E', "X/YMODEM receive failed");
            result = -8;
        }
    }
    transfer_release();
    return result;
}

int quillex_xmodem_send(const char *path, int mode) noexcept {
    transfer_log('D', "quillex_xmodem_send called: mode=0x%x path=%s", unsigned(mode),
                 path != nullptr ? path : "(null)");
    if (int r = transfer_refusal())
        return r;
    // Send codes differ from receive codes: -3 for no path, -6 for the mode, -4 for busy, -5 for
    // open.
    if (path == nullptr || path[0] == '\0') {
        transfer_log('E', "NULL file path");
        return -3;
    }
    if (!(mode & (XM_XMODEM | XM_YMODEM))) {
        transfer_log('E', "Neither XMODEM nor YMODEM requested (mode=0x%x)", unsigned(mode));
        return -6;
    }
    if (!transfer_claim_idle())
        return -4;
    {
        lock_guard guard(g_transfer.xfer_lock);
        g_transfer.xfer_state = TRANSFER_SENDING;
        g_transfer.xfer_cancel = 0;
        g_transfer.xfer_progress = transfer_progress{0, 0};
        g_transfer.file_index = 0;
        g_transfer.file_count = 0;
        g_transfer.xfer_error[0] = '\0';
    }
    // Opened with close-on-exec. If fdopen fails the descriptor is closed here, after its errno is
    // saved.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    FILE *fp = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (fp == nullptr) {
        int err = errno;
        if (fd >= 0)
            close(fd);
        transfer_log('E', "Failed to open %s (errno %d)", path, err);
        transfer_set_state(TRANSFER_ERROR);
        transfer_set_error("Cannot open %s", base_name(path));
        transfer_release();
        return -5;
    }
    struct stat st;
    // An fstat failure reports length 0.
    const int64_t length = fstat(fileno(fp), &st) == 0 ? int64_t(st.st_size) : 0;
    {
        lock_guard guard(g_transfer.xfer_lock);
        snprintf(g_transfer.file_name, sizeof g_transfer.file_name, "%s", base_name(path));
        g_transfer.xfer_progress.bytes_total = length < 2147483647 ? length : 0;
    }
    xmodem_begin_session(long(mode) | XM_SEND);
    xmodem_state &x = xm();
    x.total_files = 1;
    x.total_bytes = length;
    bool ok = xmodem_send_file(&x, path, fp, nullptr, nullptr);
    // After a successful YMODEM send, an all-zero block 0 ends the batch. A missing ACK to it only
    // warns, and the send still succeeds.
    if (ok && (g_xm_mode & XM_YMODEM) && xmodem_get_mode(&x)) {
        transfer_log('I', "Sending YMODEM termination block");
        uint8_t empty[128] = {};
        xmodem_put_block(&x, empty, sizeof empty, 0);
        if (xmodem_get_ack(&x, 6, 0) != ACK)
            transfer_log('W', "No ACK after the YMODEM terminating block");
    }
    fclose(fp);
    transfer_tidy_up(false);

    int result;
    {
        lock_guard guard(g_transfer.xfer_lock);
        // A cancel after a successful send still returns 0.
        if (g_transfer.xfer_cancel) {
            g_transfer.xfer_state = TRANSFER_CANCELLED;
            transfer_log('I', "X/YMODEM send cancelled");
            result = ok ? 0 : -7;
        } else if (!ok) {
            g_transfer.xfer_state = TRANSFER_ERROR;
            if (g_transfer.xfer_error[0] == '\0')
                transfer_set_error("%s send failed", (mode & XM_YMODEM) ? "YMODEM" : "XMODEM");
            transfer_log('E', "X/YMODEM send failed");
            result = -7;
        } else {
            g_transfer.xfer_state = TRANSFER_COMPLETE;
            transfer_log('I', "X/YMODEM send complete");
            result = 0;
        }
    }
    transfer_release();
    return result;
}
