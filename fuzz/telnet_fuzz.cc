// The telnet receive and send filters on arbitrary bytes. The first input byte picks how the rest
// is cut into chunks. The receive filter must give the same result for the chunked stream as for
// the whole; both filters must stay within their output bounds (receive: one byte more than the
// chunk, for a CR held back; send: twice the chunk).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bridge/bridge_internal.h"
#include "quillex/telnet_io.h"

namespace {

bbs_entry fuzz_entry() {
    bbs_entry e;
    std::memset(&e, 0, sizeof e);
    e.connection_type = 3;
    e.hidepopups = 1;
    std::strcpy(e.term_override, "quillex");
    return e;
}

using filter_fn = uint8_t *(*)(const uint8_t *, size_t, size_t *);

std::vector<uint8_t> run(filter_fn filter, const uint8_t *data, size_t size, size_t step,
                         size_t bound_num, size_t bound_extra) {
    static const bbs_entry entry = fuzz_entry();
    telnet_session_start(&entry);
    std::vector<uint8_t> all;
    for (size_t at = 0; at < size; at += step) {
        const size_t n = size - at < step ? size - at : step;
        size_t out_len = 0;
        uint8_t *out = filter(data + at, n, &out_len);
        if (out == nullptr)
            std::abort();
        if (out_len > bound_num * n + bound_extra)
            __builtin_trap();
        all.insert(all.end(), out, out + out_len);
        std::free(out);
    }
    return all;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const size_t step = 1 + data[0] % 16;
    data++;
    size--;
    if (run(telnet_rx_parse_cb, data, size, size + 1, 1, 1) !=
        run(telnet_rx_parse_cb, data, size, step, 1, 1))
        __builtin_trap();
    // The send filter drops one LF at the start of a call after a CR, so its chunked result may
    // differ from the whole; only its bounds are checked.
    run(telnet_tx_parse_cb, data, size, step, 2, 0);
    return 0;
}
