// Streams played by a loopback peer through quillex_process_data, the work of a hold bounded low
// (the engine stops every few steps) and at its normal bound, against one direct write of the
// same bytes on the bridge's engine with the bridge's hooks attached: the screen, the scrollback,
// the pixel layer and every reply must come out the same. Seeded streams of every family of
// sequences in the ANSI-BBS emulation, and byte soups in PETSCII; QX_FEED_STREAMS sets how many
// (a few by default), QX_FEED_SEED the first seed.
#include "bridge_test_util.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "../console/stream_generator.h"
#include "../console/stream_text.h"
#include "bridge_picture.h"
#include "extensions/extensions_internal.h"

using namespace bridge_test;

namespace {

constexpr uint64_t HOLD_WORK = uint64_t(1) << 20; // the bridge's bound of one hold
constexpr uint64_t HOLD_TIME = 10'000'000;        // and its bound in time (ns)
// A bound in the list below that stands for a hold ended by time: every clock reading ends it.
constexpr uint64_t BY_TIME = 0;
// And one that stands for the normal hold with the line speed emulated at 38400 bps: the bytes
// come in batches of a few hundred.
constexpr uint64_t PACED = 1;

// Sent after the stream is processed: every reply queued before it goes out before it.
const std::string MARK = "\x01\x02end of replies";

std::string bound_name(uint64_t bound) {
    return bound == BY_TIME ? "a hold ended at every clock reading"
           : bound == PACED ? "paced at 38400 bps"
                            : "hold bound " + std::to_string(bound);
}

struct seen {
    picture screen;
    std::string replies;
    std::string links; // every cell's link, where it has one
};

// The link under every cell of the screen, as the host reads it.
std::string link_map(const picture &p, int width) {
    std::string s;
    const int cells = int(p.cells.size() / sizeof(screen_cell));
    for (int i = 0; i < cells; ++i) {
        char uri[256];
        int start = 0, end = 0;
        const int ch = p.cells[size_t(i) * sizeof(screen_cell) + 1];
        const int n = quillex_osc_link_at(i % width, i / width, ch, uri, sizeof uri, &start, &end);
        if (n != 0)
            s += std::to_string(i % width) + "," + std::to_string(i / width) + ":" +
                 (n > 0 ? std::string(uri, size_t(n)) : "?") + "[" + std::to_string(start) + "-" +
                 std::to_string(end) + "] ";
    }
    return s;
}

class replying_peer {
  public:
    explicit replying_peer(const std::string &bytes)
        : peer_([this, bytes](int fd) {
              send_text(fd, bytes);
              const auto start = steady::now();
              char buf[4096];
              while (seconds_since(start) < 60 &&
                     (got_.size() < MARK.size() ||
                      got_.compare(got_.size() - MARK.size(), MARK.size(), MARK) != 0)) {
                  if (!wait_readable(fd, 20))
                      continue;
                  const ssize_t n = recv(fd, buf, sizeof buf, 0);
                  if (n <= 0)
                      break;
                  got_.append(buf, size_t(n));
              }
          }) {}
    uint16_t port() const { return peer_.port(); }
    std::string replies() {
        peer_.join();
        const bool marked = got_.size() >= MARK.size() &&
                            got_.compare(got_.size() - MARK.size(), MARK.size(), MARK) == 0;
        EXPECT_TRUE(marked) << "the mark did not come back";
        return marked ? got_.substr(0, got_.size() - MARK.size()) : got_;
    }

  private:
    std::string got_;
    scripted_peer peer_;
};

struct setup {
    int width, height;
    int screen_mode; // the host's screen-mode index; -1: the default (ANSI-BBS)
};

uint64_t env_number(const char *name, uint64_t fallback) {
    const char *v = getenv(name);
    return v && *v ? strtoull(v, nullptr, 10) : fallback;
}

std::string quote(const std::string &bytes) {
    std::string s;
    for (unsigned char c : bytes) {
        char h[8];
        if (c == 0x1b)
            s += "\\e";
        else if (c >= 0x20 && c < 0x7f && c != '\\')
            s += char(c);
        else {
            snprintf(h, sizeof h, "\\x%02x", c);
            s += h;
        }
    }
    return s;
}

class BridgeAnyFeed : public BridgeTest {
  protected:
    void TearDown() override {
        bridge_set_hold_work(HOLD_WORK);
        bridge_set_hold_time(HOLD_TIME);
        BridgeTest::TearDown();
    }

