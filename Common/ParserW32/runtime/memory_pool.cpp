// MemoryPool, the general pool: AllocMemory, FreeMemory and ShrinkMemory's
// work, and the library's load and unload steps, which create and free the
// pools.
#include <mutex>

#include "platform/entry.h"
#include "platform/thread_exit.h"
#include "runtime/address_table.h"
#include "runtime/pool.h"
#include "runtime/pools.h"

namespace zelk::runtime {

namespace {

constexpr SizeClasses kMemoryTable = MakeMemoryClasses();
Pool g_memoryPool{kMemoryTable, kMemoryPoolFirstBin, false};

}  // namespace

void ShrinkMemoryPool() {
#if !defined(ZELK_POOL_PASSTHROUGH)
    if (t_thread.cache != nullptr) g_memoryPool.Flush(*t_thread.cache);
#endif
    g_memoryPool.Shrink();
}

void AttachProcess() {
    PlaceWindow();
    g_memoryPool.Ensure();
}

void DetachProcess() {
    DestroyEveryPool();
    // What the pools still hold of their own: the address table, and the
    // calls at thread exit, which must not reach code that is unloaded.
    ReleaseTable();
    platform::StopThreadExitCalls();
}

void* AllocMemory(uint32_t size) {
    if (__builtin_expect(size <= kClassTableLimit, 1)) {
        return TakeBlock(g_memoryPool, kMemoryPoolFirstBin, size, kClassBySixteenths.cls[(size + 15) >> 4]);
    }
    if (size <= kMaxSmall) return TakeBlock(g_memoryPool, kMemoryPoolFirstBin, size, MemoryClassOfLarger(size));
    return g_memoryPool.Alloc(size, 0);  // a large block
}

void FreeMemory(void* block) { GiveBlock(g_memoryPool, kMemoryTable, kMemoryPoolFirstBin, block); }

}  // namespace zelk::runtime

namespace zelk::platform {

void OnLibraryLoad() { zelk::runtime::AttachProcess(); }
void OnLibraryUnload() { zelk::runtime::DetachProcess(); }

}  // namespace zelk::platform

namespace zelk::testing {

std::size_t LiveMemoryBlocks() { return zelk::runtime::g_memoryPool.LiveBlocks(); }
std::size_t MemoryPoolMappedBytes() { return zelk::runtime::g_memoryPool.MappedBytes(); }
void SetSpareLargeBytes(std::size_t bytes) { zelk::runtime::g_memoryPool.SetSpareLimit(bytes); }
void FailAllocationsAfter(long successes) { zelk::runtime::SetFailAfter(successes); }

bool PoolsPassThrough() {
#if defined(ZELK_POOL_PASSTHROUGH)
    return true;
#else
    return false;
#endif
}

}  // namespace zelk::testing
