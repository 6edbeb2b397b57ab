// Colour art from real generators through the engine and through libvterm (Debian libvterm-dev)
// gives the same characters and the same shown colours in every cell.
//
// The bytes are made at test time: ansilove renders one of its example files to a PNG, which is
// the picture for img2txt (caca-utils, `-f ansi`: the 16 colours with bold and blink) and chafa
// (`-c 256` and `-c full`, with ASCII symbols so that both terminals take every byte as one
// character); toilet (`-E ansi`) draws banners in bold colours with CP437 half blocks.
//
// Intended ANSI-BBS differences, and how the comparison allows for them:
//  1. Bold with one of the eight colours (or the default foreground) shows the bright colour,
//     8-15; libvterm keeps the dark colour and a bold flag. libvterm's bold plus an index below 8
//     is compared as that index plus 8.
//  2. The sixteen colours live in the console's PC order (1 blue, 4 red, ...) and the remote's
//     256-colour numbers n in palette entry 16 + n; libvterm keeps ANSI order and n itself. Both
//     are compared as the ANSI number.
//  3. Reverse video stores the shown colours; libvterm stores a reverse flag. The shown colours
//     are compared.
//  4. Lines wrap at once at the right edge in ANSI-BBS; libvterm waits for the next character.
//     For chafa, whose lines fill the width, the engine's own delayed-wrap mode (CSI = 4 h) is
//     switched on. img2txt ends each full line with CSI s, LF, CSI u, which lands on the next
//     line on a terminal that wraps at once (the engine in its default mode gets these bytes
//     unchanged) and on one that keeps the pending wrap in its saved cursor; libvterm does not
//     keep it, so libvterm gets CR LF in place of the three.
//  5. Blink named before a background colour gives the bright background: the attribute's bits
//     4-7 (blink included) name the background colour. libvterm keeps the dark colour and a
//     blink flag; its blink plus a background index below 8 is compared as that index plus 8
//     (img2txt, which uses blink for its bright backgrounds, always names blink first).
//  6. libvterm's default colours are compared as 7 on 0, the engine's normal attribute.
//  7. Bytes 0xA0-0xFF are CP437 glyphs in ANSI-BBS; libvterm without UTF-8 shows them through
//     its 7-bit character set, so they are compared by their low seven bits.
// Bytes that only a terminal line adds are added for both: a line feed reaches the terminal as
// CR LF (the tty's ONLCR) for chafa, which writes bare line feeds.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "console_fixture.h"

extern char **environ;

