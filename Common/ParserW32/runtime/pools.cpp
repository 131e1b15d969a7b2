// The two memory pools.
//
// Layout of a pool. Small blocks (up to kMaxSmall bytes) come in size
// classes; each class is carved from 1 MiB segments that the pool maps and
// owns, one class per segment. Larger blocks are mapped one by one; a freed
// one is kept for reuse while the pool's spare large blocks stay within
// kSpareLargeBytes, and ShrinkMemory gives the spares back to the system, so a
// stream of large messages does not map and fault in fresh pages for every
// block. A pool keeps a list of its segments and of its large blocks (in use
// and spare), so freeing the pool unmaps everything at once. ParserPool is
// the same machinery with a single class, one CParser big.
//
// Speed. Each thread keeps a small cache of free blocks per class; taking and
// returning a block is a list operation on that cache, without a lock or an
// atomic read-modify-write. A cache that runs dry takes a batch from the
// pool's shared list (or carves new blocks) under the pool's own lock; one
// that grows too long gives a batch back. A thread that ends hands its cache
// back to the pools.
//
// Finding a block's pool. Segments and large blocks are mapped at multiples
// of 1 MiB, and a process-wide table indexed by address / 1 MiB holds, for
// each mapped range, a tag: the generation of the pool that owns it and the
// class of its blocks. Every pool created gets a new generation, so a block
// of a pool that has been freed (or memory the pools never gave out) is
// recognised without reading it, and releasing it does nothing. The same
// generation guards the thread caches: a cache filled from a pool that has
// been freed is dropped, not used.
//
// With ZELK_POOL_PASSTHROUGH (sanitizer builds) every block is its own
// malloc, so that the sanitizers see every overflow and report every leak
// with the stack that allocated it. Blocks still live when the pools are
// freed are then left to the leak checker.
#include "runtime/pools.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "ZelkParser.h"
#include "platform/entry.h"
#include "platform/os_memory.h"
#include "platform/thread_exit.h"

namespace {

using zelk::platform::DiscardPages;
using zelk::platform::MapPages;
using zelk::platform::PageSize;
using zelk::platform::UnmapPages;

enum Kind : unsigned { kParserKind = 0, kMemoryKind = 1, kKinds = 2 };

// ---- failure injection and block counts -------------------------------------

// Trivially constructible: costs no per-thread initialiser.
thread_local long t_failAfter = -1;

bool InjectedFailure() {
    if (t_failAfter < 0) return false;
    if (t_failAfter == 0) return true;
    --t_failAfter;
    return false;
}

// Size classes of MemoryPool (see below).
constexpr unsigned kMemoryClasses = 52;

// ---- the thread caches and their registry ------------------------------------

struct Bin {
    void* head = nullptr;
    uint32_t count = 0;
};

struct ThreadCache;

// Every thread cache in use, so that block counts can be summed on demand.
struct Registry {
    std::mutex mutex;
    ThreadCache* head = nullptr;
    // Caches of threads that have ended, for new threads to take.
    ThreadCache* spare = nullptr;
    // Counts of caches whose threads have ended.
    std::atomic<int64_t> retired[kKinds] = {};
    // Counts at the moment a pool was freed: the blocks it held are gone.
    int64_t baseline[kKinds] = {};
};
Registry g_registry;

void FlushCache(ThreadCache& cache, Kind kind);

// A thread's cache lives in memory of the pools' own, not in thread-local
// storage: only a pointer to it is thread-local. Some platforms free (or even
// re-create) thread-local storage before the destructors that run at thread
// exit are done; the cache, its counts and its place in the registry must
// outlive all of them.
struct ThreadCache {
    // Blocks handed out minus blocks given back by this thread. Only this
    // thread writes them (load and store, no read-modify-write); the sums
    // read them from other threads.
    std::atomic<int64_t> live[kKinds] = {};
    // The generation of the pool each kind's bins were filled from.
    uint32_t generation[kKinds] = {};
    Bin parserBin;
    Bin memoryBins[kMemoryClasses];
    ThreadCache* prev = nullptr;
    ThreadCache* next = nullptr;
    // True for the one cache shared by threads that have ended or could not
    // get a cache: it holds no blocks, its users go to the pools directly
    // and count into the retired totals.
    bool shared = false;

