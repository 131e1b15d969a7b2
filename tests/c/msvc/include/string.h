/* Stand-in: the string calls of msvcrt.dll that the hosts use. */
#pragma once
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
int __cdecl memcmp(const void* a, const void* b, size_t size);
void* __cdecl memcpy(void* to, const void* from, size_t size);
void* __cdecl memset(void* to, int value, size_t size);
int __cdecl strcmp(const char* a, const char* b);
size_t __cdecl strlen(const char* s);
#ifdef __cplusplus
}
#endif
