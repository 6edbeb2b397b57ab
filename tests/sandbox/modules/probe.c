// probe.c - a test module driven by commands in data records.
// A data record holds a command: a 32-bit opcode, eight 32-bit arguments, then extra bytes.
// The module answers through log records: a tag byte followed by little-endian 32-bit values.
// Module threads run only stackless code: every instance starts with the same stack pointer.
#include <stdint.h>

// Decodes command records that arrive through quarn_on_data into an opcode and eight arguments,
// then dispatches each to a quarn import, a WASI call or a batch of threads, and answers through
// tagged log records built by report. Earlier commands set the flags (trace, alloc_mode,
// trap_input, trap_update) that the host-called exports consult on later calls. Thread commands
// fill jobs[] and spawn threads that enter wasi_thread_start with a job index, while the main
// thread blocks on the atomic finished counter. buffer and pixels are shared scratch space: most
// commands overwrite the start of buffer, and replies built by bytes_back sit past its 65536th
// byte.
#define IMPORT(m, n) __attribute__((import_module(m), import_name(n)))
#define EXPORT(n) __attribute__((export_name(n)))

IMPORT("quarn", "present") void q_present(uint32_t px, int32_t w, int32_t h, int32_t flags);
IMPORT("quarn", "input_pending") int32_t q_input_pending(void);
IMPORT("quarn", "cpu_count") int32_t q_cpu_count(void);
IMPORT("quarn", "frame_capacity") void q_frame_capacity(uint32_t w, uint32_t h);
IMPORT("quarn", "log") void q_log(uint32_t text, int32_t len);
IMPORT("quarn", "quit") void q_quit(int32_t code);
IMPORT("quarn", "time_ms") int32_t q_time_ms(void);
IMPORT("quarn", "set_tick") void q_set_tick(int32_t rate);
IMPORT("quarn", "text_input") void q_text_input(int32_t on);
IMPORT("quarn", "mouse_mode") void q_mouse_mode(int32_t mode);
IMPORT("quarn", "pad_rumble") void q_pad_rumble(int32_t pad, int32_t a, int32_t b, int32_t d);
IMPORT("quarn", "send") int32_t q_send(uint32_t data, int32_t len);
IMPORT("quarn", "send_room") int32_t q_send_room(void);
IMPORT("quarn", "audio_write") int32_t q_audio_write(uint32_t frames, int32_t count);
IMPORT("quarn", "audio_room") int32_t q_audio_room(void);
IMPORT("quarn", "asset_size") int32_t q_asset_size(uint32_t name);
IMPORT("quarn", "asset_read")
int32_t q_asset_read(uint32_t name, int32_t off, uint32_t buf, int32_t size);
IMPORT("quarn", "store_read") int32_t q_store_read(uint32_t buf, int32_t size);
IMPORT("quarn", "store_write") int32_t q_store_write(uint32_t data, int32_t len);
IMPORT("quarn", "gpu_available") int32_t q_gpu_available(void);
IMPORT("quarn", "gpu_error") int32_t q_gpu_error(uint32_t buf, int32_t max);
IMPORT("quarn", "gpu_buffer") int32_t q_gpu_buffer(int32_t size, int32_t usage);
IMPORT("quarn", "gpu_release") void q_gpu_release(int32_t handle);
IMPORT("quarn", "gpu_features") int32_t q_gpu_features(void);
IMPORT("wasi", "thread-spawn") int32_t q_spawn(int32_t arg);
IMPORT("wasi_snapshot_preview1", "clock_time_get")
int32_t w_clock(int32_t id, int64_t prec, uint32_t out);
IMPORT("wasi_snapshot_preview1", "fd_write")
int32_t w_fd_write(int32_t fd, uint32_t iov, int32_t n, uint32_t out);
IMPORT("wasi_snapshot_preview1", "poll_oneoff")
int32_t w_poll(uint32_t in, uint32_t out, int32_t n, uint32_t nev);

// Turns a pointer into the 32-bit linear-memory address that the imports take.
#define A(p) ((uint32_t)(uintptr_t)(p))

