// Base64, CRC-16/XMODEM, CRC-32, SHA-1 and MD5.
//
// The CRC and Base64 loops are on the transfer and extension paths (ZMODEM frames, file resume
// checks, APC payloads of megabytes), so they work in wide steps: CRC-32 by slicing 16 bytes at a
// time (or, where the processor has carry-less multiplication, by folding 64 bytes at a time),
// CRC-16 by slicing 8, Base64 encoding by 12-bit pair tables and decoding four digits at a
// time when no white space or pad is in the way. Each gives exactly the byte-at-a-time result.
#include "quillexcore/checksums.h"
#include "runtime/runtime_internal.h"

#include <array>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Builds the MSB-first table for polynomial 0x1021: entry i is the register after byte i, placed
// in the high byte, is shifted through eight steps. Only bit 15 is tested, so bits that carry
// above bit 15 never feed back, and the cast drops them. Example: i = 1 starts at 0x100 and
// reaches 0x8000 after seven shifts; the eighth gives 0x11021, which is stored as 0x1021.
constexpr std::array<uint16_t, 256> make_crc16_table() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
        t[i] = static_cast<uint16_t>(crc);
    }
    return t;
}

// Builds the reflected, LSB-first table, so the first message bit sits in bit 0. Example: i = 128
// shifts right seven times down to 1, and the eighth step gives 0 ^ 0xEDB88320, so t[128] =
// 0xEDB88320. t[0] stays 0.
constexpr std::array<uint32_t, 256> make_crc32_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        t[i] = crc;
    }
    return t;
}

// Both base tables are computed at compile time, so no start-up initialisation or ordering between
// translation units is involved.
constexpr auto crc16_base = make_crc16_table();
constexpr auto crc32_base = make_crc32_table();

// Slice k holds the register after byte b followed by k zero bytes.
constexpr std::array<std::array<uint16_t, 256>, 8> make_crc16_slices() {
    std::array<std::array<uint16_t, 256>, 8> s{};
    s[0] = crc16_base;
    for (int k = 1; k < 8; ++k)
        for (int b = 0; b < 256; ++b) {
            uint16_t prev = s[k - 1][b];
            // Appending one zero byte to an MSB-first register: shift the register left by a byte
            // and fold its old high byte back in through the base table.
            s[k][b] = static_cast<uint16_t>((prev << 8) ^ crc16_base[prev >> 8]);
        }
    return s;
}

// Same recurrence as the CRC-16 slices, mirrored for the reflected register: shift right by a byte
// and fold the old low byte. Slice k is the register after byte b followed by k zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 16> make_crc32_slices() {
    std::array<std::array<uint32_t, 256>, 16> s{};
    s[0] = crc32_base;
    for (int k = 1; k < 16; ++k)
        for (int b = 0; b < 256; ++b) {
            uint32_t prev = s[k - 1][b];
            s[k][b] = (prev >> 8) ^ crc32_base[prev & 0xFF];
        }
    return s;
}

constexpr auto crc16_slices = make_crc16_slices();
constexpr auto crc32_slices = make_crc32_slices();

