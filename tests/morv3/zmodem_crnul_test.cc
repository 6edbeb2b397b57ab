// CR+NUL recovery of CRC-32 subpackets whose link dropped the NUL after some CRs: the repaired
// data, the choice among candidates (the first mask in ascending order, checked against a naive
// search written here), the limits (20 CRs, capacity) and the worst-case time.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "xfer_link.h"
#include "zscript.h"

namespace {

using namespace std::string_literals;

// Removes the NUL after the CRs whose (0-based) numbers are in `drop` from the raw wire bytes.
std::string drop_nuls(const std::string &wire, std::initializer_list<int> drop) {
    // The CR counter starts at -1 so the first CR seen is number 0. CRs are counted over the whole
    // wire string, header and trailer included. A CR's NUL is skipped only when the next byte
    // really is a NUL, so a number in `drop` that names a CR with no NUL after it, or a CR that
    // does not exist, changes nothing. Example: with {1, 3}, the second and fourth CRs lose their
    // NULs.
    std::string out;
    int cr = -1;
    for (size_t i = 0; i < wire.size(); i++) {
        out += wire[i];
        if (wire[i] != '\r')
            continue;
        cr++;
        bool dropped = false;
        for (int d : drop)
            dropped |= (d == cr);
        if (dropped && i + 1 < wire.size() && wire[i + 1] == '\0')
            i++;
    }
    return out;
}

// The naive search: every mask from 1 upwards, CRC-32 recomputed for each candidate.
int naive_first_mask(const std::string &data, char frame_end, uint32_t crc) {
    // Positions of every CR in `data`. Bit n of a mask means a NUL is put back after the n-th CR.
    std::vector<size_t> crs;
    for (size_t i = 0; i < data.size(); i++)
        if (data[i] == '\r')
            crs.push_back(i);
    // Masks are tried in ascending order, so the result is the lowest matching mask. Mask 0, the
    // data left as it is, is never tried, and 0 is returned when no mask matches. Example: 3 CRs
    // give the candidates 1 to 7.
    for (uint32_t mask = 1; mask < (1u << crs.size()); mask++) {
        std::string cand;
        size_t next = 0;
        for (size_t i = 0; i < data.size(); i++) {
            cand += data[i];
            // CR positions are ascending, so `next` moves through them once as the copy passes
            // each CR.
            if (next < crs.size() && crs[next] == i) {
                if (mask & (1u << next))
                    cand += '\0';
                next++;
            }
        }
        // The CRC covers the candidate data followed by the frame-end byte, the same form the
        // tests pass to zmodem_crnul_recover.
        if (zs::crc32(cand + frame_end) == crc)
            return static_cast<int>(mask);
    }
    return 0;
}

int recv32(xfer_link &link, zmodem_state &zm, std::string *data) {
    // The subpacket is read in CRC-32 mode, the only mode these tests repair, and is received into
    // the state's own subpacket buffer.
    zm.receive_32bit_data = true;
    unsigned count = 0;
    int fe = 0;
    int r = zmodem_recv_data(&zm, zm.rx_subpacket, sizeof zm.rx_subpacket, &count, false, &fe);
    data->assign(reinterpret_cast<char *>(zm.rx_subpacket), count);
    (void)link;
    return r;
}

// Original length is 32 bytes (5+5+7+6+6+3). Only 30 arrive, after the NULs behind the CRs
// numbered 1 and 3 are dropped. The repaired data must match byte for byte, and ack_file_pos must
// reach the repaired 32.
TEST(zmodem_crnul, two_of_five_lost_nuls_are_put_back) {
    std::string original = "one\r\0two\r\0three\r\0four\r\0five\r\0end"s;
    xfer_link link;
    zmodem_state zm;
    attach_zmodem(&zm, &link);
    link.feed(drop_nuls(zs::data32(original, 'h'), {1, 3}));
    std::string got;
    EXPECT_EQ(recv32(link, zm, &got), 2);
    EXPECT_EQ(got, original);
    EXPECT_TRUE(link.has_log("CR+NUL recovery: inserted 2 NUL byte(s)"));
    EXPECT_EQ(zm.ack_file_pos, original.size());
}

// Twenty-one CRs exceed the 20-CR limit. A single missing NUL is then not searched for and is
// reported as a plain CRC error.
TEST(zmodem_crnul, twenty_one_crs_are_not_searched) {
    std::string original;
    for (int i = 0; i < 21; i++)
        original += "x\r\0"s;
    xfer_link link;
    zmodem_state zm;
    attach_zmodem(&zm, &link);
    link.feed(drop_nuls(zs::data32(original, 'k'), {0}));
    std::string got;
    EXPECT_EQ(recv32(link, zm, &got), ZM_CRC_ERROR);
}

// Exactly 20 CRs are still searched, even with three NULs to restore at CR numbers 0, 7 and 19.
TEST(zmodem_crnul, twenty_crs_are_searched) {
    std::string original;
    for (int i = 0; i < 20; i++)
        original += "ab\r\0"s;
    xfer_link link;
    zmodem_state zm;
    attach_zmodem(&zm, &link);
    link.feed(drop_nuls(zs::data32(original, 'i'), {0, 7, 19}));
    std::string got;
    EXPECT_EQ(recv32(link, zm, &got), 1);
    EXPECT_EQ(got, original);
}

// The damaged "a\rb\rc" is 5 bytes and needs two NULs, 7 bytes in all. With a capacity of 6
// nothing is inserted and count stays 5. The same count is then reused for the 7-byte buffer,
// where both NULs fit.
TEST(zmodem_crnul, no_room_for_the_nuls_means_no_repair) {
    std::string original = "a\r\0b\r\0c"s;
    std::string damaged = "a\rb\rc";
    uint32_t crc = zs::crc32(original + 'h');
    uint8_t buf[6];
    memcpy(buf, damaged.data(), damaged.size());
    unsigned count = static_cast<unsigned>(damaged.size());
    EXPECT_EQ(zmodem_crnul_recover(buf, &count, 6, 'h', crc), 0); // needs 7 bytes
    EXPECT_EQ(count, 5u);
    uint8_t big[7];
    memcpy(big, damaged.data(), damaged.size());
    EXPECT_EQ(zmodem_crnul_recover(big, &count, 7, 'h', crc), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(big), count), original);
}

