// An object used for one message and cleared with Reset(0) (or FreeParser and
// AllocParser again) holds nothing of it: a received header that counts
// parameters it never fills finds every slot empty, whatever the table held
// and however it was shortened or swapped before.
#include <gtest/gtest.h>

#include <vector>

#include "decoder_fixtures.h"
#include "parser_handle.h"

namespace {

using namespace zelk_test;

// Feeds a header that counts 128 parameters and carries no body, and checks
// that every one of them reads as empty.
void ExpectEmptyTableAfterCountOnlyHeader(CParser& p) {
    Bytes h = Header(1, 1, 0, 128, 0);
    int used = 0;
    ASSERT_EQ(p.StreamIn(h.data(), static_cast<int>(h.size()), &used), STEP_DONE);
    EXPECT_EQ(p.GetParamCount(), 128);
    for (int index = 0; index < MAX_PARAMS; ++index) {
        unsigned char id = 0, type = 0;
        EXPECT_EQ(p.GetParamAt(index, &id, &type), 0) << "slot " << index;
    }
    for (int id = 1; id < 256; ++id) {
        EXPECT_EQ(p.GetParamType(id), 0) << "id " << id;
    }
    unsigned char* data = nullptr;
    ZELK_ULONG len = 7;
    EXPECT_EQ(p.GetDataParam(0, &data, &len), 0);
    EXPECT_EQ(data, nullptr);
}

void FillTable(CParser& p) {
    const Bytes value = Pattern(40, 3);
    for (int i = 0; i < MAX_PARAMS; ++i) {
        const auto id = static_cast<unsigned char>(i + 1);
        if (i % 2 == 0) {
            p.AddDataParam(id, value.data(), static_cast<ZELK_ULONG>(value.size()));
        } else {
            p.AddStrParam(id, "some text");
        }
    }
    ASSERT_EQ(p.GetParamCount(), MAX_PARAMS);
}

TEST(MessageReuse, ResetLeavesNoSlotBehindWhateverShortenedTheTable) {
    struct Case {
        const char* name;
        void (*shorten)(CParser& p, CParser& other);
    };
    const Case cases[] = {
        {"full table", [](CParser&, CParser&) {}},
        {"removed from the middle and the end",
         [](CParser& p, CParser&) {
             p.RemoveParam(5);
             p.RemoveParam(128);
             p.RemoveParam(1);
         }},
        {"exchanged with an empty object", [](CParser& p, CParser& other) { p.Exchange(&other); }},
        {"blocks freed first", [](CParser& p, CParser&) { p.FreeParams(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CParser* p = AllocParser();
        CParser* other = AllocParser();
        ASSERT_NE(p, nullptr);
        ASSERT_NE(other, nullptr);
        FillTable(*p);
        c.shorten(*p, *other);
        p->Reset(0);
        other->Reset(0);
        ExpectEmptyTableAfterCountOnlyHeader(*p);
        ExpectEmptyTableAfterCountOnlyHeader(*other);
        FreeParser(other);
        FreeParser(p);  // nothing is released twice
    }
}

TEST(MessageReuse, AReceivedMessageClearedByResetLeavesNoSlotBehind) {
    // A message received whole, and one refused after some records arrived.
    Bytes whole = Plain(1, 1, {LenRec(PT_DATA, 1, Pattern(100, 1)), StrRec(2, "abc"), ByteRec(3, 9)});
    Bytes refused = Plain(1, 1, {LenRec(PT_DATA, 1, Pattern(100, 1)), StrRec(2, "abc"), ByteRec(3, 9)});
    refused[11 + 106 + 10] = 4;  // the third record's type code: not a type
    for (Bytes* m : {&whole, &refused}) {
        CParser* p = AllocParser();
        ASSERT_NE(p, nullptr);
        int used = 0;
        const int step = p->StreamInEx(m->data(), static_cast<int>(m->size()), &used);
        EXPECT_EQ(step, m == &whole ? STEP_DONE : STEP_ERROR);
        p->Reset(0);
        ExpectEmptyTableAfterCountOnlyHeader(*p);
        FreeParser(p);
    }
}

// Objects handed back and taken again come back empty too.
TEST(MessageReuse, ObjectsTakenAgainFromThePoolAreEmpty) {
    std::vector<CParser*> objects;
    for (int i = 0; i < 8; ++i) {
        CParser* p = AllocParser();
        ASSERT_NE(p, nullptr);
        FillTable(*p);
        objects.push_back(p);
    }
    for (CParser* p : objects) FreeParser(p);
    for (int i = 0; i < 8; ++i) {
        CParser* p = AllocParser();
        ASSERT_NE(p, nullptr);
        ExpectEmptyTableAfterCountOnlyHeader(*p);
        FreeParser(p);
    }
}

}  // namespace

namespace {

using namespace zelk_test;

// Streams out the message that build makes, on p.
Bytes SentBy(CParser& p, void (*build)(CParser&)) {
    build(p);
    return StreamAll(p);
}

TEST(MessageReuse, AnObjectKeptAcrossResetStreamsEachMessageAsANewOneWould) {
    // Reset(0) may keep a small stream buffer for the next message: messages
    // of the same size, smaller, larger, in several pieces, enciphered, and
    // small again after those, each exactly as a new object sends it.
    static const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    void (*const builds[])(CParser&) = {
        [](CParser& p) { p.SetHeader(1, 1, 0); p.AddStrParam(1, "hi"); },
        [](CParser& p) { p.SetHeader(1, 2, 0); p.AddStrParam(1, "ho"); },
        [](CParser& p) { p.SetHeader(1, 3, 0); p.AddByteParam(1, 7); },
        [](CParser& p) {
            const Bytes v = Pattern(3000, 4);
            p.SetHeader(1, 4, 0);
            p.AddDataParam(1, v.data(), static_cast<ZELK_ULONG>(v.size()));
        },
        [](CParser& p) {
            const Bytes v = Pattern(10000, 5);
            p.SetHeader(1, 5, 0);
            p.AddDataParam(1, v.data(), static_cast<ZELK_ULONG>(v.size()));
        },
        [](CParser& p) { p.SetHeader(1, 6, 0); p.AddStrParam(1, "hi"); },
    };
    ParserPtr kept = NewParser();
    for (auto build : builds) {
        ParserPtr fresh = NewParser();
        EXPECT_EQ(SentBy(*kept, build), SentBy(*fresh, build));
        kept->Reset(0);
    }
    // An enciphered message between plain ones: received whole, and the
    // plain one after it unchanged.
    kept->SetKey(key);
    kept->SetHeader(1, 7, 1);
    kept->AddStrParam(1, "secret");
    const Bytes enciphered = StreamAll(*kept);
    ParserPtr q = NewParser();
    q->SetKey(key);
    int used = 0;
    ASSERT_EQ(q->StreamInEx(enciphered.data(), static_cast<int>(enciphered.size()), &used), STEP_DONE);
    char* s = nullptr;
    ASSERT_EQ(q->GetStrParam(1, &s), 1);
    EXPECT_STREQ(s, "secret");
    kept->Reset(0);
    ParserPtr fresh = NewParser();
    EXPECT_EQ(SentBy(*kept, builds[0]), SentBy(*fresh, builds[0]));
}

}  // namespace
