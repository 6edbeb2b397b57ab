// Hostile streams that made the bridge lock wait for something slow, played through the bridge by
// a loopback peer while a host thread copies the screen every 2 ms and a UI thread calls exports
// that take the lock every 5 ms: replies to a peer that never reads (a macro replaying an
// answered query, device-attribute queries cut into runs by tiny QUARN frames), a macro of audio
// commands that flooded the log, a macro of stores into a full cache, a hang-up right after a
// large store, cache commands right behind one (from the bridge's feed, and from a host's own
// write to the engine), lists of the cache (walked under the lock, a macro replaying them by the
// hundred), and replayed lists behind a store.
//
// Each flood is judged against the same work in the same run, played to a peer that reads (or,
// for the log, with a string that logs nothing): a wait on the network under the lock held every
// call a second, which the copies would show ten times over; and every host call gets the lock
// within one hold, counted by the bridge as the holds that began while it waited. The stores and
// lists are judged by what waits for what: a job holds the cache queue, so the store cannot have
// been written, nor the list walked, while the hang-up, or the stream's pause at the command, is
// looked at; and the walks a replay makes are counted.
#include <dirent.h>
#include <glob.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/hostile_streams.h"
#include "media_hold_util.h"
#include "stderr_lines.h"

namespace {

using namespace media_hold;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool k_sanitized = true; // times say little there, and large streams take long
#else
constexpr bool k_sanitized = false;
#endif

double ms_since(clock_type::time_point t) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

// A peer that sends `bytes` at once and then keeps the connection until stop. One that reads keeps
// what it receives; one that does not never reads a byte, and its receive buffer is made small
// before the connection is made, so that what the bridge sends to it piles up in the bridge.
class stream_peer {
  public:
    stream_peer(std::string bytes, bool reads) : state_(std::make_shared<state>()) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (!reads) {
            int small = 4096;
            setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(listen_fd_, 1) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, bytes = std::move(bytes), reads, st = state_] {
            if (!wait_readable(listen_fd_, 10000))
                return;
            const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            send_text(fd, bytes);
            const auto limit = clock_type::now() + 120s;
            std::vector<char> buf(65536);
            while (!st->stop.load() && clock_type::now() < limit) {
                if (!reads) {
                    std::this_thread::sleep_for(5ms);
                    continue;
                }
                if (!wait_readable(fd, 20))
                    continue;
                const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
                if (n <= 0)
                    break;
                std::lock_guard<std::mutex> guard(st->mutex);
                st->received.append(buf.data(), size_t(n));
            }
            close(fd);
        });
    }
    ~stream_peer() {
        state_->stop.store(true);
        if (thread_.joinable())
            thread_.join();
        close(listen_fd_);
    }
    stream_peer(const stream_peer &) = delete;
    stream_peer &operator=(const stream_peer &) = delete;
    uint16_t port() const { return port_; }
    std::string received() const {
        std::lock_guard<std::mutex> guard(state_->mutex);
        return state_->received;
    }

  private:
    struct state {
        std::atomic<bool> stop{false};
        std::mutex mutex;
        std::string received;
    };
    std::shared_ptr<state> state_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// A host thread copying the screen every 2 ms, keeping when each copy ended and how long it
// waited.
class timed_copier {
  public:
    timed_copier() : thread_([this] { run(); }) {}
    ~timed_copier() { finish(); }
    void finish() {
        if (thread_.joinable()) {
            stop_.store(true);
            thread_.join();
        }
    }
    // Copies that ended between a and b.
    size_t ended_between(clock_type::time_point a, clock_type::time_point b) const {
        std::lock_guard<std::mutex> guard(mutex_);
        return size_t(std::count_if(copies_.begin(), copies_.end(),
                                    [&](const copy &c) { return c.end >= a && c.end <= b; }));
    }
    double longest_ms() const {
        std::lock_guard<std::mutex> guard(mutex_);
        double longest = 0;
        for (const copy &c : copies_)
            longest = std::max(longest, c.ms);
        return longest;
    }

