/* Stand-in for the Windows SDK header: the OLE Automation types and calls
 * the hosts use, with the SDK's layouts and struct tags, imported from
 * oleaut32.dll. */
#pragma once
#include <windows.h>

typedef WCHAR OLECHAR;
typedef OLECHAR* BSTR;
typedef unsigned short VARTYPE;

enum VARENUM { VT_EMPTY = 0, VT_I4 = 3, VT_BSTR = 8, VT_UI1 = 17, VT_ARRAY = 0x2000 };

typedef struct tagSAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
} SAFEARRAYBOUND;

typedef struct tagSAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    PVOID pvData;
    SAFEARRAYBOUND rgsabound[1];
} SAFEARRAY;

struct tagVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        BSTR bstrVal;
        SAFEARRAY* parray;
        struct {
            PVOID pvRecord;
            PVOID pRecInfo;
        } brecVal;
    };
};
typedef struct tagVARIANT VARIANT;

#ifdef __cplusplus
extern "C" {
#endif
__declspec(dllimport) void WINAPI VariantInit(VARIANT* v);
__declspec(dllimport) HRESULT WINAPI VariantClear(VARIANT* v);
__declspec(dllimport) BSTR WINAPI SysAllocStringLen(const OLECHAR* s, unsigned int units);
__declspec(dllimport) unsigned int WINAPI SysStringLen(BSTR s);
__declspec(dllimport) void WINAPI SysFreeString(BSTR s);
#ifdef __cplusplus
}
#endif
