// The full retry schedule of the socket connect against an address that never answers.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>

#include <fstream>

#include "conn_test_util.h"

namespace {

using namespace conn_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Fills the backlog of a listener that never accepts, so that every further connect to it stays
// in progress.
std::vector<int> fill_backlog(in_addr_t address, uint16_t port) {
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = address;
        connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        fillers.push_back(c);
        pollfd p{c, POLLOUT, 0};
        if (poll(&p, 1, 200) == 0)
            break;
    }
    return fillers;
}

std::string retry_lines(const std::string &err) {
    std::string retries;
    for (size_t at = err.find("[conn_socket_connect]"); at != std::string::npos;
         at = err.find("[conn_socket_connect]", at + 1)) {
        size_t end = err.find('\n', err.find('\n', at) + 1);
        retries += err.substr(at, end + 1 - at);
    }
    return retries;
}

std::string expected_retries(const std::string &host, uint16_t port) {
    const std::string p = std::to_string(port);
    return "[conn_socket_connect] no answer from " + host + ":" + p + ", retry 1/2\n" +
           "Quillex-Stubs: dlgkit.pop: No answer, retrying...\n" +
           "[conn_socket_connect] no answer from " + host + ":" + p + ", retry 2/2\n" +
           "Quillex-Stubs: dlgkit.pop: No answer, retrying...\n";
}

TEST(ConnConnectSlow, SilentAddressGetsThreePassesThenConnectError) {
    // Backlog 0 and one queued client: every further connect stays in progress.
    uint16_t port = 0;
    int listener = listen_loopback(0, &port);
    std::vector<int> fillers = fill_backlog(htonl(INADDR_LOOPBACK), port);
    bbs_entry entry = make_entry(CONN_TYPE_RAW, port);
    entry.hidepopups = 0;
    CaptureStderr();
    auto start = steady::now();
    EXPECT_EQ(conn_connect(&entry), 1);
    double elapsed = seconds_since(start);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(retry_lines(err), expected_retries("127.0.0.1", port)) << err;
    // The connect's own error is still "in progress" when the last try gives up.
    EXPECT_NE(err.find("Quillex-Stubs WARN: dlgkitmsg: Connect error (115)!\n"), std::string::npos)
        << err;
    EXPECT_GT(elapsed, 23.5);
    EXPECT_LT(elapsed, 26.0);
    conn_close();
    for (int c : fillers)
        close(c);
    close(listener);
}

// A name with two addresses, the first silent and the second refusing: each pass times out on the
// first and is refused by the second, so all three passes run, and the last error is the refusal.
// The name exists only in a child's private mount namespace, where a hosts file is bind-mounted
// over /etc/hosts (root only).
TEST(ConnConnectSlow, FirstAddressSilentSecondRefusingRunsThreePasses) {
    char dir[] = "/tmp/qx_hosts_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string hosts = std::string(dir) + "/hosts";
    const std::string log = std::string(dir) + "/stderr";
    std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.2 twoaddr.test\n127.0.0.1 twoaddr.test\n";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 2);
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
            mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            fprintf(stderr, "SKIP\n");
            _exit(0);
        }
        // The resolver may sort the two addresses: the silent listener goes on the first it returns.
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_family = AF_INET;
        addrinfo *list = nullptr;
        if (getaddrinfo("twoaddr.test", "1", &hints, &list) != 0 || list == nullptr ||
            list->ai_next == nullptr) {
            fprintf(stderr, "RESOLVE FAILED\n");
            _exit(0);
        }
        in_addr first = reinterpret_cast<sockaddr_in *>(list->ai_addr)->sin_addr;
        freeaddrinfo(list);
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr = first;
        bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        listen(listener, 0);
        socklen_t len = sizeof addr;
        getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
        uint16_t port = ntohs(addr.sin_port);
        std::vector<int> fillers = fill_backlog(first.s_addr, port);
        bbs_entry entry = make_entry(CONN_TYPE_RAW, port, "twoaddr.test");
        entry.hidepopups = 0;
        auto start = steady::now();
        int rc = conn_connect(&entry);
        fprintf(stderr, "RESULT %d PORT %u SECONDS %.1f\n", rc, port, seconds_since(start));
        conn_close();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(log);
    std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(log.c_str());
    unlink(hosts.c_str());
    rmdir(dir);
    if (err == "SKIP\n")
        GTEST_SKIP() << "needs root for a private mount namespace";
    ASSERT_EQ(err.find("RESOLVE FAILED"), std::string::npos) << err;
    unsigned port = 0;
    int rc = -1;
    double seconds = 0;
    size_t at = err.find("RESULT ");
    ASSERT_NE(at, std::string::npos) << err;
    ASSERT_EQ(sscanf(err.c_str() + at, "RESULT %d PORT %u SECONDS %lf", &rc, &port, &seconds), 3);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(retry_lines(err), expected_retries("twoaddr.test", static_cast<uint16_t>(port)))
        << err;
    EXPECT_NE(err.find("Quillex-Stubs WARN: dlgkitmsg: Connect error (111)!\n"), std::string::npos)
        << err;
    EXPECT_GT(seconds, 23.5);
    EXPECT_LT(seconds, 26.0);
}

} // namespace
