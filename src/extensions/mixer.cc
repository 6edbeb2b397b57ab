// The software mixer that the APC sound commands play through, and the tone generator that makes
// their synthetic clips.
//
// Up to 32 streams, each a queue of PCM buffers played one after the other with per-buffer
// volume, fades, looping and crossfade, under a stream volume that jumps or ramps. The host pulls
// the sum as 16-bit stereo at 44100 Hz; it is soft-clipped with tanh. All fades and ramps are
// shaped by one quarter-sine table read with linear interpolation.
//
// The pull runs on the host's audio thread, so it neither allocates nor frees: it mixes into a
// fixed accumulator (a long pull is mixed in pieces of it) and pushes the buffers that end onto a
// lock-free list that the data thread empties and frees (xp_mixer_reap). A buffer is either the
// mixer's own (malloc'd frames) or lent with an owner that keeps it alive (a clip that a patch
// slot or a copy may hold too); the owner, too, is let go only where the buffer is freed, never
// in the pull.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "extensions/audio_internal.h"

namespace {

constexpr int TABLE_SIZE = 1024;
constexpr int FULL = 32767;
// Frames mixed per piece of a pull: the accumulator's size.
constexpr size_t ACC_FRAMES = 4096;
// Stream and buffer volumes add up in dB; the gain they give is kept at most 60 dB, so that 32
// streams of two crossfading buffers at full scale still sum inside 32 bits.
constexpr float MAX_GAIN = 1000.0f;
constexpr float SILENT_DB = -60.0f;

int16_t g_gain_table[TABLE_SIZE];
pthread_once_t g_table_once = PTHREAD_ONCE_INIT;

void fill_clip_table();

void fill_gain_table() {
    g_gain_table[0] = 0;
    for (int i = 1; i < TABLE_SIZE; ++i) {
        double v = sin(double(i) / (TABLE_SIZE - 1) * M_PI / 2) * FULL + 0.5;
        g_gain_table[i] = int16_t(std::clamp(int(v), 0, FULL));
    }
    fill_clip_table();
}

void table_init() { pthread_once(&g_table_once, fill_gain_table); }

// The table at x (0..1023), linearly interpolated.
int lookup(double x) {
    int i = int(x);
    if (i > TABLE_SIZE - 2)
        return g_gain_table[TABLE_SIZE - 1];
    double f = x - i;
    return int(g_gain_table[i] * (1 - f) + g_gain_table[i + 1] * f);
}

// The table at position/length of the way (0 <= position < length).
int lookup_at(size_t position, size_t length) {
    return lookup(double(position) / double(length) * (TABLE_SIZE - 1));
}

float gain_of(float db) {
    float g = powf(10.0f, db / 20.0f);
    if (!(g >= 0.0f)) // NaN
        return 0.0f;
    return std::min(g, MAX_GAIN);
}

struct mixer_node {
    const int16_t *frames; // interleaved stereo
    int16_t *own;          // the frames when the mixer owns them (freed with the node), else NULL
    std::shared_ptr<const void> owner; // what keeps lent frames alive
    size_t n;
    size_t pos;
    float vol_left, vol_right; // dB
    size_t fade_in, fade_out;
    bool loop;
    uint64_t loops;
    size_t xfade_len, xfade_pos; // length 0: no crossfade
    mixer_node *next;
};

struct mixer_stream {
    mixer_node *head = nullptr, *tail = nullptr;
    float cur_left, cur_right;               // current volume, dB
    float start_left = 0, start_right = 0;   // ramp start, linear
    float target_left = 0, target_right = 0; // ramp target, linear
    float final_left = 0, final_right = 0;   // ramp end, dB
    size_t ramp_pos = 0, ramp_len = 0;       // length 0: no ramp
    bool finishing = false, drained = false;
    std::condition_variable cond;
    std::mutex mutex;
};

std::mutex g_mixer_lock;
mixer_stream *g_streams[MIXER_STREAMS];
int32_t g_acc[ACC_FRAMES * 2];

// Buffers that ended in a pull, waiting for the data thread to free them.
std::atomic<mixer_node *> g_ended{nullptr};
std::atomic<size_t> g_held_bytes{0}; // the frames the mixer owns

// Frees a node that was never queued, with its frames or its hold on their owner.
void discard_node(mixer_node *node) {
    free(node->own);
    delete node;
}

// Frees a queued node (never in the pull).
void free_node(mixer_node *node) {
    if (node->own != nullptr)
        g_held_bytes.fetch_sub(node->n * 4, std::memory_order_relaxed);
    discard_node(node);
}

void free_chain(mixer_node *node) {
    while (node != nullptr) {
        mixer_node *next = node->next;
        free_node(node);
        node = next;
    }
}

// Pull side: hands an ended buffer to the data thread.
void retire(mixer_node *node) {
    mixer_node *head = g_ended.load(std::memory_order_relaxed);
    do
        node->next = head;
    while (!g_ended.compare_exchange_weak(head, node, std::memory_order_release,
                                          std::memory_order_relaxed));
}

// The stream at index, looked up under the mixer lock, or NULL.
mixer_stream *stream_at(int index) {
    if (index < 0 || index >= MIXER_STREAMS)
        return nullptr;
    table_init();
    std::lock_guard<std::mutex> guard(g_mixer_lock);
    return g_streams[index];
}

bool drain_done_locked(const mixer_stream *s) {
    return s->head == nullptr || s->drained || (s->head->loop && s->head->xfade_len == 0);
}

// The stream's ramp, once per pull of `frames` frames (stream mutex held).
void advance_ramp(mixer_stream *s, size_t frames) {
    if (s->ramp_len == 0)
        return;
    s->ramp_pos += std::min(frames, s->ramp_len - s->ramp_pos);
    if (s->ramp_pos >= s->ramp_len) {
        s->cur_left = s->final_left;
        s->cur_right = s->final_right;
        s->ramp_len = 0;
        return;
    }
    const int e = lookup_at(s->ramp_pos, s->ramp_len);
    const int h = lookup_at(s->ramp_len - s->ramp_pos - 1, s->ramp_len);
    auto amplitude = [e, h](float start, float target) {
        return target >= start ? (target - start) * e / FULL + start
                               : (start - target) * h / FULL + target;
    };
    auto to_db = [](float a) { return a > 0.000001f ? 20.0f * log10f(a) : SILENT_DB; };
    s->cur_left = to_db(amplitude(s->start_left, s->target_left));
    s->cur_right = to_db(amplitude(s->start_right, s->target_right));
}

// The fade gain (0..32767) of the frame at the node's position, before the crossfade factor.
int fade_gain(const mixer_node *node) {
    int g = FULL;
    if (node->loops == 0 && node->pos < node->fade_in)
        g = (lookup_at(node->pos, node->fade_in) * FULL) >> 15;
    if (!node->loop && node->fade_out != 0 && node->pos + node->fade_out >= node->n) {
        size_t r = node->n - 1 - node->pos;
        g = r < node->fade_out ? (g * lookup_at(r, node->fade_out)) >> 15 : (g * FULL) >> 15;
    }
    return g;
}

// (s * 32767) >> 15 for a 16-bit sample, in operations that vectorise without a 32-bit multiply.
inline int32_t at_full_gain(int32_t s) { return s - (s > 0) + (s == -32768); }

// The common run of a buffer: frames at full fade gain, scaled by the stream and buffer gains.
void add_full_gain(int32_t *out, const int16_t *src, size_t frames, float gl, float gr) {
    for (size_t j = 0; j < frames; ++j) {
        out[2 * j] += int32_t(float(at_full_gain(src[2 * j])) * gl);
        out[2 * j + 1] += int32_t(float(at_full_gain(src[2 * j + 1])) * gr);
    }
}

// Mixes up to `count` frames of one buffer into acc at the given gains. Returns the frames it
// supplied; *ended is set when the buffer has played out (or finished its crossfade).
size_t mix_one_buf(mixer_node *node, int32_t *acc, size_t count, float gl, float gr, bool *ended) {
    *ended = false;
    size_t i = 0;
    while (i < count) {
        if (node->pos >= node->n) {
            if (!node->loop) {
                *ended = true;
                break;
            }
            ++node->loops;
            node->pos = 0;
        }
        const bool in_fade_in = node->loops == 0 && node->pos < node->fade_in;
        const bool may_fade_out = !node->loop && node->fade_out != 0;
        if (node->xfade_len == 0 && !in_fade_in &&
            !(may_fade_out && node->pos + node->fade_out >= node->n)) {
            // The common run: full gain up to the end, the fade-out or the pull's end.
            const size_t end = may_fade_out ? node->n - node->fade_out : node->n;
            const size_t k = std::min(count - i, end - node->pos);
            add_full_gain(acc + i * 2, node->frames + node->pos * 2, k, gl, gr);
            node->pos += k;
            i += k;
            continue;
        }
        int g = fade_gain(node);
        if (node->xfade_len != 0) {
            g = (g * lookup_at(node->xfade_len - 1 - node->xfade_pos, node->xfade_len)) >> 15;
            ++node->xfade_pos;
        }
        const int16_t *src = node->frames + node->pos * 2;
        acc[i * 2] += int32_t(float((src[0] * g) >> 15) * gl);
        acc[i * 2 + 1] += int32_t(float((src[1] * g) >> 15) * gr);
        ++node->pos;
        ++i;
        if (node->xfade_len != 0 && node->xfade_pos >= node->xfade_len) {
            *ended = true;
            break;
        }
    }
    if (!*ended && node->pos >= node->n && !node->loop)
        *ended = true;
    return i;
}

// Mixes one pull (or piece of a pull) for one stream (stream mutex held). Returns the frames the
// stream supplied.
size_t mix_stream(mixer_stream *s, int32_t *acc, size_t frames) {
    bool woke = false;
    size_t f = 0;
    while (f < frames && s->head != nullptr && !s->drained) {
        mixer_node *node = s->head;
        const float gl = gain_of(s->cur_left + node->vol_left);
        const float gr = gain_of(s->cur_right + node->vol_right);
        if (node->xfade_len == 0 || node->next == nullptr) {
            bool ended;
            f += mix_one_buf(node, acc + f * 2, frames - f, gl, gr, &ended);
            if (!ended)
                break;
            s->head = node->next;
            if (s->head == nullptr)
                s->tail = nullptr;
            retire(node);
            woke = true;
            continue;
        }
        // A crossfade pair: the head fades out while the next one plays, both from f.
        mixer_node *next = node->next;
        bool head_ended, next_ended;
        const size_t kh = mix_one_buf(node, acc + f * 2, frames - f, gl, gr, &head_ended);
        const size_t kn =
            mix_one_buf(next, acc + f * 2, frames - f, gain_of(s->cur_left + next->vol_left),
                        gain_of(s->cur_right + next->vol_right), &next_ended);
        if (next_ended) {
            node->next = next->next;
            if (s->tail == next)
                s->tail = node;
            retire(next);
            woke = true;
        }
        if (head_ended) {
            s->head = node->next;
            if (s->head == nullptr)
                s->tail = nullptr;
            retire(node);
            woke = true;
        }
        f += std::max(kh, kn);
        break; // a crossfade pair ends the stream's part of the pull
    }
    if (s->finishing && s->head == nullptr)
        s->drained = true;
    if (woke || s->head == nullptr)
        s->cond.notify_all();
    return f;
}

// The soft clip of an accumulated sample: the integer part of tanh(a / 32767) * 32767. The curve
// is odd and truncation is symmetric, so one side serves both signs. It reaches 32766 at
// g_clip_top (about 181700) and 32767 where tanh itself rounds to 1 (g_clip_one, about 624600):
// below the first the values come from a table made once with the same expression, between the
// two the value is 32766, above them 32767.
constexpr int32_t CLIP_TABLE_MAX = 1 << 18;
int16_t g_clip_table[CLIP_TABLE_MAX];
int32_t g_clip_top = 0, g_clip_one = 0;

int16_t soft_clip_exact(int32_t a) {
    double v = tanh(double(a) / FULL) * FULL;
    return int16_t(std::clamp(int(v), -32768, 32767));
}

void fill_clip_table() {
    int32_t a = 0;
    for (; a < CLIP_TABLE_MAX; ++a) {
        g_clip_table[a] = soft_clip_exact(a);
        if (g_clip_table[a] == FULL - 1)
            break;
    }
    g_clip_top = a;
    // tanh is monotonic: the first a whose tanh is 1 by bisection.
    int32_t lo = a, hi = INT32_MAX;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (soft_clip_exact(mid) == FULL)
            hi = mid;
        else
            lo = mid + 1;
    }
    g_clip_one = lo;
}

