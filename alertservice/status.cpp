/* The status routine. Every report goes through here, from the worker and from the control
 * handler; a lock orders them, so that the check-points handed out reach the service control
 * manager in the order they were given and a re-report never sends an older state. */
#include "ferrowatch.h"

static SERVICE_STATUS ServiceStatus;
static DWORD StatusCheckPoint = 1;
static CRITICAL_SECTION StatusLock;

VOID InitializeStatusLock(void) {
  InitializeCriticalSection(&StatusLock);
}

/* Fills the record and reports it; the caller holds StatusLock. */
static BOOL ReportStatusLocked(DWORD CurrentState, DWORD ExitCode, DWORD WaitHint) {
  ServiceStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  ServiceStatus.dwServiceSpecificExitCode = 0;
  ServiceStatus.dwCurrentState = CurrentState;
  ServiceStatus.dwControlsAccepted =
      CurrentState == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
  ServiceStatus.dwWin32ExitCode = ExitCode;
  ServiceStatus.dwWaitHint = WaitHint;
  if (CurrentState == SERVICE_RUNNING || CurrentState == SERVICE_STOPPED) {
    ServiceStatus.dwCheckPoint = 0;
  } else {
    ServiceStatus.dwCheckPoint = StatusCheckPoint++;
  }

  /* The record keeps the new state even when the report fails. */
  BOOL Reported = SetServiceStatus(ServiceStatusHandle, &ServiceStatus);
  if (!Reported) {
    LogServiceFailure(u"SetServiceStatus");
  }
  return Reported;
}

BOOL SetAlertServiceStatus(DWORD CurrentState, DWORD ExitCode, DWORD WaitHint) {
  EnterCriticalSection(&StatusLock);
  BOOL Reported = ReportStatusLocked(CurrentState, ExitCode, WaitHint);
  LeaveCriticalSection(&StatusLock);
  return Reported;
}

BOOL ReportCurrentAlertServiceStatus(void) {
  EnterCriticalSection(&StatusLock);
  BOOL Reported = ReportStatusLocked(ServiceStatus.dwCurrentState, NO_ERROR, 0);
  LeaveCriticalSection(&StatusLock);
  return Reported;
}

DWORD AlertServiceCurrentState(void) {
  EnterCriticalSection(&StatusLock);
  DWORD CurrentState = ServiceStatus.dwCurrentState;
  LeaveCriticalSection(&StatusLock);
  return CurrentState;
}
