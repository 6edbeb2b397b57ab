// The decoders of the host's audio-file player: a file is decoded whole into 16-bit PCM, chosen
// by its extension: ".mp3" with libmpg123, ".wav" with libsndfile (loaded at run time), ".ogg"
// with stb_vorbis.
//
// Files with more than two channels are reduced to their first two, which is what the player's
// stereo buffers can carry.
#define STB_VORBIS_HEADER_ONLY
#include <stb/stb_vorbis.h>

#include <mpg123.h>
#include <pthread.h>
#include <sndfile.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "extensions/audio_internal.h"

namespace {

// The largest MP3 file read.
constexpr long long MP3_MAX_BYTES = 104857600;
// The most samples (frames x channels) one decoded file may hold: 2 GiB of PCM.
constexpr size_t MAX_FILE_SAMPLES = size_t(INT_MAX) / 2;

// Keeps the first two channels of interleaved PCM in place; returns the new channel count.
int keep_two_channels(int16_t *pcm, size_t frames, int channels) {
    if (channels <= 2)
        return channels;
    for (size_t i = 0; i < frames; ++i) {
        pcm[i * 2] = pcm[i * size_t(channels)];
        pcm[i * 2 + 1] = pcm[i * size_t(channels) + 1];
    }
    return 2;
}

bool finish(decoded_audio *out, int16_t *pcm, size_t frames, int channels, int rate) {
    if (pcm == nullptr || frames == 0 || channels < 1 || rate < 1) {
        free(pcm);
        return false;
    }
    out->channels = keep_two_channels(pcm, frames, channels);
    out->pcm = pcm;
    out->frames = frames;
    out->rate = rate;
    return true;
}

// The whole file in memory (at most max bytes), or NULL.
uint8_t *read_whole(const char *path, long long max, size_t *length) {
    FILE *f = fopen(path, "rb");
    if (f == nullptr)
        return nullptr;
    struct stat st;
    uint8_t *data = nullptr;
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 1 && st.st_size <= max) {
        data = static_cast<uint8_t *>(malloc(size_t(st.st_size)));
        if (data != nullptr && fread(data, 1, size_t(st.st_size), f) != size_t(st.st_size)) {
            free(data);
            data = nullptr;
        }
        *length = size_t(st.st_size);
    }
    fclose(f);
    return data;
}

// MP3: the file is read whole and decoded frame by frame; channels and rate are those of the
// last frame decoded.
bool decode_mp3(const char *path, decoded_audio *out) {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { mpg123_init(); });
    size_t length = 0;
    uint8_t *data = read_whole(path, MP3_MAX_BYTES, &length);
    if (data == nullptr)
        return false;
    mpg123_handle *mh = mpg123_new(nullptr, nullptr);
    int16_t *pcm = nullptr;
    size_t values = 0, capacity = 0;
    long rate = 0;
    int channels = 0, encoding = 0;
    bool ok = mh != nullptr;
    if (ok) {
        mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
        mpg123_format_none(mh);
        const long *rates;
        size_t n_rates;
        mpg123_rates(&rates, &n_rates);
        for (size_t i = 0; i < n_rates; ++i)
            mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
        ok = mpg123_open_feed(mh) == MPG123_OK && mpg123_feed(mh, data, length) == MPG123_OK;
    }
    while (ok) {
        off_t num;
        unsigned char *audio;
        size_t bytes;
        int r = mpg123_decode_frame(mh, &num, &audio, &bytes);
        if (r == MPG123_NEW_FORMAT) {
            mpg123_getformat(mh, &rate, &channels, &encoding);
            continue;
        }
        if (r != MPG123_OK)
            break;
        const size_t got = bytes / 2;
        if (got == 0)
            continue;
        if (values + got > MAX_FILE_SAMPLES)
            break;
        if (values + got > capacity) {
            size_t want = std::max(values + got, values * 2 + 88200);
            auto *grown = static_cast<int16_t *>(realloc(pcm, want * 2));
            if (grown == nullptr)
                break;
            pcm = grown;
            capacity = want;
        }
        memcpy(pcm + values, audio, got * 2);
        values += got;
    }
    if (mh != nullptr)
        mpg123_delete(mh);
    free(data);
    if (channels < 1)
        channels = 1;
    return finish(out, pcm, values / size_t(channels), channels, int(rate));
}

// WAV (and its 64-bit forms), through the run-time binding of libsndfile.
bool decode_wav(const char *path, decoded_audio *out) {
    SF_INFO info;
    SNDFILE *sf = sndfile_open_read(path, &info);
    if (sf == nullptr)
        return false;
    const int major = info.format & SF_FORMAT_TYPEMASK;
    int16_t *pcm = nullptr;
    sf_count_t got = 0;
    if ((major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64 ||
         major == SF_FORMAT_W64) &&
        info.frames >= 1 && info.channels >= 1 &&
        uint64_t(info.frames) <= MAX_FILE_SAMPLES / uint64_t(info.channels)) {
        pcm = static_cast<int16_t *>(malloc(size_t(info.frames) * size_t(info.channels) * 2));
        if (pcm != nullptr)
            got = sndfile_read_frames(sf, info, pcm, info.frames);
    }
    sndfile_close(sf);
    return finish(out, pcm, got > 0 ? size_t(got) : 0, info.channels, info.samplerate);
}

bool decode_ogg(const char *path, decoded_audio *out) {
    int channels = 0, rate = 0;
    short *pcm = nullptr;
    int frames = stb_vorbis_decode_filename(path, &channels, &rate, &pcm);
    if (frames <= 0) {
        free(pcm);
        return false;
    }
    return finish(out, pcm, size_t(frames), channels, rate);
}

} // namespace

bool decode_audio_file(const char *path, decoded_audio *out) {
    *out = decoded_audio{};
    if (path == nullptr)
        return false;
    const char *dot = strrchr(path, '.');
    if (dot == nullptr)
        return false;
    if (strcasecmp(dot, ".mp3") == 0)
        return decode_mp3(path, out);
    if (strcasecmp(dot, ".wav") == 0)
        return decode_wav(path, out);
    if (strcasecmp(dot, ".ogg") == 0)
        return decode_ogg(path, out);
    return false;
}
