// The transfer driver without outside programs: the log ring and its reads, the diagnostics drawn
// from the engines' lines, the deadlines of the cancel test, paths and file placement, the
// staging and look-ahead against a remote played by the test, and the refusals of the exports.
#include <gtest/gtest.h>

#include "transfer/transfer_internal.h"
#include "transfer_test_util.h"
#include "zscript.h"

namespace xfer_test {
namespace {

using namespace std::string_literals;

// Returns the driver to a known state around each case.
class Driver : public ::testing::Test {
  protected:
    // Each case starts with the driver initialised, no transfer state, an empty log ring and no
    // deadline pending.
    void SetUp() override {
        quillex_transfer_init();
        quillex_transfer_reset();
        quillex_clear_transfer_log();
        reset_deadlines();
    }
    void TearDown() override {
        // Diagnostics are switched off before the reset, so a case that left them active adds no
        // summary lines to the next case. The connection is closed last.
        g_diag.active = false;
        reset_deadlines();
        quillex_transfer_reset();
        conn_close();
    }
    // A zero g_last_progress_ms or g_zfin_deadline leaves that check out of transfer_cancel_check,
    // as the deadline cases show when they set them back to 0.
    static void reset_deadlines() {
        transfer_reset_eof_state();
        g_last_progress_ms = 0;
        g_zfin_deadline = 0;
    }
    static void set_state(transfer_state s) {
        // xfer_state is written under xfer_lock, the same recursive mutex the driver holds when it
        // reads or changes the state.
        std::lock_guard<std::recursive_mutex> guard(g_transfer.xfer_lock);
        g_transfer.xfer_state = s;
    }
};

// ---- The log ring and quillex_get_transfer_log ----

using LogRing = Driver;

TEST_F(LogRing, KeepsTheNewest512LinesOnly) {
    char text[32];
    for (int i = 0; i <= 512; i++) {
        snprintf(text, sizeof text, "line %d", i);
        zm_uilog_push('I', text);
    }
    const std::string log = take_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 512);
    EXPECT_EQ(log.rfind("Iline 1\n", 0), 0u) << log.substr(0, 40);
    EXPECT_EQ(log.substr(log.size() - 10), "Iline 512\n");
}

// A stored line is the letter, at most 206 characters of text and a newline. CR and LF inside the
// text become spaces, 300 characters are cut to 206, exactly 206 are kept whole, and a 'D' line is
// never stored.
TEST_F(LogRing, StoresOneLineOf206Characters) {
    struct {
        char letter;
        std::string text;
        std::string stored; // "" = not stored
    } cases[] = {
        {'W', "first\r\nsecond\rthird\n", "Wfirst  second third \n"},
        {'G', std::string(300, 'x'), "G" + std::string(206, 'x') + "\n"},
        {'E', std::string(206, 'y'), "E" + std::string(206, 'y') + "\n"},
        {'D', "debug text stays on standard error", ""},
    };
    for (const auto &c : cases) {
        zm_uilog_push(c.letter, c.text.c_str());
        EXPECT_EQ(take_log(), c.stored) << c.text;
    }
}

TEST_F(LogRing, ReadTakesWhatFitsAndLeavesTheRest) {
    zm_uilog_push('I', "abc");  // "Iabc\n": 5 characters
    zm_uilog_push('I', "defg"); // "Idefg\n": 6 characters
    char buf[16];
    // A null buffer reads nothing. A size of 1 holds only the terminator, so no entry fits.
    EXPECT_EQ(quillex_get_transfer_log(nullptr, 16), 0);
    EXPECT_EQ(quillex_get_transfer_log(buf, 1), 0);
    // Reads take whole entries only. "Iabc\n" plus its terminator needs 6 of the 7 bytes; adding
    // "Idefg\n" would need 12, so the second entry stays pending.
    EXPECT_EQ(quillex_get_transfer_log(buf, 7), 5);
    EXPECT_STREQ(buf, "Iabc\n");
    EXPECT_EQ(quillex_get_transfer_log(buf, 6), 0); // 6 characters need 7 bytes
    // A refused read still leaves an empty string in the buffer, not stale text.
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(quillex_get_transfer_log(buf, 7), 6);
    EXPECT_STREQ(buf, "Idefg\n");
    EXPECT_EQ(quillex_get_transfer_log(buf, 7), 0);
}

TEST_F(LogRing, TenByteBufferLeavesA20CharacterEntryPending) {
    // "Wtwenty characters...\n" is 22 characters and cannot fit in 10 bytes. The read returns 0
    // and the entry stays pending whole, rather than being cut or dropped.
    zm_uilog_push('W', "twenty characters...");
    char buf[10];
    EXPECT_EQ(quillex_get_transfer_log(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(take_log(), "Wtwenty characters...\n");
}

TEST_F(LogRing, ClearConsumesEverythingPending) {
    zm_uilog_push('I', "one");
    zm_uilog_push('I', "two");
    // Clearing consumes the pending entries without returning them, and pushes afterwards are read
    // as usual.
    quillex_clear_transfer_log();
    EXPECT_EQ(take_log(), "");
    zm_uilog_push('G', "three");
    EXPECT_EQ(take_log(), "Gthree\n");
}

// Every letter, 'D' too, goes to standard error with a prefix. W and E carry WARN and ERROR, and
// text longer than 511 characters is cut to 511.
TEST_F(LogRing, StandardErrorLinesCarryTheirPrefix) {
    const struct {
        char letter;
        std::string text;
        std::string line;
    } cases[] = {
        {'I', "information", "Quillex-ZMODEM: information\n"},
        {'G', "remark", "Quillex-ZMODEM: remark\n"},
        {'D', "debug", "Quillex-ZMODEM: debug\n"},
        {'W', "warning", "Quillex-ZMODEM WARN: warning\n"},
        {'E', "error", "Quillex-ZMODEM ERROR: error\n"},
        {'I', std::string(600, 'n'), "Quillex-ZMODEM: " + std::string(511, 'n') + "\n"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        transfer_log(c.letter, "%s", c.text.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    }
    quillex_clear_transfer_log();
    set_state(TRANSFER_RECEIVING);
    snprintf(g_transfer.zm.current_file_name, sizeof g_transfer.zm.current_file_name, "%s",
             "a file.zip");
    g_transfer.zm.current_file_size = 5000000000;
    testing::internal::CaptureStderr();
    // A byte count of 2^32 against a total above it prints as full 64-bit values. A progress line
    // goes to standard error only, and the ring stays empty.
    zmodem_progress_cb(nullptr, 4294967296);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Quillex-ZMODEM: Progress: 4294967296 / 5000000000 - a file.zip\n");
    EXPECT_EQ(take_log(), "");
}

// ---- Diagnostics from the engines' lines ----

using Diagnostics = Driver;

// Engine levels 0 to 3 become E, 4 becomes W, and 5 and 6 become I. Level 7 and above is not
// stored.
TEST_F(Diagnostics, EngineLevelsBecomeLetters) {
    const struct {
        int level;
        const char *stored;
    } cases[] = {{0, "Eat level 0\n"},
                 {3, "Eat level 3\n"},
                 {4, "Wat level 4\n"},
                 {5, "Iat level 5\n"},
                 {6, "Iat level 6\n"},
                 {7, ""},
                 {8, ""}};
    for (const auto &c : cases) {
        char text[32];
        snprintf(text, sizeof text, "at level %d", c.level);
        zmodem_lputs_cb(nullptr, c.level, text);
        EXPECT_EQ(take_log(), c.stored) << c.level;
    }
}

// "Purging" lines at level 7 pile up silently. The next other line first releases one G remark
// with the count and the byte names joined by spaces, and "byte" is singular for a count of 1.
TEST_F(Diagnostics, StrayBytesAreReportedInOneLineBeforeTheNext) {
    diag_begin();
    zmodem_lputs_cb(nullptr, 7, "Purging data in receive buffer: 'A' (41h)");
    zmodem_lputs_cb(nullptr, 7, "Purging data in receive buffer: ZPAD");
    zmodem_lputs_cb(nullptr, 7, "Purging data in receive buffer: 13 (0Dh)");
    EXPECT_EQ(take_log(), "");
    zmodem_lputs_cb(nullptr, 6, "next line");
    EXPECT_EQ(take_log(),
              "GDiscarded 3 stray bytes from the board: 'A' (41h) ZPAD 13 (0Dh)\nInext line\n");

    zmodem_lputs_cb(nullptr, 7, "Purging data in receive buffer: XON");
    zmodem_lputs_cb(nullptr, 4, "another");
    EXPECT_EQ(take_log(), "GDiscarded 1 stray byte from the board: XON\nWanother\n");
}

TEST_F(Diagnostics, LongStrayTextEndsWithAnEllipsis) {
    // All eight bytes are counted even though only four names are shown.
    diag_begin();
    for (int i = 0; i < 8; i++)
        zmodem_lputs_cb(nullptr, 7, "Purging data in receive buffer: 255 (FFh)");
    zmodem_lputs_cb(nullptr, 6, "done");
    // Four names of 9 characters fill 39 of the 47 characters; the fifth does not fit.
    EXPECT_EQ(take_log(), "GDiscarded 8 stray bytes from the board: 255 (FFh) 255 (FFh) 255 (FFh) "
                          "255 (FFh) ...\nIdone\n");
}

// A level-7 CRC error line becomes a G remark and bumps crc_errors.
TEST_F(Diagnostics, CrcErrorsTimeoutsAndBlockSizesAreCounted) {
    diag_begin();
    zmodem_lputs_cb(nullptr, 7,
                    "0 zmodem_recv_data32 CRC ERROR (12345678, expected: 9ABCDEF0) Bytes=1024");
    EXPECT_EQ(
        take_log(),
        "GCRC error: 0 zmodem_recv_data32 CRC ERROR (12345678, expected: 9ABCDEF0) Bytes=1024\n");
    EXPECT_EQ(g_diag.crc_errors, 1u);

    // The last receipt is placed 2.5 s back, so the silence is reported as 2.something seconds.
    // Only the prefix is checked because time passes during the call.
    g_diag.last_rx_ms = transfer_now_ms() - 2500;
    zmodem_lputs_cb(nullptr, 4, "2048 zmodem_recv_raw TIMEOUT (10 seconds)");
    const std::string log = take_log();
    EXPECT_EQ(log.rfind("GBoard silent for 2.", 0), 0u) << log;
    EXPECT_NE(log.find("s (timeout)\nW2048 zmodem_recv_raw TIMEOUT (10 seconds)\n"),
              std::string::npos)
        << log;
    // The same TIMEOUT text at level 5 adds no remark and no count, so timeouts stays at 1.
    zmodem_lputs_cb(nullptr, 5,
                    "a notice with TIMEOUT (1 second)"); // above warning level: no remark
    EXPECT_EQ(take_log(), "Ia notice with TIMEOUT (1 second)\n");
    EXPECT_EQ(g_diag.timeouts, 1u);

    zmodem_lputs_cb(nullptr, 7, "4096 Successful receipt of subpacket type: ZCRCG (8192 bytes)");
    zmodem_lputs_cb(nullptr, 7, "5120 Successful receipt of subpacket type: ZCRCG (1024 bytes)");
    // The largest received block is the maximum seen, 8192, not the latest, 1024.
    EXPECT_EQ(quillex_zmodem_largest_rx_block(), 8192u);
}

// Receiver headers are remarked on only in the SENDING state. Positions come from rxd_header_pos
// (1024) and current_file_pos (1536), printed as 1.0 KB and 1.5 KB.
TEST_F(Diagnostics, HeadersFromTheReceiverWhileSending) {
    diag_begin();
    set_state(TRANSFER_SENDING);
    g_transfer.zm.current_file_pos = 1536;
    g_transfer.zm.rxd_header_pos = 1024;

    // With g_progress_high_water at -1 no data has gone out yet, so a ZRPOS is the answer to the
    // offer and not a resend request.
    g_progress_high_water = -1; // before any data: the ZRPOS answers our offer
    zmodem_lputs_cb(nullptr, 7, "0 zmodem_recv_header frame: ZRPOS");
    EXPECT_EQ(take_log(), "");

    g_progress_high_water = 2048;
    const struct {
        const char *frame;
        const char *remark;
    } cases[] = {
        {"ZRPOS", "GBoard asked for a resend from 1.0 KB (we had sent 1.5 KB)\n"},
        {"ZNAK", "GBoard rejected our last header (ZNAK) at 1.5 KB\n"},
        {"ZSKIP", "GBoard sent ZSKIP at 1.5 KB\n"},
        {"ZACK", ""},
        {"ZRINIT", ""},
        {"ZFIN", ""},
    };
    for (const auto &c : cases) {
        std::string text = std::string("1024 zmodem_recv_header frame: ") + c.frame;
        zmodem_lputs_cb(nullptr, 7, text.c_str());
        EXPECT_EQ(take_log(), c.remark) << c.frame;
    }
    // ZRPOS counts as a resend, ZNAK as a NAK and ZSKIP as other. ZACK, ZRINIT and ZFIN count
    // nothing.
    EXPECT_EQ(g_diag.resends, 1u);
    EXPECT_EQ(g_diag.znaks, 1u);
    EXPECT_EQ(g_diag.others, 1u);

    // ZCAN is the board's only when a ZCAN header arrived; the engine reports its own cancel poll
    // (a deadline, the watchdog, the host's cancel) as a ZCAN "frame" too.
    const struct {
        uint32_t header_len;
        uint8_t type;
        const char *remark;
    } zcan_cases[] = {
        {5, ZCAN, "GBoard sent ZCAN at 1.5 KB\n"},
        {0, ZCAN, ""},  // the poll said so while searching for a header
        {5, ZRPOS, ""}, // a header arrived, then the poll said so
    };
    // A ZCAN remark needs both a received header (nonzero length) and ZCAN as its type. Only the
    // first case does, so others rises from 1 to 2.
    for (const auto &c : zcan_cases) {
        g_transfer.zm.rxd_header_len = c.header_len;
        g_transfer.zm.rxd_header[0] = c.type;
        zmodem_lputs_cb(nullptr, 7, "1024 zmodem_recv_header frame: ZCAN");
        EXPECT_EQ(take_log(), c.remark) << c.header_len << " " << int(c.type);
    }
    EXPECT_EQ(g_diag.others, 2u);

    // The same ZNAK line while receiving gives no remark.
    set_state(TRANSFER_RECEIVING);
    zmodem_lputs_cb(nullptr, 7, "1024 zmodem_recv_header frame: ZNAK");
    EXPECT_EQ(take_log(), "");
}

TEST_F(Diagnostics, SummaryOfASend) {
    diag_begin();
    // 3 MiB moved in one second gives "3.0 MB moved in 1s (3.0 MB/s)". The error total 3 comes
    // from zm.errors, not the sum of the counters.
    g_diag.start_ms = transfer_now_ms() - 1000;
    g_diag.bytes_moved = 3 * 1024 * 1024;
    g_diag.resends = 2;
    g_diag.crc_errors = 1;
    g_diag.largest_tx = 8192;
    g_transfer.zm.errors = 3;
    g_transfer.zm.can_full_duplex = true;
    g_transfer.zm.can_overlap_io = false;
    g_transfer.zm.can_fcs_32 = true;
    // A receive buffer size of 0 is printed as "buffer unlimited", and largest_tx 8192 as "8K".
    g_transfer.zm.recv_bufsize = 0;
    zmodem_lputs_cb(nullptr, 7, "Purging data in receive buffer: CAN");
    // diag_end first releases the pending stray-byte remark, then the summary and receiver lines,
    // and then turns diagnostics off.
    diag_end();
    EXPECT_EQ(
        take_log(),
        "GDiscarded 1 stray byte from the board: CAN\n"
        "GSummary: 3 errors (2 resend, 0 NAK, 1 CRC, 0 timeout, 0 other), 1 stray byte discarded, "
        "3.0 MB moved in 1s (3.0 MB/s)\n"
        "GReceiver: full-duplex, overlapped I/O no, CRC-32, buffer unlimited; largest block sent "
        "8K\n");
    EXPECT_FALSE(g_diag.active);
    diag_end(); // nothing more once inactive
    EXPECT_EQ(take_log(), "");
}

// With one error the summary says "1 error". A receive gets a largest-received-block line in place
// of the receiver's capabilities.
TEST_F(Diagnostics, SummaryOfAReceive) {
    diag_begin();
    g_transfer.zm.errors = 1;
    zmodem_lputs_cb(nullptr, 7, "0 Successful receipt of subpacket type: ZCRCW (512 bytes)");
    diag_end();
    const std::string log = take_log();
    EXPECT_NE(log.find("GSummary: 1 error (0 resend, 0 NAK, 0 CRC, 0 timeout, 0 other), 0 stray "
                       "bytes discarded, "
                       "0 B moved in 0s (0 B/s)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("GLargest block received 512 bytes\n"), std::string::npos) << log;
}

// Block sizes that are whole multiples of 1024 print in K, other sizes in bytes. Positions print
// in B below 1024, then KB with one decimal up to 1 MB; 1048575 shows as 1024.0 KB because the
// decimal is rounded.
TEST(TransferFormat, SizesAndPositions) {
    const struct {
        uint32_t bytes;
        const char *text;
    } blocks[] = {{1024, "1K"}, {8192, "8K"}, {128, "128 bytes"}, {1536, "1536 bytes"}};
    char out[32];
    for (const auto &c : blocks) {
        format_block_size(out, sizeof out, c.bytes);
        EXPECT_STREQ(out, c.text);
    }
    const struct {
        uint64_t bytes;
        const char *text;
    } positions[] = {{0, "0 B"},          {1023, "1023 B"},
                     {1024, "1.0 KB"},    {1048575, "1024.0 KB"},
                     {1048576, "1.0 MB"}, {52428800, "50.0 MB"}};
    for (const auto &c : positions) {
        format_position(out, sizeof out, c.bytes);
        EXPECT_STREQ(out, c.text);
    }
}

// ---- Progress and the deadlines of the cancel test ----

using Deadlines = Driver;

// The waits in the cases fit 60 seconds plus 5 per MiB, capped at 600. For example, 100 MiB gives
// 60 + 500 = 560 s with the engine at 566, and 109 MiB would give 605, capped to 600.
TEST_F(Deadlines, EndOfFileWaitGrowsWithTheSize) {
    // engine: the engine's own wait, a second past the deadline (wait + 5 s), so that the
    // deadline always ends the wait before the engine would take it for an error and re-send.
    const struct {
        int64_t size;
        uint32_t wait;
        uint32_t engine;
    } cases[] = {{1024, 60, 66},
                 {1048576, 65, 71},
                 {100 * 1048576LL, 560, 566},
                 {0x6D00000 - 1, 600, 606},
                 {0x6D00000, 600, 606},
                 {200 * 1048576LL, 600, 606}};
    // End-of-file waiting applies only to sending. Each size starts from cleared deadlines and an
    // engine timeout of 10.
    set_state(TRANSFER_SENDING);
    for (const auto &c : cases) {
        reset_deadlines();
        g_last_progress_ms = transfer_now_ms();
        g_transfer.zm.current_file_size = c.size;
        g_transfer.zm.recv_timeout = 10;
        zmodem_progress_cb(nullptr, c.size - 1);
        EXPECT_EQ(g_transfer.zm.recv_timeout, 10u) << "before the last byte, size " << c.size;
        const int64_t before = transfer_now_ms();
        zmodem_progress_cb(nullptr, c.size);
        EXPECT_EQ(g_transfer.zm.recv_timeout, c.engine) << c.size;
        EXPECT_EQ(g_last_progress_ms, 0) << "the watchdog stops at delivery";
        EXPECT_GE(g_eof_deadline, before + int64_t(c.wait) * 1000 + 5000);
        // The deadline is bracketed between the times just before and just after the delivering
        // call, plus wait + 5 s.
        EXPECT_LE(g_eof_deadline, transfer_now_ms() + int64_t(c.wait) * 1000 + 5000);
        const std::string log = take_log();
        EXPECT_NE(log.find("IWhole file delivered (" + std::to_string(c.size) +
                           " bytes); waiting up to " + std::to_string(c.wait) +
                           " seconds for the receiver to acknowledge\n"),
                  std::string::npos)
            << log;
        // A second callback at the same full size neither logs again nor restarts the wait.
        zmodem_progress_cb(nullptr, c.size);
        EXPECT_EQ(take_log().find("Whole file"), std::string::npos) << "reported once";
    }
}

TEST_F(Deadlines, NothingOfTheSortWhileReceiving) {
    // While receiving, reaching the file size leaves the engine timeout alone and sets no
    // end-of-file deadline.
    set_state(TRANSFER_RECEIVING);
    g_transfer.zm.current_file_size = 4096;
    g_transfer.zm.recv_timeout = 10;
    zmodem_progress_cb(nullptr, 4096);
    EXPECT_EQ(g_transfer.zm.recv_timeout, 10u);
    EXPECT_EQ(g_eof_deadline, 0);
}

// Until the deadline passes the check says continue. After it passes, every check says stop and
// the file counts as delivered, but the warning is logged only at the first such check.
TEST_F(Deadlines, ExpiredEndOfFileWaitCountsAsDeliveredOnce) {
    g_eof_wait_secs = 65;
    g_eof_deadline = transfer_now_ms() + 60000;
    EXPECT_FALSE(transfer_cancel_check());
    g_eof_deadline = transfer_now_ms() - 1;
    EXPECT_TRUE(transfer_cancel_check());
    EXPECT_TRUE(g_eof_completed_on_timeout);
    EXPECT_TRUE(transfer_cancel_check());
    EXPECT_EQ(
        take_log(),
        "WNo acknowledgement of ZEOF after 65 seconds. The whole file was sent, so this counts "
        "as delivered -- closing instead of re-sending it.\n");
}

// 59 s without progress is allowed and 60.5 s is not. Unlike the end-of-file wait, each stopping
// check logs the error again, so two polls give two lines.
TEST_F(Deadlines, IdleWatchdogGivesUpAfter60Seconds) {
    g_last_progress_ms = transfer_now_ms() - 59000;
    EXPECT_FALSE(transfer_cancel_check());
    g_last_progress_ms = transfer_now_ms() - 60500;
    EXPECT_TRUE(transfer_cancel_check());
    EXPECT_TRUE(transfer_cancel_check());
    const std::string line =
        "EIDLE WATCHDOG: no transfer progress for 60 seconds - giving up. The board stopped "
        "answering; if the "
        "file shows as received on the board, it arrived and only the handshake was lost.\n";
    EXPECT_EQ(take_log(), line + line); // at each such poll
}

// Forward progress renews the watchdog to now. A lower position after a resend leaves the earlier
// timestamp in place.
TEST_F(Deadlines, ProgressKeepsTheWatchdogAlive) {
    set_state(TRANSFER_SENDING);
    g_transfer.zm.current_file_size = 1 << 20;
    g_last_progress_ms = transfer_now_ms() - 59000;
    zmodem_progress_cb(nullptr, 4096);
    EXPECT_GE(g_last_progress_ms, transfer_now_ms() - 100);
    const int64_t noted = g_last_progress_ms;
    usleep(5000);
    zmodem_progress_cb(nullptr, 2048); // a step back after a resend is no progress
    EXPECT_EQ(g_last_progress_ms, noted);
}

// A ZFIN deadline in the past stops the transfer, and 0 disables the check. A host cancel while
// idle sends no bytes (returns 0) yet still makes the check stop, until quillex_transfer_reset
// clears it. None of this logs anything.
TEST_F(Deadlines, ZfinDeadlineAndTheHostsRequest) {
    g_zfin_deadline = transfer_now_ms() + 8000;
    EXPECT_FALSE(transfer_cancel_check());
    g_zfin_deadline = transfer_now_ms() - 1;
    EXPECT_TRUE(transfer_cancel_check());
    g_zfin_deadline = 0;
    EXPECT_FALSE(transfer_cancel_check());
    EXPECT_EQ(quillex_transfer_cancel(), 0); // idle and not connected: nothing sent
    EXPECT_TRUE(transfer_cancel_check());
    quillex_transfer_reset();
    EXPECT_FALSE(transfer_cancel_check());
    EXPECT_EQ(take_log(), "");
}

// The name getter copies at most size minus 1 characters and returns the count: "menu.ans" into 8
// bytes gives 7 and "menu.an". A size of 0 or a null progress pointer returns 0.
TEST_F(Deadlines, ProgressIsVisibleThroughTheGetters) {
    set_state(TRANSFER_RECEIVING);
    snprintf(g_transfer.zm.current_file_name, sizeof g_transfer.zm.current_file_name, "%s",
             "menu.ans");
    g_transfer.zm.current_file_size = 9000;
    zmodem_progress_cb(nullptr, 4500);
    transfer_progress p = progress_now();
    EXPECT_EQ(p.bytes_done, 4500);
    EXPECT_EQ(p.bytes_total, 9000);
    char name[8];
    EXPECT_EQ(quillex_get_transfer_filename(name, sizeof name), 7);
    EXPECT_STREQ(name, "menu.an");
    EXPECT_EQ(quillex_get_transfer_filename(name, 0), 0);
    EXPECT_EQ(quillex_get_transfer_progress(nullptr), 0);

    // An XMODEM total of INT32_MAX reads as no total (0), while one less is kept as given, with
    // 128 bytes done.
    xmodem_progress_cb(nullptr, 2, 128, 2147483647, 0);
    EXPECT_EQ(progress_now().bytes_total, 0);
    xmodem_progress_cb(nullptr, 2, 128, 2147483646, 0);
    EXPECT_EQ(progress_now().bytes_total, 2147483646);
    EXPECT_EQ(progress_now().bytes_done, 128);

    // The reset clears progress, file name and state together.
    quillex_transfer_reset();
    p = progress_now();
    EXPECT_EQ(p.bytes_done, 0);
    EXPECT_EQ(quillex_get_transfer_filename(name, sizeof name), 0);
    EXPECT_EQ(quillex_get_transfer_state(), TRANSFER_IDLE);
}

// ---- Paths ----

TEST(TransferPaths, UniqueNames) {
    // The suffix " (n)" goes before the last dot of the file name, with the lowest free n. A name
    // with no dot gets it at the end, a dot in the directory part is ignored, and ".bashrc" has an
    // empty stem, giving " (1).bashrc".
    temp_dir tmp;
    mkdir((tmp / "dir.d").c_str(), 0755);
    const struct {
        std::vector<std::string> taken;
        std::string path;
        std::string result;
    } cases[] = {
        {{}, "free.txt", "free.txt"},
        {{"a.txt"}, "a.txt", "a (1).txt"},
        {{"b.txt", "b (1).txt", "b (2).txt"}, "b.txt", "b (3).txt"},
        {{".bashrc"}, ".bashrc", " (1).bashrc"},
        {{"noext"}, "noext", "noext (1)"},
        {{"c.tar.gz"}, "c.tar.gz", "c.tar (1).gz"},
        {{"dir.d/file"}, "dir.d/file", "dir.d/file (1)"},
    };
    for (const auto &c : cases) {
        // Files taken in one case stay for the later ones, which use names of their own.
        for (const auto &t : c.taken)
            write_file(tmp / t, "x");
        char path[TRANSFER_PATH_SIZE];
        snprintf(path, sizeof path, "%s", (tmp / c.path).c_str());
        EXPECT_TRUE(xmodem_unique_path(path, sizeof path)) << c.path;
        EXPECT_EQ(std::string(path), tmp / c.result);
    }
}

// With the base name and " (1)" to " (999)" all taken, no name is found. The path is left as
// given, create_unique_file returns null and the existing file is not touched.
TEST(TransferPaths, NoNameLeftAfter999) {
    temp_dir tmp;
    write_file(tmp / "full.bin", "x");
    for (int n = 1; n <= 999; n++)
        write_file(tmp / ("full (" + std::to_string(n) + ").bin"), "x");
    char path[TRANSFER_PATH_SIZE];
    snprintf(path, sizeof path, "%s", (tmp / "full.bin").c_str());
    EXPECT_FALSE(xmodem_unique_path(path, sizeof path));
    EXPECT_EQ(std::string(path), tmp / "full.bin");
    EXPECT_EQ(create_unique_file(path, sizeof path), nullptr);
    EXPECT_EQ(read_file(tmp / "full.bin"), "x");
}

// A link whose target does not exist still counts as a taken name, and creating the new file does
// not follow the link, so its target is never made.
TEST(TransferPaths, DanglingLinkCountsAsTaken) {
    temp_dir tmp;
    ASSERT_EQ(symlink((tmp / "nowhere").c_str(), (tmp / "link.txt").c_str()), 0);
    char path[TRANSFER_PATH_SIZE];
    snprintf(path, sizeof path, "%s", (tmp / "link.txt").c_str());
    FILE *fp = create_unique_file(path, sizeof path);
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    EXPECT_EQ(std::string(path), tmp / "link (1).txt");
    EXPECT_FALSE(exists(tmp / "nowhere"));
}

// mkpath_recursive makes every missing directory, accepts trailing and doubled slashes and an
// existing directory, and returns -1 when a plain file stands in the way.
TEST(TransferPaths, MakesDirectories) {
    temp_dir tmp;
    write_file(tmp / "plain", "x");
    const struct {
        std::string path;
        int result;
        std::string must_be_dir;
    } cases[] = {
        {tmp / "a/b/c", 0, tmp / "a/b/c"}, {tmp / "x/y//", 0, tmp / "x/y"},
        {tmp / "a", 0, tmp / "a"},         {tmp / "plain/sub", -1, ""},
        {tmp / "plain", -1, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(mkpath_recursive(c.path.c_str()), c.result) << c.path;
        if (!c.must_be_dir.empty()) {
            EXPECT_TRUE(std::filesystem::is_directory(c.must_be_dir)) << c.path;
        }
    }
}

// Without replace, the staged file is moved to a unique name and the old file is kept. With
// replace it overwrites. Either way the staged file is gone, and `to` holds the path actually
// used.
TEST(TransferPaths, PlacingNeverReplacesUnlessAsked) {
    temp_dir tmp;
    write_file(tmp / "got.part", "new");
    write_file(tmp / "got.txt", "old");
    char to[TRANSFER_PATH_SIZE];
    snprintf(to, sizeof to, "%s", (tmp / "got.txt").c_str());
    EXPECT_EQ(place_file((tmp / "got.part").c_str(), to, sizeof to, false), 0);
    EXPECT_EQ(std::string(to), tmp / "got (1).txt");
    EXPECT_EQ(read_file(tmp / "got.txt"), "old");
    EXPECT_EQ(read_file(tmp / "got (1).txt"), "new");
    EXPECT_FALSE(exists(tmp / "got.part"));

    write_file(tmp / "again.part", "newer");
    snprintf(to, sizeof to, "%s", (tmp / "got.txt").c_str());
    EXPECT_EQ(place_file((tmp / "again.part").c_str(), to, sizeof to, true), 0);
    EXPECT_EQ(std::string(to), tmp / "got.txt");
    EXPECT_EQ(read_file(tmp / "got.txt"), "newer");
}

// ---- Who cancelled: the board, or we ----

// An upload to a receiver played by the test: it answers ZRQINIT, takes the offer, and then
// either cancels with a ZCAN header or stays silent while the host cancels.
class WhoCancelled : public Driver {
  protected:
    scripted_remote remote;
    temp_dir tmp;
    void SetUp() override {
        Driver::SetUp();
        // The host connects raw to the scripted remote, and the remote accepts, before any case
        // sends.
        ASSERT_EQ(connect_to(remote.port(), CONN_TYPE_RAW), 0);
        ASSERT_TRUE(remote.accept_client());
        write_file(tmp / "up.bin", random_bytes(4096, 5));
    }
    // Collects output in reads of up to 4096 bytes, each waiting at most 50 ms, until the marker
    // appears or 10 seconds pass. The result tells whether it appeared.
    bool await(const std::string &marker) {
        std::string seen;
        const auto start = steady::now();
        while (seen.find(marker) == std::string::npos && seconds_since(start) < 10)
            seen += remote.read(4096, 50);
        return seen.find(marker) != std::string::npos;
    }
    // Waits for the host's ZRQINIT hex header, answers with a ZRINIT, then waits for the end of
    // the file offer. ASSERT inside a void helper only leaves this helper.
    void answer_until_offer() {
        ASSERT_TRUE(await("**\x18"
                          "B00")); // ZRQINIT
        ASSERT_TRUE(remote.send_bytes(zs::hex_header(ZRINIT, zs::flags(0, 0, 0, 0x23))));
        ASSERT_TRUE(await("\x18k")); // the end of the ZFILE subpacket
    }
};

// After the offer the board cancels with a ZCAN header. The send ends with -6 and the remark names
// the board at position 0 B.
TEST_F(WhoCancelled, TheBoardsZcanIsReportedAsTheBoards) {
    std::thread board([this] {
        answer_until_offer();
        remote.send_bytes(zs::hex_header(ZCAN, zs::pos(0)));
    });
    EXPECT_EQ(quillex_zmodem_send((tmp / "up.bin").c_str()), -6);
    board.join();
    const std::string log = take_log();
    EXPECT_NE(log.find("GBoard sent ZCAN at 0 B\n"), std::string::npos) << log;
}

// Here the host cancels after the offer. The send still returns -6 with the state CANCELLED, but
// nothing is said about the board, and the summary counts no other frames.
TEST_F(WhoCancelled, OurOwnCancelIsNotReportedAsTheBoards) {
    std::thread board([this] {
        answer_until_offer();
        quillex_transfer_cancel();
    });
    EXPECT_EQ(quillex_zmodem_send((tmp / "up.bin").c_str()), -6);
    board.join();
    EXPECT_EQ(quillex_get_transfer_state(), TRANSFER_CANCELLED);
    const std::string log = take_log();
    EXPECT_EQ(log.find("Board sent"), std::string::npos) << log;
    EXPECT_NE(log.find("GSummary: "), std::string::npos) << log;
    EXPECT_NE(log.find(", 0 other)"), std::string::npos) << log;
}

// ---- A download that makes no progress in the file ----

// A board that opens a file and then streams empty data subpackets for ever: every subpacket is
// good, so no error is ever counted, but the file never grows. The download ends with an error
// once the file has stood still for the link's idle time.
TEST_F(Driver, EmptySubpacketsEndTheDownloadAfterTheIdleTime) {
    scripted_remote remote;
    temp_dir tmp;
    ASSERT_EQ(connect_to(remote.port(), CONN_TYPE_RAW), 0);
    ASSERT_TRUE(remote.accept_client());
    quillex_set_download_dir(tmp.path.c_str());
    std::atomic<bool> done{false};
    std::atomic<int64_t> streaming_since_ms{0};
    std::thread board([&] {
        auto await = [&](const std::string &marker) {
            std::string seen;
            const auto start = steady::now();
            while (seen.find(marker) == std::string::npos && seconds_since(start) < 10)
                seen += remote.read(4096, 50);
            return seen.find(marker) != std::string::npos;
        };
        // The ZFILE subpacket is the name, a NUL, the size and other fields, and a closing NUL.
        // The size 1000000 is never reached.
        const std::string info = "stall.bin"s + '\0' + "1000000 0 0 0 1 1000000" + '\0';
        // The board opens by asking the host to receive, waits for the host's ZRINIT, offers the
        // file, and waits for the ZRPOS that accepts it.
        remote.send_bytes(zs::hex_header(ZRQINIT, zs::pos(0)));
        if (!await("**\x18"
                   "B01")) // ZRINIT
            return;
        remote.send_bytes(zs::bin32_header(ZFILE, zs::flags(0, 0, 0, 1)) + zs::data32(info, ZCRCW));
        if (!await("**\x18"
                   "B09")) // ZRPOS
            return;
        remote.send_bytes(zs::bin32_header(ZDATA, zs::pos(0)));
        // From here the file position stops moving, so this time is the start of the idle period
        // the check is measured against.
        streaming_since_ms = transfer_now_ms();
        std::string burst;
        for (int i = 0; i < 64; ++i)
            burst += zs::data32("", ZCRCG);
        // Bounded: the download must have ended long before this runs out.
        const auto start = steady::now();
        // Streaming stops when the host finished, when a send fails once the host has gone, or
        // after 40 s at worst.
        while (!done && seconds_since(start) < 40) {
            if (!remote.send_bytes(burst))
                break;
            remote.read(65536, 1); // whatever the receiver says; nothing is answered
        }
    });
    const int rc = quillex_zmodem_receive();
    const int64_t ended_ms = transfer_now_ms();
    done = true;
    board.join();
    ASSERT_NE(streaming_since_ms.load(), 0);
    // With an idle time of 10 s, the download must end between 9.5 and 11 s after streaming began.
    const double took = double(ended_ms - streaming_since_ms.load()) / 1000.0;
    const double idle = double(conn_caps()->transfer_timeout_s);
    EXPECT_LE(took, idle + 1.0) << "the download ran on " << took << " s";
    EXPECT_GE(took, idle - 0.5) << "the download ended before the file stood still that long";
    EXPECT_LE(rc, 0);
    EXPECT_EQ(quillex_get_transfer_state(), TRANSFER_ERROR);
    char error[256] = {};
    quillex_get_transfer_error(error, sizeof error);
    EXPECT_STREQ(error,
                 ("No progress in the file for " + std::to_string(int(idle)) + " seconds").c_str());
    const std::string log = take_log();
    EXPECT_NE(log.find("ENo progress in the file for"), std::string::npos) << log;
}

// ---- Staging, look-ahead and hand-back against a remote played by the test ----

class Link : public Driver {
  protected:
    scripted_remote remote;
    void SetUp() override {
        Driver::SetUp();
        ASSERT_EQ(connect_to(remote.port(), CONN_TYPE_RAW), 0);
        ASSERT_TRUE(remote.accept_client());
        // Transfer I/O starts on the live connection. TearDown ends it before the Driver teardown
        // closes the connection.
        transfer_io_begin();
    }
    void TearDown() override {
        transfer_io_end();
        Driver::TearDown();
    }
};

// Staged bytes are held while a frame is in transit, and a look at waiting input with no wait does
// not send them. The flush after the frame ends sends all 100.
TEST_F(Link, StreamedSubpacketsWaitForAWaitOrAFullBuffer) {
    for (int i = 0; i < 100; i++)
        zmodem_send_byte_cb(nullptr, uint8_t('a' + i % 26), 10);
    g_transfer.zm.frame_in_transit = true; // just after a ZCRCG subpacket
    zmodem_flush_cb(&g_transfer.zm);
    EXPECT_FALSE(zmodem_data_waiting_cb(nullptr, 0)); // a look without waiting sends nothing
    EXPECT_EQ(remote.read(100, 200), "");
    g_transfer.zm.frame_in_transit = false; // the frame ended
    zmodem_flush_cb(&g_transfer.zm);
    EXPECT_EQ(remote.read(100, 2000).size(), 100u);

    for (int i = 0; i < 10; i++)
        zmodem_send_byte_cb(nullptr, 'z', 10);
    // A receive that has to wait flushes the 10 staged bytes first, then times out at once with -1
    // because nothing came in.
    EXPECT_EQ(zmodem_recv_byte_cb(nullptr, 0), -1); // waiting for input flushes first
    EXPECT_EQ(remote.read(10, 2000), std::string(10, 'z'));

    // Filling the buffer sends TX_BUF_SIZE bytes at once, and the 5 beyond it stay staged.
    for (size_t i = 0; i < TX_BUF_SIZE + 5; i++)
        zmodem_send_byte_cb(nullptr, 'q', 10);
    EXPECT_EQ(remote.read(TX_BUF_SIZE, 2000).size(), TX_BUF_SIZE); // a full buffer goes at once
    EXPECT_EQ(remote.read(5, 200), "");
}

// The receive callback reads a chunk but serves it one byte at a time. At transfer_io_end the 4
// unserved bytes go back to the connection, where the terminal can read them.
TEST_F(Link, ChunkServedByteByByteAndTheRestHandedBack) {
    ASSERT_TRUE(remote.send_bytes("ABCDEF"));
    EXPECT_EQ(zmodem_recv_byte_cb(nullptr, 2), 'A');
    EXPECT_EQ(zmodem_recv_byte_cb(nullptr, 0), 'B');
    transfer_io_end(); // the transfer ends here
    EXPECT_EQ(conn_data_waiting(), 4u);
    uint8_t buf[8] = {};
    EXPECT_EQ(conn_recv_upto(buf, 2, 0), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 2), "CD");
    EXPECT_EQ(conn_data_waiting(), 2u);

    // A new transfer starts from what the terminal has not taken, then the connection.
    ASSERT_TRUE(remote.send_bytes("GH"));
    // A new transfer is served the 2 bytes still handed back ("EF") before the new "GH" from the
    // connection.
    transfer_io_begin();
    std::string seen;
    for (int i = 0; i < 4; i++)
        seen += char(zmodem_recv_byte_cb(nullptr, 2));
    EXPECT_EQ(seen, "EFGH");
}

// With a 1-second timeout and no input, the receive waits about a second and returns -1. A cancel
// 0.3 s into a 10-second wait ends it well within a second.
TEST_F(Link, ReceiveGivesUpAtItsDeadlineAndOnCancel) {
    auto start = steady::now();
    EXPECT_EQ(zmodem_recv_byte_cb(nullptr, 1), -1);
    double waited = seconds_since(start);
    EXPECT_GE(waited, 0.95);
    EXPECT_LT(waited, 1.5);

    std::thread canceller([] {
        usleep(300000);
        quillex_transfer_cancel();
    });
    start = steady::now();
    EXPECT_EQ(zmodem_recv_byte_cb(nullptr, 10), -1);
    EXPECT_LT(seconds_since(start), 1.0);
    canceller.join();
    // The state was idle during the cancel, so nothing was sent to the remote.
    EXPECT_EQ(remote.read(1, 200), "") << "no cancel sequence while idle";
}

TEST_F(Link, DataWaitingSeesTheLookAheadAndTheConnection) {
    // Bytes already read into the look-ahead count as waiting, and with a 1-second wait and
    // nothing there the check waits the whole second.
    EXPECT_FALSE(zmodem_data_waiting_cb(nullptr, 0));
    ASSERT_TRUE(remote.send_bytes("xy"));
    EXPECT_TRUE(zmodem_data_waiting_cb(nullptr, 2));
    EXPECT_EQ(zmodem_recv_byte_cb(nullptr, 1), 'x');
    EXPECT_TRUE(zmodem_data_waiting_cb(nullptr, 0)); // 'y' is in the look-ahead
    EXPECT_EQ(zmodem_recv_byte_cb(nullptr, 1), 'y');
    auto start = steady::now();
    EXPECT_FALSE(zmodem_data_waiting_cb(nullptr, 1));
    EXPECT_GE(seconds_since(start), 0.95);
}

// After the remote hangs up, a 10-second receive returns -1 within 2 s, the link reports not
// connected, sends fail with -1, and the error line is logged.
TEST_F(Link, LostConnectionEndsReadsAndSends) {
    remote.hang_up();
    const auto start = steady::now();
    EXPECT_EQ(zmodem_recv_byte_cb(nullptr, 10), -1);
    EXPECT_LT(seconds_since(start), 2.0);
    EXPECT_FALSE(zmodem_is_connected_cb(nullptr));
    EXPECT_EQ(zmodem_send_byte_cb(nullptr, 'x', 10), -1);
    const std::string log = take_log();
    EXPECT_NE(log.find("Eis_connected_cb: returning FALSE!\n"), std::string::npos) << log;
}

// ---- Refusals of the exports ----

using Refusals = Driver;

// After cleanup each export returns -1 and logs the same line. A second init still returns 1 but
// says it was already done. Once initialised, each export returns -2 because nothing is connected.
TEST_F(Refusals, NotInitialisedThenNotConnected) {
    const struct {
        const char *what;
        int (*call)();
    } exports[] = {
        {"zmodem_receive", [] { return quillex_zmodem_receive(); }},
        {"zmodem_send", [] { return quillex_zmodem_send("/etc/hostname"); }},
        {"zmodem_send_batch", [] { return quillex_zmodem_send_batch(); }},
        {"xmodem_receive", [] { return quillex_xmodem_receive("/tmp/x", 0x4); }},
        {"xmodem_send", [] { return quillex_xmodem_send("/etc/hostname", 0x4); }},
    };
    quillex_transfer_cleanup();
    for (const auto &e : exports) {
        EXPECT_EQ(e.call(), -1) << e.what;
        EXPECT_EQ(take_log(), "ETransfer system not initialized\n") << e.what;
    }
    EXPECT_EQ(quillex_transfer_init(), 1);
    EXPECT_EQ(take_log(), "ITransfer system initialized successfully\n");
    EXPECT_EQ(quillex_transfer_init(), 1);
    EXPECT_EQ(take_log(), "ITransfer system already initialized\n");
    for (const auto &e : exports) {
        EXPECT_EQ(e.call(), -2) << e.what;
        EXPECT_EQ(take_log(), "ENot connected\n") << e.what;
    }
    EXPECT_EQ(quillex_get_transfer_state(), TRANSFER_IDLE);
}

TEST_F(Refusals, DownloadDirectoryBeforeInitIsIgnored) {
    // A directory given while the system is not initialised is dropped. After the empty one clears
    // it, the receive has none and refuses with -4.
    quillex_set_download_dir("");
    quillex_transfer_cleanup();
    quillex_set_download_dir("/tmp");
    quillex_transfer_init();
    scripted_remote remote;
    ASSERT_EQ(connect_to(remote.port(), CONN_TYPE_RAW), 0);
    quillex_clear_transfer_log();
    EXPECT_EQ(quillex_zmodem_receive(), -4);
    EXPECT_EQ(quillex_get_transfer_state(), TRANSFER_ERROR);
    EXPECT_EQ(error_text(), "Download directory not set");
    EXPECT_NE(take_log().find("EDownload directory not set\n"), std::string::npos);
}

// A download directory that does not fit is refused whole: cut to fit it would name another
// directory. The one set before stays; a path at the limit is taken.
TEST_F(Refusals, DownloadDirectoryTooLongIsRefusedNotCut) {
    quillex_set_download_dir("/tmp/qx-kept");
    quillex_clear_transfer_log();
    // 4096 characters are refused with a log line and the earlier directory is kept. 4095
    // characters are the longest accepted.
    const std::string too_long = "/" + std::string(4095, 'd'); // 4096 characters
    quillex_set_download_dir(too_long.c_str());
    EXPECT_EQ(take_log(),
              "EDownload directory was not set: the path is longer than 4095 characters\n");
    EXPECT_STREQ(g_transfer.download_dir, "/tmp/qx-kept");
    const std::string at_limit = "/" + std::string(4094, 'd'); // 4095 characters
    quillex_set_download_dir(at_limit.c_str());
    EXPECT_EQ(std::string(g_transfer.download_dir), at_limit);
    // Clears the directory again so later cases do not inherit this long one.
    quillex_set_download_dir("");
}

// Argument refusals have their own codes and leave the state IDLE. Mode 0x4 is accepted as a
// protocol, alone or with 0x20, while 0x20 or 0x400 alone is refused.
TEST_F(Refusals, ArgumentsThenBusy) {
    scripted_remote remote;
    ASSERT_EQ(connect_to(remote.port(), CONN_TYPE_RAW), 0);
    quillex_upload_queue_clear();
    const struct {
        const char *what;
        int (*call)();
        int code;
        const char *line;
    } argument_cases[] = {
        {"send NULL", [] { return quillex_zmodem_send(nullptr); }, -3, "ENULL file path\n"},
        {"empty batch", [] { return quillex_zmodem_send_batch(); }, -3, "EUpload queue is empty\n"},
        {"receive, no protocol", [] { return quillex_xmodem_receive("/tmp/x", 0x20); }, -6,
         "ENeither XMODEM nor YMODEM requested (mode=0x20)\n"},
        {"XMODEM receive without a path", [] { return quillex_xmodem_receive(nullptr, 0x4); }, -7,
         "EXMODEM receive needs a destination path \xe2\x80\x94 the protocol has no filename\n"},
        {"XMODEM receive, empty path", [] { return quillex_xmodem_receive("", 0x4 | 0x20); }, -7,
         "EXMODEM receive needs a destination path \xe2\x80\x94 the protocol has no filename\n"},
        {"send, no path", [] { return quillex_xmodem_send(nullptr, 0x4); }, -3,
         "ENULL file path\n"},
        {"send, empty path", [] { return quillex_xmodem_send("", 0x4); }, -3, "ENULL file path\n"},
        {"send, no protocol", [] { return quillex_xmodem_send("/etc/hostname", 0x400); }, -6,
         "ENeither XMODEM nor YMODEM requested (mode=0x400)\n"},
    };
    quillex_clear_transfer_log();
    for (const auto &c : argument_cases) {
        EXPECT_EQ(c.call(), c.code) << c.what;
        EXPECT_EQ(take_log(), c.line) << c.what;
        EXPECT_EQ(quillex_get_transfer_state(), TRANSFER_IDLE) << c.what;
    }

    // A finished transfer that has not been reset still counts as busy. Receive exports refuse
    // with -3 and send exports with -4.
    set_state(TRANSFER_COMPLETE); // a finished transfer not yet reset
    // One queued path lets the batch call get past the empty-queue check and reach the busy check.
    ASSERT_EQ(quillex_upload_queue_add("/etc/hostname"), 1);
    quillex_clear_transfer_log();
    const struct {
        const char *what;
        int (*call)();
        int code;
    } busy_cases[] = {
        {"zmodem_receive", [] { return quillex_zmodem_receive(); }, -3},
        {"zmodem_send", [] { return quillex_zmodem_send("/etc/hostname"); }, -4},
        {"zmodem_send_batch", [] { return quillex_zmodem_send_batch(); }, -4},
        {"xmodem_receive", [] { return quillex_xmodem_receive("/tmp/x", 0x4); }, -3},
        {"xmodem_send", [] { return quillex_xmodem_send("/etc/hostname", 0x4); }, -4},
    };
    for (const auto &c : busy_cases) {
        EXPECT_EQ(c.call(), c.code) << c.what;
        EXPECT_EQ(take_log(), "ETransfer already in progress\n") << c.what;
        EXPECT_EQ(quillex_get_transfer_state(), TRANSFER_COMPLETE) << c.what;
    }
    quillex_upload_queue_clear();
}

// A reset from another thread while a transfer runs makes the state idle, but a second transfer
// still cannot start beside the running one.
TEST_F(Refusals, ResetDuringATransferDoesNotAllowASecondOne) {
    scripted_remote remote;
    ASSERT_EQ(connect_to(remote.port(), CONN_TYPE_RAW), 0);
    ASSERT_TRUE(transfer_claim()); // as a running export holds it
    set_state(TRANSFER_RECEIVING);
    quillex_transfer_reset();
    EXPECT_EQ(quillex_get_transfer_state(), TRANSFER_IDLE);
    quillex_clear_transfer_log();
    EXPECT_EQ(quillex_zmodem_receive(), -3);
    EXPECT_EQ(quillex_xmodem_send("/etc/hostname", 0x4), -4);
    EXPECT_EQ(take_log(), "ETransfer already in progress\nETransfer already in progress\n");
    // Releasing the claim lets the following cases start transfers.
    transfer_release();
}

// A null path is refused, the 256 paths get positions 1 to 256, and the 257th is refused with a
// log line. A path of 4097 characters is refused rather than cut, and clearing empties the queue
// and logs it.
TEST_F(Refusals, UploadBatchHolds256Paths) {
    quillex_upload_queue_clear();
    EXPECT_EQ(quillex_upload_queue_add(nullptr), -1);
    for (int i = 1; i <= 256; i++)
        ASSERT_EQ(quillex_upload_queue_add(("/files/f" + std::to_string(i)).c_str()), i);
    quillex_clear_transfer_log();
    EXPECT_EQ(quillex_upload_queue_add("/files/one-too-many"), -1);
    EXPECT_EQ(take_log(), "Eupload_queue_add: queue full (max 256)\n");
    EXPECT_EQ(quillex_upload_queue_count(), 256);
    EXPECT_EQ(quillex_upload_queue_add(std::string(4097, 'p').c_str()), -1); // would be cut
    quillex_upload_queue_clear();
    EXPECT_EQ(quillex_upload_queue_count(), 0);
    EXPECT_EQ(take_log(),
              "Eupload_queue_add: path longer than 4096 characters\nIUpload queue cleared\n");
    EXPECT_EQ(quillex_upload_queue_add("/files/again"), 1);
    quillex_upload_queue_clear();
}

// While idle, a cancel returns 0 and nothing reaches the remote. While receiving, it sends an
// 18-byte sequence and returns that count.
TEST_F(Refusals, CancelWhileIdleSendsNothing) {
    scripted_remote remote;
    ASSERT_EQ(connect_to(remote.port(), CONN_TYPE_RAW), 0);
    ASSERT_TRUE(remote.accept_client());
    EXPECT_EQ(quillex_transfer_cancel(), 0);
    EXPECT_EQ(remote.read(1, 300), "");
    set_state(TRANSFER_RECEIVING); // while a transfer runs the sequence goes out
    EXPECT_EQ(quillex_transfer_cancel(), 18);
    EXPECT_EQ(remote.read(18, 2000), std::string(8, '\x18') + std::string(10, '\x08'));
}

} // namespace
} // namespace xfer_test
