// Requests down and up a stack: completion routines by their invoke flags, MORE_PROCESSING_
// REQUIRED, pending propagation, synchronous requests, cancellation, and the verifier's checks.
#include <chrono>
#include <thread>

#include "io_fixture.h"
#include "kernel/iomgr.h"

using namespace kernel;

namespace {

// The test fills in answer and propagate_pending before sending and reads calls and device
// afterwards. LoggingRoutine gets it as a bare context pointer, so the log must outlive the
// request.
struct RoutineLog {
  int calls = 0;
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS answer = STATUS_SUCCESS;
  bool propagate_pending = true;
};

NTSTATUS NTAPI LoggingRoutine(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  auto* log = static_cast<RoutineLog*>(context);
  ++log->calls;
  log->device = device;
  // A driver with a completion routine has to pass the pending mark on itself. PendingReturned
  // holds the mark of the location just unwound, and this call copies it to the routine's own
  // location.
  if (log->propagate_pending && irp->PendingReturned) IoMarkIrpPending(irp);
  return log->answer;
}

// Upper forwards with a copied location and a completion routine; the test decides the rest.
Dispatch ForwardWithRoutine(RoutineLog* log, bool success, bool error, bool cancel) {
  // Copies the log pointer and the three flags, since the returned function runs after these
  // parameters are gone. The RoutineLog behind the pointer is not copied.
  return [=](PDEVICE_OBJECT device, PIRP irp) {
    // The copy comes before IoSetCompletionRoutine: both write the next location, and the copy
    // resets the control bits in which the invoke flags are then stored.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, LoggingRoutine, log, success, error, cancel);
    return IoCallDriver(lower_driver->DeviceObject, irp);
    (void)device;
  };
}

// The request PendIt took last. A test completes it later through this pointer, in the place of a
// driver that finishes its work.
PIRP pended_irp = nullptr;
NTSTATUS PendIt(PDEVICE_OBJECT, PIRP irp) {
  // The mark and the STATUS_PENDING answer belong together: a dispatch routine that gives one
  // without the other misleads the unwind or the sender.
  IoMarkIrpPending(irp);
  pended_irp = irp;
  return STATUS_PENDING;
}

}  // namespace

TEST_F(IoTest, CompletionRoutinesRunByTheirInvokeFlags) {
  // A flag picks its own outcome only. The last three rows separate the cancel flag from the
  // status: with STATUS_CANCELLED but irp->Cancel clear, a routine set for cancel alone does not
  // run, while a cancelled request also counts as an error for one set for errors.
  const struct {
    bool success, error, cancel;
    NTSTATUS status;
    bool cancelled;
    bool runs;
  } cases[] = {
      {true, false, false, STATUS_SUCCESS, false, true},
      {true, false, false, STATUS_UNSUCCESSFUL, false, false},
      {false, true, false, STATUS_UNSUCCESSFUL, false, true},
      {false, true, false, STATUS_SUCCESS, false, false},
      {false, false, true, STATUS_CANCELLED, true, true},
      {false, false, true, STATUS_CANCELLED, false, false},
      {false, true, false, STATUS_CANCELLED, true, true},
  };
  BuildStack();
  for (const auto& c : cases) {
    RoutineLog log;
    upper_dispatch = ForwardWithRoutine(&log, c.success, c.error, c.cancel);
    lower_dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
      // Sets the field directly instead of calling IoCancelIrp, so the table can combine it freely
      // with the status.
      irp->Cancel = c.cancelled;
      return Complete(irp, c.status);
    };
    IO_STATUS_BLOCK iosb{};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // A request built this way is freed by the I/O manager when it completes, so the test neither
    // frees it nor touches irp after the send.
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, upper_, nullptr, 0, nullptr,
                                            &event, &iosb);
    EXPECT_EQ(IoCallDriver(upper_, irp), c.status);
    EXPECT_EQ(log.calls, c.runs ? 1 : 0) << "status " << std::hex << c.status;
    if (c.runs) {
      EXPECT_EQ(log.device, upper_);  // the device of the location that set it
    }
    // LoggingRoutine answers STATUS_SUCCESS here, so the unwind goes on to the top: status block
    // and event are filled in for failed and cancelled requests too, whether or not the routine
    // ran.
    EXPECT_EQ(iosb.Status, c.status);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
  }
}

