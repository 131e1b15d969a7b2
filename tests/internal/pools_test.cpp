// The memory pools.
#include <gtest/gtest.h>

#include "runtime/pools.h"

TEST(MemoryPool, BlocksAreCounted) {
    std::size_t before = zelk::testing::LiveMemoryBlocks();
    void* b = AllocMemory(100);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), before + 1);
    FreeMemory(b);
    FreeMemory(nullptr);
    EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), before);
}
