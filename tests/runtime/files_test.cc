// File and directory helpers against coreutils (stat, realpath, mkdir -p, cmp), a second process
// holding record locks (python3 fcntl), and a 16 KiB tmpfs in a private mount namespace (root).
#include "quillexcore/files.h"

#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using rt_test::read_file;
using rt_test::run;
using rt_test::temp_dir;
using rt_test::write_file;

// Command output ends in a newline, and sometimes in spaces; removing them lets it be compared
// with numbers and texts from the library.
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// getfname takes the text after the last '/' or '\' (either one counts as a separator), and a path
// ending in a separator gives an empty name.
TEST(Files, NamesAndExtensions) {
    struct {
        const char *path, *name;
    } names[] = {
        {"dir\\sub/name", "name"}, {"dir/sub\\name", "name"}, {"name", "name"}, {"/a/b/", ""}};
    for (const auto &c : names)
        EXPECT_STREQ(getfname(c.path), c.name) << c.path;
    // A dot at the start of a name, or a dot only in a directory part, gives no extension;
    // otherwise the last dot of the name starts it, so "a.tar.gz" gives ".gz".
    EXPECT_EQ(getfext(".bashrc"), nullptr);
    EXPECT_EQ(getfext("dir.d/plain"), nullptr);
    EXPECT_STREQ(getfext("a.tar.gz"), ".gz");
    EXPECT_STREQ(getfext("dir/x.c"), ".c");
    // getdirname returns the last component and keeps its trailing slash, so "a/b/" gives "b/".
    EXPECT_STREQ(getdirname("a/b/c"), "c");
    EXPECT_STREQ(getdirname("a/b/"), "b/");
    // One trailing slash is ignored, but case matters and a doubled trailing slash makes the paths
    // differ.
    EXPECT_TRUE(paths_are_same("/x/y/", "/x/y"));
    EXPECT_TRUE(paths_are_same("/x/y", "/x/y"));
    EXPECT_FALSE(paths_are_same("/x/y", "/x/Y"));
    EXPECT_FALSE(paths_are_same("/x/y//", "/x/y"));
    // Each buffer holds a 4096-byte path plus its terminator.
    char drive[4097], dir[4097], fname[4097], ext[4097];
    _splitpath("/home/u/file.tar.gz", drive, dir, fname, ext);
    EXPECT_STREQ(drive, "");
    // The drive part is empty for this path; the directory keeps its trailing slash, and only the
    // last dot splits the file name from the extension.
    EXPECT_STREQ(dir, "/home/u/");
    EXPECT_STREQ(fname, "file.tar");
    EXPECT_STREQ(ext, ".gz");
    // backslash appends '/' when there is none and turns a trailing '\' into '/'; an empty string
    // stays empty. Each 16-byte array leaves room for the added character.
    char p1[16] = "dir", p2[16] = "dir\\", p3[16] = "dir/", p4[16] = "";
    EXPECT_STREQ(backslash(p1), "dir/");
    EXPECT_STREQ(backslash(p2), "dir/");
    EXPECT_STREQ(backslash(p3), "dir/");
    EXPECT_STREQ(backslash(p4), "");
    EXPECT_TRUE(isfullpath("/x"));
    EXPECT_FALSE(isfullpath("x"));
}

