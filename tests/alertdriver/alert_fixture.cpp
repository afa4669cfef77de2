/*
 * Builds the device stack the alert driver is tested on and sends requests through it. SetUp boots
 * the kernel, makes the controller's device, puts a filter device above it and loads the driver;
 * AddDevice then lets the driver attach on top. Requests enter at the top, through UserRequest
 * when a test wants to hold one that may stay pending and through SendAndWait when it wants the
 * final status. What the driver passes down reaches FilterDispatch, which records it and either
 * lets a test's answer handle it or forwards it. The two tables it uses are shared by the whole
 * file and guarded by lock.
 */
#include "alert_fixture.h"

#include <cstdlib>
#include <map>
#include <stdexcept>

#include "acpi/acpidriver.h"
#include "kernel/loader.h"
#include "kernel/pnp_hooks.h"
#include "kernel/system.h"

namespace alert_test {
namespace {

struct FilterExtension {
  PDEVICE_OBJECT lower;
};

std::mutex lock;
std::vector<Arrival> arrivals;
// The second part of the key is an int so that -1 cannot collide with a real minor, which may be
// as high as 0xff.
std::map<std::pair<UCHAR, int>, LowerAnswer> answers;  // minor -1: every minor of the major

NTSTATUS NTAPI FilterDispatch(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  LowerAnswer answer;
  {
    std::lock_guard guard(lock);
    Arrival arrival;
    arrival.irp = irp;
    arrival.major = location->MajorFunction;
    arrival.minor = location->MinorFunction;
    arrival.file = location->FileObject;
    if (arrival.major == IRP_MJ_DEVICE_CONTROL)
      arrival.code = location->Parameters.DeviceIoControl.IoControlCode;
    arrival.status_on_arrival = irp->IoStatus.Status;
    arrivals.push_back(arrival);
    // An answer for the exact minor wins over the one for the whole major. It is copied here and
    // called after the lock is released: it may send requests that come back to this routine or
    // read Arrivals, and a std::mutex cannot be taken twice by one thread.
    auto own = answers.find({arrival.major, arrival.minor});
    if (own == answers.end()) own = answers.find({arrival.major, -1});
    if (own != answers.end()) answer = own->second;
  }
  if (answer) {
    // A status means the answer has dealt with the IRP, which may already be gone. Without one the
    // IRP must still be intact, because location is used again below.
    if (auto status = answer(irp)) return *status;
  }
  PDEVICE_OBJECT lower = static_cast<FilterExtension*>(device->DeviceExtension)->lower;
  if (location->MajorFunction == IRP_MJ_POWER) {
    // This must come before the skip, while the current stack location is still this driver's.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(lower, irp);
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IofCallDriver(lower, irp);
}

NTSTATUS NTAPI FilterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (auto& routine : driver->MajorFunction) routine = FilterDispatch;
  return STATUS_SUCCESS;
}

}  // namespace

// ---- UserRequest ----------------------------------------------------------------------------

UserRequest::UserRequest(PDEVICE_OBJECT top, UCHAR major, PFILE_OBJECT file, ULONG code)
    : top_(top), code_(code) {
  KeInitializeEvent(&done_, NotificationEvent, FALSE);
  // The IRP has one stack location for each device from top down and none for the sender, so the
  // request is written into the next location, the one top will see.
  irp_ = IoAllocateIrp(top->StackSize, FALSE);
  if (irp_ == nullptr) throw std::runtime_error("no IRP");
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
  next->MajorFunction = major;
  next->FileObject = file;
  if (major == IRP_MJ_DEVICE_CONTROL) next->Parameters.DeviceIoControl.IoControlCode = code;
  IoSetCompletionRoutine(irp_, Done, this, TRUE, TRUE, TRUE);
}

// Done keeps the IRP from the I/O manager, so it is freed here. A request that was sent must have
// completed before it is destroyed, or a driver would still hold a freed IRP.
UserRequest::~UserRequest() { IoFreeIrp(irp_); }

NTSTATUS UserRequest::Send() {
  irp_->IoStatus.Status = STATUS_SUCCESS;
  return IofCallDriver(top_, irp_);
}

NTSTATUS UserRequest::Done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* self = static_cast<UserRequest*>(context);
  self->status_ = irp->IoStatus.Status;
  self->completions_++;
  // The event is set last, so that whoever wakes on it finds the status and the count in place.
  KeSetEvent(&self->done_, IO_NO_INCREMENT, FALSE);
  // The test owns the IRP and frees it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

bool UserRequest::WaitCompleted() {
  LARGE_INTEGER timeout;
  timeout.QuadPart = -50000000LL;  // 5 s
  return KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

// ---- AlertTest ------------------------------------------------------------------------------

void AlertTest::SetUp() {
  kernel::Settings settings;
  // Under valgrind the default place of the object arena is taken (scripts/drd.sh sets another).
  if (const char* base = std::getenv("FERRO_TEST_OBJECT_BASE")) {
    settings.object_base = static_cast<uint32_t>(std::strtoul(base, nullptr, 0));
  }
  kernel::Boot(settings);
  // No PnP tree here: the driver's reports are recorded as they were made.
  kernel::SetTargetDeviceChangeHandler({});
  {
    std::lock_guard guard(lock);
    // Both tables outlive the fixture object, so what an earlier test left in them has to go.
    arrivals.clear();
    answers.clear();
  }
  acpi_ = kernel::CreateBuiltinDriver("acpi", acpi::AcpiDriverEntry);
  acpi::CreateRootPdo(acpi_, true);
  controller_ = acpi::ControllerPdo();
  PDRIVER_OBJECT filter_driver = kernel::CreateBuiltinDriver("alertlower", FilterEntry);
  if (!NT_SUCCESS(IoCreateDevice(filter_driver, sizeof(FilterExtension), nullptr,
                                 FILE_DEVICE_CONTROLLER, 0, FALSE, &filter_)))
    throw std::runtime_error("no filter device");
  static_cast<FilterExtension*>(filter_->DeviceExtension)->lower =
      IoAttachDeviceToDeviceStack(filter_, controller_);
  // The filter's device is made outside its DriverEntry, so the flag has to be cleared by hand.
  filter_->Flags &= ~DO_DEVICE_INITIALIZING;
  note_ = kernel::LoadDriver("ferronote", kernel::ModulePath("ferronote"));
}

void AlertTest::TearDown() { kernel::Shutdown(); }

NTSTATUS AlertTest::AddDevice() { return note_->DriverExtension->AddDevice(note_, controller_); }

PDEVICE_OBJECT AlertTest::AlertDevice() const { return note_->DeviceObject; }

AlertExtensionView& AlertTest::Extension() const {
  return *static_cast<AlertExtensionView*>(AlertDevice()->DeviceExtension);
}

void AlertTest::AddAndStart() {
  ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
  ASSERT_NE(AlertDevice(), nullptr);
  ASSERT_EQ(Pnp(IRP_MN_START_DEVICE).status, STATUS_SUCCESS);
}

AlertTest::Result AlertTest::SendAndWait(UCHAR major,
                                         const std::function<void(PIO_STACK_LOCATION)>& fill,
                                         NTSTATUS initial_status) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PDEVICE_OBJECT top = IoGetAttachedDevice(controller_);
  // The I/O manager frees this IRP when it completes, so it must not be touched after the send.
  // The final status is read from iosb instead, which after STATUS_PENDING is filled only once
  // done is signalled.
  PIRP irp = IoBuildSynchronousFsdRequest(major, top, nullptr, 0, nullptr, &done, &iosb);
  if (irp == nullptr) throw std::runtime_error("no IRP");
  fill(IoGetNextIrpStackLocation(irp));
  irp->IoStatus.Status = initial_status;
  Result result;
  result.returned = major == IRP_MJ_POWER ? PoCallDriver(top, irp) : IofCallDriver(top, irp);
  if (result.returned == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  result.status = iosb.Status;
  return result;
}

// A PnP IRP starts out as STATUS_NOT_SUPPORTED, so that a minor no driver handles comes back with
// that status.
AlertTest::Result AlertTest::Pnp(UCHAR minor) {
  return SendAndWait(IRP_MJ_PNP, [&](PIO_STACK_LOCATION next) { next->MinorFunction = minor; },
                     STATUS_NOT_SUPPORTED);
}

AlertTest::Result AlertTest::Power(UCHAR minor, POWER_STATE_TYPE type, ULONG state) {
  return SendAndWait(IRP_MJ_POWER, [&](PIO_STACK_LOCATION next) {
    next->MinorFunction = minor;
    next->Parameters.Power.Type = type;
    if (type == SystemPowerState) {
      next->Parameters.Power.State.SystemState = static_cast<SYSTEM_POWER_STATE>(state);
    } else {
      next->Parameters.Power.State.DeviceState = static_cast<DEVICE_POWER_STATE>(state);
    }
  });
}

std::unique_ptr<UserRequest> AlertTest::Ioctl(PFILE_OBJECT file, ULONG code) {
  auto request = std::make_unique<UserRequest>(IoGetAttachedDevice(controller_),
                                               IRP_MJ_DEVICE_CONTROL, file, code);
  // The returned status is dropped; the caller reads the outcome from the request, which may be
  // complete already or still pending.
  request->Send();
  return request;
}

std::vector<Arrival> AlertTest::Arrivals() const {
  std::lock_guard guard(lock);
  return arrivals;
}

std::vector<Arrival> AlertTest::ArrivalsOf(UCHAR major) const {
  std::vector<Arrival> of;
  for (const Arrival& arrival : Arrivals()) {
    if (arrival.major == major) of.push_back(arrival);
  }
  return of;
}

void AlertTest::SetLowerAnswer(UCHAR major, std::optional<UCHAR> minor, LowerAnswer answer) {
  std::lock_guard guard(lock);
  answers[{major, minor ? int{*minor} : -1}] = std::move(answer);
}

// Lets an answer forward the IRP itself: it goes straight to the controller, reusing the filter's
// stack location, and the status can be handed back as the answer's own.
NTSTATUS AlertTest::PassDown(PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IofCallDriver(acpi::ControllerPdo(), irp);
}

}  // namespace alert_test
