// Fault injection: armed rules make the platform's calls fail the way the platform fails them
// when it runs out (IoCreateDevice and IoCreateSymbolicLink with STATUS_INSUFFICIENT_RESOURCES,
// IoAttachDeviceToDeviceStack with NULL, IoAllocateIrp and the IoBuild*Request routines with
// NULL, pool and error-log entries with NULL, a request sent down completed with
// STATUS_INSUFFICIENT_RESOURCES, a configuration cycle that nothing answers or that comes back
// short, the ACPI driver's interface and registration refused, a Win32 call failed with its
// error). Every call that a rule could hit is counted by kind and by the module that made it, so
// that a sweep can fail each one in turn; every rule keeps the calls it failed. Rules and counts
// are forgotten at Boot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kernel {

enum class Fault {
  CreateDevice,
  Attach,
  Irp,          // IRP allocations
  Pool,
  ErrorLog,
  Interface,    // IRP_MN_QUERY_INTERFACE requests, as they are sent
  ConfigRead,
  ConfigWrite,
  Request,      // requests of a major (and minor) function, as their maker sends them
  Symlink,      // IoCreateSymbolicLink
  AcpiInterface,  // the ACPI driver's answer to a query for its standard interface
  AcpiRegister,   // registering a notification handler through that interface
  Win32,        // a named Win32 call
};
inline constexpr std::size_t kFaultKinds = 13;
// The kind as scenarios write it ("create_device", "reads").
const char* FaultName(Fault what);

struct FaultRule {
  Fault what = Fault::Pool;
  int count = 1;  // matching calls that fail
  int skip = 0;   // matching calls let through first
  std::optional<std::string> module;  // only calls made by this driver's code
  std::optional<uint32_t> tag;        // pool: only allocations with this tag
  std::optional<uint8_t> major;       // request: only requests of this major function...
  std::optional<uint8_t> minor;       // ...and minor function
  // Configuration cycles: only those addressed to this bus, device and function (as the cycle
  // addresses them when it is made, so a function that appears later is covered) and touching
  // a byte in [first_register, last_register].
  std::optional<uint8_t> bus, device, function;
  uint32_t first_register = 0, last_register = 0xFF;
  std::optional<uint32_t> short_bytes;  // reads: this many bytes come back instead of none
  std::optional<uintptr_t> call_site;   // only calls from this return address
  std::string call;                     // win32: the routine that fails ("CreateEventW")
  std::optional<uint32_t> error;        // win32: the last error it sets (else not enough memory)
  // Instead of failing every matching call: each of the next `count` fails with this
  // probability, drawn from a sequence seeded with `seed` (the same run fails the same calls).
  std::optional<double> chance;
  uint32_t seed = 1;
  std::string text;                     // the rule as the scenario wrote it, for reports
  int armed_step = -1;
};

// What a call is about, for the rules that look further than the kind and the caller.
struct FaultContext {
  uint32_t tag = 0;
  std::optional<uint8_t> major, minor;
  std::optional<uint8_t> bus, device, function;
  uint32_t offset = 0, length = 0;
  uintptr_t call_site = 0;
  std::string_view call;  // win32: the routine called
};

// Who made a call: the driver (module) whose code it came from, the driver routine running,
// and the call site ("ferrofilt+0x1a2c"); the module is "" for the platform's own calls.
struct Attribution {
  std::string module;
  std::string routine;
  std::string call_site;
};
// From the call's return address when it lies in a loaded module; otherwise from the innermost
// running routine of a built-in driver (the PCI bus driver's calls, which have no module of
// their own); otherwise the platform's. Without a return address: the innermost running routine
// that belongs to a driver, loaded or built in.
Attribution Attribute(const void* return_address);
// The module alone of the same attribution ("" for the platform's own calls): the module's own
// name, valid while it stays loaded.
const std::string& CallerModule(const void* return_address);
// The same without the call site: by the routines running on this thread.
std::string CurrentModuleName();
// For a call a driver makes while it serves another's request (the ACPI driver answering an
// interface query): the innermost running routine of any other driver is the one that asked.
Attribution AttributeOutside(const std::string& serving);

struct FaultHit {
  int step = -1;
  Attribution by;
};
struct ArmedFault {
  FaultRule rule;
  std::vector<FaultHit> hits;
};

// Arms a rule; returns its index in ArmedFaults().
int ArmFault(FaultRule rule);
std::vector<ArmedFault> ArmedFaults();

// One call of kind `what`: counts it, and gives the rule that makes it fail, if any.
std::optional<FaultRule> CheckFault(Fault what, const Attribution& by, const FaultContext& context = {});
std::optional<FaultRule> CheckFault(Fault what, const void* return_address, const FaultContext& context = {});
// The same for a caller whose module is known already (CallerModule(return_address)).
std::optional<FaultRule> CheckFault(Fault what, const std::string& module, const void* return_address,
                                    const FaultContext& context = {});
// A configuration cycle made by `module`'s code (no return address: the innermost driver routine
// running asked for it), counted and checked like the calls above; only what a firing rule does
// to the cycle comes back: it fails, or when short_bytes is set, that many bytes come back.
struct CycleFault {
  bool fires = false;
  std::optional<uint32_t> short_bytes;
};
CycleFault CheckCycleFault(Fault what, const std::string& module, const FaultContext& context);

// The calls a rule could have hit since Boot, by kind, by the module that made them ("" for the
// platform's own) and, for Win32 calls, by routine: a sweep fails each of them in turn.
struct FaultPoint {
  Fault what = Fault::Pool;
  std::string module;
  std::string call;  // win32: the routine
  std::size_t count = 0;
};
std::vector<FaultPoint> FaultPoints();

// Disarms every rule of one kind (the rules it already fired keep their records).
void ClearFaults(Fault what);

// Makes the next `count` calls of that kind fail; only calls made by the named module's code
// count when `module` is given, otherwise any caller's.
void FailNext(Fault what, int count, std::optional<std::string> module = std::nullopt);
// How many calls of that kind have been made to fail since Boot.
std::size_t InjectedFaults(Fault what);

}  // namespace kernel
