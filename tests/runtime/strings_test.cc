// Trimming, escapes, byte counts and durations, number-to-text, clocks, processes and error
// texts; numfmt and python3's os.strerror serve as oracles.
#include "quillexcore/runtime_base.h"
#include "quillexcore/runtime_strings.h"

#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using rt_test::run;

// Runs an in-place routine on a private copy, then rebuilds the string from its C text, so only
// what the routine leaves before the first NUL is compared. The routine's return value is ignored.
std::string trimmed(std::string s, char *(*fn)(char *)) {
    fn(s.data());
    return std::string(s.c_str());
}

TEST(TextInPlace, Trimming) {
    EXPECT_EQ(trimmed("abc \t\r\n", truncsp), "abc");
    EXPECT_EQ(trimmed("", truncsp), "");
    EXPECT_EQ(trimmed("abc \r\n", truncnl), "abc ");
    EXPECT_EQ(trimmed("\r\n", truncnl), "");
    // truncsp_lines trims whitespace before each line feed and removes lines left empty: the blank
    // "\r\n" after "a  " disappears, and so does the line holding only " \t".
    EXPECT_EQ(trimmed("a  \r\n\r\nb\n", truncsp_lines), "a\r\nb\n");
    EXPECT_EQ(trimmed("x \n \t\ny\t\n", truncsp_lines), "x\ny\n");
    EXPECT_EQ(trimmed("keep  ", truncsp_lines), "keep  "); // no line feed, nothing to do
    EXPECT_EQ(truncsp(nullptr), nullptr);
    EXPECT_EQ(truncnl(nullptr), nullptr);
    EXPECT_EQ(skipsp(nullptr), nullptr);
    char lead[] = " \t\v\f\r\nword ";
    EXPECT_STREQ(skipsp(lead), "word ");
    char one[] = "xyz";
    // lastchar points at the final character, and on an empty string at the string itself rather
    // than one before it.
    EXPECT_EQ(lastchar(one), one + 2);
    char empty[] = "";
    EXPECT_EQ(lastchar(empty), empty);
    EXPECT_EQ(trimmed("MiXed 1", strupr), "MIXED 1");
    EXPECT_EQ(trimmed("MiXed 1", strlwr), "mixed 1");
    EXPECT_EQ(trimmed("abcde", strrev), "edcba");
    // An odd and an even length both reverse correctly, so the middle character of "abcde" stays
    // in place.
    EXPECT_EQ(trimmed("ab", strrev), "ba");
    EXPECT_EQ(trimmed("", strrev), "");
}

TEST(Escapes, Unescape) {
    // Hex escapes take at most two digits ("\x414" is A then 4) and numeric ones at most three
    // ("\0655" is A then 5). "\065" gives A, so digits are decimal. Unknown letters decode to
    // themselves, \e gives ESC and a lone trailing backslash is dropped.
    struct {
        const char *in, *out;
    } cases[] = {
        {"A\\x41\\065\\tZ", "AAA\tZ"},
        {"\\q", "q"},
        {"\\e[0m", "\x1b[0m"},
        {"\\x4a\\x4A", "JJ"},
        {"\\x414", "A4"},
        {"\\0655", "A5"},
        {"end\\", "end"},
        {"\\a\\b\\f\\n\\r\\v", "\a\b\f\n\r\v"},
        {"\\\\\\\"\\'", "\\\"'"},
    };
    // Each input is copied first because c_unescape_str rewrites its argument in place and returns
    // it.
    for (const auto &c : cases) {
        std::string s = c.in;
        EXPECT_STREQ(c_unescape_str(s.data()), c.out) << c.in;
    }
    std::string big = "\\999";
    c_unescape_str(big.data());
    EXPECT_EQ(static_cast<unsigned char>(big[0]), 231); // 999 mod 256: decimal, not octal
    // c_unescape_char_ptr decodes one escape body after the backslash and reports through next
    // where it stopped. "x" without a hex digit yields 0 and consumes only the x. "1234" stops
    // after three digits and gives 123.
    char *next = nullptr;
    const char hexless[] = "xg";
    EXPECT_EQ(c_unescape_char_ptr(hexless, &next), 0);
    EXPECT_EQ(next, hexless + 1);
    const char dec[] = "1234";
    EXPECT_EQ(c_unescape_char_ptr(dec, &next), static_cast<char>(123));
    EXPECT_EQ(next, dec + 3);
    EXPECT_EQ(c_unescape_char('n'), '\n');
    EXPECT_EQ(c_unescape_char('z'), 'z');
    // c_unescape_printable decodes like c_unescape_str but drops results that are not printable:
    // the tab and \x01 vanish while \x41 stays as A.
    std::string p = "a\\tb\\x41\\x01c";
    EXPECT_STREQ(c_unescape_printable(p.data()), "abAc");
    EXPECT_EQ(c_unescape_str(nullptr), nullptr);
}

