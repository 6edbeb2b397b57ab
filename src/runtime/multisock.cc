// The multi-socket listener set and the PROXY protocol header reader.
//
// The set waits with poll(), so descriptors above 1023 work, and a signal only shortens the
// wait by the time already spent. The PROXY header is read on the accepting thread, so one
// client that sends half a header, or nothing, would hold up every other listener of the set:
// the whole header therefore shares one second from the accept (the wait the byte reader gives
// one byte), however slowly its bytes trickle in. Lengths are checked before anything is read,
// and nothing past the header is consumed, so the caller reads the client's data unchanged.
#include "quillexcore/multisock.h"
#include "quillexcore/runtime_base.h"
#include "quillexcore/sockets.h"
#include "runtime/runtime_internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The same numbers as the log's level enum, passed to the set's callback as its level argument.
constexpr int log_crit = 2, log_err = 3, log_warning = 4, log_info = 6, log_debug = 7;

// The byte reader's wait, which is also the budget of a whole PROXY header.
constexpr unsigned proxy_header_ms = 1000;
// A version 1 line is at most 107 bytes with its CR LF.
constexpr size_t proxy_v1_max = 107;
// Compared against the first 12 bytes of a version 2 header. Its first two bytes are the CR LF
// that the line reader has already taken, so parse_proxy_v2 copies them from here and reads only
// ten more.
constexpr unsigned char proxy_v2_sig[12] = {'\r', '\n', '\r', '\n', 0,   '\r',
                                            '\n', 'Q',  'U',  'I',  'T', '\n'};

// The set's log callback, when there is one. The text is formatted here and handed on as "%s",
// so bytes from a client never act as a format.
__attribute__((format(printf, 3, 4))) void lprintf(xpms_log_fn log, int level, const char *format,
                                                   ...) {
    if (!log)
        return;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    // A longer message is cut to 1023 characters rather than dropped.
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    log(level, "%s", text);
}

// ---- Reading the PROXY header ---------------------------------------------------------------

enum class header_result { ok, refused, health_check };

// One byte, waiting at most until the deadline. Logs why when none came.
bool read_byte(int sock, unsigned char *byte, const timespec &deadline, xpms_log_fn log) {
    // The time left until the shared deadline, not a fresh wait, so every byte of one header draws
    // on the same budget.
    int left = static_cast<int>(qx_runtime::ms_until(deadline));
    if (!socket_readable(sock, left)) {
        lprintf(log, log_warning, "%04d multisock read_socket() - No data?", sock);
        return false;
    }
    ssize_t n;
    // Interrupted receives are retried; only a real result of 1, 0 or an error leaves the loop.
    while ((n = recv(sock, byte, 1, 0)) < 0 && errno == EINTR) {
    }
    if (n == 1)
        return true;
    if (n == 0) {
        lprintf(log, log_warning, "%04d multisock read_socket() - remote closed the connection",
                sock);
    } else {
        char err[256];
        lprintf(log, log_warning,
                "%04d multisock read_socket() - failed to read from socket. Got [%d] with error "
                "[%s]",
                sock, static_cast<int>(n), socket_strerror(errno, err, sizeof err));
    }
    return false;
}

// count bytes into buf, one at a time, so that nothing after them is consumed.
bool read_bytes(int sock, unsigned char *buf, size_t count, const timespec &deadline,
                xpms_log_fn log) {
    // Stops at the first byte that fails; the bytes read before it stay in buf.
    for (size_t i = 0; i < count; ++i)
        if (!read_byte(sock, buf + i, deadline, log))
            return false;
    return true;
}

const char *hex(char (&text)[256], const unsigned char *bytes, size_t count) {
    // btox appends after any text already present, so the buffer is emptied first. At most 127
    // bytes fit as hex in 256 characters.
    text[0] = 0;
    return btox(text, reinterpret_cast<const char *>(bytes), count);
}

