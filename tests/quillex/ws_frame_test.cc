// WebSocket framing without a connection: the header sizes of what we send, masking, the accept
// value of the protocol's own example, the reader's bounds, and the frame stream that reads
// payload straight into the reader's room.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quillex/ws_frame.h"

namespace {

TEST(WsFrame, HeaderSizeFollowsLength) {
    struct Row {
        uint64_t length;
        size_t header;
        uint8_t code;
    };
    const uint8_t mask[4] = {1, 2, 3, 4};
    for (Row r : {Row{0, 6, 0}, Row{125, 6, 125}, Row{126, 8, 126}, Row{65535, 8, 126},
                  Row{65536, 14, 127}}) {
        uint8_t out[14];
        ASSERT_EQ(ws::write_header(out, ws::OP_BINARY, r.length, mask), r.header) << r.length;
        EXPECT_EQ(out[0], 0x82);
        EXPECT_EQ(out[1], 0x80 | r.code);
        EXPECT_EQ(std::vector<uint8_t>(out + r.header - 4, out + r.header),
                  std::vector<uint8_t>(mask, mask + 4));
        // What we write, the reader reads back (with the payload unmasked).
        std::vector<uint8_t> frame(out, out + r.header);
        std::vector<uint8_t> payload(r.length);
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<uint8_t>(i * 7);
        std::vector<uint8_t> masked = payload;
        ws::apply_mask(masked.data(), masked.size(), mask);
        frame.insert(frame.end(), masked.begin(), masked.end());
        ws::frame f;
        size_t need = 0;
        std::string why;
        ASSERT_EQ(ws::read_frame(frame.data(), frame.size(), &f, &need, &why), ws::result::frame);
        EXPECT_EQ(f.total, frame.size());
        EXPECT_EQ(std::vector<uint8_t>(f.payload, f.payload + f.length), payload);
    }
}

TEST(WsFrame, MaskMatchesBytewiseFormAtAnyOffset) {
    const uint8_t mask[4] = {0xA5, 0x0F, 0x33, 0xC1};
    for (size_t offset = 0; offset < 4; ++offset)
        for (size_t n : {0u, 1u, 7u, 8u, 9u, 31u}) {
            std::vector<uint8_t> a(n), b(n);
            for (size_t i = 0; i < n; ++i)
                a[i] = b[i] = static_cast<uint8_t>(i + 1);
            ws::apply_mask(a.data(), n, mask, offset);
            for (size_t i = 0; i < n; ++i)
                b[i] ^= mask[(offset + i) % 4];
            EXPECT_EQ(a, b) << "offset " << offset << " length " << n;
        }
}

TEST(WsFrame, AcceptValueOfTheProtocolExample) {
    EXPECT_EQ(ws::accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsFrame, ReaderBounds) {
    struct Row {
        const char *what;
        std::vector<uint8_t> bytes;
        ws::result result;
        size_t need;
        const char *why;
    };
    const Row rows[] = {
        {"one byte", {0x82}, ws::result::need_more, 0, ""},
        {"16-bit length not yet there", {0x82, 126, 0}, ws::result::need_more, 0, ""},
        {"64-bit length of exactly 1 MiB",
         {0x82, 127, 0, 0, 0, 0, 0, 0x10, 0, 0},
         ws::result::need_more,
         1048576 + 10,
         ""},
        {"64-bit length over 1 MiB",
         {0x82, 127, 0, 0, 0, 0, 0, 0x10, 0, 1},
         ws::result::fail,
         0,
         "Frame too large (1048577 bytes), closing"},
        {"length with the top bit set",
         {0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0},
         ws::result::fail,
         0,
         "Frame too large (9223372036854775808 bytes), closing"},
        {"ping of 126 bytes",
         {0x89, 126, 0, 126},
         ws::result::fail,
         0,
         "Bad control frame 0x9 (126 bytes), closing"},
        {"fragmented close",
         {0x08, 0},
         ws::result::fail,
         0,
         "Bad control frame 0x8 (0 bytes, fragmented), closing"},
        {"reserved opcode", {0x83, 0}, ws::result::fail, 0, "Unknown opcode 0x3, closing"},
        {"masked frame from the server",
         {0x82, 0x82, 1, 2, 3, 4, 'a' ^ 1, 'b' ^ 2},
         ws::result::frame,
         0,
         ""},
    };
    for (const Row &r : rows) {
        std::vector<uint8_t> b = r.bytes;
        ws::frame f;
        size_t need = 0;
        std::string why;
        EXPECT_EQ(ws::read_frame(b.data(), b.size(), &f, &need, &why), r.result) << r.what;
        EXPECT_EQ(need, r.need) << r.what;
        EXPECT_EQ(why, r.why) << r.what;
        if (r.result == ws::result::frame) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(f.payload), f.length), "ab");
        }
    }
}

