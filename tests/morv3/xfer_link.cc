/*
 * Carries the engine's callbacks over a connected socket when fd is non-negative, or over an
 * in-memory script otherwise. On a socket, outgoing bytes collect in out and reach the peer
 * through flush_out, either once 16384 bytes build up or before a read waits; incoming bytes are
 * read into the fixed in buffer and handed out from in_pos. In script mode, sends append to sent
 * and reads walk the chunks. Log lines, progress and poll counts stay on the link for the tests to
 * inspect.
 */
#include "xfer_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Echo is on only when QX_XFER_LOG begins with '1'. The reserve matches the 16384-byte flush
// threshold.
xfer_link::xfer_link() {
    const char *e = getenv("QX_XFER_LOG");
    echo = e != nullptr && e[0] == '1';
    out.reserve(16384);
}

xfer_link::~xfer_link() {
    if (fd >= 0)
        close(fd);
}

// Writes all of out, retrying after EINTR and after short writes; MSG_NOSIGNAL turns a closed peer
// into an error instead of SIGPIPE. On an error or a zero-byte write, the pending bytes are
// dropped and broken is set, after which socket sends return -1 and fill reads nothing.
int xfer_link::flush_out() {
    size_t off = 0;
    while (off < out.size()) {
        ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            broken = true;
            out.clear();
            return -1;
        }
        off += static_cast<size_t>(n);
    }
    out.clear();
    return 0;
}

bool xfer_link::has_log(const std::string &needle) const { return count_log(needle) != 0; }

// Counts lines that contain needle, not occurrences: a line holding it twice counts once.
size_t xfer_link::count_log(const std::string &needle) const {
    size_t n = 0;
    for (const auto &l : log)
        if (l.second.find(needle) != std::string::npos)
            n++;
    return n;
}

std::string xfer_link::log_text() const {
    std::string s;
    for (const auto &l : log)
        s += std::to_string(l.first) + " " + l.second + "\n";
    return s;
}

// Lines below LL_DEBUG are always stored. Debug lines are stored when keep_debug is set, and
// otherwise only when they contain one of the watch strings.
int link_lputs(void *cb, int level, const char *text) {
    auto *l = static_cast<xfer_link *>(cb);
    if (l->echo) {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        fprintf(stderr, "%ld.%03ld [%d] %s\n", static_cast<long>(ts.tv_sec), ts.tv_nsec / 1000000,
                level, text);
    }
    bool keep = level < LL_DEBUG || l->keep_debug;
    for (size_t i = 0; !keep && i < l->watch.size(); i++)
        keep = strstr(text, l->watch[i].c_str()) != nullptr;
    if (keep)
        l->log.emplace_back(level, text);
    return 0;
}

int link_send_byte(void *cb, uint8_t byte, unsigned) {
    auto *l = static_cast<xfer_link *>(cb);
    if (l->send_error != 0)
        return l->send_error;
    if (l->fd < 0) {
        l->sent.push_back(static_cast<char>(byte));
        return 0;
    }
    if (l->broken)
        return -1;
    l->out.push_back(byte);
    // The send that brings out to 16384 bytes flushes it and returns flush_out's result.
    if (l->out.size() >= 16384)
        return l->flush_out();
    return 0;
}

namespace {

// Waits up to ms for input and reads what is there into the buffer; false on silence or EOF.
bool fill(xfer_link *l, int ms) {
    // Pending output goes out before waiting, so the peer has our request before we wait for its
    // answer.
    if (!l->out.empty())
        l->flush_out();
    if (l->eof || l->broken)
        return false;
    pollfd p{l->fd, POLLIN, 0};
    int r;
    do
        r = poll(&p, 1, ms);
    while (r < 0 && errno == EINTR);
    if (r <= 0)
        return false;
    ssize_t n;
    do
        n = recv(l->fd, l->in.data(), l->in.size(), 0);
    while (n < 0 && errno == EINTR);
    // A read of zero bytes or an error marks eof. New bytes overwrite the buffer from its start.
    if (n <= 0) {
        l->eof = true;
        return false;
    }
    l->in_pos = 0;
    l->in_len = static_cast<size_t>(n);
    return true;
}

} // namespace

namespace {

// Memory script: true when a byte is available, moving to the next chunk when allowed to wait.
bool script_ready(xfer_link *l, unsigned timeout) {
    // Trace with chunks {"ab", "c"}: after "ab" is read, chunk_pos 2 equals its size. A timeout of
    // 0 then returns false, while a waiting read moves to chunk 1. An empty chunk therefore reads
    // as silence only to reads that don't wait, and the last chunk's end is silence at once.
    while (l->chunk < l->chunks.size() && l->chunk_pos >= l->chunks[l->chunk].size()) {
        if (timeout == 0 || l->chunk + 1 >= l->chunks.size())
            return false;
        l->chunk++;
        l->chunk_pos = 0;
    }
    return l->chunk < l->chunks.size();
}

} // namespace

int link_recv_byte(void *cb, unsigned timeout) {
    auto *l = static_cast<xfer_link *>(cb);
    if (l->fd < 0) {
        if (!script_ready(l, timeout))
            return -1;
        l->bytes_received++;
        return static_cast<uint8_t>(l->chunks[l->chunk][l->chunk_pos++]);
    }
    // The engine's timeout is in seconds and fill takes milliseconds; -1 stands for silence, EOF
    // or a broken link.
    if (l->in_pos >= l->in_len && !fill(l, static_cast<int>(timeout) * 1000))
        return -1;
    l->bytes_received++;
    return l->in[l->in_pos++];
}

