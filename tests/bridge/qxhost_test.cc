// qxhost driving the shared library end to end: ansilove's example art replayed by socat over raw
// TCP, the export surface, line-speed emulation timing, and the PNG output.
#include "bridge_test_util.h"
#include "console/cell_image.h"
#include "console/conio_fonts.h"
#include "quillex/tls_test_certs.h"

#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <sstream>

using namespace bridge_test;

namespace {

const char *const k_qxhost = QX_BUILD_DIR "/tools/qxhost/qxhost";
const char *const k_library = QX_BUILD_DIR "/lib/libquillexcore.so";
const char *const k_art_dir = "/usr/share/doc/ansilove/examples";

// A folder of this process's own for every file the cases write or have qxhost write. Fixed names
// in the shared temporary folder let two runs side by side (release beside a sanitizer build, or
// two checkouts) read each other's files: one run's PETSCII picture then showed the other case's
// character set. Removed when the process ends.
const std::string &scratch_dir() {
    static const struct folder {
        std::string path;
        pid_t owner = getpid();
        folder() {
            std::string tmpl = testing::TempDir() + "/qxhost_test_XXXXXX";
            if (mkdtemp(tmpl.data()) == nullptr) {
                perror("qxhost_test: mkdtemp");
                abort();
            }
            path = tmpl;
        }
        ~folder() {
            std::error_code ec;
            if (getpid() == owner)
                std::filesystem::remove_all(path, ec);
        }
    } f;
    return f.path;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs a program with arguments, bounded by `timeout`; its standard output and exit status.
std::pair<std::string, int> run_program(std::vector<std::string> args, int limit_s = 60) {
    std::string out_path = scratch_dir() + "/qxhost_out";
    std::vector<std::string> full = {"/usr/bin/timeout", std::to_string(limit_s)};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : full)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string err_path = out_path + ".err";
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int status = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0)
        waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&fa);
    std::string out = slurp(out_path);
    unlink(out_path.c_str());
    // The diagnostics of a failed run are kept with its output, for the failure message.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string err = slurp(err_path);
        out += "\n--- stderr (last 3000 bytes) ---\n" +
               err.substr(err.size() > 3000 ? err.size() - 3000 : 0);
    }
    unlink(err_path.c_str());
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The value of key=value in qxhost's --stats line.
std::string stat_of(const std::string &stats, const std::string &key) {
    size_t p = stats.find(key + "=");
    if (p == std::string::npos)
        return "";
    p += key.size() + 1;
    return stats.substr(p, stats.find_first_of(" \n", p) - p);
}

std::vector<std::string> art_files() {
    std::vector<std::string> files;
    for (const char *dir : {"burps", "cleaner", "nail"}) {
        std::string d = std::string(k_art_dir) + "/" + dir;
        DIR *dp = opendir(d.c_str());
        if (dp == nullptr)
            continue;
        while (dirent *e = readdir(dp)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.substr(n.size() - 4) == ".ans")
                files.push_back(d + "/" + n);
        }
        closedir(dp);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// socat playing a file once to the first client, on a free loopback port.
struct file_peer {
    uint16_t port = free_port();
    peer_process process;
    explicit file_peer(const std::string &file)
        : process({"socat", "-u", "OPEN:" + file,
                   "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr"},
                  60) {}
};

bool have_peers() { return have_program("/usr/bin/socat") && access(k_qxhost, X_OK) == 0; }

// The cells the engine alone makes of the same bytes, fed in one piece on a fresh console: the
// bridge's batching, pacing and hand-over must not change a single cell.
std::string engine_alone_cells(const std::string &bytes) {
    quillex_destroy();
    EXPECT_EQ(initvidkit(0), 0);
    std::vector<screen_cell> scrollback(size_t(132) * 1000);
    halcy_state *e = halcy_init(24, 80, 1, 1, 1000, 132, scrollback.data(), 0);
    halcy_start(e);
    char reply[256];
    int speed = -1;
    halcy_write(e, bytes.data(), int(bytes.size()), reply, sizeof reply, &speed);
    std::string out;
    linux_vidkit_lock();
    const screen_cell *cells = linux_vidkit_get_screen_buffer();
    for (int i = 0; i < 80 * 25; ++i) {
        char buf[32];
        snprintf(buf, sizeof buf, "%c%02x:%02x:%08x:%08x", i % 80 ? ' ' : '\n', cells[i].ch,
                 cells[i].attr, cells[i].fg, cells[i].bg);
        out += buf;
    }
    linux_vidkit_unlock();
    halcy_end(e, 0);
    linux_vidkit_cleanup();
    return out;
}

// qxhost's cell dump in the same form as engine_alone_cells, rebuilt from the exported words:
// character and attribute come from the word; the colours from the RGB arrays.
std::string host_words(const std::string &cells_file) {
    std::istringstream in(cells_file);
    std::string out, line;
    int i = 0;
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string cell;
        while (row >> cell) {
            unsigned word = 0, fg = 0, bg = 0;
            sscanf(cell.c_str(), "%x/%x/%x", &word, &fg, &bg);
            char buf[32];
            snprintf(buf, sizeof buf, "%c%02x:%02x", i % 80 ? ' ' : '\n', word & 0xFF,
                     word >> 8 & 0xFF);
            out += buf;
            ++i;
        }
    }
    return out;
}

