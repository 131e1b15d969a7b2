// The temporary directory on POSIX systems.
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace zelk::platform {

bool TempDirectory(char* out, std::size_t capacity) {
    // TMPDIR when it names an absolute directory short enough to receive
    // files in; otherwise /tmp, never an empty path, which would put received
    // files at the root.
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || dir[0] != '/' ||
        std::strlen(dir) + (dir[std::strlen(dir) - 1] != kPathSeparator ? 1 : 0) > kLongestTempDirectory) {
        dir = "/tmp";
    }
    std::size_t n = std::strlen(dir);
    bool needsSeparator = dir[n - 1] != kPathSeparator;
    if (n + (needsSeparator ? 1 : 0) + 1 > capacity) return false;
    std::memcpy(out, dir, n);
    if (needsSeparator) out[n++] = kPathSeparator;
    out[n] = '\0';
    return true;
}

}  // namespace zelk::platform
