// Requirements, boot configuration and start: what a function and a bridge ask for, and what a
// start programs.
#include "pci_bus_fixture.h"

namespace pcibustest {
namespace {

using pcihw::BarKind;

// The descriptors of an alternative list, reached by byte offset (the declared one-element arrays
// sit inside other arrays).
const IO_RESOURCE_DESCRIPTOR* DescriptorsOf(const IO_RESOURCE_LIST* list) {
  // The cast to bytes makes the offset count bytes; added to a list pointer it would step over
  // whole lists.
  return reinterpret_cast<const IO_RESOURCE_DESCRIPTOR*>(
      reinterpret_cast<const UCHAR*>(list) + offsetof(IO_RESOURCE_LIST, Descriptors));
}
// Lists lie back to back, so the next begins right after this one's last descriptor: 8 + 6 * 32 =
// 200 bytes on for a list of six. The result points at a real list only while fewer than
// AlternativeLists have been passed, so the caller has to keep count.
const IO_RESOURCE_LIST* NextList(const IO_RESOURCE_LIST* list) {
  return reinterpret_cast<const IO_RESOURCE_LIST*>(DescriptorsOf(list) + list->Count);
}
// Reaches the partial descriptors of the first full descriptor, List[0]; Count in the same
// PartialResourceList bounds the index.
const CM_PARTIAL_RESOURCE_DESCRIPTOR* PartialsOf(const CM_RESOURCE_LIST* list) {
  return reinterpret_cast<const CM_PARTIAL_RESOURCE_DESCRIPTOR*>(
      reinterpret_cast<const UCHAR*>(list) +
      offsetof(CM_RESOURCE_LIST, List[0].PartialResourceList.PartialDescriptors));
}

class ResourcesTest : public PciBusTest {
 protected:
  // Sends the query straight to the PDO and hands the returned list to the caller, who frees it
  // with ExFreePool. A bad status is recorded without stopping the test, so callers check the
  // pointer for null before reading through it.
  PIO_RESOURCE_REQUIREMENTS_LIST Requirements(PDEVICE_OBJECT pdo) {
    auto result = SendPnp(pdo, IRP_MN_QUERY_RESOURCE_REQUIREMENTS);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    return reinterpret_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(result.information);
  }
  // Gives back a copy of what the PnP node holds as assigned, so later changes to the node don't
  // show in it. The tests index it by position: BAR order for a function; I/O, memory,
  // prefetchable for a bridge.
  static std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> Assigned(PDEVICE_OBJECT pdo) {
    return kernel::pnp::Node(kernel::pnp::FindNode(pdo))->resources;
  }
};

// Function 0 is there because a device without one is refused; function 2 carries one BAR of each
// kind, and its list is the one examined.
TEST_F(ResourcesTest, FunctionAsksForEachBarWithAnAlternative) {
  pcihw::DeviceSpec device;
  device.functions.push_back(Function(0x1234, 0x0001, 0x020000));
  device.functions.push_back(Function(0x1234, 0x0002, 0x020000, 0,
                                      {{BarKind::io, 0x40},
                                       {BarKind::mem, 0x1000},
                                       {BarKind::mem64, 0x100000},
                                       {BarKind::prefetch, 0x200000}}));
  // A number other than 0 puts something in the function bits of the slot number checked below.
  device.functions.back().number = 2;
  machine_.add_device(root_segment_, 0x05, device);
  BootMachine();

  PIO_RESOURCE_REQUIREMENTS_LIST list = Requirements(pci::FindFunctionPdo(0, 5, 2));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->InterfaceType, PCIBus);
  EXPECT_EQ(list->BusNumber, 0u);
  // The device sits in the low five bits and the function in the three above them: 5 | 2 << 5 =
  // 0x45.
  EXPECT_EQ(list->SlotNumber, 5u | (2u << 5));
  ASSERT_EQ(list->AlternativeLists, 1u);
  // Four BARs, with a preferred and an alternative descriptor for each.
  ASSERT_EQ(list->List[0].Count, 8u);
  // 32 bytes up to the first list, 8 up to its descriptors, then eight descriptors of 32 bytes:
  // 296 in all.
  EXPECT_EQ(list->ListSize, 32u + 8u + 8u * 32u);
  struct Expected {
    UCHAR type;
    USHORT flags;
    ULONG length;
    LONGLONG maximum;
  };
  // The maximum shows how far each kind can be placed: 16-bit ports up to 0xFFFF, 32-bit memory up
  // to 4 GiB - 1, and a 64-bit BAR anywhere, where -1 is all 64 bits set. Rows follow the order of
  // the BARs above.
  const Expected bars[] = {
      {CmResourceTypePort, CM_RESOURCE_PORT_IO | CM_RESOURCE_PORT_16_BIT_DECODE, 0x40, 0xFFFF},
      {CmResourceTypeMemory, CM_RESOURCE_MEMORY_READ_WRITE, 0x1000, 0xFFFFFFFF},
      {CmResourceTypeMemory, CM_RESOURCE_MEMORY_READ_WRITE, 0x100000, -1},
      {CmResourceTypeMemory, CM_RESOURCE_MEMORY_PREFETCHABLE, 0x200000, 0xFFFFFFFF},
  };
  for (int i = 0; i < 4; ++i) {
    for (int n = 0; n < 2; ++n) {
      SCOPED_TRACE(testing::Message() << "BAR " << i << (n ? " alternative" : " preferred"));
      // Pairs are adjacent, preferred first: BAR entry 2 has its descriptors at indexes 4 and 5.
      const IO_RESOURCE_DESCRIPTOR& d = DescriptorsOf(list->List)[2 * i + n];
      EXPECT_EQ(d.Option, (n ? IO_RESOURCE_ALTERNATIVE : 0));
      EXPECT_EQ(d.Type, bars[i].type);
      EXPECT_EQ(d.Flags, bars[i].flags);
      EXPECT_EQ(d.u.Generic.Length, bars[i].length);
      // A BAR decodes a naturally aligned block, so its alignment equals its size.
      EXPECT_EQ(d.u.Generic.Alignment, bars[i].length);
      EXPECT_EQ(d.u.Generic.MinimumAddress.QuadPart, 0);
      EXPECT_EQ(d.u.Generic.MaximumAddress.QuadPart, bars[i].maximum);
    }
  }
  ExFreePool(list);
}

// Compares a bridge present at boot, which asks for the window sizes the firmware gave it, with
// one plugged in later, which has no such windows and asks for the smallest a bridge can decode.
TEST_F(ResourcesTest, BridgeAsksForItsThreeWindows) {
  pcihw::FunctionSpec boot_bridge = Bridge(0, 1, 4, 0x0007);
  // These are sizes in the order I/O, memory, prefetchable; they come back as descriptor lengths
  // below.
  boot_bridge.bridge->windows = pcihw::BridgeWindows{0x2000, 0x800000, 0x400000};
  auto boot_id = machine_.add_device(root_segment_, 0x1d, Single(boot_bridge));
  machine_.add_slot(5, root_segment_, 0x05);
  // Has to come before the boot, and makes this bridge report two alternative lists; the added
  // bridge keeps to one. That exercises the step from one list to the next.
  pci::SetBridgeRequirementLists(boot_id, 2);
  BootMachine();
  // Inserted after the boot, so no firmware windows exist for it.
  machine_.insert_card(5, pcihw::Card{"bridge card", Single(Bridge(0, 0, 0))});
  // The insertion has to be worked through before the table below looks up the new bridge's PDO.
  Settle();

  struct Case {
    const char* name;
    PDEVICE_OBJECT pdo;
    ULONG lists, bus, slot, io, memory, prefetch;
  };
  const Case cases[] = {
      {"boot bridge, firmware windows", pci::FindFunctionPdo(0, 0x1d, 0), 2, 0, 0x1d, 0x2000,
       0x800000, 0x400000},
      {"added bridge, smallest windows", pci::FindFunctionPdo(0, 0x05, 0), 1, 0, 0x05, 0x1000,
       0x100000, 0x100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.pdo, nullptr);
    PIO_RESOURCE_REQUIREMENTS_LIST list = Requirements(c.pdo);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->InterfaceType, PCIBus);
    EXPECT_EQ(list->BusNumber, c.bus);
    EXPECT_EQ(list->SlotNumber, c.slot);
    ASSERT_EQ(list->AlternativeLists, c.lists);
    // One list gives 32 + 200 = 232 bytes, two give 432.
    EXPECT_EQ(list->ListSize, 32u + c.lists * (8u + 6u * 32u));
    const IO_RESOURCE_LIST* alternative = list->List;
    for (ULONG n = 0; n < c.lists; ++n) {
      // Each window preferred, then the same as an alternative.
      ASSERT_EQ(alternative->Count, 6u);
      const IO_RESOURCE_DESCRIPTOR* all = DescriptorsOf(alternative);
      for (int option = 0; option < 2; ++option) {
        SCOPED_TRACE(option == 0 ? "preferred" : "alternative");
        // Kind 0 is I/O, 1 memory and 2 prefetchable memory, with preferred and alternative side
        // by side: the prefetchable alternative is all[5].
        auto window = [&](int kind) -> const IO_RESOURCE_DESCRIPTOR& { return all[kind * 2 + option]; };
        EXPECT_EQ(window(0).Type, CmResourceTypePort);
        EXPECT_EQ(window(0).u.Port.Length, c.io);
        // Window alignment is the bridge's decoding granularity, 4 KiB for I/O and 1 MiB for
        // memory, whatever the length. The boot bridge's 0x2000 bytes of I/O still need just
        // 0x1000 alignment, unlike a BAR.
        EXPECT_EQ(window(0).u.Port.Alignment, 0x1000u);
        EXPECT_EQ(window(1).Type, CmResourceTypeMemory);
        EXPECT_EQ(window(1).Flags, CM_RESOURCE_MEMORY_READ_WRITE);
        EXPECT_EQ(window(1).u.Memory.Length, c.memory);
        EXPECT_EQ(window(1).u.Memory.Alignment, 0x100000u);
        EXPECT_EQ(window(2).Type, CmResourceTypeMemory);
        EXPECT_EQ(window(2).Flags, CM_RESOURCE_MEMORY_PREFETCHABLE);
        EXPECT_EQ(window(2).u.Memory.Length, c.prefetch);
        EXPECT_EQ(window(2).u.Memory.Alignment, 0x100000u);
        for (int kind = 0; kind < 3; ++kind)
          EXPECT_EQ(window(kind).Option, option == 0 ? 0 : IO_RESOURCE_ALTERNATIVE);
      }
      // After the last round this points past the final list, and the loop ends before it is read.
      alternative = NextList(alternative);
    }
    ExFreePool(list);
  }
}

