// VARIANT parameters: what is accepted, and what both readers give back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <ZelkParser.h>

#include "parser_handle.h"

namespace {

using Units = std::basic_string<OLECHAR>;

// Widens one char to one unit, which is right for ASCII text only.
Units U(const char* ascii) {
    Units u;
    for (const char* c = ascii; *c != '\0'; ++c) u.push_back(static_cast<OLECHAR>(*c));
    return u;
}

// A VARIANT that owns what it holds, cleared at scope end.
struct OwnedVariant {
    VARIANT v;
    // An initialised VARIANT is VT_EMPTY, so the destructor has nothing to release if the variant
    // is never filled.
    OwnedVariant() { VariantInit(&v); }
    ~OwnedVariant() { VariantClear(&v); }
    // A copy would hold the same BSTR or array pointer, and both destructors would free it.
    OwnedVariant(const OwnedVariant&) = delete;
    OwnedVariant& operator=(const OwnedVariant&) = delete;
};

// Sets the type and leaves the value to the caller. The result is a raw VARIANT without a
// destructor: whoever stores a string or an array in it must also release it.
VARIANT Plain(VARTYPE vt) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    return v;
}

// A 2 x 3 array of VT_I2, the leftmost dimension from 1, the other from -2,
// holding 10, 11, ... in memory order.
SAFEARRAY* TwoByThree() {
    // Each bound is an element count and then a lower bound, so the indices run from 1 to 2 and
    // from -2 to 0.
    SAFEARRAYBOUND bounds[2] = {{2, 1}, {3, -2}};
    SAFEARRAY* sa = SafeArrayCreate(VT_I2, 2, bounds);
    if (sa == nullptr) return nullptr;
    auto* items = static_cast<int16_t*>(sa->pvData);
    // In a SAFEARRAY the leftmost index varies fastest: 10 sits at [1, -2], 11 at [2, -2] and 15,
    // the last, at [2, 0].
    for (int i = 0; i < 6; ++i) items[i] = static_cast<int16_t>(10 + i);
    return sa;
}

TEST(VariantParams, PlainValuesComeBackFromBothReaders) {
    struct Case {
        const char* name;
        VARIANT v;
    };
    std::vector<Case> cases;
    VARIANT v = Plain(VT_I4);
    v.lVal = -123456;
    cases.push_back({"i4", v});
    v = Plain(VT_R8);
    v.dblVal = 3.25;
    cases.push_back({"r8", v});
    v = Plain(VT_BOOL);
    v.boolVal = VARIANT_TRUE;
    cases.push_back({"bool", v});
    v = Plain(VT_CY);
    // The amount does not fit in 32 bits, so a reader that kept only the low half would fail.
    v.cyVal.int64 = -5000000000LL;
    cases.push_back({"cy", v});
    v = Plain(VT_UI8);
    // All eight bytes differ, which makes a swapped or missing byte visible.
    v.ullVal = 0x0102030405060708ULL;
    cases.push_back({"ui8", v});
    v = Plain(VT_UI1);
    v.bVal = 0xAB;
    v.wReserved1 = 1;  // the reserved words travel unchanged
    v.wReserved2 = 2;
    v.wReserved3 = 0xFFFF;
    cases.push_back({"ui1+reserved", v});
    cases.push_back({"empty", Plain(VT_EMPTY)});
    cases.push_back({"null", Plain(VT_NULL)});

    for (const Case& c : cases) {
        ParserPtr p = NewParser();
        p->AddVariantParam(3, &c.v);
        ASSERT_EQ(p->GetParamCount(), 1) << c.name;
        EXPECT_EQ(p->GetParamType(3), PT_VARIANT);
        // Pass 0 uses GetVariantParam and pass 1 GetVariantParamEx. Letting OwnedVariant clear
        // both results works only because these kinds own no memory; a string or array from
        // GetVariantParamEx belongs to the message and must not be cleared.
        for (int ex = 0; ex < 2; ++ex) {
            OwnedVariant out;
            out.v.vt = VT_I2;  // overwritten on success
            int found = ex ? p->GetVariantParamEx(3, &out.v) : p->GetVariantParam(3, &out.v);
            ASSERT_EQ(found, 1) << c.name << ex;
            EXPECT_EQ(out.v.vt, c.v.vt) << c.name;
            EXPECT_EQ(out.v.wReserved1, c.v.wReserved1);
            EXPECT_EQ(out.v.wReserved2, c.v.wReserved2);
            EXPECT_EQ(out.v.wReserved3, c.v.wReserved3);
            EXPECT_EQ(out.v.ullVal, c.v.ullVal) << c.name;  // all 8 value bytes
        }
    }
}