    constexpr ThreadCache() = default;
    constexpr explicit ThreadCache(bool isShared) : shared(isShared) {}

    Bin& BinOf(Kind kind, unsigned cls) { return kind == kParserKind ? parserBin : memoryBins[cls]; }

    void Count(Kind kind, int64_t delta) {
        if (shared) {
            g_registry.retired[kind].fetch_add(delta, std::memory_order_relaxed);
            return;
        }
        live[kind].store(live[kind].load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
    }
};

ThreadCache g_sharedCache{true};

// Trivially constructible: reaching it costs no per-call initialisation check.
thread_local ThreadCache* t_cache = nullptr;

// Hands a thread's cache back when the thread ends: its blocks to the pools,
// its counts to the retired totals, the cache itself to the spares.
void RetireCache(void* value) {
    auto* c = static_cast<ThreadCache*>(value);
    t_cache = &g_sharedCache;  // for whatever the thread still does after this
    FlushCache(*c, kMemoryKind);
    FlushCache(*c, kParserKind);
    std::lock_guard<std::mutex> lock(g_registry.mutex);
    for (unsigned k = 0; k < kKinds; ++k) {
        g_registry.retired[k].fetch_add(c->live[k].load(std::memory_order_relaxed),
                                        std::memory_order_relaxed);
    }
    if (c->prev != nullptr) c->prev->next = c->next; else g_registry.head = c->next;
    if (c->next != nullptr) c->next->prev = c->prev;
    c->~ThreadCache();
    new (c) ThreadCache();
    c->next = g_registry.spare;
    g_registry.spare = c;
}

// The calling thread's first use of the pools: a cache for it. Without one
// (no memory, or no call at thread exit to be had) the thread works through
// the shared cache.
ThreadCache* AttachCache() {
    ThreadCache* c;
    {
        std::lock_guard<std::mutex> lock(g_registry.mutex);
        c = g_registry.spare;
        if (c != nullptr) {
            g_registry.spare = c->next;
            c->next = nullptr;
        } else {
            const std::size_t page = zelk::platform::PageSize();
            void* mem = zelk::platform::MapPages((sizeof(ThreadCache) + page - 1) & ~(page - 1), 0);
            if (mem == nullptr) return &g_sharedCache;
            c = new (mem) ThreadCache();
        }
        if (!zelk::platform::CallAtThreadExit(&RetireCache, c)) {
            c->next = g_registry.spare;
            g_registry.spare = c;
            return &g_sharedCache;
        }
        c->next = g_registry.head;
        if (c->next != nullptr) c->next->prev = c;
        g_registry.head = c;
    }
    t_cache = c;
    return c;
}

inline ThreadCache& Cache() {
    ThreadCache* c = t_cache;
    return c != nullptr ? *c : *AttachCache();
}

int64_t SumLive(Kind kind) {
    // Caller holds g_registry.mutex.
    int64_t sum = g_registry.retired[kind].load(std::memory_order_relaxed);
    for (ThreadCache* c = g_registry.head; c != nullptr; c = c->next) {
        sum += c->live[kind].load(std::memory_order_relaxed);
    }
    return sum;
}

std::size_t LiveBlocks(Kind kind) {
    std::lock_guard<std::mutex> lock(g_registry.mutex);
    const int64_t live = SumLive(kind) - g_registry.baseline[kind];
    return live > 0 ? static_cast<std::size_t>(live) : 0;
}

}  // namespace

#if defined(ZELK_POOL_PASSTHROUGH)

// ============================================================================
// Pass-through: one malloc per block.
// ============================================================================

namespace {

void FlushCache(ThreadCache&, Kind) {}

void* PassAlloc(Kind kind, std::size_t size) {
    if (InjectedFailure()) return nullptr;
    // Parser blocks come zero-filled, as fresh pool memory does.
    void* block = kind == kParserKind ? std::calloc(1, size) : std::malloc(size != 0 ? size : 1);
    if (block != nullptr) Cache().Count(kind, +1);
    return block;
}

void PassFree(Kind kind, void* block) {
    if (block == nullptr) return;
    Cache().Count(kind, -1);
    std::free(block);
}

}  // namespace

void* AllocMemory(uint32_t size) { return PassAlloc(kMemoryKind, size); }
void FreeMemory(void* block) { PassFree(kMemoryKind, block); }

namespace zelk::runtime {

void* AllocParserBlock() { return PassAlloc(kParserKind, sizeof(CParser)); }
void FreeParserBlock(void* block) { PassFree(kParserKind, block); }
void ShrinkMemoryPool() {}
void AttachProcess() {}
void DetachProcess() { zelk::platform::StopThreadExitCalls(); }

}  // namespace zelk::runtime

namespace zelk::testing {
bool PoolsPassThrough() { return true; }
std::size_t MemoryPoolMappedBytes() { return 0; }
}  // namespace zelk::testing

#else  // pooled

// ============================================================================
// The pooled allocator.
// ============================================================================

namespace {

constexpr unsigned kSegmentShift = 20;
constexpr std::size_t kSegmentSize = std::size_t{1} << kSegmentShift;
// Room at the start of a segment for its header, keeping blocks 64-aligned.
constexpr std::size_t kSegmentHeaderSize = 64;
// Room in front of a large block for its header, keeping it 32-aligned.
constexpr std::size_t kLargeHeaderSize = 32;
constexpr unsigned kLargeClass = 0xFF;
// Freed large blocks kept for reuse, per pool: enough for the blocks of a
// few messages at the format's largest (a value, or an enciphered body and
// its plain copy, of about 1 MB each).
constexpr std::size_t kSpareLargeBytes = 8u << 20;

// ---- size classes -----------------------------------------------------------

constexpr uint32_t kMaxSmall = 256 * 1024;
// Classes 0..7: 16 to 128 bytes in steps of 16; then four classes per
// doubling up to kMaxSmall. Every class size is a multiple of 16.
constexpr unsigned kMaxClasses = kMemoryClasses;

#if !defined(__GNUC__)
constexpr unsigned HighestBit(uint32_t v) {
    unsigned bit = 0;
    while (v >>= 1) ++bit;
    return bit;
}
#endif

inline unsigned MemoryClassOf(uint32_t size) {
    if (size <= 128) return size == 0 ? 0 : (size - 1) >> 4;
    const uint32_t v = size - 1;
#if defined(__GNUC__)
    const unsigned bit = 31u - static_cast<unsigned>(__builtin_clz(v));
#else
    const unsigned bit = HighestBit(v);
#endif
    const unsigned shift = bit - 2;
    return 8 + (bit - 7) * 4 + ((v >> shift) - 4);
}

constexpr uint32_t MemoryClassSize(unsigned cls) {
    if (cls < 8) return (cls + 1) * 16;
    const unsigned group = (cls - 8) / 4;
    const unsigned step = (cls - 8) % 4;
    return (5 + step) << (group + 5);
}

static_assert(MemoryClassSize(kMemoryClasses - 1) == kMaxSmall, "the last class is kMaxSmall");
static_assert(MemoryClassSize(8) == 160 && MemoryClassSize(11) == 256 && MemoryClassSize(12) == 320,
              "four classes per doubling");

constexpr uint32_t kParserBlockSize = (sizeof(CParser) + 15) & ~static_cast<uint32_t>(15);

uint32_t ClassSize(Kind kind, unsigned cls) {
    return kind == kParserKind ? kParserBlockSize : MemoryClassSize(cls);
}

// Blocks a thread keeps per class: about 128 KiB worth, 1 to 256 blocks.
constexpr uint32_t CacheLimitOf(uint32_t classSize) {
    const uint32_t n = (128u * 1024u) / classSize;
    return n < 1 ? 1 : n > 256 ? 256 : n;
}

// The limits in a table: the free path would otherwise divide.
struct CacheLimits {
    uint32_t memory[kMemoryClasses];
    constexpr CacheLimits() : memory() {
        for (unsigned cls = 0; cls < kMemoryClasses; ++cls) memory[cls] = CacheLimitOf(MemoryClassSize(cls));
    }
};
constexpr CacheLimits kCacheLimits{};

inline uint32_t CacheLimit(Kind kind, unsigned cls) {
    return kind == kParserKind ? CacheLimitOf(kParserBlockSize) : kCacheLimits.memory[cls];
}
// Blocks moved between a cache and its pool at once.
inline uint32_t BatchOf(Kind kind, unsigned cls) {
    const uint32_t n = CacheLimit(kind, cls) / 2;
    return n < 1 ? 1 : n;
}

// A free block holds the link to the next one in its first word.
inline void*& NextOf(void* block) { return *static_cast<void**>(block); }

// ---- the address table --------------------------------------------------------

// A tag: generation << 8 | class. 0 means "not ours".
constexpr uint32_t MakeTag(uint32_t generation, unsigned cls) { return generation << 8 | cls; }
constexpr uint32_t TagGeneration(uint32_t tag) { return tag >> 8; }
constexpr unsigned TagClass(uint32_t tag) { return tag & 0xFF; }

constexpr unsigned kAddressBits = sizeof(void*) == 8 ? 48 : 32;
constexpr unsigned kSlotBits = kAddressBits - kSegmentShift;
constexpr unsigned kLeafBits = kSlotBits < 14 ? kSlotBits : 14;
constexpr unsigned kTopBits = kSlotBits - kLeafBits;
constexpr std::size_t kLeafSlots = std::size_t{1} << kLeafBits;

struct Leaf {
    std::atomic<uint32_t> tag[kLeafSlots];
};

struct AddressTable {
    std::mutex mutex;  // taken to add leaves
    std::atomic<Leaf*> top[std::size_t{1} << kTopBits] = {};
};
AddressTable g_table;

std::size_t LeafMapSize() {
    const std::size_t page = PageSize();
    return (sizeof(Leaf) + page - 1) & ~(page - 1);
}

inline uint32_t LookupTag(const void* p) {
    const auto slot = static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(p)) >> kSegmentShift;
    if ((slot >> kSlotBits) != 0) return 0;
    Leaf* leaf = g_table.top[slot >> kLeafBits].load(std::memory_order_acquire);
    if (leaf == nullptr) return 0;
    return leaf->tag[slot & (kLeafSlots - 1)].load(std::memory_order_relaxed);
}

// Tags the 1 MiB range at base (a multiple of kSegmentSize). False when the
// address is out of the table's reach or a leaf cannot be mapped.
bool SetTag(const void* base, uint32_t tag) {
    const auto slot = static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(base)) >> kSegmentShift;
    if ((slot >> kSlotBits) != 0) return false;
    std::atomic<Leaf*>& entry = g_table.top[slot >> kLeafBits];
    Leaf* leaf = entry.load(std::memory_order_acquire);
    if (leaf == nullptr) {
        if (tag == 0) return true;
        std::lock_guard<std::mutex> lock(g_table.mutex);
        leaf = entry.load(std::memory_order_acquire);
        if (leaf == nullptr) {
            // Fresh pages are zero: every slot starts untagged.
            leaf = static_cast<Leaf*>(MapPages(LeafMapSize(), 0));
            if (leaf == nullptr) return false;
            entry.store(leaf, std::memory_order_release);
        }
    }
    leaf->tag[slot & (kLeafSlots - 1)].store(tag, std::memory_order_relaxed);
    return true;
}