std::string strip_colours(const std::string &engine_cells) {
    std::istringstream in(engine_cells);
    std::string out, cell;
    int i = 0;
    while (in >> cell) {
        char buf[32];
        snprintf(buf, sizeof buf, "%c%s", i % 80 ? ' ' : '\n', cell.substr(0, 5).c_str());
        out += buf;
        ++i;
    }
    return out;
}

// The reference: ansilove's own picture of the art, and its glyphs cut out of a probe it renders,
// so that the comparison does not depend on our fonts.
class QxhostArt : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!have_program("/usr/bin/ansilove"))
            return;
        std::string probe = "\x1b[0m";
        for (int b = 0; b < 256; ++b) {
            bool control = std::find(controls().begin(), controls().end(), b) != controls().end();
            probe += control ? ' ' : char(b);
            if (b % 16 == 15)
                probe += "\r\n";
        }
        const std::string dir = scratch_dir();
        { std::ofstream(dir + "/qx_probe.ans", std::ios::binary) << probe; }
        auto [out, status] = run_program({"/usr/bin/ansilove", "-q", "-b", "8", "-o",
                                          dir + "/qx_probe.png", dir + "/qx_probe.ans"});
        std::string error;
        cell_image::rgb_image img =
            cell_image::png_decode(cell_image::read_file(dir + "/qx_probe.png"), &error);
        if (status == 0 && error.empty())
            atlas_ = new cell_image::glyph_atlas(
                cell_image::atlas_from_probe(img, 16, 0x000000, controls()));
    }
    static void TearDownTestSuite() {
        delete atlas_;
        atlas_ = nullptr;
    }
    // Bytes ansilove acts on instead of drawing: TAB, LF, CR, the end-of-file mark and ESC.
    static const std::vector<int> &controls() {
        static const std::vector<int> c = {0x09, 0x0A, 0x0D, 0x1A, 0x1B};
        return c;
    }
    // qxhost's cell dump drawn with the atlas and the exported RGB colours.
    static cell_image::rgb_image draw(const std::string &dump, int rows) {
        cell_image::rgb_image img;
        img.width = 80 * 8;
        img.height = rows * 16;
        img.pixels.assign(size_t(img.width) * size_t(img.height), 0);
        std::istringstream in(dump);
        std::string line;
        for (int r = 0; r < rows && std::getline(in, line); ++r) {
            std::istringstream row(line);
            std::string cell;
            for (int c = 0; c < 80 && row >> cell; ++c) {
                unsigned word = 0, fg = 0, bg = 0;
                sscanf(cell.c_str(), "%x/%x/%x", &word, &fg, &bg);
                const uint8_t ch = uint8_t(word & 0xFF);
                for (int y = 0; y < 16; ++y)
                    for (int x = 0; x < 8; ++x)
                        img.pixels[size_t(r * 16 + y) * size_t(img.width) + size_t(c * 8 + x)] =
                            !atlas_->present[ch]                   ? 0xFF00FFu
                            : atlas_->glyph[ch][size_t(y * 8 + x)] ? fg
                                                                   : bg;
            }
        }
        return img;
    }
    static cell_image::glyph_atlas *atlas_;
};

