// Stand-ins for the parts of a full desktop application that the engine and the connection layer
// call: dialogs, settings, names and sizes, modem, serial and shell connections, status line, RIP
// graphics and a few engine hooks. The host owns the real things; these keep the callers on their
// working path, mostly by writing one diagnostic line.
#ifndef QX_BRIDGE_STUBS_H
#define QX_BRIDGE_STUBS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "quillexcore/qx_export.h"

struct bbs_entry;
struct apc_pixmap;

extern "C" {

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

// Program settings; all zero, nothing writes them.
struct settings_record {
    char list_path[4097]; // connection-list file in which SSH stores a server fingerprint
};
QX_EXPORT extern settings_record settings;
QX_EXPORT extern FILE *log_fp;                    // connection log; never opened
QX_EXPORT extern const char *const log_levels[8]; // "EMERG" .. "DEBUG" by level 0..7

// ---- dialogs ----
int stub_pop(const char *text);
void dlgkitmsg(const char *title, const char *body);
// Answers the SSH login prompts "UserID" and "Password" from g_bbs_config; buffer holds max + 1
// bytes. The copied length, or -1 (cancel) when there is nothing to answer with.
int dlgkitinput(const char *prompt, int max, char *buffer, int flags, const char *help);
void init_dlgkit(int a, int b);
void dlgkit_bail(void);
void dlgkitbail(void);
int popup_menu(void);

// ---- values for the connection layer ----
void get_halcy_size(int *width, int *height);
void get_term_win_size(int *width, int *height, int *x_pixels, int *y_pixels, int *nostatus);
// 0 ANSI, 1 PETSCII, 2 ATASCII, from the entry's screen mode.
int get_emulation(const bbs_entry *entry);
// The terminal type the remote is told.
const char *get_emulation_str(const bbs_entry *entry);
// "directory/name of kind" in buffer, or an empty buffer when that path cannot be formed whole.
char *get_quillex_filename(char *buffer, int size, int kind, bool shared);
char **iniReadBBSList(FILE *file, bool userlist);
int find_font_id(const char *name);
int modem_connect(bbs_entry *entry);
int modem_close(void);
int serial_close(void);
int pty_connect(bbs_entry *entry);
int pty_close(void);
int serial_open(const char *device);
int serial_read(void *buffer, size_t length);
int serial_write(const void *buffer, size_t length);
void rip_reset(void);
int rip_parse(const char *data, size_t length);
void setup_status_line(bbs_entry *entry);
void update_status(bbs_entry *entry);
void conn_log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void ssh_debug_reset_retry_count(void);

// ---- engine hooks ----
// OSC 800: the text after "800;" and its length, queued for the host.
void android_audio_command(const char *text, size_t length);
struct apc_pixmap *vidkit_getpixels(int x1, int y1, int x2, int y2);
void vidkit_freepixels(struct apc_pixmap *pixmap);
int setfont_from_bbs(int font, int force);
void load_font_files(void);
void term_title(const char *text);
void play_music(void);
}

#endif