// Unmaps the whole table. Only when no pool exists; lookups afterwards find
// nothing, and the table grows again when a pool is created.
void ReleaseTable() {
    std::lock_guard<std::mutex> lock(g_table.mutex);
    for (auto& entry : g_table.top) {
        Leaf* leaf = entry.exchange(nullptr, std::memory_order_acq_rel);
        if (leaf != nullptr) UnmapPages(leaf, LeafMapSize());
    }
}

// ---- pools ------------------------------------------------------------------

struct SegmentHeader {
    SegmentHeader* next;
};

struct LargeHeader {
    LargeHeader* prev;
    LargeHeader* next;
    std::size_t mapSize;
};
static_assert(sizeof(LargeHeader) <= kLargeHeaderSize, "large header fits");

struct ClassShared {
    void* free = nullptr;       // blocks given back, linked through their first word
    char* carve = nullptr;      // untouched rest of the class's newest segment
    char* carveEnd = nullptr;
};

struct Pool {
    std::mutex mutex;
    // Non-zero while the pool exists; read without the lock by the fast paths.
    std::atomic<uint32_t> generation{0};
    ClassShared classes[kMaxClasses];
    SegmentHeader* segments = nullptr;
    LargeHeader* large = nullptr;
    // Freed large blocks, untagged, linked through next; their mapped bytes.
    LargeHeader* spare = nullptr;
    std::size_t spareBytes = 0;
    std::size_t mappedBytes = 0;  // segments and large blocks (spares too) together
};

