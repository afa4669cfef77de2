// Injected failures as the I/O manager's calls meet them: who a call is counted under, and what
// a fired rule remembers of its caller.
#include <algorithm>

#include "io_fixture.h"
#include "kernel/faults.h"

namespace {

std::size_t PointCount(kernel::Fault what, const std::string& module) {
  for (const kernel::FaultPoint& point : kernel::FaultPoints()) {
    if (point.what == what && point.module == module) return point.count;
  }
  return 0;
}

}  // namespace

// Every call is counted under the driver whose routine made it, failed or not; only the one the
// rule failed keeps the routine's name, and it is the name Attribute gives the same call.
TEST_F(IoTest, AFiredRuleNamesTheRunningRoutineAndEveryCallCountsUnderItsDriver) {
  BuildStack();
  kernel::FailNext(kernel::Fault::CreateDevice, 1, std::string("lowerdrv"));
  std::vector<NTSTATUS> created;
  kernel::Attribution expected;
  lower_dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
    expected = kernel::Attribute(nullptr);
    for (int i = 0; i < 3; ++i) {
      PDEVICE_OBJECT device = nullptr;
      created.push_back(
          IoCreateDevice(lower_driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device));
      if (device != nullptr) IoDeleteDevice(device);
    }
    return Complete(irp, STATUS_SUCCESS);
  };
  PIRP irp = IoAllocateIrp(lower_->StackSize, FALSE);
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
  IoCallDriver(lower_, irp);
  IoFreeIrp(irp);

  ASSERT_EQ(created.size(), 3u);
  EXPECT_NE(created[0], STATUS_SUCCESS);
  EXPECT_EQ(created[1], STATUS_SUCCESS);
  EXPECT_EQ(created[2], STATUS_SUCCESS);

  const auto armed = kernel::ArmedFaults();
  ASSERT_EQ(armed.size(), 1u);
  ASSERT_EQ(armed[0].hits.size(), 1u);
  const kernel::Attribution& by = armed[0].hits[0].by;
  EXPECT_EQ(by.module, "lowerdrv");
  EXPECT_EQ(by.routine.rfind("lowerdrv!Dispatch", 0), 0u) << by.routine;  // one routine serves all
  EXPECT_EQ(by.routine, expected.routine);
  EXPECT_EQ(by.call_site, expected.call_site);
  EXPECT_EQ(kernel::CallerModule(nullptr), "");  // outside any driver routine: the platform's

  // The three calls inside the routine, and the fixture's two outside it.
  EXPECT_EQ(PointCount(kernel::Fault::CreateDevice, "lowerdrv"), 3u);
  EXPECT_EQ(PointCount(kernel::Fault::CreateDevice, ""), 2u);
}

// A configuration cycle learns only what a firing rule does to it: fail, or let a few bytes
// through. Each case arms one rule and makes the same read twice; every read counts under its
// maker, whether a rule fired or not.
TEST_F(IoTest, ACycleFaultGivesTheFiringRulesFateAndCountsEveryCycle) {
  struct Case {
    const char* name;
    std::optional<std::string> module;
    std::optional<uint32_t> short_bytes;
    uint32_t first_register, last_register;
    bool fires;
  } cases[] = {
      {"fails", std::nullopt, std::nullopt, 0, 0xFF, true},
      {"shortens", std::nullopt, 2u, 0, 0xFF, true},
      {"shortens to none", std::nullopt, 0u, 0, 0xFF, true},
      {"another driver's", std::string("otherdrv"), 2u, 0, 0xFF, false},
      {"other registers", std::nullopt, std::nullopt, 0x10, 0x13, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kernel::ClearFaults(kernel::Fault::ConfigRead);  // the case before's rule matches no more
    const std::size_t counted = PointCount(kernel::Fault::ConfigRead, "pci");
    kernel::FaultRule rule;
    rule.what = kernel::Fault::ConfigRead;
    rule.module = c.module;
    rule.short_bytes = c.short_bytes;
    rule.first_register = c.first_register;
    rule.last_register = c.last_register;
    const int index = kernel::ArmFault(rule);
    kernel::FaultContext context;
    context.bus = 0;
    context.device = 3;
    context.function = 0;
    context.offset = 0x0E;
    context.length = 1;
    const kernel::CycleFault first = kernel::CheckCycleFault(kernel::Fault::ConfigRead, "pci", context);
    const kernel::CycleFault second = kernel::CheckCycleFault(kernel::Fault::ConfigRead, "pci", context);
    EXPECT_EQ(first.fires, c.fires);
    EXPECT_EQ(first.short_bytes, c.fires ? c.short_bytes : std::nullopt);
    EXPECT_FALSE(second.fires);  // the rule's one failure is spent
    EXPECT_FALSE(second.short_bytes);
    EXPECT_EQ(PointCount(kernel::Fault::ConfigRead, "pci"), counted + 2);
    const kernel::ArmedFault armed = kernel::ArmedFaults().at(static_cast<std::size_t>(index));
    ASSERT_EQ(armed.hits.size(), c.fires ? 1u : 0u);
    if (c.fires) {
      EXPECT_EQ(armed.hits[0].by.module, "");  // outside any driver routine
    }
  }
}
