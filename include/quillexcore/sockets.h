/* A thin layer over BSD sockets and the resolver: a table of socket options by name, readiness
 * tests on one socket with a millisecond time-out, a connect with a time-out, text/address
 * converters, a bind that retries, the machine's name servers and host-name syntax checks. */
#ifndef QUILLEXCORE_SOCKETS_H
#define QUILLEXCORE_SOCKETS_H

#include <netinet/in.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "quillexcore/qx_export.h"
#include "quillexcore/string_list.h"

QX_EXTERN_C_BEGIN

typedef struct socket_option_desc {
    const char *name; /* matched without regard to case */
    int type;         /* 0 any socket, 1 stream only, 2 datagram only */
    int level;        /* setsockopt level */
    int value;        /* option number */
} socket_option_desc;

typedef union socket_address {
    struct sockaddr addr;
    struct sockaddr_in in;
    struct sockaddr_in6 in6;
    struct sockaddr_un un;
} socket_address;

/* The option table, ended by a row whose name is NULL. */
QX_EXPORT const socket_option_desc *getSocketOptionList(void) QX_NOEXCEPT;
QX_EXPORT int getSocketOptionByName(const char *name, int *level) QX_NOEXCEPT;

/* Whether the connection is still usable; the flags tell what is ready. */
QX_EXPORT bool socket_check(int sock, bool *readable, bool *writable,
                            unsigned int timeout_ms) QX_NOEXCEPT;
/* A negative time-out waits without limit. */
QX_EXPORT bool socket_readable(int sock, int timeout_ms) QX_NOEXCEPT;
QX_EXPORT bool socket_writable(int sock, int timeout_ms) QX_NOEXCEPT;
/* True when the peer has closed the connection or the socket is in error. */
QX_EXPORT bool socket_recvdone(int sock, int timeout_ms) QX_NOEXCEPT;

/* For a non-blocking socket: 0 when connected, else an error number (ETIMEDOUT on time-out). */
QX_EXPORT int nonblocking_connect(int sock, struct sockaddr *addr, size_t addrlen,
                                  unsigned int timeout_s) QX_NOEXCEPT;

QX_EXPORT socket_address *inet_ptoaddr(const char *text, socket_address *addr,
                                       size_t size) QX_NOEXCEPT;
QX_EXPORT const char *inet_addrtop(const socket_address *addr, char *buffer,
                                   size_t size) QX_NOEXCEPT;
QX_EXPORT uint16_t inet_addrport(const socket_address *addr) QX_NOEXCEPT;
QX_EXPORT void inet_setaddrport(socket_address *addr, uint16_t port) QX_NOEXCEPT;
QX_EXPORT bool inet_addrmatch(const socket_address *addr1, const socket_address *addr2) QX_NOEXCEPT;
QX_EXPORT int xp_inet_pton(int family, const char *text, void *out) QX_NOEXCEPT;
QX_EXPORT char *socket_strerror(int error, char *buffer, size_t size) QX_NOEXCEPT;
QX_EXPORT void set_socket_errno(int error) QX_NOEXCEPT;

/* 0 when bound, else the last bind result. Logs through lprintf (may be NULL). */
QX_EXPORT int retry_bind(int sock, const struct sockaddr *addr, socklen_t addrlen,
                         unsigned int retries, unsigned int wait_secs, const char *protocol,
                         const bool *terminated,
                         int (*lprintf)(int level, const char *format, ...)) QX_NOEXCEPT;

QX_EXPORT string_list getNameServerList(void) QX_NOEXCEPT;
QX_EXPORT void freeNameServerList(string_list list) QX_NOEXCEPT;
/* Dotted text in network byte order (INADDR_NONE when invalid); text without a '.' is a decimal
 * number returned as it is. */
QX_EXPORT uint32_t parseIPv4Address(const char *text) QX_NOEXCEPT;
/* The name lives in the resolver's static storage, shared by every thread. */
QX_EXPORT const char *getHostNameByAddr(const char *text) QX_NOEXCEPT;
QX_EXPORT struct in6_addr parseIPv6Address(const char *text) QX_NOEXCEPT;
QX_EXPORT const char *IPv4AddressToStr(uint32_t addr, char *buffer, size_t size) QX_NOEXCEPT;
QX_EXPORT bool isValidAddressString(const char *text) QX_NOEXCEPT;
QX_EXPORT bool isValidHostname(const char *text) QX_NOEXCEPT;
QX_EXPORT bool isResolvableHostname(const char *text) QX_NOEXCEPT;

QX_EXTERN_C_END

#endif