TEST(WsFrame, UpgradeAnswerChecks) {
    const std::string accept = ws::accept_value("dGhlIHNhbXBsZSBub25jZQ==");
    struct Row {
        std::string reply;
        ws::reply result;
        size_t body;
        const char *why;
    };
    const Row rows[] = {
        {"HTTP/1.1 101 Switching Protocols\r\nsec-websocket-ACCEPT:\t " + accept + " \r\n\r\nabc",
         ws::reply::ok, 0, ""},
        {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + accept,
         ws::reply::incomplete, 0, ""},
        {"HTTP/1.1 200 OK\r\n\r\n", ws::reply::fail, 0, "Upgrade refused: HTTP/1.1 200 OK"},
        {"HTTP/1.1 101 X\r\n\r\n", ws::reply::fail, 0, "No Sec-WebSocket-Accept in response"},
        {"HTTP/1.1 101 X\r\nSec-WebSocket-Accept: nope\r\n\r\n", ws::reply::fail, 0,
         "Bad Sec-WebSocket-Accept (got nope, expected s3pPLMBiTxaQ9kYGzzhZRbK+xOo=)"},
        {"HTTP/1.1 101 X\r\n" + std::string(9000, 'x'), ws::reply::fail, 0,
         "Upgrade response too large"},
    };
    for (const Row &r : rows) {
        size_t body = 0;
        std::string why;
        EXPECT_EQ(ws::check_reply(r.reply.data(), r.reply.size(), accept, &body, &why), r.result)
            << r.reply.substr(0, 60);
        EXPECT_EQ(why, r.why);
        if (r.result == ws::reply::ok) {
            EXPECT_EQ(r.reply.substr(body), "abc");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The frame stream against the whole-buffer reader: the same data, the same control frames and
// the same refusal, however the bytes arrive and however small the room.

// A server frame: FIN set unless `more`, masked when a mask is given, the length in its shortest
// form unless `form` asks for 126 or 127.
std::string server_frame(uint8_t opcode, const std::string &payload, bool more = false,
                         const uint8_t *mask = nullptr, int form = 0) {
    std::string out(1, static_cast<char>((more ? 0 : 0x80) | opcode));
    const uint8_t m = mask != nullptr ? 0x80 : 0;
    const size_t n = payload.size();
    if (form == 127 || (form == 0 && n > 0xFFFF)) {
        out += static_cast<char>(m | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>(static_cast<uint64_t>(n) >> shift);
    } else if (form == 126 || (form == 0 && n > 125)) {
        out += static_cast<char>(m | 126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n);
    } else {
        out += static_cast<char>(m | n);
    }
    std::string body = payload;
    if (mask != nullptr) {
        out.append(reinterpret_cast<const char *>(mask), 4);
        ws::apply_mask(reinterpret_cast<uint8_t *>(body.data()), body.size(), mask);
    }
    return out + body;
}

// What a stream of frames comes to: the data bytes, the control frames ("9:abc") with the count
// of data bytes handed over before each, and the commits (sizes of the pieces handed over).
struct outcome {
    std::string data;
    std::vector<std::string> controls;
    std::vector<size_t> control_at;
    std::vector<size_t> commits;
    std::string why;
};

// Where each complete frame of a stream ends, with the data bytes up to there.
std::vector<std::pair<size_t, size_t>> frame_ends(std::string bytes) {
    std::vector<std::pair<size_t, size_t>> ends;
    size_t pos = 0, data = 0;
    for (;;) {
        ws::frame f;
        size_t need = 0;
        std::string why;
        auto *p = reinterpret_cast<uint8_t *>(bytes.data()) + pos;
        if (ws::read_frame(p, bytes.size() - pos, &f, &need, &why) != ws::result::frame)
            return ends;
        pos += f.total;
        if (f.opcode < ws::OP_CLOSE)
            data += f.length;
        ends.emplace_back(pos, data);
    }
}

// Reads the whole stream with read_frame, frame after frame.
outcome by_whole_frames(std::string bytes) {
    outcome o;
    size_t pos = 0;
    for (;;) {
        ws::frame f;
        size_t need = 0;
        auto *p = reinterpret_cast<uint8_t *>(bytes.data()) + pos;
        ws::result r = ws::read_frame(p, bytes.size() - pos, &f, &need, &o.why);
        if (r != ws::result::frame)
            break;
        const std::string payload(reinterpret_cast<char *>(f.payload), f.length);
        if (f.opcode >= ws::OP_CLOSE) {
            o.controls.push_back(std::to_string(f.opcode) + ":" + payload);
            o.control_at.push_back(o.data.size());
        } else if (f.length != 0) {
            o.data += payload;
            o.commits.push_back(f.length);
        }
        pos += f.total;
    }
    return o;
}

// Serves the bytes in pieces of the given sizes in turn (0: a read that times out), then ends;
// hands out rooms of room_size bytes, each filled with junk first. With `ready`, it says more is
// ready whenever bytes are left (even when the next piece is a time-out). With `ends` (the frame
// ends of the whole stream, whose first `served` bytes were given before), a read that may wait
// or that follows a time-out checks that every data frame served completely was handed over.
class fake_io final : public ws::stream_io {
  public:
    fake_io(std::string bytes, std::vector<size_t> pieces, size_t room_size)
        : bytes_(std::move(bytes)), pieces_(std::move(pieces)), room_(room_size) {}
    int read(uint8_t *dst, size_t n, int wait_ms) override {
        // A read that may wait, or one after a time-out (the stream would spin with frames held).
        if ((wait_ms > 0 || timed_out_) && !ends.empty()) {
            size_t whole = 0;
            for (const auto &[end, data] : ends)
                if (end <= served + pos_)
                    whole = data;
            EXPECT_EQ(got.data.size(), whole) << "a wait with complete frames held back";
        }
        if (pos_ == bytes_.size())
            return -1;
        size_t piece = pieces_[turn_++ % pieces_.size()];
        piece = std::min({piece, n, bytes_.size() - pos_});
        memcpy(dst, bytes_.data() + pos_, piece);
        pos_ += piece;
        timed_out_ = piece == 0;
        return static_cast<int>(piece);
    }
    size_t room(uint8_t **where) override {
        EXPECT_EQ(cursor_, given_) << "room asked for while bytes were uncommitted";
        std::fill(room_.begin(), room_.end(), 0xEE);
        cursor_ = given_ = 0;
        given_ = room_.size();
        *where = room_.data();
        return room_.size();
    }
    void commit(size_t n) override {
        EXPECT_LE(cursor_ + n, given_);
        got.data.append(reinterpret_cast<char *>(room_.data()) + cursor_, n);
        got.commits.push_back(n);
        cursor_ += n;
        // What was committed is the reader's: the stream must not touch it again.
        std::fill(room_.begin(), room_.begin() + std::ptrdiff_t(cursor_), 0xDD);
        given_ = std::max(given_, cursor_);
    }
    bool control(uint8_t opcode, const uint8_t *payload, size_t length) override {
        got.controls.push_back(std::to_string(opcode) + ":" +
                               std::string(reinterpret_cast<const char *>(payload), length));
        got.control_at.push_back(got.data.size());
        return opcode != ws::OP_CLOSE || !stop_at_close;
    }
    bool more_ready() override { return ready && pos_ < bytes_.size(); }
    // Payload reads, noted as where in the whole stream they start and how much they ask for.
    int read_payload(uint8_t *dst, size_t n, int wait_ms) override {
        payload_reads.emplace_back(served + pos_, n);
        const int got_now = read(dst, n, wait_ms);
        if (got_now > 0)
            payload_bytes += static_cast<size_t>(got_now);
        return got_now;
    }

    outcome got;
    std::vector<std::pair<size_t, size_t>> payload_reads;
    size_t payload_bytes = 0;
    bool stop_at_close = false;
    bool ready = false;
    std::vector<std::pair<size_t, size_t>> ends;
    size_t served = 0;

  private:
    std::string bytes_;
    std::vector<size_t> pieces_;
    std::vector<uint8_t> room_;
    size_t pos_ = 0, turn_ = 0, cursor_ = 0, given_ = 0;
    bool timed_out_ = false;
};

// Where the payload of each data frame lies in the stream: [first, second).
std::vector<std::pair<size_t, size_t>> data_payloads(std::string bytes) {
    std::vector<std::pair<size_t, size_t>> spans;
    size_t pos = 0;
    for (;;) {
        ws::frame f;
        size_t need = 0;
        std::string why;
        auto *start = reinterpret_cast<uint8_t *>(bytes.data());
        if (ws::read_frame(start + pos, bytes.size() - pos, &f, &need, &why) != ws::result::frame)
            return spans;
        if (f.opcode < ws::OP_CLOSE) {
            const size_t at = static_cast<size_t>(f.payload - start);
            spans.emplace_back(at, at + f.length);
        }
        pos += f.total;
    }
}

outcome by_stream(const std::string &bytes, size_t preload, const std::vector<size_t> &pieces,
                  size_t room_size, size_t stage_read, bool stop_at_close = false,
                  bool ready = false) {
    fake_io io(bytes.substr(preload), pieces, room_size);
    io.stop_at_close = stop_at_close;
    io.ready = ready;
    if (room_size >= ws::frame_stream::HOLD_MAX + 70000) { // no room ends in the middle of a frame
        io.ends = frame_ends(bytes);
        io.served = preload;
    }
    ws::frame_stream stream(io, stage_read);
    stream.preload(reinterpret_cast<const uint8_t *>(bytes.data()), preload);
    for (int guard = 0; guard < 50000000 && stream.step(100); ++guard) {
    }
    io.got.why = stream.why();
    return io.got;
}

std::string pattern(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(seed + i * 31 + (i >> 8));
    return s;
}

TEST(WsFrameStream, SameAsWholeFramesHoweverTheBytesArrive) {
    const uint8_t mask[4] = {0x3C, 0xA1, 0x07, 0xF0};
    const std::string stream =
        server_frame(ws::OP_BINARY, pattern(1, 'a')) + server_frame(ws::OP_PING, "abc") +
        server_frame(ws::OP_BINARY, "") + server_frame(ws::OP_TEXT, pattern(125, 'b')) +
        server_frame(ws::OP_BINARY, pattern(126, 'c')) +
        server_frame(ws::OP_BINARY, pattern(300, 'd'), false, mask) +
        server_frame(ws::OP_BINARY, pattern(9, 'e'), true) +
        server_frame(ws::OP_PONG, "", false, mask) +
        server_frame(ws::OP_CONT, pattern(5000, 'f'), true, nullptr, 127) +
        server_frame(ws::OP_PING, pattern(125, 'g'), false, mask) +
        server_frame(ws::OP_CONT, pattern(70000, 'h')) +
        server_frame(ws::OP_BINARY, pattern(7, 'i'), false, nullptr, 126) +
        server_frame(ws::OP_BINARY, pattern(2, 'j'), false, mask, 127) +
        server_frame(ws::OP_CLOSE, "\x03\xe8") + server_frame(ws::OP_BINARY, pattern(40, 'k')) +
        server_frame(ws::OP_BINARY, pattern(50, 'l')).substr(0, 20);
    const std::string cut_payload = pattern(18, 'l'); // what arrived of the last frame
    const outcome want = by_whole_frames(stream);
    ASSERT_EQ(want.controls.size(), 4u);
    ASSERT_EQ(want.commits.size(), 10u);
    const std::vector<std::vector<size_t>> piece_sets = {
        {1 << 30}, {1}, {2, 3}, {7, 0, 1, 300}, {13, 0, 5000, 0, 0}};
    // Where the frames' data end: with more ready, commits may take several frames, but each
    // ends where a frame does.
    std::vector<size_t> frame_data_ends;
    size_t sum = 0;
    for (size_t c : want.commits)
        frame_data_ends.push_back(sum += c);
    for (size_t stage_read : {1u, 14u, 256u, 16384u})
        for (size_t room : {1u, 3u, 64u, 1u << 20})
            for (const auto &pieces : piece_sets)
                for (size_t preload : {0u, 3u, 9000u})
                    for (bool ready : {false, true}) {
                        SCOPED_TRACE("stage_read " + std::to_string(stage_read) + ", room " +
                                     std::to_string(room) + ", first piece " +
                                     std::to_string(pieces[0]) + ", preload " +
                                     std::to_string(preload) + (ready ? ", more ready" : ""));
                        const outcome got =
                            by_stream(stream, preload, pieces, room, stage_read, false, ready);
                        EXPECT_EQ(got.controls, want.controls);
                        EXPECT_EQ(got.why, "");
                        if (room >= 70000) {
                            // Whole frames only: a frame is handed over once it is complete, so
                            // the one cut off by the end never is; what came before a control
                            // frame is handed over before it.
                            ASSERT_EQ(got.data.size(), want.data.size());
                            EXPECT_TRUE(got.data == want.data) << "the data differ";
                            EXPECT_EQ(got.control_at, want.control_at);
                            // Nothing ready when a frame ends (no bytes staged behind it
                            // either): each frame goes alone. Else frames may gather, but
                            // every commit ends where a frame does.
                            if (!ready && stage_read == 1 && preload == 0) {
                                EXPECT_EQ(got.commits, want.commits);
                            }
                            size_t at = 0;
                            for (size_t c : got.commits) {
                                at += c;
                                EXPECT_TRUE(std::count(frame_data_ends.begin(),
                                                       frame_data_ends.end(), at) == 1)
                                    << "a commit ends inside a frame, at " << at;
                            }
                            // Everything at once: frames between two control frames go in one
                            // commit (those of 125, 126, 300 and 9 bytes, of 7 and 2).
                            if (ready && pieces[0] == 1u << 30) {
                                EXPECT_EQ(got.commits,
                                          (std::vector<size_t>{1, 560, 5000, 70000, 9, 40}));
                            }
                        } else {
                            // A room full in the middle of a frame is handed over as it is: of
                            // the frame cut off by the end, what filled rooms may have arrived.
                            ASSERT_GE(got.data.size(), want.data.size());
                            EXPECT_TRUE(got.data.compare(0, want.data.size(), want.data) == 0)
                                << "the data differ";
                            EXPECT_TRUE(got.data.substr(want.data.size()) ==
                                        cut_payload.substr(0, got.data.size() - want.data.size()));
                            for (size_t c : got.commits)
                                EXPECT_LE(c, room);
                        }
                    }
}

TEST(WsFrameStream, RefusedFrameEndsTheStreamAfterTheFramesBeforeIt) {
    struct Row {
        const char *what;
        std::string bad;
        const char *why;
    };
    const std::string before =
        server_frame(ws::OP_BINARY, pattern(3000, 'x')) + server_frame(ws::OP_PING, "p");
    const Row rows[] = {
        {"too large", std::string("\x82\x7f\0\0\0\0\0\x10\0\x01", 10),
         "Frame too large (1048577 bytes), closing"},
        {"long ping", server_frame(ws::OP_PING, std::string(126, 'p')),
         "Bad control frame 0x9 (126 bytes), closing"},
        {"fragmented close", server_frame(ws::OP_CLOSE, "", true),
         "Bad control frame 0x8 (0 bytes, fragmented), closing"},
        {"reserved opcode", server_frame(3, "?"), "Unknown opcode 0x3, closing"},
    };
    for (const Row &r : rows)
        for (size_t piece : {1u, 4096u}) {
            SCOPED_TRACE(std::string(r.what) + ", pieces of " + std::to_string(piece));
            // What follows the refused frame never arrives.
            const std::string bytes = before + r.bad + server_frame(ws::OP_BINARY, "after");
            const outcome want = by_whole_frames(bytes);
            ASSERT_EQ(want.why, r.why);
            const outcome got = by_stream(bytes, 0, {piece}, 1 << 20, 256);
            EXPECT_EQ(got.why, r.why);
            EXPECT_TRUE(got.data == want.data) << got.data.size() << " bytes";
            EXPECT_EQ(got.controls, std::vector<std::string>{"9:p"});
        }
}

TEST(WsFrameStream, ControlFrameRefusedByTheIoEndsTheStream) {
    const std::string bytes = server_frame(ws::OP_BINARY, "bye") +
                              server_frame(ws::OP_CLOSE, "\x03\xe8") +
                              server_frame(ws::OP_BINARY, "never");
    for (size_t piece : {1u, 100u}) {
        const outcome got = by_stream(bytes, 0, {piece}, 1 << 20, 256, true);
        EXPECT_EQ(got.data, "bye");
        EXPECT_EQ(got.controls, std::vector<std::string>{"8:\x03\xe8"});
        EXPECT_EQ(got.why, "");
    }
}

TEST(WsFrameStream, PayloadReadsAskOnlyForBytesTheFrameStillMisses) {
    // The io may let payload gather before it takes it (the input thread sleeps briefly instead
    // of waking for each record), which is harmless only while every byte such a read asks for
    // belongs to the frame being read: the frame cannot be handed over before they come anyway.
    // A header, a control frame or the next frame's bytes must come through read, which takes
    // what is there at once. Headers read a byte at a time leave every payload byte to
    // read_payload.
    const uint8_t mask[4] = {0x5A, 0x01, 0xC3, 0x77};
    struct Row {
        const char *what;
        std::string bytes;
        std::vector<size_t> pieces; // as the io serves them; 0 is a read that times out
        size_t room;
    };
    const std::string big = server_frame(ws::OP_BINARY, pattern(70000, 'a'));
    const Row rows[] = {
        // Records of a TLS front: the header comes alone, then the payload in full records.
        {"payload spans records",
         big + server_frame(ws::OP_BINARY, pattern(20000, 'b')),
         {10, 16384, 16384, 0, 16384, 16384, 4864, 4, 20000},
         1 << 20},
        {"ring full in the middle of a frame", big + big, {16406}, 5000},
        {"control frame between fragments",
         server_frame(ws::OP_BINARY, pattern(30000, 'c'), true) +
             server_frame(ws::OP_PING, "between") +
             server_frame(ws::OP_CONT, pattern(30000, 'd'), true, mask) +
             server_frame(ws::OP_PONG, "") + server_frame(ws::OP_CONT, pattern(17000, 'e')),
         {4096, 0},
         1 << 20},
        {"masked, all at once",
         server_frame(ws::OP_BINARY, pattern(40000, 'f'), false, mask),
         {1 << 30},
         1 << 20},
        {"small frames, byte by byte",
         server_frame(ws::OP_TEXT, "hi") + server_frame(ws::OP_BINARY, pattern(300, 'g')) +
             server_frame(ws::OP_BINARY, ""),
         {1},
         1 << 20},
    };
    for (const Row &r : rows)
        for (size_t stage_read : {1u, 14u, 256u}) {
            SCOPED_TRACE(std::string(r.what) + ", stage_read " + std::to_string(stage_read));
            const outcome want = by_whole_frames(r.bytes);
            fake_io io(r.bytes, r.pieces, r.room);
            ws::frame_stream stream(io, stage_read);
            for (int guard = 0; guard < 1000000 && stream.step(100); ++guard) {
            }
            EXPECT_EQ(stream.why(), "");
            EXPECT_TRUE(io.got.data == want.data) << io.got.data.size() << " bytes";
            EXPECT_EQ(io.got.controls, want.controls);
            const auto payloads = data_payloads(r.bytes);
            for (const auto &[at, n] : io.payload_reads) {
                const bool inside =
                    std::any_of(payloads.begin(), payloads.end(), [&](const auto &span) {
                        return at >= span.first && n != 0 && at + n <= span.second;
                    });
                EXPECT_TRUE(inside) << "a payload read of " << n << " bytes at " << at
                                    << " reaches past its frame's payload";
            }
            if (stage_read == 1) {
                EXPECT_EQ(io.payload_bytes, want.data.size());
            } else {
                EXPECT_LE(io.payload_bytes, want.data.size());
            }
        }
}

} // namespace
