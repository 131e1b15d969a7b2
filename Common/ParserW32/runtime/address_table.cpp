// The address table's leaves: mapped on first tag, unmapped together.
#include "runtime/address_table.h"

#include <mutex>

#include "platform/lock.h"
#include "platform/os_memory.h"

namespace zelk::runtime {

namespace address_table {
std::atomic<Leaf*> g_top[std::size_t{1} << kTopBits] = {};
Window g_window = {};
}  // namespace address_table

namespace {

platform::Lock g_leafLock;  // taken to add leaves and to write the window

// Rounds up to whole pages, which relies on the page size being a power of two. Mapping and
// unmapping must use this same size.
std::size_t LeafMapSize() {
    const std::size_t page = platform::PageSize();
    return (sizeof(address_table::Leaf) + page - 1) & ~(page - 1);
}

}  // namespace

namespace {

bool g_windowPlaced = false;  // under g_leafLock

// Puts the window's middle at address. Caller holds g_leafLock.
void PlaceWindowAt(std::uintptr_t address) {
    using namespace address_table;
    constexpr uint64_t below = uint64_t{kWindowSlots / 2} << kSegmentShift;  // all of a 32-bit space
    g_window.base.store(address > below ? static_cast<std::uintptr_t>(address - below) : 0,
                        std::memory_order_relaxed);
    g_windowPlaced = true;
}

// Gives the range at base its byte in the window. Ranges are tagged seldom
// (a segment or large block mapped or unmapped), so this takes the lock.
void SetWindowBin(const void* base, unsigned windowBin) {
    using namespace address_table;
    const auto address = reinterpret_cast<std::uintptr_t>(base);
    std::lock_guard<platform::Lock> lock(g_leafLock);
    if (!g_windowPlaced) {
        if (windowBin == 0) return;  // the window is all zero yet
        PlaceWindowAt(address);      // PlaceWindow could not probe
    }
    const std::uintptr_t slot = (address - g_window.base.load(std::memory_order_relaxed)) >> kSegmentShift;
    if (slot < kWindowSlots) g_window.bin[slot].store(static_cast<uint8_t>(windowBin), std::memory_order_relaxed);
}

}  // namespace

void PlaceWindow() {
    {
        std::lock_guard<platform::Lock> lock(g_leafLock);
        if (g_windowPlaced) return;
    }
    // Where the system maps a page now is where the pools' segments will
    // come, on either side of it.
    const std::size_t page = platform::PageSize();
    void* probe = platform::MapPages(page, 0);
    if (probe == nullptr) return;
    {
        std::lock_guard<platform::Lock> lock(g_leafLock);
        if (!g_windowPlaced) PlaceWindowAt(reinterpret_cast<std::uintptr_t>(probe));
    }
    platform::UnmapPages(probe, page);
}

bool SetTag(const void* base, uint32_t tag, unsigned windowBin) {
    using namespace address_table;
    const auto slot = static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(base)) >> kSegmentShift;
    if ((slot >> kSlotBits) != 0) return false;
    std::atomic<Leaf*>& entry = g_top[slot >> kLeafBits];
    Leaf* leaf = entry.load(std::memory_order_acquire);
    if (leaf == nullptr) {
        if (tag == 0) {
            SetWindowBin(base, 0);
            return true;
        }
        std::lock_guard<platform::Lock> lock(g_leafLock);
        leaf = entry.load(std::memory_order_acquire);
        if (leaf == nullptr) {
            leaf = static_cast<Leaf*>(platform::MapPages(LeafMapSize(), 0));
            if (leaf == nullptr) return false;
            entry.store(leaf, std::memory_order_release);
        }
    }
    leaf->tag[slot & (kLeafSlots - 1)].store(tag, std::memory_order_relaxed);
    SetWindowBin(base, tag != 0 ? windowBin : 0);
    return true;
}

void ReleaseTable() {
    std::lock_guard<platform::Lock> lock(g_leafLock);
    // The window stays where it is: only its bytes go.
    for (auto& bin : address_table::g_window.bin) bin.store(0, std::memory_order_relaxed);
    for (auto& entry : address_table::g_top) {
        address_table::Leaf* leaf = entry.exchange(nullptr, std::memory_order_acq_rel);
        if (leaf != nullptr) platform::UnmapPages(leaf, LeafMapSize());
    }
}

}  // namespace zelk::runtime
