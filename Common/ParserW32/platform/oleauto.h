// OLE Automation types and calls for platforms that have none, with the
// Windows names and members, so that host code written for Windows compiles
// unchanged. On Windows the platform's own are used and this file is not read.
//
// Strings are 16-bit units (char16_t): write literals as u"text".
#ifndef ZELKPARSER_PLATFORM_OLEAUTO_H
#define ZELKPARSER_PLATFORM_OLEAUTO_H

#include <cstdint>

#if !defined(ZELK_API)
#  define ZELK_API __attribute__((visibility("default")))
#endif

typedef int32_t HRESULT;
#ifndef S_OK
#  define S_OK ((HRESULT)0)
#  define E_INVALIDARG ((HRESULT)0x80070057)
#  define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#  define E_UNEXPECTED ((HRESULT)0x8000FFFF)
#  define DISP_E_BADVARTYPE ((HRESULT)0x80020008)
#  define DISP_E_ARRAYISLOCKED ((HRESULT)0x8002000D)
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

#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

union CY {
    struct {
        uint32_t Lo;
        int32_t Hi;
    } s;
    int64_t int64;
};

struct SAFEARRAYBOUND {
    uint32_t cElements;
    int32_t lLbound;
};

struct SAFEARRAY {
    unsigned short cDims;
    unsigned short fFeatures;
    uint32_t cbElements;
    uint32_t cLocks;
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
        int32_t lVal;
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
        int32_t* plVal;
        double* pdblVal;
        BSTR* pbstrVal;
        VARIANT* pvarVal;
        void* byref;
        char cVal;
        uint16_t uiVal;
        uint32_t ulVal;
        uint64_t ullVal;
        int32_t intVal;
        uint32_t uintVal;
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
    VT_RECORD = 36,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

// fFeatures flags of a SAFEARRAY.
#define FADF_AUTO 0x0001
#define FADF_STATIC 0x0002
#define FADF_EMBEDDED 0x0004
#define FADF_FIXEDSIZE 0x0010
#define FADF_RECORD 0x0020
#define FADF_HAVEIID 0x0040
#define FADF_HAVEVARTYPE 0x0080
#define FADF_BSTR 0x0100
#define FADF_UNKNOWN 0x0200
#define FADF_DISPATCH 0x0400
#define FADF_VARIANT 0x0800

extern "C" {
ZELK_API void VariantInit(VARIANT* v);
ZELK_API HRESULT VariantClear(VARIANT* v);

ZELK_API BSTR SysAllocString(const OLECHAR* s);
ZELK_API BSTR SysAllocStringLen(const OLECHAR* s, unsigned int units);
ZELK_API BSTR SysAllocStringByteLen(const char* s, unsigned int bytes);
ZELK_API unsigned int SysStringLen(BSTR s);
ZELK_API unsigned int SysStringByteLen(BSTR s);
ZELK_API void SysFreeString(BSTR s);

ZELK_API SAFEARRAY* SafeArrayCreate(VARTYPE vt, unsigned int cDims, SAFEARRAYBOUND* bounds);
ZELK_API SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lLbound, uint32_t cElements);
ZELK_API HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
ZELK_API HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
ZELK_API HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
ZELK_API HRESULT SafeArrayDestroy(SAFEARRAY* psa);
}

#endif  // ZELKPARSER_PLATFORM_OLEAUTO_H
