// A plain chained TEA-16 loop, the baseline of the cipher benchmarks, written
// here from the cipher's definition and apart from the library's code: 16 TEA
// rounds on big-endian words; each plain block XORed with the previous
// enciphered block before the block cipher, the result XORed with the
// previous cipher input; both feedbacks start at zero. It is the chain's
// straightforward form, close to the latency bound of 16 dependent rounds
// per block.
#ifndef ZELK_BENCH_TEA_CHAIN_H
#define ZELK_BENCH_TEA_CHAIN_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace bench::tea {

constexpr uint32_t kDelta = 0x9E3779B9u;

inline uint32_t LoadBE(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline void StoreBE(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

struct KeyWords {
    uint32_t k0, k1, k2, k3;
};
inline KeyWords Words(const unsigned char key[16]) {
    return {LoadBE(key), LoadBE(key + 4), LoadBE(key + 8), LoadBE(key + 12)};
}

// L (a multiple of 8) bytes of padded stream in, L enciphered bytes out.
inline void ChainEncipher(const unsigned char* in, std::size_t L, const KeyWords& k, unsigned char* out) {
    uint32_t cy = 0, cz = 0;  // previous enciphered block
    uint32_t xy = 0, xz = 0;  // previous cipher input
    for (std::size_t i = 0; i < L; i += 8) {
        uint32_t y = LoadBE(in + i) ^ cy;
        uint32_t z = LoadBE(in + i + 4) ^ cz;
        const uint32_t iy = y, iz = z;
        uint32_t sum = 0;
        for (int r = 0; r < 16; ++r) {
            sum += kDelta;
            y += ((z << 4) + k.k0) ^ (z + sum) ^ ((z >> 5) + k.k1);
            z += ((y << 4) + k.k2) ^ (y + sum) ^ ((y >> 5) + k.k3);
        }
        y ^= xy;
        z ^= xz;
        StoreBE(out + i, y);
        StoreBE(out + i + 4, z);
        cy = y;
        cz = z;
        xy = iy;
        xz = iz;
    }
}

// The inverse: L enciphered bytes in, L bytes of padded stream out.
inline void ChainDecipher(const unsigned char* in, std::size_t L, const KeyWords& k, unsigned char* out) {
    uint32_t cy = 0, cz = 0;
    uint32_t xy = 0, xz = 0;
    for (std::size_t i = 0; i < L; i += 8) {
        const uint32_t ciy = LoadBE(in + i), ciz = LoadBE(in + i + 4);
        uint32_t y = ciy ^ xy;
        uint32_t z = ciz ^ xz;
        uint32_t sum = kDelta * 16u;
        for (int r = 0; r < 16; ++r) {
            z -= ((y << 4) + k.k2) ^ (y + sum) ^ ((y >> 5) + k.k3);
            y -= ((z << 4) + k.k0) ^ (z + sum) ^ ((z >> 5) + k.k1);
            sum -= kDelta;
        }
        StoreBE(out + i, y ^ cy);
        StoreBE(out + i + 4, z ^ cz);
        xy = y;
        xz = z;
        cy = ciy;
        cz = ciz;
    }
}

inline std::size_t PaddedLength(std::size_t n) { return 8 * ((n + 17) / 8); }

// The padded stream of a body: pad-count byte, p filler bytes, 2 filler
// bytes, the body, 7 zero bytes. Filler here is zero.
inline std::vector<unsigned char> PaddedStream(const std::vector<unsigned char>& body) {
    const std::size_t L = PaddedLength(body.size());
    const std::size_t p = L - body.size() - 10;
    std::vector<unsigned char> s(L, 0);
    s[0] = static_cast<unsigned char>(p);
    std::memcpy(s.data() + 3 + p, body.data(), body.size());
    return s;
}

}  // namespace bench::tea

#endif  // ZELK_BENCH_TEA_CHAIN_H
