// Argument-list builders: one parameter per entry, the end mark, and the
// header setters that take a list.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include <ZelkParser.h>

#include "parser_handle.h"

namespace {

// After its first argument the list runs id, type, value until an id of 255. Here 1, PT_BYTE, 42
// make one parameter and 255 ends the walk; the 7 in front becomes neither an id nor the command.
TEST(ArgLists, OneByteEntryAndTheLeadingIntegerIsNotRead) {
    ParserPtr p = NewParser();
    EXPECT_EQ(p->SetParams(7, 1, PT_BYTE, 42, 255), 1);
    ASSERT_EQ(p->GetParamCount(), 1);
    unsigned char b = 0;
    EXPECT_EQ(p->GetByteParam(1, &b), 1);
    EXPECT_EQ(b, 42);
    EXPECT_EQ(p->GetCmd(), 0);  // the header is not touched
}

TEST(ArgLists, TheEndMarkIsTheLowByteOfAnId) {
    ParserPtr p = NewParser();
    // A list that holds only the end mark still returns 1: the result tells that the end was
    // reached, not that something was added.
    EXPECT_EQ(p->SetParams(0, 255), 1);
    EXPECT_EQ(p->GetParamCount(), 0);
    // 511 is 0x1FF, whose low byte is 0xFF, so it counts as 255 and the PT_BYTE entry behind it is
    // never reached.
    EXPECT_EQ(p->SetParams(0, 511, 1, PT_BYTE, 1, 255), 1);  // 511 ends before the entry
    EXPECT_EQ(p->GetParamCount(), 0);
    // 0x105 is id 5, 0x102 is PT_WORD, 0x12345 is cut to 0x2345.
    EXPECT_EQ(p->SetParams(0, 0x105, 0x102, 0x12345, 255), 1);
    unsigned short w = 0;
    EXPECT_EQ(p->GetWordParam(5, &w), 1);
    EXPECT_EQ(w, 0x2345);
}

TEST(ArgLists, TypeCodesOutsideTheTableTakeNoValue) {
    // If type 9 took a value, it would swallow the 2, and the walk would go on one argument out of
    // step, with PT_BYTE as an id and 42 as its type.
    ParserPtr p = NewParser();
    // 1, 9: no value, so 2 is the next id.
    EXPECT_EQ(p->SetParams(0, 1, 9, 2, PT_BYTE, 42, 255), 1);
    ASSERT_EQ(p->GetParamCount(), 1);
    unsigned char b = 0;
    EXPECT_EQ(p->GetByteParam(2, &b), 1);
    EXPECT_EQ(b, 42);
    // 0, 4, 15, 21 and 255 behave the same way.
    EXPECT_EQ(p->SetParams(0, 3, 0, 3, 4, 3, 15, 3, 21, 3, 0x1FF, 4, PT_BYTE, 7, 255), 1);
    // One parameter is left from the first call and one is id 4; the five entries with id 3 add
    // nothing. The 0x1FF stands where a type is read, so its low byte of 255 does not end the
    // list.
    EXPECT_EQ(p->GetParamCount(), 2);
    EXPECT_EQ(p->GetByteParam(4, &b), 1);
    EXPECT_EQ(b, 7);
}

TEST(ArgLists, EveryTypeTakesItsValueArguments) {
    const unsigned char bytes[] = {9, 8, 7};
    GUID g{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = -2;
    ParserPtr p = NewParser();
    // Variadic arguments get only the default promotions, so the casts and u suffixes fix the type
    // the walk will read. An argument of another width could put every entry behind it out of
    // step.
    int reached = p->SetParams(0,                                   //
                               1, PT_BYTE, 0x1FF,                   // low 8 bits
                               2, PT_WORD, 0xBEEF,                  //
                               3, PT_DWORD, 0xFFFFFFFFu,            //
                               4, PT_DATA, bytes, 3u,               // pointer, then length
                               5, PT_DATA, static_cast<unsigned char*>(nullptr), 0u,
                               6, PT_VARIANT, &v,                   //
                               7, PT_GUID, &g,                      // a pointer to the GUID
                               8, PT_STR, "text",                   //
                               9, PT_STR, static_cast<char*>(nullptr),
                               10, PT_FILE, "name.bin",             //
                               255);
    EXPECT_EQ(reached, 1);
    ASSERT_EQ(p->GetParamCount(), 10);
    unsigned char b = 0;
    unsigned short w = 0;
    ZELK_ULONG d = 0;
    EXPECT_EQ(p->GetByteParam(1, &b), 1);
    EXPECT_EQ(b, 0xFF);
    EXPECT_EQ(p->GetWordParam(2, &w), 1);
    EXPECT_EQ(w, 0xBEEF);
    EXPECT_EQ(p->GetDWordParam(3, &d), 1);
    EXPECT_EQ(d, 0xFFFFFFFFu);
    unsigned char* data = nullptr;
    ZELK_ULONG len = 0;
    EXPECT_EQ(p->GetDataParam(4, &data, &len), 1);
    ASSERT_EQ(len, 3u);
    EXPECT_EQ(std::memcmp(data, bytes, 3), 0);
    // data and len still hold the value of parameter 4, so the null pointer and the 0 checked
    // below must have been written by this call.
    EXPECT_EQ(p->GetDataParam(5, &data, &len), 1);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(data, nullptr);
    // Left uninitialised on purpose of the check: the getter has to treat it as output only. A
    // VT_I4 owns no memory, so no VariantClear is needed afterwards.
    VARIANT out;
    EXPECT_EQ(p->GetVariantParam(6, &out), 1);
    EXPECT_EQ(out.vt, VT_I4);
    EXPECT_EQ(out.lVal, -2);
    GUID got{};
    EXPECT_EQ(p->GetGuidParam(7, &got), 1);
    EXPECT_EQ(std::memcmp(&got, &g, sizeof g), 0);
    char* s = nullptr;
    EXPECT_EQ(p->GetStrParam(8, &s), 1);
    EXPECT_STREQ(s, "text");
    // A null string is kept as an empty one, while null data of length 0 reads back as a null
    // pointer.
    EXPECT_EQ(p->GetStrParam(9, &s), 1);
    EXPECT_STREQ(s, "");
    // The name comes back as it was given, although this test creates no such file.
    EXPECT_EQ(p->GetFileParam(10, &s), 1);
    EXPECT_STREQ(s, "name.bin");
}

TEST(ArgLists, RefusedEntriesAddNothingAndTheWalkGoesOn) {
    VARIANT byref;
    VariantInit(&byref);
    byref.vt = VT_BYREF | VT_I4;
    ParserPtr p = NewParser();
    // Each refused entry still uses up its one value argument. That keeps the walk in step, so id
    // 5 is read as an id and becomes the only parameter.
    int reached = p->SetParams(0,                                          //
                               1, PT_VARIANT, static_cast<VARIANT*>(nullptr),
                               2, PT_VARIANT, &byref,                      //
                               3, PT_GUID, static_cast<GUID*>(nullptr),    //
                               4, PT_FILE, static_cast<char*>(nullptr),    //
                               5, PT_BYTE, 5,                              //
                               255);
    EXPECT_EQ(reached, 1);
    ASSERT_EQ(p->GetParamCount(), 1);
    EXPECT_EQ(p->GetParamType(5), PT_BYTE);
}

TEST(ArgLists, EntriesAreAppendedAndTheRestOfAListIsReadOnceTheTableIsFull) {
    ParserPtr p = NewParser();
    p->AddByteParam(0, 0);
    // Ids 0 to MAX_PARAMS - 3 are now taken, which leaves room for exactly two more entries.
    for (int i = 1; i < MAX_PARAMS - 2; ++i) p->AddByteParam(static_cast<unsigned char>(i), 0);
    ASSERT_EQ(p->GetParamCount(), MAX_PARAMS - 2);
    // Only two bytes exist, yet the entry for 202 below announces 255. It must stay behind the two
    // entries that fill the table, or adding it could read past the array.
    const unsigned char bytes[] = {1, 2};
    // Two entries fit; the others are still read to the end mark and add
    // nothing.
    int reached = p->SetParams(0,                         //
                               200, PT_DWORD, 0xC8u,      //
                               201, PT_DATA, bytes, 2u,   //
                               202, PT_DATA, bytes, 255u, // a value of 255 is no end mark
                               203, PT_STR, "x",          //
                               204, PT_BYTE, 255,         //
                               255);
    // Reaching the end gives 1 even though three entries were dropped. The 255 given as the value
    // of 204 is consumed as a value, so the walk stops at the last argument.
    EXPECT_EQ(reached, 1);
    EXPECT_EQ(p->GetParamCount(), MAX_PARAMS);
    EXPECT_EQ(p->GetParamType(0), PT_BYTE);  // the table was not emptied
    EXPECT_EQ(p->GetParamType(200), PT_DWORD);
    EXPECT_EQ(p->GetParamType(201), PT_DATA);
    // A type of 0 means that no parameter has this id.
    EXPECT_EQ(p->GetParamType(202), 0);
    EXPECT_EQ(p->GetParamType(204), 0);
}

TEST(ArgLists, SetHeaderExSetsTheHeaderAndAppends) {
    ParserPtr p = NewParser();
    p->SetHeaderEx(0x0102, 7, 1, 255);
    EXPECT_EQ(p->GetCmd(), 0x0102);
    EXPECT_EQ(p->GetSeq(), 7);
    EXPECT_EQ(p->GetEncrypt(), 1);
    EXPECT_EQ(p->GetParamCount(), 0);

    p->AddByteParam(1, 1);
    // The second call replaces command, sequence and flag but keeps the parameter added in
    // between, so the count is 1 + 2 = 3. The flag byte 0x80 is kept whole, not reduced to 0 or 1.
    p->SetHeaderEx(0x0304, 9, 0x80, 2, PT_STR, "two", 3, PT_WORD, 3, 255);
    EXPECT_EQ(p->GetCmd(), 0x0304);
    EXPECT_EQ(p->GetSeq(), 9);
    EXPECT_EQ(p->GetEncrypt(), 0x80);
    ASSERT_EQ(p->GetParamCount(), 3);
    EXPECT_EQ(p->GetParamType(1), PT_BYTE);
    char* s = nullptr;
    EXPECT_EQ(p->GetStrParam(2, &s), 1);
    EXPECT_STREQ(s, "two");
}

// A host's own variadic wrapper, the use SetHeaderV exists for. Its last
// named parameter is an int: va_start after a promoted type is undefined.
void HostBuild(CParser* p, int cmd, ...) {
    va_list args;
    va_start(args, cmd);
    // Treat args as used up after this call: a callee that reads from a va_list leaves its
    // position indeterminate here, so only va_end may follow. A second walk would need a va_copy
    // made beforehand.
    p->SetHeaderV(static_cast<unsigned short>(cmd), 5, 0, args);
    va_end(args);
}

TEST(ArgLists, SetHeaderVTakesAListTheHostStarted) {
    ParserPtr p = NewParser();
    // Unlike with SetParams there is no integer to skip: the command is HostBuild's own named
    // parameter, so the list starts at the 1, which is the first id.
    HostBuild(p.get(), 0x0A0B, 1, PT_DWORD, 0x01020304u, 2, PT_BYTE, 2, 255);
    EXPECT_EQ(p->GetCmd(), 0x0A0B);
    EXPECT_EQ(p->GetSeq(), 5);
    ZELK_ULONG d = 0;
    EXPECT_EQ(p->GetDWordParam(1, &d), 1);
    EXPECT_EQ(d, 0x01020304u);
    EXPECT_EQ(p->GetParamCount(), 2);
}

}  // namespace
