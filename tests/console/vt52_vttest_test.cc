// The VT52 emulation under vttest's VT52 test (menu 7), run on a pseudo-terminal: everything
// vttest writes goes to the engine, the engine's replies go back, and the harness presses the
// keys the screens ask for. Each screen the test draws is checked against what its own text says
// the terminal should show.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "console_fixture.h"

namespace {

using namespace console_test;
using steady = std::chrono::steady_clock;

const char *const k_vttest = "/usr/bin/vttest";

class vttest_run {
  public:
    vttest_run() {
        fresh_console(80, 25);
        e_ = halcy_init(24, 80, 1, 1, 0, 0, nullptr, EMU_ATARIST_VT52);
        if (e_)
            halcy_start(e_);
        winsize ws{};
        ws.ws_row = 24;
        ws.ws_col = 80;
        pid_ = forkpty(&fd_, nullptr, nullptr, &ws);
        if (pid_ == 0) {
            setenv("TERM", "vt52", 1);
            execl("/usr/bin/timeout", "timeout", "60", k_vttest, static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~vttest_run() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (fd_ >= 0)
            close(fd_);
        if (e_)
            halcy_end(e_, 0);
    }
    vttest_run(const vttest_run &) = delete;
    vttest_run &operator=(const vttest_run &) = delete;

    bool started() const { return e_ && pid_ > 0 && fd_ >= 0; }

    // Feeds vttest's output to the engine until the output written since `from` holds the
    // marker and then stays quiet for a moment, or ms pass. Replies go back to vttest.
    bool pump_until(const std::string &marker, size_t from, int ms = 10000) {
        const auto start = steady::now();
        bool seen = false;
        auto quiet_since = steady::now();
        while (std::chrono::duration<double, std::milli>(steady::now() - start).count() < ms) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                char buf[4096];
                const ssize_t n = read(fd_, buf, sizeof buf);
                if (n <= 0)
                    return seen;
                raw_.append(buf, size_t(n));
                char reply[256];
                halcy_write(e_, buf, int(n), reply, sizeof reply, nullptr);
                if (reply[0])
                    send(reply);
                quiet_since = steady::now();
            }
            if (!seen && raw_.find(marker, from) != std::string::npos)
                seen = true;
            if (seen &&
                std::chrono::duration<double, std::milli>(steady::now() - quiet_since).count() >
                    150)
                return true;
        }
        return seen;
    }
    void send(const std::string &keys) {
        if (write(fd_, keys.data(), keys.size()) != ssize_t(keys.size()))
            ADD_FAILURE() << "writing to vttest failed";
    }
    size_t mark() const { return raw_.size(); }
    const std::string &raw() const { return raw_; }

