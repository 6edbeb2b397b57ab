// The host channels and the dispatcher through the bridge: a loopback peer plays APC strings,
// quillex_process_data runs them, and the test reads what the peer received back and what each
// host queue holds. Covers the QUARN, WM, Pic and UI tables, the "Quillex:" command table's
// prefix order and answers, the device-attribute answer, and the clear-screen notice.
#include "ext_bridge.h"

#include <sys/stat.h>

using namespace bridge_test;
using namespace ext_test;

namespace {

using V = std::vector<std::string>;

class Channels : public ApcBridge {};

TEST_F(Channels, QuarnQueryAndMessages) {
    // Without a capability text a query gets no answer.
    outcome a = exchange(apc("Vantrel:QUARN;Query"));
    EXPECT_EQ(a.replies, "");
    EXPECT_EQ(a.quarn, V{});

    quillex_quarn_set_modules("mods=3;gpu=1");
    const std::string long_body(8191, 'm');
    outcome b = exchange(apc("Vantrel:QUARN;Query") + apc("Vantrel:QUARN;Query;x") +
                         apc("Vantrel:QUARN;Queryx") + apc("Vantrel:QUARN;") +
                         apc("Vantrel:QUARN;" + long_body) +
                         apc("Vantrel:QUARN;" + long_body + "m") + apc("Vantrel:QUARNx"));
    const std::string info = "\x1b_Vantrel:QUARN;Info;v=1;mods=3;gpu=1\x1b\\";
    EXPECT_EQ(b.replies, info + info);
    EXPECT_EQ(b.quarn, (V{"Queryx", long_body}));

    // The capability text is cut to 511 characters.
    quillex_quarn_set_modules(std::string(600, 'c').c_str());
    outcome c = exchange(apc("Vantrel:QUARN;Query"));
    EXPECT_EQ(c.replies, "\x1b_Vantrel:QUARN;Info;v=1;" + std::string(511, 'c') + "\x1b\\");
}

TEST_F(Channels, WindowManagerChannel) {
    const std::string body = apc("Driftmark:WM;Query") + apc("Driftmark:WM;Queryx") +
                             apc("Driftmark:WM;" + std::string(8191, 'w')) +
                             apc("Driftmark:WM;" + std::string(8192, 'w')) + apc("Driftmark:WM;");
    outcome off = exchange(body);
    EXPECT_EQ(off.replies, "");
    EXPECT_EQ(off.wm, V{});

    quillex_wm_set_enabled(1);
    outcome on = exchange(body);
    EXPECT_EQ(on.replies, "\x1b_Driftmark:WM;Info;v=1;channels=0;framed=1;files=1\x1b\\");
    EXPECT_EQ(on.wm, (V{"Queryx", std::string(8191, 'w')}));

    // Switching the channel off empties its queue.
    playing_peer peer(apc("Driftmark:WM;kept?"));
    ASSERT_TRUE(connect_raw(peer.port()));
    process_until(apc("Driftmark:WM;kept?").size());
    quillex_wm_set_enabled(0);
    EXPECT_EQ(drain(quillex_wm_poll), V{});
}

TEST_F(Channels, PictureChannel) {
    write_file(cache_ + "/a.ppm", "P6 1 1 255\n\x01\x02\x03");
    write_file(cache_ + "/b-1_x.ppm", "x");
    ASSERT_EQ(symlink("a.ppm", (cache_ + "/link.ppm").c_str()), 0);
    ASSERT_EQ(mkdir((cache_ + "/d.ppm").c_str(), 0755), 0);
    const std::string path = cache_ + "/a.ppm";
    struct pic_case {
        std::string body;
        V queued;
    };
    const std::vector<pic_case> cases = {
        {"Show;id=3;name=a.ppm;rect=1,1,10,10", {"Show;id=3;rect=1,1,10,10;path=" + path}},
        {"Show;rect=1,2,1000,1000;id=0;name=a.ppm", {"Show;id=0;rect=1,2,1000,1000;path=" + path}},
        {"Show;name=b-1_x.ppm;id=7;rect=5,5,5,5;id=9",
         {"Show;id=7;rect=5,5,5,5;path=" + cache_ + "/b-1_x.ppm"}},
        {"Show;id=8;name=a.ppm;rect=1,1,10,10", {}},
        {"Show;id=33;name=a.ppm;rect=1,1,10,10", {}},
        {"Show;id=3;name=missing.ppm;rect=1,1,10,10", {}},
        {"Show;id=3;name=link.ppm;rect=1,1,10,10", {}}, // a link is not followed
        {"Show;id=3;name=d.ppm;rect=1,1,10,10", {}},    // not a regular file
        {"Show;id=3;name=../cache/a.ppm;rect=1,1,10,10", {}},
        {"Show;id=3;name=a..ppm;rect=1,1,10,10", {}},
        {"Show;id=3;name=a.ppm;rect=0,1,10,10", {}},
        {"Show;id=3;name=a.ppm;rect=1,1,1001,10", {}},
        {"Show;id=3;name=a.ppm;rect=10,1,9,10", {}},
        {"Show;id=3;name=a.ppm;rect=1,1,10,10,", {}},
        {"Show;id=3;name=a.ppm;rect=1,1,10", {}},
        {"Show;id=3;name=a.ppm", {}},
        {"Hide;id=5", {"Hide;id=5"}},
        {"Hide;id=x", {}},
        {"HideAll", {"HideAll"}},
        {"Unknown;id=1", {}},
        {"", {}},
        {"Show;id=3;name=a.ppm;rect=1,1,10,10;" + std::string(500, 'p'), {}},
    };
    for (const auto &c : cases) {
        outcome o = exchange(apc("Vantrel:Pic;" + c.body));
        EXPECT_EQ(o.pic, c.queued) << c.body;
        EXPECT_EQ(o.replies, "") << c.body;
    }
    // Two HideAll in a row queue one; a clear screen after a Show queues one more, and a second
    // clear nothing.
    outcome o = exchange(apc("Vantrel:Pic;HideAll") + apc("Vantrel:Pic;HideAll") +
                         apc("Vantrel:Pic;Show;id=1;name=a.ppm;rect=1,1,2,2") + "\x1b[2J" +
                         "\x1b[2J" + apc("Vantrel:Pic;Hide;id=1") + "\x1b[2J");
    EXPECT_EQ(o.pic, (V{"HideAll", "Show;id=1;rect=1,1,2,2;path=" + path, "HideAll", "Hide;id=1"}));
}

TEST_F(Channels, PictureQueueLosesTheNewestWhenFull) {
    std::string bytes;
    for (int i = 0; i < 257; ++i)
        bytes += apc("Vantrel:Pic;Hide;id=" + std::to_string(i % 8));
    outcome o = exchange(bytes);
    ASSERT_EQ(o.pic.size(), 256u);
    EXPECT_EQ(o.pic.front(), "Hide;id=0");
    EXPECT_EQ(o.pic.back(), "Hide;id=" + std::to_string(255 % 8));
}

TEST_F(Channels, UserInterfaceChannel) {
    write_file(cache_ + "/hdr.bin", "header");
    const std::string path = cache_ + "/hdr.bin";
    struct ui_case {
        std::string body;
        V queued;
    };
    const std::vector<ui_case> cases = {
        {"Menu", {"Menu"}},
        {"Menu;b64=QUJD;hdr=hdr.bin", {"Menu;b64=QUJD;path=" + path}},
        {"Menu;hdr=hdr.bin;other=1;b64=", {"Menu;b64=;path=" + path}},
        {"Menu;b64=QU+/=;b64=bad value", {"Menu;b64=QU+/="}},
        {"Menu;b64=QU JD", {}},
        {"Menu;hdr=nothere.bin", {"Menu"}},
        {"Menu;hdr=../x", {"Menu"}},
        {"Abcdefghijklmnop", {"Abcdefghijklmnop"}},
        {"Abcdefghijklmnopq", {}},
        {"Menu1", {}},
        {"", {}},
        {";b64=QQ", {}},
        {"Big;b64=" + std::string(8192 - 8, 'A'), {"Big;b64=" + std::string(8192 - 8, 'A')}},
        {"Big;b64=" + std::string(8192 - 7, 'A'), {}},
    };
    for (const auto &c : cases) {
        outcome o = exchange(apc("Driftmark:UI;" + c.body));
        EXPECT_EQ(o.ui, c.queued) << c.body.substr(0, 40);
    }
    // With 256 waiting, a new message pushes out the oldest.
    std::string bytes;
    for (int i = 0; i < 257; ++i)
        bytes += apc("Driftmark:UI;N;b64=" + std::to_string(i));
    outcome o = exchange(bytes);
    ASSERT_EQ(o.ui.size(), 256u);
    EXPECT_EQ(o.ui.front(), "N;b64=1");
    EXPECT_EQ(o.ui.back(), "N;b64=256");
}

TEST_F(Channels, CommandTableOrderAndAnswers) {
    write_file(cache_ + "/f.txt", "abc");
    const std::string list_abc =
        "\x1b_Quillex:C;L\nf.txt\t900150983cd24fb0d6963f7d28e17f72\n\x1b\\";
    struct cmd_case {
        std::string text;
        std::string replies;
    };
    const bool jxl = apc_image_jxl_supported();
    const std::vector<cmd_case> cases = {
        {"Quillex:C;L", list_abc},
        {"Quillex:C;L;", list_abc},
        {"Quillex:C;L;*.txt", list_abc},
        {"Quillex:C;Lx", ""},
        {"Quillex:C;Loadfoo;x", ""}, // reaches the list through the prefix order: no reply
        {"Quillex:C;L;../*", "\x1b_Quillex:C;L\n\x1b\\"},
        {"Quillex:Q;JXL", jxl ? "\x1b[=1;1-n" : ""},
        {"Quillex:Q;libsndfile", "\x1b[=7;100;0n"}, // audio is off
        {"Quillex:Q;other", ""},
        {"Quillex:Z;", ""},
        {"quillex:C;L", ""},
        {"Other:C;L", ""},
    };
    for (const auto &c : cases) {
        outcome o = exchange(apc(c.text));
        EXPECT_EQ(o.replies, c.replies) << c.text;
    }
    // The engine's device-attribute answer is the extensions' one.
    outcome da = exchange("\x1b[c");
    EXPECT_EQ(da.replies, "\x1b[=72;97;108;99;121;1;332c");
}

// The engine's reports and the extensions' answers reach the remote in the order it asked for
// them, within one batch and one call of the engine: a device-attribute query, a feature query, a
// status query, a list, a cursor report.
TEST_F(Channels, RepliesKeepTheRemotesOrder) {
    write_file(cache_ + "/f.txt", "abc");
    outcome o = exchange("\x1b[c" + apc("Quillex:Q;libsndfile") + "\x1b[5n" + apc("Quillex:C;L") +
                         "\x1b[6n");
    EXPECT_EQ(o.replies, "\x1b[=72;97;108;99;121;1;332c"
                         "\x1b[=7;100;0n"
                         "\x1b[0n"
                         "\x1b_Quillex:C;L\nf.txt\t900150983cd24fb0d6963f7d28e17f72\n\x1b\\"
                         "\x1b[1;1R");
}

TEST_F(Channels, ListAnswersEmptyWithTheCacheOff) {
    quillex_set_apc_cache_dir(nullptr);
    EXPECT_EQ(exchange(apc("Quillex:C;L")).replies, "\x1b_Quillex:C;L\n\x1b\\");
    quillex_set_apc_cache_dir("relative/path");
    EXPECT_EQ(exchange(apc("Quillex:C;L")).replies, "\x1b_Quillex:C;L\n\x1b\\");
}

TEST_F(Channels, DisconnectEmptiesTheQueuesButKeepsTheCapabilities) {
    quillex_quarn_set_modules("c=1");
    quillex_wm_set_enabled(1);
    write_file(cache_ + "/a.ppm", "x");
    const std::string bytes = apc("Vantrel:QUARN;m") + frame("module") + apc("Driftmark:WM;w") +
                              apc("Vantrel:Pic;Show;id=1;name=a.ppm;rect=1,1,1,1") +
                              apc("Driftmark:UI;U") + k_opener + "partial";
    {
        playing_peer peer(bytes);
        ASSERT_TRUE(connect_raw(peer.port()));
        process_until(bytes.size());
        quillex_disconnect();
    }
    EXPECT_EQ(drain(quillex_quarn_poll), V{});
    EXPECT_EQ(drain(quillex_wm_poll), V{});
    EXPECT_EQ(drain(quillex_pic_poll), V{});
    EXPECT_EQ(drain(quillex_ui_poll), V{});
    // The partial frame is gone, the capability text stays, and a clear screen after the reset
    // hides nothing (no picture is shown any more).
    outcome o = exchange("\x1b[2Jtext" + apc("Vantrel:QUARN;Query"));
    EXPECT_EQ(o.replies, "\x1b_Vantrel:QUARN;Info;v=1;c=1\x1b\\");
    EXPECT_EQ(o.pic, V{});
    EXPECT_EQ(screen_row(1, 4), "text");
}

} // namespace
