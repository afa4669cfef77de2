// Message boxes: shown on the interactive desktop for a service that asks for it, returning only
// when the operator dismisses them, and closed when their process ends.
#include <gtest/gtest.h>

#include "kernel/resources.h"
#include "kernel/system.h"
#include "machine.h"
#include "win32api/windows.h"

namespace {

using Desktop = win32_test::Win32Machine;

TEST_F(Desktop, ABoxWaitsForTheOperator) {
  StartTestService();
  kernel::SetStep(3);
  EXPECT_EQ(Control(130), 0u);
  const auto box = win32::TopMessageBox();
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(kernel::ToUtf8(box->caption), "Test service");
  EXPECT_EQ(kernel::ToUtf8(box->text), "Something happened.");
  EXPECT_EQ(box->style, 0x00200010u);
  EXPECT_TRUE(box->interactive);
  EXPECT_EQ(box->shown_step, 3);
  // The machine is quiet with the box up, and the showing thread has not returned.
  EXPECT_TRUE(Logged("box returned").empty());

  kernel::SetStep(4);
  ASSERT_TRUE(win32::DismissTopMessageBox());
  ASSERT_TRUE(win32::WaitForQuiescence());
  EXPECT_EQ(Logged("box returned"), std::vector<std::string>{"1"});  // IDOK
  const auto shown = win32::MessageBoxes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].dismissed_step, 4);
  EXPECT_FALSE(shown[0].closed_step.has_value());
  EXPECT_FALSE(win32::TopMessageBox().has_value());
  EXPECT_FALSE(win32::DismissTopMessageBox());
}

TEST_F(Desktop, AStopWithABoxUpEndsTheServiceAndTheProcessEndClosesTheBox) {
  StartTestService();
  EXPECT_EQ(Control(130), 0u);
  EXPECT_EQ(Control(131), 0u);  // no MB_SERVICE_NOTIFICATION: on the service's own desktop
  ASSERT_EQ(win32::MessageBoxes().size(), 2u);
  EXPECT_FALSE(win32::MessageBoxes()[1].interactive);
  EXPECT_EQ(win32::TopMessageBox()->id, 1);  // the operator sees only the first
  kernel::SetStep(7);
  EXPECT_EQ(Control(SERVICE_CONTROL_STOP), 0u);
  EXPECT_EQ(win32::ServiceState(win32_test::kService), SERVICE_STOPPED);
  for (const auto& box : win32::MessageBoxes()) {
    EXPECT_EQ(box.closed_step, 7);
    EXPECT_FALSE(box.dismissed_step.has_value());
  }
  EXPECT_TRUE(Logged("box returned").empty());  // its thread ended with its process
  EXPECT_FALSE(win32::TopMessageBox().has_value());
}

}  // namespace
