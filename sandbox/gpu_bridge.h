// gpu_bridge.h - what the sandbox and the GPU bridge offer each other.
#pragma once
#include <cstdint>

#include "wasm_rt.h"

// Sandbox services, handed to the bridge once by gpu_register.
struct gpu_host {
    uint8_t *(*wasm_ptr)(uint32_t offset, uint64_t length); // nullptr outside the shared memory
    const char *(*trap)(const char *text);
    void (*publish_frame)(const uint8_t *pixels, uint32_t width, uint32_t height, uint32_t flags,
                          uint32_t pitch);
    void (*gpu_capacity)(uint32_t *width, uint32_t *height);
    bool (*gpu_log)(const char *text); // one OUT_LOG record with the text
    void (*gpu_want_direct)(uint8_t on);
};

// Defines a host function of the module "quarn" (or another) with all-i32 types.
using gpu_definer = bool (*)(const char *module, const char *name, int nparams, int nresults,
                             wrt::HostFunc fn);

// Remembers the services, creates the bridge's locks and defines the 41 GPU imports in their
// order; false at the first definition that fails.
bool gpu_register(const gpu_host *host, gpu_definer define);
// The scheduler's view of GPU read-backs (GPU lock taken inside).
bool gpu_frames_pending();
void gpu_poll_frames();
// A direct-presentation request from the input thread (only the direct-present lock).
void gpu_set_surface(const uint8_t *bytes, uint32_t length);
// Releases every library object and turns the bridge off for good. The sandbox never calls it
// (the process ends with the device open); tests and tools do.
void gpu_stop();
// The host function of a GPU import by its name, or nullptr (for tests and tools).
wrt::HostFunc gpu_import(const char *name);
