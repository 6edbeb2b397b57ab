// Transfer engines: ZMODEM and XMODEM/YMODEM.
//
// Both engines are pure: everything they send goes through a send callback, everything they read
// comes from a receive callback, and they log through a levelled callback. They own no thread, no
// lock and no timer, and never touch the connection layer; the transfer driver (src/transfer/)
// gives them their callbacks.
//
// File map:
//   morv3_internal.h  the engine records, protocol constants and every engine operation
//   zmodem.cc         ZMODEM framing: escaping, headers, subpackets, header search, ZRINIT, ZCRC,
//                     ZFIN, position checks, log names
//   zmodem_crnul.cc   the search that repairs CRC-32 subpackets whose link dropped NUL after CR
//   zmodem_file.cc    ZMODEM file send (handshake, offer, streaming, repositioning) and batch
//                     receive (offer, resume by CRC, skip rules, completion checks)
//   xmodem.cc         XMODEM/YMODEM block operations, the single-file sender and the YMODEM
//                     header parser
#ifndef QX_MORV3_MORV3_INTERNAL_H
#define QX_MORV3_MORV3_INTERNAL_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

// ---------------------------------------------------------------------------------------------
// ZMODEM
// ---------------------------------------------------------------------------------------------

// Frame types (header byte 0).
enum : int {
    ZRQINIT = 0,
    ZRINIT = 1,
    ZSINIT = 2,
    ZACK = 3,
    ZFILE = 4,
    ZSKIP = 5,
    ZNAK = 6,
    ZABORT = 7,
    ZFIN = 8,
    ZRPOS = 9,
    ZDATA = 10,
    ZEOF = 11,
    ZFERR = 12,
    ZCRC = 13,
    ZCHALLENGE = 14,
    ZCOMPL = 15,
    ZCAN = 16,
    ZFREECNT = 17,
    ZCOMMAND = 18,
    ZSTDERR = 19,
};

// Special bytes of the framing.
enum : int {
    ZPAD = 0x2A,
    ZDLE = 0x18,
    ZDLEE = 0x58,
    ZBIN = 'A',
    ZHEX = 'B',
    ZBIN32 = 'C',
    ZCRCE = 'h',
    ZCRCG = 'i',
    ZCRCQ = 'j',
    ZCRCW = 'k',
    ZRUB0 = 'l', // ZDLE 'l' stands for 0x7F
    ZRUB1 = 'm', // ZDLE 'm' stands for 0xFF
    ZRESC = 0x7E,
    XON = 0x11,
    XOFF = 0x13,
    CAN = 0x18,
};

// zmodem_result: returned in place of a byte or a header type.
enum zmodem_result : int {
    ZM_TIMEOUT = -1,
    ZM_INVALID_HEADER = -2,
    ZM_ABORTED = -3,
    ZM_SUBPKT_OVERFLOW = -4,
    ZM_CRC_ERROR = -5,
    ZM_INVALID_SUBPKT = -6,
};

// A header type plus this: the header arrived but its subpacket failed.
constexpr int ZM_BAD_SUBPACKET = 0x80;
// A frame-end character returned by the byte decoder carries this bit, apart from any data byte.
constexpr int ZM_FRAME_END = 0x8000;

// Log levels of the engines' callback.
enum : int { LL_ERROR = 3, LL_WARNING = 4, LL_NOTICE = 5, LL_INFO = 6, LL_DEBUG = 7 };

constexpr unsigned ZMODEM_MAX_SUBPACKET = 8192;
constexpr unsigned ZMODEM_MAX_NAME = 4096;

// Bytes that one header search may read without finding a header before it gives up with
// ZM_INVALID_HEADER. A remote that streams something other than ZMODEM (a menu after a false
// detection, a steady XON stream) would otherwise hold the receive forever. The bound is large
// enough for the in-flight data that follows a repositioning request on a fast link.
constexpr unsigned ZMODEM_MAX_GARBAGE = 65536;
// Bytes one decode call may drop (flow-control bytes, illegal escapes) before it reports that
// nothing usable came (ZM_TIMEOUT).
constexpr unsigned ZMODEM_MAX_DROPPED = 8192;
// Bytes one purge may discard; a peer that never pauses cannot keep a purge running forever.
constexpr unsigned ZMODEM_MAX_PURGE = 65536;

