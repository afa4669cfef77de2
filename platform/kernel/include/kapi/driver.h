/* What a driver module includes: the kernel API, and the platform's names for the wide
 * formatting routines, which in driver code mean the kernel's, never the C library's. A driver
 * module includes no C library header that declares wide functions. */
#pragma once

#include "kernel.h"

#ifdef _WIN32
/* The kernel's own exports of these names (cdecl). */
KAPI_BEGIN
int swprintf(WCHAR *Buffer, const WCHAR *Format, ...);
int _snwprintf(WCHAR *Buffer, SIZE_T Count, const WCHAR *Format, ...);
KAPI_END
#else
#define swprintf RtlWideSprintf
#define _snwprintf RtlWideSnprintf
#endif
