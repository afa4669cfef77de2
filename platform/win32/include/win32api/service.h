/* The service control manager as a service program sees it: the dispatcher, the control
 * handler's registration and status reports. */
#pragma once

#include "types.h"

/* Service types. */
#define SERVICE_KERNEL_DRIVER 0x00000001UL
#define SERVICE_FILE_SYSTEM_DRIVER 0x00000002UL
#define SERVICE_WIN32_OWN_PROCESS 0x00000010UL
#define SERVICE_WIN32_SHARE_PROCESS 0x00000020UL
#define SERVICE_WIN32 (SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS)
#define SERVICE_INTERACTIVE_PROCESS 0x00000100UL

/* Start types. */
#define SERVICE_BOOT_START 0x00000000UL
#define SERVICE_SYSTEM_START 0x00000001UL
#define SERVICE_AUTO_START 0x00000002UL
#define SERVICE_DEMAND_START 0x00000003UL
#define SERVICE_DISABLED 0x00000004UL

/* Current states. */
#define SERVICE_STOPPED 0x00000001UL
#define SERVICE_START_PENDING 0x00000002UL
#define SERVICE_STOP_PENDING 0x00000003UL
#define SERVICE_RUNNING 0x00000004UL
#define SERVICE_CONTINUE_PENDING 0x00000005UL
#define SERVICE_PAUSE_PENDING 0x00000006UL
#define SERVICE_PAUSED 0x00000007UL

/* Controls. Codes 128 to 255 are the service's own. */
#define SERVICE_CONTROL_STOP 0x00000001UL
#define SERVICE_CONTROL_PAUSE 0x00000002UL
#define SERVICE_CONTROL_CONTINUE 0x00000003UL
#define SERVICE_CONTROL_INTERROGATE 0x00000004UL
#define SERVICE_CONTROL_SHUTDOWN 0x00000005UL
#define SERVICE_CONTROL_PARAMCHANGE 0x00000006UL
#define SERVICE_CONTROL_NETBINDADD 0x00000007UL
#define SERVICE_CONTROL_NETBINDREMOVE 0x00000008UL
#define SERVICE_CONTROL_NETBINDENABLE 0x00000009UL
#define SERVICE_CONTROL_NETBINDDISABLE 0x0000000AUL
#define SERVICE_CONTROL_DEVICEEVENT 0x0000000BUL
#define SERVICE_CONTROL_HARDWAREPROFILECHANGE 0x0000000CUL
#define SERVICE_CONTROL_POWEREVENT 0x0000000DUL
#define SERVICE_USER_DEFINED_CONTROL_FIRST 128UL
#define SERVICE_USER_DEFINED_CONTROL_LAST 255UL

/* Controls a service accepts (dwControlsAccepted). */
#define SERVICE_ACCEPT_STOP 0x00000001UL
#define SERVICE_ACCEPT_PAUSE_CONTINUE 0x00000002UL
#define SERVICE_ACCEPT_SHUTDOWN 0x00000004UL
#define SERVICE_ACCEPT_PARAMCHANGE 0x00000008UL
#define SERVICE_ACCEPT_NETBINDCHANGE 0x00000010UL
#define SERVICE_ACCEPT_HARDWAREPROFILECHANGE 0x00000020UL
#define SERVICE_ACCEPT_POWEREVENT 0x00000040UL

typedef struct _SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;

typedef struct SERVICE_STATUS_HANDLE__ *SERVICE_STATUS_HANDLE;

typedef void(WINAPI *LPSERVICE_MAIN_FUNCTIONW)(DWORD dwNumServicesArgs,
                                               LPWSTR *lpServiceArgVectors);

typedef struct _SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
} SERVICE_TABLE_ENTRYW, *LPSERVICE_TABLE_ENTRYW;

typedef DWORD(WINAPI *LPHANDLER_FUNCTION_EX)(DWORD dwControl, DWORD dwEventType,
                                             LPVOID lpEventData, LPVOID lpContext);

#ifdef __cplusplus
static_assert(sizeof(SERVICE_STATUS) == 28, "SERVICE_STATUS is 28 bytes");
static_assert(offsetof(SERVICE_STATUS, dwCheckPoint) == 20, "dwCheckPoint at 20");
static_assert(sizeof(SERVICE_TABLE_ENTRYW) == 8, "SERVICE_TABLE_ENTRYW is 8 bytes");
#endif

WIN32API_BEGIN

/* Connects the calling thread to the service control manager and makes it the dispatcher: each
 * service of the table starts on a thread of its own, every control reaches the service's handler
 * on this thread, and the call returns once every service of the process has reported
 * SERVICE_STOPPED. Fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT in a process that the
 * manager did not start. */
BOOL WINAPI StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW *lpServiceStartTable);
SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExW(LPCWSTR lpServiceName,
                                                           LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                           LPVOID lpContext);
BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus,
                             LPSERVICE_STATUS lpServiceStatus);

WIN32API_END

/* A service program's entry point, which the stand-in calls on the process's first thread, as the
 * C run time calls it after start-up; the module exports it under this name. */
#define WIN32_PROGRAM_ENTRY_NAME "wmain"
typedef int (*WIN32_PROGRAM_ENTRY)(int argc, WCHAR **argv);
