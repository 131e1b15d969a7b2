// The message object: header, flags, temp path, reset, copying and exchange.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>

#include <ZelkParser.h>

#include "parser_handle.h"

namespace {

TEST(MessageObject, FreshObjectIsEmpty) {
    ParserPtr p = NewParser();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetCmd(), 0);
    EXPECT_EQ(p->GetSeq(), 0);
    EXPECT_EQ(p->GetEncrypt(), 0);
    EXPECT_EQ(p->GetParamCount(), 0);
    EXPECT_EQ(p->GetBodyLen(), 0u);
    EXPECT_EQ(p->GetStep(), STEP_IDLE);
    EXPECT_EQ(p->HaveData(), 0);
    EXPECT_EQ(p->IsNeedReturn(), 1);
}

TEST(MessageObject, HeaderAccessors) {
    ParserPtr p = NewParser();
    p->SetHeader(7, 9, 1);
    p->AddByteParam(1, 1);
    p->AddByteParam(2, 2);
    p->AddByteParam(3, 3);
    unsigned short cmd = 0, seq = 0;
    unsigned char count = 0;
    p->GetHeader(&cmd, &count, &seq);
    EXPECT_EQ(cmd, 7);
    EXPECT_EQ(count, 3);  // the middle output is the count, not the flag
    EXPECT_EQ(seq, 9);
    p->GetHeader(nullptr, nullptr, nullptr);  // null outputs are skipped

    p->SetEncrypt(0x80);
    EXPECT_EQ(p->GetEncrypt(), 0x80);  // not reduced to 0/1
    p->SetCmd(0);
    EXPECT_EQ(p->HaveData(), 0);  // parameters do not count
    p->SetSeq(0xFFFF);
    EXPECT_EQ(p->GetSeq(), 0xFFFF);

    ParserPtr q = NewParser();
    q->SetCmd(1);
    EXPECT_EQ(q->HaveData(), 1);  // no parameters needed
}

TEST(MessageObject, NeedReturnComesBackOnEveryReset) {
    for (int keep : {0, 1}) {
        ParserPtr p = NewParser();
        p->SetNeedReturn(0);
        EXPECT_EQ(p->IsNeedReturn(), 0);
        p->SetNeedReturn(-5);
        EXPECT_EQ(p->IsNeedReturn(), -5);
        p->Reset(keep);
        EXPECT_EQ(p->IsNeedReturn(), 1) << "keep=" << keep;
    }
}

TEST(MessageObject, ResetKeepsOrClearsTheMessage) {
    ParserPtr p = NewParser();
    p->SetHeader(0x0102, 7, 0);
    p->AddStrParam(4, "hi");
    p->Reset(1);
    EXPECT_EQ(p->GetCmd(), 0x0102);
    EXPECT_EQ(p->GetParamCount(), 1);
    char* s = nullptr;
    ASSERT_EQ(p->GetStrParam(4, &s), 1);
    EXPECT_STREQ(s, "hi");
    EXPECT_EQ(p->GetStep(), STEP_IDLE);

    p->Reset(0);
    EXPECT_EQ(p->GetCmd(), 0);
    EXPECT_EQ(p->GetSeq(), 0);
    EXPECT_EQ(p->GetParamCount(), 0);
    EXPECT_EQ(p->GetStrParam(4, &s), 0);
}

