// Dates and times: xpDateTime values, time_t and packed ISO numbers, ISO 8601 text, DOS-style
// helpers. Every breakdown goes through the reentrant *_r functions.
#include "quillexcore/datetime.h"
#include "quillexcore/runtime_base.h"
#include "runtime/datetime_internal.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/time.h>

namespace {

// Breaks t down in local time with the reentrant call and reports failure as false.
bool local_tm(time_t t, struct tm *out) { return localtime_r(&t, out) != nullptr; }

// The largest float below 60: a value that rounding or a leap second would carry to 60.
constexpr float below_sixty = 59.999996f;

// Converts the tm's years-since-1900 and 0-based month to a calendar year and a 1-based month. The
// seconds come from the caller so that fractions survive.
xpDateTime from_tm(const struct tm &tm, float second, xpTimeZone_t zone) {
    xpDateTime v;
    v.date = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
    v.time = {tm.tm_hour, tm.tm_min, second};
    v.zone = zone;
    return v;
}

// Copies the fields with no conversion: the year stays a full year and the month stays 1-based.
// sane_mktime and sane_timegm adjust them. The seconds are truncated toward zero.
struct tm to_tm(const xpDateTime &v) {
    struct tm tm {};
    tm.tm_year = v.date.year;
    tm.tm_mon = v.date.month;
    tm.tm_mday = v.date.day;
    tm.tm_hour = v.time.hour;
    tm.tm_min = v.time.minute;
    tm.tm_sec = static_cast<int>(v.time.second);
    return tm;
}

uint32_t pack_date(const struct tm &tm) {
    return static_cast<uint32_t>((tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday);
}

// Packs a time as HHMMSS in decimal. Example: 9:05:07 becomes 90507.
uint32_t pack_time(const struct tm &tm) {
    return static_cast<uint32_t>(tm.tm_hour * 10000 + tm.tm_min * 100 + tm.tm_sec);
}

// Replaces the local marker with the offset in effect now. Any other value passes through
// unchanged.
xpTimeZone_t real_zone(xpTimeZone_t zone) {
    return zone == xpTimeZone_LOCAL ? xpTimeZone_local() : zone;
}

// The seconds as "SS" or "SS.fff": the float's shortest decimal form cut (never rounded) to
// the precision, so that 59.6 at precision 0 is "59", not "60".
std::string seconds_text(float second, int precision) {
    // The negated test also sends NaN to 0.
    if (!(second >= 0))
        second = 0;
    if (second >= 60)
        second = below_sixty;
    char digits[64];
    // If the conversion fails, the text is empty and the result becomes "00".
    auto r = std::to_chars(digits, digits + sizeof digits, second, std::chars_format::fixed);
    std::string text(digits, r.ec == std::errc() ? r.ptr : digits);
    size_t dot = text.find('.');
    std::string whole = text.substr(0, dot);
    std::string frac = dot == std::string::npos ? "" : text.substr(dot + 1);
    if (whole.size() < 2)
        whole.insert(0, 2 - whole.size(), '0');
    if (precision <= 0)
        return whole;
    // Cuts or zero-pads the fraction to exactly precision digits. Example: 7.25 gives "07.250" at
    // precision 3 and "07.2" at precision 1.
    frac.resize(static_cast<size_t>(precision), '0');
    return whole + "." + frac;
}

} // namespace

// Tries the extended form, then the basic form with T, then basic digits only. The last layout
// needs a single matched field, so it must stay last. Fields that are not matched stay 0, and no
// value is range-checked.
bool qx_runtime::iso_parse(const char *str, xpDateTime *out, bool *explicit_zone) {
    if (explicit_zone)
        *explicit_zone = false;
    if (!out)
        return false;
    memset(out, 0, sizeof *out);
    if (!str)
        return false;
    struct layout {
        const char *format;
        int enough;
    };
    // enough is the minimum number of sscanf conversions that count as a match. The zone text is
    // at most six characters, which fits the 7-byte buffer.
    static const layout layouts[] = {
        {"%4u-%2u-%2uT%2u:%2u:%f%6s", 2},
        {"%4u%2u%2uT%2u%2u%f%6s", 4},
        {"%4u%2u%2u%2u%2u%f%6s", 1},
    };
    for (const layout &l : layouts) {
        unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0;
        float s = 0;
        char zone[7] = "";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        int n = sscanf(str, l.format, &y, &mo, &d, &h, &mi, &s, zone);
#pragma GCC diagnostic pop
        // An empty string makes sscanf return EOF, so every layout fails and the call returns
        // false.
        if (n < l.enough)
            continue;
        // No zone text: local time. A zone text that does not parse leaves the zone at 0.
        xpTimeZone_t z = 0;
        if (zone[0])
            isoTimeZoneStr_parse(zone, &z);
        else
            z = xpTimeZone_local();
        if (explicit_zone)
            *explicit_zone = zone[0] != '\0';
        xpDateTime_create(out, static_cast<int32_t>(y), static_cast<int32_t>(mo),
                          static_cast<int32_t>(d), static_cast<int32_t>(h),
                          static_cast<int32_t>(mi), s, z);
        return true;
    }
    return false;
}

extern "C" {

QX_EXPORT xpDateTime *xpDateTime_create(xpDateTime *out, int32_t year, int32_t month, int32_t day,
                                        int32_t hour, int32_t minute, float second,
                                        xpTimeZone_t zone) noexcept {
    if (out) {
        out->date = {year, month, day};
        out->time = {hour, minute, second};
        out->zone = zone;
    }
    return out;
}

// Gives the offset in minutes east of UTC for the current moment, so daylight saving time is
// included only if it is in effect now. Returns 0 if the breakdown fails.
QX_EXPORT xpTimeZone_t xpTimeZone_local(void) noexcept {
    struct tm tm;
    if (!local_tm(time(nullptr), &tm))
        return 0;
    return static_cast<xpTimeZone_t>(tm.tm_gmtoff / 60);
}

// Seconds carry microseconds, and the zone is the offset at that instant.
QX_EXPORT xpDateTime *xpDateTime_now(xpDateTime *out) noexcept {
    if (!out)
        return out;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    if (!local_tm(tv.tv_sec, &tm)) {
        memset(out, 0, sizeof *out);
        return out;
    }
    // Whole seconds plus microseconds in a float can round up to 60.0, and a leap second is
    // reported as 60: both stay below 60.
    float second = static_cast<float>(tm.tm_sec) + static_cast<float>(tv.tv_usec) * 1e-6f;
    if (second >= 60)
        second = below_sixty;
    *out = from_tm(tm, second, static_cast<xpTimeZone_t>(tm.tm_gmtoff / 60));
    return out;
}

// A zero year means the value is empty. A UTC value goes through timegm, and a local value, or one
// whose offset equals the current local offset, goes through mktime. Any other offset returns -1.
QX_EXPORT time_t xpDateTime_to_time(xpDateTime value) noexcept {
    if (value.date.year == 0)
        return -1;
    struct tm tm = to_tm(value);
    if (value.zone == xpTimeZone_UTC)
        return sane_timegm(&tm);
    if (value.zone == xpTimeZone_LOCAL || value.zone == xpTimeZone_local())
        return sane_mktime(&tm);
    return -1;
}

QX_EXPORT time_t xpDateTime_to_localtime(xpDateTime value) noexcept {
    value.zone = xpTimeZone_LOCAL;
    return xpDateTime_to_time(value);
}

// The breakdown is always local time, whatever zone is passed. zone only sets the stored zone,
// with the local marker resolved to the current offset. A leap second of 60 is stored as 59.
QX_EXPORT xpDateTime *time_to_xpDateTime(xpDateTime *out, time_t t, xpTimeZone_t zone) noexcept {
    if (!out)
        return out;
    struct tm tm;
    if (!local_tm(t, &tm)) {
        memset(out, 0, sizeof *out);
        return out;
    }
    *out = from_tm(tm, static_cast<float>(tm.tm_sec > 59 ? 59 : tm.tm_sec), real_zone(zone));
    return out;
}

QX_EXPORT xpDate time_to_xpDate(time_t t) noexcept {
    xpDateTime v;
    time_to_xpDateTime(&v, t, xpTimeZone_LOCAL);
    return v.date;
}

// Same as time_to_xpDateTime, but the breakdown is UTC and the zone is UTC.
QX_EXPORT xpDateTime *gmtime_to_xpDateTime(xpDateTime *out, time_t t) noexcept {
    if (!out)
        return out;
    struct tm tm;
    if (!gmtime_r(&t, &tm)) {
        memset(out, 0, sizeof *out);
        return out;
    }
    *out = from_tm(tm, static_cast<float>(tm.tm_sec > 59 ? 59 : tm.tm_sec), xpTimeZone_UTC);
    return out;
}

// A zero year gives 0 for both the date and the time. The seconds are truncated to whole seconds.
QX_EXPORT uint32_t xpDateTime_to_isoDateTime(xpDateTime value, uint32_t *time_out) noexcept {
    if (value.date.year == 0) {
        if (time_out)
            *time_out = 0;
        return 0;
    }
    if (time_out)
        *time_out = static_cast<uint32_t>(value.time.hour * 10000 + value.time.minute * 100 +
                                          static_cast<int>(value.time.second));
    return static_cast<uint32_t>(value.date.year * 10000 + value.date.month * 100 + value.date.day);
}

// The packed numbers carry no zone, so the result takes the current local offset.
QX_EXPORT xpDateTime *isoDateTime_to_xpDateTime(xpDateTime *out, uint32_t date,
                                                uint32_t itime) noexcept {
    return xpDateTime_create(out, static_cast<int32_t>(date / 10000),
                             static_cast<int32_t>(date / 100 % 100),
                             static_cast<int32_t>(date % 100), static_cast<int32_t>(itime / 10000),
                             static_cast<int32_t>(itime / 100 % 100),
                             static_cast<float>(itime % 100), xpTimeZone_local());
}

QX_EXPORT uint32_t time_to_isoDateTime(time_t t, uint32_t *time_out) noexcept {
    struct tm tm;
    if (!local_tm(t, &tm)) {
        if (time_out)
            *time_out = 0;
        return 0;
    }
    if (time_out)
        *time_out = pack_time(tm);
    return pack_date(tm);
}

QX_EXPORT uint32_t time_to_isoTime(time_t t) noexcept {
    uint32_t itime = 0;
    time_to_isoDateTime(t, &itime);
    return itime;
}

QX_EXPORT uint32_t gmtime_to_isoDateTime(time_t t, uint32_t *time_out) noexcept {
    struct tm tm;
    if (!gmtime_r(&t, &tm)) {
        if (time_out)
            *time_out = 0;
        return 0;
    }
    if (time_out)
        *time_out = pack_time(tm);
    return pack_date(tm);
}

QX_EXPORT uint32_t gmtime_to_isoTime(time_t t) noexcept {
    uint32_t itime = 0;
    gmtime_to_isoDateTime(t, &itime);
    return itime;
}

// A zero date gives -1. Otherwise the packed values are read as local time.
QX_EXPORT time_t isoDateTime_to_time(uint32_t date, uint32_t itime) noexcept {
    if (date == 0)
        return -1;
    xpDateTime v;
    isoDateTime_to_xpDateTime(&v, date, itime);
    return xpDateTime_to_localtime(v);
}

// A null separator gives "-", and an empty one gives the basic form without separators.
QX_EXPORT char *xpDate_to_isoDateStr(xpDate date, const char *sep, char *buf,
                                     size_t size) noexcept {
    if (!sep)
        sep = "-";
    safe_snprintf(buf, size, "%04u%s%02u%s%02u", static_cast<unsigned>(date.year), sep,
                  static_cast<unsigned>(date.month), sep, static_cast<unsigned>(date.day));
    return buf;
}

// A precision below -1 writes only the hour, -1 writes hours and minutes, and 0 or more writes the
// seconds with that many decimals.
QX_EXPORT char *xpTime_to_isoTimeStr(xpTime value, const char *sep, int precision, char *buf,
                                     size_t size) noexcept {
    if (!sep)
        sep = ":";
    unsigned h = static_cast<unsigned>(value.hour), m = static_cast<unsigned>(value.minute);
    if (precision < -1)
        safe_snprintf(buf, size, "%02u", h);
    else if (precision == -1)
        safe_snprintf(buf, size, "%02u%s%02u", h, sep, m);
    else
        safe_snprintf(buf, size, "%02u%s%02u%s%s", h, sep, m, sep,
                      seconds_text(value.second, precision).c_str());
    return buf;
}

// A UTC zone returns the literal "Z" and leaves buf untouched, so callers must use the return
// value. Example: -330 minutes gives "-05:30".
QX_EXPORT const char *xpTimeZone_to_isoTimeZoneStr(xpTimeZone_t zone, const char *sep, char *buf,
                                                   size_t size) noexcept {
    zone = real_zone(zone);
    if (zone == xpTimeZone_UTC)
        return "Z";
    if (!sep)
        sep = ":";
    unsigned a = static_cast<unsigned>(zone < 0 ? -zone : zone);
    safe_snprintf(buf, size, "%c%02u%s%02u", zone < 0 ? '-' : '+', a / 60, sep, a % 60);
    return buf;
}

// The time separator also separates the zone's hours and minutes. A null datetime_sep gives "T".
QX_EXPORT char *xpDateTime_to_isoDateTimeStr(xpDateTime value, const char *date_sep,
                                             const char *datetime_sep, const char *time_sep,
                                             int precision, char *buf, size_t size) noexcept {
    char date[16], tim[16], zone[16];
    xpDate_to_isoDateStr(value.date, date_sep, date, sizeof date);
    xpTime_to_isoTimeStr(value.time, time_sep, precision, tim, sizeof tim);
    safe_snprintf(buf, size, "%s%s%s%s", date, datetime_sep ? datetime_sep : "T", tim,
                  xpTimeZone_to_isoTimeZoneStr(value.zone, time_sep, zone, sizeof zone));
    return buf;
}

QX_EXPORT char *time_to_isoDateTimeStr(time_t t, xpTimeZone_t zone, char *buf,
                                       size_t size) noexcept {
    uint32_t itime = 0;
    uint32_t date = time_to_isoDateTime(t, &itime);
    // The local marker stands for the offset in effect at t (daylight saving included), not
    // today's: the text then names the same instant. A zone that comes out 0 is written "Z".
    struct tm tm;
    if (zone == xpTimeZone_LOCAL && local_tm(t, &tm))
        zone = static_cast<xpTimeZone_t>(tm.tm_gmtoff / 60);
    char ztext[16];
    // Writes the basic form. The time is zero-padded to six digits, and the zone is written
    // without a separator.
    safe_snprintf(buf, size, "%uT%06u%s", date, itime,
                  xpTimeZone_to_isoTimeZoneStr(zone, "", ztext, sizeof ztext));
    return buf;
}

// Always the basic form in UTC with a "Z" suffix.
QX_EXPORT char *gmtime_to_isoDateTimeStr(time_t t, char *buf, size_t size) noexcept {
    uint32_t itime = 0;
    uint32_t date = gmtime_to_isoDateTime(t, &itime);
    safe_snprintf(buf, size, "%uT%06uZ", date, itime);
    return buf;
}

// Empty text means the local offset, and "Z" means UTC. Otherwise the text is a sign, one or two
// hour digits, one optional separator character and up to two minute digits, and anything after
// them is ignored. Examples: "+0530" gives 330, "-05:30" gives -330 and "+5" gives 300.
QX_EXPORT bool isoTimeZoneStr_parse(const char *str, xpTimeZone_t *zone) noexcept {
    if (!str || !zone)
        return false;
    if (*str == '\0') {
        *zone = xpTimeZone_local();
        return true;
    }
    if (*str == 'Z') {
        *zone = xpTimeZone_UTC;
        return true;
    }
    if (*str != '+' && *str != '-')
        return false;
    bool negative = *str == '-';
    const char *p = str + 1;
    // Reads at most max digits and returns -1 when there are none.
    auto digits = [&p](int max) {
        int v = -1;
        for (int i = 0; i < max && *p >= '0' && *p <= '9'; ++i, ++p)
            v = (v < 0 ? 0 : v * 10) + (*p - '0');
        return v;
    };
    int hours = digits(2);
    if (hours < 0)
        return false;
    // Skips a single non-digit character, such as ':', between the hours and the minutes.
    if (*p && (*p < '0' || *p > '9'))
        ++p;
    int minutes = digits(2);
    int total = hours * 60 + (minutes < 0 ? 0 : minutes);
    *zone = negative ? -total : total;
    return true;
}

QX_EXPORT xpDateTime *isoDateTimeStr_parse(xpDateTime *out, const char *str) noexcept {
    qx_runtime::iso_parse(str, out, nullptr);
    return out;
}

QX_EXPORT time_t checktime(void) noexcept {
    time_t t = 757382400; // 1994-01-01 00:00:00 UTC
    struct tm tm;
    if (!gmtime_r(&t, &tm))
        return -1;
    tm.tm_isdst = 0;
    time_t as_local = mktime(&tm);
    struct tm ref {};
    ref.tm_year = 94;
    ref.tm_mday = 1;
    ref.tm_isdst = 0;
    return as_local - mktime(&ref);
}

// Compares the local year and day of the year. Returns false if either breakdown fails.
QX_EXPORT bool dates_are_same(time_t t1, time_t t2) noexcept {
    struct tm a, b;
    if (!local_tm(t1, &a) || !local_tm(t2, &b))
        return false;
    return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
}

// Accepts a full year and a 1-based month, changes them to tm's form in place, and lets mktime
// decide daylight saving time. A year below 1900 is taken as already relative to 1900. A month of
// 0 is left unchanged.
QX_EXPORT time_t sane_mktime(struct tm *tm) noexcept {
    if (!tm)
        return -1;
    if (tm->tm_year >= 1900)
        tm->tm_year -= 1900;
    if (tm->tm_mon != 0)
        tm->tm_mon -= 1;
    tm->tm_isdst = -1;
    return mktime(tm);
}

// Same field changes as sane_mktime, but the time is read as UTC with daylight saving time off.
QX_EXPORT time_t sane_timegm(struct tm *tm) noexcept {
    if (!tm)
        return -1;
    if (tm->tm_year >= 1900)
        tm->tm_year -= 1900;
    if (tm->tm_mon != 0)
        tm->tm_mon -= 1;
    tm->tm_isdst = 0;
    return timegm(tm);
}

// The current time, cut to its low 32 bits.
QX_EXPORT uint32_t time32(uint32_t *out) noexcept {
    uint32_t t = static_cast<uint32_t>(time(nullptr));
    if (out)
        *out = t;
    return t;
}

// A null tm, or an mktime failure, becomes 0xFFFFFFFF.
QX_EXPORT uint32_t mktime32(struct tm *tm) noexcept {
    return static_cast<uint32_t>(tm ? mktime(tm) : -1);
}

// The 32-bit value is zero-extended to time_t before the local breakdown.
QX_EXPORT struct tm *localtime32(const uint32_t *t32, struct tm *out) noexcept {
    if (!t32 || !out)
        return nullptr;
    time_t t = static_cast<time_t>(*t32);
    return localtime_r(&t, out);
}

QX_EXPORT void xp_getdate(dosdate *out) noexcept {
    struct tm tm;
    if (!out || !local_tm(time(nullptr), &tm))
        return;
    out->year = static_cast<uint16_t>(tm.tm_year + 1900);
    out->month = static_cast<uint8_t>(tm.tm_mon + 1);
    out->day = static_cast<uint8_t>(tm.tm_mday);
}

// hsecond is hundredths of a second, 0 to 99, from the microseconds.
QX_EXPORT void gettime(dostime *out) noexcept {
    struct timeval tv;
    struct tm tm;
    if (!out || gettimeofday(&tv, nullptr) != 0 || !local_tm(tv.tv_sec, &tm))
        return;
    out->hour = static_cast<uint8_t>(tm.tm_hour);
    out->minute = static_cast<uint8_t>(tm.tm_min);
    out->second = static_cast<uint8_t>(tm.tm_sec);
    out->hsecond = static_cast<uint8_t>(tv.tv_usec / 10000);
}

} // extern "C"
