// Seeded random byte streams for the feeding comparisons: ANSI-BBS text, controls and sequences of
// every family the engine carries out (cursor, erase, scroll, regions and side margins, tabs,
// renditions, reports, macros, sixel images, control strings, literal mode), with the counts
// around the edges of the screen and far past them, and byte soups for the other emulations.
#ifndef QX_TESTS_CONSOLE_STREAM_GENERATOR_H
#define QX_TESTS_CONSOLE_STREAM_GENERATOR_H

#include <cstdint>
#include <random>
#include <string>

#include "stream_text.h"

namespace feed_eq {

// Every method draws from the single rng_, so the bytes produced depend on the seed and on the
// exact order of calls. Two generators built with the same seed and called in the same order give
// identical streams. Calling any public method in between shifts everything produced after it.
// ansi_token recurses only through macro definitions, and each level lowers the depth by one, so
// the nesting always ends.
class stream_generator {
  public:
    // The seed goes straight into std::mt19937_64, so it is the only source of variation between
    // runs.
    explicit stream_generator(uint64_t seed) : rng_(seed) {}

    // A stream of about `tokens` pieces for the emulation.
    std::string stream(int emulation, int tokens) {
        // Depth 2 lets a macro body hold one further definition, whose body is built at depth 0
        // and so can hold no more definitions. A token can be a single byte or hundreds of them,
        // so the token count says little about the length.
        std::string s;
        for (int i = 0; i < tokens; ++i)
            s += emulation == EMU_ANSI ? ansi_token(2) : other_token(emulation);
        return s;
    }

    // The result is the 64-bit draw reduced modulo n, so it lies in [0, n). For example, below(13)
    // gives 0 to 12. For n of 0 it returns 0 without drawing, which leaves the generator's
    // position unchanged.
    uint64_t below(uint64_t n) { return n ? rng_() % n : 0; }
    // This is true when a draw from 0 to 99 falls under percent. So chance(0) is never true,
    // chance(100) is always true, and chance(40) is true for 40 of the 100 draws.
    bool chance(int percent) { return below(100) < uint64_t(percent); }

  private:
    std::mt19937_64 rng_;

    // N is deduced from the array, including braced lists such as pick({"J", "K"}), so each entry
    // is equally likely.
    template <size_t N> const char *pick(const char *const (&list)[N]) { return list[below(N)]; }

