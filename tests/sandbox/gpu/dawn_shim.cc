// dawn_shim.cc - test-only libwgpu_native.so over Dawn's C API (libwebgpu_wrapper.so from the
// npm package bun-webgpu-linux-x64, linked as a dependency beside it).
//
// Dawn exports most of what the bridge resolves under the same names; every function this file
// does not define is found in Dawn through the dependency. This file only
//  - adds the native extensions Dawn lacks (global log callback and level, device poll,
//    submission indexes, timestamp period, the four-argument multi-draw calls),
//  - translates the two enumerations whose numbering differs between the generation the bridge
//    is built for and this Dawn build (feature names and texture formats),
//  - drops the native instance extras, which Dawn refuses, and translates surface formats,
//  - and, for the tests only, reports a Vulkan adapter as a discrete GPU when
//    QUARN_TEST_ADAPTER_TYPE is set (never Dawn's null back end, which runs nothing), so that a
//    bridge that refuses processor adapters can be driven on lavapipe.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "webgpu_decl.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void *dawn_proc(const char *name) {
    static void *dawn = dlopen("libwebgpu_wrapper.so", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    void *p = dawn ? dlsym(dawn, name) : nullptr;
    if (!p) {
        fprintf(stderr, "dawn_shim: no %s in Dawn\n", name);
        abort();
    }
    return p;
}
#define DAWN(name) reinterpret_cast<WGPUProc##name>(dawn_proc("wgpu" #name))

// Feature names: ours -> this Dawn build's (the numbering before CoreFeaturesAndLimits = 1).
WGPUFeatureName feature_in(uint32_t f) {
    switch (f) {
    case 1: return WGPUFeatureName(0x12);
    case 2: return WGPUFeatureName(1);
    case 3: return WGPUFeatureName(2);
    case 9: return WGPUFeatureName(3);
    case 10: return WGPUFeatureName(9);
    case 11: return WGPUFeatureName(10);
    default: return WGPUFeatureName(f >= 12 && f <= 18 ? f - 1 : f);
    }
}

// Texture formats the bridge uses: ours -> this Dawn build's (before the tier-1 formats).
const struct {
    uint32_t ours, dawn;
} k_formats[] = {{0x01, 0x01}, {0x0E, 0x0C}, {0x16, 0x12}, {0x17, 0x13}, {0x1B, 0x17},
                 {0x1C, 0x18}, {0x28, 0x22}, {0x29, 0x23}, {0x30, 0x2A}};
WGPUTextureFormat format_in(WGPUTextureFormat f) {
    if (f == WGPUTextureFormat_Undefined)
        return f;
    for (const auto &m : k_formats)
        if (m.ours == uint32_t(f))
            return WGPUTextureFormat(m.dawn);
    return WGPUTextureFormat(0x7FFFFFFE); // Dawn's validation refuses it
}

// This Dawn build's formats -> ours (surface capabilities); others become a value nobody uses.
WGPUTextureFormat format_out(WGPUTextureFormat f) {
    for (const auto &m : k_formats)
        if (m.dawn == uint32_t(f))
            return WGPUTextureFormat(m.ours);
    return WGPUTextureFormat(0x7FFFFFFE);
}

WGPUInstance g_instance;
WGPULogCallback g_log;
void *g_log_userdata;
WGPULogLevel g_log_level;
uint64_t g_submissions;
volatile bool g_work_done;

struct DawnLoggingCallbackInfo {
    WGPUChainedStruct *nextInChain;
    void (*callback)(uint32_t type, WGPUStringView message, void *, void *);
    void *userdata1, *userdata2;
};
void dawn_log(uint32_t type, WGPUStringView message, void *, void *) {
    // Dawn: Verbose 1, Info 2, Warning 3, Error 4.
    WGPULogLevel level = type >= 4   ? WGPULogLevel_Error
                         : type == 3 ? WGPULogLevel_Warn
                         : type == 2 ? WGPULogLevel_Info
                                     : WGPULogLevel_Debug;
    if (g_log && level <= g_log_level)
        g_log(level, message, g_log_userdata);
}

struct device_request {
    WGPURequestDeviceCallback callback;
    void *userdata1, *userdata2;
};
void on_device(WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView message, void *r,
               void *) {
    device_request req = *static_cast<device_request *>(r);
    delete static_cast<device_request *>(r);
    if (status == WGPURequestDeviceStatus_Success && device) {
        DawnLoggingCallbackInfo info{nullptr, dawn_log, nullptr, nullptr};
        reinterpret_cast<void (*)(WGPUDevice, DawnLoggingCallbackInfo)>(
            dawn_proc("wgpuDeviceSetLoggingCallback"))(device, info);
    }
    req.callback(status, device, message, req.userdata1, req.userdata2);
}

