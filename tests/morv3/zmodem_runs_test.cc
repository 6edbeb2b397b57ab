// The run-based subpacket coding (send_run, recv_peek and recv_skip) against the byte-at-a-time coding: on
// random, text and control-heavy data, with every escaping option, both CRC forms and input cut
// into chunks of many sizes, the wire bytes, the decoded bytes, the results, the log lines and
// even the polls of the link must be the same. Damaged input (flow-control bytes, stray control
// characters, broken escapes, cancel bytes, CRC errors, overflow, a stream that stops) as well.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "xfer_link.h"
#include "zscript.h"

namespace {

uint64_t mix(uint64_t *s) {
    uint64_t z = (*s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

enum class kind { random, text, control, every_byte, all_zdle };

const char *kind_name(kind k) {
    switch (k) {
    case kind::random: return "random";
    case kind::text: return "text";
    case kind::control: return "control";
    case kind::every_byte: return "every_byte";
    case kind::all_zdle: return "all_zdle";
    }
    return "?";
}

std::string corpus(kind k, size_t n, uint64_t seed) {
    static const char *words[] = {"the ",  "board ", "@\r\n",  "transfer\r\n",
                                  "file ", "area ",  "sysop ", "\r\n"};
    static const unsigned char ctl[] = {0x00, 0x0D, 0x0A, 0x10, 0x11, 0x13, 0x18, 0x7F, 0x8D,
                                        0x90, 0x91, 0x93, 0xFF, 0x01, 0x40, 0xC0, 0x9F, 0x20};
    std::string s;
    uint64_t st = seed;
    switch (k) {
    case kind::random:
        for (size_t i = 0; i < n; i++)
            s += static_cast<char>(mix(&st));
        break;
    case kind::text:
        while (s.size() < n)
            s += words[mix(&st) & 7];
        s.resize(n);
        break;
    case kind::control:
        for (size_t i = 0; i < n; i++)
            s += static_cast<char>(ctl[mix(&st) % sizeof ctl]);
        break;
    case kind::every_byte:
        for (size_t i = 0; i < n; i++)
            s += static_cast<char>(i & 0xFF);
        break;
    case kind::all_zdle: s.assign(n, '\x18'); break;
    }
    return s;
}

struct options {
    bool ctrl, cr, iac, crc32;
};

std::string describe(const options &o) {
    return std::string(o.ctrl ? "ctrl " : "") + (o.cr ? "cr " : "") + (o.iac ? "iac " : "") +
           (o.crc32 ? "crc32" : "crc16");
}

std::vector<options> all_options() {
    std::vector<options> v;
    for (unsigned i = 0; i < 16; i++)
        v.push_back({(i & 1) != 0, (i & 2) != 0, (i & 4) != 0, (i & 8) != 0});
    return v;
}

void apply(zmodem_state *zm, const options &o) {
    zm->escape_ctrl_chars = o.ctrl;
    zm->escape_cr = o.cr;
    zm->escape_telnet_iac = o.iac;
    zm->can_fcs_32 = o.crc32;
    zm->receive_32bit_data = o.crc32;
}

struct encoded {
    int result;
    std::string wire;
    uint8_t last_sent;
    bool frame_in_transit;
    std::string log;
};

encoded encode(bool runs, const options &o, const std::string &data, uint8_t frame_end,
               int send_error = 0) {
    xfer_link link;
    zmodem_state zm;
    if (runs)
        attach_zmodem_runs(&zm, &link);
    else
        attach_zmodem(&zm, &link);
    apply(&zm, o);
    link.send_error = send_error;
    int r = zmodem_send_data_subpkt(&zm, frame_end, reinterpret_cast<const uint8_t *>(data.data()),
                                    data.size());
    return {r, link.sent, zm.last_sent, zm.frame_in_transit, link.log_text()};
}

// One decode of a whole input, subpacket after subpacket until a result other than 1 (more
// follow): everything that can be observed of it.
struct decoded {
    std::vector<int> results;
    std::vector<int> frame_ends;
    std::string data;
    uint32_t ack_file_pos = 0;
    uint32_t n_cans = 0;
    uint32_t polls_due = 0;
    uint64_t connected_polls = 0, cancel_polls = 0, bytes_read = 0;
    std::string log;
};

decoded decode(bool runs, const options &o, const std::vector<std::string> &chunks,
               unsigned capacity = 8192, uint32_t recv_timeout = 1, uint32_t polls_due = 0,
               uint32_t n_cans = 0) {
    xfer_link link;
    static zmodem_state zm; // large: off the stack
    if (runs)
        attach_zmodem_runs(&zm, &link);
    else
        attach_zmodem(&zm, &link);
    apply(&zm, o);
    zm.recv_timeout = recv_timeout;
    zm.rx_polls_due = polls_due;
    zm.n_cans = n_cans;
    link.chunks = chunks;
    decoded d;
    for (int i = 0; i < 64; i++) {
        unsigned count = 0;
        int fe = 0;
        int r = zmodem_recv_data(&zm, zm.rx_subpacket, capacity, &count, false, &fe);
        d.results.push_back(r);
        d.frame_ends.push_back(fe);
        d.data.append(reinterpret_cast<const char *>(zm.rx_subpacket), count);
        if (r != 1)
            break;
    }
    d.ack_file_pos = zm.ack_file_pos;
    d.n_cans = zm.n_cans;
    d.polls_due = zm.rx_polls_due;
    d.connected_polls = link.connected_polls;
    d.cancel_polls = link.cancel_polls;
    d.bytes_read = link.bytes_received;
    d.log = link.log_text();
    return d;
}

void expect_same(const decoded &a, const decoded &b, const std::string &what) {
    EXPECT_EQ(a.results, b.results) << what;
    EXPECT_EQ(a.frame_ends, b.frame_ends) << what;
    EXPECT_EQ(a.data, b.data) << what;
    EXPECT_EQ(a.ack_file_pos, b.ack_file_pos) << what;
    EXPECT_EQ(a.n_cans, b.n_cans) << what;
    EXPECT_EQ(a.polls_due, b.polls_due) << what;
    EXPECT_EQ(a.connected_polls, b.connected_polls) << what;
    EXPECT_EQ(a.cancel_polls, b.cancel_polls) << what;
    EXPECT_EQ(a.bytes_read, b.bytes_read) << what;
    EXPECT_EQ(a.log, b.log) << what;
}

// The input cut into chunks of `size` bytes (0: one chunk).
std::vector<std::string> cut(const std::string &wire, size_t size) {
    if (size == 0)
        return {wire};
    std::vector<std::string> v;
    for (size_t i = 0; i < wire.size(); i += size)
        v.push_back(wire.substr(i, size));
    return v;
}

const kind k_kinds[] = {kind::random, kind::text, kind::control, kind::every_byte, kind::all_zdle};

TEST(zmodem_runs, encoding_gives_the_same_wire_bytes) {
    const size_t lengths[] = {0, 1, 255, 4097, 8192};
    const uint8_t ends[] = {ZCRCG, ZCRCW};
    for (kind k : k_kinds)
        for (size_t len : lengths)
            for (const options &o : all_options())
                for (uint8_t fe : ends) {
                    const std::string data = corpus(k, len, len + 7);
                    const std::string what = std::string(kind_name(k)) + " " + std::to_string(len) +
                                             " " + describe(o) + " " + char(fe);
                    encoded bytewise = encode(false, o, data, fe);
                    encoded runs = encode(true, o, data, fe);
                    ASSERT_EQ(bytewise.result, 0) << what;
                    EXPECT_EQ(runs.result, 0) << what;
                    EXPECT_EQ(runs.wire, bytewise.wire) << what;
                    EXPECT_EQ(runs.last_sent, bytewise.last_sent) << what;
                    EXPECT_EQ(runs.frame_in_transit, bytewise.frame_in_transit) << what;
                    EXPECT_EQ(runs.log, bytewise.log) << what;
                }
}

// The wire of a CRC-32 subpacket checked against the independent frame writer as well, so that
// both codings cannot drift together: with only the always-escaped bytes escaped, the writer's
// rules are the engine's.
TEST(zmodem_runs, encoding_matches_an_independent_writer) {
    for (kind k : k_kinds) {
        const std::string data = corpus(k, 3000, 11);
        encoded runs = encode(true, {false, false, false, true}, data, ZCRCE);
        EXPECT_EQ(runs.wire, zs::data32(data, ZCRCE)) << kind_name(k);
        runs = encode(true, {false, false, false, false}, data, ZCRCW);
        EXPECT_EQ(runs.wire, zs::data16(data, ZCRCW) + "\x11") << kind_name(k);
    }
}

TEST(zmodem_runs, a_failing_send_ends_the_subpacket_the_same_way) {
    const std::string data = corpus(kind::text, 2000, 3);
    for (bool crc32 : {false, true}) {
        options o{false, true, true, crc32};
        encoded bytewise = encode(false, o, data, ZCRCG, -7);
        encoded runs = encode(true, o, data, ZCRCG, -7);
        EXPECT_EQ(bytewise.result, -7);
        EXPECT_EQ(runs.result, -7);
        EXPECT_EQ(runs.wire, "");
        EXPECT_FALSE(runs.frame_in_transit);
        EXPECT_EQ(runs.log, "3 zmodem_send_raw ERROR: -7\n");
        EXPECT_EQ(runs.log, bytewise.log);
    }
}

TEST(zmodem_runs, decoding_gives_the_same_bytes_and_results) {
    const size_t chunk_sizes[] = {0, 1, 7, 255, 256, 257, 1000, 4096};
    for (kind k : k_kinds)
        for (const options &o : all_options()) {
            // Three subpackets of one frame, the last one ending it.
            const std::string a = corpus(k, 8192, 1), b = corpus(k, 100, 2), c = corpus(k, 3000, 3);
            std::string wire = encode(false, o, a, ZCRCG).wire + encode(false, o, b, ZCRCQ).wire +
                               encode(false, o, c, ZCRCE).wire;
            for (size_t size : chunk_sizes) {
                const std::string what = std::string(kind_name(k)) + " " + describe(o) +
                                         " chunks of " + std::to_string(size);
                decoded bytewise = decode(false, o, cut(wire, size));
                decoded runs = decode(true, o, cut(wire, size));
                EXPECT_EQ(bytewise.data, a + b + c) << what;
                EXPECT_EQ(bytewise.results, (std::vector<int>{1, 1, 2})) << what;
                expect_same(bytewise, runs, what);
            }
        }
}

// Bytes inserted into a good wire, each handled by the byte decoder: a raw XON or XOFF (with and
// without bit 7) is dropped, a raw control character is dropped when escaping was asked for,
// ZDLE before a byte that is no escape is an illegal sequence, CAN CAN is an escaped flow-control
// byte, five CANs mark a remote cancel, and the value of ZCAN is plain data unless a cancel was
// noticed.
TEST(zmodem_runs, damaged_input_is_handled_the_same_way) {
    const std::string inserts[] = {
        "\x11", "\x13", "\x91", "\x93", "\x01", "\x0d", "\x9f", "\x18\x01", "\x18\x18",
        "\x18\x18\x18\x18\x18", "\x10",
        "\x18"
        "A",
        // 0x7F and 0xFF escaped as a sender may do
        "\x18l", "\x18m",
        // five CANs (a remote cancel), an escaped byte, then the value of ZCAN raw
        "\x18\x18\x18\x18\x18X\x10"
        "abc"};
    for (const options &o : all_options())
        for (kind k : {kind::random, kind::text}) {
            const std::string data = corpus(k, 5000, 5);
            const std::string wire = encode(false, o, data, ZCRCE).wire;
            for (const std::string &ins : inserts)
                for (size_t at :
                     {size_t(0), size_t(1), size_t(300), size_t(2999), wire.size() - 7}) {
                    std::string bad = wire;
                    bad.insert(at, ins);
                    const std::string what =
                        describe(o) + " " + kind_name(k) + " insert at " + std::to_string(at);
                    expect_same(decode(false, o, cut(bad, 0)), decode(true, o, cut(bad, 0)), what);
                    expect_same(decode(false, o, cut(bad, 333)), decode(true, o, cut(bad, 333)),
                                what);
                }
        }
}

TEST(zmodem_runs, errors_and_limits_are_the_same) {
    const options o32{false, true, true, true}, o16{false, true, true, false};
    const std::string data = corpus(kind::text, 6000, 9);
    for (const options &o : {o32, o16}) {
        std::string wire = encode(false, o, data, ZCRCW).wire;
        struct {
            const char *name;
            std::string input;
            unsigned capacity;
            uint32_t timeout;
            uint32_t polls_due; // the decoder's poll countdown at the start
            uint32_t n_cans;    // CANs counted before the subpacket
        } cases[] = {
            {"flipped data byte", wire.substr(0, 100) + char(wire[100] ^ 0x01) + wire.substr(101),
             8192, 1, 0, 0},
            {"overflow", wire, 5999, 1, 0, 0},
            {"exact fit", wire, 6000, 1, 0, 0},
            {"stream stops inside", wire.substr(0, 4000), 8192, 1, 0, 0},
            {"stream stops before the CRC", wire.substr(0, wire.size() - 3), 8192, 1, 0, 0},
            {"receive time-out of 0", wire, 8192, 0, 0, 0},
            {"receive time-out of 0 between polls", wire, 8192, 0, 100, 0},
            {"poll due after one byte", wire, 8192, 1, 1, 0},
            {"four CANs counted before", wire, 8192, 1, 0, 4},
            {"four CANs counted before, between polls", wire, 8192, 1, 200, 4},
            {"four CANs counted before a short subpacket",
             encode(false, o, data.substr(0, 100), ZCRCW).wire, 8192, 1, 200, 4},
        };
        for (const auto &c : cases) {
            const std::string what = describe(o) + " " + c.name;
            decoded bytewise =
                decode(false, o, cut(c.input, 512), c.capacity, c.timeout, c.polls_due, c.n_cans);
            decoded runs =
                decode(true, o, cut(c.input, 512), c.capacity, c.timeout, c.polls_due, c.n_cans);
            expect_same(bytewise, runs, what);
        }
        // Sanity of the cases themselves: the byte decoder's verdicts.
        EXPECT_EQ(decode(false, o, {wire}, 5999).results, std::vector<int>{ZM_SUBPKT_OVERFLOW});
        EXPECT_EQ(decode(false, o, {wire}, 6000).results, std::vector<int>{2});
        EXPECT_EQ(decode(false, o, {wire.substr(0, 4000)}).results, std::vector<int>{ZM_TIMEOUT});
        decoded none = decode(false, o, {wire}, 8192, 0, 100); // a time-out of 0 reads nothing
        EXPECT_EQ(none.results, std::vector<int>{ZM_TIMEOUT});
        EXPECT_EQ(none.bytes_read, 0u);
    }
}

// A CRC-32 subpacket whose link dropped the NUL after a CR is repaired the same way.
TEST(zmodem_runs, cr_nul_recovery_is_the_same) {
    std::string data = "line one\r";
    data += '\0';
    data += "line two\r";
    data += '\0';
    data += corpus(kind::random, 700, 4);
    const options o{false, false, false, true};
    std::string wire = encode(false, o, data, ZCRCE).wire;
    std::string dropped;
    for (size_t i = 0; i < wire.size(); i++)
        if (!(wire[i] == '\0' && i > 0 && wire[i - 1] == '\r'))
            dropped += wire[i];
    ASSERT_LT(dropped.size(), wire.size());
    decoded runs = decode(true, o, cut(dropped, 64));
    EXPECT_EQ(runs.results, std::vector<int>{2});
    EXPECT_EQ(runs.data, data);
    expect_same(decode(false, o, cut(dropped, 64)), runs, "CR+NUL");
}

// Mutations of good wires, many of them: whatever the bytes, both decoders agree.
TEST(zmodem_runs, random_mutations_decode_the_same_way) {
    uint64_t st = 1234;
    for (int round = 0; round < 300; round++) {
        options o = all_options()[mix(&st) % 16];
        kind k = k_kinds[mix(&st) % 5];
        std::string wire = encode(false, o, corpus(k, 1 + mix(&st) % 3000, mix(&st)), ZCRCG).wire +
                           encode(false, o, corpus(k, mix(&st) % 500, mix(&st)), ZCRCE).wire;
        int edits = int(mix(&st) % 6);
        for (int e = 0; e < edits; e++) {
            size_t at = mix(&st) % wire.size();
            switch (mix(&st) % 3) {
            case 0: wire[at] = static_cast<char>(mix(&st)); break;
            case 1: wire.insert(at, 1, static_cast<char>(mix(&st))); break;
            default: wire.erase(at, 1); break;
            }
            if (wire.empty())
                wire = "x";
        }
        size_t chunk = mix(&st) % 700;
        const std::string what = "round " + std::to_string(round);
        expect_same(decode(false, o, cut(wire, chunk)), decode(true, o, cut(wire, chunk)), what);
    }
}

} // namespace
