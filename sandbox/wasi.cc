// wasi.cc - WASI preview 1 with an empty configuration: no arguments, no environment, no
// preopened directory and no inherited standard streams. Writes to descriptors 1 and 2 are
// accepted and dropped (standard output carries our records), descriptor 0 is at its end,
// clocks, randomness, sleeping and yielding work, and everything that would need a file,
// a directory or a socket answers EBADF. Every memory range is checked (EFAULT).
#include <sched.h>
#include <sys/random.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sandbox_internal.h"

using wrt::Val;
using wrt::ValType;

namespace {

// Numeric codes from the WASI preview 1 errno list; each handler stores one of these as its i32
// result.
enum : int32_t { // WASI errno values
    W_SUCCESS = 0,
    W_BADF = 8,
    W_FAULT = 21,
    W_INVAL = 28,
    W_NOSYS = 52,
    W_SPIPE = 70,
};
enum : uint8_t { FILETYPE_CHARACTER_DEVICE = 2 };
enum : uint8_t { EVENTTYPE_CLOCK = 0, EVENTTYPE_FD_READ = 1, EVENTTYPE_FD_WRITE = 2 };
constexpr uint64_t RIGHT_FD_READ = 1u << 1, RIGHT_FD_WRITE = 1u << 6;
constexpr uint16_t SUBCLOCK_ABSTIME = 1;
// Sizes in guest memory of a poll subscription, a poll event and an iovec (buffer offset at 0,
// length at 4); range checks multiply counts by these.
constexpr uint32_t kSubscription = 48, kEvent = 32, kIovec = 8;

// Every handler has the HostFunc shape: a holds the arguments, r the one result, and a non-null
// return value is trap text that ends the module call.
#define WASI(name) const char *name(void *, const Val *a, Val *r)

uint32_t u32(const Val &v) { return uint32_t(v.i32); }
void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); } // the host is little-endian x86-64
void put64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }
uint32_t get32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
uint64_t get64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}
bool is_stdio(int32_t fd) { return fd >= 0 && fd <= 2; }

