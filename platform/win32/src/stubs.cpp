// Routines not built yet: each fails as the platform does for a routine it does not have.
#include "win32api/windows.h"

namespace {
BOOL NotYet() {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}
}  // namespace

extern "C" {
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
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE, LPVOID, DWORD) { return NotYet(), nullptr; }
BOOL UnregisterDeviceNotification(HDEVNOTIFY) { return NotYet(); }
}