// The root bus's I/O space holds fifteen 4 KiB windows; bridges the firmware gave no I/O window
// take none of it, so any number of them start.
TEST_F(ResourcesTest, BootBridgesTheFirmwareGaveNoIoWindowAskForNoneAndAllStart) {
  // More than fifteen, so if every bridge took even the smallest I/O window, five of the twenty
  // would be left without one.
  constexpr int kBridges = 20;
  for (int i = 0; i < kBridges; ++i) {
    // Device numbers and bus numbers both run from 1 to 20, so no two bridges share either. The
    // command value has memory decoding and bus mastering on and I/O decoding off.
    pcihw::FunctionSpec bridge = Bridge(0, static_cast<uint8_t>(1 + i), static_cast<uint8_t>(1 + i), 0x0006);
    // An I/O size of 0 stands for no I/O window.
    bridge.bridge->windows = pcihw::BridgeWindows{0, 0x100000, 0x100000};
    machine_.add_device(root_segment_, static_cast<uint8_t>(1 + i), Single(bridge));
  }
  BootMachine();

  // One bridge's list is enough here, as all twenty are built alike; the loop further down checks
  // the outcome for each.
  PIO_RESOURCE_REQUIREMENTS_LIST list = Requirements(pci::FindFunctionPdo(0, 1, 0));
  ASSERT_NE(list, nullptr);
  const IO_RESOURCE_LIST* alternative = list->List;
  ASSERT_EQ(alternative->Count, 4u) << "the memory and prefetchable windows, each with an alternative";
  for (ULONG d = 0; d < alternative->Count; ++d)
    EXPECT_EQ(DescriptorsOf(alternative)[d].Type, CmResourceTypeMemory) << d;
  ExFreePool(list);

  for (int i = 0; i < kBridges; ++i) {
    SCOPED_TRACE(i);
    PDEVICE_OBJECT pdo = pci::FindFunctionPdo(0, static_cast<UCHAR>(1 + i), 0);
    ASSERT_NE(pdo, nullptr);
    const auto node = kernel::pnp::Node(kernel::pnp::FindNode(pdo));
    EXPECT_EQ(node->state, kernel::pnp::NodeState::Started);
    EXPECT_EQ(node->problem, kernel::pnp::problem::None);
    for (const CM_PARTIAL_RESOURCE_DESCRIPTOR& given : node->resources)
      EXPECT_NE(given.Type, CmResourceTypePort);
  }
}