  private:
    halcy_state *e_ = nullptr;
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string raw_;
};

std::vector<std::string> screen_rows() {
    std::vector<std::string> rows;
    for (int y = 1; y <= 24; ++y)
        rows.push_back(row_text(y));
    return rows;
}

std::string dump(const std::vector<std::string> &rows) {
    std::string s;
    for (const std::string &r : rows)
        s += "|" + r + "\n";
    return s;
}

TEST(Vt52Vttest, Menu7ScreensShowWhatTheyAskFor) {
    if (access(k_vttest, X_OK) != 0 || access("/usr/bin/timeout", X_OK) != 0)
        GTEST_SKIP() << "vttest (package vttest) is not installed";
    vttest_run vt;
    ASSERT_TRUE(vt.started());
    // vttest asks for the primary device attributes first, which a VT52 does not answer; a
    // key press ends its wait. Then the main menu (in ANSI sequences a VT52 partly prints).
    ASSERT_TRUE(vt.pump_until("\x1b[0c", 0, 5000)) << vt.raw();
    size_t at = vt.mark();
    vt.send("\r");
    ASSERT_TRUE(vt.pump_until("Enter choice number", at)) << vt.raw();

    // Screen 1: "The screen should be cleared, and have a centered rectangle of "*"s with "!"s
    // on the inside to the left and right. Only this, and nothing more."
    at = vt.mark();
    vt.send("7\r");
    ASSERT_TRUE(vt.pump_until("Push <RETURN>", at)) << vt.raw().substr(at);
    {
        const std::vector<std::string> rows = screen_rows();
        const std::string all = dump(rows);
        // The rectangle spans the whole height: its top and bottom rows are runs of '*'.
        const size_t left = rows[0].find('*'), right = rows[0].rfind('*');
        ASSERT_NE(left, std::string::npos) << all;
        ASSERT_GT(right, left + 3) << all;
        const std::string edge = std::string(left, ' ') + std::string(right - left + 1, '*');
        EXPECT_EQ(rows[0], edge) << all;
        EXPECT_EQ(rows[23], edge) << all;
        // Centred: the blank columns on either side differ by at most one.
        const int margin_left = int(left), margin_right = 79 - int(right);
        EXPECT_LE(std::abs(margin_left - margin_right), 1) << all;
        // Every row between: '*' and '!' on both sides, nothing outside the rectangle.
        for (size_t y = 1; y < 23; ++y) {
            const std::string &r = rows[y];
            ASSERT_EQ(r.size(), right + 1) << "row " << y + 1 << "\n" << all;
            EXPECT_EQ(r.substr(0, left), std::string(left, ' ')) << "row " << y + 1 << "\n" << all;
            EXPECT_EQ(r.substr(left, 2), "*!") << "row " << y + 1 << "\n" << all;
            EXPECT_EQ(r.substr(right - 1, 2), "!*") << "row " << y + 1 << "\n" << all;
        }
        // Only this: the text inside, and none of what the test draws to be erased.
        EXPECT_NE(all.find("The screen should be cleared, and have a centered"), std::string::npos)
            << all;
        EXPECT_EQ(all.find("GO AWAY"), std::string::npos) << all;
        EXPECT_EQ(all.find("Back scroll"), std::string::npos) << all;
        EXPECT_EQ(all.find("FooBar"), std::string::npos) << all;
        EXPECT_EQ(all.find("Foobar"), std::string::npos) << all;
    }

    // Screen 2: the normal character set on rows 3 and 4; the special graphics set (which the
    // Atari ST's VT52 does not have: ESC F and ESC G do nothing) on rows 8 and 9.
    at = vt.mark();
    vt.send("\r");
    ASSERT_TRUE(vt.pump_until("Push <RETURN>", at)) << vt.raw().substr(at);
    {
        const std::vector<std::string> rows = screen_rows();
        const std::string all = dump(rows);
        EXPECT_EQ(rows[0], "This is the normal character set:") << all;
        const std::string low = " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNO";
        const std::string high = "PQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~\x7f";
        EXPECT_EQ(rows[2], std::string(15, ' ') + low) << all;
        EXPECT_EQ(rows[3], std::string(15, ' ') + high) << all;
        EXPECT_EQ(rows[5], "This is the special graphics character set:") << all;
        EXPECT_EQ(rows[7], std::string(15, ' ') + low) << all;
        EXPECT_EQ(rows[8], std::string(15, ' ') + high) << all;
        EXPECT_EQ(rows[11], "Push <RETURN>") << all;
    }

    // Screen 3: IDENTIFY. The Atari ST's VT52 gives no answer to ESC Z, so vttest takes the
    // harness's RETURN as the response and says so.
    at = vt.mark();
    vt.send("\r");
    ASSERT_TRUE(vt.pump_until("\x1bZ", at)) << vt.raw().substr(at);
    at = vt.mark();
    vt.send("\r");
    ASSERT_TRUE(vt.pump_until("Push <RETURN>", at)) << vt.raw().substr(at);
    {
        const std::vector<std::string> rows = screen_rows();
        const std::string all = dump(rows);
        EXPECT_EQ(rows[0], "Test of terminal response to IDENTIFY command") << all;
        EXPECT_NE(all.find("Response was"), std::string::npos) << all;
    }

    // Back to the main menu and out.
    at = vt.mark();
    vt.send("\r");
    ASSERT_TRUE(vt.pump_until("Enter choice number", at)) << vt.raw().substr(at);
    at = vt.mark();
    vt.send("0\r");
    EXPECT_TRUE(vt.pump_until("That's all", at, 5000));
}

} // namespace