TEST(VariantParams, StringsAreStoredUpToTheirFirstZeroUnit) {
    struct Case {
        const char* name;
        std::vector<OLECHAR> units;  // handed over as a BSTR; empty vector: a null BSTR
        bool null;
        Units expected;
    };
    const Case cases[] = {
        {"three units", {'a', 'b', 'c'}, false, U("abc")},
        {"empty", {}, false, Units()},
        {"null", {}, true, Units()},
        {"embedded zero", {'a', 'b', 0, 'c', 'd'}, false, U("ab")},
    };
    for (const Case& c : cases) {
        VARIANT in = Plain(VT_BSTR);
        // The length is passed explicitly, so the "embedded zero" case really holds five units, of
        // which only "ab" is expected back.
        in.bstrVal = c.null ? nullptr : SysAllocStringLen(c.units.data(), static_cast<unsigned>(c.units.size()));
        ParserPtr p = NewParser();
        p->AddVariantParam(1, &in);
        // Clearing the source before any read means that a message which had kept the pointer
        // would now read freed memory.
        VariantClear(&in);  // the message holds its own image
        ASSERT_EQ(p->GetParamCount(), 1) << c.name;

        OwnedVariant copy;
        ASSERT_EQ(p->GetVariantParam(1, &copy.v), 1) << c.name;
        EXPECT_EQ(copy.v.vt, VT_BSTR);
        // A null BSTR comes back as an empty string that is not null, so the two can no longer be
        // told apart after storing.
        ASSERT_NE(copy.v.bstrVal, nullptr) << c.name;
        EXPECT_EQ(SysStringLen(copy.v.bstrVal), c.expected.size()) << c.name;
        // The length comes from SysStringLen, so the copy has to be a real BSTR with its length
        // prefix. OwnedVariant frees it.
        EXPECT_EQ(Units(copy.v.bstrVal, SysStringLen(copy.v.bstrVal)), c.expected) << c.name;

        // A raw VARIANT, because the string belongs to the message: clearing it here would free
        // memory the parameter still uses.
        VARIANT view;
        VariantInit(&view);
        ASSERT_EQ(p->GetVariantParamEx(1, &view), 1) << c.name;
        EXPECT_EQ(view.vt, VT_BSTR);
        // Built from the pointer alone, up to the first zero unit. SysStringLen is not used on the
        // view, only on the copy.
        EXPECT_EQ(Units(view.bstrVal), c.expected) << c.name;  // zero-terminated units
        EXPECT_NE(view.bstrVal, copy.v.bstrVal);
        // Passed in uninitialised: a reader that cleared its target first would act on garbage.
        VARIANT again;
        ASSERT_EQ(p->GetVariantParamEx(1, &again), 1);
        EXPECT_EQ(again.bstrVal, view.bstrVal);  // a view into the message, the same each time
    }
}

// One array shape, from which MakeArray builds the source and whose name labels the failures.
struct ArrayCase {
    const char* name;
    // The element type without VT_ARRAY; the test adds that flag when it fills the VARIANT.
    VARTYPE elementType;
    std::vector<SAFEARRAYBOUND> bounds;  // leftmost first, as SafeArrayCreate takes them
};

