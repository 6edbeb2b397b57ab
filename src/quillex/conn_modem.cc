// Modem, serial and 3-wire serial: connect and close operations, and the serial device calls.
// This build has no device support, so a modem connect is refused with a diagnostic line and the
// device calls report nothing read or written.
#include "quillex/conn_internal.h"

int modem_connect(bbs_entry *) {
    stub_log(qx_log::WARNING, "modem_connect called - not supported on Linux/Avalonia\n");
    return -1;
}

int modem_close(void) { return 0; }

int serial_close(void) { return 0; }

int serial_open(const char *) { return 0; }

int serial_read(void *, size_t) { return -1; }

int serial_write(const void *, size_t) { return -1; }
