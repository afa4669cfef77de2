// Enumeration: which PDOs a bus reports, in which order, with which stacks; cards coming and
// going; bus numbers for a bridge found without them.
#include <functional>
#include <map>

#include "pci_bus_fixture.h"

namespace pcibustest {
namespace {

using kernel::pnp::Role;

// Shared ground for the tests here. A test first describes hardware in machine_, then calls
// BootMachine so that the driver finds it, and changes cards afterwards, calling Settle before it
// looks at PDOs or nodes. BuildMachine is optional: bridge_ and behind_ hold default ids until it
// has run, and RescanTest builds a machine of its own without it.
class EnumerationTest : public PciBusTest {
 protected:
  // A host bridge, a two-function NIC on the root bus, and a bridge (buses 1..8) with an
  // adapter in slot 1 and two empty slots.
  void BuildMachine() {
    machine_.add_device(root_segment_, 0x00, Single(Function(0x8086, 0x7190, 0x060000)));
    pcihw::DeviceSpec nic;
    nic.functions.push_back(Function(0x8086, 0x1229, 0x020000, 0x0007));
    // The two functions differ in device id, and the second needs an explicit number. Left at the
    // default it would not show up as 00:02.1.
    nic.functions.push_back(Function(0x8086, 0x1230, 0x020000));
    nic.functions.back().number = 1;
    machine_.add_device(root_segment_, 0x02, nic);
    bridge_ = machine_.add_device(root_segment_, 0x1e, Single(Bridge(0, 1, 8, 0x0007)));
    // The bus behind the bridge is a segment of its own in the model, told apart by this id and
    // not by a bus number. Later calls can therefore add devices there whatever numbers the bridge
    // holds.
    behind_ = *machine_.secondary_segment(bridge_);
    machine_.add_device(behind_, 0x01, Single(Function(0x10b7, 0x9050, 0x020000)));
    // Slot numbers equal device numbers on this bus, so a card put into slot 3 is expected at
    // 01:03.0. Slot 1 is already occupied by the adapter added above.
    machine_.add_slot(1, behind_, 0x01);
    machine_.add_slot(3, behind_, 0x03);
    machine_.add_slot(4, behind_, 0x04);
  }

  // Has the same vendor and device id as the adapter in slot 1, so tests tell the two apart by
  // position. Its command register starts at 0, which means that decoding seen later was turned on
  // by the system.
  static pcihw::Card NicCard() {
    return pcihw::Card{"nic", Single(Function(0x10b7, 0x9050, 0x020000, 0, {{pcihw::BarKind::io, 0x80}}))};
  }

  // The children the root bus's stack reports now, asked for directly.
  std::vector<PDEVICE_OBJECT> ReportedBy(PDEVICE_OBJECT bus_pdo) {
    // The request goes through the stack the bus already has and does not involve the PnP
    // manager's own node tree. What comes back is the bus driver's current list, in the driver's
    // order.
    auto result = SendPnp(bus_pdo, IRP_MN_QUERY_DEVICE_RELATIONS, [](PIO_STACK_LOCATION s) {
      s->Parameters.QueryDeviceRelations.Type = BusRelations;
    });
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and will not compile
    // in a function that returns a vector.
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    std::vector<PDEVICE_OBJECT> children;
    auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(result.information);
    // A successful answer may carry no list at all, which counts here as no children.
    if (relations == nullptr) return children;
    for (ULONG i = 0; i < relations->Count; ++i) {
      children.push_back(relations->Objects[i]);
      // The list comes with a reference on each object, and the receiver has to drop them before
      // freeing the block. Without this a removed PDO would stay referenced and could not go away.
      // The pointers handed back hold no reference, so they are good for comparing, or for use
      // while the device is known to live.
      ObDereferenceObject(relations->Objects[i]);
    }
    ExFreePool(relations);
    return children;
  }

