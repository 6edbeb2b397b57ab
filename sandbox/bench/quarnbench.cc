// quarnbench - measures quarnhost as the desktop host sees it:
//   1. the cost of one host-import call made by a module (input_pending in a loop, timed by
//      the module itself with the WASI monotonic clock);
//   2. how many 640x400 frames per second a module can present through the frame file (the
//      module draws a row and calls present in a loop; the host drains the frame records);
//   3. start-up: quarnhost launched until the first frame record of a module of about 1 MiB
//      (and, for scale, of a small module);
//   4. with QX_GPU_DOUBLE_DIR naming the folder of the test double libwgpu_native.so: GPU import
//      calls through the sandbox (a module creating and releasing 100,000 buffers, and a loop of
//      gpu_features, the cheapest GPU import) next to the plain host-import call of the same
//      process;
//   5. with QX_WEBGPU_SHIM_DIR naming the folder of the real WebGPU stack's test shim (and
//      VK_ICD_FILENAMES lavapipe): frames per second at 640x400 through the frame file for one
//      module (gpu_draw) that draws a picture with the GPU and presents it, waiting for each
//      frame or not, and that publishes the same picture from its own memory without the GPU.
// usage: quarnbench [runs]   (each figure is given as median, minimum and maximum of the runs)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;

struct Proc {
    pid_t pid = -1;
    int in = -1, out = -1;
};

std::string frame_file(uint32_t w, uint32_t h) {
    std::string path = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") +
                       "/quarnbench_frame_" + std::to_string(getpid());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    uint8_t head[64] = {};
    memcpy(head + 28, &w, 4);
    memcpy(head + 32, &h, 4);
    if (fd < 0 || write(fd, head, 64) != 64 || ftruncate(fd, 64 + off_t(w) * h * 4) != 0) {
        perror("frame file");
        exit(1);
    }
    close(fd);
    return path;
}

// gpu_dir: the folder of a WebGPU library; real: it is the real stack's shim (lavapipe taken for
// a graphics card), else the test double.
Proc launch(const std::string &frame, const std::string &module, const char *gpu_dir = nullptr,
            bool real = false) {
    int pin[2], pout[2];
    if (pipe(pin) || pipe(pout))
        exit(1);
    Proc p;
    p.pid = fork();
    if (p.pid == 0) {
        dup2(pin[0], 0);
        dup2(pout[1], 1);
        close(pin[1]);
        close(pout[0]);
        if (gpu_dir) {
            setenv("LD_LIBRARY_PATH", gpu_dir, 1);
            setenv(real ? "QUARN_TEST_ADAPTER_TYPE" : "FAKE_WGPU_NO_RECORD", "1", 1);
        }
        execl(QX_QUARNHOST, "quarnhost", "-frame", frame.c_str(), "-module", module.c_str(),
              (char *)nullptr);
        _exit(127);
    }
    close(pin[0]);
    close(pout[1]);
    p.in = pin[1];
    p.out = pout[0];
    return p;
}