TEST(Escapes, EscapeCharTable) {
    struct {
        int c;
        const char *esc;
    } cases[] = {{0, "\\x00"}, {1, "\\x01"}, {7, "\\a"},  {8, "\\b"},  {9, "\\t"},
                 {10, "\\n"},  {11, "\\v"},  {12, "\\f"}, {13, "\\r"}, {27, "\\e"},
                 {39, "\\'"},  {92, "\\\\"}, {34, "\\\""}};
    // Control characters with a letter escape use it, and quotes and the backslash get a
    // backslash. The two lowest bytes use two-digit hex.
    for (const auto &c : cases)
        EXPECT_STREQ(c_escape_char(static_cast<char>(c.c)), c.esc) << c.c;
    // An ordinary letter needs no escape and yields nullptr.
    EXPECT_EQ(c_escape_char('a'), nullptr);
    EXPECT_EQ(c_escape_char(2), nullptr);
}

TEST(Escapes, EscapeString) {
    char out[64];
    // With the last flag true, double quotes and backslashes pass through unescaped (compare the
    // paired calls). Tabs still become \t, and high bytes and DEL become uppercase hex either way.
    EXPECT_STREQ(c_escape_str("\t\"\xe9", out, sizeof out, false), "\\t\\\"\\xE9");
    EXPECT_STREQ(c_escape_str("\t\"\xe9", out, sizeof out, true), "\\t\"\\xE9");
    EXPECT_STREQ(c_escape_str("a\x02\x7f\\", out, sizeof out, true), "a\\x02\\x7F\\");
    EXPECT_STREQ(c_escape_str("a\x02\x7f\\", out, sizeof out, false), "a\\x02\\x7F\\\\");
    // Exactly full: 7 characters and the NUL at size-1.
    char exact[8];
    memset(exact, 'Z', sizeof exact);
    // The escaped text "abc\tde" is exactly seven characters, so it fills the eight bytes with the
    // NUL last.
    EXPECT_STREQ(c_escape_str("abc\tde", exact, sizeof exact, false), "abc\\tde");
    EXPECT_EQ(exact[7], '\0');
    // An escape that does not fit is left out whole, never cut.
    char cut[6];
    // Six bytes leave room for five characters. "abcd" uses four and the \xE9 escape needs four
    // more, so output ends after "abcd".
    EXPECT_STREQ(c_escape_str("abcd\xe9", cut, sizeof cut, false), "abcd");
    char tiny[1] = {'Z'};
    // A one-byte buffer has room only for the terminating NUL, so the result is empty and the Z is
    // overwritten.
    EXPECT_STREQ(c_escape_str("abc", tiny, sizeof tiny, false), "");
}

TEST(Escapes, RoundTripOfEveryByte) {
    // Bytes 1 to 255 are escaped and decoded back; 0 is left out because it would end the C
    // string. Every escape the writer emits must therefore be one the reader understands.
    std::string all;
    for (int c = 1; c < 256; ++c)
        all += static_cast<char>(c);
    // 2048 bytes exceed the worst case of four output characters per input byte (255 × 4 = 1020)
    // plus the NUL.
    std::string out(2048, '\0');
    c_escape_str(all.c_str(), out.data(), out.size(), false);
    c_unescape_str(out.data());
    EXPECT_EQ(std::string(out.c_str()), all);
}

