// records.cc - the record streams, the frame file, the input queue and the tick scheduler.
#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>

#include "gpu_bridge.h"
#include "sandbox_internal.h"

uint8_t *g_frame;
uint8_t *g_frame_pixels;
uint32_t g_cap_w, g_cap_h;
std::mutex g_queue_lock;
std::mutex g_out_lock;
wake_event g_queue_event;
input_node *g_queue_head;
input_node *g_queue_tail;
std::atomic<int32_t> g_pending{0};
std::atomic<bool> g_eof{false};
std::atomic<int32_t> g_audio_room{0};
std::atomic<int32_t> g_send_room{0};
std::atomic<int32_t> g_tick_hz{0};

namespace {

std::mutex g_publish_lock; // one publish_frame at a time
uint64_t g_next_tick;      // next tick deadline, monotonic ns; 0 = none (main thread only)
bool g_frame_short;        // g_publish_lock: the last publication found the frame file too short

// Bytes held by queued records, and the input thread's wait for room under the bound.
std::atomic<size_t> g_queued_bytes{0};
std::atomic<bool> g_room_waiting{false};
std::mutex g_room_lock;
std::condition_variable g_room_freed;

// What a queued record costs against the bound: its node and payload, each with the
// allocator's overhead.
size_t node_cost(const record_header &h) {
    constexpr size_t kOverhead = 16;
    return sizeof(input_node) + kOverhead + (h.kind == IN_DATA ? h.value + 1 + kOverhead : 0);
}

// Blocks the input thread while the queue could not take a record of this cost; a queue that
// is empty always takes one.
void wait_for_queue_room(size_t cost) {
    if (g_queued_bytes.load() + cost <= kQueueBytesMax)
        return;
    std::unique_lock<std::mutex> hold(g_room_lock);
    g_room_waiting.store(true);
    // The flag is set before the count is read again, and the main thread reads the flag after
    // it has lowered the count: one of the two sees the other, so no wake-up is lost.
    for (size_t q; (q = g_queued_bytes.load()) != 0 && q + cost > kQueueBytesMax;)
        g_room_freed.wait(hold);
    g_room_waiting.store(false);
}

void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
uint16_t get16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t *frame_word(uint32_t offset) { return reinterpret_cast<uint32_t *>(g_frame + offset); }

// Writes all bytes, repeating after signals and short writes; false on 0 or an error.
bool write_all(const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(1, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Reads exactly n bytes from standard input; false at its end or on an error.
bool read_all(uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t r = read(0, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

record_header decode_header(const uint8_t *b) {
    record_header h;
    h.kind = b[0];
    h.aux = b[1];
    h.value = get16(b + 2);
    h.x = int16_t(get16(b + 4));
    h.y = int16_t(get16(b + 6));
    return h;
}

// The host may shorten the frame file while it is mapped; writing a mapped page that lies past
// the file's end raises SIGBUS. The write itself is the size check: a SIGBUS while a publication
// writes the mapping ends that publication instead of the process, at no cost to the pictures
// that fit (a check of the size before each one costs a system call per picture, and the host
// could still shorten the file between the check and the copy). The handler leaves by
// siglongjmp, so the guarded steps keep no object that needs a destructor.
thread_local sigjmp_buf *t_frame_jump;

void on_sigbus(int sig, siginfo_t *, void *) {
    if (sigjmp_buf *jump = t_frame_jump)
        siglongjmp(*jump, 1);
    signal(sig, SIG_DFL); // not a frame write: the default action
    raise(sig);
}

// Runs one step on the mapping; false when a SIGBUS cut it short.
bool frame_guarded(void (*step)(void *), void *arg) {
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0)) {
        t_frame_jump = nullptr;
        return false;
    }
    t_frame_jump = &jump;
    step(arg);
    t_frame_jump = nullptr;
    return true;
}

struct picture {
    const uint8_t *pixels;
    uint32_t width, height, flags, pitch;
    uint32_t number; // out: the new frame number
};

void write_picture(void *arg) {
    auto *p = static_cast<picture *>(arg);
    // The host reads under the write sequence: odd while we write, even when stable.
    __atomic_fetch_add(frame_word(FH_SEQUENCE), 1, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(frame_word(FH_WIDTH), p->width, __ATOMIC_RELAXED);
    __atomic_store_n(frame_word(FH_HEIGHT), p->height, __ATOMIC_RELAXED);
    __atomic_store_n(frame_word(FH_FLAGS), p->flags & 1, __ATOMIC_RELAXED);
    size_t row = size_t(p->width) * 4;
    if (p->pitch == row) {
        memcpy(g_frame_pixels, p->pixels, row * p->height);
    } else {
        for (uint32_t r = 0; r < p->height; r++)
            memcpy(g_frame_pixels + r * row, p->pixels + size_t(r) * p->pitch, row);
    }
    p->number = __atomic_add_fetch(frame_word(FH_NUMBER), 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_fetch_add(frame_word(FH_SEQUENCE), 1, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// After a cut-short publication: the write sequence becomes even again (when the header can
// still be written), so the next publication starts odd.
void end_cut_write(void *) {
    if (__atomic_load_n(frame_word(FH_SEQUENCE), __ATOMIC_SEQ_CST) & 1)
        __atomic_fetch_add(frame_word(FH_SEQUENCE), 1, __ATOMIC_SEQ_CST);
}

void end_of_input(input_node *node) {
    if (node)
        free(node->payload);
    free(node);
    g_eof.store(true);
    event_signal(&g_queue_event);
}

} // namespace

int frame_open(const char *path) {
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        return e;
    }
    if (st.st_size < off_t(kFrameHeader)) {
        close(fd);
        return EINVAL;
    }
    void *head = mmap(nullptr, kFrameHeader, PROT_READ, MAP_SHARED, fd, 0);
    if (head == MAP_FAILED) {
        int e = errno;
        close(fd);
        return e;
    }
    g_cap_w = get32(static_cast<uint8_t *>(head) + FH_CAP_W);
    g_cap_h = get32(static_cast<uint8_t *>(head) + FH_CAP_H);
    munmap(head, kFrameHeader);
    if (g_cap_w == 0)
        g_cap_w = 1280;
    if (g_cap_h == 0)
        g_cap_h = 1024;
    // Capacities are the host's 32-bit fields: their product times 4 can pass 64 bits, and a
    // wrapped size would map less than the pictures the checks allow.
    unsigned __int128 need = (unsigned __int128)g_cap_w * g_cap_h * 4 + kFrameHeader;
    if (need > (unsigned __int128)st.st_size) {
        close(fd);
        return EINVAL;
    }
    void *map = mmap(nullptr, size_t(need), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int e = errno;
    close(fd);
    if (map == MAP_FAILED)
        return e;
    g_frame = static_cast<uint8_t *>(map);
    g_frame_pixels = g_frame + kFrameHeader;
    struct sigaction sa {};
    sa.sa_sigaction = on_sigbus;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER; // left by siglongjmp: SIGBUS must not stay blocked
    sigaction(SIGBUS, &sa, nullptr);
    uint64_t magic_version = uint64_t(kFrameMagic) | uint64_t(kFrameVersion) << 32;
    __atomic_store_n(reinterpret_cast<uint64_t *>(g_frame), magic_version, __ATOMIC_SEQ_CST);
    return 0;
}

bool write_record_full(uint8_t kind, uint8_t aux, uint16_t value, int16_t x, int16_t y,
                       const void *payload, uint32_t length) {
    uint8_t h[8] = {kind, aux};
    put16(h + 2, value);
    put16(h + 4, uint16_t(x));
    put16(h + 6, uint16_t(y));
    std::lock_guard<std::mutex> hold(g_out_lock);
    if (!write_all(h, sizeof h))
        return false;
    return length == 0 || write_all(static_cast<const uint8_t *>(payload), length);
}

void write_record(uint8_t kind, uint8_t aux, uint16_t value, int16_t x, int16_t y) {
    write_record_full(kind, aux, value, x, y, nullptr, 0);
}

// A host that shortened the frame file gets one line (until a picture goes through again) and
// no picture; the module's call goes on.
void publish_frame(const uint8_t *pixels, uint32_t width, uint32_t height, uint32_t flags,
                   uint32_t pitch) {
    picture p{pixels, width, height, flags, pitch, 0};
    {
        std::lock_guard<std::mutex> hold(g_publish_lock);
        bool done = frame_guarded(write_picture, &p);
        if (!done) {
            frame_guarded(end_cut_write, nullptr);
            if (!g_frame_short)
                fail("present", "the frame file is shorter than the picture");
            g_frame_short = true;
            return;
        }
        g_frame_short = false;
    }
    write_record(OUT_FRAME, 0, uint16_t(p.number), 0, 0);
}

void event_init(wake_event *e) {
    pthread_mutex_init(&e->mutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&e->cond, &attr);
    pthread_condattr_destroy(&attr);
    e->flag = 0;
}

void event_signal(wake_event *e) {
    pthread_mutex_lock(&e->mutex);
    e->flag = 1;
    pthread_cond_signal(&e->cond);
    pthread_mutex_unlock(&e->mutex);
}

bool event_wait(wake_event *e, int64_t timeout_ns) {
    uint64_t deadline = timeout_ns > 0 ? monotonic_ns() + uint64_t(timeout_ns) : 0;
    pthread_mutex_lock(&e->mutex);
    bool got = e->flag != 0;
    while (!got && timeout_ns != 0) {
        if (timeout_ns < 0) {
            pthread_cond_wait(&e->cond, &e->mutex);
        } else {
            if (monotonic_ns() >= deadline)
                break;
            timespec ts{time_t(deadline / 1000000000u), long(deadline % 1000000000u)};
            pthread_cond_timedwait(&e->cond, &e->mutex, &ts);
        }
        got = e->flag != 0;
    }
    e->flag = 0;
    pthread_mutex_unlock(&e->mutex);
    return got;
}

bool queue_merge(input_node *tail, const record_header &h) {
    record_header &t = tail->h;
    if (t.kind != h.kind)
        return false;
    switch (h.kind) {
    case IN_LATEST_XY:
        if (t.value != h.value || t.aux != h.aux)
            return false;
        t.x = h.x;
        t.y = h.y;
        return true;
    case IN_LATEST_X:
        if (t.value != h.value || t.y != h.y)
            return false;
        t.x = h.x;
        return true;
    case IN_SUM_XY: {
        int32_t x = int32_t(t.x) + h.x, y = int32_t(t.y) + h.y;
        if (x < -32768 || x > 32767 || y < -32768 || y > 32767)
            return false;
        t.x = int16_t(x);
        t.y = int16_t(y);
        return true;
    }
    default: return false;
    }
}

void queue_push(input_node *node) {
    bool merged;
    // Counted before the node can be taken, so that the count never runs below zero.
    size_t cost = node_cost(node->h);
    g_queued_bytes.fetch_add(cost);
    {
        std::lock_guard<std::mutex> hold(g_queue_lock);
        merged = g_queue_tail && queue_merge(g_queue_tail, node->h);
        if (!merged) {
            if (g_queue_tail)
                g_queue_tail->next = node;
            else
                g_queue_head = node;
            g_queue_tail = node;
            g_pending.fetch_add(1);
        }
    }
    if (merged) {
        g_queued_bytes.fetch_sub(cost);
        free(node->payload);
        free(node);
    }
    event_signal(&g_queue_event);
}

void queue_node_free(input_node *node) {
    size_t cost = node_cost(node->h);
    free(node->payload);
    free(node);
    g_queued_bytes.fetch_sub(cost);
    if (g_room_waiting.load()) {
        std::lock_guard<std::mutex> hold(g_room_lock);
        g_room_freed.notify_one();
    }
}

size_t queued_bytes() { return g_queued_bytes.load(); }

input_node *queue_take() {
    std::lock_guard<std::mutex> hold(g_queue_lock);
    input_node *head = g_queue_head;
    g_queue_head = g_queue_tail = nullptr;
    return head;
}

void *input_thread(void *) {
    for (;;) {
        auto *node = static_cast<input_node *>(calloc(1, sizeof(input_node)));
        uint8_t raw[8];
        if (!node || !read_all(raw, sizeof raw)) {
            end_of_input(node);
            return nullptr;
        }
        node->h = decode_header(raw);
        const record_header h = node->h;
        if (h.kind == IN_AUDIO_ROOM || h.kind == IN_SEND_ROOM) {
            if (h.kind == IN_AUDIO_ROOM)
                g_audio_room.exchange(h.value);
            else
                g_send_room.exchange(int32_t(h.value) * 64);
            free(node);
            continue;
        }
        if (h.kind == IN_SURFACE) {
            uint8_t buf[kSurfaceMax];
            if (h.value > kSurfaceMax || !read_all(buf, h.value)) {
                end_of_input(node);
                return nullptr;
            }
            free(node);
            gpu_set_surface(buf, h.value);
            continue;
        }
        // Backpressure: at the bound nothing more is read (the host's writes block) until the
        // main loop has delivered records; nothing is dropped.
        wait_for_queue_room(node_cost(h));
        if (h.kind == IN_DATA) {
            node->payload = static_cast<uint8_t *>(malloc(size_t(h.value) + 1));
            if (!node->payload || !read_all(node->payload, h.value)) {
                end_of_input(node);
                return nullptr;
            }
        }
        queue_push(node);
    }
}

void wait_for_work() {
    store_run_pending_tasks(wrt::engine_store(g_engine));
    if (g_eof.load())
        return;
    while (gpu_frames_pending()) {
        int32_t hz = g_tick_hz.load();
        if (hz > 0 && g_next_tick != 0 && monotonic_ns() >= g_next_tick)
            break;
        if (event_wait(&g_queue_event, 1000000))
            return;
        gpu_poll_frames();
    }
    int32_t hz = g_tick_hz.load();
    if (hz <= 0) {
        event_wait(&g_queue_event, -1);
        g_next_tick = 0;
        return;
    }
    uint64_t period = 1000000000u / uint64_t(hz);
    uint64_t now = monotonic_ns();
    if (g_next_tick == 0 || g_next_tick > now + period)
        g_next_tick = now + period;
    if (g_next_tick > now) {
        if (event_wait(&g_queue_event, int64_t(g_next_tick - now)))
            return;
        g_next_tick += period;
        return;
    }
    // Late: start a new period from now; a wake-up that came meanwhile is consumed (its records
    // are taken by this turn anyway).
    g_next_tick = now + period;
    pthread_mutex_lock(&g_queue_event.mutex);
    g_queue_event.flag = 0;
    pthread_mutex_unlock(&g_queue_event.mutex);
}
