// Transfers the way a host drives them, through the exported quillex_ functions only: connect,
// process received data until the start of a transfer shows (-100 download, -101 upload), hand
// off, run the transfer, and watch, cancel or disconnect from other threads. Peers: lrzsz behind
// socat, and the real telnetd.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quillexcore/quillex.h"
#include "quillexcore/transfer.h"
#include "transfer_test_util.h"

namespace xfer_test {
namespace {

// Each test here starts a peer command in a directory and connects to it with quillex_connect,
// then pumps quillex_wait_for_data and quillex_process_data until a start code shows before
// calling the transfer functions. SetUp gives every test the same starting point: library and
// transfer state initialised and reset, 8K blocks off, a download directory that does not exist
// yet, and an empty transfer log that take_log later reads back. finish drains the link until the
// peer exits, disconnects, and returns the peer's exit status, which tests expect to be 0.
// TearDown disconnects and stops the peer even after a failed assertion.
bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

class HostTransfer : public ::testing::Test {
  protected:
    temp_dir tmp;
    std::string src, dst, board;
    peer_proc remote;

    void SetUp() override {
        // Skips rather than fails when a tool is absent; all eight lrzsz programs are required
        // even though each test uses only some of them.
        if (!have_programs({"socat", "timeout", "sz", "rz", "sx", "rx", "sb", "rb"}))
            GTEST_SKIP() << "lrzsz and socat are needed (apt-get install lrzsz socat)";
        src = tmp / "src";
        dst = tmp / "downloads";
        board = tmp / "board";
        for (const auto &d : {src, board})
            mkdir(d.c_str(), 0755);
        ASSERT_EQ(quillex_init(), 1);
        ASSERT_EQ(quillex_transfer_init(), 1);
        // Tests share one process, so state left by an earlier test is cleared here; within a test
        // a finished transfer is also reset before the next one starts.
        quillex_transfer_reset();
        // Turns 8K blocks off, so a test that turned them on cannot change block sizes for the
        // tests after it.
        quillex_zmodem_set_8k(0);
        quillex_set_download_dir(dst.c_str()); // made on the first download
        quillex_clear_transfer_log();
    }
    void TearDown() override {
        quillex_disconnect();
        quillex_destroy();
        remote.stop();
        quillex_transfer_reset();
    }

    void serve(const std::string &command, const std::string &dir, int protocol = 4,
               int timeout_s = 120) {
        // Protocol 3 is the value the telnetd test passes, and it also sets start's last flag;
        // every other test uses the default of 4.
        ASSERT_TRUE(remote.start(command, dir, timeout_s, "", protocol == 3))
            << "the peer did not start";
        ASSERT_EQ(quillex_connect("127.0.0.1", remote.port, protocol, "", ""), 1);
    }

    // The host's run loop until quillex_process_data reports `code`; false after ms.
    static bool process_until(int code, int ms = 10000) {
        const auto start = steady::now();
        while (seconds_since(start) * 1000 < ms) {
            // A timeout or error from the wait just loops again, and process_data codes other than
            // `code` are ignored, so ordinary terminal text ahead of the start is consumed. The
            // deadline is checked only between 10 ms waits, so it can overrun slightly.
            if (quillex_wait_for_data(10) <= 0)
                continue;
            if (quillex_process_data() == code)
                return true;
        }
        return false;
    }

    // The run loop after a transfer, until the peer has ended; false when it has not after ms.
    bool process_until_peer_exits(int ms) {
        const auto start = steady::now();
        while (seconds_since(start) * 1000 < ms) {
            // Checks for exit first with a zero wait, so a peer that is already gone returns at
            // once. Until then, anything it still sends goes through the normal host path.
            if (remote.wait_exit(0))
                return true;
            if (quillex_wait_for_data(10) > 0)
                quillex_process_data();
        }
        // One last look after the deadline, so a peer that exited during the final wait still
        // counts.
        return remote.wait_exit(0);
    }

