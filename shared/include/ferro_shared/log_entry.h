// The error-log entry that both drivers write: one insertion string at offset 40, the entry 48
// bytes plus the string, so that its last 8 bytes are zero.
#pragma once

#include "kapi/base.h"

// Allocates an entry for IoObject (a device or driver object), fills ErrorCode, FinalStatus and
// the one insertion string of StringBytes bytes (the caller formats it, with its terminator),
// and writes it. An entry that cannot be had is dropped silently.
VOID EventLogWriteEntry(PVOID IoObject, NTSTATUS ErrorCode, NTSTATUS FinalStatus,
                        const WCHAR *String, USHORT StringBytes);