// Maps WASI clock ids 0 to 3 onto the POSIX clocks in the same order; any other id fails, which
// callers answer with EINVAL.
bool clock_of(int32_t id, clockid_t *c) {
    static const clockid_t ids[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_PROCESS_CPUTIME_ID,
                                    CLOCK_THREAD_CPUTIME_ID};
    if (id < 0 || id > 3)
        return false;
    *c = ids[id];
    return true;
}
uint64_t ns_of(const timespec &ts) {
    // Example: 2 s and 500 ns give 2000000500.
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

WASI(w_badf) {
    (void)a;
    r->i32 = W_BADF;
    return nullptr;
}
WASI(w_nosys) {
    (void)a;
    r->i32 = W_NOSYS;
    return nullptr;
}
WASI(w_zero) { // args_get, environ_get: nothing to write
    (void)a;
    r->i32 = W_SUCCESS;
    return nullptr;
}
// Reporting zero entries and zero bytes means a guest allocates nothing before calling args_get or
// environ_get, which have nothing to write.
WASI(w_sizes_get) { // args_sizes_get, environ_sizes_get: 0 entries, 0 bytes
    uint8_t *count = wasm_ptr(u32(a[0]), 4);
    uint8_t *size = wasm_ptr(u32(a[1]), 4);
    if (!count || !size)
        return r->i32 = W_FAULT, nullptr;
    put32(count, 0);
    put32(size, 0);
    r->i32 = W_SUCCESS;
    return nullptr;
}

WASI(w_clock_res_get) {
    clockid_t c;
    timespec ts;
    uint8_t *out = wasm_ptr(u32(a[1]), 8);
    if (!clock_of(a[0].i32, &c) || clock_getres(c, &ts) != 0)
        return r->i32 = W_INVAL, nullptr;
    if (!out)
        return r->i32 = W_FAULT, nullptr;
    put64(out, ns_of(ts));
    r->i32 = W_SUCCESS;
    return nullptr;
}

WASI(w_clock_time_get) { // (id, precision: i64, out)
    clockid_t c;
    timespec ts;
    // The precision argument a[1] is ignored; the time comes from clock_gettime as it is.
    uint8_t *out = wasm_ptr(u32(a[2]), 8);
    if (!clock_of(a[0].i32, &c) || clock_gettime(c, &ts) != 0)
        return r->i32 = W_INVAL, nullptr;
    if (!out)
        return r->i32 = W_FAULT, nullptr;
    put64(out, ns_of(ts));
    r->i32 = W_SUCCESS;
    return nullptr;
}

WASI(w_random_get) {
    uint32_t len = u32(a[1]);
    uint8_t *buf = wasm_ptr(u32(a[0]), len);
    if (!buf)
        return r->i32 = W_FAULT, nullptr;
    // getrandom may return fewer bytes than asked, so the loop resumes at done; EINTR retries, and
    // any other error or a zero return answers ENOSYS.
    for (uint32_t done = 0; done < len;) {
        ssize_t got = getrandom(buf + done, len - done, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return r->i32 = W_NOSYS, nullptr;
        done += uint32_t(got);
    }
    r->i32 = W_SUCCESS;
    return nullptr;
}

WASI(w_sched_yield) {
    (void)a;
    sched_yield();
    r->i32 = W_SUCCESS;
    return nullptr;
}

// Ends the running module call: there is no process exit for the module but the quit import.
WASI(w_proc_exit) {
    (void)r;
    // Thread-local so the returned text stays valid after the handler returns and each module
    // thread has its own buffer; status 3 gives "proc_exit: exit status 3".
    static thread_local char text[64];
    snprintf(text, sizeof text, "proc_exit: exit status %d", a[0].i32);
    return text;
}

// (fd, iovs, iovs_len, nwritten): descriptors 1 and 2 take everything and drop it.
WASI(w_fd_write) {
    int32_t fd = a[0].i32;
    uint32_t n = u32(a[2]);
    if (fd != 1 && fd != 2)
        return r->i32 = W_BADF, nullptr;
    // The length is computed in 64 bits so a large count cannot wrap: n = 0x20000000 asks for 4
    // GiB instead of 0.
    const uint8_t *iov = wasm_ptr(u32(a[1]), uint64_t(n) * kIovec);
    uint8_t *written = wasm_ptr(u32(a[3]), 4);
    if (!iov || !written)
        return r->i32 = W_FAULT, nullptr;
    uint64_t total = 0;
    // Each buffer is range-checked though none is read, so an out-of-range iovec answers EFAULT
    // rather than being counted as written.
    for (uint32_t i = 0; i < n; i++) {
        uint32_t len = get32(iov + i * kIovec + 4);
        if (!wasm_ptr(get32(iov + i * kIovec), len))
            return r->i32 = W_FAULT, nullptr;
        total += len;
    }
    // The sum is kept in 64 bits and clamped, since many large buffers can exceed the 32-bit
    // nwritten field.
    put32(written, total > UINT32_MAX ? UINT32_MAX : uint32_t(total));
    r->i32 = W_SUCCESS;
    return nullptr;
}

WASI(w_fd_read) { // descriptor 0 is at its end
    if (a[0].i32 != 0)
        return r->i32 = W_BADF, nullptr;
    uint8_t *nread = wasm_ptr(u32(a[3]), 4);
    if (!nread)
        return r->i32 = W_FAULT, nullptr;
    // Zero bytes read with success is how WASI reports end of file; the iovecs are never touched.
    put32(nread, 0);
    r->i32 = W_SUCCESS;
    return nullptr;
}

WASI(w_fd_fdstat_get) {
    int32_t fd = a[0].i32;
    if (!is_stdio(fd))
        return r->i32 = W_BADF, nullptr;
    uint8_t *out = wasm_ptr(u32(a[1]), 24);
    if (!out)
        return r->i32 = W_FAULT, nullptr;
    // Of the 24-byte fdstat, flags and inheriting rights stay 0; filetype is byte 0 and base
    // rights start at byte 8.
    memset(out, 0, 24);
    out[0] = FILETYPE_CHARACTER_DEVICE;
    put64(out + 8, fd == 0 ? RIGHT_FD_READ : RIGHT_FD_WRITE);
    r->i32 = W_SUCCESS;
    return nullptr;
}

WASI(w_fd_filestat_get) {
    if (!is_stdio(a[0].i32))
        return r->i32 = W_BADF, nullptr;
    uint8_t *out = wasm_ptr(u32(a[1]), 64);
    if (!out)
        return r->i32 = W_FAULT, nullptr;
    // Of the 64-byte filestat only the filetype at byte 16, after the device and inode words, is
    // set; sizes and times stay 0.
    memset(out, 0, 64);
    out[16] = FILETYPE_CHARACTER_DEVICE;
    r->i32 = W_SUCCESS;
    return nullptr;
}

WASI(w_fd_no_seek) { // fd_seek, fd_tell
    // Standard streams answer ESPIPE, like any unseekable stream; every other descriptor answers
    // EBADF.
    r->i32 = is_stdio(a[0].i32) ? W_SPIPE : W_BADF;
    return nullptr;
}

// Sleeps until the earliest clock subscription; descriptor subscriptions end at once with EBADF.
WASI(w_poll_oneoff) {
    uint32_t n = u32(a[2]);
    if (n == 0)
        return r->i32 = W_INVAL, nullptr;
    const uint8_t *in = wasm_ptr(u32(a[0]), uint64_t(n) * kSubscription);
    uint8_t *out = wasm_ptr(u32(a[1]), uint64_t(n) * kEvent);
    uint8_t *nevents = wasm_ptr(u32(a[3]), 4);
    if (!in || !out || !nevents)
        return r->i32 = W_FAULT, nullptr;
    uint32_t events = 0;
    int64_t soonest = -1; // relative ns of the earliest clock
    uint32_t soonest_index = 0;
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t *s = in + i * kSubscription;
        // Subscription layout: userdata at 0, tag at 8, clock id at 16, timeout at 24, flags at
        // 40.
        uint8_t tag = s[8];
        // Events are packed from out[0], so e points at the next free slot rather than at slot i.
        uint8_t *e = out + events * kEvent;
        clockid_t c;
        if (tag == EVENTTYPE_CLOCK && clock_of(int32_t(get32(s + 16)), &c)) {
            uint64_t timeout = get64(s + 24);
            uint16_t flags = uint16_t(s[40] | s[41] << 8);
            timespec now;
            clock_gettime(c, &now);
            // An absolute deadline becomes a wait from now on the same clock; one already passed
            // goes negative and is clamped: now 10 s, deadline 9 s gives -1 s, then 0.
            int64_t rel =
                (flags & SUBCLOCK_ABSTIME) ? int64_t(timeout - ns_of(now)) : int64_t(timeout);
            if (rel < 0)
                rel = 0;
            if (soonest < 0 || rel < soonest)
                soonest = rel, soonest_index = i;
            continue;
        }
        // Descriptor subscriptions and clocks with unknown ids each become an immediate event;
        // put32 writes bytes 8 to 11, so the type byte at 10 must be set after it.
        memset(e, 0, kEvent);
        memcpy(e, s, 8); // userdata
        put32(e + 8, tag == EVENTTYPE_CLOCK ? W_INVAL : W_BADF);
        e[10] = tag;
        events++;
    }
    // The call sleeps only when no immediate event exists, and then reports just the earliest
    // clock (the first of any tie), even if others expire together.
    if (events == 0 && soonest >= 0) {
        timespec ts{time_t(soonest / 1000000000), long(soonest % 1000000000)};
        // The relative sleep uses the monotonic clock whatever clock was named; on EINTR the
        // remaining time is written back into ts and the sleep resumes.
        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
        }
        uint8_t *e = out;
        memset(e, 0, kEvent);
        memcpy(e, in + soonest_index * kSubscription, 8);
        e[10] = EVENTTYPE_CLOCK;
        events = 1;
    }
    put32(nevents, events);
    r->i32 = W_SUCCESS;
    return nullptr;
}

