// The connection layer's internal contract: ring operations, the connection functions, the
// lifetime guard of the rings, the type table's capabilities, and the seam through which every
// protocol and transport plugs in.
//
// File map (src/quillex/):
//   conn_internal.h    this contract
//   conn_ring.cc       ring arithmetic: create, destroy, bytes, free, peek, get, put, wait
//   conn.cc            conn_api, the type table with its capabilities, conn_connect/close, send
//                      and receive, the answer queue, the guard, the read of the entry list
//   conn_socket.cc     conn_socket_connect: resolve, connect with retries and abort, failures
//   plain_transport.cc the plain-socket transport: threads between rlogin_sock and the rings, the
//                      scratch buffers, the close operation rlogin_close
//   rlogin.cc          RLogin, RLogin Reversed, raw TCP and GHost connect (hello and handshake)
//   conn_telnet.cc     telnet connect and the telnet family's binary-mode operations
//   telnet_io.cc       telnet filters and negotiation (telnet_io.h)
//   telnet_names.cc    telnet command and option names
//   ssh.cc             SSH connect and close, its input and output threads, the server key
//                      check (ssh_internal.h: state shared with the key installation)
//   ssh_pubkey.cc      the SSH key installation over an SFTP channel
//   sftp.cc            the SFTP client (sftp.h)
//   telnets.cc         telnet over TLS: connect, close, the threads around the TLS session
//   conn_websocket.cc  WebSocket (plain and over TLS): connect, upgrade, close, the threads
//   ws_frame.cc        WebSocket frame reader and writer, the upgrade answer's check (ws_frame.h)
//   tls_link.cc        the socket or TLS session under both, the certificate check and the
//                      pins of certificates trusted on first use (tls_link.h)
//   crypt_session*.cc  the crypto layer over libssh2 and OpenSSL (crypt_session.h): the only files
//                      that include those libraries' headers
//   conn_modem.cc      Modem, Serial and 3-wire connect and close, serial device calls (stand-ins)
//   conn_shell.cc      Shell connect and close (stand-in)
//
// How a protocol plugs in
// -----------------------
// A connection type is one row of the type table in conn.cc: its connect and close operations,
// the binary-mode operations of the telnet family, and its capabilities (conn_capabilities below:
// what a transfer must do on that link). Nothing outside this layer switches on the type; it asks
// conn_caps() or calls the conn_ functions.
//
// conn_connect zeroes conn_api, installs the row's operations and calls `connect(entry)` on its
// own thread. The connect operation:
//   1. makes its transport: a TCP socket from conn_socket_connect(entry, true) (which reports and
//      cleans up on failure), and on it whatever the protocol needs (TLS, an SSH channel, the
//      WebSocket upgrade);
//   2. creates conn_inbuf and conn_outbuf (CONN_RING_SIZE; the stream types' receive ring is
//      CONN_STREAM_RING_SIZE) and the scratch buffers rd_buf and wr_buf (CONN_SCRATCH_SIZE; the
//      plain-socket types read into half their ring) -- transport_alloc_buffers() does both;
//   3. installs its filters in conn_api.rx_parse_cb / tx_parse_cb (conn_filter_fn: a new malloc'd
//      buffer the caller frees, NULL on allocation failure);
//   4. runs its handshake; it may queue bytes with conn_send / conn_send_raw, which are open to the
//      connecting thread only until conn_connect returns;
//   5. starts its output thread, then its input thread, detached with the default stack. A thread's
//      state is set to 1 by its starter just before the thread is created (so a close never misses
//      a thread that has not run yet) and to 2 by the thread as its very last act;
//   6. returns 0, or frees everything it made and returns -1.
//
// The transport contract
// ----------------------
// The plain-socket transport (transport_start_threads(), rlogin_close()) is the model; SSH, TLS and
// WebSocket provide the same with their own reads and writes:
//   - the input thread moves received bytes into conn_inbuf. It waits for room rather than
//     dropping bytes (a full ring holds the peer back by flow control), and never leaves bytes it
//     has read behind: it keeps handing them over until they are in or the connection is closing;
//   - the output thread sends what conn_take_answers() hands it first, then what conn_outbuf
//     holds. It wakes when either has bytes (conn_answers_waiting() is part of its wait
//     predicate), and never blocks in a write: a peer that stops reading holds it in a poll of
//     at most 100 ms at a time. While a write waits for the remote to take bytes, a transport
//     whose stream carries protocol answers marks it with conn_remote_wait;
//   - both threads end within about 100 ms of `terminate` (or of the transport being shut down);
//     a thread that ends on its own sets `terminate` first;
//   - every write uses MSG_NOSIGNAL (or the library's equivalent), so a peer that went away never
//     kills the host.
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
// state sees its calls in order. A receive filter never waits on the peer: it queues protocol
// answers with conn_queue_answer(), which takes an answer whole or drops it, and never blocks.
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

