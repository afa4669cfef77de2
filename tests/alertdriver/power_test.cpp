// Power requests: which go down, which are answered at once, and when the power manager is told.
#include "alert_fixture.h"
#include "kernel/pool.h"
#include "kernel/power.h"

namespace alert_test {
namespace {

// Sends power requests down the stack and checks three things: whether each reached the filter,
// how often and when PoSetPowerState was called, and which state the extension records. The
// filter's callback runs between the driver's work on the way down and its work at completion,
// which lets a test tell the two apart. SetPowersBelow counts only set-power requests, so queries
// don't disturb the comparison.
class PowerTest : public AlertTest {
 protected:
  std::size_t SetPowersBelow() const {
    std::size_t n = 0;
    for (const Arrival& a : ArrivalsOf(IRP_MJ_POWER)) n += a.minor == IRP_MN_SET_POWER;
    return n;
  }
};

TEST_F(PowerTest, PoSetPowerStateTable) {
  AddAndStart();
  struct Step {
    POWER_STATE_TYPE type;
    ULONG state;
    bool goes_down;
    // PoSetPowerState calls this request makes, and whether the one made before the request
    // went down (device leaving D0).
    int announced;
    bool before;
  };
  // The rows form a sequence, and each relies on the state left by the one before. The second D0
  // is answered in the driver only because the first was recorded, and D3 is announced early only
  // because the device is then in D0.
  const Step steps[] = {
      {DevicePowerState, PowerDeviceD0, true, 1, false},   // from unspecified: after success
      {DevicePowerState, PowerDeviceD0, false, 0, false},  // same state: answered here
      {DevicePowerState, PowerDeviceD3, true, 1, true},    // leaving D0: before, not again
      {DevicePowerState, PowerDeviceD0, true, 1, false},   // from D3: after success
      {SystemPowerState, PowerSystemWorking, true, 1, false},
      {SystemPowerState, PowerSystemWorking, false, 0, false},
      {SystemPowerState, PowerSystemSleeping3, true, 1, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "type " << s.type << " state " << s.state);
    const std::size_t below = SetPowersBelow();
    const std::size_t calls = kernel::PowerStateCalls().size();
    // Installed afresh for each step because it captures that step's row and call count. A request
    // answered in the driver never runs it, so the check on SetPowersBelow covers that case.
    SetLowerAnswer(IRP_MJ_POWER, IRP_MN_SET_POWER, [&](PIRP) -> std::optional<NTSTATUS> {
      EXPECT_EQ(kernel::PowerStateCalls().size() - calls, s.before ? 1u : 0u);
      return std::nullopt;
    });
    const Result result = Power(IRP_MN_SET_POWER, s.type, s.state);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(SetPowersBelow() - below, s.goes_down ? 1u : 0u);
    const auto made = kernel::PowerStateCalls();
    // For D3 the total must still be 1 after completion, so the early call is not repeated.
    ASSERT_EQ(made.size() - calls, static_cast<std::size_t>(s.announced));
    if (s.announced) {
      EXPECT_EQ(made.back().type, s.type);
      EXPECT_EQ(made.back().state, s.state);
    }
    EXPECT_EQ(s.type == SystemPowerState ? ULONG(Extension().CurrentSystemState)
                                         : ULONG(Extension().CurrentDeviceState),
              s.state);
  }
  // A context left behind by one of the steps would raise this above 1.
  EXPECT_TRUE(kernel::OutstandingPoolOf("ferronote").size() == 1) << "every context freed";
}

TEST_F(PowerTest, AFailureBelowLeavesTheRecordedStateAndIsNotAnnouncedAgain) {
  AddAndStart();
  // Puts the device in D0 first, so that the D3 request below is one that leaves D0.
  ASSERT_EQ(Power(IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0).status, STATUS_SUCCESS);
  // The filter ends the request itself with a failure. PoStartNextPowerIrp comes first because the
  // IRP must not be touched once it is completed.
  SetLowerAnswer(IRP_MJ_POWER, IRP_MN_SET_POWER, [](PIRP irp) -> std::optional<NTSTATUS> {
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = STATUS_DEVICE_BUSY;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_DEVICE_BUSY;
  });
  const std::size_t calls = kernel::PowerStateCalls().size();
  EXPECT_EQ(Power(IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3).status, STATUS_DEVICE_BUSY);
  // D3 was announced before the request went down, yet the recorded state changes only on success
  // and so remains D0.
  EXPECT_EQ(Extension().CurrentDeviceState, PowerDeviceD0);
  EXPECT_EQ(kernel::PowerStateCalls().size() - calls, 1u) << "only the announcement";
  EXPECT_EQ(Power(IRP_MN_SET_POWER, SystemPowerState, PowerSystemSleeping1).status, STATUS_DEVICE_BUSY);
  // No system request has succeeded in this test, so the state is still the initial one.
  EXPECT_EQ(Extension().CurrentSystemState, PowerSystemUnspecified);
}

TEST_F(PowerTest, OtherRequestsAndFailuresHere) {
  AddAndStart();
  const std::size_t below = ArrivalsOf(IRP_MJ_POWER).size();
  EXPECT_EQ(Power(IRP_MN_QUERY_POWER, SystemPowerState, PowerSystemSleeping3).status, STATUS_SUCCESS);
  EXPECT_EQ(ArrivalsOf(IRP_MJ_POWER).size(), below + 1) << "a query goes down untouched";

  kernel::PoolFailureRule rule;
  // Makes pool allocations with this tag fail, which the next set-power meets before it is passed
  // down.
  rule.tag = kSampTag;
  kernel::AddPoolFailure(rule);
  EXPECT_EQ(Power(IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0).status, STATUS_NO_MEMORY);
  // Type 2 is neither SystemPowerState (0) nor DevicePowerState (1).
  EXPECT_EQ(Power(IRP_MN_SET_POWER, static_cast<POWER_STATE_TYPE>(2), 0).status, STATUS_NOT_IMPLEMENTED);
  // Still only the query: both failed requests were completed in the driver.
  EXPECT_EQ(ArrivalsOf(IRP_MJ_POWER).size(), below + 1);
  // The early exits must give back their count too; 1 is the value at rest.
  EXPECT_EQ(Extension().OutstandingIo, 1);
}

}  // namespace
}  // namespace alert_test
