// The host's audio-file player: seven OpenAL channels that each play a PCM buffer from the host,
// a stream of such buffers, or a sound file decoded whole and streamed by a thread of its own;
// sixteen short clips on a pool of eight sources; and per channel a ring of the last 2048 frames
// handed to OpenAL, which the host reads for a visualiser.
//
// One mutex guards all of the player's state and every OpenAL call. A decode thread takes it for
// each batch of OpenAL calls and sleeps between polls without it. A stop releases it while it
// joins the channel's thread; only one caller joins a thread, the others wait for that join to
// end, so two stops, or a stop racing a new file on the same channel, never join one thread twice.
// When the library is unloaded (or the process exits) during playback, the threads are stopped
// and joined and the device is closed before the code goes away.
#include <AL/al.h>
#include <AL/alc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "extensions/audio_internal.h"
#include "quillexcore/audio_player.h"
#include "runtime/log.h"

namespace {

constexpr int CHANNELS = 7;
constexpr int CLIPS = 16;
constexpr int CLIP_SOURCES = 8;
constexpr int RING_FRAMES = 2048;
constexpr int STREAM_BUFFERS = 4;
constexpr size_t CHUNK_FRAMES = 4096;
constexpr useconds_t POLL_US = 10000;

struct audio_channel {
    ALuint source;
    ALuint buffers[STREAM_BUFFERS];
    pthread_t thread;
    bool has_thread; // a thread was started and not yet joined
    bool running;    // the thread has not ended
    bool stop;
    bool loop;
    char *path;
    float volume;
    int16_t ring[RING_FRAMES * 2];
    int ring_index;
    bool paused;
    ALuint free_buffers[STREAM_BUFFERS];
    int free_count;
    bool queue_mode;
    bool stopping; // a caller is joining the thread
};

struct pending_clip {
    int16_t *pcm; // 1 or 2 channels
    int frames;
    int rate;
    int channels;
};

std::mutex g_mutex;
std::condition_variable g_joined; // a join of some channel's thread has ended
audio_channel g_channels[CHANNELS];
ALuint g_clipSources[CLIP_SOURCES];
bool g_clipPoolReady = false;
int g_clipNext = 0;
ALuint g_clipBufs[CLIPS];
bool g_clipLoaded[CLIPS];
pending_clip g_clipPending[CLIPS];
ALCdevice *g_device = nullptr;
ALCcontext *g_context = nullptr;
bool g_initialized = false, g_open = false, g_open_failed = false;

float unit_volume(float v) { return v >= 0.0f ? std::min(v, 1.0f) : 0.0f; }

// The ring holds what was handed to OpenAL, as stereo: mono frames on both sides, frames of more
// channels by their first two samples. Only the last RING_FRAMES frames can stay in it.
void feed_snapshot(audio_channel &c, const int16_t *pcm, size_t frames, int channels) {
    const size_t stride = channels < 2 ? 1 : size_t(channels);
    size_t first = 0;
    if (frames > RING_FRAMES) {
        first = frames - RING_FRAMES;
        c.ring_index = int((c.ring_index + first) % RING_FRAMES);
    }
    for (size_t i = first; i < frames; ++i) {
        const int16_t *f = pcm + i * stride;
        c.ring[c.ring_index * 2] = f[0];
        c.ring[c.ring_index * 2 + 1] = channels < 2 ? f[0] : f[1];
        c.ring_index = (c.ring_index + 1) % RING_FRAMES;
    }
}

// Fills an OpenAL buffer with mono or stereo 16-bit PCM (of more channels, the first two).
bool upload(ALuint buffer, const int16_t *pcm, size_t frames, int rate, int channels) {
    const bool stereo = channels >= 2;
    const size_t bytes = frames * (stereo ? 4 : 2);
    if (rate < 1 || frames == 0 || bytes > size_t(INT32_MAX))
        return false;
    int16_t *packed = nullptr;
    if (channels > 2) {
        packed = static_cast<int16_t *>(malloc(bytes));
        if (packed == nullptr)
            return false;
        for (size_t i = 0; i < frames; ++i) {
            packed[i * 2] = pcm[i * size_t(channels)];
            packed[i * 2 + 1] = pcm[i * size_t(channels) + 1];
        }
        pcm = packed;
    }
    alGetError();
    alBufferData(buffer, stereo ? AL_FORMAT_STEREO16 : AL_FORMAT_MONO16, pcm, ALsizei(bytes), rate);
    free(packed);
    return alGetError() == AL_NO_ERROR;
}

ALint source_int(ALuint source, ALenum what) {
    ALint v = 0;
    alGetSourcei(source, what, &v);
    return v;
}

void create_clip_pool() {
    if (g_clipPoolReady)
        return;
    alGenSources(CLIP_SOURCES, g_clipSources);
    for (ALuint s : g_clipSources) {
        alSourcei(s, AL_LOOPING, AL_FALSE);
        alSourcei(s, AL_SOURCE_RELATIVE, AL_TRUE);
    }
    g_clipPoolReady = true;
}

bool upload_clip(int clip, const int16_t *pcm, int frames, int rate, int channels) {
    create_clip_pool();
    if (g_clipLoaded[clip]) {
        // A buffer still attached to a source cannot be refilled.
        for (ALuint s : g_clipSources) {
            if (source_int(s, AL_BUFFER) == ALint(g_clipBufs[clip])) {
                alSourceStop(s);
                alSourcei(s, AL_BUFFER, 0);
            }
        }
    } else {
        alGetError();
        alGenBuffers(1, &g_clipBufs[clip]);
        if (alGetError() != AL_NO_ERROR)
            return false;
        g_clipLoaded[clip] = true;
    }
    return upload(g_clipBufs[clip], pcm, size_t(frames), rate, channels);
}

void free_pending(int clip) {
    free(g_clipPending[clip].pcm);
    g_clipPending[clip] = pending_clip{};
}

// Opens the device on the first playback after init; a failed open is never tried again.
bool ensure_open() {
    if (g_open)
        return true;
    if (!g_initialized || g_open_failed)
        return false;
    g_device = alcOpenDevice(nullptr);
    if (g_device == nullptr) {
        qx_log::line(qx_log::PLAIN, qx_log::ERR, "audio_bridge: alcOpenDevice failed\n");
        g_open_failed = true;
        return false;
    }
    g_context = alcCreateContext(g_device, nullptr);
    if (g_context == nullptr) {
        qx_log::line(qx_log::PLAIN, qx_log::ERR, "audio_bridge: alcCreateContext failed\n");
        alcCloseDevice(g_device);
        g_device = nullptr;
        g_open_failed = true;
        return false;
    }
    alcMakeContextCurrent(g_context);
    for (audio_channel &c : g_channels) {
        alGenSources(1, &c.source);
        alGenBuffers(STREAM_BUFFERS, c.buffers);
        alSourcef(c.source, AL_GAIN, c.volume);
    }
    g_open = true;
    for (int i = 0; i < CLIPS; ++i) {
        pending_clip &p = g_clipPending[i];
        if (p.pcm != nullptr)
            upload_clip(i, p.pcm, p.frames, p.rate, p.channels);
        free_pending(i);
    }
    return true;
}

// Returns the channel to idle: joins its thread (with the mutex released), stops the source and
// takes every buffer off it.
void stop_channel(std::unique_lock<std::mutex> &lock, audio_channel &c) {
    g_joined.wait(lock, [&c] { return !c.stopping; });
    if (c.has_thread) {
        const pthread_t t = c.thread;
        c.has_thread = false;
        c.stopping = true;
        c.stop = true;
        lock.unlock();
        pthread_join(t, nullptr);
        lock.lock();
        c.stopping = false;
        c.running = false;
        g_joined.notify_all();
    }
    if (g_open) {
        alSourceStop(c.source);
        ALint queued = source_int(c.source, AL_BUFFERS_QUEUED);
        while (queued-- > 0) {
            ALuint b;
            alSourceUnqueueBuffers(c.source, 1, &b);
        }
        alSourcei(c.source, AL_BUFFER, 0);
    }
    free(c.path);
    c.path = nullptr;
    c.paused = false;
    c.stop = false;
    c.queue_mode = false;
    c.free_count = 0;
}

// Queues the next chunk of a decoded file into buffer b (mutex held).
void queue_chunk(audio_channel &c, ALuint b, const decoded_audio &d, size_t *next) {
    const size_t n = std::min(CHUNK_FRAMES, d.frames - *next);
    const int16_t *pcm = d.pcm + *next * size_t(d.channels);
    upload(b, pcm, n, d.rate, d.channels);
    alSourceQueueBuffers(c.source, 1, &b);
    feed_snapshot(c, pcm, n, d.channels);
    *next += n;
}

// One pass over a decoded file. False when a stop was asked.
bool play_pass(audio_channel &c, const decoded_audio &d) {
    size_t next = 0;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        if (c.stop)
            return false;
        alSourceStop(c.source);
        alSourcei(c.source, AL_BUFFER, 0);
        for (int b = 0; b < STREAM_BUFFERS && next < d.frames; ++b)
            queue_chunk(c, c.buffers[b], d, &next);
        alSourcef(c.source, AL_GAIN, c.volume);
        alSourcePlay(c.source);
    }
    for (;;) {
        usleep(POLL_US);
        std::lock_guard<std::mutex> guard(g_mutex);
        if (c.stop)
            return false;
        ALint processed = source_int(c.source, AL_BUFFERS_PROCESSED);
        while (processed-- > 0) {
            ALuint b;
            alSourceUnqueueBuffers(c.source, 1, &b);
            if (next < d.frames) {
                queue_chunk(c, b, d, &next);
                alSourcef(c.source, AL_GAIN, c.volume);
            }
        }
        if (source_int(c.source, AL_SOURCE_STATE) == AL_STOPPED) {
            if (next >= d.frames)
                return true;
            alSourcePlay(c.source); // the buffers ran dry
        }
    }
}