  private:
    struct copy {
        clock_type::time_point end;
        double ms;
    };
    void run() {
        std::vector<uint32_t> words(80 * 25), fg(80 * 25), bg(80 * 25);
        while (!stop_.load()) {
            const auto t0 = clock_type::now();
            quillex_get_screen_buffer_rgb(words.data(), fg.data(), bg.data(), 80 * 25);
            const auto t1 = clock_type::now();
            {
                std::lock_guard<std::mutex> guard(mutex_);
                copies_.push_back({t1, std::chrono::duration<double, std::milli>(t1 - t0).count()});
            }
            std::this_thread::sleep_for(2ms);
        }
    }
    mutable std::mutex mutex_;
    std::vector<copy> copies_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Holds the queue it runs on until released or cancelled (or 20 s have passed): what is queued
// behind it waits.
class queue_holder : public media_job {
  public:
    media_queue run() override {
        std::unique_lock<std::mutex> lock(mutex_);
        running_ = true;
        cv_.notify_all();
        const auto limit = clock_type::now() + 20s;
        while (!released_ && !cancelled() && clock_type::now() < limit)
            cv_.wait_for(lock, 1ms);
        return MEDIA_DONE;
    }
    void release() {
        std::lock_guard<std::mutex> guard(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    bool wait_running() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, 10s, [this] { return running_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool running_ = false, released_ = false;
};

std::shared_ptr<queue_holder> hold_queue(media_queue q) {
    auto holder = std::make_shared<queue_holder>();
    EXPECT_TRUE(media_submit(q, holder));
    EXPECT_TRUE(holder->wait_running());
    return holder;
}

bool wait_idle(media_queue q, std::chrono::seconds limit) {
    const auto end = clock_type::now() + limit;
    while (!media_idle(q) && clock_type::now() < end)
        std::this_thread::sleep_for(1ms);
    return media_idle(q);
}

std::string md5_of(const std::string &bytes) {
    md5_context ctx;
    MD5_open(&ctx);
    MD5_digest(&ctx, bytes.data(), bytes.size());
    unsigned char digest[16];
    MD5_close(&ctx, digest);
    char hex[33];
    MD5_hex(hex, digest);
    return hex;
}

// The size of the file at path; -1 when there is none.
long long file_size(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (long long)(st.st_size) : -1;
}

const std::string k_end = "end of stream";
std::string ended(const std::string &stream) { return stream + "\x1b[H\x1b[2J" + k_end; }

// What one play of a stream showed.
struct flood_figures {
    bool done = false;
    double longest_copy_ms = 0, longest_call_ms = 0, longest_call_cpu_ms = 0;
    double longest_ui_ms = 0;
    uint64_t overtaken = 0;       // holds begun while one host call waited, at most
    std::vector<std::string> log; // standard error, the session's end included
    size_t log_bytes() const {
        size_t n = 0;
        for (const std::string &l : log)
            n += l.size() + 1;
        return n;
    }
    size_t lines_with(const std::string &text) const {
        return size_t(std::count_if(log.begin(), log.end(), [&](const std::string &l) {
            return l.find(text) != std::string::npos;
        }));
    }
};

class HostileWaits : public MediaBackground {
  protected:
    void SetUp() override {
        MediaBackground::SetUp();
        quillex_clear_screen();
    }
    // Processes until the screen shows the stream's end and nothing more waits to be read
    // (false when `limit` passed first). The screen is cleared first, so the end is this one's.
    static bool process_to_end(std::chrono::seconds limit = 60s) {
        const auto deadline = clock_type::now() + limit;
        for (;;) {
            if (screen_row(1, int(k_end.size())) == k_end && quillex_data_waiting() == 0)
                return true;
            if (clock_type::now() >= deadline)
                return false;
            quillex_wait_for_data(10);
            quillex_process_data();
        }
    }
    // Plays the stream and processes it while the host copies the screen, until the screen shows
    // the stream's end and nothing more waits, or `limit` passes; then the session ends (inside
    // the log's capture, so that the lines written at its end are kept).
    flood_figures play(const std::string &stream, bool reads, std::chrono::seconds limit) {
        flood_figures f;
        quillex_clear_screen();
        stderr_lines err;
        {
            stream_peer peer(stream, reads);
            if (!connect_raw(peer.port())) {
                ADD_FAILURE() << "no connection";
                return f;
            }
            timed_copier copier;
            ui_thread ui(80, 24);
            (void)bridge_take_overtaken_max();
            const auto deadline = clock_type::now() + limit;
            while (clock_type::now() < deadline && !f.done) {
                quillex_wait_for_data(10);
                const auto t0 = clock_type::now();
                const double c0 = thread_cpu_ms();
                quillex_process_data();
                f.longest_call_cpu_ms = std::max(f.longest_call_cpu_ms, thread_cpu_ms() - c0);
                f.longest_call_ms = std::max(f.longest_call_ms, ms_since(t0));
                f.done = screen_row(1, int(k_end.size())) == k_end && quillex_data_waiting() == 0;
            }
            copier.finish();
            ui.finish();
            f.longest_copy_ms = copier.longest_ms();
            f.longest_ui_ms = ui.longest_ms();
            f.overtaken = bridge_take_overtaken_max();
            quillex_disconnect();
        }
        f.log = err.lines();
        return f;
    }
};

// ---- Floods: each played twice, the second time as the row says, the first as its baseline

struct flood_row {
    const char *name;
    std::string (*baseline)(); // the same work, played to a peer that reads
    std::string (*stream)();
    bool reads; // the peer of the stream reads
    void (*check)(const flood_figures &base, const flood_figures &f);
    // Made ready after the baseline and before the stream (may be NULL): given the cache folder.
    void (*prepare)(const std::string &cache);
};

void PrintTo(const flood_row &row, std::ostream *os) { *os << row.name; }

// Replays in one call of a megabyte of strings each: four of them (two in a sanitized build).
constexpr int k_replays = k_sanitized ? 2 : 4;

// A megabyte of QUARN queries replayed in one call, while the host's modules make the answer 430
// bytes long: 45 thousand replies, 20 MB of them.
std::string replayed_queries() {
    quillex_quarn_set_modules(std::string(400, 'm').c_str());
    const std::string query = apc("Vantrel:QUARN;Query");
    return ended(macro(0, query, int((size_t(1) << 20) / query.size())) + invoke(0));
}

// Nine device-attribute queries, then a QUARN frame of one byte, which ends the run of terminal
// bytes: 3 MB of them (1 MB in a sanitized build) ask for 15 MB of replies in many short runs.
std::string framed_queries() {
    std::string group;
    for (int k = 0; k < 9; ++k)
        group += "\x1b[c";
    group += "\x1b_Vantrel:QUARN;Bin;x\x1b\\";
    const size_t total = k_sanitized ? size_t(1) << 20 : size_t(3) << 20;
    std::string s;
    s.reserve(total + group.size());
    while (s.size() < total)
        s += group;
    return ended(s);
}

// A macro of OSC 800 audio commands of 8 bytes, a megabyte of them, replayed four times over in
// one call (twice in a sanitized build): half a million commands from 69 bytes. Its baseline replays a string that logs nothing.
std::string osc_macro(const char *osc) {
    std::string s = macro(0, osc, 131071);
    for (int k = 0; k < k_replays; ++k)
        s += invoke(0);
    return ended(s);
}
std::string audio_commands() { return osc_macro("\x1b]800;x\x07"); }
std::string silent_strings() { return osc_macro("\x1b]799;x\x07"); }

// A wait on the network under the lock held a call for a second at least: the longest copy would
// wait that long, and far longer than the same work took where the peer read.
void no_wait_on_the_peer(const flood_figures &base, const flood_figures &f) {
    if (k_sanitized)
        return;
    EXPECT_LT(f.longest_copy_ms, std::max(1000.0, 10 * base.longest_call_ms))
        << "the baseline's longest call took " << base.longest_call_ms << " ms";
}

// The replies past the queue are dropped, and logged a run at a time. A peer that never reads
// still takes a little now and then (its kernel squeezes what it holds to make room), which ends
// a run; what must not happen is a line for every reply.
void replies_dropped_a_run_at_a_time(const flood_figures &base, const flood_figures &f) {
    no_wait_on_the_peer(base, f);
    size_t lines = 0, dropped = 0;
    for (const std::string &l : f.log) {
        unsigned long n = 0;
        if (sscanf(l.c_str(), "conn: %lu repl", &n) == 1 &&
            l.find("dropped: it did not take the replies before") != std::string::npos) {
            ++lines;
            dropped += n;
        }
    }
    EXPECT_GE(dropped, 1000u) << "the replies did not go past the queue";
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines * 100, dropped) << lines << " lines for " << dropped << " drops";
}

// The flood wrote 62 MB where every command logged its lines; the lines it writes now cost its
// call little beside the same replay of strings that log nothing.
void log_bounded(const flood_figures &base, const flood_figures &f) {
    EXPECT_LT(f.log_bytes(), size_t(1) << 20);
    EXPECT_LE(f.lines_with("android_audio_command CALLED"), 4u);
    EXPECT_GE(f.lines_with("android_audio_command calls: "), 1u) << "the run was not counted";
    if (!k_sanitized) {
        EXPECT_LT(f.longest_call_cpu_ms, 10 * base.longest_call_cpu_ms + 20);
    }
    no_wait_on_the_peer(base, f);
}

// A macro replaying a small store a thousand times, then a list of its file, which waits until
// every store before it is finished: into a cache that is full, every store is refused.
constexpr int k_stores = 1000;
std::string replayed_stores() {
    const std::string s = apc("Quillex:C;S;r.bin;" + std::string(40, 'A'));
    return ended(macro(0, s, k_stores) + invoke(0) + apc("Quillex:C;L;r.bin"));
}

// A file that takes no room on the disk but counts its whole length: the cache is over its bound.
void fill_cache(const std::string &cache) {
    mkdir(cache.c_str(), 0700);
    const std::string path = cache + "/full.bin";
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ftruncate(fileno(f), off_t(CACHE_CAP_BYTES)), 0);
    fclose(f);
}

// A few refusals are logged whole; the rest are counted, and the count is written by the time the
// session has ended, whether or not the remote ever stores again: the lines shown and the counts
// add up to every refusal.
void refusals_counted(const flood_figures &base, const flood_figures &f) {
    no_wait_on_the_peer(base, f);
    const size_t shown = f.lines_with("cache store of 30 bytes refused");
    size_t not_logged = 0;
    for (const std::string &l : f.log) {
        const size_t at = l.find("cache stores refused (cache full): ");
        unsigned long total = 0, left = 0;
        if (at != std::string::npos &&
            sscanf(l.c_str() + at, "cache stores refused (cache full): %lu in the run, %lu not",
                   &total, &left) == 2)
            not_logged += left;
    }
    EXPECT_LE(shown, 4u);
    EXPECT_EQ(shown + not_logged, size_t(k_stores));
}

const flood_row k_floods[] = {
    {"ReplayedQueryToAPeerThatNeverReads", replayed_queries, replayed_queries, false,
     replies_dropped_a_run_at_a_time, nullptr},
    {"FramedDeviceAttributeQueriesToAPeerThatNeverReads", framed_queries, framed_queries, false,
     replies_dropped_a_run_at_a_time, nullptr},
    {"MacroOfAudioCommands", silent_strings, audio_commands, true, log_bounded, nullptr},
    {"MacroOfStoresIntoAFullCache", replayed_stores, replayed_stores, true, refusals_counted,
     fill_cache},
};

class HostileFloods : public HostileWaits, public ::testing::WithParamInterface<flood_row> {};

TEST_P(HostileFloods, StreamRunsToItsEndWithoutWaiting) {
    const flood_row &row = GetParam();
    const flood_figures base = play(row.baseline(), true, 60s);
    ASSERT_TRUE(base.done) << "the baseline was not processed in time";
    if (row.prepare != nullptr)
        row.prepare(cache_);
    const flood_figures f = play(row.stream(), row.reads, 60s);
    printf("%s: baseline longest call %.1f ms (%.1f ms of CPU), copy %.1f ms; stream longest call "
           "%.1f ms (%.1f ms of CPU), copy %.1f ms, UI call %.1f ms (holds begun while a host "
           "call waited: %llu); %zu lines, %zu bytes of log\n",
           row.name, base.longest_call_ms, base.longest_call_cpu_ms, base.longest_copy_ms,
           f.longest_call_ms, f.longest_call_cpu_ms, f.longest_copy_ms, f.longest_ui_ms,
           static_cast<unsigned long long>(f.overtaken), f.log.size(), f.log_bytes());
    for (const std::string &line : f.log)
        if (line.find("dropped") != std::string::npos ||
            line.find("in the run") != std::string::npos)
            printf("  %s\n", line.c_str());
    ASSERT_TRUE(f.done) << "the stream was not processed to its end in time";
    EXPECT_LE(f.overtaken, OVERTAKEN_MAX) << "a host call waited for more than a hold";
    row.check(base, f);
}

INSTANTIATE_TEST_SUITE_P(Streams, HostileFloods, ::testing::ValuesIn(k_floods),
                         [](const ::testing::TestParamInfo<flood_row> &info) {
                             return std::string(info.param.name);
                         });

// ---- A large store, and what comes right after it

// 45 MB, as a board would send a large file (8 MB in a sanitized build).
const size_t k_large = k_sanitized ? size_t(8) << 20 : size_t(45) << 20;

std::string store(const std::string &name, const std::string &bytes) {
    return apc("Quillex:C;S;" + name + ";" + b64(bytes.data(), bytes.size()));
}

// Watches the file at path until stopped: every size its name showed that is neither "absent"
// nor `whole` bytes.
class size_watcher {
  public:
    size_watcher(std::string path, long long whole)
        : thread_([this, path = std::move(path), whole] {
              while (!stop_.load()) {
                  const long long n = file_size(path);
                  if (n != -1 && n != whole) {
                      std::lock_guard<std::mutex> guard(mutex_);
                      partial_.push_back(n);
                  }
                  std::this_thread::sleep_for(200us);
              }
          }) {}
    ~size_watcher() { stop(); }
    std::vector<long long> stop() {
        if (thread_.joinable()) {
            stop_.store(true);
            thread_.join();
        }
        std::lock_guard<std::mutex> guard(mutex_);
        return partial_;
    }

