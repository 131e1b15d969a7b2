// The body cipher.
//
// Padded stream of a body of n bytes: a pad-count byte (low 3 bits p, upper
// 5 bits filler), p filler bytes, 2 filler bytes, the body, 7 zero bytes;
// L = n + p + 10 is a multiple of 8. Chaining, with X the cipher input:
//   enciphering  Xi = Pi ^ C(i-1)        Ci = E(Xi) ^ X(i-1)
//   deciphering  Xi = D(Ci ^ X(i-1))     Pi = Xi ^ C(i-1)
// with C(-1) = X(-1) = 0 for every body.
//
// The body loops keep both feedbacks and the key as words in locals and go
// 8 bytes at a time. Since the body starts at stream offset p + 3 (3 to 10),
// only the block or two holding the head and the one block holding the tail
// need assembling byte by byte; every block between is body bytes only.
#include "cipher/cipher.h"

#include <cstddef>
#include <cstring>

#include "cipher/filler.h"
#include "platform/endian.h"

namespace {

constexpr uint32_t kDelta = 0x9E3779B9u;
constexpr int kRounds = 16;
constexpr std::size_t kBlock = 8;
constexpr std::size_t kTail = 7;   // zero bytes closing the stream
constexpr std::size_t kFixedHead = 3;  // pad-count byte and the 2 further fillers
static_assert(kDelta * 16u == 0xE3779B90u, "decipher sum after 16 rounds");

// The key as words. Passed by value, so that the compiler keeps the words in
// registers: stores through the output byte pointers could otherwise alias
// them and force a reload every round.
struct Key {
    uint32_t k0, k1, k2, k3;
};

inline Key LoadKey(const unsigned char key[16]) {
    return {zelk::LoadBE32(key), zelk::LoadBE32(key + 4), zelk::LoadBE32(key + 8),
            zelk::LoadBE32(key + 12)};
}

// A chained word stored big-endian: a byte swap and one 4-byte store. GCC
// merges the two byte-wise stores of a block (zelk::StoreBE32) into one
// 64-bit value assembled byte by byte, some 30 instructions per block.
inline void StoreWord(unsigned char* p, uint32_t v) {
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, sizeof v);
#else
    zelk::StoreBE32(p, v);
#endif
}

// The round code, the one copy of it.
inline void Encipher(uint32_t& y, uint32_t& z, const Key k, int rounds) {
    uint32_t sum = 0;
    for (int r = 0; r < rounds; ++r) {
        sum += kDelta;
        y += ((z << 4) + k.k0) ^ (z + sum) ^ ((z >> 5) + k.k1);
        z += ((y << 4) + k.k2) ^ (y + sum) ^ ((y >> 5) + k.k3);
    }
}

inline void Decipher(uint32_t& y, uint32_t& z, const Key k, int rounds) {
    uint32_t sum = kDelta * static_cast<uint32_t>(rounds);
    for (int r = 0; r < rounds; ++r) {
        z -= ((y << 4) + k.k2) ^ (y + sum) ^ ((y >> 5) + k.k3);
        y -= ((z << 4) + k.k0) ^ (z + sum) ^ ((z >> 5) + k.k1);
        sum -= kDelta;
    }
}

void EncipherBlock(const unsigned char in[8], const unsigned char key[16], unsigned char out[8],
                   int rounds) {
    uint32_t y = zelk::LoadBE32(in), z = zelk::LoadBE32(in + 4);
    Encipher(y, z, LoadKey(key), rounds);
    zelk::StoreBE32(out, y);
    zelk::StoreBE32(out + 4, z);
}

void DecipherBlock(const unsigned char in[8], const unsigned char key[16], unsigned char out[8],
                   int rounds) {
    uint32_t y = zelk::LoadBE32(in), z = zelk::LoadBE32(in + 4);
    Decipher(y, z, LoadKey(key), rounds);
    zelk::StoreBE32(out, y);
    zelk::StoreBE32(out + 4, z);
}

// Both feedbacks of one body, as words.
struct Chain {
    uint32_t cy = 0, cz = 0;  // previous enciphered block
    uint32_t xy = 0, xz = 0;  // previous cipher input
};

// Enciphers plain block (py, pz) and stores it at out.
inline void EncipherStep(Chain& ch, const Key k, uint32_t py, uint32_t pz, unsigned char* out) {
    uint32_t y = py ^ ch.cy, z = pz ^ ch.cz;
    const uint32_t xy = y, xz = z;
    Encipher(y, z, k, kRounds);
    ch.cy = y ^ ch.xy;
    ch.cz = z ^ ch.xz;
    ch.xy = xy;
    ch.xz = xz;
    StoreWord(out, ch.cy);
    StoreWord(out + 4, ch.cz);
}

// Deciphers the enciphered block at in; (py, pz) receive the plain block.
inline void DecipherStep(Chain& ch, const Key k, const unsigned char* in, uint32_t& py,
                         uint32_t& pz) {
    const uint32_t cy = zelk::LoadBE32(in), cz = zelk::LoadBE32(in + 4);
    uint32_t y = cy ^ ch.xy, z = cz ^ ch.xz;
    Decipher(y, z, k, kRounds);
    ch.xy = y;
    ch.xz = z;
    py = y ^ ch.cy;
    pz = z ^ ch.cz;
    ch.cy = cy;
    ch.cz = cz;
}

