// VARIANT parameters: the blob a VARIANT is flattened into, and the two ways
// of reading one back.
//
// The blob's layout is published with the types (zelk::variant_blob in
// ZelkTypes.h), since peers and tools read it too. Plain values are copied
// as the machine holds them; every target of the library is little-endian,
// as the blob is.
//
// Blobs arrive from peers: the readers check every word of a blob against
// its kind, against one another and against the blob's length before they
// read anything else, and refuse a blob that disagrees.
#include <cstddef>
#include <cstring>

#include "ZelkParser.h"
#include "message/slots.h"
#include "platform/array_prefix.h"
#include "platform/element_size.h"
#include "platform/endian.h"
#include "runtime/pools.h"

using zelk::message::CParserInternals;
using zelk::runtime::AllocMemory;
using zelk::runtime::FreeMemory;

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#  error "plain VARIANT values are copied in memory order, which must be little-endian"
#endif

namespace {

using namespace zelk::variant_blob;

// Features that say an array's elements are strings, objects, VARIANTs or
// records: pointers, which must not cross.
constexpr unsigned kPointerElementFeatures =
    FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT | FADF_RECORD | FADF_HAVEIID;

// The native descriptor view of an array blob that GetVariantParamEx hands
// out: the prefix that notes the element type (array_prefix.h), then the
// descriptor. FADF_STATIC: the data is not the array's own.
using zelk::platform::kArrayPrefix;
constexpr unsigned short kViewFeatures = FADF_STATIC | FADF_FIXEDSIZE | FADF_HAVEVARTYPE;

enum class Kind { Plain, String, Array };

Kind KindOf(VARTYPE vt) {
    if (vt == VT_BSTR) return Kind::String;
    if (vt & VT_ARRAY) return Kind::Array;
    return Kind::Plain;
}

// Size of an element of an array that may be sent: numbers only. 0 for
// every other element type.
constexpr uint32_t ElementSize(unsigned elementType) {
    return zelk::platform::NumberElementSize(elementType);
}

// Kinds that are neither sent nor accepted from a peer: values held by
// reference, objects, records, the pointer-valued property types, and arrays
// of anything but numbers. Only VT_ARRAY may accompany the base type.
bool Refused(VARTYPE vt) {
    unsigned flags = vt & ~static_cast<unsigned>(VT_TYPEMASK);
    unsigned base = vt & VT_TYPEMASK;
    if (flags == VT_ARRAY) return ElementSize(base) == 0;
    if (flags != 0) return true;
    switch (base) {
        case VT_DISPATCH:
        case VT_UNKNOWN:
        case VT_RECORD:
        case VT_PTR:
        case VT_SAFEARRAY:
        case VT_CARRAY:
        case VT_USERDEFINED:
        case VT_LPSTR:
        case VT_LPWSTR:
        case VT_BSTR_BLOB:
            return true;
        default:
            return base >= VT_BLOB && base <= VT_VERSIONED_STREAM;
    }
}

// cbElements times the product of count cElements read by element(i), or
// false when it passes 32 bits.
template <typename ElementCount>
bool DataLength(uint32_t cbElements, uint32_t count, ElementCount element, uint32_t* length) {
    uint64_t total = cbElements;
    for (uint32_t i = 0; i < count; ++i) {
        total *= element(i);
        if (total > UINT32_MAX) return false;
    }
    *length = static_cast<uint32_t>(total);
    return true;
}

int32_t AsSigned(uint32_t u) {
    return u <= static_cast<uint32_t>(INT32_MAX) ? static_cast<int32_t>(u)
                                                 : -static_cast<int32_t>(~u) - 1;
}

// ---- writing ----------------------------------------------------------------

void WriteImage(unsigned char* blob, const VARIANT& v, bool withValue) {
    zelk::StoreLE16(blob, v.vt);
    zelk::StoreLE16(blob + kOffReserved, v.wReserved1);
    zelk::StoreLE16(blob + kOffReserved + 2, v.wReserved2);
    zelk::StoreLE16(blob + kOffReserved + 4, v.wReserved3);
    if (withValue) {
        std::memcpy(blob + kOffValue, &v.llVal, kValueSize);
    } else {
        std::memset(blob + kOffValue, 0, kValueSize);
    }
}

// Each maker gives ZELK_E_NONE with the new blob in *out and its size in
// *size, or the reason it makes none. No receiver takes a blob longer than
// MAX_BODY_LEN, so none is made.
int NewBlob(uint32_t size, unsigned char** out) {
    if (size > MAX_BODY_LEN) return ZELK_E_TOO_LONG;
    *out = static_cast<unsigned char*>(AllocMemory(size));
    return *out != nullptr ? ZELK_E_NONE : ZELK_E_NO_MEMORY;
}

int PlainBlob(const VARIANT& v, unsigned char** out, uint32_t* size) {
    const int made = NewBlob(kImageSize, out);
    if (made != ZELK_E_NONE) return made;
    WriteImage(*out, v, true);
    *size = kImageSize;
    return ZELK_E_NONE;
}

// A null BSTR is the empty string.
int StringBlob(const VARIANT& v, unsigned char** out, uint32_t* size) {
    const OLECHAR* s = v.bstrVal;
    std::size_t units = 0;
    if (s != nullptr) {
        // Units are counted no further than a blob can reach.
        const std::size_t most = (MAX_BODY_LEN - kStringMinSize) / 2 + 1;
        while (units < most && s[units] != 0) ++units;
        if (units == most) return ZELK_E_TOO_LONG;
    }
    const uint32_t total = kStringMinSize + static_cast<uint32_t>(units) * 2;
    const int made = NewBlob(total, out);
    if (made != ZELK_E_NONE) return made;
    unsigned char* blob = *out;
    WriteImage(blob, v, false);
    for (std::size_t i = 0; i < units; ++i) {
        zelk::StoreLE16(blob + kImageSize + 2 * i, static_cast<uint16_t>(s[i]));
    }
    zelk::StoreLE16(blob + total - 2, 0);
    *size = total;
    return ZELK_E_NONE;
}

// Only arrays a receiver would accept are sent: at least one dimension,
// number elements of the size their type has, no pointer features.
int ArrayBlob(const VARIANT& v, unsigned char** out, uint32_t* size) {
    const SAFEARRAY* sa = v.parray;
    if (sa == nullptr || sa->cDims == 0) return ZELK_E_BAD_VALUE;
    uint32_t cbElements = ElementSize(v.vt & VT_TYPEMASK);
    if (sa->cbElements != cbElements || (sa->fFeatures & kPointerElementFeatures) != 0) return ZELK_E_BAD_VALUE;
    const SAFEARRAYBOUND* bounds = sa->rgsabound;
    uint32_t length = 0;
    if (!DataLength(cbElements, sa->cDims, [&](uint32_t i) { return uint32_t{bounds[i].cElements}; }, &length)) {
        return ZELK_E_TOO_LONG;
    }
    if (length != 0 && sa->pvData == nullptr) return ZELK_E_BAD_VALUE;
    uint32_t dataOffset = kOffDescriptor + DescriptorSize(sa->cDims);
    if (length > UINT32_MAX - dataOffset) return ZELK_E_TOO_LONG;
    uint32_t total = dataOffset + length;

    const int made = NewBlob(total, out);
    if (made != ZELK_E_NONE) return made;
    unsigned char* blob = *out;
    WriteImage(blob, v, false);
    zelk::StoreLE32(blob + kOffDataOffset, dataOffset);
    zelk::StoreLE32(blob + kOffDataLength, length);
    unsigned char* desc = blob + kOffDescriptor;
    zelk::StoreLE16(desc + kDescCDims, sa->cDims);
    zelk::StoreLE16(desc + kDescFeatures, sa->fFeatures);
    zelk::StoreLE32(desc + kDescCbElements, sa->cbElements);
    zelk::StoreLE32(desc + kDescLocks, sa->cLocks);
    zelk::StoreLE32(desc + kDescPvData, 0);
    for (uint32_t i = 0; i < sa->cDims; ++i) {
        unsigned char* bound = desc + kDescBounds + kBoundSize * i;
        zelk::StoreLE32(bound, bounds[i].cElements);
        zelk::StoreLE32(bound + kBoundLower, static_cast<uint32_t>(bounds[i].lLbound));
    }
    if (length != 0) std::memcpy(blob + dataOffset, sa->pvData, length);
    *size = total;
    return ZELK_E_NONE;
}

// ---- reading ----------------------------------------------------------------

// A blob whose words all agree, and what the readers need of it.
struct Blob {
    Kind kind;
    VARTYPE vt;
    const unsigned char* bytes;
    uint32_t size;
    // Array kind only.
    uint32_t cDims;
    uint32_t cbElements;
    uint32_t dataOffset;
    uint32_t dataLength;

