// conn_connect, conn_socket_connect, send and receive with and without filters, and the
// lifetime guard, against loopback peers that run inside the test.
#include <gtest/gtest.h>
#include <dirent.h>
#include <netinet/tcp.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "conn_test_util.h"
#include "quillexcore/vidkit.h"

namespace {

using namespace conn_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// ---- types that never reach a socket ----

struct refused_case {
    int type;
    const char *line; // the dialog title as the stubs print it
};

TEST(ConnConnect, RefusedTypesShowOneDialogAndFail) {
    const refused_case cases[] = {
        {0, "Quillex-Stubs WARN: dlgkitmsg: Unknown connections not supported.\n"},
        {13, "Quillex-Stubs WARN: dlgkitmsg: Vantrel connections not supported.\n"},
        {16, "Quillex-Stubs WARN: dlgkitmsg: Unknown connections not supported.\n"},
        {-1, "Quillex-Stubs WARN: dlgkitmsg: Unknown connections not supported.\n"},
        // Protocols whose connect operations are not built yet fail the same way.
    };
    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.type);
        bbs_entry entry = make_entry(c.type, 1);
        CaptureStderr();
        EXPECT_EQ(conn_connect(&entry), 1);
        std::string err = GetCapturedStderr();
        EXPECT_EQ(count_of(err, c.line), 1u) << err;
        EXPECT_EQ(count_of(err, "dlgkitmsg"), 1u) << err;
        EXPECT_TRUE(conn_terminating());
        EXPECT_FALSE(conn_connected());
        EXPECT_EQ(conn_close(), 0);
    }
}

