// Shared set-up of the lrzsz peer tests: a temporary tree, the peer behind socat, and a ZMODEM or
// X/YMODEM engine on the client socket with the settings the terminal's driver uses.
#ifndef QX_TESTS_MORV3_PEER_FIXTURE_H
#define QX_TESTS_MORV3_PEER_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "peer_proc.h"
#include "xfer_link.h"

struct peer_fixture : ::testing::Test {
    temp_dir tmp;
    std::string src, dst; // files to send, and where received files go
    peer_proc peer;
    xfer_link link;
    std::unique_ptr<zmodem_state> zm = std::make_unique<zmodem_state>();
    xmodem_state xm{};
    long xmode = 0;

    void SetUp() override {
        if (!have_programs({"socat", "timeout", "sz", "rz", "sx", "rx", "sb", "rb"}))
            GTEST_SKIP()
                << "lrzsz and socat are needed for the peer tests (apt-get install lrzsz socat)";
        src = tmp / "src";
        dst = tmp / "dst";
        mkdir(src.c_str(), 0755);
        mkdir(dst.c_str(), 0755);
    }

    // Starts the peer command in `dir` and connects the link to it.
    void connect(const std::string &command, const std::string &dir, int timeout_s = 120,
                 const std::string &listen_options = "") {
        ASSERT_TRUE(peer.start(command, dir, timeout_s, listen_options));
        link.fd = peer.connect_tcp();
        ASSERT_GE(link.fd, 0) << "could not connect to the peer";
    }

    // The ZMODEM settings of the terminal's driver (telnet-like link).
    void zmodem_engine() {
        attach_zmodem(zm.get(), &link);
        zm->max_errors = 10;
        zm->escape_telnet_iac = true;
        zm->escape_cr = true;
        zm->send_timeout = 10;
        zm->recv_timeout = 10;
    }

    void xmodem_engine(long mode) {
        xmode = mode;
        attach_xmodem(&xm, &xmode, &link);
        xm.max_errors = 10;
    }

    // Ends the connection and waits for the peer; its exit status.
    int finish(int wait_ms = 10000) {
        if (link.fd >= 0) {
            link.flush_out();
            shutdown(link.fd, SHUT_WR);
        }
        peer.wait_exit(wait_ms);
        return peer.status();
    }

    static bool same_file(const std::string &a, const std::string &b) {
        std::string x, y;
        return read_file(a, &x) && read_file(b, &y) && x == y;
    }
};

#endif
