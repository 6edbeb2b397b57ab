// The extensions end to end, as a desktop host meets them: qxhost loads the shared library and
// connects to a socat peer that plays APC strings and QUARN frames and records what qxhost sends
// back. Real files (ansilove's art, alsa-utils' WAVs, binaries of this machine, a module of the
// sandbox tests) travel through the stream; md5sum, stat and strace check the cache; unshare
// hides the optional libraries; quarnhost runs the module qxhost received. Images drawn into the
// pixel layer are compared with what netpbm and djxl make of the same pictures.
#include "ext_test_util.h"
#include "image_test_util.h"
#include "quillex/conn_test_util.h"

#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <sstream>

#include "quillexcore/checksums.h"

using namespace ext_test;
using namespace conn_test;

namespace {

const char *const k_qxhost = QX_BUILD_DIR "/tools/qxhost/qxhost";
const char *const k_library = QX_BUILD_DIR "/lib/libquillexcore.so";
const char *const k_socat = "/usr/bin/socat";
const char *const k_art_dir = "/usr/share/doc/ansilove/examples";
const char *const k_libdir = "/usr/lib/x86_64-linux-gnu";

std::string apc(const std::string &text) { return "\x1b_" + text + "\x1b\\"; }

uint32_t le32(const std::string &s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | uint8_t(s[at + size_t(i)]);
    return v;
}

std::string b64(const std::string &bytes) {
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    out.resize(size_t(b64_encode(out.data(), out.size(), bytes.data(), bytes.size())));
    return out;
}

std::string store_cmd(const std::string &name, const std::string &bytes) {
    return apc("Quillex:C;S;" + name + ";" + b64(bytes));
}

// Runs a program bounded by timeout(1); its standard output, standard error and exit status.
struct ran {
    std::string out, err;
    int status = -1;
};
ran run_program(std::vector<std::string> args, int limit_s = 90) {
    static int serial = 0;
    const std::string base =
        testing::TempDir() + "/qxext_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
    std::vector<std::string> full = {"/usr/bin/timeout", std::to_string(limit_s)};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : full)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&fa, 2, (base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    int status = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0)
        waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&fa);
    ran r;
    r.out = read_file(base + ".out");
    r.err = read_file(base + ".err");
    unlink((base + ".out").c_str());
    unlink((base + ".err").c_str());
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The value of key=value in qxhost's --stats line.
std::string stat_of(const std::string &stats, const std::string &key) {
    size_t p = stats.find(" " + key + "=");
    if (p == std::string::npos && stats.rfind(key + "=", 0) == 0)
        p = 0;
    else if (p != std::string::npos)
        p += 1;
    else
        return "";
    p += key.size() + 1;
    return stats.substr(p, stats.find_first_of(" \n", p) - p);
}

// A temporary folder for one test, removed afterwards.
class HostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access(k_socat, X_OK) != 0 || access(k_qxhost, X_OK) != 0)
            GTEST_SKIP() << "socat (package socat) or qxhost is missing";
        char tmpl[] = "/tmp/qx_hostext_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        if (!dir_.empty()) {
            ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
        }
    }

    // socat plays `bytes` to qxhost and records what qxhost sends back; qxhost runs with args
    // (after `prefix`, for strace or unshare) until the stream has been idle for 500 ms.
    struct session {
        ran host;
        std::string replies;
    };
    session play(const std::string &bytes, std::vector<std::string> args,
                 std::vector<std::string> prefix = {}) {
        const std::string in = dir_ + "/peer_in.bin", rep = dir_ + "/peer_replies.bin";
        write_file(in, bytes);
        unlink(rep.c_str());
        const uint16_t port = free_port();
        peer_process peer({k_socat,
                           "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                           "SYSTEM:cat '" + in + "'; exec cat > '" + rep + "'"},
                          120);
        EXPECT_TRUE(peer.wait_listening(port));
        std::vector<std::string> cmd = prefix;
        cmd.insert(cmd.end(), {k_qxhost, "--port", std::to_string(port), "--idle-exit", "500",
                               "--timeout", "80", "--stats"});
        cmd.insert(cmd.end(), args.begin(), args.end());
        session s;
        s.host = run_program(cmd);
        for (int i = 0; i < 500 && !peer.exited(); ++i)
            std::this_thread::sleep_for(10ms);
        s.replies = read_file(rep);
        return s;
    }
    std::string dir_;
};

// ---------------------------------------------------------------------------------------------
// The cache

std::vector<std::pair<std::string, std::string>> real_files() {
    std::vector<std::pair<std::string, std::string>> files;
    for (const char *sub : {"burps/bs-alove.ans", "burps/bs-ansilove.ans", "cleaner/cl!-al02.ans",
                            "cleaner/cl!-al05.ans", "nail/n-silove.ans"}) {
        std::string path = std::string(k_art_dir) + "/" + sub;
        if (access(path.c_str(), R_OK) == 0)
            files.emplace_back(path.substr(path.rfind('/') + 1), read_file(path));
    }
    for (const char *wav : {"Front_Center.wav", "Noise.wav", "Rear_Left.wav"}) {
        std::string path = std::string("/usr/share/sounds/alsa/") + wav;
        if (access(path.c_str(), R_OK) == 0)
            files.emplace_back(wav, read_file(path));
    }
    return files;
}

