// The console shared between the engine's thread and a host thread that copies the screen, and
// the engine's music thread. Run under ThreadSanitizer (label threads).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "console_fixture.h"

namespace {

using namespace console_test;

std::string licence_text() {
    std::ifstream f("/usr/share/common-licenses/GPL-3", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(ConsoleThreads, HostCopiesTheScreenUnderTheConsoleLockWhileTheEngineWrites) {
    const std::string text = licence_text();
    if (text.empty())
        GTEST_SKIP() << "/usr/share/common-licenses/GPL-3 is missing (Debian package base-files)";
    std::set<uint8_t> allowed(text.begin(), text.end());
    allowed.insert(' ');

    fresh_console(80, 25);
    std::atomic<bool> done{false};
    std::atomic<long> copies{0}, foreign{0};
    std::thread host([&] {
        std::vector<screen_cell> copy;
        while (!done.load()) {
            // What the bridge's screen export does: the lock around a group of reads.
            linux_vidkit_lock();
            const int w = linux_vidkit_get_screen_width(), h = linux_vidkit_get_screen_height();
            const screen_cell *cells = linux_vidkit_get_screen_buffer();
            copy.assign(cells, cells + size_t(w) * h);
            int x1, y1, x2, y2;
            linux_vidkit_get_dirty_region(&x1, &y1, &x2, &y2);
            linux_vidkit_clear_dirty();
            const uint32_t *pal = linux_vidkit_get_palette();
            volatile uint32_t p7 = pal[7];
            (void)p7;
            linux_vidkit_unlock();
            // The plain getters the host calls without the lock.
            (void)linux_vidkit_get_cursor_x();
            (void)linux_vidkit_get_cursor_y();
            (void)linux_vidkit_is_dirty();
            (void)linux_vidkit_is_cursor_visible();
            (void)linux_vidkit_get_fg_color();
            for (const screen_cell &c : copy)
                if (!allowed.count(c.ch))
                    foreign.fetch_add(1);
            copies.fetch_add(1);
        }
    });
    {
        engine_fixture e(80, 25, 1000, 132);
        for (int rep = 0; rep < 20; ++rep)
            for (size_t o = 0; o < text.size(); o += 4096)
                e.write(text.substr(o, 4096));
    }
    done.store(true);
    host.join();
    EXPECT_GT(copies.load(), 0);
    EXPECT_EQ(foreign.load(), 0) << "a copy showed a character that was never written";
    linux_vidkit_cleanup();
}

// The console lock is not fair, and the engine lets it go and takes it again between batches: a
// host thread waiting for it must still get in before the engine's next batch but one (the batch
// running when it asked, and one more begun before it was seen waiting).
TEST(ConsoleThreads, WaitingHostGetsTheLockBeforeTheEnginesNextBatch) {
    const std::string text = licence_text();
    if (text.empty())
        GTEST_SKIP() << "/usr/share/common-licenses/GPL-3 is missing (Debian package base-files)";
    fresh_console(80, 25);
    std::atomic<bool> done{false};
    std::atomic<long> batches{0};
    long copies = 0, worst = 0;
    std::thread host([&] {
        while (!done.load()) {
            const long before = batches.load();
            linux_vidkit_lock();
            const long after = batches.load();
            linux_vidkit_unlock();
            worst = std::max(worst, after - before);
            ++copies;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    {
        engine_fixture e(80, 25, 1000, 132);
        for (int rep = 0; rep < 20; ++rep)
            for (size_t o = 0; o < text.size(); o += 4096) {
                e.write(text.substr(o, 4096));
                batches.fetch_add(1);
            }
    }
    done.store(true);
    host.join();
    EXPECT_GT(copies, 0);
    EXPECT_LE(worst, 2) << "a waiting host thread saw " << worst << " batches pass";
    linux_vidkit_cleanup();
}

double thread_cpu_ms() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) * 1e-6;
}

// A host thread waiting behind another host thread's long hold of the console lock (a copy of a
// large pixel layer) keeps the engine out too, so that the waiter gets in first; the engine must
// spend that wait off the processor, not yielding in a loop through it. Its thread's processor
// time over the write is judged against the write's own wall time, most of it the hold.
TEST(ConsoleThreads, EngineWaitingBehindALongHostHoldLeavesTheProcessor) {
    fresh_console(80, 25);
    {
        engine_fixture e(80, 25, 1000, 132);
        // The hold lasts 150 ms from the write's start, however late a loaded machine lets the
        // write begin: a hold over before it would leave the write nothing to wait for.
        std::atomic<bool> held{false}, writing{false};
        std::thread holder([&] {
            linux_vidkit_lock();
            held.store(true);
            while (!writing.load())
                std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            linux_vidkit_unlock();
        });
        while (!held.load())
            std::this_thread::yield();
        std::thread waiter([] {
            linux_vidkit_lock();
            linux_vidkit_unlock();
        });
        while (vdk_host_waiting.load() == 0)
            std::this_thread::yield();
        const double cpu0 = thread_cpu_ms();
        const auto t0 = std::chrono::steady_clock::now();
        writing.store(true);
        e.write("text behind the hold\r\n");
        const double wall =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        const double cpu = thread_cpu_ms() - cpu0;
        holder.join();
        waiter.join();
        EXPECT_LT(cpu * 5, wall) << "the engine's write took " << cpu << " ms of processor time in "
                                 << wall << " ms, waiting for the host threads";
    }
    linux_vidkit_cleanup();
}

TEST(MusicThread, EndWithNotesQueuedIsPromptAndClean) {
    fresh_console();
    for (int round = 0; round < 10; ++round) {
        halcy_state *e = halcy_init(24, 80, 1, 1, 0, 0, nullptr, EMU_ANSI);
        ASSERT_NE(e, nullptr);
        for (int i = 0; i < 100; ++i) {
            auto *n = static_cast<music_note *>(malloc(sizeof(music_note)));
            *n = {i % 84, 8, i % 3 == 0, 200, i % 3, 1};
            ASSERT_NE(listAddNode(&e->note_queue, n, 0, list_last_node), nullptr);
        }
        const auto t0 = std::chrono::steady_clock::now();
        halcy_end(e, 0);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        EXPECT_LT(ms, 100.0);
    }
    linux_vidkit_cleanup();
}

} // namespace
