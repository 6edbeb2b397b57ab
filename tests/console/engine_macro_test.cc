// Macros the remote defines (DCS Pn;Pd;Pe !z body ST) and replays (CSI Pn *z): the body forms,
// replays that free or redefine the macro being read, the cursor an invocation starts at, and
// the budget that ends macros fanning out into one another.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "console_fixture.h"
#include "stream_text.h"

namespace {

using namespace console_test;

class Macro : public ::testing::Test {
  protected:
    void SetUp() override { fresh_console(); }
    void TearDown() override { linux_vidkit_cleanup(); }
};

std::string define(int slot, const std::string &body, bool hex = false, bool delete_all = false) {
    return "\x1bP" + std::to_string(slot) + ";" + (delete_all ? "1" : "0") + ";" +
           (hex ? "1" : "0") + "!z" + body + "\x1b\\";
}

using stream_text::hex;
using stream_text::invoke;

TEST_F(Macro, DefinitionsAndTheirReplay) {
    struct {
        const char *what;
        std::string definitions, invocation, row;
    } cases[] = {
        {"plain text", define(0, "HELLO"), invoke(0), "HELLO"},
        {"hexadecimal pairs", define(3, "414243", true), invoke(3), "ABC"},
        {"lower-case digits", define(3, "6a6b", true), invoke(3), "jk"},
        {"a repeat group", define(1, "!3;41;", true), invoke(1), "AAA"},
        {"a group with no count, closed by the body's end", define(1, "!;4142", true), invoke(1),
         "AB"},
        {"runs and groups mixed", define(1, "41!2;4243;44", true), invoke(1), "ABCBCD"},
        {"an odd digit count leaves the slot empty", define(1, "41424", true), invoke(1), ""},
        {"a group without its ';' leaves the slot empty", define(1, "!341", true), invoke(1), ""},
        {"line breaks are dropped", define(2, "HE\r\nLLO"), invoke(2), "HELLO"},
        {"line breaks in hexadecimal", define(2, "41\r\n42", true), invoke(2), "AB"},
        {"slot 63 is the last", define(63, "Z"), invoke(63), "Z"},
        {"slot 64 is no macro", define(64, "Z") + "\x1b[H", invoke(64), ""},
        {"no number invokes nothing", define(0, "Z"), "\x1b[*z", ""},
        {"a definition replaces the slot", define(0, "OLD") + define(0, "NEW"), invoke(0), "NEW"},
        {"an empty body empties the slot", define(0, "OLD") + define(0, ""), invoke(0), ""},
        {"a delete-all definition with an empty body empties every slot",
         define(0, "A") + define(9, "B") + define(5, "", false, true), invoke(0) + invoke(9), ""},
        {"a delete-all definition keeps its own body", define(0, "A") + define(5, "C", false, true),
         invoke(0) + invoke(5), "C"},
        // Definitions cancelled before their end change no macro.
        {"a non-hexadecimal byte in a hexadecimal body cancels it",
         define(0, "OLD") + define(0, "41G42", true), invoke(0), "OLD"},
        {"a control byte drops the definition (its text after it is printed)",
         define(0, "OLD") + "\x1bP0;0;0!zNE\x01W\x1b\\", invoke(0), "WOLD"},
        {"an encoding past 1 is no definition", define(0, "OLD") + "\x1bP0;0;2!z4E4557\x1b\\",
         invoke(0), "OLD"},
        {"a delete mode past 1 is no definition", define(0, "OLD") + "\x1bP0;2;0!zNEW\x1b\\",
         invoke(0), "OLD"},
        {"a ':' among the parameters is no definition", define(0, "OLD") + "\x1bP0:0;0!zNEW\x1b\\",
         invoke(0), "OLD"},
        {"a body past the limit leaves the slot empty", define(1, "!1048576;41;", true), invoke(1),
         ""},
        {"a macro invoking itself prints once", define(0, hex("X" + invoke(0)), true), invoke(0),
         "X"},
        {"two macros invoking each other print once each",
         define(0, hex("X" + invoke(1)), true) + define(1, hex("Y" + invoke(0)), true), invoke(0),
         "XY"},
        {"the invocation continues at the cursor of the text before it", define(0, "X"),
         "ABC" + invoke(0) + "D", "ABCXD"},
        {"a macro moving the cursor leaves it moved", define(0, hex("\x1b[10G*"), true),
         invoke(0) + "!", "         *!"},
    };
    for (const auto &c : cases) {
        fresh_console();
        engine_fixture e;
        e.write(c.definitions);
        e.write(c.invocation);
        EXPECT_EQ(row_text(1), c.row) << c.what;
        EXPECT_EQ(e->macro_running, 0u) << c.what;
    }
}

TEST_F(Macro, AnInvocationInALaterWriteStartsAtTheRealCursor) {
    engine_fixture e;
    e.write(define(0, "X"));
    e.write("ABC");
    e.write(invoke(0));
    e.write("\r\n" + invoke(0) + invoke(0));
    EXPECT_EQ(row_text(1), "ABCX");
    EXPECT_EQ(row_text(2), "XX");
}

// The replayed bytes free or replace the very block being read: the replay goes on reading it
// (clean under AddressSanitizer) and the slot ends as the bytes left it.
TEST_F(Macro, AReplayThatFreesItsOwnMacroKeepsReadingSafely) {
    struct {
        const char *what;
        std::string body; // hexadecimal
        std::string row;
        std::string slot_after; // "" for empty
    } cases[] = {
        {"a reset inside the macro", "1B6341", "A", ""},
        {"a delete-all definition inside the macro", hex("\x1bP0;1;0!z\x1b\\B"), "B", ""},
        {"a redefinition of its own slot", hex("\x1bP0;0;0!zNEW\x1b\\C"), "C", "NEW"},
        {"a redefinition then a reset",
         hex("\x1bP0;0;0!zNEW\x1b\\\x1b"
             "cD"),
         "D", ""},
    };
    for (const auto &c : cases) {
        fresh_console();
        engine_fixture e;
        e.write(define(0, c.body, true));
        e.write(invoke(0));
        EXPECT_EQ(row_text(1), c.row) << c.what;
        const std::string slot =
            e->macros[0] ? std::string(e->macros[0], size_t(e->macro_lengths[0])) : "";
        EXPECT_EQ(slot, c.slot_after) << c.what;
        EXPECT_EQ(e->macro_running, 0u) << c.what;
        EXPECT_EQ(e->macro_orphaned, 0u) << c.what;
    }
}

// Eight levels of macros each invoking the next 16 times would replay 16^8 times; the budget of
// bytes replayed per top-level write (4 MiB) ends it quickly, and the next write has a budget of
// its own.
TEST_F(Macro, MacrosFanningOutEndWithinTheBudget) {
    engine_fixture e;
    for (int level = 0; level < 8; ++level) {
        std::string body;
        for (int k = 0; k < 16; ++k)
            body += invoke(level + 1);
        e.write(define(level, hex(body), true));
    }
    e.write(define(8, "X"));
    // The fastest of three rounds, so that a busy machine does not decide the figure. Alone on
    // the machine a round takes about 40 ms; the bound leaves room for a loaded machine (330 ms was seen with
    // three test binaries and other builds running).
    double fastest = 1e9;
    for (int round = 0; round < 3; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        e.write(invoke(0));
        fastest = std::min(fastest, std::chrono::duration<double, std::milli>(
                                        std::chrono::steady_clock::now() - t0)
                                        .count());
    }
    RecordProperty("fastest_round_us", int(fastest * 1000));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    EXPECT_LT(fastest, 2000.0);
#else
    EXPECT_LT(fastest, 1000.0);
#endif
    EXPECT_EQ(row_text(1), std::string(80, 'X')) << "the leaves ran until the budget ended";
    EXPECT_EQ(e->macro_running, 0u);
    e.write("\x1b[2J\x1b[H" + invoke(8));
    EXPECT_EQ(row_text(1), "X");
}

} // namespace
