// The APC file cache: the name rules, stores and reads that never leave the cache (traversal
// names, control bytes, planted symbolic links), the size cap and short writes, the store memo,
// and the list with its MD5 index (sums, index lines, what is rehashed, the per-list bound).
#include "ext_bridge.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <map>

#include "quillexcore/checksums.h"

using namespace ext_test;

namespace {

std::string b64(const std::string &bytes) {
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    int n = b64_encode(out.data(), out.size(), bytes.data(), bytes.size());
    out.resize(size_t(n));
    return out;
}

std::string md5_of(const std::string &bytes) {
    unsigned char digest[16];
    char hex[33];
    MD5_calc(digest, bytes.data(), bytes.size());
    return MD5_hex(hex, digest);
}

std::string store_cmd(const std::string &name, const std::string &bytes) {
    return apc("Quillex:C;S;" + name + ";" + b64(bytes));
}

// Every path under dir (recursively, links not followed) with its kind and size: a picture of
// the file system to compare before and after.
std::map<std::string, std::string> tree(const std::string &dir) {
    std::map<std::string, std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        std::string p = dir + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            out[p] = "dir";
            auto sub = tree(p);
            out.insert(sub.begin(), sub.end());
        } else if (S_ISLNK(st.st_mode)) {
            out[p] = "link";
        } else {
            out[p] = "file " + std::to_string(st.st_size) + " " + read_file(p).substr(0, 64);
        }
    }
    closedir(d);
    return out;
}

class Cache : public ApcBridge {
  protected:
    std::string list(const std::string &pattern = "") {
        return exchange(apc("Quillex:C;L" + pattern)).replies;
    }
    std::string index() { return read_file(cache_ + ".md5"); }
};

TEST_F(Cache, NameRules) {
    struct name_case {
        std::string name;
        const char *stored; // NULL: refused
    };
    const std::vector<name_case> cases = {
        {"a", "a"},
        {"sub/dir/f.ppm", "sub/dir/f.ppm"},
        {"a\\b", "a/b"},
        {"a..b", "a..b"},
        {"..x", "..x"},
        {"x..", "x.."},
        {"./a", "./a"},
        {"../x", nullptr},
        {"/x", nullptr},
        {"\\x", nullptr},
        {"c:x", nullptr},
        {"a/../b", nullptr},
        {"a\\..\\b", nullptr},
        {"..", nullptr},
        {"a/..", nullptr},
        {"", nullptr},
        {"a\nb", nullptr},
        {"a\tb", nullptr},
        {"a\x7f", nullptr},
        {std::string("a\0b", 3), nullptr},
    };
    for (const auto &c : cases) {
        char dst[CACHE_PATH_SIZE];
        bool ok = apc_cache_path_n(c.name.data(), c.name.size(), dst, sizeof dst);
        EXPECT_EQ(ok, c.stored != nullptr) << c.name;
        if (ok && c.stored != nullptr) {
            EXPECT_EQ(std::string(dst), cache_ + "/" + c.stored) << c.name;
        }
    }
    // Root, name and NUL must fit the destination.
    char dst[CACHE_PATH_SIZE];
    const size_t room = CACHE_PATH_SIZE - cache_.size() - 2;
    EXPECT_TRUE(apc_cache_path(std::string(room, 'n').c_str(), dst, sizeof dst));
    EXPECT_FALSE(apc_cache_path(std::string(room + 1, 'n').c_str(), dst, sizeof dst));
    quillex_set_apc_cache_dir(nullptr);
    EXPECT_FALSE(apc_cache_path("a", dst, sizeof dst));
}

