// Diagnostic lines of the transfers: standard error and the log ring the host reads back, the
// engines' log callback with the counters it keeps for the summary, and the summary itself.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "transfer/transfer_internal.h"

// Filled only while active: diag_begin resets every field and diag_end prints the summary and
// switches it off. Between the two, zmodem_lputs_cb feeds it through diagnose.
transfer_diag g_diag;

namespace {

// One ring slot holds the letter and up to 206 characters plus the NUL. CR and LF become spaces,
// so each entry is exactly one line in uilog_take's output.
struct uilog_entry {
    char letter;
    char text[UILOG_TEXT + 1];
};

std::mutex g_uilog_lock;
// written and taken are running counts that never wrap. An entry's slot is its count modulo 512,
// and written minus taken stays at most 512. Example: after 600 pushes with none taken, taken is
// 88 and entry 600 sits in slot 87.
uilog_entry g_uilog[UILOG_ENTRIES];
uint64_t g_uilog_written = 0;
uint64_t g_uilog_taken = 0;

constexpr size_t LINE_TEXT_MAX = 511;
constexpr size_t STRAY_TEXT_MAX = 47;

// Debug lines gathered on the thread that runs a transfer.
constexpr size_t DEBUG_BUFFER_SIZE = 32768;
// Only the thread that called transfer_log_begin gathers. On every other thread t_gathering is
// false and t_debug_len is 0, so their lines go out at once and their flushes write nothing.
thread_local bool t_gathering = false;
thread_local char *t_debug_buf = nullptr;
thread_local size_t t_debug_len = 0;
char g_debug_buf[DEBUG_BUFFER_SIZE]; // the transfer thread's (one transfer at a time)

const char *prefix_of(char letter) {
    switch (letter) {
    case 'E': return "Quillex-ZMODEM ERROR: ";
    case 'W': return "Quillex-ZMODEM WARN: ";
    default: return "Quillex-ZMODEM: ";
    }
}

// Writes prefix, text (cut to 511 characters) and a newline to standard error in one call, and
// keeps the line in the ring unless it is debug text.
void emit(char letter, const char *text) {
    // The longest prefix is 22 characters, so prefix, 511 characters of text and the newline (534
    // bytes) always fit.
    char line[600];
    const char *prefix = prefix_of(letter);
    size_t p = strlen(prefix);
    size_t n = strnlen(text, LINE_TEXT_MAX);
    memcpy(line, prefix, p);
    memcpy(line + p, text, n);
    line[p + n] = '\n';
    const size_t len = p + n + 1;
    if (t_gathering && letter == 'D') {
        // A gathered line is at most 534 bytes, far below 32768, so after this flush it always
        // fits.
        if (t_debug_len + len > DEBUG_BUFFER_SIZE)
            transfer_log_flush();
        memcpy(t_debug_buf + t_debug_len, line, len);
        t_debug_len += len;
        return;
    }
    // The gathered debug lines go out first so that standard error keeps the order in which lines
    // were made.
    transfer_log_flush();
    fwrite(line, 1, len, stderr);
    zm_uilog_push(letter, text);
}

// Levels 3 and below map to E, 4 to W, 5 and 6 to I, and everything above to D. At threshold 7 the
// engines' debug lines arrive here and become D, which gathers and stays out of the ring.
char letter_for_level(int level) {
    if (level <= 3)
        return 'E';
    if (level == 4)
        return 'W';
    if (level <= 6)
        return 'I';
    return 'D';
}

const char *plural(unsigned n) { return n == 1 ? "" : "s"; }

// Names of purged bytes collect in the stray text while it stays within 47 characters; the first
// name that does not fit ends it with " ..." (cutting the text where needed to make room).
void note_stray(const char *name) {
    // Both counts grow even after the text is cut, so the report gives the true number of bytes.
    g_diag.stray_pending++;
    g_diag.stray_total++;
    if (g_diag.stray_cut)
        return;
    size_t len = strlen(g_diag.stray_text);
    size_t name_len = strlen(name);
    // Example: with 40 characters already held, "CR" fits (40+1+2=43). A 10-character name does
    // not (51), so " ..." is written at 40. The text can hold at most 47 characters, so the cut at
    // 43 or less always leaves room for " ..." and the NUL in 48 bytes.
    if (len + (len != 0 ? 1 : 0) + name_len <= STRAY_TEXT_MAX) {
        if (len != 0)
            g_diag.stray_text[len++] = ' ';
        memcpy(g_diag.stray_text + len, name, name_len + 1);
        return;
    }
    len = std::min(len, STRAY_TEXT_MAX - 4);
    memcpy(g_diag.stray_text + len, " ...", 5);
    g_diag.stray_cut = true;
}

// Called before any engine line that is not a purge, so a run of purge lines collapses into one
// report. stray_total is kept for the summary.
void report_stray() {
    if (g_diag.stray_pending == 0)
        return;
    transfer_log('G', "Discarded %u stray byte%s from the board: %s", g_diag.stray_pending,
                 plural(g_diag.stray_pending), g_diag.stray_text);
    g_diag.stray_pending = 0;
    g_diag.stray_text[0] = '\0';
    g_diag.stray_cut = false;
}

// "... (1024 bytes)": the number after the last '(' (read by hand: this runs once per subpacket).
void note_received_block(const char *text) {
    // Example: "... (1024 bytes)" yields 1024. The text is rejected when it has no digits, more
    // than 10 digits, other text after the number, or a value above UINT32_MAX.
    const char *p = strrchr(text, '(');
    if (p == nullptr)
        return;
    uint64_t bytes = 0;
    int digits = 0;
    for (p++; *p >= '0' && *p <= '9' && digits < 10; p++, digits++)
        bytes = bytes * 10 + uint64_t(*p - '0');
    if (digits == 0 || strncmp(p, " bytes)", 7) != 0 || bytes > UINT32_MAX)
        return;
    if (bytes > g_diag.largest_rx.load())
        g_diag.largest_rx.store(uint32_t(bytes));
}

void note_header_while_sending(const char *text) {
    // diagnose calls this only when the text contains the marker, so strstr never returns null
    // here.
    const char *frame =
        strstr(text, "zmodem_recv_header frame: ") + strlen("zmodem_recv_header frame: ");
    if (strcmp(frame, "ZACK") == 0 || strcmp(frame, "ZRINIT") == 0 || strcmp(frame, "ZFIN") == 0)
        return;
    const zmodem_state &zm = g_transfer.zm;
    char at[32];
    // A negative file position shows as "0 B".
    format_position(at, sizeof at, uint64_t(std::max<int64_t>(zm.current_file_pos, 0)));
    if (strcmp(frame, "ZRPOS") == 0) {
        if (g_progress_high_water < 0)
            return; // the answer to our offer, not a resend
        g_diag.resends++;
        char from[32];
        format_position(from, sizeof from, zm.rxd_header_pos);
        transfer_log('G', "Board asked for a resend from %s (we had sent %s)", from, at);
    } else if (strcmp(frame, "ZNAK") == 0) {
        g_diag.znaks++;
        transfer_log('G', "Board rejected our last header (ZNAK) at %s", at);
    } else {
        // The engine reports its own cancel poll (a deadline, the watchdog, the host's cancel) as
        // a ZCAN "frame" too; only a ZCAN header that actually arrived came from the board.
        if (strcmp(frame, "ZCAN") == 0 && !(zm.rxd_header_len == 5 && zm.rxd_header[0] == ZCAN))
            return;
        g_diag.others++;
        transfer_log('G', "Board sent %s at %s", frame, at);
    }
}

// The counters the engines' lines feed while the diagnostics run.
void diagnose(int level, const char *text) {
    // sizeof purge - 1 steps over the marker's characters, leaving the byte's name.
    static const char purge[] = "Purging data in receive buffer: ";
    if (const char *p = strstr(text, purge)) {
        note_stray(p + sizeof purge - 1);
        return;
    }
    report_stray();
    if (strstr(text, "Successful receipt of subpacket type: ") != nullptr) {
        note_received_block(text);
    } else if (strstr(text, "CRC ERROR") != nullptr) {
        g_diag.crc_errors++;
        transfer_log('G', "CRC error: %s", text);
    } else if (level <= 4 && strstr(text, " TIMEOUT (") != nullptr) {
        g_diag.timeouts++;
        int64_t since = g_diag.last_rx_ms != 0 ? g_diag.last_rx_ms : g_diag.start_ms;
        transfer_log('G', "Board silent for %.1fs (timeout)",
                     double(transfer_now_ms() - since) / 1000.0);
    } else if (strstr(text, "zmodem_recv_header frame: ") != nullptr) {
        transfer_state state;
        {
            // The state is read under xfer_lock because other threads may change it. The lock is
            // released before logging, so xfer_lock and the ring's lock are never held together
            // here.
            std::lock_guard<std::recursive_mutex> guard(g_transfer.xfer_lock);
            state = g_transfer.xfer_state;
        }
        if (state == TRANSFER_SENDING)
            note_header_while_sending(text);
    }
}

} // namespace

