/* The entry point of a host built without the C runtime's start-up code:
 * the arguments from msvcrt.dll, then main, then exit (which flushes the
 * streams). */
#include <stdlib.h>

typedef struct {
    int newmode;
} StartupInfo;

__declspec(dllimport) int __cdecl __getmainargs(int* argc, char*** argv, char*** env, int wildcard,
                                                StartupInfo* info);

int main(int argc, char** argv);

void __cdecl HostEntry(void) {
    int argc = 0;
    char** argv = NULL;
    char** env = NULL;
    StartupInfo info = {0};
    __getmainargs(&argc, &argv, &env, 0, &info);
    exit(main(argc, argv));
}
