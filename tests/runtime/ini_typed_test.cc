// ini typed readers: a table of values through both forms (stream and list), ranges,
// enumerations, named values, bit fields, lists, the writer's texts read back, the date
// layouts against GNU date, and socket options applied to a real TCP socket.
#include "quillexcore/ini_typed.h"
#include "quillexcore/ini_writer.h"
#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/tcp.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using rt_test::run;

namespace {

string_list make_list(const std::string &text) {
    string_list list = strListInit();
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        strListAppend(&list, text.substr(start, nl - start).c_str(), STR_LIST_LAST_INDEX);
        start = nl + 1;
    }
    return list;
}

// One text as a list and as a stream.
struct both_forms {
    string_list list;
    FILE *stream;
    explicit both_forms(const std::string &text) : list(make_list(text)), stream(tmpfile()) {
        fwrite(text.data(), 1, text.size(), stream);
    }
    ~both_forms() {
        strListFree(&list);
        fclose(stream);
    }
    both_forms(const both_forms &) = delete;
    both_forms &operator=(const both_forms &) = delete;
};

class zone_scope {
  public:
    explicit zone_scope(const char *zone) {
        setenv("TZ", zone, 1);
        tzset();
    }
    ~zone_scope() {
        unsetenv("TZ");
        tzset();
    }
    zone_scope(const zone_scope &) = delete;
    zone_scope &operator=(const zone_scope &) = delete;
};

} // namespace

TEST(IniTyped, IntegersInBothForms) {
    both_forms f("[s]\nyes=yes\nhex=0x10\noct=010\ntrue=true;x\nnum=12abc\nempty=\nOn=On  \n"
                 "onion=onion\nneg=-5\nbig=4000000000\nspace=  42  \n");
    struct {
        const char *key;
        int want;
    } cases[] = {{"yes", 1},  {"hex", 16},     {"oct", 8},   {"true", 1},
                 {"num", 12}, {"empty", -1},   {"On", 1},    {"onion", 0},
                 {"neg", -5}, {"missing", -1}, {"space", 42}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(iniGetInteger(f.list, "s", c.key, -1), c.want);
        EXPECT_EQ(iniReadInteger(f.stream, "s", c.key, -1), c.want);
        EXPECT_EQ(iniGetLongInt(f.list, "s", c.key, -1), c.want);
        EXPECT_EQ(iniReadInt64(f.stream, "s", c.key, -1), c.want);
        EXPECT_EQ(iniGetShortInt(f.list, "s", c.key, -1), c.want);
    }
    EXPECT_EQ(iniGetUInteger(f.list, "s", "big", 0), 4000000000u);
    EXPECT_EQ(iniReadULongInt(f.stream, "s", "big", 0), 4000000000UL);
    EXPECT_EQ(iniGetUInt64(f.list, "s", "hex", 0), 16u);
    EXPECT_EQ(iniGetUShortInt(f.list, "s", "missing", 65535), 65535);
    both_forms r("[s]\nv=11\nlow=-3\n");
    EXPECT_EQ(iniGetIntInRange(r.list, "s", "v", 1, 5, 10), 5);
    EXPECT_EQ(iniGetClampedInt(r.list, "s", "v", 1, 5, 10), 10);
    EXPECT_EQ(iniGetClampedInt(r.list, "s", "low", 1, 5, 10), 1);
    EXPECT_EQ(iniGetIntInRange(r.list, "s", "missing", 1, 5, 10), 5);
}

