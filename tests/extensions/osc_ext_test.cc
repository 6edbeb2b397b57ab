// The OSC extensions: titles, clipboard, notifications, the Link and Caps APC strings, and the
// link map kept in step with what an engine prints, scrolls and clears; then real emitters of
// hyperlinks (gcc's diagnostics, ls) replayed through the bridge behind a pseudo-terminal.
#include "ext_bridge.h"

#include <ctime>
#include <string>
#include <vector>

#include "bridge/hostile_streams.h"
#include "console/halcy_internal.h"
#include "quillexcore/vidkit.h"

using namespace ext_test;

namespace {

void osc(const std::string &text) { osc_ext_handle_osc(nullptr, text.data(), text.size()); }

void apc_text(const std::string &text) {
    EXPECT_TRUE(osc_ext_apc_handler(text.data(), text.size())) << text;
}

std::string poll_title() {
    char buf[256];
    int n = quillex_osc_poll_title(buf, sizeof buf);
    return n < 0 ? "<none>" : std::string(buf, size_t(n));
}

std::string poll_clip() {
    std::vector<char> buf(70000);
    int n = quillex_osc_poll_clipboard(buf.data(), int(buf.size()));
    return n <= 0 ? "<none>" : std::string(buf.data(), size_t(n));
}

std::string b64(const std::string &bytes) {
    static const char *t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                     uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6)
            out += t[(v >> s) & 63];
    }
    if (bytes.size() - i == 1) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        out += std::string{t[v >> 18], t[(v >> 12) & 63]} + "==";
    } else if (bytes.size() - i == 2) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += std::string{t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63]} + "=";
    }
    return out;
}

class OscExt : public ::testing::Test {
  protected:
    void SetUp() override {
        osc_ext_session_reset();
        quillex_osc_set_info(nullptr);
    }
    void TearDown() override { osc_ext_session_reset(); }
};

TEST_F(OscExt, TitleTable) {
    const std::string long_ascii(200, 'a');
    // 127 ASCII bytes and then a two-byte letter: the letter would be cut at 128, so it goes.
    const std::string cut_utf8 = std::string(127, 'b') + "\xc3\xa9" + "tail";
    struct {
        const char *name;
        std::string text, want;
    } cases[] = {
        {"OSC 0", "0;Hello", "Hello"},
        {"OSC 2", "2;World", "World"},
        {"OSC 1 is not a title", "1;Icon", "<none>"},
        {"no semicolon", "2", "<none>"},
        {"tab becomes a space, controls go", "2;a\tb\x1b[31mc\x07\x7f", "a b[31mc"},
        {"C1 controls as UTF-8 go whole",
         "2;x\xc2\x9b"
         "1;y\xc2\xa0z",
         "x1;y\xc2\xa0z"},
        {"spaces trimmed", "2;   mid  dle   ", "mid  dle"},
        {"only controls", "2;\x01\x02", ""},
        {"bounded to 128", "2;" + long_ascii, long_ascii.substr(0, 128)},
        {"no cut UTF-8 sequence", "2;" + cut_utf8, std::string(127, 'b')},
        {"a complete sequence at the end stays when nothing follows",
         "2;" + std::string(126, 'c') + "\xc3\xa9", std::string(126, 'c') + "\xc3\xa9"},
    };
    for (const auto &c : cases) {
        osc_ext_session_reset();
        osc(c.text);
        EXPECT_EQ(poll_title(), c.want) << c.name;
    }
    // Newest wins; a pending empty title reads as 0; none pending as -1; a small buffer cuts.
    osc("2;first");
    osc("2;second");
    char small[4];
    EXPECT_EQ(quillex_osc_poll_title(small, sizeof small), 3);
    EXPECT_STREQ(small, "sec");
    EXPECT_EQ(quillex_osc_poll_title(small, sizeof small), -1);
    osc("2;");
    EXPECT_EQ(quillex_osc_poll_title(nullptr, 10), -1);
    EXPECT_EQ(quillex_osc_poll_title(small, sizeof small), 0);
}

TEST_F(OscExt, ClipboardTable) {
    const std::string big(65537, 'x');
    struct {
        const char *name;
        std::string text, want;
    } cases[] = {
        {"plain", "52;c;" + b64("hello"), "hello"},
        {"selection ignored", "52;;" + b64("two\nlines\r\n"), "two\nlines\r\n"},
        {"no padding", "52;c;aGk", "hi"},
        {"read request ignored", "52;c;?", "<none>"},
        {"empty", "52;c;", "<none>"},
        {"no selection separator", "52;aGk", "<none>"},
        {"padding inside", "52;c;aG=k", "<none>"},
        {"three pads", "52;c;aGk===", "<none>"},
        {"one leftover character", "52;c;aGkxQ", "<none>"},
        {"not Base64", "52;c;aGk*", "<none>"},
        {"only NUL bytes", "52;c;" + b64(std::string(5, '\0')), "<none>"},
        {"NUL removed", "52;c;" + b64(std::string("a\0b", 3)), "ab"},
        {"escape sequences cannot reach a paste", "52;c;" + b64("ls\x1b[201~\x07rm\tx"),
         "ls[201~rm\tx"},
        {"65536 bytes", "52;c;" + b64(big.substr(1)), big.substr(1)},
        {"65537 bytes", "52;c;" + b64(big), "<none>"},
        {"longer than 87388 characters", "52;c;" + std::string(87392, 'A'), "<none>"},
    };
    for (const auto &c : cases) {
        osc_ext_session_reset();
        osc(c.text);
        EXPECT_EQ(poll_clip(), c.want) << c.name;
    }
    osc("52;c;" + b64("keep me"));
    char small[4];
    EXPECT_EQ(quillex_osc_poll_clipboard(small, sizeof small), -1);
    EXPECT_EQ(quillex_osc_poll_clipboard(nullptr, 100), -1);
    EXPECT_EQ(poll_clip(), "keep me") << "a short buffer keeps the item";
    EXPECT_EQ(quillex_osc_poll_clipboard(small, sizeof small), 0);
}

TEST_F(OscExt, NotificationTable) {
    struct {
        const char *name;
        std::string text;
        int got;
        std::string title, body;
    } cases[] = {
        {"title and body", "777;notify;Mail;You have 2 new; really", 1, "Mail",
         "You have 2 new; really"},
        {"title only", "777;notify;Ping", 1, "Ping", ""},
        {"body only", "777;notify;;\x1b body", 1, "", "body"},
        {"both empty", "777;notify; ;\x01", 0, "", ""},
        {"empty title without body", "777;notify;", 0, "", ""},
        {"other verb", "777;preexec;x", 0, "", ""},
        {"bounded", "777;notify;" + std::string(100, 't') + ";" + std::string(300, 'b'), 1,
         std::string(64, 't'), std::string(256, 'b')},
    };
    for (const auto &c : cases) {
        osc_ext_session_reset();
        osc(c.text);
        char title[80], body[300];
        EXPECT_EQ(quillex_osc_poll_notify(title, sizeof title, body, sizeof body), c.got) << c.name;
        if (c.got == 1) {
            EXPECT_EQ(std::string(title), c.title) << c.name;
            EXPECT_EQ(std::string(body), c.body) << c.name;
        }
    }
    // Four held, the oldest dropped; small buffers truncate.
    for (int i = 1; i <= 6; ++i)
        osc("777;notify;n" + std::to_string(i) + ";body" + std::to_string(i));
    char title[3], body[80];
    EXPECT_EQ(quillex_osc_poll_notify(nullptr, 3, body, 80), 0);
    EXPECT_EQ(quillex_osc_poll_notify(title, 0, body, 80), 0);
    std::vector<std::string> got;
    while (quillex_osc_poll_notify(title, sizeof title, body, sizeof body) == 1)
        got.push_back(std::string(title) + "/" + body);
    EXPECT_EQ(got, (std::vector<std::string>{"n3/body3", "n4/body4", "n5/body5", "n6/body6"}));
}

