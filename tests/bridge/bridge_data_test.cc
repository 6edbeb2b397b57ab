// The received-data path: pacing and the query look-ahead, ZMODEM start detection, the bell, the
// session log, the send exports, the ZMODEM hand-off, the upload slot and the audio queue.
#include "bridge_test_util.h"

#include <cstring>

using namespace bridge_test;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

namespace {

// A peer that sends its parts with a pause between them, then stays until the client closes.
class parted_peer {
  public:
    // Sends each part, then pauses pause_ms, so each part arrives as a batch of its own. It then
    // keeps the connection open and throws away what the client sends, until 1000 ms pass with
    // nothing to read or recv reports a close or an error. The parts are captured by value, so the
    // peer's thread owns its own copy.
    explicit parted_peer(std::vector<std::string> parts, int pause_ms = 300)
        : peer_([parts, pause_ms](int fd) {
              for (const auto &p : parts) {
                  send_text(fd, p);
                  std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
              }
              char buf[256];
              while (wait_readable(fd, 1000) && recv(fd, buf, sizeof buf, 0) > 0) {
              }
          }) {}
    uint16_t port() const { return peer_.port(); }

  private:
    scripted_peer peer_;
};

// Copies the ZMODEM capture into a 4096-byte buffer. A negative count is clamped to 0 and read as
// an empty capture.
std::string capture() {
    uint8_t buf[4096];
    int n = quillex_get_zmodem_buffer(buf, sizeof buf);
    return std::string(reinterpret_cast<char *>(buf), size_t(std::max(n, 0)));
}

// A hex header is ZPAD ZPAD ZDLE 'B' followed by hex digits. The first two digits carry the frame
// type: "00" is reported as a download start and "01" as upload-ready, as ZmodemStartDetection
// checks.
const std::string k_zrqinit_hex = "**\x18"
                                  "B00000000000000\r\n";
const std::string k_zrinit_hex = "**\x18"
                                 "B0100000000000000\r\n";

// With no connection, processing, waiting and the byte count all give 0. The wait returns at once
// (well under 0.1 s) even though it is given 200 ms. Each send gives -1, except a send of null
// data, which gives 0.
TEST_F(BridgeTest, NotConnectedResults) {
    EXPECT_EQ(quillex_process_data(), 0);
    EXPECT_EQ(quillex_data_waiting(), 0);
    auto start = steady::now();
    EXPECT_EQ(quillex_wait_for_data(200), 0);
    EXPECT_LT(seconds_since(start), 0.1);
    EXPECT_EQ(quillex_send_key('a'), -1);
    EXPECT_EQ(quillex_send_string("a"), -1);
    EXPECT_EQ(quillex_send_data(reinterpret_cast<const uint8_t *>("a"), 1), -1);
    EXPECT_EQ(quillex_send_data(nullptr, 1), 0);
}

TEST_F(BridgeTest, WaitForDataTimesOutOnASilentConnection) {
    // The peer connects but sends nothing, so the wait must run out its whole 100 ms: no less than
    // 0.099 s and well under 0.5 s.
    playing_peer peer("");
    ASSERT_TRUE(connect_raw(peer.port()));
    auto start = steady::now();
    EXPECT_EQ(quillex_wait_for_data(100), 0);
    double s = seconds_since(start);
    EXPECT_GE(s, 0.099);
    EXPECT_LT(s, 0.5);
}

// 2400 bit/s: 240 bytes a second, at most 12 (50 ms) per batch; the first call has no credit.
TEST_F(BridgeTest, PacingAt2400BitsCapsBatchesAtTwelveBytes) {
    const std::string text(200, 'x');
    playing_peer peer(text);
    ASSERT_TRUE(connect_raw(peer.port()));
    ASSERT_TRUE(wait_waiting(200));
    // Pacing is set only once all 200 bytes are waiting, so the first call has no credit and must
    // come back throttled.
    quillex_set_emulated_bps(2400);
    auto start = steady::now();
    EXPECT_EQ(quillex_process_data(), PROCESS_THROTTLED);
    // Calls continue until 200 bytes have been taken or 5000 ms have passed. Throttled results are
    // skipped; every other result is a byte count.
    std::vector<int> results = process_until(200, 5000);
    double elapsed = seconds_since(start);
    int total = 0;
    for (int r : results) {
        if (r == PROCESS_THROTTLED)
            continue;
        ASSERT_GT(r, 0);
        // 2400 bit/s at ten bits a byte is 240 bytes a second, and 50 ms of that is 12 bytes.
        EXPECT_LE(r, 12);
        total += r;
    }
    EXPECT_EQ(total, 200);
    // 200 bytes at 240 a second, the first 12 free at most: at least 0.78 s.
    EXPECT_GE(elapsed, 0.75);
    EXPECT_LT(elapsed, 1.3);
}

// At 300 bit/s each call that is not throttled takes exactly one byte, so five calls draw "abcde"
// one byte at a time.
TEST_F(BridgeTest, PacingAt300BitsTakesOneByteABatch) {
    playing_peer peer("abcde");
    ASSERT_TRUE(connect_raw(peer.port()));
    ASSERT_TRUE(wait_waiting(5));
    quillex_set_emulated_bps(300);
    std::vector<int> got;
    for (int r : process_until(5, 5000))
        if (r != PROCESS_THROTTLED)
            got.push_back(r);
    EXPECT_EQ(got, (std::vector<int>{1, 1, 1, 1, 1}));
    EXPECT_EQ(screen_row(1, 5), "abcde");
}

// A query the remote waits on is taken with everything before it at once, whatever the credit.
TEST_F(BridgeTest, QueryLookAheadTakesTheQueryAtOnce) {
    // One case for the look-ahead. `first` counts every byte through the end of the query. For
    // example, "Hello\x1b[6n" is 5 letters plus ESC [ 6 n, which gives 9.
    struct row {
        const char *name;
        std::string bytes;
        int first; // first result under 300 bit/s
    } rows[] = {
        {"cursor position request", "Hello\x1b[6n", 9},
        {"device attributes", "ab\x1b[c", 5},
        {"window report", "\x1b[18t", 5},
        {"mode request with $", "z\x1b[?1$p", 7},
        {"OSC ended by BEL", "q\x1b]0;title\x07", 11},
        {"APC ended by ESC \\ with an ESC pair inside",
         "\x1b_a\x1b"
         "bc\x1b\\",
         8},
        {"ENQ", "xy\x05", 3},
        {"incomplete request", "ab\x1b[6", PROCESS_THROTTLED},
        {"not a query", "\x1b[2J", PROCESS_THROTTLED},
    };
    // Pacing is turned off while the bytes arrive and turned on just before the call, so the call
    // has no credit. Any bytes it takes therefore come from the look-ahead alone. An incomplete
    // query or a plain sequence leaves the call throttled.
    for (const row &r : rows) {
        quillex_set_emulated_bps(0);
        quillex_disconnect();
        playing_peer peer(r.bytes);
        ASSERT_TRUE(connect_raw(peer.port())) << r.name;
        ASSERT_TRUE(wait_waiting(int(r.bytes.size()))) << r.name;
        quillex_set_emulated_bps(300);
        EXPECT_EQ(quillex_process_data(), r.first) << r.name;
    }
}

// Each case runs on a fresh screen with the detection flag cleared. Header bytes go to the capture
// and are never drawn. For "ab" followed by a header and "zz", only "ab" reaches the screen. A
// lone ZDLE, a lone CAN, or a header with non-hex type digits is all drawn as text, and the result
// is its byte count (7, 1, 6).
TEST_F(BridgeTest, ZmodemStartDetection) {
    struct row {
        const char *name;
        std::string bytes;
        int result;         // first result
        const char *screen; // row 1 afterwards (first 4 columns)
        std::string capture_start;
    } rows[] = {
        {"ZRQINIT hex header after text", "ab" + k_zrqinit_hex + "zz", PROCESS_ZMODEM_DOWNLOAD,
         "ab  ",
         "**\x18"
         "B00"},
        {"ZRINIT hex header", k_zrinit_hex, PROCESS_ZMODEM_UPLOAD_READY, "    ",
         "**\x18"
         "B01"},
        {"binary header ZRQINIT",
         std::string("*\x18"
                     "A\x00\x00\x00\x00\x00",
                     8),
         PROCESS_ZMODEM_DOWNLOAD, "    ",
         "*\x18"
         "A"},
        {"binary header ZRINIT",
         std::string("*\x18"
                     "C\x01\x00\x00\x00\x00",
                     8),
         PROCESS_ZMODEM_UPLOAD_READY, "    ",
         "*\x18"
         "C"},
        {"ZDLE without ZPAD is text",
         "x\x18"
         "B00yz",
         7,
         "x\x18"
         "B0",
         ""},
        {"a lone CAN is text", "\x18", 1, "\x18   ", ""},
        {"hex header with non-hex type is text",
         "**\x18"
         "Bzz",
         6,
         "**\x18"
         "B",
         ""},
    };
    for (const row &r : rows) {
        quillex_disconnect();
        quillex_clear_screen();
        quillex_clear_zmodem_detected();
        playing_peer peer(r.bytes);
        ASSERT_TRUE(connect_raw(peer.port())) << r.name;
        ASSERT_TRUE(wait_waiting(int(r.bytes.size()))) << r.name;
        EXPECT_EQ(quillex_process_data(), r.result) << r.name;
        EXPECT_EQ(screen_row(1, 4), r.screen) << r.name;
        EXPECT_EQ(capture().substr(0, r.capture_start.size()), r.capture_start) << r.name;
        // The detected flag is set only for a download start, and the upload-ready flag only for
        // an upload-ready header.
        EXPECT_EQ(quillex_is_zmodem_detected(), r.result == PROCESS_ZMODEM_DOWNLOAD ? 1 : 0)
            << r.name;
        EXPECT_EQ(quillex_is_upload_ready(), r.result == PROCESS_ZMODEM_UPLOAD_READY ? 1 : 0)
            << r.name;
    }
}

// Until the flag is cleared, a second call reports the download again and takes nothing. The
// capture holds just the header and not the "ab" before it. Once cleared, the capture is empty and
// the header is never drawn, so "ab" is followed directly by "after".
TEST_F(BridgeTest, DownloadDetectionRepeatsUntilClearedAndThenDataFlows) {
    parted_peer peer({"ab" + k_zrqinit_hex, "after"});
    ASSERT_TRUE(connect_raw(peer.port()));
    ASSERT_TRUE(wait_waiting(int(2 + k_zrqinit_hex.size())));
    EXPECT_EQ(quillex_process_data(), PROCESS_ZMODEM_DOWNLOAD);
    EXPECT_EQ(quillex_process_data(), PROCESS_ZMODEM_DOWNLOAD);
    EXPECT_EQ(capture(), k_zrqinit_hex);
    quillex_clear_zmodem_detected();
    EXPECT_EQ(capture(), "");
    process_until(2 + k_zrqinit_hex.size() + 5);
    EXPECT_EQ(screen_row(1, 7), "abafter");
}

// Upload-ready is returned once, and the next call takes "next" as ordinary text. The flag stays
// at 1 until clear_upload_queue resets it.
TEST_F(BridgeTest, UploadReadyIsReportedOnceAndTheNextBatchIsProcessed) {
    parted_peer peer({k_zrinit_hex, "next"});
    ASSERT_TRUE(connect_raw(peer.port()));
    ASSERT_TRUE(wait_waiting(int(k_zrinit_hex.size())));
    EXPECT_EQ(quillex_process_data(), PROCESS_ZMODEM_UPLOAD_READY);
    ASSERT_TRUE(wait_waiting(4));
    EXPECT_EQ(quillex_process_data(), 4);
    EXPECT_EQ(screen_row(1, 4), "next");
    EXPECT_EQ(quillex_is_upload_ready(), 1);
    quillex_clear_upload_queue();
    EXPECT_EQ(quillex_is_upload_ready(), 0);
}

// A header cut by the end of what has arrived is held back and found whole in the next batch.
TEST_F(BridgeTest, HeaderSplitAcrossBatchesIsFoundWhole) {
    // The first part is 9 bytes ("text" plus a 5-byte header start). All 9 are counted, but only
    // "text" is drawn. The held bytes are joined with the 15 bytes that follow, and the whole
    // header is then found.
    parted_peer peer({"text**\x18"
                      "B0",
                      "0000000000000\r\n"});
    ASSERT_TRUE(connect_raw(peer.port()));
    ASSERT_TRUE(wait_waiting(9));
    EXPECT_EQ(quillex_process_data(), 9);
    EXPECT_EQ(screen_row(1, 6), "text  ");
    ASSERT_TRUE(wait_waiting(15));
    EXPECT_EQ(quillex_process_data(), PROCESS_ZMODEM_DOWNLOAD);
    EXPECT_EQ(capture(), k_zrqinit_hex);
}

// A full batch ending in "**" grows by up to 16 bytes, so the header behind it is seen whole
// (unpaced as well as paced: the detection needs the ZPAD and the ZDLE in one scan).
TEST_F(BridgeTest, BatchEndingInZpadGrowsToTakeTheHeader) {
    // 4094 'x' bytes plus the 20-byte header: the 4096-byte batch ends at "**". Growing it by 16
    // bytes takes in the ZDLE, the 'B' and the 14 hex digits, so 4112 bytes are received and the
    // trailing "\r\n" is left unread.
    std::string bytes = std::string(4094, 'x') + k_zrqinit_hex;
    playing_peer peer(bytes);
    ASSERT_TRUE(connect_raw(peer.port()));
    ASSERT_TRUE(wait_waiting(int(bytes.size())));
    EXPECT_EQ(quillex_process_data(), PROCESS_ZMODEM_DOWNLOAD);
    EXPECT_EQ(capture().substr(0, 5), "**\x18"
                                      "B0");
    connection_stats st{};
    quillex_get_connection_stats(&st);
    EXPECT_EQ(st.bytes_received, 4096u + 16u);
}

// The 9020 bytes start with the header, so the first call captures a full 4096 bytes and leaves
// 4924 waiting. The push clears the flag and the capture, then drains a further 4096 waiting
// bytes, leaving 828.
TEST_F(BridgeTest, PushZmodemBufferDropsTheCaptureAndDrainsStaleBytes) {
    std::string bytes = k_zrqinit_hex + std::string(9000, 'y');
    playing_peer peer(bytes);
    ASSERT_TRUE(connect_raw(peer.port()));
    ASSERT_TRUE(wait_waiting(int(bytes.size())));
    EXPECT_EQ(quillex_process_data(), PROCESS_ZMODEM_DOWNLOAD);
    EXPECT_EQ(capture().size(), 4096u);
    int before = quillex_data_waiting();
    EXPECT_EQ(before, int(bytes.size()) - 4096);
    EXPECT_EQ(quillex_push_zmodem_buffer(), 0);
    EXPECT_EQ(quillex_is_zmodem_detected(), 0);
    EXPECT_EQ(capture(), "");
    EXPECT_EQ(quillex_data_waiting(), before - 4096);
}

// Reading the bell also clears it, so a second check gives 0.
TEST_F(BridgeTest, BellIsReportedOnce) {
    playing_peer peer("ding\x07");
    ASSERT_TRUE(connect_raw(peer.port()));
    process_until(5);
    EXPECT_EQ(quillex_check_bell(), 1);
    EXPECT_EQ(quillex_check_bell(), 0);
}

// Reads the log in chunks of the given size until a read gives 0 or less, joining the chunks in
// order.
std::string read_log(int chunk) {
    std::string out;
    std::vector<uint8_t> buf(static_cast<size_t>(chunk));
    for (;;) {
        int n = quillex_get_logged_data(buf.data(), chunk);
        if (n <= 0)
            return out;
        out.append(reinterpret_cast<char *>(buf.data()), size_t(n));
    }
}

// A small read keeps the rest of the log for the next read.
TEST_F(BridgeTest, SessionLogKeepsTheReceivedBytesInOrder) {
    // 300 bytes cycling through a to z, so an out-of-order read shows up in the comparison.
    std::string bytes;
    for (int i = 0; i < 300; ++i)
        bytes += char('a' + i % 26);
    quillex_set_logging_enabled(1);
    playing_peer peer(bytes);
    ASSERT_TRUE(connect_raw(peer.port()));
    process_until(300);
    uint8_t buf[100];
    // A 100-byte read takes the first 100 bytes. The other 200 come back in 64-byte reads. Once
    // the log is empty, a read gives 0, and so does a read into a null buffer.
    EXPECT_EQ(quillex_get_logged_data(buf, 100), 100);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 100), bytes.substr(0, 100));
    EXPECT_EQ(read_log(64), bytes.substr(100));
    EXPECT_EQ(quillex_get_logged_data(buf, 100), 0);
    EXPECT_EQ(quillex_get_logged_data(nullptr, 100), 0);
}