TEST(IniTyped, OtherScalars) {
    both_forms f("[s]\noff=off\ntwo=2\nyes=Yes please\nbytes=3K\nraw=1536\ndur=2h\nsecs=90\n"
                 "ip=192.0.2.7\nip6=2001:db8::7\nf=2.5e3\n");
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "stream" : "list");
        auto b = [&](const char *k, bool d) {
            return stream ? iniReadBool(f.stream, "s", k, d) : iniGetBool(f.list, "s", k, d);
        };
        EXPECT_FALSE(b("off", true));
        EXPECT_TRUE(b("two", false));
        EXPECT_TRUE(b("yes", false));
        EXPECT_TRUE(b("missing", true));
        auto bytes = [&](const char *k, unsigned unit) {
            return stream ? iniReadBytes(f.stream, "s", k, unit, -1)
                          : iniGetBytes(f.list, "s", k, unit, -1);
        };
        EXPECT_EQ(bytes("bytes", 1024), 3);
        EXPECT_EQ(bytes("bytes", 1), 3072);
        EXPECT_EQ(bytes("raw", 1), 1536);
        EXPECT_EQ(bytes("missing", 1), -1);
        auto dur = [&](const char *k) {
            return stream ? iniReadDuration(f.stream, "s", k, -1)
                          : iniGetDuration(f.list, "s", k, -1);
        };
        EXPECT_EQ(dur("dur"), 7200);
        EXPECT_EQ(dur("secs"), 90);
        uint32_t ip = stream ? iniReadIpAddress(f.stream, "s", "ip", 0)
                             : iniGetIpAddress(f.list, "s", "ip", 0);
        EXPECT_EQ(ip, inet_addr("192.0.2.7"));
        in6_addr none{}, want{};
        inet_pton(AF_INET6, "2001:db8::7", &want);
        in6_addr ip6 = stream ? iniReadIp6Address(f.stream, "s", "ip6", none)
                              : iniGetIp6Address(f.list, "s", "ip6", none);
        EXPECT_EQ(memcmp(&ip6, &want, sizeof want), 0);
        EXPECT_EQ(stream ? iniReadFloat(f.stream, "s", "f", 0) : iniGetFloat(f.list, "s", "f", 0),
                  2500);
    }
}

