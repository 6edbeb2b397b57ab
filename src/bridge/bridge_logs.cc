// SSH debug log and application files directory.
#include <cstring>

#include "bridge/bridge_internal.h"

extern "C" {
QX_EXPORT char g_linux_files_dir[512];
}

// The SSH debug log is not built yet: its text is dropped.
void ssh_debug_log(const char *, ...) {}

// Until the bridge's directory handling is built, only an explicit path is taken (below 512
// characters); NULL, which asks for the default directory, leaves the setting as it is.
void linux_set_files_dir(const char *path) {
  if (path == nullptr || strlen(path) >= sizeof g_linux_files_dir) return;
  memcpy(g_linux_files_dir, path, strlen(path) + 1);
}
