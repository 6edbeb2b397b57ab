// The terminal extensions: the APC dispatcher and its file cache, the optional-library loader,
// the QUARN stream filter, and the channels through which the remote talks to the desktop host.
//
// File map (src/extensions/), one family per file:
//   extensions_internal.h  this header
//   apc_dispatch.cc        attach, the APC handler chain and the "Quillex:" command table, the
//                          per-batch poll, the session reset, apc_send, the audio switch and pull
//   apc_cache.cc           the cache root, cache names, store, read and the list with its MD5 index
//   apc_libraries.cc       apc_dlopen_bundled: the optional libraries beside the core, by name
//   host_queues.cc         host_msg_queue and the poll convention shared by every host queue
//   quarn_channel.cc       the QUARN stream filter, the QUARN APC link and its queue
//   wm_channel.cc          the window-manager channel ("Driftmark:WM;")
//   pic_channel.cc         the picture channel ("Vantrel:Pic;") and its clear-screen notice
//   ui_channel.cc          the user-interface channel ("Driftmark:UI;")
//   osc_ext.cc             the OSC extensions (title, clipboard, links and their cell map,
//                          notifications) and their APC link ("Driftmark:Link;", "Driftmark:Caps;")
//   image_commands.cc      the image load, draw, copy and paste commands and their slots
//   image_decoders.cc      PPM, PBM and (libjxl loaded at run time) JPEG XL decoders
//   apc_audio.cc           the audio commands, the feature queries, the clip-end poll
//   media_worker.cc        the background queues that do the media commands' heavy work
//   mixer.cc               xp_mixer_pull, the software mixer and the tone generator
//                          (audio_internal.h maps the sound files)
//
// Threads: everything runs on the data-processing thread under the bridge lock, except the
// exported setters and polls (host threads; each queue has its own mutex), the audio pull (the
// host's audio thread), apc_dlopen_bundled (any thread) and the media jobs (the background
// threads of media_worker.cc, one for each queue, no lock held).
#ifndef QX_EXTENSIONS_INTERNAL_H
#define QX_EXTENSIONS_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "quillexcore/extensions.h"
#include "quillexcore/vidkit.h"
#include "runtime/log.h"

struct halcy_state;
class media_job;

// Receives one run of terminal bytes, in order; ctx is the caller's.
typedef void (*stream_feed_fn)(const uint8_t *data, size_t length, void *ctx);

// ---- The APC dispatcher (apc_dispatch.cc) ----

// Before every batch, with the bridge lock held: installs the extension hooks into the engine
// (the engine is the APC handler's data) and starts afresh what the image commands may do on the
// data thread in the batch.
void linux_apc_attach(halcy_state *engine);
// The engine's APC callback: offers the text to the channels, then runs "Quillex:" commands.
// Every answer goes out through apc_send; the engine's replies gathered in reply before the string
// are queued first (and taken from the buffer), so that the remote gets them all in its order.
void linux_apc_handler(const char *text, size_t length, char *reply, size_t reply_size, void *data);
// After every batch that was not cut by a ZMODEM header, bridge lock held.
void linux_apc_poll();
// Disconnect and destroy, bridge lock held: forgets the session's extension state. It waits for
// no background work: what a session left running ends on its own (a store is finished).
void linux_apc_session_reset();
// The library's end, after the last session reset, without the bridge lock: cancels all
// background work (a store being written leaves its file as it was) and ends the background
// threads once it has stopped.
void linux_apc_shutdown();
// Queues one extension reply for the remote without waiting (conn_queue_reply): the whole reply
// goes, after every reply queued before it, or none of it; its length, or 0 when dropped.
int apc_send(const char *text, size_t length);
// From a command run by linux_apc_handler: takes over the buffer of the APC text being handled,
// when `at` points into it, so that a long text can be kept for background work without a copy.
// The buffer holds the whole text (NUL-terminated); `at` is at *offset in it; the caller frees it
// with free(). NULL when there is no such text (a command not run from the engine) or it was taken.
char *apc_take_text(const char *at, size_t *offset);
// From a command run by linux_apc_handler: asks the engine to stop its feed right after the APC
// text being handled, so that the bridge holds the bytes after it. True when it will (the command
// came from the bridge's feed, not from bytes fed again inside it); a command that cannot have
// that does its work at once.
bool apc_stop_after();
// From a command run by linux_apc_handler: puts the command off until the job is finished. The
// engine stops right after its APC string, so the bridge holds the bytes after it, and the whole
// text is dispatched again from apc_deferred_finish once the job is finished. False (nothing put
// off) when the feed cannot stop there.
bool apc_defer_until(std::shared_ptr<media_job> job);
// From a command run by linux_apc_handler: whether a macro replayed it inside the bridge's feed.
// The feed cannot stop right after such a string, so most commands cannot have the stream wait
// for their work; what they cannot do cheaply they do not do at all (see apc_wait_for).
bool apc_replayed();
// How a command that queued a job of its own waits for it.
enum apc_wait {
    APC_WAITS,       // the stream waits at the command; `done` takes the result
    APC_WAIT_HERE,   // not run from the bridge's feed: nothing to hold, the caller waits itself
    APC_CANNOT_WAIT, // another command of the same step waits already: the command is dropped
};
// From a command run by linux_apc_handler that queued a job of its own: has the received stream
// wait at the command, as for apc_defer_until, and once the job is finished runs done(job) on
// the data thread (bridge lock held) in place of dispatching the text again. A string that a
// macro replays inside the bridge's feed waits too: the feed ends after the replay's step that
// ended the string (where the work bound of a hold ends it), and the replay goes on from there.
// A session reset cancels the job.
apc_wait apc_wait_for(std::shared_ptr<media_job> job, void (*done)(media_job &));
// From a command run by linux_apc_handler: the bytes the macro replay it came from may still
// replay (UINT64_MAX when no macro replayed it in the bridge's feed).
uint64_t apc_replay_left();
// From a command's done (apc_wait_for): charges the replay that replayed it `units` more of its
// budget, in replayed bytes, for work its bytes do not show. The write goes on with that much
// less: its later invocations and its commands that look at apc_replay_left see it.
void apc_replay_charge(uint64_t units);

