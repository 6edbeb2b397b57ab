// The software mixer that the APC sound commands play through.
//
// Stand-in until the mixer is built: nothing plays, so a pull gives silence.
#include <cstring>

#include "extensions/extensions_internal.h"

int xp_mixer_pull(int16_t *dst, int frames) {
    memset(dst, 0, size_t(frames) * 2 * sizeof(int16_t));
    return 0;
}
