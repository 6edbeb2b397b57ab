// Checksums and Base64 over 64 MiB of fixed pseudo-random bytes (seeded, so every run sees the
// same data). scripts/bench.d/runtime.sh times the system tools on a 64 MiB file in the same run.
#include "quillexcore/checksums.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

namespace {

// 64 << 20 is 67,108,864 bytes, a multiple of 8, so every generated 64-bit word fits whole.
constexpr size_t bench_size = 64u << 20;

const std::string &bench_data() {
    // Built once, on first call, as a function-local static and shared by every benchmark, so
    // generating it never falls inside a timed loop.
    static const std::string data = [] {
        std::string d(bench_size, '\0');
        std::mt19937_64 rng(20240601);
        for (size_t i = 0; i < d.size(); i += 8) {
            uint64_t v = rng();
            // Byte i+k takes bits 8k to 8k+7 of v, lowest byte first; the bound check matters only
            // if the size is not a multiple of 8.
            for (size_t k = 0; k < 8 && i + k < d.size(); ++k)
                d[i + k] = static_cast<char>(v >> (8 * k));
        }
        return d;
    }();
    return data;
}

const std::string &bench_base64() {
    static const std::string text = [] {
        const std::string &d = bench_data();
        // Four characters per three bytes, rounded up, plus one spare byte: 67,108,864 bytes give
        // 22,369,622 groups, so 89,478,488 characters and a 89,478,489-byte buffer.
        std::string t((d.size() + 2) / 3 * 4 + 1, '\0');
        int n = b64_encode(t.data(), t.size(), d.data(), d.size());
        // Keeps only the n characters b64_encode reports writing.
        t.resize(static_cast<size_t>(n));
        return t;
    }();
    return text;
}

void BM_crc16(benchmark::State &state) {
    const std::string &d = bench_data();
    for (auto _ : state)
        benchmark::DoNotOptimize(crc16(d.data(), d.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_crc16)->Unit(benchmark::kMillisecond);

void BM_crc32(benchmark::State &state) {
    const std::string &d = bench_data();
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32i(0xFFFFFFFFu, d.data(), d.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_crc32)->Unit(benchmark::kMillisecond);

void BM_b64_encode(benchmark::State &state) {
    const std::string &d = bench_data();
    // Allocated once outside the loop, so each iteration times only the encoding.
    std::string out((d.size() + 2) / 3 * 4 + 1, '\0');
    for (auto _ : state)
        benchmark::DoNotOptimize(b64_encode(out.data(), out.size(), d.data(), d.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_b64_encode)->Unit(benchmark::kMillisecond);

// Throughput counted in decoded bytes, as for the encoder, so the two compare directly.
void BM_b64_decode(benchmark::State &state) {
    const std::string &text = bench_base64();
    std::string out(bench_size + 1, '\0');
    for (auto _ : state)
        benchmark::DoNotOptimize(b64_decode(out.data(), out.size(), text.data(), text.size()));
    // Counts bench_size decoded bytes, not the longer text, per iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bench_size));
}
BENCHMARK(BM_b64_decode)->Unit(benchmark::kMillisecond);

void BM_sha1(benchmark::State &state) {
    const std::string &d = bench_data();
    unsigned char digest[20];
    for (auto _ : state) {
        SHA1_calc(digest, d.data(), d.size());
        // The digest comes back only through the array, so passing the array keeps the hashing
        // from being optimised away.
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_sha1)->Unit(benchmark::kMillisecond);

void BM_md5(benchmark::State &state) {
    const std::string &d = bench_data();
    unsigned char digest[16];
    for (auto _ : state) {
        MD5_calc(digest, d.data(), d.size());
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_md5)->Unit(benchmark::kMillisecond);

} // namespace