void *decode_thread(void *arg) {
    audio_channel &c = g_channels[reinterpret_cast<intptr_t>(arg)];
    char *path;
    bool loop;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        path = c.path != nullptr ? strdup(c.path) : nullptr;
        loop = c.loop;
    }
    decoded_audio d;
    if (path != nullptr && decode_audio_file(path, &d)) {
        while (play_pass(c, d) && loop) {
        }
        free(d.pcm);
    }
    free(path);
    std::lock_guard<std::mutex> guard(g_mutex);
    c.running = false;
    return nullptr;
}

audio_channel *channel_at(int channel) {
    return channel >= 0 && channel < CHANNELS ? &g_channels[channel] : nullptr;
}

void shutdown_locked(std::unique_lock<std::mutex> &lock) {
    if (!g_initialized)
        return;
    for (int i = 0; i < CLIPS; ++i)
        free_pending(i);
    if (g_open) {
        for (audio_channel &c : g_channels) {
            stop_channel(lock, c);
            alDeleteSources(1, &c.source);
            alDeleteBuffers(STREAM_BUFFERS, c.buffers);
        }
        if (g_clipPoolReady) {
            for (ALuint s : g_clipSources)
                alSourceStop(s);
            alDeleteSources(CLIP_SOURCES, g_clipSources);
            g_clipPoolReady = false;
        }
        for (int i = 0; i < CLIPS; ++i) {
            if (g_clipLoaded[i])
                alDeleteBuffers(1, &g_clipBufs[i]);
            g_clipLoaded[i] = false;
        }
        alcMakeContextCurrent(nullptr);
        alcDestroyContext(g_context);
        alcCloseDevice(g_device);
        g_context = nullptr;
        g_device = nullptr;
    }
    g_open = false;
    g_initialized = false;
}