std::pair<int, std::string> poll_link(int size = 4096) {
    std::vector<char> buf(static_cast<size_t>(size));
    int verb = quillex_osc_poll_link(buf.data(), size);
    return {verb, verb > 0 ? std::string(buf.data()) : ""};
}

TEST_F(OscExt, LinkRequestTable) {
    const std::string token = "0123456789ABCDEFGHJKMNPQRS"; // 26 of the Crockford alphabet
    struct {
        const char *name;
        std::string text;
        int verb;
        std::string lines;
    } cases[] = {
        {"open", "Open;kind=door;token=" + token, 1, "kind=door\ntoken=" + token},
        {"raise without token", "Raise;kind=game_1", 2, "kind=game_1"},
        {"open without token", "Open;kind=door", 0, ""},
        {"token holding I", "Open;kind=door;token=I123456789ABCDEFGHJKMNPQRS", 0, ""},
        {"token of lower case", "Open;kind=door;token=0123456789abcdefghjkmnpqrs", 0, ""},
        {"token of 25", "Raise;kind=door;token=" + token.substr(1), 0, ""},
        {"raise token decoding to a line break", "Raise;kind=x;token=%0Akind=evil%0A012345678901",
         0, ""},
        {"raise token of other characters", "Raise;kind=x;token=abcdefghijklmnopqrstuvwxyz", 2,
         "kind=x\ntoken=abcdefghijklmnopqrstuvwxyz"},
        {"no kind", "Raise;title=x", 0, ""},
        {"kind of 17", "Raise;kind=abcdefghijklmnopq", 0, ""},
        {"kind upper case", "Raise;kind=Door", 0, ""},
        {"unknown verb", "Close;kind=x", 0, ""},
        {"17-character key skipped", "Raise;kind=k;abcdefghijklmnopq=1;b=2", 2, "kind=k\nb=2"},
        {"bad key characters skipped", "Raise;kind=k;Ab=1;=2;noeq;c-d=3;e=4", 2, "kind=k\ne=4"},
        {"percent decoding", "Raise;kind=k;title=a%20b%zz%4;url=%41%62", 2,
         "kind=k\ntitle=a b%zz%4\nurl=Ab"},
        {"values cleaned of controls", "Raise;kind=k;title=%1B[2Jx%0Dy", 2, "kind=k\ntitle=[2Jxy"},
        {"title bounded to 64", "Raise;kind=k;title=" + std::string(70, 'x'), 2,
         "kind=k\ntitle=" + std::string(64, 'x')},
        {"other values bounded to 128", "Raise;kind=k;v=" + std::string(600, 'y'), 2,
         "kind=k\nv=" + std::string(128, 'y')},
        {"a repeated key replaces", "Raise;kind=a;x=1;kind=b", 2, "kind=b\nx=1"},
    };
    for (const auto &c : cases) {
        osc_ext_session_reset();
        apc_text("Driftmark:Link;" + c.text);
        auto got = poll_link();
        EXPECT_EQ(got.first, c.verb) << c.name;
        EXPECT_EQ(got.second, c.lines) << c.name;
    }
    // Sixteen entries at most; further new keys skipped, known keys still replaced.
    std::string many = "Driftmark:Link;Raise;kind=k";
    for (int i = 0; i < 20; ++i)
        many += ";k" + std::to_string(i) + "=" + std::to_string(i);
    many += ";kind=last";
    apc_text(many);
    auto got = poll_link();
    EXPECT_EQ(got.first, 2);
    EXPECT_EQ(std::count(got.second.begin(), got.second.end(), '\n'), 15);
    EXPECT_EQ(got.second.substr(0, 10), "kind=last\n");
    EXPECT_NE(got.second.find("k14=14"), std::string::npos);
    EXPECT_EQ(got.second.find("k15="), std::string::npos);
    // Other prefixes are not the link's.
    EXPECT_FALSE(osc_ext_apc_handler("Driftmark:Lin", 13));
    EXPECT_FALSE(osc_ext_apc_handler("Driftmark:WM;Hello;x", 20));
    EXPECT_FALSE(osc_ext_apc_handler(nullptr, 20));
}

TEST_F(OscExt, LinkQueueKeepsFourAndAShortBufferKeepsTheRequest) {
    for (int i = 1; i <= 5; ++i)
        apc_text("Driftmark:Link;Raise;kind=k" + std::to_string(i));
    EXPECT_EQ(poll_link(5).first, -1);
    EXPECT_EQ(poll_link(7).first, -1) << "kind=k2 needs 8 bytes with its NUL";
    char none[1];
    EXPECT_EQ(quillex_osc_poll_link(none, 0), 0);
    EXPECT_EQ(quillex_osc_poll_link(nullptr, 100), 0);
    std::vector<std::string> got;
    for (auto r = poll_link(9); r.first > 0; r = poll_link(9))
        got.push_back(r.second);
    EXPECT_EQ(got, (std::vector<std::string>{"kind=k2", "kind=k3", "kind=k4", "kind=k5"}));
}

// An engine of its own (no bridge) with the OSC hooks attached, for the link map.
// A row of 40 columns as the link-map tests give it: L for a linked cell (the 1-based column
// spans given), '.' for the others.
std::string marks(std::initializer_list<std::pair<int, int>> spans) {
    std::string s(40, '.');
    for (const auto &[from, to] : spans)
        for (int col = from; col <= to; ++col)
            s[size_t(col - 1)] = 'L';
    return s;
}

class LinkMap : public OscExt {
  protected:
    void SetUp() override {
        OscExt::SetUp();
        quillex_destroy();
        ASSERT_EQ(initvidkit(0), 0);
        scrollback_.resize(size_t(132) * 100);
        engine_ = halcy_init(25, 80, 1, 1, 100, 132, scrollback_.data(), 0);
        ASSERT_NE(engine_, nullptr);
        halcy_start(engine_);
        osc_ext_attach(engine_);
    }
    void TearDown() override {
        if (engine_ != nullptr)
            halcy_end(engine_, 0);
        OscExt::TearDown();
    }
    void write(const std::string &bytes) {
        char reply[256];
        int speed = -1;
        halcy_write(engine_, bytes.data(), int(bytes.size()), reply, sizeof reply, &speed);
    }
    static std::string link_at(int col, int row, int ch = -1, int *start = nullptr,
                               int *end = nullptr) {
        char buf[4096];
        int n = quillex_osc_link_at(col, row, ch, buf, sizeof buf, start, end);
        return n > 0 ? std::string(buf, size_t(n)) : std::to_string(n);
    }
    static std::string open(const std::string &uri) { return "\x1b]8;;" + uri + "\x1b\\"; }
    static std::string close() { return "\x1b]8;;\x07"; }
    std::vector<screen_cell> scrollback_;
    halcy_state *engine_ = nullptr;
};

