// The scenario's user-mode side: the processes that open files, the handles and requests the
// scenario names, and the buffers of the requests, which stay where they are until the run is
// over (a request may complete as late as the machine's shutdown).
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "kernel/user_io.h"
#include "scenario/model.h"

namespace ferro::sim {

class UserSession {
 public:
  // A new run's session: the previous run's buffers are let go here (its machine is gone).
  UserSession();

  // Each returns what the player has to say about the event ("" when nothing).
  std::string Open(const scenario::OpenEvent& event);
  std::string Ioctl(const scenario::IoctlEvent& event);
  std::string Read(const scenario::ReadEvent& event);
  std::string Write(const scenario::WriteEvent& event);
  std::string Cancel(const scenario::CancelEvent& event);
  std::string Close(const scenario::CloseEvent& event);

 private:
  struct OpenHandle {
    kernel::user::ProcessId process = 0;
    kernel::user::Handle handle = 0;  // 0 when the open failed
  };
  std::string Issue(const std::string& handle_name, kernel::user::Request request);
  std::vector<uint8_t>& Buffer(std::vector<uint8_t> bytes);

  std::map<std::string, OpenHandle> handles_;
  std::map<std::string, kernel::user::RequestId> requests_;
};

}  // namespace ferro::sim
