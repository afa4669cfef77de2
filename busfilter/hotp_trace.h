/* ferrofilt's tracing.
 *
 * Every trace point has a level from 1 (failure to set up a filter) to 4 (everything else). Its
 * line goes to DbgPrint when HotpTraceLevel is at least that level, and it is followed by a
 * break point of the same level, taken when HotpBreakLevel is at least that level whether or
 * not the line printed. Both levels are set from outside (a debugger); the driver only reads
 * them, so a driver nobody has adjusted prints nothing and never breaks.
 *
 * These are macros rather than a routine so that a break point is taken in the routine that
 * traces, where the debugger shows it. */
#pragma once

#include "kapi/driver.h"

KAPI_BEGIN
KAPI_EXPORT extern ULONG HotpTraceLevel;
KAPI_EXPORT extern ULONG HotpBreakLevel;
KAPI_END

/* Addresses are traced with %lx and %08lx: one 32-bit value each. */
#define HOTP_ADDRESS(Pointer) ((ULONG_PTR)(Pointer))

/* The line of a trace point, without its break point. */
#define HOTP_PRINT(Level, ...)                          \
  do {                                                  \
    if (HotpTraceLevel >= (ULONG)(Level)) {             \
      DbgPrint(__VA_ARGS__);                            \
    }                                                   \
  } while (0)

/* The break point of a trace point. On its own where a line prints only under a condition
 * (a flag, a failed call) but the break point is taken whenever the code passes it. */
#define HOTP_BREAK(Level)                               \
  do {                                                  \
    if (HotpBreakLevel >= (ULONG)(Level)) {             \
      DbgBreakPoint();                                  \
    }                                                   \
  } while (0)

/* A trace point: its line, then its break point. */
#define HOTP_TRACE(Level, ...)                          \
  do {                                                  \
    HOTP_PRINT(Level, __VA_ARGS__);                     \
    HOTP_BREAK(Level);                                  \
  } while (0)
