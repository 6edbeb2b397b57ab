/* The tracker-module player: a module (MOD, XM, S3M, IT and the other formats of libxmp) rendered
 * as 16-bit stereo PCM at 44100 Hz, which the host pulls. The module plays once. Every export but
 * quillex_mod_is_playing takes the player's lock; any host thread may call them. */
#ifndef QUILLEXCORE_MOD_PLAYER_H
#define QUILLEXCORE_MOD_PLAYER_H

#include <stdint.h>

#include "quillexcore/qx_export.h"

QX_EXTERN_C_BEGIN

/* Loads the module and starts playing it: 1, or 0 (a line on standard error says why). */
QX_EXPORT int quillex_mod_load(const char *path) QX_NOEXCEPT;
/* Renders frames stereo frames into dst: frames, or -1 at the module's end, with no module, for
 * dst NULL or frames <= 0. */
QX_EXPORT int quillex_mod_get_pcm(int16_t *dst, int frames) QX_NOEXCEPT;
/* Ends and releases the module. */
QX_EXPORT void quillex_mod_stop(void) QX_NOEXCEPT;
/* Volume 0..1, kept for later modules too. */
QX_EXPORT void quillex_mod_set_volume(float volume) QX_NOEXCEPT;
/* Plays the module again from its start. */
QX_EXPORT void quillex_mod_restart(void) QX_NOEXCEPT;
QX_EXPORT int quillex_mod_is_playing(void) QX_NOEXCEPT;
QX_EXPORT void quillex_mod_seek(int ms) QX_NOEXCEPT;

QX_EXTERN_C_END

#endif
