// Child filters for the children a BusRelations query reports: one per PDO, in the list's order,
// each with its bus interface and an attach entry; nothing for a PDO that has one already.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "child_fixture.h"
#include "kernel/debugger.h"
#include "kernel/errorlog.h"
#include "kernel/faults.h"

namespace hotp_test {
namespace {

using AttachTest = ChildFilterTest;

// Renders the PDO's address in the form expected of the log entry's string: lower-case hex, at
// least eight characters, padded with spaces rather than zeros, so 0x1234000 becomes " 1234000".
// The characters are plain ASCII, which is why copying them one by one into char16_t is enough.
std::u16string PdoText(PDEVICE_OBJECT pdo) {
  const std::string text = Format("%8lx", (unsigned long)reinterpret_cast<uintptr_t>(pdo));
  return std::u16string(text.begin(), text.end());
}

TEST_F(AttachTest, NewChildrenJoinTheTailInTheListsOrderEachWithAnAttachEntry) {
  SetLevels(4, 0);
  // One child is enumerated alone first, so the list already has a head and the three later
  // children must go through the walk to the tail. FirstChildBecomesTheHead covers the empty list.
  StandInFunction& first = AddFunction();
  Enumerate();
  ASSERT_EQ(Children().size(), 1u);

  // Holding pointers here, like the references AddFunction returns, relies on functions_ leaving
  // its elements in place while it grows.
  std::vector<StandInFunction*> added;
  for (int i = 0; i < 3; ++i) added.push_back(&AddFunction());
  // Both marks are taken after the first enumeration, so log entry log_before + i belongs to
  // added[i], and the first child's own entry and trace lines stay out of the comparison.
  const std::size_t log_before = LogSize();
  const std::size_t lines = kernel::Transcript().size();
  const Outcome outcome = Enumerate();
  EXPECT_EQ(outcome.status, STATUS_SUCCESS);

  const auto children = Children();
  ASSERT_EQ(children.size(), 4u);
  EXPECT_EQ(BusExtension(bus_filter_).ChildDeviceCount, 4u);
  EXPECT_EQ(children[0], &ChildOf(first));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    StandInFunction& function = *added[i];
    ChildExtensionView* child = children[i + 1];
    EXPECT_EQ(child, &ChildOf(function));
    EXPECT_EQ(child->Signature, kChildSignature);
    EXPECT_EQ(child->LowerDevice, function.pdo());
    EXPECT_EQ(child->ChildPdo, function.pdo());
    EXPECT_EQ(child->BusExtension, &BusExtension(bus_filter_));
    // Enumerate sends only the BusRelations query. Until the test sends a capabilities or
    // resources query to the child, these fields keep their starting values.
    EXPECT_EQ(child->BusNumber, kNotReported);
    EXPECT_EQ(child->UINumber, kNotReported);
    EXPECT_EQ(child->DeviceFlags, 0u);
    EXPECT_EQ(function.interface_references(), 1);
    PDEVICE_OBJECT filter = FilterOf(function);
    EXPECT_EQ(filter->StackSize, function.pdo()->StackSize + 1);
    EXPECT_EQ(filter->Flags & DO_DEVICE_INITIALIZING, 0u);

    const kernel::SystemLogEntry& entry = kernel::SystemLog().at(log_before + i);
    EXPECT_EQ(entry.code, static_cast<uint32_t>(kAttachedCode));
    EXPECT_EQ(entry.final_status, 0u);
    ASSERT_EQ(entry.strings.size(), 1u);
    EXPECT_EQ(entry.strings[0], PdoText(function.pdo()));
    EXPECT_EQ(entry.packet.size(), 66u);
  }
  EXPECT_EQ(LogSize(), log_before + 3);

