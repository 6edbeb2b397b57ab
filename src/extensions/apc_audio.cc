// The remote's sound commands ("Quillex:A;"), the sound feature queries ("Quillex:Q;") and the
// notices sent when a channel falls idle.
//
// Clips live in 256 patch slots as 16-bit stereo PCM at 44100 Hz; queueing hands a patch to the
// mixer stream of one of the channels 2..15, which the host pulls. The commands run on the
// data-processing thread under the bridge lock.
//
// A clip, once made, never changes: it is a block shared by whoever holds it (a patch slot, a
// channel's queue in the mixer, a copy being made from it), freed when the last of them lets go.
// So a command that replaces, queues or flushes a slot only lets go of the slot's hold, and a copy
// or a channel still reading the clip keeps it whole; Queue hands the block to the mixer as it is,
// Copy makes a new block from it in the background.
//
// What the remote can make the core hold is bounded: one clip is at most three minutes (a Synth,
// a decoded file, a Flush's silence), and every block, from when its buffer is allocated (or
// budget is taken for it) until it is freed, counts once against AUDIO_MEMORY_BUDGET, wherever it
// lives. The inputs of the background work (a blob's text, a file read, a decoder's scratch)
// count against the background queues' own bound (media_worker.cc).
//
// Making a clip costs what the remote's numbers say (a three-minute tone, a long file decoded and
// resampled, a long copy), so only a little of it is done here in each batch of received data:
// at most INLINE_WORK steps (a frame made, or a sample decoded) and INLINE_BYTES of file and
// Base64 read; the rest is made on the background queues, and the clip becomes its slot's patch
// once it is finished. The commands still act in the order they came: every command keeps its
// place in one ordered line, g_line, where a clip waits for its turn to be put into its slot, and
// a command that needs a slot whose clip is not in place yet (Queue, Copy) waits there too, with
// every command after it. A command that names no such slot and finds no command waiting ahead
// of it runs at once. The clip-end poll counts a channel with a Queue waiting in the line as
// busy, so its notice comes when that clip has played too. A Synth that replaces a clip nobody
// has read yet stops its making.
//
// Wait never blocks either: the commands after it keep their place in the line until the channel
// has played out (or the Wait's time has passed). The line moves on from a later command and from
// the poll that the bridge runs after every batch and while the connection is idle, so received
// data keeps flowing to the screen and the host's screen copies never wait for a sound. The line
// is bounded: at most DEFERRED_MAX entries and DEFERRED_BYTES of command text, and no command
// waits behind a Wait longer than a single Wait could (about 10.1 s). When it is full the waiting
// is cut short and what can run runs; a command that still finds no room is dropped.
//
// A command is dropped only for lack of memory (the budget, the background bound) or of room in
// the line. Drops are logged once for each run of them: the first drop of a command word logs a
// line, and later drops of that word log nothing more until a command of the word is carried out
// after them (in the commands' order, though a clip made in the background is known to have been
// carried out only when it is put in its slot).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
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
// Steps of clip making done on the data thread in one batch: a frame made (two seconds of tone
// take a few milliseconds for the costliest wave) or a sample read from a sound file (decoding
// one costs about as much). What does not fit is made in the background.
constexpr size_t INLINE_WORK = AUDIO_INLINE_STEPS;
static_assert(INLINE_WORK == 2 * size_t(MIXER_RATE), "two seconds of frames");
// A sound file, or the Base64 of one, up to this size is read and opened on the data thread to
// learn its length there; at most INLINE_BYTES of them in one batch.
constexpr size_t INLINE_INPUT = size_t(64) << 10;
constexpr size_t INLINE_BYTES = AUDIO_INLINE_BYTES;

// What may still be done on the data thread in this batch.
struct inline_allowance {
    size_t work = INLINE_WORK;
    size_t bytes = INLINE_BYTES;
};

