/* Base64 (RFC 4648 alphabet), CRC-16/XMODEM, CRC-32 (ISO-HDLC), SHA-1 and MD5. No state of their
 * own; callable from any thread; contexts belong to the caller. */
#ifndef QUILLEXCORE_CHECKSUMS_H
#define QUILLEXCORE_CHECKSUMS_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "quillexcore/qx_export.h"

QX_EXTERN_C_BEGIN

/* Entry i is the CRC of byte i: CRC-16/XMODEM (polynomial 0x1021, entry 1 = 0x1021) and the
 * reflected CRC-32 (polynomial 0xEDB88320, entry 1 = 0x77073096). */
QX_EXPORT extern const uint16_t crc16tbl[256];
QX_EXPORT extern const uint32_t crc32tbl[256];

/* Characters written (without the NUL, which follows only when a byte of the target is left
 * free), or -1. target == source encodes in place. */
QX_EXPORT int b64_encode(char *target, size_t tlen, const char *source, size_t slen) QX_NOEXCEPT;
/* Bytes decoded (a NUL follows them), or -1. slen 0: the source is NUL-terminated. White space is
 * skipped and "=" ends the decoding. */
QX_EXPORT int b64_decode(char *target, size_t tlen, const char *source, size_t slen) QX_NOEXCEPT;

/* Length 0 means the data is NUL-terminated text. */
QX_EXPORT uint16_t crc16(const char *data, size_t len) QX_NOEXCEPT;
QX_EXPORT uint16_t icrc16(uint16_t crc, const char *data, size_t len) QX_NOEXCEPT;
/* The register after the bytes, inverted: crc32i(0xFFFFFFFF, data, len) is the CRC-32. */
QX_EXPORT uint32_t crc32i(uint32_t crc, const char *data, size_t len) QX_NOEXCEPT;
/* CRC-32 of the first count bytes of the file (0: all of it), from its start; the position is
 * left after the last byte read. */
QX_EXPORT uint32_t fcrc32(FILE *fp, size_t count) QX_NOEXCEPT;

typedef struct sha1_context {
    uint32_t state[5];
    uint32_t count[2]; /* message length in bits: low, high */
    unsigned char buffer[64];
} sha1_context;

QX_EXPORT void SHA1Init(sha1_context *context) QX_NOEXCEPT;
QX_EXPORT void SHA1Update(sha1_context *context, const void *data, size_t len) QX_NOEXCEPT;
QX_EXPORT void SHA1Final(sha1_context *context, unsigned char digest[20]) QX_NOEXCEPT;
QX_EXPORT void SHA1Transform(uint32_t state[5], const unsigned char buffer[64]) QX_NOEXCEPT;
QX_EXPORT void SHA1_calc(unsigned char digest[20], const void *data, size_t len) QX_NOEXCEPT;
QX_EXPORT char *SHA1_hex(char text[41], const unsigned char digest[20]) QX_NOEXCEPT;

typedef struct md5_context {
    uint32_t state[4];
    uint32_t count[2]; /* message length in bits: low, high */
    unsigned char buffer[64];
} md5_context;

QX_EXPORT void MD5_open(md5_context *context) QX_NOEXCEPT;
QX_EXPORT void MD5_digest(md5_context *context, const void *data, size_t len) QX_NOEXCEPT;
QX_EXPORT void MD5_close(md5_context *context, unsigned char digest[16]) QX_NOEXCEPT;
QX_EXPORT unsigned char *MD5_calc(unsigned char digest[16], const void *data,
                                  size_t len) QX_NOEXCEPT;
QX_EXPORT char *MD5_hex(char text[33], const unsigned char digest[16]) QX_NOEXCEPT;

QX_EXTERN_C_END

#endif
