// The real ferronote module on the ACPI driver's hot-plug controller, with a test filter between
// them that records what the alert device forwards and can answer or hold requests itself.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kapi/kernel.h"

namespace alert_test {

// The alert device's extension as the driver lays it out on the 32-bit target.
struct AlertExtensionView {
  BOOLEAN Started;
  BOOLEAN Removed;
  BOOLEAN HoldNewRequests;
  LIST_ENTRY PendingQueue;
  KSPIN_LOCK QueueLock;
  PDEVICE_OBJECT Self;
  PDEVICE_OBJECT Pdo;
  PDEVICE_OBJECT LowerDevice;
  KEVENT RemoveEvent;
  KEVENT IdleEvent;
  LONG OutstandingIo;
  SYSTEM_POWER_STATE CurrentSystemState;
  DEVICE_POWER_STATE CurrentDeviceState;
};
static_assert(sizeof(AlertExtensionView) == 72);

constexpr ULONG kSampTag = 0x706D6153;  // "Samp"

// What reached the test filter below the alert device.
struct Arrival {
  PIRP irp = nullptr;
  UCHAR major = 0, minor = 0;
  PFILE_OBJECT file = nullptr;
  ULONG code = 0;  // a device control's code
  NTSTATUS status_on_arrival = 0;
};

// Takes a request that reached the filter: return a status after completing or pending it, or
// nothing to have the filter pass it down to the controller's PDO.
using LowerAnswer = std::function<std::optional<NTSTATUS>(PIRP irp)>;

// A user request in flight: an IRP the test owns, freed when the request object goes away.
class UserRequest {
 public:
  UserRequest(PDEVICE_OBJECT top, UCHAR major, PFILE_OBJECT file, ULONG code = 0);
  ~UserRequest();
  UserRequest(const UserRequest&) = delete;
  UserRequest& operator=(const UserRequest&) = delete;

  NTSTATUS Send();  // what the dispatch routine returned
  bool completed() const { return completions_.load() > 0; }
  int completions() const { return completions_.load(); }
  NTSTATUS status() const { return status_; }
  PIRP irp() const { return irp_; }
  ULONG code() const { return code_; }
  // Waits (up to a few seconds) for the completion.
  bool WaitCompleted();

 private:
  static NTSTATUS NTAPI Done(PDEVICE_OBJECT, PIRP irp, PVOID context);
  PDEVICE_OBJECT top_;
  PIRP irp_;
  ULONG code_;
  std::atomic<int> completions_{0};
  std::atomic<NTSTATUS> status_{0};
  KEVENT done_;
};

class AlertTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // AddDevice for the controller, as the PnP manager calls it.
  NTSTATUS AddDevice();
  // The alert device (the newest of the driver's devices), or nullptr.
  PDEVICE_OBJECT AlertDevice() const;
  AlertExtensionView& Extension() const;
  // AddDevice, then a start that succeeds.
  void AddAndStart();

  // A PnP request sent to the top of the controller's stack; waits for it.
  struct Result {
    NTSTATUS returned = 0;
    NTSTATUS status = 0;
  };
  Result Pnp(UCHAR minor);
  // Any request in an IRP the I/O manager builds and frees, sent to the top of the stack.
  Result SendAndWait(UCHAR major, const std::function<void(PIO_STACK_LOCATION)>& fill,
                     NTSTATUS initial_status = STATUS_SUCCESS);
  Result Power(UCHAR minor, POWER_STATE_TYPE type, ULONG state);

  std::unique_ptr<UserRequest> Ioctl(PFILE_OBJECT file, ULONG code = 0x222000);

  // Requests that reached the filter below, and their order.
  std::vector<Arrival> Arrivals() const;
  std::vector<Arrival> ArrivalsOf(UCHAR major) const;
  void SetLowerAnswer(UCHAR major, std::optional<UCHAR> minor, LowerAnswer answer);
  // Passes a held request on to the controller's PDO, as the filter would have.
  static NTSTATUS PassDown(PIRP irp);

  PDRIVER_OBJECT acpi_ = nullptr;
  PDRIVER_OBJECT note_ = nullptr;
  PDEVICE_OBJECT controller_ = nullptr;
  PDEVICE_OBJECT filter_ = nullptr;  // the test filter above the controller's PDO
  FILE_OBJECT file_a_{};
  FILE_OBJECT file_b_{};
};

}  // namespace alert_test
