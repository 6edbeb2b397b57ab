// The extensions through the bridge: a loopback peer plays bytes, quillex_process_data runs
// them, and the test reads what the peer received back and what each host queue holds.
#ifndef QX_TESTS_EXTENSIONS_EXT_BRIDGE_H
#define QX_TESTS_EXTENSIONS_EXT_BRIDGE_H

#include "bridge/bridge_test_util.h"
#include "ext_test_util.h"

#include <memory>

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
        size_t end = got->find(k_sentinel);
        EXPECT_NE(end, std::string::npos) << "the sentinel never arrived";
        out.replies = got->substr(0, end);
        return out;
    }
    std::string dir_, cache_;
};

} // namespace ext_test

#endif
