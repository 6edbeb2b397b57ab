// Positional printf: equal to glibc's asprintf on tables of all-sequential and all-positional
// formats; NULL for what cannot be read safely (%n, %jd, %td, gaps, mixes); the step interface
// with its type conversions.
#include "quillexcore/xpprintf.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Both formatters on the same format and arguments.
#define EXPECT_LIKE_GLIBC(...)                                                                     \
    do {                                                                                           \
        char *ours = xp_asprintf(__VA_ARGS__);                                                     \
        char *theirs = nullptr;                                                                    \
        ASSERT_GE(asprintf(&theirs, __VA_ARGS__), 0);                                              \
        EXPECT_STREQ(ours, theirs) << #__VA_ARGS__;                                                \
        free(ours);                                                                                \
        free(theirs);                                                                              \
    } while (0)

// Turns the formatter's result into a string, writing "<NULL>" for a null result, and frees it.
std::string take(char *text) {
    std::string s = text ? text : "<NULL>";
    free(text);
    return s;
}

} // namespace

TEST(XpPrintf, SequentialFormatsLikeGlibc) {
    // x gives %p a real address to print.
    int x = 0;
    EXPECT_LIKE_GLIBC("plain text");
    EXPECT_LIKE_GLIBC("%s|%5s|%-5s|%.2s", "abc", "abc", "abc", "abc");
    EXPECT_LIKE_GLIBC("%d %i %5d %-5d| %05d %+d % d", -42, 7, 42, 42, 42, 42, 42);
    EXPECT_LIKE_GLIBC("%u %x %X %#x %o %#o", 4000000000u, 255u, 255u, 255u, 8u, 8u);
    // The values are out of range for short and char, so the narrowing must match glibc.
    EXPECT_LIKE_GLIBC("%hd %hhd %hu %hhu", 70000, 300, 70000u, 300u);
    EXPECT_LIKE_GLIBC("%ld %lu %lx %li", -9000000000L, 18000000000UL, 0xdeadbeefcafeUL, 5L);
    EXPECT_LIKE_GLIBC("%lld %llu %llx", LLONG_MIN, ULLONG_MAX, 0x1234567890abcdefULL);
    EXPECT_LIKE_GLIBC("%zu %zx %zd %tu", static_cast<size_t>(123456), static_cast<size_t>(255),
                      static_cast<ssize_t>(-3), static_cast<size_t>(9));
    EXPECT_LIKE_GLIBC("%f %.3f %10.4f %-10.2f| %e %E %g %G %a", 3.14159, 2.71828, -1.5, 0.25,
                      12345.678, 0.000123, 1e20, 1e-10, 1.0);
    EXPECT_LIKE_GLIBC("%Lf %.10Lg %Le", 1.5L, 3.14159265358979323846L, LDBL_MAX);
    EXPECT_LIKE_GLIBC("%p %p", static_cast<void *>(&x), static_cast<void *>(nullptr));
    EXPECT_LIKE_GLIBC("%c%c%c %3c", 'a', 'b', 'c', 'z');
    EXPECT_LIKE_GLIBC("100%% %d%%", 5);
    // Each * takes its own int argument before the value it applies to.
    EXPECT_LIKE_GLIBC("%*d|%-*d|%.*f|%*.*s|", 4, 7, 4, 7, 2, 3.14159, 6, 2, "abcdef");
    // A negative width taken from * left-justifies, and a negative precision counts as none.
    EXPECT_LIKE_GLIBC("%*d|", -6, 7);
    EXPECT_LIKE_GLIBC("%.*d|", -1, 7);
    // A % inside an argument string is printed as it is, never read as a format.
    EXPECT_LIKE_GLIBC("%s and %s", "50%%", "%d");
    EXPECT_LIKE_GLIBC("%'d %#.3g %+.0f", 1234567, 1.0, 2.5);
    EXPECT_LIKE_GLIBC("%d%s%d", 1, "", 2);
}