// The work of a command the received stream waits for: the command had the feed stop after it,
// and the bridge holds the bytes after its APC text until the result is in place.
enum apc_deferred_state {
    APC_DEFERRED_NONE,  // nothing waits
    APC_DEFERRED_BUSY,  // the work runs in the background
    APC_DEFERRED_READY, // finished: apc_deferred_finish puts its result in place
};
// Bridge lock held.
apc_deferred_state apc_deferred();
// Puts a finished command's result in place (bridge lock held). A large drawing goes into the
// layer in bands, one a call: true while bands remain, and the screen copies waiting should get
// in before the next one.
bool apc_deferred_finish();

// One link of the APC handler chain: true when the text is the channel's (whatever it then did
// with it), which ends the dispatch. The chain's order is in apc_dispatch.cc.
typedef bool (*apc_channel_fn)(const char *text, size_t length);

// One diagnostic line of the extensions on standard error ("Quillex-APC WARN: ...").
#define ext_log(level, ...) qx_log::line(qx_log::APC, (level), __VA_ARGS__)

// ---- The file cache (apc_cache.cc) ----

constexpr size_t CACHE_PATH_SIZE = 1024;
// The cache's total size, counted as each file's and directory's size rounded up to 4 KiB.
constexpr uint64_t CACHE_CAP_BYTES = uint64_t(1) << 30;

// True and the absolute path in dst when name is an acceptable cache name.
bool apc_cache_path(const char *name, char *dst, size_t dst_size);
// The same for a name of n bytes (which may hold any byte).
bool apc_cache_path_n(const char *name, size_t n, char *dst, size_t dst_size);
// A new malloc'd buffer with the file's content (memo first) and its length, or NULL. The file is
// opened beneath the cache root without following a symbolic link. Data-processing thread: it
// first waits for the stores of that file still being written.
uint8_t *read_cache_file(const char *path, size_t *length);
// The same, or NULL when the file is longer than max bytes (nothing is read then).
uint8_t *read_cache_file_max(const char *path, size_t max, size_t *length);
// Whether path (beneath the cache root) names an existing regular file, no link followed, as the
// disk shows it now (see apc_cache_ready_for).
bool cache_regular_file(const char *path);
// Before a command of the data thread looks at the cache (a list, a picture's or a header's
// file), bridge lock held: true when the stores of the file at path (of every file, for NULL)
// that came before the command are written, and it may go on. Otherwise the command waits for
// them the way the image commands wait for their work, with the lock free: the engine stops
// after its APC string, the bridge holds the bytes behind it, and the command runs again, whole,
// once the stores are written (false now). A macro's replay cannot stop: such a command is
// dropped (logged once for a run of drops; false). A command not run from the bridge's feed
// waits for the stores where it stands (true).
bool apc_cache_ready_for(const char *path);

