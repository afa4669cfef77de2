// A child's resources: its boot configuration (what it decodes now), its requirements (its BARs,
// or a bridge's three windows), and programming what it was given at start.
#include <type_traits>

#include "internal.h"

namespace pci {
namespace {

constexpr ULONG kIoWindowGranule = 0x1000;
constexpr ULONG kMemoryWindowGranule = 0x100000;
constexpr ULONGLONG kIoSpaceEnd = 0xFFFF;
constexpr ULONGLONG kMemory32End = 0xFFFFFFFF;
constexpr ULONGLONG kMemory64End = 0xFFFFFFFFFFFFFFFFull;

bool IsIo(BarKind kind) { return kind == BarKind::Io; }
bool IsWide(BarKind kind) { return kind == BarKind::Memory64 || kind == BarKind::Prefetch64; }
bool IsPrefetchable(BarKind kind) {
  return kind == BarKind::Prefetch || kind == BarKind::Prefetch64;
}

ULONG BarCount(const PciPdoExtension* pdo) {
  ULONG count = 0;
  while (count < PCI_TYPE0_ADDRESSES && pdo->Bars[count].Kind != BarKind::None) ++count;
  return count;
}

ULONG BarOffset(const PciBar& bar) { return PCI_BASE_ADDRESSES_OFFSET + bar.Index * 4u; }

// Where a BAR points now.
ULONGLONG BarBase(const PciPdoExtension* pdo, const PciBar& bar) {
  ULONG low = 0, high = 0;
  ReadConfig(pdo, &low, BarOffset(bar), 4);
  if (IsWide(bar.Kind)) ReadConfig(pdo, &high, BarOffset(bar) + 4, 4);
  ULONGLONG mask = IsIo(bar.Kind) ? PCI_ADDRESS_IO_ADDRESS_MASK : PCI_ADDRESS_MEMORY_ADDRESS_MASK;
  return (static_cast<ULONGLONG>(high) << 32 | low) & (mask | 0xFFFFFFFF00000000ull);
}

void WriteBarBase(const PciPdoExtension* pdo, const PciBar& bar, ULONGLONG base) {
  ULONG low = static_cast<ULONG>(base), high = static_cast<ULONG>(base >> 32);
  WriteConfig(pdo, &low, BarOffset(bar), 4);
  if (IsWide(bar.Kind)) WriteConfig(pdo, &high, BarOffset(bar) + 4, 4);
}

// ---- Bridge windows -------------------------------------------------------------------------
enum WindowKind { kIoWindow, kMemoryWindow, kPrefetchWindow, kWindowCount };

struct Window {
  ULONGLONG base;
  ULONGLONG limit;  // inclusive
  bool Open() const { return limit > base; }
  ULONG Length() const { return static_cast<ULONG>(limit - base + 1); }
};

Window ReadWindow(const PciPdoExtension* bridge, WindowKind kind) {
  PCI_COMMON_HEADER header;
  RtlZeroMemory(&header, sizeof(header));
  ReadConfig(bridge, &header, 0, PCI_COMMON_HDR_LENGTH);
  const auto& type1 = header.u.type1;
  Window window{0, 0};
  switch (kind) {
    case kIoWindow:
      window.base = static_cast<ULONGLONG>(type1.IOBase & 0xF0) << 8;
      window.limit = (static_cast<ULONGLONG>(type1.IOLimit & 0xF0) << 8) | 0xFFF;
      if ((type1.IOBase & 0x0F) == 0x01) {  // 32-bit I/O addressing
        window.base |= static_cast<ULONGLONG>(type1.IOBaseUpper16) << 16;
        window.limit |= static_cast<ULONGLONG>(type1.IOLimitUpper16) << 16;
      }
      break;
    case kMemoryWindow:
      window.base = static_cast<ULONGLONG>(type1.MemoryBase & 0xFFF0) << 16;
      window.limit = (static_cast<ULONGLONG>(type1.MemoryLimit & 0xFFF0) << 16) | 0xFFFFF;
      break;
    case kPrefetchWindow:
      window.base = static_cast<ULONGLONG>(type1.PrefetchBase & 0xFFF0) << 16;
      window.limit = (static_cast<ULONGLONG>(type1.PrefetchLimit & 0xFFF0) << 16) | 0xFFFFF;
      if ((type1.PrefetchBase & 0x0F) == 0x01) {  // 64-bit prefetchable addressing
        window.base |= static_cast<ULONGLONG>(type1.PrefetchBaseUpper32) << 32;
        window.limit |= static_cast<ULONGLONG>(type1.PrefetchLimitUpper32) << 32;
      }
      break;
    default:
      break;
  }
  return window;
}

// Programs a window; a null window is closed (base above limit).
void WriteWindow(const PciPdoExtension* bridge, WindowKind kind, const Window* window) {
  switch (kind) {
    case kIoWindow: {
      UCHAR base = window ? static_cast<UCHAR>((window->base >> 8) & 0xF0) : 0xF0;
      UCHAR limit = window ? static_cast<UCHAR>((window->limit >> 8) & 0xF0) : 0x00;
      WriteConfig(bridge, &base, PCI_IO_BASE_OFFSET, 1);
      WriteConfig(bridge, &limit, PCI_IO_LIMIT_OFFSET, 1);
      USHORT base_upper = window ? static_cast<USHORT>(window->base >> 16) : 0;
      USHORT limit_upper = window ? static_cast<USHORT>(window->limit >> 16) : 0;
      WriteConfig(bridge, &base_upper, PCI_IO_BASE_UPPER_OFFSET, 2);
      WriteConfig(bridge, &limit_upper, PCI_IO_LIMIT_UPPER_OFFSET, 2);
      break;
    }
    case kMemoryWindow:
    case kPrefetchWindow: {
      bool prefetch = kind == kPrefetchWindow;
      USHORT base = window ? static_cast<USHORT>((window->base >> 16) & 0xFFF0) : 0xFFF0;
      USHORT limit = window ? static_cast<USHORT>((window->limit >> 16) & 0xFFF0) : 0x0000;
      WriteConfig(bridge, &base, prefetch ? PCI_PREFETCH_BASE_OFFSET : PCI_MEMORY_BASE_OFFSET, 2);
      WriteConfig(bridge, &limit, prefetch ? PCI_PREFETCH_LIMIT_OFFSET : PCI_MEMORY_LIMIT_OFFSET,
                  2);
      if (prefetch) {
        ULONG base_upper = window ? static_cast<ULONG>(window->base >> 32) : 0;
        ULONG limit_upper = window ? static_cast<ULONG>(window->limit >> 32) : 0;
        WriteConfig(bridge, &base_upper, PCI_PREFETCH_BASE_UPPER_OFFSET, 4);
        WriteConfig(bridge, &limit_upper, PCI_PREFETCH_LIMIT_UPPER_OFFSET, 4);
      }
      break;
    }
    default:
      break;
  }
}

// A window counts as set up once this driver has programmed it at a start, the bridge decodes
// its kind and the window is open. (The firmware's windows of a bridge present at boot are
// known only by their sizes; where they lie is assigned like any other resource.)
bool WindowInService(const PciPdoExtension* bridge, WindowKind kind, USHORT command) {
  USHORT decode = kind == kIoWindow ? PCI_ENABLE_IO_SPACE : PCI_ENABLE_MEMORY_SPACE;
  return bridge->WindowsProgrammed && (command & decode) != 0 && ReadWindow(bridge, kind).Open();
}

// The length a bridge asks for a window: what it forwards now once set up; for a bridge
// present at boot the size its firmware gave (0: the firmware gave it none, and it asks for
// none); otherwise (a bridge just added) the smallest a bridge can forward, for the drivers
// above to enlarge.
ULONG WindowLength(const PciPdoExtension* bridge, WindowKind kind, USHORT command, ULONG granule) {
  ULONG length = 0;
  if (WindowInService(bridge, kind, command)) {
    length = ReadWindow(bridge, kind).Length();
  } else if (bridge->FoundDecoding) {
    if (auto firmware = hw::WindowsOf(bridge->Function)) {
      length = kind == kIoWindow       ? firmware->io
               : kind == kMemoryWindow ? firmware->memory
                                       : firmware->prefetch;
      if (length == 0) return 0;
    }
  }
  // Windows come in whole granules.
  length = (length + granule - 1) / granule * granule;
  return length > granule ? length : granule;
}

UCHAR WindowType(WindowKind kind) {
  return kind == kIoWindow ? CmResourceTypePort : CmResourceTypeMemory;
}

// A bridge's windows carry no window-decode flag: the drivers above tell the memory window from
// the prefetchable one by Flags being exactly read-write or having the prefetchable bit, and the
// PnP manager takes every resource of a bridge that names no window as one of its windows (a
// bridge asks for nothing else).
USHORT WindowFlags(WindowKind kind) {
  switch (kind) {
    case kIoWindow:
      return CM_RESOURCE_PORT_IO;
    case kPrefetchWindow:
      return CM_RESOURCE_MEMORY_PREFETCHABLE;
    default:
      return CM_RESOURCE_MEMORY_READ_WRITE;
  }
}

// ---- Variable-length lists ------------------------------------------------------------------
// The descriptors that follow a list's fixed part, reached by byte offset: the declared arrays of
// one element sit inside other arrays, where indexing past their first element is undefined.
template <typename Descriptor, typename List>
Descriptor* DescriptorsAfter(List* list, ULONG offset) {
  using Byte = std::conditional_t<std::is_const_v<List>, const UCHAR, UCHAR>;
  return reinterpret_cast<Descriptor*>(reinterpret_cast<Byte*>(list) + offset);
}

// ---- Boot configuration ---------------------------------------------------------------------
ULONG ResourceListBytes(ULONG descriptors) {
  return FIELD_OFFSET(CM_RESOURCE_LIST, List[0].PartialResourceList.PartialDescriptors) +
         descriptors * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
}

void FillPartial(CM_PARTIAL_RESOURCE_DESCRIPTOR* descriptor, UCHAR type, USHORT flags,
                 ULONGLONG start, ULONG length) {
  RtlZeroMemory(descriptor, sizeof(*descriptor));
  descriptor->Type = type;
  descriptor->ShareDisposition = CmResourceShareDeviceExclusive;
  descriptor->Flags = flags;
  descriptor->u.Generic.Start.QuadPart = static_cast<LONGLONG>(start);
  descriptor->u.Generic.Length = length;
}

USHORT BarFlags(BarKind kind) {
  if (IsIo(kind)) return CM_RESOURCE_PORT_IO | CM_RESOURCE_PORT_16_BIT_DECODE;
  return IsPrefetchable(kind) ? CM_RESOURCE_MEMORY_PREFETCHABLE : CM_RESOURCE_MEMORY_READ_WRITE;
}

// ---- Requirements ---------------------------------------------------------------------------
void FillRequirement(IO_RESOURCE_DESCRIPTOR* descriptor, UCHAR option, UCHAR type, USHORT flags,
                     ULONG length, ULONG alignment, ULONGLONG maximum) {
  RtlZeroMemory(descriptor, sizeof(*descriptor));
  descriptor->Option = option;
  descriptor->Type = type;
  descriptor->ShareDisposition = CmResourceShareDeviceExclusive;
  descriptor->Flags = flags;
  descriptor->u.Generic.Length = length;
  descriptor->u.Generic.Alignment = alignment;
  descriptor->u.Generic.MinimumAddress.QuadPart = 0;
  descriptor->u.Generic.MaximumAddress.QuadPart = static_cast<LONGLONG>(maximum);
}

ULONG RequirementsBytes(ULONG lists, ULONG descriptors_per_list) {
  ULONG list_bytes = FIELD_OFFSET(IO_RESOURCE_LIST, Descriptors) +
                     descriptors_per_list * sizeof(IO_RESOURCE_DESCRIPTOR);
  return FIELD_OFFSET(IO_RESOURCE_REQUIREMENTS_LIST, List) + lists * list_bytes;
}

}  // namespace

NTSTATUS QueryResources(PciPdoExtension* pdo, PCM_RESOURCE_LIST* result) {
  *result = nullptr;
  if (!hw::IsPresent(pdo->Function)) return STATUS_NO_SUCH_DEVICE;
  USHORT command = ReadConfigWord(pdo, PCI_COMMAND_OFFSET);

  CM_PARTIAL_RESOURCE_DESCRIPTOR found[PCI_TYPE0_ADDRESSES + kWindowCount];
  ULONG count = 0;
  if (pdo->IsBridge) {
    for (int kind = 0; kind < kWindowCount; ++kind) {
      auto window_kind = static_cast<WindowKind>(kind);
      if (!WindowInService(pdo, window_kind, command)) continue;
      Window window = ReadWindow(pdo, window_kind);
      FillPartial(&found[count++], WindowType(window_kind), WindowFlags(window_kind), window.base,
                  window.Length());
    }
  } else {
    for (ULONG i = 0; i < BarCount(pdo); ++i) {
      const PciBar& bar = pdo->Bars[i];
      USHORT decode = IsIo(bar.Kind) ? PCI_ENABLE_IO_SPACE : PCI_ENABLE_MEMORY_SPACE;
      if ((command & decode) == 0) continue;
      ULONGLONG base = BarBase(pdo, bar);
      if (base == 0) continue;  // decoding on, but never given an address
      FillPartial(&found[count++], IsIo(bar.Kind) ? CmResourceTypePort : CmResourceTypeMemory,
                  BarFlags(bar.Kind), base, bar.Size);
    }
  }
  if (count == 0) return STATUS_SUCCESS;

  auto* list = static_cast<PCM_RESOURCE_LIST>(
      ExAllocatePoolWithTag(PagedPool, ResourceListBytes(count), kResourcesTag));
  if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  list->Count = 1;
  CM_FULL_RESOURCE_DESCRIPTOR& full = list->List[0];
  full.InterfaceType = PCIBus;
  full.BusNumber = BusNumberOf(pdo);
  full.PartialResourceList.Version = 1;
  full.PartialResourceList.Revision = 1;
  full.PartialResourceList.Count = count;
  auto* partials = DescriptorsAfter<CM_PARTIAL_RESOURCE_DESCRIPTOR>(list, ResourceListBytes(0));
  for (ULONG i = 0; i < count; ++i) partials[i] = found[i];
  *result = list;
  return STATUS_SUCCESS;
}

NTSTATUS QueryRequirements(PciPdoExtension* pdo, PIO_RESOURCE_REQUIREMENTS_LIST* result) {
  *result = nullptr;
  if (!hw::IsPresent(pdo->Function)) return STATUS_NO_SUCH_DEVICE;

  IO_RESOURCE_DESCRIPTOR descriptors[PCI_TYPE0_ADDRESSES * 2];
  ULONG count = 0;
  ULONG lists = 1;
  if (pdo->IsBridge) {
    USHORT command = ReadConfigWord(pdo, PCI_COMMAND_OFFSET);
    for (int kind = 0; kind < kWindowCount; ++kind) {
      auto window_kind = static_cast<WindowKind>(kind);
      ULONG granule = window_kind == kIoWindow ? kIoWindowGranule : kMemoryWindowGranule;
      ULONG length = WindowLength(pdo, window_kind, command, granule);
      if (length == 0) continue;
      ULONGLONG maximum = window_kind == kIoWindow ? kIoSpaceEnd : kMemory32End;
      // Each window is asked for as preferred, then as an alternative of the same length: a
      // driver above that enlarges the preferred one leaves the allocator this to fall back on.
      for (UCHAR option : {UCHAR{0}, UCHAR{IO_RESOURCE_ALTERNATIVE}})
        FillRequirement(&descriptors[count++], option, WindowType(window_kind),
                        WindowFlags(window_kind), length, granule, maximum);
    }
    lists = pdo->RequirementLists > 0 ? pdo->RequirementLists : 1;
  } else {
    for (ULONG i = 0; i < BarCount(pdo); ++i) {
      const PciBar& bar = pdo->Bars[i];
      UCHAR type = IsIo(bar.Kind) ? CmResourceTypePort : CmResourceTypeMemory;
      ULONGLONG maximum = IsIo(bar.Kind) ? kIoSpaceEnd : IsWide(bar.Kind) ? kMemory64End
                                                                          : kMemory32End;
      FillRequirement(&descriptors[count++], 0, type, BarFlags(bar.Kind), bar.Size, bar.Size,
                      maximum);
      FillRequirement(&descriptors[count++], IO_RESOURCE_ALTERNATIVE, type, BarFlags(bar.Kind),
                      bar.Size, bar.Size, maximum);
    }
  }
  if (count == 0) return STATUS_SUCCESS;

  ULONG bytes = RequirementsBytes(lists, count);
  auto* list = static_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(
      ExAllocatePoolWithTag(PagedPool, bytes, kResourcesTag));
  if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(list, bytes);
  list->ListSize = bytes;
  list->InterfaceType = PCIBus;
  list->BusNumber = BusNumberOf(pdo);
  list->SlotNumber = pdo->Slot.u.AsULONG;
  list->AlternativeLists = lists;
  const ULONG list_bytes = FIELD_OFFSET(IO_RESOURCE_LIST, Descriptors) +
                           count * sizeof(IO_RESOURCE_DESCRIPTOR);
  for (ULONG n = 0; n < lists; ++n) {
    auto* alternative = DescriptorsAfter<IO_RESOURCE_LIST>(
        list, FIELD_OFFSET(IO_RESOURCE_REQUIREMENTS_LIST, List) + n * list_bytes);
    alternative->Version = 1;
    alternative->Revision = 1;
    alternative->Count = count;
    auto* slots = DescriptorsAfter<IO_RESOURCE_DESCRIPTOR>(
        alternative, FIELD_OFFSET(IO_RESOURCE_LIST, Descriptors));
    for (ULONG i = 0; i < count; ++i) slots[i] = descriptors[i];
  }
  *result = list;
  return STATUS_SUCCESS;
}

NTSTATUS StartFunction(PciPdoExtension* pdo, PCM_RESOURCE_LIST allocated) {
  if (!hw::IsPresent(pdo->Function)) return STATUS_NO_SUCH_DEVICE;
  USHORT decode = 0;
  bool window_given[kWindowCount] = {};
  Window windows[kWindowCount] = {};
  ULONG next_bar = 0;
  bool bar_given[PCI_TYPE0_ADDRESSES] = {};

  const CM_FULL_RESOURCE_DESCRIPTOR* full =
      allocated ? DescriptorsAfter<const CM_FULL_RESOURCE_DESCRIPTOR>(
                      static_cast<const CM_RESOURCE_LIST*>(allocated), FIELD_OFFSET(CM_RESOURCE_LIST, List))
                : nullptr;
  for (ULONG f = 0; allocated && f < allocated->Count; ++f) {
    const CM_PARTIAL_RESOURCE_LIST& partials = full->PartialResourceList;
    const auto* descriptors = DescriptorsAfter<const CM_PARTIAL_RESOURCE_DESCRIPTOR>(
        &partials, FIELD_OFFSET(CM_PARTIAL_RESOURCE_LIST, PartialDescriptors));
    for (ULONG i = 0; i < partials.Count; ++i) {
      const CM_PARTIAL_RESOURCE_DESCRIPTOR& given = descriptors[i];
      if (given.Type != CmResourceTypePort && given.Type != CmResourceTypeMemory) continue;
      bool io = given.Type == CmResourceTypePort;
      ULONGLONG start = static_cast<ULONGLONG>(given.u.Generic.Start.QuadPart);
      if (pdo->IsBridge) {
        WindowKind kind = io ? kIoWindow
                          : (given.Flags & CM_RESOURCE_MEMORY_PREFETCHABLE) ? kPrefetchWindow
                                                                             : kMemoryWindow;
        windows[kind] = Window{start, start + given.u.Generic.Length - 1};
        window_given[kind] = given.u.Generic.Length != 0;
      } else {
        // Resources come in the order the BARs were asked for: each goes to the next BAR of
        // its kind that has none yet.
        for (ULONG b = next_bar; b < BarCount(pdo); ++b) {
          if (bar_given[b] || IsIo(pdo->Bars[b].Kind) != io) continue;
          WriteBarBase(pdo, pdo->Bars[b], start);
          bar_given[b] = true;
          if (b == next_bar) ++next_bar;
          break;
        }
      }
      if (given.u.Generic.Length != 0) decode |= io ? PCI_ENABLE_IO_SPACE : PCI_ENABLE_MEMORY_SPACE;
    }
    full = reinterpret_cast<const CM_FULL_RESOURCE_DESCRIPTOR*>(&descriptors[partials.Count]);
  }
  if (pdo->IsBridge && allocated != nullptr) {
    for (int kind = 0; kind < kWindowCount; ++kind)
      WriteWindow(pdo, static_cast<WindowKind>(kind), window_given[kind] ? &windows[kind] : nullptr);
    pdo->WindowsProgrammed = TRUE;
  }
  // Decoding goes on for the kinds of resource given; Bus Master and the rest stay as they are.
  USHORT command = ReadConfigWord(pdo, PCI_COMMAND_OFFSET);
  WriteConfigWord(pdo, PCI_COMMAND_OFFSET, static_cast<USHORT>(command | decode));
  return STATUS_SUCCESS;
}

}  // namespace pci
