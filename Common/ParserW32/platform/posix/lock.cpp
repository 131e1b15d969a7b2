// The lock on POSIX systems: a pthread mutex in the lock's storage.
#include <pthread.h>

#include <new>

#include "platform/lock.h"

namespace zelk::platform {

static_assert(sizeof(pthread_mutex_t) <= 48 && alignof(pthread_mutex_t) <= 8,
              "a mutex fits the lock's storage");

void Lock::lock() { pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(storage_)); }
void Lock::unlock() { pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(storage_)); }

}  // namespace zelk::platform
