// The private extensions as another driver walks them, the root bus's configuration routines,
// and device power.
#include "pci_bus_fixture.h"

#include <cstring>
#include <span>

#include "kernel/powermgr.h"

namespace pcibustest {
namespace {

// Reads a field by its byte offset and not through the struct, so a member that moves makes the
// test fail. The copy avoids alignment and aliasing trouble. The offsets used below assume 4-byte
// pointers: the two config routines lie at 0x10 and 0x14.
template <typename T>
T At(const void* base, uint32_t offset) {
  T value;
  std::memcpy(&value, static_cast<const uint8_t*>(base) + offset, sizeof(T));
  return value;
}

class LayoutTest : public PciBusTest {};

TEST_F(LayoutTest, WalkFromAPdoToTheRootsConfigRoutinesReachesRenumberedBuses) {
  auto bridge = machine_.add_device(root_segment_, 0x1e, Single(Bridge(0, 1, 8, 0x0007)));
  machine_.add_device(*machine_.secondary_segment(bridge), 0x04,
                      Single(Function(0x10b7, 0x9050, 0x020000)));
  BootMachine();
  PDEVICE_OBJECT bridge_pdo = pci::FindFunctionPdo(0, 0x1e, 0);
  PDEVICE_OBJECT child = pci::FindFunctionPdo(1, 0x04, 0);
  ASSERT_NE(child, nullptr);

  const void* pdo_ext = child->DeviceExtension;
  // The value at 0x04 tells the kinds of extension apart, ending in 0x30 for a PDO and 0x31 for a
  // bus. The one at 0x50 is the slot number, 4 for device 4, function 0.
  EXPECT_EQ(At<ULONG>(pdo_ext, 0x04), 0x69635030u);
  EXPECT_EQ(At<ULONG>(pdo_ext, 0x50), 0x04u);
  const void* bus_ext = At<const void*>(pdo_ext, 0x58);
  EXPECT_EQ(At<ULONG>(bus_ext, 0x04), 0x69635031u);
  // The same offset holds the bridge's PDO here and null in the root's extension, so a walker can
  // recognise the root by it.
  EXPECT_EQ(At<PDEVICE_OBJECT>(bus_ext, 0x50), bridge_pdo);
  EXPECT_EQ(At<UCHAR>(bus_ext, 0x98), 1);
  const void* root_ext = At<const void*>(bus_ext, 0x80);
  EXPECT_EQ(At<const void*>(root_ext, 0x80), root_ext) << "a root points to itself";
  EXPECT_EQ(At<PDEVICE_OBJECT>(root_ext, 0x50), nullptr);
  const void* config = At<const void*>(root_ext, 0x8C);
  ASSERT_NE(config, nullptr);
  auto read = At<PCI_READ_WRITE_CONFIG>(config, 0x10);
  auto write = At<PCI_READ_WRITE_CONFIG>(config, 0x14);

  USHORT vendor = 0;
  EXPECT_EQ(read(nullptr, 1, PciMakeSlot(4, 0), &vendor, 0, 2), 2u);
  EXPECT_EQ(vendor, 0x10b7);
  // New bus numbers on the bridge take effect for the cycles that follow.
  UCHAR numbers[3] = {0, 9, 9};
  // Primary, secondary and subordinate are three adjacent bytes, so one write replaces them
  // together. The device that answered on bus 1 must now answer on bus 9.
  EXPECT_EQ(write(nullptr, 0, PciMakeSlot(0x1e, 0), numbers, PCI_PRIMARY_BUS_OFFSET, 3), 3u);
  EXPECT_EQ(read(nullptr, 9, PciMakeSlot(4, 0), &vendor, 0, 2), 2u);
  EXPECT_EQ(vendor, 0x10b7);
  // The routine still returns 2 for a bus nobody answers on, so a caller has to look at the data
  // and not at the count.
  EXPECT_EQ(read(nullptr, 1, PciMakeSlot(4, 0), &vendor, 0, 2), 2u);
  EXPECT_EQ(vendor, 0xFFFF) << "a bus no bridge forwards to reads all-ones";
  // Returns the bridge to its boot numbers in two writes, first 1..1 and then 1..8, so teardown
  // meets the bus numbers the driver enumerated.
  numbers[1] = numbers[2] = 1;
  write(nullptr, 0, PciMakeSlot(0x1e, 0), numbers, PCI_PRIMARY_BUS_OFFSET, 3);
  numbers[2] = 8;
  write(nullptr, 0, PciMakeSlot(0x1e, 0), numbers, PCI_PRIMARY_BUS_OFFSET, 3);
}

class PowerTest : public PciBusTest {};

TEST_F(PowerTest, ReturnFromD3ResetsWhatTheFunctionResets) {
  // The single memory BAR makes the started function's command register 0x0002, memory decoding
  // without I/O. The second function is a copy that differs only in no_soft_reset.
  pcihw::FunctionSpec resets = Function(0x8086, 0x1229, 0x020000, 0, {{pcihw::BarKind::mem, 0x1000}});
  pcihw::FunctionSpec keeps = resets;
  keeps.no_soft_reset = true;
  machine_.add_device(root_segment_, 0x02, Single(resets));
  machine_.add_device(root_segment_, 0x03, Single(keeps));
  BootMachine();
  struct Case {
    UCHAR device;
    uint32_t command_after, latency_after;
  };
  for (Case c : {Case{0x02, 0x0000, 0x00}, Case{0x03, 0x0002, 0x90}}) {
    SCOPED_TRACE(int(c.device));
    PDEVICE_OBJECT pdo = pci::FindFunctionPdo(0, c.device, 0);
    kernel::pnp::NodeId node = kernel::pnp::FindNode(pdo);
    ASSERT_EQ(Config(pdo, PCI_COMMAND_OFFSET, 2), 0x0002u) << "started: memory decoding on";
    UCHAR latency = 0x90;
    // Written straight to the hardware, past the drivers. A nonzero value makes a reset visible:
    // device 2 comes back with 0, device 3 keeps 0x90.
    machine_.write(0, c.device, 0, PCI_LATENCY_TIMER_OFFSET, std::span<const uint8_t>(&latency, 1));

    ASSERT_EQ(kernel::power::RequestDevicePower(node, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(machine_.power_state(pcihw::FunctionId{Extension(pdo)->Function}),
              pcihw::PowerState::D3);
    EXPECT_EQ(Extension(pdo)->DevicePowerState, PowerDeviceD3);
    ASSERT_EQ(kernel::power::RequestDevicePower(node, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(machine_.power_state(pcihw::FunctionId{Extension(pdo)->Function}),
              pcihw::PowerState::D0);
    // A command value of 0 for the resetting function also shows that no driver has written its
    // registers back by the time D0 is reached.
    EXPECT_EQ(Config(pdo, PCI_COMMAND_OFFSET, 2), c.command_after);
    EXPECT_EQ(Config(pdo, PCI_LATENCY_TIMER_OFFSET, 1), c.latency_after);
  }
}

TEST_F(PowerTest, SleepAndWakeTakeFunctionsBehindBridgesToD3AndBack) {
  auto bridge = machine_.add_device(root_segment_, 0x1e, Single(Bridge(0, 1, 8, 0x0007)));
  machine_.add_device(*machine_.secondary_segment(bridge), 0x04,
                      Single(Function(0x10b7, 0x9050, 0x020000)));
  BootMachine();
  // Taken before the sleep, so the later checks ask the model directly and do not depend on the
  // PDO.
  auto child = pcihw::FunctionId{Extension(pci::FindFunctionPdo(1, 4, 0))->Function};
  ASSERT_EQ(kernel::power::Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  // Device power changes may still be running when Sleep returns, so the states are read only once
  // the power manager is idle.
  kernel::power::WaitIdle();
  EXPECT_EQ(machine_.power_state(child), pcihw::PowerState::D3);
  EXPECT_EQ(machine_.power_state(bridge), pcihw::PowerState::D3);
  ASSERT_EQ(kernel::power::Wake(), STATUS_SUCCESS);
  kernel::power::WaitIdle();
  EXPECT_EQ(machine_.power_state(child), pcihw::PowerState::D0);
  EXPECT_EQ(machine_.power_state(bridge), pcihw::PowerState::D0);
}

}  // namespace
}  // namespace pcibustest
