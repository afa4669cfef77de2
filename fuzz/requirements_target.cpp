// A resource requirements list on any bytes, as a driver may hand one up: the report's reading
// of it, and the PnP manager's check and assignment, which must refuse a list whose counts run
// past its block before following them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "kapi/kernel.h"
#include "pnp_mgr_alloc.h"
#include "report/requirements.h"

namespace {

kernel::pnp::ParentRanges Parent() {
  kernel::pnp::ParentRanges parent;
  parent.io = {{0x1000, 0xFFFF}};
  parent.memory = {{0x80000000, 0xEFFFFFFF}};
  parent.prefetch = {{0xF0000000, 0xFEBFFFFF}};
  return parent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)ferro::sim::ParseRequirements(std::span<const uint8_t>(data, size));

  // The list as the PnP manager gets it: in a block of its own, aligned as pool memory is.
  if (size < offsetof(IO_RESOURCE_REQUIREMENTS_LIST, List)) return 0;
  std::vector<uint64_t> block((size + 7) / 8);
  std::memcpy(block.data(), data, size);
  const auto* list = reinterpret_cast<const IO_RESOURCE_REQUIREMENTS_LIST*>(block.data());
  if (!kernel::pnp::RequirementsListIsSound(list, size)) return 0;

  static const kernel::pnp::ParentRanges parent = Parent();
  const std::vector<kernel::pnp::Claim> taken = {{true, {0x1000, 0x1FFF}}, {false, {0x80000000, 0x800FFFFF}}};
  const auto assigned = kernel::pnp::AssignResources(list, parent, taken, {});
  if (assigned) {
    for (const auto& claim : kernel::pnp::ClaimsOf(*assigned)) {
      for (const auto& held : taken) {
        // What is handed out overlaps nothing already held.
        if (claim.io == held.io && claim.range.start <= held.range.end && held.range.start <= claim.range.end) {
          std::abort();
        }
      }
    }
    (void)kernel::pnp::WindowsOf(*assigned);
  }
  return 0;
}