inline int16_t soft_clip_positive(int32_t a) {
    return a < g_clip_top ? g_clip_table[a] : a < g_clip_one ? int16_t(FULL - 1) : int16_t(FULL);
}

inline int16_t soft_clip(int32_t a) {
    // -INT32_MIN would overflow; its clip is that of -INT32_MAX.
    return a >= 0 ? soft_clip_positive(a)
                  : int16_t(-soft_clip_positive(a == INT32_MIN ? INT32_MAX : -a));
}

} // namespace

const int16_t *xp_fade_gain_table() {
    table_init();
    return g_gain_table;
}

int16_t xp_mixer_soft_clip(int32_t sample) {
    table_init();
    return soft_clip(sample);
}

size_t xp_mixer_held_bytes() { return g_held_bytes.load(std::memory_order_relaxed); }

void xp_mixer_reap() {
    mixer_node *node = g_ended.exchange(nullptr, std::memory_order_acquire);
    free_chain(node);
}

int xp_audio_open(float db_left, float db_right) {
    table_init();
    xp_mixer_reap();
    mixer_stream *s = new (std::nothrow) mixer_stream;
    if (s == nullptr)
        return -1;
    s->cur_left = db_left;
    s->cur_right = db_right;
    std::lock_guard<std::mutex> guard(g_mixer_lock);
    for (int i = 0; i < MIXER_STREAMS; ++i) {
        if (g_streams[i] == nullptr) {
            g_streams[i] = s;
            return i;
        }
    }
    delete s;
    return -1;
}

