// webgpu_decl.h - our declarations of the WebGPU C API that the GPU bridge drives.
//
// Written by hand for exactly what the bridge uses, pinned to one generation of the interface:
// webgpu.h from 2025-07-08 on (string views for every label and message, callback-info structs
// with two user-data pointers, 64-bit flags, FeatureName with TimestampQuery = 9, TextureFormat
// with the tier-1 formats inserted) plus the newest native extensions (instance extras with
// structure type 0x00030004, a global log callback, device polls, submission indexes). A library
// of another generation loads and links without complaint but reads feature and format numbers
// differently, so every number and layout the bridge relies on is pinned below with a
// static_assert (x86-64 layouts). The test double and the test shim are built from this file too.
//
// Structs whose pointer the bridge always passes as null (limits, command-buffer and bundle
// descriptors, constants) are left incomplete.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

// Flag words are 64 bits wide, so every flag field below takes eight bytes and is eight-aligned.
// In WGPUTextureViewDescriptor, for example, the 4-byte aspect at offset 48 is followed by four
// bytes of padding so that usage lands at 56, as pinned below.
typedef uint64_t WGPUFlags;
// WGPUBool is a 32-bit integer, not a C++ bool. Fields such as
// WGPUBufferDescriptor.mappedAtCreation therefore take four bytes, and any nonzero value reads as
// true; a one-byte bool in its place would shift every later field in the pinned layouts.
typedef uint32_t WGPUBool;
// A submission index is a plain 64-bit number. wgpuQueueSubmitForIndex returns one, and
// wgpuDevicePoll takes a pointer to one, so these two calls must agree on this type.
typedef uint64_t WGPUSubmissionIndex;

// Each handle is a pointer to a struct that is declared but never defined. Handles are therefore
// opaque, eight bytes on x86-64, and of distinct types, so passing a WGPUBuffer where a
// WGPUTexture is expected does not compile. For example, WGPU_HANDLE(WGPUQueue) becomes typedef
// struct WGPUQueueImpl *WGPUQueue.
#define WGPU_HANDLE(name) typedef struct name##Impl *name
WGPU_HANDLE(WGPUInstance);
WGPU_HANDLE(WGPUAdapter);
WGPU_HANDLE(WGPUDevice);
WGPU_HANDLE(WGPUQueue);
WGPU_HANDLE(WGPUBuffer);
WGPU_HANDLE(WGPUTexture);
WGPU_HANDLE(WGPUTextureView);
WGPU_HANDLE(WGPUSampler);
WGPU_HANDLE(WGPUShaderModule);
WGPU_HANDLE(WGPURenderPipeline);
WGPU_HANDLE(WGPUComputePipeline);
WGPU_HANDLE(WGPUPipelineLayout);
WGPU_HANDLE(WGPUBindGroup);
WGPU_HANDLE(WGPUBindGroupLayout);
WGPU_HANDLE(WGPUCommandEncoder);
WGPU_HANDLE(WGPUCommandBuffer);
WGPU_HANDLE(WGPURenderPassEncoder);
WGPU_HANDLE(WGPUComputePassEncoder);
WGPU_HANDLE(WGPUQuerySet);
WGPU_HANDLE(WGPURenderBundleEncoder);
WGPU_HANDLE(WGPURenderBundle);
// A surface comes from wgpuInstanceCreateSurface and is driven only by the Surface functions at
// the end of the function list.
WGPU_HANDLE(WGPUSurface);
#undef WGPU_HANDLE

// In webgpu.h, a string view whose length equals WGPU_STRLEN points at a null-terminated string.
// Any other length is taken as an exact byte count, so the data does not need a terminator.
#define WGPU_STRLEN SIZE_MAX
// The UINT32_MAX sentinels mark a field as undefined with a value that no real index or count
// reaches. Zero cannot serve, because zero is a valid slice, copy stride, query index or first
// level. The depth-slice sentinel is pinned to 0xFFFFFFFF below.
#define WGPU_DEPTH_SLICE_UNDEFINED UINT32_MAX
#define WGPU_COPY_STRIDE_UNDEFINED UINT32_MAX
#define WGPU_QUERY_SET_INDEX_UNDEFINED UINT32_MAX
#define WGPU_MIP_LEVEL_COUNT_UNDEFINED UINT32_MAX
#define WGPU_ARRAY_LAYER_COUNT_UNDEFINED UINT32_MAX
// This is the 64-bit counterpart of those sentinels, sized for uint64_t size fields such as
// WGPUBindGroupEntry.size.
#define WGPU_WHOLE_SIZE UINT64_MAX

