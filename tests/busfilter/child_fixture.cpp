#include "child_fixture.h"

#include "kernel/debugger.h"
#include "kernel/errorlog.h"
#include "kernel/system.h"

namespace hotp_test {

void ChildFilterTest::SetUp() {
  FilterTest::SetUp();
  bus_answer_ = StandInBusAnswer{};
  functions_.clear();
  invalidations_.clear();
  bus_filter_ = AddBusFilter(pdo_);
  // The answer is handed over by address, so a test can change bus_answer_ at any time and the
  // next query sees it.
  AnswerAsBus(pdo_, &bus_answer_);
  // No PnP manager runs here: the bus filter's invalidations are recorded instead.
  kernel::SetInvalidateRelationsHandler([this](PDEVICE_OBJECT device, DEVICE_RELATION_TYPE type) {
    invalidations_.push_back({kernel::CurrentStep(), device, type});
  });
}

StandInFunction& ChildFilterTest::AddFunction(const FunctionConfig& config) {
  StandInFunction& function = functions_.emplace_back(CreateBusPdo(bus_), config);
  bus_answer_.reported.push_back(function.pdo());
  return function;
}

Outcome ChildFilterTest::Enumerate() {
  const Outcome outcome = Send(bus_filter_, [](PIO_STACK_LOCATION location) {
    location->MajorFunction = IRP_MJ_PNP;
    location->MinorFunction = IRP_MN_QUERY_DEVICE_RELATIONS;
    location->Parameters.QueryDeviceRelations.Type = BusRelations;
  });
  if (NT_SUCCESS(outcome.status) && outcome.information != 0) {
    // On success the information field carries the relations list, which the requester has to
    // free. Callers get the field back but must not follow it as a pointer.
    ExFreePool(reinterpret_cast<PVOID>(outcome.information));
  }
  return outcome;
}

std::vector<ChildExtensionView*> ChildFilterTest::Children() const {
  std::vector<ChildExtensionView*> children;
  auto* child = static_cast<ChildExtensionView*>(BusExtension(bus_filter_).ChildDevice);
  // The limit of 64 ends the walk even if a damaged chain loops back on itself.
  for (; child != nullptr && children.size() < 64; child = child->NextChildDevice) {
    children.push_back(child);
  }
  return children;
}

PDEVICE_OBJECT ChildFilterTest::FilterOf(const StandInFunction& function) {
  return function.pdo()->AttachedDevice;
}

ChildExtensionView& ChildFilterTest::ChildOf(const StandInFunction& function) {
  PDEVICE_OBJECT filter = FilterOf(function);
  if (filter == nullptr) throw std::runtime_error("the function has no child filter");
  return *static_cast<ChildExtensionView*>(filter->DeviceExtension);
}

Outcome ChildFilterTest::Pnp(const StandInFunction& function, UCHAR minor) {
  return Send(IoGetAttachedDevice(function.pdo()), [minor](PIO_STACK_LOCATION location) {
    location->MajorFunction = IRP_MJ_PNP;
    location->MinorFunction = minor;
  });
}

Outcome ChildFilterTest::QueryCaps(const StandInFunction& function) {
  DEVICE_CAPABILITIES caps{};
  caps.Size = sizeof caps;
  caps.Version = 1;
  caps.UINumber = kNotReported;
  // The request points at caps in this stack frame, so it has to be finished by the time Send
  // returns.
  return Send(IoGetAttachedDevice(function.pdo()), [&caps](PIO_STACK_LOCATION location) {
    location->MajorFunction = IRP_MJ_PNP;
    location->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    location->Parameters.DeviceCapabilities.Capabilities = &caps;
  });
}

Outcome ChildFilterTest::Power(PDEVICE_OBJECT target, UCHAR minor, POWER_STATE_TYPE type,
                               ULONG state) {
  return Send(target, [=](PIO_STACK_LOCATION location) {
    location->MajorFunction = IRP_MJ_POWER;
    location->MinorFunction = minor;
    location->Parameters.Power.Type = type;
    // POWER_STATE is a union, so writing DeviceState also sets the system state when the type asks
    // for one.
    location->Parameters.Power.State.DeviceState = static_cast<DEVICE_POWER_STATE>(state);
  });
}

StandInFunction& ChildFilterTest::Classified(const FunctionConfig& config) {
  StandInFunction& function = AddFunction(config);
  // The filter must be attached before the two queries, otherwise they would reach the bare PDO
  // and classify nothing.
  Enumerate();
  QueryCaps(function);
  Pnp(function, IRP_MN_QUERY_RESOURCES);
  return function;
}

std::vector<std::string> ChildFilterTest::LinesOf(std::size_t from, const std::string& prefix) {
  std::vector<std::string> lines;
  for (const std::string& line : LinesSince(from)) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

std::size_t ChildFilterTest::LogSize() { return kernel::SystemLog().size(); }

}  // namespace hotp_test
