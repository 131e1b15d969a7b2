// The temporary directory on Windows: GetTempPathA.
#include <windows.h>

#include "platform/platform.h"

namespace zelk::platform {

bool TempDirectory(char* out, std::size_t capacity) {
    if (capacity < 2) return false;
    DWORD room = capacity > MAXDWORD ? MAXDWORD : static_cast<DWORD>(capacity);
    // The length without the terminator when it fits; the room needed, or 0
    // on failure, otherwise.
    DWORD n = ::GetTempPathA(room, out);
    if (n == 0 || n >= room) return false;
    if (out[n - 1] != kPathSeparator) {
        if (n + 2 > room) return false;
        out[n++] = kPathSeparator;
        out[n] = '\0';
    }
    return true;
}

}  // namespace zelk::platform
