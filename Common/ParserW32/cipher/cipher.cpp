// The body cipher. (Not yet written.)
#include "cipher/cipher.h"

void TeaEncryptBlock(const unsigned char*, const unsigned char*, unsigned char*) {}
void TeaDecryptBlock(const unsigned char*, const unsigned char*, unsigned char*) {}
void EncryptBody(const unsigned char*, int32_t, const unsigned char*, unsigned char*, int32_t* outLength) {
    *outLength = 0;
}
int32_t DecryptBody(const unsigned char*, int32_t, const unsigned char*, unsigned char*, int32_t*) { return 0; }

namespace zelk::cipher {
void SetFillerSourceForTesting(FillerSource, void*) {}
}  // namespace zelk::cipher
