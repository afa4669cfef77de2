#include "machine/machine.h"

#include <stdexcept>

#include "acpi/acpidriver.h"
#include "kernel/faults.h"
#include "kernel/loader.h"
#include "kernel/powermgr.h"
#include "kernel/system.h"
#include "kernel/user_io.h"
#include "machine/hardware_builder.h"
#include "pciadapter/adapter.h"
#include "pcibus/busdriver.h"
#include "win32/system.h"

namespace ferro::sim {
namespace {

kernel::Settings KernelSettings(const scenario::Settings& settings, uint32_t records) {
  kernel::Settings kernel_settings;
  kernel_settings.records = records;
  kernel_settings.object_base = settings.object_base.value;
  kernel_settings.verifier = settings.verifier.value;
  kernel_settings.stop_on_break = settings.on_break.value == scenario::OnBreak::Stop;
  return kernel_settings;
}

// Every configuration cycle is numbered among the kernel's records, counted under the module
// that made it and put to the armed faults; a write is also named after whoever made it.
pcihw::CycleVerdict OnCycle(const pcihw::CycleQuery& cycle, std::string* by) {
  pcihw::CycleVerdict verdict;
  verdict.sequence = kernel::NextSequence();
  if (cycle.reset) return verdict;
  const std::string& module = kernel::CallerModule(nullptr);
  if (by != nullptr) {
    if (!module.empty()) {
      *by = module;
    } else if (kernel::pnp::IsPnpThread()) {
      *by = kPnpManager;
    }
  }
  kernel::FaultContext context;
  context.bus = cycle.bus;
  context.device = cycle.device;
  context.function = cycle.function;
  context.offset = cycle.offset;
  context.length = cycle.length;
  const auto what = cycle.write ? kernel::Fault::ConfigWrite : kernel::Fault::ConfigRead;
  if (const kernel::CycleFault fault = kernel::CheckCycleFault(what, module, context); fault.fires) {
    if (fault.short_bytes) {
      verdict.short_bytes = fault.short_bytes;
    } else {
      verdict.fail = true;
    }
  }
  return verdict;
}

void SetRequirementLists(const std::vector<RequirementListsOption>& options) {
  for (const RequirementListsOption& option : options) {
    pci::SetBridgeRequirementLists(option.bridge, option.lists);
  }
}

}  // namespace

SimMachine::SimMachine(const scenario::Scenario& scenario, uint32_t records)
    : scenario_(scenario), hardware_(scenario.machine.bus.value) {
  BuildHardware(scenario_, hardware_);
  kernel::Boot(KernelSettings(scenario_.settings, records));
  hardware_.set_cycle_hook(OnCycle);
}

SimMachine::~SimMachine() {
  if (slot_observer_ != 0) hardware_.remove_slot_observer(slot_observer_);
  pci::DetachMachine();
  kernel::Shutdown();
}

void SimMachine::PowerOn() {
  pci_driver_ = kernel::CreateBuiltinDriver("pci", pci::PciDriverEntry);
  adapter_driver_ = kernel::CreateBuiltinDriver("adapter", pci::AdapterDriverEntry);
  if (scenario_.install.ferrofilt.enabled.value) {
    ferrofilt_ = kernel::LoadDriver("ferrofilt", kernel::ModulePath("ferrofilt"));
    deliverables_.push_back("ferrofilt");
    SetFilterLevels(scenario_.settings.trace_level.value, scenario_.settings.break_level.value);
  }
  Install();
  kernel::pnp::SetDescriber([](PDEVICE_OBJECT pdo) {
    if (auto name = acpi::DescribePdo(pdo)) return *name;
    return pci::DescribePdo(pdo).value_or(std::string());
  });
  // The machine tells its slot observers in the order they were added: this one runs before the
  // bus driver's, which CreateRootBusPdo adds and which has the slot's bus enumerated again.
  slot_observer_ = hardware_.add_slot_observer(
      [this](const pcihw::SlotEvent& event) { OnSlotChanged(event); });
  PDEVICE_OBJECT root_pdo = pci::CreateRootBusPdo(pci_driver_, hardware_);
  // The bus driver keeps the option with the machine it now has; the PDOs it applies to are
  // made when the root bus is enumerated.
  SetRequirementLists(BootRequirementListOptions(scenario_, hardware_));
  root_node_ = kernel::pnp::AddRootDevice(root_pdo, "PCI root bus");
  Settle();
  // After the PCI root, so that a machine without a controller places its objects as before.
  if (scenario_.machine.hotplug_controller.value) PowerOnAcpi();
  // The services start once the drivers have.
  if (scenario_.install.ferrowatch.enabled.value) {
    win32::InstallService({.name = kAlertServiceName, .module = kAlertServiceModule});
    deliverables_.push_back(kAlertServiceModule);
    win32::StartAutoStartServices();
    Settle();
  }
}

void SimMachine::PowerOnAcpi() {
  using kernel::pnp::DeviceCandidate;
  acpi_driver_ = kernel::CreateBuiltinDriver("acpi", acpi::AcpiDriverEntry);
  if (scenario_.install.ferronote.enabled.value) {
    // A driver whose DriverEntry fails is not loaded; the controller then runs without it.
    try {
      ferronote_ = kernel::LoadDriver("ferronote", kernel::ModulePath("ferronote"));
      deliverables_.push_back("ferronote");
    } catch (const std::runtime_error& failure) {
      load_failures_.push_back(failure.what());
    }
  }
  kernel::pnp::AddInstallation(
      {"ACPI root", [](const DeviceCandidate& c) { return acpi::IsRootPdo(c.pdo); }, {}, nullptr, {}});
  kernel::pnp::AddInstallation({"hot-plug controller",
                                [](const DeviceCandidate& c) { return acpi::IsControllerPdo(c.pdo); },
                                {},
                                ferronote_,
                                {}});
  PDEVICE_OBJECT acpi_root = acpi::CreateRootPdo(acpi_driver_, true);
  kernel::pnp::AddRootDevice(acpi_root, "ACPI root");
  Settle();
}

kernel::pnp::NodeId SimMachine::ControllerNode() const {
  PDEVICE_OBJECT controller = acpi::ControllerPdo();
  return controller ? kernel::pnp::FindNode(controller) : 0;
}

void SimMachine::Install() {
  using kernel::pnp::DeviceCandidate;
  using kernel::pnp::Installation;
  // The alert device's security comes with its installation: SYSTEM and Administrators may
  // open it, nobody else.
  kernel::user::SetDeviceSecurity(u"\\Device\\ferronoted0",
                                  kernel::user::DeviceSecurity::SystemAndAdministrators);
  Installation root_bus{"root PCI bus",
                        [](const DeviceCandidate& c) {
                          return c.parent == 0 && !acpi::IsRootPdo(c.pdo);
                        },
                        {},
                        pci_driver_,
                        {}};
  if (ferrofilt_) root_bus.upper_filters.push_back(ferrofilt_);
  kernel::pnp::AddInstallation(std::move(root_bus));
  kernel::pnp::AddInstallation(
      {"PCI-to-PCI bridge", [](const DeviceCandidate& c) { return pci::IsBridgePdo(c.pdo); }, {},
       pci_driver_, {}});
  kernel::pnp::AddInstallation(
      {"adapter", [](const DeviceCandidate& c) { return pci::IsFunctionPdo(c.pdo); }, {},
       adapter_driver_, {}});
}

void SimMachine::OnSlotChanged(const pcihw::SlotEvent& event) {
  if (!event.occupied) return;
  auto card = scenario_.cards.find(event.card);
  if (card == scenario_.cards.end()) return;
  SetRequirementLists(CardRequirementListOptions(card->second, hardware_, event.segment, event.device));
}

void SimMachine::Settle() {
  // Power requests can queue PnP work (an invalidation) and the other way round: wait until
  // both are quiet together.
  // The programs' threads can start either, and be woken by either.
  for (int round = 0; round < 64; ++round) {
    kernel::pnp::WaitIdle();
    kernel::power::WaitIdle();
    kernel::pnp::WaitIdle();
    win32::WaitForQuiescence();
    if (kernel::pnp::RequestCount() == pnp_requests_seen_) break;
    pnp_requests_seen_ = kernel::pnp::RequestCount();
  }
  // Whatever the player does next comes after everything the machine did so far.
  kernel::FollowAll();
}

void SimMachine::SetFilterLevels(std::optional<uint32_t> trace_level,
                                 std::optional<uint32_t> break_level) {
  if (!ferrofilt_) return;
  if (trace_level) {
    if (auto* level = static_cast<ULONG*>(kernel::ModuleVariable("ferrofilt", "HotpTraceLevel"))) {
      *level = *trace_level;
    }
  }
  if (break_level) {
    if (auto* level = static_cast<ULONG*>(kernel::ModuleVariable("ferrofilt", "HotpBreakLevel"))) {
      *level = *break_level;
    }
  }
}

kernel::pnp::NodeId SimMachine::NodeOfFunction(uint8_t bus, uint8_t device, uint8_t function) const {
  PDEVICE_OBJECT pdo = pci::FindFunctionPdo(bus, device, function);
  return pdo ? kernel::pnp::FindNode(pdo) : 0;
}

kernel::pnp::NodeId SimMachine::NodeOfSlot(uint32_t slot) const {
  auto info = hardware_.slot(slot);
  if (!info || !info->occupant) return 0;
  auto function = hardware_.function(*info->occupant);
  if (!function || !function->bus) return 0;
  return NodeOfFunction(*function->bus, function->device, function->function);
}

}  // namespace ferro::sim