TEST(ConnConnect, DeviceTypesFailThroughTheirStubs) {
    const struct {
        int type;
        const char *line;
    } cases[] = {
        {7, "Quillex-Stubs WARN: modem_connect called - not supported on Linux/Avalonia\n"},
        {8, "Quillex-Stubs WARN: modem_connect called - not supported on Linux/Avalonia\n"},
        {9, "Quillex-Stubs WARN: modem_connect called - not supported on Linux/Avalonia\n"},
        {10, "Quillex-Stubs WARN: pty_connect called - not supported on Linux/Avalonia\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        bbs_entry entry = make_entry(c.type, 1);
        CaptureStderr();
        EXPECT_EQ(conn_connect(&entry), 1);
        std::string err = GetCapturedStderr();
        EXPECT_EQ(err, c.line);
        EXPECT_EQ(conn_close(), 0);
    }
}

// ---- socket connect ----

bool has_thread_named(const char *name) {
    DIR *dir = opendir("/proc/self/task");
    bool found = false;
    while (dirent *d = dir != nullptr ? readdir(dir) : nullptr) {
        std::string path = std::string("/proc/self/task/") + d->d_name + "/comm";
        std::ifstream comm(path);
        std::string line;
        if (std::getline(comm, line) && line == name)
            found = true;
    }
    if (dir != nullptr)
        closedir(dir);
    return found;
}

TEST(ConnConnect, RawConnectionComesUpWithKeepAliveAndClosesClean) {
    scripted_peer peer([](int fd) { read_some(fd, 1, 3000); });
    bbs_entry entry = make_entry(CONN_TYPE_RAW, peer.port());
    ASSERT_EQ(conn_connect(&entry), 0);
    EXPECT_TRUE(conn_connected());
    int sock = rlogin_sock;
    ASSERT_GE(sock, 0);
    int keepalive = 0;
    socklen_t len = sizeof keepalive;
    ASSERT_EQ(getsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &len), 0);
    EXPECT_EQ(keepalive, 1);
    EXPECT_EQ(fcntl(sock, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(sock, F_GETFD) & FD_CLOEXEC, 0);
    // The threads name themselves as they start, which may be just after conn_connect returned.
    auto start = steady::now();
    while (!(has_thread_named("RLogin Input") && has_thread_named("RLogin Output")) &&
           seconds_since(start) < 2)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(has_thread_named("RLogin Input"));
    EXPECT_TRUE(has_thread_named("RLogin Output"));
    // The receive side is sized for a stream (see CONN_STREAM_RING_SIZE), the send side is not.
    EXPECT_EQ(conn_inbuf.bufsize, CONN_STREAM_RING_SIZE);
    EXPECT_EQ(conn_api.rd_buf_size, CONN_STREAM_RING_SIZE / 2);
    EXPECT_EQ(conn_outbuf.bufsize, CONN_RING_SIZE);
    EXPECT_EQ(conn_api.wr_buf_size, CONN_SCRATCH_SIZE);

    EXPECT_EQ(conn_close(), 0);
    EXPECT_FALSE(conn_connected());
    EXPECT_EQ(rlogin_sock, -1);
    EXPECT_EQ(conn_inbuf.buf, nullptr);
    EXPECT_EQ(conn_outbuf.buf, nullptr);
    EXPECT_EQ(conn_api.rd_buf, nullptr);
    EXPECT_EQ(conn_api.wr_buf, nullptr);
    EXPECT_EQ(conn_state(conn_api.input_thread_running), 2);
    EXPECT_EQ(conn_state(conn_api.output_thread_running), 2);
    // After close every public call is refused instead of touching freed rings.
    char buf[8];
    EXPECT_EQ(conn_send("x", 1, 0), 0);
    EXPECT_EQ(conn_send_raw("x", 1, 0), 0);
    EXPECT_EQ(conn_recv_upto(buf, sizeof buf, 0), 0);
    EXPECT_EQ(conn_data_waiting(), 0u);
}

TEST(ConnConnect, RefusedPortFailsWithConnectError) {
    bbs_entry entry = make_entry(CONN_TYPE_RAW, free_port());
    entry.hidepopups = 0;
    int fds_before = count_open_fds();
    CaptureStderr();
    EXPECT_EQ(conn_connect(&entry), 1);
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("Quillex-Stubs: dlgkit.pop: Looking up host\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Quillex-Stubs: dlgkit.pop: Connecting...\n"), std::string::npos) << err;
    EXPECT_EQ(count_of(err, "Quillex-Stubs WARN: dlgkitmsg: Connect error (111)!\n"), 1u) << err;
    EXPECT_EQ(count_of(err, "retry"), 0u) << err;
    EXPECT_EQ(count_open_fds(), fds_before);
    EXPECT_EQ(conn_close(), 0);
}

TEST(ConnConnect, TerminateDuringSilentTryAbortsWithinASecond) {
    silent_listener silent;
    bbs_entry entry = make_entry(CONN_TYPE_RAW, silent.port());
    entry.hidepopups = 0;
    std::thread stopper([] {
        std::this_thread::sleep_for(300ms);
        conn_set_terminate();
    });
    CaptureStderr();
    auto start = steady::now();
    EXPECT_EQ(conn_connect(&entry), 1);
    double elapsed = seconds_since(start);
    std::string err = GetCapturedStderr();
    stopper.join();
    EXPECT_LT(elapsed, 1.5);
    EXPECT_EQ(count_of(err, "Quillex-Stubs WARN: dlgkitmsg: Connection Aborted.\n"), 1u) << err;
    EXPECT_EQ(conn_close(), 0);
}

