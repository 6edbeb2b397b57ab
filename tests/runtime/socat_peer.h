// A socat listener on loopback for socket tests: a free port chosen here, socat started bounded
// by `timeout`, stopped by its pid.
#ifndef QX_TESTS_RUNTIME_SOCAT_PEER_H
#define QX_TESTS_RUNTIME_SOCAT_PEER_H

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "rt_test_util.h"
#include "held_port.h"

namespace rt_test {

// Loopback address of the family, as socat and the resolver write it.
inline const char *loopback_text(int family) { return family == AF_INET6 ? "::1" : "127.0.0.1"; }

inline socklen_t loopback_address(int family, uint16_t port, sockaddr_storage *ss) {
    memset(ss, 0, sizeof *ss);
    if (family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(port);
        return sizeof *a;
    }
    auto *a = reinterpret_cast<sockaddr_in *>(ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    return sizeof *a;
}

// A port that was free a moment ago on the loopback address of the family.
inline uint16_t free_port(int family) {
    int s = socket(family, SOCK_STREAM, 0);
    sockaddr_storage ss;
    socklen_t len = loopback_address(family, 0, &ss);
    uint16_t port = 0;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&ss), len) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&ss), &len) == 0)
        port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    if (s >= 0)
        close(s);
    return port;
}

class socat_peer {
  public:
    // Listens on the loopback address of the family and runs `system` for each connection.
    // The port is held for this process (see held_port.h), so no other program takes it before
    // socat binds it (with reuseaddr, beside the hold). free_port() above stays unheld: the
    // library's own listeners in the tests bind without SO_REUSEADDR, at once after the pick.
    socat_peer(int family, const std::string &system)
        : family_(family), port_(test_ports::held_port(family)) {
        std::string listen =
            family == AF_INET6
                ? "TCP6-LISTEN:" + std::to_string(port_) + ",bind=[::1],reuseaddr"
                : "TCP4-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr";
        std::string sys = "SYSTEM:" + system;
        pid_ = fork();
        if (pid_ == 0) {
            execlp("timeout", "timeout", "30", "socat", listen.c_str(), sys.c_str(),
                   static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~socat_peer() { stop(); }
    socat_peer(const socat_peer &) = delete;
    socat_peer &operator=(const socat_peer &) = delete;

    uint16_t port() const { return port_; }

    // A connected blocking socket, or -1 when socat did not start listening within 5 s.
    int connect_client() const {
        for (int attempt = 0; attempt < 500; ++attempt) {
            int s = socket(family_, SOCK_STREAM, 0);
            sockaddr_storage ss;
            socklen_t len = loopback_address(family_, port_, &ss);
            if (connect(s, reinterpret_cast<sockaddr *>(&ss), len) == 0)
                return s;
            close(s);
            usleep(10000);
        }
        return -1;
    }

    // Waits until the port is listening, without making a connection (socat serves only one):
    // the kernel's socket tables list it in state 0A (LISTEN).
    bool wait_listening() const {
        char hex[8];
        snprintf(hex, sizeof hex, ":%04X ", port_);
        const char *table = family_ == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp";
        for (int attempt = 0; attempt < 500; ++attempt) {
            std::istringstream lines(read_file(table));
            for (std::string line; std::getline(lines, line);) {
                std::istringstream f(line);
                std::string slot, local, remote, state;
                f >> slot >> local >> remote >> state;
                if (state == "0A" && (local + " ").find(hex) != std::string::npos)
                    return true;
            }
            usleep(10000);
        }
        return false;
    }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    int family_;
    uint16_t port_;
    pid_t pid_ = -1;
};

} // namespace rt_test

#endif