// Static, never destroyed: a thread that races with unloading finds a pool
// without generation, never a destroyed mutex.
Pool g_pools[kKinds];
std::mutex g_createMutex;
uint32_t g_lastGeneration = 0;  // under g_createMutex

unsigned ClassCount(Kind kind) { return kind == kParserKind ? 1 : kMemoryClasses; }

// Empties the pool's lists and counts (what they held is unmapped or was
// never there). Caller holds the pool's lock.
void ForgetContents(Pool& pool) {
    for (auto& c : pool.classes) c = ClassShared{};
    pool.segments = nullptr;
    pool.large = nullptr;
    pool.spare = nullptr;
    pool.spareBytes = 0;
    pool.mappedBytes = 0;
}

// The pool's generation, creating the pool when it is missing. Two threads
// finding it missing at once create it once.
uint32_t EnsurePool(Kind kind) {
    Pool& pool = g_pools[kind];
    uint32_t generation = pool.generation.load(std::memory_order_acquire);
    if (generation != 0) return generation;
    std::lock_guard<std::mutex> create(g_createMutex);
    generation = pool.generation.load(std::memory_order_acquire);
    if (generation != 0) return generation;
    g_lastGeneration = (g_lastGeneration + 1) & 0xFFFFFFu;
    if (g_lastGeneration == 0) g_lastGeneration = 1;
    std::lock_guard<std::mutex> lock(pool.mutex);
    ForgetContents(pool);
    pool.generation.store(g_lastGeneration, std::memory_order_release);
    return g_lastGeneration;
}