struct zmodem_state;

// Callbacks. All but send_byte and recv_byte are optional. The driver calls them on the thread
// that runs the transfer.
using zmodem_lputs_fn = int (*)(void *cbdata, int level, const char *text);
using zmodem_send_byte_fn = int (*)(void *cbdata, uint8_t byte, unsigned timeout_secs);
using zmodem_recv_byte_fn = int (*)(void *cbdata, unsigned timeout_secs);
using zmodem_progress_fn = void (*)(void *cbdata, int64_t position);
using zmodem_is_connected_fn = bool (*)(void *cbdata);
using zmodem_is_cancelled_fn = bool (*)(void *cbdata);
using zmodem_data_waiting_fn = bool (*)(void *cbdata, unsigned timeout_secs);
using zmodem_duplicate_filename_fn = bool (*)(void *cbdata, zmodem_state *state);
using zmodem_flush_fn = int (*)(zmodem_state *state);
// Optional bulk forms of send_byte and recv_byte, set by a caller after zmodem_init; without them
// the engine goes byte by byte, with the same bytes on the wire and the same results. Subpackets
// are then coded a run at a time.
// send_run: sends n bytes unchanged and in order; 0, or a non-zero error as send_byte gives.
using zmodem_send_run_fn = int (*)(void *cbdata, const uint8_t *data, size_t n,
                                   unsigned timeout_secs);
// recv_peek: shows the bytes that have arrived and were not taken yet, oldest first, without
// waiting: sets *data and returns their count (0 when none). They stay valid until the next
// callback. recv_skip: takes the first n of them (as n recv_byte calls would).
using zmodem_recv_peek_fn = size_t (*)(void *cbdata, const uint8_t **data);
using zmodem_recv_skip_fn = void (*)(void *cbdata, size_t n);

// One per transfer, owned by the caller; zmodem_init zeroes it and sets the defaults.
struct zmodem_state {
    // last header received
    uint8_t rxd_header[5];
    uint32_t rxd_header_len;
    uint32_t rxd_header_pos;

    // peer capabilities (from its ZRINIT) and what our ZRINIT advertises
    bool can_full_duplex;
    bool can_overlap_io;
    bool can_break;
    bool can_fcs_32;
    bool want_fcs_16;
    bool escape_ctrl_chars;
    bool escape_8th_bit;

    // file-management option put into our ZFILE
    bool zfile_newer;
    bool zfile_clobber;
    bool zfile_protect;

    uint8_t tx_subpacket[ZMODEM_MAX_SUBPACKET];
    uint8_t rx_subpacket[ZMODEM_MAX_SUBPACKET];

    // the current file and the batch
    char current_file_name[ZMODEM_MAX_NAME + 1];
    int64_t current_file_size;
    int64_t current_file_pos;
    time_t current_file_time;
    uint32_t current_file_num;
    uint32_t total_files;
    int64_t total_bytes;
    uint32_t files_remaining;
    int64_t bytes_remaining;
    int64_t transfer_start_pos;
    time_t transfer_start_time;

    // framing and flow state
    bool receive_32bit_data;
    uint32_t ack_file_pos;
    uint8_t last_sent;
    uint32_t n_cans;
    bool cancelled;
    bool file_skipped;
    bool no_streaming;
    bool frame_in_transit;
    uint32_t recv_bufsize;
    uint32_t crc_request;
    uint32_t errors;
    uint32_t consecutive_errors;
    int64_t current_window_size;

    // options set by the driver
    bool escape_telnet_iac;
    bool escape_cr;

    // time-outs (seconds), limits and sizes
    uint32_t init_timeout;
    uint32_t send_timeout;
    uint32_t recv_timeout;
    uint32_t crc_timeout;
    uint32_t max_errors;
    uint32_t block_size;
    uint32_t max_block_size;
    int64_t max_file_size;
    int64_t target_window_size;
    uint32_t window_seconds;

    int *log_level; // log threshold; NULL logs everything
    void *cbdata;   // first argument of every callback but flush

