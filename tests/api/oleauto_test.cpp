// The OLE Automation calls the library provides where the platform has none:
// BSTR layout, array creation, locking, copying and release. On Windows the
// platform's own are used, and these tests do not apply.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <cstdint>
#include <cstring>
#include <string>

#include <ZelkParser.h>

namespace {

using Units = std::basic_string<OLECHAR>;

// Widens one char at a time, because OLECHAR is two bytes here and an ordinary literal will not
// do. Meant for plain ASCII: the cast could sign-extend a char above 0x7F. The result has no
// explicit terminator; c_str() supplies it.
Units U(const char* ascii) {
    Units u;
    for (const char* c = ascii; *c != '\0'; ++c) u.push_back(static_cast<OLECHAR>(*c));
    return u;
}

// Reads the four bytes directly in front of the first unit, where a BSTR keeps its length in
// bytes. Going around SysStringByteLen lets the tests check the memory itself. The string must not
// be null.
uint32_t LengthPrefix(BSTR s) {
    uint32_t bytes;
    std::memcpy(&bytes, reinterpret_cast<const unsigned char*>(s) - 4, 4);
    return bytes;
}

TEST(OleAutoStrings, LayoutIsPrefixUnitsAndZeroUnit) {
    Units abc = U("abc");
    BSTR s = SysAllocString(abc.c_str());
    ASSERT_NE(s, nullptr);
    // Three units of two bytes make 6. The terminator is not counted, and SysStringLen turns the
    // prefix back into 3.
    EXPECT_EQ(LengthPrefix(s), 6u);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(SysStringByteLen(s), 6u);
    EXPECT_EQ(Units(s, 3), abc);
    EXPECT_EQ(s[3], 0);
    SysFreeString(s);

    // The length is the prefix, not the first zero unit.
    const OLECHAR embedded[] = {'a', 0, 'b'};
    // An explicit count copies all three units, the zero included; SysAllocString would stop after
    // the 'a'.
    s = SysAllocStringLen(embedded, 3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(s[2], 'b');
    EXPECT_EQ(s[3], 0);
    SysFreeString(s);
}

TEST(OleAutoStrings, ByteLengthsMayBeOddAndSourcesNull) {
    BSTR s = SysAllocStringByteLen("xyz", 3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringByteLen(s), 3u);
    // Half a unit is dropped: 3 / 2 gives 1. The prefix keeps the exact byte count.
    EXPECT_EQ(SysStringLen(s), 1u);
    const auto* bytes = reinterpret_cast<const unsigned char*>(s);
    EXPECT_EQ(std::memcmp(bytes, "xyz", 3), 0);
    EXPECT_EQ(bytes[3], 0);
    EXPECT_EQ(bytes[4], 0);
    // Walking units to the first zero unit stays inside the block even for
    // an odd byte length (the sanitizer build sees an over-read), and a
    // VARIANT holding it can be added.
    std::size_t units = 0;
    while (s[units] != 0) ++units;
    // Unit 0 is 'x' and 'y', unit 1 is 'z' with a zero byte, and unit 2, in bytes 4 and 5, is the
    // first zero one. The block therefore needs six bytes behind the prefix, not just five.
    EXPECT_EQ(units, 2u);
    CParser* p = AllocParser();
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = s;
    // The string is still freed here after FreeParser, so the parser must not take it over;
    // releasing it there too would be a double free.
    p->AddVariantParam(1, &v);
    EXPECT_EQ(p->GetParamCount(), 1);
    FreeParser(p);
    SysFreeString(s);

    // A null source allocates the room, terminated, contents unset.
    s = SysAllocStringByteLen(nullptr, 8);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringByteLen(s), 8u);
    EXPECT_EQ(s[4], 0);
    std::memset(s, 'q', 8);  // the room is writable
    SysFreeString(s);

    s = SysAllocStringLen(nullptr, 2);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 2u);
    EXPECT_EQ(s[2], 0);
    SysFreeString(s);

