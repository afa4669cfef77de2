/* A small client of the service control manager, for the Wine run: Wine's sc has no interrogate
 * and no control verb. Built by the windows-i686 preset against the cross toolchain's own
 * headers and run time (it is a test tool, not a deliverable).
 *
 *   service_control sequence NAME   start NAME, wait for it to run, interrogate it, send the
 *                                   unknown control 200, stop it and wait for it to stop
 *   service_control start NAME      start NAME (a driver too) and print the state it reaches
 *   service_control query NAME      print its state
 *
 * Each line it prints is "what: value" and names a result the stand-in also reports. */
#include <stdio.h>
#include <windows.h>

static const char *StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "SERVICE_STOPPED";
    case SERVICE_START_PENDING: return "SERVICE_START_PENDING";
    case SERVICE_STOP_PENDING: return "SERVICE_STOP_PENDING";
    case SERVICE_RUNNING: return "SERVICE_RUNNING";
    case SERVICE_CONTINUE_PENDING: return "SERVICE_CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "SERVICE_PAUSE_PENDING";
    case SERVICE_PAUSED: return "SERVICE_PAUSED";
    default: return "unknown";
  }
}

/* Polls until the service leaves the pending state `pending` or ten seconds pass. */
static BOOL WaitWhile(SC_HANDLE service, DWORD pending, SERVICE_STATUS *status) {
  for (int tries = 0; tries < 200; ++tries) {
    if (!QueryServiceStatus(service, status)) return FALSE;
    if (status->dwCurrentState != pending) return TRUE;
    Sleep(50);
  }
  return TRUE;
}

static void PrintState(const char *what, const SERVICE_STATUS *status) {
  printf("%s: %s accepts %lu exit_code %lu\n", what, StateName(status->dwCurrentState),
         status->dwControlsAccepted, status->dwWin32ExitCode);
}

static void Control(SC_HANDLE service, DWORD control, const char *what) {
  SERVICE_STATUS status;
  if (ControlService(service, control, &status)) {
    printf("%s: 0\n", what);
  } else {
    printf("%s: %lu\n", what, GetLastError());
  }
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: service_control sequence|start|query NAME\n");
    return 2;
  }
  SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
  if (manager == NULL) {
    printf("open manager: %lu\n", GetLastError());
    return 1;
  }
  SC_HANDLE service = OpenServiceA(manager, argv[2], SERVICE_ALL_ACCESS);
  if (service == NULL) {
    printf("open %s: %lu\n", argv[2], GetLastError());
    return 1;
  }
  SERVICE_STATUS status;
  if (strcmp(argv[1], "query") == 0) {
    if (!QueryServiceStatus(service, &status)) {
      printf("query: %lu\n", GetLastError());
      return 1;
    }
    PrintState("state", &status);
    return 0;
  }
  if (strcmp(argv[1], "start") == 0) {
    printf("start %s: %lu\n", argv[2], StartServiceA(service, 0, NULL) ? 0UL : GetLastError());
    if (WaitWhile(service, SERVICE_START_PENDING, &status)) PrintState("started", &status);
    return 0;
  }
  if (strcmp(argv[1], "sequence") != 0) {
    fprintf(stderr, "service_control: unknown command %s\n", argv[1]);
    return 2;
  }
  printf("start: %lu\n", StartServiceA(service, 0, NULL) ? 0UL : GetLastError());
  if (WaitWhile(service, SERVICE_START_PENDING, &status)) PrintState("started", &status);
  Control(service, SERVICE_CONTROL_INTERROGATE, "interrogate");
  Control(service, 200, "control 200");
  Control(service, SERVICE_CONTROL_STOP, "stop");
  if (WaitWhile(service, SERVICE_STOP_PENDING, &status)) PrintState("stopped", &status);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return 0;
}
