// The remote's sound commands ("Quillex:A;"), the sound feature queries ("Quillex:Q;") and the
// notices sent when a channel falls idle.
//
// Clips live in 256 patch slots as 16-bit stereo PCM at 44100 Hz; queueing hands a patch to the
// mixer stream of one of the channels 2..15, which the host pulls. Everything here runs on the
// data-processing thread under the bridge lock.
//
// What the remote can make the core hold is bounded: one clip is at most three minutes (a Synth,
// a decoded file, a Flush's silence), and all patches together with what the channels still have
// queued stay within AUDIO_MEMORY_BUDGET.
//
// Wait never blocks. The commands that follow a Wait are kept, in order, and run once the channel
// has played out (or after the Wait's time has passed), from a later command or from the poll
// that the bridge runs after every batch and while the connection is idle. So received data
// keeps flowing to the screen and the host's screen copies never wait for a sound. How much the
// remote can stack up this way is bounded too: at most DEFERRED_MAX commands of DEFERRED_BYTES in
// all, and none waits longer than a single Wait could (about 10.1 s); beyond that the waiting is
// cut short and the kept commands run at once.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "extensions/audio_internal.h"
#include "quillexcore/checksums.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int PATCHES = 256;
constexpr int NOTICE_CHANNELS = 16;
constexpr int FIRST_MIXED = 2; // channels 2..15 have a mixer stream
constexpr float CHANNEL_DB = -12.0f;
constexpr size_t AUDIO_MEMORY_BUDGET = size_t(128) << 20;
// A sound file sent or read whole before decoding: enough for MAX_DECODE_SAMPLES of any sample
// format libsndfile reads.
constexpr size_t MAX_SOUND_FILE_BYTES = size_t(64) << 20;
constexpr size_t DEFERRED_MAX = 256;
constexpr size_t DEFERRED_BYTES = size_t(16) << 20;
constexpr auto WAIT_LIMIT = std::chrono::milliseconds(9999);
constexpr auto WAIT_SETTLE = std::chrono::milliseconds(100);
constexpr auto DEFER_LIMIT = WAIT_LIMIT + WAIT_SETTLE + std::chrono::milliseconds(2);

struct audio_patch {
    int16_t *frames;
    size_t count;
};

audio_patch g_patches[PATCHES];
size_t g_patch_bytes = 0;
int g_streams[NOTICE_CHANNELS - FIRST_MIXED];
bool g_table_ready = false;
bool g_notify[NOTICE_CHANNELS];
int g_last_state[NOTICE_CHANNELS];
std::atomic<bool> g_enabled{false};

// The Wait in progress and the commands that follow it.
struct wait_state {
    bool active = false;
    int channel = 0;
    clock_type::time_point limit;
    bool settling = false; // the channel played out; 100 ms more
    clock_type::time_point settle_end;
};
struct deferred_command {
    std::string text;
    clock_type::time_point arrived;
};
wait_state g_wait;
std::deque<deferred_command> g_deferred;
size_t g_deferred_bytes = 0;

// ---------------------------------------------------------------------------------------------
// Items: ";"-separated after the command word; "key=value" or a bare flag letter.

struct item {
    const char *key;
    size_t key_len;
    const char *value; // NULL for a flag
    size_t value_len;
};

// The next item from *p (before end); false at the end.
bool next_item(const char **p, const char *end, item *out) {
    if (*p >= end)
        return false;
    const char *s = *p;
    const char *semi = static_cast<const char *>(memchr(s, ';', size_t(end - s)));
    const char *e = semi != nullptr ? semi : end;
    *p = semi != nullptr ? semi + 1 : end;
    const char *eq = static_cast<const char *>(memchr(s, '=', size_t(e - s)));
    out->key = s;
    out->key_len = size_t((eq != nullptr ? eq : e) - s);
    out->value = eq != nullptr ? eq + 1 : nullptr;
    out->value_len = eq != nullptr ? size_t(e - eq - 1) : 0;
    return true;
}

bool key_is(const item &it, const char *key) {
    return it.key_len == strlen(key) && memcmp(it.key, key, it.key_len) == 0;
}

