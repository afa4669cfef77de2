// What the alert driver and the service agree on for a slot fault: the notify value's encoding,
// the three event GUIDs, the 40-byte custom notification record with its slot text, and where
// the service finds the record's parts in the DEV_BROADCAST_HANDLE it receives.
//
// The includer's platform header declares GUID (the kernel API in the drivers, the Win32 API in
// the service). Every constant here is inline constexpr, so each module carries its own copy.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- Notify value -------------------------------------------------------------------------
// Bits 7-4 give the fault class, bits 3-0 the slot; bits 31-8 are not looked at.
inline constexpr uint32_t SLOT_NOTIFY_CLASS_MASK = 0xF0;
inline constexpr uint32_t SLOT_NOTIFY_CLASS_SHIFT = 4;
inline constexpr uint32_t SLOT_NOTIFY_SLOT_MASK = 0x0F;

inline constexpr uint32_t SLOT_NOTIFY_SPEED_MISMATCH = 0x8;
inline constexpr uint32_t SLOT_NOTIFY_POWER_FAULT = 0x9;
inline constexpr uint32_t SLOT_NOTIFY_UNEXPECTED_REMOVAL = 0xA;

inline constexpr uint32_t SlotNotifyClass(uint32_t NotifyValue) {
  return (NotifyValue & SLOT_NOTIFY_CLASS_MASK) >> SLOT_NOTIFY_CLASS_SHIFT;
}
inline constexpr uint32_t SlotNotifySlot(uint32_t NotifyValue) {
  return NotifyValue & SLOT_NOTIFY_SLOT_MASK;
}

// ---- Event GUIDs --------------------------------------------------------------------------
// {2986A656-E260-11D2-A3BA-000629686F66}
inline constexpr GUID GUID_SLOT_SPEED_MISMATCH = {
    0x2986A656, 0xE260, 0x11D2, {0xA3, 0xBA, 0x00, 0x06, 0x29, 0x68, 0x6F, 0x66}};
// {DDFA8CDE-5F1E-11D3-A3C5-000629686F66}
inline constexpr GUID GUID_SLOT_POWER_FAULT = {
    0xDDFA8CDE, 0x5F1E, 0x11D3, {0xA3, 0xC5, 0x00, 0x06, 0x29, 0x68, 0x6F, 0x66}};
// {DDFA8CDF-5F1E-11D3-A3C5-000629686F66}
inline constexpr GUID GUID_SLOT_UNEXPECTED_REMOVAL = {
    0xDDFA8CDF, 0x5F1E, 0x11D3, {0xA3, 0xC5, 0x00, 0x06, 0x29, 0x68, 0x6F, 0x66}};

// ---- The notification record --------------------------------------------------------------
// The slot text: the slot number in decimal ("%d"), as UTF-16, in exactly three units: two
// digits and the terminator, or one digit, the terminator and a zero unit.
inline constexpr uint32_t SLOT_TEXT_UNITS = 3;
inline constexpr uint32_t SLOT_TEXT_BYTES = SLOT_TEXT_UNITS * 2;

inline constexpr uint16_t SLOT_ALERT_NOTIFICATION_SIZE = 40;
inline constexpr uint32_t SLOT_ALERT_CUSTOM_DATA_OFFSET = 28;
inline constexpr uint32_t SLOT_ALERT_CUSTOM_DATA_BYTES =
    SLOT_ALERT_NOTIFICATION_SIZE - SLOT_ALERT_CUSTOM_DATA_OFFSET;

// The alert driver's custom target-device-change notification: the platform's
// TARGET_DEVICE_CUSTOM_NOTIFICATION with a custom data buffer of 12 bytes, the slot text in its
// first 6 and zeros after.
typedef struct _SLOT_ALERT_NOTIFICATION {
  uint16_t Version;          // 0
  uint16_t Size;             // SLOT_ALERT_NOTIFICATION_SIZE
  GUID Event;                // the fault class's GUID
  void *FileObject;          // null
  int32_t NameBufferOffset;  // 0: the custom data is text from its first byte
  uint8_t CustomDataBuffer[SLOT_ALERT_CUSTOM_DATA_BYTES];
} SLOT_ALERT_NOTIFICATION, *PSLOT_ALERT_NOTIFICATION;

static_assert(sizeof(GUID) == 16, "GUID in its standard binary layout");
static_assert(sizeof(SLOT_ALERT_NOTIFICATION) == 40, "the notification record is 40 bytes");
static_assert(offsetof(SLOT_ALERT_NOTIFICATION, Size) == 2);
static_assert(offsetof(SLOT_ALERT_NOTIFICATION, Event) == 4);
static_assert(offsetof(SLOT_ALERT_NOTIFICATION, FileObject) == 20);
static_assert(offsetof(SLOT_ALERT_NOTIFICATION, NameBufferOffset) == 24);
static_assert(offsetof(SLOT_ALERT_NOTIFICATION, CustomDataBuffer) == SLOT_ALERT_CUSTOM_DATA_OFFSET);

// ---- The record as the service receives it ------------------------------------------------
// Byte offsets in the DEV_BROADCAST_HANDLE that carries a custom notification to the service.
inline constexpr uint32_t DEV_BROADCAST_HANDLE_DEVICETYPE_OFFSET = 4;
inline constexpr uint32_t DEV_BROADCAST_HANDLE_EVENTGUID_OFFSET = 20;
inline constexpr uint32_t DEV_BROADCAST_HANDLE_DATA_OFFSET = 40;
// The registration filter's size: the record up to dbch_data, padded.
inline constexpr uint32_t DEV_BROADCAST_HANDLE_FILTER_SIZE = 44;
