// Finding the root bus's configuration routines through the bus driver's extensions, and the
// requests the filter leaves alone before it gets that far.
#include <cstring>
#include <string>
#include <vector>

#include "bridge_machine.h"
#include "kernel/iomgr.h"
#include "kernel/loader.h"

namespace bridgetest {
namespace {

// A PDO of some other bus driver: its extension is not the PCI bus driver's. It completes
// every request with the status it comes with.
NTSTATUS OtherBusPnp(PDEVICE_OBJECT, PIRP irp) {
  NTSTATUS status = irp->IoStatus.Status;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS OtherBusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_PNP] = OtherBusPnp;
  return STATUS_SUCCESS;
}

class RoutinesTest : public BridgeTest {
 protected:
  // A bus filter of the real module above a PDO of another bus driver.
  PDEVICE_OBJECT FilterAboveOtherPdo() {
    PDRIVER_OBJECT other = kernel::CreateBuiltinDriver("otherbus", OtherBusEntry);
    PDEVICE_OBJECT pdo = nullptr;
    EXPECT_EQ(IoCreateDevice(other, 0x100, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo),
              STATUS_SUCCESS);
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    EXPECT_EQ(filt_->DriverExtension->AddDevice(filt_, pdo), STATUS_SUCCESS);
    return pdo->AttachedDevice;
  }

  // A bridge's list as a bus driver would hand it over: three windows, from pool.
  static PIO_RESOURCE_REQUIREMENTS_LIST WindowList(INTERFACE_TYPE interface_type) {
    ULONG bytes = FIELD_OFFSET(IO_RESOURCE_REQUIREMENTS_LIST, List[0].Descriptors) +
                  3 * sizeof(IO_RESOURCE_DESCRIPTOR);
    auto* list = static_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(
        ExAllocatePoolWithTag(PagedPool, bytes, 0x74736554));
    std::memset(list, 0, bytes);
    list->ListSize = bytes;
    list->InterfaceType = interface_type;
    list->AlternativeLists = 1;
    list->List[0].Version = list->List[0].Revision = 1;
    list->List[0].Count = 3;
    auto* descriptors = reinterpret_cast<PIO_RESOURCE_DESCRIPTOR>(
        reinterpret_cast<uint8_t*>(list) +
        FIELD_OFFSET(IO_RESOURCE_REQUIREMENTS_LIST, List[0].Descriptors));
    for (ULONG i = 0; i < 3; ++i) {
      IO_RESOURCE_DESCRIPTOR& d = descriptors[i];
      d.Type = i == 0 ? CmResourceTypePort : CmResourceTypeMemory;
      d.Flags = i == 2 ? CM_RESOURCE_MEMORY_PREFETCHABLE : 0;
      d.u.Generic.Length = 0x10;
    }
    return list;
  }

  // Sends the filter request; checks that it came back with the very list it carried, unchanged.
  static void ExpectLeftAlone(PDEVICE_OBJECT filter, INTERFACE_TYPE interface_type) {
    PIO_RESOURCE_REQUIREMENTS_LIST list = WindowList(interface_type);
    std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(list),
                               reinterpret_cast<uint8_t*>(list) + list->ListSize);
    kernel::SyncResult result = kernel::SendSynchronous(
        filter,
        [&](PIO_STACK_LOCATION stack) {
          stack->MajorFunction = IRP_MJ_PNP;
          stack->MinorFunction = IRP_MN_FILTER_RESOURCE_REQUIREMENTS;
          stack->Parameters.FilterResourceRequirements.IoResourceRequirementList = list;
        },
        STATUS_NOT_SUPPORTED);
    EXPECT_EQ(result.status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(std::memcmp(list, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(HotPoolBlocks(), 0u);
    ExFreePool(list);
  }
};

TEST_F(RoutinesTest, APdoOfAnotherBusDriverYieldsNoRoutinesAndTheNextRequestWalksAgain) {
  PDEVICE_OBJECT filter = FilterAboveOtherPdo();
  ExpectLeftAlone(filter, PCIBus);
  ExpectLeftAlone(filter, PCIBus);
  EXPECT_EQ(Trace("HotpFindPciConfigRoutines: ").size(), 2u);
  EXPECT_EQ(Trace("HotpFindPciConfigRoutines: ReadConfig").size(), 0u);

  // A list of another bus is not looked at: no walk at all.
  ExpectLeftAlone(filter, Isa);
  EXPECT_EQ(Trace("HotpFindPciConfigRoutines: ").size(), 2u);

  // A bridge of the PCI bus driver finds them, on its first request.
  BuildDesktop();
  PowerOn();
  EXPECT_EQ(Trace("HotpFindPciConfigRoutines: ReadConfig").size(), 1u);
}

// Once found, the routines serve every later request without a walk; a bus filter whose PDO is
// not the PCI bus driver's still gets no scan, since the chain of bridges cannot be followed.
TEST_F(RoutinesTest, OnceFoundTheRoutinesStayAndAForeignPdoStillGetsNoScan) {
  BuildDesktop();
  PowerOn();
  Insert(3, Single(Bridge(0xC000, {At(0, Single(Function(0xF001, {Mem(0x400000)})))})));
  ASSERT_EQ(Trace("HotpFindPciConfigRoutines: ").size(), 1u);
  ASSERT_EQ(Trace("HotpFilterResourceRequirements: list").size(), 1u);

  PDEVICE_OBJECT filter = FilterAboveOtherPdo();
  ExpectLeftAlone(filter, PCIBus);
  EXPECT_EQ(Trace("HotpFindPciConfigRoutines: ").size(), 1u);
  EXPECT_EQ(Trace("HotpRecordBridgeChain: ").size(), 2u);  // record 0 of the card, then refusal
}

// A card in a root-bus slot: the parent FDO extension is the root's own, which points to itself.
TEST_F(RoutinesTest, ABridgeOnTheRootBusFindsThemInTheRootItself) {
  BuildDesktop();
  PowerOn();
  Insert(5, Single(Bridge(0xC000, {At(0, Single(Function(0xF001, {Mem(0x400000)})))})));
  EXPECT_EQ(Trace("HotpFindPciConfigRoutines: ReadConfig").size(), 1u);
  EXPECT_EQ(Trace("HotpRecordBridgeChain: ").size(), 0u);  // no bridge above
  EXPECT_EQ(PreferredWindows(After("00:05.0")).memory, 0x400000u);
}

}  // namespace
}  // namespace bridgetest
