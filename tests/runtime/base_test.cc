// Bounded formatting, detached threads, mutex initialisers, clocks and xp_random.
#include "quillexcore/runtime_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <wchar.h>

namespace {

// One row per buffer size: the size handed to safe_snprintf, the count it must return, and the C
// string the buffer must then hold.
struct format_case {
    size_t size;
    int result;
    const char *stored; // NULL: the buffer must be untouched
};

// The format yields the ten characters 0123456789. The result is the count actually stored, not
// the full length: size 8 keeps seven characters plus the NUL and returns 7, size 11 fits all ten,
// and size 16 still returns 10.
TEST(SafeSnprintf, TenCharacterTextIntoBuffersOfEverySize) {
    const format_case cases[] = {
        {0, 0, nullptr},        {1, 0, ""}, {8, 7, "0123456"}, {11, 10, "0123456789"},
        {16, 10, "0123456789"},
    };
    for (const auto &c : cases) {
        char buf[20];
        // The 'Z' filler makes any write past the allowed size show up at buf[c.size], and shows
        // that size 0 leaves buf[0] alone.
        memset(buf, 'Z', sizeof buf);
        int r = safe_snprintf(buf, c.size, "%s%d", "01234567", 89);
        EXPECT_EQ(r, c.result) << "size " << c.size;
        if (c.stored) {
            EXPECT_STREQ(buf, c.stored) << "size " << c.size;
            // In every stored case the buffer's last byte is NUL. At size 16 that is index 15,
            // well past the NUL that ends the text at index 10.
            EXPECT_EQ(buf[c.size - 1], '\0') << "size " << c.size;
        } else {
            EXPECT_EQ(buf[0], 'Z');
        }
        // Sizes go up to 16 in a 20-byte array, so buf[c.size] is always inside it.
        EXPECT_EQ(buf[c.size], 'Z') << "wrote past the buffer at size " << c.size;
    }
}

TEST(SafeSnprintf, LastByteIsNulEvenForShortText) {
    char buf[16];
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(safe_snprintf(buf, sizeof buf, "%s", "ab"), 2);
    EXPECT_EQ(buf[15], '\0');
    // buf[2] is the text's NUL and buf[15] the forced one. buf[3] keeping its 'Z' shows the bytes
    // between them are not cleared.
    EXPECT_EQ(buf[3], 'Z');
}

TEST(SafeSnprintf, EmptyTextAndSizeOne) {
    char buf[4] = {'x', 'x', 'x', 'x'};
    // At size 1 only the NUL fits, and the byte after it must stay untouched.
    EXPECT_EQ(safe_snprintf(buf, 1, "%s", ""), 0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'x');
    EXPECT_EQ(safe_snprintf(buf, 0, "%s", ""), 0);
}

TEST(SafeSnprintf, ResultIsUsableAsAppendOffset) {
    char buf[12];
    int used = safe_snprintf(buf, sizeof buf, "%s", "abcdef");
    // The result counts stored characters, so summing results gives a valid offset. 6 for
    // "abcdef", then 5 of "ghijklmn" fit in the remaining 6 bytes with their NUL, giving 11, and
    // sizeof buf - used never goes below 1.
    used += safe_snprintf(buf + used, sizeof buf - used, "%s", "ghijklmn");
    EXPECT_EQ(used, 11);
    EXPECT_STREQ(buf, "abcdefghijk");
}

TEST(SafeSnprintf, FormattingFailurePassesThrough) {
    // A wide character that the C locale cannot convert makes the formatter fail.
    const char *old = setlocale(LC_ALL, nullptr);
    // The name setlocale returns can be overwritten by the next setlocale call, so it is copied
    // before the locale is switched.
    std::string saved = old ? old : "C";
    setlocale(LC_ALL, "C");
    const wchar_t wide[] = {0x20AC, 0};
    char buf[16];
    EXPECT_LT(safe_snprintf(buf, sizeof buf, "%ls", wide), 0);
    // Even when formatting fails, the last byte is NUL, so the buffer still holds a terminated
    // string.
    EXPECT_EQ(buf[15], '\0');
    // At size 0 the failure is still reported as negative rather than as 0.
    EXPECT_LT(safe_snprintf(buf, 0, "%ls", wide), 0);
    setlocale(LC_ALL, saved.c_str());
}

// Shared between the probe thread and the thread that starts it, without a lock. done is stored
// last, so size and detached are already set once it reads true.
struct stack_probe {
    std::atomic<size_t> size{0};
    std::atomic<bool> done{false};
    std::atomic<bool> detached{false};
};

// Runs on the new thread and reads that thread's own attributes. If pthread_getattr_np fails, size
// stays 0 and state stays -1, so the test sees a zero stack and a thread that is not detached.
void probe_stack(void *p) {
    auto *probe = static_cast<stack_probe *>(p);
    pthread_attr_t attr;
    size_t size = 0;
    int state = -1;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_getdetachstate(&attr, &state);
        pthread_attr_destroy(&attr);
    }
    probe->size = size;
    probe->detached = state == PTHREAD_CREATE_DETACHED;
    probe->done = true;
}

