// The APC file cache: a directory chosen by the host where the remote stores files ("C;S") and
// lists them with their MD5 sums ("C;L"), and from which the image commands read.
//
// Names from the remote stay inside the cache: a name is refused when it is absolute, holds ":",
// a ".." component or a control byte (a line feed or tab would break the index and the list
// reply), and every file is opened by walking down from the cache root one component at a time
// without following any symbolic link, so a link planted in the cache never leads a store or a
// read outside it. The cache's total size is capped (CACHE_CAP_BYTES), and a write that comes up
// short leaves no partial file behind.
//
// The list hashes a file only when its name is new or its size or modification time changed,
// keeping the sums of the cache root's files in an index beside the root ("<root>.md5", lines
// "size\tmtime_ns\tmd5\tname\n"). A list is the cache queue's work, after the stores before it:
// the walk, the stats and the hashing run there, the received stream waits at the command with
// the bridge lock free, and the reply goes out whole once the list is done. One list reads at
// most LIST_ENTRIES_MAX directory entries and hashes at most LIST_HASH_BYTES: a file that does
// not fit in what is left of that is listed without a sum and hashed by a later list (one larger
// than the whole amount never is; no store can make one). A list that a macro replays pays for
// its walk out of the replay's budget of bytes (see replay_units), so a few bytes of macro cannot
// have a large cache walked over and over. The index lives on the cache queue's thread alone.
//
// A store's cost grows with what the remote sends (the Base64 decode, the write, and the first
// store of a session counting the cache), so a store is written on the cache queue of
// media_worker.cc, in the order the stores came, unless it is small and nothing is pending there.
// Its Base64 is taken over with the APC text rather than copied. A command of the data thread that
// looks at the cache (the picture channels' check) first has the stores of its file before it
// written, so it finds what the remote stored; it never waits for them with the bridge lock held:
// the received stream waits at the command instead, as it does for an image command's work, and
// the command runs once they are written. Image and sound files are read, and lists walked, on
// the cache queue itself, after the stores before them.
//
// A file is written under a temporary name and renamed over its own once whole, so its name never
// shows it half-written. A session's end does not wait for the stores still being written: they
// go on to their end on the cache queue. Only the library's end (linux_apc_shutdown) cancels them,
// and a cancelled store leaves the file as it was.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "extensions/extensions_internal.h"
#include "quillexcore/checksums.h"

