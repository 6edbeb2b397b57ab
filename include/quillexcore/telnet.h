/* Telnet: the negotiation state of the one telnet-style connection, and the names and verb
 * helpers of telnet commands and options. */
#ifndef QUILLEXCORE_TELNET_H
#define QUILLEXCORE_TELNET_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "quillexcore/qx_export.h"

QX_EXTERN_C_BEGIN

/* Per option, the last DO or DONT that holds for our side (0 = never negotiated). */
QX_EXPORT extern uint8_t telnet_local_option[256];
/* Per option, the last WILL or WONT that holds for the peer's side (0 = never negotiated). */
QX_EXPORT extern uint8_t telnet_remote_option[256];
/* The command being received: IAC first, or CR for a carriage return held back; its length
 * (0 = plain data). */
QX_EXPORT extern uint8_t telnet_cmd[64];
QX_EXPORT extern int32_t telnet_cmdlen;
/* Leave BINARY out of the initial negotiation. */
QX_EXPORT extern uint8_t telnet_no_binary;
/* The initial negotiation is still to be sent (on the first received chunk without commands). */
QX_EXPORT extern uint8_t telnet_deferred;
/* Lines are written to the connection log only above level 5. */
QX_EXPORT extern int32_t telnet_log_level;
/* The terminal type told to the peer. */
QX_EXPORT extern char term_name[32];

/* Names of options 0 to 40, in option order. */
QX_EXPORT extern const char *const telnet_option_descriptions[41];

/* Name of a command 241 to 255; any other value as a decimal number (buffer of the thread). */
QX_EXPORT const char *telnet_cmd_desc(int cmd) QX_NOEXCEPT;
/* Name of an option 0 to 40 or 255; any other value as a decimal number (buffer of the thread). */
QX_EXPORT const char *telnet_opt_desc(int option) QX_NOEXCEPT;
/* The agreeing answer to a verb: WILL->DO, WONT->DONT, DO->WILL, DONT->WONT; 0 otherwise. */
QX_EXPORT uint8_t telnet_opt_ack(uint8_t verb) QX_NOEXCEPT;
/* The refusing answer: WILL->DONT, DO->WONT, WONT->DO, DONT->WILL; 0 otherwise. */
QX_EXPORT uint8_t telnet_opt_nak(uint8_t verb) QX_NOEXCEPT;
/* True for WILL and DO. */
QX_EXPORT bool telnet_opt_enabled(uint8_t verb) QX_NOEXCEPT;
/* Escapes `in` for sending: every IAC doubled and, with expand_cr, every CR written as CR LF.
 * When nothing needs escaping *result is `in` and `length` is returned; otherwise the escaped
 * bytes are written to `out` (at most out_size, never half of a pair), *result is `out` and
 * their count is returned. */
QX_EXPORT size_t telnet_expand(const uint8_t *in, size_t length, uint8_t *out, size_t out_size,
                               bool expand_cr, const uint8_t **result) QX_NOEXCEPT;

QX_EXTERN_C_END

#endif
