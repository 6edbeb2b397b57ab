// A ZMODEM download through the exported quillex_ functions over telnet over TLS and over secure
// WebSocket: sz runs as telnetd's session behind socat, with socat OPENSSL-LISTEN or websockify
// (--ssl-only) in front. The file arrives byte for byte.
#include <gtest/gtest.h>

#include <list>

#include "quillex/conn_test_util.h"
#include "quillex/tls_test_certs.h"
#include "quillexcore/quillex.h"
#include "quillexcore/transfer.h"
#include "transfer_test_util.h"

namespace xfer_test {
namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// Under a sanitizer the payload is 4 MiB plus 99 bytes. The extra 99 make the size odd, so it is
// no whole number of any power-of-two block, and the last block sent is a short one.
constexpr size_t k_size = (4u << 20) + 99; // kept quick under the sanitizers
#else
// Without sanitizers the same odd tail rides on 50 MiB, so the rate printed at the end covers a
// long stream.
constexpr size_t k_size = (50u << 20) + 99;
#endif

// Parameterised by connection type. Each instance runs with CONN_TYPE_TELNETS or
// CONN_TYPE_WEBSOCKETS, and the same value picks the front that start_front launches and the type
// passed to quillex_connect.
class TlsTransfer : public ::testing::TestWithParam<int> {
  protected:
    temp_dir tmp;
    std::string src, dst;
    // The telnetd session that runs the script. Its port is where the TLS or WebSocket front
    // forwards to.
    peer_proc remote;
    // Pid of the forked front, -1 until start_front forks. TearDown only signals and reaps it when
    // it is positive, so a skipped case kills nothing.
    pid_t front = -1;

    void SetUp() override {
        // Skipping rather than failing keeps the suite green on machines without these tools. The
        // WebSocket instance also needs websockify, which is checked next.
        if (!have_programs({"socat", "timeout", "sz", "openssl"}) ||
            access("/usr/sbin/telnetd", X_OK) != 0)
            GTEST_SKIP() << "lrzsz, socat, openssl and inetutils-telnetd are needed";
        if (GetParam() == CONN_TYPE_WEBSOCKETS && access("/usr/bin/websockify", X_OK) != 0)
            GTEST_SKIP() << "websockify is needed";
        ASSERT_TRUE(tls_test::Certs::get().ok);
        // The test CA stands for the system store, so the host certificate verifies and nothing
        // is pinned.
        setenv("SSL_CERT_FILE", tls_test::Certs::get().crt("ca").c_str(), 1);
        src = tmp / "src";
        dst = tmp / "downloads";
        mkdir(src.c_str(), 0755);
        // Both inits must report 1 before the reset, the download directory and the cleared log
        // mean anything.
        ASSERT_EQ(quillex_init(), 1);
        ASSERT_EQ(quillex_transfer_init(), 1);
        quillex_transfer_reset();
        quillex_set_download_dir(dst.c_str());
        quillex_clear_transfer_log();
    }
    // The client disconnects and is destroyed before the remote and the front go away. The front
    // is reaped with waitpid after SIGTERM so no zombie outlives the case, and the transfer state
    // is reset last.
    void TearDown() override {
        quillex_disconnect();
        quillex_destroy();
        remote.stop();
        if (front > 0) {
            kill(front, SIGTERM);
            waitpid(front, nullptr, 0);
        }
        quillex_transfer_reset();
    }

    // Starts the TLS or WebSocket front for remote.port; its port, 0 when it did not listen.
    int start_front() {
        const int port = conn_test::free_port();
        const std::string p = std::to_string(port), inner = std::to_string(remote.port);
        const tls_test::Certs &c = tls_test::Certs::get();
        // In the child, stdout and stderr go to /dev/null and the front runs under timeout 300, so
        // a front left behind by a crashed test still ends.
        front = fork();
        if (front == 0) {
            int nul = open("/dev/null", O_WRONLY);
            dup2(nul, 1);
            dup2(nul, 2);
            // For TLS, socat listens with the host PEM and verify=0, so no client certificate is
            // asked for, and it forwards plain TCP to the session. Otherwise websockify serves TLS
            // only, with the host certificate and key.
            if (GetParam() == CONN_TYPE_TELNETS)
                execlp("timeout", "timeout", "300", "socat",
                       ("OPENSSL-LISTEN:" + p + ",reuseaddr,bind=127.0.0.1,cert=" + c.pem("host") +
                        ",verify=0")
                           .c_str(),
                       ("TCP:127.0.0.1:" + inner).c_str(), static_cast<char *>(nullptr));
            else
                execlp("timeout", "timeout", "300", "websockify", "--ssl-only",
                       ("--cert=" + c.crt("host")).c_str(), ("--key=" + c.key("host")).c_str(),
                       ("127.0.0.1:" + p).c_str(), ("127.0.0.1:" + inner).c_str(),
                       static_cast<char *>(nullptr));
            // Reached only when execlp failed. _exit leaves the child without running the parent's
            // exit handlers or test framework teardown.
            _exit(127);
        }
        // Polls up to 1000 times at 10 ms, about ten seconds, for the front to listen. The result
        // is 0 if it never did.
        for (int i = 0; i < 1000; ++i) {
            if (conn_test::port_listening(static_cast<uint16_t>(port)))
                return port;
            usleep(10000);
        }
        return 0;
    }
};

TEST_P(TlsTransfer, ZmodemDownloadArrivesWhole) {
    const std::string data = random_bytes(k_size, 77);
    write_file(src + "/big.bin", data);
    // Banner, a one-second pause before sz starts, and a two-second pause after it, so the session
    // outlives the end of the transfer by a little.
    ASSERT_TRUE(remote.start("printf 'Welcome\\r\\n'; sleep 1; sz -b -q big.bin; sleep 2", src, 280,
                             "", true));
    const int port = start_front();
    ASSERT_NE(port, 0) << "the TLS or WebSocket front did not start";
    ASSERT_EQ(quillex_connect("127.0.0.1", port, GetParam(), "", ""), 1);
    const auto start = steady::now();
    bool seen = false;
    // Pumps incoming data for up to 20 seconds. A quillex_process_data result of -100 is what this
    // test takes as the start of ZMODEM.
    while (!seen && seconds_since(start) < 20) {
        if (quillex_wait_for_data(10) > 0 && quillex_process_data() == -100)
            seen = true;
    }
    ASSERT_TRUE(seen) << "no ZMODEM start seen";
    quillex_push_zmodem_buffer();
    EXPECT_EQ(quillex_zmodem_receive(), 1);
    // secs runs from just after connecting, so it includes the wait for the start. For example, 50
    // MiB plus 99 bytes in 10.0 s prints 5.0 MiB/s.
    const double secs = seconds_since(start);
    EXPECT_EQ(quillex_get_transfer_state(), TRANSFER_COMPLETE);
    const std::string got = read_file(dst + "/big.bin");
    EXPECT_EQ(got.size(), data.size());
    // A plain == check, so a mismatch does not dump megabytes of both strings into the failure
    // message.
    EXPECT_TRUE(got == data);
    printf("%zu bytes in %.1f s (%.1f MiB/s)\n", data.size(), secs,
           double(data.size()) / (1 << 20) / secs);
}

// Two instances, whose name generator calls them "tls" and "wss" in test names.
INSTANTIATE_TEST_SUITE_P(Over, TlsTransfer,
                         ::testing::Values(int(CONN_TYPE_TELNETS), int(CONN_TYPE_WEBSOCKETS)),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(info.param == CONN_TYPE_TELNETS ? "tls" : "wss");
                         });

} // namespace
} // namespace xfer_test
