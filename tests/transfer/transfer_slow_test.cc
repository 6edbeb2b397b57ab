// The end-of-file wait of an upload, at full length: a receiver played by the test takes the
// whole file but never acknowledges its end. The upload counts as delivered once the wait
// (60 seconds for a small file, plus 5) has run out. About 65 seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "transfer/transfer_internal.h"
#include "transfer_test_util.h"

namespace xfer_test {
namespace {

// Hex headers as a receiver sends them (CRC-16 worked out by hand): ZRINIT offering full duplex,
// overlapped I/O and CRC-32; ZRPOS 0; ZACK 1024.
const std::string k_zrinit = std::string("**\x18"
                                         "B0100000023be50\r\x8a\x11",
                                         21);
const std::string k_zrpos0 = std::string("**\x18"
                                         "B0900000000a87c\r\x8a\x11",
                                         21);
const std::string k_zack1024 = std::string("**\x18"
                                           "B03000400003212\r\x8a",
                                           20);

// Answers the handshake, the offer and the acknowledgement the sender asks for after its first
// 1 KiB subpacket (ZCRCW), then swallows everything and never says a word.
void silent_receiver(scripted_remote *r, std::atomic<bool> *stop, std::atomic<size_t> *swallowed) {
    if (!r->accept_client(5000))
        return;
    std::string seen;
    auto wait_for = [&](const std::string &marker) {
        while (seen.find(marker) == std::string::npos && !stop->load()) {
            std::string more = r->read(4096, 100);
            seen += more;
        }
        seen.clear();
    };
    wait_for("**\x18"
             "B00"); // ZRQINIT
    r->send_bytes(k_zrinit);
    wait_for("\x18k"); // the end of the ZFILE subpacket (ZDLE ZCRCW)
    r->send_bytes(k_zrpos0);
    wait_for("\x18k"); // the first data subpacket
    swallowed->fetch_add(1024);
    r->send_bytes(k_zack1024);
    while (!stop->load())
        swallowed->fetch_add(r->read(65536, 100).size());
}

TEST(TransferSlow, UploadWhoseEndIsNeverAcknowledgedCountsAsDelivered) {
    temp_dir tmp;
    const std::string file = tmp / "unacknowledged.bin";
    write_file(file, random_bytes(200 * 1024, 61));
    ASSERT_EQ(quillex_transfer_init(), 1);
    quillex_transfer_reset();
    quillex_clear_transfer_log();

    scripted_remote remote;
    ASSERT_EQ(connect_to(remote.port(), CONN_TYPE_RAW), 0);
    std::atomic<bool> stop{false};
    std::atomic<size_t> swallowed{0};
    std::thread receiver(silent_receiver, &remote, &stop, &swallowed);

    const auto start = steady::now();
    const int r = quillex_zmodem_send(file.c_str());
    const double took = seconds_since(start);
    stop.store(true);
    receiver.join();
    conn_close();

    EXPECT_EQ(r, 0);
    EXPECT_EQ(quillex_get_transfer_state(), TRANSFER_COMPLETE);
    EXPECT_GE(took, 64.0);
    EXPECT_LT(took, 75.0);
    EXPECT_GE(swallowed.load(), size_t(200 * 1024));
    // The file went out once: 200 KiB and about 4 % of escapes and framing, not a second copy
    // streamed while the end-of-file wait was still running.
    EXPECT_LT(swallowed.load(), size_t(230 * 1024));
    const std::string log = take_log();
    EXPECT_NE(
        log.find(
            "IWhole file delivered (204800 bytes); waiting up to 60 seconds for the receiver to "
            "acknowledge\n"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("WNo acknowledgement of ZEOF after 60 seconds. The whole file was sent, so "
                       "this counts as "
                       "delivered -- closing instead of re-sending it.\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ITreating transfer as complete: the whole file was delivered\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("IDLE WATCHDOG"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR #1"), std::string::npos) << log;
    EXPECT_EQ(log.find("Board sent ZCAN"), std::string::npos) << log; // the deadline is ours
    quillex_transfer_reset();
}

} // namespace
} // namespace xfer_test
