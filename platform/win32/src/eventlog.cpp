// The Application event log and its sources.
#include "injected_faults.h"
#include "kernel/system.h"
#include "objects.h"
#include "scheduler.h"
#include "win32/eventlog.h"

namespace win32 {
namespace detail {
namespace {

// What an event source handle refers to. It carries just the name, which ReportEventW copies into
// each event, so an event outlives the handle it was reported through.
class EventSource final : public Object {
 public:
  explicit EventSource(std::u16string name) : name(std::move(name)) {}
  const char* Kind() const override { return "event source"; }
  std::u16string name;
};

std::vector<ApplicationEvent>& application_log() {
  static std::vector<ApplicationEvent> log;
  return log;
}

// Matches whole values, not bits: error and warning combined (1 | 2 = 3) is refused, while 0 is
// accepted as EVENTLOG_SUCCESS.
bool KnownType(WORD type) {
  switch (type) {
    case EVENTLOG_SUCCESS: case EVENTLOG_ERROR_TYPE: case EVENTLOG_WARNING_TYPE:
    case EVENTLOG_INFORMATION_TYPE: case EVENTLOG_AUDIT_SUCCESS: case EVENTLOG_AUDIT_FAILURE:
      return true;
    default:
      return false;
  }
}

}  // namespace

void ResetEventLog() { application_log().clear(); }

}  // namespace detail

// Returns a copy made under the lock, so the caller can walk it while programs go on reporting.
std::vector<ApplicationEvent> ApplicationLog() {
  detail::Scheduler::Lock lock(detail::Scheduler::Get().mutex());
  return detail::application_log();
}

}  // namespace win32

using namespace win32::detail;

extern "C" {

HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR source) {
  if (CallFails("RegisterEventSourceW", __builtin_return_address(0))) return nullptr;
  // An empty server name counts as the local computer, just as null does.
  if (server != nullptr && server[0] != 0) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);  // only the local computer is there
    return nullptr;
  }
  if (source == nullptr || source[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Scheduler::Lock lock(Scheduler::Get().mutex());
  // The name is copied into the source, so the caller may reuse its buffer afterwards.
  return CurrentProcess().handles.Insert(std::make_shared<EventSource>(source));
}

BOOL DeregisterEventSource(HANDLE handle) {
  if (CallFails("DeregisterEventSource", __builtin_return_address(0))) return FALSE;
  Scheduler::Lock lock(Scheduler::Get().mutex());
  // Looked up first, so that a handle giving no event source leaves the handle table as it was.
  if (!Reference<EventSource>(handle)) return FALSE;
  CurrentProcess().handles.Remove(handle);
  return TRUE;
}

BOOL ReportEventW(HANDLE handle, WORD type, WORD category, DWORD event_id, PSID user_sid,
                  WORD string_count, DWORD data_size, LPCWSTR* strings, LPVOID data) {
  if (CallFails("ReportEventW", __builtin_return_address(0))) return FALSE;
  Scheduler::Lock lock(Scheduler::Get().mutex());
  auto source = Reference<EventSource>(handle);
  if (!source) return FALSE;
  // The array is checked before its elements: a null array with a nonzero count makes valid false,
  // and the loop below then never reads it. With two strings of which the second is null, the loop
  // stops after i = 1 and nothing is logged.
  bool valid = KnownType(type) && (string_count == 0 || strings != nullptr) &&
               (data_size == 0 || data != nullptr);
  for (WORD i = 0; valid && i < string_count; ++i) valid = strings[i] != nullptr;
  if (!valid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  win32::ApplicationEvent event;
  event.step = kernel::CurrentStep();
  event.place = kernel::NextPlace();
  event.source = source->name;
  event.type = type;
  event.category = category;
  event.event_id = event_id;
  // Records just whether a SID was given, not which one.
  event.has_user_sid = user_sid != nullptr;
  for (WORD i = 0; i < string_count; ++i) event.strings.emplace_back(strings[i]);
  const auto* bytes = static_cast<const uint8_t*>(data);
  // With data_size 0 the pointer may be null; the range is then empty and so is the event's data.
  event.data.assign(bytes, bytes + data_size);
  application_log().push_back(std::move(event));
  return TRUE;
}

}  // extern "C"