// The library going away with a file still playing: end the threads while their code is there.
struct unload_guard {
    ~unload_guard() {
        std::unique_lock<std::mutex> lock(g_mutex);
        shutdown_locked(lock);
    }
} g_unload_guard;

} // namespace

int audio_bridge_init(void) noexcept {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_initialized)
        return 1;
    if (alcGetString(nullptr, ALC_DEFAULT_DEVICE_SPECIFIER) == nullptr) {
        qx_log::line(qx_log::PLAIN, qx_log::ERR, "audio_bridge: no OpenAL output device\n");
        return 0;
    }
    for (audio_channel &c : g_channels) {
        c.has_thread = c.running = c.stop = c.loop = c.paused = c.queue_mode = c.stopping = false;
        c.path = nullptr;
        c.volume = 1.0f;
        memset(c.ring, 0, sizeof c.ring);
        c.ring_index = 0;
        c.free_count = 0;
    }
    g_clipNext = 0;
    g_initialized = true;
    return 1;
}

void audio_bridge_shutdown(void) noexcept {
    std::unique_lock<std::mutex> lock(g_mutex);
    shutdown_locked(lock);
}

int audio_bridge_play_pcm(int channel, const int16_t *pcm, int frames, int rate,
                          int channels) noexcept {
    std::unique_lock<std::mutex> lock(g_mutex);
    audio_channel *c = channel_at(channel);
    if (c == nullptr || pcm == nullptr || frames <= 0 || !ensure_open())
        return 0;
    stop_channel(lock, *c);
    if (!upload(c->buffers[0], pcm, size_t(frames), rate, channels))
        return 0;
    alSourcei(c->source, AL_LOOPING, AL_FALSE);
    alSourcei(c->source, AL_BUFFER, ALint(c->buffers[0]));
    alSourcef(c->source, AL_GAIN, c->volume);
    alSourcePlay(c->source);
    feed_snapshot(*c, pcm, size_t(frames), channels);
    return 1;
}

