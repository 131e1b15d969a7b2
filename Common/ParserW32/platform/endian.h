// Explicit little- and big-endian loads and stores. Every field that meets
// bytes goes through these, whatever the byte order of the machine.
#ifndef ZELKPARSER_PLATFORM_ENDIAN_H
#define ZELKPARSER_PLATFORM_ENDIAN_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zelk {

// Shifts assemble the value byte by byte, so p needs no alignment, only two readable bytes: 34 12
// gives 0x1234.
constexpr uint16_t LoadLE16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
constexpr uint32_t LoadLE32(const unsigned char* p) {
    // Each byte is widened before its shift; left as a promoted int, a byte of 0x80 or more
    // shifted by 24 would run into the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
constexpr uint16_t LoadBE16(const unsigned char* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
// The first byte is the most significant: 12 34 56 78 gives 0x12345678, where LoadLE32 gives
// 0x78563412.
constexpr uint32_t LoadBE32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void StoreLE16(unsigned char* p, uint16_t v) {
    // The cast keeps only the low eight bits, so 0x1234 is stored as 34, then 12.
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
inline void StoreLE32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}
inline void StoreBE16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
// Undoes LoadBE32; the caller provides room for four bytes.
inline void StoreBE32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Copies n bytes between blocks that do not overlap. Values and chunks of a
// few bytes are the common case of a command protocol: up to 64 bytes are
// copied inline with loads and stores that may overlap, instead of a call;
// a single byte (transports that hand over one byte at a time) is one load
// and one store.
namespace detail {
template <std::size_t N>
inline void CopyFixed(unsigned char* dst, const unsigned char* src) {
    unsigned char block[N];
    std::memcpy(block, src, N);
    std::memcpy(dst, block, N);
}
}  // namespace detail

inline void CopyBytes(unsigned char* dst, const unsigned char* src, std::size_t n) {
    using detail::CopyFixed;
    if (n == 1) {
        *dst = *src;
    } else if (n < 4) {
        if (n == 0) return;
        CopyFixed<1>(dst, src);
        CopyFixed<1>(dst + n / 2, src + n / 2);
        CopyFixed<1>(dst + n - 1, src + n - 1);
    } else if (n < 8) {
        CopyFixed<4>(dst, src);
        CopyFixed<4>(dst + n - 4, src + n - 4);
    } else if (n <= 16) {
        CopyFixed<8>(dst, src);
        CopyFixed<8>(dst + n - 8, src + n - 8);
    } else if (n <= 32) {
        CopyFixed<16>(dst, src);
        CopyFixed<16>(dst + n - 16, src + n - 16);
    } else if (n <= 64) {
        CopyFixed<32>(dst, src);
        CopyFixed<32>(dst + n - 32, src + n - 32);
    } else {
        std::memcpy(dst, src, n);
    }
}

}  // namespace zelk

#endif  // ZELKPARSER_PLATFORM_ENDIAN_H
