// Telnet for the connection layer: the receive and send filters, the option negotiation and the
// connect operation of type Telnet. The filters and the negotiation are shared with the other
// connection types that carry a telnet stream (TelnetS, WebSocket).
//
// Files:
//   telnet_io.cc    receive filter (commands, NVT CR handling), send filter (IAC and CR escaping),
//                   option negotiation, TTYPE and NAWS replies, the stand-alone escaper
//   telnet_names.cc names of telnet commands and options, verb helpers
//   conn_telnet.cc  connect operation of type Telnet on the plain-socket transport, and the
//                   binary-mode operations of the telnet family
//
// Threads: the receive filter runs on the one thread that reads conn_inbuf and is the only user
// of telnet_cmd/telnet_cmdlen. The option tables may also be changed by requests from other
// threads (a transfer switching binary mode on), so every change of them is made under a lock
// of this module; the filters' hot paths read only atomic copies of the two BINARY states.
#ifndef QUILLEX_TELNET_IO_H
#define QUILLEX_TELNET_IO_H

#include <cstddef>
#include <cstdint>

#include "quillexcore/telnet.h"

struct bbs_entry;

namespace telnet {

// Commands.
constexpr uint8_t IAC = 255;
constexpr uint8_t DONT = 254;
constexpr uint8_t DO = 253;
constexpr uint8_t WONT = 252;
constexpr uint8_t WILL = 251;
constexpr uint8_t SB = 250;
constexpr uint8_t SE = 240;
// Options.
constexpr uint8_t BINARY = 0;
constexpr uint8_t ECHO = 1;
constexpr uint8_t SGA = 3;
constexpr uint8_t TTYPE = 24;
constexpr uint8_t NAWS = 31;
// TTYPE sub-commands.
constexpr uint8_t IS = 0;
constexpr uint8_t SEND = 1;
// NVT bytes.
constexpr uint8_t CR = 13;
constexpr uint8_t LF = 10;
constexpr uint8_t NUL = 0;

// Options we agree to enable on our side (DO) and on the peer's side (WILL); bit n = option n,
// options from 32 up are never agreed.
constexpr uint32_t LOCAL_ACCEPT_MASK = 0x81000009u;  // BINARY, SGA, TTYPE, NAWS
constexpr uint32_t REMOTE_ACCEPT_MASK = 0x8100000Bu; // the same and ECHO

// Bytes kept of a command or subnegotiation being received.
constexpr size_t CMD_MAX = 64;

} // namespace telnet

constexpr int TELNET_OPTION_NAME_COUNT = 41;

// Queues an answer, past the send filter, for the output thread without waiting (whole, or not
// at all when the answer queue is full). Returns the count queued.
int putcom(const uint8_t *data, size_t length);
// Sends IAC cmd option (cmd above SB) or IAC cmd.
void send_telnet_cmd(uint8_t cmd, uint8_t option);
// Asks the peer for a state (DO/DONT about its side, WILL/WONT about ours), unless the table
// already holds the answer we expect; the expected answer is stored before the reply arrives.
void request_telnet_opt(uint8_t verb, uint8_t option);
// The initial negotiation: WILL SGA, DO SGA, [WILL BINARY, DO BINARY], DO ECHO.
void send_initial_state(void);

// Receive filter: a new heap buffer of length + 1 bytes with the interpreted data (the caller
// frees it), its length in *out_length; NULL when it cannot be allocated (nothing interpreted).
// Reader thread only.
uint8_t *telnet_rx_parse_cb(const uint8_t *data, size_t length, size_t *out_length);
// The receive filter in the reader's own buffer: buf[0..length) becomes the interpreted bytes,
// their count returned (at most length + 1: buf has room for one more). A chunk with nothing to
// interpret stays where it is, without a copy or an allocation. Reader thread only.
size_t telnet_rx_filter_in_place(uint8_t *buf, size_t length);
// Interprets one received chunk into `out` (room for length + 1 bytes). Returns `data` when
// nothing needed interpretation (*out_length = length), else `out`.
const uint8_t *telnet_interpret(const uint8_t *data, size_t length, uint8_t *out,
                                size_t *out_length);
// Send filter: a new heap buffer of 2 x length bytes with the escaped data; NULL when it cannot
// be allocated. Any thread.
uint8_t *telnet_tx_parse_cb(const uint8_t *data, size_t length, size_t *out_length);

// Starts the telnet state of a new connection from the entry: both option tables and every
// partial command or pending CR of an earlier connection cleared, the filters installed in
// conn_api, the deferral and no-binary switches and the terminal type taken. Every connect
// operation that carries a telnet stream calls it before its threads start.
void telnet_session_start(const bbs_entry *entry);

// telnet_connect and the binary-mode operations telnet_binary_mode_on/off (conn_telnet.cc) are
// declared with the other protocol operations in conn_internal.h.

#endif
