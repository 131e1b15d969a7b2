// The library's body mode alone (EncryptBody, DecryptBody), without the
// message object, beside the reference chain on the same padded length: it
// tells apart the cost of the cipher loop from that of framing and message
// handling in Cipher_Encode and Cipher_Decode.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_support.h"
#include "cipher/cipher.h"
#include "tea_chain.h"

using zelk::cipher::DecryptBody;
using zelk::cipher::EncryptBody;

namespace {

const unsigned char kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

void Core_EncryptBody(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto body = bench::Pattern(n, 0x13579bdfu);
    std::vector<unsigned char> out(bench::tea::PaddedLength(n));
    int32_t L = 0;
    const uint64_t t0 = bench::Tsc();
    for (auto _ : state) {
        EncryptBody(body.data(), static_cast<int32_t>(n), kKey, out.data(), &L);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    bench::ReportBytes(state, t0, bench::Tsc(), n);
    if (static_cast<std::size_t>(L) != out.size()) state.SkipWithError("EncryptBody: wrong length");
}

void Core_DecryptBody(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto body = bench::Pattern(n, 0x13579bdfu);
    std::vector<unsigned char> enciphered(bench::tea::PaddedLength(n)), out(n);
    int32_t L = 0;
    EncryptBody(body.data(), static_cast<int32_t>(n), kKey, enciphered.data(), &L);
    int32_t ok = 1;
    const uint64_t t0 = bench::Tsc();
    for (auto _ : state) {
        int32_t m = static_cast<int32_t>(n);
        ok &= DecryptBody(enciphered.data(), L, kKey, out.data(), &m);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    bench::ReportBytes(state, t0, bench::Tsc(), n);
    if (ok != 1 || out != body) state.SkipWithError("DecryptBody did not give the body back");
}

void Core_Sizes(benchmark::internal::Benchmark* b) { b->ArgName("body")->Arg(1024)->Arg(65536)->Arg(1000000); }
BENCHMARK(Core_EncryptBody)->Apply(Core_Sizes);
BENCHMARK(Core_DecryptBody)->Apply(Core_Sizes);

}  // namespace
