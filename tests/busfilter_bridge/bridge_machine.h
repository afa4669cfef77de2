// A booted kernel with the PCI bus driver over a hardware model each test builds, and the real
// ferrofilt module on the root bus (so that bridges get their bus filters as in a real system).
// Below the function driver of every bridge sits a probe: when a bridge's
// IRP_MN_FILTER_RESOURCE_REQUIREMENTS comes back up past it, the probe keeps what the hardware
// holds at that moment, after the filter's scan and before the bridge is started.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "kapi/kernel.h"
#include "kernel/pnp.h"
#include "pcihw/machine.h"

namespace bridgetest {

// ---- Hardware, written briefly ---------------------------------------------------------------
pcihw::BarSpec Io(uint64_t size);
pcihw::BarSpec Io16(uint64_t size);
pcihw::BarSpec Mem(uint64_t size);
pcihw::BarSpec Mem64(uint64_t size);
pcihw::BarSpec Prefetch(uint64_t size);

// An ordinary function (a network controller) with this device ID.
pcihw::FunctionSpec Function(uint16_t device_id, std::vector<pcihw::BarSpec> bars = {},
                             uint8_t number = 0);
// A PCI-to-PCI bridge with this device ID and nothing on its secondary side; its bus numbers
// are left to the bus driver unless given.
pcihw::FunctionSpec Bridge(uint16_t device_id, std::vector<pcihw::DeviceAt> behind = {},
                           uint16_t command = 0, uint8_t number = 0);
pcihw::FunctionSpec NumberedBridge(uint16_t device_id, uint8_t primary, uint8_t secondary,
                                   uint8_t subordinate, uint16_t command,
                                   std::vector<pcihw::DeviceAt> behind = {});
pcihw::DeviceSpec Single(pcihw::FunctionSpec function);
pcihw::DeviceSpec Multi(std::vector<pcihw::FunctionSpec> functions);
pcihw::DeviceAt At(uint8_t device, pcihw::DeviceSpec spec);

// ---- What the tests read back ----------------------------------------------------------------
// A bridge's requirement list, decoded.
struct Descriptor {
  uint8_t option = 0;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t length = 0;
  uint32_t alignment = 0;
  bool operator==(const Descriptor&) const = default;
};
struct Requirements {
  uint32_t list_size = 0;
  uint32_t interface_type = 0;
  uint32_t bus_number = 0;
  uint32_t slot_number = 0;
  std::vector<std::vector<Descriptor>> alternatives;
  std::vector<uint8_t> bytes;
};
std::optional<Requirements> Decode(const std::vector<uint8_t>& bytes);

constexpr uint8_t kPort = 1, kMemory = 3;
constexpr uint16_t kPrefetchable = 0x0004;

// The lengths of the preferred window descriptors of a list's first alternative list.
struct Windows {
  uint32_t io = 0, memory = 0, prefetch = 0;
  bool operator==(const Windows&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Windows& windows);
Windows PreferredWindows(const Requirements& list);
// The bus driver's smallest windows for a bridge just added.
constexpr Windows kSmallest{0x1000, 0x100000, 0x100000};

// The hardware when a bridge's filter request came back up past the probe, and what happened
// below the probe while the request was there.
struct FilterMoment {
  std::string bridge;                          // "BB:DD.F" of the bridge then
  PDEVICE_OBJECT pdo = nullptr;
  std::vector<pcihw::FunctionInfo> functions;  // every function's registers then
  std::vector<pcihw::WriteRecord> writes;      // the configuration writes made meanwhile
};

// The device IDs of the test's bridges and functions make them easy to find.
constexpr uint16_t kVendor = 0x1234;

class BridgeTest : public ::testing::Test {
 public:
  // Called by the probe (on the PnP thread) when a filter request passes it down and up.
  void OnFilterDown();
  void OnFilterDone(PDEVICE_OBJECT pdo);

 protected:
  void SetUp() override;
  void TearDown() override;

  // A desktop: host bridge at 00.0, and at 1e.0 a bridge in service (device ID 0xA000) with buses
  // 1-8; slot 3 is device 3 on bus 1, slot 5 device 5 on the root bus.
  void BuildDesktop();
  // Power on: the root bus goes to the PnP manager, which builds the tree; waits.
  void PowerOn();
  // Clears the write log and the moments, inserts a card and waits for the PnP manager.
  pcihw::FunctionId Insert(uint32_t slot, const pcihw::DeviceSpec& card);

  // The moment of the bridge that was at "BB:DD.F" then; fails the test when there was none.
  const FilterMoment& MomentOf(const std::string& bridge) const;
  bool HasMoment(const std::string& bridge) const;
  // A function's registers as they were at a moment, by device ID (and function number).
  static const pcihw::FunctionInfo& In(const FilterMoment& moment, uint16_t device_id,
                                       uint8_t function = 0);
  // The same, as the hardware holds them now.
  pcihw::FunctionInfo Now(uint16_t device_id, uint8_t function = 0) const;
  static uint32_t Register(const pcihw::FunctionInfo& function, uint32_t offset, uint32_t width);
  // Primary, Secondary and Subordinate Bus Number.
  static std::array<uint8_t, 3> BusNumbers(const pcihw::FunctionInfo& function);
  // The bytes of each write at `offset` to the function at this address, in order (bus numbers
  // are 3 bytes at 0x18, the Subordinate Bus Number alone 1 byte at 0x1A).
  static std::vector<std::vector<uint8_t>> WritesTo(const FilterMoment& moment, uint8_t bus,
                                                    uint8_t device, uint8_t function,
                                                    uint32_t offset);
  // Whether a function's BARs still read as at power-on: nobody sized them.
  static bool BarsUntouched(const pcihw::FunctionInfo& function);

  // The requirement list the bridge's filter request carried down and the one it ended with.
  Requirements Before(const std::string& bridge) const;
  Requirements After(const std::string& bridge) const;
  // The node of the bridge now at "BB:DD.F".
  std::optional<kernel::pnp::NodeInfo> NodeOf(const std::string& bridge) const;

  // The node of the function with this device ID, by where it answers now.
  std::optional<kernel::pnp::NodeInfo> NodeOfFunction(uint16_t device_id) const;
  // Outstanding pool blocks with the tag of the filter's copies and scan areas.
  static std::size_t HotPoolBlocks();

  pcihw::Machine machine_;
  PDRIVER_OBJECT pci_ = nullptr;
  PDRIVER_OBJECT adapter_ = nullptr;
  PDRIVER_OBJECT probe_ = nullptr;
  PDRIVER_OBJECT filt_ = nullptr;
  kernel::pnp::NodeId root_ = 0;
  std::vector<FilterMoment> moments_;
  std::size_t writes_at_down_ = 0;
  // Run when a bridge's filter request passes the probe on its way down, before the filter
  // below sees it: a fault set here hits the filter's own accesses.
  std::function<void()> on_filter_down_;
};

}  // namespace bridgetest