// Creates the array and fills it bytewise, so one loop serves each element type. The contents are
// not meant as sensible numbers, since they are only compared as bytes. The caller owns the
// result, which is null if creation failed.
SAFEARRAY* MakeArray(const ArrayCase& c) {
    // SafeArrayCreate takes a non-const pointer, hence the cast.
    SAFEARRAY* sa = SafeArrayCreate(c.elementType, static_cast<unsigned>(c.bounds.size()),
                                    const_cast<SAFEARRAYBOUND*>(c.bounds.data()));
    if (sa == nullptr) return nullptr;
    uint32_t bytes = sa->cbElements;
    // The product does not depend on the order of the bounds. 2 x 3 VT_I2 gives 2 * 2 * 3 = 12
    // bytes; a dimension of 0 gives 0, and the fill loop then writes nothing.
    for (unsigned i = 0; i < sa->cDims; ++i) bytes *= sa->rgsabound[i].cElements;
    auto* data = static_cast<unsigned char*>(sa->pvData);
    for (uint32_t i = 0; i < bytes; ++i) data[i] = static_cast<unsigned char>(0x40 + i);
    return sa;
}

// Compares dimensions, element size, bounds, element type and data. A failed ASSERT leaves only
// this function, so the calling test carries on.
void ExpectSameArray(SAFEARRAY* got, SAFEARRAY* want, const char* name) {
    ASSERT_NE(got, nullptr) << name;
    EXPECT_EQ(SafeArrayGetDim(got), SafeArrayGetDim(want)) << name;
    EXPECT_EQ(got->cbElements, want->cbElements) << name;
    uint32_t bytes = want->cbElements;
    // The SafeArray calls count dimensions from 1, the leftmost first.
    for (unsigned d = 1; d <= SafeArrayGetDim(want); ++d) {
        LONG gl = 0, gu = 0, wl = 0, wu = 0;
        ASSERT_EQ(SafeArrayGetLBound(got, d, &gl), S_OK);
        ASSERT_EQ(SafeArrayGetUBound(got, d, &gu), S_OK);
        SafeArrayGetLBound(want, d, &wl);
        SafeArrayGetUBound(want, d, &wu);
        EXPECT_EQ(gl, wl) << name << " dim " << d;
        EXPECT_EQ(gu, wu) << name << " dim " << d;
        // Bounds are inclusive: -2 to 0 gives 0 + 2 + 1 = 3 elements. An empty dimension from 0
        // has the upper bound -1, which gives 0.
        bytes *= static_cast<uint32_t>(wu - wl + 1);
    }
    VARTYPE gvt = VT_EMPTY, wvt = VT_EMPTY;
    EXPECT_EQ(SafeArrayGetVartype(got, &gvt), S_OK);
    SafeArrayGetVartype(want, &wvt);
    EXPECT_EQ(gvt, wvt) << name;
    void* gd = nullptr;
    // This locks the array until SafeArrayUnaccessData, and a locked array cannot be destroyed, so
    // the two calls must stay paired.
    ASSERT_EQ(SafeArrayAccessData(got, &gd), S_OK);
    // With no elements there is nothing to compare, and the data pointers are not handed to
    // memcmp.
    if (bytes != 0) {
        EXPECT_EQ(std::memcmp(gd, want->pvData, bytes), 0) << name;
    }
    SafeArrayUnaccessData(got);
}