// "PROXY TCP4 <source> <destination> <source port> <destination port>\r\n"; only the source
// address and port are used.
header_result parse_proxy_v1(int sock, const char *line, socket_address *out, xpms_log_fn log) {
    lprintf(log, log_debug, "%04d * HAPROXY PROTO v1", sock);
    // Skips "PROXY ", which the caller has already matched.
    const char *p = line + 6;
    int family;
    if (strncmp(p, "TCP4 ", 5) == 0) {
        family = AF_INET;
        lprintf(log, log_debug, "%04d * HAPROXY Proto TCP4", sock);
    } else if (strncmp(p, "TCP6 ", 5) == 0) {
        family = AF_INET6;
        lprintf(log, log_debug, "%04d * HAPROXY Proto TCP6", sock);
    } else {
        lprintf(log, log_err, "%04d * HAPROXY Unknown Protocol", sock);
        return header_result::refused;
    }
    p += 5;
    const char *blank = strchr(p, ' ');
    if (!blank) {
        lprintf(log, log_err, "%04d * HAPROXY Couldnt find IP address", sock);
        return header_result::refused;
    }
    char text[INET6_ADDRSTRLEN];
    size_t len = static_cast<size_t>(blank - p);
    if (len >= sizeof text)
        len = sizeof text - 1; // too long for an address: inet_pton refuses the cut text
    memcpy(text, p, len);
    text[len] = 0;
    unsigned char addr[16];
    // A cut address never parses: the length test refuses it even if the shortened text happens to
    // be valid.
    if (len != static_cast<size_t>(blank - p) || inet_pton(family, text, addr) != 1) {
        lprintf(log, log_err, "%04d * HAPROXY Unable to parse %s address [%s]", sock,
                family == AF_INET ? "IPv4" : "IPv6", text);
        return header_result::refused;
    }
    // The source port is the field after the destination address. In the example it is "5000", and
    // the destination port "80" is never read.
    blank = strchr(blank + 1, ' '); // past the destination address
    if (!blank || blank[1] < '0' || blank[1] > '9') {
        lprintf(log, log_err, "%04d * HAPROXY Couldnt find port", sock);
        return header_result::refused;
    }
    unsigned long port = 0;
    // The loop stops once the value passes 65535, so a long run of digits cannot overflow: "70000"
    // ends at 70000 and is refused below, and so is "0".
    for (p = blank + 1; *p >= '0' && *p <= '9' && port <= 65535; ++p)
        port = port * 10 + static_cast<unsigned long>(*p - '0');
    if (port < 1 || port > 65535) {
        lprintf(log, log_err, "%04d * HAPROXY Source port out of range", sock);
        return header_result::refused;
    }
    // The output is zeroed first so that fields the family does not set read as zero.
    memset(out, 0, sizeof *out);
    if (family == AF_INET) {
        out->in.sin_family = AF_INET;
        memcpy(&out->in.sin_addr, addr, 4);
        out->in.sin_port = htons(static_cast<uint16_t>(port));
    } else {
        out->in6.sin6_family = AF_INET6;
        memcpy(&out->in6.sin6_addr, addr, 16);
        out->in6.sin6_port = htons(static_cast<uint16_t>(port));
    }
    return header_result::ok;
}

