// A pool: blocks of the sizes its table of classes gives, carved from 1 MiB
// segments that the pool maps and owns (one class per segment), larger
// blocks mapped one by one, and every thread's bins for its classes in the
// thread caches. Freeing the pool unmaps all of it at once.
//
// The fast paths (AllocMemory, FreeMemory, the parser blocks) take from and
// give to the calling thread's bin themselves and call in here only when the
// bin is empty or full, or the block is large: the members below take the
// pool's lock.
//
// With ZELK_POOL_PASSTHROUGH (sanitizer builds) every block is its own
// malloc instead, so that the sanitizers see every overflow and report every
// leak with the stack that allocated it; blocks still live when the pool is
// freed are then left to the leak checker.
#ifndef ZELKPARSER_RUNTIME_POOL_H
#define ZELKPARSER_RUNTIME_POOL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/lock.h"
#include "runtime/address_table.h"
#include "runtime/size_classes.h"
#include "runtime/thread_cache.h"

namespace zelk::runtime {

class Pool {
public:
    // classes: the pool's table (it must outlive the pool); firstBin: where
    // its bins start in every thread cache. freshZero: blocks are promised
    // zero when first handed out (pooled memory is; pass-through asks for it).
    constexpr Pool(const SizeClasses& classes, unsigned firstBin, bool freshZero)
        : classes_(classes), firstBin_(firstBin), freshZero_(freshZero) {}
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    const SizeClasses& Classes() const { return classes_; }
    unsigned FirstBin() const { return firstBin_; }

    // Compared with a block's tag: generation << 8 while the pool exists, and
    // kNoPool (which no tag can match, see GiveBlock) while it does not.
    static constexpr uint32_t kNoPool = 0xFF;
    uint32_t TagBase() const { return tagBase_.load(std::memory_order_relaxed); }

    // The slow halves of taking and giving back a block of class cls, or of
    // any size: everything the fast paths leave (no cache yet, an empty or
    // full bin, a large block, injected failures, a missing pool).
    void* Alloc(uint32_t size, unsigned cls);
    void Free(void* block);
    // The bin of class cls in cache is over its limit: a batch goes back.
    void Spill(ThreadCache& cache, unsigned cls);

    // Creates the pool if it is missing (at most once, whatever the threads
    // do). False when it cannot be created.
    bool Ensure();
    // Frees the pool with every block in it; every thread's bins of it are
    // forgotten. The pool can be created again.
    void Destroy();
    // Gives the cache's blocks of this pool back (thread exit, shrinking).
    void Flush(ThreadCache& cache);
    // Returns free memory to the system: the spare large blocks, and the
    // pages behind free small blocks but their first word.
    void Shrink();

    std::size_t LiveBlocks();
    std::size_t MappedBytes();
    // Bytes of freed large blocks kept for reuse (by default kSpareLargeBytes).
    void SetSpareLimit(std::size_t bytes);

private:
    struct SegmentHeader {
        SegmentHeader* next;
    };
    struct LargeHeader {
        LargeHeader* prev;
        LargeHeader* next;
        std::size_t mapSize;
    };
    struct ClassShared {
        void* free = nullptr;   // blocks given back, linked through their first word
        char* carve = nullptr;  // untouched rest of the class's newest segment
        char* carveEnd = nullptr;
    };

    void* TakeBlocks(unsigned cls, uint32_t want, uint32_t* got);
    void PutBlocks(unsigned cls, void* head, void* tail, uint32_t n);
    void* AllocLarge(uint32_t size);
    void FreeLarge(void* block);
    LargeHeader* TakeSpareLarge(std::size_t mapSize);
    void ReleaseSpareLarge();
    void ForgetContents();
    bool Alive() const { return tagBase_.load(std::memory_order_relaxed) != kNoPool; }
    uint32_t Generation() const { return tagBase_.load(std::memory_order_relaxed) >> 8; }

    const SizeClasses& classes_;
    const unsigned firstBin_;
    [[maybe_unused]] const bool freshZero_;  // read by the pass-through build
    platform::Lock lock_;
    std::atomic<uint32_t> tagBase_{kNoPool};
    bool registered_ = false;  // in the list of pools that the unload step frees
    ClassShared shared_[kMaxClasses] = {};
    SegmentHeader* segments_ = nullptr;
    LargeHeader* large_ = nullptr;
    // Freed large blocks, untagged, linked through next; their mapped bytes.
    LargeHeader* spare_ = nullptr;
    std::size_t spareBytes_ = 0;
    std::size_t spareLimit_ = kSpareLargeBytes;
    std::size_t mappedBytes_ = 0;  // segments and large blocks (spares too) together
    // Blocks outside the pool's own lists: handed out, or in thread bins.
    // Under the lock; an atomic in pass-through mode, which takes no lock.
    std::atomic<int64_t> outstanding_{0};

public:
    // Freed large blocks kept for reuse: enough for the blocks of a few
    // messages at the format's largest (a value, or an enciphered body and its
    // plain copy, of about 1 MB each), so that a stream of large messages does
    // not map and fault in fresh pages for every block.
    static constexpr std::size_t kSpareLargeBytes = 8u << 20;
};

// A free block holds the link to the next one in its first word.
inline void*& NextOf(void* block) { return *static_cast<void**>(block); }

// The fast paths, for the pools' own files to wrap (AllocMemory, the parser
// blocks): a block from the calling thread's bin, or one given to it, with
// the pool's table and first bin passed as constants so that they fold in.
// Everything else goes to the pool's slow path.
// TakeBlock is for small blocks (size <= kMaxSmall) of class cls.
inline void* TakeBlock(Pool& pool, unsigned firstBin, uint32_t size, unsigned cls) {
#if !defined(ZELK_POOL_PASSTHROUGH)
    {
        Bin& bin = t_thread.fast->bins[firstBin + cls];
        if (void* block = bin.head) {
            bin.head = NextOf(block);
            bin.SetCount(bin.Count() - 1);
            return block;
        }
    }
#else
    (void)firstBin;
#endif
    return pool.Alloc(size, cls);
}

// GiveBlock is for any block of the pool's, and for null and memory that is
// not the pool's, which the slow path ignores. Whatever the window does not
// name as a small block of this pool goes there too (large blocks, ranges
// outside the window), and so does a block for a bin that is full, not yet
// used, or that may not be used now (see Bin::limit).
static_assert(kCacheBins <= 0x100, "every bin fits in a byte of the window");

inline void GiveBlock(Pool& pool, const SizeClasses& classes, unsigned firstBin, void* block) {
#if !defined(ZELK_POOL_PASSTHROUGH)
    // The window names the bin of a small block, and kClosedBin for a range
    // of none: one bound then tests a pool whose bins follow that one.
    if (const std::uintptr_t slot = WindowSlot(block); slot < address_table::kWindowSlots) {
        const unsigned b = address_table::g_window.bin[slot].load(std::memory_order_relaxed);
        if (b < firstBin + classes.count && (b >= firstBin || firstBin == kClosedBin + 1)) {
            Bin& bin = t_thread.fast->bins[b];
            const uint32_t n = bin.Count();
            if (n < bin.limit) {
                NextOf(block) = bin.head;
                bin.head = block;
                bin.SetCount(n + 1);
                return;
            }
        }
    }
#else
    (void)classes;
    (void)firstBin;
#endif
    pool.Free(block);
}

// Gives every block of cache back to its pool (thread exit).
void FlushEveryPool(ThreadCache& cache);
// Frees every pool that exists, with every block in it (the unload step).
void DestroyEveryPool();

}  // namespace zelk::runtime

#endif  // ZELKPARSER_RUNTIME_POOL_H
