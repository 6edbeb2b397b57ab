// Ring arithmetic of the connection's receive and send buffers. Copies go in at most two memcpy
// pieces across the wrap; nothing here locks: callers hold the ring's mutex.
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "quillex/conn_internal.h"
#include "quillexcore/runtime_base.h"
#include "quillexcore/link_list.h"

namespace {

// What the threads waiting on a ring want, kept beside the ring (its record is exported and keeps
// its layout). A put posts in_sem and a get posts out_sem only when a waiter's wanted count is
// there: a writer waiting for half the ring is woken once when that room is free, not after every
// small read, and nobody is woken for a ring no one waits on. The counts are read and written under
// the ring's mutex; `ring` is claimed once and kept, like the mutex.
enum { WAIT_DATA = 0, WAIT_ROOM = 1 };
struct ring_waits {
    std::atomic<const conn_buffer *> ring{nullptr};
    size_t waiters[2] = {0, 0};
    // The smallest count a registered waiter wants; a waiter that leaves while others stay keeps
    // it (an early post only makes the others look again).
    size_t wanted[2] = {SIZE_MAX, SIZE_MAX};
    size_t wakeups[2] = {0, 0}; // waits that ended their sleep on a post
    // Posts made for the waiters and not yet taken by one. A waiter needs one post: while every
    // sleeping waiter has one coming, a further put or get posts nothing (a woken waiter may not
    // run at once, and each post to a sleeping thread is a system call).
    size_t posted[2] = {0, 0};
};
constexpr size_t WAIT_SLOTS = 32;
ring_waits g_waits[WAIT_SLOTS];
std::mutex g_waits_claim;

// The ring's slot, or NULL when the table was full: such a ring posts on every put and get.
ring_waits *waits_of(const conn_buffer *ring) {
    for (ring_waits &w : g_waits) {
        const conn_buffer *r = w.ring.load(std::memory_order_acquire);
        if (r == ring)
            return &w;
        if (r == nullptr)
            return nullptr;
    }
    return nullptr;
}

// Slots are claimed in order and never given back, so a scan may stop at the first empty one.
void claim_waits(const conn_buffer *ring) {
    std::lock_guard<std::mutex> lock(g_waits_claim);
    for (ring_waits &w : g_waits) {
        const conn_buffer *r = w.ring.load(std::memory_order_relaxed);
        if (r == ring)
            return;
        if (r == nullptr) {
            w.waiters[WAIT_DATA] = w.waiters[WAIT_ROOM] = 0;
            w.wanted[WAIT_DATA] = w.wanted[WAIT_ROOM] = SIZE_MAX;
            w.posted[WAIT_DATA] = w.posted[WAIT_ROOM] = 0;
            w.ring.store(ring, std::memory_order_release);
            return;
        }
    }
}

// Whether a change of the ring should post the semaphore of the direction `dir`, now that the
// ring holds `measure` (bytes held for WAIT_DATA, room for WAIT_ROOM). A true answer counts the
// post the caller then makes.
bool wake_due(const conn_buffer *ring, int dir, size_t measure) {
    ring_waits *w = waits_of(ring);
    if (w == nullptr)
        return true;
    if (w->waiters[dir] <= w->posted[dir] || measure < w->wanted[dir])
        return false;
    ++w->posted[dir];
    return true;
}

// A waiter took a post (which may also have been one of conn_wake_ring's).
void post_taken(ring_waits *w, int dir) {
    if (w != nullptr && w->posted[dir] != 0)
        --w->posted[dir];
}

void add_waiter(ring_waits *w, int dir, size_t count) {
    if (w == nullptr)
        return;
    ++w->waiters[dir];
    w->wanted[dir] = std::min(w->wanted[dir], count);
}

void remove_waiter(ring_waits *w, int dir) {
    if (w == nullptr)
        return;
    if (--w->waiters[dir] == 0)
        w->wanted[dir] = SIZE_MAX;
}

bool sync_ready(conn_buffer *ring) {
    return std::atomic_ref<int32_t>(ring->sync_ready).load(std::memory_order_acquire) != 0;
}

// The mutex and semaphores of a ring are made once and kept: a thread that still has the ring in
// hand after a close finds a live mutex and an array pointer of NULL, never freed memory.
bool make_sync(conn_buffer *ring) {
    if (sync_ready(ring))
        return true;
    claim_waits(ring);
    if (pthread_mutex_init(&ring->mutex, nullptr) != 0)
        return false;
    if (sem_init(&ring->in_sem, 0, 0) != 0) {
        pthread_mutex_destroy(&ring->mutex);
        return false;
    }
    if (sem_init(&ring->out_sem, 0, 0) != 0) {
        sem_destroy(&ring->in_sem);
        pthread_mutex_destroy(&ring->mutex);
        return false;
    }
    std::atomic_ref<int32_t>(ring->sync_ready).store(1, std::memory_order_release);
    return true;
}

// Wake-ups posted for an earlier connection carry no meaning for the next one.
void drain_sem(sem_t *sem) {
    while (sem_trywait(sem) == 0) {
    }
}

} // namespace