TEST(VariantParams, ArraysComeBackWithTheirShapeAndElements) {
    const ArrayCase cases[] = {
        {"4 x i4 from 0", VT_I4, {{4, 0}}},
        {"10 x ui1 from 1", VT_UI1, {{10, 1}}},
        {"2 x 3 i2", VT_I2, {{2, 1}, {3, -2}}},
        {"3 x r8 from -5", VT_R8, {{3, -5}}},
        {"2 x 1 x 2 decimal", VT_DECIMAL, {{2, 0}, {1, 7}, {2, 0}}},
        {"no elements", VT_I4, {{0, 0}}},
    };
    for (const ArrayCase& c : cases) {
        // Declared inside the loop, so the source array is released at the end of each pass.
        OwnedVariant in;
        in.v.vt = static_cast<VARTYPE>(VT_ARRAY | c.elementType);
        in.v.parray = MakeArray(c);
        ASSERT_NE(in.v.parray, nullptr) << c.name;
        ParserPtr p = NewParser();
        p->AddVariantParam(2, &in.v);
        ASSERT_EQ(p->GetParamCount(), 1) << c.name;

        OwnedVariant copy;
        ASSERT_EQ(p->GetVariantParam(2, &copy.v), 1) << c.name;
        EXPECT_EQ(copy.v.vt, in.v.vt);
        // A different descriptor pointer shows that the host received an array of its own, which
        // OwnedVariant may destroy.
        EXPECT_NE(copy.v.parray, in.v.parray);
        ExpectSameArray(copy.v.parray, in.v.parray, c.name);

        // Neither this view nor the next one is cleared, because the array stays with the
        // parameter.
        VARIANT view;
        ASSERT_EQ(p->GetVariantParamEx(2, &view), 1) << c.name;
        EXPECT_EQ(view.vt, in.v.vt);
        ExpectSameArray(view.parray, in.v.parray, c.name);
        EXPECT_NE(view.parray, copy.v.parray);
        VARIANT again;
        ASSERT_EQ(p->GetVariantParamEx(2, &again), 1);
        EXPECT_EQ(again.parray, view.parray);  // made once, kept with the parameter
    }
}

TEST(VariantParams, CopiesOutliveTheParameterAndViewsDoNotChangeIt) {
    OwnedVariant in;
    in.v.vt = VT_ARRAY | VT_I2;
    in.v.parray = TwoByThree();
    ParserPtr p = NewParser();
    p->AddVariantParam(1, &in.v);

    VARIANT view;
    ASSERT_EQ(p->GetVariantParamEx(1, &view), 1);
    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(view.parray, &data), S_OK);  // a view may be locked
    // The lock is returned before RemoveParam further down, so the array is not locked when its
    // parameter goes.
    SafeArrayUnaccessData(view.parray);
    SAFEARRAY* fromView = nullptr;
    ASSERT_EQ(SafeArrayCopy(view.parray, &fromView), S_OK);  // and copied
    ExpectSameArray(fromView, in.v.parray, "copy of view");
    // The copy of the view belongs to the test, unlike the view itself.
    SafeArrayDestroy(fromView);

    OwnedVariant copy;
    ASSERT_EQ(p->GetVariantParam(1, &copy.v), 1);
    // Overwrites the 10 in the first element. The view read next must still show 10, which proves
    // that the copy and the message share no data.
    static_cast<int16_t*>(copy.v.parray->pvData)[0] = 99;  // the host's own
    VARIANT again;
    ASSERT_EQ(p->GetVariantParamEx(1, &again), 1);
    EXPECT_EQ(static_cast<int16_t*>(again.parray->pvData)[0], 10);

    // From here on the views may no longer be used, since their array was kept with the parameter;
    // only the copy is still read.
    p->RemoveParam(1);
    EXPECT_EQ(static_cast<int16_t*>(copy.v.parray->pvData)[5], 15);  // still the host's
}

