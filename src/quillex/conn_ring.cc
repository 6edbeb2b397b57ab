// Ring arithmetic of the connection's receive and send buffers. Copies go in at most two memcpy
// pieces across the wrap; nothing here locks: callers hold the ring's mutex.
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quillex/conn_internal.h"
#include "quillexcore/runtime_base.h"
#include "quillexcore/link_list.h"

namespace {

bool sync_ready(conn_buffer *ring) {
    return std::atomic_ref<int32_t>(ring->sync_ready).load(std::memory_order_acquire) != 0;
}

// The mutex and semaphores of a ring are made once and kept: a thread that still has the ring in
// hand after a close finds a live mutex and an array pointer of NULL, never freed memory.
bool make_sync(conn_buffer *ring) {
    if (sync_ready(ring))
        return true;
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

size_t conn_buf_get(conn_buffer *ring, void *dst, size_t n) {
    size_t held = conn_buf_bytes(ring);
    size_t count = conn_buf_peek(ring, dst, n);
    if (count == 0)
        return 0;
    ring->bufbot = (ring->bufbot + count) % ring->bufsize;
    if (count == held)
        ring->isempty = 1;
    sem_post(&ring->out_sem);
    return count;
}

size_t conn_buf_put(conn_buffer *ring, const void *src, size_t n) {
    n = std::min(n, conn_buf_free(ring));
    if (n == 0)
        return 0;
    size_t first = std::min(n, ring->bufsize - ring->buftop);
    memcpy(ring->buf + ring->buftop, src, first);
    if (n > first)
        memcpy(ring->buf, static_cast<const uint8_t *>(src) + first, n - first);
    ring->isempty = 0;
    ring->buftop = (ring->buftop + n) % ring->bufsize;
    sem_post(&ring->in_sem);
    return n;
}

size_t conn_buf_wait_until(conn_buffer *ring, size_t count, unsigned long timeout_ms, int for_space,
                           bool (*stop)()) {
    auto measure = [&] { return for_space ? conn_buf_free(ring) : conn_buf_bytes(ring); };
    sem_t *sem = for_space ? &ring->out_sem : &ring->in_sem;
    size_t have = measure();
    if (have >= count || timeout_ms == 0 || ring->buf == nullptr || (stop != nullptr && stop()))
        return std::min(have, count);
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
        have = measure();
        if (rc != 0 || have >= count || ring->buf == nullptr || (stop != nullptr && stop()))
            return std::min(have, count);
        pthread_mutex_unlock(&ring->mutex);
    }
}

size_t conn_buf_wait_cond(conn_buffer *ring, size_t count, unsigned long timeout_ms,
                          int for_space) {
    return conn_buf_wait_until(ring, count, timeout_ms, for_space, nullptr);
}

void conn_wake_ring(conn_buffer *ring) {
    if (!sync_ready(ring))
        return;
    sem_post(&ring->in_sem);
    sem_post(&ring->out_sem);
}
