// The connection rings: arithmetic across the wrap, exact fill, wake-up posts, and the waits.
#include <gtest/gtest.h>

#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include <thread>
#include <vector>

#include "conn_test_util.h"

namespace {

using namespace conn_test;

// One step on a ring. Bytes put are a running counter, so every get and peek also checks that
// the bytes come out in the order they went in.
struct ring_op {
    char kind; // 'p' put, 'g' get, 'k' peek
    size_t n;
    size_t ret;  // expected result
    size_t held; // expected conn_buf_bytes afterwards
};

struct ring_case {
    const char *name;
    size_t size;
    std::vector<ring_op> ops;
};

const ring_case k_ring_cases[] = {
    {"exact fill of a 16384-byte ring",
     16384,
     {{'p', 16384, 16384, 16384}, {'p', 1, 0, 16384}, {'g', 16384, 16384, 0}, {'g', 1, 0, 0}}},
    {"put across the wrap, get across the wrap",
     8,
     {{'p', 6, 6, 6}, {'g', 4, 4, 2}, {'p', 5, 5, 7}, {'g', 7, 7, 0}}},
    {"put larger than the room stores what fits",
     8,
     {{'p', 10, 8, 8}, {'g', 3, 3, 5}, {'p', 5, 3, 8}, {'g', 8, 8, 0}}},
    {"get larger than what is held takes what is held", 8, {{'p', 3, 3, 3}, {'g', 10, 3, 0}}},
    {"peek does not consume, also across the wrap",
     8,
     {{'p', 7, 7, 7},
      {'g', 6, 6, 1},
      {'p', 4, 4, 5},
      {'k', 3, 3, 5},
      {'k', 9, 5, 5},
      {'g', 5, 5, 0}}},
    {"zero-length and empty operations post nothing",
     8,
     {{'p', 0, 0, 0}, {'g', 4, 0, 0}, {'k', 4, 0, 0}}},
    {"ring full with top back at index 0",
     4,
     {{'p', 2, 2, 2},
      {'g', 2, 2, 0},
      {'p', 4, 4, 4},
      {'g', 1, 1, 3},
      {'p', 1, 1, 4},
      {'g', 4, 4, 0}}},
};

int sem_value(sem_t *sem) {
    int v = 0;
    sem_getvalue(sem, &v);
    return v;
}

TEST(ConnRing, CaseTable) {
    for (const ring_case &c : k_ring_cases) {
        SCOPED_TRACE(c.name);
        conn_buffer ring{};
        ASSERT_EQ(create_conn_buf(&ring, c.size), &ring);
        EXPECT_EQ(ring.bufsize, c.size);
        EXPECT_EQ(ring.isempty, 1);
        size_t waiters = 0, wakeups = 0;
        pthread_mutex_lock(&ring.mutex);
        ASSERT_TRUE(conn_buf_wait_stats(&ring, 1, &waiters, &wakeups));
        pthread_mutex_unlock(&ring.mutex);
        uint8_t next_in = 0, next_out = 0;
        pthread_mutex_lock(&ring.mutex);
        for (size_t i = 0; i < c.ops.size(); ++i) {
            const ring_op &op = c.ops[i];
            SCOPED_TRACE(testing::Message() << "step " << i);
            std::vector<uint8_t> data(op.n + 1);
            size_t got = 0;
            if (op.kind == 'p') {
                for (size_t k = 0; k < op.n; ++k)
                    data[k] = static_cast<uint8_t>(next_in + k);
                got = conn_buf_put(&ring, data.data(), op.n);
                next_in = static_cast<uint8_t>(next_in + got);
            } else {
                got = op.kind == 'g' ? conn_buf_get(&ring, data.data(), op.n)
                                     : conn_buf_peek(&ring, data.data(), op.n);
                for (size_t k = 0; k < got; ++k)
                    ASSERT_EQ(data[k], static_cast<uint8_t>(next_out + k)) << "byte " << k;
                if (op.kind == 'g')
                    next_out = static_cast<uint8_t>(next_out + got);
            }
            EXPECT_EQ(got, op.ret);
            EXPECT_EQ(conn_buf_bytes(&ring), op.held);
            EXPECT_EQ(conn_buf_free(&ring), c.size - op.held);
            EXPECT_EQ(ring.isempty != 0, op.held == 0);
            // Nobody waits on this ring, so no put or get posts a wake-up.
            EXPECT_EQ(sem_value(&ring.in_sem), 0);
            EXPECT_EQ(sem_value(&ring.out_sem), 0);
        }
        pthread_mutex_unlock(&ring.mutex);
        destroy_conn_buf(&ring);
        EXPECT_EQ(ring.buf, nullptr);
    }
}

TEST(ConnRing, DestroyedRingReportsNothingAndCanBeCreatedAgain) {
    conn_buffer ring{};
    ASSERT_NE(create_conn_buf(&ring, 16), nullptr);
    pthread_mutex_lock(&ring.mutex);
    EXPECT_EQ(conn_buf_put(&ring, "abcdef", 6), 6u);
    pthread_mutex_unlock(&ring.mutex);
    destroy_conn_buf(&ring);
    destroy_conn_buf(&ring);
    uint8_t out[8];
    pthread_mutex_lock(&ring.mutex);
    EXPECT_EQ(conn_buf_bytes(&ring), 0u);
    EXPECT_EQ(conn_buf_free(&ring), 0u);
    EXPECT_EQ(conn_buf_put(&ring, "x", 1), 0u);
    EXPECT_EQ(conn_buf_get(&ring, out, sizeof out), 0u);
    pthread_mutex_unlock(&ring.mutex);
    // A new create starts empty, with the old wake-up counts gone.
    ASSERT_NE(create_conn_buf(&ring, 16), nullptr);
    EXPECT_EQ(sem_value(&ring.in_sem), 0);
    EXPECT_EQ(conn_buf_bytes(&ring), 0u);
    destroy_conn_buf(&ring);
}

class ConnRingWait : public testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(create_conn_buf(&ring_, 64), nullptr); }
    void TearDown() override { destroy_conn_buf(&ring_); }
    void put(size_t n) {
        std::vector<uint8_t> data(n, 'x');
        pthread_mutex_lock(&ring_.mutex);
        conn_buf_put(&ring_, data.data(), n);
        pthread_mutex_unlock(&ring_.mutex);
    }
    size_t wait(size_t count, unsigned long ms, int for_space, double *elapsed) {
        auto start = steady::now();
        pthread_mutex_lock(&ring_.mutex);
        size_t got = conn_buf_wait_cond(&ring_, count, ms, for_space);
        // The mutex is held again on return: a trylock from this thread must fail.
        EXPECT_NE(pthread_mutex_trylock(&ring_.mutex), 0);
        pthread_mutex_unlock(&ring_.mutex);
        *elapsed = seconds_since(start);
        return got;
    }
    conn_buffer ring_{};
};