// ---- enumerations (only the members the bridge, the double and the shim use) ----
enum WGPUSType : uint32_t {
    // The library reads the sType at offset 8 of a WGPUChainedStruct to learn which struct a
    // nextInChain pointer leads to. A WGPUShaderSourceWGSL with sType 2, hung from a
    // WGPUShaderModuleDescriptor, is how shader code reaches wgpuDeviceCreateShaderModule.
    WGPUSType_ShaderSourceWGSL = 0x00000002,
    WGPUSType_SurfaceSourceXlibWindow = 0x00000006,
    // This value is not one of the standard structure types above. It is pinned to its exact value
    // below, so any change stops the build.
    WGPUSType_InstanceExtras = 0x00030004, // native extension
};
// The mode in each callback-info struct tells the library when it may run the callback.
// AllowProcessEvents, pinned to 2, ties callbacks to wgpuInstanceProcessEvents, which is in the
// function list.
enum WGPUCallbackMode : uint32_t {
    WGPUCallbackMode_WaitAnyOnly = 1,
    WGPUCallbackMode_AllowProcessEvents = 2,
    WGPUCallbackMode_AllowSpontaneous = 3,
};
// None of these status enums uses 0, so a zero-filled status never compares equal to Success.
// WGPUStatus is the result of wgpuAdapterGetInfo, wgpuSurfaceGetCapabilities and
// wgpuSurfacePresent.
enum WGPUStatus : uint32_t { WGPUStatus_Success = 1, WGPUStatus_Error = 2 };
// Only the members in use are declared. Here 2 is skipped, so a status arriving from the library
// may match no named member; a switch over it needs a default case.
enum WGPURequestAdapterStatus : uint32_t {
    WGPURequestAdapterStatus_Success = 1,
    WGPURequestAdapterStatus_Unavailable = 3,
    WGPURequestAdapterStatus_Error = 4
};
// Error is 3, not 2, in this generation. Comparing a request-device status with the
// request-adapter Error (4) or with WGPUStatus_Error (2) gives the wrong answer.
enum WGPURequestDeviceStatus : uint32_t {
    WGPURequestDeviceStatus_Success = 1,
    WGPURequestDeviceStatus_Error = 3
};
enum WGPUPopErrorScopeStatus : uint32_t {
    WGPUPopErrorScopeStatus_Success = 1,
    WGPUPopErrorScopeStatus_Error = 3
};
// Besides Error, a map callback can report CallbackCancelled (2) or Aborted (4). A handler that
// tests only for Success treats all three as failure.
enum WGPUMapAsyncStatus : uint32_t {
    WGPUMapAsyncStatus_Success = 1,
    WGPUMapAsyncStatus_CallbackCancelled = 2,
    WGPUMapAsyncStatus_Error = 3,
    WGPUMapAsyncStatus_Aborted = 4,
};
// The filter and error-type numberings are offset by one because NoError takes 1 in WGPUErrorType.
// Validation is 1 as a filter but 2 as an error type, so casting one enum to the other is off by
// one.
enum WGPUErrorFilter : uint32_t {
    WGPUErrorFilter_Validation = 1,
    WGPUErrorFilter_OutOfMemory = 2,
    WGPUErrorFilter_Internal = 3
};
// An error type arrives in WGPUUncapturedErrorCallback and WGPUPopErrorScopeCallback. Unknown (5)
// is the highest value declared here.
enum WGPUErrorType : uint32_t {
    WGPUErrorType_NoError = 1,
    WGPUErrorType_Validation = 2,
    WGPUErrorType_OutOfMemory = 3,
    WGPUErrorType_Internal = 4,
    WGPUErrorType_Unknown = 5,
};
// A lost reason arrives in WGPUDeviceLostCallback. Destroyed (2) and FailedCreation (4) are pinned
// below; CallbackCancelled sits between them at 3.
enum WGPUDeviceLostReason : uint32_t {
    WGPUDeviceLostReason_Unknown = 1,
    WGPUDeviceLostReason_Destroyed = 2,
    WGPUDeviceLostReason_CallbackCancelled = 3,
    WGPUDeviceLostReason_FailedCreation = 4,
};
// Undefined is 0, so a zero-filled WGPURequestAdapterOptions asks for no particular feature level.
enum WGPUFeatureLevel : uint32_t {
    WGPUFeatureLevel_Undefined = 0,
    WGPUFeatureLevel_Compatibility = 1,
    WGPUFeatureLevel_Core = 2
};
// Undefined is 0 here too, so zero-filling the adapter options leaves the power preference unset.
// HighPerformance (2) is pinned below.
enum WGPUPowerPreference : uint32_t {
    WGPUPowerPreference_Undefined = 0,
    WGPUPowerPreference_LowPower = 1,
    WGPUPowerPreference_HighPerformance = 2
};
enum WGPUBackendType : uint32_t {
    WGPUBackendType_Undefined = 0,
    WGPUBackendType_Null = 1,
    WGPUBackendType_WebGPU = 2,
    WGPUBackendType_D3D11 = 3,
    WGPUBackendType_D3D12 = 4,
    WGPUBackendType_Metal = 5,
    WGPUBackendType_Vulkan = 6,
    WGPUBackendType_OpenGL = 7,
    WGPUBackendType_OpenGLES = 8,
};
// This numbering starts at 1 and is read from WGPUAdapterInfo.adapterType at offset 76. Only CPU
// (3) is pinned.
enum WGPUAdapterType : uint32_t {
    WGPUAdapterType_DiscreteGPU = 1,
    WGPUAdapterType_IntegratedGPU = 2,
    WGPUAdapterType_CPU = 3,
    WGPUAdapterType_Unknown = 4,
};
// These are the values passed to wgpuAdapterHasFeature and listed in
// WGPUDeviceDescriptor.requiredFeatures. Values 4 to 8 are skipped. A wrong number asks about
// another feature without any error, which is why the last three are pinned.
enum WGPUFeatureName : uint32_t {
    WGPUFeatureName_CoreFeaturesAndLimits = 1,
    WGPUFeatureName_DepthClipControl = 2,
    WGPUFeatureName_Depth32FloatStencil8 = 3,
    WGPUFeatureName_TimestampQuery = 9,
    WGPUFeatureName_IndirectFirstInstance = 10,
    WGPUFeatureName_ShaderF16 = 11,
};
// Timestamp (2) is the type named in a WGPUQuerySetDescriptor whose query set is written through
// WGPUPassTimestampWrites and read by wgpuCommandEncoderResolveQuerySet.
enum WGPUQueryType : uint32_t { WGPUQueryType_Occlusion = 1, WGPUQueryType_Timestamp = 2 };
// Texture formats are hexadecimal and sparse; the gaps hold formats not declared here. A format
// from the library, such as an entry in WGPUSurfaceCapabilities.formats, may therefore have no
// named member and must be compared by value. Nine are pinned below.
enum WGPUTextureFormat : uint32_t {
    WGPUTextureFormat_Undefined = 0x00,
    WGPUTextureFormat_R8Unorm = 0x01,
    WGPUTextureFormat_R32Float = 0x0E,
    WGPUTextureFormat_RGBA8Unorm = 0x16,
    WGPUTextureFormat_RGBA8UnormSrgb = 0x17,
    WGPUTextureFormat_BGRA8Unorm = 0x1B,
    WGPUTextureFormat_BGRA8UnormSrgb = 0x1C,
    WGPUTextureFormat_RGBA16Float = 0x28,
    WGPUTextureFormat_RGBA32Float = 0x29,
    WGPUTextureFormat_Depth32Float = 0x30,
};
// Dimensions start at 1, so a zero-filled WGPUTextureDescriptor names no dimension. 2D (2) is
// pinned.
enum WGPUTextureDimension : uint32_t {
    WGPUTextureDimension_1D = 1,
    WGPUTextureDimension_2D = 2,
    WGPUTextureDimension_3D = 3
};
// Undefined (0) is what a zero-filled WGPUTextureViewDescriptor carries. 2D matches
// WGPUTextureDimension_2D, both being 2.
enum WGPUTextureViewDimension : uint32_t {
    WGPUTextureViewDimension_Undefined = 0,
    WGPUTextureViewDimension_2D = 2
};
// All (1) is the only named aspect other than Undefined. It appears in
// WGPUTexelCopyTextureInfo.aspect and in WGPUTextureViewDescriptor.aspect.
enum WGPUTextureAspect : uint32_t { WGPUTextureAspect_Undefined = 0, WGPUTextureAspect_All = 1 };
// Address modes start at 1, so a sampler descriptor's three address-mode fields must be set
// explicitly; a zero in them matches no member.
enum WGPUAddressMode : uint32_t {
    WGPUAddressMode_ClampToEdge = 1,
    WGPUAddressMode_Repeat = 2,
    WGPUAddressMode_MirrorRepeat = 3
};
// Filter and mipmap-filter modes share the numbers Nearest 1 and Linear 2 but are separate types,
// filling magFilter, minFilter and mipmapFilter at offsets 36, 40 and 44 of a sampler descriptor.
enum WGPUFilterMode : uint32_t { WGPUFilterMode_Nearest = 1, WGPUFilterMode_Linear = 2 };
enum WGPUMipmapFilterMode : uint32_t {
    WGPUMipmapFilterMode_Nearest = 1,
    WGPUMipmapFilterMode_Linear = 2
};
// Undefined is 0. The sampler's compare field at offset 56 and the depth-stencil depthCompare at
// offset 16 both use this type.
enum WGPUCompareFunction : uint32_t {
    WGPUCompareFunction_Undefined = 0,
    WGPUCompareFunction_Never = 1,
    WGPUCompareFunction_Less = 2,
    WGPUCompareFunction_Equal = 3,
    WGPUCompareFunction_LessEqual = 4,
    WGPUCompareFunction_Greater = 5,
    WGPUCompareFunction_NotEqual = 6,
    WGPUCompareFunction_GreaterEqual = 7,
    WGPUCompareFunction_Always = 8,
};
// False is 0 and Undefined is 2, so a zero-filled WGPUDepthStencilState has depthWriteEnabled
// False, not Undefined.
enum WGPUOptionalBool : uint32_t {
    WGPUOptionalBool_False = 0,
    WGPUOptionalBool_True = 1,
    WGPUOptionalBool_Undefined = 2
};
// Undefined is 0 and the named topologies run from 1 to 5. Four of them are pinned below.
enum WGPUPrimitiveTopology : uint32_t {
    WGPUPrimitiveTopology_Undefined = 0,
    WGPUPrimitiveTopology_PointList = 1,
    WGPUPrimitiveTopology_LineList = 2,
    WGPUPrimitiveTopology_LineStrip = 3,
    WGPUPrimitiveTopology_TriangleList = 4,
    WGPUPrimitiveTopology_TriangleStrip = 5,
};
// Undefined (0) in stripIndexFormat means no strip index format. In
// wgpuRenderPassEncoderSetIndexBuffer, only Uint16 (1) and Uint32 (2) name an element size.
enum WGPUIndexFormat : uint32_t {
    WGPUIndexFormat_Undefined = 0,
    WGPUIndexFormat_Uint16 = 1,
    WGPUIndexFormat_Uint32 = 2
};
// Front faces start at 1, so a zero-filled primitive state has a frontFace that matches no member.
enum WGPUFrontFace : uint32_t { WGPUFrontFace_CCW = 1, WGPUFrontFace_CW = 2 };
// None is 1, not 0. A zero-filled WGPUPrimitiveState carries cullMode 0, which names no declared
// mode, so the field must be set.
enum WGPUCullMode : uint32_t {
    WGPUCullMode_None = 1,
    WGPUCullMode_Front = 2,
    WGPUCullMode_Back = 3
};
// The step mode sits at offset 8 of a WGPUVertexBufferLayout. Vertex (1) advances the buffer per
// vertex and Instance (2) per instance.
enum WGPUVertexStepMode : uint32_t {
    WGPUVertexStepMode_Vertex = 1,
    WGPUVertexStepMode_Instance = 2
};
// Vertex formats are hexadecimal. The four Float32 widths are consecutive, 0x1C to 0x1F, Uint32
// follows at 0x20, and Unorm8x4 is far below at 0x09. All six are pinned.
enum WGPUVertexFormat : uint32_t {
    WGPUVertexFormat_Unorm8x4 = 0x09,
    WGPUVertexFormat_Float32 = 0x1C,
    WGPUVertexFormat_Float32x2 = 0x1D,
    WGPUVertexFormat_Float32x3 = 0x1E,
    WGPUVertexFormat_Float32x4 = 0x1F,
    WGPUVertexFormat_Uint32 = 0x20,
};
// Add (1) is the only operation declared. A zero-filled WGPUBlendComponent carries operation 0,
// which names none.
enum WGPUBlendOperation : uint32_t { WGPUBlendOperation_Add = 1 };
// Zero is 1, not 0, so a blend factor of numeric 0 is not the factor Zero. SrcAlpha (5) and
// OneMinusSrcAlpha (6) are declared, leaving 3 and 4 unnamed.
enum WGPUBlendFactor : uint32_t {
    WGPUBlendFactor_Zero = 1,
    WGPUBlendFactor_One = 2,
    WGPUBlendFactor_SrcAlpha = 5,
    WGPUBlendFactor_OneMinusSrcAlpha = 6,
};
// A WGPUStencilFaceState is four of these 4-byte values, 16 bytes in all. Keep is 1, and Undefined
// is 0.
enum WGPUStencilOperation : uint32_t {
    WGPUStencilOperation_Undefined = 0,
    WGPUStencilOperation_Keep = 1
};
// Undefined (0) is declared for both load and store ops, so a zero-filled attachment names
// neither. Load 1, Clear 2 and Store 1 are pinned.
enum WGPULoadOp : uint32_t { WGPULoadOp_Undefined = 0, WGPULoadOp_Load = 1, WGPULoadOp_Clear = 2 };
enum WGPUStoreOp : uint32_t {
    WGPUStoreOp_Undefined = 0,
    WGPUStoreOp_Store = 1,
    WGPUStoreOp_Discard = 2
};
// Present modes fill WGPUSurfaceConfiguration.presentMode at offset 60 and are listed in
// WGPUSurfaceCapabilities.presentModes. FifoRelaxed (2) is declared but not pinned.
enum WGPUPresentMode : uint32_t {
    WGPUPresentMode_Fifo = 1,
    WGPUPresentMode_FifoRelaxed = 2,
    WGPUPresentMode_Immediate = 3,
    WGPUPresentMode_Mailbox = 4
};
// Auto (0) is the only alpha mode declared, so a zero-filled surface configuration selects it.
enum WGPUCompositeAlphaMode : uint32_t { WGPUCompositeAlphaMode_Auto = 0 };
// The two Success values (1 and 2) both deliver a texture in WGPUSurfaceTexture.texture; Timeout,
// Outdated and Lost follow at 3 to 5. Outdated and Lost are pinned.
enum WGPUSurfaceGetCurrentTextureStatus : uint32_t {
    WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal = 1,
    WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal = 2,
    WGPUSurfaceGetCurrentTextureStatus_Timeout = 3,
    WGPUSurfaceGetCurrentTextureStatus_Outdated = 4,
    WGPUSurfaceGetCurrentTextureStatus_Lost = 5,
};
// Log levels run from Off (0) to Trace (5). The level passed to wgpuSetLogLevel and the level
// reported to a WGPULogCallback share this type.
enum WGPULogLevel : uint32_t { // native extension
    WGPULogLevel_Off = 0,
    WGPULogLevel_Error = 1,
    WGPULogLevel_Warn = 2,
    WGPULogLevel_Info = 3,
    WGPULogLevel_Debug = 4,
    WGPULogLevel_Trace = 5,
};

// Flag words (64-bit).
typedef WGPUFlags WGPUBufferUsage;
// Buffer usages are single bits combined with |. For example, Vertex | CopyDst is 0x20 | 0x8 =
// 0x28, carried in the 8-byte usage field at offset 24 of a WGPUBufferDescriptor.
static constexpr WGPUBufferUsage WGPUBufferUsage_MapRead = 0x1;
static constexpr WGPUBufferUsage WGPUBufferUsage_MapWrite = 0x2;
static constexpr WGPUBufferUsage WGPUBufferUsage_CopySrc = 0x4;
static constexpr WGPUBufferUsage WGPUBufferUsage_CopyDst = 0x8;
static constexpr WGPUBufferUsage WGPUBufferUsage_Index = 0x10;
static constexpr WGPUBufferUsage WGPUBufferUsage_Vertex = 0x20;
static constexpr WGPUBufferUsage WGPUBufferUsage_Uniform = 0x40;
static constexpr WGPUBufferUsage WGPUBufferUsage_Storage = 0x80;
static constexpr WGPUBufferUsage WGPUBufferUsage_Indirect = 0x100;
static constexpr WGPUBufferUsage WGPUBufferUsage_QueryResolve = 0x200;
// Texture usage bits use their own numbering, distinct from buffer usages: CopySrc is 0x1 here but
// 0x4 for buffers. The two sets must not be mixed, although both are WGPUFlags.
typedef WGPUFlags WGPUTextureUsage;
static constexpr WGPUTextureUsage WGPUTextureUsage_CopySrc = 0x1;
static constexpr WGPUTextureUsage WGPUTextureUsage_CopyDst = 0x2;
static constexpr WGPUTextureUsage WGPUTextureUsage_TextureBinding = 0x4;
static constexpr WGPUTextureUsage WGPUTextureUsage_StorageBinding = 0x8;
static constexpr WGPUTextureUsage WGPUTextureUsage_RenderAttachment = 0x10;
// Read (0x1) is the only map mode declared. wgpuBufferMapAsync takes it.
typedef WGPUFlags WGPUMapMode;
static constexpr WGPUMapMode WGPUMapMode_Read = 0x1;
typedef WGPUFlags WGPUColorWriteMask;
static constexpr WGPUColorWriteMask WGPUColorWriteMask_All = 0xF;
// The backend bits are 1 << 0, 1 << 2 and 1 << 3, giving 1, 4 and 8 as pinned below; bit 1 is not
// declared. They are combined into WGPUInstanceExtras.backends at offset 16.
typedef WGPUFlags WGPUInstanceBackend; // native extension
static constexpr WGPUInstanceBackend WGPUInstanceBackend_Vulkan = 1 << 0;
static constexpr WGPUInstanceBackend WGPUInstanceBackend_Metal = 1 << 2;
static constexpr WGPUInstanceBackend WGPUInstanceBackend_DX12 = 1 << 3;

