// Constants of the wire format, shared by the encoder and the decoder (and by
// nothing else of either).
#ifndef ZELKPARSER_CODEC_WIRE_H
#define ZELKPARSER_CODEC_WIRE_H

#include <cstdint>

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

constexpr bool IsScalarType(unsigned char t) { return t >= 1 && t <= 3; }
constexpr bool IsDataLikeType(unsigned char t) { return t >= 16 && t <= 19; }
constexpr bool IsFileType(unsigned char t) { return t == 20; }
constexpr bool IsValidType(unsigned char t) {
    return IsScalarType(t) || IsDataLikeType(t) || IsFileType(t);
}
// Wire size of a scalar value: 1, 2 or 4.
constexpr uint32_t ScalarSize(unsigned char t) { return t == 1 ? 1u : t == 2 ? 2u : 4u; }

}  // namespace zelk::wire

#endif  // ZELKPARSER_CODEC_WIRE_H
