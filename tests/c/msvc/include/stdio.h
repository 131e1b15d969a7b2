/* Stand-in: the stdio calls of msvcrt.dll that the hosts use. */
#pragma once
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
/* Declares the msvcrt.dll stream calls with C linkage, and spells out _iobuf in full because
   stderr is found by indexing an array of them, so its size must match the DLL's. */
struct _iobuf {
    char* _ptr;
    int _cnt;
    char* _base;
    int _flag;
    int _file;
    int _charbuf;
    int _bufsiz;
    char* _tmpfname;
};
typedef struct _iobuf FILE;
__declspec(dllimport) FILE* __cdecl __iob_func(void);
#define stderr (&__iob_func()[2])
#define SEEK_SET 0
#define SEEK_END 2
FILE* __cdecl fopen(const char* name, const char* mode);
int __cdecl fclose(FILE* f);
size_t __cdecl fread(void* data, size_t size, size_t count, FILE* f);
size_t __cdecl fwrite(const void* data, size_t size, size_t count, FILE* f);
int __cdecl fseek(FILE* f, long offset, int origin);
long __cdecl ftell(FILE* f);
int __cdecl fprintf(FILE* f, const char* format, ...);
int __cdecl printf(const char* format, ...);
int __cdecl puts(const char* s);
int __cdecl remove(const char* name);
/* msvcrt.dll's name for it; the hosts' buffers never truncate. */
int __cdecl _snprintf(char* out, size_t size, const char* format, ...);
/* _snprintf writes no terminating null when the text fills the buffer, so a caller must size it
   for the longest text plus one. */
#define snprintf _snprintf
#ifdef __cplusplus
}
#endif
