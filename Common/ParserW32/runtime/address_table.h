// The process-wide table that says, for every 1 MiB of address space, which
// pool owns it and what size class its blocks have. Pools map their
// segments and large blocks at multiples of 1 MiB and tag each range here,
// so a block's owner is found from its address alone, without reading the
// block: memory of a pool that has been freed, of another pool, or never
// ours is recognised, and releasing it does nothing.
//
// Beside it, the window: one byte per 1 MiB over kWindowSlots MiB of address
// space, which names the thread-cache bin of a small-block segment in one
// load, for the pools' fast paths (runtime/pool.h GiveBlock). It is placed
// once, at the load step, around where the system maps memory (on 32-bit
// systems it covers everything), and a segment outside it is found through
// the table alone.
#ifndef ZELKPARSER_RUNTIME_ADDRESS_TABLE_H
#define ZELKPARSER_RUNTIME_ADDRESS_TABLE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zelk::runtime {

constexpr unsigned kSegmentShift = 20;
constexpr std::size_t kSegmentSize = std::size_t{1} << kSegmentShift;

// A tag: the owning pool's generation << 8 | the class of the range's blocks
// (kLargeClass for a large block). 0 means "not ours".
constexpr unsigned kLargeClass = 0xFF;
constexpr uint32_t MakeTag(uint32_t generation, unsigned cls) { return generation << 8 | cls; }

namespace address_table {

constexpr unsigned kAddressBits = sizeof(void*) == 8 ? 48 : 32;
constexpr unsigned kSlotBits = kAddressBits - kSegmentShift;
constexpr unsigned kLeafBits = kSlotBits < 14 ? kSlotBits : 14;
constexpr unsigned kTopBits = kSlotBits - kLeafBits;
constexpr std::size_t kLeafSlots = std::size_t{1} << kLeafBits;

struct Leaf {
    std::atomic<uint32_t> tag[kLeafSlots];
};

// Leaves are mapped as ranges get tagged; fresh pages are zero, so every slot
// starts untagged.
extern std::atomic<Leaf*> g_top[std::size_t{1} << kTopBits];

constexpr std::size_t kWindowSlots = std::size_t{1} << 16;
struct Window {
    // Set once (PlaceWindow), before the first of the bytes is; 0 until
    // then (the bytes are then all 0 too).
    std::atomic<std::uintptr_t> base;
    std::atomic<uint8_t> bin[kWindowSlots];
};
extern Window g_window;

}  // namespace address_table

// The window's byte for the range holding p: kWindowSlots or more when p
// lies outside the window (null does).
inline std::uintptr_t WindowSlot(const void* p) {
    using namespace address_table;
    return (reinterpret_cast<std::uintptr_t>(p) - g_window.base.load(std::memory_order_relaxed)) >> kSegmentShift;
}

// What the window says of the range holding p: the thread-cache bin of its
// blocks, or 0 (a large block, not ours, or outside the window).
inline unsigned WindowBin(const void* p) {
    const std::uintptr_t slot = WindowSlot(p);
    return slot < address_table::kWindowSlots ? address_table::g_window.bin[slot].load(std::memory_order_relaxed)
                                              : 0u;
}

// The tag of the range holding p; 0 for memory no pool has tagged.
inline uint32_t LookupTag(const void* p) {
    using namespace address_table;
    const auto slot = static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(p)) >> kSegmentShift;
    if ((slot >> kSlotBits) != 0) return 0;
    Leaf* leaf = g_top[slot >> kLeafBits].load(std::memory_order_acquire);
    if (leaf == nullptr) return 0;
    return leaf->tag[slot & (kLeafSlots - 1)].load(std::memory_order_relaxed);
}

// Tags the 1 MiB range at base (a multiple of kSegmentSize), and gives it
// windowBin (its blocks' bin; 0 for a large block or an untagged range) in
// the window when it lies there. False when the address is out of
// the table's reach or a leaf cannot be mapped.
bool SetTag(const void* base, uint32_t tag, unsigned windowBin = 0);

// Places the window, before any other thread can use the pools (the load
// step): a fast path that read the window's place before it was set could
// take another range's byte. When it cannot be placed then, the first small
// segment tagged places it.
void PlaceWindow();

// Unmaps the whole table and empties the window. Only when no pool exists;
// lookups afterwards find nothing, and the table grows again when ranges are
// tagged.
void ReleaseTable();

}  // namespace zelk::runtime

#endif  // ZELKPARSER_RUNTIME_ADDRESS_TABLE_H
