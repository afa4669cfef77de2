/* The routines that the platform's headers give a driver as inline code rather than as exports
 * of the kernel, for the target's images (the windows-i686 build). The stand-in exports them
 * instead, so that its verifier can watch each call; their effect on the request is the same. */
#pragma once

#include "base.h"
#include "ex.h"

KAPI_BEGIN

/* ---- Executive ----------------------------------------------------------------------------- */
/* A free build's PAGED_CODE() checks nothing. */
#define PAGED_CODE() ((void)0)

static inline void ExInitializeFastMutex(PFAST_MUTEX FastMutex) {
  FastMutex->Count = 1;
  FastMutex->Owner = NULL;
  FastMutex->Contention = 0;
  KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, FALSE);
}

#define InterlockedExchangePointer(Target, Value) \
  ((PVOID)InterlockedExchange((LONG volatile *)(Target), (LONG)(ULONG_PTR)(Value)))

KAPI_END
