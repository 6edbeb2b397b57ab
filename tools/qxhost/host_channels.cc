// qxhost's side of the host channels: it drains the QUARN, window-manager, picture and
// user-interface queues after every batch, as a desktop host does, writes each message to a log,
// writes QUARN modules to files of its own naming and starts quarnhost on them.
//
// A module runs as the host runs it: qxhost creates the frame file (a 64-byte header that gives
// the picture capacity, then room for the pixels), starts "quarnhost -frame F -module M" with
// pipes for its standard input and output, writes the records it was given to the module's
// input, and reads the module's output records, counting the frames it presents.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "qxhost.h"

extern char **environ;

namespace {

using steady = std::chrono::steady_clock;

constexpr uint32_t FRAME_CAP_W = 64, FRAME_CAP_H = 48;
constexpr uint8_t OUT_SEND = 1, OUT_AUDIO = 2, OUT_LOG = 4, OUT_FRAME = 5;

struct module_run {
    pid_t pid = -1;
    int in = -1, out = -1;
    steady::time_point started;
    std::thread reader;
    std::atomic<int> frames{0};
    std::atomic<int64_t> first_frame_ms{-1};
};

channel_options g_opt;
FILE *g_log = nullptr;
std::mutex g_runs_mutex;
std::vector<module_run *> g_runs;
int g_modules = 0;

void log_message(const char *queue, const char *data, int n) {
    if (g_log == nullptr)
        return;
    fprintf(g_log, "%s %d\n", queue, n);
    fwrite(data, 1, size_t(n), g_log);
    fputc('\n', g_log);
    fflush(g_log);
}

bool write_all(int fd, const void *data, size_t n) {
    const auto *p = static_cast<const uint8_t *>(data);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

bool read_all(int fd, void *data, size_t n) {
    auto *p = static_cast<uint8_t *>(data);
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// The module's output: records of 8 bytes (kind, aux, value, x, y), some with a payload.
void read_records(module_run *run) {
    uint8_t h[8];
    std::vector<uint8_t> payload;
    while (read_all(run->out, h, sizeof h)) {
        const uint8_t kind = h[0];
        const uint16_t value = uint16_t(h[2] | h[3] << 8);
        size_t len = 0;
        if (kind == OUT_SEND || kind == OUT_LOG)
            len = value;
        else if (kind == OUT_AUDIO)
            len = size_t(value) * 4;
        payload.resize(len);
        if (len != 0 && !read_all(run->out, payload.data(), len))
            break;
        if (kind == OUT_FRAME && run->frames.fetch_add(1) == 0)
            run->first_frame_ms.store(
                std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - run->started)
                    .count());
    }
}

// The frame file the host hands to quarnhost: magic and version are quarnhost's to write; the
// host gives the capacity.
bool make_frame_file(const std::string &path) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    uint8_t header[64] = {};
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            header[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    put32(28, FRAME_CAP_W);
    put32(32, FRAME_CAP_H);
    bool ok = write_all(fd, header, sizeof header) &&
              ftruncate(fd, off_t(sizeof header + FRAME_CAP_W * FRAME_CAP_H * 4)) == 0;
    return close(fd) == 0 && ok;
}

void start_module(const std::string &module, int n) {
    const std::string frame = g_opt.quarn_dir + "/frame-" + std::to_string(n);
    if (!make_frame_file(frame)) {
        fprintf(stderr, "qxhost: cannot create %s\n", frame.c_str());
        return;
    }
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0)
        return;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    std::vector<std::string> args = {g_opt.quarnhost, "-frame", frame, "-module", module};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    auto *run = new module_run;
    run->started = steady::now();
    const int rc = posix_spawn(&run->pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(to_child[0]);
    close(from_child[1]);
    if (rc != 0) {
        fprintf(stderr, "qxhost: cannot start %s: %s\n", argv[0], strerror(rc));
        close(to_child[1]);
        close(from_child[0]);
        delete run;
        return;
    }
    run->in = to_child[1];
    run->out = from_child[0];
    run->reader = std::thread(read_records, run);
    if (!g_opt.quarn_input.empty() &&
        !write_all(run->in, g_opt.quarn_input.data(), g_opt.quarn_input.size()))
        fprintf(stderr, "qxhost: the module's input was not written whole\n");
    std::lock_guard<std::mutex> guard(g_runs_mutex);
    g_runs.push_back(run);
}

// A frame message: 0x01 and the module's bytes. The file name is qxhost's own.
void take_module(const char *data, int n) {
    if (g_opt.quarn_dir.empty() || n < 1 || data[0] != 0x01)
        return;
    const int k = ++g_modules;
    const std::string path = g_opt.quarn_dir + "/module-" + std::to_string(k) + ".wasm";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || !write_all(fd, data + 1, size_t(n - 1)) || close(fd) != 0) {
        fprintf(stderr, "qxhost: cannot write %s\n", path.c_str());
        return;
    }
    if (!g_opt.quarnhost.empty())
        start_module(path, k);
}

} // namespace

