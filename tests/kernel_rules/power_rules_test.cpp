// Power requests: the IRQL a device object's flags call for, one request of a kind at a time per
// device object, and the findings for power requests passed on the wrong way.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "io_fixture.h"
#include "kernel/findings.h"
#include "kernel/powermgr.h"

namespace {

using namespace kernel;

std::vector<std::string> Rules() {
  std::vector<std::string> rules;
  for (const Finding& finding : Findings()) rules.push_back(finding.rule);
  return rules;
}

// A device set-power request for the top of the stack above `device`, as a policy owner asks.
void RequestD3(PDEVICE_OBJECT device) {
  POWER_STATE state;
  state.DeviceState = PowerDeviceD3;
  PoRequestPowerIrp(device, IRP_MN_SET_POWER, state, nullptr, nullptr, nullptr);
}

NTSTATUS PassPowerDown(PDEVICE_OBJECT, PIRP irp) {
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(lower_driver->DeviceObject, irp);
}

class PowerRules : public IoTest {
 protected:
  void BuildFlaggedStack(ULONG lower_flags, ULONG upper_flags) {
    BuildStack();
    lower_->Flags |= lower_flags;
    upper_->Flags |= upper_flags;
  }
};

// The power manager calls a device object with DO_POWER_PAGABLE at PASSIVE_LEVEL and any other
// at DISPATCH_LEVEL, whatever the IRQL of the sender.
TEST_F(PowerRules, DispatchIrqlFollowsThePagableFlag) {
  struct Case {
    ULONG flags;
    KIRQL sender_irql;
    KIRQL expected;
  };
  for (const Case c : {Case{0, PASSIVE_LEVEL, DISPATCH_LEVEL}, Case{0, DISPATCH_LEVEL, DISPATCH_LEVEL},
                       Case{DO_POWER_PAGABLE, PASSIVE_LEVEL, PASSIVE_LEVEL},
                       Case{DO_POWER_PAGABLE, DISPATCH_LEVEL, PASSIVE_LEVEL}}) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " sender at " << int(c.sender_irql));
    TearDown();
    SetUp();
    BuildFlaggedStack(c.flags, c.flags);
    static KIRQL lower_saw, upper_saw;
    lower_saw = upper_saw = 0xFF;
    lower_dispatch = [](PDEVICE_OBJECT, PIRP irp) {
      lower_saw = KeGetCurrentIrql();
      PoStartNextPowerIrp(irp);
      return Complete(irp, STATUS_SUCCESS);
    };
    upper_dispatch = [](PDEVICE_OBJECT device, PIRP irp) {
      upper_saw = KeGetCurrentIrql();
      return PassPowerDown(device, irp);
    };
    {
      IrqlScope sender(c.sender_irql);
      RequestD3(lower_);
    }
    power::WaitIdle();
    EXPECT_EQ(upper_saw, c.expected);
    EXPECT_EQ(lower_saw, c.expected);
    EXPECT_TRUE(Findings().empty());
  }
}

// Objects of one stack that disagree on the flag: the platform goes on, the report says so.
TEST_F(PowerRules, StackWhoseObjectsDisagreeOnTheFlagIsAFinding) {
  BuildFlaggedStack(0, DO_POWER_PAGABLE);
  upper_dispatch = PassPowerDown;
  lower_dispatch = [](PDEVICE_OBJECT, PIRP irp) {
    PoStartNextPowerIrp(irp);
    return Complete(irp, STATUS_SUCCESS);
  };
  RequestD3(lower_);
  RequestD3(lower_);
  power::WaitIdle();
  ASSERT_EQ(Rules(), std::vector<std::string>{rule::PowerPagableMismatch});
  EXPECT_EQ(Findings()[0].device, upper_);
  EXPECT_EQ(Findings()[0].driver, "upperdrv");
}