// The new thread is expected to be detached and cannot be joined. Completion is polled instead,
// for up to 5000 times 1 ms.
size_t run_probe(uint32_t stack_size, bool *detached = nullptr) {
    stack_probe probe;
    unsigned long id = _beginthread(probe_stack, stack_size, &probe);
    EXPECT_NE(id, static_cast<unsigned long>(-1));
    for (int i = 0; i < 5000 && !probe.done; ++i)
        usleep(1000);
    EXPECT_TRUE(probe.done);
    if (detached)
        *detached = probe.detached;
    return probe.size;
}

// Reads the stack size a freshly initialised attribute object reports, which is the default the
// floor is compared with.
size_t process_default_stack() {
    pthread_attr_t attr;
    size_t def = 0;
    pthread_attr_init(&attr);
    pthread_attr_getstacksize(&attr, &def);
    pthread_attr_destroy(&attr);
    return def;
}

// Run twice by CTest: as is (8 MiB default) and under `ulimit -s 128` with
// QX_EXPECT_STACK_FLOOR=1, where the default is 128 KiB and the floor must apply.
TEST(BeginThread, StackFloor) {
    size_t def = process_default_stack();
    bool detached = false;
    // A stack size of 0 asks for the default, and the thread must come out detached either way.
    size_t got = run_probe(0, &detached);
    EXPECT_TRUE(detached);
    // The forced small-default run must be raised to the 262144-byte floor. A larger default is
    // kept as is. The 65536 margin allows the reported size to sit somewhat above what was asked
    // for.
    if (getenv("QX_EXPECT_STACK_FLOOR")) {
        ASSERT_LT(def, 262144u) << "the run under ulimit -s 128 must see a small default";
        EXPECT_GE(got, 262144u);
        EXPECT_LT(got, 262144u + 65536u);
    } else if (def >= 262144) {
        EXPECT_GE(got, def);
        EXPECT_LT(got, def + 65536u);
    } else {
        EXPECT_GE(got, 262144u);
    }
}

TEST(BeginThread, ExplicitStackSizeIsUsed) {
    // A nonzero size is used as given: 1 MiB comes back as at least 1 MiB and under 1 MiB plus 64
    // KiB.
    size_t got = run_probe(1024 * 1024);
    EXPECT_GE(got, 1024u * 1024u);
    EXPECT_LT(got, 1024u * 1024u + 65536u);
}

TEST(BeginThread, ArgumentReachesTheThread) {
    std::atomic<int> value{0};
    // A lambda without captures converts to a plain function pointer of the same void(void *) form
    // as probe_stack.
    auto fn = [](void *p) { static_cast<std::atomic<int> *>(p)->store(42); };
    ASSERT_NE(_beginthread(fn, 0, &value), static_cast<unsigned long>(-1));
    for (int i = 0; i < 5000 && value.load() == 0; ++i)
        usleep(1000);
    EXPECT_EQ(value.load(), 42);
}