// The rest of a version 2 header after its first CR LF: signature, version and command, family,
// length, then the addresses. Only PROXY commands over IPv4 or IPv6 without extra bytes are taken.
header_result parse_proxy_v2(int sock, socket_address *out, const timespec &deadline,
                             xpms_log_fn log) {
    lprintf(log, log_debug, "%04d * HAPROXY PROTO v2", sock);
    unsigned char head[16];
    char text[256];
    // head gets the whole 12-byte signature so it can be compared in one step, and so the hex in
    // the error shows every byte seen.
    memcpy(head, proxy_v2_sig, 2);
    bool got = read_bytes(sock, head + 2, 10, deadline, log);
    if (!got || memcmp(head, proxy_v2_sig, sizeof proxy_v2_sig) != 0) {
        lprintf(log, log_err, "%04d * HAPROXY Something went wrong - incomplete v2 setup [%s]",
                sock, hex(text, head, 12));
        return header_result::refused;
    }
    if (!read_byte(sock, head + 12, deadline, log)) {
        lprintf(log, log_err, "%04d * HAPROXY looking for Verson/Command - failed [%s]", sock,
                hex(text, head, 12));
        return header_result::refused;
    }
    // High nibble is the version, low nibble the command. For example, 0x21 is version 2 with
    // command 1.
    unsigned version = head[12] >> 4, command = head[12] & 0x0F;
    lprintf(log, log_debug, "%04d * HAPROXY Version [%x]", sock, version);
    if (version != 2) {
        lprintf(log, log_err, "%04d * HAPROXY invalid version [%x]", sock, version);
        return header_result::refused;
    }
    lprintf(log, log_debug, "%04d * HAPROXY Command [%x]", sock, command);
    if (command == 0) {
        lprintf(log, log_info, "%04d * HAPROXY health check - we are alive!", sock);
        // The rest of the header is left unread; read_proxy_header returns this result and the
        // caller closes the connection.
        return header_result::health_check;
    }
    if (command != 1) {
        lprintf(log, log_err, "%04d * HAPROXY invalid command [%x]", sock, command);
        return header_result::refused;
    }
    if (!read_byte(sock, head + 13, deadline, log)) {
        lprintf(log, log_err, "%04d * HAPROXY looking for Protocol/Family - failed [%s]", sock,
                hex(text, head, 13));
        return header_result::refused;
    }
    // Only the high nibble, the address family, is used. The low nibble is logged and not checked.
    unsigned family = head[13] >> 4;
    lprintf(log, log_debug, "%04d * HAPROXY Protocol [%x]", sock, head[13] & 0x0Fu);
    if (!read_bytes(sock, head + 14, 2, deadline, log)) {
        lprintf(log, log_err, "%04d * HAPROXY looking for address length - failed [%s]", sock,
                hex(text, head, 14));
        return header_result::refused;
    }
    // A 16-bit big-endian length: bytes 0x00 0x0C give 12.
    unsigned length = (unsigned{head[14]} << 8) | head[15];
    lprintf(log, log_debug, "%04d * HAPROXY Address Length [%d]", sock, static_cast<int>(length));
    unsigned char addrs[36];
    memset(out, 0, sizeof *out);
    if (family == 1) {
        // Only the exact block size is accepted, so a header carrying extra bytes after the
        // addresses is refused rather than skipped.
        if (length != 12) {
            lprintf(log, log_err,
                    "%04d * HAPROXY Something went wrong - IPv4 address length is incorrect", sock);
            return header_result::refused;
        }
        if (!read_bytes(sock, addrs, 12, deadline, log)) {
            lprintf(log, log_err, "%04d * HAPROXY looking for IPv4 address - failed", sock);
            return header_result::refused;
        }
        out->in.sin_family = AF_INET;
        memcpy(&out->in.sin_addr, addrs, 4);
        // The IPv4 block is source address, destination address, source port and destination port
        // (4 + 4 + 2 + 2 bytes), so the source port starts at offset 8.
        memcpy(&out->in.sin_port, addrs + 8, 2); // already in network order
    } else if (family == 2) {
        if (length != 36) {
            lprintf(log, log_err,
                    "%04d * HAPROXY Something went wrong - IPv6 address length is incorrect.",
                    sock);
            return header_result::refused;
        }
        if (!read_bytes(sock, addrs, 36, deadline, log)) {
            lprintf(log, log_err, "%04d * HAPROXY looking for IPv6 address - failed", sock);
            return header_result::refused;
        }
        out->in6.sin6_family = AF_INET6;
        memcpy(&out->in6.sin6_addr, addrs, 16);
        // The IPv6 block is 16 + 16 + 2 + 2 bytes, so the source port is at offset 32.
        memcpy(&out->in6.sin6_port, addrs + 32, 2);
    } else {
        lprintf(log, log_err, "%04d * HAPROXY Unknown Family [%x]", sock, family);
        return header_result::refused;
    }
    return header_result::ok;
}

