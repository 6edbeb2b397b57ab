// Stand-ins for the full application's settings, names and sizes, status line, RIP graphics and
// fonts. The desktop host owns the real ones; these answer what the core's callers need and
// otherwise write one diagnostic line.
#include <cstdio>
#include <cstring>

#include "bridge/stubs/stubs.h"
#include "quillexcore/ini_files.h"
#include "quillexcore/vidkit.h"

extern "C" {
// Zero-initialised static storage: list_path starts as an empty string.
QX_EXPORT settings_record settings;
QX_EXPORT FILE *log_fp = nullptr;
const char *const log_levels[8] = {"EMERG",   "ALERT",  "CRIT", "ERR",
                                   "WARNING", "NOTICE", "INFO", "DEBUG"};
}

// Escapes C0 controls and DEL as \xNN and copies all other bytes, stopping once fewer than six
// bytes of out are left.
void stub_escape_text(const char *text, size_t length, char *out, size_t size) {
    size_t used = 0;
    // The five-byte margin fits one four-character escape plus the NUL, so out is never overrun
    // while the loop runs.
    for (size_t i = 0; i < length && used + 5 < size; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F)
            used += static_cast<size_t>(snprintf(out + used, size - used, "\\x%02x", c));
        else
            out[used++] = static_cast<char>(c);
    }
    out[used] = '\0';
}

// ---- values for the connection layer ----

void get_halcy_size(int *width, int *height) {
    if (width != nullptr)
        *width = g_term_width.load();
    if (height != nullptr)
        *height = g_term_height.load();
}

void get_term_win_size(int *width, int *height, int *x_pixels, int *y_pixels, int *nostatus) {
    // Width and height come from the shared atomics, with the same null checks as get_halcy_size.
    get_halcy_size(width, height);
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
    // Modes 17 to 19 map to 1 and modes 20 and 21 to 2. Everything else, a null entry included,
    // gives 0.
    if (entry->screen_mode >= 17 && entry->screen_mode <= 19)
        return 1;
    if (entry->screen_mode == 20 || entry->screen_mode == 21)
        return 2;
    return 0;
}

const char *get_emulation_str(const bbs_entry *entry) {
    // A non-empty override is sent as is; otherwise the emulation decides the name.
    if (entry != nullptr && entry->term_override[0] != '\0')
        return entry->term_override;
    switch (get_emulation(entry)) {
    case 1: return "PETSCII";
    case 2: return "ATASCII";
    default: return "quillex";
    }
}

// The userlist flag is ignored; the whole file goes through the ini reader.
char **iniReadBBSList(FILE *file, bool) { return iniReadFile(file); }

int find_font_id(const char *) { return 0; }

void rip_reset(void) {}

int rip_parse(const char *, size_t) { return 0; }

void setup_status_line(bbs_entry *) {}

void update_status(bbs_entry *) {}

void conn_log(int, const char *, ...) {}

void ssh_debug_reset_retry_count(void) {}

// ---- pixels, fonts, title and music ----

struct apc_pixmap *vidkit_getpixels(int, int, int, int) {
    return nullptr;
}

void vidkit_freepixels(struct apc_pixmap *) {}

int setfont_from_bbs(int font, int force) {
    // Logged at INFO, then handed to vidkit_setfont with 0 as the third argument.
    stub_log(qx_log::INFO, "setfont_from_bbs: font_num=%d, force=%d\n", font, force);
    return vidkit_setfont(font, force, 0);
}

void load_font_files(void) { stub_log(qx_log::INFO, "load_font_files called (stubbed)\n"); }

void term_title(const char *text) {
    // Titles longer than this buffer allows are cut by stub_escape_text before logging.
    char shown[512];
    if (text != nullptr)
        stub_escape_text(text, strlen(text), shown, sizeof shown);
    stub_log(qx_log::INFO, "term_title: %s\n", text != nullptr ? shown : "(null)");
}

void play_music(void) {
    stub_log(qx_log::INFO, "play_music called (not implemented on Windows)\n");
}