// ---- structures ----
typedef struct WGPUStringView {
    // data need not be null-terminated unless length is WGPU_STRLEN; the library reads exactly
    // length bytes from data. The pair takes 16 bytes, with length at 8.
    char const *data;
    size_t length;
} WGPUStringView;

// This header starts every chainable struct. Extension structs embed it by value as their first
// member, so a pointer to the extension can be stored in another struct's nextInChain field.
typedef struct WGPUChainedStruct {
    struct WGPUChainedStruct *next;
    WGPUSType sType;
} WGPUChainedStruct;

// Every asynchronous request returns this 8-byte struct by value, holding a single id.
typedef struct WGPUFuture {
    uint64_t id;
} WGPUFuture;

// These structs are declared without a body, so only pointers to them can be formed; sizeof on any
// of them does not compile.
struct WGPUInstanceLimits;
struct WGPULimits;
struct WGPUConstantEntry;
struct WGPUCommandEncoderDescriptor;
struct WGPUCommandBufferDescriptor;
struct WGPURenderBundleDescriptor;
// Instance feature names are a plain 32-bit integer here, not an enum, so no values are declared
// for them.
typedef uint32_t WGPUInstanceFeatureName;

// Each asynchronous callback takes the two user-data pointers from its callback-info struct,
// passed back unchanged as the last two arguments. The message is a string view, so its text can
// lack a terminator.
typedef void (*WGPURequestAdapterCallback)(WGPURequestAdapterStatus status, WGPUAdapter adapter,
                                           WGPUStringView message, void *userdata1,
                                           void *userdata2);
typedef void (*WGPURequestDeviceCallback)(WGPURequestDeviceStatus status, WGPUDevice device,
                                          WGPUStringView message, void *userdata1, void *userdata2);
// The device arrives as a pointer to a handle, not as a handle.
typedef void (*WGPUDeviceLostCallback)(WGPUDevice const *device, WGPUDeviceLostReason reason,
                                       WGPUStringView message, void *userdata1, void *userdata2);
typedef void (*WGPUUncapturedErrorCallback)(WGPUDevice const *device, WGPUErrorType type,
                                            WGPUStringView message, void *userdata1,
                                            void *userdata2);
typedef void (*WGPUPopErrorScopeCallback)(WGPUPopErrorScopeStatus status, WGPUErrorType type,
                                          WGPUStringView message, void *userdata1, void *userdata2);
typedef void (*WGPUBufferMapCallback)(WGPUMapAsyncStatus status, WGPUStringView message,
                                      void *userdata1, void *userdata2);
// The log callback takes one user-data pointer, not two; it is the pointer given to
// wgpuSetLogCallback.
typedef void (*WGPULogCallback)(WGPULogLevel level, WGPUStringView message, void *userdata);

// Size 32: nextInChain 0, requiredFeatureCount 8, requiredFeatures 16 and requiredLimits 24, with
// no padding. WGPUInstanceExtras is reached through nextInChain.
typedef struct WGPUInstanceDescriptor {
    WGPUChainedStruct *nextInChain;
    size_t requiredFeatureCount;
    WGPUInstanceFeatureName const *requiredFeatures;
    struct WGPUInstanceLimits const *requiredLimits;
} WGPUInstanceDescriptor;

// wgpu-native's instance extras. The bridge fills only the chain and the backends and zeroes
// the rest, which the library reads whole.
typedef struct WGPUInstanceExtras {
    // Layout of 112 bytes: the embedded chain takes 0 to 16, backends 16 to 24, flags 24 to 32,
    // and rest the 80 bytes from 32 to 112.
    WGPUChainedStruct chain;
    WGPUInstanceBackend backends;
    WGPUFlags flags;
    uint8_t rest[80];
} WGPUInstanceExtras;

// Size 32 with no padding: four 4-byte fields from 8 to 24, then compatibleSurface at 24.
typedef struct WGPURequestAdapterOptions {
    WGPUChainedStruct *nextInChain;
    WGPUFeatureLevel featureLevel;
    WGPUPowerPreference powerPreference;
    WGPUBool forceFallbackAdapter;
    WGPUBackendType backendType;
    WGPUSurface compatibleSurface;
} WGPURequestAdapterOptions;

// Size 40: mode is 4 bytes at 8, followed by padding, so callback lands at 16, userdata1 at 24 and
// userdata2 at 32. The request-device, device-lost, pop-error-scope and buffer-map infos share
// this shape and size.
typedef struct WGPURequestAdapterCallbackInfo {
    WGPUChainedStruct *nextInChain;
    WGPUCallbackMode mode;
    WGPURequestAdapterCallback callback;
    void *userdata1;
    void *userdata2;
} WGPURequestAdapterCallbackInfo;

typedef struct WGPURequestDeviceCallbackInfo {
    WGPUChainedStruct *nextInChain;
    WGPUCallbackMode mode;
    WGPURequestDeviceCallback callback;
    void *userdata1;
    void *userdata2;
} WGPURequestDeviceCallbackInfo;

typedef struct WGPUDeviceLostCallbackInfo {
    WGPUChainedStruct *nextInChain;
    WGPUCallbackMode mode;
    WGPUDeviceLostCallback callback;
    void *userdata1;
    void *userdata2;
} WGPUDeviceLostCallbackInfo;

// This info has no mode field, so callback sits at 8 and userdata2 at 24, and the struct is 32
// bytes, not 40.
typedef struct WGPUUncapturedErrorCallbackInfo {
    WGPUChainedStruct *nextInChain;
    WGPUUncapturedErrorCallback callback;
    void *userdata1;
    void *userdata2;
} WGPUUncapturedErrorCallbackInfo;

typedef struct WGPUPopErrorScopeCallbackInfo {
    WGPUChainedStruct *nextInChain;
    WGPUCallbackMode mode;
    WGPUPopErrorScopeCallback callback;
    void *userdata1;
    void *userdata2;
} WGPUPopErrorScopeCallbackInfo;

typedef struct WGPUBufferMapCallbackInfo {
    WGPUChainedStruct *nextInChain;
    WGPUCallbackMode mode;
    WGPUBufferMapCallback callback;
    void *userdata1;
    void *userdata2;
} WGPUBufferMapCallbackInfo;

// Size 24: nextInChain plus a 16-byte label. It is embedded by value in WGPUDeviceDescriptor at
// offset 48.
typedef struct WGPUQueueDescriptor {
    WGPUChainedStruct *nextInChain;
    WGPUStringView label;
} WGPUQueueDescriptor;

// Size 144, traced: label 8 to 24, requiredFeatureCount 24, requiredFeatures 32, requiredLimits
// 40, defaultQueue 48 to 72, deviceLostCallbackInfo 72 to 112 (40 bytes), and
// uncapturedErrorCallbackInfo 112 to 144 (32 bytes).
typedef struct WGPUDeviceDescriptor {
    WGPUChainedStruct *nextInChain;
    WGPUStringView label;
    size_t requiredFeatureCount;
    WGPUFeatureName const *requiredFeatures;
    struct WGPULimits const *requiredLimits;
    WGPUQueueDescriptor defaultQueue;
    WGPUDeviceLostCallbackInfo deviceLostCallbackInfo;
    WGPUUncapturedErrorCallbackInfo uncapturedErrorCallbackInfo;
} WGPUDeviceDescriptor;

// Size 96: four 16-byte string views from 8 to 72, then six 4-byte fields from 72 to 96. The views
// are filled by wgpuAdapterGetInfo and released with wgpuAdapterInfoFreeMembers, which takes the
// struct by value.
typedef struct WGPUAdapterInfo {
    WGPUChainedStruct *nextInChain;
    WGPUStringView vendor;
    WGPUStringView architecture;
    WGPUStringView device;
    WGPUStringView description;
    WGPUBackendType backendType;
    WGPUAdapterType adapterType;
    uint32_t vendorID;
    uint32_t deviceID;
    uint32_t subgroupMinSize;
    uint32_t subgroupMaxSize;
} WGPUAdapterInfo;

// Size 32: type at 24 and count at 28 fill the space after the 24-byte head without padding.
typedef struct WGPUQuerySetDescriptor {
    WGPUChainedStruct *nextInChain;
    WGPUStringView label;
    WGPUQueryType type;
    uint32_t count;
} WGPUQuerySetDescriptor;

// Size 48: usage at 24 and size at 32 are both 8 bytes. mappedAtCreation at 40 is 4 bytes, so 4
// bytes of padding follow.
typedef struct WGPUBufferDescriptor {
    WGPUChainedStruct *nextInChain;
    WGPUStringView label;
    WGPUBufferUsage usage;
    uint64_t size;
    WGPUBool mappedAtCreation;
} WGPUBufferDescriptor;

// Three 32-bit extents, 12 bytes with no padding. The copy and write functions take it by pointer,
// and it is embedded in WGPUTextureDescriptor at 36.
typedef struct WGPUExtent3D {
    uint32_t width;
    uint32_t height;
    uint32_t depthOrArrayLayers;
} WGPUExtent3D;

typedef struct WGPUOrigin3D {
    uint32_t x;
    uint32_t y;
    uint32_t z;
} WGPUOrigin3D;

// Size 32: texture 0, mipLevel 8, origin 12 to 24, and aspect 24, followed by 4 bytes of padding.
typedef struct WGPUTexelCopyTextureInfo {
    WGPUTexture texture;
    uint32_t mipLevel;
    WGPUOrigin3D origin;
    WGPUTextureAspect aspect;
} WGPUTexelCopyTextureInfo;

// Size 16: a 64-bit offset, then bytesPerRow at 8 and rowsPerImage at 12.
// WGPU_COPY_STRIDE_UNDEFINED can fill either stride field.
typedef struct WGPUTexelCopyBufferLayout {
    uint64_t offset;
    uint32_t bytesPerRow;
    uint32_t rowsPerImage;
} WGPUTexelCopyBufferLayout;

// The layout comes first (0 to 16) and the buffer handle follows at 16, for 24 bytes in all.
typedef struct WGPUTexelCopyBufferInfo {
    WGPUTexelCopyBufferLayout layout;
    WGPUBuffer buffer;
} WGPUTexelCopyBufferInfo;

// Size 80: usage 24, dimension 32, size 36 to 48, format 48, mipLevelCount 52, sampleCount 56,
// then 4 bytes of padding so that viewFormatCount lands at 64 and viewFormats at 72.
typedef struct WGPUTextureDescriptor {
    WGPUChainedStruct *nextInChain;
    WGPUStringView label;
    WGPUTextureUsage usage;
    WGPUTextureDimension dimension;
    WGPUExtent3D size;
    WGPUTextureFormat format;
    uint32_t mipLevelCount;
    uint32_t sampleCount;
    size_t viewFormatCount;
    WGPUTextureFormat const *viewFormats;
} WGPUTextureDescriptor;

