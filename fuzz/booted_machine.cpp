#include "booted_machine.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "kernel/bugcheck.h"
#include "kernel/findings.h"
#include "kernel/loader.h"
#include "kernel/pnp.h"
#include "kernel/pool.h"
#include "kernel/system.h"
#include "pciadapter/adapter.h"
#include "pcibus/busdriver.h"

namespace ferro::fuzz {
namespace {

constexpr uint32_t kScanPoolTag = 0x20544F48;  // "HOT "

void CheckMachine() {
  if (auto bug_check = kernel::LastBugCheck()) {
    std::fprintf(stderr, "fuzz: bug check 0x%x in %s: %s\n", bug_check->code,
                 bug_check->routine.c_str(), bug_check->text.c_str());
    std::abort();
  }
  for (const kernel::Finding& finding : kernel::Findings()) {
    std::fprintf(stderr, "fuzz: verifier finding %s in %s: %s\n", finding.rule.c_str(),
                 finding.routine.c_str(), finding.text.c_str());
    std::abort();
  }
}

}  // namespace

void Fault(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

BootedMachine::BootedMachine(pcihw::Machine& hardware, PDRIVER_INITIALIZE bridge_filter_entry)
    : hardware_(hardware) {
  // ferrofilt stays mapped from one input to the next: libFuzzer keeps reading the coverage
  // counters of every module it saw, and an unmapped module's would fault. Each boot's load
  // still starts it from its data as first loaded.
  static void* const held = dlopen(kernel::ModulePath("ferrofilt").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!held) Fault("ferrofilt's module cannot be loaded");

  // Nothing reads the run's records afterwards: the machine keeps none (problems and findings
  // are kept whatever the setting).
  kernel::Settings settings;
  settings.records = kernel::records::None;
  kernel::Boot(settings);
  PDRIVER_OBJECT pci = kernel::CreateBuiltinDriver("pci", pci::PciDriverEntry);
  PDRIVER_OBJECT adapter = kernel::CreateBuiltinDriver("adapter", pci::AdapterDriverEntry);
  PDRIVER_OBJECT filter = kernel::LoadDriver("ferrofilt", kernel::ModulePath("ferrofilt"));
  std::vector<PDRIVER_OBJECT> below_bridges;
  if (bridge_filter_entry) below_bridges.push_back(kernel::CreateBuiltinDriver("below", bridge_filter_entry));
  using kernel::pnp::DeviceCandidate;
  kernel::pnp::AddInstallation(
      {"root PCI bus", [](const DeviceCandidate& c) { return c.parent == 0; }, {}, pci, {filter}});
  kernel::pnp::AddInstallation({"PCI-to-PCI bridge",
                                [](const DeviceCandidate& c) { return pci::IsBridgePdo(c.pdo); },
                                below_bridges, pci, {}});
  kernel::pnp::AddInstallation(
      {"adapter", [](const DeviceCandidate& c) { return pci::IsFunctionPdo(c.pdo); }, {}, adapter, {}});

  PDEVICE_OBJECT root = pci::CreateRootBusPdo(pci, hardware_);
  if (!root) Fault("the root bus has no PDO");
  kernel::pnp::AddRootDevice(root, "PCI root bus");
  Settle();
}

BootedMachine::~BootedMachine() {
  pci::DetachMachine();
  kernel::Shutdown();
}

void BootedMachine::Settle() {
  try {
    kernel::pnp::WaitIdle();
  } catch (const kernel::BugCheckException&) {
  }
  CheckMachine();
}

void BootedMachine::CheckScanPoolFreed() {
  for (const auto& usage : kernel::OutstandingPool()) {
    if (usage.tag != kScanPoolTag) continue;
    std::fprintf(stderr, "fuzz: %zu blocks of ferrofilt's copies and scans left\n", usage.count);
    std::abort();
  }
}

}  // namespace ferro::fuzz