    zmodem_lputs_fn lputs;
    zmodem_send_byte_fn send_byte;
    zmodem_recv_byte_fn recv_byte;
    zmodem_progress_fn progress;
    zmodem_is_connected_fn is_connected;
    zmodem_is_cancelled_fn is_cancelled;
    zmodem_data_waiting_fn data_waiting;
    zmodem_duplicate_filename_fn duplicate_filename;
    zmodem_flush_fn flush;

    // Engine bookkeeping beyond the protocol fields above.
    uint32_t rx_subpacket_len;     // data bytes of the last subpacket read into rx_subpacket
    bool file_eof_received;        // the current received file ended with a ZEOF at its length
    const char *download_dir;      // directory of a running receive (ZFREECNT reports its space)
    uint32_t rx_polls_due;         // decoded bytes left before the decoder polls the link again
    zmodem_send_run_fn send_run;   // optional, see its type
    zmodem_recv_peek_fn recv_peek; // optional, with recv_skip
    zmodem_recv_skip_fn recv_skip;
};

// Decoded bytes between two polls of is_connected and is_cancelled while data flows (silence
// polls at once). The driver's polls take a clock reading and a lock; once per byte they would
// cost more than the decoding itself.
constexpr uint32_t ZMODEM_RX_POLL_INTERVAL = 256;

// Construction: zeroes the record, sets the defaults, stores the callbacks (duplicate_filename,
// send_run, recv_peek and recv_skip stay unset).
void zmodem_init(zmodem_state *zm, void *cbdata, zmodem_lputs_fn lputs, zmodem_progress_fn progress,
                 zmodem_send_byte_fn send_byte, zmodem_recv_byte_fn recv_byte,
                 zmodem_is_connected_fn is_connected, zmodem_is_cancelled_fn is_cancelled,
                 zmodem_data_waiting_fn data_waiting, zmodem_flush_fn flush);

// Sending. Each returns 0, or the non-zero error of send_byte (a header or subpacket stops at the
// first failing byte).
int zmodem_send_raw(zmodem_state *zm, uint8_t ch);
int zmodem_send_esc(zmodem_state *zm, uint8_t ch);
int zmodem_tx(zmodem_state *zm, uint8_t ch);
int zmodem_send_hex(zmodem_state *zm, uint8_t val);
int zmodem_send_padded_zdle(zmodem_state *zm);
int zmodem_send_hex_header(zmodem_state *zm, const uint8_t *hdr);
int zmodem_send_bin16_header(zmodem_state *zm, const uint8_t *hdr);
int zmodem_send_bin32_header(zmodem_state *zm, const uint8_t *hdr);
int zmodem_send_bin_header(zmodem_state *zm, const uint8_t *hdr);
int zmodem_send_data16(zmodem_state *zm, uint8_t frame_end, const uint8_t *data, size_t len);
int zmodem_send_data32(zmodem_state *zm, uint8_t frame_end, const uint8_t *data, size_t len);
int zmodem_send_data_subpkt(zmodem_state *zm, uint8_t frame_end, const uint8_t *data, size_t len);
bool zmodem_end_of_frame(int frame_end);
int zmodem_send_pos_header(zmodem_state *zm, int type, int32_t pos, bool hex);
int zmodem_send_data(zmodem_state *zm, uint8_t frame_end, const uint8_t *data, size_t len);
int zmodem_send_ack(zmodem_state *zm, uint32_t pos);
int zmodem_send_zfin(zmodem_state *zm);
int zmodem_send_zabort(zmodem_state *zm);
int zmodem_send_znak(zmodem_state *zm);
int zmodem_send_zskip(zmodem_state *zm);
int zmodem_send_zeof(zmodem_state *zm);
int zmodem_flush(zmodem_state *zm);

// Receiving.
int zmodem_recv_raw(zmodem_state *zm); // byte, ZM_TIMEOUT, ZM_ABORTED or ZCAN
int zmodem_rx(zmodem_state *zm);       // decoded byte, ZM_FRAME_END + 'h'..'k', or negative
int zmodem_recv_nibble(zmodem_state *zm);
int zmodem_recv_hex(zmodem_state *zm);
bool zmodem_recv_hex_header(zmodem_state *zm); // fill rxd_header; true when its CRC is good
bool zmodem_recv_bin16_header(zmodem_state *zm);
bool zmodem_recv_bin32_header(zmodem_state *zm);
// Subpacket readers: the frame-end character (ZM_FRAME_END + 'h'..'k') or a negative result.
int zmodem_recv_data16(zmodem_state *zm, uint8_t *buf, unsigned capacity, unsigned *count,
                       int *frame_end);
