// WebSocket (version 13) framing for the client side: the frame reader for what the server sends,
// the header and mask of what we send, and the check of the server's upgrade answer. Pure
// functions over buffers, so the fuzz target and the tests reach them without a connection.
#ifndef QX_QUILLEX_WS_FRAME_H
#define QX_QUILLEX_WS_FRAME_H

#include <cstddef>
#include <cstdint>
#include <string>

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

// Reads the frame at the front of buf[0..have). need_more: *need gets the bytes the whole frame
// takes when its header is complete (else 0), so the caller can make room; frame: *f describes it
// (a masked payload is unmasked in place); fail: *why says why the connection must end (a frame
// over MAX_PAYLOAD, a control frame over MAX_CONTROL_PAYLOAD or fragmented, an unknown opcode).
result read_frame(uint8_t *buf, size_t have, frame *f, size_t *need, std::string *why);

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