// Reads the header that starts the accepted connection and stores the client address the proxy
// reports. The caller closes the connection unless the result is ok.
header_result read_proxy_header(int sock, socket_address *out, socklen_t *out_len,
                                xpms_log_fn log) {
    // One deadline for the whole header, whatever its version, so a slow or silent client is
    // dropped after one second.
    timespec deadline = qx_runtime::monotonic_deadline(proxy_header_ms);
    lprintf(log, log_debug, "%04d Working out client address from HAProxy PROTO", sock);
    char line[proxy_v1_max + 1];
    size_t len = 0;
    bool ok = false;
    // Reads up to the first LF. A version 1 line is complete there, and a version 2 header yields
    // just "\r\n". A zero byte, a failed read or 107 bytes without LF refuse the header.
    while (len < proxy_v1_max) {
        unsigned char b;
        if (!read_byte(sock, &b, deadline, log) || b == 0)
            break;
        line[len++] = static_cast<char>(b);
        if (b == '\n') {
            ok = true;
            break;
        }
    }
    char text[256];
    if (!ok) {
        lprintf(log, log_err, "%04d * HAPROXY looking for version - failed [%s]", sock,
                hex(text, reinterpret_cast<unsigned char *>(line), len));
        return header_result::refused;
    }
    // Room is kept for this terminator by the extra byte in line; parse_proxy_v1 relies on it for
    // strchr.
    line[len] = 0;
    lprintf(log, log_debug,
            "%04d * HAPROXY looking for version - 1st %d bytes received [%s] of (%d)", sock,
            static_cast<int>(len < 16 ? len : 16),
            hex(text, reinterpret_cast<unsigned char *>(line), len < 16 ? len : 16),
            static_cast<int>(len));
    socket_address addr;
    header_result r;
    if (len >= 6 && memcmp(line, "PROXY ", 6) == 0) {
        r = parse_proxy_v1(sock, line, &addr, log);
    } else if (len == 2 && line[0] == '\r') {
        r = parse_proxy_v2(sock, &addr, deadline, log);
    } else {
        lprintf(log, log_err, "%04d Unknown HAProxy Initialisation - is HAProxy used?", sock);
        return header_result::refused;
    }
    if (r != header_result::ok)
        return r;
    inet_addrtop(&addr, text, sizeof text);
    lprintf(log, log_info, "%04d * HAPROXY Source [%s]", sock, text);
    if (out)
        *out = addr;
    // The length follows the family that was parsed, so the caller can pass out and out_len
    // straight on as a socket address.
    if (out_len)
        *out_len = addr.addr.sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    return header_result::ok;
}

// ---- Building the set ---------------------------------------------------------------------

void free_entry_texts(xpms_socket *s) {
    free(s->address);
    free(s->prot);
    // Nulled so that a later free of the same entry, as in xpms_destroy, does nothing.
    s->address = s->prot = nullptr;
}

const char *label_of(const char *prot) { return prot ? prot : "unknown"; }

// One resolved address: a new entry at the end of the set, its socket created, bound and
// listening. Returns 1 when kept, 0 when not, -1 when the set could not grow.
int add_one(xpms_set *set, int domain, int type, int protocol, const sockaddr *addr,
            socklen_t addrlen, const char *address, uint16_t port, const char *prot,
            const bool *terminated, void (*sock_created)(int, void *), void (*privilege)(bool),
            void *cb_data) {
    // Grows by one slot per call even when the entry is then dropped. A dropped entry lies past
    // sock_count, and the next call writes over it.
    void *grown = realloc(set->socks, (set->sock_count + 1) * sizeof *set->socks);
    if (!grown) {
        lprintf(set->lprintf, log_crit, "!%s ERROR out of memory adding to multisocket",
                label_of(prot));
        return -1;
    }
    set->socks = static_cast<xpms_socket *>(grown);
    xpms_socket *s = &set->socks[set->sock_count];
    *s = xpms_socket{cb_data, domain, type, protocol, -1, nullptr, port, nullptr};
    s->address = strdup(address ? address : "");
    s->prot = prot ? strdup(prot) : nullptr;
    if (!s->address || (prot && !s->prot)) {
        lprintf(set->lprintf, log_crit, "!%s ERROR out of memory adding to multisocket",
                label_of(prot));
        free_entry_texts(s);
        return -1;
    }
    s->sock = socket(domain, type, protocol);
    if (s->sock < 0) {
        char err[256];
        lprintf(set->lprintf, log_err, "!%s ERROR %d creating socket: %s", label_of(prot), errno,
                socket_strerror(errno, err, sizeof err));
        free_entry_texts(s);
        return 0;
    }
    // Called as soon as the socket exists, before the bind, even if the entry is later dropped and
    // the socket closed.
    if (sock_created)
        sock_created(s->sock, cb_data);

    // privilege(false) is called before binding ports 1 to 1023, and privilege(true) after. The
    // after call is also made when a bind to port 0 fails.
    bool privileged = privilege && port >= 1 && port <= 1023;
    if (privileged)
        privilege(false);
    // retry_bind gets the set's retry count and wait, the caller's terminated flag and the set's
    // log callback.
    int bound = retry_bind(s->sock, addr, addrlen, set->retries, set->wait_secs, prot, terminated,
                           set->lprintf);
    if (privileged || (bound != 0 && port == 0 && privilege))
        privilege(true);

    bool keep = bound == 0;
    // Datagram sockets are kept once bound; every other type must also listen, with a backlog of
    // 4096.
    if (keep && type != SOCK_DGRAM && listen(s->sock, 4096) != 0) {
        char err[256];
        int e = errno;
        lprintf(set->lprintf, log_warning, "%04d !%s ERROR %d listening on port %d: %s", s->sock,
                label_of(prot), e, port, socket_strerror(e, err, sizeof err));
        keep = false;
    }
    if (!keep) {
        close(s->sock);
        s->sock = -1;
        free_entry_texts(s);
        return 0;
    }
    // Counted only now, so the set never holds an entry whose socket failed.
    ++set->sock_count;
    return 1;
}