// memcpy allows any alignment. On big-endian hosts the swap keeps the first byte in the low bits,
// which is where the reflected CRC-32 expects it.
uint32_t load_le32(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

// Advances an MSB-first register with no initial or final inversion. A caller passes 0 to start,
// or a previous result to continue. A byte at position j of an 8-byte group still has 7 - j bytes
// after it, so it is looked up in slice 7 - j. The XOR of the eight lookups equals eight
// single-byte steps, and any tail under 8 bytes goes one byte at a time.
uint16_t crc16_update(uint16_t crc, const unsigned char *p, size_t len) {
    const auto &t = crc16_slices;
    while (len >= 8) {
        // Only the first two bytes meet the 16-bit register: its high byte with the first byte and
        // its low byte with the second.
        unsigned b0 = p[0] ^ (crc >> 8), b1 = p[1] ^ (crc & 0xFF);
        crc = static_cast<uint16_t>(t[7][b0] ^ t[6][b1] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^
                                    t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
        p += 8;
        len -= 8;
    }
    while (len--)
        crc = static_cast<uint16_t>((crc << 8) ^ crc16_base[(crc >> 8) ^ *p++]);
    return crc;
}

// The register is XORed into the first four bytes, read little-endian, and byte j of the 16-byte
// group uses slice 15 - j. The returned register is not inverted; crc32i applies the final
// inversion.
uint32_t crc32_slice(uint32_t crc, const unsigned char *p, size_t len) {
    const auto &t = crc32_slices;
    while (len >= 16) {
        uint32_t a = load_le32(p) ^ crc, b = load_le32(p + 4), c = load_le32(p + 8),
                 d = load_le32(p + 12);
        crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
              t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
              t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
              t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
        p += 16;
        len -= 16;
    }
    while (len--)
        crc = (crc >> 8) ^ crc32_base[(crc ^ *p++) & 0xFF];
    return crc;
}

#if defined(__x86_64__)
// Folding with carry-less multiplication (the method of Intel's "Fast CRC Computation for
// Generic Polynomials Using PCLMULQDQ"), with the constants of the reflected polynomial
// 0xEDB88320.

// Folds a 128-bit remainder 16 bytes forward onto the next block.
__attribute__((target("pclmul,sse4.1"))) __m128i fold16(__m128i acc, __m128i next, __m128i k) {
    // Multiplies the low 64 bits of the remainder by the low half of k and the high 64 bits by the
    // high half. XORing both products into the next block moves the remainder 16 bytes forward, to
    // that block's position.
    __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(hi, next), lo);
}

// Needs len >= 64 and a multiple of 16; returns the register like crc32_slice.
__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_fold(uint32_t crc, const unsigned char *buf,
                                                             size_t len) {
    // Folding and reduction constants are loaded with aligned loads, which is why each has
    // alignas(16).
    alignas(16) static const uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
    alignas(16) static const uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
    alignas(16) static const uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
    alignas(16) static const uint64_t poly[] = {0x01db710641, 0x01f7011641};
    // The buffer has no alignment guarantee, so data blocks use unaligned loads.
    auto load = [](const unsigned char *p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    };
    __m128i x1 = load(buf), x2 = load(buf + 16), x3 = load(buf + 32), x4 = load(buf + 48);
    // The incoming register goes into the low 32 bits of the first block. This matches
    // crc32_slice, which XORs it into the first four little-endian bytes.
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i *>(k1k2));
    buf += 64;
    len -= 64;
    // Four lanes of 16 bytes, each folded 64 bytes forward per step.
    for (; len >= 64; buf += 64, len -= 64) {
        // Each lane's low and high halves are multiplied by the two k1k2 constants. Their sum,
        // plus the block 64 bytes ahead, becomes that lane's new remainder.
        __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00), x6 = _mm_clmulepi64_si128(x2, x0, 0x00),
                x7 = _mm_clmulepi64_si128(x3, x0, 0x00), x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
        x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
        x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
        x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
        x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), load(buf));
        x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), load(buf + 16));
        x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), load(buf + 32));
        x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), load(buf + 48));
    }
    // The four lanes into one, then the remaining 16-byte blocks.
    x0 = _mm_load_si128(reinterpret_cast<const __m128i *>(k3k4));
    // The lanes are merged in input order: lane 1 is folded onto lane 2's data, then onto 3's,
    // then onto 4's. A different order would weight the blocks wrongly.
    x1 = fold16(x1, x2, x0);
    x1 = fold16(x1, x3, x0);
    x1 = fold16(x1, x4, x0);
    // len is a multiple of 16, so this loop consumes everything. Tail bytes are never passed in
    // here; crc32_update hands them to crc32_slice.
    for (; len >= 16; buf += 16, len -= 16)
        x1 = fold16(x1, load(buf), x0);
    // 128 bits to 64, then Barrett reduction to 32.
    __m128i mask = _mm_setr_epi32(~0, 0, ~0, 0);
    // The fold leaves a 128-bit value. The steps below reduce it to 64 bits and then, by Barrett
    // reduction with the poly constants, to the 32-bit register.
    x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
    x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(k5k0));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask), x0, 0x00), x2);
    x0 = _mm_load_si128(reinterpret_cast<const __m128i *>(poly));
    x2 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask), x0, 0x10);
    x2 = _mm_clmulepi64_si128(_mm_and_si128(x2, mask), x0, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    // The register ends in the second 32-bit lane, not inverted, so it can be passed straight to
    // crc32_slice for the tail.
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

// The CPU query runs once. The function-local static is initialised on first use, and C++ makes
// that initialisation thread-safe. Both features are required because crc32_fold is compiled for
// both targets.
bool have_clmul() {
    static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return yes;
}
#endif

// Splits the work between folding and slicing. Example: len = 100 gives 96 bytes to crc32_fold and
// 4 to crc32_slice. With len = 70, 64 bytes are folded and 6 sliced. Below 64 bytes, or on other
// processors, everything is sliced.
uint32_t crc32_update(uint32_t crc, const unsigned char *p, size_t len) {
#if defined(__x86_64__)
    if (len >= 64 && have_clmul()) {
        // Rounds down to a multiple of 16, which crc32_fold requires. Because len >= 64, bulk is
        // at least 64.
        size_t bulk = len & ~size_t{15};
        crc = crc32_fold(crc, p, bulk);
        p += bulk;
        len -= bulk;
    }
#endif
    return crc32_slice(crc, p, len);
}

// ---- Base64 ----

constexpr char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

// Two digits for every 12-bit value, as they appear in memory.
constexpr std::array<std::array<char, 2>, 4096> make_b64_pairs() {
    // Entry i gives the digits for the top and bottom six bits of a 12-bit value, so one lookup
    // writes two output characters. Example: 0 gives "AA" and 4095 gives "//". The pairs have no
    // terminator and are copied with memcpy.
    std::array<std::array<char, 2>, 4096> t{};
    for (int i = 0; i < 4096; ++i)
        t[i] = {b64_alphabet[i >> 6], b64_alphabet[i & 63]};
    return t;
}
constexpr auto b64_pairs = make_b64_pairs();

// Every sentinel is negative, so OR-ing four looked-up values is negative exactly when at least
// one byte is not a digit.
constexpr int8_t b64_invalid = -1, b64_space = -2, b64_pad = -3;

// Every byte starts invalid. The digit loop stops at 64, so '=' at index 64 of the alphabet is not
// a digit; it is marked as pad separately.
constexpr std::array<int8_t, 256> make_b64_values() {
    std::array<int8_t, 256> t{};
    for (auto &v : t)
        v = b64_invalid;
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(b64_alphabet[i])] = static_cast<int8_t>(i);
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'})
        t[c] = b64_space;
    t['='] = b64_pad;
    return t;
}
constexpr auto b64_values = make_b64_values();