TEST_F(ConnRingWait, TimeoutZeroNeverSleeps) {
    put(3);
    // A wait that sleeps takes at least a millisecond every time; the quickest of five calls keeps
    // a busy machine's preemption out of the judgement.
    double quickest_data = 1, quickest_space = 1, elapsed = 0;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(wait(10, 0, 0, &elapsed), 3u);
        quickest_data = std::min(quickest_data, elapsed);
        EXPECT_EQ(wait(100, 0, 1, &elapsed), 61u);
        quickest_space = std::min(quickest_space, elapsed);
    }
    EXPECT_LT(quickest_data, 0.001);
    EXPECT_LT(quickest_space, 0.001);
}

TEST_F(ConnRingWait, ReturnsWhatIsThereAtTheDeadline) {
    put(3);
    double elapsed = 0;
    EXPECT_EQ(wait(10, 200, 0, &elapsed), 3u);
    // It waits out its deadline; the upper bound only says it ends, with room for a loaded
    // machine that runs the waiter late.
    EXPECT_GT(elapsed, 0.150);
    EXPECT_LT(elapsed, 1.0);
}

TEST_F(ConnRingWait, StaleWakeUpsDoNotEndTheWaitEarly) {
    for (int i = 0; i < 50; ++i) {
        put(1);
        uint8_t b;
        pthread_mutex_lock(&ring_.mutex);
        conn_buf_get(&ring_, &b, 1);
        pthread_mutex_unlock(&ring_.mutex);
    }
    double elapsed = 0;
    EXPECT_EQ(wait(1, 150, 0, &elapsed), 0u);
    EXPECT_GT(elapsed, 0.120);
}

