// Requests: the verifier's findings on pending marks, driver-allocated requests, copied stack
// locations and the IRQL rules of the I/O manager's routines; stack locations cleared as the
// completion passes them; DO_DEVICE_INITIALIZING.
#include <cstring>

#include "io_fixture.h"
#include "kernel/findings.h"
#include "kernel/iomgr.h"

namespace {

using namespace kernel;

std::vector<std::string> Rules() {
  std::vector<std::string> rules;
  for (const Finding& finding : Findings()) rules.push_back(finding.rule);
  return rules;
}

NTSTATUS NTAPI KeepIt(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }
NTSTATUS NTAPI LetItGo(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_SUCCESS; }

// A request of the test's own to the top of the stack, read, with `routine` on its top location.
PIRP OwnRead(PDEVICE_OBJECT top, PIO_COMPLETION_ROUTINE routine = KeepIt) {
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
  IoSetCompletionRoutine(irp, routine, nullptr, TRUE, TRUE, TRUE);
  return irp;
}

class RequestRules : public IoTest {
 protected:
  // Runs one probe on a fresh two-level stack and returns the rules it broke.
  std::vector<std::string> Probe(const std::function<void()>& probe) {
    TearDown();
    SetUp();
    BuildStack();
    probe();
    return Rules();
  }
};

// Each row: a correct probe that leaves no finding, and the faulty one beside it that leaves
// exactly the one finding of its rule.
TEST_F(RequestRules, EachCheckFiresOnceOnFaultyCodeAndNeverOnCorrectCode) {
  struct Row {
    const char* rule;
    std::function<void(RequestRules&)> correct, faulty;
  };
  auto send = [](RequestRules&, PIO_COMPLETION_ROUTINE routine) {
    if (!upper_dispatch) {
      upper_dispatch = [](PDEVICE_OBJECT, PIRP irp) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(lower_driver->DeviceObject, irp);
      };
    }
    PDEVICE_OBJECT top = upper_driver->DeviceObject;
    PIRP irp = OwnRead(top, routine);
    IoCallDriver(top, irp);
    IoFreeIrp(irp);
  };
  const std::vector<Row> rows = {
      {rule::MarkPendingNotOwned,
       [](RequestRules&) {
         PIRP irp = IoAllocateIrp(2, FALSE);
         IoSetNextIrpStackLocation(irp);  // a location of its own on top
         IoMarkIrpPending(irp);
         EXPECT_TRUE(IoGetCurrentIrpStackLocation(irp)->Control & SL_PENDING_RETURNED);
         IoFreeIrp(irp);
       },
       [](RequestRules&) {
         PIRP irp = IoAllocateIrp(1, FALSE);
         IoMarkIrpPending(irp);  // nothing past the locations is written
         IoFreeIrp(irp);
       }},
      {rule::OwnIrpNotMoreProcessing, [=](RequestRules& t) { send(t, KeepIt); },
       [=](RequestRules& t) { send(t, LetItGo); }},
      {rule::PendingNotReturned,
       [=](RequestRules& t) {
         lower_dispatch = [](PDEVICE_OBJECT, PIRP irp) {
           IoMarkIrpPending(irp);
           Complete(irp, STATUS_SUCCESS);
           return STATUS_PENDING;
         };
         send(t, KeepIt);
       },
       [=](RequestRules& t) {
         lower_dispatch = [](PDEVICE_OBJECT, PIRP irp) {
           IoMarkIrpPending(irp);
           return Complete(irp, STATUS_SUCCESS);
         };
         send(t, KeepIt);
       }},
      {rule::PendingNotMarked,
       [=](RequestRules& t) {
         lower_dispatch = [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); };
         send(t, KeepIt);
       },
       [=](RequestRules& t) {
         lower_dispatch = [](PDEVICE_OBJECT, PIRP irp) {
           Complete(irp, STATUS_SUCCESS);
           return STATUS_PENDING;
         };
         send(t, KeepIt);
       }},
      {rule::CompletionRoutineCopied,
       [=](RequestRules& t) {
         upper_dispatch = [](PDEVICE_OBJECT, PIRP irp) {
           IoCopyCurrentIrpStackLocationToNext(irp);
           return IoCallDriver(lower_driver->DeviceObject, irp);
         };
         send(t, KeepIt);
       },
       [=](RequestRules& t) {
         upper_dispatch = [](PDEVICE_OBJECT, PIRP irp) {
           *IoGetNextIrpStackLocation(irp) = *IoGetCurrentIrpStackLocation(irp);
           return IoCallDriver(lower_driver->DeviceObject, irp);
         };
         send(t, KeepIt);
       }},
      {rule::InitializeAllocatedIrp,
       [](RequestRules&) {
         alignas(16) static uint8_t memory[512];
         IoInitializeIrp(reinterpret_cast<PIRP>(memory), IoSizeOfIrp(2), 2);
       },
       [](RequestRules&) {
         PIRP irp = IoAllocateIrp(2, FALSE);
         IoInitializeIrp(irp, IoSizeOfIrp(2), 2);
         IoFreeIrp(irp);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rule);
    EXPECT_EQ(Probe([&] { row.correct(*this); }), std::vector<std::string>{});
    EXPECT_EQ(Probe([&] { row.faulty(*this); }), std::vector<std::string>{row.rule});
  }
}