cell_image::glyph_atlas *QxhostArt::atlas_ = nullptr;

// Each example file, served whole by socat over raw TCP: qxhost's final screen, drawn with
// ansilove's glyphs, equals ansilove's picture pixel for pixel, and every byte is counted.
TEST_F(QxhostArt, FinalScreenEqualsAnsilovesPicture) {
    if (!have_peers())
        GTEST_SKIP() << "socat or qxhost missing";
    if (!have_program("/usr/bin/ansilove"))
        GTEST_SKIP() << "ansilove is not installed";
    std::vector<std::string> files = art_files();
    ASSERT_EQ(files.size(), 5u);
    ASSERT_NE(atlas_, nullptr) << "ansilove could not render the glyph probe";
    const std::string dir = scratch_dir();
    for (const std::string &file : files) {
        const std::string ref_png = dir + "/qx_ref.png";
        ASSERT_EQ(run_program({"/usr/bin/ansilove", "-q", "-b", "8", "-o", ref_png, file}).second,
                  0);
        std::string error;
        cell_image::rgb_image ref = cell_image::png_decode(cell_image::read_file(ref_png), &error);
        ASSERT_EQ(error, "") << file;
        ASSERT_EQ(ref.width, 640) << file;
        const int rows = ref.height / 16;
        ASSERT_LT(rows, 100) << file;

        file_peer peer(file);
        ASSERT_TRUE(peer.process.wait_listening(peer.port)) << file;
        const std::string cells = dir + "/qxhost_art_cells.txt";
        auto [out, status] =
            run_program({k_qxhost, "--lib", k_library, "--port", std::to_string(peer.port),
                         "--proto", "4", "--size", "80x100", "--cells", cells, "--stats"});
        ASSERT_EQ(status, 0) << file << out;
        EXPECT_EQ(stat_of(out, "bytes_received"), std::to_string(slurp(file).size())) << file;
        long count = 0;
        std::string where = cell_image::first_difference(draw(slurp(cells), rows), ref, &count);
        EXPECT_EQ(count, 0) << file << ": " << count << " pixels differ, first at " << where;
    }
}

TEST(Qxhost, ResolvesEveryExport) {
    if (!have_peers())
        GTEST_SKIP() << "qxhost not built";
    auto [out, status] = run_program({k_qxhost, "--check-exports", "--lib", k_library});
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find(" exports resolved, 0 missing"), std::string::npos) << out;
}

// The library names itself "libquillexcore.so" in its dynamic section, so hosts that link it
// record that name.
TEST(Qxhost, LibrarySonameIsLibquillexcoreSo) {
    if (!have_program("/usr/bin/readelf"))
        GTEST_SKIP() << "readelf (package binutils) is missing";
    auto [out, status] = run_program({"/usr/bin/readelf", "-d", k_library});
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("(SONAME)             Library soname: [libquillexcore.so]\n"),
              std::string::npos)
        << out;
}

TEST(Qxhost, AnsiloveArtReplaysToTheEngineAloneResultAndCountsEveryByte) {
    if (!have_peers())
        GTEST_SKIP() << "socat or qxhost missing";
    std::vector<std::string> files = art_files();
    if (files.empty())
        GTEST_SKIP() << "ansilove's examples are not installed (package ansilove)";
    EXPECT_EQ(files.size(), 5u);
    const std::string dir = scratch_dir();
    for (const std::string &file : files) {
        const std::string bytes = slurp(file);
        file_peer peer(file);
        ASSERT_TRUE(peer.process.wait_listening(peer.port)) << file;
        const std::string cells = dir + "/qxhost_cells.txt", text = dir + "/qxhost_text.txt";
        auto [out, status] =
            run_program({k_qxhost, "--lib", k_library, "--port", std::to_string(peer.port),
                         "--proto", "4", "--cells", cells, "--text", text, "--stats"});
        ASSERT_EQ(status, 0) << file << out;
        EXPECT_EQ(stat_of(out, "bytes_received"), std::to_string(bytes.size())) << file;
        EXPECT_EQ(stat_of(out, "screen"), "80x25") << file;
        EXPECT_EQ(host_words(slurp(cells)), strip_colours(engine_alone_cells(bytes))) << file;
        EXPECT_FALSE(slurp(text).empty());
    }
}

