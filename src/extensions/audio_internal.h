// Sound inside the core: the software mixer and the tone generator that the APC sound commands
// play through, and the sound-file decoder they load clips with.
//
// File map (the sound files of src/extensions/):
//   audio_internal.h  this header
//   mixer.cc          the 32-stream mixer that the host pulls, the gain table, the tone generator
//   sound_files.cc    libsndfile loaded at run time; decoding to 44100 Hz stereo with resampling
//   apc_audio.cc      the "Quillex:A;" commands, the feature queries and the clip-end notices
//   audio_player.cc   the host's OpenAL player: PCM channels, clips and files decoded by a thread
//   mod_player.cc     the host's tracker-module player (libxmp)
//
// Threads: the mixer's pull runs on the host's audio thread and takes the mixer lock, then each
// stream's mutex in turn; every other mixer operation comes from the data-processing thread (a
// stream is never closed while another thread operates on it). The pull allocates nothing and
// frees nothing: buffers that end are handed back to the data thread, which frees them (or lets
// go of their owner). Tones and decoded files are made on the sound queue of media_worker.cc as
// well (xptone_makewave_for, sound_reader), each into a buffer of its own.
#ifndef QX_EXTENSIONS_AUDIO_INTERNAL_H
#define QX_EXTENSIONS_AUDIO_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include <sndfile.h>

#include "extensions/extensions_internal.h"

// ---- The software mixer (mixer.cc) ----

constexpr int MIXER_STREAMS = 32;
constexpr int MIXER_RATE = 44100;

// How xp_audio_append queues a buffer. Volumes in dB; fades in frames.
struct append_opts {
    float volume_left;
    float volume_right;
    size_t fade_in;
    size_t fade_out;
    bool crossfade; // the buffer queued before fades out over fade_in while this one fades in
    bool loop;
};

// Index of a new stream (lowest free slot) at that volume, or -1.
int xp_audio_open(float db_left, float db_right);
// Empties the slot, wakes waiters and frees the stream with every buffer it holds.
void xp_audio_close(int index);
// Queues frames (malloc'd, interleaved stereo; the mixer owns them from here on, and frees them on
// every failure). 1 when queued, else 0.
int xp_audio_append(int index, int16_t *frames, size_t count, const append_opts *opts);
// Queues frames that stay owner's: the mixer only reads them, and keeps the owner until the
// buffer is freed (on the data thread, never in the pull). 1 when queued, else 0 (the owner is
// let go).
int xp_audio_append_shared(int index, const int16_t *frames, size_t count, const append_opts *opts,
                           std::shared_ptr<const void> owner);
void xp_audio_set_volume(int index, float db_left, float db_right);
// Ramps the stream volume to the target over `frames` frames (0: at once).
void xp_audio_ramp_volume(int index, size_t frames, float db_left, float db_right);
void xp_audio_get_volume(int index, float *db_left, float *db_right);
// 1 for a bad index, a missing stream or an empty queue; otherwise whether it has drained.
int xp_audio_is_idle(int index);
// No more buffers; loops end (a short remainder fades out); an empty stream drains at once.
void xp_audio_finish(int index);
// Drops every buffer and ends the stream's life for new ones.
void xp_audio_stop(int index);
// Drops every buffer; the flags stay.
void xp_audio_clear(int index);
// Waits (at most about 10 s) until the stream has played out, then 100 ms more.
void xp_audio_drain(int index);
// What xp_audio_drain waits for, without waiting: true when the queue is empty, the stream has
// drained, or the buffer playing loops without end; also for a bad index or missing stream.
bool xp_audio_drain_done(int index);
// xp_mixer_pull (declared with the dispatcher) mixes every stream into dst, frames stereo frames,
// and gives the most frames any stream supplied. Host's audio thread; allocation-free.
// Bytes of PCM the mixer's streams own (queued and playing buffers of xp_audio_append, ended ones
// not yet freed); frames queued with an owner are the owner's to count.
size_t xp_mixer_held_bytes();
// Frees the buffers the pull has finished with (data-processing thread; every other operation
// but the pull does it too).
void xp_mixer_reap();
// The mixer's soft clip of one accumulated sample: the integer part of tanh(a / 32767) * 32767.
int16_t xp_mixer_soft_clip(int32_t sample);
// The gain curve: 1024 entries of a quarter sine, 0..32767.
const int16_t *xp_fade_gain_table();

// ---- The tone generator (mixer.cc) ----

// Wave shapes; bit 31 of the shape switches the de-click off.
enum tone_shape : unsigned {
    TONE_SIN = 0,
    TONE_SAW,
    TONE_SQ,
    TONE_SINE_SAW,
    TONE_SINE_HARM,
    TONE_SINE_SAW_CHORD,
    TONE_SINE_SAW_HARM,
};
constexpr unsigned TONE_NO_DECLICK = 0x80000000u;

// Writes `frames` stereo frames of a tone at 44100 Hz into dst; frequency 0 gives silence.
void xptone_makewave(int16_t *dst, int frames, unsigned shape, double frequency);
// The same, looking at the job's cancel flag as it goes: false when it stopped early (dst then
// holds an unfinished wave).
bool xptone_makewave_for(const media_job *job, int16_t *dst, int frames, unsigned shape,
                         double frequency);

