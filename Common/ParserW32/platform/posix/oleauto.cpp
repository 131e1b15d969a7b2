// OLE Automation calls for platforms that have none: BSTR strings, SAFEARRAY
// arrays and the VARIANT calls the library and its hosts need, with the
// results the Windows calls give. Blocks come from malloc: they belong to the
// host, not to the library's pools.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/array_prefix.h"
#include "platform/element_size.h"
#include "platform/oleauto.h"

namespace zelk::ole {
namespace {

// ---- BSTR ------------------------------------------------------------------
// One block: a 32-bit byte length, the bytes, two zero bytes. The BSTR points
// just past the length.
constexpr uint32_t kBstrPrefix = 4;
// Zero bytes behind the contents: a whole zero unit, at a unit boundary
// even when the byte length is odd, so that a reader walking 16-bit units to
// the terminator stays inside the block.
constexpr uint32_t kBstrTerminator = 3;
constexpr uint32_t kMaxBstrBytes = UINT32_MAX - kBstrPrefix - kBstrTerminator;

unsigned char* BstrBlock(BSTR s) { return reinterpret_cast<unsigned char*>(s) - kBstrPrefix; }

BSTR AllocBstr(const void* src, uint32_t bytes) {
    if (bytes > kMaxBstrBytes) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(std::size_t{bytes} + kBstrPrefix + kBstrTerminator));
    if (block == nullptr) return nullptr;
    std::memcpy(block, &bytes, sizeof bytes);
    if (src != nullptr && bytes != 0) std::memcpy(block + kBstrPrefix, src, bytes);
    std::memset(block + kBstrPrefix + bytes, 0, kBstrTerminator);
    return reinterpret_cast<BSTR>(block + kBstrPrefix);
}

uint32_t BstrBytes(BSTR s) {
    uint32_t bytes;
    std::memcpy(&bytes, BstrBlock(s), sizeof bytes);
    return bytes;
}

// ---- SAFEARRAY -------------------------------------------------------------
// A descriptor this layer allocates sits kArrayPrefix bytes into its block,
// its element type noted in front of it (array_prefix.h). The data is a
// block of its own.
using platform::kArrayPrefix;
constexpr unsigned short kNotOwnedFeatures = FADF_AUTO | FADF_STATIC | FADF_EMBEDDED;
constexpr ULONG kMaxLocks = 65535;

// Size of one element of an array of vt; 0 when an array cannot hold vt.
ULONG ElementSize(VARTYPE vt) {
    switch (vt) {
        case VT_BSTR:
        case VT_DISPATCH:
        case VT_UNKNOWN:
            return sizeof(void*);
        case VT_VARIANT:
            return sizeof(VARIANT);
        default:
            return platform::NumberElementSize(vt);
    }
}

unsigned short FeaturesFor(VARTYPE vt) {
    switch (vt) {
        case VT_BSTR:
            return FADF_HAVEVARTYPE | FADF_BSTR;
        case VT_UNKNOWN:
            return FADF_HAVEVARTYPE | FADF_UNKNOWN;
        case VT_DISPATCH:
            return FADF_HAVEVARTYPE | FADF_DISPATCH;
        case VT_VARIANT:
            return FADF_HAVEVARTYPE | FADF_VARIANT;
        default:
            return FADF_HAVEVARTYPE;
    }
}

SAFEARRAYBOUND* Bounds(SAFEARRAY* psa) { return psa->rgsabound; }

std::size_t DescriptorSize(unsigned cDims) {
    return offsetof(SAFEARRAY, rgsabound) + std::size_t{cDims} * sizeof(SAFEARRAYBOUND);
}

// Number of elements over every dimension, or false past 32 bits of bytes.
bool DataBytes(SAFEARRAY* psa, uint32_t* bytes) {
    uint64_t total = psa->cbElements;
    const SAFEARRAYBOUND* b = Bounds(psa);
    for (unsigned i = 0; i < psa->cDims; ++i) {
        total *= b[i].cElements;
        if (total > UINT32_MAX) return false;
    }
    *bytes = static_cast<uint32_t>(total);
    return true;
}

// A zeroed descriptor of our own with cDims bounds, its element type noted.
SAFEARRAY* AllocDescriptor(unsigned cDims, VARTYPE vt) {
    auto* block = static_cast<unsigned char*>(std::calloc(1, kArrayPrefix + DescriptorSize(cDims)));
    if (block == nullptr) return nullptr;
    platform::NoteElementType(block, vt);
    auto* psa = reinterpret_cast<SAFEARRAY*>(block + kArrayPrefix);
    psa->cDims = static_cast<unsigned short>(cDims);
    return psa;
}

void FreeDescriptor(SAFEARRAY* psa) { std::free(reinterpret_cast<unsigned char*>(psa) - kArrayPrefix); }

VARTYPE NotedVartype(SAFEARRAY* psa) {
    return static_cast<VARTYPE>(platform::NotedElementType(psa));
}

// Releases what the elements own; the data block itself stays.
void ReleaseElements(SAFEARRAY* psa, uint32_t bytes) {
    if (psa->pvData == nullptr || psa->cbElements == 0) return;
    uint32_t count = bytes / psa->cbElements;
    if (psa->fFeatures & FADF_BSTR) {
        auto* items = static_cast<BSTR*>(psa->pvData);
        for (uint32_t i = 0; i < count; ++i) {
            SysFreeString(items[i]);
            items[i] = nullptr;
        }
    } else if (psa->fFeatures & FADF_VARIANT) {
        auto* items = static_cast<VARIANT*>(psa->pvData);
        for (uint32_t i = 0; i < count; ++i) VariantClear(&items[i]);
    }
    // FADF_UNKNOWN, FADF_DISPATCH, FADF_RECORD: no objects to release here.
}

HRESULT CopyVariant(VARIANT* dst, const VARIANT* src);

// Copies the elements of src into dst's zeroed data of the same size. On
// failure the elements copied so far are whole and the rest are zero, so
// that dst can be destroyed as it stands.
HRESULT CopyElements(SAFEARRAY* dst, SAFEARRAY* src, uint32_t bytes) {
    if (bytes == 0) return S_OK;
    uint32_t count = bytes / src->cbElements;
    if (src->fFeatures & FADF_BSTR) {
        auto* from = static_cast<BSTR*>(src->pvData);
        auto* to = static_cast<BSTR*>(dst->pvData);
        for (uint32_t i = 0; i < count; ++i) {
            if (from[i] == nullptr) continue;
            to[i] = AllocBstr(from[i], BstrBytes(from[i]));
            if (to[i] == nullptr) return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    if (src->fFeatures & FADF_VARIANT) {
        auto* from = static_cast<VARIANT*>(src->pvData);
        auto* to = static_cast<VARIANT*>(dst->pvData);
        for (uint32_t i = 0; i < count; ++i) {
            HRESULT hr = CopyVariant(&to[i], &from[i]);
            if (hr != S_OK) return hr;
        }
        return S_OK;
    }
    std::memcpy(dst->pvData, src->pvData, bytes);
    return S_OK;
}

// A deep copy of one VARIANT element into a zeroed dst.
HRESULT CopyVariant(VARIANT* dst, const VARIANT* src) {
    if (src->vt & VT_BYREF) {
        *dst = *src;
        return S_OK;
    }
    if (src->vt & VT_ARRAY) {
        SAFEARRAY* copy = nullptr;
        HRESULT hr = SafeArrayCopy(src->parray, &copy);
        if (hr != S_OK) return hr;
        *dst = *src;
        dst->parray = copy;
        return S_OK;
    }
    switch (src->vt) {
        case VT_BSTR: {
            BSTR copy = nullptr;
            if (src->bstrVal != nullptr) {
                copy = AllocBstr(src->bstrVal, BstrBytes(src->bstrVal));
                if (copy == nullptr) return E_OUTOFMEMORY;
            }
            *dst = *src;
            dst->bstrVal = copy;
            return S_OK;
        }
        case VT_DISPATCH:
        case VT_UNKNOWN:
        case VT_RECORD:
            return E_NOTIMPL;
        default:
            *dst = *src;
            return S_OK;
    }
}

}  // namespace

extern "C" {

// ---- VARIANT ---------------------------------------------------------------

void zelk_ole_VariantInit(VARIANT* v) { std::memset(v, 0, sizeof *v); }

HRESULT zelk_ole_VariantClear(VARIANT* v) {
    if (v == nullptr) return E_INVALIDARG;
    if (!(v->vt & VT_BYREF)) {
        if (v->vt & VT_ARRAY) {
            HRESULT hr = SafeArrayDestroy(v->parray);
            if (hr != S_OK) return hr;
        } else if (v->vt == VT_BSTR) {
            SysFreeString(v->bstrVal);
        }
    }
    std::memset(v, 0, sizeof *v);
    return S_OK;
}

// ---- BSTR ------------------------------------------------------------------

BSTR zelk_ole_SysAllocString(const OLECHAR* s) {
    if (s == nullptr) return nullptr;
    std::size_t units = 0;
    while (s[units] != 0) ++units;
    if (units > kMaxBstrBytes / 2) return nullptr;
    return AllocBstr(s, static_cast<uint32_t>(units * 2));
}

BSTR zelk_ole_SysAllocStringLen(const OLECHAR* s, unsigned int units) {
    if (units > kMaxBstrBytes / 2) return nullptr;
    return AllocBstr(s, units * 2u);
}

BSTR zelk_ole_SysAllocStringByteLen(const char* s, unsigned int bytes) { return AllocBstr(s, bytes); }

unsigned int zelk_ole_SysStringLen(BSTR s) { return s == nullptr ? 0 : BstrBytes(s) / 2; }

unsigned int zelk_ole_SysStringByteLen(BSTR s) { return s == nullptr ? 0 : BstrBytes(s); }

void zelk_ole_SysFreeString(BSTR s) {
    if (s != nullptr) std::free(BstrBlock(s));
}

// ---- SAFEARRAY -------------------------------------------------------------

SAFEARRAY* zelk_ole_SafeArrayCreate(VARTYPE vt, unsigned int cDims, SAFEARRAYBOUND* bounds) {
    ULONG size = ElementSize(vt);
    if (size == 0 || cDims == 0 || cDims > 0xFFFF || bounds == nullptr) return nullptr;
    SAFEARRAY* psa = AllocDescriptor(cDims, vt);
    if (psa == nullptr) return nullptr;
    psa->fFeatures = FeaturesFor(vt);
    psa->cbElements = size;
    SAFEARRAYBOUND* stored = Bounds(psa);
    for (unsigned i = 0; i < cDims; ++i) stored[i] = bounds[cDims - 1 - i];
    uint32_t bytes = 0;
    if (!DataBytes(psa, &bytes)) {
        FreeDescriptor(psa);
        return nullptr;
    }
    if (bytes != 0) {
        psa->pvData = std::calloc(1, bytes);
        if (psa->pvData == nullptr) {
            FreeDescriptor(psa);
            return nullptr;
        }
    }
    return psa;
}

SAFEARRAY* zelk_ole_SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
    SAFEARRAYBOUND bound{cElements, lLbound};
    SAFEARRAY* psa = SafeArrayCreate(vt, 1, &bound);
    if (psa != nullptr) psa->fFeatures |= FADF_CREATEVECTOR;
    return psa;
}

HRESULT zelk_ole_SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
    if (psa == nullptr || ppvData == nullptr) return E_INVALIDARG;
    if (psa->cLocks >= kMaxLocks) return E_UNEXPECTED;
    ++psa->cLocks;
    *ppvData = psa->pvData;
    return S_OK;
}

HRESULT zelk_ole_SafeArrayUnaccessData(SAFEARRAY* psa) {
    if (psa == nullptr) return E_INVALIDARG;
    if (psa->cLocks == 0) return E_UNEXPECTED;
    --psa->cLocks;
    return S_OK;
}

HRESULT zelk_ole_SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
    if (ppsaOut == nullptr) return E_INVALIDARG;
    *ppsaOut = nullptr;
    if (psa == nullptr) return S_OK;
    if (psa->cDims == 0 || psa->cbElements == 0) return E_INVALIDARG;
    if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH | FADF_RECORD)) return E_NOTIMPL;
    uint32_t bytes = 0;
    if (!DataBytes(psa, &bytes)) return E_INVALIDARG;
    if (bytes != 0 && psa->pvData == nullptr) return E_INVALIDARG;
    VARTYPE vt = (psa->fFeatures & FADF_HAVEVARTYPE) ? NotedVartype(psa) : VARTYPE{VT_EMPTY};
    SAFEARRAY* copy = AllocDescriptor(psa->cDims, vt);
    if (copy == nullptr) return E_OUTOFMEMORY;
    copy->fFeatures = static_cast<unsigned short>(psa->fFeatures & ~(kNotOwnedFeatures | FADF_CREATEVECTOR));
    copy->cbElements = psa->cbElements;
    std::memcpy(Bounds(copy), Bounds(psa), std::size_t{psa->cDims} * sizeof(SAFEARRAYBOUND));
    if (bytes != 0) {
        copy->pvData = std::calloc(1, bytes);
        if (copy->pvData == nullptr) {
            FreeDescriptor(copy);
            return E_OUTOFMEMORY;
        }
    }
    HRESULT hr = CopyElements(copy, psa, bytes);
    if (hr != S_OK) {
        SafeArrayDestroy(copy);
        return hr;
    }
    *ppsaOut = copy;
    return S_OK;
}