// name -> md5 from "name\tmd5\n" lines of one list reply.
std::map<std::string, std::string> list_lines(const std::string &reply) {
    std::map<std::string, std::string> out;
    std::istringstream in(reply);
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        if (tab != std::string::npos)
            out[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return out;
}

TEST_F(HostTest, StoredFilesListWithTheSumsOfMd5sumAndTheIndexMatchesStat) {
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace (package strace) is missing";
    const auto files = real_files();
    if (files.size() < 6)
        GTEST_SKIP() << "the ansilove examples or the alsa-utils WAVs are missing";
    const std::string cache = dir_ + "/cache", trace = dir_ + "/trace.txt";
    std::string bytes = "Storing\r\n";
    for (const auto &f : files)
        bytes += store_cmd(f.first, f.second);
    bytes += apc("Quillex:C;L") + store_cmd("marker.txt", "m") + apc("Quillex:C;L") + "done\r\n";
    // LeakSanitizer (asan builds) cannot run under ptrace; the leak check stays off for this run.
    const char *asan = getenv("ASAN_OPTIONS");
    const std::string asan_options =
        "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    session s = play(bytes, {"--cache", cache},
                     {"/usr/bin/env", asan_options, "/usr/bin/strace", "-f", "-qq", "-e",
                      "trace=openat,rename,renameat,renameat2", "-o", trace});
    ASSERT_EQ(s.host.status, 0) << s.host.err.substr(0, 2000);

    // Two replies; md5sum agrees with every line.
    const std::string head = "\x1b_Quillex:C;L\n";
    size_t second = s.replies.find(head, 1);
    ASSERT_EQ(s.replies.rfind(head, 0), 0u) << s.replies.substr(0, 200);
    ASSERT_NE(second, std::string::npos);
    auto first_list = list_lines(s.replies.substr(0, second));
    auto second_list = list_lines(s.replies.substr(second));
    ASSERT_EQ(first_list.size(), files.size());
    ASSERT_EQ(second_list.size(), files.size() + 1);
    for (const auto &f : files) {
        ran md5 = run_program({"/usr/bin/md5sum", cache + "/" + f.first});
        ASSERT_EQ(md5.status, 0);
        EXPECT_EQ(first_list[f.first], md5.out.substr(0, 32)) << f.first;
        EXPECT_EQ(second_list[f.first], md5.out.substr(0, 32)) << f.first;
    }

    // <root>.md5: "size\tmtime_ns\tmd5\tname" per file, as stat gives size and mtime.
    std::istringstream index(read_file(cache + ".md5"));
    std::string line;
    size_t lines = 0;
    while (std::getline(index, line)) {
        std::istringstream fields(line);
        std::string size, mtime, md5, name;
        std::getline(fields, size, '\t');
        std::getline(fields, mtime, '\t');
        std::getline(fields, md5, '\t');
        std::getline(fields, name);
        ran st = run_program({"/usr/bin/stat", "-c", "%s %.9Y", cache + "/" + name});
        ASSERT_EQ(st.status, 0) << name;
        std::string want = st.out.substr(0, st.out.find('\n'));
        want.erase(want.find('.'), 1);
        EXPECT_EQ(size + " " + mtime, want) << name;
        EXPECT_EQ(md5, second_list[name]) << name;
        ++lines;
    }
    EXPECT_EQ(lines, files.size() + 1);

    // After the marker's store, the second list opened only the marker (new): no unchanged file.
    std::istringstream tr(read_file(trace));
    bool after_marker = false;
    int marker_opens = 0;
    while (std::getline(tr, line)) {
        if (line.find("\"marker.txt\"") != std::string::npos) {
            after_marker = true;
            ++marker_opens;
            continue;
        }
        if (!after_marker)
            continue;
        for (const auto &f : files)
            EXPECT_EQ(line.find("\"" + f.first + "\""), std::string::npos) << line;
    }
    EXPECT_TRUE(after_marker) << "strace saw no store of the marker";
    EXPECT_EQ(marker_opens, 2) << "its store (the rename that puts it in place whole) and its one "
                                  "hashing";
}

// Every path under dir with its kind and content: a picture of the file system.
std::map<std::string, std::string> tree(const std::string &dir) {
    std::map<std::string, std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        std::string p = dir + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            out[p] = "dir";
            auto sub = tree(p);
            out.insert(sub.begin(), sub.end());
        } else if (S_ISLNK(st.st_mode)) {
            out[p] = "link";
        } else {
            out[p] = "file " + std::to_string(st.st_size) +
                     (st.st_size < 65536 ? " " + read_file(p) : std::string());
        }
    }
    closedir(d);
    return out;
}

