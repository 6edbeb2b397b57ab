// The plain-socket transport: the input and output threads that move bytes between a connected
// TCP socket (rlogin_sock) and the rings, the scratch buffers they use, and the close operation.
// RLogin, raw TCP, GHost (rlogin.cc) and telnet (conn_telnet.cc) run on it; the contract it keeps
// is the one every transport keeps (conn_internal.h).
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quillex/conn_internal.h"
#include "quillexcore/runtime_base.h"
#include "quillexcore/sockets.h"

extern "C" {
QX_EXPORT int32_t rlogin_sock = -1;
}

namespace {

// The threads stop waiting on a ring as soon as the connection is to end.
bool thread_stop() { return conn_terminating() || rlogin_sock_load() == -1; }
bool closing() { return rlogin_sock_load() == -1; }
// The output thread also wakes for protocol answers.
bool output_wake() { return thread_stop() || conn_answers_waiting(); }

// Moves pending scratch bytes into conn_inbuf, waiting up to wait_ms for room; returns how many
// are still pending (moved to the start of the scratch buffer).
size_t put_pending(uint8_t *scratch, size_t pending, unsigned long wait_ms, bool (*stop)()) {
    size_t stored = conn_inbuf_deliver(scratch, pending, wait_ms, stop);
    if (stored != 0 && stored < pending)
        memmove(scratch, scratch + stored, pending - stored);
    return pending - stored;
}

} // namespace

bool transport_alloc_buffers(size_t receive_ring, size_t read_scratch) {
    uint8_t *rd = nullptr;
    uint8_t *wr = nullptr;
    if (create_conn_buf(&conn_inbuf, receive_ring) != nullptr) {
        if (create_conn_buf(&conn_outbuf, CONN_RING_SIZE) != nullptr) {
            rd = static_cast<uint8_t *>(malloc(read_scratch));
            wr = rd != nullptr ? static_cast<uint8_t *>(malloc(CONN_SCRATCH_SIZE)) : nullptr;
            if (wr != nullptr) {
                conn_api.rd_buf = rd;
                conn_api.rd_buf_size = read_scratch;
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

bool conn_start_thread_pair(void (*output)(void *), void (*input)(void *)) {
    const unsigned long failed = static_cast<unsigned long>(-1);
    conn_set_state(conn_api.output_thread_running, 1);
    if (_beginthread(output, 0, nullptr) == failed) {
        conn_set_state(conn_api.output_thread_running, 0);
        conn_set_terminate();
        return false;
    }
    conn_set_state(conn_api.input_thread_running, 1);
    if (_beginthread(input, 0, nullptr) == failed) {
        conn_set_state(conn_api.input_thread_running, 0);
        conn_set_terminate();
        return false;
    }
    return true;
}

bool transport_start_threads(void) {
    return conn_start_thread_pair(rlogin_output_thread, rlogin_input_thread);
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
        // Protocol answers go first: they are few bytes, and the remote may wait for them.
        size_t len = conn_take_answers(scratch, capacity);
        if (len == 0) {
            pthread_mutex_lock(&conn_outbuf.mutex);
            if (conn_buf_wait_until(&conn_outbuf, 1, 100, 0, output_wake) != 0)
                len = conn_buf_get(&conn_outbuf, scratch, capacity);
            pthread_mutex_unlock(&conn_outbuf.mutex);
            if (len == 0)
                continue;
        }
        size_t sent = 0;
        conn_remote_wait waiting;
        while (sent < len && rlogin_sock_load() != -1 && !conn_terminating()) {
            // Never blocks (so a stop request is seen within 100 ms) and never raises SIGPIPE in the
            // host when the peer has gone.
            ssize_t n = send(sock, scratch + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                failed = true;
                break;
            }
            // The remote takes no more for now: wait for room, at most 100 ms at a time.
            waiting.held();
            socket_writable(sock, 100);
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
