// The APC dispatcher: the engine hands every APC string's text to linux_apc_handler, which first
// offers it to the host channels (the APC handler chain) and then runs the "Quillex:" commands.
//
// To add a channel, put its link into k_channels at its place in the order; to add a command,
// put its word into k_commands before any shorter word it begins with (the first prefix that
// matches wins, so "C;LoadPPMBlob" comes before "C;LoadPPM", and everything else that begins
// with "C;L" falls to the list).
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "console/halcy_internal.h"
#include "extensions/extensions_internal.h"
#include "quillex/conn_internal.h"

namespace {

constexpr char k_da_reply[] = "\x1b[=72;97;108;99;121;1;332c";
static_assert(sizeof k_da_reply <= DA_REPLY_SIZE, "the device-attribute answer fits the engine");

constexpr char k_quillex[] = "Quillex:";
constexpr size_t QUILLEX_LEN = sizeof k_quillex - 1;

// The channels, in the order they are offered the text: Link and Caps, QUARN, WM, Pic, UI.
constexpr apc_channel_fn k_channels[] = {osc_ext_apc_handler, quarn_apc_handler, wm_apc_handler,
                                         pic_apc_handler, ui_apc_handler};

constexpr unsigned JXL = 1, B64 = 2;

// The text the engine is handing to linux_apc_handler, while the handler runs, and the engine
// that hands it (attach makes the engine its handler's data; NULL for a handler called
// otherwise).
const char *g_dispatching = nullptr;
size_t g_dispatching_length = 0;
halcy_state *g_dispatching_engine = nullptr;

// A command put off until a job is finished (apc_defer_until): its whole text (malloc'd) and the
// job. The stream waits for it as for an image command's work. A command that waits for its own
// job instead (apc_wait_for) keeps no text: `done` takes the job's result once it is finished.
char *g_put_off_text = nullptr;
size_t g_put_off_length = 0;
std::shared_ptr<media_job> g_put_off_until;
void (*g_put_off_done)(media_job &) = nullptr;

// What replayed commands cost their replay beyond their bytes, once their work was done: charged
// to the engine's replay budget when the write they were replayed in goes on (attach).
uint64_t g_replay_debt = 0;

void forget_put_off() {
    free(g_put_off_text);
    g_put_off_text = nullptr;
    // A command's own job is of no use any more: it stops (a store put off for stays).
    if (g_put_off_done != nullptr && g_put_off_until != nullptr)
        media_cancel(*g_put_off_until);
    g_put_off_done = nullptr;
    g_put_off_until.reset();
    g_replay_debt = 0;
}

// A command gets the whole text, its length, the length of "Quillex:" plus the word, and the
// word's flags.
typedef void (*apc_command_fn)(const char *text, size_t length, size_t prefix, unsigned flags);

struct apc_command {
    const char *word;
    apc_command_fn run;
    unsigned flags;
};

void store(const char *text, size_t length, size_t, unsigned) { apc_cache_store(text, length); }
void list(const char *text, size_t length, size_t, unsigned) { apc_cache_list(text, length); }
void load_image(const char *text, size_t length, size_t prefix, unsigned f) {
    load_image_str_handler(text, length, prefix, f & JXL, f & B64);
}
void load_pbm(const char *text, size_t length, size_t prefix, unsigned f) {
    load_pbm_str_handler(text, length, prefix, false, f & B64);
}
void draw_image(const char *text, size_t length, size_t prefix, unsigned f) {
    draw_image_str_handler(text, length, prefix, f & JXL, f & B64);
}
void copy_pixels(const char *text, size_t length, size_t prefix, unsigned) {
    copy_pixels_str_handler(text, length, prefix, false, false);
}
void paste_pixels(const char *text, size_t length, size_t prefix, unsigned) {
    paste_pixels_str_handler(text, length, prefix, false, false);
}
void jxl_query(const char *, size_t, size_t, unsigned) {
    static const char answer[] = "\x1b[=1;1-n";
    if (apc_image_jxl_supported())
        apc_send(answer, sizeof answer - 1);
}
void audio(const char *text, size_t length, size_t prefix, unsigned) {
    audio_apc_handler(text + prefix, length - prefix);
}
void feature_query(const char *text, size_t length, size_t prefix, unsigned) {
    feature_query_handler(text + prefix, length - prefix);
}

const apc_command k_commands[] = {
    {"C;S;", store, 0},
    {"C;LoadPPMBlob", load_image, B64},
    {"C;LoadPPM", load_image, 0},
    {"C;LoadPBMBlob", load_pbm, B64},
    {"C;LoadPBM", load_pbm, 0},
    {"C;LoadJXLBlob", load_image, JXL | B64},
    {"C;LoadJXL", load_image, JXL},
    {"C;L", list, 0},
    {"C;DrawPPMBlob", draw_image, B64},
    {"C;DrawPPM", draw_image, 0},
    {"C;DrawJXLBlob", draw_image, JXL | B64},
    {"C;DrawJXL", draw_image, JXL},
    {"P;Copy", copy_pixels, 0},
    {"P;Paste", paste_pixels, 0},
    {"Q;JXL", jxl_query, 0},
    {"A;", audio, 0},
    {"Q;", feature_query, 0},
};

void dispatch(const char *text, size_t length) {
    for (apc_channel_fn channel : k_channels)
        if (channel(text, length))
            return;
    if (text == nullptr || length < QUILLEX_LEN || memcmp(text, k_quillex, QUILLEX_LEN) != 0)
        return;
    const char *rest = text + QUILLEX_LEN;
    const size_t n = length - QUILLEX_LEN;
    for (const apc_command &c : k_commands) {
        const size_t w = strlen(c.word);
        if (n >= w && memcmp(rest, c.word, w) == 0) {
            c.run(text, length, QUILLEX_LEN + w, c.flags);
            return;
        }
    }
}

} // namespace

