// Socket option table, readiness tests, connect with time-out, address converters, retry_bind,
// name servers and host-name checks.
//
// The readiness tests follow the rules of a one-socket select(), but use poll(): a desktop host
// easily has descriptors above 1023, which select() cannot take. A wait interrupted by a signal
// goes on with the time left instead of reporting the socket ready.
#include "quillexcore/sockets.h"
#include "quillexcore/runtime_strings.h"
#include "runtime/runtime_internal.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

namespace {

// Each row gives an option's name, level and value. getSocketOptionList hands out this array and
// getSocketOptionByName scans it, so both stop at the row whose name is null, which must stay
// last.
const socket_option_desc option_table[] = {
    {"TYPE", 0, SOL_SOCKET, SO_TYPE},
    {"ERROR", 0, SOL_SOCKET, SO_ERROR},
    {"DEBUG", 0, SOL_SOCKET, SO_DEBUG},
    {"LINGER", 1, SOL_SOCKET, SO_LINGER},
    {"SNDBUF", 0, SOL_SOCKET, SO_SNDBUF},
    {"RCVBUF", 0, SOL_SOCKET, SO_RCVBUF},
    {"SNDLOWAT", 0, SOL_SOCKET, SO_SNDLOWAT},
    {"RCVLOWAT", 0, SOL_SOCKET, SO_RCVLOWAT},
    {"SNDTIMEO", 0, SOL_SOCKET, SO_SNDTIMEO},
    {"RCVTIMEO", 0, SOL_SOCKET, SO_RCVTIMEO},
    {"REUSEADDR", 0, SOL_SOCKET, SO_REUSEADDR},
    {"REUSEPORT", 0, SOL_SOCKET, SO_REUSEPORT},
    {"KEEPALIVE", 1, SOL_SOCKET, SO_KEEPALIVE},
    {"DONTROUTE", 0, SOL_SOCKET, SO_DONTROUTE},
    {"BROADCAST", 2, SOL_SOCKET, SO_BROADCAST},
    {"OOBINLINE", 1, SOL_SOCKET, SO_OOBINLINE},
    {"ACCEPTCONN", 1, SOL_SOCKET, SO_ACCEPTCONN},
    {"PRIORITY", 0, SOL_SOCKET, SO_PRIORITY},
    {"NO_CHECK", 0, SOL_SOCKET, SO_NO_CHECK},
    {"TCP_NODELAY", 1, IPPROTO_TCP, 1},
    {"TCP_MAXSEG", 1, IPPROTO_TCP, 2},
    {"TCP_CORK", 1, IPPROTO_TCP, 3},
    {"TCP_KEEPIDLE", 1, IPPROTO_TCP, 4},
    {"TCP_KEEPINTVL", 1, IPPROTO_TCP, 5},
    {"TCP_KEEPCNT", 1, IPPROTO_TCP, 6},
    {"TCP_SYNCNT", 1, IPPROTO_TCP, 7},
    {"TCP_LINGER2", 1, IPPROTO_TCP, 8},
    {"TCP_DEFER_ACCEPT", 1, IPPROTO_TCP, 9},
    {"TCP_WINDOW_CLAMP", 1, IPPROTO_TCP, 10},
    {"TCP_QUICKACK", 1, IPPROTO_TCP, 12},
    {"IPV6_V6ONLY", 0, IPPROTO_IPV6, IPV6_V6ONLY},
    {nullptr, 0, 0, 0},
};
// The build fails when a row is added or removed until this count is changed with it.
static_assert(sizeof option_table / sizeof option_table[0] == 32, "31 options and the end row");

// What a one-socket select() would report for these poll() results.
constexpr short read_set = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
// POLLERR is in both sets, so a socket with a pending error counts as readable and writable, as
// under select(). POLLHUP counts only as readable.
constexpr short write_set = POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR;

// poll() on one descriptor; a negative time-out waits without limit. EINTR goes on waiting
// for the time left. Returns poll's result (revents in *revents).
int poll_one(int sock, short events, int timeout_ms, short *revents) {
    pollfd p{sock, events, 0};
    // The deadline is only needed for a positive time-out. Zero polls once and a negative value
    // waits without limit, so neither has a time left to work out after EINTR.
    timespec deadline{};
    if (timeout_ms > 0)
        deadline = qx_runtime::monotonic_deadline(static_cast<uint64_t>(timeout_ms));
    for (;;) {
        int rc = poll(&p, 1, timeout_ms);
        // Any result but an interrupted wait ends the loop, errors included, and revents is copied
        // in each such case.
        if (rc >= 0 || errno != EINTR) {
            *revents = p.revents;
            return rc;
        }
        // The time left comes from the monotonic deadline, rounded up to whole milliseconds. A 500
        // ms wait interrupted after 320.4 ms polls again for 180 ms. Once the deadline has passed
        // it becomes 0, so the next poll only checks once.
        if (timeout_ms > 0)
            timeout_ms = static_cast<int>(qx_runtime::ms_until(deadline));
    }
}

// recv(MSG_PEEK) of one byte, restarted when a signal interrupts it.
ssize_t peek_byte(int sock) {
    char ch;
    ssize_t n;
    // Returns 1 when a byte is waiting, 0 when the peer has shut down its side, and -1 with errno
    // otherwise. The peeked byte stays queued for the next real read.
    while ((n = recv(sock, &ch, 1, MSG_PEEK)) < 0 && errno == EINTR) {
    }
    return n;
}

// Time-outs above INT_MAX are held at INT_MAX, so a large unsigned value never becomes a negative
// int, which poll() would take as no limit.
int clamp_ms(unsigned int ms) {
    return ms > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

// AI_NUMERICHOST limits the lookup to literal addresses, so no name server is asked. A null text
// or a failed parse gives null; any other result must be released with freeaddrinfo.
addrinfo *numeric_lookup(const char *text) {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    addrinfo *res = nullptr;
    if (!text || getaddrinfo(text, nullptr, &hints, &res) != 0)
        return nullptr;
    return res;
}

// Accepts labels of ASCII letters, digits and hyphens joined by single dots. "-a", ".a", "a..b"
// and "a-.b" are refused, while a final dot as in "a." is allowed.
bool hostname_syntax_ok(const char *text) {
    if (!*text)
        return false;
    size_t count = 0, label = 0;
    bool prev_hyphen = false;
    for (const char *p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (alnum || c == '-') {
            if (c == '-' && label == 0)
                return false;
            if (++label > 63)
                return false;
            // count includes the dots, so at most 253 characters pass here, and only a final dot
            // may bring the total to 254.
            if (++count > 253)
                return false;
            prev_hyphen = c == '-';
        } else if (c == '.') {
            if (label == 0 || prev_hyphen)
                return false;
            if (++count > 254) // a final dot may make it 254
                return false;
            label = 0;
            prev_hyphen = false;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" {

QX_EXPORT const socket_option_desc *getSocketOptionList(void) noexcept { return option_table; }

QX_EXPORT int getSocketOptionByName(const char *name, int *level) noexcept {
    // level is set to SOL_SOCKET before any test, so a null, unknown or numeric name leaves that
    // level behind.
    if (level)
        *level = SOL_SOCKET;
    if (!name)
        return -1;
    for (const socket_option_desc *o = option_table; o->name; ++o) {
        // Names match regardless of case, so "tcp_nodelay" finds the TCP_NODELAY row.
        if (strcasecmp(o->name, name) == 0) {
            if (level)
                *level = o->level;
            return o->value;
        }
    }
    // A name not in the table that starts with a digit is read as a number in any C base. "0x10"
    // gives 16 and "010" gives 8, with the level left at SOL_SOCKET.
    if (isdigit(static_cast<unsigned char>(name[0])))
        return static_cast<int>(strtol(name, nullptr, 0));
    return -1;
}

// Returns false for a bad descriptor, a poll failure, a caller asking only for writability that is
// not write-ready, or a peek that finds no byte. A time-out with no activity returns true with
// both flags false, since nothing is known against the connection.
QX_EXPORT bool socket_check(int sock, bool *readable, bool *writable,
                            unsigned int timeout_ms) noexcept {
    if (readable)
        *readable = false;
    if (writable)
        *writable = false;
    if (sock < 0)
        return false;
    short events = POLLIN;
    // Readability is polled unless only writable was given; with both pointers set, both events
    // are polled.
    if (writable)
        events = readable ? POLLIN | POLLOUT : POLLOUT;
    short rev = 0;
    int rc = poll_one(sock, events, clamp_ms(timeout_ms), &rev);
    if (rc < 0)
        return false;
    if (rc == 0)
        return true; // nothing is known against the connection
    bool read_ready = (events & POLLIN) && (rev & read_set);
    // A write-ready socket with nothing to read returns true without a peek. When data is also
    // pending, or write readiness is absent, the peek below decides, except that a caller who
    // passed only writable gets false at once.
    if (writable) {
        if (rev & write_set) {
            *writable = true;
            if (!read_ready)
                return true;
        }
        if (!readable)
            return false;
    }
    ssize_t n = peek_byte(sock);
    // EMSGSIZE from a one-byte peek means a larger message is waiting, so it counts as data. A
    // result of 0 (peer shut down) or any other error returns false, though writable may already
    // be true.
    if (n == 1 || (n < 0 && errno == EMSGSIZE)) {
        if (readable)
            *readable = true;
        return true;
    }
    return false;
}

QX_EXPORT bool socket_readable(int sock, int timeout_ms) noexcept {
    short rev = 0;
    // Any non-zero poll result counts, so a poll error returns true just as readiness does. Every
    // negative time-out becomes the unlimited wait.
    return poll_one(sock, POLLIN, timeout_ms < 0 ? -1 : timeout_ms, &rev) != 0;
}

QX_EXPORT bool socket_writable(int sock, int timeout_ms) noexcept {
    short rev = 0;
    return poll_one(sock, POLLOUT, timeout_ms < 0 ? -1 : timeout_ms, &rev) != 0;
}

// True means receiving is over: poll failed, the peer shut down (peek gives 0), or the peek failed
// with anything but EMSGSIZE. False means a time-out or a byte still waiting.
QX_EXPORT bool socket_recvdone(int sock, int timeout_ms) noexcept {
    short rev = 0;
    int rc = poll_one(sock, POLLIN, timeout_ms < 0 ? -1 : timeout_ms, &rev);
    if (rc < 0)
        return true;
    if (rc == 0)
        return false;
    ssize_t n = peek_byte(sock);
    if (n == 1)
        return false;
    if (n == 0)
        return true;
    return errno != EMSGSIZE;
}

// A refused connect also makes the socket writable: the pending error decides, so that a failure
// is never reported as a connection. A time-out gives ETIMEDOUT.
QX_EXPORT int nonblocking_connect(int sock, struct sockaddr *addr, size_t addrlen,
                                  unsigned int timeout_s) noexcept {
    // A connect that completes at once returns 0. Failures other than the in-progress codes come
    // back as their errno value rather than -1.
    int rc = connect(sock, addr, static_cast<socklen_t>(addrlen));
    if (rc != -1)
        return rc;
    if (errno != EAGAIN && errno != EINPROGRESS)
        return errno;
    // The product is taken in 64 bits and then held at INT_MAX. So 3,000,000 seconds
    // (3,000,000,000 ms) waits about 24.8 days instead of overflowing, and a time-out of 0 polls
    // once.
    uint64_t ms = uint64_t{timeout_s} * 1000;
    short rev = 0;
    rc = poll_one(sock, POLLOUT, ms > INT_MAX ? INT_MAX : static_cast<int>(ms), &rev);
    if (rc < 0)
        return errno;
    if (rc == 0)
        return ETIMEDOUT;
    // SO_ERROR gives the outcome of the pending connect, 0 on success, so a refused connection is
    // returned as its errno value here.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return errno;
    return err;
}

// Copies only the bytes the resolver gave (an IPv4 result is shorter than an IPv6 address) and
// zeroes the rest of the IPv6-sized space.
QX_EXPORT socket_address *inet_ptoaddr(const char *text, socket_address *addr,
                                       size_t size) noexcept {
    // size must cover a sockaddr_in6, because that many bytes are cleared whatever family is
    // found. addr is only written when a usable result exists.
    if (!addr || size < sizeof(sockaddr_in6))
        return nullptr;
    addrinfo *res = numeric_lookup(text);
    socket_address *result = nullptr;
    // The first IPv4 or IPv6 entry wins. Null or unparsable text leaves res null, so the result is
    // null.
    for (addrinfo *ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
            continue;
        size_t n = ai->ai_addrlen < sizeof(sockaddr_in6) ? ai->ai_addrlen : sizeof(sockaddr_in6);
        memset(addr, 0, sizeof(sockaddr_in6));
        memcpy(addr, ai->ai_addr, n);
        result = addr;
        break;
    }
    if (res)
        freeaddrinfo(res);
    return result;
}

// For AF_UNIX the path is copied up to its NUL or the end of sun_path, then cut to size - 1 bytes.
// For an unknown family the buffer gets a message, but the result is null.
QX_EXPORT const char *inet_addrtop(const socket_address *addr, char *buffer, size_t size) noexcept {
    if (!addr || !buffer || size == 0)
        return nullptr;
    switch (addr->addr.sa_family) {
    case AF_INET:
        return inet_ntop(AF_INET, &addr->in.sin_addr, buffer, static_cast<socklen_t>(size));
    case AF_INET6:
        return inet_ntop(AF_INET6, &addr->in6.sin6_addr, buffer, static_cast<socklen_t>(size));
    case AF_UNIX: {
        size_t n = strnlen(addr->un.sun_path, sizeof addr->un.sun_path);
        if (n > size - 1)
            n = size - 1;
        memcpy(buffer, addr->un.sun_path, n);
        buffer[n] = '\0';
        return buffer;
    }
    default:
        safe_snprintf(buffer, size, "<unknown address family: %u>",
                      static_cast<unsigned>(addr->addr.sa_family));
        return nullptr;
    }
}

// The port comes back in host byte order, or 0 for a null address or a family without a port.
QX_EXPORT uint16_t inet_addrport(const socket_address *addr) noexcept {
    if (!addr)
        return 0;
    if (addr->addr.sa_family == AF_INET)
        return ntohs(addr->in.sin_port);
    if (addr->addr.sa_family == AF_INET6)
        return ntohs(addr->in6.sin6_port);
    return 0;
}

// The port is stored in network byte order; other families are left untouched.
QX_EXPORT void inet_setaddrport(socket_address *addr, uint16_t port) noexcept {
    if (!addr)
        return;
    if (addr->addr.sa_family == AF_INET)
        addr->in.sin_port = htons(port);
    else if (addr->addr.sa_family == AF_INET6)
        addr->in6.sin6_port = htons(port);
}

QX_EXPORT bool inet_addrmatch(const socket_address *addr1, const socket_address *addr2) noexcept {
    if (!addr1 || !addr2 || addr1->addr.sa_family != addr2->addr.sa_family)
        return false;
    if (addr1->addr.sa_family == AF_INET)
        return memcmp(&addr1->in.sin_addr, &addr2->in.sin_addr, 4) == 0;
    if (addr1->addr.sa_family == AF_INET6)
        return memcmp(&addr1->in6.sin6_addr, &addr2->in6.sin6_addr, 16) == 0;
    return false;
}

// Returns -1 for an unsupported family or for text that is no numeric address at all. Returns 0
// when the text parses only as the other family, such as IPv6 text asked for as AF_INET, and 1
// after copying 4 or 16 bytes into out.
QX_EXPORT int xp_inet_pton(int family, const char *text, void *out) noexcept {
    if (family != AF_INET && family != AF_INET6) {
        set_socket_errno(EAFNOSUPPORT);
        return -1;
    }
    addrinfo *res = numeric_lookup(text);
    if (!res)
        return -1;
    int result = 0;
    for (addrinfo *ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family != family)
            continue;
        if (family == AF_INET)
            memcpy(out, &reinterpret_cast<sockaddr_in *>(ai->ai_addr)->sin_addr, 4);
        else
            memcpy(out, &reinterpret_cast<sockaddr_in6 *>(ai->ai_addr)->sin6_addr, 16);
        result = 1;
        break;
    }
    freeaddrinfo(res);
    return result;
}

QX_EXPORT char *socket_strerror(int error, char *buffer, size_t size) noexcept {
    return safe_strerror(error, buffer, size);
}

QX_EXPORT void set_socket_errno(int error) noexcept { errno = error; }

QX_EXPORT int retry_bind(int sock, const struct sockaddr *addr, socklen_t addrlen,
                         unsigned int retries, unsigned int wait_secs, const char *protocol,
                         const bool *terminated,
                         int (*lprintf)(int level, const char *format, ...)) noexcept {
    // Only IPv4 addresses get the port in the log text; other families are logged without it.
    char port_str[128] = "";
    if (addr && addr->sa_family == AF_INET)
        safe_snprintf(port_str, sizeof port_str, " to port %u",
                      ntohs(reinterpret_cast<const sockaddr_in *>(addr)->sin_port));
    int result = -1;
    // The loop makes retries + 1 attempts and reads the termination flag before each one. A flag
    // set before the first attempt returns -1 without calling bind.
    for (unsigned int i = 0; i <= retries; ++i) {
        if (terminated && __atomic_load_n(terminated, __ATOMIC_ACQUIRE))
            break;
        result = bind(sock, addr, addrlen);
        if (result == 0)
            break;
        int err = errno;
        if (lprintf) {
            char text[256];
            socket_strerror(err, text, sizeof text);
            // Failures that will be retried are logged at level 4 with a retry notice; the last
            // failure is logged at level 2.
            lprintf(i < retries ? 4 : 2, "%04d !ERROR %d binding %s socket%s: %s", sock, err,
                    protocol ? protocol : "", port_str, text);
            if (i < retries)
                lprintf(4, "%04d Will retry in %u seconds (%u of %u)", sock, wait_secs, i + 1,
                        retries);
        }
        if (i < retries) {
            uint64_t ms = uint64_t{wait_secs} * 1000;
            timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
            timespec rem{};
            // A signal resumes the sleep with the time left, unless no more than a millisecond
            // remains.
            while (nanosleep(&left, &rem) != 0 && errno == EINTR &&
                   (rem.tv_sec > 0 || rem.tv_nsec > 1000000))
                left = rem;
        }
        // errno is restored to bind's error after logging and sleeping, so the caller sees why the
        // last bind failed.
        errno = err;
    }
    return result;
}

QX_EXPORT string_list getNameServerList(void) noexcept {
    string_list list = strListInit();
    if (!list)
        return nullptr;
    // A missing resolv.conf gives an empty list rather than null; null only means the list could
    // not be created.
    FILE *fp = fopen("/etc/resolv.conf", "r");
    if (!fp)
        return list;
    char line[128];
    // fgets takes at most 127 characters, so a longer line is split and its later pieces are read
    // as separate lines.
    while (fgets(line, sizeof line, fp)) {
        truncsp(line);
        char *p = skipsp(line);
        // The keyword is matched as a prefix regardless of case. The text after the keyword and
        // the blanks that follow it becomes the entry.
        if (strncasecmp(p, "nameserver", 10) != 0)
            continue;
        while (*p && !isspace(static_cast<unsigned char>(*p)))
            ++p; // the keyword's run of non-blank characters
        p = skipsp(p);
        strListAppend(&list, p, STR_LIST_LAST_INDEX);
    }
    fclose(fp);
    return list;
}

// The list is passed by value, so the caller's variable still holds the freed pointer afterwards.
QX_EXPORT void freeNameServerList(string_list list) noexcept { strListFree(&list); }

QX_EXPORT uint32_t parseIPv4Address(const char *text) noexcept {
    if (!text)
        return INADDR_NONE;
    if (strchr(text, '.')) {
        in_addr a{};
        return inet_pton(AF_INET, text, &a) == 1 ? a.s_addr : INADDR_NONE;
    }
    return static_cast<uint32_t>(strtol(text, nullptr, 10));
}

QX_EXPORT const char *getHostNameByAddr(const char *text) noexcept {
    if (!text)
        return nullptr;
    uint32_t addr = parseIPv4Address(text);
    // Text that does not parse as IPv4 is returned as it is. A found name points into the
    // resolver's own storage, which a later gethostbyaddr call may overwrite.
    if (addr == INADDR_NONE)
        return text;
    hostent *h = gethostbyaddr(&addr, sizeof addr, AF_INET);
    return h ? h->h_name : nullptr;
}

QX_EXPORT struct in6_addr parseIPv6Address(const char *text) noexcept {
    in6_addr a{};
    if (xp_inet_pton(AF_INET6, text, &a) != 1)
        memset(&a, 0, sizeof a);
    return a;
}

// addr must be in network byte order, as parseIPv4Address returns for dotted text.
QX_EXPORT const char *IPv4AddressToStr(uint32_t addr, char *buffer, size_t size) noexcept {
    return inet_ntop(AF_INET, &addr, buffer, static_cast<socklen_t>(size));
}

QX_EXPORT bool isValidAddressString(const char *text) noexcept {
    unsigned char buf[16];
    // A result of 0 means the text parsed as the other family, and it already counts. So the first
    // call alone accepts IPv6 text, and buf is sized for either family.
    return xp_inet_pton(AF_INET, text, buf) != -1 || xp_inet_pton(AF_INET6, text, buf) != -1;
}

QX_EXPORT bool isValidHostname(const char *text) noexcept {
    if (!text)
        return false;
    // Numeric addresses are checked first, because the name rules would refuse the colons in IPv6
    // text.
    return isValidAddressString(text) || hostname_syntax_ok(text);
}

QX_EXPORT bool isResolvableHostname(const char *text) noexcept {
    if (!isValidHostname(text))
        return false;
    addrinfo hints{};
    // The numeric service "1" avoids a service-name lookup, and AI_ADDRCONFIG limits results to
    // families configured on this host. Any result at all means the name resolves.
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *res = nullptr;
    if (getaddrinfo(text, "1", &hints, &res) != 0)
        return false;
    freeaddrinfo(res);
    return true;
}

} // extern "C"