TEST_F(LinkMap, PrintedTextCarriesItsLink) {
    EXPECT_EQ(quillex_osc_links_active(), 0);
    write("ab" + open("https://example.org/a") + "LINK" + close() + " cd");
    EXPECT_EQ(quillex_osc_links_active(), 1);
    int start = -1, end = -1;
    EXPECT_EQ(link_at(3, 0, 'I', &start, &end), "https://example.org/a");
    EXPECT_EQ(start, 2);
    EXPECT_EQ(end, 5);
    EXPECT_EQ(link_at(1, 0), "0");
    EXPECT_EQ(link_at(6, 0), "0");
    EXPECT_EQ(link_at(3, 0, 'Z'), "0") << "the cell holds another byte than the host shows";
    EXPECT_EQ(link_at(-1, 0), "0");
    EXPECT_EQ(link_at(512, 0), "0");
    EXPECT_EQ(link_at(0, 256), "0");
    char small[8];
    start = end = -1;
    EXPECT_EQ(quillex_osc_link_at(2, 0, -1, small, sizeof small, &start, &end), -1);
    EXPECT_EQ(start, 2);
    EXPECT_EQ(end, 5);
    EXPECT_EQ(quillex_osc_link_at(2, 0, -1, nullptr, 0, nullptr, nullptr), -1);
    // Text printed over a link cell while no link is open carries none.
    write("\x1b[1;4HZ");
    EXPECT_EQ(link_at(3, 0), "0");
    EXPECT_EQ(link_at(2, 0, -1, &start, &end), "https://example.org/a");
    EXPECT_EQ(end, 2);
}

