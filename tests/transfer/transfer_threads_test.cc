// Transfers watched, cancelled and cut off from other threads, against lrzsz behind socat: the
// getters and the log polled every millisecond, the per-file index of a batch, a cancel from a
// second thread, and a disconnect in the middle of a transfer. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "transfer/transfer_internal.h"
#include "transfer_fixture.h"

namespace xfer_test {
namespace {

// Size of the transfer the getters are polled against: 8 MiB here (ThreadSanitizer makes the
// engines slow); QX_TRANSFER_POLL_MIB=50 runs the full-size case by hand.
size_t poll_size() {
    const char *env = getenv("QX_TRANSFER_POLL_MIB");
    size_t mib = env != nullptr ? size_t(atoi(env)) : 8;
    return (mib == 0 ? 8 : mib) << 20;
}

// Polls every getter and the log every millisecond until stopped, and keeps what it saw. (Each
// getter is consistent in itself; two getters read one after the other may straddle a change.)
class poller {
  public:
    poller() : thread_([this] { run(); }) {}
    ~poller() { stop(); }
    void stop() {
        done_.store(true);
        if (thread_.joinable())
            thread_.join();
    }
    uint64_t polls() const { return polls_.load(); }
    // A progress reading whose bytes done exceeded its total.
    bool saw_done_beyond_total() const { return beyond_.load(); }
    std::string log() {
        std::lock_guard<std::mutex> guard(mutex_);
        return log_;
    }
    // "index/count" each time it changed, and the file name each time it changed (empty ones
    // left out).
    std::vector<std::string> indices() {
        std::lock_guard<std::mutex> guard(mutex_);
        return indices_;
    }
    std::vector<std::string> names() {
        std::lock_guard<std::mutex> guard(mutex_);
        return names_;
    }

  private:
    void run() {
        char name[4097], error[256], text[8192];
        while (!done_.load()) {
            transfer_progress p{};
            quillex_get_transfer_progress(&p);
            if (p.bytes_total > 0 && p.bytes_done > p.bytes_total)
                beyond_.store(true);
            int32_t index = 0;
            uint32_t count = 0;
            quillex_get_transfer_file_index(&index, &count);
            quillex_get_transfer_filename(name, sizeof name);
            quillex_get_transfer_error(error, sizeof error);
            quillex_get_transfer_state();
            quillex_zmodem_largest_rx_block();
            int n = quillex_get_transfer_log(text, sizeof text);
            {
                std::lock_guard<std::mutex> guard(mutex_);
                log_.append(text, size_t(n));
                std::string at = std::to_string(index) + "/" + std::to_string(count);
                if (index != 0 && (indices_.empty() || indices_.back() != at))
                    indices_.push_back(at);
                if (name[0] != '\0' && (names_.empty() || names_.back() != name))
                    names_.push_back(name);
            }
            polls_.fetch_add(1);
            usleep(1000);
        }
    }

