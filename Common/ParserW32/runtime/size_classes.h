// A pool's table of size classes: what size each class's blocks have, how
// many of them a thread keeps, and how many move between a thread and the
// pool at once. MemoryPool has many classes, ParserPool one.
#ifndef ZELKPARSER_RUNTIME_SIZE_CLASSES_H
#define ZELKPARSER_RUNTIME_SIZE_CLASSES_H

#include <cstdint>

namespace zelk::runtime {

// The most classes a pool can have, and the largest small block: larger
// blocks are mapped one by one.
constexpr unsigned kMaxClasses = 52;
constexpr uint32_t kMaxSmall = 256 * 1024;

struct SizeClasses {
    unsigned count;
    uint32_t size[kMaxClasses];
    // Blocks a thread keeps per class, and blocks moved at once between a
    // thread and the pool (half the former).
    uint32_t cacheLimit[kMaxClasses];
    uint32_t batch[kMaxClasses];
};

// Blocks a thread keeps of a class: about 128 KiB worth, 1 to 256 blocks.
constexpr uint32_t CacheLimitOf(uint32_t classSize) {
    const uint32_t n = (128u * 1024u) / classSize;
    return n < 1 ? 1 : n > 256 ? 256 : n;
}

constexpr SizeClasses ClassesOfSizes(unsigned count, const uint32_t* sizes) {
    SizeClasses t{};
    t.count = count;
    for (unsigned c = 0; c < count; ++c) {
        t.size[c] = sizes[c];
        t.cacheLimit[c] = CacheLimitOf(sizes[c]);
        t.batch[c] = t.cacheLimit[c] / 2 < 1 ? 1 : t.cacheLimit[c] / 2;
    }
    return t;
}

// ---- MemoryPool's classes -----------------------------------------------------
// 16 to 128 bytes in steps of 16 (classes 0 to 7), then four classes per
// doubling up to kMaxSmall. Every class size is a multiple of 16.

constexpr unsigned kMemoryClasses = 52;

constexpr uint32_t MemoryClassSize(unsigned cls) {
    if (cls < 8) return (cls + 1) * 16;
    const unsigned group = (cls - 8) / 4;
    const unsigned step = (cls - 8) % 4;
    return (5 + step) << (group + 5);
}

// The class of a block of size bytes (size <= kMaxSmall), computed.
constexpr unsigned MemoryClassOfLarger(uint32_t size) {
    if (size <= 128) return size == 0 ? 0 : (size - 1) >> 4;
    const uint32_t v = size - 1;
    const unsigned bit = 31u - static_cast<unsigned>(__builtin_clz(v));
    return 8 + (bit - 7) * 4 + ((v >> (bit - 2)) - 4);
}

// The same from a table for the sizes most blocks have (up to 1 KiB), which
// the fast path reaches with one load: entry n serves sizes 16n - 15 to 16n.
constexpr uint32_t kClassTableLimit = 1024;
struct ClassBySixteenths {
    uint8_t cls[kClassTableLimit / 16 + 1];
    constexpr ClassBySixteenths() : cls() {
        for (uint32_t n = 0; n <= kClassTableLimit / 16; ++n) {
            cls[n] = static_cast<uint8_t>(MemoryClassOfLarger(n * 16));
        }
    }
};
inline constexpr ClassBySixteenths kClassBySixteenths{};


constexpr SizeClasses MakeMemoryClasses() {
    uint32_t sizes[kMaxClasses] = {};
    for (unsigned c = 0; c < kMemoryClasses; ++c) sizes[c] = MemoryClassSize(c);
    return ClassesOfSizes(kMemoryClasses, sizes);
}

static_assert(kMemoryClasses <= kMaxClasses, "the table holds MemoryPool's classes");
static_assert(MemoryClassOfLarger(0) == 0 && MemoryClassOfLarger(16) == 0 && MemoryClassOfLarger(17) == 1 &&
                  MemoryClassOfLarger(1024) == 19 && MemoryClassOfLarger(1025) == 20,
              "the classes of the sizes at the table's edges");
static_assert(MemoryClassSize(kMemoryClasses - 1) == kMaxSmall, "the last class is kMaxSmall");
static_assert(MemoryClassSize(8) == 160 && MemoryClassSize(11) == 256 && MemoryClassSize(12) == 320,
              "four classes per doubling");

// ---- a pool of one block size ---------------------------------------------------

// The cache line of the machines we run on. Blocks that different threads
// write all the time must not share one: a block of a class whose size is a
// multiple of it, in a segment whose blocks start on a line, shares none.
constexpr uint32_t kCacheLine = 64;
constexpr uint32_t WholeLines(uint32_t size) { return (size + kCacheLine - 1) & ~(kCacheLine - 1); }

// One class of blockSize bytes rounded up to 16.
constexpr SizeClasses FixedClass(uint32_t blockSize) {
    const uint32_t sizes[1] = {(blockSize + 15) & ~uint32_t{15}};
    return ClassesOfSizes(1, sizes);
}

}  // namespace zelk::runtime

#endif  // ZELKPARSER_RUNTIME_SIZE_CLASSES_H
