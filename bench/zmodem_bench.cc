// ZMODEM encode and decode throughput on 8 KiB CRC-32 subpackets of random, CRLF text and
// control-heavy data, into and out of memory, with the escaping the terminal's driver uses (CR
// and telnet IAC escaped; every control character too for the control-heavy case, as a receiver
// asking for it would get): once through the per-byte callbacks alone, once with the run
// callbacks the driver gives (zmodem_encode_runs, zmodem_decode_runs). Also the worst case of the
// CR+NUL recovery: 20 CRs in 8 KiB and no candidate matching.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "morv3/morv3_internal.h"

namespace {

// One buffer serves both directions. put and put_run append at len, while get, peek and skip read
// from pos. The buffer never grows, so bytes beyond buf.size() are dropped.
struct sink {
    std::vector<uint8_t> buf;
    size_t len = 0;
    size_t pos = 0;
};

// Per-byte sender. Once len reaches the buffer's size, further bytes are discarded and 0 is still
// returned.
int put(void *cb, uint8_t b, unsigned) {
    auto *s = static_cast<sink *>(cb);
    if (s->len < s->buf.size())
        s->buf[s->len++] = b;
    return 0;
}
// Returns the next recorded byte as 0..255, or -1 once pos reaches len, so the decoder sees where
// the recorded wire ends.
int get(void *cb, unsigned) {
    auto *s = static_cast<sink *>(cb);
    return s->pos < s->len ? s->buf[s->pos++] : -1;
}
// Clamps the run to the room left: a 10-byte run with 4 bytes of room copies only 4.
int put_run(void *cb, const uint8_t *data, size_t n, unsigned) {
    auto *s = static_cast<sink *>(cb);
    n = std::min(n, s->buf.size() - s->len);
    memcpy(s->buf.data() + s->len, data, n);
    s->len += n;
    return 0;
}
// Exposes every unread byte without moving pos; skip then consumes however many the decoder used.
size_t peek(void *cb, const uint8_t **data) {
    auto *s = static_cast<sink *>(cb);
    *data = s->buf.data() + s->pos;
    return s->len - s->pos;
}
void skip(void *cb, size_t n) { static_cast<sink *>(cb)->pos += n; }
bool yes(void *) { return true; }
bool no(void *) { return false; }
int lputs(void *, int, const char *) { return 0; }

// Advances the state by a fixed increment, then scrambles it with two multiply-xorshift rounds. A
// fixed seed therefore yields the same sequence on every run.
uint64_t mix(uint64_t *s) {
    uint64_t z = (*s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Kind 0 is raw random bytes. Kind 1 joins random words and CRLFs, then cuts to n, so the last
// word may be split. Any other kind draws every byte from the ctl table. The seed is 42, so each
// call gives the same text.
std::string corpus(int kind, size_t n) {
    std::string s(n, '\0');
    uint64_t st = 42;
    static const char *words[] = {"the ",  "board ", "modem ", "transfer\r\n",
                                  "file ", "area ",  "sysop ", "\r\n"};
    static const unsigned char ctl[] = {0x00, 0x0D, 0x0A, 0x10, 0x11, 0x13, 0x18,
                                        0x7F, 0x8D, 0x90, 0x91, 0x93, 0xFF, 0x01};
    if (kind == 1) {
        s.clear();
        while (s.size() < n)
            s += words[mix(&st) & 7];
        s.resize(n);
    } else {
        for (size_t i = 0; i < n; i++) {
            uint64_t v = mix(&st);
            s[i] = kind == 0 ? static_cast<char>(v) : static_cast<char>(ctl[v % sizeof ctl]);
        }
    }
    return s;
}

// The sink is both output and input. With runs set, the run callbacks are installed on top of put
// and get. level is static because zm keeps only a pointer to it.
void setup(zmodem_state *zm, sink *s, int kind, bool runs) {
    zmodem_init(zm, s, lputs, nullptr, put, get, yes, no, nullptr, nullptr);
    if (runs) {
        zm->send_run = put_run;
        zm->recv_peek = peek;
        zm->recv_skip = skip;
    }
    static int level = LL_INFO; // the per-subpacket debug lines are not formed
    zm->log_level = &level;
    zm->can_fcs_32 = true;
    zm->receive_32bit_data = true;
    zm->escape_cr = true;
    zm->escape_telnet_iac = true;
    zm->escape_ctrl_chars = kind == 2;
}

// 4 MiB in 8 KiB subpackets is 512 subpackets per iteration.
constexpr size_t kSub = 8192;
constexpr size_t kTotal = 4u << 20;

// len is rewound before each subpacket, so the 24 KiB sink holds only the latest subpacket's wire
// bytes.
void encode(benchmark::State &state, bool runs) {
    int kind = static_cast<int>(state.range(0));
    std::string data = corpus(kind, kTotal);
    static zmodem_state zm;
    sink s;
    s.buf.resize(3 * kSub);
    setup(&zm, &s, kind, runs);
    for (auto _ : state) {
        for (size_t off = 0; off < kTotal; off += kSub) {
            s.len = 0;
            zmodem_send_data32(&zm, ZCRCG, reinterpret_cast<const uint8_t *>(data.data()) + off,
                               kSub);
        }
        benchmark::DoNotOptimize(s.buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(kTotal));
}

// The whole 4 MiB is encoded once, before timing, into a sink three times kTotal. Each iteration
// then rewinds pos and decodes until the recorded wire is consumed.
void decode(benchmark::State &state, bool runs) {
    int kind = static_cast<int>(state.range(0));
    std::string data = corpus(kind, kTotal);
    static zmodem_state zm;
    sink s;
    s.buf.resize(3 * kTotal);
    setup(&zm, &s, kind, runs);
    for (size_t off = 0; off < kTotal; off += kSub)
        zmodem_send_data32(&zm, ZCRCG, reinterpret_cast<const uint8_t *>(data.data()) + off, kSub);
    size_t wire = s.len;
    for (auto _ : state) {
        s.pos = 0;
        size_t got = 0;
        while (s.pos < wire) {
            unsigned count = 0;
            int fe = 0;
            // Any result other than 1 ends the loop early; the total check below then reports the
            // loss.
            if (zmodem_recv_data(&zm, zm.rx_subpacket, sizeof zm.rx_subpacket, &count, false,
                                 &fe) != 1)
                break;
            got += count;
        }
        if (got != kTotal)
            state.SkipWithError("decode lost data");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(kTotal));
    // Wire bytes per payload byte, for example 4.5 MiB of wire for 4 MiB of payload gives 1.125.
    state.counters["wire_per_payload"] = static_cast<double>(wire) / static_cast<double>(kTotal);
}

void zmodem_encode(benchmark::State &state) { encode(state, false); }
void zmodem_encode_runs(benchmark::State &state) { encode(state, true); }
void zmodem_decode(benchmark::State &state) { decode(state, false); }
void zmodem_decode_runs(benchmark::State &state) { decode(state, true); }

// The payload is 8191 bytes of 'z' with CRs at offsets 7, 407, ..., 7607. It is copied back before
// each call, and zmodem_crnul_recover gets a buffer of kSub bytes.
void zmodem_crnul_worst_case(benchmark::State &state) {
    std::string data(8191, 'z');
    for (int i = 0; i < 20; i++)
        data[static_cast<size_t>(i) * 400 + 7] = '\r';
    std::vector<uint8_t> buf(kSub);
    for (auto _ : state) {
        memcpy(buf.data(), data.data(), data.size());
        unsigned count = static_cast<unsigned>(data.size());
        benchmark::DoNotOptimize(zmodem_crnul_recover(buf.data(), &count, kSub, 'k', 0x12345678));
    }
}

} // namespace

// Each benchmark runs with Arg 0, 1 and 2, which select the random, text and control-heavy corpus
// kinds.
BENCHMARK(zmodem_encode)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("random0_text1_control2")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(zmodem_decode)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("random0_text1_control2")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(zmodem_encode_runs)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("random0_text1_control2")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(zmodem_decode_runs)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("random0_text1_control2")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(zmodem_crnul_worst_case)->Unit(benchmark::kMillisecond);
