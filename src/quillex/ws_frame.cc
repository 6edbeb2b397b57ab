// WebSocket framing (ws_frame.h).
#include "quillex/ws_frame.h"

#include <strings.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

#include "quillexcore/checksums.h"

namespace ws {

// Only the first two bytes are needed to learn the header's full size: the 7-bit length field
// picks 2, 4 or 10 bytes, and the mask bit adds 4.
result read_header(const uint8_t *buf, size_t have, header *h, std::string *why) {
    if (have < 2)
        return result::need_more;
    const uint8_t opcode = buf[0] & 0x0F;
    const bool fin = (buf[0] & 0x80) != 0;
    const bool masked = (buf[1] & 0x80) != 0;
    uint64_t length = buf[1] & 0x7F;
    size_t size = 2;
    if (length == 126) {
        if (have < 4)
            return result::need_more;
        // The 16-bit extended length is big-endian: for example, bytes 0x01 0x2C give 300.
        length = uint64_t(buf[2]) << 8 | buf[3];
        size = 4;
    } else if (length == 127) {
        if (have < 10)
            return result::need_more;
        length = 0;
        // The 64-bit length is assembled big-endian. Data frames are then bounded by MAX_PAYLOAD
        // below, so the cast to size_t in the callers cannot truncate.
        for (int i = 0; i < 8; ++i)
            length = length << 8 | buf[2 + i];
        size = 10;
    }
    char text[96];
    switch (opcode) {
    case OP_CONT:
    case OP_TEXT:
    case OP_BINARY:
        if (length > MAX_PAYLOAD) {
            snprintf(text, sizeof text, "Frame too large (%llu bytes), closing",
                     static_cast<unsigned long long>(length));
            *why = text;
            return result::fail;
        }
        break;
    case OP_CLOSE:
    case OP_PING:
    case OP_PONG:
        // A control frame is answered from its own bytes: bounded and whole.
        if (length > MAX_CONTROL_PAYLOAD || !fin) {
            snprintf(text, sizeof text, "Bad control frame 0x%x (%llu bytes%s), closing", opcode,
                     static_cast<unsigned long long>(length), fin ? "" : ", fragmented");
            *why = text;
            return result::fail;
        }
        break;
    default:
        snprintf(text, sizeof text, "Unknown opcode 0x%x, closing", opcode);
        *why = text;
        return result::fail;
    }
    // *h is written only after the opcode checks pass, so on an early need_more or a fail the
    // caller's header keeps its previous values.
    h->opcode = opcode;
    h->fin = fin;
    h->masked = masked;
    h->length = length;
    h->size = masked ? size + 4 : size;
    // Here only the 4 mask bytes can be missing. The caller already sees h->size and h->length,
    // which lets read_frame report the whole frame's size.
    if (have < h->size)
        return result::need_more; // only the mask is missing
    if (masked)
        memcpy(h->mask, buf + size, 4);
    return result::frame;
}

result read_frame(uint8_t *buf, size_t have, frame *f, size_t *need, std::string *why) {
    *need = 0;
    header h;
    const result r = read_header(buf, have, &h, why);
    if (r == result::fail)
        return r;
    // When read_header stopped before filling h, h.size is still the default 0, so *need stays 0.
    // That distinguishes "header incomplete" from "payload incomplete".
    const size_t total = h.size + static_cast<size_t>(h.length);
    if (r == result::need_more || have < total) {
        if (h.size != 0)
            *need = total;
        return result::need_more;
    }
    f->opcode = h.opcode;
    f->fin = h.fin;
    f->payload = buf + h.size;
    f->length = static_cast<size_t>(h.length);
    f->total = total;
    if (h.masked)
        apply_mask(f->payload, f->length, h.mask);
    return result::frame;
}

// The stage holds one read plus room for two maximal headers with control payloads (2 × 139
// bytes). An incomplete header or control frame moved to the front then leaves space for a full
// read behind it.
frame_stream::frame_stream(stream_io &io, size_t stage_read)
    : io_(io), stage_read_(stage_read), stage_(stage_read + 2 * (14 + MAX_CONTROL_PAYLOAD)) {}

void frame_stream::preload(const uint8_t *data, size_t n) {
    if (n == 0)
        return;
    // Bytes that do not fit grow the stage by one read's worth beyond them, so the first step
    // still has room to read into.
    if (n > stage_.size() - len_)
        stage_.resize(len_ + n + stage_read_);
    memcpy(stage_.data() + len_, data, n);
    len_ += n;
}

bool frame_stream::step(int wait_ms) {
    // While a data frame's payload is outstanding, every step continues it. No new header is read
    // until left_ reaches zero.
    if (left_ != 0)
        return payload_step(wait_ms);
    header h;
    const result r = read_header(stage_.data() + pos_, len_ - pos_, &h, &why_);
    if (r == result::fail) {
        flush();
        return false;
    }
    if (r == result::frame) {
        // Unknown opcodes already failed, so below OP_CLOSE means a data opcode (0, 1 or 2). Only
        // its header is consumed here; its payload goes to the io's room through payload_step.
        if (h.opcode < OP_CLOSE) {
            pos_ += h.size;
            left_ = h.length;
            masked_ = h.masked;
            memcpy(mask_, h.mask, 4);
            offset_ = 0;
            return true;
        }
        // A control frame is handled only when it is whole in the stage. Held data frames are
        // committed first, so the reader sees data in the order it arrived.
        const size_t total = h.size + static_cast<size_t>(h.length);
        if (len_ - pos_ >= total) {
            uint8_t *payload = stage_.data() + pos_ + h.size;
            if (h.masked)
                apply_mask(payload, static_cast<size_t>(h.length), h.mask);
            pos_ += total;
            flush();
            return io_.control(h.opcode, payload, static_cast<size_t>(h.length));
        }
    }
    // A header or control frame still incomplete: it moves to the front (it is shorter than the
    // buffer's spare part) and more is read behind it.
    if (pos_ != 0) {
        memmove(stage_.data(), stage_.data() + pos_, len_ - pos_);
        len_ -= pos_;
        pos_ = 0;
    }
    // A read of zero bytes still returns true; only a link end or failure (-1) ends the stream.
    const int got =
        read_some(stage_.data() + len_, std::min(stage_read_, stage_.size() - len_), wait_ms);
    if (got < 0)
        return false;
    len_ += static_cast<size_t>(got);
    return true;
}

// Only complete frames are committed. Any partial next frame written behind them (used_ - held_)
// stays uncommitted, and room_ advances past what was handed over. For example, used_ 300 with
// held_ 200 commits 200 and leaves used_ at 100.
void frame_stream::flush() {
    if (held_ == 0)
        return;
    io_.commit(held_);
    room_ += held_;
    room_size_ -= held_;
    used_ -= held_;
    held_ = 0;
}

int frame_stream::read_some(uint8_t *dst, size_t n, int wait_ms, bool payload) {
    // With frames held back, the read does not wait, so held data is never delayed by a slow link.
    // If nothing arrives, they are committed before the caller's next step waits in full.
    const int wait = held_ != 0 ? 0 : wait_ms;
    const int got = payload ? io_.read_payload(dst, n, wait) : io_.read(dst, n, wait);
    if (got <= 0)
        flush();
    return got;
}

bool frame_stream::payload_step(int wait_ms) {
    // This branch also runs on the first call, when room_size_ and used_ are both 0: it fetches
    // the initial room. A mid-frame full room commits even the partial frame's bytes.
    if (used_ == room_size_) {
        // The room is full in the middle of a frame: what it holds goes to the reader now.
        if (used_ != 0)
            io_.commit(used_);
        used_ = held_ = 0;
        room_size_ = io_.room(&room_);
        if (room_size_ == 0)
            return false;
    }
    uint8_t *dst = room_ + used_;
    size_t n = static_cast<size_t>(std::min<uint64_t>(left_, room_size_ - used_));
    // Payload bytes already read into the stage behind the header are copied first. Only once the
    // stage is drained does the frame read straight into the room. An emptied stage is reset to
    // its start.
    if (pos_ < len_) {
        n = std::min(n, len_ - pos_);
        memcpy(dst, stage_.data() + pos_, n);
        pos_ += n;
        if (pos_ == len_)
            pos_ = len_ = 0;
    } else {
        const int got = read_some(dst, n, wait_ms, true);
        if (got < 0)
            return false;
        n = static_cast<size_t>(got);
    }
    if (masked_)
        apply_mask(dst, n, mask_, offset_);
    offset_ += n;
    used_ += n;
    left_ -= n;
    if (left_ == 0) {
        // The frame is whole: handed over (with those held before it) unless more is ready to
        // go with it, here or in the io; the rest of the room serves the next one.
        held_ = used_;
        // A complete frame is held only while the stage has more bytes or the io reports data
        // ready, and only below HOLD_MAX (64 KiB). Otherwise it is committed now.
        if (held_ >= HOLD_MAX || (pos_ == len_ && !io_.more_ready()))
            flush();
    }
    return true;
}

size_t write_header(uint8_t out[14], uint8_t opcode, uint64_t length, const uint8_t mask[4]) {
    size_t n = 0;
    // 0x80 in the first byte sets FIN. In the second byte it sets the mask bit, which a client
    // frame always carries.
    out[n++] = static_cast<uint8_t>(0x80 | (opcode & 0x0F));
    // The three length forms give header sizes of 6, 8 or 14 with the mask. For example, length
    // 300 writes 126, 0x01, 0x2C.
    if (length <= 125) {
        out[n++] = static_cast<uint8_t>(0x80 | length);
    } else if (length <= 0xFFFF) {
        out[n++] = 0x80 | 126;
        out[n++] = static_cast<uint8_t>(length >> 8);
        out[n++] = static_cast<uint8_t>(length);
    } else {
        out[n++] = 0x80 | 127;
        for (int shift = 56; shift >= 0; shift -= 8)
            out[n++] = static_cast<uint8_t>(length >> shift);
    }
    memcpy(out + n, mask, 4);
    return n + 4;
}

void apply_mask(uint8_t *p, size_t n, const uint8_t mask[4], size_t offset) {
    // rot aligns the mask to the payload's position: with offset 5, rot is mask[1], mask[2],
    // mask[3], mask[0].
    uint8_t rot[4];
    for (int i = 0; i < 4; ++i)
        rot[i] = mask[(offset + static_cast<size_t>(i)) & 3];
    // Eight bytes a step on the bulk: the mask repeats every four, so two copies make a word.
    uint8_t pattern[8];
    memcpy(pattern, rot, 4);
    memcpy(pattern + 4, rot, 4);
    uint64_t word_mask;
    // Both the pattern and the data pass through memory in byte order, so the word XOR gives the
    // same result on either endianness.
    memcpy(&word_mask, pattern, 8);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        w ^= word_mask;
        memcpy(p + i, &w, 8);
    }
    // i counts from the start of this call and steps by 8, a multiple of 4, so the tail can keep
    // indexing rot by i & 3.
    for (; i < n; ++i)
        p[i] ^= rot[i & 3];
}

