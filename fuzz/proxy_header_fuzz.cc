// The PROXY protocol header reader, through the production entry point: each input is sent by a
// client to a Unix-domain listener of a set (then the client shuts its side, so the reader never
// waits) and xpms_accept reads the header. An accepted header must give the address and port the
// bytes carry, and everything after the header must still be there for the caller.
#include "quillexcore/multisock.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

int format_log(int, const char *format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    return 0;
}

struct listener {
    std::string path;
    xpms_set *set = nullptr;
    listener() {
        char dir[] = "/tmp/qxfuzz.XXXXXX";
        if (!mkdtemp(dir))
            abort();
        path = std::string(dir) + "/proxy.sock";
        set = xpms_create(0, 0, format_log);
        if (!xpms_add(set, AF_UNIX, SOCK_STREAM, 0, path.c_str(), 0, "Fuzz", nullptr, nullptr,
                      nullptr, nullptr))
            abort();
    }
};

std::string read_rest(int fd) {
    std::string rest;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 1000) == 1) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        rest.append(buf, static_cast<size_t>(n));
    }
    return rest;
}

const unsigned char v2_sig[12] = {'\r', '\n', '\r', '\n', 0, '\r', '\n', 'Q', 'U', 'I', 'T', '\n'};

// What a good header must yield, worked out from the bytes: the header length, the family, the
// source address bytes and the port.
bool expected(const uint8_t *d, size_t n, size_t *hdr, int *family, unsigned char *addr,
              unsigned *port) {
    if (n >= 16 && memcmp(d, v2_sig, 12) == 0) {
        *family = (d[13] >> 4) == 1 ? AF_INET : AF_INET6;
        size_t alen = *family == AF_INET ? 12 : 36;
        *hdr = 16 + alen;
        if (n < *hdr)
            return false;
        memcpy(addr, d + 16, *family == AF_INET ? 4 : 16);
        *port = (unsigned{d[16 + alen - 4]} << 8) | d[16 + alen - 3];
        return true;
    }
    const void *lf = memchr(d, '\n', n);
    if (n < 11 || !lf)
        return false;
    *hdr = static_cast<size_t>(static_cast<const uint8_t *>(lf) - d) + 1;
    std::string line(reinterpret_cast<const char *>(d), *hdr);
    *family = line.compare(6, 4, "TCP4") == 0 ? AF_INET : AF_INET6;
    size_t a = 11, b = line.find(' ', a), c = line.find(' ', b + 1);
    if (b == std::string::npos || c == std::string::npos)
        return false;
    if (inet_pton(*family, line.substr(a, b - a).c_str(), addr) != 1)
        return false;
    *port = static_cast<unsigned>(strtoul(line.c_str() + c + 1, nullptr, 10));
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static listener l;
    if (size > 4096)
        return 0;
    int client = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    memcpy(un.sun_path, l.path.c_str(), l.path.size() + 1);
    if (connect(client, reinterpret_cast<sockaddr *>(&un), sizeof un) != 0)
        abort();
    if (size && send(client, data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size))
        abort();
    shutdown(client, SHUT_WR);

    socket_address addr;
    socklen_t len = sizeof addr;
    int fd = xpms_accept(l.set, &addr, &len, 5000, XPMS_ACCEPT_FLAG_HAPROXY, nullptr);
    if (fd >= 0) {
        size_t hdr = 0;
        int family = 0;
        unsigned char want_addr[16];
        unsigned port = 0;
        if (!expected(data, size, &hdr, &family, want_addr, &port))
            abort();
        // A version 1 port is 1 to 65535; version 2 carries any 16-bit value.
        bool v1 = size > 0 && data[0] == 'P';
        if (addr.addr.sa_family != family || port > 65535 || (v1 && port < 1))
            abort();
        const void *got_addr = family == AF_INET ? static_cast<const void *>(&addr.in.sin_addr)
                                                 : static_cast<const void *>(&addr.in6.sin6_addr);
        if (memcmp(got_addr, want_addr, family == AF_INET ? 4 : 16) != 0)
            abort();
        if (inet_addrport(&addr) != port)
            abort();
        if (len != (family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)))
            abort();
        std::string rest = read_rest(fd);
        if (rest != std::string(reinterpret_cast<const char *>(data) + hdr, size - hdr))
            abort();
        close(fd);
    }
    close(client);
    return 0;
}
