// The connection rings: arithmetic across the wrap, exact fill, wake-up posts, and the waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <semaphore.h>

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
    size_t ret;    // expected result
    size_t held;   // expected conn_buf_bytes afterwards
    bool in_post;  // in_sem posted by this step
    bool out_post; // out_sem posted by this step
};

struct ring_case {
    const char *name;
    size_t size;
    std::vector<ring_op> ops;
};

const ring_case k_ring_cases[] = {
    {"exact fill of a 16384-byte ring",
     16384,
     {{'p', 16384, 16384, 16384, true, false},
      {'p', 1, 0, 16384, false, false},
      {'g', 16384, 16384, 0, false, true},
      {'g', 1, 0, 0, false, false}}},
    {"put across the wrap, get across the wrap",
     8,
     {{'p', 6, 6, 6, true, false},
      {'g', 4, 4, 2, false, true},
      {'p', 5, 5, 7, true, false},
      {'g', 7, 7, 0, false, true}}},
    {"put larger than the room stores what fits",
     8,
     {{'p', 10, 8, 8, true, false},
      {'g', 3, 3, 5, false, true},
      {'p', 5, 3, 8, true, false},
      {'g', 8, 8, 0, false, true}}},
    {"get larger than what is held takes what is held",
     8,
     {{'p', 3, 3, 3, true, false}, {'g', 10, 3, 0, false, true}}},
    {"peek does not consume, also across the wrap",
     8,
     {{'p', 7, 7, 7, true, false},
      {'g', 6, 6, 1, false, true},
      {'p', 4, 4, 5, true, false},
      {'k', 3, 3, 5, false, false},
      {'k', 9, 5, 5, false, false},
      {'g', 5, 5, 0, false, true}}},
    {"zero-length and empty operations post nothing",
     8,
     {{'p', 0, 0, 0, false, false}, {'g', 4, 0, 0, false, false}, {'k', 4, 0, 0, false, false}}},
    {"ring full with top back at index 0",
     4,
     {{'p', 2, 2, 2, true, false},
      {'g', 2, 2, 0, false, true},
      {'p', 4, 4, 4, true, false},
      {'g', 1, 1, 3, false, true},
      {'p', 1, 1, 4, true, false},
      {'g', 4, 4, 0, false, true}}},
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
        uint8_t next_in = 0, next_out = 0;
        int in_posts = 0, out_posts = 0;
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
            in_posts += op.in_post ? 1 : 0;
            out_posts += op.out_post ? 1 : 0;
            EXPECT_EQ(sem_value(&ring.in_sem), in_posts);
            EXPECT_EQ(sem_value(&ring.out_sem), out_posts);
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

} // namespace
