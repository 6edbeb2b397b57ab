// The application files directory, and the names of the application's files in it.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bridge/stubs/stubs.h"
#include "quillexcore/runtime_base.h"

extern "C" {
QX_EXPORT char g_linux_files_dir[512];
}

namespace {

// The files directory is written by the host before it connects; the lock only keeps two writers
// apart.
std::mutex g_files_dir_lock;

// An environment variable that is set and not empty, else NULL.
const char *env_text(const char *name) {
    const char *v = getenv(name);
    return v != nullptr && v[0] != '\0' ? v : nullptr;
}

const char *quillex_file_name(int kind) {
    switch (kind) {
    case 0: return "quillex.ini";
    case 1: return "quillex.lst";
    case 3:
    case 5: return "cache";
    case 4: return "ssh_keys.p15";
    default: return "quillex.dat";
    }
}

} // namespace

void linux_set_files_dir(const char *path) {
    std::lock_guard<std::mutex> guard(g_files_dir_lock);
    if (path != nullptr) {
        size_t len = strlen(path);
        if (len >= sizeof g_linux_files_dir) {
            stub_log(qx_log::WARNING, "linux_set_files_dir: path too long (%zu >= %zu)\n", len,
                     sizeof g_linux_files_dir);
            return;
        }
        memcpy(g_linux_files_dir, path, len + 1);
        stub_log(qx_log::INFO, "Files directory set to: %s\n", g_linux_files_dir);
        return;
    }
    char derived[sizeof g_linux_files_dir];
    int n = -1;
    if (const char *xdg = env_text("XDG_CONFIG_HOME"))
        n = safe_snprintf(derived, sizeof derived, "%s/Vantrel", xdg);
    else if (const char *home = env_text("HOME"))
        n = safe_snprintf(derived, sizeof derived, "%s/.config/Vantrel", home);
    // A derived path that did not fit would name another directory: keep what is stored.
    if (n > 0 && size_t(n) < sizeof derived - 1)
        memcpy(g_linux_files_dir, derived, size_t(n) + 1);
    if (g_linux_files_dir[0] == '\0') {
        stub_log(qx_log::WARNING, "linux_set_files_dir: XDG_CONFIG_HOME and HOME not set\n");
        return;
    }
    mkdir(g_linux_files_dir, 0755);
    stub_log(qx_log::INFO, "Files directory auto-set to: %s\n", g_linux_files_dir);
}

char *get_quillex_filename(char *buffer, int size, int kind, bool) {
    if (buffer == nullptr || size < 1)
        return buffer;
    buffer[0] = '\0';
    if (g_linux_files_dir[0] == '\0')
        linux_set_files_dir(nullptr);
    if (g_linux_files_dir[0] == '\0') {
        stub_log(qx_log::WARNING, "get_quillex_filename: files directory not set\n");
        return buffer;
    }
    const char *name = quillex_file_name(kind);
    // A path cut to the buffer names another file; hand back nothing rather than that.
    size_t need = strlen(g_linux_files_dir) + 1 + strlen(name);
    if (need >= static_cast<size_t>(size)) {
        stub_log(qx_log::WARNING,
                 "get_quillex_filename: type=%d path needs %zu bytes, buffer has %d\n", kind,
                 need + 1, size);
        return buffer;
    }
    safe_snprintf(buffer, static_cast<size_t>(size), "%s/%s", g_linux_files_dir, name);
    stub_log(qx_log::INFO, "get_quillex_filename: type=%d -> %s\n", kind, buffer);
    return buffer;
}
