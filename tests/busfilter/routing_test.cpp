// Which routine each request reaches: the routers by Signature, the pass-through of device
// controls, the I/O manager's default for everything else, and which of them may run at
// DISPATCH_LEVEL.
#include <gtest/gtest.h>

#include <cstring>

#include "filter_fixture.h"
#include "kernel/bugcheck.h"
#include "kernel/debugger.h"
#include "kernel/irql.h"

namespace hotp_test {
namespace {

using RoutingTest = FilterTest;

void QueryStop(PIO_STACK_LOCATION location) {
  location->MajorFunction = IRP_MJ_PNP;
  location->MinorFunction = IRP_MN_QUERY_STOP_DEVICE;
}

void QuerySleep(PIO_STACK_LOCATION location) {
  location->MajorFunction = IRP_MJ_POWER;
  location->MinorFunction = IRP_MN_QUERY_POWER;
  location->Parameters.Power.Type = SystemPowerState;
  location->Parameters.Power.State.SystemState = PowerSystemSleeping3;
}

// A request the bus completes with a warning status, to see it come back unchanged.
constexpr NTSTATUS kBusStatus = STATUS_DEVICE_BUSY;

TEST_F(RoutingTest, OnlyTheBusSignatureReachesTheBusHandlers) {
  const struct {
    ULONG signature;
    bool bus;
  } cases[] = {
      {kBusSignature, true},   {kChildSignature, false}, {0, false},
      {0x48677042, false},  // "HgpB" with its bytes the other way round
      {0x42706749, false},     {0xFFFFFFFF, false},
  };

  PDEVICE_OBJECT filter = AddBusFilter(pdo_);
  CompleteWith(kBusStatus, 0);
  SetLevels(4, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "Signature " << std::hex << c.signature);
    BusExtension(filter).Signature = c.signature;
    const std::size_t lines_before = kernel::Transcript().size();
    const std::size_t arrivals_before = Arrivals().size();

    const Outcome pnp = Send(filter, QueryStop);
    const Outcome power = Send(filter, QuerySleep);

    const auto lines = LinesSince(lines_before);
    ASSERT_EQ(lines.size(), 2u);
    const char* pnp_line = c.bus ? "HotpBusDispatchPnp: DevObj 0x%lx IRP 0x%x\n"
                                 : "HotpChildDeviceDispatchPnp: DevObj 0x%lx (013000) IRP 0x%x\n";
    const char* power_line =
        c.bus ? "HotpBusDispatchPower - DevObj %lx MinorFunction %lx (Type %lx State %lx)\n"
              : "HotpChildDeviceDispatchPower - DevObj %lx MinorFunction %lx (Type %lx State %lx)\n";
    const unsigned long device = reinterpret_cast<uintptr_t>(filter);
    EXPECT_EQ(lines[0], Format(pnp_line, device, IRP_MN_QUERY_STOP_DEVICE));
    EXPECT_EQ(lines[1], Format(power_line, device, (unsigned long)IRP_MN_QUERY_POWER,
                               (unsigned long)SystemPowerState, (unsigned long)PowerSystemSleeping3));

    // Either way the request reaches the bus and its status comes back unchanged.
    ASSERT_EQ(Arrivals().size(), arrivals_before + 2);
    EXPECT_EQ(Arrivals()[arrivals_before].location.MinorFunction, IRP_MN_QUERY_STOP_DEVICE);
    EXPECT_EQ(Arrivals()[arrivals_before].status_on_arrival, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Arrivals()[arrivals_before + 1].location.MinorFunction, IRP_MN_QUERY_POWER);
    for (const Outcome& outcome : {pnp, power}) {
      EXPECT_TRUE(outcome.completed);
      EXPECT_EQ(outcome.returned, kBusStatus);
      EXPECT_EQ(outcome.status, kBusStatus);
    }
  }
}

struct Kind {
  const char* name;
  ULONG signature;
};
const Kind kKinds[] = {{"bus filter", kBusSignature}, {"child filter", kChildSignature}};

// A device control goes to the device below in the same stack location, untouched, and its
// outcome comes back as the device below completed it.
TEST_F(RoutingTest, DeviceControlReachesTheDeviceBelowUnchanged) {
  PDEVICE_OBJECT filter = AddBusFilter(pdo_);
  CompleteWith(kBusStatus, 0x1234);
  SetLevels(4, 4);
  char input[8] = "in";
  IO_STACK_LOCATION sent{};
  auto fill = [&](PIO_STACK_LOCATION location) {
    location->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    location->MinorFunction = 0;
    location->Flags = 0x01;
    location->Parameters.DeviceIoControl.OutputBufferLength = 16;
    location->Parameters.DeviceIoControl.InputBufferLength = sizeof input;
    location->Parameters.DeviceIoControl.IoControlCode = 0x0022C004;
    location->Parameters.DeviceIoControl.Type3InputBuffer = input;
    sent = *location;
  };

  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    BusExtension(filter).Signature = kind.signature;
    const std::size_t arrivals_before = Arrivals().size();
    const std::size_t lines_before = kernel::Transcript().size();
    const std::size_t breaks_before = kernel::Breaks().size();

    const Outcome outcome = Send(filter, fill);

    ASSERT_EQ(Arrivals().size(), arrivals_before + 1);
    const Arrival& arrival = Arrivals().back();
    EXPECT_EQ(arrival.device, pdo_);
    const IO_STACK_LOCATION& seen = arrival.location;
    EXPECT_EQ(seen.MajorFunction, sent.MajorFunction);
    EXPECT_EQ(seen.MinorFunction, sent.MinorFunction);
    EXPECT_EQ(seen.Flags, sent.Flags);
    EXPECT_EQ(std::memcmp(&seen.Parameters, &sent.Parameters, sizeof sent.Parameters), 0);
    EXPECT_EQ(seen.FileObject, sent.FileObject);
    EXPECT_EQ(arrival.status_on_arrival, 0);

    EXPECT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.returned, kBusStatus);
    EXPECT_EQ(outcome.status, kBusStatus);
    EXPECT_EQ(outcome.information, 0x1234u);
    // The pass-through has no trace point.
    EXPECT_EQ(kernel::Transcript().size(), lines_before);
    EXPECT_EQ(kernel::Breaks().size(), breaks_before);
  }
}

