// Each thread's cache of free blocks: one bin per size class of every pool,
// so that taking and giving back a block is a list operation on the thread's
// own bin, with no lock and no atomic read-modify-write. A bin that runs dry
// is refilled from its pool, one that grows past its class's limit gives a
// batch back (runtime/pool.cpp). A thread that ends hands its cache back.
#ifndef ZELKPARSER_RUNTIME_THREAD_CACHE_H
#define ZELKPARSER_RUNTIME_THREAD_CACHE_H

#include <atomic>
#include <cstdint>

#include "runtime/size_classes.h"

namespace zelk::runtime {

// Bins of every pool together: bin 0 of no pool (see kClosedBin), then
// MemoryPool's classes from 1, ParserPool's one class behind them
// (message/factory.cpp checks that it fits).
constexpr unsigned kCacheBins = 56;
// Never used, so its limit stays 0: a block the window names as of no bin
// (0) can be looked for there and goes to the slow path like a full bin's.
constexpr unsigned kClosedBin = 0;
constexpr unsigned kMemoryPoolFirstBin = kClosedBin + 1;
constexpr unsigned kParserPoolFirstBin = kMemoryPoolFirstBin + kMemoryClasses;

struct Bin {
    void* head = nullptr;  // free blocks, linked through their first word
    // Written by the owning thread only, with a plain load and store; read
    // by the block counts from other threads.
    std::atomic<uint32_t> count{0};
    // The blocks the bin keeps at most: its class's limit, set by the pool's
    // slow path on the bin's first use (the caches do not know the pools'
    // tables). Until then 0, which sends every block given back to the slow
    // path; so does g_noFastCache, whose limits stay 0.
    uint32_t limit = 0;

    uint32_t Count() const { return count.load(std::memory_order_relaxed); }
    void SetCount(uint32_t n) { count.store(n, std::memory_order_relaxed); }
};

// A thread's cache lives in memory of the pools' own, not in thread-local
// storage: only pointers to it are thread-local. Some platforms free (or
// even re-create) thread-local storage before the destructors that run at
// thread exit are done; the cache and its place in the registry must
// outlive all of them.
struct ThreadCache {
    Bin bins[kCacheBins];
    ThreadCache* prev = nullptr;
    ThreadCache* next = nullptr;
    // True for the one cache shared by threads that have ended or could not
    // get a cache: it holds no blocks, its users go to the pools directly.
    bool shared = false;
};

// The cache the fast paths see when they may not use the thread's own: its
// bins are always empty and take no block (nothing is ever put in them), so
// taking a block from it or giving one to it falls through to the slow path
// without a test of its own.
inline ThreadCache g_noFastCache{};

// A thread's view of the pools. Trivially constructible: reaching it costs
// no per-thread initialiser and no per-call check.
struct ThreadState {
    // The cache when the fast paths may use it; g_noFastCache before the
    // first use, for the shared cache, and while allocation failures are
    // injected.
    ThreadCache* fast;
    ThreadCache* cache;  // the thread's cache (or the shared one) once attached
    long failAfter;      // successes left before injected failures; -1: none
};
// Defined here with its constant initialiser, so that every file reading it
// knows that it needs no initialisation call: the fast paths read it with one
// thread-pointer offset.
inline thread_local ThreadState t_thread = {&g_noFastCache, nullptr, -1};

// The calling thread's cache, attached on first use.
ThreadCache& CurrentCache();

// Fault injection for the calling thread (see zelk::testing::FailAllocationsAfter),
// and the check each allocation's slow path makes.
void SetFailAfter(long successes);
bool InjectedFailure();

// Across every cache in use, under the registry's lock: empty the bins
// [first, first + count) without touching what they held (the pool that
// owned it is gone), or count the blocks they hold.
void ForgetBins(unsigned first, unsigned count);
uint64_t BlocksInBins(unsigned first, unsigned count);

}  // namespace zelk::runtime

#endif  // ZELKPARSER_RUNTIME_THREAD_CACHE_H
