/* The System log entries of a child filter's attachment and detachment. */
#include "hotp.h"

#include "ferro_shared/log_entry.h"

/* Eight characters and the terminator, with room to spare. */
#define HOTP_PDO_TEXT_CHARS 10
#define HOTP_PDO_TEXT_BYTES (9 * sizeof(WCHAR))

/* The entry names the child's PDO, right-aligned in eight hexadecimal characters, and is
 * written on behalf of the bus filter that owns the child. An entry that cannot be had is
 * dropped; the attachment or detachment stands. */
HOTP_PAGED VOID HotpLogFilterEntry(PHOTP_BUS_EXTENSION BusExtension, PDEVICE_OBJECT ChildPdo,
                                   NTSTATUS ErrorCode) {
  PAGED_CODE();
  WCHAR Text[HOTP_PDO_TEXT_CHARS];

  swprintf(Text, u"%8x", (ULONG)HOTP_ADDRESS(ChildPdo));
  EventLogWriteEntry(BusExtension->Self, ErrorCode, STATUS_SUCCESS, Text,
                     (USHORT)HOTP_PDO_TEXT_BYTES);
}
