// The extensions through the bridge: a loopback peer plays bytes, quillex_process_data runs
// them, and the test reads what the peer received back and what each host queue holds.
#ifndef QX_TESTS_EXTENSIONS_EXT_BRIDGE_H
#define QX_TESTS_EXTENSIONS_EXT_BRIDGE_H

#include "bridge/bridge_test_util.h"
#include "ext_test_util.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace ext_test {

using namespace bridge_test;

inline const std::string k_sentinel = "\x04<end-of-test>";

inline std::string apc(const std::string &text) { return "\x1b_" + text + "\x1b\\"; }

struct outcome {
    std::string replies; // what the peer received before the sentinel
    std::vector<std::string> quarn, wm, pic, ui;
};

class ApcBridge : public BridgeTest {
  protected:
    void SetUp() override {
        BridgeTest::SetUp();
        char tmpl[] = "/tmp/qx_apc_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        cache_ = dir_ + "/cache";
        quillex_set_apc_cache_dir(cache_.c_str());
        quillex_wm_set_enabled(0);
        quillex_quarn_set_modules(nullptr);
        quillex_set_apc_audio_enabled(0);
        drain_all();
    }
    void TearDown() override {
        drain_all();
        quillex_set_apc_cache_dir(nullptr);
        BridgeTest::TearDown();
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    static void drain_all() {
        drain(quillex_quarn_poll);
        drain(quillex_wm_poll);
        drain(quillex_pic_poll);
        drain(quillex_ui_poll);
    }
    // Plays bytes to the bridge, processes them, collects the queues, then sends a sentinel and
    // returns what the peer received before it (every reply is sent before the sentinel).
    outcome exchange(const std::string &bytes) {
        auto got = std::make_shared<std::string>();
        outcome out;
        {
            scripted_peer peer([bytes, got](int fd) {
                send_text(fd, bytes);
                char buf[4096];
                while (got->find(k_sentinel) == std::string::npos && wait_readable(fd, 5000)) {
                    ssize_t n = recv(fd, buf, sizeof buf, 0);
                    if (n <= 0)
                        break;
                    got->append(buf, size_t(n));
                }
            });
            EXPECT_TRUE(connect_raw(peer.port()));
            process_until(bytes.size());
            out.quarn = drain(quillex_quarn_poll);
            out.wm = drain(quillex_wm_poll);
            out.pic = drain(quillex_pic_poll);
            out.ui = drain(quillex_ui_poll);
            quillex_send_string(k_sentinel.c_str());
        }
        quillex_disconnect();
        settle_background();
        size_t end = got->find(k_sentinel);
        EXPECT_NE(end, std::string::npos) << "the sentinel never arrived";
        out.replies = got->substr(0, end);
        return out;
    }
    // Waits (at most a minute) until the background work a session left is done: a hang-up does
    // not wait for the stores still being written, which go on to their end.
    static void settle_background() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!(media_idle(MEDIA_CACHE) && media_idle(MEDIA_SOUND) && media_idle(MEDIA_IMAGE)) &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string dir_, cache_;
};

// The host's audio thread: pulls the mixer's output in periods of 1024 frames at the real rate
// (44.1 kHz) from construction until stop(), and keeps every frame it pulled.
class paced_puller {
  public:
    paced_puller() : thread_([this] { run(); }) {}
    ~paced_puller() { stop(); }
    paced_puller(const paced_puller &) = delete;
    paced_puller &operator=(const paced_puller &) = delete;

    // Ends the pulling; the frames pulled (interleaved stereo).
    const std::vector<int16_t> &stop() {
        if (!stop_.exchange(true))
            thread_.join();
        return pulled_;
    }

  private:
    void run() {
        std::vector<int16_t> period(1024 * 2);
        auto next = std::chrono::steady_clock::now();
        while (!stop_.load()) {
            quillex_apc_audio_pull(period.data(), 1024);
            pulled_.insert(pulled_.end(), period.begin(), period.end());
            next += std::chrono::microseconds(1024 * 1000000LL / 44100);
            std::this_thread::sleep_until(next);
        }
    }
    std::atomic<bool> stop_{false};
    std::vector<int16_t> pulled_;
    std::thread thread_; // last: it starts once the members above exist
};

} // namespace ext_test

#endif