    // Zero units still give a real, empty block that has to be freed, unlike the null that
    // SysAllocString returns for a null source.
    s = SysAllocStringLen(nullptr, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 0u);
    EXPECT_EQ(s[0], 0);
    SysFreeString(s);

    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);
    // Adding the prefix and terminator to this count would wrap a 32-bit size to a tiny block, so
    // the request has to fail with null.
    EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
}

TEST(OleAutoArrays, CreateSetsElementSizeAndFeaturesFromTheType) {
    struct Case {
        VARTYPE vt;
        unsigned size;
        // The extra feature bit for elements that own something to be released; 0 for plain
        // values.
        unsigned short kindFeature;
    };
    const Case cases[] = {
        {VT_UI1, 1, 0},   {VT_I1, 1, 0},    {VT_I2, 2, 0},        {VT_BOOL, 2, 0},
        {VT_I4, 4, 0},    {VT_R4, 4, 0},    {VT_ERROR, 4, 0},     {VT_R8, 8, 0},
        {VT_CY, 8, 0},    {VT_DATE, 8, 0},  {VT_I8, 8, 0},        {VT_DECIMAL, 16, 0},
        {VT_BSTR, sizeof(BSTR), FADF_BSTR}, {VT_VARIANT, sizeof(VARIANT), FADF_VARIANT},
        {VT_UNKNOWN, sizeof(void*), FADF_UNKNOWN}, {VT_DISPATCH, sizeof(void*), FADF_DISPATCH},
    };
    for (const Case& c : cases) {
        SAFEARRAY* sa = SafeArrayCreateVector(c.vt, 0, 3);
        ASSERT_NE(sa, nullptr) << c.vt;
        EXPECT_EQ(sa->cbElements, c.size) << c.vt;
        EXPECT_EQ(SafeArrayGetElemsize(sa), c.size) << c.vt;
        EXPECT_EQ(sa->fFeatures, FADF_CREATEVECTOR | FADF_HAVEVARTYPE | c.kindFeature) << c.vt;
        EXPECT_EQ(sa->cLocks, 0u);
        VARTYPE vt = VT_EMPTY;
        EXPECT_EQ(SafeArrayGetVartype(sa, &vt), S_OK);
        EXPECT_EQ(vt, c.vt);
        const auto* data = static_cast<const unsigned char*>(sa->pvData);
        // Zeroed storage matters for the owning types: null strings and VT_EMPTY variants let an
        // array that was never filled, or only partly, be destroyed without releasing garbage.
        for (unsigned i = 0; i < 3 * c.size; ++i) ASSERT_EQ(data[i], 0) << c.vt;
        EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
    }
}

TEST(OleAutoArrays, CreateRefusesWhatNoArrayCanBe) {
    // A valid bound of 4 elements from 0, so that each refusal using it comes from the type or the
    // dimension count.
    SAFEARRAYBOUND b{4, 0};
    EXPECT_EQ(SafeArrayCreate(VT_EMPTY, 1, &b), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_NULL, 1, &b), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_RECORD, 1, &b), nullptr);  // needs record information
    EXPECT_EQ(SafeArrayCreate(VT_I4 | VT_ARRAY, 1, &b), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_I4, 0, &b), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_I4, 1, nullptr), nullptr);
    // 0x10000 * 0x10000 wraps to 0 in 32 bits; an unchecked product would pass as an empty array
    // whose bounds promise far more.
    SAFEARRAYBOUND huge[2] = {{0x10000, 0}, {0x10000, 0}};  // 2^32 elements
    EXPECT_EQ(SafeArrayCreate(VT_UI1, 2, huge), nullptr);
}

