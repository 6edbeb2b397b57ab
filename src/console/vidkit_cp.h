// The code-page table and the operations that fill its slots (vidkit_cp.cc); the table's data is
// generated into vidkit_cp_tables.cc by tools/fonts/gen_codepages.py.
#ifndef QX_CONSOLE_VIDKIT_CP_H
#define QX_CONSOLE_VIDKIT_CP_H

#include <stddef.h>
#include <stdint.h>

#include "quillexcore/vidkit_cp.h"

constexpr int CODEPAGE_COUNT = 29;

struct cp_pair {
    uint32_t cpoint;
    uint8_t byte;
};

struct codepage_def;
using cp_to_utf8_fn = char *(*)(const codepage_def *cp, const uint8_t *bytes, size_t length,
                                size_t *out_length);
using cp_from_utf8_fn = char *(*)(const codepage_def *cp, const uint8_t *utf8, uint8_t default_byte,
                                  size_t length, size_t *out_length);
using cp_from_cpoint_fn = uint8_t (*)(const codepage_def *cp, uint32_t cpoint,
                                      uint8_t default_byte);
using cp_to_cpoint_fn = uint32_t (*)(const codepage_def *cp, uint8_t byte);

struct codepage_def {
    char name[32];
    int32_t number; // the entry's index
    cp_to_utf8_fn to_utf8;
    cp_from_utf8_fn from_utf8;
    cp_from_cpoint_fn from_cpoint;
    cp_to_cpoint_fn to_cpoint;
    cp_to_cpoint_fn to_cpoint_ext;
    const cp_pair *reverse; // sorted by code point, one pair per code point
    size_t reverse_count;
    const uint32_t *forward;  // 0x80-0xFF, or all 256 bytes for the full-table pages
    const uint32_t *controls; // 0x00-0x1F, or all 256 bytes for ATASCII
    int32_t broken_bar;       // '|' stands for U+00A6
};

extern const codepage_def vidkit_cp[CODEPAGE_COUNT];

char *cpstr_to_utf8(const codepage_def *cp, const uint8_t *bytes, size_t length,
                    size_t *out_length);
char *ftstr_to_utf8(const codepage_def *cp, const uint8_t *bytes, size_t length,
                    size_t *out_length);
char *utf8_to_cpstr(const codepage_def *cp, const uint8_t *utf8, uint8_t default_byte,
                    size_t length, size_t *out_length);
uint8_t cptable_from_unicode_cpoint(const codepage_def *cp, uint32_t cpoint, uint8_t default_byte);
uint8_t fb_cptable_from_unicode_cpoint(const codepage_def *cp, uint32_t cpoint,
                                       uint8_t default_byte);
uint8_t ft_from_unicode_cpoint(const codepage_def *cp, uint32_t cpoint, uint8_t default_byte);
uint32_t cpoint_from_cptable(const codepage_def *cp, uint8_t byte);
uint32_t cpoint_from_cptable_ext(const codepage_def *cp, uint8_t byte);
uint32_t ft_cpoint_from_cptable(const codepage_def *cp, uint8_t byte);
uint32_t ft_cpoint_from_cptable_ext(const codepage_def *cp, uint8_t byte);

#endif