// A file's bytes, shared with the store memo rather than copied.
struct cache_bytes {
    uint8_t *data; // malloc'd
    size_t length;
    cache_bytes(uint8_t *d, size_t n) : data(d), length(n) {}
    ~cache_bytes() { free(data); }
    cache_bytes(const cache_bytes &) = delete;
    cache_bytes &operator=(const cache_bytes &) = delete;
};
typedef std::shared_ptr<const cache_bytes> cache_bytes_ref;
// The file's content (the memo's bytes themselves when it holds the file) when it is at most max
// bytes; NULL otherwise, with *too_long (may be NULL) set when the file is there but longer.
// Does not wait for pending stores: for the cache queue itself, or while it is idle.
cache_bytes_ref cache_file_bytes(const char *path, size_t max, bool *too_long);
enum cache_read { CACHE_READ_OK, CACHE_READ_NONE, CACHE_READ_TOO_LONG, CACHE_READ_NO_ROOM };
// The same for a step of a background job, which holds what it reads: the file's length (the
// memo's bytes too, which the job may keep after the memo lets them go) is counted for the job
// with media_hold_bytes before anything is read. *how says why there is no content.
cache_bytes_ref cache_file_bytes_held(const char *path, size_t max, media_job &job,
                                      cache_read *how);
// "Quillex:C;S;name;base64" and "Quillex:C;L[;pattern]": the whole APC text.
void apc_cache_store(const char *text, size_t length);
void apc_cache_list(const char *text, size_t length);
// The lists walked on the cache queue since the process began, the directory entries they read
// and looked up, and the bytes they hashed (tests: what a stream did is the growth over it).
struct cache_list_work {
    uint64_t walks, entries, hashed;
};
cache_list_work apc_cache_list_work();
// After every batch, bridge lock held: takes note of the stores written meanwhile.
void apc_cache_poll();
// Frees the store memo and ends the runs of the store lines (session reset).
void apc_cache_session_reset();
// Ends the runs of the store lines written a run at a time (refused, failed), writing their
// counts: the session that caused them ended, or the library does (the stores a session left
// going may add to a run after its end).
void apc_cache_end_log_runs();

// ---- Background work (media_worker.cc) ----
// The heavy part of a media command runs on background queues, each worked by a thread of its
// own in the order its jobs were queued; the data-processing thread queues the jobs and takes
// their results once they are finished, never waiting for them with the bridge lock held: a
// command that needs a job's work done first has the received stream wait at it instead
// (apc_deferred). Only a command not run from the bridge's feed, which has no stream to hold,
// waits where it stands.
//
// What the jobs hold (their input: a command's text, a file read, a decoder's scratch) counts
// against one bound for all queues, from when it is queued or read until the job is finished: a
// job frees its inputs by the end of its last step. Each job counts MEDIA_JOB_OVERHEAD besides,
// for its own record, so that a flood of tiny jobs is bounded too. Nothing else limits how many
// jobs wait.

enum media_queue : int {
    MEDIA_SOUND, // tones, copies and decoding of sound clips
    MEDIA_CACHE, // the cache's file work: stores, and reads of sound and image files to load
    MEDIA_IMAGE, // decoding of images and their zoomed or mirrored composition
    MEDIA_QUEUES,
    MEDIA_DONE = -1,
};
constexpr size_t MEDIA_HELD_MAX = size_t(128) << 20;
constexpr size_t MEDIA_JOB_OVERHEAD = 4096;

// One piece of background work, shared between its owner and the queue it is on.
class media_job {
  public:
    virtual ~media_job() = default;
    // One step, on a queue's thread (no lock held): MEDIA_DONE when finished, or the queue that
    // takes the next step. A long step looks at cancelled() now and then and stops early.
    virtual media_queue run() = 0;
    bool finished() const { return finished_.load(std::memory_order_acquire); }
    void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
    bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }
    // Bytes the job holds when it is queued (its input); set before media_submit. What a step
    // reads or makes later it counts with media_hold_bytes.
    size_t held = 0;

  private:
    friend struct media_access;
    std::atomic<bool> finished_{false};
    std::atomic<bool> cancelled_{false};
    size_t counted_ = 0; // what counts against MEDIA_HELD_MAX for the job (worker's mutex)
};

