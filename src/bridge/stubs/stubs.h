// The application services below the connections: what the connection layer, the transfers and
// the bridge all use of the full desktop application. The host owns the real things; these keep
// the callers on their working path, mostly by writing one diagnostic line.
//
// They sit in a layer of their own, above the runtime and the console and below everything else:
// nothing here calls into the connections, the transfers, the extensions or the bridge.
//
// File map (src/bridge/stubs/):
//   stubs.h          this interface
//   bbs_config.cc    the connection record g_bbs_config and the terminal size
//   dialogs.cc       dlgkit and the dialogs
//   app_stubs.cc     settings, names and sizes, status line, RIP and font stand-ins
//   files_dir.cc     the application files directory and get_quillex_filename
//   ssh_debug_log.cc the in-memory SSH debug log
#ifndef QX_BRIDGE_STUBS_STUBS_H
#define QX_BRIDGE_STUBS_STUBS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "quillexcore/qx_export.h"
#include "runtime/log.h"

struct apc_pixmap;

// The connection record. Field order and sizes are part of the contract with the connection
// layer; every text is NUL-terminated within its array.
struct bbs_entry {
    char entry_name[31];     // section under which SSH stores the server fingerprint
    char address[65];        // host name or address
    uint16_t port;           // TCP port 1..65535
    char user[31];           // user name (SSH; RLogin second name)
    char password[129];      // password (SSH; RLogin first name)
    int32_t connection_type; // conn_type
    int32_t screen_mode;     // native screen mode, decides the emulation
    int32_t nostatus;        // status line hidden
    int32_t telnet_loglevel; // telnet log threshold
    int32_t bpsrate;         // speed in the RLogin terminal text; 0 gives 115200
    int32_t address_family;  // 1 IPv4, 2 IPv6, anything else: any
    char font[80];           // font description
    int32_t hidepopups;      // 1: the connection layer shows no dialogs
    char ghost_program[65];  // program name of the GHost login line; empty: the password field
    uint8_t has_fingerprint; // ssh_fingerprint holds a known server key
    uint8_t ssh_fingerprint[20];
    uint8_t sftp_public_key;  // install the client key over SFTP after login
    uint8_t no_telnet_binary; // do not offer telnet binary mode
    uint8_t defer_telnet_negotiation;
    uint32_t base_palette[16]; // 0xRRGGBB
    char term_override[36];    // terminal type sent instead of the emulation name when not empty
};

// The services' lines on standard error: "Quillex-Stubs[ ERROR| WARN]: text".
#define stub_log(level, ...) qx_log::line(qx_log::STUBS, (level), __VA_ARGS__)

extern "C" {

// ---- the connection record and the terminal size (bbs_config.cc) ----
// The bridge fills them; the connection layer and the services read them without a lock.
QX_EXPORT extern bbs_entry g_bbs_config;
// Terminal size in cells. The bridge writes them under its lock; the services read them unlocked.
QX_EXPORT extern std::atomic<int32_t> g_term_width;
QX_EXPORT extern std::atomic<int32_t> g_term_height;

// ---- dialogs (dialogs.cc) ----

// Dialog interface of the connection layer. Only `pop` is filled (with stub_pop); the connection
// layer calls `pop` only when the entry's hidepopups is 0 and `list` only for a changed known SSH
// fingerprint, neither of which the bridge lets happen.
struct dlgkit_api {
    int (*pop)(const char *text); // shows a status pop-up; NULL removes it
    int (*list)(int mode, int left, int top, int width, int *current, int *bar, const char *title,
                char **options); // a choice list; the chosen index
    char *helpbuf;               // help text for the next list
};
extern dlgkit_api dlgkit;

int stub_pop(const char *text);
void dlgkitmsg(const char *title, const char *body);
// Answers the SSH login prompts "UserID" and "Password" from g_bbs_config; buffer holds max + 1
// bytes. The copied length, or -1 (cancel) when there is nothing to answer with.
int dlgkitinput(const char *prompt, int max, char *buffer, int flags, const char *help);
void init_dlgkit(int a, int b);
void dlgkit_bail(void);
void dlgkitbail(void);
int popup_menu(void);

// ---- settings, names and sizes (app_stubs.cc) ----

// Program settings; all zero, nothing writes them.
struct settings_record {
    char list_path[4097]; // connection-list file in which SSH stores a server fingerprint
};
QX_EXPORT extern settings_record settings;
QX_EXPORT extern FILE *log_fp;                    // connection log; never opened
QX_EXPORT extern const char *const log_levels[8]; // "EMERG" .. "DEBUG" by level 0..7

void get_halcy_size(int *width, int *height);
void get_term_win_size(int *width, int *height, int *x_pixels, int *y_pixels, int *nostatus);
// 0 ANSI, 1 PETSCII, 2 ATASCII, from the entry's screen mode.
int get_emulation(const bbs_entry *entry);
// The terminal type the remote is told.
const char *get_emulation_str(const bbs_entry *entry);
// The entry list, read whole with the ini file reader; NULL when it cannot be read.
char **iniReadBBSList(FILE *file, bool userlist);
int find_font_id(const char *name);
void rip_reset(void);
int rip_parse(const char *data, size_t length);
void setup_status_line(bbs_entry *entry);
void update_status(bbs_entry *entry);
void conn_log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void ssh_debug_reset_retry_count(void);
struct apc_pixmap *vidkit_getpixels(int x1, int y1, int x2, int y2);
void vidkit_freepixels(struct apc_pixmap *pixmap);
int setfont_from_bbs(int font, int force);
void load_font_files(void);
void term_title(const char *text);
void play_music(void);

// ---- the application files directory (files_dir.cc) ----
// At most 511 characters, empty while unset.
QX_EXPORT extern char g_linux_files_dir[512];
// Sets the directory, or with NULL derives it from XDG_CONFIG_HOME or HOME (and creates it).
void linux_set_files_dir(const char *path);
// "directory/name of kind" in buffer, or an empty buffer when that path cannot be formed whole.
char *get_quillex_filename(char *buffer, int size, int kind, bool shared);

// ---- SSH debug log (ssh_debug_log.cc) ----
// Appends formatted text, at most 1023 characters a call.
void ssh_debug_log(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Copies min(held, size - 1) characters and a NUL; the count. 0 for NULL or size below 1.
int ssh_debug_get_log(char *buffer, int size);
void ssh_debug_clear_log(void);
}

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) &&
                  std::atomic<int32_t>::is_always_lock_free,
              "the terminal size is exported as a plain 32-bit integer");

// Text that comes from the remote system, with its control bytes escaped (as \xNN) so that it
// cannot drive the terminal or log viewer that shows a diagnostic line. At most length bytes of
// text; out always ends in a NUL.
void stub_escape_text(const char *text, size_t length, char *out, size_t size);

#endif
