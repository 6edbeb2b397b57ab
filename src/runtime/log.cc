// The one diagnostic log of the library (see log.h).
#include "runtime/log.h"

#include <atomic>
#include <cstring>

namespace qx_log {

namespace {

// Indexed by source in the enum's order; the PLAIN slot is empty, so vline_to writes no name for
// that source.
const char *const k_prefix[SOURCE_COUNT] = {
    "", "Quillex-Bridge", "Quillex-Stubs", "Quillex-VDK", "Telnet", "Quillex-APC", "Quillex-MOD"};
const char *const k_level_name[8] = {"EMERG",   "ALERT",  "CRIT", "ERR",
                                     "WARNING", "NOTICE", "INFO", "DEBUG"};

// One threshold per source, atomic with relaxed order: a change only has to be seen eventually,
// and nothing else is ordered by it.
std::atomic<int> g_threshold[SOURCE_COUNT] = {DEBUG, DEBUG, DEBUG, DEBUG, DEBUG, DEBUG, DEBUG};

bool valid(source id) { return id >= 0 && id < SOURCE_COUNT; }

// The tag between prefix and colon on standard error.
const char *tag(int level) {
    // EMERG through ERR all get " ERROR", so a CRIT line is tagged like an ERR line; NOTICE, INFO
    // and DEBUG get no tag at all.
    if (level <= ERR)
        return " ERROR";
    if (level == WARNING)
        return " WARN";
    return "";
}

} // namespace

void set_threshold(source id, int threshold) {
    // An id outside the table is ignored rather than written past its end.
    if (valid(id))
        g_threshold[id].store(threshold, std::memory_order_relaxed);
}

bool wanted(source id, int level) {
    return valid(id) && level <= g_threshold[id].load(std::memory_order_relaxed);
}

void vline(source id, int level, const char *format, va_list ap) {
    if (format == nullptr || !wanted(id, level))
        return;
    // The prefix and the text share 512 bytes, so the whole line is cut at 511 characters and
    // still goes out in one fputs.
    char text[512];
    int used = 0;
    if (id != PLAIN)
        used = snprintf(text, sizeof text, "%s%s: ", k_prefix[id], tag(level));
    // The text goes after the prefix, in the room that is left. A formatting error drops the whole
    // line. No newline is added: the format carries its own.
    if (used < 0 || vsnprintf(text + used, sizeof text - size_t(used), format, ap) < 0)
        return;
    fputs(text, stderr);
}

void line(source id, int level, const char *format, ...) {
    // Tested before va_start so that a filtered line costs nothing; vline tests again because it
    // is also called directly.
    if (!wanted(id, level))
        return;
    va_list ap;
    va_start(ap, format);
    vline(id, level, format, ap);
    va_end(ap);
}

void vline_to(FILE *sink, source id, int level, const char *format, va_list ap) {
    if (sink == nullptr || format == nullptr || !wanted(id, level))
        return;
    char text[1024];
    if (vsnprintf(text, sizeof text, format, ap) < 0)
        return;
    // Levels outside 0..DEBUG get an empty name instead of reading past the table; this writer
    // adds the newline itself.
    const char *name = level >= 0 && level <= DEBUG ? k_level_name[level] : "";
    fprintf(sink, "%s %s %s\n", k_prefix[id], name, text);
}

bool run_log::admit() {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // A pause longer than GAP since the last occurrence closes the earlier run first, so this
    // occurrence starts a new count at 1.
    if (count_ > 0 && now - last_ > GAP)
        end_run_locked();
    last_ = now;
    ++count_;
    if (count_ <= SHOWN)
        return true;
    // Count lines come at 1024, 2048, 4096 and so on: count & (count - 1) is zero only for powers
    // of two, while 1536 & 1535, for example, is not.
    if (count_ >= 1024 && (count_ & (count_ - 1)) == 0) {
        line(id_, level_, "%s: %lu in this run so far\n", subject_, count_);
        // Remembered so that end_run_locked skips a closing line that would only repeat this
        // count.
        reported_ = count_;
    }
    return false;
}

void run_log::end_run() {
    std::lock_guard<std::mutex> guard(mutex_);
    end_run_locked();
}

void run_log::end_run_locked() {
    // With 10 occurrences, 4 are shown and the closing line reads "10 in the run, 6 not logged".
    if (count_ > SHOWN && count_ != reported_)
        line(id_, level_, "%s: %lu in the run, %lu not logged\n", subject_, count_, count_ - SHOWN);
    count_ = reported_ = 0;
}

} // namespace qx_log
