// Our kernel API's layouts against the cross toolchain's kernel headers (kernel_fields.def).
#include "acpiapi/acpi.h"
#include "kapi/kernel.h"
#include "layout_compare.h"
#include "pciapi/pci.h"

namespace {

constexpr layout::Accepted kAccepted[] = {
    {"PCI_BUS_INTERFACE_STANDARD size",
     "the independent headers declare a member that later versions of the interface added after "
     "LineToPin; on the 32-bit platform of this era the interface ends there, at 32 bytes"},
};

}  // namespace

int main(int argc, char **argv) {
  std::vector<layout::Entry> entries;
#include "kernel_fields.def"
  return layout::Compare(argc, argv, entries, kAccepted);
}
