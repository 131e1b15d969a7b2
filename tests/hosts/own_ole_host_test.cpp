// A host with an OLE Automation layer of its own: its own LONG, GUID, VARIANT
// and BSTR (other widths and layouts than the library's), its own macros and
// enumerators under the Windows names, and its own SysAllocString and the
// rest, defined in this program with C linkage and exported from it. It
// includes ZelkParser.h after all of that, without ZELK_OLE_GLOBAL_NAMES.
//
// Nothing of the library may meet any of it: the header must compile here,
// the library's GUID and VARIANT parameters must work through zelk::ole, and
// the library must never call this program's layer (which keeps a count of
// its calls and lays its strings out differently, so that a stray call
// would show).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <type_traits>
#include <vector>

// ---- the host's own layer, declared as its headers would ---------------------
typedef long LONG;           // 64 bits on this data model; the library's is 32
typedef unsigned long ULONG;
typedef long HRESULT;
typedef wchar_t OLECHAR;     // 32-bit units; the library's are 16-bit
typedef OLECHAR* BSTR;
typedef unsigned short VARTYPE;

struct GUID {
    unsigned long Data1;
    unsigned short Data2;
    unsigned short Data3;
    unsigned char Data4[8];
};

enum VARENUM { VT_EMPTY = 0, VT_I4 = 3, VT_BSTR = 8 };

struct VARIANT {
    VARTYPE vt;
    union {
        LONG lVal;
        BSTR bstrVal;
    };
};

#define S_OK ((HRESULT)0L)
#define E_INVALIDARG ((HRESULT)0x80070057L)
#define VARIANT_TRUE ((short)-1)
#define FADF_BSTR 0x0100

namespace host {
int calls = 0;   // every call into the host's layer
constexpr uint32_t kMagic = 0x484F5354;
struct StringHead {
    uint32_t magic;
    uint32_t units;
};
StringHead* Head(BSTR s) { return reinterpret_cast<StringHead*>(s) - 1; }
}  // namespace host

extern "C" {
BSTR SysAllocString(const OLECHAR* s) {
    ++host::calls;
    std::size_t units = std::wcslen(s);
    auto* head = static_cast<host::StringHead*>(std::malloc(sizeof(host::StringHead) + (units + 1) * sizeof(OLECHAR)));
    if (head == nullptr) return nullptr;
    head->magic = host::kMagic;
    head->units = static_cast<uint32_t>(units);
    auto* text = reinterpret_cast<BSTR>(head + 1);
    std::wmemcpy(text, s, units + 1);
    return text;
}
unsigned int SysStringLen(BSTR s) {
    ++host::calls;
    return s == nullptr ? 0 : host::Head(s)->units;
}
void SysFreeString(BSTR s) {
    ++host::calls;
    if (s != nullptr) std::free(host::Head(s));
}
// The rest of the calls the library's own layer makes: here they only count.
BSTR SysAllocStringLen(const OLECHAR*, unsigned int) { return ++host::calls, nullptr; }
BSTR SysAllocStringByteLen(const char*, unsigned int) { return ++host::calls, nullptr; }
unsigned int SysStringByteLen(BSTR) { return ++host::calls, 0u; }
void VariantInit(VARIANT* v) { ++host::calls, v->vt = VT_EMPTY; }
HRESULT VariantClear(VARIANT* v) {
    ++host::calls;
    if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
    v->vt = VT_EMPTY;
    return S_OK;
}
void* SafeArrayCreate(VARTYPE, unsigned int, void*) { return ++host::calls, nullptr; }
void* SafeArrayCreateVector(VARTYPE, LONG, ULONG) { return ++host::calls, nullptr; }
HRESULT SafeArrayAccessData(void*, void**) { return ++host::calls, E_INVALIDARG; }
HRESULT SafeArrayUnaccessData(void*) { return ++host::calls, E_INVALIDARG; }
HRESULT SafeArrayCopy(void*, void**) { return ++host::calls, E_INVALIDARG; }
HRESULT SafeArrayDestroy(void*) { return ++host::calls, E_INVALIDARG; }
}  // extern "C"

// ---- then the library ---------------------------------------------------------
#include <ZelkParser.h>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace {

namespace ole = zelk::ole;