    std::string count() {
        // There are 26 entries, each with probability 1/26. They are the empty parameter, small
        // counts, the runs 11-13, 24-26 and 79-81 that step across a value by one on each side,
        // and counts up to twenty decimal digits long.
        static const char *const counts[] = {"",
                                             "0",
                                             "1",
                                             "2",
                                             "3",
                                             "5",
                                             "7",
                                             "11",
                                             "12",
                                             "13",
                                             "24",
                                             "25",
                                             "26",
                                             "79",
                                             "80",
                                             "81",
                                             "99",
                                             "160",
                                             "1000",
                                             "65535",
                                             "99999",
                                             "4294967295",
                                             "18446744073709551615",
                                             "4",
                                             "6",
                                             "9"};
        // The size of the array over the size of one entry gives the entry count, here 26. It
        // stays right when entries are added.
        return counts[below(sizeof counts / sizeof counts[0])];
    }
    // Counts of the sequences that the folds shorten: the reference carries them out step by
    // step, so they stay within a few thousand.
    std::string fcount() {
        // The largest entry is 2500, with no values past it. There are 22 entries.
        static const char *const counts[] = {"",   "0",   "1",    "2",    "3",  "5",  "7",  "11",
                                             "12", "13",  "24",   "25",   "26", "79", "80", "81",
                                             "99", "160", "1000", "2500", "4",  "6"};
        return counts[below(sizeof counts / sizeof counts[0])];
    }
    // Values run from 0 to 29, for row and column pairs and region bounds.
    std::string small() { return std::to_string(below(30)); }
    std::string text_run() {
        // One run in ten is long, 80 to 379 letters: with below(300) at 299 that is 379 letters.
        // The rest are 1 to 12 letters. Only lowercase letters are emitted.
        const uint64_t n = chance(10) ? 80 + below(300) : 1 + below(12);
        std::string s;
        for (uint64_t i = 0; i < n; ++i)
            s += char('a' + below(26));
        return s;
    }
    std::string control_text() {
        // The pieces mix C0 controls, DEL and plain letters, so line feeds and backspaces land
        // between printed cells.
        static const char *const bits[] = {"\n", "\r", "\b", "\t", "\a", "x", "yz", "\r\n", "\x7f"};
        std::string s;
        // One to eight pieces are drawn, each picked with repetition allowed.
        for (uint64_t i = 0, n = 1 + below(8); i < n; ++i)
            s += pick(bits);
        return s;
    }
    std::string sgr() {
        static const char *const items[] = {"0",          "1",
                                            "2",          "4",
                                            "5",          "7",
                                            "8",          "22",
                                            "24",         "25",
                                            "27",         "30",
                                            "31",         "33",
                                            "34",         "37",
                                            "39",         "40",
                                            "41",         "44",
                                            "47",         "49",
                                            "90",         "93",
                                            "97",         "100",
                                            "104",        "107",
                                            "",           "00",
                                            "38;5;9",     "48;5;200",
                                            "38;2;1;2;3", "48;2;250;0;7",
                                            "38:5:12",    "48:2::9:8:7",
                                            "38;5",       "48;2;1",
                                            "038;5;1",    "6"};
        std::string s;
        // In 40% of renditions the parameters start with an explicit "0" or an empty string.
        // Otherwise they start empty.
        if (chance(40))
            s = chance(50) ? "0" : "";
        for (uint64_t i = 0, n = below(5); i < n; ++i)
            s += (s.empty() && i == 0 && !chance(30) ? "" : ";") + std::string(pick(items));
        // The override replaces everything built so far. The draws made above are still consumed,
        // so the rest of the stream is the same either way.
        if (chance(20)) {
            // A rendition that recurs, so that the memory of renditions is used.
            static const char *const common[] = {"0;1;33;44", "0;37;40", ";1;31",   "0m",
                                                 "0;7",       "0;5;35",  "0;1;4;36"};
            s = pick(common);
            // The "0m" entry would give "0mm" once the final "m" is appended, so it is turned into
            // "0".
            if (s == "0m")
                s = "0";
        }
        // csi only prefixes ESC [, so the "m" here is the final byte.
        return stream_text::csi(s + "m");
    }
    std::string macro_body(int depth) {
        std::string b;
        // One to four tokens are built at one level less depth, so a body at depth 1 contains no
        // definitions.
        for (uint64_t i = 0, n = 1 + below(4); i < n; ++i)
            b += ansi_token(depth - 1);
        return b;
    }
    std::string define_macro(int depth) {
        const int slot = int(below(4));
        // The body is built before the form is chosen, so the draws for the body come first in
        // either form.
        const std::string body = macro_body(depth);
        if (chance(60)) {
            std::string h = stream_text::hex(body);
            // In 30% of hex bodies the hex is wrapped as "!" followed by a number from 1 to 4,
            // ";", the hex and a closing ";".
            if (chance(30))
                h = "!" + std::to_string(1 + below(4)) + ";" + h + ";";
            // The slot is 0 to 3. The second parameter is "1" in 5% of definitions, and the third
            // is always 1 for hex bodies and 0 for plain ones. The definition ends with ESC
            // backslash.
            return "\x1bP" + std::to_string(slot) + ";" + (chance(5) ? "1" : "0") + ";1!z" + h +
                   "\x1b\\";
        }
        // A plain body: only the bytes a plain body keeps.
        std::string plain;
        // Only bytes from 0x20 to 0x7e survive, so ESC and all controls are dropped while the
        // printable bytes of embedded sequences stay. For example, a body of ESC [5C keeps "[5C".
        for (char c : body)
            if (uint8_t(c) >= 0x20 && uint8_t(c) <= 0x7e)
                plain += c;
        // If the filter removes every byte, "M" takes its place, so a plain body is never empty.
        if (plain.empty())
            plain = "M";
        return "\x1bP" + std::to_string(slot) + ";0;0!z" + plain + "\x1b\\";
    }
    std::string sixel() {
        std::string s = "\x1bP";
        // In 30% of images three parameters follow the introducer, in the ranges 0-9, 0-2 and 0-4.
        if (chance(30))
            s += std::to_string(below(10)) + ";" + std::to_string(below(3)) + ";" +
                 std::to_string(below(5));
        s += "q";
        // In 60% of images a raster-attributes item (quote, then four numbers) comes before the
        // data.
        if (chance(60))
            s += "\"" + std::to_string(below(3)) + ";" + std::to_string(below(3)) + ";" +
                 std::to_string(below(120)) + ";" + std::to_string(below(80));
        for (uint64_t i = 0, n = 1 + below(10); i < n; ++i) {
            // Seven cases are drawn, and cases 5 and 6 both fall to default. So runs of data
            // characters make up 2/7 of the items.
            switch (below(7)) {
            case 0:
                // This defines a colour: a register from 0 to 7, the type 2, and three components
                // each from 0 to 100.
                s += "#" + std::to_string(below(8)) + ";2;" + std::to_string(below(101)) + ";" +
                     std::to_string(below(101)) + ";" + std::to_string(below(101));
                break;
            case 1: s += "#" + std::to_string(below(8)); break;
            // This emits a repeat count from 0 to 199, followed by one data character.
            case 2: s += "!" + std::to_string(below(200)) + char('?' + below(64)); break;
            case 3: s += "-"; break;
            case 4: s += "$"; break;
            default:
                for (uint64_t k = 0, m = 1 + below(20); k < m; ++k)
                    s += char('?' + below(64));
            }
        }
        // 90% of images are closed, by ESC backslash in 80% of those and by CAN otherwise. The
        // other 10% leave the image open before the next token.
        if (chance(90))
            s += chance(80) ? "\x1b\\" : "\x18";
        return s;
    }
    std::string control_string() {
        // The openers are OSC, APC, PM, SOS and DCS, paired with any body and any ending. That
        // gives 5 x 13 x 5 combinations.
        static const char *const opens[] = {"\x1b]", "\x1b_", "\x1b^", "\x1bX", "\x1bP"};
        // Some bodies hold ESC or BEL inside them, so a string can meet an early terminator or an
        // escape before its chosen ending.
        static const char *const bodies[] = {"8;;http://a.example/x",
                                             "8;;",
                                             "4;1;rgb:ff/00/80",
                                             "104",
                                             "10;?",
                                             "11;?",
                                             "hello",
                                             "0;title",
                                             "1$qm",
                                             "$qr",
                                             "\x1b[31m",
                                             "a\x07",
                                             "abc\x1bX"};
        // ESC backslash appears twice, so it ends 2 strings in 5. The empty ending leaves the
        // string open into the next token.
        static const char *const ends[] = {"\x1b\\", "\x07", "\x18", "", "\x1b\\"};
        return std::string(pick(opens)) + pick(bodies) + pick(ends);
    }

