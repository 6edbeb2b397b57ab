// fake_wgpu.cc - the test double libwgpu_native.so (see fake_wgpu.h).
// Built with FAKE_WITHOUT_SUBMIT_FOR_INDEX it lacks one of the functions the bridge resolves.
#include "fake_wgpu.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>

// Gives every wgpu* entry point C linkage and default visibility, so the bridge finds these
// functions by name in the built library.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using fake::INJ_LOG;
using fake::INJ_LOSE_DEVICE;
using fake::INJ_MAP_ABORTED;
using fake::INJ_MAP_ERROR;
using fake::INJ_NULL;
using fake::INJ_SILENT;
using fake::INJ_VALIDATION;

// One kind per handle type. use() compares a handle's kind with the kind the caller expects, and
// live_report counts live objects per kind. T_TYPES is the count of kinds and must stay last.
enum Type {
    T_INSTANCE,
    T_ADAPTER,
    T_DEVICE,
    T_QUEUE,
    T_BUFFER,
    T_TEXTURE,
    T_VIEW,
    T_SAMPLER,
    T_SHADER,
    T_RENDER_PIPELINE,
    T_COMPUTE_PIPELINE,
    T_LAYOUT,
    T_BIND_GROUP,
    T_ENCODER,
    T_COMMAND_BUFFER,
    T_RENDER_PASS,
    T_COMPUTE_PASS,
    T_QUERY_SET,
    T_BUNDLE_ENCODER,
    T_BUNDLE,
    T_SURFACE,
    T_TYPES
};
// Indexed by Type, so its order must follow the enumeration exactly. It supplies the kind names in
// problem texts and in the live report.
const char *const k_type_names[T_TYPES] = {"Instance",
                                           "Adapter",
                                           "Device",
                                           "Queue",
                                           "Buffer",
                                           "Texture",
                                           "TextureView",
                                           "Sampler",
                                           "ShaderModule",
                                           "RenderPipeline",
                                           "ComputePipeline",
                                           "BindGroupLayout",
                                           "BindGroup",
                                           "CommandEncoder",
                                           "CommandBuffer",
                                           "RenderPassEncoder",
                                           "ComputePassEncoder",
                                           "QuerySet",
                                           "RenderBundleEncoder",
                                           "RenderBundle",
                                           "Surface"};

// Base of every handle handed across the C API. A handle is a pointer to one of these objects,
// which lets use() read its kind back. release() clears alive but keeps the object, and later
// calls treat an object whose valid flag is false as an error object.
struct Obj {
    Type type;
    bool alive = true;
    bool valid = true; // an error object (its creation reported an error)
    explicit Obj(Type t) : type(t) {}
    virtual ~Obj() = default;
};

// Bytes come from calloc with one spare byte (size + 1), so even a zero-size buffer has non-null
// data. run() and buffer_bytes read null data as a released buffer.
struct Buffer : Obj {
    uint8_t *data = nullptr;
    uint64_t size = 0;
    WGPUBufferUsage usage = 0;
    // MapAsync sets map_pending when it accepts a request, and the answer clears it and sets
    // mapped. A new MapAsync fails while either flag is set, so one buffer never has two mappings
    // at once.
    bool mapped = false, map_pending = false;
    // MapAsync compares this index with g_completed; while it is ahead, the map answer waits in
    // g_gpu_waiting until complete() reaches it.
    uint64_t busy_until = 0; // the last submission that writes it
    // The window the last successful map covered. GetConstMappedRange hands out only subranges of
    // it.
    size_t map_offset = 0, map_size = 0;
    Buffer() : Obj(T_BUFFER) {}
};
// levels holds one allocation per mip level and level_size holds its byte count. An invalid
// texture gets no levels at all.
struct Texture : Obj {
    WGPUTextureDescriptor desc{};
    // Bytes per texel, from texel_size(). An invalid texture and a surface texture both get 4, so
    // index arithmetic stays defined for them.
    uint32_t texel = 4;
    std::vector<uint8_t *> levels; // zeroed on demand by the system (calloc), even for 256 MiB
    std::vector<size_t> level_size;
    Texture() : Obj(T_TEXTURE) {}
};
// texture is null when the view was made from a bad texture handle. base is the view's first mip
// level, and a colour attachment records it as the level that a clear writes.
struct View : Obj {
    Texture *texture = nullptr;
    uint32_t base = 0;
    View() : Obj(T_VIEW) {}
};
// One command recorded by an encoder and executed by run() at submission. Which fields count
// depends on kind: COPY_BB uses the buffers, offsets and size; COPY_TB uses tex, buf and extent;
// RESOLVE uses dst, src_offset as the first query, size as the query count, and dst_offset; PASS
// uses pass.
struct Cmd {
    enum Kind { COPY_BB, COPY_TB, RESOLVE, PASS } kind;
    Buffer *src = nullptr, *dst = nullptr;
    uint64_t src_offset = 0, dst_offset = 0, size = 0;
    WGPUTexelCopyTextureInfo tex{};
    WGPUTexelCopyBufferInfo buf{};
    WGPUExtent3D extent{};
    size_t pass = 0; // index into rec.passes
};
// Copy, resolve and pass-begin calls append to cmds. Each new error overwrites the stored text, so
// Finish reports only the last one. begin_pass sets in_pass and end_pass clears it.
struct Encoder : Obj {
    std::vector<Cmd> cmds;
    std::string error; // reported at Finish, as the real library does
    bool finished = false, in_pass = false;
    Encoder() : Obj(T_ENCODER) {}
};
// Holds a copy of the encoder's commands made at Finish. The submitted flag lets a second
// submission of the same buffer be reported.
struct CommandBuffer : Obj {
    std::vector<Cmd> cmds;
    bool submitted = false;
    CommandBuffer() : Obj(T_COMMAND_BUFFER) {}
};
// Serves both render and compute passes, with the Obj kind telling them apart. index points into
// rec.passes, where each pass command appends its text.
struct Pass : Obj {
    Encoder *encoder = nullptr;
    size_t index = 0;
    bool ended = false;
    explicit Pass(Type t) : Obj(t) {}
};
// Only the first error that reaches a scope is kept. Pop hands it back as a validation error.
struct Scope {
    WGPUErrorFilter filter;
    std::string error;
};
// Both callback infos are copied from the device descriptor. lost_fired makes lose_device queue
// the device-lost answer at most once.
struct Device : Obj {
    std::vector<Scope> scopes;
    WGPUDeviceLostCallbackInfo lost{};
    WGPUUncapturedErrorCallbackInfo uncaptured{};
    bool lost_fired = false;
    Device() : Obj(T_DEVICE) {}
};

// All that a test can see and steer: the script, the records, the injections and the problems.
// fake_state() hands it out.
fake::State g_state;
// live_report and live_count walk this list and count the entries still alive.
std::vector<Obj *> g_objects; // every object ever made; never freed, so a stale handle stays unique
// Answers to callbacks wait here. Only deliver(), called from InstanceProcessEvents and
// DevicePoll, runs them, so no callback ever runs inside the call that caused it.
std::deque<std::function<void()>> g_pending;
// release_held() moves these answers into g_pending in their original order.
std::deque<std::function<void()>> g_held; // answers held back by INJ_SILENT
// Set when RequestDevice makes a device, before its answer is delivered, and cleared by
// DeviceRelease. report() and lose_device act on this device only.
Device *g_device;
WGPULogCallback g_log_cb;
void *g_log_ud;
// g_completed never exceeds g_submission. The two stay equal unless the script asks for a slow
// GPU.
uint64_t g_submission, g_completed; // submissions made, and completed by the GPU
// Mapping answers waiting for the submission that writes their buffer (a slow GPU).
std::deque<std::pair<uint64_t, std::function<void()>>> g_gpu_waiting;
// live_count adds this count, so info members that were never freed keep the live total above
// zero.
int g_info_strings; // AdapterInfo members handed out and not freed
// Counted in live_count and live_report in the same way as AdapterInfo members.
int g_caps_members; // SurfaceCapabilities members handed out and not freed

// Records caller misuse for the test to inspect. Only the first 100 problems are kept; any later
// ones are dropped.
void problem(const std::string &text) {
    if (g_state.problems.size() < 100)
        g_state.problems.push_back(text);
}

// Objects are never freed, so that a stale handle stays recognisable; a leak checker is told.
extern "C" void __lsan_ignore_object(const void *) __attribute__((weak));
// Registers the object in g_objects. __lsan_ignore_object is a weak symbol that stays null unless
// the leak-sanitizer runtime is linked, hence the check before calling it.
template <class T> T *keep(T *o) {
    g_objects.push_back(o);
    if (__lsan_ignore_object)
        __lsan_ignore_object(o);
    return o;
}
// Default-constructs T and then overwrites the kind with t. t must be the kind that use<T> will
// later ask for, or every use of the handle reports a kind mismatch.
template <class T> T *make(Type t) {
    T *o = new T();
    o->type = t;
    return keep(o);
}
// Pass and Obj have no default constructor, so these specialisations pass the kind to their
// constructors instead.
template <> Pass *make<Pass>(Type t) { return keep(new Pass(t)); }
template <> Obj *make<Obj>(Type t) { return keep(new Obj(t)); }

// The object behind a handle the caller passed, checked for its kind and life.
template <class T> T *use(void *handle, Type t, const char *fn, bool may_be_null = false) {
    // A null handle is reported unless the caller allows null (optional bind-group members do).
    // Either way callers receive null and skip their work.
    if (!handle) {
        if (!may_be_null)
            problem(std::string(fn) + ": null " + k_type_names[t]);
        return nullptr;
    }
    // The handle is read as an Obj, which assumes it came from make(); only then are the kind and
    // alive fields meaningful.
    Obj *o = static_cast<Obj *>(handle);
    // A handle of the wrong kind yields null, so the caller behaves as if it had received no
    // object at all.
    if (o->type != t) {
        problem(std::string(fn) + ": a " + k_type_names[o->type] + " passed as " + k_type_names[t]);
        return nullptr;
    }
    // A released object is still returned after the problem is recorded, so callers can inspect
    // it. release() relies on this to detect a double release.
    if (!o->alive)
        problem(std::string(fn) + ": use after release of a " + k_type_names[t]);
    return static_cast<T *>(o);
}

// Marks the object dead and frees its bytes; the object itself stays in g_objects.
void release(void *handle, Type t, const char *fn) {
    Obj *o = use<Obj>(handle, t, fn);
    if (!o)
        return;
    // A second release records two problems: "use after release" from use() and then "double
    // release".
    if (!o->alive) {
        problem(std::string(fn) + ": double release");
        return;
    }
    o->alive = false;
    // The object itself is kept (a stale handle stays recognisable); its bytes are not.
    if (t == T_BUFFER) {
        Buffer *b = static_cast<Buffer *>(o);
        free(b->data);
        b->data = nullptr;
    } else if (t == T_TEXTURE) {
        Texture *x = static_cast<Texture *>(o);
        for (uint8_t *&l : x->levels)
            free(l), l = nullptr;
    }
}

// Only AllowProcessEvents is accepted, because answers run solely when the caller pumps
// InstanceProcessEvents or DevicePoll.
void check_mode(WGPUCallbackMode mode, const char *fn) {
    if (mode != WGPUCallbackMode_AllowProcessEvents)
        problem(std::string(fn) + ": callback mode " + std::to_string(mode));
}

// The view points into s, so s must outlive its use. The queued lambdas capture their own copies
// of their strings, which live for the whole callback.
WGPUStringView sv(const std::string &s) { return {s.c_str(), s.size()}; }
// A null data pointer gives an empty string. A length of WGPU_STRLEN means the text is
// NUL-terminated.
std::string str(WGPUStringView v) {
    if (!v.data)
        return {};
    return v.length == WGPU_STRLEN ? std::string(v.data) : std::string(v.data, v.length);
}

