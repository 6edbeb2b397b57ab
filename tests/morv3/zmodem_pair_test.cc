// Our ZMODEM sender against our receiver over a socket pair, the sender on its own thread: block
// growth and halving, the first ZCRCW, the receiver's buffer limit, zero-length files, CRC-16
// links, escaping of control characters, a failed send and a read error. The receiver's log is
// the witness for what went over the wire.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "peer_proc.h"
#include "xfer_link.h"

namespace {

struct side {
    xfer_link link;
    std::unique_ptr<zmodem_state> zm = std::make_unique<zmodem_state>();
    side() { attach_zmodem(zm.get(), &link); }
};

// Data subpacket sizes in the order the receiver got them, with their frame ends ("ZCRCG 2048"),
// from the first ZDATA on.
std::vector<std::string> received_subpackets(const xfer_link &link) {
    static const std::string marker = "Successful receipt of subpacket type: ";
    std::vector<std::string> out;
    bool data = false;
    for (const auto &l : link.log) {
        data = data || l.second.find("zmodem_recv_header frame: ZDATA") != std::string::npos;
        size_t at = l.second.find(marker);
        if (!data || at == std::string::npos)
            continue;
        // "ZCRCG (2048 bytes)" -> "ZCRCG 2048"
        std::string rest = l.second.substr(at + marker.size());
        size_t open = rest.find(" (");
        size_t end = rest.find(" bytes)");
        if (open == std::string::npos || end == std::string::npos)
            continue;
        out.push_back(rest.substr(0, open) + " " + rest.substr(open + 2, end - open - 2));
    }
    return out;
}

struct pair_fix : ::testing::Test {
    temp_dir tmp;
    std::string dl;
    side tx, rx;
    int send_result = -1;
    int files = -1;
    uint64_t sent = 0, received = 0;
    int zfin = 0;
    // Optional hooks run on each side before the transfer.
    std::function<void(zmodem_state *)> setup_tx, setup_rx;

    void SetUp() override {
        dl = tmp / "dl";
        mkdir(dl.c_str(), 0755);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        tx.link.fd = sv[0];
        rx.link.fd = sv[1];
        for (side *s : {&tx, &rx}) {
            s->zm->escape_telnet_iac = true;
            s->zm->escape_cr = true;
            s->zm->max_errors = 10;
        }
    }

    // Sends the given files (already written under tmp) in one batch.
    void run(const std::vector<std::string> &names) {
        if (setup_tx)
            setup_tx(tx.zm.get());
        if (setup_rx)
            setup_rx(rx.zm.get());
        std::thread sender([&] {
            send_result = 1;
            for (size_t i = 0; i < names.size() && send_result == 1; i++) {
                std::string path = tmp / names[i];
                FILE *fp = fopen(path.c_str(), "rb");
                if (fp == nullptr) {
                    send_result = -2;
                    break;
                }
                uint64_t n = 0;
                send_result = zmodem_send_file(tx.zm.get(), path.c_str(), fp, i == 0, nullptr, &n);
                sent += n;
                fclose(fp);
            }
            if (send_result == 1)
                zfin = zmodem_get_zfin(tx.zm.get());
            shutdown(tx.link.fd, SHUT_WR);
        });
        // As the terminal does, the receiver starts after the sender's opening ZRQINIT.
        drain_initial(&rx.link, 5000, 50);
        files = zmodem_recv_files(rx.zm.get(), dl.c_str(), &received);
        shutdown(rx.link.fd, SHUT_WR);
        sender.join();
    }

    std::string got(const std::string &name) {
        std::string s;
        EXPECT_TRUE(read_file(dl + "/" + name, &s));
        return s;
    }
};

TEST_F(pair_fix, block_size_grows_from_1k_to_8k_after_a_first_zcrcw) {
    std::string data = random_bytes(100 * 1024, 11);
    write_file(tmp / "grow.bin", data);
    tx.zm->max_block_size = 8192;
    run({"grow.bin"});
    EXPECT_EQ(send_result, 1);
    EXPECT_EQ(zfin, ZFIN);
    EXPECT_EQ(files, 1);
    EXPECT_TRUE(got("grow.bin") == data);
    auto subs = received_subpackets(rx.link);
    ASSERT_GE(subs.size(), 6u);
    EXPECT_EQ(subs[0], "ZCRCW 1024");
    EXPECT_EQ(subs[1], "ZCRCG 2048");
    EXPECT_EQ(subs[2], "ZCRCG 4096");
    EXPECT_EQ(subs[3], "ZCRCG 8192");
    EXPECT_EQ(subs[4], "ZCRCG 8192");
    // 100 KiB = 1 + 2 + 4 + 8 * 11 + 5 KiB: the last subpacket is short and ends the frame.
    EXPECT_EQ(subs.back(), "ZCRCE 5120");
}

TEST_F(pair_fix, zero_length_file) {
    write_file(tmp / "empty", "");
    run({"empty"});
    EXPECT_EQ(send_result, 1);
    EXPECT_EQ(files, 1);
    EXPECT_EQ(got("empty"), "");
    auto subs = received_subpackets(rx.link);
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0], "ZCRCE 0");
}

