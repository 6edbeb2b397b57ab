// ini files: reading and writing streams (long lines, CR LF, truncation), "!include" order and
// caps, the safe replace of a named file (also on a full 16 KiB tmpfs, in a private mount
// namespace), the host-specific file name (in a private UTS namespace with a set host name),
// the sorted section index and the encryption stand-ins. Namespace cases need root and skip
// without it.
#include "quillexcore/ini_files.h"
#include "quillexcore/ini_writer.h"
#include "rt_test_util.h"
#include "runtime/ini_internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <vector>

using rt_test::read_file;
using rt_test::temp_dir;
using rt_test::write_file;

namespace {

std::vector<std::string> strings(const string_list l) {
    std::vector<std::string> out;
    for (size_t i = 0; l && l[i]; ++i)
        out.emplace_back(l[i]);
    return out;
}

string_list read_path(const std::string &path) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return nullptr;
    string_list l = iniReadFile(f);
    fclose(f);
    return l;
}

// Runs fn in a forked child and returns the text it reports; "skip" when the child could not
// set up what it needs (fn returns that itself).
std::string in_child(const std::function<std::string()> &fn) {
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        std::string r = fn();
        ssize_t w = write(pipefd[1], r.data(), r.size());
        (void)w;
        _exit(0);
    }
    close(pipefd[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    waitpid(pid, nullptr, 0);
    return out;
}

} // namespace

TEST(IniFiles, ReadWriteKeepsPhysicalLines) {
    temp_dir d;
    // A line far longer than any read buffer, with '=' in its tail, and CR LF line ends.
    std::string long_line = "key=" + std::string(5000, 'A') + "==tail=1";
    std::string text = "[s]\r\n" + long_line + "\r\nother=2\r\nlast=3";
    write_file(d / "in.ini", text);
    string_list l = read_path(d / "in.ini");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(strings(l), (std::vector<std::string>{"[s]", long_line, "other=2", "last=3"}));
    char buf[1024];
    EXPECT_EQ(std::string(iniGetValue(l, "s", "key", "", buf)), std::string(1023, 'A'));
    EXPECT_FALSE(iniKeyExists(l, "s", "tail"));
    FILE *f = fopen((d / "in.ini").c_str(), "r+");
    ASSERT_TRUE(iniWriteFile(f, l));
    fclose(f);
    EXPECT_EQ(read_file(d / "in.ini"), "[s]\n" + long_line + "\nother=2\nlast=3\n");
    strListFree(&l);
}

TEST(IniFiles, WriteTruncatesAndOpens) {
    temp_dir d;
    std::string path = d / "t.ini";
    EXPECT_EQ(iniOpenFile(path.c_str(), false), nullptr);
    FILE *f = iniOpenFile(path.c_str(), true); // created
    ASSERT_NE(f, nullptr);
    string_list l = strListInit();
    for (int i = 0; i < 500; ++i)
        strListAppendFormat(&l, "key%d=%s", i, std::string(50, 'v').c_str());
    ASSERT_TRUE(iniWriteFile(f, l));
    EXPECT_TRUE(iniCloseFile(f));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_GT(st.st_size, 25000);
    f = iniOpenFile(path.c_str(), true); // "r+": the text is there
    string_list back = iniReadFile(f);
    EXPECT_EQ(strListCount(back), 500u);
    strListFree(&back);
    string_list shorter = strListInit();
    strListAppend(&shorter, "[s]", STR_LIST_LAST_INDEX);
    strListAppend(&shorter, "k=1", STR_LIST_LAST_INDEX);
    ASSERT_TRUE(iniWriteFile(f, shorter));
    iniCloseFile(f);
    EXPECT_EQ(read_file(path), "[s]\nk=1\n");
    f = iniOpenFile(path.c_str(), true);
    ASSERT_TRUE(iniWriteFile(f, nullptr));
    iniCloseFile(f);
    EXPECT_EQ(read_file(path), "");
    EXPECT_FALSE(iniWriteFile(nullptr, shorter));
    strListFree(&l);
    strListFree(&shorter);
}

