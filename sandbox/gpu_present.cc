// gpu_present.cc - the screen texture and gpu_present: the frame is copied into a read-back
// buffer and, once the copy has arrived, published through the frame file like a picture drawn
// on the processor; or it is drawn straight into the host's window (gpu_direct.cc). Two
// read-back slots let one frame travel back from the GPU while the next is drawn; the scheduler
// collects them between module updates. Timestamps of timed passes travel back with the frame.
#include <cstring>

#include "gpu_internal.h"

namespace gpu {

namespace {

enum slot_state { SLOT_FREE = 0, SLOT_IN_FLIGHT = 1, SLOT_READY = 2 };

// The present flags' bits: the frame header's flag, wait until published, present into the
// host's window.
constexpr uint32_t kFrameFlag = 1, kWait = 2, kDirect = 4;
constexpr uint64_t kTimesBytes = 512; // 32 pairs of 64-bit begin and end ticks

struct frame_slot {
    WGPUBuffer readback;
    uint64_t readback_size;
    WGPUBuffer times;
    uint32_t used_pairs;
    uint32_t width, height, flags;
    uint64_t pitch;
    uint64_t sequence;
    uint64_t submission;
    int state;
    int pending_maps;
    bool pixels_mapped, times_mapped;
    // Counts the slot's fillings. The mappings carry it, so an answer that comes for buffers
    // the slot has given up (after a wait ran out) never counts for the slot's new frame.
    uint32_t generation;
};

frame_slot g_frames[2];
int g_frame_next;
uint64_t g_frame_seq, g_shown_seq;

// User data of a mapping: the generation above, the slot and which buffer (0 pixels, 1 times).
void *map_tag(int slot, int which) {
    return reinterpret_cast<void *>(uintptr_t(g_frames[slot].generation) << 2 |
                                    uintptr_t(slot) << 1 | uintptr_t(which));
}

void on_frame_map(WGPUMapAsyncStatus status, WGPUStringView message, void *tag, void *) {
    uintptr_t t = reinterpret_cast<uintptr_t>(tag);
    frame_slot &s = g_frames[(t >> 1) & 1];
    if (uint32_t(t >> 2) != s.generation || s.state != SLOT_IN_FLIGHT)
        return; // buffers the slot has given up
    if (status != WGPUMapAsyncStatus_Success && status != WGPUMapAsyncStatus_Aborted)
        set_error_message("reading the picture from the GPU", message);
    bool ok = status == WGPUMapAsyncStatus_Success;
    if (t & 1)
        s.times_mapped = ok;
    else
        s.pixels_mapped = ok;
    if (--s.pending_maps <= 0)
        s.state = SLOT_READY;
}

// Takes the timestamps of a collected frame: every pair of the frame whose end is not below
// its beginning becomes a time in milliseconds.
void decode_times(const frame_slot &s, const uint8_t *ticks) {
    g_times_valid = 0;
    for (uint32_t i = 0; i < 32; i++) {
        if (!((s.used_pairs >> i) & 1))
            continue;
        uint64_t begin, end;
        memcpy(&begin, ticks + i * 16, 8);
        memcpy(&end, ticks + i * 16 + 8, 8);
        if (end < begin)
            continue;
        g_times_ms[i] = float(double(end - begin) * g_timestamp_period / 1e6);
        g_times_valid |= 1u << i;
    }
}

// The picture of a ready slot goes to the frame file only when it is newer than the one shown,
// and only when its size still fits the frame file and its rows lie in the mapped range: a
// present never writes past the frame.
void publish_slot(frame_slot &s) {
    uint32_t cap_w = 0, cap_h = 0;
    g_host->gpu_capacity(&cap_w, &cap_h);
    uint64_t size = s.pitch * s.height;
    if (s.width < 1 || s.height < 1 || s.width > cap_w || s.height > cap_h ||
        s.pitch < uint64_t(s.width) * 4 || size > s.readback_size)
        return;
    const void *p = w.BufferGetConstMappedRange(s.readback, 0, size_t(size));
    if (!p)
        return;
    g_host->publish_frame(static_cast<const uint8_t *>(p), s.width, s.height, s.flags & kFrameFlag,
                          uint32_t(s.pitch));
    g_shown_seq = s.sequence;
}

void finish_frame(frame_slot &s, bool publish) {
    if (s.pixels_mapped) {
        if (publish && s.sequence > g_shown_seq)
            publish_slot(s);
        w.BufferUnmap(s.readback);
    }
    if (s.times_mapped) {
        const void *p = w.BufferGetConstMappedRange(s.times, 0, size_t(kTimesBytes));
        if (publish && p)
            decode_times(s, static_cast<const uint8_t *>(p));
        w.BufferUnmap(s.times);
    }
    s.pixels_mapped = s.times_mapped = false;
    s.state = SLOT_FREE;
}

void collect_frames() {
    w.DevicePoll(g_device, 0, nullptr);
    w.InstanceProcessEvents(g_instance);
    frame_slot &a = g_frames[0], &b = g_frames[1];
    if (a.state == SLOT_READY && b.state == SLOT_READY) {
        frame_slot &older = a.sequence < b.sequence ? a : b;
        frame_slot &newer = a.sequence < b.sequence ? b : a;
        finish_frame(older, false);
        finish_frame(newer, true);
    } else if (a.state == SLOT_READY) {
        finish_frame(a, true);
    } else if (b.state == SLOT_READY) {
        finish_frame(b, true);
    }
}

// Waits at most 5 s for a slot's mappings, then collects; a lost device ends the wait at once.
void wait_frame(frame_slot &s) {
    int64_t start = now_ns();
    while (s.state == SLOT_IN_FLIGHT && !g_device_lost) {
        uint64_t index = s.submission;
        w.DevicePoll(g_device, 1, &index);
        w.InstanceProcessEvents(g_instance);
        if (s.state == SLOT_IN_FLIGHT && now_ns() - start > g_wait_ns) {
            set_error_text("the GPU stopped answering");
            break;
        }
    }
    if (!g_device_lost)
        collect_frames();
}

void release_buffer(WGPUBuffer *b) {
    if (*b)
        w.BufferRelease(*b);
    *b = nullptr;
}

// A slot whose mappings never came gives up its buffers: mapping or copying into a buffer
// whose mapping is still pending would fail, and their late answers no longer count.
void abandon_slot(frame_slot &s) {
    release_buffer(&s.readback);
    release_buffer(&s.times);
    s.readback_size = 0;
    s.pixels_mapped = s.times_mapped = false;
    s.pending_maps = 0;
    s.state = SLOT_FREE;
    s.generation++;
}

// A map-for-reading buffer of this size, made in a validation scope; nullptr when refused.
WGPUBuffer readback_buffer(uint64_t size) {
    WGPUBufferDescriptor d{};
    d.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
    d.size = size;
    scope_push();
    WGPUBuffer b = w.DeviceCreateBuffer(g_device, &d);
    if (!scope_pop(nullptr) || !b) {
        if (b)
            w.BufferRelease(b);
        return nullptr;
    }
    return b;
}

// Resolves the timestamp pairs written since the last present into the slot's buffer, one run
// of consecutive pairs at a time; returns the pairs the frame carries.
uint32_t resolve_times(WGPUCommandEncoder enc, frame_slot &s) {
    uint32_t used = g_times_used;
    g_times_used = 0;
    if (!used || !g_has_timestamps || !s.times || !enc)
        return 0;
    for (uint32_t j = 0; j < 32;) {
        if (!((used >> j) & 1)) {
            j++;
            continue;
        }
        uint32_t k = j;
        while (k < 32 && ((used >> k) & 1))
            k++;
        w.CommandEncoderResolveQuerySet(enc, g_queries, 2 * j, 2 * (k - j), g_query_resolve,
                                        uint64_t(j) * 256);
        w.CommandEncoderCopyBufferToBuffer(enc, g_query_resolve, uint64_t(j) * 256, s.times,
                                           uint64_t(j) * 16, uint64_t(k - j) * 16);
        j = k;
    }
    return used;
}

} // namespace

const char *host_gpu_screen(void *, const Val *a, Val *r) {
    int32_t width = a[0].i32, height = a[1].i32;
    r->i32 = 0;
    std::lock_guard<std::mutex> hold(g_lock);
    if (!gpu_start())
        return nullptr;
    uint32_t cap_w = 0, cap_h = 0;
    g_host->gpu_capacity(&cap_w, &cap_h);
    if (width < 1 || height < 1 || uint32_t(width) > cap_w || uint32_t(height) > cap_h) {
        set_error_text("gpu_screen: bigger than the frame buffer holds");
        return nullptr;
    }
    if (gpu_object *s = object_of(g_screen, K_TEXTURE)) {
        if (s->width == width && s->height == height) {
            r->i32 = g_screen;
            return nullptr;
        }
        release_entry(g_screen);
    }
    g_screen = make_texture(width, height, 1,
                            WGPUTextureUsage_CopySrc | WGPUTextureUsage_TextureBinding |
                                WGPUTextureUsage_RenderAttachment,
                            1);
    r->i32 = g_screen;
    return nullptr;
}

// One function, as the steps share the slot, the encoder and the surface texture from the
// first to the last and must run in this order under the one lock.
const char *host_gpu_present(void *, const Val *a, Val *) {
    uint32_t flags = u32(a[0]);
    std::lock_guard<std::mutex> hold(g_lock);
    if (!gpu_start())
        return nullptr;
    gpu_object *screen = object_of(g_screen, K_TEXTURE);
    if (!screen) {
        set_error_text("gpu_present: ask for the screen with gpu_screen first");
        return nullptr;
    }
    end_passes();

    int index = g_frame_next;
    frame_slot &s = g_frames[index];
    if (s.state == SLOT_IN_FLIGHT)
        wait_frame(s);
    if (g_device_lost)
        return nullptr;
    if (s.state == SLOT_READY)
        finish_frame(s, true);
    if (s.state == SLOT_IN_FLIGHT)
        abandon_slot(s);

    // 64-bit sizes: at most 8192 x 4 rounded up, times 8192 rows (the texture limit).
    uint32_t width = uint32_t(screen->width), height = uint32_t(screen->height);
    uint64_t pitch = (uint64_t(width) * 4 + 255) / 256 * 256;
    uint64_t size = pitch * height;
    if (!s.readback || s.readback_size < size) {
        release_buffer(&s.readback);
        s.readback_size = 0;
        s.readback = readback_buffer(size);
        if (!s.readback) {
            set_error_text("gpu_present: no room to read the picture back");
            return nullptr;
        }
        s.readback_size = size;
    }
    if (g_has_timestamps && !s.times)
        s.times = readback_buffer(kTimesBytes);

    WGPUCommandEncoder enc = shared_encoder();
    s.used_pairs = resolve_times(enc, s);

    WGPUTexture surface_texture = nullptr;
    if (flags & kDirect)
        surface_texture = direct_present_step(screen);
    bool read_back = surface_texture == nullptr && enc != nullptr;
    if (read_back) {
        WGPUTexelCopyTextureInfo src{
            static_cast<WGPUTexture>(screen->object), 0, {0, 0, 0}, WGPUTextureAspect_All};
        WGPUTexelCopyBufferInfo dst{{0, uint32_t(pitch), height}, s.readback};
        WGPUExtent3D extent{width, height, 1};
        w.CommandEncoderCopyTextureToBuffer(enc, &src, &dst, &extent);
    }
    // A frame whose commands the library refuses was never drawn: the read-back does not get it
    // and the window is given the last good frame again; the frame keeps no number. The
    // library's text (the first error in the frame) is the error, as for any refused call.
    scope_push();
    submit_shared_encoder();
    if (!scope_pop_submitted()) {
        if (surface_texture)
            direct_present_again(screen, surface_texture);
        s.used_pairs = 0;
        return nullptr;
    }
    if (surface_texture)
        direct_present_show(surface_texture);

    s.submission = g_last_submission;
    s.width = width;
    s.height = height;
    s.pitch = pitch;
    s.flags = flags;
    s.sequence = ++g_frame_seq;
    s.generation++;
    s.pending_maps = (read_back ? 1 : 0) + (s.used_pairs ? 1 : 0);
    s.state = s.pending_maps > 0 ? SLOT_IN_FLIGHT : SLOT_FREE;
    s.pixels_mapped = s.times_mapped = false;
    if (read_back)
        w.BufferMapAsync(s.readback, WGPUMapMode_Read, 0, size_t(size),
                         {nullptr, WGPUCallbackMode_AllowProcessEvents, on_frame_map,
                          map_tag(index, 0), nullptr});
    if (s.used_pairs)
        w.BufferMapAsync(s.times, WGPUMapMode_Read, 0, size_t(kTimesBytes),
                         {nullptr, WGPUCallbackMode_AllowProcessEvents, on_frame_map,
                          map_tag(index, 1), nullptr});
    g_frame_next = index ^ 1;

    if ((flags & kWait) && s.state == SLOT_IN_FLIGHT)
        wait_frame(s);
    else
        collect_frames();
    return nullptr;
}

void release_frames() {
    for (frame_slot &s : g_frames) {
        if (s.state == SLOT_IN_FLIGHT)
            wait_frame(s);
        if (s.state == SLOT_READY)
            finish_frame(s, true);
        if (s.state == SLOT_IN_FLIGHT)
            abandon_slot(s);
        release_buffer(&s.readback);
        release_buffer(&s.times);
        uint32_t generation = s.generation + 1;
        s = frame_slot{};
        s.generation = generation;
    }
    g_frame_next = 0;
}

} // namespace gpu

using namespace gpu;

bool gpu_frames_pending() {
    if (!locks_ready())
        return false;
    std::lock_guard<std::mutex> hold(g_lock);
    return g_state == 1 && (g_frames[0].state != SLOT_FREE || g_frames[1].state != SLOT_FREE);
}

void gpu_poll_frames() {
    if (!locks_ready())
        return;
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_state == 1)
        collect_frames();
}
