// Small helpers for the runtime tests: temporary directories, files and outside commands.
#ifndef QX_TESTS_RUNTIME_RT_TEST_UTIL_H
#define QX_TESTS_RUNTIME_RT_TEST_UTIL_H

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace rt_test {

// A fresh directory under TMPDIR, removed with its contents at the end of the scope.
class temp_dir {
  public:
    temp_dir() {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qxrt.XXXXXX";
        char *p = mkdtemp(tmpl.data());
        path_ = p ? p : "";
    }
    ~temp_dir() {
        if (!path_.empty())
            std::system(
                ("chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'").c_str());
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs a shell command and returns its standard output; status receives the exit status.
inline std::string run(const std::string &cmd, int *status = nullptr) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        if (status)
            *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

inline bool have_program(const std::string &name) {
    int st = 0;
    run("command -v " + name + " >/dev/null 2>&1", &st);
    return st == 0;
}

} // namespace rt_test

#endif
