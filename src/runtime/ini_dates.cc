// The ini date reader: the date texts the typed date readers take -- the layouts people write,
// ctime's, the writer's, ISO 8601 and a count of seconds -- each read as the instant GNU date -d
// reads (for layouts it does not know, as it reads the same date written its way) or refused.
// A refused text gives the setting's default; it is never read as another instant. So every
// field is range-checked (nothing rolls over into the next day or month), a zone is honoured
// or the text refused, and a local clock time is placed the way GNU date places it.
#include "runtime/ini_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <strings.h>

namespace {

constexpr int max_year = 9999;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool same_word(std::string_view a, const char *b) {
    return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

template <size_t N> bool one_of(std::string_view word, const char *const (&list)[N]) {
    for (const char *w : list)
        if (same_word(word, w))
            return true;
    return false;
}

// A cursor over the text.
struct scanner {
    std::string_view s;
    size_t i = 0;

    bool end() const { return i >= s.size(); }
    char peek(size_t k = 0) const { return i + k < s.size() ? s[i + k] : '\0'; }
    bool blanks() {
        const size_t from = i;
        while (!end() && is_blank(s[i]))
            ++i;
        return i > from;
    }
    // Only blanks are left.
    bool rest_blank() {
        blanks();
        return end();
    }
    // A run of at most `most` digits (a longer run is none): its value and length.
    bool number(int most, int *value, int *digits) {
        size_t j = i;
        int v = 0;
        while (j < s.size() && is_digit(s[j]) && int(j - i) < most)
            v = v * 10 + (s[j++] - '0');
        if (j == i || (j < s.size() && is_digit(s[j])))
            return false;
        *value = v;
        *digits = int(j - i);
        i = j;
        return true;
    }
    std::string_view word() {
        const size_t from = i;
        while (!end() && is_letter(s[i]))
            ++i;
        return s.substr(from, i - from);
    }
};

// A date and clock time as written, and the offset east of UTC in minutes when one was.
struct fields {
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0;
    bool zoned = false;
    int offset = 0;
};

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool real_date(int y, int m, int d) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1 || y > max_year || m < 1 || m > 12 || d < 1)
        return false;
    return d <= days[m - 1] + (m == 2 && leap(y));
}

// A year as GNU date reads it: two digits are 1969 to 2068, any other count is the year
// written (so 0999 and 995 are the tenth century, and 5 is the year 5).
int year_of(int value, int digits) {
    if (digits == 2)
        return value + (value < 69 ? 2000 : 1900);
    return value;
}

// A month's English name, its three-letter abbreviation, or "Sept"; 0 for any other word.
int month_word(std::string_view w) {
    static const char *const names[] = {"january",   "february", "march",    "april",
                                        "may",       "june",     "july",     "august",
                                        "september", "october",  "november", "december"};
    for (int m = 0; m < 12; ++m)
        if (same_word(w, names[m]) || (w.size() == 3 && strncasecmp(w.data(), names[m], 3) == 0))
            return m + 1;
    return same_word(w, "sept") ? 9 : 0;
}

bool weekday_word(std::string_view w) {
    static const char *const names[] = {"sunday",   "monday", "tuesday", "wednesday",
                                        "thursday", "friday", "saturday"};
    static const char *const others[] = {"tues", "wednes", "thur", "thurs"};
    for (const char *n : names)
        if (same_word(w, n) || (w.size() == 3 && strncasecmp(w.data(), n, 3) == 0))
            return true;
    return one_of(w, others);
}

// Zone names honoured: UTC and its aliases.
bool utc_word(std::string_view w) {
    static const char *const names[] = {"utc", "gmt", "ut", "z"};
    return one_of(w, names);
}

