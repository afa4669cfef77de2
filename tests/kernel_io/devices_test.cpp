// Device objects, names and links, stacks, and the verifier's rules for deleting a device.
#include <cstring>

#include "io_fixture.h"
#include "kernel/faults.h"
#include "kernel/iomgr.h"
#include "kernel/resources.h"

using namespace kernel;

// Two lists with opposite orders are checked here: the driver's own chain through DeviceObject and
// NextDevice takes a new device at its head, while LiveDevices keeps the order of creation.
TEST_F(IoTest, CreatedDeviceIsLaidOutAndListedNewestFirst) {
  PDEVICE_OBJECT first = Create(lower_driver, u"\\Device\\first", 24);
  PDEVICE_OBJECT second = Create(lower_driver);
  EXPECT_EQ(first->Type, IO_TYPE_DEVICE);
  // Size counts the extension as well as the object. The extension begins right behind the object,
  // which is why its address below is `first + 1`.
  EXPECT_EQ(first->Size, sizeof(DEVICE_OBJECT) + 24);
  EXPECT_EQ(first->StackSize, 1);
  EXPECT_EQ(first->Flags, ULONG(DO_DEVICE_INITIALIZING | DO_DEVICE_HAS_NAME));
  EXPECT_EQ(second->Flags, ULONG(DO_DEVICE_INITIALIZING));
  EXPECT_EQ(first->DeviceExtension, static_cast<void*>(first + 1));
  const uint8_t zeros[24] = {};
  EXPECT_EQ(std::memcmp(first->DeviceExtension, zeros, 24), 0);
  EXPECT_EQ(lower_driver->DeviceObject, second);
  EXPECT_EQ(second->NextDevice, first);
  EXPECT_EQ(DeviceName(first), "\\Device\\first");
  EXPECT_EQ(LiveDevices(), (std::vector<PDEVICE_OBJECT>{first, second}));

  // Deleting the head of the chain must move the driver's DeviceObject on to the next device, or
  // it would keep pointing at a deleted one.
  IoDeleteDevice(second);
  EXPECT_EQ(lower_driver->DeviceObject, first);
  EXPECT_EQ(LiveDevices(), (std::vector<PDEVICE_OBJECT>{first}));
}