TEST_F(HostTest, HostileNamesAndPlantedLinksChangeNothingOutsideAndTheCapHolds) {
    const std::string cache = dir_ + "/area/cache", outside = dir_ + "/area/outside";
    ASSERT_EQ(system(("mkdir -p '" + cache + "' '" + outside + "'").c_str()), 0);
    write_file(dir_ + "/area/victim.txt", "victim");
    ASSERT_EQ(symlink(outside.c_str(), (cache + "/planted").c_str()), 0);
    ASSERT_EQ(symlink((dir_ + "/area/victim.txt").c_str(), (cache + "/victim.txt").c_str()), 0);
    // A sparse file takes the cache to 8 KiB below its cap (the directory itself counts 4 KiB).
    write_file(cache + "/big.bin", "");
    ASSERT_EQ(truncate((cache + "/big.bin").c_str(), off_t(CACHE_CAP_BYTES - 12288)), 0);
    const auto before = tree(dir_ + "/area");

    std::string bytes;
    for (std::string name : {"../x", "/x", "c:x", "a/../b", "a/../../x", "line\nfeed", "tab\tx",
                             "planted/x", "planted/deeper/x", "victim.txt", "..\\x"})
        bytes += store_cmd(name, "hostile");
    bytes += store_cmd("fits.bin", std::string(4096, 'f')); // up to the cap exactly
    bytes += store_cmd("over.bin", std::string(4097, 'o')); // one block past it
    bytes += apc("Quillex:C;L;*.bin");
    session s = play(bytes, {"--cache", cache});
    ASSERT_EQ(s.host.status, 0) << s.host.err.substr(0, 2000);

    auto after = tree(dir_ + "/area");
    ASSERT_EQ(after.count(cache + "/fits.bin"), 1u);
    after.erase(cache + "/fits.bin");
    after.erase(dir_ + "/area/cache.md5");
    EXPECT_EQ(after, before);
    EXPECT_NE(s.host.err.find("WARN: cache store of 4097 bytes refused"), std::string::npos)
        << s.host.err.substr(0, 2000);
    EXPECT_EQ(list_lines(s.replies).count("over.bin"), 0u);
    EXPECT_EQ(list_lines(s.replies).count("fits.bin"), 1u);
}

// ---------------------------------------------------------------------------------------------
// QUARN frames and modules

// What qxhost's --queues log holds: (queue, message) in order.
std::vector<std::pair<std::string, std::string>> queue_log(const std::string &path) {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string all = read_file(path);
    size_t p = 0;
    while (p < all.size()) {
        size_t nl = all.find('\n', p);
        if (nl == std::string::npos)
            break;
        std::istringstream head(all.substr(p, nl - p));
        std::string q;
        size_t n = 0;
        head >> q >> n;
        out.emplace_back(q, all.substr(nl + 1, n));
        p = nl + 1 + n + 1;
    }
    return out;
}

TEST_F(HostTest, FramesOfRealBinariesArriveIntactAndNeverStartZmodem) {
    const std::string ls = binary_slice("/usr/bin/ls", 3000);
    const std::string libc = binary_slice("/lib/x86_64-linux-gnu/libc.so.6", 3000, 5);
    ASSERT_FALSE(ls.empty());
    ASSERT_FALSE(libc.empty());
    // A frame that holds a whole ZMODEM start, as sz sends it ("rz", ZPAD ZPAD ZDLE 'B' ZRQINIT).
    const std::string zmodem = "rz\r**\x18"
                               "B00000000000000\r\x8a\x11";
    const std::string big = read_file("/usr/bin/ls").substr(4096, 60000);
    const std::string bytes = "\x1b[2J\x1b[1;1Hbefore " + frame(ls) + "middle\r\n" + frame(zmodem) +
                              frame(libc) + "\x1b[1;33mafter\x1b[0m\r\n" + frame(big) + "end";
    for (const char *bps : {"0", "400000"}) {
        const std::string qlog = dir_ + "/q" + bps + ".log", text = dir_ + "/t" + bps + ".txt";
        session s = play(bytes, {"--queues", qlog, "--text", text, "--bps", bps});
        ASSERT_EQ(s.host.status, 0) << s.host.err.substr(0, 2000);
        EXPECT_EQ(stat_of(s.host.out, "zmodem_offers"), "0") << s.host.out;
        EXPECT_EQ(stat_of(s.host.out, "bytes_received"), std::to_string(bytes.size()));
        auto msgs = queue_log(qlog);
        ASSERT_EQ(msgs.size(), 4u) << "bps " << bps;
        EXPECT_EQ(msgs[0], std::make_pair(std::string("quarn"), "\x01" + ls));
        EXPECT_EQ(msgs[1], std::make_pair(std::string("quarn"), "\x01" + zmodem));
        EXPECT_EQ(msgs[2], std::make_pair(std::string("quarn"), "\x01" + libc));
        EXPECT_EQ(msgs[3], std::make_pair(std::string("quarn"), "\x01" + big));
        const std::string screen = read_file(text);
        EXPECT_EQ(screen.substr(0, screen.find('\n')).substr(0, 18), "before middle     ")
            << screen.substr(0, 300);
        EXPECT_NE(screen.find("\nafter "), std::string::npos) << screen.substr(0, 300);
        EXPECT_NE(screen.find("\nend "), std::string::npos) << screen.substr(0, 300);
        EXPECT_EQ(s.replies, "");
    }
}

