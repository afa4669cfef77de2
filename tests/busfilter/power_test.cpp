// Power requests of both filters: passed on at once, each after exactly one PoStartNextPowerIrp,
// and a child's return to D0 followed by the post-start writes, at DISPATCH_LEVEL if need be.
#include <gtest/gtest.h>

#include <vector>

#include "child_fixture.h"
#include "kernel/bugcheck.h"
#include "kernel/power.h"

namespace hotp_test {
namespace {

// Sends power requests through a child's filter and the bus filter, and checks what the sender
// gets back, what reaches the device below and which configuration accesses follow. A hook notes
// how many requests had arrived below at the moment of each PoStartNextPowerIrp, which turns the
// order of the two events into plain numbers. Tests that look at accesses classify a child first
// and then clear its log, so that what remains comes from the power request.
class PowerTest : public ChildFilterTest {
 protected:
  void SetUp() override {
    // Must come first: calls made while the machine is being set up then stay out of
    // start_next_at_.
    ChildFilterTest::SetUp();
    // Where each PoStartNextPowerIrp falls among the arrivals below the filters.
    kernel::PowerHooks hooks;
    hooks.start_next = [this](PIRP) { start_next_at_.push_back(Arrivals().size()); };
    kernel::SetPowerHooks(hooks);
  }

  std::vector<std::size_t> start_next_at_;
};

std::size_t Writes(StandInFunction& function) {
  std::size_t writes = 0;
  for (const ConfigAccess& access : function.accesses()) writes += access.write;
  return writes;
}

TEST_F(PowerTest, ChildBackAtD0IsProgrammedAgainAtDispatchLevel) {
  StandInFunction& function = Classified({.command = 0x0003, .slot = 1});
  // The function below finishes the request at DISPATCH_LEVEL, so the filter's work on completion
  // runs there and must not block.
  function.power_at_dispatch = true;
  function.accesses().clear();
  const Outcome outcome =
      Power(FilterOf(function), IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0);
  EXPECT_EQ(outcome.status, STATUS_SUCCESS);
  EXPECT_FALSE(kernel::LastBugCheck().has_value());
  ASSERT_EQ(Writes(function), 2u);
  for (const ConfigAccess& access : function.accesses()) EXPECT_EQ(access.irql, DISPATCH_LEVEL);
  EXPECT_EQ(function.Read8(0x0D), 0x90);
  EXPECT_EQ(function.Read8(0x0C), 0x08);
  EXPECT_NE(Arrivals().back().location.CompletionRoutine, nullptr);
}

// Minor, type and state must all match before the filter steps in. PowerSystemWorking and
// PowerDeviceD0 are both 1, so a check of the state without the type would take "system working"
// for a return to D0.
TEST_F(PowerTest, OtherPowerRequestsPassUntouched) {
  const struct {
    const char* name;
    UCHAR minor;
    POWER_STATE_TYPE type;
    ULONG state;
  } cases[] = {
      {"set D3", IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3},
      {"set D1", IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD1},
      {"system working", IRP_MN_SET_POWER, SystemPowerState, PowerSystemWorking},
      {"system sleeping", IRP_MN_SET_POWER, SystemPowerState, PowerSystemSleeping3},
      {"query D0", IRP_MN_QUERY_POWER, DevicePowerState, PowerDeviceD0},
      {"wait wake", IRP_MN_WAIT_WAKE, DevicePowerState, PowerDeviceD0},
  };
  StandInFunction& function = Classified({.command = 0x0003, .slot = 1});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    function.accesses().clear();
    const Outcome outcome = Power(FilterOf(function), c.minor, c.type, c.state);
    EXPECT_EQ(outcome.status, STATUS_SUCCESS);
    EXPECT_TRUE(function.accesses().empty());
    EXPECT_EQ(Arrivals().back().location.CompletionRoutine, nullptr);
    // State is a union, so reading DeviceState also checks the system states in the table.
    EXPECT_EQ(Arrivals().back().location.Parameters.Power.State.DeviceState, c.state);
  }
}

// The post-start writes depend on the status from below: a device that did not reach D0 gets no
// access at all, and the sender sees the failure unchanged.
TEST_F(PowerTest, FailedReturnToD0ProgramsNothing) {
  StandInFunction& function = Classified({.command = 0x0003, .slot = 1});
  function.power_status = STATUS_POWER_STATE_INVALID;
  function.accesses().clear();
  const Outcome outcome =
      Power(FilterOf(function), IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0);
  EXPECT_EQ(outcome.status, STATUS_POWER_STATE_INVALID);
  EXPECT_TRUE(function.accesses().empty());
}

TEST_F(PowerTest, BusFilterPassesD0Untouched) {
  const Outcome outcome = Power(bus_filter_, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0);
  EXPECT_EQ(outcome.status, STATUS_SUCCESS);
  EXPECT_EQ(Arrivals().back().device, pdo_);
  EXPECT_EQ(Arrivals().back().location.CompletionRoutine, nullptr);
}

// One PoStartNextPowerIrp from the filter, before the request reaches the device below (the
// device below makes the second).
TEST_F(PowerTest, EveryPowerRequestStartsTheNextBeforeGoingDown) {
  StandInFunction& function = Classified({.command = 0x0003, .slot = 1});
  const struct {
    const char* name;
    PDEVICE_OBJECT target;
    UCHAR minor;
    ULONG state;
  } cases[] = {
      {"child D0", FilterOf(function), IRP_MN_SET_POWER, PowerDeviceD0},
      {"child D3", FilterOf(function), IRP_MN_SET_POWER, PowerDeviceD3},
      {"child query", FilterOf(function), IRP_MN_QUERY_POWER, PowerDeviceD3},
      {"bus D0", bus_filter_, IRP_MN_SET_POWER, PowerDeviceD0},
      {"bus query", bus_filter_, IRP_MN_QUERY_POWER, PowerDeviceD3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_next_at_.clear();
    const std::size_t arrivals = Arrivals().size();
    EXPECT_EQ(Power(c.target, c.minor, DevicePowerState, c.state).status, STATUS_SUCCESS);
    // With 5 arrivals beforehand the list must be {5, 6}: the filter's call while the count is
    // still 5, the lower device's after its own arrival made it 6.
    EXPECT_EQ(start_next_at_, (std::vector<std::size_t>{arrivals, arrivals + 1}));
  }
}

}  // namespace
}  // namespace hotp_test
