// Stand-ins for the full application's dialogs, settings, names, devices and a few engine hooks.
// The desktop host owns the real ones; these answer what the core's callers need and otherwise
// write one diagnostic line.
#include "bridge/stubs.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "bridge/bridge_internal.h"
#include "quillexcore/runtime_base.h"
#include "runtime/runtime_internal.h"
#include "quillexcore/vidkit.h"

extern "C" {
// Members are filled in declaration order, pop, list then helpbuf, so list and helpbuf are left
// null here.
dlgkit_api dlgkit = {stub_pop, nullptr, nullptr};
// Static storage zero-initialises the record, so list_path reads as an empty string.
QX_EXPORT settings_record settings;
QX_EXPORT FILE *log_fp = nullptr;
// The index is the level, in syslog severity order: level 3 gives "ERR" and level 7 gives "DEBUG".
const char *const log_levels[8] = {"EMERG",   "ALERT",  "CRIT", "ERR",
                                   "WARNING", "NOTICE", "INFO", "DEBUG"};
}

namespace {

// One diagnostic line on standard error, cut at 511 characters, written in one call.
__attribute__((format(printf, 1, 2))) void stub_log(const char *format, ...) {
    va_list args;
    va_start(args, format);
    // The argument list is passed on rather than expanded again, so the format attribute above
    // still lets the compiler check each caller's arguments against its format.
    qx_runtime::stderr_vline(format, args);
    va_end(args);
}

// Text that comes from the remote system is shown with its control bytes escaped, so that it can
// not drive the terminal or log viewer that shows standard error.
void escape_text(const char *text, size_t length, char *out, size_t size) {
    size_t used = 0;
    // used + 5 < size keeps room for the longest output of one byte, four characters of \xNN, plus
    // the closing NUL. For example, with size 9 and used 3 the test holds, an escape takes used to
    // 7, and the loop stops next time because 7 + 5 is not below 9.
    for (size_t i = 0; i < length && used + 5 < size; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // Only C0 controls and DEL are escaped. Bytes from 0x80 up pass through unchanged, so
        // UTF-8 text stays readable.
        if (c < 0x20 || c == 0x7F)
            used += static_cast<size_t>(snprintf(out + used, size - used, "\\x%02x", c));
        else
            out[used++] = static_cast<char>(c);
    }
    // The NUL is written even when the loop stopped early, so a long text comes out cut rather
    // than running past out.
    out[used] = '\0';
}

// Kinds 3 and 5 share "cache". Every other unlisted kind, 2 and negative values included, falls to
// "quillex.dat".
const char *quillex_file_name(int kind) {
    switch (kind) {
    case 0: return "quillex.ini";
    case 1: return "quillex.lst";
    case 3:
    case 5: return "cache";
    case 4: return "ssh_keys.p15";
    default: return "quillex.dat";
    }
}

// Copies a configured answer into the caller's max + 1 bytes; the copied length.
int copy_answer(char *buffer, int max, const char *value) {
    // strncpy leaves no NUL when value has max or more characters, hence the explicit terminator
    // at index max, which needs max + 1 bytes.
    strncpy(buffer, value, static_cast<size_t>(max));
    buffer[max] = '\0';
    // The length after any cut: a 40-character value with max 30 returns 30.
    return static_cast<int>(strlen(buffer));
}

} // namespace

// ---- dialogs ----

int stub_pop(const char *text) {
    // A null text, which asks for the pop-up to be removed, logs nothing; the result is 0 either
    // way.
    if (text != nullptr)
        stub_log("Quillex-Stubs: dlgkit.pop: %s\n", text);
    return 0;
}

// The title goes to standard error and to the SSH debug log; the body goes only to the SSH debug
// log.
void dlgkitmsg(const char *title, const char *body) {
    if (title != nullptr) {
        stub_log("Quillex-Stubs WARN: dlgkitmsg: %s\n", title);
        ssh_debug_log("[dlgkitmsg] %s\n", title);
    }
    if (body != nullptr)
        ssh_debug_log("[dlgkitmsg detail] %s\n", body);
}

