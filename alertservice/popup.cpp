/* The pop-up thread and the text it shows. The thread shows one box at a time: a fault that
 * comes while a box is on the screen finds the pop-up event already set, and the reset after
 * the box is dismissed drops it. */
#include <string.h>

#include "ferrowatch.h"

/* The text of the next pop-up: written by the device-event branch on the dispatcher's thread,
 * read by the pop-up thread, each time whole and under the lock. The same lock keeps the count
 * of the pop-up events' holders. */
static WCHAR AlertText[ALERT_TEXT_CHARS];
static CRITICAL_SECTION AlertTextLock;
static LONG PopupEventReferences;

VOID InitializeAlertTextLock(void) {
  InitializeCriticalSection(&AlertTextLock);
}

VOID StoreAlertText(LPCWSTR Text) {
  EnterCriticalSection(&AlertTextLock);
  memcpy(AlertText, Text, sizeof(AlertText));
  LeaveCriticalSection(&AlertTextLock);
}

VOID TakeAlertText(LPWSTR Buffer) {
  EnterCriticalSection(&AlertTextLock);
  memcpy(Buffer, AlertText, sizeof(AlertText));
  LeaveCriticalSection(&AlertTextLock);
}

VOID SharePopupEvents(LONG Holders) {
  EnterCriticalSection(&AlertTextLock);
  PopupEventReferences = Holders;
  LeaveCriticalSection(&AlertTextLock);
}

/* Lets go of one reference to the two events; the last one closes them. */
static VOID ReleaseEvents(HANDLE Stop, HANDLE Popup) {
  EnterCriticalSection(&AlertTextLock);
  BOOL Last = --PopupEventReferences == 0;
  LeaveCriticalSection(&AlertTextLock);
  if (Last) {
    CloseHandle(Stop);
    CloseHandle(Popup);
  }
}

DWORD WINAPI AlertPopupThread(LPVOID Parameter) {
  UNREFERENCED_PARAMETER(Parameter);

  /* The worker created both events before this thread; they stay open until the last of the
   * two lets go. The stop comes first, so that a fault and a stop together end the thread. */
  HANDLE Waits[2] = {StopEvent, PopupEvent};
  WCHAR Text[ALERT_TEXT_CHARS];

  for (;;) {
    DWORD Woken = WaitForMultipleObjects(2, Waits, FALSE, INFINITE);
    if (Woken == WAIT_OBJECT_0 || Woken == WAIT_FAILED) {
      break;
    }
    if (Woken == WAIT_OBJECT_0 + 1) {
      TakeAlertText(Text);
      MessageBoxW(NULL, Text, PopupCaption, MB_SERVICE_NOTIFICATION | MB_ICONERROR);
    }
    /* Also when the wait ended otherwise. */
    ResetEvent(Waits[1]);
  }

  ReleaseEvents(Waits[0], Waits[1]);
  return 0;
}

VOID ReleasePopupEvents(void) {
  ReleaseEvents(StopEvent, PopupEvent);
}
