// Allocation failure on demand, for a program run under LD_PRELOAD.
//
//   ZELK_FAIL_AT=N      the Nth allocation from the start of main fails
//                        (0 or unset: none fails)
//   ZELK_FAIL_ON=1       and every allocation after it fails too
//   ZELK_FAIL_COUNT=F    at exit, the number of allocations counted is
//                        written to the file F
//
// Counted: malloc, calloc, realloc (to a non-zero size), the aligned
// allocations, and anonymous mmap (the library's pools map their memory).
// Allocations before main (the loader, static constructors) are not counted,
// so that a failure point means the same in every run.
#include <dlfcn.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

bool g_counting = false;
unsigned long g_count = 0;
unsigned long g_failAt = 0;
bool g_failOn = false;

bool Fail() {
    if (!g_counting) return false;
    ++g_count;
    return g_failAt != 0 && (g_count == g_failAt || (g_failOn && g_count > g_failAt));
}

using MainFn = int (*)(int, char**, char**);
MainFn g_main = nullptr;

int CountingMain(int argc, char** argv, char** envp) {
    if (const char* at = std::getenv("ZELK_FAIL_AT")) g_failAt = std::strtoul(at, nullptr, 10);
    if (const char* on = std::getenv("ZELK_FAIL_ON")) g_failOn = on[0] == '1';
    g_counting = true;
    return g_main(argc, argv, envp);
}

__attribute__((destructor)) void WriteCount() {
    g_counting = false;
    if (const char* path = std::getenv("ZELK_FAIL_COUNT")) {
        if (FILE* f = std::fopen(path, "w")) {
            std::fprintf(f, "%lu\n", g_count);
            std::fclose(f);
        }
    }
}

}  // namespace

extern "C" {

void* malloc(size_t n) {
    if (Fail()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(n);
}

void* calloc(size_t n, size_t size) {
    if (Fail()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(n, size);
}

void* realloc(void* p, size_t n) {
    if (n != 0 && Fail()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(p, n);
}

void* memalign(size_t align, size_t n) {
    if (Fail()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_memalign(align, n);
}

void* aligned_alloc(size_t align, size_t n) { return memalign(align, n); }

int posix_memalign(void** out, size_t align, size_t n) {
    void* p = memalign(align, n);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    using MmapFn = void* (*)(void*, size_t, int, int, int, off_t);
    static auto real = reinterpret_cast<MmapFn>(dlsym(RTLD_NEXT, "mmap"));
    if ((flags & MAP_ANONYMOUS) != 0 && Fail()) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return real(addr, length, prot, flags, fd, offset);
}

int __libc_start_main(MainFn main, int argc, char** argv, void (*init)(), void (*fini)(), void (*rtld_fini)(),
                      void* stackEnd) {
    using StartFn = int (*)(MainFn, int, char**, void (*)(), void (*)(), void (*)(), void*);
    auto real = reinterpret_cast<StartFn>(dlsym(RTLD_NEXT, "__libc_start_main"));
    g_main = main;
    return real(CountingMain, argc, argv, init, fini, rtld_fini, stackEnd);
}

}  // extern "C"