// Writes (len + 2) / 3 * 4 characters with no terminator and returns that count; out must have
// room for it. Example: bytes 0x4D 0x61 0x6E form v = 0x4D616E, v >> 12 = 0x4D6 gives "TW", and v
// & 0xFFF = 0x16E gives "Fu".
size_t b64_encode_into(char *out, const unsigned char *in, size_t len) {
    char *o = out;
    size_t i = 0;
    for (; i + 3 <= len; i += 3, o += 4) {
        uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        memcpy(o, b64_pairs[v >> 12].data(), 2);
        memcpy(o + 2, b64_pairs[v & 0xFFF].data(), 2);
    }
    // One leftover byte is shifted left by 4 to fill 12 bits, giving two digits and "==". Example:
    // 0x4D becomes 0x4D0, which gives "TQ==".
    if (len - i == 1) {
        uint32_t v = uint32_t{in[i]} << 4;
        memcpy(o, b64_pairs[v].data(), 2);
        o[2] = o[3] = '=';
        o += 4;
    } else if (len - i == 2) {
        // Two leftover bytes are shifted left by 2 to fill 18 bits. The top 12 bits give two
        // digits from the pair table, and the last 6 bits give a third digit from the alphabet.
        uint32_t v = (uint32_t{in[i]} << 10) | (uint32_t{in[i + 1]} << 2);
        memcpy(o, b64_pairs[v >> 6].data(), 2);
        o[2] = b64_alphabet[v & 63];
        o[3] = '=';
        o += 4;
    }
    return static_cast<size_t>(o - out);
}

// ---- SHA-1 ----

uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Big-endian assembly byte by byte gives the same result on any host. SHA-1 reads its message
// words this way.
uint32_t load_be32(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void store_be32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// MD5 writes its state and length in little-endian byte order, so these bytes do not depend on the
// host's order.
void store_le32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// Adds len bytes to a 64-bit bit count kept as two words (low, high).
void add_bits(uint32_t count[2], size_t len) {
    // The two words are joined into one 64-bit count and len * 8 bits are added, wrapping modulo
    // 2^64. Example: {0xFFFFFFF8, 0} plus one byte becomes {0, 1}.
    uint64_t bits = (uint64_t{count[1]} << 32 | count[0]) + (static_cast<uint64_t>(len) << 3);
    count[0] = static_cast<uint32_t>(bits);
    count[1] = static_cast<uint32_t>(bits >> 32);
}

// Shared buffering of the two 64-byte block digests.
template <typename Compress>
void block_update(uint32_t count[2], unsigned char buffer[64], const unsigned char *data,
                  size_t len, Compress compress) {
    // The number of bytes already buffered is taken from the bit count before it grows, so this
    // must stay ahead of add_bits.
    size_t used = (count[0] >> 3) & 63;
    add_bits(count, len);
    if (used) {
        // Takes only enough bytes to complete the 64-byte block, or all of len if that is less.
        size_t take = 64 - used < len ? 64 - used : len;
        memcpy(buffer + used, data, take);
        data += take;
        len -= take;
        // The block is still short. The bytes stay buffered, and the count already includes them.
        if (used + take < 64)
            return;
        // The completed buffer is compressed before any caller block, so blocks are processed in
        // input order.
        compress(buffer);
    }
    // Whole blocks are compressed directly from the caller's data without copying. Example: with
    // 60 bytes buffered, 10 more bytes complete the buffer with 4, and the other 6 are stored at
    // the start of the buffer.
    for (; len >= 64; data += 64, len -= 64)
        compress(data);
    // Stores the tail of fewer than 64 bytes. len may be 0 here, and memcpy then copies nothing.
    memcpy(buffer, data, len);
}

// Writes 2n lowercase hex digits and a NUL, so text must hold 2n + 1 chars.
void hex_text(char *text, const unsigned char *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 15];
    }
    text[2 * n] = '\0';
}

