// The transfer driver: the one transfer record, the callbacks both protocol engines are given,
// the staging of outgoing bytes and the look-ahead of received ones, the deadlines that end a
// transfer whose peer went quiet, the transfer log and the per-transfer summary. The exported
// functions of include/quillexcore/transfer.h are built on it.
//
// File map (src/transfer/):
//   transfer_internal.h  this header: records, module state, driver functions
//   transfer_io.cc       staging buffer and flush, receive look-ahead read in chunks, the send,
//                        receive (byte and run), connected, cancelled, data-waiting and flush
//                        callbacks, and the hand-back of bytes read past the end of a transfer
//   transfer_driver.cc   g_transfer, the cancel check (deadlines, watchdog), progress callbacks,
//                        session starts, telnet binary forcing and the end-of-transfer tidy-up
//   transfer_log.cc      diagnostic lines, the log ring, the engine log callback with its
//                        counters, and the summary
//   transfer_paths.cc    directory creation, unique names, exclusive creation and no-replace
//                        placement of received files
//   transfer_exports.cc  init, cleanup, reset, settings, getters, cancel, log reads, upload batch
//   transfer_zmodem.cc   the ZMODEM receive, send and batch-send exports
//   transfer_xmodem.cc   the XMODEM/YMODEM receive and send exports
//
// Threads. A transfer runs entirely on the host thread that called its export: the engines,
// every callback, the staging and look-ahead buffers and the deadline state below belong to it.
// Other host threads may at any time read the shared fields of g_transfer (under xfer_lock),
// read or clear the log (under the ring's own lock) and request cancellation. Lock order:
// xfer_lock before the log ring's lock; neither is held while the connection is waited on.
//
// Reading in chunks. The engines take received bytes one at a time through the receive
// callback. Rather than one ring call per byte, the driver reads whatever the connection holds
// (up to 16 KiB) into its look-ahead and serves the engine from there; the cancel request and
// the deadlines are checked once per chunk instead of once per byte, and the ZMODEM engine
// decodes whole runs straight from it (zmodem_recv_peek_cb). Bytes still in the look-ahead when a
// transfer ends were meant for the terminal: they go back to the connection layer (conn_unread),
// which serves them before anything newer to whoever reads next.
#ifndef QX_TRANSFER_TRANSFER_INTERNAL_H
#define QX_TRANSFER_TRANSFER_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "morv3/morv3_internal.h"
#include "quillexcore/transfer.h"

constexpr size_t TRANSFER_NAME_SIZE = 4097; // 4096 characters and a NUL
constexpr size_t TRANSFER_DIR_SIZE = 4096;
constexpr size_t TRANSFER_ERROR_SIZE = 256;
constexpr size_t TRANSFER_PATH_SIZE = 4097;
constexpr size_t TX_BUF_SIZE = 16384;
constexpr size_t RX_LOOKAHEAD_SIZE = 16384;
constexpr int UILOG_ENTRIES = 512;
constexpr size_t UILOG_TEXT = 206;
constexpr int UPLOAD_BATCH_MAX = 256;
// Engine log threshold: everything, so that the diagnostics see the engines' debug lines.
constexpr int32_t TRANSFER_LOG_LEVEL = 7;
// Idle watchdog of uploads, and the end of the closing ZFIN exchange.
constexpr int64_t WATCHDOG_MS = 60000;
constexpr int64_t ZFIN_WAIT_MS = 8000;

// The one transfer record.
struct transfer_session {
    zmodem_state zm; // cbdata: the session
    xmodem_state xm; // cbdata: xm itself
    // shared with other threads, under xfer_lock
    transfer_state xfer_state;
    int32_t xfer_cancel;
    transfer_progress xfer_progress;
    int32_t file_index;
    uint32_t file_count;
    char file_name[TRANSFER_NAME_SIZE];
    char download_dir[TRANSFER_DIR_SIZE];
    char xfer_error[TRANSFER_ERROR_SIZE];
    // both engines point their log_level here
    int32_t log_level;
    std::recursive_mutex xfer_lock;
};

extern transfer_session g_transfer;

// Diagnostics of the current ZMODEM transfer (transfer thread only, except largest_rx).
struct transfer_diag {
    bool active;
    int64_t start_ms;
    int64_t last_rx_ms; // 0 = nothing received yet
    int64_t last_pos;
    uint64_t bytes_moved;
    uint32_t last_block; // last block size seen while sending
    uint32_t largest_tx;
    std::atomic<uint32_t> largest_rx; // read by quillex_zmodem_largest_rx_block from any thread
    uint32_t resends, znaks, others, crc_errors, timeouts;
    uint32_t stray_pending, stray_total;
    char stray_text[48];
    bool stray_cut; // " ..." ends the stray text
};

extern transfer_diag g_diag;

// ---- Module state of the driver (transfer_driver.cc) ----
extern std::atomic<bool> g_transfer_initialized; // transfer_exports.cc
extern std::atomic<bool> g_zmodem_8k;
extern long g_xm_mode;
extern int64_t g_last_progress_ms; // 0 = idle watchdog off
extern int64_t g_progress_high_water;
extern bool g_eof_delivered;
extern int g_eof_wait_secs;
extern int64_t g_eof_deadline;
extern bool g_eof_completed_on_timeout;
extern int64_t g_zfin_deadline; // 0 = none
// The download's stall watch: the last time the received file position moved (0 = off), how long
// it may stand still, and whether it stood still that long (the download then ends with an error).
extern int64_t g_rx_moved_ms;
extern int64_t g_rx_idle_ms;
extern bool g_rx_stalled;
// Starts the stall watch of a download: it ends when the file position stands still for
// idle_secs, whatever else the sender keeps sending (empty subpackets, repeated headers).
void transfer_watch_download(uint32_t idle_secs);

