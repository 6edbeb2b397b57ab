// Telnet: the connect operation of type Telnet, on the plain-socket transport (its threads and
// its close operation rlogin_close), and the binary-mode operations of the telnet family.
#include "bridge/stubs.h"
#include "quillex/conn_internal.h"
#include "quillex/telnet_io.h"

int telnet_connect(bbs_entry *entry) {
    if (entry->hidepopups == 0)
        init_dlgkit(1, 1);
    telnet_log_level = entry->telnet_loglevel;
    const int sock = conn_socket_connect(entry, true);
    if (sock == -1)
        return -1;
    rlogin_sock_exchange(sock);
    if (!rlogin_alloc_buffers())
        return -1;
    telnet_session_start(entry);
    if (!rlogin_start_threads()) {
        rlogin_close();
        return -1;
    }
    // Queued from the connecting thread; the output thread sends them.
    if (!telnet_deferred)
        send_initial_state();
    if (entry->hidepopups == 0 && dlgkit.pop != nullptr)
        dlgkit.pop(nullptr);
    return 0;
}

void telnet_binary_mode_on(void) {
    request_telnet_opt(telnet::DO, telnet::BINARY);
    request_telnet_opt(telnet::WILL, telnet::BINARY);
}

void telnet_binary_mode_off(void) {
    request_telnet_opt(telnet::DONT, telnet::BINARY);
    request_telnet_opt(telnet::WONT, telnet::BINARY);
}