// Queues the job at the end of q, counting its held bytes and MEDIA_JOB_OVERHEAD against the
// bound; false when they do not fit (the job is not run: its command fails for lack of memory).
bool media_submit(media_queue q, std::shared_ptr<media_job> job);
// From a step of the job: counts `bytes` more that the step is about to read or allocate; false,
// counting nothing, when they do not fit (the step then fails for lack of memory).
bool media_hold_bytes(media_job &job, size_t bytes);
// Stops the job: one still waiting in its queue is taken out and finished at once, so that its
// owner can free it now; a running one stops at its next look at cancelled() (what it reads
// stays its own until then).
void media_cancel(media_job &job);
// Whether q has nothing queued and nothing running: a job run at once on the caller's thread
// then keeps the queue's order.
bool media_idle(media_queue q);
// Marks a job finished that its owner ran to its end on its own thread instead of queueing it.
void media_finished_here(media_job &job);
// Blocks until the job is finished (it must have been queued or run).
void media_wait(const media_job &job);
// Runs what the queues hold to its end (cancelled jobs end at once), then ends and joins their
// threads. The library's end (after media_cancel_all), and tests.
void media_quiesce();
// Cancels every job: those waiting are taken out and finished at once, those running stop at
// their next look at cancelled(). No waiting.
void media_cancel_all();
// Bytes counted against MEDIA_HELD_MAX now (tests).
size_t media_held();

// What the sound commands may do on the data thread in one batch, the rest going to the
// background: steps of clip making (a frame made, or a sample of a sound file decoded), and bytes
// of sound files and their Base64 read or decoded. A cache store of at most CACHE_INLINE_STORE_B64
// bytes of Base64 is decoded and written there.
constexpr size_t AUDIO_INLINE_STEPS = 2 * 44100;
constexpr size_t AUDIO_INLINE_BYTES = size_t(512) << 10;
constexpr size_t CACHE_INLINE_STORE_B64 = size_t(64) << 10;
// The sound and cache commands' work done on the data thread since the process began, counted
// where it is done (tests: what one call did is the growth over it).
struct media_inline_work {
    uint64_t steps; // frames made, and samples of sound files decoded
    uint64_t bytes; // bytes of files read, of Base64 decoded and of files written
};
media_inline_work media_work_done();
// Data thread: counts work done there.
void media_count_inline(uint64_t steps, uint64_t bytes);

// ---- Optional libraries (apc_libraries.cc) ----

// A dlopen handle (RTLD_NOW) of file_name from the library folder beside the core, or NULL. Only
// the libraries the extensions use are loaded, by their expected names, with the libraries of
// the folder that they name as needed; the folder is settled once per process.
void *apc_dlopen_bundled(const char *file_name);
// Whether the library folder lies at or below dir (a resolved path without a trailing "/"): a
// cache root there would let the remote place libraries in it.
bool apc_library_folder_within(const char *dir);

// ---- Host message queues (host_queues.cc) ----

// A bounded queue of messages for the host, drained by a poll export. Form A (QUARN, WM): 4096
// items and a byte cap (byte total + length + extra <= cap). Form B (Pic, UI): 256 items, no
// byte cap; a full queue loses either the new message or its oldest one.
class host_msg_queue {
  public:
    host_msg_queue(size_t capacity, size_t byte_cap, size_t byte_extra, bool drop_oldest);
    ~host_msg_queue();
    host_msg_queue(const host_msg_queue &) = delete;
    host_msg_queue &operator=(const host_msg_queue &) = delete;

    std::mutex mutex;
    // mutex held: queues a copy of length bytes plus a NUL; false when dropped.
    bool push_locked(const void *data, size_t length);
    // mutex held: queues a message whose first byte is lead, then length bytes of data.
    bool push2_locked(uint8_t lead, const void *data, size_t length);
    bool push(const void *data, size_t length);
    // mutex held: the newest message equals text (length bytes).
    bool newest_is_locked(const char *text, size_t length) const;
    bool full_locked() const { return count_ >= capacity_; }
    // The poll convention: 0 empty; -1 for a missing or short buffer (kept); else the length.
    int poll(void *dst, int size);
    void clear();
    void clear_locked();

