// A bus filter above the stand-in bus, with functions the test adds, enumerated through the
// real module; and the means to send each child the requests the PnP and power managers send.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "child_standin.h"
#include "filter_fixture.h"
#include "kernel/pnp_hooks.h"

namespace hotp_test {

// The extension of ferrofilt's child filter as the driver lays it out (32-bit target).
struct ChildExtensionView {
  ULONG Signature;
  PDEVICE_OBJECT LowerDevice;
  BUS_INTERFACE_STANDARD BusInterface;
  BusExtensionView* BusExtension;
  ChildExtensionView* NextChildDevice;
  PDEVICE_OBJECT ChildPdo;
  ULONG BusNumber;
  ULONG UINumber;
  ULONG DeviceFlags;
  USHORT VendorId;
  USHORT DeviceId;
};
static_assert(sizeof(ChildExtensionView) == 68, "the child extension on the 32-bit target");

constexpr ULONG kAtBoot = 1, kHotAdded = 2, kProgrammed = 4, kPciBridge = 8, kHostBridge = 16;
constexpr ULONG kNotReported = 0xFFFFFFFF;
constexpr NTSTATUS kAttachedCode = 0x40000403;
constexpr NTSTATUS kDetachedCode = 0x40000404;

class ChildFilterTest : public FilterTest {
 protected:
  void SetUp() override;

  // A new function on the bus, reported from the next enumeration on (at the list's end).
  StandInFunction& AddFunction(const FunctionConfig& config = {});
  // The bus filter's BusRelations query, as the PnP manager sends it; the list is freed.
  Outcome Enumerate();

  // The bus filter's child list, walked from its head.
  std::vector<ChildExtensionView*> Children() const;
  // The child filter above a function's PDO (nullptr when none).
  static PDEVICE_OBJECT FilterOf(const StandInFunction& function);
  static ChildExtensionView& ChildOf(const StandInFunction& function);

  // Requests to the top of a function's stack.
  Outcome Pnp(const StandInFunction& function, UCHAR minor);
  Outcome QueryCaps(const StandInFunction& function);
  Outcome Power(PDEVICE_OBJECT target, UCHAR minor, POWER_STATE_TYPE type, ULONG state);

  // A hot-added function enumerated, capabilities and resources queried: classified.
  StandInFunction& Classified(const FunctionConfig& config);

  // The trace lines since `from` that begin with `prefix`.
  static std::vector<std::string> LinesOf(std::size_t from, const std::string& prefix);
  // System log entries written by ferrofilt since `from`.
  static std::size_t LogSize();

  PDEVICE_OBJECT bus_filter_ = nullptr;
  StandInBusAnswer bus_answer_;
  std::deque<StandInFunction> functions_;
  std::vector<kernel::InvalidateRelationsCall> invalidations_;
};

}  // namespace hotp_test
