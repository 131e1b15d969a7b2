// VARIANT parameters when blocks cannot be had, and the accounting of the
// array views a message keeps.
#include <gtest/gtest.h>

#include "ZelkParser.h"
#include "runtime/pools.h"

namespace {

// The limit outlives the statement that sets it, so the destructor lifts it with -1 even when a
// failed ASSERT leaves the test early.
struct AllocationFailureScope {
    explicit AllocationFailureScope(long successes) { zelk::testing::FailAllocationsAfter(successes); }
    ~AllocationFailureScope() { zelk::testing::FailAllocationsAfter(-1); }
};

// One source value of each storage kind: held in the VARIANT itself, a BSTR and a SAFEARRAY. The
// destructor skips plain because a VT_I4 owns nothing.
struct Variants {
    VARIANT plain, string, array;
    Variants() {
        VariantInit(&plain);
        plain.vt = VT_I4;
        VariantInit(&string);
        const OLECHAR units[] = {'h', 'i', 0};
        string.vt = VT_BSTR;
        string.bstrVal = SysAllocString(units);
        VariantInit(&array);
        array.vt = VT_ARRAY | VT_I4;
        array.parray = SafeArrayCreateVector(VT_I4, 0, 3);
    }
    ~Variants() {
        VariantClear(&string);
        VariantClear(&array);
    }
};

TEST(VariantFaults, AnAddWhoseBlobCannotBeHadAddsNothing) {
    Variants vs;
    for (const VARIANT* v : {&vs.plain, &vs.string, &vs.array}) {
        CParser* p = AllocParser();
        ASSERT_NE(p, nullptr);
        // Counted after AllocParser, so a difference later can only come from the add.
        std::size_t before = zelk::testing::LiveMemoryBlocks();
        {
            AllocationFailureScope fail(0);
            p->AddVariantParam(1, v);
        }
        EXPECT_EQ(p->GetParamCount(), 0) << v->vt;
        EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), before);
        // The same add on the same parser must now work, which shows that the failure left it
        // usable.
        p->AddVariantParam(1, v);
        EXPECT_EQ(p->GetParamCount(), 1);
        FreeParser(p);
    }
}

TEST(VariantFaults, ReadersThatCannotMakeTheirBlocksReportAMiss) {
    Variants vs;
    CParser* p = AllocParser();
    ASSERT_NE(p, nullptr);
    p->AddVariantParam(1, &vs.array);
    std::size_t before = zelk::testing::LiveMemoryBlocks();

    VARIANT v;
    VariantInit(&v);
    // A marker type: it tells an output left alone (VT_I2) from one that was emptied (VT_EMPTY).
    v.vt = VT_I2;
    {
        AllocationFailureScope fail(0);
        EXPECT_EQ(p->GetVariantParamEx(1, &v), 0);  // no view block
        EXPECT_EQ(v.vt, VT_I2);                      // untouched
        EXPECT_EQ(p->GetVariantParam(1, &v), 0);    // no room for the bounds
        EXPECT_EQ(v.vt, VT_EMPTY);
    }
    EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), before);
    EXPECT_EQ(p->GetVariantParamEx(1, &v), 1);
    EXPECT_EQ(v.vt, VT_ARRAY | VT_I4);
    FreeParser(p);
}

TEST(VariantFaults, ArrayViewsAreMadeOnceAndReleasedWithTheirParameter) {
    Variants vs;
    std::size_t base = zelk::testing::LiveMemoryBlocks();
    CParser* a = AllocParser();
    CParser* b = AllocParser();
    a->AddVariantParam(1, &vs.array);
    a->AddVariantParam(2, &vs.array);
    EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), base + 2);
    // The arrays read into v stay with the message that made them, so v is never cleared here.
    VARIANT v;
    a->GetVariantParamEx(1, &v);
    a->GetVariantParamEx(1, &v);
    a->GetVariantParamEx(2, &v);
    // Two blobs plus two views: the second read of id 1 reuses the first one's view.
    EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), base + 4);

    *b = *a;  // blobs are copied, views are not
    // 4 + 2 blobs; copied views would have made it 8.
    EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), base + 6);
    a->RemoveParam(1);
    // Parameter 1 of a gives back its blob and its view, 6 - 2.
    EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), base + 4);
    a->FreeParams();
    // What remains is b's two blobs, untouched by freeing a's parameters.
    EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), base + 2);
    // Gives b a view of its own, so its cleanup has one to release as well.
    b->GetVariantParamEx(2, &v);
    b->Reset(0);
    FreeParser(a);
    FreeParser(b);
    EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), base);
}

}  // namespace
