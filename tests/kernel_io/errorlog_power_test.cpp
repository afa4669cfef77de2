// The error log, the power calls and the PnP calls made without a PnP manager.
#include <cstring>

#include "io_fixture.h"
#include "kernel/errorlog.h"
#include "kernel/pnp_hooks.h"
#include "kernel/pool.h"
#include "kernel/power.h"

using namespace kernel;

namespace {

// An entry laid out as the deliverables write theirs: one string at offset 40.
void WriteEntry(PVOID object, NTSTATUS code, const char16_t* text) {
  // The length in bytes includes the terminating null: "7" takes (1 + 1) * 2 = 4 bytes, "81000a10"
  // takes 18.
  const std::size_t bytes = (std::char_traits<char16_t>::length(text) + 1) * 2;
  // The size is passed as a UCHAR, so the text must be short enough for 48 + bytes to fit both
  // that type and the log's maximum.
  auto* entry = static_cast<PIO_ERROR_LOG_PACKET>(
      IoAllocateErrorLogEntry(object, static_cast<UCHAR>(48 + bytes)));
  ASSERT_NE(entry, nullptr);
  // Clearing the whole entry leaves the header fields not set below at zero, along with the 8
  // bytes that remain behind the string, which starts at 40 and not at 48.
  std::memset(entry, 0, 48 + bytes);
  entry->ErrorCode = code;
  entry->NumberOfStrings = 1;
  entry->StringOffset = 40;
  std::memcpy(reinterpret_cast<uint8_t*>(entry) + 40, text, bytes);
  // Writing hands the entry over to the system, so it must not be used or freed after this.
  IoWriteErrorLogEntry(entry);
}

}  // namespace

TEST_F(IoTest, ErrorLogEntriesAreLimitedInSizeAndCanRunOut) {
  PDEVICE_OBJECT device = Create(lower_driver);
  // The limit is inclusive: one byte above the maximum is refused, the maximum itself is granted.
  EXPECT_EQ(IoAllocateErrorLogEntry(device, ERROR_LOG_MAXIMUM_SIZE + 1), nullptr);
  PVOID largest = IoAllocateErrorLogEntry(device, ERROR_LOG_MAXIMUM_SIZE);
  ASSERT_NE(largest, nullptr);
  // An entry that is not written has to be given back by its owner, or the pool check at the end
  // would still find it.
  IoFreeErrorLogEntry(largest);

  FailErrorLogAllocations(2);
  EXPECT_EQ(IoAllocateErrorLogEntry(device, 60), nullptr);
  EXPECT_EQ(IoAllocateErrorLogEntry(device, 60), nullptr);
  PVOID entry = IoAllocateErrorLogEntry(device, 60);
  EXPECT_NE(entry, nullptr);
  IoFreeErrorLogEntry(entry);
  EXPECT_TRUE(OutstandingPool().empty());
}

TEST_F(IoTest, WrittenEntryNamesItsDeviceAndKeepsThePacket) {
  PDEVICE_OBJECT named = Create(lower_driver, u"\\Device\\ferronoted0");
  PDEVICE_OBJECT unnamed = Create(lower_driver);
  WriteEntry(named, static_cast<NTSTATUS>(0xC000040A), u"7");
  WriteEntry(unnamed, 0x40000403, u"81000a10");

  const auto& log = SystemLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].device, "\\Device\\ferronoted0");
  EXPECT_EQ(log[0].source, "lowerdrv");
  EXPECT_EQ(log[0].code, 0xC000040Au);
  EXPECT_EQ(log[0].strings, (std::vector<std::u16string>{u"7"}));
  // The packet is kept at its allocated size: 48 bytes plus 4 for "7" and its null.
  EXPECT_EQ(log[0].packet.size(), 52u);
  EXPECT_EQ(log[1].device, "lowerdrv");  // an unnamed device is shown by its driver's name
  EXPECT_EQ(log[1].strings, (std::vector<std::u16string>{u"81000a10"}));
  // Offset 40 is where WriteEntry put the text; the first byte of a little-endian UTF-16 '8' is
  // the character itself.
  EXPECT_EQ(log[1].packet[40], '8');
  // The entries belong to the system once written.
  EXPECT_TRUE(OutstandingPool().empty());
}

TEST_F(IoTest, WritingAnEntryAboveDispatchLevelStopsTheMachine) {
  PDEVICE_OBJECT device = Create(lower_driver);
  PVOID entry = IoAllocateErrorLogEntry(device, 48);
  std::memset(entry, 0, 48);
  // The IRQL is raised only after the allocation, so that the stop can come from the write alone,
  // and it is lowered again before the fixture tears the machine down.
  SetIrql(HIGH_LEVEL);
  EXPECT_TRUE(BugCheckOf([&] { IoWriteErrorLogEntry(entry); }));
  SetIrql(PASSIVE_LEVEL);
}

