/* The device-event branch of the control handler: a custom notification on the alert device's
 * handle becomes the pop-up's text, with the slot taken from the record as %2. */
#include <string.h>

#include "ferrowatch.h"

/* The longest slot text the record may carry ("15" and its terminator take three units). */
#define SLOT_TEXT_CHARS 16

/* Copies the slot text at dbch_data into Slot, never reading past the record the platform
 * handed over: the text ends at its terminator or at the record's end, whichever comes first. */
static VOID ReadSlotText(const DEV_BROADCAST_HANDLE *Record, LPWSTR Slot) {
  const BYTE *Data = (const BYTE *)Record + DEV_BROADCAST_HANDLE_DATA_OFFSET;
  DWORD Units = (Record->dbch_size - DEV_BROADCAST_HANDLE_DATA_OFFSET) / sizeof(WCHAR);
  DWORD Index = 0;
  while (Index < Units && Index < SLOT_TEXT_CHARS - 1) {
    WCHAR Unit;
    memcpy(&Unit, Data + Index * sizeof(WCHAR), sizeof(WCHAR));
    if (Unit == 0) {
      break;
    }
    Slot[Index++] = Unit;
  }
  Slot[Index] = 0;
}

/* Formats the catalogue's message with the slot as %2 (%1 is always null) into Text; returns
 * the number of characters stored, 0 when it failed. */
static DWORD FormatSlotMessage(DWORD MessageId, LPCWSTR Slot, LPWSTR Text) {
  DWORD_PTR Arguments[2] = {0, (DWORD_PTR)Slot};
  return FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, NULL,
                        MessageId, 0, Text, ALERT_TEXT_CHARS, (va_list *)Arguments);
}

/* A fault the operator must act on: its sentence, then the advice, and the pop-up thread woken.
 * A message that cannot be formatted wakes nobody. */
static VOID RaiseAlert(DWORD MessageId, LPCWSTR Slot) {
  WCHAR Text[ALERT_TEXT_CHARS];
  memset(Text, 0, sizeof(Text));
  if (FormatSlotMessage(MessageId, Slot, Text) != 0) {
    lstrcatW(Text, RemoveAdviceText);
    StoreAlertText(Text);
    SetEvent(PopupEvent);
  }
}

VOID AlertServiceDeviceEvent(DWORD EventType, LPVOID EventData) {
  DWORD State = AlertServiceCurrentState();
  if (State == SERVICE_STOP_PENDING || State == SERVICE_STOPPED) {
    return;
  }
  /* Query-remove, remove-complete and the other handle events are not acted on: the handle
   * stays open until the service stops. */
  if (EventType != DBT_CUSTOMEVENT) {
    return;
  }
  const DEV_BROADCAST_HANDLE *Record = (const DEV_BROADCAST_HANDLE *)EventData;
  if (Record == NULL || Record->dbch_size < DEV_BROADCAST_HANDLE_DATA_OFFSET ||
      Record->dbch_devicetype != DBT_DEVTYP_HANDLE) {
    return;
  }

  WCHAR Slot[SLOT_TEXT_CHARS];
  ReadSlotText(Record, Slot);

  if (memcmp(&Record->dbch_eventguid, &GUID_SLOT_SPEED_MISMATCH, sizeof(GUID)) == 0) {
    RaiseAlert(HOTP_MSG_SLOT_SPEED_MISMATCH, Slot);
  }
  if (memcmp(&Record->dbch_eventguid, &GUID_SLOT_POWER_FAULT, sizeof(GUID)) == 0) {
    RaiseAlert(HOTP_MSG_SLOT_POWER_FAULT, Slot);
  }
  if (memcmp(&Record->dbch_eventguid, &GUID_SLOT_UNEXPECTED_REMOVAL, sizeof(GUID)) == 0) {
    /* Formatted like the others, but no box is raised for it: the sentence is not shown and
     * the next fault's text replaces it. */
    WCHAR Text[ALERT_TEXT_CHARS];
    memset(Text, 0, sizeof(Text));
    FormatSlotMessage(HOTP_MSG_SLOT_UNEXPECTED_REMOVAL, Slot, Text);
    StoreAlertText(Text);
  }
}
