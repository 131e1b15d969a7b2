// Library entry on platforms without DllMain: the load steps run when the
// library is loaded, the unload steps when it is unloaded.
#include "platform/entry.h"

namespace {

__attribute__((constructor)) void ZelkAttach() { zelk::platform::OnLibraryLoad(); }
__attribute__((destructor)) void ZelkDetach() { zelk::platform::OnLibraryUnload(); }

}  // namespace