    void fresh(const setup &s) {
        quillex_disconnect();
        quillex_destroy();
        ASSERT_EQ(quillex_init(), 1);
        quillex_set_terminal_size(s.width, s.height);
        // The screen mode outlives a session: it is set every time (index 0 is the default).
        quillex_set_screen_mode(s.screen_mode >= 0 ? s.screen_mode : 0);
    }

    seen through_bridge(const setup &s, const std::string &bytes, uint64_t bound) {
        seen out;
        fresh(s);
        bridge_set_hold_work(bound == BY_TIME || bound == PACED ? HOLD_WORK : bound);
        bridge_set_hold_time(bound == BY_TIME ? 1 : HOLD_TIME);
        quillex_set_emulated_bps(bound == PACED ? 38400 : 0);
        replying_peer peer(bytes);
        if (!connect_raw(peer.port())) {
            ADD_FAILURE() << "no connection";
            return out;
        }
        wait_waiting(int(std::min<size_t>(bytes.size(), 4096)));
        connection_stats st{};
        const auto start = steady::now();
        bool done = false;
        while (!done && seconds_since(start) < 60) {
            quillex_wait_for_data(10);
            quillex_process_data();
            quillex_get_connection_stats(&st);
            done = st.bytes_received >= bytes.size() && quillex_data_waiting() == 0 &&
                   apc_deferred() == APC_DEFERRED_NONE;
        }
        EXPECT_TRUE(done) << "the stream was not processed in time";
        out.screen = take_picture();
        out.links = link_map(out.screen, s.width);
        EXPECT_EQ(
            quillex_send_data(reinterpret_cast<const uint8_t *>(MARK.data()), int(MARK.size())),
            int(MARK.size()));
        out.replies = peer.replies();
        quillex_disconnect();
        quillex_set_emulated_bps(0);
        return out;
    }

    // One halcy_write of the bytes on the bridge's engine, with what a batch sets up before it
    // feeds the engine: the extensions' hooks, the key-mode and mouse hooks, and the replies
    // going to the remote's queue as they are made (the APC handlers queue what the reply
    // buffer holds before their own answers). The replies are read where the remote reads them.
    seen direct(const setup &s, const std::string &bytes) {
        seen out;
        fresh(s);
        replying_peer peer("");
        if (!connect_raw(peer.port())) {
            ADD_FAILURE() << "no connection";
            return out;
        }
        std::vector<char> reply(1 << 20);
        {
            std::lock_guard<std::mutex> guard(g_lock);
            linux_apc_attach(g_halcy);
            g_halcy->key_mode_cb = keyev_mode_change;
            g_halcy->key_mode_cb_data = nullptr;
            mouse_bridge_attach(g_halcy);
            halcy_reply_to = {
                reply.data(),
                [](const char *text, size_t length, void *) { conn_queue_reply(text, length); },
                nullptr};
            int speed = -1;
            halcy_write(g_halcy, bytes.data(), int(bytes.size()), reply.data(), reply.size(),
                        &speed);
            halcy_reply_to = {};
            if (reply[0])
                conn_queue_reply(reply.data(), strlen(reply.data()));
        }
        out.screen = take_picture();
        out.links = link_map(out.screen, s.width);
        EXPECT_EQ(
            quillex_send_data(reinterpret_cast<const uint8_t *>(MARK.data()), int(MARK.size())),
            int(MARK.size()));
        out.replies = peer.replies();
        quillex_disconnect();
        return out;
    }

    // The ways that differ from the direct write, with what differs.
    std::vector<std::string> compare(const setup &s, const std::string &bytes) {
        std::vector<std::string> found;
        const seen want = direct(s, bytes);
        for (uint64_t bound : {uint64_t(256), HOLD_WORK, BY_TIME, PACED}) {
            const seen got = through_bridge(s, bytes, bound);
            if (!(got.screen == want.screen)) {
                std::string where = "the screen";
                if (got.screen.cells != want.screen.cells)
                    for (size_t i = 0; i < got.screen.cells.size(); ++i)
                        if (got.screen.cells[i] != want.screen.cells[i]) {
                            where = "cell " + std::to_string(i / 12);
                            break;
                        }
                if (got.screen.cursor_x != want.screen.cursor_x ||
                    got.screen.cursor_y != want.screen.cursor_y)
                    where += ", cursor";
                if (got.screen.scrollback != want.screen.scrollback)
                    where += ", scrollback";
                if (got.screen.layer != want.screen.layer)
                    where += ", pixels";
                found.push_back(bound_name(bound) + ": " + where);
            }
            if (got.links != want.links)
                found.push_back(bound_name(bound) + ": links \"" + got.links.substr(0, 300) +
                                "\" against \"" + want.links.substr(0, 300) + "\"");
            if (got.replies != want.replies)
                found.push_back(bound_name(bound) + ": replies \"" +
                                quote(got.replies.substr(0, 200)) + "\" against \"" +
                                quote(want.replies.substr(0, 200)) + "\"");
        }
        return found;
    }
};

std::string b64(const std::string &bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size())
            v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size())
            v |= uint32_t(uint8_t(bytes[i + 2]));
        s += digits[v >> 18 & 63];
        s += digits[v >> 12 & 63];
        s += i + 1 < bytes.size() ? digits[v >> 6 & 63] : '=';
        s += i + 2 < bytes.size() ? digits[v & 63] : '=';
    }
    return s;
}