TEST_F(IoTest, MoreProcessingRequiredStopsTheUnwindUntilTheOwnerCompletesAgain) {
  BuildStack();
  RoutineLog log;
  log.answer = STATUS_MORE_PROCESSING_REQUIRED;
  PIRP held = nullptr;
  upper_dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, LoggingRoutine, &log, TRUE, TRUE, TRUE);
    IoCallDriver(lower_, irp);
    // The pointer is still good after the lower driver completed the request, because the
    // routine's answer stopped the unwind before the I/O manager could finish and free it.
    held = irp;
    return STATUS_SUCCESS;
  };
  lower_dispatch = [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 7); };
  IO_STATUS_BLOCK iosb{};
  // A marker the test can recognise: if the halted unwind had already reached the caller,
  // STATUS_SUCCESS would stand here.
  iosb.Status = STATUS_PENDING;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, upper_, nullptr, 0, nullptr,
                                          &event, &iosb);
  IoCallDriver(upper_, irp);
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(KeReadStateEvent(&event), 0);  // the request is the upper driver's again
  EXPECT_EQ(iosb.Status, STATUS_PENDING);

  // The upper driver finishes it: not a second completion, and the caller sees the result.
  EXPECT_FALSE(BugCheckOf([&] { Complete(held, STATUS_SUCCESS, 9); }));
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  // The lower driver completed with 7 and the upper one with 9; the caller gets the value of the
  // completion that reached the top.
  EXPECT_EQ(iosb.Information, 9u);
  // The second completion starts at the upper driver's own location. The routine was stored in the
  // lower driver's, which is already unwound, so it does not run again.
  EXPECT_EQ(log.calls, 1);
}

TEST_F(IoTest, PendingIsCarriedUpAndARoutineThatDropsItIsCaught) {
  BuildStack();
  lower_dispatch = PendIt;
  for (bool propagates : {true, false}) {
    RoutineLog log;
    log.propagate_pending = propagates;
    upper_dispatch = ForwardWithRoutine(&log, true, true, true);
    // The attached upper device has StackSize 2, so the request gets 3 locations: CurrentLocation
    // starts at 4, the test takes 3, the upper driver 2 and the lower one 1.
    PIRP irp = IoAllocateIrp(upper_->StackSize + 1, FALSE);
    IoSetNextIrpStackLocation(irp);  // the test's own location on top
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    // The upper dispatch hands back what IoCallDriver gave it, so it promises STATUS_PENDING in
    // both rounds. In the second round its routine leaves the matching mark out.
    EXPECT_EQ(IoCallDriver(upper_, irp), STATUS_PENDING);
    pended_irp->IoStatus.Status = STATUS_SUCCESS;
    const auto stop = BugCheckOf([] { IoCompleteRequest(pended_irp, IO_NO_INCREMENT); });
    // The contradiction shows only during completion, so that is the call wrapped in BugCheckOf;
    // the send before it passes in both rounds.
    EXPECT_EQ(stop.has_value(), !propagates);
    if (propagates) {
      // The upper routine marked its caller's location (the test's, the last one): pending
      // reached the top, and the unwind cleared the location behind it.
      EXPECT_TRUE(irp->PendingReturned);
      EXPECT_EQ((IoGetCurrentIrpStackLocation(irp) - 1)->Control, 0);
      IoFreeIrp(irp);
    } else {
      EXPECT_EQ(stop->code, bugcode::DRIVER_VERIFIER_IOMANAGER_VIOLATION);
    }
  }
}

TEST_F(IoTest, WithoutARoutinePendingMarksTheLocationAboveByItself) {
  BuildStack();
  lower_dispatch = PendIt;
  upper_dispatch = [](PDEVICE_OBJECT, PIRP irp) {
    // Skipping makes the lower driver run in the upper driver's location: of 3 locations the upper
    // one gets number 2, the skip steps back to 3, and the send takes 2 again. The lower driver's
    // pending mark therefore lands in that shared location.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower_driver->DeviceObject, irp);
  };
  PIRP irp = IoAllocateIrp(upper_->StackSize + 1, FALSE);
  IoSetNextIrpStackLocation(irp);
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
  EXPECT_EQ(IoCallDriver(upper_, irp), STATUS_PENDING);
  Complete(pended_irp, STATUS_SUCCESS);
  // No routine was there to copy the mark, so the unwind itself carried it up to the test's
  // location.
  EXPECT_TRUE(irp->PendingReturned);
  IoFreeIrp(irp);
}

