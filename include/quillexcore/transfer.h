/* File transfers: ZMODEM downloads and uploads, XMODEM and YMODEM, the upload batch, and the
 * state, progress, error text and log that the host reads while a transfer runs.
 *
 * A transfer export runs its transfer to the end on the calling thread and reads the connection
 * itself; the host does not process received data meanwhile. Every other export here may be
 * called from any thread at any time. One transfer runs at a time: a start needs the state
 * TRANSFER_IDLE, and the host returns the state to idle with quillex_transfer_reset after it has
 * shown the outcome.
 *
 * Standard error: every export first writes a debug line ("quillex_get_transfer_state called")
 * to standard error, and the error, warning and information lines it writes go there too, some
 * with the transfer lock held; a running transfer writes its lines there as well. So every
 * export takes the C library's lock of standard error, and waits for as long as standard error
 * is a pipe that is full and not read. Beside that lock, each export's comment ends with what it
 * takes:
 *   Transfer lock  the lock of the transfer state, held for a copy or an update only; a running
 *                  transfer never holds it while it waits for the remote.
 *   Log lock       the lock of the log lines the host reads; an export that names both may
 *                  take it while it holds the transfer lock.
 *   No lock        neither.
 *
 * Mode word of quillex_xmodem_receive and quillex_xmodem_send (bits, combined with |):
 *   0x004 XMODEM, 0x008 YMODEM (one of the two is required), 0x020 CRC-16 (else the 8-bit
 *   checksum), 0x040 streaming (-g), 0x200 overwrite an existing file, 0x400 128-byte blocks.
 *
 * Return codes: a count or 0 on success; -1 not initialised, -2 not connected; the others per
 * export, as listed below. */
#ifndef QUILLEXCORE_TRANSFER_H
#define QUILLEXCORE_TRANSFER_H

#include <stdint.h>

#include "quillexcore/qx_export.h"

QX_EXTERN_C_BEGIN

typedef enum transfer_state {
    TRANSFER_IDLE = 0,
    TRANSFER_RECEIVING = 1,
    TRANSFER_SENDING = 2,
    TRANSFER_COMPLETE = 3,
    TRANSFER_ERROR = 4,
    TRANSFER_CANCELLED = 5
} transfer_state;

/* Bytes done and total bytes of the current file; the total is 0 when the sender gives no size
 * and, for XMODEM and YMODEM, also when the size is 2147483647 bytes or more. */
typedef struct transfer_progress {
    int64_t bytes_done;
    int64_t bytes_total;
} transfer_progress;

/* ---- Life cycle and settings ---- */

/* Sets up the transfer system; call it once before any other transfer export. Always 1 (also
 * when already set up). Transfer lock, log lock. */
QX_EXPORT int quillex_transfer_init(void) QX_NOEXCEPT;
/* Marks the system not set up (transfers then return -1); the download directory and the
 * upload batch stay. Transfer lock. */
QX_EXPORT void quillex_transfer_cleanup(void) QX_NOEXCEPT;
/* Back to TRANSFER_IDLE: clears the cancel request, progress, file name, file index and count,
 * error text and the largest received block (not the log). Transfer lock. */
QX_EXPORT void quillex_transfer_reset(void) QX_NOEXCEPT;
/* Sets the folder received files go into (created when a transfer needs it); ignored before
 * quillex_transfer_init, and NULL and paths of 4096 characters or more are refused. Transfer
 * lock, log lock. */
QX_EXPORT void quillex_set_download_dir(const char *path) QX_NOEXCEPT;
/* Lets ZMODEM uploads grow to 8192-byte blocks (non-zero) or keeps them at 1024: the new
 * setting, 0 or 1. No lock. */
QX_EXPORT int quillex_zmodem_set_8k(int flag) QX_NOEXCEPT;
/* The largest ZMODEM data subpacket received in the current or last ZMODEM transfer, in bytes
 * (0 after quillex_transfer_reset). No lock. */
QX_EXPORT uint32_t quillex_zmodem_largest_rx_block(void) QX_NOEXCEPT;

/* ---- ZMODEM: each runs on the calling thread until its transfer ends ---- */

