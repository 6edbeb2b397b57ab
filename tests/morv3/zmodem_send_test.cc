// ZMODEM send against a scripted receiver (the headers a receiver would send, written by the
// independent frame writer): what the sender puts on the wire when the receiver asks for a resend
// while a transmit window is in use.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "peer_proc.h"
#include "xfer_link.h"
#include "zscript.h"

namespace {

// Full duplex, overlapped I/O, CRC-32: the receiver lets the sender stream.
std::string zrinit() { return zs::hex_header(ZRINIT, zs::flags(0, 0, 0, 0x23)); }

// The sender's "Sending ... data subpacket" lines, in order, without the log's level.
std::vector<std::string> subpacket_lines(const xfer_link &link) {
    std::vector<std::string> out;
    for (const auto &l : link.log)
        if (l.second.find(" data subpacket (") != std::string::npos)
            out.push_back(l.second);
    return out;
}

// A receiver that asks for a resend has dropped whatever was in flight, so the stream from the
// position it asks for starts with nothing outstanding. The window here (two blocks) is full when
// the request comes; a sender that went on counting the dropped bytes would wait for
// acknowledgements the receiver never sends, and never send the data again.
TEST(zmodem_send, resend_request_with_a_full_window_streams_again_from_the_position) {
    temp_dir tmp;
    const std::string data = random_bytes(3072, 31);
    write_file(tmp / "win.bin", data);
    xfer_link link;
    zmodem_state zm;
    attach_zmodem(&zm, &link);
    zm.target_window_size = 2048;
    // Each chunk answers one wait of the sender.
    link.feed(zrinit());                             // our ZRQINIT
    link.feed(zs::hex_header(ZRPOS, zs::pos(0)));    // the ZFILE offer
    link.feed(zs::hex_header(ZACK, zs::pos(1024)));  // the first subpacket (ZCRCW)
    link.feed(zs::hex_header(ZRPOS, zs::pos(1024))); // the window is full: a resend request
    link.feed(zs::hex_header(ZACK, zs::pos(1536)));  // the resent subpacket (ZCRCW)
    link.feed(zrinit());                             // after ZEOF: the file is complete

    FILE *fp = fopen((tmp / "win.bin").c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    uint64_t sent = 0;
    const int r = zmodem_send_file(&zm, "win.bin", fp, true, nullptr, &sent);
    fclose(fp);
    EXPECT_EQ(r, 1) << link.log_text();

    const std::vector<std::string> expected = {
        "0 Sending ZCRCW data subpacket (1024 bytes) window: 0 / 2048",
        "1024 Sending ZCRCQ data subpacket (1024 bytes) window: 0 / 2048",
        "2048 Sending ZCRCQ data subpacket (1024 bytes) window: 1024 / 2048",
        // The resend, with the block halved after the error and an empty window.
        "1024 Sending ZCRCW data subpacket (512 bytes) window: 0 / 2048",
        "1536 Sending ZCRCQ data subpacket (1024 bytes) window: 0 / 2048",
        "2560 Sending ZCRCE data subpacket (512 bytes) window: 1024 / 2048",
    };
    EXPECT_EQ(subpacket_lines(link), expected) << link.log_text();
    // The bytes of the resend: a new frame at 1024 carrying the file from there.
    const std::string resend =
        zs::bin32_header(ZDATA, zs::pos(1024)) + zs::data32(data.substr(1024, 512), 'k');
    EXPECT_NE(link.sent.find(resend), std::string::npos);
    EXPECT_EQ(sent, 3072u + 2048u);
}

} // namespace
