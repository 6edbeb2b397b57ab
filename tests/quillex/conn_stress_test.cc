// Senders and readers that keep calling the connection while another thread connects and
// closes it again and again: nothing may touch a freed ring (run under ThreadSanitizer and
// AddressSanitizer).
#include <gtest/gtest.h>

#include <thread>

#include "conn_test_util.h"

namespace {

using namespace conn_test;

// Accepts every connection and echoes what it reads, until stopped.
class echo_server {
  public:
    echo_server() {
        listen_fd_ = listen_loopback(64, &port_);
        thread_ = std::thread([this] { run(); });
    }
    ~echo_server() {
        stop_ = true;
        thread_.join();
        for (int fd : clients_)
            close(fd);
        close(listen_fd_);
    }
    uint16_t port() const { return port_; }

  private:
    void run() {
        char buf[65536];
        while (!stop_) {
            std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
            for (int fd : clients_)
                fds.push_back({fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0)
                    clients_.push_back(fd);
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
                if (n > 0) {
                    send(fds[i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
                } else {
                    close(fds[i].fd);
                    clients_.erase(std::find(clients_.begin(), clients_.end(), fds[i].fd));
                }
            }
        }
    }
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<int> clients_;
    std::thread thread_;
};

TEST(ConnStress, SendAndReceiveAgainst200ConnectCloseCycles) {
    echo_server server;
    std::atomic<bool> done{false};
    std::atomic<long> sent{0}, received{0};
    std::thread sender([&] {
        const std::string line = random_bytes(3000, 1);
        while (!done) {
            int n = conn_send(line.data(), line.size(), 5);
            if (n > 0)
                sent += n;
            conn_send_raw("k", 1, 0);
            conn_connected();
        }
    });
    std::thread reader([&] {
        char buf[4096];
        while (!done) {
            conn_data_waiting();
            int n = conn_recv_upto(buf, sizeof buf, 2);
            if (n > 0)
                received += n;
        }
    });
    int up = 0;
    for (int cycle = 0; cycle < 200; ++cycle) {
        bbs_entry entry = make_entry(CONN_TYPE_RAW, server.port());
        if (conn_connect(&entry) == 0)
            ++up;
        std::this_thread::sleep_for(std::chrono::microseconds(500 * (cycle % 5)));
        EXPECT_EQ(conn_close(), 0);
    }
    done = true;
    sender.join();
    reader.join();
    EXPECT_EQ(up, 200);
    EXPECT_GT(sent.load(), 0);
    EXPECT_GT(received.load(), 0);
    EXPECT_EQ(conn_inbuf.buf, nullptr);
    EXPECT_EQ(conn_outbuf.buf, nullptr);
}

} // namespace