// flags and help are ignored; only the prompt decides the answer.
int dlgkitinput(const char *prompt, int max, char *buffer, int, const char *) {
    if (prompt != nullptr && buffer != nullptr && max > 0) {
        // Prompts are matched exactly. A configured field that is empty falls through to the
        // cancel path below.
        if (strcmp(prompt, "UserID") == 0 && g_bbs_config.user[0] != '\0') {
            int len = copy_answer(buffer, max, g_bbs_config.user);
            stub_log("Quillex-Stubs: dlgkitinput: provided UserID from config: %s\n", buffer);
            ssh_debug_log("[auth] Username provided: %s\n", buffer);
            return len;
        }
        if (strcmp(prompt, "Password") == 0 && g_bbs_config.password[0] != '\0') {
            int len = copy_answer(buffer, max, g_bbs_config.password);
            // Only the password's length is logged, never its text.
            stub_log("Quillex-Stubs: dlgkitinput: provided Password from config (len=%zu)\n",
                     static_cast<size_t>(len));
            ssh_debug_log("[auth] Password provided (length=%zu)\n", static_cast<size_t>(len));
            return len;
        }
    }
    // A null prompt is printed as "(null)", because passing a null pointer to %s is undefined.
    const char *mode = prompt != nullptr ? prompt : "(null)";
    stub_log("Quillex-Stubs WARN: dlgkitinput: no value for mode='%s' \u2014 returning cancel\n",
             mode);
    ssh_debug_log("[auth] dlgkitinput cancelled for mode='%s'\n", mode);
    // -1 for any other prompt, for a null buffer or prompt, and for max of 0 or less.
    return -1;
}

void init_dlgkit(int, int) { stub_log("Quillex-Stubs: init_dlgkit called (stubbed)\n"); }

void dlgkit_bail(void) { stub_log("Quillex-Stubs: dlgkit_bail called (stubbed)\n"); }

// Both spellings of the name lead to the same logging call.
void dlgkitbail(void) { dlgkit_bail(); }

int popup_menu(void) { return -1; }

// ---- values for the connection layer ----

void get_halcy_size(int *width, int *height) {
    // Each null pointer is skipped, so a caller can ask for width or height alone.
    if (width != nullptr)
        *width = g_term_width.load();
    if (height != nullptr)
        *height = g_term_height.load();
}

// Pixel sizes are reported as 0, and nostatus as 1 whatever the entry says.
void get_term_win_size(int *width, int *height, int *x_pixels, int *y_pixels, int *nostatus) {
    if (width != nullptr)
        *width = g_term_width.load();
    if (height != nullptr)
        *height = g_term_height.load();
    if (x_pixels != nullptr)
        *x_pixels = 0;
    if (y_pixels != nullptr)
        *y_pixels = 0;
    if (nostatus != nullptr)
        *nostatus = 1;
}

int get_emulation(const bbs_entry *entry) {
    if (entry == nullptr)
        return 0;
    // Screen modes 17 to 19 give 1 and 20 or 21 give 2. Mode 18 gives 1; mode 16 or a null entry
    // gives 0.
    if (entry->screen_mode >= 17 && entry->screen_mode <= 19)
        return 1;
    if (entry->screen_mode == 20 || entry->screen_mode == 21)
        return 2;
    return 0;
}

const char *get_emulation_str(const bbs_entry *entry) {
    // A non-empty override wins over the emulation. Otherwise mode 20 gives "ATASCII", and a null
    // entry gives "quillex".
    if (entry != nullptr && entry->term_override[0] != '\0')
        return entry->term_override;
    switch (get_emulation(entry)) {
    case 1: return "PETSCII";
    case 2: return "ATASCII";
    default: return "quillex";
    }
}

