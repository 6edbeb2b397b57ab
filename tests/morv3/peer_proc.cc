/*
 * Helpers for the peer tests: a PATH check for needed programs, a temporary directory removed with
 * its contents, seeded deterministic test data, whole-file reads and writes, and peer_proc, which
 * runs a shell command behind socat on a held loopback port. start writes peer.sh, which runs the
 * command in the work directory and writes its exit code to peer.status, then forks timeout and
 * socat and returns once the port is listening. connect_tcp must follow a successful start, since
 * it uses the port start chose. wait_exit and stop reap the child, and status and errors read the
 * files the peer left in the work directory.
 */
#include "peer_proc.h"

#include "held_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// An empty names list gives true; an unset PATH gives false; each name must be executable in some
// non-empty PATH entry.
bool have_programs(const std::vector<std::string> &names) {
    const char *path = getenv("PATH");
    if (path == nullptr)
        return false;
    for (const auto &name : names) {
        bool found = false;
        std::stringstream ss(path);
        std::string dir;
        while (std::getline(ss, dir, ':'))
            if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) {
                found = true;
                break;
            }
        if (!found)
            return false;
    }
    return true;
}

temp_dir::temp_dir() {
    const char *base = getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/qx_morv3_XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy; on
    // failure path stays empty and the destructor does nothing.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr)
        path = buf.data();
}

temp_dir::~temp_dir() {
    if (path.empty())
        return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

namespace {

// Each call advances the state by a fixed step and mixes it, so the same seed always yields the
// same sequence.
uint64_t splitmix(uint64_t *s) {
    uint64_t z = (*s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

} // namespace

std::string random_bytes(size_t n, uint64_t seed) {
    std::string s(n, '\0');
    uint64_t st = seed;
    // Each 64-bit value fills eight bytes, low byte first; for n = 10, the second value supplies
    // only two bytes.
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v = splitmix(&st);
        for (size_t j = 0; j < 8 && i + j < n; j++)
            s[i + j] = static_cast<char>(v >> (8 * j));
    }
    return s;
}

std::string crlf_text(size_t n, uint64_t seed) {
    static const char *words[] = {"the",    "board",   "modem", "transfer", "ansi",   "door",
                                  "sysop",  "message", "file",  "area",     "upload", "@",
                                  "caller", "node",    "*",     "\t"};
    std::string s;
    s.reserve(n + 16);
    uint64_t st = seed;
    while (s.size() < n) {
        uint64_t v = splitmix(&st);
        // The low four bits pick one of the sixteen words, and about one pick in nine is followed
        // by CRLF instead of a space.
        s += words[v & 15];
        s += (v >> 8) % 9 == 0 ? "\r\n" : " ";
    }
    // The last word may run past n, so the text is cut to exactly n bytes, possibly mid-word or
    // between CR and LF.
    s.resize(n);
    return s;
}

std::string control_heavy(size_t n, uint64_t seed) {
    static const unsigned char pick[] = {0x00, 0x0D, 0x0A, 0x10, 0x11, 0x13, 0x18,
                                         0x7F, 0x8D, 0x90, 0x91, 0x93, 0xFF, 0x2A,
                                         0x40, 0xC0, 0x1B, 0x98, 0x7E, 0x01};
    std::string s(n, '\0');
    uint64_t st = seed;
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>(pick[splitmix(&st) % sizeof pick]);
    return s;
}

void write_file(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Returns false only when the file cannot be opened.
bool read_file(const std::string &path, std::string *data) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    std::ostringstream ss;
    ss << f.rdbuf();
    *data = ss.str();
    return true;
}

// A missing file and an empty file both give an empty string.
std::string read_file(const std::string &path) {
    std::string data;
    read_file(path, &data);
    return data;
}

namespace {

// Held for this process (see held_port.h): socat listens on it with reuseaddr.
int free_port() { return test_ports::held_port(AF_INET); }

// True once something listens on 127.0.0.1:port, read from /proc/net/tcp: a probing connect would
// be the one connection socat accepts.
bool wait_listening(int port, int ms) {
    char key[32];
    // The port is written as four upper-case hex digits (port 8080 gives ":1F90") followed by an
    // all-zero remote address, so a listener on that port matches whatever local address it is
    // bound to.
    snprintf(key, sizeof key, ":%04X 00000000:0000 0A", static_cast<unsigned>(port));
    for (int waited = 0; waited < ms; waited += 10) {
        std::ifstream tcp("/proc/net/tcp");
        std::string line;
        while (std::getline(tcp, line))
            if (line.find(key) != std::string::npos)
                return true;
        usleep(10000);
    }
    return false;
}

} // namespace

bool peer_proc::start(const std::string &command, const std::string &workdir, int timeout_s,
                      const std::string &listen_options, bool telnetd) {
    dir = workdir;
    std::string script = dir + "/peer.sh";
    // The script goes to its directory itself, whichever of socat or telnetd starts it.
    write_file(script, "#!/bin/sh\ncd '" + dir + "'\n" + command + "\necho $? > '" + dir +
                           "/peer.status'\n");
    chmod(script.c_str(), 0755);
    std::string exec =
        telnetd ? "EXEC:/usr/sbin/telnetd -h -E " + script + ",nofork" : "EXEC:" + script;
    std::string limit = std::to_string(timeout_s);
    std::string errlog = dir + "/peer.err";
    // Another process may take the free port before socat binds it: then try another one.
    for (int attempt = 0; attempt < 3; attempt++) {
        port = free_port();
        if (port == 0)
            return false;
        std::string listen =
            "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr" + listen_options;
        pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            setpgid(0, 0);
            if (chdir(dir.c_str()) != 0)
                _exit(127);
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
            // timeout ends socat after timeout_s seconds and sends SIGKILL five seconds later if
            // it still runs.
            execlp("timeout", "timeout", "-k", "5", limit.c_str(), "socat", listen.c_str(),
                   exec.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        if (wait_listening(port, 5000))
            return true;
        // The failed attempt's child is stopped and reaped before the next port is tried.
        stop();
    }
    return false;
}

// Retries every 20 ms until wait_ms has passed, returning -1 then or when no socket can be made;
// TCP_NODELAY sends small protocol packets without delay.
int peer_proc::connect_tcp(int wait_ms) const {
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (;;) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            int one = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return s;
        }
        close(s);
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long ms = (now.tv_sec - t0.tv_sec) * 1000 + (now.tv_nsec - t0.tv_nsec) / 1000000;
        if (ms > wait_ms)
            return -1;
        usleep(20000);
    }
}

bool peer_proc::wait_exit(int ms) {
    if (pid <= 0)
        return true;
    // Polls every 10 ms, ms / 10 + 1 times; ECHILD also counts as gone, and pid is cleared so
    // later calls return true at once.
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

// -1 when peer.status is absent or empty, as when the script was killed before its last line.
int peer_proc::status() const {
    std::string s;
    if (!read_file(dir + "/peer.status", &s) || s.empty())
        return -1;
    return atoi(s.c_str());
}

std::string peer_proc::errors() const {
    std::string s;
    read_file(dir + "/peer.err", &s);
    return s;
}

void peer_proc::stop() {
    if (pid <= 0)
        return;
    // SIGTERM first, then SIGKILL if the child has not exited within three seconds.
    kill(pid, SIGTERM);
    if (!wait_exit(3000)) {
        kill(pid, SIGKILL);
        wait_exit(3000);
    }
    pid = -1;
}