namespace {

using namespace console_test;

constexpr int cols = 80, rows = 100;

bool have_program(const char *name) {
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// Runs a program bounded by timeout(1) without a shell and returns its standard output.
bool capture(const std::vector<std::string> &args, std::string *out) {
    std::vector<std::string> all = {"timeout", "60"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    pid_t pid;
    const int rc = posix_spawnp(&pid, "timeout", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    out->clear();
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out->append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string crlf(const std::string &s) {
    std::string o;
    for (char c : s) {
        if (c == '\n')
            o += '\r';
        o += c;
    }
    return o;
}

// A colour as compared: "n" for a colour number in ANSI order, "#rrggbb" for a direct colour.
std::string ours_colour(uint32_t word) {
    static const int ansi_of_pc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    char b[16];
    if (word & 0x80000000u)
        snprintf(b, sizeof b, "#%06x", word & 0xFFFFFFu);
    else if (word < 16)
        snprintf(b, sizeof b, "%d", ansi_of_pc[word & 7] + int(word & 8));
    else
        snprintf(b, sizeof b, "%u", word - 16);
    return b;
}

// bright: the bold (foreground) or blink (background) that makes colours 0-7 bright here; only
// the bold brightens the default foreground.
std::string vterm_colour(const VTermColor &c, bool bright, int default_index) {
    char b[16];
    if (VTERM_COLOR_IS_DEFAULT_FG(&c) || VTERM_COLOR_IS_DEFAULT_BG(&c))
        snprintf(b, sizeof b, "%d", default_index + (bright && default_index == 7 ? 8 : 0));
    else if (VTERM_COLOR_IS_INDEXED(&c))
        snprintf(b, sizeof b, "%d", c.indexed.idx + (bright && c.indexed.idx < 8 ? 8 : 0));
    else
        snprintf(b, sizeof b, "#%02x%02x%02x", c.rgb.red, c.rgb.green, c.rgb.blue);
    return b;
}

struct seen_cell {
    int ch;
    std::string fg, bg;
    bool operator==(const seen_cell &o) const { return ch == o.ch && fg == o.fg && bg == o.bg; }
};

std::string describe(const seen_cell &c) {
    return "'" + std::string(1, char(c.ch)) + "' fg " + c.fg + " bg " + c.bg;
}

class AgainstLibvtermColours : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!have_program("ansilove"))
            return;
        char tmpl[] = "/tmp/qx_colours_XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        dir_ = tmpl;
        std::string ignored;
        if (capture({"ansilove", "-q", "-b", "8", "-o", dir_ + "/picture.png",
                     "/usr/share/doc/ansilove/examples/nail/n-silove.ans"},
                    &ignored))
            picture_ = dir_ + "/picture.png";
    }
    static void TearDownTestSuite() {
        std::string ignored;
        if (!dir_.empty())
            capture({"rm", "-rf", dir_}, &ignored);
        linux_vidkit_cleanup();
    }

    void need(const char *program, const char *package) {
        if (!have_program(program))
            GTEST_SKIP() << program << " is not installed (Debian package " << package << ")";
    }
    void need_picture() {
        need("ansilove", "ansilove");
        ASSERT_FALSE(picture_.empty()) << "ansilove could not render the picture";
    }

    // Feeds the bytes to both terminals (the engine with the given prefix first; libvterm the
    // bytes `theirs` when given) and compares every cell. Returns the number of cells that hold
    // a character or a colour, so that a test can check that the output drew something.
    int compare(const std::string &bytes, const std::string &engine_prefix = "",
                const std::string *theirs_bytes = nullptr) {
        const std::string &vt_bytes = theirs_bytes ? *theirs_bytes : bytes;
        fresh_console(cols, rows);
        int drawn = 0;
        {
            engine_fixture e(cols, rows, 1000, 132);
            e.write(engine_prefix);
            for (size_t o = 0; o < bytes.size(); o += 4096)
                e.write(bytes.substr(o, 4096));

            VTerm *vt = vterm_new(rows, cols);
            vterm_set_utf8(vt, 0);
            VTermScreen *screen = vterm_obtain_screen(vt);
            vterm_screen_reset(screen, 1);
            vterm_input_write(vt, vt_bytes.data(), vt_bytes.size());

            int bad = 0;
            for (int y = 1; y <= rows; ++y) {
                for (int x = 1; x <= cols; ++x) {
                    const screen_cell &c = cell(x, y);
                    const seen_cell ours{c.ch >= 0xA0 ? c.ch & 0x7F : c.ch, ours_colour(c.fg),
                                         ours_colour(c.bg)};
                    VTermScreenCell v;
                    vterm_screen_get_cell(screen, VTermPos{y - 1, x - 1}, &v);
                    VTermColor fg = v.fg, bg = v.bg;
                    if (v.attrs.reverse)
                        std::swap(fg, bg);
                    const bool bold = v.attrs.bold;
                    // Under reverse video the bold brightens what is shown as foreground.
                    seen_cell theirs{v.chars[0] ? int(v.chars[0]) : ' ',
                                     vterm_colour(fg, bold, v.attrs.reverse ? 0 : 7),
                                     vterm_colour(bg, v.attrs.blink, v.attrs.reverse ? 7 : 0)};
                    if (!(ours == theirs) && bad++ < 5)
                        ADD_FAILURE() << "cell " << x << "," << y << ": ours " << describe(ours)
                                      << ", libvterm " << describe(theirs);
                    drawn += c.ch != ' ' || ours.bg != "0";
                }
            }
            EXPECT_EQ(bad, 0) << bad << " cells differ";
            vterm_free(vt);
        }
        return drawn;
    }

    static std::string dir_, picture_;
};

std::string AgainstLibvtermColours::dir_, AgainstLibvtermColours::picture_;

TEST_F(AgainstLibvtermColours, Img2txtSixteenColours) {
    need("img2txt", "caca-utils");
    need_picture();
    std::string out;
    ASSERT_TRUE(capture({"img2txt", "-W", "80", "-f", "ansi", picture_}, &out));
    const std::string idiom = "\x1b[s\n\x1b[u";
    std::string theirs = out;
    int lines = 0;
    for (size_t p; (p = theirs.find(idiom)) != std::string::npos; ++lines)
        theirs.replace(p, idiom.size(), "\r\n");
    ASSERT_GT(lines, 20) << "the line idiom this test relies on";
    EXPECT_GT(compare(out, "", &theirs), 1000);
}

TEST_F(AgainstLibvtermColours, ToiletBoldColourBanners) {
    need("toilet", "toilet");
    for (const char *filter : {"gay", "metal"}) {
        SCOPED_TRACE(filter);
        std::string out;
        ASSERT_TRUE(
            capture({"toilet", "-E", "ansi", "-f", "mono12", "-F", filter, "BBS art"}, &out));
        ASSERT_NE(out.find("\x1b[0;1;3"), std::string::npos) << "bold colours expected";
        EXPECT_GT(compare(out), 150);
    }
}

TEST_F(AgainstLibvtermColours, Chafa256Colours) {
    need("chafa", "chafa");
    need_picture();
    std::string out;
    ASSERT_TRUE(capture(
        {"chafa", "-f", "symbols", "--symbols", "ascii", "-c", "256", "-s", "80x60", picture_},
        &out));
    ASSERT_NE(out.find("\x1b[38;5;"), std::string::npos);
    EXPECT_GT(compare(crlf(out), "\x1b[=4h"), 1000);
}

TEST_F(AgainstLibvtermColours, ChafaDirectColours) {
    need("chafa", "chafa");
    need_picture();
    std::string out;
    ASSERT_TRUE(capture(
        {"chafa", "-f", "symbols", "--symbols", "ascii", "-c", "full", "-s", "80x60", picture_},
        &out));
    ASSERT_NE(out.find("\x1b[38;2;"), std::string::npos);
    EXPECT_GT(compare(crlf(out), "\x1b[=4h"), 1000);
}

} // namespace