// Call on the transfer thread before the transfer starts. transfer_log_end must follow, and it
// flushes before gathering stops so that no line is left behind.
void transfer_log_begin() {
    t_debug_buf = g_debug_buf;
    t_debug_len = 0;
    t_gathering = true;
}

void transfer_log_end() {
    transfer_log_flush();
    t_gathering = false;
}

void transfer_log_flush() {
    if (t_debug_len == 0)
        return;
    fwrite(t_debug_buf, 1, t_debug_len, stderr);
    t_debug_len = 0;
}

void transfer_log_text(char letter, const char *text) { emit(letter, text); }

void transfer_log(char letter, const char *format, ...) {
    char text[LINE_TEXT_MAX + 1];
    va_list args;
    va_start(args, format);
    // Longer results are cut to 511 characters.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    emit(letter, text);
}

void zm_uilog_push(char letter, const char *text) {
    if (letter == 'D')
        return;
    std::lock_guard<std::mutex> guard(g_uilog_lock);
    uilog_entry &e = g_uilog[g_uilog_written % UILOG_ENTRIES];
    e.letter = letter;
    size_t n = strnlen(text, UILOG_TEXT);
    for (size_t i = 0; i < n; i++)
        e.text[i] = (text[i] == '\r' || text[i] == '\n') ? ' ' : text[i];
    e.text[n] = '\0';
    g_uilog_written++;
    // When the host falls more than 512 entries behind, the oldest unread entries are given up by
    // moving taken forward.
    if (g_uilog_written - g_uilog_taken > UILOG_ENTRIES)
        g_uilog_taken = g_uilog_written - UILOG_ENTRIES;
}