void xp_audio_close(int index) {
    if (index < 0 || index >= MIXER_STREAMS)
        return;
    mixer_stream *s;
    mixer_node *chain;
    {
        std::lock_guard<std::mutex> guard(g_mixer_lock);
        s = g_streams[index];
        if (s == nullptr)
            return;
        g_streams[index] = nullptr;
        std::lock_guard<std::mutex> stream_guard(s->mutex);
        s->drained = true;
        chain = s->head;
        s->head = s->tail = nullptr;
        s->cond.notify_all();
    }
    free_chain(chain);
    delete s;
    xp_mixer_reap();
}

namespace {

// Queues a node whose frames, count and owner are set; false (the node is freed, with its frames
// or its hold on their owner) when the stream cannot take it.
bool append_node(int index, mixer_node *node, const append_opts *opts) {
    mixer_stream *s = stream_at(index);
    if (s == nullptr) {
        discard_node(node);
        return false;
    }
    const size_t count = node->n;
    const size_t want_in = opts ? opts->fade_in : 0;
    size_t fi = std::min(want_in, count);
    size_t fo = std::min(opts ? opts->fade_out : 0, count);
    if (fi + fo > count) {
        fi = count * fi / (fi + fo);
        fo = count - fi;
    }
    node->vol_left = opts ? opts->volume_left : 0.0f;
    node->vol_right = opts ? opts->volume_right : 0.0f;
    node->fade_in = fi;
    node->fade_out = fo;
    node->loop = opts && opts->loop;
    {
        std::lock_guard<std::mutex> guard(s->mutex);
        if (!s->finishing) {
            if (opts && opts->crossfade && want_in != 0 && s->tail != nullptr) {
                s->tail->xfade_len = want_in;
                s->tail->xfade_pos = 0;
            }
            if (s->tail != nullptr)
                s->tail->next = node;
            else
                s->head = node;
            s->tail = node;
            if (node->own != nullptr)
                g_held_bytes.fetch_add(count * 4, std::memory_order_relaxed);
            s->cond.notify_all();
            return true;
        }
    }
    discard_node(node);
    return false;
}

} // namespace

