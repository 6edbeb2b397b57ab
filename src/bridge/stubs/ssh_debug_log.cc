// The in-memory SSH debug log the host reads back: what the connection layer and the dialogs
// note about a login, up to 16 KiB; what finds no room is dropped.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "bridge/stubs/stubs.h"

namespace {

constexpr size_t SSH_LOG_SIZE = 16384;

// A leaf lock, taken inside the bridge's lock by connect and alone by everyone else.
std::mutex g_ssh_debug_lock;
char g_ssh_debug_log[SSH_LOG_SIZE];
size_t g_ssh_debug_log_len = 0;

} // namespace

void ssh_debug_log(const char *format, ...) {
    if (format == nullptr)
        return;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 1)
        return;
    size_t len = std::min(size_t(n), sizeof text - 1);
    std::lock_guard<std::mutex> guard(g_ssh_debug_lock);
    len = std::min(len, SSH_LOG_SIZE - 1 - g_ssh_debug_log_len);
    memcpy(g_ssh_debug_log + g_ssh_debug_log_len, text, len);
    g_ssh_debug_log_len += len;
    g_ssh_debug_log[g_ssh_debug_log_len] = '\0';
}

int ssh_debug_get_log(char *buffer, int size) {
    if (buffer == nullptr || size < 1)
        return 0;
    std::lock_guard<std::mutex> guard(g_ssh_debug_lock);
    size_t n = std::min(g_ssh_debug_log_len, size_t(size) - 1);
    memcpy(buffer, g_ssh_debug_log, n);
    buffer[n] = '\0';
    return int(n);
}

void ssh_debug_clear_log(void) {
    std::lock_guard<std::mutex> guard(g_ssh_debug_lock);
    g_ssh_debug_log_len = 0;
    g_ssh_debug_log[0] = '\0';
}