TEST(IniFiles, IncludesExpandInOrder) {
    temp_dir d;
    mkdir((d / "conf.d").c_str(), 0755);
    mkdir((d / "conf.d/dir.ini").c_str(), 0755); // a directory match is skipped
    write_file(d / "conf.d/a.ini", "[a]\nk=1\n!include " + d / "nested.ini" + "\n");
    write_file(d / "conf.d/b.ini", "[b]\nk=2\n");
    write_file(d / "nested.ini", "n=1\r\n");
    ASSERT_EQ(symlink((d / "gone").c_str(), (d / "dangling.ini").c_str()), 0);
    std::string inc = "!Include   " + d / "conf.d/*.ini" + "  ";
    std::string inc2 = "!include " + d / "dangl?ng.ini"; // a link whose file is gone
    write_file(d / "main.ini", "top=1\n" + inc + "\n" + inc2 + "\nend=1\n");
    string_list l = read_path(d / "main.ini");
    ASSERT_NE(l, nullptr);
    std::string nested = "!include " + d / "nested.ini";
    std::vector<std::string> want = {
        "top=1",
        "; " + inc + " - 2 matches found",
        "; " + d / "conf.d/b.ini",
        "[b]",
        "k=2",
        "; " + d / "conf.d/a.ini",
        "[a]",
        "k=1",
        "; " + nested + " - 1 matches found",
        "; " + d / "nested.ini",
        "n=1",
        "; " + inc2 + " - 1 matches found",
        "; " + d / "dangling.ini" + " - FAILURE: No such file or directory",
        "end=1",
    };
    EXPECT_EQ(strings(l), want);
    EXPECT_TRUE(iniHasInclude(l));
    strListFree(&l);
    l = read_path(d / "conf.d/b.ini");
    EXPECT_FALSE(iniHasInclude(l));
    strListFree(&l);
}

// A file that includes itself (twice, so the work would double at every level) stops after
// 10000 inclusions, marks every further match, and does so in bounded time.
TEST(IniFiles, SelfIncludeIsCapped) {
    temp_dir d;
    std::string self = d / "self.ini";
    write_file(self, "k=v\n!include " + self + "\n!include " + self + "\n");
    auto start = std::chrono::steady_clock::now();
    string_list l = read_path(self);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_NE(l, nullptr);
    size_t included = 0, capped = 0;
    for (size_t i = 0; l[i]; ++i) {
        if (std::string(l[i]) == "; " + self)
            ++included;
        if (std::string(l[i]) == "; " + self + " - MAXIMUM INCLUDES REACHED: 10000")
            ++capped;
    }
    EXPECT_EQ(included, 10000u);
    EXPECT_GT(capped, 0u);
    EXPECT_LT(secs, 20.0);
    strListFree(&l);
}

TEST(IniFiles, EncryptedStandIns) {
    temp_dir d;
    write_file(d / "enc.ini", "; Encrypted INI File, Algorithm: AES\nxyz\n");
    write_file(d / "plain.ini", "; a comment\nk=v\n");
    FILE *f = fopen((d / "enc.ini").c_str(), "r");
    EXPECT_EQ(iniReadEncryptedFile(f), nullptr);
    fclose(f);
    f = fopen((d / "plain.ini").c_str(), "r+");
    string_list l = iniReadEncryptedFile(f);
    EXPECT_EQ(strings(l), (std::vector<std::string>{"; a comment", "k=v"}));
    EXPECT_TRUE(iniWriteEncryptedFile(f, l));
    fclose(f);
    strListFree(&l);
    EXPECT_STREQ(iniCryptGetAlgoName(0), "NONE");
    EXPECT_EQ(iniCryptGetAlgoName(1), nullptr);
    EXPECT_EQ(iniCryptGetAlgoFromName("AES"), 0);
}

