// What a board sends right after a transfer, in the same write as the transfer's last bytes,
// reaches the screen with the terminal's next read; and when that is the start of another
// transfer, it is detected as one. The board is played by the test: a ZMODEM sender or receiver
// made of scripted frames (written by an independent frame writer), or an XMODEM receiver, so
// that the last bytes of the transfer and the text behind them leave in one send.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "morv3/morv3_internal.h"
#include "quillexcore/quillex.h"
#include "quillexcore/transfer.h"
#include "transfer_test_util.h"
#include "zscript.h"

namespace xfer_test {
namespace {

using namespace std::string_literals;

// Reads what the client sends until `marker` has come; false after ms.
bool await(scripted_remote *r, const std::string &marker, int ms = 10000) {
    std::string seen;
    const auto start = steady::now();
    while (seen.find(marker) == std::string::npos) {
        if (seconds_since(start) * 1000 > ms)
            return false;
        seen += r->read(4096, 50);
    }
    return true;
}

// One file offered, its data sent, the end of file and of the batch; the session's closing bytes
// ("OO") and `after` go out together.
void send_one_file(scripted_remote *r, const std::string &name, const std::string &data,
                   const std::string &after, std::atomic<bool> *ok) {
    const std::string info = name + '\0' + std::to_string(data.size()) + " 0 0 0 1 " +
                             std::to_string(data.size()) + '\0';
    bool good = await(r, "**\x18"
                         "B01"); // ZRINIT
    good = good &&
           r->send_bytes(zs::bin32_header(ZFILE, zs::flags(0, 0, 0, 1)) + zs::data32(info, ZCRCW));
    good = good && await(r, "**\x18"
                            "B09"); // ZRPOS
    good = good && r->send_bytes(zs::bin32_header(ZDATA, zs::pos(0)) + zs::data32(data, ZCRCE) +
                                 zs::hex_header(ZEOF, zs::pos(uint32_t(data.size()))));
    good = good && await(r, "**\x18"
                            "B01"); // ZRINIT: ready for the next file
    good = good && r->send_bytes(zs::hex_header(ZFIN, zs::pos(0)));
    good = good && await(r, "**\x18"
                            "B08"); // our ZFIN
    good = good && r->send_bytes("OO" + after);
    ok->store(good);
}

// The characters of screen row y (1-based), as far as `n` columns.
std::string screen_row(int y, int n) {
    const int w = quillex_get_screen_width(), h = quillex_get_screen_height();
    std::vector<uint32_t> words(size_t(w * h));
    quillex_get_screen_buffer(words.data(), w * h);
    std::string out;
    for (int x = 0; x < n && x < w; ++x)
        out += char(words[size_t((y - 1) * w + x)] & 0xFF);
    return out;
}

class HandBack : public ::testing::Test {
  protected:
    temp_dir tmp;
    scripted_remote remote;

    void SetUp() override {
        ASSERT_FALSE(tmp.path.empty());
        ASSERT_EQ(quillex_init(), 1);
        ASSERT_EQ(quillex_transfer_init(), 1);
        quillex_transfer_reset();
        quillex_set_download_dir(tmp.path.c_str());
        ASSERT_EQ(quillex_connect("127.0.0.1", remote.port(), 4, "", ""), 1);
        ASSERT_TRUE(remote.accept_client());
    }
    void TearDown() override {
        quillex_disconnect();
        quillex_destroy();
        quillex_transfer_reset();
    }

    // The host's run loop until quillex_process_data reports `code`; false after ms.
    static bool process_until(int code, int ms = 10000) {
        const auto start = steady::now();
        while (seconds_since(start) * 1000 < ms) {
            if (quillex_wait_for_data(10) <= 0)
                continue;
            if (quillex_process_data() == code)
                return true;
        }
        return false;
    }