TEST(OleAutoArrays, BoundsAreStoredRightmostFirst) {
    SAFEARRAYBOUND bounds[2] = {{2, 1}, {3, -2}};  // leftmost: 2 from 1; then 3 from -2
    SAFEARRAY* sa = SafeArrayCreate(VT_I2, 2, bounds);
    ASSERT_NE(sa, nullptr);
    EXPECT_EQ(SafeArrayGetDim(sa), 2u);
    EXPECT_EQ(sa->rgsabound[0].cElements, 3u);
    EXPECT_EQ(sa->rgsabound[0].lLbound, -2);
    LONG lb = 0, ub = 0;
    // Dimensions are counted from 1 at the left, against the storage order, so dimension 1 is {2,
    // 1}. The upper bound is lower bound + elements - 1: here 1 + 2 - 1 = 2, and for dimension 2
    // it is -2 + 3 - 1 = 0.
    EXPECT_EQ(SafeArrayGetLBound(sa, 1, &lb), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(sa, 1, &ub), S_OK);
    EXPECT_EQ(lb, 1);
    EXPECT_EQ(ub, 2);
    EXPECT_EQ(SafeArrayGetLBound(sa, 2, &lb), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(sa, 2, &ub), S_OK);
    EXPECT_EQ(lb, -2);
    EXPECT_EQ(ub, 0);
    EXPECT_EQ(SafeArrayGetLBound(sa, 0, &lb), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetLBound(sa, 3, &lb), DISP_E_BADINDEX);
    SafeArrayDestroy(sa);
}

TEST(OleAutoArrays, ALockedArrayCannotBeDestroyed) {
    SAFEARRAY* sa = SafeArrayCreateVector(VT_I4, 0, 2);
    ASSERT_NE(sa, nullptr);
    // No lock is held yet, so there is none to give back and the count must not drop below zero.
    EXPECT_EQ(SafeArrayUnaccessData(sa), E_UNEXPECTED);
    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(sa, &data), S_OK);
    EXPECT_EQ(data, sa->pvData);
    EXPECT_EQ(sa->cLocks, 1u);
    // The refusal must leave everything in place, since sa is used again below.
    EXPECT_EQ(SafeArrayDestroy(sa), DISP_E_ARRAYISLOCKED);

    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_I4;
    v.parray = sa;
    EXPECT_EQ(VariantClear(&v), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(v.vt, VT_ARRAY | VT_I4);  // unchanged
    EXPECT_EQ(v.parray, sa);

    EXPECT_EQ(SafeArrayUnaccessData(sa), S_OK);
    // With the lock gone, clearing the variant frees the array, so sa is not destroyed separately
    // and must not be touched again.
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);
    EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}

TEST(OleAutoArrays, CopyIsDeepForStringsAndVariants) {
    // The lower bound of 5 only shifts the indexes callers use; pvData still begins at the first
    // element, so items[0] is element 5.
    SAFEARRAY* strings = SafeArrayCreateVector(VT_BSTR, 5, 3);
    ASSERT_NE(strings, nullptr);
    auto* items = static_cast<BSTR*>(strings->pvData);
    Units one = U("one"), three = U("three");
    items[0] = SysAllocString(one.c_str());
    items[2] = SysAllocString(three.c_str());  // items[1] stays null

    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(strings, &copy), S_OK);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, strings);
    EXPECT_EQ(copy->cbElements, strings->cbElements);
    EXPECT_EQ(copy->fFeatures, FADF_HAVEVARTYPE | FADF_BSTR);  // a copy is no one-block vector
    LONG lb = 0;
    EXPECT_EQ(SafeArrayGetLBound(copy, 1, &lb), S_OK);
    EXPECT_EQ(lb, 5);
    auto* copied = static_cast<BSTR*>(copy->pvData);
    // The text is equal but the address differs: a shared pointer would be freed twice, once with
    // each array.
    EXPECT_NE(copied[0], items[0]);
    EXPECT_EQ(Units(copied[0]), one);
    EXPECT_EQ(copied[1], nullptr);
    EXPECT_EQ(Units(copied[2]), three);
    SafeArrayDestroy(strings);  // the copy stands alone
    EXPECT_EQ(Units(copied[2]), three);
    SafeArrayDestroy(copy);

    // VARIANT elements holding a string and a nested array.
    SAFEARRAY* variants = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    ASSERT_NE(variants, nullptr);
    auto* vs = static_cast<VARIANT*>(variants->pvData);
    vs[0].vt = VT_BSTR;
    vs[0].bstrVal = SysAllocString(one.c_str());
    vs[1].vt = VT_ARRAY | VT_I4;
    vs[1].parray = SafeArrayCreateVector(VT_I4, 0, 1);
    static_cast<LONG*>(vs[1].parray->pvData)[0] = 77;
    ASSERT_EQ(SafeArrayCopy(variants, &copy), S_OK);
    auto* cvs = static_cast<VARIANT*>(copy->pvData);
    EXPECT_NE(cvs[0].bstrVal, vs[0].bstrVal);
    EXPECT_EQ(Units(cvs[0].bstrVal), one);
    // The nested array is copied as well, so that destroying both outer arrays below releases two
    // separate inner ones.
    EXPECT_NE(cvs[1].parray, vs[1].parray);
    EXPECT_EQ(static_cast<LONG*>(cvs[1].parray->pvData)[0], 77);
    SafeArrayDestroy(variants);
    SafeArrayDestroy(copy);
}