int xp_audio_append(int index, int16_t *frames, size_t count, const append_opts *opts) {
    xp_mixer_reap();
    mixer_node *node = frames != nullptr && count != 0 ? new (std::nothrow) mixer_node() : nullptr;
    if (node == nullptr) {
        free(frames);
        return 0;
    }
    node->frames = frames;
    node->own = frames;
    node->n = count;
    return append_node(index, node, opts) ? 1 : 0;
}

int xp_audio_append_shared(int index, const int16_t *frames, size_t count, const append_opts *opts,
                           std::shared_ptr<const void> owner) {
    xp_mixer_reap();
    mixer_node *node = frames != nullptr && count != 0 && owner != nullptr ? new (std::nothrow)
                                                                                 mixer_node()
                                                                           : nullptr;
    if (node == nullptr)
        return 0;
    node->frames = frames;
    node->n = count;
    node->owner = std::move(owner);
    return append_node(index, node, opts) ? 1 : 0;
}

void xp_audio_set_volume(int index, float db_left, float db_right) {
    mixer_stream *s = stream_at(index);
    if (s == nullptr)
        return;
    std::lock_guard<std::mutex> guard(s->mutex);
    s->cur_left = db_left;
    s->cur_right = db_right;
    s->ramp_len = 0;
}

void xp_audio_ramp_volume(int index, size_t frames, float db_left, float db_right) {
    if (frames == 0) {
        xp_audio_set_volume(index, db_left, db_right);
        return;
    }
    mixer_stream *s = stream_at(index);
    if (s == nullptr)
        return;
    std::lock_guard<std::mutex> guard(s->mutex);
    s->start_left = powf(10.0f, s->cur_left / 20.0f);
    s->start_right = powf(10.0f, s->cur_right / 20.0f);
    s->target_left = powf(10.0f, db_left / 20.0f);
    s->target_right = powf(10.0f, db_right / 20.0f);
    s->final_left = db_left;
    s->final_right = db_right;
    s->ramp_pos = 0;
    s->ramp_len = frames;
}