TEST(XpPrintf, PositionalFormatsLikeGlibc) {
    EXPECT_LIKE_GLIBC("%2$s-%1$s", "a", "b");
    EXPECT_LIKE_GLIBC("%1$s %1$s %1$s", "x");
    EXPECT_LIKE_GLIBC("%3$d %1$s %2$.2f", "one", 2.5, 3);
    EXPECT_LIKE_GLIBC("%1$lld %2$Lf %3$c %4$x %5$-6s|", -5LL, 2.25L, 'q', 255u, "ab");
    EXPECT_LIKE_GLIBC("%1$d %2$d %3$d %4$d %5$d %6$d %7$d %8$d %9$d %10$d %11$d", 1, 2, 3, 4, 5, 6,
                      7, 8, 9, 10, 11);
    // Reversed order checks that two-digit positions work and that arguments are typed from the
    // format, not read in order.
    EXPECT_LIKE_GLIBC("%11$d %10$d %9$d %8$d %7$d %6$d %5$d %4$d %3$d %2$d %1$d", 1, 2, 3, 4, 5, 6,
                      7, 8, 9, 10, 11);
    EXPECT_LIKE_GLIBC("%2$zu %1$p %3$e", static_cast<void *>(nullptr), static_cast<size_t>(42),
                      6.02e23);
    EXPECT_LIKE_GLIBC("%1$s%%%2$s", "a", "b");
    // Position types set how each argument is fetched: the first as int narrowed by hh, the second
    // as long.
    EXPECT_LIKE_GLIBC("%2$ld%1$hhd", 257, 4L);
}

TEST(XpPrintf, RefusesWhatCannotBeReadSafely) {
    int target = 12345;
    // %n is refused outright, and the target keeps its value.
    EXPECT_EQ(take(xp_asprintf("ab%n", &target)), "<NULL>");
    EXPECT_EQ(target, 12345);
    EXPECT_EQ(take(xp_asprintf("%jd", static_cast<intmax_t>(1))), "<NULL>");
    EXPECT_EQ(take(xp_asprintf("%ju", static_cast<uintmax_t>(1))), "<NULL>");
    EXPECT_EQ(take(xp_asprintf("%td", static_cast<ptrdiff_t>(1))), "<NULL>");
    EXPECT_EQ(take(xp_asprintf("%3$d", 1, 2, 3)), "<NULL>");      // 1 and 2 never named
    EXPECT_EQ(take(xp_asprintf("%1$d %3$d", 1, 2, 3)), "<NULL>"); // a gap
    EXPECT_EQ(take(xp_asprintf("%d %2$d", 1, 2)), "<NULL>");      // a mix
    EXPECT_EQ(take(xp_asprintf("%1$d %d", 1, 2)), "<NULL>");
    // A * width inside a positional format is refused.
    EXPECT_EQ(take(xp_asprintf("%1$*d", 4, 7)), "<NULL>");
    EXPECT_EQ(take(xp_asprintf("%1$d %1$s", 1)), "<NULL>"); // one argument, two types
    // A position this large is refused.
    EXPECT_EQ(take(xp_asprintf("%123456$d", 1)), "<NULL>");
    EXPECT_EQ(take(xp_asprintf("%01$d", 1)), "<NULL>");
    // Also refused: an unknown conversion, a lone % at the end, and a null format.
    EXPECT_EQ(take(xp_asprintf("%q", 1)), "<NULL>");
    EXPECT_EQ(take(xp_asprintf("trailing %")), "<NULL>");
    EXPECT_EQ(take(xp_asprintf(nullptr)), "<NULL>");
    // What this formatter prints its own way.
    EXPECT_EQ(take(xp_asprintf("%s|%5s", nullptr, nullptr)), "<null>|<null>");
    // The wide modifiers are accepted and print the arguments as narrow strings and characters.
    EXPECT_EQ(take(xp_asprintf("%ls %S %lc %C", "wide?", "no", 'x', 'y')), "wide? no x y");
    // L on an integer and ll on a floating conversion are ignored, so the arguments are read as
    // int and double.
    EXPECT_EQ(take(xp_asprintf("%Ld %llf", 5, 1.5)), "5 1.500000");
}

TEST(XpPrintf, StepInterface) {
    // The step functions may return a different pointer, so s is reassigned after each call.
    // get_next gives the position wanted next: 2 for %2$s, 0 for a sequential conversion, and -1
    // when nothing is pending.
    char *s = xp_asprintf_start("a%2$s b%d %*d%%");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(xp_printf_get_next(s), 2);
    EXPECT_EQ(xp_printf_get_type(s), XP_PRINTF_TYPE_CHARP);
    // AUTO passes the value as the type the conversion expects; the text "50%" is printed
    // literally.
    s = xp_asprintf_next(s, XP_PRINTF_TYPE_AUTO, "50%");
    EXPECT_EQ(xp_printf_get_next(s), 0);
    EXPECT_EQ(xp_printf_get_type(s), XP_PRINTF_TYPE_INT);
    // Bit 31: the text "0x10" converted to the int %d expects.
    s = xp_asprintf_next(s, XP_PRINTF_CONVERT | XP_PRINTF_TYPE_CHARP, "0x10");
    EXPECT_EQ(xp_printf_get_type(s), XP_PRINTF_TYPE_INT); // the '*'
    s = xp_asprintf_next(s, XP_PRINTF_TYPE_INT, 4);
    EXPECT_EQ(xp_printf_get_type(s), XP_PRINTF_TYPE_INT); // now the %4d itself
    // 7.9 is converted to the int 7 that the %4d expects.
    s = xp_asprintf_next(s, XP_PRINTF_CONVERT | XP_PRINTF_TYPE_DOUBLE, 7.9);
    EXPECT_EQ(xp_printf_get_next(s), -1);
    s = xp_asprintf_next(s, XP_PRINTF_TYPE_INT, 99); // nothing pending: unchanged
    size_t len = 0;
    // The result is freed with xp_asprintf_free, and len is its string length.
    char *done = xp_asprintf_end(s, &len);
    EXPECT_STREQ(done, "a50% b16    7%");
    EXPECT_EQ(len, strlen(done));
    xp_asprintf_free(done);

    // %n is formatted as "<error>" and writes nothing.
    int target = 77;
    s = xp_asprintf_start("x%ny");
    s = xp_asprintf_next(s, XP_PRINTF_TYPE_VOIDP, &target);
    EXPECT_EQ(take(xp_asprintf_end(s, nullptr)), "x<error>y");
    EXPECT_EQ(target, 77);
}

