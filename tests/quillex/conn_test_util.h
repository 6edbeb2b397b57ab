// Helpers for the connection tests: loopback listeners run inside the test, Debian peers started
// bounded with `timeout` and stopped by their pid, and entries for conn_connect.
#ifndef QX_TESTS_CONN_TEST_UTIL_H
#define QX_TESTS_CONN_TEST_UTIL_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "held_port.h"
#include "quillex/conn_internal.h"

extern char **environ;

namespace conn_test {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

inline double seconds_since(steady::time_point start) {
    return std::chrono::duration<double>(steady::now() - start).count();
}

// A listening socket on 127.0.0.1 at a port the kernel chose.
inline int listen_loopback(int backlog, uint16_t *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

// A port nothing listens on, held for this process (see held_port.h): a peer started on it
// must listen with SO_REUSEADDR.
inline uint16_t free_port() { return test_ports::held_port(AF_INET); }

inline bool wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// Reads until `want` bytes arrived, the peer closed or `ms` passed without a byte.
inline std::string read_some(int fd, size_t want, int ms) {
    std::string out;
    char buf[4096];
    while (out.size() < want && wait_readable(fd, ms)) {
        ssize_t n = recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

inline void send_text(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// A one-connection server in a thread of the test: accepts once and runs `serve` on the socket.
class scripted_peer {
  public:
    explicit scripted_peer(std::function<void(int)> serve) {
        listen_fd_ = listen_loopback(4, &port_);
        thread_ = std::thread([this, serve] {
            if (!wait_readable(listen_fd_, 10000))
                return;
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            serve(fd);
            close(fd);
        });
    }
    ~scripted_peer() {
        join();
        close(listen_fd_);
    }
    // Waits until the peer's thread has served its connection.
    void join() {
        if (thread_.joinable())
            thread_.join();
    }
    uint16_t port() const { return port_; }

  private:
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

inline bool have_program(const char *path) { return access(path, X_OK) == 0; }

// True once something listens on 127.0.0.1:port (read from /proc, so no connection is used up).
inline bool port_listening(uint16_t port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    char want[16];
    snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string sl, local, remote, state;
        fields >> sl >> local >> remote >> state;
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want)
            return true;
    }
    return false;
}

// A Debian program run under `timeout` in a process group of its own, stopped through that
// group: a stop that comes while `timeout` is still starting its child, or a server's forked
// handlers, must not leave a process behind that still serves.
class peer_process {
  public:
    explicit peer_process(std::vector<std::string> args, int limit_s = 120) {
        std::vector<std::string> full = {"/usr/bin/timeout", std::to_string(limit_s)};
        full.insert(full.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : full)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (posix_spawn(&pid_, argv[0], nullptr, &attr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawnattr_destroy(&attr);
    }
    ~peer_process() { stop(); }
    bool started() const { return pid_ > 0; }
    // Ends as soon as the port listens; the limit only stops a wait for a peer that never
    // starts (on two loaded cores a peer took over ten seconds to start).
    bool wait_listening(uint16_t port, int ms = 30000) {
        auto start = steady::now();
        while (seconds_since(start) * 1000 < ms) {
            if (port_listening(port))
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // True once the program has ended by itself.
    bool exited() {
        if (pid_ <= 0)
            return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_)
            return false;
        pid_ = -1;
        return true;
    }
    void stop() {
        if (pid_ <= 0)
            return;
        if (kill(-pid_, SIGTERM) != 0)
            kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

// A listener that never accepts, with its backlog full: a connect to it stays pending.
class silent_listener {
  public:
    silent_listener() {
        fd_ = listen_loopback(0, &port_);
        for (int i = 0; i < 8; ++i) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port_);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
            fillers_.push_back(c);
            pollfd p{c, POLLOUT, 0};
            if (poll(&p, 1, 200) == 0)
                break; // this one hangs: the backlog is full
        }
    }
    ~silent_listener() {
        for (int c : fillers_)
            close(c);
        close(fd_);
    }
    uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> fillers_;
};

inline bbs_entry make_entry(int type, uint16_t port, const char *address = "127.0.0.1") {
    bbs_entry e{};
    snprintf(e.entry_name, sizeof e.entry_name, "%s", "Test Connection");
    snprintf(e.address, sizeof e.address, "%s", address);
    e.port = port;
    e.connection_type = type;
    e.hidepopups = 1;
    return e;
}

// Reads from the connection until `want` bytes arrived or `ms` passed without progress.
inline std::string recv_all(size_t want, int ms, size_t chunk = 4096) {
    std::string out;
    std::vector<char> buf(chunk);
    while (out.size() < want) {
        int n = conn_recv_upto(buf.data(), std::min(chunk, want - out.size()), ms);
        if (n <= 0)
            break;
        out.append(buf.data(), static_cast<size_t>(n));
    }
    return out;
}

inline std::string random_bytes(size_t n, unsigned seed) {
    std::string out(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

inline int count_open_fds() {
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1)
            ++n;
    return n;
}

} // namespace conn_test

#endif
