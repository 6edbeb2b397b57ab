// The fixture of the peer tests: a temporary tree with a source folder (files the tests send or
// serve) and a download folder, the transfer system ready with that download folder, and an
// lrzsz or telnetd peer connected with conn_connect.
#ifndef QX_TESTS_TRANSFER_FIXTURE_H
#define QX_TESTS_TRANSFER_FIXTURE_H

#include <gtest/gtest.h>

#include "transfer/transfer_internal.h"
#include "transfer_test_util.h"

namespace xfer_test {

class TransferPeer : public ::testing::Test {
  protected:
    temp_dir tmp;
    std::string src, dst;
    peer_proc remote;

    void SetUp() override {
        if (!have_programs({"socat", "timeout", "sz", "rz", "sx", "rx", "sb", "rb"}))
            GTEST_SKIP() << "lrzsz and socat are needed (apt-get install lrzsz socat)";
        ASSERT_FALSE(tmp.path.empty());
        src = tmp / "src";
        dst = tmp / "dst";
        mkdir(src.c_str(), 0755);
        mkdir(dst.c_str(), 0755);
        ASSERT_EQ(quillex_transfer_init(), 1);
        quillex_transfer_reset();
        quillex_zmodem_set_8k(0);
        quillex_set_download_dir(dst.c_str());
        quillex_clear_transfer_log();
    }

    void TearDown() override {
        conn_close();
        remote.stop();
        quillex_transfer_reset();
    }

    // Starts `command` in `dir` behind socat (or as a telnetd session) and connects to it.
    void serve(const std::string &command, const std::string &dir, bool telnetd = false,
               int timeout_s = 120) {
        ASSERT_TRUE(remote.start(command, dir, timeout_s, "", telnetd)) << "the peer did not start";
        ASSERT_EQ(connect_to(remote.port, telnetd ? CONN_TYPE_TELNET : CONN_TYPE_RAW), 0);
    }

    // Waits for the peer to end (the connection stays open meanwhile, so that the last bytes we
    // sent reach it), then closes our end; the peer's exit status.
    int finish(int wait_ms = 10000) {
        remote.wait_exit(wait_ms);
        conn_close();
        remote.wait_exit(3000);
        return remote.status();
    }

    // Goes on reading, as the terminal would after a transfer, until the peer has ended; false
    // when it has not after ms.
    bool read_until_peer_exits(int ms) {
        char buf[16384];
        const auto start = steady::now();
        while (seconds_since(start) * 1000 < ms) {
            if (remote.wait_exit(0))
                return true;
            conn_recv_upto(buf, sizeof buf, 20);
        }
        return remote.wait_exit(0);
    }

    // Reads (through the receive filter) until `marker` has arrived; what came.
    std::string read_until(const std::string &marker, int ms = 5000) {
        std::string got;
        char buf[512];
        const auto start = steady::now();
        while (got.find(marker) == std::string::npos && seconds_since(start) * 1000 < ms) {
            int n = conn_recv_upto(buf, sizeof buf, 50);
            if (n > 0)
                got.append(buf, size_t(n));
        }
        return got;
    }
};

} // namespace xfer_test

#endif
