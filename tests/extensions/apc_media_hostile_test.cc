// Hostile media streams, played through the bridge by a loopback peer while a host thread copies
// the screen every 2 ms: a copy whose source slot is replaced, queued or reloaded while it runs;
// sound files whose header makes a few kilobytes decode for a quarter of a second each; a hundred
// tones and a large store followed by small ones, all inside the memory bounds; streams past
// those bounds; image commands that find the background queues' bound full, that macros replay
// where the stream cannot wait, or that are each small but many in one batch. The rows that
// need more than 100 MB run in the slow build of this file (QX_HOSTILE_SLOW set), which the
// thread sanitizer does not run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "image_background_util.h"
#include "stderr_lines.h"

#ifndef QX_HOSTILE_SLOW
#define QX_HOSTILE_SLOW 0
#endif

namespace {

using namespace media_hold;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool k_sanitized = true; // times and resident memory say little there
#else
constexpr bool k_sanitized = false;
#endif

constexpr size_t THREE_MINUTES = 7938000; // frames of T=180000

void cmd(const std::string &text) { audio_apc_handler(text.data(), text.size()); }

// The process's peak resident memory is counted afresh from here; what it reached since, in MB.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_rss_mb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024;
    return 1e9;
}

std::vector<int16_t> tone(unsigned shape, double hz, size_t frames) {
    std::vector<int16_t> pcm(frames * 2);
    xptone_makewave(pcm.data(), int(frames), shape, hz);
    return pcm;
}

// Queues the slots on channel 2 in their order and pulls the mixer as the host would: the
// samples that differ from clip(k) for slot k as the channel plays it, plus any sample played
// after the last clip.
size_t wrong_samples(const std::vector<int> &slots,
                     const std::function<std::vector<int16_t>(int)> &clip) {
    for (int s : slots)
        cmd("Queue;C=2;S=" + std::to_string(s));
    size_t wrong = 0;
    std::vector<int16_t> got(4096 * 2);
    for (int s : slots) {
        const std::vector<int16_t> c = clip(s);
        const std::vector<int16_t> want = as_played(c.data(), c.size());
        for (size_t at = 0; at < want.size(); at += got.size()) {
            const size_t n = std::min(got.size(), want.size() - at);
            const int frames = xp_mixer_pull(got.data(), int(n / 2));
            wrong += n - size_t(frames) * 2;
            for (size_t i = 0; i < size_t(frames) * 2; ++i)
                wrong += got[i] != want[at + i];
        }
    }
    wrong += size_t(xp_mixer_pull(got.data(), 4096)) * 2;
    return wrong;
}

// ---- Ogg Vorbis whose header claims what the remote likes

