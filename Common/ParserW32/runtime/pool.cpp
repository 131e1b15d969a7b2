// The pool's slow paths, creation and freeing; see pool.h.
#include "runtime/pool.h"

#include <cstdlib>
#include <mutex>

#include "platform/lock.h"
#include "platform/os_memory.h"

namespace zelk::runtime {

namespace {

// Every pool that exists, for the unload step; and the generations, new for
// every pool created, so that a tag names one pool's one life.
platform::Lock g_createLock;
constexpr unsigned kMaxPools = 4;
Pool* g_created[kMaxPools] = {};
uint32_t g_lastGeneration = 0;  // under g_createLock

}  // namespace

void FlushEveryPool(ThreadCache& cache) {
    Pool* pools[kMaxPools];
    {
        std::lock_guard<platform::Lock> create(g_createLock);
        for (unsigned i = 0; i < kMaxPools; ++i) pools[i] = g_created[i];
    }
    for (Pool* pool : pools) {
        if (pool != nullptr) pool->Flush(cache);
    }
}

void DestroyEveryPool() {
    for (unsigned i = 0; i < kMaxPools; ++i) {
        Pool* pool;
        {
            std::lock_guard<platform::Lock> create(g_createLock);
            pool = g_created[i];
        }
        if (pool != nullptr) pool->Destroy();
    }
}

bool Pool::Ensure() {
    if (Alive()) return true;
    std::lock_guard<platform::Lock> create(g_createLock);
    if (Alive()) return true;
    if (!registered_) {
        unsigned i = 0;
        while (i < kMaxPools && g_created[i] != nullptr) ++i;
        if (i == kMaxPools) return false;
        g_created[i] = this;
        registered_ = true;
    }
    g_lastGeneration = (g_lastGeneration + 1) & 0xFFFFFFu;
    if (g_lastGeneration == 0) g_lastGeneration = 1;
    std::lock_guard<platform::Lock> lock(lock_);
    ForgetContents();
    tagBase_.store(MakeTag(g_lastGeneration, 0), std::memory_order_release);
    return true;
}

void Pool::SetSpareLimit(std::size_t bytes) {
    std::lock_guard<platform::Lock> lock(lock_);
    spareLimit_ = bytes;
}

// Empties the pool's lists and counts (what they held is unmapped or was
// never there). Caller holds the pool's lock.
void Pool::ForgetContents() {
    for (auto& c : shared_) c = ClassShared{};
    segments_ = nullptr;
    large_ = nullptr;
    spare_ = nullptr;
    spareBytes_ = 0;
    mappedBytes_ = 0;
    outstanding_.store(0, std::memory_order_relaxed);
}

#if defined(ZELK_POOL_PASSTHROUGH)

// ============================================================================
// Pass-through: one malloc per block.
// ============================================================================

void* Pool::Alloc(uint32_t size, unsigned cls) {
    if (InjectedFailure() || !Ensure()) return nullptr;
    const std::size_t bytes = size > kMaxSmall || classes_.count == 1 ? (size != 0 ? size : 1)
                                                                      : classes_.size[cls];
    void* block = freshZero_ ? std::calloc(1, bytes) : std::malloc(bytes);
    if (block != nullptr) outstanding_.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void Pool::Free(void* block) {
    if (block == nullptr) return;
    outstanding_.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
}

void Pool::Spill(ThreadCache&, unsigned) {}
void Pool::Flush(ThreadCache&) {}
void Pool::Shrink() {}

void Pool::Destroy() {
    // Blocks still live stay for the leak checker; their count goes.
    std::lock_guard<platform::Lock> lock(lock_);
    tagBase_.store(kNoPool, std::memory_order_release);
    outstanding_.store(0, std::memory_order_relaxed);
}

std::size_t Pool::LiveBlocks() {
    const int64_t n = outstanding_.load(std::memory_order_relaxed);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t Pool::MappedBytes() { return 0; }

#else  // pooled

namespace {

// Room at the start of a segment for its header, keeping blocks on a cache
// line (a class of whole lines then shares none between its blocks).
constexpr std::size_t kSegmentHeaderSize = kCacheLine;
// Room in front of a large block for its header, keeping it 32-aligned.
constexpr std::size_t kLargeHeaderSize = 32;

}  // namespace

// ============================================================================
// The pooled allocator.
// ============================================================================

void Pool::Destroy() {
    {
        std::lock_guard<platform::Lock> lock(lock_);
        if (!Alive()) return;
        tagBase_.store(kNoPool, std::memory_order_release);
        for (SegmentHeader* s = segments_; s != nullptr;) {
            SegmentHeader* next = s->next;
            SetTag(s, 0);
            platform::UnmapPages(s, kSegmentSize);
            s = next;
        }
        for (LargeHeader* h = large_; h != nullptr;) {
            LargeHeader* next = h->next;
            SetTag(h, 0);
            platform::UnmapPages(h, h->mapSize);
            h = next;
        }
        ReleaseSpareLarge();
        ForgetContents();
    }
    // Their memory is gone: the bins are forgotten, not walked.
    ForgetBins(firstBin_, classes_.count);
}

// Unmaps the spare large blocks. Caller holds the pool's lock.
void Pool::ReleaseSpareLarge() {
    for (LargeHeader* h = spare_; h != nullptr;) {
        LargeHeader* next = h->next;
        mappedBytes_ -= h->mapSize;
        platform::UnmapPages(h, h->mapSize);
        h = next;
    }
    spare_ = nullptr;
    spareBytes_ = 0;
}

// Takes the smallest spare block of at least mapSize bytes that wastes less
// than a quarter of itself, or null. Caller holds the pool's lock.
Pool::LargeHeader* Pool::TakeSpareLarge(std::size_t mapSize) {
    LargeHeader** best = nullptr;
    for (LargeHeader** at = &spare_; *at != nullptr; at = &(*at)->next) {
        const std::size_t size = (*at)->mapSize;
        if (size >= mapSize && size - mapSize <= size / 4 && (best == nullptr || size < (*best)->mapSize)) {
            best = at;
        }
    }
    if (best == nullptr) return nullptr;
    LargeHeader* h = *best;
    *best = h->next;
    spareBytes_ -= h->mapSize;
    return h;
}

// Takes up to `want` blocks of class cls: from the shared list, then carved
// from the class's segment, mapping a new one when needed. Returns the chain
// (null-terminated) and its length in *got. Caller holds the lock and has
// checked that the pool is alive.
void* Pool::TakeBlocks(unsigned cls, uint32_t want, uint32_t* got) {
    ClassShared& c = shared_[cls];
    const uint32_t size = classes_.size[cls];
    void* head = nullptr;
    uint32_t n = 0;
    while (n < want && c.free != nullptr) {
        void* block = c.free;
        c.free = NextOf(block);
        NextOf(block) = head;
        head = block;
        ++n;
    }
    while (n < want) {
        if (c.carve == nullptr || static_cast<std::size_t>(c.carveEnd - c.carve) < size) {
            void* mem = platform::MapPages(kSegmentSize, kSegmentSize);
            if (mem == nullptr) break;
            if (!SetTag(mem, MakeTag(Generation(), cls), firstBin_ + cls)) {
                platform::UnmapPages(mem, kSegmentSize);
                break;
            }
            auto* segment = static_cast<SegmentHeader*>(mem);
            segment->next = segments_;
            segments_ = segment;
            mappedBytes_ += kSegmentSize;
            c.carve = static_cast<char*>(mem) + kSegmentHeaderSize;
            c.carveEnd = static_cast<char*>(mem) + kSegmentSize;
        }
        void* block = c.carve;
        c.carve += size;
        NextOf(block) = head;
        head = block;
        ++n;
    }
    outstanding_.store(outstanding_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    *got = n;
    return head;
}

// Gives a chain of n blocks from head to tail back to the shared list.
// Caller holds the lock.
void Pool::PutBlocks(unsigned cls, void* head, void* tail, uint32_t n) {
    ClassShared& c = shared_[cls];
    NextOf(tail) = c.free;
    c.free = head;
    outstanding_.store(outstanding_.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
}

void* Pool::AllocLarge(uint32_t size) {
    const std::size_t page = platform::PageSize();
    if (size > SIZE_MAX - kLargeHeaderSize - page) return nullptr;
    std::size_t mapSize = (size + kLargeHeaderSize + page - 1) & ~(page - 1);
    void* mem = nullptr;
    bool reused = false;
    {
        std::lock_guard<platform::Lock> lock(lock_);
        if (!Alive()) return nullptr;
        if (LargeHeader* spare = TakeSpareLarge(mapSize)) {
            mem = spare;
            mapSize = spare->mapSize;
            reused = true;
        }
    }
    if (mem == nullptr) mem = platform::MapPages(mapSize, kSegmentSize);
    if (mem == nullptr) return nullptr;
    std::lock_guard<platform::Lock> lock(lock_);
    if (!Alive() || !SetTag(mem, MakeTag(Generation(), kLargeClass))) {
        if (reused && Alive()) mappedBytes_ -= mapSize;
        platform::UnmapPages(mem, mapSize);
        return nullptr;
    }
    auto* h = static_cast<LargeHeader*>(mem);
    h->prev = nullptr;
    h->next = large_;
    h->mapSize = mapSize;
    if (large_ != nullptr) large_->prev = h;
    large_ = h;
    if (!reused) mappedBytes_ += mapSize;
    outstanding_.store(outstanding_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return static_cast<char*>(mem) + kLargeHeaderSize;
}

void Pool::FreeLarge(void* block) {
    // A large block lies just behind its header at the start of its 1 MiB
    // range. The tag covers the whole range, but the block maps only its own
    // pages of it: whatever else lies there was mapped by someone else.
    if ((reinterpret_cast<uintptr_t>(block) & (kSegmentSize - 1)) != kLargeHeaderSize) return;
    auto* h = reinterpret_cast<LargeHeader*>(static_cast<char*>(block) - kLargeHeaderSize);
    std::size_t mapSize;
    {
        std::lock_guard<platform::Lock> lock(lock_);
        // Checked again under the lock: the block's tag was read without it.
        if (!Alive() || (LookupTag(block) ^ TagBase()) != kLargeClass) return;
        if (h->prev != nullptr) h->prev->next = h->next; else large_ = h->next;
        if (h->next != nullptr) h->next->prev = h->prev;
        mapSize = h->mapSize;
        outstanding_.store(outstanding_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        // Untagged while spare: a second release of the block finds nothing.
        SetTag(h, 0);
        if (spareBytes_ + mapSize <= spareLimit_) {
            h->prev = nullptr;
            h->next = spare_;
            spare_ = h;
            spareBytes_ += mapSize;
            return;
        }
        mappedBytes_ -= mapSize;
    }
    platform::UnmapPages(h, mapSize);
}

void* Pool::Alloc(uint32_t size, unsigned cls) {
    if (InjectedFailure() || !Ensure()) return nullptr;
    if (size > kMaxSmall) return AllocLarge(size);
    ThreadCache& cache = CurrentCache();
    Bin& bin = cache.bins[firstBin_ + cls];
    if (void* block = bin.head) {  // a cache the fast path may not use now
        bin.head = NextOf(block);
        bin.SetCount(bin.Count() - 1);
        return block;
    }
    const uint32_t want = cache.shared ? 1 : classes_.batch[cls];
    uint32_t got = 0;
    void* chain;
    {
        std::lock_guard<platform::Lock> lock(lock_);
        if (!Alive()) return nullptr;
        chain = TakeBlocks(cls, want, &got);
    }
    if (chain == nullptr || cache.shared) return chain;
    bin.limit = classes_.cacheLimit[cls];
    bin.head = NextOf(chain);
    bin.SetCount(got - 1);
    return chain;
}

void Pool::Free(void* block) {
    if (block == nullptr) return;
    const uint32_t x = LookupTag(block) ^ TagBase();
    // Memory of a freed pool, of another pool, or never ours: there is
    // nothing to give back.
    if (x > kLargeClass) return;
    if (x == kLargeClass) {
        FreeLarge(block);
        return;
    }
    ThreadCache& cache = CurrentCache();
    if (cache.shared) {
        std::lock_guard<platform::Lock> lock(lock_);
        if (Alive()) PutBlocks(x, block, block, 1);
        return;
    }
    Bin& bin = cache.bins[firstBin_ + x];
    bin.limit = classes_.cacheLimit[x];
    NextOf(block) = bin.head;
    bin.head = block;
    bin.SetCount(bin.Count() + 1);
    if (bin.Count() > bin.limit) Spill(cache, x);
}

void Pool::Spill(ThreadCache& cache, unsigned cls) {
    Bin& bin = cache.bins[firstBin_ + cls];
    const uint32_t batch = classes_.batch[cls];
    void* head = bin.head;
    void* tail = head;
    for (uint32_t i = 1; i < batch; ++i) tail = NextOf(tail);
    bin.head = NextOf(tail);
    bin.SetCount(bin.Count() - batch);
    std::lock_guard<platform::Lock> lock(lock_);
    if (Alive()) PutBlocks(cls, head, tail, batch);
}

void Pool::Flush(ThreadCache& cache) {
    if (cache.shared) return;  // holds no blocks
    std::lock_guard<platform::Lock> lock(lock_);
    for (unsigned cls = 0; cls < classes_.count; ++cls) {
        Bin& bin = cache.bins[firstBin_ + cls];
        if (Alive() && bin.head != nullptr) {
            void* tail = bin.head;
            while (NextOf(tail) != nullptr) tail = NextOf(tail);
            PutBlocks(cls, bin.head, tail, bin.Count());
        }
        bin.head = nullptr;
        bin.SetCount(0);
    }
}

void Pool::Shrink() {
    std::lock_guard<platform::Lock> lock(lock_);
    if (!Alive()) return;
    // Spare large blocks go back whole. Of every free small block, the whole
    // pages behind its first word (the link that keeps it in the free list)
    // go back too.
    ReleaseSpareLarge();
    const std::size_t page = platform::PageSize();
    const auto mask = ~static_cast<std::uintptr_t>(page - 1);
    for (unsigned cls = 0; cls < classes_.count; ++cls) {
        const uint32_t size = classes_.size[cls];
        if (size < 2 * page) continue;
        for (void* b = shared_[cls].free; b != nullptr; b = NextOf(b)) {
            const auto start = reinterpret_cast<std::uintptr_t>(b);
            const std::uintptr_t first = (start + sizeof(void*) + page - 1) & mask;
            const std::uintptr_t last = (start + size) & mask;
            if (last > first) platform::DiscardPages(reinterpret_cast<void*>(first), last - first);
        }
    }
}

std::size_t Pool::LiveBlocks() {
    int64_t n;
    {
        std::lock_guard<platform::Lock> lock(lock_);
        n = outstanding_.load(std::memory_order_relaxed);
    }
    n -= static_cast<int64_t>(BlocksInBins(firstBin_, classes_.count));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t Pool::MappedBytes() {
    std::lock_guard<platform::Lock> lock(lock_);
    return mappedBytes_;
}

#endif  // ZELK_POOL_PASSTHROUGH

}  // namespace zelk::runtime
