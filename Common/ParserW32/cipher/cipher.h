// The body cipher: TEA with 16 rounds on big-endian words, in a padded mode
// with two feedbacks (previous enciphered block, previous cipher input), both
// starting from zero blocks for every body.
//
// Knows nothing of the message object: bytes in, bytes out.
#ifndef ZELKPARSER_CIPHER_CIPHER_H
#define ZELKPARSER_CIPHER_CIPHER_H

#include <cstdint>

namespace zelk::cipher {

// One 8-byte block. The whole input is read before the output is written, so
// in and out may be the same block.
void TeaEncryptBlock(const unsigned char in[8], const unsigned char key[16], unsigned char out[8]);
void TeaDecryptBlock(const unsigned char in[8], const unsigned char key[16], unsigned char out[8]);

// Enciphers n >= 0 plain bytes into out, which must have room for
// L = 8 * floor((n + 17) / 8) bytes; *outLength receives L. Allocates
// nothing. body either does not overlap out, or lies at its own place in the
// padded stream, body == out + zelk::cipher::BodyOffsetInStream(n): each
// block is read whole before it is written, so the body is then enciphered
// in place.
void EncryptBody(const unsigned char* body, int32_t n, const unsigned char key[16],
                 unsigned char* out, int32_t* outLength);

// Deciphers L enciphered bytes. On entry *length is the room in out; on
// success it receives the plain length m and 1 is returned. 0 when L is not a
// multiple of 8 or below 16, when m is negative or above the room (*length
// and out untouched), or when the seven-byte zero tail is not zero (*length
// holds m and out m bytes not to be used). in and out must not overlap.
int32_t DecryptBody(const unsigned char* in, int32_t L, const unsigned char key[16],
                    unsigned char* out, int32_t* length);

// Padded length of a body of n bytes.
constexpr int32_t EncipheredLength(int32_t n) { return 8 * ((n + 17) / 8); }
// Where the body starts in its padded stream: behind the pad-count byte, the
// p filler bytes and the 2 further fillers (3 to 10).
constexpr int32_t BodyOffsetInStream(int32_t n) { return EncipheredLength(n) - n - 7; }

// Filler draws: EncryptBody takes p + 3 of them per body, in stream order.
// By default they come from a per-thread generator of the library's own,
// seeded unpredictably once per thread. A test may supply its own source for
// the calling thread (null restores the default).
using FillerSource = unsigned char (*)(void* context);
void SetFillerSourceForTesting(FillerSource source, void* context);

// The block operations' round code at another round count (the sum starts
// at rounds * delta when deciphering), so that tests can check it against
// the published 32-round vectors. The body mode always uses 16.
void EncipherBlockRounds(const unsigned char in[8], const unsigned char key[16],
                         unsigned char out[8], int rounds);
void DecipherBlockRounds(const unsigned char in[8], const unsigned char key[16],
                         unsigned char out[8], int rounds);

}  // namespace zelk::cipher

#endif  // ZELKPARSER_CIPHER_CIPHER_H