  private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<long long> partial_;
    std::thread thread_;
};

// Temporary files a store left in the cache.
size_t leftovers(const std::string &dir) {
    size_t n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            n += strncmp(e->d_name, ".qx-store-", 10) == 0;
        closedir(d);
    }
    return n;
}

// A hang-up right after a large store does not wait for it: the store is still behind the job
// that holds the cache queue when the disconnect has returned, and the next session connects and
// stores meanwhile. The store is finished off the lock, and its file's name shows it whole or
// not at all, never half-written. The library's end, by contrast, cancels a store not yet
// written: nothing of it is left, not even a temporary file.
TEST_F(HostileWaits, HangUpRightAfterALargeStoreDoesNotWaitForIt) {
    const std::string big = noise(k_large, 1), small = noise(600, 2);
    const std::string path = cache_ + "/big.bin";
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "disconnect");
        quillex_clear_screen();
        std::shared_ptr<queue_holder> holder = hold_queue(MEDIA_CACHE);
        size_watcher watcher(path, (long long)(big.size()));
        {
            stream_peer peer(ended(store("big.bin", big)), true);
            ASSERT_TRUE(connect_raw(peer.port()));
            timed_copier copier;
            ASSERT_TRUE(process_to_end());
            if (destroy) {
                quillex_destroy();
                ASSERT_EQ(quillex_init(), 1);
            } else {
                quillex_disconnect();
            }
        }
        if (destroy) {
            EXPECT_TRUE(media_idle(MEDIA_CACHE)) << "the library's end left work running";
            EXPECT_EQ(file_size(path), -1) << "the cancelled store left its file";
            EXPECT_EQ(leftovers(cache_), 0u);
            EXPECT_TRUE(watcher.stop().empty());
            continue;
        }
        EXPECT_FALSE(media_idle(MEDIA_CACHE)) << "the hang-up waited for the store";
        EXPECT_EQ(file_size(path), -1) << "the store was written before its queue was let go";
        // The next session connects and stores while the last one's store waits.
        {
            quillex_clear_screen();
            stream_peer peer(ended(store("small.bin", small)), true);
            ASSERT_TRUE(connect_raw(peer.port()));
            EXPECT_TRUE(process_to_end());
            holder->release();
            ASSERT_TRUE(wait_idle(MEDIA_CACHE, 120s));
            quillex_disconnect();
        }
        EXPECT_TRUE(watcher.stop().empty()) << "the file's name showed it half-written";
        EXPECT_TRUE(audio_test::read_file(path) == std::vector<uint8_t>(big.begin(), big.end()));
        EXPECT_TRUE(audio_test::read_file(cache_ + "/small.bin") ==
                    std::vector<uint8_t>(small.begin(), small.end()))
            << file_size(cache_ + "/small.bin");
        EXPECT_EQ(leftovers(cache_), 0u);
        // The second round stores under another name.
        unlink(path.c_str());
    }
}

