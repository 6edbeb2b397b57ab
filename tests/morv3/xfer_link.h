// Test adapter: gives the transfer engines their callbacks on a plain socket, or on a scripted
// byte string in memory, so that they can be driven without the transfer driver.
#ifndef QX_TESTS_MORV3_XFER_LINK_H
#define QX_TESTS_MORV3_XFER_LINK_H

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "morv3/morv3_internal.h"

struct xfer_link {
    // A socket (fd >= 0), or a memory script: `chunks` is what the peer sends, `sent` collects what
    // the engine sends. A chunk stands for bytes that arrive together: a read without waiting
    // (timeout 0) sees only the rest of the current chunk, a read that may wait moves on to the
    // next one, and the end of the script reads as silence at once.
    int fd = -1;
    std::vector<std::string> chunks;
    size_t chunk = 0, chunk_pos = 0;
    std::string sent;
    void feed(const std::string &bytes) { chunks.push_back(bytes); }

    std::vector<uint8_t> in = std::vector<uint8_t>(65536);
    size_t in_pos = 0, in_len = 0;
    bool eof = false;
    bool broken = false;
    std::vector<uint8_t> out;
    uint64_t bytes_received = 0; // raw bytes handed to the engine

    int send_error = 0; // non-zero: every send (byte or run) fails with this result
    uint64_t connected_polls = 0, cancel_polls = 0;

    std::atomic<bool> cancel{false};
    int log_level = LL_DEBUG;
    bool keep_debug = true;         // store debug lines as well (large transfers switch this off)
    std::vector<std::string> watch; // debug lines holding one of these are stored all the same
    bool echo = false;              // copy log lines to stderr (QX_XFER_LOG=1)
    std::vector<std::pair<int, std::string>> log;

    // Progress: calls, last position, and the block sizes seen (runs of one size collapsed).
    zmodem_state *zm = nullptr;
    uint64_t progress_calls = 0;
    int64_t last_progress = -1;
    std::vector<uint32_t> block_sizes;

    xfer_link();
    ~xfer_link();
    xfer_link(const xfer_link &) = delete;
    xfer_link &operator=(const xfer_link &) = delete;

    int flush_out();
    bool has_log(const std::string &needle) const;
    size_t count_log(const std::string &needle) const;
    std::string log_text() const;
};

// Engine callbacks bound to an xfer_link (cbdata).
int link_lputs(void *cb, int level, const char *text);
int link_send_byte(void *cb, uint8_t byte, unsigned timeout);
int link_recv_byte(void *cb, unsigned timeout);
void link_zprogress(void *cb, int64_t pos);
bool link_is_connected(void *cb);
bool link_is_cancelled(void *cb);
bool link_data_waiting(void *cb, unsigned timeout);
int link_zflush(zmodem_state *zm);
int link_xflush(xmodem_state *xm);
// The bulk forms (send_run, recv_peek, recv_skip): the same buffers as the byte forms. A peek
// never moves to the next chunk of a memory script (it never waits).
int link_send_run(void *cb, const uint8_t *data, size_t n, unsigned timeout);
size_t link_recv_peek(void *cb, const uint8_t **data);
void link_recv_skip(void *cb, size_t n);
void link_xprogress(void *cb, uint32_t block, int64_t offset, int64_t size, time_t start);

// zmodem_init / xmodem_init with the link's callbacks and log threshold.
void attach_zmodem(zmodem_state *zm, xfer_link *link);
// The same, with the bulk callbacks as well.
void attach_zmodem_runs(zmodem_state *zm, xfer_link *link);
void attach_xmodem(xmodem_state *xm, long *mode, xfer_link *link);

// Reads and discards what the peer sends first (its "rz\r" and ZRQINIT), as the terminal does
// before it starts a download: waits up to `first_ms` for the first byte, then until `quiet_ms`
// pass without one.
void drain_initial(xfer_link *link, int first_ms, int quiet_ms);

#endif
