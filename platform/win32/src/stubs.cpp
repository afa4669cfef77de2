// Routines not built yet: each fails as the platform does for a routine it does not have.
#include "win32api/windows.h"

namespace {
thread_local DWORD last_error = 0;
BOOL NotYet() {
  last_error = ERROR_CALL_NOT_IMPLEMENTED;
  return FALSE;
}
}  // namespace

extern "C" {
DWORD GetLastError(void) { return last_error; }
void SetLastError(DWORD code) { last_error = code; }
BOOL CloseHandle(HANDLE) { return NotYet(); }
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR) { return NotYet(), nullptr; }
BOOL SetEvent(HANDLE) { return NotYet(); }
BOOL ResetEvent(HANDLE) { return NotYet(); }
DWORD WaitForSingleObject(HANDLE, DWORD) { return NotYet(), WAIT_FAILED; }
DWORD WaitForMultipleObjects(DWORD, const HANDLE*, BOOL, DWORD) { return NotYet(), WAIT_FAILED; }
HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD) {
  return NotYet(), nullptr;
}
DWORD ResumeThread(HANDLE) { return NotYet(), 0xFFFFFFFF; }
BOOL GetExitCodeThread(HANDLE, LPDWORD) { return NotYet(); }
DWORD GetCurrentThreadId(void) { return 0; }
DWORD GetCurrentProcessId(void) { return 0; }
HANDLE CreateFileW(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  return NotYet(), INVALID_HANDLE_VALUE;
}
BOOL ReadFile(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) { return NotYet(); }
BOOL WriteFile(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) { return NotYet(); }
BOOL DeviceIoControl(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) {
  return NotYet();
}
BOOL GetOverlappedResult(HANDLE, LPOVERLAPPED, LPDWORD, BOOL) { return NotYet(); }
BOOL CancelIo(HANDLE) { return NotYet(); }
HMODULE GetModuleHandleW(LPCWSTR) { return NotYet(), nullptr; }
int LoadStringW(HINSTANCE, UINT, LPWSTR, int) { return NotYet(); }
DWORD FormatMessageW(DWORD, LPCVOID, DWORD, DWORD, LPWSTR, DWORD, va_list*) { return NotYet(); }
HLOCAL LocalFree(HLOCAL memory) { return memory; }
LPWSTR lstrcatW(LPWSTR a, LPCWSTR) { return a; }
LPWSTR lstrcpyW(LPWSTR a, LPCWSTR) { return a; }
LPWSTR lstrcpynW(LPWSTR a, LPCWSTR, int) { return a; }
int lstrlenW(LPCWSTR) { return 0; }
int lstrcmpW(LPCWSTR, LPCWSTR) { return 0; }
int wsprintfW(LPWSTR, LPCWSTR, ...) { return 0; }
int wvsprintfW(LPWSTR, LPCWSTR, va_list) { return 0; }
int _snwprintf(WCHAR*, size_t, const WCHAR*, ...) { return -1; }
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW*) { return NotYet(); }
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR, LPHANDLER_FUNCTION_EX, LPVOID) {
  return NotYet(), nullptr;
}
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS) { return NotYet(); }
HANDLE RegisterEventSourceW(LPCWSTR, LPCWSTR) { return NotYet(), nullptr; }
BOOL DeregisterEventSource(HANDLE) { return NotYet(); }
BOOL ReportEventW(HANDLE, WORD, WORD, DWORD, PSID, WORD, DWORD, LPCWSTR*, LPVOID) {
  return NotYet();
}
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE, LPVOID, DWORD) { return NotYet(), nullptr; }
BOOL UnregisterDeviceNotification(HDEVNOTIFY) { return NotYet(); }
int MessageBoxW(HWND, LPCWSTR, LPCWSTR, UINT) { return NotYet(); }
}