// Unmaps the pool's spare large blocks. Caller holds the pool's lock.
void ReleaseSpareLarge(Pool& pool) {
    for (LargeHeader* h = pool.spare; h != nullptr;) {
        LargeHeader* next = h->next;
        pool.mappedBytes -= h->mapSize;
        UnmapPages(h, h->mapSize);
        h = next;
    }
    pool.spare = nullptr;
    pool.spareBytes = 0;
}

// Takes the smallest spare block of at least mapSize bytes that wastes less
// than a quarter of itself, or null. Caller holds the pool's lock.
LargeHeader* TakeSpareLarge(Pool& pool, std::size_t mapSize) {
    LargeHeader** best = nullptr;
    for (LargeHeader** at = &pool.spare; *at != nullptr; at = &(*at)->next) {
        const std::size_t size = (*at)->mapSize;
        if (size >= mapSize && size - mapSize <= size / 4 && (best == nullptr || size < (*best)->mapSize)) {
            best = at;
        }
    }
    if (best == nullptr) return nullptr;
    LargeHeader* h = *best;
    *best = h->next;
    pool.spareBytes -= h->mapSize;
    return h;
}

// Frees the pool with every block in it. Caller holds g_createMutex.
void FreePool(Kind kind) {
    Pool& pool = g_pools[kind];
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.generation.load(std::memory_order_relaxed) == 0) return;
    pool.generation.store(0, std::memory_order_release);
    for (SegmentHeader* s = pool.segments; s != nullptr;) {
        SegmentHeader* next = s->next;
        SetTag(s, 0);
        UnmapPages(s, kSegmentSize);
        s = next;
    }
    for (LargeHeader* h = pool.large; h != nullptr;) {
        LargeHeader* next = h->next;
        SetTag(h, 0);
        UnmapPages(h, h->mapSize);
        h = next;
    }
    ReleaseSpareLarge(pool);
    ForgetContents(pool);
}