TEST(ByteCounts, ParseAgainstNumfmt) {
    if (!rt_test::have_program("numfmt"))
        GTEST_SKIP() << "numfmt missing";
    // numfmt --from=iec reads these suffixes as powers of 1024 and prints the integer count. That
    // count must equal parse_byte_count's result when the second argument is 0.
    for (const char *text : {"1.5K", "2M", "3G", "1T", "7", "1023", "0.5M", "10K"}) {
        std::string want = run(std::string("numfmt --from=iec ") + text);
        // numfmt's output ends with a newline, which is stripped before comparing.
        while (!want.empty() && want.back() == '\n')
            want.pop_back();
        EXPECT_EQ(std::to_string(parse_byte_count(text, 0)), want) << text;
    }
}

TEST(ByteCounts, ParseRules) {
    EXPECT_EQ(parse_byte_count("1.5K", 0), 1536);
    // The second argument divides the result: "2 M" is 2,097,152 bytes, which becomes 2048 with
    // 1024. Both 0 and 1 leave it undivided. A space before the suffix and a lower-case suffix are
    // both accepted.
    EXPECT_EQ(parse_byte_count("2 M", 1024), 2048);
    EXPECT_EQ(parse_byte_count("2m", 1), 2097152);
    // P and E continue the powers of 1024 to 2^50 and 2^60. "8E" would be 2^63, one past
    // INT64_MAX, so it is clamped there; "-1" also yields INT64_MAX.
    EXPECT_EQ(parse_byte_count("1P", 0), INT64_C(1) << 50);
    EXPECT_EQ(parse_byte_count("1e", 0), INT64_C(1) << 60);
    EXPECT_EQ(parse_byte_count("8E", 0), INT64_MAX);
    EXPECT_EQ(parse_byte_count("-1", 0), INT64_MAX);
    // An unknown suffix is ignored, and text without a leading number yields 0.
    EXPECT_EQ(parse_byte_count("12Q", 0), 12);
    EXPECT_EQ(parse_byte_count("junk", 0), 0);
}

TEST(ByteCounts, ExactText) {
    struct {
        int64_t count;
        const char *text;
    } cases[] = {
        {0, "0"},
        {1048576, "1M"},
        {1536, "1536"},
        {INT64_C(3) << 50, "3P"},
        {INT64_C(5) << 40, "5T"},
        {INT64_C(1) << 30, "1G"},
        // 1,234,567 KiB: a rounded "%g" would write 1.23457e+06K and read back another count.
        {INT64_C(1264196608), "1234567K"},
        {INT64_C(1048575) << 10, "1048575K"},
        {-5, "-5"},
    };
    for (const auto &c : cases) {
        char buf[32];
        EXPECT_STREQ(byte_count_to_str(c.count, buf, sizeof buf), c.text) << c.count;
        // Zero and negatives are not read back; a negative text would parse as INT64_MAX.
        if (c.count > 0) {
            EXPECT_EQ(parse_byte_count(buf, 0), c.count) << buf;
        }
    }
}

TEST(ByteCounts, Estimates) {
    char buf[32];
    // The last argument sets the number of decimals, and a nonzero fourth argument forces that
    // unit. 512 bytes in MiB with two decimals gives 0.00M. 2^30 in TiB is about 0.000977, which
    // rounds to 0.001T with three decimals. With unit 0, a count under 1024 prints as a plain
    // integer.
    EXPECT_STREQ(byte_estimate_to_str(1536, buf, sizeof buf, 0, 1), "1.5K");
    EXPECT_STREQ(byte_estimate_to_str(3 << 20, buf, sizeof buf, 0, 1), "3.0M");
    EXPECT_STREQ(byte_estimate_to_str(512, buf, sizeof buf, 1 << 20, 2), "0.00M");
    EXPECT_STREQ(byte_estimate_to_str(512, buf, sizeof buf, 0, 2), "512");
    EXPECT_STREQ(byte_estimate_to_str(INT64_C(3) << 50, buf, sizeof buf, 0, 0), "3P");
    EXPECT_STREQ(byte_estimate_to_str(INT64_C(1) << 30, buf, sizeof buf, UINT64_C(1) << 40, 3),
                 "0.001T");
}