TEST(ConnConnect, KeyPressedDuringSilentTryAbortsButOneFromBeforeDoesNot) {
    silent_listener silent;
    bbs_entry entry = make_entry(CONN_TYPE_RAW, silent.port());
    entry.hidepopups = 0;
    // A key waiting before the connect starts is drained, so it cannot abort.
    const uint8_t early[] = {'q', 'x'};
    linux_vidkit_push_input_buffer(early, 2);
    std::thread typist([] {
        std::this_thread::sleep_for(2500ms);
        const uint8_t key = 27;
        linux_vidkit_push_input_buffer(&key, 1);
    });
    CaptureStderr();
    auto start = steady::now();
    EXPECT_EQ(conn_connect(&entry), 1);
    double elapsed = seconds_since(start);
    std::string err = GetCapturedStderr();
    typist.join();
    EXPECT_GT(elapsed, 2.4);
    EXPECT_LT(elapsed, 4.0);
    EXPECT_EQ(count_of(err, "Quillex-Stubs WARN: dlgkitmsg: Connection Aborted.\n"), 1u) << err;
    // The aborting key is left for the application; only the early ones were drained.
    EXPECT_EQ(vidkit_kbhit(), 1);
    EXPECT_EQ(vidkit_getch(), 27);
    EXPECT_EQ(vidkit_kbhit(), 0);
    EXPECT_EQ(conn_close(), 0);
}

// ---- send and receive through a connection ----

// A connection to an in-test peer; the peer's side of the socket is handed to the test.
class ConnLink : public testing::Test {
  protected:
    void SetUp() override {
        listen_fd_ = listen_loopback(1, &port_);
        ASSERT_GE(listen_fd_, 0);
        bbs_entry entry = make_entry(CONN_TYPE_RAW, port_);
        ASSERT_EQ(conn_connect(&entry), 0);
        ASSERT_TRUE(wait_readable(listen_fd_, 2000));
        peer_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer_, 0);
    }
    void TearDown() override {
        conn_close();
        if (peer_ >= 0)
            close(peer_);
        close(listen_fd_);
    }
    // Waits until the input thread has put n bytes into conn_inbuf.
    bool wait_waiting(size_t n) {
        auto start = steady::now();
        while (conn_data_waiting() < n) {
            if (seconds_since(start) > 3)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    int peer_ = -1;
};

uint8_t *copy_filter(const uint8_t *data, size_t n, size_t *out_len) {
    auto *out = static_cast<uint8_t *>(malloc(n + 1));
    memcpy(out, data, n);
    *out_len = n;
    return out;
}

uint8_t *doubling_filter(const uint8_t *data, size_t n, size_t *out_len) {
    auto *out = static_cast<uint8_t *>(malloc(2 * n + 1));
    for (size_t i = 0; i < n; ++i)
        out[2 * i] = out[2 * i + 1] = data[i];
    *out_len = 2 * n;
    return out;
}

uint8_t *failing_filter(const uint8_t *, size_t, size_t *out_len) {
    *out_len = 0;
    return nullptr;
}

TEST_F(ConnLink, ReceiveTakesHalfTheRoomWhenAFilterIsInstalled) {
    send_text(peer_, random_bytes(8192, 1));
    ASSERT_TRUE(wait_waiting(8192));
    std::vector<char> dst(4096);
    EXPECT_EQ(conn_recv_upto(dst.data(), 4096, 100), 4096);
    conn_api.rx_parse_cb = copy_filter;
    EXPECT_EQ(conn_recv_upto(dst.data(), 4096, 100), 2048);
    EXPECT_EQ(conn_recv_upto(dst.data(), 4095, 100), 2047);
    EXPECT_EQ(conn_data_waiting(), 8192u - 4096 - 2048 - 2047);
}

TEST_F(ConnLink, FilteredBytesBeyondASmallDestinationAreKeptNotWrittenPast) {
    conn_api.rx_parse_cb = doubling_filter;
    send_text(peer_, "ab");
    ASSERT_TRUE(wait_waiting(2));
    // A one-byte destination inside a guarded buffer: the filter makes two bytes from each one.
    char guarded[3] = {'#', '#', '#'};
    std::string got;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(conn_recv_upto(guarded + 1, 1, 500), 1) << i;
        EXPECT_EQ(guarded[0], '#');
        EXPECT_EQ(guarded[2], '#');
        got += guarded[1];
        if (i == 0) {
            EXPECT_EQ(conn_data_waiting(), 2u); // the held-back byte and the b still in the ring
        }
    }
    EXPECT_EQ(got, "aabb");
    EXPECT_EQ(conn_data_waiting(), 0u);
    EXPECT_EQ(conn_recv_upto(guarded + 1, 1, 0), 0);
}