  pcihw::FunctionId bridge_{};
  pcihw::SegmentId behind_{};
};

TEST_F(EnumerationTest, BootBuildsOnePdoPerFunctionWithItsStack) {
  BuildMachine();
  BootMachine();
  // A bridge's children follow it directly, so 01:01.0 comes after 00:1e.0. The empty slots 3 and
  // 4 add no nodes.
  EXPECT_EQ(Tree(), (std::vector<std::string>{"root", "00:00.0", "00:02.0", "00:02.1", "00:1e.0",
                                               "01:01.0"}));
  struct Expected {
    std::string node;
    std::vector<std::pair<std::string, Role>> stack;
  };
  // Stacks are listed from the bottom up, with the PDO at index 0. On a bridge the PCI driver
  // appears twice: as the parent bus's PDO and as the function driver for the bus behind it.
  const std::vector<Expected> stacks = {
      {"root", {{"pci", Role::Pdo}, {"pci", Role::Fdo}}},
      {"00:02.1", {{"pci", Role::Pdo}, {"adapter", Role::Fdo}}},
      {"00:1e.0", {{"pci", Role::Pdo}, {"pci", Role::Fdo}}},
      {"01:01.0", {{"pci", Role::Pdo}, {"adapter", Role::Fdo}}},
  };
  for (const auto& expected : stacks) {
    SCOPED_TRACE(expected.node);
    auto node = kernel::pnp::Node(NodeNamed(expected.node));
    ASSERT_TRUE(node);
    EXPECT_EQ(node->state, kernel::pnp::NodeState::Started);
    // Has to be an ASSERT: the loop below indexes node->stack by the expected length.
    ASSERT_EQ(node->stack.size(), expected.stack.size());
    for (std::size_t i = 0; i < expected.stack.size(); ++i) {
      EXPECT_EQ(node->stack[i].driver, expected.stack[i].first);
      EXPECT_EQ(node->stack[i].role, expected.stack[i].second);
    }
  }
  EXPECT_EQ(pci::FindFunctionPdo(1, 1, 0), kernel::pnp::Node(NodeNamed("01:01.0"))->pdo);
  // Device 2 on bus 1 has neither a slot nor a function, so the lookup by address must give null
  // and not some neighbour.
  EXPECT_EQ(pci::FindFunctionPdo(1, 2, 0), nullptr);
}

TEST_F(EnumerationTest, BusRelationsRepeatEveryChildInDeviceFunctionOrder) {
  BuildMachine();
  BootMachine();
  const std::vector<PDEVICE_OBJECT> expected = {
      pci::FindFunctionPdo(0, 0x00, 0), pci::FindFunctionPdo(0, 0x02, 0),
      pci::FindFunctionPdo(0, 0x02, 1), pci::FindFunctionPdo(0, 0x1e, 0)};
  // Asked twice on purpose. Comparing pointers, not names, shows that the second scan matched the
  // functions to the PDOs it already had.
  EXPECT_EQ(ReportedBy(root_pdo_), expected);
  EXPECT_EQ(ReportedBy(root_pdo_), expected) << "a second enumeration makes no new PDOs";

  // Inserting a card needs no InvalidateRelations call from the test; waiting for the PnP manager
  // to go idle is enough for the new PDO to exist.
  machine_.insert_card(3, NicCard());
  Settle();
  PDEVICE_OBJECT bridge_pdo = pci::FindFunctionPdo(0, 0x1e, 0);
  EXPECT_EQ(ReportedBy(bridge_pdo),
            (std::vector<PDEVICE_OBJECT>{pci::FindFunctionPdo(1, 1, 0), pci::FindFunctionPdo(1, 3, 0)}));
}

TEST_F(EnumerationTest, OnlyFunctionsADeviceReallyHasGetPdos) {
  pcihw::DeviceSpec ignores_function_number = Single(Function(0x1234, 0x0001, 0x020000));
  // This device answers configuration reads at function numbers it does not implement, while its
  // header does not claim several functions. A scan that trusted any answer would report copies of
  // 00:03.0 as further functions.
  ignores_function_number.answers_on_every_function = true;
  machine_.add_device(root_segment_, 0x03, ignores_function_number);
  pcihw::DeviceSpec sparse;
  // Number 2 is left out, so a scan that stopped at the first gap would miss 00:04.3. The device
  // ids follow the numbers: 0x0010, 0x0011 and 0x0013.
  for (uint8_t number : {0, 1, 3}) {
    sparse.functions.push_back(Function(0x1234, 0x0010 + number, 0x020000));
    sparse.functions.back().number = number;
  }
  machine_.add_device(root_segment_, 0x04, sparse);
  BootMachine();
  EXPECT_EQ(Tree(), (std::vector<std::string>{"root", "00:03.0", "00:04.0", "00:04.1", "00:04.3"}));
}

TEST_F(EnumerationTest, PulledCardIsNoLongerReportedAndItsPdoGoesAtItsRemoval) {
  BuildMachine();
  BootMachine();
  machine_.insert_card(3, NicCard());
  Settle();
  // Kept as a bare address for the check after removal. IsLive compares it with the live devices
  // and does not read through it, so it may be asked about a device that has been deleted.
  PDEVICE_OBJECT card = pci::FindFunctionPdo(1, 3, 0);
  ASSERT_NE(card, nullptr);
  EXPECT_NE(NodeNamed("01:03.0"), 0);

  machine_.remove_card(3);
  Settle();
  EXPECT_EQ(pci::FindFunctionPdo(1, 3, 0), nullptr);
  EXPECT_FALSE(IsLive(card)) << "deleted at the REMOVE_DEVICE that followed its absence";
  EXPECT_EQ(NodeNamed("01:03.0"), 0);
  // The change in slot 3 must leave its neighbour on the same bus alone.
  EXPECT_EQ(ReportedBy(pci::FindFunctionPdo(0, 0x1e, 0)),
            std::vector<PDEVICE_OBJECT>{pci::FindFunctionPdo(1, 1, 0)});
}

TEST_F(EnumerationTest, PdoRemovedWhileItsCardIsThereStaysUntilTheCardGoes) {
  BuildMachine();
  BootMachine();
  machine_.insert_card(3, NicCard());
  Settle();
  PDEVICE_OBJECT card = pci::FindFunctionPdo(1, 3, 0);
  // Removes the device in software while the hardware stays in its slot. The next scan still finds
  // the function, so the bus driver has to keep the PDO; deleting it here would leave a present
  // function without one.
  ASSERT_EQ(kernel::pnp::Remove(NodeNamed("01:03.0"), kernel::pnp::RemovalKind::Orderly),
            STATUS_SUCCESS);
  Settle();
  EXPECT_TRUE(IsLive(card));
  EXPECT_EQ(Extension(card)->State, pci::PdoState::Removed);
  // Bits 0 and 1 of the command register enable I/O and memory decoding. Config finds the function
  // through the PDO's extension, so it can be used here only because the PDO is still alive.
  EXPECT_EQ(Config(card, PCI_COMMAND_OFFSET, 2) & 0x3, 0u) << "decoding off after removal";

  // With the card gone the scan no longer finds the function, and the PDO that outlived its first
  // removal is deleted.
  machine_.remove_card(3);
  Settle();
  EXPECT_FALSE(IsLive(card));
  EXPECT_EQ(pci::FindFunctionPdo(1, 3, 0), nullptr);
}

// Each enumeration finds the children that stayed as the same PDOs, makes new ones for the
// functions that are new (even at a position an old one held) and leaves out the ones gone,
// wherever on the bus the change is. The bus behind 00:1e.0 starts with adapters at 01:01,
// 01:03 and 01:05; each case changes the hardware directly and has the bus enumerated again.
struct RescanCase {
  // Becomes the last part of the generated test's name, so it must be unique in the suite and made
  // of letters, digits or underscores.
  const char* name;
  std::function<void(pcihw::Machine&, pcihw::SegmentId)> change;
  std::vector<std::string> reported;  // what the bus reports afterwards
  std::vector<std::string> kept;      // which of the first PDOs are still the ones reported
};

// The vendor is fixed, so the device id alone distinguishes one adapter from another.
pcihw::DeviceSpec Adapter(uint16_t device_id) { return Single(Function(0x10b7, device_id, 0x020000)); }

// Both steps happen before the bus is scanned again, so the driver does not see the position
// empty. It can notice the swap only by comparing what is there with what the old PDO recorded.
void Replace(pcihw::Machine& machine, pcihw::SegmentId bus, uint8_t device, uint16_t device_id) {
  machine.remove_device(bus, device);
  machine.add_device(bus, device, Adapter(device_id));
}

class RescanTest : public EnumerationTest, public ::testing::WithParamInterface<RescanCase> {};

TEST_P(RescanTest, KeepsTheChildrenThatStayedAndOnlyThose) {
  const RescanCase& c = GetParam();
  const pcihw::FunctionId bridge =
      machine_.add_device(root_segment_, 0x1e, Single(Bridge(0, 1, 8, 0x0007)));
  const pcihw::SegmentId behind = *machine_.secondary_segment(bridge);
  // Each adapter gets its device number as its device id, 0x03 at 01:03.0 for example. The
  // replacements use other ids, 0x33 or 0x101 and up, so old and new can be told apart.
  for (uint8_t device : {0x01, 0x03, 0x05}) machine_.add_device(behind, device, Adapter(device));
  BootMachine();
  std::map<std::string, PDEVICE_OBJECT> before;
  for (const char* name : {"01:01.0", "01:03.0", "01:05.0"}) {
    before[name] = kernel::pnp::Node(NodeNamed(name))->pdo;
  }

  c.change(machine_, behind);
  // Altering the model's devices directly, unlike using a slot, is followed by an explicit request
  // to scan the bridge's bus again.
  kernel::pnp::InvalidateRelations(NodeNamed("00:1e.0"));
  Settle();

  std::vector<std::string> reported, kept;
  for (PDEVICE_OBJECT pdo : ReportedBy(pci::FindFunctionPdo(0, 0x1e, 0))) {
    const std::string name = pci::DescribePdo(pdo).value_or("?");
    reported.push_back(name);
    // The count check comes first because operator[] would add a null entry for a name that was
    // not there before, such as 01:04.0.
    if (before.count(name) && before[name] == pdo) kept.push_back(name);
    // Compares the id stored in the extension with the one the hardware gives now. A stale PDO
    // left at 01:03.0 after the swap would hold 0x03 where the register reads 0x33.
    EXPECT_EQ(Extension(pdo)->DeviceId, Config(pdo, PCI_DEVICE_ID_OFFSET, 2))
        << name << " stands for the function there now";
  }
  EXPECT_EQ(reported, c.reported);
  EXPECT_EQ(kept, c.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RescanTest,
    ::testing::Values(
        RescanCase{"NothingChanged", [](pcihw::Machine&, pcihw::SegmentId) {},
                   {"01:01.0", "01:03.0", "01:05.0"}, {"01:01.0", "01:03.0", "01:05.0"}},
        RescanCase{"DeviceAddedBetweenTwo",
                   [](pcihw::Machine& m, pcihw::SegmentId bus) { m.add_device(bus, 0x04, Adapter(4)); },
                   {"01:01.0", "01:03.0", "01:04.0", "01:05.0"}, {"01:01.0", "01:03.0", "01:05.0"}},
        RescanCase{"DeviceAddedBeforeEveryOther",
                   [](pcihw::Machine& m, pcihw::SegmentId bus) { m.add_device(bus, 0x00, Adapter(0)); },
                   {"01:00.0", "01:01.0", "01:03.0", "01:05.0"}, {"01:01.0", "01:03.0", "01:05.0"}},
        RescanCase{"FirstTakenOut",
                   [](pcihw::Machine& m, pcihw::SegmentId bus) { m.remove_device(bus, 0x01); },
                   {"01:03.0", "01:05.0"}, {"01:03.0", "01:05.0"}},
        RescanCase{"MiddleTakenOut",
                   [](pcihw::Machine& m, pcihw::SegmentId bus) { m.remove_device(bus, 0x03); },
                   {"01:01.0", "01:05.0"}, {"01:01.0", "01:05.0"}},
        RescanCase{"MiddleReplacedAtItsPlace",
                   [](pcihw::Machine& m, pcihw::SegmentId bus) { Replace(m, bus, 0x03, 0x33); },
                   {"01:01.0", "01:03.0", "01:05.0"}, {"01:01.0", "01:05.0"}},
        RescanCase{"EveryOneReplacedAndOneMore",
                   [](pcihw::Machine& m, pcihw::SegmentId bus) {
                     // The new ids are 0x101, 0x103 and 0x105. All three positions stay occupied,
                     // yet no old PDO may be reused, so the kept list is empty.
                     for (uint8_t device : {0x01, 0x03, 0x05}) Replace(m, bus, device, 0x100 + device);
                     m.add_device(bus, 0x06, Adapter(6));
                   },
                   {"01:01.0", "01:03.0", "01:05.0", "01:06.0"}, {}},
        RescanCase{"MultiFunctionDeviceAnsweringOnEveryNumber",
                   [](pcihw::Machine& m, pcihw::SegmentId bus) {
                     pcihw::DeviceSpec every = Adapter(2);
                     // Here the header does claim several functions, so the driver has reason to
                     // probe the other numbers, and they answer. Still only 01:02.0 may be
                     // reported.
                     every.functions[0].multifunction = true;
                     every.answers_on_every_function = true;
                     m.add_device(bus, 0x02, every);
                   },
                   {"01:01.0", "01:02.0", "01:03.0", "01:05.0"}, {"01:01.0", "01:03.0", "01:05.0"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Bus numbers of a bridge card put into slot 3 (bus 1), next to a bridge at 01:02.0 that the
// machine numbered, under a parent bridge that forwards buses 1..8.
struct NumberingCase {
  const char* name;
  uint8_t neighbour_secondary, neighbour_subordinate;  // the numbered bridge beside it
  uint8_t card_secondary, card_subordinate;            // what the card comes with
  // Read back from the bridge's registers, not from the driver's extension.
  uint8_t primary, secondary, subordinate;             // what it reads after enumeration
};

class BusNumberTest : public EnumerationTest,
                      public ::testing::WithParamInterface<NumberingCase> {};

TEST_P(BusNumberTest, BridgeFoundWithoutNumbersGetsTheLowestFreeRun) {
  const NumberingCase& c = GetParam();
  BuildMachine();
  pcihw::FunctionSpec neighbour = Bridge(1, c.neighbour_secondary, c.neighbour_subordinate, 0x0007);
  neighbour.bridge->windows = pcihw::BridgeWindows{0x1000, 0x100000, 0x100000};
  machine_.add_device(behind_, 0x02, Single(neighbour));
  BootMachine();
  pcihw::FunctionSpec card_bridge = Bridge(0, c.card_secondary, c.card_subordinate);
  // Gives the new bus something to find: an adapter at device 0, whose node name then shows the
  // number the bus received.
  card_bridge.bridge->devices.push_back({0x00, Single(Function(0x10b7, 0x9051, 0x020000))});
  machine_.insert_card(3, pcihw::Card{"bridge card", Single(card_bridge)});
  Settle();
  PDEVICE_OBJECT card = pci::FindFunctionPdo(1, 3, 0);
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(Config(card, PCI_PRIMARY_BUS_OFFSET, 1), c.primary);
  EXPECT_EQ(Config(card, PCI_SECONDARY_BUS_OFFSET, 1), c.secondary);
  EXPECT_EQ(Config(card, PCI_SUBORDINATE_BUS_OFFSET, 1), c.subordinate);
  char behind[16];
  // The bus number is printed in hex, as in the node names: a secondary of 4 gives "04:00.0".
  std::snprintf(behind, sizeof(behind), "%02x:00.0", c.secondary);
  EXPECT_NE(NodeNamed(behind), 0) << "the bus behind it is enumerated under its new number";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BusNumberTest,
    ::testing::Values(NumberingCase{"FreeRunUpToParentsSubordinate", 2, 3, 0, 0, 1, 4, 8},
                      NumberingCase{"FreeRunEndsBelowACoveredRange", 5, 6, 0, 0, 1, 2, 4},
                      NumberingCase{"GivenNumbersAreKept", 2, 3, 7, 7, 0, 7, 7}),
    [](const auto& info) { return std::string(info.param.name); });

// On the root bus nothing above limits a bridge's run: it takes 32 numbers, and the next bridge
// card the 32 after them. A bridge behind a card is bounded by the card's range.
TEST_F(EnumerationTest, ABridgeNumberedHereTakesAtMost32Buses) {
  BuildMachine();  // 00:1e.0 forwards buses 1..8
  machine_.add_slot(5, root_segment_, 0x05);
  machine_.add_slot(6, root_segment_, 0x06);
  BootMachine();
  pcihw::FunctionSpec card_bridge = Bridge(0, 0, 0);
  pcihw::FunctionSpec inner = Bridge(0, 0, 0);
  // The inner bridge must be complete before it goes into the card, because Single takes its
  // argument by value and later changes would not reach the copy.
  inner.bridge->devices.push_back({0x00, Single(Function(0x10b7, 0x9051, 0x020000))});
  card_bridge.bridge->devices.push_back({0x00, Single(inner)});
  machine_.insert_card(5, pcihw::Card{"two-level card", Single(card_bridge)});
  // Lets the first card take its numbers before the second appears, which fixes which of them gets
  // the lower run.
  Settle();
  machine_.insert_card(6, pcihw::Card{"bridge card", Single(Bridge(0, 0, 0))});
  Settle();

  struct Expected {
    PDEVICE_OBJECT bridge;
    uint8_t primary, secondary, subordinate;
  };
  // Buses up to 8 are taken, so the first card starts at 9 and ends at 9 + 32 - 1 = 40. The inner
  // bridge sits on bus 9 and gets what remains of that range, 10..40. The second card follows with
  // 41..72.
  const Expected expected[] = {
      {pci::FindFunctionPdo(0, 5, 0), 0, 9, 40},
      {pci::FindFunctionPdo(9, 0, 0), 9, 10, 40},
      {pci::FindFunctionPdo(0, 6, 0), 0, 41, 72},
  };
  for (const Expected& e : expected) {
    ASSERT_NE(e.bridge, nullptr);
    EXPECT_EQ(Config(e.bridge, PCI_PRIMARY_BUS_OFFSET, 1), e.primary);
    EXPECT_EQ(Config(e.bridge, PCI_SECONDARY_BUS_OFFSET, 1), e.secondary);
    EXPECT_EQ(Config(e.bridge, PCI_SUBORDINATE_BUS_OFFSET, 1), e.subordinate);
  }
  EXPECT_NE(NodeNamed("0a:00.0"), 0) << "the adapter behind the inner bridge is enumerated";
}

// A bridge that came numbered with its own bus as its secondary one (or a number below it)
// leads to no bus: enumerating "behind" it would find the bus it sits on, the bridge among it,
// again and again.
TEST_F(EnumerationTest, ABridgeWhoseSecondaryBusIsNotAboveItsOwnLeadsToNoBus) {
  BuildMachine();  // 00:1e.0 forwards buses 1..8; slot 3 is device 3 on bus 1
  BootMachine();
  // The numbers are not zero, so the bridge counts as already numbered and is not given a fresh
  // run as Bridge(0, 0, 0) is.
  pcihw::FunctionSpec card_bridge = Bridge(1, 1, 1);
  card_bridge.bridge->devices.push_back({0x00, Single(Function(0x10b7, 0x9051, 0x020000))});
  machine_.insert_card(3, pcihw::Card{"looping bridge", Single(card_bridge)});
  Settle();

  const std::vector<std::string> tree = Tree();
  // Scanning bus 1 a second time through the looping bridge would list both of these again, so the
  // count has to be exactly one.
  for (const char* name : {"01:01.0", "01:03.0"}) {
    EXPECT_EQ(std::count(tree.begin(), tree.end(), name), 1) << name << " is one node";
  }
  const kernel::pnp::NodeId bridge = NodeNamed("01:03.0");
  ASSERT_NE(bridge, 0);
  // The adapter placed behind the bridge must not turn up as a child either.
  EXPECT_TRUE(kernel::pnp::Node(bridge)->children.empty());
}

}  // namespace
}  // namespace pcibustest