TEST_F(IoTest, DeviceNamesAreCheckedAndUnique) {
  Create(lower_driver, u"\\Device\\ferro0");
  const struct {
    const char16_t* name;
    NTSTATUS status;
  } cases[] = {
      {u"\\Device\\FERRO0", STATUS_OBJECT_NAME_COLLISION},  // names ignore case
      {u"Device\\relative", STATUS_OBJECT_NAME_INVALID},
      {u"\\Device\\", STATUS_OBJECT_NAME_INVALID},
      {u"\\Elsewhere\\x", STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\Device\\ferro1", STATUS_SUCCESS},
  };
  for (const auto& c : cases) {
    UNICODE_STRING name = Name(c.name);
    // The pointer starts out as something other than null, so the check below shows that a failing
    // call writes null itself. Starting from nullptr, a call that left the pointer alone would
    // pass too.
    PDEVICE_OBJECT device = reinterpret_cast<PDEVICE_OBJECT>(1);
    EXPECT_EQ(IoCreateDevice(lower_driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              c.status)
        << ToUtf8(c.name);
    EXPECT_EQ(device != nullptr, NT_SUCCESS(c.status));
  }
}

TEST_F(IoTest, DeletedDeviceReleasesItsNameAndLinksLeadNowhere) {
  PDEVICE_OBJECT device = Create(lower_driver, u"\\Device\\ferronoted0");
  UNICODE_STRING link = Name(u"\\DosDevices\\FerroNote"), target = Name(u"\\Device\\ferronoted0");
  ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
  UNICODE_STRING alias = Name(u"\\??\\FERRONOTE");
  EXPECT_EQ(IoCreateSymbolicLink(&alias, &target), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(LookupDevice(u"\\DosDevices\\ferronote"), device);
  EXPECT_EQ(LookupDevice(u"\\Device\\FerroNoteD0"), device);
  EXPECT_EQ(LookupDevice(u"\\DosDevices\\other"), nullptr);

  IoDeleteDevice(device);
  // The link itself still exists, since its deletion below succeeds. The lookup gives null because
  // no device bears the target's name at this point.
  EXPECT_EQ(LookupDevice(u"\\DosDevices\\FerroNote"), nullptr);
  EXPECT_EQ(Create(lower_driver, u"\\Device\\ferronoted0") != nullptr, true);
  // Deleting through the alias removes the one link there is, so the deletion under the first
  // spelling then finds nothing.
  EXPECT_EQ(IoDeleteSymbolicLink(&alias), STATUS_SUCCESS);
  EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(IoTest, AttachingStacksOnTheTopAndDetachingUndoesIt) {
  BuildStack();
  PDEVICE_OBJECT third = Create(upper_driver);
  // Attached to the bottom, the new device still lands on the top of the stack.
  EXPECT_EQ(IoAttachDeviceToDeviceStack(third, lower_), upper_);
  // One more than the device it landed on: lower_ has 1, upper_ 2 and third 3, so that an IRP sent
  // to the top has a stack location for each driver on the way down.
  EXPECT_EQ(third->StackSize, 3);
  EXPECT_EQ(upper_->AttachedDevice, third);
  EXPECT_EQ(AttachedTo(third), upper_);
  EXPECT_EQ(IoGetAttachedDevice(lower_), third);
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(lower_);
  EXPECT_EQ(top, third);
  ObDereferenceObject(top);

  // The argument is the device below, not the one that leaves: this takes third off upper_, and
  // upper_ stays on lower_.
  IoDetachDevice(upper_);
  EXPECT_EQ(upper_->AttachedDevice, nullptr);
  EXPECT_EQ(AttachedTo(third), nullptr);
  EXPECT_FALSE(BugCheckOf([&] { IoDeleteDevice(third); }));
}

TEST_F(IoTest, DeletingADeviceStillInAStackIsAVerifierFinding) {
  BuildStack();
  const auto attached_below = BugCheckOf([&] { IoDeleteDevice(upper_); });
  ASSERT_TRUE(attached_below);
  EXPECT_EQ(attached_below->code, bugcode::DRIVER_VERIFIER_IOMANAGER_VIOLATION);
  EXPECT_EQ(attached_below->parameters[0], 0x201u);

  // Nothing sits on top of upper_, so there is no attachment to undo. The first parameter tells
  // this finding, 0x202, from the deletion above, 0x201.
  const auto not_attached = BugCheckOf([&] { IoDetachDevice(upper_); });
  ASSERT_TRUE(not_attached);
  EXPECT_EQ(not_attached->parameters[0], 0x202u);

  // In order, the same stack comes apart cleanly.
  EXPECT_FALSE(BugCheckOf([&] {
    // Detaching comes first because it frees both devices for deletion: upper_ then has nothing
    // below it and lower_ nothing above it. It works here because the stopped deletion left upper_
    // attached.
    IoDetachDevice(lower_);
    IoDeleteDevice(upper_);
    IoDeleteDevice(lower_);
  }));
}

// A bus driver deletes a PDO whose device is gone while REMOVE_DEVICE passes it on its way down,
// before the drivers above have detached: the object goes when the last of them detaches.
TEST_F(IoTest, APdoDeletedUnderItsStackGoesWhenTheDeviceAboveDetaches) {
  BuildStack();
  EXPECT_FALSE(BugCheckOf([&] { IoDeleteDevice(lower_); }));
  // The first deletion is accepted but only pending: lower_ stays listed for as long as upper_ is
  // attached to it.
  EXPECT_EQ(LiveDevices(), (std::vector<PDEVICE_OBJECT>{lower_, upper_}));
  const auto again = BugCheckOf([&] { IoDeleteDevice(lower_); });
  ASSERT_TRUE(again) << "deleted twice";
  EXPECT_EQ(again->code, bugcode::DRIVER_VERIFIER_IOMANAGER_VIOLATION);
  EXPECT_FALSE(BugCheckOf([&] {
    // This detach completes the pending deletion, so lower_ gets no IoDeleteDevice of its own
    // here; another one would be the double deletion reported above.
    IoDetachDevice(lower_);
    IoDeleteDevice(upper_);
  }));
  EXPECT_TRUE(LiveDevices().empty());
}

TEST_F(IoTest, AttachingToADeletedTopGivesNull) {
  PDEVICE_OBJECT lower = Create(lower_driver);
  PDEVICE_OBJECT upper = Create(upper_driver);
  IoDeleteDevice(lower);
  // A caller has to check for null, the one sign of failure. The refused device is left as it was:
  // a successful attach would have raised its StackSize to 2.
  EXPECT_EQ(IoAttachDeviceToDeviceStack(upper, lower), nullptr);
  EXPECT_EQ(upper->StackSize, 1);
}

TEST_F(IoTest, InjectedFaultsFailTheNextCallsAndThenExpire) {
  FailNext(Fault::CreateDevice, 1);
  PDEVICE_OBJECT device = nullptr;
  EXPECT_EQ(IoCreateDevice(lower_driver, 0, nullptr, 0, 0, FALSE, &device),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(IoCreateDevice(lower_driver, 0, nullptr, 0, 0, FALSE, &device), STATUS_SUCCESS);

  PDEVICE_OBJECT upper = Create(upper_driver);
  // Windows refuses to attach to a device that is still marked as initializing. With the flag
  // cleared, the first null below comes from the injected fault, and the second attach can
  // succeed.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  FailNext(Fault::Attach, 1);
  EXPECT_EQ(IoAttachDeviceToDeviceStack(upper, device), nullptr);
  EXPECT_EQ(IoAttachDeviceToDeviceStack(upper, device), device);

  // Both ways of getting an IRP draw on the same fault: IoAllocateIrp uses up the first failure,
  // IoBuildAsynchronousFsdRequest the second, and the third call goes through.
  FailNext(Fault::Irp, 2);
  EXPECT_EQ(IoAllocateIrp(1, FALSE), nullptr);
  EXPECT_EQ(IoBuildAsynchronousFsdRequest(IRP_MJ_READ, device, nullptr, 0, nullptr, nullptr),
            nullptr);
  PIRP irp = IoAllocateIrp(1, FALSE);
  EXPECT_NE(irp, nullptr);
  IoFreeIrp(irp);
  // The count is of calls that were made to fail, not of calls made: three asked for an IRP, two
  // were refused.
  EXPECT_EQ(InjectedFaults(Fault::Irp), 2u);
  EXPECT_EQ(InjectedFaults(Fault::CreateDevice), 1u);

  // A rule for one module leaves the calls of others (the test's own code) alone.
  FailNext(Fault::Irp, 1, "somedriver");
  irp = IoAllocateIrp(1, FALSE);
  EXPECT_NE(irp, nullptr);
  IoFreeIrp(irp);
}
