// fake_x11.h - control of the Xlib test double (fake_x11.cc), reached with dlsym like the
// WebGPU double: the test loads it by its path first, and the bridge's dlopen of "libX11.so.6"
// then finds the same library by its SONAME.
#pragma once
#include <set>
#include <string>
#include <vector>

namespace fake_x11 {

using Handler = int (*)(void *display, void *event);

struct State {
    bool no_display = false;                            // XOpenDisplay fails
    std::set<unsigned long> windows = {0x1000, 0x2000}; // windows that exist (the hosts')
    std::set<unsigned long> mapped;
    unsigned long next_id = 0x400001;
    int errors_pending = 0;
    bool threads_initialised = false;
    std::vector<std::string> calls;    // "XCreateSimpleWindow 4096 10 20 64 48 0", ...
    std::vector<std::string> problems; // calls on another display, or before XInitThreads
};

} // namespace fake_x11

extern "C" fake_x11::State *fake_x11_state();
