/* File and directory helpers over POSIX: lengths and times, existence and directory tests, names
 * and extensions, case-insensitive lookup, glob-based counting and deletion, path normalisation,
 * directory creation, copying, free space and advisory record locks. Paths use '/'; internal
 * path buffers hold 4096 characters and a NUL. */
#ifndef QUILLEXCORE_FILES_H
#define QUILLEXCORE_FILES_H

#include <glob.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#include "quillexcore/qx_export.h"

QX_EXTERN_C_BEGIN

/* Used by the transfers */
QX_EXPORT char *getfname(const char *path) QX_NOEXCEPT;
QX_EXPORT int64_t filelength(int fd) QX_NOEXCEPT;
QX_EXPORT int64_t flength(const char *path) QX_NOEXCEPT;
/* Without '*' or '?': the entry exists and is not a directory. With them: some match is not a
 * directory. */
QX_EXPORT bool fexist(const char *path) QX_NOEXCEPT;
QX_EXPORT bool isdir(const char *path) QX_NOEXCEPT;
QX_EXPORT int setfdate(const char *path, time_t t) QX_NOEXCEPT;
QX_EXPORT uint64_t getfreediskspace(const char *path, uint64_t unit) QX_NOEXCEPT;

/* Files */
QX_EXPORT time_t filetime(int fd) QX_NOEXCEPT;
QX_EXPORT time_t fdate(const char *path) QX_NOEXCEPT;
QX_EXPORT time_t fcdate(const char *path) QX_NOEXCEPT;
/* share 2: no lock; 0: whole-file read lock; other: whole-file write lock (refused: -1). The
 * permissions argument is read only when flags hold O_CREAT. */
QX_EXPORT int sopen(const char *path, int flags, int share, ...) QX_NOEXCEPT;
QX_EXPORT FILE *_fsopen(const char *path, const char *mode, int share) QX_NOEXCEPT;
QX_EXPORT int xp_lockfile(int fd, off_t offset, off_t length, bool block) QX_NOEXCEPT;
QX_EXPORT int lock(int fd, off_t offset, off_t length) QX_NOEXCEPT;
QX_EXPORT int unlock(int fd, off_t offset, off_t length) QX_NOEXCEPT;

/* Directories and names */
QX_EXPORT bool paths_are_same(const char *path1, const char *path2) QX_NOEXCEPT;
QX_EXPORT char *getdirname(const char *path) QX_NOEXCEPT;
QX_EXPORT char *getfext(const char *path) QX_NOEXCEPT;
QX_EXPORT void _splitpath(const char *path, char *drive, char *dir, char *fname,
                          char *ext) QX_NOEXCEPT;
QX_EXPORT bool getfilecase(char *path, bool want_dir) QX_NOEXCEPT;
QX_EXPORT bool fexistcase(char *path) QX_NOEXCEPT;
QX_EXPORT bool getdircase(char *path) QX_NOEXCEPT;
QX_EXPORT int globi(const char *pattern, int flags, int (*errfunc)(const char *, int),
                    glob_t *pglob) QX_NOEXCEPT;
QX_EXPORT int getfattr(const char *path) QX_NOEXCEPT;
QX_EXPORT int getfmode(const char *path) QX_NOEXCEPT;
QX_EXPORT long delfiles(const char *inpath, const char *spec, size_t keep) QX_NOEXCEPT;
QX_EXPORT int removecase(const char *path) QX_NOEXCEPT;
QX_EXPORT uint64_t getdisksize(const char *path, uint64_t unit) QX_NOEXCEPT;
QX_EXPORT char *_fullpath(char *target, const char *path, size_t size) QX_NOEXCEPT;
QX_EXPORT char *backslash(char *path) QX_NOEXCEPT;
QX_EXPORT long getdirsize(const char *path, bool include_dirs, bool dirs_only) QX_NOEXCEPT;
QX_EXPORT unsigned long getfilecount(const char *path) QX_NOEXCEPT;
QX_EXPORT uint64_t getfilesizetotal(const char *path) QX_NOEXCEPT;
QX_EXPORT bool isabspath(const char *path) QX_NOEXCEPT;
QX_EXPORT bool isfullpath(const char *path) QX_NOEXCEPT;
QX_EXPORT bool wildmatch(const char *name, const char *pattern, bool path_mode,
                         bool case_sensitive) QX_NOEXCEPT;
QX_EXPORT bool wildmatchi(const char *name, const char *pattern, bool path_mode) QX_NOEXCEPT;
QX_EXPORT int mkpath(const char *path) QX_NOEXCEPT;
QX_EXPORT bool CopyFile(const char *src, const char *dest, bool fail_if_exists) QX_NOEXCEPT;

QX_EXTERN_C_END

#endif