TEST_F(IoTest, PowerRequestsNeedOneStartNextFromEachDriver) {
  BuildStack();
  const auto set_power = [&](int start_next_calls) {
    // The count is captured by value because this handler stays installed after set_power has
    // returned and its parameter is gone.
    lower_dispatch = [=](PDEVICE_OBJECT, PIRP irp) {
      for (int i = 0; i < start_next_calls; ++i) PoStartNextPowerIrp(irp);
      return Complete(irp, STATUS_SUCCESS);
    };
    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
    return PoRequestPowerIrp(lower_, IRP_MN_SET_POWER, state, nullptr, nullptr, nullptr);
  };
  upper_dispatch = [](PDEVICE_OBJECT, PIRP irp) {
    // Each driver makes this call for itself, while the IRP's current stack location is still its
    // own, so it comes before the skip. Power IRPs are then passed on with PoCallDriver instead of
    // IoCallDriver.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(lower_driver->DeviceObject, irp);
  };
  // STATUS_PENDING is how PoRequestPowerIrp reports success, even though the lower driver has
  // completed the IRP by then.
  EXPECT_FALSE(BugCheckOf([&] { EXPECT_EQ(set_power(1), STATUS_PENDING); }));
  // None: the power manager's own stop, naming the device that forgot; two: the verifier's.
  const auto none = BugCheckOf([&] { set_power(0); });
  ASSERT_TRUE(none);
  EXPECT_EQ(none->code, bugcode::DRIVER_POWER_STATE_FAILURE);
  EXPECT_EQ(none->parameters[0], 0x500u);
  EXPECT_EQ(none->parameters[3], StableAddress(lower_));
  // A stopped machine holds every later request for those devices back: boot another.
  TearDown();
  SetUp();
  // The new machine needs a new stack. set_power can be used again as it is, because it reads
  // lower_ at each call.
  BuildStack();
  upper_dispatch = [](PDEVICE_OBJECT, PIRP irp) {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(lower_driver->DeviceObject, irp);
  };
  const auto twice = BugCheckOf([&] { set_power(2); });
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->code, bugcode::DRIVER_VERIFIER_IOMANAGER_VIOLATION);
}

TEST_F(IoTest, RequestedPowerIrpCallsTheRequesterBackAndIsFreed) {
  BuildStack();
  // The completion callback is a plain function pointer and cannot capture, so what it sees goes
  // into statics. They are reset below because statics outlive a single run of the test.
  static int callbacks;
  static NTSTATUS seen;
  callbacks = 0;
  lower_dispatch = [](PDEVICE_OBJECT, PIRP irp) {
    EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.DeviceState,
              PowerDeviceD2);
    PoStartNextPowerIrp(irp);
    return Complete(irp, STATUS_SUCCESS);
  };
  upper_dispatch = [](PDEVICE_OBJECT, PIRP irp) {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(lower_driver->DeviceObject, irp);
  };
  POWER_STATE state;
  state.DeviceState = PowerDeviceD2;
  PoRequestPowerIrp(lower_, IRP_MN_SET_POWER, state,
                    [](PDEVICE_OBJECT, UCHAR minor, POWER_STATE, PVOID, PIO_STATUS_BLOCK iosb) NTAPI {
                      ++callbacks;
                      seen = iosb->Status;
                      EXPECT_EQ(minor, IRP_MN_SET_POWER);
                    },
                    nullptr, nullptr);
  // No waiting is needed: the lower driver completes the IRP inside its dispatch routine, so the
  // callback has run before PoRequestPowerIrp returns.
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(seen, STATUS_SUCCESS);

  // PoSetPowerState returns the state recorded before. That is still D0, although the IRP above
  // carried D2: handling the request did not change the record, this call does. The next call
  // therefore returns D2.
  EXPECT_EQ(PoSetPowerState(lower_, DevicePowerState, state).DeviceState, PowerDeviceD0);
  POWER_STATE on;
  on.DeviceState = PowerDeviceD0;
  EXPECT_EQ(PoSetPowerState(lower_, DevicePowerState, on).DeviceState, PowerDeviceD2);
  ASSERT_EQ(PowerStateCalls().size(), 2u);
  EXPECT_EQ(PowerStateCalls()[1].previous, ULONG(PowerDeviceD2));
}

TEST_F(IoTest, PnpCallsWithoutAPnpManagerAreRecorded) {
  // With both handlers removed, the calls below land in the lists of unhandled ones, which the
  // test can then read.
  SetInvalidateRelationsHandler(nullptr);
  SetTargetDeviceChangeHandler(nullptr);
  PDEVICE_OBJECT pdo = Create(lower_driver);
  IoInvalidateDeviceRelations(pdo, BusRelations);
  ASSERT_EQ(UnhandledInvalidateRelations().size(), 1u);
  EXPECT_EQ(UnhandledInvalidateRelations()[0].device, pdo);

  // The extra bytes give the variable-length record room behind its fixed part, so the 2 bytes
  // added to Size below lie inside this struct.
  struct {
    TARGET_DEVICE_CUSTOM_NOTIFICATION record;
    uint8_t extra[4];
  } notification{};
  notification.record.Size = sizeof(TARGET_DEVICE_CUSTOM_NOTIFICATION) + 2;
  static int done;
  done = 0;
  EXPECT_EQ(IoReportTargetDeviceChangeAsynchronous(pdo, &notification, [](PVOID) NTAPI { ++done; },
                                                   nullptr),
            STATUS_SUCCESS);
  // The callback has already run when the call returns, despite the function's name.
  EXPECT_EQ(done, 1);
  ASSERT_EQ(UnhandledTargetDeviceChanges().size(), 1u);
  // The length kept is the one stated in Size, the 2 added bytes included, not the size of the
  // surrounding struct.
  EXPECT_EQ(UnhandledTargetDeviceChanges()[0].record.size(), notification.record.Size);
}