TEST(IniTyped, EnumerationsNamedValuesAndBits) {
    string_list names = make_list("Alpha\nBeta\nGamma");
    both_forms f(
        "[s]\nb=beta\ng=gam\nab=alphabet\nseven=7\nsevenx=7x\none=1 word\nlist=gamma, 1,,zz\n"
        "bits=A | 0x10\nnone=\nnamed=HIGH\npre=hi\nt=yes\nn=12\n");
    struct {
        const char *key;
        int want;
    } cases[] = {{"b", 1},       {"g", 2},   {"ab", 0},      {"seven", 2},
                 {"sevenx", -1}, {"one", 1}, {"missing", -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(iniGetEnum(f.list, "s", c.key, names, -1), c.want);
        EXPECT_EQ(iniReadEnum(f.stream, "s", c.key, names, -1), c.want);
    }
    EXPECT_EQ(iniGetEnum(f.list, "s", "b", nullptr, -1), 0);
    unsigned count = 0;
    int *e = iniGetEnumList(f.list, "s", "list", names, &count, nullptr, nullptr);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(std::vector<int>(e, e + count), (std::vector<int>{2, 1, 0}));
    free(e);
    e = iniReadEnumList(f.stream, "s", "missing", names, &count, "|", "beta|Gamma");
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(std::vector<int>(e, e + count), (std::vector<int>{1, 2}));
    free(e);
    EXPECT_EQ(iniGetEnumList(f.list, "s", "missing", names, &count, nullptr, nullptr), nullptr);
    EXPECT_EQ(count, 0u);

    const ini_bit_desc bits[] = {{1, "A"}, {2, "B"}, {0, nullptr}};
    EXPECT_EQ(iniGetBitField(f.list, "s", "bits", bits, 99), 0x11u);
    EXPECT_EQ(iniReadBitField(f.stream, "s", "bits", bits, 99), 0x11u);
    EXPECT_EQ(iniGetBitField(f.list, "s", "none", bits, 99), 0u); // empty: 0, not the default
    EXPECT_EQ(iniReadBitField(f.stream, "s", "none", bits, 99), 0u);
    EXPECT_EQ(iniGetBitField(f.list, "s", "missing", bits, 99), 99u);

    const ini_named_value nv[] = {{"high", 9}, {"low", 1}, {nullptr, 0}};
    const ini_named_ulong_value nu[] = {{"high", 9}, {nullptr, 0}};
    const ini_named_float_value nf[] = {{"high", 0.5}, {nullptr, 0}};
    EXPECT_EQ(iniGetNamedInt(f.list, "s", "named", nv, -1), 9);
    EXPECT_EQ(iniReadNamedInt(f.stream, "s", "pre", nv, -1), 9);
    EXPECT_EQ(iniGetNamedInt(f.list, "s", "t", nv, -1), 1);
    EXPECT_EQ(iniGetNamedInt(f.list, "s", "n", nv, -1), 12);
    EXPECT_EQ(iniGetNamedInt(f.list, "s", "missing", nv, -1), -1);
    EXPECT_EQ(iniGetNamedULongInt(f.list, "s", "named", nu, 0), 9u);
    EXPECT_EQ(iniReadNamedULongInt(f.stream, "s", "n", nu, 0), 12u);
    EXPECT_EQ(iniGetNamedFloat(f.list, "s", "named", nf, 0), 0.5);
    EXPECT_EQ(iniReadNamedFloat(f.stream, "s", "t", nf, -2), 0); // no true words for floats

    int *il = iniGetIntList(f.list, "s", "list", &count, nullptr, nullptr);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(std::vector<int>(il, il + count), (std::vector<int>{0, 1, 0}));
    free(il);
    il = iniReadIntList(f.stream, "s", "missing", &count, ";", " 4; 010 ;;-2");
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(std::vector<int>(il, il + count), (std::vector<int>{4, 10, -2}));
    free(il);
    string_list levels = iniLogLevelStringList();
    EXPECT_EQ(strListCount(levels), 8u);
    both_forms lv("level=warn\n");
    EXPECT_EQ(iniGetEnum(lv.list, nullptr, "level", levels, 0), 4);
    strListFree(&names);
}

// What the writer writes, the readers give back.
TEST(IniTyped, WriterTextsReadBack) {
    string_list l = nullptr;
    const ini_bit_desc bits[] = {{1, "A"}, {2, "B"}, {0, nullptr}};
    string_list names = make_list("Alpha\nBeta\nGamma");
    const int ints[] = {5, -6, 70000};
    const unsigned idx[] = {2, 0, 9};
    in6_addr six{};
    inet_pton(AF_INET6, "fe80::1:2", &six);
    iniSetBytes(&l, "s", "b1", 1, 1264196608, nullptr);
    iniSetBytes(&l, "s", "b2", 1024, 123456789, nullptr);
    iniSetDuration(&l, "s", "d", 1000001, nullptr);
    iniSetHexInt(&l, "s", "h", 0xdeadbeef, nullptr);
    iniSetHexInt64(&l, "s", "h64", 0xfedcba9876543210ULL, nullptr);
    iniSetBitField(&l, "s", "bf", bits, 0x107, nullptr);
    iniSetEnum(&l, "s", "e", names, 2, nullptr);
    iniSetEnumList(&l, "s", "el", nullptr, names, idx, 3, nullptr);
    iniSetIntList(&l, "s", "il", nullptr, ints, 3, nullptr);
    iniSetIp6Address(&l, "s", "ip6", &six, nullptr);
    iniSetBool(&l, "s", "bo", true, nullptr);
    iniSetFloat(&l, "s", "f", 0.125, nullptr);
    EXPECT_EQ(iniGetBytes(l, "s", "b1", 1, 0), 1264196608);
    EXPECT_EQ(iniGetBytes(l, "s", "b2", 1024, 0), 123456789);
    EXPECT_EQ(iniGetDuration(l, "s", "d", 0), 1000001);
    EXPECT_EQ(iniGetUInteger(l, "s", "h", 0), 0xdeadbeefu);
    EXPECT_EQ(iniGetUInt64(l, "s", "h64", 0), 0xfedcba9876543210ULL);
    EXPECT_EQ(iniGetBitField(l, "s", "bf", bits, 0), 0x107u);
    EXPECT_EQ(iniGetEnum(l, "s", "e", names, 0), 2);
    unsigned count = 0;
    int *e = iniGetEnumList(l, "s", "el", names, &count, nullptr, nullptr);
    EXPECT_EQ(std::vector<int>(e, e + count), (std::vector<int>{2, 0, 2})); // 9 is past the end
    free(e);
    int *il = iniGetIntList(l, "s", "il", &count, nullptr, nullptr);
    EXPECT_EQ(std::vector<int>(il, il + count), (std::vector<int>(ints, ints + 3)));
    free(il);
    in6_addr none{};
    in6_addr back = iniGetIp6Address(l, "s", "ip6", none);
    EXPECT_EQ(memcmp(&back, &six, sizeof six), 0);
    EXPECT_TRUE(iniGetBool(l, "s", "bo", false));
    EXPECT_EQ(iniGetFloat(l, "s", "f", 0), 0.125);
    // Dates with the clock time come back to the second, in any zone.
    for (const char *zone : {"UTC", "Asia/Kolkata", "America/St_Johns", "Europe/Berlin"}) {
        zone_scope z(zone);
        for (time_t t : {time_t{1}, time_t{951782400}, time_t{1719792001}, time_t{1735168200}}) {
            iniSetDateTime(&l, "s", "dt", true, t, nullptr);
            EXPECT_EQ(iniGetDateTime(l, "s", "dt", -1), t) << zone << " " << t;
        }
    }
    strListFree(&names);
    strListFree(&l);
}

// The date layouts against GNU date in Berlin (daylight saving), each with the same moment
// written the way date -d reads it.
TEST(IniTyped, DateLayoutsAgreeWithGnuDate) {
    if (!rt_test::have_program("date"))
        GTEST_SKIP() << "date missing";
    zone_scope z("Europe/Berlin");
    struct {
        const char *value;
        const char *for_date; // NULL: the value itself
    } cases[] = {
        {"Dec 25, 2024 10:30 PM", nullptr},
        {"Dec 25 2024 22:30:00", "2024-12-25 22:30:00"},
        {"25.12.2024", "2024-12-25"},
        // A time text that is no clock time gives midnight; the date keeps its year.
        {"25.12.2024 noon", "2024-12-25"},
        {"Dec 25, 2024 noon", "2024-12-25"},
        {"12/25/2024", "2024-12-25"},
        {"12.25.2024", "2024-12-25"},
        {"25.12.24 10:30 pm", "2024-12-25 22:30"},
        {"7/4/2024 9:15:30 AM", "2024-07-04 09:15:30"},
        {"25-Dec 2024", "2024-12-25"},
        {"Wed 25 Dec 2024 13:14:15", "2024-12-25 13:14:15"},
        {"Wed Dec 25 2024 13:14:15", "2024-12-25 13:14:15"},
        {"Wed Dec 25 22:30:00 2024", nullptr},
        {"Thu Jul  4 09:15:30 2024", nullptr},
        {"20240704T091530", "2024-07-04 09:15:30"},
        {"2024-07-04T09:15:30Z", nullptr},
        {"2024-07-04T09:15:30+05:30", nullptr},
        {"2024-07-04T09:15:30", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        std::string want =
            run(std::string("date -d '") + (c.for_date ? c.for_date : c.value) + "' +%s");
        ASSERT_FALSE(want.empty());
        string_list l = nullptr;
        iniSetValue(&l, nullptr, "when", c.value, nullptr);
        EXPECT_EQ(iniGetDateTime(l, nullptr, "when", -1), std::stoll(want));
        FILE *f = tmpfile();
        fprintf(f, "when=%s\n", c.value);
        EXPECT_EQ(iniReadDateTime(f, nullptr, "when", -1), std::stoll(want));
        fclose(f);
        strListFree(&l);
    }
    both_forms f("never=Never\nhex=0x1234abcd\nsecs=1700000000\nempty=\n");
    EXPECT_EQ(iniGetDateTime(f.list, nullptr, "never", -1), 0);
    EXPECT_EQ(iniGetDateTime(f.list, nullptr, "hex", -1), 0x1234abcd);
    EXPECT_EQ(iniGetDateTime(f.list, nullptr, "secs", -1), 1700000000);
    EXPECT_EQ(iniReadDateTime(f.stream, nullptr, "empty", -1), -1);
}

// Dates as people write them and as the writer writes them, each read to the second as GNU
// date reads it, in a zone with daylight saving and in one with a half-hour offset. for_date
// is the same moment in a form date -d takes, where it reads the value another way or not at
// all. Texts that hold digits but no date give the default.
TEST(IniTyped, DatesAgreeWithGnuDateToTheSecond) {
    if (!rt_test::have_program("date"))
        GTEST_SKIP() << "date missing";
    struct {
        const char *value;
        const char *for_date; // NULL: the value itself
    } cases[] = {
        // 12 AM is the first hour of the day; 12 PM stays noon.
        {"Dec 25, 2024 12:30 AM", nullptr},
        {"Dec 25, 2024 12:00 AM", nullptr},
        {"Dec 25, 2024 12:30 PM", nullptr},
        {"Dec 25, 2024 1:00 AM", nullptr},
        {"Dec 25, 2024 1:00 PM", nullptr},
        {"Dec 25, 2024 11:59 PM", nullptr},
        {"Dec 25 2024 12:30am", nullptr},
        {"12/25/2024 12:15 AM", nullptr},
        {"7/4/2024 12:45:30 PM", nullptr},
        {"25.12.2024 12:05 am", "2024-12-25 00:05"},
        // An ISO date keeps the clock time after it, behind a T or a space, with or without
        // seconds and an offset.
        {"2024-12-25 22:30:00", nullptr},
        {"2024-12-25 22:30", nullptr},
        {"2024-07-04 09:15:30", nullptr},
        {"2024-12-25T22:30:00", nullptr},
        {"2024-12-25T22:30", nullptr},
        {"2024-12-25 22:30:00Z", nullptr},
        {"2024-12-25 22:30Z", nullptr},
        {"2024-12-25 22:30:00+05:30", nullptr},
        {"2024-12-25 10:30 PM", nullptr},
        {"2024-12-25", nullptr},
        {"2024/12/25 10:30", nullptr},
        {"2024/12/25", nullptr},
        // Day, month word and year: the year written is the year read; none written is this
        // year.
        {"25-Dec-2024", nullptr},
        {"25-Dec-24", nullptr},
        {"25-Dec-2024 10:30", nullptr},
        {"25 Dec 2024", nullptr},
        {"25/12/2024", "2024-12-25"},
        {"Dec 25 1899 10:30:00", nullptr},
        {"Dec 25 1900", nullptr},
        {"25 Dec", nullptr},
        {"25-Dec", nullptr},
        // The writer's forms.
        {"Dec 25 2024", nullptr},
        {"Dec 25 2024 22:30:00", nullptr},
        {"Jul  4 2024 09:15:30", nullptr},
        {"Never", "@0"},
        {"0x676bfac8", "@1735129800"},
        // A count of seconds, unless its digits read as an ISO date and time.
        {"1735129800", "@1735129800"},
        {"1712011512", "1712-01-15 12:00"},
    };
    const char *const refused[] = {"1735129800 seconds", "12 monkeys", "2024/13/25 10:30",
                                   "25 Dec2024", "Wed 25 Dec-2024"};
    const time_t deflt = -2;
    auto read_both = [&](const char *value) {
        both_forms f(std::string("when=") + value + "\n");
        time_t from_list = iniGetDateTime(f.list, nullptr, "when", deflt);
        EXPECT_EQ(iniReadDateTime(f.stream, nullptr, "when", deflt), from_list) << value;
        return from_list;
    };
    for (const char *zone : {"Europe/Berlin", "America/St_Johns"}) {
        SCOPED_TRACE(zone);
        zone_scope z(zone);
        std::string script;
        for (const auto &c : cases)
            script += std::string("date -d '") + (c.for_date ? c.for_date : c.value) +
                      "' +%s || echo unread;";
        std::istringstream want(run(script));
        for (const auto &c : cases) {
            std::string line;
            ASSERT_TRUE(std::getline(want, line)) << c.value;
            ASSERT_NE(line, "unread") << c.value;
            EXPECT_EQ(read_both(c.value), std::stoll(line)) << c.value;
        }
        for (const char *value : refused)
            EXPECT_EQ(read_both(value), deflt) << value;
    }
}

// Marks a row that is refused (read as the default) whatever date -d makes of it.
const char *const refused_here = "";

// Each text is read as the instant GNU date -d reads (for a layout date -d does not know, as it
// reads the same date written its way: for_date), or refused with the setting's default; never
// as another instant. Every row is read in UTC and in New York, where summer time repeats an
// hour and skips one, in both forms. The expectations come from running date -d, one process a
// row: a text date -d refuses in a zone is expected to give the default there.
TEST(IniTyped, DatesAreReadAsGnuDateReadsThemOrRefused) {
    if (!rt_test::have_program("date"))
        GTEST_SKIP() << "date missing";
    struct {
        const char *value;
        const char *for_date; // NULL: the value itself; refused_here: refused
    } cases[] = {
        // A zone or offset after a blank is honoured; one that is not UTC by name or a
        // numeric offset is refused rather than read as local time.
        {"2024-12-25 22:30:15 UTC", nullptr},
        {"2024-12-25 22:30:15 +0000", nullptr},
        {"2024-12-25 22:30 +01:00", nullptr},
        {"2024-12-25 22:30 -0530", nullptr},
        {"2024-12-25 22:30 +5:30", nullptr},
        {"2024-12-25 22:30:15 utc", nullptr},
        {"Wed, 25 Dec 2024 22:30:15 GMT", nullptr},
        {"Dec 25, 2024 10:30 PM UTC", nullptr},
        {"Wed Dec 25 22:30:00 2024 UTC", nullptr},
        {"2024-12-25 UTC", nullptr},
        {"2024-12-25T22:30:15.5+01:00", nullptr},
        {"25.12.2024 22:30 +01:00", "2024-12-25 22:30 +01:00"},
        {"Dec 25 2024 22:30:15 EST", refused_here},
        {"2024-12-25 22:30:15 CET", refused_here},
        {"2024-12-25 22:30 UTC+1", refused_here},
        {"2024-12-25 22:30 +053", refused_here},
        {"2024-12-25 22:30:15 +0100 (CET)", refused_here},
        {"2024-12-25 10:30 A", refused_here},
        {"2024-12-25 10:30 PM +01:00", nullptr},
        {"2024-12-25 +01:00", nullptr},
        // No field rolls over: impossible dates and clock times are refused.
        {"2024-02-30", nullptr},
        {"2023-02-29", nullptr},
        {"1900-02-29", nullptr},
        {"2024-02-29", nullptr},
        {"31.04.2024", refused_here},
        {"04/31/2024", nullptr},
        {"2024-12-25 25:00", nullptr},
        {"2024-12-25 22:61", nullptr},
        {"2024-12-25 24:00", nullptr},
        {"2024-12-25 23:59:60", nullptr},
        {"2024-12-31 23:59:59", nullptr},
        {"12/25/2024 13:00 PM", nullptr},
        {"12/25/2024 0:30 AM", nullptr},
        {"12/25/2024 12:30 AM", nullptr},
        // An hour is never read as a count that wraps, nor a clock time as a date.
        {"12/25/2024 -1:00", nullptr},
        {"10:30 2024-12-25", refused_here},
        // Years as date -d reads them: two digits are 1969 to 2068, any other count as
        // written; a short number after month and day is an hour to it and is refused.
        {"0999-01-01", nullptr},
        {"Jul 27 995", nullptr},
        {"Jul 27 0995 02:52:27", nullptr},
        {"0001-01-01 00:00:00", nullptr},
        {"1/1/1", nullptr},
        {"5-12-25", nullptr},
        {"05-12-25", nullptr},
        {"12/25/69", nullptr},
        {"12/25/70", nullptr},
        {"Dec 25, 69", nullptr},
        {"25.12.68", "2068-12-25"},
        {"9999-12-31 23:59:59", nullptr},
        {"Jul 27 5", refused_here},
        {"Dec 25 24", nullptr},
        // ISO 8601's T in either letter case.
        {"2024-12-25t22:30", nullptr},
        {"2024-12-25t22:30:15z", nullptr},
        {"20241225t223015", "2024-12-25 22:30:15"},
        {"2024/12/25T22:30", refused_here}, // date -d reads the T as a military zone
        // New York's summer time: the repeated hour is placed as date -d places it, a skipped
        // clock time is refused (in UTC both are ordinary times).
        {"Nov  3 2024 01:30:00", nullptr},
        {"2024-11-03 01:59:59", nullptr},
        {"Sun Nov  3 01:30:00 2024", nullptr},
        {"Mar 10 2024 02:30:00", nullptr},
        {"2024-03-10 02:00", nullptr},
        // Words: a day of the week before the date is passed over; a word date -d reads in
        // place of the clock time (a zone, a relative day) is refused; a number alone of four
        // digits or fewer is a clock time to date -d, not a count of seconds.
        {"Thu Dec 25 2024", nullptr},
        {"Foo 25 Dec 2024", nullptr},
        {"Dec 25 2024 tomorrow", refused_here},
        {"2024-12-25 EST", refused_here},
        {"Decimal 25 2024", nullptr},
        {"2024", refused_here},
        {"0", refused_here},
        {"20241225", nullptr},
    };
    const time_t deflt = -2;
    for (const char *zone : {"UTC", "America/New_York"}) {
        SCOPED_TRACE(zone);
        zone_scope z(zone);
        std::string script;
        for (const auto &c : cases)
            script += std::string("date -d '") +
                      (c.for_date && c.for_date != refused_here ? c.for_date : c.value) +
                      "' +%s 2>/dev/null || echo refused;";
        std::istringstream want(run(script));
        for (const auto &c : cases) {
            std::string line;
            ASSERT_TRUE(std::getline(want, line)) << c.value;
            const time_t expected =
                c.for_date == refused_here || line == "refused" ? deflt : std::stoll(line);
            both_forms f(std::string("when=") + c.value + "\n");
            EXPECT_EQ(iniGetDateTime(f.list, nullptr, "when", deflt), expected) << c.value;
            EXPECT_EQ(iniReadDateTime(f.stream, nullptr, "when", deflt), expected) << c.value;
        }
    }
}

// The clock time of the hour repeated when summer time ends is one instant whatever the process
// converted before: mktime's guess of the zone's offset, kept from its last call, must not
// choose between the two.
TEST(IniTyped, TheRepeatedHourDoesNotDependOnEarlierConversions) {
    if (!rt_test::have_program("date"))
        GTEST_SKIP() << "date missing";
    zone_scope z("America/New_York");
    const char *const texts[] = {"Nov  3 2024 01:30:00", "2024-11-03 01:15", "11/3/2024 1:45 AM"};
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        const time_t want = std::stoll(run(std::string("date -d '") + text + "' +%s"));
        // Converted before: a summer time, then a winter one, each through mktime.
        for (int month : {7, 1}) {
            struct tm tm {};
            tm.tm_year = 124;
            tm.tm_mon = month - 1;
            tm.tm_mday = 15;
            tm.tm_hour = 12;
            tm.tm_isdst = -1;
            ASSERT_NE(mktime(&tm), time_t(-1));
            both_forms f(std::string("when=") + text + "\n");
            EXPECT_EQ(iniGetDateTime(f.list, nullptr, "when", -2), want) << "after month " << month;
        }
    }
}

// The writer's dates read back as the instant written, for every year from 1 to 9999, in UTC and
// in New York (whose clock before 1883 was local mean time); the year always has four digits
// and the value no line break. A few of them are also read by date -d as the same instant.
TEST(IniTyped, WriterDatesOfEveryYearReadBack) {
    for (const char *zone : {"UTC", "America/New_York"}) {
        SCOPED_TRACE(zone);
        zone_scope z(zone);
        string_list l = nullptr;
        std::string checked_by_date, expected_by_date;
        for (int year = 1; year <= 9999; ++year) {
            struct tm tm {};
            tm.tm_year = year - 1900;
            tm.tm_mon = 6;
            tm.tm_mday = 27;
            tm.tm_hour = 2;
            tm.tm_min = 52;
            tm.tm_sec = 27;
            tm.tm_isdst = -1;
            struct tm midnight = tm;
            midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
            const time_t t = mktime(&tm), day = mktime(&midnight);
            char want[64];
            snprintf(want, sizeof want, "Jul 27 %04d 02:52:27", year);
            iniSetDateTime(&l, "s", "dt", true, t, nullptr);
            char text[INI_MAX_VALUE_LEN + 1] = "";
            iniGetString(l, "s", "dt", "", text);
            ASSERT_STREQ(text, want) << year;
            ASSERT_EQ(iniGetDateTime(l, "s", "dt", -2), t) << text;
            iniSetDateTime(&l, "s", "d", false, t, nullptr);
            iniGetString(l, "s", "d", "", text);
            ASSERT_EQ(std::string(text), std::string(want, 11)) << year;
            ASSERT_EQ(iniGetDateTime(l, "s", "d", -2), day) << text;
            if (year == 1 || year == 5 || year == 69 || year == 995 || year == 999 ||
                year == 1000 || year == 1883 || year == 2024 || year == 9999) {
                checked_by_date += std::string("date -d '") + want + "' +%s;";
                expected_by_date += std::to_string(t) + "\n";
            }
        }
        for (size_t line = 0; line < strListCount(l); ++line)
            EXPECT_EQ(strchr(l[line], '\n'), nullptr) << l[line];
        if (rt_test::have_program("date")) {
            EXPECT_EQ(run(checked_by_date), expected_by_date);
        }
        strListFree(&l);
    }
}

TEST(IniTyped, SocketOptionsOnARealSocket) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    string_list l = make_list("[tcp]\nTCP_NODELAY=1\nKEEPALIVE=yes\nLINGER=5\nIPV6_V6ONLY=1\n"
                              "RCVBUF=\nBROADCAST=1\n");
    char err[256] = "";
    EXPECT_EQ(iniGetSocketOptions(l, "tcp", s, err, sizeof err), 0) << err;
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &v, &len);
    EXPECT_EQ(v, 1);
    getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &v, &len);
    EXPECT_EQ(v, 1);
    struct linger lg {};
    len = sizeof lg;
    getsockopt(s, SOL_SOCKET, SO_LINGER, &lg, &len);
    EXPECT_EQ(lg.l_onoff, 1);
    EXPECT_EQ(lg.l_linger, 5);
    close(s);
    // A refused option stops the call with its message.
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    string_list bad = make_list("[udp]\nTCP_NODELAY=1\nTYPE=1\nPRIORITY=1\n");
    EXPECT_NE(iniGetSocketOptions(bad, "udp", u, err, sizeof err), 0);
    EXPECT_NE(strstr(err, "setting socket option (TYPE, 3) to 1"), nullptr) << err;
    close(u);
    EXPECT_EQ(iniGetSocketOptions(l, "tcp", u, err, sizeof err), -1);
    EXPECT_NE(strstr(err, "getting socket type"), nullptr) << err;
    strListFree(&l);
    strListFree(&bad);
}
