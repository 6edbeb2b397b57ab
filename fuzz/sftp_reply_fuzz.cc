// The SFTP client's reply handling on arbitrary server bytes. The first input byte picks the
// size of the pieces the rest arrives in (as the connection's input thread hands them over);
// then the client runs the key installation's requests, and every reply left is read field by
// field and as an attributes record. Nothing may read outside the bytes received, and a request
// whose reply is not there must fail rather than wait.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quillex/sftp.h"

namespace {

// A request is answered only from what was fed before it: with no complete packet held, the
// send fails (a real server would answer later; here nobody would).
bool send_if_answered(uint8_t *, size_t length, void *data) {
    auto *state = static_cast<sftpc_state *>(data);
    return length >= 5 && sftp_have_full_pkt(state->rxp);
}

void read_everything_left(sftpc_state *state) {
    while (sftp_have_full_pkt(state->rxp)) {
        sftp_rx_pkt *rx = state->rxp;
        sftp_pkt_type(rx);
        rx->cur = 0;
        sftp_fattr *a = sftp_getfattr(rx);
        if (a != nullptr) {
            for (uint32_t i = 0; i < sftp_fattr_get_ext_count(a); ++i)
                if (sftp_fattr_get_ext_type(a, i) == nullptr ||
                    sftp_fattr_get_ext_data(a, i) == nullptr)
                    __builtin_trap();
            sftp_fattr_get_ext_by_type(a, "x");
        }
        sftp_fattr_free(a);
        rx->cur = 0;
        for (int i = 0; i < 8; ++i) {
            sftp_str *s = sftp_getstring(rx);
            if (s != nullptr && s->c_str[s->len] != '\0')
                __builtin_trap();
            free_sftp_str(s);
            sftp_get64(rx);
            sftp_getbyte(rx);
        }
        sftp_remove_packet(rx);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const size_t step = 1 + data[0] % 64;
    ++data;
    --size;
    sftpc_state *state = sftpc_begin(send_if_answered, nullptr);
    if (state == nullptr)
        return 0;
    state->cb_data = state;
    bool fed = true;
    for (size_t at = 0; at < size && fed; at += step)
        fed = sftpc_recv(state, data + at, size - at < step ? size - at : step);

    if (fed && sftpc_init(state)) {
        sftp_str *handle = nullptr;
        if (sftpc_open(state, ".ssh/authorized_keys", 15, nullptr, &handle)) {
            sftp_str *piece = nullptr;
            for (uint64_t offset = 0; sftpc_read(state, handle, offset, 1024, &piece);) {
                offset += piece->len;
                free_sftp_str(piece);
                piece = nullptr;
            }
            sftp_str *line = sftp_strdup("ssh-rsa AAAA Added by Quillex\n");
            sftpc_write(state, handle, 0, line);
            free_sftp_str(line);
            sftpc_close(state, &handle);
            free_sftp_str(handle);
        }
        sftp_str *name = nullptr;
        sftpc_realpath(state, ".", &name);
        free_sftp_str(name);
        sftpc_get_err(state);
    }
    read_everything_left(state);
    sftpc_finish(state);
    sftpc_end(state);
    return 0;
}