TEST_F(ConnRingWait, WakesWhenAnotherThreadPuts) {
    std::thread producer([this] {
        std::this_thread::sleep_for(100ms);
        put(5);
    });
    double elapsed = 0;
    EXPECT_EQ(wait(4, 5000, 0, &elapsed), 4u);
    producer.join();
    EXPECT_GT(elapsed, 0.080);
    EXPECT_LT(elapsed, 1.0);
}

TEST_F(ConnRingWait, WakesWhenAnotherThreadFreesRoom) {
    put(64);
    std::thread consumer([this] {
        std::this_thread::sleep_for(100ms);
        uint8_t out[16];
        pthread_mutex_lock(&ring_.mutex);
        conn_buf_get(&ring_, out, sizeof out);
        pthread_mutex_unlock(&ring_.mutex);
    });
    double elapsed = 0;
    EXPECT_EQ(wait(16, 5000, 1, &elapsed), 16u);
    consumer.join();
    EXPECT_GT(elapsed, 0.080);
    EXPECT_LT(elapsed, 1.0);
}

// A thread asleep on a ring is woken by the one put or get that gives it what it wants: the steps
// before leave it asleep (no post it would wake for and look in vain), the meeting step wakes it
// once. The waiter wants `want` bytes (for_space 0) or room (1) of a ring of 64 filled with `fill`.
struct wake_step {
    char kind; // 'p' put, 'g' get
    size_t n;
};

struct wake_case {
    const char *name;
    int for_space;
    size_t fill;
    size_t want;
    std::vector<wake_step> before; // none of these meets the want
    wake_step meets;
    // Made right after the meeting step, before the woken waiter can run (the mutex stays held):
    // the waiter has its post already, so these post nothing more.
    std::vector<wake_step> after = {};
};

const wake_case k_wake_cases[] = {
    {"writer wanting half the ring, freed by small reads",
     1,
     64,
     32,
     {{'g', 8}, {'g', 8}, {'g', 8}},
     {'g', 8}},
    {"writer wanting one byte is woken by the first read", 1, 64, 1, {}, {'g', 4}},
    {"puts between the reads do not wake a writer",
     1,
     64,
     20,
     {{'g', 10}, {'p', 5}, {'g', 10}},
     {'g', 5}},
    {"reader wanting 16 bytes, fed a byte at a time",
     0,
     0,
     16,
     {{'p', 5}, {'p', 5}, {'p', 5}},
     {'p', 1}},
    {"gets between the puts do not wake a reader",
     0,
     10,
     24,
     {{'p', 10}, {'g', 6}, {'p', 9}},
     {'p', 1}},
    {"puts before the woken reader runs post once",
     0,
     0,
     1,
     {},
     {'p', 4},
     {{'p', 4}, {'p', 4}, {'p', 4}, {'p', 4}}},
    {"gets before the woken writer runs post once",
     1,
     64,
     32,
     {{'g', 16}},
     {'g', 16},
     {{'g', 8}, {'g', 8}, {'g', 8}}},
};