TEST_F(pair_fix, batch_of_three_with_crc16) {
    std::string a = random_bytes(1, 12), b = crlf_text(30000, 13), c = control_heavy(5000, 14);
    write_file(tmp / "a one", a);
    write_file(tmp / "b.txt", b);
    write_file(tmp / "c.bin", c);
    setup_rx = [](zmodem_state *zm) { zm->want_fcs_16 = true; };
    run({"a one", "b.txt", "c.bin"});
    EXPECT_EQ(send_result, 1);
    EXPECT_EQ(files, 3);
    EXPECT_EQ(got("a one"), a);
    EXPECT_TRUE(got("b.txt") == b);
    EXPECT_TRUE(got("c.bin") == c);
    EXPECT_EQ(received, 35001u);
    EXPECT_FALSE(rx.zm->receive_32bit_data);
}

// The receiver asks for every control character escaped; CRs must survive even when the sender
// was not told to escape CR for its own reasons.
TEST_F(pair_fix, control_escaping_keeps_crs) {
    std::string text = crlf_text(20000, 15) + std::string("@\r@\r\r\n", 6);
    write_file(tmp / "t.txt", text);
    setup_tx = [](zmodem_state *zm) { zm->escape_cr = false; };
    setup_rx = [](zmodem_state *zm) { zm->escape_ctrl_chars = true; };
    run({"t.txt"});
    EXPECT_EQ(files, 1);
    EXPECT_TRUE(got("t.txt") == text);
    EXPECT_FALSE(rx.link.has_log("Dropping unescaped ctrl char"));
}

TEST_F(pair_fix, receiver_buffer_limit_forces_zcrcw) {
    std::string data = random_bytes(20 * 1024, 16);
    write_file(tmp / "buf.bin", data);
    setup_rx = [](zmodem_state *zm) { zm->recv_bufsize = 4096; };
    run({"buf.bin"});
    EXPECT_EQ(files, 1);
    EXPECT_TRUE(got("buf.bin") == data);
    auto subs = received_subpackets(rx.link);
    // 1K blocks: the first ZCRCW, then a ZCRCW whenever the bytes since the last one and the
    // current block reach 4096.
    std::vector<std::string> expected = {"ZCRCW 1024", "ZCRCG 1024", "ZCRCG 1024", "ZCRCW 1024",
                                         "ZCRCG 1024", "ZCRCG 1024", "ZCRCW 1024", "ZCRCG 1024"};
    ASSERT_GE(subs.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(subs.begin(), subs.begin() + 8), expected);
    EXPECT_EQ(tx.zm->recv_bufsize, 4096u);
}

// One byte flipped on the wire in the middle of an 8K stream: the receiver asks again from its
// position, and the sender halves both block sizes.
TEST_F(pair_fix, error_at_8k_halves_both_sizes) {
    std::string data = random_bytes(160 * 1024, 17);
    write_file(tmp / "err.bin", data);
    int relay[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, relay), 0);
    // tx -> [tx.fd | relay thread | relay[0]] -> relay[1] = receiver
    int rx_fd = rx.link.fd;
    rx.link.fd = relay[1];
    std::thread corrupt([&] {
        std::vector<char> buf(4096);
        uint64_t total = 0;
        bool done = false;
        bool open_rx = true, open_tx = true;
        while (open_rx || open_tx) {
            pollfd p[2] = {{rx_fd, static_cast<short>(open_rx ? POLLIN : 0), 0},
                           {relay[0], static_cast<short>(open_tx ? POLLIN : 0), 0}};
            if (poll(p, 2, 5000) <= 0)
                break;
            if (p[0].revents) {
                ssize_t n = read(rx_fd, buf.data(), buf.size());
                if (n <= 0) {
                    open_rx = false;
                    shutdown(relay[0], SHUT_WR);
                } else {
                    if (!done && total + static_cast<uint64_t>(n) > 60000) {
                        buf[60000 - total] ^= 0x01;
                        done = true;
                    }
                    total += static_cast<uint64_t>(n);
                    send(relay[0], buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL);
                }
            }
            if (p[1].revents) {
                ssize_t n = read(relay[0], buf.data(), buf.size());
                if (n <= 0) {
                    open_tx = false;
                    shutdown(rx_fd, SHUT_WR);
                } else {
                    send(rx_fd, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL);
                }
            }
        }
        close(rx_fd);
        close(relay[0]);
    });
    tx.zm->max_block_size = 8192;
    run({"err.bin"});
    corrupt.join();
    EXPECT_EQ(files, 1);
    EXPECT_TRUE(got("err.bin") == data);
    EXPECT_TRUE(tx.link.has_log("zmodem_recv_header frame: ZRPOS")) << tx.link.log_text();
    EXPECT_EQ(tx.zm->max_block_size, 4096u);
    // After the repositioning no subpacket is larger than 4K.
    auto subs = received_subpackets(rx.link);
    size_t first_after = 0;
    for (size_t i = 1; i < subs.size(); i++)
        if (subs[i].rfind("ZCRCW", 0) == 0)
            first_after = i;
    ASSERT_GT(first_after, 0u);
    for (size_t i = first_after; i < subs.size(); i++) {
        int n = std::stoi(subs[i].substr(6));
        EXPECT_LE(n, 4096) << subs[i];
    }
}