// With 65000 bytes held, a 4096-byte batch stores 536 and the rest is reported, once.
TEST_F(BridgeTest, SessionLogFullStoresWhatFitsAndWarnsOnce) {
    // 65000 + 3 × 4096 = 77288 bytes, more than the 65536 the log keeps.
    std::string bytes;
    for (int i = 0; i < 65000 + 4096 * 3; ++i)
        bytes += char('A' + i % 23);
    quillex_set_logging_enabled(1);
    playing_peer peer(bytes);
    ASSERT_TRUE(connect_raw(peer.port()));
    CaptureStderr();
    process_until(bytes.size(), 10000);
    std::string err = GetCapturedStderr();
    size_t first = err.find("Quillex-Bridge WARN: Session log full");
    EXPECT_NE(first, std::string::npos);
    // The search for a second warning starts 30 characters past the first one, so any repeat of
    // the warning fails the test.
    EXPECT_EQ(err.find("Session log full", first + 30), std::string::npos) << err;
    // The log keeps exactly the first 65536 bytes that were received. Once logging is turned off,
    // a further read gives 0.
    EXPECT_EQ(read_log(4096), bytes.substr(0, 65536));
    quillex_set_logging_enabled(0);
    uint8_t b;
    EXPECT_EQ(quillex_get_logged_data(&b, 1), 0);
}

