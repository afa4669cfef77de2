/*
 * Boots a fresh machine with the test service installed for each test and shuts it down
 * afterwards. Starting and controlling the service both wait for quiescence, so a test can read
 * logs and status directly.
 */
#include "machine.h"

#include "kernel/loader.h"
#include "kernel/resources.h"
#include "kernel/system.h"

namespace win32_test {

void Win32Machine::SetUp() {
  kernel::Boot(kernel::Settings{});
  win32::InstallService(Config(kService, kModule));
}

void Win32Machine::TearDown() { kernel::Shutdown(); }

void Win32Machine::StartTestService() {
  ASSERT_EQ(win32::StartService(kService), 0u);
  ASSERT_TRUE(win32::WaitForQuiescence());
}

uint32_t Win32Machine::Control(uint32_t control) {
  const uint32_t result = win32::ControlService(kService, control);
  EXPECT_TRUE(win32::WaitForQuiescence());
  return result;
}

std::vector<std::string> Win32Machine::Logged(const std::string& label) const {
  std::vector<std::string> found;
  for (const auto& event : win32::ApplicationLog()) {
    if (!event.strings.empty() && kernel::ToUtf8(event.strings[0]) == label) {
      // An event with the label alone still counts, as an empty string.
      found.push_back(event.strings.size() > 1 ? kernel::ToUtf8(event.strings[1]) : "");
    }
  }
  return found;
}

}  // namespace win32_test
