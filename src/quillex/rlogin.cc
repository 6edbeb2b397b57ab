// The plain-socket transport -- input and output threads between a TCP socket and the rings, and
// its close operation -- with the connect operation of RLogin, RLogin Reversed, raw TCP and the
// MBBS GHost handshake. Telnet rides on the same transport with its own connect.
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string_view>

#include "bridge/stubs.h"
#include "quillex/conn_internal.h"
#include "quillexcore/runtime_base.h"
#include "quillexcore/sockets.h"

extern "C" {
QX_EXPORT int32_t rlogin_sock = -1;
}

namespace {

void pop(const bbs_entry *entry, const char *text) {
    if (entry->hidepopups == 0 && dlgkit.pop != nullptr)
        dlgkit.pop(text);
}

// The threads stop waiting on a ring as soon as the connection is to end.
bool thread_stop() { return conn_terminating() || rlogin_sock_load() == -1; }
bool closing() { return rlogin_sock_load() == -1; }

size_t text_length(const char *text, size_t capacity) { return strnlen(text, capacity - 1); }

// Moves pending scratch bytes into conn_inbuf, waiting up to wait_ms for room; returns how many
// are still pending (moved to the start of the scratch buffer).
size_t put_pending(uint8_t *scratch, size_t pending, unsigned long wait_ms, bool (*stop)()) {
    pthread_mutex_lock(&conn_inbuf.mutex);
    // Waiting for room for half the ring (or all that is pending) rather than for one byte lets a
    // fast reader free a few reads' worth before each hand-over, instead of one wake-up per read.
    conn_buf_wait_until(&conn_inbuf, std::min(pending, conn_inbuf.bufsize / 2), wait_ms, 1, stop);
    size_t stored = conn_buf_put(&conn_inbuf, scratch, pending);
    pthread_mutex_unlock(&conn_inbuf.mutex);
    if (stored != 0 && stored < pending)
        memmove(scratch, scratch + stored, pending - stored);
    return pending - stored;
}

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

bool rlogin_alloc_buffers(void) {
    uint8_t *rd = nullptr;
    uint8_t *wr = nullptr;
    if (create_conn_buf(&conn_inbuf, CONN_RING_SIZE) != nullptr) {
        if (create_conn_buf(&conn_outbuf, CONN_RING_SIZE) != nullptr) {
            rd = static_cast<uint8_t *>(malloc(CONN_SCRATCH_SIZE));
            wr = rd != nullptr ? static_cast<uint8_t *>(malloc(CONN_SCRATCH_SIZE)) : nullptr;
            if (wr != nullptr) {
                conn_api.rd_buf = rd;
                conn_api.rd_buf_size = CONN_SCRATCH_SIZE;
                conn_api.wr_buf = wr;
                conn_api.wr_buf_size = CONN_SCRATCH_SIZE;
                return true;
            }
            free(rd);
            destroy_conn_buf(&conn_outbuf);
        }
        destroy_conn_buf(&conn_inbuf);
    }
    int sock = rlogin_sock_exchange(-1);
    if (sock != -1)
        close(sock);
    return false;
}

bool rlogin_start_threads(void) {
    const unsigned long failed = static_cast<unsigned long>(-1);
    conn_set_state(conn_api.output_thread_running, 1);
    if (_beginthread(rlogin_output_thread, 0, nullptr) == failed) {
        conn_set_state(conn_api.output_thread_running, 0);
        conn_set_terminate();
        return false;
    }
    conn_set_state(conn_api.input_thread_running, 1);
    if (_beginthread(rlogin_input_thread, 0, nullptr) == failed) {
        conn_set_state(conn_api.input_thread_running, 0);
        conn_set_terminate();
        return false;
    }
    return true;
}

int rlogin_connect(bbs_entry *entry) {
    if (entry->hidepopups == 0)
        init_dlgkit(1, 1);
    int sock = conn_socket_connect(entry, true);
    if (sock == -1)
        return -1;
    rlogin_sock_exchange(sock);
    if (!rlogin_alloc_buffers())
        return -1;

    if (entry->connection_type == CONN_TYPE_RLOGIN ||
        entry->connection_type == CONN_TYPE_RLOGIN_REVERSED) {
        queue_rlogin_hello(entry);
    } else if (entry->connection_type == CONN_TYPE_MBBS_GHOST && !ghost_handshake(sock, entry)) {
        rlogin_close();
        return -1;
    }
    if (!rlogin_start_threads()) {
        rlogin_close();
        return -1;
    }
    pop(entry, nullptr);
    return 0;
}

void rlogin_input_thread(void *) {
    pthread_setname_np(pthread_self(), "RLogin Input");
    conn_set_state(conn_api.input_thread_running, 1);
    const int sock = rlogin_sock_load();
    uint8_t *scratch = conn_api.rd_buf;
    const size_t capacity = conn_api.rd_buf_size;
    size_t pending = 0;
    while (rlogin_sock_load() != -1 && !conn_terminating()) {
        // Read first and wait for the socket only when it has nothing: on a busy link this saves the
        // readiness test and the peek of every turn. The end of the stream shows as a read of 0 once
        // everything before it has been read.
        if (pending < capacity) {
            ssize_t got = recv(sock, scratch + pending, capacity - pending, MSG_DONTWAIT);
            if (got > 0) {
                pending += static_cast<size_t>(got);
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
                break;
            } else if (pending == 0) {
                bool readable = false;
                if (!socket_check(sock, &readable, nullptr, 100))
                    break;
                continue;
            }
        }
        if (pending == 0)
            continue;
        pending = put_pending(scratch, pending, 1000, thread_stop);
    }
    // Bytes read before the peer closed (or the other thread stopped) still belong to the reader:
    // hand them over as room frees, unless the connection is being closed.
    while (pending != 0 && !closing())
        pending = put_pending(scratch, pending, 1000, closing);
    conn_set_terminate();
    shutdown(sock, SHUT_RDWR);
    conn_set_state(conn_api.input_thread_running, 2);
}

void rlogin_output_thread(void *) {
    pthread_setname_np(pthread_self(), "RLogin Output");
    conn_set_state(conn_api.output_thread_running, 1);
    const int sock = rlogin_sock_load();
    uint8_t *scratch = conn_api.wr_buf;
    const size_t capacity = conn_api.wr_buf_size;
    bool failed = false;
    while (!failed && rlogin_sock_load() != -1 && !conn_terminating()) {
        pthread_mutex_lock(&conn_outbuf.mutex);
        if (conn_buf_wait_until(&conn_outbuf, 1, 100, 0, thread_stop) == 0) {
            pthread_mutex_unlock(&conn_outbuf.mutex);
            continue;
        }
        size_t len = conn_buf_get(&conn_outbuf, scratch, capacity);
        pthread_mutex_unlock(&conn_outbuf.mutex);
        size_t sent = 0;
        while (sent < len && rlogin_sock_load() != -1 && !conn_terminating()) {
            if (!socket_writable(sock, 100))
                continue;
            // Never blocks (so a stop request is seen within 100 ms) and never raises SIGPIPE in the
            // host when the peer has gone.
            ssize_t n = send(sock, scratch + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                failed = true;
                break;
            }
        }
    }
    conn_set_terminate();
    shutdown(sock, SHUT_RDWR);
    conn_set_state(conn_api.output_thread_running, 2);
}

int rlogin_close(void) {
    conn_set_terminate();
    int sock = rlogin_sock_exchange(-1);
    // Wakes the threads at once instead of at their next poll: one may wait on the socket, the
    // other on a ring.
    if (sock != -1)
        shutdown(sock, SHUT_RDWR);
    conn_wake_ring(&conn_inbuf);
    conn_wake_ring(&conn_outbuf);
    while (conn_state(conn_api.input_thread_running) == 1 ||
           conn_state(conn_api.output_thread_running) == 1) {
        conn_drain_inbuf();
        usleep(1000);
    }
    if (sock != -1)
        close(sock);
    destroy_conn_buf(&conn_inbuf);
    destroy_conn_buf(&conn_outbuf);
    free(conn_api.rd_buf);
    conn_api.rd_buf = nullptr;
    conn_api.rd_buf_size = 0;
    free(conn_api.wr_buf);
    conn_api.wr_buf = nullptr;
    conn_api.wr_buf_size = 0;
    return 0;
}