int link_send_run(void *cb, const uint8_t *data, size_t n, unsigned) {
    auto *l = static_cast<xfer_link *>(cb);
    if (l->send_error != 0)
        return l->send_error;
    if (l->fd < 0) {
        l->sent.append(reinterpret_cast<const char *>(data), n);
        return 0;
    }
    if (l->broken)
        return -1;
    l->out.insert(l->out.end(), data, data + n);
    if (l->out.size() >= 16384)
        return l->flush_out();
    return 0;
}

// Never waits or advances: on a socket it shows only the bytes already buffered, possibly none,
// and in a script only the rest of the current chunk. Past the script's end, data points at a
// static byte.
size_t link_recv_peek(void *cb, const uint8_t **data) {
    auto *l = static_cast<xfer_link *>(cb);
    if (l->fd >= 0) {
        *data = l->in.data() + l->in_pos;
        return l->in_len - l->in_pos;
    }
    static const uint8_t none = 0;
    *data = &none;
    if (l->chunk >= l->chunks.size())
        return 0;
    const std::string &c = l->chunks[l->chunk];
    *data = reinterpret_cast<const uint8_t *>(c.data()) + l->chunk_pos;
    return c.size() - l->chunk_pos;
}

void link_recv_skip(void *cb, size_t n) {
    auto *l = static_cast<xfer_link *>(cb);
    const uint8_t *data;
    // Clamped to what a peek shows, so a skip never crosses a chunk boundary or the buffered data.
    n = std::min(n, link_recv_peek(cb, &data));
    if (l->fd >= 0)
        l->in_pos += n;
    else
        l->chunk_pos += n;
    l->bytes_received += n;
}

void link_zprogress(void *cb, int64_t pos) {
    auto *l = static_cast<xfer_link *>(cb);
    l->progress_calls++;
    l->last_progress = pos;
    // Sizes are stored only when they differ from the last one: 1024, 1024, 256, 1024 is kept as
    // 1024, 256, 1024.
    if (l->zm != nullptr && (l->block_sizes.empty() || l->block_sizes.back() != l->zm->block_size))
        l->block_sizes.push_back(l->zm->block_size);
}

void link_xprogress(void *cb, uint32_t, int64_t offset, int64_t, time_t) {
    auto *l = static_cast<xfer_link *>(cb);
    l->progress_calls++;
    l->last_progress = offset;
}

bool link_is_connected(void *cb) {
    auto *l = static_cast<xfer_link *>(cb);
    l->connected_polls++;
    if (l->fd < 0)
        return true;
    // After EOF, bytes still buffered keep the link connected until they are consumed.
    return !l->broken && !(l->eof && l->in_pos >= l->in_len);
}

bool link_is_cancelled(void *cb) {
    auto *l = static_cast<xfer_link *>(cb);
    l->cancel_polls++;
    return l->cancel.load();
}

bool link_data_waiting(void *cb, unsigned timeout) {
    auto *l = static_cast<xfer_link *>(cb);
    if (l->fd < 0)
        return script_ready(l, timeout);
    if (l->in_pos < l->in_len)
        return true;
    return fill(l, static_cast<int>(timeout) * 1000);
}

int link_zflush(zmodem_state *zm) {
    auto *l = static_cast<xfer_link *>(zm->cbdata);
    return l->fd < 0 ? 0 : l->flush_out();
}

int link_xflush(xmodem_state *xm) {
    auto *l = static_cast<xfer_link *>(xm->cbdata);
    return l->fd < 0 ? 0 : l->flush_out();
}

void attach_zmodem(zmodem_state *zm, xfer_link *link) {
    zmodem_init(zm, link, link_lputs, link_zprogress, link_send_byte, link_recv_byte,
                link_is_connected, link_is_cancelled, link_data_waiting, link_zflush);
    // The engine reads the threshold through this pointer, so later changes to link->log_level
    // take effect at once. zm lets link_zprogress read block_size.
    zm->log_level = &link->log_level;
    link->zm = zm;
}

void attach_zmodem_runs(zmodem_state *zm, xfer_link *link) {
    attach_zmodem(zm, link);
    zm->send_run = link_send_run;
    zm->recv_peek = link_recv_peek;
    zm->recv_skip = link_recv_skip;
}

void attach_xmodem(xmodem_state *xm, long *mode, xfer_link *link) {
    xmodem_init(xm, link, mode, link_lputs, link_xprogress, link_send_byte, link_recv_byte,
                link_is_connected, link_is_cancelled, link_xflush);
    xm->log_level = &link->log_level;
}

// Waits first_ms for anything at all. Each later round throws away everything buffered and waits
// quiet_ms for more, ending at the first silence, EOF or broken link.
void drain_initial(xfer_link *link, int first_ms, int quiet_ms) {
    if (link->in_pos >= link->in_len && !fill(link, first_ms))
        return;
    for (;;) {
        link->in_pos = link->in_len;
        if (!fill(link, quiet_ms))
            return;
    }
}
