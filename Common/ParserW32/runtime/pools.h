// The library's memory. Every block the library hands out comes from one of
// two pools (runtime/pool.h): ParserPool holds one CParser per block
// (message/factory.cpp), MemoryPool every other block (stream buffers,
// parameter values, file-name blocks, blobs), through the two calls below.
//
// Both pools are safe to use from any number of threads at once. MemoryPool
// hands blocks out uninitialised.
#ifndef ZELKPARSER_RUNTIME_POOLS_H
#define ZELKPARSER_RUNTIME_POOLS_H

#include <cstddef>
#include <cstdint>

namespace zelk::runtime {

// A block of at least size bytes from MemoryPool, or null.
void* AllocMemory(uint32_t size);
// Gives a block from AllocMemory back. Null is ignored, and so is memory
// MemoryPool did not hand out (or that belonged to a pool since freed).
void FreeMemory(void* block);

// Returns free space of MemoryPool to the operating system.
void ShrinkMemoryPool();

// The load and unload steps: create MemoryPool (ParserPool is created on
// first use); free every pool with every block in it.
void AttachProcess();
void DetachProcess();

}  // namespace zelk::runtime

namespace zelk::testing {

// Number of MemoryPool blocks currently handed out and not given back, on all
// threads together. Exact while no other thread uses the pool.
std::size_t LiveMemoryBlocks();

// Fault injection for the calling thread: after `successes` more successful
// allocations (from either pool), every allocation fails until the hook is
// cleared with a negative value.
void FailAllocationsAfter(long successes);

// True when every block is its own malloc (sanitizer builds): blocks still
// live when the pools are freed are then left to the leak checker, and
// releasing memory the pools never gave out is not caught.
bool PoolsPassThrough();

// Bytes of memory MemoryPool has taken from the system and not given back
// (0 in pass-through mode).
std::size_t MemoryPoolMappedBytes();

// How many bytes of freed large blocks MemoryPool keeps for reuse (for the
// benchmark that shows what keeping them buys).
void SetSpareLargeBytes(std::size_t bytes);

}  // namespace zelk::testing

#endif  // ZELKPARSER_RUNTIME_POOLS_H
