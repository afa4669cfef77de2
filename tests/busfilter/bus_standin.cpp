/*
 * Plays the bus driver below the filter by sending every major function to one dispatch routine.
 * That routine records the request, then lets the device's own answer handle it or completes it
 * with the common status and information. The records, answers and common result are shared by all
 * its devices and outlive a single test, so ResetStandInBus must run between tests.
 */
#include "bus_standin.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include "kernel/loader.h"

namespace hotp_test {
namespace {

std::mutex lock;
std::vector<Arrival> arrivals;
NTSTATUS completion_status = STATUS_SUCCESS;
ULONG_PTR completion_information = 0;
std::map<PDEVICE_OBJECT, Answer> answers;

NTSTATUS NTAPI StandInDispatch(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status;
  Answer answer;
  {
    std::lock_guard guard(lock);
    arrivals.push_back(Arrival{device, irp, *location, irp->IoStatus.Status,
                               irp->IoStatus.Information, KeGetCurrentIrql()});
    const auto own = answers.find(device);
    if (own != answers.end()) answer = own->second;
    status = completion_status;
    // A device with its own answer receives the request's IoStatus untouched.
    if (!answer) irp->IoStatus.Information = completion_information;
  }
  // The answer was copied under the lock and runs after its release, so it can call SetAnswer or
  // send requests that arrive here again without deadlocking on the non-recursive mutex.
  if (answer) return answer(device, irp);
  if (location->MajorFunction == IRP_MJ_POWER) PoStartNextPowerIrp(irp);
  // The request may be freed once completed, so the return value comes from the local copy.
  irp->IoStatus.Status = status;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS NTAPI StandInEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (auto& routine : driver->MajorFunction) routine = StandInDispatch;
  return STATUS_SUCCESS;
}

}  // namespace

PDRIVER_OBJECT CreateStandInBus() { return kernel::CreateBuiltinDriver("hotpbus", StandInEntry); }

PDEVICE_OBJECT CreateBusPdo(PDRIVER_OBJECT bus, ULONG extra_flags) {
  PDEVICE_OBJECT pdo = nullptr;
  NTSTATUS status = IoCreateDevice(bus, 0, nullptr, FILE_DEVICE_BUS_EXTENDER,
                                   0, FALSE, &pdo);
  if (!NT_SUCCESS(status)) throw std::runtime_error("the stand-in bus could not create a PDO");
  pdo->Flags |= extra_flags;
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return pdo;
}

void CompleteWith(NTSTATUS status, ULONG_PTR information) {
  std::lock_guard guard(lock);
  completion_status = status;
  completion_information = information;
}

void SetAnswer(PDEVICE_OBJECT device, Answer answer) {
  std::lock_guard guard(lock);
  if (answer) {
    answers[device] = std::move(answer);
  } else {
    answers.erase(device);
  }
}

const std::vector<Arrival>& Arrivals() { return arrivals; }

void ResetStandInBus() {
  std::lock_guard guard(lock);
  arrivals.clear();
  answers.clear();
  completion_status = STATUS_SUCCESS;
  completion_information = 0;
}

}  // namespace hotp_test
