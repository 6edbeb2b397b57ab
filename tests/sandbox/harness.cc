// harness.cc - see harness.h.
#include "harness.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// Monotonic milliseconds, so the deadlines in next, next_of, log and wait_exit are not moved by
// changes to the wall clock.
int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Callback for nftw; with FTW_DEPTH each directory's entries come before the directory itself, so
// remove finds it empty, and FTW_PHYS removes symlinks rather than following them.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

// Two bytes, low byte first.
std::string le16(uint16_t v) { return {char(v & 0xff), char(v >> 8)}; }

} // namespace

// Byte 0 of the payload is followed by little-endian 32-bit values, value i at offset 1 + 4i: i =
// 0 needs 5 bytes, i = 1 needs 9; a shorter payload gives INT32_MIN.
int32_t Rec::val(size_t i) const {
    if (payload.size() < 1 + 4 * (i + 1))
        return INT32_MIN;
    return int32_t(le32(payload, 1 + 4 * i));
}

// The caller must ensure off + 3 lies inside s.
uint32_t le32(const std::string &s, size_t off) {
    return uint32_t(uint8_t(s[off])) | uint32_t(uint8_t(s[off + 1])) << 8 |
           uint32_t(uint8_t(s[off + 2])) << 16 | uint32_t(uint8_t(s[off + 3])) << 24;
}

// An 8-byte header (kind, aux, then value, x and y as 16-bit little-endian) followed by the
// payload unchanged; x and y keep their two's-complement bits, so -1 becomes ff ff.
std::string rec(uint8_t kind, uint8_t aux, uint16_t value, int16_t x, int16_t y,
                const std::string &payload) {
    std::string r{char(kind), char(aux)};
    r += le16(value) + le16(uint16_t(x)) + le16(uint16_t(y));
    return r + payload;
}

// The opcode, then the arguments padded with zeros to eight, so the payload is 36 bytes before
// extra; e.g. cmd(5, {1, 2}, "") gives 36 bytes with zeros in arguments 3 to 8.
std::string cmd(int32_t op, std::initializer_list<int32_t> args, const std::string &extra) {
    std::string p;
    auto put = [&](int32_t v) {
        for (int i = 0; i < 4; i++)
            p += char(uint32_t(v) >> (8 * i));
    };
    put(op);
    size_t n = 0;
    for (int32_t a : args)
        put(a), n++;
    for (; n < 8; n++)
        put(0);
    p += extra;
    // Sent as a kind 7 record whose value field holds the payload length.
    return rec(7, 0, uint16_t(p.size()), 0, 0, p);
}

std::string Wat::text() const {
    // The pieces are joined in this order, and the quarn_free and quarn_on_resize exports are
    // always present; extra goes last, before the closing parenthesis.
    return "(module " + imports + memory + init + update + alloc + on_data + R"(
      (func (export "quarn_free") (param i32))
      (func (export "quarn_on_resize") (param i32 i32)))" +
           extra + ")";
}

std::string path_of_module(const std::string &name) {
    return std::string(QX_MODULE_DIR) + "/" + name + ".wasm";
}

