// Finding the root bus's configuration routines through the bus driver's extensions, and the
// requests the filter leaves alone before it gets that far. The walk leaves no trace of its own:
// what it found shows in which routines the scan then calls, and in what the scan did.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bridge_machine.h"
#include "kernel/debugger.h"
#include "kernel/iomgr.h"
#include "kernel/loader.h"
#include "pciapi/pci.h"

namespace bridgetest {
namespace {

// A PDO of some other bus driver. It completes every request with the status it comes with.
NTSTATUS NTAPI OtherBusPnp(PDEVICE_OBJECT, PIRP irp) {
  NTSTATUS status = irp->IoStatus.Status;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS NTAPI OtherBusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_PNP] = OtherBusPnp;
  return STATUS_SUCCESS;
}

// The configuration routines of a made-up root bus: each call is recorded, nothing transferred.
struct ConfigCall {
  bool write = false;
  PVOID context = nullptr;
  ULONG bus = 0, slot = 0, offset = 0, length = 0;
  bool operator==(const ConfigCall&) const = default;
};
std::vector<ConfigCall> made_up_calls;

ULONG NTAPI MadeUpRead(PVOID context, UCHAR bus, ULONG slot, PVOID, ULONG offset, ULONG length) {
  made_up_calls.push_back({false, context, bus, slot, offset, length});
  return 0;
}

ULONG NTAPI MadeUpWrite(PVOID context, UCHAR bus, ULONG slot, PVOID, ULONG offset, ULONG length) {
  made_up_calls.push_back({true, context, bus, slot, offset, length});
  return 0;
}

template <class T>
void Put(void* extension, std::size_t offset, T value) {
  std::memcpy(static_cast<uint8_t*>(extension) + offset, &value, sizeof(value));
}

// The bus driver's extensions as the filter walks them, made up in a foreign PDO: its PDO
// extension, the FDO extension of its bus (a root bus, pointing to itself) and the root's
// configuration interface with the made-up routines.
struct MadeUpChain {
  explicit MadeUpChain(PDEVICE_OBJECT device) : pdo(device) { Complete(); }

  void Complete() {
    void* extension = pdo->DeviceExtension;
    std::memset(extension, 0, kExtensionSize);
    Put<ULONG>(extension, 0x04, 0x69635030);  // "0Pci"
    Put<ULONG>(extension, 0x50, PciMakeSlot(3, 0));
    Put<void*>(extension, 0x58, fdo);
    std::memset(fdo, 0, sizeof(fdo));
    Put<ULONG>(fdo, 0x04, 0x69635031);  // "1Pci"
    Put<void*>(fdo, 0x80, fdo);
    Put<void*>(fdo, 0x8C, &interface);
    interface = {};
    interface.ReadConfig = MadeUpRead;
    interface.WriteConfig = MadeUpWrite;
  }

