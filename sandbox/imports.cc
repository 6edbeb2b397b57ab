// imports.cc - the "quarn" host imports and thread-spawn.
// Every import may run on the main thread and on any module thread at once. Memory ranges that
// an import reads or writes are checked against the memory's size at the time of the call;
// other bad values are answered with 0 or -1, as each import's comment says.
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "sandbox_internal.h"

using wrt::Val;

std::mutex g_asset_lock;
std::atomic<int32_t> g_threads{0};
std::atomic<int32_t> g_next_tid{1};

namespace {

constexpr int32_t kMaxThreads = 64;
constexpr size_t kThreadStack = 8u << 20;
constexpr uint32_t kLogMax = 4096;
constexpr int32_t kSendMax = 4096;
constexpr int32_t kAudioMax = 8192; // frames per record
constexpr int32_t kAssetMax = 64 << 20;
constexpr int32_t kStoreMax = 65536;
constexpr size_t kAssetName = 64;

int g_asset_fd = -1;               // g_asset_lock
char g_asset_open[kAssetName + 1]; // g_asset_lock
std::mutex g_store_lock;           // one store operation at a time

#define HOST(name) const char *name(void *, const Val *a, Val *r)

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }
uint32_t u32(const Val &v) { return uint32_t(v.i32); }

HOST(h_present) {
    int32_t w = a[1].i32, h = a[2].i32;
    (void)r;
    if (w < 1 || h < 1 || uint32_t(w) > g_cap_w || uint32_t(h) > g_cap_h)
        return trap("present: size out of range");
    const uint8_t *p = wasm_ptr(u32(a[0]), uint64_t(w) * uint64_t(h) * 4);
    if (!p)
        return trap("present: pixels out of bounds");
    publish_frame(p, uint32_t(w), uint32_t(h), u32(a[3]), uint32_t(w) * 4);
    return nullptr;
}

HOST(h_input_pending) {
    (void)a;
    r->i32 = g_pending.load() > 0 || g_eof.load() ? 1 : 0;
    return nullptr;
}

HOST(h_cpu_count) {
    (void)a;
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    r->i32 = int32_t(std::clamp(n, 1L, 64L));
    return nullptr;
}

HOST(h_frame_capacity) {
    (void)r;
    uint8_t *w = wasm_ptr(u32(a[0]), 4);
    uint8_t *h = wasm_ptr(u32(a[1]), 4);
    if (!w || !h)
        return trap("frame_capacity: pointer out of bounds");
    for (int i = 0; i < 4; i++) {
        w[i] = uint8_t(g_cap_w >> (8 * i));
        h[i] = uint8_t(g_cap_h >> (8 * i));
    }
    return nullptr;
}

// A text outside memory or longer than 4096 bytes is dropped without a trap.
HOST(h_log) {
    (void)r;
    uint32_t len = u32(a[1]);
    if (len > kLogMax)
        return nullptr;
    const uint8_t *p = wasm_ptr(u32(a[0]), len);
    if (p)
        write_record_full(OUT_LOG, 0, uint16_t(len), 0, 0, p, len);
    return nullptr;
}

HOST(h_quit) {
    (void)r;
    int32_t code = a[0].i32;
    end_process(code >= 0 && code <= 125 ? code : 1);
}

HOST(h_time_ms) {
    (void)a;
    r->i32 = int32_t(uint32_t(monotonic_ns() / 1000000u - g_start_ms));
    return nullptr;
}

HOST(h_set_tick) {
    (void)r;
    int32_t rate = clamp(a[0].i32, 0, 240);
    g_tick_hz.exchange(rate);
    write_record(OUT_TICK, 0, 0, int16_t(rate), 0);
    event_signal(&g_queue_event);
    return nullptr;
}

HOST(h_text_input) {
    (void)r;
    write_record(OUT_TEXT_INPUT, 0, 0, a[0].i32 != 0 ? 1 : 0, 0);
    return nullptr;
}

HOST(h_mouse_mode) {
    (void)r;
    int32_t mode = a[0].i32;
    write_record(OUT_MOUSE_MODE, 0, 0, int16_t(mode >= 0 && mode <= 3 ? mode : 0), 0);
    return nullptr;
}