// Words GNU date reads where a clock time would stand -- zone names and military letters,
// relative units, days -- so that a date followed by one means another instant to it.
bool date_word(std::string_view w) {
    static const char *const words[] = {
        "adt",   "art",       "ast",        "brt",   "bst",    "cat",    "cdt",     "cet",
        "clt",   "cst",       "eat",        "edt",   "eet",    "est",    "gst",     "hst",
        "ist",   "jst",       "kst",        "mdt",   "met",    "mez",    "msd",     "msk",
        "mst",   "ndt",       "nst",        "pdt",   "pst",    "sgt",    "sst",     "wat",
        "wet",   "akdt",      "akst",       "brst",  "cest",   "clst",   "eest",    "hadt",
        "hast",  "mest",      "mesz",       "nzdt",  "nzst",   "sast",   "west",    "now",
        "today", "tomorrow",  "yesterday",  "sec",   "secs",   "second", "seconds", "min",
        "mins",  "minute",    "minutes",    "hour",  "hours",  "day",    "days",    "week",
        "weeks", "fortnight", "fortnights", "month", "months", "year",   "years",   "am",
        "pm"};
    if (w.size() == 1 || one_of(w, words) || weekday_word(w))
        return true;
    // The abbreviations of the local zone, which GNU date also knows.
    tzset();
    for (const char *name : tzname)
        if (name != nullptr && same_word(w, name))
            return true;
    return false;
}

// "am", "pm", "a.m." or "p.m." in any letter case: 'a' or 'p', else 0.
char meridian(scanner &sc) {
    const char c = char(sc.peek() | 0x20);
    if (c != 'a' && c != 'p')
        return 0;
    size_t len = 0;
    if ((sc.peek(1) | 0x20) == 'm')
        len = 2;
    else if (sc.peek(1) == '.' && (sc.peek(2) | 0x20) == 'm' && sc.peek(3) == '.')
        len = 4;
    if (len == 0 || is_letter(sc.peek(len)) || is_digit(sc.peek(len)))
        return 0;
    sc.i += len;
    return c;
}

// "H", "H:MM", "H:MM:SS" with an optional fraction of a second (dropped, as GNU date drops
// it), then a.m. or p.m. glued or after blanks. An hour without minutes only with `bare_hour`.
// *meridian_read says whether a.m. or p.m. was there.
bool read_clock(scanner &sc, fields &f, bool bare_hour, bool *meridian_read) {
    int digits = 0;
    if (!sc.number(2, &f.hour, &digits))
        return false;
    bool colon = false;
    if (sc.peek() == ':') {
        ++sc.i;
        colon = true;
        if (!sc.number(2, &f.minute, &digits))
            return false;
        if (sc.peek() == ':') {
            ++sc.i;
            if (!sc.number(2, &f.second, &digits))
                return false;
            if ((sc.peek() == '.' || sc.peek() == ',') && is_digit(sc.peek(1))) {
                ++sc.i;
                while (is_digit(sc.peek()))
                    ++sc.i;
            }
        }
    }
    const size_t before = sc.i;
    sc.blanks();
    const char m = meridian(sc);
    if (m == 0)
        sc.i = before;
    *meridian_read = m != 0;
    if (!colon && !bare_hour && m == 0)
        return false;
    if (f.minute > 59 || f.second > 59)
        return false;
    if (m == 0)
        return f.hour <= 23;
    // 12 a.m. is the first hour of the day, 12 p.m. noon; an hour of 0 or above 12 is no
    // hour of a half day.
    if (f.hour < 1 || f.hour > 12)
        return false;
    f.hour = f.hour % 12 + (m == 'p' ? 12 : 0);
    return true;
}

// A numeric offset: "+H", "+HH", "+HHMM" or "+H:MM" / "+HH:MM" (hours up to 24, minutes up to
// 59), or '-' for west of UTC.
bool read_offset(scanner &sc, fields &f) {
    const int sign = sc.peek() == '-' ? -1 : 1;
    ++sc.i;
    int v = 0, digits = 0, minutes = 0;
    if (!sc.number(4, &v, &digits) || digits == 3)
        return false;
    int hours = v;
    if (digits == 4) {
        hours = v / 100;
        minutes = v % 100;
    } else if (sc.peek() == ':') {
        ++sc.i;
        if (!sc.number(2, &minutes, &digits) || digits != 2)
            return false;
    }
    if (hours > 24 || minutes > 59)
        return false;
    f.zoned = true;
    f.offset = sign * (hours * 60 + minutes);
    return true;
}

