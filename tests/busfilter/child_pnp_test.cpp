// PnP requests at a child filter: the bus number asked for once, the slot number recorded, a
// bridge given a bus filter of its own, the removal in its order, and everything else passed
// down exactly as it came.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "child_fixture.h"
#include "kernel/debugger.h"
#include "kernel/errorlog.h"
#include "kernel/faults.h"
#include "kernel/iomgr.h"
#include "kernel/pool.h"

namespace hotp_test {
namespace {

using ChildPnpTest = ChildFilterTest;

// Must stay equal to the tag child_standin.cpp allocates its bus information with; with a
// different value the leak check below would find nothing and pass.
constexpr uint32_t kBusInformationTag = 0x49427348;  // the stand-in's "HsBI"

// The bus-information requests dispatched since `from`, as (device, in order).
std::vector<PDEVICE_OBJECT> BusInformationDispatches(std::size_t from) {
  // A request is traced once per device it is dispatched to, so one bus-information request sent
  // to the filter gives two entries, the filter and then the PDO.
  std::vector<PDEVICE_OBJECT> devices;
  const auto& trace = kernel::IrpTrace();
  for (std::size_t i = from; i < trace.size(); ++i) {
    if (trace[i].major == IRP_MJ_PNP && trace[i].minor == IRP_MN_QUERY_BUS_INFORMATION) {
      devices.push_back(trace[i].device);
    }
  }
  return devices;
}

std::size_t OutstandingOfTag(uint32_t tag) {
  std::size_t count = 0;
  for (const kernel::PoolUsage& usage : kernel::OutstandingPool()) {
    if (usage.tag == tag) count += usage.count;
  }
  return count;
}

TEST_F(ChildPnpTest, FirstCapabilitiesAskOnceForTheBusNumber) {
  StandInFunction& function = AddFunction({.slot = 5, .bus_number = 3});
  Enumerate();
  PDEVICE_OBJECT filter = FilterOf(function);

  std::size_t from = kernel::IrpTrace().size();
  EXPECT_EQ(QueryCaps(function).status, STATUS_SUCCESS);
  EXPECT_EQ(ChildOf(function).UINumber, 5u);
  EXPECT_EQ(ChildOf(function).BusNumber, 3u);
  // Entering at the child filter itself, then down to the PDO.
  EXPECT_EQ(BusInformationDispatches(from), (std::vector<PDEVICE_OBJECT>{filter, function.pdo()}));
  EXPECT_EQ(OutstandingOfTag(kBusInformationTag), 0u) << "the answer to our own request is freed";

  // The bus number is known by now, so this query may move the slot from 5 to 6 but must not send
  // another bus-information request.
  function.ui_number = 6;
  from = kernel::IrpTrace().size();
  QueryCaps(function);
  EXPECT_EQ(ChildOf(function).UINumber, 6u) << "the slot number follows every query";
  EXPECT_TRUE(BusInformationDispatches(from).empty());

  // The PnP manager's own bus-information requests are recorded too; their answer is theirs.
  function.bus_number = 4;
  const Outcome outcome = Pnp(function, IRP_MN_QUERY_BUS_INFORMATION);
  EXPECT_EQ(ChildOf(function).BusNumber, 4u);
  ExFreePool(reinterpret_cast<PVOID>(outcome.information));
}

TEST_F(ChildPnpTest, BusNumberIsAskedForAgainUntilItComes) {
  SetLevels(2, 0);
  StandInFunction& function = AddFunction({.slot = 5, .bus_number = 3});
  Enumerate();

  // A failed capabilities query records nothing and asks nothing.
  function.status_of_minor[IRP_MN_QUERY_CAPABILITIES] = STATUS_UNSUCCESSFUL;
  std::size_t from = kernel::IrpTrace().size();
  EXPECT_EQ(QueryCaps(function).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ChildOf(function).UINumber, kNotReported);
  EXPECT_TRUE(BusInformationDispatches(from).empty());
  function.status_of_minor.clear();

  // The bus driver refuses the bus information.
  function.status_of_minor[IRP_MN_QUERY_BUS_INFORMATION] = STATUS_INSUFFICIENT_RESOURCES;
  // The filter's own request fails while the capabilities query that led to it succeeds: slot 5 is
  // recorded, and BusNumber stays kNotReported, so the next query has to ask again.
  EXPECT_EQ(QueryCaps(function).status, STATUS_SUCCESS);
  EXPECT_EQ(ChildOf(function).UINumber, 5u);
  EXPECT_EQ(ChildOf(function).BusNumber, kNotReported);
  function.status_of_minor.clear();

  // No IRP for the request: a level-2 line, and the capabilities query still succeeds.
  const std::size_t lines = kernel::Transcript().size();
  // The fault has to strike the request ferrofilt builds itself, not the IRP that carries the
  // capabilities query, hence the module name.
  kernel::FailNext(kernel::Fault::Irp, 1, "ferrofilt");
  from = kernel::IrpTrace().size();
  EXPECT_EQ(QueryCaps(function).status, STATUS_SUCCESS);
  EXPECT_TRUE(BusInformationDispatches(from).empty());
  EXPECT_EQ(LinesSince(lines), std::vector<std::string>{"HotpQueryCaps - Could not build IRP\n"});
  EXPECT_EQ(ChildOf(function).BusNumber, kNotReported);

  from = kernel::IrpTrace().size();
  QueryCaps(function);
  EXPECT_EQ(BusInformationDispatches(from).size(), 2u);
  EXPECT_EQ(ChildOf(function).BusNumber, 3u);
}

TEST_F(ChildPnpTest, BridgeChildGetsABusFilterOfItsOwnOnce) {
  SetLevels(4, 0);
  StandInFunction& bridge = AddFunction({.base_class = 0x06, .sub_class = 0x04, .command = 0x0007});
  Enumerate();
  PDEVICE_OBJECT child_filter = FilterOf(bridge);
  const std::size_t lines = kernel::Transcript().size();
  EXPECT_EQ(Pnp(bridge, IRP_MN_QUERY_RESOURCES).status, STATUS_SUCCESS);

  // Equality, not a bit test: the flags for boot-time, hot-added or programmed adapters must stay
  // clear for a bridge.
  EXPECT_EQ(ChildOf(bridge).DeviceFlags, kPciBridge);
  PDEVICE_OBJECT top = IoGetAttachedDevice(bridge.pdo());
  ASSERT_NE(top, child_filter) << "a bus filter on top of the bridge's stack";
  EXPECT_EQ(top->DriverObject, filt_);
  EXPECT_EQ(kernel::AttachedTo(top), child_filter);
  EXPECT_EQ(BusExtension(top).Signature, kBusSignature);
  EXPECT_EQ(BusExtension(top).BusPdo, bridge.pdo());
  EXPECT_EQ(LinesOf(lines, "HotpQueryChildResources"),
            std::vector<std::string>{"HotpQueryChildResources - AddDevice called for P2P\n"});

  // This query enters at the new bus filter and passes through it to the child filter, which must
  // find the bridge classified and not call AddDevice again.
  Pnp(bridge, IRP_MN_QUERY_RESOURCES);
  EXPECT_EQ(IoGetAttachedDevice(bridge.pdo()), top) << "exactly one";
}

TEST_F(ChildPnpTest, FailedAddDeviceForABridgeIsOnlyTraced) {
  SetLevels(2, 2);
  StandInFunction& bridge = AddFunction({.base_class = 0x06, .sub_class = 0x04});
  Enumerate();
  const std::size_t lines = kernel::Transcript().size();
  const std::size_t breaks = kernel::Breaks().size();
  // Armed after Enumerate, because the child filter itself needs a device object; the next one
  // ferrofilt creates is the bridge's bus filter.
  kernel::FailNext(kernel::Fault::CreateDevice, 1, "ferrofilt");
  EXPECT_EQ(Pnp(bridge, IRP_MN_QUERY_RESOURCES).status, STATUS_SUCCESS) << "the request stands";
  EXPECT_EQ(LinesSince(lines),
            (std::vector<std::string>{"HotpAddDevice: IoCreateDevice failed c000009a\n",
                                      "HotpQueryChildResources - AddDevice failed for P2P\n"}));
  // Counts just the breaks taken in HotpQueryChildResources, so that one taken in another routine
  // on the same failure does not disturb the result.
  std::size_t taken = 0;
  for (std::size_t i = breaks; i < kernel::Breaks().size(); ++i) {
    taken += kernel::Breaks()[i].routine == "ferrofilt!HotpQueryChildResources";
  }
  EXPECT_EQ(taken, 1u);
  EXPECT_EQ(IoGetAttachedDevice(bridge.pdo()), FilterOf(bridge));

  // Classified already: the call is not repeated.
  Pnp(bridge, IRP_MN_QUERY_RESOURCES);
  EXPECT_EQ(IoGetAttachedDevice(bridge.pdo()), FilterOf(bridge));
}

// Removal of one of the children: it leaves the list, which keeps the others in order.
TEST_F(ChildPnpTest, RemovalTakesTheChildOutOfTheList) {
  // The walk column holds the trace lines of the list search. Taking out the middle one of three
  // starts the walk at %1 and links it to %3; taking out the first makes %2 the new head; a 0
  // marks the end of the list.
  const struct {
    const char* name;
    int children;
    int removed;
    std::vector<std::string> walk;  // the list lines, %1..%3 for the children's extensions
  } cases[] = {
      {"the only child", 1, 0, {"(Head list) Extension-Bus-ChildDevice = 0 "}},
      {"the first of three", 3, 0, {"(Head list) Extension-Bus-ChildDevice = %2 "}},
      {"the middle of three", 3, 1,
       {"TrackExtension is initliazed as = %1 ", "NextChildDevice (final) as = %3 "}},
      {"the last of three", 3, 2,
       {"TrackExtension is initliazed as = %1 ", "TrackExtension (in a loop) as = %2 ",
        "NextChildDevice (final) as = 0 "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest has already run SetUp, so that kernel is shut down before a new one boots; the last
    // SetUp is paired with gtest's own TearDown. The trace levels live in the driver module and
    // are set again after it is loaded.
    TearDown();
    SetUp();
    SetLevels(4, 0);
    std::vector<StandInFunction*> functions;
    for (int i = 0; i < c.children; ++i) functions.push_back(&AddFunction());
    Enumerate();
    // Taken before the removal. Afterwards the removed child's extension is gone, so these
    // pointers are compared and printed but not dereferenced.
    const auto before = Children();
    StandInFunction& gone = *functions[c.removed];
    // Has to be looked up now: once detached, the filter can no longer be reached from the PDO.
    PDEVICE_OBJECT filter = FilterOf(gone);
    const std::size_t log_before = LogSize();
    const std::size_t lines = kernel::Transcript().size();

    const Outcome outcome = Pnp(gone, IRP_MN_REMOVE_DEVICE);

    EXPECT_EQ(outcome.status, STATUS_SUCCESS);
    EXPECT_EQ(Arrivals().back().device, gone.pdo());
    EXPECT_EQ(Arrivals().back().location.MinorFunction, IRP_MN_REMOVE_DEVICE);
    auto expected_list = before;
    expected_list.erase(expected_list.begin() + c.removed);
    EXPECT_EQ(Children(), expected_list);
    EXPECT_EQ(BusExtension(bus_filter_).ChildDeviceCount, static_cast<ULONG>(c.children - 1));
    EXPECT_EQ(gone.pdo()->AttachedDevice, nullptr);
    const auto alive = FilterDevices();
    EXPECT_EQ(std::find(alive.begin(), alive.end(), filter), alive.end()) << "deleted";
    EXPECT_EQ(gone.interface_references(), 0);

    ASSERT_EQ(LogSize(), log_before + 1);
    const kernel::SystemLogEntry& entry = kernel::SystemLog().back();
    EXPECT_EQ(entry.code, static_cast<uint32_t>(kDetachedCode));
    EXPECT_EQ(entry.packet.size(), 66u);
    // The width pads with blanks, not zeros: a PDO at 0x81234 is logged as three blanks and 81234.
    // The digits are ASCII, so widening them one by one gives the UTF-16 text.
    const std::string pdo_text = Format("%8lx", (unsigned long)reinterpret_cast<uintptr_t>(gone.pdo()));
    EXPECT_EQ(entry.strings.at(0), std::u16string(pdo_text.begin(), pdo_text.end()));

    ASSERT_EQ(invalidations_.size(), 1u);
    EXPECT_EQ(invalidations_[0].device, pdo_);
    EXPECT_EQ(invalidations_[0].type, BusRelations);

    // The traced count is the one before the removal: with three children the line says 3, while
    // the extension reads 2 afterwards.
    std::vector<std::string> expected = {
        "DeviceFilter " + Hex(filter) + " detached from PDO " + Hex(gone.pdo()) + " (Immediate " +
            Hex(gone.pdo()) + ")",
        Format("ChildDeviceCount = %x ", c.children)};
    // Works on a copy, because the marks are replaced with the addresses of this run. before.at(i)
    // is reached just for a mark that occurs, so the case with one child does not ask for a
    // second.
    for (std::string line : c.walk) {
      for (int i = 0; i < 3; ++i) {
        const std::string mark = "%" + std::to_string(i + 1);
        const auto at = line.find(mark);
        if (at != std::string::npos) line.replace(at, 2, Hex(before.at(i)));
      }
      expected.push_back(line);
    }
    expected.push_back("DeviceFilter called IoInvalidateDeviceRelations() with ** bus PDO " +
                       Hex(pdo_) + " )");
    for (std::string& line : expected) line = "HotpChildDeviceDispatchPnp - " + line + "\n";
    // Picked by routine name, so lines that other routines write at level 4 do not enter the
    // comparison; the order of the matching lines counts.
    const auto seen = LinesOf(lines, "HotpChildDeviceDispatchPnp - ");
    EXPECT_EQ(seen, expected);
  }
}

// A child that is not in its list still leaves: the request goes down and the bus is
// enumerated again; the list and the count stay as they were.
TEST_F(ChildPnpTest, RemovalOfAChildMissingFromTheList) {
  SetLevels(2, 0);
  StandInFunction& first = AddFunction();
  StandInFunction& second = AddFunction();
  Enumerate();
  ChildOf(first).NextChildDevice = nullptr;  // the list lost the second child
  const std::size_t lines = kernel::Transcript().size();
  // The removal also has to survive a failed allocation of its log entry.
  kernel::FailErrorLogAllocations(1, "ferrofilt");
  const Outcome outcome = Pnp(second, IRP_MN_REMOVE_DEVICE);
  EXPECT_EQ(outcome.status, STATUS_SUCCESS);
  EXPECT_EQ(LinesSince(lines),
            std::vector<std::string>{"HotpChildDeviceDispatchPnp - device to be removed not found in list \n"});
  EXPECT_EQ(BusExtension(bus_filter_).ChildDeviceCount, 2u);
  EXPECT_EQ(Arrivals().back().device, second.pdo());
  EXPECT_EQ(invalidations_.size(), 1u);
  EXPECT_EQ(second.pdo()->AttachedDevice, nullptr);
}

// Requests the child filter has no interest in reach the device below exactly as they came;
// the hooked ones arrive with the same parameters and the filter's completion routine.
TEST_F(ChildPnpTest, RequestsReachTheDeviceBelowAsTheyCame) {
  StandInFunction& function = AddFunction({.slot = 1});
  Enumerate();
  PDEVICE_OBJECT filter = FilterOf(function);
  DEVICE_CAPABILITIES caps{};
  const struct {
    const char* name;
    UCHAR minor;
    bool hooked;
  } cases[] = {
      {"query remove", IRP_MN_QUERY_REMOVE_DEVICE, false},
      {"cancel remove", IRP_MN_CANCEL_REMOVE_DEVICE, false},
      {"stop", IRP_MN_STOP_DEVICE, false},
      {"query stop", IRP_MN_QUERY_STOP_DEVICE, false},
      {"cancel stop", IRP_MN_CANCEL_STOP_DEVICE, false},
      {"surprise removal", IRP_MN_SURPRISE_REMOVAL, false},
      {"query id", IRP_MN_QUERY_ID, false},
      {"relations", IRP_MN_QUERY_DEVICE_RELATIONS, false},
      {"requirements", IRP_MN_QUERY_RESOURCE_REQUIREMENTS, false},
      {"start", IRP_MN_START_DEVICE, true},
      {"capabilities", IRP_MN_QUERY_CAPABILITIES, true},
      {"resources", IRP_MN_QUERY_RESOURCES, true},
      {"bus information", IRP_MN_QUERY_BUS_INFORMATION, true},
  };
  // The cases share one filter, which is why IRP_MN_REMOVE_DEVICE is not among them: it would
  // delete the device the later ones are sent to.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IO_STACK_LOCATION sent{};
    const std::size_t from = kernel::IrpTrace().size();
    const Outcome outcome = Send(filter, [&](PIO_STACK_LOCATION location) {
      location->MajorFunction = IRP_MJ_PNP;
      location->MinorFunction = c.minor;
      location->Flags = 0x01;
      location->Parameters.Others.Argument1 = reinterpret_cast<PVOID>(0x11111111);
      location->Parameters.Others.Argument2 = reinterpret_cast<PVOID>(0x22222222);
      location->Parameters.Others.Argument3 = reinterpret_cast<PVOID>(0x33333333);
      location->Parameters.Others.Argument4 = reinterpret_cast<PVOID>(0x44444444);
      if (c.minor == IRP_MN_QUERY_CAPABILITIES) location->Parameters.DeviceCapabilities.Capabilities = &caps;
      if (c.minor == IRP_MN_QUERY_DEVICE_RELATIONS) location->Parameters.QueryDeviceRelations.Type = BusRelations;
      // Copied last, after the real pointer or relation type has replaced a made-up argument, so
      // that it equals what leaves the sender.
      sent = *location;
    });
    EXPECT_TRUE(outcome.completed);
    if (c.minor == IRP_MN_QUERY_BUS_INFORMATION) ExFreePool(reinterpret_cast<PVOID>(outcome.information));

    // The request itself, as the IRP trace shows it: the filter, then the PDO, one IRP.
    const auto& trace = kernel::IrpTrace();
    // Entries may follow these two: the capabilities query makes the filter send a bus-information
    // request of its own.
    ASSERT_GE(trace.size(), from + 2);
    EXPECT_EQ(trace[from].device, filter);
    EXPECT_EQ(trace[from + 1].device, function.pdo());
    EXPECT_EQ(trace[from + 1].irp, trace[from].irp);
    EXPECT_EQ(trace[from + 1].minor, c.minor);

    const Arrival* arrival = nullptr;
    // Matching both IRP and minor function skips the filter's own requests. The loop runs to the
    // end and keeps the last match, since the address of a freed IRP can be used again.
    for (const Arrival& a : Arrivals()) {
      if (a.irp == trace[from].irp && a.location.MinorFunction == c.minor) arrival = &a;
    }
    ASSERT_NE(arrival, nullptr);
    EXPECT_EQ(arrival->location.MajorFunction, IRP_MJ_PNP);
    EXPECT_EQ(arrival->location.Flags, sent.Flags);
    EXPECT_EQ(std::memcmp(&arrival->location.Parameters, &sent.Parameters, sizeof sent.Parameters), 0);
    // Send starts PnP requests with this status; the filter must not change it on the way down.
    EXPECT_EQ(arrival->status_on_arrival, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(arrival->location.CompletionRoutine != nullptr, c.hooked);
  }
}

}  // namespace
}  // namespace hotp_test
