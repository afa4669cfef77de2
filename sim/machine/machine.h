// The machine a scenario describes, assembled and running: the PCI hardware, the kernel with
// its PnP and power managers, the platform's drivers and the installed deliverables.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kapi/kernel.h"
#include "kernel/pnp.h"
#include "kernel/system.h"
#include "pcihw/machine.h"
#include "scenario/model.h"

namespace ferro::sim {

// The service the installation gives the alert service's program.
inline constexpr const char* kAlertServiceName = "FERROSVC";
inline constexpr const char* kAlertServiceModule = "ferrowatch";
// Who the write log names for a configuration cycle the PnP manager's thread made itself.
inline constexpr const char* kPnpManager = "PnP manager";

class SimMachine {
 public:
  // Boots the kernel with the scenario's settings and builds the hardware; nothing runs yet.
  // `records` are the kinds of record the kernel keeps of the run (kernel::records, system.h):
  // every kind unless the caller reads fewer.
  explicit SimMachine(const scenario::Scenario& scenario, uint32_t records = kernel::records::All);
  ~SimMachine();
  SimMachine(const SimMachine&) = delete;
  SimMachine& operator=(const SimMachine&) = delete;

  // Power on: loads the platform's drivers and the installed deliverables, fills the
  // installation table, and brings up the root bus (enumeration, drivers, start).
  void PowerOn();
  bool powered_on() const { return root_node_ != 0; }

  // Waits until the PnP and power managers have nothing left to do, and every thread of the
  // user-mode programs waits for something that nothing pending will bring.
  void Settle();

  // The debugger's access to ferrofilt's levels; no-ops when ferrofilt is not loaded.
  void SetFilterLevels(std::optional<uint32_t> trace_level, std::optional<uint32_t> break_level);

  pcihw::Machine& hardware() { return hardware_; }
  const scenario::Scenario& scenario() const { return scenario_; }
  kernel::pnp::NodeId root_node() const { return root_node_; }
  // The node of the function at BB:DD.F now, or 0.
  kernel::pnp::NodeId NodeOfFunction(uint8_t bus, uint8_t device, uint8_t function) const;
  // The node of function 0 of what sits in a slot, or 0.
  kernel::pnp::NodeId NodeOfSlot(uint32_t slot) const;
  // The hot-plug controller's node, or 0 when the machine has none (or is not powered on).
  kernel::pnp::NodeId ControllerNode() const;
  // Whether ferronote is loaded (installed, with a controller to sit on).
  bool alert_driver_loaded() const { return ferronote_ != nullptr; }
  // Deliverables that were installed but did not load, each with the loader's reason.
  const std::vector<std::string>& load_failures() const { return load_failures_; }
  // The loaded modules (for the report's resources).
  const std::vector<std::string>& deliverables() const { return deliverables_; }

 private:
  void Install();
  // The ACPI root and, below it, the firmware-described hot-plug controller with ferronote.
  void PowerOnAcpi();
  // A card's bridges that ask for more than one alternative requirement list get that option
  // as the card goes in, before the bus driver enumerates it.
  void OnSlotChanged(const pcihw::SlotEvent& event);

  const scenario::Scenario& scenario_;
  pcihw::Machine hardware_;
  PDRIVER_OBJECT pci_driver_ = nullptr;
  PDRIVER_OBJECT adapter_driver_ = nullptr;
  PDRIVER_OBJECT ferrofilt_ = nullptr;
  PDRIVER_OBJECT acpi_driver_ = nullptr;
  PDRIVER_OBJECT ferronote_ = nullptr;
  std::vector<std::string> deliverables_;
  std::vector<std::string> load_failures_;
  kernel::pnp::NodeId root_node_ = 0;
  std::size_t pnp_requests_seen_ = 0;
  int slot_observer_ = 0;
};

}  // namespace ferro::sim
