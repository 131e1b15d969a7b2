/* Stand-in: the stdlib calls of msvcrt.dll that the hosts use. */
#pragma once
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void* __cdecl malloc(size_t size);
void* __cdecl realloc(void* block, size_t size);
void __cdecl free(void* block);
__declspec(noreturn) void __cdecl exit(int status);
#ifdef __cplusplus
}
#endif
