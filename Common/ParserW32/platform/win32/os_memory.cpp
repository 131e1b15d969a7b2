// Virtual memory on Windows: VirtualAlloc and VirtualFree.
#include <windows.h>

#include <cstdint>

#include "platform/os_memory.h"

namespace zelk::platform {

std::size_t PageSize() {
    static const std::size_t page = [] {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return static_cast<std::size_t>(info.dwPageSize);
    }();
    return page;
}

void* MapPages(std::size_t size, std::size_t alignment) {
    if (alignment <= 65536) {
        // Reservations start at the allocation granularity (64 KiB) anyway.
        return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    }
    const std::size_t span = size + alignment;
    if (span < size) return nullptr;
    // Find an aligned address inside a free range, then map exactly there.
    // Another thread may take the range in between; try again a few times.
    for (int attempt = 0; attempt < 8; ++attempt) {
        void* probe = VirtualAlloc(nullptr, span, MEM_RESERVE, PAGE_NOACCESS);
        if (probe == nullptr) return nullptr;
        const auto start = reinterpret_cast<std::uintptr_t>(probe);
        const std::uintptr_t aligned =
            (start + alignment - 1) & ~(static_cast<std::uintptr_t>(alignment) - 1);
        VirtualFree(probe, 0, MEM_RELEASE);
        void* p = VirtualAlloc(reinterpret_cast<void*>(aligned), size, MEM_RESERVE | MEM_COMMIT,
                               PAGE_READWRITE);
        if (p != nullptr) return p;
    }
    return nullptr;
}

void UnmapPages(void* base, std::size_t /*size*/) { VirtualFree(base, 0, MEM_RELEASE); }

void DiscardPages(void* base, std::size_t size) {
    // The pages stay committed; their contents become undefined and the
    // system may reuse their physical memory without writing them out.
    VirtualAlloc(base, size, MEM_RESET, PAGE_READWRITE);
}

}  // namespace zelk::platform