  private:
    struct item {
        char *text;
        size_t length;
    };
    bool admit_locked(size_t length);
    item *ring_;
    const size_t capacity_, byte_cap_, byte_extra_;
    const bool drop_oldest_;
    size_t head_ = 0, count_ = 0, bytes_ = 0;
};

// ---- Host channels ----

// QUARN (quarn_channel.cc): passes every run of data that is not part of a QUARN frame, in
// order, to fn, and queues the frames.
void quarn_stream_feed(const uint8_t *data, size_t length, stream_feed_fn fn, void *ctx);
bool quarn_apc_handler(const char *text, size_t length);
// Disconnect and destroy, bridge lock held: forgets a partial frame and the queued messages.
void quarn_session_reset();
// Window manager (wm_channel.cc).
bool wm_apc_handler(const char *text, size_t length);
void wm_session_reset();
// Pictures (pic_channel.cc). pic_screen_cleared is the console's clear-screen host hook (the
// bridge installs it), called with the console lock held.
bool pic_apc_handler(const char *text, size_t length);
void pic_screen_cleared();
void pic_session_reset();
// User interface (ui_channel.cc).
bool ui_apc_handler(const char *text, size_t length);
void ui_session_reset();

// The checks that Pic and UI apply to a cache file name before they hand its path to the host:
// 1 to 128 of A-Z a-z 0-9 - . _, no "..", an acceptable cache name naming a regular file. The file
// is looked at once the stores of it that came before are written (apc_cache_ready_for): until
// then the command is put off (HOST_FILE_PUT_OFF) and does nothing more now.
enum host_file_check { HOST_FILE_OK, HOST_FILE_BAD, HOST_FILE_PUT_OFF };
host_file_check host_file_name_check(const char *name, size_t n, char *path, size_t path_size);

// ---- Image decoders (image_decoders.cc) ----
// Pure functions of their bytes, any thread. A decoded image is 1..IMAGE_MAX_SIDE pixels on each
// side, its pixels 0x80RRGGBB (direct colour); each result is the caller's to free.

constexpr uint32_t IMAGE_MAX_SIDE = 8192;

// A pixmap of width x height uninitialised pixels (no array for 0 pixels), or NULL.
apc_pixmap *apc_image_alloc_pixels(uint32_t width, uint32_t height);
// A zeroed mask of width x height bits, or NULL.
apc_mask *apc_image_alloc_mask(uint32_t width, uint32_t height);
// Free a record and its arrays; NULL is allowed.
void apc_image_free_pixels(apc_pixmap *pixmap);
void apc_image_free_mask(apc_mask *mask);
// P3 or P6 (maxval 1..255; samples turned from BT.709 to sRGB), or NULL.
apc_pixmap *apc_image_decode_ppm(const uint8_t *data, size_t length);
// P6 pixels take a vector path where the processor has 64-byte byte permutes; true keeps every
// decode on the portable loop (so tests can hold the two against each other). Returns the
// previous setting.
bool image_decoders_portable_only(bool on);
// P1 or P4 (1 = draw), or NULL.
apc_mask *apc_image_decode_pbm(const uint8_t *data, size_t length);
// Whether libjxl's ten required entry points resolve; the first call loads it, once per process.
bool apc_image_jxl_supported();
// A JPEG XL image (alpha dropped), or NULL, also when libjxl is missing.
apc_pixmap *apc_image_decode_jxl(const uint8_t *data, size_t length);
// The same, given up (NULL) soon after stopped(ctx) turns true: it is asked between the
// decoder's steps and before each of its tasks, so that a cancelled job does not decode on.
apc_pixmap *apc_image_decode_jxl_stoppable(const uint8_t *data, size_t length,
                                           bool (*stopped)(const void *ctx), const void *ctx);

// ---- Image commands (image_commands.cc) ----
// Bridge lock held, data-processing thread. Each handler receives the whole APC text, its length,
// the length of the matched prefix ("Quillex:" and the command word) and the JPEG XL and Base64
// flags of the word. Large work runs on the image queue while the stream waits (see
// image_commands.cc).
void load_image_str_handler(const char *text, size_t length, size_t prefix, bool jxl, bool b64);
void load_pbm_str_handler(const char *text, size_t length, size_t prefix, bool jxl, bool b64);
void draw_image_str_handler(const char *text, size_t length, size_t prefix, bool jxl, bool b64);
void copy_pixels_str_handler(const char *text, size_t length, size_t prefix, bool jxl, bool b64);
void paste_pixels_str_handler(const char *text, size_t length, size_t prefix, bool jxl, bool b64);
// Before every batch: what the image commands may do on the data thread starts afresh.
void image_new_batch();
// Cancels and forgets the image command the stream waits for (session reset, first of all, so
// that nothing waits for its work).
void image_cancel_deferred();
// Frees both image slots and the stored mask, cancels and forgets the command the stream waits
// for, and ends a run of dropped commands (session reset).
void image_slots_free();
// The image command the stream waits for, and putting its result in place (apc_deferred).
apc_deferred_state image_deferred();
bool image_deferred_finish();
// Slot 0 or 1 and the stored mask as they stand (NULL when empty); bridge lock held.
const apc_pixmap *image_slot(unsigned n);
const apc_mask *image_stored_mask();