void channels_setup(const qxhost_api &api, const channel_options &o) {
    g_opt = o;
    if (!o.cache_dir.empty())
        api.quillex_set_apc_cache_dir(o.cache_dir.c_str());
    if (o.quarn_caps_set)
        api.quillex_quarn_set_modules(o.quarn_caps.c_str());
    api.quillex_wm_set_enabled(o.wm ? 1 : 0);
    api.quillex_set_apc_audio_enabled(o.apc_audio ? 1 : 0);
    if (!o.queue_log.empty())
        g_log = fopen(o.queue_log.c_str(), "wb");
    signal(SIGPIPE, SIG_IGN); // a module that ended early must not end qxhost
}

void channels_poll(const qxhost_api &api) {
    static std::vector<char> buf(70000);
    struct queue {
        const char *name;
        int (*poll)(void *, int);
    };
    const queue queues[] = {{"quarn", api.quillex_quarn_poll},
                            {"wm", api.quillex_wm_poll},
                            {"pic", api.quillex_pic_poll},
                            {"ui", api.quillex_ui_poll}};
    for (const queue &q : queues) {
        for (;;) {
            int n = q.poll(buf.data(), int(buf.size()));
            if (n == -1) {
                buf.resize(buf.size() * 2);
                continue;
            }
            if (n <= 0)
                break;
            log_message(q.name, buf.data(), n);
            if (q.poll == api.quillex_quarn_poll)
                take_module(buf.data(), n);
        }
    }
}

// Waits (at most wait_s) for every module to present a frame, then ends their input and waits
// for them to end. The summary goes into the --stats line.
std::string channels_finish(int wait_s) {
    std::vector<module_run *> runs;
    {
        std::lock_guard<std::mutex> guard(g_runs_mutex);
        runs.swap(g_runs);
    }
    const auto deadline = steady::now() + std::chrono::seconds(wait_s);
    for (module_run *run : runs)
        while (run->frames.load() == 0 && steady::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string out = " quarn_modules=" + std::to_string(g_modules);
    int k = 0;
    for (module_run *run : runs) {
        close(run->in);
        int status = 0;
        for (int i = 0; i < 500 && waitpid(run->pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (waitpid(run->pid, &status, WNOHANG) == 0) {
            kill(run->pid, SIGKILL);
            waitpid(run->pid, &status, 0);
        }
        run->reader.join();
        close(run->out);
        ++k;
        out += " module" + std::to_string(k) + "_frames=" + std::to_string(run->frames.load()) +
               " module" + std::to_string(k) +
               "_first_frame_ms=" + std::to_string(run->first_frame_ms.load()) + " module" +
               std::to_string(k) +
               "_exit=" + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        delete run;
    }
    if (g_log != nullptr)
        fclose(g_log);
    g_log = nullptr;
    return out;
}
