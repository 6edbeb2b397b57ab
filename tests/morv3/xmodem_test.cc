// XMODEM and YMODEM against scripted peers: block format, block reception results, EOT handling,
// repeated blocks and block-number wrap, the sender's padding and end-of-file block, the YMODEM
// header block, the fall-back to XMODEM, streaming (-g) in both directions and the bounded
// parser of a received header. Blocks are built here with an independent CRC.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>

#include "peer_proc.h"
#include "xfer_link.h"
#include "xm_receive.h"
#include "zscript.h"

namespace {

using namespace std::string_literals;

// Builds a block independently of the engine. len 0 picks 128 for up to 128 data bytes, else 1024.
// Data is padded with 0x1A, and the number is taken modulo 256 followed by its complement (block
// 256 gives 0x00, 0xFF). The check is a big-endian CRC-16 or the low byte of the byte sum. A
// 128-byte CRC block is 133 bytes, a 1K one 1029.
std::string xblock(unsigned num, std::string data, bool crc, size_t len = 0) {
    if (len == 0)
        len = data.size() <= 128 ? 128 : 1024;
    data.resize(len, '\x1a');
    std::string b(1, len == 128 ? '\x01' : '\x02');
    b += static_cast<char>(num & 0xFF);
    b += static_cast<char>(255 - (num & 0xFF));
    b += data;
    if (crc) {
        uint16_t c = zs::crc16(data);
        b += static_cast<char>(c >> 8);
        b += static_cast<char>(c & 0xFF);
    } else {
        unsigned sum = 0;
        for (unsigned char ch : data)
            sum += ch;
        b += static_cast<char>(sum & 0xFF);
    }
    return b;
}

// A script-mode link (fd stays -1), so all the engine sends lands in link.sent. The engine reads
// mode through the pointer given at attach, so tests change it between calls.
struct xfix : ::testing::Test {
    xfer_link link;
    xmodem_state xm;
    long mode = XM_XMODEM | XM_CRC;
    uint8_t buf[XMODEM_MAX_BLOCK];
    void SetUp() override { attach_xmodem(&xm, &mode, &link); }
    // The first n bytes of buf as a string.
    std::string data(size_t n) const { return std::string(reinterpret_cast<const char *>(buf), n); }
};

TEST_F(xfix, put_block_formats) {
    std::string d(128, 'a');
    ASSERT_EQ(xmodem_put_block(&xm, reinterpret_cast<const uint8_t *>(d.data()), 128, 1), 0);
    EXPECT_EQ(link.sent, xblock(1, d, true));
    EXPECT_EQ(link.sent.substr(0, 3), "\x01\x01\xfe");
    link.sent.clear();
    mode = XM_XMODEM;
    // Block 256 wraps to number 0. The checksum form is 3 + 128 + 1 bytes, the last being 128 *
    // 'a' modulo 256.
    ASSERT_EQ(xmodem_put_block(&xm, reinterpret_cast<const uint8_t *>(d.data()), 128, 256), 0);
    EXPECT_EQ(link.sent.substr(0, 3), "\x01\x00\xff"s);
    EXPECT_EQ(link.sent.size(), 3u + 128u + 1u);
    EXPECT_EQ(static_cast<uint8_t>(link.sent.back()), (128u * 'a') & 0xFF);
    link.sent.clear();
    mode = XM_XMODEM | XM_CRC;
    std::string k(1024, 'k');
    ASSERT_EQ(xmodem_put_block(&xm, reinterpret_cast<const uint8_t *>(k.data()), 1024, 2), 0);
    EXPECT_EQ(link.sent, xblock(2, k, true));
}

TEST_F(xfix, good_blocks_of_both_sizes) {
    link.feed(xblock(1, "first", true) + xblock(2, std::string(1024, 'x'), true));
    EXPECT_EQ(xmodem_get_block(&xm, buf, 1), 0);
    // block_size follows each received block, and the 0x1A padding of the short first block stays
    // in buf.
    EXPECT_EQ(xm.block_size, 128u);
    EXPECT_EQ(data(6), "first\x1a");
    EXPECT_EQ(xmodem_get_block(&xm, buf, 2), 0);
    EXPECT_EQ(xm.block_size, 1024u);
    EXPECT_EQ(data(1024), std::string(1024, 'x'));
}

// One row: the script fed to xmodem_get_block while it expects expect_block, and the result,
// replies and log that must follow.
struct block_case {
    const char *name;
    long mode;
    unsigned expect_block;
    std::vector<std::string> chunks;
    int result;
    std::string sent; // what the receiver sends meanwhile
    const char *log;  // a log text that must appear, or nullptr
};

class xmodem_get_block_cases : public ::testing::TestWithParam<block_case> {};

TEST_P(xmodem_get_block_cases, result) {
    const block_case &c = GetParam();
    xfer_link link;
    xmodem_state xm;
    long mode = c.mode;
    attach_xmodem(&xm, &mode, &link);
    for (const auto &ch : c.chunks)
        link.feed(ch);
    uint8_t buf[XMODEM_MAX_BLOCK];
    EXPECT_EQ(xmodem_get_block(&xm, buf, c.expect_block), c.result);
    EXPECT_EQ(link.sent, c.sent);
    if (c.log != nullptr) {
        EXPECT_TRUE(link.has_log(c.log)) << link.log_text();
    }
}

// Zeroing the complement byte at index 2 makes it disagree with number 3.
std::string bad_complement() {
    std::string b = xblock(3, "x", true);
    b[2] = 0x00;
    return b;
}
// Byte 10 is data byte 7, part of the padding; flipping a bit there breaks the CRC.
std::string bad_crc() {
    std::string b = xblock(3, "x", true);
    b[10] ^= 1;
    return b;
}
// The same flip against the one-byte sum.
std::string bad_sum() {
    std::string b = xblock(3, "x", false);
    b[10] ^= 1;
    return b;
}

// In these rows, a lone EOT is NAKed once and accepted on repetition or on silence, except when
// streaming, where the first is taken. One CAN is only logged; two cancel. A repeat of the
// previous block, or of the header while YMODEM expects block 1, is ACKed and skipped. Expecting
// block 256 accepts number 0.
INSTANTIATE_TEST_SUITE_P(
    table, xmodem_get_block_cases,
    ::testing::Values(
        block_case{"checksum_block", XM_XMODEM, 3, {xblock(3, "x", false)}, 0, "", nullptr},
        block_case{"checksum_error",
                   XM_XMODEM,
                   3,
                   {bad_sum()},
                   XM_BLOCK_BAD,
                   "",
                   "Block 3: CHECKSUM ERROR"},
        block_case{"crc_error",
                   XM_XMODEM | XM_CRC,
                   3,
                   {bad_crc()},
                   XM_BLOCK_BAD,
                   "",
                   "Block 3: CRC ERROR"},
        block_case{"complement_error",
                   XM_XMODEM | XM_CRC,
                   3,
                   {bad_complement()},
                   XM_BLOCK_BAD,
                   "",
                   "Block 3: Block number bit error (0x03 vs 0x00)"},
        block_case{"first_eot_nakked_second_taken",
                   XM_XMODEM | XM_CRC,
                   5,
                   {"\x04", "\x04"},
                   XM_BLOCK_EOT,
                   "\x15",
                   "NAKing first EOT"},
        block_case{"nakked_eot_then_silence_taken",
                   XM_XMODEM | XM_CRC,
                   5,
                   {"\x04"},
                   XM_BLOCK_EOT,
                   "\x15",
                   nullptr},
        block_case{"streaming_takes_first_eot",
                   XM_YMODEM | XM_CRC | XM_GMODE,
                   5,
                   {"\x04"},
                   XM_BLOCK_EOT,
                   "",
                   nullptr},
        block_case{"two_cans",
                   XM_XMODEM | XM_CRC,
                   5,
                   {"\x18\x18"},
                   XM_BLOCK_CANCELLED,
                   "",
                   "Block 5: Canceled remotely"},
        block_case{"one_can_then_block",
                   XM_XMODEM | XM_CRC,
                   5,
                   {"\x18", xblock(5, "y", true)},
                   0,
                   "",
                   "Block 5: Received CAN  Expected SOH, STX, or EOT"},
        block_case{"silence", XM_XMODEM | XM_CRC, 5, {}, XM_BLOCK_NOTHING, "", nullptr},
        block_case{"stray_byte",
                   XM_XMODEM | XM_CRC,
                   5,
                   {"Z"},
                   XM_BLOCK_NOTHING,
                   "",
                   "Block 5: Received 'Z' (5Ah)  Expected SOH, STX, or EOT"},
        block_case{"repeat_of_previous_is_acked",
                   XM_XMODEM | XM_CRC,
                   2,
                   {xblock(1, "old", true), xblock(2, "new", true)},
                   0,
                   "\x06",
                   "Block number error (1 received, expected 2)"},
        block_case{"number_wraps_after_255",
                   XM_XMODEM | XM_CRC,
                   256,
                   {xblock(0, "w", true)},
                   0,
                   "",
                   nullptr},
        block_case{"block_1_for_header",
                   XM_YMODEM | XM_CRC,
                   0,
                   {xblock(1, "x", true)},
                   XM_BLOCK_GOT_1_FOR_0,
                   "",
                   nullptr},
        block_case{"header_for_block_1_in_xmodem",
                   XM_XMODEM | XM_CRC,
                   1,
                   {xblock(0, "h", true)},
                   XM_BLOCK_GOT_0_FOR_1,
                   "",
                   nullptr},
        block_case{"header_repeat_in_ymodem_is_acked",
                   XM_YMODEM | XM_CRC,
                   1,
                   {xblock(0, "h", true), xblock(1, "d", true)},
                   0,
                   "\x06",
                   nullptr},
        block_case{"other_number_for_header",
                   XM_YMODEM | XM_CRC,
                   0,
                   {xblock(5, "x", true)},
                   XM_BLOCK_BAD,
                   "",
                   nullptr},
        block_case{"other_number",
                   XM_XMODEM | XM_CRC,
                   7,
                   {xblock(9, "x", true)},
                   XM_BLOCK_BAD,
                   "",
                   nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(xfix, one_k_blocks_refused_when_limited) {
    // With max_block_size 128, a 1K block is refused as bad.
    xm.max_block_size = 128;
    link.feed(xblock(1, std::string(1024, 'x'), true));
    EXPECT_EQ(xmodem_get_block(&xm, buf, 1), XM_BLOCK_BAD);
    EXPECT_TRUE(link.has_log("Block 1: 1024-byte blocks not supported"));
}

// The request byte depends on mode and block: a streaming header request is G, a CRC request for
// block 1 is C, and checksum mode or any later block gets a NAK.
TEST_F(xfix, mode_requests_follow_the_mode_word) {
    struct {
        long mode;
        unsigned block;
        std::string sent;
    } cases[] = {{XM_YMODEM | XM_CRC | XM_GMODE, 0, "G"},
                 {XM_XMODEM | XM_CRC, 1, "C"},
                 {XM_XMODEM, 1, "\x15"},
                 {XM_XMODEM | XM_CRC, 2, "\x15"}};
    for (const auto &c : cases) {
        link.sent.clear();
        mode = c.mode;
        xmodem_put_nak(&xm, c.block);
        EXPECT_EQ(link.sent, c.sent) << c.mode << " " << c.block;
    }
}

// Pending input is read away before the NAK, and the dumped bytes count in bytes_received.
TEST_F(xfix, nak_discards_what_is_pending_first) {
    link.feed("junk");
    xmodem_put_nak(&xm, 4);
    EXPECT_EQ(link.sent, "\x15");
    EXPECT_TRUE(link.has_log("Block 4: Dumped 4 bytes"));
    EXPECT_EQ(link.bytes_received, 4u);
}

TEST_F(xfix, cancel_sends_eight_can_and_ten_bs) {
    xmodem_cancel(&xm);
    EXPECT_EQ(link.sent, std::string(8, '\x18') + std::string(10, '\x08'));
    EXPECT_TRUE(xm.cancelled);
}

// Once the host has cancelled, nothing more goes out.
TEST_F(xfix, cancel_after_host_cancel_sends_nothing) {
    link.cancel = true;
    xmodem_cancel(&xm);
    EXPECT_EQ(link.sent, "");
}

// Each case starts with CRC and streaming set and keeps only what the answer selects: a NAK clears
// both, C keeps CRC, G keeps both. Without can_crc the C is passed over and the following NAK
// taken. Two CANs, or a stray byte followed by the script's silence, fail with max_errors 2.
TEST_F(xfix, mode_request_answers) {
    struct {
        std::vector<std::string> chunks;
        bool can_crc;
        bool ok;
        long mode;
    } cases[] = {{{"\x15"}, true, true, 0},
                 {{"C"}, true, true, XM_CRC},
                 {{"G"}, true, true, XM_CRC | XM_GMODE},
                 {{"C", "\x15"}, false, true, 0},
                 {{"\x18", "\x18"}, true, false, 0},
                 {{"x"}, true, false, 0}};
    for (auto &c : cases) {
        xfer_link l;
        xmodem_state x;
        long m = XM_XMODEM | XM_CRC | XM_GMODE;
        attach_xmodem(&x, &m, &l);
        x.max_errors = 2;
        x.can_crc = c.can_crc;
        for (auto &ch : c.chunks)
            l.feed(ch);
        EXPECT_EQ(xmodem_get_mode(&x), c.ok);
        if (c.ok) {
            EXPECT_EQ(m & (XM_CRC | XM_GMODE), c.mode);
        }
    }
}

// The empty first chunk hides the NAK from reads that don't wait. The NAKed EOT goes out again at
// once, and the ACK ends it without an error log.
TEST_F(xfix, eot_nakked_once_in_ymodem_is_sent_again_at_once) {
    mode = XM_YMODEM | XM_CRC;
    link.feed("");
    link.feed("\x15");
    link.feed("\x06");
    EXPECT_TRUE(xmodem_put_eot(&xm));
    EXPECT_EQ(link.sent, "\x04\x04");
    EXPECT_FALSE(link.has_log("Expected ACK"));
}

// With no answer at all, two EOTs go out before it gives up.
TEST_F(xfix, eot_without_answer_fails) {
    xm.max_errors = 1;
    xm.recv_timeout = 1;
    EXPECT_FALSE(xmodem_put_eot(&xm));
    EXPECT_EQ(link.sent, "\x04\x04");
}

// Files get a fixed mtime, so the time field in the YMODEM header is predictable.
struct send_fix : xfix {
    temp_dir tmp;
    std::string make(const std::string &name, const std::string &contents,
                     time_t mtime = 1234567890) {
        std::string path = tmp / name;
        write_file(path, contents);
        utimbuf t{mtime, mtime};
        utime(path.c_str(), &t);
        return path;
    }
    bool send(const std::string &path) {
        FILE *fp = fopen(path.c_str(), "rb");
        uint64_t sent = 0;
        bool ok = xmodem_send_file(&xm, path.c_str(), fp, nullptr, &sent);
        fclose(fp);
        return ok;
    }
};

// 1030 bytes in XMODEM-1K: a 1K block, then the last 6 bytes in a padded 128-byte block.
TEST_F(send_fix, xmodem_1k_ends_with_a_128_byte_block) {
    std::string contents = random_bytes(1030, 21);
    std::string path = make("x.bin", contents);
    // C answers the mode request; the three ACKs cover the 1K block, the 128-byte tail block and
    // the EOT.
    for (const char *c : {"C", "\x06", "\x06", "\x06"})
        link.feed(c);
    EXPECT_TRUE(send(path));
    std::string expected =
        xblock(1, contents.substr(0, 1024), true) + xblock(2, contents.substr(1024), true) + "\x04";
    EXPECT_TRUE(link.sent == expected);
    EXPECT_TRUE(link.has_log("Falling back to 128-byte blocks for end of file"));
}

TEST_F(send_fix, checksum_mode_when_receiver_naks) {
    std::string path = make("s.bin", "short");
    // A NAK as the first answer selects checksum mode, so the block ends in a one-byte sum.
    for (const char *c : {"\x15", "\x06", "\x06"})
        link.feed(c);
    EXPECT_TRUE(send(path));
    EXPECT_TRUE(link.sent == xblock(1, "short", false) + "\x04");
}

TEST_F(send_fix, ymodem_header_of_short_name_fits_128) {
    mode = XM_YMODEM;
    std::string path = make("y.txt", "hello");
    // C and ACK for the header, then C and ACK for the data block, and an ACK for the EOT.
    for (const char *c : {"C", "\x06", "C", "\x06", "\x06"})
        link.feed(c);
    EXPECT_TRUE(send(path));
    // 1234567890 = 011145401322
    std::string header = "y.txt\0"
                         "5 11145401322 0 0 1 5"s;
    std::string expected = xblock(0, header, true);
    // The engine pads the header with NUL instead of 0x1A. The reference block's fill is replaced,
    // and its CRC at indexes 131 and 132 is recomputed over the 128 data bytes.
    expected.replace(3 + header.size(), 128 - header.size(), 128 - header.size(), '\0');
    uint16_t crc = zs::crc16(expected.substr(3, 128));
    expected[131] = static_cast<char>(crc >> 8);
    expected[132] = static_cast<char>(crc & 0xFF);
    EXPECT_EQ(link.sent.substr(0, 133), expected);
    // YMODEM sends whole 1K blocks to the end; the receiver cuts the file to the header's size.
    EXPECT_TRUE(link.sent.substr(133) == xblock(1, "hello", true, 1024) + "\x04");
}

TEST_F(send_fix, ymodem_header_of_long_name_takes_1k) {
    mode = XM_YMODEM;
    std::string name(120, 'n');
    std::string path = make(name, "hello");
    for (const char *c : {"C", "\x06", "C", "\x06", "\x06"})
        link.feed(c);
    EXPECT_TRUE(send(path));
    // A 120-byte name plus its NUL and the fields does not fit 128 bytes, so the header goes as a
    // 1K block and the data starts at 1029.
    ASSERT_GT(link.sent.size(), 1029u);
    EXPECT_EQ(link.sent[0], '\x02');
    EXPECT_EQ(link.sent.substr(3, 121), name + '\0');
    EXPECT_TRUE(link.sent.substr(1029) == xblock(1, "hello", true, 1024) + "\x04");
}

TEST_F(send_fix, falls_back_to_xmodem_after_header_refusals) {
    mode = XM_YMODEM | XM_CRC;
    // Four C answers and no ACK until the data: three header blocks go out, then the file follows
    // as XMODEM and the YMODEM bit is cleared in mode.
    xm.fallback_to_xmodem = 3;
    std::string contents(100, 'q');
    std::string path = make("f.bin", contents);
    for (const char *c : {"C", "C", "C", "C", "\x06", "\x06"})
        link.feed(c);
    EXPECT_TRUE(send(path));
    EXPECT_TRUE(link.has_log("Falling back to XMODEM mode after 3 attempts"));
    EXPECT_EQ(mode & XM_YMODEM, 0);
    // Three header blocks of 128 bytes, then the data as XMODEM (a 128-byte block) and EOT.
    ASSERT_EQ(link.sent.size(), 3u * 133u + 133u + 1u);
    EXPECT_EQ(link.sent.substr(3 * 133), xblock(1, contents, true) + "\x04");
}

TEST_F(send_fix, third_error_on_block_1_switches_to_128_byte_blocks) {
    std::string contents = random_bytes(2000, 22);
    std::string path = make("e.bin", contents);
    // Three NAKs refuse the 1K block 1, and after the third it starts again at block 1 with
    // 128-byte blocks. 2000 bytes make 16 of them (15 full, one holding 80 bytes), which with the
    // EOT take 17 ACKs.
    for (const char *c : {"C", "\x15", "\x15", "\x15"})
        link.feed(c);
    for (int i = 0; i < 17; i++)
        link.feed("\x06"); // 16 blocks of 128 bytes and the EOT
    EXPECT_TRUE(send(path));
    EXPECT_TRUE(link.has_log("Block 1: Falling back to 128-byte blocks"));
    std::string one_k = xblock(1, contents.substr(0, 1024), true);
    ASSERT_GT(link.sent.size(), 3 * one_k.size() + 133);
    EXPECT_EQ(link.sent.substr(0, 3 * one_k.size()), one_k + one_k + one_k);
    EXPECT_EQ(link.sent.substr(3 * one_k.size(), 133), xblock(1, contents.substr(0, 128), true));
}

TEST_F(send_fix, streaming_sender_waits_for_no_block_acks) {
    mode = XM_YMODEM;
    std::string contents = random_bytes(3000, 23);
    std::string path = make("g.bin", contents);
    // G answers both the header and the data request, and only the EOT is acknowledged. 3000 bytes
    // give three 1K blocks, the last holding 952 bytes plus padding.
    for (const char *c : {"G", "G", "\x06"})
        link.feed(c);
    EXPECT_TRUE(send(path));
    EXPECT_EQ(mode & XM_GMODE, XM_GMODE);
    // header (128) + 3 blocks of 1K + EOT
    EXPECT_EQ(link.sent.size(), 133u + 3u * 1029u + 1u);
    EXPECT_EQ(link.sent.substr(133), xblock(1, contents.substr(0, 1024), true) +
                                         xblock(2, contents.substr(1024, 1024), true) +
                                         xblock(3, contents.substr(2048), true) + "\x04");
}

struct recv_xfix : xfix {
    temp_dir tmp;
};

// The expected replies are G for the header, G for the data, ACK for the EOT, and G for the next
// header, which is the termination block. No data block is ACKed, and the 300-byte size cuts the
// third block to 44 bytes.
TEST_F(recv_xfix, streaming_receiver) {
    mode = XM_YMODEM | XM_CRC | XM_GMODE;
    std::string contents = random_bytes(300, 24);
    link.feed(""); // the sender starts when asked
    link.feed(xblock(0,
                     "g.bin\0"
                     "300 0 0 0 1 300"s,
                     true));
    link.feed(xblock(1, contents.substr(0, 128), true) +
              xblock(2, contents.substr(128, 128), true) + xblock(3, contents.substr(256), true) +
              "\x04");
    link.feed(xblock(0, std::string(128, '\0'), true)); // end of batch
    xm_received r = xm_receive(&xm, &mode, tmp.path, "");
    EXPECT_EQ(r.files, 1);
    EXPECT_TRUE(r.terminated);
    std::string got;
    ASSERT_TRUE(read_file(tmp / "g.bin", &got));
    EXPECT_EQ(got, contents);
    EXPECT_EQ(link.sent, "GG\x06G");
}

// The sender missed our ACK of block 1 and sends it again: it is acknowledged and not stored twice.
TEST_F(recv_xfix, repeated_block_is_not_stored_twice) {
    // The replies are C for block 1, ACKs for block 1, its repeat and block 2, a NAK of the first
    // EOT and an ACK of the second.
    mode = XM_XMODEM | XM_CRC;
    link.feed("");
    link.feed(xblock(1, std::string(128, 'a'), true));
    link.feed(xblock(1, std::string(128, 'a'), true));
    link.feed(xblock(2, std::string(128, 'b'), true));
    link.feed("\x04");
    link.feed("\x04");
    xm_received r = xm_receive(&xm, &mode, tmp.path, tmp / "x.dat");
    EXPECT_EQ(r.files, 1);
    std::string got;
    ASSERT_TRUE(read_file(tmp / "x.dat", &got));
    EXPECT_EQ(got, std::string(128, 'a') + std::string(128, 'b'));
    EXPECT_EQ(link.sent, "C\x06\x06\x06\x15\x06");
}

// fields counts the numbers parsed after the name: 6 for the full row, 0 for a bare name.
struct header_case {
    const char *label;
    std::string block;
    bool result;
    std::string name;
    int64_t size;
    int fields;
};

class ymodem_header_parse : public ::testing::TestWithParam<header_case> {};

TEST_P(ymodem_header_parse, within_the_block) {
    const header_case &c = GetParam();
    ymodem_header h;
    EXPECT_EQ(
        ymodem_parse_header(reinterpret_cast<const uint8_t *>(c.block.data()), c.block.size(), &h),
        c.result);
    if (!c.result)
        return;
    EXPECT_EQ(std::string(h.name), c.name);
    EXPECT_EQ(h.size, c.size);
    EXPECT_EQ(h.fields, c.fields);
}

// Digits that run to the block's end are not continued past it, even when memory beyond the
// block holds more.
TEST(ymodem_header_bound, digits_stop_at_the_block_end) {
    // Only 10 bytes are passed (the name n, its NUL and eight digits), so the size is 77777777
    // though more sevens follow in memory. A 1100-byte name with no NUL is cut to 1024 characters.
    std::string mem = "n\0"s + std::string(300, '7');
    ymodem_header h;
    ASSERT_TRUE(ymodem_parse_header(reinterpret_cast<const uint8_t *>(mem.data()), 10, &h));
    EXPECT_EQ(h.size, 77777777);
    EXPECT_EQ(h.fields, 1);
    std::string name(1100, 'N');
    ASSERT_TRUE(
        ymodem_parse_header(reinterpret_cast<const uint8_t *>(name.data()), name.size(), &h));
    EXPECT_EQ(std::string(h.name), std::string(1024, 'N'));
}

// The name keeps only its last path component, ".." becomes empty, and control bytes turn into
// '_'. A negative size reads as 0 but still counts as a field.
INSTANTIATE_TEST_SUITE_P(
    table, ymodem_header_parse,
    ::testing::Values(
        header_case{"full",
                    "f.txt\0"
                    "123 11145401322 100644 0 3 456"s +
                        std::string(97, '\0'),
                    true, "f.txt", 123, 6},
        header_case{"name_only", "f.txt"s + std::string(123, '\0'), true, "f.txt", 0, 0},
        header_case{"termination", std::string(128, '\0'), false, "", 0, 0},
        // No NUL in the whole block: the name is the block, nothing is read past it.
        header_case{"no_nul", std::string(128, 'A'), true, std::string(128, 'A'), 0, 0},

        header_case{"path_reduced",
                    "../../etc/passwd\0"
                    "5"s +
                        std::string(110, '\0'),
                    true, "passwd", 5, 1},
        header_case{"dot_dot_refused",
                    "..\0"
                    "5"s +
                        std::string(124, '\0'),
                    true, "", 5, 1},
        header_case{"control_bytes",
                    "a\x01"
                    "b\0"
                    "5"s +
                        std::string(123, '\0'),
                    true, "a_b", 5, 1},
        header_case{"negative_size",
                    "n\0"
                    "-5"s +
                        std::string(124, '\0'),
                    true, "n", 0, 1}),
    [](const auto &info) { return std::string(info.param.label); });

} // namespace
