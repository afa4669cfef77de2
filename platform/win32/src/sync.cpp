// Handles, events, waits and threads of the Win32 API.
#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "injected_faults.h"
#include "objects.h"
#include "process.h"
#include "scheduler.h"

using namespace win32::detail;

namespace {

// Terminated: the calling thread's process is ending.
std::function<bool()> EndOfCaller() {
  // Looked up now, on the waiting thread; the returned function may be called from whichever
  // thread reports a change, where CurrentThread() would be a different one.
  Thread* self = CurrentThread();
  return [self] { return self != nullptr && self->process->ending; };
}

std::optional<std::chrono::steady_clock::time_point> Deadline(DWORD milliseconds) {
  // No deadline means waiting without end. A timeout of 0 gives a deadline of now, and since Wait
  // asks its condition once before blocking, that works as a poll.
  if (milliseconds == INFINITE) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

}  // namespace

extern "C" {

BOOL CloseHandle(HANDLE handle) {
  if (CallFails("CloseHandle", __builtin_return_address(0))) return FALSE;
  Scheduler::Lock lock(Scheduler::Get().mutex());
  auto object = CurrentProcess().handles.Remove(handle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Scheduler::Get().Changed();
  lock.unlock();
  // Called without the lock, so an object's Closed must not count on it being held. The local
  // shared pointer keeps the object alive until then.
  object->Closed();
  return TRUE;
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
  if (CallFails("CreateEventW", __builtin_return_address(0))) return nullptr;
  if (name != nullptr) {
    // Named objects are not part of the stand-in: say so rather than create an unnamed one.
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  Scheduler::Lock lock(Scheduler::Get().mutex());
  return CurrentProcess().handles.Insert(
      std::make_shared<Event>(manual_reset != FALSE, initial_state != FALSE));
}

BOOL SetEvent(HANDLE handle) {
  if (CallFails("SetEvent", __builtin_return_address(0))) return FALSE;
  Scheduler::Lock lock(Scheduler::Get().mutex());
  auto event = Reference<Event>(handle);
  if (!event) return FALSE;
  event->Set();
  // Offers the event to the blocked waits while the lock is still held; an auto-reset event is
  // taken by the one it satisfies.
  Scheduler::Get().Changed();
  return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
  if (CallFails("ResetEvent", __builtin_return_address(0))) return FALSE;
  Scheduler::Lock lock(Scheduler::Get().mutex());
  auto event = Reference<Event>(handle);
  if (!event) return FALSE;
  // Needs no Changed(), since clearing a signal cannot satisfy a wait.
  event->Reset();
  return TRUE;
}

// Resolves the handles once, then lets the scheduler call `try_satisfy` at each change. When that
// function succeeds it has already taken the signals, so a success must not be thrown away or
// tried twice.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                             DWORD milliseconds) {
  if (CallFails("WaitForMultipleObjects", __builtin_return_address(0))) return WAIT_FAILED;
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  Scheduler::Lock lock(Scheduler::Get().mutex());
  // Shared pointers keep the objects alive during the wait, even if another thread closes the
  // handles.
  std::vector<std::shared_ptr<Object>> objects;
  for (DWORD i = 0; i < count; ++i) {
    auto object = CurrentProcess().handles.Lookup(handles[i]);
    if (!object || !object->Waitable()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    if (wait_all) {
      for (const auto& earlier : objects) {
        if (earlier == object) {  // the same object twice cannot be waited for all at once
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
      }
    }
    objects.push_back(std::move(object));
  }
  // Satisfied when one (the lowest index) or all are signalled; satisfying acquires them.
  kernel::SequencePlace cause;  // of what woke the thread
  std::function<std::optional<DWORD>()> try_satisfy = [&]() -> std::optional<DWORD> {
    if (wait_all) {
      // All are tested before any is acquired; otherwise a wait still missing one object would use
      // up the signals of the others.
      for (const auto& object : objects) {
        if (!object->Signalled()) return std::nullopt;
      }
      for (const auto& object : objects) {
        // The wait was complete only with the last signal, so the greatest place counts as the
        // cause.
        cause = std::max(cause, object->Cause());
        object->Acquire();
      }
      return WAIT_OBJECT_0;
    }
    // Only the object found is acquired: with indexes 1 and 2 both signalled, the result is
    // WAIT_OBJECT_0 + 1 and object 2 keeps its signal.
    for (DWORD i = 0; i < objects.size(); ++i) {
      if (objects[i]->Signalled()) {
        cause = objects[i]->Cause();
        objects[i]->Acquire();
        return WAIT_OBJECT_0 + i;
      }
    }
    return std::nullopt;
  };
  auto result = Scheduler::Get().Wait<DWORD>(lock, try_satisfy, EndOfCaller(),
                                             Deadline(milliseconds), CurrentThread() != nullptr);
  if (result) kernel::Follow(cause);
  if (result) Scheduler::Get().Changed();  // an acquired object may wake nobody, but tell
  // Empty only when the deadline passed; the end of the process leaves Wait as an exception.
  return result.value_or(WAIT_TIMEOUT);
}

// Passes the injected-fault check under its own name and then again under that of
// WaitForMultipleObjects.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  if (CallFails("WaitForSingleObject", __builtin_return_address(0))) return WAIT_FAILED;
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD flags, LPDWORD thread_id) {
  if (CallFails("CreateThread", __builtin_return_address(0))) return nullptr;
  // CREATE_SUSPENDED is the only flag supported; any other is refused rather than ignored.
  if (start == nullptr || (flags & ~CREATE_SUSPENDED) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Scheduler::Lock lock(Scheduler::Get().mutex());
  Process& process = CurrentProcess();
  // A process that is ending gets no new threads.
  if (process.ending) {
    SetLastError(ERROR_PROCESS_ABORTED);
    return nullptr;
  }
  auto thread = StartThread(process, [start, parameter] { return start(parameter); },
                            (flags & CREATE_SUSPENDED) != 0);
  if (thread_id != nullptr) *thread_id = thread->id;
  return process.handles.Insert(thread);
}

DWORD ResumeThread(HANDLE handle) {
  Scheduler::Lock lock(Scheduler::Get().mutex());
  auto thread = Reference<Thread>(handle);
  if (!thread) return 0xFFFFFFFF;
  // Suspension is a flag, not a count, so the previous value is 1 or 0 and a single resume is
  // enough.
  const DWORD previous = thread->suspended ? 1 : 0;
  thread->suspended = false;
  // Lets a wait that depends on the flag look at it again.
  Scheduler::Get().Changed();
  return previous;
}

// Does not wait for the thread; it returns whatever exit code is stored at the moment.
BOOL GetExitCodeThread(HANDLE handle, LPDWORD exit_code) {
  Scheduler::Lock lock(Scheduler::Get().mutex());
  auto thread = Reference<Thread>(handle);
  if (!thread) return FALSE;
  if (exit_code == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *exit_code = thread->exit_code;
  return TRUE;
}

DWORD GetCurrentThreadId(void) {
  Thread* self = CurrentThread();
  return self != nullptr ? self->id : 0;
}

DWORD GetCurrentProcessId(void) {
  Scheduler::Lock lock(Scheduler::Get().mutex());
  return CurrentProcess().id;
}

}  // extern "C"
