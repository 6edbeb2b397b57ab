// The edge cases of the teletext (Prestel, BBC Mode 7), PETSCII, ATASCII and VT52 emulations:
// serial attributes, held mosaics and the double-height cascade, Prestel's terminal memory and
// its replies, the home computers' colour codes, case switch, editing keys and tab map, and the
// VT52 collector and direct cursor address.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "console_fixture.h"

namespace {

using namespace console_test;

// Marks that the teletext emulations keep in the colour words of a cell.
constexpr uint32_t CODE_MASK = 0x7Fu << 24;
// These marks are tested on the background word of a cell, while code_of reads the same bit range
// from the foreground word, where the emulation keeps the control code instead.
constexpr uint32_t TT_CELL = 0x02000000;
constexpr uint32_t TT_PRESTEL = 0x40000000;
constexpr uint32_t TT_DOUBLE = 0x01000000;
constexpr uint32_t TT_SEPARATED = 0x20000000;

// Bits 24 to 30 of the foreground word: for a foreground of 7 | 0x4D << 24 this gives 0x4D.
uint8_t code_of(const screen_cell &c) { return uint8_t((c.fg & CODE_MASK) >> 24); }
// The low nibble of the foreground word, so the same foreground of 7 | 0x4D << 24 gives colour 7.
uint32_t colour_of(const screen_cell &c) { return c.fg & 0x0F; }

// One engine of the given emulation over a fresh console, started as the bridge starts one.
class emu_engine {
  public:
    // The console always gets at least 25 rows, even for a 24-row engine. halcy_init takes the
    // height before the width. If it fails, e_ stays null and each test's ASSERT_NE on get() stops
    // before any write.
    emu_engine(int emulation, int w = 80, int h = 24, int video_mode = -1) {
        fresh_console(w, std::max(h, 25));
        linux_vidkit_set_video_mode(video_mode);
        e_ = halcy_init(h, w, 1, 1, 0, 0, nullptr, emulation);
        if (e_)
            halcy_start(e_);
    }
    // Setting the video mode back to -1 keeps a mode chosen by one test from reaching the next
    // engine built on the same console.
    ~emu_engine() {
        if (e_)
            halcy_end(e_, 0);
        linux_vidkit_set_video_mode(-1);
    }
    // Copies are deleted because each copy's destructor would call halcy_end on the same engine.
    emu_engine(const emu_engine &) = delete;
    emu_engine &operator=(const emu_engine &) = delete;
    halcy_state *operator->() const { return e_; }
    halcy_state *get() const { return e_; }

    // Writes the bytes in one call; the reply text it gave, or "" without a buffer.
    std::string write(const std::string &b, size_t reply_size = 0) {
        // The buffer is one byte longer than the size offered and is filled with 0x7F rather than
        // zero. An empty result therefore means the engine wrote a NUL first; bytes it left alone
        // would come back as 0x7F characters.
        std::vector<char> reply(reply_size + 1, '\x7f');
        // Only reply_size is offered to the engine, so the extra byte is never written; it just
        // keeps the buffer non-empty when reply_size is 0.
        halcy_write(e_, b.data(), int(b.size()), reply_size ? reply.data() : nullptr, reply_size,
                    nullptr);
        // strnlen stops at the first NUL or at reply_size, whichever comes first, so the text
        // never runs into the spare byte.
        return reply_size ? std::string(reply.data(), strnlen(reply.data(), reply_size)) : "";
    }
    // The same bytes one per call: every collector must survive the splits.
    void write_bytewise(const std::string &b) {
        // Each call gets a single byte, so any sequence of two or more bytes is split across calls
        // and must be carried over in the engine's state.
        for (char c : b)
            halcy_write(e_, &c, 1, nullptr, 0, nullptr);
    }
    // One of the two, for cases run both ways.
    void write_split(const std::string &b, bool bytewise) {
        if (bytewise)
            write_bytewise(b);
        else
            write(b);
    }