TEST(Durations, Parse) {
    // Results are seconds as a double. D is days, y is 365 days and w is weeks, while an
    // upper-case M means minutes, so "2 M" is 120. A number without a suffix, fractions included,
    // counts as seconds.
    EXPECT_EQ(parse_duration("2h"), 7200);
    EXPECT_EQ(parse_duration("1.5D"), 129600);
    EXPECT_EQ(parse_duration("1y"), 31536000);
    EXPECT_EQ(parse_duration("2 w"), 1209600);
    EXPECT_EQ(parse_duration("2 M"), 120);
    EXPECT_EQ(parse_duration("90"), 90);
    EXPECT_EQ(parse_duration("0.25"), 0.25);
}

TEST(Durations, ExactText) {
    struct {
        double seconds;
        const char *text, *words;
    } cases[] = {
        {7200, "2h", "2 hours"},
        {60, "1m", "1 minute"},
        {0, "0s", "0 seconds"},
        {1, "1s", "1 second"},
        {604800, "1w", "1 week"},
        {63072000, "2y", "2 years"},
        {0.1, "0.1s", "0.1 seconds"},
        {90, "90s", "90 seconds"},
        // Seven significant digits: "%g" would have written 1e+06.
        {1000001, "1000001s", "1000001 seconds"},
        {60000060, "1000001m", "1000001 minutes"},
        {1.0 / 3, "0.3333333333333333s", "0.3333333333333333 seconds"},
    };
    for (const auto &c : cases) {
        char buf[64];
        EXPECT_STREQ(duration_to_str(buf, sizeof buf, c.seconds), c.text) << c.seconds;
        // Each text must read back as the identical double, which is why 1/3 is written with
        // sixteen significant digits.
        EXPECT_EQ(parse_duration(buf), c.seconds) << buf;
        EXPECT_STREQ(duration_to_vstr(buf, sizeof buf, c.seconds), c.words) << c.seconds;
    }
}

TEST(Durations, Estimates) {
    struct {
        int precision;
        double seconds;
        int unit;
        const char *text, *words;
    } cases[] = {
        {1, 86400, 0, "1d", "1 day"},          {1, 172800, 0, "2d", "2 days"},
        {0, 90, 0, "2m", "2 minutes"},         {1, 129600, 0, "1.5d", "1.5 days"},
        {2, 177120, 0, "2.05d", "2.05 days"},  {1, 1209600, 604800, "2w", "2 weeks"},
        {1, 1209600, 0, "14d", "14 days"},     {1, 30, 0, "30s", "30 seconds"},
        {1, 1, 0, "1s", "1 second"},           {1, 30, 3600, "0h", "0 hours"},
        {1, 31536000 * 3, 0, "3y", "3 years"},
    };
    for (const auto &c : cases) {
        char buf[64];
        EXPECT_STREQ(duration_estimate_to_str(buf, sizeof buf, c.precision, c.seconds, c.unit),
                     c.text)
            << c.seconds;
        EXPECT_STREQ(duration_estimate_to_vstr(buf, sizeof buf, c.precision, c.seconds, c.unit),
                     c.words)
            << c.seconds;
    }
}

TEST(Numbers, ToText) {
    // Twenty-three bytes fit UINT64_MAX in octal, 22 digits, plus the NUL.
    char b[23];
    // itoa works on the unsigned 32-bit value and ltoa on the unsigned 64-bit one, so -1 prints as
    // their maxima. _i64toa keeps the sign in base 10 but prints the raw 64-bit pattern in base
    // 16. Radixes 2 and 36 are refused with a message written into the buffer.
    EXPECT_STREQ(itoa(-1, b, 10), "4294967295");
    EXPECT_STREQ(itoa(255, b, 16), "ff");
    EXPECT_STREQ(itoa(8, b, 8), "10");
    EXPECT_STREQ(itoa(5, b, 2), "bad radix: 2");
    EXPECT_STREQ(ltoa(-1, b, 10), "18446744073709551615");
    EXPECT_STREQ(ultoa(4096, b, 16), "1000");
    EXPECT_STREQ(_i64toa(-1, b, 10), "-1");
    EXPECT_STREQ(_i64toa(-1, b, 16), "ffffffffffffffff");
    EXPECT_STREQ(_ui64toa(UINT64_MAX, b, 8), "1777777777777777777777");
    EXPECT_STREQ(_ui64toa(42, b, 36), "bad radix: 36");
}