// A P6 picture of w x h pixels of distinct colours.
std::string ppm(int w, int h) {
    std::string s = "P6 " + std::to_string(w) + " " + std::to_string(h) + " 255\n";
    for (int i = 0; i < w * h; ++i) {
        s += char(i * 7 + 1);
        s += char(i * 13 + 2);
        s += char(i * 29 + 3);
    }
    return s;
}

TEST_F(BridgeAnyFeed, StreamsWrittenByHandShowWhatADirectWriteShows) {
    using stream_text::csi;
    using stream_text::hex;
    using stream_text::invoke;
    using stream_text::times;
    const std::string ESC = "\x1b", ST = "\x1b\\";
    // A drawing zoomed past what a command does under the lock: its work goes to the background.
    const std::string big_draw =
        ESC + "_Quillex:C;DrawPPMBlob;ZX=64;ZY=64;DX=0;DY=0;" + b64(ppm(32, 32)) + ST;
    struct row {
        const char *what;
        setup s;
        std::string bytes;
    } rows[] = {
        // The QUARN filter holds an ESC at the end of a batch (it may begin a frame's opener)
        // until more bytes come, which then find it where it was: streams that end in one are
        // shown as a direct write shows them once the next byte has come.
        {"two ESC: the first is shown as a glyph", {80, 25, -1}, ESC + ESC + "x"},
        {"an unfinished CSI cut off by ESC is shown as glyphs",
         {80, 25, -1},
         "ab" + ESC + "[12" + ESC + "x"},
        {"PETSCII: ESC and an underscore are glyphs", {40, 25, 9}, ESC + "_" + "x"},
        // (Two differences are kept by design and tested where they are made: a macro replayed
        // in the bridge's feed drops an image command whose work would have to wait, as its
        // replay cannot, and each write replays at most 4 MiB of macros, so a stream whose
        // replays pass that differs with where the writes begin.)
        // Streams of our own that show the same both ways.
        {"a large drawing, then lines that scroll it",
         {80, 25, -1},
         big_draw + times("line\r\n", 30) + "end"},
        {"engine replies among the answers of APC commands",
         {80, 25, -1},
         "ab" + csi("6n") + ESC + "_Quillex:Q;JXL" + ST + "cd" + csi("5n") + ESC + "_Quillex:C;L" +
             ST + csi("c") + csi("2;3H") + csi("6n")},
        {"a link longer than a control string's first buffer, over two batches",
         {80, 25, -1},
         std::string(4000, 'p') + "\x1b]8;;http://a.example/" + std::string(1500, 'u') + ST +
             "linked" + "\x1b]8;;" + ST + "plain"},
        {"a macro of a link and text replayed many times, at a hold of a few steps",
         {80, 25, -1},
         ESC + "P6;0;1!z" + hex("\x1b]8;;http://m.example/\x07mac\x1b]8;;\x07ro\r\n") + ST +
             times(invoke(6), 40) + "end"},
        {"a macro of sixel images replayed among lines",
         {80, 25, -1},
         ESC + "P7;0;1!z" +
             hex(ESC + "Pq\"1;1;30;20#1;2;100;0;0#1!30~-!30~-!30~" + ST + "img\r\n") + ST +
             times(invoke(7) + "line\r\n", 12) + "end"},
        {"links among scrolls, inserts and a reset",
         {80, 25, -1},
         "\x1b]8;;http://a.example/1\x07" + times("link\r\n", 30) + "\x1b]8;;\x07" + csi("2;5H") +
             csi("3L") + csi("4@") + "\x1b]8;;http://a.example/2\x1b\\in" + ESC + "c" + "plain"},
    };
    // QX_FEED_ROWS: the rows to play, as "1,5" (all by default).
    const char *chosen = getenv("QX_FEED_ROWS");
    for (size_t ri = 0; ri < sizeof rows / sizeof rows[0]; ++ri) {
        const row &r = rows[ri];
        if (chosen && ("," + std::string(chosen) + ",").find("," + std::to_string(ri + 1) + ",") ==
                          std::string::npos)
            continue;
        SCOPED_TRACE(std::string(r.what) + ", " + std::to_string(r.bytes.size()) + " bytes");
        for (const std::string &f : compare(r.s, r.bytes))
            ADD_FAILURE() << f;
    }
}