enum {
    OP_PRESENT = 1,
    OP_LOG,
    OP_SET_TICK,
    OP_TEXT_INPUT,
    OP_MOUSE_MODE,
    OP_RUMBLE,
    OP_SEND,
    OP_SEND_ROOM,
    OP_AUDIO_WRITE,
    OP_AUDIO_ROOM,
    OP_ASSET_SIZE,
    OP_ASSET_READ,
    OP_STORE_READ,
    OP_STORE_WRITE,
    OP_QUIT,
    OP_TRAP,
    OP_TRACE,
    OP_ALLOC_MODE,
    OP_SLEEP,
    OP_HOLD,
    OP_RELEASE,
    OP_WORK,
    OP_RENDER,
    OP_INPUT_PENDING,
    OP_CPU_COUNT,
    OP_TIME_MS,
    OP_FRAME_CAPACITY,
    OP_TRAP_INPUT,
    OP_GPU_AVAILABLE,
    OP_GPU_ERROR,
    OP_TRAP_UPDATE,
    OP_SPAWN_RETRY,
    OP_BENCH_CALLS,
    OP_BENCH_FRAMES,
    OP_GROW,
    OP_MEMSIZE,
    OP_GPU_BUFFER,
    OP_WASI_WRITE,
    OP_WASI_SLEEP,
    OP_BENCH_GPU_BUFFERS,
    OP_BENCH_GPU_CALLS,
    OP_COUNTS,
    OP_WAIT_ASSET,
};
// Address choices for commands that take a buffer: 0 = the module's own buffer; 1 = so near
// the end of memory that the range sticks out by 4 bytes; anything else = that address.
enum { BUF_OWN = 0, BUF_END = 1 };
// Bits of trace; TRACE_QUIET_INPUT silences the 'I' reports instead of adding one.
enum { TRACE_ALLOC = 1, TRACE_FREE = 2, TRACE_UPDATE = 4, TRACE_DATA = 8, TRACE_QUIET_INPUT = 16 };

// The only receive buffer quarn_alloc hands out, so every record lands in the same place; its
// 65536-byte limit matches the check in quarn_alloc.
static uint8_t inbox[65536 + 64] __attribute__((aligned(16)));
// Frame shared by OP_PRESENT, the render threads and OP_BENCH_FRAMES; render and bench sizes must
// keep w*h within 640*400 entries.
static uint32_t pixels[640 * 400];
// Bytes 0..65535 hold outgoing data for commands; bytes_back builds its reply from index 65536 on,
// so the two areas never meet.
static uint8_t buffer[65536 + 64];
// Holds one report record: a tag plus at most five values, so 21 bytes are used.
static uint8_t out[64];
static uint32_t trace, alloc_mode, trap_input, trap_update, initialized;
static int32_t data_count, input_count; // records delivered through quarn_on_data / on_input

// Thread jobs: one record per thread, found by the start argument.
enum { JOB_HOLD = 1, JOB_WORK, JOB_RENDER };
struct job {
    int32_t kind, count, index, stride, width, height, seed;
};
// Indexed by the thread start argument; spawn_jobs fills slots 0..n-1 and OP_SPAWN_RETRY always
// uses slot 79.
static struct job jobs[80];
// release_word gates JOB_HOLD threads; started and finished count thread entries and exits;
// counter sums the work the threads report.
static int32_t release_word, started, finished, counter;

// Pages of memory 0 times 64 KiB, e.g. 2 pages give 131072.
static uint32_t mem_bytes(void) { return (uint32_t)__builtin_wasm_memory_size(0) * 65536u; }

static void put(uint8_t *p, int32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}
// p[3] is widened to unsigned before the shift so the top byte never shifts into the sign bit of
// an int.
static int32_t get(const uint8_t *p) {
    return (int32_t)(p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24);
}

// Logs a tag and n values.
static void report(char tag, int n, int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) {
    // Only the first n values are written; the rest are ignored.
    int32_t v[5] = {a, b, c, d, e};
    out[0] = (uint8_t)tag;
    for (int i = 0; i < n; i++)
        put(out + 1 + 4 * i, v[i]);
    // Length is 1 + 4n, e.g. 9 bytes for two values.
    q_log(A(out), 1 + 4 * n);
}
static void result(int32_t r) { report('R', 1, r, 0, 0, 0, 0); }
// Logs 'B' then n bytes copied from addr; n of 0 or less, or over 4000, logs nothing at all.
static void bytes_back(uint32_t addr, int32_t n) { // 'B' and the bytes
    if (n <= 0 || n > 4000)
        return;
    uint8_t *src = (uint8_t *)(uintptr_t)addr;
    buffer[65536] = 'B';
    for (int32_t i = n; i > 0; i--)
        buffer[65536 + i] = src[i - 1]; // may overlap: copy down
    q_log(A(buffer + 65536), n + 1);
}