  // The walk to the tail is traced step by step.
  const auto& c = children;
  // These lines cover the first new child: the count of all four list entries, the known one
  // included, then the attachment, then a walk that starts at the head c[0] and also ends there,
  // because nothing follows c[0] until c[1] is linked behind it.
  const std::vector<std::string> expected = {
      "HotpAttachDeviceRelations - Relations Count = 4 \n",
      "HotpAttachDeviceRelations - ChildDeviceFilter " + Hex(FilterOf(*added[0])) + " attached to PDO " +
          Hex(added[0]->pdo()) + " (Immediate " + Hex(added[0]->pdo()) + ")\n",
      "HotpAttachDeviceRelations - TrackExtension = " + Hex(c[0]) + " (at the beginning) \n",
      "HotpAttachDeviceRelations - TrackExtension = " + Hex(c[0]) + " and its childdevice = " + Hex(c[1]) + "\n",
  };
  const auto seen = LinesOf(lines, "HotpAttachDeviceRelations");
  ASSERT_GE(seen.size(), expected.size());
  // The ASSERT_GE above keeps begin() + 4 in range. The lines after these four vary with the
  // longer walks of the other two children, so the search below picks out just one step, the one
  // that reaches c[2].
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4), expected);
  EXPECT_NE(std::find(seen.begin(), seen.end(),
                      "HotpAttachDeviceRelations - TrackExtension = " + Hex(c[2]) + " in next child \n"),
            seen.end());
}

TEST_F(AttachTest, FirstChildBecomesTheHead) {
  SetLevels(4, 0);
  StandInFunction& function = AddFunction();
  const std::size_t lines = kernel::Transcript().size();
  Enumerate();
  ChildExtensionView* child = &ChildOf(function);
  EXPECT_EQ(BusExtension(bus_filter_).ChildDevice, child);
  // This prefix also matches "TrackExtension's ChildDevice" but drops the count and attachment
  // lines. With an empty list the walk starts from 0, and the child goes straight into the bus
  // extension.
  const auto seen = LinesOf(lines, "HotpAttachDeviceRelations - TrackExtension");
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "HotpAttachDeviceRelations - TrackExtension = 0 (at the beginning) \n",
                      "HotpAttachDeviceRelations - TrackExtension's ChildDevice = " + Hex(child) +
                          " if it is the head \n"}));
}

// The second enumeration of the same children attaches nothing and logs nothing; each child
// known already gives the line of its kind, an unclassified one none.
TEST_F(AttachTest, SameBusEnumeratedTwiceAddsNothing) {
  SetLevels(4, 0);
  // The command value separates these two: with the PCI I/O and memory enable bits set (0x0003)
  // the function is expected to count as boot time, with 0x0000 as hot-added. For the next two,
  // class 0x06 with subclass 0x00 or 0x04 means a host or a PCI-to-PCI bridge.
  StandInFunction& boot = AddFunction({.command = 0x0003, .slot = 1});
  StandInFunction& hot = AddFunction({.command = 0x0000, .slot = 2});
  StandInFunction& host = AddFunction({.base_class = 0x06, .sub_class = 0x00});
  StandInFunction& bridge = AddFunction({.base_class = 0x06, .sub_class = 0x04, .slot = 3});
  StandInFunction& fresh = AddFunction({.slot = 4});
  Enumerate();
  // The resources query gives these four their kind. No such query goes to fresh, so it stays
  // unclassified, and five known children produce only four lines after the count.
  for (StandInFunction* f : {&boot, &hot, &host, &bridge}) Pnp(*f, IRP_MN_QUERY_RESOURCES);
  // Children() returns extension addresses, so comparing with this copy later proves that the same
  // extensions remain in the same order, not merely the same number of them.
  const auto before = Children();
  const std::size_t log_before = LogSize();
  const std::size_t devices_before = FilterDevices().size();
  const std::size_t lines = kernel::Transcript().size();

  Enumerate();

  EXPECT_EQ(Children(), before);
  EXPECT_EQ(BusExtension(bus_filter_).ChildDeviceCount, 5u);
  EXPECT_EQ(LogSize(), log_before);
  EXPECT_EQ(FilterDevices().size(), devices_before);
  for (StandInFunction* f : {&boot, &hot, &host, &bridge, &fresh}) {
    EXPECT_EQ(f->interface_references(), 1) << "the second interface was given back";
  }
  EXPECT_EQ(LinesOf(lines, "HotpAttachDeviceRelations"),
            (std::vector<std::string>{
                "HotpAttachDeviceRelations - Relations Count = 5 \n",
                "HotpAttachDeviceRelations - Boot time PDO (ignore)\n",
                "HotpAttachDeviceRelations - HotAdd PDO already filtered (ignore)\n",
                "HotpAttachDeviceRelations - Host/PCI PDO already filtered (ignore)\n",
                "HotpAttachDeviceRelations - PCI/PCI PDO already filtered (ignore)\n"}));
}