HOST(h_pad_rumble) {
    (void)r;
    write_record(OUT_RUMBLE, uint8_t(clamp(a[0].i32, 0, 3)), uint16_t(clamp(a[3].i32, 0, 65535)),
                 int16_t(clamp(a[1].i32, 0, 32767)), int16_t(clamp(a[2].i32, 0, 32767)));
    return nullptr;
}

// Takes amount from a room in one atomic step; false when the room holds less.
bool reserve(std::atomic<int32_t> &room, int32_t amount) {
    int32_t cur = room.load();
    do {
        if (cur < amount)
            return false;
    } while (!room.compare_exchange_weak(cur, cur - amount));
    return true;
}

// Lengths 1 to 4096 within the send room; the result is the length sent or 0.
HOST(h_send) {
    int32_t len = a[1].i32;
    r->i32 = 0;
    if (len < 1 || len > kSendMax || len > g_send_room.load())
        return nullptr;
    const uint8_t *p = wasm_ptr(u32(a[0]), uint32_t(len));
    if (!p)
        return trap("send: data out of bounds");
    if (!reserve(g_send_room, len))
        return nullptr;
    if (!write_record_full(OUT_SEND, 0, uint16_t(len), 0, 0, p, uint32_t(len))) {
        g_send_room.fetch_add(len);
        return nullptr;
    }
    r->i32 = len;
    return nullptr;
}

HOST(h_send_room) {
    (void)a;
    r->i32 = clamp(g_send_room.load(), 0, kSendMax);
    return nullptr;
}

// Writes up to 8192 frames within the audio room; the result is the count written or 0.
HOST(h_audio_write) {
    int32_t count = a[1].i32;
    r->i32 = 0;
    int32_t room = g_audio_room.load();
    for (;;) {
        if (count <= 0 || room <= 0)
            return nullptr;
        int32_t n = std::min({count, room, kAudioMax});
        const uint8_t *p = wasm_ptr(u32(a[0]), uint64_t(n) * 4);
        if (!p)
            return trap("audio_write: frames out of bounds");
        if (!g_audio_room.compare_exchange_weak(room, room - n))
            continue; // room reloaded
        if (!write_record_full(OUT_AUDIO, 0, uint16_t(n), 0, 0, p, uint32_t(n) * 4)) {
            g_audio_room.fetch_add(n);
            return nullptr;
        }
        r->i32 = n;
        return nullptr;
    }
}

HOST(h_audio_room) {
    (void)a;
    r->i32 = std::max(g_audio_room.load(), 0);
    return nullptr;
}

