/* Strings and messages: a module's string table and message table, the message formatter with
 * its insert syntax, and the wide string routines a program needs. */
#pragma once

#include "types.h"

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100UL
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200UL
#define FORMAT_MESSAGE_FROM_STRING 0x00000400UL
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800UL
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000UL
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000UL
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FFUL

WIN32API_BEGIN

/* hModule null is the program's own module. */
HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);
/* Copies string uID of the module's string table into lpBuffer, cut to cchBufferMax - 1
 * characters and terminated; returns the characters copied, 0 when there is no such string. */
int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);

/* Returns the characters stored without the terminator, 0 on failure (GetLastError says why).
 * With FORMAT_MESSAGE_ARGUMENT_ARRAY, Arguments points to an array of 32-bit values instead of
 * a va_list; with FORMAT_MESSAGE_ALLOCATE_BUFFER, lpBuffer receives a LocalAlloc'ed buffer of at
 * least nSize characters. */
DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId,
                            DWORD dwLanguageId, LPWSTR lpBuffer, DWORD nSize, va_list *Arguments);
HLOCAL WINAPI LocalFree(HLOCAL hMem);

LPWSTR WINAPI lstrcatW(LPWSTR lpString1, LPCWSTR lpString2);
LPWSTR WINAPI lstrcpyW(LPWSTR lpString1, LPCWSTR lpString2);
LPWSTR WINAPI lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength);
int WINAPI lstrlenW(LPCWSTR lpString);
int WINAPI lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2);

/* printf-style formatting into a buffer of at most 1024 characters, terminator included: %s is a
 * wide string, %S a narrow one, %c, %d, %i, %u, %x, %X, %lu and the like, with flags, width and
 * precision. Returns the characters stored without the terminator. */
int WINAPIV wsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, ...);
int WINAPI wvsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, va_list arglist);

WIN32API_END