// What may follow the clock time (or the date when there is none) up to the end: nothing, or a
// zone -- UTC by one of its names, glued or after a blank, or an offset right after the clock
// time, which GNU date takes nowhere else.
bool read_zone_to_end(scanner &sc, fields &f, bool offset_allowed) {
    const bool blank = sc.blanks();
    if (sc.end())
        return true;
    if (sc.peek() == '+' || sc.peek() == '-') {
        if (!offset_allowed || !read_offset(sc, f))
            return false;
    } else {
        if (!blank && !offset_allowed)
            return false;
        std::string_view w = sc.word();
        if (!utc_word(w))
            return false;
        f.zoned = true;
        f.offset = 0;
    }
    return sc.rest_blank();
}

// The rest after a date: a clock time after blanks (or after T, for an ISO 8601 date) and
// a zone; or, in place of the clock time, a word that is no clock time, which gives midnight,
// unless it is one GNU date reads (a zone, a relative unit, a day), which is refused.
bool read_time_to_end(scanner &sc, fields &f, bool t_allowed) {
    if (t_allowed && (sc.peek() == 'T' || sc.peek() == 't') && is_digit(sc.peek(1))) {
        ++sc.i;
        bool m = false;
        return read_clock(sc, f, false, &m) && read_zone_to_end(sc, f, !m);
    }
    const size_t start = sc.i;
    if (!sc.blanks())
        return sc.end();
    if (is_digit(sc.peek())) {
        bool m = false;
        return read_clock(sc, f, true, &m) && read_zone_to_end(sc, f, !m);
    }
    // Such a word ("noon") is written in small letters after its first: one in capitals may be
    // the abbreviation of a zone GNU date knows and this reader does not.
    const std::string_view w = sc.word();
    if (!w.empty() && !utc_word(w) && sc.rest_blank())
        return !date_word(w) &&
               std::all_of(w.begin() + 1, w.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    sc.i = start;
    return read_zone_to_end(sc, f, false);
}

// Day, month and year as numbers with one separator written twice: '-' is read year first as
// GNU date reads it, '/' month first (year first with a year of three or four digits), and
// dots day first; where that gives no date the other orders are tried.
bool numeric_date(scanner &sc, fields &f) {
    int n[3], d[3];
    if (!sc.number(4, &n[0], &d[0]))
        return false;
    const char sep = sc.peek();
    if (sep != '-' && sep != '/' && sep != '.')
        return false;
    ++sc.i;
    if (!sc.number(2, &n[1], &d[1]) || sc.peek() != sep)
        return false;
    ++sc.i;
    if (!sc.number(4, &n[2], &d[2]))
        return false;
    enum order { YMD, MDY, DMY };
    order orders[3];
    switch (sep) {
    case '-': orders[0] = YMD, orders[1] = MDY, orders[2] = DMY; break;
    case '/':
        orders[0] = d[0] >= 3 ? YMD : MDY;
        orders[1] = d[0] >= 3 ? MDY : DMY;
        orders[2] = d[0] >= 3 ? DMY : YMD;
        break;
    default: orders[0] = DMY, orders[1] = MDY, orders[2] = YMD; break;
    }
    for (order o : orders) {
        int y = 0, m = 0, day = 0;
        switch (o) {
        case YMD:
            if (d[2] > 2)
                continue;
            y = year_of(n[0], d[0]), m = n[1], day = n[2];
            break;
        case MDY:
            if (d[0] > 2)
                continue;
            y = year_of(n[2], d[2]), m = n[0], day = n[1];
            break;
        case DMY:
            if (d[0] > 2)
                continue;
            y = year_of(n[2], d[2]), m = n[1], day = n[0];
            break;
        }
        if (!real_date(y, m, day))
            continue;
        f.year = y, f.month = m, f.day = day;
        // ISO 8601's T: GNU date reads a T after "2024/12/25" as a military zone.
        return read_time_to_end(sc, f, o == YMD && sep == '-');
    }
    return false;
}

// A month word, with the dot an abbreviation may carry.
int read_month(scanner &sc) {
    const int m = month_word(sc.word());
    if (m != 0 && sc.peek() == '.')
        ++sc.i;
    return m;
}

// Day, month word and year: "25-Dec-2024", "25 Dec 24", "25 Dec" (this year). After a day of
// the week only blanks separate them.
bool day_month_year(scanner &sc, fields &f, int this_year, bool blanks_only) {
    const char *const seps = blanks_only ? " \t" : "-/,. \t";
    int day = 0, digits = 0;
    if (!sc.number(2, &day, &digits) || sc.end() || !strchr(seps, sc.peek()))
        return false;
    ++sc.i;
    sc.blanks();
    f.month = read_month(sc);
    if (f.month == 0)
        return false;
    f.day = day;
    f.year = this_year;
    const size_t after_month = sc.i;
    while (!sc.end() && strchr(seps, sc.peek()))
        ++sc.i;
    int y = 0;
    if (sc.i > after_month && sc.number(4, &y, &digits)) {
        if (sc.peek() == ':')
            return false;
        f.year = year_of(y, digits);
    } else {
        if (is_digit(sc.peek()))
            return false;
        sc.i = after_month;
    }
    return real_date(f.year, f.month, f.day) && read_time_to_end(sc, f, false);
}

// Month word, day and year: "Dec 25, 2024", "Dec 25 2024", "Dec 25" (this year), and ctime's
// "Dec 25 22:30:00 2024". Without a comma a number of one or two digits after the day is an
// hour to GNU date, not a year, and is refused.
bool month_day_year(scanner &sc, fields &f, int this_year) {
    f.month = read_month(sc);
    int digits = 0;
    if (f.month == 0 || !sc.blanks() || !sc.number(2, &f.day, &digits))
        return false;
    f.year = this_year;
    const size_t after_day = sc.i;
    const bool blank = sc.blanks();
    int y = 0;
    if (sc.peek() == ',') {
        ++sc.i;
        sc.blanks();
        if (!sc.number(4, &y, &digits) || sc.peek() == ':')
            return false;
        f.year = year_of(y, digits);
    } else if (blank && is_digit(sc.peek())) {
        const size_t number_at = sc.i;
        if (!sc.number(4, &y, &digits))
            return false;
        if (sc.peek() == ':') {
            // ctime's order: the clock time, then the year (this year when there is none).
            sc.i = number_at;
            bool m = false;
            if (!read_clock(sc, f, false, &m))
                return false;
            const size_t after_clock = sc.i;
            if (sc.blanks() && sc.number(4, &y, &digits))
                f.year = year_of(y, digits);
            else
                sc.i = after_clock;
            return real_date(f.year, f.month, f.day) && read_zone_to_end(sc, f, false);
        }
        if (digits < 3)
            return false;
        f.year = year_of(y, digits);
    } else {
        sc.i = after_day;
    }
    return real_date(f.year, f.month, f.day) && read_time_to_end(sc, f, false);
}

// The packed ISO form "YYYYMMDDThhmmss".
bool packed_date(scanner &sc, fields &f) {
    int date = 0, time = 0, digits = 0;
    if (!sc.number(8, &date, &digits) || digits != 8 || (sc.peek() != 'T' && sc.peek() != 't'))
        return false;
    ++sc.i;
    if (!sc.number(6, &time, &digits) || digits != 6)
        return false;
    f.year = date / 10000, f.month = date / 100 % 100, f.day = date % 100;
    f.hour = time / 10000, f.minute = time / 100 % 100, f.second = time % 100;
    return real_date(f.year, f.month, f.day) && f.hour <= 23 && f.minute <= 59 && f.second <= 59 &&
           read_zone_to_end(sc, f, true);
}

// Digits alone: "YYYYMMDD" (GNU date's own reading), "YYYYMMDDhh[mm[ss]]" when that is a real
// date and time, else a count of seconds, as is "0x" and hex digits (the writer's form where
// it has no calendar date). Four digits or fewer are a clock time of today to GNU date, no
// count, and are refused.
bool digits_only(std::string_view s, time_t *out, fields &f, bool *is_count) {
    *is_count = false;
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    for (size_t k = hex ? 2 : 0; k < s.size(); ++k)
        if (!(is_digit(s[k]) || (hex && strchr("abcdefABCDEF", s[k]))))
            return false;
    if (!hex && (s.size() == 8 || s.size() == 10 || s.size() == 12 || s.size() == 14)) {
        auto two = [&](size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); };
        f.year = two(0) * 100 + two(2), f.month = two(4), f.day = two(6);
        f.hour = s.size() > 8 ? two(8) : 0;
        f.minute = s.size() > 10 ? two(10) : 0;
        f.second = s.size() > 12 ? two(12) : 0;
        if (real_date(f.year, f.month, f.day) && f.hour <= 23 && f.minute <= 59 && f.second <= 59)
            return true;
        f = fields{};
    }
    if (!hex && s.size() <= 4)
        return false;
    std::string text(s);
    errno = 0;
    char *end = nullptr;
    const unsigned long long count = strtoull(text.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || end == text.c_str() || *end != '\0')
        return false;
    *out = static_cast<time_t>(count);
    *is_count = true;
    return true;
}

