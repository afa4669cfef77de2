// The standard bus interface of a child PDO: what it hands out, transfers at DISPATCH_LEVEL,
// and the references a holder must give back.
#include "pci_bus_fixture.h"

namespace pcibustest {
namespace {

// Boots a simulated machine with one network function at device 0x02, then asks its PDO for the
// bus interface through a PnP query. The tests follow one count, InterfaceReferences: a successful
// query raises it, InterfaceDereference lowers it, and a refused query leaves it alone. Taking it
// below zero, or deleting the PDO while it is above zero, ends in bug check 0xC4, with the first
// parameter telling the two cases apart.
class BusInterfaceTest : public PciBusTest {
 protected:
  void SetUp() override {
    PciBusTest::SetUp();
    machine_.add_device(root_segment_, 0x02, Single(Function(0x8086, 0x1229, 0x020000)));
    // Slot 3 is empty at boot; a test that needs a removable PDO inserts a card there, which then
    // appears as device 0x03.
    machine_.add_slot(3, root_segment_, 0x03);
    BootMachine();
    pdo_ = pci::FindFunctionPdo(0, 0x02, 0);
  }

  // The size is passed apart from the buffer, so a test can claim a size other than that of the
  // structure it supplies.
  kernel::SyncResult Query(PDEVICE_OBJECT pdo, BUS_INTERFACE_STANDARD* out, USHORT size,
                           USHORT version) {
    static const GUID kGuid = KAPI_GUID_BUS_INTERFACE_STANDARD;
    return SendPnp(pdo, IRP_MN_QUERY_INTERFACE, [&](PIO_STACK_LOCATION s) {
      s->Parameters.QueryInterface.InterfaceType = &kGuid;
      s->Parameters.QueryInterface.Size = size;
      s->Parameters.QueryInterface.Version = version;
      s->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(out);
      s->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    });
  }

  PDEVICE_OBJECT pdo_ = nullptr;
};

TEST_F(BusInterfaceTest, TransfersConfigurationBytesAtDispatchLevel) {
  BUS_INTERFACE_STANDARD bus{};
  ASSERT_EQ(Query(pdo_, &bus, sizeof(bus), 1).status, STATUS_SUCCESS);
  EXPECT_EQ(bus.Size, 32);
  EXPECT_EQ(bus.Version, 1);
  EXPECT_EQ(Extension(pdo_)->InterfaceReferences, 1) << "a reference per interface handed out";

  KIRQL previous;
  KeRaiseIrql(DISPATCH_LEVEL, &previous);
  USHORT ids[2] = {};
  ULONG read = bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, ids, 0, 4);
  UCHAR latency = 0x90;
  ULONG written = bus.SetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, &latency,
                                 PCI_LATENCY_TIMER_OFFSET, 1);
  ULONG tail[1] = {};
  // Four bytes from offset 254 would end at 258, so only the bytes at 254 and 255 are transferred.
  ULONG clipped = bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, tail, 254, 4);
  ULONG other_space = bus.GetBusData(bus.Context, PCI_WHICHSPACE_ROM, tail, 0, 4);
  // Results are kept in locals and checked only after the IRQL is back down.
  KeLowerIrql(previous);

  EXPECT_EQ(read, 4u);
  EXPECT_EQ(ids[0], 0x8086);
  EXPECT_EQ(ids[1], 0x1229);
  EXPECT_EQ(written, 1u);
  EXPECT_EQ(Config(pdo_, PCI_LATENCY_TIMER_OFFSET, 1), 0x90u);
  EXPECT_EQ(clipped, 2u) << "the space ends at 256";
  EXPECT_EQ(other_space, 0u);

  bus.InterfaceDereference(bus.Context);
  EXPECT_EQ(Extension(pdo_)->InterfaceReferences, 0);
}

TEST_F(BusInterfaceTest, OtherSizesAndVersionsLeaveTheRequestAsItCame) {
  struct Case {
    USHORT size, version;
  };
  // One wrong size with the accepted version, then the accepted size with the versions on either
  // side of 1.
  for (Case c : {Case{16, 1}, Case{32, 2}, Case{32, 0}}) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " version " << c.version);
    BUS_INTERFACE_STANDARD bus{};
    EXPECT_EQ(Query(pdo_, &bus, c.size, c.version).status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(bus.Context, nullptr);
    EXPECT_EQ(Extension(pdo_)->InterfaceReferences, 0);
  }
}

TEST_F(BusInterfaceTest, DereferencingMoreThanHandedOutIsAVerifierFinding) {
  BUS_INTERFACE_STANDARD bus{};
  ASSERT_EQ(Query(pdo_, &bus, sizeof(bus), 1).status, STATUS_SUCCESS);
  bus.InterfaceDereference(bus.Context);
  try {
    // The count is already back at 0 here, so this call has no reference left to release.
    bus.InterfaceDereference(bus.Context);
    FAIL() << "no bug check";
  } catch (const kernel::BugCheckException& bug) {
    EXPECT_EQ(bug.record().code, 0xC4u);
    EXPECT_EQ(bug.record().parameters[0], 0x1002u);
    EXPECT_EQ(bug.record().parameters[1], reinterpret_cast<uintptr_t>(pdo_));
  }
}

TEST_F(BusInterfaceTest, PdoDeletedWithAReferenceHeldIsAVerifierFinding) {
  machine_.insert_card(3, pcihw::Card{"nic", Single(Function(0x10b7, 0x9050, 0x020000))});
  Settle();
  PDEVICE_OBJECT card = pci::FindFunctionPdo(0, 0x03, 0);
  ASSERT_NE(card, nullptr);
  BUS_INTERFACE_STANDARD bus{};
  ASSERT_EQ(Query(card, &bus, sizeof(bus), 1).status, STATUS_SUCCESS);

  machine_.remove_card(3);  // never given back: the PDO's deletion finds it
  EXPECT_THROW(Settle(), kernel::BugCheckException);
  // EXPECT_THROW discards the exception, so the details are read from the recorded bug check.
  auto bug = kernel::LastBugCheck();
  ASSERT_TRUE(bug);
  EXPECT_EQ(bug->code, 0xC4u);
  EXPECT_EQ(bug->parameters[0], 0x1001u);
  EXPECT_EQ(bug->parameters[1], reinterpret_cast<uintptr_t>(card));
  // One query succeeded on this PDO, so one reference is outstanding.
  EXPECT_EQ(bug->parameters[2], 1u);
}

}  // namespace
}  // namespace pcibustest
