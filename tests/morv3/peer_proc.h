// Real peers for the transfer tests: an lrzsz program behind socat on 127.0.0.1 (or run as the
// session of the real telnetd), started bounded with `timeout` from a shell script in its own
// working directory, and stopped by its pid.
#ifndef QX_TESTS_MORV3_PEER_PROC_H
#define QX_TESTS_MORV3_PEER_PROC_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// True when every named program is on PATH.
bool have_programs(const std::vector<std::string> &names);

// A fresh directory under TMPDIR (or /tmp), removed with everything in it by the destructor.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// Files with deterministic contents.
std::string random_bytes(size_t n, uint64_t seed);
std::string crlf_text(size_t n, uint64_t seed);
std::string control_heavy(size_t n, uint64_t seed);
void write_file(const std::string &path, const std::string &data);
bool read_file(const std::string &path, std::string *data);
// The file's contents; empty when it cannot be read.
std::string read_file(const std::string &path);

struct peer_proc {
    pid_t pid = -1;
    int port = 0;
    std::string dir;

    // Runs `command` (shell text) in `dir` behind `socat TCP-LISTEN` on a free loopback port;
    // the command's exit status is written to dir/peer.status, its stderr to dir/peer.err.
    // `listen_options` are added to socat's listening address (",rcvbuf=65536"). With `telnetd`
    // the command runs as the session of `telnetd -h -E` instead, so the client speaks telnet.
    // Returns once the port listens (seen in /proc/net/tcp, so that the one connection socat
    // accepts is not spent on a probe).
    bool start(const std::string &command, const std::string &workdir, int timeout_s = 120,
               const std::string &listen_options = "", bool telnetd = false);
    // Connects to the peer's port, retrying while socat comes up.
    int connect_tcp(int wait_ms = 5000) const;
    // Waits for the peer to end; true when it did within ms.
    bool wait_exit(int ms);
    // The command's exit status, -1 when it has not written one.
    int status() const;
    std::string errors() const;
    void stop();
    ~peer_proc() { stop(); }
};

#endif
