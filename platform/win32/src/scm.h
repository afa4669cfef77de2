// The service control manager's database and the controls queued for each service's
// dispatcher. Guarded by the scheduler's lock.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "objects.h"
#include "win32/services.h"

namespace win32::detail {

// A control on its way to a service's handler, and its answer.
struct ControlRequest {
  DWORD control = 0;
  DWORD event_type = 0;
  std::vector<uint8_t> event_data;  // copied; the handler gets a pointer valid during its call
  bool has_event_data = false;
  bool done = false;
  DWORD result = 0;
  kernel::SequencePlace cause;  // where the thread that queued it stood
};

struct ServiceRecord {
  ServiceConfig config;
  SERVICE_STATUS status{};  // the status last reported (or set by the manager)
  Process* process = nullptr;  // while its process runs
  bool connected = false;      // its dispatcher is running
  bool stopped = true;         // SERVICE_STOPPED reported, or never started
  LPHANDLER_FUNCTION_EX handler = nullptr;
  LPVOID context = nullptr;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  std::deque<std::shared_ptr<ControlRequest>> queue;
};

// The service a process runs, while it runs it; null for any other process.
ServiceRecord* ServiceForProcess(const Process& process);
// The service whose status handle this is, or null.
ServiceRecord* ServiceOfStatusHandle(SERVICE_STATUS_HANDLE handle);
// Queues a control for the service's dispatcher; false (nothing queued) when the service has
// no dispatcher and handler to take it.
bool QueueControl(ServiceRecord& service, const std::shared_ptr<ControlRequest>& request);

}  // namespace win32::detail