// A validation error: into the innermost scope, else to the uncaptured-error callback.
void report(const std::string &text) {
    // With no live device the error is dropped, since there is neither a scope nor an
    // uncaptured-error callback to receive it.
    if (!g_device || !g_device->alive)
        return;
    // The innermost scope takes the error whatever its filter, and keeps it only if it has none
    // yet. Example: two errors inside one scope, and pop reports the first.
    if (!g_device->scopes.empty()) {
        Scope &s = g_device->scopes.back();
        if (s.error.empty())
            s.error = text;
        return;
    }
    // The callback info is copied by value and queued, so the callback runs at the next pump, not
    // inside the failing call.
    WGPUUncapturedErrorCallbackInfo cb = g_device->uncaptured;
    if (!cb.callback)
        return;
    Device *d = g_device;
    // The device handle passed to the callback points at a local variable that lives for the
    // duration of the call.
    g_pending.push_back([cb, d, text] {
        WGPUDevice h = reinterpret_cast<WGPUDevice>(d);
        cb.callback(&h, WGPUErrorType_Validation, sv(text), cb.userdata1, cb.userdata2);
    });
}

// Does nothing unless a live device registered a lost callback that has not fired yet, so the loss
// is reported at most once per device, with reason Unknown.
void lose_device() {
    if (!g_device || g_device->lost_fired || !g_device->lost.callback)
        return;
    g_device->lost_fired = true;
    WGPUDeviceLostCallbackInfo cb = g_device->lost;
    Device *d = g_device;
    g_pending.push_back([cb, d] {
        WGPUDevice h = reinterpret_cast<WGPUDevice>(d);
        static const std::string m = "the device was lost for the test";
        cb.callback(&h, WGPUDeviceLostReason_Unknown, sv(m), cb.userdata1, cb.userdata2);
    });
}

// Counts the call, records it, and returns the failures injected into it.
// Benchmarks run the double without its records, which would only grow.
bool quiet() {
    // The environment variable is read once, on the first call, and the answer is cached for the
    // life of the process.
    static const bool q = getenv("FAKE_WGPU_NO_RECORD") != nullptr;
    return q;
}

// Each injection that names this function has nth decremented on every call and fires when nth
// reaches zero. Example: nth 2 skips the first call and fires on the second. A fired injection ORs
// its flags into the result and is removed.
unsigned enter(const char *fn) {
    if (g_state.record_calls && !quiet())
        g_state.rec.calls.push_back(fn);
    if (g_state.injections.empty())
        return 0;
    unsigned what = 0;
    for (size_t i = 0; i < g_state.injections.size(); i++) {
        fake::Injection &inj = g_state.injections[i];
        if (inj.fn != fn)
            continue;
        if (--inj.nth > 0)
            continue;
        what |= inj.what;
        // An injected log message goes straight to the log callback during the call, not through
        // g_pending.
        if (inj.what & INJ_LOG) {
            if (g_log_cb)
                g_log_cb(WGPULogLevel(inj.log_level), sv(inj.log_text), g_log_ud);
        }
        // After erasing, i is decremented (with unsigned wrap-around when i is 0) so that the
        // loop's increment lands on the entry that slid into this slot.
        g_state.injections.erase(g_state.injections.begin() + long(i));
        i--;
    }
    // Validation and device-loss effects happen once per call, even when several injections fire
    // together.
    if (what & INJ_VALIDATION)
        report(std::string("injected validation error in ") + fn);
    if (what & INJ_LOSE_DEVICE)
        lose_device();
    return what;
}

// The queue is swapped out first, so answers queued by a callback land in the fresh g_pending.
// Example: a RequestAdapter callback that calls RequestDevice receives its device on the following
// pump.
void deliver() {
    // Answers queued while answering wait for the next pump.
    std::deque<std::function<void()>> now;
    now.swap(g_pending);
    for (auto &f : now)
        f();
}

// Bytes per texel for the formats this double supports. 0 marks an unsupported format, which makes
// a texture invalid and makes a render pipeline target fail.
uint32_t texel_size(WGPUTextureFormat f) {
    switch (f) {
    case WGPUTextureFormat_R8Unorm: return 1;
    case WGPUTextureFormat_RGBA16Float: return 8;
    case WGPUTextureFormat_RGBA32Float: return 16;
    case WGPUTextureFormat_RGBA8Unorm:
    case WGPUTextureFormat_RGBA8UnormSrgb:
    case WGPUTextureFormat_BGRA8Unorm:
    case WGPUTextureFormat_BGRA8UnormSrgb:
    case WGPUTextureFormat_R32Float:
    case WGPUTextureFormat_Depth32Float: return 4;
    default: return 0;
    }
}

// Side length at a mip level, never below 1. Example: 100 at level 3 gives 100 >> 3 = 12; 5 at
// level 4 gives 0, which becomes 1.
uint32_t level_side(uint32_t side, uint32_t level) {
    uint32_t s = side >> level;
    return s ? s : 1;
}

// Converts a float to a half-float by truncating the mantissa. Biased exponents below 113 give
// signed zero, with no subnormals. Above 142 they give infinity, and NaN does too. Otherwise the
// exponent is rebiased by 127 - 15 = 112. Example: 1.0f has e = 127 and m = 0, giving 15 << 10 =
// 0x3C00.
uint16_t half_of(float f) {
    uint32_t x;
    memcpy(&x, &f, 4);
    uint32_t sign = (x >> 16) & 0x8000, e = (x >> 23) & 0xFF, m = x & 0x7FFFFF;
    if (e < 113)
        return uint16_t(sign);
    if (e > 142)
        return uint16_t(sign | 0x7C00);
    return uint16_t(sign | ((e - 112) << 10) | (m >> 13));
}

// Fills one texel with a clear colour in the texture's format.
void clear_texel(uint8_t *p, WGPUTextureFormat f, const WGPUColor &c) {
    // Clamps to [0, 1], scales by 255 and rounds half up. Example: 0.5 gives 127.5 + 0.5 = 128.
    auto u8 = [](double v) { return uint8_t(v <= 0 ? 0 : v >= 1 ? 255 : v * 255 + 0.5); };
    switch (f) {
    case WGPUTextureFormat_R8Unorm: p[0] = u8(c.r); break;
    // BGRA formats store blue in the first byte.
    case WGPUTextureFormat_BGRA8Unorm:
    case WGPUTextureFormat_BGRA8UnormSrgb:
        p[0] = u8(c.b), p[1] = u8(c.g), p[2] = u8(c.r), p[3] = u8(c.a);
        break;
    case WGPUTextureFormat_R32Float: {
        float v = float(c.r);
        memcpy(p, &v, 4);
        break;
    }
    case WGPUTextureFormat_RGBA32Float: {
        float v[4] = {float(c.r), float(c.g), float(c.b), float(c.a)};
        memcpy(p, v, 16);
        break;
    }
    case WGPUTextureFormat_RGBA16Float: {
        uint16_t v[4] = {half_of(float(c.r)), half_of(float(c.g)), half_of(float(c.b)),
                         half_of(float(c.a))};
        memcpy(p, v, 8);
        break;
    }
    // Every other format is written as four RGBA bytes.
    default: p[0] = u8(c.r), p[1] = u8(c.g), p[2] = u8(c.b), p[3] = u8(c.a);
    }
}

// Executes one recorded command at the moment of submission, changing the bytes that the test
// reads back.
void run(const Cmd &c) {
    // Work recorded on an object released since is dropped: the double keeps no bytes for it.
    if ((c.src && !c.src->data) || (c.dst && !c.dst->data) ||
        (c.kind == Cmd::COPY_TB &&
         (!reinterpret_cast<Buffer *>(c.buf.buffer)->data ||
          !reinterpret_cast<Texture *>(c.tex.texture)->levels[c.tex.mipLevel])))
        return;
    switch (c.kind) {
    case Cmd::COPY_BB:
        // memmove, because source and destination may be the same buffer with overlapping ranges;
        // recording does not forbid that.
        memmove(c.dst->data + c.dst_offset, c.src->data + c.src_offset, c.size);
        break;
    case Cmd::COPY_TB: {
        Texture *t = reinterpret_cast<Texture *>(c.tex.texture);
        uint8_t *lv = t->levels[c.tex.mipLevel];
        uint32_t lw = level_side(t->desc.size.width, c.tex.mipLevel);
        uint8_t *out = reinterpret_cast<Buffer *>(c.buf.buffer)->data + c.buf.layout.offset;
        // Texture rows are packed lw texels wide, while buffer rows are bytesPerRow apart.
        // Example: RGBA8, width 4, origin (1, 2): the first row is read from byte (2 * 4 + 1) * 4
        // = 36 of the level.
        for (uint32_t y = 0; y < c.extent.height; y++)
            memcpy(out + uint64_t(y) * c.buf.layout.bytesPerRow,
                   lv + (uint64_t(c.tex.origin.y + y) * lw + c.tex.origin.x) * t->texel,
                   uint64_t(c.extent.width) * t->texel);
        break;
    }
    // Example: query 5 lies in pair 2, whose begin value is 2100. Query 5 is odd, so it is an end
    // value: 2250, or 2090 when bit 2 of backwards_pairs is set. Each value is written as 8 bytes
    // at dst_offset + i * 8.
    case Cmd::RESOLVE: // pair s: begin 1000 s + 100, end 150 ticks later (or 10 before)
        for (uint64_t i = 0; i < c.size; i++) {
            uint64_t q = c.src_offset + i, pair = q / 2;
            uint64_t v = 1000 * pair + 100;
            if (q % 2)
                v = (g_state.script.backwards_pairs >> pair) & 1 ? v - 10 : v + 150;
            memcpy(c.dst->data + c.dst_offset + i * 8, &v, 8);
        }
        break;
    // Only colour attachments with a Clear load op change bytes, and every texel of the attached
    // level is overwritten. Draws produce no pixels.
    case Cmd::PASS: {
        const fake::PassRecord &p = g_state.rec.passes[c.pass];
        for (const auto &col : p.colors) {
            if (col.load != WGPULoadOp_Clear)
                continue;
            Texture *t = static_cast<Texture *>(col.texture);
            if (!t || !t->levels[col.level])
                continue;
            for (size_t off = 0; off + t->texel <= t->level_size[col.level]; off += t->texel)
                clear_texel(t->levels[col.level] + off, t->desc.format, col.clear);
        }
        break;
    }
    }
}

// The buffer a command writes, which a mapping must wait for.
Buffer *written_by(const Cmd &c) {
    switch (c.kind) {
    case Cmd::COPY_BB:
    case Cmd::RESOLVE: return c.dst;
    case Cmd::COPY_TB: return reinterpret_cast<Buffer *>(c.buf.buffer);
    default: return nullptr;
    }
}

// Runs the work at once (the bytes are there), but on a slow GPU it counts as completed only
// when a waiting poll says so.
uint64_t submit(WGPUQueue q, size_t n, WGPUCommandBuffer const *cbs, const char *fn) {
    // The queue is only checked so that misuse is recorded; all queues share one submission
    // counter.
    use<Obj>(q, T_QUEUE, fn);
    g_state.rec.submits++;
    // The index advances even when nothing runs, for example when n is 0 or every command buffer
    // is invalid.
    uint64_t index = ++g_submission;
    // A fast GPU completes each submission at once. A slow one leaves g_completed behind until
    // complete() catches up.
    if (!g_state.script.slow_gpu)
        g_completed = index;
    for (size_t i = 0; i < n; i++) {
        CommandBuffer *cb = use<CommandBuffer>(cbs[i], T_COMMAND_BUFFER, fn);
        if (!cb)
            continue;
        // A command buffer is marked submitted before its validity is checked, so resubmitting an
        // invalid buffer is also reported as a double submission.
        if (cb->submitted) {
            report("a command buffer submitted twice");
            continue;
        }
        cb->submitted = true;
        if (!cb->valid) {
            // As the real library does: the error at Finish, then this one at the submission.
            report("a command buffer that is invalid was submitted");
            continue;
        }
        // Each command runs in recording order, and every buffer it writes is stamped with this
        // submission's index.
        for (const Cmd &c : cb->cmds) {
            run(c);
            if (Buffer *b = written_by(c))
                b->busy_until = index;
        }
    }
    return index;
}

// The GPU finishes the submissions up to this index: their mappings may answer.
void complete(uint64_t index) {
    // The index is clamped to the submissions made, and g_completed never decreases. Waiting map
    // answers with index <= g_completed move to g_pending in their order and run at the next
    // deliver().
    if (index > g_submission)
        index = g_submission;
    if (index > g_completed)
        g_completed = index;
    for (auto it = g_gpu_waiting.begin(); it != g_gpu_waiting.end();) {
        if (it->first <= g_completed) {
            g_pending.push_back(it->second);
            it = g_gpu_waiting.erase(it);
        } else {
            ++it;
        }
    }
}

