// ZelkTypes.h: the parameter types of the format, described once.
//
// Everything that depends on a parameter's type (its code on the wire, the
// shape of its record, the size of a scalar value, the name the zelk tool
// gives it in JSON) is read from Describe(); the layout of a VARIANT's bytes
// from zelk::variant_blob, at the end. Code that treats each type on
// its own switches over ParamType with no `default`, so that a type added
// here and forgotten there does not compile (our builds make -Wswitch an
// error). Included by ZelkParser.h; usable on its own.
//
// Adding a type: an enumerator in ParamType, its line in Describe() and in
// kParamTypes (the checks below refuse a table that disagrees with itself),
// its PT_ constant in ZelkParser.h; then the compiler names every switch that
// must learn it.
#ifndef ZELKTYPES_H
#define ZELKTYPES_H

#include <cstddef>

namespace zelk {

// The type codes, as they travel in the first byte of a record.
enum class ParamType : unsigned char {
    Byte = 1,
    Word = 2,
    DWord = 3,
    Data = 16,
    Variant = 17,
    Guid = 18,
    Str = 19,
    File = 20,
};

// How a record of the type travels and where its value lives.
enum class ParamShape : unsigned char {
    Scalar,    // head: type, id; then the value, big-endian, in scalarSize bytes
    DataLike,  // head: type, id, 32-bit little-endian length; then a block held in memory
    File,      // head as DataLike; then a file's contents, read from or written to disk
};

struct ParamTypeInfo {
    ParamShape shape;
    unsigned char scalarSize;  // bytes of a Scalar value on the wire; 0 for the others
    const char* name;          // the name in zelk's JSON; null for a code that is no type
};

constexpr ParamTypeInfo Describe(ParamType type) {
    switch (type) {
        case ParamType::Byte: return {ParamShape::Scalar, 1, "byte"};
        case ParamType::Word: return {ParamShape::Scalar, 2, "word"};
        case ParamType::DWord: return {ParamShape::Scalar, 4, "dword"};
        case ParamType::Data: return {ParamShape::DataLike, 0, "data"};
        case ParamType::Variant: return {ParamShape::DataLike, 0, "variant"};
        case ParamType::Guid: return {ParamShape::DataLike, 0, "guid"};
        case ParamType::Str: return {ParamShape::DataLike, 0, "str"};
        case ParamType::File: return {ParamShape::File, 0, "file"};
    }
    return {ParamShape::Scalar, 0, nullptr};  // a code that names no enumerator
}

// Every type, in order of code.
constexpr ParamType kParamTypes[] = {
    ParamType::Byte, ParamType::Word, ParamType::DWord, ParamType::Data,
    ParamType::Variant, ParamType::Guid, ParamType::Str, ParamType::File,
};

constexpr unsigned char CodeOf(ParamType type) { return static_cast<unsigned char>(type); }

// True when code is a parameter type; *type (if not null) then receives it.
constexpr bool ParamTypeFromCode(unsigned code, ParamType* type = nullptr) {
    for (ParamType t : kParamTypes) {
        if (CodeOf(t) == code) {
            if (type != nullptr) *type = t;
            return true;
        }
    }
    return false;
}

// The shape of a known code's records; callers check the code first.
constexpr ParamShape ShapeOf(unsigned char code) { return Describe(static_cast<ParamType>(code)).shape; }
constexpr bool IsScalarCode(unsigned char code) {
    return ParamTypeFromCode(code) && ShapeOf(code) == ParamShape::Scalar;
}
constexpr bool IsDataLikeCode(unsigned char code) {
    return ParamTypeFromCode(code) && ShapeOf(code) == ParamShape::DataLike;
}
constexpr bool IsFileCode(unsigned char code) {
    return ParamTypeFromCode(code) && ShapeOf(code) == ParamShape::File;
}
// Wire size of a scalar code's value; 0 for any other code.
constexpr unsigned ScalarSizeOf(unsigned char code) {
    return IsScalarCode(code) ? Describe(static_cast<ParamType>(code)).scalarSize : 0u;
}
// The JSON name of a code, or null.
constexpr const char* TypeNameOf(unsigned code) {
    ParamType t{};
    return ParamTypeFromCode(code, &t) ? Describe(t).name : nullptr;
}

namespace types_detail {
constexpr bool SameText(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}
// kParamTypes holds exactly the codes Describe knows, in rising order, and
// each entry is whole: scalars 1, 2 or 4 bytes, the others none, names unique.
constexpr bool TableAgrees() {
    for (unsigned code = 0; code < 256; ++code) {
        const ParamTypeInfo info = Describe(static_cast<ParamType>(code));
        if ((info.name != nullptr) != ParamTypeFromCode(code)) return false;
    }
    for (std::size_t i = 0; i < sizeof kParamTypes / sizeof kParamTypes[0]; ++i) {
        const ParamTypeInfo info = Describe(kParamTypes[i]);
        if (i > 0 && CodeOf(kParamTypes[i - 1]) >= CodeOf(kParamTypes[i])) return false;
        if (CodeOf(kParamTypes[i]) == 0) return false;  // 0 means "no such parameter"
        const bool scalar = info.shape == ParamShape::Scalar;
        const unsigned s = info.scalarSize;
        if (scalar != (s == 1 || s == 2 || s == 4) || (!scalar && s != 0)) return false;
        for (std::size_t j = 0; j < i; ++j) {
            if (SameText(Describe(kParamTypes[j]).name, info.name)) return false;
        }
    }
    return true;
}
}  // namespace types_detail

static_assert(types_detail::TableAgrees(), "kParamTypes and Describe disagree");

// The blob a VARIANT parameter travels as: little-endian, in the layout of a
// 32-bit sender on every build. Offsets from the blob's first byte:
//
//   0   2   vt
//   2   6   the three reserved words
//   8   8   the value: the first 8 bytes of the VARIANT's value union
//   -- plain kind: those 16 bytes (the image) are the whole blob.
//   -- string kind (vt == VT_BSTR): the image, the string's units up to its
//      first zero unit, one zero unit. 2n + 18 bytes.
//   -- array kind (VT_ARRAY | element type):
//   16  4   data offset: 24 + D
//   20  4   data length L: cbElements times the product of the cElements
//   24  D   the descriptor, D = 16 + 8 * cDims: cDims (2), fFeatures (2),
//           cbElements (4), cLocks (4), pvData (4), then per dimension
//           cElements (4) and lLbound (4) in the descriptor's own order
//           (the rightmost dimension first)
//   24+D L  the elements. 24 + D + L bytes.
//
// A sender's pointers mean nothing to a receiver: the value word of a string
// or array image and pvData travel as zero.
namespace variant_blob {
constexpr unsigned kOffVt = 0;
constexpr unsigned kOffReserved = 2;       // wReserved1..3, 2 bytes each
constexpr unsigned kOffValue = 8;
constexpr unsigned kValueSize = 8;
constexpr unsigned kImageSize = 16;
constexpr unsigned kStringMinSize = kImageSize + 2;  // the image and the zero unit
constexpr unsigned kOffDataOffset = 16;
constexpr unsigned kOffDataLength = 20;
constexpr unsigned kOffDescriptor = 24;
// Fields of the descriptor, from its start.
constexpr unsigned kDescCDims = 0;
constexpr unsigned kDescFeatures = 2;
constexpr unsigned kDescCbElements = 4;
constexpr unsigned kDescLocks = 8;
constexpr unsigned kDescPvData = 12;
constexpr unsigned kDescBounds = 16;
// One dimension's bound, from its start.
constexpr unsigned kBoundSize = 8;
constexpr unsigned kBoundElements = 0;
constexpr unsigned kBoundLower = 4;

constexpr unsigned DescriptorSize(unsigned cDims) { return kDescBounds + kBoundSize * cDims; }
// Where an array blob's elements start, which its data offset must say.
constexpr unsigned DataOffsetOf(unsigned cDims) { return kOffDescriptor + DescriptorSize(cDims); }
// The smallest array blob: one dimension, no elements.
constexpr unsigned kArrayMinSize = DataOffsetOf(1);
}  // namespace variant_blob

}  // namespace zelk

#endif  // ZELKTYPES_H
