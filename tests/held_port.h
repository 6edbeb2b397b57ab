// A loopback port for a peer program to listen on, held by this process until it ends.
//
// A port picked by binding port 0 and closing again is free only for a moment: test programs
// run side by side, and another one's pick of a free port (or a connect's choice of its own
// port) may take it before the peer here binds it. The peer's bind then fails, and the test
// talks to the other program's server instead (a TLS client met a plain peer's text). So the
// picking socket stays bound, never listening, with SO_REUSEADDR: the kernel gives the port to
// no other pick or connect while it is held, and a peer that sets SO_REUSEADDR too (socat's
// reuseaddr, websockify, sshd) binds and listens beside it. The hold also keeps the port across
// peers started on it one after the other, and keeps this process from being handed it again.
#ifndef QX_TESTS_HELD_PORT_H
#define QX_TESTS_HELD_PORT_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace test_ports {

// The held sockets, closed when the process ends.
struct holds {
    std::mutex lock;
    std::vector<int> fds;
    ~holds() {
        for (int fd : fds)
            close(fd);
    }
};

inline holds &all_holds() {
    static holds h;
    return h;
}

// A port on the loopback address of the family (AF_INET or AF_INET6) that nothing else gets
// while this process runs, other than a listener that sets SO_REUSEADDR; 0 if none was bound.
inline uint16_t held_port(int family = AF_INET) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    socklen_t len;
    if (family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        close(fd);
        return 0;
    }
    const uint16_t port =
        ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                 : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    holds &h = all_holds();
    std::lock_guard<std::mutex> guard(h.lock);
    h.fds.push_back(fd);
    return port;
}

} // namespace test_ports

#endif