// A command that reads the cache right behind a large store waits for the store with the lock
// free: the stream pauses at the command while the store is held behind a job on the cache
// queue, the host's screen copies go on meanwhile, and once the store is written the command
// finds the file: the Show shows it, the list lists it with its sum, a header names it.
struct reader_row {
    const char *name;
    std::string command;
    bool replies; // the peer gets a reply to it
    // What the host and the peer got once the stream ended, for the stored file's path and sum.
    void (*check)(const std::string &path, const std::string &md5, const std::string &replies);
};

void PrintTo(const reader_row &row, std::ostream *os) { *os << row.name; }

const reader_row k_readers[] = {
    // (The clear screen that ends the stream hides it again.)
    {"Show", apc("Vantrel:Pic;Show;id=1;name=big.bin;rect=1,1,10,10"), false,
     [](const std::string &path, const std::string &, const std::string &) {
         EXPECT_EQ(drain(quillex_pic_poll),
                   (std::vector<std::string>{"Show;id=1;rect=1,1,10,10;path=" + path, "HideAll"}));
     }},
    {"List", apc("Quillex:C;L"), true,
     [](const std::string &, const std::string &md5, const std::string &replies) {
         EXPECT_NE(replies.find("\x1b_Quillex:C;L\nbig.bin\t" + md5 + "\n"), std::string::npos)
             << replies.substr(0, 200);
     }},
    // A pattern is read from the command's text once the store is written.
    {"ListOfAPattern", apc("Quillex:C;L;big.*"), true,
     [](const std::string &, const std::string &md5, const std::string &replies) {
         EXPECT_NE(replies.find("\x1b_Quillex:C;L\nbig.bin\t" + md5 + "\n\x1b\\"),
                   std::string::npos)
             << replies.substr(0, 200);
     }},
    {"UiHeader", apc("Driftmark:UI;Banner;hdr=big.bin"), false,
     [](const std::string &path, const std::string &, const std::string &) {
         EXPECT_EQ(drain(quillex_ui_poll), std::vector<std::string>{"Banner;path=" + path});
     }},
};

