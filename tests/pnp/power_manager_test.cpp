// The power manager: one request per stack and kind until PoStartNextPowerIrp, and the order of
// system sleep and wake.
#include <thread>

#include "kernel/powermgr.h"
#include "pnp_fixture.h"

namespace pnptest {
namespace {

TEST_F(PnpFixture, SecondDeviceRequestWaitsForPoStartNextPowerIrp) {
  TestDevice card;
  card.name = "raw card";  // its PDO is the top of its stack and holds device requests
  card.hold_device_power = true;
  root_.children = {&card};
  Boot();
  const auto node = NodeOf(card);
  std::thread first([&] { kernel::power::RequestDevicePower(node, PowerDeviceD3); });
  while (HeldPowerRequests() < 1) std::this_thread::yield();
  std::thread second([&] { kernel::power::RequestDevicePower(node, PowerDeviceD0); });
  // The second is held back while the first has not been started-next.
  for (int i = 0; i < 200 && HeldPowerRequests() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(HeldPowerRequests(), 1u);
  FinishHeld();  // PoStartNextPowerIrp, then completion: the second may go now
  while (HeldPowerRequests() < 1) std::this_thread::yield();
  FinishHeld();
  first.join();
  second.join();
  const auto requests = kernel::power::Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].was_queued);
  EXPECT_TRUE(requests[1].was_queued);
  EXPECT_EQ(requests[1].status, STATUS_SUCCESS);
}

// A refused sleep is followed by a set-power of the working state down every stack that saw the
// query, in the order of the queries, the refuser's included; stacks after it saw nothing.
TEST_F(PnpFixture, RefusedSleepIsFollowedByTheWorkingStateForEveryStackQueried) {
  BridgeWithChild tree;
  tree.bridge.refuse_sleep = true;
  root_.children = {&tree.bridge};
  Boot();
  EXPECT_EQ(kernel::power::Sleep(PowerSystemSleeping3), STATUS_DEVICE_BUSY);
  std::vector<std::pair<std::string, UCHAR>> system;
  for (const auto& seen : PowerOrder()) {
    if (seen.type != SystemPowerState) continue;
    system.emplace_back(seen.device, seen.minor);
    if (seen.minor == IRP_MN_SET_POWER) {
      EXPECT_EQ(seen.state, ULONG(PowerSystemWorking));
    }
  }
  EXPECT_EQ(system, (std::vector<std::pair<std::string, UCHAR>>{
                        {"inner", IRP_MN_QUERY_POWER},
                        {"bridge", IRP_MN_QUERY_POWER},
                        {"inner", IRP_MN_SET_POWER},
                        {"bridge", IRP_MN_SET_POWER}}));
  EXPECT_EQ(kernel::power::SystemState(), PowerSystemWorking);
}

TEST_F(PnpFixture, SleepGoesLeavesFirstAndWakeRootFirst) {
  BridgeWithChild tree;
  TestDevice& bridge = tree.bridge;
  root_.children = {&bridge};
  Boot();
  ASSERT_EQ(kernel::power::Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  auto system_sets = [] {
    std::vector<std::string> order;
    for (const auto& seen : PowerOrder()) {
      if (seen.minor == IRP_MN_SET_POWER && seen.type == SystemPowerState) order.push_back(seen.device);
    }
    return order;
  };
  EXPECT_EQ(system_sets(), (std::vector<std::string>{"inner", "bridge", "root"}));
  // The adapter's policy owner asked for D3 before its system request went on.
  const auto& seen = PowerOrder();
  auto at = [&](const std::string& device, POWER_STATE_TYPE type) {
    return std::find_if(seen.begin(), seen.end(), [&](const PowerSeen& s) {
      return s.device == device && s.minor == IRP_MN_SET_POWER && s.type == type;
    });
  };
  ASSERT_NE(at("inner", DevicePowerState), seen.end());
  EXPECT_LT(at("inner", DevicePowerState), at("inner", SystemPowerState));
  EXPECT_EQ(at("inner", DevicePowerState)->state, static_cast<ULONG>(PowerDeviceD3));
  EXPECT_EQ(kernel::power::SystemState(), PowerSystemSleeping3);
  // The requests the policy owners asked for are recorded with how they ended.
  int asked = 0;
  for (const auto& record : kernel::power::Requests()) {
    if (!record.requested_by_driver) continue;
    ++asked;
    EXPECT_EQ(record.status, STATUS_SUCCESS) << "record of a request a driver asked for";
  }
  EXPECT_GT(asked, 0);

  PowerOrder().clear();
  ASSERT_EQ(kernel::power::Wake(), STATUS_SUCCESS);
  EXPECT_EQ(system_sets(), (std::vector<std::string>{"root", "bridge", "inner"}));
  EXPECT_EQ(kernel::power::SystemState(), PowerSystemWorking);
}

}  // namespace
}  // namespace pnptest
