// Configuration access to one child function, and sizing its Base Address Registers.
#include "internal.h"

namespace pci {
namespace {

// The value of the lowest bit set, 0 when none is: the size a BAR's read-back mask stands for.
ULONGLONG LowestBit(ULONGLONG value) { return value & (~value + 1); }

}  // namespace

// Goes by the handle in pdo->Function rather than by bus and slot, so renumbering a bus does not
// redirect the access. The result is the count of bytes transferred, 0 when the function does not
// answer.
ULONG ReadConfig(const PciPdoExtension* pdo, PVOID buffer, ULONG offset, ULONG length) {
  return hw::ReadFunction(pdo->Function, buffer, offset, length);
}

ULONG WriteConfig(const PciPdoExtension* pdo, const void* buffer, ULONG offset, ULONG length) {
  return hw::WriteFunction(pdo->Function, buffer, offset, length);
}

// The count from ReadConfig is dropped: value starts as 0xFFFF, so a read that leaves the buffer
// alone returns all-ones. DisableDecoding tests for that value.
USHORT ReadConfigWord(const PciPdoExtension* pdo, ULONG offset) {
  USHORT value = 0xFFFF;
  ReadConfig(pdo, &value, offset, sizeof(value));
  return value;
}

void WriteConfigWord(const PciPdoExtension* pdo, ULONG offset, USHORT value) {
  WriteConfig(pdo, &value, offset, sizeof(value));
}

// A read-modify-write, so the other command bits, bus mastering among them, keep their state:
// 0x0007 is written back as 0x0004.
void DisableDecoding(const PciPdoExtension* pdo) {
  USHORT command = ReadConfigWord(pdo, PCI_COMMAND_OFFSET);
  if (command == 0xFFFF) return;  // nothing answers any more
  command &= ~(PCI_ENABLE_IO_SPACE | PCI_ENABLE_MEMORY_SPACE);
  WriteConfigWord(pdo, PCI_COMMAND_OFFSET, command);
}

// Entries are packed at the front of bars in register order, each keeping its register index, and
// the rest stay BarKind::None. A header that is neither device nor bridge gives a count of 0, so
// its registers are not touched.
void ProbeBars(hw::FunctionHandle function, UCHAR header_type, PciBar bars[PCI_TYPE0_ADDRESSES]) {
  for (ULONG i = 0; i < PCI_TYPE0_ADDRESSES; ++i) bars[i] = PciBar{BarKind::None, 0, 0, 0};
  UCHAR layout = PCI_CONFIGURATION_TYPE(header_type);
  ULONG count = layout == PCI_DEVICE_TYPE ? PCI_TYPE0_ADDRESSES
                : layout == PCI_BRIDGE_TYPE ? PCI_TYPE1_ADDRESSES
                                            : 0;
  const ULONG all_ones = 0xFFFFFFFF;
  ULONG found = 0;
  for (ULONG index = 0; index < count; ++index) {
    ULONG offset = PCI_BASE_ADDRESSES_OFFSET + index * 4;
    ULONG original = 0, mask = 0;
    hw::ReadFunction(function, &original, offset, 4);
    // The original must be saved before this write and put back after the mask is read, or the
    // register would keep a bogus address.
    hw::WriteFunction(function, &all_ones, offset, 4);
    hw::ReadFunction(function, &mask, offset, 4);
    hw::WriteFunction(function, &original, offset, 4);
    if ((mask & ~PCI_ADDRESS_IO_SPACE) == 0) continue;  // not implemented
    PciBar bar{BarKind::None, static_cast<UCHAR>(index), 0, 0};
    if (mask & PCI_ADDRESS_IO_SPACE) {
      bar.Kind = BarKind::Io;
      // A read-back of 0xFFFFFFE1 loses its flag bits to the mask, giving 0xFFFFFFE0, whose lowest
      // set bit is 0x20: a 32-byte range.
      bar.Size = static_cast<ULONG>(LowestBit(mask & PCI_ADDRESS_IO_ADDRESS_MASK));
    } else {
      bool prefetchable = (mask & PCI_ADDRESS_MEMORY_PREFETCHABLE) != 0;
      ULONGLONG full_mask = mask & PCI_ADDRESS_MEMORY_ADDRESS_MASK;
      // A 64-bit type in the last register has no partner to hold its upper half, so it is sized
      // as a 32-bit BAR.
      bool wide = (mask & PCI_ADDRESS_MEMORY_TYPE_MASK) == PCI_TYPE_64BIT && index + 1 < count;
      if (wide) {
        ULONG upper_offset = offset + 4, upper_original = 0, upper_mask = 0;
        hw::ReadFunction(function, &upper_original, upper_offset, 4);
        hw::WriteFunction(function, &all_ones, upper_offset, 4);
        hw::ReadFunction(function, &upper_mask, upper_offset, 4);
        hw::WriteFunction(function, &upper_original, upper_offset, 4);
        // With a low mask of 0xFFF0000C and an upper mask of 0xFFFFFFFF the joined value is
        // 0xFFFFFFFFFFF00000, a size of 1 MB.
        full_mask |= static_cast<ULONGLONG>(upper_mask) << 32;
        ++index;  // the upper half is no BAR of its own
      }
      bar.Kind = wide ? (prefetchable ? BarKind::Prefetch64 : BarKind::Memory64)
                      : (prefetchable ? BarKind::Prefetch : BarKind::Memory);
      bar.Size = static_cast<ULONG>(LowestBit(full_mask));
    }
    if (bar.Size != 0) bars[found++] = bar;
  }
}

}  // namespace pci