class CacheReaders : public HostileWaits, public ::testing::WithParamInterface<reader_row> {};

TEST_P(CacheReaders, WaitBehindALargeStoreWithTheLockFree) {
    const reader_row &row = GetParam();
    const std::string big = noise(k_large, 3);
    std::shared_ptr<queue_holder> holder = hold_queue(MEDIA_CACHE);
    stream_peer peer(ended(store("big.bin", big) + row.command), true);
    ASSERT_TRUE(connect_raw(peer.port()));
    timed_copier copier;
    bool paused = false, shown_early = false;
    clock_type::time_point pause_start, released;
    size_t copies_while_paused = 0;
    const auto start = clock_type::now(), deadline = start + 120s;
    bool done = false;
    while (!done && clock_type::now() < deadline) {
        quillex_wait_for_data(10);
        quillex_process_data();
        const bool end_shown = screen_row(1, int(k_end.size())) == k_end;
        if (!paused && apc_deferred() == APC_DEFERRED_BUSY) {
            paused = true;
            pause_start = clock_type::now();
        }
        // The store is let go 300 ms into the pause (or, when the stream never pauses, after 10 s).
        if (holder != nullptr &&
            (paused ? ms_since(pause_start) >= 300 : ms_since(start) >= 10000)) {
            released = clock_type::now();
            shown_early = end_shown;
            copies_while_paused = copier.ended_between(pause_start, released);
            holder->release();
            holder.reset();
        }
        done = holder == nullptr && end_shown && apc_deferred() == APC_DEFERRED_NONE &&
               (!row.replies || peer.received().find("\x1b\\") != std::string::npos);
    }
    copier.finish();
    if (holder != nullptr)
        holder->release();
    ASSERT_TRUE(paused) << "the stream did not wait at the command";
    EXPECT_FALSE(shown_early) << "the stream went past the command before the store was written";
    // Copies every 2 ms for 300 ms; none got in where the command waited under the lock.
    EXPECT_GE(copies_while_paused, 10u);
    ASSERT_TRUE(done) << "the stream was not carried out in time";
    row.check(cache_ + "/big.bin", md5_of(big), peer.received());
}