// Chooses a buffer address for a range of len bytes. BUF_END example: with 65536 bytes of memory
// and len 16 it returns 65524, so the range ends at 65540, 4 bytes past the end. Addresses 0 and 1
// cannot be chosen literally, because those values select the two modes.
static uint32_t pick(int32_t choice, uint32_t own, uint32_t len) {
    if (choice == BUF_OWN)
        return own;
    if (choice == BUF_END)
        return mem_bytes() - len + 4;
    return (uint32_t)choice;
}

// Deterministic pixel for (x, y, seed) with alpha always 0xff; e.g. x=1, y=2, seed=0 gives bytes
// 7, 26, 3, so 0xff031a07.
static uint32_t pattern(int32_t x, int32_t y, int32_t seed) {
    return ((uint32_t)(x * 7 + seed) & 0xff) | ((uint32_t)(y * 13) & 0xff) << 8 |
           ((uint32_t)(x ^ y) & 0xff) << 16 | 0xff000000u;
}

// Thread entry: arg selects the job. JOB_HOLD sleeps until release_word becomes nonzero and
// re-checks after every wake. JOB_RENDER draws rows index, index+stride, and so on, then adds its
// row count, ceil((height-index)/stride): height 5, index 1, stride 2 draws rows 1 and 3 and adds
// (5-1+1)/2 = 2. Every job then bumps finished and wakes one waiter.
EXPORT("wasi_thread_start") void wasi_thread_start(int32_t tid, int32_t arg) {
    struct job *j = &jobs[arg];
    (void)tid;
    __atomic_fetch_add(&started, 1, __ATOMIC_SEQ_CST);
    if (j->kind == JOB_HOLD) {
        while (__atomic_load_n(&release_word, __ATOMIC_SEQ_CST) == 0)
            __builtin_wasm_memory_atomic_wait32(&release_word, 0, -1);
    } else if (j->kind == JOB_WORK) {
        for (int32_t i = 0; i < j->count; i++)
            __atomic_fetch_add(&counter, 1, __ATOMIC_SEQ_CST);
    } else if (j->kind == JOB_RENDER) {
        for (int32_t y = j->index; y < j->height; y += j->stride)
            for (int32_t x = 0; x < j->width; x++)
                pixels[y * j->width + x] = pattern(x, y, j->seed);
        __atomic_fetch_add(
            &counter, j->height > j->index ? (j->height - j->index + j->stride - 1) / j->stride : 0,
            __ATOMIC_SEQ_CST);
    }
    __atomic_fetch_add(&finished, 1, __ATOMIC_SEQ_CST);
    __builtin_wasm_memory_atomic_notify(&finished, 1);
}

// Returns only once finished reaches target; each wait sleeps while finished still equals f, up to
// one second, so a wake-up that comes before the wait costs at most that timeout.
static void wait_finished(int32_t target) {
    for (;;) {
        int32_t f = __atomic_load_n(&finished, __ATOMIC_SEQ_CST);
        if (f >= target)
            return;
        __builtin_wasm_memory_atomic_wait32(&finished, f, 1000000000LL);
    }
}

// Job i gets index i and stride n, so render threads split the rows between them; each returned
// thread id is logged as 'T', at most 80 threads are started, and the result counts ids above 0.
static int32_t spawn_jobs(int32_t n, int32_t kind, int32_t count, int32_t w, int32_t h,
                          int32_t seed) {
    int32_t ok = 0;
    for (int32_t i = 0; i < n && i < 80; i++) {
        jobs[i] = (struct job){kind, count, i, n, w, h, seed};
        int32_t id = q_spawn(i);
        report('T', 1, id, 0, 0, 0, 0);
        if (id > 0)
            ok++;
    }
    return ok;
}

// Waits on a word that stays 0, so the wait always runs out its timeout of ms milliseconds.
static void sleep_ms(int32_t ms) {
    static int32_t never;
    __builtin_wasm_memory_atomic_wait32(&never, 0, (int64_t)ms * 1000000);
}

// Clock id 1 is the WASI monotonic clock; t is static so that it has a linear-memory address for
// the host to write; the call's error code is ignored.
static int64_t now_ns(void) {
    static uint64_t t;
    w_clock(1, 0, A(&t));
    return (int64_t)t;
}

