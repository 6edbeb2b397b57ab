// WebSocket, plain (type 14) and secure (type 15): the connect and close operations, the HTTP
// upgrade, and the input and output threads that carry the telnet stream in binary frames. The
// framing is ws_frame.h; the socket and the TLS session under it are the link's (tls_link.h).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "quillex/conn_internal.h"
#include "quillex/telnet_io.h"
#include "quillex/tls_link.h"
#include "quillex/ws_frame.h"
#include "quillexcore/checksums.h"
#include "quillexcore/runtime_base.h"

QX_EXPORT void (*websocket_log_cb)(const char *line) = nullptr;
QX_EXPORT char websocket_path[256] = "/";

namespace {

conn_link g_link;
std::mutex g_tx_mutex; // keeps each frame's header and payload together on the wire
std::atomic<bool> g_closing{false};
std::vector<uint8_t> g_early; // bytes that came behind the upgrade answer

void ws_log_line(const char *line) {
    if (websocket_log_cb != nullptr)
        websocket_log_cb(line);
}

bool closing() { return g_closing.load(); }
bool thread_stop() { return conn_terminating() || closing(); }
bool output_wake() { return thread_stop() || conn_answers_waiting(); }

// Unpredictable bytes for the handshake key and the frame masks: the protocol requires a strong
// source (a predictable mask lets a page steer what an intermediary sees).
bool random_bytes(uint8_t *out, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

// Sends one masked frame; 0 or -1. `scratch` of at least length + 14 bytes may be given to avoid
// an allocation.
int send_frame(uint8_t opcode, const uint8_t *data, size_t length, uint8_t *scratch = nullptr) {
    uint8_t mask[4];
    if (!random_bytes(mask, sizeof mask)) {
        link_logf(g_link, "No random bytes for a frame mask");
        return -1;
    }
    std::vector<uint8_t> own;
    if (scratch == nullptr) {
        own.resize(length + 14);
        scratch = own.data();
    }
    size_t header = ws::write_header(scratch, opcode, length, mask);
    memcpy(scratch + header, data, length);
    ws::apply_mask(scratch + header, length, mask);
    std::lock_guard<std::mutex> guard(g_tx_mutex);
    return link_send_all(g_link, scratch, header + length);
}

// A server's front may send a large frame in several writes (over TLS its header alone, then a
// record at a time). When we are ahead of it, each write would wake the input thread for one
// piece, while the reader gets nothing before the frame is whole. So a payload read that still
// misses more than a full record, and finds nothing at hand, sleeps this long first and then
// takes what gathered meanwhile. A frame is at most this much later; small frames, where the
// delay would show on an interactive session, are never held.
constexpr size_t k_gather_above = 16384;
constexpr int k_gather_us = 200;

// The input thread's side of the frame stream: the link, conn_inbuf, and the answers to control
// frames.
class inbuf_io final : public ws::stream_io {
  public:
    int read(uint8_t *dst, size_t n, int wait_ms) override {
        return link_recv(g_link, dst, n, wait_ms);
    }
    int read_payload(uint8_t *dst, size_t n, int wait_ms) override {
        return link_recv(g_link, dst, n, wait_ms, n > k_gather_above ? k_gather_us : 0);
    }
    size_t room(uint8_t **where) override {
        while (!thread_stop()) {
            const size_t n = conn_inbuf_room(where, 1000, thread_stop);
            if (n != 0)
                return n;
        }
        return 0;
    }
    void commit(size_t n) override { conn_inbuf_commit(n); }
    bool more_ready() override { return link_has_pending(g_link); }
    bool control(uint8_t opcode, const uint8_t *payload, size_t length) override {
        switch (opcode) {
        case ws::OP_PING: return send_frame(ws::OP_PONG, payload, length) == 0;
        case ws::OP_CLOSE:
            link_logf(g_link, "Server sent CLOSE");
            send_frame(ws::OP_CLOSE, payload, std::min<size_t>(length, 2));
            return false;
        default: return true; // a pong
        }
    }
};

// How many bytes a read for frame headers asks for. Over TLS a read takes bytes the session has
// already decrypted, so it can be short and leave the payload behind it to the read straight
// into the ring; on a plain socket each read is a system call, so it takes what is there and the
// payload that came with it is copied.
constexpr size_t k_header_read_tls = 256;

void websocket_input_thread(void *) {
    pthread_setname_np(pthread_self(), "WebSocket Input");
    conn_set_state(conn_api.input_thread_running, 1);
    inbuf_io io;
    ws::frame_stream stream(io, g_link.session.load() >= 0 ? k_header_read_tls : CONN_SCRATCH_SIZE);
    stream.preload(g_early.data(), g_early.size());
    bool go_on = true;
    while (go_on && !thread_stop())
        go_on = stream.step(100);
    stream.flush();
    if (!stream.why().empty())
        link_logf(g_link, "%s", stream.why().c_str());
    conn_set_terminate();
    link_shutdown(g_link);
    conn_set_state(conn_api.input_thread_running, 2);
}

void websocket_output_thread(void *) {
    pthread_setname_np(pthread_self(), "WebSocket Output");
    conn_set_state(conn_api.output_thread_running, 1);
    uint8_t *data = conn_api.wr_buf;
    const size_t capacity = conn_api.wr_buf_size;
    std::vector<uint8_t> frame(capacity + 14);
    while (!thread_stop()) {
        size_t len = conn_take_answers(data, capacity);
        if (len == 0) {
            pthread_mutex_lock(&conn_outbuf.mutex);
            if (conn_buf_wait_until(&conn_outbuf, 1, 100, 0, output_wake) != 0)
                len = conn_buf_get(&conn_outbuf, data, capacity);
            pthread_mutex_unlock(&conn_outbuf.mutex);
            if (len == 0)
                continue;
        }
        if (send_frame(ws::OP_BINARY, data, len, frame.data()) != 0)
            break;
    }
    conn_set_terminate();
    link_shutdown(g_link);
    conn_set_state(conn_api.output_thread_running, 2);
}

bool start_threads() {
    return conn_start_thread_pair(websocket_output_thread, websocket_input_thread);
}

// The request path the host set: read within its array, since a host may fill all of it without
// a NUL; empty means "/".
std::string request_path() {
    const size_t n = strnlen(websocket_path, sizeof websocket_path);
    return n == 0 ? std::string("/") : std::string(websocket_path, n);
}

// Whether the path can go into the request line; when not, `why` says what is wrong with it. A
// space would end the path inside the request line and a line break would end the line itself,
// so that the rest of the path became headers of the host's choosing; other control characters
// have no place in a request either.
bool path_usable(const std::string &path, char *why, size_t size) {
    if (path[0] != '/') {
        safe_snprintf(why, size, "it does not begin with '/'");
        return false;
    }
    for (size_t i = 0; i < path.size(); i++) {
        const auto b = static_cast<unsigned char>(path[i]);
        if (b == ' ') {
            safe_snprintf(why, size, "it holds a space (byte %zu)", i + 1);
            return false;
        }
        if (b < 0x20 || b == 0x7F) {
            safe_snprintf(why, size, "it holds the control character 0x%02X (byte %zu)", b, i + 1);
            return false;
        }
    }
    return true;
}

// The HTTP upgrade: request, then the answer read with bounded size, line count and time.
bool handshake(const bbs_entry *entry, const std::string &path_text) {
    uint8_t raw_key[16];
    char key[32];
    if (!random_bytes(raw_key, sizeof raw_key) ||
        b64_encode(key, sizeof key, reinterpret_cast<const char *>(raw_key), sizeof raw_key) !=
            24) {
        link_logf(g_link, "No random bytes for the handshake key");
        return false;
    }
    const std::string expected = ws::accept_value(key);
    const char *path = path_text.c_str();
    const bool colons = strchr(entry->address, ':') != nullptr;
    char request[1024];
    int n = snprintf(request, sizeof request,
                     "GET %s HTTP/1.1\r\nHost: %s%s%s:%u\r\nUpgrade: websocket\r\n"
                     "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                     "Sec-WebSocket-Version: 13\r\nUser-Agent: Vantrel\r\n\r\n",
                     path, colons ? "[" : "", entry->address, colons ? "]" : "",
                     unsigned(entry->port), key);
    if (n <= 0 || size_t(n) >= sizeof request) {
        link_logf(g_link, "Upgrade request too long");
        return false;
    }
    link_logf(g_link, "Upgrade request: GET %s (host %s:%u)", path, entry->address,
              unsigned(entry->port));
    if (link_send_all(g_link, request, size_t(n)) != 0) {
        link_logf(g_link, "Failed to send upgrade request");
        return false;
    }
    std::vector<char> reply(ws::MAX_REPLY + 1);
    size_t len = 0;
    const uint32_t start = msclock();
    for (;;) {
        size_t body = 0;
        std::string why;
        ws::reply r = ws::check_reply(reply.data(), len, expected, &body, &why);
        if (r == ws::reply::fail) {
            link_logf(g_link, "%s", why.c_str());
            return false;
        }
        if (r == ws::reply::ok) {
            // Bytes after the blank line are the beginning of the first frames.
            g_early.assign(reply.begin() + std::ptrdiff_t(body),
                           reply.begin() + std::ptrdiff_t(len));
            break;
        }
        if (uint32_t(msclock() - start) > 15000) {
            link_logf(g_link, "Timed out waiting for upgrade response");
            return false;
        }
        if (conn_terminating())
            return false;
        int got = link_recv(g_link, reply.data() + len, reply.size() - len, 100);
        if (got < 0) {
            link_logf(g_link, "Connection dropped during upgrade");
            return false;
        }
        len += size_t(got);
    }
    link_logf(g_link, "WebSocket established (%s)", g_link.session.load() >= 0 ? "wss" : "ws");
    return true;
}

} // namespace

int websocket_connect(bbs_entry *entry) {
    const bool secure = entry->connection_type == CONN_TYPE_WEBSOCKETS;
    g_link.log = ws_log_line;
    g_closing = false;
    g_early.clear();
    telnet_log_level = entry->telnet_loglevel;
    // Read once: the request carries the path that was checked.
    const std::string path = request_path();
    char why[96];
    if (!path_usable(path, why, sizeof why)) {
        link_logf(g_link, "Path refused: %s", why);
        char note[256];
        safe_snprintf(note, sizeof note,
                      "WebSocket path refused: %s; a path begins with '/' and holds no spaces or "
                      "control characters",
                      why);
        conn_status_note(note);
        conn_set_terminate();
        return -1;
    }
    const int sock = conn_socket_connect(entry, true);
    if (sock == -1)
        return -1;
    int on = 1;
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        link_logf(g_link, "setsockopt(TCP_NODELAY) failed");
    g_link.sock = sock;
    if ((secure && !link_start_tls(g_link, entry)) || !handshake(entry, path) ||
        !transport_alloc_buffers(CONN_STREAM_RING_SIZE)) {
        conn_set_terminate();
        link_release(g_link);
        std::vector<uint8_t>().swap(g_early);
        return -1;
    }
    telnet_session_start(entry);
    if (!start_threads()) {
        websocket_close();
        return -1;
    }
    if (!telnet_deferred)
        send_initial_state();
    return 0;
}

int websocket_close(void) {
    conn_set_terminate();
    g_closing = true;
    link_shutdown(g_link);
    conn_wake_ring(&conn_inbuf);
    conn_wake_ring(&conn_outbuf);
    while (conn_state(conn_api.input_thread_running) == 1 ||
           conn_state(conn_api.output_thread_running) == 1) {
        conn_drain_inbuf();
        usleep(1000);
    }
    link_release(g_link);
    std::vector<uint8_t>().swap(g_early);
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
