// The application stand-ins: the values they hand the connection layer and the lines they write.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bridge/bridge_internal.h"
#include "bridge/stubs/stubs.h"
#include "console/halcy_internal.h"
#include "quillex/conn_internal.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Modes 17 to 19 give emulation 1 ("PETSCII"), 20 and 21 give 2 ("ATASCII"), and every other mode
// tried gives 0 ("quillex"). A non-empty term_override keeps the number chosen by the screen mode
// but replaces the name, as the last case shows with mode 18. A null entry gives 0 and "quillex".
TEST(Stubs, EmulationFromScreenModeOrOverride) {
    const struct {
        int screen_mode;
        const char *term_override;
        int emulation;
        const char *name;
    } cases[] = {
        {17, "", 1, "PETSCII"}, {18, "", 1, "PETSCII"}, {19, "", 1, "PETSCII"},
        {20, "", 2, "ATASCII"}, {21, "", 2, "ATASCII"}, {1, "", 0, "quillex"},
        {16, "", 0, "quillex"}, {22, "", 0, "quillex"}, {18, "xterm-256color", 1, "xterm-256color"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.screen_mode);
        // Value-initialised, so only screen_mode and term_override differ from case to case.
        bbs_entry entry{};
        entry.screen_mode = c.screen_mode;
        // snprintf bounds the copy to the array and always ends it with a NUL.
        snprintf(entry.term_override, sizeof entry.term_override, "%s", c.term_override);
        EXPECT_EQ(get_emulation(&entry), c.emulation);
        EXPECT_STREQ(get_emulation_str(&entry), c.name);
    }
    EXPECT_EQ(get_emulation(nullptr), 0);
    EXPECT_STREQ(get_emulation_str(nullptr), "quillex");
}