// Callers pass at least 36 bytes: the opcode and eight arguments, with any further bytes left as
// extra.
static void command(const uint8_t *p, int32_t len) {
    int32_t op = get(p), a[8];
    for (int i = 0; i < 8; i++)
        a[i] = get(p + 4 + 4 * i);
    const uint8_t *extra = p + 36;
    int32_t extra_len = len - 36;
    // Asset names are copied here zero-padded; an extra of 64 bytes or more fills all 64 with no
    // zero byte after it.
    static uint8_t name[64];
    switch (op) {
    case OP_PRESENT:
        // For BUF_END the range length is w*h*4 bytes.
        q_present(pick(a[3], A(pixels), (uint32_t)a[0] * a[1] * 4), a[0], a[1], a[2]);
        break;
    case OP_LOG: {
        for (int i = 0; i < 4097; i++)
            buffer[i] = (uint8_t)('a' + i % 26);
        q_log(pick(a[1], A(buffer), (uint32_t)a[0]), a[0]);
        break;
    }
    case OP_SET_TICK: q_set_tick(a[0]); break;
    case OP_TEXT_INPUT: q_text_input(a[0]); break;
    case OP_MOUSE_MODE: q_mouse_mode(a[0]); break;
    case OP_RUMBLE: q_pad_rumble(a[0], a[1], a[2], a[3]); break;
    case OP_SEND:
        for (int i = 0; i < 4097; i++)
            buffer[i] = (uint8_t)(i * 31 + 7);
        result(q_send(pick(a[1], A(buffer), (uint32_t)a[0]), a[0]));
        break;
    case OP_SEND_ROOM: result(q_send_room()); break;
    case OP_AUDIO_WRITE:
        for (int i = 0; i < 65536; i++)
            buffer[i] = (uint8_t)(i * 3 + 1);
        result(
            q_audio_write(pick(a[1], A(buffer), (uint32_t)(a[0] > 8192 ? 8192 : a[0]) * 4), a[0]));
        break;
    case OP_AUDIO_ROOM: result(q_audio_room()); break;
    case OP_ASSET_SIZE:
        for (int i = 0; i < 64; i++)
            name[i] = i < extra_len ? extra[i] : 0;
        result(q_asset_size(A(name)));
        break;
    case OP_ASSET_READ: {
        for (int i = 0; i < 64; i++)
            name[i] = i < extra_len ? extra[i] : 0;
        int32_t got = q_asset_read(A(name), a[0], pick(a[2], A(buffer), (uint32_t)a[1]), a[1]);
        result(got);
        // Always echoes from the module's own buffer, even when pick chose another address, and at
        // most 64 bytes; a negative result echoes nothing.
        bytes_back(A(buffer), got < 64 ? got : 64);
        break;
    }
    case OP_STORE_READ: {
        int32_t got = q_store_read(pick(a[1], A(buffer), (uint32_t)a[0]), a[0]);
        result(got);
        bytes_back(A(buffer), got);
        break;
    }
    // The data to store is taken from the command's own extra bytes.
    case OP_STORE_WRITE: result(q_store_write(pick(a[1], A(extra), (uint32_t)a[0]), a[0])); break;
    case OP_QUIT: q_quit(a[0]); break;
    case OP_TRAP: __builtin_trap();
    case OP_TRACE: trace = (uint32_t)a[0]; break;
    case OP_ALLOC_MODE: alloc_mode = (uint32_t)a[0]; break;
    case OP_SLEEP: sleep_ms(a[0]); break;
    case OP_HOLD:
        // Resets the gate and the exit count before spawning, so OP_RELEASE can wait for exactly
        // the threads started here; the result is the number of successful spawns.
        __atomic_store_n(&release_word, 0, __ATOMIC_SEQ_CST);
        finished = 0;
        result(spawn_jobs(a[0], JOB_HOLD, 0, 0, 0, 0));
        break;
    case OP_RELEASE:
        // Opens the gate before notifying (-1 wakes every waiter), so a thread that checks the
        // word afterwards does not wait; then blocks until a[0] threads have finished.
        __atomic_store_n(&release_word, 1, __ATOMIC_SEQ_CST);
        __builtin_wasm_memory_atomic_notify(&release_word, -1);
        wait_finished(a[0]);
        result(__atomic_load_n(&finished, __ATOMIC_SEQ_CST));
        break;
    case OP_WORK:
        // With n threads of a[1] steps each the expected result is n*a[1].
        counter = 0;
        finished = 0;
        spawn_jobs(a[0], JOB_WORK, a[1], 0, 0, 0);
        wait_finished(a[0]);
        result(__atomic_load_n(&counter, __ATOMIC_SEQ_CST));
        break;
    case OP_RENDER: // threads draw a[1] x a[2] with seed a[3], then the main thread presents it
        counter = 0;
        finished = 0;
        spawn_jobs(a[0], JOB_RENDER, 0, a[1], a[2], a[3]);
        wait_finished(a[0]);
        result(__atomic_load_n(&counter, __ATOMIC_SEQ_CST));
        q_present(A(pixels), a[1], a[2], a[4]);
        break;
    case OP_INPUT_PENDING: result(q_input_pending()); break;
    case OP_CPU_COUNT: result(q_cpu_count()); break;
    case OP_TIME_MS: result(q_time_ms()); break;
    case OP_FRAME_CAPACITY: {
        static uint32_t wh[2];
        // Only the first out-address can be redirected by pick; the second is always wh[1].
        q_frame_capacity(pick(a[0], A(&wh[0]), 4), A(&wh[1]));
        report('R', 2, (int32_t)wh[0], (int32_t)wh[1], 0, 0, 0);
        break;
    }
    case OP_TRAP_INPUT: trap_input = (uint32_t)a[0]; break;
    case OP_GPU_AVAILABLE: result(q_gpu_available()); break;
    case OP_GPU_ERROR: {
        int32_t n = q_gpu_error(pick(a[1], A(buffer), (uint32_t)a[0]), a[0]);
        result(n);
        bytes_back(A(buffer), n);
        break;
    }
    case OP_TRAP_UPDATE: trap_update = (uint32_t)a[0]; break;
    case OP_SPAWN_RETRY: { // one more holding thread, retried while the limit is reached
        int32_t id = -1;
        jobs[79] = (struct job){JOB_HOLD, 0, 0, 1, 0, 0, 0};
        // Up to 200 tries 10 ms apart, about 2 s, before -1 is returned.
        for (int i = 0; i < 200 && id < 0; i++) {
            id = q_spawn(79);
            if (id < 0)
                sleep_ms(10);
        }
        result(id);
        break;
    }
    case OP_BENCH_CALLS: {
        int64_t t = now_ns();
        int32_t sum = 0;
        for (int32_t i = 0; i < a[0]; i++)
            sum += q_input_pending();
        int64_t d = now_ns() - t;
        // The 64-bit duration is split into its low and high 32-bit halves.
        report('N', 3, (int32_t)d, (int32_t)(d >> 32), sum, 0, 0);
        break;
    }
    case OP_BENCH_FRAMES: {
        int64_t t = now_ns();
        for (int32_t f = 0; f < a[0]; f++) {
            for (int32_t x = 0; x < a[1]; x++)
                pixels[(f % a[2]) * a[1] + x] = (uint32_t)f;
            q_present(A(pixels), a[1], a[2], 0);
        }
        int64_t d = now_ns() - t;
        report('N', 2, (int32_t)d, (int32_t)(d >> 32), 0, 0, 0);
        break;
    }
    case OP_BENCH_GPU_BUFFERS: { // a[0] buffers of a[1] bytes, each created and released
        int64_t t = now_ns();
        int32_t made = 0;
        for (int32_t i = 0; i < a[0]; i++) {
            int32_t h = q_gpu_buffer(a[1], 0);
            // Counts only positive handles but releases every handle returned.
            made += h > 0;
            q_gpu_release(h);
        }
        int64_t d = now_ns() - t;
        report('N', 3, (int32_t)d, (int32_t)(d >> 32), made, 0, 0);
        break;
    }
    case OP_BENCH_GPU_CALLS: { // a[0] calls of gpu_features
        int64_t t = now_ns();
        int32_t sum = 0;
        for (int32_t i = 0; i < a[0]; i++)
            sum += q_gpu_features();
        int64_t d = now_ns() - t;
        report('N', 3, (int32_t)d, (int32_t)(d >> 32), sum, 0, 0);
        break;
    }
    case OP_GROW: result(__builtin_wasm_memory_grow(0, a[0])); break;
    case OP_MEMSIZE: result((int32_t)mem_bytes()); break;
    case OP_GPU_BUFFER: result(q_gpu_buffer(a[0], a[1])); break;
    case OP_WASI_WRITE: { // fd a[0], one iovec of a[1] bytes
        static uint32_t iov[2], written;
        // One WASI ciovec: buffer address then length; written starts at 99 so the reply shows
        // whether the host wrote a count.
        iov[0] = A(buffer);
        iov[1] = (uint32_t)a[1];
        written = 99;
        int32_t e = w_fd_write(a[0], A(iov), 1, A(&written));
        report('R', 2, e, (int32_t)written, 0, 0, 0);
        break;
    }
    case OP_WASI_SLEEP: { // one relative monotonic clock subscription of a[0] ms
        static uint8_t sub[48], ev[32];
        static uint32_t nev;
        for (int i = 0; i < 48; i++)
            sub[i] = 0;
        // WASI subscription layout: userdata 42 at 0, tag 0 (clock) at 8, clock id 1 at 16,
        // timeout at 24; precision at 32 and flags at 40 stay 0, so the timeout is relative.
        sub[0] = 42;
        sub[8] = 0;
        put(sub + 16, 1);
        uint64_t ns = (uint64_t)a[0] * 1000000u;
        put(sub + 24, (int32_t)ns);
        put(sub + 28, (int32_t)(ns >> 32));
        int64_t t = now_ns();
        int32_t e = w_poll(A(sub), A(ev), 1, A(&nev));
        int64_t d = now_ns() - t;
        // ev[0] is the low byte of the event's userdata, 42 when the event matches the
        // subscription; the last value is the elapsed time in ms.
        report('R', 4, e, (int32_t)nev, ev[0], (int32_t)(d / 1000000), 0);
        break;
    }
    case OP_COUNTS: report('R', 2, data_count, input_count, 0, 0, 0); break;
    case OP_WAIT_ASSET: // until the asset named by the extra bytes exists and is not empty
        for (int i = 0; i < 64; i++)
            name[i] = i < extra_len ? extra[i] : 0;
        // Polls every 5 ms and returns only once the asset size is nonzero.
        while (q_asset_size(A(name)) == 0)
            sleep_ms(5);
        break;
    }
}

