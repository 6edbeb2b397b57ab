// libFuzzer target over the ZMODEM receive path: header search and decoding (hex, CRC-16 and
// CRC-32 binary), subpacket decoding with the CR+NUL recovery, ZFILE parsing, and the batch
// receive into a scratch directory. The first input byte picks the options; the rest is what the
// remote sends. Everything the engine sends is thrown away.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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
};

int lputs(void *, int, const char *text) { return static_cast<int>(strlen(text)); }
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

const std::string &scratch_dir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/qx_zmodem_fuzz_XXXXXX";
        const char *d = mkdtemp(tmpl);
        return std::string(d != nullptr ? d : "/tmp");
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static zmodem_state zm;  // large: kept off the stack
    static int level = LL_DEBUG;
    feed f{data + 1, size - 1, 0};
    zmodem_init(&zm, &f, lputs, progress, send_byte, recv_byte, connected, not_cancelled, waiting, flush);
    zm.log_level = &level;
    zm.recv_timeout = 1;
    zm.escape_ctrl_chars = (data[0] & 0x01) != 0;
    zm.escape_telnet_iac = (data[0] & 0x02) != 0;
    if (data[0] & 0x04) zm.receive_32bit_data = true;

    if ((data[0] & 0x80) == 0) {
        // Header and subpacket decoding as the receive loop drives it.
        for (int rounds = 0; rounds < 4096 && f.pos < f.size; rounds++) {
            int h = zmodem_recv_header(&zm);
            if (h == ZDATA) {
                unsigned count = 0;
                int fe = 0;
                for (int sub = 0; sub < 4096; sub++) {
                    int r = zmodem_recv_data(&zm, zm.rx_subpacket, sizeof zm.rx_subpacket, &count, true, &fe);
                    if (r != 1) break;
                }
            } else if (h == ZFILE) {
                zmodem_parse_zfile_subpacket(&zm);
            }
        }
    } else {
        // A whole batch receive into a scratch directory, emptied afterwards.
        const std::string &dir = scratch_dir();
        uint64_t bytes = 0;
        zmodem_recv_files(&zm, dir.c_str(), &bytes);
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove_all(e.path(), ec);
    }
    return 0;
}