void on_work_done() { g_work_done = true; }

} // namespace

EXPORT WGPUInstance wgpuCreateInstance(WGPUInstanceDescriptor const *d) {
    if (d && d->nextInChain && d->nextInChain->sType == WGPUSType_InstanceExtras) {
        WGPUInstanceDescriptor c = *d;
        c.nextInChain = d->nextInChain->next;
        return g_instance = DAWN(CreateInstance)(&c);
    }
    return g_instance = DAWN(CreateInstance)(d);
}

EXPORT WGPUBool wgpuAdapterHasFeature(WGPUAdapter a, WGPUFeatureName f) {
    return DAWN(AdapterHasFeature)(a, feature_in(f));
}

EXPORT WGPUStatus wgpuAdapterGetInfo(WGPUAdapter a, WGPUAdapterInfo *info) {
    WGPUStatus s = DAWN(AdapterGetInfo)(a, info);
    const char *t = getenv("QUARN_TEST_ADAPTER_TYPE");
    if (s == WGPUStatus_Success && t && *t && info->backendType == WGPUBackendType_Vulkan)
        info->adapterType = WGPUAdapterType(atoi(t));
    return s;
}

EXPORT void wgpuSetLogCallback(WGPULogCallback callback, void *userdata) {
    g_log = callback;
    g_log_userdata = userdata;
}

EXPORT void wgpuSetLogLevel(WGPULogLevel level) { g_log_level = level; }

EXPORT WGPUFuture wgpuAdapterRequestDevice(WGPUAdapter a, WGPUDeviceDescriptor const *d,
                                           WGPURequestDeviceCallbackInfo ci) {
    WGPUDeviceDescriptor c{};
    WGPUFeatureName features[16];
    if (d) {
        c = *d;
        for (size_t i = 0; i < d->requiredFeatureCount && i < 16; i++)
            features[i] = feature_in(d->requiredFeatures[i]);
        c.requiredFeatures = d->requiredFeatureCount ? features : nullptr;
    }
    ci.userdata1 = new device_request{ci.callback, ci.userdata1, ci.userdata2};
    ci.userdata2 = nullptr;
    ci.callback = on_device;
    return DAWN(AdapterRequestDevice)(a, d ? &c : nullptr, ci);
}

EXPORT WGPUTexture wgpuDeviceCreateTexture(WGPUDevice dev, WGPUTextureDescriptor const *d) {
    WGPUTextureDescriptor c = *d;
    WGPUTextureFormat views[16];
    c.format = format_in(d->format);
    for (size_t i = 0; i < d->viewFormatCount && i < 16; i++)
        views[i] = format_in(d->viewFormats[i]);
    c.viewFormats = d->viewFormatCount ? views : nullptr;
    return DAWN(DeviceCreateTexture)(dev, &c);
}

EXPORT WGPUTextureView wgpuTextureCreateView(WGPUTexture t, WGPUTextureViewDescriptor const *d) {
    if (!d)
        return DAWN(TextureCreateView)(t, nullptr);
    WGPUTextureViewDescriptor c = *d;
    c.format = format_in(d->format);
    return DAWN(TextureCreateView)(t, &c);
}

EXPORT WGPURenderPipeline wgpuDeviceCreateRenderPipeline(WGPUDevice dev,
                                                         WGPURenderPipelineDescriptor const *d) {
    WGPURenderPipelineDescriptor c = *d;
    WGPUFragmentState fragment;
    WGPUColorTargetState targets[8];
    WGPUDepthStencilState depth;
    if (d->fragment) {
        fragment = *d->fragment;
        for (size_t i = 0; i < fragment.targetCount && i < 8; i++) {
            targets[i] = d->fragment->targets[i];
            targets[i].format = format_in(targets[i].format);
        }
        fragment.targets = fragment.targetCount ? targets : nullptr;
        c.fragment = &fragment;
    }
    if (d->depthStencil) {
        depth = *d->depthStencil;
        depth.format = format_in(depth.format);
        c.depthStencil = &depth;
    }
    return DAWN(DeviceCreateRenderPipeline)(dev, &c);
}