// A value as a NUL-terminated copy (values longer than the buffer are cut, which no number
// survives).
struct value_text {
    char s[64];
    explicit value_text(const item &it) {
        const size_t n = it.value != nullptr ? std::min(it.value_len, sizeof s - 1) : 0;
        if (n != 0)
            memcpy(s, it.value, n);
        s[n] = '\0';
    }
};

// A whole decimal value in 0..max, else -1.
long decimal(const item &it, long max) {
    if (it.value == nullptr || it.value_len == 0 || it.value_len > 10)
        return -1;
    long v = 0;
    for (size_t i = 0; i < it.value_len; ++i) {
        if (it.value[i] < '0' || it.value[i] > '9')
            return -1;
        v = v * 10 + (it.value[i] - '0');
    }
    return v <= max ? v : -1;
}

int slot_of(const item &it) { return int(decimal(it, PATCHES - 1)); }

int channel_of(const item &it) { return int(decimal(it, NOTICE_CHANNELS - 1)); }

// ---------------------------------------------------------------------------------------------
// Patches, channels and the memory budget

size_t budget_used() { return g_patch_bytes + xp_mixer_held_bytes(); }

// Whether `frames` more frames fit, when `freed` frames are given up at the same time.
bool budget_allows(size_t frames, size_t freed) {
    const size_t used = budget_used() - std::min(budget_used(), freed * 4);
    return frames <= MAX_CLIP_FRAMES && used + frames * 4 <= AUDIO_MEMORY_BUDGET;
}

void patch_set(int slot, int16_t *frames, size_t count) {
    audio_patch &p = g_patches[slot];
    free(p.frames);
    g_patch_bytes -= p.count * 4;
    p.frames = frames;
    p.count = count;
    g_patch_bytes += count * 4;
}

// The mixer stream of channel 2..15, opened at -12 dB on first use; -1 when it cannot be.
int channel_stream(int channel) {
    if (channel < FIRST_MIXED || channel >= NOTICE_CHANNELS)
        return -1;
    int &s = g_streams[channel - FIRST_MIXED];
    if (s < 0)
        s = xp_audio_open(CHANNEL_DB, CHANNEL_DB);
    return s;
}

void table_ready() {
    if (g_table_ready)
        return;
    for (int &s : g_streams)
        s = -1;
    g_table_ready = true;
}

// A silent or synthetic clip of `frames` frames into the slot (frames checked by the caller).
void synthesize(int slot, unsigned shape, double frequency, size_t frames) {
    auto *buf = static_cast<int16_t *>(malloc(frames * 4));
    if (buf == nullptr)
        return;
    xptone_makewave(buf, int(frames), shape, frequency);
    patch_set(slot, buf, frames);
}

// A decoded clip replaces the slot when it fits the budget.
void take_decoded(int slot, int16_t *frames, size_t count) {
    if (!budget_allows(count, g_patches[slot].count)) {
        free(frames);
        return;
    }
    patch_set(slot, frames, count);
}

bool wait_over(clock_type::time_point now);

// ---------------------------------------------------------------------------------------------
// The commands. Each gets the text after the command word and its ";" (p to end).

// The S items at the start; the rest of the text (to its end) is returned in *rest.
int leading_slots(const char *p, const char *end, const char **rest) {
    int slot = -2; // no S item
    for (;;) {
        const char *at = p;
        item it;
        if (!next_item(&p, end, &it) || !key_is(it, "S") || it.value == nullptr) {
            *rest = at;
            return slot;
        }
        slot = slot_of(it);
    }
}

void cmd_load_blob(const char *p, const char *end) {
    const char *b64;
    const int slot = leading_slots(p, end, &b64);
    const size_t n = size_t(end - b64);
    if (slot < 0 || n == 0 || n / 4 * 3 > MAX_SOUND_FILE_BYTES)
        return;
    const size_t cap = (n + 3) / 4 * 3 + 1;
    auto *data = static_cast<char *>(malloc(cap));
    if (data == nullptr)
        return;
    const int got = b64_decode(data, cap, b64, n);
    int16_t *frames;
    size_t count;
    if (got > 0 &&
        sndfile_decode_mem(reinterpret_cast<uint8_t *>(data), size_t(got), &frames, &count))
        take_decoded(slot, frames, count);
    free(data);
}