// ---- MD5 ----

// The 64 steps of RFC 1321 unrolled, with its constants and shift amounts.
void md5_transform(uint32_t state[4], const unsigned char block[64]) {
    // MD5 reads its message words little-endian.
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = load_le32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
// Bitwise select: y where x has 1 bits, z elsewhere. The XOR form saves one operation over the
// AND/OR form.
#define QX_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Bitwise select with z as the selector: x where z has 1 bits, y elsewhere.
#define QX_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define QX_H(x, y, z) ((x) ^ (y) ^ (z))
#define QX_I(x, y, z) ((y) ^ ((x) | ~(z)))
// One step adds the round function, a message word and a constant, rotates the sum, and adds b.
// The arguments rotate from call to call, so no variables have to be moved between steps.
#define QX_STEP(f, a, b, c, d, x, t, s) (a) = (b) + rol((a) + f((b), (c), (d)) + (x) + (t), (s))
    QX_STEP(QX_F, a, b, c, d, m[0], 0xd76aa478, 7);
    QX_STEP(QX_F, d, a, b, c, m[1], 0xe8c7b756, 12);
    QX_STEP(QX_F, c, d, a, b, m[2], 0x242070db, 17);
    QX_STEP(QX_F, b, c, d, a, m[3], 0xc1bdceee, 22);
    QX_STEP(QX_F, a, b, c, d, m[4], 0xf57c0faf, 7);
    QX_STEP(QX_F, d, a, b, c, m[5], 0x4787c62a, 12);
    QX_STEP(QX_F, c, d, a, b, m[6], 0xa8304613, 17);
    QX_STEP(QX_F, b, c, d, a, m[7], 0xfd469501, 22);
    QX_STEP(QX_F, a, b, c, d, m[8], 0x698098d8, 7);
    QX_STEP(QX_F, d, a, b, c, m[9], 0x8b44f7af, 12);
    QX_STEP(QX_F, c, d, a, b, m[10], 0xffff5bb1, 17);
    QX_STEP(QX_F, b, c, d, a, m[11], 0x895cd7be, 22);
    QX_STEP(QX_F, a, b, c, d, m[12], 0x6b901122, 7);
    QX_STEP(QX_F, d, a, b, c, m[13], 0xfd987193, 12);
    QX_STEP(QX_F, c, d, a, b, m[14], 0xa679438e, 17);
    QX_STEP(QX_F, b, c, d, a, m[15], 0x49b40821, 22);
    QX_STEP(QX_G, a, b, c, d, m[1], 0xf61e2562, 5);
    QX_STEP(QX_G, d, a, b, c, m[6], 0xc040b340, 9);
    QX_STEP(QX_G, c, d, a, b, m[11], 0x265e5a51, 14);
    QX_STEP(QX_G, b, c, d, a, m[0], 0xe9b6c7aa, 20);
    QX_STEP(QX_G, a, b, c, d, m[5], 0xd62f105d, 5);
    QX_STEP(QX_G, d, a, b, c, m[10], 0x02441453, 9);
    QX_STEP(QX_G, c, d, a, b, m[15], 0xd8a1e681, 14);
    QX_STEP(QX_G, b, c, d, a, m[4], 0xe7d3fbc8, 20);
    QX_STEP(QX_G, a, b, c, d, m[9], 0x21e1cde6, 5);
    QX_STEP(QX_G, d, a, b, c, m[14], 0xc33707d6, 9);
    QX_STEP(QX_G, c, d, a, b, m[3], 0xf4d50d87, 14);
    QX_STEP(QX_G, b, c, d, a, m[8], 0x455a14ed, 20);
    QX_STEP(QX_G, a, b, c, d, m[13], 0xa9e3e905, 5);
    QX_STEP(QX_G, d, a, b, c, m[2], 0xfcefa3f8, 9);
    QX_STEP(QX_G, c, d, a, b, m[7], 0x676f02d9, 14);
    QX_STEP(QX_G, b, c, d, a, m[12], 0x8d2a4c8a, 20);
    QX_STEP(QX_H, a, b, c, d, m[5], 0xfffa3942, 4);
    QX_STEP(QX_H, d, a, b, c, m[8], 0x8771f681, 11);
    QX_STEP(QX_H, c, d, a, b, m[11], 0x6d9d6122, 16);
    QX_STEP(QX_H, b, c, d, a, m[14], 0xfde5380c, 23);
    QX_STEP(QX_H, a, b, c, d, m[1], 0xa4beea44, 4);
    QX_STEP(QX_H, d, a, b, c, m[4], 0x4bdecfa9, 11);
    QX_STEP(QX_H, c, d, a, b, m[7], 0xf6bb4b60, 16);
    QX_STEP(QX_H, b, c, d, a, m[10], 0xbebfbc70, 23);
    QX_STEP(QX_H, a, b, c, d, m[13], 0x289b7ec6, 4);
    QX_STEP(QX_H, d, a, b, c, m[0], 0xeaa127fa, 11);
    QX_STEP(QX_H, c, d, a, b, m[3], 0xd4ef3085, 16);
    QX_STEP(QX_H, b, c, d, a, m[6], 0x04881d05, 23);
    QX_STEP(QX_H, a, b, c, d, m[9], 0xd9d4d039, 4);
    QX_STEP(QX_H, d, a, b, c, m[12], 0xe6db99e5, 11);
    QX_STEP(QX_H, c, d, a, b, m[15], 0x1fa27cf8, 16);
    QX_STEP(QX_H, b, c, d, a, m[2], 0xc4ac5665, 23);
    QX_STEP(QX_I, a, b, c, d, m[0], 0xf4292244, 6);
    QX_STEP(QX_I, d, a, b, c, m[7], 0x432aff97, 10);
    QX_STEP(QX_I, c, d, a, b, m[14], 0xab9423a7, 15);
    QX_STEP(QX_I, b, c, d, a, m[5], 0xfc93a039, 21);
    QX_STEP(QX_I, a, b, c, d, m[12], 0x655b59c3, 6);
    QX_STEP(QX_I, d, a, b, c, m[3], 0x8f0ccc92, 10);
    QX_STEP(QX_I, c, d, a, b, m[10], 0xffeff47d, 15);
    QX_STEP(QX_I, b, c, d, a, m[1], 0x85845dd1, 21);
    QX_STEP(QX_I, a, b, c, d, m[8], 0x6fa87e4f, 6);
    QX_STEP(QX_I, d, a, b, c, m[15], 0xfe2ce6e0, 10);
    QX_STEP(QX_I, c, d, a, b, m[6], 0xa3014314, 15);
    QX_STEP(QX_I, b, c, d, a, m[13], 0x4e0811a1, 21);
    QX_STEP(QX_I, a, b, c, d, m[4], 0xf7537e82, 6);
    QX_STEP(QX_I, d, a, b, c, m[11], 0xbd3af235, 10);
    QX_STEP(QX_I, c, d, a, b, m[2], 0x2ad7d2bb, 15);
    QX_STEP(QX_I, b, c, d, a, m[9], 0xeb86d391, 21);
#undef QX_STEP
#undef QX_I
#undef QX_H
#undef QX_G
#undef QX_F
    // The block's result is added into the previous state rather than replacing it, so each block
    // builds on the ones before.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

} // namespace