// The IRQL rules of the routines that have them: at or below the highest level none, above it
// one finding each.
TEST_F(RequestRules, RoutinesCalledAboveTheirIrqlAreFindings) {
  struct Row {
    const char* routine;
    KIRQL highest;
    std::function<void(IoTest&)> call;
  };
  const std::vector<Row> rows = {
      {"IoCreateDevice", PASSIVE_LEVEL,
       [](IoTest&) {
         PDEVICE_OBJECT device = nullptr;
         IoCreateDevice(lower_driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
       }},
      {"IoDeleteDevice", PASSIVE_LEVEL,
       [](IoTest&) {
         PDEVICE_OBJECT device = nullptr;
         {
           IrqlScope passive(PASSIVE_LEVEL);
           IoCreateDevice(lower_driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
         }
         IoDeleteDevice(device);
       }},
      {"IoDetachDevice", PASSIVE_LEVEL,
       [](IoTest&) { IoDetachDevice(lower_driver->DeviceObject); }},
      {"IoBuildSynchronousFsdRequest", PASSIVE_LEVEL,
       [](IoTest&) {
         KEVENT event;
         IO_STATUS_BLOCK iosb;
         KeInitializeEvent(&event, NotificationEvent, FALSE);
         IoFreeIrp(IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, lower_driver->DeviceObject,
                                                nullptr, 0, nullptr, &event, &iosb));
       }},
      {"IoBuildDeviceIoControlRequest", PASSIVE_LEVEL,
       [](IoTest&) {
         KEVENT event;
         IO_STATUS_BLOCK iosb;
         KeInitializeEvent(&event, NotificationEvent, FALSE);
         IoFreeIrp(IoBuildDeviceIoControlRequest(3, lower_driver->DeviceObject, nullptr, 0,
                                                 nullptr, 0, FALSE, &event, &iosb));
       }},
      {"IoAllocateIrp", DISPATCH_LEVEL, [](IoTest&) { IoFreeIrp(IoAllocateIrp(1, FALSE)); }},
  };
  for (const Row& row : rows) {
    for (const KIRQL irql : {row.highest, static_cast<KIRQL>(row.highest + 1)}) {
      SCOPED_TRACE(testing::Message() << row.routine << " at IRQL " << int(irql));
      const auto rules = Probe([&] {
        IrqlScope at(irql);
        row.call(*this);
      });
      if (irql <= row.highest) {
        EXPECT_TRUE(rules.empty());
      } else {
        ASSERT_EQ(rules, std::vector<std::string>{rule::IrqlTooHigh});
        EXPECT_NE(Findings()[0].text.find(row.routine), std::string::npos);
      }
    }
  }
}

// A request sent again after its first trip does not run a completion routine that was set for
// the first: the unwind cleared each location as it left it.
TEST_F(RequestRules, ResentRequestDoesNotRunTheRoutineOfItsFirstTrip) {
  BuildStack();
  static int upper_routine_runs;
  upper_routine_runs = 0;
  static bool set_routine;
  set_routine = true;
  upper_dispatch = [](PDEVICE_OBJECT, PIRP irp) {
    if (set_routine) {
      IoCopyCurrentIrpStackLocationToNext(irp);
      IoSetCompletionRoutine(irp, [](PDEVICE_OBJECT, PIRP, PVOID) NTAPI {
        ++upper_routine_runs;
        return STATUS_SUCCESS;
      }, nullptr, TRUE, TRUE, TRUE);
    } else {
      // The second trip fills the location below by hand, up to the completion routine: what
      // is left there from the first trip would run again.
      std::memcpy(IoGetNextIrpStackLocation(irp), IoGetCurrentIrpStackLocation(irp),
                  offsetof(IO_STACK_LOCATION, CompletionRoutine));
    }
    return IoCallDriver(lower_driver->DeviceObject, irp);
  };
  PIRP irp = OwnRead(upper_);
  IoCallDriver(upper_, irp);
  EXPECT_EQ(upper_routine_runs, 1);
  PIO_STACK_LOCATION lower_location = IoGetNextIrpStackLocation(irp) - 1;  // below the top
  EXPECT_EQ(lower_location->CompletionRoutine, nullptr);
  EXPECT_EQ(lower_location->Context, nullptr);
  EXPECT_EQ(lower_location->Control, 0);
  // Sent again from where the first trip left it: the old routine stays gone.
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
  IoSetCompletionRoutine(irp, KeepIt, nullptr, TRUE, TRUE, TRUE);
  set_routine = false;
  IoCallDriver(upper_, irp);
  EXPECT_EQ(upper_routine_runs, 1);
  IoFreeIrp(irp);
  EXPECT_TRUE(Findings().empty());
}

// DO_DEVICE_INITIALIZING: nothing attaches above a device that carries it and no open reaches
// it; the I/O manager clears it for the devices a driver made in DriverEntry.
TEST_F(RequestRules, DeviceInitializingKeepsAttachAndOpenAway) {
  UNICODE_STRING name = Name(u"\\Device\\probe0");
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(IoCreateDevice(lower_driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
            STATUS_SUCCESS);
  PDEVICE_OBJECT upper = Create(upper_driver);
  PDEVICE_OBJECT found = nullptr;
  EXPECT_EQ(IoAttachDeviceToDeviceStack(upper, device), nullptr);
  EXPECT_EQ(FindDeviceToOpen(u"\\Device\\probe0", &found), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(found, nullptr);
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  EXPECT_EQ(IoAttachDeviceToDeviceStack(upper, device), device);
  EXPECT_EQ(FindDeviceToOpen(u"\\Device\\probe0", &found), STATUS_SUCCESS);
  EXPECT_EQ(found, device);
  EXPECT_EQ(FindDeviceToOpen(u"\\Device\\nothing", &found), STATUS_OBJECT_NAME_NOT_FOUND);

  static PDEVICE_OBJECT made_in_entry;
  CreateBuiltinDriver("entrydrv", [](PDRIVER_OBJECT driver, PUNICODE_STRING) NTAPI {
    IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &made_in_entry);
    EXPECT_TRUE(made_in_entry->Flags & DO_DEVICE_INITIALIZING);
    return STATUS_SUCCESS;
  });
  EXPECT_EQ(made_in_entry->Flags & DO_DEVICE_INITIALIZING, 0u);
}

}  // namespace