// What the image commands do on the data thread: a drawing of more than IMAGE_BAND_PIXELS goes
// into the layer, and a Copy of more reads it, that many pixels a call; the commands of one batch
// together compose and copy into or out of the layer at most IMAGE_BATCH_PIXELS there, and a
// cache file read there counts IMAGE_FILE_READ_PIXELS of that.
constexpr uint64_t IMAGE_BAND_PIXELS = uint64_t(1) << 20;
constexpr uint64_t IMAGE_BATCH_PIXELS = 8 * IMAGE_BAND_PIXELS;
constexpr uint64_t IMAGE_FILE_READ_PIXELS = IMAGE_BAND_PIXELS / 64;
// The work the image commands did on the data thread since the process began, counted where it
// is done (tests: what one call did is the growth over it).
struct image_work {
    uint64_t layer_read;    // pixels a Copy read from the layer
    uint64_t layer_written; // pixels a Draw or Paste put into the layer
    uint64_t composed;      // pixels of zoomed or mirrored pictures made there
    uint64_t copy_pictures; // pixels of the pictures set up there for a Copy to fill
    uint64_t files_read;    // cache files read there
};
image_work image_work_done();

enum { DRAW_FLIP_X = 1, DRAW_FLIP_Y = 2 };

// The options of one Draw or Paste (ZX and ZY start at 1).
struct draw_opts {
    uint32_t SX, SY, SW, SH; // source rectangle
    uint32_t MX, MY;         // offset into the mask
    uint32_t MW, MH;         // size of an inline mask
    uint32_t ZX = 1, ZY = 1; // zoom
    uint32_t B;              // slot (Paste)
    int32_t DX, DY;          // destination
    unsigned flags;          // DRAW_FLIP_X, DRAW_FLIP_Y
    char *mfile;             // MFILE=: a PBM cache file (heap text)
    apc_mask *mask;          // MASK= (or the MFILE mask once resolved), owned by the command
    size_t masklen;          // bytes decoded from MASK=
    bool mbuf;               // MBUF: the stored mask
    const apc_mask *use;     // the mask that draws, once resolved
};

// Draws the SX, SY, SW, SH rectangle of pm (SW and SH already defaulted) zoomed, mirrored, masked
// with o.use and placed at DX, DY into the pixel layer; nothing when it cannot be drawn.
void draw_pixels(const apc_pixmap *pm, const draw_opts &o);

// OSC extensions (osc_ext.cc). Attach (before every batch) installs the OSC handler, and the
// cell and region hooks once a link was opened.
void osc_ext_attach(halcy_state *engine);
// The engine's OSC callback: the strings the engine does not keep for itself.
void osc_ext_handle_osc(halcy_state *engine, const char *text, size_t length);
// "Driftmark:Link;" and "Driftmark:Caps;", first link of the APC handler chain.
bool osc_ext_apc_handler(const char *text, size_t length);
// Disconnect and destroy: forgets links, map, title, clipboard and both queues (not the info).
void osc_ext_session_reset();
// The bridge replaced its engine (new size, screen mode, clear): no cell carries a link any more.
void osc_ext_screen_replaced();

// ---- Sound (apc_audio.cc, mixer.cc) ----

// Audio (apc_audio.cc): text after "Quillex:A;" / "Quillex:Q;" and its length.
void audio_apc_handler(const char *text, size_t length);
void feature_query_handler(const char *text, size_t length);
void audio_apc_poll();
void audio_apc_cleanup();
void audio_apc_set_enabled(bool on);
// The software mixer (mixer.cc): frames * 2 samples into dst; the frames that carried sound.
int xp_mixer_pull(int16_t *dst, int frames);

#endif
