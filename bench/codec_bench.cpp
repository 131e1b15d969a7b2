// Plain encode and decode of one message carrying a 1,000,000-byte data value,
// beside the copies that bound them: a single memcpy of the value, and a copy
// through a 4096-byte bounce buffer (every byte into a staging buffer and out
// again, which is what the stream buffer does on the way out). Decode is also
// run at several chunk sizes, and the worked example makes full round trips.
//
// Each benchmark first checks once that the library does what is measured
// (the right bytes out, the right value back); a benchmark whose check fails
// reports an error instead of a figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ZelkParser.h"
#include "bench_support.h"
#include "example.h"

namespace {

using bench::ExampleRight;
using bench::ExampleTrip;
using bench::ExampleValues;
using bench::ExampleWireRight;
using bench::kValueLen;

// ---- baselines ---------------------------------------------------------------

void Baseline_Memcpy(benchmark::State& state) {
    const auto src = bench::Pattern(kValueLen);
    std::vector<unsigned char> dst(kValueLen);
    const uint64_t t0 = bench::Tsc();
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kValueLen);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    bench::ReportBytes(state, t0, bench::Tsc(), kValueLen);
}
BENCHMARK(Baseline_Memcpy);

void Baseline_BounceCopy(benchmark::State& state) {
    const auto src = bench::Pattern(kValueLen);
    std::vector<unsigned char> dst(kValueLen);
    alignas(64) unsigned char bounce[4096];
    const uint64_t t0 = bench::Tsc();
    for (auto _ : state) {
        for (std::size_t off = 0; off < kValueLen; off += sizeof bounce) {
            const std::size_t n = std::min<std::size_t>(sizeof bounce, kValueLen - off);
            std::memcpy(bounce, src.data() + off, n);
            benchmark::ClobberMemory();  // keep the two copies apart
            std::memcpy(dst.data() + off, bounce, n);
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    bench::ReportBytes(state, t0, bench::Tsc(), kValueLen);
}
BENCHMARK(Baseline_BounceCopy);

// The same copy with the value placed as the encoder places it: behind the
// 17 bytes of header and record head in the first piece, so that every later
// piece starts 17 bytes into the value's own alignment.
void Baseline_BounceCopyShifted(benchmark::State& state) {
    constexpr std::size_t kHead = 17;
    const auto src = bench::Pattern(kValueLen);
    std::vector<unsigned char> dst(kHead + kValueLen);
    alignas(64) unsigned char bounce[4096];
    const uint64_t t0 = bench::Tsc();
    for (auto _ : state) {
        std::size_t out = 0;
        std::size_t at = kHead;  // the first piece starts with the heads
        for (std::size_t off = 0; off < kValueLen;) {
            const std::size_t n = std::min<std::size_t>(sizeof bounce - at, kValueLen - off);
            std::memcpy(bounce + at, src.data() + off, n);
            benchmark::ClobberMemory();
            std::memcpy(dst.data() + out, bounce, at + n);
            out += at + n;
            off += n;
            at = 0;
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    bench::ReportBytes(state, t0, bench::Tsc(), kValueLen);
}
BENCHMARK(Baseline_BounceCopyShifted);

// ---- encode ------------------------------------------------------------------

// Streams the message out once, copying each piece into `sent` as a host
// would hand it to its transport. Returns the bytes produced, or -1.
long StreamOutInto(CParser* p, std::vector<unsigned char>& sent) {
    std::size_t off = 0;
    for (;;) {
        unsigned char* piece = nullptr;
        int len = 0;
        const int step = p->StreamOut(&piece, &len);
        if (step == STEP_ERROR || len < 0 || off + static_cast<std::size_t>(len) > sent.size()) return -1;
        std::memcpy(sent.data() + off, piece, static_cast<std::size_t>(len));
        off += static_cast<std::size_t>(len);
        if (step == STEP_DONE) return static_cast<long>(off);
    }
}

// Where one message's time goes (callgrind, 2 January 2027, GCC 12 -O3, AMD
// EPYC): 220,700 instructions for the 245 pieces, of which 100,600 are this
// benchmark's own copy out (memcpy), 96,700 the copy into the piece
// (zelk::CopyRun's loop: the piece lies 49 bytes ahead of the value modulo
// 4 KiB, where memcpy's string copy runs at half speed), 15,400 StreamOut (63
// a piece) and about 1,500 the first and last pieces. What is left against
// the bounce copy is the loop's and the string copy's memory traffic; the
// next step would be a piece placed outside that window, so that both copies
// are string copies (a stream buffer larger than the piece, the piece at an
// offset chosen against the value).
void Encode_Plain(benchmark::State& state) {
    const auto value = bench::Pattern(kValueLen);
    const auto expected = bench::PlainDataMessage(value);
    std::vector<unsigned char> sent(expected.size());
    CParser* p = AllocParser();
    p->SetHeader(1, 1, 0);
    p->AddDataParam(1, value.data(), kValueLen);
    if (StreamOutInto(p, sent) != static_cast<long>(expected.size()) || sent != expected) {
        state.SkipWithError("StreamOut did not produce the expected message");
        FreeParser(p);
        return;
    }
    p->Reset(1);
    const uint64_t t0 = bench::Tsc();
    for (auto _ : state) {
        benchmark::DoNotOptimize(StreamOutInto(p, sent));
        p->Reset(1);  // rewind: the same message streams out again
        benchmark::ClobberMemory();
    }
    bench::ReportBytes(state, t0, bench::Tsc(), kValueLen);
    FreeParser(p);
}
BENCHMARK(Encode_Plain);

// ---- decode ------------------------------------------------------------------

// Feeds `wire` to q in chunks of at most `chunk` bytes, as they would arrive
// from a transport. Returns the final step.
int FeedChunks(CParser* q, const std::vector<unsigned char>& wire, std::size_t chunk) {
    std::size_t off = 0;
    int step = STEP_IDLE;
    while (off < wire.size()) {
        const std::size_t n = std::min(chunk, wire.size() - off);
        std::size_t taken = 0;
        // A chunk goes in whole unless the message ends inside it.
        while (taken < n) {
            int used = 0;
            step = q->StreamInEx(wire.data() + off + taken,
                                 static_cast<int>(n - taken), &used);
            if (step == STEP_ERROR || step == STEP_DONE || used <= 0) return step;
            taken += static_cast<std::size_t>(used);
        }
        off += n;
    }
    return step;
}

bool HoldsValue(CParser* q, const std::vector<unsigned char>& value) {
    unsigned char* data = nullptr;
    ZELK_ULONG len = 0;
    return q->GetDataParam(1, &data, &len) == 1 && len == value.size() &&
           std::memcmp(data, value.data(), len) == 0;
}

// Where the time goes (callgrind, 2 January 2027): in 64-byte chunks, 15,625
// StreamInEx calls of 49 instructions each in the library (the member's own
// tests for a chunk inside a value about 28, four 16-byte copies 8, the counts
// and `used` about 13), beside this benchmark's loop: the row is bound by the
// calls, not by the bytes. In 4096-byte chunks, 245 memcpy calls of 4 KiB
// into a block that is not in the cache, each one byte behind its source
// modulo 4 KiB: alone, without the library, they take 1.10 times one 1 MB
// memcpy, which bounds the row near 0.90.
void Decode_Plain(benchmark::State& state) {
    const auto chunk = static_cast<std::size_t>(state.range(0));
    const auto value = bench::Pattern(kValueLen);
    const auto wire = bench::PlainDataMessage(value);
    CParser* q = AllocParser();
    if (FeedChunks(q, wire, chunk) != STEP_DONE || !HoldsValue(q, value)) {
        state.SkipWithError("StreamInEx did not rebuild the message");
        FreeParser(q);
        return;
    }
    q->Reset(0);
    const uint64_t t0 = bench::Tsc();
    for (auto _ : state) {
        benchmark::DoNotOptimize(FeedChunks(q, wire, chunk));
        q->Reset(0);  // releases the value block, as a host does before the next message
    }
    bench::ReportBytes(state, t0, bench::Tsc(), kValueLen);
    FreeParser(q);
}
BENCHMARK(Decode_Plain)->ArgName("chunk")->Arg(1)->Arg(64)->Arg(1460)->Arg(4096)->Arg(65536);

// ---- the worked example, built, streamed out, streamed in, read back -----------

// New objects for every trip, as the peers below make new messages.
void Example_RoundTrip(benchmark::State& state) {
    if (!ExampleWireRight()) {
        state.SkipWithError("the example did not stream out as its 33 bytes");
        return;
    }
    for (auto _ : state) {
        CParser* s = AllocParser();
        CParser* r = AllocParser();
        ExampleValues v;
        const bool ok = ExampleTrip(s, r, v) && ExampleRight(v);  // v.s points into r
        benchmark::DoNotOptimize(v);
        FreeParser(r);
        FreeParser(s);
        if (!ok) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
}
BENCHMARK(Example_RoundTrip);

// The same with two long-lived objects cleared by Reset(0) between messages.
void Example_RoundTripReused(benchmark::State& state) {
    if (!ExampleWireRight()) {
        state.SkipWithError("the example did not stream out as its 33 bytes");
        return;
    }
    CParser* s = AllocParser();
    CParser* r = AllocParser();
    for (auto _ : state) {
        ExampleValues v;
        const bool ok = ExampleTrip(s, r, v) && ExampleRight(v);
        benchmark::DoNotOptimize(v);
        s->Reset(0);
        r->Reset(0);
        if (!ok) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    FreeParser(r);
    FreeParser(s);
}
BENCHMARK(Example_RoundTripReused);

}  // namespace
