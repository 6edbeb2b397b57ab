// ZMODEM over SSH through the quillex_ exports only: `sz` in the remote shell sends a large file
// and `rz` receives one, against the real OpenSSH server; both arrive byte for byte. 50 MiB each
// way (8 MiB under the sanitizers, to keep their runs short).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "quillexcore/quillex.h"
#include "quillexcore/transfer.h"
#include "sshd_peer.h"

namespace {

using namespace sshd_test;
using steady = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t k_size = size_t{8} << 20;
#else
constexpr size_t k_size = size_t{50} << 20;
#endif

double seconds_since(steady::time_point t) {
    return std::chrono::duration<double>(steady::now() - t).count();
}

std::string random_bytes(size_t n, uint32_t seed) {
    std::string out(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SshTransfer : public ::testing::Test {
  protected:
    sshd_peer sshd;
    std::string board; // the remote user's folder
    std::string local; // ours

    void SetUp() override {
        std::string why = why_not_runnable();
        if (why.empty() && (access("/usr/bin/sz", X_OK) != 0 || access("/usr/bin/rz", X_OK) != 0))
            why = "lrzsz is not installed (apt-get install lrzsz)";
        if (!why.empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(ensure_users());
        ASSERT_TRUE(sshd.start()) << sshd.errors();
        char tmpl[] = "/tmp/qx_sshzm_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        local = tmpl;
        chmod(local.c_str(), 0755);
        board = local + "/board";
        run_command("install -d -m 755 -o " + std::string(kUser) + " '" + board + "'");
        // Server keys are kept in the files directory: the test's own, not the user's.
        quillex_set_files_dir(local.c_str());
        quillex_destroy();
        ASSERT_EQ(quillex_init(), 1);
        ASSERT_EQ(quillex_transfer_init(), 1);
        quillex_transfer_reset();
        quillex_set_download_dir((local + "/downloads").c_str());
        ASSERT_EQ(quillex_connect("127.0.0.1", sshd.port(), QUILLEX_PROTO_SSH, kUser, kPassword), 1)
            << "the server's log:\n"
            << sshd.log() << "its connection processes:\n"
            << sshd.session_states();
    }
    void TearDown() override {
        quillex_disconnect();
        quillex_destroy();
        quillex_transfer_reset();
        if (!local.empty())
            std::filesystem::remove_all(local);
    }
    // The host's run loop until quillex_process_data reports `code`. The shell starting sz or
    // rz takes well under a second on an idle machine and can take tens of seconds on two busy
    // cores; a program that never starts fails here all the same.
    static bool process_until(int code, int ms = 120000) {
        const auto start = steady::now();
        while (seconds_since(start) * 1000 < ms) {
            if (quillex_wait_for_data(10) > 0 && quillex_process_data() == code)
                return true;
        }
        return false;
    }
    void type(const std::string &line) { ASSERT_GT(quillex_send_string(line.c_str()), 0); }
};

TEST_F(SshTransfer, DownloadFromSzInTheRemoteShell) {
    const std::string data = random_bytes(k_size, 71);
    { std::ofstream(board + "/big.bin", std::ios::binary) << data; }
    chmod((board + "/big.bin").c_str(), 0644);
    type("cd " + board + " && sz -b -q big.bin\r");
    ASSERT_TRUE(process_until(-100)) << "no ZMODEM start seen";
    const auto start = steady::now();
    EXPECT_EQ(quillex_push_zmodem_buffer(), 0);
    EXPECT_EQ(quillex_zmodem_receive(), 1);
    const double took = seconds_since(start);
    EXPECT_EQ(quillex_get_transfer_state(), TRANSFER_COMPLETE);
    EXPECT_TRUE(read_file(local + "/downloads/big.bin") == data) << "the file differs";
    printf("ZMODEM download over SSH: %zu MiB in %.1f s\n", k_size >> 20, took);
}

TEST_F(SshTransfer, UploadToRzInTheRemoteShell) {
    const std::string data = random_bytes(k_size, 72);
    { std::ofstream(local + "/up.bin", std::ios::binary) << data; }
    // rz asks for a resend after 10 s without data by default. With megabytes of the stream
    // still in the SSH channel such a request cannot succeed: rz gives up on the old data before
    // the resend reaches it. On a loaded machine the server's processes at times go unscheduled
    // for longer than 10 s, so rz waits as long as our upload waits for progress, 60 s (-t is in
    // tenths of a second).
    type("cd " + board + " && rz -b -q -t 600\r");
    ASSERT_TRUE(process_until(-101)) << "no ZRINIT seen";
    const auto start = steady::now();
    EXPECT_EQ(quillex_zmodem_send((local + "/up.bin").c_str()), 0);
    const double took = seconds_since(start);
    EXPECT_EQ(quillex_get_transfer_state(), TRANSFER_COMPLETE);
    // rz writes the file as the remote user; give it a moment to close it.
    for (int i = 0; i < 100 && read_file(board + "/up.bin").size() < data.size(); ++i)
        usleep(20000);
    EXPECT_TRUE(read_file(board + "/up.bin") == data) << "the file differs";
    printf("ZMODEM upload over SSH: %zu MiB in %.1f s\n", k_size >> 20, took);
}

} // namespace
