// OLE Automation calls for platforms that have none. (Not yet written.)
#include <cstring>

#include "platform/oleauto.h"

extern "C" {
void VariantInit(VARIANT* v) { std::memset(v, 0, sizeof *v); }
HRESULT VariantClear(VARIANT* v) {
    std::memset(v, 0, sizeof *v);
    return S_OK;
}
BSTR SysAllocString(const OLECHAR*) { return nullptr; }
BSTR SysAllocStringLen(const OLECHAR*, unsigned int) { return nullptr; }
BSTR SysAllocStringByteLen(const char*, unsigned int) { return nullptr; }
unsigned int SysStringLen(BSTR) { return 0; }
unsigned int SysStringByteLen(BSTR) { return 0; }
void SysFreeString(BSTR) {}
SAFEARRAY* SafeArrayCreate(VARTYPE, unsigned int, SAFEARRAYBOUND*) { return nullptr; }
SAFEARRAY* SafeArrayCreateVector(VARTYPE, int32_t, uint32_t) { return nullptr; }
HRESULT SafeArrayAccessData(SAFEARRAY*, void**) { return E_UNEXPECTED; }
HRESULT SafeArrayUnaccessData(SAFEARRAY*) { return E_UNEXPECTED; }
HRESULT SafeArrayCopy(SAFEARRAY*, SAFEARRAY**) { return E_UNEXPECTED; }
HRESULT SafeArrayDestroy(SAFEARRAY*) { return S_OK; }
}
