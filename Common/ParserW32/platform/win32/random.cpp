// The system's unpredictable source on Windows: RtlGenRandom.
#include <windows.h>
// RtlGenRandom is exported by advapi32 under this name.
extern "C" BOOLEAN NTAPI SystemFunction036(PVOID buffer, ULONG length);

#include "platform/platform.h"

namespace zelk::platform {

bool NativeRandomBytes(void* buffer, std::size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        ULONG part = size > 0x10000 ? 0x10000 : static_cast<ULONG>(size);
        if (!SystemFunction036(out, part)) return false;
        out += part;
        size -= part;
    }
    return true;
}

}  // namespace zelk::platform
