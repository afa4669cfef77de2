// DriverEntry's table, the bus filter that HotpAddDevice builds, and each way AddDevice fails.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <regex>

#include "filter_fixture.h"
#include "kernel/debugger.h"
#include "kernel/faults.h"
#include "kernel/iomgr.h"
#include "kernel/loader.h"
#include "kernel/pool.h"

namespace hotp_test {
namespace {

using AddDeviceTest = FilterTest;

TEST_F(AddDeviceTest, DriverEntryFillsTheTableAndSetsNoUnload) {
  EXPECT_EQ(kernel::DescribeRoutine(reinterpret_cast<void*>(filt_->DriverExtension->AddDevice)),
            "ferrofilt!HotpAddDevice");
  const struct {
    int major;
    const char* routine;
  } routed[] = {{IRP_MJ_PNP, "ferrofilt!HotpDispatchPnp"},
                {IRP_MJ_POWER, "ferrofilt!HotpDispatchPower"},
                {IRP_MJ_DEVICE_CONTROL, "ferrofilt!HotpDispatchPassThrough"}};
  for (const auto& entry : routed) {
    EXPECT_EQ(kernel::DescribeRoutine(reinterpret_cast<void*>(filt_->MajorFunction[entry.major])),
              entry.routine);
  }
  EXPECT_EQ(filt_->DriverUnload, nullptr);

  // Every other major function keeps the I/O manager's default routine.
  const PDRIVER_DISPATCH fallback = filt_->MajorFunction[IRP_MJ_CREATE];
  EXPECT_EQ(kernel::DescribeRoutine(reinterpret_cast<void*>(fallback)).rfind("ferrofilt!", 0),
            std::string::npos);
  for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
    if (major == IRP_MJ_PNP || major == IRP_MJ_POWER || major == IRP_MJ_DEVICE_CONTROL) continue;
    EXPECT_EQ(filt_->MajorFunction[major], fallback) << "major " << major;
  }
}

// The bus filter as AddDevice leaves it, on a bare PDO and on a stack that already has a device
// above the PDO. The PDO carries flags the filter must not take over.
TEST_F(AddDeviceTest, BusFilterAfterAddDevice) {
  const ULONG pdo_flags = DO_POWER_PAGABLE | DO_BUFFERED_IO | DO_DIRECT_IO;
  const struct {
    const char* name;
    bool device_above_pdo;
  } cases[] = {{"bare PDO", false}, {"a device above the PDO", true}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PDEVICE_OBJECT pdo = CreateBusPdo(bus_, pdo_flags);
    PDEVICE_OBJECT top = pdo;
    if (c.device_above_pdo) {
      top = CreateBusPdo(bus_, pdo_flags);
      ASSERT_EQ(IoAttachDeviceToDeviceStack(top, pdo), pdo);
    }

    ASSERT_EQ(AddDevice(pdo), STATUS_SUCCESS);
    PDEVICE_OBJECT filter = filt_->DeviceObject;
    ASSERT_NE(filter, nullptr);
    ASSERT_NE(filter, top);

    const BusExtensionView& ext = BusExtension(filter);
    EXPECT_EQ(std::memcmp(&ext.Signature, "HgpB", 4), 0);
    EXPECT_EQ(ext.Signature, kBusSignature);
    EXPECT_EQ(ext.LowerDevice, top) << "Immediate is the stack's top, not the PDO";
    EXPECT_EQ(ext.Self, filter);
    EXPECT_EQ(ext.BusPdo, pdo);
    EXPECT_EQ(ext.ChildDevice, nullptr);
    EXPECT_EQ(ext.ChildDeviceCount, 0u);

    // Attached on top of the stack, unnamed, a bus extender.
    EXPECT_EQ(top->AttachedDevice, filter);
    EXPECT_EQ(kernel::AttachedTo(filter), top);
    EXPECT_EQ(filter->StackSize, top->StackSize + 1);
    EXPECT_EQ(filter->DeviceType, static_cast<DEVICE_TYPE>(FILE_DEVICE_BUS_EXTENDER));
    EXPECT_EQ(filter->Characteristics, 0u);
    EXPECT_EQ(kernel::DeviceName(filter), "");

    // Ready, and nothing taken over from below.
    EXPECT_EQ(filter->Flags & DO_DEVICE_INITIALIZING, 0u);
    EXPECT_EQ(filter->Flags & DO_POWER_PAGABLE, 0u);
    EXPECT_EQ(filter->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO), 0u);

    // The fast mutex: a block of its own, initialised and not held.
    ASSERT_NE(ext.FastMutex, nullptr);
    EXPECT_EQ(ext.FastMutex->Count, 1);
    EXPECT_EQ(ext.FastMutex->Owner, nullptr);
    EXPECT_EQ(ext.FastMutex->Contention, 0u);
    EXPECT_EQ(ext.FastMutex->Event.Header.Type, SynchronizationEvent);
    EXPECT_EQ(ext.FastMutex->Event.Header.SignalState, 0);
  }

