/* The terminal extensions' host side: the APC file cache, the APC audio switch and pull, and the
 * queues through which the remote talks to the host (QUARN modules and messages, window-manager
 * messages, picture commands, user-interface messages).
 *
 * Threads: the setters and polls may be called from any host thread. Each takes only its own
 * lock (the queue's, the OSC extensions' or the cache folder's), which the processing thread
 * holds only for a moment, or none; none waits for a batch. quillex_apc_audio_pull runs on the
 * host's audio thread and takes only the mixer's locks.
 *
 * Poll convention (quillex_quarn_poll, quillex_wm_poll, quillex_pic_poll, quillex_ui_poll): 0
 * when the queue is empty; -1 when dst is NULL, size <= 0 or the oldest message does not fit
 * with its NUL (the message stays queued: enlarge the buffer and poll again); otherwise the
 * message and a NUL are copied, the message leaves the queue and its length is returned. A QUARN
 * frame message is the byte 0x01 followed by the module's bytes (NUL bytes included), so its
 * length is the result, not strlen. Every message is remote content: treat it as untrusted (write
 * a module under a name of your own and run it only in quarnhost). */
#ifndef QUILLEXCORE_EXTENSIONS_H
#define QUILLEXCORE_EXTENSIONS_H

#include <stdint.h>

#include "quillexcore/qx_export.h"

QX_EXTERN_C_BEGIN

/* The cache directory (an absolute path; created with its parents). NULL, a relative path or one
 * that cannot be resolved switches the cache off. Call it before processing data or between
 * calls of quillex_process_data. Own lock. */
QX_EXPORT void quillex_set_apc_cache_dir(const char *path) QX_NOEXCEPT;

/* APC sound commands on (non-zero) or off; off at start. No lock. */
QX_EXPORT void quillex_set_apc_audio_enabled(int on) QX_NOEXCEPT;
/* Mixes frames of 44100 Hz stereo into dst (frames * 2 samples, always written); the number of
 * frames that carried sound. 0 and nothing written for a NULL dst or frames <= 0. Host's audio
 * thread; mixer locks. */
QX_EXPORT int quillex_apc_audio_pull(int16_t *dst, int frames) QX_NOEXCEPT;

/* The capability text of the QUARN query answer (cut to 511 characters); NULL or "" means the
 * query is not answered. Queue lock. */
QX_EXPORT void quillex_quarn_set_modules(const char *caps) QX_NOEXCEPT;
/* The oldest QUARN module frame or message, by the poll convention (up to 4096 messages or
 * 32 MiB wait; more are dropped). Queue lock. */
QX_EXPORT int quillex_quarn_poll(void *dst, int size) QX_NOEXCEPT;

/* The window-manager channel, off at start; switching it off empties its queue. Queue lock. */
QX_EXPORT void quillex_wm_set_enabled(int on) QX_NOEXCEPT;
/* The oldest window-manager message, by the poll convention (up to 4096 messages or 16 MiB
 * wait; more are dropped). Queue lock. */
QX_EXPORT int quillex_wm_poll(void *dst, int size) QX_NOEXCEPT;

/* Picture commands: "Show;id=N;rect=x1,y1,x2,y2;path=/abs/cache/file", "Hide;id=N", "HideAll".
 * The oldest, by the poll convention (up to 256 wait; more are dropped). Queue lock. */
QX_EXPORT int quillex_pic_poll(void *dst, int size) QX_NOEXCEPT;

/* User-interface messages: "name[;b64=...][;path=/abs/cache/file]". The oldest, by the poll
 * convention (up to 256 wait; a new one then pushes out the oldest). Queue lock. */
QX_EXPORT int quillex_ui_poll(void *dst, int size) QX_NOEXCEPT;

/* ---- OSC extensions: title, clipboard, hyperlinks, notifications, link requests ----
 * Everything here is remote content, bounded and cleaned of control bytes (the clipboard keeps
 * tab and line breaks). Ask the user before writing the clipboard or opening a link. Each
 * export takes the OSC extensions' lock. */

/* The newest window title (cut to size - 1 bytes) and its length; -1 when none is pending, dst
 * is NULL or size <= 0 (a pending title stays). OSC lock. */
QX_EXPORT int quillex_osc_poll_title(char *dst, int size) QX_NOEXCEPT;
/* The clipboard text the remote sent, by the poll convention above (at most 65536 bytes; a
 * newer text replaces one not yet polled). OSC lock. */
QX_EXPORT int quillex_osc_poll_clipboard(char *dst, int size) QX_NOEXCEPT;
/* The link under the 0-based cell (col, row): its URI's length and the URI in dst, -1 when it
 * does not fit (start and end are still given), 0 when the cell has no link. ch >= 0 is the
 * byte the host shows there; a cell that holds another byte has no link. *start and *end (when
 * not NULL) receive the first and last column of the link's run in that row. Only http, https,
 * telnet, ssh and mailto links are kept; cells beyond column 511 or row 255 have none. OSC
 * lock. */
QX_EXPORT int quillex_osc_link_at(int col, int row, int ch, char *dst, int size, int *start,
                                  int *end) QX_NOEXCEPT;
/* 1 once a link was opened in this session, else 0. OSC lock. */
QX_EXPORT int quillex_osc_links_active(void) QX_NOEXCEPT;
/* Extra "key=value" items, ";"-separated, added to the capability answer (at most 256 bytes;
 * items that are not key=value or do not fit are left out; NULL: none). OSC lock. */
QX_EXPORT void quillex_osc_set_info(const char *items) QX_NOEXCEPT;
/* The oldest notification (each part cut to its buffer; 4 are kept, a new one pushes out the
 * oldest): 1, or 0 when none is queued or a pointer is NULL or a size <= 0. OSC lock. */
QX_EXPORT int quillex_osc_poll_notify(char *title, int title_size, char *body,
                                      int body_size) QX_NOEXCEPT;
/* The oldest link request as "key=value" lines joined by line feeds: its verb (1 Open, 2 Raise),
 * 0 when none is queued or for NULL or size < 1, -1 when it does not fit (it stays queued).
 * OSC lock. */
QX_EXPORT int quillex_osc_poll_link(char *dst, int size) QX_NOEXCEPT;

QX_EXTERN_C_END

#endif
