// XMODEM and YMODEM against lrzsz: sx and sb sending to our receive loop (1K and 128-byte blocks,
// CRC and checksum, padding kept by XMODEM and cut by YMODEM, a two-file batch, the fall-back to
// XMODEM when a YMODEM receive meets sx), our sender to rx and rb (with the batch's termination
// block), and a relay that drops one of rx's ACKs.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "peer_fixture.h"
#include "xm_receive.h"

namespace {

// The received XMODEM file is the original followed by at most one block of 0x1A padding.
void expect_padded(const std::string &original, const std::string &path, size_t block) {
    std::string got;
    ASSERT_TRUE(read_file(path, &got)) << path;
    ASSERT_GE(got.size(), original.size());
    EXPECT_TRUE(got.compare(0, original.size(), original) == 0);
    EXPECT_LT(got.size() - original.size(), block);
    EXPECT_EQ(got.find_first_not_of('\x1a', original.size()), std::string::npos);
    EXPECT_GT(got.size(), original.size())
        << "a size that is no multiple of 128 must have been padded";
}

TEST_F(peer_fixture, sx_1k_crc_to_us_keeps_the_padding) {
    std::string data = random_bytes((5u << 20) + 77, 400);
    write_file(src + "/x1k.bin", data);
    connect("sx -k -q x1k.bin", src);
    xmodem_engine(XM_XMODEM | XM_CRC | XM_RECV);
    xm_received r = xm_receive(&xm, &xmode, dst, dst + "/x1k.bin");
    EXPECT_EQ(r.files, 1) << link.log_text();
    expect_padded(data, dst + "/x1k.bin", 1024);
    EXPECT_EQ(finish(), 0) << peer.errors();
}

TEST_F(peer_fixture, sx_128_checksum_to_us) {
    std::string data = random_bytes(20 * 1024 + 5, 401);
    write_file(src + "/x128.bin", data);
    connect("sx -q x128.bin", src);
    xmodem_engine(XM_XMODEM | XM_RECV);
    xm_received r = xm_receive(&xm, &xmode, dst, dst + "/x128.bin");
    EXPECT_EQ(r.files, 1) << link.log_text();
    expect_padded(data, dst + "/x128.bin", 128);
    EXPECT_TRUE(link.has_log("Requesting mode: 8-bit Checksum"));
    EXPECT_EQ(finish(), 0) << peer.errors();
}

TEST_F(peer_fixture, sb_1k_batch_to_us_is_exact) {
    std::string a = random_bytes((1u << 20) + 333, 402), b = crlf_text(70001, 403);
    write_file(src + "/a.bin", a);
    write_file(src + "/b.txt", b);
    connect("sb -k -q a.bin b.txt", src);
    xmodem_engine(XM_YMODEM | XM_CRC | XM_RECV);
    xm_received r = xm_receive(&xm, &xmode, dst, "");
    EXPECT_EQ(r.files, 2) << link.log_text();
    EXPECT_TRUE(r.terminated);
    EXPECT_TRUE(same_file(src + "/a.bin", dst + "/a.bin"));
    EXPECT_TRUE(same_file(src + "/b.txt", dst + "/b.txt"));
    EXPECT_EQ(finish(), 0) << peer.errors();
}

TEST_F(peer_fixture, sb_128_to_us_is_exact) {
    std::string data = random_bytes(30000, 404);
    write_file(src + "/y128.bin", data);
    connect("sb -q y128.bin", src);
    xmodem_engine(XM_YMODEM | XM_CRC | XM_RECV);
    xm_received r = xm_receive(&xm, &xmode, dst, "");
    EXPECT_EQ(r.files, 1) << link.log_text();
    EXPECT_TRUE(same_file(src + "/y128.bin", dst + "/y128.bin"));
    EXPECT_EQ(finish(), 0) << peer.errors();
}

// sx answers the request for block 0 with block 1: the receive goes on as XMODEM into XMODEM.DAT.
TEST_F(peer_fixture, ymodem_receive_meeting_sx_falls_back) {
    std::string data = random_bytes(10000, 405);
    write_file(src + "/plain.bin", data);
    connect("sx -k -q plain.bin", src);
    xmodem_engine(XM_YMODEM | XM_CRC | XM_RECV);
    xm_received r = xm_receive(&xm, &xmode, dst, "");
    EXPECT_TRUE(r.fell_back);
    EXPECT_EQ(r.files, 1) << link.log_text();
    expect_padded(data, dst + "/XMODEM.DAT", 1024);
    EXPECT_EQ(finish(), 0) << peer.errors();
}

struct xsend : peer_fixture {
    bool send(const std::string &name) {
        std::string path = src + "/" + name;
        FILE *fp = fopen(path.c_str(), "rb");
        if (fp == nullptr)
            return false;
        uint64_t sent = 0;
        bool ok = xmodem_send_file(&xm, path.c_str(), fp, nullptr, &sent);
        fclose(fp);
        return ok;
    }
    // The end of a YMODEM batch: an empty block 0 when the receiver asks for another header.
    bool terminate_batch() {
        if (!xmodem_get_mode(&xm))
            return false;
        uint8_t empty[128] = {};
        xmodem_put_block(&xm, empty, sizeof empty, 0);
        return xmodem_get_ack(&xm, 6, 0) == ACK;
    }
};

TEST_F(xsend, us_to_rx_crc) {
    std::string data = random_bytes((1u << 20) + 1030, 406);
    write_file(src + "/tx.bin", data);
    connect("rx -c -q tx.bin", dst);
    xmodem_engine(XM_XMODEM | XM_CRC | XM_SEND);
    EXPECT_TRUE(send("tx.bin")) << link.log_text();
    EXPECT_EQ(finish(), 0) << peer.errors();
    expect_padded(data, dst + "/tx.bin", 128);
    EXPECT_TRUE(link.has_log("Falling back to 128-byte blocks for end of file"));
}

TEST_F(xsend, us_to_rx_checksum) {
    std::string data = random_bytes(40000, 407);
    write_file(src + "/ck.bin", data);
    connect("rx -q ck.bin", dst);
    xmodem_engine(XM_XMODEM | XM_SEND);
    EXPECT_TRUE(send("ck.bin")) << link.log_text();
    EXPECT_TRUE(link.has_log("Receiver requested mode: 8-bit Checksum"));
    EXPECT_EQ(finish(), 0) << peer.errors();
    expect_padded(data, dst + "/ck.bin", 128);
}

TEST_F(xsend, us_to_rb_batch_of_two_with_termination) {
    std::string a = random_bytes(300000 + 17, 408), b = crlf_text(5000, 409);
    write_file(src + "/one.bin", a);
    write_file(src + "/two.txt", b);
    connect("rb -q", dst);
    xmodem_engine(XM_YMODEM | XM_CRC | XM_SEND);
    xm.total_files = 2;
    xm.total_bytes = static_cast<int64_t>(a.size() + b.size());
    EXPECT_TRUE(send("one.bin")) << link.log_text();
    xm.sent_files = 1;
    xm.sent_bytes = static_cast<int64_t>(a.size());
    EXPECT_TRUE(send("two.txt")) << link.log_text();
    EXPECT_TRUE(terminate_batch());
    EXPECT_EQ(finish(), 0) << peer.errors();
    EXPECT_TRUE(same_file(src + "/one.bin", dst + "/one.bin"));
    EXPECT_TRUE(same_file(src + "/two.txt", dst + "/two.txt"));
}

// A relay between us and rx loses one ACK: we time out, send the block again, and rx, which had
// the block already, acknowledges the repeat without storing it twice.
TEST_F(xsend, lost_ack_is_recovered_by_a_repeat) {
    std::string data = random_bytes(20 * 1024 + 9, 410);
    write_file(src + "/drop.bin", data);
    connect("rx -c -q drop.bin", dst);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int peer_fd = link.fd;
    link.fd = pair[0];
    std::thread relay([&] {
        char buf[4096];
        int acks = 0;
        bool dropped = false;
        for (;;) {
            pollfd p[2] = {{pair[1], POLLIN, 0}, {peer_fd, POLLIN, 0}};
            if (poll(p, 2, 20000) <= 0)
                break;
            if (p[0].revents) {
                ssize_t n = read(pair[1], buf, sizeof buf);
                if (n <= 0)
                    break;
                ::send(peer_fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
            }
            if (p[1].revents) {
                ssize_t n = read(peer_fd, buf, sizeof buf);
                if (n <= 0)
                    break;
                std::string out;
                for (ssize_t i = 0; i < n; i++) {
                    if (buf[i] == ACK && ++acks == 4 && !dropped) {
                        dropped = true; // rx's ACK of block 3
                        continue;
                    }
                    out += buf[i];
                }
                if (!out.empty())
                    ::send(pair[1], out.data(), out.size(), MSG_NOSIGNAL);
            }
        }
        shutdown(peer_fd, SHUT_WR);
        close(peer_fd);
        close(pair[1]);
    });
    xmodem_engine(XM_XMODEM | XM_CRC | XM_SEND);
    xm.ack_timeout = 1;
    EXPECT_TRUE(send("drop.bin")) << link.log_text();
    EXPECT_TRUE(link.has_log(": Error #1 at offset ")) << link.log_text();
    shutdown(link.fd, SHUT_WR);
    relay.join();
    EXPECT_EQ(finish(), 0) << peer.errors();
    expect_padded(data, dst + "/drop.bin", 128);
}

} // namespace