// Size 64: seven 4-byte fields fill 24 to 52, and padding brings the 8-byte usage to 56.
// WGPU_MIP_LEVEL_COUNT_UNDEFINED and WGPU_ARRAY_LAYER_COUNT_UNDEFINED can fill the two count
// fields.
typedef struct WGPUTextureViewDescriptor {
    WGPUChainedStruct *nextInChain;
    WGPUStringView label;
    WGPUTextureFormat format;
    WGPUTextureViewDimension dimension;
    uint32_t baseMipLevel;
    uint32_t mipLevelCount;
    uint32_t baseArrayLayer;
    uint32_t arrayLayerCount;
    WGPUTextureAspect aspect;
    WGPUTextureUsage usage;
} WGPUTextureViewDescriptor;

// Size 64: nine 4-byte fields from 24 to 60, then the 2-byte maxAnisotropy at 60, with 2 bytes of
// padding to reach the 8-byte struct alignment.
typedef struct WGPUSamplerDescriptor {
    WGPUChainedStruct *nextInChain;
    WGPUStringView label;
    WGPUAddressMode addressModeU;
    WGPUAddressMode addressModeV;
    WGPUAddressMode addressModeW;
    WGPUFilterMode magFilter;
    WGPUFilterMode minFilter;
    WGPUMipmapFilterMode mipmapFilter;
    float lodMinClamp;
    float lodMaxClamp;
    WGPUCompareFunction compare;
    uint16_t maxAnisotropy;
} WGPUSamplerDescriptor;

// Only a chain and a label. The shader code itself travels in a chained struct such as
// WGPUShaderSourceWGSL.
typedef struct WGPUShaderModuleDescriptor {
    WGPUChainedStruct *nextInChain;
    WGPUStringView label;
} WGPUShaderModuleDescriptor;

// Size 32: the embedded 16-byte chain, with sType WGPUSType_ShaderSourceWGSL, and then the code
// view at 16.
typedef struct WGPUShaderSourceWGSL {
    WGPUChainedStruct chain;
    WGPUStringView code;
} WGPUShaderSourceWGSL;

// Four doubles, 32 bytes. This is the clear color of a color attachment, at offset 40.
typedef struct WGPUColor {
    double r;
    double g;
    double b;
    double a;
} WGPUColor;

// Size 72: view 8, depthSlice 16 followed by 4 bytes of padding, resolveTarget 24, loadOp 32,
// storeOp 36, and clearValue 40 to 72.
typedef struct WGPURenderPassColorAttachment {
    WGPUChainedStruct *nextInChain;
    WGPUTextureView view;
    uint32_t depthSlice;
    WGPUTextureView resolveTarget;
    WGPULoadOp loadOp;
    WGPUStoreOp storeOp;
    WGPUColor clearValue;
} WGPURenderPassColorAttachment;

// Size 48: after view at 8, eight 4-byte fields fill 16 to 48. depthClearValue is a float at 24.
typedef struct WGPURenderPassDepthStencilAttachment {
    WGPUChainedStruct *nextInChain;
    WGPUTextureView view;
    WGPULoadOp depthLoadOp;
    WGPUStoreOp depthStoreOp;
    float depthClearValue;
    WGPUBool depthReadOnly;
    WGPULoadOp stencilLoadOp;
    WGPUStoreOp stencilStoreOp;
    uint32_t stencilClearValue;
    WGPUBool stencilReadOnly;
} WGPURenderPassDepthStencilAttachment;

// Size 24: querySet at 8 and two 4-byte indices at 16 and 20. WGPU_QUERY_SET_INDEX_UNDEFINED can
// stand in either index.
typedef struct WGPUPassTimestampWrites {
    WGPUChainedStruct *nextInChain;
    WGPUQuerySet querySet;
    uint32_t beginningOfPassWriteIndex;
    uint32_t endOfPassWriteIndex;
} WGPUPassTimestampWrites;

// Size 64: colorAttachmentCount 24, colorAttachments 32, depthStencilAttachment 40,
// occlusionQuerySet 48 and timestampWrites 56, all 8 bytes each.
typedef struct WGPURenderPassDescriptor {
    WGPUChainedStruct *nextInChain;
    WGPUStringView label;
    size_t colorAttachmentCount;
    WGPURenderPassColorAttachment const *colorAttachments;
    WGPURenderPassDepthStencilAttachment const *depthStencilAttachment;
    WGPUQuerySet occlusionQuerySet;
    WGPUPassTimestampWrites const *timestampWrites;
} WGPURenderPassDescriptor;

// Size 32: the 24-byte head plus the timestampWrites pointer at 24.
typedef struct WGPUComputePassDescriptor {
    WGPUChainedStruct *nextInChain;
    WGPUStringView label;
    WGPUPassTimestampWrites const *timestampWrites;
} WGPUComputePassDescriptor;

// Size 56: colorFormatCount 24, colorFormats 32, then four 4-byte fields from 40 to 56.
typedef struct WGPURenderBundleEncoderDescriptor {
    WGPUChainedStruct *nextInChain;
    WGPUStringView label;
    size_t colorFormatCount;
    WGPUTextureFormat const *colorFormats;
    WGPUTextureFormat depthStencilFormat;
    uint32_t sampleCount;
    WGPUBool depthReadOnly;
    WGPUBool stencilReadOnly;
} WGPURenderBundleEncoderDescriptor;

// Size 32: format 8 with padding, a 64-bit offset at 16, and shaderLocation 24 with 4 bytes of
// padding after it.
typedef struct WGPUVertexAttribute {
    WGPUChainedStruct *nextInChain;
    WGPUVertexFormat format;
    uint64_t offset;
    uint32_t shaderLocation;
} WGPUVertexAttribute;

// Size 40: stepMode 8 with padding, arrayStride 16, attributeCount 24 and attributes 32.
typedef struct WGPUVertexBufferLayout {
    WGPUChainedStruct *nextInChain;
    WGPUVertexStepMode stepMode;
    uint64_t arrayStride;
    size_t attributeCount;
    WGPUVertexAttribute const *attributes;
} WGPUVertexBufferLayout;

// Size 64: module 8, entryPoint 16 to 32, constantCount 32, constants 40, bufferCount 48 and
// buffers 56. It is embedded in WGPURenderPipelineDescriptor from 32 to 96.
typedef struct WGPUVertexState {
    WGPUChainedStruct *nextInChain;
    WGPUShaderModule module;
    WGPUStringView entryPoint;
    size_t constantCount;
    struct WGPUConstantEntry const *constants;
    size_t bufferCount;
    WGPUVertexBufferLayout const *buffers;
} WGPUVertexState;

// Size 32: five 4-byte fields from 8 to 28, plus 4 bytes of padding.
typedef struct WGPUPrimitiveState {
    WGPUChainedStruct *nextInChain;
    WGPUPrimitiveTopology topology;
    WGPUIndexFormat stripIndexFormat;
    WGPUFrontFace frontFace;
    WGPUCullMode cullMode;
    WGPUBool unclippedDepth;
} WGPUPrimitiveState;

// Four 4-byte enums, 16 bytes, with passOp at 12. This struct appears twice inside
// WGPUDepthStencilState.
typedef struct WGPUStencilFaceState {
    WGPUCompareFunction compare;
    WGPUStencilOperation failOp;
    WGPUStencilOperation depthFailOp;
    WGPUStencilOperation passOp;
} WGPUStencilFaceState;

// Size 72: format 8, depthWriteEnabled 12, depthCompare 16, stencilFront 20 to 36, stencilBack 36
// to 52, the masks at 52 and 56, depthBias 60, and two floats at 64 and 68.
typedef struct WGPUDepthStencilState {
    WGPUChainedStruct *nextInChain;
    WGPUTextureFormat format;
    WGPUOptionalBool depthWriteEnabled;
    WGPUCompareFunction depthCompare;
    WGPUStencilFaceState stencilFront;
    WGPUStencilFaceState stencilBack;
    uint32_t stencilReadMask;
    uint32_t stencilWriteMask;
    int32_t depthBias;
    float depthBiasSlopeScale;
    float depthBiasClamp;
} WGPUDepthStencilState;

// Size 24: count 8, mask 12 and alphaToCoverageEnabled 16, with 4 bytes of padding.
typedef struct WGPUMultisampleState {
    WGPUChainedStruct *nextInChain;
    uint32_t count;
    uint32_t mask;
    WGPUBool alphaToCoverageEnabled;
} WGPUMultisampleState;

// Three 4-byte enums, 12 bytes. WGPUBlendState holds two of them, color at 0 and alpha at 12, for
// 24 bytes.
typedef struct WGPUBlendComponent {
    WGPUBlendOperation operation;
    WGPUBlendFactor srcFactor;
    WGPUBlendFactor dstFactor;
} WGPUBlendComponent;

typedef struct WGPUBlendState {
    WGPUBlendComponent color;
    WGPUBlendComponent alpha;
} WGPUBlendState;

// Size 32: format 8 followed by padding, the blend pointer at 16, and the 64-bit writeMask at 24.
// A null blend pointer is allowed by the type.
typedef struct WGPUColorTargetState {
    WGPUChainedStruct *nextInChain;
    WGPUTextureFormat format;
    WGPUBlendState const *blend;
    WGPUColorWriteMask writeMask;
} WGPUColorTargetState;

// Size 64, the same shape as WGPUVertexState, with targetCount at 48 and targets at 56 in place of
// the buffer fields.
typedef struct WGPUFragmentState {
    WGPUChainedStruct *nextInChain;
    WGPUShaderModule module;
    WGPUStringView entryPoint;
    size_t constantCount;
    struct WGPUConstantEntry const *constants;
    size_t targetCount;
    WGPUColorTargetState const *targets;
} WGPUFragmentState;

// Size 168, traced: layout 24, vertex 32 to 96, primitive 96 to 128, depthStencil 128, multisample
// 136 to 160, and fragment 160 to 168.
typedef struct WGPURenderPipelineDescriptor {
    WGPUChainedStruct *nextInChain;
    WGPUStringView label;
    WGPUPipelineLayout layout;
    WGPUVertexState vertex;
    WGPUPrimitiveState primitive;
    WGPUDepthStencilState const *depthStencil;
    WGPUMultisampleState multisample;
    WGPUFragmentState const *fragment;
} WGPURenderPipelineDescriptor;

// Size 48: module 8, entryPoint 16 to 32, constantCount 32 and constants 40. It is embedded in
// WGPUComputePipelineDescriptor from 32 to 80.
typedef struct WGPUComputeState {
    WGPUChainedStruct *nextInChain;
    WGPUShaderModule module;
    WGPUStringView entryPoint;
    size_t constantCount;
    struct WGPUConstantEntry const *constants;
} WGPUComputeState;

typedef struct WGPUComputePipelineDescriptor {
    WGPUChainedStruct *nextInChain;
    WGPUStringView label;
    WGPUPipelineLayout layout;
    WGPUComputeState compute;
} WGPUComputePipelineDescriptor;

// Size 56: binding 8 with padding, buffer 16, offset 24, size 32, sampler 40 and textureView 48.
// The buffer, sampler and texture-view handles all have their own slots in every entry.
typedef struct WGPUBindGroupEntry {
    WGPUChainedStruct *nextInChain;
    uint32_t binding;
    WGPUBuffer buffer;
    uint64_t offset;
    uint64_t size;
    WGPUSampler sampler;
    WGPUTextureView textureView;
} WGPUBindGroupEntry;

