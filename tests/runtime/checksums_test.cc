// Base64, CRC-16, CRC-32, SHA-1 and MD5 against their check values, their edge rules, and the
// system tools (coreutils base64/sha1sum/md5sum, python3 zlib.crc32 and binascii.crc_hqx) on the
// same files.
#include "quillexcore/checksums.h"

#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using rt_test::read_file;
using rt_test::run;
using rt_test::temp_dir;
using rt_test::write_file;

// The 20-byte SHA-1 digest is printed as 40 hex digits plus a NUL, and the C string SHA1_hex
// returns becomes the result.
std::string sha1_hex_of(const std::string &s) {
    unsigned char d[20];
    char hex[41];
    SHA1_calc(d, s.data(), s.size());
    return SHA1_hex(hex, d);
}

// Same as the SHA-1 helper for MD5: a 16-byte digest printed as 32 hex digits and a NUL.
std::string md5_hex_of(const std::string &s) {
    unsigned char d[16];
    char hex[33];
    MD5_calc(d, s.data(), s.size());
    return MD5_hex(hex, d);
}

// The target holds 4 characters per started group of 3 bytes plus a NUL, so 4 bytes need (4 + 2) /
// 3 * 4 + 1 = 9. Resizing to the returned length drops the NUL and any unused 'Z'.
std::string b64_of(const std::string &s) {
    std::string out((s.size() + 2) / 3 * 4 + 1, 'Z');
    int n = b64_encode(out.data(), out.size(), s.data(), s.size());
    EXPECT_GE(n, 0);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

TEST(Crc, CheckValuesAndTables) {
    EXPECT_EQ(crc16("123456789", 0), 0x31C3);
    EXPECT_EQ(crc16("123456789", 9), 0x31C3);
    EXPECT_EQ(crc16("", 0), 0);
    EXPECT_EQ(crc16(nullptr, 0), 0);
    EXPECT_EQ(crc32i(0xFFFFFFFFu, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc32i(0xFFFFFFFFu, "123456789", 0), 0xCBF43926u);
    // With empty or null input, crc32i returns the complement of its start value: 0xFFFFFFFF gives
    // 0, and 0x12345678 gives ~0x12345678.
    EXPECT_EQ(crc32i(0xFFFFFFFFu, "", 0), 0u);
    EXPECT_EQ(crc32i(0x12345678u, nullptr, 0), ~0x12345678u);
    EXPECT_EQ(crc16tbl[0], 0);
    // Entry 1 equals the generator 0x1021 and crc32tbl[128] the reflected generator 0xEDB88320, as
    // table-driven CRCs of those forms give.
    EXPECT_EQ(crc16tbl[1], 0x1021);
    EXPECT_EQ(crc16tbl[128], 0x9188);
    EXPECT_EQ(crc16tbl[255], 0x1EF0);
    EXPECT_EQ(crc32tbl[1], 0x77073096u);
    EXPECT_EQ(crc32tbl[128], 0xEDB88320u);
    EXPECT_EQ(crc32tbl[255], 0x2D02EF8Du);
}

TEST(Crc, ContinuationOverTwoBuffers) {
    const char *a = "The quick brown fox ", *b = "jumps over the lazy dog";
    uint32_t first = crc32i(0xFFFFFFFFu, a, strlen(a));
    // crc32i returns a finished, complemented value, so continuing needs ~first as the next start
    // value.
    EXPECT_EQ(crc32i(~first, b, strlen(b)), 0x414FA339u); // CRC-32 of the whole sentence
    uint16_t h = icrc16(0, a, strlen(a));
    EXPECT_EQ(icrc16(h, b, strlen(b)), crc16("The quick brown fox jumps over the lazy dog", 0));
    // icrc16 continues straight from its own result. Unlike crc16, a length of 0 here means no
    // bytes, so the start value comes back unchanged.
    EXPECT_EQ(icrc16(0x1234, "abc", 0), 0x1234);
}

TEST(Base64, EncodeTargetSizes) {
    char buf[8];
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(b64_encode(buf, 4, "M", 1), 4);
    EXPECT_EQ(memcmp(buf, "TQ==Z", 5), 0); // no room for a NUL: none written
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(b64_encode(buf, 5, "M", 1), 4);
    EXPECT_STREQ(buf, "TQ==");
    // Three bytes cannot hold a four-character group, so encoding fails with -1.
    EXPECT_EQ(b64_encode(buf, 3, "M", 1), -1);
    memset(buf, 'Z', sizeof buf);
    // Empty input stores only the NUL when there is room and returns 0. It also returns 0 when the
    // size is 0.
    EXPECT_EQ(b64_encode(buf, 5, "", 0), 0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(b64_encode(buf, 0, "", 0), 0);
}

TEST(Base64, EncodeInPlace) {
    char buf[8] = {'M', 'a', 'n', 'Z', 'Z', 'Z', 'Z', 'Z'};
    // Source and target overlap and the output is longer than the input, yet "Man" must still come
    // out as "TWFu".
    EXPECT_EQ(b64_encode(buf, sizeof buf, buf, 3), 4);
    EXPECT_STREQ(buf, "TWFu");
    // The rest of the array is zeroed, so "hi" is two bytes of input; they encode to "aGk=" with
    // one pad.
    char two[8] = {'h', 'i'};
    EXPECT_EQ(b64_encode(two, sizeof two, two, 2), 4);
    EXPECT_STREQ(two, "aGk=");
}

// The size given to the decoder counts the room for the decoded bytes and their NUL. An empty
// bytes field means the target's contents are not checked.
struct decode_case {
    const char *name;
    const char *source;
    size_t size;
    int result;
    std::string bytes; // decoded bytes that must be in the target (with the NUL)
};

TEST(Base64, DecodeCases) {
    // The decoded bytes plus a NUL must fit the size, or the result is -1. On that failure the
    // target still holds what fitted, ended by a NUL in its last byte: "TWFu" into 3 leaves
    // "Ma\0".
    const decode_case cases[] = {
        {"one byte into two", "TQ==", 2, 1, std::string("M\0", 2)},
        {"one byte into one", "TQ==", 1, -1, std::string("\0", 1)},
        {"digit 16 before pad", "QQ==", 4, 1, std::string("A\0", 2)},
        {"digit 17 before pad", "QR==", 4, -1, ""},
        {"no pad, leftover bits dropped", "TWE", 4, 2, std::string("Ma\0", 3)},
        {"white space between digits", " T W\tF\nu\r ", 8, 3, std::string("Man\0", 4)},
        {"only a pad", "=", 4, 0, std::string("\0", 1)},
        {"outside the alphabet", "TW$u", 8, -1, ""},
        {"digits after the pad are ignored", "TQ==TWFu", 8, 1, std::string("M\0", 2)},
        {"exact room for bytes and NUL", "TWFu", 4, 3, std::string("Man\0", 4)},
        {"bytes fill the target", "TWFu", 3, -1, std::string("Ma\0", 3)},
        {"two groups", "TWFuTWFu", 7, 6, std::string("ManMan\0", 7)},
    };
    for (const auto &c : cases) {
        char buf[16];
        memset(buf, 'Z', sizeof buf);
        // A source length of 0 makes the decoder read the text up to its NUL.
        EXPECT_EQ(b64_decode(buf, c.size, c.source, 0), c.result) << c.name;
        if (!c.bytes.empty()) {
            EXPECT_EQ(std::string(buf, c.bytes.size()), c.bytes) << c.name;
        }
        // Every size is at most 8 in a 16-byte buffer, so buf[c.size] is inside it.
        EXPECT_EQ(buf[c.size], 'Z') << c.name << ": wrote past the target";
    }
    char buf[4] = {'Z', 'Z', 'Z', 'Z'};
    // Size 0 fails without writing even a NUL.
    EXPECT_EQ(b64_decode(buf, 0, "TQ==", 0), -1);
    EXPECT_EQ(buf[0], 'Z');
    // An explicit length stops before the rest of the text.
    EXPECT_EQ(b64_decode(buf, 4, "TWFuTWFu", 4), 3);
}

TEST(Digests, KnownValuesAndHexCase) {
    EXPECT_EQ(sha1_hex_of(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1_hex_of("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(md5_hex_of(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_hex_of("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // {0x0a, 0xbc} must print as "0abc", lower case with each byte's leading zero kept. The
    // remaining bytes are zero.
    unsigned char d[20] = {0x0a, 0xbc};
    char hex[41];
    EXPECT_EQ(std::string(SHA1_hex(hex, d)).substr(0, 4), "0abc");
    char mhex[33];
    EXPECT_EQ(std::string(MD5_hex(mhex, d)).substr(0, 4), "0abc");
    EXPECT_EQ(mhex[32], '\0');
}

// The same 1000 seeded bytes are fed in pieces of 0 to 129 bytes, zero-length updates included, so
// pieces cross the 64-byte blocks at varied points. Both finished digests must equal the one-shot
// result.
TEST(Digests, IncrementalEqualsOneShot) {
    std::mt19937 rng(7);
    std::string data(1000, '\0');
    for (auto &c : data)
        c = static_cast<char>(rng());
    sha1_context s;
    md5_context m;
    SHA1Init(&s);
    MD5_open(&m);
    for (size_t pos = 0; pos < data.size();) {
        size_t n = std::min<size_t>(rng() % 130, data.size() - pos);
        SHA1Update(&s, data.data() + pos, n);
        MD5_digest(&m, data.data() + pos, n);
        pos += n;
    }
    unsigned char sd[20], md[16];
    char sh[41], mh[33];
    SHA1Final(&s, sd);
    MD5_close(&m, md);
    EXPECT_EQ(std::string(SHA1_hex(sh, sd)), sha1_hex_of(data));
    EXPECT_EQ(std::string(MD5_hex(mh, md)), md5_hex_of(data));
}

// One temporary directory of files: random buffers of every length 0-300 (the digest block
// boundaries 55/56/63/64/119/120 among them), a 1 MiB buffer and the license texts.
class ToolComparison : public ::testing::Test {
  protected:
    // Built once per suite. Files r0 to r300 and big hold seeded random bytes, so a failure
    // repeats from run to run, followed by whatever license texts exist and /bin/ls. files_ keeps
    // each file's bytes under its name, to be compared with the tools' output.
    static void SetUpTestSuite() {
        dir_ = new temp_dir;
        std::mt19937 rng(2024);
        for (int len = 0; len <= 300; ++len) {
            std::string s(static_cast<size_t>(len), '\0');
            for (auto &c : s)
                c = static_cast<char>(rng());
            add("r" + std::to_string(len), s);
        }
        std::string big(1 << 20, '\0');
        for (auto &c : big)
            c = static_cast<char>(rng());
        add("big", big);
        // When the directory is absent, ls prints nothing, since its errors go to /dev/null, and
        // no license files are added.
        std::string lics = run("ls /usr/share/common-licenses/ 2>/dev/null");
        std::istringstream names(lics);
        for (std::string n; std::getline(names, n);)
            add("lic-" + n, read_file("/usr/share/common-licenses/" + n));
        add("ls", read_file("/bin/ls"));
    }
    static void TearDownTestSuite() {
        delete dir_;
        files_.clear();
    }
    // Writes the file and records its bytes, so the directory and files_ stay in step.
    static void add(const std::string &name, const std::string &bytes) {
        write_file(*dir_ / name, bytes);
        files_[name] = bytes;
    }
    // Runs a command on every file at once ("<cmd> FILE..." printing "VALUE  NAME" lines, as
    // sha1sum does) and maps each name to its value.
    static std::map<std::string, std::string> all_files(const std::string &cmd) {
        // Running inside the directory makes the tool print bare names, and "--" stops a name
        // starting with '-' from being taken as an option. Each output line is read as a value and
        // then a name.
        std::istringstream out(run("cd '" + dir_->path() + "' && " + cmd + " -- *"));
        std::map<std::string, std::string> m;
        std::string value, name;
        while (out >> value >> name)
            m[name] = value;
        return m;
    }
    static temp_dir *dir_;
    static std::map<std::string, std::string> files_;
};
temp_dir *ToolComparison::dir_ = nullptr;
std::map<std::string, std::string> ToolComparison::files_;

TEST_F(ToolComparison, Sha1AndMd5AgreeWithCoreutils) {
    if (!rt_test::have_program("sha1sum") || !rt_test::have_program("md5sum"))
        GTEST_SKIP() << "sha1sum or md5sum missing";
    auto sha = all_files("sha1sum");
    auto md5 = all_files("md5sum");
    // Only the SHA-1 map's size is checked. A file md5sum left out still fails, because md5[name]
    // then yields an empty string.
    ASSERT_EQ(sha.size(), files_.size());
    for (const auto &[name, bytes] : files_) {
        EXPECT_EQ(sha1_hex_of(bytes), sha[name]) << name;
        EXPECT_EQ(md5_hex_of(bytes), md5[name]) << name;
    }
}

TEST_F(ToolComparison, Base64AgreesWithCoreutilsBothWays) {
    if (!rt_test::have_program("base64"))
        GTEST_SKIP() << "base64 missing";
    // For each file: its one-line encoding and its line-wrapped encoding, in files beside it.
    run("cd '" + dir_->path() +
        "' && for f in *; do "
        "base64 -w0 \"$f\" > \"$f.b64\".tmp; base64 \"$f\" > \"$f.wrapped\".tmp; done");
    for (const auto &[name, bytes] : files_) {
        std::string flat = read_file(*dir_ / (name + ".b64.tmp"));
        std::string wrapped = read_file(*dir_ / (name + ".wrapped.tmp"));
        EXPECT_EQ(b64_of(bytes), flat) << name;
        // Decoding the tool's wrapped form skips the line feeds.
        std::string out(bytes.size() + 1, 'Z');
        // The wrapped form carries line feeds at 76-character intervals and a final one. Decoding
        // it with its explicit length must skip them and return exactly the byte count, with one
        // spare byte for the NUL.
        EXPECT_EQ(b64_decode(out.data(), out.size(), wrapped.data(), wrapped.size()),
                  static_cast<int>(bytes.size()))
            << name;
        EXPECT_EQ(out.substr(0, bytes.size()), bytes) << name;
    }
    // Removing the .tmp outputs leaves the directory holding only the suite's files.
    run("cd '" + dir_->path() + "' && rm -f *.tmp");
}

TEST_F(ToolComparison, CrcsAgreeWithPython) {
    if (!rt_test::have_program("python3"))
        GTEST_SKIP() << "python3 missing";
    // For each file, the script prints its name, zlib.crc32 and crc_hqx started from 0. Whitespace
    // splitting then reads these as name, CRC-32 and CRC-16.
    std::string script = "import os, sys, zlib, binascii\n"
                         "os.chdir(sys.argv[1])\n"
                         "for f in sorted(os.listdir('.')):\n"
                         "    d = open(f, 'rb').read()\n"
                         "    print(f, zlib.crc32(d), binascii.crc_hqx(d, 0))\n";
    // The leading dot keeps the script out of the shell's * in the other tests. The loop below
    // skips it because it is not in files_.
    write_file(*dir_ / "..crc.py", script);
    std::istringstream out(run("python3 '" + (*dir_ / "..crc.py") + "' '" + dir_->path() + "'"));
    std::string name;
    uint32_t c32;
    unsigned c16;
    size_t seen = 0;
    while (out >> name >> c32 >> c16) {
        if (!files_.count(name))
            continue;
        ++seen;
        const std::string &bytes = files_[name];
        // Empty files skip these checks because a length of 0 would make crc16 and crc32i read up
        // to a NUL instead of taking no bytes.
        if (!bytes.empty()) {
            EXPECT_EQ(crc32i(0xFFFFFFFFu, bytes.data(), bytes.size()), c32) << name;
            EXPECT_EQ(crc16(bytes.data(), bytes.size()), c16) << name;
            // The same bytes at an odd address: the wide loops must not depend on alignment.
            size_t shift = 1 + bytes.size() % 15;
            std::string moved = std::string(shift, 'x') + bytes;
            EXPECT_EQ(crc32i(0xFFFFFFFFu, moved.data() + shift, bytes.size()), c32) << name;
            EXPECT_EQ(crc16(moved.data() + shift, bytes.size()), c16) << name;
        }
        FILE *f = fopen((*dir_ / name).c_str(), "rb");
        ASSERT_NE(f, nullptr);
        // A count of 0 covers the whole file, empty files included.
        EXPECT_EQ(fcrc32(f, 0), c32) << name;
        fclose(f);
    }
    // seen counts only names found in files_, so every suite file must appear in the script's
    // output.
    EXPECT_EQ(seen, files_.size());
}

TEST(Fcrc32, CountAndPosition) {
    temp_dir dir;
    write_file(dir / "ten", "0123456789");
    FILE *f = fopen((dir / "ten").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    fseek(f, 7, SEEK_SET); // it starts from the beginning whatever the position
    // A count of 4 covers the first four bytes and leaves the file position just after them.
    EXPECT_EQ(fcrc32(f, 4), crc32i(0xFFFFFFFFu, "0123", 4));
    EXPECT_EQ(ftell(f), 4);
    const uint32_t all = crc32i(0xFFFFFFFFu, "0123456789", 10);
    // A count of 0, one larger than the file, or the exact size all give the whole-file CRC, and
    // the position ends at the end of the file.
    EXPECT_EQ(fcrc32(f, 0), all);
    EXPECT_EQ(fcrc32(f, 100), all);
    EXPECT_EQ(fcrc32(f, 10), all);
    EXPECT_EQ(ftell(f), 10);
    fclose(f);
    // The fixed value pins the whole-file CRC-32 of these ten digits, so crc32i is not the only
    // check.
    EXPECT_EQ(all, 0xA684C7C6u);
}

} // namespace