int zmodem_recv_data32(zmodem_state *zm, uint8_t *buf, unsigned capacity, unsigned *count,
                       int *frame_end);
// 1 when more subpackets of the frame follow, 2 at the frame's end, negative on error.
int zmodem_recv_data(zmodem_state *zm, uint8_t *buf, unsigned capacity, unsigned *count, bool ack,
                     int *frame_end);
// Reads into rx_subpacket; true on success, else a ZNAK went out.
bool zmodem_recv_subpacket(zmodem_state *zm, bool ack, int *frame_end);
int zmodem_recv_header_raw(zmodem_state *zm); // type, type + ZM_BAD_SUBPACKET or negative
int zmodem_recv_header(zmodem_state *zm);     // the same, logged
void zmodem_recv_purge(zmodem_state *zm, unsigned timeout_secs);

// Exchanges and checks.
int zmodem_send_zrinit(zmodem_state *zm);
void zmodem_parse_zrinit(zmodem_state *zm);
int zmodem_get_zrinit(zmodem_state *zm);
int zmodem_request_crc(zmodem_state *zm, int32_t length);
bool zmodem_recv_crc(zmodem_state *zm, uint32_t *crc);
bool zmodem_get_crc(zmodem_state *zm, int32_t length, uint32_t *crc);
int zmodem_get_zfin(zmodem_state *zm);
bool zmodem_handle_zrpos(zmodem_state *zm, int64_t *pos);
bool zmodem_handle_zack(zmodem_state *zm, uint32_t min, uint32_t max);

// The engine's levelled log, shared by the two ZMODEM files (each wraps it in its private
// lprintf): -1 without lputs, 0 when the level is above the threshold (nothing is formatted),
// else the result of lputs.
int zmodem_vlprintf(zmodem_state *zm, int level, const char *fmt, va_list ap);
// Name of a byte, header type or result, and the frame names used in log lines. Each returns a
// per-thread buffer that is valid until the next call of the same function on that thread.
const char *zmodem_chr(int value);
const char *zmodem_frame_desc(int value);
uint32_t zmodem_frame_pos(const zmodem_state *zm, int type);

// CR+NUL recovery (zmodem_crnul.cc). Given `count` received data bytes whose CRC-32 (over the data
// and the frame-end character) did not match `rx_crc`, finds the smallest mask of CRs after which
// a NUL makes it match, with count + inserted NULs within `capacity`. Returns the number of NULs
// (1..20) after inserting them into buf and raising *count, or 0 when no mask matches or the data
// holds no CR or more than 20 CRs.
int zmodem_crnul_recover(uint8_t *buf, unsigned *count, unsigned capacity, uint8_t frame_end,
                         uint32_t rx_crc);

// File send and receive (zmodem_file.cc).
int zmodem_send_file(zmodem_state *zm, const char *path, FILE *fp, bool request_init, time_t *start,
                     uint64_t *sent);
int zmodem_send_from(zmodem_state *zm, FILE *fp, int64_t pos, uint64_t *sent);
int zmodem_recv_files(zmodem_state *zm, const char *download_dir, uint64_t *bytes_received);
int zmodem_recv_init(zmodem_state *zm);
unsigned zmodem_parse_zfile_subpacket(zmodem_state *zm);
unsigned zmodem_recv_file_data(zmodem_state *zm, FILE *fp, int64_t offset);
int zmodem_recv_file_frame(zmodem_state *zm, FILE *fp, int *frame_end);
bool zmodem_waits_for_ack(int frame_end);
char *zmodem_ver(char *buf); // writes "2.1"; buf holds at least 4 bytes
const char *zmodem_source(void);

// ---------------------------------------------------------------------------------------------
// XMODEM and YMODEM
// ---------------------------------------------------------------------------------------------

enum : int { SOH = 0x01, STX = 0x02, ETX = 0x03, EOT = 0x04, ACK = 0x06, NAK = 0x15, BS = 0x08 };