// Size 48: layout 24, entryCount 32 and entries 40. The layout can come from
// wgpuRenderPipelineGetBindGroupLayout or wgpuComputePipelineGetBindGroupLayout.
typedef struct WGPUBindGroupDescriptor {
    WGPUChainedStruct *nextInChain;
    WGPUStringView label;
    WGPUBindGroupLayout layout;
    size_t entryCount;
    WGPUBindGroupEntry const *entries;
} WGPUBindGroupDescriptor;

typedef struct WGPUSurfaceDescriptor {
    WGPUChainedStruct *nextInChain;
    WGPUStringView label;
} WGPUSurfaceDescriptor;

// Size 32: the embedded chain, with sType WGPUSType_SurfaceSourceXlibWindow, then the display
// pointer at 16 and the window id as a 64-bit integer at 24.
typedef struct WGPUSurfaceSourceXlibWindow {
    WGPUChainedStruct chain;
    void *display;
    uint64_t window;
} WGPUSurfaceSourceXlibWindow;

// Size 64: usages 8, then three count-and-pointer pairs from 16 to 64. wgpuSurfaceGetCapabilities
// fills the arrays, and wgpuSurfaceCapabilitiesFreeMembers releases them.
typedef struct WGPUSurfaceCapabilities {
    WGPUChainedStruct *nextInChain;
    WGPUTextureUsage usages;
    size_t formatCount;
    WGPUTextureFormat const *formats;
    size_t presentModeCount;
    WGPUPresentMode const *presentModes;
    size_t alphaModeCount;
    WGPUCompositeAlphaMode const *alphaModes;
} WGPUSurfaceCapabilities;

// Size 64: device 8, format 16 followed by padding, usage 24, width 32, height 36, viewFormatCount
// 40, viewFormats 48, alphaMode 56 and presentMode 60.
typedef struct WGPUSurfaceConfiguration {
    WGPUChainedStruct *nextInChain;
    WGPUDevice device;
    WGPUTextureFormat format;
    WGPUTextureUsage usage;
    uint32_t width;
    uint32_t height;
    size_t viewFormatCount;
    WGPUTextureFormat const *viewFormats;
    WGPUCompositeAlphaMode alphaMode;
    WGPUPresentMode presentMode;
} WGPUSurfaceConfiguration;

// Size 24: texture 8 and status 16, followed by padding. wgpuSurfaceGetCurrentTexture fills it
// through a pointer.
typedef struct WGPUSurfaceTexture {
    WGPUChainedStruct *nextInChain;
    WGPUTexture texture;
    WGPUSurfaceGetCurrentTextureStatus status;
} WGPUSurfaceTexture;

// ---- the 95 functions the bridge resolves, in the order it resolves them ----
// X(name without the "wgpu" prefix, result type, parameter list)
#define WGPU_BRIDGE_FUNCTIONS(X)                                                                   \
    X(CreateInstance, WGPUInstance, (WGPUInstanceDescriptor const *descriptor))                    \
    X(InstanceRelease, void, (WGPUInstance instance))                                              \
    X(InstanceProcessEvents, void, (WGPUInstance instance))                                        \
    X(InstanceRequestAdapter, WGPUFuture,                                                          \
      (WGPUInstance instance, WGPURequestAdapterOptions const *options,                            \
       WGPURequestAdapterCallbackInfo callbackInfo))                                               \
    X(AdapterRequestDevice, WGPUFuture,                                                            \
      (WGPUAdapter adapter, WGPUDeviceDescriptor const *descriptor,                                \
       WGPURequestDeviceCallbackInfo callbackInfo))                                                \
    X(AdapterRelease, void, (WGPUAdapter adapter))                                                 \
    X(AdapterGetInfo, WGPUStatus, (WGPUAdapter adapter, WGPUAdapterInfo * info))                   \
    X(AdapterInfoFreeMembers, void, (WGPUAdapterInfo adapterInfo))                                 \
    X(DeviceRelease, void, (WGPUDevice device))                                                    \
    X(DeviceGetQueue, WGPUQueue, (WGPUDevice device))                                              \
    X(DevicePoll, WGPUBool,                                                                        \
      (WGPUDevice device, WGPUBool wait, WGPUSubmissionIndex const *submissionIndex))              \
    X(DevicePushErrorScope, void, (WGPUDevice device, WGPUErrorFilter filter))                     \
    X(DevicePopErrorScope, WGPUFuture,                                                             \
      (WGPUDevice device, WGPUPopErrorScopeCallbackInfo callbackInfo))                             \
    X(DeviceCreateBuffer, WGPUBuffer, (WGPUDevice device, WGPUBufferDescriptor const *descriptor)) \
    X(DeviceCreateTexture, WGPUTexture,                                                            \
      (WGPUDevice device, WGPUTextureDescriptor const *descriptor))                                \
    X(DeviceCreateSampler, WGPUSampler,                                                            \
      (WGPUDevice device, WGPUSamplerDescriptor const *descriptor))                                \
    X(DeviceCreateShaderModule, WGPUShaderModule,                                                  \
      (WGPUDevice device, WGPUShaderModuleDescriptor const *descriptor))                           \
    X(DeviceCreateRenderPipeline, WGPURenderPipeline,                                              \
      (WGPUDevice device, WGPURenderPipelineDescriptor const *descriptor))                         \
    X(DeviceCreateComputePipeline, WGPUComputePipeline,                                            \
      (WGPUDevice device, WGPUComputePipelineDescriptor const *descriptor))                        \
    X(DeviceCreateBindGroup, WGPUBindGroup,                                                        \
      (WGPUDevice device, WGPUBindGroupDescriptor const *descriptor))                              \
    X(DeviceCreateCommandEncoder, WGPUCommandEncoder,                                              \
      (WGPUDevice device, struct WGPUCommandEncoderDescriptor const *descriptor))                  \
    X(QueueRelease, void, (WGPUQueue queue))                                                       \
    X(QueueSubmit, void,                                                                           \
      (WGPUQueue queue, size_t commandCount, WGPUCommandBuffer const *commands))                   \
    X(QueueWriteBuffer, void,                                                                      \
      (WGPUQueue queue, WGPUBuffer buffer, uint64_t bufferOffset, void const *data, size_t size))  \
    X(QueueWriteTexture, void,                                                                     \
      (WGPUQueue queue, WGPUTexelCopyTextureInfo const *destination, void const *data,             \
       size_t dataSize, WGPUTexelCopyBufferLayout const *dataLayout,                               \
       WGPUExtent3D const *writeSize))                                                             \
    X(BufferRelease, void, (WGPUBuffer buffer))                                                    \
    X(BufferMapAsync, WGPUFuture,                                                                  \
      (WGPUBuffer buffer, WGPUMapMode mode, size_t offset, size_t size,                            \
       WGPUBufferMapCallbackInfo callbackInfo))                                                    \
    X(BufferGetConstMappedRange, void const *, (WGPUBuffer buffer, size_t offset, size_t size))    \
    X(BufferUnmap, void, (WGPUBuffer buffer))                                                      \
    X(TextureRelease, void, (WGPUTexture texture))                                                 \
    X(TextureCreateView, WGPUTextureView,                                                          \
      (WGPUTexture texture, WGPUTextureViewDescriptor const *descriptor))                          \
    X(TextureViewRelease, void, (WGPUTextureView textureView))                                     \
    X(SamplerRelease, void, (WGPUSampler sampler))                                                 \
    X(ShaderModuleRelease, void, (WGPUShaderModule shaderModule))                                  \
    X(RenderPipelineRelease, void, (WGPURenderPipeline renderPipeline))                            \
    X(RenderPipelineGetBindGroupLayout, WGPUBindGroupLayout,                                       \
      (WGPURenderPipeline renderPipeline, uint32_t groupIndex))                                    \
    X(ComputePipelineRelease, void, (WGPUComputePipeline computePipeline))                         \
    X(ComputePipelineGetBindGroupLayout, WGPUBindGroupLayout,                                      \
      (WGPUComputePipeline computePipeline, uint32_t groupIndex))                                  \
    X(BindGroupRelease, void, (WGPUBindGroup bindGroup))                                           \
    X(BindGroupLayoutRelease, void, (WGPUBindGroupLayout bindGroupLayout))                         \
    X(CommandEncoderRelease, void, (WGPUCommandEncoder commandEncoder))                            \
    X(CommandEncoderFinish, WGPUCommandBuffer,                                                     \
      (WGPUCommandEncoder commandEncoder, struct WGPUCommandBufferDescriptor const *descriptor))   \
    X(CommandEncoderBeginRenderPass, WGPURenderPassEncoder,                                        \
      (WGPUCommandEncoder commandEncoder, WGPURenderPassDescriptor const *descriptor))             \
    X(CommandEncoderBeginComputePass, WGPUComputePassEncoder,                                      \
      (WGPUCommandEncoder commandEncoder, WGPUComputePassDescriptor const *descriptor))            \
    X(CommandEncoderCopyBufferToBuffer, void,                                                      \
      (WGPUCommandEncoder commandEncoder, WGPUBuffer source, uint64_t sourceOffset,                \
       WGPUBuffer destination, uint64_t destinationOffset, uint64_t size))                         \
    X(CommandEncoderCopyTextureToBuffer, void,                                                     \
      (WGPUCommandEncoder commandEncoder, WGPUTexelCopyTextureInfo const *source,                  \
       WGPUTexelCopyBufferInfo const *destination, WGPUExtent3D const *copySize))                  \
    X(CommandBufferRelease, void, (WGPUCommandBuffer commandBuffer))                               \
    X(RenderPassEncoderEnd, void, (WGPURenderPassEncoder renderPassEncoder))                       \
    X(RenderPassEncoderRelease, void, (WGPURenderPassEncoder renderPassEncoder))                   \
    X(RenderPassEncoderSetPipeline, void,                                                          \
      (WGPURenderPassEncoder renderPassEncoder, WGPURenderPipeline pipeline))                      \
    X(RenderPassEncoderSetBindGroup, void,                                                         \
      (WGPURenderPassEncoder renderPassEncoder, uint32_t groupIndex, WGPUBindGroup group,          \
       size_t dynamicOffsetCount, uint32_t const *dynamicOffsets))                                 \
    X(RenderPassEncoderSetVertexBuffer, void,                                                      \
      (WGPURenderPassEncoder renderPassEncoder, uint32_t slot, WGPUBuffer buffer, uint64_t offset, \
       uint64_t size))                                                                             \
    X(RenderPassEncoderSetIndexBuffer, void,                                                       \
      (WGPURenderPassEncoder renderPassEncoder, WGPUBuffer buffer, WGPUIndexFormat format,         \
       uint64_t offset, uint64_t size))                                                            \
    X(RenderPassEncoderDraw, void,                                                                 \
      (WGPURenderPassEncoder renderPassEncoder, uint32_t vertexCount, uint32_t instanceCount,      \
       uint32_t firstVertex, uint32_t firstInstance))                                              \
    X(RenderPassEncoderDrawIndexed, void,                                                          \
      (WGPURenderPassEncoder renderPassEncoder, uint32_t indexCount, uint32_t instanceCount,       \
       uint32_t firstIndex, int32_t baseVertex, uint32_t firstInstance))                           \
    X(ComputePassEncoderEnd, void, (WGPUComputePassEncoder computePassEncoder))                    \
    X(ComputePassEncoderRelease, void, (WGPUComputePassEncoder computePassEncoder))                \
    X(ComputePassEncoderSetPipeline, void,                                                         \
      (WGPUComputePassEncoder computePassEncoder, WGPUComputePipeline pipeline))                   \
    X(ComputePassEncoderSetBindGroup, void,                                                        \
      (WGPUComputePassEncoder computePassEncoder, uint32_t groupIndex, WGPUBindGroup group,        \
       size_t dynamicOffsetCount, uint32_t const *dynamicOffsets))                                 \
    X(ComputePassEncoderDispatchWorkgroups, void,                                                  \
      (WGPUComputePassEncoder computePassEncoder, uint32_t workgroupCountX,                        \
       uint32_t workgroupCountY, uint32_t workgroupCountZ))                                        \
    X(SetLogCallback, void, (WGPULogCallback callback, void *userdata))                            \
    X(SetLogLevel, void, (WGPULogLevel level))                                                     \
    X(AdapterHasFeature, WGPUBool, (WGPUAdapter adapter, WGPUFeatureName feature))                 \
    X(DeviceCreateQuerySet, WGPUQuerySet,                                                          \
      (WGPUDevice device, WGPUQuerySetDescriptor const *descriptor))                               \
    X(QuerySetRelease, void, (WGPUQuerySet querySet))                                              \
    X(CommandEncoderResolveQuerySet, void,                                                         \
      (WGPUCommandEncoder commandEncoder, WGPUQuerySet querySet, uint32_t firstQuery,              \
       uint32_t queryCount, WGPUBuffer destination, uint64_t destinationOffset))                   \
    X(RenderPassEncoderDrawIndirect, void,                                                         \
      (WGPURenderPassEncoder renderPassEncoder, WGPUBuffer indirectBuffer,                         \
       uint64_t indirectOffset))                                                                   \
    X(RenderPassEncoderDrawIndexedIndirect, void,                                                  \
      (WGPURenderPassEncoder renderPassEncoder, WGPUBuffer indirectBuffer,                         \
       uint64_t indirectOffset))                                                                   \
    X(RenderPassEncoderMultiDrawIndirect, void,                                                    \
      (WGPURenderPassEncoder encoder, WGPUBuffer buffer, uint64_t offset, uint32_t count))         \
    X(RenderPassEncoderMultiDrawIndexedIndirect, void,                                             \
      (WGPURenderPassEncoder encoder, WGPUBuffer buffer, uint64_t offset, uint32_t count))         \
    X(RenderPassEncoderSetViewport, void,                                                          \
      (WGPURenderPassEncoder renderPassEncoder, float x, float y, float width, float height,       \
       float minDepth, float maxDepth))                                                            \
    X(RenderPassEncoderSetScissorRect, void,                                                       \
      (WGPURenderPassEncoder renderPassEncoder, uint32_t x, uint32_t y, uint32_t width,            \
       uint32_t height))                                                                           \
    X(QueueGetTimestampPeriod, float, (WGPUQueue queue))                                           \
    X(QueueSubmitForIndex, WGPUSubmissionIndex,                                                    \
      (WGPUQueue queue, size_t commandCount, WGPUCommandBuffer const *commands))                   \
    X(DeviceCreateRenderBundleEncoder, WGPURenderBundleEncoder,                                    \
      (WGPUDevice device, WGPURenderBundleEncoderDescriptor const *descriptor))                    \
    X(RenderBundleEncoderSetPipeline, void,                                                        \
      (WGPURenderBundleEncoder renderBundleEncoder, WGPURenderPipeline pipeline))                  \
    X(RenderBundleEncoderSetBindGroup, void,                                                       \
      (WGPURenderBundleEncoder renderBundleEncoder, uint32_t groupIndex, WGPUBindGroup group,      \
       size_t dynamicOffsetCount, uint32_t const *dynamicOffsets))                                 \
    X(RenderBundleEncoderSetVertexBuffer, void,                                                    \
      (WGPURenderBundleEncoder renderBundleEncoder, uint32_t slot, WGPUBuffer buffer,              \
       uint64_t offset, uint64_t size))                                                            \
    X(RenderBundleEncoderSetIndexBuffer, void,                                                     \
      (WGPURenderBundleEncoder renderBundleEncoder, WGPUBuffer buffer, WGPUIndexFormat format,     \
       uint64_t offset, uint64_t size))                                                            \
    X(RenderBundleEncoderDraw, void,                                                               \
      (WGPURenderBundleEncoder renderBundleEncoder, uint32_t vertexCount, uint32_t instanceCount,  \
       uint32_t firstVertex, uint32_t firstInstance))                                              \
    X(RenderBundleEncoderDrawIndexed, void,                                                        \
      (WGPURenderBundleEncoder renderBundleEncoder, uint32_t indexCount, uint32_t instanceCount,   \
       uint32_t firstIndex, int32_t baseVertex, uint32_t firstInstance))                           \
    X(RenderBundleEncoderDrawIndirect, void,                                                       \
      (WGPURenderBundleEncoder renderBundleEncoder, WGPUBuffer indirectBuffer,                     \
       uint64_t indirectOffset))                                                                   \
    X(RenderBundleEncoderDrawIndexedIndirect, void,                                                \
      (WGPURenderBundleEncoder renderBundleEncoder, WGPUBuffer indirectBuffer,                     \
       uint64_t indirectOffset))                                                                   \
    X(RenderBundleEncoderFinish, WGPURenderBundle,                                                 \
      (WGPURenderBundleEncoder renderBundleEncoder,                                                \
       struct WGPURenderBundleDescriptor const *descriptor))                                       \
    X(RenderBundleEncoderRelease, void, (WGPURenderBundleEncoder renderBundleEncoder))             \
    X(RenderBundleRelease, void, (WGPURenderBundle renderBundle))                                  \
    X(RenderPassEncoderExecuteBundles, void,                                                       \
      (WGPURenderPassEncoder renderPassEncoder, size_t bundleCount,                                \
       WGPURenderBundle const *bundles))                                                           \
    X(InstanceCreateSurface, WGPUSurface,                                                          \
      (WGPUInstance instance, WGPUSurfaceDescriptor const *descriptor))                            \
    X(SurfaceGetCapabilities, WGPUStatus,                                                          \
      (WGPUSurface surface, WGPUAdapter adapter, WGPUSurfaceCapabilities * capabilities))          \
    X(SurfaceCapabilitiesFreeMembers, void, (WGPUSurfaceCapabilities surfaceCapabilities))         \
    X(SurfaceConfigure, void, (WGPUSurface surface, WGPUSurfaceConfiguration const *config))       \
    X(SurfaceGetCurrentTexture, void, (WGPUSurface surface, WGPUSurfaceTexture * surfaceTexture))  \
    X(SurfacePresent, WGPUStatus, (WGPUSurface surface))                                           \
    X(SurfaceRelease, void, (WGPUSurface surface))                                                 \
    X(SurfaceUnconfigure, void, (WGPUSurface surface))

