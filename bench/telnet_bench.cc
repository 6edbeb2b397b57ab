// Throughput of the telnet receive and send filters: 64 MiB in 4 KiB chunks, each chunk filtered
// into a fresh buffer and freed, as the connection core does. A plain copy of the same chunks
// (allocate, memcpy, free) is the reference.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quillex/telnet_io.h"

namespace {

constexpr size_t TOTAL = 64u << 20;
constexpr size_t CHUNK = 4096;

enum class Shape {
    Text,     // printable text, no CR and no 0xFF
    TextCrLf, // text in 78-byte lines ending CR LF
    ManyIac,  // text with a 0xFF data byte every 16 bytes (doubled on the wire when received)
};

// Deterministic text: letters, digits and spaces from a small linear congruential generator.
std::vector<uint8_t> make_data(Shape shape, bool wire_form) {
    std::vector<uint8_t> v;
    v.reserve(TOTAL + TOTAL / 8);
    uint32_t seed = 12345;
    static const char alphabet[] =
        "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789";
    size_t column = 0;
    while (v.size() < TOTAL) {
        seed = seed * 1103515245u + 12345u;
        if (shape == Shape::TextCrLf && column == 78) {
            v.push_back('\r');
            v.push_back('\n');
            column = 0;
            continue;
        }
        if (shape == Shape::ManyIac && column == 15) {
            v.push_back(0xFF);
            if (wire_form)
                v.push_back(0xFF);
            column = 0;
            continue;
        }
        v.push_back(static_cast<uint8_t>(alphabet[(seed >> 16) % (sizeof alphabet - 1)]));
        column++;
    }
    v.resize(TOTAL);
    return v;
}

using filter_fn = uint8_t *(*)(const uint8_t *, size_t, size_t *);

uint8_t *plain_copy(const uint8_t *data, size_t length, size_t *out_length) {
    auto *out = static_cast<uint8_t *>(std::malloc(length));
    if (out != nullptr)
        std::memcpy(out, data, length);
    *out_length = length;
    return out;
}

void run(benchmark::State &state, filter_fn filter, Shape shape, bool wire_form) {
    const std::vector<uint8_t> data = make_data(shape, wire_form);
    telnet_cmdlen = 0;
    std::memset(telnet_local_option, 0, sizeof telnet_local_option);
    std::memset(telnet_remote_option, 0, sizeof telnet_remote_option);
    size_t produced = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < data.size(); at += CHUNK) {
            size_t n = 0;
            uint8_t *out = filter(data.data() + at, CHUNK, &n);
            benchmark::DoNotOptimize(out);
            produced += n;
            std::free(out);
        }
    }
    benchmark::DoNotOptimize(produced);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(data.size()));
}

void bench_telnet_rx(benchmark::State &state, Shape shape) {
    run(state, telnet_rx_parse_cb, shape, true);
}
void bench_telnet_tx(benchmark::State &state, Shape shape) {
    run(state, telnet_tx_parse_cb, shape, false);
}
void bench_telnet_copy(benchmark::State &state, Shape shape) {
    run(state, plain_copy, shape, true);
}

BENCHMARK_CAPTURE(bench_telnet_rx, text, Shape::Text)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bench_telnet_rx, text_crlf, Shape::TextCrLf)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bench_telnet_rx, many_iac, Shape::ManyIac)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bench_telnet_tx, text, Shape::Text)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bench_telnet_tx, text_crlf, Shape::TextCrLf)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bench_telnet_tx, many_iac, Shape::ManyIac)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bench_telnet_copy, text, Shape::Text)->Unit(benchmark::kMillisecond);

} // namespace