TEST_F(HostTest, ModuleSentInTheStreamRunsInQuarnhost) {
    if (access(QX_QUARNHOST, X_OK) != 0 || access(QX_PROBE_MODULE, R_OK) != 0)
        GTEST_SKIP() << "quarnhost or the sandbox tests' probe module is not built";
    const std::string module = read_file(QX_PROBE_MODULE);
    // The module's first input: one data record (kind 7) asking the probe to present a 4x3
    // picture from its own pixels.
    std::string cmd;
    auto put = [&](int32_t v) {
        for (int i = 0; i < 4; ++i)
            cmd += char(uint32_t(v) >> (8 * i));
    };
    for (int32_t v : {1, 4, 3, 0, 0, 0, 0, 0, 0})
        put(v);
    std::string record = {char(7), char(0), char(cmd.size()), char(0), 0, 0, 0, 0};
    write_file(dir_ + "/input.rec", record + cmd);
    const std::string bytes = "Loading\r\n" + apc("Vantrel:QUARN;Query") + frame(module) + "ok\r\n";
    session s =
        play(bytes, {"--quarn-caps", "v=1;wasm=1", "--quarn-dir", dir_, "--quarnhost", QX_QUARNHOST,
                     "--quarn-input", dir_ + "/input.rec", "--quarn-wait", "60"});
    ASSERT_EQ(s.host.status, 0) << s.host.err.substr(0, 2000);
    EXPECT_EQ(s.replies, "\x1b_Vantrel:QUARN;Info;v=1;v=1;wasm=1\x1b\\");
    EXPECT_EQ(read_file(dir_ + "/module-1.wasm"), module);
    EXPECT_EQ(stat_of(s.host.out, "quarn_modules"), "1") << s.host.out;
    EXPECT_EQ(stat_of(s.host.out, "module1_frames"), "1") << s.host.out << s.host.err;
    EXPECT_EQ(stat_of(s.host.out, "module1_exit"), "0") << s.host.out << s.host.err;
    // The frame file holds the picture: magic, version, 4x3, frame number 1.
    const std::string frame_file = read_file(dir_ + "/frame-1");
    ASSERT_GE(frame_file.size(), 64u);
    EXPECT_EQ(frame_file.substr(0, 4), "VAFB");
    EXPECT_EQ(le32(frame_file, 8), 4u);
    EXPECT_EQ(le32(frame_file, 12), 3u);
    EXPECT_EQ(le32(frame_file, 24), 1u);
}

// ---------------------------------------------------------------------------------------------
// Images in the pixel layer

// The layer as qxhost writes it with --pixels: a PAM of RGB_ALPHA, read back as 0xAARRGGBB.
struct layer_image {
    int width = 0, height = 0;
    std::vector<uint32_t> px;
    uint32_t at(int x, int y) const { return px[size_t(y) * size_t(width) + size_t(x)]; }
};

layer_image read_layer(const std::string &path) {
    layer_image l;
    const std::string pam = read_file(path);
    const size_t end = pam.find("ENDHDR\n");
    if (end == std::string::npos)
        return l;
    std::istringstream head(pam.substr(0, end));
    std::string word;
    while (head >> word) {
        if (word == "WIDTH")
            head >> l.width;
        else if (word == "HEIGHT")
            head >> l.height;
    }
    const size_t at = end + 7;
    if (pam.size() - at != size_t(l.width) * size_t(l.height) * 4)
        return layer_image{};
    for (size_t i = at; i < pam.size(); i += 4)
        l.px.push_back(uint32_t(uint8_t(pam[i + 3])) << 24 | uint32_t(uint8_t(pam[i])) << 16 |
                       uint32_t(uint8_t(pam[i + 1])) << 8 | uint8_t(pam[i + 2]));
    return l;
}

// The pixel the layer holds for a decoded image pixel.
uint32_t drawn(uint32_t pixel) { return 0xFF000000u | (pixel & 0xFFFFFF); }