#include "bridge/stubs/stubs.h"
#include "quillexcore/conn.h"
#include "runtime/log.h"

// The connection layer's lines on standard error carry no prefix.
#define conn_diag(level, ...) qx_log::line(qx_log::PLAIN, (level), __VA_ARGS__)

inline constexpr size_t CONN_RING_SIZE = 16384;
inline constexpr size_t CONN_SCRATCH_SIZE = 16384;
// The receive ring of the stream types (raw, RLogin, GHost, telnet, telnet over TLS, WebSocket).
// An input thread that finds the ring full sleeps until half of it is free, and the reader's get
// that frees it posts the wake-up: a system call on the reader's thread and, on a busy machine,
// its processor for as long as the input thread runs. So the ring's size sets how many of the
// bridge's 4 KiB batches (or, with a receive filter, half-buffer reads) pass between two
// wake-ups: 2 at 16 KiB, 32 here. The plain-socket types read into a scratch of half the ring;
// the TLS and WebSocket threads turn one socket read into many records' or frames' worth. What
// waits here rather than in the socket's buffer is read in the same order either way.
inline constexpr size_t CONN_STREAM_RING_SIZE = 256 * 1024;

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
// Takes up to n bytes; returns the count. Posts out_sem once when it took any and a waiter for room
// now has the room it wants.
size_t conn_buf_get(conn_buffer *ring, void *dst, size_t n);
// Stores up to n bytes (what fits); returns the count. Posts in_sem once when it stored any and a
// waiter for data now has the bytes it wants.
size_t conn_buf_put(conn_buffer *ring, const void *src, size_t n);
// conn_buf_get and conn_buf_put that leave the post to the caller: *post is the semaphore to post
// after unlocking ring->mutex, or NULL. A thread woken while the poster still holds the mutex
// would at once sleep again on the mutex (and on a busy machine the post itself can hand the CPU
// to it with the mutex held), so the paths that carry a stream post after the unlock.
size_t conn_buf_get_post_later(conn_buffer *ring, void *dst, size_t n, sem_t **post);
size_t conn_buf_put_post_later(conn_buffer *ring, const void *src, size_t n, sem_t **post);
// The input threads' hand-over into conn_inbuf: stores all of length at once when it fits;
// otherwise waits up to wait_ms (while stop() is false) for room for half the ring, then stores
// what fits. Posts after the unlock. Waiting for half the ring rather than for the few bytes in
// hand lets a fast reader free many reads' worth before each hand-over, instead of one wake-up
// per read. Returns the count stored. The bytes are copied with the mutex released, so only one
// thread may deliver at a time (each transport's input thread; the rings are made before and
// destroyed after it runs).
size_t conn_inbuf_deliver(const uint8_t *data, size_t length, unsigned long wait_ms,
                          bool (*stop)());
// The same hand-over without a copy of the input thread's own: conn_inbuf_room gives the
// contiguous free space at the top of conn_inbuf (up to the end of the array), waiting as above
// for room for half the ring when there is none; its size (0 when none came in time), *where its
// start. The reader never touches that space, so the input thread may fill it (by a read straight
// into it) with the mutex released; conn_inbuf_commit(n) then makes the next n bytes of it part
// of the ring and posts after the unlock. Room asked for again continues after what was
// committed. One input thread at a time, as for conn_inbuf_deliver.
size_t conn_inbuf_room(uint8_t **where, unsigned long wait_ms, bool (*stop)());
void conn_inbuf_commit(size_t n);
// Waits until the ring holds `count` bytes (for_space 0) or has room for them (for_space 1), at
// most timeout_ms; releases the mutex while it sleeps and returns with it held. Returns
// min(available, count). While it sleeps the count it wants is noted beside the ring, so that
// only the put or get that meets it posts the semaphore.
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
// Waits up to timeout_ms for received bytes without taking any (woken by the put that brings
// them); returns conn_data_waiting(), 0 on time-out or when the connection ends.
size_t conn_wait_data(unsigned int timeout_ms);
// Reads up to n bytes (after the receive filter) into dst, waiting up to timeout_ms for the first.
// Never writes more than n bytes: filtered output that does not fit is kept for the next call.
int conn_recv_upto(void *dst, size_t n, unsigned int timeout_ms);
// Gives back n bytes a reader took with conn_recv_upto and did not use (a transfer's look-ahead
// when it ends): the next reads return them first, without the receive filter, and
// conn_data_waiting counts them. Dropped with the connection. False when the connection is
// closed or there is no memory for them.
bool conn_unread(const void *data, size_t n);
// Queues n bytes (after the send filter) into conn_outbuf, piece by piece as room frees, until all
// are queued or timeout_ms has passed; returns the count of (filtered) bytes queued. The replies
// queued before the call go first (conn_queue_reply); while they do not fit in time, nothing of
// the call goes and the result is 0.
int conn_send(const void *data, size_t n, unsigned int timeout_ms);
// Queues the n bytes (after the send filter) whole or not at all, for a message the remote must
// never see cut (a key or mouse report): waits until timeout_ms has passed for room for all of
// them; returns the count of (filtered) bytes queued, or 0 when none were (no room in time, the
// connection went, more than the ring holds).
int conn_send_whole(const void *data, size_t n, unsigned int timeout_ms);
// conn_send without the send filter (protocol answers).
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

