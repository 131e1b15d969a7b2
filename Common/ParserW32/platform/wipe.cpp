// Clearing memory that is about to be given back.
#include "platform/platform.h"

namespace zelk::platform {

void WipeBytes(void* buffer, std::size_t size) {
    // Through a volatile pointer: the stores cannot be dropped as dead,
    // although nothing of this program reads the bytes again.
    auto* out = static_cast<volatile unsigned char*>(buffer);
    for (std::size_t i = 0; i < size; ++i) out[i] = 0;
}

}  // namespace zelk::platform
