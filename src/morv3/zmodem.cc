// ZMODEM framing: byte escaping, the three header forms, data subpackets with CRC-16 or CRC-32,
// header search and decoding, the ZRINIT, ZCRC and ZFIN exchanges, position checks, the names
// used in log lines and the levelled log. Everything goes through the callbacks of zmodem_state.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "morv3/morv3_internal.h"
#include "quillexcore/checksums.h"
#include "quillexcore/files.h"

namespace {

int lprintf(zmodem_state *zm, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

int lprintf(zmodem_state *zm, int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = zmodem_vlprintf(zm, level, fmt, ap);
    va_end(ap);
    return r;
}

const char *chr(int value) { return zmodem_chr(value); }

// One table step each: the CRC is the only per-byte work beside the callbacks.
inline uint16_t crc16_step(uint16_t crc, uint8_t b) {
    return static_cast<uint16_t>((crc << 8) ^ crc16tbl[(crc >> 8) ^ b]);
}
inline uint32_t crc32_step(uint32_t crc, uint8_t b) {
    return (crc >> 8) ^ crc32tbl[(crc ^ b) & 0xFF];
}

bool connected(zmodem_state *zm) {
    return zm->is_connected == nullptr || zm->is_connected(zm->cbdata);
}

// Polls the cancel callback into `cancelled` (the callback's answer replaces the stored flag).
bool poll_cancelled(zmodem_state *zm) {
    if (zm->is_cancelled != nullptr)
        zm->cancelled = zm->is_cancelled(zm->cbdata);
    return zm->cancelled;
}

unsigned long ul(int64_t v) { return static_cast<unsigned long>(v); }

void put_le32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t get_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A short hex header of a type and four zero bytes (or a position).
int send_short_hex(zmodem_state *zm, int type, uint32_t pos) {
    uint8_t hdr[5] = {static_cast<uint8_t>(type)};
    put_le32(hdr + 1, pos);
    return zmodem_send_hex_header(zm, hdr);
}

// ---- Run-based coding ----
//
// The byte-at-a-time operations below (zmodem_tx, zmodem_rx) are the reference. When the caller
// offers send_run, or recv_peek and recv_skip, subpackets are coded a run at a time instead: plain bytes are
// moved in bulk and their CRC is taken over the whole run. The tables here decide the same way
// the byte operations do, so the wire bytes, the results and the log lines stay the same.

// Index of the table that matches the escaping options.
constexpr unsigned escape_options(bool ctrl, bool cr, bool iac) {
    return (ctrl ? 1u : 0u) | (cr ? 2u : 0u) | (iac ? 4u : 0u);
}

// The second byte of b's escape (ZDLE goes first), or 0 when b goes raw: the rules of zmodem_tx.
constexpr uint8_t escape_of(unsigned b, bool ctrl, bool cr, bool iac) {
    if ((b & 0x60) != 0)
        return (b == 0xFF && iac) ? uint8_t(ZRUB1) : uint8_t(0);
    switch (b) {
    case 0x10:
    case 0x11:
    case 0x13:
    case 0x18:
    case 0x90:
    case 0x91:
    case 0x93: return uint8_t(b ^ 0x40);
    case 0x0D:
    case 0x8D: return (cr || ctrl) ? uint8_t(b ^ 0x40) : uint8_t(0);
    default: return ctrl ? uint8_t(b ^ 0x40) : uint8_t(0);
    }
}

struct escape_tables {
    uint8_t t[8][256];
};

constexpr escape_tables make_escape_tables() {
    escape_tables e{};
    for (unsigned o = 0; o < 8; o++)
        for (unsigned b = 0; b < 256; b++)
            e.t[o][b] = escape_of(b, (o & 1) != 0, (o & 2) != 0, (o & 4) != 0);
    return e;
}

constexpr escape_tables k_escape = make_escape_tables();

// Bytes the run decoder leaves to zmodem_rx, which handles them one at a time: ZDLE (the same
// byte as CAN, which is counted), XON and XOFF with or without bit 7 (dropped), the value of ZCAN
// (which ends decoding once a cancel was noticed) and, when control characters must arrive
// escaped, every control character (dropped). Index: escape_ctrl_chars. ZDLE is taken by the run
// decoder only as the start of an ordinary escape, see decode_run.
constexpr bool stops_run(unsigned b, bool ctrl) {
    if (b == ZDLE || b == ZCAN || (b & 0x7F) == XON || (b & 0x7F) == XOFF)
        return true;
    return ctrl && (b & 0x60) == 0;
}

struct stop_tables {
    uint8_t t[2][256];
};

constexpr stop_tables make_stop_tables() {
    stop_tables s{};
    for (unsigned c = 0; c < 2; c++)
        for (unsigned b = 0; b < 256; b++)
            s.t[c][b] = stops_run(b, c != 0) ? 1 : 0;
    return s;
}

constexpr stop_tables k_rx_stop = make_stop_tables();

// CRC registers advanced over a run: the same values as one table step per byte.
inline uint16_t crc16_run(uint16_t crc, const uint8_t *p, size_t n) {
    return icrc16(crc, reinterpret_cast<const char *>(p), n);
}
inline uint32_t crc32_run(uint32_t crc, const uint8_t *p, size_t n) {
    return n == 0 ? crc : ~crc32i(crc, reinterpret_cast<const char *>(p), n);
}

// Encoded bytes of a subpacket gathered for send_run: escapes by table, and hands the gathered
// bytes on whenever the buffer fills and at the end. The first failure sticks (nothing after it
// is sent) and is logged as a failing byte send is.
class run_sender {
  public:
    explicit run_sender(zmodem_state *zm)
        : zm_(zm), esc_(k_escape.t[escape_options(zm->escape_ctrl_chars, zm->escape_cr,
                                                  zm->escape_telnet_iac)]) {}

    void escaped(const uint8_t *p, size_t n) {
        while (n != 0 && err_ == 0) {
            size_t take = std::min(n, (sizeof buf_ - len_) / 2);
            if (take == 0) {
                send_held();
                continue;
            }
            uint8_t *o = buf_ + len_;
            for (size_t i = 0; i < take; i++) {
                uint8_t b = p[i];
                uint8_t e = esc_[b];
                if (e == 0) {
                    *o++ = b;
                } else {
                    o[0] = ZDLE;
                    o[1] = e;
                    o += 2;
                }
            }
            len_ = static_cast<size_t>(o - buf_);
            p += take;
            n -= take;
        }
    }

    void raw(uint8_t b) {
        if (err_ != 0)
            return;
        if (len_ == sizeof buf_)
            send_held();
        if (err_ == 0)
            buf_[len_++] = b;
    }

    int finish() {
        send_held();
        return err_;
    }

  private:
    void send_held() {
        if (err_ != 0 || len_ == 0)
            return;
        int r = zm_->send_run(zm_->cbdata, buf_, len_, zm_->send_timeout);
        if (r == 0) {
            zm_->last_sent = buf_[len_ - 1];
        } else {
            err_ = r;
            lprintf(zm_, LL_ERROR, "%s ERROR: %d", "zmodem_send_raw", r);
        }
        len_ = 0;
    }

    zmodem_state *zm_;
    const uint8_t *esc_;
    uint8_t buf_[8192];
    size_t len_ = 0;
    int err_ = 0;
};

// Decodes, straight from the caller's look-ahead into out (room bytes at most), what zmodem_rx
// would return one byte at a time for the plain bytes and the ordinary escapes (ZDLE and a byte
// of the 0x40 column, ZDLE 'l', ZDLE 'm'); it stops before anything else (a frame end, a byte
// zmodem_rx drops or logs) and leaves that to zmodem_rx. Returns the decoded bytes.
//
// It takes no more raw bytes than rx_polls_due allows, so zmodem_rx polls the link before the
// same byte as when everything goes through it, and never splits an escape across that point.
// CAN counting needs nothing here: an escape's ZDLE counts one CAN and its second byte resets the
// count, and a count left from earlier bytes sends the next byte to zmodem_rx. Without the
// callbacks, or with a receive time-out of 0 (which reads nothing), nothing is decoded here.
size_t decode_run(zmodem_state *zm, uint8_t *out, size_t room) {
    if (zm->recv_peek == nullptr || zm->recv_skip == nullptr || zm->recv_timeout == 0 ||
        zm->n_cans != 0)
        return 0;
    const uint8_t *in = nullptr;
    size_t budget = std::min<size_t>(zm->recv_peek(zm->cbdata, &in), zm->rx_polls_due);
    if (budget == 0 || room == 0)
        return 0;
    const uint8_t *stop = k_rx_stop.t[zm->escape_ctrl_chars ? 1 : 0];
    size_t i = 0, n = 0;
    while (i < budget && n < room) {
        const uint8_t b = in[i];
        if (stop[b] == 0) {
            out[n++] = b;
            i++;
            continue;
        }
        if (b != ZDLE || i + 1 >= budget)
            break;
        const uint8_t x = in[i + 1];
        if ((x & 0x60) == 0x40)
            out[n++] = x ^ 0x40;
        else if (x == ZRUB0)
            out[n++] = 0x7F;
        else if (x == ZRUB1)
            out[n++] = 0xFF;
        else
            break;
        i += 2;
    }
    zm->recv_skip(zm->cbdata, i);
    zm->rx_polls_due -= static_cast<uint32_t>(i);
    return n;
}

const char *const frame_names[] = {
    "ZRQINIT",    "ZRINIT", "ZSINIT", "ZACK",     "ZFILE",    "ZSKIP",   "ZNAK",
    "ZABORT",     "ZFIN",   "ZRPOS",  "ZDATA",    "ZEOF",     "ZFERR",   "ZCRC",
    "ZCHALLENGE", "ZCOMPL", "ZCAN",   "ZFREECNT", "ZCOMMAND", "ZSTDERR",
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Logging and names
// ---------------------------------------------------------------------------------------------

int zmodem_vlprintf(zmodem_state *zm, int level, const char *fmt, va_list ap) {
    if (zm->lputs == nullptr)
        return -1;
    if (zm->log_level != nullptr && level > *zm->log_level)
        return 0;
    char text[1024];
    vsnprintf(text, sizeof text, fmt, ap);
    return zm->lputs(zm->cbdata, level, text);
}

const char *zmodem_chr(int value) {
    // Per thread, so that two engines in one process (a test's sender and receiver) do not share.
    thread_local char buf[25];
    switch (value) {
    case ZM_TIMEOUT: return "TIMEOUT";
    case ZM_ABORTED: return "ABORTED";
    case ZM_SUBPKT_OVERFLOW: return "Subpacket Overflow";
    case ZM_CRC_ERROR: return "CRC ERROR";
    case ZM_INVALID_SUBPKT: return "Invalid Subpacket";
    default: break;
    }
    if (value < 0) {
        snprintf(buf, sizeof buf, "%d", value);
        return buf;
    }
    unsigned b = static_cast<unsigned>(value) & 0xFF;
    if (b <= ZCRC || b == ZCAN)
        return frame_names[b];
    switch (b) {
    case XON: return "XON";
    case XOFF: return "XOFF";
    case ZDLE: return "ZDLE";
    case ZPAD: return "ZPAD";
    case ZBIN: return "ZBIN";
    case ZHEX: return "ZHEX";
    case ZBIN32: return "ZBIN32";
    case ZDLEE: return "ZDLEE";
    case ZCRCE: return "ZCRCE";
    case ZCRCG: return "ZCRCG";
    case ZCRCQ: return "ZCRCQ";
    case ZCRCW: return "ZCRCW";
    case ZRESC: return "ZRESC";
    default: break;
    }
    if (b >= 32 && b <= 126)
        snprintf(buf, sizeof buf, "'%c' (%02Xh)", static_cast<char>(b), b);
    else
        snprintf(buf, sizeof buf, "%u (%02Xh)", b, b);
    return buf;
}

const char *zmodem_frame_desc(int value) {
    thread_local char buf[32];
    switch (value) {
    case ZM_TIMEOUT: return "TIMEOUT";
    case ZM_INVALID_HEADER: return "Invalid Header";
    case ZM_ABORTED: return "Aborted";
    default: break;
    }
    if (value >= 0 && (value & ZM_BAD_SUBPACKET) != 0 && value < 0x100) {
        int type = value & 0x7F;
        if (type <= ZSTDERR)
            snprintf(buf, sizeof buf, "BAD %s", frame_names[type]);
        else
            snprintf(buf, sizeof buf, "BAD Unknown (%08X)", static_cast<unsigned>(value));
        return buf;
    }
    return zmodem_chr(value);
}

uint32_t zmodem_frame_pos(const zmodem_state *zm, int type) {
    switch (type) {
    case ZACK:
    case ZRPOS:
    case ZDATA:
    case ZEOF: return zm->rxd_header_pos;
    default: return 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------------------------

void zmodem_init(zmodem_state *zm, void *cbdata, zmodem_lputs_fn lputs, zmodem_progress_fn progress,
                 zmodem_send_byte_fn send_byte, zmodem_recv_byte_fn recv_byte,
                 zmodem_is_connected_fn is_connected, zmodem_is_cancelled_fn is_cancelled,
                 zmodem_data_waiting_fn data_waiting, zmodem_flush_fn flush) {
    memset(zm, 0, sizeof *zm);
    zm->can_full_duplex = true;
    zm->init_timeout = 10;
    zm->send_timeout = 10;
    zm->recv_timeout = 10;
    zm->crc_timeout = 120;
    zm->max_errors = 9;
    zm->block_size = 1024;
    zm->max_block_size = 1024;
    zm->cbdata = cbdata;
    zm->lputs = lputs;
    zm->progress = progress;
    zm->send_byte = send_byte;
    zm->recv_byte = recv_byte;
    zm->is_connected = is_connected;
    zm->is_cancelled = is_cancelled;
    zm->data_waiting = data_waiting;
    zm->flush = flush;
}

// ---------------------------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------------------------

int zmodem_send_raw(zmodem_state *zm, uint8_t ch) {
    int r = zm->send_byte != nullptr ? zm->send_byte(zm->cbdata, ch, zm->send_timeout) : -1;
    if (r == 0)
        zm->last_sent = ch;
    else
        lprintf(zm, LL_ERROR, "%s ERROR: %d", __func__, r);
    return r;
}

int zmodem_send_esc(zmodem_state *zm, uint8_t ch) {
    int r = zmodem_send_raw(zm, ZDLE);
    return r != 0 ? r : zmodem_send_raw(zm, static_cast<uint8_t>(ch ^ 0x40));
}

// Escaping rules. Most bytes of random data take the first test only.
//
// CR is escaped when escape_cr is set, and also whenever all control characters are to be
// escaped: a receiver that asked for that drops unescaped control bytes, so a CR sent raw would
// be lost and the subpacket could never pass its CRC. A CR right after '@' is escaped in that
// mode too, which keeps "@ CR" sequences away from network command processors.
int zmodem_tx(zmodem_state *zm, uint8_t ch) {
    if ((ch & 0x60) != 0) {
        if (ch == 0xFF && zm->escape_telnet_iac) {
            int r = zmodem_send_raw(zm, ZDLE);
            return r != 0 ? r : zmodem_send_raw(zm, ZRUB1);
        }
        return zmodem_send_raw(zm, ch);
    }
    switch (ch) {
    case 0x10:
    case 0x11:
    case 0x13:
    case 0x18:
    case 0x90:
    case 0x91:
    case 0x93: return zmodem_send_esc(zm, ch);
    case 0x0D:
    case 0x8D:
        if (zm->escape_cr || zm->escape_ctrl_chars)
            return zmodem_send_esc(zm, ch);
        return zmodem_send_raw(zm, ch);
    default:
        if (zm->escape_ctrl_chars)
            return zmodem_send_esc(zm, ch);
        return zmodem_send_raw(zm, ch);
    }
}

int zmodem_send_hex(zmodem_state *zm, uint8_t val) {
    static const char digits[] = "0123456789abcdef";
    int r = zmodem_send_raw(zm, static_cast<uint8_t>(digits[val >> 4]));
    return r != 0 ? r : zmodem_send_raw(zm, static_cast<uint8_t>(digits[val & 0x0F]));
}

int zmodem_send_padded_zdle(zmodem_state *zm) {
    int r = zmodem_send_raw(zm, ZPAD);
    if (r == 0)
        r = zmodem_send_raw(zm, ZPAD);
    if (r == 0)
        r = zmodem_send_raw(zm, ZDLE);
    return r;
}

int zmodem_send_hex_header(zmodem_state *zm, const uint8_t *hdr) {
    int r = zmodem_send_padded_zdle(zm);
    if (r == 0)
        r = zmodem_send_raw(zm, ZHEX);
    uint16_t crc = 0;
    for (int i = 0; i < 5 && r == 0; i++) {
        r = zmodem_send_hex(zm, hdr[i]);
        crc = crc16_step(crc, hdr[i]);
    }
    if (r == 0)
        r = zmodem_send_hex(zm, static_cast<uint8_t>(crc >> 8));
    if (r == 0)
        r = zmodem_send_hex(zm, static_cast<uint8_t>(crc));
    if (r == 0)
        r = zmodem_send_raw(zm, '\r');
    if (r == 0)
        r = zmodem_send_raw(zm, '\n');
    if (r == 0 && hdr[0] != ZACK && hdr[0] != ZFIN)
        r = zmodem_send_raw(zm, XON);
    if (r == 0)
        zmodem_flush(zm);
    return r;
}

int zmodem_send_bin16_header(zmodem_state *zm, const uint8_t *hdr) {
    int r = zmodem_send_padded_zdle(zm);
    if (r == 0)
        r = zmodem_send_raw(zm, ZBIN);
    uint16_t crc = 0;
    for (int i = 0; i < 5 && r == 0; i++) {
        r = zmodem_tx(zm, hdr[i]);
        crc = crc16_step(crc, hdr[i]);
    }
    if (r == 0)
        r = zmodem_tx(zm, static_cast<uint8_t>(crc >> 8));
    if (r == 0)
        r = zmodem_tx(zm, static_cast<uint8_t>(crc));
    return r;
}

int zmodem_send_bin32_header(zmodem_state *zm, const uint8_t *hdr) {
    int r = zmodem_send_padded_zdle(zm);
    if (r == 0)
        r = zmodem_send_raw(zm, ZBIN32);
    uint32_t crc = 0xFFFFFFFF;
    for (int i = 0; i < 5 && r == 0; i++) {
        r = zmodem_tx(zm, hdr[i]);
        crc = crc32_step(crc, hdr[i]);
    }
    crc = ~crc;
    for (int i = 0; i < 4 && r == 0; i++)
        r = zmodem_tx(zm, static_cast<uint8_t>(crc >> (8 * i)));
    return r;
}

int zmodem_send_bin_header(zmodem_state *zm, const uint8_t *hdr) {
    if (zm->can_fcs_32 && !zm->want_fcs_16)
        return zmodem_send_bin32_header(zm, hdr);
    return zmodem_send_bin16_header(zm, hdr);
}

namespace {

// The end of a data subpacket common to both CRC forms: ZDLE and the frame end raw, the XON after
// ZCRCW, the frame state and the flush.
int finish_subpacket(zmodem_state *zm, uint8_t frame_end, int r) {
    if (r != 0)
        return r;
    zm->frame_in_transit = (frame_end == ZCRCG || frame_end == ZCRCQ);
    if (frame_end == ZCRCW)
        r = zmodem_send_raw(zm, XON);
    if (r == 0)
        zmodem_flush(zm);
    return r;
}

// Sends one subpacket: the data, ZDLE, the frame end and the CRC bytes (in wire order), in one
// call through send_run when the link gives it, else a byte at a time.
int send_subpacket(zmodem_state *zm, uint8_t frame_end, const uint8_t *data, size_t len,
                   const uint8_t *crc, size_t crc_len) {
    if (zm->send_run != nullptr) {
        run_sender out(zm);
        out.escaped(data, len);
        out.raw(ZDLE);
        out.raw(frame_end);
        out.escaped(crc, crc_len);
        return finish_subpacket(zm, frame_end, out.finish());
    }
    int r = 0;
    for (size_t i = 0; i < len && r == 0; i++)
        r = zmodem_tx(zm, data[i]);
    if (r == 0)
        r = zmodem_send_raw(zm, ZDLE);
    if (r == 0)
        r = zmodem_send_raw(zm, frame_end);
    for (size_t i = 0; i < crc_len && r == 0; i++)
        r = zmodem_tx(zm, crc[i]);
    return finish_subpacket(zm, frame_end, r);
}

} // namespace

int zmodem_send_data16(zmodem_state *zm, uint8_t frame_end, const uint8_t *data, size_t len) {
    const uint16_t crc = crc16_step(crc16_run(0, data, len), frame_end);
    const uint8_t crcbytes[2] = {static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
    return send_subpacket(zm, frame_end, data, len, crcbytes, 2);
}

int zmodem_send_data32(zmodem_state *zm, uint8_t frame_end, const uint8_t *data, size_t len) {
    const uint32_t crc = ~crc32_step(crc32_run(0xFFFFFFFF, data, len), frame_end);
    uint8_t crcbytes[4];
    put_le32(crcbytes, crc);
    return send_subpacket(zm, frame_end, data, len, crcbytes, 4);
}

int zmodem_send_data_subpkt(zmodem_state *zm, uint8_t frame_end, const uint8_t *data, size_t len) {
    if (zm->can_fcs_32 && !zm->want_fcs_16)
        return zmodem_send_data32(zm, frame_end, data, len);
    return zmodem_send_data16(zm, frame_end, data, len);
}

bool zmodem_end_of_frame(int frame_end) { return frame_end == ZCRCW || frame_end == ZCRCE; }

int zmodem_send_pos_header(zmodem_state *zm, int type, int32_t pos, bool hex) {
    uint8_t hdr[5] = {static_cast<uint8_t>(type)};
    put_le32(hdr + 1, static_cast<uint32_t>(pos));
    lprintf(zm, LL_DEBUG, "%lu %s %s", static_cast<unsigned long>(static_cast<uint32_t>(pos)),
            __func__, zmodem_frame_desc(type));
    return hex ? zmodem_send_hex_header(zm, hdr) : zmodem_send_bin_header(zm, hdr);
}

int zmodem_send_data(zmodem_state *zm, uint8_t frame_end, const uint8_t *data, size_t len) {
    if (!zm->frame_in_transit) {
        lprintf(zm, LL_DEBUG, "%lu %s Start of frame: %s", ul(zm->current_file_pos), __func__,
                chr(frame_end));
        int r =
            zmodem_send_pos_header(zm, ZDATA, static_cast<int32_t>(zm->current_file_pos), false);
        if (r != 0)
            return r;
    }
    return zmodem_send_data_subpkt(zm, frame_end, data, len);
}

int zmodem_send_ack(zmodem_state *zm, uint32_t pos) {
    return zmodem_send_pos_header(zm, ZACK, static_cast<int32_t>(pos), true);
}

int zmodem_send_zfin(zmodem_state *zm) {
    lprintf(zm, LL_NOTICE, "%lu Finishing Session (Sending ZFIN)", ul(zm->current_file_pos));
    return send_short_hex(zm, ZFIN, 0);
}

int zmodem_send_zabort(zmodem_state *zm) {
    lprintf(zm, LL_WARNING, "%lu Aborting Transfer (Sending ZABORT)", ul(zm->current_file_pos));
    return send_short_hex(zm, ZABORT, 0);
}

int zmodem_send_znak(zmodem_state *zm) {
    lprintf(zm, LL_INFO, "%lu Sending ZNAK", ul(zm->current_file_pos));
    return send_short_hex(zm, ZNAK, 0);
}

int zmodem_send_zskip(zmodem_state *zm) {
    lprintf(zm, LL_INFO, "%lu Sending ZSKIP", ul(zm->current_file_pos));
    return send_short_hex(zm, ZSKIP, 0);
}

int zmodem_send_zeof(zmodem_state *zm) {
    lprintf(zm, LL_INFO, "%lu Sending End-of-File (ZEOF) frame", ul(zm->current_file_pos));
    return zmodem_send_pos_header(zm, ZEOF, static_cast<int32_t>(zm->current_file_pos), true);
}

int zmodem_flush(zmodem_state *zm) { return zm->flush != nullptr ? zm->flush(zm) : 0; }

// ---------------------------------------------------------------------------------------------
// Receiving
// ---------------------------------------------------------------------------------------------

int zmodem_recv_raw(zmodem_state *zm) {
    if (zm->recv_timeout == 0) {
        lprintf(zm, LL_WARNING, "%lu %s TIMEOUT (%u seconds)", ul(zm->current_file_pos), __func__,
                0u);
        return ZM_TIMEOUT;
    }
    for (uint32_t attempt = 1; attempt <= zm->recv_timeout; attempt++) {
        int c = zm->recv_byte != nullptr ? zm->recv_byte(zm->cbdata, 1) : -1;
        if (c >= 0) {
            if (c == CAN) {
                if (++zm->n_cans == 5) {
                    zm->cancelled = true;
                    lprintf(zm, LL_WARNING, "%lu Canceled remotely", ul(zm->current_file_pos));
                }
            } else {
                zm->n_cans = 0;
            }
            return c;
        }
        if (poll_cancelled(zm))
            return ZCAN;
        if (!connected(zm))
            return ZM_ABORTED;
        lprintf(zm, LL_DEBUG, "%s Received NO INPUT (attempt %u of %u)", __func__, attempt,
                zm->recv_timeout);
    }
    lprintf(zm, LL_WARNING, "%lu %s TIMEOUT (%u seconds)", ul(zm->current_file_pos), __func__,
            zm->recv_timeout);
    return ZM_TIMEOUT;
}

// ZDLE decoding. Dropped bytes are counted: a remote that sends nothing but flow-control bytes or
// broken escapes gets ZM_TIMEOUT after ZMODEM_MAX_DROPPED of them instead of holding this loop.
int zmodem_rx(zmodem_state *zm) {
    bool escaped = false;
    unsigned dropped = 0;
    for (;;) {
        if (zm->rx_polls_due == 0) {
            zm->rx_polls_due = ZMODEM_RX_POLL_INTERVAL;
            if (!connected(zm) || poll_cancelled(zm))
                return ZM_ABORTED;
        }
        zm->rx_polls_due--;
        if (dropped > ZMODEM_MAX_DROPPED) {
            lprintf(zm, LL_WARNING, "%lu %s dropped %u bytes without a usable one",
                    ul(zm->current_file_pos), __func__, dropped - 1);
            return ZM_TIMEOUT;
        }
        int c = zmodem_recv_raw(zm);
        if (c < 0)
            return c;
        // recv_raw gives ZCAN when the cancel poll said so; it is not a data byte then.
        if (c == ZCAN && zm->cancelled)
            return ZM_ABORTED;
        if (!escaped) {
            if (c == ZDLE) {
                escaped = true;
                continue;
            }
            if ((c & 0x7F) == XON || (c & 0x7F) == XOFF) {
                lprintf(zm, LL_WARNING, "%lu Dropping flow ctrl char: %s", ul(zm->current_file_pos),
                        chr(c));
                dropped++;
                continue;
            }
            if (zm->escape_ctrl_chars && (c & 0x60) == 0) {
                lprintf(zm, LL_WARNING, "%lu Dropping unescaped ctrl char: %s",
                        ul(zm->current_file_pos), chr(c));
                dropped++;
                continue;
            }
            return c;
        }
        switch (c) {
        case ZCRCE:
        case ZCRCG:
        case ZCRCQ:
        case ZCRCW: return ZM_FRAME_END | c;
        case ZRUB0: return 0x7F;
        case ZRUB1: return 0xFF;
        case XON:
        case XOFF:
        case CAN:
        case 0x91:
        case 0x93:
            lprintf(zm, LL_WARNING, "%lu Dropping escaped flow ctrl char: %s",
                    ul(zm->current_file_pos), chr(c));
            dropped++;
            continue;
        default: break;
        }
        if (zm->escape_ctrl_chars && (c & 0x60) == 0) {
            lprintf(zm, LL_WARNING, "%lu Dropping unescaped ctrl char: %s",
                    ul(zm->current_file_pos), chr(c));
            dropped++;
            continue;
        }
        if ((c & 0x60) == 0x40)
            return c ^ 0x40;
        lprintf(zm, LL_WARNING, "%lu Illegal sequence: ZDLE %s", ul(zm->current_file_pos), chr(c));
        escaped = false;
        dropped++;
    }
}

int zmodem_recv_nibble(zmodem_state *zm) {
    int c = zmodem_rx(zm);
    if (c < 0)
        return c;
    c &= 0x7F;
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return ZM_INVALID_HEADER;
}

int zmodem_recv_hex(zmodem_state *zm) {
    int hi = zmodem_recv_nibble(zm);
    if (hi < 0)
        return hi;
    int lo = zmodem_recv_nibble(zm);
    if (lo < 0)
        return lo;
    return hi << 4 | lo;
}

bool zmodem_recv_hex_header(zmodem_state *zm) {
    uint16_t crc = 0;
    for (int i = 0; i < 5; i++) {
        int c = zmodem_recv_hex(zm);
        if (c < 0)
            return false;
        zm->rxd_header[i] = static_cast<uint8_t>(c);
        crc = crc16_step(crc, static_cast<uint8_t>(c));
    }
    int hi = zmodem_recv_hex(zm);
    if (hi < 0)
        return false;
    int lo = zmodem_recv_hex(zm);
    if (lo < 0)
        return false;
    uint16_t rx_crc = static_cast<uint16_t>(hi << 8 | lo);
    if (rx_crc != crc) {
        lprintf(zm, LL_WARNING, "%s CRC ERROR: 0x%hX, expected: 0x%hX", __func__, rx_crc, crc);
        return false;
    }
    int c = zmodem_recv_raw(zm);
    if (c >= 0 && (c & 0x7F) == '\r')
        c = zmodem_recv_raw(zm);
    if (c < 0 || (c & 0x7F) != '\n') {
        lprintf(zm, LL_ERROR, "%s HEX header not terminated with LF: %s", __func__, chr(c));
        return false;
    }
    return true;
}

namespace {

// Reads `n` decoded bytes; a read error or a frame end in their place fails.
int recv_header_bytes(zmodem_state *zm, uint8_t *out, int n) {
    for (int i = 0; i < n; i++) {
        int c = zmodem_rx(zm);
        if (c < 0)
            return c;
        if (c > 0xFF)
            return ZM_INVALID_HEADER;
        out[i] = static_cast<uint8_t>(c);
    }
    return 0;
}

} // namespace

bool zmodem_recv_bin16_header(zmodem_state *zm) {
    uint8_t crcbytes[2];
    int r = recv_header_bytes(zm, zm->rxd_header, 5);
    if (r == 0)
        r = recv_header_bytes(zm, crcbytes, 2);
    if (r != 0) {
        lprintf(zm, LL_WARNING, "%lu %s ERROR: %s", ul(zm->current_file_pos), __func__, chr(r));
        return false;
    }
    uint16_t crc = 0;
    for (uint8_t b : zm->rxd_header)
        crc = crc16_step(crc, b);
    uint16_t rx_crc = static_cast<uint16_t>(crcbytes[0] << 8 | crcbytes[1]);
    if (rx_crc != crc) {
        lprintf(zm, LL_WARNING, "%lu %s CRC ERROR: 0x%hX, expected: 0x%hX",
                ul(zm->current_file_pos), __func__, rx_crc, crc);
        return false;
    }
    return true;
}

bool zmodem_recv_bin32_header(zmodem_state *zm) {
    uint8_t crcbytes[4];
    if (recv_header_bytes(zm, zm->rxd_header, 5) != 0 || recv_header_bytes(zm, crcbytes, 4) != 0)
        return false;
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t b : zm->rxd_header)
        crc = crc32_step(crc, b);
    crc = ~crc;
    uint32_t rx_crc = get_le32(crcbytes);
    if (rx_crc != crc) {
        lprintf(zm, LL_WARNING, "%lu %s CRC ERROR (%08X, expected: %08X)", ul(zm->current_file_pos),
                __func__, rx_crc, crc);
        return false;
    }
    return true;
}

namespace {

// Takes a subpacket's data into buf (runs straight from the look-ahead when the link gives them,
// anything unusual a byte at a time through zmodem_rx) up to its frame end, with the CRC over
// the data and the frame-end byte. Returns the frame-end byte, or a negative result.
template <typename Crc, Crc (*run)(Crc, const uint8_t *, size_t), Crc (*step)(Crc, uint8_t)>
int recv_subpacket(zmodem_state *zm, uint8_t *buf, unsigned capacity, unsigned *count, Crc *crc) {
    int c;
    for (;;) {
        if (size_t n = decode_run(zm, buf + *count, *count < capacity ? capacity - *count : 0)) {
            *crc = run(*crc, buf + *count, n);
            *count += static_cast<unsigned>(n);
        }
        c = zmodem_rx(zm);
        if (c < 0)
            return c;
        if (c & ZM_FRAME_END)
            break;
        if (*count >= capacity) {
            lprintf(zm, LL_ERROR, "%lu Subpacket OVERFLOW (%u >= %u)", ul(zm->current_file_pos),
                    *count, capacity);
            return ZM_SUBPKT_OVERFLOW;
        }
        buf[(*count)++] = static_cast<uint8_t>(c);
        *crc = step(*crc, static_cast<uint8_t>(c));
    }
    const int fe = c & 0xFF;
    *crc = step(*crc, static_cast<uint8_t>(fe));
    return fe;
}

} // namespace

int zmodem_recv_data16(zmodem_state *zm, uint8_t *buf, unsigned capacity, unsigned *count,
                       int *frame_end) {
    *frame_end = ZM_INVALID_SUBPKT;
    uint16_t crc = 0;
    const int fe = recv_subpacket<uint16_t, crc16_run, crc16_step>(zm, buf, capacity, count, &crc);
    if (fe < 0)
        return fe;
    *frame_end = fe;
    uint8_t crcbytes[2];
    int r = recv_header_bytes(zm, crcbytes, 2);
    if (r != 0)
        return r == ZM_INVALID_HEADER ? ZM_CRC_ERROR : r;
    uint16_t rx_crc = static_cast<uint16_t>(crcbytes[0] << 8 | crcbytes[1]);
    if (rx_crc != crc) {
        lprintf(zm, LL_DEBUG,
                "%lu %s CRC ERROR (%04hX, expected: %04hX) Bytes=%u, subpacket type=%s",
                ul(zm->current_file_pos), __func__, rx_crc, crc, *count, chr(fe));
        return ZM_CRC_ERROR;
    }
    zm->ack_file_pos += *count;
    return fe;
}

int zmodem_recv_data32(zmodem_state *zm, uint8_t *buf, unsigned capacity, unsigned *count,
                       int *frame_end) {
    *frame_end = ZM_INVALID_SUBPKT;
    uint32_t crc = 0xFFFFFFFF;
    const int fe = recv_subpacket<uint32_t, crc32_run, crc32_step>(zm, buf, capacity, count, &crc);
    if (fe < 0)
        return fe;
    *frame_end = fe;
    crc = ~crc;
    uint8_t crcbytes[4];
    int r = recv_header_bytes(zm, crcbytes, 4);
    if (r != 0)
        return r == ZM_INVALID_HEADER ? ZM_CRC_ERROR : r;
    uint32_t rx_crc = get_le32(crcbytes);
    if (rx_crc != crc) {
        int inserted = zmodem_crnul_recover(buf, count, capacity, static_cast<uint8_t>(fe), rx_crc);
        if (inserted == 0) {
            lprintf(zm, LL_DEBUG,
                    "%lu %s CRC ERROR (%08X, expected: %08X) Bytes=%u, subpacket type=%s",
                    ul(zm->current_file_pos), __func__, rx_crc, crc, *count, chr(fe));
            return ZM_CRC_ERROR;
        }
        lprintf(zm, LL_WARNING, "%lu CR+NUL recovery: inserted %d NUL byte(s)",
                ul(zm->current_file_pos), inserted);
    }
    zm->ack_file_pos += *count;
    return fe;
}

int zmodem_recv_data(zmodem_state *zm, uint8_t *buf, unsigned capacity, unsigned *count, bool ack,
                     int *frame_end) {
    *count = 0;
    int r = zm->receive_32bit_data ? zmodem_recv_data32(zm, buf, capacity, count, frame_end)
                                   : zmodem_recv_data16(zm, buf, capacity, count, frame_end);
    if (r <= 0) {
        lprintf(zm, LL_WARNING, "%s data subpacket (%u bytes) %s", __func__, *count, chr(r));
        return r;
    }
    lprintf(zm, LL_DEBUG, "%lu Successful receipt of subpacket type: %s (%u bytes)",
            static_cast<unsigned long>(zm->ack_file_pos), chr(r), *count);
    switch (r) {
    case ZCRCQ:
        if (ack)
            zmodem_send_ack(zm, zm->ack_file_pos);
        return 1;
    case ZCRCG: return 1;
    case ZCRCW:
        if (ack)
            zmodem_send_ack(zm, zm->ack_file_pos);
        return 2;
    case ZCRCE: return 2;
    default:
        lprintf(zm, LL_WARNING, "%lu INVALID subpacket type: %s (%u bytes)",
                static_cast<unsigned long>(zm->ack_file_pos), chr(r), *count);
        return ZM_INVALID_SUBPKT;
    }
}

bool zmodem_recv_subpacket(zmodem_state *zm, bool ack, int *frame_end) {
    unsigned count = 0;
    int r = zmodem_recv_data(zm, zm->rx_subpacket, sizeof zm->rx_subpacket, &count, ack, frame_end);
    zm->rx_subpacket_len = count;
    if (r == 1 || r == 2)
        return true;
    lprintf(zm, LL_DEBUG, "%lu %s ERROR: %s (subpacket type: %s, %u bytes)",
            ul(zm->current_file_pos), __func__, chr(r), chr(*frame_end), count);
    zmodem_send_znak(zm);
    return false;
}

namespace {

// Reads a subpacket after a header of `type`; a failure turns the type into type + 0x80.
int header_subpacket(zmodem_state *zm, int type, bool ack) {
    int frame_end = ZM_INVALID_SUBPKT;
    if (zmodem_recv_subpacket(zm, ack, &frame_end))
        return type;
    lprintf(zm, LL_WARNING, "%s bad %s subpacket: %s", "zmodem_recv_header_raw",
            zmodem_frame_desc(type), chr(frame_end));
    return type | ZM_BAD_SUBPACKET;
}

void answer_zfreecnt(zmodem_state *zm) {
    const char *dir =
        zm->download_dir != nullptr && zm->download_dir[0] != '\0' ? zm->download_dir : ".";
    uint64_t space = getfreediskspace(dir, 1);
    zmodem_send_ack(zm, space > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(space));
}

} // namespace

// Header search. Every raw byte read while looking for a header is counted; after
// ZMODEM_MAX_GARBAGE of them the search gives up with ZM_INVALID_HEADER.
int zmodem_recv_header_raw(zmodem_state *zm) {
    zm->rxd_header_len = 0;
    unsigned scanned = 0;
    for (;;) {
        int c;
        do {
            if (scanned++ >= ZMODEM_MAX_GARBAGE) {
                lprintf(zm, LL_WARNING, "%lu %s no header in %u bytes", ul(zm->current_file_pos),
                        __func__, ZMODEM_MAX_GARBAGE);
                return ZM_INVALID_HEADER;
            }
            c = zmodem_recv_raw(zm);
            if (c < 0)
                return c;
            if (poll_cancelled(zm))
                return ZCAN;
        } while ((c & 0x7F) != ZPAD);

        c = zmodem_recv_raw(zm);
        scanned++;
        if (c >= 0 && (c & 0x7F) == ZPAD) {
            c = zmodem_recv_raw(zm);
            scanned++;
        }
        if (c < 0)
            return c;
        if ((c & 0x7F) != ZDLE) {
            lprintf(zm, LL_DEBUG, "%s Expected ZDLE, received: %s", __func__, chr(c));
            continue;
        }

        c = zmodem_rx(zm);
        scanned++;
        if (c < 0) {
            lprintf(zm, LL_WARNING, "%lu %s ERROR: %s", ul(zm->current_file_pos), __func__, chr(c));
            return c;
        }
        bool ok;
        switch (c & 0x7F) {
        case ZHEX:
            zm->receive_32bit_data = false;
            ok = zmodem_recv_hex_header(zm);
            break;
        case ZBIN32:
            zm->receive_32bit_data = true;
            ok = zmodem_recv_bin32_header(zm);
            break;
        case ZBIN:
            zm->receive_32bit_data = false;
            ok = zmodem_recv_bin16_header(zm);
            break;
        default:
            lprintf(zm, LL_ERROR, "%lu %s UNRECOGNIZED header: %s", ul(zm->current_file_pos),
                    __func__, chr(c));
            continue;
        }
        if (!ok)
            return ZM_INVALID_HEADER;
        break;
    }

    zm->rxd_header_len = 5;
    if (poll_cancelled(zm))
        return ZCAN;
    zm->rxd_header_pos = get_le32(zm->rxd_header + 1);
    int type = zm->rxd_header[0];
    switch (type) {
    case ZSINIT:
    case ZCOMMAND: return header_subpacket(zm, type, true);
    case ZFILE: zm->ack_file_pos = 0; return header_subpacket(zm, type, false);
    case ZDATA: zm->ack_file_pos = zm->rxd_header_pos; break;
    case ZCRC: zm->crc_request = zm->rxd_header_pos; break;
    case ZFREECNT: answer_zfreecnt(zm); break;
    default: break;
    }
    return type;
}

int zmodem_recv_header(zmodem_state *zm) {
    int r = zmodem_recv_header_raw(zm);
    switch (r) {
    case ZM_INVALID_HEADER:
        lprintf(zm, LL_WARNING, "%s detected an INVALID HEADER", __func__);
        break;
    case ZM_TIMEOUT: lprintf(zm, LL_WARNING, "%s TIMEOUT", __func__); break;
    default:
        lprintf(zm, LL_DEBUG, "%lu %s frame: %s",
                static_cast<unsigned long>(zmodem_frame_pos(zm, r)), __func__,
                zmodem_frame_desc(r));
        break;
    }
    if (r == ZCAN)
        zm->cancelled = true;
    if (r == ZRINIT)
        zmodem_parse_zrinit(zm);
    return r;
}

void zmodem_recv_purge(zmodem_state *zm, unsigned timeout_secs) {
    if (zm->recv_byte == nullptr)
        return;
    for (unsigned n = 0; n < ZMODEM_MAX_PURGE; n++) {
        int c = zm->recv_byte(zm->cbdata, timeout_secs);
        if (c < 0)
            return;
        lprintf(zm, LL_DEBUG, "Purging data in receive buffer: %s", chr(c));
    }
}

// ---------------------------------------------------------------------------------------------
// Exchanges and checks
// ---------------------------------------------------------------------------------------------

int zmodem_send_zrinit(zmodem_state *zm) {
    uint8_t zf0 = 0;
    if (zm->can_full_duplex)
        zf0 |= 0x01;
    if (!zm->no_streaming)
        zf0 |= 0x02;
    if (zm->can_break)
        zf0 |= 0x04;
    if (!zm->want_fcs_16)
        zf0 |= 0x20;
    if (zm->escape_ctrl_chars)
        zf0 |= 0x40;
    if (zm->escape_8th_bit)
        zf0 |= 0x80;
    if (zm->recv_bufsize == 0 && zm->no_streaming)
        zm->recv_bufsize = zm->max_block_size;
    uint8_t hdr[5] = {ZRINIT, static_cast<uint8_t>(zm->recv_bufsize),
                      static_cast<uint8_t>(zm->recv_bufsize >> 8), 0, zf0};
    return zmodem_send_hex_header(zm, hdr);
}

void zmodem_parse_zrinit(zmodem_state *zm) {
    uint8_t zf0 = zm->rxd_header[4];
    zm->can_full_duplex = (zf0 & 0x01) != 0;
    zm->can_overlap_io = (zf0 & 0x02) != 0;
    zm->can_break = (zf0 & 0x04) != 0;
    zm->can_fcs_32 = (zf0 & 0x20) != 0;
    zm->escape_ctrl_chars = (zf0 & 0x40) != 0;
    zm->escape_8th_bit = (zf0 & 0x80) != 0;
    zm->recv_bufsize = zm->rxd_header[1] + 256u * zm->rxd_header[2];
    lprintf(zm, LL_INFO,
            "Receiver requested mode (0x%02X):\r\n%s-duplex, %s overlap I/O, CRC-%u, Escape: %s",
            zf0, zm->can_full_duplex ? "Full" : "Half", zm->can_overlap_io ? "Can" : "Cannot",
            zm->can_fcs_32 ? 32u : 16u, zm->escape_ctrl_chars ? "ALL" : "Normal");
    if (zm->recv_bufsize != 0)
        lprintf(zm, LL_INFO, "Receiver specified buffer size of: %u", zm->recv_bufsize);
}

int zmodem_get_zrinit(zmodem_state *zm) {
    lprintf(zm, LL_DEBUG, "%s", __func__);
    zmodem_send_raw(zm, 'r');
    zmodem_send_raw(zm, 'z');
    zmodem_send_raw(zm, '\r');
    send_short_hex(zm, ZRQINIT, 0);
    if (zm->data_waiting != nullptr && zm->data_waiting(zm->cbdata, zm->init_timeout))
        return zmodem_recv_header(zm);
    return ZM_TIMEOUT;
}

int zmodem_request_crc(zmodem_state *zm, int32_t length) {
    zmodem_recv_purge(zm, 0);
    return zmodem_send_pos_header(zm, ZCRC, length, true) == 0 ? 1 : 0;
}

bool zmodem_recv_crc(zmodem_state *zm, uint32_t *crc) {
    if (zm->data_waiting == nullptr || !zm->data_waiting(zm->cbdata, zm->crc_timeout)) {
        lprintf(zm, LL_ERROR, "%lu %s Timeout waiting for response (%u seconds)",
                ul(zm->current_file_pos), __func__, zm->crc_timeout);
        return false;
    }
    int r = zmodem_recv_header(zm);
    if (r != ZCRC) {
        lprintf(zm, LL_ERROR, "%lu %s Received %s instead of ZCRC", ul(zm->current_file_pos),
                __func__, zmodem_frame_desc(r));
        return false;
    }
    if (crc != nullptr)
        *crc = zm->crc_request;
    return true;
}

bool zmodem_get_crc(zmodem_state *zm, int32_t length, uint32_t *crc) {
    return zmodem_request_crc(zm, length) != 0 && zmodem_recv_crc(zm, crc);
}

int zmodem_get_zfin(zmodem_state *zm) {
    lprintf(zm, LL_DEBUG, "%s", __func__);
    int r = ZCAN;
    for (uint32_t attempt = 0; attempt < zm->max_errors; attempt++) {
        if (!connected(zm) || poll_cancelled(zm))
            break;
        int s = (attempt % 2 == 0) ? zmodem_send_zfin(zm) : zmodem_send_zabort(zm);
        if (s != 0)
            break;
        r = zmodem_recv_header(zm);
        if (r == ZFIN) {
            zmodem_send_raw(zm, 'O');
            zmodem_send_raw(zm, 'O');
            zmodem_flush(zm);
            return ZFIN;
        }
    }
    return r;
}

bool zmodem_handle_zrpos(zmodem_state *zm, int64_t *pos) {
    int64_t p = zm->rxd_header_pos;
    if (p > zm->current_file_size) {
        lprintf(zm, LL_WARNING, "%lu Received INVALID ZRPOS offset: %u", ul(zm->current_file_pos),
                zm->rxd_header_pos);
        return false;
    }
    if (p != *pos) {
        *pos = p;
        zm->ack_file_pos = zm->rxd_header_pos;
        lprintf(zm, LL_INFO, "%lu Resuming transfer from offset: %lu", ul(zm->current_file_pos),
                ul(p));
    }
    // Only what is already waiting is thrown away. Waiting for a second of silence here would cost
    // a second of dead line per repositioning, which on a noisy link (a receiver asking again every
    // few dozen KiB) stretches a transfer by orders of magnitude.
    zmodem_recv_purge(zm, 0);
    return true;
}

bool zmodem_handle_zack(zmodem_state *zm, uint32_t min, uint32_t max) {
    uint32_t p = zm->rxd_header_pos;
    if (p >= min && p <= max) {
        lprintf(zm, LL_DEBUG, "%lu Received valid ZACK", static_cast<unsigned long>(p));
        zm->ack_file_pos = p;
        return true;
    }
    lprintf(zm, LL_WARNING, "%lu Received INVALID ZACK, offset: %u", ul(zm->current_file_pos), p);
    return false;
}