// ---- Protocol answers (conn.cc) ----

// Bytes of answers that may wait for the output thread. A peer that sends requests faster than it
// reads the answers fills this, and so does one received batch that asks for more answers than
// this before the output thread has taken any; the answers beyond it are dropped.
inline constexpr size_t CONN_ANSWER_QUEUE_SIZE = 4096;

// Queues a protocol answer (telnet negotiation, a terminal-type or window-size report) for the
// output thread, past the send filter, without waiting: whole, or not at all when the queue has
// no room for it. Drops are counted by their cause: the remote was not taking what it was sent
// (a write of the transport was waiting for it, conn_remote_wait), or more answers were asked
// for at once than the queue holds. Each run of drops (until the output thread takes answers
// again, or the connection closes) writes one log line per cause with its count. False when it
// was dropped or no connection is up. Any thread.
bool conn_queue_answer(const void *data, size_t n);
// Moves up to n queued answer bytes into dst, oldest first; the count. Output threads. It first
// moves waiting replies on into conn_outbuf as far as the ring has room (conn_queue_reply), so an
// output thread that has sent bytes from the ring makes room for them with its next call.
size_t conn_take_answers(uint8_t *dst, size_t n);
// Answers are waiting for the output thread.
bool conn_answers_waiting(void);

// ---- Replies to what the remote sent (conn.cc) ----

// Bytes of replies that may wait for room in conn_outbuf. A single reply larger than this (a long
// cache list) is taken only into an empty queue.
inline constexpr size_t CONN_REPLY_QUEUE_SIZE = 64 * 1024;

// Queues a reply to the remote (a terminal report, an extension's answer) without waiting for
// anything: whole, or not at all when the queue has no room for it. Waiting replies go into
// conn_outbuf through the send filter, in the order they were queued, whenever it has room and
// no send is under way: at once when it has, else as the output thread sends and frees room.
// conn_send and conn_send_raw first move in every reply queued before them (waiting for room as
// for their own bytes), so a reply never lands inside another call's bytes, and a send never
// overtakes a reply queued before it. Each run of drops (until replies move on again, or the
// connection closes) writes one log line with its count. False when it was dropped or no
// connection is up. Any thread; the caller may hold the bridge lock.
bool conn_queue_reply(const void *data, size_t n);

// A write to the remote that waits for it to take bytes, as the transports that carry answers
// mark it: held() once the write finds no room (the remote is not reading, or not as fast as it
// is sent to), and the mark ends with the object (the write went through, or gave up). Answers
// dropped while any write is marked are reported as not taken by the remote. Any thread.
class conn_remote_wait {
  public:
    conn_remote_wait() = default;
    conn_remote_wait(const conn_remote_wait &) = delete;
    conn_remote_wait &operator=(const conn_remote_wait &) = delete;
    ~conn_remote_wait() {
        if (held_)
            note(false);
    }
    void held() {
        if (!held_) {
            held_ = true;
            note(true);
        }
    }

  private:
    static void note(bool begins);
    bool held_ = false;
};

// ---- Plain-socket transport (plain_transport.cc) ----

// The close operation of the types on this transport; also releases a connect that failed.
int rlogin_close(void);
void rlogin_input_thread(void *arg);
void rlogin_output_thread(void *arg);
// Creates both rings and both scratch buffers (a receive ring of receive_ring bytes and an input
// scratch of read_scratch; the send ring and the output scratch are CONN_RING_SIZE and
// CONN_SCRATCH_SIZE). On failure frees what it made, closes rlogin_sock, sets it to -1 and
// returns false.
bool transport_alloc_buffers(size_t receive_ring = CONN_RING_SIZE,
                             size_t read_scratch = CONN_SCRATCH_SIZE);
// Starts rlogin_output_thread, then rlogin_input_thread. A thread's state is set to 1 before it is
// started, so a close can never miss a thread that has not run yet. False when a thread could not
// be started (terminate is then set and the started one ends by itself).
bool transport_start_threads(void);
// Starts a transport's output thread, then its input thread (each marked running first); on a
// failure the connection is told to end and false returned.
bool conn_start_thread_pair(void (*output)(void *), void (*input)(void *));