  public:
    std::string ansi_token(int depth) {
        using stream_text::csi;
        // Each of the forty cases has probability 1/40. Cases 37 to 39 fall to default, so plain
        // text comes from cases 0 to 3 and the default, 7/40 in all. Cases 24 and 25 add to that
        // at depth 0.
        switch (below(40)) {
        case 0:
        case 1:
        case 2:
        case 3: return text_run();
        case 4:
        case 5: return control_text();
        case 6: {
            static const char *const one[] = {"\n",   "\r",   "\b",   "\t",   "\a",   "\x0c", "",
                                              "\x0b", "\x0e", "\x85", "\xdb", "\x18", "\x1a"};
            // below(13) is used instead of pick so that index 6 can be caught. The empty entry
            // there would otherwise yield an empty token.
            const uint64_t k = below(13);
            // A C string cannot hold a NUL byte, so index 6 returns a one-byte string built from
            // '\0'.
            if (k == 6)
                return std::string(1, '\0');
            return one[k];
        }
        case 7:
        case 8: {
            static const char *const finals[] = {"A", "B", "C", "D", "E", "F", "G", "H",
                                                 "f", "d", "`", "a", "e", "j", "k"};
            const std::string f = pick(finals);
            // In 70% of H and f sequences both a row and a column are given. For example, draws of
            // 3 and 27 give ESC [3;27H. Every other final takes one count.
            if ((f == "H" || f == "f") && chance(70))
                return csi(small() + ";" + small() + f);
            return csi(count() + f);
        }
        // The erase parameter is 0 to 3, followed by J or K, chosen equally.
        case 9: return csi(std::to_string(below(4)) + pick({"J", "K"}));
        case 10: {
            static const char *const finals[] = {"@", "P", "X", "L", "M", "Z"};
            static const char *const folded[] = {"S", "T", "I", "Y"};
            // Each half is chosen with probability 50%. The folded finals take their counts from
            // fcount, and the others take counts of any size from count.
            return chance(50) ? csi(count() + pick(finals)) : csi(fcount() + pick(folded));
        }
        case 11:
        case 12: {
            // A repeat after a byte of every kind.
            static const char *const before[] = {"q", "\n",     "\r",      "\b", "\t",
                                                 "",  "\x1b[m", "\x1b[5C", "\a", "\x7f"};
            // The prefix can be a printed byte, a control, a sequence or nothing, so the repeat
            // follows each kind of preceding byte.
            return std::string(pick(before)) + csi(fcount() + "b");
        }
        case 13: {
            // In 20% of cases the region is reset with no parameters. Otherwise two bounds from 0
            // to 29 are given, which can be out of order.
            if (chance(20))
                return csi("r");
            return csi(small() + ";" + small() + "r");
        }
        case 14: {
            // Each single-character escape whose character is a hexadecimal digit is split into
            // two literals. A \x escape would otherwise swallow that digit.
            static const char *const m[] = {"\x1b[?69h",
                                            "\x1b[?69l",
                                            "\x1b[s",
                                            "\x1b[u",
                                            "\x1b"
                                            "7",
                                            "\x1b"
                                            "8"};
            // In 40% of cases the s final gets two parameters, from 0 to 19 and from 0 to 89.
            if (chance(40))
                return csi(std::to_string(below(20)) + ";" + std::to_string(below(90)) + "s");
            return pick(m);
        }
        case 15: {
            // There are twenty mode sets, resets, saves and restores, picked uniformly.
            static const char *const m[] = {"\x1b[?6h",   "\x1b[?6l",   "\x1b[?7h",  "\x1b[?7l",
                                            "\x1b[=4h",   "\x1b[=4l",   "\x1b[=5h",  "\x1b[=255h",
                                            "\x1b[=255l", "\x1b[?80h",  "\x1b[?80l", "\x1b[?25l",
                                            "\x1b[?32h",  "\x1b[?33h",  "\x1b[?33l", "\x1b[?32l",
                                            "\x1b[?6;7s", "\x1b[?6;7u", "\x1b[?69s", "\x1b[?69u"};
            return pick(m);
        }
        case 16: {
            static const char *const m[] = {"\x1bH",    "\x1b[g",   "\x1b[3g", "\x1b[0g",
                                            "\x1b[5 d", "\x1b[9 d", "\x1b[ d"};
            return pick(m);
        }
        case 17: {
            static const char *const m[] = {"\x1b"
                                            "E",
                                            "\x1bM",
                                            "\x1b"
                                            "D",
                                            "\x1b"
                                            "c",
                                            "\x1b#8"};
            // The direct 20% plus one fifth of the remaining 80% gives ESC c on 36% of these
            // tokens.
            return chance(20) ? "\x1b"
                                "c"
                              : pick(m);
        }
        case 18:
        case 19:
        case 20: return sgr();
        case 21: {
            static const char *const m[] = {"\x1b[6n",
                                            "\x1b[5n",
                                            "\x1b[255n",
                                            "\x1b[c",
                                            "\x1b[2$w",
                                            "\x1b[1;1;1;1;3;20*y",
                                            "\x1b[?6n",
                                            "\x1b[=1n",
                                            "\x1b[<c",
                                            "\x1b[?1;1S",
                                            "\x1b[9;1;1;5;5;80*y",
                                            "\x1b[=2n",
                                            "\x1b[?1$p",
                                            "\x1b[0c"};
            return pick(m);
        }
        case 22:
            // The first parameter is 0 or 1, followed by three values from 0 to 255, with final t.
            return csi(std::to_string(below(2)) + ";" + std::to_string(below(256)) + ";" +
                       std::to_string(below(256)) + ";" + std::to_string(below(256)) + "t");
        // The count is followed by a space and then @ or A, so the space is an intermediate byte.
        case 23: return csi(count() + pick({" @", " A"}));
        case 24:
        case 25:
            // At depth 0 no macro is defined and a text run takes its place. This is what stops
            // the recursion.
            if (depth > 0)
                return define_macro(depth);
            return text_run();
        case 26:
        // Slots 0 to 4 are invoked, while define_macro only writes slots 0 to 3. Slot 4 is
        // therefore never defined by these streams.
        case 27: return stream_text::invoke(int(below(5)));
        case 28: return sixel();
        case 29: return control_string();
        case 30: {
            // Unfinished, invalid and interrupted sequences.
            static const char *const m[] = {"\x1b",       "\x1b[",         "\x1b[1;",    "\x1b\x1b",
                                            "\x1b[1\x18", "\x1b[2\x1b[3C", "\x1b[\x07",  "\x1b[1$",
                                            "\x1b(",      "\x1b[?",        "\x1b[5\x0a", "\x1b[<5;",
                                            "\x1b[12;"};
            std::string s = pick(m);
            // In 20% of cases a NUL is inserted after the second byte. A lone ESC gets it appended
            // after the first byte instead. For example, ESC [1; becomes ESC [, NUL, 1;.
            if (chance(20))
                s.insert(s.size() > 1 ? 2 : 1, std::string(1, '\0'));
            return s;
        }
        // This is one byte from 0x80 to 0xFF.
        case 31: return std::string(1, char(0x80 + below(128)));
        // The parameter part is 1000 to 1039 bytes, all '1' or all ';'.
        case 32:
            // A long sequence.
            return "\x1b[" + std::string(size_t(1000 + below(40)), chance(50) ? '1' : ';') +
                   (chance(50) ? "m" : "H");
        // The same rendition recurs here, followed by a reset, around each run.
        case 33: return "\x1b[0;1;33;44m" + text_run() + "\x1b[0m";
        // One to thirty lines are written, each ended by CR LF or by LF alone, chosen equally.
        case 34: {
            // The screen filled with text and line feeds.
            std::string s;
            for (uint64_t i = 0, n = 1 + below(30); i < n; ++i)
                s += text_run() + (chance(50) ? "\r\n" : "\n");
            return s;
        }
        // All six finals take counts from fcount.
        case 35: return csi(fcount() + pick({"b", "S", "T", "L", "M", "I"}));
        // The mode set is followed by a NUL and then one byte of any value from 0 to 255, before
        // the text.
        case 36: return "\x1b[=255h" + std::string(1, '\0') + char(below(256)) + text_run();
        default: return text_run();
        }
    }

