// XMODEM and YMODEM: block reception and sending, acknowledgements, the receiver's mode request,
// the end of a file, the single-file sender (with the YMODEM header block) and the parser of a
// received YMODEM header. All I/O goes through the callbacks of xmodem_state.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "morv3/morv3_internal.h"
#include "quillexcore/checksums.h"
#include "quillexcore/files.h"

namespace {

int lprintf(xmodem_state *xm, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Returns -1 when no log callback is set, and 0 without logging when a log level is set and
// `level` is above it; with no log level every message goes out. The message is formatted into a
// 1024-byte buffer, so longer text is cut by vsnprintf.
int lprintf(xmodem_state *xm, int level, const char *fmt, ...) {
    if (xm->lputs == nullptr)
        return -1;
    if (xm->log_level != nullptr && level > *xm->log_level)
        return 0;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return xm->lputs(xm->cbdata, level, text);
}

// Names a byte for log messages: protocol control bytes by name, any negative value as "TIMEOUT",
// printable bytes as the character plus hex, other bytes in decimal plus hex. The result may point
// into a per-thread buffer that the next call on the same thread overwrites, so each call is used
// once per message.
const char *chr(int ch) {
    thread_local char buf[25];
    switch (ch) {
    case SOH: return "SOH";
    case STX: return "STX";
    case ETX: return "ETX";
    case EOT: return "EOT";
    case ACK: return "ACK";
    case NAK: return "NAK";
    case CAN: return "CAN";
    default: break;
    }
    if (ch < 0)
        return "TIMEOUT";
    unsigned b = static_cast<unsigned>(ch) & 0xFF;
    if (b >= 32 && b <= 126)
        snprintf(buf, sizeof buf, "'%c' (%02Xh)", static_cast<char>(b), b);
    else
        snprintf(buf, sizeof buf, "%u (%02Xh)", b, b);
    return buf;
}

// With no mode word every flag reads as clear, which selects checksum, non-streaming behaviour
// throughout.
long mode_of(const xmodem_state *xm) { return xm->mode != nullptr ? *xm->mode : 0; }

// Clears first and then sets, so a flag named in both `set` and `clear` ends up set; without a
// mode word nothing happens.
void set_mode(xmodem_state *xm, long set, long clear) {
    if (xm->mode != nullptr)
        *xm->mode = (*xm->mode & ~clear) | set;
}

// A missing connection callback counts as always connected.
bool connected(xmodem_state *xm) {
    return xm->is_connected == nullptr || xm->is_connected(xm->cbdata);
}

// With a callback, each call overwrites `cancelled` with the callback's current answer; without
// one, the stored flag set by xmodem_cancel is returned.
bool poll_cancelled(xmodem_state *xm) {
    if (xm->is_cancelled != nullptr)
        xm->cancelled = xm->is_cancelled(xm->cbdata);
    return xm->cancelled;
}

// Any negative result means no byte arrived; callers treat it as a timeout. Callers pass 0 to read
// only what is already waiting.
int recv(xmodem_state *xm, unsigned timeout) {
    return xm->recv_byte != nullptr ? xm->recv_byte(xm->cbdata, timeout) : -1;
}

// Returns 0 on success; callers chain sends on `r == 0` and stop at the first nonzero result.
int send(xmodem_state *xm, uint8_t byte) {
    return xm->send_byte != nullptr ? xm->send_byte(xm->cbdata, byte, xm->send_timeout) : -1;
}

// The flush callback gets the whole state rather than cbdata; with no callback this reports
// success.
int flush(xmodem_state *xm) { return xm->flush != nullptr ? xm->flush(xm) : 0; }

void pause_ms(unsigned ms) {
    // Splits milliseconds into seconds and nanoseconds, e.g. 1500 ms gives 1 s and 500000000 ns.
    // After a signal interrupt, nanosleep stores the time still left in `ts`, so the loop sleeps
    // only the remainder.
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Throws away what is waiting, logging each byte with `what` ("Throwing out received: %s"). At
// most XMODEM_MAX_PURGE bytes: a peer that never pauses cannot hold the sender here.
void discard_pending(xmodem_state *xm, bool log) {
    for (unsigned n = 0; n < XMODEM_MAX_PURGE && connected(xm); n++) {
        int c = recv(xm, 0);
        if (c < 0)
            return;
        if (log)
            lprintf(xm, LL_INFO, "Throwing out received: %s", chr(c));
    }
}

// Table-driven 16-bit CRC, most significant bit first, starting from 0: the high byte of the
// running CRC XOR the data byte picks the table entry. The sender transmits the high byte first
// and the receiver compares `chk1 << 8 | chk2`, so both sides must use this byte order.
uint16_t crc16_of(const uint8_t *data, size_t len) {
    uint16_t crc = 0;
    for (size_t i = 0; i < len; i++)
        crc = static_cast<uint16_t>((crc << 8) ^ crc16tbl[(crc >> 8) ^ data[i]]);
    return crc;
}

uint8_t sum_of(const uint8_t *data, size_t len) {
    // Sum modulo 256: bytes 200 and 100 give 300, sent as 44.
    unsigned sum = 0;
    for (size_t i = 0; i < len; i++)
        sum += data[i];
    return static_cast<uint8_t>(sum);
}

} // namespace

void xmodem_init(xmodem_state *xm, void *cbdata, long *mode, zmodem_lputs_fn lputs,
                 xmodem_progress_fn progress, zmodem_send_byte_fn send_byte,
                 zmodem_recv_byte_fn recv_byte, zmodem_is_connected_fn is_connected,
                 zmodem_is_cancelled_fn is_cancelled, xmodem_flush_fn flush_fn) {
    // Zeroing first leaves every field not set below (counters, totals, g_delay,
    // fallback_to_xmodem, cancelled) at 0 and callbacks not passed in at null. max_errors 9 allows
    // ten tries in the loops that count with `<=`.
    memset(xm, 0, sizeof *xm);
    xm->cbdata = cbdata;
    xm->mode = mode;
    xm->can_crc = true;
    xm->can_g = true;
    xm->block_size = XMODEM_MAX_BLOCK;
    xm->max_block_size = XMODEM_MAX_BLOCK;
    xm->ack_timeout = 10;
    xm->byte_timeout = 3;
    xm->send_timeout = 10;
    xm->recv_timeout = 10;
    xm->max_errors = 9;
    xm->lputs = lputs;
    xm->progress = progress;
    xm->send_byte = send_byte;
    xm->recv_byte = recv_byte;
    xm->is_connected = is_connected;
    xm->is_cancelled = is_cancelled;
    xm->flush = flush_fn;
}

int xmodem_put_ack(xmodem_state *xm) {
    // Silently drops pending input first, so leftover bytes of the acknowledged block are not read
    // later as the start of the next one.
    discard_pending(xm, false);
    int r = send(xm, ACK);
    flush(xm);
    return r;
}

// The 1 ms pause per discarded byte lets the rest of a damaged block arrive and be thrown away
// before the NAK goes out, so the sender's retransmission starts on a clean line.
int xmodem_put_nak(xmodem_state *xm, unsigned block) {
    unsigned dumped = 0;
    while (dumped < XMODEM_MAX_PURGE && connected(xm) && !poll_cancelled(xm)) {
        int c = recv(xm, 0);
        if (c < 0)
            break;
        lprintf(xm, LL_DEBUG, "Block %u: Dumping byte: %02Xh", block, static_cast<unsigned>(c));
        pause_ms(1);
        dumped++;
    }
    if (dumped != 0)
        lprintf(xm, LL_INFO, "Block %u: Dumped %u bytes", block, dumped);
    int r;
    // Past block 1 a plain NAK asks for a resend. For block 0 or 1 the NAK doubles as the mode
    // request, chosen in order of preference: 'G' for streaming, then 'C' for CRC, else NAK for
    // checksum.
    if (block > 1) {
        r = send(xm, NAK);
    } else if (mode_of(xm) & XM_GMODE) {
        lprintf(xm, LL_INFO, "Block %u: Requesting mode: Streaming, 16-bit CRC", block);
        r = send(xm, 'G');
    } else if (mode_of(xm) & XM_CRC) {
        lprintf(xm, LL_INFO, "Block %u: Requesting mode: 16-bit CRC", block);
        r = send(xm, 'C');
    } else {
        lprintf(xm, LL_INFO, "Block %u: Requesting mode: 8-bit Checksum", block);
        r = send(xm, NAK);
    }
    flush(xm);
    return r;
}

int xmodem_cancel(xmodem_state *xm) {
    // Sends nothing and returns 0 if already cancelled or disconnected. Otherwise sets
    // `cancelled`, sends 8 CAN then 10 BS, stops at the first failed send and returns that send's
    // result.
    if (poll_cancelled(xm) || !connected(xm))
        return 0;
    xm->cancelled = true;
    int r = 0;
    for (int i = 0; i < 8 && r == 0 && connected(xm); i++)
        r = send(xm, CAN);
    for (int i = 0; i < 10 && r == 0 && connected(xm); i++)
        r = send(xm, BS);
    flush(xm);
    return r;
}

// Returns 0 with the block's data in buf, or an XM_BLOCK_* code. Each pass reads one header byte,
// for up to max_errors + 1 passes; blocks 0 and 1 wait 3 for it, later blocks 10. buf must hold
// XMODEM_MAX_BLOCK bytes.
int xmodem_get_block(xmodem_state *xm, uint8_t *buf, unsigned block) {
    lprintf(xm, LL_DEBUG, "Requesting data block %u", block);
    bool eot_naked = false;
    bool got_can = false;
    for (uint32_t attempt = 0; attempt <= xm->max_errors; attempt++) {
        if (!connected(xm))
            return XM_BLOCK_BAD;
        int c = recv(xm, block <= 1 ? 3 : 10);
        // End-of-file handshake: outside streaming mode the first EOT is NAKed, and only a second
        // EOT, a timeout or any other byte read right after it counts as the end. eot_naked is
        // cleared on every pass, so only the very next read sees it.
        bool after_eot = eot_naked;
        eot_naked = false;
        if (after_eot && c < 0)
            return XM_BLOCK_EOT;
        // A remote cancel needs two CANs in a row; any other byte resets the count.
        if (c != CAN)
            got_can = false;
        unsigned len;
        switch (c) {
        case SOH: len = 128; break;
        case STX:
            // STX (1024-byte data) is only accepted when max_block_size is the full
            // XMODEM_MAX_BLOCK.
            if (xm->max_block_size < XMODEM_MAX_BLOCK) {
                lprintf(xm, LL_WARNING, "Block %u: 1024-byte blocks not supported", block);
                return XM_BLOCK_BAD;
            }
            len = XMODEM_MAX_BLOCK;
            break;
        case EOT:
            lprintf(xm, LL_DEBUG, "Block %u: EOT received", block);
            if ((mode_of(xm) & XM_GMODE) || after_eot)
                return XM_BLOCK_EOT;
            lprintf(xm, LL_INFO, "NAKing first EOT");
            xmodem_put_nak(xm, block);
            eot_naked = true;
            continue;
        case CAN:
            if (got_can) {
                lprintf(xm, LL_WARNING, "Block %u: Canceled remotely", block);
                return XM_BLOCK_CANCELLED;
            }
            got_can = true;
            lprintf(xm, LL_WARNING, "Block %u: Received CAN  Expected SOH, STX, or EOT", block);
            continue;
        default:
            if (c < 0)
                return XM_BLOCK_NOTHING;
            lprintf(xm, LL_WARNING, "Block %u: Received %s  Expected SOH, STX, or EOT", block,
                    chr(c));
            return after_eot ? XM_BLOCK_EOT : XM_BLOCK_NOTHING;
        }

        // block_size records the received length so the caller knows how much of buf is valid.
        xm->block_size = len;
        int num = recv(xm, xm->byte_timeout);
        int cmp = num < 0 ? -1 : recv(xm, xm->byte_timeout);
        if (num < 0 || cmp < 0 || !connected(xm))
            return XM_BLOCK_BAD;
        for (unsigned i = 0; i < len; i++) {
            int b = recv(xm, xm->byte_timeout);
            if (b < 0)
                return XM_BLOCK_BAD;
            buf[i] = static_cast<uint8_t>(b);
        }
        // The trailer is read according to this side's mode flag, so the sender must be using the
        // mode that was requested. In checksum mode chk2 stays 0 and passes the check below.
        bool crc_mode = (mode_of(xm) & XM_CRC) != 0;
        int chk1 = recv(xm, xm->byte_timeout);
        int chk2 = crc_mode && chk1 >= 0 ? recv(xm, xm->byte_timeout) : 0;
        if (chk1 < 0 || chk2 < 0)
            return XM_BLOCK_BAD;

        // The number byte and its complement always add to 255: block 3 arrives as 3 and 252.
        if (num + cmp != 255) {
            lprintf(xm, LL_WARNING, "Block %u: Block number bit error (0x%02X vs 0x%02x)", block,
                    static_cast<unsigned>(num), static_cast<unsigned>(cmp));
            return XM_BLOCK_BAD;
        }
        if (crc_mode) {
            if (crc16_of(buf, len) != static_cast<uint16_t>(chk1 << 8 | chk2)) {
                lprintf(xm, LL_WARNING, "Block %u: CRC ERROR", block);
                return XM_BLOCK_BAD;
            }
        } else if (sum_of(buf, len) != chk1) {
            lprintf(xm, LL_WARNING, "Block %u: CHECKSUM ERROR", block);
            return XM_BLOCK_BAD;
        }

        // Block numbers wrap at 256: block 256 expects 0 and block 257 expects 1.
        unsigned expected = block & 0xFF;
        if (static_cast<unsigned>(num) == expected)
            return 0;
        lprintf(xm, LL_WARNING, "Block number error (%u received, expected %u)",
                static_cast<unsigned>(num), expected);
        // Plain XMODEM peers may number from 0 when 1 is expected. Asking for block 0 and getting
        // 1 means the sender skipped the YMODEM header; the caller decides what to do with each
        // case.
        if ((mode_of(xm) & XM_XMODEM) && block == 1 && num == 0)
            return XM_BLOCK_GOT_0_FOR_1;
        if (block == 0 && num == 1)
            return XM_BLOCK_GOT_1_FOR_0;
        if (block == 0)
            return XM_BLOCK_BAD;
        // A repeat of the previous block, e.g. 4 while 5 is expected, is ACKed outside streaming
        // mode and then skipped. It uses up one of the passes.
        if (static_cast<unsigned>(num) == ((block - 1) & 0xFF)) {
            // The sender missed our ACK and repeated the previous block.
            if (!(mode_of(xm) & XM_GMODE))
                xmodem_put_ack(xm);
            continue;
        }
        return XM_BLOCK_BAD;
    }
    return XM_BLOCK_BAD;
}

int xmodem_put_block(xmodem_state *xm, const uint8_t *data, size_t len, unsigned block) {
    // SOH marks exactly 128 data bytes; any other length is sent with STX. The block number goes
    // out as its low byte followed by 255 minus that byte, e.g. block 257 sends 1 and 254.
    int r = send(xm, len == 128 ? SOH : STX);
    if (r == 0)
        r = send(xm, static_cast<uint8_t>(block));
    if (r == 0)
        r = send(xm, static_cast<uint8_t>(255 - (block & 0xFF)));
    for (size_t i = 0; i < len && r == 0; i++)
        r = send(xm, data[i]);
    if (r == 0) {
        // The CRC goes out high byte first to match xmodem_get_block. Sending stops at the first
        // failure but the line is still flushed, and the first nonzero result is returned.
        if (mode_of(xm) & XM_CRC) {
            uint16_t crc = crc16_of(data, len);
            r = send(xm, static_cast<uint8_t>(crc >> 8));
            if (r == 0)
                r = send(xm, static_cast<uint8_t>(crc));
        } else {
            r = send(xm, sum_of(data, len));
        }
    }
    flush(xm);
    return r;
}

// Returns ACK, XM_BLOCK_CANCELLED after two CANs in a row (having sent our own cancel), any other
// byte received, or -1 once `attempts` waits have timed out. A CAN followed by a timeout starts a
// fresh attempt with the CAN count reset.
int xmodem_get_ack(xmodem_state *xm, unsigned attempts, unsigned block) {
    int result = -1;
    for (unsigned attempt = 0; attempt < attempts && connected(xm); attempt++) {
        // Streaming mode waits for no ACK: after an optional g_delay pause it makes one poll, and
        // anything but CAN, including silence, counts as ACK.
        if (mode_of(xm) & XM_GMODE) {
            if (xm->g_delay != 0)
                pause_ms(xm->g_delay);
            if (recv(xm, 0) == CAN) {
                lprintf(xm, LL_WARNING, "Block %u: !Canceled remotely", block);
                xmodem_cancel(xm);
                return XM_BLOCK_CANCELLED;
            }
            return ACK;
        }
        bool got_can = false;
        for (;;) {
            int c = recv(xm, xm->ack_timeout);
            if (c == ACK)
                return ACK;
            if (c == CAN) {
                if (got_can) {
                    lprintf(xm, LL_WARNING, "Block %u: !Canceled remotely", block);
                    xmodem_cancel(xm);
                    return XM_BLOCK_CANCELLED;
                }
                got_can = true;
                lprintf(xm, LL_WARNING, "Block %u: !Received %s  Expected ACK", block, chr(c));
                continue;
            }
            if (c >= 0) {
                lprintf(xm, LL_WARNING, "Block %u: !Received %s  Expected ACK", block, chr(c));
                return c;
            }
            result = -1;
            break;
        }
    }
    return result;
}

bool xmodem_get_mode(xmodem_state *xm) {
    lprintf(xm, LL_INFO, "Waiting for transfer mode request...");
    // Clears CRC and streaming first, so a plain NAK leaves checksum mode. A 'C' is honoured only
    // with can_crc, and a 'G' also needs can_g. A refused request, a stray byte or a timeout uses
    // up one of the max_errors + 1 reads, and two CANs in a row abort.
    set_mode(xm, 0, XM_CRC | XM_GMODE);
    bool got_can = false;
    for (uint32_t i = 0; i <= xm->max_errors && connected(xm); i++) {
        int c = recv(xm, xm->recv_timeout);
        if (c == CAN) {
            if (got_can) {
                lprintf(xm, LL_WARNING, "Canceled remotely");
                return false;
            }
            got_can = true;
            lprintf(xm, LL_WARNING, "Received %s  Expected NAK, C, or G", chr(c));
            continue;
        }
        got_can = false;
        switch (c) {
        case NAK: lprintf(xm, LL_INFO, "Receiver requested mode: 8-bit Checksum"); return true;
        case 'C':
            lprintf(xm, LL_INFO, "Receiver requested mode: 16-bit CRC");
            if (xm->can_crc) {
                set_mode(xm, XM_CRC, 0);
                return true;
            }
            break;
        case 'G':
            lprintf(xm, LL_INFO, "Receiver requested mode: Streaming, 16-bit CRC");
            if (xm->can_crc && xm->can_g) {
                set_mode(xm, XM_CRC | XM_GMODE, 0);
                return true;
            }
            break;
        default:
            if (c >= 0)
                lprintf(xm, LL_WARNING, "Received %s  Expected NAK, C, or G", chr(c));
            break;
        }
    }
    lprintf(xm, LL_ERROR, "Failed to get transfer mode request from receiver");
    return false;
}

bool xmodem_put_eot(xmodem_state *xm) {
    unsigned cans = 0;
    // Sends up to max_errors + 1 EOTs and returns true only on an ACK. In non-streaming YMODEM, a
    // NAK to the first EOT is the expected answer and leads straight to the second EOT without a
    // warning. Two CANs end the attempt even if they are not consecutive.
    for (uint32_t attempt = 1; attempt <= xm->max_errors + 1; attempt++) {
        if (!connected(xm) || poll_cancelled(xm))
            break;
        lprintf(xm, LL_INFO, "Sending End-of-Text (EOT) indicator (%u)", attempt);
        discard_pending(xm, true);
        send(xm, EOT);
        flush(xm);
        int c = recv(xm, xm->recv_timeout);
        if (c == ACK)
            return true;
        if (c == NAK && attempt == 1 && (mode_of(xm) & XM_YMODEM) && !(mode_of(xm) & XM_GMODE))
            continue;
        if (c == CAN && ++cans >= 2)
            return false;
        if (c >= 0)
            lprintf(xm, LL_INFO, "Received %s", chr(c));
        lprintf(xm, LL_WARNING, "Expected ACK");
    }
    return false;
}

namespace {

// Builds YMODEM block 0 into hdr (XMODEM_MAX_BLOCK bytes) and returns the block length. The name
// is cut to 1023 bytes and the text to what is left of the block, so that the name's NUL is
// always inside the block; a 128-byte block is used when the name, the text and the text's NUL
// all fit in it.
size_t build_ymodem_header(xmodem_state *xm, const char *path, int64_t size, time_t mtime,
                           uint8_t *hdr) {
    memset(hdr, 0, XMODEM_MAX_BLOCK);
    const char *base = getfname(path);
    size_t name_len = strnlen(base, XMODEM_MAX_BLOCK - 1);
    memcpy(hdr, base, name_len);
    size_t room = XMODEM_MAX_BLOCK - name_len - 1;
    size_t text_len = 0;
    // The text holds the size in decimal, mtime in octal, two zero fields, then the files and
    // bytes still to send, counting this file; e.g. total_files 3 and sent_files 1 give 2. `room >
    // 1` leaves space for at least one character plus its NUL.
    if (room > 1) {
        int n = snprintf(reinterpret_cast<char *>(hdr + name_len + 1), room, "%lu %lo 0 0 %lu %ld",
                         static_cast<unsigned long>(size), static_cast<unsigned long>(mtime),
                         static_cast<unsigned long>(xm->total_files - xm->sent_files),
                         static_cast<long>(xm->total_bytes - xm->sent_bytes));
        // snprintf returns the length it wanted to write, so the count is cut to room - 1 when the
        // text was truncated.
        text_len = n < 0 ? 0 : std::min(static_cast<size_t>(n), room - 1);
    }
    // For example, a 5-byte name and a 25-byte text need 5 + 1 + 25 + 1 = 32 bytes, so a 128-byte
    // block is used.
    return name_len + 1 + text_len + 1 <= 128 ? 128 : XMODEM_MAX_BLOCK;
}

enum class header_result { taken, fell_back, failed };

// Resends block 0 with one ACK wait each time, clearing stray input before every try. If
// fallback_to_xmodem is nonzero and the error count reaches exactly that value on a NAK, 'C' or
// 'G' reply, it switches to XMODEM; e.g. with a value of 2, the second such reply triggers the
// fallback.
header_result send_ymodem_header(xmodem_state *xm, const uint8_t *hdr, size_t len) {
    lprintf(xm, LL_INFO, "Sending YMODEM header block: '%s'", reinterpret_cast<const char *>(hdr));
    xm->errors = 0;
    for (;;) {
        if (poll_cancelled(xm) || !connected(xm))
            break;
        discard_pending(xm, true);
        xmodem_put_block(xm, hdr, len, 0);
        int r = xmodem_get_ack(xm, 1, 0);
        if (r == ACK)
            return header_result::taken;
        xm->errors++;
        if ((r == NAK || r == 'C' || r == 'G') && xm->fallback_to_xmodem != 0 &&
            xm->fallback_to_xmodem == xm->errors) {
            lprintf(xm, LL_NOTICE, "Falling back to XMODEM mode after %u attempts", xm->errors);
            set_mode(xm, 0, XM_YMODEM);
            return header_result::fell_back;
        }
        if (xm->errors > xm->max_errors)
            break;
    }
    if (xm->errors <= xm->max_errors && !xm->cancelled)
        return header_result::taken;
    lprintf(xm, LL_ERROR, "Failed to send header block");
    return header_result::failed;
}

// Sends the file's blocks from block 1; returns the offset reached.
int64_t send_blocks(xmodem_state *xm, FILE *fp, int64_t size, time_t start) {
    uint8_t buf[XMODEM_MAX_BLOCK];
    // Every pass seeks to the current offset, so a retried block rereads the same file bytes. A
    // block size other than 128 or 1024 is reset to 1024.
    xm->errors = 0;
    unsigned block = 1;
    int64_t offset = 0;
    if (xm->block_size != 128 && xm->block_size != XMODEM_MAX_BLOCK)
        xm->block_size = XMODEM_MAX_BLOCK;
    while (offset < size && xm->errors <= xm->max_errors) {
        if (poll_cancelled(xm) || !connected(xm))
            break;
        if (fseeko(fp, offset, SEEK_SET) != 0) {
            lprintf(xm, LL_ERROR, "ERROR %d seeking to file offset %ld", errno,
                    static_cast<long>(offset));
            xm->errors++;
            continue;
        }
        // XMODEM only: when the bytes left fit in a 1024-byte block with at least 128 to spare,
        // the rest goes out in 128-byte blocks. With 896 bytes left this gives seven small blocks;
        // with 900 left one large block is still sent.
        if (!(mode_of(xm) & XM_YMODEM) && xm->block_size > 128 &&
            size - offset <= static_cast<int64_t>(xm->block_size) - 128) {
            lprintf(xm, LL_INFO, "Falling back to 128-byte blocks for end of file");
            xm->block_size = 128;
        }
        // A short final read is padded with 0x1A up to the block size. A short read counts as an
        // error only when it ends before `size`.
        memset(buf, 0x1A, xm->block_size);
        size_t k = fread(buf, 1, xm->block_size, fp);
        if (k < xm->block_size && offset + static_cast<int64_t>(k) < size) {
            lprintf(xm, LL_ERROR, "ERROR %d reading %u bytes at file offset %ld", errno,
                    xm->block_size, static_cast<long>(offset));
            xm->errors++;
            continue;
        }
        // Progress is reported before every send, retries included.
        if (xm->progress != nullptr)
            xm->progress(xm->cbdata, block, offset, size, start);
        xmodem_put_block(xm, buf, xm->block_size, block);
        int r = xmodem_get_ack(xm, 5, block);
        if (r == ACK) {
            // The offset moves by the bytes actually read, so it stops at `size` after a padded
            // final block. `block` keeps counting past 255; only its low byte is sent.
            block++;
            offset += static_cast<int64_t>(k);
            continue;
        }
        xm->errors++;
        lprintf(xm, LL_WARNING, "Block %u: Error #%d at offset %ld", block,
                static_cast<int>(xm->errors), static_cast<long>(offset));
        // On a remote cancel the offset stays below `size`, which makes the caller cancel.
        if (r == XM_BLOCK_CANCELLED)
            break;
        // A third error while still on block 1 with large blocks switches to 128 bytes, for
        // receivers that reject 1024-byte blocks.
        if (xm->errors == 3 && block == 1 && xm->block_size > 128) {
            lprintf(xm, LL_NOTICE, "Block %u: Falling back to 128-byte blocks", block);
            xm->block_size = 128;
        }
    }
    return offset;
}

} // namespace

// A mode request is awaited once per phase: before the header (YMODEM) or the data (XMODEM), and
// again before the data after an acknowledged YMODEM header. After a fallback to XMODEM the
// receiver's answer to block 0 was its request for block 1, so the data follows at once.
bool xmodem_send_file(xmodem_state *xm, const char *path, FILE *fp, time_t *start, uint64_t *sent) {
    if (sent != nullptr)
        *sent = 0;
    time_t started = time(nullptr);
    if (start != nullptr)
        *start = started;
    struct stat st;
    if (fstat(fileno(fp), &st) != 0) {
        lprintf(xm, LL_ERROR, "Failed to fstat file");
        return false;
    }
    // The size is taken once from fstat, so bytes added to the file later are not sent. Zero
    // totals are filled in for a single file, so the header reports this file and its size as what
    // remains.
    int64_t size = st.st_size;
    if (xm->total_files == 0)
        xm->total_files = 1;
    if (xm->total_bytes == 0)
        xm->total_bytes = size;

    if (!xmodem_get_mode(xm)) {
        xmodem_cancel(xm);
        return false;
    }
    if (mode_of(xm) & XM_YMODEM) {
        uint8_t hdr[XMODEM_MAX_BLOCK];
        size_t len = build_ymodem_header(xm, path, size, st.st_mtime, hdr);
        header_result h = send_ymodem_header(xm, hdr, len);
        if (h == header_result::failed) {
            xmodem_cancel(xm);
            return false;
        }
        // After a fallback the second mode request is skipped, because the receiver's answer to
        // block 0 already served as its request.
        if (h == header_result::taken && !xmodem_get_mode(xm)) {
            xmodem_cancel(xm);
            return false;
        }
    }

    // The start time is taken again so progress timing covers only the data phase.
    started = time(nullptr);
    if (start != nullptr)
        *start = started;
    int64_t offset = send_blocks(xm, fp, size, started);
    if (sent != nullptr)
        *sent = static_cast<uint64_t>(offset);
    // Success needs every byte acknowledged, no cancel, a live link and an acknowledged EOT; any
    // other outcome sends a cancel.
    if (offset < size || poll_cancelled(xm) || !connected(xm) || !xmodem_put_eot(xm)) {
        xmodem_cancel(xm);
        return false;
    }
    return true;
}

bool ymodem_parse_header(const uint8_t *block, size_t len, ymodem_header *hdr) {
    // The block is copied, at most 1024 bytes, into a buffer with a NUL after it, so the name
    // search always stops inside the buffer. An empty name (a first byte of NUL) returns false;
    // otherwise the result is true, even if the cleaned name ends up empty.
    memset(hdr, 0, sizeof *hdr);
    len = std::min(len, static_cast<size_t>(XMODEM_MAX_BLOCK));
    char text[XMODEM_MAX_BLOCK + 1];
    memcpy(text, block, len);
    text[len] = '\0';
    size_t name_len = strlen(text);
    if (name_len == 0)
        return false;

    // Only a plain name in the receiver's directory: the base name, no control bytes, never
    // "." or ".." (those leave the name empty for the caller to refuse).
    snprintf(hdr->name, sizeof hdr->name, "%s", getfname(text));
    // Control bytes and DEL become '_', so the name cannot carry terminal or line-control bytes.
    for (char *p = hdr->name; *p != '\0'; p++) {
        unsigned char ch = static_cast<unsigned char>(*p);
        if (ch < 0x20 || ch == 0x7F)
            *p = '_';
    }
    if (strcmp(hdr->name, ".") == 0 || strcmp(hdr->name, "..") == 0)
        hdr->name[0] = '\0';

    // The fields are parsed only when bytes remain after the name's NUL inside `len`. `fields`
    // counts the conversions, e.g. "1000 14" gives 2; sscanf's -1 for text with no fields becomes
    // 0, and a negative size becomes 0.
    if (name_len + 1 < len) {
        long size = 0, bytes_remaining = 0;
        unsigned long mtime = 0, mode = 0, serial = 0;
        unsigned files_remaining = 0;
        int n = sscanf(text + name_len + 1, "%ld %lo %lo %lo %u %ld", &size, &mtime, &mode, &serial,
                       &files_remaining, &bytes_remaining);
        hdr->fields = n < 0 ? 0 : n;
        hdr->size = size > 0 ? size : 0;
        hdr->mtime = static_cast<time_t>(mtime);
        hdr->files_remaining = files_remaining;
        hdr->bytes_remaining = bytes_remaining;
    }
    return true;
}

char *xmodem_ver(char *buf) {
    // Copies four bytes including the NUL, so buf must hold at least four.
    memcpy(buf, "2.0", 4);
    return buf;
}

// Returns the source path as the compiler recorded it.
const char *xmodem_source(void) { return __FILE__; }
