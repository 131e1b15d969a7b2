// The pools' view of the operating system's virtual memory: whole pages,
// mapped and unmapped in one piece. One file per system implements it
// (posix/os_memory.cpp, win32/os_memory.cpp).
#ifndef ZELKPARSER_PLATFORM_OS_MEMORY_H
#define ZELKPARSER_PLATFORM_OS_MEMORY_H

#include <cstddef>

namespace zelk::platform {

// The size of one page; a power of two.
std::size_t PageSize();

// size bytes of fresh, zero-filled, readable and writable memory starting at a
// multiple of alignment (a power of two; values up to the page size give
// page-aligned memory), or null. size is a multiple of the page size.
void* MapPages(std::size_t size, std::size_t alignment);

// Gives back a whole range obtained from MapPages, with the same size.
void UnmapPages(void* base, std::size_t size);

// Lets the system take back the physical memory behind a page-aligned range
// of mapped pages. The range stays mapped and usable; what it held is lost.
void DiscardPages(void* base, std::size_t size);

}  // namespace zelk::platform

#endif  // ZELKPARSER_PLATFORM_OS_MEMORY_H
