/* The audio-file player: seven OpenAL channels, each playing a PCM buffer from the host, a stream
 * of PCM buffers, or a sound file (".mp3", ".wav", ".ogg") decoded whole and streamed by a thread
 * of its own; sixteen short clips on a pool of eight sources; and per channel a ring of the last
 * 2048 frames handed to OpenAL, for a visualiser.
 *
 * Channels are 0..6 and clips 0..15; a bad index gives 0 or does nothing. The output device opens
 * on the first playback after audio_bridge_init; a failed open is never tried again. Every export
 * takes the player's own lock and may be called from any host thread. The terminal's disconnect
 * and destroy leave the player alone. */
#ifndef QUILLEXCORE_AUDIO_PLAYER_H
#define QUILLEXCORE_AUDIO_PLAYER_H

#include <stdint.h>

#include "quillexcore/qx_export.h"

QX_EXTERN_C_BEGIN

/* 1 when an OpenAL output device exists (or the player is already initialised), else 0. */
QX_EXPORT int audio_bridge_init(void) QX_NOEXCEPT;
/* Stops everything, frees the clips and closes the device. */
QX_EXPORT void audio_bridge_shutdown(void) QX_NOEXCEPT;

/* Plays frames of 16-bit PCM (mono when channels < 2, else stereo) at rate once. 1, or 0. */
QX_EXPORT int audio_bridge_play_pcm(int channel, const int16_t *pcm, int frames, int rate,
                                    int channels) QX_NOEXCEPT;
/* Queues one buffer of a stream on the channel: 1, or 0 when all four buffers are busy (retry). */
QX_EXPORT int audio_bridge_queue_pcm(int channel, const int16_t *pcm, int frames, int rate,
                                     int channels) QX_NOEXCEPT;
/* Stores a clip (copied); before the device opens it is kept until the first playback. 1, or 0. */
QX_EXPORT int audio_bridge_load_clip(int clip, const int16_t *pcm, int frames, int rate,
                                     int channels) QX_NOEXCEPT;
/* Plays a stored clip at volume 0..1 on a free pool source (else the next one in turn). 1, or 0. */
QX_EXPORT int audio_bridge_play_clip(int clip, float volume) QX_NOEXCEPT;
/* Plays a sound file on the channel, once or in a loop. 1 when its thread started, else 0. */
QX_EXPORT int audio_bridge_play_file(int channel, const char *path, int loop) QX_NOEXCEPT;

QX_EXPORT void audio_bridge_stop(int channel) QX_NOEXCEPT;
QX_EXPORT void audio_bridge_stop_all(void) QX_NOEXCEPT;
QX_EXPORT void audio_bridge_pause(int channel) QX_NOEXCEPT;
QX_EXPORT void audio_bridge_resume(int channel) QX_NOEXCEPT;
/* Channel volume 0..1 (1 after init). */
QX_EXPORT void audio_bridge_set_volume(int channel, float volume) QX_NOEXCEPT;
/* Does nothing. */
QX_EXPORT void audio_bridge_seek(int channel, float seconds) QX_NOEXCEPT;
/* 1 while the channel's source plays or its file thread runs. */
QX_EXPORT int audio_bridge_is_playing(int channel) QX_NOEXCEPT;
/* Copies min(frames, 2048) stereo frames of the channel's ring into dst, oldest first; the count. */
QX_EXPORT int audio_bridge_get_pcm_snapshot(int channel, int16_t *dst, int frames) QX_NOEXCEPT;

QX_EXTERN_C_END

#endif