// ---- Capabilities of the current connection's type (the type table in conn.cc) ----

struct conn_capabilities {
    const char *link_name;       // how a transfer names the link in its log: "SSH" or "Telnet"
    uint32_t transfer_timeout_s; // a transfer's send, receive and acknowledgement time-outs
    bool transfer_forces_binary; // a transfer switches binary mode on for its duration
};
// Of the type of the last conn_connect (of type Unknown before the first).
const conn_capabilities *conn_caps(void);
// A transfer starts: when the type asks for it and binary mode is not on in both directions,
// switches it on and remembers which directions were on before. True when it switched.
bool conn_transfer_binary_begin(void);
// The transfer ended: switches off again only the directions conn_transfer_binary_begin switched
// on (nothing when it switched nothing, or when the connection is down).
void conn_transfer_binary_end(void);
// We send in binary (for the telnet family: the peer agreed to our WILL BINARY).
bool conn_binary_sending(void);

// ---- Protocol operations named by the type table ----

int rlogin_connect(bbs_entry *entry); // rlogin.cc
int telnet_connect(bbs_entry *entry); // conn_telnet.cc
void telnet_binary_mode_on(void);     // conn_telnet.cc
void telnet_binary_mode_off(void);    // conn_telnet.cc
// Which binary directions are agreed (bit 0 the peer sends binary, bit 1 we do), and switching
// off those of a saved state that were off (conn_telnet.cc).
int telnet_binary_state(void);
void telnet_binary_restore(int saved);
int ssh_connect(bbs_entry *entry);       // ssh.cc
int ssh_close(void);                     // ssh.cc
int telnets_connect(bbs_entry *entry);   // telnets.cc
int telnets_close(void);                 // telnets.cc
int websocket_connect(bbs_entry *entry); // conn_websocket.cc
int websocket_close(void);               // conn_websocket.cc
int modem_connect(bbs_entry *entry);     // conn_modem.cc: Modem, Serial and 3-wire
int modem_close(void);                   // conn_modem.cc
int serial_close(void);                  // conn_modem.cc
int serial_open(const char *device);     // conn_modem.cc
int serial_read(void *buffer, size_t length);
int serial_write(const void *buffer, size_t length);
int pty_connect(bbs_entry *entry); // conn_shell.cc
int pty_close(void);               // conn_shell.cc

// ---- Settings the bridge gives the SSH and WebSocket layers before a connect ----
void init_crypt(void);          // ssh.cc: prepares the crypto library once per process
extern int32_t ssh_blank_login; // ssh.cc: log in with the blank login credentials
extern int32_t ssh_offer_key;   // ssh.cc: offer the client key (1 at load)
// websocket_path and websocket_log_cb (conn_websocket.cc) are exported: quillexcore/conn.h.
}

// conn_buf_wait_cond that also returns early once stop() is true (checked before the first sleep
// and after every wake-up); stop may be NULL.
size_t conn_buf_wait_until(conn_buffer *ring, size_t count, unsigned long timeout_ms, int for_space,
                           bool (*stop)());

// The waiters now asleep on the ring for data (for_space 0) or room (1), and how many times such
// waits were woken by a post since the ring was first made; false when the ring keeps no such
// record (it then posts on every put and get). The caller holds ring->mutex.
bool conn_buf_wait_stats(const conn_buffer *ring, int for_space, size_t *waiters, size_t *wakeups);
// Posts both semaphores of a ring (if it was ever created), so that its waiters look again.
void conn_wake_ring(conn_buffer *ring);

// ---- The entry list "quillex.lst", which holds the keys of known servers (conn.cc) ----

// What reading the list found.
enum conn_list_result {
    CONN_LIST_READ,      // *list holds its lines
    CONN_LIST_MISSING,   // there is no such file (nor a folder it could be in), or no path
    CONN_LIST_UNREADABLE // it is there but could not be opened or read: *error says why
};

// Reads the list at `path` whole. Only a list that does not exist makes a server one met for
// the first time; one that cannot be read (no permission, a folder in its place, a symbolic link
// to nothing or to itself, in its place or in place of a folder on its path, a read error) must
// never let a server's key be taken as new. *list is NULL unless the list was read; the caller
// frees it. *error is the errno of the failure (0 when read).
conn_list_result conn_read_list(const char *path, char ***list, int *error);

// Why a list that is there could not be read, from the *error of conn_read_list: the system's
// text, or, for a symbolic link to nothing, that.
void conn_list_reason(int error, char *text, size_t size);

// "the list of known server keys could not be read (REASON): PATH", for the status text and
// the logs.
void conn_list_unreadable_text(char *text, size_t size, const char *path, int error);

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