void xp_audio_get_volume(int index, float *db_left, float *db_right) {
    mixer_stream *s = stream_at(index);
    if (s == nullptr)
        return;
    std::lock_guard<std::mutex> guard(s->mutex);
    if (db_left != nullptr)
        *db_left = s->cur_left;
    if (db_right != nullptr)
        *db_right = s->cur_right;
}

int xp_audio_is_idle(int index) {
    mixer_stream *s = stream_at(index);
    if (s == nullptr)
        return 1;
    std::lock_guard<std::mutex> guard(s->mutex);
    if (s->head == nullptr)
        return 1;
    return s->drained ? 1 : 0;
}

void xp_audio_finish(int index) {
    mixer_stream *s = stream_at(index);
    if (s == nullptr)
        return;
    std::lock_guard<std::mutex> guard(s->mutex);
    s->finishing = true;
    for (mixer_node *node = s->head; node != nullptr; node = node->next) {
        if (!node->loop)
            continue;
        node->loop = false;
        const size_t left = node->n - std::min(node->pos, node->n);
        if (node->fade_out != 0 && left < node->fade_out) {
            node->xfade_len = left;
            node->xfade_pos = 0;
        }
    }
    if (s->head == nullptr)
        s->drained = true;
    s->cond.notify_all();
}

