// Capabilities and bus information of child PDOs.
#include "pci_bus_fixture.h"

#include "kernel/pool.h"

namespace pcibustest {
namespace {

// Outstanding blocks with the bus driver's bus-information tag ("PciB").
std::size_t BusInformationBlocks() {
  // Adds up the counts of matching entries, so the result is right even if the tag is listed more
  // than once.
  std::size_t count = 0;
  for (const auto& usage : kernel::OutstandingPool())
    if (usage.tag == 0x42696350) count += usage.count;
  return count;
}

class QueriesTest : public PciBusTest {
 protected:
  // The base SetUp must come first: it boots the kernel, creates the drivers and sets
  // root_segment_, which the lines below use. The machine is then built and booted, so test bodies
  // start with a settled tree.
  void SetUp() override {
    PciBusTest::SetUp();
    machine_.add_device(root_segment_, 0x02, Single(Function(0x8086, 0x1229, 0x020000)));
    auto bridge = machine_.add_device(root_segment_, 0x1e, Single(Bridge(0, 1, 8, 0x0007)));
    auto behind = *machine_.secondary_segment(bridge);
    pcihw::DeviceSpec card;
    card.functions.push_back(Function(0x10b7, 0x9050, 0x020000));
    card.functions.push_back(Function(0x10b7, 0x9051, 0x020000));
    card.functions.back().number = 2;
    machine_.add_device(behind, 0x04, card);
    // Slot number 7 differs from device number 4, so a driver that reported the device number as
    // the slot would be caught.
    machine_.add_slot(7, behind, 0x04);
    BootMachine();
  }

  // The structure is prefilled with values the driver has to replace: a made-up UINumber and D1
  // and D2 set to TRUE. Left at zero, the D1 and D2 checks would pass even if the driver did
  // nothing. It can live on the stack because the request is synchronous.
  DEVICE_CAPABILITIES Capabilities(PDEVICE_OBJECT pdo) {
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof(caps);
    caps.Version = 1;
    caps.UINumber = 0x12345678;
    caps.DeviceD1 = caps.DeviceD2 = TRUE;
    EXPECT_EQ(SendPnp(pdo, IRP_MN_QUERY_CAPABILITIES,
                      [&](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; })
                  .status,
              STATUS_SUCCESS);
    return caps;
  }
};

TEST_F(QueriesTest, CapabilitiesNameTheSlotAndTheAddress) {
  struct Case {
    UCHAR bus, device, function;
    ULONG ui_number;
  };
  // Both functions of the card share slot 7. The root bus device has no slot and must report
  // 0xFFFFFFFF, not the value passed in.
  for (Case c : {Case{1, 4, 0, 7}, Case{1, 4, 2, 7}, Case{0, 2, 0, 0xFFFFFFFF}}) {
    SCOPED_TRACE(testing::Message() << int(c.bus) << ":" << int(c.device) << "." << int(c.function));
    PDEVICE_OBJECT pdo = pci::FindFunctionPdo(c.bus, c.device, c.function);
    ASSERT_NE(pdo, nullptr);
    DEVICE_CAPABILITIES caps = Capabilities(pdo);
    EXPECT_EQ(caps.UINumber, c.ui_number);
    // The device number goes in the high word and the function in the low one, so 01:04.2 gives
    // 0x00040002.
    EXPECT_EQ(caps.Address, (ULONG{c.device} << 16) | c.function);
    EXPECT_FALSE(caps.DeviceD1);
    EXPECT_FALSE(caps.DeviceD2);
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
    EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], PowerDeviceD3);
    EXPECT_EQ(caps.DeviceState[PowerSystemShutdown], PowerDeviceD3);
  }
}

TEST_F(QueriesTest, BusInformationComesFromPoolForTheRequesterToFree) {
  const GUID pci_bus_type = KAPI_GUID_BUS_TYPE_PCI;
  for (UCHAR bus : {UCHAR{0}, UCHAR{1}}) {
    PDEVICE_OBJECT pdo = bus == 0 ? pci::FindFunctionPdo(0, 2, 0) : pci::FindFunctionPdo(1, 4, 0);
    // Starting from zero ties the one block counted after the query to this request, and the zero
    // after ExFreePool shows that it was the block returned.
    ASSERT_EQ(BusInformationBlocks(), 0u);
    auto result = SendPnp(pdo, IRP_MN_QUERY_BUS_INFORMATION);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    auto* info = reinterpret_cast<PPNP_BUS_INFORMATION>(result.information);
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(IsEqualGUID(&info->BusTypeGuid, &pci_bus_type));
    EXPECT_EQ(info->LegacyBusType, PCIBus);
    EXPECT_EQ(info->BusNumber, bus);
    EXPECT_EQ(BusInformationBlocks(), 1u);
    ExFreePool(info);
    EXPECT_EQ(BusInformationBlocks(), 0u);
  }
}

TEST_F(QueriesTest, TargetRelationIsThePdoItself) {
  PDEVICE_OBJECT pdo = pci::FindFunctionPdo(1, 4, 2);
  auto result = SendPnp(pdo, IRP_MN_QUERY_DEVICE_RELATIONS, [](PIO_STACK_LOCATION s) {
    s->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation;
  });
  ASSERT_EQ(result.status, STATUS_SUCCESS);
  auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(result.information);
  ASSERT_EQ(relations->Count, 1u);
  EXPECT_EQ(relations->Objects[0], pdo);
  // The reference has to be dropped while the list still exists, since the pointer is read from
  // it.
  ObDereferenceObject(relations->Objects[0]);
  ExFreePool(relations);
}

}  // namespace
}  // namespace pcibustest