  static constexpr ULONG kExtensionSize = 0x100;
  PDEVICE_OBJECT pdo;
  alignas(8) uint8_t fdo[0x100];
  PCI_BUS_INTERFACE_STANDARD interface;
};

class RoutinesTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    made_up_calls.clear();
  }

  // A bus filter of the real module above a PDO of another bus driver, whose extension the
  // test fills.
  PDEVICE_OBJECT FilterAboveOtherPdo(PDEVICE_OBJECT* pdo_out = nullptr) {
    PDRIVER_OBJECT other = kernel::CreateBuiltinDriver("otherbus", OtherBusEntry);
    PDEVICE_OBJECT pdo = nullptr;
    EXPECT_EQ(IoCreateDevice(other, MadeUpChain::kExtensionSize, nullptr,
                             FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo),
              STATUS_SUCCESS);
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    EXPECT_EQ(filt_->DriverExtension->AddDevice(filt_, pdo), STATUS_SUCCESS);
    if (pdo_out != nullptr) *pdo_out = pdo;
    return pdo->AttachedDevice;
  }

  // A bridge's list as a bus driver would hand it over: three windows, from pool, naming the
  // bridge at bus/slot.
  static PIO_RESOURCE_REQUIREMENTS_LIST WindowList(INTERFACE_TYPE interface_type, ULONG bus = 0,
                                                   ULONG slot = 0) {
    ULONG bytes = FIELD_OFFSET(IO_RESOURCE_REQUIREMENTS_LIST, List[0].Descriptors) +
                  3 * sizeof(IO_RESOURCE_DESCRIPTOR);
    auto* list = static_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(
        ExAllocatePoolWithTag(PagedPool, bytes, 0x74736554));
    std::memset(list, 0, bytes);
    list->ListSize = bytes;
    list->InterfaceType = interface_type;
    list->BusNumber = bus;
    list->SlotNumber = slot;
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

  // Sends the filter request with `list`; returns the list it came back with (the same one
  // when the filter left it alone, which then has not changed).
  static std::vector<uint8_t> Filter(PDEVICE_OBJECT filter, PIO_RESOURCE_REQUIREMENTS_LIST list,
                                     bool* left_alone) {
    std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(list),
                               reinterpret_cast<uint8_t*>(list) + list->ListSize);
    PIO_RESOURCE_REQUIREMENTS_LIST after = nullptr;
    kernel::SyncResult result = kernel::SendSynchronous(
        filter,
        [&](PIO_STACK_LOCATION stack) {
          stack->MajorFunction = IRP_MJ_PNP;
          stack->MinorFunction = IRP_MN_FILTER_RESOURCE_REQUIREMENTS;
          stack->Parameters.FilterResourceRequirements.IoResourceRequirementList = list;
        },
        STATUS_NOT_SUPPORTED);
    *left_alone = result.status == STATUS_NOT_SUPPORTED && result.information == 0;
    if (*left_alone) {
      EXPECT_EQ(std::memcmp(list, bytes.data(), bytes.size()), 0);
      after = list;
    } else {
      EXPECT_EQ(result.status, STATUS_SUCCESS);
      after = reinterpret_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(result.information);
    }
    std::vector<uint8_t> out(reinterpret_cast<uint8_t*>(after),
                             reinterpret_cast<uint8_t*>(after) + after->ListSize);
    ExFreePool(after);
    return out;
  }

  // Sends the filter request; checks that it came back with the very list it carried, unchanged,
  // and that nothing of the filter's pool stayed.
  static void ExpectLeftAlone(PDEVICE_OBJECT filter, INTERFACE_TYPE interface_type, ULONG bus = 0,
                              ULONG slot = 0) {
    bool left_alone = false;
    Filter(filter, WindowList(interface_type, bus, slot), &left_alone);
    EXPECT_TRUE(left_alone);
    EXPECT_EQ(HotPoolBlocks(), 0u);
  }
};

