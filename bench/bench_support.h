// Shared pieces of the benchmarks: deterministic contents, wire images built
// by hand (so that a decode benchmark does not lean on the library's own
// encoder), and the TSC reading behind the cycles-per-byte counters.
#ifndef ZELK_BENCH_SUPPORT_H
#define ZELK_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace bench {

// The large data value of the codec benchmarks, just under the format's
// 1,024,000-byte limit on one value.
constexpr uint32_t kValueLen = 1000000;

// Bytes that no compiler can guess, the same on every run.
inline std::vector<unsigned char> Pattern(std::size_t n, uint32_t seed = 0x12345678u) {
    std::vector<unsigned char> out(n);
    uint32_t x = seed;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x >> 24);
    }
    return out;
}

inline void PutLE16(std::vector<unsigned char>& out, uint32_t v) {
    out.push_back(static_cast<unsigned char>(v));
    out.push_back(static_cast<unsigned char>(v >> 8));
}
inline void PutLE32(std::vector<unsigned char>& out, uint32_t v) {
    PutLE16(out, v & 0xFFFFu);
    PutLE16(out, v >> 16);
}

// 11-byte header: start byte, command, sequence, flag, count, body length.
inline void PutHeader(std::vector<unsigned char>& out, uint16_t cmd, uint16_t seq, uint8_t flag,
                      uint8_t count, uint32_t bodyLen) {
    out.push_back(0x02);
    PutLE16(out, cmd);
    PutLE16(out, seq);
    out.push_back(flag);
    out.push_back(count);
    PutLE32(out, bodyLen);
}

// The record of a data value: type 16, id, little-endian length, the bytes.
inline void PutDataRecord(std::vector<unsigned char>& out, uint8_t id, const unsigned char* data,
                          uint32_t len) {
    out.push_back(16);
    out.push_back(id);
    PutLE32(out, len);
    out.insert(out.end(), data, data + len);
}

// A plain message (command 1, sequence 1) carrying one data value under id 1.
inline std::vector<unsigned char> PlainDataMessage(const std::vector<unsigned char>& value) {
    std::vector<unsigned char> out;
    const auto len = static_cast<uint32_t>(value.size());
    out.reserve(11 + 6 + value.size());
    PutHeader(out, 1, 1, 0, 1, 6 + len);
    PutDataRecord(out, 1, value.data(), len);
    return out;
}

// The worked example: command 0x0102, sequence 7, a byte, a word, a double
// word and the string "hi". 33 bytes.
inline std::vector<unsigned char> ExampleMessage() {
    return {0x02, 0x02, 0x01, 0x07, 0x00, 0x00, 0x04, 0x16, 0x00, 0x00, 0x00,
            0x01, 0x01, 0x2A, 0x02, 0x02, 0x12, 0x34, 0x03, 0x03, 0x0A, 0x0B,
            0x0C, 0x0D, 0x13, 0x04, 0x03, 0x00, 0x00, 0x00, 0x68, 0x69, 0x00};
}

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