// Written so that offset + size cannot overflow. Example: offset 8 with size UINT64_MAX passes the
// first test but fails size <= total - 8.
bool range_ok(uint64_t offset, uint64_t size, uint64_t total) {
    return offset <= total && size <= total - offset;
}

} // namespace

// ---- control ----

namespace {
// Produces text such as "Buffer 2, Texture 1, AdapterInfo members 1", with kinds in enumeration
// order. The string is empty when nothing is live.
std::string live_report() {
    int n[T_TYPES] = {};
    for (Obj *o : g_objects)
        if (o->alive)
            n[o->type]++;
    std::string s;
    for (int t = 0; t < T_TYPES; t++)
        if (n[t])
            s +=
                (s.empty() ? "" : ", ") + std::string(k_type_names[t]) + " " + std::to_string(n[t]);
    if (g_info_strings)
        s += (s.empty() ? "" : ", ") + std::string("AdapterInfo members ") +
             std::to_string(g_info_strings);
    if (g_caps_members)
        s += (s.empty() ? "" : ", ") + std::string("SurfaceCapabilities members ") +
             std::to_string(g_caps_members);
    return s;
}
// Held answers become ordinary pending answers and run at the next pump.
void release_held() {
    for (auto &f : g_held)
        g_pending.push_back(f);
    g_held.clear();
}
// The total of live objects plus unfreed AdapterInfo and SurfaceCapabilities members.
int live_count() {
    int n = g_info_strings + g_caps_members;
    for (Obj *o : g_objects)
        n += o->alive;
    return n;
}
// size is written only for a buffer handle. The returned pointer is null once the buffer has been
// released, because release frees its bytes.
uint8_t *buffer_bytes(WGPUBuffer b, uint64_t *size) {
    Buffer *o = reinterpret_cast<Buffer *>(b);
    if (!o || o->type != T_BUFFER)
        return nullptr;
    *size = o->size;
    return o->data;
}
// w and h receive the level's dimensions. The pointer is null for a released texture.
uint8_t *texture_bytes(WGPUTexture t, uint32_t level, uint32_t *w, uint32_t *h) {
    Texture *o = reinterpret_cast<Texture *>(t);
    if (!o || o->type != T_TEXTURE || level >= o->levels.size())
        return nullptr;
    *w = level_side(o->desc.size.width, level);
    *h = level_side(o->desc.size.height, level);
    return o->levels[level];
}
} // namespace

// Installs the control functions each time it is called and then hands the state out; tests reach
// those functions through the returned state.
EXPORT fake::State *fake_state() {
    g_state.live = live_report;
    g_state.live_count = live_count;
    g_state.buffer_bytes = buffer_bytes;
    g_state.texture_bytes = texture_bytes;
    g_state.lose_device = lose_device;
    g_state.release_held = release_held;
    return &g_state;
}

// ---- instance, adapter, device ----

EXPORT WGPUInstance wgpuCreateInstance(WGPUInstanceDescriptor const *d) {
    // Each CreateInstance reads FAKE_WGPU_SLOW_POLLS again. A non-numeric value gives 0 idle
    // polls, which leaves a waiting poll as the only way to complete work.
    enter("CreateInstance");
    if (const char *polls = getenv("FAKE_WGPU_SLOW_POLLS")) {
        g_state.script.slow_gpu = true;
        g_state.script.polls_to_complete = atoi(polls);
    }
    fake::Record &r = g_state.rec;
    r.instance_calls++;
    r.instance_with_descriptor.push_back(d != nullptr);
    // 0 stands for "no chain", whether the descriptor itself or its chain is missing.
    uint32_t stype = d && d->nextInChain ? uint32_t(d->nextInChain->sType) : 0;
    r.instance_chain_stype.push_back(stype);
    uint64_t backends = 0;
    // Every byte of rest must be zero, and flags too. Each nonzero byte, or each byte while flags
    // is nonzero, adds one problem, up to the cap.
    if (stype == WGPUSType_InstanceExtras) {
        const auto *x = reinterpret_cast<const WGPUInstanceExtras *>(d->nextInChain);
        backends = x->backends;
        // The whole structure must be zeroed but for the chain and the backends.
        for (size_t i = 0; i < sizeof x->rest; i++)
            if (x->rest[i] || x->flags)
                problem("CreateInstance: instance extras not zeroed");
    }
    r.instance_backends.push_back(backends);
    // The call is recorded before any scripted null is returned, so a test can check what was
    // asked for even when creation fails.
    if (g_state.script.instance_null || (g_state.script.instance_null_with_extras && stype))
        return nullptr;
    return reinterpret_cast<WGPUInstance>(make<Obj>(T_INSTANCE));
}

EXPORT void wgpuInstanceRelease(WGPUInstance i) {
    enter("InstanceRelease"), release(i, T_INSTANCE, "InstanceRelease");
}

// One of the two points at which queued answers run.
EXPORT void wgpuInstanceProcessEvents(WGPUInstance i) {
    enter("InstanceProcessEvents");
    use<Obj>(i, T_INSTANCE, "InstanceProcessEvents");
    deliver();
}

EXPORT WGPUFuture wgpuInstanceRequestAdapter(WGPUInstance i, WGPURequestAdapterOptions const *o,
                                             WGPURequestAdapterCallbackInfo ci) {
    enter("InstanceRequestAdapter");
    use<Obj>(i, T_INSTANCE, "InstanceRequestAdapter");
    check_mode(ci.mode, "InstanceRequestAdapter");
    if (o)
        g_state.rec.adapter_options = *o;
    const fake::Script &s = g_state.script;
    // With ANSWER_NEVER a future is returned but no answer is ever queued, so the callback never
    // runs.
    if (s.adapter == fake::ANSWER_NEVER)
        return {1};
    // An adapter is made only for ANSWER_OK. Any other scripted answer yields Unavailable, with a
    // null adapter and the scripted message.
    WGPUAdapter a = s.adapter == fake::ANSWER_OK
                        ? reinterpret_cast<WGPUAdapter>(make<Obj>(T_ADAPTER))
                        : nullptr;
    std::string msg = s.adapter == fake::ANSWER_OK ? "" : s.adapter_message;
    // An empty message becomes a null view, which callers must accept.
    g_pending.push_back([ci, a, msg] {
        ci.callback(a ? WGPURequestAdapterStatus_Success : WGPURequestAdapterStatus_Unavailable, a,
                    msg.empty() ? WGPUStringView{nullptr, 0} : sv(msg), ci.userdata1, ci.userdata2);
    });
    // Each function returns a fixed future id (1 adapter, 2 device, 3 pop scope, 4 map), so ids
    // are not unique across calls.
    return {1};
}

EXPORT WGPUFuture wgpuAdapterRequestDevice(WGPUAdapter a, WGPUDeviceDescriptor const *d,
                                           WGPURequestDeviceCallbackInfo ci) {
    enter("AdapterRequestDevice");
    use<Obj>(a, T_ADAPTER, "AdapterRequestDevice");
    check_mode(ci.mode, "AdapterRequestDevice");
    fake::Record &r = g_state.rec;
    if (d) {
        // A label given as WGPU_STRLEN is measured with strlen. The raw length is recorded as
        // well, so tests can tell which form the caller used.
        r.device_label = d->label.data ? std::string(d->label.data, d->label.length == WGPU_STRLEN
                                                                        ? strlen(d->label.data)
                                                                        : d->label.length)
                                       : "";
        r.device_label_length = d->label.length;
        // Features are recorded exactly as the caller numbered them, without translation.
        r.device_features.assign(d->requiredFeatures,
                                 d->requiredFeatures + d->requiredFeatureCount);
        r.device_has_limits = d->requiredLimits != nullptr;
        check_mode(d->deviceLostCallbackInfo.mode, "AdapterRequestDevice (device lost)");
    }
    const fake::Script &s = g_state.script;
    // As with adapters, ANSWER_NEVER returns a future whose callback never runs.
    if (s.device == fake::ANSWER_NEVER)
        return {2};
    Device *dev = nullptr;
    if (s.device == fake::ANSWER_OK) {
        // The lost and uncaptured-error callbacks are copied from the descriptor. A new device
        // replaces any earlier g_device, even one still alive.
        dev = make<Device>(T_DEVICE);
        if (d) {
            dev->lost = d->deviceLostCallbackInfo;
            dev->uncaptured = d->uncapturedErrorCallbackInfo;
        }
        g_device = dev;
    }
    std::string msg = s.device == fake::ANSWER_OK ? "" : s.device_message;
    // A failed request passes its message as a view of the scripted string. Unlike the adapter
    // answer, an empty message is a zero-length view, not a null one.
    g_pending.push_back([ci, dev, msg] {
        ci.callback(dev ? WGPURequestDeviceStatus_Success : WGPURequestDeviceStatus_Error,
                    reinterpret_cast<WGPUDevice>(dev), sv(msg), ci.userdata1, ci.userdata2);
    });
    return {2};
}

EXPORT void wgpuAdapterRelease(WGPUAdapter a) {
    enter("AdapterRelease"), release(a, T_ADAPTER, "AdapterRelease");
}

// A scripted failure returns before info is touched. On success info is reset and each string is
// malloc'd with its NUL. Every success must be matched by one AdapterInfoFreeMembers call.
EXPORT WGPUStatus wgpuAdapterGetInfo(WGPUAdapter a, WGPUAdapterInfo *info) {
    enter("AdapterGetInfo");
    use<Obj>(a, T_ADAPTER, "AdapterGetInfo");
    const fake::Script &s = g_state.script;
    if (s.info_status != WGPUStatus_Success)
        return s.info_status;
    *info = WGPUAdapterInfo{};
    auto dup = [](const std::string &t) {
        char *p = static_cast<char *>(malloc(t.size() + 1));
        memcpy(p, t.c_str(), t.size() + 1);
        return WGPUStringView{p, t.size()};
    };
    info->device = dup(s.info_device);
    info->description = dup(s.info_description);
    info->backendType = s.backend;
    info->adapterType = s.adapter_type;
    g_info_strings++;
    return WGPUStatus_Success;
}

// A null device string counts as nothing to free, which catches freeing an info that GetInfo never
// filled. Both strings are freed together.
EXPORT void wgpuAdapterInfoFreeMembers(WGPUAdapterInfo info) {
    enter("AdapterInfoFreeMembers");
    if (!info.device.data) {
        problem("AdapterInfoFreeMembers: nothing to free");
        return;
    }
    free(const_cast<char *>(info.device.data));
    free(const_cast<char *>(info.description.data));
    g_info_strings--;
}

// Only these three features can ever be reported, each only when the script enables it. Every
// other feature name gives false.
EXPORT WGPUBool wgpuAdapterHasFeature(WGPUAdapter a, WGPUFeatureName f) {
    enter("AdapterHasFeature");
    use<Obj>(a, T_ADAPTER, "AdapterHasFeature");
    const fake::Script &s = g_state.script;
    return (f == WGPUFeatureName_TimestampQuery && s.has_timestamps) ||
           (f == WGPUFeatureName_IndirectFirstInstance && s.has_first_instance) ||
           (f == WGPUFeatureName_ShaderF16 && s.has_f16);
}

// After the current device is released, report() and lose_device() have no device and do nothing.
EXPORT void wgpuDeviceRelease(WGPUDevice d) {
    enter("DeviceRelease");
    release(d, T_DEVICE, "DeviceRelease");
    if (reinterpret_cast<Device *>(d) == g_device)
        g_device = nullptr;
}

// Each call makes a new queue object that counts as live until QueueRelease. A caller that asks
// twice must release twice.
EXPORT WGPUQueue wgpuDeviceGetQueue(WGPUDevice d) {
    enter("DeviceGetQueue");
    use<Device>(d, T_DEVICE, "DeviceGetQueue");
    return reinterpret_cast<WGPUQueue>(make<Obj>(T_QUEUE));
}