TEST_F(BridgeAnyFeed, GeneratedStreamsShowWhatADirectWriteShows) {
    const uint64_t streams = env_number("QX_FEED_STREAMS", 2);
    const uint64_t first = env_number("QX_FEED_SEED", 1);
    const int tokens = int(env_number("QX_FEED_TOKENS", 20));
    const setup setups[] = {{80, 25, -1}, {12, 5, -1}, {40, 25, 9}, {80, 25, -1}, {12, 5, -1}};
    const uint64_t only = env_number("QX_FEED_SETUP", 0);
    for (size_t si = 0; si < 5; ++si) {
        const setup &s = setups[si];
        if (only && only != si + 1)
            continue;
        for (uint64_t seed = first; seed < first + streams; ++seed) {
            feed_eq::stream_generator g(seed * 6151 + uint64_t(s.width));
            const int emulation = s.screen_mode == 9 ? EMU_PETSCII : EMU_ANSI;
            // The last two setups play hyperlinks among edits.
            const std::string bytes = si >= 3 ? g.link_stream(tokens) : g.stream(emulation, tokens);
            if (const char *dump = getenv("QX_FEED_DUMP")) {
                // For looking into a stream by hand.
                const std::string path = std::string(dump) + "_" + std::to_string(si + 1) + "_" +
                                         std::to_string(seed) + ".bin";
                if (FILE *f = fopen(path.c_str(), "wb")) {
                    fwrite(bytes.data(), 1, bytes.size(), f);
                    fclose(f);
                }
            }
            for (const std::string &f : compare(s, bytes))
                ADD_FAILURE() << s.width << "x" << s.height << " screen mode " << s.screen_mode
                              << ", seed " << seed << ", " << bytes.size() << " bytes \""
                              << quote(bytes) << "\"\n  " << f;
        }
    }
}

} // namespace

namespace {

// For looking into one stream by hand: QX_SHOW_FILE names a file of bytes; the replies of the
// direct write and of the bridge at both bounds are printed.
TEST_F(BridgeAnyFeed, DISABLED_Show) {
    const char *path = getenv("QX_SHOW_FILE");
    if (!path)
        GTEST_SKIP();
    std::string bytes;
    if (FILE *f = fopen(path, "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            bytes.append(buf, n);
        fclose(f);
    }
    const setup s = {int(env_number("QX_SHOW_W", 80)), int(env_number("QX_SHOW_H", 25)),
                     getenv("QX_SHOW_MODE") ? atoi(getenv("QX_SHOW_MODE")) : -1};
    const seen d = direct(s, bytes);
    printf("direct: cursor %d,%d replies \"%s\"\n  links %s\n", d.screen.cursor_x,
           d.screen.cursor_y, quote(d.replies).c_str(), d.links.c_str());
    for (uint64_t bound : {uint64_t(256), HOLD_WORK}) {
        const seen b = through_bridge(s, bytes, bound);
        printf("bridge %llu: cursor %d,%d replies \"%s\"\n  links %s\n", (unsigned long long)bound,
               b.screen.cursor_x, b.screen.cursor_y, quote(b.replies).c_str(), b.links.c_str());
        for (size_t i = 0; i < b.screen.cells.size(); i += 12)
            if (memcmp(&b.screen.cells[i], &d.screen.cells[i], 12) != 0) {
                printf("  first differing cell %zu: bridge ch %02x attr %02x, direct ch %02x attr "
                       "%02x\n",
                       i / 12, b.screen.cells[i + 1], b.screen.cells[i], d.screen.cells[i + 1],
                       d.screen.cells[i]);
                break;
            }
    }
}

} // namespace
