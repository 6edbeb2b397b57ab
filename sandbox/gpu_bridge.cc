// gpu_bridge.cc - the GPU bridge's core: the import table, the GPU lock, the lazy start of the
// WebGPU library (loaded at run time, never at process start), errors and log lines, error
// scopes with their bounded waits, the object table and the shut-down.
//
// Memory ranges a module passes are checked by each import before the lock; everything that
// touches library objects runs under the one GPU lock, and the library's callbacks run inside
// the waits and polls the bridge makes with that lock held.
#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu_internal.h"

namespace gpu {

// Holds one function pointer for each entry of WGPU_BRIDGE_FUNCTIONS. load_library fills them all
// or start fails, so every w. call after a successful start is safe to make.
library w;
// Set once by gpu_register. log_text and log_failed check it for null, so both may run before
// registration.
const gpu_host *g_host;
std::mutex g_lock;
// Start state: 0 means never tried, 1 means running, -1 means failed, lost or stopped. gpu_start
// tries only from 0, so -1 is final.
int g_state;
// Time-out shared by every wait: 5000 × 1,000,000 ns is 5 s.
int64_t g_wait_ns = 5000ll * 1000000;
WGPUInstance g_instance;
WGPUAdapter g_adapter;
WGPUDevice g_device;
WGPUQueue g_queue;
// Handles index this table. Slot 0 is never handed out, so handle 0 can mean failure.
gpu_object g_objects[kObjects];
// Sum of the bytes recorded by new_handle. release_entry subtracts each entry's bytes again.
uint64_t g_total_bytes;
bool g_has_timestamps, g_has_first_instance, g_has_f16;
WGPUQuerySet g_queries;
WGPUBuffer g_query_resolve;
// Stays at 1.0 unless the queue reports a positive period in make_timestamp_resources.
double g_timestamp_period = 1.0;
WGPUCommandEncoder g_encoder;
WGPURenderPassEncoder g_render_pass;
WGPUComputePassEncoder g_compute_pass;
WGPURenderBundleEncoder g_bundle;
// Handle of the screen texture. host_gpu_release skips it, and gpu_stop resets it to 0.
int32_t g_screen;
// Set by on_device_lost and read by wait_for, which then ends at once instead of running out the 5
// s.
bool g_device_lost;

namespace {

// Set once by the registration; the input thread reads it.
std::atomic<bool> g_lock_ready;
// The last error. The library's log callback may write it from a library thread while another
// thread holds the GPU lock, so it has a small lock of its own.
std::mutex g_error_lock;
char g_error[512];
// Set while the bridge releases its device, whose loss is then expected and not an error.
bool g_releasing;
// Free list of wait_flags linked by next_free. It has no lock of its own, so it is touched only
// where the GPU lock is held, and the callbacks run inside those waits.
wait_flags *g_free_flags;

// Becomes the error text when the library can't be opened or lacks any needed symbol.
const char kNoLibrary[] = "this Vantrel has no GPU support installed (libwgpu_native.so)";

// Gives the usable length of a string view, never more than cap. A null data pointer gives 0, and
// WGPU_STRLEN marks a NUL-terminated string. Example: length 1000 with cap 448 gives 448.
size_t view_length(WGPUStringView v, size_t cap) {
    if (!v.data)
        return 0;
    if (v.length == WGPU_STRLEN)
        return strnlen(v.data, cap);
    return std::min(v.length, cap);
}

} // namespace

// ---- errors and log lines ----

void log_text(const char *text) {
    // gpu_log's own result is ignored, so a log line that can't be sent is dropped silently.
    if (g_host && g_host->gpu_log)
        g_host->gpu_log(text);
}

// Copies the text into a local buffer first, so strnlen and the log call run outside g_error_lock.
// Only the memcpy runs inside it. Texts longer than 511 bytes are cut to fit.
void set_error_text(const char *text) {
    char copy[512];
    size_t n = strnlen(text, sizeof copy - 1);
    memcpy(copy, text, n);
    copy[n] = 0;
    {
        std::lock_guard<std::mutex> hold(g_error_lock);
        memcpy(g_error, copy, n + 1);
    }
    log_text(copy);
}

// The message is cut to 448 bytes, and snprintf then keeps the whole "phrase: message" within 512
// bytes.
void set_error_message(const char *phrase, WGPUStringView message) {
    char text[512];
    snprintf(text, sizeof text, "%s: %.*s", phrase, int(view_length(message, 448)),
             message.data ? message.data : "");
    set_error_text(text);
}

// Returns a NUL-terminated copy of at most size - 1 bytes, so size must be at least 1.
void copy_error(char *out, size_t size) {
    std::lock_guard<std::mutex> hold(g_error_lock);
    size_t n = strnlen(g_error, size - 1);
    memcpy(out, g_error, n);
    out[n] = 0;
}

// Builds a line such as "... timestamp queries failed -- <last error>". It returns early when
// nothing can be logged, to save building the line.
void log_failed(const char *word) {
    if (!g_host || !g_host->gpu_log)
        return;
    char error[512], line[600];
    copy_error(error, sizeof error);
    snprintf(line, sizeof line, "QUARN GPU: %s failed -- %s", word, error);
    log_text(line);
}

// ---- waits and scopes ----

int64_t now_ns() {
    // A monotonic clock, so changes to the wall clock can neither stretch nor cut a wait.
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Reuses a pooled pair if there is one. Resetting with wait_flags{} clears done, failed, abandoned
// and the stale next_free link.
wait_flags *flags_new() {
    wait_flags *f = g_free_flags;
    if (f)
        g_free_flags = f->next_free;
    else
        f = new wait_flags;
    *f = wait_flags{};
    return f;
}

namespace {

// Pushes the pair onto the free list. It must only run once nothing will touch the pair again.
void flags_drop(wait_flags *f) {
    f->next_free = g_free_flags;
    g_free_flags = f;
}

// A callback's answer: a flag pair whose waiter gave up goes back to the pool.
wait_flags *answered(void *p) {
    // The library keeps p until it answers. So a waiter that timed out can't free the pair itself;
    // it marks it abandoned, and the late answer puts it back here.
    wait_flags *f = static_cast<wait_flags *>(p);
    if (f->abandoned) {
        flags_drop(f);
        return nullptr;
    }
    f->done = true;
    return f;
}

// Polls until *done or 5 s have passed; false with "the GPU stopped answering" on time-out. A
// device lost meanwhile ends the wait at once (its own text is the error).
bool wait_for(const bool *done) {
    // Each turn checks done before device loss, so an answer that arrived together with a loss
    // still counts as success.
    int64_t start = now_ns();
    for (;;) {
        if (*done)
            return true;
        if (g_device_lost)
            return false;
        // Polls the device, then processes instance events, so callbacks of both kinds fire inside
        // this loop on this thread.
        w.DevicePoll(g_device, 1, nullptr);
        w.InstanceProcessEvents(g_instance);
        // Tested after the poll, so one last poll always runs before giving up.
        if (now_ns() - start > g_wait_ns) {
            set_error_text("the GPU stopped answering");
            return false;
        }
    }
}

// The status is ignored, and only the error type decides. A pair already abandoned isn't marked
// failed, because answered recycles it straight away.
void on_error_scope(WGPUPopErrorScopeStatus, WGPUErrorType type, WGPUStringView message, void *p,
                    void *) {
    if (type != WGPUErrorType_NoError) {
        set_error_message("GPU", message);
        if (wait_flags *f = static_cast<wait_flags *>(p); !f->abandoned)
            f->failed = true;
    }
    answered(p);
}

} // namespace

// Shares the same give-up rule as pop_and_wait. When the wait succeeds the pair goes back to the
// pool here; when it times out, the late callback returns it instead.
bool wait_and_drop(wait_flags *f) {
    bool answer = wait_for(&f->done);
    bool ok = answer && !f->failed;
    if (answer)
        flags_drop(f);
    else
        f->abandoned = true;
    return ok;
}

// Callback for buffer mapping. Any status other than success records "reading from the GPU: ..."
// as the error and fails the waiter.
void on_map(WGPUMapAsyncStatus status, WGPUStringView message, void *p, void *) {
    if (status != WGPUMapAsyncStatus_Success) {
        set_error_message("reading from the GPU", message);
        if (wait_flags *f = static_cast<wait_flags *>(p); !f->abandoned)
            f->failed = true;
    }
    answered(p);
}

// Catches only validation errors. Each push must be matched by scope_pop or scope_pop_submitted.
void scope_push() { w.DevicePushErrorScope(g_device, WGPUErrorFilter_Validation); }

namespace {

// Pops the newest scope and waits for its answer. With pump_first, a single event pass runs before
// the wait, and an answer it delivers skips the polling loop entirely. A null word means a failure
// is not logged.
bool pop_and_wait(const char *word, bool pump_first) {
    wait_flags *f = flags_new();
    WGPUPopErrorScopeCallbackInfo info{nullptr, WGPUCallbackMode_AllowProcessEvents, on_error_scope,
                                       f, nullptr};
    w.DevicePopErrorScope(g_device, info);
    if (pump_first)
        w.InstanceProcessEvents(g_instance);
    bool answer = f->done || wait_for(&f->done);
    bool failed = answer && f->failed;
    if (answer)
        flags_drop(f);
    else
        f->abandoned = true;
    if (failed && word)
        log_failed(word);
    return answer && !failed;
}

} // namespace

// For work just recorded or created. It logs "<word> failed" on a validation error.
bool scope_pop(const char *word) { return pop_and_wait(word, false); }

// For a scope around a queue submission. It logs nothing and tries one event pass before waiting.
bool scope_pop_submitted() { return pop_and_wait(nullptr, true); }

// ---- the lazy start ----

namespace {

// object stays null until the answer arrives, so a timed-out wait reads null and counts as
// failure.
struct request {
    bool done;
    void *object;
};
// Static, so an answer that comes after the wait gave up still lands in live memory.
request g_adapter_request, g_device_request;

// The adapter is stored even on failure, so null means failure. The library's message takes the
// place of the generic text that start_steps would write.
void on_adapter(WGPURequestAdapterStatus status, WGPUAdapter adapter, WGPUStringView message,
                void *p, void *) {
    if (status != WGPURequestAdapterStatus_Success)
        set_error_message("no graphics adapter", message);
    auto *r = static_cast<request *>(p);
    r->object = adapter;
    r->done = true;
}

void on_device(WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView message, void *p,
               void *) {
    if (status != WGPURequestDeviceStatus_Success)
        set_error_message("no graphics device", message);
    auto *r = static_cast<request *>(p);
    r->object = device;
    r->done = true;
}

// Both this and releasing the device run under the GPU lock. g_releasing keeps the loss caused by
// release_core from being recorded as an error.
void on_device_lost(WGPUDevice const *, WGPUDeviceLostReason, WGPUStringView message, void *,
                    void *) {
    if (g_releasing)
        return;
    set_error_message("the GPU went away", message);
    // Setting -1 makes later gpu_start calls return false, so no import uses the lost device
    // again.
    g_state = -1;
    g_device_lost = true;
}

// Errors outside any error scope only set the last error text. They fail no call.
void on_uncaptured_error(WGPUDevice const *, WGPUErrorType, WGPUStringView message, void *,
                         void *) {
    set_error_message("GPU", message);
}

void on_wgpu_log(WGPULogLevel level, WGPUStringView message, void *) {
    // Lets through only Warn and Error, which are the levels below Info. Lines with no text are
    // skipped.
    if (level >= WGPULogLevel_Info || !message.data)
        return;
    char line[600];
    size_t n = view_length(message, 500);
    snprintf(line, sizeof line, "QUARN GPU: %.*s", int(n), message.data);
    log_text(line);
    // Error lines also become the last error. They are written directly rather than through
    // set_error_text, so the line is not logged twice.
    if (level == WGPULogLevel_Error) {
        size_t m = view_length(message, 511);
        std::lock_guard<std::mutex> hold(g_error_lock);
        memcpy(g_error, message.data, m);
        g_error[m] = 0;
    }
}

// Waits for a start-up request's answer, letting the instance process its events.
void wait_request(const request *r) {
    // No device exists yet, so only instance events are processed. A time-out sets no text, and
    // the caller supplies one if g_error is still empty.
    int64_t start = now_ns();
    while (!r->done && now_ns() - start <= g_wait_ns)
        w.InstanceProcessEvents(g_instance);
}

// Lets start_steps keep a specific message from a callback instead of writing over it with generic
// text.
bool error_empty() {
    std::lock_guard<std::mutex> hold(g_error_lock);
    return g_error[0] == 0;
}

// Releases whatever the start made before it failed, so a failed start leaves nothing behind.
void release_core() {
    // Releases children before their parents: query resources, then queue, device, adapter and
    // instance. Every pointer is nulled, so a second call releases nothing.
    g_releasing = true;
    if (g_queries)
        w.QuerySetRelease(g_queries);
    if (g_query_resolve)
        w.BufferRelease(g_query_resolve);
    g_queries = nullptr;
    g_query_resolve = nullptr;
    g_has_timestamps = false;
    if (g_queue)
        w.QueueRelease(g_queue);
    if (g_device)
        w.DeviceRelease(g_device);
    if (g_adapter)
        w.AdapterRelease(g_adapter);
    if (g_instance)
        w.InstanceRelease(g_instance);
    g_queue = nullptr;
    g_device = nullptr;
    g_adapter = nullptr;
    g_instance = nullptr;
    g_releasing = false;
}

bool load_library() {
    // RTLD_NOW binds every symbol at load time. The handle is kept open for the life of the
    // process.
    void *lib = dlopen("libwgpu_native.so", RTLD_NOW);
    if (!lib)
        return false;
    void *p;
#define GPU_RESOLVE(name, result, params)                                                          \
    if (!(p = dlsym(lib, "wgpu" #name)))                                                           \
        return false;                                                                              \
    w.name = reinterpret_cast<WGPUProc##name>(p);
    // Looks up each entry under its name with "wgpu" in front, so CreateInstance becomes
    // wgpuCreateInstance. The first missing symbol fails the load.
    WGPU_BRIDGE_FUNCTIONS(GPU_RESOLVE)
#undef GPU_RESOLVE
    return true; // never unloaded
}

WGPUInstance create_instance() {
    // The variable may name vulkan, dx12 or metal. Any other value, or none, leaves mask at 0 and
    // uses the library's default choice.
    const char *backend = getenv("QUARN_GPU_BACKEND");
    WGPUInstanceBackend mask = 0;
    if (backend && !strcmp(backend, "vulkan"))
        mask = WGPUInstanceBackend_Vulkan;
    else if (backend && !strcmp(backend, "dx12"))
        mask = WGPUInstanceBackend_DX12;
    else if (backend && !strcmp(backend, "metal"))
        mask = WGPUInstanceBackend_Metal;
    if (mask) {
        // Zeroed well past the newest extras structure: the library reads all of its own.
        union {
            WGPUInstanceExtras extras;
            uint8_t bytes[256];
        } x;
        memset(&x, 0, sizeof x);
        x.extras.chain.sType = WGPUSType_InstanceExtras;
        x.extras.backends = mask;
        WGPUInstanceDescriptor d{};
        d.nextInChain = &x.extras.chain;
        // If the chosen backend gives no instance, the default instance below is tried instead.
        if (WGPUInstance i = w.CreateInstance(&d))
            return i;
    }
    return w.CreateInstance(nullptr);
}

void make_timestamp_resources() {
    // Both creations run under one error scope. A validation error or a null object turns
    // timestamps off rather than failing the start.
    scope_push();
    WGPUQuerySetDescriptor qd{};
    qd.type = WGPUQueryType_Timestamp;
    qd.count = 64;
    g_queries = w.DeviceCreateQuerySet(g_device, &qd);
    WGPUBufferDescriptor bd{};
    bd.usage = WGPUBufferUsage_QueryResolve | WGPUBufferUsage_CopySrc;
    bd.size = 8192;
    g_query_resolve = w.DeviceCreateBuffer(g_device, &bd);
    if (!scope_pop("timestamp queries") || !g_queries || !g_query_resolve) {
        if (g_queries)
            w.QuerySetRelease(g_queries);
        if (g_query_resolve)
            w.BufferRelease(g_query_resolve);
        g_queries = nullptr;
        g_query_resolve = nullptr;
        g_has_timestamps = false;
        return;
    }
    // A period of 0 or less is replaced by 1.0, so anything that scales by it never multiplies by
    // 0.
    float period = w.QueueGetTimestampPeriod(g_queue);
    g_timestamp_period = period > 0 ? double(period) : 1.0;
}

const char *backend_name(WGPUBackendType t) {
    switch (t) {
    case WGPUBackendType_D3D11: return "D3D11";
    case WGPUBackendType_D3D12: return "D3D12";
    case WGPUBackendType_Metal: return "Metal";
    case WGPUBackendType_Vulkan: return "Vulkan";
    case WGPUBackendType_OpenGL: return "OpenGL";
    default: return "other";
    }
}

// Logs the adapter line; false when the adapter renders on the processor.
bool adapter_is_hardware() {
    // If the adapter info can't be read, the adapter is taken to be hardware and nothing is
    // logged.
    WGPUAdapterInfo info{};
    if (w.AdapterGetInfo(g_adapter, &info) != WGPUStatus_Success)
        return true;
    bool cpu = info.adapterType == WGPUAdapterType_CPU;
    if (g_host && g_host->gpu_log) {
        char line[256];
        snprintf(line, sizeof line, "QUARN GPU: %.*s (%.*s) on %s%s",
                 int(view_length(info.device, 255)), info.device.data ? info.device.data : "",
                 int(view_length(info.description, 255)),
                 info.description.data ? info.description.data : "", backend_name(info.backendType),
                 cpu ? " -- software rendering, not a graphics card" : "");
        log_text(line);
    }
    // Frees the strings the library filled in. info.device and info.description are not used after
    // this.
    w.AdapterInfoFreeMembers(info);
    return !cpu;
}

bool start_steps() {
    // Each step stores the error text before returning false. gpu_start then releases whatever was
    // made.
    if (!load_library()) {
        set_error_text(kNoLibrary);
        return false;
    }
    // Installed before the instance exists, so warnings from creating it are logged too.
    w.SetLogCallback(on_wgpu_log, nullptr);
    w.SetLogLevel(WGPULogLevel_Warn);
    g_instance = create_instance();
    if (!g_instance) {
        set_error_text("WebGPU wouldn't start");
        return false;
    }

    WGPURequestAdapterOptions options{};
    options.powerPreference = WGPUPowerPreference_HighPerformance;
    w.InstanceRequestAdapter(
        g_instance, &options,
        {nullptr, WGPUCallbackMode_AllowProcessEvents, on_adapter, &g_adapter_request, nullptr});
    wait_request(&g_adapter_request);
    g_adapter = static_cast<WGPUAdapter>(g_adapter_request.object);
    if (!g_adapter) {
        if (error_empty())
            set_error_text("there is no graphics card here that WebGPU can use");
        return false;
    }

    g_has_timestamps = w.AdapterHasFeature(g_adapter, WGPUFeatureName_TimestampQuery);
    g_has_first_instance = w.AdapterHasFeature(g_adapter, WGPUFeatureName_IndirectFirstInstance);
    g_has_f16 = w.AdapterHasFeature(g_adapter, WGPUFeatureName_ShaderF16);
    // Requests only features the adapter reports, so device creation never fails over a missing
    // feature. Three slots hold the three optional features.
    WGPUFeatureName features[3];
    size_t nfeatures = 0;
    if (g_has_f16)
        features[nfeatures++] = WGPUFeatureName_ShaderF16;
    if (g_has_timestamps)
        features[nfeatures++] = WGPUFeatureName_TimestampQuery;
    if (g_has_first_instance)
        features[nfeatures++] = WGPUFeatureName_IndirectFirstInstance;

    WGPUDeviceDescriptor d{};
    // The length is given explicitly and matches the label's 12 characters.
    d.label = {"QUARN module", 12};
    d.requiredFeatureCount = nfeatures;
    d.requiredFeatures = nfeatures ? features : nullptr;
    d.deviceLostCallbackInfo = {nullptr, WGPUCallbackMode_AllowProcessEvents, on_device_lost,
                                nullptr, nullptr};
    d.uncapturedErrorCallbackInfo = {nullptr, on_uncaptured_error, nullptr, nullptr};
    w.AdapterRequestDevice(
        g_adapter, &d,
        {nullptr, WGPUCallbackMode_AllowProcessEvents, on_device, &g_device_request, nullptr});
    wait_request(&g_device_request);
    g_device = static_cast<WGPUDevice>(g_device_request.object);
    if (!g_device) {
        if (error_empty())
            set_error_text("the graphics card wouldn't open a device");
        return false;
    }
    // The queue is taken before the timestamp resources, which need it for the timestamp period.
    g_queue = w.DeviceGetQueue(g_device);

    if (g_has_timestamps)
        make_timestamp_resources();

    // Runs after the device exists, so a software-only adapter still fails the start, and
    // gpu_start releases the device it made.
    if (!adapter_is_hardware()) {
        set_error_text("only software rendering here, so the module draws on the processor");
        return false;
    }
    std::lock_guard<std::mutex> hold(g_error_lock);
    // Clears warnings from start-up, so after success the last error is empty.
    g_error[0] = 0;
    return true;
}

} // namespace

bool gpu_start() {
    // Only the first call does the work. Later calls report the stored outcome: 1 gives true, and
    // -1 gives false.
    if (g_state != 0)
        return g_state == 1;
    // Set to -1 before the steps run, so a failed start is never tried again.
    g_state = -1;
    if (!start_steps()) {
        // Releases only when an instance exists. Earlier failures created no library objects.
        if (g_instance) // a library was loaded
            release_core();
        return false;
    }
    g_state = 1;
    return true;
}

// ---- the object table ----

void release_object(uint32_t kind, void *o) {
    // Unknown kinds, K_FREE among them, are ignored.
    switch (kind) {
    case K_BUFFER: w.BufferRelease(static_cast<WGPUBuffer>(o)); break;
    case K_TEXTURE: w.TextureRelease(static_cast<WGPUTexture>(o)); break;
    case K_SAMPLER: w.SamplerRelease(static_cast<WGPUSampler>(o)); break;
    case K_SHADER: w.ShaderModuleRelease(static_cast<WGPUShaderModule>(o)); break;
    case K_RENDER_PIPELINE: w.RenderPipelineRelease(static_cast<WGPURenderPipeline>(o)); break;
    case K_COMPUTE_PIPELINE: w.ComputePipelineRelease(static_cast<WGPUComputePipeline>(o)); break;
    case K_BIND_GROUP: w.BindGroupRelease(static_cast<WGPUBindGroup>(o)); break;
    case K_BUNDLE: w.RenderBundleRelease(static_cast<WGPURenderBundle>(o)); break;
    }
}

// Takes the lowest free slot from 1 upward. When the table is full it records an error and returns
// 0, and the object is not released here.
int32_t new_handle(uint32_t kind, void *object, uint64_t bytes) {
    for (int32_t h = 1; h < kObjects; h++) {
        if (g_objects[h].kind != K_FREE)
            continue;
        g_objects[h] = gpu_object{};
        g_objects[h].kind = kind;
        g_objects[h].object = object;
        g_objects[h].bytes = bytes;
        g_total_bytes += bytes;
        return h;
    }
    set_error_text("too many GPU objects at once");
    return 0;
}

void release_entry(int32_t h) {
    // Releases the entry's views before the object they come from.
    gpu_object &e = g_objects[h];
    if (e.view)
        w.TextureViewRelease(e.view);
    if (e.second_view)
        w.TextureViewRelease(e.second_view);
    release_object(e.kind, e.object);
    // The subtraction is clamped, so the total can't wrap below zero.
    g_total_bytes -= std::min(g_total_bytes, e.bytes);
    // A value-initialised entry marks the slot as free for new_handle again.
    e = gpu_object{};
}

bool locks_ready() { return g_lock_ready; }

void end_passes() {
    // Each pass is ended before it is released, and its pointer is cleared, so calling this twice
    // is harmless.
    if (g_render_pass) {
        w.RenderPassEncoderEnd(g_render_pass);
        w.RenderPassEncoderRelease(g_render_pass);
        g_render_pass = nullptr;
    }
    if (g_compute_pass) {
        w.ComputePassEncoderEnd(g_compute_pass);
        w.ComputePassEncoderRelease(g_compute_pass);
        g_compute_pass = nullptr;
    }
}

// Created on first use and shared until released. It returns null if the library could not create
// it.
WGPUCommandEncoder shared_encoder() {
    if (!g_encoder)
        g_encoder = w.DeviceCreateCommandEncoder(g_device, nullptr);
    return g_encoder;
}

// ---- module memory ----

bool module_name(uint32_t offset, const char **text, size_t *length) {
    // Needs at least one byte in memory at offset. Otherwise the name is rejected.
    const char *p = reinterpret_cast<const char *>(module_range(offset, 1));
    if (!p)
        return false;
    // Most names end within a few bytes: look in growing prefixes that lie in memory. When the
    // memory ends first, find exactly where (it only grows) and look up to there.
    uint64_t valid = 1, probe = 64;
    // Example: a 10-byte name. The single first byte holds no NUL, 64 bytes lie in memory, so
    // valid becomes 64 and memchr then finds the NUL at 10.
    while (!memchr(p, 0, size_t(valid)) && module_range(offset, probe)) {
        valid = probe;
        probe *= 2;
    }
    const void *nul = memchr(p, 0, size_t(valid));
    if (!nul) {
        // Example: memory ends 100 bytes past offset and there is no NUL in the first 64. The
        // binary search narrows 64..128 down to lo = 100, and the NUL is then sought in those 100
        // bytes.
        uint64_t lo = valid, hi = probe; // lo lies in memory, hi does not
        while (hi - lo > 1) {
            uint64_t mid = lo + (hi - lo) / 2;
            if (module_range(offset, mid))
                lo = mid;
            else
                hi = mid;
        }
        nul = memchr(p, 0, size_t(lo));
        // No NUL before the end of memory means the name is rejected.
        if (!nul)
            return false;
    }
    *text = p;
    *length = size_t(static_cast<const char *>(nul) - p);
    return true;
}

// ---- formats ----

WGPUTextureFormat format_of(int64_t code) {
    // Maps codes 0 to 6 to formats. Any other code gives Undefined.
    static const WGPUTextureFormat k[7] = {
        WGPUTextureFormat_RGBA8Unorm,  WGPUTextureFormat_BGRA8Unorm,  WGPUTextureFormat_R8Unorm,
        WGPUTextureFormat_R32Float,    WGPUTextureFormat_RGBA16Float, WGPUTextureFormat_RGBA32Float,
        WGPUTextureFormat_Depth32Float};
    return code >= 0 && code <= 6 ? k[code] : WGPUTextureFormat_Undefined;
}

uint32_t format_bytes(int32_t code) {
    // Gives the bytes per texel of format_of(code). Example: code 4, RGBA16Float, has 4 channels
    // of 2 bytes each, so 8. Unknown codes give 0.
    static const uint32_t k[7] = {4, 4, 1, 4, 8, 16, 4};
    return code >= 0 && code <= 6 ? k[code] : 0;
}

// ---- imports of this file ----

const char *host_gpu_available(void *, const Val *, Val *r) {
    // Is the one import that starts the bridge. It answers 1 or 0.
    std::lock_guard<std::mutex> hold(g_lock);
    r->i32 = gpu_start() ? 1 : 0;
    return nullptr;
}

// Copies up to max bytes of the last error (no NUL); it never starts the GPU.
const char *host_gpu_error(void *, const Val *a, Val *r) {
    // Arguments: a[0] is the module offset of the buffer and a[1] the most bytes to copy. The
    // result is the count copied.
    int32_t max = a[1].i32;
    r->i32 = 0;
    if (max <= 0)
        return nullptr;
    std::unique_lock<std::mutex> hold(g_lock);
    char error[512];
    copy_error(error, sizeof error);
    size_t n = std::min(strlen(error), size_t(max));
    uint8_t *p = module_range(u32(a[0]), n);
    if (!p) {
        // The GPU lock is released before trap runs.
        hold.unlock();
        return trap("gpu_error: buffer out of bounds");
    }
    memcpy(p, error, n);
    r->i32 = int32_t(n);
    return nullptr;
}

// Acts only on a running bridge (it never starts it), and never on the screen texture.
const char *host_gpu_release(void *, const Val *a, Val *) {
    // A bad, free or screen handle is ignored without any error.
    int32_t h = a[0].i32;
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_state == 1 && h >= 1 && h < kObjects && g_objects[h].kind != K_FREE && h != g_screen)
        release_entry(h);
    return nullptr;
}

namespace {

// nparams and nresults count i32 values, since gpu_definer defines all-i32 types.
struct gpu_import_def {
    const char *name;
    int nparams, nresults;
    wrt::HostFunc fn;
};

// Registration follows this order. Every entry is looked up by name in module "quarn".
const gpu_import_def k_gpu_imports[] = {
    {"gpu_available", 0, 1, host_gpu_available},
    {"gpu_error", 2, 1, host_gpu_error},
    {"gpu_buffer", 2, 1, host_gpu_buffer},
    {"gpu_buffer_write", 4, 0, host_gpu_buffer_write},
    {"gpu_buffer_read", 4, 1, host_gpu_buffer_read},
    {"gpu_texture", 4, 1, host_gpu_texture},
    {"gpu_texture_write", 7, 0, host_gpu_texture_write},
    {"gpu_sampler", 2, 1, host_gpu_sampler},
    {"gpu_shader", 2, 1, host_gpu_shader},
    {"gpu_render_pipeline", 4, 1, host_gpu_render_pipeline},
    {"gpu_compute_pipeline", 2, 1, host_gpu_compute_pipeline},
    {"gpu_bind_group", 4, 1, host_gpu_bind_group},
    {"gpu_release", 1, 0, host_gpu_release},
    {"gpu_screen", 2, 1, host_gpu_screen},
    {"gpu_pass", 4, 0, host_gpu_pass},
    {"gpu_compute_pass", 0, 0, host_gpu_compute_pass},
    {"gpu_pipeline", 1, 0, host_gpu_pipeline},
    {"gpu_bind", 2, 0, host_gpu_bind},
    {"gpu_vertices", 3, 0, host_gpu_vertices},
    {"gpu_indices", 3, 0, host_gpu_indices},
    {"gpu_draw", 4, 0, host_gpu_draw},
    {"gpu_draw_indexed", 5, 0, host_gpu_draw_indexed},
    {"gpu_dispatch", 3, 0, host_gpu_dispatch},
    {"gpu_end", 0, 0, host_gpu_end},
    {"gpu_submit", 0, 0, host_gpu_submit},
    {"gpu_present", 1, 0, host_gpu_present},
    {"gpu_features", 0, 1, host_gpu_features},
    {"gpu_texture_mips", 5, 1, host_gpu_texture_mips},
    {"gpu_texture_write_mip", 8, 0, host_gpu_texture_write_mip},
    {"gpu_generate_mips", 1, 0, host_gpu_generate_mips},
    {"gpu_sampler_ex", 4, 1, host_gpu_sampler_ex},
    {"gpu_draw_indirect", 4, 0, host_gpu_draw_indirect},
    {"gpu_render_pipeline_targets", 6, 1, host_gpu_render_pipeline_targets},
    {"gpu_pass_targets", 5, 0, host_gpu_pass_targets},
    {"gpu_viewport", 4, 0, host_gpu_viewport},
    {"gpu_scissor", 4, 0, host_gpu_scissor},
    {"gpu_time_pass", 1, 0, host_gpu_time_pass},
    {"gpu_times", 2, 1, host_gpu_times},
    {"gpu_bundle_begin", 3, 0, host_gpu_bundle_begin},
    {"gpu_bundle_end", 0, 1, host_gpu_bundle_end},
    {"gpu_bundle_run", 1, 0, host_gpu_bundle_run},
};
// Keeps the table at the 41 imports gpu_register promises.
static_assert(sizeof k_gpu_imports / sizeof k_gpu_imports[0] == 41, "41 GPU imports");

} // namespace
} // namespace gpu

using namespace gpu;

bool gpu_register(const gpu_host *host, gpu_definer define) {
    g_host = host;
    // Set before any import is defined, so locks_ready and gpu_stop see a registered bridge.
    g_lock_ready = true; // the locks are static objects, ready from the start
    for (const gpu_import_def &g : k_gpu_imports)
        if (!define("quarn", g.name, g.nparams, g.nresults, g.fn))
            return false;
    return true;
}

wrt::HostFunc gpu_import(const char *name) {
    // A linear search by exact name, for tests and tools.
    for (const gpu_import_def &g : k_gpu_imports)
        if (!strcmp(g.name, name))
            return g.fn;
    return nullptr;
}

void gpu_stop() {
    // Without a registration there is nothing to release.
    if (!g_lock_ready)
        return;
    std::lock_guard<std::mutex> hold(g_lock);
    // After a device loss the objects are still there to release.
    if (g_state != 1 && !g_device)
        return;
    // Passes are ended before the encoder that holds them is released. Table entries, frames and
    // mip state go before the device that owns them.
    end_passes();
    dt_drop_all();
    if (g_bundle)
        w.RenderBundleEncoderRelease(g_bundle);
    if (g_encoder)
        w.CommandEncoderRelease(g_encoder);
    g_bundle = nullptr;
    g_encoder = nullptr;
    // Releases every entry, the screen texture too, which host_gpu_release never releases.
    for (int32_t h = 1; h < kObjects; h++)
        if (g_objects[h].kind != K_FREE)
            release_entry(h);
    g_screen = 0;
    release_frames();
    release_mip_state();
    release_core();
    // Since gpu_start works only from state 0, setting -1 keeps the bridge off for good.
    g_state = -1;
}
