/* Dates and times: a date-time value with its time zone, conversions between it, time_t and
 * packed ISO 8601 numbers (20240131, 235959), ISO 8601 text both ways, and DOS-style helpers.
 * Zones are minutes east of UTC; 0 is UTC and 1 stands for the local zone, whatever its offset.
 * Only UTC and the local zone convert to time_t. */
#ifndef QUILLEXCORE_DATETIME_H
#define QUILLEXCORE_DATETIME_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "quillexcore/qx_export.h"

QX_EXTERN_C_BEGIN

#define xpTimeZone_UTC 0
#define xpTimeZone_LOCAL 1

typedef struct xpDate {
    int32_t year;  /* with century */
    int32_t month; /* 1 to 12 */
    int32_t day;   /* 1 to 31 */
} xpDate;

typedef struct xpTime {
    int32_t hour;
    int32_t minute;
    float second; /* with fraction, below 60 */
} xpTime;

typedef int32_t xpTimeZone_t;

typedef struct xpDateTime {
    xpDate date;
    xpTime time;
    xpTimeZone_t zone;
} xpDateTime;

typedef struct dosdate {
    uint16_t year;
    uint8_t day;
    uint8_t month;
} dosdate;

typedef struct dostime {
    uint8_t minute;
    uint8_t hour;
    uint8_t hsecond; /* hundredths */
    uint8_t second;
} dostime;

QX_EXPORT xpDateTime *xpDateTime_create(xpDateTime *out, int32_t year, int32_t month, int32_t day,
                                        int32_t hour, int32_t minute, float second,
                                        xpTimeZone_t zone) QX_NOEXCEPT;
QX_EXPORT xpTimeZone_t xpTimeZone_local(void) QX_NOEXCEPT;
QX_EXPORT xpDateTime *xpDateTime_now(xpDateTime *out) QX_NOEXCEPT;
/* -1 for no date (year 0) or a zone other than UTC and the local one. */
QX_EXPORT time_t xpDateTime_to_time(xpDateTime value) QX_NOEXCEPT;
QX_EXPORT time_t xpDateTime_to_localtime(xpDateTime value) QX_NOEXCEPT;
QX_EXPORT xpDateTime *time_to_xpDateTime(xpDateTime *out, time_t t, xpTimeZone_t zone) QX_NOEXCEPT;
QX_EXPORT xpDate time_to_xpDate(time_t t) QX_NOEXCEPT;
QX_EXPORT xpDateTime *gmtime_to_xpDateTime(xpDateTime *out, time_t t) QX_NOEXCEPT;
QX_EXPORT uint32_t xpDateTime_to_isoDateTime(xpDateTime value, uint32_t *time_out) QX_NOEXCEPT;
QX_EXPORT xpDateTime *isoDateTime_to_xpDateTime(xpDateTime *out, uint32_t date,
                                                uint32_t itime) QX_NOEXCEPT;
QX_EXPORT uint32_t time_to_isoDateTime(time_t t, uint32_t *time_out) QX_NOEXCEPT;
QX_EXPORT uint32_t time_to_isoTime(time_t t) QX_NOEXCEPT;
QX_EXPORT uint32_t gmtime_to_isoDateTime(time_t t, uint32_t *time_out) QX_NOEXCEPT;
QX_EXPORT uint32_t gmtime_to_isoTime(time_t t) QX_NOEXCEPT;
QX_EXPORT time_t isoDateTime_to_time(uint32_t date, uint32_t itime) QX_NOEXCEPT;

/* ISO 8601 text into the caller's buffer (NULL separators take "-", ":" and "T"). Precision:
 * below -1 hours only, -1 hours and minutes, 0 or more seconds with that many decimals. */
QX_EXPORT char *xpDate_to_isoDateStr(xpDate date, const char *sep, char *buf,
                                     size_t size) QX_NOEXCEPT;
QX_EXPORT char *xpTime_to_isoTimeStr(xpTime value, const char *sep, int precision, char *buf,
                                     size_t size) QX_NOEXCEPT;
/* Zone 0 gives the constant "Z" and leaves the buffer alone. */
QX_EXPORT const char *xpTimeZone_to_isoTimeZoneStr(xpTimeZone_t zone, const char *sep, char *buf,
                                                   size_t size) QX_NOEXCEPT;
QX_EXPORT char *xpDateTime_to_isoDateTimeStr(xpDateTime value, const char *date_sep,
                                             const char *datetime_sep, const char *time_sep,
                                             int precision, char *buf, size_t size) QX_NOEXCEPT;
QX_EXPORT char *time_to_isoDateTimeStr(time_t t, xpTimeZone_t zone, char *buf,
                                       size_t size) QX_NOEXCEPT;
QX_EXPORT char *gmtime_to_isoDateTimeStr(time_t t, char *buf, size_t size) QX_NOEXCEPT;
QX_EXPORT bool isoTimeZoneStr_parse(const char *str, xpTimeZone_t *zone) QX_NOEXCEPT;
QX_EXPORT xpDateTime *isoDateTimeStr_parse(xpDateTime *out, const char *str) QX_NOEXCEPT;

/* 0 when the C library's time conversions agree with each other. */
QX_EXPORT time_t checktime(void) QX_NOEXCEPT;
QX_EXPORT bool dates_are_same(time_t t1, time_t t2) QX_NOEXCEPT;
/* Year with century and month 1 to 12 accepted. */
QX_EXPORT time_t sane_mktime(struct tm *tm) QX_NOEXCEPT;
QX_EXPORT time_t sane_timegm(struct tm *tm) QX_NOEXCEPT;
QX_EXPORT uint32_t time32(uint32_t *out) QX_NOEXCEPT;
QX_EXPORT uint32_t mktime32(struct tm *tm) QX_NOEXCEPT;
QX_EXPORT struct tm *localtime32(const uint32_t *t32, struct tm *out) QX_NOEXCEPT;
QX_EXPORT void xp_getdate(dosdate *out) QX_NOEXCEPT;
QX_EXPORT void gettime(dostime *out) QX_NOEXCEPT;

QX_EXTERN_C_END

#endif
