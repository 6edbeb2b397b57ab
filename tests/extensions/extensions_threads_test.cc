// The extensions under the threads a desktop host runs: a processing thread replays APC strings
// of every channel, QUARN frames and clear screens, while host threads poll every queue, switch
// the window-manager channel, set the capability text and the cache directory, and copy the
// screen (a clear screen takes the console lock and then the picture queue's lock). Run under
// ThreadSanitizer in CI; QX_STRESS_SECONDS sets the length (default 3).
#include "ext_bridge.h"

#include <atomic>
#include <cstdlib>
#include <thread>

using namespace ext_test;

namespace {

int stress_seconds() {
    const char *s = getenv("QX_STRESS_SECONDS");
    int n = s != nullptr ? atoi(s) : 0;
    return n > 0 ? n : 3;
}

class ExtensionThreads : public ApcBridge {};

TEST_F(ExtensionThreads, PollsSettersAndCopiesAgainstProcessing) {
    write_file(cache_ + "/a.ppm", "P6 1 1 255\n...");
    std::string round = "\x1b[2J";
    for (int i = 0; i < 20; ++i) {
        round += apc("Vantrel:Pic;Show;id=" + std::to_string(i % 8) + ";name=a.ppm;rect=1,1,9,9");
        round += apc("Vantrel:QUARN;Query") + apc("Vantrel:QUARN;text " + std::to_string(i));
        round += frame(std::string(size_t(500 + i), char(i)));
        round += apc("Driftmark:WM;Query") + apc("Driftmark:WM;msg");
        round += apc("Driftmark:UI;Menu;b64=QUJD;hdr=a.ppm") + "text\r\n\x1b[2J";
        round += apc("Quillex:C;S;s" + std::to_string(i % 4) + ".txt;QUJD");
        if (i % 5 == 0)
            round += apc("Quillex:C;L");
    }
    const auto deadline = steady::now() + std::chrono::seconds(stress_seconds());
    std::atomic<bool> stop{false};
    std::atomic<long> polled{0};

    std::vector<std::thread> host;
    host.emplace_back([&] { // the host's queue poller
        std::vector<char> buf(70000);
        while (!stop.load())
            for (auto poll :
                 {quillex_quarn_poll, quillex_wm_poll, quillex_pic_poll, quillex_ui_poll})
                if (poll(buf.data(), int(buf.size())) > 0)
                    polled.fetch_add(1);
    });
    host.emplace_back([&] { // settings changed by the user meanwhile
        for (int i = 0; !stop.load(); ++i) {
            quillex_wm_set_enabled(i % 2);
            quillex_quarn_set_modules(i % 3 == 0 ? nullptr : "caps=1");
            if (i % 50 == 0)
                quillex_set_apc_cache_dir(cache_.c_str());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    host.emplace_back([&] { // the render thread
        std::vector<uint32_t> words(80 * 25), fg(80 * 25), bg(80 * 25);
        while (!stop.load()) {
            quillex_get_screen_buffer_rgb(words.data(), fg.data(), bg.data(), 80 * 25);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    int sessions = 0;
    while (steady::now() < deadline) {
        std::string bytes;
        for (int k = 0; k < 10; ++k)
            bytes += round;
        playing_peer peer(bytes, 20000);
        ASSERT_TRUE(connect_raw(peer.port()));
        process_until(bytes.size(), 20000);
        quillex_disconnect(); // resets every queue while the poller runs
        ++sessions;
    }
    stop.store(true);
    for (auto &t : host)
        t.join();
    EXPECT_GT(sessions, 0);
    EXPECT_GT(polled.load(), 0);
}

// The link map is written by the processing thread, a run of text at a time, while the host looks
// links up: every answer is a URI that was sent, and the last text printed is found linked once
// processing ends.
TEST_F(ExtensionThreads, LinksLookedUpWhileProcessing) {
    std::string round;
    for (int i = 0; i < 60; ++i)
        round += "row " + std::to_string(i) + " \x1b]8;;http://link/" + std::to_string(i % 7) +
                 "\x1b\\linked \x1b[1;3" + std::to_string(i % 8) + "mtext\x1b[0m" +
                 (i % 9 == 0 ? "\x1b[2K" : "") + "\x1b]8;;\x1b\\ plain\r\n";
    round += "\x1b[2J";
    const auto deadline = steady::now() + std::chrono::seconds(stress_seconds());
    std::atomic<bool> stop{false}, wrong{false};
    std::atomic<long> found{0};
    std::thread host([&] {
        char uri[256];
        while (!stop.load()) {
            for (int row = 0; row < 25; ++row) {
                for (int col = 0; col < 30; col += 3) {
                    const int n =
                        quillex_osc_link_at(col, row, -1, uri, sizeof uri, nullptr, nullptr);
                    if (n == 0)
                        continue;
                    found.fetch_add(1);
                    const std::string got = n > 0 ? std::string(uri, size_t(n)) : "?";
                    const bool sent =
                        got == "http://link/last" ||
                        (got.size() == 13 && got.compare(0, 12, "http://link/") == 0 &&
                         got[12] >= '0' && got[12] <= '6');
                    if (!sent)
                        wrong.store(true);
                }
            }
        }
    });
    int sessions = 0;
    while (steady::now() < deadline) {
        std::string bytes;
        for (int k = 0; k < 10; ++k)
            bytes += round;
        bytes += "\x1b[3;1H\x1b]8;;http://link/last\x1b\\LAST";
        playing_peer peer(bytes, 20000);
        ASSERT_TRUE(connect_raw(peer.port()));
        process_until(bytes.size(), 20000);
        EXPECT_EQ(quillex_osc_link_at(3, 2, 'T', nullptr, 0, nullptr, nullptr), -1)
            << "the last run printed is in the map";
        quillex_disconnect();
        ++sessions;
    }
    stop.store(true);
    host.join();
    EXPECT_GT(sessions, 0);
    EXPECT_GT(found.load(), 0);
    EXPECT_FALSE(wrong.load());
}

// The host replaces the screen, which empties the link map, while the processing thread gathers
// changes for the map: every answer is still a URI that was sent, and once a replacement has
// come after the last text, no cell has a link.
TEST_F(ExtensionThreads, LinksLookedUpWhileTheScreenIsReplaced) {
    std::string round;
    for (int i = 0; i < 40; ++i)
        round += "\x1b]8;;http://link/" + std::to_string(i % 7) + "\x1b\\linked " +
                 std::to_string(i) + "\x1b]8;;\x1b\\ plain\r\n";
    const auto deadline = steady::now() + std::chrono::seconds(stress_seconds());
    std::atomic<bool> stop{false}, wrong{false};
    std::atomic<long> found{0}, replaced{0};
    auto look = [&](int row) {
        char uri[256];
        const int n = quillex_osc_link_at(0, row, -1, uri, sizeof uri, nullptr, nullptr);
        if (n == 0)
            return;
        found.fetch_add(1);
        const std::string got = n > 0 ? std::string(uri, size_t(n)) : "?";
        if (got.size() != 13 || got.compare(0, 12, "http://link/") != 0 || got[12] < '0' ||
            got[12] > '6')
            wrong.store(true);
    };
    std::thread host([&] {
        auto last = steady::now();
        while (!stop.load()) {
            if (steady::now() - last > std::chrono::milliseconds(1)) {
                quillex_clear_screen();
                replaced.fetch_add(1);
                last = steady::now();
            }
            for (int row = 0; row < 25; ++row)
                look(row);
        }
    });
    std::string bytes;
    for (int k = 0; k < 10; ++k)
        bytes += round;
    int sessions = 0;
    while (steady::now() < deadline) {
        playing_peer peer(bytes, 20000);
        ASSERT_TRUE(connect_raw(peer.port()));
        process_until(bytes.size(), 20000);
        quillex_disconnect();
        ++sessions;
    }
    stop.store(true);
    host.join();
    EXPECT_GT(sessions, 0);
    EXPECT_GT(replaced.load(), 0);
    EXPECT_GT(found.load(), 0);
    EXPECT_FALSE(wrong.load());

    playing_peer peer(round, 20000);
    ASSERT_TRUE(connect_raw(peer.port()));
    process_until(round.size(), 20000);
    char uri[256];
    const int n = quillex_osc_link_at(0, 22, 'l', uri, sizeof uri, nullptr, nullptr);
    EXPECT_EQ(n > 0 ? std::string(uri, size_t(n)) : std::to_string(n), "http://link/4")
        << "the last line, above the blank bottom row of the 24";
    quillex_clear_screen();
    for (int row = 0; row < 25; ++row)
        for (int col = 0; col < 80; ++col)
            EXPECT_EQ(quillex_osc_link_at(col, row, -1, nullptr, 0, nullptr, nullptr), 0)
                << col << "," << row;
    quillex_disconnect();
}

} // namespace
