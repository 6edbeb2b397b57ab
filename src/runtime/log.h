// The library's one diagnostic log. Every area writes its lines through it under its own source
// id, which gives the line its prefix; the level is tested before anything is formatted.
//
// A line on standard error reads "<prefix>[ ERROR| WARN]: <text>" ("Quillex-Bridge WARN: ..."),
// or just the text for the PLAIN source. It is cut at 511 characters and written with one call,
// so lines from several threads never interleave. Telnet's lines go to the connection log file
// instead, as "Telnet <LEVEL> <text>\n".
#ifndef QX_RUNTIME_LOG_H
#define QX_RUNTIME_LOG_H

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>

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

// A line that remote input can cause as often as it likes, a few bytes each time, written a run
// at a time, so that a flood neither fills the log nor holds the thread that writes it. Of each
// run (occurrences less than a second apart) the first SHOWN are written whole; the rest are
// counted, and the count is written when the run ends (at the next occurrence after a pause, or
// at end_run) and, while the run goes on, each time it doubles from 1024 on. Any thread.
class run_log {
  public:
    // The count lines read "<subject>: N in this run so far" and "<subject>: N in the run, M not
    // logged", from source id at level.
    run_log(source id, int level, const char *subject)
        : id_(id), level_(level), subject_(subject) {}
    run_log(const run_log &) = delete;
    run_log &operator=(const run_log &) = delete;
    // One occurrence: true when its own line is to be written (by the caller, after this).
    bool admit();
    // The run ends here (a session or a device ends); the count is written when lines were left
    // out.
    void end_run();

    static constexpr unsigned long SHOWN = 4;
    static constexpr std::chrono::seconds GAP{1};

  private:
    void end_run_locked();
    const source id_;
    const int level_;
    const char *const subject_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point last_;
    unsigned long count_ = 0, reported_ = 0;
};

} // namespace qx_log

#endif
