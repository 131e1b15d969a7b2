// The block cipher and the body mode.
//
// The expected enciphered bodies are computed here from the block function
// and the chaining rule, byte by byte, independently of the word-wise body
// loops. Buffers are sized exactly, so the sanitizer build catches any read
// or write beyond L input or m output bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "cipher/cipher.h"

using zelk::cipher::DecryptBody;
using zelk::cipher::EncryptBody;
using zelk::cipher::TeaDecryptBlock;
using zelk::cipher::TeaEncryptBlock;

namespace {

using Bytes = std::vector<unsigned char>;

const unsigned char kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

Bytes FromHex(const char* hex) {
    Bytes out;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (const char* p = hex; *p != 0;) {
        if (*p == ' ') { ++p; continue; }
        out.push_back(static_cast<unsigned char>(nibble(p[0]) * 16 + nibble(p[1])));
        p += 2;
    }
    return out;
}

Bytes RandomBytes(std::size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<unsigned char>(gen());
    return b;
}

// Filler source for tests: hands out values in order (repeating the last),
// counting the draws.
struct ScriptedFiller {
    Bytes values;
    std::size_t draws = 0;
    static unsigned char Next(void* ctx) {
        auto* self = static_cast<ScriptedFiller*>(ctx);
        unsigned char v = self->values.empty()
                              ? 0
                              : self->values[std::min(self->draws, self->values.size() - 1)];
        ++self->draws;
        return v;
    }
};

// Puts a filler source in force on this thread for one scope.
class FillerScope {
public:
    explicit FillerScope(ScriptedFiller& f) {
        zelk::cipher::SetFillerSourceForTesting(&ScriptedFiller::Next, &f);
    }
    ~FillerScope() { zelk::cipher::SetFillerSourceForTesting(nullptr, nullptr); }
    FillerScope(const FillerScope&) = delete;
    FillerScope& operator=(const FillerScope&) = delete;
};

int32_t PadCount(int32_t n) { return (8 - (n + 10) % 8) % 8; }

// The padded stream by its definition: pad-count byte, p fillers, 2 fillers,
// body, 7 zeros. fillers[0] gives the pad-count byte's upper five bits.
Bytes PaddedStream(const Bytes& body, const Bytes& fillers) {
    const int32_t p = PadCount(static_cast<int32_t>(body.size()));
    Bytes s;
    s.push_back(static_cast<unsigned char>((fillers.at(0) & 0xF8) | p));
    for (int32_t i = 1; i < p + 3; ++i) s.push_back(fillers.at(static_cast<std::size_t>(i)));
    s.insert(s.end(), body.begin(), body.end());
    s.insert(s.end(), 7, 0);
    return s;
}

// Ci = E(Pi ^ C(i-1)) ^ X(i-1), both feedbacks starting at zero.
Bytes ChainEncipher(const Bytes& stream, const unsigned char key[16]) {
    Bytes out(stream.size());
    unsigned char prevC[8] = {}, prevX[8] = {};
    for (std::size_t i = 0; i < stream.size(); i += 8) {
        unsigned char x[8], e[8];
        for (int j = 0; j < 8; ++j) x[j] = stream[i + j] ^ prevC[j];
        TeaEncryptBlock(x, key, e);
        for (int j = 0; j < 8; ++j) out[i + j] = e[j] ^ prevX[j];
        std::memcpy(prevC, &out[i], 8);
        std::memcpy(prevX, x, 8);
    }
    return out;
}

Bytes Encrypt(const Bytes& body, const unsigned char key[16] = kKey) {
    Bytes out(static_cast<std::size_t>(zelk::cipher::EncipheredLength(static_cast<int32_t>(body.size()))));
    int32_t len = -12345;
    EncryptBody(body.data(), static_cast<int32_t>(body.size()), key, out.data(), &len);
    EXPECT_EQ(len, static_cast<int32_t>(out.size()));
    return out;
}

// Deciphers into an output of exactly `room` bytes; true on success, with
// the plain body in *plain.
bool Decrypt(const Bytes& in, std::size_t room, Bytes* plain, const unsigned char key[16] = kKey) {
    Bytes out(room);
    int32_t len = static_cast<int32_t>(room);
    const int32_t rc = DecryptBody(in.data(), static_cast<int32_t>(in.size()), key, out.data(), &len);
    if (rc != 1) return false;
    EXPECT_GE(len, 0);
    EXPECT_LE(static_cast<std::size_t>(len), room);
    out.resize(static_cast<std::size_t>(len));
    *plain = out;
    return true;
}

// ---- block function --------------------------------------------------------

TEST(TeaBlock, RoundCodeMatchesPublishedThirtyTwoRoundVector) {
    // Standard 32-round TEA, all-zero key and plaintext.
    const unsigned char zero[16] = {};
    unsigned char out[8];
    zelk::cipher::EncipherBlockRounds(zero, zero, out, 32);
    EXPECT_EQ(Bytes(out, out + 8), FromHex("41EA3A0A 94BAA940"));
    zelk::cipher::DecipherBlockRounds(out, zero, out, 32);
    EXPECT_EQ(Bytes(out, out + 8), Bytes(8, 0));
}

TEST(TeaBlock, SixteenRoundVectors) {
    // Computed with an independent implementation of the round function.
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const Case cases[] = {
        {"00000000 00000000 00000000 00000000", "00000000 00000000", "A889F798 182D8083"},
        {"01234567 89ABCDEF FEDCBA98 76543210", "00112233 44556677", "1D9210FA 4D58354F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain);
        const Bytes key = FromHex(c.key), plain = FromHex(c.plain), cipher = FromHex(c.cipher);
        unsigned char out[8];
        TeaEncryptBlock(plain.data(), key.data(), out);
        EXPECT_EQ(Bytes(out, out + 8), cipher);
        TeaDecryptBlock(cipher.data(), key.data(), out);
        EXPECT_EQ(Bytes(out, out + 8), plain);
    }
}

TEST(TeaBlock, DecipherInvertsEncipherInPlace) {
    std::mt19937 gen(7);
    for (int i = 0; i < 200; ++i) {
        Bytes key = RandomBytes(16, static_cast<uint32_t>(gen())), block = RandomBytes(8, static_cast<uint32_t>(gen()));
        unsigned char buf[8];
        std::memcpy(buf, block.data(), 8);
        TeaEncryptBlock(buf, key.data(), buf);
        EXPECT_NE(Bytes(buf, buf + 8), block);
        TeaDecryptBlock(buf, key.data(), buf);
        ASSERT_EQ(Bytes(buf, buf + 8), block);
    }
}

// ---- body mode -------------------------------------------------------------

TEST(BodyCipher, ReferenceFramingOfAbc) {
    ScriptedFiller zeros{{0}};
    FillerScope scope(zeros);
    const Bytes body = {'a', 'b', 'c'};
    const Bytes stream = FromHex("03 00 00 00 00 00 61 62  63 00 00 00 00 00 00 00");

    const Bytes enciphered = Encrypt(body);
    EXPECT_EQ(zeros.draws, 6u);

    // C0 = E(P0); C1 = E(P1 ^ C0) ^ P0.
    unsigned char c0[8], x1[8], c1[8];
    TeaEncryptBlock(&stream[0], kKey, c0);
    for (int j = 0; j < 8; ++j) x1[j] = stream[8 + static_cast<std::size_t>(j)] ^ c0[j];
    TeaEncryptBlock(x1, kKey, c1);
    for (int j = 0; j < 8; ++j) c1[j] ^= stream[static_cast<std::size_t>(j)];
    Bytes expected(c0, c0 + 8);
    expected.insert(expected.end(), c1, c1 + 8);
    EXPECT_EQ(enciphered, expected);
    EXPECT_EQ(ChainEncipher(stream, kKey), expected);

    Bytes plain;
    ASSERT_TRUE(Decrypt(enciphered, 3, &plain));
    EXPECT_EQ(plain, body);
}

TEST(BodyCipher, EveryShortLengthFollowsTheFramingAndChaining) {
    // Distinct filler values, so that a draw out of order or a missing draw
    // shows in the stream. 0xF9 checks that only bits 3..7 reach the pad byte.
    const Bytes fillers = {0xF9, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
    for (int32_t n = 0; n <= 64; ++n) {
        SCOPED_TRACE(n);
        const int32_t p = PadCount(n);
        const int32_t L = 8 * ((n + 17) / 8);
        ASSERT_EQ(L, n + p + 10);
        ASSERT_EQ(zelk::cipher::EncipheredLength(n), L);

        const Bytes body = RandomBytes(static_cast<std::size_t>(n), static_cast<uint32_t>(n));
        ScriptedFiller f{fillers};
        Bytes enciphered;
        {
            FillerScope scope(f);
            enciphered = Encrypt(body);
        }
        EXPECT_EQ(f.draws, static_cast<std::size_t>(p + 3));
        EXPECT_EQ(enciphered, ChainEncipher(PaddedStream(body, fillers), kKey));

        Bytes plain;
        ASSERT_TRUE(Decrypt(enciphered, static_cast<std::size_t>(n), &plain));
        EXPECT_EQ(plain, body);
    }
}

TEST(BodyCipher, LengthsAtTheEdgesOfThePadTable) {
    struct Case {
        int32_t n, p, L;
    };
    const Case cases[] = {{0, 6, 16}, {6, 0, 16}, {7, 7, 24}, {8, 6, 24}, {1024000, 6, 1024016}};
    for (const Case& c : cases) {
        EXPECT_EQ(PadCount(c.n), c.p) << c.n;
        EXPECT_EQ(zelk::cipher::EncipheredLength(c.n), c.L) << c.n;
    }
}

TEST(BodyCipher, RoundTripsWithTheLibraryFiller) {
    std::vector<int32_t> sizes;
    for (int32_t n = 0; n <= 64; ++n) sizes.push_back(n);
    for (int32_t n : {1000, 4095, 4096, 4097, 65539, 1023990, 1024000}) sizes.push_back(n);
    for (int32_t n : sizes) {
        SCOPED_TRACE(n);
        const Bytes body = RandomBytes(static_cast<std::size_t>(n), static_cast<uint32_t>(n) + 99);
        const Bytes a = Encrypt(body), b = Encrypt(body);
        // Ten filler bits at least (pad-count byte and two fillers) go into
        // each body, so equal encipherings would mean fixed filler.
        EXPECT_NE(a, b);
        Bytes plainA, plainB;
        ASSERT_TRUE(Decrypt(a, static_cast<std::size_t>(n), &plainA));
        ASSERT_TRUE(Decrypt(b, static_cast<std::size_t>(n), &plainB));
        EXPECT_EQ(plainA, body);
        EXPECT_EQ(plainB, body);
    }
}

TEST(BodyCipher, FillerAndUpperPadBitsChangeTheCipherFromTheirBlockOnOnly) {
    for (int32_t n : {0, 7, 13, 40}) {
        const int32_t p = PadCount(n);
        const Bytes body = RandomBytes(static_cast<std::size_t>(n), 5);
        const Bytes base(10, 0);
        ScriptedFiller f0{base};
        Bytes reference;
        {
            FillerScope scope(f0);
            reference = Encrypt(body);
        }
        for (int32_t d = 0; d < p + 3; ++d) {
            SCOPED_TRACE(testing::Message() << "n " << n << " draw " << d);
            Bytes changed = base;
            changed[static_cast<std::size_t>(d)] = d == 0 ? 0xF8 : 0x5A;  // draw d lands at stream offset d
            ScriptedFiller f{changed};
            Bytes enciphered;
            {
                FillerScope scope(f);
                enciphered = Encrypt(body);
            }
            const std::size_t first = static_cast<std::size_t>(d) / 8;
            for (std::size_t blk = 0; blk < enciphered.size() / 8; ++blk) {
                const bool same = std::memcmp(&enciphered[8 * blk], &reference[8 * blk], 8) == 0;
                EXPECT_EQ(same, blk < first) << "block " << blk;
            }
            Bytes plain;
            ASSERT_TRUE(Decrypt(enciphered, static_cast<std::size_t>(n), &plain));
            EXPECT_EQ(plain, body);
        }
    }
}

TEST(BodyCipher, FillerSourceBelongsToTheCallingThread) {
    ScriptedFiller f{{0}};
    FillerScope scope(f);
    const Bytes body = {1, 2, 3};
    Bytes fromOtherThread;
    std::thread([&] { fromOtherThread = Encrypt(body); }).join();
    EXPECT_EQ(f.draws, 0u);
    Bytes plain;
    ASSERT_TRUE(Decrypt(fromOtherThread, 3, &plain));
    EXPECT_EQ(plain, body);
    Encrypt(body);
    EXPECT_EQ(f.draws, 6u);
}

// ---- rejection -------------------------------------------------------------

constexpr unsigned char kCanary = 0xC5;

struct Attempt {
    int32_t rc;
    int32_t length;
    Bytes out;  // the whole output buffer, canary where untouched
};

Attempt TryDecrypt(const Bytes& in, int32_t room, const unsigned char key[16] = kKey) {
    Attempt a{0, room, Bytes(static_cast<std::size_t>(room < 0 ? 0 : room), kCanary)};
    a.rc = DecryptBody(in.data(), static_cast<int32_t>(in.size()), key, a.out.data(), &a.length);
    return a;
}

bool Untouched(const Bytes& out, std::size_t from = 0) {
    for (std::size_t i = from; i < out.size(); ++i)
        if (out[i] != kCanary) return false;
    return true;
}

TEST(BodyCipherRejects, LengthsThatAreNoPaddedStream) {
    for (int32_t L : {0, 8, 17, 23, -16}) {
        SCOPED_TRACE(L);
        const Bytes in = RandomBytes(static_cast<std::size_t>(L < 0 ? 0 : L), 1);
        Attempt a{0, 100, Bytes(100, kCanary)};
        a.rc = DecryptBody(in.data(), L, kKey, a.out.data(), &a.length);
        EXPECT_EQ(a.rc, 0);
        EXPECT_EQ(a.length, 100);
        EXPECT_TRUE(Untouched(a.out));
    }
}

TEST(BodyCipherRejects, RoomBelowThePlainLength) {
    for (int32_t n : {0, 1, 7, 8, 30}) {
        SCOPED_TRACE(n);
        const Bytes body = RandomBytes(static_cast<std::size_t>(n), 3);
        const Bytes enciphered = Encrypt(body);

        Attempt exact = TryDecrypt(enciphered, n);
        EXPECT_EQ(exact.rc, 1);
        EXPECT_EQ(exact.length, n);
        EXPECT_EQ(exact.out, body);

        if (n > 0) {
            Attempt shortRoom = TryDecrypt(enciphered, n - 1);
            EXPECT_EQ(shortRoom.rc, 0);
            EXPECT_EQ(shortRoom.length, n - 1);
            EXPECT_TRUE(Untouched(shortRoom.out));
        }
        Attempt negativeRoom = TryDecrypt(enciphered, -1);
        EXPECT_EQ(negativeRoom.rc, 0);
        EXPECT_EQ(negativeRoom.length, -1);
    }
}

TEST(BodyCipherRejects, SixteenBytesWithPadCountSeven) {
    // Block 0 deciphers to a pad count of 7 (with and without the upper
    // filler bits set), so m = 16 - 7 - 10 = -1.
    for (const unsigned char padByte : Bytes{0x07, 0xFF}) {
        SCOPED_TRACE(static_cast<int>(padByte));
        const Bytes stream = {padByte, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        Attempt a = TryDecrypt(ChainEncipher(stream, kKey), 64);
        EXPECT_EQ(a.rc, 0);
        EXPECT_EQ(a.length, 64);
        EXPECT_TRUE(Untouched(a.out));
    }
}

TEST(BodyCipherRejects, EveryChangedBitFailsTheTail) {
    const int32_t n = 37;  // p = 1, L = 48: six blocks, interior ones included
    const Bytes body = RandomBytes(static_cast<std::size_t>(n), 11);
    const Bytes enciphered = Encrypt(body);
    const int32_t room = static_cast<int32_t>(enciphered.size());
    for (std::size_t bit = 0; bit < enciphered.size() * 8; ++bit) {
        SCOPED_TRACE(bit);
        Bytes damaged = enciphered;
        damaged[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
        Attempt a = TryDecrypt(damaged, room);
        EXPECT_EQ(a.rc, 0);
        if (bit >= 64) {
            // Block 0 intact: the pad count and so m are right, the m bytes
            // are written and nothing beyond them.
            EXPECT_EQ(a.length, n);
            EXPECT_TRUE(Untouched(a.out, static_cast<std::size_t>(n)));
        } else {
            // A garbled pad count moves m but stays within the stream.
            EXPECT_GE(a.length, room - 17);
            EXPECT_LE(a.length, room - 10);
            EXPECT_TRUE(Untouched(a.out, static_cast<std::size_t>(a.length)));
        }
    }
}

TEST(BodyCipherRejects, WrongKey) {
    unsigned char other[16];
    std::memcpy(other, kKey, 16);
    other[15] ^= 1;
    for (int32_t n : {0, 5, 100, 5000}) {
        SCOPED_TRACE(n);
        const Bytes enciphered = Encrypt(RandomBytes(static_cast<std::size_t>(n), 2));
        const int32_t L = static_cast<int32_t>(enciphered.size());
        Attempt a = TryDecrypt(enciphered, L, other);
        EXPECT_EQ(a.rc, 0);
        EXPECT_GE(a.length, L - 17);
        EXPECT_LE(a.length, L);
    }
}

}  // namespace
