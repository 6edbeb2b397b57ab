// gpu_internal.h - state and routines that the GPU bridge's files share.
//
// File map (sandbox/):
//   gpu_bridge.cc     registration and the import table, the GPU lock, the lazy start, errors and
//                     log lines, error scopes and bounded waits, the object table, the library
//                     callbacks, gpu_available, gpu_error, gpu_release and the shut-down
//   gpu_resources.cc  buffers, textures and uploads, samplers, shaders, gpu_features
//   gpu_pipelines.cc  render and compute pipelines, bind groups, mipmap generation
//   gpu_passes.cc     passes on the shared encoder, state and draw imports, dispatches,
//                     submission, render bundles, timestamps of chosen passes
//   gpu_present.cc    the screen texture, gpu_present, the two read-back slots and their
//                     publication through the frame file, timestamp decoding, the scheduler's
//                     entry points
//   gpu_direct.cc     presentation straight into the host's window: surface requests, Xlib
//                     loaded at run time, the child window, the surface and the blit
//   webgpu_decl.h     our declarations of the WebGPU C API, pinned to one generation
//
// Everything here is guarded by the GPU lock (g_lock) unless its comment says otherwise.
#pragma once
#include <cstdint>
#include <mutex>

#include "gpu_bridge.h"
#include "webgpu_decl.h"