void linux_apc_attach(halcy_state *engine) {
    if (engine == nullptr)
        return;
    // A macro replay the engine stopped in goes on in this batch: what its image commands may
    // still do here is what was left, as when the replay ran in one call.
    if (engine->replay_depth == 0)
        image_new_batch();
    osc_ext_attach(engine);
    if (engine->apc_cb != linux_apc_handler || engine->apc_cb_data != engine) {
        engine->apc_cb = linux_apc_handler;
        engine->apc_cb_data = engine;
    }
    // The write that replayed a command whose work cost more than its bytes goes on in this
    // batch: it goes on with that much less of its budget. A new write has a budget of its own.
    if (g_replay_debt != 0) {
        if (halcy_work_pending(engine) || engine->write_left > 0)
            engine->replay_left -= std::min(engine->replay_left, g_replay_debt);
        g_replay_debt = 0;
    }
    if (strncmp(engine->da_reply, k_da_reply, sizeof k_da_reply) != 0)
        memcpy(engine->da_reply, k_da_reply, sizeof k_da_reply);
}

void linux_apc_handler(const char *text, size_t length, char *reply, size_t reply_size,
                       void *data) {
    // The replies the engine made for the bytes before this string go out before any answer to
    // it: they are queued now, and the engine goes on gathering from an empty buffer.
    if (reply != nullptr && reply_size != 0) {
        const size_t made = strnlen(reply, reply_size);
        if (made != 0 && made < reply_size) {
            conn_queue_reply(reply, made);
            reply[0] = '\0';
        }
    }
    g_dispatching = text;
    g_dispatching_length = length;
    g_dispatching_engine = static_cast<halcy_state *>(data);
    try {
        dispatch(text, length);
    } catch (...) { // no command lets an exception into the engine
    }
    g_dispatching = nullptr;
    g_dispatching_engine = nullptr;
}

char *apc_take_text(const char *at, size_t *offset) {
    if (g_dispatching == nullptr || at < g_dispatching || at > g_dispatching + g_dispatching_length)
        return nullptr;
    char *text = halcy_take_apc_text(g_dispatching);
    if (text != nullptr)
        *offset = size_t(at - g_dispatching);
    return text;
}

bool apc_stop_after() { return g_dispatching != nullptr && halcy_stop_after_apc(g_dispatching); }

bool apc_replayed() { return g_dispatching != nullptr && halcy_apc_replayed(g_dispatching); }