/* Receives the files the remote offers into the download directory (after -100 and
 * quillex_push_zmodem_buffer): files received, -3 busy, -4 no download directory, -5 directory
 * not creatable. */
QX_EXPORT int quillex_zmodem_receive(void) QX_NOEXCEPT;
/* Sends one file, offered under the last part of its path (after -101): 0 sent, -3 NULL path,
 * -4 busy, -5 file not openable, -6 failed or cancelled. */
QX_EXPORT int quillex_zmodem_send(const char *path) QX_NOEXCEPT;
/* Sends the upload batch in order, stopping at the first file that fails (after -101): files
 * sent, -3 empty batch, -4 busy, -6 failed or cancelled. */
QX_EXPORT int quillex_zmodem_send_batch(void) QX_NOEXCEPT;

/* ---- The upload batch of quillex_zmodem_send_batch: 256 paths of at most 4096 characters ---- */

/* Empties the batch. Transfer lock, log lock. */
QX_EXPORT void quillex_upload_queue_clear(void) QX_NOEXCEPT;
/* Appends a path: the new count, or -1 for NULL, a path of 4096 characters or more or a full
 * batch. Transfer lock, log lock. */
QX_EXPORT int quillex_upload_queue_add(const char *path) QX_NOEXCEPT;
/* The number of paths in the batch. Transfer lock. */
QX_EXPORT int quillex_upload_queue_count(void) QX_NOEXCEPT;

/* ---- XMODEM and YMODEM: each runs on the calling thread until its transfer ends ---- */

/* Receives into path (XMODEM, which names no file) or into the download directory under the
 * names the sender gives (YMODEM): files received, -3 busy, -4 no download directory (YMODEM),
 * -5 directory not creatable, -6 no protocol bit, -7 XMODEM without a path, -8 nothing received
 * or cancelled. */
QX_EXPORT int quillex_xmodem_receive(const char *path, int mode) QX_NOEXCEPT;
/* Sends the file at path: 0 sent, -3 no path, -4 busy, -5 file not openable, -6 no protocol
 * bit, -7 failed or cancelled. */
QX_EXPORT int quillex_xmodem_send(const char *path, int mode) QX_NOEXCEPT;

/* ---- State, cancel and log: any thread, also while a transfer runs ---- */

/* Asks the running transfer to stop and sends the cancel sequence to the remote while one runs:
 * the bytes that send queued, else 0. Transfer lock, released before the send (which waits up
 * to 1 s for room). */
QX_EXPORT int quillex_transfer_cancel(void) QX_NOEXCEPT;
/* The state of the current or last transfer. Transfer lock. */
QX_EXPORT transfer_state quillex_get_transfer_state(void) QX_NOEXCEPT;
/* Copies the bytes done and total of the current file into progress: 1, or 0 when progress
 * is NULL. Transfer lock. */
QX_EXPORT int quillex_get_transfer_progress(transfer_progress *progress) QX_NOEXCEPT;
/* Copies the 1-based number of the current file and the number of files (batch sends and
 * YMODEM receives; 0 otherwise): 1, or 0 when either pointer is NULL. Transfer lock. */
QX_EXPORT int quillex_get_transfer_file_index(int32_t *file_index,
                                              uint32_t *file_count) QX_NOEXCEPT;
/* Copies the current file's name, at most size - 1 characters and a NUL: the count copied, 0
 * for NULL or size < 1. Transfer lock. */
QX_EXPORT int quillex_get_transfer_filename(char *buffer, int size) QX_NOEXCEPT;
/* Copies why the last transfer failed ("" when it did not) as quillex_get_transfer_filename
 * copies. Transfer lock. */
QX_EXPORT int quillex_get_transfer_error(char *buffer, int size) QX_NOEXCEPT;
/* Takes the pending log lines, oldest first, each as its level letter (E, W, I or G), its text
 * and a newline, while they fit, then a NUL; the count of characters written, 0 for NULL or
 * size < 2. The log keeps the last 512 lines. Log lock. */
QX_EXPORT int quillex_get_transfer_log(char *buffer, int size) QX_NOEXCEPT;
/* Drops the pending log lines. Log lock. */
QX_EXPORT void quillex_clear_transfer_log(void) QX_NOEXCEPT;

QX_EXTERN_C_END

#endif
