// The replaceable services in force, shared by every platform: the
// platform's own (in platform/posix or platform/win32) unless a test put
// others in their place.
#include "platform/platform.h"

namespace zelk::platform {

namespace {

// Null: the platform's own.
const FileOps* g_files = nullptr;
RandomSource g_random = nullptr;

}  // namespace

const FileOps& Files() { return g_files != nullptr ? *g_files : NativeFiles(); }

void SetFileOpsForTesting(const FileOps* ops) { g_files = ops; }

bool RandomBytes(void* buffer, std::size_t size) {
    return g_random != nullptr ? g_random(buffer, size) : NativeRandomBytes(buffer, size);
}

void SetRandomSourceForTesting(RandomSource source) { g_random = source; }

}  // namespace zelk::platform
