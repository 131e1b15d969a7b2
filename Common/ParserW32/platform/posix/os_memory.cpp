// Virtual memory on POSIX systems: mmap, munmap, madvise.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "platform/os_memory.h"

namespace zelk::platform {

std::size_t PageSize() {
    static const std::size_t page = [] {
        long value = sysconf(_SC_PAGESIZE);
        return value > 0 ? static_cast<std::size_t>(value) : std::size_t{4096};
    }();
    return page;
}

void* MapPages(std::size_t size, std::size_t alignment) {
    const std::size_t page = PageSize();
    if (alignment <= page) {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
    // Map more than asked and trim to the aligned range inside.
    const std::size_t span = size + alignment;
    if (span < size) return nullptr;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + alignment - 1) & ~(static_cast<std::uintptr_t>(alignment) - 1);
    const std::size_t head = aligned - start;
    const std::size_t tail = span - head - size;
    if (head != 0) munmap(raw, head);
    if (tail != 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
    return reinterpret_cast<void*>(aligned);
}

void UnmapPages(void* base, std::size_t size) { munmap(base, size); }

void DiscardPages(void* base, std::size_t size) {
    // Private anonymous pages read back as zeros afterwards; the range stays.
    madvise(base, size, MADV_DONTNEED);
}

}  // namespace zelk::platform