// Three devices cover the cases: a function with both I/O and memory, one with a single 64-bit
// memory BAR, and a bridge. The addresses are whatever was assigned, so the registers are compared
// with the node's resources and not with fixed numbers.
TEST_F(ResourcesTest, StartProgramsBarsAndTurnsOnTheDecodingTheyNeed) {
  // Bus Master is set beforehand so the test can tell adding the decoding bits from overwriting
  // the Command register.
  machine_.add_device(root_segment_, 0x02,
                      Single(Function(0x8086, 0x1229, 0x020000, PCI_ENABLE_BUS_MASTER,
                                      {{BarKind::io, 0x40}, {BarKind::mem, 0x1000}})));
  // Command starts at 0, so any bit seen after the start was put there by it.
  machine_.add_device(root_segment_, 0x03,
                      Single(Function(0x8086, 0x1230, 0x020000, 0, {{BarKind::mem64, 0x4000}})));
  pcihw::FunctionSpec bridge = Bridge(0, 1, 1, 0x0004);
  bridge.bridge->windows = pcihw::BridgeWindows{0x1000, 0x100000, 0x100000};
  machine_.add_device(root_segment_, 0x1e, Single(bridge));
  BootMachine();

  PDEVICE_OBJECT both = pci::FindFunctionPdo(0, 2, 0);
  auto assigned = Assigned(both);
  ASSERT_EQ(assigned.size(), 2u);
  // The low bits of a BAR describe its type and are no part of the address: two bits for I/O, four
  // for memory.
  EXPECT_EQ(Config(both, 0x10, 4) & ~0x3u, assigned[0].u.Port.Start.u.LowPart);
  EXPECT_EQ(Config(both, 0x14, 4) & ~0xFu, assigned[1].u.Memory.Start.u.LowPart);
  // I/O 1 + memory 2 + Bus Master 4.
  EXPECT_EQ(Config(both, PCI_COMMAND_OFFSET, 2), 0x0007u) << "Bus Master kept, both kinds on";

  PDEVICE_OBJECT memory_only = pci::FindFunctionPdo(0, 3, 0);
  auto memory = Assigned(memory_only);
  ASSERT_EQ(memory.size(), 1u);
  EXPECT_EQ(Config(memory_only, 0x10, 4) & ~0xFu, memory[0].u.Memory.Start.u.LowPart);
  // A 64-bit BAR takes two registers; the second holds the upper half of the address.
  EXPECT_EQ(Config(memory_only, 0x14, 4), memory[0].u.Memory.Start.u.HighPart);
  // Memory decoding alone: there is no I/O BAR to need bit 0, and Bus Master was not set before.
  EXPECT_EQ(Config(memory_only, PCI_COMMAND_OFFSET, 2), 0x0002u);

  // What was programmed is the boot configuration a later query sees.
  auto result = SendPnp(both, IRP_MN_QUERY_RESOURCES);
  ASSERT_EQ(result.status, STATUS_SUCCESS);
  auto* boot = reinterpret_cast<PCM_RESOURCE_LIST>(result.information);
  ASSERT_NE(boot, nullptr);
  ASSERT_EQ(boot->List[0].PartialResourceList.Count, 2u);
  EXPECT_EQ(PartialsOf(boot)[0].u.Port.Start.QuadPart, assigned[0].u.Port.Start.QuadPart);
  EXPECT_EQ(PartialsOf(boot)[1].u.Memory.Length, 0x1000u);
  ExFreePool(boot);

  PDEVICE_OBJECT bridge_pdo = pci::FindFunctionPdo(0, 0x1e, 0);
  auto windows = Assigned(bridge_pdo);
  // One resource per window, in the order I/O, memory, prefetchable, which the indexes below rely
  // on.
  ASSERT_EQ(windows.size(), 3u);
  ULONG io = windows[0].u.Port.Start.u.LowPart;
  // The upper four bits of the I/O base and limit registers hold address bits 15 to 12. A 4 KiB
  // window at 0x3000 ends at 0x3FFF, so base and limit both read 0x30; the limit names the last
  // block included.
  EXPECT_EQ(Config(bridge_pdo, PCI_IO_BASE_OFFSET, 1), (io >> 8) & 0xF0);
  EXPECT_EQ(Config(bridge_pdo, PCI_IO_LIMIT_OFFSET, 1), ((io + 0xFFF) >> 8) & 0xF0);
  ULONG mem = windows[1].u.Memory.Start.u.LowPart;
  // Memory base and limit hold address bits 31 to 20 in their upper twelve bits. A 1 MiB window at
  // 0xFEB00000 ends at 0xFEBFFFFF, and both registers read 0xFEB0.
  EXPECT_EQ(Config(bridge_pdo, PCI_MEMORY_BASE_OFFSET, 2), (mem >> 16) & 0xFFF0);
  EXPECT_EQ(Config(bridge_pdo, PCI_MEMORY_LIMIT_OFFSET, 2), ((mem + 0xFFFFF) >> 16) & 0xFFF0);
  ULONG pf = windows[2].u.Memory.Start.u.LowPart;
  // The low four bits are masked off because they tell the width of the prefetchable window's
  // addressing.
  EXPECT_EQ(Config(bridge_pdo, PCI_PREFETCH_BASE_OFFSET, 2) & 0xFFF0, (pf >> 16) & 0xFFF0);
  // Began as 0x0004; the start added I/O and memory decoding.
  EXPECT_EQ(Config(bridge_pdo, PCI_COMMAND_OFFSET, 2), 0x0007u);
}

// The boot configuration is reported from what the function decodes at the time of the query, so
// stopping the device is enough to empty it.
TEST_F(ResourcesTest, FunctionNotDecodingHasNoBootConfiguration) {
  machine_.add_device(root_segment_, 0x02,
                      Single(Function(0x8086, 0x1229, 0x020000, 0, {{BarKind::mem, 0x1000}})));
  BootMachine();
  PDEVICE_OBJECT pdo = pci::FindFunctionPdo(0, 2, 0);
  ASSERT_EQ(SendPnp(pdo, IRP_MN_STOP_DEVICE).status, STATUS_SUCCESS);
  EXPECT_EQ(Config(pdo, PCI_COMMAND_OFFSET, 2) & 0x3, 0u) << "a stop turns decoding off";
  auto result = SendPnp(pdo, IRP_MN_QUERY_RESOURCES);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  // Having nothing to report is a success with a null list, so there is nothing to free.
  EXPECT_EQ(result.information, 0u);
}

}  // namespace
}  // namespace pcibustest
