/* The program's entry point: loads the service's three strings and hands the process to the
 * service control dispatcher, which returns once the service has reported SERVICE_STOPPED. */
#include "ferrowatch.h"

#include "ids.h"

WCHAR PopupCaption[SERVICE_STRING_CHARS];
WCHAR ServiceName[SERVICE_STRING_CHARS];
WCHAR RemoveAdviceText[SERVICE_STRING_CHARS];

extern "C" WIN32API_EXPORT int wmain(int ArgumentCount, WCHAR **Arguments) {
  UNREFERENCED_PARAMETER(ArgumentCount);
  UNREFERENCED_PARAMETER(Arguments);

  SERVICE_TABLE_ENTRYW DispatchTable[2] = {
      {ServiceName, AlertServiceMain},
      {NULL, NULL},
  };

  /* A failed load leaves its buffer empty; nothing is checked here. */
  LoadStringW(NULL, IDS_ALERT_CAPTION, PopupCaption, SERVICE_STRING_CHARS);
  LoadStringW(NULL, IDS_SERVICE_NAME, ServiceName, SERVICE_STRING_CHARS);
  LoadStringW(NULL, IDS_REMOVE_ADAPTER, RemoveAdviceText, SERVICE_STRING_CHARS);

  InitializeStatusLock();
  InitializeFailureLock();
  InitializeAlertTextLock();

  BOOL Started = StartServiceCtrlDispatcherW(DispatchTable);
  if (!Started) {
    /* Started by hand, not by the service control manager. */
    LogServiceFailure(u"StartServiceCtrlDispatcher failed.");
    return 0;
  }
  return Started;
}
