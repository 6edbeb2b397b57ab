/* A set of listening sockets for a server: addresses given as text, one listening socket per
 * address each resolves to, all waited on at once; an accepted connection can start with a PROXY
 * protocol header (version 1 text or version 2 binary) from a load balancer, whose client
 * address then replaces the peer address. A set belongs to one thread at a time. */
#ifndef QUILLEXCORE_MULTISOCK_H
#define QUILLEXCORE_MULTISOCK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "quillexcore/qx_export.h"
#include "quillexcore/sockets.h"
#include "quillexcore/string_list.h"

QX_EXTERN_C_BEGIN

/* Log callback: level (2 critical, 3 error, 4 warning, 6 information, 7 debug), printf format
 * and arguments. Lines about a socket begin with its descriptor as "%04d". */
typedef int (*xpms_log_fn)(int level, const char *format, ...);

typedef struct xpms_socket {
    void *cb_data; /* given to xpms_add, handed back by xpms_accept */
    int domain;    /* address family, socket type and protocol */
    int type;
    int protocol;
    int sock;      /* -1 when none */
    char *address; /* the address text and port it was added with */
    uint16_t port;
    char *prot; /* protocol label for log lines (may be NULL) */
} xpms_socket;

typedef struct xpms_set {
    xpms_socket *socks;
    xpms_log_fn lprintf; /* may be NULL */
    size_t sock_count;
    unsigned int retries; /* for the bind: attempts after the first, and seconds between them */
    unsigned int wait_secs;
} xpms_set;

/* xpms_accept flag: read a PROXY protocol header first. */
#define XPMS_ACCEPT_FLAG_HAPROXY 1u
/* xpms_accept time-out that waits without limit. */
#define XPMS_FOREVER 0xFFFFFFFFu

/* A new empty set, or NULL. */
QX_EXPORT xpms_set *xpms_create(unsigned int retries, unsigned int wait_secs,
                                xpms_log_fn lprintf) QX_NOEXCEPT;
/* Closes every open socket (calling sock_closed(descriptor, data) when given) and frees the set.
 * NULL does nothing. */
QX_EXPORT void xpms_destroy(xpms_set *set, void (*sock_closed)(int sock, void *data),
                            void *data) QX_NOEXCEPT;

/* Resolves address (a host, or a path for AF_UNIX) and adds one bound, listening socket per
 * address found. sock_created(descriptor, cb_data) runs before the bind (for socket options);
 * privilege(false) runs before a bind to a port below 1024 and privilege(true) after it. True
 * when at least one socket was added. */
QX_EXPORT bool xpms_add(xpms_set *set, int domain, int type, int protocol, const char *address,
                        uint16_t port, const char *prot, const bool *terminated,
                        void (*sock_created)(int sock, void *cb_data),
                        void (*privilege)(bool after), void *cb_data) QX_NOEXCEPT;
/* Each entry is "host", "host:port", "[ipv6]", "[ipv6]:port" or a bare IPv6 address; entries
 * without a port use default_port. True when any entry added a socket. */
QX_EXPORT bool xpms_add_list(xpms_set *set, int domain, int type, int protocol, string_list list,
                             uint16_t default_port, const char *prot, const bool *terminated,
                             void (*sock_created)(int sock, void *cb_data),
                             void (*privilege)(bool after), void *cb_data) QX_NOEXCEPT;
/* The same with the entries in one text, separated by commas, blanks or line ends. */
QX_EXPORT bool xpms_add_chararray_list(xpms_set *set, int domain, int type, int protocol,
                                       const char *list, uint16_t default_port, const char *prot,
                                       const bool *terminated,
                                       void (*sock_created)(int sock, void *cb_data),
                                       void (*privilege)(bool after), void *cb_data) QX_NOEXCEPT;

/* Waits up to timeout_ms (XPMS_FOREVER: without limit) for a connection on any socket of the
 * set and accepts it. The peer address (or with XPMS_ACCEPT_FLAG_HAPROXY the client address the
 * proxy reports) goes to addr and addrlen; cb_data receives the socket's callback data. Returns
 * the descriptor, or -1 on time-out, failure, a refused header or a proxy health check. A PROXY
 * header must arrive whole within one second of the accept. */
QX_EXPORT int xpms_accept(xpms_set *set, socket_address *addr, socklen_t *addrlen,
                          unsigned int timeout_ms, uint32_t flags, void **cb_data) QX_NOEXCEPT;

/* Reads one byte after waiting up to one second for it; logs a warning and returns false when
 * none came. */
QX_EXPORT bool read_socket(int sock, unsigned char *byte, xpms_log_fn lprintf) QX_NOEXCEPT;
/* Appends count bytes as "%02x" to the text in a 256-byte buffer (what does not fit is left out)
 * and returns text. */
QX_EXPORT char *btox(char *text, const char *bytes, size_t count) QX_NOEXCEPT;

QX_EXTERN_C_END

#endif