TEST(Files, WildMatch) {
    struct {
        const char *name, *pattern;
        bool path_mode, case_sensitive, match;
    } cases[] = {
        {"file.txt", "*.txt", false, true, true},
        {"file.txt", "*.TXT", false, true, false},
        {"file.txt", "*.TXT", false, false, true},
        {"abc", "a?c", false, true, true},
        {"ac", "a?c", false, true, false},
        {"a/b/c", "a*c", false, true, true},
        {"a/b/c", "a*c", true, true, false},
        {"a/b/c", "a/*/c", true, true, true},
        {"aaab", "a**b", false, true, true},
        {"", "*", false, true, true},
        {"x", "", false, true, false},
        {"mississippi", "m*iss*ppi", false, true, true},
        {"dir/file", "*", true, true, false},
        {"dir/file", "*/*", true, true, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(wildmatch(c.name, c.pattern, c.path_mode, c.case_sensitive), c.match)
            << c.name << " ~ " << c.pattern;
    // wildmatchi is the case-insensitive form, so "readme.*" matches "README.md".
    EXPECT_TRUE(wildmatchi("README.md", "readme.*", false));
}

TEST(Files, ExistenceDirectoriesAndLengths) {
    temp_dir d;
    write_file(d / "f.bin", std::string(1234, 'x'));
    mkdir((d / "sub").c_str(), 0755);
    mkdir((d / "only").c_str(), 0755);
    mkdir((d / "only/d1").c_str(), 0755);
    // fexist is true only for regular files; a wildcard counts only when it matches a file, and
    // isdir accepts a trailing slash.
    EXPECT_TRUE(fexist((d / "f.bin").c_str()));
    EXPECT_FALSE(fexist((d / "sub").c_str()));
    EXPECT_FALSE(fexist((d / "missing").c_str()));
    EXPECT_TRUE(fexist((d / "f.*").c_str()));
    EXPECT_FALSE(fexist((d / "only/*").c_str())); // matches only a directory
    EXPECT_FALSE(fexist((d / "nothing*").c_str()));
    EXPECT_TRUE(isdir("/"));
    EXPECT_TRUE(isdir((d / "sub").c_str()));
    EXPECT_TRUE(isdir((d / "sub/").c_str()));
    EXPECT_FALSE(isdir((d / "f.bin").c_str()));
    // The length in bytes must equal what stat reports with %s.
    EXPECT_EQ(std::to_string(flength((d / "f.bin").c_str())),
              trim(run("stat -c %s '" + (d / "f.bin") + "'")));
    EXPECT_EQ(flength((d / "missing").c_str()), -1);
    int fd = open((d / "f.bin").c_str(), O_RDONLY);
    EXPECT_EQ(filelength(fd), 1234);
    // The time read through a descriptor and the time read by name must agree for the same file.
    EXPECT_EQ(filetime(fd), fdate((d / "f.bin").c_str()));
    close(fd);
    EXPECT_EQ(filelength(-1), -1);
    EXPECT_EQ(fdate((d / "missing").c_str()), -1);
    EXPECT_GT(fcdate((d / "f.bin").c_str()), 0);
    EXPECT_EQ(getfmode((d / "missing").c_str()), -1);
    errno = 0;
    // A missing path gives -1 and leaves errno at ENOENT.
    EXPECT_EQ(getfattr((d / "missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(S_ISDIR(getfmode((d / "sub").c_str())));
}

// setfdate sets both the modification time (%Y) and the access time (%X) to the value given; a
// missing file gives -1.
TEST(Files, SetDateAgreesWithStat) {
    temp_dir d;
    write_file(d / "f", "x");
    EXPECT_EQ(setfdate((d / "f").c_str(), 1000000000), 0);
    EXPECT_EQ(trim(run("stat -c %Y '" + (d / "f") + "'")), "1000000000");
    EXPECT_EQ(trim(run("stat -c %X '" + (d / "f") + "'")), "1000000000");
    EXPECT_EQ(setfdate((d / "missing").c_str(), 5), -1);
}

// stat -f prints free blocks available to users, block size and total blocks, so free bytes are %a
// × %S. The last argument of getfreediskspace and getdisksize is the unit: 1 for bytes and 1024
// for KiB.
TEST(Files, FreeSpaceAgreesWithStat) {
    temp_dir d;
    std::string out = run("stat -f -c '%a %S %b' '" + d.path() + "'");
    unsigned long long avail = 0, bsize = 0, blocks = 0;
    ASSERT_EQ(sscanf(out.c_str(), "%llu %llu %llu", &avail, &bsize, &blocks), 3);
    uint64_t got = getfreediskspace(d.path().c_str(), 1);
    // Other programs write to the same volume meanwhile: allow 64 MiB of drift.
    uint64_t want = avail * bsize;
    // Subtracting the smaller value from the larger keeps the unsigned difference from wrapping;
    // 64ull << 20 is 67108864 bytes.
    EXPECT_LT(got > want ? got - want : want - got, 64ull << 20);
    // The total size does not change while the test runs, so it must match exactly, also after
    // division by 1024.
    EXPECT_EQ(getdisksize(d.path().c_str(), 1), blocks * bsize);
    EXPECT_EQ(getdisksize(d.path().c_str(), 1024), blocks * bsize / 1024);
    EXPECT_EQ(getfreediskspace((d / "missing/dir").c_str(), 1), 0u);
}

// mkpath creates every missing level, succeeds again on a path that exists, accepts doubled and
// trailing slashes, and fails with -1 when a component is a regular file. Its tree is compared
// with mkdir -p through sorted find listings.
TEST(Files, MkpathLikeMkdirP) {
    temp_dir d;
    mkdir((d / "a").c_str(), 0755);
    EXPECT_EQ(mkpath((d / "a/b/c").c_str()), 0);
    EXPECT_TRUE(isdir((d / "a/b/c").c_str()));
    EXPECT_EQ(mkpath((d / "a/b/c").c_str()), 0);
    EXPECT_EQ(mkpath((d / "x//y/").c_str()), 0);
    run("mkdir -p '" + (d / "ref/p/q") + "'");
    EXPECT_EQ(mkpath((d / "mine/p/q").c_str()), 0);
    EXPECT_EQ(run("cd '" + d.path() + "/mine' && find . | sort"),
              run("cd '" + d.path() + "/ref' && find . | sort"));
    write_file(d / "file", "x");
    EXPECT_EQ(mkpath((d / "file/sub").c_str()), -1);
}

TEST(Files, FullPathLikeRealpath) {
    temp_dir d;
    // The working directory belongs to the whole process, so it is saved here and restored at the
    // end for the tests that follow.
    char saved_cwd[4097];
    ASSERT_NE(getcwd(saved_cwd, sizeof saved_cwd), nullptr);
    // Relative inputs are resolved against the working directory, so both sides must start from
    // the same place; realpath -m accepts components that do not exist.
    ASSERT_EQ(chdir(d.path().c_str()), 0);
    const char *paths[] = {"x/y/../z", "./a//b/./c", "/usr/../etc/", "/..",        "/../../a",
                           "rel",      "a/b/..",     "//x///y",      "a/../../..", "."};
    for (const char *p : paths) {
        char out[4097];
        ASSERT_NE(_fullpath(out, p, sizeof out), nullptr) << p;
        EXPECT_EQ(std::string(out), trim(run(std::string("realpath -m '") + p + "'"))) << p;
    }
    char small[4];
    // "/abcdef" does not fit in 4 bytes, so the result is null.
    EXPECT_EQ(_fullpath(small, "/abcdef", sizeof small), nullptr);
    // With a null buffer the result is allocated, and the caller releases it with free.
    char *heap = _fullpath(nullptr, "/a/./b", 0);
    ASSERT_NE(heap, nullptr);
    EXPECT_STREQ(heap, "/a/b");
    free(heap);
    // HOME is saved and set to a fixed value so that "~" expands to a known directory, then set
    // back afterwards.
    std::string old_home = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", "/home/someone", 1);
    char home[4097];
    EXPECT_STREQ(_fullpath(home, "~/docs/../x", sizeof home), "/home/someone/x");
    setenv("HOME", old_home.c_str(), 1);
    // isabspath is true only for an absolute path; the test expects false when the path contains
    // "..".
    EXPECT_TRUE(isabspath("/usr/lib"));
    EXPECT_FALSE(isabspath("/usr/../lib"));
    EXPECT_FALSE(isabspath("usr"));
    ASSERT_EQ(chdir(saved_cwd), 0);
}

// The directory holds a read-only file, a hidden file, a subdirectory and a symbolic link to
// another directory. delfiles removes the link itself and not its target, and counts every entry
// it removes, the subdirectory included.
TEST(Files, DelfilesNeverFollowsLinksOut) {
    temp_dir d, outside;
    write_file(outside / "precious", "keep me");
    mkdir((d / "victim").c_str(), 0755);
    mkdir((d / "victim/sub").c_str(), 0755);
    write_file(d / "victim/a", "1");
    write_file(d / "victim/.hidden", "2");
    write_file(d / "victim/sub/b", "3");
    chmod((d / "victim/a").c_str(), 0444);
    ASSERT_EQ(symlink(outside.path().c_str(), (d / "victim/link").c_str()), 0);
    // a, .hidden, sub/b, sub, link
    EXPECT_EQ(delfiles((d / "victim").c_str(), nullptr, 0), 5);
    EXPECT_EQ(read_file(outside / "precious"), "keep me");
    EXPECT_EQ(run("ls -A '" + (d / "victim") + "'"), "");
}

TEST(Files, DelfilesKeepsTheLastN) {
    temp_dir d;
    for (const char *n : {"f1.log", "f2.log", "f3.log", "f4.log", "other.txt"})
        write_file(d / n, n);
    // With pattern "*.log" and 1 kept, three of the four logs are deleted; f4.log and the file
    // that does not match remain.
    EXPECT_EQ(delfiles(d.path().c_str(), "*.log", 1), 3);
    EXPECT_EQ(run("ls '" + d.path() + "'"), "f4.log\nother.txt\n");
    // Every entry, hidden ones included; "." and ".." are neither counted nor deleted.
    write_file(d / ".dot", "x");
    EXPECT_EQ(delfiles(d.path().c_str(), nullptr, 2), 1);
    EXPECT_EQ(run("ls -A '" + d.path() + "'"), "f4.log\nother.txt\n");
}

// fexistcase and getdircase match names regardless of case and rewrite the path in place with the
// spelling on disk, so the path must be a writable buffer.
TEST(Files, CaseInsensitiveLookupAndRemove) {
    temp_dir d;
    write_file(d / "MixedCase.TXT", "x");
    mkdir((d / "SubDir").c_str(), 0755);
    char path[4097];
    snprintf(path, sizeof path, "%s", (d / "mixedcase.txt").c_str());
    EXPECT_TRUE(fexistcase(path));
    EXPECT_EQ(std::string(path), d / "MixedCase.TXT");
    snprintf(path, sizeof path, "%s", (d / "subdir").c_str());
    EXPECT_FALSE(fexistcase(path)); // a directory is not a file
    EXPECT_TRUE(getdircase(path));
    EXPECT_EQ(std::string(path), d / "SubDir");
    snprintf(path, sizeof path, "%s", (d / "nosuch").c_str());
    EXPECT_FALSE(fexistcase(path));
    glob_t g{};
    // globi matches regardless of case; the glob_t must be freed with globfree.
    EXPECT_EQ(globi((d / "MIXED*").c_str(), 0, nullptr, &g), 0);
    EXPECT_EQ(g.gl_pathc, 1u);
    globfree(&g);
    EXPECT_EQ(removecase((d / "m*").c_str()), -1); // wildcards are refused
    // One match is removed, and once it is gone the same call gives -1.
    EXPECT_EQ(removecase((d / "MIXEDcase.txt").c_str()), 0);
    EXPECT_FALSE(fexist((d / "MixedCase.TXT").c_str()));
    EXPECT_EQ(removecase((d / "MIXEDcase.txt").c_str()), -1);
}

// With both flags false getdirsize counts the three files; with the first flag true it counts all
// five entries; with both true it counts only the two directories; with only the second true it
// gives 0; a path to a file gives -1.
TEST(Files, CountsAndSizes) {
    temp_dir d;
    write_file(d / "a", std::string(10, 'a'));
    write_file(d / "b", std::string(20, 'b'));
    write_file(d / "e", "");
    mkdir((d / "s1").c_str(), 0755);
    mkdir((d / "s2").c_str(), 0755);
    EXPECT_EQ(getdirsize(d.path().c_str(), false, false), 3);
    EXPECT_EQ(getdirsize(d.path().c_str(), true, false), 5);
    EXPECT_EQ(getdirsize(d.path().c_str(), true, true), 2);
    EXPECT_EQ(getdirsize(d.path().c_str(), false, true), 0);
    EXPECT_EQ(getdirsize((d / "a").c_str(), false, false), -1);
    // With a directory getfilecount counts its three files, and with a pattern it counts the
    // matches. getfilesizetotal adds 10 + 20 + 0 = 30 bytes.
    EXPECT_EQ(getfilecount(d.path().c_str()), 3u);
    EXPECT_EQ(getfilecount((d / "[ab]").c_str()), 2u);
    EXPECT_EQ(getfilesizetotal(d.path().c_str()), 30u);
}

TEST(Files, CopyFileKeepsBytesAndDate) {
    temp_dir d;
    // 700000 bytes of varying values, so a copy that lost or reordered data would fail the
    // comparison.
    std::string data(700000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 131 + i / 7);
    write_file(d / "src", data);
    setfdate((d / "src").c_str(), 1500000000);
    EXPECT_TRUE(CopyFile((d / "src").c_str(), (d / "dst").c_str(), false));
    int st = -1;
    // cmp -s prints nothing and exits with 0 only when the files are identical.
    run("cmp -s '" + (d / "src") + "' '" + (d / "dst") + "'", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(trim(run("stat -c %Y '" + (d / "dst") + "'")), "1500000000");
    // With the third argument true an existing destination makes the copy fail; a missing source
    // or a missing target directory fail as well.
    EXPECT_FALSE(CopyFile((d / "src").c_str(), (d / "dst").c_str(), true));
    EXPECT_FALSE(CopyFile((d / "missing").c_str(), (d / "dst2").c_str(), false));
    EXPECT_FALSE(CopyFile((d / "src").c_str(), (d / "nodir/dst").c_str(), false));
}

// "r+" creates a missing file, "ab" appends, and "w+b" truncates; malformed modes give null with
// errno EINVAL, and "r" on a missing file gives null.
TEST(Files, FsopenModes) {
    temp_dir d;
    FILE *f = _fsopen((d / "created").c_str(), "r+", 2); // r+ creates
    ASSERT_NE(f, nullptr);
    fputs("abc", f);
    fclose(f);
    EXPECT_EQ(read_file(d / "created"), "abc");
    f = _fsopen((d / "created").c_str(), "ab", 2);
    ASSERT_NE(f, nullptr);
    fputs("def", f);
    fclose(f);
    EXPECT_EQ(read_file(d / "created"), "abcdef");
    f = _fsopen((d / "created").c_str(), "rt", 0);
    ASSERT_NE(f, nullptr);
    fclose(f);
    f = _fsopen((d / "created").c_str(), "w+b", 1);
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(read_file(d / "created"), "");
    for (const char *bad : {"", "x", "rw", "r++", "+r"}) {
        errno = 0;
        EXPECT_EQ(_fsopen((d / "created").c_str(), bad, 2), nullptr) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
    }
    EXPECT_EQ(_fsopen((d / "missing").c_str(), "r", 2), nullptr);
}

// A second process holds a write lock on the first 100 bytes; this one is refused.
TEST(Files, LocksAgainstAnotherProcess) {
    if (!rt_test::have_program("python3"))
        GTEST_SKIP() << "python3 missing";
    temp_dir d;
    write_file(d / "locked", std::string(200, 'x'));
    // exec replaces the shell with python, so waitpid waits for the process that holds the lock.
    // lockf takes an exclusive lock on 100 bytes from offset 0, prints "locked" only after it has
    // the lock, then keeps it while stdin stays open.
    std::string cmd = "exec python3 -c 'import fcntl, sys, time\n"
                      "f = open(sys.argv[1], \"r+\")\n"
                      "fcntl.lockf(f, fcntl.LOCK_EX, 100, 0)\n"
                      "print(\"locked\", flush=True)\n"
                      "sys.stdin.read()' '" +
                      (d / "locked") + "'";
    // to_child becomes the child's stdin and from_child its stdout.
    int to_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    int from_child[2];
    ASSERT_EQ(pipe(from_child), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child closes the pipe ends it does not use, so its stdin reaches end of input as soon as
    // the parent closes to_child[1]; _exit(127) runs only if execl fails.
    if (pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        close(to_child[1]);
        close(from_child[0]);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // The parent closes the other ends, so fgets reads end of input if the child dies instead of
    // waiting forever.
    close(to_child[0]);
    close(from_child[1]);
    FILE *child_out = fdopen(from_child[0], "r");
    char line[32] = {};
    // Blocks until the child reports that it holds the lock.
    ASSERT_NE(fgets(line, sizeof line, child_out), nullptr);
    EXPECT_STREQ(line, "locked\n");

    // Share mode 1 asks for a write lock, which the child's lock refuses.
    EXPECT_EQ(sopen((d / "locked").c_str(), O_RDWR, 1), -1);
    EXPECT_EQ(sopen((d / "locked").c_str(), O_RDONLY, 0), -1); // a read lock meets the write lock
    int fd = sopen((d / "locked").c_str(), O_RDWR, 2);         // share 2: no lock
    ASSERT_GE(fd, 0);
    // Bytes 0 to 9 overlap the held range of 0 to 99, while 150 to 159 lie outside it.
    EXPECT_EQ(lock(fd, 0, 10), -1);
    EXPECT_EQ(lock(fd, 150, 10), 0); // outside the held range
    EXPECT_EQ(unlock(fd, 150, 10), 0);
    close(fd);
    // _fsopen with share 1 is refused in the same way.
    EXPECT_EQ(_fsopen((d / "locked").c_str(), "r+", 1), nullptr);

    close(to_child[1]); // end of input: the child exits and its lock goes
    waitpid(pid, nullptr, 0);
    fclose(child_out);
    // Once the child has exited, a write lock on the file succeeds.
    fd = sopen((d / "locked").c_str(), O_RDWR, 1);
    EXPECT_GE(fd, 0);
    close(fd);
    // The fourth argument gives the mode of the new file, which stat %a reports as 640.
    fd = sopen((d / "new").c_str(), O_RDWR | O_CREAT, 2, 0640);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(trim(run("stat -c %a '" + (d / "new") + "'")), "640");
}

// In a private mount namespace, a 16 KiB tmpfs: free space is counted exactly, also in units
// larger than the free block count, and a copy that does not fit fails. Needs root.
TEST(Files, SmallTmpfs) {
    temp_dir d;
    // The mount namespace and the tmpfs exist only in the child, so it reports its results to the
    // parent through this pipe.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    // The 64 KiB source is written before the fork, outside the tmpfs.
    write_file(d / "big", std::string(64 * 1024, 'b'));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipefd[0]);
        char msg[512];
        // report writes one message and ends the child at once with _exit, so after a "skip"
        // nothing else runs and the parent reads exactly one message.
        auto report = [&](const char *text) {
            ssize_t w = write(pipefd[1], text, strlen(text));
            (void)w;
            _exit(0);
        };
        // unshare gives the child its own mount namespace, and making "/" recursively private
        // keeps the tmpfs mount from spreading to other namespaces.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            report("skip");
        std::string mnt = d / "mnt";
        mkdir(mnt.c_str(), 0755);
        // size=16k limits the tmpfs to 16384 bytes.
        if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16k") != 0)
            report("skip");
        // The space is measured before the copy, while the tmpfs is still empty.
        uint64_t bytes = getfreediskspace(mnt.c_str(), 1);
        uint64_t kib = getfreediskspace(mnt.c_str(), 1024);
        uint64_t total = getdisksize(mnt.c_str(), 1);
        bool copied = CopyFile((d / "big").c_str(), (mnt + "/big").c_str(), false);
        snprintf(msg, sizeof msg, "%llu %llu %llu %d", static_cast<unsigned long long>(bytes),
                 static_cast<unsigned long long>(kib), static_cast<unsigned long long>(total),
                 copied ? 1 : 0);
        report(msg);
    }
    close(pipefd[1]);
    char buf[512] = {};
    // The read returns once the child has written its message or has exited; an empty read fails
    // the test.
    ssize_t n = read(pipefd[0], buf, sizeof buf - 1);
    close(pipefd[0]);
    waitpid(pid, nullptr, 0);
    ASSERT_GT(n, 0);
    if (std::string(buf) == "skip")
        GTEST_SKIP() << "needs root for a private mount namespace and a tmpfs";
    unsigned long long bytes = 0, kib = 0, total = 0;
    int copied = -1;
    ASSERT_EQ(sscanf(buf, "%llu %llu %llu %d", &bytes, &kib, &total, &copied), 4);
    // An empty 16 KiB tmpfs reports all 16384 bytes as free and as its total size.
    EXPECT_EQ(bytes, 16384u);
    EXPECT_EQ(kib, 16u); // 4 blocks of 4096 bytes: dividing first would give 0
    EXPECT_EQ(total, 16384u);
    EXPECT_EQ(copied, 0); // 64 KiB do not fit
}

} // namespace