static_assert(!std::is_same_v<::GUID, ole::GUID> && !std::is_same_v<::VARIANT, ole::VARIANT>);
static_assert(sizeof(ole::LONG) == 4 && sizeof(ole::OLECHAR) == 2, "the library's own widths");
// The host's macros stand for the constants of theirs it defined; the rest
// are the library's.
static_assert(ole::VARIANT_FALSE == 0 && ole::FADF_VARIANT == 0x0800);
static_assert(ole::E_NOTIMPL == static_cast<ole::HRESULT>(0x80004001));
static_assert(ole::VT_BSTR == 8 && ole::VT_ARRAY == 0x2000);

std::vector<unsigned char> StreamAll(CParser* p) {
    const std::vector<zelk_test::Piece> pieces = zelk_test::StreamPieces(*p);
    for (const zelk_test::Piece& piece : pieces) EXPECT_NE(piece.step, STEP_ERROR);
    return zelk_test::Joined(pieces);
}

TEST(OwnOleHost, GuidAndVariantParametersGoThroughTheLibrarysOwnLayer) {
    // The host's layer works beside the library's.
    BSTR mine = SysAllocString(L"host");
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(SysStringLen(mine), 4u);
    const int hostCalls = host::calls;

    const ole::GUID guid{0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    ole::VARIANT text;
    ole::VariantInit(&text);
    text.vt = ole::VT_BSTR;
    text.bstrVal = ole::SysAllocString(u"h\u00e9llo");
    ASSERT_NE(text.bstrVal, nullptr);
    ole::VARIANT list;
    ole::VariantInit(&list);
    list.vt = ole::VT_ARRAY | ole::VT_I4;
    list.parray = ole::SafeArrayCreateVector(ole::VT_I4, 1, 3);
    ASSERT_NE(list.parray, nullptr);
    void* data = nullptr;
    ASSERT_EQ(ole::SafeArrayAccessData(list.parray, &data), 0);
    const int32_t numbers[3] = {-1, 0x12345678, 3};
    std::memcpy(data, numbers, sizeof numbers);
    ole::SafeArrayUnaccessData(list.parray);

    zelk::ParserPtr out = zelk::MakeParser();
    zelk::ParserPtr in = zelk::MakeParser();
    ASSERT_TRUE(out && in);
    out->SetHeader(0x0102, 7, 0);
    out->AddGuidParam(1, guid);
    out->AddVariantParam(2, &text);
    out->AddVariantParam(3, &list);
    ASSERT_EQ(out->GetErrorCode(), ZELK_E_NONE);
    std::vector<unsigned char> wire = StreamAll(out.get());
    int used = 0;
    ASSERT_EQ(in->StreamInEx(wire.data(), static_cast<int>(wire.size()), &used), STEP_DONE);
    EXPECT_EQ(used, static_cast<int>(wire.size()));

    ole::GUID got{};
    ASSERT_EQ(in->GetGuidParam(1, &got), 1);
    EXPECT_EQ(std::memcmp(&got, &guid, sizeof guid), 0);

    ole::VARIANT back;
    ole::VariantInit(&back);
    ASSERT_EQ(in->GetVariantParam(2, &back), 1);
    ASSERT_EQ(back.vt, ole::VT_BSTR);
    ASSERT_EQ(ole::SysStringLen(back.bstrVal), 5u);
    EXPECT_EQ(std::memcmp(back.bstrVal, u"h\u00e9llo", 10), 0);
    EXPECT_EQ(ole::VariantClear(&back), 0);

    for (bool copy : {true, false}) {   // a copy made by the library's layer, then a view
        ASSERT_EQ(copy ? in->GetVariantParam(3, &back) : in->GetVariantParamEx(3, &back), 1);
        ASSERT_EQ(back.vt, ole::VT_ARRAY | ole::VT_I4);
        ole::LONG lower = 0, upper = 0;
        ASSERT_EQ(ole::SafeArrayGetLBound(back.parray, 1, &lower), 0);
        ASSERT_EQ(ole::SafeArrayGetUBound(back.parray, 1, &upper), 0);
        EXPECT_EQ(lower, 1);
        EXPECT_EQ(upper, 3);
        ASSERT_EQ(ole::SafeArrayAccessData(back.parray, &data), 0);
        EXPECT_EQ(std::memcmp(data, numbers, sizeof numbers), 0);
        ole::SafeArrayUnaccessData(back.parray);
        if (copy) {
            EXPECT_EQ(ole::VariantClear(&back), 0);
        }
    }

    EXPECT_EQ(ole::VariantClear(&text), 0);
    EXPECT_EQ(ole::VariantClear(&list), 0);
    EXPECT_EQ(host::calls, hostCalls) << "the library called the host's OLE Automation layer";

    SysFreeString(mine);
}

}  // namespace