// "" when two cell dumps are equal; else how many rows differ and the first of them, both ways.
std::string cell_rows_differ(const std::string &got, const std::string &want) {
    std::istringstream g(got), w(want);
    std::string first, gl, wl;
    int row = 0, differing = 0;
    for (;; ++row) {
        const bool more_g = bool(std::getline(g, gl)), more_w = bool(std::getline(w, wl));
        if (!more_g && !more_w)
            break;
        if (!more_g)
            gl = "(none)";
        if (!more_w)
            wl = "(none)";
        if (gl != wl && differing++ == 0)
            first = "row " + std::to_string(row) + ":\n  got  " + gl.substr(0, 240) + "\n  want " +
                    wl.substr(0, 240);
    }
    return differing == 0 ? "" : std::to_string(differing) + " rows differ; first " + first;
}

// Each example file over telnet over TLS (socat OPENSSL-LISTEN), WebSocket and secure WebSocket
// (websockify in front of socat): qxhost exports the same cells, colours included, as after the
// raw TCP replay of the same file, and counts the same bytes.
TEST(Qxhost, AnsiloveArtOverTlsAndWebSocketReplaysAsOverRawTcp) {
    if (!have_peers() || !have_program("/usr/bin/websockify") || !have_program("/usr/bin/openssl"))
        GTEST_SKIP() << "socat, websockify, openssl or qxhost missing";
    const std::vector<std::string> files = art_files();
    if (files.empty())
        GTEST_SKIP() << "ansilove's examples are not installed (package ansilove)";
    EXPECT_EQ(files.size(), 5u);
    const tls_test::Certs &certs = tls_test::Certs::get();
    ASSERT_TRUE(certs.ok) << "openssl could not make the test certificates";
    // The test CA stands for the system store: the host certificate verifies (and its key is
    // pinned, a new port each time).
    setenv("SSL_CERT_FILE", certs.crt("ca").c_str(), 1);
    const std::string dir = scratch_dir();
    const std::string files_dir = dir + "/qxhost_tls_files";
    mkdir(files_dir.c_str(), 0700);
    const std::string cells = dir + "/qxhost_tls_cells.txt";
    // qxhost's exported cells and its --stats line after replaying from port with proto.
    auto replay = [&](uint16_t port, int proto, std::string *stats) {
        unlink(cells.c_str());
        auto [out, status] = run_program({k_qxhost, "--lib", k_library, "--port",
                                          std::to_string(port), "--proto", std::to_string(proto),
                                          "--files-dir", files_dir, "--cells", cells, "--stats"});
        EXPECT_EQ(status, 0) << out;
        *stats = out;
        return slurp(cells);
    };
    // websockify starts slowly, so one of each kind serves every file: each connects to whatever
    // file peer then listens on the inner port.
    const uint16_t inner = free_port();
    std::list<peer_process> fronts;
    auto start_websockify = [&](bool tls) -> uint16_t {
        // Nothing listens on the inner port yet, so a port picked now may be that one again.
        uint16_t port;
        do
            port = free_port();
        while (port == inner);
        std::string command = "exec /usr/bin/websockify";
        if (tls)
            command += " --ssl-only --cert=" + certs.crt("host") + " --key=" + certs.key("host");
        // Its start-up lines are not wanted in the test's output.
        command += " 127.0.0.1:" + std::to_string(port) + " 127.0.0.1:" + std::to_string(inner) +
                   " 2>/dev/null";
        fronts.emplace_back(std::vector<std::string>{"/bin/sh", "-c", command}, 120);
        return fronts.back().wait_listening(port, 60000) ? port : 0;
    };
    const uint16_t ws_port = start_websockify(false), wss_port = start_websockify(true);
    ASSERT_NE(ws_port, 0) << "websockify did not start";
    ASSERT_NE(wss_port, 0) << "websockify (wss) did not start";
    struct transport {
        const char *name;
        int proto;
        uint16_t websockify_port; // 0: socat speaks TLS itself
    } transports[] = {
        {"telnet over TLS", 12, 0}, {"WebSocket", 14, ws_port}, {"secure WebSocket", 15, wss_port}};
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        const std::string size = std::to_string(slurp(file).size());
        std::string raw_stats, raw_cells;
        {
            file_peer peer(file);
            ASSERT_TRUE(peer.process.wait_listening(peer.port));
            raw_cells = replay(peer.port, 4, &raw_stats);
        }
        ASSERT_EQ(stat_of(raw_stats, "bytes_received"), size) << raw_stats;
        ASSERT_FALSE(raw_cells.empty());
        for (const transport &t : transports) {
            SCOPED_TRACE(t.name);
            uint16_t port = t.websockify_port;
            std::string listen = "TCP-LISTEN:" + std::to_string(inner);
            if (port == 0) {
                port = free_port();
                listen = "OPENSSL-LISTEN:" + std::to_string(port) +
                         ",verify=0,cert=" + certs.pem("host");
            }
            // websockify drops what it has not yet passed on when the server behind it closes,
            // so that server holds the connection a moment after the file.
            const std::string source =
                t.websockify_port ? "SYSTEM:cat '" + file + "'; sleep 1" : "OPEN:" + file;
            peer_process peer({"socat", "-u", source, listen + ",bind=127.0.0.1,reuseaddr"}, 60);
            ASSERT_TRUE(peer.wait_listening(t.websockify_port ? inner : port));
            std::string stats;
            const std::string got = replay(port, t.proto, &stats);
            EXPECT_EQ(stat_of(stats, "bytes_received"), size) << stats;
            EXPECT_EQ(cell_rows_differ(got, raw_cells), "");
        }
    }
    unsetenv("SSL_CERT_FILE");
}