    // Hyperlinks opened and closed around text, among the edits that move or clear cells.
    std::string link_token() {
        // ST and BEL both end the OSC 8 strings below.
        static const char *const ends[] = {"\x1b\\", "\x07"};
        // The cases carry these weights: 2/10 open a link with one of six targets, 1/10 close it
        // with an empty target, and 1/10 open one with an id from 0 to 2. Another 3/10 are text,
        // and 3/10 are general tokens at depth 1.
        switch (below(10)) {
        case 0:
        case 1: return "\x1b]8;;http://h.example/" + std::to_string(below(6)) + pick(ends);
        case 2: return std::string("\x1b]8;;") + pick(ends);
        case 3: return "\x1b]8;id=" + std::to_string(below(3)) + ";https://a.example/" + pick(ends);
        case 4:
        case 5: return text_run();
        case 6: return control_text();
        default: return ansi_token(1);
        }
    }

    // Sixel images among the text, scrolls, edits and clears that move or clear the pixels under
    // the cells.
    std::string sixel_token() {
        using stream_text::csi;
        // The weights are: 3/12 images, and one case each for the ?80 toggle, a text line, the
        // folded scrolls and line inserts or deletes, H or region pairs, erases, and cell edits.
        // The last two cases fall to general tokens at depth 1.
        switch (below(12)) {
        case 0:
        case 1:
        case 2: return sixel();
        case 3: return "\x1b[?80" + std::string(chance(50) ? "h" : "l");
        case 4: return text_run() + "\r\n";
        case 5: return csi(fcount() + pick({"S", "T", "L", "M"}));
        case 6: return csi(small() + ";" + small() + pick({"H", "r"}));
        case 7: return csi(std::to_string(below(4)) + pick({"J", "K"}));
        case 8: return csi(count() + pick({"X", "P", "@"}));
        case 9:
            return chance(20) ? "\x1b"
                                "c"
                              : "\n\n\n";
        default: return ansi_token(1);
        }
    }

