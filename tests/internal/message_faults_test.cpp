// The message object when blocks cannot be had, and block accounting across
// its lifecycle operations.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ZelkParser.h"
#include "runtime/pools.h"

namespace {

// Runs the message object against an allocator told to give out a set number of blocks and then
// refuse. The scope arms that budget on entry and lifts it with -1 on exit, so it has to close
// before a test can allocate normally again. The tests read the outcome back through the parameter
// count, types and values, and through the number of live memory blocks. That number leaves out
// the parser objects, which come from a pool with its own count.
struct AllocationFailureScope {
    explicit AllocationFailureScope(long successes) { zelk::testing::FailAllocationsAfter(successes); }
    ~AllocationFailureScope() { zelk::testing::FailAllocationsAfter(-1); }
};

TEST(MessageFaults, AnAddWhoseBlockCannotBeHadLeavesTheMessageUnchanged) {
    const unsigned char bytes[] = {1, 2, 3};
    GUID g{1, 2, 3, {4}};
    const std::vector<std::pair<const char*, std::function<void(CParser&)>>> adds = {
        {"data", [&](CParser& p) { p.AddDataParam(1, bytes, sizeof bytes); }},
        {"str", [](CParser& p) { p.AddStrParam(1, "abc"); }},
        {"guid", [&](CParser& p) { p.AddGuidParam(1, g); }},
        {"file", [](CParser& p) { p.AddFileParam(1, "name"); }},
        {"variant", [](CParser& p) {
             VARIANT v;
             VariantInit(&v);
             v.vt = VT_I4;
             p.AddVariantParam(1, &v);
         }},
    };
    for (const auto& [name, add] : adds) {
        CParser* p = AllocParser();
        ASSERT_NE(p, nullptr);
        p->AddByteParam(9, 9);
        // Taken after parameter 9 is in place, so the later comparison sees only what the failed
        // add took or failed to give back.
        std::size_t before = zelk::testing::LiveMemoryBlocks();
        {
            // With a budget of 0 the first request inside the braces already fails; the closing
            // brace restores allocation, which the second add below depends on.
            AllocationFailureScope fail(0);
            add(*p);
        }
        EXPECT_EQ(p->GetParamCount(), 1) << name;
        EXPECT_EQ(p->GetParamType(1), 0) << name;
        EXPECT_EQ(p->GetErrorCode(), ZELK_E_NO_MEMORY) << name;
        EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), before) << name;
        add(*p);  // and succeeds once blocks can be had again
        EXPECT_EQ(p->GetParamCount(), 2) << name;
        FreeParser(p);
    }
}

// A failed Add must not leave its half-made slot behind the count: a received
// header that announces parameters but brings no body counts those slots
// without filling them, and would show the stale one.
TEST(MessageFaults, AFailedAddLeavesNoSlotForALaterMessageToShow) {
    const unsigned char bytes[] = {1, 2, 3};
    GUID g{1, 2, 3, {4}};
    const std::vector<std::pair<const char*, std::function<void(CParser&)>>> adds = {
        {"data", [&](CParser& p) { p.AddDataParam(5, bytes, sizeof bytes); }},
        {"str", [](CParser& p) { p.AddStrParam(5, "abc"); }},
        {"guid", [&](CParser& p) { p.AddGuidParam(5, g); }},
        {"file", [](CParser& p) { p.AddFileParam(5, "name"); }},
    };
    // Start byte, command 1, sequence 2, plain, two parameters, body length 0.
    unsigned char header[] = {0x02, 1, 0, 2, 0, 0, 2, 0, 0, 0, 0};
    for (const auto& [name, add] : adds) {
        CParser* p = AllocParser();
        ASSERT_NE(p, nullptr);
        {
            AllocationFailureScope fail(0);
            add(*p);
        }
        // The message was empty, so a half-made slot would be the first one, inside the two that
        // the header announces next.
        ASSERT_EQ(p->GetParamCount(), 0) << name;
        int used = 0;
        ASSERT_EQ(p->StreamIn(header, sizeof header, &used), STEP_DONE) << name;
        EXPECT_EQ(p->GetParamType(5), 0) << name;
        FreeParser(p);
    }
}

TEST(MessageFaults, AllocParserReportsFailureAsNull) {
    AllocationFailureScope fail(0);
    EXPECT_EQ(AllocParser(), nullptr);
}

TEST(MessageFaults, ACopyThatRunsOutOfBlocksStaysConsistent) {
    CParser* src = AllocParser();
    CParser* dst = AllocParser();
    ASSERT_NE(src, nullptr);
    ASSERT_NE(dst, nullptr);
    for (int i = 0; i < 5; ++i) src->AddStrParam(static_cast<unsigned char>(i), "value");
    // Already includes the five string blocks of src, while dst still holds none.
    std::size_t base = zelk::testing::LiveMemoryBlocks();
    // The budget n is also the number of strings that get copied: at n = 3 the fourth block is
    // refused, leaving three parameters and base + 3 blocks. Since dst is reused, the exact count
    // also shows that each assignment releases what the previous one left. At n = 5 the copy is
    // complete.
    for (long n = 0; n <= 5; ++n) {
        {
            AllocationFailureScope fail(n);
            *dst = *src;
        }
        // The copy holds the parameters it could copy, each whole.
        ASSERT_EQ(dst->GetParamCount(), n) << n;
        for (int i = 0; i < n; ++i) {
            char* s = nullptr;
            // Ids equal positions in src, so this also checks that the copied parameters are the
            // first n in order.
            ASSERT_EQ(dst->GetStrParam(static_cast<unsigned char>(i), &s), 1);
            EXPECT_STREQ(s, "value");
        }
        EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), base + static_cast<std::size_t>(n));
    }
    FreeParser(dst);
    FreeParser(src);
}

TEST(MessageFaults, LifecycleOperationsReleaseEachBlockOnce) {
    std::size_t base = zelk::testing::LiveMemoryBlocks();
    CParser* a = AllocParser();
    CParser* b = AllocParser();
    const unsigned char bytes[] = {1, 2};
    a->AddDataParam(1, bytes, 2);
    a->AddStrParam(2, "s");
    a->AddFileParam(3, "f");
    a->AddByteParam(4, 4);
    // Data, string and file name take one block each; the byte value takes none, and neither do
    // the two parser objects.
    EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), base + 3);

    *b = *a;
    EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), base + 6);
    a->Exchange(b);  // blocks move, none is made or lost
    EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), base + 6);
    a->RemoveParam(1);
    // Only the data block goes; the string and file blocks of a follow in FreeParams, leaving the
    // three that b owns.
    EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), base + 5);
    a->FreeParams();
    EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), base + 3);
    // Repeats the release on an emptied message: a block released twice, or one of b's taken by
    // mistake, would bring the count below base + 3.
    a->FreeParams();
    a->Reset(0);
    EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), base + 3);
    FreeParser(a);
    FreeParser(b);
    EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), base);
}

}  // namespace