TEST_F(IoTest, SynchronousRequestsCompleteAtOnceOrFromAnotherThread) {
  BuildStack();
  upper_dispatch = [](PDEVICE_OBJECT, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower_driver->DeviceObject, irp);
  };
  const auto read = [&] {
    return SendSynchronous(upper_, [](PIO_STACK_LOCATION location) {
      location->MajorFunction = IRP_MJ_READ;
    });
  };
  lower_dispatch = [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 3); };
  SyncResult at_once = read();
  EXPECT_EQ(at_once.status, STATUS_SUCCESS);
  EXPECT_EQ(at_once.information, 3u);

  lower_dispatch = [](PDEVICE_OBJECT, PIRP irp) {
    // Marked before the thread starts, because from then on the request may be completed at any
    // moment and must not be touched here.
    IoMarkIrpPending(irp);
    // Captures the pointer by value: the dispatch routine has returned long before the thread
    // wakes. The delay makes SendSynchronous really wait.
    std::thread([irp] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Completes at DISPATCH_LEVEL, the IRQL at which a driver's DPC would do it.
      SetIrql(DISPATCH_LEVEL);
      Complete(irp, STATUS_DEVICE_BUSY, 5);
    }).detach();
    return STATUS_PENDING;
  };
  SyncResult later = read();
  EXPECT_EQ(later.status, STATUS_DEVICE_BUSY);
  EXPECT_EQ(later.information, 5u);
  ASSERT_FALSE(IrpTrace().empty());
  // The read passes the upper driver first and the lower one second, so the newest entry is the
  // lower driver's.
  EXPECT_EQ(IrpTrace().back().driver, "lowerdrv");
}

// Each machine's trace holds its own requests: what the last machine did stays readable after
// its shutdown, and the next boot starts from an empty trace.
TEST_F(IoTest, TheTraceStartsEmptyAtEveryBoot) {
  BuildStack();
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, upper_, nullptr, 0, nullptr,
                                          nullptr, nullptr);
  ASSERT_NE(irp, nullptr);
  IofCallDriver(upper_, irp);
  // With upper_dispatch unset, RunDispatch completes the request in the upper driver and nothing
  // is sent on to the lower one, hence one entry and not two.
  const std::size_t traced = IrpTrace().size();
  ASSERT_EQ(traced, 1u);  // this machine's one dispatch, nothing of the tests before
  kernel::Shutdown();
  EXPECT_EQ(IrpTrace().size(), traced);
  // TearDown shuts a machine down, so one has to be running again when the test ends.
  kernel::Boot(settings_);
  EXPECT_TRUE(IrpTrace().empty());
  // The pointers from SetUp belong to the machine that was shut down; RunDispatch compares against
  // lower_driver, so both are replaced.
  lower_driver = kernel::CreateBuiltinDriver("lowerdrv", TestDriverEntry);
  upper_driver = kernel::CreateBuiltinDriver("upperdrv", TestDriverEntry);
}

TEST_F(IoTest, CancellingCallsTheCancelRoutineWithTheLockHeld) {
  BuildStack();
  // Static because the cancel routine is a plain function pointer and cannot capture. The counter
  // is reset below since statics survive a repeated run.
  static KIRQL irql_inside;
  static int cancels;
  cancels = 0;
  lower_dispatch = [](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP irp) NTAPI {
      irql_inside = KeGetCurrentIrql();
      ++cancels;
      // IoCancelIrp saved the old IRQL in CancelIrql when it took the lock. The routine must
      // release the lock with that value, and before completing; the PASSIVE_LEVEL check below
      // depends on it.
      IoReleaseCancelSpinLock(irp->CancelIrql);
      Complete(irp, STATUS_CANCELLED);
    });
    pended_irp = irp;
    return STATUS_PENDING;
  };
  IO_STATUS_BLOCK iosb{};
  // Unlike a synchronous request, this one stays the caller's to free, so the test can still look
  // at irp after its completion.
  PIRP irp = IoBuildAsynchronousFsdRequest(IRP_MJ_READ, lower_, nullptr, 0, nullptr, &iosb);
  ASSERT_EQ(IoCallDriver(lower_, irp), STATUS_PENDING);
  EXPECT_TRUE(IoCancelIrp(irp));
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(irql_inside, DISPATCH_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
  // Completed: the cancel routine is gone, so a second cancel finds nothing to call.
  EXPECT_FALSE(IoCancelIrp(irp));
  EXPECT_TRUE(irp->Cancel);
  IoFreeIrp(irp);
}

