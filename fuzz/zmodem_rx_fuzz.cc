// libFuzzer target over the ZMODEM receive path: header search and decoding (hex, CRC-16 and
// CRC-32 binary), subpacket decoding with the CR+NUL recovery, ZFILE parsing, and the batch
// receive into a scratch directory. The first input byte picks the options; the rest is what the
// remote sends. Everything the engine sends is thrown away.
//
// With option bit 0x08 the header and subpacket decoding runs twice, byte by byte and with the
// run decoder (recv_peek/recv_skip, the input shown in windows whose size the bits 0x70 pick),
// and any difference in results, decoded bytes, log lines or decoder state stops the fuzzer.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "morv3/morv3_internal.h"

namespace {

struct feed {
    const uint8_t *data;
    size_t size;
    size_t pos;
    size_t window;    // recv_peek shows at most up to the next multiple of this
    std::string *log; // log lines are kept here when set
};

int lputs(void *cb, int level, const char *text) {
    auto *f = static_cast<feed *>(cb);
    if (f->log != nullptr) {
        f->log->append(std::to_string(level)).append(" ").append(text).append("\n");
    }
    return static_cast<int>(strlen(text));
}
int send_byte(void *, uint8_t, unsigned) { return 0; }
int recv_byte(void *cb, unsigned) {
    auto *f = static_cast<feed *>(cb);
    return f->pos < f->size ? f->data[f->pos++] : -1;
}
bool connected(void *cb) {
    auto *f = static_cast<feed *>(cb);
    return f->pos < f->size;
}
bool not_cancelled(void *) { return false; }
bool waiting(void *cb, unsigned) { return connected(cb); }
void progress(void *, int64_t) {}
int flush(zmodem_state *) { return 0; }
size_t peek(void *cb, const uint8_t **data) {
    auto *f = static_cast<feed *>(cb);
    *data = f->data + f->pos;
    size_t avail = f->size - f->pos;
    return std::min(avail, f->window - f->pos % f->window);
}
void skip(void *cb, size_t n) { static_cast<feed *>(cb)->pos += n; }

void configure(zmodem_state *zm, feed *f, uint8_t options, bool runs) {
    static int level = LL_DEBUG;
    zmodem_init(zm, f, lputs, progress, send_byte, recv_byte, connected, not_cancelled, waiting,
                flush);
    zm->log_level = &level;
    zm->recv_timeout = 1;
    zm->escape_ctrl_chars = (options & 0x01) != 0;
    zm->escape_telnet_iac = (options & 0x02) != 0;
    if (options & 0x04)
        zm->receive_32bit_data = true;
    if (runs) {
        zm->recv_peek = peek;
        zm->recv_skip = skip;
    }
}

// Header and subpacket decoding as the receive loop drives it; what was seen goes into `trace`.
void decode_all(zmodem_state *zm, feed *f, std::string *trace) {
    for (int rounds = 0; rounds < 4096 && f->pos < f->size; rounds++) {
        int h = zmodem_recv_header(zm);
        if (trace != nullptr)
            trace->append("H").append(std::to_string(h));
        if (h == ZDATA) {
            for (int sub = 0; sub < 4096; sub++) {
                unsigned count = 0;
                int fe = 0;
                int r = zmodem_recv_data(zm, zm->rx_subpacket, sizeof zm->rx_subpacket, &count,
                                         true, &fe);
                if (trace != nullptr) {
                    trace->append("D")
                        .append(std::to_string(r))
                        .append(",")
                        .append(std::to_string(fe));
                    trace->append(reinterpret_cast<const char *>(zm->rx_subpacket),
                                  std::min<size_t>(count, 8192));
                }
                if (r != 1)
                    break;
            }
        } else if (h == ZFILE) {
            zmodem_parse_zfile_subpacket(zm);
        }
    }
    if (trace != nullptr) {
        trace->append("S")
            .append(std::to_string(zm->ack_file_pos))
            .append(",")
            .append(std::to_string(zm->n_cans));
        trace->append(",")
            .append(std::to_string(zm->rx_polls_due))
            .append(",")
            .append(std::to_string(f->pos));
    }
}

const std::string &scratch_dir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/qx_zmodem_fuzz_XXXXXX";
        const char *d = mkdtemp(tmpl);
        return std::string(d != nullptr ? d : "/tmp");
    }();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    static zmodem_state zm, zm_runs; // large: kept off the stack
    const uint8_t options = data[0];
    feed f{data + 1, size - 1, 0, 1 + ((options >> 4) & 0x07) * 97u, nullptr};

    if ((options & 0x80) == 0 && (options & 0x08) != 0) {
        // The run decoder must match the byte decoder in everything that can be seen.
        std::string log_a, log_b, trace_a, trace_b;
        f.log = &log_a;
        configure(&zm, &f, options, false);
        decode_all(&zm, &f, &trace_a);
        feed g{data + 1, size - 1, 0, f.window, &log_b};
        configure(&zm_runs, &g, options, true);
        decode_all(&zm_runs, &g, &trace_b);
        if (trace_a != trace_b || log_a != log_b)
            __builtin_trap();
    } else if ((options & 0x80) == 0) {
        configure(&zm, &f, options, false);
        decode_all(&zm, &f, nullptr);
    } else {
        // A whole batch receive into a scratch directory, emptied afterwards, with the run
        // decoder when bit 0x08 is set.
        configure(&zm, &f, options, (options & 0x08) != 0);
        const std::string &dir = scratch_dir();
        uint64_t bytes = 0;
        zmodem_recv_files(&zm, dir.c_str(), &bytes);
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(dir, ec))
            std::filesystem::remove_all(e.path(), ec);
    }
    return 0;
}
