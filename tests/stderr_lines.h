// Standard error of this process, kept in an unnamed temporary file while the object lives, for
// tests that check what the library logged. lines() puts standard error back and gives the
// complete lines written meanwhile.
#ifndef QX_TESTS_STDERR_LINES_H
#define QX_TESTS_STDERR_LINES_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

class stderr_lines {
  public:
    stderr_lines() {
        char tmpl[] = "/tmp/qx_stderr_XXXXXX";
        fd_ = mkstemp(tmpl);
        unlink(tmpl);
        fflush(stderr);
        saved_ = dup(2);
        dup2(fd_, 2);
    }
    ~stderr_lines() {
        restore();
        if (fd_ >= 0)
            close(fd_);
    }
    stderr_lines(const stderr_lines &) = delete;
    stderr_lines &operator=(const stderr_lines &) = delete;

    std::vector<std::string> lines() {
        restore();
        std::string text(size_t(lseek(fd_, 0, SEEK_END)), '\0');
        if (pread(fd_, text.data(), text.size(), 0) != ssize_t(text.size()))
            text.clear();
        std::vector<std::string> out;
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            out.push_back(text.substr(at, nl - at));
        return out;
    }

  private:
    void restore() {
        if (saved_ < 0)
            return;
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    int fd_ = -1, saved_ = -1;
};

#endif
