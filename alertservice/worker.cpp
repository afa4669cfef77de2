/* The worker, on the service's main thread: it reports the start in steps, creates the two
 * events and the pop-up thread, opens the alert device and registers for its notifications,
 * reports the service running and waits for the stop. And the stop routine, on the
 * dispatcher's thread, which releases the device and ends that wait. */
#include <string.h>

#include "ferrowatch.h"

HANDLE StopEvent;
HANDLE PopupEvent;
HANDLE DeviceHandle;
HDEVNOTIFY DevNotifyHandle;

static const WCHAR AlertDeviceName[] = u"\\\\.\\ferronoted0";

static BOOL DeviceIsOpen(void) {
  return DeviceHandle != NULL && DeviceHandle != INVALID_HANDLE_VALUE;
}

/* Opens the alert device and registers the service for its notifications. A failure is
 * reported and the service goes on without alerts. */
static VOID OpenAlertDevice(void) {
  DeviceHandle = CreateFileW(AlertDeviceName, GENERIC_READ | GENERIC_WRITE, 0, NULL,
                             OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
  if (!DeviceIsOpen()) {
    LogServiceFailure(u"Failed to create file handle");
    return;
  }

  /* The registration is for the handle: every class of fault arrives through it, although the
   * filter names only the first. */
  DEV_BROADCAST_HANDLE Filter;
  memset(&Filter, 0, sizeof(Filter));
  Filter.dbch_size = DEV_BROADCAST_HANDLE_FILTER_SIZE;
  Filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
  Filter.dbch_handle = DeviceHandle;
  Filter.dbch_eventguid = GUID_SLOT_SPEED_MISMATCH;

  DevNotifyHandle =
      RegisterDeviceNotificationW(ServiceStatusHandle, &Filter, DEVICE_NOTIFY_SERVICE_HANDLE);
  if (DevNotifyHandle == NULL) {
    LogServiceFailure(u"Failed to register for notify");
  }
}

/* Ends the registration and closes the device, each only if it is there. */
static VOID ReleaseAlertDevice(void) {
  if (DevNotifyHandle != NULL) {
    UnregisterDeviceNotification(DevNotifyHandle);
    DevNotifyHandle = NULL;
  }
  if (DeviceIsOpen()) {
    CloseHandle(DeviceHandle);
  }
  DeviceHandle = NULL;
}

VOID AlertServiceRun(DWORD ArgumentCount, LPWSTR *Arguments) {
  UNREFERENCED_PARAMETER(ArgumentCount);
  UNREFERENCED_PARAMETER(Arguments);
  HANDLE PopupThread = NULL;

  if (!SetAlertServiceStatus(SERVICE_START_PENDING, NO_ERROR, SERVICE_PENDING_WAIT_HINT)) {
    goto CleanUp;
  }
  StopEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
  if (StopEvent == NULL) {
    goto CleanUp;
  }
  PopupEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
  if (PopupEvent == NULL) {
    goto CleanUp;
  }
  if (!SetAlertServiceStatus(SERVICE_START_PENDING, NO_ERROR, SERVICE_PENDING_WAIT_HINT)) {
    goto CleanUp;
  }

  /* From here on the pop-up thread holds a reference to the events of its own. */
  SharePopupEvents(2);
  PopupThread = CreateThread(NULL, 0, AlertPopupThread, NULL, 0, NULL);
  if (PopupThread == NULL) {
    goto CleanUp;
  }
  if (!SetAlertServiceStatus(SERVICE_START_PENDING, NO_ERROR, SERVICE_PENDING_WAIT_HINT)) {
    goto CleanUp;
  }

  OpenAlertDevice();

  /* Running also without the device or the registration: then there is nothing to show. */
  if (SetAlertServiceStatus(SERVICE_RUNNING, NO_ERROR, 0)) {
    WaitForMultipleObjects(1, &StopEvent, FALSE, INFINITE);
  }

CleanUp:
  /* After a stop the stop routine has already released the registration and the device. */
  ReleaseAlertDevice();

  if (PopupThread != NULL) {
    /* Tells the pop-up thread to end (after a stop the event is set already). A box on the
     * screen is not waited for: the thread ends once it is dismissed, and closes the events
     * if it is the last to hold them. */
    SetEvent(StopEvent);
    ReleasePopupEvents();
    CloseHandle(PopupThread);
  } else {
    if (StopEvent != NULL) {
      CloseHandle(StopEvent);
    }
    if (PopupEvent != NULL) {
      CloseHandle(PopupEvent);
    }
  }
  StopEvent = NULL;
  PopupEvent = NULL;
}

VOID AlertServiceStop(void) {
  ReleaseAlertDevice();
  if (StopEvent != NULL) {
    SetEvent(StopEvent);
  }
}