// Takes up to `want` blocks of class cls for a cache: from the shared list,
// then carved from the class's segment, mapping a new one when needed.
// Returns the chain (null-terminated) and its length in *got. Caller holds
// the pool's lock and has checked its generation.
void* TakeBlocks(Pool& pool, uint32_t generation, Kind kind, unsigned cls, uint32_t want,
                 uint32_t* got) {
    ClassShared& c = pool.classes[cls];
    const uint32_t size = ClassSize(kind, cls);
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
            void* mem = MapPages(kSegmentSize, kSegmentSize);
            if (mem == nullptr) break;
            if (!SetTag(mem, MakeTag(generation, cls))) {
                UnmapPages(mem, kSegmentSize);
                break;
            }
            auto* segment = static_cast<SegmentHeader*>(mem);
            segment->next = pool.segments;
            pool.segments = segment;
            pool.mappedBytes += kSegmentSize;
            c.carve = static_cast<char*>(mem) + kSegmentHeaderSize;
            c.carveEnd = static_cast<char*>(mem) + kSegmentSize;
        }
        void* block = c.carve;
        c.carve += size;
        NextOf(block) = head;
        head = block;
        ++n;
    }
    *got = n;
    return head;
}

// Gives a chain of n blocks ending at tail back to the shared list.
void PutBlocks(Pool& pool, unsigned cls, void* head, void* tail) {
    ClassShared& c = pool.classes[cls];
    NextOf(tail) = c.free;
    c.free = head;
}

// Makes the cache's bins of this kind belong to the pool's current
// generation, dropping bins filled from a pool that has been freed: their
// memory is gone, so they are forgotten, not walked.
inline void SyncCache(ThreadCache& cache, Kind kind, uint32_t generation) {
    if (cache.generation[kind] == generation) return;
    for (unsigned cls = 0; cls < ClassCount(kind); ++cls) cache.BinOf(kind, cls) = Bin{};
    cache.generation[kind] = generation;
}

// Gives back every cached block of this kind (thread exit, shrinking).
void FlushCache(ThreadCache& cache, Kind kind) {
    if (cache.shared) return;  // holds no blocks
    Pool& pool = g_pools[kind];
    std::lock_guard<std::mutex> lock(pool.mutex);
    const uint32_t generation = pool.generation.load(std::memory_order_relaxed);
    const bool current = generation != 0 && cache.generation[kind] == generation;
    for (unsigned cls = 0; cls < ClassCount(kind); ++cls) {
        Bin& bin = cache.BinOf(kind, cls);
        if (current && bin.head != nullptr) {
            void* tail = bin.head;
            while (NextOf(tail) != nullptr) tail = NextOf(tail);
            PutBlocks(pool, cls, bin.head, tail);
        }
        bin = Bin{};
    }
}

// Counts the blocks of a freed pool as gone.
void ForgetLiveBlocks(Kind kind) {
    std::lock_guard<std::mutex> lock(g_registry.mutex);
    g_registry.baseline[kind] = SumLive(kind);
}

void* AllocLarge(Kind kind, uint32_t generation, uint32_t size) {
    const std::size_t page = PageSize();
    if (size > SIZE_MAX - kLargeHeaderSize - page) return nullptr;
    std::size_t mapSize = (size + kLargeHeaderSize + page - 1) & ~(page - 1);
    Pool& pool = g_pools[kind];
    void* mem = nullptr;
    bool reused = false;
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        if (pool.generation.load(std::memory_order_relaxed) != generation) return nullptr;
        if (LargeHeader* spare = TakeSpareLarge(pool, mapSize)) {
            mem = spare;
            mapSize = spare->mapSize;
            reused = true;
        }
    }
    if (mem == nullptr) mem = MapPages(mapSize, kSegmentSize);
    if (mem == nullptr) return nullptr;
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        if (pool.generation.load(std::memory_order_relaxed) != generation ||
            !SetTag(mem, MakeTag(generation, kLargeClass))) {
            UnmapPages(mem, mapSize);
            return nullptr;
        }
        auto* h = static_cast<LargeHeader*>(mem);
        h->prev = nullptr;
        h->next = pool.large;
        h->mapSize = mapSize;
        if (pool.large != nullptr) pool.large->prev = h;
        pool.large = h;
        if (!reused) pool.mappedBytes += mapSize;
    }
    return static_cast<char*>(mem) + kLargeHeaderSize;
}

