// A tiny service of the tests' own, written as a service program is: it reports its start, runs
// until stopped, and answers controls that each make it show one behaviour of the platform. What
// it sees it writes to the Application log, where the tests read it.
#include "win32api/windows.h"

namespace {

WCHAR ServiceName[100];
SERVICE_STATUS Status;
SERVICE_STATUS_HANDLE StatusHandle;
HANDLE StopEvent;
DWORD DispatcherThread;
HANDLE Device = INVALID_HANDLE_VALUE;
HDEVNOTIFY Notify;
bool DenyQueryRemove;
// {2986A656-E260-11D2-A3BA-000629686F66}
const GUID FilterGuid = {0x2986A656, 0xE260, 0x11D2, {0xA3, 0xBA, 0x00, 0x06, 0x29, 0x68, 0x6F, 0x66}};
DWORD MainThread;

// One information event with the texts given and the bytes, if any.
void Log(LPCWSTR first, LPCWSTR second = nullptr, const void* data = nullptr, DWORD size = 0) {
  HANDLE source = RegisterEventSourceW(nullptr, ServiceName);
  LPCWSTR strings[2] = {first, second};
  ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, second != nullptr ? 2 : 1, size,
               strings, const_cast<void*>(data));
  DeregisterEventSource(source);
}

void LogNumber(LPCWSTR label, DWORD value) {
  WCHAR text[64];
  wsprintfW(text, u"%u", value);
  Log(label, text);
}

BOOL Report(DWORD state, DWORD accepted, DWORD checkpoint) {
  Status.dwCurrentState = state;
  Status.dwControlsAccepted = accepted;
  Status.dwCheckPoint = checkpoint;
  return SetServiceStatus(StatusHandle, &Status);
}

DWORD WINAPI BoxThread(LPVOID style) {
  const int chosen = MessageBoxW(nullptr, u"Something happened.", u"Test service",
                                 static_cast<UINT>(reinterpret_cast<UINT_PTR>(style)));
  LogNumber(u"box returned", static_cast<DWORD>(chosen));
  return 0;
}

DWORD WINAPI SetsItsOwnError(LPVOID) {
  SetLastError(222);
  LogNumber(u"other thread's last error", GetLastError());
  return 0;
}

DWORD WINAPI Handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      Report(SERVICE_STOP_PENDING, SERVICE_ACCEPT_STOP, 1);
      SetEvent(StopEvent);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      SetServiceStatus(StatusHandle, &Status);
      return NO_ERROR;
    case SERVICE_CONTROL_DEVICEEVENT: {
      const auto* header = static_cast<const DEV_BROADCAST_HDR*>(event_data);
      WCHAR type[16];
      wsprintfW(type, u"%04x", event_type);
      Log(u"device event", type, event_data, header != nullptr ? header->dbch_size : 0);
      return event_type == DBT_DEVICEQUERYREMOVE && DenyQueryRemove ? BROADCAST_QUERY_DENY
                                                                    : NO_ERROR;
    }
    case 129:
      return NO_ERROR;
    case 130:  // a box on the interactive desktop, from a thread of its own
    case 131:  // a box without MB_SERVICE_NOTIFICATION: on the service's own desktop
      CloseHandle(CreateThread(nullptr, 0, BoxThread,
                               reinterpret_cast<LPVOID>(static_cast<UINT_PTR>(
                                   control == 130 ? MB_SERVICE_NOTIFICATION | MB_ICONERROR
                                                  : MB_OK)),
                               0, nullptr));
      return NO_ERROR;
    case 132: {  // the manager's checks on a status record
      SERVICE_STATUS bad = Status;
      bad.dwCurrentState = 8;
      const BOOL state = SetServiceStatus(StatusHandle, &bad);
      LogNumber(u"unknown state", state ? 0 : GetLastError());
      bad = Status;
      bad.dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
      const BOOL type = SetServiceStatus(StatusHandle, &bad);
      LogNumber(u"other service type", type ? 0 : GetLastError());
      bad = Status;
      bad.dwControlsAccepted = 0x80000000;
      const BOOL accepted = SetServiceStatus(StatusHandle, &bad);
      LogNumber(u"unknown accepted control", accepted ? 0 : GetLastError());
      const BOOL handle = SetServiceStatus(nullptr, &Status);
      LogNumber(u"no handle", handle ? 0 : GetLastError());
      return NO_ERROR;
    }
    case 133: {  // each thread has a last error of its own
      SetLastError(111);
      HANDLE other = CreateThread(nullptr, 0, SetsItsOwnError, nullptr, 0, nullptr);
      WaitForSingleObject(other, INFINITE);
      CloseHandle(other);
      LogNumber(u"own last error", GetLastError());
      return NO_ERROR;
    }
    case 134:
      Log(u"threads", GetCurrentThreadId() == DispatcherThread && MainThread != DispatcherThread
                          ? u"handler on the dispatcher's thread, main on its own"
                          : u"wrong threads");
      return NO_ERROR;
    case 135: {  // a message of the program's own catalogue, as the service formats its alerts
      static WCHAR text[1024];
      const ULONG_PTR arguments[] = {0, reinterpret_cast<ULONG_PTR>(u"12")};
      const DWORD stored = FormatMessageW(
          FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr, 0xC000040A, 0,
          text, 1024, reinterpret_cast<va_list*>(const_cast<ULONG_PTR*>(arguments)));
      Log(u"formatted", stored != 0 ? text : u"(failed)");
      return NO_ERROR;
    }
    case 136:  // look as if stopping, without stopping
      Report(SERVICE_STOP_PENDING, SERVICE_ACCEPT_STOP, 2);
      return NO_ERROR;
    case 137:
      Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0);
      return NO_ERROR;
    case 140: {  // open the test device and register for its events, as the alert service does
      Device = CreateFileW(u"\\\\.\\w32dev", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
      if (Device == INVALID_HANDLE_VALUE) {
        LogNumber(u"open failed", GetLastError());
        return NO_ERROR;
      }
      DEV_BROADCAST_HANDLE filter = {};
      filter.dbch_size = sizeof filter;
      filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
      filter.dbch_handle = Device;
      filter.dbch_eventguid = FilterGuid;
      Notify = RegisterDeviceNotificationW(StatusHandle, &filter, DEVICE_NOTIFY_SERVICE_HANDLE);
      LogNumber(u"registered", Notify != nullptr ? 0 : GetLastError());
      LogNumber(u"device handle", static_cast<DWORD>(reinterpret_cast<UINT_PTR>(Device)));
      return NO_ERROR;
    }
    case 141:
      LogNumber(u"unregistered", UnregisterDeviceNotification(Notify) ? 0 : GetLastError());
      return NO_ERROR;
    case 142:
      DenyQueryRemove = true;
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  MainThread = GetCurrentThreadId();
  StatusHandle = RegisterServiceCtrlHandlerExW(ServiceName, Handler, nullptr);
  if (StatusHandle == nullptr) return;
  Status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  StopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Report(SERVICE_START_PENDING, 0, 1);
  Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0);
  WaitForSingleObject(StopEvent, INFINITE);
  CloseHandle(StopEvent);
  Report(SERVICE_STOPPED, 0, 0);
}

}  // namespace

extern "C" WIN32API_EXPORT int wmain(int, WCHAR**) {
  LoadStringW(nullptr, 2, ServiceName, 100);
  DispatcherThread = GetCurrentThreadId();
  SERVICE_TABLE_ENTRYW table[] = {{ServiceName, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    LogNumber(u"dispatcher failed", GetLastError());
    return 7;
  }
  return 0;
}
