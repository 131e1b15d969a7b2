// Constants of the wire format, shared by the encoder and the decoder (and by
// nothing else of either).
#ifndef ZELKPARSER_CODEC_WIRE_H
#define ZELKPARSER_CODEC_WIRE_H

#include <cstdint>

#include "ZelkTypes.h"
#include "platform/endian.h"

namespace zelk::wire {

constexpr unsigned char kStartByte = 0x02;
constexpr uint32_t kHeaderSize = 11;

// Header field offsets.
constexpr uint32_t kOffStart = 0;
constexpr uint32_t kOffCmd = 1;         // 16-bit little-endian
constexpr uint32_t kOffSeq = 3;         // 16-bit little-endian
constexpr uint32_t kOffEncrypt = 5;
constexpr uint32_t kOffParamCount = 6;
constexpr uint32_t kOffBodyLen = 7;     // 32-bit little-endian

// Record heads: type and id, then for data-like and file records a 32-bit
// little-endian length. Scalar values are big-endian.
constexpr uint32_t kScalarHeadSize = 2;
constexpr uint32_t kLengthHeadSize = 6;

// Room that GuessMaxSize adds to the plain body: the header and more than the
// 17 bytes that enciphering can add.
constexpr uint32_t kMaxSizeSlack = 43;

// What a record's type code says, answered by one load from a table built
// when compiling from the one table of types (ZelkTypes.h): these are asked
// of every record on both paths, where ZelkTypes.h's own functions search
// the list of types.
enum class Kind : unsigned char { kNone, kScalar, kDataLike, kFile };
struct CodeInfo {
    Kind kind;
    unsigned char scalarSize;  // wire size of a scalar value: 1, 2 or 4; 0 for the others
};
struct CodeTable {
    CodeInfo code[256];
};
constexpr Kind KindOfShape(zelk::ParamShape shape) {
    switch (shape) {
        case zelk::ParamShape::Scalar: return Kind::kScalar;
        case zelk::ParamShape::DataLike: return Kind::kDataLike;
        case zelk::ParamShape::File: return Kind::kFile;
    }
    return Kind::kNone;
}
constexpr CodeTable MakeCodeTable() {
    CodeTable table{};  // every code not listed: kNone, size 0
    for (zelk::ParamType type : zelk::kParamTypes) {
        const zelk::ParamTypeInfo info = zelk::Describe(type);
        table.code[zelk::CodeOf(type)] = {KindOfShape(info.shape), info.scalarSize};
    }
    return table;
}
inline constexpr CodeTable kCodes = MakeCodeTable();

constexpr Kind KindOf(unsigned char t) { return kCodes.code[t].kind; }
constexpr bool IsScalarType(unsigned char t) { return KindOf(t) == Kind::kScalar; }
constexpr bool IsDataLikeType(unsigned char t) { return KindOf(t) == Kind::kDataLike; }
constexpr bool IsFileType(unsigned char t) { return KindOf(t) == Kind::kFile; }
constexpr bool IsValidType(unsigned char t) { return KindOf(t) != Kind::kNone; }
// Wire size of a scalar value: 1, 2 or 4; 0 for a code that is no scalar.
constexpr uint32_t ScalarSize(unsigned char t) { return kCodes.code[t].scalarSize; }

namespace detail {
// The table gives, for every code, the answers of the table of types.
constexpr bool CodesAgree() {
    for (unsigned code = 0; code < 256; ++code) {
        const auto t = static_cast<unsigned char>(code);
        if (IsScalarType(t) != zelk::IsScalarCode(t) || IsDataLikeType(t) != zelk::IsDataLikeCode(t) ||
            IsFileType(t) != zelk::IsFileCode(t) || IsValidType(t) != zelk::ParamTypeFromCode(t) ||
            ScalarSize(t) != zelk::ScalarSizeOf(t)) {
            return false;
        }
    }
    return true;
}
}  // namespace detail
static_assert(detail::CodesAgree(), "the code table and the table of types disagree");

// A scalar value of type t, big-endian in ScalarSize(t) bytes. Store returns
// the bytes written; both do nothing for a type that is no scalar.
inline uint32_t StoreScalar(unsigned char* out, unsigned char t, uint32_t value) {
    switch (static_cast<zelk::ParamType>(t)) {
        case zelk::ParamType::Byte:
            out[0] = static_cast<unsigned char>(value);
            return 1;
        case zelk::ParamType::Word:
            StoreBE16(out, static_cast<uint16_t>(value));
            return 2;
        case zelk::ParamType::DWord:
            StoreBE32(out, value);
            return 4;
        case zelk::ParamType::Data:
        case zelk::ParamType::Variant:
        case zelk::ParamType::Guid:
        case zelk::ParamType::Str:
        case zelk::ParamType::File:
            break;
    }
    return 0;
}

constexpr uint32_t LoadScalar(unsigned char t, const unsigned char* at) {
    switch (static_cast<zelk::ParamType>(t)) {
        case zelk::ParamType::Byte: return at[0];
        case zelk::ParamType::Word: return LoadBE16(at);
        case zelk::ParamType::DWord: return LoadBE32(at);
        case zelk::ParamType::Data:
        case zelk::ParamType::Variant:
        case zelk::ParamType::Guid:
        case zelk::ParamType::Str:
        case zelk::ParamType::File:
            break;
    }
    return 0;
}

}  // namespace zelk::wire

#endif  // ZELKPARSER_CODEC_WIRE_H