TEST(MutexInit, RecursiveFromBothInitialisers) {
    pthread_mutex_t a;
    // pthread_mutex_init_np returns true on success. With 1 the mutex is recursive, so the owner's
    // trylock succeeds and two unlocks balance the two locks.
    ASSERT_TRUE(pthread_mutex_init_np(&a, 1));
    EXPECT_EQ(pthread_mutex_lock(&a), 0);
    EXPECT_EQ(pthread_mutex_trylock(&a), 0); // recursive: the owner may lock again
    pthread_mutex_unlock(&a);
    pthread_mutex_unlock(&a);
    pthread_mutex_destroy(&a);

    // The initialiser form returns the mutex by value and must give the same recursive behaviour.
    pthread_mutex_t b = pthread_mutex_initializer_np(1);
    EXPECT_EQ(pthread_mutex_lock(&b), 0);
    EXPECT_EQ(pthread_mutex_trylock(&b), 0);
    pthread_mutex_unlock(&b);
    pthread_mutex_unlock(&b);
    pthread_mutex_destroy(&b);
}

TEST(MutexInit, NonRecursiveRefusesSecondLock) {
    pthread_mutex_t a;
    ASSERT_TRUE(pthread_mutex_init_np(&a, 0));
    EXPECT_EQ(pthread_mutex_lock(&a), 0);
    // EBUSY on the owner's own trylock shows this mutex does not nest.
    EXPECT_EQ(pthread_mutex_trylock(&a), EBUSY);
    pthread_mutex_unlock(&a);
    pthread_mutex_destroy(&a);
    // Only the low byte counts: 0x100 is "false".
    pthread_mutex_t b = pthread_mutex_initializer_np(0x100);
    EXPECT_EQ(pthread_mutex_lock(&b), 0);
    EXPECT_EQ(pthread_mutex_trylock(&b), EBUSY);
    pthread_mutex_unlock(&b);
    pthread_mutex_destroy(&b);
}

TEST(Clocks, TimerIsMonotonicSeconds) {
    long double a = xp_timer();
    usleep(20000);
    long double b = xp_timer();
    EXPECT_GT(a, 0);
    // A 20 ms sleep must show as at least 19 ms, leaving room for clock granularity, and less than
    // 2 s.
    EXPECT_GE(b - a, 0.019L);
    EXPECT_LT(b - a, 2.0L);
}

TEST(Clocks, MsclockFollowsTimer) {
    long double t = xp_timer();
    uint32_t ms = msclock();
    // Seconds become milliseconds, are truncated through 64 bits, then wrap to 32 bits like the
    // counter. In the unsigned difference ms - want, msclock running up to 5 ms later passes,
    // while any earlier value wraps to a huge number and fails.
    uint32_t want = static_cast<uint32_t>(static_cast<uint64_t>(t * 1000.0L));
    EXPECT_LE(static_cast<uint32_t>(ms - want), 5u);
}

TEST(XpRandom, SmallNGivesZero) {
    // Any n of 1 or less, negative included, gives 0.
    EXPECT_EQ(xp_random(0), 0);
    EXPECT_EQ(xp_random(1), 0);
    EXPECT_EQ(xp_random(-5), 0);
}

TEST(XpRandom, FollowsTheRandSequence) {
    // The value is floor(rand() / 2^31 * n); replay the same seed for the oracle.
    srand(1);
    int raw[64];
    for (int &r : raw)
        r = rand();
    srand(1);
    for (int r : raw) {
        int v = xp_random(256);
        EXPECT_EQ(v, static_cast<int>(static_cast<double>(r) / 2147483648.0 * 256));
        EXPECT_GE(v, 0);
        EXPECT_LE(v, 255);
    }
}

TEST(XpRandom, CoversTheWholeRange) {
    bool seen[256] = {};
    // 100000 draws over 256 values make each value appear with near certainty, so a mapping that
    // never reaches some value, such as 255, fails.
    for (int i = 0; i < 100000; ++i)
        seen[xp_random(256)] = true;
    for (int i = 0; i < 256; ++i)
        EXPECT_TRUE(seen[i]) << i;
}

} // namespace
