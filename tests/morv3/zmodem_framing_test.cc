// ZMODEM framing against scripted bytes: escaping, the header forms, subpackets, the header
// search and its bounds, CAN counting, the ZRPOS/ZACK checks and ZFREECNT. Expected byte strings
// are literal, worked out by hand or with an independent CRC.
#include <gtest/gtest.h>

#include <string>

#include "xfer_link.h"
#include "zscript.h"

namespace {

using namespace std::string_literals;

// Each test gets a fresh link and state, attached before the test body runs. `link.sent` collects
// what is transmitted, and `feed` queues the bytes to be received.
struct zfix : ::testing::Test {
    xfer_link link;
    zmodem_state zm;
    void SetUp() override { attach_zmodem(&zm, &link); }
};

// One zmodem_tx call per case. The three flags and `last_sent`, the byte sent just before, are
// copied into the state first. `last_sent` only matters for the CR cases.
struct escape_case {
    const char *name;
    uint8_t byte;
    bool escape_cr, escape_iac, escape_ctrl;
    uint8_t last_sent;
    std::string expected;
};

class zmodem_escape : public ::testing::TestWithParam<escape_case> {};

TEST_P(zmodem_escape, sends_expected_bytes) {
    const escape_case &c = GetParam();
    xfer_link link;
    zmodem_state zm;
    attach_zmodem(&zm, &link);
    zm.escape_cr = c.escape_cr;
    zm.escape_telnet_iac = c.escape_iac;
    zm.escape_ctrl_chars = c.escape_ctrl;
    zm.last_sent = c.last_sent;
    ASSERT_EQ(zmodem_tx(&zm, c.byte), 0);
    EXPECT_EQ(link.sent, c.expected);
}

// An escaped byte goes out as ZDLE (0x18) followed by the byte XOR 0x40, for example 0x10 to 'P',
// 0x90 to 0xD0 and 0x0D to 'M'. IAC is the exception and is sent as ZDLE 'm'. DEL stays raw even
// with every flag set. A CR stays raw by default even after '@', but in control-escaping mode it
// is escaped after any byte.
INSTANTIATE_TEST_SUITE_P(
    table, zmodem_escape,
    ::testing::Values(
        escape_case{"printable_raw", 'A', true, true, true, 0, "A"},
        escape_case{"del_never_escaped", 0x7F, true, true, true, 0, "\x7f"},
        escape_case{"iac_raw_without_flag", 0xFF, true, false, true, 0, "\xff"},
        escape_case{"iac_as_zdle_m", 0xFF, false, true, false, 0, "\x18m"},
        escape_case{"zdle_always", 0x18, false, false, false, 0, "\x18X"},
        escape_case{"dle_always", 0x10, false, false, false, 0, "\x18P"},
        escape_case{"xon_always", 0x11, false, false, false, 0, "\x18Q"},
        escape_case{"xoff_always", 0x13, false, false, false, 0, "\x18S"},
        escape_case{"dle_high_always", 0x90, false, false, false, 0, "\x18\xd0"},
        escape_case{"xon_high_always", 0x91, false, false, false, 0, "\x18\xd1"},
        escape_case{"xoff_high_always", 0x93, false, false, false, 0, "\x18\xd3"},
        escape_case{"cr_raw_by_default", 0x0D, false, false, false, '@', "\r"},
        escape_case{"cr_escaped_with_escape_cr", 0x0D, true, false, false, 0, "\x18M"},
        escape_case{"cr_high_escaped_with_escape_cr", 0x8D, true, false, false, 0, "\x18\xcd"},
        escape_case{"cr_after_at_with_ctrl_escaping", 0x0D, false, false, true, '@', "\x18M"},
        escape_case{"cr_after_high_at_with_ctrl_escaping", 0x0D, false, false, true, 0xC0, "\x18M"},
        // A receiver that asked for all control characters escaped drops raw ones, so a CR must
        // be escaped in that mode whatever came before it.
        escape_case{"cr_after_letter_with_ctrl_escaping", 0x0D, false, false, true, 'A', "\x18M"},
        escape_case{"ctrl_raw_by_default", 0x01, false, false, false, 0, "\x01"},
        escape_case{"ctrl_escaped_on_request", 0x01, false, false, true, 0, "\x18\x41"},
        escape_case{"high_ctrl_escaped_on_request", 0x81, false, false, true, 0, "\x18\xc1"},
        escape_case{"high_ctrl_top_escaped_on_request", 0x9F, false, false, true, 0, "\x18\xdf"},
        escape_case{"nul_escaped_on_request", 0x00, false, false, true, 0, "\x18@"},
        escape_case{"space_raw", 0x20, true, true, true, 0, " "},
        escape_case{"high_printable_raw", 0xA0, true, true, true, 0, "\xa0"}),
    [](const auto &info) { return std::string(info.param.name); });

// Hex header form: "**", ZDLE, 'B', the type and four header bytes as hex, the CRC-16 as four hex
// digits, then CR LF. An XON follows, except after ZACK and ZFIN. The ZACK position 0x12345678
// appears little-endian as "78563412".
TEST_F(zfix, hex_headers_have_exact_bytes) {
    uint8_t zrqinit[5] = {ZRQINIT, 0, 0, 0, 0};
    ASSERT_EQ(zmodem_send_hex_header(&zm, zrqinit), 0);
    EXPECT_EQ(link.sent, "**\x18"
                         "B00000000000000\r\n\x11");
    link.sent.clear();
    ASSERT_EQ(zmodem_send_ack(&zm, 0x12345678), 0); // no XON after ZACK
    EXPECT_EQ(link.sent, "**\x18"
                         "B03785634123e28\r\n");
    link.sent.clear();
    ASSERT_EQ(zmodem_send_zfin(&zm), 0); // nor after ZFIN
    EXPECT_EQ(link.sent, "**\x18"
                         "B0800000000022d\r\n");
}

TEST_F(zfix, zrinit_advertises_our_capabilities) {
    // full duplex 0x01 + overlapped I/O 0x02 + CRC-32 0x20
    ASSERT_EQ(zmodem_send_zrinit(&zm), 0);
    // The four flag bytes end in 0x23, the sum of the three capabilities.
    EXPECT_EQ(link.sent, "**\x18"
                         "B0100000023be50\r\n\x11");
}

TEST_F(zfix, binary_headers_escape_their_bytes) {
    zm.can_fcs_32 = true;
    zm.current_file_pos = 0x1000;
    // ZDATA at 0x1000: the 0x10 byte and the CRC's 0x90 byte are escaped.
    ASSERT_EQ(zmodem_send_data(&zm, ZCRCW, reinterpret_cast<const uint8_t *>("abc"), 3), 0);
    // 'C' marks a binary header with CRC-32. Type 0x0a is followed by the position 0x1000
    // little-endian as 00 10 00 00, with 0x10 sent as ZDLE 'P', then four CRC bytes whose 0x90
    // becomes ZDLE 0xD0. The data follow, then ZDLE 'k', the CRC-32 and an XON.
    EXPECT_EQ(link.sent, "**\x18"
                         "C\x0a\x00\x18P\x00\x00\xcc\x4c\xb4\x18\xd0"
                         "abc\x18k\x80\xd0\x3d\x7d\x11"s);
    EXPECT_FALSE(zm.frame_in_transit);
}

TEST_F(zfix, crc16_subpacket_and_frame_state) {
    // A ZCRCG end leaves the frame open. ZCRCE closes it, and no XON follows its two CRC bytes.
    ASSERT_EQ(zmodem_send_data16(&zm, ZCRCG, reinterpret_cast<const uint8_t *>("abc"), 3), 0);
    EXPECT_TRUE(zm.frame_in_transit);
    link.sent.clear();
    ASSERT_EQ(zmodem_send_data16(&zm, ZCRCE, reinterpret_cast<const uint8_t *>("abc"), 3), 0);
    EXPECT_FALSE(zm.frame_in_transit);
    EXPECT_EQ(link.sent, "abc\x18h" + std::string("\x69\xba")); // CRC-16 of "abch"
}

struct ending_case {
    const char *name;
    std::string ending;
    int expected;
};

class zmodem_hex_ending : public ::testing::TestWithParam<ending_case> {};

TEST_P(zmodem_hex_ending, accepted_or_refused) {
    xfer_link link;
    zmodem_state zm;
    attach_zmodem(&zm, &link);
    link.feed(zs::hex_header(ZRPOS, zs::pos(0x1234), GetParam().ending));
    EXPECT_EQ(zmodem_recv_header_raw(&zm), GetParam().expected);
    if (GetParam().expected == ZRPOS) {
        EXPECT_EQ(zm.rxd_header_pos, 0x1234u);
    }
}

// After the hex CRC digits the receiver accepts CR LF, LF alone, or CR followed by LF with bit 7
// set (0x8a). A CR followed by anything else, or any other byte, invalidates the header.
INSTANTIATE_TEST_SUITE_P(table, zmodem_hex_ending,
                         ::testing::Values(ending_case{"cr_lf", "\r\n", ZRPOS},
                                           ending_case{"lf_alone", "\n", ZRPOS},
                                           ending_case{"cr_and_lf_with_bit7", "\r\x8a", ZRPOS},
                                           ending_case{"cr_then_other", "\rX", ZM_INVALID_HEADER},
                                           ending_case{"other", "X", ZM_INVALID_HEADER}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(zfix, uppercase_hex_digits_make_header_invalid) {
    // Position 0xABCDEF is sent little-endian, so its low byte is the first "ef". Making those
    // digits uppercase must be refused.
    std::string h = zs::hex_header(ZRPOS, zs::pos(0xABCDEF));
    ASSERT_NE(h.find("ef"), std::string::npos);
    h.replace(h.find("ef"), 2, "EF");
    link.feed(h);
    EXPECT_EQ(zmodem_recv_header_raw(&zm), ZM_INVALID_HEADER);
}

TEST_F(zfix, single_zpad_is_enough) {
    // Drops the first of the two leading '*' bytes.
    link.feed(zs::hex_header(ZRPOS, zs::pos(77)).substr(1));
    EXPECT_EQ(zmodem_recv_header_raw(&zm), ZRPOS);
    EXPECT_EQ(zm.rxd_header_pos, 77u);
}

TEST_F(zfix, binary_header_forms_set_the_data_crc) {
    // The binary header form decides the subpacket CRC: the CRC-32 form sets receive_32bit_data
    // and the CRC-16 form clears it. The ZDATA position is taken as ack_file_pos each time.
    link.feed(zs::bin32_header(ZDATA, zs::pos(5)) + zs::bin16_header(ZDATA, zs::pos(6)));
    EXPECT_EQ(zmodem_recv_header_raw(&zm), ZDATA);
    EXPECT_TRUE(zm.receive_32bit_data);
    EXPECT_EQ(zm.ack_file_pos, 5u);
    EXPECT_EQ(zmodem_recv_header_raw(&zm), ZDATA);
    EXPECT_FALSE(zm.receive_32bit_data);
    EXPECT_EQ(zm.ack_file_pos, 6u);
}

TEST_F(zfix, corrupt_binary_header_is_invalid) {
    std::string h = zs::bin32_header(ZRPOS, zs::pos(5));
    // A single flipped bit inside the header makes its CRC check fail.
    h[5] ^= 0x01;
    link.feed(h);
    EXPECT_EQ(zmodem_recv_header_raw(&zm), ZM_INVALID_HEADER);
}

TEST_F(zfix, subpacket_of_8192_bytes_fits_and_one_more_overflows) {
    std::string full(8192, 'x'), over(8193, 'y');
    // The 8192-byte subpacket must be received whole, and the 8193-byte one that follows must
    // overflow.
    link.feed(zs::data32(full, 'h') + zs::data32(over, 'h'));
    zm.receive_32bit_data = true;
    unsigned count = 0;
    int fe = 0;
    EXPECT_EQ(zmodem_recv_data(&zm, zm.rx_subpacket, sizeof zm.rx_subpacket, &count, false, &fe),
              2);
    EXPECT_EQ(count, 8192u);
    EXPECT_EQ(zmodem_recv_data(&zm, zm.rx_subpacket, sizeof zm.rx_subpacket, &count, false, &fe),
              ZM_SUBPKT_OVERFLOW);
}

TEST_F(zfix, subpacket_frame_ends_and_acknowledgements) {
    // Frame ends 'j' (ZCRCQ) and 'i' return 1, 'k' (ZCRCW) and 'h' return 2. With acknowledgements
    // enabled, only 'j' and 'k' send a ZACK. Each one-byte subpacket advances ack_file_pos by one
    // from 100: the ZACKs carry 0x65 (101) and 0x67 (103), and the position ends at 104.
    link.feed(zs::data16("q", 'j') + zs::data16("g", 'i') + zs::data16("w", 'k') +
              zs::data16("e", 'h'));
    unsigned count = 0;
    int fe = 0;
    uint8_t buf[16];
    zm.ack_file_pos = 100;
    EXPECT_EQ(zmodem_recv_data(&zm, buf, sizeof buf, &count, true, &fe), 1);
    EXPECT_EQ(fe, ZCRCQ);
    EXPECT_EQ(link.sent, "**\x18"
                         "B03650000000b45\r\n"); // ZACK 101
    link.sent.clear();
    EXPECT_EQ(zmodem_recv_data(&zm, buf, sizeof buf, &count, true, &fe), 1);
    EXPECT_EQ(link.sent, "");
    EXPECT_EQ(zmodem_recv_data(&zm, buf, sizeof buf, &count, true, &fe), 2);
    EXPECT_EQ(fe, ZCRCW);
    EXPECT_EQ(link.sent, "**\x18"
                         "B0367000000e62d\r\n"); // ZACK 103
    link.sent.clear();
    EXPECT_EQ(zmodem_recv_data(&zm, buf, sizeof buf, &count, true, &fe), 2);
    EXPECT_EQ(link.sent, "");
    EXPECT_EQ(zm.ack_file_pos, 104u);
}

TEST_F(zfix, crc_error_in_subpacket) {
    std::string s = zs::data16("hello", 'k');
    // Replaces the first data byte, 'h' with 'j', so the CRC no longer matches and no
    // acknowledgement may be sent.
    s[0] = 'j';
    link.feed(s);
    unsigned count = 0;
    int fe = 0;
    uint8_t buf[16];
    EXPECT_EQ(zmodem_recv_data(&zm, buf, sizeof buf, &count, true, &fe), ZM_CRC_ERROR);
    EXPECT_EQ(link.sent, "");
}

TEST_F(zfix, five_cans_cancel_four_do_not) {
    // Four CANs, an 'A' that resets the count, then five CANs. Five reads consume the first four
    // CANs and the 'A'. The next four CANs must not cancel, and the fifth one does.
    link.feed("\x18\x18\x18\x18"
              "A\x18\x18\x18\x18\x18");
    for (int i = 0; i < 5; i++)
        zmodem_recv_raw(&zm);
    EXPECT_FALSE(zm.cancelled);
    for (int i = 0; i < 4; i++)
        zmodem_recv_raw(&zm);
    EXPECT_FALSE(zm.cancelled);
    zmodem_recv_raw(&zm);
    EXPECT_TRUE(zm.cancelled);
    EXPECT_TRUE(link.has_log("Canceled remotely"));
}

TEST_F(zfix, zrpos_up_to_the_file_size) {
    // ZRPOS is accepted up to and including the file size and sets both pos and ack_file_pos. 1001
    // is refused and leaves pos at its last value.
    zm.current_file_size = 1000;
    int64_t pos = 0;
    zm.rxd_header_pos = 1000;
    EXPECT_TRUE(zmodem_handle_zrpos(&zm, &pos));
    EXPECT_EQ(pos, 1000);
    EXPECT_EQ(zm.ack_file_pos, 1000u);
    zm.rxd_header_pos = 1001;
    EXPECT_FALSE(zmodem_handle_zrpos(&zm, &pos));
    EXPECT_EQ(pos, 1000);
}

TEST_F(zfix, zack_valid_at_both_bounds) {
    // A ZACK position is valid when it lies inside the inclusive range 100 to 200.
    struct {
        uint32_t p;
        bool ok;
    } cases[] = {{100, true}, {200, true}, {150, true}, {99, false}, {201, false}};
    for (auto c : cases) {
        zm.rxd_header_pos = c.p;
        EXPECT_EQ(zmodem_handle_zack(&zm, 100, 200), c.ok) << c.p;
    }
}

TEST_F(zfix, zfreecnt_is_answered_inside_header_reception) {
    // The reply, a hex header of type 03, is sent from inside zmodem_recv_header, which still
    // returns ZFREECNT to its caller.
    link.feed(zs::hex_header(ZFREECNT, zs::pos(0)));
    EXPECT_EQ(zmodem_recv_header(&zm), ZFREECNT);
    ASSERT_GE(link.sent.size(), 4u + 14u);
    EXPECT_EQ(link.sent.substr(0, 6), "**\x18"
                                      "B03");
}

TEST_F(zfix, zrinit_received_is_parsed) {
    // The first two flag bytes hold the receiver buffer size little-endian (0x1000, 4096). The
    // 0x23 byte sets full duplex, overlapped I/O and CRC-32 and leaves control-character escaping
    // off.
    link.feed(zs::hex_header(ZRINIT, zs::flags(0x00, 0x10, 0x00, 0x23))); // buffer 0x1000 bytes
    EXPECT_EQ(zmodem_recv_header(&zm), ZRINIT);
    EXPECT_TRUE(zm.can_full_duplex);
    EXPECT_TRUE(zm.can_overlap_io);
    EXPECT_TRUE(zm.can_fcs_32);
    EXPECT_FALSE(zm.escape_ctrl_chars);
    EXPECT_EQ(zm.recv_bufsize, 4096u);
    EXPECT_TRUE(link.has_log("Receiver specified buffer size of: 4096"));
}

TEST_F(zfix, bad_zfile_subpacket_is_reported_and_nakked) {
    std::string sub = zs::data32(std::string("name\0"
                                             "12",
                                             7),
                                 'k');
    // Flips the case of the second byte of the ZFILE data, so its CRC-32 fails. The header then
    // returns ZFILE combined with ZM_BAD_SUBPACKET, logs the error, and answers with a type-06 hex
    // header.
    sub[1] ^= 0x20;
    link.feed(zs::bin32_header(ZFILE, zs::flags(0, 0, 0, 1)) + sub);
    EXPECT_EQ(zmodem_recv_header(&zm), ZFILE | ZM_BAD_SUBPACKET);
    EXPECT_TRUE(link.has_log("zmodem_recv_header frame: BAD ZFILE")) << link.log_text();
    EXPECT_NE(link.sent.find("**\x18"
                             "B06"),
              std::string::npos); // ZNAK
}

// The header search gives up after a bounded amount of bytes that hold no header.
TEST_F(zfix, garbage_stream_ends_header_search) {
    // 200000 bytes with no '*' in them. The search must stop after reading exactly
    // ZMODEM_MAX_GARBAGE of them.
    link.feed(std::string(200000, 'x'));
    EXPECT_EQ(zmodem_recv_header(&zm), ZM_INVALID_HEADER);
    EXPECT_EQ(link.bytes_received, static_cast<uint64_t>(ZMODEM_MAX_GARBAGE));
}

TEST_F(zfix, purge_of_an_endless_stream_stops) {
    // The purge stops after exactly ZMODEM_MAX_PURGE bytes even though more keep arriving.
    link.feed(std::string(100000, 'p'));
    link.log_level = LL_INFO;
    zmodem_recv_purge(&zm, 0);
    EXPECT_EQ(link.bytes_received, static_cast<uint64_t>(ZMODEM_MAX_PURGE));
}

TEST_F(zfix, flow_control_flood_ends_decoding) {
    link.feed(std::string(100000, '\x11'));
    // An endless run of XON bytes is dropped until ZMODEM_MAX_DROPPED is reached. One byte is read
    // beyond that limit before ZM_TIMEOUT is returned.
    EXPECT_EQ(zmodem_rx(&zm), ZM_TIMEOUT);
    EXPECT_EQ(link.bytes_received, static_cast<uint64_t>(ZMODEM_MAX_DROPPED) + 1);
}

TEST_F(zfix, flow_control_bytes_inside_data_are_dropped) {
    std::string s = zs::data32("ab", 'h');
    // XON and XOFF with bit 7 set, inserted between the data bytes 'a' and 'b', are dropped
    // without touching the data or its CRC.
    s.insert(1, "\x11\x93");
    link.feed(s);
    zm.receive_32bit_data = true;
    unsigned count = 0;
    int fe = 0;
    uint8_t buf[16];
    EXPECT_EQ(zmodem_recv_data(&zm, buf, sizeof buf, &count, false, &fe), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), count), "ab");
}

TEST_F(zfix, silence_times_out_after_recv_timeout_seconds) {
    zm.recv_timeout = 3;
    // Each silent second logs "Received NO INPUT", so a 3-second timeout gives three such lines
    // before the timeout line.
    EXPECT_EQ(zmodem_recv_raw(&zm), ZM_TIMEOUT);
    EXPECT_EQ(link.count_log("Received NO INPUT"), 3u);
    EXPECT_TRUE(link.has_log("zmodem_recv_raw TIMEOUT (3 seconds)"));
}

TEST_F(zfix, cancel_callback_gives_zcan_during_silence) {
    // The cancel callback is checked while no input arrives. A true result gives ZCAN and marks
    // the state cancelled.
    link.cancel = true;
    EXPECT_EQ(zmodem_recv_raw(&zm), ZCAN);
    EXPECT_TRUE(zm.cancelled);
}

TEST_F(zfix, log_threshold_drops_lines_before_formatting) {
    // At warning level the per-second lines are suppressed, but the timeout line still appears.
    link.log_level = LL_WARNING;
    zm.recv_timeout = 2;
    zmodem_recv_raw(&zm);
    EXPECT_EQ(link.count_log("Received NO INPUT"), 0u);
    EXPECT_TRUE(link.has_log("TIMEOUT (2 seconds)"));
}

TEST_F(zfix, zfin_exchange_sends_over_and_out) {
    link.feed(zs::hex_header(ZFIN, zs::pos(0)));
    // A ZFIN is sent, the peer's ZFIN is received, and "OO" ends the session.
    EXPECT_EQ(zmodem_get_zfin(&zm), ZFIN);
    EXPECT_EQ(link.sent, "**\x18"
                         "B0800000000022d\r\nOO");
}

TEST_F(zfix, zfin_exchange_alternates_with_zabort) {
    // With no answer and max_errors 3, exactly three headers go out, ZFIN, ZABORT (type 07,
    // followed by XON) and ZFIN, before ZM_TIMEOUT is returned.
    zm.max_errors = 3;
    zm.recv_timeout = 1;
    EXPECT_EQ(zmodem_get_zfin(&zm), ZM_TIMEOUT);
    EXPECT_EQ(link.sent, "**\x18"
                         "B0800000000022d\r\n"
                         "**\x18"
                         "B070000000067d4\r\n\x11"
                         "**\x18"
                         "B0800000000022d\r\n");
}

// The request purges what is already waiting; the answer comes after it.
TEST_F(zfix, crc_request_answered) {
    // "stale" is already waiting and must be purged before the ZCRC request is sent. The CRC is
    // then read from the position field of the ZCRC answer.
    link.feed("stale");
    link.feed(zs::hex_header(ZCRC, zs::pos(0xDEADBEEF)));
    uint32_t crc = 0;
    EXPECT_TRUE(zmodem_get_crc(&zm, 4096, &crc));
    EXPECT_EQ(crc, 0xDEADBEEFu);
    // The request is a type-0d hex header carrying the length 4096 little-endian, 00 10 00 00.
    EXPECT_EQ(link.sent.substr(0, 14), "**\x18"
                                       "B0d00100000");
}

TEST_F(zfix, crc_request_answered_by_other_header_fails) {
    link.feed("");
    link.feed(zs::hex_header(ZNAK, zs::pos(0)));
    uint32_t crc = 0;
    // Any header other than ZCRC in answer makes the request fail and is logged by name.
    EXPECT_FALSE(zmodem_get_crc(&zm, 4096, &crc));
    EXPECT_TRUE(link.has_log("Received ZNAK instead of ZCRC"));
}

} // namespace