// Ends the input, drains the output and reaps the process; returns its processor time in ms.
double finish(Proc &p) {
    close(p.in);
    char b[65536];
    while (read(p.out, b, sizeof b) > 0) {
    }
    close(p.out);
    struct rusage ru {};
    wait4(p.pid, nullptr, 0, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// Reads records until one of the kind arrives; returns its payload (log) or "".
bool read_exact(int fd, void *buf, size_t n) {
    auto *p = static_cast<uint8_t *>(buf);
    while (n) {
        ssize_t r = read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}
bool next_of(Proc &p, uint8_t kind, std::string *payload, int *skipped_frames = nullptr) {
    for (;;) {
        uint8_t h[8];
        if (!read_exact(p.out, h, 8))
            return false;
        uint16_t v = uint16_t(h[2] | h[3] << 8);
        size_t len = h[0] == 1 || h[0] == 4 ? v : h[0] == 2 ? size_t(v) * 4 : 0;
        std::string pl(len, '\0');
        if (len && !read_exact(p.out, pl.data(), len))
            return false;
        if (h[0] == kind) {
            if (payload)
                *payload = pl;
            return true;
        }
        if (skipped_frames && h[0] == 5)
            ++*skipped_frames;
    }
}

void send_cmd(Proc &p, int32_t op, std::initializer_list<int32_t> args) {
    uint8_t r[8 + 36] = {7, 0, 36, 0};
    memcpy(r + 8, &op, 4);
    int i = 0;
    for (int32_t a : args)
        memcpy(r + 12 + 4 * i++, &a, 4);
    if (write(p.in, r, sizeof r) != ssize_t(sizeof r))
        exit(1);
}

int64_t ns_of(const std::string &log) { // 'N' log: low and high 32 bits
    uint32_t lo, hi;
    memcpy(&lo, log.data() + 1, 4);
    memcpy(&hi, log.data() + 5, 4);
    return int64_t(uint64_t(hi) << 32 | lo);
}

struct Stats {
    double median, lo, hi;
};
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}
void print(const char *what, const char *unit, const std::vector<double> &v) {
    Stats s = stats(v);
    printf("%-58s %10.2f %-4s (min %.2f, max %.2f, %zu runs)\n", what, s.median, unit, s.lo, s.hi,
           v.size());
}

} // namespace

int main(int argc, char **argv) {
    int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    signal(SIGPIPE, SIG_IGN);
    std::string probe = std::string(QX_BENCH_DIR) + "/probe.wasm",
                big = std::string(QX_BENCH_DIR) + "/big.wasm";
    struct stat st;
    if (stat(big.c_str(), &st) != 0) {
        fprintf(stderr, "quarnbench: %s missing\n", big.c_str());
        return 1;
    }

    const int32_t kCalls = 10000000, kFrames = 3000, W = 640, H = 400;
    std::vector<double> call_ns, fps, start_big, start_small, cpu_big;
    std::string frame = frame_file(W, H);
    for (int r = 0; r < runs; r++) {
        Proc p = launch(frame, probe);
        std::string log;
        send_cmd(p, 33, {kCalls}); // OP_BENCH_CALLS
        if (!next_of(p, 4, &log) || !next_of(p, 4, &log) || log[0] != 'N')
            return 1; // 'H' first
        call_ns.push_back(double(ns_of(log)) / kCalls);
        send_cmd(p, 34, {kFrames, W, H}); // OP_BENCH_FRAMES
        int frames = 0;
        if (!next_of(p, 4, &log, &frames) || log[0] != 'N')
            return 1;
        fps.push_back(kFrames / (double(ns_of(log)) / 1e9));
        finish(p);
    }
    const char *gpu_dir = getenv("QX_GPU_DOUBLE_DIR");
    const int32_t kBuffers = 100000, kGpuCalls = 5000000;
    std::vector<double> gpu_pair_ns, gpu_call_ns, plain_ns, added_ns;
    for (int r = 0; gpu_dir && r < runs; r++) {
        Proc p = launch(frame, probe, gpu_dir);
        std::string log;
        send_cmd(p, 29, {}); // OP_GPU_AVAILABLE: the bridge starts on the double
        bool on = false;     // the module's greeting and the adapter line come first
        for (int i = 0; i < 4 && !on && next_of(p, 4, &log);)
            on = log[0] == 'R' ? (i = 4, log[1] == 1) : (i++, false);
        if (!on) {
            fprintf(stderr, "quarnbench: no GPU on the double in %s\n", gpu_dir);
            return 1;
        }
        send_cmd(p, 40, {kBuffers, 64}); // OP_BENCH_GPU_BUFFERS
        if (!next_of(p, 4, &log) || log[0] != 'N')
            return 1;
        gpu_pair_ns.push_back(double(ns_of(log)) / kBuffers);
        send_cmd(p, 41, {kGpuCalls}); // OP_BENCH_GPU_CALLS
        if (!next_of(p, 4, &log) || log[0] != 'N')
            return 1;
        gpu_call_ns.push_back(double(ns_of(log)) / kGpuCalls);
        send_cmd(p, 33, {kGpuCalls}); // OP_BENCH_CALLS
        if (!next_of(p, 4, &log) || log[0] != 'N')
            return 1;
        plain_ns.push_back(double(ns_of(log)) / kGpuCalls);
        added_ns.push_back(gpu_call_ns.back() - plain_ns.back());
        finish(p);
    }
    // The same module, the same 640x400 picture: drawn by the GPU and read back, or published
    // from the module's memory.
    const char *real_dir = getenv("QX_WEBGPU_SHIM_DIR");
    const int32_t kGpuFrames = 600, kCpuFrames = 3000;
    std::vector<double> fps_cpu, fps_gpu_wait, fps_gpu_presents, fps_gpu_shown;
    std::string draw = std::string(QX_BENCH_DIR) + "/gpu_draw.wasm";
    for (int r = 0; real_dir && r < runs; r++) {
        Proc p = launch(frame, draw, real_dir, true);
        std::string log;
        send_cmd(p, 1, {W, H}); // OP_SETUP
        if (!next_of(p, 4, &log) || (log[0] != 'R' && !next_of(p, 4, &log)) || log[0] != 'R' ||
            log[1] != 1) {
            fprintf(stderr, "quarnbench: no GPU on the real stack in %s\n", real_dir);
            return 1;
        }
        send_cmd(p, 4, {kCpuFrames}); // OP_BENCH_CPU
        if (!next_of(p, 4, &log) || log[0] != 'N')
            return 1;
        fps_cpu.push_back(kCpuFrames / (double(ns_of(log)) / 1e9));
        send_cmd(p, 3, {kGpuFrames, 2}); // OP_BENCH_GPU, each frame waited for and published
        if (!next_of(p, 4, &log) || log[0] != 'N')
            return 1;
        fps_gpu_wait.push_back(kGpuFrames / (double(ns_of(log)) / 1e9));
        int shown = 0;
        send_cmd(p, 3, {kGpuFrames, 0}); // OP_BENCH_GPU, not waiting: frames overlap
        if (!next_of(p, 4, &log, &shown) || log[0] != 'N')
            return 1;
        double secs = double(ns_of(log)) / 1e9;
        fps_gpu_presents.push_back(kGpuFrames / secs);
        fps_gpu_shown.push_back(shown / secs);
        finish(p);
    }
    std::string small_frame = frame_file(64, 64);
    for (int r = 0; r < runs; r++) {
        for (auto *which : {&big, &probe}) {
            auto t0 = clk::now();
            Proc p = launch(small_frame, *which);
            if (which == &probe)
                send_cmd(p, 1, {8, 8, 0, 0}); // the probe presents on request
            if (!next_of(p, 5, nullptr))
                return 1;
            double ms = std::chrono::duration<double, std::milli>(clk::now() - t0).count();
            (which == &big ? start_big : start_small).push_back(ms);
            double cpu = finish(p);
            if (which == &big)
                cpu_big.push_back(cpu);
        }
    }
    unlink(frame.c_str());
    unlink(small_frame.c_str());
    printf("quarnhost benchmark (%ld online processors)\n", sysconf(_SC_NPROCESSORS_ONLN));
    print("host import call (input_pending, from the module)", "ns", call_ns);
    print("frames presented per second at 640x400", "fps", fps);
    char what[100];
    snprintf(what, sizeof what, "start-up to first frame, %lld-byte module", (long long)st.st_size);
    print(what, "ms", start_big);
    print("  processor time of that whole run (all threads)", "ms", cpu_big);
    print("start-up to first frame, small module (probe)", "ms", start_small);
    if (gpu_dir) {
        print("GPU: gpu_buffer + gpu_release on the double, per pair", "ns", gpu_pair_ns);
        std::vector<double> per_s;
        for (double ns : gpu_pair_ns)
            per_s.push_back(2e9 / ns);
        print("GPU: import calls per second (buffers made and released)", "/s", per_s);
        print("GPU: gpu_features call (lock, state, result)", "ns", gpu_call_ns);
        print("  plain host import call in the same process", "ns", plain_ns);
        print("  added by the bridge per call", "ns", added_ns);
    }
    if (real_dir) {
        print("640x400 picture from the module's memory (present)", "fps", fps_cpu);
        print("640x400 drawn by the GPU, each frame waited for (flag 2)", "fps", fps_gpu_wait);
        print("640x400 drawn by the GPU, not waiting: presents", "fps", fps_gpu_presents);
        print("  of which published (a newer frame replaces a ready one)", "fps", fps_gpu_shown);
    }
    double load[3];
    if (getloadavg(load, 3) == 3)
        printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return 0;
}
