// Typed parameters: adding, lookup by id, types, counts and removal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <ZelkParser.h>

#include "decoder_fixtures.h"
#include "parser_handle.h"

namespace {

// Each value has all bits set for its width, so a getter that cut it short or sign-extended it
// would show.
TEST(Params, ScalarsRoundTripAtTheirWidths) {
    ParserPtr p = NewParser();
    p->AddByteParam(1, 0xFF);
    p->AddWordParam(2, 0xFFFF);
    p->AddDWordParam(3, 0xFFFFFFFFu);
    unsigned char b = 0;
    unsigned short w = 0;
    ZELK_ULONG d = 0;
    EXPECT_EQ(p->GetByteParam(1, &b), 1);
    EXPECT_EQ(p->GetWordParam(2, &w), 1);
    EXPECT_EQ(p->GetDWordParam(3, &d), 1);
    EXPECT_EQ(b, 0xFF);
    EXPECT_EQ(w, 0xFFFF);
    EXPECT_EQ(d, 0xFFFFFFFFu);
    EXPECT_EQ(p->GetParamType(1), PT_BYTE);
    EXPECT_EQ(p->GetParamType(2), PT_WORD);
    EXPECT_EQ(p->GetParamType(3), PT_DWORD);
    EXPECT_EQ(p->GetParamCount(), 3);
}

// Ids need not be unique. A lookup stops at the first slot with the id and only then compares the
// type, so a DWORD behind a byte of the same id cannot be reached until the byte is removed.
TEST(Params, FirstSlotWithTheIdDecides) {
    ParserPtr p = NewParser();
    p->AddByteParam(7, 0x11);
    p->AddDWordParam(7, 0x22334455u);
    unsigned char b = 0;
    ZELK_ULONG d = 0xABCD;
    EXPECT_EQ(p->GetByteParam(7, &b), 1);
    EXPECT_EQ(b, 0x11);
    EXPECT_EQ(p->GetDWordParam(7, &d), 0);  // later slots are not considered
    EXPECT_EQ(d, 0xABCDu);                   // out-value untouched on a miss
    EXPECT_EQ(p->GetParamType(7), PT_BYTE);

    p->RemoveParam(7);  // only the first goes
    EXPECT_EQ(p->GetParamCount(), 1);
    EXPECT_EQ(p->GetDWordParam(7, &d), 1);
    EXPECT_EQ(d, 0x22334455u);
}

TEST(Params, MissesGiveTheDocumentedOutValues) {
    ParserPtr p = NewParser();
    p->AddStrParam(1, "x");
    unsigned char b = 0x5A;
    unsigned short w = 0x5A5A;
    // Two kinds of miss: id 1 exists but is a string, id 9 does not exist. The scalar getters
    // leave the out-value alone in both.
    EXPECT_EQ(p->GetByteParam(1, &b), 0);
    EXPECT_EQ(p->GetWordParam(9, &w), 0);
    EXPECT_EQ(b, 0x5A);
    EXPECT_EQ(w, 0x5A5A);

    // Starts non-null so that the null below proves a write. On a miss the pointer is cleared
    // while the length keeps its old value, so callers must test the return value before using n.
    unsigned char* d = reinterpret_cast<unsigned char*>(&b);
    ZELK_ULONG n = 77;
    EXPECT_EQ(p->GetDataParam(1, &d, &n), 0);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(n, 77u);

    char* s = nullptr;
    EXPECT_EQ(p->GetStrParam(9, &s), 0);
    ASSERT_NE(s, nullptr);  // the shared empty string, never null
    EXPECT_STREQ(s, "");

    char* f = nullptr;
    EXPECT_EQ(p->GetFileParam(1, &f), 0);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f, "");

    GUID g;
    // Filled with 0xEE first, so the zeros must come from the call: a missed GUID is cleared,
    // unlike a missed scalar.
    std::memset(&g, 0xEE, sizeof g);
    EXPECT_EQ(p->GetGuidParam(1, &g), 0);  // a PT_STR is no GUID
    GUID zero{};
    EXPECT_EQ(std::memcmp(&g, &zero, sizeof g), 0);

    EXPECT_EQ(p->GetParamType(9), 0);
}

// Ids are added as one byte but asked for here as an int. Cut to a byte, 256 would become 0, and
// both -1 and 511 would become 255; ids 0 and 255 exist so that such a cut would give a false
// match.
TEST(Params, GetParamTypeComparesTheWholeInteger) {
    ParserPtr p = NewParser();
    p->AddByteParam(0, 1);
    p->AddByteParam(255, 2);
    EXPECT_EQ(p->GetParamType(0), PT_BYTE);
    EXPECT_EQ(p->GetParamType(255), PT_BYTE);
    EXPECT_EQ(p->GetParamType(256), 0);
    EXPECT_EQ(p->GetParamType(-1), 0);
    EXPECT_EQ(p->GetParamType(511), 0);
}