void FreeLarge(Kind kind, uint32_t generation, void* block) {
    auto* h = reinterpret_cast<LargeHeader*>(static_cast<char*>(block) - kLargeHeaderSize);
    Pool& pool = g_pools[kind];
    std::size_t mapSize;
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        if (pool.generation.load(std::memory_order_relaxed) != generation) return;
        if (h->prev != nullptr) h->prev->next = h->next; else pool.large = h->next;
        if (h->next != nullptr) h->next->prev = h->prev;
        mapSize = h->mapSize;
        // Untagged while spare: a second release of the block finds nothing.
        SetTag(h, 0);
        if (pool.spareBytes + mapSize <= kSpareLargeBytes) {
            h->prev = nullptr;
            h->next = pool.spare;
            pool.spare = h;
            pool.spareBytes += mapSize;
            return;
        }
        pool.mappedBytes -= mapSize;
    }
    UnmapPages(h, mapSize);
}

// The slow half of taking a small block: the cache is empty. Refills the bin
// with a batch and returns one block, or null. The shared cache takes one
// block and keeps none.
void* Refill(ThreadCache& cache, Kind kind, unsigned cls, uint32_t generation) {
    Pool& pool = g_pools[kind];
    const uint32_t want = cache.shared ? 1 : BatchOf(kind, cls);
    uint32_t got = 0;
    void* chain;
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        if (pool.generation.load(std::memory_order_relaxed) != generation) return nullptr;
        chain = TakeBlocks(pool, generation, kind, cls, want, &got);
    }
    if (chain == nullptr || cache.shared) return chain;
    Bin& bin = cache.BinOf(kind, cls);
    bin.head = NextOf(chain);
    bin.count = got - 1;
    return chain;
}

// The slow half of giving a small block back: the bin is over its limit, so
// a batch from its front goes back to the pool.
void Spill(ThreadCache& cache, Kind kind, unsigned cls, uint32_t generation) {
    Bin& bin = cache.BinOf(kind, cls);
    const uint32_t batch = BatchOf(kind, cls);
    void* head = bin.head;
    void* tail = head;
    for (uint32_t i = 1; i < batch; ++i) tail = NextOf(tail);
    bin.head = NextOf(tail);
    bin.count -= batch;
    Pool& pool = g_pools[kind];
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.generation.load(std::memory_order_relaxed) != generation) return;
    PutBlocks(pool, cls, head, tail);
}

// A block straight back to the pool, for the shared cache.
void PutOne(Kind kind, unsigned cls, uint32_t generation, void* block) {
    Pool& pool = g_pools[kind];
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.generation.load(std::memory_order_relaxed) != generation) return;
    PutBlocks(pool, cls, block, block);
}

inline void* PoolAlloc(Kind kind, uint32_t size) {
    if (InjectedFailure()) return nullptr;
    uint32_t generation = g_pools[kind].generation.load(std::memory_order_acquire);
    if (generation == 0) generation = EnsurePool(kind);
    ThreadCache& cache = Cache();
    void* block;
    if (size > kMaxSmall) {
        block = AllocLarge(kind, generation, size);
    } else {
        const unsigned cls = kind == kParserKind ? 0 : MemoryClassOf(size);
        if (cache.shared) {
            block = Refill(cache, kind, cls, generation);
        } else {
            SyncCache(cache, kind, generation);
            Bin& bin = cache.BinOf(kind, cls);
            block = bin.head;
            if (block != nullptr) {
                bin.head = NextOf(block);
                --bin.count;
            } else {
                block = Refill(cache, kind, cls, generation);
            }
        }
    }
    if (block != nullptr) cache.Count(kind, +1);
    return block;
}

