// WebSocket (version 13) framing for the client side: the frame reader for what the server sends,
// the header and mask of what we send, and the check of the server's upgrade answer. Pure
// functions over buffers, so the fuzz target and the tests reach them without a connection.
#ifndef QX_QUILLEX_WS_FRAME_H
#define QX_QUILLEX_WS_FRAME_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ws {

enum : uint8_t { OP_CONT = 0, OP_TEXT = 1, OP_BINARY = 2, OP_CLOSE = 8, OP_PING = 9, OP_PONG = 10 };

// The largest payload a server frame may carry; a longer one ends the connection before anything
// is allocated for it.
inline constexpr uint64_t MAX_PAYLOAD = 1048576;
// Control frames (close, ping, pong) carry at most this many bytes.
inline constexpr uint64_t MAX_CONTROL_PAYLOAD = 125;
// The upgrade answer: at most this many bytes up to and including its blank line, and at most
// this many header lines.
inline constexpr size_t MAX_REPLY = 8191;
inline constexpr size_t MAX_REPLY_LINES = 100;

struct frame {
    uint8_t opcode = 0;
    bool fin = false;
    uint8_t *payload = nullptr; // inside the buffer given to read_frame, unmasked
    size_t length = 0;
    size_t total = 0; // header and payload: how far the next frame starts
};

enum class result { need_more, frame, fail };

// A frame's header as read_header reads it.
struct header {
    uint8_t opcode = 0;
    bool fin = false;
    bool masked = false;
    uint8_t mask[4] = {0, 0, 0, 0};
    uint64_t length = 0; // of the payload, within the bounds below
    size_t size = 0;     // of the header itself (2 to 14 bytes)
};

// Reads the header at the front of buf[0..have): need_more while it is incomplete (when only the
// mask is missing, h->size and h->length are already set; else *h is left as it was); fail with
// *why for the frames read_frame refuses; else frame, with *h filled. The payload is not read.
result read_header(const uint8_t *buf, size_t have, header *h, std::string *why);

// Reads the frame at the front of buf[0..have). need_more: *need gets the bytes the whole frame
// takes when its header is complete (else 0), so the caller can make room; frame: *f describes it
// (a masked payload is unmasked in place); fail: *why says why the connection must end (a frame
// over MAX_PAYLOAD, a control frame over MAX_CONTROL_PAYLOAD or fragmented, an unknown opcode).
result read_frame(uint8_t *buf, size_t have, frame *f, size_t *need, std::string *why);

// Where a frame_stream reads the server's bytes from and hands the data to.
class stream_io {
  public:
    virtual ~stream_io() = default;
    // Reads up to n (at least 1) bytes into dst: the count, 0 when none came within wait_ms, -1
    // when the link ended.
    virtual int read(uint8_t *dst, size_t n, int wait_ms) = 0;
    // As read, for payload of the current data frame: all n bytes are still to come before the
    // frame is whole (and handed over), so the io may let several pieces of them gather before
    // it takes them, instead of waking for each.
    virtual int read_payload(uint8_t *dst, size_t n, int wait_ms) { return read(dst, n, wait_ms); }
    // Contiguous space for data payload, past what was committed: its size, 0 when the stream
    // must end; *where its start. What is written there counts only once committed.
    virtual size_t room(uint8_t **where) = 0;
    // The next n bytes of the room (from where the last commit ended) are data for the reader.
    virtual void commit(size_t n) = 0;
    // A whole control frame (close, ping or pong), unmasked: false ends the stream.
    virtual bool control(uint8_t opcode, const uint8_t *payload, size_t length) = 0;
    // Whether the next read finds bytes at once, known without asking the system: a complete
    // data frame is then held back to go with the next ones.
    virtual bool more_ready() { return false; }
};

// Takes a server's frames apart as the bytes arrive. Headers and control frames pass through a
// small buffer, read `stage_read` bytes at a time; the rest of a data frame's payload is read
// straight into the io's room (with read_payload), with no copy of its own. Commits end where a
// data frame ends (or where the room is full), so the reader gets whole frames as before;
// fragments and text frames are data like binary ones. A complete frame is committed at once
// unless the io has more bytes ready: then frames gather, up to HOLD_MAX bytes, and go in one
// commit (one wake-up of the reader instead of one a frame). Nothing is held while the stream
// waits for the io, and what is held goes before a control frame and before the stream ends.
class frame_stream {
  public:
    frame_stream(stream_io &io, size_t stage_read);
    // Bytes that arrived before the stream starts (those behind the upgrade answer).
    void preload(const uint8_t *data, size_t n);
    // Reads once or takes one frame's step; false when the stream ended: the link ended, the io
    // had no room or refused a control frame, or a frame broke the rules (why() then says how).
    bool step(int wait_ms);
    const std::string &why() const { return why_; }
    // Commits the complete frames held back (the input thread's last call).
    void flush();

    static constexpr size_t HOLD_MAX = 64 * 1024;

  private:
    bool payload_step(int wait_ms);
    // A read of at most n bytes (with read_payload when they are all payload of the current
    // frame); with frames held it does not wait, and when nothing came it commits them first.
    int read_some(uint8_t *dst, size_t n, int wait_ms, bool payload = false);

    stream_io &io_;
    size_t stage_read_;
    std::vector<uint8_t> stage_; // bytes read and not yet taken: [pos_, len_)
    size_t pos_ = 0, len_ = 0;
    uint64_t left_ = 0; // payload of the current data frame still to come
    bool masked_ = false;
    uint8_t mask_[4] = {0, 0, 0, 0};
    size_t offset_ = 0;       // payload bytes of the current frame already taken (for the mask)
    uint8_t *room_ = nullptr; // the uncommitted part of the io's room
    size_t room_size_ = 0;
    size_t used_ = 0; // bytes written at room_ and not committed yet
    size_t held_ = 0; // of which complete frames
    std::string why_;
};

// Writes the header of a masked client frame (FIN set, one frame per message) into out; its size
// (6, 8 or 14).
size_t write_header(uint8_t out[14], uint8_t opcode, uint64_t length, const uint8_t mask[4]);

// XORs n bytes with the mask, as byte i of a payload is masked with mask[(offset + i) % 4].
void apply_mask(uint8_t *p, size_t n, const uint8_t mask[4], size_t offset = 0);

// Sec-WebSocket-Accept for a key: Base64 of the SHA-1 of the key text and the protocol's GUID.
std::string accept_value(const std::string &key);

enum class reply { incomplete, ok, fail };

// Checks the server's answer to the upgrade request, buf[0..len) as received so far. incomplete:
// the blank line has not arrived yet (and the answer is still within its bounds); ok: *body_start
// is where the first frame's bytes begin; fail: *why says why (too large, too many lines, not
// 101, no or a wrong Sec-WebSocket-Accept).
reply check_reply(const char *buf, size_t len, const std::string &expected_accept,
                  size_t *body_start, std::string *why);

} // namespace ws

#endif
