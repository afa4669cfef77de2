/*
 * Boots a simulated kernel for a test, puts a bus device and its PDO in place and loads the
 * ferrofilt module, then lets the test drive the driver through its own entry points. Requests go
 * through Send, which reports what the call returned and how the request ended; the driver's
 * effects are read back from its device extensions, the live device list and the debugger
 * transcript. Nothing obtained from the module may be used after TearDown has shut the kernel
 * down.
 */
#include "filter_fixture.h"

#include <cstdarg>
#include <cstdio>

#include "kernel/debugger.h"
#include "kernel/iomgr.h"
#include "kernel/irql.h"
#include "kernel/loader.h"
#include "kernel/pool.h"
#include "kernel/system.h"

namespace hotp_test {
// A request the I/O manager builds, finishes and frees; the event tells whether it completed.
// It is built at PASSIVE_LEVEL and sent at `irql`: its completion is finished in this thread
// once it is back below APC_LEVEL, before the event is read.
Outcome Send(PDEVICE_OBJECT target, const std::function<void(PIO_STACK_LOCATION)>& fill,
             KIRQL irql) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  // Built as PnP whatever is to be sent; fill may then turn the stack location into a power
  // request, a major function the builder does not accept.
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, target, nullptr, 0, nullptr, &done, &iosb);
  if (irp == nullptr) throw std::runtime_error("no IRP");
  PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
  fill(location);
  // Read before the call, as the stack location must not be touched once the IRP has been sent.
  // PnP requests have to start as STATUS_NOT_SUPPORTED, which tells an unanswered one from a
  // success.
  const UCHAR major = location->MajorFunction;
  irp->IoStatus.Status = major == IRP_MJ_PNP ? STATUS_NOT_SUPPORTED : 0;
  Outcome outcome;
  {
    kernel::IrqlScope sender(irql);
    outcome.returned = major == IRP_MJ_POWER ? PoCallDriver(target, irp) : IofCallDriver(target, irp);
  }
  outcome.completed = KeReadStateEvent(&done) != 0;
  outcome.status = iosb.Status;
  outcome.information = iosb.Information;
  return outcome;
}

void FailNextFastMutexBlock() {
  kernel::PoolFailureRule rule;
  rule.count = 1;
  rule.tag = kFastMutexTag;
  kernel::AddPoolFailure(rule);
}

// Text beyond 511 characters is cut off.
std::string Format(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// Padded with zeros where Hex is not: 0x81234 gives 00081234 here and 81234 there.
std::string Hex8(const void* address) {
  return Format("%08lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address)));
}
std::string Hex(const void* address) {
  return Format("%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address)));
}

void FilterTest::SetUp() {
  kernel::Boot(kernel::Settings{});
  ResetStandInBus();
  bus_ = CreateStandInBus();
  pdo_ = CreateBusPdo(bus_);
  filt_ = kernel::LoadDriver("ferrofilt", kernel::ModulePath("ferrofilt"));
}

void FilterTest::TearDown() { kernel::Shutdown(); }

// Reaches into the loaded module, so a value written through the reference changes the running
// driver at once.
ULONG& FilterTest::TraceLevel() {
  auto* level = static_cast<ULONG*>(kernel::ModuleVariable("ferrofilt", "HotpTraceLevel"));
  if (level == nullptr) throw std::runtime_error("ferrofilt exports no HotpTraceLevel");
  return *level;
}
ULONG& FilterTest::BreakLevel() {
  auto* level = static_cast<ULONG*>(kernel::ModuleVariable("ferrofilt", "HotpBreakLevel"));
  if (level == nullptr) throw std::runtime_error("ferrofilt exports no HotpBreakLevel");
  return *level;
}
void FilterTest::SetLevels(ULONG trace, ULONG brk) {
  TraceLevel() = trace;
  BreakLevel() = brk;
}

NTSTATUS FilterTest::AddDevice(PDEVICE_OBJECT pdo) {
  return filt_->DriverExtension->AddDevice(filt_, pdo);
}

PDEVICE_OBJECT FilterTest::AddBusFilter(PDEVICE_OBJECT pdo) {
  NTSTATUS status = AddDevice(pdo);
  if (status != STATUS_SUCCESS) throw std::runtime_error(Format("AddDevice failed %08lx", (unsigned long)status));
  return filt_->DeviceObject;  // newest first
}

// The cast is not checked: a child filter's device has another extension layout and must not be
// passed.
BusExtensionView& FilterTest::BusExtension(PDEVICE_OBJECT filter) {
  return *static_cast<BusExtensionView*>(filter->DeviceExtension);
}

std::vector<PDEVICE_OBJECT> FilterTest::FilterDevices() const {
  std::vector<PDEVICE_OBJECT> devices;
  for (PDEVICE_OBJECT device : kernel::LiveDevices()) {
    if (device->DriverObject == filt_) devices.push_back(device);
  }
  return devices;
}

std::vector<std::string> FilterTest::LinesSince(std::size_t from) {
  std::vector<std::string> lines;
  const auto& transcript = kernel::Transcript();
  for (std::size_t i = from; i < transcript.size(); ++i) lines.push_back(transcript[i].text);
  return lines;
}

}  // namespace hotp_test