bool add_unix(xpms_set *set, int type, int protocol, const char *path, uint16_t port,
              const char *prot, const bool *terminated, void (*sock_created)(int, void *),
              void (*privilege)(bool), void *cb_data) {
    sockaddr_un un{};
    size_t len = strlen(path);
    // The path needs room for its terminator. A path of exactly sizeof sun_path characters is
    // therefore refused.
    if (len >= sizeof un.sun_path) {
        lprintf(set->lprintf, log_err, "!%s ERROR %s is too long for a portable AF_UNIX socket",
                label_of(prot), path);
        return false;
    }
    // A socket left by an earlier run is removed; anything else at the path stays (the bind then
    // fails and says so), so that a mistyped path never deletes a file.
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(path);
    un.sun_family = AF_UNIX;
    memcpy(un.sun_path, path, len + 1);
    // The length counts the terminator: "/tmp/x.sock", with 11 characters, gives
    // offsetof(sun_path) + 12.
    socklen_t addrlen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + 1);
    return add_one(set, AF_UNIX, type, protocol, reinterpret_cast<sockaddr *>(&un), addrlen, path,
                   port, prot, terminated, sock_created, privilege, cb_data) == 1;
}

// The port of a list entry: empty or not a number keeps the default (as "%hu" would); a number
// that does not fit 16 bits is refused rather than wrapped to another port.
bool entry_port(const char *text, uint16_t *port) {
    while (*text == ' ' || *text == '\t')
        ++text;
    // A first character that is not a digit keeps the default and succeeds. Text after the digits
    // is ignored, so "80x" gives 80.
    if (*text < '0' || *text > '9')
        return true;
    unsigned long v = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        if ((v = v * 10 + static_cast<unsigned long>(*text - '0')) > 65535)
            return false;
    *port = static_cast<uint16_t>(v);
    return true;
}

// Splits a copy of one entry into host and port; false for a port out of range.
bool split_entry(char *entry, char **host, uint16_t *port) {
    const char *port_text = nullptr;
    *host = entry;
    // "[::1]:8080" gives host "::1" and port "8080"; "[::1]" alone keeps the default port. Without
    // a closing bracket, everything after "[" is the host.
    if (entry[0] == '[') {
        *host = entry + 1;
        if (char *close = strrchr(entry, ']')) {
            *close = 0;
            if (char *colon = strchr(close + 1, ':'))
                port_text = colon + 1;
        }
    } else if (char *colon = strchr(entry, ':'); colon && !strchr(colon + 1, ':')) {
        *colon = 0;
        port_text = colon + 1;
    }
    return !port_text || entry_port(port_text, port);
}

// The descriptors of the set for poll(); closed entries stay at -1, which poll() skips.
pollfd *poll_set(const xpms_set *set, size_t *open_count) {
    // One slot per entry, in the set's order, so the index of a ready slot is also the index of
    // its entry. The caller frees the array.
    auto *fds = static_cast<pollfd *>(calloc(set->sock_count, sizeof(pollfd)));
    *open_count = 0;
    if (!fds)
        return nullptr;
    for (size_t i = 0; i < set->sock_count; ++i) {
        fds[i].fd = set->socks[i].sock;
        fds[i].events = POLLIN;
        if (fds[i].fd >= 0)
            ++*open_count;
    }
    return fds;
}

// poll() until a socket is ready, the time is up (0) or it fails (-1). A signal only takes the
// time already spent.
int wait_ready(pollfd *fds, size_t count, unsigned int timeout_ms) {
    bool forever = timeout_ms == XPMS_FOREVER;
    // For XPMS_FOREVER the deadline is computed but never used; poll is given -1.
    timespec deadline = qx_runtime::monotonic_deadline(forever ? 0 : timeout_ms);
    for (;;) {
        uint64_t left = forever ? 0 : qx_runtime::ms_until(deadline);
        // The remaining time is capped at INT_MAX because poll takes an int.
        int wait = forever ? -1 : static_cast<int>(left > INT_MAX ? INT_MAX : left);
        int rc = poll(fds, static_cast<nfds_t>(count), wait);
        if (rc > 0)
            return rc;
        if (rc < 0 && errno != EINTR)
            return -1;
        // A return of 0 with time still left loops again, so the full timeout is spent. An
        // interrupted poll loops with only the time that is left.
        if (rc == 0 && (forever || qx_runtime::ms_until(deadline) == 0))
            return 0;
    }
}

} // namespace

