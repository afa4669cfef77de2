// The I/O manager's user-mode side: opens through the namespace with the device's security,
// the create/cleanup/close order of file objects, overlapped requests and their completion,
// cancellation, and the end of a process.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "io_fixture.h"
#include "kernel/pnp.h"
#include "kernel/resources.h"
#include "kernel/user_io.h"

namespace {

using namespace kernel::user;

// What reached the test driver: each request's major function and file object, in order.
struct Seen {
  UCHAR major;
  // Serves as an identity only: MajorsFor compares the pointer and never follows it, so entries
  // stay usable after the file object is gone.
  PFILE_OBJECT file;
};

// A driver below the handles that holds reads and device controls (pending, cancellable) until
// the test releases them, and answers the rest at once.
class UserIoTest : public IoTest {
 protected:
  // Guards seen_ and held_, which the driver routines and the test's helpers share. The three are
  // static because Dispatch and CancelHeld have no fixture object to reach them through.
  static inline std::mutex lock_;
  static inline std::vector<Seen> seen_;
  // In order of arrival, so ReleaseHeld finds the oldest at the front.
  static inline std::vector<PIRP> held_;

  static void NTAPI CancelHeld(PDEVICE_OBJECT, PIRP irp) {
    // The I/O manager calls a cancel routine with the cancel lock held; it is released first, so
    // that neither lock_ nor the completion is taken on under it.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    {
      std::lock_guard guard(lock_);
      // Taken off the queue before it completes, or ReleaseHeld could later complete the same
      // request again.
      std::erase(held_, irp);
    }
    // Completed outside the guard's block: completion runs other code that may lead back into
    // Dispatch, and std::mutex cannot be locked twice by one thread.
    Complete(irp, STATUS_CANCELLED);
  }

  static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    {
      std::lock_guard guard(lock_);
      // Recorded before the request is completed or queued, since its stack location must not be
      // read once it has been completed.
      seen_.push_back({location->MajorFunction, location->FileObject});
    }
    if (location->MajorFunction != IRP_MJ_READ && location->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
      return Complete(irp, STATUS_SUCCESS);
    }
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelHeld);
    {
      std::lock_guard guard(lock_);
      // Queued after the cancel routine is set, because ReleaseHeld expects to find one on a held
      // request.
      held_.push_back(irp);
    }
    return STATUS_PENDING;
  }

  void SetUp() override {
    IoTest::SetUp();
    // The lists are static and would otherwise still hold the previous test's entries, with
    // pointers into a machine that has been shut down.
    seen_.clear();
    held_.clear();
    lower_dispatch = Dispatch;
    device_ = Create(lower_driver, u"\\Device\\testdev");
    // While this flag is set, opens fail with STATUS_NO_SUCH_DEVICE.
    device_->Flags &= ~DO_DEVICE_INITIALIZING;
    // The link is what makes the user-mode path \\.\testdev lead to the device; its name under
    // \Device alone would not.
    UNICODE_STRING link = Name(u"\\DosDevices\\testdev");
    UNICODE_STRING target = Name(u"\\Device\\testdev");
    ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    system_ = CreateProcess(Token::System, "test");
  }

  // Takes the oldest held request off the queue and completes it.
  static void ReleaseHeld(NTSTATUS status, ULONG_PTR information = 0) {
    PIRP irp;
    {
      std::lock_guard guard(lock_);
      ASSERT_FALSE(held_.empty());
      irp = held_.front();
      held_.erase(held_.begin());
    }
    // Getting the routine back non-null shows that no cancel has claimed the request, so this call
    // alone may complete it. Null would mean CancelHeld is completing it.
    ASSERT_NE(IoSetCancelRoutine(irp, nullptr), nullptr);
    Complete(irp, status, information);
  }

  static std::vector<UCHAR> MajorsFor(PFILE_OBJECT file) {
    std::lock_guard guard(lock_);
    std::vector<UCHAR> majors;
    for (const Seen& s : seen_) {
      if (s.file == file) majors.push_back(s.major);
    }
    return majors;
  }

  Handle OpenTestDevice(ProcessId process) {
    const OpenResult opened = Open(process, u"\\\\.\\testdev");
    // An expectation, because a function that returns a value cannot use ASSERT. After a failure
    // the test goes on with whatever handle came back.
    EXPECT_EQ(opened.status, STATUS_SUCCESS);
    return opened.handle;
  }

  IssueResult Read(ProcessId process, Handle handle, IO_STATUS_BLOCK* iosb = nullptr,
                   PKEVENT event = nullptr) {
    Request request;
    request.kind = RequestKind::Read;
    // Reads in one test share this buffer, even when several are pending; the tests look at status
    // and count, not at the data.
    request.output = buffer_;
    request.output_length = sizeof buffer_;
    request.io_status = iosb;
    request.event = event;
    return Issue(process, handle, request);
  }

  PDEVICE_OBJECT device_ = nullptr;
  ProcessId system_ = 0;
  uint8_t buffer_[16] = {};
};

