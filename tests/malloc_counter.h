// Counts the allocations and frees of the whole process while a malloc_counter object lives, by
// putting malloc, calloc, realloc and free of the executable in front of glibc's. Sanitizer
// builds bring their own allocator, so there the counter is unavailable (available() is false).
// One file of the executable expands QX_MALLOC_COUNTER_DEFINE.
#ifndef QX_TESTS_MALLOC_COUNTER_H
#define QX_TESTS_MALLOC_COUNTER_H

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// When GCC reports ASan or TSan through these macros, the counter is off, available() returns
// false and QX_MALLOC_COUNTER_DEFINE expands to nothing, so the sanitizer's own malloc and free
// stay in place.
#define QX_MALLOC_COUNTER_ON 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
// Clang reports sanitizers through __has_feature instead, and this branch also turns the counter
// off under MemorySanitizer, which the GCC macros above do not test.
#define QX_MALLOC_COUNTER_ON 0
#endif
#endif
#ifndef QX_MALLOC_COUNTER_ON
// Without a detected sanitizer the counter is on.
#define QX_MALLOC_COUNTER_ON 1
#endif

namespace malloc_counter_state {
// The number of live malloc_counter objects; the replaced functions count only while it is above
// zero.
inline std::atomic<int> active{0};
// The totals are process-wide and shared by every malloc_counter, so constructing a second counter
// while one lives resets what the first one reports.
inline std::atomic<size_t> allocations{0};
inline std::atomic<size_t> frees{0};
} // namespace malloc_counter_state

class malloc_counter {
  public:
    // The totals are zeroed before active is raised, so allocations made between the two stores
    // are not counted.
    malloc_counter() {
        malloc_counter_state::allocations.store(0);
        malloc_counter_state::frees.store(0);
        malloc_counter_state::active.fetch_add(1);
    }
    ~malloc_counter() { malloc_counter_state::active.fetch_sub(1); }
    // Counts every malloc, calloc and realloc call while active, including a realloc that only
    // shrinks or frees its block.
    size_t allocations() const { return malloc_counter_state::allocations.load(); }
    size_t frees() const { return malloc_counter_state::frees.load(); }
    static bool available() { return QX_MALLOC_COUNTER_ON != 0; }
};

#if QX_MALLOC_COUNTER_ON
// The glibc entry points behind the public names; the replacements call these, so they never call
// themselves.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);
// Relaxed order is enough: each total is a lone counter read after the measured code, with no
// other data ordered against it. Example: with a counter alive, two malloc calls and one free of a
// non-null pointer leave allocations at 2 and frees at 1.
#define QX_MALLOC_COUNTER_COUNT(what)                                                              \
    do {                                                                                           \
        if (malloc_counter_state::active.load(std::memory_order_relaxed) > 0)                      \
            malloc_counter_state::what.fetch_add(1, std::memory_order_relaxed);                    \
    } while (0)
// free(nullptr) is not counted, so frees matches the blocks actually released; realloc counts as
// one allocation whatever its arguments.
#define QX_MALLOC_COUNTER_DEFINE                                                                   \
    extern "C" void *malloc(size_t n) {                                                            \
        QX_MALLOC_COUNTER_COUNT(allocations);                                                      \
        return __libc_malloc(n);                                                                   \
    }                                                                                              \
    extern "C" void *calloc(size_t n, size_t m) {                                                  \
        QX_MALLOC_COUNTER_COUNT(allocations);                                                      \
        return __libc_calloc(n, m);                                                                \
    }                                                                                              \
    extern "C" void *realloc(void *p, size_t n) {                                                  \
        QX_MALLOC_COUNTER_COUNT(allocations);                                                      \
        return __libc_realloc(p, n);                                                               \
    }                                                                                              \
    extern "C" void free(void *p) {                                                                \
        if (p != nullptr)                                                                          \
            QX_MALLOC_COUNTER_COUNT(frees);                                                        \
        __libc_free(p);                                                                            \
    }
#else
#define QX_MALLOC_COUNTER_DEFINE
#endif

#endif
