// Loading the driver and adding its device: the extension it starts with, and every way the
// creation can fail.
#include <stdexcept>

#include "acpi/acpidriver.h"
#include "alert_fixture.h"
#include "kernel/faults.h"
#include "kernel/iomgr.h"
#include "kernel/loader.h"
#include "kernel/pool.h"

namespace alert_test {
namespace {

class AddDeviceTest : public AlertTest {
 protected:
  bool LinkExists() const { return kernel::LookupDevice(u"\\DosDevices\\ferronoted0") != nullptr; }
};

TEST_F(AddDeviceTest, TheDeviceIsNamedLinkedAttachedAndInitialised) {
  ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
  PDEVICE_OBJECT device = AlertDevice();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(kernel::DeviceName(device), "\\Device\\ferronoted0");
  EXPECT_EQ(kernel::LookupDevice(u"\\DosDevices\\ferronoted0"), device);
  EXPECT_EQ(device->DeviceType, FILE_DEVICE_UNKNOWN);
  EXPECT_EQ(device->Characteristics, 0u);
  // The driver has to clear DO_DEVICE_INITIALIZING itself, because the I/O manager does that only
  // for devices made in DriverEntry.
  EXPECT_EQ(device->Flags & (DO_DEVICE_INITIALIZING | DO_BUFFERED_IO | DO_DIRECT_IO), 0u);
  EXPECT_NE(device->Flags & DO_POWER_PAGABLE, 0u);

  const AlertExtensionView& ext = Extension();
  EXPECT_FALSE(ext.Started);
  EXPECT_FALSE(ext.Removed);
  EXPECT_FALSE(ext.HoldNewRequests);
  // An empty list head points at itself.
  EXPECT_EQ(ext.PendingQueue.Flink, &ext.PendingQueue);
  EXPECT_EQ(ext.Self, device);
  EXPECT_EQ(ext.Pdo, controller_);
  EXPECT_EQ(ext.LowerDevice, filter_) << "attached on top of the stack as it stood";
  // The count is 1 before any request is sent, so 1 is the resting value and not a request left
  // over. It goes with a signalled IdleEvent and an unsignalled RemoveEvent.
  EXPECT_EQ(ext.OutstandingIo, 1);
  EXPECT_EQ(ext.RemoveEvent.Header.SignalState, 0);
  EXPECT_NE(ext.IdleEvent.Header.SignalState, 0);
  EXPECT_EQ(ext.CurrentSystemState, PowerSystemUnspecified);
  EXPECT_EQ(ext.CurrentDeviceState, PowerDeviceUnspecified);
}

TEST_F(AddDeviceTest, ASecondControllerFailsWithTheNameCollisionAndTheFirstKeepsWorking) {
  AddAndStart();
  PDEVICE_OBJECT first = AlertDevice();
  // The fixture passes the same controller again; what collides is the device name, which the
  // first device still holds.
  EXPECT_EQ(AddDevice(), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(AlertDevice(), first);
  auto request = Ioctl(&file_a_);
  ASSERT_TRUE(request->completed());
  EXPECT_EQ(request->status(), STATUS_INVALID_DEVICE_REQUEST) << "forwarded to the controller";
  EXPECT_EQ(acpi::Notify(0x83), acpi::NotifyResult::Delivered);
}

// A link or attachment that cannot be made leaves the controller without our device, and
// AddDevice still succeeds; a device that cannot be created fails it.
TEST_F(AddDeviceTest, CreationFailures) {
  // Each fault is armed for one failure, meant for the AddDevice that follows it. The steps share
  // one driver, so whatever a failed try left behind would show in the next.
  kernel::FailNext(kernel::Fault::CreateDevice, 1, "ferronote");
  EXPECT_EQ(AddDevice(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(AlertDevice(), nullptr);

  kernel::FailNext(kernel::Fault::Symlink, 1, "ferronote");
  EXPECT_EQ(AddDevice(), STATUS_SUCCESS);
  EXPECT_EQ(AlertDevice(), nullptr);

  kernel::FailNext(kernel::Fault::Attach, 1, "ferronote");
  EXPECT_EQ(AddDevice(), STATUS_SUCCESS);
  EXPECT_EQ(AlertDevice(), nullptr);
  EXPECT_FALSE(LinkExists()) << "the link goes with the device";
  // With the filter on top again, no half-made device has stayed attached to the stack.
  EXPECT_EQ(IoGetAttachedDevice(controller_), filter_);

  // Nothing was left behind: the next try makes the device.
  EXPECT_EQ(AddDevice(), STATUS_SUCCESS);
  EXPECT_NE(AlertDevice(), nullptr);
}

TEST_F(AddDeviceTest, ALinkAlreadyTakenLeavesTheControllerWithoutOurDevice) {
  PDEVICE_OBJECT other = nullptr;
  UNICODE_STRING name, link;
  RtlInitUnicodeString(&name, u"\\Device\\squatter");
  RtlInitUnicodeString(&link, u"\\DosDevices\\ferronoted0");
  // The ACPI driver serves only as an owner for the other device, which then takes the link name
  // the driver is going to ask for.
  ASSERT_EQ(IoCreateDevice(acpi_, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &other), STATUS_SUCCESS);
  ASSERT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);

  EXPECT_EQ(AddDevice(), STATUS_SUCCESS);
  EXPECT_EQ(AlertDevice(), nullptr);
  // The link must still lead to the other device: on its way out the driver may not delete a link
  // it did not make. Its own named device has to be gone.
  EXPECT_EQ(kernel::LookupDevice(u"\\DosDevices\\ferronoted0"), other);
  EXPECT_EQ(kernel::LookupDevice(u"\\Device\\ferronoted0"), nullptr);
}

TEST_F(AddDeviceTest, TheDriverDoesNotLoadWithoutItsNotificationBuffer) {
  // SetUp has already loaded the driver, so it has to go before a load can be tried with the pool
  // failure in place. The pointer is cleared because it would refer to an unloaded driver.
  kernel::UnloadDriver(note_);
  note_ = nullptr;
  kernel::PoolFailureRule rule;
  rule.tag = kSampTag;
  kernel::AddPoolFailure(rule);
  EXPECT_THROW(kernel::LoadDriver("ferronote", kernel::ModulePath("ferronote")), std::runtime_error);
}

TEST_F(AddDeviceTest, UnloadAfterRemovalFreesTheBufferAndNothingElse) {
  AddAndStart();
  EXPECT_EQ(kernel::OutstandingPoolOf("ferronote").size(), 1u);  // the 40-byte record
  ASSERT_EQ(Pnp(IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
  // This has to be asked before the unload, since AlertDevice reads through note_.
  EXPECT_EQ(AlertDevice(), nullptr);
  kernel::UnloadDriver(note_);  // a leak at unload would be a verifier finding
  EXPECT_TRUE(kernel::OutstandingPoolOf("ferronote").empty());
}

}  // namespace
}  // namespace alert_test