// Builds a message with one parameter of each kind that owns a block.
void Fill(CParser& p) {
    p.SetHeader(0x0102, 7, 3);
    p.AddByteParam(1, 0x2A);
    const unsigned char data[] = {1, 2, 3, 4, 5};
    p.AddDataParam(2, data, sizeof data);
    p.AddStrParam(3, "three");
    GUID g{0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
    p.AddGuidParam(4, g);
    p.AddFileParam(5, "/nonexistent/file");
}

void ExpectFilled(CParser& p) {
    EXPECT_EQ(p.GetCmd(), 0x0102);
    EXPECT_EQ(p.GetSeq(), 7);
    EXPECT_EQ(p.GetEncrypt(), 3);
    ASSERT_EQ(p.GetParamCount(), 5);
    unsigned char b = 0;
    EXPECT_EQ(p.GetByteParam(1, &b), 1);
    EXPECT_EQ(b, 0x2A);
    unsigned char* d = nullptr;
    ZELK_ULONG n = 0;
    ASSERT_EQ(p.GetDataParam(2, &d, &n), 1);
    ASSERT_EQ(n, 5u);
    EXPECT_EQ(std::memcmp(d, "\1\2\3\4\5", 5), 0);
    char* s = nullptr;
    ASSERT_EQ(p.GetStrParam(3, &s), 1);
    EXPECT_STREQ(s, "three");
    GUID g{};
    ASSERT_EQ(p.GetGuidParam(4, &g), 1);
    EXPECT_EQ(g.Data1, 0x01234567u);
    EXPECT_EQ(g.Data4[7], 8);
    char* f = nullptr;
    ASSERT_EQ(p.GetFileParam(5, &f), 1);
    EXPECT_STREQ(f, "/nonexistent/file");
}

TEST(MessageCopy, AssignmentGivesTheTargetItsOwnBlocks) {
    ParserPtr a = NewParser();
    ParserPtr b = NewParser();
    Fill(*a);
    unsigned char key[16] = {9};
    a->SetKey(key);
    a->SetNeedReturn(0);
    b->AddStrParam(9, "released by the assignment");

    *b = *a;
    ExpectFilled(*b);
    EXPECT_EQ(b->IsNeedReturn(), 0);
    EXPECT_EQ(b->GetStep(), STEP_IDLE);

    // The blocks are distinct: clearing the source leaves the copy intact,
    // and freeing both objects releases each block once (the sanitizer build
    // reports a double release).
    char* sa = nullptr;
    char* sb = nullptr;
    a->GetStrParam(3, &sa);
    b->GetStrParam(3, &sb);
    EXPECT_NE(sa, sb);
    a->Reset(0);
    ExpectFilled(*b);

    *b = *b;  // self-assignment keeps everything
    ExpectFilled(*b);
}

TEST(MessageCopy, CopyConstructionGivesItsOwnBlocks) {
    ParserPtr a = NewParser();
    Fill(*a);
    // The destructor is private: hosts copy into storage of their own and
    // release the copy's blocks with Reset(0).
    alignas(CParser) unsigned char storage[sizeof(CParser)];
    CParser* c = new (storage) CParser(*a);
    ExpectFilled(*c);
    a->Reset(0);
    ExpectFilled(*c);
    c->Reset(0);
    EXPECT_EQ(c->GetParamCount(), 0);
}

TEST(MessageExchange, SwapsHeaderAndTableOnly) {
    ParserPtr a = NewParser();
    ParserPtr b = NewParser();
    Fill(*a);
    a->SetNeedReturn(0);
    b->SetNeedReturn(7);

    a->Exchange(b.get());
    EXPECT_EQ(a->GetParamCount(), 0);
    EXPECT_EQ(a->GetCmd(), 0);
    ExpectFilled(*b);
    EXPECT_EQ(a->IsNeedReturn(), 0);  // flags stay with their objects
    EXPECT_EQ(b->IsNeedReturn(), 7);

    b->Exchange(a.get());
    ExpectFilled(*a);
    EXPECT_EQ(b->GetParamCount(), 0);

    a->Exchange(a.get());  // with itself: nothing changes
    ExpectFilled(*a);
}

TEST(MessageFreeParams, LeavesNothingReleasedReachable) {
    ParserPtr p = NewParser();
    Fill(*p);
    p->FreeParams();
    EXPECT_EQ(p->GetParamCount(), 5);  // the count stays
    unsigned char* d = reinterpret_cast<unsigned char*>(1);
    ZELK_ULONG n = 99;
    ASSERT_EQ(p->GetDataParam(2, &d, &n), 1);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(n, 0u);
    char* s = nullptr;
    ASSERT_EQ(p->GetStrParam(3, &s), 1);
    EXPECT_STREQ(s, "");
    GUID g{};
    EXPECT_EQ(p->GetGuidParam(4, &g), 0);  // no block: no GUID
    char* f = reinterpret_cast<char*>(1);
    ASSERT_EQ(p->GetFileParam(5, &f), 1);
    EXPECT_EQ(f, nullptr);

    // None of these may release a block again.
    p->FreeParams();
    p->RemoveParam(3);
    ParserPtr q = NewParser();
    *q = *p;
    p->Reset(0);
}

// Taking the parameters away from a stream that is under way ends it: the
// next streaming call fails instead of writing into a released value or
// sending a record shorter than its head announced.
TEST(MessageStreamInProgress, ReleasingRemovingOrExchangingItsParametersFailsIt) {
    struct Case {
        const char* name;
        void (*apply)(CParser& p, CParser& other);
    };
    const Case cases[] = {
        {"FreeParams", [](CParser& p, CParser&) { p.FreeParams(); }},
        {"RemoveParam", [](CParser& p, CParser&) { p.RemoveParam(1); }},
        {"Exchange", [](CParser& p, CParser& other) { p.Exchange(&other); }},
    };
    // One data parameter of 10 bytes, of which 3 arrive with the first chunk.
    unsigned char received[] = {0x02, 1, 0, 2, 0, 0, 1, 16, 0, 0, 0,   // header, body 16
                                PT_DATA, 1, 10, 0, 0, 0,              // record head
                                0, 1, 2, 3, 4, 5, 6, 7, 8, 9};        // value
    const std::string sent(6000, 'x');
    for (const Case& c : cases) {
        ParserPtr in = NewParser();
        ParserPtr other = NewParser();
        int used = 0;
        ASSERT_EQ(in->StreamIn(received, 20, &used), STEP_PARAM_VALUE) << c.name;
        c.apply(*in, *other);
        EXPECT_EQ(in->GetStep(), STEP_ERROR) << c.name;
        EXPECT_EQ(in->StreamIn(received + 20, 7, &used), STEP_ERROR) << c.name;
        in->Reset(0);  // and the object is usable again
        EXPECT_EQ(in->StreamIn(received, sizeof received, &used), STEP_DONE) << c.name;

        ParserPtr out = NewParser();
        out->SetHeader(1, 2, 0);
        out->AddDataParam(1, reinterpret_cast<const unsigned char*>(sent.data()),
                          static_cast<ZELK_ULONG>(sent.size()));
        unsigned char* piece = nullptr;
        int length = 0;
        ASSERT_EQ(out->StreamOut(&piece, &length), STEP_PARAM_VALUE) << c.name;
        c.apply(*out, *other);
        EXPECT_EQ(out->StreamOut(&piece, &length), STEP_ERROR) << c.name;
    }
}

}  // namespace
