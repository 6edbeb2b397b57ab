// Telnet over TLS: the connect and close operations of type TelnetS, and the input and output
// threads between the TLS session and the rings. Telnet negotiation is the telnet family's
// (telnet_io.h); the session and the certificate check are the link's (tls_link.h).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quillex/conn_internal.h"
#include "quillex/telnet_io.h"
#include "quillex/tls_link.h"
#include "quillexcore/runtime_base.h"

namespace {

// The input thread's buffer of decrypted bytes.
constexpr size_t k_input_buffer = 64 * 1024;

conn_link g_link;
std::atomic<bool> g_closing{false}; // the close operation runs: bytes still pending are dropped

void telnets_log(const char *line) {
    ssh_debug_log("[tls] %s\n", line);
    conn_diag(qx_log::INFO, "[tls] %s\n", line);
}

bool closing() { return g_closing.load(); }
bool thread_stop() { return conn_terminating() || closing(); }
bool output_wake() { return thread_stop() || conn_answers_waiting(); }

void telnets_input_thread(void *) {
    pthread_setname_np(pthread_self(), "TelnetS Input");
    conn_set_state(conn_api.input_thread_running, 1);
    // Several records' worth of decrypted bytes: while the reader empties the ring, the next
    // bytes are already here, so the reader does not wait for a record to be decrypted.
    std::vector<uint8_t> buffer(k_input_buffer);
    uint8_t *data = buffer.data();
    size_t begin = 0, end = 0; // bytes not yet handed over
    while (!thread_stop()) {
        if (begin == end) {
            begin = end = 0;
        } else if (begin != 0 && buffer.size() - end < k_input_buffer / 4) {
            memmove(data, data + begin, end - begin); // rare: most hand-overs empty the buffer
            end -= begin;
            begin = 0;
        }
        if (end < buffer.size()) {
            // Without bytes waiting to be handed over the read may wait for the peer; with some,
            // it only takes what is there already (inside the session too).
            int got = link_recv(g_link, data + end, buffer.size() - end, begin != end ? 0 : 100);
            if (got < 0)
                break;
            end += static_cast<size_t>(got);
        }
        if (begin != end)
            begin += link_deliver(data + begin, end - begin, 1000, thread_stop);
    }
    // Bytes read before the peer closed still belong to the reader, unless the connection is
    // being closed.
    while (begin != end && !closing())
        begin += link_deliver(data + begin, end - begin, 1000, closing);
    conn_set_terminate();
    link_shutdown(g_link);
    conn_set_state(conn_api.input_thread_running, 2);
}

void telnets_output_thread(void *) {
    pthread_setname_np(pthread_self(), "TelnetS Output");
    conn_set_state(conn_api.output_thread_running, 1);
    uint8_t *scratch = conn_api.wr_buf;
    const size_t capacity = conn_api.wr_buf_size;
    while (!thread_stop()) {
        // Protocol answers go first: few bytes, and the remote may wait for them.
        size_t len = conn_take_answers(scratch, capacity);
        if (len == 0) {
            pthread_mutex_lock(&conn_outbuf.mutex);
            if (conn_buf_wait_until(&conn_outbuf, 1, 100, 0, output_wake) != 0)
                len = conn_buf_get(&conn_outbuf, scratch, capacity);
            pthread_mutex_unlock(&conn_outbuf.mutex);
            if (len == 0)
                continue;
        }
        if (link_send_all(g_link, scratch, len) != 0)
            break;
    }
    conn_set_terminate();
    link_shutdown(g_link);
    conn_set_state(conn_api.output_thread_running, 2);
}

bool start_threads() { return conn_start_thread_pair(telnets_output_thread, telnets_input_thread); }

} // namespace

int telnets_connect(bbs_entry *entry) {
    if (entry->hidepopups == 0)
        init_dlgkit(1, 1);
    telnet_log_level = entry->telnet_loglevel;
    g_link.log = telnets_log;
    g_closing = false;
    const int sock = conn_socket_connect(entry, true);
    if (sock == -1)
        return -1;
    int on = 1;
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        conn_diag(qx_log::WARNING, "[tls] setsockopt(TCP_NODELAY) failed\n");
    g_link.sock = sock;
    if (!link_start_tls(g_link, entry)) {
        conn_set_terminate();
        link_release(g_link); // a failed handshake leaves no socket open
        return -1;
    }
    if (!transport_alloc_buffers(CONN_STREAM_RING_SIZE)) {
        link_release(g_link);
        return -1;
    }
    telnet_session_start(entry);
    if (!start_threads()) {
        telnets_close();
        return -1;
    }
    if (!telnet_deferred)
        send_initial_state();
    if (entry->hidepopups == 0 && dlgkit.pop != nullptr)
        dlgkit.pop(nullptr);
    return 0;
}

int telnets_close(void) {
    conn_set_terminate();
    g_closing = true;
    // Wakes both threads at once: one may wait on the socket, the other on a ring.
    link_shutdown(g_link);
    conn_wake_ring(&conn_inbuf);
    conn_wake_ring(&conn_outbuf);
    while (conn_state(conn_api.input_thread_running) == 1 ||
           conn_state(conn_api.output_thread_running) == 1) {
        conn_drain_inbuf();
        usleep(1000);
    }
    link_release(g_link);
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
