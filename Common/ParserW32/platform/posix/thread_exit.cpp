// Calls at thread exit on POSIX systems: a thread-specific key whose
// destructor receives the value.
#include <pthread.h>

#include <mutex>

#include "platform/thread_exit.h"

namespace zelk::platform {

namespace {

std::mutex g_mutex;
bool g_haveKey = false;
pthread_key_t g_key;

}  // namespace

bool CallAtThreadExit(ThreadExitHandler handler, void* value) {
    pthread_key_t key;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_haveKey) {
            if (pthread_key_create(&g_key, handler) != 0) return false;
            g_haveKey = true;
        }
        key = g_key;
    }
    return pthread_setspecific(key, value) == 0;
}

void StopThreadExitCalls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_haveKey) return;
    // Deleting the key runs no destructor; threads that end later call nothing.
    pthread_key_delete(g_key);
    g_haveKey = false;
}

}  // namespace zelk::platform
