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

#include "ZelkParser.h"
#include "example.h"

namespace {

bool Trip(CParser* s, CParser* r) {
    bench::ExampleValues v;
    return bench::ExampleTrip(s, r, v) && bench::ExampleRight(v);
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