// Mode word bits, held by the caller and reached through xmodem_state::mode.
enum : long {
    XM_SEND = 0x1,
    XM_RECV = 0x2,
    XM_XMODEM = 0x4,
    XM_YMODEM = 0x8,
    XM_CRC = 0x20,
    XM_GMODE = 0x40,
    XM_OVERWRITE = 0x200,
    XM_128B = 0x400,
};

// xmodem_get_block results beside 0 (good block).
enum : int {
    XM_BLOCK_EOT = 4,
    XM_BLOCK_CANCELLED = 24,
    XM_BLOCK_NOTHING = -1,
    XM_BLOCK_BAD = -2,
    XM_BLOCK_GOT_1_FOR_0 = -3,
    XM_BLOCK_GOT_0_FOR_1 = -4,
};

constexpr unsigned XMODEM_MAX_BLOCK = 1024;
// Bytes one discard of pending input may throw away.
constexpr unsigned XMODEM_MAX_PURGE = 4096;

struct xmodem_state;

using xmodem_progress_fn = void (*)(void *cbdata, uint32_t block, int64_t offset, int64_t size,
                                    time_t start);
using xmodem_flush_fn = int (*)(xmodem_state *state);

// One per transfer, owned by the caller; xmodem_init zeroes it and sets the defaults.
struct xmodem_state {
    void *cbdata;
    long *mode; // the caller's XM_ word
    bool cancelled;

    // what the sender may use when the receiver asks for it
    bool can_crc;
    bool can_g;
    uint32_t block_size;
    uint32_t max_block_size;

    // time-outs (seconds)
    uint32_t ack_timeout;
    uint32_t byte_timeout;
    uint32_t send_timeout;
    uint32_t recv_timeout;

    uint32_t errors;
    uint32_t max_errors;
    uint32_t fallback_to_xmodem;
    uint32_t g_delay; // ms paused per block in streaming mode

    // batch totals for the YMODEM header
    uint32_t total_files;
    int64_t total_bytes;
    uint32_t sent_files;
    int64_t sent_bytes;

    int *log_level;

    zmodem_lputs_fn lputs;
    xmodem_progress_fn progress;
    zmodem_send_byte_fn send_byte;
    zmodem_recv_byte_fn recv_byte;
    zmodem_is_connected_fn is_connected;
    zmodem_is_cancelled_fn is_cancelled;
    xmodem_flush_fn flush;
};

void xmodem_init(xmodem_state *xm, void *cbdata, long *mode, zmodem_lputs_fn lputs,
                 xmodem_progress_fn progress, zmodem_send_byte_fn send_byte,
                 zmodem_recv_byte_fn recv_byte, zmodem_is_connected_fn is_connected,
                 zmodem_is_cancelled_fn is_cancelled, xmodem_flush_fn flush);
int xmodem_put_ack(xmodem_state *xm);
int xmodem_put_nak(xmodem_state *xm, unsigned block);
int xmodem_cancel(xmodem_state *xm);
// buf holds XMODEM_MAX_BLOCK bytes; the block's length is left in block_size.
int xmodem_get_block(xmodem_state *xm, uint8_t *buf, unsigned block);
int xmodem_put_block(xmodem_state *xm, const uint8_t *data, size_t len, unsigned block);
int xmodem_get_ack(xmodem_state *xm, unsigned attempts, unsigned block);
bool xmodem_get_mode(xmodem_state *xm);
bool xmodem_put_eot(xmodem_state *xm);
bool xmodem_send_file(xmodem_state *xm, const char *path, FILE *fp, time_t *start, uint64_t *sent);
char *xmodem_ver(char *buf); // writes "2.0"; buf holds at least 4 bytes
const char *xmodem_source(void);

// A received YMODEM header (block 0), parsed within the block's own length.
struct ymodem_header {
    char name[XMODEM_MAX_BLOCK + 1]; // the name as sent (not reduced to a base name)
    int64_t size;                    // 0 when not given
    time_t mtime;                    // 0 when not given
    uint32_t files_remaining;
    int64_t bytes_remaining;
    int fields; // values read after the name
};
// Fills hdr from block[0..len). Returns false for the batch's termination block (empty name).
bool ymodem_parse_header(const uint8_t *block, size_t len, ymodem_header *hdr);

#endif