TEST_F(LinkMap, SchemeTable) {
    const std::string longest = "https://x/" + std::string(2038, 'p');
    struct {
        std::string uri;
        bool accepted;
    } cases[] = {
        {"http://a", true},
        {"HTTPS://EXAMPLE.COM/X", true},
        {"telnet://bbs.example:23", true},
        {"SsH://host", true},
        {"mailto:sysop@example.org", true},
        {longest, true},
        {longest + "q", false},
        {"ftp://example.org/f", false},
        {"https://", false},
        {"mailto:", false},
        {"http://a b", false},
        {"http://a\x7f", false},
        {"http://\xc3\xa9", false},
        {"http://a;b", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https:/one-slash", false},
    };
    int row = 0;
    for (const auto &c : cases) {
        // A good link is open when each case arrives: a refused URI must close it.
        // The URI goes to the handler as the engine passes it (the engine itself drops OSC
        // strings holding some of these bytes before they arrive).
        write("\x1b[" + std::to_string(row + 1) + ";1H" + open("http://open.example/") + "o");
        const std::string text = "8;id=7;" + c.uri;
        osc_ext_handle_osc(engine_, text.data(), text.size());
        write("X" + close());
        EXPECT_EQ(link_at(1, row), c.accepted ? c.uri : "0") << c.uri;
        EXPECT_EQ(link_at(0, row), "http://open.example/");
        row = (row + 1) % 24;
    }
}

TEST_F(LinkMap, IdsAreReusedAndRecycled) {
    // The same URI again continues the same link: one run across both pieces.
    write(open("http://same/") + "ab" + close() + open("http://same/") + "cd" + close());
    int start = -1, end = -1;
    EXPECT_EQ(link_at(0, 0, -1, &start, &end), "http://same/");
    EXPECT_EQ(end, 3);
    write("\r\n" + open("http://a/") + "ab" + open("http://b/") + "cd" + close());
    EXPECT_EQ(link_at(0, 1, -1, &start, &end), "http://a/");
    EXPECT_EQ(end, 1);
    // Id 1 is http://same/; 1021 further new URIs take ids 4..1023 (a and b hold 2 and 3), the
    // next new one takes id 1 again and the cells of the old id-1 link lose it.
    for (int i = 0; i < 1020; ++i)
        write(open("http://n" + std::to_string(i) + "/"));
    EXPECT_EQ(link_at(0, 0), "http://same/");
    write(open("http://n1020/"));
    EXPECT_EQ(link_at(0, 0), "0");
    EXPECT_EQ(link_at(0, 1), "http://a/");
    write("\r\nZ" + close());
    EXPECT_EQ(link_at(0, 2), "http://n1020/");
}

// Opening a link again continues the last link's run only for exactly its URI; URIs that match
// it in length, or all but their last byte, or everywhere but their first byte, are others.
TEST_F(LinkMap, OnlyTheLastUriExactlyContinuesItsLink) {
    const std::string first = "http://bbs.example/line/0";
    struct {
        const char *what;
        std::string second;
        int end; // where the run from column 0 ends
    } cases[] = {
        {"the same URI", first, 3},
        {"the last byte differs", "http://bbs.example/line/1", 1},
        {"the first byte differs", "Http://bbs.example/line/0", 1},
        {"a byte in the middle differs", "http://bbs.exbmple/line/0", 1},
        {"one byte longer", first + "0", 1},
        {"one byte shorter", "http://bbs.example/line/", 1},
        {"the same length, nothing alike", "mailto:abcdefghijklmnopqr", 1},
    };
    for (const auto &c : cases) {
        osc_ext_session_reset();
        write("\x1b[2J\x1b[H");
        osc_ext_attach(engine_);
        write(open(first) + "ab" + open(c.second) + "cd" + close());
        int start = -1, end = -1;
        EXPECT_EQ(link_at(0, 0, 'a', &start, &end), first) << c.what;
        EXPECT_EQ(end, c.end) << c.what;
        EXPECT_EQ(link_at(3, 0, 'd', &start, &end), c.second) << c.what;
        EXPECT_EQ(start, c.end == 3 ? 0 : 2) << c.what;
    }
    // Only the link opened last is continued: a URI seen before another one opens a new run.
    osc_ext_session_reset();
    write("\x1b[2J\x1b[H");
    osc_ext_attach(engine_);
    write(open(first) + "ab" + open("http://other/") + "cd" + open(first) + "ef" + close());
    int start = -1, end = -1;
    EXPECT_EQ(link_at(4, 0, 'e', &start, &end), first);
    EXPECT_EQ(start, 4);
    EXPECT_EQ(link_at(0, 0, 'a', &start, &end), first);
    EXPECT_EQ(end, 1);
}

// The OSC handler reads the length it is given and nothing after it: the engine hands it text
// that lies in its input, where the next bytes are whatever follows the string.
TEST_F(LinkMap, HandlerReadsOnlyTheLengthItIsGiven) {
    const std::string hi = b64("hi"); // twice over it is no longer Base64
    struct {
        const char *what;
        std::string text; // the handler is given all but the last `after` bytes
        size_t after;
        std::string link, title, clip, note; // link under the next cell; what the polls give
    } cases[] = {
        {"a link's URI", "8;;http://a/bcdef", 4, "http://a/b", "<none>", "<none>", ""},
        {"a close followed by a URI", "8;;http://x/", 9, "0", "<none>", "<none>", ""},
        {"a close with parameters followed by a URI", "8;id=1;http://x/", 9, "0", "<none>",
         "<none>", ""},
        {"a title", "0;TitleXYZ", 3, "http://before/", "Title", "<none>", ""},
        {"a clipboard", "52;c;" + hi + hi, hi.size(), "http://before/", "<none>", "hi", ""},
        {"a notification", "777;notify;T;Body", 3, "http://before/", "<none>", "<none>", "T/B"},
    };
    for (const auto &c : cases) {
        osc_ext_session_reset();
        write("\x1b[2J\x1b[H");
        osc_ext_attach(engine_);
        write(open("http://before/"));
        const std::vector<char> text(c.text.begin(), c.text.end()); // no NUL after it
        osc_ext_handle_osc(engine_, text.data(), text.size() - c.after);
        write("L" + close());
        EXPECT_EQ(link_at(0, 0, 'L'), c.link) << c.what;
        EXPECT_EQ(poll_title(), c.title) << c.what;
        EXPECT_EQ(poll_clip(), c.clip) << c.what;
        char title[80] = "", body[80] = "";
        const int got = quillex_osc_poll_notify(title, sizeof title, body, sizeof body);
        EXPECT_EQ(got == 1 ? std::string(title) + "/" + body : "", c.note) << c.what;
    }
}

// A recycled id loses every cell that still carries it, wherever scrolling has moved the cells,
// and only those.
TEST_F(LinkMap, RecycledIdFindsItsCellsAfterScrolling) {
    write("\x1b[24;1H" + open("http://first/") + "AB" + close() + "\r\n\r\n");
    EXPECT_EQ(link_at(0, 22, 'A'), "http://first/");
    write("\x1b[1;1H" + open("http://second/") + "CD" + close() + "\x1b[2;1H\x1b[2K");
    write("\x1b[25;1H\r\n"); // row 1 (with id 2) scrolls out at the top
    for (int i = 0; i < 1021; ++i)
        write(open("http://n" + std::to_string(i) + "/"));
    write(close());
    EXPECT_EQ(link_at(0, 21, 'A'), "http://first/");
    write(open("http://again/") + close()); // takes id 1 again
    EXPECT_EQ(link_at(0, 21), "0");
    EXPECT_EQ(link_at(1, 21), "0");
    write("\x1b[10;1H" + open("http://third/") + "E" + close()); // id 2, whose cells are gone
    EXPECT_EQ(link_at(0, 9, 'E'), "http://third/");
}

TEST_F(LinkMap, ScrollAndClearKeepTheMapInStep) {
    write("\x1b[25;1H" + open("http://bottom/") + "BOT" + close());
    EXPECT_EQ(link_at(0, 24), "http://bottom/");
    write("\r\n");
    EXPECT_EQ(link_at(0, 23, 'B'), "http://bottom/") << "moved up with its row";
    EXPECT_EQ(link_at(0, 24), "0") << "the new bottom row is clear";
    write("\x1b[1;1H\x1bM"); // reverse index at the top scrolls down
    EXPECT_EQ(link_at(0, 24, 'B'), "http://bottom/");
    EXPECT_EQ(link_at(0, 23), "0");
    write("\x1b[25;2H\x1b[79P"); // deleting the rest of the line clears its cells
    EXPECT_EQ(link_at(0, 24), "http://bottom/");
    EXPECT_EQ(link_at(1, 24), "0") << "cleared";
    write("\x1b[2J");
    EXPECT_EQ(link_at(0, 24), "0");
}

// The link map as the host can read it for every cell of the 80x25 screen: the URI and run under
// the cell and the byte recorded there (found by asking with the byte the screen shows there,
// then with each byte).
std::vector<std::string> map_snapshot() {
    std::vector<uint8_t> screen(80 * 25 * 2);
    if (vidkit_gettext(1, 1, 80, 25, screen.data()) == 0)
        screen.assign(screen.size(), 0);
    std::vector<std::string> out;
    for (int row = 0; row < 25; ++row) {
        for (int col = 0; col < 80; ++col) {
            char uri[4096];
            int start = -1, end = -1;
            const int n = quillex_osc_link_at(col, row, -1, uri, sizeof uri, &start, &end);
            if (n == 0)
                continue;
            int stored = -1;
            const int shown = screen[size_t(row * 80 + col) * 2];
            if (quillex_osc_link_at(col, row, shown, nullptr, 0, nullptr, nullptr) != 0)
                stored = shown;
            for (int ch = 0; ch < 256 && stored < 0; ++ch)
                if (quillex_osc_link_at(col, row, ch, nullptr, 0, nullptr, nullptr) != 0)
                    stored = ch;
            out.push_back(std::to_string(col) + "," + std::to_string(row) + " " +
                          (n > 0 ? std::string(uri, size_t(n)) : "?") + " " +
                          std::to_string(start) + "-" + std::to_string(end) + " byte " +
                          std::to_string(stored));
        }
    }
    return out;
}

// Text arriving whole is printed in runs, text arriving a byte per write one cell at a time; the
// map must come out the same, across wraps, scrolls, margins and links changing mid-line.
TEST_F(LinkMap, MapIsTheSameWhetherTextArrivesWholeOrByteByByte) {
    std::string long_text;
    for (int i = 0; i < 230; ++i)
        long_text += char('a' + i % 26);
    std::string scrolling;
    for (int i = 0; i < 30; ++i)
        scrolling += "line" + std::to_string(i) + " " + open("http://l/" + std::to_string(i % 3)) +
                     "linked text " + std::to_string(i) + close() + " after\r\n";
    std::string sgr_heavy;
    for (int i = 0; i < 300; ++i)
        sgr_heavy += "\x1b[" + std::to_string(30 + i % 8) + ";1m" + char(0xB0 + i % 3) +
                     (i % 37 == 0 ? open("https://art/" + std::to_string(i)) : "") +
                     (i % 53 == 0 ? close() : "");
    // Runs apart from each other (each its own change of the map) and bytes of linked text, more
    // of either in one write than the map is given at once.
    std::string apart;
    for (int i = 0; i < 700; ++i)
        apart += "r\x1b[C";
    std::string full_rows;
    for (int i = 0; i < 250; ++i)
        full_rows += open("http://rows/" + std::to_string(i % 5)) +
                     std::string(80, char('A' + i % 26)) + close();
    struct {
        const char *what;
        std::string bytes;
        int col, row; // a cell the link must cover afterwards
        std::string uri;
    } cases[] = {
        {"a link wrapping over three rows",
         "\x1b[1;70Hxy" + open("http://wrap/") + long_text + close(), 5, 2, "http://wrap/"},
        {"lines scrolling off the bottom", scrolling, 7, 23, "http://l/2"},
        {"delayed wrap at the last column",
         "\x1b[=4h\x1b[3;75H" + open("http://delayed/") + long_text.substr(0, 12) + close(), 2, 3,
         "http://delayed/"},
        {"left, right, top and bottom margins",
         "\x1b[?69h\x1b[5;10r\x1b[20;50s\x1b[10;20H" + open("http://margins/") + long_text +
             close(),
         19, 8, "http://margins/"},
        {"a scroll inside left and right margins leaves a link right of them in place",
         "\x1b[1;70H" + open("http://right/") + "far" + close() + "\x1b[?69h\x1b[1;40s\x1b[25;1H" +
             open("http://left/") + "x\n\ny\n" + close(),
         69, 0, "http://right/"},
        {"origin mode inside the margins",
         "\x1b[?69h\x1b[5;12r\x1b[11;40s\x1b[?6h\x1b[2;3H" + open("mailto:a@b") + long_text +
             close(),
         12, 5, "mailto:a@b"},
        {"links changing mid-line, overprinted by CR, BS and TAB",
         open("http://one/") + "aaaa" + open("http://two/") + "bbbb" + close() + "\rXY\b\bZ\t" +
             open("http://three/") + "cc",
         9, 0, "http://three/"},
        {"an attribute change before every character", "\x1b[4;1H" + sgr_heavy, 40, 3,
         "https://art/37"},
        {"more runs apart in one write than the map is given at once",
         open("http://apart/") + apart + close(), 2, 0, "http://apart/"},
        {"more linked bytes in one write than the map is given at once", full_rows, 79, 23,
         "http://rows/4"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> maps[3];
        const size_t pieces[] = {c.bytes.size(), 1, 7};
        for (int k = 0; k < 3; ++k) {
            osc_ext_session_reset();
            halcy_reset(engine_);
            write("\x1b[2J\x1b[H");
            osc_ext_attach(engine_);
            for (size_t o = 0; o < c.bytes.size(); o += pieces[k])
                write(c.bytes.substr(o, pieces[k]));
            maps[k] = map_snapshot();
            EXPECT_EQ(link_at(c.col, c.row), c.uri) << c.what << ", pieces of " << pieces[k];
        }
        EXPECT_EQ(maps[0], maps[1]) << c.what << ": whole against a byte at a time";
        EXPECT_EQ(maps[0], maps[2]) << c.what << ": whole against pieces of 7";
    }
}

// While a write runs, the changes it makes to the map are gathered and reach the map when it
// ends. Wherever a stream is cut into two writes, the map after each is the one the same bytes
// give a byte at a time. The stream scrolls whole rows both ways and part of the width, erases,
// resets the terminal and changes links mid-line.
TEST_F(LinkMap, EveryCutOfAStreamGivesTheMapOfItsBytes) {
    std::string bytes = "\x1b[21;30H" + open("http://far/") + "far" + close() + "\x1b[22;1H";
    for (int i = 0; i < 4; ++i)
        bytes += open("http://l/" + std::to_string(i)) + "line" + std::to_string(i) + close() +
                 " tail\r\n";
    bytes += "\x1b[1;1H\x1bM" + open("http://top/") + "top" + close(); // scrolls down
    // A scroll within left and right margins, which a link right of them does not follow.
    bytes += "\x1b[?69h\x1b[1;20s\x1b[25;1H" + open("http://m/") + "mm\nx" + close() + "\x1b[?69l";
    bytes += "\x1b[24;3H\x1b[K\x1b[2;2H\x1b[1J"; // erases
    bytes += open("http://a/") + "aa" + open("http://b/") + "bb" + close() + "\rZ";
    bytes += "\x1b"
             "c" +
             open("http://after/") + "after reset\r\n" + close() + "plain";
    auto start_again = [&] {
        osc_ext_session_reset();
        halcy_reset(engine_);
        write("\x1b[2J\x1b[H");
        osc_ext_attach(engine_);
    };
    std::vector<std::vector<std::string>> by_byte{map_snapshot()};
    start_again();
    for (char c : bytes) {
        write(std::string(1, c));
        by_byte.push_back(map_snapshot());
    }
    ASSERT_FALSE(by_byte.back().empty());
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
        start_again();
        write(bytes.substr(0, cut));
        ASSERT_EQ(map_snapshot(), by_byte[cut]) << "after the first " << cut << " bytes";
        write(bytes.substr(cut));
        ASSERT_EQ(map_snapshot(), by_byte.back()) << "all bytes, cut after " << cut;
    }
}

// A scroll by a count inside margins leaves the map that as many scrolls of one row leave, each
// in a write of its own (so that each reaches the map before the next): left and right margins
// of several widths, with and without top and bottom margins, counts of 1, 2, the region's
// height less one, its height and 999, up and down, over links on every cell or on some; and
// scrolls mixed with text, erases and other scrolls in one write against the same pieces written
// apart. Every cell is read through the exports (URI, run, byte); and every linked cell shows its
// link's letter on the screen, every other cell none.
TEST_F(LinkMap, ScrollsWithinMarginsLeaveTheMapOfTheirSingleRows) {
    // Row r holds link http://row/r, its cells showing letter 'A' + r - 1 ('.' where no link
    // is). Autowrap is off, so the last cell of the screen scrolls nothing.
    const auto fill = [](bool all) {
        std::string out = "\x1b"
                          "c\x1b[?7l";
        for (int r = 1; r <= 25; ++r) {
            const char letter = char('A' + r - 1);
            const std::string link = open("http://row/" + std::to_string(r));
            out += "\x1b[" + std::to_string(r) + ";1H";
            if (all) {
                out += link + std::string(80, letter) + close();
            } else if (r % 3 != 0) {
                const int from = (r * 11) % 60;
                out += std::string(size_t(from), '.') + link + std::string(15, letter) + close() +
                       std::string(size_t(65 - from), '.');
            }
        }
        return out;
    };
    struct margins {
        int left, right, top, bottom;
    } const shapes[] = {
        {1, 79, 1, 25}, {2, 80, 1, 25}, {11, 40, 1, 25}, {30, 30, 1, 25},
        {5, 60, 4, 20}, {1, 80, 1, 25}, {1, 80, 6, 15},
    };
    const auto set_margins = [](const margins &m) {
        return "\x1b[?69h\x1b[" + std::to_string(m.left) + ";" + std::to_string(m.right) +
               "s\x1b[" + std::to_string(m.top) + ";" + std::to_string(m.bottom) + "r";
    };
    struct scroll_case {
        std::string what;
        margins m;
        bool all;
        std::vector<std::string> pieces; // written apart; joined, in one write
        std::string whole;               // in one write, when not the pieces joined
    };
    std::vector<scroll_case> cases;
    for (const margins &m : shapes) {
        const int h = m.bottom - m.top + 1;
        for (const int count : {1, 2, h - 1, h, 999})
            for (const char dir : {'S', 'T'})
                for (const bool all : {true, false})
                    cases.push_back(
                        {"CSI " + std::to_string(count) + dir + " within " +
                             std::to_string(m.left) + "-" + std::to_string(m.right) + " x " +
                             std::to_string(m.top) + "-" + std::to_string(m.bottom) +
                             (all ? ", links everywhere" : ", some links"),
                         m, all,
                         std::vector<std::string>(size_t(count), "\x1b[" + std::string(1, dir)),
                         "\x1b[" + std::to_string(count) + dir});
    }
    // Scrolls among other changes in one write. Pieces: u scrolls up a row, d down, t prints
    // linked text in the region, e and g erase cells in the region on rows 22 and 4 (next to the
    // rows that three scrolls up or down leave), E erases the whole bottom row, m sets other left
    // and right margins, r other top and bottom margins, o lets the left and right margins go, b
    // goes to the region's bottom row, n is a line feed, p plain text, c linked text and C the
    // link's end, i a reverse index at the region's top.
    const std::pair<char, std::string> piece_bytes[] = {
        {'u', "\x1b[S"},
        {'d', "\x1b[T"},
        {'t', "\x1b[10;15H" + open("http://new/") + "xyz" + close()},
        {'e', "\x1b[22;15H\x1b[5X"},
        {'g', "\x1b[4;15H\x1b[5X"},
        {'E', "\x1b[25;1H\x1b[2K"},
        {'m', "\x1b[21;50s"},
        {'r', "\x1b[5;20r"},
        {'o', "\x1b[?69l"},
        {'b', "\x1b[25;12H"},
        {'n', "\n"},
        {'p', "p"},
        {'c', open("http://lf/") + "c"},
        {'C', close()},
        {'i', "\x1b[4;5H\x1bM"},
    };
    const struct {
        const char *what;
        const char *pieces;
        margins m;
        bool all;
    } mixed[] = {
        {"up, linked text in the region, down", "uuutdd", {11, 40, 1, 25}, false},
        {"up, down, up", "uuuuddddu", {11, 40, 1, 25}, true},
        {"up, then cells erased next to the rows it left", "uuueu", {11, 40, 1, 25}, true},
        {"down, then cells erased next to the rows it left", "dddgd", {11, 40, 1, 25}, true},
        {"up, then the bottom row erased beyond the region", "uuuuuEuu", {11, 40, 1, 25}, true},
        {"up, then other left and right margins, up", "uumuu", {11, 40, 1, 25}, true},
        {"down, then other top and bottom margins, down", "ddrd", {11, 40, 1, 25}, false},
        {"up, then the whole width scrolls", "uuuouu", {11, 40, 1, 25}, true},
        {"line feeds at the region's bottom, text between", "bpnpncnnnCp", {11, 40, 1, 25}, false},
        {"reverse index at the region's top, twice", "ii", {5, 60, 4, 20}, true},
    };
    for (const auto &c : mixed) {
        std::vector<std::string> pieces;
        for (const char *p = c.pieces; *p != '\0'; ++p)
            for (const auto &[name, bytes] : piece_bytes)
                if (name == *p)
                    pieces.push_back(bytes);
        cases.push_back({c.what, c.m, c.all, pieces, ""});
    }

    const auto screen_check = [](const std::string &what) {
        std::vector<uint8_t> screen(80 * 25 * 2);
        ASSERT_NE(vidkit_gettext(1, 1, 80, 25, screen.data()), 0);
        for (int row = 0; row < 25; ++row)
            for (int col = 0; col < 80; ++col) {
                const int c = screen[size_t(row * 80 + col) * 2];
                const std::string want = c >= 'A' && c <= 'Y'
                                             ? "http://row/" + std::to_string(c - 'A' + 1)
                                         : c == 'x' || c == 'y' || c == 'z' ? "http://new/"
                                         : c == 'c'                         ? "http://lf/"
                                                                            : "0";
                ASSERT_EQ(link_at(col, row, want == "0" ? -1 : c), want)
                    << what << ": cell " << col << "," << row << " shows '" << char(c) << "'";
            }
    };
    for (const auto &c : cases) {
        std::string joined;
        for (const auto &p : c.pieces)
            joined += p;
        write(fill(c.all) + set_margins(c.m));
        for (const auto &p : c.pieces)
            write(p);
        const std::vector<std::string> apart = map_snapshot();
        screen_check(c.what + ", written apart");
        write(fill(c.all) + set_margins(c.m));
        write(c.whole.empty() ? joined : c.whole);
        EXPECT_EQ(map_snapshot(), apart) << c.what;
        screen_check(c.what + ", in one write");
    }
}

// Whatever empties the map while a write runs drops the changes the write gathered until then,
// and the host sees the map as of the last write that ended. Here the calls come from the OSC
// handler, in the middle of the engine's write.
TEST_F(LinkMap, ChangesGatheredInAWriteGiveWayToAClearAndShowWhenItEnds) {
    static std::vector<std::string> seen;
    engine_->osc_cb = [](halcy_state *e, const char *text, size_t length) {
        const std::string t(text, length);
        if (t == "test;replaced")
            osc_ext_screen_replaced();
        else if (t == "test;reset")
            osc_ext_session_reset();
        else if (t == "test;look")
            seen.push_back(link_at(0, 23) + " " + link_at(1, 23) + " " + link_at(1, 24));
        else
            osc_ext_handle_osc(e, text, length);
    };
    auto call = [](const char *what) { return std::string("\x1b]") + what + "\x1b\\"; };

    write("\x1b[25;1H" + open("http://a/") + "bot" + "\r\n" + call("test;look") + "x" +
          call("test;replaced") + "new" + close() + call("test;look"));
    EXPECT_EQ(seen, (std::vector<std::string>{"0 0 0", "0 0 0"}))
        << "within the write the host sees the map before it";
    EXPECT_EQ(link_at(0, 23), "0") << "printed, scrolled up and cleared in the same write";
    EXPECT_EQ(link_at(0, 24), "0") << "printed before the clear";
    EXPECT_EQ(link_at(1, 24, 'n'), "http://a/") << "printed after it";
    seen.clear();
    write("\r\n" + call("test;look"));
    EXPECT_EQ(seen, (std::vector<std::string>{"0 0 http://a/"}));
    EXPECT_EQ(link_at(1, 23, 'n'), "http://a/");
    EXPECT_EQ(link_at(1, 24), "0");

    write("\x1b[1;1H" + open("http://b/") + "one" + call("test;reset") + "two");
    EXPECT_EQ(quillex_osc_links_active(), 0);
    for (int col = 0; col < 6; ++col)
        EXPECT_EQ(link_at(col, 0), "0") << col;
    EXPECT_EQ(link_at(2, 23), "0");
    write(open("http://c/") + "3");
    EXPECT_EQ(link_at(6, 0, '3'), "http://c/");

    // The engine's own calls, outside a write, reach the map at once.
    halcy_scrollup(engine_);
    EXPECT_EQ(link_at(6, 0), "0");
    halcy_gotoxy(engine_, 1, 1);
    write(open("http://d/") + "D");
    EXPECT_EQ(link_at(0, 0, 'D'), "http://d/");
    halcy_clearscreen(engine_);
    EXPECT_EQ(link_at(0, 0), "0");
}

// A row's cells that an erase, a scroll out of the screen or text without a link left behind
// carry no link when a link is later printed further right on the row, nor when a scroll within
// margins moves cells between rows of different lengths. Each case starts with a link over
// columns 1-30 of rows 1 and 2 and gives one row afterwards as L for a linked cell (columns 1-40).
TEST_F(LinkMap, CellsLeftBehindStayWithoutALink) {
    const std::string link = open("http://new/") + "N" + close();
    struct {
        const char *what;
        std::string seq;
        bool replaced; // the screen is replaced before seq
        int row;       // the row given, 0-based
        std::string cells;
    } cases[] = {
        {"erased to the end, then a link further right", "\x1b[1;5H\x1b[K\x1b[1;20H" + link, false,
         0, marks({{1, 4}, {20, 20}})},
        {"erased whole, then a link", "\x1b[1;1H\x1b[2K\x1b[1;25H" + link, false, 0,
         marks({{25, 25}})},
        {"plain text to the end, then a link further right",
         "\x1b[1;10H" + std::string(21, 'p') + "\x1b[1;35H" + link, false, 0,
         marks({{1, 9}, {35, 35}})},
        {"scrolled out at the top and back at the bottom", "\x1b[25;1H\n\x1b[25;12H" + link, false,
         24, marks({{12, 12}})},
        {"the screen replaced", "\x1b[1;7H" + link, true, 0, marks({{7, 7}})},
        {"moved down within margins onto a shorter row",
         "\x1b[2;4H\x1b[K\x1b[?69h\x1b[1;10s\x1b[1;1H\x1bM\x1b[?69l\x1b[2;39H" + link, false, 1,
         marks({{1, 10}, {39, 39}})},
    };
    for (const auto &c : cases) {
        write("\x1b"
              "c");
        for (int row = 1; row <= 2; ++row)
            write("\x1b[" + std::to_string(row) + ";1H" + open("http://old/") +
                  std::string(30, 'o') + close());
        if (c.replaced)
            osc_ext_screen_replaced();
        write(c.seq);
        std::string got;
        for (int col = 0; col < 40; ++col)
            got +=
                quillex_osc_link_at(col, c.row, -1, nullptr, 0, nullptr, nullptr) != 0 ? 'L' : '.';
        EXPECT_EQ(got, c.cells) << c.what;
    }
}

// Every erase and every move of text sideways or between rows takes the links off the cells it
// changes: no cell keeps a link for text that is no longer there, and cells it leaves alone keep
// theirs. Rows 2 to 4 hold a link over columns 1-20 and plain text over 21-40; the cursor is on
// row 3, column 11. Each case gives rows 2 to 4 afterwards: L for a linked cell.
TEST_F(LinkMap, ErasingAndMovingTextTakesTheLinksOff) {
    const std::string full(20, 'L'), none(20, '.');
    const std::string line = full + none;
    const std::string left10 = std::string(10, 'L') + std::string(30, '.');
    const std::string blank(40, '.');
    const std::string left4 = std::string(4, 'L') + std::string(36, '.');
    struct {
        const char *what;
        std::string seq;
        std::string rows[3];
    } cases[] = {
        {"EL to the end", "\x1b[K", {line, left10, line}},
        {"EL to the start",
         "\x1b[1K",
         {line, std::string(11, '.') + std::string(9, 'L') + none, line}},
        {"EL whole line", "\x1b[2K", {line, blank, line}},
        {"ED below", "\x1b[J", {line, left10, blank}},
        {"ED above", "\x1b[1J", {blank, std::string(11, '.') + std::string(9, 'L') + none, line}},
        {"ECH 5", "\x1b[5X", {line, std::string(10, 'L') + "....." + "LLLLL" + none, line}},
        {"ICH 5", "\x1b[5@", {line, left10, line}},
        {"DCH 5", "\x1b[5P", {line, left10, line}},
        {"IL", "\x1b[L", {line, blank, blank}},
        {"DL", "\x1b[M", {line, blank, blank}},
        {"SL within margins 5-30", "\x1b[?69h\x1b[5;30s\x1b[3;11H\x1b[2 @", {left4, left4, left4}},
        {"SR", "\x1b[ A", {blank, blank, blank}},
        {"full reset",
         "\x1b"
         "c",
         {blank, blank, blank}},
        {"cursor moves only", "\x1b[5C\x1b[A\x1b[2B", {line, line, line}},
    };
    for (const auto &c : cases) {
        write("\x1b"
              "c");
        for (int row = 2; row <= 4; ++row)
            write("\x1b[" + std::to_string(row) + ";1H" +
                  open("http://row/" + std::to_string(row)) + std::string(20, 'a') + close() +
                  std::string(20, 'p'));
        write("\x1b[3;11H" + c.seq);
        for (int row = 0; row < 3; ++row) {
            std::string got;
            for (int col = 0; col < 40; ++col)
                got += quillex_osc_link_at(col, row + 1, -1, nullptr, 0, nullptr, nullptr) != 0
                           ? 'L'
                           : '.';
            EXPECT_EQ(got, c.rows[row]) << c.what << ", row " << row + 2;
        }
    }
}

// Row 1's linked cells after each step, as L for a linked cell over columns 1-40: text printed
// without a link takes the links off exactly the cells it covers, also after erases that left
// links only at one end of the row, and erasing where no link is keeps the others.
TEST_F(LinkMap, TextWithoutALinkTakesOffOnlyTheLinksItCovers) {
    auto row1 = [] {
        std::string got;
        for (int col = 0; col < 40; ++col)
            got += quillex_osc_link_at(col, 0, -1, nullptr, 0, nullptr, nullptr) != 0 ? 'L' : '.';
        return got;
    };
    struct {
        const char *what;
        std::string seq;
        std::string row;
    } steps[] = {
        {"a link over columns 1-20",
         "\x1b[1;1H" + open("http://a/") + std::string(20, 'a') + close(), marks({{1, 20}})},
        {"erasing 15-25 across its end", "\x1b[1;15H\x1b[11X", marks({{1, 14}})},
        {"plain text right of it", "\x1b[1;16Hzz", marks({{1, 14}})},
        {"plain text inside it", "\x1b[1;10Hq", marks({{1, 9}, {11, 14}})},
        {"a second link at 30-31", "\x1b[1;30H" + open("http://b/") + "bb" + close(),
         marks({{1, 9}, {11, 14}, {30, 31}})},
        {"erasing to the start from 29", "\x1b[1;29H\x1b[1K", marks({{30, 31}})},
        {"erasing 35-40 where no link is", "\x1b[1;35H\x1b[K", marks({{30, 31}})},
        {"plain text up to it", "\x1b[1;1H" + std::string(29, 'p'), marks({{30, 31}})},
        {"plain text over it", "\x1b[1;28Hppp", marks({{31, 31}})},
        {"plain text over the rest", "\x1b[1;31Hp", marks({})},
    };
    for (const auto &s : steps) {
        write(s.seq);
        EXPECT_EQ(row1(), s.row) << s.what;
    }
}

TEST_F(LinkMap, ResetForgetsLinksAndANewEngineGetsTheHooksOnlyAfterALink) {
    write(open("http://x/") + "ab");
    osc_ext_session_reset();
    EXPECT_EQ(quillex_osc_links_active(), 0);
    EXPECT_EQ(link_at(0, 0), "0");
    write("cd"); // hooks still installed: they find no map
    EXPECT_EQ(link_at(2, 0), "0");
    halcy_end(engine_, 0);
    engine_ = halcy_init(25, 80, 1, 1, 100, 132, scrollback_.data(), 0);
    halcy_start(engine_);
    osc_ext_attach(engine_);
    EXPECT_EQ(engine_->cell_hooks_enabled, 0);
    write(open("http://y/") + "ef");
    EXPECT_EQ(engine_->cell_hooks_enabled, 1);
    EXPECT_EQ(link_at(0, 0), "http://y/");
}

class OscBridge : public ApcBridge {
  protected:
    std::string caps_reply_for_test() { return exchange(apc("Driftmark:Caps;Query")).replies; }
};

TEST_F(OscBridge, CapsOnlyAnswersQuery) {
    EXPECT_EQ(exchange(apc("Driftmark:Caps;Query")).replies,
              "\x1b_Driftmark:Caps;Info;v=1;osc8=1;osc52=1;title=1;truecolor=1;pic=1;plat=lin"
              "\x1b\\");
    EXPECT_EQ(exchange(apc("Driftmark:Caps;Query;x") + apc("Driftmark:Caps;")).replies, "");
}

// The bridge replaces its engine on a resize, a screen mode and a clear: no link may stay on
// cells that now hold other text.
TEST_F(BridgeTest, ReplacedEngineLeavesNoLinkBehind) {
    for (int how = 0; how < 2; ++how) {
        auto peer = std::make_unique<playing_peer>("\x1b]8;;https://a.example/\x1b\\LINK", 1000);
        ASSERT_TRUE(connect_raw(peer->port()));
        process_until(strlen("\x1b]8;;https://a.example/\x1b\\LINK"));
        char buf[64];
        ASSERT_EQ(quillex_osc_link_at(1, 0, 'I', buf, sizeof buf, nullptr, nullptr), 18) << how;
        if (how == 0)
            quillex_clear_screen();
        else
            quillex_set_terminal_size(100, 30);
        EXPECT_EQ(quillex_osc_link_at(1, 0, -1, buf, sizeof buf, nullptr, nullptr), 0) << how;
        quillex_disconnect();
        peer.reset();
    }
}

// What processing a stream through the bridge cost: the thread CPU of the quillex_process_data
// calls (all on this thread) and the console's work count.
struct stream_cost {
    double cpu_ms = 0;
    uint64_t work = 0;
    bool done = false;
    int links_active = 0; // at the end, before the session ends
};

stream_cost process_stream(int width, int height, const std::string &bytes) {
    stream_cost out;
    quillex_disconnect();
    quillex_destroy();
    EXPECT_EQ(quillex_init(), 1);
    quillex_set_terminal_size(width, height);
    playing_peer peer(bytes, 120000);
    if (quillex_connect("127.0.0.1", peer.port(), QUILLEX_PROTO_RAW, nullptr, nullptr) != 1) {
        ADD_FAILURE() << "no connection";
        return out;
    }
    const auto cpu_now = [] {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) * 1e-6;
    };
    const uint64_t work_before = linux_state.work;
    double cpu = 0;
    connection_stats st{};
    const auto start = steady::now();
    while (seconds_since(start) < 120) {
        quillex_wait_for_data(10);
        const double c0 = cpu_now();
        quillex_process_data();
        cpu += cpu_now() - c0;
        quillex_get_connection_stats(&st);
        if (st.bytes_received >= bytes.size() && quillex_data_waiting() == 0 &&
            apc_deferred() == APC_DEFERRED_NONE) {
            out.done = true;
            break;
        }
    }
    out.cpu_ms = cpu;
    out.work = linux_state.work - work_before;
    out.links_active = quillex_osc_links_active();
    quillex_disconnect();
    return out;
}

