// harness.h - runs quarnhost as the desktop host does: a frame file, records on its standard
// input, records read back from its standard output, standard error and the exit status.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

// Opcodes of the command module probe.c (a data record holds one command).
enum ProbeOp : int32_t {
    OP_PRESENT = 1,
    OP_LOG,
    OP_SET_TICK,
    OP_TEXT_INPUT,
    OP_MOUSE_MODE,
    OP_RUMBLE,
    OP_SEND,
    OP_SEND_ROOM,
    OP_AUDIO_WRITE,
    OP_AUDIO_ROOM,
    OP_ASSET_SIZE,
    OP_ASSET_READ,
    OP_STORE_READ,
    OP_STORE_WRITE,
    OP_QUIT,
    OP_TRAP,
    OP_TRACE,
    OP_ALLOC_MODE,
    OP_SLEEP,
    OP_HOLD,
    OP_RELEASE,
    OP_WORK,
    OP_RENDER,
    OP_INPUT_PENDING,
    OP_CPU_COUNT,
    OP_TIME_MS,
    OP_FRAME_CAPACITY,
    OP_TRAP_INPUT,
    OP_GPU_AVAILABLE,
    OP_GPU_ERROR,
    OP_TRAP_UPDATE,
    OP_SPAWN_RETRY,
    OP_BENCH_CALLS,
    OP_BENCH_FRAMES,
    OP_GROW,
    OP_MEMSIZE,
    OP_GPU_BUFFER,
    OP_WASI_WRITE,
    OP_WASI_SLEEP,
    OP_BENCH_GPU_BUFFERS,
    OP_BENCH_GPU_CALLS,
    OP_COUNTS,
    OP_WAIT_ASSET,
};
enum : int32_t { BUF_OWN = 0, BUF_END = 1 }; // buffer choices of probe commands
enum : int32_t {
    TRACE_ALLOC = 1,
    TRACE_FREE = 2,
    TRACE_UPDATE = 4,
    TRACE_DATA = 8,
    TRACE_QUIET_INPUT = 16, // input records are only counted (OP_COUNTS), not logged
};

struct Rec {
    uint8_t kind = 0, aux = 0;
    uint16_t value = 0;
    int16_t x = 0, y = 0;
    std::string payload;
    // For log records of the probe: the tag and its little-endian 32-bit values.
    char tag() const { return payload.empty() ? 0 : payload[0]; }
    int32_t val(size_t i) const;
};

std::string rec(uint8_t kind, uint8_t aux, uint16_t value, int16_t x, int16_t y,
                const std::string &payload = "");
std::string cmd(int32_t op, std::initializer_list<int32_t> args = {},
                const std::string &extra = "");
std::string path_of_module(const std::string &name); // a module built with the tests
// Builds a module from text with wat2wasm (threads, exception handling and tail calls on) into
// dir; returns its path.
std::string wat_module(const std::string &dir, const std::string &name, const std::string &wat,
                       const std::string &flags = "");

// A module text with every required export; the parts a case changes are fields. Imports come
// first (the memory import after the others), then the functions and the extra text.
struct Wat {
    std::string memory = R"((import "env" "memory" (memory 1 16 shared)))";
    std::string imports;
    std::string init = R"((func (export "quarn_init") (result i32) (i32.const 0)))";
    std::string update = R"((func (export "quarn_update")))";
    std::string alloc = R"((func (export "quarn_alloc") (param i32) (result i32) (i32.const 0)))";
    std::string on_data = R"((func (export "quarn_on_data") (param i32 i32)))";
    std::string extra;
    std::string text() const;
};

struct FrameSpec {
    uint32_t cap_w = 64, cap_h = 48; // header fields as the host writes them (0 = default)
    int64_t size = -1;               // file size; -1: header + capacity pixels
    std::string header_init;         // bytes written at offset 0 before the capacity fields
};

class Quarn {
  public:
    Quarn(); // a temporary folder; nothing runs yet
    ~Quarn();
    const std::string &dir() const { return dir_; }
    int pid() const { return pid_; }
    // Runs in the child between fork and exec (resource limits, user, folder): only calls that
    // are safe after fork.
    std::function<void()> before_exec;
    std::string frame_path() const { return dir_ + "/frame"; }
    void make_frame(const FrameSpec &spec = {});
    // Starts quarnhost with these arguments (without the program name).
    void start(const std::vector<std::string> &args);
    // Frame file + module probe (or the given one), optionally -assets and -store.
    void start_module(const std::string &module = "probe", bool assets = false, bool store = false,
                      const FrameSpec &spec = {});
    void write(const std::string &bytes);
    void close_input();
    bool next(Rec *r, int timeout_ms = 10000);         // false on time-out or end of output
    Rec next_of(uint8_t kind, int timeout_ms = 10000); // skips other kinds; kind 0 on time-out
    Rec log(char tag = 0, int timeout_ms = 10000);     // next log record (with this tag)
    int32_t result(int timeout_ms = 10000);            // value of the next 'R' log
    int wait_exit(int timeout_ms = 20000); // exit status; -1 on time-out (the process is killed)
    bool ended();                          // whether the process has ended (it is not waited for)
    std::string err() const;               // standard error so far
    std::string frame() const;             // the frame file's bytes
    std::vector<Rec> drain();              // every record until the output ends
    int input_fd() const { return in_; }   // the write end of its standard input
    long peak_rss_kib() const;             // the running process's peak resident size; -1 if gone

  private:
    std::string dir_;
    int pid_ = -1, in_ = -1, out_ = -1;
    std::string buf_;
    int status_ = -1;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
uint32_t le32(const std::string &s, size_t off);