// The four break points of a known PDO are passed whether or not their lines apply.
TEST_F(AttachTest, KnownPdoPassesFourBreakPoints) {
  AddFunction();
  Enumerate();
  // Trace level 0 with break level 4 silences the lines but keeps the break points, which shows
  // that the two levels work independently.
  SetLevels(0, 4);
  const std::size_t breaks = kernel::Breaks().size();
  Enumerate();
  // The count line's, then the four of the known, unclassified PDO.
  std::size_t taken = 0;
  for (std::size_t i = breaks; i < kernel::Breaks().size(); ++i) {
    taken += kernel::Breaks()[i].routine == "ferrofilt!HotpAttachDeviceRelations";
  }
  EXPECT_EQ(taken, 5u);
}

TEST_F(AttachTest, PdoListedTwiceInOneListGetsOneFilter) {
  StandInFunction& function = AddFunction();
  // AddFunction has already reported this PDO once, so the list now holds the same pointer twice.
  // By the second entry the PDO has its filter and must be treated as known.
  bus_answer_.reported.push_back(function.pdo());
  const std::size_t log_before = LogSize();
  Enumerate();
  EXPECT_EQ(Children().size(), 1u);
  EXPECT_EQ(BusExtension(bus_filter_).ChildDeviceCount, 1u);
  EXPECT_EQ(LogSize(), log_before + 1);
  EXPECT_EQ(function.interface_references(), 1);
  // IoGetAttachedDevice returns the top of the stack, FilterOf the device directly above the PDO.
  // They are equal only if no second filter was stacked on the first.
  EXPECT_EQ(IoGetAttachedDevice(function.pdo()), FilterOf(function));
}

TEST_F(AttachTest, AbsentOrEmptyListCreatesNothing) {
  SetLevels(4, 0);
  bus_answer_.no_list = true;
  std::size_t lines = kernel::Transcript().size();
  Enumerate();
  EXPECT_TRUE(LinesOf(lines, "HotpAttachDeviceRelations").empty());

  bus_answer_.no_list = false;
  // The mark is moved so that the next check sees the second enumeration alone. A missing list
  // gives no line at all, while an empty one still gives its count of 0.
  lines = kernel::Transcript().size();
  Enumerate();
  EXPECT_EQ(LinesOf(lines, "HotpAttachDeviceRelations"),
            std::vector<std::string>{"HotpAttachDeviceRelations - Relations Count = 0 \n"});
  EXPECT_EQ(FilterDevices().size(), 1u) << "the bus filter alone";
  EXPECT_EQ(BusExtension(bus_filter_).ChildDeviceCount, 0u);
}

// A failure costs its own entry only; the next enumeration tries that PDO again.
TEST_F(AttachTest, FailureSkipsOnlyItsEntry) {
  const struct {
    const char* name;
    // The injected kernel faults are spent after one use, but interface_status lasts until the
    // test sets it back before the retry.
    std::function<void(StandInFunction&)> inject;
    const char* line;  // the level-1 line, or "" for none
    bool logged;       // whether the entry that failed was attached and just not logged
  } cases[] = {
      {"device not created",
       [](StandInFunction&) { kernel::FailNext(kernel::Fault::CreateDevice, 1, "ferrofilt"); },
       "HotpAttachDeviceRelations: IoCreateDevice failed c000009a\n", false},
      {"no bus interface",
       [](StandInFunction& f) { f.interface_status = STATUS_NOT_SUPPORTED; }, "", false},
      {"attachment refused",
       [](StandInFunction&) { kernel::FailNext(kernel::Fault::Attach, 1, "ferrofilt"); },
       "HotpAttachDeviceRelations: IoAttachDeviceToDeviceStack from ", false},
      {"no log entry",
       [](StandInFunction&) { kernel::FailErrorLogAllocations(1, "ferrofilt"); }, "", true},
  };
  SetLevels(1, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The failing function must be added before the other one, because a one-shot fault hits the
    // first new entry in the list. Functions from earlier cases stay in the list with their
    // filters, so the checks below compare with counts taken beforehand.
    StandInFunction& failing = AddFunction();
    StandInFunction& other = AddFunction();
    c.inject(failing);
    const std::size_t lines = kernel::Transcript().size();
    const std::size_t log_before = LogSize();
    const std::size_t count_before = BusExtension(bus_filter_).ChildDeviceCount;
    const std::size_t devices_before = FilterDevices().size();

    EXPECT_EQ(Enumerate().status, STATUS_SUCCESS);

    const auto seen = LinesSince(lines);
    if (*c.line == '\0') {
      EXPECT_TRUE(seen.empty());
    } else {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].rfind(c.line, 0), 0u) << seen[0];
    }
    EXPECT_NE(FilterOf(other), nullptr);
    EXPECT_EQ(FilterOf(failing) != nullptr, c.logged);
    EXPECT_EQ(failing.interface_references(), c.logged ? 1 : 0);
    // If only the log entry is refused, both new children join, so the count grows by 2. In the
    // other cases just the second function joins, and it grows by 1.
    EXPECT_EQ(BusExtension(bus_filter_).ChildDeviceCount, count_before + (c.logged ? 2 : 1));
    EXPECT_EQ(FilterDevices().size(), devices_before + (c.logged ? 2 : 1));
    // The growth is 1 in all four cases: the failing function is either not attached or attached
    // without its entry, and the other one is logged normally.
    EXPECT_EQ(LogSize(), log_before + 1);

    failing.interface_status = STATUS_SUCCESS;
    // In the "no log entry" case the PDO already has its filter, so this pass must leave it alone
    // with its single reference. In the other cases it attaches the filter now.
    Enumerate();
    EXPECT_NE(FilterOf(failing), nullptr) << "tried again";
    EXPECT_EQ(failing.interface_references(), 1);
  }
}