// Every link of the walk is checked: one that is missing or of the wrong type gives no
// routines, and the request goes on as it came. Each request walks anew, so once the chain is
// whole the routines of the root's interface are the ones the scan calls: a read of the bridge's
// header, at the bus and slot the list names, with a null context.
TEST_F(RoutinesTest, EachLinkOfTheWalkIsCheckedAndTheNextRequestWalksAgain) {
  PDEVICE_OBJECT pdo = nullptr;
  PDEVICE_OBJECT filter = FilterAboveOtherPdo(&pdo);
  MadeUpChain chain(pdo);
  void* extension = pdo->DeviceExtension;

  struct BrokenLink {
    const char* name;
    std::function<void()> breaks;
  };
  const std::vector<BrokenLink> links = {
      {"the PDO's extension is not the bus driver's", [&] { Put<ULONG>(extension, 0x04, 0x69635031); }},
      {"no parent FDO extension", [&] { Put<void*>(extension, 0x58, nullptr); }},
      {"the parent is not an FDO extension", [&] { Put<ULONG>(chain.fdo, 0x04, 0x69635030); }},
      {"no root bus", [&] { Put<void*>(chain.fdo, 0x80, nullptr); }},
      {"the root has no interface", [&] { Put<void*>(chain.fdo, 0x8C, nullptr); }},
      {"no ReadConfig", [&] { chain.interface.ReadConfig = nullptr; }},
      {"no WriteConfig", [&] { chain.interface.WriteConfig = nullptr; }},
  };
  for (const auto& link : links) {
    SCOPED_TRACE(link.name);
    chain.Complete();
    link.breaks();
    ExpectLeftAlone(filter, PCIBus, 2, PciMakeSlot(3, 1));
    EXPECT_TRUE(made_up_calls.empty());
  }

  // A list of another bus is not looked at: had the whole chain been walked for it, the broken
  // one after it would have found the routines cached and read the bridge's header.
  chain.Complete();
  ExpectLeftAlone(filter, Isa, 2, PciMakeSlot(3, 1));
  Put<ULONG>(extension, 0x04, 0);
  ExpectLeftAlone(filter, PCIBus, 2, PciMakeSlot(3, 1));
  EXPECT_TRUE(made_up_calls.empty());

  chain.Complete();
  ExpectLeftAlone(filter, PCIBus, 2, PciMakeSlot(3, 1));  // the made-up read transfers nothing
  const ConfigCall header_read{false, nullptr, 2, PciMakeSlot(3, 1), 0, 64};
  EXPECT_EQ(made_up_calls, (std::vector<ConfigCall>{header_read}));

  // Once found, the routines serve every later request without a walk, even one whose own
  // walk would fail.
  Put<ULONG>(extension, 0x04, 0);
  ExpectLeftAlone(filter, PCIBus, 2, PciMakeSlot(3, 1));
  EXPECT_EQ(made_up_calls, (std::vector<ConfigCall>{header_read, header_read}));
}

// Failed walks store nothing that keeps a later request from finding the PCI bus driver's own
// routines: the first bridge card afterwards gets its windows.
TEST_F(RoutinesTest, APdoOfAnotherBusDriverYieldsNoRoutinesAndABridgeLaterFindsThem) {
  PDEVICE_OBJECT filter = FilterAboveOtherPdo();
  ExpectLeftAlone(filter, PCIBus);
  ExpectLeftAlone(filter, PCIBus);

  BuildDesktop();
  PowerOn();
  Insert(3, Single(Bridge(0xC000, {At(0, Single(Function(0xF001, {Mem(0x400000)})))})));
  EXPECT_EQ(PreferredWindows(After("01:03.0")).memory, 0x400000u);
  EXPECT_EQ(Register(In(MomentOf("01:03.0"), 0xF001), 0x10, 4), 0xFFC00000u);
}

// With the routines found, a bus filter whose PDO is not the PCI bus driver's still gets no
// scan: the chain of bridges above cannot be followed. The bridge its list names, one the bus
// driver has not seen, keeps its function unsized; a PDO whose chain leads to a root is scanned
// behind with the routines found before.
TEST_F(RoutinesTest, OnceFoundTheRoutinesStayAndAForeignPdoStillGetsNoScan) {
  BuildDesktop();
  PowerOn();
  Insert(3, Single(Bridge(0xC000, {At(0, Single(Function(0xF001, {Mem(0x400000)})))})));
  ASSERT_EQ(PreferredWindows(After("01:03.0")).memory, 0x400000u);

  // Not enumerated: nothing tells the bus driver about it.
  machine_.add_device(machine_.root_segment(), 7,
                      Single(NumberedBridge(0xC100, 0, 20, 20, 0,
                                            {At(0, Single(Function(0xF101, {Mem(0x200000)})))})));
  PDEVICE_OBJECT pdo = nullptr;
  PDEVICE_OBJECT filter = FilterAboveOtherPdo(&pdo);
  MadeUpChain chain(pdo);
  Put<ULONG>(pdo->DeviceExtension, 0x04, 0);
  const std::size_t writes_before = machine_.write_log().size();
  ExpectLeftAlone(filter, PCIBus, 0, PciMakeSlot(7, 0));
  EXPECT_EQ(machine_.write_log().size(), writes_before);
  EXPECT_TRUE(BarsUntouched(Now(0xF101)));

  // The root's interface in this chain has no routines: only the cached ones can scan.
  chain.Complete();
  Put<void*>(chain.fdo, 0x8C, nullptr);
  bool left_alone = true;
  auto after = Decode(Filter(filter, WindowList(PCIBus, 0, PciMakeSlot(7, 0)), &left_alone));
  EXPECT_FALSE(left_alone);
  ASSERT_TRUE(after);
  EXPECT_EQ(PreferredWindows(*after), (Windows{0x1000, 0x200000, 0x10}));
  EXPECT_EQ(Register(Now(0xF101), 0x10, 4), 0xFFE00000u);
  EXPECT_TRUE(made_up_calls.empty());
  EXPECT_EQ(HotPoolBlocks(), 0u);
}