int zmodem_lputs_cb(void *, int level, const char *text) {
    if (text == nullptr)
        return 0;
    // diagnose runs first, so lines it writes (such as a stray report) come before the engine line
    // that caused them.
    if (g_diag.active)
        diagnose(level, text);
    emit(letter_for_level(level), text);
    return 0;
}

void format_block_size(char *out, size_t size, uint32_t bytes) {
    // Example: 8192 gives "8K", 1000 gives "1000 bytes", 0 gives "0 bytes".
    if (bytes >= 1024 && bytes % 1024 == 0)
        snprintf(out, size, "%uK", bytes / 1024);
    else
        snprintf(out, size, "%u bytes", bytes);
}

void format_position(char *out, size_t size, uint64_t bytes) {
    // Example: 1536 gives "1.5 KB", 3145728 gives "3.0 MB".
    if (bytes < 1024)
        snprintf(out, size, "%llu B", static_cast<unsigned long long>(bytes));
    else if (bytes < 1024 * 1024)
        snprintf(out, size, "%.1f KB", double(bytes) / 1024.0);
    else
        snprintf(out, size, "%.1f MB", double(bytes) / (1024.0 * 1024.0));
}

void diag_begin() {
    g_diag.active = true;
    g_diag.start_ms = transfer_now_ms();
    g_diag.last_rx_ms = 0;
    g_diag.last_pos = 0;
    g_diag.bytes_moved = 0;
    g_diag.last_block = 0;
    g_diag.largest_tx = 0;
    g_diag.largest_rx.store(0);
    g_diag.resends = g_diag.znaks = g_diag.others = g_diag.crc_errors = g_diag.timeouts = 0;
    g_diag.stray_pending = g_diag.stray_total = 0;
    g_diag.stray_text[0] = '\0';
    g_diag.stray_cut = false;
}