conn_buffer *create_conn_buf(conn_buffer *ring, size_t size) {
    if (ring == nullptr || size == 0 || !make_sync(ring))
        return nullptr;
    auto *mem = static_cast<uint8_t *>(malloc(size));
    if (mem == nullptr)
        return nullptr;
    pthread_mutex_lock(&ring->mutex);
    uint8_t *old = ring->buf;
    ring->buf = mem;
    ring->bufsize = size;
    ring->buftop = 0;
    ring->bufbot = 0;
    ring->isempty = 1;
    drain_sem(&ring->in_sem);
    drain_sem(&ring->out_sem);
    if (ring_waits *w = waits_of(ring))
        w->posted[WAIT_DATA] = w->posted[WAIT_ROOM] = 0;
    pthread_mutex_unlock(&ring->mutex);
    free(old);
    return ring;
}

void destroy_conn_buf(conn_buffer *ring) {
    if (ring == nullptr || !sync_ready(ring))
        return;
    pthread_mutex_lock(&ring->mutex);
    uint8_t *old = ring->buf;
    ring->buf = nullptr;
    ring->bufsize = 0;
    ring->buftop = 0;
    ring->bufbot = 0;
    ring->isempty = 1;
    pthread_mutex_unlock(&ring->mutex);
    free(old);
}

size_t conn_buf_bytes(const conn_buffer *ring) {
    if (ring->buf == nullptr || ring->isempty)
        return 0;
    if (ring->bufbot < ring->buftop)
        return ring->buftop - ring->bufbot;
    return ring->buftop + ring->bufsize - ring->bufbot;
}

size_t conn_buf_free(const conn_buffer *ring) {
    if (ring->buf == nullptr)
        return 0;
    return ring->bufsize - conn_buf_bytes(ring);
}

size_t conn_buf_peek(const conn_buffer *ring, void *dst, size_t n) {
    n = std::min(n, conn_buf_bytes(ring));
    if (n == 0)
        return 0;
    size_t first = std::min(n, ring->bufsize - ring->bufbot);
    memcpy(dst, ring->buf + ring->bufbot, first);
    if (n > first)
        memcpy(static_cast<uint8_t *>(dst) + first, ring->buf, n - first);
    return n;
}

size_t conn_buf_get_post_later(conn_buffer *ring, void *dst, size_t n, sem_t **post) {
    *post = nullptr;
    size_t held = conn_buf_bytes(ring);
    size_t count = conn_buf_peek(ring, dst, n);
    if (count == 0)
        return 0;
    ring->bufbot = (ring->bufbot + count) % ring->bufsize;
    if (count == held)
        ring->isempty = 1;
    if (wake_due(ring, WAIT_ROOM, conn_buf_free(ring)))
        *post = &ring->out_sem;
    return count;
}

namespace {

// Copies n bytes to the ring's array from `top` on, across the wrap.
void copy_in(uint8_t *buf, size_t size, size_t top, const void *src, size_t n) {
    size_t first = std::min(n, size - top);
    memcpy(buf + top, src, first);
    if (n > first)
        memcpy(buf, static_cast<const uint8_t *>(src) + first, n - first);
}

// Makes n bytes copied in at buftop part of the ring (mutex held); *post as in
// conn_buf_put_post_later.
void commit_put(conn_buffer *ring, size_t n, sem_t **post) {
    ring->isempty = 0;
    ring->buftop = (ring->buftop + n) % ring->bufsize;
    if (wake_due(ring, WAIT_DATA, conn_buf_bytes(ring)))
        *post = &ring->in_sem;
}

} // namespace

size_t conn_buf_put_post_later(conn_buffer *ring, const void *src, size_t n, sem_t **post) {
    *post = nullptr;
    n = std::min(n, conn_buf_free(ring));
    if (n == 0)
        return 0;
    copy_in(ring->buf, ring->bufsize, ring->buftop, src, n);
    commit_put(ring, n, post);
    return n;
}

size_t conn_buf_get(conn_buffer *ring, void *dst, size_t n) {
    sem_t *post;
    size_t count = conn_buf_get_post_later(ring, dst, n, &post);
    if (post != nullptr)
        sem_post(post);
    return count;
}