// Two device set-power requests for one device object are never in progress at once: the
// second waits in PoCallDriver (STATUS_PENDING) until the driver of that device object calls
// PoStartNextPowerIrp for the first, and then reaches it.
TEST_F(PowerRules, SecondRequestOfAKindWaitsForPoStartNextPowerIrpOfThatDevice) {
  BuildStack();
  // The second request reaches the lower driver on the power manager's thread while this one
  // goes on, so what the lower driver sees is shared under a lock. A request counts as in
  // progress from its dispatch until its driver calls PoStartNextPowerIrp for it: the count
  // drops just before that call, since the call is what may let the next one in at once.
  static struct {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<PIRP> held;
    int in_progress = 0, most_in_progress = 0;
  } lower;
  {
    std::lock_guard lock(lower.mutex);
    lower.held.clear();
    lower.in_progress = lower.most_in_progress = 0;
  }
  lower_dispatch = [](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    std::lock_guard lock(lower.mutex);
    lower.most_in_progress = std::max(lower.most_in_progress, ++lower.in_progress);
    lower.held.push_back(irp);
    lower.arrived.notify_all();
    return STATUS_PENDING;
  };
  const auto start_next = [](PIRP irp) {
    {
      std::lock_guard lock(lower.mutex);
      --lower.in_progress;
    }
    PoStartNextPowerIrp(irp);
  };
  const auto held = [](std::size_t count) {
    std::unique_lock lock(lower.mutex);
    lower.arrived.wait_for(lock, std::chrono::seconds(30), [&] { return lower.held.size() >= count; });
    return lower.held;
  };
  static std::vector<NTSTATUS> upper_got;
  upper_got.clear();
  upper_dispatch = [](PDEVICE_OBJECT device, PIRP irp) {
    const NTSTATUS status = PassPowerDown(device, irp);
    upper_got.push_back(status);
    return status;
  };
  RequestD3(lower_);
  RequestD3(lower_);
  // The upper driver let both through; the lower one holds the first, the second waits for it.
  const std::vector<PIRP> first_only = held(1);
  ASSERT_EQ(first_only.size(), 1u);
  EXPECT_EQ(upper_got, (std::vector<NTSTATUS>{STATUS_PENDING, STATUS_PENDING}));
  start_next(first_only[0]);
  Complete(first_only[0], STATUS_SUCCESS);
  const std::vector<PIRP> both = held(2);
  ASSERT_EQ(both.size(), 2u);
  start_next(both[1]);
  Complete(both[1], STATUS_SUCCESS);
  power::WaitIdle();
  std::lock_guard lock(lower.mutex);
  EXPECT_EQ(lower.most_in_progress, 1);
  EXPECT_TRUE(Findings().empty());
}

// How a power request is passed on: with PoCallDriver, from a status preset to
// STATUS_NOT_SUPPORTED. The faulty way of each is one finding; the correct way none.
TEST_F(PowerRules, PowerRequestsPassedOnTheWrongWayAreFindings) {
  struct Case {
    const char* name;
    bool with_iofcalldriver;
    NTSTATUS preset;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"correct", false, STATUS_NOT_SUPPORTED, {}},
      {"IofCallDriver", true, STATUS_NOT_SUPPORTED, {rule::PowerSentWithIofCallDriver}},
      {"not preset", false, STATUS_SUCCESS, {rule::PowerStatusNotPreset}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    BuildStack();
    static bool with_iofcalldriver;
    with_iofcalldriver = c.with_iofcalldriver;
    upper_dispatch = [](PDEVICE_OBJECT, PIRP irp) {
      PoStartNextPowerIrp(irp);
      IoSkipCurrentIrpStackLocation(irp);
      return with_iofcalldriver ? IoCallDriver(lower_driver->DeviceObject, irp)
                                : PoCallDriver(lower_driver->DeviceObject, irp);
    };
    lower_dispatch = [](PDEVICE_OBJECT, PIRP irp) {
      PoStartNextPowerIrp(irp);
      return Complete(irp, STATUS_SUCCESS);
    };
    // A sender of its own (drivers should ask with PoRequestPowerIrp, which presets the status).
    PIRP irp = IoAllocateIrp(upper_->StackSize, FALSE);
    irp->IoStatus.Status = c.preset;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = IRP_MN_QUERY_POWER;
    next->Parameters.Power.Type = DevicePowerState;
    next->Parameters.Power.State.DeviceState = PowerDeviceD3;
    IoSetCompletionRoutine(irp, [](PDEVICE_OBJECT, PIRP, PVOID) NTAPI { return STATUS_MORE_PROCESSING_REQUIRED; },
                           nullptr, TRUE, TRUE, TRUE);
    PoCallDriver(upper_, irp);
    power::WaitIdle();
    IoFreeIrp(irp);
    EXPECT_EQ(Rules(), c.expected);
  }
}

}  // namespace