TEST_F(UserIoTest, OpenRefusalsNameTheirCause) {
  const ProcessId user = CreateProcess(Token::User);
  // Each row pairs the kernel status with the Win32 error made from it. The upper-case path shows
  // that the lookup ignores case, and the last one that the device's own name works without the
  // link.
  struct Case {
    const char16_t* path;
    ProcessId process;
    NTSTATUS status;
    ULONG win32;
  } cases[] = {
      {u"\\\\.\\nosuchdev", system_, STATUS_OBJECT_NAME_NOT_FOUND, 2},
      {u"\\\\.\\testdev", user, STATUS_SUCCESS, 0},  // the platform's default lets users in
      {u"\\\\.\\TESTDEV", system_, STATUS_SUCCESS, 0},
      {u"\\Device\\testdev", system_, STATUS_SUCCESS, 0},
  };
  for (const Case& c : cases) {
    const OpenResult opened = Open(c.process, c.path);
    EXPECT_EQ(opened.status, c.status) << kernel::ToUtf8(c.path);
    EXPECT_EQ(Win32ErrorOf(opened.status), c.win32);
    // A handle comes back exactly when the open succeeded; 0 stands for none.
    EXPECT_EQ(opened.handle != 0, NT_SUCCESS(c.status));
  }
}

TEST_F(UserIoTest, InstalledSecurityAdmitsOnlySystemAndAdministrators) {
  // Set under the name before a device of that name exists, so it is in force from the device's
  // creation on.
  SetDeviceSecurity(u"\\Device\\secured", DeviceSecurity::SystemAndAdministrators);
  PDEVICE_OBJECT secured = Create(lower_driver, u"\\Device\\secured");
  secured->Flags &= ~DO_DEVICE_INITIALIZING;
  UNICODE_STRING link = Name(u"\\DosDevices\\secured");
  UNICODE_STRING target = Name(u"\\Device\\secured");
  ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);

  // The refused rows ask for less and less: read and write, read alone, and finally whatever the
  // token may have. An ordinary user is refused even then.
  struct Case {
    Token token;
    ACCESS_MASK access;
    NTSTATUS status;
  } cases[] = {
      {Token::System, kGenericRead | kGenericWrite, STATUS_SUCCESS},
      {Token::Admin, kGenericRead | kGenericWrite, STATUS_SUCCESS},
      {Token::User, kGenericRead | kGenericWrite, STATUS_ACCESS_DENIED},
      {Token::User, kGenericRead, STATUS_ACCESS_DENIED},
      {Token::User, kMaximumAllowed, STATUS_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    const OpenResult opened = Open(CreateProcess(c.token), u"\\\\.\\secured", c.access);
    EXPECT_EQ(opened.status, c.status) << TokenName(c.token);
  }
  // A refused open never reaches the driver.
  std::lock_guard guard(lock_);
  // Five opens were tried and two admitted, so the driver saw two create requests.
  EXPECT_EQ(std::count_if(seen_.begin(), seen_.end(), [](const Seen& s) { return s.major == IRP_MJ_CREATE; }), 2);
  EXPECT_EQ(Win32ErrorOf(STATUS_ACCESS_DENIED), 5u);
}