  // One block per bus filter, in non-paged pool under its tag.
  const auto pool = kernel::OutstandingPoolOf("ferrofilt");
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool[0].tag, kFastMutexTag);
  EXPECT_EQ(pool[0].type, NonPagedPool);
  EXPECT_EQ(pool[0].count, 2u);
  EXPECT_EQ(pool[0].bytes, 2 * sizeof(FAST_MUTEX));
}

std::string Literal(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

std::size_t FastMutexBlocks() {
  std::size_t blocks = 0;
  for (const auto& usage : kernel::OutstandingPoolOf("ferrofilt")) {
    if (usage.tag == kFastMutexTag) blocks += usage.count;
  }
  return blocks;
}

struct FailureCase {
  const char* name;
  std::function<void(PDEVICE_OBJECT pdo)> arrange;
  NTSTATUS status;
  // The failure line as a pattern, given the PDO.
  std::function<std::string(PDEVICE_OBJECT pdo)> line;
  bool pdo_stays = true;  // whether the PDO can take a bus filter afterwards
};

std::string AttachFailedLine(PDEVICE_OBJECT pdo) {
  return Literal("HotpAddDevice: IoAttachDeviceToDeviceStack from ") + "[0-9a-f]{8}" +
         Literal(" to " + Hex8(pdo) + " failed\n");
}

// Every failure leaves no device, no attachment and no pool behind, traces its one line at
// level 1 with one break point, and does not stand in the way of the next AddDevice.
TEST_F(AddDeviceTest, FailuresLeaveNothingBehind) {
  const FailureCase cases[] = {
      {"IoCreateDevice fails",
       [](PDEVICE_OBJECT) { kernel::FailNext(kernel::Fault::CreateDevice, 1, "ferrofilt"); },
       STATUS_INSUFFICIENT_RESOURCES,
       [](PDEVICE_OBJECT) { return Literal("HotpAddDevice: IoCreateDevice failed c000009a\n"); }},
      {"the fast mutex block cannot be allocated",
       [](PDEVICE_OBJECT) {
         FailNextFastMutexBlock();
       },
       STATUS_INSUFFICIENT_RESOURCES,
       [](PDEVICE_OBJECT) { return Literal("HotpAddDevice: allocation of fast mutex failed\n"); }},
      {"IoAttachDeviceToDeviceStack returns NULL",
       [](PDEVICE_OBJECT) { kernel::FailNext(kernel::Fault::Attach, 1, "ferrofilt"); },
       STATUS_INSUFFICIENT_RESOURCES, AttachFailedLine},
      {"the PDO has been deleted", [](PDEVICE_OBJECT pdo) { IoDeleteDevice(pdo); },
       STATUS_INSUFFICIENT_RESOURCES, AttachFailedLine, false},
  };

  SetLevels(1, 1);
  std::size_t filters = 0;  // bus filters made by the retries so far, each holding its block
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PDEVICE_OBJECT pdo = CreateBusPdo(bus_);
    const std::size_t lines_before = kernel::Transcript().size();
    const std::size_t breaks_before = kernel::Breaks().size();

    c.arrange(pdo);
    EXPECT_EQ(AddDevice(pdo), c.status);

    EXPECT_EQ(FilterDevices().size(), filters) << "the new device object was deleted";
    // (A deleted PDO's memory holds the freed pattern.)
    if (kernel::IsLiveDevice(pdo)) {
      EXPECT_EQ(pdo->AttachedDevice, nullptr);
    }
    EXPECT_EQ(FastMutexBlocks(), filters) << "no fast mutex block left behind";

    const auto lines = LinesSince(lines_before);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.line(pdo)))) << lines[0];
    ASSERT_EQ(kernel::Breaks().size(), breaks_before + 1) << "the failure has one break point";
    EXPECT_EQ(kernel::Breaks().back().routine, "ferrofilt!HotpAddDevice");
    EXPECT_EQ(kernel::Breaks().back().after_line, lines_before + 1);

    // Nothing left half done: the next AddDevice on the same PDO succeeds.
    if (!c.pdo_stays) continue;
    PDEVICE_OBJECT filter = AddBusFilter(pdo);
    ++filters;
    EXPECT_EQ(pdo->AttachedDevice, filter);
    EXPECT_EQ(BusExtension(filter).LowerDevice, pdo);
    EXPECT_EQ(FastMutexBlocks(), filters);
  }
}

}  // namespace
}  // namespace hotp_test
