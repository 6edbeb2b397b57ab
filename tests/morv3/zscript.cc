/*
 * Builds ZMODEM frames byte by byte for scripted test peers. A header is a type byte plus four
 * bytes from pos or flags, protected by a CRC-16 or CRC-32 computed over the unescaped bytes.
 * Binary headers are then ZDLE-escaped with esc, and hex headers are written as lowercase hex.
 * Data subpackets end with ZDLE, the frame-end byte, and a CRC that also covers that frame-end
 * byte.
 */
#include "zscript.h"

namespace zs {

uint16_t crc16(const std::string &data) {
    uint16_t crc = 0;
    for (unsigned char c : data) {
        // Each byte is shifted into the top of the register, most significant bit first, with no
        // final XOR.
        crc ^= static_cast<uint16_t>(c << 8);
        for (int i = 0; i < 8; i++)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

uint32_t crc32(const std::string &data) {
    // Reflected form: the register starts as all ones, shifts least significant bit first and is
    // inverted at the end.
    uint32_t crc = 0xFFFFFFFF;
    for (unsigned char c : data) {
        crc ^= c;
        for (int i = 0; i < 8; i++)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

std::string pos(uint32_t p) {
    std::string s(4, '\0');
    // Little-endian: pos(0x12345678) gives the bytes 78 56 34 12.
    for (int i = 0; i < 4; i++)
        s[i] = static_cast<char>(p >> (8 * i));
    return s;
}

std::string flags(uint8_t zf3, uint8_t zf2, uint8_t zf1, uint8_t zf0) {
    return std::string{static_cast<char>(zf3), static_cast<char>(zf2), static_cast<char>(zf1),
                       static_cast<char>(zf0)};
}

std::string esc(const std::string &bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        switch (c) {
        case 0x10:
        case 0x11:
        case 0x13:
        case 0x18:
        case 0x90:
        case 0x91:
        case 0x93:
            out += '\x18';
            // An escaped byte is sent as ZDLE followed by the byte with bit 6 flipped, so 0x11
            // becomes 18 51.
            out += static_cast<char>(c ^ 0x40);
            break;
        default: out += static_cast<char>(c);
        }
    }
    return out;
}

namespace {

std::string hex2(unsigned v) {
    static const char d[] = "0123456789abcdef";
    return std::string{d[(v >> 4) & 15], d[v & 15]};
}

} // namespace

std::string hex_header(int type, const std::string &four, const std::string &ending) {
    std::string hdr = std::string(1, static_cast<char>(type)) + four;
    std::string s = "**\x18"
                    "B";
    for (unsigned char c : hdr)
        s += hex2(c);
    uint16_t crc = crc16(hdr);
    // The CRC-16 is written high byte first, as hex.
    s += hex2(crc >> 8) + hex2(crc & 0xFF) + ending;
    // Types 3 and 8 get no trailing XON.
    if (type != 3 && type != 8)
        s += '\x11';
    return s;
}

std::string bin16_header(int type, const std::string &four) {
    std::string hdr = std::string(1, static_cast<char>(type)) + four;
    uint16_t crc = crc16(hdr);
    return "**\x18"
           "A" +
           esc(hdr + std::string{static_cast<char>(crc >> 8), static_cast<char>(crc)});
}

std::string bin32_header(int type, const std::string &four) {
    std::string hdr = std::string(1, static_cast<char>(type)) + four;
    return "**\x18"
           "C" +
           esc(hdr + pos(crc32(hdr)));
}

std::string data16(const std::string &data, char frame_end) {
    // The frame-end byte counts toward the CRC but is written after a ZDLE without escaping.
    uint16_t crc = crc16(data + frame_end);
    return esc(data) + '\x18' + frame_end +
           esc(std::string{static_cast<char>(crc >> 8), static_cast<char>(crc)});
}

std::string data32(const std::string &data, char frame_end) {
    return esc(data) + '\x18' + frame_end + esc(pos(crc32(data + frame_end)));
}

} // namespace zs
