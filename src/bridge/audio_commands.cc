// Queue of OSC 800 audio commands for the host: a ring of 64 slots of up to 4095 bytes each,
// filled on the processing thread and drained by the host from any thread.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "bridge/bridge_internal.h"
#include "quillexcore/quillex.h"

std::mutex g_audio_lock;

namespace {

constexpr int AUDIO_SLOTS = 64;
constexpr size_t AUDIO_SLOT_SIZE = 4096;

char g_audio_cmd_queue[AUDIO_SLOTS][AUDIO_SLOT_SIZE];
int32_t g_audio_cmd_lengths[AUDIO_SLOTS];
int g_audio_queue_head = 0; // next slot written
int g_audio_queue_tail = 0; // next slot read
// Written under g_audio_lock; read without it by quillex_check_audio_command.
std::atomic<int32_t> g_audio_queue_count{0};

// A remote can send commands far faster than a host takes them: the drops are logged a run at a
// time.
qx_log::run_log g_drop_log(qx_log::BRIDGE, qx_log::WARNING, "Audio commands dropped (queue full)");

} // namespace

void linux_audio_command(const char *text, size_t length) {
    zeb_debug_log("linux_audio_command: called with len=%zu cmd='%.128s'", length,
                  text != nullptr ? text : "(null)");
    if (text == nullptr || length == 0 || length > AUDIO_SLOT_SIZE - 1) {
        zeb_debug_log("linux_audio_command: REJECTED (null=%d len=%zu max=%d)", text == nullptr,
                      length, int(AUDIO_SLOT_SIZE));
        return;
    }
    bool dropped = false;
    int count;
    {
        std::lock_guard<std::mutex> guard(g_audio_lock);
        count = g_audio_queue_count.load();
        if (count < AUDIO_SLOTS) {
            memcpy(g_audio_cmd_queue[g_audio_queue_head], text, length);
            g_audio_cmd_queue[g_audio_queue_head][length] = '\0';
            g_audio_cmd_lengths[g_audio_queue_head] = int32_t(length);
            g_audio_queue_head = (g_audio_queue_head + 1) % AUDIO_SLOTS;
            g_audio_queue_count.store(++count);
        } else {
            dropped = true;
        }
    }
    if (dropped) {
        zeb_debug_log("linux_audio_command: DROPPED (queue full, count=%d): %.64s", count, text);
        if (!g_drop_log.admit())
            return;
        char shown[65];
        size_t n = std::min<size_t>(length, 64);
        for (size_t i = 0; i < n; ++i) // remote text: no control bytes on standard error
            shown[i] = uint8_t(text[i]) < 0x20 || text[i] == 0x7F ? '.' : text[i];
        shown[n] = '\0';
        bridge_log(qx_log::WARNING, "Audio command dropped (queue full): %s\n", shown);
    } else {
        zeb_debug_log("linux_audio_command: QUEUED OK (len=%d count=%d)", int(length), count);
    }
}

int quillex_check_audio_command(void) noexcept {
    int count = g_audio_queue_count.load();
    if (count > 0)
        zeb_debug_log("quillex_check_audio_command: READY (count=%d)", count);
    return count > 0 ? 1 : 0;
}

// A command longer than the buffer stays queued and gives -1, so that the host can ask again
// with room for it instead of losing its rest.
int quillex_get_audio_command(char *buffer, int size) noexcept {
    if (buffer == nullptr || size < 1)
        return 0;
    int n, count;
    {
        std::lock_guard<std::mutex> guard(g_audio_lock);
        if (g_audio_queue_count.load() == 0)
            return 0;
        n = g_audio_cmd_lengths[g_audio_queue_tail];
        if (n > size - 1)
            return -1;
        memcpy(buffer, g_audio_cmd_queue[g_audio_queue_tail], size_t(n) + 1);
        g_audio_queue_tail = (g_audio_queue_tail + 1) % AUDIO_SLOTS;
        count = g_audio_queue_count.load() - 1;
        g_audio_queue_count.store(count);
    }
    zeb_debug_log("quillex_get_audio_command: returned len=%d count=%d cmd='%.128s'", n, count,
                  buffer);
    return n;
}

void audio_queue_clear() {
    std::lock_guard<std::mutex> guard(g_audio_lock);
    g_audio_queue_head = g_audio_queue_tail = 0;
    g_audio_queue_count.store(0);
}

void audio_queue_end_drop_run() { g_drop_log.end_run(); }
