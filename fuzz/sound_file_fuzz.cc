// Sound files from the remote (LoadBlob): arbitrary bytes through libsndfile's memory reader and
// the resampler. A result is at most three minutes at 44100 Hz, and a failure leaves nothing.
#include <cstdint>
#include <cstdlib>

#include "extensions/audio_internal.h"

// libvorbis (under libsndfile) leaks its stream header state on some broken Ogg files; that
// memory is the library's, not ours.
extern "C" const char *__lsan_default_suppressions() { return "leak:libvorbis.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int16_t *frames = nullptr;
    size_t count = 0;
    const bool ok = sndfile_decode_mem(data, size, &frames, &count);
    if (ok != (frames != nullptr) || (ok && (count == 0 || count > MAX_CLIP_FRAMES)) ||
        (!ok && count != 0))
        __builtin_trap();
    if (ok) {
        // Every frame is readable.
        volatile int16_t sink = frames[count * 2 - 1];
        (void)sink;
    }
    free(frames);
    return 0;
}