// A waiting poll completes up to the given index, or all submissions if there is none. A
// non-waiting poll completes everything only every polls_to_complete-th time. Pending answers then
// run. The return is true when nothing is left queued, including answers that callbacks queued
// during this delivery.
EXPORT WGPUBool wgpuDevicePoll(WGPUDevice d, WGPUBool wait, WGPUSubmissionIndex const *index) {
    enter("DevicePoll");
    use<Device>(d, T_DEVICE, "DevicePoll");
    if (!quiet())
        g_state.rec.polls.push_back({wait != 0, index != nullptr, index ? *index : 0});
    // One counter shared by all devices, reset only when it fires. Example: with 3, the first two
    // idle polls do nothing and the third completes all submissions.
    static int idle_polls;
    if (wait) {
        complete(index ? *index : g_submission);
    } else if (g_state.script.polls_to_complete > 0 &&
               ++idle_polls >= g_state.script.polls_to_complete) {
        idle_polls = 0;
        complete(g_submission);
    }
    deliver();
    return g_pending.empty();
}

// A bad device handle pushes no scope, so a later pop on it finds nothing.
EXPORT void wgpuDevicePushErrorScope(WGPUDevice d, WGPUErrorFilter f) {
    enter("DevicePushErrorScope");
    if (Device *dev = use<Device>(d, T_DEVICE, "DevicePushErrorScope"))
        dev->scopes.push_back({f, {}});
}

// Injections are read before the device is checked, so an INJ_SILENT answer is held back even when
// the pop itself is valid.
EXPORT WGPUFuture wgpuDevicePopErrorScope(WGPUDevice d, WGPUPopErrorScopeCallbackInfo ci) {
    unsigned inj = enter("DevicePopErrorScope");
    Device *dev = use<Device>(d, T_DEVICE, "DevicePopErrorScope");
    check_mode(ci.mode, "DevicePopErrorScope");
    if (!dev)
        return {3};
    // Popping with no scope records a problem and queues no answer, so its callback never runs.
    if (dev->scopes.empty()) {
        problem("DevicePopErrorScope: no scope to pop");
        return {3};
    }
    // The error is copied before pop_back destroys the scope that holds it.
    std::string error = dev->scopes.back().error;
    dev->scopes.pop_back();
    (inj & INJ_SILENT ? g_held : g_pending).push_back([ci, error] {
        ci.callback(WGPUPopErrorScopeStatus_Success,
                    error.empty() ? WGPUErrorType_NoError : WGPUErrorType_Validation,
                    error.empty() ? WGPUStringView{nullptr, 0} : sv(error), ci.userdata1,
                    ci.userdata2);
    });
    return {3};
}

// ---- resources ----

EXPORT WGPUBuffer wgpuDeviceCreateBuffer(WGPUDevice d, WGPUBufferDescriptor const *desc) {
    unsigned inj = enter("DeviceCreateBuffer");
    use<Device>(d, T_DEVICE, "DeviceCreateBuffer");
    if (!quiet())
        g_state.rec.buffers.push_back(*desc);
    // INJ_NULL is applied after recording, so the test still sees the descriptor of the creation
    // that failed.
    if (inj & INJ_NULL)
        return nullptr;
    Buffer *b = make<Buffer>(T_BUFFER);
    b->size = desc->size;
    b->usage = desc->usage;
    // MapRead may only be combined with CopyDst. Example: MapRead|CopyDst is valid;
    // MapRead|CopySrc is reported and yields an error buffer, which is still allocated and
    // returned.
    if ((desc->usage & WGPUBufferUsage_MapRead) &&
        (desc->usage & ~(WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst))) {
        report("MapRead buffers may only be copy destinations");
        b->valid = false;
    }
    b->data = static_cast<uint8_t *>(calloc(1, size_t(desc->size) + 1));
    return reinterpret_cast<WGPUBuffer>(b);
}

EXPORT void wgpuBufferRelease(WGPUBuffer b) {
    enter("BufferRelease");
    release(b, T_BUFFER, "BufferRelease");
}

EXPORT WGPUTexture wgpuDeviceCreateTexture(WGPUDevice d, WGPUTextureDescriptor const *desc) {
    unsigned inj = enter("DeviceCreateTexture");
    use<Device>(d, T_DEVICE, "DeviceCreateTexture");
    g_state.rec.textures.push_back(*desc);
    if (inj & INJ_NULL)
        return nullptr;
    Texture *t = make<Texture>(T_TEXTURE);
    t->desc = *desc;
    t->texel = texel_size(desc->format);
    // An invalid texture keeps texel 4 so that arithmetic on it stays defined, but the loop below
    // gives it no levels.
    if (!t->texel || desc->mipLevelCount < 1 || desc->size.width < 1 || desc->size.height < 1) {
        report("texture: undefined format or empty size");
        t->valid = false;
        t->texel = 4;
    }
    // One zeroed allocation per level. Example: 256x128 RGBA8 with 3 levels gives 131072, 32768
    // and 8192 bytes.
    for (uint32_t l = 0; l < desc->mipLevelCount && t->valid; l++) {
        size_t n =
            size_t(level_side(desc->size.width, l)) * level_side(desc->size.height, l) * t->texel;
        t->levels.push_back(static_cast<uint8_t *>(calloc(1, n)));
        t->level_size.push_back(n);
    }
    return reinterpret_cast<WGPUTexture>(t);
}

EXPORT void wgpuTextureRelease(WGPUTexture t) {
    enter("TextureRelease");
    release(t, T_TEXTURE, "TextureRelease");
}

EXPORT WGPUTextureView wgpuTextureCreateView(WGPUTexture t, WGPUTextureViewDescriptor const *desc) {
    unsigned inj = enter("TextureCreateView");
    Texture *tex = use<Texture>(t, T_TEXTURE, "TextureCreateView");
    g_state.rec.view_with_descriptor.push_back(desc != nullptr);
    g_state.rec.views.push_back(desc ? *desc : WGPUTextureViewDescriptor{});
    if (inj & INJ_NULL)
        return nullptr;
    View *v = make<View>(T_VIEW);
    v->texture = tex;
    v->base = desc ? desc->baseMipLevel : 0;
    // Checked only when a descriptor is given and the texture is valid. The descriptor's format
    // must equal the texture's exactly, so an Undefined format in the descriptor counts as a
    // mismatch.
    if (tex && desc && tex->valid &&
        (desc->baseMipLevel >= tex->desc.mipLevelCount || desc->format != tex->desc.format)) {
        report("view: no such level, or another format");
        v->valid = false;
    }
    return reinterpret_cast<WGPUTextureView>(v);
}

EXPORT void wgpuTextureViewRelease(WGPUTextureView v) {
    enter("TextureViewRelease");
    View *view = use<View>(v, T_VIEW, "TextureViewRelease");
    // Views must be released before their texture. The check applies only on a view's first
    // release.
    if (view && view->alive && view->texture && !view->texture->alive)
        problem("TextureViewRelease: view released after its texture");
    release(v, T_VIEW, "TextureViewRelease");
}

EXPORT WGPUSampler wgpuDeviceCreateSampler(WGPUDevice d, WGPUSamplerDescriptor const *desc) {
    unsigned inj = enter("DeviceCreateSampler");
    use<Device>(d, T_DEVICE, "DeviceCreateSampler");
    g_state.rec.samplers.push_back(*desc);
    if (inj & INJ_NULL)
        return nullptr;
    Obj *s = make<Obj>(T_SAMPLER);
    // "Linear" means that all three filters are linear. Anisotropy 0 is invalid, anisotropy above
    // 1 needs linear filters, and an inverted LOD range is also refused.
    bool linear = desc->magFilter == WGPUFilterMode_Linear &&
                  desc->minFilter == WGPUFilterMode_Linear &&
                  desc->mipmapFilter == WGPUMipmapFilterMode_Linear;
    if (desc->maxAnisotropy < 1 || (desc->maxAnisotropy > 1 && !linear) ||
        desc->lodMaxClamp < desc->lodMinClamp) {
        report("sampler: anisotropy needs linear filters");
        s->valid = false;
    }
    return reinterpret_cast<WGPUSampler>(s);
}

EXPORT void wgpuSamplerRelease(WGPUSampler s) {
    enter("SamplerRelease"), release(s, T_SAMPLER, "SamplerRelease");
}

EXPORT WGPUShaderModule wgpuDeviceCreateShaderModule(WGPUDevice d,
                                                     WGPUShaderModuleDescriptor const *desc) {
    unsigned inj = enter("DeviceCreateShaderModule");
    use<Device>(d, T_DEVICE, "DeviceCreateShaderModule");
    // The chain's first link must be a WGSL source. Anything else records a problem and leaves the
    // code empty, which then makes the module invalid.
    const WGPUChainedStruct *c = desc->nextInChain;
    std::string code;
    if (!c || c->sType != WGPUSType_ShaderSourceWGSL)
        problem("DeviceCreateShaderModule: no WGSL source chained");
    else
        code = str(reinterpret_cast<const WGPUShaderSourceWGSL *>(c)->code);
    g_state.rec.shaders.push_back(code);
    if (inj & INJ_NULL)
        return nullptr;
    Obj *m = make<Obj>(T_SHADER);
    if (code.empty()) {
        report("shader: no source");
        m->valid = false;
    }
    return reinterpret_cast<WGPUShaderModule>(m);
}

EXPORT void wgpuShaderModuleRelease(WGPUShaderModule m) {
    enter("ShaderModuleRelease");
    release(m, T_SHADER, "ShaderModuleRelease");
}

// ---- pipelines, layouts, bind groups ----

EXPORT WGPURenderPipeline wgpuDeviceCreateRenderPipeline(WGPUDevice d,
                                                         WGPURenderPipelineDescriptor const *desc) {
    unsigned inj = enter("DeviceCreateRenderPipeline");
    use<Device>(d, T_DEVICE, "DeviceCreateRenderPipeline");
    // The whole description is recorded before the INJ_NULL check, so tests see it even when
    // creation fails.
    fake::RenderPipelineRecord p;
    p.auto_layout = desc->layout == nullptr;
    Obj *vs = use<Obj>(desc->vertex.module, T_SHADER, "DeviceCreateRenderPipeline");
    p.vertex_entry = str(desc->vertex.entryPoint);
    p.constant_count = desc->vertex.constantCount;
    for (size_t b = 0; b < desc->vertex.bufferCount; b++) {
        const WGPUVertexBufferLayout &l = desc->vertex.buffers[b];
        p.buffers.push_back(
            {l.arrayStride, l.stepMode, {l.attributes, l.attributes + l.attributeCount}});
    }
    // The vertex module must be a valid shader and the entry point non-empty. The fragment module
    // is only checked for its kind and is not part of ok.
    bool ok = vs && vs->valid && !p.vertex_entry.empty();
    if (desc->fragment) {
        p.has_fragment = true;
        p.fragment_entry = str(desc->fragment->entryPoint);
        use<Obj>(desc->fragment->module, T_SHADER, "DeviceCreateRenderPipeline");
        for (size_t t = 0; t < desc->fragment->targetCount; t++) {
            const WGPUColorTargetState &c = desc->fragment->targets[t];
            p.targets.push_back(
                {c.format, c.blend != nullptr, c.blend ? *c.blend : WGPUBlendState{}, c.writeMask});
            // Each colour target needs a format known to texel_size() that is not the depth
            // format.
            if (!texel_size(c.format) || c.format == WGPUTextureFormat_Depth32Float)
                ok = false;
        }
        if (p.fragment_entry.empty())
            ok = false;
    }
    if (desc->depthStencil) {
        p.has_depth = true;
        p.depth = *desc->depthStencil;
        // Depth32Float is the only depth format accepted.
        if (p.depth.format != WGPUTextureFormat_Depth32Float)
            ok = false;
    }
    p.primitive = desc->primitive;
    p.multisample = desc->multisample;
    g_state.rec.render_pipelines.push_back(p);
    if (inj & INJ_NULL)
        return nullptr;
    Obj *o = make<Obj>(T_RENDER_PIPELINE);
    if (!ok) {
        report("render pipeline: invalid description");
        o->valid = false;
    }
    return reinterpret_cast<WGPURenderPipeline>(o);
}

EXPORT void wgpuRenderPipelineRelease(WGPURenderPipeline p) {
    enter("RenderPipelineRelease");
    release(p, T_RENDER_PIPELINE, "RenderPipelineRelease");
}