void cmd_load(const char *p, const char *end) {
    const char *name_start;
    const int slot = leading_slots(p, end, &name_start);
    if (slot < 0 || name_start >= end || !sndfile_available())
        return;
    const std::string name(name_start, size_t(end - name_start));
    char path[CACHE_PATH_SIZE];
    if (!apc_cache_path_n(name.data(), name.size(), path, sizeof path))
        return;
    size_t length = 0;
    uint8_t *data = read_cache_file_max(path, MAX_SOUND_FILE_BYTES, &length);
    int16_t *frames;
    size_t count;
    if (data != nullptr && sndfile_decode_mem(data, length, &frames, &count))
        take_decoded(slot, frames, count);
    free(data);
}

struct shape_name {
    const char *name;
    unsigned shape;
};
constexpr unsigned SILENCE = 0xFFFFu;
constexpr shape_name k_shapes[] = {
    {"SIN", TONE_SIN},
    {"SAW", TONE_SAW},
    {"SQ", TONE_SQ},
    {"SINE_SAW", TONE_SINE_SAW},
    {"SINE_HARM", TONE_SINE_HARM},
    {"SINE_SAW_CHORD", TONE_SINE_SAW_CHORD},
    {"SINE_SAW_HARM", TONE_SINE_SAW_HARM},
    {"SILENCE", SILENCE},
};

// A usable tone frequency: finite, above 0 and at most half the rate.
bool frequency_ok(double f) { return std::isfinite(f) && f > 0 && f <= MIXER_RATE / 2; }

void cmd_synth(const char *p, const char *end) {
    int slot = -1;
    long shape = -1;
    double freq = 0;
    size_t frames = 0;
    item it;
    while (next_item(&p, end, &it)) {
        if (key_is(it, "S")) {
            slot = slot_of(it);
        } else if (key_is(it, "W")) {
            shape = -1;
            for (const shape_name &s : k_shapes)
                if (it.value != nullptr && it.value_len == strlen(s.name) &&
                    memcmp(it.value, s.name, it.value_len) == 0)
                    shape = long(s.shape);
        } else if (key_is(it, "F")) {
            freq = strtod(value_text(it).s, nullptr);
        } else if (key_is(it, "T")) {
            frames = apc_parse_duration(it.value, it.value_len, true, freq);
        }
    }
    if (slot < 0 || shape < 0 || frames < 1 || frames > MAX_CLIP_FRAMES)
        return;
    if (shape == long(SILENCE)) {
        freq = 0;
        shape = TONE_SIN;
    } else if (!frequency_ok(freq)) {
        return;
    }
    if (budget_allows(frames, g_patches[slot].count))
        synthesize(slot, unsigned(shape), freq, frames);
}

void cmd_copy(const char *p, const char *end) {
    int src = -1, dst = -1;
    item it;
    while (next_item(&p, end, &it)) {
        if (key_is(it, "S"))
            src = slot_of(it);
        else if (key_is(it, "D"))
            dst = slot_of(it);
    }
    if (src < 0 || dst < 0 || g_patches[src].frames == nullptr || src == dst)
        return;
    const size_t n = g_patches[src].count;
    if (!budget_allows(n, g_patches[dst].count))
        return;
    auto *copy = static_cast<int16_t *>(malloc(n * 4));
    if (copy == nullptr)
        return;
    memcpy(copy, g_patches[src].frames, n * 4);
    patch_set(dst, copy, n);
}

// The channel's mixer stream from the C item, or -1 (the command then ends).
int stream_for(int channel) { return channel >= 0 ? channel_stream(channel) : -1; }

