// Background threads for the media commands' heavy work, so that what a remote's numbers make
// expensive (tone synthesis, sound decoding, the decode and write of a large cache store, image
// decoding and zoom) never runs on the data-processing thread under the bridge lock.
//
// Each queue runs its jobs one at a time in the order they were queued: the sound queue makes
// PCM (tones, copies, decoded sound files); the cache queue does the cache's file work (stores,
// and the reads of sound and image files to load), so the files change and are read in the
// remote's order; the image queue decodes and composes images.
// A job may hand itself on from one queue to another (a load reads on the cache queue, then
// decodes on the sound queue). What a job makes is taken by whoever queued it, on its own thread,
// once the job reports itself finished.
//
// The bytes the jobs hold are counted in one total for all queues, from when a job is queued
// (its input) or a step reads more (media_hold_bytes) until the job is finished, across a hand-on too;
// each job counts a fixed overhead for its record. That total, not a number of jobs, bounds what
// may wait.
//
// A queue's thread starts with its first job and ends after a second without work, so nothing
// runs while there is nothing to do; media_quiesce ends every thread and joins it. The state
// lives for the whole process (it is never destroyed), so a thread that outlives the library's
// users never meets a destroyed mutex.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "extensions/extensions_internal.h"

// The one writer of a job's finished flag and of what it counts (mutex held, so that media_wait
// sees the flag).
struct media_access {
    static void finish(media_job &job) { job.finished_.store(true, std::memory_order_release); }
    static size_t &counted(media_job &job) { return job.counted_; }
};

namespace {

using namespace std::chrono_literals;

constexpr auto LINGER = 1s;

struct queue_state {
    std::deque<std::shared_ptr<media_job>> jobs;
    bool busy = false;            // a job is running
    media_job *current = nullptr; // that job (alive while it runs: the loop holds it)
    bool running = false;         // the thread exists and has not ended its loop
    bool stop = false;            // end the loop as soon as the queue is empty
    std::thread thread;
    std::condition_variable wake;
};

struct media_state {
    std::mutex mutex;
    std::condition_variable finished; // a job finished, or a thread ended
    queue_state queues[MEDIA_QUEUES];
    size_t held = 0; // what the jobs of every queue count, until each is finished
};

media_state &state() {
    static media_state *s = new media_state; // never destroyed, see above
    return *s;
}

void loop(int q);

// The queue's thread is there to take its jobs (mutex held).
void ensure_thread(media_state &s, int q) {
    queue_state &qs = s.queues[q];
    if (qs.running)
        return;
    if (qs.thread.joinable())
        qs.thread.join(); // it ended its loop; nothing more for it to do but return
    try {
        qs.thread = std::thread(loop, q);
        qs.running = true;
    } catch (...) {
        // No thread: the jobs stay queued until a later one starts it, or media_quiesce runs
        // them (see there).
    }
}

// The job is finished: what it counted is given back (it freed its inputs by now).
void finish(media_state &s, media_job &job) {
    size_t &counted = media_access::counted(job);
    s.held -= counted;
    counted = 0;
    media_access::finish(job);
    s.finished.notify_all();
}

const char *thread_name(int q) {
    switch (q) {
    case MEDIA_SOUND: return "Media Sound";
    case MEDIA_CACHE: return "Media Cache";
    case MEDIA_IMAGE: return "Media Image";
    default: return "Media Work";
    }
}

// Runs the job's step (no lock held); where it goes next.
media_queue run_step(media_job &job) {
    if (job.cancelled())
        return MEDIA_DONE;
    try {
        return job.run();
    } catch (...) { // memory ran out: the job failed
        return MEDIA_DONE;
    }
}

// Runs every step of a job on this thread (no lock held).
void run_all_steps(media_job &job) {
    for (int step = 0; step < MEDIA_QUEUES + 1; ++step)
        if (run_step(job) == MEDIA_DONE)
            return;
}

void loop(int q) {
    pthread_setname_np(pthread_self(), thread_name(q));
    media_state &s = state();
    queue_state &qs = s.queues[q];
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        if (qs.jobs.empty() && !qs.stop)
            qs.wake.wait_for(lock, LINGER, [&] { return !qs.jobs.empty() || qs.stop; });
        if (qs.jobs.empty()) {
            qs.running = false;
            s.finished.notify_all();
            return;
        }
        std::shared_ptr<media_job> job = std::move(qs.jobs.front());
        qs.jobs.pop_front();
        qs.busy = true;
        qs.current = job.get();
        lock.unlock();
        const media_queue next = run_step(*job);
        lock.lock();
        qs.current = nullptr;
        if (next > MEDIA_DONE && next < MEDIA_QUEUES && next != q && !job->cancelled()) {
            // Handed on with what it counts, which stays counted there.
            s.queues[next].jobs.push_back(job);
            ensure_thread(s, next);
            s.queues[next].wake.notify_one();
        } else {
            finish(s, *job);
        }
        // Dropped without the lock: this thread may be the job's last owner, and its buffers
        // are freed with it. The queue counts as busy until then, so that once it is idle what
        // its jobs held is given back, and nobody waits for a session's jobs to know that.
        lock.unlock();
        job.reset();
        lock.lock();
        qs.busy = false;
        s.finished.notify_all();
    }
}

