// Listing a message's parameters in order (GetParamAt): built tables, received
// messages at every point of their arrival, and receives that fail.
#include <gtest/gtest.h>

#include <climits>
#include <utility>
#include <vector>

#include <ZelkParser.h>

#include "decoder_fixtures.h"
#include "parser_handle.h"

using namespace zelk_test;

namespace {

using Entry = std::pair<int, int>;  // id, type

// What GetParamAt lists, from index 0 until it gives 0.
std::vector<Entry> Listed(CParser& p) {
    std::vector<Entry> out;
    for (int i = 0; i <= MAX_PARAMS; ++i) {
        unsigned char id = 0, type = 0;
        if (p.GetParamAt(i, &id, &type) != 1) break;
        out.emplace_back(id, type);
    }
    return out;
}

TEST(Listing, BuiltTableInOrderOfAdditionWithDuplicatesAndRemovals) {
    ParserPtr p = NewParser();
    p->AddStrParam(9, "x");
    p->AddByteParam(1, 1);
    p->AddDWordParam(9, 5);  // a second id 9: Get calls never reach it, the listing does
    p->AddFileParam(0, "f");
    EXPECT_EQ(Listed(*p), (std::vector<Entry>{{9, PT_STR}, {1, PT_BYTE}, {9, PT_DWORD}, {0, PT_FILE}}));

    p->RemoveParam(9);  // the first: the rest move down
    EXPECT_EQ(Listed(*p), (std::vector<Entry>{{1, PT_BYTE}, {9, PT_DWORD}, {0, PT_FILE}}));
    p->FreeParams();  // the slots stay, emptied
    EXPECT_EQ(Listed(*p).size(), 3u);
    p->Reset(0);
    EXPECT_TRUE(Listed(*p).empty());
}

TEST(Listing, OutOfRangeLeavesOutputsAndErrorAlone) {
    ParserPtr p = NewParser();
    p->AddByteParam(3, 1);
    p->AddWordParam(4, 2);
    for (int index : {-1, 2, MAX_PARAMS, INT_MAX, INT_MIN}) {
        unsigned char id = 0xEE, type = 0xEE;
        EXPECT_EQ(p->GetParamAt(index, &id, &type), 0) << index;
        EXPECT_EQ(id, 0xEE) << index;
        EXPECT_EQ(type, 0xEE) << index;
    }
    EXPECT_EQ(p->GetErrorCode(), ZELK_E_NONE);  // a miss is an answer

    unsigned char id = 0xEE, type = 0xEE;
    EXPECT_EQ(p->GetParamAt(0, nullptr, &type), 0);
    EXPECT_EQ(p->GetErrorCode(), ZELK_E_BAD_ARGUMENT);
    EXPECT_EQ(p->GetParamAt(0, &id, nullptr), 0);
    EXPECT_EQ(id, 0xEE);
    EXPECT_EQ(type, 0xEE);
}

// The worked example fed one byte at a time: after each byte the listing holds
// exactly the records whose head has arrived (type, id, and for the string
// its length), in wire order.
TEST(Listing, ReceivedMessageListsEachRecordOnceItsHeadArrived) {
    const Bytes& m = Example33();
    // Offset of the last byte of each record's head, and what is listed once it is in.
    const std::vector<std::pair<std::size_t, Entry>> heads = {
        {12, {1, PT_BYTE}}, {15, {2, PT_WORD}}, {19, {3, PT_DWORD}}, {29, {4, PT_STR}}};
    ParserPtr p = NewParser();
    p->AddByteParam(77, 1);  // a table the host built goes with the first byte
    for (std::size_t fed = 0; fed < m.size(); ++fed) {
        int used = 0;
        p->StreamIn(&m[fed], 1, &used);
        ASSERT_EQ(used, 1) << fed;
        std::vector<Entry> expected;
        for (const auto& h : heads) {
            if (h.first <= fed) expected.push_back(h.second);
        }
        ASSERT_EQ(Listed(*p), expected) << "after byte " << fed;
    }
    EXPECT_EQ(p->GetStep(), STEP_DONE);
    EXPECT_EQ(p->GetParamCount(), 4);
}

// An enciphered body is collected whole before any record is read: nothing is
// listed until its last byte, then every record at once.
TEST(Listing, EncipheredMessageListsNothingUntilDeciphered) {
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ParserPtr sender = NewParser();
    sender->SetKey(key);
    sender->SetHeader(0x0102, 7, 1);
    sender->AddByteParam(1, 0x2A);
    sender->AddStrParam(4, "hi");
    sender->AddByteParam(1, 0x2B);
    const Bytes wire = StreamAll(*sender);
    ASSERT_FALSE(wire.empty());

    ParserPtr p = NewParser();
    p->SetKey(key);
    for (std::size_t fed = 0; fed + 1 < wire.size(); ++fed) {
        int used = 0;
        p->StreamIn(&wire[fed], 1, &used);
        ASSERT_TRUE(Listed(*p).empty()) << "after byte " << fed;
    }
    int used = 0;
    EXPECT_EQ(p->StreamIn(&wire.back(), 1, &used), STEP_DONE);
    EXPECT_EQ(Listed(*p), (std::vector<Entry>{{1, PT_BYTE}, {4, PT_STR}, {1, PT_BYTE}}));
}

TEST(Listing, FailedAndEmptyReceives) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<Entry> listed;
    };
    const Case cases[] = {
        // The third record's type is no type: its slot is never written.
        {"bad type", Plain(1, 1, {ByteRec(5, 1), WordRec(6, 2), {{0x7F, 7, 0, 0, 0, 0}}}), {{5, PT_BYTE}, {6, PT_WORD}}},
        // A header announcing records over an empty body: nothing arrived.
        {"header only, count 4", Header(1, 1, 0, 4, 0), {}},
        // Cut short inside the string (the stream's end, then Reset(1)).
        {"cut inside a value", Bytes(Example33().begin(), Example33().end() - 2),
         {{1, PT_BYTE}, {2, PT_WORD}, {3, PT_DWORD}, {4, PT_STR}}},
    };
    for (const Case& c : cases) {
        ParserPtr p = NewParser();
        Feed(*p, c.bytes, {c.bytes.size()});
        p->Reset(1);
        EXPECT_EQ(Listed(*p), c.listed) << c.name;
    }
}

}  // namespace
