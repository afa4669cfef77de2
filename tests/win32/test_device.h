// A device for the Win32 tests to open: a root device node whose PDO is named "\Device\w32dev"
// (with its DOS name), holding reads until the test releases them, answering device controls
// and writes at once, and recording the majors it saw.
#pragma once

#include <vector>

#include "kapi/kernel.h"
#include "kernel/pnp.h"

namespace win32_test {

struct TestDevice {
  PDEVICE_OBJECT pdo = nullptr;
  kernel::pnp::NodeId node = 0;
};

// Creates the device and its node on the booted machine.
TestDevice CreateTestDevice();
// Completes the oldest held read with `data` (or fails it with `status`); false if none is held.
bool ReleaseHeldRead(const std::vector<uint8_t>& data, NTSTATUS status = STATUS_SUCCESS);
size_t HeldReads();
// The major functions the device has seen, in order.
std::vector<UCHAR> SeenMajors();

}  // namespace win32_test
