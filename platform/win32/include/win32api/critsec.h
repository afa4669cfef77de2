/* Critical sections: a lock among the threads of one process, which the thread that holds it
 * may take again (each Enter matched by a Leave). */
#pragma once

#include "types.h"

typedef struct _RTL_CRITICAL_SECTION {
  PVOID DebugInfo;
  LONG LockCount;
  LONG RecursionCount;
  HANDLE OwningThread;
  HANDLE LockSemaphore;
  ULONG_PTR SpinCount;
} CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;

#ifdef __cplusplus
static_assert(sizeof(CRITICAL_SECTION) == 24, "CRITICAL_SECTION is 24 bytes");
#endif

WIN32API_BEGIN

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
/* Blocks until the calling thread holds the section. */
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

WIN32API_END