TEST(Clocks, MillisecondsAndFastSeconds) {
    int64_t ms = xp_timer64();
    long double t = xp_timer();
    // Read one after the other, the millisecond and second timers must agree within 5 ms.
    EXPECT_LE(std::llabs(ms - static_cast<int64_t>(t * 1000)), 5);
    int64_t fast = xp_fast_timer64();
    EXPECT_GE(fast, 0);
    EXPECT_LE(std::llabs(fast - ms / 1000), 1); // seconds, not milliseconds
}

TEST(Clocks, RandomizeSeedsWithPidAndTime) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        time_t before = time(nullptr);
        // The expected seed is rebuilt below: the process id with its four bytes reversed, XORed
        // with the time in seconds. Reseeding with it must repeat the same first rand() value.
        xp_randomize();
        int got = rand();
        // If the second ticked over around the call, before may not be the time that was seeded,
        // so the test retries up to three times.
        if (time(nullptr) != before)
            continue; // the second changed in between: try again
        uint32_t pid = static_cast<uint32_t>(getpid());
        uint32_t swapped =
            (pid >> 24) | ((pid >> 8) & 0xFF00u) | ((pid << 8) & 0xFF0000u) | (pid << 24);
        srand(swapped ^ static_cast<uint32_t>(before));
        EXPECT_EQ(got, rand());
        return;
    }
    GTEST_SKIP() << "the clock kept changing seconds";
}

TEST(Processes, CheckAndTerminateAChild) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child becomes sleep 30 so it is still alive when checked. _exit(127) runs only if
        // exec fails, and it avoids flushing stdio buffers copied from the parent.
        execlp("sleep", "sleep", "30", static_cast<char *>(nullptr));
        _exit(127);
    }
    EXPECT_TRUE(check_pid(pid));
    EXPECT_TRUE(terminate_pid(pid));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // Once waitpid has reaped the child, its pid no longer names a process, so both calls report
    // false.
    EXPECT_FALSE(check_pid(pid));
    EXPECT_FALSE(terminate_pid(pid));
}

TEST(Errors, StrerrorAgainstPython) {
    if (!rt_test::have_program("python3"))
        GTEST_SKIP() << "python3 missing";
    // Python prints one os.strerror text per line for 1 to 133, read back in the same order by
    // getline.
    std::istringstream want(
        run("python3 -c 'import os\nfor n in range(1, 134): print(os.strerror(n))'"));
    for (int n = 1; n < 134; ++n) {
        std::string line;
        ASSERT_TRUE(std::getline(want, line)) << n;
        // Numbers the system has no text for keep this library's own form, with a colon.
        if (line == "Unknown error " + std::to_string(n))
            line = "Unknown error: " + std::to_string(n);
        char buf[128];
        EXPECT_EQ(std::string(safe_strerror(n, buf, sizeof buf)), line) << n;
    }
    char buf[64];
    EXPECT_STREQ(safe_strerror(9999, buf, sizeof buf), "Unknown error: 9999");
    EXPECT_STREQ(safe_strerror(-3, buf, sizeof buf), "Unknown error: -3");
    char small[8];
    // An eight-byte buffer keeps the first seven characters of the message plus the NUL.
    EXPECT_STREQ(safe_strerror(2, small, sizeof small), "No such");
    errno = EPIPE;
    // get_errno returns the thread's current errno value.
    EXPECT_EQ(get_errno(), EPIPE);
}

TEST(Memory, ReallocOrFree) {
    void *p = malloc(16);
    // On success the block is usable at its new size, which the memset over all 4096 bytes
    // exercises.
    p = realloc_or_free(p, 4096);
    ASSERT_NE(p, nullptr);
    memset(p, 1, 4096);
    // A size of 0 frees the block and returns nullptr.
    EXPECT_EQ(realloc_or_free(p, 0), nullptr); // freed once, not twice
#if !defined(__SANITIZE_ADDRESS__)
    // The address sanitizer stops the process on such a request instead of failing it.
    void *q = malloc(16);
    EXPECT_EQ(realloc_or_free(q, SIZE_MAX / 2), nullptr); // too big: the old block is freed
#endif
}

} // namespace
