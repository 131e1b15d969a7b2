// Large blocks (above the small classes) that are freed and taken again:
// kept for reuse up to a bound, handed out once each, and given back by
// ShrinkMemory.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "ZelkParser.h"
#include "runtime/pools.h"

using zelk::runtime::AllocMemory;
using zelk::runtime::FreeMemory;

namespace {

constexpr uint32_t kLarge = 1000000;  // a value at the format's largest

bool Holds(const unsigned char* p, uint32_t size, unsigned char v) {
    for (uint32_t i = 0; i < size; i += 4093) {
        if (p[i] != v) return false;
    }
    return p[size - 1] == v;
}

TEST(MemoryPoolLarge, FreedBlocksServeLaterOnesWholeAndDistinct) {
    const std::size_t base = zelk::testing::LiveMemoryBlocks();
    // Several rounds of blocks of mixed large sizes, a few live at once, as
    // messages at the format's largest come and go.
    for (int round = 0; round < 6; ++round) {
        const uint32_t sizes[] = {kLarge, kLarge + 43, 300000, 2 * kLarge, kLarge - 7};
        std::vector<unsigned char*> live;
        for (uint32_t i = 0; i < 5; ++i) {
            auto* p = static_cast<unsigned char*>(AllocMemory(sizes[i]));
            ASSERT_NE(p, nullptr);
            std::memset(p, static_cast<int>(round * 8 + i + 1), sizes[i]);
            live.push_back(p);
        }
        for (uint32_t i = 0; i < 5; ++i) {
            EXPECT_TRUE(Holds(live[i], sizes[i], static_cast<unsigned char>(round * 8 + i + 1)))
                << "round " << round << ", block " << i;
        }
        for (unsigned char* p : live) FreeMemory(p);
    }
    EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), base);
}

TEST(MemoryPoolLarge, AStaleSecondReleaseDoesNotHandTheBlockOutTwice) {
    if (zelk::testing::PoolsPassThrough()) GTEST_SKIP() << "every block is its own malloc here";
    void* a = AllocMemory(kLarge);
    ASSERT_NE(a, nullptr);
    FreeMemory(a);
    FreeMemory(a);  // ignored: the block is no longer handed out
    std::set<void*> taken;
    std::vector<void*> blocks;
    for (int i = 0; i < 4; ++i) {
        void* b = AllocMemory(kLarge);
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(taken.insert(b).second) << "block handed out twice";
        blocks.push_back(b);
    }
    for (void* b : blocks) FreeMemory(b);
}

TEST(MemoryPoolLarge, SparesAreBoundedAndShrinkGivesThemBackWhileLiveBlocksStay) {
    ShrinkMemory();
    const std::size_t mapped = zelk::testing::MemoryPoolMappedBytes();
    auto* keep = static_cast<unsigned char*>(AllocMemory(kLarge));
    ASSERT_NE(keep, nullptr);
    std::memset(keep, 0x5A, kLarge);
    // Blocks of sizes too far apart to serve one another, all freed: more
    // than the pool keeps spare.
    std::vector<void*> blocks;
    for (uint32_t i = 0; i < 12; ++i) {
        void* b = AllocMemory(kLarge + i * (kLarge / 2));
        ASSERT_NE(b, nullptr);
        blocks.push_back(b);
    }
    for (void* b : blocks) FreeMemory(b);
    if (!zelk::testing::PoolsPassThrough()) {
        EXPECT_LE(zelk::testing::MemoryPoolMappedBytes(), mapped + (8u << 20) + 2 * kLarge);
    }
    ShrinkMemory();
    if (!zelk::testing::PoolsPassThrough()) {
        // Only the live block stays mapped beyond what was there before.
        EXPECT_LE(zelk::testing::MemoryPoolMappedBytes(), mapped + kLarge + 65536);
    }
    EXPECT_TRUE(Holds(keep, kLarge, 0x5A));
    auto* again = static_cast<unsigned char*>(AllocMemory(kLarge));
    ASSERT_NE(again, nullptr);
    std::memset(again, 0x33, kLarge);
    EXPECT_TRUE(Holds(again, kLarge, 0x33));
    EXPECT_TRUE(Holds(keep, kLarge, 0x5A));
    FreeMemory(again);
    FreeMemory(keep);
}

}  // namespace