HRESULT zelk_ole_SafeArrayDestroy(SAFEARRAY* psa) {
    if (psa == nullptr) return S_OK;
    if (psa->cLocks != 0) return DISP_E_ARRAYISLOCKED;
    uint32_t bytes = 0;
    if (DataBytes(psa, &bytes)) ReleaseElements(psa, bytes);
    if (psa->fFeatures & kNotOwnedFeatures) return S_OK;
    std::free(psa->pvData);
    FreeDescriptor(psa);
    return S_OK;
}

unsigned int zelk_ole_SafeArrayGetDim(SAFEARRAY* psa) { return psa == nullptr ? 0 : psa->cDims; }

unsigned int zelk_ole_SafeArrayGetElemsize(SAFEARRAY* psa) { return psa == nullptr ? 0 : psa->cbElements; }

HRESULT zelk_ole_SafeArrayGetLBound(SAFEARRAY* psa, unsigned int nDim, LONG* plLbound) {
    if (psa == nullptr || plLbound == nullptr) return E_INVALIDARG;
    if (nDim < 1 || nDim > psa->cDims) return DISP_E_BADINDEX;
    *plLbound = Bounds(psa)[psa->cDims - nDim].lLbound;
    return S_OK;
}

HRESULT zelk_ole_SafeArrayGetUBound(SAFEARRAY* psa, unsigned int nDim, LONG* plUbound) {
    if (psa == nullptr || plUbound == nullptr) return E_INVALIDARG;
    if (nDim < 1 || nDim > psa->cDims) return DISP_E_BADINDEX;
    const SAFEARRAYBOUND& b = Bounds(psa)[psa->cDims - nDim];
    *plUbound = static_cast<LONG>(static_cast<int64_t>(b.lLbound) + b.cElements - 1);
    return S_OK;
}

HRESULT zelk_ole_SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
    if (psa == nullptr || pvt == nullptr) return E_INVALIDARG;
    if (psa->fFeatures & FADF_HAVEVARTYPE) {
        *pvt = NotedVartype(psa);
    } else if (psa->fFeatures & FADF_BSTR) {
        *pvt = VT_BSTR;
    } else if (psa->fFeatures & FADF_UNKNOWN) {
        *pvt = VT_UNKNOWN;
    } else if (psa->fFeatures & FADF_DISPATCH) {
        *pvt = VT_DISPATCH;
    } else if (psa->fFeatures & FADF_VARIANT) {
        *pvt = VT_VARIANT;
    } else if (psa->fFeatures & FADF_RECORD) {
        *pvt = VT_RECORD;
    } else {
        return E_INVALIDARG;
    }
    return S_OK;
}

}  // extern "C"

}  // namespace zelk::ole
