// Dates and times: the edge cases of the ISO texts and parsers, seconds that never show 60,
// and agreement with GNU date for UTC, Asia/Kolkata (+05:30), America/St_Johns (-03:30/-02:30)
// and Europe/Berlin (daylight saving).
#include "quillexcore/datetime.h"
#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

using rt_test::run;

namespace {

// Sets TZ for this process (and for the date commands it starts) for one scope.
class zone_scope {
  public:
    // The constructor records whether TZ existed at all and copies its old text before overwriting
    // it, so the destructor can put back exactly that state; tzset makes the C library reread TZ,
    // without which local-time calls in this process would keep the previous zone.
    explicit zone_scope(const char *zone) {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // Restores the earlier state: removes TZ when it was absent before, otherwise sets the saved
    // text again, then calls tzset so later tests see the restored zone.
    ~zone_scope() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // Copying is deleted because two copies would each restore TZ on destruction, and the second
    // restore could undo the first in the wrong order.
    zone_scope(const zone_scope &) = delete;
    zone_scope &operator=(const zone_scope &) = delete;

  private:
    bool had_ = false;
    std::string old_;
};

// Splits command output into lines with getline, which drops each newline; a last line without a
// newline is still kept, and an empty text gives an empty vector.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Every entry is set in turn through zone_scope, so the library and each date command started
// under it read the same TZ.
const char *const kZones[] = {"UTC", "Asia/Kolkata", "America/St_Johns", "Europe/Berlin"};

// Instants around the epoch, both sides of daylight-saving changes, and the far future.
const long long kTimes[] = {0,          757382400,  951782400,  1700000000, 1711846799,
                            1711846800, 1719792000, 1730595600, 1741500000, 2147483647,
                            4102444800, 86399,      -86400};

} // namespace

// A null separator gives the extended form with '-' and ':', an empty one gives the basic form
// with none. A positive precision gives that many decimals, 0 gives whole seconds, -1 drops the
// seconds and -2 also drops the minutes.
TEST(Dates, IsoTextEdges) {
    char buf[64];
    EXPECT_STREQ(xpDate_to_isoDateStr(xpDate{2024, 1, 5}, nullptr, buf, sizeof buf), "2024-01-05");
    EXPECT_STREQ(xpDate_to_isoDateStr(xpDate{2024, 1, 5}, "", buf, sizeof buf), "20240105");
    // 7.25 is exact in binary floating point, so the two-decimal and four-decimal texts can be
    // compared exactly.
    xpTime t{9, 5, 7.25f};
    EXPECT_STREQ(xpTime_to_isoTimeStr(t, nullptr, 2, buf, sizeof buf), "09:05:07.25");
    EXPECT_STREQ(xpTime_to_isoTimeStr(t, nullptr, 0, buf, sizeof buf), "09:05:07");
    EXPECT_STREQ(xpTime_to_isoTimeStr(t, nullptr, -1, buf, sizeof buf), "09:05");
    EXPECT_STREQ(xpTime_to_isoTimeStr(t, nullptr, -2, buf, sizeof buf), "09");
    EXPECT_STREQ(xpTime_to_isoTimeStr(t, "", 4, buf, sizeof buf), "090507.2500");
    // Seconds are cut to the precision, never rounded up to 60.
    EXPECT_STREQ(xpTime_to_isoTimeStr(xpTime{9, 5, 59.6f}, nullptr, 0, buf, sizeof buf),
                 "09:05:59");
    // Rounding 59.96 to one decimal would give 60.0; cutting gives 59.9.
    EXPECT_STREQ(xpTime_to_isoTimeStr(xpTime{9, 5, 59.96f}, nullptr, 1, buf, sizeof buf),
                 "09:05:59.9");
    EXPECT_STREQ(xpTime_to_isoTimeStr(xpTime{9, 5, 59.999999f}, nullptr, 3, buf, sizeof buf),
                 "09:05:59.999");
    // Even an input of exactly 60.0 is printed as 59.
    EXPECT_STREQ(xpTime_to_isoTimeStr(xpTime{9, 5, 60.0f}, nullptr, 0, buf, sizeof buf),
                 "09:05:59");
    EXPECT_STREQ(xpTime_to_isoTimeStr(xpTime{0, 0, 0.5f}, nullptr, 1, buf, sizeof buf),
                 "00:00:00.5");
    // Zone offsets are in minutes: -330 is 5 h 30 min behind UTC, giving "-05:30", and 90 in the
    // basic form gives "+0130".
    EXPECT_STREQ(xpTimeZone_to_isoTimeZoneStr(-330, nullptr, buf, sizeof buf), "-05:30");
    EXPECT_STREQ(xpTimeZone_to_isoTimeZoneStr(90, "", buf, sizeof buf), "+0130");
    // buf[0] still holding 'x' afterwards shows that for offset 0 the returned "Z" is not written
    // into the caller's buffer.
    buf[0] = 'x';
    EXPECT_STREQ(xpTimeZone_to_isoTimeZoneStr(0, nullptr, buf, sizeof buf), "Z");
    EXPECT_EQ(buf[0], 'x');
    EXPECT_STREQ(gmtime_to_isoDateTimeStr(0, buf, sizeof buf), "19700101T000000Z");
    xpDateTime v;
    // The arguments are year, month, day, hour, minute, seconds and the zone offset in minutes, so
    // 90 prints as "+01:30".
    xpDateTime_create(&v, 2024, 1, 31, 12, 30, 15.5f, 90);
    EXPECT_STREQ(xpDateTime_to_isoDateTimeStr(v, nullptr, nullptr, nullptr, 1, buf, sizeof buf),
                 "2024-01-31T12:30:15.5+01:30");
    // The three separators are for the date, between date and time, and for the time; precision -1
    // drops the seconds, so "15.5" does not appear.
    EXPECT_STREQ(xpDateTime_to_isoDateTimeStr(v, "", " ", "", -1, buf, sizeof buf),
                 "20240131 1230+0130");
}

TEST(Dates, IsoParsing) {
    xpDateTime v;
    isoDateTimeStr_parse(&v, "2024-01-31T12:30:15.5+01:30");
    EXPECT_EQ(v.date.year, 2024);
    EXPECT_EQ(v.date.month, 1);
    EXPECT_EQ(v.date.day, 31);
    EXPECT_EQ(v.time.hour, 12);
    EXPECT_EQ(v.time.minute, 30);
    EXPECT_FLOAT_EQ(v.time.second, 15.5f);
    EXPECT_EQ(v.zone, 90);
    isoDateTimeStr_parse(&v, "20240131T123015Z");
    EXPECT_EQ(v.zone, 0);
    EXPECT_EQ(v.time.minute, 30);
    {
        // Scoped so that the local offset of 330 minutes applies only to the two zone-less parses
        // inside the braces.
        zone_scope z("Asia/Kolkata");
        isoDateTimeStr_parse(&v, "2024-01-31T12:30:15");
        EXPECT_EQ(v.zone, 330);
        isoDateTimeStr_parse(&v, "2024-01-31");
        EXPECT_EQ(v.date.day, 31);
        EXPECT_EQ(v.zone, 330);
    }
    // Twelve digits with no separators are read as the date followed by hour and minute.
    isoDateTimeStr_parse(&v, "202401311230");
    EXPECT_EQ(v.date.month, 1);
    EXPECT_EQ(v.time.minute, 30);
    // Text that does not parse leaves year and zone at 0.
    isoDateTimeStr_parse(&v, "nonsense");
    EXPECT_EQ(v.date.year, 0);
    EXPECT_EQ(v.zone, 0);
    // z is preset to 7 so the failing parses can show that they leave the output untouched.
    xpTimeZone_t z = 7;
    EXPECT_TRUE(isoTimeZoneStr_parse("+0130", &z));
    EXPECT_EQ(z, 90);
    EXPECT_TRUE(isoTimeZoneStr_parse("+01:30", &z));
    EXPECT_EQ(z, 90);
    // A bare hour is accepted: "-3" becomes -3 × 60 = -180 minutes.
    EXPECT_TRUE(isoTimeZoneStr_parse("-3", &z));
    EXPECT_EQ(z, -180);
    EXPECT_TRUE(isoTimeZoneStr_parse("Z", &z));
    EXPECT_EQ(z, 0);
    z = 7;
    EXPECT_FALSE(isoTimeZoneStr_parse("+", &z));
    EXPECT_FALSE(isoTimeZoneStr_parse("CET", &z));
    EXPECT_EQ(z, 7);
}

TEST(Dates, ConversionsAndZones) {
    zone_scope z("UTC");
    xpDateTime v;
    xpDateTime_create(&v, 2024, 1, 31, 12, 30, 15.9f, 60);
    EXPECT_EQ(xpDateTime_to_time(v), -1); // neither UTC nor the local zone
    v.zone = 0;
    // The fraction is dropped: 2024-01-31 00:00 UTC is 1706659200, and adding 12 h, 30 min and 15
    // s gives 1706704215, so the 0.9 s does not round up.
    EXPECT_EQ(xpDateTime_to_time(v), 1706704215);
    v.date.year = 0;
    EXPECT_EQ(xpDateTime_to_time(v), -1);
    // A packed date of 0 fails the same way as year 0 does.
    EXPECT_EQ(isoDateTime_to_time(0, 120000), -1);
    struct tm a {
    }, b{};
    a.tm_year = 2024, a.tm_mon = 0, a.tm_mday = 10;
    b.tm_year = 2024, b.tm_mon = 1, b.tm_mday = 10;
    EXPECT_EQ(sane_mktime(&a), sane_mktime(&b)); // month 0 and 1 both mean January
    uint32_t tm_packed = 0;
    // The date is packed as YYYYMMDD and the time, through the out-parameter, as HHMMSS; the 59.9
    // seconds are cut to 59.
    EXPECT_EQ(xpDateTime_to_isoDateTime(xpDateTime{{2024, 1, 31}, {23, 59, 59.9f}, 0}, &tm_packed),
              20240131u);
    EXPECT_EQ(tm_packed, 235959u);
    // Year 0 makes both packed values 0.
    EXPECT_EQ(xpDateTime_to_isoDateTime(xpDateTime{{0, 1, 31}, {1, 2, 3}, 0}, &tm_packed), 0u);
    EXPECT_EQ(tm_packed, 0u);
    // 1706745599 is 23:59:59 on 2024-01-31 UTC, and one second later, 1706745600, is the next
    // midnight.
    EXPECT_TRUE(dates_are_same(1706704215, 1706745599));
    EXPECT_FALSE(dates_are_same(1706704215, 1706745600));
    uint32_t t32 = 0;
    EXPECT_EQ(time32(&t32), t32);
    struct tm out;
    uint32_t fixed = 1706704215;
    // TZ is UTC here, so the local hour of 12:30:15 UTC is 12, and mktime32 must give back the
    // same instant.
    ASSERT_NE(localtime32(&fixed, &out), nullptr);
    EXPECT_EQ(out.tm_hour, 12);
    EXPECT_EQ(mktime32(&out), fixed);
    dosdate dd{};
    xp_getdate(&dd);
    // These read the current clock, so only loose bounds are checked; second < 61 still allows a
    // leap second.
    EXPECT_GE(dd.year, 2024);
    dostime dt{};
    gettime(&dt);
    EXPECT_LT(dt.hsecond, 100);
    EXPECT_LT(dt.second, 61);
}

// Many reads of the current time try to catch a fraction close enough to the next whole second
// that careless rounding would show 60.
TEST(Dates, NowNeverReachesSixty) {
    for (int i = 0; i < 20000; ++i) {
        xpDateTime v;
        xpDateTime_now(&v);
        ASSERT_LT(v.time.second, 60.0f);
        ASSERT_GE(v.time.second, 0.0f);
    }
}

// Every conversion against GNU date in four zones.
TEST(Dates, AgreeWithGnuDate) {
    if (!rt_test::have_program("date"))
        GTEST_SKIP() << "date missing";
    std::string ts;
    for (long long t : kTimes)
        ts += std::to_string(t) + " ";
    for (const char *zone : kZones) {
        SCOPED_TRACE(zone);
        zone_scope zs(zone);
        // For each instant the script prints two lines: the local date, clock and full ISO text
        // with %z, then the UTC basic ISO text; so entry 2*i is local and 2*i+1 is UTC.
        std::string script = "for t in " + ts +
                             "; do date -d @$t '+%Y%m%d %H%M%S %Y%m%dT%H%M%S%z'; "
                             "date -u -d @$t +%Y%m%dT%H%M%SZ; done";
        std::vector<std::string> out = lines(run(script));
        ASSERT_EQ(out.size(), 2 * std::size(kTimes));
        for (size_t i = 0; i < std::size(kTimes); ++i) {
            time_t t = static_cast<time_t>(kTimes[i]);
            SCOPED_TRACE(kTimes[i]);
            std::istringstream fields(out[2 * i]);
            std::string date, clock, full;
            fields >> date >> clock >> full;
            uint32_t itime = 0;
            // The date field is YYYYMMDD as decimal text; the clock field is HHMMSS, and stoul
            // drops its leading zeros so it can be compared as a number.
            EXPECT_EQ(std::to_string(time_to_isoDateTime(t, &itime)), date);
            EXPECT_EQ(itime, static_cast<uint32_t>(std::stoul(clock)));
            EXPECT_EQ(time_to_isoTime(t), itime);
            char buf[64];
            // %z prints "+0000" for a zero offset while the library writes "Z", so for UTC the
            // expected text swaps the suffix.
            std::string want = full.substr(full.size() - 5) == "+0000"
                                   ? full.substr(0, full.size() - 5) + "Z"
                                   : full;
            EXPECT_EQ(time_to_isoDateTimeStr(t, xpTimeZone_LOCAL, buf, sizeof buf), want);
            EXPECT_EQ(gmtime_to_isoDateTimeStr(t, buf, sizeof buf), out[2 * i + 1]);
            // Back from the packed local numbers to the instant.
            EXPECT_EQ(isoDateTime_to_time(static_cast<uint32_t>(std::stoul(date)), itime), t);
            xpDateTime v;
            time_to_xpDateTime(&v, t, xpTimeZone_LOCAL);
            EXPECT_EQ(xpDateTime_to_localtime(v), t);
            gmtime_to_xpDateTime(&v, t);
            EXPECT_EQ(xpDateTime_to_time(v), t);
            // The day of the month is the last two digits of YYYYMMDD.
            EXPECT_EQ(time_to_xpDate(t).day, static_cast<int32_t>(std::stoul(date) % 100));
        }
        // Local wall-clock texts to instants, and ISO texts with and without a zone.
        const char *local[] = {"2024-01-31 12:30:15", "2024-07-15 08:00:00", "1999-12-31 23:59:59"};
        for (const char *text : local) {
            std::string cmd = std::string("date -d '") + text + "' +%s";
            time_t want = std::stoll(run(cmd));
            unsigned y, mo, d, h, mi, s;
            sscanf(text, "%u-%u-%u %u:%u:%u", &y, &mo, &d, &h, &mi, &s);
            EXPECT_EQ(isoDateTime_to_time(y * 10000 + mo * 100 + d, h * 10000 + mi * 100 + s), want)
                << text;
            std::string iso = std::string(text);
            // Index 10 is the space between the date and the clock in "YYYY-MM-DD hh:mm:ss"; 'T'
            // turns the text into ISO form.
            iso[10] = 'T';
            xpDateTime v;
            isoDateTimeStr_parse(&v, iso.c_str());
            // Without a zone suffix the text is read as local time, so it must match date's local
            // reading of the same wall-clock time.
            EXPECT_EQ(xpDateTime_to_time(v), want) << iso;
            isoDateTimeStr_parse(&v, (iso + "Z").c_str());
            // With "Z" appended, the instant is compared with date's reading of the same text as
            // UTC.
            EXPECT_EQ(xpDateTime_to_time(v), std::stoll(run("date -d '" + iso + "Z' +%s"))) << iso;
        }
        // The test expects 0 from checktime in each of the four zones.
        EXPECT_EQ(checktime(), 0);
    }
}