TEST(VariantParams, CopiedAndExchangedMessagesHaveViewsOfTheirOwn) {
    OwnedVariant in;
    in.v.vt = VT_ARRAY | VT_I2;
    in.v.parray = TwoByThree();
    ParserPtr a = NewParser();
    a->AddVariantParam(1, &in.v);
    VARIANT va;
    // The view of a is made before the assignment, so a copy that merely took over the existing
    // view pointer would be caught below.
    ASSERT_EQ(a->GetVariantParamEx(1, &va), 1);

    // Held as a raw pointer, so it needs its own FreeParser at the end.
    CParser* b = AllocParser();
    *b = *a;
    VARIANT vb;
    ASSERT_EQ(b->GetVariantParamEx(1, &vb), 1);
    EXPECT_NE(vb.parray, va.parray);
    // Separate descriptors are not enough: two of them could still point at the same elements.
    EXPECT_NE(vb.parray->pvData, va.parray->pvData);
    ExpectSameArray(vb.parray, in.v.parray, "copied message");

    ParserPtr c = NewParser();
    // Unlike the assignment, this moves the parameter, so c must return the very pointer that a
    // returned before.
    c->Exchange(a.get());  // the view moves with its parameter
    VARIANT vc;
    ASSERT_EQ(c->GetVariantParamEx(1, &vc), 1);
    EXPECT_EQ(vc.parray, va.parray);
    FreeParser(b);
}

TEST(VariantParams, RefusedKindsAddNothing) {
    struct Case {
        const char* name;
        VARTYPE vt;
    };
    // The flags are combined with the element type: VT_ARRAY | VT_BSTR is 0x2008, for example.
    // VT_EMPTY is 0, so "array of empty" is the bare array flag.
    const Case byType[] = {
        {"byref i4", VT_BYREF | VT_I4},
        {"byref array", VT_BYREF | VT_ARRAY | VT_I4},
        {"dispatch", VT_DISPATCH},
        {"unknown", VT_UNKNOWN},
        {"record", VT_RECORD},
        {"array of bstr", VT_ARRAY | VT_BSTR},
        {"array of dispatch", VT_ARRAY | VT_DISPATCH},
        {"array of unknown", VT_ARRAY | VT_UNKNOWN},
        {"array of variant", VT_ARRAY | VT_VARIANT},
        {"array of record", VT_ARRAY | VT_RECORD},
        {"array of empty", VT_ARRAY | VT_EMPTY},
        {"lpstr", VT_LPSTR},
        {"lpwstr", VT_LPWSTR},
        {"ptr", VT_PTR},
        {"clsid", VT_CLSID},
        {"blob", VT_BLOB},
        {"vector", VT_VECTOR | VT_I4},
    };
    // Each carries a real array, so that only the type can be the reason.
    SAFEARRAY* numbers = SafeArrayCreateVector(VT_I4, 0, 2);
    // A new message for each case keeps the expected count at 0. v must not be cleared: under
    // VT_DISPATCH or VT_UNKNOWN, VariantClear would treat the array pointer as an interface. The
    // shared array is destroyed once, after the loop.
    for (const Case& c : byType) {
        ParserPtr p = NewParser();
        VARIANT v = Plain(c.vt);
        v.parray = numbers;
        p->AddVariantParam(1, &v);
        EXPECT_EQ(p->GetParamCount(), 0) << c.name;
    }
    SafeArrayDestroy(numbers);

    ParserPtr p = NewParser();
    p->AddVariantParam(1, nullptr);
    EXPECT_EQ(p->GetParamCount(), 0) << "null pointer";
    // The type alone would be accepted here, so the null array pointer is what gets refused.
    VARIANT v = Plain(VT_ARRAY | VT_I4);
    v.parray = nullptr;
    p->AddVariantParam(1, &v);
    EXPECT_EQ(p->GetParamCount(), 0) << "null array";
}