    const unsigned char* Bound(uint32_t i) const {
        return bytes + kOffDescriptor + kDescBounds + kBoundSize * i;
    }
};

bool ValidArray(Blob& blob) {
    const unsigned char* b = blob.bytes;
    if (blob.size < kOffDescriptor + kDescBounds) return false;
    blob.dataOffset = zelk::LoadLE32(b + kOffDataOffset);
    blob.dataLength = zelk::LoadLE32(b + kOffDataLength);
    blob.cDims = zelk::LoadLE16(b + kOffDescriptor + kDescCDims);
    unsigned features = zelk::LoadLE16(b + kOffDescriptor + kDescFeatures);
    blob.cbElements = zelk::LoadLE32(b + kOffDescriptor + kDescCbElements);
    if (blob.cDims == 0 || (features & kPointerElementFeatures) != 0) return false;
    if (blob.cbElements != ElementSize(blob.vt & VT_TYPEMASK)) return false;
    // The bounds lie between the fixed descriptor and the data offset, and
    // both inside the blob, before one of them is read.
    if (blob.dataOffset != kOffDescriptor + DescriptorSize(blob.cDims)) return false;
    if (blob.dataOffset > blob.size) return false;
    uint32_t length = 0;
    if (!DataLength(blob.cbElements, blob.cDims, [&](uint32_t i) { return zelk::LoadLE32(blob.Bound(i)); },
                    &length)) {
        return false;
    }
    return length == blob.dataLength && blob.size - blob.dataOffset == length;
}

// What the first slot with the id offers the readers.
enum class Found {
    None,       // no PT_VARIANT blob of an accepted kind that holds its image
    ImageOnly,  // a plain kind's image with bytes behind it: the image can be given, not the value
    Whole,      // a blob that holds what its words say
};

Found FindBlob(const CParser::tagParam* slot, Blob* out) {
    if (slot == nullptr || slot->Type != PT_VARIANT || slot->Data == nullptr || slot->Value < kImageSize) {
        return Found::None;
    }
    Blob blob{};
    blob.bytes = slot->Data;
    blob.size = slot->Value;
    blob.vt = zelk::LoadLE16(blob.bytes);
    if (Refused(blob.vt)) return Found::None;
    blob.kind = KindOf(blob.vt);
    Found found = Found::None;
    switch (blob.kind) {
        case Kind::Plain:
            found = blob.size == kImageSize ? Found::Whole : Found::ImageOnly;
            break;
        case Kind::String:
            if (blob.size >= kStringMinSize && blob.size % 2 == 0 &&
                zelk::LoadLE16(blob.bytes + blob.size - 2) == 0) {
                found = Found::Whole;
            }
            break;
        case Kind::Array:
            if (ValidArray(blob)) found = Found::Whole;
            break;
    }
    if (found != Found::None) *out = blob;
    return found;
}

// The image as a VARIANT: type, reserved words, and for a plain kind the
// value; the rest of a wider native VARIANT is zero.
VARIANT ImageToVariant(const Blob& blob) {
    VARIANT v;
    std::memset(&v, 0, sizeof v);
    v.vt = blob.vt;
    v.wReserved1 = zelk::LoadLE16(blob.bytes + kOffReserved);
    v.wReserved2 = zelk::LoadLE16(blob.bytes + kOffReserved + 2);
    v.wReserved3 = zelk::LoadLE16(blob.bytes + kOffReserved + 4);
    if (blob.kind == Kind::Plain) std::memcpy(&v.llVal, blob.bytes + kOffValue, kValueSize);
    return v;
}

// A new array of the host's, shaped by the blob's bounds and holding its
// elements. Made afresh, never from the peer's descriptor: only the checked
// bounds, the element type and the element bytes are taken.
SAFEARRAY* ArrayCopy(const Blob& blob) {
    auto* bounds = static_cast<SAFEARRAYBOUND*>(AllocMemory(blob.cDims * uint32_t{sizeof(SAFEARRAYBOUND)}));
    if (bounds == nullptr) return nullptr;
    // The descriptor stores the rightmost dimension first; SafeArrayCreate
    // takes the leftmost first.
    for (uint32_t j = 0; j < blob.cDims; ++j) {
        const unsigned char* bound = blob.Bound(blob.cDims - 1 - j);
        bounds[j].cElements = zelk::LoadLE32(bound);
        bounds[j].lLbound = AsSigned(zelk::LoadLE32(bound + kBoundLower));
    }
    SAFEARRAY* sa = SafeArrayCreate(static_cast<VARTYPE>(blob.vt & VT_TYPEMASK), blob.cDims, bounds);
    FreeMemory(bounds);
    if (sa == nullptr) return nullptr;
    if (sa->cbElements != blob.cbElements) {
        SafeArrayDestroy(sa);
        return nullptr;
    }
    if (blob.dataLength != 0) {
        void* data = nullptr;
        if (SafeArrayAccessData(sa, &data) != S_OK || data == nullptr) {
            SafeArrayDestroy(sa);
            return nullptr;
        }
        std::memcpy(data, blob.bytes + blob.dataOffset, blob.dataLength);
        SafeArrayUnaccessData(sa);
    }
    return sa;
}

// The slot's native descriptor view of its array blob, made on first use and
// kept with the slot (message/slots.h), whose release frees it.
SAFEARRAY* ArrayView(CParser::tagParam& slot, const Blob& blob) {
    if (zelk::message::VariantViewOf(slot) == nullptr) {
        std::size_t bytes = kArrayPrefix + offsetof(SAFEARRAY, rgsabound) + blob.cDims * sizeof(SAFEARRAYBOUND);
        auto* block = static_cast<unsigned char*>(AllocMemory(static_cast<uint32_t>(bytes)));
        if (block == nullptr) return nullptr;
        std::memset(block, 0, bytes);
        zelk::platform::NoteElementType(block, blob.vt & VT_TYPEMASK);
        auto* sa = reinterpret_cast<SAFEARRAY*>(block + kArrayPrefix);
        sa->cDims = static_cast<unsigned short>(blob.cDims);
        sa->fFeatures = kViewFeatures;
        sa->cbElements = blob.cbElements;
        sa->cLocks = 0;
        sa->pvData = blob.dataLength != 0 ? slot.Data + blob.dataOffset : nullptr;
        SAFEARRAYBOUND* bounds = sa->rgsabound;
        for (uint32_t i = 0; i < blob.cDims; ++i) {
            bounds[i].cElements = zelk::LoadLE32(blob.Bound(i));
            bounds[i].lLbound = AsSigned(zelk::LoadLE32(blob.Bound(i) + kBoundLower));
        }
        zelk::message::SetVariantView(slot, block);
    }
    return reinterpret_cast<SAFEARRAY*>(zelk::message::VariantViewOf(slot) + kArrayPrefix);
}

}  // namespace

