// The bridge's logs and the application files directory: the session log of received bytes, the
// host's reads of the SSH debug log, the optional ZEB debug log file and the files directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bridge/bridge_internal.h"
#include "quillexcore/quillex.h"
#include "quillexcore/runtime_base.h"
#include "runtime/runtime_internal.h"

std::mutex g_log_lock;

namespace {

constexpr size_t SESSION_LOG_SIZE = 65536;

// Session log (g_log_lock).
bool g_logging_enabled = false;
uint8_t g_log_buffer[SESSION_LOG_SIZE];
size_t g_log_buffer_len = 0;
uint64_t g_log_dropped = 0; // bytes of the current overflow that found no room

// ZEB debug log file: switch and path are decided once, by whichever thread logs first.
std::once_flag g_zeb_once;
bool g_zeb_on = false;
char g_zeb_logpath[512];

// An environment variable that is set and not empty, else NULL.
const char *env_text(const char *name) {
    const char *v = getenv(name);
    return v != nullptr && v[0] != '\0' ? v : nullptr;
}

void zeb_decide() {
    const char *v = getenv("VANTREL_ZEB_DEBUG");
    g_zeb_on = v != nullptr && v[0] != '\0' && v[0] != '0';
    if (!g_zeb_on)
        return;
    if (const char *xdg = env_text("XDG_CONFIG_HOME"))
        safe_snprintf(g_zeb_logpath, sizeof g_zeb_logpath, "%s/Vantrel/zeb_native_debug.log", xdg);
    else if (const char *home = env_text("HOME"))
        safe_snprintf(g_zeb_logpath, sizeof g_zeb_logpath,
                      "%s/.config/Vantrel/zeb_native_debug.log", home);
    else
        safe_snprintf(g_zeb_logpath, sizeof g_zeb_logpath, "/tmp/zeb_native_debug.log");
}

// Opens the debug log for appending. The /tmp fallback is a predictable name in a directory every
// user can write, so the file is never reached through a link and never one another user owns:
// otherwise a local user could point the log at any file the host's user may write.
FILE *zeb_open() {
    int fd = open(g_zeb_logpath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return nullptr;
    }
    FILE *f = fdopen(fd, "a");
    if (f == nullptr)
        close(fd);
    return f;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Session log

void quillex_set_logging_enabled(int on) noexcept {
    {
        std::lock_guard<std::mutex> guard(g_log_lock);
        g_logging_enabled = on != 0;
        if (!g_logging_enabled) {
            g_log_buffer_len = 0;
            g_log_dropped = 0;
        }
    }
    bridge_log(qx_log::INFO, "Session logging %s\n", on != 0 ? "enabled" : "disabled");
}

// A full log keeps what it holds; what finds no room is counted and reported once per overflow
// (the line is written after the lock is released).
void session_log_append(const uint8_t *data, size_t length) {
    bool first_drop = false;
    size_t dropped = 0;
    {
        std::lock_guard<std::mutex> guard(g_log_lock);
        if (!g_logging_enabled || length == 0)
            return;
        size_t n = std::min(length, SESSION_LOG_SIZE - g_log_buffer_len);
        memcpy(g_log_buffer + g_log_buffer_len, data, n);
        g_log_buffer_len += n;
        dropped = length - n;
        if (dropped != 0) {
            first_drop = g_log_dropped == 0;
            g_log_dropped += dropped;
        }
    }
    if (first_drop)
        bridge_log(qx_log::WARNING,
                   "Session log full: %zu received bytes not logged (read the "
                   "log to make room)\n",
                   dropped);
}

// Bytes beyond `size` stay in the log for the next read: a small read never loses data.
int quillex_get_logged_data(uint8_t *buffer, int size) noexcept {
    if (buffer == nullptr || size < 1)
        return 0;
    std::lock_guard<std::mutex> guard(g_log_lock);
    size_t n = std::min(g_log_buffer_len, size_t(size));
    if (n == 0)
        return 0;
    memcpy(buffer, g_log_buffer, n);
    memmove(g_log_buffer, g_log_buffer + n, g_log_buffer_len - n);
    g_log_buffer_len -= n;
    g_log_dropped = 0;
    return int(n);
}

void session_log_reset() {
    std::lock_guard<std::mutex> guard(g_log_lock);
    g_logging_enabled = false;
    g_log_buffer_len = 0;
    g_log_dropped = 0;
}

// ---------------------------------------------------------------------------------------------
// SSH debug log

int quillex_get_ssh_debug_log(char *buffer, int size) noexcept {
    return ssh_debug_get_log(buffer, size);
}

void quillex_clear_ssh_debug_log(void) noexcept { ssh_debug_clear_log(); }

void websocket_bridge_log(const char *text) {
    if (text != nullptr)
        ssh_debug_log("[ws] %s\n", text);
}

// ---------------------------------------------------------------------------------------------
// ZEB debug log file

bool zeb_debug_enabled() {
    std::call_once(g_zeb_once, zeb_decide);
    return g_zeb_on;
}

const char *zeb_debug_logpath() {
    zeb_debug_enabled();
    return g_zeb_logpath;
}

void zeb_debug_log(const char *format, ...) {
    if (!zeb_debug_enabled() || format == nullptr)
        return;
    FILE *f = zeb_open();
    if (f == nullptr)
        return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm local;
    localtime_r(&tv.tv_sec, &local);
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    fprintf(f, "%02d:%02d:%02d.%03ld %s\n", local.tm_hour, local.tm_min, local.tm_sec,
            long(tv.tv_usec / 1000), text);
    fclose(f);
}

// ---------------------------------------------------------------------------------------------
// Files directory

void quillex_set_files_dir(const char *path) noexcept {
    if (path == nullptr) {
        bridge_log(qx_log::ERR, "Failed to get files directory path string\n");
        return;
    }
    linux_set_files_dir(path);
}