class Images : public HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        if (IsSkipped())
            return;
        for (const char *tool : {"convert", "pamflip", "pamenlarge", "pamcut", "pnmtoplainpnm",
                                 "pamthreshold", "cjxl", "djxl"})
            if (!image_test::have_tool(tool))
                GTEST_SKIP() << tool << " is missing (packages imagemagick, netpbm, libjxl-tools)";
        rose_ = dir_ + "/rose.ppm";
        ASSERT_TRUE(image_test::run("convert rose: '" + rose_ + "'"));
        rose_bytes_ = read_file(rose_);
    }
    // qxhost draws what `bytes` says; the layer it exported.
    layer_image draw(const std::string &bytes, std::vector<std::string> prefix = {}) {
        const std::string out = dir_ + "/layer.pam";
        unlink(out.c_str());
        session s = play(bytes, {"--cache", dir_ + "/cache", "--pixels", out}, prefix);
        EXPECT_EQ(s.host.status, 0) << s.host.err.substr(0, 2000);
        EXPECT_EQ(s.replies, "");
        return read_layer(out);
    }
    // A netpbm pipeline's image decoded as the core decodes a PPM.
    image_test::pixmap_ptr netpbm(const std::string &pipeline) {
        std::string ppm;
        EXPECT_TRUE(image_test::run(pipeline + " | pamtopnm", &ppm));
        return image_test::decode_ppm(ppm);
    }
    std::string rose_, rose_bytes_;
};

// FX, ZX=ZY=3, a source rectangle and a negative DX: the pixels of pamflip -lr | pamenlarge 3 |
// pamcut, placed at (0, DY).
TEST_F(Images, MirroredZoomedCroppedRoseMatchesNetpbm) {
    const layer_image l = draw(store_cmd("rose.ppm", rose_bytes_) +
                               apc("Quillex:C;DrawPPM;FX;ZX=3;ZY=3;SX=10;SY=5;SW=40;SH=30;DX=-5;"
                                   "DY=6;rose.ppm"));
    // Mirrored, the rectangle's columns 10..49 of 70 start at column 70 - 50 = 20.
    image_test::pixmap_ptr want = netpbm("pamflip -lr '" + rose_ +
                                         "' | pamenlarge 3 | pamcut -left 65 -top 15 -width 115 "
                                         "-height 90");
    ASSERT_TRUE(want);
    ASSERT_EQ(l.width, 115);
    ASSERT_EQ(l.height, 96);
    for (int y = 0; y < l.height; ++y)
        for (int x = 0; x < l.width; ++x)
            ASSERT_EQ(l.at(x, y),
                      y < 6 ? 0u : drawn(want->img_pixels[size_t(y - 6) * 115 + size_t(x)]))
                << "at " << x << "," << y;
}

// cjxl -d 0 of the rose, drawn from the cache and from Base64: the pixels djxl decodes.
TEST_F(Images, LosslessJpegXlDrawsWhatDjxlDecodes) {
    if (!apc_image_jxl_supported())
        GTEST_SKIP() << "libjxl is not loadable (package libjxl0.7)";
    const std::string png = dir_ + "/rose.png", jxl = dir_ + "/rose.jxl", ref = dir_ + "/ref.ppm";
    ASSERT_TRUE(image_test::run("convert rose: '" + png + "' && cjxl -d 0 '" + png + "' '" + jxl +
                                "' 2>/dev/null && djxl '" + jxl + "' '" + ref + "' 2>/dev/null"));
    std::string plain;
    ASSERT_TRUE(image_test::run("pnmtoplainpnm '" + ref + "'", &plain));
    const image_test::plain_pnm want = image_test::parse_plain(plain);
    ASSERT_EQ(want.width, 70u);
    const std::string bytes = read_file(jxl);
    const layer_image l =
        draw(store_cmd("rose.jxl", bytes) + apc("Quillex:C;DrawJXL;DX=3;DY=2;rose.jxl") +
             apc("Quillex:C;DrawJXLBlob;DX=80;" + b64(bytes)));
    ASSERT_EQ(l.width, 150);
    ASSERT_EQ(l.height, 48);
    for (int y = 0; y < 46; ++y)
        for (int x = 0; x < 70; ++x) {
            const size_t i = (size_t(y) * 70 + size_t(x)) * 3;
            const uint32_t p = 0xFF000000u | want.samples[i] << 16 | want.samples[i + 1] << 8 |
                               want.samples[i + 2];
            ASSERT_EQ(l.at(3 + x, 2 + y), p) << "cache, at " << x << "," << y;
            ASSERT_EQ(l.at(80 + x, y), p) << "Base64, at " << x << "," << y;
        }
}