// The blocks between head and tail hold body bytes only. The chain is
// copied into a local for the run, for the same aliasing reason as the key.
void EncipherRun(Chain& chain, const Key k, const unsigned char* src, unsigned char* dst,
                 std::size_t blocks) {
    Chain ch = chain;
    for (std::size_t i = 0; i < blocks; ++i, src += kBlock, dst += kBlock)
        EncipherStep(ch, k, zelk::LoadBE32(src), zelk::LoadBE32(src + 4), dst);
    chain = ch;
}

void DecipherRun(Chain& chain, const Key k, const unsigned char* src, unsigned char* dst,
                 std::size_t blocks) {
    Chain ch = chain;
    for (std::size_t i = 0; i < blocks; ++i, src += kBlock, dst += kBlock) {
        uint32_t py, pz;
        DecipherStep(ch, k, src, py, pz);
        StoreWord(dst, py);
        StoreWord(dst + 4, pz);
    }
    chain = ch;
}

}  // namespace

namespace zelk::cipher {

void TeaEncryptBlock(const unsigned char in[8], const unsigned char key[16], unsigned char out[8]) {
    EncipherBlock(in, key, out, kRounds);
}

void TeaDecryptBlock(const unsigned char in[8], const unsigned char key[16], unsigned char out[8]) {
    DecipherBlock(in, key, out, kRounds);
}

void EncryptBody(const unsigned char* body, int32_t n, const unsigned char key[16],
                 unsigned char* out, int32_t* outLength) {
    *outLength = 0;
    const std::size_t len = static_cast<std::size_t>(n);
    const std::size_t total = static_cast<std::size_t>(zelk::cipher::EncipheredLength(n));
    const std::size_t pad = total - len - kFixedHead - kTail;

    // The head, filler drawn in stream order: p + 3 draws.
    unsigned char head[kFixedHead + 7];
    head[0] = static_cast<unsigned char>((zelk::cipher::NextFiller() & 0xF8u) | pad);
    for (std::size_t i = 1; i < pad + kFixedHead; ++i) head[i] = zelk::cipher::NextFiller();
    const std::size_t start = pad + kFixedHead;  // stream offset of the body
    const std::size_t end = start + len;          // stream offset of the tail

    const Key k = LoadKey(key);
    Chain ch;
    std::size_t pos = 0;

    // A block that holds head or tail bytes, assembled byte by byte.
    auto edgeBlock = [&] {
        unsigned char p[kBlock];
        for (std::size_t j = 0; j < kBlock; ++j) {
            const std::size_t q = pos + j;
            p[j] = q < start ? head[q] : q < end ? body[q - start] : 0;
        }
        EncipherStep(ch, k, zelk::LoadBE32(p), zelk::LoadBE32(p + 4), out + pos);
        pos += kBlock;
    };

    while (pos < start) edgeBlock();
    if (pos + kBlock <= end) {
        const std::size_t blocks = (end - pos) / kBlock;
        EncipherRun(ch, k, body + (pos - start), out + pos, blocks);
        pos += blocks * kBlock;
    }
    while (pos < total) edgeBlock();

    *outLength = static_cast<int32_t>(total);
}

int32_t DecryptBody(const unsigned char* in, int32_t L, const unsigned char key[16],
                    unsigned char* out, int32_t* length) {
    if (L < 16 || L % 8 != 0) return 0;

    const Key k = LoadKey(key);
    Chain ch;
    uint32_t py, pz;
    DecipherStep(ch, k, in, py, pz);
    const int32_t pad = static_cast<int32_t>((py >> 24) & 7u);
    const int32_t m = L - pad - 10;
    if (m < 0 || *length < m) return 0;
    *length = m;

    const std::size_t total = static_cast<std::size_t>(L);
    const std::size_t start = static_cast<std::size_t>(pad) + kFixedHead;
    const std::size_t end = start + static_cast<std::size_t>(m);  // = total - 7

    // Copies the body bytes of a head or tail block and checks its tail
    // bytes; false at the first tail byte that is not zero.
    std::size_t pos = 0;
    auto edgeBlock = [&]() -> bool {
        unsigned char p[kBlock];
        zelk::StoreBE32(p, py);
        zelk::StoreBE32(p + 4, pz);
        for (std::size_t j = 0; j < kBlock; ++j) {
            const std::size_t q = pos + j;
            if (q < start) continue;
            if (q < end) {
                out[q - start] = p[j];
            } else if (p[j] != 0) {
                return false;
            }
        }
        pos += kBlock;
        return true;
    };

    // Block 0 is already deciphered.
    if (!edgeBlock()) return 0;
    while (pos < start) {
        DecipherStep(ch, k, in + pos, py, pz);
        if (!edgeBlock()) return 0;
    }
    if (pos + kBlock <= end) {
        const std::size_t blocks = (end - pos) / kBlock;
        DecipherRun(ch, k, in + pos, out + (pos - start), blocks);
        pos += blocks * kBlock;
    }
    while (pos < total) {
        DecipherStep(ch, k, in + pos, py, pz);
        if (!edgeBlock()) return 0;
    }
    return 1;
}

void EncipherBlockRounds(const unsigned char in[8], const unsigned char key[16],
                         unsigned char out[8], int rounds) {
    EncipherBlock(in, key, out, rounds);
}

void DecipherBlockRounds(const unsigned char in[8], const unsigned char key[16],
                         unsigned char out[8], int rounds) {
    DecipherBlock(in, key, out, rounds);
}

}  // namespace zelk::cipher
