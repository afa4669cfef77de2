// A file handle of a program: the I/O manager's handle behind it, in the program's process on
// the I/O manager's side.
#pragma once

#include "objects.h"

namespace win32::detail {

class File final : public Object {
 public:
  const char* Kind() const override { return "file"; }
  bool Waitable() const override { return true; }
  bool Signalled() const override;  // set when a request on it completes, reset as one starts
  void Closed() override;

  kernel::user::ProcessId process = 0;
  kernel::user::Handle handle = 0;
  bool overlapped = false;  // opened with FILE_FLAG_OVERLAPPED
  bool signalled = false;
};

}  // namespace win32::detail