TEST_F(IoTest, VerifierChecksOnSendingAndCompleting) {
  BuildStack();
  // Sends straight to the lower device with no location of the test's own and no completion
  // routine. The preset status matters to the PnP cases.
  const auto send = [&](UCHAR major, NTSTATUS preset) {
    PIRP irp = IoAllocateIrp(lower_->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = major;
    irp->IoStatus.Status = preset;
    return IoCallDriver(lower_, irp);
  };
  // One misuse: what the lower driver does, the action that sets it off, and the expected stop. A
  // parameter of 0 means the first bug check parameter is not compared.
  struct Case {
    const char* what;
    Dispatch lower;
    std::function<void()> action;
    uint32_t code, parameter;
  };
  // Carries the request from the last case's dispatch routine to its action, which frees it.
  PIRP kept = nullptr;
  const Case cases[] = {
      {"completed twice", [](PDEVICE_OBJECT, PIRP irp) {
         Complete(irp, STATUS_SUCCESS);
         return Complete(irp, STATUS_SUCCESS);
       }, [&] { send(IRP_MJ_READ, 0); }, bugcode::MULTIPLE_IRP_COMPLETE_REQUESTS, 0},
      {"completed with STATUS_PENDING", [](PDEVICE_OBJECT, PIRP irp) {
         return Complete(irp, STATUS_PENDING);
       }, [&] { send(IRP_MJ_READ, 0); }, bugcode::DRIVER_VERIFIER_IOMANAGER_VIOLATION, 0x06},
      {"completed with a cancel routine", [](PDEVICE_OBJECT, PIRP irp) {
         IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP) NTAPI {});
         return Complete(irp, STATUS_SUCCESS);
       }, [&] { send(IRP_MJ_READ, 0); }, bugcode::DRIVER_VERIFIER_IOMANAGER_VIOLATION, 0x07},
      {"PnP request not preset", nullptr, [&] { send(IRP_MJ_PNP, STATUS_SUCCESS); },
       bugcode::DRIVER_VERIFIER_IOMANAGER_VIOLATION, 0x20E},
      {"out of stack locations", [](PDEVICE_OBJECT, PIRP irp) {
         IoCopyCurrentIrpStackLocationToNext(irp);
         // The request has the one location of lower_->StackSize, and the driver is already
         // running in it. CurrentLocation went from 2 to 1, so another send would need location 0.
         return IoCallDriver(lower_driver->DeviceObject, irp);
       }, [&] { send(IRP_MJ_READ, 0); }, bugcode::NO_MORE_IRP_STACK_LOCATIONS, 0},
      {"freed while pending", [&](PDEVICE_OBJECT, PIRP irp) {
         kept = irp;
         IoMarkIrpPending(irp);
         return STATUS_PENDING;
       }, [&] { send(IRP_MJ_READ, 0); IoFreeIrp(kept); },
       bugcode::DRIVER_VERIFIER_IOMANAGER_VIOLATION, 0x20B},
  };
  for (const auto& c : cases) {
    lower_dispatch = c.lower;
    const auto stop = BugCheckOf(c.action);
    // An assertion, not an expectation, because the next lines dereference stop.
    ASSERT_TRUE(stop) << c.what;
    EXPECT_EQ(stop->code, c.code) << c.what;
    if (c.parameter != 0) {
      EXPECT_EQ(stop->parameters[0], c.parameter) << c.what;
    }
  }

  // Correct use of the same calls stops nothing.
  lower_dispatch = nullptr;
  // The PnP case from the table with the right preset: the default dispatch completes it and no
  // stop follows.
  EXPECT_FALSE(BugCheckOf([&] { send(IRP_MJ_PNP, STATUS_NOT_SUPPORTED); }));
  EXPECT_FALSE(BugCheckOf([&] {
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoFreeIrp(irp);
  }));
}

TEST_F(IoTest, FreeingAnIrpTwiceIsCaught) {
  PIRP irp = IoAllocateIrp(2, FALSE);
  // A new request stands one past its last location, 2 + 1 = 3, so the first send moves to
  // location 2.
  EXPECT_EQ(irp->CurrentLocation, 3);
  // The locations lie directly behind the IRP in the same allocation: irp + 1 is the first, and
  // two further is just past the last.
  EXPECT_EQ(IoGetCurrentIrpStackLocation(irp), reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + 2);
  IoFreeIrp(irp);
  const auto stop = BugCheckOf([&] { IoFreeIrp(irp); });
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->parameters[0], 0x01u);
}

TEST_F(IoTest, BufferedDeviceControlCopiesTheAnswerBack) {
  PDEVICE_OBJECT device = Create(lower_driver);
  lower_dispatch = [](PDEVICE_OBJECT, PIRP irp) {
    auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    EXPECT_EQ(buffer[0], 0x11);
    buffer[0] = 0x22;
    buffer[1] = 0x33;
    // Two bytes were written but Information says 1, so 0x22 reaches the caller and 0x33 stays in
    // the system buffer.
    return Complete(irp, STATUS_SUCCESS, 1);
  };
  uint8_t input[2] = {0x11, 0}, output[2] = {0, 0};
  IO_STATUS_BLOCK iosb{};
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  PIRP irp = IoBuildDeviceIoControlRequest(0x00220000, device, input, 2, output, 2, FALSE, &event,
                                           &iosb);
  EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
  EXPECT_EQ(output[0], 0x22);
  EXPECT_EQ(output[1], 0);  // only Information bytes go back
  EXPECT_EQ(iosb.Information, 1u);
}
