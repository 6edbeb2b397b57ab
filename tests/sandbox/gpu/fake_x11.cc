// fake_x11.cc - a test double of the few Xlib functions the GPU bridge loads at run time, built
// as libX11.so.6 in the double's folder. It keeps a set of windows, records every call, and
// reports a request on a window that does not exist the way Xlib does: asynchronously, through
// the installed error handler, when the caller next syncs. Without a handler installed such an
// error ends the process with status 1, as Xlib's default handler does.
#include "fake_x11.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

fake_x11::State g_x;
int g_display; // the one display's address stands for it
fake_x11::Handler g_handler;

void call(const std::string &text) { g_x.calls.push_back(text); }

bool display_ok(void *d, const char *fn) {
    if (d != &g_display) {
        g_x.problems.push_back(std::string(fn) + ": not our display");
        return false;
    }
    if (!g_x.threads_initialised)
        g_x.problems.push_back(std::string(fn) + ": called before XInitThreads");
    return true;
}

// An error for a request on a window that does not exist, delivered at the next sync.
bool window_ok(unsigned long w) {
    if (g_x.windows.count(w))
        return true;
    g_x.errors_pending++;
    return false;
}

} // namespace

EXPORT fake_x11::State *fake_x11_state() { return &g_x; }

EXPORT void *XOpenDisplay(const char *name) {
    call(std::string("XOpenDisplay ") + (name ? name : "(null)"));
    if (!g_x.threads_initialised)
        g_x.problems.push_back("XOpenDisplay: called before XInitThreads");
    return g_x.no_display ? nullptr : &g_display;
}

EXPORT int XInitThreads() {
    call("XInitThreads");
    if (g_x.calls.size() > 1 && !g_x.threads_initialised)
        g_x.problems.push_back("XInitThreads: not the first Xlib call");
    g_x.threads_initialised = true;
    return 1;
}

EXPORT unsigned long XCreateSimpleWindow(void *d, unsigned long parent, int x, int y, unsigned w,
                                         unsigned h, unsigned border, unsigned long,
                                         unsigned long) {
    char t[160];
    snprintf(t, sizeof t, "XCreateSimpleWindow %lu %d %d %u %u %u", parent, x, y, w, h, border);
    call(t);
    display_ok(d, "XCreateSimpleWindow");
    unsigned long id = g_x.next_id++;
    if (window_ok(parent)) // else the id comes back, but the window is never made
        g_x.windows.insert(id);
    return id;
}

EXPORT int XMapRaised(void *d, unsigned long w) {
    call("XMapRaised " + std::to_string(w));
    display_ok(d, "XMapRaised");
    if (window_ok(w))
        g_x.mapped.insert(w);
    return 1;
}

EXPORT int XUnmapWindow(void *d, unsigned long w) {
    call("XUnmapWindow " + std::to_string(w));
    display_ok(d, "XUnmapWindow");
    if (window_ok(w))
        g_x.mapped.erase(w);
    return 1;
}

EXPORT int XMoveResizeWindow(void *d, unsigned long w, int x, int y, unsigned wd, unsigned h) {
    char t[160];
    snprintf(t, sizeof t, "XMoveResizeWindow %lu %d %d %u %u", w, x, y, wd, h);
    call(t);
    display_ok(d, "XMoveResizeWindow");
    window_ok(w);
    return 1;
}

EXPORT int XDestroyWindow(void *d, unsigned long w) {
    call("XDestroyWindow " + std::to_string(w));
    display_ok(d, "XDestroyWindow");
    if (window_ok(w)) {
        g_x.windows.erase(w);
        g_x.mapped.erase(w);
    }
    return 1;
}

EXPORT int XFlush(void *d) {
    call("XFlush");
    display_ok(d, "XFlush");
    return 1;
}

EXPORT fake_x11::Handler XSetErrorHandler(fake_x11::Handler h) {
    call("XSetErrorHandler");
    fake_x11::Handler old = g_handler;
    g_handler = h;
    return old;
}

EXPORT int XSync(void *d, int) {
    call("XSync");
    display_ok(d, "XSync");
    for (; g_x.errors_pending > 0; g_x.errors_pending--) {
        if (!g_handler) {
            fprintf(stderr, "fake X11: BadWindow without an error handler\n");
            exit(1);
        }
        g_handler(d, nullptr);
    }
    return 1;
}