// The same commands fed to the engine by a host's own write rather than the bridge's feed: that
// write cannot stop after the command, so the command waits where it stands until the store is
// written (here, until another thread lets the store go), then runs on its own text whole.
TEST_P(CacheReaders, FedOutsideTheStreamWaitWhereTheyStand) {
    const reader_row &row = GetParam();
    const std::string stored = noise(1000, 4);
    std::shared_ptr<queue_holder> holder = hold_queue(MEDIA_CACHE);
    stream_peer peer(ended(store("big.bin", stored)), true);
    ASSERT_TRUE(connect_raw(peer.port()));
    ASSERT_TRUE(process_to_end());
    ASSERT_FALSE(media_idle(MEDIA_CACHE));
    drain_all();
    std::atomic<bool> let_go{false};
    std::thread releaser([&] {
        std::this_thread::sleep_for(200ms);
        let_go.store(true);
        holder->release();
    });
    // The clear screen after it, as in the stream above.
    const std::string bytes = row.command + "\x1b[H\x1b[2J";
    halcy_write(g_halcy, bytes.data(), int(bytes.size()), nullptr, 0, nullptr);
    const bool waited = let_go.load();
    releaser.join();
    EXPECT_TRUE(waited) << "the command did not wait for the store";
    const auto end = clock_type::now() + 10s;
    while (row.replies && peer.received().find("\x1b\\") == std::string::npos &&
           clock_type::now() < end)
        std::this_thread::sleep_for(5ms);
    row.check(cache_ + "/big.bin", md5_of(stored), peer.received());
}

INSTANTIATE_TEST_SUITE_P(Commands, CacheReaders, ::testing::ValuesIn(k_readers),
                         [](const ::testing::TestParamInfo<reader_row> &info) {
                             return std::string(info.param.name);
                         });

// ---- Lists: the cache queue's work, with the stream waiting at the command

// The reply a list of the pattern gives, made independently: glob(3) over the cache, in its order,
// each file's base name and the MD5 of its content.
std::string expected_list(const std::string &cache, const std::string &pattern) {
    std::string reply = "\x1b_Quillex:C;L\n";
    glob_t g{};
    if (glob((cache + "/" + pattern).c_str(), GLOB_MARK, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) {
            const std::string path = g.gl_pathv[i];
            if (path.back() == '/')
                continue;
            const std::vector<uint8_t> bytes = audio_test::read_file(path);
            reply += path.substr(path.rfind('/') + 1) + "\t" +
                     md5_of(std::string(bytes.begin(), bytes.end())) + "\n";
        }
        globfree(&g);
    }
    return reply + "\x1b\\";
}

// The replies to lists that the peer received, in order.
std::vector<std::string> list_replies(const std::string &received) {
    std::vector<std::string> out;
    const std::string head = "\x1b_Quillex:C;L\n", tail = "\x1b\\";
    for (size_t at = received.find(head); at != std::string::npos; at = received.find(head, at)) {
        const size_t end = received.find(tail, at);
        if (end == std::string::npos)
            break;
        out.push_back(received.substr(at, end + tail.size() - at));
        at = end;
    }
    return out;
}