  private:
    halcy_state *e_ = nullptr;
};

// ESC followed by one character, e.g. esc('A') is the two bytes 0x1B 0x41.
std::string esc(char c) { return std::string("\x1b") + c; }

// ---------------------------------------------------------------------------------------------
// Prestel

struct teletext_case {
    // Shown through SCOPED_TRACE, so a failing expectation names its case and, in the split loops,
    // how it was written.
    const char *name;
    std::string bytes;
    // Runs after the bytes are written and reads the shared console through cell, row_text and the
    // cursor; the PETSCII, ATASCII and VT52 tables reuse this type as well.
    std::function<void()> check;
};

TEST(Prestel, SerialAttributesHeldMosaicsAndWrap) {
    // Each Prestel case starts on a fresh engine, so every row begins at the top left in the
    // default colours.
    const teletext_case cases[] = {
        {"alpha red: blank control cell, red letters, next row white", esc('A') + "HELLO\r\nX",
         [] {
             // ESC A takes column 1 as a blank control cell and keeps its code there: 0x41, the
             // letter after ESC.
             EXPECT_EQ(cell(1, 1).ch, ' ');
             EXPECT_EQ(code_of(cell(1, 1)), 0x41);
             EXPECT_EQ(row_text(1), " HELLO");
             for (int x = 2; x <= 6; ++x) {
                 EXPECT_EQ(colour_of(cell(x, 1)), 4u) << "column " << x;
                 EXPECT_EQ(code_of(cell(x, 1)), 0) << "column " << x;
                 // Cells the emulation wrote carry both marks in the background word; the cascade
                 // test below builds cells with the same pair by hand.
                 EXPECT_EQ(cell(x, 1).bg & (TT_CELL | TT_PRESTEL), TT_CELL | TT_PRESTEL);
             }
             // Row 2 goes back to colour 7 although row 1 set red, so the serial attributes start
             // again on each row.
             EXPECT_EQ(cell(1, 2).ch, 'X');
             EXPECT_EQ(colour_of(cell(1, 2)), 7u);
         }},
        {"mosaic red: 0x23 becomes glyph 0xA3, a capital stays a letter", "\x91\x23\x41",
         [] {
             // The single byte 0x91 is kept as code 0x51, that is 0x91 - 0x40, in the same form
             // ESC A gives as 0x41.
             EXPECT_EQ(code_of(cell(1, 1)), 0x51);
             // Under a mosaic colour, 0x23 is drawn as 0x23 | 0x80 = 0xA3.
             EXPECT_EQ(cell(2, 1).ch, 0xA3);
             EXPECT_EQ(colour_of(cell(2, 1)), 4u);
             EXPECT_EQ(cell(3, 1).ch, 'A');
         }},
        {"hold: the next control cells show the held mosaic, release blanks them",
         "\x91\x23" + esc('^') + esc('S') + "\x24" + esc('_') + esc('R'),
         [] {
             // Columns here: 0x91 in 1, 0xA3 in 2, hold in 3, mosaic yellow in 4, 0xA4 in 5,
             // release in 6, ESC R in 7.
             EXPECT_EQ(cell(3, 1).ch, 0xA3) << "the hold cell itself";
             EXPECT_EQ(cell(4, 1).ch, 0xA3) << "mosaic yellow under hold";
             EXPECT_EQ(code_of(cell(4, 1)), 0x53);
             EXPECT_EQ(cell(5, 1).ch, 0xA4);
             EXPECT_EQ(colour_of(cell(5, 1)), 6u) << "yellow, 14 & 7";
             EXPECT_EQ(cell(6, 1).ch, 0xA4) << "release takes effect after its own cell";
             EXPECT_EQ(cell(7, 1).ch, ' ') << "nothing held after the release";
         }},
        {"hold across an alpha code: alpha ends holding, its cell is blank",
         "\x91\x23" + esc('^') + esc('A') + esc('S'),
         [] {
             // Columns: 0x91 in 1, 0xA3 in 2, hold in 3, alpha red in 4, mosaic yellow in 5;
             // column 5 is blank although it is a mosaic code, because alpha ended the hold.
             EXPECT_EQ(cell(4, 1).ch, 0xA3) << "alpha's own cell is drawn before its effect";
             EXPECT_EQ(cell(5, 1).ch, ' ') << "alpha released the hold";
         }},
        {"separated mosaics: the held glyph carries the separated mark",
         esc('Z') + "\x91\x23" + esc('^') + esc('S'),
         [] {
             // ESC Z in column 1 sets separated mosaics; then 0x91 in 2, 0xA3 in 3, hold in 4, and
             // ESC S in 5 shows the held 0xA3.
             EXPECT_EQ(cell(3, 1).ch, 0xA3);
             EXPECT_NE(cell(3, 1).bg & TT_SEPARATED, 0u);
             EXPECT_NE(cell(5, 1).bg & TT_SEPARATED, 0u);
             EXPECT_EQ(cell(5, 1).ch, 0xA3);
         }},
        {"double height marks the rest of the row, normal height ends it",
         esc('M') + "AB" + esc('L') + "C",
         [] {
             // Columns: ESC M in 1, A in 2, B in 3, ESC L in 4, C in 5. Unlike release under hold,
             // normal height already clears the mark on its own cell.
             EXPECT_NE(cell(2, 1).bg & TT_DOUBLE, 0u);
             EXPECT_NE(cell(3, 1).bg & TT_DOUBLE, 0u);
             EXPECT_EQ(cell(4, 1).bg & TT_DOUBLE, 0u);
             EXPECT_EQ(cell(5, 1).bg & TT_DOUBLE, 0u);
         }},
        {"a code written over a cell re-evaluates the rest of the row", "ABCD\x1e" + esc('B'),
         [] {
             // 0x1E homes the cursor, and ESC B replaces the A in column 1 with a blank control
             // cell; the colour 2 it sets reaches B, C and D although they were written earlier.
             EXPECT_EQ(row_text(1), " BCD");
             for (int x = 2; x <= 4; ++x)
                 EXPECT_EQ(colour_of(cell(x, 1)), 2u) << "column " << x;
         }},
        {"the last column of the bottom row continues on the top row without scrolling",
         "TOP\x1e\x0b" + std::string(79, '\x09') + "YZ",
         [] {
             // 0x1E homes, 0x0B goes up from row 1 to row 24, and 79 tabs move from column 1 to
             // column 80. Y lands at (80, 24), and Z lands on the T at (1, 1), leaving the cursor
             // at (2, 1).
             EXPECT_EQ(cell(80, 24).ch, 'Y');
             EXPECT_EQ(row_text(1), "ZOP");
             EXPECT_EQ(vidkit_wherex(), 2);
             EXPECT_EQ(vidkit_wherey(), 1);
         }},
        {"cursor moves wrap vertically: up from the top row is the bottom row",
         "\x0b"
         "A",
         [] { EXPECT_EQ(cell(1, 24).ch, 'A'); }},
    };
    // Every case runs twice on a fresh engine, whole and byte by byte, and the same check must
    // hold both times.
    for (const teletext_case &c : cases) {
        for (int split = 0; split < 2; ++split) {
            SCOPED_TRACE(std::string(c.name) + (split ? ", byte by byte" : ", whole"));
            emu_engine e(EMU_PRESTEL);
            ASSERT_NE(e.get(), nullptr);
            e.write_split(c.bytes, split);
            c.check();
        }
    }
}

// A double-height code re-evaluates the row below, and the evaluation goes on down while the
// rows keep double height on at their end; the first row that does not stops it.
TEST(Prestel, DoubleHeightCascadesDownUntilARowEndsWithoutIt) {
    // Rows 2 to 4 are written straight into video memory below, so the engine has never evaluated
    // them; only the cascade started from row 1 can recolour them.
    emu_engine e(EMU_PRESTEL);
    ASSERT_NE(e.get(), nullptr);
    const uint32_t marks = TT_CELL | TT_PRESTEL;
    // Rows 2 to 4 hold teletext cells whose colours are stale (as after a partial redraw): row
    // 2 starts with a double-height control cell, rows 3 and 4 are plain letters in colour 1.
    screen_cell dbl_code = {7, ' ', 0, 0, 7u | 0x4Du << 24, marks};
    screen_cell stale = {1, 'Q', 0, 0, 1, marks};
    // The first cell of row 2 gets the double-height code; the loop fills columns 2 and 3 of row 2
    // and columns 1 to 3 of rows 3 and 4 with Q in colour 1.
    vidkit_vmem_puttext(1, 2, 1, 2, &dbl_code);
    for (int y = 2; y <= 4; ++y)
        for (int x = (y == 2 ? 2 : 1); x <= 3; ++x)
            vidkit_vmem_puttext(x, y, x, y, &stale);
    // ESC M goes into (1, 1) and A into (2, 1), so row 1 ends with double height on, which starts
    // the cascade into row 2.
    e.write(esc('M') + "A");
    EXPECT_NE(cell(2, 1).bg & TT_DOUBLE, 0u);
    // Row 2: evaluated (white, double height on after its control cell).
    EXPECT_EQ(colour_of(cell(2, 2)), 7u);
    EXPECT_NE(cell(2, 2).bg & TT_DOUBLE, 0u);
    // Row 3: evaluated because row 2 ended in double height; it has no code, so it is plain.
    EXPECT_EQ(colour_of(cell(1, 3)), 7u);
    EXPECT_EQ(cell(1, 3).bg & TT_DOUBLE, 0u);
    // Row 4: row 3 ended without double height, so the cascade stopped above it.
    EXPECT_EQ(colour_of(cell(1, 4)), 1u);
    // Switching double height off in row 1 changes nothing below any more than that.
    e.write("\x1e" + esc('L'));
    EXPECT_EQ(cell(2, 1).bg & TT_DOUBLE, 0u);
    EXPECT_EQ(colour_of(cell(1, 4)), 1u);
}

// Rows are evaluated again from a changed cell on, so a control cell is evaluated many times:
// what it shows (the held mosaic under hold, else a blank; the separated mark) must follow from
// the row to its left alone. Each case overwrites cells of a row and compares the row with the
// same contents written once, under both emulations, whole and a byte per call.
TEST(Teletext, ControlCellsShowWhatTheRowToTheirLeftGives) {
    // Each case is checked three ways: the first 8 cells must match byte for byte with the fresh
    // write, and columns 1 to 5 must match the expected characters and separated bits.
    struct row_case {
        const char *name;
        std::string written;  // a row, then cursor moves and the bytes written over it
        std::string fresh;    // the row the overwriting leaves, written once
        std::string expected; // the characters of columns 1 to 5
        uint8_t separated;    // bit x-1: column x carries the separated mark
    };
    // Case 1 puts 0x91 in column 1, 0xE1 in 2, hold in 3, 0x92 in 4 and 0xE1 in 5. It then homes,
    // steps right, and writes 0x62 over column 2, so columns 3 and 4 now hold 0xE2. Case 2
    // releases over the hold in column 4. Case 3 turns column 1 contiguous. Case 4 makes column 2
    // separated, which marks columns 2 to 5, giving 0x1E.
    const row_case cases[] = {
        {"the held mosaic shown is the one the row now holds",
         "\x91\x61\x9e\x92\x61"
         "\x1e\x09\x62",
         "\x91\x62\x9e\x92\x61", " \xe2\xe2\xe2\xe1", 0},
        {"a held separated glyph released to the left becomes a separated blank",
         "\x9a\x91\x24\x9e\x92"
         "\x1e\x09\x09\x09\x9f",
         "\x9a\x91\x24\x9f\x92", "  \xa4  ", 0x1F},
        {"a blank control cell loses the separated mark with separated mosaics",
         "\x9a\x91\x24\x92"
         "\x1e\x99",
         "\x99\x91\x24\x92", "  \xa4  ", 0},
        {"a held glyph made separated to the left is shown separated",
         "\x91\x99\x61\x9e\x92"
         "\x1e\x09\x9a",
         "\x91\x9a\x61\x9e\x92", "  \xe1\xe1\xe1", 0x1E},
    };
    for (int emulation : {EMU_PRESTEL, EMU_BEEB7})
        for (const row_case &c : cases)
            for (int split = 0; split < 2; ++split) {
                SCOPED_TRACE(std::string(emulation == EMU_PRESTEL ? "Prestel: " : "BBC Mode 7: ") +
                             c.name + (split ? ", byte by byte" : ", whole"));
                // The reference engine lives in its own scope, and its cells are copied out before
                // its destructor runs. The second engine is then built on a fresh console, so the
                // two never share a screen.
                std::vector<screen_cell> fresh;
                {
                    emu_engine e(emulation);
                    ASSERT_NE(e.get(), nullptr);
                    e.write(c.fresh);
                    for (int x = 1; x <= 8; ++x)
                        fresh.push_back(cell(x, 1));
                }
                emu_engine e(emulation);
                ASSERT_NE(e.get(), nullptr);
                e.write_split(c.written, split);
                for (int x = 1; x <= 8; ++x) {
                    const screen_cell &got = cell(x, 1), &want = fresh[size_t(x - 1)];
                    // memcmp compares each cell byte for byte over columns 1 to 8, which is wider
                    // than the 5 columns with expected text, so cells past the row's end must
                    // match as well.
                    EXPECT_TRUE(memcmp(&got, &want, sizeof got) == 0)
                        << "column " << x << ": ch " << std::hex << int(got.ch) << " fg " << got.fg
                        << " bg " << got.bg << ", written once: ch " << int(want.ch) << " fg "
                        << want.fg << " bg " << want.bg;
                }
                for (int x = 1; x <= 5; ++x) {
                    EXPECT_EQ(cell(x, 1).ch, uint8_t(c.expected[size_t(x - 1)])) << "column " << x;
                    EXPECT_EQ((cell(x, 1).bg & TT_SEPARATED) != 0,
                              ((c.separated >> (x - 1)) & 1) != 0)
                        << "column " << x;
                }
            }
}

// The text log (mode 1) of a teletext emulation keeps the printed text with its carriage
// returns, also one that comes alone after a control code, as the cursor moves back over a row
// whose evaluation waits: not the codes, nor line feeds (cursor moves of their own).
TEST(Teletext, TextLogKeepsPrintedTextAndCarriageReturns) {
    // mkstemp only reserves a unique name here: the descriptor is closed, and each run empties the
    // file with truncate before the log reopens it by path.
    char path[] = "/tmp/qxttlogXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // Trace for row 2: World fills columns 1 to 5, the CR returns to column 1, and 0x83 takes that
    // cell as a blank control. The next CR, 0x84 and the last CR land in the same cell, giving "
    // orld". The log keeps the three CRs but none of the codes.
    const std::string bytes = "\x81Hello\x82\r\nWorld\r\x83\r\x84\r";
    for (int emulation : {EMU_PRESTEL, EMU_BEEB7})
        for (int split = 0; split < 2; ++split) {
            SCOPED_TRACE(std::string(emulation == EMU_PRESTEL ? "Prestel" : "BBC Mode 7") +
                         (split ? ", byte by byte" : ", whole"));
            ASSERT_EQ(truncate(path, 0), 0);
            emu_engine e(emulation, 40, 24);
            ASSERT_NE(e.get(), nullptr);
            // Mode 1 is the text log; the call must report 1 for the run to go on.
            ASSERT_EQ(halcy_openlog(e.get(), path, 1), 1);
            e.write_split(bytes, split);
            halcy_closelog(e.get());
            std::ifstream f(path, std::ios::binary);
            std::stringstream ss;
            ss << f.rdbuf();
            EXPECT_EQ(ss.str(), "Hello\rWorld\r\r\r");
            EXPECT_EQ(row_text(1), " Hello");
            // (The carriage returns came back to the row's first cell, which the code took.)
            EXPECT_EQ(row_text(2), " orld");
        }
    unlink(path);
}

// ENQ and the memory-programming sequence answer with a slot's characters other than '?'; a
// reply that does not fit the caller's buffer with its NUL is dropped whole.
TEST(Prestel, TerminalMemoryRepliesFitTheBufferOrAreDropped) {
    // The characters slot 1 answers with. Its length sets the buffer sizes below, such as size + 1
    // for an exact fit.
    const std::string slot1 = ":2:496789:1";
    // ESC 1, ESC 2, ESC 3, then ENQ, read slot 1.
    const std::string read_slot1 = esc('1') + esc('2') + esc('3') + "\x05";
    struct row {
        const char *name;
        std::string bytes;
        size_t reply_size;
        std::string want;
    } rows[] = {
        {"ENQ after start: slot 0 holds only '?'", "\x05", 64, ""},
        {"slot 1 in order", read_slot1, 64, slot1},
        {"slot 1 with exactly room for it and the NUL", read_slot1, slot1.size() + 1, slot1},
        {"slot 1 one byte short: nothing", read_slot1, slot1.size(), ""},
        {"slot 1 into a 4-byte buffer: nothing", read_slot1, 4, ""},
        {"programming slot 0 answers with what was stored",
         esc('1') + esc('2') + esc('4') + "12:4;?????????9?", 64, "1204;9"},
        {"programming then ENQ: the answer comes twice",
         esc('1') + esc('2') + esc('4') + "1234567891234567" + "\x05", 64,
         "12345678912345671234567891234567"},
        {"an out-of-order byte ends programming silently", esc('1') + esc('2') + "x\x05", 64, ""},
        {"NULs inside the programming sequence are passed over",
         esc('1') + std::string(3, '\0') + esc('2') + esc('3') + "\x05", 64, slot1},
    };
    // The reply is compared whole: a buffer too small by even one byte gives "" rather than a
    // cut-off text. None of the sequences may print to row 1.
    for (const row &r : rows) {
        emu_engine e(EMU_PRESTEL);
        ASSERT_NE(e.get(), nullptr);
        // In the row that programs then sends ENQ, both 16-character answers, 32 bytes plus the
        // NUL, fit in the 64-byte buffer, so the reply shows both.
        EXPECT_EQ(e.write(r.bytes, r.reply_size), r.want) << r.name;
        EXPECT_EQ(row_text(1), "") << r.name << ": the sequence prints nothing";
    }
    // Without any reply buffer the answer is simply not given.
    emu_engine e(EMU_PRESTEL);
    e.write(read_slot1);
    // With no buffer, the read sequence still leaves nothing collected in esc_len.
    EXPECT_EQ(e->esc_len, 0);
}

// ---------------------------------------------------------------------------------------------
// BBC Mode 7

TEST(BbcMode7, CursorSequencesSubstitutionsAndDelete) {
    // In the first two cases the bytes after 0x17 number 9 (two given plus 7 NULs), and all of
    // them are taken by the sequence: the Z after them prints in column 1.
    const teletext_case cases[] = {
        {"VDU 23,1,0 hides the cursor, VDU 23,1,1 shows it",
         std::string("\x17\x01\x00", 3) + std::string(7, '\0'),
         [] { EXPECT_EQ(linux_vidkit_get_cursor_type(), VDK_NOCURSOR); }},
        {"VDU 23 with another first byte is read past",
         std::string("\x17\x02\x00", 3) + std::string(7, '\0') + "Z",
         [] {
             // A first byte other than 1 leaves the cursor type as it was and takes the same 9
             // bytes.
             EXPECT_EQ(linux_vidkit_get_cursor_type(), VDK_NORMALCURSOR);
             EXPECT_EQ(row_text(1), "Z");
         }},
        {"0x1C row and column: column 9, row 6", "\x1c\x25\x28X",
         [] { EXPECT_EQ(cell(9, 6).ch, 'X'); }},
        {"# _ and ` show as _ ` and #", "#_`", [] { EXPECT_EQ(row_text(1), "_`#"); }},
        {"DEL erases the previous cell and leaves the cursor on it", "AB\x7f",
         [] {
             // DEL blanks the B and leaves the cursor on column 2, where the B was.
             EXPECT_EQ(row_text(1), "A");
             EXPECT_EQ(vidkit_wherex(), 2);
         }},
        {"mosaics: lower case and digits become mosaic glyphs",
         "\x91"
         "a1A",
         [] {
             // Under mosaic red from 0x91 in column 1, 'a' shows as 0xE1 and '1' as 0xB1.
             EXPECT_EQ(cell(2, 1).ch, 'a' | 0x80);
             EXPECT_EQ(cell(3, 1).ch, '1' | 0x80);
             EXPECT_EQ(cell(4, 1).ch, 'A');
         }},
        {"down from the bottom row scrolls (Prestel would wrap)", "TOP\x1c\x37\x20\nX",
         [] {
             // The line feed from row 24 scrolls TOP off the screen and puts X on the new bottom
             // row.
             EXPECT_EQ(row_text(1), "");
             EXPECT_EQ(cell(1, 24).ch, 'X');
         }},
    };
    for (const teletext_case &c : cases) {
        for (int split = 0; split < 2; ++split) {
            SCOPED_TRACE(std::string(c.name) + (split ? ", byte by byte" : ", whole"));
            emu_engine e(EMU_BEEB7);
            ASSERT_NE(e.get(), nullptr);
            e.write_split(c.bytes, split);
            c.check();
        }
    }
    // Showing the cursor again after hiding it.
    emu_engine e(EMU_BEEB7);
    e.write(std::string("\x17\x01\x00", 3) + std::string(7, '\0'));
    e.write(std::string("\x17\x01\x01", 3) + std::string(7, '\0'));
    EXPECT_EQ(linux_vidkit_get_cursor_type(), VDK_NORMALCURSOR);
}

// ---------------------------------------------------------------------------------------------
// PETSCII

TEST(Petscii, ColourCodesDependOnTheVideoMode) {
    // Each row pairs a video mode and a code with the colour expected in the low nibble of the
    // printed cell's attribute; the same code can give different colours in different modes.
    struct row {
        int video_mode;
        char code;
        uint8_t colour;
    } rows[] = {{147, '\x1c', 2},  {148, '\x1c', 2}, {149, '\x1c', 4},  {147, '\x05', 1},
                {149, '\x05', 15}, {147, '\x90', 0}, {149, '\x9e', 14}, {147, '\x9f', 3}};
    for (const row &r : rows) {
        emu_engine e(EMU_PETSCII, 40, 25, r.video_mode);
        ASSERT_NE(e.get(), nullptr);
        e.write(std::string(1, r.code) + "A");
        EXPECT_EQ(cell(1, 1).ch, 'A') << r.video_mode;
        EXPECT_EQ(cell(1, 1).attr & 0x0F, r.colour)
            << "mode " << r.video_mode << " code " << int(uint8_t(r.code));
    }
}

TEST(Petscii, ReverseCaseSwitchAndEditingKeys) {
    const teletext_case cases[] = {
        {"reverse swaps the nibbles, CR ends it and starts the next row",
         "\x1c\x12"
         "A\rB",
         [] {
             // In mode 147, 0x1C gives colour 2, so under reverse the A gets attribute 0x20 with 2
             // in the high nibble. After the CR, B is back to 0x02.
             EXPECT_EQ(cell(1, 1).attr, 0x20);
             EXPECT_EQ(cell(1, 2).ch, 'B');
             EXPECT_EQ(cell(1, 2).attr, 0x02);
         }},
        {"0x92 ends reverse without moving",
         "\x12"
         "A\x92"
         "B",
         [] {
             // Under reverse, the high nibble of A's attribute equals the low nibble of B's
             // attribute shifted up.
             EXPECT_EQ(cell(1, 1).attr & 0xF0, cell(2, 1).attr << 4 & 0xF0);
             EXPECT_EQ(cell(2, 1).ch, 'B');
         }},
        {"home and clear", "ABC\x13X\x93Y", [] { EXPECT_EQ(row_text(1), "Y"); }},
        {"cursor keys: down, right, left, up",
         "\x11\x1d\x1d\x9d"
         "A\x91\x91"
         "B",
         [] {
             // Down and two rights reach (3, 2), and the left puts A at (2, 2). The cursor is then
             // at column 3, and two ups put B at (3, 1), so the second up, already in row 1, moved
             // nothing.
             EXPECT_EQ(cell(2, 2).ch, 'A');
             EXPECT_EQ(cell(3, 1).ch, 'B');
         }},
        {"cursor right at the edge goes to the next row",
         std::string(39, '\x1d') + "\x1d"
                                   "A",
         [] { EXPECT_EQ(cell(1, 2).ch, 'A'); }},
        {"delete removes the character left of the cursor", "ABCD\x9d\x9d\x14",
         [] {
             // Two lefts from column 5 reach column 3, and 0x14 removes the B in column 2, pulling
             // C and D left and leaving the cursor in column 2.
             EXPECT_EQ(row_text(1), "ACD");
             EXPECT_EQ(vidkit_wherex(), 2);
         }},
        {"delete in column 1 of row 2 joins the row above", "AB\r\x14",
         [] {
             // From (1, 2) the delete lands the cursor at (40, 1), the last column of the row
             // above, without removing A or B.
             EXPECT_EQ(row_text(1), "AB");
             EXPECT_EQ(vidkit_wherex(), 40);
             EXPECT_EQ(vidkit_wherey(), 1);
         }},
        {"insert opens a blank under the cursor", "ABC\x9d\x9d\x94X",
         [] { EXPECT_EQ(row_text(1), "AXBC"); }},
        {"ESC and unknown codes print nothing",
         "\x1b\x02\x80"
         "A",
         [] { EXPECT_EQ(row_text(1), "A"); }},
        {"printing past the edge wraps", std::string(40, 'x') + "Y",
         [] { EXPECT_EQ(cell(1, 2).ch, 'Y'); }},
    };
    for (const teletext_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Only video mode 147 and whole writes are used here.
        emu_engine e(EMU_PETSCII, 40, 25, 147);
        ASSERT_NE(e.get(), nullptr);
        e.write(c.bytes);
        c.check();
    }
}

// The console's slot-1 font while a call runs, seen from the region hook that clearing the
// screen calls (halcy_write gives the console its own fonts back after each call).
int font_during_call = -1;

TEST(Petscii, CaseSwitchSelectsTheModesFontsAndSurvivesCalls) {
    struct row {
        int video_mode, lower, upper;
    } rows[] = {{147, 33, 32}, {149, 35, 34}};
    for (const row &r : rows) {
        SCOPED_TRACE("video mode " + std::to_string(r.video_mode));
        emu_engine e(EMU_PETSCII, 40, 25, r.video_mode);
        ASSERT_NE(e.get(), nullptr);
        // The region hook fires when 0x93 clears the screen, so it samples slot 1 while the call
        // is still running.
        e->cell_hooks_enabled = 1;
        e->region_cb = [](halcy_state *, int, int, int, int, int) {
            font_during_call = vidkit_getfont(1);
        };
        e.write("\x0e");
        EXPECT_EQ(e->font_slots[0], r.lower);
        // Reset before each call, so a hook that never fires leaves -1 and fails the check.
        font_during_call = -1;
        e.write("A\x93");
        EXPECT_EQ(font_during_call, r.lower) << "the next call draws with the lower-case set";
        e.write("\x8e");
        EXPECT_EQ(e->font_slots[0], r.upper);
        font_during_call = -1;
        e.write("\x93");
        EXPECT_EQ(font_during_call, r.upper);
    }
}

// ---------------------------------------------------------------------------------------------
// ATASCII

TEST(Atascii, EditingKeysTabMapAndLiteralNext) {
    const teletext_case cases[] = {
        {"left in column 1 stays",
         "\x1e"
         "A",
         [] { EXPECT_EQ(cell(1, 1).ch, 'A'); }},
        {"right in the last column stays", std::string(79, 'x') + "\x1f\x1f",
         [] {
             // 79 characters leave the cursor on column 80, and both rights keep it there instead
             // of wrapping.
             EXPECT_EQ(vidkit_wherex(), 80);
             EXPECT_EQ(vidkit_wherey(), 1);
         }},
        {"tab from column 1 goes to column 8",
         "\x7f"
         "A",
         [] { EXPECT_EQ(cell(8, 1).ch, 'A'); }},
        {"a stop set at column 12 is found, a cleared default stop is skipped",
         std::string(11, '\x1f') +
             "\x9f\x9b\x7f\x7f"
             "A" +
             std::string(3, '\x1f') +
             "\x9e\x9b\x7f\x7f\x7f"
             "B",
         [] {
             // 11 rights reach column 12 and 0x9F sets a stop there. After EOL, the two tabs from
             // column 1 reach 8 and then 12. Then 3 rights from 13 reach 16, and 0x9E clears that
             // stop; after the next EOL, three tabs go to 8, 12 and 24.
             EXPECT_EQ(cell(12, 2).ch, 'A') << "stops at 8 and the new 12";
             EXPECT_EQ(cell(24, 3).ch, 'B') << "8, 12, then 24: the stop reached at 16 is gone";
         }},
        {"literal next writes the glyph with attribute 1", "\x1b\x1c",
         [] {
             // ESC makes 0x1C print instead of moving the cursor; the glyph stored is 0x5C, which
             // is 0x1C + 0x40.
             EXPECT_EQ(cell(1, 1).ch, 0x5C);
             EXPECT_EQ(cell(1, 1).attr, 1);
             EXPECT_EQ(vidkit_wherex(), 2);
         }},
        {"literal EOL still ends the line",
         "A\x1b\x9b"
         "B",
         [] { EXPECT_EQ(cell(1, 2).ch, 'B'); }},
        {"EOL, up, down",
         "A\x9b\x1d\x1c"
         "B",
         [] { EXPECT_EQ(cell(1, 2).ch, 'B'); }},
        {"backspace blanks the cell before",
         "AB\x7e"
         "C",
         [] { EXPECT_EQ(row_text(1), "AC"); }},
        {"delete and insert character",
         "ABCD\x1e\x1e\x1e\xfe\xff"
         "X",
         [] { EXPECT_EQ(row_text(1), "AXCD"); }},
        {"insert and delete line",
         "A\x9b"
         "B\x1c\x9d"
         "C\x1d\x9c",
         [] {
             // A, EOL, then B at (1, 2). Up and 0x9D open a blank row 1, pushing A and B down to
             // rows 2 and 3. C lands in column 1. Down and 0x9C then remove A's row, so B rises to
             // row 2.
             EXPECT_EQ(row_text(1), "C");
             EXPECT_EQ(row_text(2), "B");
         }},
        {"clear screen",
         "ABC\x7d"
         "D",
         [] { EXPECT_EQ(row_text(1), "D"); }},
    };
    for (const teletext_case &c : cases) {
        SCOPED_TRACE(c.name);
        // ATASCII runs on an 80 by 24 engine with whole writes only.
        emu_engine e(EMU_ATASCII, 80, 24);
        ASSERT_NE(e.get(), nullptr);
        e.write(c.bytes);
        c.check();
    }
}

// ---------------------------------------------------------------------------------------------
// VT52

TEST(Vt52, SequencesTable) {
    // In ESC Y, the row byte comes first and then the column, each minus 0x20 plus 1: 0x25 gives
    // row 6 and 0x30 gives column 17.
    const teletext_case cases[] = {
        {"ESC Y 0x25 0x30: column 17, row 6", esc('Y') + "\x25\x30X",
         [] { EXPECT_EQ(cell(17, 6).ch, 'X'); }},
        {"ESC Y with a row beyond the terminal keeps the row", "\n\n" + esc('Y') + "\x40\x30X",
         [] { EXPECT_EQ(cell(17, 3).ch, 'X'); }},
        {"ESC Y with a column beyond the terminal takes the last", esc('Y') + "\x21\x7fX",
         [] { EXPECT_EQ(cell(80, 2).ch, 'X'); }},
        {"ESC Y with a control byte as its row is ignored", "AB" + esc('Y') + "\x05\x30X",
         [] { EXPECT_EQ(row_text(1), "ABX"); }},
        {"ESC X is dropped and the next byte prints", esc('X') + "Q",
         [] { EXPECT_EQ(row_text(1), "Q"); }},
        {"without ESC v text stops at the last column", std::string(85, 'a') + "Z",
         [] {
             // Without wrapping, letters 80 to 85 and then Z all land on column 80, so Z is the
             // one left there.
             EXPECT_EQ(row_text(1), std::string(79, 'a') + "Z");
             EXPECT_EQ(row_text(2), "");
         }},
        {"after ESC v text wraps", esc('v') + std::string(80, 'a') + "Z",
         [] { EXPECT_EQ(row_text(2), "Z"); }},
        {"ESC w ends wrapping again", esc('v') + esc('w') + std::string(81, 'a'),
         [] { EXPECT_EQ(row_text(2), ""); }},
        {"ESC b and ESC c set foreground and background", esc('b') + "\x31" + esc('c') + "\x22X",
         [] { EXPECT_EQ(cell(1, 1).attr, 0x21); }},
        {"ESC p reverses, ESC q ends it", esc('b') + "\x31" + esc('p') + "X" + esc('q') + "Y",
         [] {
             // Reverse swaps the nibbles of 0x01 into 0x10 for X, and ESC q brings back 0x01 for
             // Y.
             EXPECT_EQ(cell(1, 1).attr, 0x10);
             EXPECT_EQ(cell(2, 1).attr, 0x01);
         }},
        {"cursor moves A B C D and home",
         esc('B') + esc('B') + esc('C') + esc('C') + esc('A') + esc('D') + "X" + esc('H') + "H",
         [] {
             // B B reaches row 3, C C column 3, A row 2 and D column 2, so X lands at (2, 2)
             // before ESC H sends H to (1, 1).
             EXPECT_EQ(cell(2, 2).ch, 'X');
             EXPECT_EQ(cell(1, 1).ch, 'H');
         }},
        {"save and restore the cursor",
         esc('Y') + "\x23\x24" + esc('j') + esc('H') + esc('k') + "S",
         [] { EXPECT_EQ(cell(5, 4).ch, 'S'); }},
        {"erase to end of line and of screen", "ABCD\r\nEFGH" + esc('Y') + "\x20\x22" + esc('J'),
         [] {
             // The cursor is at row 1, column 3, and ESC J clears from there to the end of the
             // screen, C and D included.
             EXPECT_EQ(row_text(1), "AB");
             EXPECT_EQ(row_text(2), "");
         }},
        {"erase to start of line and of screen", "ABCD\r\nEFGH" + esc('Y') + "\x21\x21" + esc('d'),
         [] {
             // The cursor is at row 2, column 2, and ESC d clears up to and including the cursor
             // cell: row 1 empties and row 2 keeps GH after two blanks.
             EXPECT_EQ(row_text(1), "");
             EXPECT_EQ(row_text(2), "  GH");
         }},
        {"insert and delete line",
         "A\r\nB\r\nC" + esc('Y') + "\x21\x20" + esc('L') + esc('H') + esc('M'),
         [] {
             // ESC L at row 2 opens a blank row there, moving B and C down to rows 3 and 4. ESC M
             // at home then removes row 1, so everything moves up one.
             EXPECT_EQ(row_text(1), "");
             EXPECT_EQ(row_text(2), "B");
             EXPECT_EQ(row_text(3), "C");
         }},
        {"reverse index at the top scrolls down", "A" + esc('I') + "B",
         [] {
             EXPECT_EQ(row_text(1), " B");
             EXPECT_EQ(row_text(2), "A");
         }},
        {"ESC followed by NULs keeps the sequence open",
         esc('\0') + std::string(2000, '\0') + "Y\x22\x22X", [] { EXPECT_EQ(cell(3, 3).ch, 'X'); }},
        {"ESC followed by 2000 unknown bytes ends at the first", esc('\0') + std::string(2000, 'x'),
         [] { EXPECT_EQ(row_text(1), std::string(80, 'x')); }},
    };
    for (const teletext_case &c : cases) {
        for (int split = 0; split < 2; ++split) {
            SCOPED_TRACE(std::string(c.name) + (split ? ", byte by byte" : ", whole"));
            emu_engine e(EMU_ATARIST_VT52, 80, 24);
            ASSERT_NE(e.get(), nullptr);
            e.write_split(c.bytes, split);
            c.check();
            // The longest command, such as ESC Y with its row and column, is 3 bytes, so the
            // collector's length must stay at or below 3 after any case.
            EXPECT_LE(e->vt52.len, 3u) << "the collector holds at most one command";
        }
    }
}

// The 25-row Atari ST modes: ESC Y reaches row 25, and a row beyond it keeps the current row.
TEST(Vt52, DirectCursorAddressReachesTheLastRowOfA25RowTerminal) {
    // A 25-row engine: 0x38 is row 25 and 0x20 is column 1.
    emu_engine e(EMU_ATARIST_VT52, 80, 25);
    ASSERT_NE(e.get(), nullptr);
    e.write(esc('Y') + "\x38\x20"
                       "B");
    EXPECT_EQ(cell(1, 25).ch, 'B');
    // 0x39 would be row 26, which is beyond this terminal, so the row stays 25 and only the column
    // moves, to 2 from 0x21.
    e.write(esc('Y') + "\x39\x21"
                       "C");
    EXPECT_EQ(cell(1, 25).ch, 'B');
    EXPECT_EQ(cell(2, 25).ch, 'C') << "row 26 does not exist: the row stays";
}

TEST(Vt52, DirectCursorAddressStaysInASmallTerminal) {
    // A 40 by 12 engine: 0x2B is row 12 and 0x47 is column 40, its last; 0x2C would be row 13, so
    // E keeps row 12 and goes to column 1.
    emu_engine e(EMU_ATARIST_VT52, 40, 12);
    ASSERT_NE(e.get(), nullptr);
    e.write(esc('Y') +
            "\x2b\x47"
            "D" +
            esc('Y') +
            "\x2c\x20"
            "E");
    EXPECT_EQ(cell(40, 12).ch, 'D');
    EXPECT_EQ(cell(1, 12).ch, 'E') << "row 13 is beyond a 12-row terminal: the row stays";
}

} // namespace