int audio_bridge_queue_pcm(int channel, const int16_t *pcm, int frames, int rate,
                           int channels) noexcept {
    std::unique_lock<std::mutex> lock(g_mutex);
    audio_channel *c = channel_at(channel);
    if (c == nullptr || pcm == nullptr || frames <= 0 || !ensure_open())
        return 0;
    if (!c->queue_mode) {
        stop_channel(lock, *c);
        for (int i = 0; i < STREAM_BUFFERS; ++i)
            c->free_buffers[i] = c->buffers[i];
        c->free_count = STREAM_BUFFERS;
        c->queue_mode = true;
    }
    ALint processed = source_int(c->source, AL_BUFFERS_PROCESSED);
    while (processed-- > 0 && c->free_count < STREAM_BUFFERS) {
        ALuint b;
        alSourceUnqueueBuffers(c->source, 1, &b);
        c->free_buffers[c->free_count++] = b;
    }
    if (c->free_count == 0)
        return 0;
    const ALuint b = c->free_buffers[c->free_count - 1];
    if (!upload(b, pcm, size_t(frames), rate, channels))
        return 0;
    --c->free_count;
    alSourceQueueBuffers(c->source, 1, &b);
    if (source_int(c->source, AL_SOURCE_STATE) != AL_PLAYING && !c->paused) {
        alSourcef(c->source, AL_GAIN, c->volume);
        alSourcePlay(c->source);
    }
    feed_snapshot(*c, pcm, size_t(frames), channels);
    return 1;
}

int audio_bridge_load_clip(int clip, const int16_t *pcm, int frames, int rate,
                           int channels) noexcept {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (clip < 0 || clip >= CLIPS || pcm == nullptr || frames <= 0 || rate <= 0 || !g_initialized ||
        g_open_failed)
        return 0;
    if (g_open)
        return upload_clip(clip, pcm, frames, rate, channels) ? 1 : 0;
    // Kept as 1 or 2 channels until the device opens.
    const int kept = channels >= 2 ? 2 : 1;
    auto *copy = static_cast<int16_t *>(malloc(size_t(frames) * size_t(kept) * 2));
    if (copy == nullptr)
        return 0;
    for (size_t i = 0; i < size_t(frames); ++i) {
        copy[i * kept] = pcm[i * size_t(std::max(channels, 1))];
        if (kept == 2)
            copy[i * 2 + 1] = pcm[i * size_t(channels) + 1];
    }
    free_pending(clip);
    g_clipPending[clip] = pending_clip{copy, frames, rate, kept};
    return 1;
}