void xp_audio_stop(int index) {
    mixer_stream *s = stream_at(index);
    if (s == nullptr)
        return;
    mixer_node *chain;
    {
        std::lock_guard<std::mutex> guard(s->mutex);
        chain = s->head;
        s->head = s->tail = nullptr;
        s->finishing = true;
        s->drained = true;
        s->cond.notify_all();
    }
    free_chain(chain);
    xp_mixer_reap();
}

void xp_audio_clear(int index) {
    mixer_stream *s = stream_at(index);
    if (s == nullptr)
        return;
    mixer_node *chain;
    {
        std::lock_guard<std::mutex> guard(s->mutex);
        chain = s->head;
        s->head = s->tail = nullptr;
        s->cond.notify_all();
    }
    free_chain(chain);
    xp_mixer_reap();
}

bool xp_audio_drain_done(int index) {
    mixer_stream *s = stream_at(index);
    if (s == nullptr)
        return true;
    std::lock_guard<std::mutex> guard(s->mutex);
    return drain_done_locked(s);
}

void xp_audio_drain(int index) {
    mixer_stream *s = stream_at(index);
    if (s != nullptr) {
        using clock = std::chrono::steady_clock;
        const auto start = clock::now();
        const auto limit = start + std::chrono::milliseconds(9999);
        std::unique_lock<std::mutex> lock(s->mutex);
        while (!drain_done_locked(s)) {
            const auto now = clock::now();
            if (now > limit)
                break;
            s->cond.wait_until(lock, std::min(now + std::chrono::milliseconds(100),
                                              limit + std::chrono::milliseconds(1)));
        }
    }
    usleep(100 * 1000);
}

// A pull longer than the accumulator is mixed as consecutive pulls of its size, except that the
// ramps advance once, by the whole pull.
int xp_mixer_pull(int16_t *dst, int frame_count) {
    if (dst == nullptr || frame_count <= 0)
        return 0;
    const size_t frames = size_t(frame_count);
    table_init();
    std::lock_guard<std::mutex> guard(g_mixer_lock);
    for (mixer_stream *s : g_streams) {
        if (s == nullptr)
            continue;
        std::lock_guard<std::mutex> stream_guard(s->mutex);
        advance_ramp(s, frames);
    }
    // Frames each stream supplied so far, and whether it came short in a piece (then it has no
    // more to give in this pull).
    size_t supplied[MIXER_STREAMS] = {};
    bool short_of[MIXER_STREAMS] = {};
    size_t most = 0;
    for (size_t done = 0; done < frames;) {
        const size_t piece = std::min(ACC_FRAMES, frames - done);
        memset(g_acc, 0, piece * 2 * sizeof g_acc[0]);
        for (int i = 0; i < MIXER_STREAMS; ++i) {
            mixer_stream *s = g_streams[i];
            if (s == nullptr || short_of[i])
                continue;
            std::lock_guard<std::mutex> stream_guard(s->mutex);
            const size_t got = mix_stream(s, g_acc, piece);
            short_of[i] = got < piece;
            supplied[i] += got;
            most = std::max(most, supplied[i]);
        }
        int16_t *out = dst + done * 2;
        for (size_t j = 0; j < piece * 2; ++j)
            out[j] = soft_clip(g_acc[j]);
        done += piece;
    }
    return int(most);
}

// ---------------------------------------------------------------------------------------------
// Tone generator

