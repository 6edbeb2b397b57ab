/* Bounded formatting, detached threads, mutex initialisers, monotonic clocks and a small
 * pseudo-random helper: the functions every other family of the library calls. */
#ifndef QUILLEXCORE_RUNTIME_BASE_H
#define QUILLEXCORE_RUNTIME_BASE_H

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "quillexcore/qx_export.h"

QX_EXTERN_C_BEGIN

/* snprintf that always terminates: with size > 0 byte size-1 is NUL and the result is the number
 * of characters stored (size-1 when cut); size 0 writes nothing and gives 0 (or a negative
 * formatting failure). */
QX_EXPORT int safe_snprintf(char *buf, size_t size, const char *fmt, ...) QX_NOEXCEPT
    __attribute__((format(printf, 3, 4)));

/* Starts a detached thread running start(arg). Stack size 0 keeps the system default but never
 * less than 256 KiB. Returns the thread id, or (unsigned long)-1. */
QX_EXPORT unsigned long _beginthread(void (*start)(void *), uint32_t stack_size,
                                     void *arg) QX_NOEXCEPT;

/* Boolean arguments are tested on their low byte. */
QX_EXPORT bool pthread_mutex_init_np(pthread_mutex_t *mutex, int recursive) QX_NOEXCEPT;
QX_EXPORT pthread_mutex_t pthread_mutex_initializer_np(int recursive) QX_NOEXCEPT;

/* Seconds of CLOCK_MONOTONIC with fraction; -1.0 when the clock cannot be read. */
QX_EXPORT long double xp_timer(void) QX_NOEXCEPT;
/* Milliseconds of CLOCK_MONOTONIC, wrapping after 2^32; measure intervals by unsigned difference. */
QX_EXPORT uint32_t msclock(void) QX_NOEXCEPT;
/* 0 .. n-1 from the process-wide rand() generator; 0 when n < 2. Not for secrets. */
QX_EXPORT int xp_random(int n) QX_NOEXCEPT;

QX_EXTERN_C_END

#endif