TEST_F(ConnLink, SendFilterOutputIsWhatIsCountedAndSent) {
    conn_api.tx_parse_cb = doubling_filter;
    EXPECT_EQ(conn_send("abc", 3, 1000), 6);
    EXPECT_EQ(read_some(peer_, 6, 2000), "aabbcc");
    // The raw form bypasses the filter.
    EXPECT_EQ(conn_send_raw("xy", 2, 1000), 2);
    EXPECT_EQ(read_some(peer_, 2, 2000), "xy");
}

// A whole send queues all of its bytes, after the filter, in one go or none of them: it waits
// for room for all of them until its time runs out, and a message larger than the ring can
// never fit and is refused at once. Into a full send path with room for 3 bytes a 5-byte message
// puts nothing; once the peer reads again, the one sent then arrives whole after the filler.
TEST_F(ConnLink, AWholeSendQueuesAllOrNothing) {
    conn_api.tx_parse_cb = doubling_filter;
    EXPECT_EQ(conn_send_whole("abc", 3, 1000), 6);
    EXPECT_EQ(read_some(peer_, 6, 2000), "aabbcc");
    conn_api.tx_parse_cb = nullptr;

    const std::string too_big(CONN_STREAM_RING_SIZE + 1, 'b');
    const auto t0 = steady::now();
    EXPECT_EQ(conn_send_whole(too_big.data(), too_big.size(), 60000), 0);
    EXPECT_LT(seconds_since(t0), 6.0) << "waited for room that can never be";

    // The peer stops reading: the socket buffers and the ring fill with filler.
    const std::string filler(1 << 20, 'd');
    size_t queued = 0;
    for (int i = 0; i < 64; ++i) {
        const int n = conn_send(filler.data(), filler.size(), 1000);
        queued += size_t(std::max(n, 0));
        if (n < int(filler.size()))
            break;
    }
    ASSERT_LT(queued, 64 * filler.size()) << "the send path never filled";
    // Nothing leaves the ring now: leave room for 3 bytes in it.
    pthread_mutex_lock(&conn_outbuf.mutex);
    const size_t free = conn_buf_free(&conn_outbuf);
    if (free > 3) {
        queued += conn_buf_put(&conn_outbuf, filler.data(), free - 3);
    } else {
        char taken[3];
        queued -= conn_buf_get(&conn_outbuf, taken, 3 - free);
    }
    pthread_mutex_unlock(&conn_outbuf.mutex);
    EXPECT_EQ(conn_send_whole("WHOLE", 5, 300), 0);
    pthread_mutex_lock(&conn_outbuf.mutex);
    EXPECT_EQ(conn_buf_free(&conn_outbuf), 3u) << "part of the message was queued";
    pthread_mutex_unlock(&conn_outbuf.mutex);

    std::string received;
    std::thread reader([&] { received = read_some(peer_, queued + 5, 5000); });
    EXPECT_EQ(conn_send_whole("WHOLE", 5, 5000), 5);
    reader.join();
    EXPECT_EQ(received.size(), queued + 5);
    EXPECT_EQ(received.find_first_not_of('d'), queued);
    EXPECT_EQ(received.substr(std::min(queued, received.size())), "WHOLE");
}

TEST_F(ConnLink, FilterWithoutMemoryPassesNothingThrough) {
    conn_api.tx_parse_cb = failing_filter;
    conn_api.rx_parse_cb = failing_filter;
    CaptureStderr();
    EXPECT_EQ(conn_send("abc", 3, 100), 0);
    send_text(peer_, "zz");
    ASSERT_TRUE(wait_waiting(2));
    char dst[8];
    EXPECT_EQ(conn_recv_upto(dst, sizeof dst, 100), 0);
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("conn_send: the send filter could not allocate"), std::string::npos);
    EXPECT_NE(err.find("conn_recv_upto: the receive filter could not allocate"), std::string::npos);
    EXPECT_EQ(read_some(peer_, 1, 200), "");
}

