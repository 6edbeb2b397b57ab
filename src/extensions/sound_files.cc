// Sound files for the APC sound commands: libsndfile, loaded at run time, decodes a file (or a
// file held in memory) to 16-bit samples, which are resampled to the mixer's 44100 Hz stereo.
//
// The file comes from the remote, so its numbers are checked before anything is allocated: at
// most MAX_DECODE_SAMPLES samples are read, and a result longer than MAX_CLIP_FRAMES (three
// minutes) is refused, whatever sample rate the file claims. The file is read a piece at a time
// and each piece resampled before the next is read, so a decode needs its result and a small
// scratch, not a copy of the whole file's samples.
#include <dlfcn.h>
#include <pthread.h>
#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "extensions/audio_internal.h"

namespace {

// The entry points the binding needs; sf_readf_float is optional: with it, files of float samples
// are read at their level, where libsndfile's 16-bit read would give near-silence.
struct sndfile_binding {
    void *handle;
    SNDFILE *(*open)(const char *, int, SF_INFO *);
    SNDFILE *(*open_virtual)(SF_VIRTUAL_IO *, int, SF_INFO *, void *);
    sf_count_t (*readf_short)(SNDFILE *, short *, sf_count_t);
    int (*close)(SNDFILE *);
    int (*format_check)(const SF_INFO *);
    sf_count_t (*readf_float)(SNDFILE *, float *, sf_count_t);
    bool loaded;
};

sndfile_binding g_sf;
pthread_once_t g_sf_once = PTHREAD_ONCE_INIT;
const char *g_sf_name = "libsndfile.so.1";

template <typename T> bool resolve(void *handle, const char *name, T *slot) {
    *slot = reinterpret_cast<T>(dlsym(handle, name));
    return *slot != nullptr;
}

void load_sndfile() {
    void *h = dlopen(g_sf_name, RTLD_NOW);
    if (h == nullptr)
        h = apc_dlopen_bundled(g_sf_name);
    if (h == nullptr)
        return;
    sndfile_binding b = {};
    b.handle = h;
    if (!resolve(h, "sf_open", &b.open) || !resolve(h, "sf_open_virtual", &b.open_virtual) ||
        !resolve(h, "sf_readf_short", &b.readf_short) || !resolve(h, "sf_close", &b.close) ||
        !resolve(h, "sf_format_check", &b.format_check)) {
        dlclose(h);
        return;
    }
    resolve(h, "sf_readf_float", &b.readf_float);
    b.loaded = true;
    g_sf = b;
}

// A file held in memory, read through libsndfile's virtual I/O.
sound_mem_source *mem(void *user) { return static_cast<sound_mem_source *>(user); }

sf_count_t mem_length(void *user) { return mem(user)->length; }

sf_count_t mem_seek(sf_count_t offset, int whence, void *user) {
    sound_mem_source *m = mem(user);
    sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->position : m->length;
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
        return -1;
    if (offset < -base || offset > m->length - base)
        return -1;
    m->position = base + offset;
    return m->position;
}

sf_count_t mem_read(void *ptr, sf_count_t count, void *user) {
    sound_mem_source *m = mem(user);
    sf_count_t n = std::max<sf_count_t>(0, std::min(count, m->length - m->position));
    memcpy(ptr, m->data + m->position, size_t(n));
    m->position += n;
    return n;
}

sf_count_t mem_write(const void *, sf_count_t, void *) { return 0; }

sf_count_t mem_tell(void *user) { return mem(user)->position; }

// Frames at 44100 Hz that `count` frames at `rate` become.
size_t resampled_count(size_t count, int rate) {
    size_t out = size_t((uint64_t(count) * MIXER_RATE + uint64_t(rate) / 2) / uint64_t(rate));
    return std::max<size_t>(out, 1);
}

// Reads float samples as 16-bit ones at full scale (+-1.0 is +-32767), a piece at a time.
sf_count_t read_float_as_short(SNDFILE *sf, short *dst, sf_count_t frames, int channels) {
    constexpr size_t PIECE = 4096;
    float buf[PIECE];
    const sf_count_t per = sf_count_t(PIECE) / channels;
    sf_count_t done = 0;
    while (done < frames) {
        const sf_count_t got = g_sf.readf_float(sf, buf, std::min(per, frames - done));
        if (got <= 0)
            break;
        short *out = dst + done * channels;
        for (sf_count_t i = 0; i < got * channels; ++i)
            out[i] = float_to_s16(buf[i]);
        done += got;
    }
    return done;
}

// Frames resampled between looks at the cancel flag.
constexpr size_t CANCEL_PIECE = size_t(1) << 18;
// Samples read from a file at a time (the cancel flag is looked at between reads).
constexpr size_t READ_PIECE_SAMPLES = size_t(64) << 10;
// libsndfile reads at most this many channels.
constexpr int MAX_CHANNELS = 1024;

bool cancelled(const media_job *job) { return job != nullptr && job->cancelled(); }

// Frames of one read piece of a file with that many channels.
size_t piece_frames(int channels) {
    return std::max<size_t>(1, READ_PIECE_SAMPLES / size_t(channels));
}

// One output frame of the resampling (see resample_into) from the source's stereo pairs, of
// which pairs[0] is source frame `base`: frame g and the one after it (g itself at the end).
inline void resample_frame(int16_t *dst, const int16_t *pairs, size_t base, size_t g, size_t h,
                           int64_t f) {
    for (size_t side = 0; side < 2; ++side) {
        const int64_t a = pairs[(g - base) * 2 + side], b = pairs[(h - base) * 2 + side];
        dst[side] = int16_t(std::clamp<int64_t>(a + ((f * (b - a)) >> 32), -32768, 32767));
    }
}

// Reads the file a piece at a time and resamples as it goes, into dst (room frames); *count
// frames made. Output frame i needs source frames g and g + 1, so it is made once frame g + 1
// has been read, or at the end of the file, whose frame count (what was read, which may be less
// than the file claims) then decides the length. The source is kept as stereo pairs: the piece
// just read after the last frame of the piece before, which is all that a later output frame can
// still need, since g never decreases.
bool stream_resample(SNDFILE *sf, const SF_INFO &info, int16_t *dst, size_t room, size_t *count,
                     const media_job *job) {
    const size_t channels = size_t(info.channels);
    const size_t right = channels >= 2 ? 1 : 0;
    const int rate = info.samplerate;
    const size_t piece = piece_frames(info.channels);
    const int sub = info.format & SF_FORMAT_SUBMASK;
    const bool as_float =
        (sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE) && g_sf.readf_float != nullptr;
    auto *raw = static_cast<short *>(malloc(piece * channels * sizeof(short)));
    auto *pairs = static_cast<int16_t *>(malloc((piece + 1) * 2 * sizeof(int16_t)));
    size_t base = 0, got = 0, i = 0;
    bool end = false, ok = raw != nullptr && pairs != nullptr;
    while (ok) {
        const size_t n = end ? resampled_count(got, rate) : room;
        if (n > room) {
            ok = false;
            break;
        }
        for (; i < n; ++i) {
            if (i % CANCEL_PIECE == 0 && cancelled(job)) {
                ok = false;
                break;
            }
            const uint64_t s = uint64_t(i) * uint64_t(rate);
            size_t g = size_t(s / MIXER_RATE);
            int64_t f = int64_t(((s % MIXER_RATE) << 32) / MIXER_RATE);
            if (!end && g + 1 >= got)
                break; // frame g + 1 is still to be read
            if (g >= got) {
                g = got - 1;
                f = 0;
            }
            resample_frame(dst + i * 2, pairs, base, g, g + 1 < got ? g + 1 : g, f);
        }
        if (!ok || end) {
            *count = n;
            break;
        }
        if (cancelled(job)) {
            ok = false;
            break;
        }
        const sf_count_t want =
            std::min<sf_count_t>(info.frames - sf_count_t(got), sf_count_t(piece));
        const sf_count_t k = want <= 0  ? 0
                             : as_float ? read_float_as_short(sf, raw, want, info.channels)
                                        : g_sf.readf_short(sf, raw, want);
        if (k <= 0) {
            end = true;
            ok = got > 0;
            continue;
        }
        size_t at = 0;
        if (got > 0) { // the last frame read so far stays, as the pair before the new ones
            pairs[0] = pairs[(got - 1 - base) * 2];
            pairs[1] = pairs[(got - 1 - base) * 2 + 1];
            base = got - 1;
            at = 1;
        }
        for (size_t j = 0; j < size_t(k); ++j) {
            pairs[(at + j) * 2] = raw[j * channels];
            pairs[(at + j) * 2 + 1] = raw[j * channels + right];
        }
        got += size_t(k);
        end = got >= size_t(info.frames);
    }
    free(raw);
    free(pairs);
    return ok;
}

// Resamples out frames into dst (allocated by the caller); false when cancelled on the way.
bool resample_into(int16_t *dst, size_t out, const int16_t *in, size_t count, int channels,
                   int rate, const media_job *job) {
    const size_t stride = size_t(channels);
    const size_t right = channels >= 2 ? 1 : 0;
    for (size_t i = 0; i < out; ++i) {
        if (i % CANCEL_PIECE == 0 && cancelled(job))
            return false;
        // Source position in 1/44100 frames: whole frame g, fraction f in 32.32 fixed point.
        const uint64_t s = uint64_t(i) * uint64_t(rate);
        size_t g = size_t(s / MIXER_RATE);
        int64_t f = int64_t(((s % MIXER_RATE) << 32) / MIXER_RATE);
        if (g >= count) {
            g = count - 1;
            f = 0;
        }
        const size_t h = g + 1 < count ? g + 1 : g;
        for (size_t side = 0; side < 2; ++side) {
            const size_t c = side == 0 ? 0 : right;
            const int64_t a = in[g * stride + c], b = in[h * stride + c];
            dst[i * 2 + side] =
                int16_t(std::clamp<int64_t>(a + ((f * (b - a)) >> 32), -32768, 32767));
        }
    }
    return true;
}

} // namespace