TEST(OleAutoArrays, CopyEdgeCases) {
    // Starts as a non-null junk address, so the null checked below can only have been written by
    // the call.
    SAFEARRAY* copy = reinterpret_cast<SAFEARRAY*>(&copy);
    EXPECT_EQ(SafeArrayCopy(nullptr, &copy), S_OK);
    EXPECT_EQ(copy, nullptr);
    SAFEARRAY* sa = SafeArrayCreateVector(VT_I4, 0, 0);  // no elements
    ASSERT_NE(sa, nullptr);
    EXPECT_EQ(SafeArrayCopy(sa, nullptr), E_INVALIDARG);
    ASSERT_EQ(SafeArrayCopy(sa, &copy), S_OK);
    EXPECT_EQ(copy->rgsabound[0].cElements, 0u);
    SafeArrayDestroy(copy);
    SafeArrayDestroy(sa);

    // No objects to reference-count on this platform.
    sa = SafeArrayCreateVector(VT_UNKNOWN, 0, 1);
    // copy still holds the address of the array destroyed above; the failed call has to replace it
    // with null.
    EXPECT_EQ(SafeArrayCopy(sa, &copy), E_NOTIMPL);
    EXPECT_EQ(copy, nullptr);
    SafeArrayDestroy(sa);
}

TEST(OleAutoVariants, ClearReleasesWhatTheVariantOwns) {
    Units abc = U("abc");
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(v.vt, VT_EMPTY);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(abc.c_str());
    EXPECT_EQ(VariantClear(&v), S_OK);  // the sanitizer build reports a leak otherwise
    EXPECT_EQ(v.vt, VT_EMPTY);

    v.vt = VT_ARRAY | VT_BSTR;
    v.parray = SafeArrayCreateVector(VT_BSTR, 0, 1);
    // Clearing has to release the string inside the array as well as the array itself.
    static_cast<BSTR*>(v.parray->pvData)[0] = SysAllocString(abc.c_str());
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);

    // A value held by reference belongs to someone else.
    BSTR kept = SysAllocString(abc.c_str());
    v.vt = VT_BYREF | VT_BSTR;
    v.pbstrVal = &kept;
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);
    EXPECT_EQ(Units(kept), abc);
    SysFreeString(kept);

    EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

TEST(OleAutoArrays, DestroyLeavesStaticDescriptorsInPlace) {
    LONG data[2] = {1, 2};
    SAFEARRAY sa{};
    // One dimension, because a SAFEARRAY declared this way has room for a single bound.
    sa.cDims = 1;
    sa.fFeatures = FADF_STATIC;
    sa.cbElements = sizeof(LONG);
    sa.pvData = data;
    sa.rgsabound[0] = {2, 0};
    EXPECT_EQ(SafeArrayDestroy(&sa), S_OK);  // freeing a stack descriptor would crash
    EXPECT_EQ(data[1], 2);
}

}  // namespace

#endif  // !_WIN32
