// File and directory helpers: lengths, times, existence, names, case-insensitive lookup, glob
// counting and deletion, path normalisation, mkpath, CopyFile, free space and record locks.
#include "quillexcore/files.h"
#include "quillexcore/runtime_strings.h"
#include "runtime/runtime_internal.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

namespace {

// Path buffers here and the caller buffers written by _splitpath and getfilecase are assumed to be
// max_path + 1 bytes; longer input is truncated by copy_bounded rather than rejected.
constexpr size_t max_path = 4096; // characters; buffers hold one more for the NUL

// A null path is not checked here, so callers test for null before calling it.
bool has_wildcard(const char *path) { return strchr(path, '*') || strchr(path, '?'); }

// A null path counts as a failed stat, which lets flength, fdate, fcdate, getfattr and getfmode
// return their error value for null.
bool stat_ok(const char *path, struct stat *st) { return path && stat(path, st) == 0; }

// Copies at most `size - 1` bytes and terminates.
void copy_bounded(char *out, size_t size, const char *in, size_t n) {
    // A null or empty output gets nothing written, not even the terminator.
    if (!out || size == 0)
        return;
    // For example, size 5 and n 10 copy 4 bytes and put the NUL at index 4.
    if (n > size - 1)
        n = size - 1;
    memcpy(out, in, n);
    out[n] = '\0';
}

// Owns one glob result so that globfree runs when the holder leaves scope; g is zeroed first so
// that freeing after a failed glob is harmless.
struct glob_holder {
    glob_t g{};
    int rc;
    glob_holder(const char *pattern, int flags) : rc(glob(pattern, flags, nullptr, &g)) {}
    ~glob_holder() { globfree(&g); }
    // Any glob error, GLOB_NOMATCH included, reads as zero matches, so callers never tell "no
    // match" from "failed".
    size_t count() const { return rc == 0 ? g.gl_pathc : 0; }
    const char *operator[](size_t i) const { return g.gl_pathv[i]; }
};

// Each letter becomes a class of its two cases ("[aA]"); other characters are copied.
std::string case_pattern(const char *component) {
    std::string out;
    for (const char *p = component; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (isalpha(c)) {
            char cls[8];
            // Four characters plus the NUL fit easily in the 8-byte buffer.
            snprintf(cls, sizeof cls, "[%c%c]", toupper(c), tolower(c));
            out += cls;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The directory part of a path, including its final '/' (empty when there is none).
std::string dir_part(const char *path) {
    // getfname also splits on '\\', so a backslash can end the directory part too.
    const char *name = getfname(path);
    return std::string(path, static_cast<size_t>(name - path));
}

// Converts free or total blocks to a count of `unit`-sized units, clamped to UINT64_MAX. For
// example, 512 blocks of 4096 bytes with unit 1048576 give 2, whereas dividing 512 by the unit
// first would give 0.
uint64_t scaled_blocks(uint64_t blocks, uint64_t block_size, uint64_t unit) {
    // Multiply before dividing, or volumes with fewer free blocks than `unit` would show 0.
    unsigned __int128 bytes = static_cast<unsigned __int128>(blocks) * block_size;
    if (unit > 1)
        bytes /= unit;
    return bytes > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(bytes);
}

// Matches with greedy backtracking to the most recent '*', so it needs no recursion. Tracing
// "abbc" against "a*c": 'a' matches, '*' records the pattern "c" and the name "bbc", 'c' fails on
// 'b' twice, the star takes one more character each time, then 'c' matches and the pattern is
// spent.
bool wild(const char *name, const char *pat, bool path_mode, bool case_sensitive) {
    auto same = [case_sensitive](char a, char b) {
        return case_sensitive ? a == b
                              : tolower(static_cast<unsigned char>(a)) ==
                                    tolower(static_cast<unsigned char>(b));
    };
    const char *star_pat = nullptr, *star_name = nullptr;
    while (*name) {
        if (*pat == '*') {
            while (*pat == '*')
                ++pat;
            // A trailing '*' accepts the rest of the name at once, except in path mode when that
            // rest holds a '/'.
            if (!*pat && !(path_mode && strchr(name, '/')))
                return true;
            star_pat = pat;
            star_name = name;
            continue;
        }
        if (*pat == '?' || (*pat && same(*pat, *name))) {
            ++pat;
            ++name;
            continue;
        }
        // Backtrack: the last '*' takes one more character, but never a '/' in path mode.
        if (!star_pat || (path_mode && *star_name == '/'))
            return false;
        pat = star_pat;
        name = ++star_name;
    }
    // The name is spent, and only '*' characters may remain in the pattern for a match, so "ab"
    // matches "ab**".
    while (*pat == '*')
        ++pat;
    return *pat == '\0';
}

long delete_tree(const char *dir, const char *spec, size_t keep, long *failures);

// Removes one glob match; directories (never followed through a symbolic link) with their
// contents.
long delete_entry(const char *path, long *failures) {
    struct stat st;
    // lstat, not stat, is used so that a symbolic link to a directory is unlinked itself and never
    // descended.
    if (lstat(path, &st) != 0) {
        ++*failures;
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        // The contents go first because rmdir only removes an empty directory. The returned count
        // includes every removed descendant plus the directory itself.
        long n = delete_tree(path, "*", 0, failures);
        if (rmdir(path) == 0)
            return n + 1;
        ++*failures;
        return n;
    }
    // Setting the owner write bit before unlink is skipped for links, since chmod would act on the
    // link target.
    if (!S_ISLNK(st.st_mode))
        chmod(path, st.st_mode | S_IWUSR);
    if (unlink(path) == 0)
        return 1;
    ++*failures;
    return 0;
}

long delete_tree(const char *dir, const char *spec, size_t keep, long *failures) {
    // A null spec means every entry. GLOB_PERIOD lets '*' match hidden names, so "." and ".." must
    // be filtered out below.
    std::string pattern = std::string(dir) + "/" + (spec ? spec : "*");
    glob_holder g(pattern.c_str(), GLOB_PERIOD);
    std::vector<const char *> matches;
    for (size_t i = 0; i < g.count(); ++i) {
        const char *name = getfname(g[i]);
        if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0)
            matches.push_back(g[i]);
    }
    size_t n = matches.size();
    // glob sorts its matches, so the first n - keep are deleted and the last `keep` survive. For
    // example, 5 matches with keep 2 delete the first 3, while keep 0 deletes all 5.
    size_t to_delete = keep == 0 ? n : (n > keep ? n - keep : 0);
    long deleted = 0;
    for (size_t i = 0; i < to_delete; ++i)
        deleted += delete_entry(matches[i], failures);
    return deleted;
}

// Normalises an absolute path in place: doubled '/' become one, "." goes, ".." takes the
// component before it (never climbing above "/"), and a trailing '/' goes (except for "/").
std::string normalise(const std::string &abs) {
    std::string out;
    size_t i = 0;
    while (i < abs.size()) {
        while (i < abs.size() && abs[i] == '/')
            ++i;
        size_t end = abs.find('/', i);
        if (end == std::string::npos)
            end = abs.size();
        std::string comp = abs.substr(i, end - i);
        i = end;
        if (comp.empty() || comp == ".")
            continue;
        if (comp == "..") {
            size_t slash = out.rfind('/');
            // With no slash left (the output is empty), erase(0) leaves it empty, which is how
            // ".." stops at the root.
            out.erase(slash == std::string::npos ? 0 : slash);
            continue;
        }
        out += "/" + comp;
    }
    return out.empty() ? "/" : out;
}

} // namespace

extern "C" {

// The name starts after whichever of '/' or '\\' comes last. With neither, the whole path is the
// name, and the result points into the caller's string.
QX_EXPORT char *getfname(const char *path) noexcept {
    const char *slash = strrchr(path, '/');
    const char *back = strrchr(path, '\\');
    const char *last = slash > back ? slash : back;
    return const_cast<char *>(last ? last + 1 : path);
}

QX_EXPORT int64_t filelength(int fd) noexcept {
    struct stat st;
    return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

QX_EXPORT int64_t flength(const char *path) noexcept {
    struct stat st;
    return stat_ok(path, &st) ? static_cast<int64_t>(st.st_size) : -1;
}

// Directories never count as existing files here.
QX_EXPORT bool fexist(const char *path) noexcept {
    if (!path)
        return false;
    if (!has_wildcard(path)) {
        struct stat st;
        return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
    }
    // GLOB_MARK appends '/' to directory matches, so any match without a trailing '/' is a
    // non-directory.
    glob_holder g(path, GLOB_MARK | GLOB_NOSORT);
    for (size_t i = g.count(); i-- > 0;)
        if (*lastchar(g[i]) != '/')
            return true;
    return false;
}

QX_EXPORT bool isdir(const char *path) noexcept {
    if (!path)
        return false;
    char buf[max_path + 1];
    copy_bounded(buf, sizeof buf, path, strlen(path));
    size_t len = strlen(buf);
    // One trailing slash is dropped, but "/" itself is kept so that the root still stats.
    if (len > 1 && buf[len - 1] == '/')
        buf[len - 1] = '\0';
    struct stat st;
    return stat(buf, &st) == 0 && S_ISDIR(st.st_mode);
}

QX_EXPORT int setfdate(const char *path, time_t t) noexcept {
    // Both the access time and the modification time are set to t.
    struct utimbuf ut = {t, t};
    return utime(path, &ut) == 0 ? 0 : -1;
}

QX_EXPORT uint64_t getfreediskspace(const char *path, uint64_t unit) noexcept {
    struct statfs fs;
    if (!path || statfs(path, &fs) != 0)
        return 0;
    // f_bavail counts the blocks available to unprivileged users. A unit of 0 or 1 returns bytes,
    // and a null path or a failed statfs returns 0.
    return scaled_blocks(fs.f_bavail, static_cast<uint64_t>(fs.f_bsize), unit);
}

QX_EXPORT uint64_t getdisksize(const char *path, uint64_t unit) noexcept {
    struct statfs fs;
    if (!path || statfs(path, &fs) != 0)
        return 0;
    return scaled_blocks(fs.f_blocks, static_cast<uint64_t>(fs.f_bsize), unit);
}

QX_EXPORT time_t filetime(int fd) noexcept {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_mtime : -1;
}

QX_EXPORT time_t fdate(const char *path) noexcept {
    struct stat st;
    return stat_ok(path, &st) ? st.st_mtime : -1;
}

QX_EXPORT time_t fcdate(const char *path) noexcept {
    struct stat st;
    return stat_ok(path, &st) ? st.st_ctime : -1;
}

// share 2 opens without locking. share 0 takes a read lock and any other value takes a write lock.
// Both locks cover the whole file (start 0, length 0) and are non-blocking, so a conflicting lock
// makes the open fail.
QX_EXPORT int sopen(const char *path, int flags, int share, ...) noexcept {
    mode_t mode = 0400;
    if (flags & O_CREAT) {
        va_list ap;
        va_start(ap, share);
        // The variadic creation mode is read only when O_CREAT is set, as open itself does.
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    int fd = open(path, flags, mode);
    if (fd < 0 || share == 2)
        return fd;
    struct flock fl = {};
    fl.l_type = share == 0 ? F_RDLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &fl) != 0) {
        // errno is saved because close could overwrite the lock failure that the caller needs to
        // see.
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

QX_EXPORT FILE *_fsopen(const char *path, const char *mode, int share) noexcept {
    char main = 0;
    int plus = 0;
    // 'b' and 't' are ignored. One main letter may be followed by one '+'. For example, "rb+"
    // gives main 'r' with plus, while "rw" or "r++" turns main into 'x', which reaches the EINVAL
    // default.
    for (const char *p = mode; p && *p; ++p) {
        if (*p == 'b' || *p == 't')
            continue;
        if ((*p == 'r' || *p == 'w' || *p == 'a') && !main && !plus)
            main = *p;
        else if (*p == '+' && main && !plus)
            plus = 1;
        else
            main = 'x';
    }
    int flags;
    const char *fmode;
    switch (main) {
    case 'r':
        flags = plus ? O_RDWR | O_CREAT : O_RDONLY;
        fmode = plus ? "r+" : "r";
        break;
    case 'w':
        flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
        fmode = plus ? "w+" : "w";
        break;
    case 'a':
        flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
        fmode = plus ? "a+" : "a";
        break;
    default: errno = EINVAL; return nullptr;
    }
    // The lock is taken on the descriptor before fdopen. If fdopen then fails, closing the
    // descriptor releases that lock.
    int fd = sopen(path, flags, share, 0666);
    if (fd < 0)
        return nullptr;
    FILE *fp = fdopen(fd, fmode);
    if (!fp)
        close(fd);
    return fp;
}

QX_EXPORT int xp_lockfile(int fd, off_t offset, off_t length, bool block) noexcept {
    int acc = fcntl(fd, F_GETFL);
    struct flock fl = {};
    // A write lock is used unless the descriptor is read-only. If F_GETFL fails, a read lock is
    // used.
    fl.l_type = acc >= 0 && (acc & O_ACCMODE) != O_RDONLY ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = length;
    // A granted lock and an EINVAL error both return 0. With block set, F_SETLKW waits for
    // conflicting locks instead of failing.
    if (fcntl(fd, block ? F_SETLKW : F_SETLK, &fl) == 0 || errno == EINVAL)
        return 0;
    return -1;
}

QX_EXPORT int lock(int fd, off_t offset, off_t length) noexcept {
    return xp_lockfile(fd, offset, length, false);
}

QX_EXPORT int unlock(int fd, off_t offset, off_t length) noexcept {
    struct flock fl = {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = length;
    if (fcntl(fd, F_SETLK, &fl) == 0 || errno == EINVAL)
        return 0;
    return -1;
}

QX_EXPORT bool paths_are_same(const char *path1, const char *path2) noexcept {
    // Only the bytes are compared, after dropping one trailing '/' from each path, so "a/" equals
    // "a" but "./a" does not equal "a".
    size_t a = strlen(path1), b = strlen(path2);
    if (a && path1[a - 1] == '/')
        --a;
    if (b && path2[b - 1] == '/')
        --b;
    return a == b && memcmp(path1, path2, a) == 0;
}

QX_EXPORT char *getdirname(const char *path) noexcept {
    size_t len = strlen(path);
    // For example, "/usr/lib/" yields a pointer to "lib/" inside the caller's string. The trailing
    // slash is skipped for the search, not removed.
    if (len && path[len - 1] == '/')
        --len; // the component before the final slash
    const char *p = path + len;
    while (p > path && p[-1] != '/')
        --p;
    return const_cast<char *>(p);
}

QX_EXPORT char *getfext(const char *path) noexcept {
    char *name = getfname(path);
    char *dot = strrchr(name, '.');
    // A dot at the start of the name is not an extension, so ".profile" gives nullptr while
    // "a.tar.gz" gives ".gz".
    return dot && dot != name ? dot : nullptr;
}

// For example, "/x/y.txt" splits into dir "/x/", fname "y" and ext ".txt". drive is always
// emptied. Each non-null output must hold max_path + 1 bytes.
QX_EXPORT void _splitpath(const char *path, char *drive, char *dir, char *fname,
                          char *ext) noexcept {
    const size_t out = max_path + 1;
    if (drive)
        drive[0] = '\0';
    const char *name = getfname(path);
    if (dir)
        copy_bounded(dir, out, path, static_cast<size_t>(name - path));
    const char *dot = getfext(path);
    size_t name_len = dot ? static_cast<size_t>(dot - name) : strlen(name);
    if (fname)
        copy_bounded(fname, out, name, name_len);
    if (ext)
        copy_bounded(ext, out, dot ? dot : "", dot ? strlen(dot) : 0);
}

QX_EXPORT bool getfilecase(char *path, bool want_dir) noexcept {
    if (!path)
        return false;
    struct stat st;
    // An existing non-directory named exactly as given succeeds without touching path.
    if (!has_wildcard(path) && stat(path, &st) == 0 && !S_ISDIR(st.st_mode))
        return true;
    std::string trimmed = path;
    if (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    // Only the last component is matched without case. The directory part must already be spelled
    // as on disk, so "/tmp/ReadMe" globs "/tmp/[Rr][Ee][Aa][Dd][Mm][Ee]".
    std::string pattern = dir_part(trimmed.c_str()) + case_pattern(getfname(trimmed.c_str()));
    glob_holder g(pattern.c_str(), want_dir ? GLOB_ONLYDIR : 0);
    for (size_t i = 0; i < g.count(); ++i) {
        // GLOB_ONLYDIR may still return files, so each match is stat'ed again. The first match of
        // the wanted type is written back into path.
        if (stat(g[i], &st) != 0 || S_ISDIR(st.st_mode) != want_dir)
            continue;
        copy_bounded(path, max_path + 1, g[i], strlen(g[i]));
        return true;
    }
    return false;
}

QX_EXPORT bool fexistcase(char *path) noexcept { return getfilecase(path, false); }

QX_EXPORT bool getdircase(char *path) noexcept {
    // The root has no final component to case-match, so it is tested directly.
    if (path && strcmp(path, "/") == 0)
        return isdir(path);
    return getfilecase(path, true);
}

QX_EXPORT int globi(const char *pattern, int flags, int (*errfunc)(const char *, int),
                    glob_t *pglob) noexcept {
    size_t len = strnlen(pattern, max_path + 1);
    if (len > max_path) {
        errno = ENAMETOOLONG;
        return GLOB_NOSPACE;
    }
    std::string p = dir_part(pattern) + case_pattern(getfname(pattern));
    // Each letter grows to four characters, so a name that passed the max_path test can still
    // expand past this cap.
    if (p.size() >= 8192) {
        errno = ENAMETOOLONG;
        return GLOB_NOSPACE;
    }
    return glob(p.c_str(), flags, errfunc, pglob);
}

QX_EXPORT int getfattr(const char *path) noexcept {
    struct stat st;
    if (!stat_ok(path, &st)) {
        // Every failure is reported as ENOENT, whatever stat set. getfmode, by contrast, leaves
        // errno as stat left it.
        errno = ENOENT;
        return -1;
    }
    return static_cast<int>(st.st_mode);
}

QX_EXPORT int getfmode(const char *path) noexcept {
    struct stat st;
    return stat_ok(path, &st) ? static_cast<int>(st.st_mode) : -1;
}

QX_EXPORT long delfiles(const char *inpath, const char *spec, size_t keep) noexcept {
    if (!inpath)
        return -1;
    long failures = 0;
    std::string dir = inpath;
    // Trailing slashes are stripped so that the join in delete_tree does not double them, though
    // "/" stays.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    long deleted = delete_tree(dir.c_str(), spec, keep, &failures);
    // Any failure hides the success count. For example, 3 deleted and 1 failed returns -1.
    return failures ? -failures : deleted;
}

QX_EXPORT int removecase(const char *path) noexcept {
    // Wildcards are refused so that only case variants of one exact name are removed. Returns 0 if
    // at least one non-directory variant was unlinked.
    if (!path || has_wildcard(path))
        return -1;
    glob_t g{};
    int deleted = 0;
    if (globi(path, 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) {
            struct stat st;
            if (lstat(g.gl_pathv[i], &st) == 0 && !S_ISDIR(st.st_mode) &&
                unlink(g.gl_pathv[i]) == 0)
                ++deleted;
        }
    }
    globfree(&g);
    return deleted ? 0 : -1;
}

QX_EXPORT char *_fullpath(char *target, const char *path, size_t size) noexcept {
    if (!path)
        return nullptr;
    std::string abs;
    // A leading '~' is replaced by $HOME, so "~/x" becomes "$HOME/x". The result is then
    // normalised like any other path.
    if (path[0] == '~') {
        const char *home = getenv("HOME");
        if (!home)
            return nullptr;
        abs = std::string(home) + (path + 1);
    } else if (path[0] == '/') {
        abs = path;
    } else {
        char cwd[max_path + 1];
        if (!getcwd(cwd, sizeof cwd))
            return nullptr;
        abs = std::string(cwd) + "/" + path;
    }
    std::string norm = normalise(abs);
    bool allocated = false;
    // With no target, a max_path + 1 buffer is allocated, which the caller must free. On overflow
    // only a buffer allocated here is freed before nullptr is returned.
    if (!target) {
        size = max_path + 1;
        if (!(target = static_cast<char *>(malloc(size))))
            return nullptr;
        allocated = true;
    }
    if (norm.size() + 1 > size) {
        if (allocated)
            free(target);
        return nullptr;
    }
    memcpy(target, norm.c_str(), norm.size() + 1);
    return target;
}

QX_EXPORT char *backslash(char *path) noexcept {
    size_t len = strlen(path);
    if (len == 0)
        return path;
    // A trailing backslash becomes '/'. Otherwise one '/' is appended, so the buffer needs room
    // for one more byte. An empty string stays empty.
    if (path[len - 1] == '\\')
        path[len - 1] = '/';
    else if (path[len - 1] != '/')
        strcpy(path + len, "/");
    return path;
}

QX_EXPORT long getdirsize(const char *path, bool include_dirs, bool dirs_only) noexcept {
    if (!isdir(path))
        return -1;
    // This counts direct entries only, and the '*' pattern skips hidden names. dirs_only counts
    // directories, include_dirs counts everything, and neither counts files only.
    if (dirs_only && !include_dirs)
        return 0;
    std::string pattern = std::string(path);
    pattern += pattern.back() == '/' ? "*" : "/*";
    glob_holder g(pattern.c_str(), GLOB_MARK);
    long n = 0;
    for (size_t i = 0; i < g.count(); ++i) {
        bool dir = *lastchar(g[i]) == '/';
        if (dirs_only ? dir : (include_dirs || !dir))
            ++n;
    }
    return n;
}

QX_EXPORT unsigned long getfilecount(const char *path) noexcept {
    std::string pattern = path;
    // A directory counts its own non-hidden files. Any other path is used as a glob pattern, so
    // "*.log" counts the matching files.
    if (isdir(path))
        pattern += pattern.back() == '/' ? "*" : "/*";
    glob_holder g(pattern.c_str(), GLOB_MARK);
    unsigned long n = 0;
    for (size_t i = 0; i < g.count(); ++i)
        if (*lastchar(g[i]) != '/')
            ++n;
    return n;
}

QX_EXPORT uint64_t getfilesizetotal(const char *path) noexcept {
    std::string pattern = path;
    if (isdir(path))
        pattern += pattern.back() == '/' ? "*" : "/*";
    glob_holder g(pattern.c_str(), GLOB_MARK);
    uint64_t total = 0;
    for (size_t i = 0; i < g.count(); ++i) {
        if (*lastchar(g[i]) == '/')
            continue;
        // Files whose length cannot be read add nothing to the total.
        int64_t len = flength(g[i]);
        if (len > 0)
            total += static_cast<uint64_t>(len);
    }
    return total;
}

QX_EXPORT bool isabspath(const char *path) noexcept {
    char full[max_path + 1];
    // A path is absolute when normalising it changes nothing, compared without case. So "/a/b"
    // passes, while "/a/../b" and "a" do not.
    return path && _fullpath(full, path, sizeof full) && strcasecmp(full, path) == 0;
}

QX_EXPORT bool isfullpath(const char *path) noexcept { return path && path[0] == '/'; }

QX_EXPORT bool wildmatch(const char *name, const char *pattern, bool path_mode,
                         bool case_sensitive) noexcept {
    // A null name or pattern never matches.
    return name && pattern && wild(name, pattern, path_mode, case_sensitive);
}

QX_EXPORT bool wildmatchi(const char *name, const char *pattern, bool path_mode) noexcept {
    return wildmatch(name, pattern, path_mode, false);
}

QX_EXPORT int mkpath(const char *path) noexcept {
    if (!path || !*path)
        return -1;
    if (isdir(path))
        return 0;
    std::string p = path;
    // Each prefix that ends before a '/', and the whole path, is created in turn. For example,
    // "a/b/c" makes "a", "a/b" and "a/b/c". Starting at index 1 skips the root of an absolute
    // path.
    for (size_t i = 1; i <= p.size(); ++i) {
        if (i < p.size() && p[i] != '/')
            continue;
        std::string prefix = p.substr(0, i);
        // Empty prefixes, prefixes ending in '/' from doubled slashes, and existing directories
        // are skipped.
        if (prefix.empty() || prefix.back() == '/' || isdir(prefix.c_str()))
            continue;
        if (mkdir(prefix.c_str(), 0777) != 0)
            return -1;
    }
    return 0;
}

QX_EXPORT bool CopyFile(const char *src, const char *dest, bool fail_if_exists) noexcept {
    // fexist ignores directories, so an existing directory at dest does not trigger this refusal.
    if (fail_if_exists && fexist(dest))
        return false;
    FILE *in = fopen(src, "rb");
    if (!in)
        return false;
    FILE *out = fopen(dest, "wb");
    if (!out) {
        fclose(in);
        return false;
    }
    constexpr size_t chunk = 262144;
    auto *buf = static_cast<char *>(malloc(chunk));
    bool ok = buf != nullptr;
    while (ok) {
        size_t got = fread(buf, 1, chunk, in);
        if (got && fwrite(buf, 1, got, out) != got)
            ok = false;
        // A short read ends the copy. sched_yield runs only between full 256 KiB chunks.
        if (got < chunk) {
            if (ferror(in))
                ok = false; // a read error is a failed copy, not the end of the file
            break;
        }
        sched_yield();
    }
    free(buf);
    if (fclose(out) != 0) // buffered bytes may first fail here (a full disk)
        ok = false;
    struct stat st;
    // The source access and modification times are copied to dest even when the copy failed. The
    // utime result does not affect the return value.
    if (fstat(fileno(in), &st) == 0) {
        struct utimbuf ut = {st.st_atime, st.st_mtime};
        utime(dest, &ut);
    }
    fclose(in);
    return ok;
}

} // extern "C"