// A send that fails once must not lose the block it was sending.
TEST_F(pair_fix, failed_send_repeats_the_block) {
    std::string data = random_bytes(40 * 1024, 18);
    write_file(tmp / "fail.bin", data);
    static thread_local int fail_countdown;
    static thread_local bool fired;
    struct failing {
        static int send_byte(void *cb, uint8_t b, unsigned t) {
            if (fail_countdown > 0 && --fail_countdown == 0)
                return -1;
            return link_send_byte(cb, b, t);
        }
        static void progress(void *cb, int64_t pos) {
            // The 6th block was just read: its first byte will fail.
            if (pos == 6 * 1024 && !fired) {
                fail_countdown = 1;
                fired = true;
            }
            link_zprogress(cb, pos);
        }
    };
    setup_tx = [](zmodem_state *zm) {
        zm->send_byte = failing::send_byte;
        zm->progress = failing::progress;
        fail_countdown = 0;
        fired = false;
    };
    run({"fail.bin"});
    EXPECT_EQ(send_result, 1);
    EXPECT_EQ(files, 1);
    EXPECT_TRUE(got("fail.bin") == data);
    EXPECT_TRUE(tx.link.has_log("zmodem_send_raw ERROR: -1"));
}

// A read error mid-file is a failure, not an end of file.
TEST_F(pair_fix, read_error_fails_the_send) {
    std::string dir = tmp / "adir";
    mkdir(dir.c_str(), 0755);
    FILE *fp = fopen(dir.c_str(), "rb"); // reading a directory fails with EISDIR
    if (fp == nullptr)
        GTEST_SKIP() << "this system does not open directories as streams";
    std::thread sender([&] {
        send_result = zmodem_send_file(tx.zm.get(), "adir", fp, true, nullptr, &sent);
        shutdown(tx.link.fd, SHUT_WR);
    });
    rx.zm->recv_timeout = 2;
    files = zmodem_recv_files(rx.zm.get(), dl.c_str(), &received);
    shutdown(rx.link.fd, SHUT_WR);
    sender.join();
    fclose(fp);
    EXPECT_EQ(send_result, 0);
    EXPECT_EQ(files, 0);
    EXPECT_TRUE(tx.link.has_log("ERROR 21 reading file at offset 0")) << tx.link.log_text();
    EXPECT_FALSE(tx.link.has_log("End of file (or read error) reached"));
}

// A name that fills the whole ZFILE subpacket: the offer stays within its buffer, and the
// receiver, which cannot create such a name, skips the file.
TEST_F(pair_fix, name_filling_the_subpacket) {
    write_file(tmp / "real.bin", "contents");
    FILE *fp = fopen((tmp / "real.bin").c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    std::string long_name = "dir/" + std::string(9000, 'n');
    std::thread sender([&] {
        send_result = zmodem_send_file(tx.zm.get(), long_name.c_str(), fp, true, nullptr, &sent);
        if (send_result == 1)
            zfin = zmodem_get_zfin(tx.zm.get());
        shutdown(tx.link.fd, SHUT_WR);
    });
    drain_initial(&rx.link, 5000, 50);
    files = zmodem_recv_files(rx.zm.get(), dl.c_str(), &received);
    shutdown(rx.link.fd, SHUT_WR);
    sender.join();
    fclose(fp);
    EXPECT_EQ(send_result, 1);
    EXPECT_TRUE(tx.zm->file_skipped);
    EXPECT_EQ(files, 0);
    EXPECT_EQ(strlen(rx.zm->current_file_name), 4096u);
}

TEST_F(pair_fix, receiver_skips_existing_file) {
    write_file(tmp / "dup.txt", "new contents");
    write_file(dl + "/dup.txt", "older, longer contents");
    run({"dup.txt"});
    EXPECT_EQ(send_result, 1);
    EXPECT_TRUE(tx.zm->file_skipped);
    EXPECT_EQ(files, 0);
    EXPECT_EQ(got("dup.txt"), "older, longer contents");
}

} // namespace
