// End to end on the real tier: quarnhost runs a module (gpu_draw.c, built with clang for wasm32)
// that draws a pattern with the GPU imports, and the frame file receives exactly that pattern;
// under Xvfb, surface requests on standard input put the picture into a child of a real window,
// and a window id that does not exist leaves quarnhost running on the frame file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "harness.h"
#include "xvfb.h"
// After GoogleTest's headers, whose names Xlib's macros (None, Bool) would change.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

const std::string kStack = QX_WEBGPU_STACK;
const std::string kShimDir = QX_WEBGPU_SHIM_DIR;

bool stack_present() {
    struct stat st;
    return stat((kShimDir + "/libwgpu_native.so").c_str(), &st) == 0 &&
           stat((kStack + "/lvp.json").c_str(), &st) == 0;
}
#define REQUIRE_STACK()                                                                            \
    if (!stack_present())                                                                          \
    GTEST_SKIP() << "the real WebGPU stack is not set up (run scripts/setup.d/webgpu.sh, then "    \
                    "reconfigure): real-library tier skipped"

// quarnhost finds the shim under the bare name, lavapipe through the Vulkan loader, and takes
// lavapipe for a graphics card (the shim's test switch).
class RealTier : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("LD_LIBRARY_PATH", kShimDir.c_str(), 1);
        setenv("VK_ICD_FILENAMES", (kStack + "/lvp.json").c_str(), 1);
        setenv("QUARN_TEST_ADAPTER_TYPE", "1", 1);
        char dir[] = "/tmp/qx_xdg_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        runtime_dir_ = dir;
        setenv("XDG_RUNTIME_DIR", dir, 1);
    }
    void TearDown() override {
        for (const char *v : {"LD_LIBRARY_PATH", "VK_ICD_FILENAMES", "QUARN_TEST_ADAPTER_TYPE",
                              "XDG_RUNTIME_DIR", "DISPLAY"})
            unsetenv(v);
        rmdir(runtime_dir_.c_str());
    }
    std::string runtime_dir_;
};

enum { OP_SETUP = 1, OP_DRAW, OP_BENCH_GPU, OP_BENCH_CPU, OP_ERROR };
const uint32_t W = 128, H = 64;

// The module's picture, as the frame file holds it.
std::string pattern(uint32_t w, uint32_t h) {
    std::string px;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            bool inside = x >= 16 && x < w - 16 && y >= 8 && y < h - 8;
            uint8_t p[4] = {0x40, 0x30, 0x20, 0xFF};
            if (inside)
                p[0] = uint8_t((x ^ y) & 255), p[1] = uint8_t(y), p[2] = uint8_t(x), p[3] = 255;
            px.append(reinterpret_cast<char *>(p), 4);
        }
    return px;
}
std::string frame_pixels(const Quarn &q, uint32_t w, uint32_t h) {
    return q.frame().substr(64, size_t(w) * h * 4);
}

// Starts the module and its GPU objects; false (with the reasons in the failure) otherwise.
void start(Quarn &q) {
    FrameSpec frame_file;
    frame_file.cap_w = W, frame_file.cap_h = H;
    q.start_module(path_of_module("gpu_draw"), false, false, frame_file);
    q.write(cmd(OP_SETUP, {int32_t(W), int32_t(H)}));
    // The answer comes after the GPU's start, the shader and the pipeline, steps that quarnhost
    // itself lets wait up to 5 s each; on a loaded two-core machine it took over 10 s, longer than
    // the usual wait for a record. A run that passes goes on as soon as it has come.
    Rec r = q.log('R', 60000);
    ASSERT_EQ(r.val(0), 1) << "no GPU: " << q.err();
    ASSERT_GT(r.val(1), 0) << "no screen";
    ASSERT_GT(r.val(2), 0) << "no pipeline";
}

// The next log record with exactly this text, skipping others; false on time-out.
bool logged(Quarn &q, const std::string &line) {
    for (int i = 0; i < 50; i++) {
        Rec r = q.next_of(4, 20000);
        if (r.kind != 4)
            return false;
        if (r.payload == line)
            return true;
    }
    return false;
}

std::string surface_record(uint64_t parent, int32_t x, int32_t y, int32_t w, int32_t h) {
    std::string r(32, '\0');
    uint32_t kind = 2;
    memcpy(&r[0], &kind, 4);
    memcpy(&r[8], &parent, 8);
    int32_t v[4] = {x, y, w, h};
    memcpy(&r[16], v, 16);
    return rec(16, 0, 32, 0, 0, r);
}

