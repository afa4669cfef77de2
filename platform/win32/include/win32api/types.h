/* Basic types of the Win32 API as a service program sees it: 32-bit x86, WCHAR of 16 bits (the
 * same integer, character and GUID types as the kernel API, so that a record crossing from a
 * driver to a program has one layout). Written from the platform's published documentation. */
#pragma once

#include <stdarg.h>

#include "kapi/base.h"

#ifdef __cplusplus
#define WIN32API_BEGIN extern "C" {
#define WIN32API_END }
#else
#define WIN32API_BEGIN
#define WIN32API_END
#endif

/* The platform's conventions: its routines, and the program's routines it calls (service main
 * routine, control handler, thread routine), are stdcall; the few that take a variable number of
 * arguments are cdecl (WINAPIV). A routine declared with the wrong one does not build. */
#define WINAPI __attribute__((stdcall))
#define CALLBACK __attribute__((stdcall))
#define APIENTRY WINAPI
#define WINAPIV __attribute__((cdecl))

/* What a program module exports: its entry point and its resources, nothing else; a target
 * image exports nothing (its start-up calls the entry). */
#ifdef _WIN32
#define WIN32API_EXPORT
#else
#define WIN32API_EXPORT __attribute__((visibility("default")))
#endif

typedef int BOOL, *PBOOL, *LPBOOL;
typedef unsigned char BYTE, *PBYTE, *LPBYTE;
typedef unsigned short WORD, *PWORD, *LPWORD;
typedef DWORD *LPDWORD;
typedef int INT;
typedef unsigned int UINT;
typedef LONG *LPLONG;
typedef ULONG_PTR DWORD_PTR, *PDWORD_PTR;
typedef ULONG_PTR UINT_PTR;
typedef LONG_PTR INT_PTR;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef WCHAR *LPWSTR;
typedef const WCHAR *LPCWSTR;
typedef CHAR *LPSTR;
typedef const CHAR *LPCSTR;
typedef WORD LANGID;
typedef HANDLE *LPHANDLE;
typedef PVOID PSID;

/* Handles of kinds that are not kernel objects. */
typedef struct HINSTANCE__ *HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HWND__ *HWND;
typedef HANDLE HLOCAL;

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct _OVERLAPPED {
  ULONG_PTR Internal;     /* the request's status while it is pending, then its final status */
  ULONG_PTR InternalHigh; /* the bytes transferred */
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    } s;
    PVOID Pointer;
  } u;
  HANDLE hEvent; /* reset when a request starts, set when it completes */
} OVERLAPPED, *LPOVERLAPPED;

#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))
#define LANG_NEUTRAL 0x00
#define LANG_ENGLISH 0x09
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_ENGLISH_US 0x01

#ifdef __cplusplus
static_assert(sizeof(BOOL) == 4 && sizeof(DWORD) == 4 && sizeof(WORD) == 2, "32-bit target");
static_assert(sizeof(WCHAR) == 2, "WCHAR is 16 bits");
static_assert(sizeof(HANDLE) == 4, "handles are 32 bits on the target");
static_assert(sizeof(SECURITY_ATTRIBUTES) == 12, "SECURITY_ATTRIBUTES is 12 bytes");
static_assert(sizeof(OVERLAPPED) == 20, "OVERLAPPED is 20 bytes");
static_assert(offsetof(OVERLAPPED, hEvent) == 16, "OVERLAPPED.hEvent at 16");
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");
#endif
