// fake_wgpu.h - control of the test double libwgpu_native.so (fake_wgpu.cc).
//
// The double exports every function the GPU bridge resolves, built from the bridge's own
// declarations header, and behaves like the real library where the bridge depends on it:
// callbacks come only from wgpuInstanceProcessEvents and wgpuDevicePoll (and only in the
// callback mode the bridge must use), buffers and textures hold real bytes, copies and uploads
// move them, error scopes catch validation errors. It also scripts the start-up, injects
// failures into chosen calls, records the descriptors it is given, and keeps account of every
// object: a use after release, a double release or an object still alive at the end is a
// problem the tests read back.
//
// A test loads the double by its path before the bridge starts; the bridge's dlopen of the bare
// name then finds the same library by its SONAME. fake_state() is reached with dlsym.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "webgpu_decl.h"

namespace fake {

enum Answer { ANSWER_OK, ANSWER_ERROR, ANSWER_NEVER };

// How the start-up goes.
struct Script {
    bool instance_null_with_extras = false; // no instance for a descriptor chaining extras
    bool instance_null = false;             // no instance at all
    Answer adapter = ANSWER_OK;
    std::string adapter_message = "no adapter for the test";
    bool has_timestamps = true, has_first_instance = true, has_f16 = true;
    WGPUStatus info_status = WGPUStatus_Success;
    std::string info_device = "Fake GPU", info_description = "test double";
    WGPUBackendType backend = WGPUBackendType_Vulkan;
    WGPUAdapterType adapter_type = WGPUAdapterType_DiscreteGPU;
    Answer device = ANSWER_OK;
    std::string device_message = "no device for the test";
    float timestamp_period = 1.0f;
    // Resolved timestamps: pair s begins at tick 1000 * s + 100 and ends 150 ticks later, or
    // 10 ticks before its beginning when its bit is set here.
    uint32_t backwards_pairs = 0;
    // A slow GPU: submitted work completes only in a waiting wgpuDevicePoll (up to the
    // submission index it names, or all of it), so a mapping of a buffer written by a submission
    // answers only then. Otherwise work completes when it is submitted.
    bool slow_gpu = false;
    // With a slow GPU, also complete all submitted work after this many polls that do not wait
    // (0: never). A process that cannot reach fake_state() (quarnhost) sets both through the
    // environment: FAKE_WGPU_SLOW_POLLS=<polls>.
    int polls_to_complete = 0;
    // Surfaces: what the capabilities list, whether reading them fails, whether a surface can
    // be made at all, and the statuses of successive wgpuSurfaceGetCurrentTexture calls (then
    // SuccessOptimal once they are used up).
    std::vector<WGPUTextureFormat> surface_formats = {WGPUTextureFormat_BGRA8Unorm};
    std::vector<WGPUPresentMode> present_modes = {WGPUPresentMode_Fifo};
    bool capabilities_fail = false;
    bool surface_null = false;
    std::vector<WGPUSurfaceGetCurrentTextureStatus> texture_statuses;
};

// A failure for the nth call (counted from when it is added, 1 = the next) of a function,
// named without its "wgpu" prefix ("DeviceCreateBuffer").
enum : unsigned {
    INJ_VALIDATION = 1,   // a validation error (into the innermost scope, else uncaptured)
    INJ_NULL = 2,         // the call returns null
    INJ_SILENT = 4,       // PopErrorScope, MapAsync: the answer is held back until release_held()
    INJ_MAP_ERROR = 8,    // MapAsync answers Error with a message
    INJ_MAP_ABORTED = 16, // MapAsync answers Aborted
    INJ_LOG = 32,         // the library logs log_level/log_text during the call
    INJ_LOSE_DEVICE = 64, // the device is lost (the callback comes at the next event pump)
};
struct Injection {
    std::string fn;
    int nth = 1;
    unsigned what = 0;
    int log_level = 1;
    std::string log_text;
};

struct RenderPipelineRecord {
    std::string vertex_entry;
    bool has_fragment = false;
    std::string fragment_entry;
    struct Buffer {
        uint64_t stride;
        WGPUVertexStepMode step;
        std::vector<WGPUVertexAttribute> attributes;
    };
    std::vector<Buffer> buffers;
    struct Target {
        WGPUTextureFormat format;
        bool has_blend;
        WGPUBlendState blend;
        WGPUColorWriteMask mask;
    };
    std::vector<Target> targets;
    bool has_depth = false;
    WGPUDepthStencilState depth{};
    WGPUPrimitiveState primitive{};
    WGPUMultisampleState multisample{};
    bool auto_layout = true;
    uint64_t constant_count = 0;
};

struct PassRecord {
    bool compute = false;
    struct Color {
        void *texture;
        uint32_t level;
        WGPULoadOp load;
        WGPUStoreOp store;
        WGPUColor clear;
        uint32_t depth_slice;
        void *view;
        void *resolve_target;
    };
    std::vector<Color> colors;
    bool has_depth = false, has_timestamps = false;
    WGPURenderPassDepthStencilAttachment depth{}; // the view replaced by its texture
    uint32_t ts_begin = 0, ts_end = 0;
    bool has_occlusion = false;
    std::vector<std::string> commands; // "SetPipeline", "SetBindGroup 0", "Draw 3 1 0 0", ...
    void *encoder;
};

struct Record {
    std::vector<std::string> calls; // every call in order, when record_calls is on
    int instance_calls = 0;
    std::vector<bool> instance_with_descriptor;
    std::vector<uint32_t> instance_chain_stype; // 0 without a chain
    std::vector<uint64_t> instance_backends;
    WGPURequestAdapterOptions adapter_options{};
    std::string device_label;
    size_t device_label_length = 0;
    std::vector<WGPUFeatureName> device_features;
    bool device_has_limits = false;
    WGPULogLevel log_level = WGPULogLevel_Off;
    bool log_callback = false;
    std::vector<WGPUBufferDescriptor> buffers;
    std::vector<WGPUTextureDescriptor> textures;
    std::vector<bool> view_with_descriptor;
    std::vector<WGPUTextureViewDescriptor> views;
    std::vector<WGPUSamplerDescriptor> samplers;
    std::vector<std::string> shaders;
    std::vector<RenderPipelineRecord> render_pipelines;
    std::vector<std::string> compute_entries;
    std::vector<uint32_t> layout_groups;
    std::vector<std::vector<WGPUBindGroupEntry>> bind_groups;
    struct QuerySet {
        WGPUQueryType type;
        uint32_t count;
    };
    std::vector<QuerySet> query_sets;
    struct Write {
        uint64_t offset;
        size_t size;
    };
    std::vector<Write> buffer_writes;
    struct TextureWrite {
        WGPUTexelCopyTextureInfo dst;
        size_t size;
        WGPUTexelCopyBufferLayout layout;
        WGPUExtent3D extent;
    };
    std::vector<TextureWrite> texture_writes;
    struct Copy {
        uint64_t src_offset, dst_offset, size;
    };
    std::vector<Copy> copies;
    struct Map {
        WGPUMapMode mode;
        size_t offset, size;
    };
    std::vector<Map> maps;
    std::vector<PassRecord> passes;
    int submits = 0;
    struct TextureCopy {
        WGPUTexelCopyTextureInfo src;
        WGPUTexelCopyBufferLayout layout;
        WGPUExtent3D extent;
    };
    std::vector<TextureCopy> texture_copies;
    struct Resolve {
        uint32_t first, count;
        uint64_t offset;
    };
    std::vector<Resolve> resolves;
    struct Poll {
        bool wait;
        bool has_index;
        uint64_t index;
    };
    std::vector<Poll> polls;
    struct Bundle {
        std::vector<WGPUTextureFormat> formats;
        WGPUTextureFormat depth;
        uint32_t samples;
        bool depth_read_only, stencil_read_only;
        std::vector<std::string> commands;
    };
    std::vector<Bundle> bundles;
    struct Surface {
        uint32_t stype;
        void *display;
        uint64_t window;
    };
    std::vector<Surface> surfaces;
    std::vector<WGPUSurfaceConfiguration> configurations;
    int unconfigures = 0, presents = 0, current_textures = 0;
};

struct State {
    Script script;
    Record rec;
    bool record_calls = true;
    std::vector<Injection> injections;
    std::vector<std::string> problems; // misuse found: use after release, double release, ...

    void inject(const std::string &fn, unsigned what, int nth = 1) {
        Injection i;
        i.fn = fn;
        i.nth = nth;
        i.what = what;
        injections.push_back(i);
    }
    void inject_log(const std::string &fn, int level, const std::string &text) {
        Injection i;
        i.fn = fn;
        i.what = INJ_LOG;
        i.log_level = level;
        i.log_text = text;
        injections.push_back(i);
    }
    // Live objects by kind ("Buffer 2, TextureView 1"); empty when none.
    std::string (*live)();
    int (*live_count)();
    // The bytes of a buffer, or of one level of a texture (nullptr for anything else).
    uint8_t *(*buffer_bytes)(WGPUBuffer, uint64_t *size);
    uint8_t *(*texture_bytes)(WGPUTexture, uint32_t level, uint32_t *width, uint32_t *height);
    void (*lose_device)();  // the device-lost callback comes at the next event pump
    void (*release_held)(); // held-back answers come at the next event pump
};

} // namespace fake

extern "C" fake::State *fake_state();
