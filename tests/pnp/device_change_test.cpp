// Target-device-change notifications for user-mode handles: custom reports checked, copied and
// delivered to each registration on the device's stack with its own file object; the removal
// events told to the same registrations; and REMOVE_DEVICE after a surprise removal held back
// until the last file open on the stack is closed.
#include <cstring>
#include <memory>
#include <mutex>

#include "kernel/iomgr.h"
#include "kernel/resources.h"
#include "kernel/user_io.h"
#include "pnp_fixture.h"

namespace pnptest {
namespace {

using namespace kernel::user;

constexpr GUID kCustomEvent = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};

// The file requests the function driver sees; reads are held until the test completes them.
std::mutex file_lock;
std::vector<UCHAR> file_majors;
std::vector<PIRP> held_reads;

NTSTATUS NTAPI FileDispatch(PDEVICE_OBJECT, PIRP irp) {
  const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
  {
    std::lock_guard guard(file_lock);
    file_majors.push_back(major);
    if (major == IRP_MJ_READ) {
      IoMarkIrpPending(irp);
      held_reads.push_back(irp);
      return STATUS_PENDING;
    }
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

// What one registration heard: the events, and for custom ones the record.
struct Heard {
  std::vector<GUID> events;
  std::vector<std::vector<uint8_t>> records;
  NTSTATUS answer = STATUS_SUCCESS;
};

class DeviceChangeTest : public PnpFixture {
 protected:
  void SetUp() override {
    PnpFixture::SetUp();
    file_majors.clear();
    held_reads.clear();
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_READ}) {
      drivers_.function->MajorFunction[major] = FileDispatch;
    }
    card_.name = "card";
    root_.children = {&card_};
    Boot();
    card_pdo_ = card_.pdo;
    completions_ = 0;
    // The card's PDO under a DOS name, as a driver's link would give it.
    const std::u16string target = kernel::FromUtf8(kernel::DeviceName(card_.pdo));
    UNICODE_STRING link, name;
    RtlInitUnicodeString(&link, u"\\DosDevices\\card");
    name.Buffer = const_cast<PWCHAR>(target.c_str());
    name.Length = name.MaximumLength = static_cast<USHORT>(target.size() * 2);
    ASSERT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
  }

  Handle OpenCard(ProcessId process) {
    const OpenResult opened = Open(process, u"\\\\.\\card");
    EXPECT_EQ(opened.status, STATUS_SUCCESS);
    return opened.handle;
  }

  RegistrationId Listen(ProcessId process, Handle handle, Heard& heard) {
    const RegisterResult result = RegisterDeviceChange(
        process, handle, [&heard](const GUID& event, std::span<const uint8_t> record) {
          heard.events.push_back(event);
          if (!record.empty()) heard.records.emplace_back(record.begin(), record.end());
          return heard.answer;
        });
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    return result.registration;
  }

  static NTSTATUS Report(const GUID& event, USHORT size, uint8_t marker) {
    // The driver's record lives only for the call: the PnP manager must have copied it.
    auto bytes = std::make_unique<uint8_t[]>(std::max<USHORT>(size, 40));
    std::memset(bytes.get(), 0, std::max<USHORT>(size, 40));
    auto* record = reinterpret_cast<PTARGET_DEVICE_CUSTOM_NOTIFICATION>(bytes.get());
    record->Version = 1;
    record->Size = size;
    record->Event = event;
    record->NameBufferOffset = -1;
    bytes[28] = marker;
    return IoReportTargetDeviceChangeAsynchronous(card_pdo_, record, Completed, &completions_);
  }

  static void NTAPI Completed(PVOID context) { ++*static_cast<int*>(context); }

  TestDevice card_;
  static inline PDEVICE_OBJECT card_pdo_ = nullptr;
  static inline int completions_ = 0;
};

bool SameEvents(const std::vector<GUID>& heard, std::initializer_list<GUID> expected) {
  if (heard.size() != expected.size()) return false;
  auto it = expected.begin();
  for (const GUID& event : heard) {
    if (!SameGuid(event, *it++)) return false;
  }
  return true;
}

TEST_F(DeviceChangeTest, CustomReportIsCopiedAndDeliveredToEachRegistrationOnTheStack) {
  const ProcessId one = CreateProcess(Token::System), two = CreateProcess(Token::Admin);
  const Handle first = OpenCard(one), second = OpenCard(two);
  Heard heard_first, heard_second, heard_withdrawn;
  const RegistrationId a = Listen(one, first, heard_first);
  const RegistrationId b = Listen(two, second, heard_second);
  const RegistrationId withdrawn = Listen(two, second, heard_withdrawn);
  ASSERT_EQ(UnregisterDeviceChange(withdrawn), STATUS_SUCCESS);
  EXPECT_EQ(UnregisterDeviceChange(withdrawn), STATUS_INVALID_PARAMETER);

  ASSERT_EQ(Report(kCustomEvent, 40, 0x5A), STATUS_SUCCESS);
  kernel::pnp::WaitIdle();
  EXPECT_EQ(completions_, 1);
  ASSERT_EQ(heard_first.records.size(), 1u);
  ASSERT_EQ(heard_second.records.size(), 1u);
  EXPECT_TRUE(heard_withdrawn.events.empty());
  EXPECT_TRUE(SameEvents(heard_first.events, {kGuidPnpCustomNotification}));
  for (auto [heard, handle, process] : {std::tuple{&heard_first, first, one}, {&heard_second, second, two}}) {
    const auto& record = heard->records[0];
    ASSERT_EQ(record.size(), 40u);
    EXPECT_EQ(record[28], 0x5A);
    const auto* header = reinterpret_cast<const TARGET_DEVICE_CUSTOM_NOTIFICATION*>(record.data());
    EXPECT_TRUE(SameGuid(header->Event, kCustomEvent));
    EXPECT_EQ(header->FileObject, FileObjectOf(process, handle)) << "each copy names its own file";
  }
  const auto reports = kernel::pnp::Notifications();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].delivered, (std::vector<kernel::pnp::RegistrationId>{static_cast<int>(a), static_cast<int>(b)}));
  EXPECT_EQ(reports[0].record[20], 0) << "the record as reported keeps FileObject null";

  // Bad records and the platform's own events are refused at once and delivered to nobody.
  struct Case {
    GUID event;
    USHORT size;
    NTSTATUS status;
  } refused[] = {
      {kCustomEvent, 0, STATUS_INVALID_PARAMETER},
      {kCustomEvent, 27, STATUS_INVALID_PARAMETER},
      {kCustomEvent, 0x2000, STATUS_INVALID_PARAMETER},
      {kGuidTargetDeviceQueryRemove, 40, STATUS_INVALID_DEVICE_REQUEST},
      {kGuidTargetDeviceRemoveCancelled, 40, STATUS_INVALID_DEVICE_REQUEST},
      {kGuidTargetDeviceRemoveComplete, 40, STATUS_INVALID_DEVICE_REQUEST},
  };
  for (const Case& c : refused) EXPECT_EQ(Report(c.event, c.size, 1), c.status) << c.size;
  kernel::pnp::WaitIdle();
  EXPECT_EQ(heard_first.records.size(), 1u);
  EXPECT_EQ(completions_, 1) << "no completion callback for a refused report";

  // The end of a process withdraws its registrations.
  ASSERT_EQ(EndProcess(two), STATUS_SUCCESS);
  ASSERT_EQ(Report(kCustomEvent, 40, 0x6B), STATUS_SUCCESS);
  kernel::pnp::WaitIdle();
  EXPECT_EQ(heard_first.records.size(), 2u);
  EXPECT_EQ(heard_second.records.size(), 1u);
}

