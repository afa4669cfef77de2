/* The controller's notify routine: a slot fault becomes a custom target-device-change
 * notification on the controller's PDO, then a System log entry with the same slot text. */
#include "alert.h"

/* The record is one per driver: this lock keeps a second notification from rewriting it
 * before the first has been reported and its slot text copied into the log entry. */
static KSPIN_LOCK AlertNotifyLock;

void AlertInitializeNotify(void) { KeInitializeSpinLock(&AlertNotifyLock); }

typedef struct _ALERT_FAULT {
  ULONG FaultClass;
  const GUID *Event;
  NTSTATUS MessageId;
} ALERT_FAULT;

static const ALERT_FAULT AlertFaults[] = {
    {SLOT_NOTIFY_SPEED_MISMATCH, &GUID_SLOT_SPEED_MISMATCH, (NTSTATUS)HOTP_MSG_SLOT_SPEED_MISMATCH},
    {SLOT_NOTIFY_POWER_FAULT, &GUID_SLOT_POWER_FAULT, (NTSTATUS)HOTP_MSG_SLOT_POWER_FAULT},
    {SLOT_NOTIFY_UNEXPECTED_REMOVAL, &GUID_SLOT_UNEXPECTED_REMOVAL,
     (NTSTATUS)HOTP_MSG_SLOT_UNEXPECTED_REMOVAL},
};

static const ALERT_FAULT *AlertFindFault(ULONG NotifyValue) {
  ULONG faultClass = SlotNotifyClass(NotifyValue);
  ULONG i;

  for (i = 0; i < sizeof(AlertFaults) / sizeof(AlertFaults[0]); i++) {
    if (AlertFaults[i].FaultClass == faultClass) {
      return &AlertFaults[i];
    }
  }
  return NULL;
}

void NTAPI AlertNotifyRoutine(PVOID NotificationContext, ULONG NotifyValue) {
  PALERT_DEVICE_EXTENSION extension = (PALERT_DEVICE_EXTENSION)NotificationContext;
  PSLOT_ALERT_NOTIFICATION record = (PSLOT_ALERT_NOTIFICATION)AlertNotificationBuffer;
  const ALERT_FAULT *fault;
  WCHAR slotText[4];
  KIRQL oldIrql;

  KeAcquireSpinLock(&AlertNotifyLock, &oldIrql);

  /* Every value clears the record first, whatever it turns out to be. */
  RtlZeroMemory(record, sizeof(SLOT_ALERT_NOTIFICATION));
  record->Size = SLOT_ALERT_NOTIFICATION_SIZE;
  record->FileObject = NULL;

  fault = AlertFindFault(NotifyValue);
  if (fault == NULL) {
    KeReleaseSpinLock(&AlertNotifyLock, oldIrql);
    return;
  }

  RtlCopyMemory(&record->Event, fault->Event, sizeof(GUID));
  record->NameBufferOffset = 0;

  /* One or two digits and the terminator; the third unit of a one-digit slot stays zero. */
  RtlZeroMemory(slotText, sizeof(slotText));
  swprintf(slotText, u"%d", (int)SlotNotifySlot(NotifyValue));
  RtlCopyMemory(record->CustomDataBuffer, slotText, SLOT_TEXT_BYTES);

  /* The PnP manager copies the record before returning; what it returns changes nothing. */
  IoReportTargetDeviceChangeAsynchronous(extension->Pdo, record, NULL, NULL);

  /* The log entry takes its text from the record just reported, so both say the same. */
  EventLogWriteEntry(extension->Self, fault->MessageId, STATUS_UNSUCCESSFUL,
                     (const WCHAR *)record->CustomDataBuffer, SLOT_TEXT_BYTES);

  KeReleaseSpinLock(&AlertNotifyLock, oldIrql);
}