// Requests of the major functions the driver has no routine for are failed at the filter.
TEST_F(RoutingTest, OtherRequestsAreFailedAtTheFilter) {
  const struct {
    const char* name;
    UCHAR major;
  } majors[] = {{"create", IRP_MJ_CREATE},
                {"system control", IRP_MJ_SYSTEM_CONTROL},
                {"close", IRP_MJ_CLOSE},
                {"internal device control", IRP_MJ_INTERNAL_DEVICE_CONTROL}};

  PDEVICE_OBJECT filter = AddBusFilter(pdo_);
  for (const Kind& kind : kKinds) {
    BusExtension(filter).Signature = kind.signature;
    for (const auto& m : majors) {
      SCOPED_TRACE(testing::Message() << kind.name << ", " << m.name);
      const Outcome outcome =
          Send(filter, [&](PIO_STACK_LOCATION location) { location->MajorFunction = m.major; });
      EXPECT_TRUE(outcome.completed);
      EXPECT_EQ(outcome.returned, STATUS_INVALID_DEVICE_REQUEST);
      EXPECT_EQ(outcome.status, STATUS_INVALID_DEVICE_REQUEST);
    }
  }
  EXPECT_TRUE(Arrivals().empty()) << "nothing went further than the filter";
}

// Power requests may come at DISPATCH_LEVEL and must find resident code all the way down; the
// PnP router and the pass-through are pageable and say so at that level.
struct IrqlCase {
  const char* name;
  ULONG signature;
  void (*fill)(PIO_STACK_LOCATION);
  const char* pageable_routine;  // nullptr: resident, the request goes through
};

void DeviceControl(PIO_STACK_LOCATION location) {
  location->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  location->Parameters.DeviceIoControl.IoControlCode = 0x0022C004;
}

class DispatchLevelTest : public FilterTest, public testing::WithParamInterface<IrqlCase> {};

TEST_P(DispatchLevelTest, OnlyResidentRoutinesRunAtDispatchLevel) {
  const IrqlCase& c = GetParam();
  PDEVICE_OBJECT filter = AddBusFilter(pdo_);
  BusExtension(filter).Signature = c.signature;
  SetLevels(4, 4);  // the trace points of the power handlers run at that level too

  if (c.pageable_routine == nullptr) {
    const Outcome outcome = Send(filter, c.fill, DISPATCH_LEVEL);
    EXPECT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.status, STATUS_SUCCESS);
    ASSERT_EQ(Arrivals().size(), 1u);
    EXPECT_EQ(Arrivals()[0].irql, DISPATCH_LEVEL);
    EXPECT_FALSE(kernel::LastBugCheck().has_value());
    return;
  }

  try {
    Send(filter, c.fill, DISPATCH_LEVEL);
    ADD_FAILURE() << "pageable code ran at DISPATCH_LEVEL unnoticed";
  } catch (const kernel::BugCheckException& stop) {
    EXPECT_EQ(stop.record().code, kernel::bugcode::DRIVER_IRQL_NOT_LESS_OR_EQUAL);
    EXPECT_EQ(stop.record().routine, c.pageable_routine);
  }
  EXPECT_TRUE(Arrivals().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, DispatchLevelTest,
    testing::Values(IrqlCase{"BusPower", kBusSignature, QuerySleep, nullptr},
                    IrqlCase{"ChildPower", kChildSignature, QuerySleep, nullptr},
                    IrqlCase{"BusPnp", kBusSignature, QueryStop, "ferrofilt!HotpDispatchPnp"},
                    IrqlCase{"ChildPnp", kChildSignature, QueryStop, "ferrofilt!HotpDispatchPnp"},
                    IrqlCase{"DeviceControl", kBusSignature, DeviceControl,
                             "ferrofilt!HotpDispatchPassThrough"}),
    [](const testing::TestParamInfo<IrqlCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hotp_test