TEST_F(UserIoTest, ExclusiveAndInitializingDevicesRefuseOpens) {
  device_->Flags |= DO_EXCLUSIVE;
  const Handle first = OpenTestDevice(system_);
  EXPECT_EQ(Open(system_, u"\\\\.\\testdev").status, STATUS_ACCESS_DENIED);
  ASSERT_EQ(Close(system_, first), STATUS_SUCCESS);
  EXPECT_EQ(Open(system_, u"\\\\.\\testdev").status, STATUS_SUCCESS) << "free again once closed";

  device_->Flags |= DO_DEVICE_INITIALIZING;
  // The handle from the open just above was not closed, so an exclusive device would refuse the
  // next open anyway. With the flag cleared, the refusal can only come from
  // DO_DEVICE_INITIALIZING.
  device_->Flags &= ~DO_EXCLUSIVE;
  const OpenResult early = Open(system_, u"\\\\.\\testdev");
  EXPECT_EQ(early.status, STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(Win32ErrorOf(early.status), 2u);
}

TEST_F(UserIoTest, CleanupAtLastHandleCloseAfterLastRequest) {
  const Handle a = OpenTestDevice(system_);
  const Handle b = OpenTestDevice(system_);
  // Fetched while the handles are valid; after Close there is no handle left to look the file
  // object up by.
  PFILE_OBJECT file_a = FileObjectOf(system_, a);
  PFILE_OBJECT file_b = FileObjectOf(system_, b);
  ASSERT_NE(file_a, file_b);
  // The order matters: a's read is queued first, so the single ReleaseHeld below completes that
  // one and leaves b's pending.
  EXPECT_EQ(Read(system_, a).status, STATUS_PENDING);
  EXPECT_EQ(Read(system_, b).status, STATUS_PENDING);

  ASSERT_EQ(Close(system_, a), STATUS_SUCCESS);
  // Cleanup follows the last handle at once, but the pending read still refers to the file object,
  // and the close request waits for that reference.
  EXPECT_EQ(MajorsFor(file_a), (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_READ, IRP_MJ_CLEANUP}))
      << "the close waits for the outstanding read";
  EXPECT_EQ(Close(system_, a), STATUS_INVALID_HANDLE);
  EXPECT_EQ(Read(system_, a).status, STATUS_INVALID_HANDLE);

  ReleaseHeld(STATUS_SUCCESS, 3);  // a's read: its file object's last reference
  // Lets outstanding system work finish, so the check for IRP_MJ_CLOSE does not depend on timing.
  kernel::pnp::WaitIdle();
  EXPECT_EQ(MajorsFor(file_a),
            (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_READ, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
  EXPECT_EQ(MajorsFor(file_b), (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_READ}))
      << "the other handle's file object is untouched";

  // What is left is b's file object, with its one read still held.
  ASSERT_EQ(LiveFiles().size(), 1u);
  EXPECT_EQ(LiveFiles()[0].outstanding_requests, 1u);
}

TEST_F(UserIoTest, CompletionReachesTheCallerAsThePlatformFinishesIt) {
  const Handle handle = OpenTestDevice(system_);
  KEVENT event;
  // Starts signalled, so that the 0 read after the issue proves a reset and not just an untouched
  // event.
  KeInitializeEvent(&event, NotificationEvent, TRUE);  // reset as the request starts
  IO_STATUS_BLOCK iosb{};
  // A value no request here returns, so an early write to the status block would show.
  iosb.Status = 0x1234;
  const IssueResult issued = Read(system_, handle, &iosb, &event);
  ASSERT_EQ(issued.status, STATUS_PENDING);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
  EXPECT_EQ(iosb.Status, 0x1234) << "nothing written while pending";
  EXPECT_FALSE(ResultOf(issued.request).has_value());

  ReleaseHeld(STATUS_SUCCESS, 7);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 7u);
  // The request has already completed, so Wait only hands back its stored result.
  EXPECT_EQ(Wait(issued.request).Information, 7u);

  const IoRecord record = IoRecords().back();
  EXPECT_EQ(record.kind, IoRecord::Kind::Read);
  EXPECT_EQ(record.status, STATUS_SUCCESS);
  EXPECT_EQ(record.information, 7u);
  EXPECT_TRUE(record.completed_step.has_value());
}

