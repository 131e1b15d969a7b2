/* Stand-in for the Windows SDK header: the types ZelkParser.h and the hosts
 * use, with the SDK's layouts and struct tags. */
#pragma once

typedef unsigned char BYTE;
typedef unsigned short WORD;
typedef unsigned short USHORT;
typedef unsigned long ULONG;
typedef unsigned long DWORD;
typedef long LONG;
typedef long long LONGLONG;
typedef short SHORT;
typedef long HRESULT;
typedef void* PVOID;
typedef wchar_t WCHAR;

#define S_OK ((HRESULT)0)
#define WINAPI __stdcall

typedef struct _GUID {
    unsigned long Data1;
    unsigned short Data2;
    unsigned short Data3;
    unsigned char Data4[8];
} GUID;
