// Transfers through the exports against the real lrzsz programs (sz, rz, sx, rx, sb, rb) behind
// socat on 127.0.0.1, and through the real inetutils telnetd.
#include <gtest/gtest.h>

#include "quillexcore/telnet.h"
#include "transfer/transfer_internal.h"
#include "transfer_fixture.h"

namespace xfer_test {
namespace {

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// ---- ZMODEM downloads ----

TEST_F(TransferPeer, DownloadFromSzOverRawTcp) {
    const std::string data = random_bytes(300 * 1024 + 17, 1);
    write_file(src + "/data.bin", data);
    serve("sz -b -q data.bin", src);

    EXPECT_EQ(quillex_zmodem_receive(), 1);
    EXPECT_EQ(quillex_get_transfer_state(), TRANSFER_COMPLETE);
    EXPECT_EQ(read_file(dst + "/data.bin"), data);
    transfer_progress p = progress_now();
    EXPECT_EQ(p.bytes_done, int64_t(data.size()));
    EXPECT_EQ(p.bytes_total, int64_t(data.size()));
    char name[64];
    EXPECT_EQ(quillex_get_transfer_filename(name, sizeof name), 8);
    EXPECT_STREQ(name, "data.bin");
    EXPECT_EQ(quillex_zmodem_largest_rx_block(), 1024u);

    const std::string log = take_log();
    EXPECT_TRUE(contains(log, "IStarting ZMODEM receive to: " + dst + "\n")) << log;
    EXPECT_TRUE(contains(log, "IZMODEM receive complete: 1 files, 307217 bytes\n")) << log;
    EXPECT_TRUE(contains(
        log, "GSummary: 0 errors (0 resend, 0 NAK, 0 CRC, 0 timeout, 0 other), 0 stray bytes "
             "discarded, 300.0 KB moved in"))
        << log;
    EXPECT_TRUE(contains(log, "GLargest block received 1K\n")) << log;
    EXPECT_EQ(finish(), 0) << remote.errors();
}

TEST_F(TransferPeer, DownloadBatchOfThreeFromSz) {
    const char *names[] = {"one.txt", "two.bin", "three"};
    for (int i = 0; i < 3; i++)
        write_file(src + "/" + names[i], random_bytes(20000 + 5000 * i, 10 + i));
    serve("sz -b -q one.txt two.bin three", src);

    EXPECT_EQ(quillex_zmodem_receive(), 3);
    EXPECT_EQ(quillex_get_transfer_state(), TRANSFER_COMPLETE);
    for (const char *n : names)
        EXPECT_EQ(read_file(dst + "/" + n), read_file(src + "/" + n)) << n;
    EXPECT_EQ(finish(), 0) << remote.errors();
}

// telnetd hands the session to sz on a pty. While the pty is still cooked telnetd revokes
// binary mode, so the transfer forces it, and the random data (0xFF bytes included) arrives
// intact. Afterwards only what the transfer switched on is switched off again.
TEST_F(TransferPeer, DownloadFromSzThroughTelnetd) {
    if (access("/usr/sbin/telnetd", X_OK) != 0)
        GTEST_SKIP() << "telnetd (inetutils-telnetd) is not installed";
    const std::string data = random_bytes(200 * 1024 + 3, 2);
    write_file(src + "/via-telnet.bin", data);
    serve("printf 'ready\\r\\n'; sleep 1; sz -b -q via-telnet.bin; sleep 3", src, true);
    ASSERT_NE(read_until("ready").find("ready"), std::string::npos);
    ASSERT_FALSE(conn_binary_mode()) << "telnetd agreed binary mode in a cooked session";

    EXPECT_EQ(quillex_zmodem_receive(), 1);
    EXPECT_EQ(quillex_get_transfer_state(), TRANSFER_COMPLETE);
    EXPECT_EQ(read_file(dst + "/via-telnet.bin"), data);
    const std::string log = take_log();
    EXPECT_TRUE(
        contains(log, "IZMODEM session started for Telnet (IAC and CR escaped, 10s timeouts)\n"))
        << log;
    EXPECT_TRUE(contains(log, "IForcing Telnet binary mode for the duration of the transfer\n"))
        << log;
    EXPECT_EQ(telnet_local_option[0], 253); // we went on sending binary, as before the transfer
    EXPECT_EQ(telnet_remote_option[0],
              252); // the peer's binary, forced on, asked off (WONT expected)
}

// Bytes the board sends right after the transfer reach the terminal path, in order. The board
// stays connected after its menu, as one does: a link that is already down when the receiver
// looks for the sender's closing "OO" ends the receive there, and the "OO" then reaches the
// terminal too (which happened whenever this side was slower than the peer to get there).
TEST_F(TransferPeer, BytesAfterTheTransferAreHandedBack) {
    write_file(src + "/small.txt", "hello\n");
    serve("sz -q small.txt; printf 'MENU: (G)oodbye (F)iles\\r\\n'; sleep 30", src);

    EXPECT_EQ(quillex_zmodem_receive(), 1);
    std::string after;
    uint8_t buf[256];
    const auto start = steady::now();
    while (after.find("\r\n") == std::string::npos && seconds_since(start) < 5) {
        int got = conn_recv_upto(buf, sizeof buf, 100);
        if (got > 0)
            after.append(reinterpret_cast<char *>(buf), size_t(got));
    }
    EXPECT_EQ(after, "MENU: (G)oodbye (F)iles\r\n");
}

// ---- ZMODEM uploads ----

TEST_F(TransferPeer, UploadToRz) {
    const std::string data = random_bytes(256 * 1024 + 99, 3);
    write_file(src + "/up.bin", data);
    const std::string board = tmp / "board";
    mkdir(board.c_str(), 0755);
    serve("rz -b -q; sleep 2", board); // the session stays up after rz

    EXPECT_EQ(quillex_zmodem_send((src + "/up.bin").c_str()), 0);
    EXPECT_EQ(quillex_get_transfer_state(), TRANSFER_COMPLETE);
    EXPECT_EQ(read_file(board + "/up.bin"), data);
    const std::string log = take_log();
    EXPECT_TRUE(contains(log, "IStarting ZMODEM send: " + src + "/up.bin\n")) << log;
    EXPECT_TRUE(contains(log, "IZMODEM send complete: 262243 bytes\n")) << log;
    EXPECT_TRUE(contains(
        log, "GReceiver: full-duplex, overlapped I/O yes, CRC-32, buffer unlimited; largest "
             "block sent 1K\n"))
        << log;
    EXPECT_FALSE(contains(log, "\nE")) << log;

    // Done, but not reset: a second send is refused.
    EXPECT_EQ(quillex_zmodem_send((src + "/up.bin").c_str()), -4);
    EXPECT_TRUE(contains(take_log(), "ETransfer already in progress\n"));
    EXPECT_EQ(finish(), 0) << remote.errors();
}

TEST_F(TransferPeer, UploadWith8kBlocksToRz) {
    const std::string data = random_bytes(512 * 1024, 4);
    write_file(src + "/big.bin", data);
    const std::string board = tmp / "board";
    mkdir(board.c_str(), 0755);
    serve("rz -b -q", board);

    EXPECT_EQ(quillex_zmodem_set_8k(1), 1);
    EXPECT_EQ(quillex_zmodem_send((src + "/big.bin").c_str()), 0);
    EXPECT_EQ(read_file(board + "/big.bin"), data);
    const std::string log = take_log();
    EXPECT_TRUE(contains(log, "IZMODEM 8K blocks enabled (uploads grow 1K -> 8192)\n")) << log;
    EXPECT_TRUE(contains(log, "GBlock size now 8K\n")) << log;
    EXPECT_TRUE(contains(log, "largest block sent 8K\n")) << log;
}

// rz damages subpackets on purpose; the upload repositions and still arrives whole, and the
// resend remarks show in the log.
TEST_F(TransferPeer, UploadSurvivesReceiverErrors) {
    const std::string data = random_bytes(400 * 1024, 5);
    write_file(src + "/noisy.bin", data);
    const std::string board = tmp / "board";
    mkdir(board.c_str(), 0755);
    serve("rz -b -q --errors 60000", board);

    EXPECT_EQ(quillex_zmodem_send((src + "/noisy.bin").c_str()), 0);
    EXPECT_EQ(read_file(board + "/noisy.bin"), data);
    const std::string log = take_log();
    EXPECT_TRUE(contains(log, "GBoard asked for a resend from ")) << log;
    EXPECT_FALSE(contains(log, "GSummary: 0 errors")) << log;
}

TEST_F(TransferPeer, UploadOfAMissingFileFailsWithoutStarting) {
    const std::string board = tmp / "board";
    mkdir(board.c_str(), 0755);
    serve("rz -b -q", board);
    const std::string missing = src + "/missing.bin";
    EXPECT_EQ(quillex_zmodem_send(missing.c_str()), -5);
    EXPECT_EQ(quillex_get_transfer_state(), TRANSFER_ERROR);
    EXPECT_EQ(error_text(), "Failed to open file: " + missing);
    EXPECT_TRUE(contains(take_log(),
                         "EFailed to open file: " + missing + " - No such file or directory\n"));
}

// ---- XMODEM and YMODEM ----

TEST_F(TransferPeer, YmodemBatchFromSbIsExact) {
    const std::string a = random_bytes(5000, 6), b = random_bytes(3 * 1024 + 77, 7);
    write_file(src + "/alpha.dat", a);
    write_file(src + "/beta.dat", b);
    serve("sb -k -q alpha.dat beta.dat", src);

    EXPECT_EQ(quillex_xmodem_receive(nullptr, 0x8 | 0x20), 2);
    EXPECT_EQ(quillex_get_transfer_state(), TRANSFER_COMPLETE);
    EXPECT_EQ(read_file(dst + "/alpha.dat"), a);
    EXPECT_EQ(read_file(dst + "/beta.dat"), b);
    EXPECT_EQ(list_dir(dst), (std::vector<std::string>{"alpha.dat", "beta.dat"}));
    const std::string log = take_log();
    EXPECT_TRUE(contains(log, "IIncoming: " + dst + "/alpha.dat (5000 bytes, 2 file(s) to come)\n"))
        << log;
    EXPECT_TRUE(contains(log, "IReceived YMODEM termination block\n")) << log;
    EXPECT_TRUE(contains(log, "IX/YMODEM receive complete: 2 file(s)\n")) << log;
    EXPECT_EQ(finish(), 0) << remote.errors();
}

// XMODEM has no size: the sender's padding (^Z up to a whole block) stays.
TEST_F(TransferPeer, XmodemFromSxKeepsPadding) {
    const std::string data = random_bytes(2000, 8);
    write_file(src + "/pad.bin", data);
    serve("sx -q pad.bin", src);
    const std::string out = dst + "/pad-received.bin";

    EXPECT_EQ(quillex_xmodem_receive(out.c_str(), 0x4 | 0x20), 1);
    const std::string got = read_file(out);
    ASSERT_EQ(got.size(), 2048u); // 16 blocks of 128 bytes
    EXPECT_EQ(got.substr(0, 2000), data);
    EXPECT_EQ(got.substr(2000), std::string(48, '\x1a'));
    EXPECT_EQ(finish(), 0) << remote.errors();
}

TEST_F(TransferPeer, YmodemReceiveFromXmodemSenderWritesXmodemDat) {
    const std::string data = random_bytes(1500, 9);
    write_file(src + "/plain.bin", data);
    serve("sx -k -q plain.bin", src);

    EXPECT_EQ(quillex_xmodem_receive(nullptr, 0x8 | 0x20), 1);
    const std::string got = read_file(dst + "/XMODEM.DAT");
    ASSERT_GE(got.size(), data.size());
    EXPECT_EQ(got.substr(0, data.size()), data);
    EXPECT_TRUE(contains(take_log(), "WSender is XMODEM, not YMODEM \xe2\x80\x94 falling back\n"));
}

// An existing file is never replaced: the new one gets "(1)" before its extension.
TEST_F(TransferPeer, ExistingNameGetsANumber) {
    write_file(dst + "/report.txt", "the local one");
    const std::string data = random_bytes(700, 11);
    write_file(src + "/report.txt", data);
    serve("sb -q report.txt", src);

    EXPECT_EQ(quillex_xmodem_receive(nullptr, 0x8 | 0x20), 1);
    EXPECT_EQ(read_file(dst + "/report.txt"), "the local one");
    EXPECT_EQ(read_file(dst + "/report (1).txt"), data);
    char name[64];
    quillex_get_transfer_filename(name, sizeof name);
    EXPECT_STREQ(name, "report (1).txt");
}

TEST_F(TransferPeer, XmodemSendToRx) {
    const std::string data = random_bytes(10 * 1024, 12);
    write_file(src + "/tx.bin", data);
    const std::string board = tmp / "board";
    mkdir(board.c_str(), 0755);
    serve("rx -c -q got.bin", board);

    EXPECT_EQ(quillex_xmodem_send((src + "/tx.bin").c_str(), 0x4 | 0x20), 0);
    EXPECT_EQ(quillex_get_transfer_state(), TRANSFER_COMPLETE);
    EXPECT_EQ(finish(), 0) << remote.errors();
    const std::string got = read_file(board + "/got.bin");
    ASSERT_GE(got.size(), data.size());
    EXPECT_EQ(got.substr(0, data.size()), data);
}

TEST_F(TransferPeer, YmodemSendToRb) {
    const std::string data = random_bytes(9 * 1024 + 5, 13);
    write_file(src + "/ysend.bin", data);
    const std::string board = tmp / "board";
    mkdir(board.c_str(), 0755);
    serve("rb -q", board);

    EXPECT_EQ(quillex_xmodem_send((src + "/ysend.bin").c_str(), 0x8 | 0x20), 0);
    EXPECT_EQ(finish(), 0) << remote.errors();
    EXPECT_EQ(read_file(board + "/ysend.bin"), data);
    const std::string log = take_log();
    EXPECT_TRUE(contains(log, "ISending YMODEM termination block\n")) << log;
    EXPECT_FALSE(contains(log, "WNo ACK after the YMODEM terminating block")) << log;
}

} // namespace
} // namespace xfer_test