TEST(Params, StringsAreStoredWithTheirTerminator) {
    ParserPtr p = NewParser();
    p->AddStrParam(1, "abc");
    p->AddStrParam(2, "");
    // A null string is stored as an empty one, not refused, so the loop below expects the same
    // result for ids 2 and 3.
    p->AddStrParam(3, nullptr);
    char* s = nullptr;
    ASSERT_EQ(p->GetStrParam(1, &s), 1);
    EXPECT_STREQ(s, "abc");
    for (int id : {2, 3}) {
        s = nullptr;
        ASSERT_EQ(p->GetStrParam(static_cast<unsigned char>(id), &s), 1) << id;
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, "");
    }
}

TEST(Params, DataOfLengthZeroHasNoBlock) {
    ParserPtr p = NewParser();
    p->AddDataParam(1, nullptr, 0);  // the pointer is not read
    const unsigned char bytes[] = {0, 1, 2};
    p->AddDataParam(2, bytes, 3);
    // A junk address, never dereferenced, that the call must overwrite with null for the empty
    // block.
    unsigned char* d = reinterpret_cast<unsigned char*>(1);
    ZELK_ULONG n = 9;
    ASSERT_EQ(p->GetDataParam(1, &d, &n), 1);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(p->GetDataParam(2, &d, nullptr), 1);  // null length pointer allowed
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d, bytes);  // copied
    EXPECT_EQ(std::memcmp(d, bytes, 3), 0);
}

TEST(Params, GuidKeepsItsFields) {
    ParserPtr p = NewParser();
    // The bytes differ within each field, so a swapped or shifted field would fail the memcmp.
    GUID in{0xDEADBEEF, 0x0102, 0xA0B0, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}};
    p->AddGuidParam(1, in);
    GUID out{};
    ASSERT_EQ(p->GetGuidParam(1, &out), 1);
    EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0);
}

TEST(Params, FileNamesAreCutTo259Characters) {
    ParserPtr p = NewParser();
    // 300 characters are cut to 259, which with the terminator makes 260 bytes. The cut is silent:
    // the parameter is still added.
    std::string longName(300, 'n');
    p->AddFileParam(1, longName.c_str());
    p->AddFileParam(2, nullptr);  // refused
    EXPECT_EQ(p->GetParamCount(), 1);
    char* f = nullptr;
    ASSERT_EQ(p->GetFileParam(1, &f), 1);
    EXPECT_EQ(std::string(f), std::string(259, 'n'));
    EXPECT_EQ(p->GetParamType(1), PT_FILE);
}

TEST(Params, RemoveKeepsTheOrderOfTheRest) {
    ParserPtr p = NewParser();
    p->AddStrParam(1, "one");
    p->AddStrParam(2, "two");
    p->AddStrParam(3, "three");
    EXPECT_EQ(p->GetParamCount(), 3);
    p->RemoveParam(2);
    EXPECT_EQ(p->GetParamCount(), 2);
    char* s = nullptr;
    EXPECT_EQ(p->GetStrParam(2, &s), 0);
    ASSERT_EQ(p->GetStrParam(1, &s), 1);
    EXPECT_STREQ(s, "one");
    ASSERT_EQ(p->GetStrParam(3, &s), 1);
    EXPECT_STREQ(s, "three");
    p->RemoveParam(42);  // no such id: nothing happens
    EXPECT_EQ(p->GetParamCount(), 2);
    // A new parameter takes the freed place at the end.
    p->AddByteParam(4, 4);
    EXPECT_EQ(p->GetParamType(4), PT_BYTE);
    EXPECT_EQ(p->GetParamCount(), 3);
}

TEST(Params, AFullTableRefusesEveryAdd) {
    ParserPtr p = NewParser();
    // Ids 0 to MAX_PARAMS - 1 fill the table. The type check at the end relies on 200 not being
    // among them, so it holds only while MAX_PARAMS is at most 200.
    for (int i = 0; i < MAX_PARAMS; ++i) p->AddByteParam(static_cast<unsigned char>(i), 1);
    ASSERT_EQ(p->GetParamCount(), MAX_PARAMS);
    const unsigned char bytes[] = {1};
    GUID g{};
    p->AddByteParam(200, 1);
    p->AddWordParam(200, 1);
    p->AddDWordParam(200, 1);
    p->AddDataParam(200, bytes, 1);
    p->AddStrParam(200, "s");
    p->AddGuidParam(200, g);
    p->AddFileParam(200, "f");
    EXPECT_EQ(p->GetParamCount(), MAX_PARAMS);
    EXPECT_EQ(p->GetParamType(200), 0);
}

