// sandbox_internal.h - records, globals and cross-file routines of quarnhost.
//
// File map (sandbox/):
//   main.cc           the program's entry point: calls quarnhost_main
//   quarnhost.cc      command line, module loading and checks, linking, the shared memory,
//                     start-up order, export calls, fail lines and the main loop
//   records.cc        record writer, frame file, publish_frame, input thread, coalescing
//                     queue, wake event and the tick scheduler
//   imports.cc        the "quarn" host imports, thread-spawn and module threads, wasm_ptr,
//                     the asset cache and the store file
//   wasi.cc           WASI preview 1 with an empty configuration
//   gpu_*.cc          the GPU bridge (gpu_bridge.h; its own file map in gpu_internal.h)
//   wasm_rt.h         the runtime interface; wasm_rt_v8.cc (V8) and wasm_info.cc implement it
//   bench/            quarnbench (import call cost, frames per second, start-up time) and the
//                     generator of its 1 MiB module
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "wasm_rt.h"

// ---- records (little-endian, both directions) ----
struct record_header {
    uint8_t kind;
    uint8_t aux;
    uint16_t value; // payload length for the kinds that carry one
    int16_t x;
    int16_t y;
};
static_assert(sizeof(record_header) == 8, "the record header is 8 bytes on the wire");

enum : uint8_t { // standard input
    IN_QUIT = 6,
    IN_DATA = 7,
    IN_RESIZE = 8,
    IN_AUDIO_ROOM = 9,
    IN_SEND_ROOM = 10,
    IN_SURFACE = 16,
};
enum : uint8_t {      // standard-input kinds that merge into the record waiting at the queue's tail
    IN_SUM_XY = 3,    // x and y are amounts: summed while both fit 16 bits
    IN_LATEST_X = 12, // value and y identify: the newer x replaces the older
    IN_LATEST_XY = 13, // value and aux identify: the newer x and y replace the older
};
enum : uint8_t { // standard output
    OUT_SEND = 1,
    OUT_AUDIO = 2,
    OUT_TICK = 3,
    OUT_LOG = 4,
    OUT_FRAME = 5,
    OUT_TEXT_INPUT = 6,
    OUT_MOUSE_MODE = 7,
    OUT_RUMBLE = 8,
    OUT_WANT_DIRECT = 9,
};
constexpr uint32_t kSurfaceMax = 256; // longest IN_SURFACE payload
// Bytes the queued records may hold (nodes and payloads); at the bound the input thread stops
// reading until the main loop has delivered some.
constexpr size_t kQueueBytesMax = 8u << 20;

// One queued standard-input record; payload only for IN_DATA.
struct input_node {
    record_header h;
    uint8_t *payload;
    input_node *next;
};

// Auto-reset event: signalling sets the flag and wakes one waiter; a wait clears the flag.
struct wake_event {
    pthread_mutex_t mutex;
    pthread_cond_t cond; // on the monotonic clock
    uint8_t flag;
};

// ---- frame file ----
constexpr uint32_t kFrameHeader = 64;
constexpr uint32_t kFrameMagic = 0x42464156; // "VAFB" as a little-endian word
constexpr uint32_t kFrameVersion = 1;
enum : uint32_t { // byte offsets of the header fields
    FH_MAGIC = 0,
    FH_VERSION = 4,
    FH_WIDTH = 8,
    FH_HEIGHT = 12,
    FH_SEQUENCE = 16,
    FH_FLAGS = 20,
    FH_NUMBER = 24,
    FH_CAP_W = 28,
    FH_CAP_H = 32,
};

// ---- process-wide state (defined in the file that owns each) ----
// quarnhost.cc
extern const char *g_assets_dir; // nullptr: assets unavailable
extern const char *g_store_path; // nullptr: store unavailable
extern wrt::Engine *g_engine;
extern wrt::Module *g_module;
extern wrt::Linker *g_linker;
extern wrt::Memory *g_memory;
extern std::mutex g_instantiate_lock;
extern uint64_t g_start_ms;
// records.cc
extern uint8_t *g_frame;
extern uint8_t *g_frame_pixels;
extern uint32_t g_cap_w, g_cap_h;
extern std::mutex g_queue_lock;
extern std::mutex g_out_lock;
extern wake_event g_queue_event;
extern input_node *g_queue_head;
extern input_node *g_queue_tail;
extern std::atomic<int32_t> g_pending;
extern std::atomic<bool> g_eof;
extern std::atomic<int32_t> g_audio_room; // frames
extern std::atomic<int32_t> g_send_room;  // bytes
extern std::atomic<int32_t> g_tick_hz;    // 0 to 240
// imports.cc
extern std::mutex g_asset_lock;
extern std::atomic<int32_t> g_threads;
extern std::atomic<int32_t> g_next_tid;

// ---- quarnhost.cc ----
// Writes "quarnhost: <context>[: <message>]" and a newline to standard error and flushes it.
void fail(const char *context, const char *message);
// Defines a host function whose parameters and results are all i32; reports a failure through
// fail with the import's name and returns false. The definer the GPU bridge registers with.
bool define_func(const char *module, const char *name, int nparams, int nresults, wrt::HostFunc fn);
int quarnhost_main(int argc, char **argv);
uint64_t monotonic_ns();
[[noreturn]] void end_process(int status); // flushes the standard streams, then _exit

// ---- records.cc ----
// Opens, checks and maps the frame file; returns 0 or the errno value of the failing step.
int frame_open(const char *path);
// Writes one record under g_out_lock; true when every byte went out.
bool write_record_full(uint8_t kind, uint8_t aux, uint16_t value, int16_t x, int16_t y,
                       const void *payload, uint32_t length);
void write_record(uint8_t kind, uint8_t aux, uint16_t value, int16_t x, int16_t y);
// Copies one picture into the frame file and sends OUT_FRAME; callers check the size.
void publish_frame(const uint8_t *pixels, uint32_t width, uint32_t height, uint32_t flags,
                   uint32_t pitch);
void event_init(wake_event *e);
void event_signal(wake_event *e);
// Timeout 0: look only; negative: no limit; positive: nanoseconds. Returns whether signalled
// and clears the flag in every case.
bool event_wait(wake_event *e, int64_t timeout_ns);
// Merges the new record into the tail when the coalescing rules allow; g_queue_lock held.
bool queue_merge(input_node *tail, const record_header &h);
// Appends or merges a record and wakes the main loop (input thread).
void queue_push(input_node *node);
input_node *queue_take(); // the whole queue, under g_queue_lock
// Frees a node taken from the queue and gives its bytes back to the queue's bound.
void queue_node_free(input_node *node);
size_t queued_bytes(); // held by queued records now
void *input_thread(void *);
void wait_for_work(); // the scheduler: returns when the main loop should run

// ---- imports.cc ----
// Host address of len bytes at offset in the shared memory, or nullptr outside it.
uint8_t *wasm_ptr(uint32_t offset, uint64_t len);
const char *trap(const char *text); // the trap an import returns
struct host_import {
    const char *module;
    const char *name;
    int nparams, nresults;
    wrt::HostFunc fn;
};
extern const host_import k_host_imports[]; // in definition order
extern const int k_host_import_count;

// ---- wasi.cc ----
// Defines every WASI preview 1 function in the linker; false with a message on failure.
bool wasi_define(wrt::Linker *l, std::string *err);