extern "C" {

// Exported through the declarations in checksums.h, which carry the visibility.
const uint16_t crc16tbl[256] = {
#define QX_ROW(i) crc16_base[i], crc16_base[i + 1], crc16_base[i + 2], crc16_base[i + 3]
#define QX_ROW16(i) QX_ROW(i), QX_ROW(i + 4), QX_ROW(i + 8), QX_ROW(i + 12)
    QX_ROW16(0),   QX_ROW16(16),  QX_ROW16(32),  QX_ROW16(48),  QX_ROW16(64),  QX_ROW16(80),
    QX_ROW16(96),  QX_ROW16(112), QX_ROW16(128), QX_ROW16(144), QX_ROW16(160), QX_ROW16(176),
    QX_ROW16(192), QX_ROW16(208), QX_ROW16(224), QX_ROW16(240),
#undef QX_ROW
#undef QX_ROW16
};

// Both exported tables are filled entry by entry from the constexpr arrays, because a std::array
// cannot initialise a C array directly. Each QX_ROW16 expands to 16 consecutive entries, so the
// sixteen calls give all 256 in order.
const uint32_t crc32tbl[256] = {
#define QX_ROW(i) crc32_base[i], crc32_base[i + 1], crc32_base[i + 2], crc32_base[i + 3]
#define QX_ROW16(i) QX_ROW(i), QX_ROW(i + 4), QX_ROW(i + 8), QX_ROW(i + 12)
    QX_ROW16(0),   QX_ROW16(16),  QX_ROW16(32),  QX_ROW16(48),  QX_ROW16(64),  QX_ROW16(80),
    QX_ROW16(96),  QX_ROW16(112), QX_ROW16(128), QX_ROW16(144), QX_ROW16(160), QX_ROW16(176),
    QX_ROW16(192), QX_ROW16(208), QX_ROW16(224), QX_ROW16(240),
#undef QX_ROW
#undef QX_ROW16
};

// Returns the number of digits written, or -1. A null target always fails. An empty source
// succeeds with 0 and writes an empty string when there is room, even if source is null.
QX_EXPORT int b64_encode(char *target, size_t tlen, const char *source, size_t slen) noexcept {
    if (!target)
        return -1;
    if (slen == 0) {
        if (tlen > 0)
            target[0] = '\0';
        return 0;
    }
    if (!source)
        return -1;
    // Example: slen = 5 needs 8 digits. The terminator is written only when need < tlen, so with
    // need == tlen the digits fill the buffer with no NUL. The INT32_MAX limit keeps the count
    // representable in the int result.
    size_t need = (slen + 2) / 3 * 4;
    if (need > tlen || need > static_cast<size_t>(INT32_MAX))
        return -1;
    const auto *in = reinterpret_cast<const unsigned char *>(source);
    if (target == source) {
        // The digits overtake the bytes they come from: build them aside, then copy back.
        auto *tmp = static_cast<char *>(calloc(1, tlen));
        if (!tmp)
            return -1;
        b64_encode_into(tmp, in, slen);
        if (need < tlen)
            tmp[need] = '\0';
        memcpy(target, tmp, tlen);
        free(tmp);
    } else {
        b64_encode_into(target, in, slen);
        if (need < tlen)
            target[need] = '\0';
    }
    return static_cast<int>(need);
}

// Decodes into target and NUL-terminates it, returning the byte count, or -1 for bad arguments, an
// invalid character, a bad pad or output that leaves no room for the terminator. slen = 0 means
// source is NUL-terminated.
QX_EXPORT int b64_decode(char *target, size_t tlen, const char *source, size_t slen) noexcept {
    if (!target || !source || tlen == 0)
        return -1;
    if (slen == 0)
        slen = strlen(source);
    const auto *in = reinterpret_cast<const unsigned char *>(source);
    auto *out = reinterpret_cast<unsigned char *>(target);
    size_t i = 0, written = 0;
    uint32_t acc = 0;
    int bits = 0, last_digit = -1;
    // The loop stops once target is full. A result that exactly fills tlen therefore leaves no
    // room for the terminator and is reported as an error below.
    while (i < slen && written < tlen) {
        // Whole groups of four digits while the accumulator is empty and three more bytes
        // leave room for at least one further byte, as the step-by-step rule would.
        if (bits == 0) {
            // Example: with tlen = 4, one group writes three bytes, leaving index 3 for the
            // terminator. With tlen = 3, no group is taken; the slow path writes three bytes and
            // the call then fails.
            while (i + 4 <= slen && written + 3 < tlen) {
                int8_t a = b64_values[in[i]], b = b64_values[in[i + 1]], c = b64_values[in[i + 2]],
                       d = b64_values[in[i + 3]];
                // White space, a pad or an invalid byte anywhere in the four sends them to the
                // single-character path, which handles each case.
                if ((a | b | c | d) < 0)
                    break;
                uint32_t v =
                    (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
                out[written] = static_cast<unsigned char>(v >> 16);
                out[written + 1] = static_cast<unsigned char>(v >> 8);
                out[written + 2] = static_cast<unsigned char>(v);
                written += 3;
                // The last digit is kept so that a pad that follows can be checked against it.
                last_digit = d;
                i += 4;
            }
            // All input was consumed in whole groups, with nothing left for the slow path.
            if (i >= slen)
                break;
        }
        // Single-character path. White space is skipped, and an invalid byte fails the whole
        // decode.
        int8_t v = b64_values[in[i++]];
        if (v == b64_space)
            continue;
        if (v == b64_invalid)
            return -1;
        // Decoding stops at the first pad, and anything after it is ignored. The pad is rejected
        // if the digit before it has either of its low two bits set. Example: "TQ==" passes (Q is
        // 16), while "TR==" fails (R is 17).
        if (v == b64_pad) {
            if (last_digit >= 0 && (last_digit & 3))
                return -1;
            break;
        }
        last_digit = v;
        // Six bits are added per digit, and a byte comes out whenever eight are held. The mask
        // keeps only the bits not yet written. Example: two digits hold 12 bits, one byte is
        // emitted and 4 bits remain.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[written++] = static_cast<unsigned char>(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    // When target is full, the last byte is replaced by the terminator and the call reports
    // failure.
    if (written >= tlen) {
        target[tlen - 1] = '\0';
        return -1;
    }
    target[written] = '\0';
    return static_cast<int>(written);
}

// CRC-16 with starting register 0 and no final inversion. len = 0 means data is NUL-terminated,
// and a null pointer with len 0 gives 0.
QX_EXPORT uint16_t crc16(const char *data, size_t len) noexcept {
    if (len == 0)
        len = data ? strlen(data) : 0;
    return len ? crc16_update(0, reinterpret_cast<const unsigned char *>(data), len) : 0;
}

// Continues a running CRC-16. Unlike crc16, a length of 0 does not mean strlen; null data or zero
// length returns crc unchanged.
QX_EXPORT uint16_t icrc16(uint16_t crc, const char *data, size_t len) noexcept {
    if (!data || len == 0)
        return crc;
    return crc16_update(crc, reinterpret_cast<const unsigned char *>(data), len);
}

// Only the output is inverted, so the caller supplies the starting register: passing 0xFFFFFFFF
// gives standard CRC-32. To continue from an earlier result, pass its inverse back. len = 0 means
// data is NUL-terminated, and empty input returns ~crc.
QX_EXPORT uint32_t crc32i(uint32_t crc, const char *data, size_t len) noexcept {
    if (len == 0)
        len = data ? strlen(data) : 0;
    if (len)
        crc = crc32_update(crc, reinterpret_cast<const unsigned char *>(data), len);
    return ~crc;
}

// Reads in blocks no larger than the bytes still wanted, so the stream stops exactly after byte
// `count`, as a byte-at-a-time reader would leave it.
QX_EXPORT uint32_t fcrc32(FILE *fp, size_t count) noexcept {
    // A null stream returns ~0xFFFFFFFF, which is 0.
    uint32_t crc = 0xFFFFFFFFu;
    if (!fp)
        return ~crc;
    // The checksum always starts from the beginning of the stream, whatever its position was.
    // count = 0 means read to the end.
    rewind(fp);
    unsigned char buf[32768];
    size_t taken = 0;
    for (;;) {
        size_t want = sizeof buf;
        // Example: count = 40000 reads 32768 bytes, then 7232, then stops because want is 0.
        if (count && count - taken < want)
            want = count - taken;
        if (want == 0)
            break;
        size_t got = fread(buf, 1, want, fp);
        crc = crc32_update(crc, buf, got);
        taken += got;
        // A short read, from end of file or an error, ends the loop. The CRC covers only the bytes
        // read, and no error is reported.
        if (got < want)
            break;
    }
    return ~crc;
}

// The 80 rounds unrolled over a 16-word circular message schedule, so the working variables
// stay in registers.
QX_EXPORT void SHA1Transform(uint32_t state[5], const unsigned char buffer[64]) noexcept {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i)
        w[i] = load_be32(buffer + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
// Keeps only 16 schedule words: slots (i+13)&15, (i+8)&15 and (i+2)&15 hold words i-3, i-8 and
// i-14. Slot i&15 holds word i-16 until it is overwritten with word i.
#define QX_W(i)                                                                                    \
    (w[(i)&15] = rol(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i)&15], 1))
// Adds the rotated first variable, the round function, the constant and the word into z, then
// rotates x left by 30.
#define QX_R(v, wv, x, y, z, f, k)                                                                 \
    do {                                                                                           \
        z += rol(v, 5) + (f) + (k) + (wv);                                                         \
        x = rol(x, 30);                                                                            \
    } while (0)
// QX_F1 selects y or z by x, QX_F2 is parity, and QX_F3 is the majority of its three arguments.
#define QX_F1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define QX_F2(x, y, z) ((x) ^ (y) ^ (z))
#define QX_F3(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
    // Each round adds into the variable that becomes the new "a" once the names rotate by one.
#define QX_ROUND(i, v, x, y, z, t, f, k, wv) QX_R(v, wv, x, y, t, f(x, y, z), k)
// The variable names rotate by one per round, so after five rounds they line up again and each
// group can reuse the same order.
#define QX_FIVE(i, f, k, W)                                                                        \
    QX_ROUND(i, a, b, c, d, e, f, k, W(i));                                                        \
    QX_ROUND(i + 1, e, a, b, c, d, f, k, W(i + 1));                                                \
    QX_ROUND(i + 2, d, e, a, b, c, f, k, W(i + 2));                                                \
    QX_ROUND(i + 3, c, d, e, a, b, f, k, W(i + 3));                                                \
    QX_ROUND(i + 4, b, c, d, e, a, f, k, W(i + 4))
// Rounds 0 to 15 use the loaded words directly.
#define QX_W0(i) w[i]
    QX_FIVE(0, QX_F1, 0x5A827999, QX_W0);
    QX_FIVE(5, QX_F1, 0x5A827999, QX_W0);
    QX_FIVE(10, QX_F1, 0x5A827999, QX_W0);
    // Round 15 is written out alone because the schedule switches to computed words at round 16,
    // partway through the five-round group that starts at 15.
    QX_ROUND(15, a, b, c, d, e, QX_F1, 0x5A827999, w[15]);
    QX_ROUND(16, e, a, b, c, d, QX_F1, 0x5A827999, QX_W(16));
    QX_ROUND(17, d, e, a, b, c, QX_F1, 0x5A827999, QX_W(17));
    QX_ROUND(18, c, d, e, a, b, QX_F1, 0x5A827999, QX_W(18));
    QX_ROUND(19, b, c, d, e, a, QX_F1, 0x5A827999, QX_W(19));
    QX_FIVE(20, QX_F2, 0x6ED9EBA1, QX_W);
    QX_FIVE(25, QX_F2, 0x6ED9EBA1, QX_W);
    QX_FIVE(30, QX_F2, 0x6ED9EBA1, QX_W);
    QX_FIVE(35, QX_F2, 0x6ED9EBA1, QX_W);
    QX_FIVE(40, QX_F3, 0x8F1BBCDC, QX_W);
    QX_FIVE(45, QX_F3, 0x8F1BBCDC, QX_W);
    QX_FIVE(50, QX_F3, 0x8F1BBCDC, QX_W);
    QX_FIVE(55, QX_F3, 0x8F1BBCDC, QX_W);
    QX_FIVE(60, QX_F2, 0xCA62C1D6, QX_W);
    QX_FIVE(65, QX_F2, 0xCA62C1D6, QX_W);
    QX_FIVE(70, QX_F2, 0xCA62C1D6, QX_W);
    QX_FIVE(75, QX_F2, 0xCA62C1D6, QX_W);
#undef QX_W0
#undef QX_FIVE
#undef QX_ROUND
#undef QX_F3
#undef QX_F2
#undef QX_F1
#undef QX_R
#undef QX_W
    // The block's result is added into the previous state rather than replacing it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

// Sets the SHA-1 starting state and a zero bit count. It must be called before SHA1Update.
QX_EXPORT void SHA1Init(sha1_context *context) noexcept {
    static const uint32_t init[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    memcpy(context->state, init, sizeof init);
    context->count[0] = context->count[1] = 0;
}

// Buffers input and compresses each full 64-byte block into context->state. The lambda captures
// only the context pointer.
QX_EXPORT void SHA1Update(sha1_context *context, const void *data, size_t len) noexcept {
    block_update(context->count, context->buffer, static_cast<const unsigned char *>(data), len,
                 [context](const unsigned char *block) { SHA1Transform(context->state, block); });
}

// The bit count is saved before padding because padding goes through SHA1Update and raises the
// count. SHA-1 stores the count big-endian with the high word first.
QX_EXPORT void SHA1Final(sha1_context *context, unsigned char digest[20]) noexcept {
    unsigned char length[8];
    store_be32(length, context->count[1]);
    store_be32(length + 4, context->count[0]);
    static const unsigned char pad[64] = {0x80};
    size_t used = (context->count[0] >> 3) & 63;
    // Pads to 56 bytes within a block, so the 8-byte length completes it. Example: 10 bytes
    // buffered take 46 pad bytes, while 60 buffered take 60 and spill into a second block. Padding
    // is 0x80 followed by zeros.
    SHA1Update(context, pad, used < 56 ? 56 - used : 120 - used);
    SHA1Update(context, length, 8);
    for (int i = 0; i < 5; ++i)
        store_be32(digest + 4 * i, context->state[i]);
    // The context is wiped, so it needs SHA1Init before it is used again.
    memset(context, 0, sizeof *context);
}

QX_EXPORT void SHA1_calc(unsigned char digest[20], const void *data, size_t len) noexcept {
    sha1_context context;
    SHA1Init(&context);
    SHA1Update(&context, data, len);
    SHA1Final(&context, digest);
}

// Writes 40 lowercase hex digits and a NUL into text.
QX_EXPORT char *SHA1_hex(char text[41], const unsigned char digest[20]) noexcept {
    hex_text(text, digest, 20);
    return text;
}

// Sets the MD5 starting state and a zero bit count. It must be called before MD5_digest.
QX_EXPORT void MD5_open(md5_context *context) noexcept {
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    context->count[0] = context->count[1] = 0;
}

// Uses the same buffering as SHA1Update, but each full block goes through md5_transform.
QX_EXPORT void MD5_digest(md5_context *context, const void *data, size_t len) noexcept {
    block_update(context->count, context->buffer, static_cast<const unsigned char *>(data), len,
                 [context](const unsigned char *block) { md5_transform(context->state, block); });
}

// MD5 stores the bit count little-endian with the low word first, the reverse of SHA-1. The
// padding rule and the wipe of the context match SHA1Final.
QX_EXPORT void MD5_close(md5_context *context, unsigned char digest[16]) noexcept {
    unsigned char length[8];
    store_le32(length, context->count[0]);
    store_le32(length + 4, context->count[1]);
    static const unsigned char pad[64] = {0x80};
    size_t used = (context->count[0] >> 3) & 63;
    MD5_digest(context, pad, used < 56 ? 56 - used : 120 - used);
    MD5_digest(context, length, 8);
    for (int i = 0; i < 4; ++i)
        store_le32(digest + 4 * i, context->state[i]);
    memset(context, 0, sizeof *context);
}

QX_EXPORT unsigned char *MD5_calc(unsigned char digest[16], const void *data, size_t len) noexcept {
    md5_context context;
    MD5_open(&context);
    MD5_digest(&context, data, len);
    MD5_close(&context, digest);
    return digest;
}

// Writes 32 lowercase hex digits and a NUL into text.
QX_EXPORT char *MD5_hex(char text[33], const unsigned char digest[16]) noexcept {
    hex_text(text, digest, 16);
    return text;
}

} // extern "C"
