// The alert device opened and used through the I/O manager's user-mode side, with the
// installation's security on the device.
#include "alert_fixture.h"
#include "kernel/user_io.h"

namespace alert_test {
namespace {

namespace user = kernel::user;

class UserIoTest : public AlertTest {
 protected:
  // The security is set by device name after the fixture's own setup and before a test body adds
  // the device, so it already applies at the first open.
  void SetUp() override {
    AlertTest::SetUp();
    user::SetDeviceSecurity(u"\\Device\\ferronoted0", user::DeviceSecurity::SystemAndAdministrators);
  }
  // Hides the fixture's Ioctl, which takes a file object. The status of the issue itself is
  // dropped here, so callers learn the outcome from ResultOf or Wait.
  user::RequestId Ioctl(user::ProcessId process, user::Handle handle, ULONG code) {
    user::Request request;
    request.kind = user::RequestKind::DeviceControl;
    request.control_code = code;
    return user::Issue(process, handle, request).request;
  }
};

TEST_F(UserIoTest, OnlySystemAndAdministratorsMayOpenTheDevice) {
  AddAndStart();
  const auto system = user::CreateProcess(user::Token::System);
  const auto admin = user::CreateProcess(user::Token::Admin);
  const auto plain = user::CreateProcess(user::Token::User);
  EXPECT_EQ(user::Open(system, u"\\\\.\\ferronoted0").status, STATUS_SUCCESS);
  EXPECT_EQ(user::Open(admin, u"\\\\.\\ferronoted0").status, STATUS_SUCCESS);
  const auto refused = user::Open(plain, u"\\\\.\\ferronoted0");
  EXPECT_EQ(refused.status, STATUS_ACCESS_DENIED);
  // STATUS_ACCESS_DENIED reaches a Win32 caller as error 5, ERROR_ACCESS_DENIED.
  EXPECT_EQ(user::Win32ErrorOf(refused.status), 5u);
}

TEST_F(UserIoTest, ClosingOneOfTwoHandlesCancelsOnlyItsHeldRequests) {
  AddAndStart();
  const auto process = user::CreateProcess(user::Token::System);
  const auto first = user::Open(process, u"\\\\.\\ferronoted0");
  const auto second = user::Open(process, u"\\\\.\\ferronoted0");
  ASSERT_EQ(first.status, STATUS_SUCCESS);
  ASSERT_EQ(second.status, STATUS_SUCCESS);
  // From here until the cancel-remove the driver holds device controls instead of forwarding them,
  // which keeps the four requests below pending.
  ASSERT_EQ(Pnp(IRP_MN_QUERY_REMOVE_DEVICE).status, STATUS_SUCCESS)
      << "a query-remove is accepted with handles open";

  // The two handles alternate, so closing the first must pick codes 1 and 3 out from between 2 and
  // 4. The distinct codes also tell later which request was forwarded.
  const auto a1 = Ioctl(process, first.handle, 1);
  const auto b1 = Ioctl(process, second.handle, 2);
  const auto a2 = Ioctl(process, first.handle, 3);
  const auto b2 = Ioctl(process, second.handle, 4);
  // An empty result means the request is still pending.
  EXPECT_FALSE(user::ResultOf(a1));

  ASSERT_EQ(user::Close(process, first.handle), STATUS_SUCCESS);
  EXPECT_EQ(user::Wait(a1).Status, STATUS_CANCELLED);
  EXPECT_EQ(user::Wait(a2).Status, STATUS_CANCELLED);
  EXPECT_FALSE(user::ResultOf(b1));
  EXPECT_FALSE(user::ResultOf(b2));

  // A cancel of a held request completes it at once.
  EXPECT_TRUE(user::Cancel(b1));
  EXPECT_EQ(user::Wait(b1).Status, STATUS_CANCELLED);

  // Only b2 is still held by now. The cancel-remove releases it to the controller, whose answer
  // becomes its final status.
  ASSERT_EQ(Pnp(IRP_MN_CANCEL_REMOVE_DEVICE).status, STATUS_SUCCESS);
  EXPECT_EQ(user::Wait(b2).Status, STATUS_INVALID_DEVICE_REQUEST) << "forwarded to the controller";
  std::vector<ULONG> forwarded;
  for (const Arrival& a : ArrivalsOf(IRP_MJ_DEVICE_CONTROL)) forwarded.push_back(a.code);
  // Codes 1 and 3 ended with the close and 2 with the cancel, so none of them may reach the lower
  // device.
  EXPECT_EQ(forwarded, std::vector<ULONG>{4});
}

TEST_F(UserIoTest, ARequestBeforeTheStartFailsAndIsNotHeld) {
  // Added but not started, unlike the other tests, which use AddAndStart.
  ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
  const auto process = user::CreateProcess(user::Token::System);
  const auto opened = user::Open(process, u"\\\\.\\ferronoted0");
  ASSERT_EQ(opened.status, STATUS_SUCCESS) << "create is served before the start";
  user::Request request;
  request.kind = user::RequestKind::DeviceControl;
  request.control_code = 0x222000;
  // The failure comes back from Issue itself, so there is nothing to wait for.
  EXPECT_EQ(user::Issue(process, opened.handle, request).status, STATUS_UNSUCCESSFUL);
}

}  // namespace
}  // namespace alert_test