EXPORT WGPUComputePipeline
wgpuDeviceCreateComputePipeline(WGPUDevice d, WGPUComputePipelineDescriptor const *desc) {
    unsigned inj = enter("DeviceCreateComputePipeline");
    use<Device>(d, T_DEVICE, "DeviceCreateComputePipeline");
    Obj *m = use<Obj>(desc->compute.module, T_SHADER, "DeviceCreateComputePipeline");
    g_state.rec.compute_entries.push_back(str(desc->compute.entryPoint));
    if (inj & INJ_NULL)
        return nullptr;
    Obj *o = make<Obj>(T_COMPUTE_PIPELINE);
    // Only an automatic layout is accepted; passing any explicit layout makes the pipeline
    // invalid.
    if (!m || !m->valid || g_state.rec.compute_entries.back().empty() || desc->layout) {
        report("compute pipeline: invalid description");
        o->valid = false;
    }
    return reinterpret_cast<WGPUComputePipeline>(o);
}

EXPORT void wgpuComputePipelineRelease(WGPUComputePipeline p) {
    enter("ComputePipelineRelease");
    release(p, T_COMPUTE_PIPELINE, "ComputePipelineRelease");
}

namespace {
// Records the group and always makes a new layout, which the caller must release. The layout is an
// error object when the pipeline is bad or the group is 4 or more.
WGPUBindGroupLayout layout_of(void *pipe, Type t, uint32_t group, const char *fn) {
    Obj *p = use<Obj>(pipe, t, fn);
    g_state.rec.layout_groups.push_back(group);
    Obj *l = make<Obj>(T_LAYOUT);
    if (!p || !p->valid || group >= 4) {
        report("bind group layout: no such group");
        l->valid = false;
    }
    return reinterpret_cast<WGPUBindGroupLayout>(l);
}
} // namespace

EXPORT WGPUBindGroupLayout wgpuRenderPipelineGetBindGroupLayout(WGPURenderPipeline p, uint32_t g) {
    enter("RenderPipelineGetBindGroupLayout");
    return layout_of(p, T_RENDER_PIPELINE, g, "RenderPipelineGetBindGroupLayout");
}

EXPORT WGPUBindGroupLayout wgpuComputePipelineGetBindGroupLayout(WGPUComputePipeline p,
                                                                 uint32_t g) {
    enter("ComputePipelineGetBindGroupLayout");
    return layout_of(p, T_COMPUTE_PIPELINE, g, "ComputePipelineGetBindGroupLayout");
}

EXPORT void wgpuBindGroupLayoutRelease(WGPUBindGroupLayout l) {
    enter("BindGroupLayoutRelease");
    release(l, T_LAYOUT, "BindGroupLayoutRelease");
}

EXPORT WGPUBindGroup wgpuDeviceCreateBindGroup(WGPUDevice d, WGPUBindGroupDescriptor const *desc) {
    unsigned inj = enter("DeviceCreateBindGroup");
    use<Device>(d, T_DEVICE, "DeviceCreateBindGroup");
    Obj *layout = use<Obj>(desc->layout, T_LAYOUT, "DeviceCreateBindGroup");
    g_state.rec.bind_groups.emplace_back(desc->entries, desc->entries + desc->entryCount);
    bool ok = layout && layout->valid;
    for (size_t i = 0; i < desc->entryCount; i++) {
        const WGPUBindGroupEntry &e = desc->entries[i];
        // Each entry must name exactly one resource. Example: an entry with both a buffer and a
        // sampler makes the group invalid.
        int kinds = (e.buffer != nullptr) + (e.sampler != nullptr) + (e.textureView != nullptr);
        if (kinds != 1)
            ok = false;
        if (Buffer *b = use<Buffer>(e.buffer, T_BUFFER, "DeviceCreateBindGroup", true)) {
            // Example: a 256-byte buffer with offset 64 and WGPU_WHOLE_SIZE gives 192, which is
            // valid. Offset 256 gives 0 and is refused. An offset past the end wraps the
            // subtraction around, which range_ok then refuses.
            uint64_t size = e.size == WGPU_WHOLE_SIZE ? b->size - e.offset : e.size;
            if (size == 0 || !range_ok(e.offset, size, b->size))
                ok = false;
        }
        // An error view makes the group invalid. The sampler below is only checked for its kind.
        if (View *v = use<View>(e.textureView, T_VIEW, "DeviceCreateBindGroup", true);
            v && !v->valid)
            ok = false;
        use<Obj>(e.sampler, T_SAMPLER, "DeviceCreateBindGroup", true);
    }
    if (inj & INJ_NULL)
        return nullptr;
    Obj *o = make<Obj>(T_BIND_GROUP);
    if (!ok) {
        report("bind group: invalid entries");
        o->valid = false;
    }
    return reinterpret_cast<WGPUBindGroup>(o);
}

EXPORT void wgpuBindGroupRelease(WGPUBindGroup g) {
    enter("BindGroupRelease"), release(g, T_BIND_GROUP, "BindGroupRelease");
}

// ---- queue ----

EXPORT void wgpuQueueRelease(WGPUQueue q) {
    enter("QueueRelease"), release(q, T_QUEUE, "QueueRelease");
}

EXPORT void wgpuQueueSubmit(WGPUQueue q, size_t n, WGPUCommandBuffer const *cbs) {
    enter("QueueSubmit");
    submit(q, n, cbs, "QueueSubmit");
}

#ifndef FAKE_WITHOUT_SUBMIT_FOR_INDEX
EXPORT WGPUSubmissionIndex wgpuQueueSubmitForIndex(WGPUQueue q, size_t n,
                                                   WGPUCommandBuffer const *cbs) {
    enter("QueueSubmitForIndex");
    return submit(q, n, cbs, "QueueSubmitForIndex");
}
#endif

EXPORT void wgpuQueueWriteBuffer(WGPUQueue q, WGPUBuffer buf, uint64_t offset, void const *data,
                                 size_t size) {
    enter("QueueWriteBuffer");
    use<Obj>(q, T_QUEUE, "QueueWriteBuffer");
    Buffer *b = use<Buffer>(buf, T_BUFFER, "QueueWriteBuffer");
    g_state.rec.buffer_writes.push_back({offset, size});
    // The bytes are copied at once, not at submission. Offset and size must be multiples of 4, and
    // the buffer needs CopyDst. Example: offset 4 with size 6 is refused.
    if (!b || !b->valid || offset % 4 || size % 4 || !range_ok(offset, size, b->size) ||
        !(b->usage & WGPUBufferUsage_CopyDst)) {
        report("writeBuffer: range outside the buffer, or not a multiple of 4");
        return;
    }
    memcpy(b->data + offset, data, size);
}

EXPORT void wgpuQueueWriteTexture(WGPUQueue q, WGPUTexelCopyTextureInfo const *dst,
                                  void const *data, size_t size,
                                  WGPUTexelCopyBufferLayout const *layout,
                                  WGPUExtent3D const *extent) {
    enter("QueueWriteTexture");
    use<Obj>(q, T_QUEUE, "QueueWriteTexture");
    Texture *t = use<Texture>(dst->texture, T_TEXTURE, "QueueWriteTexture");
    g_state.rec.texture_writes.push_back({*dst, size, *layout, *extent});
    // The texture needs CopyDst, and the mip level must exist.
    if (!t || !t->valid || dst->mipLevel >= t->levels.size() ||
        !(t->desc.usage & WGPUTextureUsage_CopyDst)) {
        report("writeTexture: not a copy destination, or no such level");
        return;
    }
    uint32_t lw = level_side(t->desc.size.width, dst->mipLevel),
             lh = level_side(t->desc.size.height, dst->mipLevel);
    uint64_t row = uint64_t(extent->width) * t->texel;
    // Every row but the last must have bytesPerRow available, and the last needs only its texels.
    // Example: width 4 RGBA8, height 3, bytesPerRow 256, offset 0: row is 16 bytes, so size must
    // be at least 256 * 2 + 16 = 528.
    if (uint64_t(dst->origin.x) + extent->width > lw ||
        uint64_t(dst->origin.y) + extent->height > lh || layout->bytesPerRow < row ||
        layout->offset + uint64_t(layout->bytesPerRow) * (extent->height - 1) + row > size) {
        report("writeTexture: outside the level, or too little data");
        return;
    }
    const uint8_t *src = static_cast<const uint8_t *>(data) + layout->offset;
    uint8_t *lv = t->levels[dst->mipLevel];
    // Like writeBuffer, this copies straight into the level's bytes.
    for (uint32_t y = 0; y < extent->height; y++)
        memcpy(lv + (uint64_t(dst->origin.y + y) * lw + dst->origin.x) * t->texel,
               src + uint64_t(y) * layout->bytesPerRow, row);
}

EXPORT float wgpuQueueGetTimestampPeriod(WGPUQueue q) {
    enter("QueueGetTimestampPeriod");
    use<Obj>(q, T_QUEUE, "QueueGetTimestampPeriod");
    // The scripted period lets tests check how the caller scales timestamp values.
    return g_state.script.timestamp_period;
}

// ---- mapping ----

EXPORT WGPUFuture wgpuBufferMapAsync(WGPUBuffer buf, WGPUMapMode mode, size_t offset, size_t size,
                                     WGPUBufferMapCallbackInfo ci) {
    unsigned inj = enter("BufferMapAsync");
    Buffer *b = use<Buffer>(buf, T_BUFFER, "BufferMapAsync");
    check_mode(ci.mode, "BufferMapAsync");
    g_state.rec.maps.push_back({mode, offset, size});
    WGPUMapAsyncStatus status = WGPUMapAsyncStatus_Success;
    std::string msg;
    // The buffer must be valid and MapRead, the mode exactly Read, the offset a multiple of 8 and
    // the size a multiple of 4. Mapping a buffer that is already mapped or pending fails.
    if (!b || !b->valid || !(b->usage & WGPUBufferUsage_MapRead) || mode != WGPUMapMode_Read ||
        offset % 8 || size % 4 || !range_ok(offset, size, b->size) || b->mapped || b->map_pending) {
        status = WGPUMapAsyncStatus_Error;
        msg = "mapAsync: invalid";
    }
    // Injected outcomes override validation. Aborted wins over an error because it is applied
    // last, and it clears the message.
    if (inj & INJ_MAP_ERROR)
        status = WGPUMapAsyncStatus_Error, msg = "injected map failure";
    if (inj & INJ_MAP_ABORTED)
        status = WGPUMapAsyncStatus_Aborted, msg.clear();
    if (b && status == WGPUMapAsyncStatus_Success)
        b->map_pending = true;
    // The answer clears map_pending even if the buffer was released meanwhile, but maps it only if
    // it is still alive. The raw pointer stays usable because objects are never freed.
    std::function<void()> answer = [ci, b, status, msg, offset, size] {
        if (b && status == WGPUMapAsyncStatus_Success) {
            b->map_pending = false;
            if (b->alive) {
                b->mapped = true;
                b->map_offset = offset;
                b->map_size = size;
            }
        }
        ci.callback(status, msg.empty() ? WGPUStringView{nullptr, 0} : sv(msg), ci.userdata1,
                    ci.userdata2);
    };
    // A held answer waits for release_held(). A buffer written by an uncompleted submission waits
    // for complete(). Any other answer runs at the next pump.
    if (inj & INJ_SILENT)
        g_held.push_back(answer);
    else if (b && b->busy_until > g_completed)
        g_gpu_waiting.push_back({b->busy_until, answer});
    else
        g_pending.push_back(answer);
    return {4};
}

EXPORT void const *wgpuBufferGetConstMappedRange(WGPUBuffer buf, size_t offset, size_t size) {
    enter("BufferGetConstMappedRange");
    Buffer *b = use<Buffer>(buf, T_BUFFER, "BufferGetConstMappedRange");
    // The requested range must lie inside the mapped window. Example: mapped at offset 256 with
    // size 256, a request for 16 bytes at 300 is 44 bytes in and allowed.
    if (!b || !b->mapped || offset < b->map_offset ||
        !range_ok(offset - b->map_offset, size, b->map_size))
        return nullptr;
    return b->data + offset;
}

EXPORT void wgpuBufferUnmap(WGPUBuffer buf) {
    enter("BufferUnmap");
    // Unmapping a buffer that is not mapped is not reported.
    if (Buffer *b = use<Buffer>(buf, T_BUFFER, "BufferUnmap"))
        b->mapped = false;
}

// ---- encoders and passes ----