TEST(XpPrintf, ConversionsToTheExpectedType) {
    // Formats one converted argument through the start, next and end sequence and returns the
    // text.
    auto one = [](const char *fmt, auto convert_from, auto value) {
        char *s = xp_asprintf_start(fmt);
        s = xp_asprintf_next(s, XP_PRINTF_CONVERT | convert_from, value);
        return take(xp_asprintf_end(s, nullptr));
    };
    // Text is read as a leading number and stops at the first non-digit; a null pointer gives 0,
    // and %c takes the first character.
    EXPECT_EQ(one("%d", XP_PRINTF_TYPE_CHARP, "-12abc"), "-12");
    EXPECT_EQ(one("%d", XP_PRINTF_TYPE_CHARP, static_cast<const char *>(nullptr)), "0");
    EXPECT_EQ(one("%c", XP_PRINTF_TYPE_CHARP, "xyz"), "x");
    // Doubles are cut toward zero. 1e10 is out of int range and gives INT_MIN, and a negative
    // value gives 0 for unsigned.
    EXPECT_EQ(one("%d", XP_PRINTF_TYPE_DOUBLE, -7.9), "-7");
    EXPECT_EQ(one("%d", XP_PRINTF_TYPE_DOUBLE, 1e10), std::to_string(INT_MIN));
    EXPECT_EQ(one("%u", XP_PRINTF_TYPE_DOUBLE, -1.0), "0");
    // The value is above LLONG_MAX but is still exact as unsigned long long.
    EXPECT_EQ(one("%llu", XP_PRINTF_TYPE_DOUBLE, 9223372036854775808.0 * 1.5),
              "13835058055282163712");
    EXPECT_EQ(one("%lld", XP_PRINTF_TYPE_LONGDOUBLE, 1e30L), std::to_string(LLONG_MIN));
    EXPECT_EQ(one("%s", XP_PRINTF_TYPE_INT, -42), "-42");
    EXPECT_EQ(one("%s", XP_PRINTF_TYPE_ULONGLONG, ULLONG_MAX), "18446744073709551615");
    EXPECT_EQ(one("%s", XP_PRINTF_TYPE_DOUBLE, 2.5), "2.500000");
    EXPECT_EQ(one("%s", XP_PRINTF_TYPE_CHARP, static_cast<const char *>(nullptr)), "<null>");
    EXPECT_EQ(one("%f", XP_PRINTF_TYPE_CHARP, "2.5"), "2.500000");
    EXPECT_EQ(one("%.1Lf", XP_PRINTF_TYPE_INT, 3), "3.0");
    // A long long narrowed to int keeps the low 32 bits: 0x100000005 gives 5.
    EXPECT_EQ(one("%d", XP_PRINTF_TYPE_LONGLONG, 0x100000005LL), "5");
    EXPECT_EQ(one("%x", XP_PRINTF_TYPE_INT, -1), "ffffffff");
    const char *text = "t";
    char want[32];
    snprintf(want, sizeof want, "%p", static_cast<const void *>(text));
    // A string pointer converted for %p prints as the same address that snprintf prints.
    EXPECT_EQ(one("%p", XP_PRINTF_TYPE_CHARP, text), want);
    // A positive type other than the expected one is converted too, never misread.
    char *s = xp_asprintf_start("%s");
    s = xp_asprintf_next(s, XP_PRINTF_TYPE_INT, 5);
    EXPECT_EQ(take(xp_asprintf_end(s, nullptr)), "5");
}