TEST_F(ConnLink, LargeSendArrivesWholeWhileThePeerReads) {
    const std::string data = random_bytes(1 << 20, 7);
    std::string received;
    std::thread reader([&] { received = read_some(peer_, data.size(), 5000); });
    EXPECT_EQ(conn_send(data.data(), data.size(), 10000), static_cast<int>(data.size()));
    reader.join();
    EXPECT_TRUE(received == data) << "received " << received.size() << " bytes";
}

// How often the input thread of a full link sleeps and is woken for room. It waits until half
// the receive ring is free, so a reader slower than the peer, taking 4 KiB at a time as the bridge
// does, wakes it about once per half ring it reads rather than every few reads.
size_t inbuf_room_wakeups() {
    size_t waiters = 0, wakeups = 0;
    pthread_mutex_lock(&conn_inbuf.mutex);
    const bool kept = conn_buf_wait_stats(&conn_inbuf, 1, &waiters, &wakeups);
    pthread_mutex_unlock(&conn_inbuf.mutex);
    EXPECT_TRUE(kept);
    return wakeups;
}

TEST_F(ConnLink, ASlowReaderWakesTheInputThreadAboutOncePerHalfRing) {
    const std::string data = random_bytes(4 << 20, 11);
    std::thread writer([&] { send_text(peer_, data); });
    const size_t before = inbuf_room_wakeups();
    std::string got;
    std::vector<char> batch(4096);
    while (got.size() < data.size()) {
        int n = conn_recv_upto(batch.data(), batch.size(), 2000);
        if (n <= 0)
            break;
        got.append(batch.data(), size_t(n));
        std::this_thread::sleep_for(50us); // the engine's time for a batch, roughly
    }
    const size_t wakeups = inbuf_room_wakeups() - before;
    writer.join();
    EXPECT_TRUE(got == data) << "received " << got.size() << " bytes";
    const size_t half_rings = data.size() / (CONN_STREAM_RING_SIZE / 2);
    // Some hand-overs are smaller than half the ring (the socket held less at that moment), so
    // the bound leaves room for them; at 16 KiB this stream woke it about 500 times.
    EXPECT_LE(wakeups, 4 * half_rings + 4) << "half rings read: " << half_rings;
}

TEST_F(ConnLink, SendThatRunsOutOfTimeReportsExactlyWhatWasQueued) {
    // The peer does not read: socket buffers and the ring fill up, then the time-out ends the send.
    const std::string data = random_bytes(32 << 20, 9);
    auto start = steady::now();
    int queued = conn_send(data.data(), data.size(), 500);
    double elapsed = seconds_since(start);
    EXPECT_GT(queued, 16384);
    EXPECT_LT(queued, static_cast<int>(data.size()));
    EXPECT_GT(elapsed, 0.45);
    EXPECT_LT(elapsed, 1.5);
    // Everything reported as queued arrives, and nothing more.
    std::string received = read_some(peer_, data.size(), 1000);
    EXPECT_EQ(received.size(), static_cast<size_t>(queued));
    EXPECT_TRUE(received == data.substr(0, static_cast<size_t>(queued)));
}

// The peer stops reading: the send ring and the socket fill, and a whole second passes in which
// nothing more is taken (on a loaded machine a thread that is merely slow to run could leave the
// ring full for a shorter while, and its drops are not the peer's doing). Returns the bytes queued.
size_t stall(const std::string &data) {
    size_t sent = 0;
    int last = 0;
    for (int i = 0; i < 60; i++) {
        last = conn_send(data.data(), data.size(), 1000);
        if (last <= 0)
            break;
        sent += static_cast<size_t>(last);
    }
    EXPECT_EQ(last, 0) << "the peer kept taking bytes";
    return sent;
}