    std::string sixel_stream(int tokens) {
        std::string s;
        for (int i = 0; i < tokens; ++i)
            s += sixel_token();
        return s;
    }

    // Renditions of every shape (items of one to four digits, leading zeros, empty items, colon
    // forms, extended forms cut short or followed by more), text after each, and the setting
    // request that reports the rendition with its colour texts.
    std::string sgr_token() {
        // The items include an empty one, so adjacent items can make ";;". They also include
        // values with leading zeros, values just past one or more bytes, and extended forms
        // missing their components.
        static const char *const items[] = {
            "0",    "1",      "4",  "5",    "7",     "8",    "22",     "24",          "27",
            "31",   "38",     "48", "5",    "2",     "255",  "256",    "999",         "1000",
            "0007", "",       "39", "49",   "97",    "107",  "38:5:3", "48:2::1:2:3", "38:2:1:2:3",
            "38:5", "48:2:1", "07", "0000", "65535", "65536"};
        switch (below(6)) {
        // The DCS request $q m asks for the current rendition, with ST as terminator.
        case 0: return "\x1bP$qm\x1b\\";
        case 1: return text_run();
        case 2: return std::string(pick({"\x1b[?32h", "\x1b[?32l", "\x1b[?33h", "\x1b[?33l"}));
        default: {
            std::string p;
            // Zero to eight items are joined by ";", so zero items gives ESC [m. In half the cases
            // a 'q' follows as plain text, so the request or the text comes after each rendition.
            for (uint64_t i = 0, n = below(9); i < n; ++i)
                p += (i ? ";" : "") + std::string(pick(items));
            return "\x1b[" + p + "m" + (chance(50) ? "q" : "");
        }
        }
    }