    int finish(int ms = 10000) {
        // The result is ignored. The disconnect below ends a peer that is still waiting, and the 3
        // s wait then collects its status.
        process_until_peer_exits(ms);
        quillex_disconnect();
        remote.wait_exit(3000);
        return remote.status();
    }
};

// ---- ZMODEM ----

TEST_F(HostTransfer, DownloadOverRawTcp) {
    // 1 MiB + 321 = 1048897 bytes, the count the completion log line expects, shown as 1.0 MB in
    // the summary.
    const std::string data = random_bytes((1 << 20) + 321, 41);
    write_file(src + "/board.zip", data);
    // The greeting comes before sz's header, so process_until must read past ordinary text before
    // it reports -100.
    serve("printf 'Sending now\\r\\n'; sz -b -q board.zip", src);

    ASSERT_TRUE(process_until(-100)) << "no ZMODEM start seen";
    // The hand-off step between spotting the start and running the receive; it is expected to
    // return 0 here.
    EXPECT_EQ(quillex_push_zmodem_buffer(), 0);
    EXPECT_EQ(quillex_zmodem_receive(), 1);
    EXPECT_EQ(quillex_get_transfer_state(), TRANSFER_COMPLETE);
    EXPECT_EQ(read_file(dst + "/board.zip"), data);
    const std::string log = take_log();
    EXPECT_TRUE(contains(log, "IStarting ZMODEM receive to: " + dst + "\n")) << log;
    EXPECT_TRUE(contains(
        log, "GSummary: 0 errors (0 resend, 0 NAK, 0 CRC, 0 timeout, 0 other), 0 stray bytes "
             "discarded, 1.0 MB moved in"))
        << log;
    EXPECT_TRUE(contains(log, "IZMODEM receive complete: 1 files, 1048897 bytes\n")) << log;
    EXPECT_EQ(finish(), 0) << remote.errors();
}

TEST_F(HostTransfer, DownloadThroughTelnetd) {
    if (access("/usr/sbin/telnetd", X_OK) != 0)
        GTEST_SKIP() << "telnetd (inetutils-telnetd) is not installed";
    const std::string data = random_bytes((512 << 10) + 77, 42);
    write_file(src + "/over-telnet.bin", data);
    // The sleeps keep the telnet session open around sz, so the session does not end right at the
    // transfer's edges.
    serve("printf 'Welcome\\r\\n'; sleep 1; sz -b -q over-telnet.bin; sleep 2", src, 3);

    ASSERT_TRUE(process_until(-100)) << "no ZMODEM start seen";
    quillex_push_zmodem_buffer();
    EXPECT_EQ(quillex_zmodem_receive(), 1);
    EXPECT_EQ(quillex_get_transfer_state(), TRANSFER_COMPLETE);
    EXPECT_EQ(read_file(dst + "/over-telnet.bin"), data);
    const std::string log = take_log();
    EXPECT_TRUE(contains(log, "GSummary: 0 errors")) << log;
    EXPECT_EQ(finish(), 0) << remote.errors();
}

TEST_F(HostTransfer, UploadToRzAfterItAsks) {
    // 768 KiB + 5 = 786437 bytes, the count the send-complete line expects.
    const std::string data = random_bytes((768 << 10) + 5, 43);
    write_file(src + "/mine.txt", data);
    serve("printf 'Ready to receive\\r\\n'; rz -b -q", board);

    // The upload is started only once rz has asked for it.
    ASSERT_TRUE(process_until(-101)) << "no ZRINIT seen";
    EXPECT_EQ(quillex_zmodem_send((src + "/mine.txt").c_str()), 0);
    EXPECT_EQ(quillex_get_transfer_state(), TRANSFER_COMPLETE);
    EXPECT_EQ(finish(), 0) << remote.errors();
    // The file is read only after finish, once rz has exited.
    EXPECT_EQ(read_file(board + "/mine.txt"), data);
    EXPECT_TRUE(contains(take_log(), "IZMODEM send complete: 786437 bytes\n"));
}

// A poller sees the batch's files in order and never a file out of step. Whether it also catches
// the middle file depends on how the threads are scheduled (a 1 MB file may pass between two polls
// on a loaded machine), so the batch is sent again, up to a cap, until one run has shown all three.
TEST_F(HostTransfer, BatchOfThreeWatchedFromAPoller) {
    const char *names[] = {"a.bin", "b.bin", "c.bin"};
    for (int i = 0; i < 3; i++)
        write_file(src + "/" + names[i], random_bytes((1 << 20) + 111 * i, 44 + i));
    const std::vector<std::string> all_indices{"1/3", "2/3", "3/3"};
    const std::vector<std::string> all_files{"a.bin", "b.bin", "c.bin"};
    // Each seen sequence is the whole one with some entries missing, never reordered.
    const auto in_order = [](const std::vector<std::string> &seen,
                             const std::vector<std::string> &whole) {
        // Walks `whole` forward once for each seen entry. Example: seen {1/3, 3/3} matches at 0,
        // skips 2/3, matches at 2, so true. Seen {2/3, 1/3} matches 2/3 at 1, then runs off the
        // end looking for 1/3, so false. A repeated entry also fails, because `at` has already
        // moved past it.
        size_t at = 0;
        for (const auto &s : seen) {
            while (at < whole.size() && whole[at] != s)
                at++;
            // Post-increment: compares the index first, then steps past the match so the next
            // entry must lie later.
            if (at++ == whole.size())
                return false;
        }
        return true;
    };

    bool saw_all = false;
    for (int run = 0; run < 8 && !saw_all; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        // A rerun needs a fresh transfer state and a new rz. The received files are removed so the
        // comparison below reads this run's copies.
        if (run > 0) {
            quillex_transfer_reset();
            remote.stop();
            for (const char *n : names)
                unlink((board + "/" + n).c_str());
        }
        quillex_upload_queue_clear();
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(quillex_upload_queue_add((src + "/" + names[i]).c_str()), i + 1);
        serve("rz -b -q", board);
        ASSERT_TRUE(process_until(-101));

        std::atomic<bool> done{false};
        std::vector<std::string> indices, files; // each change seen (index/count; file name)
        std::thread poller([&] {
            char name[256];
            for (;;) {
                // done is read before polling, so the pass that sees it set still polls once more
                // after the batch has returned and records the final state.
                const bool last = done.load(); // one more look once the batch has returned
                int32_t index = 0;
                uint32_t count = 0;
                quillex_get_transfer_file_index(&index, &count);
                quillex_get_transfer_filename(name, sizeof name);
                const std::string at = std::to_string(index) + "/" + std::to_string(count);
                // Only changes are recorded, and index 0 (nothing started yet) is skipped.
                if (index > 0 && (indices.empty() || indices.back() != at))
                    indices.push_back(at);
                if (name[0] != '\0' && (files.empty() || files.back() != name))
                    files.push_back(name);
                if (last)
                    break;
                usleep(200);
            }
        });
        EXPECT_EQ(quillex_zmodem_send_batch(), 3);
        done.store(true);
        poller.join();
        EXPECT_TRUE(in_order(indices, all_indices)) << testing::PrintToString(indices);
        EXPECT_TRUE(in_order(files, all_files)) << testing::PrintToString(files);
        // The last file stays shown once the batch has returned.
        ASSERT_FALSE(indices.empty());
        EXPECT_EQ(indices.back(), "3/3");
        ASSERT_FALSE(files.empty());
        EXPECT_EQ(files.back(), "c.bin");
        EXPECT_EQ(finish(), 0) << remote.errors();
        for (const char *n : names)
            EXPECT_EQ(read_file(board + "/" + n), read_file(src + "/" + n)) << n;
        // Only a run whose recorded sequences equal the full ones exactly ends the retries.
        saw_all = indices == all_indices && files == all_files;
    }
    EXPECT_TRUE(saw_all) << "in 8 batches the poller never saw all three files";
}

// ---- XMODEM and YMODEM ----

TEST_F(HostTransfer, YmodemAndXmodemBothWays) {
    const std::string y1 = random_bytes(4000, 50), y2 = random_bytes(2100, 51);
    write_file(src + "/y1.dat", y1);
    write_file(src + "/y2.dat", y2);
    serve("sb -k -q y1.dat y2.dat", src);
    // With no path, the names come from the YMODEM header and files go to the download directory;
    // the result is the file count, 2.
    EXPECT_EQ(quillex_xmodem_receive(nullptr, 0x8 | 0x20), 2);
    EXPECT_EQ(read_file(dst + "/y1.dat"), y1);
    EXPECT_EQ(read_file(dst + "/y2.dat"), y2);
    EXPECT_EQ(finish(), 0) << remote.errors();

    // Without a reset the finished transfer would block the next one.
    quillex_transfer_reset();
    const std::string x = random_bytes(3000, 52);
    write_file(src + "/x.dat", x);
    serve("sx -k -q x.dat", src);
    // XMODEM carries no name, so a target path is given. Only the first x.size() bytes are
    // compared, because the sender pads the last block.
    EXPECT_EQ(quillex_xmodem_receive((dst + "/x-in.dat").c_str(), 0x4 | 0x20), 1);
    EXPECT_EQ(read_file(dst + "/x-in.dat").substr(0, x.size()), x);
    EXPECT_EQ(finish(), 0) << remote.errors();

    quillex_transfer_reset();
    serve("rx -c -q from-host.dat", board);
    EXPECT_EQ(quillex_xmodem_send((src + "/x.dat").c_str(), 0x4 | 0x20), 0);
    EXPECT_EQ(finish(), 0) << remote.errors();
    EXPECT_EQ(read_file(board + "/from-host.dat").substr(0, x.size()), x);

    quillex_transfer_reset();
    serve("rb -q", board);
    EXPECT_EQ(quillex_xmodem_send((src + "/y2.dat").c_str(), 0x8 | 0x20), 0);
    EXPECT_EQ(finish(), 0) << remote.errors();
    EXPECT_EQ(read_file(board + "/y2.dat"), y2);
}

// ---- Other threads ----

TEST_F(HostTransfer, CancelFromASecondThread) {
    // 64 MiB, so the transfer cannot finish before the cancel arrives; the peer gets 600 s instead
    // of 120.
    write_file(src + "/huge.bin", random_bytes(64 << 20, 53));
    serve("sz -b -q huge.bin", src, 4, 600);
    ASSERT_TRUE(process_until(-100));
    quillex_push_zmodem_buffer();

    std::atomic<int64_t> cancelled_at{0};
    std::thread canceller([&] {
        const auto start = steady::now();
        transfer_progress p{};
        // Waits until 1 MiB has moved, the progress call stops returning 1, or 60 s pass.
        while (quillex_get_transfer_progress(&p) == 1 && p.bytes_done < (1 << 20) &&
               seconds_since(start) < 60)
            usleep(500);
        // Recorded just before cancelling. The two clocks start at almost the same moment, so the
        // gap below measures how quickly the receive returned after the cancel.
        cancelled_at.store(int64_t(seconds_since(start) * 1000));
        quillex_transfer_cancel();
    });
    const auto start = steady::now();
    int r = quillex_zmodem_receive();
    const int64_t ended_at = int64_t(seconds_since(start) * 1000);
    canceller.join();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(quillex_get_transfer_state(), TRANSFER_CANCELLED);
    EXPECT_LT(ended_at - cancelled_at.load(), 1500)
        << "ended " << ended_at << " ms, cancelled " << cancelled_at;
    // sz has to notice the cancel and exit on its own, before TearDown stops it.
    EXPECT_TRUE(process_until_peer_exits(10000)) << "sz did not exit";
}

TEST_F(HostTransfer, DisconnectFromASecondThread) {
    write_file(src + "/cut.bin", random_bytes(64 << 20, 54));
    serve("sz -b -q cut.bin", src, 4, 600);
    ASSERT_TRUE(process_until(-100));
    quillex_push_zmodem_buffer();
    // The same trigger as the canceller, but the link is cut. The receive returns 0, the state
    // becomes TRANSFER_ERROR, and no finish is called.
    std::thread closer([] {
        const auto start = steady::now();
        transfer_progress p{};
        while (quillex_get_transfer_progress(&p) == 1 && p.bytes_done < (1 << 20) &&
               seconds_since(start) < 60)
            usleep(500);
        quillex_disconnect();
    });
    EXPECT_EQ(quillex_zmodem_receive(), 0);
    closer.join();
    EXPECT_EQ(quillex_get_transfer_state(), TRANSFER_ERROR);
    EXPECT_EQ(quillex_is_connected(), 0);
}

} // namespace
} // namespace xfer_test