// The instant of the fields: at their offset when they have one; else the local clock time,
// found as glibc's mktime finds it in a fresh process, as GNU date runs: from the fields read
// as UTC, step by the difference between them and the local clock at that instant, at most
// six times. So the hour repeated when summer time ends always gives the same one of its two
// instants, whatever was converted before, and a clock time the zone skips gives none.
bool instant(const fields &f, time_t *out) {
    struct tm tm {};
    tm.tm_year = f.year - 1900;
    tm.tm_mon = f.month - 1;
    tm.tm_mday = f.day;
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    tm.tm_sec = f.second;
    const time_t as_utc = timegm(&tm);
    if (f.zoned) {
        *out = as_utc - static_cast<time_t>(f.offset) * 60;
        return true;
    }
    tzset();
    time_t t = as_utc;
    for (int step = 0; step < 6; ++step) {
        struct tm local;
        if (!localtime_r(&t, &local))
            return false;
        const time_t shown = timegm(&local);
        if (shown == as_utc) {
            *out = t;
            return true;
        }
        t += as_utc - shown;
    }
    return false;
}

int current_year() {
    const time_t now = time(nullptr);
    struct tm today;
    return localtime_r(&now, &today) ? today.tm_year + 1900 : 1970;
}

} // namespace

bool qx_ini::parse_date_time(std::string_view text, time_t *out) {
    text = trim(text);
    if (same_word(text, "never")) {
        *out = 0;
        return true;
    }
    fields f;
    bool is_count = false;
    if (digits_only(text, out, f, &is_count))
        return is_count || instant(f, out);
    // A day of the week before a date with a month word is passed over, as GNU date does.
    scanner sc{text};
    bool weekday = false;
    if (weekday_word(sc.word())) {
        if (sc.peek() == '.' || sc.peek() == ',')
            ++sc.i;
        if (!sc.blanks())
            return false;
        weekday = true;
    } else {
        sc.i = 0;
    }
    const size_t date_at = sc.i;
    const int this_year = current_year();
    auto try_form = [&](auto form) {
        f = fields{};
        sc.i = date_at;
        return form();
    };
    const bool read = (!weekday && (try_form([&] { return packed_date(sc, f); }) ||
                                    try_form([&] { return numeric_date(sc, f); }))) ||
                      try_form([&] { return day_month_year(sc, f, this_year, weekday); }) ||
                      try_form([&] { return month_day_year(sc, f, this_year); });
    return read && instant(f, out);
}
