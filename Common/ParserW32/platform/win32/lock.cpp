// The lock on Windows: an SRW lock in the lock's storage.
#include <windows.h>

#include "platform/lock.h"

namespace zelk::platform {

static_assert(sizeof(SRWLOCK) <= 48 && alignof(SRWLOCK) <= 8, "an SRW lock fits the lock's storage");

void Lock::lock() { AcquireSRWLockExclusive(reinterpret_cast<SRWLOCK*>(storage_)); }
void Lock::unlock() { ReleaseSRWLockExclusive(reinterpret_cast<SRWLOCK*>(storage_)); }

}  // namespace zelk::platform