void sndfile_set_library_name(const char *name) { g_sf_name = name; }

bool sndfile_available() {
    pthread_once(&g_sf_once, load_sndfile);
    return g_sf.loaded;
}

bool sndfile_format_available(unsigned major, unsigned subtype) {
    if (!sndfile_available() || major < 1 || major > 4095 || subtype < 1 || subtype > 65535)
        return false;
    SF_INFO info = {};
    info.samplerate = MIXER_RATE;
    info.channels = 2;
    info.format = int((major << 16) | subtype);
    return g_sf.format_check(&info) != 0;
}

sound_reader::~sound_reader() {
    if (sf_ != nullptr)
        g_sf.close(sf_);
}

bool sound_reader::open_path(const char *path) {
    if (sf_ != nullptr || path == nullptr || !sndfile_available())
        return false;
    info_ = SF_INFO{};
    sf_ = g_sf.open(path, SFM_READ, &info_);
    return sf_ != nullptr;
}

bool sound_reader::open_mem(const uint8_t *data, size_t length) {
    if (sf_ != nullptr || data == nullptr || length == 0 || !sndfile_available())
        return false;
    mem_ = {data, sf_count_t(length), 0};
    SF_VIRTUAL_IO io = {mem_length, mem_seek, mem_read, mem_write, mem_tell};
    info_ = SF_INFO{};
    sf_ = g_sf.open_virtual(&io, SFM_READ, &info_, &mem_);
    return sf_ != nullptr;
}

