// The service control manager with the tests' own service: the dispatcher protocol, the status
// history and the manager's checks, and ControlService's rules.
#include <gtest/gtest.h>

#include "kernel/resources.h"
#include "kernel/system.h"
#include "machine.h"
#include "win32api/windows.h"

namespace {

using win32_test::kService;
using Services = win32_test::Win32Machine;

// The current states of the accepted reports, in order. Refused records are in the history too,
// with a nonzero error, and are skipped because they never changed the state.
std::vector<DWORD> States() {
  std::vector<DWORD> states;
  for (const auto& report : win32::StatusHistory()) {
    if (report.error == 0) states.push_back(report.status.dwCurrentState);
  }
  return states;
}

TEST_F(Services, AProgramStartedByHandCannotStartItsDispatcher) {
  // The 7 is the program's own exit code. Error 1063 is ERROR_FAILED_SERVICE_CONTROLLER_CONNECT:
  // without a start by the manager there is nothing for the dispatcher to connect to.
  EXPECT_EQ(win32::RunProgram(win32_test::kModule), 7);
  EXPECT_EQ(Logged("dispatcher failed"), std::vector<std::string>{"1063"});
  EXPECT_TRUE(win32::StatusHistory().empty());
}

TEST_F(Services, AServiceRunsUntilStoppedAndTheDispatcherThenReturns) {
  // The step is set before each phase because status records carry it: the first one must show 1
  // and the last one 2.
  kernel::SetStep(1);
  StartTestService();
  EXPECT_EQ(win32::ServiceState(kService), SERVICE_RUNNING);
  EXPECT_EQ(Control(134), 0u);
  EXPECT_EQ(Logged("threads"),
            std::vector<std::string>{"handler on the dispatcher's thread, main on its own"});
  kernel::SetStep(2);
  EXPECT_EQ(Control(SERVICE_CONTROL_STOP), 0u);
  EXPECT_EQ(win32::ServiceState(kService), SERVICE_STOPPED);
  EXPECT_EQ(States(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING,
                                          SERVICE_STOP_PENDING, SERVICE_STOPPED}));
  const auto history = win32::StatusHistory();
  EXPECT_EQ(history.front().step, 1);
  EXPECT_EQ(history.back().step, 2);
  // The first report is the start-pending one, which carries a checkpoint.
  EXPECT_EQ(history.front().status.dwCheckPoint, 1u);
  // The dispatcher returned and the process ended: the service can be started again.
  EXPECT_EQ(win32::StartService(kService), 0u);
  EXPECT_TRUE(win32::WaitForQuiescence());
  EXPECT_EQ(win32::ServiceState(kService), SERVICE_RUNNING);
  EXPECT_EQ(win32::StartService(kService), static_cast<uint32_t>(ERROR_SERVICE_ALREADY_RUNNING));
}