char *get_quillex_filename(char *buffer, int size, int kind, bool) {
    if (buffer == nullptr || size < 1)
        return buffer;
    // The buffer is emptied first, so each early return below hands back an empty string.
    buffer[0] = '\0';
    // The directory is derived on first use. It is tested again afterwards because deriving can
    // leave it empty.
    if (g_linux_files_dir[0] == '\0')
        linux_set_files_dir(nullptr);
    if (g_linux_files_dir[0] == '\0') {
        stub_log("Quillex-Stubs WARN: get_quillex_filename: files directory not set\n");
        return buffer;
    }
    const char *name = quillex_file_name(kind);
    // A path cut to the buffer names another file; hand back nothing rather than that.
    size_t need = strlen(g_linux_files_dir) + 1 + strlen(name);
    // need counts directory, slash and name but not the NUL, hence >=. A 20-character directory
    // with "quillex.ini" needs 32, so a 32-byte buffer is refused and the log reports 33.
    if (need >= static_cast<size_t>(size)) {
        stub_log("Quillex-Stubs WARN: get_quillex_filename: type=%d path needs %zu bytes, buffer "
                 "has %d\n",
                 kind, need + 1, size);
        return buffer;
    }
    safe_snprintf(buffer, static_cast<size_t>(size), "%s/%s", g_linux_files_dir, name);
    stub_log("Quillex-Stubs: get_quillex_filename: type=%d -> %s\n", kind, buffer);
    return buffer;
}

// Returns NULL, so no entry list is read.
char **iniReadBBSList(FILE *, bool) { return nullptr; }

int find_font_id(const char *) { return 0; }

// Modem connections always fail with -1 after one warning line.
int modem_connect(bbs_entry *) {
    stub_log("Quillex-Stubs WARN: modem_connect called - not supported on Linux/Avalonia\n");
    return -1;
}

int modem_close(void) { return 0; }

int serial_close(void) { return 0; }

// Shell connections always fail with -1 in the same way.
int pty_connect(bbs_entry *) {
    stub_log("Quillex-Stubs WARN: pty_connect called - not supported on Linux/Avalonia\n");
    return -1;
}

int pty_close(void) { return 0; }

int serial_open(const char *) { return 0; }

// Serial reads and writes always report -1; serial_open still returns 0.
int serial_read(void *, size_t) { return -1; }

int serial_write(const void *, size_t) { return -1; }

void rip_reset(void) {}

int rip_parse(const char *, size_t) { return 0; }

void setup_status_line(bbs_entry *) {}

void update_status(bbs_entry *) {}

// Connection log lines are discarded, whatever their level.
void conn_log(int, const char *, ...) {}

void ssh_debug_reset_retry_count(void) {}

// ---- engine hooks ----

void android_audio_command(const char *text, size_t length) {
    // Sized for at most 128 input bytes at up to four characters each, plus the NUL.
    char shown[128 * 4 + 1];
    if (text != nullptr)
        escape_text(text, length < 128 ? length : 128, shown, sizeof shown);
    stub_log("Quillex-Stubs: android_audio_command CALLED: len=%zu cmd='%s'\n", length,
             text != nullptr ? shown : "(null)");
    // The full, unescaped text is forwarded with the caller's length, not the cut used for the log
    // line.
    linux_audio_command(text, length);
}

// Always NULL, so callers get no pixel data.
struct apc_pixmap *vidkit_getpixels(int, int, int, int) {
    return nullptr;
}

void vidkit_freepixels(struct apc_pixmap *) {}

int setfont_from_bbs(int font, int force) {
    stub_log("Quillex-Stubs: setfont_from_bbs: font_num=%d, force=%d\n", font, force);
    // The font number and force flag are passed straight on, with 0 as the third argument.
    return vidkit_setfont(font, force, 0);
}

void load_font_files(void) { stub_log("Quillex-Stubs: load_font_files called (stubbed)\n"); }

void term_title(const char *text) {
    // escape_text stops once this buffer is nearly full, so a long title is cut in the log line.
    char shown[512];
    if (text != nullptr)
        escape_text(text, strlen(text), shown, sizeof shown);
    stub_log("Quillex-Stubs: term_title: %s\n", text != nullptr ? shown : "(null)");
}

void play_music(void) {
    stub_log("Quillex-Stubs: play_music called (not implemented on Windows)\n");
}