TEST_F(Cache, StoresStayInsideTheCache) {
    const std::string outside = dir_ + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    write_file(dir_ + "/target.txt", "keep me");
    write_file(cache_ + "/real.txt", "real");
    ASSERT_EQ(symlink(outside.c_str(), (cache_ + "/evil").c_str()), 0);
    ASSERT_EQ(symlink((dir_ + "/target.txt").c_str(), (cache_ + "/link.txt").c_str()), 0);
    ASSERT_EQ(symlink("real.txt", (cache_ + "/inner.txt").c_str()), 0);
    const auto before = tree(dir_);
    std::string bytes;
    for (std::string name : {"../x", "/x", "c:x", "a/../b", "sub/../../x", "a\nb", "evil/x",
                             "evil/sub/x", "link.txt", "inner.txt", "..", "x/", "\\..\\x"})
        bytes += store_cmd(name, "payload");
    bytes += apc("Quillex:C;S;noseparator") + apc("Quillex:C;S;bad;@@@@");
    exchange(bytes);
    EXPECT_EQ(tree(dir_), before);
    // Reads do not follow a planted link either.
    size_t n = 0;
    uint8_t *data = read_cache_file((cache_ + "/link.txt").c_str(), &n);
    EXPECT_EQ(data, nullptr);
    free(data);
    data = read_cache_file((cache_ + "/evil/../real.txt").c_str(), &n);
    EXPECT_EQ(data, nullptr);
    free(data);
    data = read_cache_file((cache_ + "/real.txt").c_str(), &n);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), n), "real");
    free(data);
}

TEST_F(Cache, StoreMakesDirectoriesAndTurnsBackslashes) {
    exchange(store_cmd("sub/dir/f.ppm", "P6 1 1 255\n...") + store_cmd("a\\b", "ab") +
             store_cmd("empty", ""));
    EXPECT_EQ(read_file(cache_ + "/sub/dir/f.ppm"), "P6 1 1 255\n...");
    EXPECT_EQ(read_file(cache_ + "/a/b"), "ab");
    struct stat st;
    ASSERT_EQ(stat((cache_ + "/empty").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(Cache, MemoServesRecentStoresUntilTheSessionEnds) {
    const std::string bytes = store_cmd("m.txt", "stored");
    playing_peer peer(bytes);
    ASSERT_TRUE(connect_raw(peer.port()));
    process_until(bytes.size());
    // The first store of a session is written in the background (it counts the cache first); a
    // read through the cache waits for it, so the file changed on disk below is not overwritten.
    size_t n = 0;
    free(read_cache_file((cache_ + "/m.txt").c_str(), &n));
    write_file(cache_ + "/m.txt", "changed on disk");
    uint8_t *data = read_cache_file((cache_ + "/m.txt").c_str(), &n);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), n), "stored");
    free(data);
    quillex_disconnect();
    data = read_cache_file((cache_ + "/m.txt").c_str(), &n);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), n), "changed on disk");
    free(data);
}

TEST_F(Cache, ReadRefusesFilesOverTwoGiB) {
    const std::string big = cache_ + "/big.bin";
    ASSERT_EQ(truncate((write_file(big, ""), big.c_str()), (off_t(1) << 31) + 1), 0);
    size_t n = 0;
    EXPECT_EQ(read_cache_file(big.c_str(), &n), nullptr);
    EXPECT_EQ(read_cache_file((cache_ + "/missing").c_str(), &n), nullptr);
}

TEST_F(Cache, StorePastTheCapIsRefused) {
    // A sparse file takes the cache (its root directory counts 4 KiB) to 4 KiB below its cap.
    const std::string big = cache_ + "/big.bin";
    write_file(big, "");
    ASSERT_EQ(truncate(big.c_str(), off_t(CACHE_CAP_BYTES - 8192)), 0);
    exchange(store_cmd("fits.txt", std::string(4096, 'f')) +
             store_cmd("over.txt", std::string(10, 'o')));
    struct stat st;
    EXPECT_EQ(stat((cache_ + "/fits.txt").c_str(), &st), 0);
    EXPECT_NE(stat((cache_ + "/over.txt").c_str(), &st), 0);
    // Replacing a file counts only the difference.
    exchange(store_cmd("fits.txt", std::string(100, 'g')));
    EXPECT_EQ(read_file(cache_ + "/fits.txt"), std::string(100, 'g'));
    // After the host frees room, the next session (every exchange is one) counts the cache again.
    ASSERT_EQ(unlink(big.c_str()), 0);
    exchange(store_cmd("over.txt", "now"));
    EXPECT_EQ(read_file(cache_ + "/over.txt"), "now");
}

