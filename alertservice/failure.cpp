/* The failure reporter: one error event under the service's own source name, with the
 * failure's code and the caller's text. */
#include "ferrowatch.h"

/* The failure reports of the worker and of the control handler may cross: the code they leave
 * behind is kept under a lock of its own. A report made when no platform call failed (an
 * unknown control) finds no error to keep and leaves an earlier failure's code in place, so
 * that the service does not stop with NO_ERROR after a real failure. */
static DWORD LastFailureCode = NO_ERROR;
static CRITICAL_SECTION FailureLock;

VOID InitializeFailureLock(void) {
  InitializeCriticalSection(&FailureLock);
}

DWORD AlertServiceLastFailure(void) {
  EnterCriticalSection(&FailureLock);
  DWORD Code = LastFailureCode;
  LeaveCriticalSection(&FailureLock);
  return Code;
}

VOID LogServiceFailure(LPCWSTR Text) {
  /* Before any other call, which could change the thread's last error. */
  DWORD Code = GetLastError();
  if (Code != NO_ERROR) {
    EnterCriticalSection(&FailureLock);
    LastFailureCode = Code;
    LeaveCriticalSection(&FailureLock);
  }

  HANDLE EventSource = RegisterEventSourceW(NULL, ServiceName);

  /* The service name is at most 99 characters and the code at most 11, so the text always
   * fits the buffer. */
  WCHAR FailureText[FAILURE_TEXT_CHARS];
  wsprintfW(FailureText, u"%s error: %d", ServiceName, (LONG)Code);

  if (EventSource == NULL) {
    return;
  }

  LPCWSTR Strings[2] = {FailureText, Text};
  ReportEventW(EventSource, EVENTLOG_ERROR_TYPE, 0, 0, NULL, 2, 0, Strings, NULL);
  DeregisterEventSource(EventSource);
}