inline void PoolFree(Kind kind, void* block) {
    if (block == nullptr) return;
    const uint32_t tag = LookupTag(block);
    const uint32_t generation = g_pools[kind].generation.load(std::memory_order_acquire);
    // Not a block of this pool as it now stands: memory of a freed pool, of
    // the other pool, or never ours. There is nothing to give back.
    if (generation == 0 || TagGeneration(tag) != generation) return;
    ThreadCache& cache = Cache();
    const unsigned cls = TagClass(tag);
    if (cls == kLargeClass) {
        FreeLarge(kind, generation, block);
    } else if (cache.shared) {
        PutOne(kind, cls, generation, block);
    } else {
        SyncCache(cache, kind, generation);
        Bin& bin = cache.BinOf(kind, cls);
        NextOf(block) = bin.head;
        bin.head = block;
        if (++bin.count > CacheLimit(kind, cls)) Spill(cache, kind, cls, generation);
    }
    cache.Count(kind, -1);
}

}  // namespace

void* AllocMemory(uint32_t size) { return PoolAlloc(kMemoryKind, size); }
void FreeMemory(void* block) { PoolFree(kMemoryKind, block); }

namespace zelk::runtime {

void* AllocParserBlock() { return PoolAlloc(kParserKind, kParserBlockSize); }
void FreeParserBlock(void* block) { PoolFree(kParserKind, block); }

void ShrinkMemoryPool() {
    if (t_cache != nullptr) FlushCache(*t_cache, kMemoryKind);
    Pool& pool = g_pools[kMemoryKind];
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.generation.load(std::memory_order_relaxed) == 0) return;
    // Spare large blocks go back whole. Of every free small block, the whole
    // pages behind its first word (the link that keeps it in the free list)
    // go back too.
    ReleaseSpareLarge(pool);
    const std::size_t page = PageSize();
    const auto mask = ~static_cast<std::uintptr_t>(page - 1);
    for (unsigned cls = 0; cls < kMemoryClasses; ++cls) {
        const uint32_t size = MemoryClassSize(cls);
        if (size < 2 * page) continue;
        for (void* b = pool.classes[cls].free; b != nullptr; b = NextOf(b)) {
            const auto start = reinterpret_cast<std::uintptr_t>(b);
            const std::uintptr_t first = (start + sizeof(void*) + page - 1) & mask;
            const std::uintptr_t last = (start + size) & mask;
            if (last > first) DiscardPages(reinterpret_cast<void*>(first), last - first);
        }
    }
}

void AttachProcess() {
    EnsurePool(kParserKind);
    EnsurePool(kMemoryKind);
}

void DetachProcess() {
    std::lock_guard<std::mutex> create(g_createMutex);
    FreePool(kMemoryKind);
    ForgetLiveBlocks(kMemoryKind);
    FreePool(kParserKind);
    ForgetLiveBlocks(kParserKind);
    // What the pools still hold of their own: the address table, and the
    // calls at thread exit, which must not reach code that is unloaded.
    ReleaseTable();
    zelk::platform::StopThreadExitCalls();
}

}  // namespace zelk::runtime

namespace zelk::testing {
bool PoolsPassThrough() { return false; }

std::size_t MemoryPoolMappedBytes() {
    Pool& pool = g_pools[kMemoryKind];
    std::lock_guard<std::mutex> lock(pool.mutex);
    return pool.mappedBytes;
}
}  // namespace zelk::testing

#endif  // ZELK_POOL_PASSTHROUGH

namespace zelk::testing {

std::size_t LiveMemoryBlocks() { return LiveBlocks(kMemoryKind); }
std::size_t LiveParserBlocks() { return LiveBlocks(kParserKind); }
void FailAllocationsAfter(long successes) { t_failAfter = successes; }

}  // namespace zelk::testing

namespace zelk::platform {

void OnLibraryLoad() { zelk::runtime::AttachProcess(); }
void OnLibraryUnload() { zelk::runtime::DetachProcess(); }

}  // namespace zelk::platform