bool apc_defer_until(std::shared_ptr<media_job> job) {
    if (g_dispatching == nullptr || job == nullptr || g_put_off_until != nullptr)
        return false;
    // Whether the feed can stop here is asked first: a command that cannot be put off goes on at
    // once with its text, so that text must still be the engine's (taken and freed, the command
    // would read freed memory).
    if (!apc_stop_after())
        return false;
    size_t at = 0;
    char *text = apc_take_text(g_dispatching, &at);
    if (text == nullptr) {
        text = static_cast<char *>(malloc(g_dispatching_length + 1));
        if (text == nullptr)
            return false; // the stream still pauses after the string, and goes on at once
        memcpy(text, g_dispatching, g_dispatching_length);
        text[g_dispatching_length] = '\0';
    }
    g_put_off_text = text;
    g_put_off_length = g_dispatching_length;
    g_put_off_until = std::move(job);
    return true;
}

apc_wait apc_wait_for(std::shared_ptr<media_job> job, void (*done)(media_job &)) {
    if (g_dispatching == nullptr || job == nullptr || done == nullptr)
        return APC_WAIT_HERE;
    // One command of a batch waits at a time: the feed ends after it. Only a command of the same
    // step can come while one waits (a replay fed in one go inside a hook's bytes).
    const bool waiting = g_put_off_until != nullptr || image_deferred() != APC_DEFERRED_NONE;
    if (!apc_replayed()) {
        if (!apc_stop_after())
            return APC_WAIT_HERE; // not the bridge's feed: nothing to hold
        if (waiting)
            return APC_CANNOT_WAIT;
    } else {
        if (waiting)
            return APC_CANNOT_WAIT;
        // A replayed string cannot end the feed right after it, but the feed ends between two
        // steps of the replay once the hold's work is done: it is done now, so the feed ends
        // after the step that ended this string and goes on with the replay once the job is.
        linux_state.work_stop_at = linux_state.work;
    }
    g_put_off_until = std::move(job);
    g_put_off_done = done;
    return APC_WAITS;
}

uint64_t apc_replay_left() {
    if (!apc_replayed() || g_dispatching_engine == nullptr || g_dispatching_engine->call == nullptr)
        return UINT64_MAX;
    return g_dispatching_engine->call->replay_left;
}

void apc_replay_charge(uint64_t units) {
    g_replay_debt = units > UINT64_MAX - g_replay_debt ? UINT64_MAX : g_replay_debt + units;
}

apc_deferred_state apc_deferred() {
    const apc_deferred_state image = image_deferred();
    if (image != APC_DEFERRED_NONE || g_put_off_until == nullptr)
        return image;
    return g_put_off_until->finished() ? APC_DEFERRED_READY : APC_DEFERRED_BUSY;
}

bool apc_deferred_finish() {
    if (image_deferred() != APC_DEFERRED_NONE)
        return image_deferred_finish();
    if (g_put_off_until != nullptr) {
        std::shared_ptr<media_job> job = std::move(g_put_off_until);
        if (void (*done)(media_job &) = std::exchange(g_put_off_done, nullptr)) {
            done(*job);
            return false;
        }
        char *text = std::exchange(g_put_off_text, nullptr);
        const size_t length = g_put_off_length;
        linux_apc_handler(text, length, nullptr, 0, nullptr);
        free(text);
    }
    return false;
}

void linux_apc_poll() {
    audio_apc_poll();
    apc_cache_poll();
}

void linux_apc_session_reset() {
    image_cancel_deferred();
    forget_put_off();
    osc_ext_session_reset();
    pic_session_reset();
    ui_session_reset();
    audio_apc_cleanup();
    image_slots_free();
    apc_cache_session_reset();
}

void linux_apc_shutdown() {
    media_cancel_all();
    media_quiesce();
    apc_cache_end_log_runs();
}

int apc_send(const char *text, size_t length) {
    if (text == nullptr || length == 0 || !conn_queue_reply(text, length))
        return 0;
    return int(std::min<size_t>(length, INT_MAX));
}

void quillex_set_apc_audio_enabled(int on) noexcept { audio_apc_set_enabled(on != 0); }

int quillex_apc_audio_pull(int16_t *dst, int frames) noexcept {
    if (dst == nullptr || frames <= 0)
        return 0;
    return xp_mixer_pull(dst, frames);
}