void CParser::AddVariantParam(unsigned char id, const VARIANT* value) {
    if (!CParserInternals::MayAdd(*this)) return;
    if (value == nullptr) {
        CParserInternals::SetError(*this, ZELK_E_BAD_ARGUMENT);
        return;
    }
    if (Refused(value->vt)) {
        CParserInternals::SetError(*this, ZELK_E_BAD_VALUE);
        return;
    }
    uint32_t size = 0;
    unsigned char* blob = nullptr;
    int made = ZELK_E_NONE;
    switch (KindOf(value->vt)) {
        case Kind::Plain:
            made = PlainBlob(*value, &blob, &size);
            break;
        case Kind::String:
            made = StringBlob(*value, &blob, &size);
            break;
        case Kind::Array:
            made = ArrayBlob(*value, &blob, &size);
            break;
    }
    if (made != ZELK_E_NONE) {
        CParserInternals::SetError(*this, made);
        return;
    }
    tagParam slot{};
    slot.Type = PT_VARIANT;
    slot.Id = id;
    slot.Value = size;
    slot.Data = blob;
    CParserInternals::Append(*this, slot);
}

int CParser::GetVariantParam(unsigned char id, VARIANT* value) {
    if (value == nullptr) return CParserInternals::RefuseNullOutput(*this);
    VariantInit(value);
    Blob blob;
    const Found found = FindBlob(zelk::message::FindFirst(m_Params, m_ParamCount, id), &blob);
    if (found == Found::None) return 0;
    VARIANT v = ImageToVariant(blob);
    if (found == Found::ImageOnly) {
        *value = v;
        return 0;
    }
    switch (blob.kind) {
        case Kind::Plain:
            break;
        case Kind::String: {
            BSTR s = SysAllocStringByteLen(reinterpret_cast<const char*>(blob.bytes + kImageSize),
                                           blob.size - kStringMinSize);
            if (s == nullptr) return 0;
            v.bstrVal = s;
            break;
        }
        case Kind::Array: {
            SAFEARRAY* sa = ArrayCopy(blob);
            if (sa == nullptr) return 0;
            v.parray = sa;
            break;
        }
    }
    *value = v;
    return 1;
}

int CParser::GetVariantParamEx(unsigned char id, VARIANT* value) {
    if (value == nullptr) return CParserInternals::RefuseNullOutput(*this);
    tagParam* slot = zelk::message::FindFirst(m_Params, m_ParamCount, id);
    Blob blob;
    const Found found = FindBlob(slot, &blob);
    if (found == Found::None) return 0;
    VARIANT v = ImageToVariant(blob);
    if (found == Found::ImageOnly) {
        *value = v;
        return 0;
    }
    switch (blob.kind) {
        case Kind::Plain:
            break;
        case Kind::String:
            v.bstrVal = reinterpret_cast<BSTR>(slot->Data + kImageSize);
            break;
        case Kind::Array: {
            SAFEARRAY* sa = ArrayView(*slot, blob);
            if (sa == nullptr) return 0;
            v.parray = sa;
            break;
        }
    }
    *value = v;
    return 1;
}
