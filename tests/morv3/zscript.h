// A small, independent ZMODEM frame writer for scripted peers: headers and subpackets built with
// bitwise CRCs (no tables), so that the engine under test never checks itself.
#ifndef QX_TESTS_MORV3_ZSCRIPT_H
#define QX_TESTS_MORV3_ZSCRIPT_H

#include <cstdint>
#include <string>

namespace zs {

uint16_t crc16(const std::string &data); // CRC-16/XMODEM, bitwise
uint32_t crc32(const std::string &data); // CRC-32/ISO-HDLC, bitwise

// The four header bytes after the type, from a 32-bit position (little-endian) or from flags.
std::string pos(uint32_t p);
std::string flags(uint8_t zf3, uint8_t zf2, uint8_t zf1, uint8_t zf0);

// ZDLE-escapes the bytes that are always escaped (ZDLE, DLE, XON, XOFF, with and without bit 7).
std::string esc(const std::string &bytes);

std::string hex_header(int type, const std::string &four, const std::string &ending = "\r\n");
std::string bin16_header(int type, const std::string &four);
std::string bin32_header(int type, const std::string &four);
std::string data16(const std::string &data, char frame_end);
std::string data32(const std::string &data, char frame_end);

} // namespace zs

#endif
