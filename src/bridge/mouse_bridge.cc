// Mouse reports: the remote's report modes and the engine's mouse hooks.
#include <atomic>

#include "bridge/bridge_internal.h"

namespace {

std::atomic<int32_t> g_mode{0};    // 9, 1000, 1002 or 1003 while the remote asked; else 0
std::atomic<int32_t> g_sgr{0};     // SGR (1006) encoding asked for
std::atomic<int32_t> g_enabled{0}; // the host wants mouse reports

} // namespace

// Reports are switched on only by the host, which has no way to do so yet: nothing to install.
void mouse_bridge_attach(halcy_state *) {
    if (g_enabled.load() == 0)
        return;
}

void mouse_bridge_reset() {
    g_mode.store(0);
    g_sgr.store(0);
}