TEST_F(DeviceChangeTest, OrderlyRemovalAsksTheRegistrationsFirst) {
  const ProcessId process = CreateProcess(Token::System);
  const Handle handle = OpenCard(process);
  Heard heard;
  Listen(process, handle, heard);

  // A registration that refuses: no driver is asked, the removal is refused with its answer.
  heard.answer = STATUS_ACCESS_DENIED;
  const std::size_t mark = kernel::pnp::Requests().size();
  EXPECT_EQ(kernel::pnp::Remove(NodeOf(card_), kernel::pnp::RemovalKind::Orderly), STATUS_ACCESS_DENIED);
  EXPECT_TRUE(SameEvents(heard.events, {kGuidTargetDeviceQueryRemove, kGuidTargetDeviceRemoveCancelled}));
  EXPECT_TRUE(MinorsTo("card", mark).empty());

  // A driver that refuses: the registrations hear of the cancellation.
  heard = Heard{};
  card_.refuse_query_remove = true;
  EXPECT_EQ(kernel::pnp::Remove(NodeOf(card_), kernel::pnp::RemovalKind::Orderly), STATUS_DEVICE_BUSY);
  EXPECT_TRUE(SameEvents(heard.events, {kGuidTargetDeviceQueryRemove, kGuidTargetDeviceRemoveCancelled}));

  // Accepted: the registration hears of the completion before the stack goes, and keeps hearing
  // although its handle stays open.
  heard = Heard{};
  card_.refuse_query_remove = false;
  EXPECT_EQ(kernel::pnp::Remove(NodeOf(card_), kernel::pnp::RemovalKind::Orderly), STATUS_SUCCESS);
  EXPECT_TRUE(SameEvents(heard.events, {kGuidTargetDeviceQueryRemove, kGuidTargetDeviceRemoveComplete}));
}