// A real PBM mask (the rose thresholded by netpbm) given three ways: only its set pixels draw.
TEST_F(Images, PbmMaskDrawsOnlyItsSetPixels) {
    const std::string mask = dir_ + "/mask.pbm";
    ASSERT_TRUE(image_test::run("ppmtopgm '" + rose_ +
                                "' | pamthreshold 2>/dev/null | pamtopnm > '" + mask + "'"));
    std::string plain;
    ASSERT_TRUE(image_test::run("pnmtoplainpnm '" + mask + "'", &plain));
    const image_test::plain_pnm bits = image_test::parse_plain(plain);
    ASSERT_EQ(bits.samples.size(), 70u * 46u);
    const std::string pbm = read_file(mask);
    image_test::mask_ptr decoded = image_test::decode_pbm(pbm);
    ASSERT_TRUE(decoded);
    const std::string inline_bits(reinterpret_cast<char *>(decoded->mask_bits), (70 * 46 + 7) / 8);
    const layer_image l = draw(
        store_cmd("rose.ppm", rose_bytes_) + store_cmd("mask.pbm", pbm) +
        apc("Quillex:C;DrawPPM;MFILE=mask.pbm;rose.ppm") +
        apc("Quillex:C;LoadPBMBlob;" + b64(pbm)) + apc("Quillex:C;DrawPPM;MBUF;DY=50;rose.ppm") +
        apc("Quillex:C;DrawPPM;MASK=" + b64(inline_bits) + ";DY=100;rose.ppm"));
    image_test::pixmap_ptr rose = image_test::decode_ppm(rose_bytes_);
    ASSERT_EQ(l.width, 70);
    ASSERT_EQ(l.height, 146);
    size_t set = 0;
    for (int copy = 0; copy < 3; ++copy)
        for (int y = 0; y < 46; ++y)
            for (int x = 0; x < 70; ++x) {
                const size_t k = size_t(y) * 70 + size_t(x);
                set += bits.samples[k];
                ASSERT_EQ(l.at(x, copy * 50 + y), bits.samples[k] ? drawn(rose->img_pixels[k]) : 0u)
                    << "copy " << copy << " at " << x << "," << y;
            }
    EXPECT_GT(set, 3u * 200u);
    EXPECT_LT(set, 3u * 70u * 46u - 3u * 200u);
}

// A rectangle copied into a slot and pasted elsewhere equals the rectangle it came from.
TEST_F(Images, CopyThenPasteReproducesTheRectangle) {
    const layer_image l =
        draw(store_cmd("rose.ppm", rose_bytes_) + apc("Quillex:C;DrawPPM;rose.ppm") +
             apc("Quillex:P;Copy;SX=10;SY=12;SW=20;SH=15;B=1") +
             apc("Quillex:P;Paste;B=1;DX=100;DY=60"));
    ASSERT_EQ(l.width, 120);
    ASSERT_EQ(l.height, 75);
    for (int y = 0; y < 75; ++y)
        for (int x = 0; x < 120; ++x) {
            const bool pasted = x >= 100 && y >= 60;
            const bool rose = x < 70 && y < 46;
            if (pasted) {
                ASSERT_EQ(l.at(x, y), l.at(x - 90, y - 48)) << "at " << x << "," << y;
            } else if (!rose) {
                ASSERT_EQ(l.at(x, y), 0u) << "at " << x << "," << y;
            }
        }
}

// ---------------------------------------------------------------------------------------------
// Sound: the APC sound commands played through qxhost's audio thread

// A tone synthesised, queued and faded by a volume ramp, the channel's idle notice, and the
// level and frequency of the pulled PCM as sox measures them.
TEST_F(HostTest, SoundCommandsPlayThroughTheAudioPull) {
    if (access("/usr/bin/sox", X_OK) != 0)
        GTEST_SKIP() << "sox (package sox) is missing";
    const std::string pcm = dir_ + "/pulled.raw";
    const std::string bytes =
        apc("Quillex:A;Synth;S=1;W=SIN;F=441;T=250") + apc("Quillex:A;Queue;C=2;S=1") +
        apc("Quillex:A;Update;C=2") + apc("Quillex:A;Synth;S=2;W=SIN;F=441;T=250") +
        apc("Quillex:A;Queue;C=3;S=2") + apc("Quillex:A;Volume;C=3;V=0;T=250") + "q\r\n";
    // The tones play in real time after the last byte: the replay ends 5 s after it, not after
    // the half second that a loaded machine's audio thread can take to start pulling.
    session s = play(bytes, {"--apc-audio", "--audio-pull", pcm, "--idle-exit", "5000"});
    EXPECT_EQ(s.host.status, 0) << s.host.err.substr(0, 2000);
    EXPECT_NE(s.replies.find("\x1b[=7;2;0n"), std::string::npos) << "no idle notice";
    const ran stat = run_program(
        {"/usr/bin/sox", "-t",      "raw",     "-r", "44100", "-e",   "signed",  "-b",  "16",
         "-c",           "2",       pcm,       "-n", "remix", "1",    "silence", "1",   "0.01",
         "0.5%",         "reverse", "silence", "1",  "0.01",  "0.5%", "reverse", "stat"});
    auto value = [&](const std::string &key) {
        const size_t at = stat.err.find(key);
        return at == std::string::npos ? -1.0 : atof(stat.err.c_str() + stat.err.find(':', at) + 1);
    };
    // Channel 2 at -12 dB (0.251 of full scale); channel 3 ramps down from the same level, so the
    // sum of the two never goes above about twice that. The silence around the sound is cut
    // before the zero crossings are counted.
    printf("pulled PCM: maximum amplitude %.3f, rough frequency %.0f Hz\n",
           value("Maximum amplitude"), value("Rough   frequency"));
    EXPECT_GT(value("Maximum amplitude"), 0.24) << stat.err;
    EXPECT_LT(value("Maximum amplitude"), 0.52) << stat.err;
    EXPECT_NEAR(value("Rough   frequency"), 441, 20) << stat.err;
}