// A card in a root-bus slot: the parent FDO extension is the root's own, which points to itself.
// The routines come from it, and the chain ends there with no bridge above (a walk that missed
// the end would run out of records and refuse): the card's window is raised.
TEST_F(RoutinesTest, ABridgeOnTheRootBusFindsThemInTheRootItself) {
  BuildDesktop();
  PowerOn();
  Insert(5, Single(Bridge(0xC000, {At(0, Single(Function(0xF001, {Mem(0x400000)})))})));
  EXPECT_EQ(PreferredWindows(After("00:05.0")).memory, 0x400000u);
  EXPECT_EQ(Register(In(MomentOf("00:05.0"), 0xF001), 0x10, 4), 0xFFC00000u);
}

// The bridge support prints nothing and takes no break point of its own: with both levels at 4
// the only lines and breaks of a filter request are the bus filter's dispatch.
TEST_F(RoutinesTest, TheBridgeSupportPrintsNothingAndTakesNoBreak) {
  *static_cast<ULONG*>(kernel::ModuleVariable("ferrofilt", "HotpTraceLevel")) = 4;
  *static_cast<ULONG*>(kernel::ModuleVariable("ferrofilt", "HotpBreakLevel")) = 4;
  PDEVICE_OBJECT filter = FilterAboveOtherPdo();
  ExpectLeftAlone(filter, PCIBus);  // a walk that fails
  BuildDesktop();
  PowerOn();                        // a walk that succeeds, then a bridge in service
  Insert(3, Single(Bridge(0xC000, {At(0, Single(Bridge(0xB001, {At(0, Single(Function(0xF001, {Io(0x100), Mem(0x200000)})))}))),
                                  At(1, Single(Function(0xF002, {Prefetch(0x400000)})))})));
  ASSERT_EQ(PreferredWindows(After("01:03.0")), (Windows{0x2000, 0x200000, 0x400000}));
  ExpectLeftAlone(filter, PCIBus);  // a chain that cannot be followed

  const std::vector<std::string> bridge_routines = {
      "HotpFindPciConfigRoutines", "HotpPciParentFdoExtension", "HotpScan", "HotpRecordBridgeChain",
      "HotpFindNextBridge", "HotpSizeBars", "HotpAddBar", "HotpBarSize", "HotpAddBridgeRecord",
      "HotpAssignBusNumbers", "HotpRaiseSubordinateBus", "HotpClearBusNumbers",
      "HotpRestoreSubordinateBus", "HotpFilterResourceRequirements", "HotpExpandBridgeRequirements",
      "HotpRaiseMemoryWindow", "HotpIoWindowLength", "HotpCopyRequirements",
      "HotpRequirementsListIsSound", "HotpReadHeader", "HotpWriteBusNumbers",
      "HotpWriteSubordinateBus"};
  for (const auto& line : kernel::Transcript()) {
    for (const auto& routine : bridge_routines) {
      EXPECT_NE(line.text.rfind(routine, 0), 0u) << line.text;
    }
  }
  std::size_t dispatch_breaks = 0;
  for (const auto& taken : kernel::Breaks()) {
    for (const auto& routine : bridge_routines) {
      EXPECT_EQ(taken.routine.find("!" + routine), std::string::npos) << taken.routine;
    }
    if (taken.routine == "ferrofilt!HotpBusDispatchPnp") ++dispatch_breaks;
  }
  EXPECT_GT(dispatch_breaks, 0u);  // the levels took effect
}

}  // namespace
}  // namespace bridgetest
