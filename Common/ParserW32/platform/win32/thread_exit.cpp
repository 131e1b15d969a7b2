// Calls at thread exit on Windows: a fiber-local storage slot whose callback
// receives the value when the thread ends.
#include <windows.h>

#include <atomic>
#include <mutex>

#include "platform/thread_exit.h"

namespace zelk::platform {

namespace {

std::mutex g_mutex;
DWORD g_index = FLS_OUT_OF_INDEXES;
std::atomic<ThreadExitHandler> g_handler{nullptr};
// Set while the slot is being freed: FlsFree runs the callback for every
// thread's value on the freeing thread, and those threads have not ended.
std::atomic<bool> g_stopping{false};

void WINAPI OnFlsEnd(void* value) {
    if (value == nullptr || g_stopping.load(std::memory_order_acquire)) return;
    ThreadExitHandler handler = g_handler.load(std::memory_order_acquire);
    if (handler != nullptr) handler(value);
}

}  // namespace

bool CallAtThreadExit(ThreadExitHandler handler, void* value) {
    DWORD index;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_index == FLS_OUT_OF_INDEXES) {
            g_handler.store(handler, std::memory_order_release);
            g_index = FlsAlloc(&OnFlsEnd);
            if (g_index == FLS_OUT_OF_INDEXES) return false;
        }
        index = g_index;
    }
    return FlsSetValue(index, value) != 0;
}

void StopThreadExitCalls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_index == FLS_OUT_OF_INDEXES) return;
    g_stopping.store(true, std::memory_order_release);
    FlsFree(g_index);
    g_stopping.store(false, std::memory_order_release);
    g_index = FLS_OUT_OF_INDEXES;
}

}  // namespace zelk::platform
