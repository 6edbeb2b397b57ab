// sem_trywait_block and the xp_event objects: results, errno, timings and wake-ups.
#include "quillexcore/link_list.h"
#include "quillexcore/runtime_base.h"
#include "runtime/runtime_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

namespace {

// Generous upper bounds: a loaded 2-core CI machine may be slow to wake a thread.
constexpr long double slack = 1.0L;

// Waits (at most 10 s) until n threads are inside WaitForEvent on the event.
bool wait_for_waiters(xp_event *e, int n) {
    for (int i = 0; i < 10000; ++i) {
        pthread_mutex_lock(&e->mutex);
        int w = e->waiters;
        pthread_mutex_unlock(&e->mutex);
        if (w >= n)
            return true;
        usleep(1000);
    }
    return false;
}

TEST(SemTryWaitBlock, ZeroFailsAtOnceWithEagain) {
    sem_t s;
    sem_init(&s, 0, 0);
    long double t0 = xp_timer();
    errno = 0;
    EXPECT_EQ(sem_trywait_block(&s, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_LT(xp_timer() - t0, 0.1L);
    sem_post(&s);
    EXPECT_EQ(sem_trywait_block(&s, 0), 0);
    sem_destroy(&s);
}

TEST(SemTryWaitBlock, TimesOutAfterThreeSeconds) {
    // 3000 ms x 1,000,000 ns does not fit in 32 bits: the deadline arithmetic must be 64-bit.
    sem_t s;
    sem_init(&s, 0, 0);
    long double t0 = xp_timer();
    errno = 0;
    EXPECT_EQ(sem_trywait_block(&s, 3000), -1);
    long double took = xp_timer() - t0;
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GE(took, 2.99L);
    EXPECT_LT(took, 3.0L + slack);
    sem_destroy(&s);
}

TEST(SemTryWaitBlock, TakesAPostFromAnotherThread) {
    sem_t s;
    sem_init(&s, 0, 0);
    // Timed from before the poster exists: a loaded machine may run the poster's sleep while
    // this thread waits to run again after starting it.
    long double t0 = xp_timer();
    std::thread poster([&] {
        usleep(100000);
        sem_post(&s);
    });
    EXPECT_EQ(sem_trywait_block(&s, 5000), 0);
    long double took = xp_timer() - t0;
    EXPECT_GE(took, 0.09L);
    EXPECT_LT(took, 0.1L + slack);
    poster.join();
    sem_destroy(&s);
}

TEST(Events, PollAndAutomaticReset) {
    xp_event *e = CreateEvent(nullptr, false, false, nullptr);
    ASSERT_NE(e, nullptr);
    long double t0 = xp_timer();
    EXPECT_EQ(WaitForEvent(e, 0), event_timed_out);
    EXPECT_LT(xp_timer() - t0, 0.1L);
    EXPECT_TRUE(SetEvent(e));
    EXPECT_EQ(WaitForEvent(e, 0), event_signalled);
    EXPECT_EQ(WaitForEvent(e, 0), event_timed_out); // the signal was taken
    EXPECT_TRUE(CloseEvent(e));
}

TEST(Events, ManualResetStaysSignalled) {
    xp_event *e = CreateEvent(nullptr, true, true, "ignored");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(WaitForEvent(e, 0), event_signalled);
    EXPECT_EQ(WaitForEvent(e, 10), event_signalled);
    EXPECT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForEvent(e, 0), event_timed_out);
    EXPECT_TRUE(CloseEvent(e));
}

TEST(Events, TimedWaitLastsItsTime) {
    xp_event *e = CreateEvent(nullptr, false, false, nullptr);
    long double t0 = xp_timer();
    EXPECT_EQ(WaitForEvent(e, 300), event_timed_out);
    long double took = xp_timer() - t0;
    EXPECT_GE(took, 0.29L);
    EXPECT_LT(took, 0.3L + slack);
    EXPECT_TRUE(CloseEvent(e));
}

TEST(Events, BadHandles) {
    errno = 0;
    EXPECT_FALSE(SetEvent(nullptr));
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_FALSE(ResetEvent(nullptr));
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(WaitForEvent(nullptr, 0), event_failed);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_FALSE(CloseEvent(nullptr));
    EXPECT_EQ(errno, EINVAL);
    alignas(16) unsigned char fake[128] = {};
    errno = 0;
    EXPECT_FALSE(SetEvent(reinterpret_cast<xp_event *>(fake)));
    EXPECT_EQ(errno, EINVAL);
}

// Four waiters on an automatic-reset event, four SetEvent calls: exactly four returns of 0,
// one per SetEvent.
TEST(Events, EachAutomaticSetReleasesOneWaiter) {
    xp_event *e = CreateEvent(nullptr, false, false, nullptr);
    ASSERT_NE(e, nullptr);
    std::atomic<int> signalled{0}, other{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            int r = WaitForEvent(e, 20000);
            (r == event_signalled ? signalled : other)++;
        });
    ASSERT_TRUE(wait_for_waiters(e, 4));
    for (int round = 1; round <= 4; ++round) {
        ASSERT_TRUE(SetEvent(e));
        for (int i = 0; i < 10000 && signalled.load() < round; ++i)
            usleep(1000);
        ASSERT_EQ(signalled.load(), round);
        usleep(50000); // no second waiter may take the same signal
        EXPECT_EQ(signalled.load(), round);
    }
    for (auto &t : waiters)
        t.join();
    EXPECT_EQ(signalled.load(), 4);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(WaitForEvent(e, 0), event_timed_out);
    EXPECT_TRUE(CloseEvent(e));
}

TEST(Events, ManualSetWakesEveryWaiter) {
    xp_event *e = CreateEvent(nullptr, true, false, nullptr);
    std::atomic<int> signalled{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            if (WaitForEvent(e, event_wait_forever) == event_signalled)
                ++signalled;
        });
    ASSERT_TRUE(wait_for_waiters(e, 4));
    SetEvent(e);
    for (auto &t : waiters)
        t.join();
    EXPECT_EQ(signalled.load(), 4);
    EXPECT_TRUE(CloseEvent(e));
}

TEST(Events, CloseWhileWaitedOnIsBusy) {
    xp_event *e = CreateEvent(nullptr, false, false, nullptr);
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = WaitForEvent(e, 20000); });
    ASSERT_TRUE(wait_for_waiters(e, 1));
    errno = 0;
    EXPECT_FALSE(CloseEvent(e));
    EXPECT_EQ(errno, EBUSY);
    EXPECT_TRUE(SetEvent(e)); // the event is still alive
    waiter.join();
    EXPECT_EQ(result.load(), event_signalled);
    EXPECT_TRUE(CloseEvent(e));
}

} // namespace