TEST_F(BridgeTest, SendExportsReachThePeerAndAreCounted) {
    // The peer is created through unique_ptr so the test can destroy it before the fixture's
    // teardown. The second argument gives it 2000 ms.
    auto peer = std::make_unique<playing_peer>("", 2000);
    ASSERT_TRUE(connect_raw(peer->port()));
    EXPECT_EQ(quillex_send_string("abc"), 3);
    EXPECT_EQ(quillex_send_key(0x141), 1); // the low 8 bits: 'A'
    const uint8_t data[] = {0x00, 0xFF, '\r'};
    EXPECT_EQ(quillex_send_data(data, 3), 3);
    EXPECT_EQ(quillex_send_string(""), 0);
    EXPECT_EQ(quillex_send_string(nullptr), -1);
    connection_stats st{};
    quillex_get_connection_stats(&st);
    // 3 + 1 + 3 = 7. The empty string (0) and the null string (-1) add nothing to the count.
    EXPECT_EQ(st.bytes_sent, 7u);
    // Waits before disconnecting so the sent bytes reach the peer.
    std::this_thread::sleep_for(100ms);
    quillex_disconnect();
    peer.reset();
}

TEST(BridgeUploadSlot, PathsAreStoredWholeOrRefused) {
    // A 511-character path is stored, while a 512-character path and a null path leave the slot
    // empty. A read into a 4-byte buffer gives 3 characters plus the terminator, and a size of 0
    // gives 0.
    const std::string p511(511, 'p'), p512(512, 'q');
    quillex_clear_upload_queue();
    quillex_queue_upload(p512.c_str());
    EXPECT_EQ(quillex_is_upload_queued(), 0);
    quillex_queue_upload(nullptr);
    EXPECT_EQ(quillex_is_upload_queued(), 0);
    quillex_queue_upload(p511.c_str());
    EXPECT_EQ(quillex_is_upload_queued(), 1);
    char buf[600];
    EXPECT_EQ(quillex_get_queued_upload(buf, sizeof buf), 511);
    EXPECT_EQ(std::string(buf), p511);
    EXPECT_EQ(quillex_get_queued_upload(buf, 4), 3);
    EXPECT_STREQ(buf, "ppp");
    EXPECT_EQ(quillex_get_queued_upload(buf, 0), 0);
    quillex_clear_upload_queue();
    EXPECT_EQ(quillex_is_upload_queued(), 0);
    EXPECT_EQ(quillex_get_queued_upload(buf, sizeof buf), 0);
}