// A list waits on the cache queue like any of its work: with a job holding the queue, the stream
// pauses at the list while the host's screen copies and UI calls go on, and once the queue is let
// go the list is walked and answered whole: with nothing stored before it, and behind stores,
// which it finds whole. A list that a macro replays waits the same way, each replay in turn.
struct list_row {
    const char *name;
    int files, folders; // the cache (hostile_streams::make_cache)
    int stores;         // files of 3000 bytes stored ahead of the list
    std::string pattern;
    int replays; // 0: the list is sent as it is; else a macro replays it this often
};

void PrintTo(const list_row &row, std::ostream *os) { *os << row.name; }

const list_row k_lists[] = {
    {"List", 50, 0, 0, "", 0},
    {"ListBehindStores", 50, 0, 20, "", 0},
    {"ListOfAPatternThroughFolders", 50, 4, 0, "*/*/*", 0},
    {"ListReplayedThreeTimes", 50, 0, 0, "", 3},
};

class Lists : public HostileWaits, public ::testing::WithParamInterface<list_row> {};

TEST_P(Lists, WaitOnTheCacheQueueWithTheLockFree) {
    const list_row &row = GetParam();
    ASSERT_TRUE(hostile_streams::make_cache(cache_, row.files, row.folders));
    std::string stores;
    for (int k = 0; k < row.stores; ++k)
        stores += store("stored" + std::to_string(k) + ".bin", noise(3000, uint32_t(k)));
    const std::string command = hostile_streams::list(row.pattern);
    std::shared_ptr<queue_holder> holder = hold_queue(MEDIA_CACHE);
    stream_peer peer(
        ended(stores +
              (row.replays > 0 ? hostile_streams::replayed(command, row.replays) : command)),
        true);
    ASSERT_TRUE(connect_raw(peer.port()));
    timed_copier copier;
    ui_thread ui(80, 24);
    bool paused = false;
    clock_type::time_point pause_start, released;
    size_t copies_while_paused = 0, ui_calls_at_pause = 0, ui_calls_while_paused = 0;
    const auto start = clock_type::now(), deadline = start + 120s;
    bool done = false;
    while (!done && clock_type::now() < deadline) {
        quillex_wait_for_data(10);
        quillex_process_data();
        if (!paused && apc_deferred() == APC_DEFERRED_BUSY) {
            paused = true;
            pause_start = clock_type::now();
            ui_calls_at_pause = ui.calls();
        }
        // The queue is let go 300 ms into the pause (or, when the stream never pauses, after
        // 10 s).
        if (holder != nullptr &&
            (paused ? ms_since(pause_start) >= 300 : ms_since(start) >= 10000)) {
            released = clock_type::now();
            copies_while_paused = copier.ended_between(pause_start, released);
            ui_calls_while_paused = ui.calls() - ui_calls_at_pause;
            holder->release();
            holder.reset();
        }
        done = holder == nullptr && screen_row(1, int(k_end.size())) == k_end &&
               apc_deferred() == APC_DEFERRED_NONE && quillex_data_waiting() == 0 &&
               int(list_replies(peer.received()).size()) >= std::max(row.replays, 1);
    }
    copier.finish();
    ui.finish();
    if (holder != nullptr)
        holder->release();
    ASSERT_TRUE(paused) << "the stream did not wait at the list: it was walked under the lock";
    // Copies every 2 ms and UI calls every 5 ms for 300 ms; none got in where the list was walked
    // under the lock.
    EXPECT_GE(copies_while_paused, 10u);
    EXPECT_GE(ui_calls_while_paused, 10u);
    ASSERT_TRUE(done) << "the lists were not answered in time";
    // What the cache holds now, the stores written: a list that went ahead of them, or saw one
    // half-written, would differ.
    const std::string expected = expected_list(cache_, row.pattern.empty() ? "*" : row.pattern);
    if (row.stores > 0) {
        EXPECT_NE(expected.find("stored19.bin"), std::string::npos);
    }
    const std::vector<std::string> replies = list_replies(peer.received());
    ASSERT_EQ(replies.size(), size_t(std::max(row.replays, 1)));
    for (const std::string &reply : replies)
        EXPECT_TRUE(reply == expected) << reply.substr(0, 200) << "\nexpected\n"
                                       << expected.substr(0, 200);
}

INSTANTIATE_TEST_SUITE_P(Cache, Lists, ::testing::ValuesIn(k_lists),
                         [](const ::testing::TestParamInfo<list_row> &info) {
                             return std::string(info.param.name);
                         });

// A list that a macro replays pays for its walk out of the replay's budget of bytes (each entry
// read costs what about 4 KiB of replayed text does), so a stream of some sixty bytes cannot have
// a large cache walked over and over: once a walk has spent the budget, the lists the replay
// still holds are dropped (one log line). A small cache's lists all fit it and are all answered,
// in order.
struct replay_row {
    const char *name;
    int files, folders;
    std::string pattern;
    int replays;
    int walks; // the lists walked and answered
};

