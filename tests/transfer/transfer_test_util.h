// Helpers of the transfer tests: file checks, a remote played by the test, connections made with
// conn_connect, and the transfer log read back as text. Temporary trees, files and the lrzsz and
// telnetd peers come from peer_proc.h.
#ifndef QX_TESTS_TRANSFER_TEST_UTIL_H
#define QX_TESTS_TRANSFER_TEST_UTIL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_internal.h"
#include "peer_proc.h"
#include "quillex/conn_internal.h"
#include "quillexcore/transfer.h"

namespace xfer_test {

using steady = std::chrono::steady_clock;

inline double seconds_since(steady::time_point start) {
    return std::chrono::duration<double>(steady::now() - start).count();
}

inline bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline std::vector<std::string> list_dir(const std::string &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The remote end played by the test itself: a listener on 127.0.0.1 that accepts one client.
class scripted_remote {
  public:
    scripted_remote() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            listen(listener_, 4) == 0 &&
            getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~scripted_remote() {
        if (fd_ >= 0)
            close(fd_);
        if (listener_ >= 0)
            close(listener_);
    }
    scripted_remote(const scripted_remote &) = delete;
    scripted_remote &operator=(const scripted_remote &) = delete;

    uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    bool accept_client(int ms = 3000) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return false;
        fd_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return fd_ >= 0;
    }
    bool send_bytes(const std::string &s) {
        return send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
    }
    // What arrives within ms (stops early once `want` bytes are in).
    std::string read(size_t want, int ms) {
        std::string got;
        const auto start = steady::now();
        while (got.size() < want) {
            int left = ms - int(seconds_since(start) * 1000);
            if (left <= 0)
                break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, left) != 1)
                break;
            char buf[65536];
            ssize_t n = recv(fd_, buf, std::min(sizeof buf, want - got.size()), 0);
            if (n <= 0)
                break;
            got.append(buf, size_t(n));
        }
        return got;
    }
    void hang_up() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

  private:
    int listener_ = -1;
    int fd_ = -1;
    uint16_t port_ = 0;
};

// conn_connect to 127.0.0.1:port; 0 when the connection is up.
inline int connect_to(uint16_t port, int type) {
    static bbs_entry entry;
    memset(&entry, 0, sizeof entry);
    entry.connection_type = type;
    entry.hidepopups = 1;
    entry.port = port;
    snprintf(entry.address, sizeof entry.address, "127.0.0.1");
    return conn_connect(&entry);
}

// Everything the transfer log holds now, as text; each line starts with its letter.
inline std::string take_log() {
    std::string all;
    char buf[4096];
    for (;;) {
        int n = quillex_get_transfer_log(buf, sizeof buf);
        if (n <= 0)
            break;
        all.append(buf, size_t(n));
    }
    return all;
}

inline transfer_progress progress_now() {
    transfer_progress p{};
    quillex_get_transfer_progress(&p);
    return p;
}

inline std::string error_text() {
    char buf[256];
    quillex_get_transfer_error(buf, sizeof buf);
    return buf;
}

} // namespace xfer_test

#endif