TEST_F(Services, ControlsFollowTheManagersRules) {
  StartTestService();
  // The result alone cannot tell who refused: a refusal may come from the manager or be the
  // handler's own answer, so each case also says whether the handler was reached. Codes 128 to 255
  // belong to the service, so 129 and 200 are passed on and 200 returns the handler's error, while
  // 0 and 256 fall outside the valid range.
  struct Case {
    const char* what;
    uint32_t control;
    uint32_t result;
    bool reaches_handler;
  } cases[] = {
      {"pause, not accepted", SERVICE_CONTROL_PAUSE, ERROR_INVALID_SERVICE_CONTROL, false},
      {"shutdown, not accepted", SERVICE_CONTROL_SHUTDOWN, ERROR_INVALID_SERVICE_CONTROL, false},
      {"parameter change, not accepted", SERVICE_CONTROL_PARAMCHANGE,
       ERROR_INVALID_SERVICE_CONTROL, false},
      {"a device event, which only the platform sends", SERVICE_CONTROL_DEVICEEVENT,
       ERROR_INVALID_SERVICE_CONTROL, false},
      {"a code without an accept bit", 100, ERROR_INVALID_SERVICE_CONTROL, false},
      {"interrogate", SERVICE_CONTROL_INTERROGATE, NO_ERROR, true},
      {"a code of the service's own it answers", 129, NO_ERROR, true},
      {"a code of the service's own it does not know", 200, ERROR_CALL_NOT_IMPLEMENTED, true},
      {"no control", 0, ERROR_INVALID_PARAMETER, false},
      {"above the service's own codes", 256, ERROR_INVALID_PARAMETER, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Control(c.control), c.result);
    // Refused controls are recorded as well, so the last record belongs to the control just sent.
    const auto record = win32::ControlResults().back();
    EXPECT_EQ(record.control, c.control);
    EXPECT_EQ(record.result, c.result);
    EXPECT_EQ(record.reached_handler, c.reaches_handler);
  }
  EXPECT_EQ(win32::ControlService("NOSUCH", SERVICE_CONTROL_INTERROGATE),
            static_cast<uint32_t>(ERROR_SERVICE_DOES_NOT_EXIST));

  // While the service reports a pending state only interrogate and its own codes reach it.
  EXPECT_EQ(Control(136), 0u);
  // Stop is refused for the pending state alone; the same control succeeds further down, once 137
  // has ended that state.
  EXPECT_EQ(Control(SERVICE_CONTROL_STOP), static_cast<uint32_t>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
  EXPECT_EQ(Control(SERVICE_CONTROL_INTERROGATE), 0u);
  EXPECT_EQ(Control(137), 0u);

  EXPECT_EQ(Control(SERVICE_CONTROL_STOP), 0u);
  // A stopped service has no handler to ask, so even interrogate fails.
  EXPECT_EQ(Control(SERVICE_CONTROL_INTERROGATE), static_cast<uint32_t>(ERROR_SERVICE_NOT_ACTIVE));
  EXPECT_EQ(Control(SERVICE_CONTROL_STOP), static_cast<uint32_t>(ERROR_SERVICE_NOT_ACTIVE));
}

TEST_F(Services, TheManagerChecksEveryStatusRecord) {
  StartTestService();
  // Starting the service has already added reports, so the refused ones are counted from here.
  const size_t before = win32::StatusHistory().size();
  // Control 132 has the service make four bad calls. Three records are refused with 13,
  // ERROR_INVALID_DATA. The call without a handle fails with 6, ERROR_INVALID_HANDLE, and leaves
  // no record, so the history grows by three.
  EXPECT_EQ(Control(132), 0u);
  EXPECT_EQ(Logged("unknown state"), std::vector<std::string>{"13"});
  EXPECT_EQ(Logged("other service type"), std::vector<std::string>{"13"});
  EXPECT_EQ(Logged("unknown accepted control"), std::vector<std::string>{"13"});
  EXPECT_EQ(Logged("no handle"), std::vector<std::string>{"6"});
  // The refused records are in the history, marked with their error; the state is unchanged.
  const auto history = win32::StatusHistory();
  ASSERT_EQ(history.size(), before + 3);
  for (size_t i = before; i < history.size(); ++i) EXPECT_EQ(history[i].error, 13u);
  EXPECT_EQ(win32::ServiceState(kService), SERVICE_RUNNING);

  win32::FailCalls("SetServiceStatus");
  // Interrogate makes the service report its status, and that report now fails. The control still
  // returns 0, since the handler's answer does not depend on it.
  EXPECT_EQ(Control(SERVICE_CONTROL_INTERROGATE), 0u);
  EXPECT_EQ(win32::StatusHistory().back().error, static_cast<uint32_t>(ERROR_NOT_ENOUGH_MEMORY));
}

TEST_F(Services, InsideTheServiceProcess) {
  StartTestService();
  EXPECT_EQ(Control(133), 0u);
  // The last error belongs to a thread: 222 set on another thread must not overwrite the 111 of
  // this one.
  EXPECT_EQ(Logged("other thread's last error"), std::vector<std::string>{"222"});
  EXPECT_EQ(Logged("own last error"), std::vector<std::string>{"111"});
  // A null module is the program's own, which carries the catalogue.
  EXPECT_EQ(Control(135), 0u);
  EXPECT_EQ(Logged("formatted"),
            std::vector<std::string>{"The adapter in hotplug slot 12 has a power fault.\r\n"});
  const auto event = win32::ApplicationLog().back();
  EXPECT_EQ(kernel::ToUtf8(event.source), "FERROSVC");
  EXPECT_EQ(event.type, EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(event.event_id, 1u);
}

TEST_F(Services, InstallationMistakesAreNamed) {
  EXPECT_THROW(win32::InstallService(win32_test::Config(kService, "other")), std::invalid_argument);  // duplicate
  EXPECT_THROW(win32::InstallService(win32_test::Config("", "x")), std::invalid_argument);
  // Name and module are acceptable and the name is new, which leaves the shared-process type as
  // the reason for the refusal.
  win32::ServiceConfig shared = win32_test::Config("SHARED", "x");
  shared.service_type = SERVICE_WIN32_SHARE_PROCESS;
  EXPECT_THROW(win32::InstallService(shared), std::invalid_argument);
  // Installation does not look for the module, so a missing one shows up as an error code at
  // start, not as an exception here.
  win32::InstallService(win32_test::Config("MISSING", "no_such_module"));
  EXPECT_EQ(win32::StartService("MISSING"), static_cast<uint32_t>(ERROR_MOD_NOT_FOUND));
}

}  // namespace
