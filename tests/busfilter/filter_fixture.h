// A booted machine with the stand-in bus, one of its PDOs and the real ferrofilt module loaded,
// and the means to send requests to a device and see how they end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bus_standin.h"
#include "kapi/kernel.h"

namespace hotp_test {

// The extension of ferrofilt's bus filter as the driver lays it out (32-bit target).
struct BusExtensionView {
  ULONG Signature;
  PDEVICE_OBJECT LowerDevice;
  PFAST_MUTEX FastMutex;
  PVOID ChildDevice;
  ULONG ChildDeviceCount;
  PDEVICE_OBJECT Self;
  PDEVICE_OBJECT BusPdo;
};
static_assert(sizeof(BusExtensionView) == 28, "seven 32-bit fields");

constexpr ULONG kBusSignature = 0x42706748;    // "HgpB"
constexpr ULONG kChildSignature = 0x43706748;  // "HgpC"
constexpr ULONG kFastMutexTag = 0x4D467048;    // "HpFM"

// How a request sent with Send ended.
struct Outcome {
  NTSTATUS returned = 0;       // what the call into the device returned
  bool completed = false;      // whether it completed back to the sender
  NTSTATUS status = 0;         // IoStatus at completion
  ULONG_PTR information = 0;
};

// Sends a request to `target` in a fresh IRP: `fill` sets up the target's stack location
// (major, minor, parameters). PnP requests start with STATUS_NOT_SUPPORTED. Power requests go
// through PoCallDriver. The call into the device is made at `irql`.
Outcome Send(PDEVICE_OBJECT target, const std::function<void(PIO_STACK_LOCATION)>& fill,
             KIRQL irql = PASSIVE_LEVEL);

// Makes the driver's next allocation of a fast mutex block fail.
void FailNextFastMutexBlock();

// "%08lx" and "%lx" of an address, as the driver's trace lines print them.
std::string Hex8(const void* address);
std::string Hex(const void* address);
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void SetLevels(ULONG trace, ULONG brk);
  ULONG& TraceLevel();
  ULONG& BreakLevel();

  // Calls the driver's AddDevice for `pdo`, as the PnP manager does.
  NTSTATUS AddDevice(PDEVICE_OBJECT pdo);
  // AddDevice that must succeed; returns the new bus filter.
  PDEVICE_OBJECT AddBusFilter(PDEVICE_OBJECT pdo);
  static BusExtensionView& BusExtension(PDEVICE_OBJECT filter);

  // ferrofilt's devices that are still alive.
  std::vector<PDEVICE_OBJECT> FilterDevices() const;
  // Transcript lines from index `from` on, as text.
  static std::vector<std::string> LinesSince(std::size_t from);

  PDRIVER_OBJECT filt_ = nullptr;
  PDRIVER_OBJECT bus_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
};

}  // namespace hotp_test