// 9600 bit/s is 960 bytes a second: a 9600-byte replay takes 10 s (within 5%).
TEST(Qxhost, EmulatedLineSpeedPacesTheReplay) {
    if (!have_peers())
        GTEST_SKIP() << "socat or qxhost missing";
    std::string bytes;
    for (int i = 0; bytes.size() < 9600; ++i)
        bytes += "line " + std::to_string(i) + " of paced text\r\n";
    bytes.resize(9600);
    const std::string file = scratch_dir() + "/qxhost_9600.txt";
    { std::ofstream(file, std::ios::binary) << bytes; }
    file_peer peer(file);
    ASSERT_TRUE(peer.process.wait_listening(peer.port));
    auto [out, status] = run_program({k_qxhost, "--lib", k_library, "--port",
                                      std::to_string(peer.port), "--bps", "9600", "--stats"});
    ASSERT_EQ(status, 0);
    EXPECT_EQ(stat_of(out, "bytes_received"), "9600");
    double elapsed = atof(stat_of(out, "elapsed_s").c_str());
    EXPECT_GE(elapsed, 9.5) << out;
    EXPECT_LE(elapsed, 10.5) << out;
}

TEST(Qxhost, PngIsTheScreenDrawnWithTheExportedFont) {
    if (!have_peers())
        GTEST_SKIP() << "socat or qxhost missing";
    const std::string file = scratch_dir() + "/qxhost_png.txt";
    { std::ofstream(file, std::ios::binary) << "A"; }
    file_peer peer(file);
    ASSERT_TRUE(peer.process.wait_listening(peer.port));
    const std::string png = scratch_dir() + "/qxhost.png";
    auto [out, status] = run_program(
        {k_qxhost, "--lib", k_library, "--port", std::to_string(peer.port), "--png", png});
    ASSERT_EQ(status, 0);
    const std::string data = slurp(png);
    ASSERT_GT(data.size(), 33u);
    EXPECT_EQ(data.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(data.substr(12, 4), "IHDR");
    // 80 x 25 cells of 8 x 16 pixels.
    EXPECT_EQ(data.substr(16, 8), std::string("\0\0\x02\x80\0\0\x01\x90", 8));
}

// A Commodore board in the host's screen mode 9: the PNG shows each cell as the exported font
// draws its byte, in the colours of the C64 palette that video mode 147 loads.
TEST(Qxhost, PetsciiScreenModePngUsesTheC64FontAndColours) {
    if (!have_peers())
        GTEST_SKIP() << "socat or qxhost missing";
    struct row {
        const char *name;
        std::string bytes;
        int font;
    } rows[] = {{"upper-case set",
                 "\x93\x8e\x1c"
                 "A\x12"
                 "B",
                 32},
                {"lower-case set",
                 "\x93\x0e\x1c"
                 "A\x12"
                 "B",
                 33}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string file = scratch_dir() + "/qxhost_petscii.seq";
        { std::ofstream(file, std::ios::binary) << r.bytes; }
        file_peer peer(file);
        ASSERT_TRUE(peer.process.wait_listening(peer.port));
        const std::string png = scratch_dir() + "/qxhost_petscii.png";
        auto [out, status] =
            run_program({k_qxhost, "--lib", k_library, "--port", std::to_string(peer.port),
                         "--screen-mode", "9", "--png", png});
        ASSERT_EQ(status, 0) << out;
        std::string error;
        const cell_image::rgb_image img =
            cell_image::png_decode(cell_image::read_file(png), &error);
        ASSERT_EQ(error, "");
        ASSERT_EQ(img.width, 80 * 8);
        ASSERT_EQ(img.height % 25, 0);
        const int gh = img.height / 25;
        const font_entry &f = conio_fontdata[r.font];
        const unsigned char *glyphs = gh == 16   ? f.eight_by_sixteen
                                      : gh == 14 ? f.eight_by_fourteen
                                      : gh == 8  ? f.eight_by_eight
                                                 : nullptr;
        ASSERT_NE(glyphs, nullptr) << "glyph height " << gh;
        const font_entry &other = conio_fontdata[r.font == 32 ? 33 : 32];
        const unsigned char *other_glyphs = gh == 8 ? other.eight_by_eight : nullptr;
        if (other_glyphs) {
            ASSERT_NE(memcmp(glyphs + 'A' * gh, other_glyphs + 'A' * gh, size_t(gh)), 0)
                << "the two sets draw A alike, so the picture could not tell them apart";
        }
        // The colours screen mode 9 loads, from the library in this process.
        uint32_t pal[16];
        quillex_destroy();
        ASSERT_EQ(quillex_init(), 1);
        quillex_set_screen_mode(9);
        ASSERT_EQ(quillex_get_palette(pal), 1);
        quillex_destroy();
        const uint32_t red = pal[2], black = pal[0];
        ASSERT_NE(red, cga_colours[4] & 0xFFFFFF) << "the C64 red differs from the CGA one";
        // Cell 1 is A, red on black; cell 2 is B reversed, black on red.
        for (int cx = 0; cx < 2; ++cx) {
            const uint8_t ch = cx ? 'B' : 'A';
            const uint32_t fg = cx ? black : red, bg = cx ? red : black;
            int differing = 0;
            for (int line = 0; line < gh; ++line)
                for (int bx = 0; bx < 8; ++bx) {
                    const bool on = glyphs[ch * gh + line] & (0x80 >> bx);
                    differing += img.at(cx * 8 + bx, line) != (on ? fg : bg);
                }
            EXPECT_EQ(differing, 0) << "cell " << cx + 1;
        }
    }
}

// The pixel layer the engine alone draws of the same bytes, fed in one piece on a fresh console.
std::vector<uint32_t> engine_alone_layer(const std::string &bytes, int *width, int *height) {
    quillex_destroy();
    EXPECT_EQ(initvidkit(0), 0);
    halcy_state *e = halcy_init(24, 80, 1, 1, 0, 0, nullptr, 0);
    halcy_start(e);
    halcy_write(e, bytes.data(), int(bytes.size()), nullptr, 0, nullptr);
    *width = linux_vidkit_get_pixel_width();
    *height = linux_vidkit_get_pixel_height();
    const uint32_t *px = linux_vidkit_get_pixel_buffer();
    std::vector<uint32_t> layer(px, px + size_t(*width) * size_t(*height));
    halcy_end(e, 0);
    linux_vidkit_cleanup();
    return layer;
}

// The pixels of a PAM file that qxhost wrote (RGB_ALPHA) as layer words, alpha in the top byte;
// empty when the file is not one.
std::vector<uint32_t> pam_layer(const std::string &file, int *width, int *height) {
    const size_t end = file.find("ENDHDR\n");
    if (file.compare(0, 3, "P7\n") != 0 || end == std::string::npos)
        return {};
    std::istringstream header(file.substr(3, end - 3));
    for (std::string key; header >> key;) {
        if (key == "WIDTH")
            header >> *width;
        else if (key == "HEIGHT")
            header >> *height;
        else
            header.ignore(256, '\n');
    }
    const size_t n = size_t(*width) * size_t(*height);
    const auto *b = reinterpret_cast<const uint8_t *>(file.data() + end + 7);
    if (file.size() - (end + 7) != n * 4)
        return {};
    std::vector<uint32_t> layer(n);
    for (size_t i = 0; i < n; ++i, b += 4)
        layer[i] = uint32_t(b[3]) << 24 | uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2];
    return layer;
}

