// The APC sound commands and feature queries on arbitrary text. Each input line is one command
// (a line starting with "?" is a feature query); the mixer is pulled after each one, and the
// session is reset at the end. Whatever the numbers, nothing may grow past its bounds: the
// patches and queues stay within the budget and every pull stays in range.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "extensions/audio_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int16_t pcm[2048 * 2];
    audio_apc_set_enabled(true);
    const char *p = reinterpret_cast<const char *>(data);
    const char *end = p + size;
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
        const char *e = nl != nullptr ? nl : end;
        if (e > p && *p == '?')
            feature_query_handler(p + 1, size_t(e - p - 1));
        else
            audio_apc_handler(p, size_t(e - p));
        const size_t got = xp_mixer_pull(pcm, 1 + size_t(e - p) % 2048);
        if (got > 2048)
            __builtin_trap();
        audio_apc_poll();
        p = nl != nullptr ? nl + 1 : end;
    }
    // Patches and queues together never exceed the budget (128 MiB) plus one clip being made.
    if (xp_mixer_held_bytes() > (size_t(128) << 20) + MAX_CLIP_FRAMES * 4)
        __builtin_trap();
    audio_apc_cleanup();
    if (xp_mixer_held_bytes() != 0)
        __builtin_trap();
    return 0;
}