void cmd_queue(const char *p, const char *end) {
    int channel = -1, slot = -1;
    append_opts o = {0.0f, 0.0f, 0, 0, false, false};
    bool have_v = false, have_vl = false, have_vr = false;
    float v = 0, vl = 0, vr = 0;
    item it;
    while (next_item(&p, end, &it)) {
        if (key_is(it, "C"))
            channel = channel_of(it);
        else if (key_is(it, "S"))
            slot = slot_of(it);
        else if (key_is(it, "I"))
            o.fade_in = apc_parse_duration(it.value, it.value_len, false, 0);
        else if (key_is(it, "O"))
            o.fade_out = apc_parse_duration(it.value, it.value_len, false, 0);
        else if (key_is(it, "L") && it.value == nullptr)
            o.loop = true;
        else if (key_is(it, "X") && it.value == nullptr)
            o.crossfade = true;
        else if (key_is(it, "V"))
            have_v = true, v = apc_parse_volume(it.value, it.value_len);
        else if (key_is(it, "VL"))
            have_vl = true, vl = apc_parse_volume(it.value, it.value_len);
        else if (key_is(it, "VR"))
            have_vr = true, vr = apc_parse_volume(it.value, it.value_len);
    }
    if (channel < FIRST_MIXED || slot < 0)
        return;
    const int stream = stream_for(channel);
    audio_patch &patch = g_patches[slot];
    if (stream < 0 || patch.frames == nullptr)
        return;
    o.volume_left = have_vl ? vl : have_v ? v : 0.0f;
    o.volume_right = have_vr ? vr : have_v ? v : 0.0f;
    // The mixer owns the frames from here, queued or not.
    int16_t *frames = patch.frames;
    const size_t count = patch.count;
    patch.frames = nullptr;
    patch.count = 0;
    g_patch_bytes -= count * 4;
    xp_audio_append(stream, frames, count, &o);
}

void cmd_flush(const char *p, const char *end) {
    int channel = -1;
    size_t fade = 0;
    item it;
    while (next_item(&p, end, &it)) {
        if (key_is(it, "C"))
            channel = channel_of(it);
        else if (key_is(it, "O"))
            fade = apc_parse_duration(it.value, it.value_len, false, 0);
    }
    const int stream = channel >= FIRST_MIXED ? stream_for(channel) : -1;
    if (stream < 0)
        return;
    fade = std::min(fade, MAX_CLIP_FRAMES);
    if (fade > 0 && budget_allows(fade, 0)) {
        auto *silence = static_cast<int16_t *>(calloc(fade, 4));
        append_opts o = {0.0f, 0.0f, fade, 0, true, false};
        if (silence != nullptr && xp_audio_append(stream, silence, fade, &o) == 1)
            return;
    }
    xp_audio_clear(stream);
}

void cmd_volume(const char *p, const char *end) {
    int channel = -1;
    bool have_v = false, have_vl = false, have_vr = false, have_t = false;
    float v = 0, vl = 0, vr = 0;
    size_t ramp = 0;
    item it;
    while (next_item(&p, end, &it)) {
        if (key_is(it, "C"))
            channel = channel_of(it);
        else if (key_is(it, "V"))
            have_v = true, v = apc_parse_volume(it.value, it.value_len);
        else if (key_is(it, "VL"))
            have_vl = true, vl = apc_parse_volume(it.value, it.value_len);
        else if (key_is(it, "VR"))
            have_vr = true, vr = apc_parse_volume(it.value, it.value_len);
        else if (key_is(it, "T"))
            have_t = true, ramp = apc_parse_duration(it.value, it.value_len, false, 0);
    }
    const int stream = channel >= FIRST_MIXED ? stream_for(channel) : -1;
    if (stream < 0 || !(have_v || have_vl || have_vr))
        return;
    float left, right;
    xp_audio_get_volume(stream, &left, &right);
    left = have_vl ? vl : have_v ? v : left;
    right = have_vr ? vr : have_v ? v : right;
    if (have_t)
        xp_audio_ramp_volume(stream, ramp, left, right);
    else
        xp_audio_set_volume(stream, left, right);
}

void cmd_wait(const char *p, const char *end) {
    int channel = -1;
    item it;
    while (next_item(&p, end, &it))
        if (key_is(it, "C"))
            channel = channel_of(it);
    const int stream = channel >= FIRST_MIXED ? stream_for(channel) : -1;
    if (stream < 0)
        return;
    g_wait.active = true;
    g_wait.channel = channel;
    g_wait.limit = clock_type::now() + WAIT_LIMIT;
    g_wait.settling = false;
    wait_over(clock_type::now());
}

void cmd_update(const char *p, const char *end) {
    int channel = -1;
    item it;
    while (next_item(&p, end, &it))
        if (key_is(it, "C"))
            channel = channel_of(it);
    if (channel < 0)
        return;
    if (channel >= FIRST_MIXED && stream_for(channel) < 0)
        return;
    g_notify[channel] = true;
}

struct audio_command {
    const char *word;
    void (*run)(const char *p, const char *end);
};

