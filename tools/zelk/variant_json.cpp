// VARIANT parameters in the JSON form: "vt" with "value" for scalars and
// strings, "vt" with "lbound" and "elements" for one-dimensional arrays, and
// "blob_hex" (the blob as it travels, sent as it is) for everything else.
#include <cmath>
#include <cstring>

#include "handles.h"
#include "message_json.h"

namespace zelktool {

// GUID, VARIANT and the OLE Automation calls (the library keeps them there).
using namespace zelk::ole;
// Offsets and sizes of the blob, as the library lays it out.
namespace blob = zelk::variant_blob;

namespace {

// Scalar kinds and array element kinds the JSON form shows structurally.
struct VtInfo {
    VARTYPE vt;
    const char* name;
    uint8_t size;   // bytes of the value
    char kind;      // 'i' signed, 'u' unsigned, 'f' float, 'd' double, 'b' bool, 'n' no value
};
// Both lookups scan this table. VT_CY is shown as its raw 64-bit integer, which counts
// ten-thousandths, so 1.5 appears as 15000; VT_DATE is shown as its raw double. VT_BSTR has no
// fixed size and is handled apart. A type that is not listed, such as VT_DECIMAL, has no
// structured form and ends up as "blob_hex".
constexpr VtInfo kVts[] = {
    {VT_EMPTY, "VT_EMPTY", 0, 'n'}, {VT_NULL, "VT_NULL", 0, 'n'},   {VT_I2, "VT_I2", 2, 'i'},
    {VT_I4, "VT_I4", 4, 'i'},       {VT_R4, "VT_R4", 4, 'f'},       {VT_R8, "VT_R8", 8, 'd'},
    {VT_CY, "VT_CY", 8, 'i'},       {VT_DATE, "VT_DATE", 8, 'd'},   {VT_ERROR, "VT_ERROR", 4, 'i'},
    {VT_BOOL, "VT_BOOL", 2, 'b'},   {VT_I1, "VT_I1", 1, 'i'},       {VT_UI1, "VT_UI1", 1, 'u'},
    {VT_UI2, "VT_UI2", 2, 'u'},     {VT_UI4, "VT_UI4", 4, 'u'},     {VT_I8, "VT_I8", 8, 'i'},
    {VT_UI8, "VT_UI8", 8, 'u'},     {VT_INT, "VT_INT", 4, 'i'},     {VT_UINT, "VT_UINT", 4, 'u'},
    {VT_HRESULT, "VT_HRESULT", 4, 'i'},
};
// Put before the element name on output and cut off again on input, so both directions must use
// the same text.
constexpr const char* kArrayPrefix = "VT_ARRAY|";

// Matches the whole number: a caller that wants the element type must mask off VT_ARRAY and
// VT_BYREF first. The result points into the table and needs no freeing; nullptr means not listed.
const VtInfo* FindVt(VARTYPE vt) {
    for (const auto& v : kVts)
        if (v.vt == vt) return &v;
    return nullptr;
}
// The match is exact and case-sensitive, so "vt_i4" finds nothing.
const VtInfo* FindVtName(const std::string& name) {
    for (const auto& v : kVts)
        if (name == v.name) return &v;
    return nullptr;
}

// Value bytes (little-endian, as the platform holds them) to JSON; false
// when JSON cannot carry the value exactly.
bool ValueToJson(const uint8_t* p, const VtInfo& info, Json& out) {
    switch (info.kind) {
        case 'i': {
            int64_t v = 0;
            // Each narrow width passes through the signed type of the same width so that the sign
            // is extended: VT_I2 bytes FE FF become -2, not 65534.
            if (info.size == 1) v = static_cast<int8_t>(p[0]);
            if (info.size == 2) v = static_cast<int16_t>(Le16(p));
            if (info.size == 4) v = static_cast<int32_t>(Le32(p));
            if (info.size == 8) std::memcpy(&v, p, 8);
            out = v;
            return true;
        }
        case 'u': {
            uint64_t v = 0;
            if (info.size == 1) v = p[0];
            if (info.size == 2) v = Le16(p);
            if (info.size == 4) v = Le32(p);
            if (info.size == 8) std::memcpy(&v, p, 8);
            out = v;
            return true;
        }
        case 'f': {
            float f;
            std::memcpy(&f, p, 4);
            // JSON has no NaN or infinity. A false here sends VariantToJson to "blob_hex".
            if (!std::isfinite(f)) return false;
            // Widening a float to double is exact, so JsonToValue narrows it back to the same
            // value.
            out = static_cast<double>(f);
            return true;
        }
        case 'd': {
            double d;
            std::memcpy(&d, p, 8);
            if (!std::isfinite(d)) return false;
            out = d;
            return true;
        }
        case 'b': {
            int16_t b = static_cast<int16_t>(Le16(p));
            // VARIANT_TRUE is -1, bytes FF FF. A stored 1 also counts as true in many programs,
            // but it would come back from JSON as FF FF, so it is refused here.
            if (b != VARIANT_TRUE && b != VARIANT_FALSE) return false;
            out = b == VARIANT_TRUE;
            return true;
        }
        default:
            return false;
    }
}

// The reverse of ValueToJson: writes exactly info.size bytes at out, or throws InputError before
// writing any. The text in where leads each message, so the user learns which parameter or element
// is wrong.
void JsonToValue(const Json& j, const VtInfo& info, uint8_t* out, const std::string& where) {
    auto range = [&]() { return InputError(where + ": " + j.dump() + " does not fit " + info.name); };
    switch (info.kind) {
        case 'i': {
            if (!j.is_number_integer()) throw InputError(where + ": a " + info.name + " value is an integer");
            // Must come before the conversion to int64_t, which would turn a number above
            // INT64_MAX into a negative one that could then pass the range test.
            if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) throw range();
            int64_t v = j.get<int64_t>();
            int bits = info.size * 8;
            // For VT_I1, bits is 8 and the accepted range is -128 to 127. Eight-byte types skip
            // the test, because int64_t already limits them and the bound would not fit in the
            // shifted type.
            if (bits < 64 && (v < -(int64_t{1} << (bits - 1)) || v >= (int64_t{1} << (bits - 1)))) throw range();
            std::memcpy(out, &v, info.size);  // little-endian host: the low bytes
            return;
        }
        case 'u': {
            // A negative number is refused before get<uint64_t>() can wrap it to a huge positive
            // one.
            if (!j.is_number_integer() || (!j.is_number_unsigned() && j.get<int64_t>() < 0))
                throw InputError(where + ": a " + info.name + " value is an integer of 0 or more");
            uint64_t v = j.get<uint64_t>();
            // A VT_UI1 value must be below 256. Eight-byte types are left out because a shift by
            // 64 bits is undefined.
            if (info.size < 8 && v >= (uint64_t{1} << (info.size * 8))) throw range();
            std::memcpy(out, &v, info.size);
            return;
        }
        case 'f': {
            if (!j.is_number()) throw InputError(where + ": a " + info.name + " value is a number");
            // Narrowing rounds to the nearest float: 0.1 is stored as about 0.10000000149.
            float f = static_cast<float>(j.get<double>());
            std::memcpy(out, &f, 4);
            return;
        }
        case 'd': {
            if (!j.is_number()) throw InputError(where + ": a " + info.name + " value is a number");
            double d = j.get<double>();
            std::memcpy(out, &d, 8);
            return;
        }
        case 'b': {
            if (!j.is_boolean()) throw InputError(where + ": a VT_BOOL value is true or false");
            int16_t b = j.get<bool>() ? VARIANT_TRUE : VARIANT_FALSE;
            std::memcpy(out, &b, 2);
            return;
        }
        default:
            throw InputError(where + ": " + info.name + " takes no value");
    }
}

// Strict conversion of n units: an unpaired surrogate gives false, and out then holds only the
// text before it. Zero units do not end the text, since n alone sets the length.
bool Utf16ToUtf8(const char16_t* s, size_t n, std::string& out) {
    out.clear();
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= n || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            // The extra ++i below skips the second half.
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(s[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // U+20AC takes this branch and becomes E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return true;
}

// The JSON parser has already checked that the text is UTF-8.
std::u16string Utf8ToUtf16(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<uint8_t>(s[i]);
        uint32_t cp;
        size_t extra;
        // The high bits of the first byte tell how many continuation bytes follow; the mask keeps
        // the bits that belong to the code point.
        if (c < 0x80) { cp = c; extra = 0; }
        else if ((c & 0xE0) == 0xC0) { cp = c & 0x1Fu; extra = 1; }
        else if ((c & 0xF0) == 0xE0) { cp = c & 0x0Fu; extra = 2; }
        else { cp = c & 0x07u; extra = 3; }
        // Each continuation byte adds six bits: C3 A9 gives (3 << 6) | 0x29 = 0xE9. The test
        // against s.size() keeps the reads inside the string.
        for (size_t k = 1; k <= extra && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3Fu);
        i += extra + 1;
        // Code points above 0xFFFF need two units: 0x1F600 less 0x10000 is 0xF600, which splits
        // into D83D and DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// Owns a VARIANT and clears it on every way out.
struct VariantHolder {
    VARIANT v;
    // Starts as VT_EMPTY, so the destructor has a valid VARIANT to clear even if an exception
    // comes before anything is filled in.
    VariantHolder() { VariantInit(&v); }
    // VariantClear decides what to free from vt, so code that fills v must keep vt and the pointer
    // in step.
    ~VariantHolder() { VariantClear(&v); }
    // A copy would hold the same string or array pointer, and both destructors would free it.
    VariantHolder(const VariantHolder&) = delete;
    VariantHolder& operator=(const VariantHolder&) = delete;
};

// The members of the union share one address, so this gives the start of the value whatever vt
// says.
uint8_t* UnionBytes(VARIANT& v) { return reinterpret_cast<uint8_t*>(&v.llVal); }

// Dimension d's bound in an array blob's descriptor, as stored.
const uint8_t* BoundOf(const Bytes& b, size_t d) {
    return b.data() + blob::kOffDescriptor + blob::kDescBounds + blob::kBoundSize * d;
}

// The structured JSON of a VARIANT the library handed out; false when it has
// none.
bool VariantValueToJson(VARIANT& v, Json& out) {
    // With VT_BYREF the union holds an address and not the value itself.
    if (v.vt & VT_BYREF) return false;
    if (v.vt == VT_BSTR) {
        if (v.bstrVal == nullptr) return false;
        std::string text;
        // SysStringLen gives the stored length, so zero units inside the string reach the text.
        // AddVariantFromJson refuses such text, which makes BlobOf fail, and VariantToJson then
        // writes "blob_hex".
        if (!Utf16ToUtf8(v.bstrVal, SysStringLen(v.bstrVal), text)) return false;
        out["vt"] = "VT_BSTR";
        out["value"] = text;
        return true;
    }
    if (v.vt & VT_ARRAY) {
        const VtInfo* info = FindVt(static_cast<VARTYPE>(v.vt & VT_TYPEMASK));
        SAFEARRAY* sa = v.parray;
        // The JSON form has one "lbound" and a flat list, so it can show just one dimension. The
        // element size must match the table because the loop below steps by info->size.
        if (info == nullptr || info->kind == 'n' || sa == nullptr || sa->cDims != 1 || sa->cbElements != info->size)
            return false;
        void* data = nullptr;
        if (SafeArrayAccessData(sa, &data) != S_OK) return false;
        Json elements = Json::array();
        DrainOnExit drainElements(elements);
        bool ok = true;
        // One element that JSON cannot carry, such as a NaN, ends the loop and rejects the whole
        // array.
        for (uint32_t k = 0; k < sa->rgsabound[0].cElements && ok; ++k) {
            Json e;
            ok = ValueToJson(static_cast<uint8_t*>(data) + size_t{k} * info->size, *info, e);
            elements.push_back(std::move(e));
        }
        int32_t lbound = sa->rgsabound[0].lLbound;
        // Comes before the test of ok so that the access lock is released on both outcomes.
        SafeArrayUnaccessData(sa);
        if (!ok) return false;
        out["vt"] = std::string(kArrayPrefix) + info->name;
        out["lbound"] = lbound;
        Put(out, "elements", std::move(elements));
        return true;
    }
    const VtInfo* info = FindVt(v.vt);
    if (info == nullptr) return false;
    // Written before the value is known to be good, so after a false return out may hold a lone
    // "vt" and the caller must discard it.
    out["vt"] = info->name;
    if (info->kind == 'n') return true;
    Json value;
    if (!ValueToJson(UnionBytes(v), *info, value)) return false;
    out["value"] = std::move(value);
    return true;
}

// The blob the library makes for a JSON VARIANT, read back from the wire.
bool BlobOf(const Json& fields, Bytes& blob) {
    // Out of memory is thrown, not taken for a VARIANT without a structured
    // form: the output must not change with the memory at hand.
    ParserPtr scratch = NewParser();
    scratch->SetHeader(1, 0, 0);
    try {
        // Uses the same path as user input, so the result shows what a reader of the JSON would
        // really send. Input the tool would refuse means there is no usable structured form.
        AddVariantFromJson(scratch.get(), 0, fields, "VARIANT");
    } catch (const InputError&) {
        if (scratch->GetErrorCode() == ZELK_E_NO_MEMORY) throw std::bad_alloc();
        return false;
    }
    Bytes wire;
    // AddVariantFromJson does not look at the result of AddVariantParam, so a refused parameter
    // shows up here as a count other than 1.
    if (scratch->GetParamCount() != 1 || !StreamAll(scratch.get(), wire)) {
        if (scratch->GetErrorCode() == ZELK_E_NO_MEMORY) throw std::bad_alloc();
        return false;
    }
    // The default policy keeps VARIANT values in full, so the record's value is the complete blob.
    WireWalker w;
    w.Start(0);
    w.Feed(wire.data(), wire.size());
    if (!w.done() || w.records().size() != 1) return false;
    blob = w.records()[0].value;
    return true;
}

}  // namespace

void AddVariantFromJson(CParser* p, uint8_t id, const Json& q, const std::string& where) {
    VariantHolder h;
    VARIANT& v = h.v;
    // "blob_hex" is sent as it is, by BuildMessage.
    if (!q.contains("vt") || !q["vt"].is_string())
        throw InputError(where + ": a variant parameter needs \"vt\" (a name such as \"VT_I4\") or \"blob_hex\"");
    std::string vt = q["vt"].get<std::string>();
    if (vt == "VT_BSTR") {
        if (!q.contains("value") || !q["value"].is_string())
            throw InputError(where + ": a VT_BSTR variant needs \"value\" as a string");
        std::u16string s = Utf8ToUtf16(q["value"].get<std::string>());
        if (s.find(u'\0') != std::u16string::npos)
            throw InputError(where + ": a VT_BSTR value cannot hold a zero character");
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocStringLen(s.data(), static_cast<unsigned int>(s.size()));
        if (v.bstrVal == nullptr) throw std::bad_alloc();
    } else if (vt.rfind(kArrayPrefix, 0) == 0) {
        const VtInfo* info = FindVtName(vt.substr(std::strlen(kArrayPrefix)));
        if (info == nullptr || info->kind == 'n')
            throw InputError(where + ": \"" + vt + "\" is not an array type the tool can build");
        if (!q.contains("elements") || !q["elements"].is_array())
            throw InputError(where + ": an array variant needs \"elements\" as an array");
        int64_t lbound = 0;
        if (q.contains("lbound")) {
            if (!q["lbound"].is_number_integer()) throw InputError(where + ": \"lbound\" must be an integer");
            lbound = q["lbound"].get<int64_t>();
            if (lbound < INT32_MIN || lbound > INT32_MAX) throw InputError(where + ": \"lbound\" is out of range");
        }
        const Json& elements = q["elements"];
        SAFEARRAY* sa = SafeArrayCreateVector(info->vt, static_cast<int32_t>(lbound),
                                              static_cast<uint32_t>(elements.size()));
        if (sa == nullptr) throw std::bad_alloc();
        v.vt = static_cast<VARTYPE>(VT_ARRAY | info->vt);
        v.parray = sa;
        void* data = nullptr;
        if (SafeArrayAccessData(sa, &data) != S_OK) throw InputError(where + ": the array could not be filled");
        try {
            for (size_t k = 0; k < elements.size(); ++k)
                JsonToValue(elements[k], *info, static_cast<uint8_t*>(data) + k * info->size,
                            where + ", element " + std::to_string(k));
        } catch (...) {
            SafeArrayUnaccessData(sa);
            throw;
        }
        SafeArrayUnaccessData(sa);
    } else {
        const VtInfo* info = FindVtName(vt);
        if (info == nullptr) throw InputError(where + ": \"" + vt + "\" is not a VARIANT type the tool can build");
        v.vt = info->vt;
        if (info->kind != 'n') {
            if (!q.contains("value")) throw InputError(where + ": a " + vt + " variant needs \"value\"");
            JsonToValue(q["value"], *info, UnionBytes(v), where);
        } else if (q.contains("value")) {
            throw InputError(where + ": " + vt + " takes no \"value\"");
        }
    }
    p->AddVariantParam(id, &v);
}

void VariantToJson(CParser* p, uint8_t id, const Bytes& blob, Json& out) {
    Json fields = Json::object();
    DrainOnExit drainFields(fields);
    bool structured = false;
    {
        VariantHolder h;
        if (p->GetVariantParam(id, &h.v)) {
            structured = VariantValueToJson(h.v, fields);
        } else {
            // The copy fails for an image that disagrees with itself, and
            // when memory runs out. A view needs no copy: when one can be
            // had, memory was what failed, and the output must not change
            // with the memory at hand.
            VARIANT view;
            VariantInit(&view);
            if (p->GetVariantParamEx(id, &view)) throw std::bad_alloc();
        }
    }
    // Shown structured only when encode makes the very same bytes of it
    // again: a sender's pointer words, which the library writes as zero,
    // keep the blob as it came.
    Bytes again;
    if (structured && BlobOf(fields, again) && again == blob) {
        for (auto it = fields.begin(); it != fields.end(); ++it) Put(out, it.key(), std::move(it.value()));
        return;
    }
    out["blob_hex"] = ToHex(blob);
}

std::string DescribeVariantBlob(const Bytes& b) {
    if (b.size() < blob::kImageSize) return "VARIANT blob of " + std::to_string(b.size()) + " bytes (too short for its image)";
    VARTYPE vt = Le16(b.data());
    std::string name;
    if (const VtInfo* info = FindVt(static_cast<VARTYPE>(vt & VT_TYPEMASK)))
        name = info->name;
    else if ((vt & VT_TYPEMASK) == VT_BSTR)
        name = "VT_BSTR";
    else
        name = "vt " + std::to_string(vt & VT_TYPEMASK);
    if (vt & VT_ARRAY) name = std::string(kArrayPrefix) + name;
    if (vt & VT_BYREF) name += "|VT_BYREF";
    std::string s = "VARIANT " + name;
    if (vt == VT_BSTR) {
        size_t units = b.size() >= blob::kStringMinSize ? (b.size() - blob::kStringMinSize) / 2 : 0;
        std::u16string u(units, u'\0');
        if (units) std::memcpy(&u[0], b.data() + blob::kImageSize, units * 2);
        std::string text;
        if (Utf16ToUtf8(u.data(), units, text)) s += " \"" + text + "\"";
        s += " (" + std::to_string(units) + " units)";
    } else if ((vt & VT_ARRAY) && b.size() >= blob::DataOffsetOf(0)) {
        uint16_t cDims = Le16(b.data() + blob::kOffDescriptor + blob::kDescCDims);
        s += ", " + std::to_string(cDims) + " dimension(s), " +
             std::to_string(Le32(b.data() + blob::kOffDescriptor + blob::kDescCbElements)) +
             "-byte elements, data at +" + std::to_string(Le32(b.data() + blob::kOffDataOffset)) + " (" +
             std::to_string(Le32(b.data() + blob::kOffDataLength)) + " bytes)";
        s += "; bounds as stored (rightmost dimension first):";
        for (size_t d = 0; d < cDims && blob::DataOffsetOf(0) + blob::kBoundSize * (d + 1) <= b.size(); ++d)
            s += std::string(d ? "," : "") + " " + std::to_string(Le32(BoundOf(b, d) + blob::kBoundElements)) +
                 " from " + std::to_string(static_cast<int32_t>(Le32(BoundOf(b, d) + blob::kBoundLower)));
    } else if (const VtInfo* info = FindVt(vt)) {
        Json value;
        if (info->kind != 'n' && ValueToJson(b.data() + blob::kOffValue, *info, value)) s += " = " + value.dump();
    }
    return s;
}

}  // namespace zelktool
