// The library's two memory pools. Every block the library hands out comes
// from one of them: ParserPool holds one CParser per block, MemoryPool every
// other block (stream buffers, parameter values, file-name blocks, blobs).
//
// Both pools are safe to use from any number of threads at once. MemoryPool
// hands blocks out uninitialised. ParserPool hands out fresh blocks all zero,
// and a block it hands out again holds what it held when it was given back,
// but for its first pointer-sized word (the pool's link while it is free).
#ifndef ZELKPARSER_RUNTIME_POOLS_H
#define ZELKPARSER_RUNTIME_POOLS_H

#include <cstddef>
#include <cstdint>

// A block of at least size bytes from MemoryPool, or null.
void* AllocMemory(uint32_t size);
// Gives a block from AllocMemory back. Null is ignored.
void FreeMemory(void* block);

namespace zelk::runtime {

// A block of sizeof(CParser) bytes from ParserPool, or null.
void* AllocParserBlock();
void FreeParserBlock(void* block);

// Returns free space of MemoryPool to the operating system.
void ShrinkMemoryPool();

// The attach and detach steps: create both pools; free both pools with every
// block in them. Run at library load and unload.
void AttachProcess();
void DetachProcess();

}  // namespace zelk::runtime

namespace zelk::testing {

// Number of MemoryPool blocks currently handed out and not given back, on all
// threads together.
std::size_t LiveMemoryBlocks();
// Number of ParserPool blocks currently handed out.
std::size_t LiveParserBlocks();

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

}  // namespace zelk::testing

#endif  // ZELKPARSER_RUNTIME_POOLS_H
