// The window-manager channel ("Driftmark:WM;"): off until the host switches it on; a "Query" gets
// a fixed answer and any other body is queued for quillex_wm_poll.
#include <atomic>
#include <cstring>

#include "extensions/extensions_internal.h"

namespace {

constexpr char k_prefix[] = "Driftmark:WM;";
constexpr size_t PREFIX_LEN = sizeof k_prefix - 1;
constexpr size_t TEXT_MAX = 8191;
constexpr char k_info[] = "\x1b_Driftmark:WM;Info;v=1;channels=0;framed=1;files=1\x1b\\";

// Form A: 4096 messages, byte total + length + 1 <= 16 MiB.
host_msg_queue g_queue(4096, size_t(16) << 20, 1, false);
std::atomic<int> g_enabled{0};

} // namespace

bool wm_apc_handler(const char *text, size_t length) {
    if (text == nullptr || length < PREFIX_LEN || memcmp(text, k_prefix, PREFIX_LEN) != 0)
        return false;
    if (g_enabled.load() == 0)
        return true;
    const char *body = text + PREFIX_LEN;
    const size_t n = length - PREFIX_LEN;
    if (n == 5 && memcmp(body, "Query", 5) == 0)
        apc_send(k_info, sizeof k_info - 1);
    else if (n >= 1 && n <= TEXT_MAX)
        g_queue.push(body, n);
    return true;
}

void quillex_wm_set_enabled(int on) noexcept {
    g_enabled.exchange(on != 0 ? 1 : 0);
    if (on == 0)
        wm_session_reset();
}

int quillex_wm_poll(void *dst, int size) noexcept { return g_queue.poll(dst, size); }

void wm_session_reset() { g_queue.clear(); }
