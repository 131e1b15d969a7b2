// The message object: header, lifecycle, copying and exchange.
#include <gtest/gtest.h>

#include <ZelkParser.h>

TEST(MessageObject, FreshObjectIsEmpty) {
    CParser* p = AllocParser();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetCmd(), 0);
    EXPECT_EQ(p->GetSeq(), 0);
    EXPECT_EQ(p->GetEncrypt(), 0);
    EXPECT_EQ(p->GetParamCount(), 0);
    EXPECT_EQ(p->GetBodyLen(), 0u);
    EXPECT_EQ(p->GetStep(), STEP_IDLE);
    EXPECT_EQ(p->HaveData(), 0);
    EXPECT_EQ(p->IsNeedReturn(), 1);
    FreeParser(p);
}