// The command words, in the order they are tested ("LoadBlob" before "Load"); drops are logged
// per word.
enum command_word {
    W_LOADBLOB,
    W_LOAD,
    W_SYNTH,
    W_COPY,
    W_QUEUE,
    W_FLUSH,
    W_VOLUME,
    W_WAIT,
    W_UPDATE,
    WORDS
};
constexpr const char *k_words[WORDS] = {"LoadBlob", "Load",   "Synth", "Copy",  "Queue",
                                        "Flush",    "Volume", "Wait",  "Update"};

// Bytes of every clip block, and of the budget taken for blocks being made.
std::atomic<size_t> g_pcm_bytes{0};

// A clip's frames (malloc'd, interleaved stereo), shared and never changed once made.
struct pcm_block {
    int16_t *const frames;
    const size_t count;
    // Takes frames whose count x 4 bytes were taken from the budget.
    pcm_block(int16_t *f, size_t n) : frames(f), count(n) {}
    ~pcm_block() {
        free(frames);
        g_pcm_bytes.fetch_sub(count * 4);
    }
    pcm_block(const pcm_block &) = delete;
    pcm_block &operator=(const pcm_block &) = delete;
};
typedef std::shared_ptr<const pcm_block> pcm_ref;

pcm_ref g_patches[PATCHES];
int g_streams[NOTICE_CHANNELS - FIRST_MIXED];
bool g_table_ready = false;
bool g_notify[NOTICE_CHANNELS];
int g_last_state[NOTICE_CHANNELS];
std::atomic<bool> g_enabled{false};
inline_allowance g_inline; // what may still be done here in this batch
uint64_t g_commands = 0;   // commands received in this session
uint64_t g_command = 0;    // the place in that order of the command running now

// The Wait in progress.
struct wait_state {
    bool active = false;
    int channel = 0;
    clock_type::time_point limit;
    bool settling = false; // the channel played out; 100 ms more
    clock_type::time_point settle_end;
};
wait_state g_wait;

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
// Clip blocks, channels and the memory budget

size_t budget_used() { return g_pcm_bytes.load() + xp_mixer_held_bytes(); }

// Takes `bytes` from the budget (any thread); false, taking nothing, when they do not fit.
bool budget_take(size_t bytes) {
    size_t used = g_pcm_bytes.load();
    for (;;) {
        const size_t total = used + xp_mixer_held_bytes();
        if (bytes > AUDIO_MEMORY_BUDGET || total > AUDIO_MEMORY_BUDGET - bytes)
            return false;
        if (g_pcm_bytes.compare_exchange_weak(used, used + bytes))
            return true;
    }
}

void budget_give(size_t bytes) { g_pcm_bytes.fetch_sub(bytes); }