// Writes the text beside its output in dir and compiles it with wat2wasm, adding the caller's
// flags; a non-zero exit throws, so a returned path always names a compiled file.
std::string wat_module(const std::string &dir, const std::string &name, const std::string &wat,
                       const std::string &flags) {
    std::string src = dir + "/" + name + ".wat", out = dir + "/" + name + ".wasm";
    write_file(src, wat);
    std::string c = std::string(QX_WAT2WASM) +
                    " --enable-threads --enable-exceptions --enable-tail-call " + flags + " " +
                    src + " -o " + out + " 2>&1";
    if (system(c.c_str()) != 0)
        throw std::runtime_error("wat2wasm failed on " + name);
    return out;
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

// mkdtemp needs a writable, NUL-terminated template ending in XXXXXX, hence the vector copy;
// TMPDIR is used only when set and non-empty.
Quarn::Quarn() {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quarnXXXXXX";
    std::vector<char> t(tmpl.begin(), tmpl.end());
    t.push_back(0);
    if (!mkdtemp(t.data()))
        throw std::runtime_error("mkdtemp");
    dir_ = t.data();
}

// Input is closed first; a host not yet reaped is killed and reaped; then the whole temporary
// directory, with frame, stderr, assets and store, is removed.
Quarn::~Quarn() {
    if (in_ >= 0)
        close(in_);
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0)
        close(out_);
    nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Builds the 64-byte header: header_init cut or padded to 28 bytes, cap_w and cap_h as
// little-endian 32-bit values at 28..35, then zeros.
void Quarn::make_frame(const FrameSpec &spec) {
    std::string h = spec.header_init;
    h.resize(28, '\0');
    for (uint32_t v : {spec.cap_w, spec.cap_h})
        for (int i = 0; i < 4; i++)
            h += char(v >> (8 * i));
    h.resize(64, '\0');
    // Zero capacities fall back to 1280 x 1024 for the size only (64 + 1280 * 1024 * 4 = 5,242,944
    // bytes); a non-negative spec.size overrides it, and below 64 the header itself is cut.
    uint64_t w = spec.cap_w ? spec.cap_w : 1280, hh = spec.cap_h ? spec.cap_h : 1024;
    int64_t size = spec.size >= 0 ? spec.size : int64_t(64 + w * hh * 4);
    write_file(frame_path(), h.substr(0, size_t(std::min<int64_t>(size, 64))));
    // truncate extends the file with zero bytes up to size, or shortens it.
    if (truncate(frame_path().c_str(), size) != 0)
        throw std::runtime_error("truncate");
}

// The host's stdin and stdout become pipes, and its stderr a file read back by err(); O_CLOEXEC
// keeps the pipe ends out of the host except the copies dup2 makes on 0 and 1.
void Quarn::start(const std::vector<std::string> &args) {
    int pin[2], pout[2];
    if (pipe2(pin, O_CLOEXEC) || pipe2(pout, O_CLOEXEC))
        throw std::runtime_error("pipe");
    std::string errpath = dir_ + "/stderr";
    std::vector<std::string> all{QX_QUARNHOST};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        int e = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(pin[0], 0);
        dup2(pout[1], 1);
        dup2(e, 2);
        // Runs in the child after redirection, just before exec; an exec failure exits with 127.
        if (before_exec)
            before_exec();
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent drops the child's ends, so a read on out_ sees end of file once the host exits.
    close(pin[0]);
    close(pout[1]);
    in_ = pin[1];
    out_ = pout[0];
}

void Quarn::start_module(const std::string &module, bool assets, bool store,
                         const FrameSpec &spec) {
    make_frame(spec);
    // A name without a slash is taken as a module in the build's module directory.
    std::vector<std::string> args{"-frame", frame_path(), "-module",
                                  module.find('/') == std::string::npos ? path_of_module(module)
                                                                        : module};
    // The assets directory is created here; the store directory is only passed, not created.
    if (assets)
        args.insert(args.end(), {"-assets", dir_ + "/assets"}),
            mkdir((dir_ + "/assets").c_str(), 0700);
    if (store)
        args.insert(args.end(), {"-store", dir_ + "/store"});
    start(args);
}

void Quarn::write(const std::string &bytes) {
    size_t done = 0;
    // Loops over partial writes; an error or a zero-length write throws.
    while (done < bytes.size()) {
        ssize_t w = ::write(in_, bytes.data() + done, bytes.size() - done);
        if (w <= 0)
            throw std::runtime_error("write to quarnhost failed");
        done += size_t(w);
    }
}

void Quarn::close_input() {
    if (in_ >= 0)
        close(in_);
    in_ = -1;
}

// Bytes persist in buf_ across calls; the payload length depends on kind: 1 and 4 carry value
// bytes, 2 carries value four-byte words (value 3 needs 8 + 12 bytes), others none. A record still
// incomplete at the deadline or at end of output stays buffered and false is returned.
bool Quarn::next(Rec *r, int timeout_ms) {
    int64_t end = now_ms() + timeout_ms;
    for (;;) {
        if (buf_.size() >= 8) {
            Rec h;
            h.kind = uint8_t(buf_[0]);
            h.aux = uint8_t(buf_[1]);
            h.value = uint16_t(uint8_t(buf_[2]) | uint8_t(buf_[3]) << 8);
            h.x = int16_t(uint8_t(buf_[4]) | uint8_t(buf_[5]) << 8);
            h.y = int16_t(uint8_t(buf_[6]) | uint8_t(buf_[7]) << 8);
            size_t len = h.kind == 1 || h.kind == 4 ? h.value
                         : h.kind == 2              ? size_t(h.value) * 4
                                                    : 0;
            if (buf_.size() >= 8 + len) {
                h.payload = buf_.substr(8, len);
                buf_.erase(0, 8 + len);
                *r = h;
                return true;
            }
        }
        int64_t left = end - now_ms();
        if (left <= 0)
            return false;
        pollfd p{out_, POLLIN, 0};
        // A poll timeout or interruption goes back to the deadline check.
        if (poll(&p, 1, int(left)) <= 0)
            continue;
        char chunk[65536];
        ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        buf_.append(chunk, size_t(n));
    }
}

// Records of other kinds are consumed and dropped; if none of the wanted kind comes before the
// deadline, a default Rec is returned.
Rec Quarn::next_of(uint8_t kind, int timeout_ms) {
    int64_t end = now_ms() + timeout_ms;
    Rec r;
    while (next(&r, int(std::max<int64_t>(end - now_ms(), 0))))
        if (r.kind == kind)
            return r;
    return Rec{};
}

// Waits for kind 4 records carrying the given tag, or any tag when it is 0; a record of kind 0
// from next_of ends the wait.
Rec Quarn::log(char tag, int timeout_ms) {
    int64_t end = now_ms() + timeout_ms;
    for (;;) {
        Rec r = next_of(4, int(std::max<int64_t>(end - now_ms(), 0)));
        if (r.kind == 0 || tag == 0 || r.tag() == tag)
            return r;
    }
}

// The first value of the next 'R' record, or INT32_MIN when none arrives or its payload is too
// short.
int32_t Quarn::result(int timeout_ms) { return log('R', timeout_ms).val(0); }

// Polls with WNOHANG every 2 ms and caches the status: the exit code, or 128 plus the signal
// (SIGKILL gives 137); on timeout it kills and reaps, returns -1 and stores 999 for later calls.
int Quarn::wait_exit(int timeout_ms) {
    if (status_ >= 0)
        return status_;
    int64_t end = now_ms() + timeout_ms;
    int st;
    while (now_ms() < end) {
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        usleep(2000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    status_ = 999;
    return -1;
}

// Peak resident size in KiB from the VmHWM line; stol skips the leading spaces and stops at the
// unit; -1 once the line or file cannot be read.
long Quarn::peak_rss_kib() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Non-blocking; records the same status encoding as wait_exit.
bool Quarn::ended() {
    int st;
    if (status_ < 0 && waitpid(pid_, &st, WNOHANG) == pid_)
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_ >= 0;
}

std::string Quarn::err() const { return read_file(dir_ + "/stderr"); }
std::string Quarn::frame() const { return read_file(frame_path()); }

// Collects records until 20 s pass without a complete one or the host's output ends.
std::vector<Rec> Quarn::drain() {
    std::vector<Rec> all;
    Rec r;
    while (next(&r, 20000))
        all.push_back(r);
    return all;
}