// Protocol answers that find their queue full are dropped. A remote that reads, but in bursts,
// drops some in each of its stalls: each run of drops is logged once, with its count, when the
// remote takes answers again, or when the connection closes during the run.
TEST_F(ConnLink, DroppedAnswersAreCountedOncePerRunOfDrops) {
    const std::string answer(100, 'a'); // 40 of them fill the queue
    ASSERT_EQ(CONN_ANSWER_QUEUE_SIZE / answer.size(), 40u);
    // The output thread is held by the peer with bytes it cannot send; then n answers are asked
    // for. Returns the bytes queued.
    const std::string data = random_bytes(16 << 20, 5);
    auto stall_and_answer = [&](int n, int *queued_answers) {
        const size_t sent = stall(data);
        *queued_answers = 0;
        for (int i = 0; i < n; i++)
            *queued_answers += conn_queue_answer(answer.data(), answer.size());
        return sent;
    };
    CaptureStderr();
    int queued = 0;
    size_t sent = stall_and_answer(50, &queued);
    EXPECT_EQ(queued, 40);
    // The peer reads again: the data and the 40 answers arrive.
    const size_t want = sent + 40 * answer.size();
    EXPECT_EQ(read_some(peer_, want, 5000).size(), want);
    stall_and_answer(45, &queued);
    EXPECT_EQ(queued, 40);
    EXPECT_EQ(conn_close(), 0);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(count_of(err, "conn: 10 protocol answers were dropped: the remote system did not "
                            "take them in time\n"),
              1u)
        << err;
    EXPECT_EQ(count_of(err, "conn: 5 protocol answers were dropped: the remote system did not "
                            "take them in time\n"),
              1u)
        << err;
    EXPECT_EQ(count_of(err, "dropped"), 2u) << err;
}

// Replies go out whole, in the order they were queued, through the send filter, and a send
// never overtakes a reply queued before it nor lands inside one.
TEST_F(ConnLink, RepliesGoOutInOrderAmongSendsThroughTheFilter) {
    conn_api.tx_parse_cb = doubling_filter;
    EXPECT_EQ(conn_send("a", 1, 1000), 2);
    EXPECT_TRUE(conn_queue_reply("R", 1));
    EXPECT_EQ(conn_send("b", 1, 1000), 2);
    EXPECT_TRUE(conn_queue_reply("ST", 2));
    EXPECT_TRUE(conn_queue_reply("U", 1));
    EXPECT_EQ(conn_send_raw("c", 1, 1000), 1);
    EXPECT_EQ(read_some(peer_, 13, 2000), "aaRRbbSSTTUUc");
}

// The send filter of the case below: copies its input and, while g_perpetuating is set, queues one
// more reply each time it runs, on whichever thread moves the replies (the output thread moves
// them too when it finds room before the send has begun), so that replies never stop waiting
// while the peer reads them. It counts the pieces it saw on the thread that set g_perpetuating,
// and those begun more than the send's time after the first (which came after the send took its
// deadline).
std::atomic<bool> g_perpetuating{false};
std::thread::id g_perpetuator;
int g_perpetuated = 0, g_late = 0;
steady::time_point g_first_piece;
uint8_t *perpetuating_filter(const uint8_t *data, size_t n, size_t *out_len) {
    if (!g_perpetuating.load())
        return copy_filter(data, n, out_len);
    conn_queue_reply("\x1b[0n", 4);
    if (std::this_thread::get_id() == g_perpetuator) {
        const auto now = steady::now();
        if (g_perpetuated++ == 0)
            g_first_piece = now;
        else if (now > g_first_piece + 1000ms)
            ++g_late;
    }
    return copy_filter(data, n, out_len);
}

