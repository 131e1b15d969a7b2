// The worked example's round trip on one thread and on sixteen at once, each
// thread with objects of its own: the library shares nothing between objects
// but its pools, so a thread among sixteen should take about as long per
// trip as a thread alone. Fresh objects every trip (AllocParser per message)
// and objects kept (Reset(0) between messages).
//
// The reported time is wall time over the trips of all threads together;
// bench/report.py multiplies it by the thread count for the time of one trip
// as one thread sees it. malloc + free of a 64-byte block on as many threads
// is the control: what sixteen threads cost on this machine to code that
// shares nothing either.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "ZelkParser.h"

namespace {

bool Trip(CParser* s, CParser* r) {
    s->SetHeader(0x0102, 7, 0);
    s->AddByteParam(1, 0x2A);
    s->AddWordParam(2, 0x1234);
    s->AddDWordParam(3, 0x0A0B0C0D);
    s->AddStrParam(4, "hi");
    unsigned char* piece = nullptr;
    int len = 0;
    if (s->StreamOut(&piece, &len) != STEP_DONE || len != 33) return false;
    int used = 0;
    if (r->StreamInEx(piece, len, &used) != STEP_DONE) return false;
    unsigned char b = 0;
    unsigned short w = 0;
    ZELK_ULONG d = 0;
    char* str = nullptr;
    return r->GetByteParam(1, &b) && r->GetWordParam(2, &w) && r->GetDWordParam(3, &d) &&
           r->GetStrParam(4, &str) && b == 0x2A && w == 0x1234 && d == 0x0A0B0C0D && std::strcmp(str, "hi") == 0;
}

void Threads_ExampleRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        CParser* s = AllocParser();
        CParser* r = AllocParser();
        const bool ok = s != nullptr && r != nullptr && Trip(s, r);
        FreeParser(r);
        FreeParser(s);
        if (!ok) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
}

void Threads_ExampleRoundTripReused(benchmark::State& state) {
    CParser* s = AllocParser();
    CParser* r = AllocParser();
    for (auto _ : state) {
        const bool ok = Trip(s, r);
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

void Threads_BaselineMalloc(benchmark::State& state) {
    for (auto _ : state) {
        void* b = std::malloc(64);
        benchmark::DoNotOptimize(b);
        std::free(b);
    }
}

BENCHMARK(Threads_ExampleRoundTrip)->UseRealTime()->Threads(1)->Threads(16);
BENCHMARK(Threads_ExampleRoundTripReused)->UseRealTime()->Threads(1)->Threads(16);
BENCHMARK(Threads_BaselineMalloc)->UseRealTime()->Threads(1)->Threads(16);

}  // namespace