EXPORT WGPUCommandEncoder wgpuDeviceCreateCommandEncoder(WGPUDevice d,
                                                         WGPUCommandEncoderDescriptor const *) {
    unsigned inj = enter("DeviceCreateCommandEncoder");
    use<Device>(d, T_DEVICE, "DeviceCreateCommandEncoder");
    // With INJ_NULL no encoder is made; callers must handle a null encoder.
    if (inj & INJ_NULL)
        return nullptr;
    return reinterpret_cast<WGPUCommandEncoder>(make<Encoder>(T_ENCODER));
}

EXPORT void wgpuCommandEncoderRelease(WGPUCommandEncoder e) {
    enter("CommandEncoderRelease");
    release(e, T_ENCODER, "CommandEncoderRelease");
}

EXPORT WGPUCommandBuffer wgpuCommandEncoderFinish(WGPUCommandEncoder e,
                                                  WGPUCommandBufferDescriptor const *) {
    enter("CommandEncoderFinish");
    Encoder *enc = use<Encoder>(e, T_ENCODER, "CommandEncoderFinish");
    // A command buffer is always returned. For a bad encoder it is valid and empty.
    CommandBuffer *cb = make<CommandBuffer>(T_COMMAND_BUFFER);
    if (!enc)
        return reinterpret_cast<WGPUCommandBuffer>(cb);
    // When both faults occur, the second assignment wins, so "finished twice" is the one reported.
    if (enc->in_pass)
        enc->error = "finish with a pass still open";
    if (enc->finished)
        enc->error = "encoder finished twice";
    enc->finished = true;
    // The error is reported at Finish and the command buffer becomes invalid. Submitting it later
    // reports a second error. The commands are copied either way.
    if (!enc->error.empty()) {
        report(enc->error);
        cb->valid = false;
    }
    cb->cmds = enc->cmds;
    return reinterpret_cast<WGPUCommandBuffer>(cb);
}

EXPORT void wgpuCommandBufferRelease(WGPUCommandBuffer c) {
    enter("CommandBufferRelease");
    release(c, T_COMMAND_BUFFER, "CommandBufferRelease");
}

EXPORT void wgpuCommandEncoderCopyBufferToBuffer(WGPUCommandEncoder e, WGPUBuffer src, uint64_t so,
                                                 WGPUBuffer dst, uint64_t d, uint64_t size) {
    enter("CommandEncoderCopyBufferToBuffer");
    Encoder *enc = use<Encoder>(e, T_ENCODER, "CommandEncoderCopyBufferToBuffer");
    Buffer *s = use<Buffer>(src, T_BUFFER, "CommandEncoderCopyBufferToBuffer");
    Buffer *t = use<Buffer>(dst, T_BUFFER, "CommandEncoderCopyBufferToBuffer");
    // Recorded before validation. Errors go onto the encoder and surface at Finish, and a refused
    // copy is not recorded as a command.
    g_state.rec.copies.push_back({so, d, size});
    if (!enc)
        return;
    if (!s || !t || !s->valid || !t->valid || !(s->usage & WGPUBufferUsage_CopySrc) ||
        !(t->usage & WGPUBufferUsage_CopyDst) || so % 4 || d % 4 || size % 4 ||
        !range_ok(so, size, s->size) || !range_ok(d, size, t->size)) {
        enc->error = "copyBufferToBuffer: invalid copy";
        return;
    }
    Cmd c{Cmd::COPY_BB};
    c.src = s, c.dst = t, c.src_offset = so, c.dst_offset = d, c.size = size;
    enc->cmds.push_back(c);
}

EXPORT void wgpuCommandEncoderCopyTextureToBuffer(WGPUCommandEncoder e,
                                                  WGPUTexelCopyTextureInfo const *src,
                                                  WGPUTexelCopyBufferInfo const *dst,
                                                  WGPUExtent3D const *extent) {
    enter("CommandEncoderCopyTextureToBuffer");
    Encoder *enc = use<Encoder>(e, T_ENCODER, "CommandEncoderCopyTextureToBuffer");
    Texture *t = use<Texture>(src->texture, T_TEXTURE, "CommandEncoderCopyTextureToBuffer");
    Buffer *b = use<Buffer>(dst->buffer, T_BUFFER, "CommandEncoderCopyTextureToBuffer");
    if (!enc || !t || !b)
        return;
    // Recorded only when all three handles are usable, unlike buffer copies.
    g_state.rec.texture_copies.push_back({*src, dst->layout, *extent});
    // bytesPerRow must be a multiple of 256, and the buffer must hold every row in full. Example:
    // height 4 with bytesPerRow 256 at offset 0 needs 1024 bytes.
    if (!t->valid || src->mipLevel >= t->levels.size() || dst->layout.bytesPerRow % 256 ||
        dst->layout.offset + uint64_t(dst->layout.bytesPerRow) * extent->height > b->size) {
        enc->error = "copyTextureToBuffer: invalid copy";
        return;
    }
    Cmd c{Cmd::COPY_TB};
    c.tex = *src, c.buf = *dst, c.extent = *extent;
    enc->cmds.push_back(c);
}

EXPORT void wgpuCommandEncoderResolveQuerySet(WGPUCommandEncoder e, WGPUQuerySet q, uint32_t first,
                                              uint32_t count, WGPUBuffer dst, uint64_t offset) {
    enter("CommandEncoderResolveQuerySet");
    Encoder *enc = use<Encoder>(e, T_ENCODER, "CommandEncoderResolveQuerySet");
    use<Obj>(q, T_QUERY_SET, "CommandEncoderResolveQuerySet");
    Buffer *b = use<Buffer>(dst, T_BUFFER, "CommandEncoderResolveQuerySet");
    g_state.rec.resolves.push_back({first, count, offset});
    if (!enc || !b)
        return;
    // The offset must be a multiple of 256, and count * 8 bytes must fit in the buffer. count must
    // be non-zero, first + count must lie within a fixed bound of 64 queries, and the buffer needs
    // QueryResolve.
    if (offset % 256 || !range_ok(offset, uint64_t(count) * 8, b->size) || count == 0 ||
        !range_ok(first, count, 64) || !(b->usage & WGPUBufferUsage_QueryResolve)) {
        enc->error = "resolveQuerySet: invalid";
        return;
    }
    Cmd c{Cmd::RESOLVE};
    c.dst = b, c.src_offset = first, c.size = count, c.dst_offset = offset;
    enc->cmds.push_back(c);
}

namespace {
// A pass record is added even for a null encoder, so pass commands still have somewhere to go. The
// PASS command keeps the pass's clears in order with copies made on the same encoder.
Pass *begin_pass(Encoder *enc, Type t) {
    Pass *p = make<Pass>(t);
    p->encoder = enc;
    p->index = g_state.rec.passes.size();
    g_state.rec.passes.emplace_back();
    g_state.rec.passes.back().encoder = enc;
    if (enc) {
        if (enc->in_pass)
            enc->error = "a pass begun while another is open";
        enc->in_pass = true;
        Cmd c{Cmd::PASS};
        c.pass = p->index;
        enc->cmds.push_back(c);
    }
    return p;
}
// Commands on an ended pass record a problem, but the pass is still returned, so the command is
// recorded anyway.
Pass *pass_of(void *h, Type t, const char *fn) {
    Pass *p = use<Pass>(h, t, fn);
    if (p && p->ended)
        problem(std::string(fn) + ": the pass has ended");
    return p;
}
void pass_cmd(void *h, Type t, const char *fn, const std::string &text) {
    if (Pass *p = pass_of(h, t, fn))
        g_state.rec.passes[p->index].commands.push_back(text);
}
// Ending a pass twice records a problem through pass_of. in_pass is cleared so that the encoder
// can begin another pass or finish.
void end_pass(void *h, Type t, const char *fn) {
    Pass *p = pass_of(h, t, fn);
    if (!p)
        return;
    p->ended = true;
    if (p->encoder)
        p->encoder->in_pass = false;
}
} // namespace

namespace {
// Timestamp writes: the query set must live and both indexes lie in its 64 queries.
void pass_timestamps(Encoder *enc, fake::PassRecord &r, const WGPUPassTimestampWrites *t,
                     const char *fn) {
    // A null query set or an index of 64 or more puts an error on the encoder. The indexes are
    // recorded before the check.
    r.has_timestamps = t != nullptr;
    if (!t)
        return;
    r.ts_begin = t->beginningOfPassWriteIndex;
    r.ts_end = t->endOfPassWriteIndex;
    Obj *q = use<Obj>(t->querySet, T_QUERY_SET, fn);
    if (enc && (!q || r.ts_begin >= 64 || r.ts_end >= 64))
        enc->error = "pass: invalid timestamp writes";
}
} // namespace

EXPORT WGPURenderPassEncoder wgpuCommandEncoderBeginRenderPass(WGPUCommandEncoder e,
                                                               WGPURenderPassDescriptor const *d) {
    enter("CommandEncoderBeginRenderPass");
    Encoder *enc = use<Encoder>(e, T_ENCODER, "CommandEncoderBeginRenderPass");
    Pass *p = begin_pass(enc, T_RENDER_PASS);
    fake::PassRecord &r = g_state.rec.passes.back();
    for (size_t i = 0; i < d->colorAttachmentCount; i++) {
        const WGPURenderPassColorAttachment &a = d->colorAttachments[i];
        // Each attachment records the view's texture and base level, which are what run() clears.
        // The view must be valid and its texture must allow RenderAttachment.
        View *v = use<View>(a.view, T_VIEW, "CommandEncoderBeginRenderPass");
        r.colors.push_back({v ? v->texture : nullptr, v ? v->base : 0, a.loadOp, a.storeOp,
                            a.clearValue, a.depthSlice, a.view, a.resolveTarget});
        if (enc && (!v || !v->valid || !v->texture ||
                    !(v->texture->desc.usage & WGPUTextureUsage_RenderAttachment)))
            enc->error = "render pass: the target is not a render attachment";
    }
    r.has_depth = d->depthStencilAttachment != nullptr;
    if (const WGPURenderPassDepthStencilAttachment *ds = d->depthStencilAttachment) {
        View *v = use<View>(ds->view, T_VIEW, "CommandEncoderBeginRenderPass");
        r.depth = *ds;
        // The record holds the view's texture, not the view, in the view slot, so tests can
        // compare it with texture handles.
        r.depth.view = reinterpret_cast<WGPUTextureView>(v ? v->texture : nullptr);
        if (enc && (!v || !v->valid || !v->texture ||
                    v->texture->desc.format != WGPUTextureFormat_Depth32Float))
            enc->error = "render pass: the depth target is not a depth texture";
    }
    // A render pass needs at least one colour or depth attachment.
    if (enc && d->colorAttachmentCount == 0 && !d->depthStencilAttachment)
        enc->error = "render pass: no attachments";
    r.has_occlusion = d->occlusionQuerySet != nullptr;
    pass_timestamps(enc, r, d->timestampWrites, "CommandEncoderBeginRenderPass");
    return reinterpret_cast<WGPURenderPassEncoder>(p);
}

EXPORT WGPUComputePassEncoder
wgpuCommandEncoderBeginComputePass(WGPUCommandEncoder e, WGPUComputePassDescriptor const *d) {
    enter("CommandEncoderBeginComputePass");
    Encoder *enc = use<Encoder>(e, T_ENCODER, "CommandEncoderBeginComputePass");
    Pass *p = begin_pass(enc, T_COMPUTE_PASS);
    fake::PassRecord &r = g_state.rec.passes.back();
    r.compute = true;
    // A compute pass descriptor may be null, which means no timestamp writes.
    pass_timestamps(enc, r, d ? d->timestampWrites : nullptr, "CommandEncoderBeginComputePass");
    return reinterpret_cast<WGPUComputePassEncoder>(p);
}