// A one-second send returns by its deadline even while the replies queued before it keep waiting
// and the peer keeps taking them: they move on until the deadline, no piece of them is begun
// after it, and as they have not all gone by then, nothing of the send goes. (Moving them went on
// past the deadline for as long as room kept freeing: a send returned after two seconds, and here
// hundreds of thousands of pieces were moved after the deadline.)
TEST_F(ConnLink, ASendReturnsByItsDeadlineWhileRepliesKeepComing) {
    stall(random_bytes(16 << 20, 29)); // the peer reads nothing yet: the reply below waits
    // (Installed while no reply waits: the output thread reads the filter only to move them.)
    conn_api.tx_parse_cb = perpetuating_filter;
    ASSERT_TRUE(conn_queue_reply("\x1b[0n", 4));
    g_perpetuator = std::this_thread::get_id();
    g_perpetuated = g_late = 0;
    // Set before the peer reads: a reply moved before it would leave none waiting.
    g_perpetuating.store(true);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::vector<char> buf(65536);
        while (!done.load())
            if (wait_readable(peer_, 20))
                recv(peer_, buf.data(), buf.size(), 0);
    });
    // Should a mover keep going for ever, the replies stop coming after 20 s at the latest.
    std::thread stopper([&] {
        const auto start = steady::now();
        while (!done.load() && seconds_since(start) < 20)
            std::this_thread::sleep_for(5ms);
        g_perpetuating.store(false);
    });
    const int sent = conn_send("x", 1, 1000);
    g_perpetuating.store(false);
    done.store(true);
    stopper.join();
    reader.join();
    printf("pieces of replies moved by the send: %d, begun after its deadline: %d\n", g_perpetuated,
           g_late);
    EXPECT_GE(g_perpetuated, 2) << "the replies did not move during the send";
    EXPECT_LE(g_late, 1) << "pieces were moved after the send's deadline";
    EXPECT_EQ(sent, 0) << "the replies before it never all went, so nothing of it goes";
}

// While the peer does not read, replies wait in their queue until it is full; the rest are dropped
// whole, one log line for each run of drops (which ends when replies move on again, or when the
// connection closes). A send made meanwhile goes after the replies queued before it, once the
// peer reads again.
TEST_F(ConnLink, RepliesPastTheQueueAreDroppedWholeOnceARun) {
    const std::string data = random_bytes(16 << 20, 13);
    auto reply = [](int k) {
        char r[65];
        snprintf(r, sizeof r, "\x1b[%061dR", k); // 64 bytes
        return std::string(r);
    };
    ASSERT_EQ(reply(7).size(), 64u);
    const int fit = int(CONN_REPLY_QUEUE_SIZE / 64);
    CaptureStderr();
    int k = 0;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const size_t sent = stall(data);
        std::string queued;
        int accepted = 0;
        for (int i = 0; i < fit + (run == 0 ? 6 : 3); ++i, ++k) {
            if (conn_queue_reply(reply(k).data(), 64)) {
                queued += reply(k);
                ++accepted;
            }
        }
        EXPECT_EQ(accepted, fit);
        std::atomic<int> after{-1};
        std::thread host([&] { after = conn_send("after", 5, 20000); });
        const std::string got = read_some(peer_, sent + queued.size() + 5, 5000);
        host.join();
        EXPECT_EQ(after.load(), 5);
        ASSERT_EQ(got.size(), sent + queued.size() + 5);
        EXPECT_TRUE(got.substr(sent) == queued + "after") << "the replies were cut or reordered";
    }
    // A run that the connection's close ends.
    stall(data);
    for (int i = 0; i < fit + 2; ++i)
        conn_queue_reply(reply(k).data(), 64);
    EXPECT_EQ(conn_close(), 0);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(count_of(err, "conn: 6 replies to the remote system were dropped"), 1u) << err;
    EXPECT_EQ(count_of(err, "conn: 3 replies to the remote system were dropped"), 1u) << err;
    EXPECT_EQ(count_of(err, "conn: 2 replies to the remote system were dropped"), 1u) << err;
    EXPECT_EQ(count_of(err, "dropped"), 3u) << err;
}