TEST(ConnRingWake, WaiterIsWokenOnceByTheChangeThatMeetsItsWant) {
    for (const wake_case &c : k_wake_cases) {
        SCOPED_TRACE(c.name);
        conn_buffer ring{};
        ASSERT_NE(create_conn_buf(&ring, 64), nullptr);
        std::vector<uint8_t> bytes(64, 'w');
        pthread_mutex_lock(&ring.mutex);
        conn_buf_put(&ring, bytes.data(), c.fill);
        size_t waiters = 0, wakeups_before = 0;
        ASSERT_TRUE(conn_buf_wait_stats(&ring, c.for_space, &waiters, &wakeups_before));
        pthread_mutex_unlock(&ring.mutex);
        EXPECT_EQ(waiters, 0u);

        size_t result = 0;
        std::thread waiter([&] {
            pthread_mutex_lock(&ring.mutex);
            result = conn_buf_wait_cond(&ring, c.want, 10000, c.for_space);
            pthread_mutex_unlock(&ring.mutex);
        });
        // Until the waiter is asleep on the ring.
        size_t wakeups = 0;
        for (auto start = steady::now(); waiters == 0 && seconds_since(start) < 10;) {
            std::this_thread::sleep_for(1ms);
            pthread_mutex_lock(&ring.mutex);
            conn_buf_wait_stats(&ring, c.for_space, &waiters, &wakeups);
            pthread_mutex_unlock(&ring.mutex);
        }
        ASSERT_EQ(waiters, 1u);

        // The steps of one call are made under one hold of the mutex.
        auto apply = [&](const std::vector<wake_step> &steps) {
            pthread_mutex_lock(&ring.mutex);
            for (const wake_step &st : steps) {
                size_t done = st.kind == 'p' ? conn_buf_put(&ring, bytes.data(), st.n)
                                             : conn_buf_get(&ring, bytes.data(), st.n);
                EXPECT_EQ(done, st.n);
            }
            pthread_mutex_unlock(&ring.mutex);
        };
        for (const wake_step &st : c.before)
            apply({st});
        // A post by any earlier or later step would still be counted: either the waiter took it
        // (a wake-up) or it lies in the semaphore.
        std::vector<wake_step> last = {c.meets};
        last.insert(last.end(), c.after.begin(), c.after.end());
        apply(last);
        waiter.join();
        EXPECT_EQ(result, c.want);
        sem_t *sem = c.for_space ? &ring.out_sem : &ring.in_sem;
        pthread_mutex_lock(&ring.mutex);
        ASSERT_TRUE(conn_buf_wait_stats(&ring, c.for_space, &waiters, &wakeups));
        pthread_mutex_unlock(&ring.mutex);
        EXPECT_EQ(waiters, 0u);
        EXPECT_EQ(wakeups - wakeups_before + size_t(sem_value(sem)), 1u);
        destroy_conn_buf(&ring);
    }
}

// The input threads' hand-over into conn_inbuf: what fits is stored at once, however little room
// is left; what does not fit waits for half the ring, so that a reader taking small pieces wakes
// the input thread once rather than after each piece.
struct deliver_case {
    const char *name;
    size_t fill;
    size_t length;
    std::vector<size_t> gets_before; // reads that leave less than half the ring free
    size_t get_that_meets;           // 0: the hand-over must not wait at all
    size_t stored;
};

const deliver_case k_deliver_cases[] = {
    {"fits into the little room left: stored at once", 50, 10, {}, 0, 10},
    {"does not fit: waits through small reads until half the ring is free", 60, 8, {8, 8, 8}, 8, 8},
    {"room for it alone does not end the wait", 62, 4, {4, 4, 4, 4, 4, 4, 4}, 4, 4},
    {"longer than half the ring: stores what fits once half is free", 64, 48, {16}, 16, 32},
};

TEST(ConnInbufDeliver, WaitsForHalfTheRingOnlyWhenItDoesNotFit) {
    for (const deliver_case &c : k_deliver_cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(create_conn_buf(&conn_inbuf, 64), nullptr);
        std::vector<uint8_t> bytes(64, 'd');
        ASSERT_EQ(conn_inbuf_deliver(bytes.data(), c.fill, 0, nullptr), c.fill);
        size_t waiters = 0, wakeups_before = 0, wakeups = 0;
        pthread_mutex_lock(&conn_inbuf.mutex);
        ASSERT_TRUE(conn_buf_wait_stats(&conn_inbuf, 1, &waiters, &wakeups_before));
        pthread_mutex_unlock(&conn_inbuf.mutex);

        std::atomic<size_t> stored{SIZE_MAX};
        std::thread input(
            [&] { stored = conn_inbuf_deliver(bytes.data(), c.length, 10000, nullptr); });
        auto get = [&](size_t n) {
            pthread_mutex_lock(&conn_inbuf.mutex);
            EXPECT_EQ(conn_buf_get(&conn_inbuf, bytes.data(), n), n);
            pthread_mutex_unlock(&conn_inbuf.mutex);
        };
        if (c.get_that_meets == 0) {
            input.join();
            pthread_mutex_lock(&conn_inbuf.mutex);
            conn_buf_wait_stats(&conn_inbuf, 1, &waiters, &wakeups);
            pthread_mutex_unlock(&conn_inbuf.mutex);
            EXPECT_EQ(wakeups, wakeups_before);
        } else {
            for (auto start = steady::now(); waiters == 0 && seconds_since(start) < 10;) {
                std::this_thread::sleep_for(1ms);
                pthread_mutex_lock(&conn_inbuf.mutex);
                conn_buf_wait_stats(&conn_inbuf, 1, &waiters, &wakeups);
                pthread_mutex_unlock(&conn_inbuf.mutex);
            }
            ASSERT_EQ(waiters, 1u);
            for (size_t n : c.gets_before)
                get(n);
            // None of those reads may have let the hand-over go on.
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(stored.load(), SIZE_MAX);
            get(c.get_that_meets);
            input.join();
            pthread_mutex_lock(&conn_inbuf.mutex);
            conn_buf_wait_stats(&conn_inbuf, 1, &waiters, &wakeups);
            pthread_mutex_unlock(&conn_inbuf.mutex);
            EXPECT_EQ(wakeups - wakeups_before + size_t(sem_value(&conn_inbuf.out_sem)), 1u);
        }
        EXPECT_EQ(stored.load(), c.stored);
        destroy_conn_buf(&conn_inbuf);
    }
}

