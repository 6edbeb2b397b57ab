// Raw TCP and RLogin against real Debian peers on 127.0.0.1: socat (echo and bulk sender) and
// in.rlogind from rsh-redone-server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "conn_test_util.h"

namespace {

using namespace conn_test;

const char *const k_socat = "/usr/bin/socat";
const char *const k_rlogind = "/usr/sbin/in.rlogind";

std::string listen_address(uint16_t port) {
    return "TCP-LISTEN:" + std::to_string(port) + ",reuseaddr,bind=127.0.0.1";
}

TEST(RawPeer, EchoThroughSocatReturnsOneMebibyteUnchanged) {
    if (!have_program(k_socat))
        GTEST_SKIP() << "socat is not installed (package socat)";
    uint16_t port = free_port();
    peer_process socat({k_socat, listen_address(port) + ",fork", "EXEC:cat"});
    ASSERT_TRUE(socat.wait_listening(port));
    bbs_entry entry = make_entry(CONN_TYPE_RAW, port);
    ASSERT_EQ(conn_connect(&entry), 0);
    const std::string data = random_bytes(1 << 20, 11);
    std::thread sender([&] {
        EXPECT_EQ(conn_send(data.data(), data.size(), 10000), static_cast<int>(data.size()));
    });
    std::string echoed = recv_all(data.size(), 5000);
    sender.join();
    EXPECT_EQ(echoed.size(), data.size());
    EXPECT_TRUE(echoed == data);
    conn_close();
}

class BulkPeer : public testing::Test {
  protected:
    void SetUp() override {
        if (!have_program(k_socat))
            GTEST_SKIP() << "socat is not installed (package socat)";
        char dir[] = "/tmp/qx_conn_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/bulk.bin";
        data_ = random_bytes(10 << 20, 13);
        std::ofstream(path_, std::ios::binary).write(data_.data(), static_cast<long>(data_.size()));
    }
    void TearDown() override {
        conn_close();
        if (!path_.empty())
            unlink(path_.c_str());
        if (!dir_.empty())
            rmdir(dir_.c_str());
    }
    std::string dir_, path_, data_;
};

TEST_F(BulkPeer, PausedReaderLosesNothingIncludingTheBytesBeforeThePeerClosed) {
    uint16_t port = free_port();
    // socat sends the file and closes as soon as cat has written its last byte.
    peer_process socat({k_socat, "-u", "OPEN:" + path_, listen_address(port)});
    ASSERT_TRUE(socat.wait_listening(port));
    bbs_entry entry = make_entry(CONN_TYPE_RAW, port);
    ASSERT_EQ(conn_connect(&entry), 0);
    std::string received = recv_all(4096, 3000);
    ASSERT_EQ(received.size(), 4096u);
    // The reader stalls long enough for the peer to send everything it can and for the socket
    // buffers, the scratch buffer and the ring to fill.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    received += recv_all(data_.size() - received.size(), 3000);
    EXPECT_EQ(received.size(), data_.size());
    EXPECT_TRUE(received == data_);
    // The peer has closed; the connection reports it once everything was handed over.
    auto start = steady::now();
    while (conn_connected() && seconds_since(start) < 3)
        std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(conn_connected());
}

TEST_F(BulkPeer, PeerClosesWhileTheReaderIsPausedAndTheTailStillArrives) {
    // A file small enough for the socket buffers: the peer sends it all and closes while the reader
    // has not read a byte, so the input thread meets the end of the stream holding bytes that do
    // not fit the full ring.
    const std::string small = data_.substr(0, 2 << 20);
    std::ofstream(path_, std::ios::binary | std::ios::trunc)
        .write(small.data(), static_cast<long>(small.size()));
    uint16_t port = free_port();
    peer_process socat({k_socat, "-u", "OPEN:" + path_, listen_address(port)});
    ASSERT_TRUE(socat.wait_listening(port));
    bbs_entry entry = make_entry(CONN_TYPE_RAW, port);
    ASSERT_EQ(conn_connect(&entry), 0);
    auto start = steady::now();
    while (!socat.exited() && seconds_since(start) < 10)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(socat.exited()) << "the peer did not finish while the reader was paused";
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(conn_data_waiting(), CONN_STREAM_RING_SIZE); // the ring is full
    std::string received = recv_all(small.size(), 3000);
    EXPECT_EQ(received.size(), small.size());
    EXPECT_TRUE(received == small);
    char after = 0;
    EXPECT_EQ(conn_recv_upto(&after, 1, 100), 0);
    EXPECT_FALSE(conn_connected());
}

// A privileged port that can be bound on 127.0.0.1 right now (one left in TIME_WAIT by an earlier
// run cannot).
uint16_t free_privileged_port() {
    for (uint16_t port = 1023; port >= 600; --port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        close(fd);
        if (ok)
            return port;
    }
    return 0;
}

// in.rlogind accepts only clients from a privileged port, so it is reached through a socat relay
// that binds a source port below 1024; binding it needs root.
TEST(RLoginPeer, InRlogindAcceptsTheHelloNormalAndReversed) {
    if (!have_program(k_socat))
        GTEST_SKIP() << "socat is not installed (package socat)";
    if (!have_program(k_rlogind))
        GTEST_SKIP() << "in.rlogind is not installed (package rsh-redone-server)";
    if (geteuid() != 0)
        GTEST_SKIP() << "the relay needs root to bind source port 1013";
    for (int type : {CONN_TYPE_RLOGIN, CONN_TYPE_RLOGIN_REVERSED}) {
        SCOPED_TRACE(type);
        uint16_t server_port = free_port();
        uint16_t relay_port = free_port();
        uint16_t source_port = free_privileged_port();
        ASSERT_NE(source_port, 0);
        peer_process rlogind(
            {k_socat, listen_address(server_port), std::string("EXEC:") + k_rlogind + ",nofork"});
        peer_process relay(
            {k_socat, listen_address(relay_port),
             "TCP:127.0.0.1:" + std::to_string(server_port) +
                 ",bind=127.0.0.1,reuseaddr,sourceport=" + std::to_string(source_port)});
        ASSERT_TRUE(rlogind.wait_listening(server_port));
        ASSERT_TRUE(relay.wait_listening(relay_port));
        bbs_entry entry = make_entry(type, relay_port);
        snprintf(entry.user, sizeof entry.user, "nobody");
        snprintf(entry.password, sizeof entry.password, "qxclient");
        ASSERT_EQ(conn_connect(&entry), 0);
        // The server answers an accepted hello with one NUL, then asks for the password.
        std::string reply;
        auto start = steady::now();
        while (reply.find("Password: ") == std::string::npos && seconds_since(start) < 5) {
            char buf[256];
            int n = conn_recv_upto(buf, sizeof buf, 200);
            if (n > 0)
                reply.append(buf, static_cast<size_t>(n));
        }
        EXPECT_EQ(reply, std::string("\0Password: ", 11));
        conn_close();
    }
}

} // namespace