// Each entry yields a pointer typedef and a prototype. X(BufferUnmap, void, (WGPUBuffer buffer))
// becomes typedef void (*WGPUProcBufferUnmap)(WGPUBuffer buffer); and void
// wgpuBufferUnmap(WGPUBuffer buffer);. The params argument carries its own parentheses, so it is
// pasted in as it stands.
#define WGPU_DECLARE_PROC(name, result, params)                                                    \
    typedef result(*WGPUProc##name) params;                                                        \
    result wgpu##name params;
// This expansion sits inside the extern "C" block, so each wgpu prototype gets C linkage and
// matches the symbol names an unmangled library exports.
WGPU_BRIDGE_FUNCTIONS(WGPU_DECLARE_PROC)
#undef WGPU_DECLARE_PROC

} // extern "C"

// Each entry expands to +1, so the list becomes 0 +1 +1 … with one term per function.
#define WGPU_COUNT_ONE(name, result, params) +1
// Adding or removing an entry without changing this count stops the build.
static_assert(0 WGPU_BRIDGE_FUNCTIONS(WGPU_COUNT_ONE) == 95, "the bridge resolves 95 functions");
#undef WGPU_COUNT_ONE

// ---- the pins: enumeration values ----
static_assert(WGPUSType_ShaderSourceWGSL == 2 && WGPUSType_SurfaceSourceXlibWindow == 6);
// The extension structure type is pinned to its exact value, so a change stops the build.
static_assert(WGPUSType_InstanceExtras == 0x00030004);
static_assert(WGPUCallbackMode_AllowProcessEvents == 2 && WGPUPowerPreference_HighPerformance == 2);
// Filter Validation and error type NoError are both 1, which shows the one-step offset between the
// two numberings.
static_assert(WGPUErrorFilter_Validation == 1 && WGPUErrorType_NoError == 1);
static_assert(WGPUErrorType_Validation == 2 && WGPUErrorType_OutOfMemory == 3 &&
              WGPUErrorType_Internal == 4 && WGPUErrorType_Unknown == 5);
static_assert(WGPURequestAdapterStatus_Success == 1 && WGPURequestDeviceStatus_Success == 1 &&
              WGPUPopErrorScopeStatus_Success == 1 && WGPUStatus_Success == 1 &&
              WGPUStatus_Error == 2);
// The map status is checked at both ends of its declared range, Success 1 and Aborted 4.
static_assert(WGPUMapAsyncStatus_Success == 1 && WGPUMapAsyncStatus_Aborted == 4);
static_assert(WGPUAdapterType_CPU == 3);
static_assert(WGPUBackendType_D3D11 == 3 && WGPUBackendType_D3D12 == 4 &&
              WGPUBackendType_Metal == 5 && WGPUBackendType_Vulkan == 6 &&
              WGPUBackendType_OpenGL == 7);
// The feature numbers are pinned as consecutive values 9, 10 and 11.
static_assert(WGPUFeatureName_TimestampQuery == 9 && WGPUFeatureName_IndirectFirstInstance == 10 &&
              WGPUFeatureName_ShaderF16 == 11);
static_assert(WGPUQueryType_Timestamp == 2 && WGPUTextureAspect_All == 1 &&
              WGPUTextureDimension_2D == 2);
static_assert(WGPUTextureFormat_RGBA8Unorm == 0x16 && WGPUTextureFormat_BGRA8Unorm == 0x1B &&
              WGPUTextureFormat_R8Unorm == 0x01 && WGPUTextureFormat_R32Float == 0x0E &&
              WGPUTextureFormat_RGBA16Float == 0x28 && WGPUTextureFormat_RGBA32Float == 0x29 &&
              WGPUTextureFormat_Depth32Float == 0x30 && WGPUTextureFormat_BGRA8UnormSrgb == 0x1C &&
              WGPUTextureFormat_RGBA8UnormSrgb == 0x17);
static_assert(WGPUAddressMode_ClampToEdge == 1 && WGPUAddressMode_Repeat == 2 &&
              WGPUAddressMode_MirrorRepeat == 3 && WGPUFilterMode_Nearest == 1 &&
              WGPUFilterMode_Linear == 2 && WGPUMipmapFilterMode_Linear == 2);
static_assert(WGPUPrimitiveTopology_PointList == 1 && WGPUPrimitiveTopology_LineList == 2 &&
              WGPUPrimitiveTopology_TriangleList == 4 && WGPUPrimitiveTopology_TriangleStrip == 5);
static_assert(WGPUFrontFace_CCW == 1 && WGPUCullMode_None == 1 && WGPUCullMode_Front == 2 &&
              WGPUCullMode_Back == 3);
