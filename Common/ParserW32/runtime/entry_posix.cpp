// Library entry on platforms without DllMain: the attach steps run when the
// library is loaded, the detach steps when it is unloaded.
#include "runtime/pools.h"

namespace {

__attribute__((constructor)) void ZelkAttach() { zelk::runtime::AttachProcess(); }
__attribute__((destructor)) void ZelkDetach() { zelk::runtime::DetachProcess(); }

}  // namespace
