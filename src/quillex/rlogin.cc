// RLogin, RLogin Reversed, raw TCP and MBBS GHost: the connect operation with the RLogin hello
// and the GHost handshake, on the plain-socket transport (plain_transport.cc).
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string_view>

#include "quillex/conn_internal.h"
#include "quillexcore/runtime_base.h"
#include "quillexcore/sockets.h"

namespace {

void pop(const bbs_entry *entry, const char *text) {
    if (entry->hidepopups == 0 && dlgkit.pop != nullptr)
        dlgkit.pop(text);
}

size_t text_length(const char *text, size_t capacity) { return strnlen(text, capacity - 1); }

// Sends every byte on a socket that no thread serves yet (the GHost handshake).
bool send_all(int sock, const char *data, size_t n) {
    while (n != 0) {
        ssize_t sent = send(sock, data, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

// Collects a GHost reply one byte at a time, each after up to a second of waiting, into a window
// of nine characters. It is accepted as soon as the window holds `want`, or after a second of
// silence that follows at least one byte (or any second of silence, with quiet_ok). A tenth byte
// before `want` appeared, or a failed read, rejects it.
bool ghost_collect(int sock, std::string_view want, bool quiet_ok) {
    char window[10] = {}; // nine characters and the NUL kept after them
    size_t len = 0;
    for (;;) {
        if (!socket_readable(sock, 1000))
            return len > 0 || quiet_ok;
        char c = 0;
        ssize_t got = recv(sock, &c, 1, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got != 1)
            return false;
        if (len == sizeof window - 1)
            return false;
        window[len++] = c;
        window[len] = '\0';
        if (std::string_view(window, len).find(want) != std::string_view::npos)
            return true;
    }
}

bool ghost_handshake(int sock, const bbs_entry *entry) {
    static const char ping[] = "\r\nMBBS: PING\r\n";
    if (!send_all(sock, ping, sizeof ping - 1))
        return false;
    if (!ghost_collect(sock, "ERROR\r\n", false))
        return false;
    const char *program = entry->ghost_program[0] != '\0' ? entry->ghost_program : entry->password;
    // Room for the longest program name and user the record can hold, so the CR LF is never cut.
    char login[256];
    int len = safe_snprintf(login, sizeof login, "MBBS: %.*s %d '%.*s' %d %s\r\n",
                            static_cast<int>(sizeof entry->password - 1), program, 2,
                            static_cast<int>(sizeof entry->user - 1), entry->user, 999, "GR");
    if (len <= 0 || !send_all(sock, login, static_cast<size_t>(len)))
        return false;
    return ghost_collect(sock, "OK\r\n", true);
}

// The RLogin client hello: NUL, first name, second name, "terminal/speed", each ending in NUL.
// It waits in conn_outbuf until the output thread starts.
void queue_rlogin_hello(const bbs_entry *entry) {
    const char *first = entry->password;
    size_t first_len = text_length(entry->password, sizeof entry->password);
    const char *second = entry->user;
    size_t second_len = text_length(entry->user, sizeof entry->user);
    if (entry->connection_type == CONN_TYPE_RLOGIN_REVERSED) {
        std::swap(first, second);
        std::swap(first_len, second_len);
    }
    char terminal[64];
    int terminal_len = entry->bpsrate != 0 ? safe_snprintf(terminal, sizeof terminal, "%s/%d",
                                                           get_emulation_str(entry), entry->bpsrate)
                                           : safe_snprintf(terminal, sizeof terminal, "%s/115200",
                                                           get_emulation_str(entry));
    if (terminal_len < 0)
        terminal_len = 0;
    conn_send("", 1, 1000);
    conn_send(first, first_len + 1, 1000);
    conn_send(second, second_len + 1, 1000);
    conn_send(terminal, static_cast<size_t>(terminal_len) + 1, 1000);
}

} // namespace

int rlogin_connect(bbs_entry *entry) {
    if (entry->hidepopups == 0)
        init_dlgkit(1, 1);
    int sock = conn_socket_connect(entry, true);
    if (sock == -1)
        return -1;
    rlogin_sock_exchange(sock);
    if (!transport_alloc_buffers(CONN_STREAM_RING_SIZE, CONN_STREAM_RING_SIZE / 2))
        return -1;

    if (entry->connection_type == CONN_TYPE_RLOGIN ||
        entry->connection_type == CONN_TYPE_RLOGIN_REVERSED) {
        queue_rlogin_hello(entry);
    } else if (entry->connection_type == CONN_TYPE_MBBS_GHOST && !ghost_handshake(sock, entry)) {
        rlogin_close();
        return -1;
    }
    if (!transport_start_threads()) {
        rlogin_close();
        return -1;
    }
    pop(entry, nullptr);
    return 0;
}