// Random subpackets: the repair picks the same mask as the naive search and gives the original.
TEST(zmodem_crnul, agrees_with_naive_search) {
    // Fixed seed, so every run checks the same 300 subpackets.
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; round++) {
        int k = 1 + static_cast<int>(rng() % 9);
        std::string original;
        std::vector<int> nul_after;
        for (int i = 0; i < k; i++) {
            int len = static_cast<int>(rng() % 40);
            for (int j = 0; j < len; j++) {
                char c = static_cast<char>(rng() % 256);
                // Random CRs are replaced by 'r', so the only CRs are the k segment ends. Each one
                // gets a NUL with probability one half.
                original += c == '\r' ? 'r' : c;
            }
            original += '\r';
            if (rng() % 2) {
                original += '\0';
                nul_after.push_back(i);
            }
        }
        original += "tail";
        if (nul_after.empty())
            continue;
        // Drop a random non-empty subset of the NULs.
        std::string damaged;
        int cr = -1;
        size_t dropped = 0;
        for (size_t i = 0; i < original.size(); i++) {
            damaged += original[i];
            if (original[i] != '\r')
                continue;
            cr++;
            // `dropped == 0` forces the first NUL to be dropped, so at least one NUL is always
            // missing and the search has work to do.
            if (i + 1 < original.size() && original[i + 1] == '\0' && (rng() % 2 || dropped == 0)) {
                i++;
                dropped++;
            }
        }
        uint32_t crc = zs::crc32(original + 'h');
        // A lower mask can collide on the CRC before the true set of dropped NULs is reached. For
        // that reason the repair is compared with the naive first match rather than with
        // `original`.
        int expected_mask = naive_first_mask(damaged, 'h', crc);
        ASSERT_NE(expected_mask, 0) << round;
        std::vector<uint8_t> buf(damaged.begin(), damaged.end());
        buf.resize(8192);
        unsigned count = static_cast<unsigned>(damaged.size());
        int inserted = zmodem_crnul_recover(buf.data(), &count, 8192, 'h', crc);
        // The count of inserted NULs must equal the number of set bits in the naive mask.
        ASSERT_EQ(inserted, __builtin_popcount(static_cast<unsigned>(expected_mask))) << round;
        std::string repaired(reinterpret_cast<char *>(buf.data()), count);
        EXPECT_EQ(zs::crc32(repaired + 'h'), crc);
        std::string naive;
        int next = 0;
        // Rebuilds the naive candidate from the damaged bytes with the expected mask, so the check
        // covers where the NULs go and not only the CRC.
        for (char c : damaged) {
            naive += c;
            if (c == '\r') {
                if (expected_mask & (1 << next))
                    naive += '\0';
                next++;
            }
        }
        EXPECT_EQ(repaired, naive) << round;
    }
}

// The worst case, 20 CRs in a full 8 KiB subpacket with no candidate matching, stays far below a
// second (the naive search takes tens of seconds).
TEST(zmodem_crnul, worst_case_is_fast) {
    // 8191 'z' bytes with CRs at offsets 7, 407, ... 7607. The fixed CRC given below is one the
    // test expects no candidate to match, so the search cannot stop early.
    std::string data(8191, 'z');
    for (int i = 0; i < 20; i++)
        data[static_cast<size_t>(i) * 400 + 7] = '\r';
    std::vector<uint8_t> buf(data.begin(), data.end());
    buf.resize(8192);
    unsigned count = static_cast<unsigned>(data.size());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(zmodem_crnul_recover(buf.data(), &count, 8192, 'k', 0x12345678), 0);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    // Measured as steady_clock wall time around the single call.
    EXPECT_LT(ms, 1000);
    // With no match the data length is left at 8191.
    EXPECT_EQ(count, 8191u);
}

} // namespace