size_t conn_buf_put(conn_buffer *ring, const void *src, size_t n) {
    sem_t *post;
    size_t count = conn_buf_put_post_later(ring, src, n, &post);
    if (post != nullptr)
        sem_post(post);
    return count;
}

// The copy runs outside the mutex. The room past buftop is the writer's alone: the reader only
// ever takes bytes below buftop, so it can only make more room meanwhile, and the commit under
// the mutex orders the copied bytes before any read of them. A large hand-over held the mutex
// for the whole copy, and an input thread preempted in it stopped the reader (and whatever the
// reader holds, such as the bridge's lock a screen copy waits for) until it ran again.
size_t conn_inbuf_deliver(const uint8_t *data, size_t length, unsigned long wait_ms,
                          bool (*stop)()) {
    conn_buffer *ring = &conn_inbuf;
    pthread_mutex_lock(&ring->mutex);
    if (conn_buf_free(ring) < length)
        conn_buf_wait_until(ring, ring->bufsize / 2, wait_ms, 1, stop);
    const size_t n = std::min(length, conn_buf_free(ring));
    uint8_t *const buf = ring->buf;
    const size_t size = ring->bufsize, top = ring->buftop;
    pthread_mutex_unlock(&ring->mutex);
    if (n == 0)
        return 0;
    copy_in(buf, size, top, data, n);
    conn_inbuf_commit(n);
    return n;
}

size_t conn_inbuf_room(uint8_t **where, unsigned long wait_ms, bool (*stop)()) {
    conn_buffer *ring = &conn_inbuf;
    pthread_mutex_lock(&ring->mutex);
    if (ring->buf != nullptr && conn_buf_free(ring) == 0)
        conn_buf_wait_until(ring, ring->bufsize / 2, wait_ms, 1, stop);
    const size_t free = conn_buf_free(ring);
    const size_t n = std::min(free, ring->bufsize - ring->buftop);
    *where = ring->buf + ring->buftop;
    pthread_mutex_unlock(&ring->mutex);
    return n;
}

void conn_inbuf_commit(size_t n) {
    if (n == 0)
        return;
    conn_buffer *ring = &conn_inbuf;
    sem_t *post = nullptr;
    pthread_mutex_lock(&ring->mutex);
    commit_put(ring, n, &post);
    pthread_mutex_unlock(&ring->mutex);
    if (post != nullptr)
        sem_post(post);
}

size_t conn_buf_wait_until(conn_buffer *ring, size_t count, unsigned long timeout_ms, int for_space,
                           bool (*stop)()) {
    auto measure = [&] { return for_space ? conn_buf_free(ring) : conn_buf_bytes(ring); };
    sem_t *sem = for_space ? &ring->out_sem : &ring->in_sem;
    size_t have = measure();
    if (have >= count || timeout_ms == 0 || ring->buf == nullptr || (stop != nullptr && stop()))
        return std::min(have, count);
    const int dir = for_space ? WAIT_ROOM : WAIT_DATA;
    ring_waits *waits = waits_of(ring);
    add_waiter(waits, dir, count);
    pthread_mutex_unlock(&ring->mutex);
    const long double deadline = xp_timer() + timeout_ms / 1000.0L;
    for (;;) {
        long double now = xp_timer();
        unsigned long wait = 0;
        if (now <= deadline) {
            wait = static_cast<unsigned long>((deadline - now) * 1000.0L);
            if (wait == 0 || wait > timeout_ms)
                wait = 1;
        }
        int rc = sem_trywait_block(sem, wait);
        pthread_mutex_lock(&ring->mutex);
        if (rc == 0 && waits != nullptr) {
            ++waits->wakeups[dir];
            post_taken(waits, dir);
        }
        have = measure();
        if (rc != 0 || have >= count || ring->buf == nullptr || (stop != nullptr && stop())) {
            remove_waiter(waits, dir);
            return std::min(have, count);
        }
        pthread_mutex_unlock(&ring->mutex);
    }
}

size_t conn_buf_wait_cond(conn_buffer *ring, size_t count, unsigned long timeout_ms,
                          int for_space) {
    return conn_buf_wait_until(ring, count, timeout_ms, for_space, nullptr);
}

bool conn_buf_wait_stats(const conn_buffer *ring, int for_space, size_t *waiters, size_t *wakeups) {
    const ring_waits *w = waits_of(ring);
    if (w == nullptr)
        return false;
    const int dir = for_space ? WAIT_ROOM : WAIT_DATA;
    *waiters = w->waiters[dir];
    *wakeups = w->wakeups[dir];
    return true;
}

void conn_wake_ring(conn_buffer *ring) {
    if (!sync_ready(ring))
        return;
    sem_post(&ring->in_sem);
    sem_post(&ring->out_sem);
}