EXPORT void wgpuRenderPassEncoderEnd(WGPURenderPassEncoder p) {
    enter("RenderPassEncoderEnd"), end_pass(p, T_RENDER_PASS, "RenderPassEncoderEnd");
}
EXPORT void wgpuRenderPassEncoderRelease(WGPURenderPassEncoder p) {
    enter("RenderPassEncoderRelease"), release(p, T_RENDER_PASS, "RenderPassEncoderRelease");
}
EXPORT void wgpuRenderPassEncoderSetPipeline(WGPURenderPassEncoder p, WGPURenderPipeline pl) {
    enter("RenderPassEncoderSetPipeline");
    use<Obj>(pl, T_RENDER_PIPELINE, "RenderPassEncoderSetPipeline");
    pass_cmd(p, T_RENDER_PASS, "RenderPassEncoderSetPipeline", "SetPipeline");
}
EXPORT void wgpuRenderPassEncoderSetBindGroup(WGPURenderPassEncoder p, uint32_t i, WGPUBindGroup g,
                                              size_t, uint32_t const *) {
    enter("RenderPassEncoderSetBindGroup");
    use<Obj>(g, T_BIND_GROUP, "RenderPassEncoderSetBindGroup");
    pass_cmd(p, T_RENDER_PASS, "RenderPassEncoderSetBindGroup",
             "SetBindGroup " + std::to_string(i));
}
EXPORT void wgpuRenderPassEncoderSetVertexBuffer(WGPURenderPassEncoder p, uint32_t s, WGPUBuffer b,
                                                 uint64_t o, uint64_t n) {
    enter("RenderPassEncoderSetVertexBuffer");
    use<Obj>(b, T_BUFFER, "RenderPassEncoderSetVertexBuffer");
    pass_cmd(p, T_RENDER_PASS, "RenderPassEncoderSetVertexBuffer",
             "SetVertexBuffer " + std::to_string(s) + " " + std::to_string(o) + " " +
                 std::to_string(n));
    // Vertex data starts on a multiple of 4 bytes; the encoder is refused at Finish.
    Pass *pass = use<Pass>(p, T_RENDER_PASS, "RenderPassEncoderSetVertexBuffer");
    // The error waits on the encoder and is reported at Finish, like the other encoder errors.
    if (o % 4 && pass && pass->encoder)
        pass->encoder->error =
            "setVertexBuffer: offset " + std::to_string(o) + " is not a multiple of 4";
}
EXPORT void wgpuRenderPassEncoderSetIndexBuffer(WGPURenderPassEncoder p, WGPUBuffer b,
                                                WGPUIndexFormat f, uint64_t o, uint64_t n) {
    enter("RenderPassEncoderSetIndexBuffer");
    use<Obj>(b, T_BUFFER, "RenderPassEncoderSetIndexBuffer");
    pass_cmd(p, T_RENDER_PASS, "RenderPassEncoderSetIndexBuffer",
             "SetIndexBuffer " + std::to_string(f) + " " + std::to_string(o) + " " +
                 std::to_string(n));
}
EXPORT void wgpuRenderPassEncoderDraw(WGPURenderPassEncoder p, uint32_t a, uint32_t b, uint32_t c,
                                      uint32_t d) {
    enter("RenderPassEncoderDraw");
    pass_cmd(p, T_RENDER_PASS, "RenderPassEncoderDraw",
             "Draw " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " +
                 std::to_string(d));
}
EXPORT void wgpuRenderPassEncoderDrawIndexed(WGPURenderPassEncoder p, uint32_t a, uint32_t b,
                                             uint32_t c, int32_t d, uint32_t e) {
    enter("RenderPassEncoderDrawIndexed");
    pass_cmd(p, T_RENDER_PASS, "RenderPassEncoderDrawIndexed",
             "DrawIndexed " + std::to_string(a) + " " + std::to_string(b) + " " +
                 std::to_string(c) + " " + std::to_string(d) + " " + std::to_string(e));
}
EXPORT void wgpuRenderPassEncoderDrawIndirect(WGPURenderPassEncoder p, WGPUBuffer b, uint64_t o) {
    enter("RenderPassEncoderDrawIndirect");
    use<Obj>(b, T_BUFFER, "RenderPassEncoderDrawIndirect");
    pass_cmd(p, T_RENDER_PASS, "RenderPassEncoderDrawIndirect",
             "DrawIndirect " + std::to_string(o));
}
EXPORT void wgpuRenderPassEncoderDrawIndexedIndirect(WGPURenderPassEncoder p, WGPUBuffer b,
                                                     uint64_t o) {
    enter("RenderPassEncoderDrawIndexedIndirect");
    use<Obj>(b, T_BUFFER, "RenderPassEncoderDrawIndexedIndirect");
    pass_cmd(p, T_RENDER_PASS, "RenderPassEncoderDrawIndexedIndirect",
             "DrawIndexedIndirect " + std::to_string(o));
}
EXPORT void wgpuRenderPassEncoderMultiDrawIndirect(WGPURenderPassEncoder p, WGPUBuffer b,
                                                   uint64_t o, uint32_t n) {
    enter("RenderPassEncoderMultiDrawIndirect");
    use<Obj>(b, T_BUFFER, "RenderPassEncoderMultiDrawIndirect");
    pass_cmd(p, T_RENDER_PASS, "RenderPassEncoderMultiDrawIndirect",
             "MultiDrawIndirect " + std::to_string(o) + " " + std::to_string(n));
}
EXPORT void wgpuRenderPassEncoderMultiDrawIndexedIndirect(WGPURenderPassEncoder p, WGPUBuffer b,
                                                          uint64_t o, uint32_t n) {
    enter("RenderPassEncoderMultiDrawIndexedIndirect");
    use<Obj>(b, T_BUFFER, "RenderPassEncoderMultiDrawIndexedIndirect");
    pass_cmd(p, T_RENDER_PASS, "RenderPassEncoderMultiDrawIndexedIndirect",
             "MultiDrawIndexedIndirect " + std::to_string(o) + " " + std::to_string(n));
}
EXPORT void wgpuRenderPassEncoderSetViewport(WGPURenderPassEncoder p, float x, float y, float w,
                                             float h, float a, float b) {
    enter("RenderPassEncoderSetViewport");
    char t[160];
    // %g drops trailing zeros. Example: a width of 800.0 is recorded as "800".
    snprintf(t, sizeof t, "SetViewport %g %g %g %g %g %g", x, y, w, h, a, b);
    pass_cmd(p, T_RENDER_PASS, "RenderPassEncoderSetViewport", t);
}
EXPORT void wgpuRenderPassEncoderSetScissorRect(WGPURenderPassEncoder p, uint32_t x, uint32_t y,
                                                uint32_t w, uint32_t h) {
    enter("RenderPassEncoderSetScissorRect");
    pass_cmd(p, T_RENDER_PASS, "RenderPassEncoderSetScissorRect",
             "SetScissorRect " + std::to_string(x) + " " + std::to_string(y) + " " +
                 std::to_string(w) + " " + std::to_string(h));
}
EXPORT void wgpuRenderPassEncoderExecuteBundles(WGPURenderPassEncoder p, size_t n,
                                                WGPURenderBundle const *b) {
    enter("RenderPassEncoderExecuteBundles");
    // Bundles are only checked for their kind; their commands are not replayed into this pass.
    for (size_t i = 0; i < n; i++)
        use<Obj>(b[i], T_BUNDLE, "RenderPassEncoderExecuteBundles");
    pass_cmd(p, T_RENDER_PASS, "RenderPassEncoderExecuteBundles",
             "ExecuteBundles " + std::to_string(n));
}

EXPORT void wgpuComputePassEncoderEnd(WGPUComputePassEncoder p) {
    enter("ComputePassEncoderEnd"), end_pass(p, T_COMPUTE_PASS, "ComputePassEncoderEnd");
}
EXPORT void wgpuComputePassEncoderRelease(WGPUComputePassEncoder p) {
    enter("ComputePassEncoderRelease"), release(p, T_COMPUTE_PASS, "ComputePassEncoderRelease");
}
EXPORT void wgpuComputePassEncoderSetPipeline(WGPUComputePassEncoder p, WGPUComputePipeline pl) {
    enter("ComputePassEncoderSetPipeline");
    use<Obj>(pl, T_COMPUTE_PIPELINE, "ComputePassEncoderSetPipeline");
    pass_cmd(p, T_COMPUTE_PASS, "ComputePassEncoderSetPipeline", "SetPipeline");
}
EXPORT void wgpuComputePassEncoderSetBindGroup(WGPUComputePassEncoder p, uint32_t i,
                                               WGPUBindGroup g, size_t, uint32_t const *) {
    enter("ComputePassEncoderSetBindGroup");
    use<Obj>(g, T_BIND_GROUP, "ComputePassEncoderSetBindGroup");
    pass_cmd(p, T_COMPUTE_PASS, "ComputePassEncoderSetBindGroup",
             "SetBindGroup " + std::to_string(i));
}
EXPORT void wgpuComputePassEncoderDispatchWorkgroups(WGPUComputePassEncoder p, uint32_t x,
                                                     uint32_t y, uint32_t z) {
    enter("ComputePassEncoderDispatchWorkgroups");
    pass_cmd(p, T_COMPUTE_PASS, "ComputePassEncoderDispatchWorkgroups",
             "Dispatch " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(z));
}

// ---- log ----

EXPORT void wgpuSetLogCallback(WGPULogCallback cb, void *ud) {
    enter("SetLogCallback");
    g_log_cb = cb;
    g_log_ud = ud;
    g_state.rec.log_callback = cb != nullptr;
}

EXPORT void wgpuSetLogLevel(WGPULogLevel level) {
    enter("SetLogLevel");
    g_state.rec.log_level = level;
}

// ---- query sets ----

EXPORT WGPUQuerySet wgpuDeviceCreateQuerySet(WGPUDevice d, WGPUQuerySetDescriptor const *desc) {
    unsigned inj = enter("DeviceCreateQuerySet");
    use<Device>(d, T_DEVICE, "DeviceCreateQuerySet");
    g_state.rec.query_sets.push_back({desc->type, desc->count});
    if (inj & INJ_NULL)
        return nullptr;
    return reinterpret_cast<WGPUQuerySet>(make<Obj>(T_QUERY_SET));
}

EXPORT void wgpuQuerySetRelease(WGPUQuerySet q) {
    enter("QuerySetRelease"), release(q, T_QUERY_SET, "QuerySetRelease");
}

// ---- render bundles ----

namespace {
// index points at the bundle's record in rec.bundles. That record is pushed before the INJ_NULL
// check, so it exists even when no encoder is returned.
struct BundleEncoder : Obj {
    size_t index = 0; // into rec.bundles
    bool finished = false;
    BundleEncoder() : Obj(T_BUNDLE_ENCODER) {}
};
// A command after Finish records a problem, but it is still appended to the bundle's record.
void bundle_cmd(WGPURenderBundleEncoder e, const char *fn, const std::string &text) {
    BundleEncoder *b = use<BundleEncoder>(e, T_BUNDLE_ENCODER, fn);
    if (!b)
        return;
    if (b->finished)
        problem(std::string(fn) + ": the bundle encoder has finished");
    g_state.rec.bundles[b->index].commands.push_back(text);
}
// Puts a space before each value. Example: nums({1, 2}) gives " 1 2".
std::string nums(std::initializer_list<uint64_t> v) {
    std::string s;
    for (uint64_t x : v)
        s += " " + std::to_string(x);
    return s;
}
} // namespace

