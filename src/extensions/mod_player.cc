// The host's tracker-module player: libxmp renders a module (MOD, XM, S3M, IT, ...) as 16-bit
// stereo PCM at 44100 Hz, which the host pulls. The module plays once; its end makes the pull
// answer -1 while the module stays loaded until stop, load or restart.
//
// g_mod_lock guards the libxmp context; quillex_mod_is_playing reads the flag alone.
#include <xmp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <mutex>

#include "extensions/audio_internal.h"
#include "quillexcore/mod_player.h"
#include "runtime/log.h"

namespace {

std::mutex g_mod_lock;
xmp_context g_mod_ctx = nullptr;
std::atomic<bool> g_mod_playing{false};
int g_mod_volume = 100;

// Ends and frees the loaded module, if any (g_mod_lock held).
void release_module() {
    if (g_mod_ctx == nullptr)
        return;
    if (g_mod_playing.load())
        xmp_end_player(g_mod_ctx);
    xmp_release_module(g_mod_ctx);
    xmp_free_context(g_mod_ctx);
    g_mod_ctx = nullptr;
    g_mod_playing.store(false);
}

} // namespace

int quillex_mod_load(const char *path) noexcept {
    if (path == nullptr) {
        qx_log::line(qx_log::MOD, qx_log::ERR, "NULL file path\n");
        return 0;
    }
    std::lock_guard<std::mutex> guard(g_mod_lock);
    release_module();
    xmp_context ctx = xmp_create_context();
    if (ctx == nullptr) {
        qx_log::line(qx_log::MOD, qx_log::ERR, "Failed to create xmp context\n");
        return 0;
    }
    int r = xmp_load_module(ctx, path);
    if (r < 0) {
        qx_log::line(qx_log::MOD, qx_log::ERR, "Failed to load module: error %d\n", r);
        xmp_free_context(ctx);
        return 0;
    }
    r = xmp_start_player(ctx, 44100, 0);
    if (r < 0) {
        qx_log::line(qx_log::MOD, qx_log::ERR, "Failed to start player: error %d\n", r);
        xmp_release_module(ctx);
        xmp_free_context(ctx);
        return 0;
    }
    xmp_set_player(ctx, XMP_PLAYER_VOLUME, g_mod_volume);
    g_mod_ctx = ctx;
    g_mod_playing.store(true);
    qx_log::line(qx_log::MOD, qx_log::INFO, "Module loaded and player started: %s\n", path);
    return 1;
}

int quillex_mod_get_pcm(int16_t *dst, int frames) noexcept {
    // A request beyond what one call of the renderer can take (4 bytes a frame) is refused
    // rather than wrapped.
    if (dst == nullptr || frames <= 0 || frames > INT_MAX / 4)
        return -1;
    std::lock_guard<std::mutex> guard(g_mod_lock);
    if (g_mod_ctx == nullptr || !g_mod_playing.load())
        return -1;
    return xmp_play_buffer(g_mod_ctx, dst, frames * 4, 1) == 0 ? frames : -1;
}

void quillex_mod_stop(void) noexcept {
    std::lock_guard<std::mutex> guard(g_mod_lock);
    if (g_mod_ctx == nullptr)
        return;
    release_module();
    qx_log::line(qx_log::MOD, qx_log::INFO, "Module stopped and released\n");
}

void quillex_mod_set_volume(float volume) noexcept {
    std::lock_guard<std::mutex> guard(g_mod_lock);
    const float scaled = volume * 100.0f;
    g_mod_volume = scaled >= 0.0f ? int(std::min(scaled, 100.0f)) : 0;
    if (g_mod_ctx != nullptr && g_mod_playing.load())
        xmp_set_player(g_mod_ctx, XMP_PLAYER_VOLUME, g_mod_volume);
}

void quillex_mod_restart(void) noexcept {
    std::lock_guard<std::mutex> guard(g_mod_lock);
    if (g_mod_ctx != nullptr && g_mod_playing.load())
        xmp_restart_module(g_mod_ctx);
}

int quillex_mod_is_playing(void) noexcept { return g_mod_playing.load() ? 1 : 0; }

void quillex_mod_seek(int ms) noexcept {
    std::lock_guard<std::mutex> guard(g_mod_lock);
    if (g_mod_ctx == nullptr || !g_mod_playing.load())
        return;
    xmp_seek_time(g_mod_ctx, ms);
    qx_log::line(qx_log::MOD, qx_log::INFO, "Seek to %dms\n", ms);
}
