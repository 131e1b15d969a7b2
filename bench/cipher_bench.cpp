// Enciphered encode and decode through the message object (framing, record
// layout and message handling included), beside a plain chained TEA-16 loop
// over the same padded length.
//
// The reference loop (tea_chain.h) also builds the enciphered messages that
// the decode benchmark feeds in, so decoding is checked against an
// independent encipherer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ZelkParser.h"
#include "bench_support.h"
#include "tea_chain.h"

namespace {

using namespace bench::tea;

const unsigned char kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

// The body of the benchmarked messages: one data record filling n bytes.
std::vector<unsigned char> DataBody(std::size_t n, const std::vector<unsigned char>& value) {
    // The record head takes 6 of the body's n bytes, so n = 1024 leaves 1018 value bytes. n must
    // be at least 6, and n - 6 must not exceed the length of value.
    const auto len = static_cast<std::ptrdiff_t>(n - 6);
    return zelk_test::LenRec(PT_DATA, 1, std::vector<unsigned char>(value.begin(), value.begin() + len)).bytes;
}

// Value bytes for every body size (the largest body needs 999,994 of them).
const std::vector<unsigned char>& Value() {
    // Built on first use and then shared, so the value given to the library and the body it is
    // checked against come from the same bytes.
    static const auto value = bench::Pattern(bench::kValueLen, 0x9abcdef0u);
    return value;
}

// ---- baselines ---------------------------------------------------------------

void Baseline_TeaChainEncipher(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto stream = PaddedStream(DataBody(n, Value()));
    std::vector<unsigned char> out(stream.size());
    const KeyWords k = Words(kKey);
    const uint64_t t0 = bench::Tsc();
    for (auto _ : state) {
        ChainEncipher(stream.data(), stream.size(), k, out.data());
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler assume the output is read, so the stores of a pass cannot be dropped
        // as dead.
        benchmark::ClobberMemory();
    }
    // Counts the n body bytes, not the longer padded stream, so this row and the library's rows
    // divide by the same figure.
    bench::ReportBytes(state, t0, bench::Tsc(), n);
}

void Baseline_TeaChainDecipher(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto stream = PaddedStream(DataBody(n, Value()));
    const KeyWords k = Words(kKey);
    std::vector<unsigned char> enciphered(stream.size()), out(stream.size());
    // The input is enciphered once, ahead of the first clock reading, so only deciphering is
    // timed.
    ChainEncipher(stream.data(), stream.size(), k, enciphered.data());
    const uint64_t t0 = bench::Tsc();
    for (auto _ : state) {
        ChainDecipher(enciphered.data(), enciphered.size(), k, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    bench::ReportBytes(state, t0, bench::Tsc(), n);
    // out still holds the last pass, so one comparison after the clock stops covers padding and
    // body without adding to the time.
    if (out != stream) state.SkipWithError("the reference chain does not invert");
}

// ---- through the message object ------------------------------------------------

void Cipher_Encode(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto& value = Value();
    CParser* p = AllocParser();
    p->SetKey(kKey);
    // The third argument is 1 here and 0 in the plain codec benchmark. Together with the key it
    // makes the body go out enciphered, which the check below confirms.
    p->SetHeader(1, 1, 1);
    p->AddDataParam(1, value.data(), static_cast<ZELK_ULONG>(n - 6));

    // Check once: one piece, and the reference chain takes it back to the body.
    unsigned char* piece = nullptr;
    int len = 0;
    const std::size_t L = PaddedLength(n);
    // The header's 11 bytes stay in clear ahead of L enciphered ones. The whole message must come
    // in one piece, because the timed loop calls StreamOut once per message.
    bool ok = p->StreamOut(&piece, &len) == STEP_DONE && static_cast<std::size_t>(len) == 11 + L;
    if (ok) {
        std::vector<unsigned char> plain(L);
        ChainDecipher(piece + 11, L, Words(kKey), plain.data());
        // The low three bits of the first deciphered byte give the number of pad bytes, 0 to 7.
        const std::size_t pad = plain[0] & 7u;
        const auto body = DataBody(n, value);
        // The body sits behind 3 + pad bytes and ahead of 7 closing ones, hence the 10. With n =
        // 1024 and pad = 6, L is 1040 and the body starts at offset 9. The length test comes first
        // so that memcmp stays inside plain.
        ok = L - pad - 10 == n && std::memcmp(plain.data() + 3 + pad, body.data(), n) == 0;
    }
    if (!ok) {
        state.SkipWithError("StreamOut did not produce the enciphered message");
        FreeParser(p);
        return;
    }
    // The check has used the message up; Reset(1) rewinds it with its parameters kept, so the loop
    // can stream it again without rebuilding it.
    p->Reset(1);
    const uint64_t t0 = bench::Tsc();
    for (auto _ : state) {
        benchmark::DoNotOptimize(p->StreamOut(&piece, &len));
        benchmark::DoNotOptimize(piece);
        p->Reset(1);
    }
    bench::ReportBytes(state, t0, bench::Tsc(), n);
    FreeParser(p);
}

void Cipher_Decode(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto& value = Value();
    const auto stream = PaddedStream(DataBody(n, value));
    // The header carries the length of the padded stream, since that is what follows it on the
    // wire, not the body length n.
    std::vector<unsigned char> wire = zelk_test::Header(1, 1, 1, 1, static_cast<uint32_t>(stream.size()));
    wire.resize(11 + stream.size());
    ChainEncipher(stream.data(), stream.size(), Words(kKey), wire.data() + 11);

    CParser* q = AllocParser();
    q->SetKey(kKey);
    int used = 0;
    unsigned char* data = nullptr;
    ZELK_ULONG dataLen = 0;
    // The order of the tests matters: the value is fetched only from a completed message, and
    // compared only once its length is known to be n - 6.
    const bool ok = q->StreamInEx(wire.data(), static_cast<int>(wire.size()), &used) == STEP_DONE &&
                    q->GetDataParam(1, &data, &dataLen) == 1 && dataLen == n - 6 &&
                    std::memcmp(data, value.data(), dataLen) == 0;
    if (!ok) {
        state.SkipWithError("StreamInEx did not decipher the message");
        FreeParser(q);
        return;
    }
    // Drops the message decoded by the check so that the next one starts afresh. The key is set
    // only once, so the loop relies on it outlasting this call.
    q->Reset(0);
    const uint64_t t0 = bench::Tsc();
    for (auto _ : state) {
        benchmark::DoNotOptimize(q->StreamInEx(wire.data(), static_cast<int>(wire.size()), &used));
        q->Reset(0);
    }
    bench::ReportBytes(state, t0, bench::Tsc(), n);
    FreeParser(q);
}

// Body sizes: 1 KiB, 64 KiB and 1,000,000 bytes.
void BodySizes(benchmark::internal::Benchmark* b) {
    b->ArgName("body")->Arg(1024)->Arg(65536)->Arg(1000000);
}
// Registered in pairs, so each library row is reported right after the reference row for the same
// direction.
BENCHMARK(Baseline_TeaChainEncipher)->Apply(BodySizes);
BENCHMARK(Cipher_Encode)->Apply(BodySizes);
BENCHMARK(Baseline_TeaChainDecipher)->Apply(BodySizes);
BENCHMARK(Cipher_Decode)->Apply(BodySizes);

}  // namespace
