// The QUARN stream filter on arbitrary bytes, fed whole and again in pieces whose sizes the first
// four input bytes choose: the terminal text and the queued messages must be the same both ways,
// no message may exceed the frame buffer, and nothing may be read or written out of bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "extensions/extensions_internal.h"

namespace {

void take(const uint8_t *data, size_t length, void *ctx) {
    static_cast<std::string *>(ctx)->append(reinterpret_cast<const char *>(data), length);
}

std::vector<std::string> drain() {
    static std::vector<char> buf(70000);
    std::vector<std::string> out;
    for (int n; (n = quillex_quarn_poll(buf.data(), int(buf.size()))) != 0;) {
        if (n < 0 || n > 66048)
            __builtin_trap();
        out.emplace_back(buf.data(), size_t(n));
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4)
        return 0;
    uint32_t seed;
    std::memcpy(&seed, data, 4);
    data += 4;
    size -= 4;

    quarn_session_reset();
    std::string whole;
    quarn_stream_feed(data, size, take, &whole);
    const std::vector<std::string> whole_msgs = drain();

    quarn_session_reset();
    std::string pieces;
    for (size_t at = 0; at < size;) {
        seed = seed * 1103515245u + 12345u;
        size_t n = 1 + (seed >> 16) % 64;
        if (n > size - at)
            n = size - at;
        quarn_stream_feed(data + at, n, take, &pieces);
        at += n;
    }
    const std::vector<std::string> piece_msgs = drain();

    // Held opener bytes wait for the next batch in both runs alike.
    if (whole != pieces || whole_msgs != piece_msgs)
        __builtin_trap();
    for (const std::string &m : whole_msgs)
        if (m.empty() || m[0] != 0x01)
            __builtin_trap();
    return 0;
}
