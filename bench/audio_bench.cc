// Mixing 32 streams in periods of 1024 frames: the software mixer's pull against OpenAL Soft
// mixing 32 sources of the same PCM (one second of a 16-bit stereo tone at 44100 Hz, looping)
// through its loopback device (ALC_SOFT_loopback), rendered into 16-bit stereo on this thread.
// Both run in each iteration; the counters give each one's thread CPU time per period, the ratio
// (OpenAL's time over ours: above 1 means ours is faster) and the allocations made by our pulls
// after the warm-up (the goal is none).
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "../tests/malloc_counter.h"
#include "extensions/audio_internal.h"

QX_MALLOC_COUNTER_DEFINE

namespace {

constexpr int k_streams = 32;
constexpr int k_period = 1024;
constexpr int k_clip = 44100;

double cpu_now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

const std::vector<int16_t> &clip() {
    static std::vector<int16_t> pcm = [] {
        std::vector<int16_t> p(size_t(k_clip) * 2);
        xptone_makewave(p.data(), k_clip, TONE_SIN, 441);
        return p;
    }();
    return pcm;
}

// OpenAL Soft's loopback device with 32 looping sources of the clip.
struct openal_loopback {
    LPALCLOOPBACKOPENDEVICESOFT open_loopback = nullptr;
    LPALCRENDERSAMPLESSOFT render = nullptr;
    ALCdevice *device = nullptr;
    ALCcontext *context = nullptr;
    ALuint buffer = 0;
    ALuint sources[k_streams] = {};
    bool ok = false;

    openal_loopback() {
        if (!alcIsExtensionPresent(nullptr, "ALC_SOFT_loopback"))
            return;
        open_loopback = reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(
            alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
        render = reinterpret_cast<LPALCRENDERSAMPLESSOFT>(
            alcGetProcAddress(nullptr, "alcRenderSamplesSOFT"));
        if (open_loopback == nullptr || render == nullptr)
            return;
        device = open_loopback(nullptr);
        if (device == nullptr)
            return;
        const ALCint attrs[] = {ALC_FORMAT_CHANNELS_SOFT,
                                ALC_STEREO_SOFT,
                                ALC_FORMAT_TYPE_SOFT,
                                ALC_SHORT_SOFT,
                                ALC_FREQUENCY,
                                44100,
                                0};
        context = alcCreateContext(device, attrs);
        if (context == nullptr)
            return;
        alcMakeContextCurrent(context);
        alGenBuffers(1, &buffer);
        alBufferData(buffer, AL_FORMAT_STEREO16, clip().data(), ALsizei(clip().size() * 2), 44100);
        alGenSources(k_streams, sources);
        for (ALuint s : sources) {
            alSourcei(s, AL_BUFFER, ALint(buffer));
            alSourcei(s, AL_LOOPING, AL_TRUE);
            alSourcef(s, AL_GAIN, 0.25f);
        }
        alSourcePlayv(k_streams, sources);
        ok = alGetError() == AL_NO_ERROR;
    }
    ~openal_loopback() {
        if (context != nullptr) {
            alSourceStopv(k_streams, sources);
            alDeleteSources(k_streams, sources);
            alDeleteBuffers(1, &buffer);
            alcMakeContextCurrent(nullptr);
            alcDestroyContext(context);
        }
        if (device != nullptr)
            alcCloseDevice(device);
    }
};

// The mixer with 32 streams at -12 dB, each looping a copy of the clip.
struct mixer_streams {
    int ids[k_streams];
    mixer_streams() {
        for (int &id : ids) {
            id = xp_audio_open(-12.0f, -12.0f);
            auto *copy = static_cast<int16_t *>(malloc(clip().size() * 2));
            memcpy(copy, clip().data(), clip().size() * 2);
            append_opts o = {0.0f, 0.0f, 0, 0, false, true};
            xp_audio_append(id, copy, k_clip, &o);
        }
    }
    ~mixer_streams() {
        for (int id : ids)
            xp_audio_close(id);
        xp_mixer_reap();
    }
};

void BM_MixerVsOpenAL(benchmark::State &state) {
    openal_loopback al;
    if (!al.ok) {
        state.SkipWithError("OpenAL Soft's loopback device is not available");
        return;
    }
    mixer_streams mix;
    std::vector<int16_t> ours_out(k_period * 2), al_out(k_period * 2);
    for (int i = 0; i < 50; ++i) { // warm-up: caches, OpenAL's mixing state
        xp_mixer_pull(ours_out.data(), k_period);
        al.render(al.device, al_out.data(), k_period);
    }
    double ours = 0, openal = 0;
    size_t allocations = 0;
    for (auto _ : state) {
        malloc_counter count;
        double t0 = cpu_now();
        size_t got = xp_mixer_pull(ours_out.data(), k_period);
        double t1 = cpu_now();
        allocations += count.allocations() + count.frees();
        al.render(al.device, al_out.data(), k_period);
        double t2 = cpu_now();
        ours += t1 - t0;
        openal += t2 - t1;
        benchmark::DoNotOptimize(got);
        benchmark::DoNotOptimize(al_out.data());
    }
    const double n = double(state.iterations());
    state.counters["ours_us"] = ours / n * 1e6;
    state.counters["openal_us"] = openal / n * 1e6;
    state.counters["ratio_x"] = openal / ours;
    state.counters["period_us"] = 1e6 * k_period / 44100.0;
    state.counters["allocs"] = double(allocations);
    if (!malloc_counter::available())
        state.counters["allocs"] = -1; // not counted in sanitizer builds
}
BENCHMARK(BM_MixerVsOpenAL)->Unit(benchmark::kMicrosecond);

} // namespace
