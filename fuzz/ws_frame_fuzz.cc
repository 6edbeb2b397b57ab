// The WebSocket frame reader and the upgrade answer's check, over bytes a server could send. The
// reader is driven as the input thread drives it: frames are taken from the front while whole
// ones are held, and a frame it accepts must lie inside the bytes given and respect the bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quillex/ws_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The first byte picks the upgrade check or the frame reader.
    if (size == 0)
        return 0;
    if (data[0] & 1) {
        size_t body = 0;
        std::string why;
        const std::string expected = ws::accept_value("dGhlIHNhbXBsZSBub25jZQ==");
        ws::reply r = ws::check_reply(reinterpret_cast<const char *>(data + 1), size - 1, expected,
                                      &body, &why);
        if (r == ws::reply::ok && (body > size - 1 || body < 4))
            abort();
        if (r == ws::reply::fail && why.empty())
            abort();
        return 0;
    }
    std::vector<uint8_t> buf(data + 1, data + size);
    size_t pos = 0;
    for (;;) {
        ws::frame f;
        size_t need = 0;
        std::string why;
        ws::result r = ws::read_frame(buf.data() + pos, buf.size() - pos, &f, &need, &why);
        if (r == ws::result::need_more) {
            if (need != 0 && (need <= buf.size() - pos || need > ws::MAX_PAYLOAD + 14))
                abort();
            break;
        }
        if (r == ws::result::fail) {
            if (why.empty())
                abort();
            break;
        }
        if (f.total > buf.size() - pos || f.payload + f.length != buf.data() + pos + f.total)
            abort();
        if (f.opcode >= 8 && (f.length > ws::MAX_CONTROL_PAYLOAD || !f.fin))
            abort();
        if (f.length > ws::MAX_PAYLOAD)
            abort();
        pos += f.total;
    }
    return 0;
}
