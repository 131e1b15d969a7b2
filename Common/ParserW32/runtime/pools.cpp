// The two memory pools.
//
// First version: both pools hand blocks to the C library's allocator and
// count them. The pooled allocator replaces this.
#include "runtime/pools.h"

#include <atomic>
#include <cstdlib>

#include "ZelkParser.h"

namespace {

std::atomic<std::size_t> g_liveMemory{0};
std::atomic<std::size_t> g_liveParsers{0};
thread_local long t_failAfter = -1;

bool InjectedFailure() {
    if (t_failAfter < 0) return false;
    if (t_failAfter == 0) return true;
    --t_failAfter;
    return false;
}

}  // namespace

void* AllocMemory(uint32_t size) {
    if (InjectedFailure()) return nullptr;
    void* block = std::malloc(size != 0 ? size : 1);
    if (block != nullptr) g_liveMemory.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void FreeMemory(void* block) {
    if (block == nullptr) return;
    g_liveMemory.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
}

namespace zelk::runtime {

void* AllocParserBlock() {
    if (InjectedFailure()) return nullptr;
    void* block = std::malloc(sizeof(CParser));
    if (block != nullptr) g_liveParsers.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void FreeParserBlock(void* block) {
    if (block == nullptr) return;
    g_liveParsers.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
}

void ShrinkMemoryPool() {}
void AttachProcess() {}
void DetachProcess() {}

}  // namespace zelk::runtime

namespace zelk::testing {

std::size_t LiveMemoryBlocks() { return g_liveMemory.load(); }
std::size_t LiveParserBlocks() { return g_liveParsers.load(); }
void FailAllocationsAfter(long successes) { t_failAfter = successes; }

}  // namespace zelk::testing
