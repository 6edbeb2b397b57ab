// Portable runtime: helpers shared between the runtime's own files.
//
// File map (one family per file; the exported declarations are in include/quillexcore/):
//   base.cc         safe_snprintf, _beginthread, mutex initialisers, xp_timer, msclock, xp_random
//                   (runtime_base.h)
//   strings.cc      trimming, backslash escapes, byte counts and durations, number-to-text,
//                   clocks, processes, error texts (runtime_strings.h)
//   string_list.cc  the strList family and string blocks (string_list.h)
//   link_list.cc    link_list, sem_trywait_block and the xp_event objects (link_list.h)
//   sockets.cc      option table, readiness tests, addresses, retry_bind, name servers and
//                   host-name checks (sockets.h)
//   files.cc        file and directory helpers, record locks, CopyFile (files.h)
//   checksums.cc    Base64, CRC-16, CRC-32, SHA-1, MD5 (checksums.h)
//   ini_reader.cc   ini line rules, section and key lookup, string/list/section readers,
//                   parsed sections (ini_reader.h; shared rules in ini_internal.h)
//   ini_writer.cc   ini setters, section and key operations, sorting (ini_writer.h)
//   ini_files.cc    ini file name, reading with includes, writing, the safe replace of a named
//                   file, the sorted section index (ini_files.h)
//   ini_typed.cc    ini typed readers, socket options (ini_typed.h)
//   ini_dates.cc    the date texts the typed date readers take
//   datetime.cc     xpDateTime values, packed ISO numbers, ISO 8601 text, DOS-style dates
//                   (datetime.h; the ISO parser with its zone flag in datetime_internal.h)
//   xpprintf.cc     positional printf and its step interface (xpprintf.h)
//   unicode.cc      widths, the UTF-8 codec, code page 437 and Latin-1 conversions (unicode.h);
//                   its look-alike list cp437_bestfit.inc is made by tools/unicode/
//   multisock.cc    the multi-socket listener set and the PROXY header reader (multisock.h)
//   log.cc          the one diagnostic log every area writes through (log.h)
#ifndef QX_RUNTIME_RUNTIME_INTERNAL_H
#define QX_RUNTIME_RUNTIME_INTERNAL_H

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <pthread.h>

#include "quillexcore/runtime_base.h"

// The event object behind the opaque xp_event handle (link_list.cc). Every field but magic is
// read and written under mutex.
struct xp_event {
    uint32_t magic;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool value;
    bool manual;
    int waiters;
};

namespace qx_runtime {

// The value of one hexadecimal digit, or -1.
inline int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Absolute CLOCK_MONOTONIC deadline ms milliseconds from now, in 64-bit arithmetic.
inline timespec monotonic_deadline(uint64_t ms) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ns = static_cast<uint64_t>(now.tv_nsec) + (ms % 1000) * 1000000ULL;
    timespec out;
    out.tv_sec = now.tv_sec + static_cast<time_t>(ms / 1000 + ns / 1000000000ULL);
    out.tv_nsec = static_cast<long>(ns % 1000000000ULL);
    return out;
}

// Milliseconds left until a CLOCK_MONOTONIC deadline (0 when it has passed).
inline uint64_t ms_until(const timespec &deadline) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t ns = (static_cast<int64_t>(deadline.tv_sec) - now.tv_sec) * 1000000000LL +
                 (deadline.tv_nsec - now.tv_nsec);
    if (ns <= 0)
        return 0;
    return static_cast<uint64_t>((ns + 999999) / 1000000);
}

} // namespace qx_runtime

#endif