// Copies the 64-byte asset name out of module memory before checking it: another module
// thread may change the memory between a check and a later read.
bool asset_name(uint32_t addr, char *name) {
    const uint8_t *p = wasm_ptr(addr, kAssetName);
    if (!p)
        return false;
    memcpy(name, p, kAssetName);
    name[kAssetName] = 0;
    for (size_t i = 0; i < kAssetName; i++) {
        char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// The open asset file for name, opening it when another (or none) is open; g_asset_lock held.
int asset_handle(const char *name) {
    if (g_asset_fd >= 0 && strcmp(g_asset_open, name) == 0)
        return g_asset_fd;
    if (!g_assets_dir)
        return -1;
    if (g_asset_fd >= 0)
        close(g_asset_fd);
    g_asset_fd = -1;
    g_asset_open[0] = 0;
    char path[4096];
    int n = snprintf(path, sizeof path, "%s/%s.bin", g_assets_dir, name);
    if (n < 0 || size_t(n) >= sizeof path)
        return -1;
    g_asset_fd = open(path, O_RDONLY | O_CLOEXEC);
    if (g_asset_fd >= 0)
        memcpy(g_asset_open, name, kAssetName + 1);
    return g_asset_fd;
}

HOST(h_asset_size) {
    char name[kAssetName + 1];
    r->i32 = 0;
    if (!asset_name(u32(a[0]), name))
        return nullptr;
    std::lock_guard<std::mutex> hold(g_asset_lock);
    int fd = asset_handle(name);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size <= kAssetMax)
        r->i32 = int32_t(st.st_size);
    return nullptr;
}

HOST(h_asset_read) {
    int32_t offset = a[1].i32, size = a[3].i32;
    char name[kAssetName + 1];
    r->i32 = 0;
    if (size < 1 || size > kAssetMax || offset < 0)
        return nullptr;
    if (!asset_name(u32(a[0]), name))
        return nullptr;
    uint8_t *buf = wasm_ptr(u32(a[2]), uint32_t(size));
    if (!buf)
        return trap("asset_read: buffer out of bounds");
    std::lock_guard<std::mutex> hold(g_asset_lock);
    int fd = asset_handle(name);
    if (fd < 0)
        return nullptr;
    ssize_t got;
    do
        got = pread(fd, buf, size_t(size), offset);
    while (got < 0 && errno == EINTR);
    r->i32 = got > 0 ? int32_t(got) : 0;
    return nullptr;
}

HOST(h_store_read) {
    int32_t size = a[1].i32;
    r->i32 = 0;
    if (size < 1 || size > kStoreMax || !g_store_path)
        return nullptr;
    uint8_t *buf = wasm_ptr(u32(a[0]), uint32_t(size));
    if (!buf)
        return trap("store_read: buffer out of bounds");
    std::lock_guard<std::mutex> hold(g_store_lock);
    int fd = open(g_store_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    int32_t total = 0;
    while (total < size) {
        ssize_t got = read(fd, buf + total, size_t(size - total));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        total += int32_t(got);
    }
    close(fd);
    r->i32 = total;
    return nullptr;
}

bool write_fd(int fd, const uint8_t *data, uint32_t len) {
    uint32_t done = 0;
    while (done < len) {
        ssize_t w = write(fd, data + done, len - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        done += uint32_t(w);
    }
    return true;
}

// Creates or truncates the file and writes it.
bool write_in_place(const char *path, const uint8_t *data, uint32_t len) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    bool ok = write_fd(fd, data, len);
    return close(fd) == 0 && ok;
}

// A new file beside path under a name that no file has (an existing one is never touched);
// -1 with errno when none can be made.
int create_beside(const std::string &path, std::string *tmp) {
    static std::atomic<uint32_t> serial{0};
    for (int tries = 0; tries < 16; tries++) {
        uint64_t r = 0;
        if (getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r)
            r = monotonic_ns() ^ (uint64_t(getpid()) << 32);
        char suffix[48];
        snprintf(suffix, sizeof suffix, ".%016llx.%u.tmp", (unsigned long long)r,
                 unsigned(serial.fetch_add(1)));
        *tmp = path + suffix;
        int fd = open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// Writes the new store into a new file beside it and renames that over it, so that a failed or
// cut-off write leaves the previous store whole. The replacement keeps what the old file was:
// its mode and owner, and every other name of the file. Where it cannot, the store is written
// in place, as a plain create-or-truncate: a folder where no new file can be made, a store that
// is not a regular file or has other names (hard links), an owner that cannot be given back. A
// store path that is a symbolic link stays a link: the file it leads to is replaced in its own
// folder (a dangling link is written through, which creates its target). A store we may not
// write stays as it is.
bool replace_store(const uint8_t *data, uint32_t len) {
    std::string target = g_store_path;
    struct stat st;
    if (lstat(g_store_path, &st) == 0 && S_ISLNK(st.st_mode)) {
        char *real = realpath(g_store_path, nullptr);
        if (!real)
            return write_in_place(g_store_path, data, len);
        target = real;
        free(real);
    }
    bool exists = stat(target.c_str(), &st) == 0;
    if (exists && (!S_ISREG(st.st_mode) || st.st_nlink > 1 ||
                   faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0))
        return write_in_place(target.c_str(), data, len); // a file we may not write fails here
    std::string tmp;
    int fd = create_beside(target, &tmp);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM || errno == EROFS) // the folder takes no new file
            return write_in_place(target.c_str(), data, len);
        return false;
    }
    bool ok = true;
    if (exists) {
        struct stat mine;
        ok = fchmod(fd, st.st_mode & 07777) == 0 && fstat(fd, &mine) == 0;
        if (ok && (mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) &&
            fchown(fd, st.st_uid, st.st_gid) != 0) {
            close(fd);
            unlink(tmp.c_str());
            return write_in_place(target.c_str(), data, len);
        }
    }
    ok = ok && write_fd(fd, data, len) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), target.c_str()) == 0)
        return true;
    unlink(tmp.c_str());
    return false;
}

