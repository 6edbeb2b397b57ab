// WebSocket framing without a connection: the header sizes of what we send, masking, the accept
// value of the protocol's own example, and the reader's bounds.
#include <gtest/gtest.h>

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

} // namespace
