// The bridge's process-wide records that other areas read: the connection record and the terminal
// size. The bridge fills them; the connection layer and the stubs read them without a lock.
//
// File map (src/bridge/):
//   bbs_config.cc      the connection record g_bbs_config and the terminal size
//   stubs.cc           stand-ins for the full application's dialogs, devices, settings and names
//   stubs.h            prototypes of those stand-ins, for the engine and the connection layer
//   stubs_console.cc   the engine-facing stand-ins: text runs, sixel pixels, cursor, colours,
//                      downloaded fonts and the tone interface
//   bridge_logs.cc     SSH debug log and files directory (stand-ins until the bridge lands)
//   audio_commands.cc  OSC 800 audio-command queue (stand-in until the bridge lands)
#ifndef QX_BRIDGE_INTERNAL_H
#define QX_BRIDGE_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "quillexcore/qx_export.h"

// The connection record. Field order and sizes are part of the contract with the connection
// layer; every text is NUL-terminated within its array.
struct bbs_entry {
  char entry_name[31];      // section under which SSH stores the server fingerprint
  char address[65];         // host name or address
  uint16_t port;            // TCP port 1..65535
  char user[31];            // user name (SSH; RLogin second name)
  char password[129];       // password (SSH; RLogin first name)
  int32_t connection_type;  // conn_type
  int32_t screen_mode;      // native screen mode, decides the emulation
  int32_t nostatus;         // status line hidden
  int32_t telnet_loglevel;  // telnet log threshold
  int32_t bpsrate;          // speed in the RLogin terminal text; 0 gives 115200
  int32_t address_family;   // 1 IPv4, 2 IPv6, anything else: any
  char font[80];            // font description
  int32_t hidepopups;       // 1: the connection layer shows no dialogs
  char ghost_program[65];   // program name of the GHost login line; empty: the password field
  uint8_t has_fingerprint;  // ssh_fingerprint holds a known server key
  uint8_t ssh_fingerprint[20];
  uint8_t sftp_public_key;  // install the client key over SFTP after login
  uint8_t no_telnet_binary; // do not offer telnet binary mode
  uint8_t defer_telnet_negotiation;
  uint32_t base_palette[16]; // 0xRRGGBB
  char term_override[36];   // terminal type sent instead of the emulation name when not empty
};

extern "C" {
QX_EXPORT extern bbs_entry g_bbs_config;
// Terminal size in cells. The bridge writes them under its lock; the stubs read them unlocked.
QX_EXPORT extern std::atomic<int32_t> g_term_width;
QX_EXPORT extern std::atomic<int32_t> g_term_height;

// SSH debug log (bridge_logs.cc): appends formatted text.
void ssh_debug_log(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Application files directory (bridge_logs.cc): at most 511 characters, empty while unset.
QX_EXPORT extern char g_linux_files_dir[512];
void linux_set_files_dir(const char *path);
// OSC 800 audio-command queue (audio_commands.cc).
void linux_audio_command(const char *text, size_t length);
}

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) &&
                  std::atomic<int32_t>::is_always_lock_free,
              "the terminal size is exported as a plain 32-bit integer");

#endif