TEST(Params, ACopiedUnterminatedStringKeepsItsZeroByte) {
    // A peer's string without its terminator (Value 3) copied into a target
    // whose next block of that size was just filled with 'X' and released:
    // the copy must carry the zero byte behind the three, not read on into
    // the stale bytes (or past the block, which a sanitizer build reports).
    const zelk_test::Bytes wire =
        zelk_test::Plain(1, 1, {zelk_test::LenRec(PT_STR, 1, zelk_test::Bytes{'a', 'b', 'c'})});
    ParserPtr received = NewParser();
    int used = 0;
    ASSERT_EQ(received->StreamInEx(wire.data(), static_cast<int>(wire.size()), &used), STEP_DONE);

    // 3 is the length as sent, 4 adds the zero byte, and 8 and 16 cover allocators that round
    // requests up, so that the copy is likely to be given the dirty block again.
    for (ZELK_ULONG stale : {3u, 4u, 8u, 16u}) {
        ParserPtr copy = NewParser();
        const std::string filler(stale, 'X');
        copy->AddDataParam(9, reinterpret_cast<const unsigned char*>(filler.data()), stale);
        copy->RemoveParam(9);
        *copy = *received;
        char* s = nullptr;
        ASSERT_EQ(copy->GetStrParam(1, &s), 1);
        EXPECT_STREQ(s, "abc") << stale;
        // The length stays as sent.
        copy->Reset(1);
        // GuessMaxSize stands in for the length, which GetStrParam does not return: a copy that
        // counted its added zero byte as content would give a different size.
        EXPECT_EQ(copy->GuessMaxSize(), received->GuessMaxSize());
    }
}

}  // namespace

namespace {

// Every Get call handed a null out-argument, on a table where each lookup
// would find its parameter: refused, nothing changes, and the reason says so;
// a later hit does not clear it. Only GetDataParam's length may be null.
ParserPtr OneOfEachType() {
    ParserPtr p = NewParser();
    const unsigned char bytes[3] = {1, 2, 3};
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    p->AddByteParam(1, 1);
    p->AddWordParam(2, 2);
    p->AddDWordParam(3, 3);
    p->AddDataParam(4, bytes, 3);
    p->AddStrParam(5, "s");
    p->AddGuidParam(6, GUID{});
    p->AddFileParam(7, "f");
    p->AddVariantParam(8, &v);
    return p;
}

TEST(Params, NullOutArgumentsAreRefused) {
    struct Case {
        const char* name;
        int (*call)(CParser&, ZELK_ULONG*);
    };
    const Case cases[] = {
        {"GetByteParam", [](CParser& q, ZELK_ULONG*) { return q.GetByteParam(1, nullptr); }},
        {"GetWordParam", [](CParser& q, ZELK_ULONG*) { return q.GetWordParam(2, nullptr); }},
        {"GetDWordParam", [](CParser& q, ZELK_ULONG*) { return q.GetDWordParam(3, nullptr); }},
        {"GetDataParam", [](CParser& q, ZELK_ULONG* n) { return q.GetDataParam(4, nullptr, n); }},
        {"GetStrParam", [](CParser& q, ZELK_ULONG*) { return q.GetStrParam(5, nullptr); }},
        {"GetGuidParam", [](CParser& q, ZELK_ULONG*) { return q.GetGuidParam(6, nullptr); }},
        {"GetFileParam", [](CParser& q, ZELK_ULONG*) { return q.GetFileParam(7, nullptr); }},
        {"GetVariantParam", [](CParser& q, ZELK_ULONG*) { return q.GetVariantParam(8, nullptr); }},
        {"GetVariantParamEx", [](CParser& q, ZELK_ULONG*) { return q.GetVariantParamEx(8, nullptr); }},
        {"GetParamAt", [](CParser& q, ZELK_ULONG*) { return q.GetParamAt(0, nullptr, nullptr); }},
    };
    for (const Case& c : cases) {
        ParserPtr p = OneOfEachType();
        ASSERT_EQ(p->GetParamCount(), 8);
        ASSERT_EQ(p->GetErrorCode(), ZELK_E_NONE);
        ZELK_ULONG length = 0;
        EXPECT_EQ(c.call(*p, &length), 0) << c.name;
        EXPECT_EQ(p->GetErrorCode(), ZELK_E_BAD_ARGUMENT) << c.name;
        EXPECT_EQ(length, 0u) << c.name;
        EXPECT_EQ(p->GetParamCount(), 8) << c.name;
        unsigned char b = 0;
        EXPECT_EQ(p->GetByteParam(1, &b), 1) << c.name;
        EXPECT_EQ(p->GetErrorCode(), ZELK_E_BAD_ARGUMENT) << c.name;
    }
    ParserPtr p = OneOfEachType();
    unsigned char* data = nullptr;
    EXPECT_EQ(p->GetDataParam(4, &data, nullptr), 1);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[2], 3);
    EXPECT_EQ(p->GetErrorCode(), ZELK_E_NONE);
}

}  // namespace