    std::string sgr_stream(int tokens) {
        std::string s;
        for (int i = 0; i < tokens; ++i)
            s += sgr_token();
        return s;
    }

    std::string link_stream(int tokens) {
        std::string s;
        for (int i = 0; i < tokens; ++i)
            s += link_token();
        return s;
    }

    // Teletext: attribute cells (serial, set-at and set-after), mosaics, held graphics and double
    // height among text, cursor moves and the sequences of each machine.
    std::string teletext_token(int emulation) {
        const auto attribute = [&] {
            // There are 23 codes, all from 0x80 to 0x9F.
            static const uint8_t codes[] = {0x81, 0x82, 0x84, 0x87, 0x88, 0x89, 0x8C, 0x8D,
                                            0x91, 0x93, 0x96, 0x97, 0x98, 0x99, 0x9A, 0x9C,
                                            0x9D, 0x9E, 0x9F, 0x80, 0x90, 0x8A, 0x8B};
            // sizeof gives the entry count because each entry is one byte.
            const uint8_t c = codes[below(sizeof codes)];
            // Under EMU_PRESTEL, 70% of attributes are sent as ESC followed by the code less 0x40.
            // For example, 0x81 becomes ESC 0x41.
            if (emulation == EMU_PRESTEL && chance(70))
                return std::string("\x1b") + char(c - 0x40);
            return std::string(1, char(c));
        };
        switch (below(9)) {
        case 0:
        case 1: return attribute();
        case 2: {
            std::string m;
            for (uint64_t i = 0, n = 1 + below(15); i < n; ++i)
                m += char(chance(50) ? 0x20 + below(0x20) : 0x60 + below(0x20));
            return m;
        }
        case 3: {
            static const char *const moves[] = {"\x08", "\x09", "\x0a", "\x0b",
                                                "\x0d", "\x1e", "\r\n", "\x0c"};
            // The direct 10% plus one eighth of the remaining 90% gives a form feed on 21.25% of
            // moves.
            return chance(10) ? "\x0c" : pick(moves);
        }
        case 4:
            // For EMU_BEEB7 the parameters are raw bytes, not digits. 0x1F takes two (0-44, 0-29),
            // and 0x1C takes four (0-39, 0-24, 0-39, 0-24).
            if (emulation == EMU_BEEB7) {
                if (chance(50))
                    return std::string("\x1f") + char(below(45)) + char(below(30));
                return std::string("\x1c") + char(below(40)) + char(below(25)) + char(below(40)) +
                       char(below(25));
            }
            return chance(50) ? "\x1b"
                                "1\x1b"
                                "2\x05"
                              : "\x05";
        // Cases 5 to 8 fall here, so text makes up 4/9 of these tokens.
        default: return text_run();
        }
    }