std::string accept_value(const std::string &key) {
    std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[20];
    SHA1_calc(digest, text.data(), text.size());
    char b64[64];
    int n = b64_encode(b64, sizeof b64, reinterpret_cast<const char *>(digest), sizeof digest);
    // An encoding failure returns an empty string. check_reply then compares the server's value
    // against it.
    return n > 0 ? std::string(b64, static_cast<size_t>(n)) : std::string();
}

reply check_reply(const char *buf, size_t len, const std::string &expected_accept,
                  size_t *body_start, std::string *why) {
    const char *end = nullptr;
    // The blank line is searched for only within the first MAX_REPLY bytes. A longer answer
    // without one fails instead of being scanned further.
    const size_t limit = len < MAX_REPLY ? len : MAX_REPLY;
    for (size_t i = 0; i + 4 <= limit; ++i)
        if (memcmp(buf + i, "\r\n\r\n", 4) == 0) {
            end = buf + i;
            break;
        }
    if (end == nullptr) {
        if (len >= MAX_REPLY) {
            *why = "Upgrade response too large";
            return reply::fail;
        }
        return reply::incomplete;
    }
    *body_start = static_cast<size_t>(end - buf) + 4;
    // Both HTTP/1.1 and HTTP/1.0 with status 101 are accepted. Any other status line is quoted in
    // *why, cut at its CR and at 127 characters, with control bytes shown as '?'.
    if (*body_start < 12 ||
        (memcmp(buf, "HTTP/1.1 101", 12) != 0 && memcmp(buf, "HTTP/1.0 101", 12) != 0)) {
        const char *eol =
            static_cast<const char *>(memchr(buf, '\r', static_cast<size_t>(end - buf) + 1));
        size_t n = eol != nullptr ? static_cast<size_t>(eol - buf) : 0;
        if (n > 127)
            n = 127;
        std::string line(buf, n);
        for (char &c : line)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F)
                c = '?';
        *why = "Upgrade refused: " + line;
        return reply::fail;
    }
    // The header lines after the status line, each up to its CR LF.
    // The status line ends at the first LF, at the latest the one of the blank line's CR LF.
    const char *line =
        static_cast<const char *>(memchr(buf, '\n', static_cast<size_t>(end + 2 - buf))) + 1;
    size_t lines = 0;
    std::string got;
    bool found = false;
    // end + 2 is just past the CR LF that closes the last header line, so the blank line's own CR
    // LF is never read as a header.
    while (line < end + 2) {
        const char *eol =
            static_cast<const char *>(memchr(line, '\n', static_cast<size_t>(end + 2 - line)));
        if (eol == nullptr)
            break;
        if (++lines > MAX_REPLY_LINES) {
            *why = "Upgrade response has too many header lines";
            return reply::fail;
        }
        size_t n = static_cast<size_t>(eol - line);
        if (n > 0 && line[n - 1] == '\r')
            --n;
        static const char name[] = "Sec-WebSocket-Accept";
        const size_t name_len = sizeof name - 1;
        // The name matches case-insensitively, but the colon must follow it directly. Only the
        // first matching line counts; its value is trimmed of spaces and tabs and capped at 127
        // characters.
        if (!found && n > name_len + 1 && strncasecmp(line, name, name_len) == 0 &&
            line[name_len] == ':') {
            const char *v = line + name_len + 1;
            const char *v_end = line + n;
            while (v < v_end && (*v == ' ' || *v == '\t'))
                ++v;
            while (v_end > v && (v_end[-1] == ' ' || v_end[-1] == '\t'))
                --v_end;
            got.assign(v, static_cast<size_t>(v_end - v));
            if (got.size() > 127)
                got.resize(127);
            found = true;
        }
        line = eol + 1;
    }
    if (!found) {
        *why = "No Sec-WebSocket-Accept in response";
        return reply::fail;
    }
    if (got != expected_accept) {
        // Control bytes in the received value are replaced with '?' before it goes into the
        // message.
        for (char &c : got)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F)
                c = '?';
        *why = "Bad Sec-WebSocket-Accept (got " + got + ", expected " + expected_accept + ")";
        return reply::fail;
    }
    return reply::ok;
}

} // namespace ws
