// The tick count on Windows.
#include <windows.h>

#include "platform/platform.h"

namespace zelk::platform {

uint32_t TickCount() { return ::GetTickCount(); }

}  // namespace zelk::platform
