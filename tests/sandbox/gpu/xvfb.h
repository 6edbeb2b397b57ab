// xvfb.h - an X server for a test: Xvfb started bounded by timeout, on a display number it picks
// itself (reported through -displayfd), stopped by its pid.
#pragma once
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

class Xvfb {
  public:
    ~Xvfb() { stop(); }
    // True when Xvfb is on the PATH.
    static bool installed() { return system("command -v Xvfb >/dev/null 2>&1") == 0; }
    // Starts the server; false when it did not report its display within 20 s.
    bool start() {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            execlp("timeout", "timeout", "300", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0",
                   "320x240x24", "-nolisten", "tcp", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string digits;
        pollfd p{fds[0], POLLIN, 0};
        while (digits.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0) {
            char c[16];
            ssize_t n = read(fds[0], c, sizeof c);
            if (n <= 0)
                break;
            digits.append(c, size_t(n));
        }
        close(fds[0]);
        if (digits.empty() || digits.find('\n') == std::string::npos) {
            stop();
            return false;
        }
        display_ = ":" + digits.substr(0, digits.find('\n'));
        return true;
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM); // timeout passes it on to Xvfb
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    const std::string &display() const { return display_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
};
