/* Device notifications: the broadcast records a recipient receives, the event codes, and the
 * registration for the events of an opened handle. */
#pragma once

#include "types.h"

/* Event types (the dwEventType of SERVICE_CONTROL_DEVICEEVENT). */
#define DBT_DEVICEARRIVAL 0x8000
#define DBT_DEVICEQUERYREMOVE 0x8001
#define DBT_DEVICEQUERYREMOVEFAILED 0x8002
#define DBT_DEVICEREMOVEPENDING 0x8003
#define DBT_DEVICEREMOVECOMPLETE 0x8004
#define DBT_DEVICETYPESPECIFIC 0x8005
#define DBT_CUSTOMEVENT 0x8006

/* Record types (dbch_devicetype). */
#define DBT_DEVTYP_OEM 0x00000000
#define DBT_DEVTYP_DEVNODE 0x00000001
#define DBT_DEVTYP_VOLUME 0x00000002
#define DBT_DEVTYP_PORT 0x00000003
#define DBT_DEVTYP_NET 0x00000004
#define DBT_DEVTYP_DEVICEINTERFACE 0x00000005
#define DBT_DEVTYP_HANDLE 0x00000006

/* A recipient refuses a query-remove by answering with this. */
#define BROADCAST_QUERY_DENY 0x424D5144

/* Recipient kinds for RegisterDeviceNotificationW. */
#define DEVICE_NOTIFY_WINDOW_HANDLE 0x00000000
#define DEVICE_NOTIFY_SERVICE_HANDLE 0x00000001

typedef PVOID HDEVNOTIFY, *PHDEVNOTIFY;

typedef struct _DEV_BROADCAST_HDR {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
} DEV_BROADCAST_HDR, *PDEV_BROADCAST_HDR;

typedef struct _DEV_BROADCAST_HANDLE {
  DWORD dbch_size; /* the whole record, custom data included */
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
  HANDLE dbch_handle;         /* the handle registered for */
  HDEVNOTIFY dbch_hdevnotify; /* the registration */
  GUID dbch_eventguid;        /* custom events only, from here on */
  LONG dbch_nameoffset;       /* offset of the text in dbch_data, or -1 when there is none */
  BYTE dbch_data[1];
} DEV_BROADCAST_HANDLE, *PDEV_BROADCAST_HANDLE;

#ifdef __cplusplus
static_assert(sizeof(DEV_BROADCAST_HDR) == 12, "DEV_BROADCAST_HDR is 12 bytes");
static_assert(offsetof(DEV_BROADCAST_HANDLE, dbch_handle) == 12, "dbch_handle at 12");
static_assert(offsetof(DEV_BROADCAST_HANDLE, dbch_hdevnotify) == 16, "dbch_hdevnotify at 16");
static_assert(offsetof(DEV_BROADCAST_HANDLE, dbch_eventguid) == 20, "dbch_eventguid at 20");
static_assert(offsetof(DEV_BROADCAST_HANDLE, dbch_nameoffset) == 36, "dbch_nameoffset at 36");
static_assert(offsetof(DEV_BROADCAST_HANDLE, dbch_data) == 40, "dbch_data at 40");
static_assert(sizeof(DEV_BROADCAST_HANDLE) == 44, "DEV_BROADCAST_HANDLE is 44 bytes");
#endif

WIN32API_BEGIN

/* With DEVICE_NOTIFY_SERVICE_HANDLE, hRecipient is the service's status handle and the events
 * reach its handler as SERVICE_CONTROL_DEVICEEVENT; a DBT_DEVTYP_HANDLE filter registers for every
 * event on the file object behind dbch_handle. */
HDEVNOTIFY WINAPI RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter,
                                              DWORD Flags);
BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle);

WIN32API_END
