// The library's load and unload steps. Each system's entry file
// (posix/entry.cpp, win32/entry.cpp) runs them when the system loads and
// unloads the library; the layers above define them (runtime/pools.cpp), so
// that the entry needs nothing of theirs.
#ifndef ZELKPARSER_PLATFORM_ENTRY_H
#define ZELKPARSER_PLATFORM_ENTRY_H

namespace zelk::platform {

void OnLibraryLoad();
void OnLibraryUnload();

}  // namespace zelk::platform

#endif  // ZELKPARSER_PLATFORM_ENTRY_H