namespace {

// One mono sample of the wave at sample k (phase p, step b per sample); shapes above 6 are silent.
int wave_sample(unsigned shape, double p, double b, double k) {
    const double two_pi = 2 * M_PI;
    auto eight_bit = [](int v) { return (int(uint8_t(v)) - 128) * 256; };
    switch (shape) {
    case TONE_SIN: return int(sin(p) * FULL);
    case TONE_SAW: return std::clamp(int(FULL - p / two_pi * 65535), -32768, 32767);
    case TONE_SQ: return p < M_PI ? FULL : -32768;
    case TONE_SINE_SAW: return eight_bit(int((sin(p) * 127 + 128 + (two_pi - p) * 40.5) * 0.5));
    case TONE_SINE_HARM:
        // A sine around the middle with its third harmonic, built like the chord shapes; the
        // harmonic term alone would sit around 0 and swing between the extremes of the range.
        return eight_bit(int(sin(p) * 64 + 128) + int(sin(3 * b * k) * 16));
    case TONE_SINE_SAW_CHORD:
        return eight_bit(int((sin(p) * 64 + 128 + (two_pi - p) * 6.2) * 0.5) +
                         int(sin(b / 2 * k) * 24) + int(sin(b / 3 * k) * 16));
    case TONE_SINE_SAW_HARM:
        return eight_bit(int((sin(p) * 64 + 128 + (two_pi - p) * 6.2) * 0.5) +
                         int(sin(2 * b * k) * 24) + int(sin(3 * b * k) * 16));
    default: return 0;
    }
}

bool crosses(int a, int b) { return (a > 0 && b <= 0) || (a < 0 && b >= 0); }

// Removes the clicks at both ends of a mono wave m (frames samples, stride 2): the tail back to
// the last sign change is silenced, and the first and last n half-waves fade in and out.
void declick(int16_t *m, int frames, double frequency) {
    auto at = [m](int k) -> int16_t & { return m[k * 2]; };
    const int last = at(frames - 1);
    if (last != 0 && frames / 2 < frames - 1) {
        for (int k = frames - 1; k > frames / 2; --k) {
            if (last > 0 ? at(k) < 0 : at(k) > 0)
                break;
            at(k) = 0;
        }
    }
    // More half-waves than samples cannot be faded; the cap keeps (n - l)^2 in range.
    const int64_t n = int64_t(std::min(frequency / 100, double(frames)));
    if (n == 0 || frames <= 1)
        return;
    int64_t l = 0;
    for (int k = 0; k < frames; ++k) {
        if (k > 2 && k + 1 < frames && crosses(at(k), at(k + 1)) && ++l >= n)
            break;
        at(k) = int16_t(at(k) / ((n - l) * (n - l)));
    }
    l = 0;
    for (int k = frames - 1; k >= 1; --k) {
        if (k > 2 && crosses(at(k), at(k - 1)) && ++l >= n)
            break;
        at(k) = int16_t(at(k) / ((n - l) * (n - l)));
    }
}

} // namespace

bool xptone_makewave_for(const media_job *job, int16_t *dst, int frames, unsigned shape,
                         double frequency) {
    if (dst == nullptr || frames < 1)
        return true;
    // Silence for 0 Hz, and for what is not a frequency at all (negative, NaN, infinite).
    if (!(frequency > 0) || !std::isfinite(frequency)) {
        memset(dst, 0, size_t(frames) * 4);
        return true;
    }
    // A three-minute wave takes a good part of a second: the cancel flag is looked at between
    // pieces of this many samples.
    constexpr int PIECE = 1 << 16;
    const double two_pi = 2 * M_PI;
    const double b = frequency / MIXER_RATE * two_pi;
    const unsigned wave = shape & 0x7FFFFFFFu;
    for (int k = 0; k < frames; ++k) {
        if (k % PIECE == 0 && job != nullptr && job->cancelled())
            return false;
        const double bk = b * k;
        const double p = bk - floor(bk / two_pi) * two_pi;
        dst[k * 2] = int16_t(wave_sample(wave, p, b, k));
    }
    if (!(shape & TONE_NO_DECLICK))
        declick(dst, frames, frequency);
    for (int k = 0; k < frames; ++k)
        dst[k * 2 + 1] = dst[k * 2];
    return true;
}

void xptone_makewave(int16_t *dst, int frames, unsigned shape, double frequency) {
    xptone_makewave_for(nullptr, dst, frames, shape, frequency);
}