// In the order they are tested: "LoadBlob" before "Load".
constexpr audio_command k_commands[] = {
    {"LoadBlob", cmd_load_blob}, {"Load", cmd_load},   {"Synth", cmd_synth},
    {"Copy", cmd_copy},          {"Queue", cmd_queue}, {"Flush", cmd_flush},
    {"Volume", cmd_volume},      {"Wait", cmd_wait},   {"Update", cmd_update},
};

void run_command(const char *text, size_t length) {
    const char *end = text + length;
    for (const audio_command &c : k_commands) {
        const size_t w = strlen(c.word);
        if (length < w || memcmp(text, c.word, w) != 0)
            continue;
        if (length == w)
            c.run(end, end);
        else if (text[w] == ';')
            c.run(text + w + 1, end);
        return; // a word followed by anything else is no command
    }
}

// ---------------------------------------------------------------------------------------------
// Waiting

// Whether the Wait in progress (if any) is over at `now`.
bool wait_over(clock_type::time_point now) {
    if (!g_wait.active)
        return true;
    if (!g_wait.settling) {
        const int stream = g_streams[g_wait.channel - FIRST_MIXED];
        if (now <= g_wait.limit && !xp_audio_drain_done(stream))
            return false;
        g_wait.settling = true;
        g_wait.settle_end = now + WAIT_SETTLE;
    }
    if (now < g_wait.settle_end)
        return false;
    g_wait.active = false;
    return true;
}

// Runs the kept commands whose turn has come (and notes when the channel of a Wait has played
// out, also when nothing is kept behind it yet).
void run_deferred() {
    wait_over(clock_type::now());
    while (!g_deferred.empty()) {
        const auto now = clock_type::now();
        if (now - g_deferred.front().arrived >= DEFER_LIMIT)
            g_wait.active = false; // kept too long: the waiting is cut short
        if (!wait_over(now))
            return;
        deferred_command c = std::move(g_deferred.front());
        g_deferred.pop_front();
        g_deferred_bytes -= c.text.size();
        run_command(c.text.data(), c.text.size());
    }
}

void clear_deferred() {
    g_deferred.clear();
    g_deferred_bytes = 0;
    g_wait = wait_state{};
}

} // namespace

// ---------------------------------------------------------------------------------------------

size_t apc_parse_duration(const char *text, size_t length, bool periods, double frequency) {
    if (text == nullptr)
        return 0;
    size_t i = 0;
    double n = 0;
    bool digits = false;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i, digits = true)
        n = n * 10 + (text[i] - '0');
    if (i < length && text[i] == '.') {
        double scale = 0.1;
        for (++i; i < length && text[i] >= '0' && text[i] <= '9'; ++i, digits = true) {
            n += (text[i] - '0') * scale;
            scale /= 10;
        }
    }
    if (!digits)
        return 0;
    const char *unit = text + i;
    const size_t unit_len = length - i;
    double frames;
    if (unit_len == 0 || (unit_len == 2 && memcmp(unit, "ms", 2) == 0))
        frames = n * 11025 / 250;
    else if (unit_len == 1 && unit[0] == 'f')
        frames = n;
    else if (periods && unit_len == 1 && unit[0] == 'p')
        frames = frequency > 0 ? n * MIXER_RATE / frequency + 0.5 : 0;
    else
        return 0;
    // Beyond any clip or fade: kept finite and far below the size_t range.
    return std::isfinite(frames) && frames < 1e15 ? size_t(frames) : size_t(1e15);
}

float apc_parse_volume(const char *text, size_t length) {
    if (text == nullptr)
        return 0.0f;
    char buf[64];
    const size_t n = std::min(length, sizeof buf - 1);
    memcpy(buf, text, n);
    buf[n] = '\0';
    char *rest;
    const double x = strtod(buf, &rest);
    if (rest == buf || !std::isfinite(x))
        return 0.0f;
    if (strlen(rest) == 2 && (rest[0] == 'd' || rest[0] == 'D') &&
        (rest[1] == 'b' || rest[1] == 'B'))
        return float(x);
    if (x <= 0)
        return -60.0f;
    if (x > 100)
        return 0.0f;
    return float(20 * log10(x / 100));
}

void audio_apc_set_enabled(bool on) { g_enabled.store(on); }

