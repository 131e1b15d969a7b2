// Copies of long runs of value bytes: a piece's worth of a value into the
// stream buffer, a chunk's worth into a value's block, a value into a body
// laid whole.
//
// Why not always memcpy: for copies of a few KiB the C library on x86 uses a
// string instruction (rep movsb), whose speed falls to a half or less when
// the destination lies less than about 256 bytes ahead of the source modulo
// 4 KiB (the processor takes the loads for reads of the bytes just stored).
// That is where a long value lands: the 17 bytes of header and record head
// in front of it shift it against the allocators' blocks, which all start
// near a page boundary, so every piece of a 1 MB value met that case (the
// piece 49 bytes ahead of the value). A plain forward loop of 32-byte loads
// and stores does not slow down there, so it takes those copies. Elsewhere
// memcpy stays: into a block that is not in the cache the string instruction
// is faster than the loop (it need not read the lines it overwrites). Where
// AVX2 is missing (or on another architecture, or another compiler) memcpy
// does every copy.
#ifndef ZELKPARSER_PLATFORM_COPY_RUN_H
#define ZELKPARSER_PLATFORM_COPY_RUN_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define ZELK_COPY_RUN_AVX2 1
#endif

namespace zelk {

// Runs shorter than this go to memcpy, which copies them with vector loads
// and stores of its own, without the string instruction.
constexpr std::size_t kCopyRunMin = 256;
// How far ahead of the source (modulo 4 KiB) a destination slows memcpy down.
constexpr std::uintptr_t kAliasWindow = 256;
constexpr std::uintptr_t kAliasPage = 4096;

#if defined(ZELK_COPY_RUN_AVX2)
namespace detail {
// n >= 32. The last 32 bytes are copied as one block that may overlap the
// bytes before it (the blocks never overlap each other: dst and src are
// separate).
[[gnu::target("avx2")]] inline void CopyRunAvx2(unsigned char* dst, const unsigned char* src, std::size_t n) {
    using V = __m256i;
    std::size_t i = 0;
    for (; i + 128 <= n; i += 128) {
        const V a = _mm256_loadu_si256(reinterpret_cast<const V*>(src + i));
        const V b = _mm256_loadu_si256(reinterpret_cast<const V*>(src + i + 32));
        const V c = _mm256_loadu_si256(reinterpret_cast<const V*>(src + i + 64));
        const V d = _mm256_loadu_si256(reinterpret_cast<const V*>(src + i + 96));
        _mm256_storeu_si256(reinterpret_cast<V*>(dst + i), a);
        _mm256_storeu_si256(reinterpret_cast<V*>(dst + i + 32), b);
        _mm256_storeu_si256(reinterpret_cast<V*>(dst + i + 64), c);
        _mm256_storeu_si256(reinterpret_cast<V*>(dst + i + 96), d);
    }
    for (; i + 32 <= n; i += 32) {
        _mm256_storeu_si256(reinterpret_cast<V*>(dst + i), _mm256_loadu_si256(reinterpret_cast<const V*>(src + i)));
    }
    if (i < n) {
        _mm256_storeu_si256(reinterpret_cast<V*>(dst + n - 32),
                            _mm256_loadu_si256(reinterpret_cast<const V*>(src + n - 32)));
    }
}
}  // namespace detail
#endif

// Copies n bytes between blocks that do not overlap.
inline void CopyRun(unsigned char* dst, const unsigned char* src, std::size_t n) {
#if defined(ZELK_COPY_RUN_AVX2)
    const std::uintptr_t ahead =
        (reinterpret_cast<std::uintptr_t>(dst) - reinterpret_cast<std::uintptr_t>(src)) & (kAliasPage - 1);
    if (n >= kCopyRunMin && ahead < kAliasWindow && __builtin_cpu_supports("avx2")) {
        detail::CopyRunAvx2(dst, src, n);
        return;
    }
#endif
    std::memcpy(dst, src, n);
}

}  // namespace zelk

#endif  // ZELKPARSER_PLATFORM_COPY_RUN_H
