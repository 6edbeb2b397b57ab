// The connection layer's internal contract: ring operations, the connection functions, the
// lifetime guard of the rings, and the seam through which every protocol plugs in.
//
// File map (src/quillex/):
//   conn_internal.h   this contract
//   conn_ring.cc      ring arithmetic: create, destroy, bytes, free, peek, get, put, wait
//   conn.cc           conn_api, the type table, conn_connect/close, send and receive, the guard
//   conn_socket.cc    conn_socket_connect: resolve, connect with retries and abort, failures
//   rlogin.cc         plain-socket transport (threads, close) and RLogin, raw TCP, GHost connect
//   conn_telnet.cc    telnet connect and binary-mode operations (placeholder until telnet lands)
//   ssh.cc            SSH connect and close (placeholder)
//   telnets.cc        telnet over TLS connect and close (placeholder)
//   conn_websocket.cc WebSocket connect and close (placeholder)
//
// How a protocol plugs in
// -----------------------
// conn_connect zeroes conn_api, installs the type's `connect`, `close` and (for the telnet family)
// `binary_mode_on`/`binary_mode_off` from the table in conn.cc, and calls `connect(entry)` on its
// own thread. The connect operation:
//   1. takes a TCP socket from conn_socket_connect(entry, true) (which reports and cleans up on
//      failure) or makes its own transport;
//   2. creates conn_inbuf and conn_outbuf (CONN_RING_SIZE) and the scratch buffers rd_buf and
//      wr_buf (CONN_SCRATCH_SIZE) -- the plain-socket transport does both with
//      rlogin_alloc_buffers();
//   3. installs its filters in conn_api.rx_parse_cb / tx_parse_cb (conn_filter_fn: a new malloc'd
//      buffer the caller frees, NULL on allocation failure);
//   4. runs its handshake; it may queue bytes with conn_send / conn_send_raw, which are open to the
//      connecting thread only until conn_connect returns;
//   5. starts its output thread, then its input thread, detached with the default stack
//      (rlogin_start_threads() for the plain-socket pair). A thread's state is set to 1 by its
//      starter just before the thread is created (so a close never misses a thread that has not
//      run yet) and to 2 by the thread as its very last act; a thread that ends on its own sets
//      `terminate` first. A thread ends within about 100 ms of `terminate` (or of its transport
//      being shut down) and never leaves bytes it has already read behind: it keeps handing them
//      to conn_inbuf until they are in or the connection is being closed;
//   6. returns 0, or frees everything it made and returns -1.
// The close operation sets `terminate`, stops the threads (shutting the transport down and
// conn_wake_ring() on both rings wakes them at once), waits in 1 ms steps until neither state is 1
// while draining conn_inbuf with conn_drain_inbuf() (never through the receive filter, which could
// queue answers nobody sends any more), closes the transport, destroys both rings and frees the
// scratch buffers. It must cope with a connection that never started (states 0, rings without
// arrays). When a connection ends or is aborted while conn_connect waits for its threads,
// conn_connect closes it itself before it reports the failure.
//
// Filters run on the calling thread of conn_recv_upto (receive) and conn_send (send). Only one
// conn_recv_upto and one conn_send run at a time (each has its own lock), so a filter with
// state sees its calls in order. A receive filter may queue answers with conn_send_raw.
//
// Lifetime guard of the rings
// ---------------------------
// Every public ring user -- conn_send, conn_send_raw, conn_recv_upto, conn_data_waiting -- holds a
// guard reference for its whole run, filters included. The guard opens when conn_connect has
// brought a connection up (during the connect operation only the connecting thread may enter).
// conn_close first closes the guard: calls that arrive from then on return 0 at once, calls that
// are waiting for room or data are woken and return what they have done, and conn_close waits
// until the last reference is released. Only then does the close operation run and free the
// rings. So a host thread that sends while another disconnects never touches a freed ring, and
// once conn_close has returned no filter is running. The bridge may bracket its own reads of the
// rings with conn_guard_enter()/conn_guard_leave() for the same promise.
#ifndef QX_QUILLEX_CONN_INTERNAL_H
#define QX_QUILLEX_CONN_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "bridge/bridge_internal.h"
#include "quillexcore/conn.h"

inline constexpr size_t CONN_RING_SIZE = 16384;
inline constexpr size_t CONN_SCRATCH_SIZE = 16384;