size_t sound_reader::frames_out() const {
    if (sf_ == nullptr || info_.frames < 1 || info_.channels < 1 || info_.channels > MAX_CHANNELS ||
        info_.samplerate < 1 ||
        uint64_t(info_.frames) > MAX_DECODE_SAMPLES / uint64_t(info_.channels))
        return 0;
    const size_t out = resampled_count(size_t(info_.frames), info_.samplerate);
    return out <= MAX_CLIP_FRAMES ? out : 0;
}

size_t sound_reader::samples_in() const {
    if (sf_ == nullptr || info_.frames < 1 || info_.channels < 1)
        return 0;
    const uint64_t channels = uint64_t(info_.channels);
    return uint64_t(info_.frames) > SIZE_MAX / channels ? SIZE_MAX
                                                        : size_t(info_.frames) * size_t(channels);
}

size_t sound_reader::scratch_bytes() const {
    if (sf_ == nullptr || info_.channels < 1 || info_.channels > MAX_CHANNELS)
        return 0;
    const size_t piece = piece_frames(info_.channels);
    return piece * size_t(info_.channels) * sizeof(short) + (piece + 1) * 2 * sizeof(int16_t);
}

bool sound_reader::decode_into(int16_t *dst, size_t *count, const media_job *job) {
    *count = 0;
    const size_t out = frames_out();
    const bool ok = out != 0 && dst != nullptr && stream_resample(sf_, info_, dst, out, count, job);
    if (sf_ != nullptr)
        g_sf.close(sf_);
    sf_ = nullptr;
    return ok;
}