static_assert(WGPUCompareFunction_Less == 2 && WGPUCompareFunction_LessEqual == 4 &&
              WGPUCompareFunction_Greater == 5 && WGPUCompareFunction_Always == 8);
static_assert(WGPUOptionalBool_False == 0 && WGPUOptionalBool_True == 1);
static_assert(WGPUVertexStepMode_Vertex == 1 && WGPUVertexStepMode_Instance == 2);
static_assert(WGPUVertexFormat_Float32 == 0x1C && WGPUVertexFormat_Float32x2 == 0x1D &&
              WGPUVertexFormat_Float32x3 == 0x1E && WGPUVertexFormat_Float32x4 == 0x1F &&
              WGPUVertexFormat_Unorm8x4 == 0x09 && WGPUVertexFormat_Uint32 == 0x20);
static_assert(WGPUBlendOperation_Add == 1 && WGPUBlendFactor_Zero == 1 &&
              WGPUBlendFactor_One == 2 && WGPUBlendFactor_SrcAlpha == 5 &&
              WGPUBlendFactor_OneMinusSrcAlpha == 6);
static_assert(WGPULoadOp_Load == 1 && WGPULoadOp_Clear == 2 && WGPUStoreOp_Store == 1);
static_assert(WGPUIndexFormat_Uint16 == 1 && WGPUIndexFormat_Uint32 == 2);
static_assert(WGPUPresentMode_Fifo == 1 && WGPUPresentMode_Immediate == 3 &&
              WGPUPresentMode_Mailbox == 4);
static_assert(WGPUSurfaceGetCurrentTextureStatus_Outdated == 4 &&
              WGPUSurfaceGetCurrentTextureStatus_Lost == 5);
static_assert(WGPULogLevel_Error == 1 && WGPULogLevel_Warn == 2 && WGPULogLevel_Info == 3 &&
              WGPULogLevel_Trace == 5);
static_assert(WGPUDeviceLostReason_Destroyed == 2 && WGPUDeviceLostReason_FailedCreation == 4);
// The last term pins QueryResolve indirectly: with CopySrc pinned to 4, the OR equals 0x204 only
// when QueryResolve contributes 0x200.
static_assert(WGPUBufferUsage_Vertex == 0x20 && WGPUBufferUsage_Index == 0x10 &&
              WGPUBufferUsage_Uniform == 0x40 && WGPUBufferUsage_Storage == 0x80 &&
              WGPUBufferUsage_Indirect == 0x100 && WGPUBufferUsage_CopySrc == 4 &&
              WGPUBufferUsage_CopyDst == 8 && WGPUBufferUsage_MapRead == 1 &&
              (WGPUBufferUsage_QueryResolve | WGPUBufferUsage_CopySrc) == 0x204);
static_assert(WGPUTextureUsage_CopySrc == 1 && WGPUTextureUsage_CopyDst == 2 &&
              WGPUTextureUsage_TextureBinding == 4 && WGPUTextureUsage_StorageBinding == 8 &&
              WGPUTextureUsage_RenderAttachment == 0x10);
static_assert(WGPUInstanceBackend_Vulkan == 1 && WGPUInstanceBackend_DX12 == 8 &&
              WGPUInstanceBackend_Metal == 4);
// This checks that the string-length sentinel equals SIZE_MAX, the largest value of the size_t
// length field in WGPUStringView.
static_assert(WGPU_DEPTH_SLICE_UNDEFINED == 0xFFFFFFFFu && WGPU_STRLEN == SIZE_MAX);