extern "C" {

// ---- Rings (conn_ring.cc). The caller holds ring->mutex for all but create and destroy. ----

// Allocates `size` bytes, empties the ring and makes its mutex and semaphores on first use;
// returns the ring, or NULL (nothing left behind).
conn_buffer *create_conn_buf(conn_buffer *ring, size_t size);
// Frees the array (under the ring's mutex) and sets buf to NULL; the mutex and semaphores stay.
void destroy_conn_buf(conn_buffer *ring);
size_t conn_buf_bytes(const conn_buffer *ring);
size_t conn_buf_free(const conn_buffer *ring);
// Copies up to n bytes from the bottom without consuming; returns the count.
size_t conn_buf_peek(const conn_buffer *ring, void *dst, size_t n);
// Takes up to n bytes; posts out_sem once when it took any; returns the count.
size_t conn_buf_get(conn_buffer *ring, void *dst, size_t n);
// Stores up to n bytes (what fits); posts in_sem once when it stored any; returns the count.
size_t conn_buf_put(conn_buffer *ring, const void *src, size_t n);
// Waits until the ring holds `count` bytes (for_space 0) or has room for them (for_space 1), at
// most timeout_ms; releases the mutex while it sleeps and returns with it held. Returns
// min(available, count).
size_t conn_buf_wait_cond(conn_buffer *ring, size_t count, unsigned long timeout_ms, int for_space);

// ---- Connection (conn.cc) ----

// 0 when the connection is up, 1 when it failed or the type is refused.
uint8_t conn_connect(bbs_entry *entry);
// Closes the guard, then runs the close operation; its result, or 0 when none is installed.
int conn_close(void);
// Both I/O threads are running.
bool conn_connected(void);
// Bytes waiting to be read: conn_inbuf plus filtered bytes held back from the last read and bytes
// given back with conn_unread.
size_t conn_data_waiting(void);
// Reads up to n bytes (after the receive filter) into dst, waiting up to timeout_ms for the first.
// Never writes more than n bytes: filtered output that does not fit is kept for the next call.
int conn_recv_upto(void *dst, size_t n, unsigned int timeout_ms);
// Gives back n bytes a reader took with conn_recv_upto and did not use (a transfer's look-ahead
// when it ends): the next reads return them first, without the receive filter, and
// conn_data_waiting counts them. Dropped with the connection. False when the connection is
// closed or there is no memory for them.
bool conn_unread(const void *data, size_t n);
// Queues n bytes (after the send filter) into conn_outbuf, piece by piece as room frees, until all
// are queued or timeout_ms has passed; returns the count of (filtered) bytes queued.
int conn_send(const void *data, size_t n, unsigned int timeout_ms);
// The same without the send filter (protocol answers).
int conn_send_raw(const void *data, size_t n, unsigned int timeout_ms);
void conn_binary_mode_on(void);
void conn_binary_mode_off(void);

// Guard references for the bridge (see above). conn_guard_enter is false when the guard is
// closed; only a true result is paired with conn_guard_leave.
bool conn_guard_enter(void);
void conn_guard_leave(void);

// Empties conn_inbuf without running the receive filter; for close operations.
void conn_drain_inbuf(void);

// Shows the "not supported" dialog for a connection type (always, whatever hidepopups says) and
// returns -1; the refusal of conn_connect and the connect operations of protocols not built yet.
int conn_refuse_type(int type);

// ---- conn_socket.cc ----

// A connected, blocking TCP socket with SO_KEEPALIVE, or -1 after reporting the failure, setting
// terminate and calling conn_close().
int conn_socket_connect(bbs_entry *entry, bool abortable);

// ---- Plain-socket transport (rlogin.cc) ----

int rlogin_connect(bbs_entry *entry);
int rlogin_close(void);
void rlogin_input_thread(void *arg);
void rlogin_output_thread(void *arg);
// Creates both rings and both scratch buffers. On failure frees what it made, closes rlogin_sock,
// sets it to -1 and returns false.
bool rlogin_alloc_buffers(void);
// Starts rlogin_output_thread, then rlogin_input_thread. A thread's state is set to 1 before it is
// started, so a close can never miss a thread that has not run yet. False when a thread could not
// be started (terminate is then set and the started one ends by itself).
bool rlogin_start_threads(void);

// ---- Protocol operations named by the type table ----

int telnet_connect(bbs_entry *entry);    // conn_telnet.cc
void telnet_binary_mode_on(void);        // conn_telnet.cc
void telnet_binary_mode_off(void);       // conn_telnet.cc
int ssh_connect(bbs_entry *entry);       // ssh.cc
int ssh_close(void);                     // ssh.cc
int telnets_connect(bbs_entry *entry);   // telnets.cc
int telnets_close(void);                 // telnets.cc
int websocket_connect(bbs_entry *entry); // conn_websocket.cc
int websocket_close(void);               // conn_websocket.cc

// ---- Settings the bridge gives the SSH and WebSocket layers before a connect ----
void init_crypt(void);          // ssh.cc: prepares the crypto library once per process
extern int32_t ssh_blank_login; // ssh.cc: log in with the blank login credentials
extern int32_t ssh_offer_key;   // ssh.cc: offer the client key (1 at load)
extern void (*websocket_log_cb)(const char *line); // conn_websocket.cc: diagnostics sink
}

// conn_buf_wait_cond that also returns early once stop() is true (checked before the first sleep
// and after every wake-up); stop may be NULL.
size_t conn_buf_wait_until(conn_buffer *ring, size_t count, unsigned long timeout_ms, int for_space,
                           bool (*stop)());

// Posts both semaphores of a ring (if it was ever created), so that its waiters look again.
void conn_wake_ring(conn_buffer *ring);

// ---- Atomic access to the shared flags (they are plain fields of exported records) ----

inline void conn_set_terminate() { std::atomic_ref<uint8_t>(conn_api.terminate).exchange(1); }
inline bool conn_terminating() { return std::atomic_ref<uint8_t>(conn_api.terminate).load() != 0; }
inline void conn_set_state(int32_t &state, int32_t value) {
    std::atomic_ref<int32_t>(state).exchange(value);
}
inline int32_t conn_state(int32_t &state) { return std::atomic_ref<int32_t>(state).load(); }
inline bool conn_binary_mode() { return std::atomic_ref<bool>(conn_api.binary_mode).load(); }
inline void conn_set_binary_mode(bool on) { std::atomic_ref<bool>(conn_api.binary_mode).store(on); }
inline int32_t rlogin_sock_load() { return std::atomic_ref<int32_t>(rlogin_sock).load(); }
inline int32_t rlogin_sock_exchange(int32_t value) {
    return std::atomic_ref<int32_t>(rlogin_sock).exchange(value);
}

#endif