TEST_F(AttachTest, ChildFilterHandlesPowerAsTheDeviceBelowDoes) {
  StandInFunction& plain = AddFunction();
  // AddFunction creates its PDOs without extra flags, so this one is created, registered and
  // reported by hand. A child filter must copy DO_POWER_PAGABLE from below, whereas the bus filter
  // leaves it clear.
  PDEVICE_OBJECT pageable_pdo = CreateBusPdo(bus_, DO_POWER_PAGABLE);
  StandInFunction& pageable = functions_.emplace_back(pageable_pdo, FunctionConfig{});
  bus_answer_.reported.push_back(pageable_pdo);
  Enumerate();
  EXPECT_EQ(FilterOf(plain)->Flags & DO_POWER_PAGABLE, 0u);
  EXPECT_EQ(FilterOf(pageable)->Flags & DO_POWER_PAGABLE, static_cast<ULONG>(DO_POWER_PAGABLE));
}

// The interface query goes to the PDO itself; when it pends, the filter waits for it.
TEST_F(AttachTest, PendingInterfaceQueryIsWaitedFor) {
  StandInFunction& slow = AddFunction();
  slow.pend_interface = true;
  Enumerate();
  ASSERT_NE(FilterOf(slow), nullptr);
  EXPECT_EQ(slow.interface_references(), 1);
  Classified({.slot = 2});  // its bus interface works
  // The context is the slow function itself, so the extension holds the interface that the late
  // answer delivered.
  EXPECT_EQ(ChildOf(slow).BusInterface.Context, &slow);

  StandInFunction& refusing = AddFunction();
  refusing.pend_interface = true;
  // STATUS_PENDING passes NT_SUCCESS, so a filter that judged by the dispatch routine's return
  // value alone would attach here although the request ends in failure.
  refusing.interface_status = STATUS_NOT_SUPPORTED;
  Enumerate();
  EXPECT_EQ(FilterOf(refusing), nullptr) << "the final status of the pended request counts";
}

TEST_F(AttachTest, OnlySuccessfulBusRelationsAttach) {
  AddFunction();
  bus_answer_.relations_status = STATUS_INSUFFICIENT_RESOURCES;
  EXPECT_EQ(Enumerate().status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(Children().empty());

  // With the bus answer successful again and the function still unfiltered, only the relation type
  // can keep a child filter from appearing.
  bus_answer_.relations_status = STATUS_SUCCESS;
  for (DEVICE_RELATION_TYPE type : {RemovalRelations, EjectionRelations, TargetDeviceRelation}) {
    SCOPED_TRACE(type);
    const Outcome outcome = Send(bus_filter_, [type](PIO_STACK_LOCATION location) {
      location->MajorFunction = IRP_MJ_PNP;
      location->MinorFunction = IRP_MN_QUERY_DEVICE_RELATIONS;
      location->Parameters.QueryDeviceRelations.Type = type;
    });
    EXPECT_EQ(outcome.status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Arrivals().back().location.CompletionRoutine, nullptr) << "passed down unhooked";
    EXPECT_EQ(Arrivals().back().location.Parameters.QueryDeviceRelations.Type, type);
    EXPECT_TRUE(Children().empty());
  }
}

}  // namespace
}  // namespace hotp_test