    // A download of `name` the way a host runs it, the board sending `after` behind its end.
    // `detected`: quillex_process_data has reported the start already.
    void download(const std::string &name, const std::string &data, const std::string &after,
                  bool detected = false) {
        std::atomic<bool> ok{false};
        std::thread board(send_one_file, &remote, name, data, after, &ok);
        if (!detected) {
            EXPECT_TRUE(process_until(PROCESS_ZMODEM_DOWNLOAD)) << "no ZMODEM start seen";
        }
        quillex_push_zmodem_buffer();
        EXPECT_EQ(quillex_zmodem_receive(), 1);
        board.join();
        EXPECT_TRUE(ok.load()) << "the board's script did not run to its end";
        EXPECT_EQ(quillex_get_transfer_state(), TRANSFER_COMPLETE);
        EXPECT_EQ(read_file(tmp / name), data);
        quillex_transfer_reset();
    }
};

TEST_F(HandBack, TextRightAfterATransferShowsAtTheNextRead) {
    ASSERT_TRUE(remote.send_bytes("\x1b[2J\x1b[H" + zs::hex_header(ZRQINIT, zs::pos(0))));
    download("menu.txt", "hello board\n", "\x1b[2J\x1b[HWelcome back to the main menu\r\n");

    // Everything the board sent is already here: one read shows it.
    EXPECT_GT(quillex_data_waiting(), 0);
    EXPECT_GT(quillex_wait_for_data(0), 0);
    EXPECT_EQ(quillex_process_data(), 38);
    EXPECT_EQ(screen_row(1, 29), "Welcome back to the main menu");
    EXPECT_EQ(quillex_data_waiting(), 0);
}

// The bytes behind the first transfer start a second one: they are seen as its start (with the
// text before them shown), and the second transfer runs from them.
TEST_F(HandBack, ASecondTransferRightBehindTheFirstIsDetected) {
    ASSERT_TRUE(remote.send_bytes(zs::hex_header(ZRQINIT, zs::pos(0))));
    download("first.bin", "first file\r\n\x18\x11\xff",
             "\x1b[2J\x1b[HNext file:" + zs::hex_header(ZRQINIT, zs::pos(0)));

    EXPECT_EQ(quillex_process_data(), PROCESS_ZMODEM_DOWNLOAD);
    EXPECT_EQ(screen_row(1, 10), "Next file:");
    download("second.bin", "second file", "\x1b[2J\x1b[Hbye\r\n", true);
    EXPECT_EQ(quillex_process_data(), 12);
    EXPECT_EQ(screen_row(1, 3), "bye");
}

// XMODEM reads through the same look-ahead: what the board sends behind its last ACK of an
// upload (the receiver ends there and the board's menu follows at once) is not lost.
TEST_F(HandBack, TextRightAfterAnXmodemUploadShowsAtTheNextRead) {
    std::string block(128, 'x');
    block.replace(0, 19, "one xmodem block of");
    write_file(tmp / "up.bin", block);
    std::atomic<bool> ok{false};
    std::thread board([&] {
        const uint16_t crc = zs::crc16(block);
        bool good = remote.send_bytes("C");
        good = good && await(&remote, "\x01\x01\xfe"s + block + char(crc >> 8) + char(crc & 0xFF));
        good = good && remote.send_bytes("\x06"); // ACK
        good = good && await(&remote, "\x04");    // EOT
        good = good && remote.send_bytes("\x06\x1b[2J\x1b[HBack at the prompt\r\n");
        ok.store(good);
    });
    EXPECT_EQ(quillex_xmodem_send((tmp / "up.bin").c_str(), 0x424), 0);
    board.join();
    EXPECT_TRUE(ok.load()) << "the board's script did not run to its end";
    EXPECT_EQ(quillex_get_transfer_state(), TRANSFER_COMPLETE);
    quillex_transfer_reset();

    EXPECT_GT(quillex_wait_for_data(0), 0);
    EXPECT_EQ(quillex_process_data(), 27);
    EXPECT_EQ(screen_row(1, 18), "Back at the prompt");
}

// The same for a ZMODEM upload: the receiver's closing ZFIN and the board's menu arrive together.
TEST_F(HandBack, TextRightAfterAZmodemUploadShowsAtTheNextRead) {
    write_file(tmp / "up.txt", "hello board");
    std::atomic<bool> ok{false};
    std::thread board([&] {
        bool good = await(&remote, "**\x18"
                                   "B00"); // ZRQINIT
        good = good && remote.send_bytes(zs::hex_header(ZRINIT, zs::flags(0, 0, 0, 0x23)));
        good = good && await(&remote, "\x18k"); // the end of the ZFILE subpacket
        good = good && remote.send_bytes(zs::hex_header(ZRPOS, zs::pos(0)));
        good = good && await(&remote, "**\x18"
                                      "B0b"); // ZEOF
        good = good && remote.send_bytes(zs::hex_header(ZRINIT, zs::flags(0, 0, 0, 0x23)));
        good = good && await(&remote, "**\x18"
                                      "B08"); // ZFIN
        good = good && remote.send_bytes(zs::hex_header(ZFIN, zs::pos(0)) +
                                         "\x1b[2J\x1b[HUpload received\r\n");
        ok.store(good);
    });
    EXPECT_EQ(quillex_zmodem_send((tmp / "up.txt").c_str()), 0);
    board.join();
    EXPECT_TRUE(ok.load()) << "the board's script did not run to its end";
    EXPECT_EQ(quillex_get_transfer_state(), TRANSFER_COMPLETE);
    quillex_transfer_reset();

    EXPECT_GT(quillex_wait_for_data(0), 0);
    EXPECT_EQ(quillex_process_data(), 24);
    EXPECT_EQ(screen_row(1, 15), "Upload received");
}

} // namespace
} // namespace xfer_test
