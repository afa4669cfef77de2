// The calling thread's last error.
#include "win32api/windows.h"

namespace {
thread_local DWORD last_error = ERROR_SUCCESS;
}

extern "C" {
DWORD GetLastError(void) { return last_error; }
void SetLastError(DWORD code) { last_error = code; }
}