// Queueing a reply waits for nothing: not for room, not for a send that holds the send lock while
// it waits a minute for room (that send came first, and goes first). A reply larger than the
// whole queue is taken when the queue is empty, and arrives whole; until it has gone, the next
// one is dropped.
TEST_F(ConnLink, QueueingAReplyNeverWaits) {
    const std::string data = random_bytes(16 << 20, 17);
    const size_t sent = stall(data);
    std::atomic<int> host_sent{-1};
    std::thread host([&] { host_sent = conn_send("H", 1, 60000); });
    std::this_thread::sleep_for(200ms); // the host's send now holds the lock, waiting for room
    const std::string large = random_bytes(CONN_REPLY_QUEUE_SIZE * 3, 19);
    const auto start = steady::now();
    EXPECT_TRUE(conn_queue_reply(large.data(), large.size()));
    EXPECT_FALSE(conn_queue_reply("small", 5));
    // Waiting for the host's send would take its whole minute.
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_EQ(host_sent.load(), -1);
    const std::string got = read_some(peer_, sent + large.size() + 1, 5000);
    host.join();
    EXPECT_EQ(host_sent.load(), 1);
    ASSERT_EQ(got.size(), sent + large.size() + 1);
    EXPECT_TRUE(got.substr(sent) == "H" + large);
}

TEST_F(ConnLink, ConcurrentSendsAreNotInterleaved) {
    const std::string a(300000, 'A');
    const std::string b(300000, 'B');
    std::string received;
    std::thread reader([&] { received = read_some(peer_, a.size() + b.size(), 5000); });
    std::thread other([&] { EXPECT_EQ(conn_send(b.data(), b.size(), 10000), 300000); });
    EXPECT_EQ(conn_send(a.data(), a.size(), 10000), 300000);
    other.join();
    reader.join();
    ASSERT_EQ(received.size(), a.size() + b.size());
    EXPECT_TRUE(received == a + b || received == b + a);
}

TEST_F(ConnLink, CloseWakesASenderWaitingForRoomAndWaitsForIt) {
    const std::string data = random_bytes(32 << 20, 3);
    std::atomic<int> queued{-1};
    std::thread sender([&] { queued = conn_send(data.data(), data.size(), 60000); });
    std::this_thread::sleep_for(300ms);
    auto start = steady::now();
    EXPECT_EQ(conn_close(), 0);
    double elapsed = seconds_since(start);
    // conn_close returned only after the sender left the rings: what remains of its conn_send is the
    // return and the store, so the count shows up at once (allow a scheduling slice for it).
    auto left = steady::now();
    while (queued.load() == -1 && seconds_since(left) < 0.1)
        std::this_thread::yield();
    EXPECT_NE(queued.load(), -1);
    sender.join();
    EXPECT_LT(elapsed, 1.0);
    EXPECT_LT(queued.load(), static_cast<int>(data.size()));
}

TEST_F(ConnLink, CloseWakesAReaderWaitingForData) {
    std::atomic<int> got{-1};
    std::thread reader([&] {
        char dst[16];
        got = conn_recv_upto(dst, sizeof dst, 60000);
    });
    std::this_thread::sleep_for(200ms);
    auto start = steady::now();
    EXPECT_EQ(conn_close(), 0);
    EXPECT_NE(got.load(), -1);
    reader.join();
    EXPECT_EQ(got.load(), 0);
    EXPECT_LT(seconds_since(start), 1.0);
}

TEST_F(ConnLink, PeerCloseEndsBothThreadsAndKeepsTheLastBytes) {
    send_text(peer_, "last words");
    shutdown(peer_, SHUT_RDWR);
    auto start = steady::now();
    while (conn_connected() && seconds_since(start) < 2)
        std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(conn_connected());
    EXPECT_TRUE(conn_terminating());
    EXPECT_EQ(recv_all(10, 200), "last words");
}

} // namespace