// A block of frames (malloc'd, count x 4 bytes taken from the budget), or NULL when memory ran
// out: the frames are then freed and their bytes given back.
pcm_ref adopt_block(int16_t *frames, size_t count) {
    try {
        return std::make_shared<const pcm_block>(frames, count);
    } catch (...) {
        free(frames);
        budget_give(count * 4);
        return nullptr;
    }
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

// ---------------------------------------------------------------------------------------------
// Drops, logged once for each run of them (see the top of the file). A run is known by the place
// of its first drop in the commands' order, so a command carried out late (a clip put in its slot
// after later commands were dropped) does not end a run that began after it.

constexpr const char *NO_MEMORY = "not enough memory";
constexpr const char *LINE_FULL = "too many sound commands are waiting";

struct drop_run {
    uint64_t first = 0; // the drop that began the run being logged (0: none)
    uint64_t last = 0;  // the latest drop in the order
    const char *why = nullptr;
};
drop_run g_drops[WORDS];

void log_drop(int word, const char *why) {
    ext_log(qx_log::WARNING,
            "sound command %s dropped: %s (more drops of it are not logged until one is carried "
            "out)\n",
            k_words[word], why);
}

// Command `seq` of that word was dropped.
void note_drop(int word, uint64_t seq, const char *why) {
    drop_run &r = g_drops[word];
    if (r.first == 0) {
        log_drop(word, why);
        r.first = seq;
    }
    r.last = std::max(r.last, seq);
    r.why = why;
}

// Command `seq` of that word was carried out: the run before it ends; drops known already that
// came after it make a run of their own, logged now.
void note_done(int word, uint64_t seq) {
    drop_run &r = g_drops[word];
    if (r.first == 0 || seq < r.first)
        return;
    if (r.last > seq) {
        log_drop(word, r.why);
        r.first = r.last;
    } else {
        r = drop_run{};
    }
}

// ---------------------------------------------------------------------------------------------
// Clips being made

// A clip for a slot, made here or in the background, into a buffer whose bytes it takes from the
// budget; once finished the buffer is the clip's block (or, when it failed, freed with the job).
class clip_job : public media_job {
  public:
    clip_job(int slot_, command_word word_) : slot(slot_), word(word_), seq(g_command) {}
    ~clip_job() override {
        free(buffer_);
        budget_give(reserved_);
    }

    const int slot;
    const command_word word;
    const uint64_t seq; // the command's place in the order
    pcm_ref clip;       // the clip made (NULL while unfinished, or when it failed)
    bool no_memory = false;

  protected:
    // Budget and a buffer for `frames` frames (any thread); false when either is short.
    bool take_buffer(size_t frames) {
        if (frames > MAX_CLIP_FRAMES || !budget_take(frames * 4))
            return false;
        buffer_ = static_cast<int16_t *>(malloc(frames * 4));
        if (buffer_ == nullptr) {
            budget_give(frames * 4);
            return false;
        }
        reserved_ = frames * 4;
        return true;
    }
    // The first `count` frames of the buffer become the clip; the budget for the rest goes back.
    void make_clip(size_t count) {
        if (count * 4 < reserved_) {
            if (auto *shrunk =
                    static_cast<int16_t *>(realloc(buffer_, std::max<size_t>(count, 1) * 4)))
                buffer_ = shrunk;
            budget_give(reserved_ - count * 4);
            reserved_ = count * 4;
        }
        int16_t *frames = buffer_;
        buffer_ = nullptr;
        reserved_ = 0;
        clip = adopt_block(frames, count);
        no_memory = clip == nullptr;
    }

    int16_t *buffer_ = nullptr;
    size_t reserved_ = 0; // budget taken for the buffer
};

// Synth: the buffer and its budget are had on the data thread, so the making cannot fail (it
// can only be stopped).
class synth_job : public clip_job {
  public:
    synth_job(int slot_, size_t frames, unsigned shape, double frequency)
        : clip_job(slot_, W_SYNTH), frames_(frames), shape_(shape), frequency_(frequency) {}
    bool prepare() { return take_buffer(frames_); }
    media_queue run() override {
        if (xptone_makewave_for(this, buffer_, int(frames_), shape_, frequency_))
            make_clip(frames_);
        return MEDIA_DONE;
    }

  private:
    const size_t frames_;
    const unsigned shape_;
    const double frequency_;
};

// Copy: reads the source clip, which it holds until it has read it all (or is stopped), whatever
// happens to the source slot meanwhile.
class copy_job : public clip_job {
  public:
    copy_job(int slot_, pcm_ref source) : clip_job(slot_, W_COPY), source_(std::move(source)) {}
    bool prepare() { return take_buffer(source_->count); }
    media_queue run() override {
        constexpr size_t PIECE = size_t(1) << 18; // frames between looks at the cancel flag
        const size_t n = source_->count;
        size_t at = 0;
        for (; at < n && !cancelled(); at += PIECE)
            memcpy(buffer_ + at * 2, source_->frames + at * 2, std::min(PIECE, n - at) * 4);
        source_.reset();
        if (at >= n)
            make_clip(n);
        return MEDIA_DONE;
    }

  private:
    pcm_ref source_;
};

// Load and LoadBlob: the file is read (from the cache, on the cache queue, so that it is the file
// as the remote's earlier stores left it) or its Base64 decoded, then opened, its budget taken,
// and decoded and resampled on the sound queue. What it holds meanwhile (the text, the file, the
// decoder's scratch) counts against the background bound until it is done with them.
class decode_job : public clip_job {
  public:
    // LoadBlob: the Base64 is b64 bytes at text + at, in a malloc'd buffer of `size` bytes that
    // the job now owns.
    decode_job(int slot_, char *text, size_t size, size_t at, size_t b64)
        : clip_job(slot_, W_LOADBLOB), buf_(text), size_(size), b64_at_(at), b64_len_(b64) {}
    // Load: the cache file at path.
    decode_job(int slot_, const char *path) : clip_job(slot_, W_LOAD), path_(path), read_(true) {}
    ~decode_job() override { drop_input(); }

    media_queue run() override {
        if (read_) {
            read_ = false;
            cache_read how;
            file_ = cache_file_bytes_held(path_.c_str(), MAX_SOUND_FILE_BYTES, *this, &how);
            no_memory = how == CACHE_READ_NO_ROOM;
            return file_ != nullptr ? MEDIA_SOUND : MEDIA_DONE;
        }
        if ((b64_len_ == 0 || decode_base64()) && (reader_ != nullptr || open())) {
            if (media_hold_bytes(*this, reader_->scratch_bytes()))
                decode();
            else
                no_memory = true;
        }
        drop_input();
        return MEDIA_DONE;
    }

    // Does here what is cheap enough for what this batch may still do here: reads a small file
    // (when the cache queue has nothing that could change it first), decodes small Base64, opens
    // the file and, when its decode reads and makes little enough, decodes it. true when the job
    // is finished; false when the rest is to be done on next_queue().
    bool try_here(inline_allowance &left, bool cache_idle) {
        if (read_) {
            if (!cache_idle)
                return false;
            bool too_long = false;
            file_ = cache_file_bytes(path_.c_str(), std::min(INLINE_INPUT, left.bytes), &too_long);
            if (too_long)
                return false;
            read_ = false;
            if (file_ == nullptr)
                return true;
            left.bytes -= file_->length;
            media_count_inline(0, file_->length);
        }
        if (b64_len_ != 0) {
            if (b64_len_ > std::min(INLINE_INPUT, left.bytes))
                return false;
            left.bytes -= b64_len_;
            media_count_inline(0, b64_len_);
            if (!decode_base64()) {
                drop_input();
                return true;
            }
        }
        if (reader_ == nullptr && !open()) {
            drop_input();
            return true;
        }
        // Decoding reads every sample the file holds, however few frames it makes.
        const size_t out = reader_->frames_out();
        const size_t work = std::min(reader_->samples_in(), SIZE_MAX - out) + out;
        if (out != 0 && work > left.work)
            return false;
        left.work -= std::min(left.work, work);
        media_count_inline(work, 0);
        decode();
        drop_input();
        return true;
    }
    media_queue next_queue() const { return read_ ? MEDIA_CACHE : MEDIA_SOUND; }
    // What it holds when it is queued: the text, or the file read here.
    size_t input_bytes() const {
        return buf_ != nullptr ? size_ : file_ != nullptr ? file_->length : 0;
    }

  private:
    // Decoded over the text itself: each group of four digits is read before the three bytes it
    // gives are written, never further on than where the group was, so no digit is overwritten
    // before it is read.
    bool decode_base64() {
        const int got = b64_decode(buf_, size_, buf_ + b64_at_, b64_len_);
        b64_len_ = 0;
        length_ = got > 0 ? size_t(got) : 0;
        return got > 0;
    }
    bool open() {
        const uint8_t *data = file_ != nullptr ? file_->data : reinterpret_cast<uint8_t *>(buf_);
        const size_t length = file_ != nullptr ? file_->length : length_;
        reader_ = std::make_unique<sound_reader>();
        return reader_->open_mem(data, length);
    }
    void decode() {
        const size_t out = reader_->frames_out();
        if (out == 0)
            return;
        if (!take_buffer(out)) {
            no_memory = true;
            return;
        }
        size_t n = 0;
        if (reader_->decode_into(buffer_, &n, this))
            make_clip(n);
    }
    void drop_input() {
        reader_.reset(); // reads from the bytes below
        file_.reset();
        free(buf_);
        buf_ = nullptr;
    }

    char *buf_ = nullptr; // the blob's text, then the file it decodes to
    size_t size_ = 0;
    size_t b64_at_ = 0, b64_len_ = 0; // Base64 still to decode
    size_t length_ = 0;               // the file's bytes at buf_ once decoded
    std::string path_;
    bool read_ = false; // the file is still to be read
    cache_bytes_ref file_;
    std::unique_ptr<sound_reader> reader_;
};

// ---------------------------------------------------------------------------------------------
// The line of commands and clips, in the order the commands came

struct line_entry {
    std::string text;              // a command waiting for its turn (empty for a clip)
    std::shared_ptr<clip_job> job; // a clip waiting to be put into its slot
    int queue_channel = -1;        // the channel of a waiting Queue
    uint64_t seq = 0;              // a waiting command's place in the order
    clock_type::time_point arrived;
};
std::deque<line_entry> g_line;
size_t g_line_commands = 0;    // entries that are commands
size_t g_line_bytes = 0;       // their text
int g_slot_waits[PATCHES];     // clips in the line that will fill the slot
int g_queues[NOTICE_CHANNELS]; // Queues in the line, per channel
bool g_running_line = false;   // a command taken from the line's front is running

bool wait_over(clock_type::time_point now);
void run_command(const char *text, size_t length);

// A finished clip becomes its slot's patch (a failed one leaves the patch as it was); the slot
// lets go of its old clip.
void put_clip(clip_job &job) {
    if (job.clip != nullptr) {
        g_patches[job.slot] = std::move(job.clip);
        note_done(job.word, job.seq);
    } else if (job.no_memory) {
        note_drop(job.word, job.seq, NO_MEMORY);
    }
}

// A clip takes its place: put at once when nothing waits ahead of it and it is finished; else at
// the end of the line, or, for a command that was itself waiting in the line, in that command's
// place at the front.
void place_clip(std::shared_ptr<clip_job> job) {
    if (!g_running_line && g_line.empty() && !g_wait.active && job->finished()) {
        put_clip(*job);
        return;
    }
    ++g_slot_waits[job->slot];
    line_entry e;
    e.job = std::move(job);
    e.arrived = clock_type::now();
    if (g_running_line)
        g_line.push_front(std::move(e));
    else
        g_line.push_back(std::move(e));
}

// The last clip in the line for the slot, when no command after it can read the slot: a Synth
// of the slot would replace it unread. NULL otherwise.
std::deque<line_entry>::iterator unread_clip(int slot) {
    for (auto it = g_line.end(); it != g_line.begin();) {
        --it;
        if (it->job == nullptr)
            return g_line.end();
        if (it->job->slot == slot)
            return it;
    }
    return g_line.end();
}

// Gives up a clip of the line: it stops being made (what it reads stays its own until it has
// stopped) and, when it was still waiting in its queue, is freed here at once.
void forget_clip(std::deque<line_entry>::iterator at) {
    std::shared_ptr<clip_job> job = std::move(at->job);
    --g_slot_waits[job->slot];
    g_line.erase(at);
    media_cancel(*job);
}

void keep_command(const char *text, size_t length, int queue_channel) {
    line_entry e;
    e.text.assign(text, length);
    e.queue_channel = queue_channel;
    e.seq = g_command;
    e.arrived = clock_type::now();
    g_line.push_back(std::move(e));
    ++g_line_commands;
    g_line_bytes += length;
    if (queue_channel >= 0)
        ++g_queues[queue_channel];
}

// Works the line from its front: clips that are finished are put in place and commands whose
// turn has come run, until an entry must wait (a clip still being made, or a Wait).
void run_line() {
    if (g_running_line)
        return;
    wait_over(clock_type::now());
    while (!g_line.empty()) {
        line_entry &front = g_line.front();
        const auto now = clock_type::now();
        if (now - front.arrived >= DEFER_LIMIT)
            g_wait.active = false; // kept too long: the waiting is cut short
        if (!wait_over(now))
            return;
        if (front.job != nullptr) {
            if (!front.job->finished())
                return;
            std::shared_ptr<clip_job> job = std::move(front.job);
            g_line.pop_front();
            --g_slot_waits[job->slot];
            put_clip(*job);
            continue;
        }
        line_entry c = std::move(front);
        g_line.pop_front();
        --g_line_commands;
        g_line_bytes -= c.text.size();
        if (c.queue_channel >= 0)
            --g_queues[c.queue_channel];
        g_running_line = true;
        g_command = c.seq;
        run_command(c.text.data(), c.text.size());
        g_running_line = false;
    }
}

// Whether the line has room for one more entry with `length` bytes of text. When it has not, the
// waiting ends here and what can run runs; when that frees no room, the caller drops its command.
bool line_room(size_t length) {
    auto fits = [length] {
        return g_line.size() < DEFERRED_MAX && g_line_bytes + length <= DEFERRED_BYTES;
    };
    if (!g_running_line && !fits()) {
        g_wait.active = false;
        for (line_entry &e : g_line)
            e.arrived = clock_type::time_point{};
        run_line();
    }
    return g_running_line || fits();
}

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

// A clip job starts: made here when it is small enough for what this batch may still make here,
// else queued in the background; then it takes its place in the line.
void start_clip(const std::shared_ptr<clip_job> &job, size_t frames) {
    if (frames <= g_inline.work) {
        g_inline.work -= frames;
        media_count_inline(frames, 0);
        job->run();
        media_finished_here(*job);
    } else if (!media_submit(MEDIA_SOUND, job)) {
        note_drop(job->word, job->seq, NO_MEMORY);
        return;
    }
    place_clip(job);
}

// A decode job starts: what is cheap is done here (see try_here), the rest in the background.
void start_decode(const std::shared_ptr<decode_job> &job) {
    if (job->try_here(g_inline, media_idle(MEDIA_CACHE))) {
        media_finished_here(*job);
    } else {
        job->held = job->input_bytes();
        if (!media_submit(job->next_queue(), job)) {
            note_drop(job->word, job->seq, NO_MEMORY);
            return;
        }
    }
    place_clip(job);
}

// Base64 of a long LoadBlob is taken over with the APC text it came in rather than copied, since
// a copy of tens of megabytes would itself hold the bridge lock for a good while.
constexpr size_t TAKE_TEXT_BYTES = size_t(64) << 10;

void cmd_load_blob(const char *p, const char *end) {
    const char *b64;
    const int slot = leading_slots(p, end, &b64);
    const size_t n = size_t(end - b64);
    if (slot < 0 || n == 0 || n / 4 * 3 > MAX_SOUND_FILE_BYTES)
        return;
    if (!line_room(0)) {
        note_drop(W_LOADBLOB, g_command, LINE_FULL);
        return;
    }
    size_t at = 0;
    char *text = n >= TAKE_TEXT_BYTES ? apc_take_text(b64, &at) : nullptr;
    if (text != nullptr) {
        // The buffer may have room beyond the text; what the job holds is the text alone.
        if (auto *fitted = static_cast<char *>(realloc(text, at + n + 1)))
            text = fitted;
    } else {
        text = static_cast<char *>(malloc(n + 1));
        if (text == nullptr)
            return;
        memcpy(text, b64, n);
    }
    start_decode(std::make_shared<decode_job>(slot, text, at + n + 1, at, n));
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
    if (!line_room(0)) {
        note_drop(W_LOAD, g_command, LINE_FULL);
        return;
    }
    start_decode(std::make_shared<decode_job>(slot, path));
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
    if (!line_room(0)) {
        note_drop(W_SYNTH, g_command, LINE_FULL);
        return;
    }
    auto job = std::make_shared<synth_job>(slot, frames, unsigned(shape), freq);
    if (!job->prepare()) {
        note_drop(W_SYNTH, g_command, NO_MEMORY);
        return;
    }
    // A clip for the slot that nobody reads before this one replaces it is given up (only now:
    // had this one not fitted, the slot would have got that clip).
    auto unread = unread_clip(slot);
    if (unread != g_line.end())
        forget_clip(unread);
    start_clip(job, frames);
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
    if (src < 0 || dst < 0 || g_patches[src] == nullptr || src == dst)
        return;
    auto job = std::make_shared<copy_job>(dst, g_patches[src]);
    if (!job->prepare()) {
        note_drop(W_COPY, g_command, NO_MEMORY);
        return;
    }
    start_clip(job, g_patches[src]->count);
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
    if (stream < 0 || g_patches[slot] == nullptr)
        return;
    o.volume_left = have_vl ? vl : have_v ? v : 0.0f;
    o.volume_right = have_vr ? vr : have_v ? v : 0.0f;
    // The slot lets go of its clip; the channel holds it until it has played.
    pcm_ref clip = std::move(g_patches[slot]);
    const int16_t *frames = clip->frames;
    const size_t count = clip->count;
    if (xp_audio_append_shared(stream, frames, count, &o, std::move(clip)) == 1)
        note_done(W_QUEUE, g_command);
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
    note_done(W_FLUSH, g_command);
    if (fade > 0 && budget_take(fade * 4)) {
        auto *silence = static_cast<int16_t *>(calloc(fade, 4));
        if (silence == nullptr)
            budget_give(fade * 4);
        pcm_ref block = silence != nullptr ? adopt_block(silence, fade) : nullptr;
        append_opts o = {0.0f, 0.0f, fade, 0, true, false};
        if (block != nullptr &&
            xp_audio_append_shared(stream, silence, fade, &o, std::move(block)) == 1)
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
    note_done(W_VOLUME, g_command);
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
    note_done(W_WAIT, g_command);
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
    note_done(W_UPDATE, g_command);
}

// What a command must wait for, to keep its place after what came before it.
enum command_kind {
    MAKES_CLIP, // Synth, Load, LoadBlob: started at once, put in place in their turn
    USES_SLOTS, // Queue, Copy: wait while a clip for a slot they name is in the line
    WAITS,      // Wait: starts once everything before it is in place
    CHANNEL,    // Flush, Volume, Update: touch no slot
};

struct audio_command {
    command_word word;
    void (*run)(const char *p, const char *end);
    command_kind kind;
};

// In the order they are tested: "LoadBlob" before "Load".
constexpr audio_command k_commands[] = {
    {W_LOADBLOB, cmd_load_blob, MAKES_CLIP}, {W_LOAD, cmd_load, MAKES_CLIP},
    {W_SYNTH, cmd_synth, MAKES_CLIP},        {W_COPY, cmd_copy, USES_SLOTS},
    {W_QUEUE, cmd_queue, USES_SLOTS},        {W_FLUSH, cmd_flush, CHANNEL},
    {W_VOLUME, cmd_volume, CHANNEL},         {W_WAIT, cmd_wait, WAITS},
    {W_UPDATE, cmd_update, CHANNEL},
};

// The command that text names, and where its items begin (*p; end of text when none); NULL for
// no command (a word followed by anything but ";" or the end is none).
const audio_command *find_command(const char *text, size_t length, const char **p) {
    for (const audio_command &c : k_commands) {
        const size_t w = strlen(k_words[c.word]);
        if (length < w || memcmp(text, k_words[c.word], w) != 0)
            continue;
        if (length != w && text[w] != ';')
            return nullptr;
        *p = length == w ? text + length : text + w + 1;
        return &c;
    }
    return nullptr;
}

void run_command(const char *text, size_t length) {
    const char *p;
    if (const audio_command *c = find_command(text, length, &p))
        c->run(p, text + length);
}

// The slots a Queue or Copy names (S, and D), and a Queue's channel (C), or -1.
struct named {
    int slot = -1, dest = -1, channel = -1;
};
named names_of(const char *p, const char *end) {
    named n;
    item it;
    while (next_item(&p, end, &it)) {
        if (key_is(it, "S"))
            n.slot = slot_of(it);
        else if (key_is(it, "D"))
            n.dest = slot_of(it);
        else if (key_is(it, "C"))
            n.channel = channel_of(it);
    }
    return n;
}

// Whether a command must keep its place in the line rather than run now.
bool must_wait(const audio_command &c, const named &n) {
    if (g_wait.active || g_line_commands > 0)
        return true;
    switch (c.kind) {
    case WAITS: return !g_line.empty();
    case USES_SLOTS:
        return (n.slot >= 0 && g_slot_waits[n.slot] > 0) ||
               (n.dest >= 0 && g_slot_waits[n.dest] > 0);
    default: return false;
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

void clear_line() {
    for (line_entry &e : g_line)
        if (e.job != nullptr)
            e.job->cancel();
    g_line.clear();
    g_line_commands = 0;
    g_line_bytes = 0;
    memset(g_slot_waits, 0, sizeof g_slot_waits);
    memset(g_queues, 0, sizeof g_queues);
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
    run_line();
    const char *p;
    const audio_command *c = find_command(text, length, &p);
    if (c == nullptr)
        return;
    g_command = ++g_commands;
    const char *end = text + length;
    if (c->kind == MAKES_CLIP) {
        c->run(p, end);
        return;
    }
    const named n = c->kind == USES_SLOTS ? names_of(p, end) : named{};
    if (!must_wait(*c, n)) {
        c->run(p, end);
        return;
    }
    if (!line_room(length)) {
        note_drop(c->word, g_command, LINE_FULL);
        return;
    }
    if (!must_wait(*c, n)) { // making room let everything before it run
        c->run(p, end);
        return;
    }
    const bool queue = c->run == cmd_queue && n.channel >= FIRST_MIXED;
    keep_command(text, length, queue ? n.channel : -1);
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
    g_inline = inline_allowance{}; // a new batch
    if (!g_table_ready)
        return;
    xp_mixer_reap();
    run_line();
    for (int k = 0; k < NOTICE_CHANNELS; ++k) {
        if (!g_notify[k])
            continue;
        if (k >= FIRST_MIXED) {
            // A Queue waiting in the line will play: the channel counts as busy already.
            const int stream = channel_stream(k);
            if (stream >= 0 && (!xp_audio_is_idle(stream) || g_queues[k] > 0)) {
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
    // The clips being made are stopped (each ends on its own, at its next look at its cancel flag,
    // and nothing waits for that) and the line emptied, so that nothing made in the background
    // reaches the next session.
    clear_line();
    for (pcm_ref &patch : g_patches)
        patch.reset();
    if (g_table_ready) {
        for (int &s : g_streams) {
            if (s >= 0)
                xp_audio_close(s);
            s = -1;
        }
    }
    memset(g_notify, 0, sizeof g_notify);
    memset(g_last_state, 0, sizeof g_last_state);
    g_inline = inline_allowance{};
    for (drop_run &r : g_drops)
        r = drop_run{};
    g_commands = g_command = 0;
    xp_mixer_reap();
}

void audio_apc_settle() {
    // A command run from the line may start a clip of its own: until the line's front waits for
    // nothing being made.
    for (;;) {
        for (const line_entry &e : g_line)
            if (e.job != nullptr)
                media_wait(*e.job);
        run_line();
        if (g_line.empty() || g_line.front().job == nullptr || g_line.front().job->finished())
            return; // done, or held by a Wait
    }
}

size_t audio_apc_patch_frames(int slot) {
    audio_apc_settle();
    return slot >= 0 && slot < PATCHES && g_patches[slot] != nullptr ? g_patches[slot]->count : 0;
}

int audio_apc_channel_stream(int channel) {
    return g_table_ready && channel >= FIRST_MIXED && channel < NOTICE_CHANNELS
               ? g_streams[channel - FIRST_MIXED]
               : -1;
}

bool audio_apc_waiting() { return g_wait.active; }

size_t audio_apc_deferred() { return g_line.size(); }

size_t audio_apc_budget_used() { return budget_used(); }