// ---------------------------------------------------------------------------------------------
// Optional libraries

std::string real_path(const std::string &p) {
    char buf[4096];
    return realpath(p.c_str(), buf) != nullptr ? buf : "";
}

class Libraries : public HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        if (IsSkipped())
            return;
        jxl_ = real_path(std::string(k_libdir) + "/libjxl.so.0.7");
        hwy_ = real_path(std::string(k_libdir) + "/libhwy.so.1");
        sndfile_ = real_path(std::string(k_libdir) + "/libsndfile.so.1");
        if (jxl_.empty() || hwy_.empty() || sndfile_.empty())
            GTEST_SKIP() << "libjxl0.7 and libsndfile1 (packages libjxl-dev, libsndfile1-dev)";
        // As root a mount namespace of its own; otherwise one inside a user namespace.
        if (run_program({"/usr/bin/unshare", "-m", "true"}).status == 0) {
            unshare_ = "-m";
        } else {
            ran probe = run_program({"/usr/bin/unshare", "-rm", "true"});
            if (probe.status != 0)
                GTEST_SKIP() << "unshare -m and -rm are not permitted here: " << probe.err;
            unshare_ = "-rm";
        }
    }
    // qxhost with the optional libraries hidden from the system's search (an empty device
    // mounted over each real file, in a mount namespace of its own).
    std::vector<std::string> hidden() const {
        return {"/usr/bin/unshare", unshare_, "sh", "-c",
                "mount --bind /dev/null '" + jxl_ + "' && mount --bind /dev/null '" + hwy_ +
                    "' && mount --bind /dev/null '" + sndfile_ + "' && exec \"$0\" \"$@\""};
    }
    std::string jxl_, hwy_, sndfile_, unshare_;
};

const std::string k_queries = apc("Quillex:Q;JXL") + apc("Quillex:Q;libsndfile") + "q\r\n";
const std::string k_both = "\x1b[=1;1-n\x1b[=7;100;1n";
const std::string k_neither = "\x1b[=7;100;0n";

TEST_F(Libraries, AnswersFollowTheSystemLibraries) {
    struct run_case {
        std::vector<std::string> args;
        bool hide;
        std::string replies;
    };
    for (const run_case &c : {run_case{{"--apc-audio"}, false, k_both},
                              run_case{{}, false, "\x1b[=1;1-n\x1b[=7;100;0n"}, // audio off
                              run_case{{"--apc-audio"}, true, k_neither}}) {
        session s = play(k_queries, c.args, c.hide ? hidden() : std::vector<std::string>{});
        EXPECT_EQ(s.host.status, 0) << s.host.err.substr(0, 2000);
        EXPECT_EQ(s.replies, c.replies) << (c.hide ? "hidden" : "present");
    }
}

TEST_F(Libraries, FolderBesideTheCoreLoadsOnlyTheExpectedNames) {
    // A host installation: <prefix>/lib/libquillexcore.so and the folder <prefix>/lib/apc with
    // copies of libjxl (which needs libhwy, also copied) and libsndfile, plus a library that
    // must never be loaded: its constructor would leave a mark.
    const std::string lib = dir_ + "/prefix/lib", folder = lib + "/apc", mark = dir_ + "/loaded";
    ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
    ASSERT_EQ(system(("cp '" + std::string(k_library) + "' '" + lib + "/'").c_str()), 0);
    ASSERT_EQ(
        system(("cp '" + jxl_ + "' '" + folder + "/libjxl.so.0.7' && cp '" + hwy_ + "' '" + folder +
                "/libhwy.so.1' && cp '" + sndfile_ + "' '" + folder + "/libsndfile.so.1'")
                   .c_str()),
        0);
    const std::string evil_c = dir_ + "/evil.c";
    write_file(evil_c, "#include <stdio.h>\n__attribute__((constructor)) static void mark(void) "
                       "{ FILE *f = fopen(\"" +
                           mark + "\", \"w\"); if (f) fclose(f); }\n");
    for (const char *name : {"evil.so", "libjxl.so.0.7.so", "libjxl_threads.so.0.7.bak.so"}) {
        ASSERT_EQ(
            run_program({"/usr/bin/cc", "-shared", "-fPIC", "-o", folder + "/" + name, evil_c})
                .status,
            0);
    }
    const std::string core = lib + "/libquillexcore.so";
    session s = play(k_queries, {"--apc-audio", "--lib", core}, hidden());
    EXPECT_EQ(s.host.status, 0) << s.host.err.substr(0, 2000);
    EXPECT_EQ(s.replies, k_both) << s.host.err.substr(0, 2000);
    EXPECT_NE(access(mark.c_str(), F_OK), 0) << "a library that nobody asked for was loaded";

    // A folder that others may write to is not used.
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    s = play(k_queries, {"--apc-audio", "--lib", core}, hidden());
    EXPECT_EQ(s.replies, k_neither);
    EXPECT_NE(s.host.err.find("is writable by others; not used"), std::string::npos);
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);

    // A needed library missing from the folder (and hidden on the system): libjxl cannot load.
    ASSERT_EQ(unlink((folder + "/libhwy.so.1").c_str()), 0);
    s = play(k_queries, {"--apc-audio", "--lib", core}, hidden());
    EXPECT_EQ(s.replies, "\x1b[=7;100;1n");
    EXPECT_NE(access(mark.c_str(), F_OK), 0);
}