extern "C" {

QX_EXPORT xpms_set *xpms_create(unsigned int retries, unsigned int wait_secs,
                                xpms_log_fn lprintf) noexcept {
    // calloc leaves socks null and sock_count zero, and the first realloc in add_one then works as
    // an allocation.
    auto *set = static_cast<xpms_set *>(calloc(1, sizeof(xpms_set)));
    if (!set)
        return nullptr;
    set->lprintf = lprintf;
    set->retries = retries;
    set->wait_secs = wait_secs;
    return set;
}

QX_EXPORT void xpms_destroy(xpms_set *set, void (*sock_closed)(int sock, void *data),
                            void *data) noexcept {
    if (!set)
        return;
    for (size_t i = 0; i < set->sock_count; ++i) {
        xpms_socket *s = &set->socks[i];
        if (s->sock >= 0) {
            lprintf(set->lprintf, log_info, "%04d %s closing socket %s port %d", s->sock,
                    label_of(s->prot), s->address ? s->address : "", s->port);
            close(s->sock);
            // The callback gets the number of a descriptor that is already closed, once for each
            // entry that was open.
            if (sock_closed)
                sock_closed(s->sock, data);
            s->sock = -1;
        }
        free_entry_texts(s);
    }
    free(set->socks);
    free(set);
}

QX_EXPORT bool xpms_add(xpms_set *set, int domain, int type, int protocol, const char *address,
                        uint16_t port, const char *prot, const bool *terminated,
                        void (*sock_created)(int sock, void *cb_data),
                        void (*privilege)(bool after), void *cb_data) noexcept {
    if (!set)
        return false;
    // Unix paths skip getaddrinfo, and a null address adds nothing.
    if (domain == AF_UNIX)
        return address && add_unix(set, type, protocol, address, port, prot, terminated,
                                   sock_created, privilege, cb_data);
    addrinfo hints{};
    // AI_PASSIVE makes a null address the wildcard address. AI_NUMERICSERV matches the port text,
    // which is always a number: "%hu" needs at most 5 digits and a terminator, within the 8 bytes.
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG | AI_NUMERICSERV;
    hints.ai_family = domain;
    hints.ai_socktype = type;
    hints.ai_protocol = protocol;
    char port_text[8];
    safe_snprintf(port_text, sizeof port_text, "%hu", port);
    addrinfo *res = nullptr;
    int rc = getaddrinfo(address, port_text, &hints, &res);
    if (rc != 0) {
        lprintf(set->lprintf, log_crit, "!%s ERROR %d calling getaddrinfo() on %s", label_of(prot),
                rc, address ? address : "(null)");
        return false;
    }
    bool added = false;
    for (addrinfo *ai = res; ai; ai = ai->ai_next) {
        int r = add_one(set, ai->ai_family, ai->ai_socktype, ai->ai_protocol, ai->ai_addr,
                        ai->ai_addrlen, address, port, prot, terminated, sock_created, privilege,
                        cb_data);
        // Only a failure to grow the set stops the loop. An address that cannot be bound is
        // skipped, and the rest are still tried.
        if (r < 0)
            break;
        added |= r == 1;
    }
    freeaddrinfo(res);
    // True when at least one resolved address was kept.
    return added;
}

QX_EXPORT bool xpms_add_list(xpms_set *set, int domain, int type, int protocol, string_list list,
                             uint16_t default_port, const char *prot, const bool *terminated,
                             void (*sock_created)(int sock, void *cb_data),
                             void (*privilege)(bool after), void *cb_data) noexcept {
    if (!set || !list)
        return false;
    bool added = false;
    // The list ends at a null entry. Each entry is copied because split_entry writes terminators
    // into it.
    for (size_t i = 0; list[i]; ++i) {
        char *copy = strdup(list[i]);
        if (!copy) {
            lprintf(set->lprintf, log_crit, "!%s ERROR out of memory adding to multisocket",
                    label_of(prot));
            break;
        }
        char *host;
        uint16_t port = default_port;
        // A port out of range skips only this entry; the later entries are still added.
        if (!split_entry(copy, &host, &port)) {
            lprintf(set->lprintf, log_err, "!%s ERROR port out of range in %s", label_of(prot),
                    list[i]);
        } else {
            lprintf(set->lprintf, log_info, "%s listening on socket %s port %hu", label_of(prot),
                    host, port);
            added |= xpms_add(set, domain, type, protocol, host, port, prot, terminated,
                              sock_created, privilege, cb_data);
        }
        free(copy);
    }
    return added;
}

QX_EXPORT bool xpms_add_chararray_list(xpms_set *set, int domain, int type, int protocol,
                                       const char *list, uint16_t default_port, const char *prot,
                                       const bool *terminated,
                                       void (*sock_created)(int sock, void *cb_data),
                                       void (*privilege)(bool after), void *cb_data) noexcept {
    string_list entries = strListSplitCopy(nullptr, list, ", \t\r\n");
    if (!entries)
        return false;
    bool added = xpms_add_list(set, domain, type, protocol, entries, default_port, prot, terminated,
                               sock_created, privilege, cb_data);
    strListFree(&entries);
    return added;
}

QX_EXPORT int xpms_accept(xpms_set *set, socket_address *addr, socklen_t *addrlen,
                          unsigned int timeout_ms, uint32_t flags, void **cb_data) noexcept {
    if (!set || set->sock_count == 0)
        return -1;
    size_t open_count = 0;
    pollfd *fds = poll_set(set, &open_count);
    // A set with no open socket, a failed allocation, a timeout and a poll error all return -1.
    // free is safe on the null array.
    if (!fds || open_count == 0 || wait_ready(fds, set->sock_count, timeout_ms) <= 0) {
        free(fds);
        return -1;
    }
    size_t ready = 0;
    // The first ready entry in the set's order is served. Other ready sockets stay ready and are
    // taken by later calls.
    while (ready < set->sock_count && !fds[ready].revents)
        ++ready;
    free(fds);
    if (ready == set->sock_count)
        return -1;
    xpms_socket *s = &set->socks[ready];
    if (cb_data)
        *cb_data = s->cb_data;

    socket_address peer;
    socklen_t peer_len = sizeof peer;
    int client;
    // An interrupted accept is retried. Any other failure, including a socket that poll marked
    // with an error, returns -1.
    while ((client = accept(s->sock, &peer.addr, &peer_len)) < 0 && errno == EINTR) {
    }
    if (client < 0)
        return -1;
    if (!(flags & XPMS_ACCEPT_FLAG_HAPROXY)) {
        // The copy is limited to the smaller of the reported length and the buffer, so a long
        // address is cut.
        if (addr)
            memcpy(addr, &peer, peer_len < sizeof peer ? peer_len : sizeof peer);
        if (addrlen)
            *addrlen = peer_len;
        return client;
    }
    // Zeroed first, so a refused header leaves no partial address. addrlen is written only on
    // success.
    if (addr)
        memset(addr, 0, sizeof *addr);
    // A refused header and a health check both close the client and return -1, the same result as
    // a timeout.
    if (read_proxy_header(client, addr, addrlen, set->lprintf) != header_result::ok) {
        close(client);
        return -1;
    }
    return client;
}

QX_EXPORT bool read_socket(int sock, unsigned char *byte, xpms_log_fn lprintf) noexcept {
    unsigned char scratch;
    // A null byte pointer reads into scratch, so the byte is still consumed and then discarded.
    // Each call waits at most one second.
    return read_byte(sock, byte ? byte : &scratch, qx_runtime::monotonic_deadline(1000), lprintf);
}

QX_EXPORT char *btox(char *text, const char *bytes, size_t count) noexcept {
    static const char digits[] = "0123456789abcdef";
    if (!text)
        return text;
    // Appends after any text already there. The buffer must hold 256 characters: the end is found
    // within 255, and the write can reach index 255.
    size_t len = strnlen(text, 255);
    // Stops while room is left for two digits and the terminator. From empty text, 200 bytes give
    // 127 encoded bytes (254 characters) and a terminator at index 254.
    for (size_t i = 0; i < count && len + 2 < 256; ++i) {
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        text[len++] = digits[b >> 4];
        text[len++] = digits[b & 0x0F];
    }
    text[len] = 0;
    return text;
}

} // extern "C"