// ---- the pins: x86-64 layouts ----
#define WGPU_LAYOUT(type, size) static_assert(sizeof(type) == (size), #type " size")
// WGPU_LAYOUT checks a sizeof and WGPU_AT checks an offsetof. The stringised type and field name
// become the assert message, so a failing line names exactly which field moved.
#define WGPU_AT(type, field, offset)                                                               \
    static_assert(offsetof(type, field) == (offset), #type "." #field)
WGPU_LAYOUT(WGPUStringView, 16);
WGPU_AT(WGPUStringView, length, 8);
WGPU_LAYOUT(WGPUChainedStruct, 16);
WGPU_AT(WGPUChainedStruct, sType, 8);
WGPU_LAYOUT(WGPUInstanceDescriptor, 32);
WGPU_AT(WGPUInstanceDescriptor, requiredFeatureCount, 8);
WGPU_AT(WGPUInstanceDescriptor, requiredLimits, 24);
// 112 is 16 (chain) + 8 (backends) + 8 (flags) + 80 (rest), with no padding.
WGPU_LAYOUT(WGPUInstanceExtras, 112);
WGPU_AT(WGPUInstanceExtras, backends, 16);
WGPU_LAYOUT(WGPURequestAdapterOptions, 32);
WGPU_AT(WGPURequestAdapterOptions, featureLevel, 8);
WGPU_AT(WGPURequestAdapterOptions, powerPreference, 12);
WGPU_AT(WGPURequestAdapterOptions, forceFallbackAdapter, 16);
WGPU_AT(WGPURequestAdapterOptions, backendType, 20);
WGPU_AT(WGPURequestAdapterOptions, compatibleSurface, 24);
WGPU_LAYOUT(WGPURequestAdapterCallbackInfo, 40);
WGPU_AT(WGPURequestAdapterCallbackInfo, mode, 8);
WGPU_AT(WGPURequestAdapterCallbackInfo, callback, 16);
WGPU_AT(WGPURequestAdapterCallbackInfo, userdata2, 32);
// The 144 bytes match the trace at the struct: 24 + 8 + 8 + 8 + 24 + 40 + 32.
WGPU_LAYOUT(WGPUDeviceDescriptor, 144);
WGPU_AT(WGPUDeviceDescriptor, label, 8);
WGPU_AT(WGPUDeviceDescriptor, requiredFeatureCount, 24);
WGPU_AT(WGPUDeviceDescriptor, requiredFeatures, 32);
WGPU_AT(WGPUDeviceDescriptor, requiredLimits, 40);
WGPU_AT(WGPUDeviceDescriptor, defaultQueue, 48);
WGPU_AT(WGPUDeviceDescriptor, deviceLostCallbackInfo, 72);
WGPU_AT(WGPUDeviceDescriptor, uncapturedErrorCallbackInfo, 112);
WGPU_LAYOUT(WGPUQueueDescriptor, 24);
WGPU_LAYOUT(WGPUDeviceLostCallbackInfo, 40);
WGPU_AT(WGPUDeviceLostCallbackInfo, callback, 16);
WGPU_LAYOUT(WGPUUncapturedErrorCallbackInfo, 32);
WGPU_AT(WGPUUncapturedErrorCallbackInfo, callback, 8);
WGPU_AT(WGPUUncapturedErrorCallbackInfo, userdata2, 24);
WGPU_LAYOUT(WGPURequestDeviceCallbackInfo, 40);
WGPU_LAYOUT(WGPUQuerySetDescriptor, 32);
WGPU_AT(WGPUQuerySetDescriptor, type, 24);
WGPU_AT(WGPUQuerySetDescriptor, count, 28);
WGPU_LAYOUT(WGPUBufferDescriptor, 48);
WGPU_AT(WGPUBufferDescriptor, usage, 24);
WGPU_AT(WGPUBufferDescriptor, size, 32);
WGPU_AT(WGPUBufferDescriptor, mappedAtCreation, 40);
WGPU_LAYOUT(WGPUPopErrorScopeCallbackInfo, 40);
WGPU_LAYOUT(WGPUAdapterInfo, 96);
WGPU_AT(WGPUAdapterInfo, vendor, 8);
WGPU_AT(WGPUAdapterInfo, architecture, 24);
WGPU_AT(WGPUAdapterInfo, device, 40);
WGPU_AT(WGPUAdapterInfo, description, 56);
WGPU_AT(WGPUAdapterInfo, backendType, 72);
WGPU_AT(WGPUAdapterInfo, adapterType, 76);
WGPU_AT(WGPUAdapterInfo, vendorID, 80);
WGPU_AT(WGPUAdapterInfo, deviceID, 84);
WGPU_AT(WGPUAdapterInfo, subgroupMinSize, 88);
WGPU_AT(WGPUAdapterInfo, subgroupMaxSize, 92);
WGPU_LAYOUT(WGPUTexelCopyTextureInfo, 32);
WGPU_AT(WGPUTexelCopyTextureInfo, mipLevel, 8);
WGPU_AT(WGPUTexelCopyTextureInfo, origin, 12);
WGPU_AT(WGPUTexelCopyTextureInfo, aspect, 24);
WGPU_LAYOUT(WGPUTexelCopyBufferInfo, 24);
WGPU_AT(WGPUTexelCopyBufferInfo, buffer, 16);
WGPU_LAYOUT(WGPUTexelCopyBufferLayout, 16);
WGPU_AT(WGPUTexelCopyBufferLayout, bytesPerRow, 8);
WGPU_AT(WGPUTexelCopyBufferLayout, rowsPerImage, 12);
WGPU_LAYOUT(WGPUExtent3D, 12);
WGPU_LAYOUT(WGPUOrigin3D, 12);
WGPU_LAYOUT(WGPUBufferMapCallbackInfo, 40);
WGPU_LAYOUT(WGPUTextureDescriptor, 80);
WGPU_AT(WGPUTextureDescriptor, usage, 24);
WGPU_AT(WGPUTextureDescriptor, dimension, 32);
WGPU_AT(WGPUTextureDescriptor, size, 36);
WGPU_AT(WGPUTextureDescriptor, format, 48);
WGPU_AT(WGPUTextureDescriptor, mipLevelCount, 52);
WGPU_AT(WGPUTextureDescriptor, sampleCount, 56);
WGPU_AT(WGPUTextureDescriptor, viewFormatCount, 64);
WGPU_AT(WGPUTextureDescriptor, viewFormats, 72);
WGPU_LAYOUT(WGPUTextureViewDescriptor, 64);
WGPU_AT(WGPUTextureViewDescriptor, format, 24);
WGPU_AT(WGPUTextureViewDescriptor, dimension, 28);
WGPU_AT(WGPUTextureViewDescriptor, baseMipLevel, 32);
WGPU_AT(WGPUTextureViewDescriptor, mipLevelCount, 36);
WGPU_AT(WGPUTextureViewDescriptor, baseArrayLayer, 40);
WGPU_AT(WGPUTextureViewDescriptor, arrayLayerCount, 44);
WGPU_AT(WGPUTextureViewDescriptor, aspect, 48);
WGPU_AT(WGPUTextureViewDescriptor, usage, 56);
WGPU_LAYOUT(WGPUSamplerDescriptor, 64);
WGPU_AT(WGPUSamplerDescriptor, addressModeU, 24);
WGPU_AT(WGPUSamplerDescriptor, addressModeV, 28);
WGPU_AT(WGPUSamplerDescriptor, addressModeW, 32);
WGPU_AT(WGPUSamplerDescriptor, magFilter, 36);
WGPU_AT(WGPUSamplerDescriptor, minFilter, 40);
WGPU_AT(WGPUSamplerDescriptor, mipmapFilter, 44);
WGPU_AT(WGPUSamplerDescriptor, lodMinClamp, 48);
WGPU_AT(WGPUSamplerDescriptor, lodMaxClamp, 52);
WGPU_AT(WGPUSamplerDescriptor, compare, 56);
WGPU_AT(WGPUSamplerDescriptor, maxAnisotropy, 60);
WGPU_LAYOUT(WGPUShaderModuleDescriptor, 24);
WGPU_LAYOUT(WGPUShaderSourceWGSL, 32);
WGPU_AT(WGPUShaderSourceWGSL, code, 16);
WGPU_LAYOUT(WGPURenderPassDescriptor, 64);
WGPU_AT(WGPURenderPassDescriptor, colorAttachmentCount, 24);
WGPU_AT(WGPURenderPassDescriptor, colorAttachments, 32);
WGPU_AT(WGPURenderPassDescriptor, depthStencilAttachment, 40);
WGPU_AT(WGPURenderPassDescriptor, occlusionQuerySet, 48);
WGPU_AT(WGPURenderPassDescriptor, timestampWrites, 56);
WGPU_LAYOUT(WGPURenderPassColorAttachment, 72);
WGPU_AT(WGPURenderPassColorAttachment, view, 8);
WGPU_AT(WGPURenderPassColorAttachment, depthSlice, 16);
WGPU_AT(WGPURenderPassColorAttachment, resolveTarget, 24);
WGPU_AT(WGPURenderPassColorAttachment, loadOp, 32);
WGPU_AT(WGPURenderPassColorAttachment, storeOp, 36);
WGPU_AT(WGPURenderPassColorAttachment, clearValue, 40);
WGPU_LAYOUT(WGPURenderPassDepthStencilAttachment, 48);
WGPU_AT(WGPURenderPassDepthStencilAttachment, depthLoadOp, 16);
WGPU_AT(WGPURenderPassDepthStencilAttachment, depthStoreOp, 20);
WGPU_AT(WGPURenderPassDepthStencilAttachment, depthClearValue, 24);
WGPU_AT(WGPURenderPassDepthStencilAttachment, depthReadOnly, 28);
WGPU_AT(WGPURenderPassDepthStencilAttachment, stencilLoadOp, 32);
WGPU_AT(WGPURenderPassDepthStencilAttachment, stencilStoreOp, 36);
WGPU_AT(WGPURenderPassDepthStencilAttachment, stencilClearValue, 40);
WGPU_AT(WGPURenderPassDepthStencilAttachment, stencilReadOnly, 44);
WGPU_LAYOUT(WGPUPassTimestampWrites, 24);
WGPU_AT(WGPUPassTimestampWrites, querySet, 8);
WGPU_AT(WGPUPassTimestampWrites, beginningOfPassWriteIndex, 16);
WGPU_AT(WGPUPassTimestampWrites, endOfPassWriteIndex, 20);
WGPU_LAYOUT(WGPUComputePassDescriptor, 32);
WGPU_AT(WGPUComputePassDescriptor, timestampWrites, 24);
WGPU_LAYOUT(WGPUColor, 32);
WGPU_LAYOUT(WGPURenderBundleEncoderDescriptor, 56);
WGPU_AT(WGPURenderBundleEncoderDescriptor, colorFormatCount, 24);
WGPU_AT(WGPURenderBundleEncoderDescriptor, colorFormats, 32);
WGPU_AT(WGPURenderBundleEncoderDescriptor, depthStencilFormat, 40);
WGPU_AT(WGPURenderBundleEncoderDescriptor, sampleCount, 44);
WGPU_AT(WGPURenderBundleEncoderDescriptor, depthReadOnly, 48);
WGPU_AT(WGPURenderBundleEncoderDescriptor, stencilReadOnly, 52);
// These checks pin where the embedded vertex, primitive and multisample states start, so a size
// change inside any of them shows up here as well as at its own size pin.
WGPU_LAYOUT(WGPURenderPipelineDescriptor, 168);
WGPU_AT(WGPURenderPipelineDescriptor, layout, 24);
WGPU_AT(WGPURenderPipelineDescriptor, vertex, 32);
WGPU_AT(WGPURenderPipelineDescriptor, primitive, 96);
WGPU_AT(WGPURenderPipelineDescriptor, depthStencil, 128);
WGPU_AT(WGPURenderPipelineDescriptor, multisample, 136);
WGPU_AT(WGPURenderPipelineDescriptor, fragment, 160);
WGPU_LAYOUT(WGPUVertexState, 64);
WGPU_AT(WGPUVertexState, module, 8);
WGPU_AT(WGPUVertexState, entryPoint, 16);
WGPU_AT(WGPUVertexState, constantCount, 32);
WGPU_AT(WGPUVertexState, constants, 40);
WGPU_AT(WGPUVertexState, bufferCount, 48);
WGPU_AT(WGPUVertexState, buffers, 56);
WGPU_LAYOUT(WGPUVertexBufferLayout, 40);
WGPU_AT(WGPUVertexBufferLayout, stepMode, 8);
WGPU_AT(WGPUVertexBufferLayout, arrayStride, 16);
WGPU_AT(WGPUVertexBufferLayout, attributeCount, 24);
WGPU_AT(WGPUVertexBufferLayout, attributes, 32);
WGPU_LAYOUT(WGPUVertexAttribute, 32);
WGPU_AT(WGPUVertexAttribute, format, 8);
WGPU_AT(WGPUVertexAttribute, offset, 16);
WGPU_AT(WGPUVertexAttribute, shaderLocation, 24);
WGPU_LAYOUT(WGPUPrimitiveState, 32);
WGPU_AT(WGPUPrimitiveState, topology, 8);
WGPU_AT(WGPUPrimitiveState, stripIndexFormat, 12);
WGPU_AT(WGPUPrimitiveState, frontFace, 16);
WGPU_AT(WGPUPrimitiveState, cullMode, 20);
WGPU_AT(WGPUPrimitiveState, unclippedDepth, 24);
WGPU_LAYOUT(WGPUDepthStencilState, 72);
WGPU_AT(WGPUDepthStencilState, format, 8);
WGPU_AT(WGPUDepthStencilState, depthWriteEnabled, 12);
WGPU_AT(WGPUDepthStencilState, depthCompare, 16);
WGPU_AT(WGPUDepthStencilState, stencilFront, 20);
WGPU_AT(WGPUDepthStencilState, stencilBack, 36);
WGPU_AT(WGPUDepthStencilState, stencilReadMask, 52);
WGPU_AT(WGPUDepthStencilState, stencilWriteMask, 56);
WGPU_AT(WGPUDepthStencilState, depthBias, 60);
WGPU_AT(WGPUDepthStencilState, depthBiasSlopeScale, 64);
WGPU_AT(WGPUDepthStencilState, depthBiasClamp, 68);
WGPU_LAYOUT(WGPUStencilFaceState, 16);
WGPU_AT(WGPUStencilFaceState, passOp, 12);
WGPU_LAYOUT(WGPUMultisampleState, 24);
WGPU_AT(WGPUMultisampleState, count, 8);
WGPU_AT(WGPUMultisampleState, mask, 12);
WGPU_AT(WGPUMultisampleState, alphaToCoverageEnabled, 16);
WGPU_LAYOUT(WGPUFragmentState, 64);
WGPU_AT(WGPUFragmentState, module, 8);
WGPU_AT(WGPUFragmentState, entryPoint, 16);
WGPU_AT(WGPUFragmentState, constantCount, 32);
WGPU_AT(WGPUFragmentState, targetCount, 48);
WGPU_AT(WGPUFragmentState, targets, 56);
WGPU_LAYOUT(WGPUColorTargetState, 32);
WGPU_AT(WGPUColorTargetState, format, 8);
WGPU_AT(WGPUColorTargetState, blend, 16);
WGPU_AT(WGPUColorTargetState, writeMask, 24);
WGPU_LAYOUT(WGPUBlendState, 24);
WGPU_AT(WGPUBlendState, alpha, 12);
WGPU_LAYOUT(WGPUBlendComponent, 12);
WGPU_AT(WGPUBlendComponent, srcFactor, 4);
WGPU_AT(WGPUBlendComponent, dstFactor, 8);
WGPU_LAYOUT(WGPUComputePipelineDescriptor, 80);
WGPU_AT(WGPUComputePipelineDescriptor, layout, 24);
WGPU_AT(WGPUComputePipelineDescriptor, compute, 32);
WGPU_LAYOUT(WGPUComputeState, 48);
WGPU_AT(WGPUComputeState, module, 8);
WGPU_AT(WGPUComputeState, entryPoint, 16);
WGPU_AT(WGPUComputeState, constantCount, 32);
WGPU_AT(WGPUComputeState, constants, 40);
WGPU_LAYOUT(WGPUBindGroupDescriptor, 48);
WGPU_AT(WGPUBindGroupDescriptor, layout, 24);
WGPU_AT(WGPUBindGroupDescriptor, entryCount, 32);
WGPU_AT(WGPUBindGroupDescriptor, entries, 40);
WGPU_LAYOUT(WGPUBindGroupEntry, 56);
WGPU_AT(WGPUBindGroupEntry, binding, 8);
WGPU_AT(WGPUBindGroupEntry, buffer, 16);
WGPU_AT(WGPUBindGroupEntry, offset, 24);
WGPU_AT(WGPUBindGroupEntry, size, 32);
WGPU_AT(WGPUBindGroupEntry, sampler, 40);
WGPU_AT(WGPUBindGroupEntry, textureView, 48);
WGPU_LAYOUT(WGPUSurfaceDescriptor, 24);
// The window id sits at 24 as an 8-byte integer, which makes the struct 32 bytes.
WGPU_LAYOUT(WGPUSurfaceSourceXlibWindow, 32);
WGPU_AT(WGPUSurfaceSourceXlibWindow, display, 16);
WGPU_AT(WGPUSurfaceSourceXlibWindow, window, 24);
WGPU_LAYOUT(WGPUSurfaceCapabilities, 64);
WGPU_AT(WGPUSurfaceCapabilities, usages, 8);
WGPU_AT(WGPUSurfaceCapabilities, formatCount, 16);
WGPU_AT(WGPUSurfaceCapabilities, formats, 24);
WGPU_AT(WGPUSurfaceCapabilities, presentModeCount, 32);
WGPU_AT(WGPUSurfaceCapabilities, presentModes, 40);
WGPU_AT(WGPUSurfaceCapabilities, alphaModeCount, 48);
WGPU_AT(WGPUSurfaceCapabilities, alphaModes, 56);
WGPU_LAYOUT(WGPUSurfaceConfiguration, 64);
WGPU_AT(WGPUSurfaceConfiguration, device, 8);
WGPU_AT(WGPUSurfaceConfiguration, format, 16);
WGPU_AT(WGPUSurfaceConfiguration, usage, 24);
WGPU_AT(WGPUSurfaceConfiguration, width, 32);
WGPU_AT(WGPUSurfaceConfiguration, height, 36);
WGPU_AT(WGPUSurfaceConfiguration, viewFormatCount, 40);
WGPU_AT(WGPUSurfaceConfiguration, viewFormats, 48);
WGPU_AT(WGPUSurfaceConfiguration, alphaMode, 56);
WGPU_AT(WGPUSurfaceConfiguration, presentMode, 60);
// The last layout pin. The status follows the 8-byte texture handle.
WGPU_LAYOUT(WGPUSurfaceTexture, 24);
WGPU_AT(WGPUSurfaceTexture, texture, 8);
WGPU_AT(WGPUSurfaceTexture, status, 16);
#undef WGPU_LAYOUT
#undef WGPU_AT