// The folder's libraries stand in for hidden system ones: a libjxl that lacks one of the ten
// entry points the decoder needs counts as absent; a libjxl_threads that lacks one of its five
// only takes the threads away, and images still decode.
TEST_F(Libraries, AnEntryPointMissingMakesLibjxlAbsentOrLeavesOutThreads) {
    const std::string threads = real_path(std::string(k_libdir) + "/libjxl_threads.so.0.7");
    if (threads.empty() || !image_test::have_tool("cjxl"))
        GTEST_SKIP() << "libjxl_threads and cjxl (packages libjxl-dev, libjxl-tools)";
    const std::string lib = dir_ + "/prefix/lib", folder = lib + "/apc";
    ASSERT_EQ(
        system(("mkdir -p '" + folder + "' && cp '" + std::string(k_library) + "' '" + lib + "/'")
                   .c_str()),
        0);
    const std::string core = lib + "/libquillexcore.so";
    // Exports every name given, each a function that is never called.
    auto fake = [&](const std::string &file, std::vector<std::string> names) {
        std::string c;
        for (const std::string &n : names)
            c += "int " + n + "(void) { return 1; }\n";
        write_file(dir_ + "/fake.c", c);
        return run_program(
                   {"/usr/bin/cc", "-shared", "-fPIC", "-o", folder + "/" + file, dir_ + "/fake.c"})
                   .status == 0;
    };
    ASSERT_TRUE(
        fake("libjxl.so.0.7",
             {"JxlDecoderCloseInput", "JxlDecoderCreate", "JxlDecoderDestroy",
              "JxlDecoderGetBasicInfo", "JxlDecoderImageOutBufferSize", "JxlDecoderProcessInput",
              "JxlDecoderSetImageOutBuffer", "JxlDecoderSetInput", "JxlDecoderSubscribeEvents"}));
    std::vector<std::string> hide = hidden();
    hide[4] = "mount --bind /dev/null '" + threads + "' && " + hide[4];
    EXPECT_EQ(play(apc("Quillex:Q;JXL"), {"--lib", core}, hide).replies, "")
        << "JxlDecoderReleaseInput is missing";

    // The real libjxl (with the libhwy it needs) beside a threads library without
    // JxlResizableParallelRunnerSuggestThreads.
    ASSERT_EQ(system(("cp '" + jxl_ + "' '" + folder + "/libjxl.so.0.7' && cp '" + hwy_ + "' '" +
                      folder + "/libhwy.so.1'")
                         .c_str()),
              0);
    ASSERT_TRUE(
        fake("libjxl_threads.so.0.7",
             {"JxlResizableParallelRunner", "JxlResizableParallelRunnerCreate",
              "JxlResizableParallelRunnerDestroy", "JxlResizableParallelRunnerSetThreads"}));
    const std::string png = dir_ + "/in.png", jxl = dir_ + "/in.jxl";
    ASSERT_TRUE(image_test::run("convert -size 40x30 gradient:navy-orange '" + png +
                                "' && cjxl -d 0 '" + png + "' '" + jxl + "' 2>/dev/null"));
    const std::string out = dir_ + "/layer.pam";
    session s = play(apc("Quillex:Q;JXL") + apc("Quillex:C;DrawJXLBlob;" + b64(read_file(jxl))),
                     {"--lib", core, "--pixels", out}, hide);
    EXPECT_EQ(s.replies, "\x1b[=1;1-n");
    const layer_image l = read_layer(out);
    EXPECT_EQ(l.width, 40);
    EXPECT_EQ(l.height, 30);

    // With libjxl hidden and none in the folder, a JPEG XL draws nothing.
    ASSERT_EQ(system(("rm -f '" + folder + "'/libjxl*").c_str()), 0);
    s = play(apc("Quillex:Q;JXL") + apc("Quillex:C;DrawJXLBlob;" + b64(read_file(jxl))),
             {"--lib", core, "--pixels", out}, hide);
    EXPECT_EQ(s.replies, "");
    EXPECT_EQ(read_file(out), "");
}

} // namespace