// A sixel image served by socat: qxhost's pixel export (its PAM file) is the layer the engine
// alone draws of the same bytes, word for word, and its PNG, which draws the exported layer over
// the cells, shows it.
TEST(Qxhost, SixelImageReachesThePngAsTheEngineDrawsIt) {
    if (!have_peers())
        GTEST_SKIP() << "socat or qxhost missing";
    const std::string image = slurp("/usr/share/doc/libsixel-examples/examples/images/map8.six");
    if (image.empty())
        GTEST_SKIP() << "map8.six missing (package libsixel-examples)";
    const std::string bytes = "\x1b[?80h" + image;
    int lw = 0, lh = 0;
    const std::vector<uint32_t> layer = engine_alone_layer(bytes, &lw, &lh);
    ASSERT_GE(lw, 93);
    ASSERT_GE(lh, 14);
    const std::string file = scratch_dir() + "/qxhost_sixel.six";
    { std::ofstream(file, std::ios::binary) << bytes; }
    file_peer peer(file);
    ASSERT_TRUE(peer.process.wait_listening(peer.port));
    const std::string png = scratch_dir() + "/qxhost_sixel.png";
    const std::string pam = scratch_dir() + "/qxhost_sixel.pam";
    auto [out, status] = run_program({k_qxhost, "--lib", k_library, "--port",
                                      std::to_string(peer.port), "--png", png, "--pixels", pam});
    ASSERT_EQ(status, 0) << out;
    int pw = 0, ph = 0;
    const std::vector<uint32_t> exported = pam_layer(slurp(pam), &pw, &ph);
    EXPECT_EQ(pw, lw);
    EXPECT_EQ(ph, lh);
    EXPECT_TRUE(exported == layer) << "the exported layer is the engine's";
    std::string error;
    const cell_image::rgb_image img = cell_image::png_decode(cell_image::read_file(png), &error);
    ASSERT_TRUE(error.empty()) << error;
    long compared = 0, differing = 0;
    for (int y = 0; y < lh && y < img.height; ++y) {
        for (int x = 0; x < lw && x < img.width; ++x) {
            const uint32_t v = layer[size_t(y) * size_t(lw) + size_t(x)];
            if (v == 0)
                continue;
            ++compared;
            differing += (img.at(x, y) & 0xFFFFFF) != (v & 0xFFFFFF);
        }
    }
    EXPECT_EQ(compared, long(lw) * lh) << "the image covers its whole layer";
    EXPECT_EQ(differing, 0) << compared << " pixels compared";
}

} // namespace

