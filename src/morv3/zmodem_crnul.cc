// CR+NUL recovery for CRC-32 data subpackets.
//
// Some links turn CR NUL into a bare CR. When a subpacket fails its CRC, the receiver tries every
// way of putting a NUL back after some of its CRs (at most 20 CRs, so at most 2^20 - 1 candidates)
// and takes the first candidate, in ascending order of the mask (bit m = the m-th CR from the
// start), whose CRC matches the one received.
//
// Computing each candidate's CRC from scratch costs up to 2^20 passes over 8 KiB, which is tens of
// seconds. Instead the search uses the linearity of the CRC register update. Processing byte b
// maps the register r to L(r) ^ T[b], where L(r) = (r >> 8) ^ T[r & 0xFF] is linear and T is the
// CRC table (itself linear in b). Over a whole message the final register is the XOR of one term
// per byte, L^(bytes after it)(T[b]), plus L^(length)(initial register). A NUL contributes T[0] = 0
// and only raises the exponent of everything before it. Cutting the data after each CR into
// segments, segment s contributes L^(m_s)(W_s), where W_s is its contribution without insertions
// and m_s is the number of NULs inserted after it. So the final register of any mask is an XOR of
// 22 precomputed values P[s][m], and a depth-first walk that decides the CRs from the last to the
// first (0 before 1) visits the masks in ascending order with one XOR per node: about 2^21 cheap
// steps in the worst case.
#include <cstring>

#include "morv3/morv3_internal.h"
#include "quillexcore/checksums.h"

namespace {

constexpr int kMaxCrs = 20;

inline uint32_t shift_zero(uint32_t r) { return (r >> 8) ^ crc32tbl[r & 0xFF]; }

struct search {
    int k = 0;           // number of CRs
    uint32_t target = 0; // wanted final register (complement of the received CRC)
    unsigned room = 0;   // NULs that still fit in the buffer
    uint32_t p[kMaxCrs + 2]
              [kMaxCrs + 1]; // p[s + 1][m]: segment s (-1 = initial register) shifted m
    uint32_t found = 0;

    // Decides CR number i (1-based, from k down to 1) with `count` NULs chosen after it so far.
    // `acc` holds the terms of the segments after CR i. Returns true when a mask was found.
    bool walk(int i, uint32_t mask, int count, uint32_t acc) {
        if (i == 0) {
            // Segment 0 and the initial register both lie before every inserted NUL.
            uint32_t final_reg = acc ^ p[1][count] ^ p[0][count];
            if (static_cast<unsigned>(count) > room || final_reg != target)
                return false;
            found = mask;
            return true;
        }
        // Segment i (between CR i and CR i + 1) lies after CR i: its exponent counts only the NULs
        // chosen after it, i.e. `count` before deciding CR i.
        uint32_t with_segment = acc ^ p[i + 1][count];
        if (walk(i - 1, mask, count, with_segment))
            return true;
        return walk(i - 1, mask | (1u << (i - 1)), count + 1, with_segment);
    }
};

uint32_t crc32_of(const uint8_t *buf, unsigned count, uint8_t frame_end) {
    uint32_t r = 0xFFFFFFFF;
    for (unsigned i = 0; i < count; i++)
        r = (r >> 8) ^ crc32tbl[(r ^ buf[i]) & 0xFF];
    r = (r >> 8) ^ crc32tbl[(r ^ frame_end) & 0xFF];
    return ~r;
}

} // namespace

int zmodem_crnul_recover(uint8_t *buf, unsigned *count, unsigned capacity, uint8_t frame_end,
                         uint32_t rx_crc) {
    unsigned n = *count;
    unsigned cr_at[kMaxCrs];
    int k = 0;
    for (unsigned i = 0; i < n; i++) {
        if (buf[i] != '\r')
            continue;
        if (k == kMaxCrs)
            return 0;
        cr_at[k++] = i;
    }
    if (k == 0 || n >= capacity)
        return 0;

    search s;
    s.k = k;
    s.target = ~rx_crc;
    s.room = capacity - n;

    // Segment boundaries: segment 0 is [0, cr_at[0]], segment j is (cr_at[j-1], cr_at[j]], and the
    // last one runs to the end of the data plus the frame-end character.
    unsigned total = n + 1;
    for (int seg = -1; seg <= k; seg++) {
        uint32_t w;
        unsigned after;
        if (seg == -1) {
            w = 0xFFFFFFFF;
            after = total;
        } else {
            unsigned from = seg == 0 ? 0 : cr_at[seg - 1] + 1;
            unsigned to = seg == k ? n : cr_at[seg] + 1; // exclusive
            w = 0;
            for (unsigned i = from; i < to; i++)
                w = (w >> 8) ^ crc32tbl[(w ^ buf[i]) & 0xFF];
            if (seg == k)
                w = (w >> 8) ^ crc32tbl[(w ^ frame_end) & 0xFF];
            after = total - (seg == k ? total : to);
        }
        for (unsigned i = 0; i < after; i++)
            w = shift_zero(w);
        for (int m = 0; m <= k; m++) {
            s.p[seg + 1][m] = w;
            w = shift_zero(w);
        }
    }

    if (!s.walk(k, 0, 0, 0))
        return 0;

    int inserted = 0;
    for (int j = k - 1; j >= 0; j--) {
        if ((s.found & (1u << j)) == 0)
            continue;
        unsigned at = cr_at[j] + 1;
        memmove(buf + at + 1, buf + at, n + inserted - at);
        buf[at] = 0;
        inserted++;
    }
    *count = n + inserted;
    // The algebra above is exact; this check keeps a wrong repair from ever being accepted.
    if (crc32_of(buf, *count, frame_end) != rx_crc)
        return 0;
    return inserted;
}