void audio_apc_handler(const char *text, size_t length) {
    if (!g_enabled.load() || text == nullptr)
        return;
    xp_mixer_reap();
    table_ready();
    run_deferred();
    if (!g_wait.active && g_deferred.empty()) {
        run_command(text, length);
        return;
    }
    if (g_deferred.size() >= DEFERRED_MAX || g_deferred_bytes + length > DEFERRED_BYTES) {
        // No more room to keep commands: the waiting ends here.
        g_wait.active = false;
        while (!g_deferred.empty()) {
            for (deferred_command &c : g_deferred)
                c.arrived = clock_type::time_point{};
            run_deferred();
        }
        run_command(text, length);
        return;
    }
    g_deferred.push_back({std::string(text, length), clock_type::now()});
    g_deferred_bytes += length;
}

void feature_query_handler(const char *text, size_t length) {
    if (text == nullptr)
        return;
    table_ready();
    char reply[96];
    int n = 0;
    if (length == 10 && memcmp(text, "libsndfile", 10) == 0) {
        n = snprintf(reply, sizeof reply, "\x1b[=7;%d;%dn", 100,
                     g_enabled.load() && sndfile_available() ? 1 : 0);
    } else if (length > 17 && memcmp(text, "libsndfileFormat;", 17) == 0) {
        // Two numbers of base 0 (decimal, 0x hex, leading-0 octal), each whole and at most
        // 4294967295; the major one ends at a ";", the subtype at the end of the text.
        const char *p = text + 17, *end = text + length;
        const char *semi = static_cast<const char *>(memchr(p, ';', size_t(end - p)));
        if (semi == nullptr)
            return;
        unsigned long long nums[2];
        const std::string parts[2] = {std::string(p, semi), std::string(semi + 1, end)};
        for (int k = 0; k < 2; ++k) {
            if (parts[k].empty() || parts[k].size() != strlen(parts[k].c_str()))
                return;
            char *stop;
            errno = 0;
            nums[k] = strtoull(parts[k].c_str(), &stop, 0);
            if (errno != 0 || *stop != '\0' || stop == parts[k].c_str() || nums[k] > 4294967295ULL)
                return;
        }
        const bool ok =
            g_enabled.load() && sndfile_format_available(unsigned(nums[0]), unsigned(nums[1]));
        n = snprintf(reply, sizeof reply, "\x1b[=7;%d;%lu;%lu;%dn", 101,
                     static_cast<unsigned long>(nums[0]), static_cast<unsigned long>(nums[1]),
                     ok ? 1 : 0);
    }
    if (n > 0)
        apc_send(reply, size_t(n));
}

void audio_apc_poll() {
    if (!g_table_ready)
        return;
    xp_mixer_reap();
    run_deferred();
    for (int k = 0; k < NOTICE_CHANNELS; ++k) {
        if (!g_notify[k])
            continue;
        if (k >= FIRST_MIXED) {
            const int stream = channel_stream(k);
            if (stream >= 0 && !xp_audio_is_idle(stream)) {
                g_last_state[k] = 1;
                continue;
            }
        }
        if (g_last_state[k] == 1) {
            char notice[32];
            const int n = snprintf(notice, sizeof notice, "\x1b[=7;%d;0n", k);
            apc_send(notice, size_t(n));
            g_notify[k] = false;
        }
        g_last_state[k] = 0;
    }
}

void audio_apc_cleanup() {
    for (int i = 0; i < PATCHES; ++i)
        patch_set(i, nullptr, 0);
    if (g_table_ready) {
        for (int &s : g_streams) {
            if (s >= 0)
                xp_audio_close(s);
            s = -1;
        }
    }
    memset(g_notify, 0, sizeof g_notify);
    memset(g_last_state, 0, sizeof g_last_state);
    clear_deferred();
    xp_mixer_reap();
}

size_t audio_apc_patch_frames(int slot) {
    return slot >= 0 && slot < PATCHES ? g_patches[slot].count : 0;
}

int audio_apc_channel_stream(int channel) {
    return g_table_ready && channel >= FIRST_MIXED && channel < NOTICE_CHANNELS
               ? g_streams[channel - FIRST_MIXED]
               : -1;
}

bool audio_apc_waiting() { return g_wait.active; }

size_t audio_apc_deferred() { return g_deferred.size(); }