// Counted scrolls inside left and right margins over links on every cell of the largest map: the
// map's part of a scroll is about one move of the region however many lines it scrolls, and the
// console's work count hears of it. Judged against the same bytes with refused URIs (the same
// engine work, no map) in the same run: by thread CPU, which the work count does not share, and
// by the work count itself.
TEST_F(BridgeTest, ScrollsWithinMarginsOverLinksCostAboutWhatTheScreenDoes) {
    const int w = 512, h = 256;
    const stream_cost plain =
        process_stream(w, h, hostile_streams::scrolls_over_links(w, h, 200, false));
    const stream_cost links =
        process_stream(w, h, hostile_streams::scrolls_over_links(w, h, 200, true));
    EXPECT_EQ(plain.links_active, 0) << "the plain stream opened a link";
    EXPECT_EQ(links.links_active, 1);
    ASSERT_TRUE(plain.done && links.done) << "a stream was not processed in time";
    printf("200 counted scrolls within margins over %dx%d: %.1f ms of CPU with links, %.1f ms "
           "without (%.2fx); work %llu with links, %llu without\n",
           w, h, links.cpu_ms, plain.cpu_ms, links.cpu_ms / plain.cpu_ms,
           static_cast<unsigned long long>(links.work),
           static_cast<unsigned long long>(plain.work));
    EXPECT_LE(links.cpu_ms, 3 * plain.cpu_ms) << "the link map's scrolls cost more than the screen";
    // The map's moves are counted: at least the region moved once (the links printed first are
    // noted, not charged).
    EXPECT_GE(links.work, plain.work + uint64_t(w - 1) * h) << "the map's moves went uncounted";
}