TEST_F(UserIoTest, ErrorAtOnceIsTheCallsAnswerOnly) {
  // Fails writes on the spot and leaves other requests to the fixture's Dispatch, so the open
  // still succeeds.
  lower_dispatch = [](PDEVICE_OBJECT device, PIRP irp) {
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_WRITE) {
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    return Dispatch(device, irp);
  };
  const Handle handle = OpenTestDevice(system_);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  iosb.Status = 0x1234;
  int callbacks = 0;
  const uint8_t data[2] = {1, 2};
  Request request;
  request.kind = RequestKind::Write;
  request.input = data;
  request.input_length = sizeof data;
  request.io_status = &iosb;
  request.event = &event;
  // Captures by reference, which holds because the request ends inside Issue, while these locals
  // are alive.
  request.on_complete = [&](RequestId, const IO_STATUS_BLOCK& result) {
    ++callbacks;
    EXPECT_EQ(result.Status, STATUS_INVALID_DEVICE_REQUEST);
  };
  const IssueResult issued = Issue(system_, handle, request);
  EXPECT_EQ(issued.status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(Win32ErrorOf(issued.status), 1u);
  // The request failed without ever being pending, so the status block and the event stay as they
  // were. The callback is still told, once.
  EXPECT_EQ(iosb.Status, 0x1234);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
  EXPECT_EQ(callbacks, 1);
}

TEST_F(UserIoTest, BufferedDeviceControlCopiesTheAnswerBack) {
  lower_dispatch = [](PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    // Opening the handle also sends a create through this routine; only a device control has the
    // system buffer used below.
    if (location->MajorFunction != IRP_MJ_DEVICE_CONTROL) return Complete(irp, STATUS_SUCCESS);
    auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    EXPECT_EQ(buffer[0], 0xAB) << "the input is in the system buffer";
    buffer[0] = 0x11;
    buffer[1] = 0x22;
    buffer[2] = 0x33;
    // Three bytes were written and two are reported, so 0x33 must not reach the caller's output.
    return Complete(irp, STATUS_SUCCESS, 2);
  };
  const Handle handle = OpenTestDevice(system_);
  uint8_t input[1] = {0xAB};
  uint8_t output[4] = {};
  Request request;
  request.kind = RequestKind::DeviceControl;
  request.control_code = 0x00220000;  // METHOD_BUFFERED, FILE_ANY_ACCESS
  request.input = input;
  request.input_length = sizeof input;
  request.output = output;
  request.output_length = sizeof output;
  EXPECT_EQ(Issue(system_, handle, request).status, STATUS_SUCCESS);
  EXPECT_EQ(output[0], 0x11);
  EXPECT_EQ(output[1], 0x22);
  EXPECT_EQ(output[2], 0) << "only Information bytes come back";
}

TEST_F(UserIoTest, RequestsNeedTheAccessTheHandleWasOpenedFor) {
  const OpenResult read_only = Open(system_, u"\\\\.\\testdev", kGenericRead);
  ASSERT_EQ(read_only.status, STATUS_SUCCESS);
  const uint8_t data[1] = {0};
  Request write;
  write.kind = RequestKind::Write;
  write.input = data;
  write.input_length = 1;
  EXPECT_EQ(Issue(system_, read_only.handle, write).status, STATUS_ACCESS_DENIED);
  Request ioctl_for_writers;
  ioctl_for_writers.kind = RequestKind::DeviceControl;
  // The required access sits in bits 14 and 15 of a control code: 0x8000 is 2 shifted left by 14,
  // and 2 is FILE_WRITE_ACCESS. A handle opened for reading only lacks it.
  ioctl_for_writers.control_code = 0x00228000;  // FILE_WRITE_ACCESS
  EXPECT_EQ(Issue(system_, read_only.handle, ioctl_for_writers).status, STATUS_ACCESS_DENIED);
}

TEST_F(UserIoTest, CancelOfAPendingRequest) {
  const Handle handle = OpenTestDevice(system_);
  const IssueResult first = Read(system_, handle);
  const IssueResult second = Read(system_, handle);
  // Runs CancelHeld for this request, which takes it off held_ and completes it before the result
  // is read on the next line.
  EXPECT_TRUE(Cancel(first.request));
  EXPECT_EQ(ResultOf(first.request)->Status, STATUS_CANCELLED);
  EXPECT_FALSE(ResultOf(second.request).has_value()) << "only the one cancelled";
  EXPECT_FALSE(Cancel(first.request)) << "a completed request has nothing to cancel";
  // Entry 0 is the open of the handle, so entry 1 is the first read.
  EXPECT_TRUE(IoRecords()[1].cancelled);
  EXPECT_EQ(Win32ErrorOf(STATUS_CANCELLED), 995u);

  // CancelIo takes every request of this thread on the handle.
  const IssueResult third = Read(system_, handle);
  // The second read is still pending from above, so this one call has two requests to cancel.
  ASSERT_EQ(CancelIo(system_, handle), STATUS_SUCCESS);
  EXPECT_EQ(ResultOf(second.request)->Status, STATUS_CANCELLED);
  EXPECT_EQ(ResultOf(third.request)->Status, STATUS_CANCELLED);
}

TEST_F(UserIoTest, ProcessEndCancelsItsRequestsAndClosesItsHandles) {
  const ProcessId other = CreateProcess(Token::Admin);
  const Handle mine = OpenTestDevice(system_);
  const Handle theirs = OpenTestDevice(other);
  // Taken before the process ends, since its handle table cannot be asked afterwards.
  PFILE_OBJECT their_file = FileObjectOf(other, theirs);
  const IssueResult pending = Read(other, theirs);
  const IssueResult kept = Read(system_, mine);

  // Ending the process has to cancel the read, too: the driver would hold it for ever, and the
  // file object could not be closed.
  ASSERT_EQ(EndProcess(other), STATUS_SUCCESS);
  kernel::pnp::WaitIdle();
  // The result can still be asked for by request id although the process that issued it is gone.
  EXPECT_EQ(ResultOf(pending.request)->Status, STATUS_CANCELLED);
  EXPECT_FALSE(ResultOf(kept.request).has_value());
  EXPECT_EQ(MajorsFor(their_file),
            (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_READ, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
  // The id of an ended process stays invalid: it can neither be ended again nor open anything.
  EXPECT_EQ(EndProcess(other), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Open(other, u"\\\\.\\testdev").status, STATUS_INVALID_PARAMETER);
}

}  // namespace
