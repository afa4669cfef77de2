// Writing one error-log entry, in place, the same way for both drivers.
#include "ferro_shared/log_entry.h"

#include "kapi/driver.h"

// The packet's fixed part ends with the single DumpData element and its padding; the insertion
// string is placed where DumpData begins, so those 8 bytes are zero in every entry.
#define LOG_ENTRY_STRING_OFFSET FIELD_OFFSET(IO_ERROR_LOG_PACKET, DumpData)
#define LOG_ENTRY_FIXED_SIZE (LOG_ENTRY_STRING_OFFSET + 8)

VOID EventLogWriteEntry(PVOID IoObject, NTSTATUS ErrorCode, NTSTATUS FinalStatus,
                        const WCHAR *String, USHORT StringBytes)
{
    PIO_ERROR_LOG_PACKET entry;
    ULONG entrySize = LOG_ENTRY_FIXED_SIZE + StringBytes;

    //
    // The entry size is a UCHAR: a string that would not fit the largest entry is not cut to
    // a wrapped size; the entry is dropped like one that cannot be allocated.
    //
    if (entrySize > ERROR_LOG_MAXIMUM_SIZE) {
        return;
    }

    entry = (PIO_ERROR_LOG_PACKET)IoAllocateErrorLogEntry(IoObject, (UCHAR)entrySize);
    if (entry == NULL) {
        return;
    }

    RtlZeroMemory(entry, entrySize);
    entry->FinalStatus = FinalStatus;
    entry->ErrorCode = ErrorCode;
    entry->NumberOfStrings = 1;
    entry->StringOffset = (USHORT)LOG_ENTRY_STRING_OFFSET;
    RtlCopyMemory((PUCHAR)entry + LOG_ENTRY_STRING_OFFSET, String, StringBytes);

    IoWriteErrorLogEntry(entry);
}