TEST(BridgeAudioQueue, SixtyFourCommandsFirstInFirstOut) {
    // Commands of 4096 bytes, null commands and zero-length commands are all refused. A 4095-byte
    // command followed by 63 more fills the 64 places. The next command is dropped with a warning
    // that shows its text without the trailing newline. The commands then come back in the order
    // they were queued.
    quillex_destroy(); // empties the queue
    const std::string k4095(4095, 'c'), k4096(4096, 'd');
    linux_audio_command(k4096.c_str(), k4096.size());
    linux_audio_command(nullptr, 3);
    linux_audio_command("x", 0);
    EXPECT_EQ(quillex_check_audio_command(), 0);
    linux_audio_command(k4095.c_str(), k4095.size());
    for (int i = 1; i < 64; ++i) {
        std::string cmd = "cmd " + std::to_string(i);
        linux_audio_command(cmd.c_str(), cmd.size());
    }
    CaptureStderr();
    linux_audio_command("one too many\n", 13);
    EXPECT_NE(GetCapturedStderr().find(
                  "Quillex-Bridge WARN: Audio command dropped (queue full): one too many."),
              std::string::npos);
    std::vector<char> buf(4096);
    EXPECT_EQ(quillex_check_audio_command(), 1);
    EXPECT_EQ(quillex_get_audio_command(buf.data(), 4096), 4095);
    EXPECT_EQ(std::string(buf.data()), k4095);
    for (int i = 1; i < 64; ++i) {
        ASSERT_GT(quillex_get_audio_command(buf.data(), 4096), 0);
        EXPECT_EQ(std::string(buf.data()), "cmd " + std::to_string(i));
    }
    EXPECT_EQ(quillex_get_audio_command(buf.data(), 4096), 0);
    EXPECT_EQ(quillex_check_audio_command(), 0);
}