namespace {

// The real inetutils telnetd, started through socat with a shell in place of login: typing
// `stty size` shows the size the host set before it connected, and the terminal type is ours.
// Each run ends when the shell has answered the last line, not after a quiet spell, which a
// loaded machine can make between the login and the answers.
TEST(Qxhost, TelnetdShellSeesTheSizeSetBeforeConnect) {
    if (!have_peers() || !have_program("/usr/sbin/telnetd"))
        GTEST_SKIP() << "telnetd (package inetutils-telnetd), socat or qxhost missing";
    const std::string script = scratch_dir() + "/qx_telnetd_shell.sh";
    { std::ofstream(script) << "#!/bin/sh\nexec /bin/sh -i\n"; }
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    struct row {
        int width, height;
        const char *want;
    } rows[] = {{132, 50, "50 132 "}, {100, 30, "30 100 "}};
    for (const row &r : rows) {
        uint16_t port = free_port();
        peer_process telnetd({"socat",
                              "TCP-LISTEN:" + std::to_string(port) + ",reuseaddr,bind=127.0.0.1",
                              "EXEC:/usr/sbin/telnetd -h -E " + script + ",nofork"},
                             60);
        ASSERT_TRUE(telnetd.wait_listening(port));
        const std::string text = scratch_dir() + "/qx_telnetd_text.txt";
        const std::string size = std::to_string(r.width) + "x" + std::to_string(r.height);
        auto [out, status] =
            run_program({k_qxhost, "--lib", k_library, "--port", std::to_string(port), "--proto",
                         "3", "--size", size, "--send", "1000:stty size\\r", "--send",
                         "1500:echo TERM=$TERM; echo END-$((6*7))\\r", "--until", "END-42",
                         "--timeout", "45", "--text", text});
        ASSERT_EQ(status, 0);
        const std::string screen = slurp(text);
        // A line typed while the shell still starts or runs the one before comes back at once,
        // so the shell may print its prompt in front of an answer ("# 30 100", "# TERM=quillex").
        // The echoed commands cannot match: they read "stty size" and "TERM=$TERM".
        const std::string want = r.want;
        EXPECT_TRUE(screen.find("\n" + want) != std::string::npos ||
                    screen.find("# " + want) != std::string::npos)
            << screen;
        EXPECT_NE(screen.find("TERM=quillex "), std::string::npos) << screen;
    }
}

// The host sets the WebSocket request path (qxhost --path, which writes the exported
// websocket_path): a server that serves only that path accepts the upgrade and its first frame
// reaches the screen; without it the request names "/" and the same server refuses.
TEST(Qxhost, WebSocketPathSetByTheHostIsTheOneRequested) {
    if (!have_program("/usr/bin/python3") || access(k_qxhost, X_OK) != 0)
        GTEST_SKIP() << "python3 or qxhost missing";
    const std::string peer_script = QX_TEST_SOURCE_DIR "/../quillex/ws_peer.py";
    struct row {
        const char *what;
        std::vector<std::string> path_args;
        int status;
        const char *request;
    } rows[] = {
        {"path set", {"--path", "/ws/term"}, 0, "REQUEST GET /ws/term HTTP/1.1\n"},
        {"default path", {}, 1, "REQUEST GET / HTTP/1.1\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string port_file = scratch_dir() + "/ws_path_port";
        const std::string result_file = scratch_dir() + "/ws_path_result";
        unlink(port_file.c_str());
        unlink(result_file.c_str());
        peer_process peer(
            {"/usr/bin/python3", peer_script, port_file, result_file, "path=/ws/term"}, 30);
        for (int i = 0; i < 500 && access(port_file.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string port = slurp(port_file);
        ASSERT_FALSE(port.empty()) << "the scripted server did not start";
        const std::string text = scratch_dir() + "/ws_path_text.txt";
        unlink(text.c_str());
        std::vector<std::string> args = {k_qxhost,  "--lib",  k_library, "--port",  port,
                                         "--proto", "14",     "--until", "path-ok", "--timeout",
                                         "20",      "--text", text};
        args.insert(args.end(), r.path_args.begin(), r.path_args.end());
        auto [out, status] = run_program(args);
        EXPECT_EQ(status, r.status) << out;
        if (r.status == 0) {
            EXPECT_NE(slurp(text).find("path-ok"), std::string::npos) << slurp(text);
        }
        peer.stop();
        EXPECT_NE(slurp(result_file).find(r.request), std::string::npos) << slurp(result_file);
    }
}

} // namespace