TEST_F(Cache, ShortWriteLeavesNoPartialFile) {
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    outcome o = exchange(store_cmd("short.bin", std::string(10000, 's')) +
                         store_cmd("ok.bin", std::string(100, 'k')));
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    struct stat st;
    EXPECT_NE(stat((cache_ + "/short.bin").c_str(), &st), 0);
    EXPECT_EQ(read_file(cache_ + "/ok.bin"), std::string(100, 'k'));
    size_t n = 0;
    EXPECT_EQ(read_cache_file((cache_ + "/short.bin").c_str(), &n), nullptr);
}

std::string index_line(const std::string &path, const std::string &name, const std::string &md5) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "<no " + path + ">";
    const long long ns = (long long)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
    return std::to_string(st.st_size) + "\t" + std::to_string(ns) + "\t" + md5 + "\t" + name + "\n";
}

const std::string k_head = "\x1b_Quillex:C;L\n", k_tail = "\x1b\\";

TEST_F(Cache, ListSumsAndIndexLines) {
    const std::string a = "first file", b = std::string(100000, 'b') + "end";
    exchange(store_cmd("a.ans", a) + store_cmd("b.wav", b) + store_cmd("sub/c.txt", "c"));
    EXPECT_EQ(list(), k_head + "a.ans\t" + md5_of(a) + "\nb.wav\t" + md5_of(b) + "\n" + k_tail);
    EXPECT_EQ(index(), index_line(cache_ + "/a.ans", "a.ans", md5_of(a)) +
                           index_line(cache_ + "/b.wav", "b.wav", md5_of(b)));
    struct stat before, after;
    ASSERT_EQ(stat((cache_ + ".md5").c_str(), &before), 0);
    // A pattern in a subdirectory sums afresh and leaves the index alone.
    EXPECT_EQ(list(";sub/*"), k_head + "c.txt\t" + md5_of("c") + "\n" + k_tail);
    EXPECT_EQ(list(";*.wav"), k_head + "b.wav\t" + md5_of(b) + "\n" + k_tail);
    EXPECT_EQ(list(";nothing*"), k_head + k_tail);
    ASSERT_EQ(stat((cache_ + ".md5").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "an unchanged index is not rewritten";
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(Cache, OnlyChangedFilesAreRehashed) {
    const std::string x = cache_ + "/x.txt";
    write_file(x, "aaaa");
    EXPECT_EQ(list(), k_head + "x.txt\t" + md5_of("aaaa") + "\n" + k_tail);
    // Same size and modification time: the index's sum stands (the file is not read).
    struct stat st;
    ASSERT_EQ(stat(x.c_str(), &st), 0);
    write_file(x, "bbbb");
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, x.c_str(), times, 0), 0);
    EXPECT_EQ(list(), k_head + "x.txt\t" + md5_of("aaaa") + "\n" + k_tail);
    // A new modification time: rehashed, and its index line replaced.
    const timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec + 5, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, x.c_str(), later, 0), 0);
    EXPECT_EQ(list(), k_head + "x.txt\t" + md5_of("bbbb") + "\n" + k_tail);
    EXPECT_EQ(index(), index_line(x, "x.txt", md5_of("bbbb")));
}

