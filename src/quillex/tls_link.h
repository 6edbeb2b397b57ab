// The byte link under telnet over TLS and WebSocket: a connected socket, with or without a TLS
// session of the crypto layer on it, and the check of the server's key: pinned at the first
// connect in the entry list "quillex.lst" (whether or not the certificate verified against the
// system store and the server name), and a later different key taken only with a certificate
// that verifies, as is any key while the list is there but cannot be read.
#ifndef QX_QUILLEX_TLS_LINK_H
#define QX_QUILLEX_TLS_LINK_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "bridge/stubs/stubs.h"

// Where a link's diagnostics go: one formatted line, without its end-of-line.
using link_log_fn = void (*)(const char *line);

struct conn_link {
    std::atomic<int> sock{-1};
    std::atomic<int> session{-1}; // the crypto layer's TLS session; -1 on a plain link
    std::mutex crypt_mutex;       // every push, pop and flush on the session
    link_log_fn log = nullptr;
};

// Formats a line of at most 511 characters for the link's log.
void link_logf(const conn_link &link, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Runs the TLS handshake on link.sock for the entry's address and checks the server's key against
// its pin; on success link.session is set. False after logging why (the session is then
// destroyed; the socket stays open). A refusal, or a pin that could not be stored, leaves a note
// for the status text.
bool link_start_tls(conn_link &link, const bbs_entry *entry);

// Receives up to size bytes: the count; 0 when nothing arrived within wait_ms; -1 when the link
// closed or failed. Bytes already held inside the TLS session count as arrived. With pause_us,
// a call that may wait and finds nothing at hand first sleeps that long and looks again before
// it waits for the socket: for bytes known to be on their way in several pieces, which one read
// then takes together (each wake-up for a piece costs the thread a switch and system calls).
int link_recv(conn_link &link, void *buffer, size_t size, int wait_ms, int pause_us = 0);

// Whether bytes are held inside the TLS session, so that the next link_recv takes them without a
// system call; false on a plain socket.
bool link_has_pending(conn_link &link);

// Sends all bytes; 0, or -1 when the link failed or the connection is ending. Never blocks
// longer than 100 ms at a time; never raises SIGPIPE.
int link_send_all(conn_link &link, const void *data, size_t length);

// Tells the peer the session ends (TLS close_notify) and shuts the socket down, so both threads
// wake; safe while they run.
void link_shutdown(conn_link &link);

// Destroys the TLS session and closes the socket; after both threads have ended.
void link_release(conn_link &link);

// Moves bytes into conn_inbuf, waiting up to wait_ms for room (or until stop()); returns how
// many it moved (from the start of data).
size_t link_deliver(const uint8_t *data, size_t length, unsigned long wait_ms, bool (*stop)());

// ---- The pin store ----

// The entry list section that holds a server's keys: "host:port" ("[v6]:port") when it fits the
// 30-character entry name, else "server-" and the SHA-1 hex of that text, cut to fit.
std::string tls_pin_section(const char *address, unsigned port);

// The lower-case hex SHA-256 of the SubjectPublicKeyInfo stored for the section ("TLSPin"), or
// empty. *read_error (when given) gets 0, or the errno of a list that is there but could not be
// read: that list holds no pin to go by, and yet a server is not met for the first time.
std::string tls_pin_load(const char *list_path, const std::string &section,
                         int *read_error = nullptr);

// Stores the pin in the section, replacing the list whole (a new list is made private). False
// when it could not be stored.
bool tls_pin_store(const char *list_path, const std::string &section, const std::string &pin);

#endif