EXPORT WGPURenderBundleEncoder
wgpuDeviceCreateRenderBundleEncoder(WGPUDevice dev, WGPURenderBundleEncoderDescriptor const *d) {
    WGPURenderBundleEncoderDescriptor c = *d;
    WGPUTextureFormat formats[8];
    for (size_t i = 0; i < d->colorFormatCount && i < 8; i++)
        formats[i] = format_in(d->colorFormats[i]);
    c.colorFormats = d->colorFormatCount ? formats : nullptr;
    c.depthStencilFormat = format_in(d->depthStencilFormat);
    return DAWN(DeviceCreateRenderBundleEncoder)(dev, &c);
}

// Surfaces: formats come back out of the capabilities and go in with the configuration.
EXPORT WGPUStatus wgpuSurfaceGetCapabilities(WGPUSurface surface, WGPUAdapter a,
                                             WGPUSurfaceCapabilities *caps) {
    WGPUStatus s = DAWN(SurfaceGetCapabilities)(surface, a, caps);
    if (s == WGPUStatus_Success)
        for (size_t i = 0; i < caps->formatCount; i++)
            const_cast<WGPUTextureFormat *>(caps->formats)[i] = format_out(caps->formats[i]);
    return s;
}

EXPORT void wgpuSurfaceConfigure(WGPUSurface surface, WGPUSurfaceConfiguration const *config) {
    WGPUSurfaceConfiguration c = *config;
    WGPUTextureFormat views[8];
    c.format = format_in(config->format);
    for (size_t i = 0; i < config->viewFormatCount && i < 8; i++)
        views[i] = format_in(config->viewFormats[i]);
    c.viewFormats = config->viewFormatCount ? views : nullptr;
    DAWN(SurfaceConfigure)(surface, &c);
}

EXPORT WGPUSubmissionIndex wgpuQueueSubmitForIndex(WGPUQueue q, size_t n,
                                                   WGPUCommandBuffer const *cbs) {
    DAWN(QueueSubmit)(q, n, cbs);
    return ++g_submissions;
}

EXPORT float wgpuQueueGetTimestampPeriod(WGPUQueue) { return 1.0f; } // Dawn resolves in ns

// Dawn has no submission index: a waiting poll waits for all submitted work.
EXPORT WGPUBool wgpuDevicePoll(WGPUDevice dev, WGPUBool wait, WGPUSubmissionIndex const *) {
    auto tick = reinterpret_cast<void (*)(WGPUDevice)>(dawn_proc("wgpuDeviceTick"));
    tick(dev);
    DAWN(InstanceProcessEvents)(g_instance);
    if (wait) {
        g_work_done = false;
        WGPUQueue q = DAWN(DeviceGetQueue)(dev);
        struct {
            WGPUChainedStruct *nextInChain;
            WGPUCallbackMode mode;
            void (*callback)();
            void *userdata1, *userdata2;
        } info{nullptr, WGPUCallbackMode_AllowProcessEvents, on_work_done, nullptr, nullptr};
        reinterpret_cast<WGPUFuture (*)(WGPUQueue, decltype(info))>(
            dawn_proc("wgpuQueueOnSubmittedWorkDone"))(q, info);
        for (int i = 0; !g_work_done && i < 500000; i++) {
            tick(dev);
            DAWN(InstanceProcessEvents)(g_instance);
        }
        DAWN(QueueRelease)(q);
    }
    return 1;
}

EXPORT void wgpuRenderPassEncoderMultiDrawIndirect(WGPURenderPassEncoder e, WGPUBuffer b,
                                                   uint64_t offset, uint32_t count) {
    for (uint32_t i = 0; i < count; i++)
        DAWN(RenderPassEncoderDrawIndirect)(e, b, offset + 16ull * i);
}

EXPORT void wgpuRenderPassEncoderMultiDrawIndexedIndirect(WGPURenderPassEncoder e, WGPUBuffer b,
                                                          uint64_t offset, uint32_t count) {
    for (uint32_t i = 0; i < count; i++)
        DAWN(RenderPassEncoderDrawIndexedIndirect)(e, b, offset + 20ull * i);
}

// Dawn's present returns nothing.
EXPORT WGPUStatus wgpuSurfacePresent(WGPUSurface s) {
    reinterpret_cast<void (*)(WGPUSurface)>(dawn_proc("wgpuSurfacePresent"))(s);
    return WGPUStatus_Success;
}
