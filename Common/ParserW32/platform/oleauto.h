// OLE Automation types and calls for platforms that have none, with the
// Windows names, members and results. On Windows the platform's own are used
// and this file is not read.
//
// Names. Everything here is in namespace zelk::ole, and the calls are
// exported under names of our own, zelk_ole_SysAllocString and so on (C
// linkage, so that C hosts reach them too: ZelkParser_c.h). A host with its
// own LONG, GUID or VARIANT, or one that links another OLE Automation layer
// into the same process, meets nothing of ours under those names, and our
// calls never bind to the other layer's, nor its to ours. Code written for
// Windows, which expects the names at global scope, defines
// ZELK_OLE_GLOBAL_NAMES (before the first include of ZelkParser.h, or on the
// compiler's command line): a using-directive then makes them all visible
// there, and that code compiles unchanged.
//
// Windows makes the HRESULT values (S_OK, E_INVALIDARG, ...), the FADF_ flags
// and VARIANT_TRUE/VARIANT_FALSE macros; here they are constants of the
// namespace. Where a host has already defined a macro of the same name, the
// constant is left out and the host's macro stands for it.
//
// What differs from Windows, by necessity:
// - OLECHAR is char16_t (16-bit units, as on Windows): write literals as
//   u"text" or build them from units.
// - There are no COM objects here. VT_DISPATCH and VT_UNKNOWN values are
//   carried but never reference-counted: VariantClear and SafeArrayDestroy
//   release nothing for them, and SafeArrayCopy of an array of them (or of
//   records) fails with E_NOTIMPL.
// - On a 64-bit machine VARIANT is 24 bytes and SAFEARRAY holds a 64-bit
//   pvData, as on 64-bit Windows.
//
// Every block these calls hand out comes from the C library's malloc and
// belongs to the caller, to be released with SysFreeString, SafeArrayDestroy
// or VariantClear.
#ifndef ZELKPARSER_PLATFORM_OLEAUTO_H
#define ZELKPARSER_PLATFORM_OLEAUTO_H

#include <cstdint>

#if !defined(ZELK_API)
#  define ZELK_API __attribute__((visibility("default")))
#endif

namespace zelk::ole {

typedef int32_t HRESULT;
typedef int32_t LONG;
typedef uint32_t ULONG;

#ifndef S_OK
constexpr HRESULT S_OK = 0;
#endif
#ifndef E_NOTIMPL
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
#endif
#ifndef E_INVALIDARG
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
#endif
#ifndef E_OUTOFMEMORY
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
#endif
#ifndef E_UNEXPECTED
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
#endif
#ifndef DISP_E_BADVARTYPE
constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008);
#endif
#ifndef DISP_E_BADINDEX
constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000B);
#endif
#ifndef DISP_E_ARRAYISLOCKED
constexpr HRESULT DISP_E_ARRAYISLOCKED = static_cast<HRESULT>(0x8002000D);
#endif

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

typedef char16_t OLECHAR;
typedef OLECHAR* BSTR;
typedef unsigned short VARTYPE;
typedef short VARIANT_BOOL;
typedef double DATE;
typedef int32_t SCODE;

#ifndef VARIANT_TRUE
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
#endif
#ifndef VARIANT_FALSE
constexpr VARIANT_BOOL VARIANT_FALSE = 0;
#endif

union CY {
    struct {
        uint32_t Lo;
        int32_t Hi;
    } s;
    int64_t int64;
};

struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};

// rgsabound holds cDims bounds, the rightmost dimension first: the bounds
// given to SafeArrayCreate are stored in reverse order, as on Windows.
struct SAFEARRAY {
    unsigned short cDims;
    unsigned short fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    void* pvData;
    SAFEARRAYBOUND rgsabound[1];
};

struct tagBRECORD {
    void* pvRecord;
    void* pRecInfo;
};

struct VARIANT {
    VARTYPE vt;
    unsigned short wReserved1;
    unsigned short wReserved2;
    unsigned short wReserved3;
    union {
        int64_t llVal;
        LONG lVal;
        uint8_t bVal;
        int16_t iVal;
        float fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        CY cyVal;
        DATE date;
        BSTR bstrVal;
        void* punkVal;
        void* pdispVal;
        SAFEARRAY* parray;
        uint8_t* pbVal;
        int16_t* piVal;
        LONG* plVal;
        double* pdblVal;
        BSTR* pbstrVal;
        SAFEARRAY** pparray;
        VARIANT* pvarVal;
        void* byref;
        char cVal;
        uint16_t uiVal;
        ULONG ulVal;
        uint64_t ullVal;
        int intVal;
        unsigned int uintVal;
        tagBRECORD brecVal;
    };
};
typedef VARIANT VARIANTARG;

enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_VOID = 24,
    VT_HRESULT = 25,
    VT_PTR = 26,
    VT_SAFEARRAY = 27,
    VT_CARRAY = 28,
    VT_USERDEFINED = 29,
    VT_LPSTR = 30,
    VT_LPWSTR = 31,
    VT_RECORD = 36,
    VT_INT_PTR = 37,
    VT_UINT_PTR = 38,
    VT_FILETIME = 64,
    VT_BLOB = 65,
    VT_STREAM = 66,
    VT_STORAGE = 67,
    VT_STREAMED_OBJECT = 68,
    VT_STORED_OBJECT = 69,
    VT_BLOB_OBJECT = 70,
    VT_CF = 71,
    VT_CLSID = 72,
    VT_VERSIONED_STREAM = 73,
    VT_BSTR_BLOB = 0x0FFF,
    VT_VECTOR = 0x1000,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

// fFeatures flags of a SAFEARRAY.
#ifndef FADF_AUTO
constexpr int FADF_AUTO = 0x0001;
#endif
#ifndef FADF_STATIC
constexpr int FADF_STATIC = 0x0002;
#endif
#ifndef FADF_EMBEDDED
constexpr int FADF_EMBEDDED = 0x0004;
#endif
#ifndef FADF_FIXEDSIZE
constexpr int FADF_FIXEDSIZE = 0x0010;
#endif
#ifndef FADF_RECORD
constexpr int FADF_RECORD = 0x0020;
#endif
#ifndef FADF_HAVEIID
constexpr int FADF_HAVEIID = 0x0040;
#endif
#ifndef FADF_HAVEVARTYPE
constexpr int FADF_HAVEVARTYPE = 0x0080;
#endif
#ifndef FADF_BSTR
constexpr int FADF_BSTR = 0x0100;
#endif
#ifndef FADF_UNKNOWN
constexpr int FADF_UNKNOWN = 0x0200;
#endif
#ifndef FADF_DISPATCH
constexpr int FADF_DISPATCH = 0x0400;
#endif
#ifndef FADF_VARIANT
constexpr int FADF_VARIANT = 0x0800;
#endif
#ifndef FADF_CREATEVECTOR
constexpr int FADF_CREATEVECTOR = 0x2000;
#endif

