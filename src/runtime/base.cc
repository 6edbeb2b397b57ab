// Bounded formatting, detached threads, mutex initialisers, monotonic clocks, xp_random.
#include "runtime/runtime_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

namespace {

constexpr size_t min_default_stack = 262144; // 256 KiB floor for "system default" threads

struct thread_start {
    void (*start)(void *);
    void *arg;
};

void *thread_trampoline(void *p) {
    // The start data is copied and freed before start runs, so the heap block is released even if
    // start never returns.
    thread_start ts = *static_cast<thread_start *>(p);
    delete static_cast<thread_start *>(p);
    ts.start(ts.arg);
    return nullptr;
}

} // namespace

extern "C" {

QX_EXPORT int safe_snprintf(char *buf, size_t size, const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    // The result is the count actually stored, not the length vsnprintf would have needed. For
    // example, size 8 with "hello world" (11 characters) returns 7.
    int r = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    // With size 0 nothing is written, so there is no terminator to set. The result is 0, or a
    // negative value when formatting failed.
    if (size == 0)
        return r > 0 ? 0 : r;
    buf[size - 1] = '\0';
    if (r < 0)
        return r;
    if (static_cast<size_t>(r) >= size)
        return static_cast<int>(size - 1);
    return r;
}

QX_EXPORT unsigned long _beginthread(void (*start)(void *), uint32_t stack_size,
                                     void *arg) noexcept {
    const unsigned long failed = static_cast<unsigned long>(-1);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return failed;
    // Threads are detached and never joined. The returned value is the thread id, or (unsigned
    // long)-1 on failure.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_size != 0) {
        pthread_attr_setstacksize(&attr, stack_size); // a refusal keeps the default
    } else {
        // A fresh attribute object reports the process default, which glibc takes from the
        // stack rlimit; a small ulimit -s would otherwise starve the connection threads.
        size_t def = 0;
        if (pthread_attr_getstacksize(&attr, &def) == 0 && def < min_default_stack)
            pthread_attr_setstacksize(&attr, min_default_stack);
    }
    auto *ts = new (std::nothrow) thread_start{start, arg};
    pthread_t tid;
    // A failed allocation is handled as a failed pthread_create, so the attribute is still
    // destroyed.
    int rc = ts ? pthread_create(&tid, &attr, thread_trampoline, ts) : -1;
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete ts;
        return failed;
    }
    return static_cast<unsigned long>(tid);
}

QX_EXPORT bool pthread_mutex_init_np(pthread_mutex_t *mutex, int recursive) noexcept {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return false;
    // Only the low byte of recursive selects a recursive mutex. Any other value gives the default
    // type.
    if ((recursive & 0xFF) && pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) != 0) {
        pthread_mutexattr_destroy(&attr);
        return false;
    }
    pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return true;
}

QX_EXPORT pthread_mutex_t pthread_mutex_initializer_np(int recursive) noexcept {
    pthread_mutex_t mutex;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    if (recursive & 0xFF)
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return mutex;
}

QX_EXPORT long double xp_timer(void) noexcept {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return -1.0L;
    return static_cast<long double>(ts.tv_sec) + static_cast<long double>(ts.tv_nsec) / 1e9L;
}

QX_EXPORT uint32_t msclock(void) noexcept {
    long double t = xp_timer();
    // A failing clock gives -1.0, whose conversion to an unsigned type is undefined: report 0.
    if (t < 0)
        return 0;
    // Milliseconds are truncated to 32 bits, so the count wraps about every 49.7 days. Callers
    // must compare differences, not absolute values.
    return static_cast<uint32_t>(static_cast<uint64_t>(t * 1000.0L));
}

QX_EXPORT int xp_random(int n) noexcept {
    if (n < 2)
        return 0;
    // The result is rand() scaled into [0, n). The loop draws again whenever the scaled value
    // reaches n, so the result always stays between 0 and n - 1.
    for (;;) {
        double r = static_cast<double>(rand()) / 2147483648.0 * n;
        int v = static_cast<int>(r);
        if (v != n)
            return v;
    }
}

} // extern "C"
