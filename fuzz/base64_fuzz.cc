// b64_decode takes remote text (APC payloads, downloaded fonts). The first byte picks the target
// size; the result must match a byte-at-a-time decoder written from the rules, and nothing may
// be written past the target (the address sanitizer watches an exactly sized heap block).
#include "quillexcore/checksums.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int reference_decode(unsigned char *out, size_t size, const unsigned char *in, size_t len) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t written = 0;
    unsigned acc = 0;
    int bits = 0, last = -1;
    for (size_t i = 0; i < len && written < size; ++i) {
        unsigned char c = in[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r')
            continue;
        if (c == '=') {
            if (last >= 0 && (last & 3))
                return -1;
            break;
        }
        const char *p = c ? strchr(digits, c) : nullptr;
        if (!p)
            return -1;
        last = static_cast<int>(p - digits);
        acc = (acc << 6) | static_cast<unsigned>(last);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[written++] = static_cast<unsigned char>(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    if (written >= size) {
        out[size - 1] = 0;
        return -1;
    }
    out[written] = 0;
    return static_cast<int>(written);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    size_t tsize = 1 + data[0] * 4u;
    const char *text = reinterpret_cast<const char *>(data + 1);
    size_t len = size - 1;
    auto *got = static_cast<char *>(malloc(tsize));
    auto *want = static_cast<unsigned char *>(malloc(tsize));
    int r1 = b64_decode(got, tsize, text, len);
    int r2 = reference_decode(want, tsize, data + 1, len);
    if (r1 != r2)
        abort();
    if (r1 >= 0 && memcmp(got, want, static_cast<size_t>(r1) + 1) != 0)
        abort();
    // Encoding what was decoded never overflows its exactly sized target either.
    if (r1 > 0) {
        size_t need = (static_cast<size_t>(r1) + 2) / 3 * 4;
        auto *enc = static_cast<char *>(malloc(need));
        if (b64_encode(enc, need, got, static_cast<size_t>(r1)) != static_cast<int>(need))
            abort();
        free(enc);
    }
    free(got);
    free(want);
    return 0;
}
