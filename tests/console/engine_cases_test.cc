// Runs the engine's case files: each case feeds bytes or calls engine primitives and checks the
// screen, cursor, scrollback, hooks and collector state. Case-file syntax (one item per line):
//
//   !name                       starts a case
//   CONSOLE w h | TERM w h [x y] | RING lines width | HOOKS      set-up, before the first action
//   MODE +autowrap -autowrap +origin -origin +delayed +locked +literal   (mode bits)
//   MARGINS top bottom left right                                 (terminal frame)
//   PUSH "bytes" | PUSHX n "bytes"                                halcy_write, once or n times
//   GOTO x y                                                      halcy_gotoxy
//   CALL adjust dx dy scroll | tab | clreol | clear2bol | clrblk x1 y1 x2 y2 | scrollup
//        | scrolldown | dellines n | clearscreen | reset           (MIN stands for INT_MIN)
//   ?cursor = x,y     ?row y = "text"     ?cell x,y = ch attr fg bg     ?sb k = "text"
//   ?sb_filled = n    ?regions = "OP x1,y1,x2,y2; ..."   ?cells = n   ?wrap_pending = 0|1
//   ?ctrl = type "text"   ?esc = "text"
//
//   REPLY n   gives the following writes a reply buffer of n bytes;   ?reply = "text"
//
//   MOUSE [mode...]   records mouse-mode switches; the query answers "on" for the modes listed
//   KEYHOOK | OSCHOOK | APCHOOK   records key-mode calls, OSC and APC strings handed on
//   MACRO n "text"    puts a macro text into slot n
//   ?flags x,y = n   ?engine = attr fg bg (hex)   ?fgtext = "t"   ?bgtext = "t"   ?palette n = rrggbb
//   ?default_rgb = rrggbb rrggbb   ?fg_color = rrggbb (what the host reads)   ?tabs = "1 9 ..."   ?speed = n   ?margins = t b l r
//   ?modes = hex   ?lcf = hex   ?vflags = hex   ?cursor_shape = n   ?cursor_type = n
//   ?cursor_blinks = n   ?key_modes = a b   ?literal = n   ?music_mode = n
//   ?mouse = "1000+ 1006-"   ?key_calls = "1 0"   ?osc = "t|t"   ?apc = "t|t"
//   ?font = result slot1 slot2 slot3 slot4   ?font_dl = slot "first bytes"
//
// Strings take the escapes \e \r \n \t \b \f \a \0 \\ \" \xNN and \{N:c} (c repeated N times).
// Expected values come from the behaviour the engine must have, worked by hand.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "console_fixture.h"