void diag_end() {
    if (!g_diag.active)
        return;
    report_stray();
    const zmodem_state &zm = g_transfer.zm;
    double secs = double(transfer_now_ms() - g_diag.start_ms) / 1000.0;
    // Zero elapsed time gives a rate of 0 rather than a division by zero. Example: 1048576 bytes
    // in 4.0 s gives 262144, shown as "256.0 KB/s".
    uint64_t rate = secs > 0 ? uint64_t(double(g_diag.bytes_moved) / secs) : 0;
    char moved[32], per_sec[32];
    format_position(moved, sizeof moved, g_diag.bytes_moved);
    format_position(per_sec, sizeof per_sec, rate);
    transfer_log('G',
                 "Summary: %u error%s (%u resend, %u NAK, %u CRC, %u timeout, %u other), %u stray "
                 "byte%s discarded, %s moved in %.0fs (%s/s)",
                 zm.errors, plural(zm.errors), g_diag.resends, g_diag.znaks, g_diag.crc_errors,
                 g_diag.timeouts, g_diag.others, g_diag.stray_total, plural(g_diag.stray_total),
                 moved, secs, per_sec);
    char block[32];
    // A nonzero largest_tx means blocks were sent, so the receiver's capabilities are reported.
    // Otherwise the largest received block is reported, and nothing at all when neither was seen.
    if (g_diag.largest_tx != 0) {
        format_block_size(block, sizeof block, g_diag.largest_tx);
        transfer_log(
            'G', "Receiver: %s-duplex, overlapped I/O %s, CRC-%u, buffer %s; largest block sent %s",
            zm.can_full_duplex ? "full" : "half", zm.can_overlap_io ? "yes" : "no",
            zm.can_fcs_32 ? 32u : 16u, zm.recv_bufsize != 0 ? "limited" : "unlimited", block);
    } else if (g_diag.largest_rx.load() != 0) {
        format_block_size(block, sizeof block, g_diag.largest_rx.load());
        transfer_log('G', "Largest block received %s", block);
    }
    g_diag.active = false;
}

int uilog_take(char *buffer, int size) {
    if (buffer == nullptr || size < 2)
        return 0;
    size_t used = 0;
    std::lock_guard<std::mutex> guard(g_uilog_lock);
    while (g_uilog_taken < g_uilog_written) {
        const uilog_entry &e = g_uilog[g_uilog_taken % UILOG_ENTRIES];
        size_t n = strlen(e.text);
        // Each entry needs its letter, its text and a newline, plus one byte for the closing NUL.
        // The first entry that does not fit stays for the next call. Example: with size 10 and a
        // 6-character text, 9 bytes are needed, the entry is taken and 8 is returned.
        if (used + 1 + n + 1 + 1 > size_t(size))
            break;
        buffer[used++] = e.letter;
        memcpy(buffer + used, e.text, n);
        used += n;
        buffer[used++] = '\n';
        g_uilog_taken++;
    }
    buffer[used] = '\0';
    // The count excludes the NUL. A null buffer or a size below 2 returns 0 without writing
    // anything.
    return int(used);
}

void uilog_clear() {
    std::lock_guard<std::mutex> guard(g_uilog_lock);
    // Everything counts as read. The slots keep their text until new pushes overwrite them.
    g_uilog_taken = g_uilog_written;
}
