// Where received files go: the download directory made on demand, names that never replace an
// existing file ("name (1).ext"), temporary files created exclusively, and the final move done
// without replacing whatever appeared at the destination meanwhile.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "transfer/transfer_internal.h"

namespace {

constexpr int UNIQUE_MAX = 999;

// Something (a file, a directory, even a dangling link) is at path.
bool taken(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0 || errno != ENOENT;
}

// Writes "%s (%d)%s" of `original` into out; false when it would not fit.
bool numbered_name(const char *original, int n, char *out, size_t size) {
    const char *slash = strrchr(original, '/');
    const char *dot = strrchr(original, '.');
    size_t stem = (dot != nullptr && (slash == nullptr || dot > slash)) ? size_t(dot - original)
                                                                        : strlen(original);
    int len = snprintf(out, size, "%.*s (%d)%s", int(stem), original, n, original + stem);
    return len >= 0 && size_t(len) < size;
}

// The first free numbered variant of `original` at or after n = *next, written to out only when
// one is found; false when none is left or it would not fit.
bool next_free(const char *original, int *next, char *out, size_t size) {
    char candidate[TRANSFER_PATH_SIZE];
    for (; *next <= UNIQUE_MAX; ++*next) {
        if (!numbered_name(original, *next, candidate, sizeof candidate))
            return false;
        if (taken(candidate))
            continue;
        size_t len = strlen(candidate);
        if (len >= size)
            return false;
        memcpy(out, candidate, len + 1);
        return true;
    }
    return false;
}

} // namespace

int mkpath_recursive(const char *path) {
    char copy[TRANSFER_PATH_SIZE];
    size_t len = strnlen(path, TRANSFER_PATH_SIZE - 1);
    memcpy(copy, path, len);
    copy[len] = '\0';
    while (len > 0 && (copy[len - 1] == '/' || copy[len - 1] == '\\'))
        copy[--len] = '\0';
    if (len == 0)
        return 0;
    for (size_t i = 1; i <= len; i++) {
        if (i < len && copy[i] != '/')
            continue;
        char saved = copy[i];
        copy[i] = '\0';
        if (mkdir(copy, 0755) != 0 && errno != EEXIST)
            return -1;
        copy[i] = saved;
    }
    // An existing file of that name is no directory to put files in.
    struct stat st;
    if (stat(copy, &st) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

bool xmodem_unique_path(char *path, size_t size) {
    if (!taken(path))
        return true;
    char original[TRANSFER_PATH_SIZE];
    snprintf(original, sizeof original, "%s", path);
    int n = 1;
    return next_free(original, &n, path, size);
}

FILE *create_unique_file(char *path, size_t size) {
    char original[TRANSFER_PATH_SIZE];
    snprintf(original, sizeof original, "%s", path);
    int n = 1;
    if (taken(path) && !next_free(original, &n, path, size)) {
        errno = EEXIST;
        return nullptr;
    }
    // A name found free may be taken before the open: O_EXCL notices, and the next one is tried.
    for (;;) {
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            FILE *fp = fdopen(fd, "wb");
            if (fp == nullptr) {
                int saved = errno;
                close(fd);
                unlink(path);
                errno = saved;
            }
            return fp;
        }
        if (errno != EEXIST)
            return nullptr;
        if (!next_free(original, &n, path, size)) {
            errno = EEXIST;
            return nullptr;
        }
    }
}

int place_file(const char *from, char *to, size_t size, bool replace) {
    if (replace)
        return rename(from, to) == 0 ? 0 : errno;
    char original[TRANSFER_PATH_SIZE];
    snprintf(original, sizeof original, "%s", to);
    int n = 1;
    for (;;) {
        if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
            return 0;
        int err = errno;
        if (err == EINVAL || err == ENOSYS) {
            // A file system without the no-replace move: a hard link fails just as well when the
            // name is taken.
            if (link(from, to) == 0) {
                unlink(from);
                return 0;
            }
            err = errno;
        }
        if (err != EEXIST)
            return err;
        if (!next_free(original, &n, to, size))
            return EEXIST;
    }
}