// Monotonic milliseconds.
int64_t transfer_now_ms();

// ---- Engine callbacks ----
int zmodem_lputs_cb(void *cbdata, int level, const char *text); // transfer_log.cc
void zmodem_progress_cb(void *cbdata, int64_t position);        // transfer_driver.cc
void xmodem_progress_cb(void *cbdata, uint32_t block, int64_t offset, int64_t size, time_t start);
int zmodem_send_byte_cb(void *cbdata, uint8_t byte, unsigned timeout_secs); // transfer_io.cc
int zmodem_recv_byte_cb(void *cbdata, unsigned timeout_secs);
// The bulk forms the ZMODEM engine uses when they are given (see zmodem_send_run_fn and
// zmodem_recv_peek_fn): the same staging and the same look-ahead.
int zmodem_send_run_cb(void *cbdata, const uint8_t *data, size_t n, unsigned timeout_secs);
size_t zmodem_recv_peek_cb(void *cbdata, const uint8_t **data);
void zmodem_recv_skip_cb(void *cbdata, size_t n);
bool zmodem_is_connected_cb(void *cbdata);
bool zmodem_is_cancelled_cb(void *cbdata);
bool zmodem_data_waiting_cb(void *cbdata, unsigned timeout_secs);
int zmodem_flush_cb(zmodem_state *zm);
int xmodem_flush_cb(xmodem_state *xm);

// ---- transfer_io.cc ----
// Empties the staging buffer and the look-ahead at the start of a transfer.
void transfer_io_begin();
// Sends the staged bytes (one conn_send) when connected, else drops them.
void transfer_flush_or_drop();
// Hands the unread look-ahead back to the connection layer (conn_unread) and empties it.
void transfer_io_end();

// ---- transfer_driver.cc ----
// The full cancel test of the cancel callback: ZFIN deadline, end-of-file deadline, idle
// watchdog, then the host's request. Logs as it goes (the end-of-file warning once).
bool transfer_cancel_check();
// The host's cancel request (under xfer_lock).
bool transfer_cancel_requested();
void zmodem_begin_session();
void xmodem_begin_session(long mode);
// End-of-file wait state and progress high water back to the start of a file.
void transfer_reset_eof_state();
// The end of every transfer that got past its start: summary (ZMODEM), watchdog off, staged
// bytes flushed, look-ahead handed back, telnet binary mode restored.
void transfer_tidy_up(bool zmodem);
// True while a transfer export runs (a reset from another thread does not make a second start
// possible meanwhile).
bool transfer_claim();
void transfer_release();

// ---- transfer_log.cc ----
// One diagnostic line: standard error (prefix by letter, text cut to 511 characters) and,
// unless the letter is 'D', the log ring.
void transfer_log(char letter, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The same for a finished text.
void transfer_log_text(char letter, const char *text);
void zm_uilog_push(char letter, const char *text);
// Debug lines of the transfer thread are gathered and written to standard error in one call when
// the gathering buffer fills, before any other line, before the transfer waits for input and at
// its end; other threads write theirs at once. transfer_log_begin/end bracket a transfer on its
// thread, transfer_log_flush writes what is gathered.
void transfer_log_begin();
void transfer_log_end();
void transfer_log_flush();
// Starts the diagnostics of a ZMODEM transfer.
void diag_begin();
// The summary lines; deactivates the diagnostics. Nothing when they are not active.
void diag_end();
// Takes pending ring entries into buffer (see quillex_get_transfer_log).
int uilog_take(char *buffer, int size);
void uilog_clear();
// Sizes and positions as the log shows them: "1K"/"512 bytes", "12 B"/"1.5 KB"/"3.0 MB".
void format_block_size(char *out, size_t size, uint32_t bytes);
void format_position(char *out, size_t size, uint64_t bytes);

// ---- transfer_paths.cc ----
// Creates the directory and every missing parent (0755); 0, or -1 when one cannot be created or
// the path names something other than a directory.
int mkpath_recursive(const char *path);
// Makes path (of `size` bytes) name nothing that exists yet: unchanged when free, else
// "%s (%d)%s" with the first free n from 1 to 999. False when every name is taken or the result
// would not fit.
bool xmodem_unique_path(char *path, size_t size);
// Creates a new file at a unique variant of path (updated in place) with O_EXCL, for writing;
// NULL with errno set on failure.
FILE *create_unique_file(char *path, size_t size);
// Moves `from` to `to` without replacing anything that exists at `to`: when `to` is taken (also
// by a file that appeared a moment ago) the next free numbered name is used and written back.
// With `replace` an existing file is replaced. 0, or an errno value.
int place_file(const char *from, char *to, size_t size, bool replace);

// ---- transfer_exports.cc, for the transfer exports ----
// The common refusals: -1 not initialised, -2 not connected (each logged), else 0.
int transfer_refusal();
// Claims the one transfer slot when the state is idle; logs "Transfer already in progress" and
// returns false otherwise.
bool transfer_claim_idle();
void transfer_set_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
bool transfer_error_set();
void transfer_set_state(transfer_state state);
// Path `index` (0-based) of the upload batch into out; false past its end.
bool transfer_batch_path(int index, char *out, size_t size);
int transfer_batch_count();

#endif