bool sound_reader::decode(int16_t **frames, size_t *count) {
    *frames = nullptr;
    *count = 0;
    const size_t out = frames_out();
    auto *dst = out != 0 ? static_cast<int16_t *>(malloc(out * 4)) : nullptr;
    size_t n = 0;
    if (!decode_into(dst, &n)) {
        free(dst);
        return false;
    }
    if (n < out) { // the file held fewer frames than it claimed
        if (auto *shrunk = static_cast<int16_t *>(realloc(dst, n * 4)))
            dst = shrunk;
    }
    *frames = dst;
    *count = n;
    return true;
}

bool sndfile_decode(const char *path, int16_t **frames, size_t *count) {
    *frames = nullptr;
    *count = 0;
    sound_reader r;
    return r.open_path(path) && r.decode(frames, count);
}

bool sndfile_decode_mem(const uint8_t *data, size_t length, int16_t **frames, size_t *count) {
    *frames = nullptr;
    *count = 0;
    sound_reader r;
    return r.open_mem(data, length) && r.decode(frames, count);
}

bool resample_to_mixer(const int16_t *in, size_t count, int channels, int rate, int16_t **frames,
                       size_t *out_count) {
    *frames = nullptr;
    *out_count = 0;
    if (in == nullptr || count == 0 || channels < 1 || rate < 1)
        return false;
    const size_t out = resampled_count(count, rate);
    if (out > MAX_CLIP_FRAMES)
        return false;
    auto *dst = static_cast<int16_t *>(malloc(out * 4));
    if (dst == nullptr)
        return false;
    resample_into(dst, out, in, count, channels, rate, nullptr);
    *frames = dst;
    *out_count = out;
    return true;
}

SNDFILE *sndfile_open_read(const char *path, SF_INFO *info) {
    if (path == nullptr || info == nullptr || !sndfile_available())
        return nullptr;
    *info = SF_INFO{};
    return g_sf.open(path, SFM_READ, info);
}

sf_count_t sndfile_read_frames(SNDFILE *sf, const SF_INFO &info, short *dst, sf_count_t frames) {
    const int sub = info.format & SF_FORMAT_SUBMASK;
    if ((sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE) && g_sf.readf_float != nullptr)
        return read_float_as_short(sf, dst, frames, info.channels);
    return g_sf.readf_short(sf, dst, frames);
}

void sndfile_close(SNDFILE *sf) {
    if (sf != nullptr)
        g_sf.close(sf);
}