TEST_F(Cache, DeletedFileLeavesTheIndexAtTheNextChange) {
    write_file(cache_ + "/p", "p");
    write_file(cache_ + "/q", "q");
    list();
    ASSERT_EQ(unlink((cache_ + "/q").c_str()), 0);
    EXPECT_EQ(list(), k_head + "p\t" + md5_of("p") + "\n" + k_tail);
    EXPECT_NE(index().find("\tq\n"), std::string::npos) << "nothing changed: not rewritten";
    write_file(cache_ + "/r", "r");
    list();
    EXPECT_EQ(index(), index_line(cache_ + "/p", "p", md5_of("p")) +
                           index_line(cache_ + "/r", "r", md5_of("r")));
}

TEST_F(Cache, IndexOfAnEarlierSessionIsTrustedLineByLine) {
    write_file(cache_ + "/f1", "one");
    write_file(cache_ + "/f2", "two");
    write_file(cache_ + "/f3", "three");
    const std::string fake(32, '0');
    std::string lines = index_line(cache_ + "/f1", "f1", fake);      // used as it stands
    lines += index_line(cache_ + "/f2", "f2", std::string(31, '1')); // short sum: skipped
    lines += index_line(cache_ + "/f3", "f3", std::string(32, '3')); // first one wins
    lines += index_line(cache_ + "/f3", "f3", std::string(32, '4'));
    lines += "garbage without tabs\n1\t2\t" + std::string(32, '5') + "\t\n"; // no name: skipped
    write_file(cache_ + ".md5", lines);
    EXPECT_EQ(list(), k_head + "f1\t" + fake + "\nf2\t" + md5_of("two") + "\nf3\t" +
                          std::string(32, '3') + "\n" + k_tail);
}

TEST_F(Cache, LinksAndOddEntriesInTheCache) {
    write_file(dir_ + "/secret.txt", "outside");
    write_file(cache_ + "/inside.txt", "inside");
    ASSERT_EQ(symlink((dir_ + "/secret.txt").c_str(), (cache_ + "/out-link").c_str()), 0);
    ASSERT_EQ(symlink("inside.txt", (cache_ + "/in-link").c_str()), 0);
    write_file(cache_ + "/tab\tname", "t");
    ASSERT_EQ(mkfifo((cache_ + "/pipe").c_str(), 0644), 0);
    EXPECT_EQ(list(), k_head + "in-link\t" + md5_of("inside") + "\ninside.txt\t" +
                          md5_of("inside") + "\n" + k_tail);
}

TEST_F(Cache, OneListHashesABoundedAmount) {
    // Sparse files: two of 40 MiB and one of 65 MiB. One list hashes at most 64 MiB, so the
    // first list sums z1 only, the second z2 too, and z3 is listed without a sum every time.
    auto make = [&](const char *n, off_t mib) {
        write_file(cache_ + "/" + n, "");
        ASSERT_EQ(truncate((cache_ + "/" + n).c_str(), mib << 20), 0);
    };
    make("z1", 40);
    make("z2", 40);
    make("z3", 65);
    const std::string zeros_md5 = md5_of(std::string(size_t(40) << 20, '\0'));
    EXPECT_EQ(list(), k_head + "z1\t" + zeros_md5 + "\nz2\t\nz3\t\n" + k_tail);
    const std::string both =
        k_head + "z1\t" + zeros_md5 + "\nz2\t" + zeros_md5 + "\nz3\t\n" + k_tail;
    EXPECT_EQ(list(), both);
    EXPECT_EQ(list(), both);
}

TEST_F(Cache, CacheRootThatHoldsTheLibraryFolderIsRefused) {
    // The tests' library folder would be <build>/tests/lib/apc (beside the test program's folder).
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    std::string d = exe;
    d = d.substr(0, d.rfind('/'));
    std::string above = d.substr(0, d.rfind('/'));
    quillex_set_apc_cache_dir(above.c_str());
    char dst[CACHE_PATH_SIZE];
    EXPECT_FALSE(apc_cache_path("x", dst, sizeof dst));
    quillex_set_apc_cache_dir(d.c_str()); // beside the folder, not above it
    EXPECT_TRUE(apc_cache_path("x", dst, sizeof dst));
}

} // namespace
