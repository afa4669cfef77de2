// Unloading a driver that still has device objects or holds requests: a finding for each, and a
// module with device objects alive stays mapped, since they still call into it.
#include "io_fixture.h"
#include "kernel/findings.h"

namespace {

using namespace kernel;

struct Probe {
  bool deletes_its_device;
  bool holds_a_request;
};
Probe probe;
PDEVICE_OBJECT probe_device = nullptr;

NTSTATUS NTAPI KeepRequest(PDEVICE_OBJECT, PIRP irp) {
  IoMarkIrpPending(irp);
  return STATUS_PENDING;
}

void NTAPI ProbeUnload(PDRIVER_OBJECT) {
  if (probe.deletes_its_device) IoDeleteDevice(probe_device);
}

NTSTATUS NTAPI ProbeEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (auto& function : driver->MajorFunction) function = KeepRequest;
  driver->DriverUnload = ProbeUnload;
  return IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &probe_device);
}

NTSTATUS NTAPI KeepIt(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

class UnloadRules : public IoTest {};

TEST_F(UnloadRules, DevicesAndRequestsLeftAtUnloadAreFindings) {
  struct Row {
    Probe probe;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {{true, false}, {}},
      {{false, false}, {rule::UnloadWithDevices}},
      {{true, true}, {rule::UnloadWithRequests}},
      {{false, true}, {rule::UnloadWithDevices, rule::UnloadWithRequests}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "deletes " << row.probe.deletes_its_device << ", holds "
                                    << row.probe.holds_a_request);
    TearDown();
    SetUp();
    probe = row.probe;
    PDRIVER_OBJECT driver = CreateBuiltinDriver("probedrv", ProbeEntry);
    ASSERT_NE(probe_device, nullptr);
    PIRP irp = nullptr;
    if (row.probe.holds_a_request) {
      irp = IoAllocateIrp(probe_device->StackSize, FALSE);
      IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
      IoSetCompletionRoutine(irp, KeepIt, nullptr, TRUE, TRUE, TRUE);
      ASSERT_EQ(IoCallDriver(probe_device, irp), STATUS_PENDING);
    }
    UnloadDriver(driver);
    std::vector<std::string> rules;
    for (const Finding& finding : Findings()) {
      rules.push_back(finding.rule);
      EXPECT_EQ(finding.device, probe_device);
    }
    EXPECT_EQ(rules, row.expected);
    // Device objects left alive keep the module mapped; without them it is gone.
    EXPECT_EQ(FindModule("probedrv") != nullptr, !row.probe.deletes_its_device);
  }
}

}  // namespace