bool all_idle(const media_state &s) {
    for (const queue_state &qs : s.queues)
        if (qs.running || qs.busy || !qs.jobs.empty())
            return false;
    return true;
}

// Whether `bytes` more fit the bound (mutex held).
bool fits(const media_state &s, size_t bytes) {
    return bytes <= MEDIA_HELD_MAX && s.held <= MEDIA_HELD_MAX - bytes;
}

} // namespace

bool media_submit(media_queue q, std::shared_ptr<media_job> job) {
    if (job == nullptr || q < 0 || q >= MEDIA_QUEUES)
        return false;
    media_state &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    const size_t bytes = job->held + MEDIA_JOB_OVERHEAD;
    if (job->held > MEDIA_HELD_MAX || !fits(s, bytes))
        return false;
    s.held += bytes;
    media_access::counted(*job) += bytes;
    queue_state &qs = s.queues[q];
    qs.jobs.push_back(std::move(job));
    ensure_thread(s, q);
    qs.wake.notify_one();
    return true;
}

bool media_hold_bytes(media_job &job, size_t bytes) {
    media_state &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (!fits(s, bytes))
        return false;
    s.held += bytes;
    media_access::counted(job) += bytes;
    return true;
}

void media_cancel(media_job &job) {
    job.cancel();
    media_state &s = state();
    std::shared_ptr<media_job> taken;
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        for (queue_state &qs : s.queues) {
            for (auto it = qs.jobs.begin(); it != qs.jobs.end(); ++it) {
                if (it->get() == &job) {
                    taken = std::move(*it);
                    qs.jobs.erase(it);
                    finish(s, job);
                    break;
                }
            }
            if (taken != nullptr)
                break;
        }
    }
    // Let go without the lock: this may be the job's last owner but one.
    taken.reset();
}

void media_cancel_all() {
    media_state &s = state();
    std::vector<std::shared_ptr<media_job>> taken;
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        for (queue_state &qs : s.queues) {
            if (qs.current != nullptr)
                qs.current->cancel();
            for (std::shared_ptr<media_job> &job : qs.jobs) {
                job->cancel();
                finish(s, *job);
                taken.push_back(std::move(job));
            }
            qs.jobs.clear();
        }
    }
    // Let go without the lock: these may be the jobs' last owners but one.
    taken.clear();
}

namespace {
std::atomic<uint64_t> g_inline_steps{0}, g_inline_bytes{0};
} // namespace

void media_count_inline(uint64_t steps, uint64_t bytes) {
    constexpr auto relaxed = std::memory_order_relaxed;
    g_inline_steps.store(g_inline_steps.load(relaxed) + steps, relaxed);
    g_inline_bytes.store(g_inline_bytes.load(relaxed) + bytes, relaxed);
}

media_inline_work media_work_done() {
    return {g_inline_steps.load(std::memory_order_relaxed),
            g_inline_bytes.load(std::memory_order_relaxed)};
}

size_t media_held() {
    media_state &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.held;
}

bool media_idle(media_queue q) {
    media_state &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.queues[q].jobs.empty() && !s.queues[q].busy;
}

void media_wait(const media_job &job) {
    if (job.finished())
        return;
    media_state &s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.finished.wait(lock, [&] { return job.finished(); });
}

void media_finished_here(media_job &job) {
    media_state &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    finish(s, job);
}

void media_quiesce() {
    media_state &s = state();
    std::thread ended[MEDIA_QUEUES];
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        for (queue_state &qs : s.queues) {
            qs.stop = true;
            qs.wake.notify_one();
        }
        for (;;) {
            // A queue whose thread could not be started has its jobs run here.
            for (queue_state &qs : s.queues) {
                while (!qs.running && !qs.jobs.empty()) {
                    std::shared_ptr<media_job> job = std::move(qs.jobs.front());
                    qs.jobs.pop_front();
                    lock.unlock();
                    run_all_steps(*job);
                    lock.lock();
                    finish(s, *job);
                    lock.unlock();
                    job.reset();
                    lock.lock();
                }
            }
            if (all_idle(s))
                break;
            s.finished.wait(lock);
        }
        for (int q = 0; q < MEDIA_QUEUES; ++q) {
            ended[q] = std::move(s.queues[q].thread);
            s.queues[q].stop = false;
        }
    }
    for (std::thread &t : ended)
        if (t.joinable())
            t.join();
}