namespace gpu {

using wrt::Val;

// One pointer per library function, filled by the start in the resolving order.
struct library {
#define GPU_PROC_FIELD(name, result, params) WGPUProc##name name;
    WGPU_BRIDGE_FUNCTIONS(GPU_PROC_FIELD)
#undef GPU_PROC_FIELD
};
extern library w;

enum object_kind : uint32_t {
    K_FREE = 0,
    K_BUFFER = 1,
    K_TEXTURE = 2,
    K_SAMPLER = 3,
    K_SHADER = 4,
    K_RENDER_PIPELINE = 5,
    K_COMPUTE_PIPELINE = 6,
    K_BIND_GROUP = 7,
    K_BUNDLE = 8,
};

struct gpu_object {
    uint32_t kind;
    void *object;
    WGPUTextureView view;        // textures: the whole texture
    WGPUTextureView second_view; // textures with levels: level 0, for drawing into
    int32_t width, height;
    int32_t format; // texture format code
    int32_t levels;
    uint64_t bytes; // charged to g_total_bytes
};

constexpr int kObjects = 4096; // entry 0 is never used: handles 1 to 4095
constexpr uint64_t kBudget = 512ull << 20;
constexpr uint64_t kMaxBuffer = 256ull << 20;
// How long a wait for the GPU's answer lasts (5 s); tests that drive a software GPU on a loaded
// machine give it longer, since compiling a pipeline there alone can take that.
extern int64_t g_wait_ns;

extern const gpu_host *g_host;
extern std::mutex g_lock;
extern int g_state; // 0 never started, 1 running, -1 failed or stopped
extern WGPUInstance g_instance;
extern WGPUAdapter g_adapter;
extern WGPUDevice g_device;
extern WGPUQueue g_queue;
extern gpu_object g_objects[kObjects];
extern uint64_t g_total_bytes;
extern bool g_has_timestamps, g_has_first_instance, g_has_f16;
extern WGPUQuerySet g_queries;
extern WGPUBuffer g_query_resolve;
extern double g_timestamp_period;
// Recording state shared with the passes (gpu_passes.cc).
extern WGPUCommandEncoder g_encoder;
extern WGPURenderPassEncoder g_render_pass;
extern WGPUComputePassEncoder g_compute_pass;
extern WGPURenderBundleEncoder g_bundle;
extern int32_t g_screen;
extern bool g_device_lost; // set by the device-lost callback; waits stop at once
// Timestamps (gpu_passes.cc): the slot armed for the next pass (-1 none), the slots written
// since the last present, the slots whose times are valid and the times in milliseconds.
extern uint64_t g_last_submission;
extern int32_t g_time_next;
extern uint32_t g_times_used, g_times_valid;
extern float g_times_ms[32];

// ---- errors and log lines ----
// Keeps the text as the last error (at most 511 characters) and logs it unchanged.
void set_error_text(const char *text);
// "<phrase>: <message cut to 448 characters>" as the last error, logged.
void set_error_message(const char *phrase, WGPUStringView message);
// Copies the last error (NUL-terminated, at most size - 1 characters).
void copy_error(char *out, size_t size);
void log_text(const char *text); // through the sandbox's log service, when there is one
// "QUARN GPU: <word> failed -- <last error>"
void log_failed(const char *word);

// ---- start, scopes, waits ----
bool gpu_start(); // the lazy start; true when the bridge runs
int64_t now_ns(); // monotonic
// A flag pair that a library callback sets. It lives on past a wait that gave up, so a late
// answer never writes into freed memory; the answer then returns it to the pool.
struct wait_flags {
    bool done, failed, abandoned;
    wait_flags *next_free;
};
wait_flags *flags_new();
// Waits until flags->done (polling the device) for at most 5 s; on time-out sets "the GPU stopped
// answering". Gives the flags back (or leaves them to the late answer) and returns whether the
// answer came and did not fail.
bool wait_and_drop(wait_flags *flags);
void scope_push(); // a validation error scope
// Pops the scope and waits for it; false (with "QUARN GPU: <word> failed -- ..." logged when
// the scope reported an error and word is not nullptr) when the calls inside failed.
bool scope_pop(const char *word);
// The same around a submission, without waiting for the GPU when the answer is there at once:
// the library answers a scope as soon as the calls in it are validated, at the next event pump,
// while a waiting poll would wait until the submitted work is done (which the read-back slots
// exist to avoid). Waits as scope_pop does when the pump brings no answer. Logs no line of its
// own; the scope's error text is the error.
bool scope_pop_submitted();
// The callbacks with flags as their first user data.
void on_map(WGPUMapAsyncStatus status, WGPUStringView message, void *flags, void *);

// ---- the object table ----
// The entry of a handle of that kind, or nullptr.
inline gpu_object *object_of(int32_t handle, uint32_t kind) {
    if (handle < 1 || handle >= kObjects || g_objects[handle].kind != kind)
        return nullptr;
    return &g_objects[handle];
}
// The lowest free handle for a new object, or 0 with "too many GPU objects at once" set.
int32_t new_handle(uint32_t kind, void *object, uint64_t bytes);
void release_entry(int32_t handle);
void release_object(uint32_t kind, void *object);

bool locks_ready(); // the bridge is registered: its locks may be taken

// ---- recording state ----
void end_passes();                   // ends and releases an open render or compute pass
WGPUCommandEncoder shared_encoder(); // the shared command encoder, made when there is none
// Ends the passes; finishes and submits the shared encoder when there is one (its index becomes
// g_last_submission) and forgets it.
void submit_shared_encoder();

// ---- presentation ----
// gpu_present.cc: at the shut-down, waits for the slots in flight, publishes the ready ones and
// releases their buffers.
void release_frames();
// gpu_direct.cc: draws the screen into the host's window when a request is in force and
// everything works; returns the surface texture to present after the submission, or nullptr
// (the frame takes the read-back). GPU lock held; takes the request lock inside.
WGPUTexture direct_present_step(const gpu_object *screen);
void direct_present_show(WGPUTexture texture); // presents the surface and releases the texture
// After a refused frame: draws the screen (the last good frame) into the texture again, submits
// it and presents it.
void direct_present_again(const gpu_object *screen, WGPUTexture texture);
void dt_drop_all(); // the child window, the surface and the blit objects go

// ---- module memory ----
inline uint8_t *module_range(uint32_t offset, uint64_t length) {
    return g_host->wasm_ptr(offset, length);
}
// A NUL-terminated name in module memory: its bytes and length, or false when its first byte
// lies outside memory or no NUL comes before the memory's end.
bool module_name(uint32_t offset, const char **text, size_t *length);
inline const char *trap(const char *text) { return g_host->trap(text); }
inline uint32_t u32(const Val &v) { return uint32_t(v.i32); }

// ---- texture format codes ----
WGPUTextureFormat format_of(int64_t code); // Undefined above 6 or below 0
uint32_t format_bytes(int32_t code);

// ---- routines shared with the presentation (gpu_resources.cc) ----
int32_t make_texture(int32_t width, int32_t height, int32_t code, WGPUTextureUsage usage,
                     int32_t levels);
int32_t make_sampler(int32_t filter, int32_t wrap, int32_t mip_filter, int32_t anisotropy,
                     float lod_max);
void release_mip_state(); // gpu_pipelines.cc: the mipmap shader and pipelines

// ---- the imports, one per family file ----
#define GPU_HOST(name) const char *name(void *, const Val *a, Val *r)
// gpu_bridge.cc
GPU_HOST(host_gpu_available);
GPU_HOST(host_gpu_error);
GPU_HOST(host_gpu_release);
// gpu_resources.cc
GPU_HOST(host_gpu_buffer);
GPU_HOST(host_gpu_buffer_write);
GPU_HOST(host_gpu_buffer_read);
GPU_HOST(host_gpu_texture);
GPU_HOST(host_gpu_texture_mips);
GPU_HOST(host_gpu_texture_write);
GPU_HOST(host_gpu_texture_write_mip);
GPU_HOST(host_gpu_sampler);
GPU_HOST(host_gpu_sampler_ex);
GPU_HOST(host_gpu_shader);
GPU_HOST(host_gpu_features);
// gpu_pipelines.cc
GPU_HOST(host_gpu_render_pipeline);
GPU_HOST(host_gpu_render_pipeline_targets);
GPU_HOST(host_gpu_compute_pipeline);
GPU_HOST(host_gpu_bind_group);
GPU_HOST(host_gpu_generate_mips);
// gpu_passes.cc
GPU_HOST(host_gpu_screen);
GPU_HOST(host_gpu_present);
GPU_HOST(host_gpu_pass);
GPU_HOST(host_gpu_pass_targets);
GPU_HOST(host_gpu_compute_pass);
GPU_HOST(host_gpu_pipeline);
GPU_HOST(host_gpu_bind);
GPU_HOST(host_gpu_vertices);
GPU_HOST(host_gpu_indices);
GPU_HOST(host_gpu_draw);
GPU_HOST(host_gpu_draw_indexed);
GPU_HOST(host_gpu_draw_indirect);
GPU_HOST(host_gpu_dispatch);
GPU_HOST(host_gpu_viewport);
GPU_HOST(host_gpu_scissor);
GPU_HOST(host_gpu_end);
GPU_HOST(host_gpu_submit);
GPU_HOST(host_gpu_time_pass);
GPU_HOST(host_gpu_times);
GPU_HOST(host_gpu_bundle_begin);
GPU_HOST(host_gpu_bundle_end);
GPU_HOST(host_gpu_bundle_run);
#undef GPU_HOST

} // namespace gpu
