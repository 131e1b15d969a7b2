// The address table's leaves: mapped on first tag, unmapped together.
#include "runtime/address_table.h"

#include <mutex>

#include "platform/lock.h"
#include "platform/os_memory.h"

namespace zelk::runtime {

namespace address_table {
std::atomic<Leaf*> g_top[std::size_t{1} << kTopBits] = {};
}  // namespace address_table

namespace {

platform::Lock g_leafLock;  // taken to add leaves

// Rounds up to whole pages, which relies on the page size being a power of two. Mapping and
// unmapping must use this same size.
std::size_t LeafMapSize() {
    const std::size_t page = platform::PageSize();
    return (sizeof(address_table::Leaf) + page - 1) & ~(page - 1);
}

}  // namespace

bool SetTag(const void* base, uint32_t tag) {
    using namespace address_table;
    // With 14 leaf bits, base 0x12345600000 gives slot 0x123456: top entry 0x48, leaf slot 0x3456.
    const auto slot = static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(base)) >> kSegmentShift;
    if ((slot >> kSlotBits) != 0) return false;
    std::atomic<Leaf*>& entry = g_top[slot >> kLeafBits];
    Leaf* leaf = entry.load(std::memory_order_acquire);
    if (leaf == nullptr) {
        // A range without a leaf already reads as untagged, so clearing maps nothing.
        if (tag == 0) return true;
        std::lock_guard<platform::Lock> lock(g_leafLock);
        // Looked up again, as another thread may have added the leaf while this one waited for the
        // lock.
        leaf = entry.load(std::memory_order_acquire);
        if (leaf == nullptr) {
            leaf = static_cast<Leaf*>(platform::MapPages(LeafMapSize(), 0));
            if (leaf == nullptr) return false;
            // Release pairs with the acquire load in LookupTag, which takes no lock.
            entry.store(leaf, std::memory_order_release);
        }
    }
    leaf->tag[slot & (kLeafSlots - 1)].store(tag, std::memory_order_relaxed);
    return true;
}

void ReleaseTable() {
    std::lock_guard<platform::Lock> lock(g_leafLock);
    for (auto& entry : address_table::g_top) {
        // The entry is emptied before the unmapping, so later lookups find no leaf.
        address_table::Leaf* leaf = entry.exchange(nullptr, std::memory_order_acq_rel);
        if (leaf != nullptr) platform::UnmapPages(leaf, LeafMapSize());
    }
}

}  // namespace zelk::runtime
