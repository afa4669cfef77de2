/* The service's main routine and its control handler. */
#include "ferrowatch.h"

SERVICE_STATUS_HANDLE ServiceStatusHandle;

VOID WINAPI AlertServiceMain(DWORD ArgumentCount, LPWSTR *Arguments) {
  ServiceStatusHandle = RegisterServiceCtrlHandlerExW(ServiceName, AlertServiceCtrlHandler, NULL);
  if (ServiceStatusHandle == NULL) {
    /* Without a handle no status can be reported at all. */
    return;
  }

  if (SetAlertServiceStatus(SERVICE_START_PENDING, NO_ERROR, SERVICE_PENDING_WAIT_HINT)) {
    AlertServiceRun(ArgumentCount, Arguments);
  }

  SetAlertServiceStatus(SERVICE_STOPPED, AlertServiceLastFailure(), 0);
}

DWORD WINAPI AlertServiceCtrlHandler(DWORD Control, DWORD EventType, LPVOID EventData,
                                     LPVOID Context) {
  UNREFERENCED_PARAMETER(Context);

  switch (Control) {
    case SERVICE_CONTROL_STOP:
      /* SERVICE_STOPPED follows from the main routine once the worker has returned. */
      SetAlertServiceStatus(SERVICE_STOP_PENDING, NO_ERROR, SERVICE_PENDING_WAIT_HINT);
      AlertServiceStop();
      return NO_ERROR;

    case SERVICE_CONTROL_INTERROGATE:
      ReportCurrentAlertServiceStatus();
      return NO_ERROR;

    case SERVICE_CONTROL_DEVICEEVENT:
      AlertServiceDeviceEvent(EventType, EventData);
      ReportCurrentAlertServiceStatus();
      return NO_ERROR;

    default:
      LogServiceFailure(u"Invalid control code...");
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}
