// Telnet: the connect operation of type Telnet, on the plain-socket transport (its threads and
// its close operation rlogin_close), and the binary-mode operations of the telnet family.
#include <atomic>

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
    if (!transport_alloc_buffers(CONN_STREAM_RING_SIZE, CONN_STREAM_RING_SIZE / 2))
        return -1;
    telnet_session_start(entry);
    if (!transport_start_threads()) {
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

int telnet_binary_state(void) {
    const bool rx =
        std::atomic_ref<uint8_t>(telnet_remote_option[telnet::BINARY]).load() == telnet::WILL;
    const bool tx =
        std::atomic_ref<uint8_t>(telnet_local_option[telnet::BINARY]).load() == telnet::DO;
    return (rx ? 1 : 0) | (tx ? 2 : 0);
}

void telnet_binary_restore(int saved) {
    if ((saved & 1) == 0)
        request_telnet_opt(telnet::DONT, telnet::BINARY);
    if ((saved & 2) == 0)
        request_telnet_opt(telnet::WONT, telnet::BINARY);
}
