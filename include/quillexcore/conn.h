/* The connection layer: the one connection record, its receive and send rings, and the tables of
 * connection types. There is one connection at a time; everything here is a process-wide global.
 * The host reads these; the library's own code drives them (see src/quillex/conn_internal.h). */
#ifndef QUILLEXCORE_CONN_H
#define QUILLEXCORE_CONN_H

#include <pthread.h>
#include <semaphore.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "quillexcore/qx_export.h"

QX_EXTERN_C_BEGIN

struct bbs_entry;

/* Connection types, as stored in bbs_entry.connection_type. */
typedef enum conn_type {
    CONN_TYPE_UNKNOWN = 0,
    CONN_TYPE_RLOGIN = 1,
    CONN_TYPE_RLOGIN_REVERSED = 2,
    CONN_TYPE_TELNET = 3,
    CONN_TYPE_RAW = 4,
    CONN_TYPE_SSH = 5,
    CONN_TYPE_SSHNA = 6,
    CONN_TYPE_MODEM = 7,
    CONN_TYPE_SERIAL = 8,
    CONN_TYPE_SERIAL_NORTS = 9,
    CONN_TYPE_SHELL = 10,
    CONN_TYPE_MBBS_GHOST = 11,
    CONN_TYPE_TELNETS = 12,
    CONN_TYPE_VANTREL = 13,
    CONN_TYPE_WEBSOCKET = 14,
    CONN_TYPE_WEBSOCKETS = 15,
    CONN_TYPE_COUNT = 16
} conn_type;

/* A filter turns `length` bytes into a new malloc'd buffer of *out_length bytes that the caller
 * frees; NULL when it could not allocate. */
typedef uint8_t *(*conn_filter_fn)(const uint8_t *data, size_t length, size_t *out_length);

/* The operations and state of the current connection. `terminate` and the two thread states are
 * only changed by atomic exchange; thread states are 0 not started, 1 running, 2 ended. */
typedef struct conn_api_record {
    /* operations installed by conn_connect for the entry's type */
    int (*connect)(struct bbs_entry *entry); /* 0 up, -1 failed */
    int (*close)(void);
    void (*binary_mode_on)(void);
    void (*binary_mode_off)(void);
    bool binary_mode;
    /* receive and send filters installed by the protocol's connect, NULL when it has none */
    conn_filter_fn rx_parse_cb;
    conn_filter_fn tx_parse_cb;
    /* copied from the entry at connect */
    int32_t nostatus;
    int32_t emulation;
    /* thread states and the stop flag */
    int32_t input_thread_running;
    int32_t output_thread_running;
    uint8_t terminate;
    /* scratch buffers of the input and output threads */
    uint8_t *rd_buf;
    size_t rd_buf_size;
    uint8_t *wr_buf;
    size_t wr_buf_size;
} conn_api_record;

/* A byte ring. `buftop` is where the next byte goes, `bufbot` where the next byte is taken;
 * equal indexes mean empty when `isempty` is set and full otherwise. Every operation on it is made
 * with `mutex` held. `in_sem` is posted by each put that stored bytes, `out_sem` by each get that
 * took bytes; both are wake-up hints only. */
typedef struct conn_buffer {
    uint8_t *buf; /* NULL while the ring is not created */
    size_t bufsize;
    size_t buftop;
    size_t bufbot;
    int32_t isempty;
    pthread_mutex_t mutex;
    sem_t in_sem;
    sem_t out_sem;
    /* Set once the mutex and semaphores above exist. They are made by the first create of the ring
   * and then kept for the life of the process, so that a thread that still holds a pointer to the
   * ring never meets a destroyed mutex. */
    int32_t sync_ready;
} conn_buffer;

QX_EXPORT extern conn_api_record conn_api;
QX_EXPORT extern conn_buffer conn_inbuf;  /* received bytes, filled by the input thread */
QX_EXPORT extern conn_buffer conn_outbuf; /* bytes to send, drained by the output thread */

/* Configuration names, display names and default TCP ports by conn_type; the name tables hold 16
 * texts followed by NULL. */
QX_EXPORT extern const char *const conn_types_enum[CONN_TYPE_COUNT + 1];
QX_EXPORT extern const char *const conn_types[CONN_TYPE_COUNT + 1];
QX_EXPORT extern const uint16_t conn_ports[CONN_TYPE_COUNT];

/* Socket of the current RLogin, raw, GHost or telnet connection; -1 when there is none. */
QX_EXPORT extern int32_t rlogin_sock;

/* WebSocket (plain and secure): the path of the HTTP upgrade request, "/" at load (empty also
 * means "/"). A host sets it before quillex_connect; the connect reads it, on the connecting
 * thread, and reads no further than the array (all 256 bytes may be used, without a NUL). A path
 * that does not begin with '/', or holds a space or a control character, is refused: the connect
 * fails before it reaches the server, and the status text says why. */
QX_EXPORT extern char websocket_path[256];
/* WebSocket: receives each line of the connection's log (one line, no end of line), on the
 * connecting thread and on the connection's input and output threads; NULL: nothing is logged.
 * quillex_connect sets it to the bridge's own hook, which appends the lines to the SSH debug log,
 * at every WebSocket connect. */
QX_EXPORT extern void (*websocket_log_cb)(const char *line);

QX_EXTERN_C_END

#endif