// A float sample (+-1.0 full scale) as a 16-bit one; NaN gives 0.
inline int16_t float_to_s16(float v) {
    v *= 32767.0f;
    return int16_t(v >= 32767.0f ? 32767 : v <= -32768.0f ? -32768 : v == v ? int(v) : 0);
}

// ---- Sound files through libsndfile, loaded at run time (sound_files.cc) ----

// The most frames one decoded clip may have at 44100 Hz (three minutes); a longer result is
// refused before anything is allocated.
constexpr size_t MAX_CLIP_FRAMES = size_t(180) * MIXER_RATE;
// The most samples (frames x channels) read from one file before resampling.
constexpr size_t MAX_DECODE_SAMPLES = size_t(16) << 20;

// A sound file opened for decoding. Its length at 44100 Hz is known once it is open, before
// any sample is read, so the caller can decide where the decode runs and bound its memory first.
// A file opened from memory is read in place: the bytes must outlive the reader.
struct sound_mem_source {
    const uint8_t *data;
    sf_count_t length;
    sf_count_t position;
};
class sound_reader {
  public:
    sound_reader() = default;
    ~sound_reader();
    sound_reader(const sound_reader &) = delete;
    sound_reader &operator=(const sound_reader &) = delete;
    // false when libsndfile is missing or cannot read the file.
    bool open_path(const char *path);
    bool open_mem(const uint8_t *data, size_t length);
    // The frames the decode gives at 44100 Hz; 0 when the file is refused (no frames, more than
    // MAX_DECODE_SAMPLES samples, or longer than MAX_CLIP_FRAMES).
    size_t frames_out() const;
    // The samples (frames x channels) the decode reads, as the file claims them.
    size_t samples_in() const;
    // Reads the whole file a piece at a time, resampling each piece as it comes, into dst (room
    // for frames_out() frames), then closes the file; *count frames were made (fewer when the file
    // holds fewer frames than it claims). false on failure, or when job is cancelled on the way.
    bool decode_into(int16_t *dst, size_t *count, const media_job *job = nullptr);
    // The same into a malloc'd buffer of *count frames; false gives NULL and 0.
    bool decode(int16_t **frames, size_t *count);
    // Bytes of scratch a decode allocates besides its result: the file is read in pieces of at
    // most 64 Ki samples (under 400 KB with their stereo pairs).
    size_t scratch_bytes() const;

  private:
    SNDFILE *sf_ = nullptr;
    SF_INFO info_{};
    sound_mem_source mem_{};
};

// True when libsndfile is usable (the first call loads it, once per process).
bool sndfile_available();
// True when libsndfile accepts that format for 44100 Hz stereo.
bool sndfile_format_available(unsigned major, unsigned subtype);
// A malloc'd buffer of *count stereo frames at 44100 Hz, or false with NULL and 0.
bool sndfile_decode(const char *path, int16_t **frames, size_t *count);
bool sndfile_decode_mem(const uint8_t *data, size_t length, int16_t **frames, size_t *count);
// Resamples `count` frames of `channels`-channel PCM at `rate` to 44100 Hz stereo (channels 0
// and 1; mono to both sides). false when the result would exceed MAX_CLIP_FRAMES or memory fails.
bool resample_to_mixer(const int16_t *in, size_t count, int channels, int rate, int16_t **frames,
                       size_t *out_count);
// The host's WAV player reads through the same binding, so the core loads (and the APC query
// answers 0) on a machine without libsndfile. sndfile_open_read gives NULL when the library or
// the file cannot be used; sndfile_read_frames reads float and double samples at their level.
SNDFILE *sndfile_open_read(const char *path, SF_INFO *info);
sf_count_t sndfile_read_frames(SNDFILE *sf, const SF_INFO &info, short *dst, sf_count_t frames);
void sndfile_close(SNDFILE *sf);
// Tests only: the library name the binding loads (before its first use), to try the case of a
// machine without libsndfile.
void sndfile_set_library_name(const char *name);

// ---- The APC sound commands (apc_audio.cc) ----

// Frames of a duration item: "n" or "nms" milliseconds (n x 44.1), "nf" frames, and where periods
// are allowed "np" periods of the frequency; 0 when unparsable.
size_t apc_parse_duration(const char *text, size_t length, bool periods, double frequency);
// dB of a volume item: "xdB" in dB, any other number x a percentage (<= 0: -60 dB; above 100: 0
// dB); no number: 0 dB.
float apc_parse_volume(const char *text, size_t length);
// Tests only: waits for the clips being made and puts in place those whose turn has come; the
// frames in a patch slot after that (0 when empty); the channel's mixer stream or -1; whether a
// Wait is in progress, the entries waiting in the line (commands and clips), and the bytes the
// sound commands count against their memory budget.
void audio_apc_settle();
size_t audio_apc_patch_frames(int slot);
int audio_apc_channel_stream(int channel);
bool audio_apc_waiting();
size_t audio_apc_deferred();
size_t audio_apc_budget_used();

// ---- The audio-file player's decoders (audio_decoders.cc) ----

// A decoded file: malloc'd interleaved PCM of 1 or 2 channels.
struct decoded_audio {
    int16_t *pcm;
    size_t frames;
    int channels;
    int rate;
};

// Decodes a file whole, chosen by its extension (".mp3", ".wav", ".ogg", in any case).
bool decode_audio_file(const char *path, decoded_audio *out);

// Tests only (audio_player.cc): the clip whose buffer the clip pool's source 0..7 holds, or -1.
int audio_player_pool_clip(int source);

#endif