// Lets quarn_init report whether the host ran _initialize first.
EXPORT("_initialize") void initialize(void) { initialized = 1; }

EXPORT("quarn_init") int32_t quarn_init(void) {
    // Reports the initialized flag and whether cpu_count is positive, then returns 0 for success.
    report('H', 2, (int32_t)initialized, q_cpu_count() > 0, 0, 0, 0);
    return 0;
}

// Mode 1, or a length over 65536, returns 0; mode 2 returns an address 8 bytes below the end of
// memory, so a payload of up to 8 bytes fits there and a longer one runs past the end; otherwise
// every call returns inbox.
EXPORT("quarn_alloc") uint32_t quarn_alloc(int32_t len) {
    if (trace & TRACE_ALLOC)
        report('A', 1, len, 0, 0, 0, 0);
    if (alloc_mode == 1 || len > 65536)
        return 0;
    if (alloc_mode == 2)
        return mem_bytes() - 8;
    return A(inbox);
}

// Reports 1 for inbox and 2 for any other pointer, such as the high address of alloc mode 2.
EXPORT("quarn_free") void quarn_free(uint32_t p) {
    if (trace & TRACE_FREE)
        report('F', 1, p == A(inbox) ? 1 : 2, 0, 0, 0, 0);
}

// Every record is counted, but only records of 36 bytes or more are run as commands.
EXPORT("quarn_on_data") void quarn_on_data(const uint8_t *p, int32_t len) {
    data_count++;
    if (trace & TRACE_DATA)
        report('D', 1, len, 0, 0, 0, 0);
    if (len >= 36)
        command(p, len);
}

EXPORT("quarn_on_resize") void quarn_on_resize(int32_t w, int32_t h) {
    report('Z', 2, w, h, 0, 0, 0);
}
EXPORT("quarn_on_scale") void quarn_on_scale(int32_t s) { report('S', 1, s, 0, 0, 0, 0); }

EXPORT("quarn_on_input")
void quarn_on_input(int32_t kind, int32_t aux, int32_t value, int32_t x, int32_t y) {
    // Traps before counting, so a trapped call never reaches input_count.
    if (trap_input)
        __builtin_trap();
    input_count++;
    if (!(trace & TRACE_QUIET_INPUT))
        report('I', 5, kind, aux, value, x, y);
}

EXPORT("quarn_update") void quarn_update(void) {
    if (trap_update)
        __builtin_trap();
    if (trace & TRACE_UPDATE)
        report('U', 1, q_time_ms(), 0, 0, 0, 0);
}