// A command that does not fit the buffer stays queued whole.
TEST(BridgeAudioQueue, ShortBufferKeepsTheCommand) {
    // A 10-byte buffer is too small for 20 bytes plus the terminator, so the read gives -1 and the
    // command stays queued. A 21-byte buffer then takes all of it. A null buffer gives 0.
    quillex_destroy();
    linux_audio_command("01234567890123456789", 20);
    char buf[32];
    EXPECT_EQ(quillex_get_audio_command(buf, 10), -1);
    EXPECT_EQ(quillex_check_audio_command(), 1);
    EXPECT_EQ(quillex_get_audio_command(buf, 21), 20);
    EXPECT_STREQ(buf, "01234567890123456789");
    EXPECT_EQ(quillex_get_audio_command(nullptr, 21), 0);
}

} // namespace

namespace {

// The engine's answer to a cursor-position request is gathered during the batch and sent after
// it, paced or not; under pacing the request is taken at once, so the answer is not held back.
TEST_F(BridgeTest, CursorReportReachesThePeer) {
    // The case runs both unpaced and at 300 bit/s. Pacing is off while the request arrives so that
    // the wait for 9 bytes is not held back.
    for (int bps : {0, 300}) {
        quillex_disconnect();
        quillex_clear_screen();
        quillex_set_emulated_bps(0);
        // Shared with the peer's thread, which stores what it reads. The result is checked only
        // after the inner block ends, once the peer has been destroyed.
        auto got = std::make_shared<std::string>();
        {
            scripted_peer peer([got](int fd) {
                send_text(fd, "Hello\x1b[6n");
                *got = read_some(fd, 6, 3000);
            });
            ASSERT_TRUE(connect_raw(peer.port()));
            ASSERT_TRUE(wait_waiting(9));
            quillex_set_emulated_bps(bps);
            EXPECT_EQ(quillex_process_data(), 9) << bps;
        }
        // After "Hello" the cursor is in row 1, column 6, so the 6-byte report is the only thing
        // sent.
        EXPECT_EQ(*got, "\x1b[1;6R") << bps;
        connection_stats st{};
        quillex_get_connection_stats(&st);
        EXPECT_EQ(st.bytes_sent, 6u) << bps;
    }
}

} // namespace
