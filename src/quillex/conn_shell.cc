// Shell: connect and close operations of a local program on a pseudo-terminal. This build has
// none, so a connect is refused with a diagnostic line.
#include "quillex/conn_internal.h"

int pty_connect(bbs_entry *) {
    stub_log(qx_log::WARNING, "pty_connect called - not supported on Linux/Avalonia\n");
    return -1;
}

int pty_close(void) { return 0; }