// The path a fingerprint store takes: read the list file, set one key, replace the file.
TEST(IniFiles, ReplaceFileKeepsEverythingElse) {
    temp_dir d;
    std::string path = d / "quillex.lst";
    std::string before = "; my boards\n[Board One]\nAddress=one.example\n\n[Board Two]\n"
                         "Address=two.example\nSSHFingerprint=00\n";
    write_file(path, before);
    chmod(path.c_str(), 0640);
    string_list l = read_path(path);
    ASSERT_NE(iniSetString(&l, "Board One", "SSHFingerprint",
                           "0123456789abcdef0123456789abcdef01234567", &ini_style),
              nullptr);
    ASSERT_NE(iniSetString(&l, "Board Two", "SSHFingerprint", "ff", &ini_style), nullptr);
    ASSERT_TRUE(qx_ini::replace_file(path.c_str(), l));
    strListFree(&l);
    EXPECT_EQ(read_file(path), "; my boards\n[Board One]\nAddress=one.example\n"
                               "SSHFingerprint=0123456789abcdef0123456789abcdef01234567\n\n"
                               "[Board Two]\nAddress=two.example\nSSHFingerprint=ff\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Nothing is left beside it.
    EXPECT_EQ(rt_test::run("ls -A '" + d.path() + "'"), "quillex.lst\n");
    // Through a symbolic link the target is replaced and the link stays a link.
    ASSERT_EQ(symlink(path.c_str(), (d / "link.lst").c_str()), 0);
    ASSERT_TRUE(qx_ini::replace_file((d / "link.lst").c_str(), "x=1\n", 4));
    EXPECT_EQ(read_file(path), "x=1\n");
    struct stat lst;
    ASSERT_EQ(lstat((d / "link.lst").c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    // A file in a folder that does not exist is not created, and nothing is claimed.
    EXPECT_FALSE(qx_ini::replace_file((d / "no/such.ini").c_str(), "x", 1));
}

// A full disk: on a 16 KiB tmpfs a text that does not fit leaves the old file byte for byte and
// the replace reports failure; the in-place writer reports failure too. Needs root.
TEST(IniFiles, FullDiskKeepsTheOldFile) {
    temp_dir d;
    std::string r = in_child([&]() -> std::string {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return "skip";
        std::string mnt = d / "mnt";
        mkdir(mnt.c_str(), 0755);
        if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16k") != 0)
            return "skip";
        std::string path = mnt + "/quillex.lst";
        std::string old = "[Board]\nSSHFingerprint=aa\n" + std::string(3000, ';') + "\n";
        write_file(path, old);
        string_list l = read_path(path);
        iniSetString(&l, "Board", "SSHFingerprint", "bb", nullptr);
        for (int i = 0; i < 400; ++i)
            iniSetString(&l, "Board", ("pad" + std::to_string(i)).c_str(),
                         std::string(40, 'p').c_str(), nullptr);
        std::string out;
        errno = 0;
        out += qx_ini::replace_file(path.c_str(), l) ? "replaced" : "refused";
        out += errno == ENOSPC ? " ENOSPC" : " errno " + std::to_string(errno);
        out += read_file(path) == old ? " old-intact" : " old-damaged";
        out += rt_test::run("ls -A '" + mnt + "'") == "quillex.lst\n" ? " clean" : " leftovers";
        FILE *f = fopen(path.c_str(), "r+");
        out += iniWriteFile(f, l) ? " inplace-ok" : " inplace-failed";
        fclose(f);
        strListFree(&l);
        // A text that fits still replaces the file.
        write_file(path, old);
        string_list small = read_path(path);
        iniSetString(&small, "Board", "SSHFingerprint", "cc", nullptr);
        out += qx_ini::replace_file(path.c_str(), small) ? " small-replaced" : " small-refused";
        out += read_file(path).find("SSHFingerprint=cc\n") != std::string::npos ? " new" : " stale";
        strListFree(&small);
        return out;
    });
    if (r == "skip")
        GTEST_SKIP() << "needs root for a private mount namespace and a tmpfs";
    EXPECT_EQ(r, "refused ENOSPC old-intact clean inplace-failed small-replaced new");
}

// The host-specific name in a UTS namespace whose host name is box.example. Needs root.
TEST(IniFiles, FileNameFollowsTheHostName) {
    temp_dir d;
    std::string r = in_child([&]() -> std::string {
        if (unshare(CLONE_NEWUTS) != 0 || sethostname("box.example", 11) != 0)
            return "skip";
        std::string out;
        char buf[4097];
        auto step = [&](const char *remove) {
            out += std::string(iniFileName(buf, sizeof buf, d.path().c_str(), "base.ini"))
                       .substr(d.path().size()) +
                   ";";
            if (remove)
                unlink((d / remove).c_str());
        };
        write_file(d / "base.box.example.ini", "");
        write_file(d / "Base.BOX.ini", "");
        write_file(d / "base.Linux.ini", "");
        step("base.box.example.ini");
        step("Base.BOX.ini");
        step("base.Linux.ini");
        step(nullptr);
        char small[8];
        out += iniFileName(small, sizeof small, "/x", "name.ini");
        return out;
    });
    if (r == "skip")
        GTEST_SKIP() << "needs root for a private UTS namespace";
    EXPECT_EQ(r, "/base.box.example.ini;/Base.BOX.ini;/base.Linux.ini;/base.ini;/x/name");
}

TEST(IniFiles, FastIndexFindsEverySection) {
    string_list l = strListInit();
    strListAppend(&l, "rootkey=r", STR_LIST_LAST_INDEX);
    for (int i = 999; i >= 0; --i) {
        strListAppendFormat(&l, "[sec%03d]", i);
        strListAppendFormat(&l, "k=%d", i);
        strListAppend(&l, "; comment", STR_LIST_LAST_INDEX);
    }
    strListAppend(&l, "[SEC005]", STR_LIST_LAST_INDEX); // a repeat: the first one stays
    strListAppend(&l, "k=dup", STR_LIST_LAST_INDEX);
    strListAppend(&l, "[ spaced ]", STR_LIST_LAST_INDEX);
    strListAppend(&l, "k=sp", STR_LIST_LAST_INDEX);
    strListAppend(&l, "[sec]", STR_LIST_LAST_INDEX); // a prefix of every other name
    strListAppend(&l, "k=short", STR_LIST_LAST_INDEX);
    strListAppend(&l, "[open", STR_LIST_LAST_INDEX);
    ini_fast_index *x = iniFastParseSections(l, true);
    ASSERT_NE(x, nullptr);
    char buf[1024], name[16];
    for (int i = 0; i < 1000; ++i) {
        snprintf(name, sizeof name, "sec%03d", i);
        string_list s = iniGetFastParsedSection(x, name, false);
        ASSERT_NE(s, nullptr) << name;
        EXPECT_EQ(std::string(iniGetValue(s, nullptr, "k", "", buf)), std::to_string(i)) << name;
    }
    EXPECT_STREQ(iniGetValue(iniGetFastParsedSection(x, "Sec", false), nullptr, "k", "", buf),
                 "short");
    EXPECT_EQ(iniGetFastParsedSection(x, "spaced", false), nullptr);
    string_list sp = iniGetFastParsedSection(x, " spaced ", false);
    EXPECT_EQ(strings(sp), (std::vector<std::string>{"k=sp"}));
    EXPECT_EQ(strings(iniGetFastParsedSection(x, nullptr, false)),
              (std::vector<std::string>{"rootkey=r"}));
    EXPECT_EQ(iniGetFastParsedSectionLV(x, "sec0071", 6, false),
              iniGetFastParsedSection(x, "sec007", false));
    unsigned count = 0;
    ini_fp_section **all = iniGetFastParsedSectionList(x, "SEC", &count);
    EXPECT_EQ(count, 1001u);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(std::string(all[0]->name, all[0]->name_len), "sec");
    EXPECT_EQ(std::string(all[1]->name, all[1]->name_len), "sec000");
    EXPECT_EQ(all[count], nullptr);
    iniFastParsedSectionListFree(all);
    ini_lv_string *order = iniGetFastParsedSectionOrderedList(x);
    ASSERT_NE(order, nullptr);
    EXPECT_EQ(std::string(order[0].str, order[0].len), "sec999");
    size_t n = 0;
    while (order[n].str)
        ++n;
    EXPECT_EQ(n, 1003u);
    // Taking a section: it is not found again, and the ends of the range move past it.
    EXPECT_NE(iniGetFastParsedSection(x, "sec999", true), nullptr);
    EXPECT_EQ(iniGetFastParsedSection(x, "sec999", true), nullptr);
    EXPECT_NE(iniGetFastParsedSection(x, nullptr, true), nullptr);
    EXPECT_EQ(iniGetFastParsedSection(x, nullptr, false), nullptr);
    EXPECT_NE(iniGetFastParsedSection(x, "sec500", false), nullptr);
    all = iniGetFastParsedSectionList(x, nullptr, &count);
    EXPECT_EQ(count, 1001u); // 1002 named sections, one taken
    iniFastParsedSectionListFree(all);
    iniFreeFastParse(x);
    x = iniFastParseSections(l, false);
    EXPECT_EQ(iniGetFastParsedSectionOrderedList(x), nullptr);
    EXPECT_STREQ(iniGetValue(iniGetFastParsedSection(x, "sec005", false), nullptr, "k", "", buf),
                 "5");
    iniFreeFastParse(x);
    strListFree(&l);
}