// Real emitters behind a pseudo-terminal: gcc's diagnostics link each warning option to its
// documentation; ls links file names with file:// URIs, which are refused.
TEST_F(BridgeTest, GccAndLsHyperlinksThroughTheBridge) {
    if (!have_program("/usr/bin/socat") || !have_program("/usr/bin/gcc"))
        GTEST_SKIP() << "socat or gcc missing";
    const std::string dir = testing::TempDir() + "/osc_links_" + std::to_string(getpid());
    ASSERT_EQ(system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "/files' && touch '" + dir +
                      "/files/alpha.txt'")
                         .c_str()),
              0);
    write_file(dir + "/w.c", "int f(void){int unused_x;return 0;}\n");
    write_file(dir + "/run.sh", "cd " + dir +
                                    " && gcc -Wall -fdiagnostics-urls=always "
                                    "-fdiagnostics-color=never -c w.c -o /dev/null 2>&1; "
                                    "ls --hyperlink=always files; echo done; sleep 5\n");
    const uint16_t port = free_port();
    peer_process peer({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                       "EXEC:sh " + dir + "/run.sh,pty,echo=0"},
                      30);
    ASSERT_TRUE(peer.wait_listening(port));
    ASSERT_TRUE(connect_raw(port));
    int done_row = -1, warn_row = -1;
    size_t warn_col = 0;
    auto start = steady::now();
    while (done_row < 0 && seconds_since(start) < 20) {
        quillex_wait_for_data(20);
        quillex_process_data();
        for (int y = 1; y <= 24; ++y) {
            const std::string row = screen_row(y, 80);
            if (row.rfind("done", 0) == 0)
                done_row = y;
            if (row.find("[-Wunused-variable]") != std::string::npos) {
                warn_row = y;
                warn_col = row.find("-Wunused-variable");
            }
        }
    }
    ASSERT_GT(done_row, 0) << "the peer's output never arrived";
    ASSERT_GT(warn_row, 0);
    char buf[256];
    int first = -1, last = -1;
    const int n =
        quillex_osc_link_at(int(warn_col) + 3, warn_row - 1, 'n', buf, sizeof buf, &first, &last);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, size_t(n)),
              "https://gcc.gnu.org/onlinedocs/gcc/Warning-Options.html#index-Wunused-variable");
    EXPECT_EQ(first, int(warn_col));
    EXPECT_EQ(last, int(warn_col) + 16);
    // The closing bracket after the option and the file name of ls carry no link.
    EXPECT_EQ(quillex_osc_link_at(last + 1, warn_row - 1, -1, buf, sizeof buf, nullptr, nullptr),
              0);
    const int ls_row = done_row - 1;
    ASSERT_EQ(screen_row(ls_row, 9), "alpha.txt");
    EXPECT_EQ(quillex_osc_link_at(0, ls_row - 1, 'a', buf, sizeof buf, nullptr, nullptr), 0);
    quillex_disconnect();
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST_F(OscBridge, CapsAnswerWithInfoItemsTable) {
    struct {
        const char *name;
        const char *items;
        std::string want_suffix;
    } cases[] = {
        {"item without = dropped", "a=1;bad;b=2", ";plat=lin;a=1;b=2"},
        {"none", nullptr, ";plat=lin"},
        {"bad items", "=x;x=;a==b;ab;a b=1;k=v/1.2+3-4_5;x=1=2", ";plat=lin;k=v/1.2+3-4_5"},
        {"control bytes", "a=\x1b[0m;b=2", ";plat=lin;b=2"},
    };
    for (const auto &c : cases) {
        quillex_osc_set_info(c.items);
        std::string reply = caps_reply_for_test();
        ASSERT_GE(reply.size(), 4u) << c.name;
        EXPECT_EQ(reply.substr(0, 2), "\x1b_");
        EXPECT_EQ(reply.substr(reply.size() - 2), "\x1b\\");
        const std::string body = reply.substr(2, reply.size() - 4);
        EXPECT_EQ(body.substr(0, 24), "Driftmark:Caps;Info;v=1;") << c.name;
        EXPECT_EQ(body.substr(body.size() - std::min(body.size(), c.want_suffix.size())),
                  c.want_suffix)
            << c.name;
    }
    // Items are kept while the total stays within 256; a later shorter one may still fit.
    const std::string a = "a=" + std::string(200, 'x'), b = "b=" + std::string(60, 'y');
    quillex_osc_set_info((a + ";" + b + ";c=1").c_str());
    std::string reply = caps_reply_for_test();
    EXPECT_NE(reply.find(";" + a + ";c=1\x1b\\"), std::string::npos);
    EXPECT_EQ(reply.find("b=y"), std::string::npos);
}

} // namespace