// An input thread and a reader streaming through conn_inbuf the way the transports do: the input
// thread hands over with conn_inbuf_deliver, the reader waits for some bytes. Every byte must come
// out once and in order, and no wait may run into its deadline (a wake-up that never came).
struct stream_case {
    const char *name;
    size_t ring_size;
    size_t write_chunk;
    size_t read_chunk;
    size_t read_want; // bytes the reader waits for before it takes
    size_t total;
};

const stream_case k_stream_cases[] = {
    {"transport-sized: 16 KiB ring, 16 KiB reads in, 4 KiB batches out", 16384, 16384, 4096, 1,
     size_t(4) << 20},
    {"stream-sized: 256 KiB ring, 64 KiB reads in, 8 KiB batches out", 256 << 10, 64 << 10, 8192, 1,
     size_t(16) << 20},
    {"reader slower in small pieces", 256, 200, 7, 1, size_t(256) << 10},
    {"reader waits for whole blocks", 1024, 300, 512, 128, size_t(1) << 20},
    {"byte-sized writes into a tiny ring", 8, 1, 8, 1, size_t(32) << 10},
    {"plain-socket sized: 256 KiB ring, 128 KiB reads in, 4 KiB batches out", CONN_STREAM_RING_SIZE,
     CONN_STREAM_RING_SIZE / 2, 4096, 1, size_t(8) << 20},
    {"odd pieces into a small ring", 1000, 333, 77, 1, size_t(1) << 20},
};

std::atomic<bool> g_stream_quit{false};
bool stream_quit() { return g_stream_quit.load(); }

TEST(ConnRingWake, LongStreamLosesNothingAndNeverStalls) {
    for (const stream_case &c : k_stream_cases) {
        SCOPED_TRACE(c.name);
        const size_t total = c.total;
        ASSERT_NE(create_conn_buf(&conn_inbuf, c.ring_size), nullptr);
        conn_buffer &ring = conn_inbuf;
        std::atomic<int> stalls{0};
        g_stream_quit = false;
        std::thread writer([&] {
            std::vector<uint8_t> pending(c.write_chunk);
            size_t sent = 0, held = 0;
            while ((sent < total || held != 0) && !stream_quit()) {
                while (held < c.write_chunk && sent < total)
                    pending[held++] = uint8_t((sent++) * 7 + 3);
                size_t stored = conn_inbuf_deliver(pending.data(), held, 10000, stream_quit);
                if (stored == 0 && !stream_quit())
                    ++stalls;
                memmove(pending.data(), pending.data() + stored, held - stored);
                held -= stored;
            }
        });
        std::vector<uint8_t> in(c.read_chunk);
        size_t received = 0;
        bool in_order = true;
        while (received < total && stalls.load() == 0) {
            const size_t want = std::min(c.read_want, total - received);
            pthread_mutex_lock(&ring.mutex);
            if (conn_buf_wait_cond(&ring, want, 10000, 0) < want)
                ++stalls;
            size_t got = conn_buf_get(&ring, in.data(), c.read_chunk);
            pthread_mutex_unlock(&ring.mutex);
            for (size_t k = 0; k < got && in_order; ++k)
                in_order = in[k] == uint8_t((received + k) * 7 + 3);
            received += got;
            if (!in_order)
                break;
        }
        g_stream_quit = true; // a reader that stopped early must not leave the writer asleep
        conn_wake_ring(&ring);
        writer.join();
        EXPECT_TRUE(in_order) << "a byte out of order near offset " << received;
        EXPECT_EQ(stalls.load(), 0);
        EXPECT_EQ(received, total);
        destroy_conn_buf(&ring);
    }
}

} // namespace
