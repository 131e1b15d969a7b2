// Shared pieces of the benchmarks: deterministic contents, wire images built
// by hand (so that a decode benchmark does not lean on the library's own
// encoder), and the TSC reading behind the cycles-per-byte counters. The
// contents and wire images are the tests' own (tests/support), so that the
// benchmarks measure the very messages the tests check.
#ifndef ZELK_BENCH_SUPPORT_H
#define ZELK_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "decoder_fixtures.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace bench {

// The large data value of the codec benchmarks, just under the format's
// 1,024,000-byte limit on one value.
constexpr uint32_t kValueLen = 1000000;

// Bytes that no compiler can guess, the same on every run.
using zelk_test::Pattern;

// A plain message (command 1, sequence 1) carrying one data value under id 1.
inline std::vector<unsigned char> PlainDataMessage(const std::vector<unsigned char>& value) {
    return zelk_test::Plain(1, 1, {zelk_test::LenRec(PT_DATA, 1, value)});
}

// The worked example: command 0x0102, sequence 7, a byte, a word, a double
// word and the string "hi". 33 bytes.
inline std::vector<unsigned char> ExampleMessage() { return zelk_test::Example33(); }

// Time-stamp counter, for cycles per byte. Counts at the TSC's constant rate,
// which is the nominal clock on current x86 parts. 0 elsewhere.
inline uint64_t Tsc() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return 0;
#endif
}

// Sets the MB/s and cycles-per-byte counters of a benchmark that handled
// `bytesPerIteration` bytes per iteration between the two TSC readings.
inline void ReportBytes(benchmark::State& state, uint64_t tscStart, uint64_t tscEnd,
                        std::size_t bytesPerIteration) {
    const auto total = static_cast<double>(state.iterations()) * static_cast<double>(bytesPerIteration);
    state.SetBytesProcessed(static_cast<int64_t>(total));
    if (tscEnd > tscStart && total > 0) {
        state.counters["cycles_per_byte"] = static_cast<double>(tscEnd - tscStart) / total;
    }
}

}  // namespace bench

#endif  // ZELK_BENCH_SUPPORT_H