int audio_bridge_play_clip(int clip, float volume) noexcept {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (clip < 0 || clip >= CLIPS || !ensure_open() || !g_clipLoaded[clip])
        return 0;
    int take = g_clipNext;
    for (int k = 0; k < CLIP_SOURCES; ++k) {
        const int i = (g_clipNext + k) % CLIP_SOURCES;
        if (source_int(g_clipSources[i], AL_SOURCE_STATE) != AL_PLAYING) {
            take = i;
            break;
        }
    }
    g_clipNext = (take + 1) % CLIP_SOURCES;
    const ALuint s = g_clipSources[take];
    alSourceStop(s);
    alSourcei(s, AL_BUFFER, ALint(g_clipBufs[clip]));
    alSourcef(s, AL_GAIN, unit_volume(volume));
    alSourcePlay(s);
    return 1;
}

int audio_bridge_play_file(int channel, const char *path, int loop) noexcept {
    std::unique_lock<std::mutex> lock(g_mutex);
    audio_channel *c = channel_at(channel);
    if (c == nullptr || path == nullptr || !ensure_open())
        return 0;
    stop_channel(lock, *c);
    c->path = strdup(path);
    if (c->path == nullptr)
        return 0;
    c->loop = loop != 0;
    c->paused = false;
    c->running = true;
    if (pthread_create(&c->thread, nullptr, decode_thread,
                       reinterpret_cast<void *>(intptr_t(channel))) != 0) {
        c->running = false;
        free(c->path);
        c->path = nullptr;
        return 0;
    }
    c->has_thread = true;
    return 1;
}

void audio_bridge_stop(int channel) noexcept {
    std::unique_lock<std::mutex> lock(g_mutex);
    audio_channel *c = channel_at(channel);
    if (c != nullptr && g_open)
        stop_channel(lock, *c);
}

void audio_bridge_stop_all(void) noexcept {
    std::unique_lock<std::mutex> lock(g_mutex);
    if (!g_open)
        return;
    for (audio_channel &c : g_channels)
        stop_channel(lock, c);
}

void audio_bridge_pause(int channel) noexcept {
    std::lock_guard<std::mutex> guard(g_mutex);
    audio_channel *c = channel_at(channel);
    if (c == nullptr || !g_open)
        return;
    alSourcePause(c->source);
    c->paused = true;
}

void audio_bridge_resume(int channel) noexcept {
    std::lock_guard<std::mutex> guard(g_mutex);
    audio_channel *c = channel_at(channel);
    if (c == nullptr || !g_open || !c->paused)
        return;
    alSourcePlay(c->source);
    c->paused = false;
}

void audio_bridge_set_volume(int channel, float volume) noexcept {
    std::lock_guard<std::mutex> guard(g_mutex);
    audio_channel *c = channel_at(channel);
    if (c == nullptr || !g_initialized)
        return;
    c->volume = unit_volume(volume);
    if (g_open)
        alSourcef(c->source, AL_GAIN, c->volume);
}

void audio_bridge_seek(int, float) noexcept {}

int audio_bridge_is_playing(int channel) noexcept {
    std::lock_guard<std::mutex> guard(g_mutex);
    audio_channel *c = channel_at(channel);
    if (c == nullptr || !g_open)
        return 0;
    return source_int(c->source, AL_SOURCE_STATE) == AL_PLAYING || c->running ? 1 : 0;
}

int audio_bridge_get_pcm_snapshot(int channel, int16_t *dst, int frames) noexcept {
    std::lock_guard<std::mutex> guard(g_mutex);
    audio_channel *c = channel_at(channel);
    if (c == nullptr || !g_initialized || dst == nullptr || frames < 1)
        return 0;
    const int n = std::min(frames, RING_FRAMES);
    for (int i = 0; i < n; ++i) {
        const int k = (c->ring_index + i) % RING_FRAMES;
        dst[i * 2] = c->ring[k * 2];
        dst[i * 2 + 1] = c->ring[k * 2 + 1];
    }
    return n;
}

int audio_player_pool_clip(int source) {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (!g_open || !g_clipPoolReady || source < 0 || source >= CLIP_SOURCES)
        return -1;
    const ALint b = source_int(g_clipSources[source], AL_BUFFER);
    for (int i = 0; i < CLIPS; ++i)
        if (g_clipLoaded[i] && b != 0 && ALuint(b) == g_clipBufs[i])
            return i;
    return -1;
}
