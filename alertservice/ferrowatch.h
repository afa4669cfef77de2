/* ferrowatch: the alert service FERROSVC. Process-wide state and the routines of the service's
 * frame (entry, main routine, status, control handler, failure reports) and of its work (the
 * worker, the device-event branch, the pop-up thread, the stop routine). */
#pragma once

#include "win32api/windows.h"

#include "ferro_shared/events.h"
#include "ferro_shared/messages.h"

/* The three strings of the service's string table, loaded once before the dispatcher starts. */
#define SERVICE_STRING_CHARS 100
/* The pop-up's text: the catalogue's sentence, its "\r\n", then the advice line. */
#define ALERT_TEXT_CHARS 1024
/* The failure report's "%s error: %d" text. */
#define FAILURE_TEXT_CHARS 256
/* What the worker and the control handler pass as the wait hint of a pending state. */
#define SERVICE_PENDING_WAIT_HINT 3000

/* ---- Service frame ------------------------------------------------------------------------ */
extern WCHAR PopupCaption[SERVICE_STRING_CHARS];
extern WCHAR ServiceName[SERVICE_STRING_CHARS];
extern WCHAR RemoveAdviceText[SERVICE_STRING_CHARS];
extern SERVICE_STATUS_HANDLE ServiceStatusHandle;

VOID WINAPI AlertServiceMain(DWORD ArgumentCount, LPWSTR *Arguments);
DWORD WINAPI AlertServiceCtrlHandler(DWORD Control, DWORD EventType, LPVOID EventData,
                                     LPVOID Context);
BOOL SetAlertServiceStatus(DWORD CurrentState, DWORD ExitCode, DWORD WaitHint);
/* Reports the current state again, with NO_ERROR and no wait hint (the control handler's
 * re-report): read and reported under the same lock as every other report. */
BOOL ReportCurrentAlertServiceStatus(void);
/* The state last given to SetAlertServiceStatus: the service's own idea of where it is. */
DWORD AlertServiceCurrentState(void);
VOID LogServiceFailure(LPCWSTR Text);
/* The error code of the latest failure report (NO_ERROR when there was none). */
DWORD AlertServiceLastFailure(void);

/* The locks that order the status reports, keep the latest failure code and guard the pop-up
 * text; each set up once by the entry point before the dispatcher starts. */
VOID InitializeStatusLock(void);
VOID InitializeFailureLock(void);
VOID InitializeAlertTextLock(void);

/* ---- The service's work --------------------------------------------------------------------- */
extern HANDLE StopEvent;
extern HANDLE PopupEvent;
extern HANDLE DeviceHandle;
extern HDEVNOTIFY DevNotifyHandle;

VOID AlertServiceRun(DWORD ArgumentCount, LPWSTR *Arguments);
VOID AlertServiceStop(void);
VOID AlertServiceDeviceEvent(DWORD EventType, LPVOID EventData);
DWORD WINAPI AlertPopupThread(LPVOID Parameter);

/* The pop-up text, handed from the device-event branch to the pop-up thread under a lock, so
 * that a fault formatted while the thread takes the previous text cannot tear it. */
VOID StoreAlertText(LPCWSTR Text);
VOID TakeAlertText(LPWSTR Buffer);

/* The pop-up thread's two events are shared by the worker and the thread: each holds one
 * reference and the last to let go closes them, so that a stop while a box is on the screen
 * neither waits for the operator nor leaves the thread with closed handles. The worker sets
 * the number of holders before it creates the thread and lets go of its own with
 * ReleasePopupEvents. */
VOID SharePopupEvents(LONG Holders);
VOID ReleasePopupEvents(void);