TEST_F(RealTier, DrawnPatternReachesTheFrameFile) {
    REQUIRE_STACK();
    Quarn q;
    start(q);
    q.write(cmd(OP_DRAW, {2}));
    Rec frame = q.next_of(5);
    ASSERT_EQ(frame.kind, 5) << "no frame record";
    EXPECT_EQ(q.log('R').val(0), 1);
    std::string file = q.frame();
    EXPECT_EQ(le32(file, 8), W);
    EXPECT_EQ(le32(file, 12), H);
    EXPECT_EQ(le32(file, 16) % 2, 0u) << "a stable picture";
    EXPECT_EQ(frame_pixels(q, W, H), pattern(W, H));
    // The module's own copy of the same picture, published from its memory, is the same.
    q.write(cmd(OP_BENCH_CPU, {1}));
    EXPECT_EQ(q.log('N').tag(), 'N');
    EXPECT_EQ(frame_pixels(q, W, H), pattern(W, H));
    // Frames without waiting: the scheduler collects the last one.
    q.write(cmd(OP_BENCH_GPU, {5, 0}));
    EXPECT_EQ(q.log('N').tag(), 'N');
    q.write(cmd(OP_ERROR));
    EXPECT_EQ(q.log('E').payload, "E");
    q.close_input();
    EXPECT_EQ(q.wait_exit(), 0);
    EXPECT_EQ(frame_pixels(q, W, H), pattern(W, H));
}

struct HostWindow {
    Display *dpy = nullptr;
    Window parent = 0;
    ~HostWindow() {
        if (dpy)
            XCloseDisplay(dpy);
    }
};

TEST_F(RealTier, PresentedIntoAWindowAndFallingBack) {
    REQUIRE_STACK();
    if (!Xvfb::installed())
        GTEST_SKIP() << "Xvfb is not installed: the window tier is skipped";
    Xvfb server;
    ASSERT_TRUE(server.start()) << "Xvfb did not start";
    setenv("DISPLAY", server.display().c_str(), 1);
    HostWindow host;
    host.dpy = XOpenDisplay(server.display().c_str());
    ASSERT_NE(host.dpy, nullptr);
    host.parent =
        XCreateSimpleWindow(host.dpy, DefaultRootWindow(host.dpy), 0, 0, 200, 150, 0, 0, 0x808080);
    XMapWindow(host.dpy, host.parent);
    XSync(host.dpy, False);

    Quarn q;
    start(q);
    // A window id that does not exist: the frame goes through the file, quarnhost goes on.
    q.write(surface_record(0x7FFFF1, 0, 0, int32_t(W), int32_t(H)));
    q.write(cmd(OP_DRAW, {6}));
    Rec want = q.next_of(9);
    EXPECT_EQ(want.kind, 9) << "OUT_WANT_DIRECT";
    EXPECT_EQ(want.aux, 1);
    EXPECT_TRUE(logged(q, "QUARN GPU: can't present into the window; through the frame buffer"));
    EXPECT_EQ(q.next_of(5).kind, 5) << "published through the frame file";
    EXPECT_EQ(frame_pixels(q, W, H), pattern(W, H));

    // A real window: the picture appears in a child of it.
    q.write(surface_record(host.parent, 30, 40, int32_t(W), int32_t(H)));
    bool shown = false;
    std::string why;
    for (int i = 0; i < 100 && !shown; i++) {
        q.write(cmd(OP_DRAW, {4}));
        q.log('R');
        XSync(host.dpy, False);
        Window root, parent, *children = nullptr;
        unsigned n = 0;
        XQueryTree(host.dpy, host.parent, &root, &parent, &children, &n);
        Window child = n == 1 ? children[0] : 0;
        if (children)
            XFree(children);
        if (!child) {
            why = "no child window";
            continue;
        }
        XImage *img = XGetImage(host.dpy, child, 0, 0, W, H, AllPlanes, ZPixmap);
        if (!img)
            continue;
        unsigned long inside = XGetPixel(img, 20, 10) & 0xFFFFFF,
                      border = XGetPixel(img, 2, 2) & 0xFFFFFF;
        shown = inside == ((20u << 16) | (10u << 8) | (20u ^ 10u)) && border == 0x203040;
        char t[80];
        snprintf(t, sizeof t, "inside %06lx, border %06lx", inside, border);
        why = t;
        XDestroyImage(img);
    }
    EXPECT_TRUE(shown) << why;
    q.close_input();
    EXPECT_EQ(q.wait_exit(), 0);
    EXPECT_EQ(q.err().find("quarnhost:"), std::string::npos) << q.err();
}

} // namespace
