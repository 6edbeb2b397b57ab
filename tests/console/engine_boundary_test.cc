// What may cross the engine's and the console's exported functions: no C++ exception, and no
// allocation that could throw one while the remote's bytes are handled.
//
//  - Every function in the console's export list is noexcept (checked at compile time from the
//    list itself), except the host hooks that the bridge provides.
//  - While halcy_write handles hostile input (sequences with hundreds of parameters, every report
//    that builds a reply of varying length), operator new is never called: this binary replaces
//    it with one that throws while the test arms it.
//  - Parameters beyond the sixteen a sequence record holds take the engine's parameter room, which
//    holds the longest sequence; a sequence fed again by a hook while another is carried out takes
//    what the other left, and one that finds no room is dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "console_fixture.h"
#include "quillexcore/vidkit_cp.h"

// ---------------------------------------------------------------------------------------------
// operator new that throws while armed

namespace {
std::atomic<bool> new_armed{false};
std::atomic<int> new_calls{0};

void *allocate(size_t n) {
    if (new_armed.load(std::memory_order_relaxed)) {
        new_calls.fetch_add(1, std::memory_order_relaxed);
        throw std::bad_alloc();
    }
    if (void *p = malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

// The forms that do not throw are counted too, and allocate.
void *allocate_nothrow(size_t n) noexcept {
    if (new_armed.load(std::memory_order_relaxed))
        new_calls.fetch_add(1, std::memory_order_relaxed);
    return malloc(n ? n : 1);
}
} // namespace

void *operator new(size_t n) { return allocate(n); }
void *operator new[](size_t n) { return allocate(n); }
void *operator new(size_t n, const std::nothrow_t &) noexcept { return allocate_nothrow(n); }
void *operator new[](size_t n, const std::nothrow_t &) noexcept { return allocate_nothrow(n); }
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }

namespace {

using namespace console_test;

// ---------------------------------------------------------------------------------------------
// Every exported function is noexcept

template <class T> struct nothrow_export : std::true_type {}; // data: nothing to check
template <class R, class... A> struct nothrow_export<R(A...)> : std::false_type {};
template <class R, class... A> struct nothrow_export<R(A...) noexcept> : std::true_type {};

#define QX_CHECK_NOEXCEPT(name)                                                                    \
    static_assert(nothrow_export<decltype(name)>::value, #name " is exported without noexcept");
#include "console_exports.inc"
#undef QX_CHECK_NOEXCEPT

// ---------------------------------------------------------------------------------------------
// No allocation while the remote's bytes are handled

class EngineBoundary : public ::testing::Test {
  protected:
    void SetUp() override { fresh_console(); }
    void TearDown() override { linux_vidkit_cleanup(); }

    // Feeds the bytes with operator new armed. Returns false, with a message, when an exception
    // came out of halcy_write or operator new was called.
    ::testing::AssertionResult feed_armed(engine_fixture &e, const std::string &bytes) {
        reply_[0] = 0;
        bool threw = false;
        new_calls = 0;
        new_armed = true;
        try {
            halcy_write(e.get(), bytes.data(), int(bytes.size()), reply_, sizeof reply_, nullptr);
        } catch (...) {
            threw = true;
        }
        new_armed = false;
        if (threw)
            return ::testing::AssertionFailure() << "an exception left halcy_write";
        if (new_calls != 0)
            return ::testing::AssertionFailure()
                   << "operator new was called " << new_calls.load() << " times";
        return ::testing::AssertionSuccess();
    }

    char reply_[8192];
};

std::string repeated(const std::string &item, int count) {
    std::string s;
    for (int i = 0; i < count; ++i)
        s += (i ? ";" : "") + item;
    return s;
}

int mouse_on(int mode, void *) { return mode == 1000 || mode == 1006; }

TEST_F(EngineBoundary, HostileInputAllocatesNothing) {
    engine_fixture e;
    e->mouse_query_cb = mouse_on;
    e->key_mode_cb = [](int, void *) {};
    // A tab stop in every column makes the tab-stop report long.
    for (int x = 1; x <= 80; ++x)
        e.write("\x1b[" + std::to_string(x) + "G\x1bH");
    e.write("\x1b[1;1H\x1b[2J");
    const std::string direct = "38:2::255:128:0";
    const struct {
        std::string bytes;
        const char *name;
    } cases[] = {
        {"\x1b[" + repeated("1", 500) + ";31mX", "SGR with 501 parameters"},
        {"\x1b[" + repeated("", 1000) + "mY", "SGR with 1000 omitted parameters"},
        {"\x1b[?" + repeated("25", 300) + "h", "private modes with 300 parameters"},
        {"\x1b[=" + repeated("4", 400) + "h", "engine modes with 400 parameters"},
        {"\x1b[" + repeated("5", 300) + "H", "cursor position with 300 parameters"},
        {"\x1b[2$w", "tab-stop report"},
        {"\x1b[<0c", "capability report"},
        {"\x1b[=2n", "engine mode report"},
        {"\x1b[0;" + direct + ";48;2;1;2;3m\x1bP$qm\x1b\\", "setting report with colour texts"},
        {"\x1b[1;1;1;1;25;80*y", "rectangle checksum of the screen"},
        {"\x1b]4;1;rgb:ff/80/00\x1b\\\x1b]104;1\x07", "palette strings"},
    };
    for (const auto &c : cases)
        EXPECT_TRUE(feed_armed(e, c.bytes)) << c.name;
    // The effects are there: the long SGR ended with red and bold on the X.
    EXPECT_EQ(cell(1, 1).ch, 'X');
    EXPECT_EQ(cell(1, 1).fg, 12u);
    // The tab-stop report names all 80 stops: "ESC P 2 $ u 1/2/.../80 ESC \".
    e.write("\x1b[2$w", reply_, sizeof reply_);
    const std::string stops = reply_;
    EXPECT_EQ(stops.substr(0, 9), "\x1bP2$u1/2/");
    EXPECT_EQ(stops.substr(stops.size() - 8), "/79/80\x1b\\");
    // A reply that does not fit whole is dropped whole, leaving what the buffer held.
    char small[12] = "ab";
    halcy_write(e.get(), "\x1b[2$w", -1, small, sizeof small, nullptr);
    EXPECT_STREQ(small, "");
    strcpy(small, "");
    halcy_write(e.get(), "\x1b[5n\x1b[2$w", -1, small, sizeof small, nullptr);
    EXPECT_STREQ(small, "\x1b[0n");
}

// ---------------------------------------------------------------------------------------------
// The parameter room

// The longest sequence there is: 1021 parameter bytes after "ESC [", then the final.
TEST_F(EngineBoundary, TheLongestSequenceKeepsEveryParameter) {
    engine_fixture e;
    const std::string params = repeated("1", 508) + ";01;32"; // 1015 + 6 bytes, 510 parameters
    ASSERT_EQ(params.size(), 1021u);
    e.write("\x1b[" + params + "mG");
    EXPECT_EQ(cell(1, 1).ch, 'G');
    EXPECT_EQ(cell(1, 1).fg, 10u) << "bright green: the last parameter counted";
    const std::string semis(1021, ';'); // 1022 omitted parameters, each a reset
    e.write("\x1b[1;31m\x1b[" + semis + "mH");
    EXPECT_EQ(cell(2, 1).ch, 'H');
    EXPECT_EQ(cell(2, 1).fg, 7u);
    EXPECT_EQ(e->param_room_used, 0u) << "the room is given back after each sequence";
}

// A hook that feeds the engine while a long sequence is carried out: the inner sequence takes the
// room the outer one left. The outer sequence (mode 1000 and 1015 omitted modes) has 1000
// parameters beyond the sequence record's sixteen, which leaves room for 23: an inner SGR of 39
// parameters fits exactly, one of 40 finds no room and is dropped.
TEST_F(EngineBoundary, ASequenceFedAgainTakesTheRoomTheOuterOneLeft) {
    struct hook_state {
        halcy_state *e;
        int calls;
    };
    engine_fixture e;
    static hook_state hs;
    hs = {e.get(), 0};
    e->mouse_change_cb_data = &hs;
    e->mouse_change_cb = [](int, int on, void *data) {
        auto *h = static_cast<hook_state *>(data);
        if (!on || h->calls++ != 0)
            return;
        const std::string red = "\x1b[" + repeated("0", 39) + ";31mR";
        const std::string green = "\x1b[" + repeated("0", 38) + ";32mG";
        halcy_write(h->e, red.data(), int(red.size()), nullptr, 0, nullptr);
        halcy_write(h->e, green.data(), int(green.size()), nullptr, 0, nullptr);
    };
    const std::string outer = "\x1b[?1000" + std::string(1015, ';') + "h";
    ASSERT_EQ(outer.size(), 1023u) << "ESC and the longest sequence";
    e.write(outer);
    EXPECT_EQ(hs.calls, 1);
    EXPECT_EQ(row_text(1), "RG");
    EXPECT_EQ(cell(1, 1).fg, 7u) << "the SGR of 40 parameters found no room and was dropped";
    EXPECT_EQ(cell(2, 1).fg, 2u) << "the SGR of 39 parameters fitted";
    EXPECT_EQ(e->param_room_used, 0u);
    // Outside the long sequence the same SGR has the room it needs.
    e->mouse_change_cb = nullptr;
    e.write("\x1b[" + repeated("0", 39) + ";31mR");
    EXPECT_EQ(cell(3, 1).fg, 4u);
}

} // namespace