TEST_F(DeviceChangeTest, RemovalInStepsTellsTheRegistrationsAtEachStep) {
  const ProcessId process = CreateProcess(Token::System);
  const Handle handle = OpenCard(process);
  Heard heard;
  Listen(process, handle, heard);
  const kernel::pnp::NodeId card = NodeOf(card_);

  // Refused by the registration: the stack is never queried.
  heard.answer = STATUS_ACCESS_DENIED;
  std::size_t mark = kernel::pnp::Requests().size();
  EXPECT_EQ(kernel::pnp::QueryRemove(card), STATUS_ACCESS_DENIED);
  EXPECT_TRUE(SameEvents(heard.events, {kGuidTargetDeviceQueryRemove, kGuidTargetDeviceRemoveCancelled}));
  EXPECT_TRUE(MinorsTo("card", mark).empty());

  // Accepted, then cancelled: the drivers hear of the cancel before the registrations.
  heard = Heard{};
  mark = kernel::pnp::Requests().size();
  EXPECT_EQ(kernel::pnp::QueryRemove(card), STATUS_SUCCESS);
  EXPECT_TRUE(SameEvents(heard.events, {kGuidTargetDeviceQueryRemove}));
  EXPECT_EQ(kernel::pnp::Node(card)->state, kernel::pnp::NodeState::Started);
  EXPECT_EQ(kernel::pnp::CancelRemove(card), STATUS_SUCCESS);
  EXPECT_TRUE(SameEvents(heard.events, {kGuidTargetDeviceQueryRemove, kGuidTargetDeviceRemoveCancelled}));
  EXPECT_EQ(MinorsTo("card", mark),
            (std::vector<int>{IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE}));

  // Queried again and removed: the completion is heard before REMOVE_DEVICE, and the node is gone.
  heard = Heard{};
  EXPECT_EQ(kernel::pnp::QueryRemove(card), STATUS_SUCCESS);
  EXPECT_EQ(kernel::pnp::CompleteRemove(card), STATUS_SUCCESS);
  EXPECT_TRUE(SameEvents(heard.events, {kGuidTargetDeviceQueryRemove, kGuidTargetDeviceRemoveComplete}));
  EXPECT_FALSE(kernel::pnp::Node(card)->state == kernel::pnp::NodeState::Started);
  for (auto step : {&kernel::pnp::QueryRemove, &kernel::pnp::CancelRemove, &kernel::pnp::CompleteRemove}) {
    EXPECT_EQ(step(card), STATUS_NO_SUCH_DEVICE) << "a node that is not live";
  }
}

TEST_F(DeviceChangeTest, RemoveAfterSurpriseRemovalWaitsForTheLastFile) {
  const ProcessId process = CreateProcess(Token::System);
  const Handle plain = OpenCard(process);
  const Handle busy = OpenCard(process);
  Heard heard;
  Listen(process, plain, heard);
  Request read;
  read.kind = RequestKind::Read;
  ASSERT_EQ(Issue(process, busy, read).status, STATUS_PENDING);

  card_.present = false;
  const std::size_t mark = kernel::pnp::Requests().size();
  kernel::pnp::InvalidateRelations(root_id_);
  kernel::pnp::WaitIdle();
  EXPECT_EQ(MinorsTo("card", mark), (std::vector<int>{IRP_MN_SURPRISE_REMOVAL}));
  EXPECT_TRUE(SameEvents(heard.events, {kGuidTargetDeviceRemoveComplete}));
  EXPECT_EQ(kernel::pnp::Node(NodeOf(card_))->state, kernel::pnp::NodeState::SurpriseRemoved);

  ASSERT_EQ(Close(process, plain), STATUS_SUCCESS);
  ASSERT_EQ(Close(process, busy), STATUS_SUCCESS);
  kernel::pnp::WaitIdle();
  EXPECT_EQ(MinorsTo("card", mark), (std::vector<int>{IRP_MN_SURPRISE_REMOVAL}))
      << "a file with a request outstanding is not closed yet";

  PIRP irp;
  {
    std::lock_guard guard(file_lock);
    ASSERT_EQ(held_reads.size(), 1u);
    irp = held_reads[0];
  }
  irp->IoStatus.Status = STATUS_DELETE_PENDING;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  kernel::pnp::WaitIdle();
  EXPECT_EQ(MinorsTo("card", mark), (std::vector<int>{IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}));
  EXPECT_EQ(kernel::pnp::Node(NodeOf(card_))->state, kernel::pnp::NodeState::Deleted);
  std::lock_guard guard(file_lock);
  EXPECT_EQ(file_majors.back(), IRP_MJ_CLOSE) << "the stack's last file closed before the removal";
}

}  // namespace
}  // namespace pnptest
