// A stand-in for the bus below the filter: a built-in driver whose devices record every request
// that reaches them and complete it at once with a status the test chooses, unless a device has
// an answer of its own (SetAnswer).
#pragma once

#include <functional>
#include <vector>

#include "kapi/kernel.h"

namespace hotp_test {

struct Arrival {
  PDEVICE_OBJECT device = nullptr;
  PIRP irp = nullptr;
  IO_STACK_LOCATION location{};     // the device's own stack location, as it arrived
  NTSTATUS status_on_arrival = 0;   // IoStatus.Status as it arrived
  ULONG_PTR information_on_arrival = 0;
  KIRQL irql = 0;
};

// Creates the driver ("hotpbus"); its devices answer every major function.
PDRIVER_OBJECT CreateStandInBus();
// A PDO of that driver, ready for use (DO_DEVICE_INITIALIZING cleared), with extra flags set.
PDEVICE_OBJECT CreateBusPdo(PDRIVER_OBJECT bus, ULONG extra_flags = 0);

// What the stand-in's devices complete with from now on (STATUS_SUCCESS, 0 after Reset).
void CompleteWith(NTSTATUS status, ULONG_PTR information);
// A device's own answer: called after the arrival is recorded, it owns the request (completes
// it, or pends it and completes it later) and returns what the dispatch routine returns. An
// empty function gives the device back the common answer. Forgotten at Reset.
using Answer = std::function<NTSTATUS(PDEVICE_OBJECT device, PIRP irp)>;
void SetAnswer(PDEVICE_OBJECT device, Answer answer);
const std::vector<Arrival>& Arrivals();
void ResetStandInBus();

}  // namespace hotp_test