TEST(VariantParams, ArraysWhoseDescriptorDisagreesWithTheirTypeAreRefused) {
    int32_t data[4] = {1, 2, 3, 4};
    // The descriptor and its data live on the stack, so v is never cleared. Four elements of 4
    // bytes from index 0 match the 16 bytes of data, and SAFEARRAY itself has room for this single
    // bound.
    SAFEARRAY sa{};
    sa.cDims = 1;
    sa.fFeatures = FADF_STATIC;
    sa.cbElements = 4;
    sa.pvData = data;
    sa.rgsabound[0] = {4, 0};
    VARIANT v = Plain(VT_ARRAY | VT_I4);
    v.parray = &sa;

    // One message serves the whole test. The accepted parameter stays in it, so each refusal has
    // to leave the count at 1.
    ParserPtr p = NewParser();
    p->AddVariantParam(1, &v);
    EXPECT_EQ(p->GetParamCount(), 1) << "the well-formed descriptor is accepted";

    struct Case {
        const char* name;
        // Changes one part of a valid descriptor. The lambdas capture nothing, so they convert to
        // a plain function pointer.
        void (*spoil)(SAFEARRAY&);
    };
    // In the last case 0x40000000 elements of 4 bytes make 2^32 bytes, which would wrap to 0 in a
    // 32-bit product and look like an empty array.
    const Case cases[] = {
        {"no dimension", [](SAFEARRAY& a) { a.cDims = 0; }},
        {"element size of another type", [](SAFEARRAY& a) { a.cbElements = 2; }},
        {"claims strings", [](SAFEARRAY& a) { a.fFeatures |= FADF_BSTR; }},
        {"claims variants", [](SAFEARRAY& a) { a.fFeatures |= FADF_VARIANT; }},
        {"claims an interface", [](SAFEARRAY& a) { a.fFeatures |= FADF_HAVEIID; }},
        {"no data", [](SAFEARRAY& a) { a.pvData = nullptr; }},
        {"beyond 32 bits", [](SAFEARRAY& a) { a.rgsabound[0].cElements = 0x40000000; }},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps the changes from adding up. The data pointer is shared,
        // which is fine as only descriptor fields are changed.
        SAFEARRAY spoilt = sa;
        c.spoil(spoilt);
        v.parray = &spoilt;
        p->AddVariantParam(2, &v);
        EXPECT_EQ(p->GetParamCount(), 1) << c.name;
    }
}

TEST(VariantParams, AFullTableTakesNoVariant) {
    ParserPtr p = NewParser();
    // Fills the table to its limit. The last check needs id 200 to be unused, so it holds only
    // while this loop stops at or below 200.
    for (int i = 0; i < MAX_PARAMS; ++i) p->AddByteParam(static_cast<unsigned char>(i), 0);
    VARIANT v = Plain(VT_I4);
    p->AddVariantParam(200, &v);
    EXPECT_EQ(p->GetParamCount(), MAX_PARAMS);
    EXPECT_EQ(p->GetParamType(200), 0);
}

TEST(VariantParams, MissesLeaveTheDocumentedVariant) {
    ParserPtr p = NewParser();
    const unsigned char bytes[16] = {3};  // the image of a VT_I4, but as opaque data
    // The bytes could pass for a VARIANT image by size and type word, so only the parameter's
    // recorded type can make the readers miss.
    p->AddDataParam(1, bytes, sizeof bytes);

    VARIANT v = Plain(VT_I4);
    v.lVal = 5;
    // GetVariantParam empties the target in both kinds of miss: id 1 has another type and id 9
    // does not exist.
    EXPECT_EQ(p->GetVariantParam(1, &v), 0);
    EXPECT_EQ(v.vt, VT_EMPTY);
    v.vt = VT_I4;
    EXPECT_EQ(p->GetVariantParam(9, &v), 0);
    EXPECT_EQ(v.vt, VT_EMPTY);

    // Set again because the calls above left the VARIANT empty. GetVariantParamEx must keep both
    // the type and the value.
    v.vt = VT_I4;
    v.lVal = 5;
    EXPECT_EQ(p->GetVariantParamEx(1, &v), 0);
    EXPECT_EQ(p->GetVariantParamEx(9, &v), 0);
    EXPECT_EQ(v.vt, VT_I4);  // untouched
    EXPECT_EQ(v.lVal, 5);
}

}  // namespace
