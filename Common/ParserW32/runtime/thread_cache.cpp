// The thread caches: attached on a thread's first use of the pools, handed
// back at its end, and registered meanwhile, so that block counts can sum
// them and freeing a pool can empty them.
#include "runtime/thread_cache.h"

#include <mutex>
#include <new>

#include "platform/lock.h"
#include "platform/os_memory.h"
#include "platform/thread_exit.h"
#include "runtime/pool.h"

namespace zelk::runtime {

namespace {

struct Registry {
    platform::Lock lock;
    ThreadCache* head = nullptr;  // every cache in use
    // Caches of threads that have ended, for new threads to take.
    ThreadCache* spare = nullptr;
};
Registry g_registry;

ThreadCache g_sharedCache{{}, nullptr, nullptr, true};

void Use(ThreadCache* cache) {
    t_thread.cache = cache;
    t_thread.fast = cache->shared || t_thread.failAfter >= 0 ? &g_noFastCache : cache;
}

// Hands a thread's cache back when the thread ends: its blocks to the pools,
// the cache itself to the spares.
void RetireCache(void* value) {
    auto* c = static_cast<ThreadCache*>(value);
    Use(&g_sharedCache);  // for whatever the thread still does after this
    FlushEveryPool(*c);
    std::lock_guard<platform::Lock> lock(g_registry.lock);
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
    std::lock_guard<platform::Lock> lock(g_registry.lock);
    ThreadCache* c = g_registry.spare;
    if (c != nullptr) {
        g_registry.spare = c->next;
        c->next = nullptr;
    } else {
        const std::size_t page = platform::PageSize();
        void* mem = platform::MapPages((sizeof(ThreadCache) + page - 1) & ~(page - 1), 0);
        if (mem == nullptr) return &g_sharedCache;
        c = new (mem) ThreadCache();
    }
    if (!platform::CallAtThreadExit(&RetireCache, c)) {
        c->next = g_registry.spare;
        g_registry.spare = c;
        return &g_sharedCache;
    }
    c->next = g_registry.head;
    if (c->next != nullptr) c->next->prev = c;
    g_registry.head = c;
    return c;
}

}  // namespace

ThreadCache& CurrentCache() {
    if (t_thread.cache == nullptr) Use(AttachCache());
    return *t_thread.cache;
}

void SetFailAfter(long successes) {
    t_thread.failAfter = successes;
    if (t_thread.cache != nullptr) Use(t_thread.cache);
}

bool InjectedFailure() {
    if (t_thread.failAfter < 0) return false;
    if (t_thread.failAfter == 0) return true;
    --t_thread.failAfter;
    return false;
}

void ForgetBins(unsigned first, unsigned count) {
    std::lock_guard<platform::Lock> lock(g_registry.lock);
    for (ThreadCache* c = g_registry.head; c != nullptr; c = c->next) {
        for (unsigned b = first; b < first + count; ++b) {
            c->bins[b].head = nullptr;
            c->bins[b].SetCount(0);
        }
    }
}

uint64_t BlocksInBins(unsigned first, unsigned count) {
    std::lock_guard<platform::Lock> lock(g_registry.lock);
    uint64_t n = 0;
    for (ThreadCache* c = g_registry.head; c != nullptr; c = c->next) {
        for (unsigned b = first; b < first + count; ++b) n += c->bins[b].Count();
    }
    return n;
}

}  // namespace zelk::runtime
