// The full retry schedule of the socket connect against an address that never answers.
#include <gtest/gtest.h>

#include "conn_test_util.h"

namespace {

using namespace conn_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(ConnConnectSlow, SilentAddressGetsThreePassesThenConnectError) {
  // Backlog 0 and one queued client: every further connect stays in progress.
  uint16_t port = 0;
  int listener = listen_loopback(0, &port);
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    fillers.push_back(c);
    pollfd p{c, POLLOUT, 0};
    if (poll(&p, 1, 200) == 0) break;
  }
  bbs_entry entry = make_entry(CONN_TYPE_RAW, port);
  entry.hidepopups = 0;
  CaptureStderr();
  auto start = steady::now();
  EXPECT_EQ(conn_connect(&entry), 1);
  double elapsed = seconds_since(start);
  std::string err = GetCapturedStderr();
  const std::string p = std::to_string(port);
  const std::string expected_retries =
      "[conn_socket_connect] no answer from 127.0.0.1:" + p + ", retry 1/2\n" +
      "Quillex-Stubs: dlgkit.pop: No answer, retrying...\n" +
      "[conn_socket_connect] no answer from 127.0.0.1:" + p + ", retry 2/2\n" +
      "Quillex-Stubs: dlgkit.pop: No answer, retrying...\n";
  std::string retries;
  for (size_t at = err.find("[conn_socket_connect]"); at != std::string::npos;
       at = err.find("[conn_socket_connect]", at + 1)) {
    size_t end = err.find('\n', err.find('\n', at) + 1);
    retries += err.substr(at, end + 1 - at);
  }
  EXPECT_EQ(retries, expected_retries) << err;
  // The connect's own error is still "in progress" when the last try gives up.
  EXPECT_NE(err.find("Quillex-Stubs WARN: dlgkitmsg: Connect error (115)!\n"), std::string::npos)
      << err;
  EXPECT_GT(elapsed, 23.5);
  EXPECT_LT(elapsed, 26.0);
  conn_close();
  for (int c : fillers) close(c);
  close(listener);
}

}  // namespace
