// Real ANSI art through the engine, drawn with the reference renderer's own glyphs, equals the
// reference renderer's picture pixel for pixel.
//
// The reference is ansilove (Debian package ansilove) and the five art files its package ships.
// Its glyph atlas is cut out of a probe that ansilove itself renders at test time (every byte it
// draws as a glyph, sixteen to a line), so the comparison does not depend on our fonts. Each file
// is cut at 0x1A (the end-of-file mark before its SAUCE record, where ansilove stops too) and fed
// to an 80-column terminal tall enough that nothing scrolls; the cells are drawn with that atlas
// and the console's sixteen colours and compared with `ansilove -b 8`.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cell_image.h"
#include "console_fixture.h"

extern char **environ;

namespace {

using namespace console_test;
using cell_image::rgb_image;

const char *const examples_dir = "/usr/share/doc/ansilove/examples/";

struct example {
    const char *file;
    const char *name; // the test's name
};
const example examples[] = {{"burps/bs-alove.ans", "BurpsAlove"},
                            {"burps/bs-ansilove.ans", "BurpsAnsilove"},
                            {"cleaner/cl!-al02.ans", "CleanerAl02"},
                            {"cleaner/cl!-al05.ans", "CleanerAl05"},
                            {"nail/n-silove.ans", "NailSilove"}};

// Bytes ansilove acts on instead of drawing: TAB, LF, CR, the end-of-file mark and ESC.
const std::vector<int> ansilove_controls = {0x09, 0x0A, 0x0D, 0x1A, 0x1B};

constexpr int term_rows = 100;

bool have_program(const char *name) {
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// Runs a program bounded by timeout(1), without a shell; true when it exited with status 0.
bool run(const std::vector<std::string> &args) {
    std::vector<std::string> all = {"timeout", "60"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "timeout", nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class AnsiloveArt : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!have_program("ansilove"))
            return;
        char tmpl[] = "/tmp/qx_art_XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        dir_ = tmpl;
        // The probe: 16 lines of 16 characters; the bytes ansilove acts on are drawn as blanks.
        std::string probe = "\x1b[0m";
        for (int b = 0; b < 256; ++b) {
            bool control = false;
            for (int c : ansilove_controls)
                control |= c == b;
            probe += control ? ' ' : char(b);
            if (b % 16 == 15)
                probe += "\r\n";
        }
        write_file(dir_ + "/probe.ans", probe);
        if (!run({"ansilove", "-q", "-b", "8", "-o", dir_ + "/probe.png", dir_ + "/probe.ans"}))
            return;
        std::string error;
        const rgb_image img =
            cell_image::png_decode(cell_image::read_file(dir_ + "/probe.png"), &error);
        if (!error.empty())
            return;
        atlas_ = new cell_image::glyph_atlas(
            cell_image::atlas_from_probe(img, 16, 0x000000, ansilove_controls));
    }
    static void TearDownTestSuite() {
        delete atlas_;
        atlas_ = nullptr;
        if (!dir_.empty())
            run({"rm", "-rf", dir_});
        linux_vidkit_cleanup();
    }
    static void write_file(const std::string &path, const std::string &bytes) {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }

    void compare(const char *name) {
        if (!have_program("ansilove"))
            GTEST_SKIP() << "ansilove is not installed (Debian package ansilove)";
        const std::string path = std::string(examples_dir) + name;
        std::string art = cell_image::read_file(path);
        if (art.empty())
            GTEST_SKIP() << path << " is missing (Debian package ansilove)";
        ASSERT_NE(atlas_, nullptr) << "ansilove could not render the glyph probe";
        const std::string ref_png = dir_ + "/ref.png";
        ASSERT_TRUE(run({"ansilove", "-q", "-b", "8", "-o", ref_png, path}));
        std::string error;
        const rgb_image ref = cell_image::png_decode(cell_image::read_file(ref_png), &error);
        ASSERT_EQ(error, "");
        ASSERT_EQ(ref.width, 640);
        ASSERT_EQ(ref.height % 16, 0);
        const int rows = ref.height / 16;
        ASSERT_LT(rows, term_rows) << "the terminal must be taller than the picture";

        art = art.substr(0, art.find('\x1a'));
        fresh_console(80, term_rows);
        engine_fixture e(80, term_rows, 1000, 132);
        for (size_t o = 0; o < art.size(); o += 4096)
            e.write(art.substr(o, 4096));
        const rgb_image ours = cell_image::render_cells(linux_vidkit_get_screen_buffer(), 80, rows,
                                                        80, *atlas_, linux_vidkit_get_palette());
        long count = 0;
        const std::string where = cell_image::first_difference(ours, ref, &count);
        EXPECT_EQ(count, 0) << name << ": " << count << " pixels differ, first at " << where;
        // Nothing was drawn below the picture.
        for (int y = rows + 1; y <= term_rows; ++y)
            for (int x = 1; x <= 80; ++x)
                ASSERT_TRUE(cell(x, y).ch == ' ' && cell(x, y).bg == 0) << "cell " << x << "," << y;
    }

    static std::string dir_;
    static cell_image::glyph_atlas *atlas_;
};

std::string AnsiloveArt::dir_;
cell_image::glyph_atlas *AnsiloveArt::atlas_ = nullptr;

class AnsiloveArtFile : public AnsiloveArt, public ::testing::WithParamInterface<example> {};

TEST_P(AnsiloveArtFile, MatchesTheReferencePixelForPixel) { compare(GetParam().file); }

INSTANTIATE_TEST_SUITE_P(Examples, AnsiloveArtFile, ::testing::ValuesIn(examples),
                         [](const ::testing::TestParamInfo<example> &info) {
                             return std::string(info.param.name);
                         });

// The atlas itself must hold real glyphs, or every comparison above would pass on blank cells.
TEST_F(AnsiloveArt, ProbeAtlasHasInkForPrintableCharacters) {
    if (!have_program("ansilove"))
        GTEST_SKIP() << "ansilove is not installed (Debian package ansilove)";
    ASSERT_NE(atlas_, nullptr);
    int inked = 0;
    for (int b = 0x21; b < 0x7F; ++b) {
        int ink = 0;
        for (uint8_t p : atlas_->glyph[b])
            ink += p;
        inked += ink > 0;
    }
    EXPECT_EQ(inked, 0x7F - 0x21);
    int space_ink = 0;
    for (uint8_t p : atlas_->glyph[' '])
        space_ink += p;
    EXPECT_EQ(space_ink, 0);
}

} // namespace