// The calls, under the names the library exports. A host calls them by the
// Windows names below.
extern "C" {

// Makes the VARIANT empty (VT_EMPTY, value zero); nothing it held is released.
ZELK_API void zelk_ole_VariantInit(VARIANT* v);
// Releases what the VARIANT owns (its BSTR, or its array through
// SafeArrayDestroy; nothing for VT_BYREF values) and makes it empty.
// DISP_E_ARRAYISLOCKED, with the VARIANT unchanged, when its array is locked.
ZELK_API HRESULT zelk_ole_VariantClear(VARIANT* v);

// A BSTR: the units, a zero unit after them, and in the four bytes before
// the pointer the length in bytes. Null on a null source (SysAllocString) or
// when the memory cannot be had.
ZELK_API BSTR zelk_ole_SysAllocString(const OLECHAR* s);
// units units copied from s; with s null they are left uninitialised.
ZELK_API BSTR zelk_ole_SysAllocStringLen(const OLECHAR* s, unsigned int units);
// bytes bytes copied from s, then two zero bytes; with s null the bytes are
// allocated but left uninitialised. The length is kept in bytes, odd or even.
ZELK_API BSTR zelk_ole_SysAllocStringByteLen(const char* s, unsigned int bytes);
ZELK_API unsigned int zelk_ole_SysStringLen(BSTR s);       // units; 0 for null
ZELK_API unsigned int zelk_ole_SysStringByteLen(BSTR s);   // bytes; 0 for null
ZELK_API void zelk_ole_SysFreeString(BSTR s);              // null is ignored

// A new array of zeroed elements, or null (cDims 0, an element type that an
// array cannot hold, a size beyond 32 bits, no memory). cbElements follows
// from vt; fFeatures is FADF_HAVEVARTYPE plus FADF_BSTR, FADF_UNKNOWN,
// FADF_DISPATCH or FADF_VARIANT by element type. bounds[0] is the leftmost
// dimension; the descriptor stores them reversed.
ZELK_API SAFEARRAY* zelk_ole_SafeArrayCreate(VARTYPE vt, unsigned int cDims, SAFEARRAYBOUND* bounds);
// One dimension; fFeatures also carries FADF_CREATEVECTOR.
ZELK_API SAFEARRAY* zelk_ole_SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
// Locks the array (cLocks + 1) and gives its data.
ZELK_API HRESULT zelk_ole_SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
// E_UNEXPECTED when the array is not locked.
ZELK_API HRESULT zelk_ole_SafeArrayUnaccessData(SAFEARRAY* psa);
// A new array with the same shape and features; BSTR elements are copied as
// new strings and VARIANT elements deep-copied. A null psa gives a null copy.
ZELK_API HRESULT zelk_ole_SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
// Releases the elements (strings freed, VARIANTs cleared), the data and the
// descriptor. An array whose descriptor or data this layer did not allocate
// (FADF_AUTO, FADF_STATIC, FADF_EMBEDDED, or a descriptor made elsewhere) is
// left in place. DISP_E_ARRAYISLOCKED while locked; null is allowed.
ZELK_API HRESULT zelk_ole_SafeArrayDestroy(SAFEARRAY* psa);

ZELK_API unsigned int zelk_ole_SafeArrayGetDim(SAFEARRAY* psa);
ZELK_API unsigned int zelk_ole_SafeArrayGetElemsize(SAFEARRAY* psa);
// nDim counts from 1, the leftmost dimension; DISP_E_BADINDEX outside.
ZELK_API HRESULT zelk_ole_SafeArrayGetLBound(SAFEARRAY* psa, unsigned int nDim, LONG* plLbound);
ZELK_API HRESULT zelk_ole_SafeArrayGetUBound(SAFEARRAY* psa, unsigned int nDim, LONG* plUbound);
ZELK_API HRESULT zelk_ole_SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
}  // extern "C"

// The Windows names: each one is the call above, with its signature.
inline constexpr auto& VariantInit = zelk_ole_VariantInit;
inline constexpr auto& VariantClear = zelk_ole_VariantClear;
inline constexpr auto& SysAllocString = zelk_ole_SysAllocString;
inline constexpr auto& SysAllocStringLen = zelk_ole_SysAllocStringLen;
inline constexpr auto& SysAllocStringByteLen = zelk_ole_SysAllocStringByteLen;
inline constexpr auto& SysStringLen = zelk_ole_SysStringLen;
inline constexpr auto& SysStringByteLen = zelk_ole_SysStringByteLen;
inline constexpr auto& SysFreeString = zelk_ole_SysFreeString;
inline constexpr auto& SafeArrayCreate = zelk_ole_SafeArrayCreate;
inline constexpr auto& SafeArrayCreateVector = zelk_ole_SafeArrayCreateVector;
inline constexpr auto& SafeArrayAccessData = zelk_ole_SafeArrayAccessData;
inline constexpr auto& SafeArrayUnaccessData = zelk_ole_SafeArrayUnaccessData;
inline constexpr auto& SafeArrayCopy = zelk_ole_SafeArrayCopy;
inline constexpr auto& SafeArrayDestroy = zelk_ole_SafeArrayDestroy;
inline constexpr auto& SafeArrayGetDim = zelk_ole_SafeArrayGetDim;
inline constexpr auto& SafeArrayGetElemsize = zelk_ole_SafeArrayGetElemsize;
inline constexpr auto& SafeArrayGetLBound = zelk_ole_SafeArrayGetLBound;
inline constexpr auto& SafeArrayGetUBound = zelk_ole_SafeArrayGetUBound;
inline constexpr auto& SafeArrayGetVartype = zelk_ole_SafeArrayGetVartype;

}  // namespace zelk::ole

#if defined(ZELK_OLE_GLOBAL_NAMES)
using namespace zelk::ole;
#endif

#endif  // ZELKPARSER_PLATFORM_OLEAUTO_H
