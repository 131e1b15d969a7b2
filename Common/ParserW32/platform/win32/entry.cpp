// Library entry on Windows. In the DLL the loader calls DllMain: attach
// (reason 1) runs the load steps, detach (reason 0) the unload steps, thread
// attach and detach (2, 3) do nothing, and loading always succeeds.
//
// The same objects also go straight into programs (the internal tests link
// them) and into the static library, where no DllMain is ever called. There
// the steps run at C++ start-up and exit instead.
#include <windows.h>

#include "platform/entry.h"

namespace {

#if defined(ZELKPARSER_STATIC)
// A static library has no DllMain of its own: the host's DLL may have one.
bool EnteredByDllMain() { return false; }
#else
// The image this code was linked into (set by the linker).
extern "C" IMAGE_DOS_HEADER __ImageBase;

// The loader calls DllMain only when the code sits in a DLL; objects linked
// into a program have to run the steps themselves.
bool EnteredByDllMain() {
    const auto* base = reinterpret_cast<const unsigned char*>(&__ImageBase);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + __ImageBase.e_lfanew);
    return (nt->FileHeader.Characteristics & IMAGE_FILE_DLL) != 0;
}
#endif

__attribute__((constructor)) void ZelkAttach() {
    if (!EnteredByDllMain()) zelk::platform::OnLibraryLoad();
}
__attribute__((destructor)) void ZelkDetach() {
    if (!EnteredByDllMain()) zelk::platform::OnLibraryUnload();
}

}  // namespace

#if defined(ZELKPARSER_STATIC)
// Nothing calls into this file, so a linker would leave it out of a program
// built on the static library; the library's link options name this symbol
// as undefined, which makes the linker take the file and its two steps.
extern "C" void ZelkStaticEntry() {}
#else
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            zelk::platform::OnLibraryLoad();
            break;
        case DLL_PROCESS_DETACH:
            zelk::platform::OnLibraryUnload();
            break;
        default:  // DLL_THREAD_ATTACH, DLL_THREAD_DETACH
            break;
    }
    return TRUE;
}
#endif