#undef WASI

// One preview 1 function: params spells its signature, and result says whether it returns an i32
// errno.
struct wasi_func {
    const char *name;
    const char *params; // 'i' i32, 'I' i64
    bool result;
    wrt::HostFunc fn;
};

// Unsupported calls are still listed, mapped to w_badf or w_nosys, so a module importing them
// links and gets an error code when it calls them.
const wasi_func k_wasi[] = {
    {"args_get", "ii", true, w_zero},
    {"args_sizes_get", "ii", true, w_sizes_get},
    {"environ_get", "ii", true, w_zero},
    {"environ_sizes_get", "ii", true, w_sizes_get},
    {"clock_res_get", "ii", true, w_clock_res_get},
    {"clock_time_get", "iIi", true, w_clock_time_get},
    {"fd_advise", "iIIi", true, w_badf},
    {"fd_allocate", "iII", true, w_badf},
    {"fd_close", "i", true, w_badf},
    {"fd_datasync", "i", true, w_badf},
    {"fd_fdstat_get", "ii", true, w_fd_fdstat_get},
    {"fd_fdstat_set_flags", "ii", true, w_badf},
    {"fd_fdstat_set_rights", "iII", true, w_badf},
    {"fd_filestat_get", "ii", true, w_fd_filestat_get},
    {"fd_filestat_set_size", "iI", true, w_badf},
    {"fd_filestat_set_times", "iIIi", true, w_badf},
    {"fd_pread", "iiiIi", true, w_badf},
    {"fd_prestat_get", "ii", true, w_badf},
    {"fd_prestat_dir_name", "iii", true, w_badf},
    {"fd_pwrite", "iiiIi", true, w_badf},
    {"fd_read", "iiii", true, w_fd_read},
    {"fd_readdir", "iiiIi", true, w_badf},
    {"fd_renumber", "ii", true, w_badf},
    {"fd_seek", "iIii", true, w_fd_no_seek},
    {"fd_sync", "i", true, w_badf},
    {"fd_tell", "ii", true, w_fd_no_seek},
    {"fd_write", "iiii", true, w_fd_write},
    {"path_create_directory", "iii", true, w_badf},
    {"path_filestat_get", "iiiii", true, w_badf},
    {"path_filestat_set_times", "iiiiIIi", true, w_badf},
    {"path_link", "iiiiiii", true, w_badf},
    {"path_open", "iiiiiIIii", true, w_badf},
    {"path_readlink", "iiiiii", true, w_badf},
    {"path_remove_directory", "iii", true, w_badf},
    {"path_rename", "iiiiii", true, w_badf},
    {"path_symlink", "iiiii", true, w_badf},
    {"path_unlink_file", "iii", true, w_badf},
    {"poll_oneoff", "iiii", true, w_poll_oneoff},
    {"proc_exit", "i", false, w_proc_exit},
    {"proc_raise", "i", true, w_nosys},
    {"sched_yield", "", true, w_sched_yield},
    {"random_get", "ii", true, w_random_get},
    {"sock_accept", "iii", true, w_badf},
    {"sock_recv", "iiiiii", true, w_badf},
    {"sock_send", "iiiii", true, w_badf},
    {"sock_shutdown", "ii", true, w_badf},
};

} // namespace

// Builds each entry's FuncType from its signature string and registers it under
// wasi_snapshot_preview1 with a null environment; the first failure returns false at once, leaving
// earlier entries defined.
bool wasi_define(wrt::Linker *l, std::string *err) {
    for (const wasi_func &f : k_wasi) {
        wrt::FuncType t;
        for (const char *p = f.params; *p; p++)
            t.params.push_back(*p == 'I' ? ValType::i64 : ValType::i32);
        if (f.result)
            t.results.push_back(ValType::i32);
        if (!wrt::linker_define_func(l, "wasi_snapshot_preview1", f.name, t, f.fn, nullptr, err))
            return false;
    }
    return true;
}