void PrintTo(const replay_row &row, std::ostream *os) { *os << row.name; }

const replay_row k_replays_of_lists[] = {
    {"LargeCacheListedTwentyTimes", 2000, 0, "", 20, 1},
    {"LargeCacheListedTwoHundredTimes", 2000, 0, "", 200, 1},
    {"PatternThroughFoldersListedTwentyTimes", 2000, 100, "*/*/*", 20, 1},
    {"SmallCacheListedTwentyTimes", 5, 0, "", 20, 20},
};

class ReplayedLists : public HostileWaits, public ::testing::WithParamInterface<replay_row> {};

TEST_P(ReplayedLists, ArePaidForOutOfTheReplay) {
    const replay_row &row = GetParam();
    ASSERT_TRUE(hostile_streams::make_cache(cache_, row.files, row.folders));
    const std::string expected = expected_list(cache_, row.pattern.empty() ? "*" : row.pattern);
    const std::string stream =
        hostile_streams::replayed(hostile_streams::list(row.pattern), size_t(row.replays));
    const uint64_t walks_before = apc_cache_list_work().walks;
    stderr_lines err;
    std::string received;
    {
        stream_peer peer(ended(stream), true);
        ASSERT_TRUE(connect_raw(peer.port()));
        ASSERT_TRUE(process_to_end(120s));
        const auto limit = clock_type::now() + 10s;
        while (int(list_replies(peer.received()).size()) < row.walks && clock_type::now() < limit)
            std::this_thread::sleep_for(5ms);
        received = peer.received();
        quillex_disconnect();
    }
    const std::vector<std::string> lines = err.lines();
    const size_t drops = size_t(std::count_if(lines.begin(), lines.end(), [](const std::string &l) {
        return l.find("cache list dropped") != std::string::npos;
    }));
    printf("%s: %zu bytes of stream, %llu walks\n", row.name, stream.size(),
           static_cast<unsigned long long>(apc_cache_list_work().walks - walks_before));
    EXPECT_EQ(apc_cache_list_work().walks - walks_before, uint64_t(row.walks));
    const std::vector<std::string> replies = list_replies(received);
    ASSERT_EQ(replies.size(), size_t(row.walks));
    for (const std::string &reply : replies)
        EXPECT_TRUE(reply == expected) << reply.substr(0, 200);
    EXPECT_EQ(drops, row.walks < row.replays ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cache, ReplayedLists, ::testing::ValuesIn(k_replays_of_lists),
                         [](const ::testing::TestParamInfo<replay_row> &info) {
                             return std::string(info.param.name);
                         });

// A macro that replays lists while a store is being written has the stream wait for them with the
// lock free, as a list sent as it is does: nothing is walked while the store waits behind a job
// on the cache queue, the host's copies go on, and once the store is written every list finds it
// whole.
TEST_F(HostileWaits, ReplayedListsBehindAStoreWaitWithTheLockFree) {
    std::shared_ptr<queue_holder> holder = hold_queue(MEDIA_CACHE);
    const std::string stored = noise(100, 4);
    const std::string list = apc("Quillex:C;L");
    const std::string stream = store("f.bin", stored) + macro(1, list, 3) + invoke(1) + invoke(1);
    stream_peer peer(ended(stream), true);
    ASSERT_TRUE(connect_raw(peer.port()));
    timed_copier copier;
    const auto start = clock_type::now();
    bool paused = false;
    while (!paused && ms_since(start) < 15000) {
        quillex_wait_for_data(10);
        quillex_process_data();
        paused = apc_deferred() == APC_DEFERRED_BUSY;
    }
    ASSERT_TRUE(paused) << "the stream did not wait at a replayed list";
    const auto pause_start = clock_type::now();
    while (ms_since(pause_start) < 300) {
        quillex_wait_for_data(10);
        quillex_process_data();
    }
    EXPECT_GE(copier.ended_between(pause_start, clock_type::now()), 10u);
    EXPECT_TRUE(list_replies(peer.received()).empty()) << "a list went before the store";
    holder->release();
    EXPECT_TRUE(process_to_end(60s));
    const auto limit = clock_type::now() + 10s;
    while (list_replies(peer.received()).size() < 6 && clock_type::now() < limit)
        std::this_thread::sleep_for(5ms);
    const std::vector<std::string> replies = list_replies(peer.received());
    ASSERT_EQ(replies.size(), 6u);
    for (const std::string &reply : replies)
        EXPECT_EQ(reply, "\x1b_Quillex:C;L\nf.bin\t" + md5_of(stored) + "\n\x1b\\");
}

} // namespace
