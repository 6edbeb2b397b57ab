// The library's one diagnostic log. Every area writes its lines through it under its own source
// id, which gives the line its prefix; the level is tested before anything is formatted.
//
// A line on standard error reads "<prefix>[ ERROR| WARN]: <text>" ("Quillex-Bridge WARN: ..."),
// or just the text for the PLAIN source. It is cut at 511 characters and written with one call,
// so lines from several threads never interleave. Telnet's lines go to the connection log file
// instead, as "Telnet <LEVEL> <text>\n".
#ifndef QX_RUNTIME_LOG_H
#define QX_RUNTIME_LOG_H

#include <cstdarg>
#include <cstdio>

namespace qx_log {

// Severities, numbered as syslog numbers them.
enum level : int { EMERG = 0, ALERT, CRIT, ERR, WARNING, NOTICE, INFO, DEBUG };

// Who writes a line.
enum source : int {
    PLAIN,  // no prefix: the connection layer's lines
    BRIDGE, // "Quillex-Bridge"
    STUBS,  // "Quillex-Stubs": the application services and device stand-ins
    VDK,    // "Quillex-VDK": the console
    TELNET, // "Telnet": the connection log file
    APC,    // "Quillex-APC": the terminal extensions
    MOD,    // "Quillex-MOD": the module-music player
    SOURCE_COUNT
};

// Lines of a source above its threshold are not written (and not formatted). Every source starts
// at DEBUG: everything is written.
void set_threshold(source id, int threshold);
bool wanted(source id, int level);

// Writes one line to standard error.
void line(source id, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));
void vline(source id, int level, const char *format, va_list ap);
// Writes one line to `sink` (the connection log); nothing when sink is NULL.
void vline_to(FILE *sink, source id, int level, const char *format, va_list ap);

} // namespace qx_log

#endif
