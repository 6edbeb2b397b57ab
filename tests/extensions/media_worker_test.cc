// The background queues of the media commands: what waits is bounded by the bytes the jobs hold
// (with an overhead per job), not by a number of jobs; what a job reads counts from when it reads
// it until the job is finished, across a hand-on from one queue to another; a cancelled job that
// still waits is taken out at once, a running one keeps what it reads until it stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "extensions/extensions_internal.h"

namespace {

using namespace std::chrono_literals;

// Polls until cond holds (at most 10 s); whether it did.
template <typename Cond> bool eventually(Cond cond) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A job whose steps the test scripts: each step may count more bytes, report what the queues
// count while it runs, wait until the test lets it go (or it is cancelled), and name the queue of
// the next step.
struct step {
    size_t hold = 0;   // media_hold_bytes before anything else
    bool wait = false; // wait for go (or for a cancel; at most 10 s)
    media_queue next = MEDIA_DONE;
};

class scripted_job : public media_job {
  public:
    explicit scripted_job(std::vector<step> steps, size_t held_bytes = 0)
        : steps_(std::move(steps)) {
        held = held_bytes;
    }
    ~scripted_job() override { destroyed->store(true); }
    media_queue run() override {
        const step &s = steps_[size_t(steps_run.load())];
        if (s.hold != 0)
            hold_ok.store(media_hold_bytes(*this, s.hold));
        held_seen.store(media_held());
        ++steps_run;
        if (s.wait) // bounded, so that a failed test still ends
            eventually([this] { return go.load() || cancelled(); });
        return s.next;
    }

    std::atomic<int> steps_run{0};
    std::atomic<bool> go{false}, hold_ok{false};
    std::atomic<size_t> held_seen{0};
    std::shared_ptr<std::atomic<bool>> destroyed = std::make_shared<std::atomic<bool>>(false);

  private:
    const std::vector<step> steps_;
};

class MediaWorker : public ::testing::Test {
  protected:
    void SetUp() override {
        media_quiesce();
        ASSERT_EQ(media_held(), 0u);
    }
    void TearDown() override {
        media_quiesce();
        EXPECT_EQ(media_held(), 0u) << "a finished job left bytes counted";
    }
    // A job that runs on queue q until let go.
    static std::shared_ptr<scripted_job> gate(media_queue q) {
        auto g = std::make_shared<scripted_job>(std::vector<step>{{0, true, MEDIA_DONE}});
        EXPECT_TRUE(media_submit(q, g));
        EXPECT_TRUE(eventually([&] { return g->steps_run.load() == 1; }));
        return g;
    }
};

// Behind a running job on each queue, tiny jobs wait on both until their overhead alone fills
// the bound: far more than a job count would let wait, but not without end. A job whose input
// alone is over the bound is refused however empty the queues are.
TEST_F(MediaWorker, BytesNotJobsBoundWhatWaits) {
    auto sound = gate(MEDIA_SOUND), cache = gate(MEDIA_CACHE);
    std::vector<std::shared_ptr<scripted_job>> waiting;
    for (;;) {
        auto job = std::make_shared<scripted_job>(std::vector<step>{{}});
        if (!media_submit(waiting.size() % 2 ? MEDIA_CACHE : MEDIA_SOUND, job))
            break;
        waiting.push_back(job);
        ASSERT_LT(waiting.size(), MEDIA_HELD_MAX / MEDIA_JOB_OVERHEAD) << "no bound";
    }
    EXPECT_EQ(waiting.size(), MEDIA_HELD_MAX / MEDIA_JOB_OVERHEAD - 2) << "the gates count two";
    EXPECT_EQ(media_held(), MEDIA_HELD_MAX);
    sound->go.store(true);
    cache->go.store(true);
    for (const auto &job : waiting)
        media_wait(*job);
    EXPECT_TRUE(eventually([] { return media_held() == 0; }));

    auto whole =
        std::make_shared<scripted_job>(std::vector<step>{{}}, MEDIA_HELD_MAX - MEDIA_JOB_OVERHEAD);
    EXPECT_TRUE(media_submit(MEDIA_CACHE, whole));
    media_wait(*whole);
    auto over = std::make_shared<scripted_job>(std::vector<step>{{}}, MEDIA_HELD_MAX);
    EXPECT_FALSE(media_submit(MEDIA_CACHE, over));
    EXPECT_EQ(over->steps_run.load(), 0);
}

// A job queued with its input on the cache queue reads more there, then hands itself to the
// sound queue: both stay counted there, and a read that would pass the bound is refused without
// counting anything. All of it is given back once the job is finished, not before.
TEST_F(MediaWorker, WhatAJobReadsCountsUntilItIsFinishedAcrossTheHandOn) {
    constexpr size_t INPUT = 1000, READ = size_t(5) << 20;
    auto job = std::make_shared<scripted_job>(
        std::vector<step>{{READ, false, MEDIA_SOUND}, {0, true, MEDIA_DONE}}, INPUT);
    ASSERT_TRUE(media_submit(MEDIA_CACHE, job));
    ASSERT_TRUE(eventually([&] { return job->steps_run.load() == 2; }));
    EXPECT_TRUE(job->hold_ok.load());
    EXPECT_EQ(job->held_seen.load(), INPUT + MEDIA_JOB_OVERHEAD + READ)
        << "what it counted was given back at the hand-on";
    EXPECT_EQ(media_held(), INPUT + MEDIA_JOB_OVERHEAD + READ);

    auto greedy = std::make_shared<scripted_job>(
        std::vector<step>{{MEDIA_HELD_MAX - MEDIA_JOB_OVERHEAD, false, MEDIA_DONE}});
    ASSERT_TRUE(media_submit(MEDIA_CACHE, greedy));
    media_wait(*greedy);
    EXPECT_FALSE(greedy->hold_ok.load());
    EXPECT_EQ(greedy->held_seen.load(), INPUT + 2 * MEDIA_JOB_OVERHEAD + READ)
        << "a refused read counted something";
    EXPECT_FALSE(job->finished());
    EXPECT_EQ(media_held(), INPUT + MEDIA_JOB_OVERHEAD + READ);
    job->go.store(true);
    media_wait(*job);
    EXPECT_EQ(media_held(), 0u);
}

// A cancelled job still waiting in its queue is finished at once, no longer counted, and freed
// as soon as its owner lets go, though the job ahead of it still runs. The running job sees the
// cancel, and is finished only once its step has returned.
TEST_F(MediaWorker, CancelTakesAWaitingJobOutAtOnce) {
    auto g = gate(MEDIA_SOUND);
    auto waiting = std::make_shared<scripted_job>(std::vector<step>{{}}, 777);
    ASSERT_TRUE(media_submit(MEDIA_SOUND, waiting));
    const size_t both = media_held();
    auto destroyed = waiting->destroyed;
    media_cancel(*waiting);
    EXPECT_TRUE(waiting->finished());
    EXPECT_EQ(media_held(), both - 777 - MEDIA_JOB_OVERHEAD);
    waiting.reset();
    EXPECT_TRUE(destroyed->load()) << "the queue still holds the cancelled job";

    EXPECT_FALSE(g->finished());
    media_cancel(*g);
    media_wait(*g);
    EXPECT_EQ(g->steps_run.load(), 1);
    EXPECT_EQ(media_held(), 0u);
}

} // namespace
