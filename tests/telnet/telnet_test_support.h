// Helpers shared by the telnet tests: connection entries, a scripted server on loopback that the
// test drives itself, the window size the core reports, and hex dumps for readable failures.
#ifndef TESTS_TELNET_TEST_SUPPORT_H
#define TESTS_TELNET_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "bridge/bridge_internal.h"
#include "quillex/conn_internal.h"
#include "quillex/telnet_io.h"

inline std::string operator""_b(const char *s, size_t n) { return std::string(s, n); }

inline std::string hex(const std::string &s) {
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02x ", c);
        out += b;
    }
    return out;
}

// A telnet entry for 127.0.0.1:port with the given terminal type ("" = the emulation's name).
inline bbs_entry make_entry(const char *terminal_type, uint16_t port = 0) {
    bbs_entry e;
    std::memset(&e, 0, sizeof e);
    e.connection_type = CONN_TYPE_TELNET;
    e.hidepopups = 1;
    std::snprintf(e.address, sizeof e.address, "127.0.0.1");
    e.port = port;
    std::snprintf(e.term_override, sizeof e.term_override, "%s", terminal_type);
    return e;
}

inline void set_window_size(int width, int height) {
    g_term_width.store(width);
    g_term_height.store(height);
}

// Reads from fd until `want` bytes arrived or `ms` passed.
inline std::string read_socket(int fd, size_t want, int ms) {
    using clock_type = std::chrono::steady_clock;
    std::string got;
    const auto deadline = clock_type::now() + std::chrono::milliseconds(ms);
    while (got.size() < want) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now())
                .count();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buf[4096];
        ssize_t n = recv(fd, buf, std::min(sizeof buf, want - got.size()), 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// A listening socket on 127.0.0.1 with a port chosen by the system; the test plays the server.
class ScriptedPeer {
  public:
    ScriptedPeer() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            listen(listener_, 4) == 0 &&
            getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~ScriptedPeer() {
        drop();
        if (listener_ >= 0)
            close(listener_);
    }
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    uint16_t port() const { return port_; }
    bool accept_client() {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 3000) != 1)
            return false;
        fd_ = accept(listener_, nullptr, nullptr);
        return fd_ >= 0;
    }
    bool send_bytes(const std::string &s) {
        return send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    }
    std::string read(size_t want, int ms = 2000) { return read_socket(fd_, want, ms); }
    // Reads up to and including `marker` and returns what came before it.
    std::string read_until(const std::string &marker, int ms = 2000) {
        std::string got;
        while (got.size() < marker.size() ||
               got.compare(got.size() - marker.size(), marker.size(), marker) != 0) {
            std::string b = read(1, ms);
            if (b.empty())
                return got + "<no marker>";
            got += b;
        }
        return got.substr(0, got.size() - marker.size());
    }
    // Closes the connection; with reset, at once with an RST instead of an orderly FIN.
    void drop(bool reset = false) {
        if (fd_ < 0)
            return;
        if (reset) {
            linger l{1, 0};
            setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(fd_);
        fd_ = -1;
    }

  private:
    int listener_ = -1;
    int fd_ = -1;
    uint16_t port_ = 0;
};

// The initial negotiation the core sends on connect: WILL SGA, DO SGA, WILL BINARY, DO BINARY,
// DO ECHO.
inline const std::string initial_offers =
    "\xff\xfb\x03\xff\xfd\x03\xff\xfb\x00\xff\xfd\x00\xff\xfd\x01"_b;

#endif
