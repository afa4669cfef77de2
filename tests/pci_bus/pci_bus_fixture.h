// A booted kernel with the PCI driver and the adapter driver installed over a hardware model
// that each test builds: the root bus and every bridge get the PCI driver as function driver,
// every other function the adapter driver.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kernel/bugcheck.h"
#include "kernel/iomgr.h"
#include "kernel/loader.h"
#include "kernel/pnp.h"
#include "kernel/system.h"
#include "pciadapter/adapter.h"
#include "pcibus/busdriver.h"
#include "pcibus/extensions.h"
#include "pcihw/machine.h"

namespace pcibustest {

inline pcihw::FunctionSpec Function(uint16_t vendor, uint16_t device, uint32_t class_code,
                                    uint16_t command = 0, std::vector<pcihw::BarSpec> bars = {}) {
  pcihw::FunctionSpec spec;
  spec.vendor_id = vendor;
  spec.device_id = device;
  spec.class_code = class_code;
  spec.command = command;
  spec.bars = std::move(bars);
  return spec;
}

inline pcihw::DeviceSpec Single(pcihw::FunctionSpec function) {
  pcihw::DeviceSpec device;
  device.functions.push_back(std::move(function));
  return device;
}

inline pcihw::FunctionSpec Bridge(uint8_t primary, uint8_t secondary, uint8_t subordinate,
                                  uint16_t command = 0) {
  pcihw::FunctionSpec spec = Function(0x8086, 0x244e, 0x060400, command);
  spec.bridge = pcihw::BridgeSpec{};
  spec.bridge->primary = primary;
  spec.bridge->secondary = secondary;
  spec.bridge->subordinate = subordinate;
  return spec;
}

class PciBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel::Boot(kernel::Settings{});
    pci_ = kernel::CreateBuiltinDriver("pci", pci::PciDriverEntry);
    adapter_ = kernel::CreateBuiltinDriver("adapter", pci::AdapterDriverEntry);
    kernel::pnp::SetDescriber(
        [](PDEVICE_OBJECT pdo) { return pci::DescribePdo(pdo).value_or("other"); });
    kernel::pnp::AddInstallation({"PCI bus",
                                  [](const kernel::pnp::DeviceCandidate& c) {
                                    return pci::IsBridgePdo(c.pdo) ||
                                           pci::DescribePdo(c.pdo) == std::string("root");
                                  },
                                  {}, pci_, {}});
    kernel::pnp::AddInstallation({"adapter",
                                  [](const kernel::pnp::DeviceCandidate& c) {
                                    return pci::IsFunctionPdo(c.pdo);
                                  },
                                  {}, adapter_, {}});
    root_segment_ = machine_.root_segment();
  }

  void TearDown() override {
    try {
      kernel::pnp::WaitIdle();
    } catch (const kernel::BugCheckException&) {
    }
    pci::DetachMachine();
    kernel::Shutdown();
  }

  // Powers the machine on: the root bus's PDO goes to the PnP manager, which builds the tree.
  void BootMachine() {
    root_pdo_ = pci::CreateRootBusPdo(pci_, machine_);
    ASSERT_NE(root_pdo_, nullptr);
    root_ = kernel::pnp::AddRootDevice(root_pdo_, "root");
    Settle();
  }

  static void Settle() { kernel::pnp::WaitIdle(); }

  // The descriptions of the live nodes in tree order.
  static std::vector<std::string> Tree() {
    std::vector<std::string> names;
    for (kernel::pnp::NodeId id : kernel::pnp::TreeOrder())
      names.push_back(kernel::pnp::Node(id)->description);
    return names;
  }

  static kernel::pnp::NodeId NodeNamed(const std::string& description) {
    for (kernel::pnp::NodeId id : kernel::pnp::TreeOrder())
      if (kernel::pnp::Node(id)->description == description) return id;
    return 0;
  }

  static pci::PciPdoExtension* Extension(PDEVICE_OBJECT pdo) {
    return static_cast<pci::PciPdoExtension*>(pdo->DeviceExtension);
  }

  static bool IsLive(PDEVICE_OBJECT device) {
    for (PDEVICE_OBJECT live : kernel::LiveDevices())
      if (live == device) return true;
    return false;
  }

  // A PnP request of our own to the top of the device's stack.
  static kernel::SyncResult SendPnp(PDEVICE_OBJECT device, UCHAR minor,
                                    const std::function<void(PIO_STACK_LOCATION)>& fill = {}) {
    return kernel::SendSynchronous(device, [&](PIO_STACK_LOCATION stack) {
      stack->MajorFunction = IRP_MJ_PNP;
      stack->MinorFunction = minor;
      if (fill) fill(stack);
    });
  }

  uint32_t Config(PDEVICE_OBJECT pdo, uint32_t offset, uint32_t width);

  pcihw::Machine machine_;
  pcihw::SegmentId root_segment_{};
  PDRIVER_OBJECT pci_ = nullptr;
  PDRIVER_OBJECT adapter_ = nullptr;
  PDEVICE_OBJECT root_pdo_ = nullptr;
  kernel::pnp::NodeId root_ = 0;
};

// A register of the function behind a PDO, as the hardware holds it now.
inline uint32_t PciBusTest::Config(PDEVICE_OBJECT pdo, uint32_t offset, uint32_t width) {
  auto info = machine_.function(pcihw::FunctionId{Extension(pdo)->Function});
  if (!info) return 0xFFFFFFFF;
  uint32_t value = 0;
  for (uint32_t i = 0; i < width; ++i) value |= uint32_t{info->config[offset + i]} << (8 * i);
  return value;
}

}  // namespace pcibustest
