/* File transfers: ZMODEM downloads and uploads, XMODEM and YMODEM, the upload batch, and the
 * state, progress, error text and log that the host reads while a transfer runs.
 *
 * A transfer export runs its transfer to the end on the calling thread and reads the connection
 * itself; the host does not process received data meanwhile. The getters, the cancel request and
 * the log reads may be called from any thread at any time. One transfer runs at a time: a start
 * needs the state TRANSFER_IDLE, and the host returns the state to idle with
 * quillex_transfer_reset after it has shown the outcome.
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

/* Life cycle and settings. */
QX_EXPORT int quillex_transfer_init(void) QX_NOEXCEPT; /* 1 */
QX_EXPORT void quillex_transfer_cleanup(void) QX_NOEXCEPT;
QX_EXPORT void quillex_transfer_reset(void) QX_NOEXCEPT;
/* Ignored before quillex_transfer_init. */
QX_EXPORT void quillex_set_download_dir(const char *path) QX_NOEXCEPT;
/* ZMODEM uploads may grow to 8192-byte blocks (else 1024); returns the new setting, 0 or 1. */
QX_EXPORT int quillex_zmodem_set_8k(int flag) QX_NOEXCEPT;
/* Largest ZMODEM data subpacket received in the current or last ZMODEM transfer. */
QX_EXPORT uint32_t quillex_zmodem_largest_rx_block(void) QX_NOEXCEPT;

/* ZMODEM. Receive: files received, -3 busy, -4 no download directory, -5 directory not
 * creatable. Send: 0 sent, -3 NULL path, -4 busy, -5 file not openable, -6 failed or cancelled.
 * Batch: files sent, -3 empty batch, -4 busy, -6 failed or cancelled. */
QX_EXPORT int quillex_zmodem_receive(void) QX_NOEXCEPT;
QX_EXPORT int quillex_zmodem_send(const char *path) QX_NOEXCEPT;
QX_EXPORT int quillex_zmodem_send_batch(void) QX_NOEXCEPT;

/* The upload batch of quillex_zmodem_send_batch: up to 256 paths of at most 4096 characters. */
QX_EXPORT void quillex_upload_queue_clear(void) QX_NOEXCEPT;
QX_EXPORT int quillex_upload_queue_add(const char *path) QX_NOEXCEPT; /* new count, or -1 */
QX_EXPORT int quillex_upload_queue_count(void) QX_NOEXCEPT;

/* XMODEM and YMODEM. Receive: files received, -3 busy, -4 no download directory (YMODEM), -5
 * directory not creatable, -6 no protocol bit, -7 XMODEM without a path, -8 nothing received or
 * cancelled. Send: 0 sent, -3 no path, -4 busy, -5 file not openable, -6 no protocol bit, -7
 * failed or cancelled. */
QX_EXPORT int quillex_xmodem_receive(const char *path, int mode) QX_NOEXCEPT;
QX_EXPORT int quillex_xmodem_send(const char *path, int mode) QX_NOEXCEPT;

/* Any thread. Asks the running transfer to stop and sends the cancel sequence to the remote;
 * the result of that send, else 0. */
QX_EXPORT int quillex_transfer_cancel(void) QX_NOEXCEPT;
QX_EXPORT transfer_state quillex_get_transfer_state(void) QX_NOEXCEPT;
/* 1, or 0 when progress is NULL. */
QX_EXPORT int quillex_get_transfer_progress(transfer_progress *progress) QX_NOEXCEPT;
/* 1-based number of the current file and the number of files (batch sends and YMODEM receives;
 * 0 otherwise). 1, or 0 when either pointer is NULL. */
QX_EXPORT int quillex_get_transfer_file_index(int32_t *file_index,
                                              uint32_t *file_count) QX_NOEXCEPT;
/* Copy at most size - 1 characters and a NUL; the count copied. */
QX_EXPORT int quillex_get_transfer_filename(char *buffer, int size) QX_NOEXCEPT;
QX_EXPORT int quillex_get_transfer_error(char *buffer, int size) QX_NOEXCEPT;
/* Takes the pending log lines, oldest first, each as its level letter (E, W, I or G), its text
 * and a newline, while they fit; the count of characters written. */
QX_EXPORT int quillex_get_transfer_log(char *buffer, int size) QX_NOEXCEPT;
QX_EXPORT void quillex_clear_transfer_log(void) QX_NOEXCEPT;

QX_EXTERN_C_END

#endif