// Ogg's page checksum: CRC-32 of polynomial 0x04C11DB7, not reflected, starting from 0.
uint32_t ogg_crc(const std::string &page) {
    uint32_t crc = 0;
    for (unsigned char c : page) {
        crc ^= uint32_t(c) << 24;
        for (int k = 0; k < 8; ++k)
            crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// The packets of an Ogg file with one logical stream.
std::vector<std::string> ogg_packets(const std::vector<uint8_t> &file) {
    std::vector<std::string> packets;
    std::string cur;
    for (size_t at = 0; at + 27 <= file.size() && memcmp(&file[at], "OggS", 4) == 0;) {
        const size_t segments = file[at + 26];
        size_t data = at + 27 + segments;
        for (size_t k = 0; k < segments && data <= file.size(); ++k) {
            const size_t n = std::min<size_t>(file[at + 27 + k], file.size() - data);
            cur.append(reinterpret_cast<const char *>(&file[data]), n);
            data += n;
            if (file[at + 27 + k] < 255)
                packets.push_back(std::move(cur)), cur.clear();
        }
        at = data;
    }
    return packets;
}

std::string ogg_page(const std::vector<std::string> &packets, int64_t granule, uint8_t flags,
                     uint32_t sequence) {
    std::string lacing, body;
    for (const std::string &p : packets) {
        lacing.append(p.size() / 255, char(255));
        lacing += char(p.size() % 255);
        body += p;
    }
    const uint32_t serial = 0x51584831;
    std::string page = "OggS";
    page += char(0);
    page += char(flags);
    page.append(reinterpret_cast<const char *>(&granule), 8);
    page.append(reinterpret_cast<const char *>(&serial), 4);
    page.append(reinterpret_cast<const char *>(&sequence), 4);
    page.append(4, '\0');
    page += char(lacing.size());
    page += lacing + body;
    const uint32_t crc = ogg_crc(page);
    memcpy(&page[22], &crc, 4);
    return page;
}

// Mono Vorbis silence of `frames` frames whose identification header says `rate`: the headers of
// a short file that sox makes, then audio packets of one byte each. Such a packet (0x0E) is a
// long block (mode 1, both window flags set) whose only channel is unused, so it decodes to half
// a long block of silence, and a few kilobytes decode to millions of frames. Empty when sox is
// missing.
std::string silent_vorbis(uint32_t rate, size_t frames) {
    audio_test::temp_dir dir;
    audio_test::run("sox -r 44100 -n -c 1 -C -1 '" + (dir / "base.ogg") + "' trim 0 4410s");
    std::vector<std::string> headers = ogg_packets(audio_test::read_file(dir / "base.ogg"));
    if (headers.size() < 3 || headers[0].size() < 30)
        return std::string();
    memcpy(&headers[0][12], &rate, 4);
    const size_t half = (size_t(1) << (uint8_t(headers[0][28]) >> 4)) / 2;
    const size_t packets = (frames + half - 1) / half + 1; // the first one gives no frames
    uint32_t sequence = 2;
    std::string out = ogg_page({headers[0]}, 0, 2, 0) + ogg_page({headers[1], headers[2]}, 0, 0, 1);
    for (size_t done = 0; done < packets;) {
        const size_t k = std::min<size_t>(255, packets - done);
        done += k;
        const int64_t granule = int64_t(std::min((done - 1) * half, frames));
        out += ogg_page(std::vector<std::string>(k, "\x0e"), granule, done == packets ? 4 : 0,
                        sequence++);
    }
    return out;
}

// 14.7 million frames that claim 2,000,000,000 Hz: 18.7 KB that resample to 324 frames.
const std::string &two_gigahertz_vorbis() {
    static const std::string file = silent_vorbis(2000000000u, 14700000);
    return file;
}

// ---- The table

// What one round of a stream showed.
struct round_figures {
    hold_figures hold;
    std::vector<std::string> log; // standard error while it played
    double peak_rss_mb = 0;
    size_t dropped_lines() const {
        return size_t(std::count_if(log.begin(), log.end(), [](const std::string &l) {
            return l.find("dropped") != std::string::npos;
        }));
    }
};

struct hostile_row {
    const char *name;
    bool slow;
    int rounds;
    std::chrono::seconds limit;
    // The pixels one processing call may read from the layer, write into it and compose, all
    // together (0: not judged), and the peak resident memory allowed in release builds (0: not
    // judged).
    uint64_t call_pixels;
    double peak_rss_mb;
    bool reads_log; // standard error is kept (and a sanitizer's report would be kept with it)
    // The pieces the peer plays in a round (files it needs are put into the cache here).
    std::function<std::vector<timed_piece>(const std::string &cache, int round)> stream;
    std::function<void(const std::string &cache, int round, const round_figures &)> check;
};

void PrintTo(const hostile_row &row, std::ostream *os) { *os << row.name; }

// A row's time limit only catches a stream that is never carried out; under a sanitizer, on two
// loaded cores, sixty pastes took longer than the minute a row has elsewhere.
std::chrono::seconds deadline(const hostile_row &row) {
    return k_sanitized ? std::max(row.limit, std::chrono::seconds(300)) : row.limit;
}

std::string a(const std::string &command) { return apc("Quillex:A;" + command); }

std::string wav_string(const std::vector<int16_t> &pcm) {
    const std::vector<uint8_t> w = audio_test::make_wav(pcm, 2, 44100);
    return std::string(w.begin(), w.end());
}

std::string file_bytes(const std::string &path) {
    const std::vector<uint8_t> b = audio_test::read_file(path);
    return std::string(b.begin(), b.end());
}

const size_t SHORT_TONE = 441; // T=10

// The copy race, in four forms taken in turn by the rounds: a three-minute tone in slot 1, then,
// once it is made, a Copy to slot 2 and a few milliseconds later (while the copy runs) a short
// Synth of slot 2, which replaces the copy unread, followed by one of: a short Synth of slot 1, a
// Queue and Flush of slot 1, a LoadBlob of slot 1; or, in the fourth form, the Queue and Flush of
// slot 1 alone, after which the copy must still be the whole tone.
std::vector<timed_piece> copy_race(const std::string &, int round) {
    static const std::string wav = wav_string(ramp_pcm(4410));
    static const std::string blob = b64(wav.data(), wav.size());
    const std::string replace_copy = a("Synth;S=2;W=SIN;F=440;T=10");
    const std::string then[] = {
        replace_copy + a("Synth;S=1;W=SIN;F=440;T=10"),
        replace_copy + a("Queue;C=2;S=1") + a("Flush;C=2"),
        replace_copy + a("LoadBlob;S=1;" + blob),
        a("Queue;C=2;S=1") + a("Flush;C=2"),
    };
    return {
        {0ms, a("Synth;S=1;W=SIN;F=440;T=180000"), nullptr},
        {1500ms, a("Copy;S=1;D=2"), [] { return media_idle(MEDIA_SOUND); }},
        {std::chrono::milliseconds(1 + round % 3), then[round % 4], nullptr},
    };
}

void copy_race_ends_in_order(const std::string &, int round, const round_figures &) {
    const size_t slot1[] = {SHORT_TONE, 0, 4410, 0};
    EXPECT_EQ(audio_apc_patch_frames(1), slot1[round % 4]);
    if (round % 4 != 3) {
        EXPECT_EQ(audio_apc_patch_frames(2), SHORT_TONE) << "the Synth of slot 2 came last";
        EXPECT_EQ(wrong_samples({2}, [](int) { return tone(TONE_SIN, 440, SHORT_TONE); }), 0u);
    } else {
        EXPECT_EQ(audio_apc_patch_frames(2), THREE_MINUTES);
        EXPECT_EQ(wrong_samples({2}, [](int) { return tone(TONE_SIN, 440, THREE_MINUTES); }), 0u)
            << "the copy is not the tone slot 1 held when it was made";
    }
}

// Ten Loads (or LoadBlobs) of the file in one batch, into one slot.
std::vector<timed_piece> ten_ghz_loads(const std::string &cache, bool blob) {
    const std::string &ogg = two_gigahertz_vorbis();
    write_file(cache + "/ghz.ogg", ogg);
    const std::string one =
        blob ? a("LoadBlob;S=1;" + b64(ogg.data(), ogg.size())) : a("Load;S=1;ghz.ogg");
    std::string ten;
    for (int k = 0; k < 10; ++k)
        ten += one;
    return {{0ms, ten, nullptr}};
}

// The file is small, but its decode is long: the processing calls and the screen copies are held
// against one decode of it measured here, on the same machine under the same load. Decoding it
// where the stream is processed puts ten decodes into one call.
void ghz_loaded(const std::string &, int, const round_figures &f) {
    const std::string &ogg = two_gigahertz_vorbis();
    ASSERT_FALSE(ogg.empty()) << "sox made no Vorbis file";
    int16_t *frames = nullptr;
    size_t count = 0;
    const double c0 = thread_cpu_ms();
    const auto t0 = clock_type::now();
    ASSERT_TRUE(sndfile_decode_mem(reinterpret_cast<const uint8_t *>(ogg.data()), ogg.size(),
                                   &frames, &count));
    const double decode_ms =
        std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
    const double decode_cpu_ms = thread_cpu_ms() - c0;
    free(frames);
    EXPECT_EQ(count, 324u);
    printf("one decode of the file here: %.1f ms, %.1f ms of CPU\n", decode_ms, decode_cpu_ms);
    if (!k_sanitized) {
        EXPECT_LT(f.hold.call_cpu_ms, decode_cpu_ms / 2) << "a call decoded the file";
        EXPECT_LT(f.hold.longest(), 2 * decode_ms) << "a screen copy waited for the decodes";
    }
    // What libsndfile makes of it: a file small enough to be read whole where the commands run,
    // whose decode reads 14.7 million frames to make 324.
    EXPECT_LT(ogg.size(), 20000u);
    sound_reader r;
    ASSERT_TRUE(r.open_mem(reinterpret_cast<const uint8_t *>(ogg.data()), ogg.size()));
    EXPECT_EQ(r.samples_in(), 14700000u);
    EXPECT_EQ(r.frames_out(), 324u);
    EXPECT_EQ(audio_apc_patch_frames(1), 324u);
    EXPECT_EQ(wrong_samples({1}, [](int) { return std::vector<int16_t>(324 * 2, 0); }), 0u);
}

double hundred_hz(int slot) { return 200.0 + 7.0 * slot; }

// Counts bytes against the background queues' bound, as large stores or sound loads pending
// would, until it is let go; no queue runs it.
class bound_filler : public media_job {
  public:
    media_queue run() override { return MEDIA_DONE; }
};
std::shared_ptr<bound_filler> g_filler;

void let_bound_go() {
    if (g_filler != nullptr)
        media_finished_here(*g_filler);
    g_filler.reset();
}

// Leaves room in the bound for one more job's record and nothing it would read or hold.
void fill_bound() {
    let_bound_go();
    g_filler = std::make_shared<bound_filler>();
    const size_t held = media_held();
    ASSERT_LE(held + MEDIA_JOB_OVERHEAD, MEDIA_HELD_MAX);
    ASSERT_TRUE(media_hold_bytes(*g_filler, MEDIA_HELD_MAX - MEDIA_JOB_OVERHEAD - held));
}

std::string image(const std::string &command) { return apc("Quillex:" + command); }

// Image commands whose work would go to the background while the bound has no room for it: a
// Draw of a picture zoomed to 8192 x 8000 and a JPEG XL Load (no room for their text), and a
// Load of a cache file too large to read here (its job is queued, and the read finds no room).
// Each is dropped, not done under the lock, and a Load still empties its slot; one line logs a
// run of drops, and commands carried out between two runs (small Loads) end the first. A
// session that ended in a run of drops does not make the next round's first drop go unlogged.
std::vector<timed_piece> image_drops(const std::string &cache, int) {
    using image_background::b64_of;
    using image_background::pattern_ppm;
    write_file(cache + "/large.ppm", pattern_ppm(160, 150, 4));
    const std::string small = b64_of(pattern_ppm(16, 16, 5));
    fill_bound();
    return {{0ms,
             image("C;DrawPPMBlob;ZX=64;ZY=40;" + b64_of(pattern_ppm(128, 200, 6))) +
                 image("C;LoadPPMBlob;B=0;" + small) + image("C;LoadPPMBlob;B=1;" + small) +
                 image("C;LoadPPM;B=0;large.ppm") + image("C;LoadJXLBlob;B=1;" + small),
             nullptr}};
}

void image_drops_logged(const std::string &, int, const round_figures &f) {
    let_bound_go();
    EXPECT_EQ(f.dropped_lines(), 2u) << "one line for each run of drops";
    EXPECT_EQ(image_slot(0), nullptr) << "the Load that found no room did not empty its slot";
    EXPECT_EQ(image_slot(1), nullptr) << "the JPEG XL Load did not empty its slot";
    EXPECT_EQ(linux_vidkit_get_pixel_width(), 0) << "the Draw was carried out";
}

// Slot n at x, y (0 where there is none). A stream ends by copying the layer into a slot, since
// the round's end clears the layer.
uint32_t slot_at(unsigned n, uint32_t x, uint32_t y) {
    const apc_pixmap *pm = image_slot(n);
    return pm != nullptr && x < pm->img_width && y < pm->img_height
               ? pm->img_pixels[size_t(y) * pm->img_width + x]
               : 0;
}

// A 128 x 128 picture as the layer shows it: its decoded pixel at x, y.
uint32_t picture_at(unsigned seed, int x, int y) {
    const std::string ppm = image_background::pattern_ppm(128, 128, seed);
    apc_pixmap *pm =
        apc_image_decode_ppm(reinterpret_cast<const uint8_t *>(ppm.data()), ppm.size());
    const uint32_t v = pm != nullptr ? pm->img_pixels[size_t(y) * 128 + size_t(x)] : 0;
    apc_image_free_pixels(pm);
    return v;
}

// Image work that macros replay inside one batch, where the stream cannot stop to wait for it:
// ten replays of a paste zoomed to 8192 x 8192, then one replay of a paste zoomed to 1024 x 1024
// two hundred times over. The large pastes are dropped; of the small ones, those that fit what a
// batch may do here are carried out (ending the first run of drops) and the rest are dropped.
// The layer is then copied into slot 0.
std::vector<timed_piece> replayed_pastes(const std::string &, int) {
    using image_background::b64_of;
    using image_background::pattern_ppm;
    std::string s = image("C;LoadPPMBlob;B=1;" + b64_of(pattern_ppm(128, 128, 3))) +
                    macro(0, image("P;Paste;B=1;ZX=64;ZY=64"), 1);
    for (int k = 0; k < 10; ++k)
        s += invoke(0);
    s += macro(1, image("P;Paste;B=1;ZX=8;ZY=8"), 200) + invoke(1) + image("P;Copy;B=0");
    return {{0ms, s, nullptr}};
}

void replayed_pastes_bounded(const std::string &, int, const round_figures &f) {
    EXPECT_EQ(f.dropped_lines(), 2u) << "one line for each run of drops";
    EXPECT_EQ(linux_vidkit_get_pixel_width(), 1024) << "a large paste was carried out";
    EXPECT_EQ(slot_at(0, 8 * 127, 8 * 127), picture_at(3, 127, 127)) << "no small paste was";
}

// A picture 1024 pixels square in the layer, then a macro that copies it into slot 0 three
// hundred times in one replay: the copies that fit what the batch may do are made, the rest are
// dropped (one line), and the last, dropped, leaves the slot empty.
std::vector<timed_piece> replayed_copies(const std::string &, int) {
    using image_background::b64_of;
    using image_background::pattern_ppm;
    return {{0ms,
             image("C;LoadPPMBlob;B=1;" + b64_of(pattern_ppm(128, 128, 4))) +
                 image("P;Paste;B=1;ZX=8;ZY=8") + macro(2, image("P;Copy;B=0"), 300) + invoke(2),
             nullptr}};
}

void replayed_copies_bounded(const std::string &, int, const round_figures &f) {
    EXPECT_EQ(f.dropped_lines(), 1u);
    EXPECT_EQ(image_slot(0), nullptr) << "the last copy was made";
}

// A layer of 4096 x 4096 pixels, more than a batch may copy here, and macros that replay a Copy
// of it as many times as a call lets them (four replays of a megabyte of Copies): every one is
// dropped, one line for the run, and the replay costs no more than its bytes do: a dropped Copy
// must not set up a picture of the layer's size first.
std::vector<timed_piece> replayed_large_copies(const std::string &, int) {
    using image_background::b64_of;
    using image_background::pattern_ppm;
    const std::string copy = image("P;Copy;B=0");
    std::string s = image("C;LoadPPMBlob;B=1;" + b64_of(pattern_ppm(128, 128, 4))) +
                    image("P;Paste;B=1;ZX=32;ZY=32") + image("P;Copy;B=0;SW=16;SH=16") +
                    macro(3, copy, int((size_t(1) << 20) / copy.size()));
    for (int k = 0; k < 4; ++k)
        s += invoke(3);
    return {{0ms, s, nullptr}};
}

void replayed_large_copies_dropped(const std::string &, int, const round_figures &f) {
    EXPECT_EQ(f.dropped_lines(), 1u);
    EXPECT_EQ(image_slot(0), nullptr) << "a replayed copy of the whole layer was made";
    // The pictures set up for Copies in one call: the small Copy's, and never one for a replay
    // that is dropped (a replay holds about a hundred thousand of them).
    EXPECT_GT(f.hold.most.copy_pictures, 0u) << "the small Copy was not counted";
    EXPECT_LE(f.hold.most.copy_pictures, IMAGE_BATCH_PIXELS)
        << "pictures of the layer's size were set up for dropped Copies";
}

// A 16 x 16 picture in the cache, and macros that replay a Load of it into slot 0 (round 0), or
// a Draw of it (round 1), as many times as a call lets them (four replays of a megabyte): each is
// small, but reading a file costs its system calls, and a hundred thousand reads in one call held
// the lock for seconds. Those that fit what a batch may do here are carried out, the rest are
// dropped (one line), and the last Load, dropped, leaves slot 0 empty.
std::vector<timed_piece> replayed_file_reads(const std::string &cache, int round) {
    using image_background::pattern_ppm;
    write_file(cache + "/small.ppm", pattern_ppm(16, 16, 4));
    const std::string c = image(round == 0 ? "C;LoadPPM;B=0;small.ppm" : "C;DrawPPM;small.ppm");
    std::string s = macro(3, c, int((size_t(1) << 20) / c.size()));
    for (int k = 0; k < 4; ++k)
        s += invoke(3);
    return {{0ms, s, nullptr}};
}

void replayed_file_reads_bounded(const std::string &, int round, const round_figures &f) {
    EXPECT_EQ(f.dropped_lines(), 1u);
    // The files read in one call: as many as what a batch may do there pays for, never one for
    // each replay.
    EXPECT_GT(f.hold.most.files_read, 0u);
    EXPECT_LE(f.hold.most.files_read, IMAGE_BATCH_PIXELS / IMAGE_FILE_READ_PIXELS)
        << "files read in one call";
    if (round == 0) {
        EXPECT_EQ(image_slot(0), nullptr) << "the last Load was carried out";
    } else {
        EXPECT_EQ(linux_vidkit_get_pixel_width(), 16) << "no Draw was carried out";
    }
}

// Four hundred pastes zoomed to 1024 x 1024, each small enough to be done where it stands, in
// batches of 4096 bytes: together they would hold the lock for a good part of a second a batch.
// Every one is carried out, in order (each one pixel further right, the last on top): the layer,
// copied into slot 0 at the end, shows the first paste's first column and the last paste whole.
// A sanitized build, which composes many times slower and has no times checked, pastes sixty:
// still more than one batch may do where it stands.
constexpr int k_small_pastes = k_sanitized ? 60 : 400;

std::vector<timed_piece> small_pastes(const std::string &, int) {
    using image_background::b64_of;
    using image_background::pattern_ppm;
    std::string s = image("C;LoadPPMBlob;B=1;" + b64_of(pattern_ppm(128, 128, 5)));
    for (int k = 0; k < k_small_pastes; ++k)
        s += image("P;Paste;B=1;ZX=8;ZY=8;DX=" + std::to_string(k));
    return {{0ms, s + image("P;Copy;B=0"), nullptr}};
}

void small_pastes_all_drawn(const std::string &, int, const round_figures &f) {
    EXPECT_EQ(f.dropped_lines(), 0u);
    constexpr int last = k_small_pastes - 1;
    EXPECT_EQ(linux_vidkit_get_pixel_width(), 1024 + last);
    size_t wrong = 0;
    for (int k = 0; k < 128; ++k) {
        wrong += slot_at(0, 0, 8 * k) != picture_at(5, 0, k);
        wrong += slot_at(0, last + 8 * k, 8 * k) != picture_at(5, k, k);
    }
    EXPECT_EQ(wrong, 0u) << "a paste is missing, or the last one is not on top";
}

// A layer of 8192 x 8192 pixels (a 128 x 128 picture pasted 64 times larger), copied into the
// two slots twenty times in one batch: each copy reads a quarter of a gigabyte from the layer,
// which the host's screen copy must not wait for, and each slot ends with the whole layer.
std::vector<timed_piece> large_layer_copies(const std::string &, int) {
    using image_background::b64_of;
    using image_background::pattern_ppm;
    std::string s = image("C;LoadPPMBlob;B=1;" + b64_of(pattern_ppm(128, 128, 6))) +
                    image("P;Paste;B=1;ZX=64;ZY=64");
    for (int k = 0; k < 20; ++k)
        s += image("P;Copy;B=" + std::to_string(k % 2));
    return {{0ms, s, nullptr}};
}

void large_layer_copied(const std::string &, int, const round_figures &) {
    size_t wrong = 0;
    for (unsigned n = 0; n < 2; ++n) {
        ASSERT_NE(image_slot(n), nullptr) << "slot " << n;
        EXPECT_EQ(image_slot(n)->img_width, 8192u);
        EXPECT_EQ(image_slot(n)->img_height, 8192u);
        for (int k = 0; k < 128; ++k)
            wrong += slot_at(n, 64 * uint32_t(k) + 63, 64 * uint32_t(127 - k)) !=
                     picture_at(6, k, 127 - k);
    }
    EXPECT_EQ(wrong, 0u);
}

// What one processing call may do with pixels: what the batch may do where it is processed, the
// band of a drawing or a Copy the stream waited for, and the first band of a Copy begun when the
// batch had less than a band left. Doing the work the stream should wait for, or dropping what a
// replay cannot wait for, takes the whole picture or layer into one call.
constexpr uint64_t k_batch_pixels = IMAGE_BATCH_PIXELS + 2 * IMAGE_BAND_PIXELS;
// Where only a large drawing and large Copies are put and read in bands: the last band of one and
// the first of the next.
constexpr uint64_t k_two_bands = 2 * IMAGE_BAND_PIXELS;

const hostile_row k_rows[] = {
    {"CopyRace", false, 10, 60s, 0, 0, false, copy_race, copy_race_ends_in_order},
    {"TenLoadsOfATwoGigahertzFile", false, 1, 60s, 0, 0, false,
     [](const std::string &cache, int) { return ten_ghz_loads(cache, false); }, ghz_loaded},
    {"TenLoadBlobsOfATwoGigahertzFile", false, 1, 60s, 0, 0, false,
     [](const std::string &cache, int) { return ten_ghz_loads(cache, true); }, ghz_loaded},
    {"HundredSynthsInsideTheBudget", false, 1, 60s, 0, 0, true,
     [](const std::string &, int) {
         std::string s;
         for (int n = 0; n < 100; ++n)
             s += a("Synth;S=" + std::to_string(n) + ";W=SIN;F=" + std::to_string(hundred_hz(n)) +
                    ";T=3000");
         return std::vector<timed_piece>{{0ms, s, nullptr}};
     },
     [](const std::string &, int, const round_figures &f) {
         EXPECT_EQ(f.dropped_lines(), 0u);
         std::vector<int> slots;
         for (int n = 0; n < 100; ++n) {
             EXPECT_EQ(audio_apc_patch_frames(n), 132300u) << "slot " << n;
             slots.push_back(n);
         }
         EXPECT_EQ(
             wrong_samples(slots, [](int n) { return tone(TONE_SIN, hundred_hz(n), 132300); }), 0u);
     }},
    {"LargeStoreThenHundredSmallOnes", false, 1, 60s, 0, 0, true,
     [](const std::string &, int) {
         const std::string big = noise(size_t(30) << 20, 0);
         std::string s = apc("Quillex:C;S;big.bin;" + b64(big.data(), big.size()));
         for (int k = 1; k <= 100; ++k) {
             const std::string small = noise(600, uint32_t(k));
             s += apc("Quillex:C;S;small" + std::to_string(k) + ".bin;" +
                      b64(small.data(), small.size()));
         }
         return std::vector<timed_piece>{{0ms, s, nullptr}};
     },
     [](const std::string &cache, int, const round_figures &f) {
         EXPECT_EQ(f.dropped_lines(), 0u);
         // The files are read once the host connection is gone, so nothing is pending.
         quillex_disconnect();
         EXPECT_TRUE(file_bytes(cache + "/big.bin") == noise(size_t(30) << 20, 0));
         size_t missing = 0;
         for (int k = 1; k <= 100; ++k)
             missing += file_bytes(cache + "/small" + std::to_string(k) + ".bin") !=
                        noise(600, uint32_t(k));
         EXPECT_EQ(missing, 0u);
     }},
    {"ImageCommandsFindingTheBoundFull", false, 2, 60s, k_batch_pixels, 0, true, image_drops,
     image_drops_logged},
    {"ImageWorkReplayedByMacros", false, 1, 60s, k_batch_pixels, 0, true, replayed_pastes,
     replayed_pastes_bounded},
    {"CopiesReplayedByAMacro", false, 1, 60s, k_batch_pixels, 0, true, replayed_copies,
     replayed_copies_bounded},
    {"LargeCopiesReplayedByMacros", false, 1, 60s, k_batch_pixels, 0, true, replayed_large_copies,
     replayed_large_copies_dropped},
    {"FileReadsReplayedByMacros", false, 2, 60s, k_batch_pixels, 0, true, replayed_file_reads,
     replayed_file_reads_bounded},
    {"SmallPastesFillingBatches", false, 1, 60s, k_batch_pixels, 0, true, small_pastes,
     small_pastes_all_drawn},
    // Its bands go into fresh memory, dear on some machines: 1280 calls took over two minutes on
    // two loaded cores, so it gets a deadline for a hang, not for a speed.
    {"CopiesOfALargeLayer", true, 1, 900s, k_two_bands, 0, false, large_layer_copies,
     large_layer_copied},
    // Past the budget: twelve three-minute clips, of which four fit; once the first has been
    // queued and flushed, one more fits and the three after it do not. Two runs of drops.
    {"SynthsPastTheBudget", true, 1, 60s, 0, 200, true,
     [](const std::string &, int) {
         std::string twelve, four;
         for (int n = 0; n < 16; ++n)
             (n < 12 ? twelve : four) += a("Synth;S=" + std::to_string(n) + ";W=SILENCE;T=180000");
         auto made = [] { return media_idle(MEDIA_SOUND); };
         return std::vector<timed_piece>{
             {0ms, twelve, nullptr},
             {100ms, a("Queue;C=2;S=0") + a("Flush;C=2"), made},
             {100ms, four, made},
         };
     },
     [](const std::string &, int, const round_figures &f) {
         EXPECT_EQ(f.dropped_lines(), 2u) << "one line for each run of drops";
         for (int n = 0; n < 16; ++n)
             EXPECT_EQ(audio_apc_patch_frames(n), n == 0 || (n > 3 && n != 12) ? 0 : THREE_MINUTES)
                 << "slot " << n;
     }},
    // A three-minute WAV in the cache (31.75 MB), loaded into one slot 120 times, one Load every
    // 25 ms: what the loads hold stays bounded, and the slot ends with the file's frames.
    {"HundredTwentyLoadsOfALargeFile", true, 1, 120s, 0, 450, false,
     [](const std::string &cache, int) {
         write_file(cache + "/big.wav", wav_string(ramp_pcm(THREE_MINUTES)));
         std::vector<timed_piece> pieces;
         for (int k = 0; k < 120; ++k)
             pieces.push_back({25ms, a("Load;S=1;big.wav"), nullptr});
         return pieces;
     },
     [](const std::string &, int, const round_figures &) {
         EXPECT_EQ(audio_apc_patch_frames(1), THREE_MINUTES);
         EXPECT_EQ(wrong_samples({1}, [](int) { return ramp_pcm(THREE_MINUTES); }), 0u);
     }},
};

std::vector<hostile_row> rows_of_this_build() {
    std::vector<hostile_row> rows;
    for (const hostile_row &row : k_rows)
        if (row.slow == bool(QX_HOSTILE_SLOW))
            rows.push_back(row);
    return rows;
}

class MediaHostile : public MediaBackground, public ::testing::WithParamInterface<hostile_row> {};

// Each round plays its stream on a new connection while the host copies the screen, until the
// screen shows the round's end and every command has been carried out; the connection then
// ends, which forgets the session's clips and leaves nothing counted against the bounds.
TEST_P(MediaHostile, StreamKeepsItsBounds) {
    const hostile_row &row = GetParam();
    quillex_set_apc_audio_enabled(1);
    for (int round = 0; round < row.rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<timed_piece> pieces = row.stream(cache_, round);
        const std::string end = "end of round " + std::to_string(round);
        pieces.push_back({0ms, "\x1b[H\x1b[2J" + end, nullptr});
        round_figures f;
        {
            std::unique_ptr<stderr_lines> err;
            if (row.reads_log)
                err = std::make_unique<stderr_lines>();
            reset_peak_rss();
            f.hold = process_while_copying(
                std::move(pieces),
                [&end] {
                    return screen_row(1, int(end.size())) == end && audio_apc_deferred() == 0 &&
                           background_idle();
                },
                deadline(row));
            f.peak_rss_mb = peak_rss_mb();
            if (err != nullptr)
                f.log = err->lines();
        }
        printf("%s round %d: %zu screen copies, longest %.1f ms; longest processing call %.1f ms "
               "of CPU; in one call at most %llu pixels, %llu clip steps and %llu file bytes, "
               "during one screen copy %llu pixels, %llu cache files read; peak RSS %.0f MB; %zu "
               "lines of drops\n",
               row.name, round, f.hold.copy_ms.size(), f.hold.longest(), f.hold.call_cpu_ms,
               static_cast<unsigned long long>(f.hold.most_pixels),
               static_cast<unsigned long long>(f.hold.most_media.steps),
               static_cast<unsigned long long>(f.hold.most_media.bytes),
               static_cast<unsigned long long>(f.hold.copy_pixels),
               static_cast<unsigned long long>(f.hold.most.files_read), f.peak_rss_mb,
               f.dropped_lines());
        for (const std::string &line : f.log)
            if (line.find("Quillex-APC") != std::string::npos)
                printf("  %s\n", line.c_str());
        ASSERT_TRUE(f.hold.done) << "the stream was not carried out in time";
        // No call makes more clip frames or decodes more sound samples, nor reads, decodes or
        // writes more bytes, than one batch may where the stream is processed.
        EXPECT_LE(f.hold.most_media.steps, AUDIO_INLINE_STEPS) << "clip work done in one call";
        EXPECT_LE(f.hold.most_media.bytes, AUDIO_INLINE_BYTES + CACHE_INLINE_STORE_B64)
            << "file bytes done in one call";
        // A screen copy waits for the call in progress (the next one gives way to it), and one
        // more may begin before its figure is read: what it waited for is counted, not timed.
        if (row.call_pixels > 0) {
            EXPECT_LE(f.hold.most_pixels, row.call_pixels) << "pixels done in one call";
            EXPECT_LE(f.hold.copy_pixels, 2 * row.call_pixels)
                << "pixels done while one screen copy waited";
        }
        if (!k_sanitized && row.peak_rss_mb > 0) {
            EXPECT_LT(f.peak_rss_mb, row.peak_rss_mb);
        }
        row.check(cache_, round, f);
        // The session's end frees every clip and stops every job without waiting for it: once
        // the jobs it stopped have ended, nothing stays counted.
        quillex_disconnect();
        settle_background();
        EXPECT_EQ(audio_apc_budget_used(), 0u);
        EXPECT_EQ(media_held(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, MediaHostile, ::testing::ValuesIn(rows_of_this_build()),
                         [](const ::testing::TestParamInfo<hostile_row> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
