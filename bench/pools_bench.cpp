// Allocation pairs from the library's pools beside malloc + free of the same
// size, on one thread and on eight at once. Linked against the library's
// objects, since the general pool (AllocMemory) is internal.
//
// With several threads the reported time is wall time over the operations of
// all threads together; the time one thread spends on one operation is that
// figure times the thread count.
//
// Instructions per call (callgrind, 2 January 2027, x86-64 GCC 12 -O3):
//   AllocParser  22  the bin's pop ~12, the constructor ~10 (its call through
//                    the exported name, the virtual table pointer, m_NeedReturn)
//   FreeParser   52  of an object that holds nothing: the three tests of what
//                    it holds ~8, the state cleared and the key and staged
//                    bytes wiped ~22, the window's lookup ~10, the bin's push ~10
//   AllocMemory  20  up to 1 KiB: the class from the table ~6, the pop ~12
//   FreeMemory   23  the window's lookup ~11 (its place, the range's byte, the
//                    pool's bins), the bin's count against its limit ~3, the
//                    push and count ~6
// What bounds the last two: the thread pointer (2), the counts kept as
// atomics for the counts read from other threads (a load and a store each
// way), and, for FreeMemory, proving the block is the pool's.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "ZelkParser.h"
#include "message/factory.h"
#include "runtime/pool.h"
#include "runtime/pools.h"

using zelk::runtime::AllocMemory;
using zelk::runtime::FreeMemory;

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

// A 1,000,000-byte block (a value at the format's largest) taken, written
// whole as a received value is, and given back: with the pool's spare large
// blocks (spare:1), the block comes back mapped and faulted in; without them
// (spare:0), every round maps fresh pages and faults each one in.
void Pool_LargeBlock(benchmark::State& state) {
    constexpr uint32_t kSize = 1000000;
    zelk::testing::SetSpareLargeBytes(state.range(0) != 0 ? zelk::runtime::Pool::kSpareLargeBytes : 0);
    ShrinkMemory();
    for (auto _ : state) {
        void* b = AllocMemory(kSize);
        if (b == nullptr) {
            state.SkipWithError("no block");
            break;
        }
        std::memset(b, 0x5A, kSize);
        benchmark::DoNotOptimize(b);
        benchmark::ClobberMemory();
        FreeMemory(b);
    }
    zelk::testing::SetSpareLargeBytes(zelk::runtime::Pool::kSpareLargeBytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

BENCHMARK(Pool_AllocParser)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(Pool_ParserBlock)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(Baseline_MallocParserSize)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(Pool_AllocMemory)->ArgName("size")->Arg(16)->Arg(4096)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(Pool_LargeBlock)->ArgName("spare")->Arg(1)->Arg(0)->UseRealTime();
BENCHMARK(Baseline_Malloc)->ArgName("size")->Arg(16)->Arg(4096)->UseRealTime()->Threads(1)->Threads(8);

}  // namespace
