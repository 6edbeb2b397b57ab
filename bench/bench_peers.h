// Peers for the benchmarks that measure against a real program on loopback: a bounded child
// process, a free port on 127.0.0.1 and the wait until something listens on it.
#ifndef QX_BENCH_BENCH_PEERS_H
#define QX_BENCH_BENCH_PEERS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace bench_peers {

// Starts args under timeout(1) with the given limit, in dir when it is not empty, with its
// standard error sent to /dev/null when quiet. Returns the child's pid, or -1.
inline pid_t spawn_bounded(int seconds, const std::vector<std::string> &args,
                           const std::string &dir = {}, bool quiet = false) {
    std::vector<std::string> full = {"/usr/bin/timeout", std::to_string(seconds)};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : full)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    if (quiet)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for the child; its wait status (0 when there is no child).
inline int finish(pid_t pid) {
    int status = 0;
    if (pid > 0)
        waitpid(pid, &status, 0);
    return status;
}

// The library's diagnostics would flood a benchmark's output: standard error goes to /dev/null
// while one of these lives.
struct quiet_stderr {
    int saved = dup(2);
    quiet_stderr() {
        fflush(stderr);
        FILE *null = fopen("/dev/null", "w");
        dup2(fileno(null), 2);
        fclose(null);
    }
    ~quiet_stderr() {
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
    }
};

// Writes total pseudo-random capital letters (no byte a pseudo-terminal or telnet changes) to
// path, the last ones replaced by end.
inline bool write_letters(const std::string &path, size_t total, const std::string &end = {}) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    uint32_t x = 2463534242u;
    for (size_t done = 0; done < total; done += block.size()) {
        for (auto &c : block) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>('A' + x % 26);
        }
        const size_t n = std::min(block.size(), total - done);
        if (done + n == total && end.size() <= n)
            std::copy(end.begin(), end.end(),
                      block.begin() + static_cast<std::ptrdiff_t>(n - end.size()));
        out.write(block.data(), static_cast<std::streamsize>(n));
    }
    return static_cast<bool>(out);
}

inline uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// True once something listens on 127.0.0.1:port, within 5 s. Read from /proc/net/tcp, so that
// the one connection a peer accepts is not spent on a probe.
inline bool wait_listening(uint16_t port) {
    char key[32];
    snprintf(key, sizeof key, ":%04X 00000000:0000 0A", port);
    for (int i = 0; i < 500; ++i) {
        std::ifstream tcp("/proc/net/tcp");
        std::string line;
        while (std::getline(tcp, line))
            if (line.find(key) != std::string::npos)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace bench_peers

#endif
