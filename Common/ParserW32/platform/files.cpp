// The file services in force, shared by every platform: the platform's own
// (NativeFiles, in platform/posix or platform/win32) unless a test put others
// in their place.
#include "platform/platform.h"

namespace zelk::platform {

namespace {

// Null: the platform's own.
const FileOps* g_files = nullptr;

}  // namespace

const FileOps& Files() { return g_files != nullptr ? *g_files : NativeFiles(); }

void SetFileOpsForTesting(const FileOps* ops) { g_files = ops; }

}  // namespace zelk::platform