    std::atomic<bool> done_{false};
    std::atomic<uint64_t> polls_{0};
    std::atomic<bool> beyond_{false};
    std::mutex mutex_;
    std::string log_;
    std::vector<std::string> indices_, names_;
    std::thread thread_;
};

// Waits until the transfer has moved `bytes`; false after `ms`.
bool wait_for_progress(int64_t bytes, int ms) {
    const auto start = steady::now();
    while (progress_now().bytes_done < bytes) {
        if (seconds_since(start) * 1000 > ms)
            return false;
        usleep(500);
    }
    return true;
}

using TransferThreads = TransferPeer;

TEST_F(TransferThreads, GettersPolledEveryMillisecondDuringADownload) {
    const std::string data = random_bytes(poll_size(), 21);
    write_file(src + "/polled.bin", data);
    serve("sz -b -q polled.bin", src, false, 600);
    poller watch;
    EXPECT_EQ(quillex_zmodem_receive(), 1);
    usleep(5000);
    watch.stop();
    EXPECT_EQ(read_file(dst + "/polled.bin"), data);
    EXPECT_GT(watch.polls(), 0u);
    EXPECT_FALSE(watch.saw_done_beyond_total());
    EXPECT_EQ(watch.names(), std::vector<std::string>{"polled.bin"});
    const std::string log = watch.log() + take_log();
    EXPECT_NE(log.find("IZMODEM receive complete: 1 files"), std::string::npos) << log;
}

TEST_F(TransferThreads, GettersPolledEveryMillisecondDuringAnUpload) {
    const std::string data = random_bytes(poll_size(), 22);
    write_file(src + "/up-polled.bin", data);
    const std::string board = tmp / "board";
    mkdir(board.c_str(), 0755);
    serve("rz -b -q", board, false, 600);
    poller watch;
    EXPECT_EQ(quillex_zmodem_send((src + "/up-polled.bin").c_str()), 0);
    watch.stop();
    EXPECT_EQ(finish(), 0) << remote.errors();
    EXPECT_EQ(read_file(board + "/up-polled.bin"), data);
    EXPECT_FALSE(watch.saw_done_beyond_total());
}

TEST_F(TransferThreads, BatchOfThreeShowsEachFileInTurn) {
    const char *names[] = {"first.bin", "second.bin", "third.bin"};
    quillex_upload_queue_clear();
    for (int i = 0; i < 3; i++) {
        write_file(src + "/" + names[i], random_bytes((2 << 20) + 1000 * i, 30 + i));
        ASSERT_EQ(quillex_upload_queue_add((src + "/" + names[i]).c_str()), i + 1);
    }
    const std::string board = tmp / "board";
    mkdir(board.c_str(), 0755);
    serve("rz -b -q", board, false, 600);

    poller watch;
    EXPECT_EQ(quillex_zmodem_send_batch(), 3);
    watch.stop();
    EXPECT_EQ(quillex_get_transfer_state(), TRANSFER_COMPLETE);
    for (const char *n : names)
        EXPECT_EQ(read_file(board + "/" + n), read_file(src + "/" + n)) << n;

    // The poller caught each file in turn, with the batch's count.
    EXPECT_EQ(watch.indices(), (std::vector<std::string>{"1/3", "2/3", "3/3"}));
    EXPECT_EQ(watch.names(), (std::vector<std::string>{"first.bin", "second.bin", "third.bin"}));
    EXPECT_FALSE(watch.saw_done_beyond_total());
    const std::string log = watch.log() + take_log();
    EXPECT_NE(log.find("IZMODEM batch send complete: 3 file(s), 6294456 bytes\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(quillex_upload_queue_count(), 3) << "the batch stays";
}

// Cancel from a second thread: the transfer ends within about a second and the peer gives up.
TEST_F(TransferThreads, CancelledDownloadEndsPromptly) {
    write_file(src + "/long.bin", random_bytes(64 << 20, 23));
    serve("sz -b -q long.bin", src, false, 600);
    std::atomic<int64_t> cancelled_at_ms{0};
    std::thread canceller([&] {
        if (!wait_for_progress(1 << 20, 60000))
            return;
        cancelled_at_ms.store(transfer_now_ms());
        quillex_transfer_cancel();
    });
    int r = quillex_zmodem_receive();
    const int64_t ended_ms = transfer_now_ms();
    canceller.join();
    ASSERT_NE(cancelled_at_ms.load(), 0) << "the download never got going";
    EXPECT_LT(ended_ms - cancelled_at_ms.load(), 1500);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(quillex_get_transfer_state(), TRANSFER_CANCELLED);
    EXPECT_NE(take_log().find("IZMODEM receive cancelled\n"), std::string::npos);
    // The terminal goes on reading the board's output (sz may be stuck writing until it does).
    EXPECT_TRUE(read_until_peer_exits(10000)) << "sz did not give up";
}

TEST_F(TransferThreads, CancelledUploadEndsPromptly) {
    write_file(src + "/long-up.bin", random_bytes(64 << 20, 24));
    const std::string board = tmp / "board";
    mkdir(board.c_str(), 0755);
    serve("rz -b -q", board, false, 600);
    std::atomic<int64_t> cancelled_at_ms{0};
    std::thread canceller([&] {
        if (!wait_for_progress(1 << 20, 60000))
            return;
        cancelled_at_ms.store(transfer_now_ms());
        quillex_transfer_cancel();
    });
    int r = quillex_zmodem_send((src + "/long-up.bin").c_str());
    const int64_t ended_ms = transfer_now_ms();
    canceller.join();
    ASSERT_NE(cancelled_at_ms.load(), 0) << "the upload never got going";
    EXPECT_LT(ended_ms - cancelled_at_ms.load(), 1500);
    EXPECT_EQ(r, -6);
    EXPECT_EQ(quillex_get_transfer_state(), TRANSFER_CANCELLED);
    EXPECT_NE(take_log().find("IZMODEM send cancelled\n"), std::string::npos);
    EXPECT_TRUE(read_until_peer_exits(10000)) << "rz did not give up";
}

// The connection closes under a running transfer: the transfer ends, and nothing freed is
// touched (the sanitizers watch).
TEST_F(TransferThreads, DisconnectDuringADownload) {
    write_file(src + "/cut.bin", random_bytes(64 << 20, 25));
    serve("sz -b -q cut.bin", src, false, 600);
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        if (wait_for_progress(1 << 20, 60000))
            conn_close();
        closed.store(true);
    });
    const auto start = steady::now();
    int r = quillex_zmodem_receive();
    closer.join();
    ASSERT_TRUE(closed.load());
    EXPECT_LT(seconds_since(start), 60.0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(quillex_get_transfer_state(), TRANSFER_ERROR);
    EXPECT_NE(take_log().find("EZMODEM receive: no files received\n"), std::string::npos);
}

TEST_F(TransferThreads, DisconnectDuringAnUpload) {
    write_file(src + "/cut-up.bin", random_bytes(64 << 20, 26));
    const std::string board = tmp / "board";
    mkdir(board.c_str(), 0755);
    serve("rz -b -q", board, false, 600);
    std::thread closer([&] {
        if (wait_for_progress(1 << 20, 60000))
            conn_close();
    });
    EXPECT_EQ(quillex_zmodem_send((src + "/cut-up.bin").c_str()), -6);
    closer.join();
    EXPECT_EQ(quillex_get_transfer_state(), TRANSFER_ERROR);
    EXPECT_EQ(error_text(), "ZMODEM send failed");
}

} // namespace
} // namespace xfer_test
