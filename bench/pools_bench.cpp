// Allocation pairs from the library's pools beside malloc + free of the same
// size, on one thread and on eight at once. Linked against the library's
// objects, since the general pool (AllocMemory) is internal.
//
// With several threads the reported time is wall time over the operations of
// all threads together; the time one thread spends on one operation is that
// figure times the thread count.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "ZelkParser.h"
#include "message/factory.h"
#include "runtime/pools.h"

namespace {

// A whole message object: the pool's block and the object's initialisation.
void Pool_AllocParser(benchmark::State& state) {
    for (auto _ : state) {
        CParser* p = AllocParser();
        benchmark::DoNotOptimize(p);
        FreeParser(p);
    }
    state.SetItemsProcessed(state.iterations());
}

// The message-object pool's block alone.
void Pool_ParserBlock(benchmark::State& state) {
    for (auto _ : state) {
        void* b = zelk::message::AllocParserBlock();
        benchmark::DoNotOptimize(b);
        zelk::message::FreeParserBlock(b);
    }
    state.SetItemsProcessed(state.iterations());
}

void Baseline_MallocParserSize(benchmark::State& state) {
    for (auto _ : state) {
        void* b = std::malloc(sizeof(CParser));
        benchmark::DoNotOptimize(b);
        std::free(b);
    }
    state.SetItemsProcessed(state.iterations());
}

// General-pool blocks: a short string's block and a stream buffer's.
void Pool_AllocMemory(benchmark::State& state) {
    const auto size = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        void* b = AllocMemory(size);
        benchmark::DoNotOptimize(b);
        FreeMemory(b);
    }
    state.SetItemsProcessed(state.iterations());
}

void Baseline_Malloc(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        void* b = std::malloc(size);
        benchmark::DoNotOptimize(b);
        std::free(b);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(Pool_AllocParser)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(Pool_ParserBlock)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(Baseline_MallocParserSize)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(Pool_AllocMemory)->ArgName("size")->Arg(16)->Arg(4096)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(Baseline_Malloc)->ArgName("size")->Arg(16)->Arg(4096)->UseRealTime()->Threads(1)->Threads(8);

}  // namespace
