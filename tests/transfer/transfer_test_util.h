// Helpers of the transfer tests: temporary trees and files, lrzsz and telnetd peers behind socat
// on 127.0.0.1 (bounded with `timeout`, stopped by their pid), connections made with
// conn_connect, and the transfer log read back as text.
#ifndef QX_TESTS_TRANSFER_TEST_UTIL_H
#define QX_TESTS_TRANSFER_TEST_UTIL_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_internal.h"
#include "quillex/conn_internal.h"
#include "quillexcore/transfer.h"

namespace xfer_test {

using steady = std::chrono::steady_clock;

inline double seconds_since(steady::time_point start) {
    return std::chrono::duration<double>(steady::now() - start).count();
}

inline bool have_program(const std::string &name) {
    return system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline bool have_programs(std::initializer_list<const char *> names) {
    for (const char *n : names)
        if (!have_program(n)) return false;
    return true;
}

// A fresh directory, removed with its contents by the destructor.
struct temp_dir {
    std::string path;
    temp_dir() {
        char tmpl[] = "/tmp/qx_transfer_XXXXXX";
        if (mkdtemp(tmpl) != nullptr) path = tmpl;
    }
    ~temp_dir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

inline std::string random_bytes(size_t n, uint64_t seed) {
    std::string s(n, '\0');
    uint64_t x = seed;
    for (size_t i = 0; i < n; i += 8) {
        uint64_t z = (x += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        for (size_t j = 0; j < 8 && i + j < n; j++) s[i + j] = char(z >> (8 * j));
    }
    return s;
}

inline void write_file(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), std::streamsize(data.size()));
}

inline std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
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

inline uint16_t free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

// True once something listens on 127.0.0.1:port (read from /proc/net/tcp, so that the one
// connection socat accepts is not spent on a probe).
inline bool wait_listening(uint16_t port, int ms = 5000) {
    char key[32];
    snprintf(key, sizeof key, ":%04X 00000000:0000 0A", port);
    for (int waited = 0; waited < ms; waited += 10) {
        std::ifstream tcp("/proc/net/tcp");
        std::string line;
        while (std::getline(tcp, line))
            if (line.find(key) != std::string::npos) return true;
        usleep(10000);
    }
    return false;
}

// A shell command behind socat on a free loopback port, run in its own directory. The command's
// exit status goes to dir/peer.status, its standard error to dir/peer.err.
struct peer {
    pid_t pid = -1;
    uint16_t port = 0;
    std::string dir;

    // telnetd: the command runs as the session of a real telnet server instead.
    bool start(const std::string &command, const std::string &workdir, int timeout_s = 120,
               bool telnetd = false) {
        dir = workdir;
        const std::string script = dir + "/peer.sh";
        write_file(script, "#!/bin/sh\ncd '" + dir + "'\n" + command + "\necho $? > '" + dir +
                               "/peer.status'\n");
        chmod(script.c_str(), 0755);
        for (int attempt = 0; attempt < 3; attempt++) {
            port = free_port();
            const std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",reuseaddr,bind=127.0.0.1";
            const std::string exec = telnetd ? "EXEC:/usr/sbin/telnetd -h -E " + script + ",nofork"
                                             : "EXEC:" + script;
            const std::string limit = std::to_string(timeout_s);
            const std::string errlog = dir + "/peer.err";
            pid = fork();
            if (pid < 0) return false;
            if (pid == 0) {
                setpgid(0, 0);
                if (chdir(dir.c_str()) != 0) _exit(127);
                int fd = open(errlog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd >= 0) {
                    dup2(fd, 2);
                    close(fd);
                }
                int nul = open("/dev/null", O_RDONLY);
                if (nul >= 0) {
                    dup2(nul, 0);
                    close(nul);
                }
                execlp("timeout", "timeout", "-k", "5", limit.c_str(), "socat", listen.c_str(),
                       exec.c_str(), static_cast<char *>(nullptr));
                _exit(127);
            }
            if (wait_listening(port)) return true;
            stop();
        }
        return false;
    }
    bool wait_exit(int ms) {
        if (pid <= 0) return true;
        for (int waited = 0; waited <= ms; waited += 10) {
            int st;
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid || (r < 0 && errno == ECHILD)) {
                pid = -1;
                return true;
            }
            usleep(10000);
        }
        return false;
    }
    int status() const {
        std::string s = read_file(dir + "/peer.status");
        return s.empty() ? -1 : atoi(s.c_str());
    }
    std::string errors() const { return read_file(dir + "/peer.err"); }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        if (!wait_exit(3000)) {
            kill(pid, SIGKILL);
            wait_exit(3000);
        }
        pid = -1;
    }
    ~peer() { stop(); }
};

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
            listen(listener_, 4) == 0 && getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~scripted_remote() {
        if (fd_ >= 0) close(fd_);
        if (listener_ >= 0) close(listener_);
    }
    scripted_remote(const scripted_remote &) = delete;
    scripted_remote &operator=(const scripted_remote &) = delete;

    uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    bool accept_client(int ms = 3000) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return false;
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
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, left) != 1) break;
            char buf[65536];
            ssize_t n = recv(fd_, buf, std::min(sizeof buf, want - got.size()), 0);
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
        return got;
    }
    void hang_up() {
        if (fd_ >= 0) close(fd_);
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
        if (n <= 0) break;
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

}  // namespace xfer_test

#endif