// 0 when stored (or removed, for length 0), -1 when there is no store or the write failed.
HOST(h_store_write) {
    int32_t len = a[1].i32;
    r->i32 = -1;
    if (!g_store_path || len < 0 || len > kStoreMax)
        return nullptr;
    if (len == 0) {
        std::lock_guard<std::mutex> hold(g_store_lock);
        unlink(g_store_path);
        r->i32 = 0;
        return nullptr;
    }
    const uint8_t *p = wasm_ptr(u32(a[0]), uint32_t(len));
    if (!p)
        return trap("store_write: data out of bounds");
    std::lock_guard<std::mutex> hold(g_store_lock);
    r->i32 = replace_store(p, uint32_t(len)) ? 0 : -1;
    return nullptr;
}

struct thread_start {
    int32_t id, arg;
};

// One module thread: a store and an instance of its own over the shared memory and imports.
void *wasm_thread(void *p) {
    thread_start st = *static_cast<thread_start *>(p);
    delete static_cast<thread_start *>(p);
    std::string err;
    wrt::Store *store = wrt::store_new(g_engine, &err);
    if (!store) {
        fail("wasi", err.c_str());
        g_threads.fetch_sub(1);
        return nullptr;
    }
    wrt::Instance *inst;
    {
        std::lock_guard<std::mutex> hold(g_instantiate_lock);
        inst = wrt::linker_instantiate(g_linker, store, g_module, &err);
    }
    if (!inst) {
        fail("instantiate", err.c_str());
    } else if (wrt::Func *f = wrt::instance_func(inst, "wasi_thread_start")) {
        Val args[2] = {wrt::I32(st.id), wrt::I32(st.arg)};
        if (!wrt::func_call(f, args, 2, nullptr, 0, &err))
            fail("thread", err.c_str());
    }
    wrt::store_delete(store);
    g_threads.fetch_sub(1);
    return nullptr;
}

// The thread id, or -1 when 64 module threads run or the thread cannot start.
HOST(h_thread_spawn) {
    r->i32 = -1;
    if (g_threads.fetch_add(1) + 1 > kMaxThreads) {
        g_threads.fetch_sub(1);
        return nullptr;
    }
    auto *st =
        new (std::nothrow) thread_start{(g_next_tid.fetch_add(1) + 1) & 0x1fffffff, a[0].i32};
    pthread_attr_t attr;
    pthread_t t;
    bool started = false;
    if (st && pthread_attr_init(&attr) == 0) {
        pthread_attr_setstacksize(&attr, kThreadStack);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        int id = st->id;
        started = pthread_create(&t, &attr, wasm_thread, st) == 0;
        pthread_attr_destroy(&attr);
        if (started)
            r->i32 = id;
    }
    if (!started) {
        delete st;
        g_threads.fetch_sub(1);
    }
    return nullptr;
}

#undef HOST

} // namespace

uint8_t *wasm_ptr(uint32_t offset, uint64_t len) {
    uint8_t *base = wrt::memory_data(g_memory);
    if (!base || uint64_t(offset) + len > wrt::memory_size(g_memory))
        return nullptr;
    return base + offset;
}

const char *trap(const char *text) { return text; }

const host_import k_host_imports[] = {
    {"quarn", "present", 4, 0, h_present},
    {"quarn", "input_pending", 0, 1, h_input_pending},
    {"quarn", "cpu_count", 0, 1, h_cpu_count},
    {"quarn", "frame_capacity", 2, 0, h_frame_capacity},
    {"quarn", "log", 2, 0, h_log},
    {"quarn", "quit", 1, 0, h_quit},
    {"quarn", "time_ms", 0, 1, h_time_ms},
    {"quarn", "set_tick", 1, 0, h_set_tick},
    {"quarn", "text_input", 1, 0, h_text_input},
    {"quarn", "mouse_mode", 1, 0, h_mouse_mode},
    {"quarn", "pad_rumble", 4, 0, h_pad_rumble},
    {"quarn", "send", 2, 1, h_send},
    {"quarn", "send_room", 0, 1, h_send_room},
    {"quarn", "audio_write", 2, 1, h_audio_write},
    {"quarn", "audio_room", 0, 1, h_audio_room},
    {"quarn", "asset_size", 1, 1, h_asset_size},
    {"quarn", "asset_read", 4, 1, h_asset_read},
    {"quarn", "store_read", 2, 1, h_store_read},
    {"quarn", "store_write", 2, 1, h_store_write},
    {"wasi", "thread-spawn", 1, 1, h_thread_spawn},
};
const int k_host_import_count = int(sizeof k_host_imports / sizeof k_host_imports[0]);