namespace {

using namespace console_test;

// One body line of a case, with its leading blanks and tabs removed, kept with its 1-based line
// number in the case file so failure traces can point at it.
struct case_line {
    int line;
    std::string text;
};

// A case as the gtest parameter: the file it came from, the text after "!" (spaces kept), the line
// of that "!" line, and every body line up to the next "!" or the end of the file.
struct engine_case {
    std::string file;
    std::string name;
    int line;
    std::vector<case_line> body;
};

// Reads the quoted string that starts at *pos, which must be on a '"', and leaves *pos just past
// the closing quote. The string also ends at the end of the line if no closing quote comes. A
// backslash is handled before the quote test, so \" does not end the string.
std::string unescape(const std::string &s, size_t *pos) {
    std::string out;
    size_t i = *pos;
    if (i >= s.size() || s[i] != '"')
        throw std::runtime_error("expected a quoted string");
    for (++i; i < s.size() && s[i] != '"'; ++i) {
        char c = s[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        c = s[++i];
        switch (c) {
        case 'e': out += '\x1b'; break;
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'a': out += '\a'; break;
        case '0': out += '\0'; break;
        case 'x':
            // \xNN always takes exactly two hex digits: "\x1b" gives ESC. The loop's ++i then
            // steps past the second digit.
            out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
            break;
        // Worked example: for "\{3:a}", i is on '{' and the digits between it and the colon give
        // 3, so "aaa" is appended. i moves to the '}', and the loop's ++i steps past it.
        case '{': {
            // \{N:c} is the character c repeated N times
            const size_t colon = s.find(':', i), close = s.find('}', i);
            out.append(std::stoul(s.substr(i + 1, colon - i - 1)), s[colon + 1]);
            i = close;
            break;
        }
        default: out += c; break;
        }
    }
    *pos = i + 1;
    return out;
}

// Everything before the first '"' is skipped, so for "?font_dl = 2 "abc"" only abc is returned. A
// line with no quote throws, and run() turns the throw into a "bad case line" failure.
std::string quoted(const std::string &line) {
    size_t q = line.find('"');
    if (q == std::string::npos)
        throw std::runtime_error("missing string");
    return unescape(line, &q);
}

// A file that cannot be opened reads as empty and gives no cases. Blank lines and lines whose
// first non-blank character is '#' are skipped. Lines before the first "!" belong to no case and
// are dropped.
std::vector<engine_case> load_cases(const std::string &file) {
    std::vector<engine_case> cases;
    std::ifstream in(std::string(QX_TEST_DATA_DIR) + "/console/" + file);
    std::string text;
    int n = 0;
    while (std::getline(in, text)) {
        ++n;
        size_t a = text.find_first_not_of(" \t");
        if (a == std::string::npos || text[a] == '#')
            continue;
        text = text.substr(a);
        // A "!" line opens a new case, and the body lines that follow attach to cases.back().
        if (text[0] == '!') {
            cases.push_back({file, text.substr(1), n, {}});
            continue;
        }
        if (!cases.empty())
            cases.back().body.push_back({n, text});
    }
    return cases;
}

// Bytes below 0x20 and from 0x7F up become "\xNN" in upper-case hex. Both sides of a comparison
// pass through it, so gtest prints control bytes readably when a check fails.
std::string escape_for_message(const std::string &s) {
    std::string o;
    for (unsigned char c : s) {
        if (c < 0x20 || c >= 0x7F) {
            char b[8];
            snprintf(b, sizeof b, "\\x%02X", c);
            o += b;
        } else {
            o += char(c);
        }
    }
    return o;
}

// Any op other than REGION_CLEAR and REGION_SCROLL_UP is named SCROLL_DOWN.
const char *region_name(int op) {
    return op == REGION_CLEAR ? "CLEAR" : op == REGION_SCROLL_UP ? "SCROLL_UP" : "SCROLL_DOWN";
}

// Carries out one case line by line. CONSOLE, TERM, RING and HOOKS only store settings. The engine
// is built at the first action or check, so set-up lines after that point have no effect. Hook
// output is collected in members that the checks compare and then clear.
class case_run {
  public:
    explicit case_run(const engine_case &c) : c_(c) {}

    // The case stops at the first line that throws, or once a fatal failure is recorded. ASSERT_*
    // inside a helper returns only from that helper, so HasFatalFailure is what ends the loop.
    void run() {
        for (const case_line &l : c_.body) {
            SCOPED_TRACE(c_.file + ":" + std::to_string(l.line) + ": " + l.text);
            try {
                step(l.text);
            } catch (const std::exception &ex) {
                ADD_FAILURE() << "bad case line: " << ex.what();
                return;
            }
            if (::testing::Test::HasFatalFailure())
                return;
        }
    }

  private:
    // The console is reset to the CONSOLE size before the engine fixture is built on it. Later
    // calls return at once because eng_ is then set.
    void ensure() {
        if (eng_)
            return;
        fresh_console(con_w_, con_h_);
        eng_ = std::make_unique<engine_fixture>(term_w_, term_h_, ring_lines_, ring_w_, term_x_,
                                                term_y_);
        ASSERT_NE(eng_->get(), nullptr);
        // Hook recording is switched on only if HOOKS came before the engine was built.
        if (hooks_)
            eng_->record_hooks();
    }

    // The first word picks the command. The rest of the stream is left for action() to read
    // arguments from.
    void step(const std::string &l) {
        std::istringstream in(l);
        std::string cmd;
        in >> cmd;
        if (cmd == "CONSOLE") {
            in >> con_w_ >> con_h_;
        } else if (cmd == "TERM") {
            in >> term_w_ >> term_h_;
            // TERM with only a width and height, or with an incomplete position, puts the frame at
            // 1,1.
            if (!(in >> term_x_ >> term_y_))
                term_x_ = term_y_ = 1;
        } else if (cmd == "RING") {
            in >> ring_lines_ >> ring_w_;
        } else if (cmd == "HOOKS") {
            hooks_ = true;
        } else if (cmd[0] == '?') {
            ensure();
            check(cmd.substr(1), l);
        } else {
            ensure();
            action(cmd, in, l);
        }
    }

    void action(const std::string &cmd, std::istringstream &in, const std::string &l) {
        halcy_state *e = eng_->get();
        // The buffer is filled with 0x7F rather than NULs. A reply the engine leaves unterminated
        // then shows up as a length mismatch in write(). REPLY 0 empties it, and later writes pass
        // no buffer. The buffer keeps its contents between writes until the next REPLY.
        if (cmd == "REPLY") {
            size_t n;
            in >> n;
            reply_.assign(n, '\x7f');
        } else if (cmd == "PUSH") {
            write(quoted(l));
        } else if (cmd == "PUSHX") {
            int n;
            in >> n;
            std::string one = quoted(l), all;
            for (int i = 0; i < n; ++i)
                all += one;
            write(all);
        } else if (cmd == "MODE") {
            std::string m;
            while (in >> m) {
                const bool on = m[0] == '+';
                const std::string name = m.substr(1);
                // A '+' sets the bit; any other prefix clears it.
                auto set = [on](uint32_t &word, uint32_t bit) {
                    word = on ? word | bit : word & ~bit;
                };
                if (name == "autowrap")
                    set(e->mode_flags, MODE_AUTOWRAP);
                else if (name == "origin")
                    set(e->mode_flags, MODE_ORIGIN), setwindow(e);
                else if (name == "delayed")
                    set(e->last_column_flags, LCF_DELAYED_WRAP);
                else if (name == "locked")
                    set(e->last_column_flags, LCF_LOCKED);
                else if (name == "literal")
                    e->literal_mode = on;
                else
                    throw std::runtime_error("unknown mode " + name);
            }
        } else if (cmd == "MARGINS") {
            in >> e->top_margin >> e->bottom_margin >> e->left_margin >> e->right_margin;
            setwindow(e);
        } else if (cmd == "GOTO") {
            int x, y;
            in >> x >> y;
            halcy_gotoxy(e, x, y);
        } else if (cmd == "CALL") {
            call(in);
        } else if (cmd == "MOUSE") {
            // Modes from several MOUSE lines accumulate. The hooks are captureless lambdas, so
            // they reach this case through running() rather than through their data pointer.
            int m;
            while (in >> m)
                mouse_on_.push_back(m);
            running() = this;
            e->mouse_change_cb = [](int mode, int on, void *) {
                running()->mouse_calls_.push_back(std::to_string(mode) + (on ? "+" : "-"));
            };
            e->mouse_query_cb = [](int mode, void *) {
                for (int m : running()->mouse_on_)
                    if (m == mode)
                        return 1;
                return 0;
            };
        } else if (cmd == "KEYHOOK") {
            running() = this;
            e->key_mode_cb = [](int on, void *) {
                running()->key_calls_.push_back(std::to_string(on));
            };
        } else if (cmd == "OSCHOOK") {
            running() = this;
            e->osc_cb = [](halcy_state *, const char *text, size_t n) {
                running()->osc_texts_.push_back(std::string(text, n));
            };
        } else if (cmd == "APCHOOK") {
            running() = this;
            // "apc!" is appended only if its four bytes and a NUL still fit. With reply_size 8 and
            // 3 bytes held, 3+4 < 8, so the reply grows to 7 bytes plus the NUL.
            e->apc_cb = [](const char *text, size_t n, char *reply, size_t reply_size, void *) {
                running()->apc_texts_.push_back(std::string(text, n));
                // The handler may append to the reply buffer of the running call.
                if (reply && strnlen(reply, reply_size) + 4 < reply_size)
                    strcat(reply, "apc!");
            };
        } else if (cmd == "MACRO") {
            int n;
            in >> n;
            const std::string text = quoted(l);
            // Any text already in slot n is freed before the new one is stored. The stored length
            // is the unescaped string's size.
            free(e->macros[n]);
            e->macros[n] = strdup(text.c_str());
            e->macro_lengths[n] = text.size();
        } else {
            throw std::runtime_error("unknown command " + cmd);
        }
    }

    // The hooks record into the running case; cases run one at a time.
    static case_run *&running() {
        static case_run *r = nullptr;
        return r;
    }
    // The separator goes before an item only once the output already holds text, so an empty
    // vector gives "".
    static std::string join(const std::vector<std::string> &v, const char *sep) {
        std::string o;
        for (const std::string &x : v)
            o += (o.empty() ? "" : sep) + x;
        return o;
    }
    // Lower-case hex without leading zeros. Checks compare these strings so that failures print
    // hex values.
    static std::string hex(uint32_t v) {
        char b[16];
        snprintf(b, sizeof b, "%x", v);
        return b;
    }

    // With a reply buffer set, the count the write returns must equal the length of the text in
    // the buffer. Without one, the count is ignored.
    void write(const std::string &bytes) {
        const int r = eng_->write(bytes, reply_.empty() ? nullptr : reply_.data(), reply_.size());
        if (!reply_.empty()) {
            EXPECT_EQ(size_t(r), strnlen(reply_.data(), reply_.size())) << "reply length";
        }
    }

    // "MIN" reaches INT_MIN for edge cases. std::stoi throws on anything non-numeric, and run()
    // reports that as a bad line.
    static int number(const std::string &s) { return s == "MIN" ? INT_MIN : std::stoi(s); }

    // Arguments are read as words so that MIN can stand in any numeric place.
    void call(std::istringstream &in) {
        halcy_state *e = eng_->get();
        std::string f, a, b, c, d;
        in >> f;
        if (f == "adjust") {
            in >> a >> b >> c;
            adjust_currpos(e, number(a), number(b), number(c));
        } else if (f == "tab") {
            do_tab(e);
        } else if (f == "clreol") {
            halcy_clreol(e);
        } else if (f == "clear2bol") {
            clear2bol(e);
        } else if (f == "clrblk") {
            in >> a >> b >> c >> d;
            halcy_clrblk(e, number(a), number(b), number(c), number(d));
        } else if (f == "scrollup") {
            halcy_scrollup(e);
        } else if (f == "scrolldown") {
            scrolldown(e);
        } else if (f == "dellines") {
            in >> a;
            dellines(e, number(a));
        } else if (f == "clearscreen") {
            halcy_clearscreen(e);
        } else if (f == "reset") {
            halcy_reset(e);
        } else {
            throw std::runtime_error("unknown call " + f);
        }
    }

    // rhs is everything after the first '='. args starts just after the check name, so arguments
    // before the '=' come from it. For "?cell 3,4 = 'A 0 7 0", args reads 3,4 and rhs is " 'A 0 7
    // 0".
    void check(const std::string &what, const std::string &l) {
        halcy_state *e = eng_->get();
        const std::string rhs = l.substr(l.find('=') + 1);
        std::istringstream args(l.substr(l.find(what) + what.size()));
        if (what == "cursor") {
            int x, y;
            char comma;
            // The char read takes the comma between the column and the row.
            std::istringstream(rhs) >> x >> comma >> y;
            EXPECT_EQ(vidkit_wherex(), x) << "cursor column";
            EXPECT_EQ(vidkit_wherey(), y) << "cursor row";
        } else if (what == "row") {
            int y;
            args >> y;
            EXPECT_EQ(escape_for_message(row_text(y)), escape_for_message(quoted(rhs)));
        } else if (what == "cell") {
            int x, y;
            char comma;
            args >> x >> comma >> y;
            std::istringstream v(rhs);
            std::string ch;
            unsigned attr, fg, bg;
            // attr, fg and bg are read as hex. The character is read first, as a word, before the
            // stream is switched to hex.
            v >> ch >> std::hex >> attr >> fg >> bg;
            // A leading quote takes the next character, otherwise the word is a hex code. "'A" and
            // "41" both ask for 0x41.
            const unsigned want_ch =
                ch[0] == '\'' ? uint8_t(ch[1]) : unsigned(std::stoul(ch, nullptr, 16));
            const screen_cell &got = cell(x, y);
            EXPECT_EQ(got.ch, want_ch) << "character";
            EXPECT_EQ(got.attr, attr) << "attribute";
            EXPECT_EQ(got.fg, fg) << "foreground";
            EXPECT_EQ(got.bg, bg) << "background";
        } else if (what == "sb") {
            int k;
            args >> k;
            std::string got = eng_->scrollback(k);
            // Trailing spaces and dots are trimmed, so the expected scrollback text is written
            // without padding.
            while (!got.empty() && (got.back() == ' ' || got.back() == '.'))
                got.pop_back();
            EXPECT_EQ(got, quoted(rhs));
        } else if (what == "sb_filled") {
            EXPECT_EQ(e->scrollback_filled, std::stoi(rhs));
        } else if (what == "regions") {
            std::string got;
            // Each event prints as "CLEAR 1,1,80,24", and events are joined with "; ".
            for (const region_event &r : eng_->regions) {
                if (!got.empty())
                    got += "; ";
                got += std::string(region_name(r.op)) + " " + std::to_string(r.x1) + "," +
                       std::to_string(r.y1) + "," + std::to_string(r.x2) + "," +
                       std::to_string(r.y2);
            }
            // Clearing after each check means the next ?regions sees only events that came after
            // this one. ?cells, ?mouse, ?key_calls, ?osc and ?apc work the same way.
            eng_->regions.clear();
            EXPECT_EQ(got, quoted(rhs));
        } else if (what == "cells") {
            EXPECT_EQ(int(eng_->cells.size()), std::stoi(rhs));
            eng_->cells.clear();
        } else if (what == "wrap_pending") {
            EXPECT_EQ(int(e->last_column_flags & LCF_WRAP_PENDING), std::stoi(rhs));
        } else if (what == "ctrl") {
            std::istringstream v(rhs);
            int type;
            v >> type;
            EXPECT_EQ(e->ctrl_string_type, type) << "control string type";
            // A null control string compares as empty text.
            const std::string text =
                e->ctrl_string
                    ? std::string(reinterpret_cast<char *>(e->ctrl_string), e->ctrl_string_len)
                    : "";
            EXPECT_EQ(escape_for_message(text), escape_for_message(quoted(rhs)));
        } else if (what == "reply") {
            // A fatal failure here ends the case when no REPLY line set up a buffer. The reply is
            // read up to its first NUL or the buffer's end.
            ASSERT_FALSE(reply_.empty());
            EXPECT_EQ(escape_for_message(
                          std::string(reply_.data(), strnlen(reply_.data(), reply_.size()))),
                      escape_for_message(quoted(rhs)));
        } else if (what == "esc") {
            // The bytes of the escape sequence collected so far, ansi.len of them.
            EXPECT_EQ(
                escape_for_message(std::string(reinterpret_cast<char *>(e->ansi.buf), e->ansi.len)),
                escape_for_message(quoted(rhs)));
        } else if (what == "flags") {
            int x, y;
            char comma;
            args >> x >> comma >> y;
            EXPECT_EQ(int(cell(x, y).flags), std::stoi(rhs)) << "cell flags";
        } else if (what == "engine") {
            std::istringstream v(rhs);
            unsigned attr, fg, bg;
            v >> std::hex >> attr >> fg >> bg;
            EXPECT_EQ(hex(e->term_attr), hex(attr)) << "attribute";
            EXPECT_EQ(hex(e->term_fg), hex(fg)) << "foreground word";
            EXPECT_EQ(hex(e->term_bg), hex(bg)) << "background word";
        } else if (what == "fgtext" || what == "bgtext") {
            // A null extended colour text compares as "".
            const char *t = what == "fgtext" ? e->fg_ext_text : e->bg_ext_text;
            EXPECT_EQ(std::string(t ? t : ""), quoted(rhs));
        } else if (what == "palette") {
            unsigned idx, want;
            args >> idx;
            std::istringstream(rhs) >> std::hex >> want;
            EXPECT_EQ(hex(linux_vidkit_get_palette()[idx]), hex(want)) << "palette entry " << idx;
        } else if (what == "fg_color") {
            unsigned want;
            std::istringstream(rhs) >> std::hex >> want;
            EXPECT_EQ(hex(linux_vidkit_get_fg_color()), hex(want))
                << "the host's foreground colour";
        } else if (what == "default_rgb") {
            unsigned fg, bg;
            std::istringstream(rhs) >> std::hex >> fg >> bg;
            EXPECT_EQ(hex(e->default_fg_rgb), hex(fg));
            EXPECT_EQ(hex(e->default_bg_rgb), hex(bg));
        } else if (what == "tabs") {
            std::vector<std::string> t;
            // Only the first tab_count stops are listed, joined by single spaces as in "1 9 17".
            for (int i = 0; i < e->tab_count; ++i)
                t.push_back(std::to_string(e->tabs[i]));
            EXPECT_EQ(join(t, " "), quoted(rhs));
        } else if (what == "speed") {
            EXPECT_EQ(eng_->speed_, std::stoi(rhs));
        } else if (what == "margins") {
            std::istringstream v(rhs);
            int t, b, lm, rm;
            v >> t >> b >> lm >> rm;
            EXPECT_EQ(e->top_margin, t);
            EXPECT_EQ(e->bottom_margin, b);
            EXPECT_EQ(e->left_margin, lm);
            EXPECT_EQ(e->right_margin, rm);
        } else if (what == "modes" || what == "lcf" || what == "vflags") {
            unsigned want;
            std::istringstream(rhs) >> std::hex >> want;
            // modes and lcf are read from the engine. vflags comes from the console's video flags.
            const uint32_t got = what == "modes" ? e->mode_flags
                                 : what == "lcf" ? e->last_column_flags
                                                 : uint32_t(vidkit_getvideoflags());
            EXPECT_EQ(hex(got), hex(want)) << what;
        } else if (what == "cursor_shape") {
            EXPECT_EQ(e->cursor_shape, std::stoi(rhs));
        } else if (what == "cursor_type") {
            EXPECT_EQ(linux_vidkit_get_cursor_type(), std::stoi(rhs));
        } else if (what == "cursor_blinks") {
            EXPECT_EQ(linux_vidkit_get_cursor_blinks(), std::stoi(rhs));
        } else if (what == "key_modes") {
            std::istringstream v(rhs);
            int a, b;
            v >> a >> b;
            EXPECT_EQ(e->key_mode1, a);
            EXPECT_EQ(e->key_mode2, b);
        } else if (what == "literal") {
            EXPECT_EQ(e->literal_mode, std::stoi(rhs));
        } else if (what == "music_mode") {
            EXPECT_EQ(e->music_mode, std::stoi(rhs));
        } else if (what == "mouse") {
            EXPECT_EQ(join(mouse_calls_, " "), quoted(rhs));
            mouse_calls_.clear();
        } else if (what == "key_calls") {
            EXPECT_EQ(join(key_calls_, " "), quoted(rhs));
            key_calls_.clear();
        } else if (what == "osc" || what == "apc") {
            std::vector<std::string> &texts = what == "osc" ? osc_texts_ : apc_texts_;
            EXPECT_EQ(escape_for_message(join(texts, "|")), escape_for_message(quoted(rhs)));
            texts.clear();
        } else if (what == "font") {
            std::istringstream v(rhs);
            int result;
            v >> result;
            EXPECT_EQ(e->font_select_result, result);
            // The four slots are read in order after the result and numbered 1 to 4 in messages.
            for (int i = 0; i < 4; ++i) {
                int f;
                v >> f;
                EXPECT_EQ(e->font_slots[i], f) << "font slot " << i + 1;
            }
        } else if (what == "font_dl") {
            std::istringstream v(rhs);
            int slot;
            v >> slot;
            EXPECT_EQ(e->font_dl_slot, slot);
            // Only as many bytes of font_dl_buf as the expected string holds are compared.
            // quoted() skips the slot number and takes the string after it.
            const std::string want = quoted(rhs);
            EXPECT_EQ(escape_for_message(
                          std::string(reinterpret_cast<char *>(e->font_dl_buf), want.size())),
                      escape_for_message(want));
        } else {
            throw std::runtime_error("unknown check " + what);
        }
    }

    // A reference: the engine_case must outlive the run, as GetParam's value does in Run.
    const engine_case &c_;
    // Defaults: an 80x25 console holding an 80x24 terminal at 1,1, with a 1000-line, 132-column
    // ring.
    int con_w_ = 80, con_h_ = 25, term_w_ = 80, term_h_ = 24, term_x_ = 1, term_y_ = 1;
    int ring_lines_ = 1000, ring_w_ = 132;
    bool hooks_ = false;
    std::string reply_;
    std::vector<int> mouse_on_;
    std::vector<std::string> mouse_calls_, key_calls_, osc_texts_, apc_texts_;
    // Null until ensure() builds the engine at the case's first action or check.
    std::unique_ptr<engine_fixture> eng_;
};

class EngineCases : public ::testing::TestWithParam<engine_case> {
  protected:
    // Cleanup follows each case, matching the fresh_console that ensure() did.
    void TearDown() override { linux_vidkit_cleanup(); }
};

TEST_P(EngineCases, Run) {
    const engine_case &c = GetParam();
    SCOPED_TRACE(c.file + ":" + std::to_string(c.line) + ": case " + c.name);
    // A case that is only a "!" line fails instead of passing with nothing checked.
    ASSERT_FALSE(c.body.empty());
    case_run(c).run();
}

// The file name up to its first '.', then the case name, with every non-alphanumeric character
// made '_'. The index keeps repeated names distinct: "sgr.cases", case "bold off", index 12 gives
// "sgr_bold_off_12".
std::string case_test_name(const ::testing::TestParamInfo<engine_case> &info) {
    std::string n = info.param.file.substr(0, info.param.file.find('.')) + "_" + info.param.name;
    for (char &ch : n)
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return n + "_" + std::to_string(info.index);
}

// Cases are numbered in the order of this list, and within each file by position.
const char *const case_files[] = {"byte_loop.cases", "text_output.cases", "cursor_scroll.cases",
                                  "dispatch.cases",  "sgr.cases",         "modes.cases",
                                  "reports.cases"};

std::vector<engine_case> all_cases() {
    std::vector<engine_case> all;
    for (const char *f : case_files) {
        auto c = load_cases(f);
        all.insert(all.end(), c.begin(), c.end());
    }
    return all;
}

// A file that fails to open adds nothing here, which is why the test below exists.
INSTANTIATE_TEST_SUITE_P(Files, EngineCases, ::testing::ValuesIn(all_cases()), case_test_name);

// A case file that cannot be read must not pass as an empty suite.
TEST(EngineCaseFiles, EveryFileHasCases) {
    // Each file is loaded again here, independently of the instantiation above.
    for (const char *f : case_files)
        EXPECT_FALSE(load_cases(f).empty()) << f;
}

} // namespace