namespace {

constexpr char k_store[] = "Quillex:C;S;";
constexpr size_t STORE_LEN = sizeof k_store - 1;
constexpr char k_list[] = "Quillex:C;L";
constexpr size_t LIST_LEN = sizeof k_list - 1;
constexpr char k_empty_list[] = "\x1b_Quillex:C;L\n\x1b\\";
constexpr uint64_t READ_MAX = uint64_t(1) << 31;
constexpr size_t HASH_CHUNK = 32768;
constexpr size_t INDEX_LINE = 4224;
constexpr uint64_t BLOCK = 4096;
constexpr size_t B64_MAX = size_t(1) << 30;
constexpr size_t LIST_ENTRIES_MAX = 100000;
constexpr uint64_t LIST_HASH_BYTES = uint64_t(64) << 20;
constexpr size_t COUNT_ENTRIES_MAX = 1000000;

// ---- The cache root: written by the host's setter, read by the data thread.

std::mutex g_root_mutex;
char g_cache_root[CACHE_PATH_SIZE]; // empty, or resolved and ending with "/"
uint64_t g_root_generation = 0;

// A copy of the root; its length (0 when the cache is off).
size_t root_copy(char *dst, uint64_t *generation = nullptr) {
    std::lock_guard<std::mutex> guard(g_root_mutex);
    const size_t n = strlen(g_cache_root);
    memcpy(dst, g_cache_root, n + 1);
    if (generation != nullptr)
        *generation = g_root_generation;
    return n;
}

// ---- Store memo: the last four files stored, so a draw right after a store reads no disk. The
// stores put them in (on the cache queue or here), readers on both threads take them.

struct cache_memo {
    char path[CACHE_PATH_SIZE];
    cache_bytes_ref bytes; // NULL when the entry is free
};
std::mutex g_memo_mutex;
cache_memo g_memo[4];
int g_memo_next = 0;

cache_bytes_ref memo_find(const char *path) {
    std::lock_guard<std::mutex> guard(g_memo_mutex);
    for (const cache_memo &m : g_memo)
        if (m.bytes != nullptr && strcmp(m.path, path) == 0)
            return m.bytes;
    return nullptr;
}

// The entry of the same path, else the next in turn, takes the bytes.
void memo_put(const char *path, cache_bytes_ref bytes) {
    std::lock_guard<std::mutex> guard(g_memo_mutex);
    cache_memo *slot = nullptr;
    for (cache_memo &m : g_memo)
        if (slot == nullptr && m.bytes != nullptr && strcmp(m.path, path) == 0)
            slot = &m;
    if (slot == nullptr) {
        slot = &g_memo[g_memo_next];
        g_memo_next = (g_memo_next + 1) % 4;
    }
    memcpy(slot->path, path, strlen(path) + 1);
    slot->bytes.swap(bytes); // the old bytes are freed as `bytes` goes, after the lock
}

// ---- The cache's size, counted at the first store of a root (and of a session), then kept.
// Stores run one at a time (the cache queue, or here while it is idle); the mutex lets the
// session reset and the inline check read it too.

std::mutex g_store_mutex;
uint64_t g_used = 0;
bool g_used_known = false;
uint64_t g_used_generation = 0;
uint64_t g_used_session = 0;
// Counts the sessions' ends, so that a new session counts the cache afresh. The reset only
// raises it: a store still being written holds g_store_mutex, and nothing waits for that.
std::atomic<uint64_t> g_session{0};

uint64_t rounded(uint64_t size) { return (size + BLOCK - 1) / BLOCK * BLOCK; }

uint64_t g_count_total = 0; // nftw's callback has no context of its own
size_t g_count_entries = 0;

int count_entry(const char *, const struct stat *st, int type, struct FTW *) {
    if (++g_count_entries > COUNT_ENTRIES_MAX)
        return 1;
    if (type == FTW_D || type == FTW_DNR)
        g_count_total += BLOCK;
    else if (type == FTW_F && S_ISREG(st->st_mode))
        g_count_total += rounded(uint64_t(st->st_size));
    return 0;
}

// The cache's size (g_store_mutex held); a cache too large to count is taken as full.
uint64_t cache_used(const char *root, uint64_t generation) {
    const uint64_t session = g_session.load();
    if (g_used_known && g_used_generation == generation && g_used_session == session)
        return g_used;
    g_count_total = 0;
    g_count_entries = 0;
    const int r = nftw(root, count_entry, 16, FTW_PHYS);
    g_used = r == 0 ? g_count_total : CACHE_CAP_BYTES + 1;
    g_used_known = true;
    g_used_generation = generation;
    g_used_session = session;
    return g_used;
}

// ---- Opening beneath the root without following links.

// Opens the directory that holds the last component of rel (a path relative to root), walking
// one component at a time with O_NOFOLLOW; with create, missing directories are made (mode 0755)
// and counted in *made. Returns the directory's descriptor and points *base at the last
// component, or -1.
int open_parent(const char *root, const char *rel, bool create, const char **base,
                int *made = nullptr) {
    const char *last = strrchr(rel, '/');
    last = last != nullptr ? last + 1 : rel;
    if (last[0] == '\0' || strcmp(last, ".") == 0 || strcmp(last, "..") == 0 ||
        strlen(last) > NAME_MAX)
        return -1; // before anything is made on the way to it
    int dir = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -1;
    const char *p = rel;
    for (const char *slash; (slash = strchr(p, '/')) != nullptr; p = slash + 1) {
        const size_t n = size_t(slash - p);
        if (n == 0 || (n == 1 && p[0] == '.'))
            continue;
        char comp[NAME_MAX + 1];
        if (n > NAME_MAX || (n == 2 && p[0] == '.' && p[1] == '.')) {
            close(dir);
            return -1;
        }
        memcpy(comp, p, n);
        comp[n] = '\0';
        int next = openat(dir, comp, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            if (mkdirat(dir, comp, 0755) == 0 && made != nullptr)
                ++*made;
            next = openat(dir, comp, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        close(dir);
        if (next < 0)
            return -1;
        dir = next;
    }
    *base = p;
    return dir;
}

// The part of path below root, or NULL when path does not lie in it.
const char *below_root(const char *path, const char *root, size_t root_len) {
    if (root_len == 0 || strncmp(path, root, root_len) != 0)
        return nullptr;
    return path + root_len;
}

// Opens a regular file beneath the root for reading, no link followed; -1 otherwise.
int open_regular(const char *root, const char *rel, struct stat *st) {
    const char *base;
    const int dir = open_parent(root, rel, false, &base);
    if (dir < 0)
        return -1;
    const int fd = openat(dir, base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    close(dir);
    if (fd < 0)
        return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool has_control(const char *s, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (uint8_t(s[i]) < 0x20 || uint8_t(s[i]) == 0x7F)
            return true;
    return false;
}

bool cache_path_with_root(const char *root, size_t root_len, const char *name, size_t n, char *dst,
                          size_t dst_size) {
    if (root_len == 0 || name == nullptr || n == 0 || name[0] == '/' || name[0] == '\\' ||
        memchr(name, ':', n) != nullptr || has_control(name, n))
        return false;
    for (size_t i = 0; i + 1 < n; ++i) {
        const bool starts = i == 0 || name[i - 1] == '/' || name[i - 1] == '\\';
        const bool ends = i + 2 == n || name[i + 2] == '/' || name[i + 2] == '\\';
        if (starts && name[i] == '.' && name[i + 1] == '.' && ends)
            return false;
    }
    if (root_len + n + 1 > dst_size)
        return false;
    memcpy(dst, root, root_len);
    for (size_t i = 0; i < n; ++i)
        dst[root_len + i] = name[i] == '\\' ? '/' : name[i];
    dst[root_len + n] = '\0';
    return true;
}

// ---- Reading and storing files

// The file beneath the root, read whole into a malloc'd buffer (1 byte for an empty file), when
// it is at most max bytes (else NULL, and *too_long set); NULL when it cannot be opened or read.
// A background job given as holder counts the file's length before it is read (else NULL, and
// *no_room set).
uint8_t *read_disk(const char *path, size_t max, size_t *length, bool *too_long,
                   media_job *holder = nullptr, bool *no_room = nullptr) {
    char root[CACHE_PATH_SIZE];
    const size_t rlen = root_copy(root);
    const char *rel = below_root(path, root, rlen);
    struct stat st;
    const int fd = rel != nullptr ? open_regular(root, rel, &st) : -1;
    if (fd < 0)
        return nullptr;
    const uint64_t size = uint64_t(st.st_size);
    if (size > READ_MAX || size > max) {
        if (too_long != nullptr)
            *too_long = true;
        close(fd);
        return nullptr;
    }
    if (holder != nullptr && !media_hold_bytes(*holder, size_t(size))) {
        *no_room = true;
        close(fd);
        return nullptr;
    }
    auto *data = static_cast<uint8_t *>(malloc(size != 0 ? size : 1));
    size_t got = 0;
    while (data != nullptr && got < size) {
        const ssize_t n = read(fd, data + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    close(fd);
    if (data != nullptr && got != size) {
        free(data);
        data = nullptr;
    }
    if (data != nullptr)
        *length = size;
    return data;
}

// Bytes as the memo keeps them: malloc'd data of `size` bytes, or NULL when memory ran out (the
// data is then freed).
cache_bytes_ref adopt_bytes(uint8_t *data, size_t size) {
    try {
        return std::make_shared<const cache_bytes>(data, size);
    } catch (...) {
        free(data);
        return nullptr;
    }
}

// A store's Base64 decoded into a new buffer, or NULL for bad Base64 or lack of memory.
cache_bytes_ref decode_store(const char *b64, size_t n) {
    const size_t cap = (n + 3) / 4 * 3 + 1;
    auto *data = static_cast<uint8_t *>(malloc(cap));
    if (data == nullptr)
        return nullptr;
    const int decoded = n == 0 ? 0 : b64_decode(reinterpret_cast<char *>(data), cap, b64, n);
    if (decoded < 0) {
        free(data);
        return nullptr;
    }
    return adopt_bytes(data, size_t(decoded));
}

// Lines a remote's stores can cause one after another (a cache kept full, a disk that is), logged
// a run at a time.
qx_log::run_log g_refused_log(qx_log::APC, qx_log::WARNING, "cache stores refused (cache full)");
qx_log::run_log g_failed_log(qx_log::APC, qx_log::WARNING, "cache stores failed");

// Bytes written between two looks at the store's cancel flag.
constexpr size_t WRITE_PIECE = size_t(1) << 20;

// A new file beside the one being stored, under a name of its own ("." first, so that a list of
// "*" does not show it); -1 when none could be made.
int create_temporary(int dir, char *name, size_t size) {
    static std::atomic<uint64_t> counter{0};
    for (int tries = 0; tries < 16; ++tries) {
        snprintf(name, size, ".qx-store-%d-%llu", int(getpid()),
                 static_cast<unsigned long long>(counter.fetch_add(1)));
        const int fd =
            openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Writes bytes to fd in pieces, looking at the job's cancel flag (when there is a job) before
// each; the count written.
size_t write_pieces(int fd, const cache_bytes &bytes, const media_job *job, bool *cancelled) {
    size_t written = 0;
    while (written < bytes.length) {
        if (job != nullptr && job->cancelled()) {
            *cancelled = true;
            break;
        }
        const size_t piece = std::min(WRITE_PIECE, bytes.length - written);
        const ssize_t w = write(fd, bytes.data + written, piece);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        written += size_t(w);
    }
    return written;
}

// Writes a store's file beneath the root as the root was when the store came; the bytes then go
// to the memo, unless the session they came in has ended. On the cache queue (job given: a
// cancelled store stops and leaves nothing), or on the data thread while that is idle. The file
// is written under a temporary name and renamed over its own only once it is whole, so the name
// shows the file whole or as it was before, whatever stops the store (a cancel, a full disk, the
// process ending). true when written.
bool store_file(const char *root, size_t rlen, uint64_t generation, const char *path,
                cache_bytes_ref bytes, uint64_t session, const media_job *job = nullptr) {
    const size_t size = bytes->length;
    std::lock_guard<std::mutex> guard(g_store_mutex);
    uint64_t used = cache_used(root, generation);
    const char *base;
    int made = 0;
    const int dir = open_parent(root, path + rlen, true, &base, &made);
    used += uint64_t(made) * BLOCK;
    g_used = used;
    if (dir < 0)
        return false;
    struct stat old;
    uint64_t old_size = 0;
    if (fstatat(dir, base, &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(old.st_mode)) { // a directory, a link, a device: never written through
            close(dir);
            return false;
        }
        old_size = rounded(uint64_t(old.st_size));
    }
    const uint64_t after = used - (old_size < used ? old_size : used) + rounded(size);
    if (after > CACHE_CAP_BYTES) {
        if (g_refused_log.admit())
            ext_log(qx_log::WARNING,
                    "cache store of %zu bytes refused: the cache would exceed its "
                    "%llu bytes\n",
                    size, static_cast<unsigned long long>(CACHE_CAP_BYTES));
        close(dir);
        return false;
    }
    char temporary[64];
    const int fd = create_temporary(dir, temporary, sizeof temporary);
    if (fd < 0) {
        close(dir);
        return false;
    }
    bool cancelled = false;
    const size_t written = write_pieces(fd, *bytes, job, &cancelled);
    const bool closed = close(fd) == 0;
    const int err = errno;
    if (written != size || !closed || renameat(dir, temporary, dir, base) != 0) {
        const int why = written != size || !closed ? err : errno;
        unlinkat(dir, temporary, 0);
        close(dir);
        if (!cancelled && g_failed_log.admit())
            ext_log(qx_log::WARNING,
                    "cache store of %zu bytes failed after %zu bytes (%s); nothing of it was "
                    "kept\n",
                    size, written, strerror(why));
        return false;
    }
    close(dir);
    g_used = after;

    if (session == g_session.load())
        memo_put(path, std::move(bytes));
    return true;
}

// A path with its empty and "." components left out: two names of one file compare equal.
std::string canonical(const char *path) {
    std::string out;
    for (const char *p = path;;) {
        const char *slash = strchr(p, '/');
        const size_t n = slash != nullptr ? size_t(slash - p) : strlen(p);
        if (n != 0 && !(n == 1 && p[0] == '.')) {
            out += '/';
            out.append(p, n);
        }
        if (slash == nullptr)
            return out;
        p = slash + 1;
    }
}

// A store waiting on the cache queue. It owns the APC text that holds its Base64 (a malloc'd
// buffer of `size` bytes) and decodes it in place, so it never holds more than that text.
class store_job : public media_job {
  public:
    store_job(const char *root, size_t rlen, uint64_t generation, const char *path, char *text,
              size_t size, size_t at, size_t n, uint64_t seq_)
        : canon(canonical(path)), seq(seq_), root_(root, rlen), generation_(generation),
          path_(path), text_(text), size_(size), at_(at), n_(n) {
        held = size;
    }
    ~store_job() override { free(text_); }
    media_queue run() override {
        // Each group of four digits is read before the three bytes it gives are written, never
        // further on than where the group was, so no digit is overwritten before it is read.
        const int got = n_ == 0 ? 0 : b64_decode(text_, size_, text_ + at_, n_);
        auto *data = reinterpret_cast<uint8_t *>(text_);
        text_ = nullptr;
        if (got < 0) {
            free(data);
            return MEDIA_DONE;
        }
        if (auto *fitted = static_cast<uint8_t *>(realloc(data, size_t(got) + 1)))
            data = fitted;
        cache_bytes_ref bytes = adopt_bytes(data, size_t(got));
        no_memory = bytes == nullptr;
        written = bytes != nullptr && store_file(root_.c_str(), root_.size(), generation_,
                                                 path_.c_str(), std::move(bytes), session, this);
        return MEDIA_DONE;
    }
    const std::string canon;
    const uint64_t seq; // the store's place in the order of stores
    bool written = false, no_memory = false;
    const uint64_t session = g_session.load(); // the session it came in

  private:
    const std::string root_;
    const uint64_t generation_;
    const std::string path_;
    char *text_;
    const size_t size_, at_, n_;
};

// Stores queued and not yet known to be finished, oldest first (data thread).
std::deque<std::shared_ptr<store_job>> g_stores;
uint64_t g_store_count = 0; // stores received in this session

// Stores dropped for lack of memory are logged once for each run of them, as the sound commands
// are (apc_audio.cc): a run ends when a store after its first drop is written.
struct store_drops {
    uint64_t first = 0, last = 0;
    size_t bytes = 0; // the Base64 of the drop logged
};
store_drops g_store_drops;

void log_store_drop(size_t bytes) {
    ext_log(qx_log::WARNING,
            "cache store of %zu bytes of Base64 dropped: not enough memory (more drops are not "
            "logged until a store is written)\n",
            bytes);
}

void note_store_drop(uint64_t seq, size_t bytes) {
    store_drops &r = g_store_drops;
    if (r.first == 0) {
        log_store_drop(bytes);
        r.first = seq;
    }
    r.last = std::max(r.last, seq);
    r.bytes = bytes;
}

void note_store_written(uint64_t seq) {
    store_drops &r = g_store_drops;
    if (r.first == 0 || seq < r.first)
        return;
    if (r.last > seq) {
        log_store_drop(r.bytes);
        r.first = r.last;
    } else {
        r = store_drops{};
    }
}
// A store with at most this much Base64 is written on the data thread when nothing is pending.
constexpr size_t INLINE_STORE_B64 = CACHE_INLINE_STORE_B64;

// Forgets the stores at the front that are finished, taking note of how each went.
void settle_stores_finished() {
    while (!g_stores.empty() && g_stores.front()->finished()) {
        const store_job &job = *g_stores.front();
        if (job.written)
            note_store_written(job.seq);
        else if (job.no_memory)
            note_store_drop(job.seq, job.held);
        g_stores.pop_front();
    }
}

// The last store of the file at path (of any file, for NULL) not yet written, or NULL. The queue
// writes them in order, so once it is written all before it are.
std::shared_ptr<store_job> last_pending_store(const char *path) {
    settle_stores_finished();
    std::shared_ptr<store_job> last;
    if (!g_stores.empty()) {
        const std::string want = path != nullptr ? canonical(path) : std::string();
        for (const auto &job : g_stores)
            if (!job->finished() && (path == nullptr || job->canon == want))
                last = job;
    }
    return last;
}

// Waits for the pending stores of the file at path (of every file for NULL): only where the
// stream cannot wait for them instead (a command not run from the bridge's feed).
void settle_stores(const char *path) {
    if (std::shared_ptr<store_job> last = last_pending_store(path))
        media_wait(*last);
    settle_stores_finished();
}

// Commands that a macro replays while the stores they read are being written are dropped; one
// log line for a run of such drops, which ends when such a command is carried out.
bool g_put_off_dropping = false;

// Lists that a macro replays past its budget (or where the stream cannot wait) are dropped; one
// log line for a run of such drops, which ends when a list is carried out.
bool g_list_dropping = false;

void note_list_drop(const char *why) {
    if (!g_list_dropping)
        ext_log(qx_log::WARNING,
                "cache list dropped: a macro replays it %s (more drops are not logged until a "
                "list is carried out)\n",
                why);
    g_list_dropping = true;
}

// ---- The list reply, built in memory.

struct reply_builder {
    char *data = nullptr;
    size_t length = 0, capacity = 0;
    bool failed = false;
    ~reply_builder() { free(data); }
    void add(const char *s, size_t n) {
        if (failed)
            return;
        const size_t need = length + n + 1;
        if (need > capacity) {
            size_t cap = capacity;
            if (cap == 0) {
                cap = 16384;
                if (need > cap)
                    for (cap = 32768; cap < need; cap *= 2) {
                    }
            } else {
                while (cap < need)
                    cap *= 2;
            }
            char *grown = static_cast<char *>(realloc(data, cap));
            if (grown == nullptr) {
                free(data);
                data = nullptr;
                capacity = SIZE_MAX;
                failed = true;
                return;
            }
            data = grown;
            capacity = cap;
        }
        memcpy(data + length, s, n);
        length += n;
        data[length] = '\0';
    }
    void add(const char *s) { add(s, strlen(s)); }
};

// ---- The MD5 index of the cache root's files.

struct md5_entry {
    std::string name;
    uint64_t size;
    int64_t mtime; // ns since the epoch
    char md5[33];
    bool seen;
};
std::vector<md5_entry> g_md5;
std::unordered_map<std::string, size_t> g_md5_at; // name -> position in g_md5
char g_md5_dir[CACHE_PATH_SIZE];
bool g_md5_dirty = false;

void md5_add(const char *name, uint64_t size, int64_t mtime, const char *md5, bool seen) {
    md5_entry e{name, size, mtime, {}, seen};
    memcpy(e.md5, md5, 32);
    e.md5[32] = '\0';
    g_md5_at.emplace(e.name, g_md5.size());
    g_md5.push_back(std::move(e));
}

// "<dir without its final />.md5", when dir is at least 2 characters and the path fits.
bool index_path(const char *dir, char *out, size_t size) {
    const size_t n = strlen(dir);
    if (n < 2)
        return false;
    const int k = snprintf(out, size, "%.*s.md5", int(n - 1), dir);
    return k > 0 && size_t(k) < size;
}

void index_load(const char *dir) {
    g_md5.clear();
    g_md5_at.clear();
    g_md5_dirty = false;
    snprintf(g_md5_dir, sizeof g_md5_dir, "%s", dir);
    char path[CACHE_PATH_SIZE];
    if (!index_path(dir, path, sizeof path))
        return;
    FILE *f = fopen(path, "rbe");
    if (f == nullptr)
        return;
    char line[INDEX_LINE];
    while (fgets(line, sizeof line, f) != nullptr) {
        line[strcspn(line, "\n")] = '\0';
        char *t1 = strchr(line, '\t');
        char *t2 = t1 ? strchr(t1 + 1, '\t') : nullptr;
        char *t3 = t2 ? strchr(t2 + 1, '\t') : nullptr;
        if (t3 == nullptr || t3 - t2 - 1 != 32 || t3[1] == '\0')
            continue;
        const char *name = t3 + 1;
        if (g_md5_at.count(name) != 0)
            continue;
        md5_add(name, strtoull(line, nullptr, 10), strtoll(t1 + 1, nullptr, 10), t2 + 1, false);
    }
    fclose(f);
}

// Keeps the entries seen by this list or whose file still exists, then writes the index
// through "<index>.tmp" and a rename.
void index_write() {
    char path[CACHE_PATH_SIZE], tmp[CACHE_PATH_SIZE + 8];
    const size_t dl = strlen(g_md5_dir);
    if (dl < 2 || g_md5_dir[dl - 1] != '/' || !index_path(g_md5_dir, path, sizeof path))
        return;
    std::vector<md5_entry> kept;
    for (auto &e : g_md5) {
        struct stat st;
        std::string full = std::string(g_md5_dir) + e.name;
        if (e.seen || (full.size() < CACHE_PATH_SIZE && stat(full.c_str(), &st) == 0))
            kept.push_back(std::move(e));
    }
    g_md5.swap(kept);
    g_md5_at.clear();
    for (size_t i = 0; i < g_md5.size(); ++i)
        g_md5_at.emplace(g_md5[i].name, i);
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    const int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    FILE *f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (f == nullptr) {
        if (fd >= 0)
            close(fd);
        return;
    }
    for (const auto &e : g_md5)
        fprintf(f, "%llu\t%lld\t%s\t%s\n", static_cast<unsigned long long>(e.size),
                static_cast<long long>(e.mtime), e.md5, e.name.c_str());
    if (fclose(f) == 0 && rename(tmp, path) == 0)
        g_md5_dirty = false;
}

// ---- Listing: the cache queue's work, so it sees the stores before it whole.

// What one list's walk cost: directory entries it read (every entry glob read, and every match
// it then resolved and looked up), and bytes it hashed.
struct list_cost {
    uint64_t entries = 0, hashed = 0;
};

// The list being walked, on the cache queue's thread (the only one that lists): glob reads
// directories through these, so a list reads a bounded number of entries, counts them, and stops
// reading once its job is cancelled.
struct list_walk {
    size_t entries_left = 0;
    list_cost *cost = nullptr;
    const media_job *job = nullptr;
};
list_walk g_walk;

void *list_opendir(const char *path) {
    return g_walk.entries_left > 0 && !g_walk.job->cancelled() ? opendir(path) : nullptr;
}
struct dirent *list_readdir(void *dir) {
    if (g_walk.entries_left == 0 || g_walk.job->cancelled())
        return nullptr;
    --g_walk.entries_left;
    struct dirent *e = readdir(static_cast<DIR *>(dir));
    g_walk.cost->entries += e != nullptr;
    return e;
}
void list_closedir(void *dir) { closedir(static_cast<DIR *>(dir)); }

// The MD5 of a regular file beneath the root, read in 32 KiB pieces; false when it cannot be
// opened or read, or the job was cancelled meanwhile.
bool hash_file(const char *root, const char *rel, char hex[33], const media_job &job,
               uint64_t *hashed) {
    struct stat st;
    const int fd = open_regular(root, rel, &st);
    if (fd < 0)
        return false;
    static uint8_t chunk[HASH_CHUNK];
    md5_context ctx;
    MD5_open(&ctx);
    bool ok = true;
    for (;;) {
        if (job.cancelled()) {
            ok = false;
            break;
        }
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        MD5_digest(&ctx, chunk, size_t(n));
        *hashed += uint64_t(n);
    }
    close(fd);
    unsigned char digest[16];
    MD5_close(&ctx, digest);
    if (ok)
        MD5_hex(hex, digest);
    return ok;
}

// The list of the pattern in the root (both as they were when the command came) into reply; the
// empty list for a pattern that is refused or does not fit. Cache queue's thread.
void walk_list(const char *root, const char *pattern, size_t plen, const media_job &job,
               reply_builder &reply, list_cost &cost) {
    const size_t rlen = strlen(root);
    char path[CACHE_PATH_SIZE];
    if (!cache_path_with_root(root, rlen, pattern, plen, path, sizeof path))
        return reply.add(k_empty_list);
    char gpat[2048];
    size_t g = 0;
    bool fits = true;
    for (size_t i = 0; path[i] != '\0' && fits; ++i) {
        const char c = path[i];
        if (i < rlen && (c == '*' || c == '?' || c == '[' || c == '\\')) {
            if (g + 1 >= sizeof gpat)
                fits = false;
            else
                gpat[g++] = '\\';
        }
        if (g + 1 >= sizeof gpat)
            fits = false;
        else
            gpat[g++] = c;
    }
    if (!fits)
        return reply.add(k_empty_list);
    gpat[g] = '\0';
    const size_t dir_len = size_t(strrchr(path, '/') - path) + 1;
    const bool use_index = dir_len == rlen; // the pattern holds no "/": the root's own files
    if (use_index) {
        if (strcmp(root, g_md5_dir) != 0)
            index_load(root);
        for (auto &e : g_md5)
            e.seen = false;
    }

    glob_t gl{};
    gl.gl_opendir = list_opendir;
    gl.gl_readdir = list_readdir;
    gl.gl_closedir = list_closedir;
    gl.gl_stat = stat;
    gl.gl_lstat = lstat;
    g_walk = {LIST_ENTRIES_MAX, &cost, &job};
    const bool matched = glob(gpat, GLOB_MARK | GLOB_ALTDIRFUNC, nullptr, &gl) == 0;

    reply.add("\x1b_Quillex:C;L\n");
    for (size_t i = 0; matched && i < gl.gl_pathc && !job.cancelled(); ++i) {
        const char *gp = gl.gl_pathv[i];
        const size_t gl_len = strlen(gp);
        if (gl_len == 0 || gp[gl_len - 1] == '/')
            continue;
        ++cost.entries;
        char real[PATH_MAX];
        struct stat st;
        if (realpath(gp, real) == nullptr || below_root(real, root, rlen) == nullptr ||
            lstat(real, &st) != 0 || !S_ISREG(st.st_mode))
            continue; // links that lead out of the cache, and anything but files, are not listed
        const char *base = strrchr(gp, '/') + 1;
        if (has_control(base, strlen(base)))
            continue; // its line could not be told from others
        reply.add(base);
        reply.add("\t", 1);
        const uint64_t size = uint64_t(st.st_size);
        const int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        md5_entry *found = nullptr;
        const bool direct = use_index && size_t(base - gp) == dir_len;
        if (direct) {
            auto at = g_md5_at.find(base);
            if (at != g_md5_at.end())
                found = &g_md5[at->second];
        }
        if (found != nullptr && found->size == size && found->mtime == mtime) {
            found->seen = true;
            reply.add(found->md5, 32);
        } else if (size <= LIST_HASH_BYTES - cost.hashed) {
            char hex[33];
            if (hash_file(root, real + rlen, hex, job, &cost.hashed)) {
                if (direct) {
                    if (found != nullptr) {
                        found->size = size;
                        found->mtime = mtime;
                        memcpy(found->md5, hex, 33);
                        found->seen = true;
                    } else {
                        md5_add(base, size, mtime, hex, true);
                    }
                    g_md5_dirty = true;
                }
                reply.add(hex, 32);
            }
        }
        reply.add("\n", 1);
    }
    if (matched)
        globfree(&gl);
    g_walk = {};
    // A cancelled walk may have seen part of the files: the index is written by a whole one.
    if (use_index && g_md5_dirty && !job.cancelled())
        index_write();
    reply.add("\x1b\\", 2);
}

// The lists walked, the entries they read and the bytes they hashed (tests).
std::atomic<uint64_t> g_list_walks{0}, g_list_entries{0}, g_list_hashed{0};

// A list on the cache queue: the root and the pattern as they were when the command came, then
// the whole reply and what the walk cost.
class list_job : public media_job {
  public:
    list_job(const char *root, const char *pattern, size_t plen, bool replayed_)
        : replayed(replayed_), root_(root), pattern_(pattern, plen) {
        held = root_.size() + pattern_.size();
    }
    media_queue run() override {
        try {
            walk_list(root_.c_str(), pattern_.data(), pattern_.size(), *this, reply, cost);
        } catch (...) { // memory ran out while indexing
            g_walk = {};
            reply.failed = true;
        }
        constexpr auto relaxed = std::memory_order_relaxed;
        g_list_walks.fetch_add(1, relaxed);
        g_list_entries.fetch_add(cost.entries, relaxed);
        g_list_hashed.fetch_add(cost.hashed, relaxed);
        return MEDIA_DONE;
    }
    reply_builder reply;
    list_cost cost;
    const bool replayed; // a macro replayed the command

  private:
    const std::string root_, pattern_;
};

// What a walk costs the replay that replayed its list, in replayed bytes: about what the engine
// does in the time the walk takes (an entry read and looked up, about 10 us, as 4 KiB of text).
constexpr uint64_t LIST_ENTRY_UNITS = 4096;
uint64_t replay_units(const list_cost &c) {
    const uint64_t entries = std::min<uint64_t>(c.entries, UINT64_MAX / LIST_ENTRY_UNITS);
    return entries * LIST_ENTRY_UNITS + c.hashed;
}

// A finished list's reply goes to the remote whole (data thread, bridge lock held); the replay
// that replayed it pays for its walk.
void deliver_list(media_job &done) {
    auto &job = static_cast<list_job &>(done);
    if (job.reply.failed || job.reply.length == 0)
        apc_send(k_empty_list, sizeof k_empty_list - 1);
    else
        apc_send(job.reply.data, job.reply.length);
    if (job.replayed)
        apc_replay_charge(replay_units(job.cost));
    g_list_dropping = false;
}

} // namespace

bool apc_cache_path_n(const char *name, size_t n, char *dst, size_t dst_size) {
    char root[CACHE_PATH_SIZE];
    const size_t rlen = root_copy(root);
    return cache_path_with_root(root, rlen, name, n, dst, dst_size);
}

bool apc_cache_path(const char *name, char *dst, size_t dst_size) {
    return name != nullptr && apc_cache_path_n(name, strlen(name), dst, dst_size);
}

bool apc_cache_ready_for(const char *path) {
    std::shared_ptr<store_job> last = last_pending_store(path);
    if (last == nullptr) {
        g_put_off_dropping = false;
        return true;
    }
    if (apc_replayed()) {
        if (!g_put_off_dropping)
            ext_log(qx_log::WARNING,
                    "cache command dropped: a macro replays it while the stores it reads are "
                    "being written (more drops are not logged until one is carried out)\n");
        g_put_off_dropping = true;
        return false;
    }
    if (apc_defer_until(last))
        return false;
    settle_stores(path);
    g_put_off_dropping = false;
    return true;
}

bool cache_regular_file(const char *path) {
    char root[CACHE_PATH_SIZE];
    const size_t rlen = root_copy(root);
    const char *rel = path != nullptr ? below_root(path, root, rlen) : nullptr;
    const char *base;
    const int dir = rel != nullptr ? open_parent(root, rel, false, &base) : -1;
    if (dir < 0)
        return false;
    struct stat st;
    const bool ok = fstatat(dir, base, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    close(dir);
    return ok;
}

uint8_t *read_cache_file(const char *path, size_t *length) {
    return read_cache_file_max(path, READ_MAX, length);
}

uint8_t *read_cache_file_max(const char *path, size_t max, size_t *length) {
    if (path == nullptr || length == nullptr)
        return nullptr;
    settle_stores(path);
    if (cache_bytes_ref m = memo_find(path)) {
        if (m->length > max)
            return nullptr;
        auto *copy = static_cast<uint8_t *>(malloc(m->length != 0 ? m->length : 1));
        if (copy == nullptr)
            return nullptr;
        memcpy(copy, m->data, m->length);
        *length = m->length;
        return copy;
    }
    return read_disk(path, max, length, nullptr);
}

cache_bytes_ref cache_file_bytes_held(const char *path, size_t max, media_job &job,
                                      cache_read *how) {
    *how = CACHE_READ_NONE;
    if (path == nullptr)
        return nullptr;
    if (cache_bytes_ref m = memo_find(path)) {
        *how = m->length > max                     ? CACHE_READ_TOO_LONG
               : !media_hold_bytes(job, m->length) ? CACHE_READ_NO_ROOM
                                                   : CACHE_READ_OK;
        return *how == CACHE_READ_OK ? m : nullptr;
    }
    size_t length = 0;
    bool too_long = false, no_room = false;
    uint8_t *data = read_disk(path, max, &length, &too_long, &job, &no_room);
    if (data == nullptr) {
        *how = no_room ? CACHE_READ_NO_ROOM : too_long ? CACHE_READ_TOO_LONG : CACHE_READ_NONE;
        return nullptr;
    }
    cache_bytes_ref bytes = adopt_bytes(data, length);
    *how = bytes != nullptr ? CACHE_READ_OK : CACHE_READ_NONE;
    return bytes;
}

cache_bytes_ref cache_file_bytes(const char *path, size_t max, bool *too_long) {
    if (too_long != nullptr)
        *too_long = false;
    if (path == nullptr)
        return nullptr;
    if (cache_bytes_ref m = memo_find(path)) {
        if (m->length <= max)
            return m;
        if (too_long != nullptr)
            *too_long = true;
        return nullptr;
    }
    size_t length = 0;
    uint8_t *data = read_disk(path, max, &length, too_long);
    return data != nullptr ? adopt_bytes(data, length) : nullptr;
}

// "Quillex:C;S;" name ";" Base64. Nothing is answered, in success or failure.
void apc_cache_store(const char *text, size_t length) {
    const char *name = text + STORE_LEN;
    const char *end = text + length;
    const char *semi = static_cast<const char *>(memchr(name, ';', size_t(end - name)));
    char root[CACHE_PATH_SIZE], path[CACHE_PATH_SIZE];
    uint64_t generation;
    const size_t rlen = root_copy(root, &generation);
    if (semi == nullptr ||
        !cache_path_with_root(root, rlen, name, size_t(semi - name), path, sizeof path))
        return;
    const char *b64 = semi + 1;
    const size_t n = size_t(end - b64);
    if (n > B64_MAX)
        return;
    const uint64_t seq = ++g_store_count;
    settle_stores_finished();
    // Small, and nothing pending on the cache queue (so no store holds the mutex meanwhile): the
    // store is written here, unless the cache must be counted first.
    if (n <= INLINE_STORE_B64 && media_idle(MEDIA_CACHE)) {
        bool counted;
        {
            std::lock_guard<std::mutex> guard(g_store_mutex);
            counted = g_used_known && g_used_generation == generation &&
                      g_used_session == g_session.load();
        }
        if (counted) {
            media_count_inline(0, n);
            cache_bytes_ref bytes = decode_store(b64, n);
            if (bytes != nullptr &&
                store_file(root, rlen, generation, path, std::move(bytes), g_session.load()))
                note_store_written(seq);
            return;
        }
    }
    size_t at = 0;
    char *owned = n >= INLINE_STORE_B64 ? apc_take_text(b64, &at) : nullptr;
    if (owned != nullptr) {
        // The buffer may have room beyond the text; what the store holds is the text alone.
        if (auto *fitted = static_cast<char *>(realloc(owned, at + n + 1)))
            owned = fitted;
    } else {
        owned = static_cast<char *>(malloc(n + 1));
        if (owned == nullptr)
            return;
        memcpy(owned, b64, n);
    }
    std::shared_ptr<store_job> job;
    try {
        job = std::make_shared<store_job>(root, rlen, generation, path, owned, at + n + 1, at, n,
                                          seq);
    } catch (...) {
        free(owned);
        return;
    }
    if (!media_submit(MEDIA_CACHE, job)) {
        note_store_drop(seq, n);
        return;
    }
    g_stores.push_back(std::move(job));
}

// The list runs on the cache queue, after the stores before it, while the stream waits at the
// command with the lock free; the reply goes out whole once the list is done. A macro's replay
// waits for its lists the same way, and pays for each walk out of the replay's budget (see
// replay_units): once the budget is spent, the lists it still replays are dropped.
void apc_cache_list(const char *text, size_t length) {
    if (length > LIST_LEN && text[LIST_LEN] != ';')
        return; // "C;Lx...": no reply
    const char *pattern = "*";
    size_t plen = 1;
    if (length > LIST_LEN + 1) {
        pattern = text + LIST_LEN + 1;
        plen = length - LIST_LEN - 1;
    }
    if (apc_replay_left() == 0)
        return note_list_drop("past what its replay may still do");
    char root[CACHE_PATH_SIZE];
    root_copy(root);
    std::shared_ptr<list_job> job;
    try {
        job = std::make_shared<list_job>(root, pattern, plen, apc_replayed());
    } catch (...) {
        job = nullptr;
    }
    if (job == nullptr || !media_submit(MEDIA_CACHE, job)) {
        apc_send(k_empty_list, sizeof k_empty_list - 1); // no memory for it
        return;
    }
    switch (apc_wait_for(job, deliver_list)) {
    case APC_WAITS: return;
    case APC_CANNOT_WAIT:
        media_cancel(*job);
        return note_list_drop("where the stream cannot wait for it");
    case APC_WAIT_HERE:
        media_wait(*job);
        deliver_list(*job);
        return;
    }
}

void apc_cache_poll() { settle_stores_finished(); }

cache_list_work apc_cache_list_work() {
    constexpr auto relaxed = std::memory_order_relaxed;
    return {g_list_walks.load(relaxed), g_list_entries.load(relaxed), g_list_hashed.load(relaxed)};
}

void apc_cache_end_log_runs() {
    g_refused_log.end_run();
    g_failed_log.end_run();
}

// The stores still being written go on to their end on the cache queue: the session's end does not
// wait for them, and each leaves its file whole or as it was (see store_file).
void apc_cache_session_reset() {
    apc_cache_end_log_runs();
    g_session.fetch_add(1);
    g_stores.clear();
    g_put_off_dropping = false;
    g_list_dropping = false;
    g_store_count = 0;
    g_store_drops = store_drops{};
    cache_memo old[4];
    {
        std::lock_guard<std::mutex> guard(g_memo_mutex);
        for (int i = 0; i < 4; ++i) {
            old[i].bytes.swap(g_memo[i].bytes);
            g_memo[i].path[0] = '\0';
        }
        g_memo_next = 0;
    }
}

void quillex_set_apc_cache_dir(const char *path) noexcept {
    {
        std::lock_guard<std::mutex> guard(g_root_mutex);
        g_cache_root[0] = '\0';
        ++g_root_generation;
    }
    if (path == nullptr || path[0] != '/')
        return;
    const size_t n = strlen(path);
    if (n < CACHE_PATH_SIZE) {
        char part[CACHE_PATH_SIZE];
        for (size_t i = 1; i < n; ++i) {
            if (path[i] != '/')
                continue;
            memcpy(part, path, i);
            part[i] = '\0';
            mkdir(part, 0755);
        }
        mkdir(path, 0755);
    }
    char resolved[4096];
    if (realpath(path, resolved) == nullptr)
        return;
    const size_t rl = strlen(resolved);
    if (rl == 0 || rl > CACHE_PATH_SIZE - 2)
        return;
    if (apc_library_folder_within(resolved)) {
        ext_log(qx_log::WARNING,
                "cache directory %s holds the optional-library folder; the "
                "cache stays off\n",
                resolved);
        return;
    }
    std::lock_guard<std::mutex> guard(g_root_mutex);
    memcpy(g_cache_root, resolved, rl + 1);
    if (resolved[rl - 1] != '/')
        strcat(g_cache_root, "/");
    ++g_root_generation;
}