EXPORT WGPURenderBundleEncoder
wgpuDeviceCreateRenderBundleEncoder(WGPUDevice d, WGPURenderBundleEncoderDescriptor const *desc) {
    unsigned inj = enter("DeviceCreateRenderBundleEncoder");
    use<Device>(d, T_DEVICE, "DeviceCreateRenderBundleEncoder");
    fake::Record::Bundle r;
    r.formats.assign(desc->colorFormats, desc->colorFormats + desc->colorFormatCount);
    r.depth = desc->depthStencilFormat;
    r.samples = desc->sampleCount;
    r.depth_read_only = desc->depthReadOnly;
    r.stencil_read_only = desc->stencilReadOnly;
    g_state.rec.bundles.push_back(r);
    if (inj & INJ_NULL)
        return nullptr;
    BundleEncoder *b = make<BundleEncoder>(T_BUNDLE_ENCODER);
    b->index = g_state.rec.bundles.size() - 1;
    return reinterpret_cast<WGPURenderBundleEncoder>(b);
}
EXPORT void wgpuRenderBundleEncoderSetPipeline(WGPURenderBundleEncoder e, WGPURenderPipeline p) {
    enter("RenderBundleEncoderSetPipeline");
    use<Obj>(p, T_RENDER_PIPELINE, "RenderBundleEncoderSetPipeline");
    bundle_cmd(e, "RenderBundleEncoderSetPipeline", "SetPipeline");
}
EXPORT void wgpuRenderBundleEncoderSetBindGroup(WGPURenderBundleEncoder e, uint32_t i,
                                                WGPUBindGroup g, size_t, uint32_t const *) {
    enter("RenderBundleEncoderSetBindGroup");
    use<Obj>(g, T_BIND_GROUP, "RenderBundleEncoderSetBindGroup");
    bundle_cmd(e, "RenderBundleEncoderSetBindGroup", "SetBindGroup" + nums({i}));
}
EXPORT void wgpuRenderBundleEncoderSetVertexBuffer(WGPURenderBundleEncoder e, uint32_t slot,
                                                   WGPUBuffer b, uint64_t o, uint64_t n) {
    enter("RenderBundleEncoderSetVertexBuffer");
    use<Obj>(b, T_BUFFER, "RenderBundleEncoderSetVertexBuffer");
    bundle_cmd(e, "RenderBundleEncoderSetVertexBuffer", "SetVertexBuffer" + nums({slot, o, n}));
}
EXPORT void wgpuRenderBundleEncoderSetIndexBuffer(WGPURenderBundleEncoder e, WGPUBuffer b,
                                                  WGPUIndexFormat f, uint64_t o, uint64_t n) {
    enter("RenderBundleEncoderSetIndexBuffer");
    use<Obj>(b, T_BUFFER, "RenderBundleEncoderSetIndexBuffer");
    bundle_cmd(e, "RenderBundleEncoderSetIndexBuffer", "SetIndexBuffer" + nums({f, o, n}));
}
EXPORT void wgpuRenderBundleEncoderDraw(WGPURenderBundleEncoder e, uint32_t a, uint32_t b,
                                        uint32_t c, uint32_t d) {
    enter("RenderBundleEncoderDraw");
    bundle_cmd(e, "RenderBundleEncoderDraw", "Draw" + nums({a, b, c, d}));
}
EXPORT void wgpuRenderBundleEncoderDrawIndexed(WGPURenderBundleEncoder e, uint32_t a, uint32_t b,
                                               uint32_t c, int32_t d, uint32_t f) {
    enter("RenderBundleEncoderDrawIndexed");
    // The signed base vertex goes through std::to_string, so a negative value keeps its sign
    // instead of being converted to uint64_t.
    bundle_cmd(e, "RenderBundleEncoderDrawIndexed",
               "DrawIndexed" + nums({a, b, c}) + " " + std::to_string(d) + nums({f}));
}
EXPORT void wgpuRenderBundleEncoderDrawIndirect(WGPURenderBundleEncoder e, WGPUBuffer b,
                                                uint64_t o) {
    enter("RenderBundleEncoderDrawIndirect");
    use<Obj>(b, T_BUFFER, "RenderBundleEncoderDrawIndirect");
    bundle_cmd(e, "RenderBundleEncoderDrawIndirect", "DrawIndirect" + nums({o}));
}
EXPORT void wgpuRenderBundleEncoderDrawIndexedIndirect(WGPURenderBundleEncoder e, WGPUBuffer b,
                                                       uint64_t o) {
    enter("RenderBundleEncoderDrawIndexedIndirect");
    use<Obj>(b, T_BUFFER, "RenderBundleEncoderDrawIndexedIndirect");
    bundle_cmd(e, "RenderBundleEncoderDrawIndexedIndirect", "DrawIndexedIndirect" + nums({o}));
}
EXPORT WGPURenderBundle wgpuRenderBundleEncoderFinish(WGPURenderBundleEncoder e,
                                                      WGPURenderBundleDescriptor const *) {
    unsigned inj = enter("RenderBundleEncoderFinish");
    BundleEncoder *b = use<BundleEncoder>(e, T_BUNDLE_ENCODER, "RenderBundleEncoderFinish");
    // A second Finish is reported as a validation error, and a new bundle is still returned.
    if (b && b->finished)
        report("a bundle encoder finished twice");
    if (b)
        b->finished = true;
    if (inj & INJ_NULL)
        return nullptr;
    return reinterpret_cast<WGPURenderBundle>(make<Obj>(T_BUNDLE));
}
EXPORT void wgpuRenderBundleEncoderRelease(WGPURenderBundleEncoder e) {
    enter("RenderBundleEncoderRelease");
    release(e, T_BUNDLE_ENCODER, "RenderBundleEncoderRelease");
}
EXPORT void wgpuRenderBundleRelease(WGPURenderBundle b) {
    enter("RenderBundleRelease"), release(b, T_BUNDLE, "RenderBundleRelease");
}

// ---- surfaces ----

namespace {
// current is the texture last handed out and not yet presented. Present clears it.
struct Surface : Obj {
    bool configured = false;
    WGPUSurfaceConfiguration config{};
    Texture *current = nullptr; // acquired and not yet presented
    Surface() : Obj(T_SURFACE) {}
};
// Only these four 8-bit colour formats can be configured.
bool surface_format(WGPUTextureFormat f) {
    return f == WGPUTextureFormat_RGBA8Unorm || f == WGPUTextureFormat_BGRA8Unorm ||
           f == WGPUTextureFormat_RGBA8UnormSrgb || f == WGPUTextureFormat_BGRA8UnormSrgb;
}
} // namespace

EXPORT WGPUSurface wgpuInstanceCreateSurface(WGPUInstance i, WGPUSurfaceDescriptor const *d) {
    enter("InstanceCreateSurface");
    use<Obj>(i, T_INSTANCE, "InstanceCreateSurface");
    fake::Record::Surface r{};
    if (d->nextInChain) {
        r.stype = d->nextInChain->sType;
        if (r.stype == WGPUSType_SurfaceSourceXlibWindow) {
            const auto *x = reinterpret_cast<const WGPUSurfaceSourceXlibWindow *>(d->nextInChain);
            r.display = x->display;
            r.window = x->window;
        }
    }
    g_state.rec.surfaces.push_back(r);
    // Only an Xlib window source yields a surface. Every request, including a refused one, is
    // recorded with its chained type.
    if (g_state.script.surface_null || r.stype != WGPUSType_SurfaceSourceXlibWindow)
        return nullptr;
    return reinterpret_cast<WGPUSurface>(make<Surface>(T_SURFACE));
}
EXPORT WGPUStatus wgpuSurfaceGetCapabilities(WGPUSurface s, WGPUAdapter a,
                                             WGPUSurfaceCapabilities *caps) {
    enter("SurfaceGetCapabilities");
    use<Surface>(s, T_SURFACE, "SurfaceGetCapabilities");
    use<Obj>(a, T_ADAPTER, "SurfaceGetCapabilities");
    const fake::Script &sc = g_state.script;
    // A scripted failure returns before caps is touched, and nothing has to be freed.
    if (sc.capabilities_fail)
        return WGPUStatus_Error;
    *caps = WGPUSurfaceCapabilities{};
    // Each array gets one extra element, so malloc never receives a zero size and an empty list
    // still has a non-null pointer. FreeMembers relies on that pointer.
    auto *formats = static_cast<WGPUTextureFormat *>(
        malloc(sizeof(WGPUTextureFormat) * (sc.surface_formats.size() + 1)));
    auto *modes = static_cast<WGPUPresentMode *>(
        malloc(sizeof(WGPUPresentMode) * (sc.present_modes.size() + 1)));
    std::copy(sc.surface_formats.begin(), sc.surface_formats.end(), formats);
    std::copy(sc.present_modes.begin(), sc.present_modes.end(), modes);
    caps->usages = WGPUTextureUsage_RenderAttachment;
    caps->formatCount = sc.surface_formats.size();
    caps->formats = formats;
    caps->presentModeCount = sc.present_modes.size();
    caps->presentModes = modes;
    g_caps_members++;
    return WGPUStatus_Success;
}
EXPORT void wgpuSurfaceCapabilitiesFreeMembers(WGPUSurfaceCapabilities caps) {
    enter("SurfaceCapabilitiesFreeMembers");
    // A null formats pointer marks capabilities that were never filled.
    if (!caps.formats) {
        problem("SurfaceCapabilitiesFreeMembers: nothing to free");
        return;
    }
    free(const_cast<WGPUTextureFormat *>(caps.formats));
    free(const_cast<WGPUPresentMode *>(caps.presentModes));
    g_caps_members--;
}
EXPORT void wgpuSurfaceConfigure(WGPUSurface s, WGPUSurfaceConfiguration const *c) {
    enter("SurfaceConfigure");
    Surface *sf = use<Surface>(s, T_SURFACE, "SurfaceConfigure");
    use<Device>(c->device, T_DEVICE, "SurfaceConfigure");
    g_state.rec.configurations.push_back(*c);
    if (!sf)
        return;
    // An invalid configuration is reported and leaves the surface's earlier state, configured or
    // not, untouched.
    if (!surface_format(c->format) || c->width < 1 || c->height < 1 ||
        !(c->usage & WGPUTextureUsage_RenderAttachment)) {
        report("surface configuration: invalid");
        return;
    }
    sf->configured = true;
    sf->config = *c;
}
EXPORT void wgpuSurfaceGetCurrentTexture(WGPUSurface s, WGPUSurfaceTexture *t) {
    enter("SurfaceGetCurrentTexture");
    Surface *sf = use<Surface>(s, T_SURFACE, "SurfaceGetCurrentTexture");
    g_state.rec.current_textures++;
    *t = WGPUSurfaceTexture{};
    // Scripted statuses are consumed one per call. When none are left, the status is
    // SuccessOptimal.
    std::vector<WGPUSurfaceGetCurrentTextureStatus> &st = g_state.script.texture_statuses;
    t->status = WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal;
    if (!st.empty()) {
        t->status = st.front();
        st.erase(st.begin());
    }
    // An unconfigured surface yields no texture, after the scripted status has already been
    // consumed.
    if (!sf || !sf->configured) {
        problem("SurfaceGetCurrentTexture: the surface is not configured");
        t->status = WGPUSurfaceGetCurrentTextureStatus(6); // Error
        return;
    }
    if (sf->current)
        problem("SurfaceGetCurrentTexture: the last texture was never presented");
    // A texture comes with the usable statuses, and with Outdated (the caller must release it).
    if (t->status > WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal &&
        t->status != WGPUSurfaceGetCurrentTextureStatus_Outdated)
        return;
    // Every acquired texture is a new single-level object of the configured size and format that
    // the caller must release, with a fixed 4-byte texel.
    WGPUTextureDescriptor d{};
    d.usage = WGPUTextureUsage_RenderAttachment;
    d.dimension = WGPUTextureDimension_2D;
    d.size = {sf->config.width, sf->config.height, 1};
    d.format = sf->config.format;
    d.mipLevelCount = 1;
    d.sampleCount = 1;
    Texture *x = make<Texture>(T_TEXTURE);
    x->desc = d;
    x->texel = 4;
    x->levels.push_back(
        static_cast<uint8_t *>(calloc(1, size_t(d.size.width) * d.size.height * 4)));
    x->level_size.push_back(size_t(d.size.width) * d.size.height * 4);
    t->texture = reinterpret_cast<WGPUTexture>(x);
    // An Outdated texture is not tracked, so presenting right after it records "no texture to
    // present".
    if (t->status != WGPUSurfaceGetCurrentTextureStatus_Outdated)
        sf->current = x;
}
EXPORT WGPUStatus wgpuSurfacePresent(WGPUSurface s) {
    enter("SurfacePresent");
    Surface *sf = use<Surface>(s, T_SURFACE, "SurfacePresent");
    g_state.rec.presents++;
    // Presenting without an acquired texture is recorded as a problem, and success is still
    // returned.
    if (sf && !sf->current)
        problem("SurfacePresent: no texture to present");
    if (sf)
        sf->current = nullptr;
    return WGPUStatus_Success;
}
EXPORT void wgpuSurfaceRelease(WGPUSurface s) {
    enter("SurfaceRelease"), release(s, T_SURFACE, "SurfaceRelease");
}
EXPORT void wgpuSurfaceUnconfigure(WGPUSurface s) {
    enter("SurfaceUnconfigure");
    g_state.rec.unconfigures++;
    // Unconfiguring a surface that is not configured records a problem.
    if (Surface *sf = use<Surface>(s, T_SURFACE, "SurfaceUnconfigure")) {
        if (!sf->configured)
            problem("SurfaceUnconfigure: not configured");
        sf->configured = false;
    }
}