// Only the "UserID" and "Password" prompts are answered, from g_bbs_config. Any other prompt, a
// null prompt, or an empty configured value gives -1 and a WARN line. The result is the length
// copied, cut to `max`: "guest" with max 3 gives 3 and "gue". A password's line shows its length,
// never its text.
TEST(Stubs, DialogInputAnswersFromTheRecordAndNeverLogsThePassword) {
    const struct {
        const char *prompt;
        int max;
        const char *user;
        const char *password;
        int result;
        const char *buffer;
        const char *line;
    } cases[] = {
        {"UserID", 30, "", "pw", -1, "",
         "Quillex-Stubs WARN: dlgkitinput: no value for mode='UserID' \u2014 returning cancel\n"},
        {"UserID", 30, "guest", "", 5, "guest",
         "Quillex-Stubs: dlgkitinput: provided UserID from config: guest\n"},
        {"UserID", 3, "guest", "", 3, "gue",
         "Quillex-Stubs: dlgkitinput: provided UserID from config: gue\n"},
        {"Password", 5, "", "abcdefghijkl", 5, "abcde",
         "Quillex-Stubs: dlgkitinput: provided Password from config (len=5)\n"},
        {"Password", 128, "", "secret", 6, "secret",
         "Quillex-Stubs: dlgkitinput: provided Password from config (len=6)\n"},
        {"Password", 128, "guest", "", -1, "",
         "Quillex-Stubs WARN: dlgkitinput: no value for mode='Password' \u2014 returning cancel\n"},
        {"Host", 30, "guest", "pw", -1, "",
         "Quillex-Stubs WARN: dlgkitinput: no value for mode='Host' \u2014 returning cancel\n"},
        {nullptr, 30, "guest", "pw", -1, "",
         "Quillex-Stubs WARN: dlgkitinput: no value for mode='(null)' \u2014 returning cancel\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // Reset for every case so that no user or password from the previous case carries over.
        g_bbs_config = bbs_entry{};
        snprintf(g_bbs_config.user, sizeof g_bbs_config.user, "%s", c.user);
        snprintf(g_bbs_config.password, sizeof g_bbs_config.password, "%s", c.password);
        char buffer[130];
        // Zeroed so that EXPECT_STREQ sees an empty string when a cancelled call writes nothing.
        memset(buffer, 0, sizeof buffer);
        CaptureStderr();
        EXPECT_EQ(dlgkitinput(c.prompt, c.max, buffer, 0x10000, "help"), c.result);
        std::string err = GetCapturedStderr();
        EXPECT_EQ(err, c.line);
        EXPECT_STREQ(buffer, c.buffer);
        // Only non-empty passwords are searched for, because find of an empty string always
        // matches at 0.
        if (c.password[0] != '\0') {
            EXPECT_EQ(err.find(c.password), std::string::npos);
        }
    }
    // Leaves the global record empty for the tests that follow.
    g_bbs_config = bbs_entry{};
}

// The path is the files directory, '/', then a name chosen by kind. Kinds 2 and 9 both give
// quillex.dat, and kinds 3 and 5 both give cache. The directory's 23 characters plus
// "/quillex.ini" make 35, so 36 bytes hold it with its NUL, while 35 bytes give an empty result
// and a WARN line.
TEST(Stubs, FileNamesUnderTheFilesDirectory) {
    linux_set_files_dir("/tmp/qx-files-abcdefghi"); // 23 characters
    const struct {
        int size;
        int kind;
        const char *path;
    } cases[] = {
        {64, 0, "/tmp/qx-files-abcdefghi/quillex.ini"},
        {64, 1, "/tmp/qx-files-abcdefghi/quillex.lst"},
        {64, 2, "/tmp/qx-files-abcdefghi/quillex.dat"},
        {64, 3, "/tmp/qx-files-abcdefghi/cache"},
        {64, 4, "/tmp/qx-files-abcdefghi/ssh_keys.p15"},
        {64, 5, "/tmp/qx-files-abcdefghi/cache"},
        {64, 9, "/tmp/qx-files-abcdefghi/quillex.dat"},
        {36, 0, "/tmp/qx-files-abcdefghi/quillex.ini"}, // exactly fits with its NUL
        // A path cut to the buffer would name another file: nothing is handed back instead.
        {35, 0, ""},
        {16, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " " << c.kind);
        char buffer[80];
        // The 'z' fill makes any write beyond `size` visible to the check below.
        memset(buffer, 'z', sizeof buffer);
        CaptureStderr();
        EXPECT_EQ(get_quillex_filename(buffer, c.size, c.kind, false), buffer);
        std::string err = GetCapturedStderr();
        EXPECT_STREQ(buffer, c.path);
        // buffer[size] is the first byte outside the area handed to the call.
        EXPECT_EQ(buffer[c.size], 'z'); // nothing written past the given size
        if (c.path[0] != '\0') {
            EXPECT_EQ(err, "Quillex-Stubs: get_quillex_filename: type=" + std::to_string(c.kind) +
                               " -> " + c.path + "\n");
        } else {
            // rfind with position 0 checks only that the line begins with this prefix.
            EXPECT_EQ(err.rfind("Quillex-Stubs WARN: get_quillex_filename: ", 0), 0u) << err;
        }
    }
    // A size of 0 writes nothing and returns the buffer, and a null buffer comes back as null.
    char untouched[4] = {'a', 'b', 'c', '\0'};
    EXPECT_EQ(get_quillex_filename(untouched, 0, 0, false), untouched);
    EXPECT_STREQ(untouched, "abc");
    EXPECT_EQ(get_quillex_filename(nullptr, 16, 0, false), nullptr);
    // Clears the files directory so that later tests do not inherit this one.
    g_linux_files_dir[0] = '\0';
}

// Both size queries read g_term_width and g_term_height. get_term_win_size also reports position
// 0,0 and nostatus 1. Null out-pointers are accepted by both.
TEST(Stubs, TerminalSizeForTelnetAndSsh) {
    g_term_width = 132;
    g_term_height = 50;
    int w = 0, h = 0, xp = -1, yp = -1, nostatus = 0;
    get_halcy_size(&w, &h);
    EXPECT_EQ(w, 132);
    EXPECT_EQ(h, 50);
    get_halcy_size(nullptr, nullptr);
    w = h = 0;
    get_term_win_size(&w, &h, &xp, &yp, &nostatus);
    EXPECT_EQ(w, 132);
    EXPECT_EQ(h, 50);
    EXPECT_EQ(xp, 0);
    EXPECT_EQ(yp, 0);
    EXPECT_EQ(nostatus, 1);
    get_term_win_size(nullptr, nullptr, nullptr, nullptr, nullptr);
    // Restores the sizes that other tests expect.
    g_term_width = 80;
    g_term_height = 24;
}

TEST(Stubs, DialogLines) {
    // OSC 800 reaches the bridge through the console's host hooks, filled at init.
    bridge_install_console_hooks();
    // Each call is a lambda with no captures, so it converts to a plain function pointer. The
    // expected text is the whole of what that call writes to standard error; an empty line means
    // the call writes nothing.
    const struct {
        void (*call)();
        const char *line;
    } cases[] = {
        {[] { EXPECT_EQ(stub_pop("Connecting..."), 0); },
         "Quillex-Stubs: dlgkit.pop: Connecting...\n"},
        {[] { EXPECT_EQ(dlgkit.pop(nullptr), 0); }, ""},
        {[] { dlgkitmsg("Title here", "`Body`\n\nnot on standard error"); },
         "Quillex-Stubs WARN: dlgkitmsg: Title here\n"},
        {[] { dlgkitmsg(nullptr, "body only"); }, ""},
        {[] { init_dlgkit(1, 1); }, "Quillex-Stubs: init_dlgkit called (stubbed)\n"},
        {[] { dlgkitbail(); }, "Quillex-Stubs: dlgkit_bail called (stubbed)\n"},
        {[] { load_font_files(); }, "Quillex-Stubs: load_font_files called (stubbed)\n"},
        {[] { play_music(); }, "Quillex-Stubs: play_music called (not implemented on Windows)\n"},
        // Remote text reaches standard error with its control bytes escaped.
        {[] { term_title("a\x1b]0;x\x07z"); }, "Quillex-Stubs: term_title: a\\x1b]0;x\\x07z\n"},
        {[] { term_title(nullptr); }, "Quillex-Stubs: term_title: (null)\n"},
        {[] { android_audio_command("play\x1b[1mx", 9); },
         "Quillex-Stubs: android_audio_command CALLED: len=9 cmd='play\\x1b[1mx'\n"},
        {[] { android_audio_command(nullptr, 0); },
         "Quillex-Stubs: android_audio_command CALLED: len=0 cmd='(null)'\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        CaptureStderr();
        // The call runs inside the capture, so no earlier output mixes into the comparison.
        c.call();
        EXPECT_EQ(GetCapturedStderr(), c.line);
    }
}

// The line reports the full length, 300, but the command text in it stops after 128 characters.
TEST(Stubs, AudioCommandTextIsCutAt128Characters) {
    bridge_install_console_hooks();
    std::string text(300, 'a');
    CaptureStderr();
    android_audio_command(text.c_str(), text.size());
    EXPECT_EQ(GetCapturedStderr(), "Quillex-Stubs: android_audio_command CALLED: len=300 cmd='" +
                                       std::string(128, 'a') + "'\n");
}

// Stubs with no behaviour return fixed values: null pointers, -1 from popup_menu and the serial
// read and write, and 0 from the rest.
TEST(Stubs, FixedValues) {
    EXPECT_EQ(dlgkit.list, nullptr);
    EXPECT_EQ(dlgkit.helpbuf, nullptr);
    EXPECT_STREQ(settings.list_path, "");
    EXPECT_EQ(log_fp, nullptr);
    const char *const levels[8] = {"EMERG",   "ALERT",  "CRIT", "ERR",
                                   "WARNING", "NOTICE", "INFO", "DEBUG"};
    // The eight level names run in order from EMERG at index 0 to DEBUG at index 7.
    for (int i = 0; i < 8; ++i)
        EXPECT_STREQ(log_levels[i], levels[i]);
    EXPECT_EQ(popup_menu(), -1);
    EXPECT_EQ(iniReadBBSList(nullptr, true), nullptr);
    EXPECT_EQ(find_font_id("Codepage 437 English"), 0);
    EXPECT_EQ(serial_open("/dev/ttyS0"), 0);
    EXPECT_EQ(serial_read(nullptr, 1), -1);
    EXPECT_EQ(serial_write("x", 1), -1);
    EXPECT_EQ(rip_parse("!|", 2), 0);
    EXPECT_EQ(vidkit_getpixels(0, 0, 7, 7), nullptr);
    EXPECT_EQ(modem_close(), 0);
    EXPECT_EQ(serial_close(), 0);
    EXPECT_EQ(pty_close(), 0);
}

TEST(Stubs, FontFromTheRemoteGoesToTheConsole) {
    CaptureStderr();
    EXPECT_EQ(setfont_from_bbs(256, 1), 0); // no such font: the console refuses it
    std::string err = GetCapturedStderr();
    // Only the beginning is checked, since what the console writes after the stub's own line is
    // not fixed by this test.
    EXPECT_EQ(err.rfind("Quillex-Stubs: setfont_from_bbs: font_num=256, force=1\n", 0), 0u) << err;
}

} // namespace