    std::string other_token(int emulation) {
        // For the two emulations named here, 70% of tokens come from teletext_token, and the byte
        // soups below fill the rest.
        if ((emulation == EMU_PRESTEL || emulation == EMU_BEEB7) && chance(70))
            return teletext_token(emulation);
        switch (below(6)) {
        // This is any byte value from 0 to 255, NUL included.
        case 0: return std::string(1, char(below(256)));
        case 1: {
            std::string s;
            for (uint64_t i = 0, n = 1 + below(40); i < n; ++i)
                s += char(0x20 + below(0x60));
            return s;
        }
        case 2: {
            // The control byte is 0 to 31. The count constructor keeps a NUL that a C string could
            // not.
            std::string s(1, char(below(32)));
            return s;
        }
        case 3: {
            if (emulation == EMU_ATARIST_VT52) {
                // Each single letter is split from ESC so that hex-digit letters such as "A" and
                // "E" do not extend the \x escape.
                static const char *const m[] = {"\x1b"
                                                "A",
                                                "\x1b"
                                                "B",
                                                "\x1b"
                                                "C",
                                                "\x1b"
                                                "D",
                                                "\x1b"
                                                "E",
                                                "\x1b"
                                                "H",
                                                "\x1b"
                                                "I",
                                                "\x1b"
                                                "J",
                                                "\x1b"
                                                "K",
                                                "\x1b"
                                                "L",
                                                "\x1b"
                                                "M",
                                                "\x1b"
                                                "d",
                                                "\x1b"
                                                "e",
                                                "\x1b"
                                                "f",
                                                "\x1b"
                                                "j",
                                                "\x1b"
                                                "k",
                                                "\x1b"
                                                "l",
                                                "\x1b"
                                                "o",
                                                "\x1b"
                                                "p",
                                                "\x1b"
                                                "q",
                                                "\x1b"
                                                "v",
                                                "\x1b"
                                                "w",
                                                "\x1b"
                                                "b1",
                                                "\x1b"
                                                "c2"};
                if (chance(30))
                    return std::string("\x1bY") + char(0x20 + below(30)) + char(0x20 + below(90));
                return pick(m);
            }
            // For other emulations this is ESC followed by any byte from 0x40 to 0x7F.
            return "\x1b" + std::string(1, char(0x40 + below(0x40)));
        }
        case 4: {
            std::string s;
            // This is a soup of 1 to 200 bytes of any value.
            for (uint64_t i = 0, n = 1 + below(200); i < n; ++i)
                s += char(below(256));
            return s;
        }
        default: return std::string(1, char(chance(50) ? '\n' : '\r'));
        }
    }
};

} // namespace feed_eq

#endif
